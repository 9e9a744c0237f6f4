// The scripted IOS XE router of the driver tests (testdata/iosxe_peer.py) behind the real sshd:
// one model of running and startup configuration shared by every session, read back by the
// tests to assert what ended up on the box.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/base/files.h"
#include "agent/internal/drivers/driver.h"
#include "agent/testing/helpers.h"
#include "agent/testing/sshd_fixture.h"

namespace tarnwick::drivers::iosxe::testpeer {

inline std::string Testdata(const std::string& name) {
  return tarnwick::testing::ReadSource("agent/internal/drivers/iosxe/testdata/" + name);
}

// An absolute path in the source tree (the sshd's commands run from the user's home).
inline std::string Source(std::string_view rel) {
  return std::filesystem::absolute(tarnwick::testing::SourcePath(rel)).lexically_normal().string();
}

class Box {
 public:
  // Starts sshd with the emulator as its ForceCommand.
  static std::unique_ptr<Box> Start() {
    auto b = std::unique_ptr<Box>(new Box());
    char tmpl[] = "/tmp/iosxe-box-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    b->dir_ = tmpl;
    tarnwick::testing::SSHDOptions opts;
    opts.force_command = "/usr/bin/python3 " + Source("agent/internal/drivers/iosxe/testdata/iosxe_peer.py") + " " +
                         b->dir_ + " " + Source("agent/testing/peers");
    auto sshd = tarnwick::testing::SSHD::Start(opts);
    if (!sshd) {
      ADD_FAILURE() << sshd.error().Message();
      return nullptr;
    }
    b->sshd_ = std::move(*sshd);
    // The NETCONF side, on a server of its own over the same model.
    tarnwick::testing::SSHDOptions nc;
    nc.subsystems.push_back({"netconf", "/usr/bin/python3 " + Source("agent/internal/drivers/iosxe/testdata/iosxe_nc_peer.py") +
                                            " " + b->dir_ + " " + Source("agent/testing/peers")});
    auto ncd = tarnwick::testing::SSHD::Start(nc);
    if (!ncd) {
      ADD_FAILURE() << ncd.error().Message();
      return nullptr;
    }
    b->ncd_ = std::move(*ncd);
    b->known_hosts_ = b->dir_ + "/known_hosts";
    std::string both = base::ReadFile(b->sshd_->known_hosts_file()).value_or("") + "\n" +
                       base::ReadFile(b->ncd_->known_hosts_file()).value_or("");
    if (!base::AtomicWriteFile(b->known_hosts_, both, 0600).ok()) return nullptr;
    // One client key for both: the NETCONF server's is authorised on the command line's too.
    std::string keys = base::ReadFile(b->sshd_->dir() + "/authorized_keys").value_or("") +
                       base::ReadFile(b->ncd_->dir() + "/authorized_keys").value_or("");
    if (!base::AtomicWriteFile(b->sshd_->dir() + "/authorized_keys", keys, 0644).ok()) return nullptr;
    return b;
  }
  ~Box() { (void)tarnwick::testing::RunProgram({"rm", "-rf", dir_}); }

  const std::string& dir() const { return dir_; }
  tarnwick::testing::SSHD& sshd() { return *sshd_; }

  // Replaces the model under its lock.
  void Write(const nlohmann::json& st) {
    int fd = ::open((dir_ + "/state.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_TRUE(base::AtomicWriteFile(dir_ + "/state.json", st.dump(), 0600).ok());
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  nlohmann::json Read() {
    auto text = base::ReadFile(dir_ + "/state.json");
    return text ? nlohmann::json::parse(*text) : nlohmann::json::object();
  }

  // The command line's target, or the NETCONF one (on "netconf" and "netconf-native").
  Target target(std::string transport = "ssh") const {
    const bool nc = transport.starts_with("netconf");
    return Target{.router_id = "r1", .host = "127.0.0.1", .port = (nc ? ncd_ : sshd_)->port(), .platform = "ios_xe",
                  .transport = std::move(transport)};
  }
  // One known-hosts file for both servers.
  AuthProfile auth() const {
    return AuthProfile{.username = sshd_->key_user(),
                       .ssh_key_file = ncd_->ClientKeyFile(tarnwick::testing::SSHKeyType::kEd25519),
                       .ssh_known_hosts = known_hosts_};
  }
  int cli_port() const { return sshd_->port(); }
  tarnwick::testing::SSHD& ncd() { return *ncd_; }

  // The NETCONF requests the box received, in order.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    auto text = base::ReadFile(dir_ + "/requests.jsonl");
    if (!text) return out;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t eol = text->find('\n', pos);
      if (eol == std::string::npos) eol = text->size();
      if (eol > pos) out.push_back(nlohmann::json::parse(text->substr(pos, eol - pos))["rpc"].get<std::string>());
      pos = eol + 1;
    }
    return out;
  }

 private:
  Box() = default;
  std::string dir_;
  std::unique_ptr<tarnwick::testing::SSHD> sshd_;
  std::unique_ptr<tarnwick::testing::SSHD> ncd_;
  std::string known_hosts_;
};

// A suite over one box; each test's driver is disconnected after it.
template <class DriverT>
class BoxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { box_ = Box::Start().release(); }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }
  void TearDown() override {
    if (drv_) (void)drv_->Disconnect(base::Context::Background());
  }

  static inline Box* box_ = nullptr;
  std::unique_ptr<DriverT> drv_;
};

}  // namespace tarnwick::drivers::iosxe::testpeer
