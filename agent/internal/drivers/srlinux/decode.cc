// The decoders of the router's replies: interfaces, BGP configuration and routing policy, each
// read at the reader's position with module prefixes dropped.
#include "agent/internal/drivers/srlinux/internal.h"

namespace tarnwick::drivers::srlinux {
namespace {

// The flag is raised only once max-received-routes is reached and is not null, so a missing or
// null limit leaves both value and has as the caller passed them. With {"prefix-limit":
// {"max-received-routes": 1000}} value becomes "1000" and has becomes true. The limit stays text;
// nothing here checks its range.
void readPrefixLimit(Reader& r, std::string& value, bool& has) {
  descend(r, {"prefix-limit", "max-received-routes"}, [&] {
    if (r.null()) return;
    has = true;
    value = r.num("max-received-routes");
  });
}

}  // namespace

// Returns true when the key is one it reads and false otherwise, which tells the caller that the
// member's value is still unread. The other member readers below follow the same rule, so a new
// key needs both a read and the true result.
bool readAfiSafiMember(Reader& r, SrlAfiSafi& a, std::string_view k) {
  if (k == "afi-safi-name") a.name = r.text(k);
  else if (k == "admin-state") a.admin_state = r.text(k);
  else if (k == "ipv4-unicast") readPrefixLimit(r, a.v4_max, a.has_v4_max);
  else if (k == "ipv6-unicast") readPrefixLimit(r, a.v6_max, a.has_v6_max);
  else return false;
  return true;
}

namespace {

// The list is built apart and returned, so the caller's assignment replaces whatever the group or
// neighbor held before instead of adding to it.
std::vector<SrlAfiSafi> readAfiSafis(Reader& r) {
  std::vector<SrlAfiSafi> out;
  records(r, "afi-safi", out, [&](SrlAfiSafi& a, std::string_view k) { return readAfiSafiMember(r, a, k); });
  return out;
}

// Unlike the prefix limit, the flag goes up as soon as the container itself is not null. An empty
// local-as object therefore gives has = true with the number text unchanged, while null changes
// neither.
void readLocalAS(Reader& r, std::string& as, bool& has) {
  if (r.null()) return;
  has = true;
  descend(r, {"as-number"}, [&] { as = r.num("as-number"); });
}

// Serves both a statement's action and a policy's default-action. Numbers stay text, and the has_
// flags record that a container was there even when none of its leaves were, so the two cases can
// be told apart later.
SrlAction readAction(Reader& r) {
  SrlAction out;
  members(r, "action", [&](std::string_view k) {
    if (k == "policy-result") {
      out.policy_result = r.text(k);
    } else if (k == "bgp") {
      // A null container counts as handled but leaves has_bgp false, the same outcome as an absent
      // one.
      if (r.null()) return true;
      out.has_bgp = true;
      members(r, k, [&](std::string_view b) {
        // These attributes wrap their value in a "set" leaf: {"local-preference": {"set": 200}}
        // puts "200" into local_pref. Without the leaf the destination keeps its initial value.
        auto setOf = [&](std::string& dst) { descend(r, {"set"}, [&] { dst = r.num("set"); }); };
        if (b == "local-preference") {
          setOf(out.local_pref);
        } else if (b == "med") {
          setOf(out.med);
        } else if (b == "as-path") {
          members(r, b, [&](std::string_view a) {
            if (a != "prepend") return false;
            if (r.null()) return true;
            // Raised before the members are read, so an empty prepend object still counts as a
            // prepend, with AS and repeat count left as they were.
            out.has_prepend = true;
            members(r, a, [&](std::string_view p) {
              if (p == "as-number") out.prepend_as = r.num(p);
              else if (p == "repeat-n") out.prepend_repeat = r.num(p);
              else return false;
              return true;
            });
            return true;
          });
        } else if (b == "communities") {
          // Each side takes a single text, not a list, so one action can add one community set and
          // remove another.
          members(r, b, [&](std::string_view m) {
            if (m == "add") out.community_add = r.text(m);
            else if (m == "remove") out.community_remove = r.text(m);
            else return false;
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
  return out;
}

// Reads one statement at the reader's position; the caller appends it. A "match" that is present
// but empty still sets has_match, which keeps it distinct from a statement with no match at all.
SrlStatement readStatement(Reader& r) {
  SrlStatement st;
  members(r, "statement", [&](std::string_view k) {
    if (k == "name") {
      st.name = r.text(k);
    } else if (k == "sequence-id") {
      st.seq = r.num(k);
    } else if (k == "match") {
      if (r.null()) return true;
      st.has_match = true;
      members(r, k, [&](std::string_view m) {
        if (m == "prefix") {
          descend(r, {"prefix-set"}, [&] { st.match_prefix_set = r.text("prefix-set"); });
        } else if (m == "bgp") {
          // The two references are nested differently: community-set is a direct text, while
          // as-path-set sits one level deeper inside as-path.
          members(r, m, [&](std::string_view b) {
            if (b == "community-set") {
              st.match_community_set = r.text(b);
            } else if (b == "as-path") {
              descend(r, {"as-path-set"}, [&] { st.match_as_path_set = r.text("as-path-set"); });
            } else {
              return false;
            }
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
    } else if (k == "action") {
      // A null action is not handed to readAction, so st.action keeps its initial value as if the
      // member were absent.
      if (!r.null()) st.action = readAction(r);
    } else {
      return false;
    }
    return true;
  });
  return st;
}

// The reply's root object, member by member; false when it is not JSON or a fault was met.

}  // namespace

void readInterface(Reader& r, std::vector<DiscoveredInterface>& out) {
  // The entry and then its subinterfaces, which take their names from the entry's name once it
  // is read (members come in any order); until then a subinterface's name holds its index.
  size_t at = out.size();
  // The entry takes its slot before its members are read, so it precedes its subinterfaces in the
  // list, and everything after index `at` belongs to it when the naming loop runs.
  out.emplace_back();
  members(r, "interface", [&](std::string_view k) {
    // Looked up again for each member, because the subinterface branch appends to `out` and may
    // move its storage; a reference kept across members could dangle.
    DiscoveredInterface& ifc = out[at];
    if (k == "name") ifc.name = r.text(k);
    else if (k == "admin-state") ifc.admin_up = r.text(k) == "enable";
    else if (k == "oper-state") ifc.oper_up = r.text(k) == "up";
    else if (k == "mtu") ifc.mtu = wholeNumber(r.num(k)).value_or(0);
    else if (k == "description") ifc.description = r.text(k);
    else if (k == "subinterface") r.array(k, [&] {
      // Built as a local value and moved into the list when complete, so no reference into `out`
      // is held while its members are read.
      DiscoveredInterface sub;
      sub.kind = "subinterface";
      members(r, k, [&](std::string_view s) {
        if (s == "index") {
          sub.name = r.num(s);
        } else if (s == "admin-state") {
          sub.admin_up = r.text(s) == "enable";
        } else if (s == "oper-state") {
          sub.oper_up = r.text(s) == "up";
        } else if (s == "ipv4" || s == "ipv6") {
          // Both families share one reading path and differ only in the destination list. Entries
          // without an ip-prefix, or with an empty one, add nothing.
          StringList& dst = s == "ipv4" ? sub.ipv4 : sub.ipv6;
          descend(r, {"address"}, [&] {
            r.array("address", [&] {
              descend(r, {"ip-prefix"}, [&] {
                std::string a = r.text("ip-prefix");
                if (!a.empty()) dst.push_back(std::move(a));
              });
            });
          });
        } else if (s == "vlan") {
          // Only single-tagged encapsulation is looked at. A vlan-id that does not convert to a
          // whole number gives 0, as with the mtu above.
          descend(r, {"encap", "single-tagged", "vlan-id"}, [&] { sub.vlan = wholeNumber(r.num("vlan-id")).value_or(0); });
        } else {
          return false;
        }
        return true;
      });
      out.push_back(std::move(sub));
    });
    else return false;
    return true;
  });
  // This reference into `out` stays valid because nothing is appended from here on; the loop only
  // edits elements in place.
  const std::string& name = out[at].name;
  out[at].kind = srlIfaceKind(name);
  for (size_t i = at + 1; i < out.size(); ++i) {
    DiscoveredInterface& sub = out[i];
    // The index is moved out first because the same string then receives the full name. For the
    // entry "ethernet-1/1" and index "0" the reserve is 12 + 1 + 1 = 14 characters, the name
    // becomes "ethernet-1/1.0" and the parent "ethernet-1/1".
    std::string index = std::move(sub.name);
    sub.name.reserve(name.size() + 1 + index.size());
    sub.name.append(name).append(".").append(index);
    sub.parent = name;
  }
}

// All or nothing: if readRoot reports failure, interfaces decoded before that point are dropped
// and nullopt is returned. An empty vector therefore means a readable reply with no interfaces.
std::optional<std::vector<DiscoveredInterface>> decodeInterfaces(std::string_view reply) {
  std::vector<DiscoveredInterface> out;
  bool ok = readRoot(reply, [&](Reader& r, std::string_view k) {
    if (k != "interface") return false;
    r.array(k, [&] { readInterface(r, out); });
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Fills one group from one member. The policy members are lists of names, and local-as goes
// through readLocalAS so that its presence is recorded apart from its number.
bool readBGPGroupMember(Reader& r, SrlBGPGroup& g, std::string_view m) {
  if (m == "group-name") g.group_name = r.text(m);
  else if (m == "admin-state") g.admin_state = r.text(m);
  else if (m == "peer-as") g.peer_as = r.num(m);
  else if (m == "local-as") readLocalAS(r, g.local_as, g.has_local_as);
  else if (m == "import-policy") g.import_policy = r.texts(m);
  else if (m == "export-policy") g.export_policy = r.texts(m);
  else if (m == "afi-safi") g.afi_safi = readAfiSafis(r);
  else return false;
  return true;
}

bool readBGPNeighborMember(Reader& r, SrlBGPNeighbor& n, std::string_view m) {
  if (m == "peer-address") {
    n.peer_address = r.text(m);
  } else if (m == "peer-as") {
    n.peer_as = r.num(m);
  } else if (m == "peer-group") {
    n.peer_group = r.text(m);
  } else if (m == "description") {
    n.description = r.text(m);
  } else if (m == "admin-state") {
    n.admin_state = r.text(m);
  } else if (m == "local-as") {
    readLocalAS(r, n.local_as, n.has_local_as);
  } else if (m == "import-policy") {
    n.import_policy = r.texts(m);
  } else if (m == "export-policy") {
    n.export_policy = r.texts(m);
  } else if (m == "afi-safi") {
    n.afi_safi = readAfiSafis(r);
  } else if (m == "transport") {
    descend(r, {"local-address"}, [&] { n.local_address = r.text("local-address"); });
  } else if (m == "authentication") {
    // Any authentication container that is not null sets has_auth, even one that names no
    // keychain; an empty keychain text alone does not mean that authentication is absent.
    if (r.null()) return true;
    n.has_auth = true;
    descend(r, {"keychain"}, [&] { n.keychain = r.text("keychain"); });
  } else {
    return false;
  }
  return true;
}

// Covers the instance-wide leaves only. Groups and neighbors are lists, which readBGPConfig
// handles before it falls back to this function.
bool readBGPMember(Reader& r, SrlBGPConfig& out, std::string_view k) {
  if (k == "autonomous-system") out.autonomous_system = r.num(k);
  else if (k == "router-id") out.router_id = r.text(k);
  else if (k == "import-policy") out.import_policy = r.texts(k);
  else if (k == "export-policy") out.export_policy = r.texts(k);
  else return false;
  return true;
}

SrlBGPConfig readBGPConfig(Reader& r) {
  SrlBGPConfig out;
  members(r, "bgp", [&](std::string_view k) {
    if (k == "group") {
      records(r, k, out.group, [&](SrlBGPGroup& g, std::string_view m) { return readBGPGroupMember(r, g, m); });
    } else if (k == "neighbor") {
      records(r, k, out.neighbor, [&](SrlBGPNeighbor& n, std::string_view m) { return readBGPNeighborMember(r, n, m); });
    } else {
      // The result is passed straight on, so a key unknown to both functions is reported as
      // unread.
      return readBGPMember(r, out, k);
    }
    return true;
  });
  return out;
}

// Fills the four lists that a policy refers to or consists of. References between them, such as a
// statement's prefix-set name, are stored as plain text and not resolved or checked here.
SrlRoutingPolicy readRoutingPolicy(Reader& r) {
  SrlRoutingPolicy out;
  members(r, "routing-policy", [&](std::string_view k) {
    if (k == "prefix-set") {
      records(r, k, out.prefix_set, [&](SrlPrefixSet& ps, std::string_view m) {
        if (m == "name") {
          ps.name = r.text(m);
        } else if (m == "prefix") {
          records(r, m, ps.prefix, [&](SrlPrefix& p, std::string_view f) {
            if (f == "ip-prefix") p.ip_prefix = r.text(f);
            else if (f == "mask-length-range") p.mask_length_range = r.text(f);
            else return false;
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
    } else if (k == "community-set") {
      records(r, k, out.community_set, [&](SrlNamedMembers& cs, std::string_view m) {
        if (m == "name") cs.name = r.text(m);
        else if (m == "member") cs.member = r.texts(m);
        else return false;
        return true;
      });
    } else if (k == "as-path-set") {
      records(r, k, out.as_path_set, [&](SrlASPathSet& as, std::string_view m) {
        if (m == "name") as.name = r.text(m);
        else if (m == "expression") as.expression = r.text(m);
        else return false;
        return true;
      });
    } else if (k == "policy") {
      records(r, k, out.policy, [&](SrlPolicy& pol, std::string_view m) {
        if (m == "name") pol.name = r.text(m);
        else if (m == "statement") r.array(m, [&] { pol.statement.push_back(readStatement(r)); });
        else if (m == "default-action") {
          if (!r.null()) pol.default_action = readAction(r);
        } else return false;
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
  return out;
}

}  // namespace tarnwick::drivers::srlinux
