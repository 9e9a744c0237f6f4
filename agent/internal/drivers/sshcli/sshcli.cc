#include "agent/internal/drivers/sshcli/sshcli.h"

#include <fmt/format.h>

namespace tarnwick::drivers::sshcli {
namespace {

constexpr std::string_view kPromptEnds = "#>$%";
constexpr std::string_view kNameEnds = "(:#>$%";
constexpr size_t kReadChunk = 16 * 1024;
// How long a new shell must stay quiet before its prompt counts as learned.
constexpr auto kSettle = std::chrono::milliseconds(200);

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text after the last "\n" of `buf`.
std::string_view lastLine(std::string_view buf) {
  size_t nl = buf.rfind('\n');
  return nl == std::string_view::npos ? buf : buf.substr(nl + 1);
}

// A line as a terminal shows it: "\b" moves one column back, "\r" to the start, and later
// characters overwrite. Lines without either are taken as they are.
void renderLine(std::string_view line, std::string& out) {
  if (line.find_first_of("\b\r") == std::string_view::npos) {
    out.append(line);
    return;
  }
  std::string cells;
  size_t col = 0;
  for (char c : line) {
    if (c == '\b') {
      if (col > 0) --col;
    } else if (c == '\r') {
      col = 0;
    } else {
      if (col < cells.size()) {
        cells[col] = c;
      } else {
        cells.push_back(c);
      }
      ++col;
    }
  }
  out.append(trimRight(cells));
}

// Lines of `text` without "\r" line ends, joined by "\n".
std::string joinLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!out.empty() || pos > 0) out += '\n';
    renderLine(line, out);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The shell of an SSH channel.
class ChannelStream final : public ShellStream {
 public:
  explicit ChannelStream(std::unique_ptr<transport::SSHChannel> ch) : ch_(std::move(ch)) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override { return ch_->Read(ctx, buf, n); }
  base::Error Write(const base::Context& ctx, std::string_view data) override { return ch_->Write(ctx, data); }
  void CloseWrite() override { (void)ch_->CloseWrite(); }
  bool Wait(const base::Context& ctx) override { return ch_->Wait(ctx).has_value(); }
  void Kill() override { (void)ch_->Signal("KILL"); }
  void Close() override { ch_->Close(); }

 private:
  std::unique_ptr<transport::SSHChannel> ch_;
};

}  // namespace

std::string_view TailAtBoundary(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  std::string_view tail = text.substr(text.size() - max);
  // A cut inside a line or word would show part of a value.
  if (text[text.size() - max - 1] == '\n') return tail;
  if (size_t nl = tail.find('\n'); nl != std::string_view::npos) return tail.substr(nl + 1);
  if (text[text.size() - max - 1] == ' ') return tail;
  if (size_t sp = tail.find(' '); sp != std::string_view::npos) return tail.substr(sp + 1);
  return {};
}

bool IsPrompt(std::string_view line, std::string_view name) {
  line = trimRight(line);
  if (line.empty() || kPromptEnds.find(line.back()) == std::string_view::npos) return false;
  return name.empty() || line.starts_with(name);
}

// ---- Client ------------------------------------------------------------------------------

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, Options opts) {
  std::unique_ptr<Client> c(new Client(std::move(opts)));
  if (base::Error err = c->dial(ctx); !err.ok()) return base::Fail(err);
  return c;
}

Client::~Client() { Close(); }

base::Error Client::dial(const base::Context& ctx) {
  DialGate& gate = opts_.gate != nullptr ? *opts_.gate : SharedDialGate();
  const std::string where = transport::JoinHostPort(opts_.host, opts_.port);
  if (base::Error err = gate.Acquire(ctx, opts_.host); !err.ok()) return base::Wrap("ssh connect to " + where, err);
  transport::SSHDialOptions o;
  o.host = opts_.host;
  o.port = opts_.port;
  o.known_hosts_file = opts_.login.known_hosts;
  o.auth.username = opts_.login.username;
  o.auth.password = opts_.login.password;
  o.auth.private_key_pem = opts_.login.private_key;
  o.timeout = opts_.dial_timeout;
  auto conn = transport::SSHClient::Dial(ctx, o);
  gate.Report(opts_.host, conn ? base::Error() : conn.error());
  if (!conn) return base::Wrap("ssh connect to " + where, conn.error());
  std::shared_ptr<transport::SSHClient> fresh = std::move(*conn);
  std::shared_ptr<transport::SSHClient> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = std::exchange(conn_, std::move(fresh));
  }
  if (old) (void)old->Close();
  return {};
}

