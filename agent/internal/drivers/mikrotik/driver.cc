// Connection, deploy lifecycle, validation, health and the snapshot of agent-owned objects.
#include "agent/internal/drivers/mikrotik/driver.h"

#include "agent/internal/drivers/router_tls.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/mikrotik/readers.h"

namespace tarnwick::drivers::mikrotik {

using base::Error;
using base::Fail;
using base::Result;
using SysClock = std::chrono::system_clock;

// Runs on the router itself, so it works when the agent can no longer reach it. The scheduler
// entry goes first, so the script does not repeat at the next interval; its name here has to equal
// kSafetyScheduler. Rules are removed before the lists they may refer to, and connections before
// the templates they may name. The ~ operator matches a regular expression, so a comment need only
// contain the mark, while "^tarn-" ties the prefix to the start.
const std::string kSafetyScript =
    "/system/scheduler/remove [find where name=\"tarn-safety-rollback\"]; "
    "/routing/filter/rule remove [find where comment~\"tarnwick\"]; "
    "/routing/filter/rule remove [find where chain~\"^tarn-\"]; "
    "/routing/bgp/connection remove [find where comment~\"tarnwick\"]; "
    "/routing/bgp/template remove [find where comment~\"tarnwick\"]; "
    "/routing/filter/num-list remove [find where list~\"^tarn-\"]; "
    "/routing/filter/address-list remove [find where comment~\"tarnwick\"]; "
    "/routing/filter/community-list remove [find where comment~\"tarnwick\"]; "
    "/ip/firewall/address-list remove [find where comment~\"tarnwick\"]; "
    "/ipv6/firewall/address-list remove [find where comment~\"tarnwick\"]; "
    ":log warning \"tarnwick safety rollback executed (scheduler self-removed)\"";

namespace {

// Menus whose rows commented "tarnwick" a rollback removes, in order.
const std::vector<std::string> kRollbackMenus = {
    "/routing/filter/rule", "/routing/filter/address-list", "/routing/filter/community-list",
    "/ip/firewall/address-list", "/ipv6/firewall/address-list",
};

// A substring test, so a row whose comment holds the mark plus other text counts as managed too.
bool hasComment(const rosapi::Row& r) { return r.Get("comment").find(kManagedComment) != std::string_view::npos; }

DriverResult failedResult(StringList logs) {
  DriverResult r;
  r.status = std::string(kStatusFailed);
  r.logs = std::move(logs);
  return r;
}

}  // namespace

// Accepts exactly the 19-character form, such as "2024-05-01 12:00:00", after trimming. The text
// is read as if it were UTC whatever the router's zone; formatRouterTime writes it back the same
// way, so times from one router can be compared and shifted without knowing its offset.
std::optional<SysClock::time_point> parseRouterTime(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // YYYY-MM-DD HH:MM:SS
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  // The digits are checked before any conversion, so that malformed text is rejected rather than
  // read as some number. The positions left out are the separators tested above.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) { return static_cast<int>(atoiOrZero(t.substr(at, n))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // Second 60 is allowed for a leap second. The day is checked against 31 for every month, and
  // timegm carries an excess over: 2024-02-31 becomes 2024-03-02.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  return SysClock::from_time_t(timegm(&tm));
}

// The inverse of parseRouterTime: gmtime_r matches the timegm used there, so a router's time
// survives the round trip unchanged.
std::string formatRouterTime(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }
std::unique_ptr<drivers::Driver> New(const Options& opts) { return std::make_unique<Driver>(opts); }

Driver::~Driver() = default;

// The closure keeps a raw pointer, so the client must outlive every copy of it. A null client
// gives an empty function instead.
CloseFn Driver::closerOf(rosapi::Client* c) {
  if (c == nullptr) return {};
  return [c] { (void)c->Close(); };
}

CloseFn Driver::SessionCloser() { return closerOf(api_.get()); }

// ---- Connection ----------------------------------------------------------------------------

Result<std::unique_ptr<rosapi::Client>> Driver::dial(const base::Context& ctx) {
  // The port alone chooses between TLS and plain. TLS settings given in the options win; otherwise
  // the shared router settings are loaded into a copy, leaving opts_ unchanged. If loading fails
  // the dial fails, with no fall back to a plain connection.
  int port = static_cast<int>(target_.port);
  if (port == kTLSPort) {
    rosapi::Options api = opts_.api;
    if (!api.tls) {
      auto tls = drivers::RouterTLSSettings();  // system roots plus the router CA bundle
      if (!tls) return std::unexpected(tls.error());
      api.tls = *tls;
    }
    return rosapi::Client::DialTLS(ctx, target_.host, port, auth_.username, auth_.password, api);
  }
  return rosapi::Client::Dial(ctx, target_.host, port, auth_.username, auth_.password, opts_.api);
}

Error Driver::Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) {
  // Target and login are stored before dialling, because reconnectForDisarm dials again from these
  // fields later. A port of 0 becomes kPlainPort.
  target_ = target;
  if (target_.port == 0) target_.port = kPlainPort;
  auth_ = auth;
  Result<std::unique_ptr<rosapi::Client>> c = dial(ctx);
  if (!c) return base::Wrap(fmt::format("routeros api connect {}:{}", target_.host, target_.port), c.error());
  api_ = std::move(*c);
  return Error();
}

