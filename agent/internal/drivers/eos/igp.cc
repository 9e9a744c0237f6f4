// MPLS protocols and interfaces ("mpls") and IGP instances with their interfaces ("igp").
#include "agent/internal/drivers/eos/readers.h"

namespace tarnwick::drivers::eos {
namespace {

// The n-th blank-separated field (counting from 1), or empty.
std::string_view field(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 1;; ++k) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Running out of text before field n gives an empty view, so a bare "router isis" line leads
    // to an empty instance name.
    if (i >= s.size()) return {};
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (k == n) return s.substr(i, j - i);
    i = j;
  }
}

// The interface a raw "interface X" line opens.
bool interfaceHeader(const cli::Line& l, std::string_view* name) {
  // The raw text is tested, so an indented "interface X" line opens no block.
  if (!l.raw.starts_with("interface ")) return false;
  *name = cli::TrimLine(l.raw.substr(10));
  return true;
}

}  // namespace

void MPLSReader::Line(const cli::Line& l) {
  std::string_view name;
  if (interfaceHeader(l, &name)) {
    current_.Enter(name);
  } else {
    current_.Leave(l);
  }
  // At the start of a line "mpls ip" is the global switch and adds a protocol. The same words
  // indented under an open interface reach the last branch and add that interface instead.
  if (l.raw == "mpls ip") {
    protocols_.emplace_back("mpls");
  } else if (l.raw.starts_with("mpls ldp")) {
    protocols_.emplace_back("ldp");
  } else if (l.raw.starts_with("mpls rsvp")) {
    protocols_.emplace_back("rsvp");
  } else if (l.trimmed.starts_with("segment-routing mpls")) {
    // This tests the trimmed text, so the line counts at whatever depth it is nested.
    protocols_.emplace_back("segment-routing");
  } else if (l.indented && l.trimmed == "mpls ip" && current_.active()) {
    interfaces_.push_back(current_.name());
  }
}

// Both vectors are moved out, so a reader serves for one walk and one Take.
ObservedMPLS MPLSReader::Take() && { return NormalizeObservedMPLS(std::move(protocols_), std::move(interfaces_)); }

ObservedMPLS ParseEosMPLS(std::string_view text) {
  MPLSReader r;
  cli::Walk(text, r);
  return std::move(r).Take();
}

// Instances and interface memberships are gathered separately and joined in Take, so it makes no
// difference whether the interface blocks come before or after the "router" lines.
void IGPReader::Line(const cli::Line& l) {
  std::string_view name;
  if (interfaceHeader(l, &name)) {
    current_.Enter(name);
    return;
  }
  current_.Leave(l);
  const std::string_view t = l.trimmed;
  auto record = [&](const char* protocol) {
    records_.push_back({.protocol = protocol, .instance = std::string(field(t, 3))});
  };
  // The longer keyword has to be tested first: "router ospf" is also the start of "router ospfv3",
  // and the reverse order would record v3 instances as "ospf".
  if (l.raw.starts_with("router ospfv3")) {
    record("ospfv3");
  } else if (l.raw.starts_with("router ospf")) {
    record("ospf");
  } else if (l.raw.starts_with("router isis")) {
    record("isis");
  } else if (l.indented && current_.active()) {
    if (t.starts_with("ip ospf ")) {
      by_protocol_["ospf"].push_back(current_.name());
    } else if (t.starts_with("ospfv3 ")) {
      by_protocol_["ospfv3"].push_back(current_.name());
    } else if (t.starts_with("isis enable")) {
      // The IS-IS lists are keyed by instance: "isis enable CORE" files the interface under
      // "CORE", to be picked up by "router isis CORE". The OSPF lists are keyed by protocol alone.
      auto it = isis_.find(field(t, 3));
      if (it == isis_.end()) it = isis_.emplace(std::string(field(t, 3)), std::vector<std::string>{}).first;
      it->second.push_back(current_.name());
    }
  }
}

std::vector<ObservedIGP> IGPReader::Take() && {
  for (ObservedIGP& r : records_) {
    const auto& table = r.protocol == "isis" ? isis_ : by_protocol_;
    auto it = table.find(r.protocol == "isis" ? std::string_view(r.instance) : std::string_view(r.protocol));
    // The list is copied, not moved, because several records can read the same one: two "router
    // ospf" processes both get all the interfaces filed under "ospf".
    if (it != table.end()) r.interfaces = it->second;
  }
  by_protocol_.clear();
  isis_.clear();
  return NormalizeObservedIGPs(std::move(records_));
}

std::vector<ObservedIGP> ParseEosIGP(std::string_view text) {
  IGPReader r;
  cli::Walk(text, r);
  return std::move(r).Take();
}

}  // namespace tarnwick::drivers::eos
