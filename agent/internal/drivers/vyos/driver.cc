// The VyOS driver: connection, deploy lifecycle, health check, diff, BGP queries and resets.
#include "agent/internal/drivers/vyos/driver.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "agent/internal/base/codec.h"
#include "agent/internal/base/text.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/drivers/vtyshjson/readers.h"

namespace tarnwick::drivers::vyos {
namespace {

using Clock = std::chrono::steady_clock;

// The scripts print this ahead of their failure notices and scriptFailure searches for it, so a
// failed step is still noticed when the exit status arrives as 0.
constexpr std::string_view kFailMark = "tarnwick-apply:";
// Exit statuses of the configure script.
constexpr int kExitCommandRefused = 3;
// The three statuses stay distinct because scriptFailure turns them into different messages: 3 and
// 4 mean the session was discarded, 5 means the change is live but not on disk.
constexpr int kExitCommitFailed = 4;
constexpr int kExitSaveFailed = 5;

// Runs a configure command, prints its output, and fails when the router refused it, by its
// exit status or by the words it prints.
constexpr std::string_view kRunHelper =
    "tarnwick_run() { local out rc; out=$(\"$@\" 2>&1); rc=$?; [ -n \"$out\" ] && printf '%s\\n' \"$out\"; "
    "case \"$out\" in *'Set failed'*|*'Delete failed'*|*'Commit failed'*|*'Load failed'*) rc=1;; esac; "
    "return $rc; }";

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Leaves success at its default and sets no duration; a caller that wants the time recorded adds
// it, as Rollback does.
DriverResult failed(std::string error) {
  DriverResult r;
  r.status = std::string(kStatusFailed);
  r.errors.push_back(std::move(error));
  return r;
}

// The peer text is spliced into router command lines, so the BGP methods call this before building
// one and turn away whatever does not parse as an address.
bool isIPAddress(const std::string& peer) { return base::ParseIP(peer).has_value(); }

// Quoting keeps the command together as the single argument of -c; unquoted, the shell would split
// "show bgp summary" and vtysh would receive just "show".
std::string vtyshCommand(std::string_view command) { return "sudo vtysh -c " + base::ShellQuote(command); }

}  // namespace

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

// ---- scripts ---------------------------------------------------------------------------------

std::string configureScript(const std::vector<apiRequest>& ops) {
  // Builds helper, configure, one guarded line per operation, commit, save and exit. The first
  // failing line ends the script, so a refused operation means that neither the later ones nor the
  // commit are run.
  std::string s;
  s.append(kRunHelper).append("\nconfigure\n");
  for (size_t i = 0; i < ops.size(); ++i) {
    // Operations are numbered from 1: if ops[0] is refused, the output holds "tarnwick-apply:
    // command 1 refused" and the status is 3. `builtin exit` reaches bash's own exit even where
    // the session defines a function of that name, and the doubled braces are fmt's escape for
    // single ones.
    s += fmt::format("tarnwick_run {} || {{ echo '{} command {} refused'; discard; builtin exit {}; }}\n",
                     renderCommandLine(ops[i]), kFailMark, i + 1, kExitCommandRefused);
  }
  s += fmt::format("tarnwick_run commit || {{ echo '{} commit failed'; discard; builtin exit {}; }}\n", kFailMark,
                   kExitCommitFailed);
  // No discard here, unlike the lines above: the commit has already taken effect, so there is
  // nothing pending to drop.
  s += fmt::format("tarnwick_run save || {{ echo '{} save failed'; builtin exit {}; }}\n", kFailMark, kExitSaveFailed);
  s += "exit";
  return s;
}

// Counterpart of configureScript for Rollback: a single load of a file on the router replaces the
// list of operations. A refused load shares status 3 with a refused command, so scriptFailure
// words both alike.
std::string loadScript(std::string_view path) {
  std::string s;
  s.append(kRunHelper).append("\nconfigure\n");
  s += fmt::format("tarnwick_run load {} || {{ echo '{} load failed'; discard; builtin exit {}; }}\n",
                   base::ShellQuote(path), kFailMark, kExitCommandRefused);
  s += fmt::format("tarnwick_run commit || {{ echo '{} commit failed'; discard; builtin exit {}; }}\n", kFailMark,
                   kExitCommitFailed);
  s += fmt::format("tarnwick_run save || {{ echo '{} save failed'; builtin exit {}; }}\n", kFailMark, kExitSaveFailed);
  s += "exit";
  return s;
}

// Returns the reason for a failure, or an empty string when none is found. The status is judged
// first because it tells the steps apart; the output is searched only after a status of 0.
std::string scriptFailure(const ScriptRun& run) {
  const std::string_view out = run.output;
  auto has = [&](std::string_view s) { return out.find(s) != std::string_view::npos; };
  if (run.exit_status == kExitCommandRefused) return "the router refused a command; the session was discarded";
  if (run.exit_status == kExitCommitFailed) return "commit failed; the session was discarded";
  if (run.exit_status == kExitSaveFailed) return "committed but not saved";
  if (run.exit_status != 0) return fmt::format("the shell ended with status {}", run.exit_status);
  if (has(kFailMark) || has("Set failed") || has("Delete failed") || has("Commit failed") || has("Load failed")) {
    return "the router refused a command";
  }
  return "";
}

// Works on word lists rather than text lines. A "set" is reported with "+" unless exactly that
// path is running; a "delete" is reported with "-" as long as anything at or below its path is
// still there. Running lines the artifact does not mention are not reported.
std::vector<std::string> artifactDifferences(std::string_view artifact, std::string_view dump) {
  std::set<std::vector<std::string>> running;
  for (std::string_view raw : textread::Lines(dump)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("set ")) running.insert(splitSetLine(line.substr(4)));
  }
  auto holdsPrefix = [&](const std::vector<std::string>& path) {
    // In sorted order a path comes directly before its own extensions, so lower_bound lands on one
    // if there is any: {protocols, bgp} finds {protocols, bgp, system-as, 65001}. The size test
    // must precede std::equal, which would otherwise read past the end of a shorter entry.
    auto it = running.lower_bound(path);
    return it != running.end() && it->size() >= path.size() && std::equal(path.begin(), path.end(), it->begin());
  };
  std::vector<std::string> out;
  for (const apiRequest& op : parseSetCommands(artifact)) {
    std::string text = op.op;
    for (const std::string& w : op.path) text += " " + w;
    // Configuration lines can hold keys and passwords, and these strings end up in the diff shown
    // to callers, hence the redaction.
    if (op.op == "set" && !running.contains(op.path)) out.push_back("+ " + RedactSecrets(text));
    if (op.op == "delete" && holdsPrefix(op.path)) out.push_back("- " + RedactSecrets(text));
  }
  return out;
}

