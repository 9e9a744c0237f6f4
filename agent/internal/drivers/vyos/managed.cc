// The artifact's configuration operations, the managed-object deletes computed from the
// running configuration (set lines or the API's JSON tree), and the command lines the SSH path
// sends.
#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "agent/internal/base/codec.h"
#include "agent/internal/base/text.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/drivers/vyos/readers.h"

namespace tarnwick::drivers::vyos {
namespace {

// The running configuration as the API's JSON tree, when it is one.
std::optional<nlohmann::json> jsonTree(std::string_view running) {
  std::string_view t = base::TrimSpace(running);
  // Set lines don't start with a brace, so they skip the parse. Text that starts with one but
  // fails to parse also gives nullopt, and the two readers of the running configuration then go
  // through it as set lines.
  if (!t.starts_with("{")) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(t, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Walks all nested objects, since references can sit at any depth, for example under a neighbor's
// address family. The "route-map" table under "policy" is keyed by name, so an "import" found
// there would be an object, which is neither a string nor an array and adds nothing.
void collectRouteMapRefs(const nlohmann::json& node, std::set<std::string>& refs) {
  if (!node.is_object()) return;
  if (auto rm = node.find("route-map"); rm != node.end() && rm->is_object()) {
    for (const char* dir : {"import", "export"}) {
      auto v = rm->find(dir);
      if (v == rm->end()) continue;
      if (v->is_string() && !v->get_ref<const std::string&>().empty()) refs.insert(v->get<std::string>());
      if (v->is_array()) {
        for (const auto& e : *v) {
          if (e.is_string() && !e.get_ref<const std::string&>().empty()) refs.insert(e.get<std::string>());
        }
      }
    }
  }
  if (auto call = node.find("call"); call != node.end() && call->is_string() &&
                                     !call->get_ref<const std::string&>().empty()) {
    refs.insert(call->get<std::string>());
  }
  for (const auto& [k, v] : node.items()) {
    (void)k;
    collectRouteMapRefs(v, refs);
  }
}

}  // namespace

std::vector<apiRequest> parseSetCommands(std::string_view text) {
  std::vector<apiRequest> ops;
  for (std::string_view raw : textread::Lines(text)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    apiRequest op;
    if (line.starts_with("set ")) {
      op.op = "set";
      op.path = parsePathFromSetCommand(line.substr(4));
    } else if (line.starts_with("delete ")) {
      op.op = "delete";
      op.path = parsePathFromSetCommand(line.substr(7));
    } else {
      continue;
    }
    // A command whose path comes out empty is dropped, so each returned operation has at least one
    // path word.
    if (!op.path.empty()) ops.push_back(std::move(op));
  }
  return ops;
}

// Matching is case-sensitive, and a match makes the route map a candidate for deletion in
// buildManagedDeleteOps, so a wider pattern here deletes more. "CUST-IMPORT" matches by its suffix
// alone.
bool isManagedRouteMap(std::string_view n) {
  if (n.empty()) return false;
  return n.starts_with("tarn-") || n.starts_with("RM-") || n.starts_with("TARN-") || n.starts_with("PEER-") ||
         n.ends_with("-IMPORT") || n.ends_with("-EXPORT");
}

// The patterns depend on the kind: "PL-X" is managed as a prefix list but not as a route map, and
// "tarn-x" is not managed as a community list.
bool isManagedName(std::string_view kind, std::string_view n) {
  if (n.empty()) return false;
  if (kind == "route-map") return isManagedRouteMap(n);
  if (kind == "prefix-list" || kind == "prefix-list6") {
    return n.starts_with("tarn-") || n.starts_with("PL-") || n.starts_with("TARN-");
  }
  if (kind == "community-list" || kind == "large-community-list") {
    return n.starts_with("tarn-cl-") || n.starts_with("CL-");
  }
  // Every non-empty as-path list name counts as managed; a kind not handled above has none.
  return kind == "as-path-list";
}

// The result has one list per entry of kManagedKinds, at the same index, even when nothing is
// found; buildManagedDeleteOps relies on that to get back from index to kind.
std::vector<std::vector<std::string>> enumerateManagedObjects(std::string_view running) {
  constexpr size_t kKinds = std::size(kManagedKinds);
  std::vector<std::vector<std::string>> out(kKinds);
  if (std::optional<nlohmann::json> tree = jsonTree(running)) {
    auto policy = tree->find("policy");
    if (policy == tree->end() || !policy->is_object()) return out;
    for (size_t k = 0; k < kKinds; ++k) {
      auto objs = policy->find(std::string(kManagedKinds[k]));
      if (objs == policy->end() || !objs->is_object()) continue;
      for (const auto& [name, v] : objs->items()) {
        (void)v;
        if (isManagedName(kManagedKinds[k], name)) out[k].push_back(name);
      }
    }
    return out;
  }
  std::vector<std::unordered_set<std::string>> seen(kKinds);
  for (std::string_view raw : textread::Lines(running)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("set ")) line.remove_prefix(4);
    if (!line.starts_with("policy")) continue;
    std::vector<std::string_view> f = splitFields(line);
    // With "set " gone, the words are policy, kind, name and at least one more: "policy route-map
    // RM-A rule 10" has its name at index 2.
    if (f.size() < 4 || f[0] != "policy") continue;
    for (size_t k = 0; k < kKinds; ++k) {
      if (f[1] != kManagedKinds[k]) continue;
      std::string name(f[2]);
      // An object usually spans many set lines, so only the first one adds its name.
      if (isManagedName(kManagedKinds[k], name) && seen[k].insert(name).second) out[k].push_back(std::move(name));
    }
  }
  return out;
}

// The names come back sorted and distinct, as they pass through a std::set; buildManagedDeleteOps
// needs that order for its binary search.
std::vector<std::string> referencedRouteMaps(std::string_view running) {
  std::set<std::string> refs;
  if (std::optional<nlohmann::json> tree = jsonTree(running)) {
    collectRouteMapRefs(*tree, refs);
    return {refs.begin(), refs.end()};
  }
  for (std::string_view raw : textread::Lines(running)) {
    std::string_view line = base::TrimSpace(raw);
    // A cheap text test that spares most lines the split into words.
    if (line.find("route-map") == std::string_view::npos && line.find(" call ") == std::string_view::npos) continue;
    std::vector<std::string_view> f = splitFields(line);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      // The direction word tells a reference from a definition: "route-map import RM-IN" refers to
      // RM-IN, while "policy route-map RM-IN rule 10" does not.
      if (f[i] == "route-map" && (f[i + 1] == "import" || f[i + 1] == "export") && i + 2 < f.size()) {
        std::string_view r = unquoteVyOS(f[i + 2]);
        if (!r.empty()) refs.emplace(r);
      } else if (f[i] == "call") {
        std::string_view r = unquoteVyOS(f[i + 1]);
        if (!r.empty()) refs.emplace(r);
      }
    }
  }
  return {refs.begin(), refs.end()};
}

std::vector<apiRequest> buildManagedDeleteOps(std::string_view running) {
  std::vector<std::vector<std::string>> managed = enumerateManagedObjects(running);
  std::vector<std::string> refs = referencedRouteMaps(running);
  std::vector<apiRequest> ops;
  for (size_t k = 0; k < managed.size(); ++k) {
    for (const std::string& name : managed[k]) {
      // Index 0 must be the route-map kind, so the order of kManagedKinds matters. A route map
      // still referenced in the running configuration is kept: with RM-A and RM-B managed and RM-A
      // referenced, only RM-B gets a delete.
      if (k == 0 && std::binary_search(refs.begin(), refs.end(), name)) continue;
      ops.push_back({"delete", {"policy", std::string(kManagedKinds[k]), name}});
    }
  }
  return ops;
}

// Drops a delete when the new operations set anything under the same object. Keys use just the
// first three path words, so setting "policy route-map RM-A rule 10 action permit" cancels the
// delete of "policy route-map RM-A".
std::vector<apiRequest> filterDeletesAlsoBeingSet(std::vector<apiRequest> deletes, const std::vector<apiRequest>& ops) {
  // Reads three path words unchecked, so both uses test the path size first.
  auto key = [](const apiRequest& r) { return r.path[0] + "|" + r.path[1] + "|" + r.path[2]; };
  std::unordered_set<std::string> set_keys;
  for (const apiRequest& op : ops) {
    if (op.op == "set" && op.path.size() >= 3) set_keys.insert(key(op));
  }
  std::erase_if(deletes, [&](const apiRequest& d) {
    return d.op == "delete" && d.path.size() >= 3 && set_keys.contains(key(d));
  });
  return deletes;
}

std::string renderCommandLine(const apiRequest& op) {
  std::string line = op.op;
  for (const std::string& w : op.path) {
    line += ' ';
    // Words are quoted one at a time so that the blanks between them still separate arguments. The
    // operation itself goes in unquoted and must be a plain word.
    line += base::ShellQuote(w);
  }
  return line;
}

// Lists all names of the kind, managed or not; a configuration given as set lines yields none.
std::vector<std::string> jsonPolicyNames(std::string_view tree, std::string_view kind) {
  std::vector<std::string> out;
  std::optional<nlohmann::json> j = jsonTree(tree);
  if (!j) return out;
  auto policy = j->find("policy");
  if (policy == j->end() || !policy->is_object()) return out;
  auto objs = policy->find(std::string(kind));
  if (objs == policy->end() || !objs->is_object()) return out;
  for (const auto& [name, v] : objs->items()) {
    (void)v;
    out.push_back(name);
  }
  return out;
}

}  // namespace tarnwick::drivers::vyos
