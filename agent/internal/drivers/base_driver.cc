/*
 * Supplies the groundwork drivers share: default answers for operations a driver does not
 * override, and helpers for checks and records they have in common. An Operation takes the closer
 * of a session and either arms a cancel watcher with it or reports one of the errors held by
 * ErrNotConnected. Those errors are built once and handed out by reference. The other helpers keep
 * no state and turn an artifact, a target or credentials into a fresh result.
 */
#include "agent/internal/drivers/base_driver.h"

#include <fmt/format.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tarnwick::drivers {
namespace {

// 1 << 20 is 1,048,576 bytes, the bound ReadSSHLogin passes on when it loads a key file into
// memory.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

}  // namespace

// The errors are function-local statics, so the returned reference outlives the call. All four are
// built on the first call, whichever kind it asks for.
const base::Error& ErrNotConnected(NotConnected kind) {
  static const base::Error plain = base::Error::New("not connected");
  static const base::Error connection = NewDriverError(kCategoryConnection, "not connected");
  static const base::Error retryable = NewDriverError(kCategoryConnection, "not connected", "", true);
  static const base::Error to_router = NewDriverError(kCategoryConnection, "not connected to router", "", true);
  // There is no default label, so a compiler can warn when a new kind is not handled. kPlain, and
  // a value outside the enum, reach the return below the switch.
  switch (kind) {
    case NotConnected::kConnection: return connection;
    case NotConnected::kConnectionRetryable: return retryable;
    case NotConnected::kToRouter: return to_router;
    case NotConnected::kPlain: break;
  }
  return plain;
}

// Made when the program is loaded, not on a first operation racing another.
[[maybe_unused]] static const bool kNotConnectedReady = (ErrNotConnected(), true);

Operation::Operation(const base::Context& ctx, CloseFn session, NotConnected kind)
    : connected_(static_cast<bool>(session)), kind_(kind) {
  // The closer is moved away only here, after connected_ has been taken from it in the initialiser
  // list. Without a session watch_ keeps its default state and nothing is armed.
  if (connected_) watch_ = CloseOnCancel(ctx, {std::move(session)});
}

CapabilityResult CheckArtifactPlatform(std::string_view artifact_platform, int64_t schema_version,
                                       std::string_view platform) {
  CapabilityResult r;
  // The comparison is exact, so letter case counts: "EOS" does not match "eos".
  r.supported = artifact_platform == platform;
  if (!r.supported) {
    r.errors.push_back(fmt::format("artifact is for platform {} but this driver handles {}",
                                   base::Quote(artifact_platform), platform));
  }
  // A newer schema only warns and leaves supported as the platform test set it. A matching
  // artifact of version 2 is supported with one warning, one of version 1 with none.
  if (schema_version >= 2) {
    r.warnings.push_back(fmt::format("artifact schema version {} is newer than expected; proceeding", schema_version));
  }
  return r;
}

DeviceState StateHeader(std::string_view platform, const Target& target) {
  DeviceState st;
  st.platform = std::string(platform);
  st.router_facts["platform"] = std::string(platform);
  st.router_facts["host"] = target.host;
  return st;
}

base::Result<SSHLogin> ReadSSHLogin(const AuthProfile& auth, std::string_view host) {
  SSHLogin login{.username = auth.username, .known_hosts = auth.ssh_known_hosts};
  if (!auth.ssh_key_file.empty()) {
    base::Result<std::string> key = base::ReadFileLimited(auth.ssh_key_file, kMaxKeyFileBytes);
    // A key file that cannot be read ends the login here even when a password is also set; there
    // is no fallback to the password.
    if (!key) return base::Fail(base::Wrap(fmt::format("read ssh key {}", base::Quote(auth.ssh_key_file)), key.error()));
    login.private_key = std::move(*key);
    // Returning before the password is copied leaves login.password empty whenever a key file is
    // named.
    return login;
  }
  if (auth.password.empty()) return base::Fail(base::Errorf("no authentication method configured for {}", host));
  login.password = auth.password;
  return login;
}

Outcome<DriverResult> BaseDriver::ApplyConfig(const base::Context&, const client::Artifact&, const ApplyOptions&) {
  // Only the error is set, so the rest of the Outcome keeps its default value and holds nothing a
  // caller could use.
  return {.error = Unsupported("ApplyConfig")};
}
Outcome<DeviceState> BaseDriver::CollectState(const base::Context&, const ManagedScope&) {
  return {.error = Unsupported("CollectState")};
}
Outcome<DriverResult> BaseDriver::Commit(const base::Context&) { return {.error = Unsupported("Commit")}; }
base::Error BaseDriver::Connect(const base::Context&, const Target&, const AuthProfile&) {
  return Unsupported("Connect");
}
Outcome<DiffResult> BaseDriver::DiffAgainstArtifact(const base::Context&, const client::Artifact&,
                                                    const ManagedScope&) {
  return {.error = Unsupported("DiffAgainstArtifact")};
}
// A default-constructed Error means success, so cleanup code can call this on a driver that never
// overrode it.
base::Error BaseDriver::Disconnect(const base::Context&) { return {}; }
Outcome<PrefixList> BaseDriver::GetAdvertisedPrefixes(const base::Context&, const std::string&) {
  return {.error = Unsupported("GetAdvertisedPrefixes")};
}
Outcome<BGPNeighborDetail> BaseDriver::GetNeighborDetail(const base::Context&, const std::string&) {
  return {.error = Unsupported("GetNeighborDetail")};
}
Outcome<PrefixList> BaseDriver::GetReceivedPrefixes(const base::Context&, const std::string&) {
  return {.error = Unsupported("GetReceivedPrefixes")};
}
Outcome<std::string> BaseDriver::GetRunningConfig(const base::Context&, const ManagedScope&) {
  return {.error = Unsupported("GetRunningConfig")};
}
Outcome<HealthResult> BaseDriver::HealthCheck(const base::Context&) { return {.error = Unsupported("HealthCheck")}; }
Outcome<DiscoveredConfig> BaseDriver::PullConfig(const base::Context&) { return {.error = Unsupported("PullConfig")}; }
Outcome<DriverResult> BaseDriver::ResetSession(const base::Context&, const std::string&, const std::string&) {
  return {.error = Unsupported("ResetSession")};
}
Outcome<DriverResult> BaseDriver::Rollback(const base::Context&) { return {.error = Unsupported("Rollback")}; }
Outcome<CapabilityResult> BaseDriver::ValidateCapabilities(const base::Context&, const client::Artifact&) {
  return {.error = Unsupported("ValidateCapabilities")};
}
Outcome<DriverResult> BaseDriver::ValidatePostDeploy(const base::Context&, const client::Artifact&) {
  return {.error = Unsupported("ValidatePostDeploy")};
}

}  // namespace tarnwick::drivers