// ---- connection ------------------------------------------------------------------------------

Driver::~Driver() {
  // Disconnect resets ssh_ after closing it, so a driver that was disconnected properly is not
  // closed a second time here.
  if (ssh_) ssh_->close();
}

// One working transport is enough, but the two are not treated alike: with a token given, the API
// has to answer or Connect fails, whereas an SSH failure is tolerated once the API is up.
base::Error Driver::Connect(const base::Context& ctx, const Target& target, const AuthProfile& auth) {
  target_ = target;
  auth_ = auth;
  if (!auth.api_token.empty()) {
    api_ = std::make_unique<httpClient>(target.host, kAPIPort, auth.api_token);
    // Asks for one small node, which shows that address, port and token work before other methods
    // rely on them.
    auto probe = api_->retrieve(ctx, "showConfig", {"system", "host-name"});
    if (!probe) return base::Wrap(fmt::format("vyos HTTP API at {}:{}", target.host, kAPIPort), probe.error());
  }
  if (!auth.ssh_key_file.empty() || !auth.password.empty()) {
    auto t = sshTransport::Dial(ctx, target.host, auth);
    if (t) {
      ssh_ = std::move(*t);
      use_ssh_ = true;
    } else if (!api_) {
      const std::string& msg = t.error().Message();
      // These messages already say what failed, so they are returned without a second prefix. The
      // test depends on the wording used by sshTransport::Dial; changing it there would bring the
      // doubled text back.
      if (msg.starts_with("read ssh key ") || msg.starts_with("ssh connect to ")) return t.error();
      return base::Wrap(fmt::format("ssh connect to {}:{}", target.host, kSSHPort), t.error());
    }
  }
  // On a fresh driver this is reached only when neither a token nor an SSH key or password was
  // supplied, since a failed attempt has returned above.
  if (!api_ && !ssh_) {
    return base::Errorf("no connection to VyOS {}: need API token or SSH credentials", target.host);
  }
  return {};
}

