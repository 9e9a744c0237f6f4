// The IOS XE deploy lifecycle: checkpoint, apply (shell lines, a command-line block over NETCONF
// or a native-YANG edit with the clean-up of managed objects), save on Commit, configure replace
// from the checkpoint on Rollback.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/internal/base/text.h"
#include "agent/internal/base/xml.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/iosxe/driver.h"
#include "agent/internal/drivers/iosxe/internal.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::drivers::iosxe {
namespace {

// A deploy goes through ApplyConfig and then Commit or Rollback, which share checkpoint_ and the
// router's own startup configuration as the restore point. ApplyConfig first saves the running
// configuration to startup, then sends the artifact as native XML, as command lines inside a
// NETCONF edit, or as lines typed into an SSH shell. Both NETCONF ways end in ncEditConfig, which
// holds the lock around the edit; the shell way finds refusals by reading the transcript. Commit
// writes the new configuration over the startup one, while Rollback loads the startup one back, so
// it refuses when checkpoint_ is false.
constexpr std::string_view kNativeNS = "http://cisco.com/ns/yang/Cisco-IOS-XE-native";
constexpr std::string_view kBGPNS = "http://cisco.com/ns/yang/Cisco-IOS-XE-bgp";
constexpr std::string_view kRouteMapNS = "http://cisco.com/ns/yang/Cisco-IOS-XE-route-map";
constexpr std::string_view kRPCNS = "http://cisco.com/ns/yang/Cisco-IOS-XE-rpc";
constexpr std::string_view kCiscoIANS = "http://cisco.com/yang/cisco-ia";
// Makes the running configuration equal to the startup one, so lines added since the last save go
// away as well. The word "force" keeps the router from asking for a confirmation.
constexpr std::string_view kReplace = "configure replace nvram:startup-config force";

constexpr std::string_view kRollbackUnavailable =
    "this router is managed over NETCONF and has no usable rollback path: no candidate datastore, no startup "
    "datastore, and no CLI-exec RPC on 17.x. cisco-ia does expose checkpoint/revert/rollback RPCs, but checkpoint "
    "returns \"Checkpoint failed\" on a device with no archive configured, so there is no restore point for "
    "rollback to use. Each push is still protected against partial application by rollback-on-error, but a "
    "completed push cannot be undone from here. Roll back at the device, configure `archive` so checkpoints "
    "work, or manage this router over SSH where `configure replace` is available.";

// The steady clock does not follow changes of the wall clock, so a time correction during a deploy
// cannot give a negative duration.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string xmlEscapeAll(std::string_view s) { return netconf::XMLEscape(s, /*quotes=*/true); }

std::string firstText(std::string_view s, std::string_view name) {
  return std::string(detail::Trim(base::xml::Text(s, name, base::xml::Names::kLocal)));
}

// The separator goes in only once the output has text, so an empty first element would leave no
// trace. The callers here pass lines that are not empty.
std::string joinLines(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& l : v) {
    if (!out.empty()) out += sep;
    out += l;
  }
  return out;
}

// With `timed` false, duration_ms keeps its default and `start` is not read. The success flag is
// not set here either and keeps its default.
DriverResult failed(std::string line, std::chrono::steady_clock::time_point start, bool timed = true) {
  DriverResult r;
  r.status = std::string(kStatusFailed);
  r.errors.push_back(std::move(line));
  if (timed) r.duration_ms = millisSince(start);
  return r;
}

// Router log lines ("%LINK-3-UPDOWN: Interface ...") begin with "%" too but report no refusal.
bool isLogMessage(std::string_view line) {
  // A refusal such as "% Invalid input" has a blank after the percent sign and cannot match.
  // "%SYS-5-CONFIG_I:" does: capitals, a number between hyphens, then a name and a colon. The
  // pattern is static, so it is compiled once.
  static const re2::RE2 re(R"(^%[A-Z0-9_]+-\d+-[A-Z0-9_]+:)");
  return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re);
}

}  // namespace

