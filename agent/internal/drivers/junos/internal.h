// Small text helpers shared by the Junos reader files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/text.h"

namespace tarnwick::drivers::junos::detail {

inline std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

using base::IntOrZero;
using base::ParseInt64;

inline bool Contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

}  // namespace tarnwick::drivers::junos::detail
