// A real OpenSSH sshd for tests, on a free loopback port, with everything in a temporary folder.
//
// The folder holds the server's config, its generated host keys, one client key pair per type
// (authorized for every user), a known-hosts file for the client and the server's log. Password
// and keyboard-interactive logins use a dedicated local user made with useradd/chpasswd (root
// only). Extra lines (subsystems for scripted peers, ForceCommand, any other option) go into the
// config as given.
//
//   testing::SSHDOptions opts;
//   opts.subsystems.push_back({"netconf", peer_script});
//   auto sshd = testing::SSHD::Start(opts);
//   ASSERT_TRUE(sshd) << sshd.error().Message();
//   transport::SSHDialOptions dial{.host = "127.0.0.1", .port = (*sshd)->port(),
//                                  .known_hosts_file = (*sshd)->known_hosts_file(), ...};
//
// The server runs in the foreground as a child of the test process and is stopped by its pid in
// the destructor; the folder is removed then.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"

namespace tarnwick::testing {

enum class SSHKeyType { kEd25519, kECDSA, kRSA };

// "ed25519", "ecdsa", "rsa".
const char* SSHKeyTypeName(SSHKeyType t);

struct SSHDSubsystem {
  std::string name;     // "netconf"
  std::string command;  // program (and arguments) run with the channel as stdin/stdout
};

struct SSHDOptions {
  // Host keys the server offers (the known-hosts file lists them all).
  std::vector<SSHKeyType> host_key_types = {SSHKeyType::kEd25519};
  // Client key pairs made and authorized. RSA is written in PEM ("BEGIN RSA PRIVATE KEY"), ECDSA
  // in PKCS#8 ("BEGIN PRIVATE KEY"), Ed25519 in the OpenSSH format.
  std::vector<SSHKeyType> client_key_types = {SSHKeyType::kEd25519};
  // Enables password and keyboard-interactive logins (through PAM) for password_user(). Needs root.
  bool password_logins = false;
  // Also listen on ::1 (and list [::1]:port in the known-hosts file).
  bool listen_ipv6 = false;
  std::vector<SSHDSubsystem> subsystems;
  // "ForceCommand <this>" when set.
  std::string force_command;
  // Further sshd_config lines, written last (before any Match block the caller adds here).
  std::vector<std::string> extra_config;
  // Folder the server's temporary folder is made in ("/tmp" when empty).
  std::string dir_parent;
  // The port to listen on; 0: a free one. A router's own port (22) needs a network namespace of
  // the test's own.
  int port = 0;
  // Words run in front of sshd (e.g. nsenter into a test's namespaces).
  std::vector<std::string> launch_prefix;
};

class SSHD {
 public:
  // Makes the keys and config, starts sshd and waits (at most 10 s) until its port accepts.
  [[nodiscard]] static base::Result<std::unique_ptr<SSHD>> Start(const SSHDOptions& opts = {});
  ~SSHD();
  SSHD(const SSHD&) = delete;
  SSHD& operator=(const SSHD&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  // Lines "[127.0.0.1]:PORT <type> <key>" (and "[::1]:PORT ..." when listening there) for every
  // host key.
  const std::string& known_hosts_file() const { return known_hosts_file_; }
  // "<type> <base64>" of the host key of this type, as in its .pub file (without comment).
  std::string HostPublicKey(SSHKeyType t) const;

  // The user that key logins use: the user running the test.
  const std::string& key_user() const { return key_user_; }
  std::string ClientKeyFile(SSHKeyType t) const;
  // The private key file's text.
  std::string ClientKeyPEM(SSHKeyType t) const;

  // The local user and password for password and keyboard-interactive logins.
  static constexpr const char* kPasswordUser = "tarnwick-sshtest";
  static constexpr const char* kPassword = "Pw-for-tests-7731";

  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  SSHD() = default;
  base::Error Launch(const SSHDOptions& opts);
  void Stop();

  std::string dir_;
  std::string known_hosts_file_;
  std::string key_user_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Writes `text` to a new executable file (mode 0755) at `path`: scripted peers for subsystems
// and ForceCommand.
[[nodiscard]] base::Error WriteScript(const std::string& path, const std::string& text);

// Runs argv[0] with these arguments (no shell), waits at most `timeout_ms`, and returns its
// standard output and error together; an error when it cannot start, times out or exits non-zero.
[[nodiscard]] base::Result<std::string> RunProgram(const std::vector<std::string>& argv, int timeout_ms = 30000);

}  // namespace tarnwick::testing
