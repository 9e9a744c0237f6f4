/*
 * Runs whole collection rounds against a scripted fake driver and checks what comes back. A test
 * fills the registry, hangs its own behaviour on the connect and collect hooks of the script, and
 * calls CollectAll. It then compares the returned states with the driver calls the script recorded
 * and the log records kept in the memory sink. Hooks run while CollectAll is busy, several at a
 * time, so locals they write to are guarded by a mutex and latches they wait on must outlive them.
 * Settings have to be in place before the collector is first asked for, since it is built at that
 * moment.
 */
#include "agent/internal/collector/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/internal/auth/auth.h"
#include "agent/internal/base/text.h"
#include "agent/internal/jobworker/fakes_test.h"

namespace tarnwick::collector {
namespace {

using namespace std::chrono_literals;
using jobworker::testing::FactoryFor;
using jobworker::testing::Latch;
using jobworker::testing::Script;

// The registry, script and sink are shared pointers that the fixture keeps as well as hands out,
// so a test can change the routers or hooks between rounds and read the records afterwards.
class CollectorTest : public ::testing::Test {
 protected:
  // The auth file path is meant not to exist, so tests run without a credentials file unless they
  // set a path of their own, as the credentials test does.
  void SetUp() override {
    settings_.auth_file = "/nonexistent/auth.yaml";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Ends the context even when a test stopped early. In the shutdown test this is the second call
  // of the same cancel function.
  void TearDown() override { cancel_(); }

  void Routers(int n, std::string platform = "junos") {
    std::vector<router::RouterEntry> entries;
    for (int i = 1; i <= n; ++i) {
      entries.push_back({"r" + std::to_string(i), "192.0.2." + std::to_string(i), 830, platform, ""});
    }
    reg_->Update(std::move(entries));
  }

  // Built on first use and then kept, so what one round leaves behind, such as a router that is
  // still stuck, is seen by the next. A test that changes settings_ later must reset c_ first.
  Collector& collector() {
    if (!c_) c_ = std::make_unique<Collector>(settings_, reg_, base::Logger(sink_), FactoryFor(script_));
    return *c_;
  }

  // Matches the whole message, not a part of it, and returns copies in the order of the sink. An
  // empty result means that the line was not logged.
  std::vector<nlohmann::ordered_json> LogRecords(const std::string& msg) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : sink_->Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  // Counts for one router by adding each comparison as 0 or 1, where the script's own Count takes
  // just the operation name and so covers all routers together.
  size_t CollectCalls(const std::string& router) {
    size_t n = 0;
    for (const auto& c : script_->Calls()) n += c.op == "CollectState" && c.router_id == router;
    return n;
  }

  Settings settings_;
  std::shared_ptr<router::Registry> reg_ = router::New();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  // Declared after the registry, script and sink, so it is destroyed before the fixture gives up
  // its own references to them.
  std::unique_ptr<Collector> c_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

TEST_F(CollectorTest, PerRouterLimitIsHalfTheIntervalWithinTenToSixtySeconds) {
  struct Case {
    int interval;
    base::Duration want;
  };
  // Half of 30 is 15 and stays; half of 7 is 3.5 and is raised to 10; half of 121 is 60.5 and is
  // cut to 60. Zero and negative intervals give the upper bound, not the lower one. The 25 and 119
  // cases show that halves are kept to the millisecond and not rounded to whole seconds.
  const Case cases[] = {{30, 15s}, {10, 10s}, {7, 10s}, {300, 60s}, {0, 60s}, {-5, 60s}, {121, 60s},
                        {25, 12500ms}, {119, 59500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    settings_.collection_interval_seconds = c.interval;
    // Drops the collector of the previous case, so that the next call builds one from the new
    // interval.
    c_.reset();
    EXPECT_EQ(collector().RouterTimeout(), c.want);
  }
  // Two seconds lies below the ten-second floor: an override is taken as given and not clamped.
  collector().SetTimeoutOverride(2s);
  EXPECT_EQ(collector().RouterTimeout(), base::Duration(2s));
}

// With no routers there is nothing to wait for, and the round is an empty vector rather than an
// error.
TEST_F(CollectorTest, EmptyRegistryGivesAnEmptyRoundAtOnce) {
  EXPECT_TRUE(collector().CollectAll(ctx_).empty());
  EXPECT_EQ(collector().RouterCount(), 0u);
}

TEST_F(CollectorTest, CollectsEveryRouterInOrderAtMostFourAtOnce) {
  Routers(10);
  std::mutex mu;
  int now = 0, max = 0;
  // Counts the collections in progress: up on entry, down before returning, with the highest count
  // kept in max. The lock is not held during the sleep, otherwise the hook itself would make the
  // calls run one by one.
  script_->collect = [&](const base::Context&, const std::string& router) {
    {
      std::lock_guard<std::mutex> l(mu);
      max = std::max(max, ++now);
    }
    // Keeps each call open long enough for others to overlap it; with instant returns the count
    // might not reach the limit.
    std::this_thread::sleep_for(30ms);
    {
      std::lock_guard<std::mutex> l(mu);
      --now;
    }
    drivers::Outcome<drivers::DeviceState> st;
    st.value.platform = "junos";
    // The hostname carries the router's own id, so a state stored in another router's slot is
    // noticed below.
    st.value.router_facts = {{"hostname", router}};
    return st;
  };
  std::vector<CollectedRouterState> round = collector().CollectAll(ctx_);
  ASSERT_EQ(round.size(), 10u);
  for (size_t i = 0; i < round.size(); ++i) {
    SCOPED_TRACE(i);
    // Results stand in registry order, whichever router finished first. Index 9 must be r10, which
    // also rules out an order by text, where r10 would follow r1.
    EXPECT_EQ(round[i].router_id, "r" + std::to_string(i + 1));
    EXPECT_EQ(round[i].platform, "junos");
    EXPECT_EQ(round[i].error, "");
    EXPECT_EQ(round[i].state.router_facts.at("hostname"), round[i].router_id);
    // Whole seconds, local time with its offset.
    EXPECT_TRUE(base::ParseRFC3339(round[i].collected_at).has_value()) << round[i].collected_at;
    EXPECT_EQ(round[i].collected_at.find('.'), std::string::npos);
  }
  // An exact match checks both sides: five at once breaks the limit, and three or fewer means that
  // the permits were not all used.
  EXPECT_EQ(max, 4);
  EXPECT_EQ(LogRecords("state collected").size(), 10u);
}

// Three rounds against a driver call that does not come back in time: the first gives up on r2,
// the second skips it, and a later one collects it again after the latch opens.
TEST_F(CollectorTest, HungRouterTimesOutAndIsNotCollectedAgainUntilItReturns) {
  Routers(3);
  Latch unstick;
  script_->collect = [&](const base::Context&, const std::string& router) {
    if (router == "r2") unstick.Wait(base::Context::Background());  // ignores its context
    return drivers::Outcome<drivers::DeviceState>{};
  };
  // Short enough to keep the test quick, yet ample for r1 and r3, whose hook returns at once.
  collector().SetTimeoutOverride(200ms);

  std::vector<CollectedRouterState> first = collector().CollectAll(ctx_);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].error, "");
  EXPECT_EQ(first[1].error, "state collection timed out after 200ms");
  EXPECT_EQ(first[2].error, "");
  auto timed_out = LogRecords("state collection timed out; abandoning this router for this round so the others still run");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0]["router_id"], "r2");
  // The log holds the duration in nanoseconds, so 200ms appears as 200,000,000.
  EXPECT_EQ(timed_out[0]["timeout"], 200'000'000);

