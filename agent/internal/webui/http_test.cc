/*
 * Runs the HTTP server against real clients: raw request bytes over loopback, a verifying TLS
 * client, and one end of a socket pair, then checks the cookie and form helpers directly. Most
 * tests get a server from `start`, which binds a free port and runs `Serve` on a second thread
 * until `Running` shuts it down. `EchoHandler` copies what it was given into response headers, so
 * a test reads the server's parsing from the reply. Raw bytes matter because several cases need
 * malformed, pipelined or unfinished requests.
 */
#include "agent/internal/webui/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "agent/internal/webui/test_client.h"
#include "agent/testing/test_pki.h"

namespace tarnwick::webui {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Echoes what it saw of the request into headers of the response.
struct EchoHandler : HTTPHandler {
  void ServeHTTP(Request& req, Response& resp) override {
    // Counted before any branch, so a request the server drops before calling the handler leaves
    // the count unchanged.
    ++calls;
    if (req.path == "/bad-header") {
      // Written out as it stands, this value would end its own line and plant a second header,
      // Set-Cookie, in the reply.
      resp.headers.Set("X-Evil", "a\r\nSet-Cookie: x=1");
      resp.body = "never";
      return;
    }
    if (req.path == "/embedded") {
      // The view must outlive this call, since the bytes are sent after the handler returns; a
      // string literal lasts for the whole program.
      static constexpr std::string_view kFile = "embedded bytes";
      resp.static_body = kFile;
      return;
    }
    // Long enough for a test to call Shutdown while this request is still running.
    if (req.path == "/slow") std::this_thread::sleep_for(300ms);
    resp.headers.Set("X-Method", req.method);
    resp.headers.Set("X-Path", req.path);
    resp.headers.Set("X-Query-Name", req.Query("name").value_or("<none>"));
    // The odd letter case checks that header names compare without it.
    resp.headers.Set("X-Agent", std::string(req.headers.Get("user-AGENT").value_or("<none>")));
    resp.headers.Set("X-Cookie-B", req.CookieValue("b").value_or("<none>"));
    resp.headers.Set("X-TLS", req.tls ? "yes" : "no");
    resp.headers.Set("X-Remote-Loopback", req.remote_addr.starts_with("127.0.0.1:") ? "yes" : "no");
    resp.Text(200, "body=" + req.body);
  }
  // Atomic because connection tasks increment it while the test's thread may read it.
  std::atomic<int> calls{0};
};

// Limits small enough to hit quickly. The header limit (400ms) is below the whole-request limit
// (800ms), so a stalled header and a stalled body run into different ones. The write limit keeps
// its default.
ServerLimits shortLimits() {
  ServerLimits l;
  l.read_header_timeout = 400ms;
  l.read_timeout = 800ms;
  l.idle_timeout = 400ms;
  l.max_header_bytes = 4096;
  l.max_body_bytes = 1024;
  return l;
}

struct Running {
  std::unique_ptr<Server> srv;
  // Written by the serving thread when `Serve` returns, so read it only after joining `serving`.
  base::Error served;
  std::jthread serving;  // joined before `served` goes
  // Shutdown has to run in the destructor body: the members go afterwards, in reverse order, and
  // joining `serving` would block for as long as `Serve` keeps accepting. After a test's own
  // Shutdown this second call returns at once.
  ~Running() {
    if (srv) (void)srv->Shutdown(2s);
  }
};

std::unique_ptr<Running> start(std::shared_ptr<HTTPHandler> h, ServerLimits limits = shortLimits(),
                               std::shared_ptr<ssl_ctx_st> tls = nullptr) {
  // On the heap so that the address the thread captures stays the same when the owner is returned.
  auto r = std::make_unique<Running>();
  auto srv = Server::Listen("127.0.0.1:0", std::move(h), limits, std::move(tls));
  EXPECT_TRUE(srv.has_value()) << srv.error().Message();
  r->srv = std::move(*srv);
  r->serving = std::jthread([p = r.get()] { p->served = p->srv->Serve(); });
  return r;
}

uint16_t portOf(const Server& s) { return static_cast<uint16_t>(std::stoi(s.Addr().substr(s.Addr().rfind(':') + 1))); }

TEST(HTTPServer, KeepAliveServesRequestsWithTheirParts) {
  auto h = std::make_shared<EchoHandler>();
  auto r = start(h);
  RawClient c(portOf(*r->srv));
  // Both requests go out in one send. Content-Length 5 ends the first body at "hello", so "GET
  // /next" must be kept as the start of the next request. The repeated `name` checks that the
  // first value wins, and "%20" that it is decoded.
  c.Send("POST /save?name=a%20b&name=second HTTP/1.1\r\nHost: x\r\nUser-Agent: t1\r\n"
         "Cookie: a=1; b=\"two\"\r\nContent-Length: 5\r\n\r\nhello"
         "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ((*first)["X-Method"], "POST");
  EXPECT_EQ((*first)["X-Path"], "/save");
  EXPECT_EQ((*first)["X-Query-Name"], "a b");
  EXPECT_EQ((*first)["X-Agent"], "t1");
  EXPECT_EQ((*first)["X-Cookie-B"], "two");
  EXPECT_EQ((*first)["X-TLS"], "no");
  EXPECT_EQ((*first)["X-Remote-Loopback"], "yes");
  EXPECT_EQ((*first)["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(first->body(), "body=hello");
  auto second = c.Read();
  ASSERT_TRUE(second) << "the pipelined second request is served on the same connection";
  EXPECT_EQ((*second)["X-Path"], "/next");
  EXPECT_EQ((*second)["X-Agent"], "<none>");
}

TEST(HTTPServer, SendsEmbeddedBytesInPlaceAndNoneForHead) {
  auto r = start(std::make_shared<EchoHandler>());
  RawClient c(portOf(*r->srv));
  c.Send("GET /embedded HTTP/1.1\r\nHost: x\r\n\r\nHEAD /embedded HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  auto get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), "embedded bytes");
  EXPECT_EQ((*get)["Content-Length"], "14");
  // A reply to HEAD still announces 14 bytes though none follow; a body sent here would be taken
  // for the start of the next response and break the /next check.
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["Content-Length"], "14");
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["X-Path"], "/next") << "the HEAD reply carried no body bytes";
}

TEST(HTTPServer, RefusesWhatBreaksTheLimits) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Sizes are chosen against `shortLimits`: a body of 1025 is one byte over 1024, and a 5000-byte
  // field passes the 4096 allowed for the header.
  const Case cases[] = {
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'a'), 413},
      {"header over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n", 400},
      {"target not a path", "GET http:x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"handler put CR LF in a header", "GET /bad-header HTTP/1.1\r\nHost: x\r\n\r\n", 500},
  };
  auto h = std::make_shared<EchoHandler>();
  auto r = start(h);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each case, because a refusal closes the one it came on.
    RawClient c(portOf(*r->srv));
    c.Send(tc.request);
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.status);
    EXPECT_EQ(res->find("X-Evil"), res->end());
    EXPECT_EQ(res->find("Set-Cookie"), res->end());
    // The 500 replaces a handler's bad response to a well-formed request, so nothing is claimed
    // here about the connection closing.
    if (tc.status != 500) {
      EXPECT_TRUE(c.Closed());
    }
  }
}