CloseFn Client::Closer() const {
  std::weak_ptr<transport::SSHClient> weak;
  {
    std::lock_guard<std::mutex> g(mu_);
    weak = conn_;
  }
  return [weak] {
    if (auto c = weak.lock()) c->Shutdown();
  };
}

void Client::Close() {
  std::shared_ptr<transport::SSHClient> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = std::move(conn_);
  }
  if (old) (void)old->Close();
}

base::Result<transport::SSHExecResult> Client::Exec(const base::Context& ctx, std::string_view command,
                                                    CancelWatch* watch, std::string_view stdin_data,
                                                    size_t max_output) {
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<transport::SSHClient> conn;
    {
      std::lock_guard<std::mutex> g(mu_);
      conn = conn_;
    }
    if (!conn) return base::Fail(base::Error::New("ssh connection closed"));
    auto out = conn->Exec(ctx, command, stdin_data, max_output != 0 ? max_output : opts_.max_output);
    // Only a connection that went away is worth a second try; the command's own failures, the
    // output bound and the caller's context are final.
    if (out || attempt > 0 || !opts_.exec_retry || ctx.Done() || conn->IsOpen()) return out;
    if (base::Error err = dial(ctx); !err.ok()) return base::Fail(base::Wrap(out.error().Message(), err));
    if (watch != nullptr) watch->Add(Closer());
  }
}

base::Result<std::unique_ptr<Shell>> Client::OpenShell(const base::Context& ctx, const transport::SSHPtyOptions& pty,
                                                       std::string* received) {
  std::shared_ptr<transport::SSHClient> conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    conn = conn_;
  }
  if (!conn) return base::Fail(base::Error::New("ssh connection closed"));
  auto ch = conn->OpenShell(ctx, pty);
  if (!ch) return base::Fail(ch.error());
  return Shell::Open(ctx, std::make_unique<ChannelStream>(std::move(*ch)), opts_.max_output, received, conn);
}

// ---- Shell -------------------------------------------------------------------------------

base::Result<std::unique_ptr<Shell>> Shell::Open(const base::Context& ctx, std::unique_ptr<ShellStream> stream,
                                                 size_t max_output, std::string* received, std::shared_ptr<void> keep) {
  std::unique_ptr<Shell> sh(new Shell(std::move(stream), std::move(keep), max_output));
  // A banner line may end in a prompt character just where one read ends; the prompt written
  // after an empty line of our own is the router's.
  // Prompts still on their way (the banner's candidate's own) are read until the shell is quiet.
  auto banner = sh->readToPrompt(ctx, /*learn=*/true, /*after_newline=*/false);
  if (banner) {
    if (base::Error err = sh->ch_->Write(ctx, "\n"); !err.ok()) return base::Fail(err);
    banner = sh->readToPrompt(ctx, /*learn=*/true, /*after_newline=*/true);
  }
  if (banner) banner = sh->settle(ctx);
  if (!banner) {
    if (received != nullptr) *received = sh->received_;
    return base::Fail(base::Wrap("shell prompt", banner.error()));
  }
  return sh;
}

void Shell::learn(std::string_view line) {
  line = trimRight(line);
  // Prompts written back to back on one line ("r1# r1#"): the last one.
  for (size_t i = line.size() - 1; i-- > 1;) {
    if ((line[i] == ' ' || line[i] == '\t') && kPromptEnds.find(line[i - 1]) != std::string_view::npos) {
      line.remove_prefix(i + 1);
      break;
    }
  }
  prompt_ = std::string(line);
  name_ = prompt_.substr(0, std::min(prompt_.find_first_of(kNameEnds), prompt_.size()));
}