// Also frees the clients that reconnectForDisarm set aside, even when there is no current one. The
// client is dropped whether or not its Close succeeded, so a second call finds nothing to close
// and returns success.
Error Driver::Disconnect(const base::Context&) {
  retired_.clear();
  if (!api_) return Error();
  Error err = api_->Close();
  api_.reset();
  return err;
}

Error Driver::reconnectForDisarm(const base::Context& ctx, CancelWatch& watch) {
  if (api_) {
    (void)api_->Close();
    // The cancel watcher of the running operation may still hold it: kept until Disconnect.
    retired_.push_back(std::move(api_));
  }
  // If this dial fails after an old client was retired, api_ stays null. Callers that go on after
  // a failed disarm must therefore test api_ again, as Rollback does.
  Result<std::unique_ptr<rosapi::Client>> c = dial(ctx);
  if (!c) return base::Wrap(fmt::format("dial {}:{}", target_.host, target_.port), c.error());
  api_ = std::move(*c);
  // Without this, cancelling the running operation would close the old connection but not the new
  // one.
  watch.Add(closerOf(api_.get()));
  return Error();
}

// ---- Clock and capabilities ----------------------------------------------------------------

Result<SysClock::time_point> Driver::readRouterClock() {
  Result<rosapi::Rows> clock = api_->GetSystemClock();
  if (!clock) return Fail(clock.error());
  // An empty reply becomes an empty row, so it ends in the same "incomplete" error as a row that
  // lacks its date or time.
  const rosapi::Row row = clock->rows.empty() ? rosapi::Row{} : clock->rows.front();
  std::string_view date = row.Get("date"), time = row.Get("time");
  if (date.empty() || time.empty()) {
    std::string attrs;
    row.ForEachDistinct([&](std::string_view k, std::string_view v) {
      attrs += fmt::format("{}{}={}", attrs.empty() ? "" : " ", k, v);
    });
    return Fail(base::Errorf("incomplete /system/clock record: map[{}]", attrs));
  }
  auto t = parseRouterTime(std::string(date) + " " + std::string(time));
  if (!t) return Fail(base::Errorf("could not parse /system/clock: {} {}", date, time));
  return *t;
}

Outcome<CapabilityResult> Driver::ValidateCapabilities(const base::Context&, const client::Artifact& artifact) {
  // The RouterOS check reads the platform alone: no schema version, RouterOS version or package.
  return {CheckArtifactPlatform(artifact.platform, 0, kPlatform), {}};
}

// ---- Snapshot ------------------------------------------------------------------------------

