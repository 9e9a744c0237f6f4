// Sessions against real peers behind a real sshd: Debian's netconfd, and a scripted NETCONF server
// (testdata/scripted_peer.py) for what netconfd does not do: base 1.0 only, late replies, odd
// chunk sizes, a stream cut mid-chunk, a peer that never says hello. The scripted peer records
// every byte it receives, so the framing and the texts on the wire are asserted exactly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/netconf/readers.h"
#include "agent/internal/netconf/session.h"
#include "agent/testing/sshd_fixture.h"

extern char** environ;

namespace tarnwick::netconf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kClientHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
    "  <capabilities>\n"
    "    <capability>urn:ietf:params:netconf:base:1.0</capability>\n"
    "    <capability>urn:ietf:params:netconf:base:1.1</capability>\n"
    "  </capabilities>\n"
    "</hello>\n"
    "]]>]]>";
constexpr std::string_view kCloseSession =
    "<rpc message-id=\"99\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <close-session/>\n</rpc>";
constexpr std::string_view kLock =
    "<rpc message-id=\"1\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
    "  <lock><target><candidate/></target></lock>\n</rpc>";
constexpr std::string_view kPeerOK = "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><ok/></rpc-reply>";

std::string sourceFile(const std::string& rel) {
  if (const char* src = std::getenv("TARNWICK_SOURCE_DIR")) return std::string(src) + "/agent/internal/netconf/" + rel;
  return (std::filesystem::path(__FILE__).parent_path() / rel).string();
}

bool eventually(const std::function<bool()>& pred, Clock::duration limit = seconds(10)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return pred();
}

// A folder of the test's own, open to the password user too, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tarnwick-netconf-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    ::chmod(path.c_str(), 0777);
  }
  ~TempDir() {
    std::error_code ec;
    if (std::getenv("KEEP_NETCONF_TMP") == nullptr) std::filesystem::remove_all(path, ec);
  }
};

// A child process stopped by its pid.
class Child {
 public:
  // Runs in `dir`: whatever the child writes beside itself (netconfd's backup of the
  // configuration) stays in the test's own folder, never in the tree the tests run from.
  static base::Result<std::unique_ptr<Child>> Spawn(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env, const std::string& dir,
                                                    const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings(env);
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HOME=")) env_strings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return base::Fail(base::Errorf("start {}: {}", argv[0], base::ErrnoText(rc)));
    return std::unique_ptr<Child>(new Child(pid));
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    if (!reaped(seconds(5))) {
      ::kill(pid_, SIGKILL);
      (void)reaped(seconds(5));
    }
  }
  bool Running() { return !reaped(milliseconds(0)); }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  bool reaped(Clock::duration limit) {
    if (done_) return true;
    const auto until = Clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) return done_ = true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  pid_t pid_;
  bool done_ = false;
};

// Standard output (fd 1) into a file while alive; Text() gives what was written.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  std::string Text() {
    restore();
    return base::ReadFile(file_).value_or("");
  }
  ~StdoutCapture() { restore(); }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

// ---- The scripted peer ----

class ScriptedPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto script = base::ReadFile(sourceFile("testdata/scripted_peer.py"));
    ASSERT_TRUE(script) << script.error().Message();
    const std::string peer = dir_->path + "/scripted_peer.py";
    ASSERT_TRUE(testing::WriteScript(peer, *script).ok());
    testing::SSHDOptions opts;
    opts.subsystems.push_back({"netconf", fmt::format("/usr/bin/python3 {} {}", peer, dir_->path)});
    opts.password_logins = ::geteuid() == 0;
    auto sshd = testing::SSHD::Start(opts);
    ASSERT_TRUE(sshd) << sshd.error().Message();
    sshd_ = sshd->release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (sshd_ == nullptr) GTEST_SKIP() << "no sshd";
  }

  // The behaviour of the next session (see the script's doc string).
  void mode(const std::string& json) {
    std::filesystem::remove(dir_->path + "/received.bin");
    ASSERT_TRUE(base::WriteFile(dir_->path + "/mode.json", json, 0644).ok());
  }

  base::Result<std::unique_ptr<Session>> dial(base::Duration timeout = seconds(30),
                                              const base::Context& ctx = base::Context::Background()) {
    return DialKey(ctx, "127.0.0.1", sshd_->port(), sshd_->key_user(),
                   sshd_->ClientKeyPEM(testing::SSHKeyType::kEd25519), sshd_->known_hosts_file(), timeout);
  }

  static std::string received() { return base::ReadFile(dir_->path + "/received.bin").value_or(""); }

  // Waits until the peer has read `tail` at the end of what it received.
  static std::string receivedEndingWith(std::string_view tail) {
    std::string got;
    eventually([&] {
      got = received();
      return got.ends_with(tail);
    });
    return got;
  }

  static std::string chunk(std::string_view request) { return FrameChunked(request); }

  static TempDir* dir_;
  static testing::SSHD* sshd_;
};

