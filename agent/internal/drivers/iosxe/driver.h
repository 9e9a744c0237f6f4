// The driver for Cisco IOS XE routers, over one of three transports chosen by the target's
// transport text:
//   "ssh" (and every other value): show commands on exec channels, configuration typed into an
//       interactive shell;
//   "netconf": NETCONF for configuration (command-line blocks), saving and facts; the show and
//       clear commands over the SSH command line;
//   "netconf-native": NETCONF with the native YANG models and the operational models; the prefix
//       and neighbour queries and the reset over the SSH command line.
//
//   std::unique_ptr<drivers::Driver> drv = iosxe::New();
//   if (base::Error err = drv->Connect(ctx, target, auth); !err.ok()) ...;
//   drivers::Outcome<drivers::DeviceState> st = drv->CollectState(ctx, {});
//   (void)drv->Disconnect(ctx);
//
// A deploy saves the running configuration to the startup configuration first (the
// checkpoint), applies, and leaves saving the applied configuration to Commit; Rollback replaces
// the running configuration with that checkpoint, and refuses when this deploy saved none.
//
// Every operation that talks to the router arms the cancel watcher over its connections,
// including those dialled while it runs (the shell's own connection, the exec retry's).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/base_driver.h"
#include "agent/internal/drivers/sshcli/sshcli.h"
#include "agent/internal/netconf/session.h"

namespace tarnwick::drivers::iosxe {

inline constexpr std::string_view kPlatform = "ios_xe";
inline constexpr std::string_view kPlatformText = "iosxe";

// Names of objects the agent owns on the router ("CL-", "PL-", "RM-", "TARN-", "PEER-"; none of
// "*[]?").
bool isManagedLegacyIOSXEName(std::string_view name);
// "cisco-ia" result texts that report a failure ("fail" or "error", any letter case).
bool ciscoIAResultIsFailure(std::string_view result);
// Whether TARNWICK_IOSXE_COMMLIST_ESCAPE is exactly "1".
bool commListEscapeEnabled();

// The community-list path of a native apply: the payload without the community-list elements it
// turned into command lines, and those lines (deletes first, then adds).
struct CommunityListCLI {
  std::string payload;
  std::vector<std::string> lines;
};
CommunityListCLI extractCommunityListCLI(std::string_view payload);
// Delete and add lines of one community-list element; false when it gave none.
bool translateCommunityListBlock(std::string_view element, std::vector<std::string>& deletes,
                                 std::vector<std::string>& adds);
bool isDeleteOp(std::string_view element);
std::vector<std::string> allXMLValues(std::string_view text, std::string_view name);
std::string wrapCLIBlock(const std::vector<std::string>& lines);
// The delete operations for the managed objects in three get-config replies (community lists,
// prefix lists, route maps); an empty reply gives none of its kind.
std::string legacyDeleteOps(std::string_view community_reply, std::string_view prefix_reply,
                            std::string_view route_map_reply);
// The payload with `ops` spliced in after its exact native opening tag; unchanged without it.
std::string spliceDeleteOps(std::string_view payload, std::string_view ops);
// The configuration lines of an artifact: trimmed, without blank and "!" lines.
std::vector<std::string> configLines(std::string_view config_text);
// The "%" lines of a transcript that report a refusal or failure (router log messages such as
// "%LINK-3-UPDOWN: ..." are not), each trimmed, in order.
std::vector<std::string> refusalLines(std::string_view transcript);

// Time limits of the interactive shell.
struct ShellLimits {
  base::Duration first_prompt = std::chrono::seconds(10);
  base::Duration line = std::chrono::seconds(5);
  base::Duration write_memory = std::chrono::seconds(30);
  base::Duration configure_replace = std::chrono::minutes(5);
  base::Duration exit = std::chrono::seconds(10);
};

class Driver final : public drivers::BaseDriver {
 public:
  Driver() : BaseDriver(std::string(kPlatformText)) {}
  ~Driver() override;