Result<Snapshot> Driver::snapshotManaged() {
  if (!api_) return Fail(Error::New("not connected"));
  // What the clean-up and the rollback remove, by the same selection, in an order that adds can
  // follow (templates before the connections that name them, lists before the rules).
  struct Menu {
    std::string_view path;
    std::function<bool(const rosapi::Row&)> select;
  };
  const Menu menus[] = {
      {"/routing/bgp/template", hasComment},
      {"/routing/filter/community-list", hasComment},
      {"/routing/filter/address-list", hasComment},
      {"/routing/filter/num-list", [](const rosapi::Row& r) { return base::HasPrefix(r.Get("list"), kManagedPrefix); }},
      {"/routing/filter/rule",
       [](const rosapi::Row& r) { return hasComment(r) || base::HasPrefix(r.Get("chain"), kManagedPrefix); }},
      {"/routing/bgp/connection", hasComment},
      {"/ip/firewall/address-list", hasComment},
      {"/ipv6/firewall/address-list", hasComment},
  };
  // Each row is recorded twice: in script as an add line that can be replayed, and in fingerprints
  // as the same line without its comment. A rule row with a chain, a rule text and a comment thus
  // gives "/routing/filter/rule add chain=... rule=..." as fingerprint, and the script line has
  // the comment appended.
  Snapshot snap;
  for (const Menu& m : menus) {
    Result<rosapi::Rows> rows = api_->Print(std::string(m.path) + "/print");
    // One unreadable menu fails the whole snapshot, because a restore from a partial one would
    // lose the rows of that menu.
    if (!rows) return Fail(base::Wrap(std::string(m.path), rows.error()));
    for (const rosapi::Row& r : rows->rows) {
      if (!m.select(r)) continue;
      std::string attrs, comment;
      r.ForEachDistinct([&](std::string_view k, std::string_view v) {
        // Attributes that readOnlyAttr names cannot be part of an add command, so they are left
        // out.
        if (readOnlyAttr(k)) return;
        if (k == "comment") {
          comment = " comment=" + rosapi::quoteScriptValue(v);
          return;
        }
        attrs += " " + std::string(k) + "=" + rosapi::quoteScriptValue(v);
      });
      std::string line = std::string(m.path) + " add" + attrs;
      snap.fingerprints.push_back(line);
      snap.script += line + comment + "\n";
    }
  }
  // Sorting makes the comparison in restore independent of row order. The script keeps the menu
  // order, which its replay relies on.
  std::sort(snap.fingerprints.begin(), snap.fingerprints.end());
  return snap;
}

Outcome<std::string> Driver::GetRunningConfig(const base::Context& ctx, const ManagedScope&) {
  Operation op = Begin(ctx);
  Result<Snapshot> s = snapshotManaged();
  if (!s) return {{}, s.error()};
  return {std::move(s->script), {}};
}

// Compares chain names in one direction: the first chain= word of each artifact line is looked up
// in the snapshot script. Rule contents are not compared, and chains that exist only on the router
// are not reported.
Outcome<DiffResult> Driver::DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                                const ManagedScope&) {
  Operation op = Begin(ctx);
  DiffResult d;
  Result<Snapshot> s = snapshotManaged();
  // A failed read is reported as a difference with the reason in the summary, not as an error, so
  // an unreadable router does not pass as unchanged.
  if (!s) {
    d.has_diff = true;
    d.summary = fmt::format("could not get running config: {}", s.error().Message());
    return {std::move(d), {}};
  }
  StringList missing;
  std::string_view text = artifact.config_text;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // For a last line without a newline nl is npos, which makes substr take the rest; text then
    // becomes empty and ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t at = line.find("chain=");
    if (at == std::string_view::npos) continue;
    // Skips the six characters of "chain=", so "add chain=tarn-in rule=x" gives "tarn-in".
    std::string_view rest = line.substr(at + 6);
    std::string_view chain = rest.substr(0, rest.find_first_of(" \t\r"));
    if (chain.empty()) continue;
    if (s->script.find("chain=" + std::string(chain)) == std::string::npos) missing.emplace_back(chain);
  }
  if (missing.empty()) {
    d.summary = "no managed filter drift detected";
  } else {
    d.has_diff = true;
    d.summary = fmt::format("missing chains: {}", fmt::join(missing, ", "));
  }
  return {std::move(d), {}};
}