TempDir* ScriptedPeerTest::dir_ = nullptr;
testing::SSHD* ScriptedPeerTest::sshd_ = nullptr;

TEST_F(ScriptedPeerTest, Base10ServerGetsEndMarkers) {
  mode(R"({"hello": "1.0"})");
  StdoutCapture out(dir_->path + "/stdout.txt");
  auto s = dial();
  const std::string printed = out.Text();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->chunked());
  EXPECT_TRUE((*s)->HasCapability(":candidate"));

  // One whole line, counting the hello without its marker and the white space around it.
  const std::string hello = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
      "  <capabilities>\n    <capability>urn:ietf:params:netconf:base:1.0</capability>\n"
      "    <capability>urn:ietf:params:netconf:capability:candidate:1.0</capability>\n  </capabilities>\n"
      "  <session-id>{}</session-id>\n</hello>\n",
      (*s)->session_id());
  EXPECT_EQ(printed, fmt::format("[netconf] server hello ({} bytes)\n", hello.size()));

  EXPECT_TRUE((*s)->Lock().ok());
  EXPECT_TRUE((*s)->Close().ok());
  EXPECT_EQ(receivedEndingWith(kEndMarker),
            std::string(kClientHello) + std::string(kLock) + "\n]]>]]>\n" + std::string(kCloseSession) + "]]>]]>");
}

TEST_F(ScriptedPeerTest, Base11ServerGetsChunks) {
  mode(R"({"hello": "1.1", "stderr_noise": true, "actions": [{}, {"framing": "odd-chunks", "reply": ")" +
       std::string(6000, 'x') + R"("}]})");
  auto s = dial();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE((*s)->chunked());
  EXPECT_TRUE((*s)->Lock().ok());
  Reply big = (*s)->GetConfig("");
  EXPECT_TRUE(big.ok()) << big.err.Message();
  EXPECT_EQ(big.text, std::string(6000, 'x'));
  Reply after = (*s)->RPC("<get/>");
  EXPECT_EQ(after.text, kPeerOK);
  EXPECT_TRUE((*s)->Close().ok());

  const std::string get_config =
      "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
      "  <get-config><source><running/></source></get-config>\n</rpc>";
  EXPECT_EQ(receivedEndingWith(chunk(kCloseSession)),
            std::string(kClientHello) + chunk(kLock) + chunk(get_config) + chunk("<get/>") + chunk(kCloseSession));
}

TEST_F(ScriptedPeerTest, StrayNewlineAfterHelloAndMixedFraming) {
  mode(R"({"hello": "1.1", "stray_newline": true, "actions": [{"framing": "eom"}, {}]})");
  auto s = dial();
  ASSERT_TRUE(s) << s.error().Message();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Reply r = (*s)->RPC("<get/>");
    EXPECT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.text, kPeerOK);
  }
  EXPECT_TRUE((*s)->chunked()) << "an end-marker reply does not turn chunks off";
}

TEST_F(ScriptedPeerTest, LateReplyBreaksTheSession) {
  mode(R"({"hello": "1.1", "actions": [{"delay": 1.5}]})");
  auto s = dial();
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->SetRPCTimeout(milliseconds(200));
  const auto start = Clock::now();
  EXPECT_EQ((*s)->Commit().Message(), "netconf rpc timed out after 200ms");
  EXPECT_LT(Clock::now() - start, seconds(1));
  EXPECT_EQ((*s)->Lock().Message(),
            "netconf session unusable: no response within 200ms; a later reply would be read as the answer to a "
            "different request");
  EXPECT_TRUE((*s)->Close().ok());

  const std::string commit =
      "<rpc message-id=\"6\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <commit-configuration/>\n</rpc>";
  // Only the timed-out request reached the router, then close-session.
  EXPECT_EQ(receivedEndingWith(chunk(kCloseSession)), std::string(kClientHello) + chunk(commit) + chunk(kCloseSession));
}

TEST_F(ScriptedPeerTest, StreamCutMidChunkFailsTheRequest) {
  mode(R"({"hello": "1.1", "actions": [{"cut": true}]})");
  auto s = dial();
  ASSERT_TRUE(s) << s.error().Message();
  // A confirming commit whose reply is lost must not read as a success.
  EXPECT_EQ((*s)->Commit().Message(), "read response: read chunk data (100 bytes): unexpected EOF");
}

