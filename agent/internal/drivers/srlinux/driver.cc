/*
 * Applies deploy artifacts to a router as gNMI Sets, reads back what was applied, and collects the
 * router's health, state and configuration. Connect has to come first: it fills the target, the
 * login and the client that the other operations use, and without a client reads and Sets answer
 * with the not-connected error. Reads go through one private get, whose result separates a failed
 * call from a reply without a value. ParseSrlArtifact serves both the apply and the read-back, and
 * it keeps update values as raw text so that they can be sent exactly as written.
 */
#include "agent/internal/drivers/srlinux/driver.h"

#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/client/client.h"
#include "agent/internal/drivers/router_tls.h"
#include "agent/internal/drivers/srlinux/internal.h"
#include "agent/internal/transport/http.h"

namespace tarnwick::drivers::srlinux {
namespace {

using base::Error;

// ---- artifact text: raw value spans ----

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the JSON value starting at `i` of text already known to be valid JSON.
size_t skipValue(std::string_view s, size_t i) {
  // The character after a backslash is stepped over, so an escaped quote does not end the string.
  // For "a\"b" with its outer quotes, the closing quote is at index 5 and the result is 6. The
  // index must lie inside the text, since the first character is read unchecked.
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  }
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because valid JSON always closes them
    // in matching order.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        // Strings are jumped over whole so that brackets inside them are not counted; the -1
        // offsets the loop's own increment. In {"a":"}"} the brace at index 6 is skipped, the one
        // at index 8 brings depth to 0, and the result is 9.
        i = skipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // What remains is a number, true, false or null, which has no closing mark and runs up to the
  // next delimiter or blank.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// Calls fn(key, raw value) for each member of the object starting at `i`.
template <class Fn>
void forEachMember(std::string_view s, size_t i, Fn fn) {
  i = skipSpace(s, i + 1);  // past "{"
  while (i < s.size() && s[i] != '}') {
    size_t kend = skipValue(s, i);
    // The key is parsed as JSON so that its escapes are decoded, while the value is passed on
    // untouched. In {"a" : 1} the key ends at 4, the colon is at 5, the value spans 7 to 8, and fn
    // gets a and 1. A repeated key calls fn each time.
    std::string key = nlohmann::json::parse(s.substr(i, kend - i)).get<std::string>();
    i = skipSpace(s, kend) + 1;  // past ":"
    i = skipSpace(s, i);
    size_t vend = skipValue(s, i);
    fn(key, s.substr(i, vend - i));
    i = skipSpace(s, vend);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
}

// The first character settles the type because the text has already passed as valid JSON; digits
// and a minus sign fall to the default.
std::string_view typeName(char first) {
  switch (first) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// Uses the steady clock, so a change of the system time during an operation cannot distort the
// duration.
int64_t sinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The element name of a path's last element text: up to its first "[".
std::string elementName(std::string_view last) { return std::string(last.substr(0, last.find('['))); }

}  // namespace

// Validation comes first because the span scanners above check little themselves and would misread
// broken text. Top-level keys other than "updates" and "deletes" are ignored.
base::Result<SrlArtifact> ParseSrlArtifact(std::string_view text) {
  if (!nlohmann::json::accept(text)) {
    // Accept only says yes or no, so the text is parsed a second time to obtain the library's
    // message with the place of the fault.
    try {
      nlohmann::json ignored = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(Error::New(e.what()));
    }
    return base::Fail(Error::New("invalid JSON"));
  }
  size_t start = skipSpace(text, 0);
  if (text[start] != '{') {
    return base::Fail(base::Errorf("cannot unmarshal {} into srlinux artifact", typeName(text[start])));
  }
  SrlArtifact out;
  Error err;
  forEachMember(text, start, [&](const std::string& key, std::string_view raw) {
    // forEachMember cannot be stopped early, so later members are passed over once an error is
    // set, and the first error is the one reported.
    if (!err.ok()) return;
    if (key == "updates") {
      // In valid JSON a value starting with n can only be null, which is treated like an absent
      // member.
      if (raw[0] == 'n') return;
      if (raw[0] != '{') {
        err = base::Errorf("cannot unmarshal {} into field updates of type object", typeName(raw[0]));
        return;
      }
      // A repeated "updates" member replaces the earlier one instead of merging with it. Within
      // one object a repeated path likewise keeps its last value. The values are copied, so the
      // artifact does not depend on the input text staying alive.
      out.updates.clear();
      forEachMember(raw, 0, [&](const std::string& path, std::string_view value) { out.updates[path] = std::string(value); });
    } else if (key == "deletes") {
      if (raw[0] == 'n') return;
      nlohmann::json list = nlohmann::json::parse(raw);
      if (!list.is_array()) {
        err = base::Errorf("cannot unmarshal {} into field deletes of type list", typeName(raw[0]));
        return;
      }
      out.deletes.clear();
      for (const nlohmann::json& p : list) {
        if (!p.is_string()) {
          err = Error::New("cannot unmarshal a non-string into field deletes of type list of strings");
          return;
        }
        out.deletes.push_back(p.get<std::string>());
      }
    }
  });
  if (!err.ok()) return base::Fail(err);
  return out;
}

Driver::Driver() : BaseDriver(std::string(kPlatform)) {}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

// The target and login are stored before anything can fail, and port 0 is replaced by the default
// gNMI port. The trust roots are read at this moment, so a bundle path set later does not affect
// this client. Bad roots or a refused address come back as an error here.
Error Driver::Connect(const base::Context&, const Target& target, const AuthProfile& auth) {
  target_ = target;
  if (target_.port == 0) target_.port = kDefaultGNMIPort;
  auth_ = auth;
  auto roots = transport::TrustRootsPEM(RouterCABundle());
  if (!roots) {
    return base::Wrap(fmt::format("gnmi dial {}:{}", target_.host, target_.port), roots.error());
  }
  auto gc = GNMIClient::Dial(target_.host, target_.port, auth_.username, auth_.password, *roots);
  if (!gc) return gc.error();
  gc_ = std::move(*gc);
  return Error();
}

// Can be called repeatedly or without a connection. The client is dropped even when Close fails;
// its error is still returned.
Error Driver::Disconnect(const base::Context&) {
  if (!gc_) return Error();
  Error err = gc_->Close();
  gc_.reset();
  return err;
}

// Callers have two things to test: the result, for a failed call, and the optional inside it, for
// a reply that carried no value.
base::Result<std::optional<std::string>> Driver::get(const base::Context& ctx, std::string_view path,
                                                     std::string_view type) {
  if (!gc_) return base::Fail(ErrNotConnected());
  return gc_->GetJSON(ctx, path, type);
}

base::Result<std::optional<std::string>> Driver::DebugGetJSON(const base::Context& ctx, std::string_view path,
                                                              std::string_view type) {
  return get(ctx, path, type);
}

// A platform mismatch is an answer in the result's errors, not a failure of the call.
Outcome<CapabilityResult> Driver::ValidateCapabilities(const base::Context&, const client::Artifact& artifact) {
  CapabilityResult r;
  if (artifact.platform == kPlatform) {
    r.supported = true;
  } else {
    r.errors.push_back(fmt::format("artifact is for platform {} but this driver handles {}", base::Quote(artifact.platform),
                                   kPlatform));
  }
  return {r, {}};
}

Outcome<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                          const ApplyOptions& options) {
  auto start = std::chrono::steady_clock::now();
  DriverResult r{.success = true, .status = std::string(kStatusSuccess)};
  auto art = ParseSrlArtifact(artifact.config_text);
  if (!art) {
    return {{}, NewDriverError(kCategoryParse, fmt::format("parse srlinux artifact: {}", art.error().Message()))};
  }
  // Checked before dry_run, so an empty artifact reports success even in a dry run. Neither of
  // these two branches needs a connection; only a real Set looks at gc_.
  if (art->updates.empty() && art->deletes.empty()) {
    r.logs.push_back("empty artifact, nothing to apply");
  } else if (options.dry_run) {
    r.status = std::string(kStatusSkipped);
    r.logs.push_back(fmt::format("dry-run: {} update(s), {} delete(s) not applied", art->updates.size(),
                                 art->deletes.size()));
  } else {
    Error err = gc_ ? gc_->SetJSON(ctx, art->updates, art->deletes) : ErrNotConnected();
    if (!err.ok()) return {{}, NewDriverError(kCategoryLoad, err.Message())};
    r.logs.push_back(fmt::format("gnmi Set applied ({} update path(s), {} delete path(s))", art->updates.size(),
                                 art->deletes.size()));
  }
  r.duration_ms = sinceMs(start);
  return {r, {}};
}

// Touches neither client nor router, so it answers the same with or without a connection.
Outcome<DriverResult> Driver::Commit(const base::Context&) {
  return {DriverResult{.success = true,
                       .status = std::string(kStatusSuccess),
                       .logs = {"gnmi Set is atomic; nothing to commit separately"}},
          {}};
}

// Stops at the first path that fails. An artifact that does not parse counts as success with a log
// line, and only update paths are read, so an artifact with deletes alone verifies 0 paths.
Outcome<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx, const client::Artifact& artifact) {
  DriverResult r{.success = true, .status = std::string(kStatusSuccess)};
  auto art = ParseSrlArtifact(artifact.config_text);
  if (!art) {
    r.logs.push_back("no parseable artifact to validate");
    return {r, {}};
  }
  // A failed check is reported inside the result, leaving the outcome's own error empty.
  auto fail = [&](std::string line) {
    r.success = false;
    r.status = std::string(kStatusFailed);
    r.errors.push_back(std::move(line));
    return Outcome<DriverResult>{r, {}};
  };
  for (const auto& [path, value] : art->updates) {
    auto got = get(ctx, path, "config");
    if (!got) return fail(fmt::format("post-deploy read of {} failed: {}", path, got.error().Message()));
    // Tests that something is present at the path; the content is not compared with the value that
    // was sent.
    if (*got && !(*got)->empty() && **got != "{}") continue;
    // A list entry holding nothing but its keys reads back empty at its own path: look for it
    // in its parent's list instead.
    std::map<std::string, std::string> keys;
    if (auto parsed = ParseGNMIPath(path); parsed && !parsed->empty()) keys = parsed->back().keys;
    bool landed = false;
    // For group[group-name=LEAF] with the body {"group-name":"LEAF"}, the BGP parent is read and
    // searched for a "group" entry with that key. If the parent read fails or gives no value,
    // landed stays false.
    if (KeyOnlyBody(value, keys)) {
      auto [parent, last] = SplitParent(path);
      auto parent_doc = get(ctx, parent, "config");
      landed = parent_doc && *parent_doc && EntryPresent(**parent_doc, elementName(last), keys);
    }
    if (!landed) return fail(fmt::format("config did not land: {} is empty after deploy", path));
  }
  r.logs.push_back(fmt::format("post-deploy verified {} config path(s) present", art->updates.size()));
  return {r, {}};
}

// Health depends only on whether the read succeeds. A failed read gives an unhealthy result with
// the message, not a failed outcome.
Outcome<HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  HealthResult h;
  auto got = get(ctx, "/system/information", "state");
  if (!got) {
    h.errors.push_back(got.error().Message());
    return {h, {}};
  }
  h.router_facts["platform"] = std::string(kPlatform);
  h.router_facts["host"] = target_.host;
  if (*got && !(*got)->empty()) {
    std::string version;
    Reader r(**got);
    r.object("reply", [&](std::string_view k) {
      if (k == "version") version = r.text(k);
      else r.skip();
    });
    // The version is a bonus fact: it is left out when the reply does not read through to its end,
    // and the router still counts as healthy.
    if (r.finish() && !version.empty()) h.router_facts["version"] = version;
  }
  h.healthy = true;
  return {h, {}};
}

