// Inside the jobworker package: the worker's state, the job log, and the pieces the flows share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/base/secret_mask.h"
#include "agent/internal/jobworker/jobworker.h"

namespace tarnwick::jobworker::internal {

// ---- Result bounds -----------------------------------------------------------------------

inline constexpr size_t kMaxLogLines = 200;
inline constexpr size_t kMaxLogLineBytes = 4096;
inline constexpr size_t kMaxErrorBytes = 2048;
inline constexpr const char* kTruncatedSuffix = "...[truncated]";

// The longest prefix of `s` of at most `limit` bytes that does not end inside a UTF-8 character.
size_t UTF8CutPoint(std::string_view s, size_t limit);
// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD, so the text can be
// written as JSON.
void SanitizeUTF8(std::string& s);
// Bounds a result before submission: 200 log lines (then "[truncated: N lines omitted]"), 4096
// bytes per line and 2048 bytes of error, cut without splitting a character and marked
// "...[truncated]". Every text of the result is also made valid UTF-8.
void TruncateResult(client::JobResult& r);

// ---- Texts -------------------------------------------------------------------------------

// The phrase, ": " and the error's text when there is one, then "; " and each detail trimmed,
// skipping details that are empty after trimming.
std::string DescribeFailure(std::string_view phrase, const base::Error& err, const std::vector<std::string>& details);
// The phrase, ": " and the error's text when there is one, then "; " and each detail as it is.
std::string JoinFailure(std::string_view phrase, const base::Error& err, const std::vector<std::string>& details);
// "stable" for "1.2.3" or "v1.2.3", else "beta".
std::string ChannelForVersion(std::string_view version);
// Direction of a policy from its name: "import", "export" or "".
std::string PolicyDirection(std::string_view name);
// A payload key's value when it is a JSON string, else "".
std::string PayloadString(const nlohmann::json& payload, const char* key);
// Decides the revert of a cancelled deploy: a refusal text, or nullopt when it may go ahead.
std::optional<std::string> EvalRevertGuard(const drivers::DiffResult& diff, const base::Error& fetch_err,
                                           const base::Error& diff_err);

// ---- Secrets -----------------------------------------------------------------------------

using base::kSecretMask;
using base::SecretMask;

// ---- The job's log -----------------------------------------------------------------------

// A job's log lines: each line goes into the result and, unless it is result-only, into the
// process log at info with the job's ID. Secret values are hidden before either.
class JobLog {
 public:
  JobLog(const base::Logger& log, std::string job_id) : log_(log), job_id_(std::move(job_id)) {}

  void Line(std::string line);
  template <class... Args>
  void Linef(fmt::format_string<Args...> f, Args&&... args) {
    Line(fmt::format(f, std::forward<Args>(args)...));
  }
  // Appended to the result only (lines copied from a driver's result into a deploy's log).
  void ResultOnly(std::string line);

  SecretMask& mask() { return mask_; }
  const SecretMask& mask() const { return mask_; }
  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  const base::Logger& log_;
  std::string job_id_;
  SecretMask mask_;
  std::vector<std::string> lines_;
};

// ---- The worker --------------------------------------------------------------------------

// One router's admission queue. Jobs take their place when they are polled and are admitted
// strictly in that order: at most four shared jobs at once, or one exclusive job alone. A job
// that cannot be admitted holds up everything queued after it, so exclusive jobs run in the order
// they were polled, shared jobs polled before a waiting exclusive job are not overtaken by it, and
// later ones wait behind it.
class RouterGate {
 public:
  static constexpr int kMaxShared = 4;

  struct Ticket {
    bool shared;
    bool admitted = false;
  };

  // Takes the next place in the queue.
  std::shared_ptr<Ticket> Join(bool shared);
  // Waits for the ticket's turn. A shared job gives up when `ctx` ends first (false, its place
  // given up); an exclusive job waits as long as it takes and always returns true.
  bool Wait(const base::Context& ctx, const std::shared_ptr<Ticket>& t);
  // Ends an admitted ticket's hold on the router.
  void Leave(const Ticket& t);

 private:
  // Admits tickets from the front of the queue while the head can run.
  void AdmitLocked();

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<std::shared_ptr<Ticket>> queue_;
  int shared_holders_ = 0;
  bool exclusive_held_ = false;
};

// Counts running jobs; the upgrade waits for zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  int64_t Count();
  // True when the count reached zero before `deadline` and before `ctx` ended.
  bool WaitZero(const base::Context& ctx, base::TimePoint deadline);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t n_ = 0;
};

// A flow's router as the registry has it, with a fresh driver for its platform.
struct RouterStart {
  router::RouterEntry entry;
  std::unique_ptr<drivers::Driver> driver;
};

// The shared first steps of the four peer flows, when they got as far as the driver.
struct PeerStart : RouterStart {
  std::string peer;
};

// Whether a failed first step writes its "ERROR: ..." line before the flow returns.
enum class FailureLines { kLogged, kSilent };

class Session;

// What one job's flow works with.
struct JobEnv {
  base::Context ctx;     // the job's time-limited context
  base::Context worker;  // the worker's context
  JobLog log;
};

}  // namespace tarnwick::jobworker::internal

namespace tarnwick::jobworker {

struct Worker::Impl {
  Impl(Settings s, std::shared_ptr<router::Registry> r, std::shared_ptr<CoreOps> c, base::Logger l,
       DriverFactory d)
      : settings(std::move(s)), reg(std::move(r)), core(std::move(c)), log(std::move(l)), drivers(std::move(d)) {}

  const Settings settings;
  const std::shared_ptr<router::Registry> reg;
  const std::shared_ptr<CoreOps> core;
  const base::Logger log;
  const DriverFactory drivers;

