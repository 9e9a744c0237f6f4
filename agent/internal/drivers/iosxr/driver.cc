// The IOS XR driver: connection, deploy lifecycle, health check, prefix queries, session reset.
#include "agent/internal/drivers/iosxr/driver.h"

#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/client/client.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/drivers/iosxr/translate.h"
#include "agent/internal/drivers/netconf_dial.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxr {
namespace {

// Reads the steady clock, so a change of the wall clock during a deploy cannot bend the figure.
// The cast truncates: 1999 microseconds come out as 1.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The driver comes back unconnected: session_ is null until Connect succeeds.
std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

// A destructor has nobody to report to, so the close error is dropped. After Disconnect session_
// is null and nothing is closed twice.
Driver::~Driver() {
  if (session_) (void)session_->Close();
}

// The closure holds the raw session pointer, not a share in it, so it may be called only while
// session_ still owns that object. Connect and Disconnect both end that ownership. Without a
// session the returned function is empty.
CloseFn Driver::SessionCloser() {
  netconf::Session* s = session_.get();
  if (s == nullptr) return {};
  return [s] { (void)s->Close(); };
}

std::string trimRPCError(std::string_view reply) {
  constexpr std::string_view kOpen = "<error-message>", kClose = "</error-message>";
  // "<error-message> no such peer </error-message>" gives "no such peer". If either tag is absent
  // the reply itself is used.
  if (size_t i = reply.find(kOpen); i != std::string_view::npos) {
    if (size_t j = reply.find(kClose, i + kOpen.size()); j != std::string_view::npos) {
      return std::string(base::TrimSpace(reply.substr(i + kOpen.size(), j - i - kOpen.size())));
    }
  }
  // A reply of exactly 200 bytes passes whole. A longer one gets an ellipsis after the cut, so a
  // reader of the log can tell that text was dropped.
  if (reply.size() <= 200) return std::string(reply);
  return std::string(reply.substr(0, 200)) + "\u2026";
}

// ---- connection -------------------------------------------------------------------------------

base::Error Driver::Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) {
  target_ = target;
  // The default goes into the driver's own copy, so the dial and the deploy log both see 830 when
  // the caller left the port at 0.
  if (target_.port == 0) target_.port = kDefaultPort;
  auth_ = auth;
  // The dial watches the caller's context: a cancelled job does not wait out the dial limit.
  base::Result<std::unique_ptr<netconf::Session>> s = DialNetconf(ctx, target_, auth_);
  // session_ is replaced only after a successful dial, so a driver whose first Connect fails stays
  // unconnected.
  if (!s) return s.error();
  session_ = std::move(*s);
  return {};
}

// Disconnecting without a session succeeds, so callers may repeat it. The session is dropped even
// when Close fails: the error is reported once and the destructor has nothing left to close.
base::Error Driver::Disconnect(const base::Context&) {
  if (!session_) return {};
  base::Error err = session_->Close();
  session_.reset();
  return err;
}

// Needs no session and sends nothing. The verdict travels in the value, and the error beside it
// stays empty.
Outcome<CapabilityResult> Driver::ValidateCapabilities(const base::Context&, const client::Artifact& artifact) {
  return {CheckArtifactPlatform(artifact.platform, artifact.schema_version, kPlatform), {}};
}

// ---- deploy -----------------------------------------------------------------------------------

