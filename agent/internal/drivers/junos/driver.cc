// The Junos driver: connection, deploy lifecycle, health check, prefix queries, state collection.
#include "agent/internal/drivers/junos/driver.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/base/xml.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/junos/internal.h"
#include "agent/internal/drivers/junos/readers.h"
#include "agent/internal/drivers/junos/xml_text.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::junos {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr int64_t kInternalUnit = 32767;

// Policy-options kinds whose agent-owned instances are deleted before each load, in this order.
constexpr std::string_view kLegacyKinds[] = {"policy-statement", "prefix-list", "route-filter-list", "community",
                                             "as-path-group"};

// A name read from a reply that may go into a set statement as one word.
bool isPlainWord(std::string_view s) {
  if (s.empty()) return false;
  // The bytes are read as unsigned so that those of a UTF-8 name stay above 0x7f and pass. As
  // signed chars they would be negative and fail the test against 0x20.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'') return false;
  }
  return true;
}

// The steady clock keeps a duration correct when the wall clock is set during a deploy.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const base::Error& ErrNotConnected() { return drivers::ErrNotConnected(); }

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

// A destructor has nobody to report to, so the result of Close is dropped. After Disconnect the
// pointer is null and nothing is closed twice.
Driver::~Driver() {
  if (session_) (void)session_->Close();
}