// ---- Safety scheduler ----------------------------------------------------------------------

Error Driver::disarmSafety(const base::Context& ctx, CancelWatch& watch) {
  // The flag is cleared only after the router has confirmed the removal. A failed disarm therefore
  // leaves it set, and a later Commit or Rollback tries again.
  if (!safety_active_) return Error();
  if (!api_) {
    if (Error err = reconnectForDisarm(ctx, watch); !err.ok()) return base::Wrap("reconnect for disarm", err);
  }
  // A failed removal gets one retry on a fresh connection, in case the old one had died. The error
  // names the stage that failed: the reconnect or the second removal.
  if (Error err = api_->RemoveScheduler(kSafetyScheduler); !err.ok()) {
    if (Error rerr = reconnectForDisarm(ctx, watch); !rerr.ok()) {
      return base::Wrap(fmt::format("disarm failed ({}) and reconnect failed", err.Message()), rerr);
    }
    if (Error again = api_->RemoveScheduler(kSafetyScheduler); !again.ok()) {
      return base::Wrap("disarm still failing after reconnect", again);
    }
  }
  safety_active_ = false;
  return Error();
}

// ---- Apply, commit, rollback ---------------------------------------------------------------

Driver::Restore Driver::restore(StringList& logs, StringList& warnings) {
  // Removes the managed rows from the rollback menus, replays the snapshot, then reads the router
  // again to check the outcome. Needs a live api_. A failed removal is only logged here; where a
  // snapshot exists, the comparison at the end shows what it left behind.
  for (const std::string& menu : kRollbackMenus) {
    if (Error err = api_->RemoveByComment(menu, kManagedComment); !err.ok()) {
      logs.push_back(fmt::format("warning: remove from {}: {}", menu, err.Message()));
    }
  }
  // With nothing to replay, the removals are the whole rollback, so the status is partial and the
  // operator is asked to check.
  if (!pre_apply_snapshot_) {
    logs.push_back("no pre-apply snapshot available; removing Tarnwick-managed objects only");
    warnings.push_back("manual verification required");
    return {std::string(kStatusPartial), Error::New("no pre-apply snapshot available")};
  }
  if (Error err = api_->ApplySetConfig(pre_apply_snapshot_->script); !err.ok()) {
    logs.push_back(fmt::format("snapshot restore failed: {}", err.Message()));
    return {std::string(kStatusFailed), err};
  }
  Result<Snapshot> now = snapshotManaged();
  if (!now) {
    logs.push_back(fmt::format("pre-apply snapshot restored; re-read failed: {}", now.error().Message()));
    warnings.push_back("manual verification required");
    return {std::string(kStatusPartial), base::Wrap("re-read after restore", now.error())};
  }
  // Equal fingerprints mean the same set of objects, with comments and order ignored. If the
  // snapshot had three lines and the router now gives two, the status is partial although the
  // replay itself reported no error.
  if (now->fingerprints != pre_apply_snapshot_->fingerprints) {
    logs.push_back("pre-apply snapshot restored, but the router's managed objects differ from the snapshot");
    warnings.push_back("manual verification required");
    return {std::string(kStatusPartial), Error::New("managed objects differ from the pre-apply snapshot after restore")};
  }
  logs.push_back("pre-apply snapshot restored");
  // Dropped only after a verified restore; the failed and partial paths above keep it, so another
  // Rollback can use it again.
  pre_apply_snapshot_.reset();
  return {std::string(kStatusSuccess), Error()};
}