Outcome<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                          const ApplyOptions& options) {
  // Nothing is sent unless Begin succeeds; a driver that was not connected stops here. op lives
  // until the function returns, so the watch on the caller's context spans every step of the
  // deploy, including a slow validation.
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  const auto start = std::chrono::steady_clock::now();
  DriverResult r;
  r.logs.push_back(fmt::format("connecting to {}:{} via NETCONF", target_.host, target_.port));
  // A dry run returns before the text is parsed or the lock is taken, so "skipped" says nothing
  // about whether the artifact would be accepted. committed_change_ keeps its value.
  if (options.dry_run) {
    r.logs.push_back("DRY RUN: skipping NETCONF edit-config");
    r.success = true;
    r.status = std::string(kStatusSkipped);
    return {std::move(r), {}};
  }
  const std::string_view text = artifact.config_text;
  // The BGP section is read before anything is sent: an AS number it cannot read refuses the
  // deploy rather than pushing a wrong one.
  base::Result<XRBGPConfig> bgp = parseXRBGPSection(text);
  if (!bgp) {
    return {std::move(r), NewDriverError(kCategoryParse, fmt::format("router bgp: {}", bgp.error()))};
  }
  // Unlike the BGP section, this parse has no error path here. A policy without its end line, for
  // example, is refused later by the router's validation.
  const PolicyBlocks policy = parseXRConfig(text);

  // The lock must precede the first edit, or another session's changes could be committed along
  // with ours. A failure returns directly and not through fail, since there is no lock to release
  // and no edit to discard. The last argument marks the error as retryable.
  if (base::Error err = session_->Lock(); !err.ok()) {
    return {std::move(r), NewDriverError(kCategoryLock, fmt::format("lock candidate: {}", err), "", true)};
  }
  r.logs.push_back("candidate datastore locked");

  // Shared exit for failures after the lock is taken. It discards before it unlocks, so the next
  // holder does not find half a deploy in the candidate. Errors of both cleanup calls are ignored
  // in favour of the one that caused the failure. Only the logs gathered so far survive in the
  // result.
  auto fail = [&](std::string_view category, std::string message) -> Outcome<DriverResult> {
    (void)session_->DiscardChanges();
    (void)session_->Unlock();
    DriverResult only_logs;
    only_logs.logs = std::move(r.logs);
    return {std::move(only_logs), NewDriverError(category, std::move(message))};
  };

  // Records whether at least one payload reached the candidate, which later decides whether there
  // is something to roll back.
  bool loaded = false;
  // An empty payload means the artifact has nothing of this kind, and the edit is skipped. The
  // other three parts follow the same pattern.
  if (std::string p = buildRoutingPolicyXML(policy); !p.empty()) {
    if (base::Error err = session_->EditCandidate(p); !err.ok()) {
      return fail(kCategoryLoad, fmt::format("edit-config (routing-policy): {}", err));
    }
    loaded = true;
    r.logs.push_back(fmt::format(
        "routing-policy config loaded ({} prefix-sets, {} community-sets, {} large-community-sets, {} as-path-sets, "
        "{} route-policies)",
        policy.prefix_sets.size(), policy.community_sets.size(), policy.large_community_sets.size(),
        policy.as_path_sets.size(), policy.route_policies.size()));
  }
  if (std::string p = buildXRStaticXML(parseXRStaticSection(text)); !p.empty()) {
    if (base::Error err = session_->EditCandidate(p); !err.ok()) {
      return fail(kCategoryLoad, fmt::format("edit-config (static): {}", err));
    }
    loaded = true;
    r.logs.push_back("static routes loaded");
  }
  // The parsed list is tested here instead of the payload, because the log line also needs its
  // count.
  if (std::vector<XRIface> ifaces = parseXRInterfaceStanzas(text); !ifaces.empty()) {
    if (base::Error err = session_->EditCandidate(buildXRInterfaceXML(ifaces)); !err.ok()) {
      return fail(kCategoryLoad, fmt::format("edit-config (interfaces): {}", err));
    }
    loaded = true;
    r.logs.push_back(fmt::format("interfaces loaded ({})", ifaces.size()));
  }
  // Uses the section parsed before the lock, so no parse error can turn up once the candidate
  // holds edits.
  if (std::string p = buildXRBGPXML(*bgp); !p.empty()) {
    if (base::Error err = session_->EditCandidate(p); !err.ok()) {
      return fail(kCategoryLoad, fmt::format("edit-config (bgp): {}", err));
    }
    loaded = true;
    r.logs.push_back(fmt::format("bgp config loaded (as {}, {} neighbors)", bgp->asn, bgp->neighbors.size()));
  }

  // Validation runs once, after the last edit, because the parts refer to each other: a static
  // route may leave through an interface whose payload is loaded after it. Validating between the
  // edits would refuse such an artifact.
  if (base::Error err = session_->XRValidate(); !err.ok()) {
    return fail(kCategoryValidate, fmt::format("validate failed: {}", err));
  }
  r.logs.push_back("configuration validated");
  if (base::Error err = session_->XRCommit(); !err.ok()) {
    // This line is added before fail runs, because fail moves r.logs into the result it returns.
    r.logs.push_back(fmt::format("commit failed: {}; discarding changes", err));
    return fail(kCategoryCommit, fmt::format("commit: {}", err));
  }
  r.logs.push_back("committed successfully");
  // Set only after the router accepted the commit. An apply that loaded nothing sets it to false,
  // so a later Rollback does not undo a commit which that apply did not make.
  committed_change_ = loaded;
  (void)session_->Unlock();
  // The change is already committed, so an error from the unlock does not turn the deploy into a
  // failure.
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.duration_ms = millisSince(start);
  return {std::move(r), {}};
}

