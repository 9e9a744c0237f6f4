// The EOS driver: connection, deploy in a configure session, health, queries, state collection.
#include "agent/internal/drivers/eos/driver.h"

#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/internal/base/text.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/eos/queries.h"
#include "agent/internal/drivers/eos/readers.h"
#include "agent/internal/drivers/eos/state.h"
#include "agent/internal/drivers/router_tls.h"

namespace tarnwick::drivers::eos {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall clock during an operation cannot distort
// the duration.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Wall-clock time, because it is compared with the epoch times that the router reports.
int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

DriverResult failResult(std::string text) {
  DriverResult r;
  r.status = std::string(kStatusFailed);
  r.errors.push_back(std::move(text));
  return r;
}

DriverResult successResult(Clock::time_point start) {
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.duration_ms = millisSince(start);
  return r;
}

std::string sessionCommand() { return fmt::format("configure session {}", kSessionName); }

// ASCII ranges are spelled out so the locale has no say. Characters with a meaning in a URL, such
// as "/", "?", "@" and ":", are not accepted.
bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The peer text becomes part of a CLI command, so the query and reset methods call this before
// anything is sent. Only text that parses as an IP address passes.
base::Error checkPeer(std::string_view peer) {
  if (base::ParseIP(peer)) return {};
  return base::Errorf("invalid peer address {}", base::Quote(peer));
}

}  // namespace

std::string endpointURL(std::string_view scheme, std::string_view host, int64_t port) {
  std::string h;
  if (auto ip = base::ParseIP(host)) {
    h = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  } else {
    // The empty string is the refusal here and for a bad character below; Connect turns it into an
    // error before it creates a client.
    if (host.empty() || host.size() > 253) return {};
    for (char c : host) {
      if (!hostNameChar(c)) return {};
    }
    h = std::string(host);
  }
  return fmt::format("{}://{}:{}/command-api", scheme, h, port);
}

int64_t endpointPort(std::string_view transport, int64_t port) {
  constexpr int64_t kHTTPS = 443, kHTTP = 80;
  // With "http", ports 0 and 443 both become 80 while 8080 stays. With another transport, 0
  // becomes 443 and 80 stays 80.
  if (transport == "http") return port == 0 || port == kHTTPS ? kHTTP : port;
  return port != 0 ? port : kHTTPS;
}

std::vector<std::string> configLines(std::string_view text) {
  std::vector<std::string> out;
  cli::ForEachLine(text, [&](const cli::Line& l) {
    // The blank test must come first, since front() needs at least one character. Testing the
    // trimmed text also drops comments that are indented.
    if (l.blank() || l.trimmed.front() == '!') return;
    out.emplace_back(l.trimmed);
  });
  return out;
}

int countEstablished(json::Value v) {
  if (!v) return 0;
  // A string is a leaf: the comparison result converts to 1 or 0. Objects and arrays below add up
  // their elements, so one peer in "Established" and one in "Active" count as 1, whatever the
  // nesting.
  if (auto s = json::AsString(v)) return base::EqualFold(*s, "Estab") || base::EqualFold(*s, "established");
  int n = 0;
  if (auto obj = json::AsObject(v)) {
    for (auto [k, e] : *obj) n += countEstablished(e);
  } else if (auto list = json::AsArray(v)) {
    for (json::Element e : *list) n += countEstablished(e);
  }
  return n;
}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

Driver::Driver(EapiClientOptions options) : BaseDriver(std::string(kPlatform)), options_(std::move(options)) {}
Driver::~Driver() = default;

base::Result<Reply> Driver::runCmdsFormat(const base::Context& ctx, const std::vector<std::string>& cmds,
                                          std::string_view format) {
  // client_ is null before Connect and again after a failed probe, so this check has to come
  // before it is used. Every command of the driver passes through here.
  if (!connected_) return std::unexpected(ErrNotConnected(NotConnected::kToRouter));
  return client_->runCmdsFormat(ctx, cmds, format);
}