Outcome<std::string> Driver::GetRunningConfig(const base::Context& ctx, const ManagedScope&) {
  auto got = get(ctx, "/", "config");
  if (!got) return {{}, got.error()};
  // A reply without a value becomes an empty string here, whereas PullConfig treats the same case
  // as an error.
  return {got->value_or(""), {}};
}

Outcome<DeviceState> Driver::CollectState(const base::Context& ctx, const ManagedScope&) {
  DeviceState st;
  st.collected_at = nowRFC3339();
  st.platform = std::string(kPlatform);
  // Puts a failure into the reply instead of returning early, so one failing path does not prevent
  // the remaining reads. All six replies are gathered before fillState turns them into the state.
  auto read = [&](std::string_view path, std::string_view type) {
    StateReplies::Reply r;
    auto got = get(ctx, path, type);
    if (!got) r.error = got.error().Message();
    else r.json = std::move(*got);
    return r;
  };
  StateReplies r;
  r.chassis = read("/platform/chassis", "state");
  r.system = read("/system/information", "state");
  r.interfaces = read("/interface", "all");
  r.network_instance = read("/network-instance", "config");
  r.bgp = read("/network-instance[name=default]/protocols/bgp", "all");
  r.routing_policy = read("/routing-policy", "all");
  fillState(st, r);
  return {std::move(st), {}};
}

Outcome<DiscoveredConfig> Driver::PullConfig(const base::Context& ctx) {
  DiscoveredConfig out;
  out.platform = std::string(kPlatform);
  out.collected_at = nowRFC3339();
  auto got = get(ctx, "/", "config");
  if (!got) return {std::move(out), base::Wrap("gnmi get config", got.error())};
  if (!*got || (*got)->empty()) return {std::move(out), Error::New(std::string(kNoPayload))};
  // Stored before decoding, so a caller still receives the raw text when the configuration cannot
  // be parsed. The helper returns the reason for failure, and an empty string means success.
  out.raw_config = std::move(**got);
  std::string why = fillPulledConfig(out, out.raw_config);
  if (!why.empty()) return {std::move(out), base::Wrap(std::string(kNotParsed), Error::New(why))};
  return {std::move(out), {}};
}

}  // namespace tarnwick::drivers::srlinux
