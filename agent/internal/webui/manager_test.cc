/*
 * Tests the web UI mostly from outside: a fake Core supplies policies and keys, raw HTTP requests
 * go to a real listener on loopback, and the checks read replies, saved files and captured log
 * records. The fixtures hold one manager, one port and a clock that tests move by hand. Calling
 * tickPolicy and tickJWKS directly, in place of Run's timers, makes each change happen at a known
 * point. A test has to apply an "on" policy before it can request a page or sign in. Cookie and
 * redirect rules are checked without a server, and the browser tests are skipped where Chromium is
 * missing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include "agent/internal/auth/auth.h"
#include "agent/internal/base/codec.h"
#include "agent/internal/base/files.h"
#include <sys/stat.h>
#include "agent/internal/webui/internal.h"
#include "agent/internal/webui/test_client.h"
#include "agent/testing/fake_core.h"
#include "agent/testing/jwt_signer.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::webui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One RSA key for the whole test process, as generating them is slow. The fake Core publishes its
// public half and signIn signs with it, so both sides agree on the kid "sso-1".
const testing::JWTSigner& ssoKey() {
  static const auto k = testing::JWTSigner::RSA("sso-1");
  return k;
}

// A certificate source whose certificate can arrive later.
struct FlipCert : TLSCertProvider {
  // Atomic because server threads read it through hostAllowed while a test may set it.
  std::atomic<bool> has{false};
  // Has to be filled before has turns true: the manager asks for the context as soon as HasCert
  // says yes.
  std::shared_ptr<SSL_CTX> ctx;
  bool HasCert() const override { return has.load(); }
  std::shared_ptr<ssl_ctx_st> TLSConfig() const override { return ctx; }
};

class ManagerTest : public ::testing::Test {
 protected:
  // Gives Core a key set but no policy, so a first tickPolicy fails until a test calls policy().
  // No server runs yet when this returns.
  void SetUp() override {
    pki_ = testing::TestPKI::Create();
    core_ = testing::FakeCore::Start(*pki_);
    auto c = client::CoreClient::NewWithoutClientCert(core_->url(), "agent-token", pki_->ca_file());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    core_->Respond("GET", "/api/v1/agent-ui/jwks.json",
                   {.body = nlohmann::json{{"keys", {ssoKey().JWK()}}}.dump()});
    port_ = FreePort();
    // The trailing slash of core_url is deliberate: the expected redirects have a single slash
    // after the host, so joining the path must not double it.
    ManagerConfig cfg{.agent_id = "agent-1", .agent_version = "1.2.3", .agent_runtime = "systemd",
                      .core_url = "https://core.example/", .core = *c, .session_secret = "agent-token",
                      .logger = base::Logger(sink_)};
    cfg.tls_cert_provider = certs_;
    // The manager's clock reads the fixture's now_, so moving now_ ages sessions and tokens
    // without waiting.
    m_ = std::make_shared<ManagerImpl>(std::move(cfg), [this] { return now_.load(); });
  }
  // Stops the server before the members go. They are destroyed in reverse order, now_ before m_,
  // and a handler still running would read a clock that no longer exists. The null check covers a
  // SetUp that failed early.
  void TearDown() override {
    if (m_) m_->stopServer();
  }

  // Only changes what Core will answer; the manager sees it at the next tickPolicy.
  void policy(const nlohmann::json& p) {
    core_->Respond("GET", "/api/v1/agents/agent-1/web-ui-policy", {.body = p.dump()});
  }
  std::string bind() const { return "127.0.0.1:" + std::to_string(port_); }
  // Replaces the manager by the one of an agent Core has not claimed, serving on bind().
  void useBootstrap(const std::string& config, const std::string& token) {
    ManagerConfig cfg{.agent_runtime = "docker", .core_url = "https://core.example", .logger = base::Logger(sink_),
                      .installation_id = "i-7", .bootstrap_token = token, .config_file_path = config,
                      .operator_bind = bind()};
    m_->stopServer();
    m_ = std::make_shared<ManagerImpl>(std::move(cfg), [this] { return now_.load(); });
  }
  // The log messages in order, so a test can check the sequence of starts and stops as well as
  // their number.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->Records()) out.push_back(r["msg"].get<std::string>());
    return out;
  }
  // Sends one request on a connection of its own. The default Host is bind(), a loopback address
  // that passes the Host check; a test passes another to play a rebound name. Text in extra must
  // be whole header lines, each ending in CRLF.
  std::optional<bhttp::response<bhttp::string_body>> get(const std::string& target, const std::string& extra = "",
                                                         std::string host = "") {
    RawClient c(static_cast<uint16_t>(port_));
    if (host.empty()) host = bind();
    c.Send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
    return c.Read();
  }
  // Plays Core's half of the sign-in: signs a token, hands it to the callback and returns
  // "tarnwick_session=..." ready for a Cookie header. The server must be running under a policy
  // that admits loopback.
  std::string signIn() {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_.load().time_since_epoch()).count();
    // The angle brackets in the name are there so later checks can see it escaped, in JSON and in
    // HTML. return_to has to equal the origin the request arrives on, or the callback refuses the
    // token.
    std::string tok = ssoKey().Sign({{"aud", "agent-1"}, {"exp", now + 60}, {"sub", "u-1"}, {"name", "Ann <admin>"},
                                     {"role", "owner"}, {"org_id", "org-9"}, {"return_to", "http://" + bind()}});
    auto res = get("/sso/callback?tarnwick_sso_token=" + tok + "&next=%2Fapi%2Fstatus");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->result_int(), 302);
    EXPECT_EQ((*res)["Location"], "/api/status");
    std::string cookie((*res)["Set-Cookie"]);
    EXPECT_THAT(cookie, StartsWith("tarnwick_session="));
    // 43200 seconds is twelve hours, the same span that separates the session's exp from the clock
    // in the status document.
    EXPECT_THAT(cookie, HasSubstr("; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax"));
    // Keeps the name and value and drops the attributes, which a browser does not send back.
    return cookie.substr(0, cookie.find(';'));
  }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::unique_ptr<testing::TestPKI> pki_;
  std::unique_ptr<testing::FakeCore> core_;
  std::shared_ptr<FlipCert> certs_ = std::make_shared<FlipCert>();
  std::shared_ptr<ManagerImpl> m_;
  // A fixed second, so expected times can be written out; atomic because server threads read it
  // while tests move it.
  std::atomic<WallTime> now_{WallTime(std::chrono::seconds(1'800'000'000))};
  int port_ = 0;
};

TEST_F(ManagerTest, PolicyStartsStopsAndMovesTheServer) {
  // Core has no policy to give yet, so this fetch fails and must leave both the error and the
  // absence of a server visible.
  m_->tickPolicy(base::Context::Background());
  EXPECT_EQ(m_->ActiveBind(), "") << "no server before a successful fetch";
  EXPECT_FALSE(m_->policy().LastFetch().second.ok());

  // The null allowlist has to admit the client as an empty one does.
  policy({{"mode", "on"}, {"bind", bind()}, {"allowed_hosts", nullptr}});
  m_->tickPolicy(base::Context::Background());
  EXPECT_EQ(m_->ActiveBind(), bind());
  ASSERT_TRUE(get("/"));
  // The redirect to the sign-in shows that the request passed both filters; there is no session
  // yet.
  EXPECT_EQ(get("/")->result_int(), 302);

  policy({{"mode", "On"}, {"bind", bind()}});
  m_->tickPolicy(base::Context::Background());
  EXPECT_EQ(m_->ActiveBind(), "") << "only exactly \"on\" is on";

  int other = FreePort();
  // Turned on again first, so the following policy moves a running server rather than starting
  // one.
  policy({{"mode", "on"}, {"bind", bind()}});
  m_->tickPolicy(base::Context::Background());
  policy({{"mode", "on"}, {"bind", "127.0.0.1:" + std::to_string(other)},
          {"tunnel_endpoint", {{"server_name", "b.example"}, {"ipv4", {"192.0.2.1"}}}}});
  m_->tickPolicy(base::Context::Background());
  EXPECT_EQ(m_->ActiveBind(), "127.0.0.1:" + std::to_string(other));
  ASSERT_TRUE(m_->CurrentTunnelEndpoint());
  EXPECT_EQ(m_->CurrentTunnelEndpoint()->server_name, "b.example");
  // The failed fetch, the start, the stop for "On", the restart, then a stop and a start for the
  // move. A policy that changed nothing would add no record.
  EXPECT_THAT(messages(), ::testing::ElementsAre("web-ui policy fetch failed; keeping previous policy",
                                                 "web-ui server started", "web-ui server stopped",
                                                 "web-ui server started", "web-ui server stopped",
                                                 "web-ui server started"));
  auto recs = sink_->Records();
  EXPECT_EQ(recs[1]["component"], "webui");
  EXPECT_EQ(recs[1]["scheme"], "http");
  // Record 4 is the stop that belongs to the move, so it must name the old address.
  EXPECT_EQ(recs[4]["bind"], bind());
}

TEST_F(ManagerTest, AllowlistAndHostDecideWhoReachesThePages) {
  struct Case {
    const char* name;
    nlohmann::json allowed;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"empty list admits all", nlohmann::json::array(), "", 302},
      {"bare address never matches", {"127.0.0.1"}, "", 403},
      {"the client's /32", {"127.0.0.1/32"}, "", 302},
      {"bad entry skipped", {"nonsense", "127.0.0.0/8"}, "", 302},
      {"IPv6 network, IPv4 client", {"::/0"}, "", 403},
      {"rebound name", nlohmann::json::array(), "evil.example", 400},
      {"rebound name with port", nlohmann::json::array(), "evil.example:8080", 400},
      {"localhost", nlohmann::json::array(), "localhost:1", 302},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The address stays the same in all cases, so one server runs throughout and each new list has
    // to be picked up by the next request.
    policy({{"mode", "on"}, {"bind", bind()}, {"allowed_hosts", tc.allowed}});
    m_->tickPolicy(base::Context::Background());
    auto res = get("/status", "", tc.host);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
  }
}

TEST_F(ManagerTest, SignInRoundTripAndStatusDocument) {
  policy({{"mode", "on"}, {"bind", bind()}});
  m_->tickPolicy(base::Context::Background());
  // Fetches the keys up front, which is what gives the status document its jwks_fetched_at.
  m_->tickJWKS(base::Context::Background());
  // A failed fetch after a good one: the server must go on under the old policy while the error is
  // reported. The body holds markup because it ends up in the error text shown on the pages.
  core_->Respond("GET", "/api/v1/agents/agent-1/web-ui-policy", {.status = 500, .body = "<oops> & more"});
  m_->tickPolicy(base::Context::Background());

  auto res = get("/api/status?x=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 302);
  // Escaped twice because one URL sits inside another: the inner call protects the page's own
  // query within next, the outer one protects the whole callback URL within return_to.
  std::string ret = FormEscape("http://" + bind() + "/sso/callback?next=" + FormEscape("/api/status?x=1"));
  EXPECT_EQ((*res)["Location"], "https://core.example/api/v1/agent-ui/auth?agent_id=agent-1&return_to=" + ret);

  std::string cookie = signIn();
  res = get("/api/status", "Cookie: " + cookie + "\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ((*res)["Content-Type"], "application/json");
  auto [fetched, err] = m_->policy().LastFetch();
  // The session's exp is 1800000000 + 43200 = 1800043200. allowed_hosts is [] because the policy
  // left it out and Fetch stores an empty list. The substr(1) drops the opening quote of the JSON
  // string, since the literal before it already ends with one.
  std::string want = R"({"agent_id":"agent-1","jwks_fetched_at":")" + base::FormatRFC3339Nano(now_.load(), false) +
                     R"(","runtime":"systemd","session":{"exp":1800043200,"org_id":"org-9","role":"owner","user":"Ann \u003cadmin\u003e"},)"
                     R"("version":"1.2.3","web_ui_policy":{"mode":"on","bind":")" + bind() +
                     R"(","allowed_hosts":[]},"web_ui_policy_error":")" + htmlSafeJSON(err.Message()).substr(1);
  // The last character of want is the error's closing quote, left out of the comparison.
  EXPECT_THAT(res->body(), StartsWith(want.substr(0, want.size() - 1)));
  EXPECT_THAT(res->body(), ::testing::Not(HasSubstr("<")));
  // The failed attempt also sets the fetch time, and the clock has not moved, so the expected
  // value is simply now.
  EXPECT_THAT(res->body(), ::testing::EndsWith("\"web_ui_policy_fetched_at\":\"" +
                                               base::FormatRFC3339Nano(now_.load(), false) + "\"}\n"));

  res = get("/status", "Cookie: " + cookie + "\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ((*res)["Content-Security-Policy"], "default-src 'self'; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ((*res)["X-Frame-Options"], "DENY");
  EXPECT_THAT(res->body(), HasSubstr("Ann &lt;admin&gt;"));
  EXPECT_THAT(res->body(), HasSubstr("&lt;oops&gt; &amp; more"));
  EXPECT_THAT(res->body(), ::testing::Not(HasSubstr("<oops>")));

  res = get("/logout", "Cookie: " + cookie + "\r\n");
  // Max-Age=0 makes the browser delete the cookie. Path and flags match those it was set with.
  EXPECT_EQ((*res)["Set-Cookie"], "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ((*res)["Location"], "/signed-out");
}

// Calls the handler directly, with no server and no guard, so the test has to put a session into
// the request itself. It pins the values before any contact with Core: mode "off", a null
// allowlist, an empty error and year 1 for both times.
TEST_F(ManagerTest, StatusBeforeAnyFetch) {
  Request req;
  Response resp;
  req.SetValue(SessionPayload{});
  m_->handleStatus(req, resp);
  EXPECT_EQ(resp.body,
            R"({"agent_id":"agent-1","jwks_fetched_at":"0001-01-01T00:00:00Z","runtime":"systemd",)"
            R"("session":{"exp":0,"org_id":"","role":"","user":""},"version":"1.2.3",)"
            R"("web_ui_policy":{"mode":"off","bind":"","allowed_hosts":null},"web_ui_policy_error":"",)"
            R"("web_ui_policy_fetched_at":"0001-01-01T00:00:00Z"})"
            "\n");
}

// Leaves out tickJWKS on purpose, so the key cache starts empty and the first signed token has to
// trigger a fetch. The cases run in order against one manager, and the cache carries over from one
// to the next.
TEST_F(ManagerTest, CallbackRefusals) {
  policy({{"mode", "on"}, {"bind", bind()}});
  m_->tickPolicy(base::Context::Background());
  int64_t now = 1'800'000'000;
  nlohmann::json ok = {{"aud", "agent-1"}, {"exp", now + 60}, {"return_to", "http://" + bind()}};
  // Patches the good claims by JSON merge rules, under which null removes a key; that is how the
  // "no exp" case gets its token.
  auto with = [&](nlohmann::json patch) {
    nlohmann::json c = ok;
    c.merge_patch(patch);
    return c;
  };
  // Never published by the fake Core, so its kid stays unknown even after a refresh.
  auto other = testing::JWTSigner::RSA("sso-2");
  struct Case {
    const char* name;
    std::string token;
    std::string extra_header;
    int status;
  };
  // Each refusal changes one thing from the accepted token, so its status can be traced to that
  // claim, key or header. The accepted case comes first among the signed ones and fills the cache
  // for the rest.
  const Case cases[] = {
      {"no token", "", "", 400},
      {"good, key fetched on demand", ssoKey().Sign(ok), "", 302},
      {"other audience", ssoKey().Sign(with({{"aud", "agent-2"}})), "", 403},
      {"no exp", ssoKey().Sign(with({{"exp", nullptr}})), "", 403},
      {"https return_to on plain http", ssoKey().Sign(with({{"return_to", "https://" + bind()}})), "", 403},
      {"forwarded proto from a local client is not believed",
       ssoKey().Sign(with({{"return_to", "https://" + bind()}})), "X-Forwarded-Proto: https\r\n", 403},
      {"other port", ssoKey().Sign(with({{"return_to", "http://127.0.0.1:1"}})), "", 403},
      {"key unknown to Core", other.Sign(ok), "", 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = get("/sso/callback?tarnwick_sso_token=" + tc.token, tc.extra_header);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
  }
  auto msgs = messages();
  // One refresh for "sso-1" in the accepted case and one for "sso-2" in the last. The cases
  // between find their key in the cache, and the case without a token gets no further than the
  // missing parameter.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "sso callback: kid not in cached JWKS, refreshing on demand"), 2);
}

// Calls upgradeToTLS by hand, as Run does on its five-second grid, and reads the result from
// ServingTLS and the log without a TLS client.
TEST_F(ManagerTest, PlainServerMovesToHTTPSWhenTheCertificateArrives) {
  // The context is complete before the server starts, but has is still false, so the first start
  // is plain HTTP.
  certs_->ctx.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_file(certs_->ctx.get(), pki_->server().cert_file.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(certs_->ctx.get(), pki_->server().key_file.c_str(), SSL_FILETYPE_PEM), 1);
  policy({{"mode", "on"}, {"bind", bind()}});
  m_->tickPolicy(base::Context::Background());
  EXPECT_FALSE(m_->ServingTLS());
  m_->upgradeToTLS();
  EXPECT_FALSE(m_->ServingTLS()) << "no certificate yet";
  certs_->has = true;
  m_->upgradeToTLS();
  EXPECT_TRUE(m_->ServingTLS());
  // The restart must reuse the old address although stopping clears it.
  EXPECT_EQ(m_->ActiveBind(), bind());
  EXPECT_EQ(sink_->Records().back()["scheme"], "https");
}

TEST(Session, CookieChecks) {
  std::atomic<WallTime> now{WallTime(std::chrono::seconds(1000))};
  SessionSigner s("token-a", [&] { return now.load(); });
  SessionSigner other("token-b", [&] { return now.load(); });
  // exp equals the clock's 1000, so this cookie is in its last valid second; one second later it
  // has to fail.
  auto good = s.Sign({.sub = "u", .name = "n", .role = "r", .org_id = "o", .iat = 900, .exp = 1000});
  ASSERT_TRUE(good);
  // A cookie is the encoded payload, a dot and the signature. Splitting it lets the cases below
  // damage one half at a time.
  std::string body = good->substr(0, good->rfind('.'));
  struct Case {
    const char* name;
    std::string value;
    std::string want_err;
  };
  // "+" belongs to plain base64 but not to base64url, so "a+b" fails to decode in either half. The
  // last case signs the same payload with another secret, which shows that the signature alone
  // decides.
  const Case cases[] = {
      {"valid at its exp second", *good, ""},
      {"no dot", "abc", "malformed session cookie"},
      {"dot first", ".abc", "malformed session cookie"},
      {"dot last", "abc.", "malformed session cookie"},
      {"bad body", "a+b." + good->substr(good->rfind('.') + 1), "session body decode: illegal base64url data"},
      {"bad sig", body + ".a+b", "session sig decode: illegal base64url data"},
      {"other agent token", *other.Sign({.sub = "u", .name = "n", .role = "r", .org_id = "o", .iat = 900, .exp = 1000}),
       "session signature mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = s.Verify(tc.value);
    if (tc.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->org_id, "o");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want_err);
    }
  }
  // Pins the payload's field names and their order, as the signature covers these exact bytes.
  EXPECT_EQ(*base::Base64URLDecode(body), R"({"sub":"u","name":"n","role":"r","org_id":"o","iat":900,"exp":1000})");
  now = WallTime(std::chrono::seconds(1001));
  EXPECT_EQ(s.Verify(*good).error().Message(), "session expired");
}

TEST(Session, RedirectTargetsAndEscaping) {
  struct Case {
    std::string next;
    bool safe;
  };
  // Browsers read "//host" as another site, treat a backslash like a slash and drop tabs, so each
  // of those forms could leave the agent; CR and LF could break up a response header. The longest
  // target is 1024 bytes: "/" plus 1023 letters passes, one letter more does not.
  const Case cases[] = {
      {"/routers?x=1", true}, {"/", true}, {"", false}, {"routers", false}, {"//evil.example", false},
      {"/\\evil.example", false}, {"/\t/evil.example", false}, {"/a\\b", false}, {"/a\r\nb", false},
      {"/" + std::string(1023, 'a'), true}, {"/" + std::string(1024, 'a'), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.next);
    EXPECT_EQ(isSafeAgentRelativeNext(tc.next), tc.safe);
  }
  // The slash and colon stay readable, a space becomes %20 rather than "+", and the two UTF-8
  // bytes of é are escaped one by one.
  EXPECT_EQ(urlQueryEscape("a b&c=d/é:\r\n%+#?"), "a%20b%26c%3Dd/%C3%A9:%0D%0A%25%2B%23%3F");
  // The path and query do not count, the scheme does, and text that is not a URL does not match
  // even itself.
  EXPECT_TRUE(originMatches("https://h:1/x?y", "https://h:1"));
  EXPECT_FALSE(originMatches("https://h:1", "http://h:1"));
  EXPECT_FALSE(originMatches("not a url", "not a url"));
}

}  // namespace
}  // namespace tarnwick::webui

namespace tarnwick::webui {
namespace {

// Adds a credential file, two routers and a signed-in session. Router r-1 has stored credentials;
// "r&2" has none and needs escaping in links and forms.
class CredentialsTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auth_path_ = pki_->dir() + "/auth.yaml";
    // Written as 0644 so the test can see a save tighten the mode. The username holds characters
    // that have to be escaped in an HTML attribute.
    ASSERT_TRUE(base::WriteFile(auth_path_, "routers:\n  - router_id: r-1\n    username: \"a&b<c\"\n    password: old-pass\n", 0644).ok());
    // The paths and the router list are fixed at construction, so the manager is rebuilt from a
    // copy of its own settings.
    ManagerConfig cfg = m_->cfg();
    cfg.auth_file_path = auth_path_;
    cfg.routers = [] { return std::vector<RouterSummary>{{.id = "r-1", .host = "10.0.0.1", .platform = "eos"},
                                                          {.id = "r&2", .host = "10.0.0.2", .platform = "junos"}}; };
    m_->stopServer();
    m_ = std::make_shared<ManagerImpl>(std::move(cfg), [this] { return now_.load(); });
    // The order matters: the server has to be up and the keys loaded before signIn can use the
    // callback.
    policy({{"mode", "on"}, {"bind", bind()}});
    m_->tickPolicy(base::Context::Background());
    m_->tickJWKS(base::Context::Background());
    cookie_ = signIn();
  }
  // Posts a form with the session cookie but adds no csrf field; the caller puts it in the body,
  // so a test can also leave it out.
  std::optional<bhttp::response<bhttp::string_body>> post(const std::string& body, const std::string& extra = "") {
    RawClient c(static_cast<uint16_t>(port_));
    c.Send("POST /credentials HTTP/1.1\r\nHost: " + bind() + "\r\nCookie: " + cookie_ +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return c.Read();
  }
  // Takes the form token from the page as a browser would. The text searched for is 19 characters
  // long, so adding 19 lands on the value, which runs to the next quote. Empty when the page has
  // no such field.
  std::string csrf() {
    auto page = get("/credentials?router_id=r-1", "Cookie: " + cookie_ + "\r\n");
    std::string b = page->body();
    size_t at = b.find("name=\"csrf\" value=\"");
    if (at == std::string::npos) return "";
    at += 19;
    return b.substr(at, b.find('"', at) - at);
  }
  std::string auth_path_, cookie_;
};

TEST_F(CredentialsTest, ListFormAndSave) {
  auto list = get("/routers", "Cookie: " + cookie_ + "\r\n");
  ASSERT_TRUE(list);
  // The id's "&" becomes %26, so "r&2" reads "r%262"; unescaped, the query would end after "r".
  EXPECT_THAT(list->body(), HasSubstr("/credentials?router_id=r%262"));
  auto form = get("/credentials?router_id=r-1", "Cookie: " + cookie_ + "\r\n");
  ASSERT_TRUE(form);
  EXPECT_THAT(form->body(), HasSubstr("value=\"a&amp;b&lt;c\""));
  // The form may show the stored username but not the password.
  EXPECT_THAT(form->body(), ::testing::Not(HasSubstr("old-pass")));
  std::string token = csrf();
  ASSERT_FALSE(token.empty());

  struct Case {
    const char* name;
    std::string body;
    std::string extra;
    int status;
    std::string location;
  };
  // The refusals come first and must leave the file as it was; only the last two save. In "blank
  // username" the "+" decodes to a space. A router without stored credentials needs a secret,
  // while r-1 may send just a username and keep its password.
  const Case cases[] = {
      {"no form token", "router_id=r-1&username=u&password=p", "", 403, ""},
      {"other site", "router_id=r-1&username=u&csrf=" + token, "Origin: http://evil.example\r\n", 403, ""},
      {"blank username", "router_id=r-1&username=+&csrf=" + token, "", 303,
       "/credentials?router_id=r-1&error=username_required"},
      {"no secret for a new router", "router_id=r%262&username=u&csrf=" + token, "", 303,
       "/credentials?router_id=r%262&error=no_secret_provided"},
      {"unknown router", "router_id=zz&username=u&csrf=" + token, "", 404, ""},
      {"username only keeps the password", "router_id=r-1&username=%3Cops%3E&ssh_key_file=&csrf=" + token,
       "Origin: http://" + bind() + "\r\n", 303, "/credentials?router_id=r-1&saved=1"},
      {"new router with a token", "router_id=r%262&username=v&api_token=t0k3n&csrf=" + token, "", 303,
       "/credentials?router_id=r%262&saved=1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = post(tc.body, tc.extra);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    if (!tc.location.empty()) {
      EXPECT_EQ((*res)["Location"], tc.location);
    }
  }
  auto saved = auth::Load(auth_path_);
  ASSERT_TRUE(saved);
  // Two entries: r-1 was updated in place and "r&2" was appended.
  EXPECT_EQ(saved->routers.size(), 2u);
  EXPECT_EQ(saved->routers[0].username, "<ops>");
  EXPECT_EQ(saved->routers[0].password, "old-pass");
  EXPECT_EQ(saved->routers[1].api_token, "t0k3n");
  struct stat st{};
  ::stat(auth_path_.c_str(), &st);
  // The file began as 0644, so this mode can only come from the save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Neither the new secret nor the stored one may appear in any log record.
  for (const auto& line : sink_->Lines()) {
    EXPECT_EQ(line.find("t0k3n"), std::string::npos);
    EXPECT_EQ(line.find("old-pass"), std::string::npos);
  }
  EXPECT_EQ(post("x")->result_int(), 403) << "still refused without the token";

  // 301 seconds is one past the limit of five minutes. The session and the form token are
  // otherwise the ones accepted above, so the redirect is due to age alone.
  now_ = now_.load() + std::chrono::seconds(301);
  auto stale = post("router_id=r-1&username=u&csrf=" + token);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->result_int(), 302) << "a session older than five minutes signs in again first";
  EXPECT_THAT(std::string((*stale)["Location"]), StartsWith("https://core.example/api/v1/agent-ui/auth?"));

  RawClient put(static_cast<uint16_t>(port_));
  // Sent without a cookie, so the method is refused before any sign-in is asked for.
  put.Send("PUT /credentials HTTP/1.1\r\nHost: " + bind() + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(put.Read()->result_int(), 405);
}

}  // namespace
}  // namespace tarnwick::webui

namespace tarnwick::webui {
namespace {

// Runs the whole enrolment through Run on a second thread: start, wrong and right link tokens,
// refused forms, one accepted form, then shutdown by cancelling the context.
TEST_F(ManagerTest, BootstrapEnrolmentKeepsTheConfigComments) {
  std::string config = pki_->dir() + "/config.yaml";
  // The comments and the spacing before them are the point: the final check compares bytes, so a
  // save that parsed and rewrote the YAML would fail.
  const std::string before = "# written by the installer\ncore_url: \"https://core\"  # keep me\ninstallation_id: i-7\n";
  ASSERT_TRUE(base::WriteFile(config, before, 0644).ok());
  const std::string token(64, 'b');
  useBootstrap(config, token);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&, ctx = ctx] { m_->Run(ctx); });
  // Run starts the server on its own thread, so the test polls for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && m_->ActiveBind().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(m_->ActiveBind(), bind());

  // A wrong token gets the help page and no cookie, so it cannot be used for a later post.
  auto help = get("/enrol?t=" + std::string(64, 'c'));
  ASSERT_TRUE(help);
  EXPECT_THAT(help->body(), HasSubstr("Bootstrap token required"));
  EXPECT_EQ(help->find("Set-Cookie"), help->end());
  // The start page forwards the token after decoding it to "a b&c" and escaping it again, hence
  // %20 where the request had "+".
  EXPECT_EQ((*get("/?t=a+b%26c"))["Location"], "/enrol?t=a%20b%26c");

  auto form = get("/enrol?t=" + token);
  ASSERT_TRUE(form);
  // The right token moves into a cookie, and the form post is then checked against that cookie as
  // well as the csrf field.
  EXPECT_EQ((*form)["Set-Cookie"], "tarnwick_bootstrap=" + token + "; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ((*form)["X-Frame-Options"], "DENY");
  std::string b = form->body();
  size_t at = b.find("name=\"csrf\" value=\"") + 19;
  std::string csrf = b.substr(at, b.find('"', at) - at);

  // with_cookie lets one body be tried with and without the bootstrap cookie.
  auto post = [&](const std::string& body, bool with_cookie) {
    RawClient c(static_cast<uint16_t>(port_));
    c.Send("POST /enrol HTTP/1.1\r\nHost: " + bind() + "\r\n" +
           (with_cookie ? "Cookie: tarnwick_bootstrap=" + token + "\r\n" : std::string()) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return c.Read();
  };
  const std::string id = "3f9c2d10-7a1b-4c55-9e0e-5b8a9d2f1a11";
  // A valid form token without the cookie is refused, and the next line has it the other way
  // round: both are required.
  EXPECT_EQ(post("agent_id=" + id + "&agent_token=a.b.c&csrf=" + csrf, false)->result_int(), 403);
  EXPECT_EQ(post("agent_id=" + id + "&agent_token=a.b.c", true)->result_int(), 403) << "no form token";
  auto bad = post("agent_id=nope&agent_token=a.b.c&csrf=" + csrf, true);
  // Bad input is answered with 200 and the form with a message, unlike a missing token, which ends
  // in 403.
  EXPECT_EQ(bad->result_int(), 200);
  EXPECT_THAT(bad->body(), HasSubstr("agent_id should be a UUID"));
  // "a.b" has two parts where a JWT has three.
  bad = post("agent_id=" + id + "&agent_token=a.b&csrf=" + csrf, true);
  EXPECT_THAT(bad->body(), HasSubstr("agent_token doesn&apos;t look like a JWT"));
  // None of the refused posts may have touched the file.
  EXPECT_EQ(*base::ReadFile(config), before);

  auto ok = post("agent_id=" + id + "&agent_token=eyJh.eyJi.c2ln&csrf=" + csrf, true);
  ASSERT_TRUE(ok);
  EXPECT_THAT(ok->body(), HasSubstr("Configuration saved."));
  // The old text is kept byte for byte and the two new keys are added at the end.
  EXPECT_EQ(*base::ReadFile(config), before + "agent_id: \"" + id + "\"\nagent_token: \"eyJh.eyJi.c2ln\"\n");
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find("eyJh.eyJi.c2ln"), std::string::npos);
  EXPECT_EQ(get("/status")->result_int(), 404) << "only enrolment is served";
  // The cancel comes before the join because Run waits on this context; once it wakes it stops the
  // server, which the last check confirms.
  cancel();
  run.join();
  EXPECT_EQ(m_->ActiveBind(), "");
}

}  // namespace
}  // namespace tarnwick::webui

namespace tarnwick::webui {
namespace {

// Runs testdata/browser_check.py with `params` and returns its output; fails the test when the
// script does.
std::string runBrowser(const std::string& dir, const nlohmann::json& params) {
  const char* src = std::getenv("TARNWICK_SOURCE_DIR");
  EXPECT_NE(src, nullptr);
  if (src == nullptr) return "";
  // The mode is part of the file name, so the two browser tests use different files. The
  // parameters include keys and passwords, so they go into a 0600 file and not onto the command
  // line.
  std::string file = dir + "/browser-" + params["mode"].get<std::string>() + ".json";
  EXPECT_TRUE(base::WriteFile(file, params.dump(), 0600).ok());
  // The time limit stops a hung browser from blocking the test run. Standard error is merged in so
  // that a failure message shows the script's own report.
  std::string cmd = "timeout 150 /usr/bin/python3 " + std::string(src) + "/agent/internal/webui/testdata/browser_check.py " +
                    file + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  // A zero exit status is not enough: the script must also have printed "ok".
  EXPECT_THAT(out, HasSubstr("ok\n")) << out;
  return out;
}

// Both programs are needed, as the driver cannot work without the browser.
bool haveBrowser() { return base::FileExists("/usr/bin/chromedriver") && base::FileExists("/usr/bin/chromium"); }

// A real browser against the UI, Core's sign-in page played by the script: sign-in and cookie flags
// as Chromium stores them, text from Core and the credential file shown as text, a credential save
// and one with a stale session, "next" values that would leave the agent, a foreign host name,
// log-out; no CSP violation on any page.
TEST_F(ManagerTest, BrowserOperatorFlows) {
  if (!haveBrowser()) GTEST_SKIP() << "chromium and chromium-driver are not installed";
  // The browser runs on the real clock.
  now_ = std::chrono::system_clock::now();
  // The script listens here as Core's sign-in page. Only the browser is sent to this port; the
  // manager's own calls still go to the fake Core through cfg.core.
  const int core_port = FreePort();
  const std::string auth_path = pki_->dir() + "/auth.yaml";
  ASSERT_TRUE(base::WriteFile(auth_path, "routers:\n  - router_id: r-1\n    username: \"a&b<c\"\n    password: old-pass\n",
                              0644)
                  .ok());
  // Markup, an ampersand and quotes in one value, so a page that leaves any of them unescaped
  // shows something other than this text.
  const std::string host = "10.0.0.1 <i>lab</i> & \"rack 2\"";
  ManagerConfig cfg = m_->cfg();
  cfg.core_url = "http://127.0.0.1:" + std::to_string(core_port) + "/";
  cfg.auth_file_path = auth_path;
  cfg.routers = [host] { return std::vector<RouterSummary>{{.id = "r-1", .host = host, .platform = "eos"}}; };
  m_->stopServer();
  m_ = std::make_shared<ManagerImpl>(std::move(cfg), [this] { return now_.load(); });
  policy({{"mode", "on"}, {"bind", bind()}});
  m_->tickPolicy(base::Context::Background());
  m_->tickJWKS(base::Context::Background());
  // Set after the first good policy, so the server keeps running while the pages show this error
  // text.
  core_->Respond("GET", "/api/v1/agents/agent-1/web-ui-policy", {.status = 500, .body = "<b>bold</b> & \"quoted\""});
  m_->tickPolicy(base::Context::Background());

  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_.load().time_since_epoch()).count();
  // Signed by the manager under test, so its signature is valid, and it has an hour left. Only its
  // age of 600 s, over the 300 s that a credential save allows, should stop it.
  auto stale = m_->signer().Sign({.sub = "u-1", .name = "Ann", .role = "owner", .org_id = "org-9", .iat = now - 600,
                                  .exp = now + 3600});
  ASSERT_TRUE(stale);
  runBrowser(pki_->dir(), {{"mode", "ui"},
                           {"base", "http://" + bind()},
                           {"profile", pki_->dir() + "/chrome"},
                           {"core_port", core_port},
                           {"sso_key_pem", ssoKey().PrivateKeyPEM()},
                           {"sso_kid", ssoKey().kid()},
                           {"agent_id", "agent-1"},
                           {"policy_error", "<b>bold</b> & \"quoted\""},
                           {"router_id", "r-1"},
                           {"router_host", host},
                           {"stored_username", "a&b<c"},
                           {"new_password", "n3w-Pa55!"},
                           {"stale_cookie", *stale},
                           {"stale_password", "st4le-Pa55!"}});

  // The script saves one password with a fresh session and tries another with the stale cookie, so
  // the file shows which of them got through.
  auto saved = auth::Load(auth_path);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->routers.size(), 1u);
  EXPECT_EQ(saved->routers[0].username, "a&b<c");
  EXPECT_EQ(saved->routers[0].password, "n3w-Pa55!") << "the stale save changed nothing";
  struct stat st{};
  ASSERT_EQ(::stat(auth_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both passwords are searched for, since the refused save also carried one in its body.
  for (const auto& line : sink_->Lines()) {
    EXPECT_EQ(line.find("n3w-Pa55!"), std::string::npos) << line;
    EXPECT_EQ(line.find("st4le-Pa55!"), std::string::npos) << line;
  }
}

// The bootstrap form in a real browser: the enrolment keeps every comment of the file.
TEST_F(ManagerTest, BrowserEnrolment) {
  if (!haveBrowser()) GTEST_SKIP() << "chromium and chromium-driver are not installed";
  const std::string config = pki_->dir() + "/config.yaml";
  const std::string before =
      "# Tarnwick Agent\ncore_url: \"https://core.example\"   # where Core lives\n\n# set by enrolment below\n"
      "installation_id: i-7\n";
  ASSERT_TRUE(base::WriteFile(config, before, 0644).ok());
  const std::string token(64, 'b');
  useBootstrap(config, token);
  // Called directly in place of Run, which would need a thread of its own here. The empty bind
  // makes applyPolicy use operator_bind.
  m_->applyPolicy(Policy{.mode = "on", .bind = "", .allowed_hosts = std::nullopt, .tunnel_endpoint = std::nullopt});
  ASSERT_EQ(m_->ActiveBind(), bind());
  const std::string id = "3f9c2d10-7a1b-4c55-9e0e-5b8a9d2f1a11";
  runBrowser(pki_->dir(), {{"mode", "enrol"},
                           {"base", "http://" + bind()},
                           {"profile", pki_->dir() + "/chrome-enrol"},
                           {"bootstrap_token", token},
                           {"enrol_agent_id", id},
                           {"enrol_agent_token", "eyJh.eyJi.c2ln"}});
  // Compares the whole file, so the blank line and the spacing before the trailing comment have to
  // survive too.
  EXPECT_EQ(*base::ReadFile(config), before + "agent_id: \"" + id + "\"\nagent_token: \"eyJh.eyJi.c2ln\"\n");
  for (const auto& line : sink_->Lines()) {
    EXPECT_EQ(line.find("eyJh.eyJi.c2ln"), std::string::npos) << line;
    // The link token is searched for as well, since it reaches the server in URLs that a request
    // log could record.
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarnwick::webui
