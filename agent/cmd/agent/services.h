// The makers of the components start-up wires in beside the Core link: the web UI, its
// certificate manager, the tunnel's key set verifier and the tunnel client.
//
// A build carries them or not; start-up asks DefaultServices() and, where a maker is missing, says
// so once in the log and starts neither the web UI nor the tunnel. Tests hand in their own.
#pragma once

#include "agent/internal/tunnel/tunnel.h"
#include "agent/internal/webui/webui.h"
#include "agent/internal/webuicert/webuicert.h"

namespace tarnwick::cmd {

struct Services {
  webuicert::NewFunc new_webui_cert;
  webui::NewFunc new_webui;
  tunnel::NewAuthJWKSVerifierFunc new_jwks_verifier;
  tunnel::NewFunc new_tunnel;

  bool HasWebUI() const { return static_cast<bool>(new_webui_cert) && static_cast<bool>(new_webui); }
  bool HasTunnel() const { return static_cast<bool>(new_jwks_verifier) && static_cast<bool>(new_tunnel); }
};

// What this build carries: the web UI with its certificate manager, and the reverse tunnel.
inline Services DefaultServices() {
  Services s;
  s.new_webui_cert = &webuicert::New;
  s.new_webui = &webui::New;
  s.new_jwks_verifier = &tunnel::NewAuthJWKSVerifier;
  s.new_tunnel = &tunnel::New;
  return s;
}

}  // namespace tarnwick::cmd
