// HTTP(S) client on libcurl with OpenSSL, and the TLS settings the agent's clients share.
//
// TLS settings are built once from three paths (client certificate, its key, a CA bundle; each may
// be empty) and shared by every connection of a client. The client certificate pair is loaded once
// while building, to fail early, and then again from its files at every handshake that asks for a
// certificate, so a renewed pair written to the same paths is used by the next new connection.
//
//   auto tls = transport::BuildTLSSettings(cert_path, key_path, ca_path);
//   if (!tls) return base::Wrap("building TLS config", tls.error());
//   auto client = transport::HTTPClient::New({.tls = *tls});
//   if (!client) return client.error();
//   transport::HTTPRequest req{.method = "POST", .url = base_url + "/heartbeat", .body = json};
//   req.headers.emplace_back("Content-Type", "application/json");
//   auto resp = (*client)->Do(ctx, req, /*max_body=*/1 << 20);
//   if (!resp) return resp.error();   // `Post "https://core/heartbeat": <reason>`
//   if (resp->status != 200) ...      // any status is a response, not an error
//
// A client is safe for concurrent use from many threads; requests never hold a lock while they run.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

// OpenSSL's context type, for callers that make raw TLS connections with the same settings.
struct ssl_ctx_st;

namespace tarnwick::transport {

namespace internal {
struct HTTPConn;
struct HTTPPool;
}  // namespace internal

// The trust roots of a TLS settings value (an OpenSSL certificate store, shared read-only).
struct TrustStore;

struct TLSSettings {
  // Set (both) when a client certificate is presented: read from these files at each handshake
  // the server asks for one.
  std::string cert_file{};
  std::string key_file{};
  // The CA bundle whose certificates were added to the system roots; empty when none was used.
  std::string ca_file{};
  // Never null in values made by BuildTLSSettings / SystemRootsTLSSettings.
  std::shared_ptr<const TrustStore> trust{};

  bool HasClientCert() const { return !cert_file.empty() && !key_file.empty(); }
};

// Builds the settings of the agent's Core link:
// - TLS 1.2 or later; the server's chain verified against the roots and its name against the host;
// - roots: when `ca_file` is set and exists, the system roots plus every PEM certificate in it
//   (other content skipped; a file without certificates leaves the system roots alone; the file's
//   certificates alone when the system roots cannot be loaded); otherwise the system roots;
// - a client certificate only when `cert_file` and `key_file` are both set and `cert_file` exists;
//   the pair is loaded here once.
// Errors: "loading client cert: <cause>" (a mismatched pair's cause contains "private key does not
// match public key"), "reading CA file: <cause>".
[[nodiscard]] base::Result<std::shared_ptr<const TLSSettings>> BuildTLSSettings(std::string_view cert_file,
                                                                               std::string_view key_file,
                                                                               std::string_view ca_file);

// System roots only, no client certificate.
[[nodiscard]] base::Result<std::shared_ptr<const TLSSettings>> SystemRootsTLSSettings();

// The same trust roots as PEM text, for TLS stacks that take their roots that way (gRPC, whose
// empty roots mean its own bundle, not the system's): every certificate of the system roots file
// (OpenSSL's default file, or the file $SSL_CERT_FILE names) followed by every certificate of
// `ca_file` when it is set and exists. Certificates only; other content is dropped. Errors:
// "reading CA file: <cause>", "no trust roots found" when neither source holds a certificate.
[[nodiscard]] base::Result<std::string> TrustRootsPEM(std::string_view ca_file);

// Loads and checks a certificate/key pair from PEM files (the certificate file may hold a chain).
// Error texts: "open <path>: no such file or directory", "tls: failed to find any PEM data in
// certificate input", "tls: failed to find any PEM data in key input", "tls: failed to parse
// private key", "tls: private key does not match public key".
[[nodiscard]] base::Error CheckKeyPair(const std::string& cert_file, const std::string& key_file);

// Applies `tls` to an OpenSSL client context: minimum version, trust roots, peer verification, no
// renegotiation, and the per-handshake client certificate loader. The context keeps `tls` alive.
// The caller still has to set the host name to verify (SSL_set1_host) and SNI on each SSL.
// A pair that fails to load at a handshake fails it; the load error is put on OpenSSL's error
// queue as the reason's data.
[[nodiscard]] base::Error ConfigureSSLContext(ssl_ctx_st* ctx, std::shared_ptr<const TLSSettings> tls);

// Initialises libcurl once for the process (thread-safe; HTTPClient::New calls it). Calling it from
// main before threads start is cheap and harmless.
void EnsureCurlInitialized();

struct HTTPClientOptions {
  // Null: system roots only, no client certificate.
  std::shared_ptr<const TLSSettings> tls{};
  // When false the proxy environment (http_proxy, https_proxy, ...) is ignored.
  bool use_proxy_env = false;
  // Time limit of one request: connection, handshake, sending and reading the whole reply. The
  // context's deadline applies as well; zero means the context alone.
  base::Duration timeout = std::chrono::seconds(60);
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// Checks that `url` is an absolute http:// or https:// URL with a host and without control
// characters or blanks; the error reads `parse "<url>": <reason>`. Do() runs the same check, so a
// caller needs this only to tell a request that cannot be formed from one that failed.
[[nodiscard]] base::Error ValidateURL(std::string_view url);

// True when `v` can be sent as a header field value: no control character but tab, no DEL.
bool IsValidHeaderValue(std::string_view v);

struct HTTPRequest {
  std::string method = "GET";
  std::string url{};  // http:// or https:// only
  // Sent in this order. Names and values holding CR, LF or NUL are refused; so are names that are
  // not HTTP tokens.
  HTTPHeaders headers{};
  std::string body{};  // sent with its length whenever non-empty (and, empty, for POST/PUT/PATCH)
};

struct HTTPResponse {
  int status = 0;
  // Header lines of the final response, names as the server wrote them, in order.
  HTTPHeaders headers{};
  // At most `max_body` bytes of the body.
  std::string body{};
  // True when the server sent more than `max_body` bytes: `body` holds the first `max_body`
  // bytes, the rest was not read and the connection was closed.
  bool truncated = false;