// Common exit for a failure after the router has been changed. The restore runs while the
// scheduler is still armed; the disarm that follows keeps the scheduler from wiping the restored
// objects. The outcome of both steps is added to the one message that goes into the result and the
// driver error.
Outcome<DriverResult> Driver::failApply(const base::Context& ctx, Operation& op, std::string message, bool retryable,
                                        DriverResult res) {
  // Every line before the failure and every clean-up removal is live: put the router back.
  Restore rs = restore(res.logs, res.warnings);
  if (rs.err.ok()) {
    message += "; pre-apply state restored";
  } else {
    message += fmt::format("; restore of the pre-apply state {}: {}", rs.status == kStatusFailed ? "FAILED" : "incomplete",
                           rs.err.Message());
  }
  if (Error err = disarmSafety(ctx, op.watch()); !err.ok()) {
    message = fmt::format("{}; safety-rollback disarm ALSO failed: {}", message, err.Message());
  }
  res.success = false;
  res.status = std::string(kStatusFailed);
  res.errors.push_back(message);
  return {std::move(res), NewDriverError(kCategoryApply, std::move(message), {}, retryable)};
}

// The order of steps matters. A stale scheduler goes first, since it could fire in the middle of
// the apply; the snapshot is taken before the cleanup removes what it has to record; and the new
// scheduler is armed before the cleanup, the first step that touches the managed objects. Failures
// from the cleanup on that are treated as fatal leave through failApply.
Outcome<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                          const ApplyOptions& options) {
  Operation op = Begin(ctx, NotConnected::kToRouter);
  if (!op) return {{}, op.error()};
  auto started = std::chrono::steady_clock::now();
  DriverResult res;
  res.logs.push_back(fmt::format("applying config to MikroTik {} via RouterOS API", target_.host));
  // A dry run still needs a connection, because Begin is checked first, but it sends no
  // configuration commands.
  if (options.dry_run) {
    res.logs.push_back("DRY RUN: skipping RouterOS API apply");
    res.success = true;
    res.status = std::string(kStatusSkipped);
    return {std::move(res), {}};
  }
  Result<SysClock::time_point> clock = readRouterClock();
  if (clock) {
    apply_started_router_time_ = *clock;
  } else {
    // Cleared so that detectGhostSessions does not compare against the start of an earlier apply.
    apply_started_router_time_.reset();
    res.logs.push_back(fmt::format("warning: could not read /system/clock for ghost-session check: {}", clock.error().Message()));
  }
  // A leftover scheduler would remove the new objects when it fires, so failing to evict it stops
  // the apply. No managed object has been changed yet, so this returns directly and marks the
  // error as retryable.
  if (Error err = api_->RemoveScheduler(kSafetyScheduler); !err.ok()) {
    res.logs.push_back(fmt::format("ABORT: could not evict stale safety-rollback scheduler: {}", err.Message()));
    res.logs.push_back("apply aborted — router-side scheduler would wipe any changes we push");
    res.status = std::string(kStatusFailed);
    return {std::move(res), NewDriverError(kCategoryApply,
                                           fmt::format("stale safety scheduler eviction failed: {}", err.Message()), {}, true)};
  }
  res.logs.push_back("stale safety-rollback scheduler evicted (idempotent)");
  if (Result<Snapshot> snap = snapshotManaged(); snap) {
    res.logs.push_back(fmt::format("pre-apply snapshot taken ({} chars)", snap->script.size()));
    pre_apply_snapshot_ = std::move(*snap);
  } else {
    res.logs.push_back(fmt::format("warning: could not snapshot pre-apply state: {}", snap.error().Message()));
  }
  // Armed for a first deploy too: its removals are then the exact revert. The first run is set
  // from the router's own clock.
  std::string start_date, start_time;
  if (apply_started_router_time_) {
    // The delay is added before formatting, so a start time past midnight moves to the next date.
    // "2024-05-01 12:02:00" splits into its first 10 characters for the date and, after the space,
    // "12:02:00" for the time. With an unreadable clock both strings stay empty.
    std::string at = formatRouterTime(*apply_started_router_time_ + kSafetyDelay);
    start_date = at.substr(0, 10);
    start_time = at.substr(11);
  }
  if (Error err = api_->CreateScheduler(kSafetyScheduler, kSafetyScript, kSafetyInterval, start_date, start_time);
      err.ok()) {
    // Set once the router has accepted the scheduler. This flag is what makes Commit look for the
    // entry and disarmSafety remove it; if arming fails the apply goes on with a warning.
    safety_active_ = true;
    res.logs.push_back("safety rollback scheduler armed (2m timeout)");
  } else {
    res.logs.push_back(fmt::format("warning: could not arm safety rollback scheduler: {}", err.Message()));
  }
  rosapi::CleanupResult c = api_->Cleanup(kManagedPrefix, kManagedComment, rosapi::CommentCleanupPaths);
  res.logs.push_back(fmt::format("cleanup: chain-prefix removed={} listprefix removed={}", c.chain_prefix_removed,
                                 c.list_prefix_removed));
  if (!c.chain_prefix_err.ok()) {
    res.logs.push_back(fmt::format("cleanup: chain-prefix partial failure (removed={}): {}", c.chain_prefix_removed,
                                   c.chain_prefix_err.Message()));
  }
  if (!c.list_prefix_err.ok()) {
    res.logs.push_back(fmt::format("cleanup: list-prefix partial failure (removed={}): {}", c.list_prefix_removed,
                                   c.list_prefix_err.Message()));
  }
  for (const rosapi::PathCleanupResult& p : c.by_path) {
    res.logs.push_back(p.err.ok() ? fmt::format("cleanup: {} removed={}", p.path, p.removed)
                                  : fmt::format("cleanup: {} removed={}, partial failure: {}", p.path, p.removed,
                                                p.err.Message()));
  }
  // Of the cleanup failures logged above, this one alone ends the apply: old rules left in a chain
  // would be evaluated together with the new ones. It is marked retryable, whereas a failure to
  // apply the config text below is not.
  if (!c.chain_prefix_err.ok()) {
    return failApply(ctx, op, fmt::format("RouterOS filter-rule cleanup failed: {}", c.chain_prefix_err.Message()), true,
                     std::move(res));
  }
  if (Error err = api_->ApplyConfigText(artifact.config_text); !err.ok()) {
    return failApply(ctx, op, fmt::format("RouterOS API apply failed: {}", err.Message()), false, std::move(res));
  }
  res.logs.push_back("RouterOS API: applied address-list entries and filter rules");
  res.logs.push_back("note: changes are immediately active — safety rollback armed until validation passes");
  res.success = true;
  res.status = std::string(kStatusSuccess);
  // The changes are already live at this point. Confirming means calling Commit, which disarms the
  // scheduler before it can revert them.
  res.needs_confirm = true;
  res.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return {std::move(res), {}};
}