base::Error Driver::Disconnect(const base::Context& ctx) {
  if (!ssh_) return {};
  // Runs before the close because the removal needs the session. The directory is the path up to
  // its last slash, and the outcome is ignored so that a failed removal does not keep the
  // connection open.
  if (!backup_path_.empty()) {
    // The backup holds the whole configuration with its secrets: it goes with the driver.
    std::string dir = backup_path_.substr(0, backup_path_.rfind('/'));
    (void)ssh_->run(ctx, "rm -rf " + base::ShellQuote(dir));
    backup_path_.clear();
  }
  ssh_->close();
  ssh_.reset();
  return {};
}

// ---- transports ------------------------------------------------------------------------------

Outcome<std::string> Driver::getRunningConfig(const base::Context& ctx) {
  // The form of the answer depends on the transport: a JSON tree from the API, the saved file's
  // brace text over SSH. ApplyConfig therefore calls this only when the API is up and takes
  // configCommands otherwise.
  if (api_) {
    auto tree = api_->retrieve(ctx, "showConfig", {});
    if (!tree) return {"", tree.error()};
    return {std::move(*tree), {}};
  }
  if (ssh_) return ssh_->run(ctx, "cat " + std::string(kSavedConfig));
  return {"", ErrNotConnected()};
}

// Has no API fallback; DiffAgainstArtifact gets the same kind of listing through showCommand when
// there is no SSH.
Outcome<std::string> Driver::configCommands(const base::Context& ctx) {
  if (!ssh_) return {"", base::Error::New("not connected over ssh")};
  return ssh_->run(ctx, std::string(kConfigCommandsCmd));
}

Outcome<std::string> Driver::showCommand(const base::Context& ctx, const std::string& command) {
  // SSH goes first here, the reverse of getRunningConfig. Callers pass the command without its
  // leading "show", which the SSH branches add themselves.
  if (ssh_) {
    // BGP queries go straight to FRR's shell, so "bgp summary" runs as vtysh's "show bgp summary";
    // other commands go through the VyOS script template.
    if (command.starts_with("bgp ") || command.starts_with("ip bgp ")) return ssh_->run(ctx, vtyshCommand("show " + command));
    return ssh_->run(ctx, fmt::format("{} && show {}", kScriptTemplate, command));
  }
  if (api_) {
    auto out = api_->showCommand(ctx, command);
    if (!out) return {"", out.error()};
    return {std::move(*out), {}};
  }
  return {"", ErrNotConnected()};
}

Outcome<std::string> Driver::GetRunningConfig(const base::Context& ctx, const ManagedScope&) {
  return getRunningConfig(ctx);
}

// ---- deploy ----------------------------------------------------------------------------------

Outcome<CapabilityResult> Driver::ValidateCapabilities(const base::Context&, const client::Artifact& artifact) {
  // A platform mismatch is a normal answer: it is listed in the result's errors, while the
  // Outcome's own error stays empty.
  CapabilityResult r;
  if (artifact.platform == kPlatform) {
    r.supported = true;
  } else {
    r.errors.push_back(fmt::format("artifact is for platform {} but this driver handles vyos", base::Quote(artifact.platform)));
  }
  return {std::move(r), {}};
}