TEST(HTTPServer, TimeLimitsCloseStalledAndIdleConnections) {
  auto h = std::make_shared<EchoHandler>();
  auto r = start(h);
  {
    SCOPED_TRACE("header never finished");
    RawClient c(portOf(*r->srv));
    auto t0 = std::chrono::steady_clock::now();
    // The blank line that ends a header is missing, so the server keeps waiting until the 400ms
    // header limit.
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_FALSE(c.Read());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    SCOPED_TRACE("body never finished");
    RawClient c(portOf(*r->srv));
    // Three of ten body bytes arrive. The header is complete, so the 800ms limit on the whole
    // request is what ends this one.
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_FALSE(c.Read());
  }
  {
    SCOPED_TRACE("idle after a response");
    RawClient c(portOf(*r->srv));
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  // Only the complete GET of the last block reached the handler; the two stalled requests never
  // did.
  EXPECT_EQ(h->calls.load(), 1);
}

// The header limit of a kept-alive connection's next request counts from its first byte, however
// long the connection may stay idle before it.
TEST(HTTPServer, NextRequestsHeaderLimitIsNotTheIdleLimit) {
  ServerLimits limits = shortLimits();
  // Far above the 3s bound below, so the idle limit cannot be what closes the connection.
  limits.idle_timeout = 30s;
  auto r = start(std::make_shared<EchoHandler>(), limits);
  RawClient c(portOf(*r->srv));
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.Read());
  std::this_thread::sleep_for(600ms);  // idle longer than the header limit: still open
  auto t0 = std::chrono::steady_clock::now();
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(c.Closed());
  // Were the 400ms counted from the previous response, they would have run out during the 600ms
  // sleep and the close would show at once. The bound leaves 100ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(HTTPServer, ShutdownLetsARequestInFlightFinish) {
  auto h = std::make_shared<EchoHandler>();
  // The default idle limit is 120s, so the idle connection closing during this test is Shutdown's
  // doing.
  auto r = start(h, ServerLimits{});
  RawClient idle(portOf(*r->srv));
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  RawClient busy(portOf(*r->srv));
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // About 200ms of the handler's 300ms remain when Shutdown is called, well within its 3s grace.
  std::this_thread::sleep_for(100ms);  // the slow handler has started
  EXPECT_TRUE(r->srv->Shutdown(3s).ok());
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(idle.Closed());
  // The join makes `served` final before it is read.
  r->serving.join();
  EXPECT_TRUE(r->served.ok()) << r->served.Message();
}