  std::vector<CollectedRouterState> second = collector().CollectAll(ctx_);
  EXPECT_EQ(second[0].error, "");
  // The second round follows the first directly, so less than a second has gone by and the age
  // reads 0s.
  EXPECT_EQ(second[1].error, "previous state collection has not returned after 0s");
  EXPECT_EQ(CollectCalls("r2"), 1u);
  EXPECT_EQ(script_->Count("Connect"), 5u);  // r1 and r3 twice, r2 once
  auto skipped = LogRecords("previous state collection has not returned; not starting another");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["router_id"], "r2");
  EXPECT_EQ(skipped[0]["platform"], "junos");
  EXPECT_EQ(skipped[0]["stuck_for"], 0);

  // Once the driver returns (its late result dropped), the router is collected again.
  unstick.Open();
  // Five disconnects are two each for r1 and r3 plus the late one of r2, so reaching five shows
  // that the hung call has ended.
  ASSERT_TRUE(script_->WaitCount("Disconnect", 5));
  std::vector<CollectedRouterState> third;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // A recorded Disconnect does not prove that the collector has already marked r2 as returned, so
  // rounds are repeated until r2 comes back without an error, for at most five seconds.
  do {
    third = collector().CollectAll(ctx_);
  } while (third[1].error != "" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(third[1].error, "");
}

TEST_F(CollectorTest, AnExceptionInTheDriverBecomesThatRoutersError) {
  Routers(2);
  // The return type is spelled out because the compiler cannot deduce one from "return {}".
  script_->collect = [&](const base::Context&, const std::string& router) -> drivers::Outcome<drivers::DeviceState> {
    if (router == "r1") throw std::runtime_error("nil map");
    return {};
  };
  std::vector<CollectedRouterState> round = collector().CollectAll(ctx_);
  EXPECT_EQ(round[0].error, "driver panicked during state collection: nil map");
  EXPECT_EQ(round[0].router_id, "r1");
  EXPECT_EQ(round[1].error, "");
  auto lines = LogRecords("driver panicked during state collection");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["panic"], "nil map");
  EXPECT_EQ(lines[0]["level"], "ERROR");
  // Its driver was still disconnected, and the next round collects it again.
  EXPECT_EQ(script_->Count("Disconnect"), 2u);
  // The same driver error again, and not the "has not returned" text, shows that a throw frees the
  // router for the next round.
  EXPECT_EQ(collector().CollectAll(ctx_)[0].error, "driver panicked during state collection: nil map");
}

