// The IOS XE driver's connections: the SSH command line (exec commands with one retry on a new
// connection, one interactive shell run per configuration step) and the NETCONF session.
#include "agent/internal/drivers/iosxe/driver.h"

#include <thread>

#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/drivers/netconf_dial.h"

namespace tarnwick::drivers::iosxe {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kNetconfRetryWait = std::chrono::milliseconds(500);
constexpr int kNetconfPort = 830;

// The lines that set the terminal up before the given lines.
constexpr std::string_view kTerminalSetup[] = {"terminal length 0", "terminal width 512", "terminal no edit"};

}  // namespace

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

Driver::~Driver() {
  if (ssh_) ssh_->Close();
  if (nc_) (void)nc_->Close();
}

std::string_view Driver::transportName() const {
  if (use_nc_native_) return "netconf-native";
  if (use_nc_) return "netconf";
  return "ssh";
}

CloseFn Driver::SessionCloser() {
  if (!ssh_ && !nc_) return {};
  CloseFn ssh = ssh_ ? ssh_->Closer() : CloseFn{};
  netconf::Session* nc = nc_.get();
  return [ssh, nc] {
    if (ssh) ssh();
    if (nc) (void)nc->Close();
  };
}

int Driver::sshPort() const {
  // On the NETCONF transports the target's port is the NETCONF one.
  if (use_nc_) return cli_port_;
  return target_.port == 0 ? 22 : static_cast<int>(target_.port);
}

bool Driver::candidate() const { return nc_ && nc_->HasCapability(":candidate"); }

// ---- connection -------------------------------------------------------------------------------

base::Error Driver::Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) {
  target_ = target;
  auth_ = auth;
  use_nc_ = target.transport == "netconf" || target.transport == "netconf-native";
  use_nc_native_ = target.transport == "netconf-native";
  return use_nc_ ? connectNetconf(ctx) : connectSSH(ctx);
}

base::Error Driver::connectSSH(const base::Context& ctx) {
  base::Result<SSHLogin> login = ReadSSHLogin(auth_, target_.host);
  if (!login) return login.error();
  // The caller's context bounds the dial gate's wait too: a back-off ends with the job.
  auto cli = sshcli::Client::Dial(ctx, {.host = target_.host,
                                        .port = sshPort(),
                                        .login = *login,
                                        .dial_timeout = kDialTimeout,
                                        .exec_retry = false});
  if (!cli) return cli.error();
  ssh_ = std::move(*cli);
  if (watch_ != nullptr) watch_->Add(ssh_->Closer());
  return {};
}

base::Error Driver::reconnectSSH(const base::Context& ctx) {
  if (ssh_) {
    ssh_->Close();
    ssh_.reset();
  }
  return connectSSH(ctx);
}

base::Error Driver::connectNetconf(const base::Context& ctx) {
  Target t = target_;
  t.port = target_.port == 0 || target_.port == 22 ? kNetconfPort : target_.port;
  auto dial = [&]() -> base::Error {
    auto s = DialNetconf(ctx, t, auth_, kDialTimeout);
    if (!s) return s.error();
    nc_ = std::move(*s);
    return {};
  };
  base::Error first = dial();
  if (first.ok()) return {};
  if (!ctx.SleepFor(kNetconfRetryWait)) return first;
  base::Error second = dial();
  if (second.ok()) return {};
  return base::Error::New(fmt::format("netconf connect: {} (retry: {})", first.Message(), second.Message()));
}

base::Error Driver::Disconnect(const base::Context&) {
  std::vector<std::string> errs;
  if (ssh_) {
    ssh_->Close();
    ssh_.reset();
  }
  if (nc_) {
    if (base::Error err = nc_->Close(); !err.ok()) errs.push_back(err.Message());
    nc_.reset();
  }
  if (errs.empty()) return {};
  std::string joined;
  for (const std::string& e : errs) {
    if (!joined.empty()) joined += '\n';
    joined += e;
  }
  return base::Error::New(joined);
}

// ---- SSH command line -------------------------------------------------------------------------

