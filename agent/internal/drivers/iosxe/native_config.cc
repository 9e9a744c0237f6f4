// The native-YANG running configuration (get-config of the running datastore): names, members,
// prefix-list entries, BGP route-map bindings and VRFs in one walk.
#include <algorithm>
#include <set>

#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/iosxe/xml_walk.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::iosxe {
namespace {

// Turns one XML reply into name lists, member maps and binding strings. Text stores the leaf
// values as they arrive, End combines them when the enclosing element closes, and Finish puts the
// results in a stable order, so it must run after the walk and before `out` is read. The current
// list, neighbor and entry live in member strings that are cleared at the matching end tag; a key
// leaf therefore has to come before the children that depend on it. ParseIosXeNativeConfig drives
// the whole sequence.
void dedupeSorted(std::vector<std::string>& v) {
  std::erase_if(v, [](const std::string& s) { return s.empty(); });
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

class ConfigWalk final : public XMLWalker {
 public:
  NativeObserved out;

  void Start(std::string_view local) override {
    path_.Push(local);
    if (path_.EndsWith({"ip", "prefix-list", "prefixes"}) || path_.EndsWith({"ipv6", "prefix-list", "prefixes"})) {
      // The "prefixes" element also has to sit under a prefix-list for its name to count, which
      // the shorter path tested in Text can't tell.
      in_prefix_list_ = true;
    }
  }

  void Text(std::string_view raw) override {
    std::string_view t = detail::Trim(raw);
    if (t.empty()) return;
    const XMLPath& p = path_;
    if (p.EndsWith({"community-list", "standard", "name"}) || p.EndsWith({"community-list", "expanded", "name"})) {
      out.Communities.emplace_back(t);
      // Indexing alone creates the entry, so a list with no permitted members still appears in the
      // map with an empty vector.
      out.CommunityMembers[std::string(t)];
      community_.assign(t);
    } else if (p.EndsWith({"as-path", "access-list", "name"})) {
      out.AsPathSets.emplace_back(t);
      out.AsPathMembers[std::string(t)];
      as_path_.assign(t);
    } else if (p.EndsWith({"standard", "permit", "permit-list"})) {
      if (!community_.empty()) out.CommunityMembers[community_].push_back(bgpcanon::Community(t));
    } else if (p.EndsWith({"extended_grouping", "action"})) {
      action_.assign(t);
    } else if (p.EndsWith({"extended_grouping", "string"})) {
      value_.assign(t);
    } else if (p.EndsWith({"neighbor", "id"})) {
      // Lower case lets spellings of an IPv6 address that differ only in case share one binding.
      neighbor_ = base::ToLower(t);
    } else if (p.EndsWith({"neighbor", "route-map", "inout"})) {
      direction_.assign(t);
    } else if (p.EndsWith({"neighbor", "route-map", "route-map-name"})) {
      route_map_.assign(t);
    } else if (p.EndsWith({"vrf", "definition", "name"})) {
      out.Vrfs.emplace_back(t);
    } else if (p.EndsWith({"route-map", "name"})) {
      out.PolicyNames.emplace_back(t);
    } else if (p.EndsWith({"prefixes", "name"})) {
      if (in_prefix_list_) {
        out.PrefixLists.emplace_back(t);
        prefix_list_.assign(t);
      }
    } else if (p.EndsWith({"seq", "ip"}) || p.EndsWith({"permit", "ip"}) || p.EndsWith({"deny", "ip"})) {
      // An entry's values may sit directly in "seq" or in its permit or deny child; all are held
      // until "seq" closes.
      prefix_.assign(t);
    } else if (p.EndsWith({"seq", "ge"}) || p.EndsWith({"permit", "ge"}) || p.EndsWith({"deny", "ge"})) {
      ge_.assign(t);
    } else if (p.EndsWith({"seq", "le"}) || p.EndsWith({"permit", "le"}) || p.EndsWith({"deny", "le"})) {
      le_.assign(t);
    }
  }

  void End(std::string_view) override {
    // The closing element is still the last one on the path here; it is popped at the very end, so
    // the tests name the element that ends.
    const XMLPath& p = path_;
    if (p.EndsWith({"seq"})) {
      if (!prefix_list_.empty() && !prefix_.empty()) {
        // A missing bound is an empty string and becomes 0. An empty key means no entry is
        // recorded.
        std::string key = prefixcanon::Key(prefix_, detail::IntOrZero(ge_), detail::IntOrZero(le_));
        if (!key.empty()) out.PrefixListEntries[prefix_list_].push_back(std::move(key));
      }
      // Cleared even when nothing was recorded, or a "ge" or "le" would leak into the next entry.
      prefix_.clear();
      ge_.clear();
      le_.clear();
    }
    if (p.EndsWith({"extended_grouping"})) {
      // Deny entries are dropped, because the maps hold permitted members only.
      if (action_ == "permit" && !value_.empty()) {
        if (!community_.empty()) {
          out.CommunityMembers[community_].push_back(value_);
        } else if (!as_path_.empty()) {
          out.AsPathMembers[as_path_].push_back(value_);
        }
      }
      action_.clear();
      value_.clear();
    }
    if (p.EndsWith({"community-list", "standard"}) || p.EndsWith({"community-list", "expanded"})) community_.clear();
    if (p.EndsWith({"as-path", "access-list"})) as_path_.clear();
    if (p.EndsWith({"neighbor", "route-map"})) {
      if (!neighbor_.empty() && !route_map_.empty()) {
        std::string word = direction_ == "in" ? std::string("import") : direction_ == "out" ? std::string("export") : direction_;
        std::string b = neighbor_;
        ((b += '|') += word) += '|';
        b += route_map_;
        // The same binding can recur, for instance under several address families, and is listed
        // once.
        if (bindings_.insert(b).second) out.PolicyBindings.push_back(std::move(b));
      }
      direction_.clear();
      route_map_.clear();
    }
    if (p.EndsWith({"neighbor"})) neighbor_.clear();
    if (p.EndsWith({"prefixes"})) {
      // Gives a prefix list without usable entries its empty vector, as Text does for the member
      // lists.
      if (!prefix_list_.empty()) out.PrefixListEntries[prefix_list_];
      prefix_list_.clear();
      in_prefix_list_ = false;
    }
    path_.Pop();
  }

  void Finish() {
    for (auto* v : {&out.PolicyNames, &out.PrefixLists, &out.Communities, &out.AsPathSets, &out.Vrfs}) dedupeSorted(*v);
    for (auto* m : {&out.PrefixListEntries, &out.CommunityMembers, &out.AsPathMembers}) {
      for (auto& [k, v] : *m) dedupeSorted(v);
    }
    // Needs no duplicate pass, since bindings_ has already filtered repeats.
    std::sort(out.PolicyBindings.begin(), out.PolicyBindings.end());
  }

 private:
  XMLPath path_;
  bool in_prefix_list_ = false;
  std::string prefix_list_, prefix_, ge_, le_;
  std::string community_, as_path_, action_, value_;
  std::string neighbor_, direction_, route_map_;
  std::set<std::string> bindings_;
};

}  // namespace

// Looks at the opening characters only, so a true result does not promise well-formed XML.
bool looksLikeNetconfXML(std::string_view text) {
  std::string_view t = detail::Trim(text);
  return t.starts_with("<?xml") || t.starts_with("<rpc-reply");
}

// No value means the reply was not XML; an XML reply without matching elements gives an empty
// result instead.
std::optional<NativeObserved> ParseIosXeNativeConfig(std::string_view reply) {
  if (!looksLikeNetconfXML(reply)) return std::nullopt;
  ConfigWalk w;
  WalkXML(reply, w);
  w.Finish();
  return std::move(w.out);
}

}  // namespace tarnwick::drivers::iosxe
