/*
 * Pins the exact results of the observed-configuration helpers, since a changed order or spelling
 * would make equal configurations look different. The normalisers are checked against hand-written
 * lists or JSON text, and the prefix and uptime helpers against tables of input and expected text.
 * The two faster paths, MovedJSON and SortedDistinctStaticRoutes, are instead checked against the
 * plain path they must agree with. Each test builds its own data, so they can run in any order.
 */
#include "agent/internal/drivers/observed.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tarnwick::drivers {
namespace {

using Names = std::vector<std::string>;

TEST(NormalizeObservedIGPs, MergesSameProtocolAndInstanceAndSorts) {
  // The two default "ospf" records must join, while "CUST" stays apart because the instance is
  // part of the key. The record without a protocol must vanish along with its interface.
  std::vector<ObservedIGP> in = {
      {"ospf", "", {"ge-0/0/1", "lo0.0"}},
      {"isis", "", {"lo0.0"}},
      {"", "", {"xe-0/0/0"}},
      {"ospf", "", {"ge-0/0/0", "lo0.0", ""}},
      {"ospf", "CUST", {"ge-0/0/2"}},
      {"ospf3", "", {}},
  };
  // "ospf" sorts before "ospf3" because it is a prefix of it, and the empty instance sorts before
  // "CUST".
  std::vector<ObservedIGP> want = {
      {"isis", "", {"lo0.0"}},
      {"ospf", "", {"ge-0/0/0", "ge-0/0/1", "lo0.0"}},
      {"ospf", "CUST", {"ge-0/0/2"}},
      {"ospf3", "", {}},
  };
  EXPECT_EQ(NormalizeObservedIGPs(in), want);
}

TEST(NormalizeObservedIGPs, NothingLeftIsAnEmptyList) {
  nlohmann::json j = NormalizeObservedIGPs({});
  EXPECT_EQ(j.dump(), "[]");
  // An instance and an interface do not save a record that has no protocol.
  j = NormalizeObservedIGPs({{"", "main", {"lo0"}}});
  EXPECT_EQ(j.dump(), "[]");
  // Here the protocol is present, so the record stays even though its only interface name is empty
  // and gets dropped.
  j = NormalizeObservedIGPs({{"isis", "", {""}}});
  EXPECT_EQ(j.dump(), R"([{"instance":"","interfaces":[],"protocol":"isis"}])");
}

// The moving builders give the copying conversion's text exactly, empty values included.
TEST(MovedJSON, SameTextAsCopyingConversion) {
  // The names are deliberately unsorted and include an empty one: the conversion must keep order
  // and content, because cleaning belongs to the normalisers.
  const Names names = {"b", "a", ""};
  const MemberMap members = {{"L1", {"10.0.0.0/8", "10.1.0.0/16"}}, {"L0", {}}};
  const ObservedFirewall fw = {{{"F1", "ipv4"}, {"F2", "ipv6"}}, {{"ge-0/0/0.0", "in", "F1"}}};
  const std::vector<ObservedStaticRoute> routes = {{"", "0.0.0.0/0", "discard", ""},
                                                   {"RED", "10.0.0.0/8", "address", "192.0.2.1"}};
  const ObservedMPLS mpls = {{"ldp", "mpls"}, {"ge-0/0/1.0"}};
  const std::vector<ObservedIGP> igps = {{"ospf", "", {"lo0.0", "ge-0/0/0.0"}}, {"isis", "CORE", {}}};
  // Each moving call gets a fresh copy, so the original is still intact for the copying conversion
  // beside it.
  const std::pair<nlohmann::json, nlohmann::json> cases[] = {
      {MovedJSON(Names(names)), nlohmann::json(names)},
      {MovedJSON(Names{}), nlohmann::json(Names{})},
      {MovedJSON(MemberMap(members)), nlohmann::json(members)},
      {MovedJSON(MemberMap{}), nlohmann::json(MemberMap{})},
      {MovedJSON(ObservedFirewall(fw)), nlohmann::json(fw)},
      {MovedJSON(ObservedFirewall{}), nlohmann::json(ObservedFirewall{})},
      {MovedJSON(std::vector<ObservedStaticRoute>(routes)), nlohmann::json(routes)},
      {MovedJSON(ObservedMPLS(mpls)), nlohmann::json(mpls)},
      {MovedJSON(ObservedMPLS{}), nlohmann::json(ObservedMPLS{})},
      {MovedJSON(std::vector<ObservedIGP>(igps)), nlohmann::json(igps)},
  };
  for (const auto& [moved, copied] : cases) EXPECT_EQ(moved.dump(), copied.dump());
}

TEST(NormalizeObservedMPLS, BothFormsDropEmptiesAndDuplicatesAndSort) {
  ObservedMPLS want{{"ldp", "mpls"}, {"ae0.0", "xe-0/0/0.0"}};
  EXPECT_EQ(NormalizeObservedMPLS(ObservedMPLS{{"ldp", "mpls", "ldp", ""}, {"xe-0/0/0.0", "ae0.0", "ae0.0"}}), want);
  EXPECT_EQ(NormalizeObservedMPLS(Names{"mpls", "", "ldp"}, Names{"ae0.0", "xe-0/0/0.0"}), want);
  // Lists that end up empty must be written as [], not as null or a missing key.
  EXPECT_EQ(nlohmann::json(NormalizeObservedMPLS(ObservedMPLS{{""}, {}})).dump(),
            R"({"interfaces":[],"protocols":[]})");
}

TEST(CanonicalPrefix, CanonicalTextOrEmpty) {
  struct Case {
    const char* in;
    const char* want;
  };
  constexpr Case cases[] = {
      {"10.1.2.0/24", "10.1.2.0/24"},
      {"10.1.2.3/24", ""},  // host bits
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8:0:0::/32", "2001:db8::/32"},
      {"2001:db8:0:0:1:0:0:0/80", "2001:db8:0:0:1::/80"},
      {"2001:db8::1/64", ""},  // host bits
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      {"::FFFF:0A00:0000/104", "::ffff:10.0.0.0/104"},
      {"10.1.2.0", ""},    // no length
      {"10.1.2.0/33", ""},  // beyond the width
      {"2001:db8::/129", ""},
      {"10.1.2.0/024", ""},
      {"10.1.2.0/+24", ""},
      {"0.0.0.0/-0", ""},
      {"10.1.2.0/", ""},
      {"010.1.2.0/24", ""},
      {"fe80::%eth0/64", ""},
      {" 10.1.2.0/24", ""},
      {"router-1/24", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Puts the input text into the failure message, as all rows share one assertion.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalPrefix(c.in), c.want);
  }
}

TEST(FormatUptime, TwoLargestUnitsTruncated) {
  struct Case {
    int64_t seconds;
    const char* want;
  };
  // The rows sit on both sides of each unit change, such as 3599 and 3600. 90061 is one day, one
  // hour, one minute and one second, and only the first two units remain.
  constexpr Case cases[] = {
      {-5, ""},          {0, ""},           {1, "1s"},        {59, "59s"},
      {60, "1m0s"},      {3599, "59m59s"},  {3600, "1h0m"},   {3661, "1h1m"},
      {86399, "23h59m"}, {86400, "1d0h"},   {90061, "1d1h"},  {1221720, "14d3h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatUptime(c.seconds), c.want);
  }
}

TEST(SortObservedStaticRoutes, ByVrfPrefixTypeNextHop) {
  // The next hops ending in .9 and .10 show that the order is by bytes and not by number: '1' is
  // below '9', so .10 comes first.
  std::vector<ObservedStaticRoute> routes = {
      {"CUST", "0.0.0.0/0", "address", "192.0.2.1"},
      {"", "10.0.0.0/8", "address", "192.0.2.9"},
      {"", "10.0.0.0/8", "address", "192.0.2.10"},
      {"", "10.0.0.0/8", "discard", ""},
      {"", "0.0.0.0/0", "interface", "ge-0/0/0.0"},
  };
  SortObservedStaticRoutes(routes);
  std::vector<ObservedStaticRoute> want = {
      {"", "0.0.0.0/0", "interface", "ge-0/0/0.0"},
      {"", "10.0.0.0/8", "address", "192.0.2.10"},
      {"", "10.0.0.0/8", "address", "192.0.2.9"},
      {"", "10.0.0.0/8", "discard", ""},
      {"CUST", "0.0.0.0/0", "address", "192.0.2.1"},
  };
  EXPECT_EQ(routes, want);
  // JSON keys come out alphabetically, whatever the order of the struct's fields, and the empty
  // vrf is still written.
  EXPECT_EQ(nlohmann::json(routes[0]).dump(),
            R"({"next_hop":"ge-0/0/0.0","prefix":"0.0.0.0/0","type":"interface","vrf":""})");
}

// Routes whose first eight bytes agree (long prefixes, VRF names, a zero byte where the padding
// is), written twice and out of order: each once, in SortObservedStaticRoutes' order.
TEST(SortedDistinctStaticRoutes, OnceEachInSortOrder) {
  using namespace std::string_literals;
  // "V" and "V" followed by a real zero byte are different names and must both survive.
  std::vector<ObservedStaticRoute> routes = {
      {"CUSTOMER-B", "2001:db8:0:2::/64", "address", "2001:db8::1"},
      {"CUSTOMER-A", "2001:db8:0:1::/64", "address", "2001:db8::1"},
      {"", "2001:db8:0:10::/64", "discard", ""},
      {"", "2001:db8:0:1::/64", "address", "2001:db8::2"},
      {"CUSTOMER-A", "2001:db8:0:1::/64", "address", "2001:db8::1"},
      {"", "2001:db8:0:1::/64", "address", "2001:db8::10"},
      {"V"s + '\0', "10.0.0.0/8", "address", "192.0.2.1"},
      {"V", "10.0.0.0/8", "address", "192.0.2.1"},
      {"", "2001:db8:0:10::/64", "discard", ""},
  };
  // The expected list comes from the plain sort followed by unique, so the test holds the two
  // functions to the same order.
  std::vector<ObservedStaticRoute> want = routes;
  SortObservedStaticRoutes(want);
  want.erase(std::unique(want.begin(), want.end()), want.end());
  // Nine routes with two of them repeated leave seven; this guards against an expected list that
  // is itself wrong.
  ASSERT_EQ(want.size(), 7u);
  // The argument is copied, because the function takes its list by value and moves records out of
  // it.
  EXPECT_EQ(SortedDistinctStaticRoutes(routes), want);
}

}  // namespace
}  // namespace tarnwick::drivers