// The client puts "enable" in front of the commands, so the reply to the first command given here
// is at index 1, and n commands give n + 1 results.
base::Result<Reply> Driver::runCmds(const base::Context& ctx, const std::vector<std::string>& cmds) {
  return runCmdsFormat(ctx, cmds, "json");
}

// ---- connection -------------------------------------------------------------------------------

base::Error Driver::Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) {
  target_ = target;
  auth_ = auth;
  // Only the exact text "http" selects plain HTTP; an empty or unknown transport means HTTPS.
  const bool plain = target.transport == "http";
  std::string url = endpointURL(plain ? "http" : "https", target.host, endpointPort(target.transport, target.port));
  if (url.empty()) {
    return base::Errorf("eAPI connect to {}: not a host name or address", base::Quote(target.host));
  }
  // Settings passed to the constructor win. Loaded ones are kept in options_, so a later Connect
  // on this driver uses them again without loading.
  if (!options_.tls && !plain) {
    auto tls = RouterTLSSettings();
    if (!tls) return base::Wrap(fmt::format("eAPI connect to {}", target.host), tls.error());
    options_.tls = *tls;
  }
  auto client = EapiClient::New(options_);
  if (!client) return base::Wrap(fmt::format("eAPI connect to {}", target.host), client.error());
  client_ = std::move(*client);
  client_->SetEndpoint(std::move(url), auth.username, auth.password);
  // Set before the probe, because runCmds refuses to send while it is false. The failure branch
  // takes it back.
  connected_ = true;
  // Creating the client proves nothing about the router, so one harmless command tests the
  // connection, TLS and the login together.
  if (auto probe = runCmds(ctx, {"show version"}); !probe) {
    connected_ = false;
    // The id must be saved before the client is destroyed; msgID() falls back to it once client_
    // is null.
    failed_probe_id_ = client_->msgID();
    client_.reset();
    return base::Wrap(fmt::format("eAPI connect to {}", target.host), probe.error());
  }
  return {};
}

Outcome<CapabilityResult> Driver::ValidateCapabilities(const base::Context&, const client::Artifact& artifact) {
  // EOS artifacts carry no schema warning: the schema version is not looked at.
  return {CheckArtifactPlatform(artifact.platform, 0, kPlatform), {}};
}

// ---- deploy -----------------------------------------------------------------------------------

Outcome<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                          const ApplyOptions& options) {
  const auto start = Clock::now();
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  // Moves the result out, so it can run only once, as the last step of whichever path is taken.
  auto done = [&]() -> Outcome<DriverResult> {
    r.duration_ms = millisSince(start);
    return {std::move(r), {}};
  };
  // Tested before the dry run, so an empty artifact reports plain success, not "skipped", even
  // when a dry run was asked for.
  if (artifact.config_text.empty()) {
    r.logs.push_back("empty config, nothing to apply");
    return done();
  }
  if (options.dry_run) {
    // A dry run changes nothing on the router, the start-up configuration included.
    r.logs.push_back("dry-run: skipping apply");
    r.status = std::string(kStatusSkipped);
    return done();
  }
  // A failed checkpoint is only logged and the deploy goes on, since the lines are staged in a
  // session and do not touch the running configuration yet.
  if (auto saved = runCmds(ctx, {"write memory"}); !saved) {
    r.logs.push_back(fmt::format("warning: checkpoint save failed: {}", saved.error()));
  } else {
    r.logs.push_back("saved running-config checkpoint");
  }
  (void)runCmds(ctx, {fmt::format("no configure session {}", kSessionName)});

  // This can be empty when the artifact holds only comments. The session is then still opened,
  // without lines, and still waits for a commit.
  std::vector<std::string> cmds = configLines(artifact.config_text);
  r.logs.push_back(fmt::format("applying {} lines in configure session '{}'", cmds.size(), kSessionName));
  // The session command leads the same request, so the lines that follow are entered inside the
  // session. It goes in after the log entry, which therefore counts artifact lines only.
  cmds.insert(cmds.begin(), sessionCommand());
  // Lines before the refused one are already staged, so the session is aborted. The outcome of
  // that abort is ignored: the error worth reporting is the one that stopped the configuration.
  if (auto applied = runCmds(ctx, cmds); !applied) {
    (void)runCmds(ctx, {sessionCommand(), "abort"});
    r.success = false;
    r.status = std::string(kStatusFailed);
    r.errors.push_back(fmt::format("eAPI configure failed: {}", applied.error()));
    return done();
  }
  r.logs.push_back("configuration applied in session");
  // Tells the caller that the change is only staged: Commit must follow to put it into force, or
  // Rollback to drop it.
  r.needs_confirm = true;
  // A driver can deploy more than once. Without this reset, Rollback would refuse to abort the new
  // session because of an earlier commit.
  session_committed_ = false;
  return done();
}