base::Result<std::string> Shell::settle(const base::Context& ctx) {
  char chunk[kReadChunk];
  std::string buf;
  for (;;) {
    auto [quiet, cancel] = base::WithTimeout(ctx, kSettle);
    base::ScopedCancel release(cancel);
    auto n = ch_->Read(quiet, chunk, sizeof chunk);
    if (n && *n > 0 && buf.size() + *n <= max_) {
      buf.append(chunk, *n);
      if (std::string_view last = lastLine(buf); IsPrompt(last, {})) learn(last);
      continue;
    }
    if (!n && !ctx.Done() && quiet.Done()) return std::string();
    received_ = std::string(TailAtBoundary(buf, kReceivedShown));
    if (!n) return base::Fail(ctx.Done() ? ctx.Err() : n.error());
    if (*n == 0) return base::Fail(base::Error::New("shell closed before the prompt"));
    return base::Fail(base::Errorf("shell output exceeds {} bytes", max_));
  }
}

base::Result<std::string> Shell::readToPrompt(const base::Context& ctx, bool learning, bool after_newline) {
  std::string buf;
  char chunk[kReadChunk];
  more_from_ = 0;
  received_.clear();
  for (;;) {
    // A pager waits for a key before the rest of the output.
    if (size_t more = buf.find("--More--", more_from_); more != std::string::npos) {
      more_from_ = more + 8;
      if (base::Error err = ch_->Write(ctx, " "); !err.ok()) return base::Fail(err);
      continue;
    }
    // The prompt is the last line of what arrived so far, whatever the reads' boundaries were;
    // after a line of our own, only once its end has come back.
    std::string_view last = lastLine(buf);
    if ((!after_newline || last.size() < buf.size()) &&
        IsPrompt(last, learning ? std::string_view() : std::string_view(name_))) {
      if (learning) learn(last);
      buf.resize(buf.size() - last.size());
      return buf;
    }
    auto n = ch_->Read(ctx, chunk, sizeof chunk);
    base::Error err;
    if (!n) {
      err = n.error();
    } else if (*n == 0) {
      err = base::Error::New("shell closed before the prompt");
    } else if (buf.size() + *n > max_) {
      err = base::Errorf("shell output exceeds {} bytes", max_);
    }
    if (!err.ok()) {
      received_ = std::string(TailAtBoundary(buf, kReceivedShown));
      return base::Fail(err);
    }
    buf.append(chunk, *n);
  }
}

base::Result<std::string> Shell::Run(const base::Context& ctx, std::string_view command) {
  return run(ctx, command, false);
}

base::Result<std::string> Shell::RunRenaming(const base::Context& ctx, std::string_view command) {
  return run(ctx, command, true);
}

base::Result<std::string> Shell::run(const base::Context& ctx, std::string_view command, bool relearn) {
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail(base::Error::New("shell command holds a line break"));
  }
  std::string line(command);
  line += '\n';
  if (base::Error err = ch_->Write(ctx, line); !err.ok()) return base::Fail(err);
  auto got = readToPrompt(ctx, /*learning=*/relearn, /*after_newline=*/true);
  if (!got) return got;
  std::string_view text = *got;
  // The first line is the echo of the command.
  size_t nl = text.find('\n');
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  std::string out = joinLines(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Shell::Exit(const base::Context& ctx, std::string_view command, base::Duration limit) {
  std::string line(command);
  line += '\n';
  (void)ch_->Write(ctx, line);
  ch_->CloseWrite();
  auto [bounded, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel release(cancel);
  if (!ch_->Wait(bounded)) ch_->Kill();
  ch_->Close();
}

void Shell::Close() { ch_->Close(); }

}  // namespace tarnwick::drivers::sshcli
