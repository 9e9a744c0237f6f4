/*
 * Checks the configuration code on real files in a temporary directory. Loading is compared as a
 * whole record against the defaults plus the changes a case expects, and bad input by its full
 * error text. The persist tests rewrite a file, then look at its bytes, its mode and the directory
 * around it, also after failures forced by running as a user without the needed rights. A separate
 * table at the end covers SetTopLevelTexts, which edits a file in place and must leave the other
 * bytes alone.
 */
#include "agent/internal/config/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/base/files.h"
#include "agent/testing/as_nobody.h"
#include "agent/internal/base/text.h"

namespace tarnwick::config {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Each test gets a directory of its own, so Entries can show whether a rewrite left anything
// behind.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.yaml";
  }
  // One test changes the mode of the directory, so full owner access is put back before it is
  // deleted.
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // A failed ASSERT in a helper returns from the helper alone: the test is marked as failed but
  // goes on running.
  void Write(const std::string& text, mode_t mode = 0600) { ASSERT_TRUE(base::WriteFile(path_, text, mode).ok()); }
  // Lists everything except "." and "..". The order is whatever readdir gives, which does not
  // matter to callers that expect a single name.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }

  std::string dir_;
  std::string path_;
};

// The mask keeps the set-id and sticky bits beside the permissions. The struct starts zeroed, so a
// file that cannot be examined gives mode 0, which matches none of the expected modes.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The values are written out instead of taken from the constants in the header, so changing a
// default there makes these tests fail until it is changed here as well.
Config Defaults() {
  Config c;
  c.auth_file = "/etc/tarnwick-agent/auth.yaml";
  c.router_refresh_interval_seconds = 60;
  c.poll_interval_seconds = 10;
  c.collection_interval_seconds = 300;
  c.log_level = "info";
  return c;
}

// The wanted record is given as a change to the defaults, so a case names just the fields its text
// affects, and an empty function means plain defaults.
struct LoadCase {
  const char* name;
  const char* yaml;
  std::function<void(Config&)> want;  // applied to the defaults
};