Outcome<DriverResult> Driver::Commit(const base::Context& ctx) {
  Operation op = Begin(ctx);
  auto fail = [&](std::string message, bool retryable, std::string log) -> Outcome<DriverResult> {
    DriverResult r = failedResult({std::move(log), fmt::format("error: {}", message)});
    return {std::move(r), NewDriverError(kCategoryApply, std::move(message), {}, retryable)};
  };
  if (safety_active_ && api_) {
    // The scheduler fires on its own clock: a deploy it already reverted must not be confirmed.
    Result<std::optional<rosapi::SchedulerInfo>> s = api_->FindScheduler(kSafetyScheduler);
    // The lookup succeeded and found no entry. The script's first command removes its own
    // scheduler, so a missing entry means that it ran. There is nothing left to disarm, hence the
    // cleared flag. If the lookup itself failed, both tests are skipped and disarmSafety below
    // decides.
    if (s && !*s) {
      safety_active_ = false;
      return fail("safety rollback scheduler is gone: it fired before the deploy was confirmed and removed the "
                  "managed objects",
                  false, "MikroTik Commit: safety rollback fired before confirmation — deploy NOT confirmed");
    }
    // Here the script has run but its entry is still present. The flag stays set, so a later
    // Rollback still removes the entry. Dereferencing is valid because the empty case has returned
    // above.
    if (s && (*s)->run_count > 0) {
      return fail(fmt::format("safety rollback scheduler already ran (run-count={}); the managed objects were removed",
                              (*s)->run_count),
                  false, "MikroTik Commit: safety rollback fired before confirmation — deploy NOT confirmed");
    }
  }
  // An unconfirmed disarm must not be reported as a commit, since the scheduler could still remove
  // the configuration afterwards. The error is retryable, and a second Commit repeats the check
  // and the disarm.
  if (Error err = disarmSafety(ctx, op.watch()); !err.ok()) {
    return fail(fmt::format("safety rollback disarm failed: {}", err.Message()), true,
                "MikroTik Commit: safety rollback disarm FAILED — scheduler may still be armed and will wipe config");
  }
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.push_back("MikroTik: safety rollback disarmed — deploy confirmed");
  return {std::move(r), {}};
}