  Outcome<DriverResult> ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                    const ApplyOptions& options) override;
  Outcome<DeviceState> CollectState(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<DriverResult> Commit(const base::Context& ctx) override;
  [[nodiscard]] base::Error Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) override;
  [[nodiscard]] base::Error Disconnect(const base::Context& ctx) override;
  Outcome<PrefixList> GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) override;
  Outcome<BGPNeighborDetail> GetNeighborDetail(const base::Context& ctx, const std::string& peer) override;
  Outcome<PrefixList> GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) override;
  Outcome<std::string> GetRunningConfig(const base::Context& ctx, const ManagedScope& scope) override;
  Outcome<HealthResult> HealthCheck(const base::Context& ctx) override;
  Outcome<DriverResult> ResetSession(const base::Context& ctx, const std::string& peer,
                                     const std::string& mode) override;
  Outcome<DriverResult> Rollback(const base::Context& ctx) override;
  Outcome<CapabilityResult> ValidateCapabilities(const base::Context& ctx, const client::Artifact& artifact) override;
  Outcome<DriverResult> ValidatePostDeploy(const base::Context& ctx, const client::Artifact& artifact) override;

  // "netconf-native", "netconf" or "ssh".
  std::string_view transportName() const;

  // Test seams: the SSH port of the command line on the NETCONF transports (22 unless set), the
  // community-list path (the environment unless set), the shell's limits.
  void SetCLIPort(int port) { cli_port_ = port; }
  void SetCommListEscape(std::optional<bool> on) { comm_list_escape_ = on; }
  void SetShellLimits(const ShellLimits& l) { limits_ = l; }

 protected:
  CloseFn SessionCloser() override;

 private:
  struct Transcript {
    std::string text;
    base::Error err;
  };
  // Makes the operation's watcher reachable from the transport calls for connections dialled
  // while the operation runs.
  class Scope {
   public:
    Scope(Driver& d, Operation& op) : d_(d), prev_(d.watch_) { d.watch_ = &op.watch(); }
    ~Scope() { d_.watch_ = prev_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Driver& d_;
    CancelWatch* prev_;
  };

  base::Error connectSSH(const base::Context& ctx);
  base::Error connectNetconf(const base::Context& ctx);
  base::Error reconnectSSH(const base::Context& ctx);
  base::Result<std::string> sshExec(const base::Context& ctx, std::string_view command);
  base::Result<std::string> sshExecOnce(const base::Context& ctx, std::string_view command);
  Transcript sshInteractive(const base::Context& ctx, const std::vector<std::string>& lines);
  netconf::Reply ncRPC(std::string_view body);
  base::Error ncCheckRPC(std::string_view body, std::string_view op);
  base::Error ciscoIARPC(std::string_view body, std::string_view op);
  base::Error ncSaveConfig();
  base::Error ncApply(const std::vector<std::string>& lines);
  base::Error ncApplyNative(std::string_view payload);
  base::Error ncEditConfig(std::string_view payload, std::string_view op);
  std::string buildLegacyDeleteOps();
  base::Error saveCheckpoint(const base::Context& ctx);
  base::Error restoreCheckpoint(const base::Context& ctx);
  int sshPort() const;
  bool candidate() const;
  bool commListEscape() const;
  void collectBGPByShow(const base::Context& ctx, DeviceState& st);
  void collectInterfacesByShow(const base::Context& ctx, DeviceState& st);
  void storeRunningConfig(const base::Context& ctx, DeviceState& st);

  Target target_;
  AuthProfile auth_;
  bool use_nc_ = false;
  bool use_nc_native_ = false;
  std::unique_ptr<sshcli::Client> ssh_;
  std::unique_ptr<netconf::Session> nc_;
  // Whether this deploy's checkpoint (running saved to startup before the apply) exists.
  bool checkpoint_ = false;
  CancelWatch* watch_ = nullptr;  // the running operation's watcher
  int cli_port_ = 22;
  std::optional<bool> comm_list_escape_;
  ShellLimits limits_;
};

std::unique_ptr<drivers::Driver> New();

}  // namespace tarnwick::drivers::iosxe
