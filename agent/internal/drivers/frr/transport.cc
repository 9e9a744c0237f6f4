#include "agent/internal/drivers/frr/transport.h"

#include <fmt/format.h>

#include "agent/internal/base/codec.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tarnwick::drivers::frr {
namespace {

constexpr size_t kMaxKeyFileBytes = 1 << 20;
constexpr std::string_view kPrivateDirPrefix = "/tmp/tarnwick-frr.";

// A folder name as "mktemp -d /tmp/tarnwick-frr.XXXXXXXXXX" prints it, and nothing else.
bool isPrivateDir(std::string_view dir) {
  if (!dir.starts_with(kPrivateDirPrefix) || dir.size() != kPrivateDirPrefix.size() + 10) return false;
  for (char c : dir.substr(kPrivateDirPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string quoteCommand(std::string_view command) { return base::Quote(command); }

base::Result<std::unique_ptr<sshTransport>> sshTransport::Open(const base::Context& ctx, const Target& target,
                                                              const AuthProfile& auth) {
  const int64_t port = target.port == 0 ? 22 : target.port;
  transport::SSHDialOptions opts{.host = target.host,
                                 .port = static_cast<int>(port),
                                 .known_hosts_file = auth.ssh_known_hosts,
                                 .auth = {},
                                 .timeout = kDialLimit};
  opts.auth.username = auth.username;
  opts.auth.keyboard_interactive = false;
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Wrap(fmt::format("ssh connect to {}:{}", target.host, port), err));
  };
  if (!auth.ssh_key_file.empty()) {
    base::Result<std::string> key = base::ReadFileLimited(auth.ssh_key_file, kMaxKeyFileBytes);
    if (!key) return base::Fail(base::Wrap(fmt::format("read ssh key {}", base::Quote(auth.ssh_key_file)), key.error()));
    if (base::Error err = transport::ParsePrivateKey(*key); !err.ok()) return fail(base::Wrap("parse private key", err));
    opts.auth.private_key_pem = std::move(*key);
    opts.auth.use_password = false;
  } else if (auth.password.empty()) {
    return base::Fail(base::Errorf("no authentication method configured for {}", target.host));
  } else {
    opts.auth.password = auth.password;
  }

  DialGate& gate = SharedDialGate();
  if (base::Error err = gate.Acquire(ctx, target.host); !err.ok()) return fail(err);
  auto client = transport::SSHClient::Dial(ctx, opts);
  gate.Report(target.host, client ? base::Error() : client.error());
  if (!client) {
    return fail(base::Wrap(fmt::format("ssh dial {}", transport::JoinHostPort(target.host, opts.port)), client.error()));
  }
  return std::unique_ptr<sshTransport>(new sshTransport(std::move(*client)));
}

sshTransport::~sshTransport() { (void)Close(); }

Outcome<std::string> sshTransport::run(const base::Context& ctx, const std::string& command, std::string_view input,
                                       size_t max_output) {
  if (closed_ || !client_) return {"", base::Wrap("new ssh session", base::Error::New("ssh connection closed"))};
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  base::Result<transport::SSHExecResult> r = client_->Exec(limited, command, input, max_output);
  cancel();
  if (!r) {
    if (!ctx.Done() && base::IsDeadlineExceeded(r.error())) {
      return {"", base::Errorf("command {} did not finish within {}", quoteCommand(command),
                               base::FormatDuration(kCommandLimit))};
    }
    return {"", base::WrapOpaque(fmt::format("command {}: {}\n", quoteCommand(command), r.error().Message()), r.error())};
  }
  if (base::Error status = r->exit.Err(); !status.ok()) {
    std::string out(base::TrimSpace(r->stdout_text + "\n" + r->stderr_text));
    return {out, base::WrapOpaque(fmt::format("command {}: {}\n{}", quoteCommand(command), status.Message(), out), status)};
  }
  std::string_view out = base::TrimSpace(r->stdout_text);
  if (out.size() == r->stdout_text.size()) return {std::move(r->stdout_text), {}};
  return {std::string(out), {}};
}

Outcome<std::string> sshTransport::vtysh(const base::Context& ctx, std::string_view command, size_t max_output) {
  return run(ctx, "sudo vtysh -c " + base::ShellQuote(command), {}, max_output);
}

Outcome<std::string> sshTransport::vtyshApply(const base::Context& ctx, std::string_view config) {
  return run(ctx, "sudo vtysh -f /dev/stdin", config);
}

base::Result<std::string> sshTransport::writePrivateFile(const base::Context& ctx, std::string_view name,
                                                         std::string_view content) {
  Outcome<std::string> dir = run(ctx, fmt::format("sudo mktemp -d {}XXXXXXXXXX", kPrivateDirPrefix));
  if (!dir.ok()) return base::Fail(dir.error);
  if (!isPrivateDir(dir.value)) return base::Fail(base::Errorf("unexpected mktemp output {}", base::Quote(dir.value)));
  std::string path = dir.value + "/" + std::string(name);
  Outcome<std::string> wrote =
      run(ctx, fmt::format("umask 077; base64 -d | sudo tee {} > /dev/null", base::ShellQuote(path)),
          base::Base64Encode(content));
  if (!wrote.ok()) return base::Fail(wrote.error);
  return path;
}

void sshTransport::Shutdown() {
  if (client_) client_->Shutdown();
}

base::Error sshTransport::Close() {
  if (closed_ || !client_) return {};
  closed_ = true;
  return client_->Close();
}

}  // namespace tarnwick::drivers::frr