base::Error Driver::applyViaSSH(const base::Context& ctx, const std::vector<apiRequest>& ops) {
  auto run = ssh_->runScript(ctx, configureScript(ops));
  if (!run) return base::Wrap("configure session", run.error());
  // Checked ahead of scriptFailure because it explains more: without an open session the later
  // messages are mere consequences.
  if (std::string_view marker = sessionFailure(run->output); !marker.empty()) {
    // The four extra commands are configure, commit, save and exit, so 10 operations are reported
    // as 14.
    return base::Errorf(
        "the configure session never opened ({} in device output), so none of the {} commands were applied -- the "
        "shell accepted them but VyOS never saw them: {}",
        base::Quote(marker), ops.size() + 4, RedactSecrets(run->output));
  }
  if (std::string why = scriptFailure(*run); !why.empty()) {
    return base::Errorf("configure session: {}\noutput: {}", why, RedactSecrets(run->output));
  }
  return {};
}

// Takes a backup, works out the stale objects from the running configuration, then sends sets and
// deletes together. Failures come back as a failed DriverResult with an empty Outcome error, so
// callers must look at the result and not only at ok().
Outcome<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                          const ApplyOptions& options) {
  const auto start = Clock::now();
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  if (!api_ && !ssh_) return {failed("not connected"), {}};
  // Returns before the backup, so an earlier backup and its flag stay as they were.
  if (artifact.config_text.empty()) {
    r.logs.push_back("empty config, nothing to apply");
    r.duration_ms = millisSince(start);
    return {std::move(r), {}};
  }
  // The managed objects are read from the running configuration: the API's tree, or over SSH
  // the set-command dump (the saved file's brace form names no object).
  Outcome<std::string> running = api_ ? getRunningConfig(ctx) : configCommands(ctx);
  if (!running.ok()) return {failed(fmt::format("backup running config: {}", running.error.Message())), {}};
  if (ssh_) {
    // The backup is in the form "load" reads back.
    Outcome<std::string> backup = ssh_->run(ctx, std::string(kShowCfgCmd));
    if (!backup.ok()) return {failed(fmt::format("backup running config: {}", backup.error.Message())), {}};
    // The router-side path is known only from the return value; it is kept because Rollback loads
    // that file and Disconnect removes its directory.
    auto path = ssh_->writePrivateFile(ctx, "backup.conf", backup.value);
    if (!path) {
      return {failed(fmt::format("save backup to {}: {}", "/tmp/tarnwick-vyos.*/backup.conf", path.error().Message())), {}};
    }
    backup_path_ = std::move(*path);
  }
  // Set for an API-only connection too, where backup_path_ stays empty and Rollback falls back to
  // the router's saved configuration.
  has_backup_ = true;
  r.logs.push_back("backed up running config");
  // Comes after the backup, so a dry run still reads the router and, over SSH, leaves a backup
  // file there until Disconnect. It reports success with the status "skipped".
  if (options.dry_run) {
    r.logs.push_back("dry-run: skipping apply");
    r.status = std::string(kStatusSkipped);
    r.duration_ms = millisSince(start);
    return {std::move(r), {}};
  }
  std::vector<apiRequest> deletes = buildManagedDeleteOps(running.value);
  std::vector<apiRequest> ops = parseSetCommands(artifact.config_text);
  // Must stop here: going on with no set operations would send only the deletes and strip the
  // managed objects from the router with nothing to replace them.
  if (ops.empty()) {
    r.logs.push_back("no operations parsed from config");
    r.duration_ms = millisSince(start);
    return {std::move(r), {}};
  }
  // Needs the two lists apart, so it runs before they are joined; the log line below then counts
  // the deletes that remain.
  deletes = filterDeletesAlsoBeingSet(std::move(deletes), ops);
  r.logs.push_back(fmt::format("purging {} stale managed objects, applying {} set operations", deletes.size(), ops.size()));
  // Sets and deletes travel as one list, which puts them in one API call or in one script with a
  // single commit.
  std::vector<apiRequest> all = ops;
  all.insert(all.end(), deletes.begin(), deletes.end());
  if (api_) {
    if (base::Error err = api_->configure(ctx, all); !err.ok()) {
      r.success = false;
      r.status = std::string(kStatusFailed);
      r.errors.push_back(fmt::format("API configure failed: {}", err.Message()));
    } else {
      r.logs.push_back("config applied via HTTP API");
      // The API path leaves the change unsaved until Commit writes it to disk, hence the request
      // for confirmation. The SSH script has already saved, so its branch does not ask.
      r.needs_confirm = true;
    }
  } else if (base::Error err = applyViaSSH(ctx, all); !err.ok()) {
    r.success = false;
    r.status = std::string(kStatusFailed);
    r.errors.push_back(fmt::format("SSH apply failed: {}", err.Message()));
  } else {
    r.logs.push_back("config applied via SSH (commit + save)");
  }
  r.duration_ms = millisSince(start);
  return {std::move(r), {}};
}