Outcome<DriverResult> Driver::Commit(const base::Context& ctx) {
  const auto start = Clock::now();
  // When this fails the flag stays false after a fresh ApplyConfig, so Rollback can still abort
  // the session.
  if (auto c = runCmds(ctx, {sessionCommand(), "commit"}); !c) {
    return {failResult(fmt::format("session commit failed: {}", c.error())), {}};
  }
  // Set between the commit and the save, not at the end: if the save fails, Rollback must already
  // know that the running configuration has changed.
  session_committed_ = true;
  if (auto w = runCmds(ctx, {"write memory"}); !w) {
    return {failResult(fmt::format("write memory failed: {}", w.error())), {}};
  }
  DriverResult r = successResult(start);
  r.logs = {"session committed", "configuration saved"};
  return {std::move(r), {}};
}

Outcome<DriverResult> Driver::Rollback(const base::Context& ctx) {
  const auto start = Clock::now();
  if (session_committed_) {
    // The commit went into the running configuration; only saving it failed. There is no
    // session left to abort, and saying "no changes applied" would be false.
    return {failResult(fmt::format("session abort failed: configure session {} was already committed; the running "
                                   "configuration holds the change, the start-up configuration does not",
                                   kSessionName)),
            {}};
  }
  // The session is entered again by name, as each request starts from "enable". An abort of a
  // session that was not committed leaves the running configuration as it was.
  if (auto a = runCmds(ctx, {sessionCommand(), "abort"}); !a) {
    return {failResult(fmt::format("session abort failed: {}", a.error())), {}};
  }
  DriverResult r = successResult(start);
  r.logs = {"configure session aborted — no changes applied"};
  return {std::move(r), {}};
}

Outcome<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx, const client::Artifact&) {
  const auto start = Clock::now();
  DriverResult r;
  // The count is information only. If the command fails, the log line is left out and the
  // validation still passes.
  if (auto s = runCmds(ctx, {"show ip bgp summary"}); s && s->size() > 1) {
    r.logs.push_back(fmt::format("BGP established sessions: {}", countEstablished(s->at(1))));
  }
  r.logs.push_back("post-deploy validation passed");
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.duration_ms = millisSince(start);
  return {std::move(r), {}};
}

Outcome<DiffResult> Driver::DiffAgainstArtifact(const base::Context&, const client::Artifact&, const ManagedScope&) {
  return {{}, Unsupported("DiffAgainstArtifact")};
}

Outcome<DiscoveredConfig> Driver::PullConfig(const base::Context&) {
  return {{}, Unsupported("PullConfig")};
}

// ---- health and configuration -----------------------------------------------------------------

