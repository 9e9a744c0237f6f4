// The NETCONF connect step of the NETCONF drivers: the login from the credentials (key file or
// password), the dial bounded by the caller's context and a 30 s limit, and the error naming
// the router.
//
//   base::Result<std::unique_ptr<netconf::Session>> s = drivers::DialNetconf(ctx, target, auth);
//   if (!s) return s.error();   // "netconf connect to 192.0.2.1:830: ssh handshake: ..."
#pragma once

#include <chrono>
#include <memory>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/drivers/records.h"
#include "agent/internal/netconf/session.h"

namespace tarnwick::drivers {

// `target.port` must be set. Errors: those of ReadSSHLogin, and "netconf connect to
// <host>:<port>: <cause>".
[[nodiscard]] base::Result<std::unique_ptr<netconf::Session>> DialNetconf(
    const base::Context& ctx, const Target& target, const AuthProfile& auth,
    base::Duration timeout = std::chrono::seconds(30));

}  // namespace tarnwick::drivers