// Only the API has work left at this point, as the SSH script ends with its own save. If saving
// fails, the method returns before the backup flag is cleared, so Rollback can still be used.
Outcome<DriverResult> Driver::Commit(const base::Context& ctx) {
  const auto start = Clock::now();
  if (api_) {
    if (base::Error err = api_->configFile(ctx, "save"); !err.ok()) {
      DriverResult r = failed(fmt::format("save config: {}", err.Message()));
      return {std::move(r), {}};
    }
  }
  // From here on Rollback refuses. The path itself is kept, so Disconnect can still remove the
  // file.
  has_backup_ = false;
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.push_back("config saved to disk");
  r.duration_ms = millisSince(start);
  return {std::move(r), {}};
}

Outcome<DriverResult> Driver::Rollback(const base::Context& ctx) {
  const auto start = Clock::now();
  if (!has_backup_) {
    DriverResult r = failed("no backup available for rollback");
    r.duration_ms = millisSince(start);
    return {std::move(r), {}};
  }
  DriverResult r;
  // Tests ssh_ as well as use_ssh_, because Disconnect drops the connection without resetting the
  // flag. With both transports up the backup file is used, even if the change went in through the
  // API.
  if (use_ssh_ && ssh_ && !backup_path_.empty()) {
    auto run = ssh_->runScript(ctx, loadScript(backup_path_));
    if (!run) return {failed(fmt::format("rollback failed: {}\n", run.error().Message())), {}};
    std::string why = scriptFailure(*run);
    // A script can finish with status 0 and no failure words although configuration mode never
    // opened; without this second test that would pass for a completed rollback.
    if (why.empty() && !sessionFailure(run->output).empty()) why = "the configure session never opened";
    if (!why.empty()) return {failed(fmt::format("rollback failed: {}\n{}", why, RedactSecrets(run->output))), {}};
    r.logs = {"rolled back to pre-apply config", fmt::format("output: {}", RedactSecrets(run->output))};
  } else if (api_) {
    // The saved file serves as the backup here: the API apply leaves saving to Commit, so the file
    // does not hold the new change yet.
    if (base::Error err = api_->configFile(ctx, "load", kSavedConfig); !err.ok()) {
      return {failed(fmt::format("rollback load: {}", err.Message())), {}};
    }
    r.logs = {"rolled back to saved config"};
  } else {
    return {failed("not connected"), {}};
  }
  // Cleared only after success, so a failed rollback can be tried again, while a second one after
  // a success is refused.
  has_backup_ = false;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.duration_ms = millisSince(start);
  return {std::move(r), {}};
}

