#include "agent/internal/transport/ssh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/base/context.h"
#include "agent/internal/base/files.h"
#include "agent/testing/sshd_fixture.h"

namespace tarnwick::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::SSHD;
using testing::SSHKeyType;
using Clock = std::chrono::steady_clock;

// CPU time used by the calling thread: a blocked wait must not spin.
std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One sshd for the whole suite: key logins for the test's user, password logins for the
// dedicated user, an echoing subsystem, one that pads its echo to 10 KB and one that never
// answers.
class SSHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::SSHDOptions opts;
    opts.host_key_types = {SSHKeyType::kEd25519, SSHKeyType::kRSA};
    opts.client_key_types = {SSHKeyType::kEd25519, SSHKeyType::kECDSA, SSHKeyType::kRSA};
    opts.password_logins = true;
    opts.listen_ipv6 = true;
    char dir[] = "/tmp/tarnwick-ssh-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::chmod(dir, 0755);
    scripts_ = dir;
    // Echoes each line padded with dots to 10,000 bytes, in one write.
    const std::string padded = scripts_ + "/padded-echo";
    ASSERT_TRUE(testing::WriteScript(padded, R"(#!/usr/bin/python3
import os, sys
for line in sys.stdin.buffer:
    os.write(1, line.rstrip(b"\n").ljust(9999, b".") + b"\n")
)").ok());
    opts.subsystems = {{"echo", "/bin/cat"}, {"silent", "/bin/sleep 120"}, {"padded-echo", padded}};
    // No SHA-1 "ssh-rsa" signatures: RSA keys must sign with rsa-sha2.
    opts.extra_config = {"PubkeyAcceptedAlgorithms rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256"};
    auto s = SSHD::Start(opts);
    ASSERT_TRUE(s) << s.error().Message();
    sshd_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
    std::error_code ec;
    if (!scripts_.empty()) std::filesystem::remove_all(scripts_, ec);
  }
  void SetUp() override { ASSERT_NE(sshd_, nullptr); }

  static SSHDialOptions KeyOptions(SSHKeyType t = SSHKeyType::kEd25519) {
    SSHDialOptions o;
    o.host = "127.0.0.1";
    o.port = sshd_->port();
    o.known_hosts_file = sshd_->known_hosts_file();
    o.auth.username = sshd_->key_user();
    o.auth.private_key_file = sshd_->ClientKeyFile(t);
    o.timeout = seconds(20);
    return o;
  }
  static SSHDialOptions PasswordOptions() {
    SSHDialOptions o = KeyOptions();
    o.auth.private_key_file.clear();
    o.auth.username = SSHD::kPasswordUser;
    o.auth.password = SSHD::kPassword;
    return o;
  }
  static std::unique_ptr<SSHClient> MustDial(const SSHDialOptions& o) {
    auto c = SSHClient::Dial(base::Context::Background(), o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Waits (at most 5 s) for `text` to show up in the part of the server log after `from`.
  static bool LogShows(size_t from, const std::string& text) {
    auto deadline = Clock::now() + seconds(5);
    while (Clock::now() < deadline) {
      std::string log = sshd_->Log();
      if (log.size() > from && log.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Reads from `ch` until `want` bytes arrived or the stream ended.
  static std::string ReadAtLeast(SSHChannel& ch, size_t want, const base::Context& ctx) {
    std::string got;
    char buf[8192];
    while (got.size() < want) {
      auto n = ch.Read(ctx, buf, sizeof buf);
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    return got;
  }

  static std::string TempPath(const std::string& name) { return sshd_->dir() + "/" + name; }

  static SSHD* sshd_;
  static std::string scripts_;
};
SSHD* SSHTest::sshd_ = nullptr;
std::string SSHTest::scripts_;

TEST_F(SSHTest, HostKeyIsCheckedAgainstTheNamedFile) {
  const std::string port = std::to_string(sshd_->port());
  const std::string name = "[127.0.0.1]:" + port;
  const std::string right = sshd_->HostPublicKey(SSHKeyType::kEd25519);
  // Any other key of the same type stands in for a server whose key changed.
  std::string other = base::ReadFile(sshd_->ClientKeyFile(SSHKeyType::kEd25519) + ".pub").value();
  other = other.substr(0, other.rfind(' '));

  struct Case {
    const char* name;
    std::string contents;  // written to the file; "-" leaves the file missing, "" names no file
    std::string error;     // empty: the dial succeeds
    HostKeyProblem problem;
  };
  const std::string missing = TempPath("no_such_known_hosts");
  const Case cases[] = {
      {"listed", name + " " + right + "\n", "", {}},
      {"listed among others", "[127.0.0.1]:1 " + other + "\n# comment\n" + name + " " + right + "\n", "", {}},
      {"not listed", "[127.0.0.1]:1 " + right + "\n", "host key verification failed: no key for " + name +
                                                            " in known-hosts file ", HostKeyProblem::kUnknown},
      {"plain entry is for port 22 only", "127.0.0.1 " + right + "\n",
       "host key verification failed: no key for " + name, HostKeyProblem::kUnknown},
      {"changed", name + " " + other + "\n",
       "host key verification failed: the key of " + name + " does not match the one in known-hosts file ",
       HostKeyProblem::kChanged},
      {"missing file", "-", "host key verification failed for " + name + ": known-hosts file " + missing +
                                ": no such file or directory", HostKeyProblem::kNoFile},
      {"no file configured", "", "host key verification failed for " + name + ": no known-hosts file configured",
       HostKeyProblem::kNoFile},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSHDialOptions o = KeyOptions();
    if (c.contents == "-") {
      o.known_hosts_file = missing;
    } else if (c.contents.empty()) {
      o.known_hosts_file.clear();
    } else {
      o.known_hosts_file = TempPath("kh_" + std::to_string(i++));
      ASSERT_TRUE(base::WriteFile(o.known_hosts_file, c.contents, 0644).ok());
    }
    SSHDialStep step = SSHDialStep::kOptions;
    auto client = SSHClient::Dial(base::Context::Background(), o, &step);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_TRUE((*client)->IsOpen());
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().Message(), StartsWith(c.error));
    if (!o.known_hosts_file.empty()) {
      EXPECT_THAT(client.error().Message(), HasSubstr(o.known_hosts_file));
    }
    EXPECT_EQ(step, SSHDialStep::kHandshake);
    const HostKeyError* hk = base::As<HostKeyError>(client.error());
    ASSERT_NE(hk, nullptr);
    EXPECT_EQ(hk->problem, c.problem);
  }
}

TEST_F(SSHTest, IPv6LiteralsAndNamesAreDialled) {
  struct Case {
    const char* host;
    std::string known_as;  // the known-hosts name the key is listed under
    std::string peer;      // how the server saw the client ("" for any)
  };
  const std::string port = std::to_string(sshd_->port());
  const Case cases[] = {
      {"::1", "[::1]:" + port, "::1 "},
      {"localhost", "[localhost]:" + port, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    SSHDialOptions o = KeyOptions();
    o.host = c.host;
    o.known_hosts_file = TempPath(std::string("kh_host_") + (c.host[0] == ':' ? "v6" : c.host));
    ASSERT_TRUE(
        base::WriteFile(o.known_hosts_file, c.known_as + " " + sshd_->HostPublicKey(SSHKeyType::kRSA) + "\n", 0644)
            .ok());
    auto client = MustDial(o);
    ASSERT_NE(client, nullptr);
    auto r = client->Exec(base::Context::Background(), "echo $SSH_CONNECTION");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_THAT(r->stdout_text, StartsWith(c.peer));
  }
}

TEST_F(SSHTest, EachAuthenticationMethodLogsIn) {
  struct Case {
    const char* name;
    SSHDialOptions opts;
    std::string accepted;  // what sshd logs for the method
  };
  auto key_pem = [](SSHKeyType t) {
    SSHDialOptions o = KeyOptions(t);
    o.auth.private_key_file.clear();
    o.auth.private_key_pem = sshd_->ClientKeyPEM(t);
    return o;
  };
  SSHDialOptions password_only = PasswordOptions();
  password_only.auth.keyboard_interactive = false;
  SSHDialOptions kbdint_only = PasswordOptions();
  kbdint_only.auth.use_password = false;
  const std::string user = sshd_->key_user();
  const Case cases[] = {
      {"password", password_only, std::string("Accepted password for ") + SSHD::kPasswordUser},
      {"keyboard-interactive", kbdint_only, std::string("Accepted keyboard-interactive/pam for ") + SSHD::kPasswordUser},
      {"ed25519 key file", KeyOptions(SSHKeyType::kEd25519), "Accepted publickey for " + user + " from 127.0.0.1"},
      {"ed25519 key text", key_pem(SSHKeyType::kEd25519), "ED25519 SHA256:"},
      {"ecdsa key file", KeyOptions(SSHKeyType::kECDSA), "ECDSA SHA256:"},
      {"ecdsa key text", key_pem(SSHKeyType::kECDSA), "ECDSA SHA256:"},
      // The server accepts rsa-sha2 signatures only (see SetUpTestSuite).
      {"rsa key file", KeyOptions(SSHKeyType::kRSA), "RSA SHA256:"},
      {"rsa key text", key_pem(SSHKeyType::kRSA), "RSA SHA256:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = sshd_->Log().size();
    auto client = MustDial(c.opts);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(LogShows(mark, c.accepted)) << sshd_->Log().substr(mark);
  }
}

TEST_F(SSHTest, EncryptedKeyNeedsItsPassphrase) {
  const std::string file = TempPath("client_encrypted");
  auto made = testing::RunProgram({"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-m", "PEM", "-N", "s3cret",
                                   "-f", file});
  ASSERT_TRUE(made) << made.error().Message();
  std::string pem = base::ReadFile(file).value();
  EXPECT_TRUE(ParsePrivateKey(pem, "s3cret").ok());
  EXPECT_EQ(ParsePrivateKey(pem).Message(), "the private key is encrypted and no passphrase was given");
  EXPECT_EQ(ParsePrivateKey(pem, "wrong").Message(), "unsupported or malformed private key, or wrong passphrase");
}

TEST_F(SSHTest, AuthenticationFailuresNameEachMethod) {
  struct Case {
    const char* name;
    SSHDialOptions opts;
    SSHDialStep step;
    std::string error;
  };
  SSHDialOptions wrong_password = PasswordOptions();
  wrong_password.auth.password = "not-the-password";
  SSHDialOptions unknown_key = KeyOptions();
  unknown_key.auth.private_key_file = sshd_->dir() + "/hostkey_ed25519";  // a key not in authorized_keys
  SSHDialOptions bad_pem = KeyOptions();
  bad_pem.auth.private_key_file.clear();
  bad_pem.auth.private_key_pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  SSHDialOptions no_pem = bad_pem;
  no_pem.auth.private_key_pem = "just text";
  SSHDialOptions missing_key = KeyOptions();
  missing_key.auth.private_key_file = sshd_->dir() + "/no_such_key";
  SSHDialOptions nothing = KeyOptions();
  nothing.auth.private_key_file.clear();
  const Case cases[] = {
      {"wrong password", wrong_password, SSHDialStep::kHandshake,
       "unable to authenticate user \"tarnwick-sshtest\": password: access denied; keyboard-interactive: access "
       "denied"},
      {"unauthorized key", unknown_key, SSHDialStep::kHandshake,
       "unable to authenticate user \"" + sshd_->key_user() + "\": publickey: access denied"},
      {"no method", nothing, SSHDialStep::kHandshake,
       "unable to authenticate user \"" + sshd_->key_user() + "\": no authentication method configured"},
      {"malformed key", bad_pem, SSHDialStep::kOptions,
       "parse private key: unsupported or malformed private key (or encrypted without a passphrase)"},
      {"not a key", no_pem, SSHDialStep::kOptions, "parse private key: no PEM-encoded private key found"},
      {"key file missing", missing_key, SSHDialStep::kOptions,
       "read private key file \"" + missing_key.auth.private_key_file + "\": open " +
           missing_key.auth.private_key_file + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSHDialStep step = SSHDialStep::kConnect;
    auto client = SSHClient::Dial(base::Context::Background(), c.opts, &step);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.error);
    EXPECT_EQ(step, c.step);
  }
}

TEST_F(SSHTest, ExecSeparatesStreamsAndReportsHowTheCommandEnded) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  const auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::string command;
    std::string stdin_data;
    std::string out, err;
    int status;
    std::string signal;
    std::string exit_error;
  };
  const Case cases[] = {
      {"status and stderr", "echo out; echo err >&2; exit 3", "", "out\n", "err\n", 3, "",
       "process exited with status 3"},
      {"success", "true", "", "", "", 0, "", "<nil>"},
      {"stdin reaches the command", "cat; echo done", "line one\nline two\n", "line one\nline two\ndone\n", "", 0,
       "", "<nil>"},
      {"command ignores its stdin", "echo quick", std::string(4 << 20, 'x'), "quick\n", "", 0, "", "<nil>"},
      {"killed by a signal", "kill -KILL $$", "", "", "", -1, "KILL", "process exited with signal KILL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->Exec(ctx, c.command, c.stdin_data);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
    EXPECT_EQ(r->exit.status, c.status);
    EXPECT_EQ(r->exit.signal, c.signal);
    EXPECT_EQ(fmt::format("{}", r->exit.Err()), c.exit_error);
  }
}

TEST_F(SSHTest, ExecMovesMoreThanAWindowBothWays) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  // 5 MB in, 5 MB out: several channel windows each way, both streams flowing at once.
  std::string input;
  for (int i = 0; input.size() < 5'000'000; ++i) input += std::to_string(i) + "\n";
  auto r = client->Exec(base::Context::Background(), "cat; cat /dev/zero | head -c 3000000 >&2", input);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_text.size(), input.size());
  EXPECT_TRUE(r->stdout_text == input);
  EXPECT_EQ(r->stderr_text.size(), 3'000'000u);
  EXPECT_EQ(r->exit.status, 0);
}

TEST_F(SSHTest, ExecLimits) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  auto capped = client->Exec(base::Context::Background(), "head -c 100000 /dev/zero", "", 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "command output exceeds 1000 bytes");

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(300));
  auto start = Clock::now();
  auto cpu = ThreadCPU();
  auto slow = client->Exec(ctx, "sleep 30");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::IsDeadlineExceeded(slow.error())) << slow.error().Message();
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_LT(ThreadCPU() - cpu, milliseconds(100)) << "the wait spun";
  cancel();

  // The streams end well before the command does: the wait for its end must not spin either.
  auto [late_ctx, late_cancel] = base::WithTimeout(base::Context::Background(), seconds(10));
  cpu = ThreadCPU();
  auto late = client->Exec(late_ctx, "exec >/dev/null 2>&1; sleep 0.5; exit 4");
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->exit.status, 4);
  EXPECT_LT(ThreadCPU() - cpu, milliseconds(150)) << "the wait spun";

  // The connection still serves commands after both.
  auto again = client->Exec(base::Context::Background(), "echo still here");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->stdout_text, "still here\n");
}