// Sends nothing and needs no session. It succeeds whatever ApplyConfig returned, so the outcome of
// a deploy has to be read from ApplyConfig.
Outcome<DriverResult> Driver::Commit(const base::Context&) {
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.push_back("commit: no-op (already committed)");
  return {std::move(r), {}};
}

Outcome<DriverResult> Driver::Rollback(const base::Context& ctx) {
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  DriverResult r;
  r.logs.push_back("requesting rollback to previous commit");
  if (!committed_change_) {
    // Without a commit of this deploy, the router's last commit is someone else's: nothing of
    // ours to undo (a failed apply discarded its candidate).
    r.logs.push_back("no commit of this deploy to roll back");
    r.success = true;
    r.status = std::string(kStatusSuccess);
    return {std::move(r), {}};
  }
  // A refused rollback is reported through the status and the log while the error stays empty, so
  // callers must look at success. committed_change_ stays true and the rollback can be tried
  // again.
  if (base::Error err = session_->XRRollback(); !err.ok()) {
    r.logs.push_back("rollback failed: " + err.Message());
    r.status = std::string(kStatusFailed);
    return {std::move(r), {}};
  }
  // Cleared so that a second Rollback stops at the check above instead of undoing the commit
  // before ours.
  committed_change_ = false;
  r.logs.push_back("rollback committed");
  r.success = true;
  r.status = std::string(kStatusSuccess);
  return {std::move(r), {}};
}

// Read-only and advisory. A query that fails adds a warning to the log, and the result is still a
// success; only a failing Begin gives an error.
Outcome<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx, const client::Artifact&) {
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  DriverResult r;
  r.logs.push_back("running post-deploy validation");
  // The sessions with their states: the summary's process information holds no neighbours, and
  // the operational model writes an established session as "bgp-st-estab".
  if (netconf::Reply s = session_->XRGetBGPNeighbors(); !s.ok()) {
    r.logs.push_back(fmt::format("warning: could not query BGP summary: {}", s.err));
  } else {
    std::vector<BGPNeighborState> sessions = parseIOSXRBGPNeighbors(s.text);
    size_t established = 0;
    // The comparison adds 1 or 0. It matches the parser's wording of the state, not the model's,
    // so the two must change together.
    for (const BGPNeighborState& n : sessions) established += n.state == "Established";
    r.logs.push_back(fmt::format("BGP neighbors: {} total, {} established", sessions.size(), established));
  }
  if (netconf::Reply p = session_->XRGetRoutingPolicy(); !p.ok()) {
    r.logs.push_back(fmt::format("warning: could not query routing-policy: {}", p.err));
  } else {
    size_t total = 0, managed = 0;
    netconf::ForEachXMLBlock(p.text, "route-policy-name", [&](std::string_view b) {
      ++total;
      managed += base::TrimSpace(netconf::XMLValueView(b, "route-policy-name")).starts_with("RP-");
    });
    r.logs.push_back(fmt::format("route-policies on device: {} total, {} managed by tarnwick.", total, managed));
  }
  r.success = true;
  r.status = std::string(kStatusSuccess);
  return {std::move(r), {}};
}

// Returns only the routing-policy part of the configuration, as the raw reply text, and the scope
// has no effect. DiffAgainstArtifact takes its policy names from this text.
Outcome<std::string> Driver::GetRunningConfig(const base::Context& ctx, const ManagedScope&) {
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  netconf::Reply reply = session_->XRGetRoutingPolicy();
  if (!reply.ok()) return {{}, reply.err};
  return {std::move(reply.text), {}};
}

// Compares names only. A managed policy that exists with a different body is not reported, nor is
// one that exists only on the router.
Outcome<DiffResult> Driver::DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                                const ManagedScope& scope) {
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  DiffResult d;
  Outcome<std::string> running = GetRunningConfig(ctx, scope);
  // A failed read counts as a difference, so an unreachable router is not reported as free of
  // drift.
  if (!running.ok()) {
    d.has_diff = true;
    d.summary = fmt::format("could not get running config: {}", running.error);
    return {std::move(d), {}};
  }
  // Whole policy names as the router holds them: "RP-A" is not present because "RP-AB" is.
  std::set<std::string> present;
  netconf::ForEachXMLBlock(running.value, "route-policy-name", [&](std::string_view b) {
    // The router's names arrive XML-escaped while the artifact holds plain text, so "RP-A&amp;B"
    // must become "RP-A&B" before the two can match.
    present.insert(netconf::XMLUnescape(base::TrimSpace(netconf::XMLValueView(b, "route-policy-name"))));
  });
  std::vector<std::string> missing;
  detail::ForEachLine(artifact.config_text, [&](std::string_view line) {
    // Only a line that begins with the keyword defines a policy. An indented "route-policy RP-NEW
    // in" under a neighbour is a use and is passed over.
    if (!line.starts_with("route-policy RP-")) return;
    // 13 is the length of "route-policy " with its space, so "route-policy RP-NEW" leaves
    // "RP-NEW".
    std::string name(base::TrimSpace(base::TrimSpace(line).substr(13)));
    if (!present.contains(name)) missing.push_back(std::move(name));
  });
  if (missing.empty()) {
    d.summary = "no managed policy drift detected";
  } else {
    d.has_diff = true;
    d.summary = fmt::format("missing policies: {}", fmt::join(missing, ", "));
  }
  return {std::move(d), {}};
}

