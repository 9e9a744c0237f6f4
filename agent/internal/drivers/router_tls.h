// The TLS settings every driver uses towards routers' HTTPS and TLS services: the system's
// trusted roots plus one router CA bundle, TLS 1.2 or later, the router's name or address
// verified against its certificate.
//
//   drivers::SetRouterCABundle(options.router_ca_file);   // once, at start-up (tests: the test CA)
//   auto tls = drivers::RouterTLSSettings();
//   if (!tls) return tls.error();
//   auto client = transport::HTTPClient::New({.tls = *tls, .timeout = 300s});
//
// A bundle file that does not exist leaves the system roots alone.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/transport/http.h"

namespace tarnwick::drivers {

inline constexpr const char* kDefaultRouterCABundle = "/etc/tarnwick-agent/router-ca.pem";

// Sets the bundle path for the process (empty: system roots only). Call before drivers run;
// safe from any thread.
void SetRouterCABundle(std::string path);
std::string RouterCABundle();

// Settings for the current bundle, built once per bundle path and shared read-only.
[[nodiscard]] base::Result<std::shared_ptr<const transport::TLSSettings>> RouterTLSSettings();

}  // namespace tarnwick::drivers