TEST_F(SSHTest, SubsystemIsAByteStreamBothWays) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  const auto ctx = base::Context::Background();
  auto ch = client->OpenSubsystem(ctx, "echo");
  ASSERT_TRUE(ch) << ch.error().Message();

  ASSERT_TRUE((*ch)->Write(ctx, "hello\n").ok());
  EXPECT_EQ(ReadAtLeast(**ch, 6, ctx), "hello\n");

  // A reader thread and a writer thread on one channel, more than a window in flight.
  std::string data;
  for (int i = 0; data.size() < 3'000'000; ++i) data += "chunk " + std::to_string(i) + "\n";
  std::string echoed;
  std::jthread reader([&] { echoed = ReadAtLeast(**ch, data.size(), ctx); });
  ASSERT_TRUE((*ch)->Write(ctx, data).ok());
  reader.join();
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);

  // End of input ends the peer: the stream ends, then the channel with its status.
  ASSERT_TRUE((*ch)->CloseWrite().ok());
  char buf[16];
  auto n = (*ch)->Read(ctx, buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE((*ch)->AtEOF());
  auto exit = (*ch)->Wait(ctx);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->status, 0);
}

// libssh takes the socket's bytes a few KiB per call, so a reply sent as one packet of 10 KB is
// completed by whichever call reads last: after the output read found nothing, that is the
// standard-error drain. The read must then find the reply in the channel's buffer instead of
// waiting on the socket, where nothing more comes.
TEST_F(SSHTest, ReplyCompletedByTheErrorDrainIsRead) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  auto ch = client->OpenSubsystem(base::Context::Background(), "padded-echo");
  ASSERT_TRUE(ch) << ch.error().Message();
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(5));
    const std::string request = "request " + std::to_string(i);
    ASSERT_TRUE((*ch)->Write(ctx, request + "\n").ok());
    const std::string got = ReadAtLeast(**ch, 10000, ctx);
    ASSERT_EQ(got.size(), 10000u) << "round trip " << i;
    EXPECT_TRUE(got.starts_with(request + ".")) << "round trip " << i;
  }
}

