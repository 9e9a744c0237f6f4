/*
 * Turns the YAML configuration text into a Config and back. On the way in, each known key is
 * looked up in a table of readers, which store its value or throw; parse turns the throw into an
 * error with file, line and column, and fills the defaults last. On the way out, Marshal writes
 * the keys from a hand-written list, so a new key needs an entry both there and in the table, or a
 * rewrite would drop it. The Persist calls join the two: load, change one field, write the whole
 * record and swap it into place.
 */
#include "agent/internal/config/config.h"

#include <charconv>
#include <functional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/base/yaml.h"

namespace tarnwick::config {

namespace {

using base::BadYAMLValue;
using base::YAMLKindOf;
using base::YAMLQuoted;

// Null gives 0, which applyDefaults later replaces for the intervals. Only a plain decimal is
// taken: a quoted "4" counts as text and is refused.
void readInt(const std::string& key, const YAML::Node& n, int& out) {
  if (n.IsNull()) {
    out = 0;
    return;
  }
  if (n.IsScalar() && !YAMLQuoted(n)) {
    std::string_view s = n.Scalar();
    // std::from_chars accepts a leading minus but no plus, so the plus of "+5" is removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: for 1.5 the parser stops at the dot after reading 1, and the
    // value is refused instead of cut short.
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) {
      out = v;
      return;
    }
    // 99999999999 is made of digits but does not fit an int, so it gets a reason of its own.
    if (ec == std::errc::result_out_of_range) {
      throw BadYAMLValue{n.Mark(), fmt::format("{}: integer {} out of range", key, n.Scalar())};
    }
  }
  throw BadYAMLValue{n.Mark(), fmt::format("{}: cannot read {} as an integer", key, YAMLKindOf(n))};
}

// Compares exact spellings, so "True" matches and "tRUE" does not. No match gives nullopt, which
// the caller reports as a bad value instead of taking it as false.
std::optional<bool> boolWord(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// Null clears the value, which keeps "not set" apart from an explicit false. Quoted words are
// refused, as with integers.
void readOptBool(const std::string& key, const YAML::Node& n, std::optional<bool>& out) {
  if (n.IsNull()) {
    out.reset();
    return;
  }
  if (n.IsScalar() && !YAMLQuoted(n)) {
    if (auto b = boolWord(n.Scalar())) {
      out = *b;
      return;
    }
  }
  throw BadYAMLValue{n.Mark(), fmt::format("{}: cannot read {} as true or false", key, YAMLKindOf(n))};
}

// For a switch without an unset state: null reads as false, and bad values throw from readOptBool.
void readBool(const std::string& key, const YAML::Node& n, bool& out) {
  std::optional<bool> v;
  readOptBool(key, n, v);
  out = v.value_or(false);
}

using Reader = std::function<void(const std::string&, const YAML::Node&, Config&)>;

struct Field {
  const char* key;
  Reader read;
};

// The name serves both as the key in the file and as the member of Config, so the two must be
// spelled alike.
#define TEXT(name) {#name, [](const std::string& k, const YAML::Node& n, Config& c) { base::ReadYAMLText(k, n, c.name); }}
#define INT(name) {#name, [](const std::string& k, const YAML::Node& n, Config& c) { readInt(k, n, c.name); }}

// Every key of the record, in file order.
const std::vector<Field>& fields() {
  // Built once, on first use. The two truth values have lambdas written out, since one reads a
  // bool and the other an optional.
  static const std::vector<Field> kFields = {
      TEXT(core_url),
      TEXT(agent_id),
      TEXT(installation_id),
      TEXT(cert_file),
      TEXT(key_file),
      TEXT(ca_file),
      TEXT(agent_token),
      TEXT(auth_file),
      INT(router_refresh_interval_seconds),
      INT(poll_interval_seconds),
      INT(collection_interval_seconds),
      INT(collection_concurrency),
      TEXT(log_level),
      {"demo_mode", [](const std::string& k, const YAML::Node& n, Config& c) { readBool(k, n, c.demo_mode); }},
      TEXT(web_ui_bind),
      {"web_ui_remote_tunnel",
       [](const std::string& k, const YAML::Node& n, Config& c) { readOptBool(k, n, c.web_ui_remote_tunnel); }},
      TEXT(tunnel_broker_addr),
      TEXT(auth_jwks_url),
  };
  return kFields;
}

#undef TEXT
#undef INT

// Runs after all keys are read, so a missing key, a null and a zero or empty value end up alike. A
// collection_concurrency of zero is passed on as it is.
void applyDefaults(Config& c) {
  if (c.poll_interval_seconds <= 0) c.poll_interval_seconds = kDefaultPollIntervalSeconds;
  if (c.collection_interval_seconds <= 0) c.collection_interval_seconds = kDefaultCollectionIntervalSeconds;
  if (c.router_refresh_interval_seconds <= 0) c.router_refresh_interval_seconds = kDefaultRouterRefreshIntervalSeconds;
  if (c.auth_file.empty()) c.auth_file = kDefaultAuthFile;
  if (c.log_level.empty()) c.log_level = kDefaultLogLevel;
}

std::string position(const std::string& path, const YAML::Mark& m) {
  if (m.is_null()) return path;
  return fmt::format("{}:{}:{}", path, m.line + 1, m.column + 1);
}

base::Result<Config> parse(const std::string& path, const std::string& text) {
  Config cfg;
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file gives a null root, which skips both branches and leaves just the defaults.
    if (root.IsMap()) {
      std::set<std::string> seen;
      for (const auto& kv : root) {
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        for (const Field& f : fields()) {
          if (key != f.key) continue;
          // Only known keys are checked for repeats, and the mark is that of the second
          // occurrence.
          if (!seen.insert(key).second) throw BadYAMLValue{kv.first.Mark(), fmt::format("{}: key defined twice", key)};
          f.read(key, kv.second, cfg);
        }
      }
    } else if (!root.IsNull()) {
      throw BadYAMLValue{root.Mark(), fmt::format("cannot read {} as the configuration mapping", YAMLKindOf(root))};
    }
  } catch (const BadYAMLValue& e) {
    return base::Fail(base::Wrap("parsing config", base::Error::New(position(path, e.mark) + ": " + e.reason)));
  } catch (const YAML::Exception& e) {
    // Takes msg rather than what(), because what() already holds a position in the library's own
    // format.
    return base::Fail(base::Wrap("parsing config", base::Error::New(position(path, e.mark) + ": " + e.msg)));
  }
  applyDefaults(cfg);
  return cfg;
}

// Starts from the file as it is now, so edits made on disk since the process started survive the
// rewrite. The text in what is used for the error message alone.
base::Error persist(const std::string& path, const char* what, const std::function<void(Config&)>& set) {
  auto cfg = Load(path);
  if (!cfg) return base::Wrap(fmt::format("re-loading config to persist {}", what), cfg.error());
  set(*cfg);
  auto text = Marshal(*cfg);
  if (!text) return base::Wrap("marshaling config", text.error());
  // "<path>.tmp" in the same folder, fsync, rename, fsync of the folder: a crash leaves the old
  // file or the new one, never a truncated one (which would turn a claimed agent into a new one).
  // A configuration file that is a symbolic link stays one: the file it points to is rewritten,
  // through a temporary file beside it.
  const std::string target = base::ResolveLinks(path);
  // Mode 0600 because the record contains the agent token.
  base::Error err = base::AtomicWriteFileVia(target, target + ".tmp", *text, 0600);
  if (err.ok()) return err;
  // The failed step is recognised by the first word of the error, so this depends on base starting
  // its rename failures with "rename ".
  if (base::HasPrefix(err.Phrase(), "rename ")) return base::Wrap("renaming temp config into place", err);
  return base::Wrap("writing temp config", err);
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxConfigBytes);
  if (!text) return base::Fail(base::Wrap(fmt::format("reading config {}", path), text.error()));
  return parse(path, *text);
}

