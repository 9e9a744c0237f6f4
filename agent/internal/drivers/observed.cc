/*
 * Brings observed records into one fixed order and form, and turns them into JSON. The normalisers
 * compare by bytes, so two inputs that differ only in order or repetition end up equal. JSON is
 * built in two ways that must give the same text: the to_json overloads copy from the records,
 * while the MovedJSON overloads take the strings out of them. Normalising therefore has to come
 * before MovedJSON, which leaves its argument drained.
 */
#include "agent/internal/drivers/observed.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers {
namespace {

// Drops empty names and duplicates, sorted by bytes.
void sortedDistinct(std::vector<std::string>& names) {
  // Sorting has to come before unique, which removes only neighbouring duplicates: {"b", "", "a",
  // "b"} becomes {"b", "a", "b"}, then {"a", "b", "b"}, then {"a", "b"}.
  std::erase(names, std::string());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

void to_json(nlohmann::json& j, const ObservedFilter& f) {
  j = nlohmann::json{{"name", f.name}, {"family", f.family}};
}
void to_json(nlohmann::json& j, const ObservedBinding& b) {
  j = nlohmann::json{{"interface", b.interface}, {"direction", b.direction}, {"policy", b.policy}};
}
void to_json(nlohmann::json& j, const ObservedFirewall& fw) {
  j = nlohmann::json::object();
  j["policies"] = fw.policies;
  j["bindings"] = fw.bindings;
  if (fw.policies.empty()) j["policies"] = nlohmann::json::array();
  if (fw.bindings.empty()) j["bindings"] = nlohmann::json::array();
}

namespace {

using nlohmann::json;

// An object filled in key order, each key placed at the end.
class Object {
 public:
  // The end hint saves the key search only while keys arrive in ascending byte order, which is why
  // callers list them alphabetically and not in the order of the struct's fields. A key put twice
  // would keep its first value.
  Object& Put(std::string_view key, json v) {
    o_.emplace_hint(o_.end(), std::string(key), std::move(v));
    return *this;
  }
  // Moves the map out, so it is the last call on an Object.
  json Take() { return json(std::move(o_)); }

 private:
  json::object_t o_;
};

// Applies `one` to each record in turn; `one` takes a mutable reference so that it can move the
// strings out.
template <class T, class Fn>
json records(std::vector<T>&& v, Fn&& one) {
  // Starting as an array, not as null, makes an empty list come out as []. The reference to the
  // inner vector allows one reservation up front.
  json a(json::value_t::array);
  auto& arr = a.get_ref<json::array_t&>();
  arr.reserve(v.size());
  for (T& r : v) arr.push_back(one(r));
  return a;
}

}  // namespace

json MovedJSON(std::vector<std::string>&& names) {
  json a(json::value_t::array);
  auto& arr = a.get_ref<json::array_t&>();
  arr.reserve(names.size());
  for (std::string& s : names) arr.emplace_back(std::move(s));
  return a;
}

json MovedJSON(MemberMap&& members) {
  json::object_t o;
  // Keys inside a map are const, so moving one out needs the node itself. Taking the first node
  // each time yields ascending keys, which keeps the end hint right for the new object.
  while (!members.empty()) {
    auto node = members.extract(members.begin());
    o.emplace_hint(o.end(), std::move(node.key()), MovedJSON(std::move(node.mapped())));
  }
  return json(std::move(o));
}

json MovedJSON(ObservedFirewall&& fw) {
  return Object()
      .Put("bindings", records(std::move(fw.bindings),
                               [](ObservedBinding& b) {
                                 return Object()
                                     .Put("direction", std::move(b.direction))
                                     .Put("interface", std::move(b.interface))
                                     .Put("policy", std::move(b.policy))
                                     .Take();
                               }))
      .Put("policies", records(std::move(fw.policies),
                               [](ObservedFilter& f) {
                                 return Object().Put("family", std::move(f.family)).Put("name", std::move(f.name)).Take();
                               }))
      .Take();
}

json MovedJSON(std::vector<ObservedStaticRoute>&& routes) {
  return records(std::move(routes), [](ObservedStaticRoute& r) {
    return Object()
        .Put("next_hop", std::move(r.next_hop))
        .Put("prefix", std::move(r.prefix))
        .Put("type", std::move(r.type))
        .Put("vrf", std::move(r.vrf))
        .Take();
  });
}

json MovedJSON(ObservedMPLS&& m) {
  return Object()
      .Put("interfaces", MovedJSON(std::move(m.interfaces)))
      .Put("protocols", MovedJSON(std::move(m.protocols)))
      .Take();
}

json MovedJSON(std::vector<ObservedIGP>&& igps) {
  return records(std::move(igps), [](ObservedIGP& r) {
    return Object()
        .Put("instance", std::move(r.instance))
        .Put("interfaces", MovedJSON(std::move(r.interfaces)))
        .Put("protocol", std::move(r.protocol))
        .Take();
  });
}

std::vector<ObservedIGP> NormalizeObservedIGPs(std::vector<ObservedIGP> igps) {
  // (protocol, instance) -> merged record; the map's order is the wanted sort order.
  std::map<std::pair<std::string, std::string>, ObservedIGP> merged;
  // Records gather under their key with raw interface lists; cleaning waits until all of them are
  // in, since a later record can bring a name already held.
  for (ObservedIGP& igp : igps) {
    if (igp.protocol.empty()) continue;
    // The key is copied from the record before its strings are moved below. A new entry starts as
    // an empty record, which the first one seen then replaces whole.
    auto [it, inserted] = merged.try_emplace({igp.protocol, igp.instance});
    if (inserted) {
      it->second = std::move(igp);
    } else {
      std::vector<std::string>& to = it->second.interfaces;
      to.insert(to.end(), std::make_move_iterator(igp.interfaces.begin()),
                std::make_move_iterator(igp.interfaces.end()));
    }
  }
  std::vector<ObservedIGP> out;
  out.reserve(merged.size());
  for (auto& [key, igp] : merged) {
    // One pass per merged record is enough: {"b", "a"} and {"a", ""} joined give {"b", "a", "a",
    // ""}, and this leaves {"a", "b"}. A record whose names all vanish is still kept.
    sortedDistinct(igp.interfaces);
    out.push_back(std::move(igp));
  }
  return out;
}

ObservedMPLS NormalizeObservedMPLS(ObservedMPLS mpls) {
  sortedDistinct(mpls.protocols);
  sortedDistinct(mpls.interfaces);
  return mpls;
}

ObservedMPLS NormalizeObservedMPLS(std::vector<std::string> protocols, std::vector<std::string> interfaces) {
  return NormalizeObservedMPLS(ObservedMPLS{std::move(protocols), std::move(interfaces)});
}

std::string CanonicalPrefix(std::string_view text) {
  std::optional<prefixcanon::Prefix> p = prefixcanon::Parse(text);
  // Unreadable text and set host bits give the same empty result, so a caller cannot tell the two
  // apart.
  if (!p || p->HasHostBits()) return {};
  return p->String();
}

void SortObservedStaticRoutes(std::vector<ObservedStaticRoute>& routes) {
  std::sort(routes.begin(), routes.end(), [](const ObservedStaticRoute& a, const ObservedStaticRoute& b) {
    return std::tie(a.vrf, a.prefix, a.type, a.next_hop) < std::tie(b.vrf, b.prefix, b.type, b.next_hop);
  });
}

std::vector<ObservedStaticRoute> SortedDistinctStaticRoutes(std::vector<ObservedStaticRoute> in) {
  // The prefix's first sixteen bytes as two numbers: most prefixes differ there, so most compares
  // read no string.
  struct Item {
    // A small sort key for one route; index leads back to the full record, so sorting swaps these
    // and leaves the strings in place.
    uint64_t vrf, prefix, prefix_more;
    uint32_t index;
    bool has_vrf;
  };
  std::vector<Item> items(in.size());
  for (uint32_t i = 0; i < items.size(); ++i) {
    const ObservedStaticRoute& r = in[i];
    items[i] = {textread::ByteHead(r.vrf), textread::ByteHead(r.prefix), textread::ByteHeadAt(r.prefix, 8), i,
                !r.vrf.empty()};
  }
  // The order must match SortObservedStaticRoutes. Heads only settle a comparison when they
  // differ; on a tie the full strings decide. Routes that tie on everything are identical, so
  // their relative order does not matter.
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.vrf != b.vrf) return a.vrf < b.vrf;
    // When both names are empty the string compare is skipped. Otherwise equal heads prove
    // nothing: "CUSTOMER-A" and "CUSTOMER-B" share their first eight bytes.
    if (a.has_vrf || b.has_vrf) {
      if (int c = in[a.index].vrf.compare(in[b.index].vrf); c != 0) return c < 0;
    }
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // For "2001:db8:0:1::/64" and "2001:db8:0:10::/64" the first eight bytes agree, and the next
    // eight are ":0:1::/6" and ":0:10::/". The byte '0' is below ':', so the second prefix sorts
    // first.
    if (a.prefix_more != b.prefix_more) return a.prefix_more < b.prefix_more;
    const ObservedStaticRoute &x = in[a.index], &y = in[b.index];
    if (int c = x.prefix.compare(y.prefix); c != 0) return c < 0;
    if (int c = x.type.compare(y.type); c != 0) return c < 0;
    return x.next_hop < y.next_hop;
  });
  std::vector<ObservedStaticRoute> out;
  out.reserve(in.size());
  const Item* last = nullptr;
  for (const Item& it : items) {
    // Records whose heads differ differ.
    const bool same_heads =
        last != nullptr && last->vrf == it.vrf && last->prefix == it.prefix && last->prefix_more == it.prefix_more;
    // The comparison is with out.back(), not with the previous input record, whose strings may
    // already have been moved away. Equal routes are neighbours after the sort, so one look back
    // is enough. On the first pass last is null, which keeps out.back() from being read on an
    // empty list.
    if (!same_heads || !(out.back() == in[it.index])) out.push_back(std::move(in[it.index]));
    last = &it;
  }
  return out;
}

std::string FormatUptime(int64_t seconds) {
  if (seconds <= 0) return {};
  constexpr int64_t kMinute = 60, kHour = 60 * kMinute, kDay = 24 * kHour;
  // The tests run from the largest unit down, so each branch can assume its value is below the
  // next unit. For 1221720 seconds this gives 14 days with 12120 left, which is 3 hours; the
  // remaining 22 minutes are dropped, giving "14d3h".
  if (seconds >= kDay) return fmt::format("{}d{}h", seconds / kDay, seconds % kDay / kHour);
  if (seconds >= kHour) return fmt::format("{}h{}m", seconds / kHour, seconds % kHour / kMinute);
  if (seconds >= kMinute) return fmt::format("{}m{}s", seconds / kMinute, seconds % kMinute);
  return fmt::format("{}s", seconds);
}

}  // namespace tarnwick::drivers