// Case matters: "PEER-X" matches and "Peer-X" does not. buildLegacyDeletePrefix deletes policy
// objects from the router on the strength of this test, so adding a prefix here widens what every
// deploy removes.
bool isManagedJunosName(std::string_view name) {
  for (std::string_view p : {"tarn-", "TARN-", "PEER-", "PFX-", "COM-", "CAT-"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// Accepts both forms of a diff: set-style commands, and lines marked with a leading plus or minus.
// A line such as "[edit policy-options]" is only context, and a sign followed directly by "<" is
// not counted either. The answer has weight: on false, ApplyConfig discards the candidate and
// reports success without a commit.
bool hasConfigChanges(std::string_view reply) {
  size_t pos = 0;
  while (pos <= reply.size()) {
    size_t eol = reply.find('\n', pos);
    std::string_view line = detail::Trim(reply.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos));
    // The loop condition admits pos == size, so the last line has to move pos one past the size to
    // end the loop.
    pos = eol == std::string_view::npos ? reply.size() + 1 : eol + 1;
    if (line.empty()) continue;
    for (std::string_view p : {"set ", "delete ", "deactivate ", "activate "}) {
      if (line.starts_with(p)) return true;
    }
    if ((line.front() == '+' || line.front() == '-') && !(line.size() > 1 && line[1] == '<')) return true;
  }
  return false;
}

// Trimming first keeps a trailing line break from counting as a line: "a\nb\n" gives 2. An empty
// text gives 1.
int countLines(std::string_view text) {
  text = detail::Trim(text);
  int n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

// Gives the longer of the configured window and the time left in the context, rounded up to whole
// seconds. With an option of 600 and 900.2 s left the result is 901; with no deadline, or one
// already passed, the option or its default stands.
int64_t confirmWindowSecs(const base::Context& ctx, int64_t option_secs) {
  int64_t secs = option_secs > 0 ? option_secs : kDefaultConfirmSecs;
  if (std::optional<base::Duration> left = ctx.Remaining()) {
    const int64_t left_secs = std::chrono::ceil<std::chrono::seconds>(*left).count();
    secs = std::max(secs, left_secs);
  }
  return secs;
}

// Looks only at the first commit-history element, so it relies on the router listing its newest
// commit first. The comment is matched by its beginning because Junos adds the rollback time after
// "commit confirmed". A reply without any entry gives a default CommitEntry.
CommitEntry newestCommit(std::string_view reply) {
  base::xml::Element entry = base::xml::First(reply, "commit-history");
  if (!entry.found()) return {};
  CommitEntry c;
  c.date_time = std::string(detail::Trim(base::xml::Text(entry.inner, "date-time")));
  c.confirmed = detail::Trim(base::xml::Text(entry.inner, "comment")).starts_with("commit confirmed");
  return c;
}

// Commit and Rollback call this before they act on the confirmed commit that ApplyConfig left
// behind. The newest commit must carry the confirmed mark and, if ApplyConfig could record a time,
// the same time text; without a recorded time the mark alone decides. A failed query is an error
// too, so the callers do not go ahead on an unknown state.
base::Error Driver::checkOwnCommitPending() {
  netconf::Reply info = session_->GetRPC("<get-commit-information/>");
  if (!info.ok()) return base::Wrap("could not check that the confirmed commit is still pending", info.err);
  CommitEntry newest = newestCommit(info.text);
  if (!newest.confirmed || (!own_commit_time_.empty() && newest.date_time != own_commit_time_)) {
    return base::Errorf(
        "the confirmed commit of this deploy is no longer pending (the router rolled it back or a later commit "
        "replaced it; newest commit at {})",
        newest.date_time.empty() ? "unknown time" : newest.date_time);
  }
  return {};
}

// Rounds up so that the router does not revert earlier than asked: 60 s gives (60 + 59) / 60 = 1
// minute and 61 s gives 2. The clamp keeps the result within 1 to 65535, the range Junos takes for
// confirm-timeout.
int confirmMinutes(int64_t seconds) {
  if (seconds <= 0) seconds = kDefaultConfirmSecs;
  int64_t minutes = (seconds + 59) / 60;
  return static_cast<int>(std::clamp<int64_t>(minutes, 1, 65535));
}

// The callable holds a plain pointer and does not keep the session alive. It may be called only
// while session_ still owns that same session, so not after Disconnect or a new Connect. Without a
// session an empty callable is returned, which the caller must test for.
CloseFn Driver::SessionCloser() {
  netconf::Session* s = session_.get();
  if (s == nullptr) return {};
  return [s] { (void)s->Close(); };
}

// ---- connection -------------------------------------------------------------------------------

base::Error Driver::Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) {
  target_ = target;
  // Port 0 stands for "not given". The default is written back into target_ so that the dial, the
  // error text and the later log lines all name the port really used.
  if (target_.port == 0) target_.port = kDefaultPort;
  auth_ = auth;
  const int port = static_cast<int>(target_.port);

  base::Result<SSHLogin> login = ReadSSHLogin(auth, target_.host);
  if (!login) return login.error();
  // A private key wins over a password when the profile holds both. The known_hosts value goes
  // along on either path.
  base::Result<std::unique_ptr<netconf::Session>> s =
      !login->private_key.empty()
          ? netconf::DialKey(ctx, target_.host, port, login->username, login->private_key, login->known_hosts,
                             kDialTimeout)
          : netconf::DialPassword(ctx, target_.host, port, login->username, login->password, login->known_hosts,
                                  kDialTimeout);
  if (!s) return base::Wrap(fmt::format("netconf connect to {}:{}", target_.host, target_.port), s.error());
  // Assigned only after a successful dial, so a failed Connect leaves session_ as it was, although
  // target_ and auth_ already hold the new values.
  session_ = std::move(*s);
  return {};
}

// The session is dropped even if Close fails: the error is reported once, and a second call finds
// nothing to do and succeeds.
base::Error Driver::Disconnect(const base::Context&) {
  if (!session_) return {};
  base::Error err = session_->Close();
  session_.reset();
  return err;
}

Outcome<CapabilityResult> Driver::ValidateCapabilities(const base::Context&, const client::Artifact& artifact) {
  return {CheckArtifactPlatform(artifact.platform, artifact.schema_version, kPlatform), {}};
}

// ---- deploy -----------------------------------------------------------------------------------

std::string Driver::buildLegacyDeletePrefix() {
  // Builds one line for each agent-owned object found on the router, for example "delete
  // policy-options policy-statement tarn-x". If the policy options cannot be read, the result is
  // empty and ApplyConfig loads the artifact alone.
  netconf::Reply reply = session_->GetPolicyOptions();
  if (!reply.ok() || reply.text.empty()) return "";
  std::string out;
  for (std::string_view kind : kLegacyKinds) {
    // Blocks as SplitXMLBlocks finds them, as views: the reply may be large.
    xml::ForEachBlock(reply.text, kind, [&](std::string_view block) {
      // Without a name element there is nothing the delete statement could refer to.
      if (block.find("<name>") == std::string_view::npos) return;
      // The name goes back to the router inside an escaped request: decode it first.
      std::string name = netconf::XMLUnescape(detail::Trim(xml::Value(block, "name")));
      // Only plain names can be deleted by one word; the agent's own names always are.
      if (!isManagedJunosName(name) || !isPlainWord(name)) return;
      out += fmt::format("delete policy-options {} {}\n", kind, name);
    });
  }
  return out;
}

// Discards before unlocking, while the lock still keeps other sessions out; the other way round
// they could meet, or even commit, the half-finished candidate. Failures are only logged, so they
// do not hide the outcome that led here.
void Driver::releaseCandidate(StringList& logs) {
  if (base::Error err = session_->DiscardChanges(); !err.ok()) {
    logs.push_back(fmt::format("warning: discard-changes failed: {}", err));
  }
  if (base::Error err = session_->Unlock(); !err.ok()) {
    logs.push_back(fmt::format("warning: unlock failed (lock may persist until session timeout): {}", err));
  }
}

// Runs a fixed sequence: lock, load, compare, commit check, confirmed commit, unlock. From the
// lock onward every early return has to release the candidate, either through `fail` or by calling
// releaseCandidate. The deploy is not final on return: needs_confirm tells the caller that Commit
// must follow before the router's timer runs out.
Outcome<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                          const ApplyOptions& options) {
  Operation op = Begin(ctx, NotConnected::kToRouter);
  if (!op) return {{}, op.error()};
  const auto start = std::chrono::steady_clock::now();
  DriverResult r;
  r.logs.push_back(fmt::format("connecting to {}:{} via NETCONF", target_.host, target_.port));
  // Returns before the lock, so a dry run sends no lock, load or commit. It counts as a success,
  // but with the skipped status.
  if (options.dry_run) {
    r.logs.push_back("DRY RUN: skipping NETCONF load");
    r.success = true;
    r.status = std::string(kStatusSkipped);
    return {std::move(r), {}};
  }

  // Does not go through `fail`: the lock was not obtained, so there is no candidate of ours to
  // discard or unlock.
  if (base::Error err = session_->Lock(); !err.ok()) {
    return {{}, NewDriverError(kCategoryLock, fmt::format("failed to lock candidate config: {}", err), "", true)};
  }
  r.logs.push_back("candidate config locked");

  // The deletes stand before the artifact text, so an object named in both is removed and then
  // built afresh, and terms from an earlier deploy do not linger. In the opposite order the
  // deletes would remove what had just been loaded.
  std::string prefix = buildLegacyDeletePrefix();
  std::string load_text;
  if (!prefix.empty()) {
    r.logs.push_back(fmt::format("prepended {} legacy-namespace delete statements",
                                 std::count(prefix.begin(), prefix.end(), '\n')));
    load_text.reserve(prefix.size() + artifact.config_text.size());
    load_text = std::move(prefix);
  }
  load_text += artifact.config_text;

  // Releases the candidate first, so that its warnings reach the logs, then moves the logs into a
  // fresh result. `r` is spent afterwards, so a call to this must be followed by a return.
  auto fail = [&](std::string_view category, std::string message) -> Outcome<DriverResult> {
    releaseCandidate(r.logs);
    DriverResult only_logs;
    only_logs.logs = std::move(r.logs);
    return {std::move(only_logs), NewDriverError(category, std::move(message))};
  };

  base::Result<std::vector<std::string>> warnings = session_->LoadSetConfig(load_text);
  if (!warnings) return fail(kCategoryLoad, fmt::format("load-configuration failed: {}", warnings.error()));
  r.logs.push_back(fmt::format("loaded {} bytes of set-format config", load_text.size()));
  for (std::string& wtext : *warnings) {
    if (netconf::IsStatementNotFound(wtext)) {
      r.logs.push_back(fmt::format(
          "warning: a delete matched nothing on the device, so our record of it is out of date: {}", wtext));
    } else {
      r.logs.push_back("warning: " + wtext);
    }
    // The text is moved away here, so this has to stay after the log lines that still read it.
    r.warnings.push_back(std::move(wtext));
  }

  netconf::Reply diff = session_->CompareConfiguration();
  // A failed comparison is not taken as "no changes": the deploy goes on to the commit check, and
  // the warning is its only trace.
  if (!diff.ok()) {
    r.logs.push_back(fmt::format("warning: could not compare configuration: {}", diff.err));
  } else if (!hasConfigChanges(diff.text)) {
    // The lock is still held on this path and has to be given back. needs_confirm is not set,
    // because no confirmed commit was issued.
    releaseCandidate(r.logs);
    r.logs.push_back("no configuration changes detected; skipping commit");
    r.success = true;
    r.status = std::string(kStatusSuccess);
    r.duration_ms = millisSince(start);
    return {std::move(r), {}};
  } else {
    r.logs.push_back(fmt::format("configuration diff detected ({} lines)", countLines(diff.text)));
  }

  if (base::Error err = session_->CommitCheck(); !err.ok()) {
    return fail(kCategoryCommitCheck, fmt::format("commit-check failed: {}", err));
  }
  r.logs.push_back("commit-check passed");

  // The router waits as long as the job may still confirm or roll back, so that it never reverts
  // by itself under a job that goes on. Junos reads confirm-timeout in minutes: 90 s becomes two
  // minutes, and the log says so truly.
  const int minutes = confirmMinutes(confirmWindowSecs(ctx, options.commit_confirm_timeout_secs));
  if (base::Error err = session_->CommitConfirmed(minutes); !err.ok()) {
    return fail(kCategoryCommit, fmt::format("commit-confirmed failed: {}", err));
  }
  r.logs.push_back(fmt::format("commit-confirmed issued (auto-rollback in {}s if not confirmed)", minutes * 60));
  // Which commit is this deploy's, so that Commit and Rollback can tell it from a revert.
  own_commit_pending_ = true;
  // Cleared before the query so that the time of an earlier deploy cannot be compared with this
  // one. If the query fails, or the newest entry is not a confirmed commit, the time stays empty
  // and checkOwnCommitPending goes by the mark alone.
  own_commit_time_.clear();
  if (netconf::Reply info = session_->GetRPC("<get-commit-information/>"); info.ok()) {
    if (CommitEntry newest = newestCommit(info.text); newest.confirmed) own_commit_time_ = std::move(newest.date_time);
  }

  // The confirmed commit is already in force, so a failed unlock is a warning and does not turn
  // the deploy into a failure.
  if (base::Error err = session_->Unlock(); !err.ok()) {
    r.logs.push_back(fmt::format("warning: unlock failed: {}", err));
  }
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.needs_confirm = true;
  r.duration_ms = millisSince(start);
  return {std::move(r), {}};
}

// On Junos, a plain commit during the confirm window makes the confirmed commit permanent. That is
// why this sends nothing but Commit once the check has passed.
Outcome<DriverResult> Driver::Commit(const base::Context& ctx) {
  Operation op = Begin(ctx, NotConnected::kConnectionRetryable);
  if (!op) return {{}, op.error()};
  // Once the router has reverted, a commit would report success on a box without the deploy.
  if (own_commit_pending_) {
    if (base::Error err = checkOwnCommitPending(); !err.ok()) {
      return {{}, NewDriverError(kCategoryCommit, fmt::format("commit confirmation failed: {}", err))};
    }
  }
  if (base::Error err = session_->Commit(); !err.ok()) {
    return {{}, NewDriverError(kCategoryCommit, fmt::format("commit confirmation failed: {}", err))};
  }
  // Cleared only after the router has accepted the commit; a retry after a failure therefore goes
  // through the pending check again.
  own_commit_pending_ = false;
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.push_back("commit confirmed; config is now active");
  return {std::move(r), {}};
}

// Once Begin has succeeded, failures come back inside the result, with the failed status and an
// empty error in the Outcome. Callers must read `success` and the status, not only the error.
Outcome<DriverResult> Driver::Rollback(const base::Context& ctx) {
  Operation op = Begin(ctx, NotConnected::kConnection);
  if (!op) return {{}, op.error()};
  DriverResult r;
  r.status = std::string(kStatusFailed);
  // After the router's own revert, "rollback 1" is the rejected deploy itself: never load it then.
  if (own_commit_pending_) {
    if (base::Error err = checkOwnCommitPending(); !err.ok()) {
      r.errors.push_back(fmt::format("rollback not attempted: {}", err));
      r.logs.push_back(r.errors.back());
      return {std::move(r), {}};
    }
  }
  // Rollback(1) only puts the previous configuration into the candidate; the Commit further down
  // activates it and also settles the pending confirmed commit.
  if (base::Error err = session_->Rollback(1); !err.ok()) {
    r.logs.push_back(fmt::format("rollback(1) failed: {}; trying discard-changes", err));
    if (base::Error derr = session_->DiscardChanges(); !derr.ok()) {
      r.logs.push_back(fmt::format("discard-changes also failed: {}", derr));
      return {std::move(r), {}};
    }
    r.logs.push_back("candidate changes discarded");
    // Committing now would keep the deployed configuration and also confirm a pending confirmed
    // commit, cancelling the router's own automatic revert.
    r.logs.push_back("rollback not committed; a pending confirmed commit is left to the router's automatic rollback");
    return {std::move(r), {}};
  }
  r.logs.push_back("rolled back to last committed config (rollback 1)");
  // On failure own_commit_pending_ stays set, so another attempt first checks again whether the
  // router has reverted by itself.
  if (base::Error err = session_->Commit(); !err.ok()) {
    r.logs.push_back(err.Message());
    return {std::move(r), {}};
  }
  r.logs.push_back("rollback committed");
  own_commit_pending_ = false;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  return {std::move(r), {}};
}

// Only reports: the BGP and policy findings go to the logs, and a failed query becomes a warning
// while the result remains a success. Without a connection the status is skipped and no error is
// returned.
Outcome<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx, const client::Artifact&) {
  DriverResult r;
  Operation op = Begin(ctx);
  if (!op) {
    r.status = std::string(kStatusSkipped);
    r.logs.push_back("not connected; skipping post-deploy validation");
    return {std::move(r), {}};
  }
  r.logs.push_back("running post-deploy validation");
  netconf::Reply summary = session_->GetBGPSummary();
  if (!summary.ok()) {
    r.logs.push_back(fmt::format("warning: could not query BGP summary: {}", summary.err));
  } else {
    std::map<std::string, std::string> peers = netconf::ParseBGPNeighbors(summary.text);
    size_t established = 0;
    // EqualFold's result adds 0 or 1, and the comparison ignores the case of the state text.
    for (const auto& [_, state] : peers) established += base::EqualFold(state, "Established");
    r.logs.push_back(fmt::format("BGP neighbors: {} total, {} established", peers.size(), established));
  }
  netconf::Reply policies = session_->GetPolicyOptions();
  if (!policies.ok()) {
    r.logs.push_back(fmt::format("warning: could not query policy-options: {}", policies.err));
  } else {
    size_t managed = 0;
    for (const std::string& name : netconf::ParsePolicyNames(policies.text)) {
      managed += name.starts_with("tarn-") || name.starts_with("TARN-") || name.starts_with("PEER-");
    }
    r.logs.push_back(fmt::format("Tarnwick-managed policies found: {}", managed));
  }
  r.success = true;
  r.status = std::string(kStatusSuccess);
  return {std::move(r), {}};
}