TEST_F(ConfigTest, LoadFillsDefaultsAndReadsEveryKey) {
  const LoadCase cases[] = {
      {"empty file", "", [](Config&) {}},
      {"comments only", "# written by setup\n\n", [](Config&) {}},
      {"zero and negative intervals take defaults",
       "router_refresh_interval_seconds: -5\npoll_interval_seconds: 0\ncollection_interval_seconds: -1\n",
       [](Config&) {}},
      {"null values are unset", "auth_file: ~\nlog_level: null\nweb_ui_remote_tunnel: null\npoll_interval_seconds:\n",
       [](Config&) {}},
      {"unknown keys are ignored", "future_key: [1, 2]\nnested: {a: b}\n", [](Config&) {}},
      {"every key",
       R"(core_url: https://api.example.net:8443
agent_id: 6f1c2d3e-0000-4000-8000-000000000001
installation_id: agent-0a1b2c
cert_file: /etc/tarnwick-agent/agent.crt
key_file: /etc/tarnwick-agent/agent.key
ca_file: /etc/tarnwick-agent/ca.pem
agent_token: eyJhbGciOi.x.y
auth_file: /srv/auth.yaml
router_refresh_interval_seconds: 30
poll_interval_seconds: 5
collection_interval_seconds: 120
collection_concurrency: 4
log_level: debug
demo_mode: true
web_ui_bind: 127.0.0.1:8080
web_ui_remote_tunnel: false
tunnel_broker_addr: agent-tunnel.example.net:443
auth_jwks_url: https://auth.example.net/.well-known/jwks.json
)",
       [](Config& c) {
         c.core_url = "https://api.example.net:8443";
         c.agent_id = "6f1c2d3e-0000-4000-8000-000000000001";
         c.installation_id = "agent-0a1b2c";
         c.cert_file = "/etc/tarnwick-agent/agent.crt";
         c.key_file = "/etc/tarnwick-agent/agent.key";
         c.ca_file = "/etc/tarnwick-agent/ca.pem";
         c.agent_token = "eyJhbGciOi.x.y";
         c.auth_file = "/srv/auth.yaml";
         c.router_refresh_interval_seconds = 30;
         c.poll_interval_seconds = 5;
         c.collection_interval_seconds = 120;
         c.collection_concurrency = 4;
         c.log_level = "debug";
         c.demo_mode = true;
         c.web_ui_bind = "127.0.0.1:8080";
         c.web_ui_remote_tunnel = false;
         c.tunnel_broker_addr = "agent-tunnel.example.net:443";
         c.auth_jwks_url = "https://auth.example.net/.well-known/jwks.json";
       }},
      {"texts take scalars as written", "agent_token: 012345\ninstallation_id: true\nweb_ui_bind: '8080'\n",
       [](Config& c) {
         // The leading zero must survive: read as a number first, 012345 would come back altered.
         // In the same way, true stays the word "true", and the quotes around 8080 are not part of
         // the value.
         c.agent_token = "012345";
         c.installation_id = "true";
         c.web_ui_bind = "8080";
       }},
      {"yes/no truth values", "demo_mode: yes\nweb_ui_remote_tunnel: on\n",
       [](Config& c) {
         // The words yes and on count as true for truth values, although the same kind of plain
         // word is kept as text for a text key.
         c.demo_mode = true;
         c.web_ui_remote_tunnel = true;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(tc.yaml);
    auto got = Load(path_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    Config want = Defaults();
    tc.want(want);
    // Comparing the whole record also catches a field that changed without being named in the
    // case.
    EXPECT_EQ(*got, want);
  }
}

// Covers the three states of the optional: absent and null both leave it unset, which counts as
// enabled, so it takes an explicit false to turn the tunnel off.
TEST_F(ConfigTest, RemoteTunnelEnabledUnlessFalse) {
  struct Case {
    const char* yaml;
    bool want;
  };
  for (const Case& tc : {Case{"", true}, Case{"web_ui_remote_tunnel: null\n", true},
                         Case{"web_ui_remote_tunnel: true\n", true}, Case{"web_ui_remote_tunnel: false\n", false}}) {
    SCOPED_TRACE(tc.yaml);
    Write(tc.yaml);
    auto got = Load(path_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->RemoteTunnelEnabled(), tc.want);
  }
}

TEST_F(ConfigTest, BadFilesAreErrorsNamingTheFile) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // after "parsing config: <path>"
  };
  const Case cases[] = {
      {"text for an integer", "core_url: x\npoll_interval_seconds: abc\n",
       ":2:24: poll_interval_seconds: cannot read \"abc\" as an integer"},
      {"quoted integer", "collection_concurrency: \"4\"\n", ":1:25: collection_concurrency: cannot read \"4\" as an integer"},
      {"fraction", "poll_interval_seconds: 1.5\n", ":1:24: poll_interval_seconds: cannot read \"1.5\" as an integer"},
      {"integer out of range", "collection_interval_seconds: 99999999999\n",
       ":1:30: collection_interval_seconds: integer 99999999999 out of range"},
      {"not a truth value", "demo_mode: maybe\n", ":1:12: demo_mode: cannot read \"maybe\" as true or false"},
      {"quoted truth value", "web_ui_remote_tunnel: \"false\"\n",
       ":1:23: web_ui_remote_tunnel: cannot read \"false\" as true or false"},
      {"list for a text", "core_url: [a, b]\n", ":1:11: core_url: cannot read a sequence as text"},
      {"top level is a list", "- core_url\n", ":1:1: cannot read a sequence as the configuration mapping"},
      {"key given twice", "agent_id: a\nagent_id: b\n", ":2:1: agent_id: key defined twice"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(tc.yaml);
    auto got = Load(path_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "parsing config: " + path_ + tc.want);
  }
  // Not YAML at all: the reader's own reason, still naming the file.
  Write("core_url: [unclosed\n");
  auto got = Load(path_);
  ASSERT_FALSE(got.has_value());
  // Just the start is compared, because the rest is the wording of the YAML library.
  EXPECT_THAT(got.error().Message(), StartsWith("parsing config: " + path_ + ":"));
}

TEST_F(ConfigTest, MissingFileKeepsNotExist) {
  auto got = Load(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "reading config " + path_ + ": open " + path_ + ": no such file or directory");
  // The "reading config" wrapping must not hide the cause, so that a caller can tell a missing
  // file from an unreadable one.
  EXPECT_TRUE(base::IsNotExist(got.error()));

  // Persisting does not create a configuration: without a file to load it fails before anything is
  // written.
  base::Error err = PersistCoreURL(path_, "https://x");
  EXPECT_EQ(err.Message(), "re-loading config to persist core_url: reading config " + path_ + ": open " + path_ +
                               ": no such file or directory");
  err = PersistAgentToken(path_, "t");
  EXPECT_THAT(err.Message(), StartsWith("re-loading config to persist token: reading config "));
}

TEST_F(ConfigTest, PersistRewritesEveryKeyInOrder) {
  Write(R"(# Tarnwick agent configuration (written by setup)
agent_token: old-token   # replaced by refresh
core_url: https://api.example.net
agent_id: a-1
poll_interval_seconds: -3
unknown_key: dropped
)",
        0644);
  // The input holds what a rewrite is expected to lose or change: comments, an unknown key, keys
  // out of order, an interval of -3 and mode 0644.
  ASSERT_TRUE(PersistAgentToken(path_, "new-token").ok());

  auto text = base::ReadFile(path_);
  ASSERT_TRUE(text.has_value());
  // The defaults are written out too: the interval of -3 is now 10, and the absent log_level is
  // "info". Text values are quoted, numbers and truth values are not.
  EXPECT_EQ(*text, R"(core_url: "https://api.example.net"
agent_id: "a-1"
installation_id: ""
cert_file: ""
key_file: ""
ca_file: ""
agent_token: "new-token"
auth_file: "/etc/tarnwick-agent/auth.yaml"
router_refresh_interval_seconds: 60
poll_interval_seconds: 10
collection_interval_seconds: 300
collection_concurrency: 0
log_level: "info"
demo_mode: false
web_ui_bind: ""
web_ui_remote_tunnel: null
tunnel_broker_addr: ""
auth_jwks_url: ""
)");
  EXPECT_EQ(ModeOf(path_), 0600u) << "a file that was 0644 ends 0600";
  EXPECT_THAT(Entries(), ElementsAre("config.yaml"));

  // A second rewrite, now of the other key, must keep the token stored by the first.
  ASSERT_TRUE(PersistCoreURL(path_, "https://api.eu.example.net").ok());
  auto got = Load(path_);
  ASSERT_TRUE(got.has_value());
  Config want = Defaults();
  want.core_url = "https://api.eu.example.net";
  want.agent_id = "a-1";
  want.agent_token = "new-token";
  EXPECT_EQ(*got, want);
}