TEST_F(SSHTest, UnknownSubsystemIsRefused) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  auto ch = client->OpenSubsystem(base::Context::Background(), "nonesuch");
  ASSERT_FALSE(ch);
  EXPECT_THAT(ch.error().Message(), StartsWith("request subsystem \"nonesuch\": "));
  // Still usable afterwards.
  EXPECT_TRUE(client->OpenSubsystem(base::Context::Background(), "echo"));
}

TEST_F(SSHTest, ReadEndsWithTheContextAndTheChannelStaysUsable) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  auto ch = client->OpenSubsystem(base::Context::Background(), "echo");
  ASSERT_TRUE(ch) << ch.error().Message();
  char buf[64];
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([&] {
      std::this_thread::sleep_for(milliseconds(100));
      cancel();
    });
    auto start = Clock::now();
    auto n = (*ch)->Read(ctx, buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "context canceled");
    EXPECT_LT(Clock::now() - start, seconds(3));
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(300));
    auto cpu = ThreadCPU();
    auto n = (*ch)->Read(ctx, buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "context deadline exceeded");
    EXPECT_LT(ThreadCPU() - cpu, milliseconds(100)) << "the wait spun";
  }
  ASSERT_TRUE((*ch)->Write(base::Context::Background(), "after\n").ok());
  EXPECT_EQ(ReadAtLeast(**ch, 6, base::Context::Background()), "after\n");
}