TEST_F(ScriptedPeerTest, CloseFromAnotherThreadEndsAWaitingRequest) {
  mode(R"({"hello": "1.0", "actions": [{"delay": 20}]})");
  auto s = dial();
  ASSERT_TRUE(s) << s.error().Message();
  Session* session = s->get();
  base::Error got;
  const auto start = Clock::now();
  std::jthread request([&] { got = session->CommitConfirmed(2); });
  ASSERT_TRUE(eventually([&] { return received().find("<confirmed/>") != std::string::npos; }));
  std::jthread watcher([&] { (void)session->Close(); });
  request.join();
  watcher.join();
  EXPECT_EQ(got.Message(), "read response: netconf session closed");
  EXPECT_LT(Clock::now() - start, seconds(10));
  EXPECT_EQ(session->Lock().Message(), "send rpc: netconf session closed");
}

TEST_F(ScriptedPeerTest, PeerThatNeverSaysHelloIsBoundedByTheDialTimeout) {
  mode(R"({"stall": true})");
  const auto start = Clock::now();
  auto s = dial(milliseconds(1500));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "netconf hello: read server hello: context deadline exceeded");
  EXPECT_LT(Clock::now() - start, seconds(5));
  // The client hello went out before the wait; the failed dial closed the session with close-session.
  EXPECT_EQ(receivedEndingWith(std::string(kCloseSession) + std::string(kEndMarker)),
            std::string(kClientHello) + std::string(kCloseSession) + std::string(kEndMarker));
}

TEST_F(ScriptedPeerTest, CancellingTheContextEndsTheDial) {
  mode(R"({"stall": true})");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(milliseconds(700));
    c();
  });
  const auto start = Clock::now();
  auto s = dial(seconds(30), ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "netconf hello: read server hello: context canceled");
  EXPECT_LT(Clock::now() - start, seconds(5));
}

TEST_F(ScriptedPeerTest, PasswordLogin) {
  if (::geteuid() != 0) GTEST_SKIP() << "password logins need a local test user (root only)";
  mode(R"({"hello": "1.0"})");
  auto s = DialPassword(base::Context::Background(), "127.0.0.1", sshd_->port(), testing::SSHD::kPasswordUser,
                        testing::SSHD::kPassword, sshd_->known_hosts_file(), seconds(30));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE((*s)->Lock().ok());

  auto bad = DialPassword(base::Context::Background(), "127.0.0.1", sshd_->port(), testing::SSHD::kPasswordUser,
                          "not-the-password", sshd_->known_hosts_file(), seconds(30));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("ssh handshake: "));
}

TEST_F(ScriptedPeerTest, DialFailuresNameTheirStep) {
  mode(R"({"hello": "1.0"})");
  const std::string other_key = dir_->path + "/other_known_hosts";
  ASSERT_TRUE(base::WriteFile(other_key,
                              fmt::format("[127.0.0.1]:{} ssh-ed25519 "
                                          "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n",
                                          sshd_->port()),
                              0644)
                  .ok());
  // A port that refuses: bound, never listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int closed_port = ntohs(a.sin_port);

  const std::string pem = sshd_->ClientKeyPEM(testing::SSHKeyType::kEd25519);
  const base::Context bg = base::Context::Background();
  struct Case {
    std::string name;
    base::Result<std::unique_ptr<Session>> got;
    std::string want_prefix;
  };
  Case cases[] = {
      {"changed host key", DialKey(bg, "127.0.0.1", sshd_->port(), sshd_->key_user(), pem, other_key, seconds(10)),
       "ssh handshake: host key verification failed"},
      {"no known-hosts file",
       DialKey(bg, "127.0.0.1", sshd_->port(), sshd_->key_user(), pem, dir_->path + "/missing", seconds(10)),
       "ssh handshake: host key verification failed"},
      {"refused", DialKey(bg, "127.0.0.1", closed_port, sshd_->key_user(), pem, sshd_->known_hosts_file(), seconds(10)),
       fmt::format("tcp connect 127.0.0.1:{}: ", closed_port)},
      {"key that does not parse",
       DialKey(bg, "127.0.0.1", sshd_->port(), sshd_->key_user(), "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n",
               sshd_->known_hosts_file(), seconds(10)),
       "parse private key: "},
  };
  ::close(fd);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_THAT(c.got.error().Message(), StartsWith(c.want_prefix));
  }
}

