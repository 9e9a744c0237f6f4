// Runs the real tarnwick-agent binary for end-to-end tests: arguments, environment and optionally
// another user; standard output and standard error captured line by line; bounded waits for a log
// line or the exit.
//
//   e2e::AgentProcess agent({"-config=" + path}, {{"CORE_URL", url}});
//   auto line = agent.WaitForLog("mTLS client initialized", 20s);
//   agent.Signal(SIGTERM);
//   EXPECT_EQ(agent.WaitExit(10s), 0);
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::e2e {

// The agent binary of this build.
std::string AgentBinary();

struct RunAs {
  uid_t uid;
  gid_t gid;
};

class AgentProcess {
 public:
  // Starts the binary with `args`. The environment is the test's own without CORE_URL,
  // WEB_UI_BIND and INVOCATION_ID, plus `env`. Standard input is /dev/null.
  AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::optional<RunAs> run_as = std::nullopt);
  // Kills the process if it still runs.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (128 + signal when killed), or -1 when it did not end within `timeout`.
  int WaitExit(std::chrono::milliseconds timeout);

  // The first JSON log line with this message (earlier ones included), waiting up to `timeout`.
  std::optional<nlohmann::json> WaitForLog(const std::string& msg, std::chrono::milliseconds timeout);
  // Every JSON log line so far.
  std::vector<nlohmann::json> Logs() const;
  // Whole streams so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void readLoop(int fd, std::string* into);

  pid_t pid_ = -1;
  int exit_status_ = -1;
  int pipes_at_end_ = 0;  // output pipes read to their end (under mu_)
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

}  // namespace tarnwick::e2e
