// The command line against the real sshd, with a scripted router as its ForceCommand: exec
// commands get $SSH_ORIGINAL_COMMAND; a shell gets a banner, a prompt and a line-by-line CLI that
// writes its output in pieces.
#include "agent/internal/drivers/sshcli/sshcli.h"

#include <gtest/gtest.h>

#include "agent/testing/helpers.h"
#include "agent/testing/sshd_fixture.h"

namespace tarnwick::drivers::sshcli {
namespace {

using testing::SSHD;
using testing::SSHKeyType;

// Each odd output here provokes one reading problem. The banner's last line ends in "#" and then
// pauses, so a read may stop there and take it for the prompt. "Uptime 1#" pauses mid-line in the
// same way. An empty line matches no case and just brings the prompt again, which Shell::Open
// needs when it sends its own newline. The pager leaves canonical mode so that dd gets the single
// blank without a line end.
constexpr const char* kRouter = R"(#!/bin/sh
if [ -n "$SSH_ORIGINAL_COMMAND" ]; then
  case "$SSH_ORIGINAL_COMMAND" in
    "show version") echo "Version 1.0" ;;
    big) head -c 5000 /dev/zero | tr '\0' x ;;
    fail) echo "no such command" >&2; exit 3 ;;
  esac
  exit 0
fi
printf 'Authorised access only\n########'
sleep 0.2
printf '\n'
prompt='r1#'
printf '%s ' "$prompt"
while IFS= read -r line; do
  case "$line" in
    "show version") printf 'Version 1.0\nUptime 1#'; sleep 0.2; printf '2 days\n' ;;
    configure) prompt='r1(config)#' ;;
    pager) stty -icanon -echo; printf 'line1\n --More-- '; dd bs=1 count=1 >/dev/null 2>&1
           printf '\b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\bline2\n'; stty icanon echo ;;
    "hostname r2") prompt='r2#' ;;
    end) prompt='r1#' ;;
    exit) exit 0 ;;
  esac
  printf '%s ' "$prompt"
done
)";

// One sshd serves the whole suite, while each test gets its own gate and dials its own client.
class SSHCLITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "/sshcli_router");
    std::filesystem::create_directories(*dir_);
    ASSERT_TRUE(testing::WriteScript(*dir_ + "/router.sh", kRouter).ok());
    testing::SSHDOptions opts;
    opts.force_command = *dir_ + "/router.sh";
    auto s = SSHD::Start(opts);
    ASSERT_TRUE(s) << s.error().Message();
    sshd_ = s->release();
  }
  static void TearDownTestSuite() {
    // Frees the server and the path string; the script's directory stays on disk.
    delete sshd_;
    delete dir_;
  }

  Options options(size_t max_output = 1 << 20) {
    return Options{.host = "127.0.0.1",
                   .port = sshd_->port(),
                   .login = {.username = sshd_->key_user(),
                             .private_key = sshd_->ClientKeyPEM(SSHKeyType::kEd25519),
                             .known_hosts = sshd_->known_hosts_file()},
                   .max_output = max_output,
                   .gate = gate_.get()};
  }

  // Returns null after a recorded failure, since a fatal assertion can't be used in a function
  // that returns a value; callers therefore assert on the pointer.
  std::unique_ptr<Client> dial(size_t max_output = 1 << 20) {
    auto c = Client::Dial(ctx_, options(max_output));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static SSHD* sshd_;
  static std::string* dir_;
  // No spacing or back-off, so the repeated dials to one host needn't wait. Options holds a raw
  // pointer to this gate, and a retry in Exec uses it again, so it must outlive the test's
  // clients.
  std::unique_ptr<DialGate> gate_ = NewDialGate({.min_interval = {}, .backoff_base = {}, .backoff_max = {}});
  base::Context ctx_ = base::Context::Background();
};
SSHD* SSHCLITest::sshd_ = nullptr;
std::string* SSHCLITest::dir_ = nullptr;

