// The poll loop, the per-router gates, dispatch with time limits, and submission.
#include "agent/internal/jobworker/jobworker.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

#include "agent/internal/config/config.h"
#include "agent/internal/jobworker/internal.h"

namespace tarnwick::jobworker {
namespace {

// Caps one call of PollAndExecute at twenty polls, so a long backlog is handed out over several
// ticks rather than in one unbroken run.
constexpr int kMaxPollsPerTick = 20;

// Operations that may share a router with one another. An operation missing from this set, such as
// pull_config or an unrecognised name, gets an exclusive ticket in PollAndExecute.
const std::set<std::string, std::less<>>& SharedOperations() {
  static const std::set<std::string, std::less<>> ops = {"health_check", "prefix_query", "advertised_prefix_query",
                                                         "neighbor_detail"};
  return ops;
}

}  // namespace

// Fills in just the fields the configuration supplies. The others, among them the time limit
// override, the registry refresh and the exit hook, keep whatever Settings initialises them to.
Settings SettingsFromConfig(const config::Config& cfg, std::string agent_version) {
  Settings s;
  s.poll_interval_seconds = cfg.poll_interval_seconds;
  s.agent_id = cfg.agent_id;
  s.auth_file = cfg.auth_file;
  s.demo_mode = cfg.demo_mode;
  s.agent_version = std::move(agent_version);
  return s;
}

// ---- Worker ------------------------------------------------------------------------------

Worker::Worker(Settings settings, std::shared_ptr<router::Registry> reg, std::shared_ptr<CoreOps> core,
               base::Logger log, DriverFactory drivers)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(reg), std::move(core), std::move(log),
                                   std::move(drivers))) {}

// Job tasks hold a raw pointer to Impl and references to its gates, so they have to be joined
// before impl_ is released.
Worker::~Worker() { impl_->JoinAll(); }

void Worker::Run(const base::Context& ctx) { impl_->Run(ctx); }

base::Error Worker::PollAndExecute(const base::Context& ctx) { return impl_->PollAndExecute(ctx); }

// Run returns without joining the tasks it started, so a caller that needs them finished has to
// wait here.
void Worker::WaitForJobs() { impl_->JoinAll(); }

bool Worker::Draining() const { return impl_->draining.load(); }

// ---- Poll loop ---------------------------------------------------------------------------

void Worker::Impl::Run(const base::Context& ctx) {
  // A zero or negative setting falls back to ten seconds.
  int interval = settings.poll_interval_seconds > 0 ? settings.poll_interval_seconds : 10;
  log.Info("job worker started", {{"poll_interval_seconds", interval}});
  base::TimeSource& clock = settings.clock ? *settings.clock : base::RealTime();
  base::Ticker ticker(clock, std::chrono::seconds(interval));
  while (ticker.Wait(ctx)) {
    // Skips the tick instead of leaving the loop, so Run still ends only through the ticker's
    // context.
    if (draining.load()) continue;
    // A failed poll is logged and the loop carries on, which makes the next tick the retry.
    if (base::Error err = PollAndExecute(ctx); !err.ok()) log.Error("job execution error", {{"err", err}});
  }
  log.Info("job worker stopping");
}

base::Error Worker::Impl::PollAndExecute(const base::Context& ctx) {
  for (int i = 0; i < kMaxPollsPerTick; ++i) {
    // Checking `draining`, polling and counting the job happen under drain_mu, and the upgrade
    // sets `draining` under it too: every job this round hands out is either counted before a
    // drain starts waiting or never polled.
    std::lock_guard<std::mutex> lock(drain_mu);
    // Checked again in each round because the lock is released between rounds, and a drain may
    // have begun since the last one.
    if (draining.load()) return {};
    auto polled = core->PollJob(ctx);
    // Jobs started by earlier rounds of this call keep running; the error ends only the polling.
    if (!polled) return base::Wrap("polling", polled.error());
    if (!*polled) return {};
    client::Job job = std::move(**polled);
    log.Info("received job", {{"job_id", job.job_id}, {"router_id", job.router_id}, {"operation", job.operation}});
    // The upgrade is neither counted in `inflight` nor queued at a gate. It waits for that count
    // to reach zero, so counting itself would keep it waiting for its own end.
    if (job.operation == "agent_upgrade") {
      StartTask([this, ctx, job = std::move(job)] { RunAgentUpgrade(ctx, job); });
    } else {
      // Counted before the task exists. Were the task to do the counting, a drain could see zero
      // between the poll and the thread's first step.
      inflight.Add();
      // The place at the router's gate is taken now, so the router's jobs run in poll order.
      internal::RouterGate& gate = GateFor(job.router_id);
      // Join runs here on the polling thread, since threads may start in any order. It has to come
      // before the lambda below, which moves `job` away.
      auto ticket = gate.Join(SharedOperations().contains(job.operation));
      StartTask([this, ctx, job = std::move(job), &gate, ticket = std::move(ticket)] {
        RunJob(ctx, job, gate, ticket);
      });
    }
  }
  return {};
}