TEST(NetconfSubsystemTest, RefusedSubsystem) {
  auto sshd = testing::SSHD::Start();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto s = DialKey(base::Context::Background(), "127.0.0.1", (*sshd)->port(), (*sshd)->key_user(),
                   (*sshd)->ClientKeyPEM(testing::SSHKeyType::kEd25519), (*sshd)->known_hosts_file(), seconds(10));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("request netconf subsystem: "));
}

// ---- Debian's netconfd ----

class NetconfdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/sbin/netconfd", X_OK) != 0) return;
    dir_ = new TempDir();
    const std::string sock = dir_->path + "/ncx.sock";
    // The subsystem tells netconfd the port the session came in on; netconfd serves only its own.
    const std::string wrapper = dir_->path + "/subsystem.sh";
    ASSERT_TRUE(testing::WriteScript(wrapper, fmt::format("#!/bin/sh\n"
                                                          "port=$(echo \"$SSH_CONNECTION\" | cut -d' ' -f4)\n"
                                                          "exec /usr/sbin/netconf-subsystem "
                                                          "--ncxserver-sockname=\"$port@{}\"\n",
                                                          sock))
                    .ok());
    testing::SSHDOptions opts;
    opts.subsystems.push_back({"netconf", wrapper});
    auto sshd = testing::SSHD::Start(opts);
    ASSERT_TRUE(sshd) << sshd.error().Message();
    sshd_ = sshd->release();

    std::filesystem::remove(sock);
    auto child =
        Child::Spawn({"/usr/sbin/netconfd", "--superuser=" + sshd_->key_user(), "--no-startup", "--target=candidate",
                      fmt::format("--port={}", sshd_->port()), "--ncxserver-sockname=" + sock},
                     {"HOME=" + dir_->path}, dir_->path, dir_->path + "/netconfd.log");
    ASSERT_TRUE(child) << child.error().Message();
    netconfd_ = child->release();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sock) || !netconfd_->Running(); }));
    ASSERT_TRUE(netconfd_->Running()) << log();
  }
  static void TearDownTestSuite() {
    delete netconfd_;
    netconfd_ = nullptr;
    delete sshd_;
    sshd_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (netconfd_ == nullptr) GTEST_SKIP() << "netconfd is not installed";
  }

  static std::string log() { return base::ReadFile(dir_->path + "/netconfd.log").value_or(""); }

  // netconfd drops a request that follows the client hello closely (see
  // FirstRequestRightAfterTheHelloEndsWithinTheLimit), so the other tests wait until it reports
  // the session active, as a client would after a pause.
  static base::Result<std::unique_ptr<Session>> dial() {
    auto s = DialKey(base::Context::Background(), "127.0.0.1", sshd_->port(), sshd_->key_user(),
                     sshd_->ClientKeyPEM(testing::SSHKeyType::kEd25519), sshd_->known_hosts_file(), seconds(30));
    if (s) {
      const std::string active =
          fmt::format("Session {} for {}@127.0.0.1 now active", (*s)->session_id(), sshd_->key_user());
      EXPECT_TRUE(eventually([&] { return log().find(active) != std::string::npos; })) << log();
    }
    return s;
  }

  static std::string editLocation(std::string_view location) {
    return fmt::format(
        "<rpc message-id=\"30\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><edit-config>"
        "<target><candidate/></target><config><system xmlns=\"urn:ietf:params:xml:ns:yang:ietf-system\">"
        "<location>{}</location></system></config></edit-config></rpc>",
        XMLEscape(location));
  }

  static std::string runningLocation(Session& s) {
    Reply r = s.GetConfig("<system xmlns=\"urn:ietf:params:xml:ns:yang:ietf-system\"><location/></system>");
    EXPECT_TRUE(r.ok()) << r.err.Message();
    return XMLUnescape(ExtractXMLValue(r.text, "location"));
  }

  static TempDir* dir_;
  static testing::SSHD* sshd_;
  static Child* netconfd_;
};

TempDir* NetconfdTest::dir_ = nullptr;
testing::SSHD* NetconfdTest::sshd_ = nullptr;
Child* NetconfdTest::netconfd_ = nullptr;