// Only a declared name missing from the router fails the deployment; trouble with the BGP sessions
// or with reading them ends up as a warning. The name check needs SSH, and the BGP part runs over
// either transport.
Outcome<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx, const client::Artifact& artifact) {
  const auto start = Clock::now();
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  if (ssh_) {
    std::vector<std::string> names = ParseVyOSDeclaredNames(artifact.config_text);
    if (!names.empty()) {
      Outcome<std::string> dump = configCommands(ctx);
      // A failed or blank dump proves nothing about the names, so the check is skipped instead of
      // reporting all of them as missing.
      if (dump.ok() && !base::TrimSpace(dump.value).empty()) {
        for (const std::string& n : names) {
          // Plain text search over the whole dump; the first name not found ends the method, so
          // the errors list holds one name at most.
          if (dump.value.find(n) != std::string::npos) continue;
          r.success = false;
          r.status = std::string(kStatusFailed);
          r.errors.push_back(fmt::format(
              "deploy reported success but {} is not on the device -- the configuration was not applied", n));
          r.duration_ms = millisSince(start);
          return {std::move(r), {}};
        }
      }
    }
  }
  Outcome<std::string> summary = showCommand(ctx, "bgp summary");
  if (!summary.ok()) {
    r.warnings.push_back(fmt::format("could not check BGP summary: {}", summary.error.Message()));
  } else {
    r.logs.push_back("post-deploy BGP summary check passed");
    const std::string& s = summary.value;
    // One occurrence anywhere in the summary is enough, and however many sessions are down a
    // single warning is added; success is left as it is.
    if (s.find("Idle") != std::string::npos || s.find("Active") != std::string::npos ||
        s.find("Connect") != std::string::npos) {
      r.warnings.push_back("some BGP sessions are not Established");
    }
    Outcome<std::string> maps = showCommand(ctx, "route-map");
    if (maps.ok() && !maps.value.empty()) r.logs.push_back("route-maps verified");
  }
  r.duration_ms = millisSince(start);
  return {std::move(r), {}};
}

// ---- health and diff -------------------------------------------------------------------------

Outcome<HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  HealthResult h;
  if (api_) {
    auto probe = api_->retrieve(ctx, "showConfig", {"system", "host-name"});
    if (!probe) {
      h.errors.push_back(fmt::format("API health check failed: {}", probe.error().Message()));
      return {std::move(h), {}};
    }
    h.router_facts["transport"] = "http_api";
  }
  if (ssh_) {
    Outcome<std::string> v = ssh_->run(ctx, "cat /etc/vyos/release");
    // Fallback source for the version string, the same pair of commands as in CollectState.
    if (!v.ok()) v = ssh_->run(ctx, std::string(kOSReleaseCmd));
    if (v.ok()) {
      h.router_facts["version"] = std::string(base::TrimSpace(v.value));
    } else if (!api_) {
      // Counts as a failure only when SSH is the sole transport. With the API up, which has
      // already answered its probe, the version is just left out.
      h.errors.push_back(fmt::format("SSH health check failed: {}", v.error.Message()));
      return {std::move(h), {}};
    }
    // Overwrites the "http_api" noted above when both transports are in use.
    h.router_facts["transport"] = api_ ? "ssh+http_api" : "ssh";
  }
  h.router_facts["platform"] = std::string(kPlatform);
  h.healthy = true;
  return {std::move(h), {}};
}

Outcome<DiffResult> Driver::DiffAgainstArtifact(const base::Context& ctx, const client::Artifact& artifact,
                                                const ManagedScope&) {
  Outcome<std::string> dump;
  if (ssh_) {
    dump = configCommands(ctx);
  } else {
    // showCommand adds the "show" where it is needed; both branches must deliver set lines,
    // because artifactDifferences ignores the rest.
    dump = showCommand(ctx, "configuration commands");
  }
  if (!dump.ok()) return {{}, dump.error};
  DiffResult d;
  d.summary = "VyOS diff check";
  d.changed_keys = artifactDifferences(artifact.config_text, dump.value);
  d.has_diff = !d.changed_keys.empty();
  for (const std::string& k : d.changed_keys) d.text_diff += k + "\n";
  return {std::move(d), {}};
}

// ---- BGP -------------------------------------------------------------------------------------

Outcome<PrefixList> Driver::GetReceivedPrefixes(const base::Context& ctx, const std::string& peer) {
  if (!isIPAddress(peer)) return {std::nullopt, base::Errorf("invalid peer address {}", base::Quote(peer))};
  // An IPv6 address holds a colon and a plain IPv4 one does not, so fd00:99::2 is asked for as
  // "bgp ipv6 unicast neighbor fd00:99::2 routes json".
  std::string_view family = peer.find(':') != std::string::npos ? "ipv6 unicast" : "ipv4 unicast";
  Outcome<std::string> out = showCommand(ctx, fmt::format("bgp {} neighbor {} routes json", family, peer));
  // A failed command gives an absent list with an error, whereas a reply the reader cannot parse
  // gives an empty list without one.
  if (!out.ok()) return {std::nullopt, base::Wrap(fmt::format("show bgp routes for {}", peer), out.error)};
  return {vtyshjson::ParseFRRRoutesJSON(out.value), {}};
}

