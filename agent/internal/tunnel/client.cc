#include "agent/internal/tunnel/client.h"

#include <atomic>
#include <list>
#include <thread>

#include <fmt/format.h>

namespace tarnwick::tunnel {

using base::Error;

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
    if (std::optional<Endpoint> hint = cfg.endpoint()) {
      auto add = [&](const std::string& ip) {
        std::string addr = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : ip + ":" + port;
        out.push_back({std::move(addr), hint->server_name});
      };
      for (const std::string& ip : hint->ipv6) add(ip);
      for (const std::string& ip : hint->ipv4) add(ip);
    }
  }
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
    base::CancelRegistration watch = ctx.OnCancel([s] { s->Shutdown(); });
    err = serveSession(ctx, s);
  }
  s->Close();
  return err;
}

Error ClientImpl::serveSession(const base::Context& ctx, const std::shared_ptr<yamux::Session>& s) {
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Task> tasks;
  auto reap = [&](bool all) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (all || it->done->load()) {
        it->t.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  };
  Error err;
  for (;;) {
    auto st = s->Accept(ctx);
    if (!st) {
      err = st.error();
      break;
    }
    reap(false);
    Task& task = tasks.emplace_back();
    task.t = std::thread([this, ctx, stream = *st, done = task.done] {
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
      done->store(true);
    });
  }
  s->Shutdown();
  reap(true);
  if (ctx.Done() || yamux::IsSessionEnd(err)) return Error();
  return err;
}

std::shared_ptr<ClientImpl> NewClient(Config cfg) { return std::make_shared<ClientImpl>(std::move(cfg)); }

std::shared_ptr<Client> New(Config cfg) { return NewClient(std::move(cfg)); }

}  // namespace tarnwick::tunnel