Outcome<DriverResult> Driver::Rollback(const base::Context& ctx) {
  Operation op = Begin(ctx);
  // A missing connection is reported through the failed status and its log, with no error in the
  // outcome.
  if (!api_) return {failedResult({"not connected"}), {}};
  DriverResult r;
  // Disarmed before the restore, so the scheduler cannot fire during it or remove the restored
  // objects later. A failed disarm only adds warnings, and the rollback goes ahead.
  if (Error err = disarmSafety(ctx, op.watch()); !err.ok()) {
    r.logs.push_back(fmt::format("WARNING: safety-scheduler disarm failed: {}", err.Message()));
    r.logs.push_back("the router-side scheduler may still fire within 2m; verify /system/scheduler after rollback");
  }
  // Checked a second time because a failed reconnect inside disarmSafety leaves api_ null, and
  // restore uses it without a test.
  if (!api_) {
    r.status = std::string(kStatusFailed);
    r.logs.push_back("not connected");
    return {std::move(r), {}};
  }
  Restore rs = restore(r.logs, r.warnings);
  r.status = rs.status;
  r.success = rs.err.ok();
  // A partial restore has already put its notice into the warnings, so only a failed one adds an
  // error. Both leave success false.
  if (!rs.err.ok() && rs.status != kStatusPartial) r.errors.push_back(rs.err.Message());
  return {std::move(r), {}};
}

// ---- Validation and health -----------------------------------------------------------------

StringList Driver::detectGhostSessions() {
  // Looks for managed sessions that are not established and whose last start lies well before this
  // apply, which means they were not created by it. Without a connection, an apply time or a
  // session list there is nothing to compare, and the result is empty.
  StringList out;
  if (!api_ || !apply_started_router_time_) return out;
  Result<rosapi::Rows> sessions = api_->GetBGPSessions();
  if (!sessions) return out;
  // Both times come from the router's clock, so the agent's own clock plays no part. With an apply
  // start of 12:00:00 the threshold is 11:59:00: a session last started at 11:58:59 is reported,
  // one at 11:59:00 is not.
  SysClock::time_point threshold = *apply_started_router_time_ - std::chrono::seconds(60);
  for (const rosapi::Row& r : sessions->rows) {
    if (!base::HasPrefix(r.Get("name"), kManagedPrefix) || base::EqualFold(r.Get("established"), "true")) continue;
    auto t = parseRouterTime(r.Get("last-started"));
    if (!t || *t >= threshold) continue;
    out.push_back(fmt::format("peer {} (AS {}, session {}): last-started={} before apply-start={} — RouterOS lockout cache",
                              r.Get("remote.address"), r.Get("remote.as"), r.Get("name"), r.Get("last-started"),
                              formatRouterTime(*apply_started_router_time_)));
  }
  return out;
}

