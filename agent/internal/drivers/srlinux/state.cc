// State collection: the interfaces, routing policy and router facts, and the whole DeviceState
// from the router's replies.
#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "agent/internal/base/text.h"
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/srlinux/internal.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::srlinux {

// Builds the device state from a set of router replies, each handled on its own so that one failed
// reply does not cost the data of the others. fillState decodes a reply, moves the results into
// the state, and notes an error against the domain for interfaces, BGP and routing policy.
// Chassis, system and network-instance replies that are missing are passed over without a note.
// mapSRLObserved does the policy part, reducing the decoded records to sorted name lists and
// canonical members, so that the same configuration gives the same lists whatever order the router
// used.
StringList sortedUnique(StringList v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Returns nullopt instead of 0 for text that is not entirely a number, so "12 " gives 12 and "12a"
// gives nothing. Each caller then picks its own fallback.
std::optional<int64_t> wholeNumber(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// ---- interfaces ----

std::string srlIfaceKind(std::string_view name) {
  // The kind comes from the name's prefix alone: "lag1" is a lag and "lo0" a loopback, while
  // "ethernet-1/1" matches no test and falls through to physical.
  if (base::HasPrefix(name, "lag")) return "lag";
  if (base::HasPrefix(name, "lo")) return "loopback";
  if (base::HasPrefix(name, "mgmt")) return "mgmt";
  if (base::HasPrefix(name, "irb") || base::HasPrefix(name, "system")) return "other";
  return "physical";
}

// ---- routing policy ----

std::string srlPrefixKey(std::string_view prefix, std::string_view range) {
  prefix = base::TrimSpace(prefix);
  // The empty key tells mapSRLObserved to leave the entry out. A range such as "24..32" passes 24
  // and 32 on to the key, and an exact or unreadable one passes 0 and 0.
  if (prefix.empty()) return "";
  auto [lo, hi] = parseMaskLengthRange(range);
  return prefixcanon::Key(prefix, lo, hi);
}

// Entries without a name are dropped throughout. Name lists are sorted but keep duplicates,
// whereas the contents stored under each name are also made unique. If a name occurs twice, the
// later set's contents replace the earlier ones.
SrlObserved mapSRLObserved(const SrlRoutingPolicy& rp) {
  SrlObserved out;
  for (const SrlPolicy& p : rp.policy) {
    if (!p.name.empty()) out.policies.push_back(p.name);
  }
  for (const SrlPrefixSet& ps : rp.prefix_set) {
    if (ps.name.empty()) continue;
    out.prefix_lists.push_back(ps.name);
    StringList keys;
    for (const SrlPrefix& p : ps.prefix) {
      std::string k = srlPrefixKey(p.ip_prefix, p.mask_length_range);
      if (!k.empty()) keys.push_back(std::move(k));
    }
    // A set is stored even when no key survived, so an empty set can be told from one that does
    // not exist.
    out.prefix_list_entries[ps.name] = sortedUnique(std::move(keys));
  }
  for (const SrlNamedMembers& cs : rp.community_set) {
    if (cs.name.empty()) continue;
    out.communities.push_back(cs.name);
    StringList members;
    for (const std::string& m : cs.member) {
      // Members are made canonical before duplicates are removed, so two spellings with the same
      // canonical form end up as one member.
      std::string c = bgpcanon::Community(base::TrimSpace(m));
      if (!c.empty()) members.push_back(std::move(c));
    }
    out.community_members[cs.name] = sortedUnique(std::move(members));
  }
  for (const SrlASPathSet& as : rp.as_path_set) {
    if (as.name.empty()) continue;
    out.as_path_sets.push_back(as.name);
    std::string_view expr = base::TrimSpace(as.expression);
    // An AS path set holds a single expression, so its list has one member, or none when the
    // expression is blank.
    out.as_path_members[as.name] = expr.empty() ? StringList{} : StringList{std::string(expr)};
  }
  for (StringList* l : {&out.policies, &out.prefix_lists, &out.communities, &out.as_path_sets}) {
    std::sort(l->begin(), l->end());
  }
  return out;
}

// ---- the whole state ----

namespace {

// JSON of a list or of lists by name, the texts moved in rather than copied.
nlohmann::json movedJSON(StringList list) {
  nlohmann::json out = nlohmann::json::array();
  out.get_ref<nlohmann::json::array_t&>().reserve(list.size());
  for (std::string& s : list) out.push_back(std::move(s));
  return out;
}

nlohmann::json movedJSON(std::map<std::string, StringList> lists) {
  nlohmann::json out = nlohmann::json::object();
  auto& obj = out.get_ref<nlohmann::json::object_t&>();
  // The source map iterates in ascending key order, so the end is the right hint for each
  // insertion and no search is needed. Keys are const inside the map and get copied; only the
  // lists are moved.
  for (auto& node : lists) obj.emplace_hint(obj.end(), node.first, movedJSON(std::move(node.second)));
  return out;
}

// The named text members of a reply's root object; nullopt when it does not decode.
std::optional<std::map<std::string, std::string>> rootTexts(std::string_view reply,
                                                            std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string> out;
  bool ok = readRoot(reply, [&](Reader& r, std::string_view k) {
    // Names absent from the reply are also absent from the result, and a lookup with operator[]
    // then yields an empty text. Returning false marks a member as not consumed here.
    for (std::string_view n : names) {
      if (k == n) {
        out[std::string(n)] = r.text(k);
        return true;
      }
    }
    return false;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

void fillState(DeviceState& st, const StateReplies& r) {
  // A reply counts only if it has no error and its text is both present and non-empty, which makes
  // the later dereferences of json valid.
  auto payload = [](const StateReplies::Reply& x) { return x.error.empty() && x.json && !x.json->empty(); };
  if (payload(r.chassis)) {
    if (auto t = rootTexts(*r.chassis.json, {"type", "serial-number"})) {
      // The model is written even when the type is missing, as an empty text, whereas the serial
      // fact appears only when it has a value.
      st.router_facts["model"] = (*t)["type"];
      st.router_facts["vendor"] = "Nokia";
      if (!(*t)["serial-number"].empty()) st.router_facts["serial"] = (*t)["serial-number"];
    }
  }
  if (payload(r.system)) {
    if (auto t = rootTexts(*r.system.json, {"version"})) st.router_facts["version"] = (*t)["version"];
  }
  // An interface reply with neither error nor payload is passed over silently. BGP and routing
  // policy below note kNoPayload in that case.
  if (!r.interfaces.error.empty()) {
    st.NoteDomainError(kDomainInterfaces, base::Error::New(r.interfaces.error));
  } else if (payload(r.interfaces)) {
    if (auto ifs = decodeInterfaces(*r.interfaces.json)) {
      st.interfaces = std::move(*ifs);
    } else {
      st.NoteDomainError(kDomainInterfaces, base::Error::New(std::string(kNotParsed)));
    }
  }
  if (payload(r.network_instance)) {
    SrlNetworkState ni = mapSRLNetworkInstances(*r.network_instance.json);
    if (ni.vrfs) st.observed_config[kObservedVRFs] = std::move(*ni.vrfs);
    if (ni.static_routes) st.observed_config[kObservedStaticRoutes] = std::move(*ni.static_routes);
    if (ni.mpls) st.observed_config[kObservedMPLS] = std::move(*ni.mpls);
    if (ni.igp) st.observed_config[kObservedIGP] = std::move(*ni.igp);
  }
  if (!r.bgp.error.empty()) {
    st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(r.bgp.error));
  } else if (!payload(r.bgp)) {
    st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(std::string(kNoPayload)));
  } else {
    SrlBGPState bgp = mapSRLBGPState(*r.bgp.json);
    st.bgp_neighbors = std::move(bgp.sessions);
    // Without this the collector would read an undecodable reply as "no sessions".
    if (!st.bgp_neighbors) st.NoteDomainError(kDomainBGPNeighbors, base::Error::New(std::string(kNotParsed)));
    // These are stored even if the sessions failed to decode, because mapSRLBGPState reports each
    // of its results independently.
    if (bgp.groups) st.observed_config[kObservedBGPGroups] = std::move(*bgp.groups);
    if (bgp.configured) st.observed_config[kObservedBGPNeighborsConfigured] = std::move(*bgp.configured);
    if (bgp.bindings) st.observed_config[kObservedPolicyBindings] = std::move(*bgp.bindings);
  }
  // Policy names and prefix lists come from the same reply, so any failure of it has to be noted
  // against both domains.
  auto bothDomains = [&](std::string_view why) {
    st.NoteDomainError(kDomainPolicyNames, base::Error::New(std::string(why)));
    st.NoteDomainError(kDomainPrefixLists, base::Error::New(std::string(why)));
  };
  if (!r.routing_policy.error.empty()) {
    bothDomains(r.routing_policy.error);
  } else if (!payload(r.routing_policy)) {
    bothDomains(kNoPayload);
  } else {
    Reader rd(*r.routing_policy.json);
    SrlRoutingPolicy rp = readRoutingPolicy(rd);
    // The records may be only partly filled until finish() confirms the reply, so nothing is
    // mapped before this check.
    if (!rd.finish()) {
      bothDomains(kNotParsed);
    } else {
      SrlObserved o = mapSRLObserved(rp);
      // These two lists are copied here because they are moved into the state's own fields at the
      // end. Moving them at this point would leave policy_names and prefix_lists without their
      // contents.
      st.observed_config[kObservedPolicies] = o.policies;
      st.observed_config[kObservedPrefixLists] = o.prefix_lists;
      st.observed_config[kObservedPrefixListEntries] = movedJSON(std::move(o.prefix_list_entries));
      st.observed_config[kObservedCommunities] = movedJSON(std::move(o.communities));
      st.observed_config[kObservedCommunityMembers] = movedJSON(std::move(o.community_members));
      st.observed_config[kObservedASPathSets] = movedJSON(std::move(o.as_path_sets));
      st.observed_config[kObservedASPathMembers] = movedJSON(std::move(o.as_path_members));
      st.policy_names = std::move(o.policies);
      st.prefix_lists = std::move(o.prefix_lists);
    }
  }
}

std::string nowRFC3339() { return base::FormatRFC3339(std::chrono::system_clock::now(), false); }

}  // namespace tarnwick::drivers::srlinux
