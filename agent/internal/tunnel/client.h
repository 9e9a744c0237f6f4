// The reverse tunnel client: dials Core's broker over TLS with the agent's certificate, runs the
// yamux client side over that one connection, and serves every stream the broker opens as one
// HTTP connection through the capability handler. Reconnects after a growing delay.
//
//   auto c = tunnel::NewClient(std::move(cfg));
//   c->Run(ctx);                       // until ctx ends
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/tunnel/handler.h"
#include "agent/internal/tunnel/tls_conn.h"
#include "agent/internal/tunnel/tunnel.h"
#include "agent/internal/tunnel/yamux.h"

namespace tarnwick::tunnel {

// The targets of one dial round: every IPv6 then every IPv4 address of the hint (with the hint's
// server name, on the broker's port, 443 when it has none), then the broker address itself.
std::vector<DialTarget> dialTargets(const Config& cfg);

// "host:port" and "[v6]:port" split; nullopt when there is no port part or the text is malformed.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

class ClientImpl final : public Client {
 public:
  // Serves one accepted stream until it ends; runs in a task of its own.
  using StreamServer = std::function<void(const base::Context&, std::shared_ptr<yamux::Stream>)>;
  // Waits the back-off delay; false when the context ended first.
  using Sleeper = std::function<bool(const base::Context&, base::Duration)>;

  explicit ClientImpl(Config cfg);
  void Run(const base::Context& ctx) override;

  // For tests: what serves a stream (default: HTTP through the capability handler), how a delay
  // is waited, the session's multiplexer settings.
  StreamServer serve_stream;
  Sleeper sleep;
  yamux::Config mux;

  // One connection's life: dial, session, serving until the session ends.
  base::Error serveOnce(const base::Context& ctx);

 private:
  base::Error serveSession(const base::Context& ctx, const std::shared_ptr<yamux::Session>& s);

  Config cfg_;
  base::Logger log_;
  std::shared_ptr<webui::HTTPHandler> handler_;
};

std::shared_ptr<ClientImpl> NewClient(Config cfg);

}  // namespace tarnwick::tunnel