TEST_F(SSHTest, ShutdownFromAnotherThreadEndsABlockedRead) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  auto ch = client->OpenSubsystem(base::Context::Background(), "silent");
  ASSERT_TRUE(ch) << ch.error().Message();
  std::atomic<bool> reading{false};
  base::Result<size_t> n = size_t{0};
  auto start = Clock::now();
  std::jthread reader([&] {
    char buf[64];
    reading = true;
    n = (*ch)->Read(base::Context::Background(), buf, sizeof buf);
  });
  while (!reading) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(100));
  client->Shutdown();
  reader.join();
  EXPECT_LT(Clock::now() - start, seconds(3));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "ssh connection closed");
  EXPECT_FALSE(client->IsOpen());
  // Every later call fails the same way; the owner still closes and frees.
  EXPECT_EQ((*ch)->Write(base::Context::Background(), "x").Message(), "ssh connection closed");
  EXPECT_FALSE(client->Exec(base::Context::Background(), "true"));
  EXPECT_TRUE(client->Close().ok());
  EXPECT_EQ(client->Close().Message(), "ssh connection already closed");
}

TEST_F(SSHTest, CloseWhileAnotherThreadReads) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  auto ch = client->OpenSubsystem(base::Context::Background(), "silent");
  ASSERT_TRUE(ch) << ch.error().Message();
  base::Result<size_t> n = size_t{0};
  std::jthread reader([&] {
    char buf[64];
    n = (*ch)->Read(base::Context::Background(), buf, sizeof buf);
  });
  std::this_thread::sleep_for(milliseconds(100));
  // A last message, then close, both while the read is blocked.
  EXPECT_TRUE((*ch)->Write(base::Context::Background(), "bye").ok());
  EXPECT_TRUE(client->Close().ok());
  reader.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "ssh connection closed");
}