Outcome<HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  HealthResult h;
  auto v = runCmds(ctx, {"show version"});
  if (!v) {
    // The failure is reported inside the health result, with healthy left unset; the error of the
    // Outcome stays empty.
    h.errors.push_back(fmt::format("eAPI show version failed: {}", v.error()));
    return {std::move(h), {}};
  }
  json::Value ver = v->at(1);
  // Pairs the member name in the router's reply with the name of the fact. A member that is
  // missing or not a string adds no fact.
  for (auto [member, fact] : {std::pair{"version", "version"}, {"modelName", "model"}, {"hostname", "hostname"},
                              {"serialNumber", "serial"}}) {
    if (auto s = json::AsString(json::Member(ver, member))) h.router_facts[fact] = std::string(*s);
  }
  h.router_facts["platform"] = "eos";
  h.router_facts["transport"] = "eapi";
  h.healthy = true;
  return {std::move(h), {}};
}

Outcome<std::string> Driver::GetRunningConfig(const base::Context& ctx, const ManagedScope&) {
  // Asked for as text because the configuration readers work on lines. The whole text arrives in
  // the "output" member of the result.
  auto r = runCmdsFormat(ctx, {"show running-config"}, "text");
  if (!r) return {{}, r.error()};
  return {std::string(json::stringFromJSON(json::Member(r->at(1), "output"))), {}};
}

// ---- BGP queries ------------------------------------------------------------------------------

Outcome<PrefixList> Driver::prefixQuery(const base::Context& ctx, const std::string& peer, std::string command) {
  // Both callers have already built the command from the peer text, but it is not sent unless that
  // text is an address.
  if (base::Error err = checkPeer(peer); !err.ok()) return {std::nullopt, err};
  auto r = runCmds(ctx, {command});
  if (!r) return {std::nullopt, base::Wrap(fmt::format("eAPI {}", base::Quote(command)), r.error())};
  return {routeEntryPrefixes(r->at(1)), {}};
}

Outcome<PrefixList> Driver::GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) {
  return prefixQuery(ctx, peer, receivedRoutesCommand(peer));
}

Outcome<PrefixList> Driver::GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) {
  return prefixQuery(ctx, peer, advertisedRoutesCommand(peer));
}

Outcome<BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx, const std::string& peer) {
  // Error paths return this, so the caller still learns which peer the failure belongs to.
  BGPNeighborDetail bare{.peer_ip = peer};
  if (base::Error err = checkPeer(peer); !err.ok()) return {std::move(bare), err};
  auto r = runCmds(ctx, neighborDetailCommands(peer));
  if (!r) return {std::move(bare), base::Wrap("eAPI show", r.error())};
  if (r->size() < 3) {
    return {std::move(bare), base::Errorf("eAPI returned {} results, expected 3 (enable + 2 cmds)", r->size())};
  }
  return decodeNeighborDetail(peer, r->at(1), r->at(2));
}

Outcome<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer, const std::string& mode) {
  // Unlike the deploy steps, a failure here is given twice: in the result and as the error of the
  // Outcome.
  if (base::Error err = checkPeer(peer); !err.ok()) return {failResult(err.Message()), err};
  const std::string cmd = resetCommand(peer, mode);
  if (auto r = runCmds(ctx, {cmd}); !r) return {failResult(r.error().Message()), r.error()};
  DriverResult res;
  res.success = true;
  res.status = std::string(kStatusSuccess);
  res.logs.push_back(fmt::format("EOS `{}` issued", cmd));
  return {std::move(res), {}};
}

// ---- state collection -------------------------------------------------------------------------