// netconfd takes a request that arrives in the same read as the client's hello for part of the
// hello and never answers it. The client stays as RFC 6242 has it (a request may follow the hello
// at once); what it must do is fail that request within its reply limit, clearly, and leave no
// way for a late reply to be taken for another request's.
TEST_F(NetconfdTest, FirstRequestRightAfterTheHelloEndsWithinTheLimit) {
  constexpr auto kLimit = seconds(2);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto s = DialKey(base::Context::Background(), "127.0.0.1", sshd_->port(), sshd_->key_user(),
                     sshd_->ClientKeyPEM(testing::SSHKeyType::kEd25519), sshd_->known_hosts_file(), seconds(30));
    ASSERT_TRUE(s) << s.error().Message() << "\n" << log();
    (*s)->SetRPCTimeout(kLimit);
    const auto start = Clock::now();
    Reply r = (*s)->GetConfig("<system xmlns=\"urn:ietf:params:xml:ns:yang:ietf-system\"/>");
    EXPECT_LT(Clock::now() - start, kLimit + seconds(1));
    if (r.ok()) {
      EXPECT_THAT(r.text, HasSubstr("<data"));
    } else {
      EXPECT_EQ(r.err.Message(), "netconf rpc timed out after 2s");
      EXPECT_THAT((*s)->Unlock().Message(), StartsWith("netconf session unusable: no response within 2s"));
    }
    const auto closing = Clock::now();
    EXPECT_TRUE((*s)->Close().ok());
    EXPECT_LT(Clock::now() - closing, seconds(3));
  }
}

TEST_F(NetconfdTest, HelloSwitchesToChunks) {
  auto s = dial();
  ASSERT_TRUE(s) << s.error().Message() << "\n" << log();
  EXPECT_TRUE((*s)->chunked());
  EXPECT_FALSE((*s)->session_id().empty());
  EXPECT_TRUE((*s)->HasCapability("capability:candidate"));
  EXPECT_EQ((*s)->ModuleRevision("ietf-netconf"), "2011-06-01");
  EXPECT_EQ((*s)->ModuleRevision("ietf-netconf-acm").empty(), false);
  EXPECT_TRUE((*s)->Close().ok());
}

TEST_F(NetconfdTest, CandidateEditsDiscardAndCommit) {
  auto s = dial();
  ASSERT_TRUE(s) << s.error().Message() << "\n" << log();
  Session& session = **s;
  ASSERT_TRUE(session.Lock().ok());

  // Text that would close the element or end a base 1.0 frame goes through escaped.
  const std::string location = "rack <7> & row ]]>]]> end";
  Reply edit = session.RPC(editLocation(location));
  ASSERT_TRUE(edit.ok()) << edit.err.Message();
  ASSERT_TRUE(session.XRCommit().ok());
  EXPECT_EQ(runningLocation(session), location);
  EXPECT_TRUE(session.XRValidate().ok());

  Reply second = session.RPC(editLocation("somewhere else"));
  ASSERT_TRUE(second.ok()) << second.err.Message();
  EXPECT_TRUE(session.DiscardChanges().ok());
  ASSERT_TRUE(session.XRCommit().ok());
  EXPECT_EQ(runningLocation(session), location) << "the discarded edit must not reach the running datastore";

  EXPECT_TRUE(session.Unlock().ok());
  EXPECT_TRUE(session.Close().ok());
}

TEST_F(NetconfdTest, RealRPCErrors) {
  auto first = dial();
  ASSERT_TRUE(first) << first.error().Message();
  auto second = dial();
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_TRUE((*first)->Lock().ok());

  base::Error denied = (*second)->Lock();
  EXPECT_THAT(denied.Message(), StartsWith("rpc-error in response: <"));
  EXPECT_THAT(denied.Message(), HasSubstr("lock-denied"));

  Reply unknown = (*second)->GetRPC("<no-such-operation/>");
  EXPECT_THAT(unknown.err.Message(), StartsWith("rpc-error in response: "));
  EXPECT_THAT(unknown.text, HasSubstr("<error-severity>error</error-severity>"));
  const std::vector<RPCError> errors = ReadRPCErrors(unknown.text);
  ASSERT_EQ(errors.size(), 1u) << unknown.text;
  EXPECT_EQ(errors[0].severity, "error");
  EXPECT_FALSE(errors[0].message.empty()) << "netconfd writes <error-message xml:lang=\"en\">: " << unknown.text;

  // close-session ends the first session, and its lock with it.
  const std::string id = (*first)->session_id();
  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_TRUE(eventually([&] { return log().find(fmt::format("Session {} closed", id)) != std::string::npos; }));
  EXPECT_EQ(log().find(fmt::format("session {} shut by remote peer", id)), std::string::npos)
      << "the session ended without close-session:\n"
      << log();
  bool locked = eventually([&] { return (*second)->Lock().ok(); });
  EXPECT_TRUE(locked) << log();
  EXPECT_TRUE((*second)->Unlock().ok());
}

}  // namespace
}  // namespace tarnwick::netconf
