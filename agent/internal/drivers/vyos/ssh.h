// The VyOS driver's SSH side: one connection per driver (dialled through the process's dial
// gate, host key checked against the known-hosts file), each command on an exec channel of its
// own.
//
//   auto t = sshTransport::Dial(ctx, host, auth);               // port 22, 30 s connect limit
//   Outcome<std::string> out = (*t)->run(ctx, "ip -j addr show"); // 25 s, timed for the profile
//   Outcome<ScriptRun> s = (*t)->runScript(ctx, script);          // "vbash -s" behind the template
//   (*t)->profile();                                              // "vtysh=412ms interfaces=96ms"
//
// Every run ends when the caller's context does, besides its own limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/sshcli/sshcli.h"

namespace tarnwick::drivers::vyos {

inline constexpr int kSSHPort = 22;
inline constexpr auto kCommandLimit = std::chrono::seconds(25);
// A configure script: the router commits a large configuration in well under this.
inline constexpr auto kScriptLimit = std::chrono::seconds(300);
inline constexpr std::string_view kScriptTemplate = "source /opt/vyatta/etc/functions/script-template";

// The texts that show a configure session never opened, in the order they are looked for.
inline constexpr std::string_view kSessionFailureMarkers[] = {
    "without config session", "Invalid command: [configure]", "Invalid command: [commit]",
    "Invalid command: [_vyatta_cfg_init]", "syntax error near unexpected token"};

// The first marker (table order) found anywhere in the output; "" when none.
std::string_view sessionFailure(std::string_view output);
// The label of a command in the timing profile.
std::string shortCmd(std::string_view command);

struct timing {
  std::string cmd;
  std::chrono::nanoseconds dur;
};
// "label=Nms ..." longest first (stable), from the runs in the order they ended; "" for none.
std::string formatProfile(const std::vector<timing>& timings);

// One script run: the shell's exit status and its output (standard output, a line break and
// standard error, trimmed).
struct ScriptRun {
  int exit_status = 0;
  std::string output;
};

class sshTransport {
 public:
  // The key file when set (the password is then not offered), else the password. Errors: "read
  // ssh key %q: ...", "parse private key: ..." (nothing dialled), the gate's own error, or "ssh
  // dial <host>:22: <cause>".
  [[nodiscard]] static base::Result<std::unique_ptr<sshTransport>> Dial(const base::Context& ctx,
                                                                        const std::string& host,
                                                                        const AuthProfile& auth);

  // A timed command: trimmed standard output; on failure standard output, "\n" and standard
  // error (trimmed) with "command %q: <cause>\n<output>"; past 25 s empty output and "command
  // %q did not finish within 25s".
  Outcome<std::string> run(const base::Context& ctx, const std::string& command);
  // The script on the shell's standard input after the template, then "exit". An error only
  // when the script could not be run at all.
  [[nodiscard]] base::Result<ScriptRun> runScript(const base::Context& ctx, std::string_view script);
  // A command with `input` on its standard input (not timed).
  Outcome<std::string> runWithStdin(const base::Context& ctx, const std::string& command, std::string_view input);
  // Writes `content` to `name` in a new folder only the login user reads ("mktemp -d") and
  // returns the file's path.
  [[nodiscard]] base::Result<std::string> writePrivateFile(const base::Context& ctx, std::string_view name,
                                                           std::string_view content);

  std::string profile() const { return formatProfile(timings_); }
  CloseFn Closer() const { return client_->Closer(); }
  void close() { client_->Close(); }

 private:
  explicit sshTransport(std::unique_ptr<sshcli::Client> c) : client_(std::move(c)) {}
  Outcome<std::string> exec(const base::Context& ctx, const std::string& command, std::string_view input,
                            base::Duration limit);

  std::unique_ptr<sshcli::Client> client_;
  std::vector<timing> timings_;
};

}  // namespace tarnwick::drivers::vyos
