/*
 * Tests the capability handler without a network, using a fake verifier and an inner handler that
 * records the request it receives. Requests are built by hand and passed straight to ServeHTTP,
 * then the response and the recorded request are compared with what is expected. The cases cover
 * refusals, the establish redirect and the removal of the capability before the inner handler
 * runs.
 */
#include "agent/internal/tunnel/handler.h"

#include <gtest/gtest.h>

namespace tarnwick::tunnel {
namespace {

// Accepts the tokens "good" and "good2" for agent-1.
struct FakeVerifier : Verifier {
  base::Result<Capability> Verify(const std::string& token, const std::string& agent_id) override {
    if ((token == "good" || token == "good2") && agent_id == "agent-1") return Capability{.org_id = "o", .agent_id = agent_id, .subject = "", .jti = ""};
    // The text is distinctive on purpose: the exact body comparisons below would fail if the
    // verifier's reason reached the client.
    return base::Fail(base::Error::New("secret reason"));
  }
};

// Records what reached the web UI.
struct Inner : webui::HTTPHandler {
  std::optional<webui::Request> seen;
  void ServeHTTP(webui::Request& req, webui::Response& resp) override {
    // A copy, so the test can look at the headers as they stood when the inner handler was called.
    seen = req;
    resp.Text(200, "inner\n");
  }
};

// Splits the target at the first '?': "/__tunnel/establish?cap=good" gives the path
// "/__tunnel/establish" and the query "cap=good". Without a '?', find returns npos, so substr
// takes the whole target as the path and the query is empty. Headers are added one by one, so a
// repeated name stays as separate entries.
webui::Request request(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  webui::Request r;
  r.method = "GET";
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(TunnelHandler, EstablishAndCapabilityCheck) {
  struct Case {
    const char* name;
    webui::Request req;
    bool with_verifier;
    int status;
    std::string body;
  };
  // The order of the checks shows in the bodies. Establish gives the same "missing" text for an
  // absent token and an absent verifier, while the other paths tell the two apart. The two
  // cookie-and-header cases differ only in the cookie's value: "bad" is refused without trying the
  // header, an empty one lets the header decide.
  const Case cases[] = {
      {"establish without cap", request("/__tunnel/establish"), true, 401, "missing tunnel capability\n"},
      {"establish without verifier", request("/__tunnel/establish?cap=good"), false, 401, "missing tunnel capability\n"},
      {"establish bad cap", request("/__tunnel/establish?cap=bad"), true, 401, "invalid tunnel capability\n"},
      {"no token", request("/status"), true, 401, "missing tunnel capability\n"},
      {"no verifier", request("/status", {{"X-Tarnwick-Tunnel-Capability", "good"}}), false, 401,
       "tunnel capability verification unavailable\n"},
      {"bad header", request("/status", {{"X-Tarnwick-Tunnel-Capability", "bad"}}), true, 401, "invalid tunnel capability\n"},
      {"cookie wins over header", request("/status", {{"Cookie", "tarnwick_tunnel_cap=bad"}, {"X-Tarnwick-Tunnel-Capability", "good"}}),
       true, 401, "invalid tunnel capability\n"},
      {"empty cookie falls to header", request("/status", {{"Cookie", "tarnwick_tunnel_cap="}, {"X-Tarnwick-Tunnel-Capability", "good"}}),
       true, 200, "inner\n"},
      {"good cookie", request("/status", {{"Cookie", "tarnwick_tunnel_cap=good"}}), true, 200, "inner\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<Inner>();
    auto h = BuildHandler(c.with_verifier ? std::make_shared<FakeVerifier>() : nullptr, "agent-1", inner);
    // ServeHTTP changes the request it is given, and the table is const, so each case works on a
    // copy.
    webui::Request req = c.req;
    webui::Response resp;
    h->ServeHTTP(req, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    // The inner handler must run exactly when the answer is 200; a refusal that still reached it
    // would fail here.
    EXPECT_EQ(inner->seen.has_value(), c.status == 200);
    if (c.status == 401) {
      EXPECT_EQ(resp.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.headers.Get("X-Content-Type-Options").value_or(""), "nosniff");
    }
  }
}

TEST(TunnelHandler, EstablishSetsTheSessionCookieAndRedirects) {
  auto h = BuildHandler(std::make_shared<FakeVerifier>(), "agent-1", std::make_shared<Inner>());
  webui::Request req = request("/__tunnel/establish?cap=good");
  webui::Response resp;
  h->ServeHTTP(req, resp);
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.headers.Get("Location").value_or(""), "/");
  // The whole attribute string is compared, so a changed flag, path or order fails the test.
  EXPECT_EQ(resp.headers.Get("Set-Cookie").value_or(""), "tarnwick_tunnel_cap=good; Path=/; HttpOnly; Secure; SameSite=Lax");
}

// The web UI never sees the capability, and sees every other cookie.
TEST(TunnelHandler, CapabilityIsStrippedBeforeTheWebUI) {
  auto inner = std::make_shared<Inner>();
  auto h = BuildHandler(std::make_shared<FakeVerifier>(), "agent-1", inner);
  // The capability sits in both Cookie headers and in its own header. The cookie "good" is the one
  // verified; the later "x" would be refused if it were picked. Stripping keeps "a=1" from the
  // first header and "b=2" from the second, joined into the single value "a=1; b=2".
  webui::Request req = request("/status", {{"Cookie", "a=1; tarnwick_tunnel_cap=good"},
                                           {"X-Tarnwick-Tunnel-Capability", "good2"},
                                           {"Cookie", "tarnwick_tunnel_cap=x; b=2"}});
  webui::Response resp;
  h->ServeHTTP(req, resp);
  ASSERT_TRUE(inner->seen);
  EXPECT_EQ(inner->seen->headers.Values("Cookie"), (std::vector<std::string_view>{"a=1; b=2"}));
  EXPECT_FALSE(inner->seen->headers.Get("X-Tarnwick-Tunnel-Capability"));
  EXPECT_TRUE(inner->seen->tunnel);

  // The handler and its inner recorder are reused; this request overwrites the one recorded above.
  webui::Request only = request("/", {{"Cookie", "tarnwick_tunnel_cap=good"}});
  h->ServeHTTP(only, resp);
  EXPECT_FALSE(inner->seen->headers.Get("Cookie")) << "no Cookie header when none survives";
}

}  // namespace
}  // namespace tarnwick::tunnel
