// The native-YANG running configuration: static routes (native lists and the routing-instance
// tree), MPLS protocols and interfaces, and IGP instances, each in one walk.
#include <unordered_set>

#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/iosxe/readers.h"
#include "agent/internal/drivers/iosxe/xml_walk.h"

namespace tarnwick::drivers::iosxe {
namespace {

// Reads static routes, MPLS use and IGP processes out of the native XML reply with three
// independent walkers, one per exported parser. Each pushes the element on its path in Start,
// gathers text, and acts in End before popping. StaticWalk merges two route trees into one list:
// native lists hold their next hops until the list entry closes, while a routing-instance route is
// reduced to a single hop at its end tag. The parsers return no value for input that is not XML
// and otherwise sort or normalize what the walk collected.
class StaticWalk final : public XMLWalker {
 public:
  std::vector<ObservedStaticRoute> out;

  void Start(std::string_view e) override {
    path_.Push(e);
    std::string_view parent = path_.Parent();
    // A routing-instance route under "ipv6" is one of that tree, not a native list.
    if (path_.EndsWith({"static-routes", "ipv4", "route"}) || path_.EndsWith({"static-routes", "ipv6", "route"})) {
      in_route_ = true;
      dest_.clear();
      nh_addr_.clear();
      special_.clear();
      out_if_.clear();
    } else if (e == "route" && (parent == "ip" || parent == "ipv6")) {
      // The native tree has its own flag because both trees use an element called "route", and End
      // has to tell them apart.
      in_native_ = true;
      vrf_.clear();
    } else if (e == "routing-instance") {
      vrf_.clear();
    } else if (e == "ip-route-interface-forwarding-list" || e == "ipv6-route-list") {
      v4_.clear();
      mask_.clear();
      v6_.clear();
      hops_.clear();
    }
    // Dropping the text at each start and end tag leaves a leaf with its own characters, without
    // the white space around its siblings.
    text_.clear();
  }

  void Text(std::string_view t) override { text_ += t; }

  void End(std::string_view e) override {
    std::string t(detail::Trim(text_));
    if ((path_.EndsWith({"vrf", "name"}) && in_native_) || path_.EndsWith({"routing-instance", "name"})) {
      // The default VRF is stored as an empty name, the same as a native route outside a "vrf"
      // element.
      vrf_ = t == "default" ? "" : t;
    } else if (path_.EndsWith({"ip-route-interface-forwarding-list", "prefix"})) {
      v4_ = t;
    } else if (path_.EndsWith({"ipv6-route-list", "prefix"})) {
      v6_ = t;
    } else if (path_.EndsWith({"ip-route-interface-forwarding-list", "mask"})) {
      mask_ = t;
    } else if (e == "fwd") {
      // One prefix may carry several "fwd" hops; they wait here because the prefix and mask are
      // combined at the end of the entry.
      hops_.push_back(t);
    } else if (e == "ip-route-interface-forwarding-list") {
      int len = xeMaskToLen(mask_);
      if (len != -1 && !v4_.empty()) addAll(CanonicalPrefix(v4_ + "/" + std::to_string(len)));
      v4_.clear();
      mask_.clear();
      hops_.clear();
    } else if (e == "ipv6-route-list") {
      addAll(CanonicalPrefix(v6_));
      v6_.clear();
      hops_.clear();
    } else if (e == "destination-prefix" && in_route_) {
      dest_ = t;
    } else if (e == "next-hop-address" && in_route_) {
      nh_addr_ = t;
    } else if (e == "special-next-hop" && in_route_) {
      special_ = t;
    } else if (e == "outgoing-interface" && in_route_) {
      out_if_ = t;
    } else if (e == "route" && in_route_) {
      std::string prefix = CanonicalPrefix(dest_);
      // The order sets the precedence: a special next hop wins over an address, and an address
      // over an interface. A route with none of them adds nothing.
      if (special_ == "blackhole") {
        add(prefix, "discard", "");
      } else if (special_ == "unreachable" || special_ == "prohibit") {
        add(prefix, "reject", "");
      } else if (!nh_addr_.empty()) {
        add(prefix, "address", nh_addr_);
      } else if (!out_if_.empty()) {
        add(prefix, "interface", out_if_);
      }
      // Leaves vrf_ alone, since the following routes of the same routing-instance still need it.
      in_route_ = false;
    } else if (e == "vrf" && in_native_) {
      // Native routes that follow the "vrf" element belong to the default table again.
      vrf_.clear();
    } else if (e == "route") {
      vrf_.clear();
      in_native_ = false;
    } else if (e == "routing-instance") {
      vrf_.clear();
    }
    path_.Pop();
    text_.clear();
  }

