/*
 * Connects to a host and port over TCP and returns the socket.
 */
#pragma once

#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tarnwick::rosapi {

base::Result<int> defaultDial(const base::Context& ctx, const std::string& host, int port);

}  // namespace tarnwick::rosapi
