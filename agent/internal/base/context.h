// Cancellation and deadlines shared by every task.
//
// A Context is a cheap handle to a shared cancellation state. A child made by WithCancel or
// WithTimeout is cancelled with its parent; cancelling the child leaves the parent alone. Done
// contexts report "context canceled" or "context deadline exceeded" through Err().
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(30));
//   auto guard = ctx.OnCancel([&] { ::shutdown(fd, SHUT_RDWR); });   // ends a blocked read
//   if (!ctx.SleepFor(std::chrono::seconds(1))) return ctx.Err();
//
// Deadlines are on the steady clock; a single timer thread fires them, so cancel callbacks also
// run when a deadline passes while nobody is looking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/internal/base/error.h"

namespace tarnwick::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Payload of the two context errors; test with IsCanceled / IsDeadlineExceeded.
struct ContextError {
  bool deadline = false;
};

Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"
bool IsCanceled(const Error& err);
bool IsDeadlineExceeded(const Error& err);

namespace internal {
struct ContextState;
struct TimerState;
}

// Removes its callback when destroyed (or on Release). Move-only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<internal::ContextState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : st_(std::move(o.st_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }
  // Unregisters; when the callback is running on another thread, waits for it to return.
  void Release();

 private:
  std::weak_ptr<internal::ContextState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  bool Done() const;
  // Ok while not done; then "context canceled" or "context deadline exceeded".
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (nullopt when there is none; zero or less when passed).
  std::optional<Duration> Remaining() const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread (or at once, on this
  // thread, when it is already done). `fn` must be quick and must not block on this context.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Sleeps for `d`; false when the context ended first.
  bool SleepFor(Duration d) const;
  bool SleepUntil(TimePoint t) const;
  // Blocks until the context is done.
  void Wait() const;

  // Waits on `cv` (with `lock` held) until `pred` holds or the context is done; returns pred().
  // Whoever makes `pred` true must notify `cv` while holding the same mutex.
  template <class Pred>
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    return WaitUntil(cv, lock, TimePoint::max(), pred);
  }
  // As WaitFor, giving up at `until` too.
  template <class Pred>
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint until,
                 Pred pred) const {
    if (pred()) return true;
    std::mutex* m = lock.mutex();
    // The callback takes the mutex, so register and unregister it without holding it.
    lock.unlock();
    CancelRegistration reg = OnCancel([&cv, m] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    lock.lock();
    while (!pred() && !Done()) {
      if (until == TimePoint::max()) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, until) == std::cv_status::timeout) {
        break;
      }
    }
    bool ok = pred();
    lock.unlock();
    reg.Release();
    lock.lock();
    return ok;
  }

  const std::shared_ptr<internal::ContextState>& state() const { return st_; }

 private:
  explicit Context(std::shared_ptr<internal::ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<internal::ContextState> st_;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
};

using CancelFunc = std::function<void()>;

// A child cancelled with the parent or by calling the returned function (idempotent).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled at `deadline` (or at the parent's, whichever is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Runs a callback once a set time passes, on the thread that fires deadlines. Made for a deadline
// that moves on often, as a connection's does between requests: setting a time no earlier than
// the one it already waits for takes only the timer's own lock, and the timer thread finds the
// new time when the old one comes. The callback must be quick and must not block on this timer.
//
//   base::Timer idle([&] { ::shutdown(fd, SHUT_RDWR); });
//   idle.Reset(base::Clock::now() + std::chrono::seconds(120));
//   ... idle.Stop();
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  // Stops the timer (see Stop).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The callback runs once at `at` (at once when it has passed), replacing the time set before.
  void Reset(TimePoint at);
  // The callback does not run until the next Reset; when it is running on another thread, waits
  // for it to return.
  void Stop();

 private:
  std::shared_ptr<internal::TimerState> st_;
};

// Cancels a context when destroyed: `ScopedCancel guard(cancel);`.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace tarnwick::base
