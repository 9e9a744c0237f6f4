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

  Target target(std::string transport = "ssh") const {
    return Target{.router_id = "r1", .host = "127.0.0.1", .port = sshd_->port(), .platform = "ios_xe",
                  .transport = std::move(transport)};
  }
  AuthProfile auth() const {
    return AuthProfile{.username = sshd_->key_user(),
                       .ssh_key_file = sshd_->ClientKeyFile(tarnwick::testing::SSHKeyType::kEd25519),
                       .ssh_known_hosts = sshd_->known_hosts_file()};
  }

 private:
  Box() = default;
  std::string dir_;
  std::unique_ptr<tarnwick::testing::SSHD> sshd_;
};

}  // namespace tarnwick::drivers::iosxe::testpeer
