// State collection from the BGP reply: sessions, groups, configured neighbors and policy
// bindings, all from one pass over the reply.
#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/srlinux/internal.h"

namespace tarnwick::drivers::srlinux {

// Extracts four results from one pass over the BGP reply: sessions, groups, configured neighbors
// and policy bindings. Each value is read inside a scope naming the results that depend on it, so
// a value that does not decode spoils those results and leaves the rest usable. mapSRLBGPState
// collects everything first, then checks the reader and fills only the results whose bit did not
// fail. A reply the reader cannot finish gives none of them. Counts that are not whole numbers are
// taken as 0 rather than as failures.
int64_t srlCount(std::string_view text) { return wholeNumber(text).value_or(0); }

std::pair<int64_t, std::string> srlUptime(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {0, ""};
  // Anything after the first blank is cut off, so a timestamp followed by a remark still parses.
  if (size_t sp = s.find(' '); sp != std::string_view::npos) s = s.substr(0, sp);
  auto t = base::ParseRFC3339(s);
  if (!t) return {0, ""};
  auto now = std::chrono::system_clock::now();
  // A time ahead of the agent's clock would give a negative uptime, so it is treated like a
  // missing one. A session established 90 seconds ago gives 90 and its formatted text.
  if (*t > now) return {0, ""};
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  return {secs, FormatUptime(secs)};
}

std::string normalizeSRLSessionState(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is required because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"idle", "Idle"},         {"active", "Active"},           {"connect", "Connect"},
      {"opensent", "OpenSent"}, {"open-sent", "OpenSent"},      {"openconfirm", "OpenConfirm"},
      {"open-confirm", "OpenConfirm"}, {"established", "Established"}};
  for (const auto& [k, v] : kTable) {
    if (lower == k) return std::string(v);
  }
  // An unknown state is returned as it came, with its original case and not the lowered copy.
  return std::string(text);
}

// Each binding is one text of scope, direction and policy, such as "group:edge|import|p1".
// Router-wide policies use the scope "global", and neighbors use their bare address. Blank names
// and unnamed groups or neighbors are left out, and repeats are removed at the end.
StringList ParseSRLPolicyBindings(const std::optional<SrlBGPConfig>& bgp) {
  StringList out;
  if (!bgp) return out;
  auto add = [&](const std::string& scope, const StringList& imp, const StringList& exp) {
    for (auto [dir, list] : {std::pair{"import", &imp}, std::pair{"export", &exp}}) {
      for (const std::string& p : *list) {
        std::string_view name = base::TrimSpace(p);
        if (!name.empty()) out.push_back(scope + "|" + dir + "|" + std::string(name));
      }
    }
  };
  add("global", bgp->import_policy, bgp->export_policy);
  for (const SrlBGPGroup& g : bgp->group) {
    if (!g.group_name.empty()) add("group:" + g.group_name, g.import_policy, g.export_policy);
  }
  for (const SrlBGPNeighbor& n : bgp->neighbor) {
    if (!n.peer_address.empty()) add(n.peer_address, n.import_policy, n.export_policy);
  }
  return sortedUnique(std::move(out));
}