TEST_F(CollectorTest, ShutdownWhileRoutersWaitForAPermit) {
  // With a single permit, one router sits in the driver while the other two wait for their turn,
  // so the cancel meets both situations in one round.
  settings_.collection_concurrency = 1;
  Routers(3);
  Latch unstick;
  script_->collect = [&](const base::Context&, const std::string&) {
    unstick.Wait(base::Context::Background());
    return drivers::Outcome<drivers::DeviceState>{};
  };
  // CollectAll blocks the test's own thread, so the cancel has to come from another. It waits for
  // the first CollectState, because an earlier cancel could end the round before any router
  // reached the driver.
  std::jthread stopper([&] {
    script_->WaitCount("CollectState", 1);
    cancel_();
  });
  std::vector<CollectedRouterState> round = collector().CollectAll(ctx_);
  ASSERT_EQ(round.size(), 3u);
  for (const CollectedRouterState& r : round) {
    SCOPED_TRACE(r.router_id);
    // The router inside the driver and the two still waiting report the same error.
    EXPECT_EQ(r.error, "state collection cancelled: agent shutting down");
  }
  // The waiting routers must not start a collection after the cancel.
  EXPECT_EQ(script_->Count("CollectState"), 1u);
  unstick.Open();
  EXPECT_TRUE(script_->WaitCount("Disconnect", 1));  // the abandoned collection is done with `unstick`
}

// Each router fails at a later stage than the one before: r1 has no driver for its platform, r2
// fails in Connect and r3 in CollectState.
TEST_F(CollectorTest, OneRoutersFailures) {
  reg_->Update({{"r1", "192.0.2.1", 443, "eos", ""}, {"r2", "192.0.2.2", 830, "junos", ""},
                {"r3", "192.0.2.3", 830, "frr", ""}});
  script_->connect = [](const base::Context&, const drivers::Target& t, const drivers::AuthProfile&) {
    return t.router_id == "r2" ? base::Error::New("dial tcp: i/o timeout") : base::Error();
  };
  script_->collect = [](const base::Context&, const std::string&) {
    return drivers::Outcome<drivers::DeviceState>{{}, base::Error::New("rpc-error: permission denied")};
  };
  std::vector<CollectedRouterState> round = collector().CollectAll(ctx_);
  EXPECT_EQ(round[0].error, "unsupported platform eos: unsupported platform: eos");
  EXPECT_EQ(round[1].error, "connect failed: dial tcp: i/o timeout");
  EXPECT_EQ(round[2].error, "state collection failed: rpc-error: permission denied");
  EXPECT_EQ(round[2].platform, "frr");
  // Disconnect only after a successful Connect.
  std::vector<std::string> ops = script_->Ops();
  // Routers run side by side, so the order of calls varies between runs. Sorted, the list still
  // counts them: Connect for r2 and r3, then CollectState and Disconnect for r3 alone, and nothing
  // for r1.
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"CollectState", "Connect", "Connect", "Disconnect"}));
}

TEST_F(CollectorTest, CredentialsAreReadOncePerRoundAndAnEditCountsFromTheNextRound) {
  char tmpl[] = "/tmp/collector-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  settings_.auth_file = dir + "/auth.yaml";
  // The stream is a temporary that truncates the file on opening and closes it at the end of the
  // statement, so the next round reads the complete new text.
  auto write = [&](const std::string& pw) {
    std::ofstream(settings_.auth_file) << "routers:\n  - router_id: r1\n    username: ops\n    password: " << pw
                                       << "\n  - router_id: r2\n    username: ops\n    password: " << pw << "\n";
  };
  std::mutex mu;
  std::map<std::string, std::string> seen;  // router -> password given to Connect
  // Connect may run for both routers at once, hence the lock around the map.
  script_->connect = [&](const base::Context&, const drivers::Target& t, const drivers::AuthProfile& a) {
    std::lock_guard<std::mutex> l(mu);
    seen[t.router_id] = a.password;
    return base::Error();
  };
  Routers(2);
  write("pw1");
  collector().CollectAll(ctx_);
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"r1", "pw1"}, {"r2", "pw1"}}));
  write("pw2");
  collector().CollectAll(ctx_);
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"r1", "pw2"}, {"r2", "pw2"}}));
  // One load per round, so one plaintext warning per round, not one per router.
  EXPECT_EQ(LogRecords("auth.yaml is plaintext — run `tarnwick-agent --encrypt-auth` to seal it "
                       "(halvernstead/tarnwick#546)")
                .size(),
            2u);

  // The sealed copy's key file removed while the agent runs: said at every round.
  ASSERT_TRUE(auth::EncryptAuthFile(settings_.auth_file, auth::EncryptedPath(settings_.auth_file),
                                    auth::EncryptionKeyPath(settings_.auth_file))
                  .err.ok());
  // The sealed copy stays while its key is gone, so the next round has to fall back to the
  // plaintext file and log that it did.
  std::filesystem::remove(auth::EncryptionKeyPath(settings_.auth_file));
  collector().CollectAll(ctx_);
  EXPECT_EQ(
      LogRecords("sealed auth file present but its key file is missing — using the plaintext auth file instead").size(),
      1u);
  std::filesystem::remove_all(dir);
}

