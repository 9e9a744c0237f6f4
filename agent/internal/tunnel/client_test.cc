/*
 * Tests the tunnel client's dial order, reconnecting, stream serving and capability check, mostly
 * against a real broker process. The broker tests share one course: create a PKI, start a Broker,
 * start an Agent that runs the client on its own thread, and wait until the broker reports a live
 * session. They then drive streams or faults through the broker's control calls and compare its
 * answers, and in several tests the agent's captured log records, with what is expected. Anything
 * a test changes on the client must be set before Agent::Start.
 */
#include "agent/internal/tunnel/client.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "agent/testing/helpers.h"
#include "agent/internal/tunnel/broker_fixture.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::tunnel {
namespace {

using testing::Broker;

using namespace std::chrono_literals;
using nlohmann::json;

// As in the agent process: a broker that goes away turns the next write into an error.
const bool kBrokenPipesAreErrors = (std::signal(SIGPIPE, SIG_IGN), true);

TEST(DialTargets, HintAddressesFirstThenTheBroker) {
  struct Case {
    const char* name;
    std::string broker;
    std::optional<Endpoint> hint;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The endpoint's fields are the server name, the IPv4 list and the IPv6 list, yet the IPv6
  // address is expected first. In the first case 8443 comes from the broker address and is put on
  // both hint addresses; in the second there is no port to take, so they get 443.
  const Case cases[] = {
      {"hint then broker", "198.51.100.7:8443", Endpoint{"S", {"192.0.2.1"}, {"2001:db8::1"}},
       {{"[2001:db8::1]:8443", "S"}, {"192.0.2.1:8443", "S"}, {"198.51.100.7:8443", ""}}},
      {"broker without port", "broker.example", Endpoint{"S", {"192.0.2.1", "192.0.2.2"}, {}},
       {{"192.0.2.1:443", "S"}, {"192.0.2.2:443", "S"}, {"broker.example", ""}}},
      {"no hint", "[2001:db8::7]:7443", std::nullopt, {{"[2001:db8::7]:7443", ""}}},
      {"no broker", "", Endpoint{"", {"192.0.2.1"}, {}}, {{"192.0.2.1:443", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.broker_addr = c.broker;
    cfg.endpoint = [&] { return c.hint; };
    std::vector<std::pair<std::string, std::string>> got;
    for (const DialTarget& t : dialTargets(cfg)) got.emplace_back(t.addr, t.server_name);
    EXPECT_EQ(got, c.want);
  }
}

TEST(TunnelRun, NoBrokerLogsAndReturns) {
  auto sink = std::make_shared<base::MemorySink>();
  Config cfg;
  cfg.logger = base::Logger(sink);
  // The background context never ends, so a Run that went on to its dial loop would hang here
  // instead of returning.
  NewClient(cfg)->Run(base::Context::Background());
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["msg"], "tunnel enabled but no broker address configured — not starting");
  EXPECT_EQ(recs[0]["component"], "tunnel");
}

std::string bigBody() {
  std::string b(1536 * 1024, '\0');
  // The i / 1000 term shifts the letter pattern at each thousand bytes, so a lost or moved block
  // changes the hash. At i = 1000 the sum is 7001, which is 7 modulo 26 and gives 'h'; without the
  // term it would be 6 and 'g'.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return b;
}

std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char x : d) {
    // High four bits first, so the byte 0x3f becomes "3f".
    out += hex[x >> 4];
    out += hex[x & 15];
  }
  return out;
}

// A bare HTTP/1.1 answer per stream, so that these tests see the tunnel alone: "/big" is 1.5 MiB,
// any other path echoes itself.
void serveRaw(const base::Context&, std::shared_ptr<yamux::Stream> st) {
  // Streams are served on several threads at once; the language guarantees that a local static is
  // built once, and afterwards it is only read.
  static const std::string big = bigBody();
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    // The 10 s limit applies to one read, not to the whole request. A read of 0 bytes means the
    // stream ended before the header did.
    auto n = st->Read(buf, sizeof buf, base::Clock::now() + 10s);
    if (!n || *n == 0) return st->Reset();
    req.append(buf, *n);
  }
  // Skips the four characters of "GET " and stops at the next space: in "GET /x?y HTTP/1.1" that
  // space is at index 8, so four characters, "/x?y", are taken. A longer method name would break
  // this.
  std::string path = req.substr(4, req.find(' ', 4) - 4);
  std::string body = path == "/big" ? big : "path " + path;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!st->Write(head).ok() || !st->Write(body).ok()) return st->Reset();
  (void)st->Close();
}

// One client on a thread of its own, with its log records caught in sink. Start is separate from
// the constructor so that a test can replace the client's hooks before the thread reads them. Stop
// may run twice, once from the test and once from the destructor.
struct Agent {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<ClientImpl> client;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::jthread run;

