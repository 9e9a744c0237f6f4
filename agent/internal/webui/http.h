// The web UI's HTTP/1.1 server: requests and responses as the route handlers see them, a byte
// stream to serve on (a TCP or TLS connection, or a tunnel stream), and the listener.
//
//   struct Hello : webui::HTTPHandler {
//     void ServeHTTP(webui::Request& req, webui::Response& resp) override {
//       resp.Text(200, "hello " + req.Query("name").value_or("you") + "\n");
//     }
//   };
//   auto srv = webui::Server::Listen("127.0.0.1:0", std::make_shared<Hello>(), {}, nullptr);
//   std::jthread serving([&] { (void)(*srv)->Serve(); });
//   ...
//   (void)(*srv)->Shutdown(std::chrono::seconds(5));
//
// Handlers run on the connection's own task, one request at a time per connection and many
// connections at once: a handler shared between servers must be safe from any task.
#pragma once

#include <any>
#include <condition_variable>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/webui/webui.h"

struct ssl_ctx_st;

namespace tarnwick::webui {

// Header fields in arrival order; names compare without letter case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`, or none.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Cookie {
  std::string name;
  std::string value;
};

// The cookies of "Cookie" header values ("a=1; b=2"), in order; pairs without "=" or with an
// empty name are skipped, and a value in double quotes loses them.
std::vector<Cookie> ParseCookies(std::string_view header);

// Decodes an application/x-www-form-urlencoded text ("+" is a blank); nullopt on a bad "%" escape.
std::optional<std::string> FormUnescape(std::string_view s);
// Standard form encoding: unreserved characters stay, a blank becomes "+", all else %XX.
std::string FormEscape(std::string_view s);
// The pairs of a query or form body, in order; nullopt when one does not decode.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view s);

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // the target before "?", as received
  std::string query;   // the target after "?", without it
  Headers headers;
  std::string body;
  std::string remote_addr;  // the peer, "192.0.2.1:5000" or "[2001:db8::1]:5000"
  bool tls = false;         // the connection is TLS
  bool tunnel = false;      // the request came through the reverse tunnel
  // Ends with the connection (or the server's shutdown).
  base::Context ctx = base::Context::Background();

  // The first value of `key` in the query, decoded; none when absent or not decodable.
  std::optional<std::string> Query(std::string_view key) const;
  // The first value of `key` in a form-encoded body, decoded.
  std::optional<std::string> FormValue(std::string_view key) const;
  std::vector<Cookie> Cookies() const;
  // The value of the first cookie named `name`.
  std::optional<std::string> CookieValue(std::string_view name) const;

  // Values that outer handlers leave for inner ones (a verified session), one per type.
  template <class T>
  void SetValue(T v) {
    values_[std::type_index(typeid(T))] = std::move(v);
  }
  template <class T>
  const T* Value() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

// A cookie to set; Max-Age is left out when none.
struct SetCookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::optional<int64_t> max_age;
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Lax";  // "" leaves the attribute out
};
std::string FormatSetCookie(const SetCookie& c);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Bytes that stay valid for the whole program (the embedded files), sent in place of `body`
  // without being copied; empty when `body` is the reply.
  std::string_view static_body;

  // A plain-text reply ("text/plain; charset=utf-8", "X-Content-Type-Options: nosniff").
  void Text(int code, std::string text);
  void Redirect(int code, std::string location);
  void AddCookie(const SetCookie& c) { headers.Add("Set-Cookie", FormatSetCookie(c)); }
};

// The text of a status code ("Not Found"); "" for codes it does not know.
std::string_view StatusText(int code);

// A bidirectional byte stream one HTTP connection runs on. Read and Write are called from the
// serving task only; Close may be called from any task at any time, more than once, and makes a
// blocked Read or Write return.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte into `buf`; 0 at the end of the stream.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // All of `data`.
  [[nodiscard]] virtual base::Error Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

struct ServerLimits {
  base::Duration read_timeout = std::chrono::seconds(30);         // a whole request
  base::Duration read_header_timeout = std::chrono::seconds(10);  // a request's header
  base::Duration write_timeout = std::chrono::seconds(30);        // a response
  base::Duration idle_timeout = std::chrono::seconds(120);        // between requests
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 1 << 20;
};

// What the server knows of a connection.
struct ConnectionInfo {
  std::string remote_addr;
  bool tls = false;
  bool tunnel = false;
};

// Serves HTTP/1.1 requests on `stream`, keeping it alive between requests, until the peer closes
// it, a limit passes, a request is malformed, or `ctx` ends. A request that breaks a limit gets
// 400, 413 or 431 and the connection is closed; a response whose header holds CR, LF or NUL is
// replaced by 500. Closes `stream` before returning.
void ServeConnection(const base::Context& ctx, ByteStream& stream, HTTPHandler& handler, const ServerLimits& limits,
                     const ConnectionInfo& info);

// A listening socket and the connections it serves, each in a task of its own.
class Server {
 public:
  // Binds `addr` ("host:port"; an empty host means every address). With `tls` set, every
  // connection starts with a TLS handshake under those settings. Errors: "listen tcp ADDR: ...".
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Listen(const std::string& addr,
                                                                    std::shared_ptr<HTTPHandler> handler,
                                                                    ServerLimits limits,
                                                                    std::shared_ptr<ssl_ctx_st> tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address bound, with the port chosen ("127.0.0.1:41234").
  std::string Addr() const { return bound_; }
  bool IsTLS() const { return tls_ != nullptr; }
  // Accepts connections until Shutdown; ok when it ended by Shutdown. Call once, in a task.
  [[nodiscard]] base::Error Serve();
  // Stops accepting, closes idle connections, lets requests in flight finish for up to `grace`,
  // then closes the rest and waits for their tasks. Error "context deadline exceeded" when the
  // grace ran out. Safe from any task; later calls return at once.
  [[nodiscard]] base::Error Shutdown(base::Duration grace);

 private:
  struct Conn;
  Server(int fd, std::string bound, std::shared_ptr<HTTPHandler> handler, ServerLimits limits,
         std::shared_ptr<ssl_ctx_st> tls);
  // Moves the connections whose task has ended into `finished`, to be joined without the lock.
  void reapLocked(std::vector<std::shared_ptr<Conn>>& finished);

  int fd_;
  std::string bound_;
  std::shared_ptr<HTTPHandler> handler_;
  ServerLimits limits_;
  std::shared_ptr<ssl_ctx_st> tls_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Context drain_ = base::Context::Background();  // ended by Shutdown: idle connections close
  base::CancelFunc drain_cancel_;
  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  bool serving_ = false;
  bool serve_done_ = false;
};

}  // namespace tarnwick::webui
