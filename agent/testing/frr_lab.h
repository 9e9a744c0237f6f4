// A real FRR router for tests, reached over the real sshd, with an eBGP peer.
//
// The router (zebra, staticd, bgpd in the default pathspace, so a plain "vtysh" reaches it) and
// sshd run in a mount, UTS (host name "dut") and PID namespace of their own, inside the network
// namespace of the test process, with a private /tmp, /etc/frr, /etc/sudoers.d, /etc/hosts and a
// tmpfs on /var/run/frr; two labs (two test binaries) therefore run side by side. The peer
// (pathspace "r2") runs in a network namespace of its own, joined to the router by a veth pair:
// router dut0 10.99.0.1/30 and fd00:99::1/64, peer peer0 10.99.0.2/30 and fd00:99::2/64. Logins use SSHD::kPasswordUser
// (key or password) with the sudoers lines given. Needs root.
//
//   ASSERT_TRUE(testing::EnterTestNetworkNamespace().ok());       // once, before any thread
//   auto lab = testing::FRRLab::Start({.router_config = kDut, .peer_config = kPeer,
//                                      .sudoers = {"ALL=(root) NOPASSWD: /usr/bin/vtysh -c *"}});
//   ASSERT_TRUE(lab) << lab.error().Message();
//   (*lab)->Vtysh({"show bgp summary json"});
//
// Everything is stopped and removed in the destructor; when the test process dies, the kernel
// ends the namespaces' processes with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/testing/sshd_fixture.h"

namespace tarnwick::testing {

// Moves the calling thread (call it from main, before any other thread starts, so every later
// thread follows) into a new network namespace with its loopback up. Idempotent.
[[nodiscard]] base::Error EnterTestNetworkNamespace();

struct FRRLabOptions {
  std::string router_config;  // /etc/frr/frr.conf of the router, loaded with "vtysh -b"
  std::string peer_config;    // the peer's frr.conf; empty: no peer daemons
  // Sudoers rules for the login user, each "HOSTS=(RUNAS) NOPASSWD: COMMAND..." without the user.
  std::vector<std::string> sudoers;
  // The sshd's ForceCommand (a scripted shell in front of the router) and port (0: a free one).
  std::string force_command;
  int ssh_port = 0;
};

class FRRLab {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<FRRLab>> Start(const FRRLabOptions& opts);
  ~FRRLab();
  FRRLab(const FRRLab&) = delete;
  FRRLab& operator=(const FRRLab&) = delete;

  const SSHD& sshd() const { return *sshd_; }
  static constexpr const char* kUser = SSHD::kPasswordUser;

  // A shell command as root inside the router's namespaces; standard output and error together.
  [[nodiscard]] base::Result<std::string> Router(const std::string& shell_command, int timeout_ms = 30000);
  // "vtysh -c ..." on the router, or on the peer.
  [[nodiscard]] base::Result<std::string> Vtysh(const std::vector<std::string>& commands);
  [[nodiscard]] base::Result<std::string> PeerVtysh(const std::vector<std::string>& commands);

  // Replaces the login user's sudoers rules.
  [[nodiscard]] base::Error SetSudoers(const std::vector<std::string>& rules);
  // Stops or starts one of the router's daemons ("bgpd"); a start reloads frr.conf.
  [[nodiscard]] base::Error StopDaemon(const std::string& name);
  [[nodiscard]] base::Error StartDaemon(const std::string& name);
  // Waits until the router's sessions with these peers (default VRF) are Established.
  [[nodiscard]] base::Error WaitEstablished(const std::vector<std::string>& peers, std::chrono::milliseconds limit);

  // A path inside the router's mount namespace, as the test process reaches it.
  std::string Path(const std::string& inside) const;

 private:
  FRRLab() = default;
  base::Error startDaemon(const std::string& name, bool peer);
  std::vector<std::string> enter(bool pid_too = true) const;

  std::string root_;
  pid_t unshare_pid_ = -1;  // the namespaces' holder (unshare); its child is their PID 1
  pid_t holder_pid_ = -1;
  struct Daemon {
    std::string name;
    bool peer;
    pid_t pid;
  };
  std::vector<Daemon> daemons_;
  std::unique_ptr<SSHD> sshd_;
};

}  // namespace tarnwick::testing