TEST_F(SSHTest, ShellRunsOnAPty) {
  auto client = MustDial(KeyOptions());
  ASSERT_NE(client, nullptr);
  const auto ctx = base::Context::Background();
  auto sh = client->OpenShell(ctx, {.term = "xterm", .cols = 200, .rows = 0});
  ASSERT_TRUE(sh) << sh.error().Message();
  ASSERT_TRUE((*sh)->Write(ctx, "tty; echo answer=$((6*7)); echo term=$TERM; exit 5\n").ok());
  std::string transcript = ReadAtLeast(**sh, 1 << 20, ctx);
  EXPECT_THAT(transcript, HasSubstr("/dev/pts/"));
  EXPECT_THAT(transcript, HasSubstr("answer=42"));
  EXPECT_THAT(transcript, HasSubstr("term=xterm"));
  auto exit = (*sh)->Wait(ctx);
  ASSERT_TRUE(exit) << exit.error().Message();
  EXPECT_EQ(exit->status, 5);
}

// A TCP listener that accepts and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SSHTest, DialIsBoundedByOneDeadline) {
  SilentServer silent;
  struct Case {
    const char* name;
    base::Duration timeout;
    base::Duration context_timeout;  // zero: Background
    bool cancel;
  };
  const Case cases[] = {
      {"dial timeout", milliseconds(300), {}, false},
      {"context deadline", {}, milliseconds(300), false},
      {"context cancelled", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSHDialOptions o = KeyOptions();
    o.port = silent.port();
    o.timeout = c.timeout;
    auto [ctx, cancel] = c.context_timeout > base::Duration::zero()
                             ? base::WithTimeout(base::Context::Background(), c.context_timeout)
                             : base::WithCancel(base::Context::Background());
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&cancel] {
        std::this_thread::sleep_for(milliseconds(300));
        cancel();
      });
    }
    auto start = Clock::now();
    SSHDialStep step = SSHDialStep::kOptions;
    auto client = SSHClient::Dial(ctx, o, &step);
    auto took = Clock::now() - start;
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.cancel ? "context canceled" : "context deadline exceeded");
    EXPECT_EQ(step, SSHDialStep::kHandshake);
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, seconds(3));
    cancel();
  }
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SSHTest, DialsLeaveNoDescriptorsBehind) {
  SilentServer silent;
  SSHDialOptions unknown_host = KeyOptions();
  unknown_host.known_hosts_file = TempPath("kh_empty");
  ASSERT_TRUE(base::WriteFile(unknown_host.known_hosts_file, "", 0644).ok());
  SSHDialOptions unauthorized = KeyOptions();
  unauthorized.auth.private_key_file = sshd_->dir() + "/hostkey_ed25519";
  SSHDialOptions deadline = KeyOptions();
  deadline.port = silent.port();
  deadline.timeout = milliseconds(200);

  const int before = OpenDescriptors();
  for (const SSHDialOptions* o : {&unknown_host, &unauthorized, &deadline}) {
    EXPECT_FALSE(SSHClient::Dial(base::Context::Background(), *o));
  }
  {
    auto client = MustDial(KeyOptions());
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->Exec(base::Context::Background(), "true"));
  }
  {
    auto client = MustDial(KeyOptions());
    ASSERT_NE(client, nullptr);
    auto ch = client->OpenSubsystem(base::Context::Background(), "echo");
    ASSERT_TRUE(ch);
    client.reset();  // the channel outlives its client
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(SSHTest, ConnectFailuresAreTheConnectStep) {
  SSHDialOptions o = KeyOptions();
  {
    SilentServer closed;  // a port that was just free: nobody listens once it is gone
    o.port = closed.port();
  }
  SSHDialStep step = SSHDialStep::kOptions;
  auto client = SSHClient::Dial(base::Context::Background(), o, &step);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "connection refused");
  EXPECT_EQ(step, SSHDialStep::kConnect);
  EXPECT_NE(base::As<base::Errno>(client.error()), nullptr);

  struct Bad {
    const char* host;
    int port;
    std::string error;
  };
  const Bad bad[] = {
      {"host;rm -rf /", 22, "invalid host \"host;rm -rf /\""},
      {"user@host", 22, "invalid host \"user@host\""},
      {"", 22, "invalid host \"\""},
      {"127.0.0.1", 0, "invalid port 0"},
      {"127.0.0.1", 70000, "invalid port 70000"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.host);
    o.host = b.host;
    o.port = b.port;
    auto r = SSHClient::Dial(base::Context::Background(), o, &step);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.error);
    EXPECT_EQ(step, SSHDialStep::kOptions);
  }
}

