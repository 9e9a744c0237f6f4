// The records that cross the Driver interface (driver.h), with their JSON forms.
//
// Records are plain values. Where a record travels as JSON, to_json sits next to it and writes
// exactly the record's keys: a key marked "left out when empty" disappears for an empty text, a
// zero or false; a list that is always written is an std::optional<std::vector<...>>, which
// writes null when absent (nullopt) and [] when present but empty.
//
//   drivers::BGPNeighborDetail d{.peer_ip = "192.0.2.1"};
//   nlohmann::json(d).dump();        // {"peer_ip":"192.0.2.1"}
//   drivers::DiscoveredConfig c;     // c.neighbors is absent -> "neighbors":null
//   c.neighbors.emplace();           // present and empty     -> "neighbors":[]
//
// Integers are signed 64-bit throughout.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/base/error.h"

namespace tarnwick::drivers {

using StringList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// ---- Arguments ------------------------------------------------------------------------------

// The router to reach, built by the callers from the router's registry entry.
struct Target {
  std::string router_id{};  // Core's router identifier
  std::string host{};       // management address or name
  int64_t port = 0;       // 0 means the driver's own default port
  std::string platform{};   // "junos", "ios_xr", "eos", ...
  std::string transport{};  // platform-specific ("ssh", "netconf", "netconf-native"); empty: default
};

// Credentials for Connect; each field may be empty.
struct AuthProfile {
  std::string username{};
  std::string password{};
  std::string ssh_key_file{};     // private key in PEM form, used without passphrase
  std::string ssh_known_hosts{};  // known-hosts file that SSH host keys are verified against
  std::string api_token{};
  std::string passphrase_file{};  // never filled by the callers and read by no driver
};

struct ApplyOptions {
  bool dry_run = false;  // the only option drivers act on: validate, change nothing, "skipped"
  int64_t commit_confirm_timeout_secs = 0;
  bool rollback_on_failure = false;
  bool ignore_warnings = false;
};

// Objects an operation is limited to; empty means everything (every caller passes it empty).
struct ManagedScope {
  StringList bgp_neighbor_ips{};
  StringList prefix_list_names{};
  StringList policy_names{};
};

// ---- Results of the operations -------------------------------------------------------------

// Status strings of DriverResult.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusValidationError = "validation_error";

// Outcome of ApplyConfig, Commit, Rollback, ValidatePostDeploy and ResetSession.
struct DriverResult {
  bool success = false;
  std::string status{};          // one of the kStatus* strings
  bool needs_confirm = false;  // ApplyConfig: staged, permanent only through Commit
  StringList logs{};             // plain sentences for the job's log, in order
  StringList changed_objects{};
  StringList warnings{};  // short texts; callers add "WARN: "
  StringList errors{};    // short texts; callers add "ERROR: "
  int64_t duration_ms = 0;  // 0 when not measured
};

struct CapabilityResult {
  bool supported = false;
  StringList warnings{};
  StringList errors{};
};

struct HealthResult {
  bool healthy = false;
  TextMap router_facts{};
  StringList warnings{};
  StringList errors{};
};

struct DiffResult {
  bool has_diff = false;
  std::string summary{};  // one line for the job log
  std::string text_diff{};
  StringList changed_keys{};
};

// ---- Collected state -----------------------------------------------------------------------

// One BGP session in collected state. JSON keys are the field names ("PeerIP", ...) except
// "vrf", which is left out when empty.
struct BGPNeighborState {
  std::string peer_ip{};
  std::string state{};  // the router's session state, "Established" when up
  std::string asn{};    // decimal AS number
  int64_t received_prefixes = 0;
  int64_t advertised_prefixes = 0;
  std::string uptime{};  // FormatUptime text or the router's own
  int64_t uptime_seconds = 0;
  std::string vrf{};  // empty for the default instance
  bool operator==(const BGPNeighborState&) const = default;
};

// An interface in collected state and in a pulled configuration. Every key but "name",
// "admin_up" and "oper_up" is left out when empty or 0.
struct DiscoveredInterface {
  std::string name{};
  std::string kind{};
  std::string description{};
  bool admin_up = false;
  bool oper_up = false;
  int64_t mtu = 0;
  int64_t vlan = 0;
  StringList ipv4{};  // "address/length"
  StringList ipv6{};  // "address/length"
  std::string parent{};
  StringList lag_members{};
  std::vector<int64_t> trunk_vlans{};
  std::string vrf{};
  bool operator==(const DiscoveredInterface&) const = default;
};

// Domain names of DeviceState::domain_errors.
inline constexpr std::string_view kDomainBGPNeighbors = "bgp_neighbors";
inline constexpr std::string_view kDomainPrefixLists = "prefix_lists";
inline constexpr std::string_view kDomainPolicyNames = "policy_names";
inline constexpr std::string_view kDomainInterfaces = "interfaces";

// One router's collected state. Each list is absent (nullopt: not collected) or present; the
// collector turns an absent list of the first three domains into an empty one unless that domain
// has a recorded error. Travels to Core only as parts of the "agent.state" payload.
struct DeviceState {
  std::optional<std::vector<BGPNeighborState>> bgp_neighbors{};
  std::optional<StringList> prefix_lists{};  // names of prefix lists on the router
  std::optional<StringList> policy_names{};  // names of routing policies on the router
  std::optional<std::vector<DiscoveredInterface>> interfaces{};
  TextMap router_facts{};
  // Observed-configuration key ("policies", "static_routes", "igp", ... see observed.h) to its
  // JSON value. An empty map means nothing was read.
  std::map<std::string, nlohmann::json> observed_config{};
  std::string platform{};
  std::string collected_at{};  // may stay empty: the collector records its own time
  // Domain name to the reason it was not collected. Write only through NoteDomainError(f).
  TextMap domain_errors{};

