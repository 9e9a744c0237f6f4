// The FRR driver's commands on the router: vtysh started through sudo, one exec channel per
// command on the driver's SSH command line (sshcli).
//
//   auto t = vtyshRunner::Open(ctx, target, auth);      // dial gate, known hosts, 30 s
//   Outcome<std::string> out = (*t)->vtysh(ctx, "show bgp summary json");
//   Outcome<std::string> applied = (*t)->vtyshApply(ctx, config_text);   // vtysh -f /dev/stdin
//
// Every command is one shell word for vtysh ("sudo vtysh -c '<command>'"), so nothing in it is
// special to the router's shell; configuration goes on standard input, never through a file.
// Each command ends within 25 s (its own limit, or the caller's context when that ends first).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/sshcli/sshcli.h"

namespace tarnwick::drivers::frr {

inline constexpr auto kCommandLimit = std::chrono::seconds(25);
// Received routes of a full table run to 150 MB in FRR's JSON; other answers stay far below.
inline constexpr size_t kRoutesMaxOutput = size_t(512) << 20;

class vtyshRunner {
 public:
  // Opens the connection: the key file when set (the password is then not offered), else the
  // password. Errors: "read ssh key %q: ...", "no authentication method configured for <host>",
  // "ssh connect to <host>:<port>: parse private key: ..." (nothing dialled for these), or
  // sshcli's "ssh connect to <host>:<port>: <cause>".
  [[nodiscard]] static base::Result<std::unique_ptr<vtyshRunner>> Open(const base::Context& ctx, const Target& target,
                                                                       const AuthProfile& auth);

  // One remote command. Success: standard output, trimmed. Failure: standard output, a line
  // break and standard error (trimmed) with "command <quoted>: <cause>\n<that output>"; past
  // the limit: empty output and "command <quoted> did not finish within 25s".
  Outcome<std::string> run(const base::Context& ctx, CancelWatch& watch, const std::string& command,
                           std::string_view input = {}, size_t max_output = 0);
  // "sudo vtysh -c '<command>'".
  Outcome<std::string> vtysh(const base::Context& ctx, CancelWatch& watch, std::string_view command,
                             size_t max_output = 0);
  // "sudo vtysh -f /dev/stdin" with the configuration on standard input.
  Outcome<std::string> vtyshApply(const base::Context& ctx, CancelWatch& watch, std::string_view config);
  // Writes `content` to a new file in a new root-only folder ("sudo mktemp -d"), created 0600,
  // and returns the file's path.
  [[nodiscard]] base::Result<std::string> writePrivateFile(const base::Context& ctx, CancelWatch& watch,
                                                           std::string_view name, std::string_view content);

  // Shuts the connection down from the cancel watcher's thread.
  CloseFn Closer() const { return client_->Closer(); }
  void Close() { client_->Close(); }

 private:
  explicit vtyshRunner(std::unique_ptr<sshcli::Client> client) : client_(std::move(client)) {}
  std::unique_ptr<sshcli::Client> client_;
};

}  // namespace tarnwick::drivers::frr