// Returns just the policy-options part as the router's XML, whatever the scope says.
// DiffAgainstArtifact searches this text, so it can judge policies and nothing else.
Outcome<std::string> Driver::GetRunningConfig(const base::Context& ctx, const ManagedScope&) {
  Operation op = Begin(ctx);
  if (!op) return {{}, op.error()};
  netconf::Reply reply = session_->GetPolicyOptions();
  if (!reply.ok()) return {{}, reply.err};
  return {std::move(reply.text), {}};
}

Outcome<DiffResult> Driver::DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                                const ManagedScope& scope) {
  DiffResult d;
  Outcome<std::string> running = GetRunningConfig(ctx, scope);
  // An unreadable configuration counts as a difference, with the reason in the summary, and not as
  // an error of the call.
  if (!running.ok()) {
    d.has_diff = true;
    d.summary = fmt::format("could not get running config: {}", running.error);
    return {std::move(d), {}};
  }
  std::vector<std::string> missing;
  std::string_view text = artifact.config_text;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // The line must start with exactly this text; indented lines and other statements are passed
    // over.
    if (!line.starts_with("set policy-options policy-statement ")) continue;
    std::vector<std::string_view> words;
    size_t i = 0;
    // Splitting stops at the fourth word, which is the policy name: "set policy-options
    // policy-statement P1 term 1" gives P1. A line that ends before the name is skipped below.
    while (i < line.size() && words.size() < 4) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.size() < 4) continue;
    // Looks for the name as text in the XML; the terms of the policy are not compared, so a
    // changed body does not show up as drift.
    if (running.value.find(words[3]) == std::string::npos) missing.emplace_back(words[3]);
  }
  if (!missing.empty()) {
    d.has_diff = true;
    d.summary = fmt::format("missing policies: {}", fmt::join(missing, ", "));
  } else {
    d.summary = "no managed policy drift detected";
  }
  return {std::move(d), {}};
}

