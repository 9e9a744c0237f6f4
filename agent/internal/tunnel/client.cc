/*
 * Keeps a connection to the broker and serves the streams opened over it. Run repeats serveOnce
 * with a growing delay; serveOnce tries the dial targets in order, wraps the first connection that
 * succeeds in a yamux session and passes it to serveSession, which accepts streams and posts them
 * to StreamWorkers. Cancelling the context shuts the session down, which ends the accept loop and
 * then Run. The public hooks serve_stream, sleep and mux are read without a lock, so set them
 * before Run starts.
 */
#include "agent/internal/tunnel/client.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tarnwick::tunnel {

using base::Error;

// Without brackets the split is at the last colon, and a colon left in the host rejects the text:
// "[::1]:443" gives "::1" and "443", while a bare "::1" leaves ":" as the host and gives nullopt.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    std::string_view host = addr.substr(1, close - 1);
    std::string_view port = addr.substr(close + 2);
    if (port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

std::vector<DialTarget> dialTargets(const Config& cfg) {
  std::string port = "443";
  if (auto hp = splitHostPort(cfg.broker_addr)) port = hp->second;
  std::vector<DialTarget> out;
  if (cfg.endpoint) {
    // The hint is asked for again on each dial round, so a changed one takes effect at the next
    // reconnect.
    if (std::optional<Endpoint> hint = cfg.endpoint()) {
      auto add = [&](const std::string& ip) {
        std::string addr = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : ip + ":" + port;
        out.push_back({std::move(addr), hint->server_name});
      };
      for (const std::string& ip : hint->ipv6) add(ip);
      for (const std::string& ip : hint->ipv4) add(ip);
    }
  }
  // The configured address goes in unchanged: "broker.example" gets no port here, though the
  // hint's addresses took 443.
  if (!cfg.broker_addr.empty()) out.push_back({cfg.broker_addr, ""});
  return out;
}

ClientImpl::ClientImpl(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.logger.value_or(base::Logger())) {
  using namespace std::chrono_literals;
  if (cfg_.min_backoff <= base::Duration::zero()) cfg_.min_backoff = 1s;
  if (cfg_.max_backoff <= base::Duration::zero()) cfg_.max_backoff = 30s;
  if (cfg_.dial_timeout <= base::Duration::zero()) cfg_.dial_timeout = 15s;
  log_ = log_.With({{"component", "tunnel"}});
  handler_ = BuildHandler(cfg_.verifier, cfg_.agent_id, cfg_.handler);
  serve_stream = [h = handler_, limits = StreamLimits()](const base::Context& ctx, std::shared_ptr<yamux::Stream> st) {
    StreamBytes bytes(std::move(st));
    webui::ConnectionInfo info;
    info.tunnel = true;  // cookies set here carry Secure; X-Forwarded-Proto is trusted here only
    webui::ServeConnection(ctx, bytes, *h, limits, info);
  };
  sleep = [](const base::Context& ctx, base::Duration d) { return ctx.SleepFor(d); };
  mux.keepalive_interval = 30s;
  mux.write_timeout = 10s;
}

void ClientImpl::Run(const base::Context& ctx) {
  if (cfg_.broker_addr.empty()) {
    log_.Warn("tunnel enabled but no broker address configured — not starting");
    return;
  }
  base::Duration delay = cfg_.min_backoff;
  while (!ctx.Done()) {
    Error err = serveOnce(ctx);
    if (ctx.Done()) return;
    if (!err.ok()) log_.Warn("tunnel session ended; reconnecting", {{"err", err}, {"backoff", delay}});
    if (!sleep(ctx, delay)) return;
    // The delay is not reset after a good session. With the defaults it runs 1, 2, 4, 8, 16 and
    // then 30 s, where the cap holds it.
    delay = std::min(delay * 2, cfg_.max_backoff);
  }
}

Error ClientImpl::serveOnce(const base::Context& ctx) {
  std::vector<DialTarget> targets = dialTargets(cfg_);
  if (targets.empty()) return Error::New("no dial targets");
  std::unique_ptr<yamux::Conn> conn;
  Error last;
  for (const DialTarget& t : targets) {
    auto c = DialTLS(t, cfg_.tls_config, cfg_.dial_timeout);
    if (c) {
      conn = std::move(*c);
      break;
    }
    last = c.error();
    log_.Debug("tunnel dial target failed", {{"addr", t.addr}, {"err", last}});
  }
  if (!conn) return last;

  std::shared_ptr<yamux::Session> s = yamux::Session::Client(std::move(conn), mux);
  log_.Info("tunnel session established", {{"broker", cfg_.broker_addr}});
  Error err;
  {
    // The callback holds its own reference to the session, and the registration leaves scope
    // before Close is called.
    base::CancelRegistration watch = ctx.OnCancel([s] { s->Shutdown(); });
    err = serveSession(ctx, s);
  }
  s->Close();
  return err;
}

namespace {

// The threads that serve a session's streams. A stream goes to an idle thread when there is one,
// else to a new one; a thread idle for a minute ends. Starting a thread costs more than serving a
// short request, and the broker opens one stream per request.
class StreamWorkers {
 public:
  ~StreamWorkers() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // Joined without mu_, which the threads need in order to finish. They leave only once the
    // queue is empty, so tasks already posted still run.
    for (Worker& w : workers_) w.t.join();
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> g(mu_);
      tasks_.push_back(std::move(task));
      // A notified thread counts as idle until it wakes, so idle_ is compared with the whole
      // queue: with one idle thread and one task already waiting for it, a second task gives 1 < 2
      // and starts a new thread.
      if (idle_ < tasks_.size()) {
        reapLocked();
        Worker& w = workers_.emplace_back();
        w.t = std::thread([this, done = w.done] { run(*done); });
        return;
      }
    }
    // After the unlock: the woken thread does not run into the lock still held here.
    cv_.notify_one();
  }

 private:
  struct Worker {
    std::thread t;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);  // under mu_
  };

  void run(bool& done) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, std::chrono::minutes(1), [&] { return !tasks_.empty() || stop_; });
      --idle_;
      // The queue is looked at before the timeout, so a task that arrives as the minute runs out
      // is still taken.
      if (tasks_.empty()) {
        if (stop_ || !got) break;
        continue;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      // Runs unlocked, so Post and the other threads can go on meanwhile. An exception that left
      // the task would terminate the process.
      task();
      lock.lock();
    }
    // Set while mu_ is held: whoever reads true under mu_ knows this thread has let go of the
    // lock, so reapLocked can join it without a deadlock.
    done = true;
  }

  // Joins the threads that ended; they hold no lock by then.
  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->done) {
        it->t.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::list<Worker> workers_;
};

}  // namespace