// Runs `fn` on its own thread and first clears out tasks that have finished, so the list doesn't
// grow with the worker's age. PollAndExecute calls this while holding drain_mu, so it must not
// wait for a running task, which might need that lock.
void Worker::Impl::StartTask(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(tasks_mu);
  for (auto it = tasks.begin(); it != tasks.end();) {
    // The flag is set after `fn` has returned, so this join waits only for the thread's last few
    // steps.
    if (it->done->load()) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread and the list entry share the flag, so it stays valid for whichever of them lets go
  // last.
  tasks.push_back(Task{std::jthread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                       }),
                       done});
}

void Worker::Impl::JoinAll() {
  // A job may start no others, but the upgrade task and the poll loop are done with by now.
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard<std::mutex> lock(tasks_mu);
      if (tasks.empty()) return;
      // The batch is taken out under the lock but joined outside it, so a task that calls
      // StartTask meanwhile doesn't deadlock. The loop then picks up what was added, and returns
      // once it finds the list empty.
      batch.swap(tasks);
    }
    for (Task& t : batch) t.thread.join();
  }
}

// ---- One job -----------------------------------------------------------------------------

internal::RouterGate& Worker::Impl::GateFor(const std::string& router_id) {
  // Gates are created on first use and not erased here, and each lives in its own allocation. The
  // reference handed to a job therefore stays valid while other routers are added.
  std::lock_guard<std::mutex> lock(gates_mu);
  auto it = router_gates.find(router_id);
  if (it == router_gates.end()) it = router_gates.emplace(router_id, std::make_unique<internal::RouterGate>()).first;
  return *it->second;
}

void Worker::Impl::RunJob(const base::Context& ctx, const client::Job& job, internal::RouterGate& gate,
                          std::shared_ptr<internal::RouterGate::Ticket> ticket) {
  // Counted by the poll round before this task started.
  struct Uncount {
    internal::WaitGroup& wg;
    ~Uncount() { wg.Done(); }
  } uncount{inflight};

  // Shutdown while a shared job waits at its gate: the job is dropped silently.
  if (!gate.Wait(ctx, ticket)) return;
  // Declared after the wait, because a ticket that gave up has already returned its place and must
  // not leave twice. Destructors run in reverse order, so the gate is released before the job is
  // uncounted, and both happen after submission. The next exclusive job on this router therefore
  // starts only once this result has been sent or has failed to send.
  struct Release {
    internal::RouterGate& gate;
    const internal::RouterGate::Ticket& ticket;
    ~Release() { gate.Leave(ticket); }
  } release{gate, *ticket};

  client::JobResult result = ExecuteJob(ctx, job);
  // Runs after ExecuteJob has masked the texts. Cutting first could split a secret and leave a
  // fragment the mask no longer matches.
  internal::TruncateResult(result);
  // Uses the worker's context, not the job's limited one, so a job that used up its time can still
  // report its result.
  if (base::Error err = SubmitResult(ctx, job, result); !err.ok()) {
    log.Error("submitting job result", {{"job_id", job.job_id}, {"err", err}});
  } else {
    log.Info("job complete", {{"job_id", job.job_id}, {"status", result.status}});
  }
}

base::Error Worker::Impl::SubmitResult(const base::Context& ctx, const client::Job& job,
                                       const client::JobResult& result) {
  // An exception leaving a task's thread function would terminate the process, so it is turned
  // into an ordinary error here.
  try {
    return core->SubmitJobResult(ctx, settings.agent_id, job.job_id, result);
  } catch (const std::exception& e) {
    return base::Errorf("{}", e.what());
  }
}

base::Duration Worker::Impl::JobTimeout(std::string_view operation) const {
  using std::chrono::seconds;
  // A positive override replaces the limit of every operation. Otherwise unlisted operations,
  // deploys included, get 600 seconds.
  if (settings.job_timeout_override > base::Duration::zero()) return settings.job_timeout_override;
  if (operation == "health_check" || operation == "reset_session") return seconds(30);
  if (operation == "prefix_query" || operation == "advertised_prefix_query" || operation == "neighbor_detail") {
    return seconds(60);
  }
  if (operation == "pull_config" || operation == "pull_config_detail") return seconds(300);
  return seconds(600);
}

