// Helpers shared by this package's tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/base/codec.h"
#include "agent/internal/base/log.h"

namespace tarnwick::cmd::testsupport {

inline std::string Base64URL(std::string_view in) { return base::Base64URLEncode(in); }

// An unsigned token whose payload is `payload_json`.
inline std::string Token(const std::string& payload_json) {
  return Base64URL(R"({"alg":"none"})") + "." + Base64URL(payload_json) + ".sig";
}

// A logger into memory, and what it wrote.
struct Captured {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger log{sink};

  // "LEVEL message" of every line.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : sink->Records()) out.push_back(r["level"].get<std::string>() + " " + r["msg"].get<std::string>());
    return out;
  }
  // Waits up to `timeout` for a line with this message.
  bool WaitFor(const std::string& msg, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Find(msg).is_null()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The first line with this message (null JSON when none).
  nlohmann::ordered_json Find(const std::string& msg) const {
    for (const auto& r : sink->Records()) {
      if (r["msg"] == msg) return r;
    }
    return nullptr;
  }
};

}  // namespace tarnwick::cmd::testsupport