  // Held while looking at `draining`, polling and counting the polled job, and while setting
  // `draining`: a job polled before the drain began is counted before the drain waits.
  std::mutex drain_mu;
  std::atomic<bool> draining{false};
  internal::WaitGroup inflight;

  // Serialises the refreshes made for unknown routers; `last_refresh` is when the last began.
  std::mutex refresh_mu;
  std::optional<base::TimePoint> last_refresh;

  std::mutex gates_mu;
  std::map<std::string, std::unique_ptr<internal::RouterGate>, std::less<>> router_gates;

  // Job tasks; finished ones are joined and dropped at each start.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu;
  std::list<Task> tasks;

  void Run(const base::Context& ctx);
  base::Error PollAndExecute(const base::Context& ctx);
  void StartTask(std::function<void()> fn);
  void JoinAll();

  // Runs a job whose place at its router's gate was taken when it was polled.
  void RunJob(const base::Context& ctx, const client::Job& job, internal::RouterGate& gate,
              std::shared_ptr<internal::RouterGate::Ticket> ticket);
  internal::RouterGate& GateFor(const std::string& router_id);
  client::JobResult ExecuteJob(const base::Context& ctx, const client::Job& job);
  base::Duration JobTimeout(std::string_view operation) const;

  // The registry's entry for `router_id`; when it has none, refreshes the registry (rate-limited)
  // and looks once more.
  std::optional<router::RouterEntry> FindEntry(const base::Context& ctx, const std::string& router_id);

  // Connect helpers shared by the flows.
  base::Result<std::unique_ptr<drivers::Driver>> GetDriver(const std::string& platform) const;
  drivers::AuthProfile CredsForRouter(const std::string& router_id) const;
  drivers::Target TargetFor(const client::Job& job, const router::RouterEntry& entry) const;
  // Finds the job's router and makes the driver for its platform. A failure gives the failed
  // result: `not_found` when the registry lacks the router, else the driver error's text; with
  // kLogged each first writes its line ("ERROR: no router entry found for router <id>",
  // "ERROR: unsupported platform <platform>").
  std::expected<internal::RouterStart, client::JobResult> FindRouter(internal::JobEnv& env, const client::Job& job,
                                                                     std::string_view not_found,
                                                                     internal::FailureLines lines);
  // Hands the driver of `start` to the session and connects it to the job's router with `auth`.
  // A failure gives the failed result with the error's text, with kLogged after the line
  // "ERROR: connect failed: <err>".
  std::optional<client::JobResult> ConnectRouter(internal::JobEnv& env, internal::Session& session,
                                                 const client::Job& job, internal::RouterStart& start,
                                                 const drivers::AuthProfile& auth, internal::FailureLines lines);
  // The first steps of the flows that need nothing but the router: FindRouter, the line
  // "Connecting to <host> (<platform>)", then ConnectRouter with the router's credentials.
  std::optional<client::JobResult> ReachRouter(internal::JobEnv& env, internal::Session& session,
                                               const client::Job& job, std::string_view not_found,
                                               internal::FailureLines lines);
  // Sends a job's result to Core; an exception thrown by the client becomes the error.
  [[nodiscard]] base::Error SubmitResult(const base::Context& ctx, const client::Job& job,
                                         const client::JobResult& result);

  // Flows. Each returns the result without its logs; ExecuteJob adds the job log.
  client::JobResult ExecuteDeploy(internal::JobEnv& env, const client::Job& job);
  client::JobResult ExecuteHealthCheck(internal::JobEnv& env, const client::Job& job);
  client::JobResult ExecutePrefixQuery(internal::JobEnv& env, const client::Job& job);
  client::JobResult ExecuteAdvertisedPrefixQuery(internal::JobEnv& env, const client::Job& job);
  client::JobResult ExecuteNeighborDetail(internal::JobEnv& env, const client::Job& job);
  client::JobResult ExecuteResetSession(internal::JobEnv& env, const client::Job& job);
  std::expected<internal::PeerStart, client::JobResult> StartPeerFlow(internal::JobEnv& env, const client::Job& job);
  client::JobResult ExecutePullConfig(internal::JobEnv& env, const client::Job& job);
  client::JobResult ExecutePullConfigDetail(internal::JobEnv& env, const client::Job& job);

  // The upgrade job: the result and whether the drain completed.
  std::pair<client::JobResult, bool> ExecuteAgentUpgrade(const base::Context& ctx, const client::Job& job);
  void RunAgentUpgrade(const base::Context& ctx, const client::Job& job);
  void ExitProcess(int status) const;
};

namespace internal {

// The driver of one job: Disconnect runs on every way out once Connect succeeded. The steps that
// put the router back in order (Rollback, Disconnect) always get a fresh context of their own,
// bounded by the safety timeout and derived from the worker's, so a job limit that is about to
// expire cannot cut them short.
class Session {
 public:
  Session(JobEnv& env, base::Duration safety_timeout) : lease_(env.ctx, env.worker, safety_timeout) {}

  // Takes the driver and connects it with the job's context.
  [[nodiscard]] base::Error Connect(std::unique_ptr<drivers::Driver> drv, const drivers::Target& target,
                                    const drivers::AuthProfile& auth) {
    return lease_.Connect(std::move(drv), target, auth);
  }
  // The driver; only after Connect.
  drivers::Driver* operator->() { return lease_.operator->(); }

  // The context for a safety step: a fresh one bounded by the safety timeout.
  std::pair<base::Context, base::CancelFunc> SafetyContext() const { return lease_.SafetyContext(); }

 private:
  drivers::Lease lease_;
};

client::JobResult Failed(std::string error);
// A "success" result with these validation results.
client::JobResult Success(nlohmann::json validation_results);

}  // namespace internal
}  // namespace tarnwick::jobworker
