// BGP groups, configured neighbours and policy bindings from connection and template rows.
#include <algorithm>
#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

namespace {

bool isTemplate(const rosapi::Row& r) { return r.Get(kKindAttr) == kKindTemplate; }

void appendOnce(StringList& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.emplace_back(v);
}

}  // namespace

// An explicit builtin value wins in both directions; the name decides when the attribute is
// missing or holds something else. A row named "default" with builtin=no is therefore not built
// in.
bool isBuiltinRow(const rosapi::Row& row, std::string_view name) {
  std::string b = base::ToLower(stripValue(row.Get("builtin")));
  if (b == "yes" || b == "true") return true;
  if (b == "no" || b == "false") return false;
  return name == "default";
}

// Takes two passes over the rows. Templates come first, so one without members still shows as an
// empty group; connections then add their peer to each template they list. A listed template that
// has no row of its own gets its group from groups[t].
MemberMap ParseMikrotikBgpGroups(Rows rows) {
  MemberMap groups;
  for (const rosapi::Row& r : rows) {
    if (!isTemplate(r)) continue;
    std::string_view name = stripValue(r.Get("name"));
    if (name.empty() || isBuiltinRow(r, name)) continue;
    groups.try_emplace(std::string(name));
  }
  for (const rosapi::Row& r : rows) {
    if (isTemplate(r)) continue;
    std::string_view peer = stripValue(r.Get("remote.address"));
    if (peer.empty()) peer = stripValue(r.Get("name"));
    if (peer.empty()) continue;
    for (const std::string& t : splitCommaList(stripValue(r.Get("templates")))) {
      if (t == "default") continue;
      appendOnce(groups[t], peer);
    }
  }
  // Sorted so that the result does not depend on the router's row order.
  for (auto& [_, members] : groups) std::sort(members.begin(), members.end());
  return groups;
}

StringList ParseMikrotikBgpNeighborsConfigured(Rows rows) {
  // The set drops duplicate peers and gives sorted output.
  std::set<std::string, std::less<>> peers;
  for (const rosapi::Row& r : rows) {
    if (isTemplate(r)) continue;
    std::string_view peer = stripValue(r.Get("remote.address"));
    if (peer.empty()) peer = stripValue(r.Get("remote-address"));
    if (!peer.empty()) peers.emplace(peer);
  }
  return StringList(peers.begin(), peers.end());
}

// Gives "owner|direction|chain" strings in row order, each once. A template named edge with
// input.filter=in-1 yields "group:edge|import|in-1"; a connection is owned by its remote address,
// or by its name when it has none.
StringList ParseMikrotikPolicyBindings(Rows rows) {
  StringList out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& owner, std::string_view dir, std::string_view chain) {
    if (owner.empty() || chain.empty()) return;
    std::string b = owner + "|" + std::string(dir) + "|" + std::string(chain);
    if (seen.insert(b).second) out.push_back(std::move(b));
  };
  for (const rosapi::Row& r : rows) {
    std::string owner;
    if (isTemplate(r)) {
      std::string_view name = stripValue(r.Get("name"));
      if (name.empty()) continue;
      owner = "group:" + std::string(name);
    } else {
      std::string_view o = stripValue(r.Get("remote.address"));
      owner = std::string(o.empty() ? stripValue(r.Get("name")) : o);
    }
    add(owner, "import", stripValue(r.Get("input.filter")));
    // The filter-chain attribute takes precedence, and output.filter counts when that one is
    // empty.
    std::string_view out_chain = stripValue(r.Get("output.filter-chain"));
    add(owner, "export", out_chain.empty() ? stripValue(r.Get("output.filter")) : out_chain);
  }
  return out;
}

}  // namespace tarnwick::drivers::mikrotik