  // Records why `domain` was not collected: the error's text, or "not collected" for an ok
  // error. The first reason recorded for a domain wins; an empty domain name records nothing.
  // Called only by the task that owns the state.
  void NoteDomainError(std::string_view domain, const base::Error& err);

  // As NoteDomainError with a reason formatted by {fmt}; a base::Error argument formats as its
  // text, so NoteDomainErrorf("interfaces", "reading interfaces: {}", err) wraps it.
  template <class... Args>
  void NoteDomainErrorf(std::string_view domain, fmt::format_string<Args...> f, Args&&... args) {
    NoteDomainError(domain, base::Error::New(fmt::format(f, std::forward<Args>(args)...)));
  }
};

// ---- Neighbour detail ----------------------------------------------------------------------

// One address family of a neighbour: "family" is always written, the integers are left out
// when 0.
struct BGPNeighborAF {
  std::string family{};  // "ipv4-unicast", ...
  int64_t accepted = 0;
  int64_t advertised = 0;
  int64_t max_prefix = 0;
  int64_t max_prefix_threshold = 0;
  int64_t route_refresh_sent = 0;
  int64_t route_refresh_recv = 0;  // "route_refresh_received"
  bool operator==(const BGPNeighborAF&) const = default;
};

// Result of GetNeighborDetail. Every key but "peer_ip" is left out when empty or 0.
struct BGPNeighborDetail {
  std::string peer_ip{};
  std::string peer_asn{};
  std::string peer_router_id{};
  std::string peer_description{};
  std::string peer_group{};
  std::string local_ip{};
  std::string local_asn{};
  std::string local_router_id{};
  std::string state{};
  std::string uptime{};
  std::string last_state_change{};
  int64_t connections_up = 0;
  int64_t connections_down = 0;
  std::string last_error{};
  std::string last_error_code{};
  int64_t hold_time_configured = 0;  // seconds
  int64_t hold_time_negotiated = 0;
  int64_t keepalive_configured = 0;
  int64_t keepalive_negotiated = 0;
  StringList capabilities{};
  int64_t messages_received = 0;
  int64_t messages_sent = 0;
  int64_t updates_received = 0;
  int64_t updates_sent = 0;
  std::vector<BGPNeighborAF> address_families{};
  std::string raw_text{};  // the router's own output
  bool operator==(const BGPNeighborDetail&) const = default;
};

// ---- Pulled configuration ------------------------------------------------------------------

// Every key after "peer_asn" is left out when empty, 0 or false.
struct DiscoveredNeighbor {
  std::string peer_ip{};
  int64_t peer_asn = 0;
  std::string description{};
  std::string group{};
  StringList address_families{};
  int64_t max_prefix_v4 = 0;
  int64_t max_prefix_v6 = 0;
  StringList import_policies{};
  StringList export_policies{};
  std::string local_address{};
  int64_t multihop = 0;
  bool auth_key_present = false;
  bool passive = false;
  int64_t local_as = 0;
  bool operator==(const DiscoveredNeighbor&) const = default;
};

// "name" and "neighbor_count" are always written; the rest is left out when empty, 0 or false.
struct DiscoveredPeerGroup {
  std::string name{};
  std::string type{};  // "internal" or "external"
  int64_t local_as = 0;
  StringList import_policies{};
  StringList export_policies{};
  StringList address_families{};
  int64_t neighbor_count = 0;
  std::string cluster{};
  bool bfd_enabled = false;
  bool graceful_restart = false;
  bool operator==(const DiscoveredPeerGroup&) const = default;
};

struct DiscoveredCommunity {
  std::string name{};
  std::optional<StringList> members{};  // always written: null when absent
  std::string type{};                   // "standard", "large", "extended"
  bool operator==(const DiscoveredCommunity&) const = default;
};

struct DiscoveredPrefixEntry {
  std::string prefix{};
  int64_t ge = 0;  // left out when 0
  int64_t le = 0;  // left out when 0
  bool operator==(const DiscoveredPrefixEntry&) const = default;
};

struct DiscoveredPrefixList {
  std::string name{};
  std::string family{};
  std::optional<std::vector<DiscoveredPrefixEntry>> entries{};  // always written
  bool operator==(const DiscoveredPrefixList&) const = default;
};

struct DiscoveredASPathEntry {
  std::string regex{};
  bool operator==(const DiscoveredASPathEntry&) const = default;
};

struct DiscoveredASPathFilter {
  std::string name{};
  std::optional<std::vector<DiscoveredASPathEntry>> entries{};  // always written
  bool operator==(const DiscoveredASPathFilter&) const = default;
};

// All four keys are left out when empty.
struct DiscoveredPolicyTerm {
  std::string name{};
  std::map<std::string, nlohmann::json> match{};  // match key to any JSON value
  std::string action{};
  std::map<std::string, nlohmann::json> set{};  // set key to any JSON value
  bool operator==(const DiscoveredPolicyTerm&) const = default;
};

struct DiscoveredPolicy {
  std::string name{};
  std::optional<std::vector<DiscoveredPolicyTerm>> terms{};  // always written
  bool operator==(const DiscoveredPolicy&) const = default;
};

struct DiscoveredOriginatedDefault {
  std::string family{};
  std::string type{};
  bool operator==(const DiscoveredOriginatedDefault&) const = default;
};

// The vendor-neutral record PullConfig returns. The seven lists are always written (null when
// absent); "raw_config" and "originated_defaults" are left out when empty.
struct DiscoveredConfig {
  std::string platform{};
  std::string collected_at{};  // RFC 3339
  std::optional<std::vector<DiscoveredNeighbor>> neighbors{};
  std::optional<std::vector<DiscoveredPeerGroup>> peer_groups{};
  std::optional<std::vector<DiscoveredCommunity>> communities{};
  std::optional<std::vector<DiscoveredPrefixList>> prefix_lists{};
  std::optional<std::vector<DiscoveredASPathFilter>> as_path_filters{};
  std::optional<std::vector<DiscoveredPolicy>> policies{};
  std::optional<std::vector<DiscoveredInterface>> interfaces{};
  std::string raw_config{};
  std::vector<DiscoveredOriginatedDefault> originated_defaults{};
  bool operator==(const DiscoveredConfig&) const = default;
};

// The seven lists of a DiscoveredConfig as a reader of one configuration text finds them, each
// always present; MoveInto hands them to the record PullConfig returns.
struct PulledLists {
  std::vector<DiscoveredNeighbor> neighbors;
  std::vector<DiscoveredPeerGroup> peer_groups;
  std::vector<DiscoveredCommunity> communities;
  std::vector<DiscoveredPrefixList> prefix_lists;
  std::vector<DiscoveredASPathFilter> as_path_filters;
  std::vector<DiscoveredPolicy> policies;
  std::vector<DiscoveredInterface> interfaces;