  Agent(const testing::TestPKI& pki, Config cfg, yamux::Config mux = {}, bool raw = true) {
    auto pair = pki_client(pki);
    auto tls = transport::BuildTLSSettings(pair.cert_file, pair.key_file, pki.ca_file());
    cfg.tls_config = *tls;
    cfg.logger = base::Logger(sink);
    cfg.agent_id = "agent-1";
    client = NewClient(std::move(cfg));
    if (raw) client->serve_stream = serveRaw;
    // This replaces the whole multiplexer configuration, including the intervals the client's
    // constructor had set.
    client->mux = mux;
  }
  static testing::CertPair pki_client(const testing::TestPKI& pki) {
    return const_cast<testing::TestPKI&>(pki).IssueClient("agent-1");
  }
  void Start() {
    run = std::jthread([this] { client->Run(ctx.first); });
  }
  ~Agent() { Stop(); }
  void Stop() {
    // The cancel has to come before the join, since Run loops until its context ends.
    ctx.second();
    if (run.joinable()) run.join();
  }
  std::vector<json> Logs(std::string_view msg) {
    std::vector<json> out;
    for (auto& r : sink->Records()) {
      if (r["msg"] == msg) out.push_back(json::parse(r.dump()));
    }
    return out;
  }
};

yamux::Config fastMux() {
  return {.keepalive = true, .keepalive_interval = 30s, .write_timeout = 10s};
}

TEST(TunnelBroker, SessionCarriesLargeAndParallelStreamsPingsAndGoAway) {
  auto pki = testing::TestPKI::Create();
  Broker broker(*pki, "127.0.0.1:0");
  Config cfg;
  cfg.broker_addr = "127.0.0.1:" + broker.port;
  Agent agent(*pki, cfg, fastMux());
  agent.Start();
  ASSERT_TRUE(testing::Eventually([&] { return broker.Sessions()["alive"] == true; }));
  // The common name comes from the client certificate that Agent had issued, which shows that the
  // broker saw that certificate.
  EXPECT_EQ(broker.Sessions()["cn"], "agent-1");
  // The broker may see the session before the agent's task has logged it.
  ASSERT_TRUE(testing::Eventually([&] { return !agent.Logs("tunnel session established").empty(); }));
  auto est = agent.Logs("tunnel session established");
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(est[0]["broker"], cfg.broker_addr);
  EXPECT_EQ(est[0]["level"], "INFO");

  const std::string want = sha256Hex(bigBody());
  // Fifty answers of 1.5 MiB put 75 MiB through the one connection.
  json got = broker.Call("/fetch", {{"path", "/big"}, {"n", 50}});
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_EQ(got.size(), 50u);
  for (auto& r : got) {
    EXPECT_EQ(r.value("error", ""), "");
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["len"], 1536 * 1024);
    EXPECT_EQ(r["sha256"], want);
  }
  EXPECT_TRUE(broker.Call("/ping").contains("rtt_ns"));

  // After the broker's go-away its own streams still reach the agent.
  broker.Call("/goaway");
  got = broker.Call("/fetch", {{"path", "/x?y"}});
  ASSERT_TRUE(got.is_array()) << got.dump();
  EXPECT_EQ(got[0]["body"], "path /x?y");

  // The broker ends the session: a normal end, no warning, and a new session after the delay.
  broker.Call("/close");
  // The count of 2 tells a new session from the old one still being reported as alive.
  ASSERT_TRUE(testing::Eventually([&] { return broker.Sessions()["count"] == 2 && broker.Sessions()["alive"] == true; }));
  EXPECT_TRUE(agent.Logs("tunnel session ended; reconnecting").empty());

  auto t0 = base::Clock::now();
  agent.Stop();
  EXPECT_LT(base::Clock::now() - t0, 2s) << "cancellation closes the open session at once";
  ASSERT_TRUE(testing::Eventually([&] { return broker.Sessions()["alive"] == false; }));
}