TEST_F(ConfigTest, PersistReplacesATemporaryFileLeftByACrash) {
  Write("agent_id: a-1\n");
  // The leftover has other contents and a wider mode than the real file, so reusing any part of it
  // would show up in the values or in the mode checked below.
  ASSERT_TRUE(base::WriteFile(path_ + ".tmp", "half-written garbage that is longer", 0666).ok());
  ASSERT_TRUE(PersistAgentToken(path_, "t").ok());
  auto got = Load(path_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->agent_id, "a-1");
  EXPECT_EQ(got->agent_token, "t");
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_THAT(Entries(), ElementsAre("config.yaml"));
}

// Renaming over the link itself would replace it with a regular file and leave the real one with
// the revoked token.
TEST_F(ConfigTest, PersistThroughASymlinkRewritesItsTarget) {
  // The configuration kept elsewhere and linked into place, as configuration management does.
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  const std::string target = dir_ + "/real/agent.yaml";
  ASSERT_TRUE(base::WriteFile(target, "agent_id: a-1\nagent_token: revoked\n", 0600).ok());
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(PersistAgentToken(path_, "fresh").ok());
  struct stat st {};
  // lstat describes the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  // Both names must give the new token: the target was rewritten and the link still leads to it.
  EXPECT_EQ(Load(target)->agent_token, "fresh");
  EXPECT_EQ(Load(path_)->agent_token, "fresh");
  // The temporary file is made beside the target, not beside the link, so that is where a leftover
  // would be.
  EXPECT_FALSE(base::FileExists(target + ".tmp"));
}

TEST_F(ConfigTest, OversizedFileIsRefusedUnread) {
  // The padding is a YAML comment, so size is the sole reason to refuse the file. The padding
  // alone has 1048576 characters, and the other 17 bytes take the file over the limit.
  Write("agent_id: a-1\n# " + std::string(kMaxConfigBytes, 'x') + "\n");
  auto got = Load(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "reading config " + path_ + ": " + path_ + ": file larger than 1048576 bytes");
}

TEST_F(ConfigTest, PersistedValuesReadBackExactly) {
  // Texts that a plain YAML value would change: some read as a truth value, number or null, others
  // hold comment signs, quotes, line breaks, outer blanks or list marks. The last two are not
  // valid UTF-8 and must still return byte for byte.
  const char* tokens[] = {
      "",        "true",     "123",        "0x1F",       "null", "~",        "yes",   " padded ", "a: b #c",
      "'quote", "\"dq\"",   "back\\slash", "line\nbreak", "tab\t", "é — →", "- item", "[x]",      "%25&*!|>",
      "not utf-8 \xff\xfe", "cut \xc3",
  };
  // Both values differ from what a missing key would give, so losing either in one of the rewrites
  // is noticed.
  Write("web_ui_remote_tunnel: true\ncollection_concurrency: 7\n");
  for (const char* token : tokens) {
    SCOPED_TRACE(base::Quote(token));
    ASSERT_TRUE(PersistAgentToken(path_, token).ok());
    auto got = Load(path_);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Compared as a C string, which is enough here because none of the tokens contains a zero
    // byte.
    EXPECT_EQ(got->agent_token, token);
    EXPECT_EQ(got->web_ui_remote_tunnel, std::optional<bool>(true));
    EXPECT_EQ(got->collection_concurrency, 7);
  }
}