  void MoveInto(DiscoveredConfig& c) && {
    c.neighbors = std::move(neighbors);
    c.peer_groups = std::move(peer_groups);
    c.communities = std::move(communities);
    c.prefix_lists = std::move(prefix_lists);
    c.as_path_filters = std::move(as_path_filters);
    c.policies = std::move(policies);
    c.interfaces = std::move(interfaces);
  }
};

// Records in the order a reader makes them, kept in chunks of kChunk: a record never moves while
// the reader runs (references to it stay valid), one allocation a chunk rather than a record, and
// the list handed back by Take has no spare room.
template <class T, size_t kChunk = 64>
class Chunks {
 public:
  uint32_t size() const { return size_; }
  T& operator[](uint32_t i) { return chunks_[i / kChunk][i % kChunk]; }
  T& emplace_back() {
    if (size_ % kChunk == 0) chunks_.emplace_back().reserve(kChunk);
    ++size_;
    return chunks_.back().emplace_back();
  }
  std::vector<T> Take() {
    std::vector<T> out;
    out.reserve(size_);
    for (std::vector<T>& c : chunks_) {
      for (T& item : c) out.push_back(std::move(item));
      std::vector<T>().swap(c);
    }
    chunks_.clear();
    size_ = 0;
    return out;
  }