// Failed rounds wait 1 s, 2 s, 4 s; the session that follows, however long, is followed by 8 s.
TEST(TunnelBroker, BackoffGrowsAcrossABrokerRestartAndIsNeverReset) {
  auto pki = testing::TestPKI::Create();
  auto broker = std::make_unique<Broker>(*pki, "127.0.0.1:0");
  const std::string port = broker->port;
  // The port number is known by now but nothing listens on it any more, so the first dials are
  // refused.
  broker->Stop();
  Config cfg;
  cfg.broker_addr = "127.0.0.1:" + port;
  Agent agent(*pki, cfg, fastMux());
  std::vector<base::Duration> waits;
  std::atomic<bool> ended_after_session{false};
  std::mutex mu;  // the broker is restarted on the agent's task
  // Records the delay and returns at once, so the test does not spend the real seconds. Rounds one
  // to three are refused and ask for 1, 2 and 4 s; the broker comes back during the third wait,
  // round four gets a session, and its end asks for 8 s. The fourth call returns false, which
  // makes Run return.
  agent.client->sleep = [&](const base::Context&, base::Duration d) {
    waits.push_back(d);
    if (waits.size() == 3) {
      std::lock_guard<std::mutex> g(mu);
      broker = std::make_unique<Broker>(*pki, "127.0.0.1:" + port);  // the restart
    }
    if (waits.size() == 4) ended_after_session = true;
    return waits.size() < 4;
  };
  auto call = [&](const std::string& path) {
    // The lock keeps the broker pointer from being replaced during a call. Until the restart,
    // calls reach a stopped broker and return an object without "alive", which compares unequal to
    // true, so Eventually tries again.
    std::lock_guard<std::mutex> g(mu);
    return broker->Call(path);
  };
  agent.Start();
  ASSERT_TRUE(testing::Eventually([&] { return call("/sessions")["alive"] == true; }, 20s));
  call("/close");
  ASSERT_TRUE(testing::Eventually([&] { return ended_after_session.load(); }));
  agent.Stop();
  // No lock is needed to read waits, because Stop has joined the thread that filled it.
  EXPECT_EQ(waits, (std::vector<base::Duration>{1s, 2s, 4s, 8s}));
  auto warns = agent.Logs("tunnel session ended; reconnecting");
  ASSERT_EQ(warns.size(), 3u) << "the session's normal end is not a warning";
  const long long want[] = {1'000'000'000, 2'000'000'000, 4'000'000'000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(warns[i]["level"], "WARN");
    // Durations are logged as whole nanoseconds.
    EXPECT_EQ(warns[i]["backoff"], want[i]);
    EXPECT_NE(warns[i]["err"].get<std::string>().find("connection refused"), std::string::npos) << warns[i].dump();
  }
}

// The hint's addresses come first and are verified for the hint's server name; a name the broker's
// certificate does not hold fails that target, and the next is tried.
TEST(TunnelBroker, HintTargetsVerifiedForTheHintsName) {
  struct Case {
    const char* name;
    Endpoint hint;
    std::string broker_host;
    std::string remote;
    int failed;
  };
  const Case cases[] = {
      {"ipv6 with the hint's name", {"localhost", {"127.0.0.1"}, {"::1"}}, "192.0.2.1", "::1", 0},
      {"wrong name falls back to the broker", {"wrong.example", {"127.0.0.1"}, {}}, "127.0.0.1", "127.0.0.1", 1},
  };
  auto pki = testing::TestPKI::Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Listens on all addresses, since the cases connect over both ::1 and 127.0.0.1.
    Broker broker(*pki, "[::]:0");
    Config cfg;
    cfg.broker_addr = c.broker_host + ":" + broker.port;
    cfg.endpoint = [&] { return std::optional<Endpoint>(c.hint); };
    Agent agent(*pki, cfg, fastMux());
    agent.Start();
    ASSERT_TRUE(testing::Eventually([&] { return broker.Sessions()["alive"] == true; }));
    json s = broker.Sessions();
    EXPECT_EQ(s["remote"], c.remote);
    EXPECT_EQ(s["failed"], c.failed);
  }
}

struct OneToken : Verifier {
  base::Result<Capability> Verify(const std::string& token, const std::string& agent_id) override {
    // The agent id must match the one Agent puts into the configuration, or even T1 is refused.
    if (token == "T1" && agent_id == "agent-1") return Capability{.org_id = "o", .agent_id = "agent-1", .subject = "", .jti = ""};
    return base::Fail(base::Error::New("no"));
  }
};

// Shows what reached the web UI.
struct EchoUI : webui::HTTPHandler {
  void ServeHTTP(webui::Request& req, webui::Response& resp) override {
    // The capability header is echoed so that the test can see it was removed before the request
    // got here; an empty "cap=" is the expected result.
    resp.Text(200, "cookie=" + std::string(req.headers.Get("Cookie").value_or("")) + " tunnel=" +
                       (req.tunnel ? "1" : "0") + " cap=" +
                       std::string(req.headers.Get("X-Tarnwick-Tunnel-Capability").value_or("")) + "\n");
  }
};

