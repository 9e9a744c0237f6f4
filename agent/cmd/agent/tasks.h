// The tasks start-up launches: one thread each, owned by the group that started it.
//
//   cmd::TaskGroup tasks(log);
//   tasks.Start("heartbeat", [=] { runHeartbeat(ctx, ...); });
//
// A task's body runs until its context is cancelled; an exception that escapes it is logged at
// error and ends only that task. Destroying the group joins every task, so cancel their context
// first. (The process itself ends with _Exit and never destroys the group.) WaitStopped lets the
// shutdown wait for every task started as a service before it logs its last line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/log.h"

namespace tarnwick::cmd {

class TaskGroup {
 public:
  explicit TaskGroup(base::Logger log) : log_(std::move(log)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A service is waited for by WaitStopped; a task that never ends on its own (the signal
  // watcher) is started with `service` false.
  void Start(std::string name, std::function<void()> body, bool service = true) {
    std::lock_guard<std::mutex> g(mu_);
    if (service) ++running_;
    threads_.emplace_back([this, log = log_, name = std::move(name), body = std::move(body), service] {
      try {
        body();
      } catch (const std::exception& e) {
        log.Error("task ended by an unexpected failure", {{"task", name}, {"err", e.what()}});
      } catch (...) {
        log.Error("task ended by an unexpected failure", {{"task", name}, {"err", "unknown exception"}});
      }
      if (!service) return;
      std::lock_guard<std::mutex> done(mu_);
      if (--running_ == 0) idle_.notify_all();
    });
  }

  // Waits until every service task returned, at most `limit`; false when some still run.
  bool WaitStopped(std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return threads_.size();
  }

 private:
  base::Logger log_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;  // service tasks not yet returned
  std::vector<std::jthread> threads_;
};

}  // namespace tarnwick::cmd
