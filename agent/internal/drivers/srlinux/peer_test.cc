// The driver against a gNMI router played by python3-grpcio: another HTTP/2 and protobuf stack
// reads what the driver sends, so a fault shared by the driver and the C++ test router (both
// built on the same gRPC) still shows.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/internal/client/client.h"
#include "agent/internal/drivers/router_tls.h"
#include "agent/internal/drivers/srlinux/driver.h"
#include "agent/testing/helpers.h"
#include "agent/testing/test_pki.h"

// Drives the driver against a separate Python process and checks what that process decoded from
// the wire. PythonPeer's constructor starts the child and waits for it, and its destructor kills
// it and deletes its directory. Parent and child share nothing but files in that temporary
// directory: the port to dial, one JSON record per request, and the log. The test connects once
// with good credentials and once with a wrong password, then compares the recorded requests with
// the expected ones.
extern char** environ;

namespace tarnwick::drivers::srlinux {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class PythonPeer {
 public:
  explicit PythonPeer(const tarnwick::testing::TestPKI& pki) {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/gnmi-peer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string script = tarnwick::testing::SourcePath("agent/internal/drivers/srlinux/testdata/gnmi_peer.py");
    std::string proto_dir = tarnwick::testing::SourcePath("agent/internal/drivers/srlinux");
    std::vector<std::string> argv = {"/usr/bin/python3", script, proto_dir, dir_, pki.server().cert_file,
                                     pki.server().key_file};
    std::vector<char*> args;
    // These pointers refer to the strings held in argv, so argv must neither change nor go away
    // before posix_spawn has run.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/peer.log";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 2 is duplicated from 1 after the log is opened, so both streams share one file
    // offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The port file doubles as the ready signal. If the spawn fails or 20 seconds pass without the
    // file, port_ stays 0, which the test checks before connecting.
    if (pid_ > 0 && tarnwick::testing::Eventually([&] { return std::filesystem::exists(dir_ + "/port"); },
                                                  std::chrono::seconds(20))) {
      port_ = std::stoi(slurp(dir_ + "/port"));
    }
  }
  // The child is reaped before its directory is removed, so it can no longer write there and
  // leaves no zombie behind.
  ~PythonPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  std::string log() const { return slurp(dir_ + "/peer.log"); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(dir_ + "/requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(PythonPeer, SpeaksGetAndSetWithCredentials) {
  auto pki = tarnwick::testing::TestPKI::Create();
  PythonPeer peer(*pki);
  ASSERT_GT(peer.port(), 0) << peer.log();
  SetRouterCABundle(pki->ca_file());
  base::Context ctx = base::Context::Background();

  Driver drv;
  ASSERT_TRUE(drv.Connect(ctx, {.host = "127.0.0.1", .port = peer.port()}, {.username = "admin", .password = "secret"}).ok());
  auto h = drv.HealthCheck(ctx);
  EXPECT_TRUE(h.value.healthy);
  EXPECT_EQ(h.value.router_facts["version"], "py");

  client::Artifact a;
  a.platform = "srlinux";
  // The key value 2/3 contains a slash, so splitting the path at every slash would break it. The
  // peer must report the same path back.
  a.config_text = R"({"updates":{"/interface[name=ethernet-1/1]/subinterface[index=0]":{"admin-state":"enable"}},
                      "deletes":["/a[x=1][y=2/3]/b"]})";
  auto r = drv.ApplyConfig(ctx, a, {});
  EXPECT_TRUE(r.ok()) << r.error.Message();

  Driver intruder;
  // Connect succeeds even with the wrong password. The rejection surfaces at the first call, as an
  // entry in the health check's errors.
  ASSERT_TRUE(intruder.Connect(ctx, {.host = "127.0.0.1", .port = peer.port()}, {.username = "admin", .password = "x"}).ok());
  auto bad = intruder.HealthCheck(ctx);
  ASSERT_EQ(bad.value.errors.size(), 1u);
  EXPECT_EQ(bad.value.errors[0],
            R"(gnmi get "/system/information": rpc error: code = Unauthenticated desc = authentication failed)");

  auto reqs = peer.requests();
  // The first two records are compared in full and in call order, while the third is only counted.
  ASSERT_EQ(reqs.size(), 3u) << peer.log();
  EXPECT_EQ(reqs[0], nlohmann::json::parse(R"({"rpc":"Get","username":"admin","paths":["/system/information"],
                                              "type":2,"encoding":4})"));
  EXPECT_EQ(reqs[1], nlohmann::json::parse(R"({"rpc":"Set","replaces":0,
      "updates":[["/interface[name=ethernet-1/1]/subinterface[index=0]","{\"admin-state\":\"enable\"}"]],
      "deletes":["/a[x=1][y=2/3]/b"]})"));
  SetRouterCABundle("");
}

}  // namespace
}  // namespace tarnwick::drivers::srlinux