// ---- queries ----------------------------------------------------------------------------------

Outcome<HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  HealthResult h;
  Operation op = Begin(ctx);
  // A missing connection or a failed query is an answer here, not an error: the result carries the
  // message in `errors`, `healthy` is not set, and the Outcome's error stays empty.
  if (!op) {
    h.errors.push_back(op.error().Message());
    return {std::move(h), {}};
  }
  netconf::Reply reply = session_->GetSystemInformation();
  if (!reply.ok()) {
    h.errors.push_back(fmt::format("get-software-information failed: {}", reply.err));
    return {std::move(h), {}};
  }
  h.healthy = true;
  h.router_facts["platform"] = std::string(kPlatform);
  h.router_facts["host"] = target_.host;
  // The version is stored under a general key and a Junos key. The copy has to come first, since
  // the second line moves the string away; with no version in the reply neither key appears.
  if (std::string v = netconf::ExtractJunosVersion(reply.text); !v.empty()) {
    h.router_facts["version"] = v;
    h.router_facts["junos_version"] = std::move(v);
  }
  return {std::move(h), {}};
}

Outcome<PrefixList> Driver::GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  // A failure gives no list at all, so callers can tell it from a peer that sent no prefixes.
  if (!op) return {std::nullopt, op.error()};
  netconf::Reply reply = session_->GetReceivedPrefixes(peer);
  if (!reply.ok()) return {std::nullopt, base::Wrap("get-route-information failed", reply.err)};
  return {netconf::ParseReceivedPrefixes(reply.text), {}};
}