// The fixture's other knobs, as the scripted router peers use them.
TEST(SSHDFixture, ForceCommandSeesTheOriginalCommand) {
  testing::SSHDOptions opts;
  opts.client_key_types = {SSHKeyType::kECDSA};
  opts.force_command = "echo \"device got: $SSH_ORIGINAL_COMMAND\"";
  opts.extra_config = {"PermitUserEnvironment no"};
  auto forced = SSHD::Start(opts);
  ASSERT_TRUE(forced) << forced.error().Message();

  SSHDialOptions o;
  o.host = "127.0.0.1";
  o.port = (*forced)->port();
  o.known_hosts_file = (*forced)->known_hosts_file();
  o.auth.username = (*forced)->key_user();
  o.auth.private_key_pem = (*forced)->ClientKeyPEM(SSHKeyType::kECDSA);
  o.timeout = seconds(20);
  auto client = SSHClient::Dial(base::Context::Background(), o);
  ASSERT_TRUE(client) << client.error().Message();
  auto r = (*client)->Exec(base::Context::Background(), "show version");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_text, "device got: show version\n");
}

TEST(SSHText, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("192.0.2.1", 830), "192.0.2.1:830");
  EXPECT_EQ(JoinHostPort("router.example", 22), "router.example:22");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 830), "[2001:db8::1]:830");
}

}  // namespace
}  // namespace tarnwick::transport