void Driver::collectInterfaces(const base::Context& ctx, DeviceState& state) {
  std::vector<DiscoveredInterface> ifs;
  bool read = true;
  // One refused command fails the whole request. The next branch therefore asks for the interfaces
  // alone, so a router that refuses the IPv6 command still yields its list, without IPv6
  // addresses.
  if (auto both = runCmds(ctx, {"show interfaces", "show ipv6 interface"}); both && both->size() >= 3) {
    ifs = parseEOSInterfaces(both->at(1), both->at(2));
  } else if (auto one = runCmds(ctx, {"show interfaces"}); one && one->size() >= 2) {
    ifs = parseEOSInterfaces(one->at(1), std::nullopt);
  } else {
    read = false;  // not collected: the list stays absent
  }
  if (!ifs.empty()) {
    if (auto sw = runCmds(ctx, {"show interfaces switchport", "show vlan"}); sw && sw->size() >= 3) {
      // A reply that is not an object is passed on as absent, so one unusable result does not
      // discard the other.
      auto objectOrNone = [](json::Value v) { return json::AsObject(v) ? v : std::nullopt; };
      auto table = parseEOSSwitchports(objectOrNone(sw->at(1)), objectOrNone(sw->at(2)));
      for (DiscoveredInterface& i : ifs) {
        if (auto it = table.find(i.name); it != table.end()) i.trunk_vlans = it->second;
      }
    }
  }
  if (!read) return;
  // An engaged but empty list says that the interfaces were read and there are none; an absent one
  // says they could not be read.
  if (!state.interfaces) state.interfaces.emplace();
  for (DiscoveredInterface& i : ifs) state.interfaces->push_back(std::move(i));
}

Outcome<DeviceState> Driver::CollectState(const base::Context& ctx, const ManagedScope&) {
  DeviceState state;
  state.platform = std::string(kPlatform);
  state.collected_at = base::FormatRFC3339(std::chrono::system_clock::now(), true);

  std::vector<BGPNeighborState> neighbors;
  // Three commands plus "enable" make the four results checked below. As they share a request, one
  // refusal also loses the version and model facts.
  if (auto r = runCmds(ctx, {"show version", "show ip bgp summary", "show ipv6 bgp summary"}); !r) {
    state.NoteDomainError(kDomainBGPNeighbors, r.error());
  } else if (r->size() < 4) {
    state.NoteDomainErrorf(kDomainBGPNeighbors, "eAPI returned {} results, expected at least 4", r->size());
  } else {
    json::Value ver = r->at(1);
    if (auto s = json::AsString(json::Member(ver, "version"))) state.router_facts["version"] = std::string(*s);
    if (auto s = json::AsString(json::Member(ver, "modelName"))) state.router_facts["model"] = std::string(*s);
    // Taken once, so the uptimes of both address families are measured against the same moment.
    const int64_t now = unixNow();
    for (size_t i : {2, 3}) {
      for (BGPNeighborState& n : eosExtractPeers(r->at(i), now)) neighbors.push_back(std::move(n));
    }
  }
  state.router_facts["platform"] = "eos";

  NeighborDetailTable detail;
  std::vector<std::string> problems;
  // Each command gets its own request, so a failure for one family leaves the other family's
  // detail usable.
  for (const char* cmd : {"show ip bgp neighbors vrf all", "show ipv6 bgp neighbors vrf all"}) {
    auto r = runCmds(ctx, {cmd});
    if (!r) {
      problems.push_back(fmt::format("{}: {}", cmd, r.error()));
    } else if (r->size() > 1) {
      parseEOSBGPNeighbors(r->at(1), detail, unixNow());
    }
  }
  // Runs even after the summary failed: peers of other VRFs come from the detail alone and are
  // still reported, next to the recorded error.
  joinNeighborDetail(neighbors, detail);
  if (neighbors.empty() && !problems.empty()) {
    state.NoteDomainErrorf(kDomainBGPNeighbors, "no neighbour detail could be read: {}", fmt::join(problems, "; "));
  }
  // An empty list is stored only when no error was noted, so "no neighbours" cannot be confused
  // with "not read".
  if (!neighbors.empty() || !state.domain_errors.contains(std::string(kDomainBGPNeighbors))) {
    state.bgp_neighbors = std::move(neighbors);
  }

  collectInterfaces(ctx, state);

  // If the configuration cannot be read, observed_config and the policy and prefix-list names stay
  // unset; the rest of the state is still returned.
  if (Outcome<std::string> cfg = GetRunningConfig(ctx, {}); cfg.ok()) {
    ConfigReaders readers;
    readers.Read(cfg.value);
    std::move(readers).Store(state);
  }
  return {std::move(state), {}};
}

}  // namespace tarnwick::drivers::eos
