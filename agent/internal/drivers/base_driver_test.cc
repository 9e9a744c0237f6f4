/*
 * Checks the errors, cancellation, platform test, login choice and state header that drivers build
 * on. The Operation tests use a plain lambda as the session closer and count its calls, so no real
 * connection is needed. The login test writes a small key file under the test temp directory, and
 * the remaining tests compare returned values directly.
 */
#include "agent/internal/drivers/base_driver.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::drivers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Operation, WithoutSessionHoldsTheNamedError) {
  struct Case {
    NotConnected kind;
    const char* text;
    bool driver_error;
    bool retryable;
  } cases[] = {
      {NotConnected::kPlain, "not connected", false, false},
      {NotConnected::kConnection, "connection_error: not connected", true, false},
      {NotConnected::kConnectionRetryable, "connection_error: not connected", true, true},
      {NotConnected::kToRouter, "connection_error: not connected to router", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty closer stands for a driver without a session, so the kind alone decides the error.
    Operation op(base::Context::Background(), {}, c.kind);
    EXPECT_FALSE(op);
    EXPECT_EQ(op.error().Message(), c.text);
    const DriverError* de = base::As<DriverError>(op.error());
    // The plain error is not a DriverError, so the cast must give null for it and a pointer for
    // the other three kinds.
    ASSERT_EQ(de != nullptr, c.driver_error);
    if (de) {
      EXPECT_EQ(de->retryable, c.retryable);
    }
  }
}

TEST(Operation, ClosesTheSessionWhenTheContextEndsAndNotAfter) {
  // Atomic because the closer runs on the watcher's thread while the test thread reads the count.
  std::atomic<int> closes{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    Operation op(ctx, [&] { ++closes; });
    EXPECT_TRUE(op);
    cancel();
    // The close is asynchronous, so the test polls for up to 200 times 5 ms, about one second, and
    // stops as soon as it is seen.
    for (int i = 0; i < 200 && closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(closes, 1);
  }
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  { Operation op(ctx2, [&] { ++closes; }); }
  // The second operation has already ended, so this cancel must not reach its closer; the count
  // stays at the 1 left by the first half.
  cancel2();
  // Gives a close that should not happen time to show up before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(closes, 1);
}

TEST(CheckArtifactPlatform, MatchAndSchemaWarning) {
  CapabilityResult ok = CheckArtifactPlatform("eos", 1, "eos");
  EXPECT_TRUE(ok.supported);
  EXPECT_THAT(ok.errors, IsEmpty());
  EXPECT_THAT(ok.warnings, IsEmpty());
  // A wrong platform and a newer schema together show that the error and the warning are reported
  // independently.
  CapabilityResult other = CheckArtifactPlatform("junos", 2, "eos");
  EXPECT_FALSE(other.supported);
  EXPECT_THAT(other.errors, ElementsAre("artifact is for platform \"junos\" but this driver handles eos"));
  EXPECT_THAT(other.warnings, ElementsAre("artifact schema version 2 is newer than expected; proceeding"));
}

TEST(ReadSSHLogin, KeyBeforePasswordAndTheErrors) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "ssh_login";
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "id").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(key) << "PEM";

  auto with_key = ReadSSHLogin({.username = "u", .password = "p", .ssh_key_file = key}, "h");
  ASSERT_TRUE(with_key);
  EXPECT_EQ(with_key->private_key, "PEM");
  EXPECT_EQ(with_key->password, "");

  auto with_password = ReadSSHLogin({.username = "u", .password = "p"}, "h");
  ASSERT_TRUE(with_password);
  EXPECT_EQ(with_password->password, "p");

  EXPECT_EQ(ReadSSHLogin({.username = "u"}, "r1").error().Message(), "no authentication method configured for r1");
  auto missing = ReadSSHLogin({.ssh_key_file = (dir / "none").string()}, "h");
  ASSERT_FALSE(missing);
  // Only the prefix is compared, since the cause after it comes from the failed file read.
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("read ssh key \"" + (dir / "none").string() + "\": "));
}

TEST(StateHeader, PlatformAndHost) {
  DeviceState st = StateHeader("eos", Target{.host = "192.0.2.1"});
  EXPECT_EQ(st.platform, "eos");
  EXPECT_EQ(st.router_facts["platform"], "eos");
  EXPECT_EQ(st.router_facts["host"], "192.0.2.1");
}

}  // namespace
}  // namespace tarnwick::drivers
