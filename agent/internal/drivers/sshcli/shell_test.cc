// The prompt reader over shells scripted in memory: what the router writes, read by read, and
// when it goes quiet or closes.
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/drivers/sshcli/sshcli.h"

namespace tarnwick::drivers::sshcli {
namespace {

using ::testing::HasSubstr;

// A shell whose output is a list of turns: the first is there when it opens, each write of ours
// releases the next. A read gets one scripted chunk; with nothing released the shell is silent
// (the read lasts until its context ends), or closed once the script is done and `closes`.
class ScriptedShell final : public ShellStream {
 public:
  ScriptedShell(std::vector<std::vector<std::string>> turns, bool closes, std::vector<std::string>* writes)
      : turns_(std::move(turns)), closes_(closes), writes_(writes) {
    release();
  }
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (pending_.empty()) {
      if (closes_ && next_ >= turns_.size()) return size_t{0};
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    std::string chunk = std::move(pending_.front());
    pending_.pop_front();
    if (chunk.size() > n) {
      pending_.push_front(chunk.substr(n));
      chunk.resize(n);
    }
    chunk.copy(buf, chunk.size());
    return chunk.size();
  }
  base::Error Write(const base::Context&, std::string_view data) override {
    writes_->emplace_back(data);
    release();
    return {};
  }
  void CloseWrite() override {}
  bool Wait(const base::Context&) override { return true; }
  void Kill() override {}
  void Close() override {}

 private:
  void release() {
    if (next_ >= turns_.size()) return;
    for (std::string& c : turns_[next_++]) pending_.push_back(std::move(c));
  }
  std::vector<std::vector<std::string>> turns_;
  size_t next_ = 0;
  bool closes_;
  std::vector<std::string>* writes_;
  std::deque<std::string> pending_;
};

base::Context bounded(std::chrono::milliseconds d, std::function<void()>* cancel) {
  auto [ctx, c] = base::WithTimeout(base::Context::Background(), d);
  *cancel = c;
  return ctx;
}

// Opening: the first turn is the banner and prompt, the second what follows our empty line.
TEST(PromptReader, LearnsTheFirstPrompt) {
  struct Case {
    const char* name;
    std::vector<std::string> banner;
    std::string after_newline;
    std::string prompt;
  };
  const Case cases[] = {
      {"plain", {"\r\nr1#"}, "\r\nr1#", "r1#"},
      {"prompt split across reads", {"\r\nr", "1", "#"}, "\r\nr1#", "r1#"},
      {"banner line ending in # at a read's end", {"Authorised access only #", "\r\n"}, "\r\npe1>", "pe1>"},
      {"banner and prompt in one read", {"Welcome\r\n# contact noc #\r\nr1# "}, "\r\nr1# ", "r1#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> writes;
    std::function<void()> cancel;
    base::Context ctx = bounded(std::chrono::seconds(5), &cancel);
    auto sh = Shell::Open(ctx, std::make_unique<ScriptedShell>(std::vector<std::vector<std::string>>{c.banner, {c.after_newline}}, false, &writes),
                          1 << 20);
    cancel();
    ASSERT_TRUE(sh) << sh.error().Message();
    EXPECT_EQ((*sh)->prompt(), c.prompt);
    EXPECT_EQ(writes, std::vector<std::string>{"\n"});
  }
}

// One command after the shell opened on "r1#": the chunks the router writes for it, and what Run
// gives or the error it ends with (with the last bytes read).
TEST(PromptReader, RunsOneCommand) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> turns;  // after our command
    bool closes;
    std::string output;  // when no error
    std::string error;   // a part of it
    std::string received;
  };
  const Case cases[] = {
      {"output and prompt in one read", {{"show x\r\nline1\r\nline2\r\nr1#"}}, false, "line1\nline2", "", ""},
      {"prompt split across reads", {{"show x\r\n", "line1\r\nr", "1", "#"}}, false, "line1", "", ""},
      {"echo split across reads", {{"sho", "w x\r", "\nout\r\nr1#"}}, false, "out", "", ""},
      {"a description ending in # ends a read", {{"show x\r\n description to pe2#", "\r\n", "r1#"}}, false,
       " description to pe2#", "", ""},
      {"a line ending in > ends a read", {{"show x\r\nnext hop via pe2>", "\r\nr1#"}}, false, "next hop via pe2>", "", ""},
      {"configuration mode prompt", {{"show x\r\nok\r\nr1(config-if)#"}}, false, "ok", "", ""},
      {"pager answered and erased",
       {{"show x\r\nl1\r\n --More-- "}, {"\b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\bl2\r\nr1#"}},
       false,
       "l1\nl2",
       "",
       ""},
      {"silence", {{"show x\r\npartial out"}}, false, "", "deadline", "show x\r\npartial out"},
      {"early close", {{"show x\r\npartial"}}, true, "", "shell closed before the prompt", "show x\r\npartial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> turns{{"\r\nr1#"}, {"\r\nr1#"}};
    turns.insert(turns.end(), c.turns.begin(), c.turns.end());
    std::vector<std::string> writes;
    std::function<void()> cancel;
    base::Context open_ctx = bounded(std::chrono::seconds(5), &cancel);
    auto sh = Shell::Open(open_ctx, std::make_unique<ScriptedShell>(turns, c.closes, &writes), 1 << 20);
    cancel();
    ASSERT_TRUE(sh) << sh.error().Message();
    base::Context ctx = bounded(std::chrono::milliseconds(300), &cancel);
    auto out = (*sh)->Run(ctx, "show x");
    cancel();
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, c.output);
    } else {
      ASSERT_FALSE(out);
      EXPECT_THAT(out.error().Message(), HasSubstr(c.error));
      EXPECT_EQ((*sh)->LastReceived(), c.received);
    }
  }
}

TEST(PromptReader, ShownTailBeginsAtALineOrWord) {
  struct Case {
    std::string text;
    size_t max;
    std::string tail;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"line one\nline two", 12, "line two"},
      {"username a secret s3cr3t-value and more", 20, "and more"},
      {"ab\ncd", 2, "cd"},
      {"abcdefghijklmnop", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TailAtBoundary(c.text, c.max), c.tail) << c.text;
}

}  // namespace
}  // namespace tarnwick::drivers::sshcli
