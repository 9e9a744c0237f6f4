// What the tunnel serves on every stream: the establish path, which turns a capability in the
// query into the capability cookie, and a capability check in front of the web UI's routes.
//
//   auto h = tunnel::BuildHandler(verifier, agent_id, ui->UIHandler());
//   webui::ServeConnection(ctx, bytes, *h, tunnel::StreamLimits(), {.tunnel = true});
//
// The capability is verified on every request and then removed (header and cookie) before the
// inner handler sees it; every refusal is a bare 401 whose text never carries the verifier's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/tunnel/tunnel.h"
#include "agent/internal/tunnel/yamux.h"
#include "agent/internal/webui/http.h"

namespace tarnwick::tunnel {

inline constexpr std::string_view kEstablishPath = "/__tunnel/establish";
inline constexpr std::string_view kCapCookie = "tarnwick_tunnel_cap";
inline constexpr std::string_view kCapHeader = "X-Tarnwick-Tunnel-Capability";

// HTTP limits on a tunnel stream.
inline webui::ServerLimits StreamLimits() {
  webui::ServerLimits l;
  l.read_timeout = std::chrono::seconds(60);
  l.read_header_timeout = std::chrono::seconds(10);
  l.write_timeout = std::chrono::seconds(60);
  l.idle_timeout = std::chrono::seconds(120);
  return l;
}

std::shared_ptr<webui::HTTPHandler> BuildHandler(std::shared_ptr<Verifier> verifier, std::string agent_id,
                                                 std::shared_ptr<webui::HTTPHandler> inner);

// Removes every cookie named `name`; the others end up in one "Cookie" header ("a=1; b=2"), or
// none when none is left.
void stripCookie(webui::Request& req, std::string_view name);

// A yamux stream as the web UI server's byte stream. Close ends our side and any blocked read.
class StreamBytes final : public webui::ByteStream {
 public:
  explicit StreamBytes(std::shared_ptr<yamux::Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf.data(), buf.size()); }
  base::Error Write(std::string_view data) override { return s_->Write(data); }
  void Close() override { s_->Shutdown(); }

 private:
  std::shared_ptr<yamux::Stream> s_;
};

}  // namespace tarnwick::tunnel