client::JobResult Worker::Impl::ExecuteJob(const base::Context& ctx, const client::Job& job) {
  // The clock starts here, after the gate has admitted the job, so time spent queueing doesn't
  // count against the limit.
  auto [job_ctx, cancel] = base::WithTimeout(ctx, JobTimeout(job.operation));
  base::ScopedCancel release(cancel);
  internal::JobEnv env{job_ctx, ctx, internal::JobLog(log, job.job_id)};

  using Flow = client::JobResult (Impl::*)(internal::JobEnv&, const client::Job&);
  // The deploy flow is the fallback: any operation name not matched below runs as a deploy. A new
  // operation needs a branch here, and a look at SharedOperations and JobTimeout.
  Flow flow = &Impl::ExecuteDeploy;
  const std::string& op = job.operation;
  if (op == "health_check") flow = &Impl::ExecuteHealthCheck;
  else if (op == "prefix_query") flow = &Impl::ExecutePrefixQuery;
  else if (op == "advertised_prefix_query") flow = &Impl::ExecuteAdvertisedPrefixQuery;
  else if (op == "neighbor_detail") flow = &Impl::ExecuteNeighborDetail;
  else if (op == "reset_session") flow = &Impl::ExecuteResetSession;
  else if (op == "pull_config") flow = &Impl::ExecutePullConfig;
  else if (op == "pull_config_detail") flow = &Impl::ExecutePullConfigDetail;

  client::JobResult result;
  try {
    result = (this->*flow)(env, job);
  } catch (const std::exception& e) {
    // `env` lives outside the try block, so the secrets registered and the lines logged before the
    // exception are still available. The text is masked at once because it goes to the process log
    // as well as into the result.
    std::string what = env.log.mask().Apply(e.what());
    log.Error("driver panicked during job", {{"job_id", job.job_id}, {"panic", what}});
    result = internal::Failed("driver panicked during job: " + what);
    env.log.Line("ERROR: " + result.error);
  } catch (...) {
    log.Error("driver panicked during job", {{"job_id", job.job_id}, {"panic", "unknown exception"}});
    result = internal::Failed("driver panicked during job: unknown exception");
    env.log.Line("ERROR: " + result.error);
  }
  // Lines were masked as they were written; the rest of the result is masked here.
  const internal::SecretMask& mask = env.log.mask();
  result.logs = env.log.Take();
  result.error = mask.Apply(std::move(result.error));
  for (std::string& w : result.warnings) w = mask.Apply(std::move(w));
  mask.ApplyJSON(result.validation_results);
  return result;
}

// ---- Reaching the router -----------------------------------------------------------------

base::Result<std::unique_ptr<drivers::Driver>> Worker::Impl::GetDriver(const std::string& platform) const {
  return jobworker::GetDriver(drivers, settings.demo_mode, platform);
}

std::optional<router::RouterEntry> Worker::Impl::FindEntry(const base::Context& ctx, const std::string& router_id) {
  if (auto entry = reg->Find(router_id)) return entry;
  if (!settings.refresh_registry) return std::nullopt;
  {
    // Held through the refresh itself, so several jobs with unknown routers cause one refresh and
    // not one each.
    std::lock_guard<std::mutex> lock(refresh_mu);
    // A job that waited here while another refreshed looks at the refreshed registry first.
    if (auto entry = reg->Find(router_id)) return entry;
    base::TimePoint now = base::Clock::now();
    if (last_refresh && now - *last_refresh < settings.registry_refresh_min_interval) return std::nullopt;
    // Set before the call, so a failed refresh also counts towards the minimum interval. With an
    // interval of 60 seconds, a failure at second 0 means a lookup at second 30 returns nullopt
    // without trying again.
    last_refresh = now;
    if (base::Error err = settings.refresh_registry(ctx); !err.ok()) {
      log.Warn("router registry refresh for an unknown router failed", {{"router_id", router_id}, {"err", err}});
    }
  }
  // Looks again even after a failed refresh, since the registry may hold the entry by now.
  return reg->Find(router_id);
}

drivers::AuthProfile Worker::Impl::CredsForRouter(const std::string& router_id) const {
  return jobworker::CredsForRouter(settings.auth_file, settings.known_hosts_file, router_id, log);
}

drivers::Target Worker::Impl::TargetFor(const client::Job& job, const router::RouterEntry& entry) const {
  return drivers::Target{job.router_id, entry.host, entry.port, entry.platform, entry.transport};
}

std::expected<internal::RouterStart, client::JobResult> Worker::Impl::FindRouter(internal::JobEnv& e,
                                                                                 const client::Job& job,
                                                                                 std::string_view not_found,
                                                                                 internal::FailureLines lines) {
  const bool logged = lines == internal::FailureLines::kLogged;
  std::optional<router::RouterEntry> entry = FindEntry(e.ctx, job.router_id);
  if (!entry) {
    if (logged) e.log.Linef("ERROR: no router entry found for router {}", job.router_id);
    return std::unexpected(internal::Failed(std::string(not_found)));
  }
  auto drv = GetDriver(entry->platform);
  if (!drv) {
    if (logged) e.log.Linef("ERROR: unsupported platform {}", entry->platform);
    return std::unexpected(internal::Failed(drv.error().Message()));
  }
  // The entry is moved only here, after its platform has been used to choose the driver and word
  // the error.
  return internal::RouterStart{std::move(*entry), std::move(*drv)};
}