Outcome<PrefixList> Driver::GetAdvertisedPrefixes(const base::Context& ctx, const std::string& peer) {
  if (!isIPAddress(peer)) return {std::nullopt, base::Errorf("invalid peer address {}", base::Quote(peer))};
  Outcome<std::string> out = showCommand(ctx, fmt::format("bgp neighbor {} advertised-routes json", peer));
  if (!out.ok()) return {std::nullopt, base::Wrap("show bgp advertised-routes", out.error)};
  return {vtyshjson::ParseFRRAdvertisedRoutesJSON(out.value), {}};
}

Outcome<BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context& ctx, const std::string& peer) {
  // Returned on the early failures so that the caller still learns which peer was meant; the
  // reader does the same for its own errors, which pass through unchanged.
  BGPNeighborDetail only;
  only.peer_ip = peer;
  if (!isIPAddress(peer)) return {only, base::Errorf("invalid peer address {}", base::Quote(peer))};
  Outcome<std::string> out = showCommand(ctx, fmt::format("bgp neighbor {} json", peer));
  if (!out.ok()) return {only, base::Wrap("show bgp neighbor", out.error)};
  return vtyshjson::ParseFRRNeighborDetailJSON(out.value, peer);
}

// Failures are reported twice, in the result's errors and as the Outcome's error, unlike in
// ApplyConfig. The result starts out as failed and is switched to success only after the router
// has accepted the command.
Outcome<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer, const std::string& mode) {
  DriverResult r;
  r.status = std::string(kStatusFailed);
  if (!isIPAddress(peer)) {
    base::Error err = base::Errorf("invalid peer address {}", base::Quote(peer));
    r.errors.push_back(err.Message());
    return {std::move(r), err};
  }
  // Any other mode, the empty one included, gives a hard reset, which drops the session; "SOFT"
  // counts as soft.
  const bool soft = base::ToLower(mode) == "soft";
  if (ssh_) {
    std::string cmd = fmt::format("clear bgp {}{}", peer, soft ? " soft" : "");
    // Bypasses showCommand, which would put "show" in front of the clear command.
    Outcome<std::string> out = ssh_->run(ctx, vtyshCommand(cmd));
    if (!out.ok()) {
      r.errors.push_back(out.error.Message());
      return {std::move(r), out.error};
    }
    std::string_view t = base::TrimSpace(out.value);
    // vtysh prints its refusals as a line starting with "%" while the run itself can succeed, so
    // the text has to be checked too.
    if (t.starts_with("%")) {
      r.errors.emplace_back(t);
      return {std::move(r), base::Errorf("vtysh: {}", t)};
    }
    r.success = true;
    r.status = std::string(kStatusSuccess);
    r.logs.push_back(fmt::format("VyOS `vtysh -c \"{}\"` issued", cmd));
    return {std::move(r), {}};
  }
  if (api_) {
    std::vector<std::string> words = {"bgp", peer};
    if (soft) words.push_back("soft");
    auto out = api_->reset(ctx, words);
    if (!out) {
      r.errors.push_back(out.error().Message());
      return {std::move(r), out.error()};
    }
    std::string_view t = base::TrimSpace(*out);
    if (t.starts_with("%")) {
      r.errors.emplace_back(t);
      return {std::move(r), base::Errorf("api reset: {}", t)};
    }
    r.success = true;
    r.status = std::string(kStatusSuccess);
    r.logs.push_back(fmt::format("VyOS API `reset bgp {}{}` issued", peer, soft ? " soft" : ""));
    return {std::move(r), {}};
  }
  return {std::move(r), ErrNotConnected()};
}

}  // namespace tarnwick::drivers::vyos
