// What every driver starts from: a base answering each operation with ErrUnsupported, the
// operation scope, the platform check of ValidateCapabilities, the DeviceState header and the
// SSH login read from the credentials.
//
//   class Driver final : public drivers::BaseDriver {
//    public:
//     Driver() : BaseDriver("eos") {}
//     Outcome<HealthResult> HealthCheck(const base::Context& ctx) override {
//       drivers::Operation op = Begin(ctx);          // "not connected" without a session
//       if (!op) return {{}, op.error()};
//       ...                                          // cancel watcher armed until op ends
//     }
//    protected:
//     drivers::CloseFn SessionCloser() override { return drivers::CloserFor(session_.get()); }
//   };
//
//   base::Result<drivers::SSHLogin> login = drivers::ReadSSHLogin(auth, target.host);
//   if (!login) return login.error();  // read ssh key "/k": ... | no authentication method configured for h
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/drivers/driver.h"

namespace tarnwick::drivers {

// The error an operation without a session returns; the contract names one per operation.
enum class NotConnected {
  kPlain,                // "not connected" (queries, state, pull)
  kConnection,           // DriverError {"connection_error", "not connected"}
  kConnectionRetryable,  // the same, retryable
  kToRouter,             // DriverError {"connection_error", "not connected to router", retryable}
};

// The error value of `kind` (made once, shared).
const base::Error& ErrNotConnected(NotConnected kind = NotConnected::kPlain);

// One operation on a driver's session: without a session it holds the "not connected" error;
// with one it arms the cancel watcher over it for the operation's context until it ends.
class Operation {
 public:
  // `session` closes the session; an empty one stands for "no session".
  Operation(const base::Context& ctx, CloseFn session, NotConnected kind = NotConnected::kPlain);

  explicit operator bool() const { return connected_; }
  // The "not connected" error; only when the operation has no session.
  const base::Error& error() const { return ErrNotConnected(kind_); }
  // The watcher, for connections opened during the operation (Add).
  CancelWatch& watch() { return watch_; }

 private:
  bool connected_;
  NotConnected kind_;
  CancelWatch watch_;
};

// ValidateCapabilities of a driver for `platform`: supported when the artifact is for it, else
// the error "artifact is for platform \"<theirs>\" but this driver handles <platform>"; a schema
// version of 2 or more adds the warning "artifact schema version <n> is newer than expected;
// proceeding".
CapabilityResult CheckArtifactPlatform(std::string_view artifact_platform, int64_t schema_version,
                                       std::string_view platform);

// A DeviceState with platform and the router facts "platform" and "host" filled.
DeviceState StateHeader(std::string_view platform, const Target& target);

// How an SSH session logs in: a private key (PEM text, read from the key file, at most 1 MiB)
// when the credentials name one, else the password.
struct SSHLogin {
  std::string username{};
  std::string private_key{};  // empty: log in with the password
  std::string password{};
  std::string known_hosts{};
};

// The login for `auth`. Errors: "read ssh key \"<file>\": <cause>", or "no authentication method
// configured for <host>" with neither a key file nor a password.
[[nodiscard]] base::Result<SSHLogin> ReadSSHLogin(const AuthProfile& auth, std::string_view host);

// A driver for the platform written `platform` in messages. Every operation returns
// ErrUnsupported(<operation>, platform), Connect included; Disconnect returns ok. A real driver
// overrides what its platform offers.
class BaseDriver : public Driver {
 public:
  explicit BaseDriver(std::string platform) : platform_(std::move(platform)) {}

  Outcome<DriverResult> ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                    const ApplyOptions& options) override;
  Outcome<DeviceState> CollectState(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<DriverResult> Commit(const base::Context& ctx) override;
  [[nodiscard]] base::Error Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) override;
  Outcome<DiffResult> DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                          const ManagedScope& scope) override;
  [[nodiscard]] base::Error Disconnect(const base::Context& ctx) override;
  Outcome<PrefixList> GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) override;
  Outcome<BGPNeighborDetail> GetNeighborDetail(const base::Context& ctx, const std::string& peer) override;
  Outcome<PrefixList> GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) override;
  Outcome<std::string> GetRunningConfig(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<HealthResult> HealthCheck(const base::Context& ctx) override;
  Outcome<DiscoveredConfig> PullConfig(const base::Context& ctx) override;
  Outcome<DriverResult> ResetSession(const base::Context& ctx, const std::string& peer,
                                     const std::string& mode) override;
  Outcome<DriverResult> Rollback(const base::Context& ctx) override;
  Outcome<CapabilityResult> ValidateCapabilities(const base::Context& ctx, const client::Artifact& artifact) override;
  Outcome<DriverResult> ValidatePostDeploy(const base::Context& ctx, const client::Artifact& artifact) override;

  const std::string& platform() const { return platform_; }

 protected:
  // Closes the driver's session from the cancel watcher's thread (shutdown only, see
  // close_on_cancel.h); empty when there is no session. The base has none.
  virtual CloseFn SessionCloser() { return {}; }

  // The scope of one operation over SessionCloser().
  Operation Begin(const base::Context& ctx, NotConnected kind = NotConnected::kPlain) {
    return Operation(ctx, SessionCloser(), kind);
  }

  // ErrUnsupported(operation, platform()).
  base::Error Unsupported(std::string_view operation) const { return ErrUnsupported(operation, platform_); }

 private:
  std::string platform_;
};

}  // namespace tarnwick::drivers