  // Value of the first header with this name (case-insensitive), or nullptr.
  const std::string* Header(std::string_view name) const;
};

class HTTPClient {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<HTTPClient>> New(HTTPClientOptions options);

  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request over HTTP/1.1 and reads the reply: no redirects followed, no retries. Any
  // reply is a response (4xx and 5xx included). The body is read up to `max_body` bytes and then
  // cut (see HTTPResponse::truncated). Errors name the request:
  //   `Post "https://core/x": <reason>`          reason from curl or the TLS layer
  //   `Post "https://core/x": context canceled`  (base::IsCanceled holds; also deadline exceeded)
  // Cancelling `ctx` stops a transfer in flight at once. Safe to call from many threads.
  [[nodiscard]] base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req, size_t max_body);

  // Closes the kept-alive connections not in use now, and those in use when their request ends;
  // the next request opens a new connection (and presents the client certificate now on disk).
  void CloseIdleConnections();

  const HTTPClientOptions& options() const { return options_; }

 private:
  explicit HTTPClient(HTTPClientOptions options);
  std::unique_ptr<internal::HTTPConn> take();
  void give(std::unique_ptr<internal::HTTPConn> conn);

  HTTPClientOptions options_;
  std::unique_ptr<internal::HTTPPool> pool_;
};

// As HTTPClient::Do, following up to `max_redirects` redirects (301, 302, 303, 307, 308) the way
// a browser does: 301, 302 and 303 turn a POST into a GET without body, 307 and 308 repeat the
// request as it was. Only HTTPS to HTTPS: a redirect from or to another scheme, one without a
// Location, and one past the limit are errors (`Get "<url>": stopped after N redirects`, ...).
// The response is the final one.
[[nodiscard]] base::Result<HTTPResponse> DoFollowingRedirects(HTTPClient& client, const base::Context& ctx,
                                                             HTTPRequest req, size_t max_body,
                                                             int max_redirects = 10);

// `ref` (an absolute URL, "//host/path", "/path" or a relative path) resolved against the absolute
// URL `base`; query and fragment of `base` are dropped.
std::string ResolveReference(std::string_view base, std::string_view ref);

}  // namespace tarnwick::transport