using ::tarnwick::testing::AsNobody;

TEST_F(ConfigTest, FailedRewriteLeavesOldFileWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  const std::string old = "agent_token: old\nagent_id: a-1\n";
  // Mode 0644 lets the other user read the file, so the reload inside the persist call succeeds
  // and the failure comes from the write, as intended.
  Write(old, 0644);

  // A folder the agent cannot write into: the temporary file cannot be made.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  {
    // The switch of user is kept to this block, since the chmod further down has to be done by the
    // directory's owner.
    AsNobody nobody;
    ASSERT_TRUE(nobody.ok());
    base::Error err = PersistAgentToken(path_, "new");
    EXPECT_EQ(err.Message(), "writing temp config: open " + path_ + ".tmp: permission denied");
  }
  // The failure came before the real file was touched, so its bytes are the same as before,
  // comments and layout included.
  EXPECT_EQ(*base::ReadFile(path_), old);
  EXPECT_THAT(Entries(), ElementsAre("config.yaml"));

  // A sticky folder: the temporary file is made, but it may not replace root's file.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  {
    AsNobody nobody;
    ASSERT_TRUE(nobody.ok());
    // This time the temporary file can be created and filled, so the error comes from the last
    // step and names both paths.
    base::Error err = PersistCoreURL(path_, "https://new");
    EXPECT_EQ(err.Message(), "renaming temp config into place: rename " + path_ + ".tmp " + path_ +
                                 ": operation not permitted");
  }
  EXPECT_EQ(*base::ReadFile(path_), old);
  EXPECT_THAT(Entries(), ElementsAre("config.yaml")) << "no temporary file is left behind";
}

}  // namespace
}  // namespace tarnwick::config

namespace tarnwick::config {
namespace {

// Sets both keys in one call and compares complete file contents, so a lost comment, a moved line
// or a changed blank counts as a failure.
TEST(SetTopLevelTexts, KeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // "" : refused
  };
  // Present keys change where they stand and missing ones are added at the end, in the order asked
  // for. An agent_id nested under web is not a top-level key and keeps its value. A mapping
  // written in braces is refused, as agent_id and agent_token are both missing and would have to
  // be added to it.
  const Case cases[] = {
      {"replaced in place, comments kept",
       "# Tarnwick agent\ncore_url: \"https://core\"  # portal\nagent_id: old   # set by enrolment\n"
       "agent_token: ''\ninstallation_id: i-1\n",
       "# Tarnwick agent\ncore_url: \"https://core\"  # portal\nagent_id: \"A\"   # set by enrolment\n"
       "agent_token: \"T\"\ninstallation_id: i-1\n"},
      {"added at the end", "core_url: x\n# trailing note\n", "core_url: x\n# trailing note\nagent_id: \"A\"\nagent_token: \"T\"\n"},
      {"empty values", "agent_id:\nagent_token:   # paste\n", "agent_id: \"A\"\nagent_token: \"T\"   # paste\n"},
      {"nested keys of the same name untouched", "web:\n  agent_id: keep\nagent_id: x\n",
       "web:\n  agent_id: keep\nagent_id: \"A\"\nagent_token: \"T\"\n"},
      {"value not a text", "agent_id: [1]\n", ""},
      {"root not a mapping", "- a\n", ""},
      {"flow root cannot grow", "{core_url: x}\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = ::testing::TempDir() + "/edit.yaml";
    // The cases share one path, so each starts by overwriting the result of the one before, with a
    // mode wider than the expected 0600.
    ASSERT_TRUE(base::WriteFile(path, tc.before, 0644).ok());
    base::Error err = SetTopLevelTexts(path, {{"agent_id", "A"}, {"agent_token", "T"}});
    if (tc.after.empty()) {
      EXPECT_FALSE(err.ok());
      // A refused edit must leave the file as it was. In the case with a list as agent_id, this
      // also means that the missing agent_token is not added on its own.
      EXPECT_EQ(*base::ReadFile(path), tc.before);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(*base::ReadFile(path), tc.after);
    struct stat st{};
    ::stat(path.c_str(), &st);
    // The file existed as 0644 before the edit, so its old mode must not be carried over to the
    // new contents, which hold a token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace tarnwick::config