// ---- queries ----------------------------------------------------------------------------------

Outcome<HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  HealthResult h;
  Operation op = Begin(ctx);
  if (!op) {
    h.errors.push_back(op.error().Message());
    return {std::move(h), {}};
  }
  netconf::Reply reply = session_->XRGetVersion();
  if (!reply.ok()) {
    h.errors.push_back(reply.err.Message());
    return {std::move(h), {}};
  }
  h.healthy = true;
  h.router_facts["platform"] = std::string(kPlatform);
  h.router_facts["host"] = target_.host;
  // A reply without a version still counts as healthy; the two version facts are then absent. The
  // text is copied because v points into reply, which ends with this function.
  if (std::string_view v = netconf::XMLValueView(reply.text, "software-version"); !v.empty()) {
    h.router_facts["version"] = std::string(v);
    h.router_facts["xr_version"] = std::string(v);
  }
  return {std::move(h), {}};
}

// A failure yields nullopt, while a peer without prefixes yields an empty list, so callers can
// tell the two apart.
Outcome<PrefixList> Driver::GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  if (!op) return {std::nullopt, op.error()};
  netconf::Reply reply = session_->XRGetReceivedPrefixes(peer);
  if (!reply.ok()) return {std::nullopt, reply.err};
  std::vector<std::string> out;
  netconf::ForEachXMLBlock(reply.text, "ipv4-neighbor", [&](std::string_view n) {
    if (!detail::Contains(n, peer)) return;
    netconf::ForEachXMLBlock(n, "prefix", [&](std::string_view p) {
      std::string_view addr = netconf::XMLValueView(p, "address");
      // A block without an address would give an entry such as "/24", so it is skipped.
      if (addr.empty()) return;
      out.push_back(fmt::format("{}/{}", base::TrimSpace(addr),
                                base::TrimSpace(netconf::XMLValueView(p, "prefix-length"))));
    });
  });
  return {std::move(out), {}};
}

Outcome<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer,
                                           const std::string& mode) {
  DriverResult r;
  Operation op = Begin(ctx);
  if (!op) {
    r.status = std::string(kStatusFailed);
    return {std::move(r), op.error()};
  }
  // A colon occurs only in IPv6 addresses, so it picks the address family. Peer "2001:db8::2" with
  // mode "SOFT" gives "clear bgp ipv6 unicast neighbor 2001:db8::2 soft".
  std::string command = fmt::format("clear bgp {} neighbor {}",
                                    detail::Contains(peer, ":") ? "ipv6 unicast" : "ipv4 unicast", peer);
  if (base::EqualFold(mode, "soft")) command += " soft";
  // The command is escaped because it becomes element text; a "<" or "&" in peer would otherwise
  // break the request's XML.
  netconf::Reply reply = session_->GetRPC(fmt::format("<cli-exec xmlns=\"{}\"><command>{}</command></cli-exec>",
                                                      detail::NS("Cisco-IOS-XR-cli-act"), netconf::XMLEscape(command)));
  if (!reply.ok()) {
    r.status = std::string(kStatusFailed);
    // The message carries the full command, so an operator can run it by hand.
    r.errors.push_back(fmt::format(
        "cli-exec rpc failed: {} \u2014 verify the user has 'exec' task privilege OR run manually: {}", reply.err,
        command));
    return {std::move(r), reply.err};
  }
  // A reply that passed the check above is still searched for an rpc-error element, so a refusal
  // in its text is not logged as an issued command.
  if (detail::Contains(reply.text, "<rpc-error>")) {
    r.status = std::string(kStatusFailed);
    r.errors.push_back(fmt::format("rpc-error from IOS-XR: response trimmed = {}", trimRPCError(reply.text)));
    return {std::move(r), base::Error::New("rpc-error response")};
  }
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.push_back(fmt::format("IOS-XR cli-exec issued: {}", command));
  return {std::move(r), {}};
}

}  // namespace tarnwick::drivers::iosxr