base::Result<std::string> Driver::sshExecOnce(const base::Context& ctx, std::string_view command) {
  auto r = ssh_->Exec(ctx, command, watch_);
  if (!r) return base::Fail(r.error());
  if (r->exit.status > 0 || !r->exit.signal.empty()) {
    std::string both = r->stdout_text + "\n" + r->stderr_text;
    std::string_view said = detail::Trim(both);
    base::Error err = r->exit.Err();
    return base::Fail(said.empty() ? err : base::Error::New(fmt::format("{}: {}", err.Message(), said)));
  }
  return std::string(detail::Trim(r->stdout_text));
}

base::Result<std::string> Driver::sshExec(const base::Context& ctx, std::string_view command) {
  if (ssh_) {
    auto out = sshExecOnce(ctx, command);
    if (out || ctx.Done()) return out;
  }
  // No connection yet (the NETCONF transports), or the first attempt failed: once more on a
  // new connection.
  if (base::Error err = reconnectSSH(ctx); !err.ok()) return base::Fail(base::Wrap("ssh reconnect", err));
  return sshExecOnce(ctx, command);
}

namespace {

// What a prompt wait that ran out of time says: the last bytes the router sent (quoted, so the
// job's secret mask finds any value in them), which show where it stopped.
std::string promptTimeout(std::string_view received) {
  return fmt::format("timeout waiting for prompt; last bytes: {}", base::Quote(received));
}

}  // namespace

Driver::Transcript Driver::sshInteractive(const base::Context& ctx, const std::vector<std::string>& lines) {
  Transcript t;
  if (base::Error err = reconnectSSH(ctx); !err.ok()) {
    t.err = base::Wrap("ssh reconnect", err);
    return t;
  }
  // libssh of this platform cannot send terminal modes, so the router echoes what it is sent;
  // the shell reader drops the echo.
  transport::SSHPtyOptions pty{.term = "xterm", .cols = 200, .rows = 0};
  std::unique_ptr<sshcli::Shell> sh;
  {
    auto [bounded, cancel] = base::WithTimeout(ctx, limits_.first_prompt);
    base::ScopedCancel release(cancel);
    std::string received;
    auto opened = ssh_->OpenShell(bounded, pty, &received);
    if (!opened) {
      std::string why = bounded.Done() && !ctx.Done() ? promptTimeout(received) : opened.error().Message();
      t.err = base::Error::New("initial prompt: " + why);
      return t;
    }
    sh = std::move(*opened);
  }
  t.text = sh->prompt();
  auto run = [&](std::string_view line, base::Duration limit) -> base::Error {
    auto [bounded, cancel] = base::WithTimeout(ctx, limit);
    base::ScopedCancel release(cancel);
    // A new host name, or a configuration put back, changes the prompt.
    const bool renames = line.starts_with("hostname ") || line.starts_with("configure replace");
    auto out = renames ? sh->RunRenaming(bounded, line) : sh->Run(bounded, line);
    if (!out) {
      if (bounded.Done() && !ctx.Done()) return base::Error::New(promptTimeout(sh->LastReceived()));
      return out.error();
    }
    ((t.text += line) += '\n') += *out;
    if (!out->empty()) t.text += '\n';
    t.text += sh->prompt();
    return {};
  };
  for (std::string_view line : kTerminalSetup) {
    if (base::Error err = run(line, limits_.line); !err.ok()) {
      t.err = err;
      sh->Close();
      return t;
    }
  }
  for (const std::string& line : lines) {
    base::Duration limit = limits_.line;
    if (detail::Contains(line, "write memory")) limit = limits_.write_memory;
    if (line.starts_with("configure replace")) limit = limits_.configure_replace;
    if (base::Error err = run(line, limit); !err.ok()) {
      t.err = base::Wrap(fmt::format("cmd {}", base::Quote(line)), err);
      sh->Close();
      return t;
    }
  }
  sh->Exit(ctx, "exit", limits_.exit);
  return t;
}

// ---- NETCONF ----------------------------------------------------------------------------------

netconf::Reply Driver::ncRPC(std::string_view body) {
  if (!nc_) return {"", ErrNotConnected()};
  std::string req = R"(<rpc message-id="100" xmlns="urn:ietf:params:xml:ns:netconf:base:1.0">)";
  req += body;
  req += "</rpc>";
  return nc_->RPC(req);
}

}  // namespace tarnwick::drivers::iosxe