// The order of the calls below is the order in the file.
base::Result<std::string> Marshal(const Config& c) {
  return base::EmitYAML([&](YAML::Emitter& out) {
    out.SetNullFormat(YAML::LowerNull);
    out.SetBoolFormat(YAML::TrueFalseBool);
    // Texts are double-quoted: tokens may hold anything, and a quoted value never reads back as a
    // number, a truth value or null. A text that is not UTF-8 goes as "!!binary", which the
    // emitter keeps byte for byte (it would replace the bad bytes in a quoted text).
    auto text = [&](const char* k, const std::string& v) {
      out << YAML::Key << k << YAML::Value;
      base::WriteYAMLText(out, v);
    };
    // Written without quotes, since readInt refuses a quoted number; the truth values below are
    // plain for the same reason.
    auto integer = [&](const char* k, int v) { out << YAML::Key << k << YAML::Value << v; };
    out << YAML::BeginMap;
    text("core_url", c.core_url);
    text("agent_id", c.agent_id);
    text("installation_id", c.installation_id);
    text("cert_file", c.cert_file);
    text("key_file", c.key_file);
    text("ca_file", c.ca_file);
    text("agent_token", c.agent_token);
    text("auth_file", c.auth_file);
    integer("router_refresh_interval_seconds", c.router_refresh_interval_seconds);
    integer("poll_interval_seconds", c.poll_interval_seconds);
    integer("collection_interval_seconds", c.collection_interval_seconds);
    integer("collection_concurrency", c.collection_concurrency);
    text("log_level", c.log_level);
    out << YAML::Key << "demo_mode" << YAML::Value << c.demo_mode;
    text("web_ui_bind", c.web_ui_bind);
    out << YAML::Key << "web_ui_remote_tunnel" << YAML::Value;
    // Writing the effective value here would turn "not set" into a fixed true at the first token
    // refresh.
    if (c.web_ui_remote_tunnel) {
      out << *c.web_ui_remote_tunnel;
    } else {
      out << YAML::Null;
    }
    text("tunnel_broker_addr", c.tunnel_broker_addr);
    text("auth_jwks_url", c.auth_jwks_url);
    out << YAML::EndMap;
  });
}

base::Error PersistAgentToken(const std::string& path, const std::string& token) {
  // The label "token" appears in the error text in place of the key's name.
  return persist(path, "token", [&](Config& c) { c.agent_token = token; });
}

base::Error PersistCoreURL(const std::string& path, const std::string& url) {
  return persist(path, "core_url", [&](Config& c) { c.core_url = url; });
}

}  // namespace tarnwick::config