// Core's browser session through the broker: establish, then the cookie on every request.
TEST(TunnelBroker, CapabilityFlowsThroughTheBroker) {
  auto pki = testing::TestPKI::Create();
  Broker broker(*pki, "127.0.0.1:0");
  Config cfg;
  cfg.broker_addr = "127.0.0.1:" + broker.port;
  cfg.verifier = std::make_shared<OneToken>();
  cfg.handler = std::make_shared<EchoUI>();
  // With raw false the client keeps its default stream server, so requests pass through the
  // capability handler.
  Agent agent(*pki, cfg, fastMux(), /*raw=*/false);
  agent.Start();
  ASSERT_TRUE(testing::Eventually([&] { return broker.Sessions()["alive"] == true; }));

  struct Case {
    const char* name;
    std::string path;
    json header;
    int status;
    std::string body;
  };
  // The first two cases are turned away before EchoUI runs. In the cookie case the capability
  // cookie is cut out while a=1 and b=2 stay; in the header case the header is gone. Both show
  // tunnel=1, which is set for connections that arrive through the tunnel.
  const Case cases[] = {
      {"no capability", "/status", json::object(), 401, "missing tunnel capability\n"},
      {"establish bad", "/__tunnel/establish?cap=T2", json::object(), 401, "invalid tunnel capability\n"},
      {"cookie", "/status", {{"Cookie", "a=1; tarnwick_tunnel_cap=T1; b=2"}}, 200, "cookie=a=1; b=2 tunnel=1 cap=\n"},
      {"header", "/status", {{"X-Tarnwick-Tunnel-Capability", "T1"}}, 200, "cookie= tunnel=1 cap=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three requests with keep_alive, so that the answer is checked on repeated requests and not
    // just on the first.
    json got = broker.Call("/fetch", {{"path", c.path}, {"header", c.header}, {"n", 3}, {"keep_alive", true}});
    ASSERT_TRUE(got.is_array()) << got.dump();
    for (auto& r : got) {
      EXPECT_EQ(r["status"], c.status);
      EXPECT_EQ(r["body"], c.body);
    }
  }
  json est = broker.Call("/fetch", {{"path", "/__tunnel/establish?cap=T1"}});
  ASSERT_TRUE(est.is_array()) << est.dump();
  EXPECT_EQ(est[0]["status"], 302);
  // The redirect target no longer carries the token; from here on it travels in the cookie.
  EXPECT_EQ(est[0]["header"]["Location"], json::array({"/"}));
  EXPECT_EQ(est[0]["header"]["Set-Cookie"], json::array({"tarnwick_tunnel_cap=T1; Path=/; HttpOnly; Secure; SameSite=Lax"}));
}

// A broker that stops reading ends the session at the write or keep-alive limit; the agent dials
// again. (Limits shortened; the defaults are 10 s and 30 s.)
TEST(TunnelBroker, BrokerThatStopsReadingEndsTheSession) {
  struct Case {
    const char* name;
    yamux::Config mux;
    const char* err;
  };
  // Each case leaves one way to notice the stall. With keep-alive off, only blocked writes can end
  // the session, so that case needs traffic; with it on, no load is started and the unanswered
  // ping does it.
  const Case cases[] = {
      {"writes pile up", {.keepalive = false, .write_timeout = 1s}, "connection write timeout"},
      {"pings unanswered", {.keepalive = true, .keepalive_interval = 200ms, .write_timeout = 1s}, "keepalive timeout"},
  };
  auto pki = testing::TestPKI::Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker(*pki, "127.0.0.1:0");
    Config cfg;
    cfg.broker_addr = "127.0.0.1:" + broker.port;
    // A short first delay, so that the second session comes well within the 10 s allowed below.
    cfg.min_backoff = 50ms;
    Agent agent(*pki, cfg, c.mux);
    agent.Start();
    ASSERT_TRUE(testing::Eventually([&] { return broker.Sessions()["alive"] == true; }));
    broker.Call("/stall");
    std::jthread load;
    // The fetch cannot finish while the broker is stalled, so it gets its own thread. It asks for
    // 80 bodies of 1.5 MiB, 120 MiB in all, to fill the buffers between the two sides until the
    // agent's writes block.
    if (!c.mux.keepalive) load = std::jthread([&] { broker.Call("/fetch", {{"path", "/big"}, {"n", 80}}); });
    ASSERT_TRUE(testing::Eventually([&] { return !agent.Logs("tunnel session ended; reconnecting").empty(); }, 30s));
    EXPECT_EQ(agent.Logs("tunnel session ended; reconnecting")[0]["err"], c.err);
    ASSERT_TRUE(testing::Eventually([&] { return broker.Sessions()["count"] == 2; }, 10s));
    // Killing the broker breaks off a fetch that is still pending; otherwise the join when load
    // leaves scope could last until the control client's 120 s timeout.
    broker.Stop();
  }
}

}  // namespace
}  // namespace tarnwick::tunnel