Outcome<PrefixList> Driver::GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) {
  Operation op = Begin(ctx);
  if (!op) return {std::nullopt, op.error()};
  netconf::Reply reply = session_->GetAdvertisedPrefixes(peer);
  if (!reply.ok()) return {std::nullopt, base::Wrap("get-route-information (advertising-protocol)", reply.err)};
  // The same reader serves both directions, as the advertised routes also arrive as route
  // information.
  return {netconf::ParseReceivedPrefixes(reply.text), {}};
}

// ---- state collection -------------------------------------------------------------------------

namespace {

// Reads the set-format text once and spreads the result over the observed-config keys, replacing
// entries already stored under them.
void storeSetFormatReaders(std::map<std::string, nlohmann::json>& oc, std::string_view set_text) {
  SetConfigReadings r = ReadSetConfig(set_text);
  oc[kObservedFirewall] = r.firewall;
  oc[kObservedCommunityMembers] = r.community_members;
  oc[kObservedASPathMembers] = r.as_path_members;
  oc[kObservedCommunities] = r.communities;
  oc[kObservedASPathSets] = r.as_path_sets;
  oc[kObservedPolicyBindings] = r.policy_bindings;
  oc[kObservedBGPGroups] = r.bgp_groups;
  oc[kObservedBGPNeighborsConfigured] = r.bgp_neighbors_configured;
  oc[kObservedVRFs] = r.vrfs;
  oc[kObservedStaticRoutes] = r.static_routes;
  oc[kObservedMPLS] = r.mpls;
  oc[kObservedIGP] = r.igp;
}

}  // namespace