TEST_F(CollectorTest, DemoModeCollectsEveryPlatformThroughTheDemoDriver) {
  settings_.demo_mode = true;
  // The platform eos is refused in OneRoutersFailures; here the same entry must succeed.
  reg_->Update({{"r1", "192.0.2.1", 443, "eos", ""}});
  std::vector<CollectedRouterState> round = collector().CollectAll(ctx_);
  EXPECT_EQ(round[0].error, "");
  EXPECT_EQ(round[0].platform, "eos");
  std::lock_guard<std::mutex> l(script_->mu);
  // The driver is made for "demo", while the result above still carries the router's own platform.
  EXPECT_EQ(script_->platforms_made, std::vector<std::string>{"demo"});
}

TEST_F(CollectorTest, CollectedStateIsNormalised) {
  Routers(1);
  script_->collect = [](const base::Context&, const std::string&) {
    drivers::Outcome<drivers::DeviceState> st;
    // The three neighbours cover seconds alone, seconds with a text, and neither. 3661 seconds are
    // one hour, one minute and one second, written as 1h1m with the odd second dropped; a text
    // given by the driver wins over the seconds.
    st.value.bgp_neighbors = std::vector<drivers::BGPNeighborState>{
        {.peer_ip = "10.0.0.1", .uptime_seconds = 3661},
        {.peer_ip = "10.0.0.2", .uptime = "3w2d", .uptime_seconds = 3661},
        {.peer_ip = "10.0.0.3"},
    };
    st.value.NoteDomainError(drivers::kDomainPrefixLists, base::Error::New("show failed"));
    return st;
  };
  CollectedRouterState r = collector().CollectAll(ctx_).at(0);
  ASSERT_TRUE(r.state.bgp_neighbors.has_value());
  EXPECT_EQ((*r.state.bgp_neighbors)[0].uptime, "1h1m");
  EXPECT_EQ((*r.state.bgp_neighbors)[1].uptime, "3w2d");
  EXPECT_EQ((*r.state.bgp_neighbors)[2].uptime, "");
  EXPECT_FALSE(r.state.prefix_lists.has_value());  // its domain failed: stays absent
  ASSERT_TRUE(r.state.policy_names.has_value());   // collected and empty
  EXPECT_TRUE(r.state.policy_names->empty());
  EXPECT_FALSE(r.state.interfaces.has_value());    // left as the driver gave it

  script_->collect = [](const base::Context&, const std::string&) {
    return drivers::Outcome<drivers::DeviceState>{};
  };
  CollectedRouterState bare = collector().CollectAll(ctx_).at(0);
  // The driver set neither list and noted no failed domain, so both arrive present and empty. That
  // differs from the failed prefix lists above, which stay absent.
  EXPECT_TRUE(bare.state.bgp_neighbors.has_value() && bare.state.bgp_neighbors->empty());
  EXPECT_TRUE(bare.state.prefix_lists.has_value() && bare.state.prefix_lists->empty());
}

// A collect function set on the collector takes the place of making a driver, connecting and
// collecting, so the script sees no call at all, while the router count still comes from the
// registry.
TEST_F(CollectorTest, CollectFuncReplacesTheDriverRoad) {
  Routers(2);
  collector().SetCollectFunc([](const base::Context&, const router::RouterEntry& e) {
    CollectedRouterState r;
    r.router_id = e.router_id;
    r.error = "scripted";
    return r;
  });
  std::vector<CollectedRouterState> round = collector().CollectAll(ctx_);
  EXPECT_EQ(round[1].error, "scripted");
  EXPECT_TRUE(script_->Calls().empty());
  EXPECT_EQ(collector().RouterCount(), 2u);
}

}  // namespace
}  // namespace tarnwick::collector