TEST(HTTPServer, ListenErrorsNameTheAddress) {
  auto h = std::make_shared<EchoHandler>();
  auto r = start(h);
  // Three ways to fail: an address still held by the running server, one without a port, and one
  // from a range reserved for documentation, which this host should not own.
  for (std::string addr : {r->srv->Addr(), std::string("127.0.0.1"), std::string("192.0.2.1:0")}) {
    SCOPED_TRACE(addr);
    auto s = Server::Listen(addr, h, {}, nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), ::testing::StartsWith("listen tcp " + addr + ": "));
  }
}

TEST(HTTPServer, ServesTLSWithTheProvidedSettings) {
  auto pki = testing::TestPKI::Create();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), pki->server().cert_file.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pki->server().key_file.c_str(), SSL_FILETYPE_PEM), 1);
  auto h = std::make_shared<EchoHandler>();
  auto r = start(h, shortLimits(), ctx);
  EXPECT_TRUE(r->srv->IsTLS());

  asio::io_context io;
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  cctx.load_verify_file(pki->ca_file());
  cctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> s(io, cctx);
  // The client connects by IP address but checks the certificate against the name "localhost".
  s.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(*r->srv)));
  s.handshake(asio::ssl::stream_base::client);
  // Two rounds on one TLS session show that keep-alive works there too; 900 bytes stay under the
  // 1024-byte body limit.
  for (int i = 0; i < 2; ++i) {
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/tls", 11);
    req.set(bhttp::field::host, "localhost");
    req.body() = std::string(900, 'x');
    req.prepare_payload();
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res["X-TLS"], "yes");
    EXPECT_EQ(res.body(), "body=" + std::string(900, 'x'));
  }

  RawClient plain(portOf(*r->srv));
  plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(plain.Read()) << "plain HTTP on the TLS port gets no answer";
}

// A ByteStream over one end of a socket pair: the tunnel's streams look like this to the server.
struct PairStream : ByteStream {
  int fd;
  explicit PairStream(int f) : fd(f) {}
  ~PairStream() override { ::close(fd); }
  // `recv` gives 0 once the peer has closed, which is also how ByteStream reports the end of the
  // stream.
  base::Result<size_t> Read(std::span<char> b) override {
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::unexpected(base::Error::New("read"));
    return static_cast<size_t>(n);
  }
  base::Error Write(std::string_view d) override {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and kill the test
    // process. A short send counts as an error because Write promises all of the data.
    return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size()) ? base::Error{}
                                                                                          : base::Error::New("write");
  }
  // Shutting down instead of closing wakes a Read blocked on another thread and can be repeated.
  // The descriptor stays reserved until the destructor closes it.
  void Close() override { ::shutdown(fd, SHUT_RDWR); }
};

TEST(HTTPServer, ServeConnectionRunsOverAnyStreamAndEndsWithTheContext) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PairStream server_side(fds[0]);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EchoHandler h;
  // The thread holds references to `server_side` and `h`, so it must be joined before they go; the
  // context is captured as a copy.
  std::jthread t([&, ctx = ctx] {
    ServeConnection(ctx, server_side, h, ServerLimits{}, {.remote_addr = "127.0.0.1:9", .tls = false, .tunnel = true});
  });
  std::string req = "GET /x?name=%zz HTTP/1.1\r\nHost: y\r\n\r\n";
  ASSERT_EQ(::send(fds[1], req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Makes a missing reply fail after 3s instead of blocking the test forever.
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  TimedSocket ts{fds[1]};
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(ts, buf, res);
  EXPECT_EQ(res["X-Query-Name"], "<none>") << "a bad escape reads as absent";
  cancel();
  t.join();
  char c;
  // `server_side` still owns its descriptor here, so the 0 comes from the server calling Close,
  // not from the destructor.
  EXPECT_EQ(::recv(fds[1], &c, 1, 0), 0) << "the stream is closed when the context ends";
  ::close(fds[1]);
}

TEST(HTTPParts, CookiesAndForms) {
  // Blanks around pairs are trimmed and an empty value is kept, while an empty name, a pair
  // without "=" and a name containing a blank are dropped.
  auto cookies = ParseCookies(" a=1;b=2 ; =x; noeq; c=\"q\"; d=; bad name=1");
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& c : cookies) got.emplace_back(c.name, c.value);
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair<std::string, std::string>{"a", "1"},
                                          std::pair<std::string, std::string>{"b", "2"},
                                          std::pair<std::string, std::string>{"c", "q"},
                                          std::pair<std::string, std::string>{"d", ""}));
  EXPECT_EQ(FormEscape("a b&c=/:\r\n~"), "a+b%26c%3D%2F%3A%0D%0A~");
  EXPECT_EQ(FormUnescape("a+b%26%3d").value_or("?"), "a b&=");
  // Escapes cut short after "%" or one digit, then ones with a character that is not hexadecimal.
  for (std::string_view bad : {"%", "%4", "%zz", "a%g1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FormUnescape(bad).has_value());
  }
  // A Max-Age of 0 must still be written, since it tells the browser to drop the cookie; only an
  // unset one is left out.
  EXPECT_EQ(FormatSetCookie({.name = "s", .value = "v", .max_age = 0, .secure = true}),
            "s=v; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
}  // namespace tarnwick::webui
