// The agent's configuration file: one YAML mapping read into `Config`.
//
// Load reads the file and fills the defaults; the two Persist calls rewrite the whole file with one
// key changed (token refresh keeps a new bearer token or Core URL on disk before using it). The
// rewrite goes through "<path>.tmp" in the same folder, fsync, rename and fsync of the folder,
// so a crash leaves either the old or the new file, never an empty one.
//
//   auto cfg = config::Load("/etc/tarnwick-agent/config.yaml");
//   if (!cfg) { ... cfg.error().Message() ... }   // "reading config <path>: ..." / "parsing config: ..."
//   if (cfg->RemoteTunnelEnabled()) { ... }
//   base::Error err = config::PersistAgentToken(path, new_token);
//
// Config is a plain value: the process makes it once at start and shares it; whoever changes a
// field after start (token refresh) must publish the change to concurrent readers itself.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"

namespace tarnwick::config {

inline constexpr char kDefaultAuthFile[] = "/etc/tarnwick-agent/auth.yaml";
inline constexpr int kDefaultRouterRefreshIntervalSeconds = 60;
inline constexpr int kDefaultPollIntervalSeconds = 10;
inline constexpr int kDefaultCollectionIntervalSeconds = 300;
inline constexpr char kDefaultLogLevel[] = "info";
// A configuration file is a few hundred bytes; anything past this is refused unread.
inline constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// Fields in file order; every key is optional. Keys the record does not know are ignored.
struct Config {
  std::string core_url{};
  std::string agent_id{};
  std::string installation_id{};
  std::string cert_file{};
  std::string key_file{};
  std::string ca_file{};
  std::string agent_token{};
  std::string auth_file{};                    // default kDefaultAuthFile
  int router_refresh_interval_seconds = 0;  // zero or less -> 60
  int poll_interval_seconds = 0;            // zero or less -> 10
  int collection_interval_seconds = 0;      // zero or less -> 300
  int collection_concurrency = 0;           // the collector gives zero its own meaning
  std::string log_level{};                    // default "info"; kept, the process logs at info anyway
  bool demo_mode = false;
  std::string web_ui_bind{};
  std::optional<bool> web_ui_remote_tunnel{};  // absent or null: unset (the tunnel runs)
  std::string tunnel_broker_addr{};
  std::string auth_jwks_url{};

  // web_ui_remote_tunnel when set, else true.
  bool RemoteTunnelEnabled() const { return web_ui_remote_tunnel.value_or(true); }

  bool operator==(const Config&) const = default;
};

// Reads, parses and defaults the file. Errors:
//   "reading config <path>: <cause>"   (the cause keeps ENOENT: base::IsNotExist holds)
//   "parsing config: <path>:<line>:<col>: <reason>"   not YAML, or a value of the wrong type
// An empty file is valid and yields the defaults.
[[nodiscard]] base::Result<Config> Load(const std::string& path);

// The record as the file is rewritten: every key in field order, empty texts as "", an unset
// web_ui_remote_tunnel as null.
[[nodiscard]] base::Result<std::string> Marshal(const Config& cfg);

// Loads `path` afresh (defaults applied), sets agent_token / core_url in that fresh record and
// rewrites the whole file with mode 0600 through "<path>.tmp" and a rename (comments and unknown
// keys are not kept). The caller's record is not touched. Errors: "re-loading config to persist
// token: ..." (or "... core_url: ..."), "marshaling config: ...", "writing temp config: ...",
// "renaming temp config into place: ...".
// On failure the old file is left whole and no temporary file remains.
[[nodiscard]] base::Error PersistAgentToken(const std::string& path, const std::string& token);
[[nodiscard]] base::Error PersistCoreURL(const std::string& path, const std::string& url);

// Sets top-level keys of the YAML file at `path` to double-quoted texts, keeping every other byte
// (comments, order, layout): an existing value is replaced where it stands, a missing key is added
// at the end. The file is rewritten atomically with mode 0600. Errors: "read config: ...",
// "parse config: ...", "config root not a mapping", "config key %q is not a text", ...
[[nodiscard]] base::Error SetTopLevelTexts(const std::string& path,
                                           const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace tarnwick::config