 private:
  std::vector<std::vector<T>> chunks_;
  uint32_t size_ = 0;
};

// ---- JSON ----------------------------------------------------------------------------------

void to_json(nlohmann::json& j, const BGPNeighborState& v);
void to_json(nlohmann::json& j, const DiscoveredInterface& v);
void to_json(nlohmann::json& j, const BGPNeighborAF& v);
void to_json(nlohmann::json& j, const BGPNeighborDetail& v);
void to_json(nlohmann::json& j, const DiscoveredNeighbor& v);
void to_json(nlohmann::json& j, const DiscoveredPeerGroup& v);
void to_json(nlohmann::json& j, const DiscoveredCommunity& v);
void to_json(nlohmann::json& j, const DiscoveredPrefixEntry& v);
void to_json(nlohmann::json& j, const DiscoveredPrefixList& v);
void to_json(nlohmann::json& j, const DiscoveredASPathEntry& v);
void to_json(nlohmann::json& j, const DiscoveredASPathFilter& v);
void to_json(nlohmann::json& j, const DiscoveredPolicyTerm& v);
void to_json(nlohmann::json& j, const DiscoveredPolicy& v);
void to_json(nlohmann::json& j, const DiscoveredOriginatedDefault& v);
void to_json(nlohmann::json& j, const DiscoveredConfig& v);

// A list that is always written: null when absent, else the list.
template <class T>
nlohmann::json ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const T& v : *list) out.push_back(v);
  return out;
}

}  // namespace tarnwick::drivers
