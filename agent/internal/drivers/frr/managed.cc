// Agent-managed objects of a running configuration, the daemon list, and secret redaction.
#include <algorithm>

#include <fmt/format.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/frr/internal.h"
#include "agent/internal/drivers/frr/readers.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::frr {
namespace {

bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool isManagedPrefixList(std::string_view name) { return startsWithAny(name, {"tarn-", "PL-", "TARN-"}); }
bool isManagedCommunityList(std::string_view name) { return startsWithAny(name, {"tarn-cl-", "CL-"}); }

void addOnce(std::vector<std::string>& list, std::string_view name) {
  if (name.empty()) return;
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

// The kinds in purge order, with their "no" form.
struct Kind {
  std::vector<std::string> ManagedObjects::*list;
  const char* no_form;
  const char* label;  // how a missing object is named
};
constexpr Kind kKinds[] = {
    {&ManagedObjects::route_maps, "no route-map {}", "route-map {}"},
    {&ManagedObjects::ipv4_prefix_lists, "no ip prefix-list {}", "ip prefix-list {}"},
    {&ManagedObjects::ipv6_prefix_lists, "no ipv6 prefix-list {}", "ipv6 prefix-list {}"},
    {&ManagedObjects::standard_community_lists, "no bgp community-list standard {}", "bgp community-list standard {}"},
    {&ManagedObjects::expanded_community_lists, "no bgp community-list expanded {}", "bgp community-list expanded {}"},
    {&ManagedObjects::large_community_lists, "no bgp large-community-list standard {}", "bgp large-community-list {}"},
    {&ManagedObjects::as_path_lists, "no bgp as-path access-list {}", "bgp as-path access-list {}"},
};

// Words after which the rest of a line is secret; also any word ending "-password".
bool isSecretKeyword(std::string_view w) {
  return w == "password" || w.ends_with("-password") || w == "authentication-key" || w == "message-digest-key" ||
         w == "key-string";
}

}  // namespace

bool isManagedRouteMap(std::string_view name) {
  if (name.empty()) return false;
  return startsWithAny(name, {"tarn-", "RM-", "TARN-", "PEER-"}) || name.ends_with("-IMPORT") ||
         name.ends_with("-EXPORT");
}

ManagedObjects enumerateManagedObjects(std::string_view config) {
  ManagedObjects m;
  std::vector<std::string_view> w;
  for (std::string_view raw : textread::Lines(config)) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty() || t.front() == '!') continue;
    detail::SplitWords(t, w);
    if (w.size() < 2) continue;
    if (w[0] == "route-map") {
      if (isManagedRouteMap(w[1])) addOnce(m.route_maps, w[1]);
    } else if ((w[0] == "ip" || w[0] == "ipv6") && w.size() >= 3 && w[1] == "prefix-list") {
      if (isManagedPrefixList(w[2])) addOnce(w[0] == "ip" ? m.ipv4_prefix_lists : m.ipv6_prefix_lists, w[2]);
    } else if (w[0] == "bgp" && w.size() >= 4) {
      if (w[1] == "community-list" && isManagedCommunityList(w[3])) {
        if (w[2] == "standard") addOnce(m.standard_community_lists, w[3]);
        if (w[2] == "expanded") addOnce(m.expanded_community_lists, w[3]);
      } else if (w[1] == "large-community-list" && isManagedCommunityList(w[3])) {
        addOnce(m.large_community_lists, w[3]);
      } else if (w[1] == "as-path" && w[2] == "access-list") {
        addOnce(m.as_path_lists, w[3]);
      }
    }
  }
  return m;
}

std::string buildManagedPurgeLines(std::string_view config) {
  ManagedObjects m = enumerateManagedObjects(config);
  std::string out;
  for (const Kind& k : kKinds) {
    for (const std::string& name : m.*k.list) {
      if (!out.empty()) out += '\n';
      out += fmt::format(fmt::runtime(k.no_form), name);
    }
  }
  return out;
}

std::vector<std::string> missingManagedObjects(std::string_view artifact_config, std::string_view running_config) {
  ManagedObjects want = enumerateManagedObjects(artifact_config);
  ManagedObjects have = enumerateManagedObjects(running_config);
  std::vector<std::string> missing;
  for (const Kind& k : kKinds) {
    const std::vector<std::string>& h = have.*k.list;
    for (const std::string& name : want.*k.list) {
      if (std::find(h.begin(), h.end(), name) == h.end()) missing.push_back(fmt::format(fmt::runtime(k.label), name));
    }
  }
  return missing;
}

std::vector<std::string> missingDaemons(std::string_view output, const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const std::string& n : names) {
    if (output.find(n) == std::string_view::npos) missing.push_back(n);
  }
  return missing;
}

std::string RedactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Every byte but the secrets is kept, line ends included.
  for (size_t pos = 0; pos <= text.size();) {
    size_t eol = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, eol - pos);
    if (pos > 0) out += '\n';
    pos = eol + 1;
    size_t i = 0;
    size_t secret_from = std::string_view::npos;  // where the redacted value starts
    while (i < line.size() && secret_from == std::string_view::npos) {
      while (i < line.size() && detail::IsBlank(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !detail::IsBlank(line[j])) ++j;
      if (j > i && isSecretKeyword(line.substr(i, j - i)) && !base::TrimSpace(line.substr(j)).empty()) secret_from = j;
      i = j;
    }
    if (secret_from == std::string_view::npos) {
      out.append(line);
    } else {
      out.append(line.substr(0, secret_from));
      out += " <redacted>";
    }
  }
  return out;
}

}  // namespace tarnwick::drivers::frr