TEST_F(SSHCLITest, ExecOutputsStatusAndBound) {
  auto cli = dial(1000);
  ASSERT_TRUE(cli);
  auto v = cli->Exec(ctx_, "show version");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->stdout_text, "Version 1.0\n");
  EXPECT_TRUE(v->exit.Err().ok());

  // A non-zero exit status is still a successful Exec; the status and standard error are in the
  // result.
  auto f = cli->Exec(ctx_, "fail");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->exit.status, 3);
  EXPECT_EQ(f->stderr_text, "no such command\n");

  // The script writes 5000 bytes against the client's bound of 1000.
  auto big = cli->Exec(ctx_, "big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "command output exceeds 1000 bytes");
  // The bound is not a lost connection: the same connection serves the next command.
  EXPECT_TRUE(cli->Exec(ctx_, "show version"));
}

TEST_F(SSHCLITest, ExecDialsOnceMoreAfterALostConnectionAndWatchesTheNewOne) {
  auto cli = dial();
  ASSERT_TRUE(cli);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Armed with the first connection's closer; Exec has to add the closer of the one it dials
  // later.
  CancelWatch watch = CloseOnCancel(ctx, {cli->Closer()});
  cli->Closer()();  // the connection drops
  auto v = cli->Exec(ctx, "show version", &watch);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->stdout_text, "Version 1.0\n");

  cancel();  // the watcher must reach the connection dialled for the retry
  // Uses ctx_, because the cancelled ctx would fail the call by itself. OpenShell never redials,
  // so its failure shows that the new connection is down. The check is repeated because the
  // watcher acts on its own thread.
  EXPECT_TRUE(testing::Eventually([&] { return !cli->OpenShell(ctx_); }));
}

TEST_F(SSHCLITest, DialErrorsNameTheAddress) {
  Options o = options();
  o.login.known_hosts = sshd_->dir() + "/missing_known_hosts";
  auto c = Client::Dial(ctx_, o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("ssh connect to 127.0.0.1:" + std::to_string(sshd_->port()) + ": "))
      << c.error().Message();
}

TEST_F(SSHCLITest, ShellLearnsThePromptAndFollowsItsModes) {
  auto cli = dial();
  ASSERT_TRUE(cli);
  auto sh = cli->OpenShell(ctx_);
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ((*sh)->prompt(), "r1#");
  // The steps run in order on one shell: after "configure" the prompt is "r1(config)#", which
  // still starts with the learned name "r1".
  struct Step {
    const char* command;
    const char* output;
  } steps[] = {
      // "Uptime 1#" ends one write: a line ending in '#' that is not the prompt.
      {"show version", "Version 1.0\nUptime 1#2 days"},
      {"configure", ""},
      {"show version", "Version 1.0\nUptime 1#2 days"},
      {"end", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    auto out = (*sh)->Run(ctx_, s.command);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, s.output);
  }
  // A pager is answered and its erasing leaves nothing behind.
  auto paged = (*sh)->Run(ctx_, "pager");
  ASSERT_TRUE(paged) << paged.error().Message();
  // " --More-- " fills ten columns. Ten "\b" go back to column 0, ten blanks overwrite it, ten
  // more "\b" return, and "line2" lands on the first five cells; the trailing blanks are trimmed.
  EXPECT_EQ(*paged, "line1\nline2");
  // A new host name: the prompt of the new name is learned.
  auto renamed = (*sh)->RunRenaming(ctx_, "hostname r2");
  ASSERT_TRUE(renamed) << renamed.error().Message();
  // Plain Run would keep waiting here, as "r2#" doesn't start with "r1".
  EXPECT_EQ((*sh)->prompt(), "r2#");
  auto gone = (*sh)->Run(ctx_, "exit");
  ASSERT_FALSE(gone);
}

// An empty name accepts any line with a prompt ending. With a name both tests must hold: "Uptime
// 1#" has the ending but not the name, and "r1" the name but not the ending. The name "[admin@mt]
// " keeps its inner blank, since only the line's end is trimmed.
TEST(IsPrompt, Cases) {
  struct Case {
    const char* line;
    const char* name;
    bool prompt;
  } cases[] = {
      {"r1# ", "", true},          {"r1(config)#", "r1", true}, {"vyos@vyos# ", "vyos@vyos", true},
      {"Uptime 1#", "r1", false},  {"r1", "r1", false},         {"", "", false},
      {"[admin@mt] > ", "[admin@mt] ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrompt(c.line, c.name), c.prompt) << c.line;
}

}  // namespace
}  // namespace tarnwick::drivers::sshcli
