// One collection round: bounded concurrency, a time limit per router, no second collection of
// a router whose previous one has not returned.
#include "agent/internal/collector/collector.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "agent/internal/base/sync.h"
#include "agent/internal/base/text.h"
#include "agent/internal/config/config.h"

namespace tarnwick::collector {
namespace {

using std::chrono::seconds;

constexpr int kDefaultConcurrency = 4;
constexpr const char* kCancelledText = "state collection cancelled: agent shutting down";
// Bound for a Disconnect that follows a collection whose time limit has passed.
constexpr seconds kDisconnectTimeout{10};

std::string Now() { return base::FormatRFC3339(std::chrono::system_clock::now(), /*utc=*/false); }

CollectedRouterState Entry(const router::RouterEntry& e, std::string error) {
  CollectedRouterState r;
  r.router_id = e.router_id;
  r.platform = e.platform;
  r.collected_at = Now();
  r.error = std::move(error);
  return r;
}

bool HasDomainError(const drivers::DeviceState& st, std::string_view domain) {
  auto it = st.domain_errors.find(std::string(domain));
  return it != st.domain_errors.end() && !it->second.empty();
}

// Fixes up a collected state in place: uptime texts from seconds, and absent lists of collected
// domains made empty (a domain with a recorded error stays absent).
void normalise(drivers::DeviceState& st) {
  if (st.bgp_neighbors) {
    for (drivers::BGPNeighborState& n : *st.bgp_neighbors) {
      if (n.uptime.empty() && n.uptime_seconds > 0) n.uptime = drivers::FormatUptime(n.uptime_seconds);
    }
  }
  if (!st.bgp_neighbors && !HasDomainError(st, drivers::kDomainBGPNeighbors)) st.bgp_neighbors.emplace();
  if (!st.prefix_lists && !HasDomainError(st, drivers::kDomainPrefixLists)) st.prefix_lists.emplace();
  if (!st.policy_names && !HasDomainError(st, drivers::kDomainPolicyNames)) st.policy_names.emplace();
}

// The results of one round's collections, delivered by the collection tasks. A task abandoned at
// its time limit still delivers here; the round no longer looks.
struct Round {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::pair<size_t, CollectedRouterState>> done;  // (entry index, result)
};

// The collector's own worker threads. A thread is added only when every thread is busy (a
// collection abandoned at its limit keeps its thread until the driver returns); a thread idle
// for kIdleExit ends. Threads hold the pool, not the collector, and end once it is stopped.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr auto kIdleExit = std::chrono::minutes(10);