// The three queries only feed the log, and a failure in one of them is a warning. The verdict
// rests on detectGhostSessions alone: any session it reports gives a validation error.
Outcome<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx, const client::Artifact&) {
  Operation op = Begin(ctx);
  DriverResult r;
  if (!api_) {
    r.status = std::string(kStatusSkipped);
    r.logs.push_back("not connected");
    return {std::move(r), {}};
  }
  r.logs.push_back("running post-deploy validation");
  // Counts rows whose comment is exactly the mark, a narrower test than the substring match of
  // hasComment, so this number can be lower than the number of managed rows.
  auto exact = [](const rosapi::Rows& rows) {
    return std::count_if(rows.rows.begin(), rows.rows.end(),
                         [](const rosapi::Row& x) { return x.Get("comment") == kManagedComment; });
  };
  if (Result<rosapi::Rows> rules = api_->GetFilterRules(); rules) {
    r.logs.push_back(fmt::format("Tarnwick-managed filter rules present: {}", exact(*rules)));
  } else {
    r.logs.push_back(fmt::format("warning: could not query filter rules: {}", rules.error().Message()));
  }
  if (Result<rosapi::Rows> lists = api_->GetRoutingFilterAddressLists(); lists) {
    r.logs.push_back(fmt::format("Tarnwick-managed routing filter address-list entries present: {}", exact(*lists)));
  } else {
    r.logs.push_back(fmt::format("warning: could not query routing filter address lists: {}", lists.error().Message()));
  }
  if (Result<rosapi::Rows> peers = api_->GetBGPPeers(); peers) {
    int64_t up = 0;
    for (const rosapi::Row& p : peers->rows) {
      std::string_view st = p.Get("state");
      // Rows without a state are judged by their established attribute, so "established" in any
      // letter case and the plain value "true" both count as up.
      if (st.empty()) st = p.Get("established");
      up += base::EqualFold(st, "established") || st == "true";
    }
    r.logs.push_back(fmt::format("BGP peers: {} total, {} established", peers->rows.size(), up));
  } else {
    r.logs.push_back(fmt::format("warning: could not query BGP peers: {}", peers.error().Message()));
  }
  StringList ghosts = detectGhostSessions();
  if (!ghosts.empty()) {
    for (const std::string& g : ghosts) r.logs.push_back("MT_LOCKOUT_REQUIRES_REBOOT: " + g);
    r.logs.push_back("BGP session(s) above resurfaced from RouterOS's lockout cache with stale last-started "
                     "timestamps. The router needs a reboot to clear the cache (cleanup-then-add does not).");
    r.status = std::string(kStatusValidationError);
    r.errors = std::move(ghosts);
    return {std::move(r), {}};
  }
  r.success = true;
  r.status = std::string(kStatusSuccess);
  return {std::move(r), {}};
}

// Health means that the router answered the resource query. Failures are listed in the result's
// errors while the outcome's own error stays empty, so callers have to read the healthy flag.
Outcome<HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  Operation op = Begin(ctx);
  HealthResult h;
  if (!api_) {
    h.errors.push_back("not connected");
    return {std::move(h), {}};
  }
  Result<rosapi::Rows> res = api_->GetSystemResource();
  if (!res) {
    h.errors.push_back(fmt::format("system resource query failed: {}", res.error().Message()));
    return {std::move(h), {}};
  }
  h.healthy = true;
  h.router_facts["platform"] = std::string(kPlatform);
  h.router_facts["host"] = target_.host;
  // An answer without rows still counts as healthy; only the version and board facts are then
  // missing.
  if (!res->rows.empty()) {
    const rosapi::Row& row = res->rows.front();
    h.router_facts["version"] = std::string(row.Get("version"));
    h.router_facts["ros_version"] = std::string(row.Get("version"));
    h.router_facts["board_name"] = std::string(row.Get("board-name"));
  }
  return {std::move(h), {}};
}

}  // namespace tarnwick::drivers::mikrotik