Error ClientImpl::serveSession(const base::Context& ctx, const std::shared_ptr<yamux::Session>& s) {
  Error err;
  {
    // The block's end joins the threads, so no task outlives this call and capturing this is
    // sound. Shutdown has to come before that, or the join would wait for streams that are still
    // open.
    StreamWorkers workers;
    for (;;) {
      auto st = s->Accept(ctx);
      if (!st) {
        err = st.error();
        break;
      }
      workers.Post([this, ctx, stream = *st] {
        try {
          if (serve_stream) {
            serve_stream(ctx, stream);
          } else {
            stream->Reset();
          }
        } catch (const std::exception& e) {
          log_.Error("tunnel stream failed", {{"err", e.what()}});
          stream->Reset();
        }
      });
    }
    // Every stream is cut: the threads end with them.
    s->Shutdown();
  }
  // A cancelled context or an ordinary session end becomes an OK error, for which Run logs no
  // warning but still waits the delay.
  if (ctx.Done() || yamux::IsSessionEnd(err)) return Error();
  return err;
}

std::shared_ptr<ClientImpl> NewClient(Config cfg) { return std::make_shared<ClientImpl>(std::move(cfg)); }

std::shared_ptr<Client> New(Config cfg) { return NewClient(std::move(cfg)); }

}  // namespace tarnwick::tunnel