void Driver::collectInterfaces(DeviceState& st) {
  netconf::Reply terse = session_->GetInterfacesTerse();
  // A failed query leaves `interfaces` unset and notes the error; a successful one creates the
  // list even if it stays empty. The two cases must remain distinct for readers of the state.
  if (!terse.ok()) {
    st.NoteDomainError(kDomainInterfaces, terse.err);
    return;
  }
  auto& list = st.interfaces.emplace();
  if (terse.text.empty()) return;

  std::map<std::string, junosIfConfig> extras;
  MemberMap members;
  // The configuration only adds descriptions, VLANs and LAG members. If it cannot be read, the
  // interfaces are still listed without them.
  if (netconf::Reply cfg = session_->GetInterfacesConfig(); cfg.ok()) {
    extras = parseJunosInterfaceConfig(cfg.text);
    members = parseJunosLAGMembers(cfg.text);
  }
  for (netconf::InterfaceInfo& row : netconf::ParseInterfaces(terse.text)) {
    DiscoveredInterface di;
    di.name = std::move(row.name);
    di.kind = std::move(row.kind);
    di.admin_up = row.admin_up;
    di.oper_up = row.oper_up;
    di.parent = std::move(row.parent);
    di.ipv4 = std::move(row.ipv4);
    di.ipv6 = std::move(row.ipv6);
    // The lookups use di.name, because row.name has been moved from by now.
    if (auto it = extras.find(di.name); it != extras.end()) {
      di.description = it->second.Description;
      di.vlan = it->second.VLAN;
    }
    if (auto it = members.find(di.name); it != members.end()) di.lag_members = it->second;
    // A logical interface without a configured VLAN reports its unit number; unit 32767 is the
    // router's own internal unit of a VLAN-tagged port and has no VLAN.
    if (di.vlan == 0 && di.kind == "subinterface") {
      // The unit is what follows the last dot: "ge-0/0/0.100" gives 100. Unit 0 gives no VLAN.
      if (size_t dot = di.name.rfind('.'); dot != std::string::npos) {
        int64_t unit = 0;
        if (detail::ParseInt64(std::string_view(di.name).substr(dot + 1), &unit) && unit > 0 &&
            unit != kInternalUnit) {
          di.vlan = unit;
        }
      }
    }
    list.push_back(std::move(di));
  }
}

