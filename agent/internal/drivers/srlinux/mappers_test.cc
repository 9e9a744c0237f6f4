#include <gtest/gtest.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/srlinux/internal.h"

namespace tarnwick::drivers::srlinux {
namespace {

TEST(SessionState, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"established", "Established"}, {"OPEN-CONFIRM", "OpenConfirm"}, {"opensent", "OpenSent"},
      {"open-sent", "OpenSent"},      {"Idle", "Idle"},                {"down", "down"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeSRLSessionState(in), want) << in;
}

TEST(Uptime, Table) {
  auto now = std::chrono::system_clock::now();
  std::string hour_ago = base::FormatRFC3339(now - std::chrono::hours(1) - std::chrono::seconds(5), true);
  EXPECT_EQ(srlUptime(" " + hour_ago + " (1 hour ago)"), (std::pair<int64_t, std::string>{3605, "1h0m"}));
  EXPECT_EQ(srlUptime(base::FormatRFC3339(now, true)), (std::pair<int64_t, std::string>{0, ""}));
  EXPECT_EQ(srlUptime(base::FormatRFC3339(now + std::chrono::hours(1), true)), (std::pair<int64_t, std::string>{0, ""}));
  EXPECT_EQ(srlUptime("never"), (std::pair<int64_t, std::string>{0, ""}));
}

TEST(Numbers, Table) {
  EXPECT_EQ(srlCount("12"), 12);
  EXPECT_EQ(srlCount("1.5"), 0);
  EXPECT_EQ(srlCount(""), 0);
  EXPECT_EQ(numOrZero("9223372036854775807"), 9223372036854775807);
  EXPECT_EQ(numOrZero("x"), 0);
  EXPECT_EQ(parseMaskLengthRange(" 8 .. 24 "), (std::pair<int64_t, int64_t>{8, 24}));
  EXPECT_EQ(parseMaskLengthRange("exact"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(parseMaskLengthRange("8..x"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(identityValue(" srl_nokia-common:ipv4-unicast "), "ipv4-unicast");
  EXPECT_EQ(srlIfaceKind("irb0"), "other");
  EXPECT_EQ(srlIfaceKind("ethernet-1/1"), "physical");
}

// Strict decoding: a member of the wrong type fails only the shape that reads it.
TEST(BGPReply, ShapesDecodeApart) {
  struct Case {
    const char* name;
    const char* reply;
    bool neighbors;
    bool bindings;
    const char* reason;
  };
  const Case cases[] = {
      {"peer-as as string", R"({"srl_nokia-bgp:neighbor":[{"peer-address":"a","peer-as":"65001"}]})", true, true, ""},
      {"router-id of wrong type", R"({"router-id":5,"neighbor":[{"peer-address":"a"}]})", true, false, ""},
      {"neighbor not a list", R"({"neighbor":{"peer-address":"a"}})", false, false, "response could not be parsed"},
      {"peer-as not a number", R"({"neighbor":[{"peer-address":"a","peer-as":"x"}]})", false, false,
       "response could not be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceState st;
    StateReplies r;
    r.bgp.json = c.reply;
    r.routing_policy.json = "[]";
    fillState(st, r);
    EXPECT_EQ(st.bgp_neighbors.has_value(), c.neighbors);
    EXPECT_EQ(st.observed_config.contains("policy_bindings"), c.bindings);
    auto it = st.domain_errors.find("bgp_neighbors");
    EXPECT_EQ(it == st.domain_errors.end() ? "" : it->second, c.reason);
    EXPECT_EQ(st.domain_errors.at("policy_names"), "response could not be parsed");
    EXPECT_EQ(st.domain_errors.at("prefix_lists"), "response could not be parsed");
  }
}

TEST(StateReplies, MissingPayloadsAndChassis) {
  DeviceState st;
  StateReplies r;
  r.chassis.json = R"({"type":"","serial-number":""})";
  r.interfaces.json = std::nullopt;
  fillState(st, r);
  EXPECT_EQ(st.router_facts, (TextMap{{"model", ""}, {"vendor", "Nokia"}}));
  EXPECT_FALSE(st.interfaces);
  EXPECT_FALSE(st.domain_errors.contains("interfaces"));
  EXPECT_EQ(st.domain_errors.at("bgp_neighbors"), "no JSON payload in the gNMI response");
  EXPECT_EQ(st.domain_errors.at("policy_names"), "no JSON payload in the gNMI response");
  EXPECT_FALSE(st.observed_config.contains("bgp_groups"));
}

}  // namespace
}  // namespace tarnwick::drivers::srlinux