 private:
  // Both trees add through here, so a route present in each with the same VRF, prefix, type and
  // hop comes out once. An empty prefix is ignored.
  void add(std::string prefix, std::string type, std::string hop) {
    if (prefix.empty()) return;
    std::string key = vrf_;
    // The NUL between fields keeps different splits of the same characters apart; it cannot occur
    // in valid XML text.
    for (const std::string* f : {&prefix, &type, &hop}) (key += '\0') += *f;
    if (!seen_.insert(std::move(key)).second) return;
    out.push_back(ObservedStaticRoute{vrf_, prefix, std::move(type), std::move(hop)});
  }
  void addAll(const std::string& prefix) {
    for (const std::string& h : hops_) {
      auto [type, next] = xeClassify(h);
      add(prefix, std::move(type), std::move(next));
    }
  }

  XMLPath path_;
  std::string text_;
  std::string vrf_;
  bool in_native_ = false, in_route_ = false;
  std::string v4_, mask_, v6_;
  std::vector<std::string> hops_;
  std::string dest_, nh_addr_, special_, out_if_;
  std::unordered_set<std::string> seen_;
};

// Relies on document order: an interface's name has to close before its "mpls" element opens,
// since Start reads name_ at that moment.
class MPLSWalk final : public XMLWalker {
 public:
  std::vector<std::string> protocols, interfaces;

  void Start(std::string_view e) override {
    path_.Push(e);
    if (path_.Parent() == "interface" && path_.Has("native")) {
      in_if_ = true;
      // The child of "interface" is named after the interface type, and its "name" leaf holds the
      // rest: GigabitEthernet with name 1 becomes GigabitEthernet1.
      type_ = e;
      name_.clear();
    } else if (e == "mpls" && in_if_ && !name_.empty()) {
      // The presence of the element is enough; its children are not examined.
      protocols.emplace_back("ldp");
      interfaces.push_back(name_);
    } else if (e == "ldp" && path_.Has("mpls") && !in_if_) {
      // Outside an interface this is global LDP, which adds the protocol but no interface.
      protocols.emplace_back("ldp");
    } else if (e == "traffic-eng" && path_.Has("mpls") && !in_if_) {
      protocols.emplace_back("rsvp");
    } else if (e == "segment-routing" && path_.Has("native")) {
      protocols.emplace_back("segment-routing");
    }
    text_.clear();
  }

  void Text(std::string_view t) override { text_ += t; }

  void End(std::string_view e) override {
    if (in_if_ && e == "name" && path_.Parent() == type_) {
      name_ = std::string(type_) + std::string(detail::Trim(text_));
    } else if (in_if_ && e == type_ && path_.Parent() == "interface") {
      in_if_ = false;
      type_ = {};
      name_.clear();
    }
    path_.Pop();
    text_.clear();
  }

 private:
  XMLPath path_;
  std::string text_;
  bool in_if_ = false;
  std::string_view type_;
  std::string name_;
};

// A non-empty proto_ doubles as the mark for being inside a process element.
class IGPWalk final : public XMLWalker {
 public:
  std::vector<ObservedIGP> records;

  void Start(std::string_view e) override {
    path_.Push(e);
    if (path_.Parent() == "router" && (e == "ospf" || e == "ospfv3" || e == "isis")) {
      proto_ = std::string(e);
      // The depth includes the process element itself, so End can accept its direct children only:
      // with the process at depth 5, an "id" at 6 counts and one at 7, such as an area's, does
      // not.
      depth_ = path_.size();
      recorded_ = false;
    }
    text_.clear();
  }

  void Text(std::string_view t) override { text_ += t; }

  void End(std::string_view e) override {
    if (!proto_.empty() && path_.size() == depth_ + 1 && (e == "id" || e == "tag")) {
      records.push_back(ObservedIGP{proto_, std::string(detail::Trim(text_)), {}});
      recorded_ = true;
    } else if (!proto_.empty() && path_.size() == depth_ && e == proto_) {
      // A process without an "id" or "tag" is still reported, with an empty instance.
      if (!recorded_) records.push_back(ObservedIGP{proto_, "", {}});
      proto_.clear();
    }
    path_.Pop();
    text_.clear();
  }

 private:
  XMLPath path_;
  std::string text_;
  std::string proto_;
  size_t depth_ = 0;
  bool recorded_ = false;
};

}  // namespace

std::optional<std::vector<ObservedStaticRoute>> ParseIosXeNativeStaticRoutes(std::string_view reply) {
  if (!looksLikeNetconfXML(reply)) return std::nullopt;
  StaticWalk w;
  WalkXML(reply, w);
  SortObservedStaticRoutes(w.out);
  return std::move(w.out);
}

std::optional<ObservedMPLS> ParseIosXeNativeMPLS(std::string_view reply) {
  if (!looksLikeNetconfXML(reply)) return std::nullopt;
  MPLSWalk w;
  WalkXML(reply, w);
  return NormalizeObservedMPLS(std::move(w.protocols), std::move(w.interfaces));
}

std::optional<std::vector<ObservedIGP>> ParseIosXeNativeIGP(std::string_view reply) {
  if (!looksLikeNetconfXML(reply)) return std::nullopt;
  IGPWalk w;
  WalkXML(reply, w);
  return NormalizeObservedIGPs(std::move(w.records));
}

}  // namespace tarnwick::drivers::iosxe