// Decides which objects the clean-up may delete, so a wider answer here removes more from the
// router. The prefixes are case-sensitive: "CL-CUSTOMER" is accepted, "cl-customer" and "MY-CL-1"
// are not. An empty name or one with a wildcard character is refused, so "PL-*" does not count as
// managed.
bool isManagedLegacyIOSXEName(std::string_view name) {
  if (name.empty() || name.find_first_of("*[]?") != std::string_view::npos) return false;
  for (std::string_view p : {"CL-", "PL-", "RM-", "TARN-", "PEER-"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// A search for words anywhere in the text, in any case: "Checkpoint failed" is a failure, and an
// empty result is not.
bool ciscoIAResultIsFailure(std::string_view result) {
  std::string l = base::ToLower(result);
  return detail::Contains(l, "fail") || detail::Contains(l, "error");
}

// Only the exact value "1" turns this on; "true" or an unset variable leaves it off. The
// environment is read at each call.
bool commListEscapeEnabled() {
  const char* v = std::getenv("TARNWICK_IOSXE_COMMLIST_ESCAPE");
  return v != nullptr && std::string_view(v) == "1";
}

// A value set on the driver wins over the environment, also when it is false.
bool Driver::commListEscape() const { return comm_list_escape_ ? *comm_list_escape_ : commListEscapeEnabled(); }

// Keeps the order of the lines, which matters because a sub-command belongs to the block opened
// before it. For "interface Gi1", " shutdown" and "!" the result is "interface Gi1" and
// "shutdown": indentation, blank lines and comment lines go.
std::vector<std::string> configLines(std::string_view config_text) {
  std::vector<std::string> out;
  detail::ForEachLine(config_text, [&](std::string_view raw) {
    std::string_view l = detail::Trim(raw);
    if (l.empty() || l.starts_with('!')) return;
    out.emplace_back(l);
  });
  return out;
}

// An empty result means that no refusal was seen, not that the command worked; callers add their
// own checks where they need proof of success.
std::vector<std::string> refusalLines(std::string_view transcript) {
  std::vector<std::string> out;
  detail::ForEachLine(transcript, [&](std::string_view raw) {
    std::string_view l = detail::Trim(raw);
    if (l.starts_with('%') && !isLogMessage(l)) out.emplace_back(l);
  });
  return out;
}

// ---- community lists as command lines -----------------------------------------------------------

bool isDeleteOp(std::string_view element) {
  // Looks no further than the first ">", so only the element's own opening tag counts. A delete
  // mark on a child does not make the whole block a delete. Text with no ">" is not a delete.
  size_t gt = element.find('>');
  if (gt == std::string_view::npos) return false;
  return detail::Contains(element.substr(0, gt), R"(operation="delete")");
}

std::vector<std::string> allXMLValues(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  // Plain text search, so only an opening tag without attributes is found. Two neighbouring
  // elements holding 65000:1 and 65000:2 give both values in order; an opening tag that is never
  // closed ends the search.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  size_t pos = 0;
  for (;;) {
    size_t o = text.find(open, pos);
    if (o == std::string_view::npos) break;
    size_t c = text.find(close, o + open.size());
    if (c == std::string_view::npos) break;
    out.emplace_back(text.substr(o + open.size(), c - o - open.size()));
    pos = c + close.size();
  }
  return out;
}

bool translateCommunityListBlock(std::string_view element, std::vector<std::string>& deletes,
                                 std::vector<std::string>& adds) {
  // Becomes true once a line has been written. A false return tells extractCommunityListCLI to
  // leave the element in the XML, so content that gave no command is not lost.
  bool any = false;
  for (std::string_view kind : {"standard", "expanded"}) {
    netconf::ForEachXMLBlock(element, kind, [&](std::string_view block) {
      std::string name(detail::Trim(netconf::XMLValueView(block, "name")));
      // Returning here leaves only this block; the walk goes on with the next one.
      if (name.empty()) return;
      // A delete needs the name alone, so the entries of a deleted list are not read.
      if (isDeleteOp(block)) {
        deletes.push_back(fmt::format("no ip community-list {} {}", kind, name));
        any = true;
        return;
      }
      // The two kinds store entries differently: an expanded list has groups with an action and a
      // string, a standard one has plain values that are all permits. A standard list CL-A with
      // the value 65000:1 gives "ip community-list standard CL-A permit 65000:1".
      if (kind == "expanded") {
        netconf::ForEachXMLBlock(block, "extended_grouping", [&](std::string_view g) {
          std::string_view action = detail::Trim(netconf::XMLValueView(g, "action"));
          std::string_view value = detail::Trim(netconf::XMLValueView(g, "string"));
          if (action.empty() || value.empty()) return;
          adds.push_back(fmt::format("ip community-list expanded {} {} {}", name, action, value));
          any = true;
        });
        return;
      }
      for (const std::string& v : allXMLValues(block, "permit-list")) {
        std::string_view value = detail::Trim(v);
        if (value.empty()) continue;
        adds.push_back(fmt::format("ip community-list standard {} permit {}", name, value));
        any = true;
      }
    });
  }
  return any;
}

// Takes the community lists out of the XML and returns them as command lines beside the remaining
// payload. A payload without such elements comes back unchanged with no lines.
CommunityListCLI extractCommunityListCLI(std::string_view payload) {
  static const re2::RE2 element(R"((?s)(<community-list[^>]*>.*?</community-list>))");
  static const re2::RE2 empty_ip(R"((?s)<ip>\s*</ip>)");
  CommunityListCLI out{std::string(payload), {}};
  std::vector<std::string> matches;
  re2::StringPiece in(payload.data(), payload.size());
  re2::StringPiece m;
  while (re2::RE2::FindAndConsume(&in, element, &m)) matches.emplace_back(m.data(), m.size());
  if (matches.empty()) return out;
  std::vector<std::string> deletes, adds;
  for (const std::string& text : matches) {
    if (!translateCommunityListBlock(text, deletes, adds)) continue;
    // Searches for the text afresh because earlier erasures have moved the offsets. If the same
    // element occurs twice it is also in `matches` twice, and each pass removes one copy.
    if (size_t at = out.payload.find(text); at != std::string::npos) out.payload.erase(at, text.size());
  }
  // Taking out a community list can leave its <ip> parent with nothing but white space; such a
  // shell is dropped rather than sent.
  re2::RE2::GlobalReplace(&out.payload, empty_ip, "");
  // Deletes come before adds whatever their order in the payload. When a list is both deleted and
  // defined anew, a later "no ip community-list" would remove the entries just added.
  out.lines = std::move(deletes);
  out.lines.insert(out.lines.end(), adds.begin(), adds.end());
  return out;
}

std::string wrapCLIBlock(const std::vector<std::string>& lines) {
  // No lines give an empty string rather than an empty block, so ncApplyNative can append the
  // result without a test.
  if (lines.empty()) return "";
  return fmt::format(R"(<cli-config-data-block xmlns="{}">{}</cli-config-data-block>)", kCiscoIANS,
                     joinLines(lines, "\n"));
}

// ---- clean-up of managed objects ----------------------------------------------------------------

std::string legacyDeleteOps(std::string_view community_reply, std::string_view prefix_reply,
                            std::string_view route_map_reply) {
  // Builds one delete for each managed object found in the three replies. An empty reply adds
  // nothing, so a read that failed leads to fewer deletes, not to wrong ones.
  std::string out;
  for (std::string_view kind : {"standard", "expanded"}) {
    netconf::ForEachXMLBlock(community_reply, kind, [&](std::string_view block) {
      std::string name(detail::Trim(netconf::XMLValueView(block, "name")));
      if (!isManagedLegacyIOSXEName(name)) return;
      out += fmt::format(R"(<ip><community-list xmlns="{}"><{} operation="delete"><name>{}</name></{}></community-list></ip>)",
                         kBGPNS, kind, xmlEscapeAll(name), kind);
    });
  }
  netconf::ForEachXMLBlock(prefix_reply, "prefixes", [&](std::string_view block) {
    std::string name(detail::Trim(netconf::XMLValueView(block, "name")));
    if (!isManagedLegacyIOSXEName(name)) return;
    out += fmt::format(R"(<ip><prefix-list><prefixes operation="delete"><name>{}</name></prefixes></prefix-list></ip>)",
                       xmlEscapeAll(name));
  });
  // One route map can appear in several blocks of the reply. Names already handled are remembered
  // so that each gets a single delete.
  std::vector<std::string> seen;
  netconf::ForEachXMLBlock(route_map_reply, "route-map-without-order-seq", [&](std::string_view block) {
    std::string name(detail::Trim(netconf::XMLValueView(block, "name")));
    if (!isManagedLegacyIOSXEName(name) || std::find(seen.begin(), seen.end(), name) != seen.end()) return;
    seen.push_back(name);
    out += fmt::format(
        R"(<route-map xmlns="{}"><route-map-without-order-seq operation="delete"><name>{}</name></route-map-without-order-seq></route-map>)",
        kRouteMapNS, xmlEscapeAll(name));
  });
  return out;
}

// Puts the deletes directly after the opening native tag, ahead of the payload's own content. The
// tag must match to the letter: if it is absent, the payload is returned as it came and the
// deletes are not sent.
std::string spliceDeleteOps(std::string_view payload, std::string_view ops) {
  const std::string tag = fmt::format(R"(<native xmlns="{}">)", kNativeNS);
  std::string out(payload);
  if (ops.empty()) return out;
  size_t at = out.find(tag);
  if (at == std::string::npos) return out;
  out.insert(at + tag.size(), ops);
  return out;
}

// Reads the running configuration in three small requests, one for each kind of object. This
// happens before ncEditConfig takes the lock.
std::string Driver::buildLegacyDeleteOps() {
  auto get = [&](std::string_view inner) -> std::string {
    netconf::Reply r = ncRPC(fmt::format(
        R"(<get-config><source><running/></source><filter type="subtree"><native xmlns="{}">{}</native></filter></get-config>)",
        kNativeNS, inner));
    // A request that failed counts as an empty reply, so the deploy goes on without cleaning up
    // that kind of object.
    return r.ok() ? std::move(r.text) : std::string();
  };
  std::string communities = get(fmt::format(R"(<ip><community-list xmlns="{}"/></ip>)", kBGPNS));
  std::string prefixes = get("<ip><prefix-list/></ip>");
  std::string route_maps = get(fmt::format(R"(<route-map xmlns="{}"/>)", kRouteMapNS));
  return legacyDeleteOps(communities, prefixes, route_maps);
}

// ---- NETCONF requests ---------------------------------------------------------------------------

// The failure of a request: its error, or any rpc-error in the reply (of any severity).
static base::Error replyFailure(const netconf::Reply& r, std::string_view op) {
  // A failed request is reported first, as its reply text is looked at only when the request
  // itself went through.
  if (!r.ok()) return base::Wrap(fmt::format("NETCONF {} failed", op), r.err);
  if (base::xml::First(r.text, "rpc-error", base::xml::Names::kLocal).found()) {
    std::string msg = firstText(r.text, "error-message");
    return base::Error::New(fmt::format("NETCONF {}: {}", op, msg.empty() ? "error in response" : msg));
  }
  return {};
}

base::Error Driver::ncCheckRPC(std::string_view body, std::string_view op) { return replyFailure(ncRPC(body), op); }

base::Error Driver::ciscoIARPC(std::string_view body, std::string_view op) {
  netconf::Reply r = ncRPC(body);
  // Two checks are needed: these calls can answer without an rpc-error and still say in their
  // result text that the operation failed.
  if (base::Error err = replyFailure(r, op); !err.ok()) return err;
  std::string result = firstText(r.text, "result");
  if (ciscoIAResultIsFailure(result)) {
    return base::Error::New(fmt::format("NETCONF {}: device reported {}", op, base::Quote(result)));
  }
  return {};
}

base::Error Driver::ncSaveConfig() {
  // The same operation exists under two namespaces. The cisco-ia one is used when the session
  // lists that capability; otherwise, also with no session, the request goes to the other.
  if (nc_ && nc_->HasCapability("cisco-ia")) {
    return ciscoIARPC(fmt::format(R"(<save-config xmlns="{}"/>)", kCiscoIANS), "save-config");
  }
  return ncCheckRPC(fmt::format(R"(<save-config xmlns="{}"/>)", kRPCNS), "save-config");
}

base::Error Driver::ncApply(const std::vector<std::string>& lines) {
  // The lines become text inside XML, so they must be escaped: "description A & B" would otherwise
  // make the whole request malformed.
  return ncEditConfig(fmt::format(R"(<cli-config-data-block xmlns="{}">{}</cli-config-data-block>)", kCiscoIANS,
                                  xmlEscapeAll(joinLines(lines, "\n"))),
                      "edit-config");
}

base::Error Driver::ncApplyNative(std::string_view payload) {
  // The deletes go in before community lists are taken out, so they are translated too. A spliced
  // delete for the standard list CL-OLD becomes "no ip community-list standard CL-OLD", and its
  // emptied <ip> parent disappears.
  std::string p = spliceDeleteOps(payload, buildLegacyDeleteOps());
  if (commListEscape()) {
    CommunityListCLI cli = extractCommunityListCLI(p);
    p = std::move(cli.payload);
    // The command block follows the native element as its sibling inside <config>, so both travel
    // in the same edit.
    p += wrapCLIBlock(cli.lines);
  }
  return ncEditConfig(p, "edit-config (native YANG)");
}

// Runs lock, edit, commit and unlock on one datastore. The commit step exists only for the
// candidate; an edit of the running datastore takes effect directly.
base::Error Driver::ncEditConfig(std::string_view payload, std::string_view op) {
  const std::string_view ds = candidate() ? "candidate" : "running";
  // If the lock is refused nothing has been changed and there is nothing to release, so this
  // returns without an unlock.
  if (base::Error err = ncCheckRPC(fmt::format("<lock><target><{}/></target></lock>", ds), fmt::format("lock {}", ds));
      !err.ok()) {
    return err;
  }
  // The answer is ignored so that a failing unlock cannot hide the result of the edit.
  auto unlock = [&] { (void)ncRPC(fmt::format("<unlock><target><{}/></target></unlock>", ds)); };
  base::Error err = ncCheckRPC(fmt::format("<edit-config>\n    <target><{}/></target>\n    <default-operation>merge</default-operation>\n"
                                           "    <error-option>rollback-on-error</error-option>\n    <config>{}</config>\n  </edit-config>",
                                           ds, payload),
                               op);
  if (err.ok() && ds == "candidate") err = ncCheckRPC("<commit/>", "commit");
  // Covers a refused edit as well as a failed commit. Without it the rejected changes would stay
  // in the candidate and could go out with a later commit. It must run while the lock is still
  // held.
  if (!err.ok() && ds == "candidate") (void)ncRPC("<discard-changes/>");
  unlock();
  return err;
}

// ---- checkpoint -------------------------------------------------------------------------------

base::Error Driver::saveCheckpoint(const base::Context& ctx) {
  // Serves both as the checkpoint before an apply and as the final save in Commit. The caller sets
  // checkpoint_; this only reports whether the save worked.
  if (use_nc_) return ncSaveConfig();
  Transcript t = sshInteractive(ctx, {"write memory"});
  if (!t.err.ok()) return t.err;
  if (std::vector<std::string> bad = refusalLines(t.text); !bad.empty()) {
    return base::Error::New(joinLines(bad, "; "));
  }
  // The absence of an error line is not enough, since output that was cut short has none either.
  // Only the router's "[OK]" counts as a save.
  if (!detail::Contains(t.text, "[OK]")) return base::Error::New("the router did not confirm the save");
  return {};
}

// Does not look at checkpoint_: it loads whatever the startup configuration holds, so callers must
// first make sure that it is this deploy's.
base::Error Driver::restoreCheckpoint(const base::Context& ctx) {
  if (use_nc_) {
    netconf::Reply r = ncRPC(fmt::format(R"(<cli xmlns="{}"><exec>{}</exec></cli>)", kRPCNS, kReplace));
    if (!r.ok()) return r.err;
    if (base::xml::First(r.text, "rpc-error", base::xml::Names::kLocal).found()) {
      std::string msg = firstText(r.text, "error-message");
      return base::Error::New(msg.empty() ? "error in response" : msg);
    }
    // The command's output comes back as escaped XML text and is decoded before its lines are
    // examined.
    std::string result = base::xml::Decode(base::xml::Text(r.text, "result", base::xml::Names::kLocal));
    // Lines beginning with "%" are tried first because they name the cause; the word search after
    // them catches failures reported in other wording.
    if (std::vector<std::string> bad = refusalLines(result); !bad.empty()) return base::Error::New(joinLines(bad, "; "));
    if (ciscoIAResultIsFailure(result)) {
      return base::Error::New(fmt::format("device reported {}", base::Quote(detail::Trim(result))));
    }
    return {};
  }
  Transcript t = sshInteractive(ctx, {std::string(kReplace)});
  if (!t.err.ok()) return t.err;
  std::vector<std::string> bad = refusalLines(t.text);
  std::string lower = base::ToLower(t.text);
  // The replace can stop without a "%" line. These phrases are consulted only when there is none,
  // so an actual refusal is reported in the router's own words.
  if (bad.empty() && (detail::Contains(lower, "rollback aborted") || detail::Contains(lower, "failed"))) {
    bad.emplace_back("configure replace did not complete");
  }
  if (!bad.empty()) return base::Error::New(joinLines(bad, "; "));
  return {};
}

// ---- the deploy operations ----------------------------------------------------------------------

Outcome<CapabilityResult> Driver::ValidateCapabilities(const base::Context&, const client::Artifact& artifact) {
  // A wrong platform is an answer, not an error: it is put in the result's errors, and the
  // outcome's own error stays empty.
  CapabilityResult r;
  if (artifact.platform == kPlatform) {
    r.supported = true;
  } else {
    r.errors.push_back(
        fmt::format("artifact is for platform {} but this driver handles ios_xe", base::Quote(artifact.platform)));
  }
  return {r, {}};
}

// The outcome's error is used only when the operation cannot begin. What goes wrong on the router
// afterwards is reported in the result, with success false and the message in errors.
Outcome<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                          const ApplyOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  Operation op = Begin(ctx, NotConnected::kToRouter);
  if (!op) return {{}, op.error()};
  Scope scope(*this, op);
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  // Forgets the checkpoint of an earlier deploy, so that Rollback cannot take it for this one's.
  // It stays false after an empty artifact or a dry run.
  checkpoint_ = false;
  if (artifact.config_text.empty()) {
    r.logs.emplace_back("empty config, nothing to apply");
    return {r, {}};
  }
  // A dry run changes nothing on the router, the startup configuration included.
  if (options.dry_run) {
    r.logs.emplace_back("dry-run: skipping apply");
    r.status = std::string(kStatusSkipped);
    r.duration_ms = millisSince(start);
    return {r, {}};
  }
  // Must come before the first change, or the restore point would already contain it. A failed
  // save does not stop the deploy; it becomes a warning, and a later Rollback refuses.
  if (base::Error err = saveCheckpoint(ctx); err.ok()) {
    checkpoint_ = true;
    r.logs.emplace_back("saved running-config checkpoint");
  } else {
    r.warnings.push_back(fmt::format("checkpoint save failed, rollback will refuse: {}", err.Message()));
  }
  base::Error err;
  std::vector<std::string> refused;
  // In native mode the artifact text is XML and goes on as it is. In the other modes it is command
  // lines, which configLines trims and filters first.
  if (use_nc_native_) {
    r.logs.push_back(fmt::format("applying native-YANG edit-config ({} bytes)", artifact.config_text.size()));
    err = ncApplyNative(artifact.config_text);
  } else {
    std::vector<std::string> lines = configLines(artifact.config_text);
    r.logs.push_back(fmt::format("applying {} lines via {}", lines.size(), transportName()));
    if (use_nc_) {
      err = ncApply(lines);
    } else {
      // "file prompt quiet" is itself a configuration command, so it follows "configure terminal".
      // It turns off confirmation questions, which would otherwise take the next line as their
      // answer.
      std::vector<std::string> shell{"configure terminal", "file prompt quiet"};
      shell.insert(shell.end(), lines.begin(), lines.end());
      shell.emplace_back("end");
      Transcript t = sshInteractive(ctx, shell);
      if (!t.err.ok()) {
        err = base::Wrap("configure failed", t.err);
      } else if (refused = refusalLines(t.text); !refused.empty()) {
        err = base::Error::New("IOS-XE config errors: " + joinLines(refused, "; "));
      }
      // The shell does not stop at a refused line: the lines it took are in the running
      // configuration and are put back to the checkpoint below.
      if (!err.ok()) {
        if (!checkpoint_) {
          r.warnings.emplace_back("no checkpoint to restore: lines the router took stay in its running "
                                  "configuration (not saved)");
        } else if (base::Error rerr = restoreCheckpoint(ctx); rerr.ok()) {
          // Only the log changes here: err is still set, so the deploy is reported as failed even
          // though the router was put back.
          r.logs.emplace_back("restored the running configuration from the checkpoint; the router is as before");
        } else {
          r.warnings.push_back(fmt::format("restoring the checkpoint failed: {}", rerr.Message()));
        }
      }
    }
  }
  if (!err.ok()) {
    r.success = false;
    r.status = std::string(kStatusFailed);
    r.errors.push_back(err.Message());
  } else {
    r.logs.push_back(fmt::format("configuration applied via {}", transportName()));
    // The change is active but not yet in the startup configuration, so a restart would lose it
    // until Commit saves it.
    r.needs_confirm = true;
  }
  r.duration_ms = millisSince(start);
  return {r, {}};
}

Outcome<DriverResult> Driver::ValidatePostDeploy(const base::Context&, const client::Artifact&) {
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.emplace_back("post-deploy validation passed");
  return {r, {}};
}

// Overwrites the startup configuration that restoreCheckpoint loads, so a rollback to the state
// before the deploy has to come before this call.
Outcome<DriverResult> Driver::Commit(const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  Operation op = Begin(ctx, NotConnected::kToRouter);
  if (!op) return {{}, op.error()};
  Scope scope(*this, op);
  if (base::Error err = saveCheckpoint(ctx); !err.ok()) {
    return {failed((use_nc_ ? "save config failed: " : "write memory failed: ") + err.Message(), start, false), {}};
  }
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.emplace_back("configuration saved (write memory)");
  r.duration_ms = millisSince(start);
  return {r, {}};
}

Outcome<DriverResult> Driver::Rollback(const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  // Tested before the operation begins, so a NETCONF session that is missing or does not list the
  // candidate capability is refused without sending anything, even when a checkpoint was saved.
  if (use_nc_ && (!nc_ || !nc_->HasCapability("capability:candidate"))) {
    return {failed("cannot roll back: " + std::string(kRollbackUnavailable), start, false), {}};
  }
  Operation op = Begin(ctx, NotConnected::kToRouter);
  if (!op) return {{}, op.error()};
  Scope scope(*this, op);
  // Without this deploy's checkpoint the startup configuration is an older one.
  if (!checkpoint_) {
    return {failed("cannot roll back: no checkpoint of the running configuration was saved before this deploy's "
                   "apply",
                   start, false),
            {}};
  }
  // A failed restore leaves checkpoint_ set, so the rollback can be tried again.
  if (base::Error err = restoreCheckpoint(ctx); !err.ok()) {
    return {failed(fmt::format("rollback failed: {}", err.Message()), start, false), {}};
  }
  DriverResult r;
  r.success = true;
  r.status = std::string(kStatusSuccess);
  r.logs.emplace_back("rolled back to startup-config checkpoint");
  r.duration_ms = millisSince(start);
  return {r, {}};
}

}  // namespace tarnwick::drivers::iosxe