namespace {

// The results of mapSRLBGPState, one bit each in the reader's scopes.
enum Result : unsigned { kSessions = 1, kGroups = 2, kConfigured = 4, kBindings = 8 };
// The bits are distinct powers of two, 1, 2, 4 and 8, so scopes can combine them and each can be
// tested alone. Together they make 15.
constexpr unsigned kAllResults = kSessions | kGroups | kConfigured | kBindings;

// One neighbor entry: the configuration record and the session read beside it.
void readNeighbor(Reader& r, SrlBGPNeighbor& n, BGPNeighborState& st, StringList& configured) {
  std::string established;
  members(r, "neighbor", [&](std::string_view m) {
    if (m == "peer-address") {
      // The address is read without a narrower scope, so it falls under the caller's kAllResults:
      // all four results depend on it.
      n.peer_address = r.text(m);
      if (!n.peer_address.empty()) configured.push_back(n.peer_address);
    } else if (m == "peer-as") {
      r.scoped(kSessions | kBindings, [&] { n.peer_as = r.num(m); });
    } else if (m == "peer-group") {
      // The group name matters to three results, so a bad value spoils those and leaves the list
      // of configured neighbors intact.
      r.scoped(kSessions | kGroups | kBindings, [&] { n.peer_group = r.text(m); });
    } else if (m == "session-state") {
      r.scoped(kSessions, [&] { st.state = r.text(m); });
    } else if (m == "last-established") {
      r.scoped(kSessions, [&] { established = r.text(m); });
    } else if (m == "afi-safi") {
      r.scoped(kSessions | kBindings, [&] {
        n.afi_safi.clear();
        records(r, m, n.afi_safi, [&](SrlAfiSafi& a, std::string_view k) {
          if (k == "afi-safi-name") {
            a.name = r.text(k);
          } else if (k == "received-routes") {
            // Counts add up over the address families: 100 routes in one and 20 in another give
            // 120 for the session.
            r.scoped(kSessions, [&] { st.received_prefixes += srlCount(r.num(k)); });
          } else if (k == "sent-routes") {
            r.scoped(kSessions, [&] { st.advertised_prefixes += srlCount(r.num(k)); });
          } else {
            bool read = false;
            r.scoped(kBindings, [&] { read = readAfiSafiMember(r, a, k); });
            return read;
          }
          return true;
        });
      });
    } else {
      bool read = false;
      r.scoped(kBindings, [&] { read = readBGPNeighborMember(r, n, m); });
      return read;
    }
    return true;
  });
  // Members can arrive in any order, so the session's derived fields are filled only after the
  // last one has been read.
  st.peer_ip = n.peer_address;
  st.asn = n.peer_as;
  st.state = normalizeSRLSessionState(st.state);
  std::tie(st.uptime_seconds, st.uptime) = srlUptime(established);
}

}  // namespace

SrlBGPState mapSRLBGPState(std::string_view reply) {
  SrlBGPConfig cfg;
  std::vector<BGPNeighborState> sessions;
  std::map<std::string, std::set<std::string>> groups;
  StringList configured;
  Reader r(reply);
  // A null reply holds no sessions, groups or neighbors, and no configuration to bind.
  bool null = r.null();
  if (!null) {
    r.scoped(kAllResults, [&] {
      members(r, "reply", [&](std::string_view k) {
        if (k == "group") {
          r.scoped(kGroups | kBindings, [&] {
            records(r, k, cfg.group, [&](SrlBGPGroup& g, std::string_view m) {
              if (m == "group-name") {
                g.group_name = r.text(m);
                // The lookup alone creates an empty set, so a group without neighbors still
                // appears in the result.
                if (!g.group_name.empty()) groups[g.group_name];
                return true;
              }
              bool read = false;
              r.scoped(kBindings, [&] { read = readBGPGroupMember(r, g, m); });
              return read;
            });
          });
        } else if (k == "neighbor") {
          r.array(k, [&] {
            SrlBGPNeighbor n;
            BGPNeighborState st;
            readNeighbor(r, n, st, configured);
            sessions.push_back(std::move(st));
            cfg.neighbor.push_back(std::move(n));
          });
        } else {
          bool read = false;
          r.scoped(kBindings, [&] { read = readBGPMember(r, cfg, k); });
          return read;
        }
        return true;
      });
    });
  }
  SrlBGPState out;
  if (!r.finish()) return out;
  auto good = [&](unsigned bit) { return (r.failed() & bit) == 0; };
  if (good(kSessions)) out.sessions = std::move(sessions);
  if (good(kGroups)) {
    // Neighbors are joined to groups only now, so their order in the reply does not matter. A
    // group named only by a neighbor is added as well, and the set keeps addresses sorted and
    // unique.
    for (const SrlBGPNeighbor& n : cfg.neighbor) {
      if (!n.peer_group.empty() && !n.peer_address.empty()) groups[n.peer_group].insert(n.peer_address);
    }
    // The map is created even when there are no groups, which keeps "none" distinct from "could
    // not be read".
    std::map<std::string, StringList>& g = out.groups.emplace();
    for (auto& [k, v] : groups) g[k] = StringList(v.begin(), v.end());
  }
  if (good(kConfigured)) out.configured = sortedUnique(std::move(configured));
  // A null reply leaves the bindings unset, whereas a configuration that binds no policies gives
  // an empty list.
  if (good(kBindings) && !null) out.bindings = ParseSRLPolicyBindings(cfg);
  return out;
}

}  // namespace tarnwick::drivers::srlinux