// Collects each domain on its own, so one failed query does not cost the others. Only a missing
// connection makes the call itself fail, and even then the header is returned.
Outcome<DeviceState> Driver::CollectState(const base::Context& ctx, const ManagedScope&) {
  DeviceState st = StateHeader(kPlatform, target_);
  Operation op = Begin(ctx);
  if (!op) return {std::move(st), op.error()};

  if (netconf::Reply facts = session_->GetSystemInformation(); facts.ok()) {
    if (std::string v = netconf::ExtractJunosVersion(facts.text); !v.empty()) {
      st.router_facts["junos_version"] = v;
      st.router_facts["version"] = std::move(v);
    }
    if (std::string m = netconf::ExtractJunosModel(facts.text); !m.empty()) st.router_facts["model"] = std::move(m);
  }

  netconf::Reply neighbours = session_->GetBGPNeighbors();
  netconf::Reply summary = session_->GetBGPSummary();
  std::map<std::string, int64_t> uptimes;
  // Uptimes in seconds come from the summary and are joined to the neighbours by peer address. If
  // the summary fails or lacks a peer, its uptime_seconds is 0.
  if (summary.ok()) uptimes = netconf::ParseBGPSummaryUptimes(summary.text);
  if (!neighbours.ok()) {
    st.NoteDomainError(kDomainBGPNeighbors, neighbours.err);
  } else {
    auto& list = st.bgp_neighbors.emplace();
    for (netconf::BGPNeighborFull& row : netconf::ParseBGPNeighborsFull(neighbours.text)) {
      BGPNeighborState n;
      // Must run before row.peer_ip is moved into the result, or the lookup would use a moved-from
      // key.
      auto up = uptimes.find(row.peer_ip);
      n.uptime_seconds = up == uptimes.end() ? 0 : up->second;
      n.peer_ip = std::move(row.peer_ip);
      n.state = std::move(row.state);
      n.asn = std::move(row.asn);
      n.received_prefixes = row.received_prefixes;
      n.advertised_prefixes = row.advertised_prefixes;
      n.uptime = std::move(row.uptime);
      n.vrf = std::move(row.vrf);
      list.push_back(std::move(n));
    }
  }

  if (netconf::Reply po = session_->GetPolicyOptions(); !po.ok()) {
    // One reply feeds both domains, so its failure is noted under each.
    st.NoteDomainError(kDomainPolicyNames, po.err);
    st.NoteDomainError(kDomainPrefixLists, po.err);
  } else {
    storePolicyState(st, po.text);
  }

  // A failure here is not noted as a domain error; the set-format keys are simply not written.
  if (base::Result<std::string> set_text = session_->GetConfigurationSet(); set_text) {
    storeSetFormatReaders(st.observed_config, *set_text);
  }

  collectInterfaces(st);
  return {std::move(st), {}};
}

}  // namespace tarnwick::drivers::junos
