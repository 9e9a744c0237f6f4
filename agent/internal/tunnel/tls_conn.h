// The tunnel's TLS connection to the broker: TCP dial and handshake within one time limit, the
// broker verified for the target's server name (or the host of its address) against the roots of
// the agent's TLS settings, the agent's client certificate presented.
//
// The connection is read by one thread and written by another at the same time (the yamux reader
// and writer); the OpenSSL object is only touched under a lock, never while waiting on the socket.
#pragma once

#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/transport/http.h"
#include "agent/internal/tunnel/yamux.h"

namespace tarnwick::tunnel {

struct DialTarget {
  std::string addr;         // host:port
  std::string server_name;  // empty: the host part of addr
};

// Errors: "dial tcp <addr>: <cause>", "tls handshake with <addr>: <cause>", "i/o timeout".
[[nodiscard]] base::Result<std::unique_ptr<yamux::Conn>> DialTLS(const DialTarget& target,
                                                                 std::shared_ptr<const transport::TLSSettings> tls,
                                                                 base::Duration timeout);

}  // namespace tarnwick::tunnel