std::optional<client::JobResult> Worker::Impl::ConnectRouter(internal::JobEnv& e, internal::Session& session,
                                                             const client::Job& job, internal::RouterStart& start,
                                                             const drivers::AuthProfile& auth,
                                                             internal::FailureLines lines) {
  // Ownership of the driver passes to the session, leaving `start.driver` null. The entry stays
  // usable, but the same `start` can't be connected twice.
  base::Error err = session.Connect(std::move(start.driver), TargetFor(job, start.entry), auth);
  if (err.ok()) return std::nullopt;
  if (lines == internal::FailureLines::kLogged) e.log.Linef("ERROR: connect failed: {}", err);
  return internal::Failed(err.Message());
}

std::optional<client::JobResult> Worker::Impl::ReachRouter(internal::JobEnv& e, internal::Session& session,
                                                           const client::Job& job, std::string_view not_found,
                                                           internal::FailureLines lines) {
  auto start = FindRouter(e, job, not_found, lines);
  if (!start) return std::move(start.error());
  // Written whatever `lines` says; that setting governs only the ERROR lines.
  e.log.Linef("Connecting to {} ({})", start->entry.host, start->entry.platform);
  return ConnectRouter(e, session, job, *start, CredsForRouter(job.router_id), lines);
}

void Worker::Impl::ExitProcess(int status) const {
  if (settings.exit_process) {
    settings.exit_process(status);
    // A supplied hook may return, so callers can't assume that control ends here.
    return;
  }
  // _Exit runs no destructors or exit handlers, so threads still running don't see globals torn
  // down. It need not flush stdio either, hence the explicit flush.
  std::fflush(stdout);
  std::_Exit(status);
}

namespace internal {

std::shared_ptr<RouterGate::Ticket> RouterGate::Join(bool shared) {
  std::lock_guard<std::mutex> lock(mu_);
  auto t = std::make_shared<Ticket>(Ticket{shared});
  queue_.push_back(t);
  // A ticket that can run at once is admitted here, and its Wait then returns without blocking.
  AdmitLocked();
  return t;
}

bool RouterGate::Wait(const base::Context& ctx, const std::shared_ptr<Ticket>& t) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!t->shared) {
    // `ctx` is ignored, so shutdown doesn't drop a queued exclusive job, and JoinAll waits until
    // it has had its turn.
    cv_.wait(lock, [&] { return t->admitted; });
    return true;
  }
  // Admission alone isn't enough: if the context has ended as well, the job gives up. It then
  // holds one of the shared slots, which has to be handed back, whereas a job not yet admitted
  // only leaves the queue.
  if (ctx.WaitFor(cv_, lock, [&] { return t->admitted; }) && !ctx.Done()) return true;
  if (t->admitted) {
    --shared_holders_;
  } else {
    queue_.remove(t);
  }
  // Whoever queued behind this job may go now.
  AdmitLocked();
  return false;
}

void RouterGate::Leave(const Ticket& t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (t.shared) {
    --shared_holders_;
  } else {
    exclusive_held_ = false;
  }
  AdmitLocked();
}

void RouterGate::AdmitLocked() {
  bool admitted = false;
  // Stops at the first ticket that can't run, even if a later one could. Say shared A and B hold
  // the router and exclusive C, then shared D, are queued: C is blocked by the two holders, and D
  // waits although two slots are free. When A and B have left, C is admitted alone, and its Leave
  // lets D in.
  while (!queue_.empty()) {
    Ticket& t = *queue_.front();
    if (t.shared) {
      if (exclusive_held_ || shared_holders_ >= kMaxShared) break;
      ++shared_holders_;
    } else {
      if (exclusive_held_ || shared_holders_ > 0) break;
      exclusive_held_ = true;
    }
    // Set before the pop, which drops the queue's reference to the ticket.
    t.admitted = true;
    queue_.pop_front();
    admitted = true;
  }
  // Waiters share one condition variable but wait for different tickets, so waking just one could
  // pick a job whose turn hasn't come.
  if (admitted) cv_.notify_all();
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  // Waiters care only about zero, so other decrements wake nobody.
  if (--n_ <= 0) cv_.notify_all();
}

int64_t WaitGroup::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return n_;
}

bool WaitGroup::WaitZero(const base::Context& ctx, base::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return ctx.WaitUntil(cv_, lock, deadline, [this] { return n_ <= 0; });
}

}  // namespace internal
}  // namespace tarnwick::jobworker