  void Submit(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() > static_cast<size_t>(idle_)) {
      std::thread([self = shared_from_this()] { self->Loop(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleExit, [&] { return !queue_.empty() || stop_; });
      --idle_;
      if (queue_.empty()) {
        if (stop_ || !woke) return;
        continue;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what the task held goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  bool stop_ = false;
};

}  // namespace

Settings SettingsFromConfig(const config::Config& cfg) {
  Settings s;
  s.collection_concurrency = cfg.collection_concurrency;
  s.collection_interval_seconds = cfg.collection_interval_seconds;
  s.auth_file = cfg.auth_file;
  s.demo_mode = cfg.demo_mode;
  return s;
}

struct Collector::Impl : std::enable_shared_from_this<Collector::Impl> {
  Impl(Settings s, std::shared_ptr<router::Registry> r, base::Logger l, drivers::DriverFactory d)
      : settings(std::move(s)), reg(std::move(r)), log(std::move(l)), drivers(std::move(d)) {}

  const Settings settings;
  const std::shared_ptr<router::Registry> reg;
  const base::Logger log;
  const drivers::DriverFactory drivers;
  CollectFunc collect_fn;
  base::Duration timeout_override{0};

  const std::shared_ptr<Pool> pool = std::make_shared<Pool>();

  // Router ID to the start of its collection that has not returned yet.
  std::mutex in_flight_mu;
  std::map<std::string, base::TimePoint, std::less<>> in_flight;

  int concurrency() const {
    return settings.collection_concurrency > 0 ? settings.collection_concurrency : kDefaultConcurrency;
  }

  base::Duration routerTimeout() const {
    if (timeout_override > base::Duration::zero()) return timeout_override;
    if (settings.collection_interval_seconds <= 0) return seconds(60);
    // Half the interval exactly: 25 s gives 12.5 s.
    base::Duration half = base::Duration(seconds(settings.collection_interval_seconds)) / 2;
    return std::clamp<base::Duration>(half, seconds(10), seconds(60));
  }

  using Credentials = std::shared_ptr<const base::Result<auth::AuthFile>>;

  std::vector<CollectedRouterState> CollectAll(const base::Context& ctx);
  // Starts the collection of entries[i] on the pool under `limited`; its result goes to `round`.
  void startCollection(const base::Context& limited, const router::RouterEntry& entry, size_t i,
                       const std::shared_ptr<Round>& round, const Credentials& creds);
  CollectedRouterState collectOne(const base::Context& ctx, const router::RouterEntry& entry,
                                  const base::Result<auth::AuthFile>& creds) const;
};

std::vector<CollectedRouterState> Collector::Impl::CollectAll(const base::Context& ctx) {
  const std::vector<router::RouterEntry> entries = reg->All();
  std::vector<CollectedRouterState> results(entries.size());
  if (entries.empty()) return results;

  // Routers still out from an earlier round are reported, not collected again.
  std::vector<size_t> todo;
  todo.reserve(entries.size());
  {
    std::lock_guard<std::mutex> lock(in_flight_mu);
    const base::TimePoint now = base::Clock::now();
    for (size_t i = 0; i < entries.size(); ++i) {
      auto it = in_flight.find(entries[i].router_id);
      if (it == in_flight.end()) {
        todo.push_back(i);
        continue;
      }
      auto stuck = std::chrono::round<seconds>(now - it->second);
      log.Warn("previous state collection has not returned; not starting another",
               {{"router_id", entries[i].router_id}, {"platform", entries[i].platform}, {"stuck_for", stuck}});
      results[i] = Entry(entries[i], "previous state collection has not returned after " + base::FormatDuration(stuck));
    }
  }

  // The credential file is read once per round: an edit takes effect at the next round.
  Credentials creds;
  if (!collect_fn) {
    creds = std::make_shared<const base::Result<auth::AuthFile>>(drivers::LoadCredentials(settings.auth_file, log));
  }

  // At most `concurrency` collections are out at once; the next router in registry order starts
  // when one returns or is abandoned at its time limit.
  struct Active {
    base::TimePoint deadline;
    base::CancelFunc cancel;
  };
  const base::Duration limit = routerTimeout();
  const size_t slots = static_cast<size_t>(concurrency());
  auto round = std::make_shared<Round>();
  std::map<size_t, Active> active;
  size_t next = 0;
  std::unique_lock<std::mutex> lock(round->mu);
  for (;;) {
    while (active.size() < slots && next < todo.size()) {
      const size_t i = todo[next++];
      if (ctx.Done()) {
        results[i] = Entry(entries[i], kCancelledText);
        continue;
      }
      auto [limited, cancel] = base::WithTimeout(ctx, limit);
      active.emplace(i, Active{base::Clock::now() + limit, cancel});
      lock.unlock();
      startCollection(limited, entries[i], i, round, creds);
      lock.lock();
    }
    if (active.empty()) break;

    base::TimePoint earliest = base::TimePoint::max();
    for (const auto& [i, a] : active) earliest = std::min(earliest, a.deadline);
    ctx.WaitUntil(round->cv, lock, earliest, [&] { return !round->done.empty(); });
    for (auto& [i, r] : round->done) {
      auto it = active.find(i);
      if (it == active.end()) continue;
      results[i] = std::move(r);
      it->second.cancel();
      active.erase(it);
    }
    round->done.clear();

    const base::TimePoint now = base::Clock::now();
    for (auto it = active.begin(); it != active.end();) {
      if (!ctx.Done() && now < it->second.deadline) {
        ++it;
        continue;
      }
      const router::RouterEntry& e = entries[it->first];
      if (ctx.Done()) {
        results[it->first] = Entry(e, kCancelledText);
      } else {
        log.Error("state collection timed out; abandoning this router for this round so the others still run",
                  {{"router_id", e.router_id}, {"platform", e.platform}, {"timeout", limit}});
        results[it->first] = Entry(e, "state collection timed out after " + base::FormatDuration(limit));
      }
      it->second.cancel();
      it = active.erase(it);
    }
  }
  return results;
}

void Collector::Impl::startCollection(const base::Context& limited, const router::RouterEntry& entry, size_t i,
                                      const std::shared_ptr<Round>& round, const Credentials& creds) {
  {
    std::lock_guard<std::mutex> lock(in_flight_mu);
    in_flight[entry.router_id] = base::Clock::now();
  }
  // The task owns what it uses (this collector, the entry, the round, the credentials), so it
  // may outlive the round when it is abandoned at the limit.
  pool->Submit([self = shared_from_this(), limited, entry, i, round, creds] {
    CollectedRouterState r;
    try {
      r = self->collect_fn ? self->collect_fn(limited, entry) : self->collectOne(limited, entry, *creds);
    } catch (const std::exception& e) {
      self->log.Error("driver panicked during state collection",
                      {{"router_id", entry.router_id}, {"platform", entry.platform}, {"panic", e.what()}});
      r = Entry(entry, std::string("driver panicked during state collection: ") + e.what());
    } catch (...) {
      self->log.Error("driver panicked during state collection",
                      {{"router_id", entry.router_id}, {"platform", entry.platform}, {"panic", "unknown exception"}});
      r = Entry(entry, "driver panicked during state collection: unknown exception");
    }
    {
      std::lock_guard<std::mutex> lock(self->in_flight_mu);
      self->in_flight.erase(entry.router_id);
    }
    std::lock_guard<std::mutex> lock(round->mu);
    round->done.emplace_back(i, std::move(r));
    round->cv.notify_all();
  });
}

CollectedRouterState Collector::Impl::collectOne(const base::Context& ctx, const router::RouterEntry& entry,
                                                 const base::Result<auth::AuthFile>& creds) const {
  CollectedRouterState r = Entry(entry, "");
  auto drv = drivers::GetDriver(drivers, settings.demo_mode, entry.platform);
  if (!drv) {
    r.error = fmt::format("unsupported platform {}: {}", entry.platform, drv.error());
    return r;
  }
  drivers::AuthProfile auth = drivers::CredsFrom(creds, settings.known_hosts_file, entry.router_id, log);
  drivers::Target target{entry.router_id, entry.host, entry.port, entry.platform, entry.transport};
  // Disconnects on every way out, under a short context of its own.
  drivers::Lease lease(ctx, base::Context::Background(), kDisconnectTimeout);
  if (base::Error err = lease.Connect(std::move(*drv), target, auth); !err.ok()) {
    r.error = fmt::format("connect failed: {}", err);
    return r;
  }

  drivers::Outcome<drivers::DeviceState> st = lease->CollectState(ctx, drivers::ManagedScope{});
  if (!st.ok()) {
    r.error = fmt::format("state collection failed: {}", st.error);
    return r;
  }
  normalise(st.value);
  r.state = std::move(st.value);
  log.Info("state collected", {{"router_id", entry.router_id}, {"platform", entry.platform}});
  return r;
}

// ---- Collector ---------------------------------------------------------------------------

Collector::Collector(Settings settings, std::shared_ptr<router::Registry> reg, base::Logger log,
                     drivers::DriverFactory drivers)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(reg), std::move(log), std::move(drivers))) {}

Collector::~Collector() { impl_->pool->Stop(); }

std::vector<CollectedRouterState> Collector::CollectAll(const base::Context& ctx) { return impl_->CollectAll(ctx); }

size_t Collector::RouterCount() const { return impl_->reg->All().size(); }

void Collector::SetCollectFunc(CollectFunc fn) { impl_->collect_fn = std::move(fn); }

void Collector::SetTimeoutOverride(base::Duration d) { impl_->timeout_override = d; }

base::Duration Collector::RouterTimeout() const { return impl_->routerTimeout(); }

}  // namespace tarnwick::collector
