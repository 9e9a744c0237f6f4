// The route-policy language held by the policy-repository model: the RPL text of a reply, and
// the names, members and prefix entries read from it.
#include <array>

#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxr/internal.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/drivers/textread/textread.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::iosxr {
namespace {

constexpr std::array<std::string_view, 5> kRPLElements = {"rpl-route-policy", "rpl-prefix-set", "rpl-community-set",
                                                          "rplas-path-set", "large-community-set-as-text"};

// The RPL element whose tag ("<name>" or "</name>") starts at s[pos + skip], or 0.
size_t rplTagAt(std::string_view s, size_t pos) {
  for (std::string_view n : kRPLElements) {
    if (s.substr(pos).starts_with(n) && pos + n.size() < s.size() && s[pos + n.size()] == '>') return n.size() + 1;
  }
  return 0;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view keyword(RPLKeyword kw) {
  switch (kw) {
    case RPLKeyword::kRoutePolicy: return "route-policy ";
    case RPLKeyword::kPrefixSet: return "prefix-set ";
    case RPLKeyword::kCommunitySet: return "community-set ";
    case RPLKeyword::kLargeCommunitySet: return "large-community-set ";
    case RPLKeyword::kASPathSet: return "as-path-set ";
  }
  return "";
}

// The name after `kw` at the start of the line (leading white space allowed): the run of
// non-blanks right after the keyword's blank.
std::string_view nameAfter(std::string_view line, std::string_view kw) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  line.remove_prefix(i);
  if (!line.starts_with(kw)) return {};
  line.remove_prefix(kw.size());
  size_t j = 0;
  while (j < line.size() && !isSpace(line[j])) ++j;
  return line.substr(0, j);
}

// A header line: the keyword at column 0, one name, nothing but white space after it.
std::string_view headerName(std::string_view line, std::string_view kw) {
  if (!line.starts_with(kw)) return {};
  std::string_view name = nameAfter(line, kw);
  std::string_view rest = line.substr(kw.size() + name.size());
  for (char c : rest) {
    if (!isSpace(c)) return {};
  }
  return name;
}

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

// A member line: indented; an "ios-regex" keyword, one pair of single quotes and a trailing
// comma dropped.
std::string_view memberOf(std::string_view line) {
  if (line.empty() || !isSpace(line[0])) return {};
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  std::string_view s = line.substr(i);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  if (s.starts_with("ios-regex") && s.size() > 9 && isSpace(s[9])) {
    std::string_view rest = s.substr(9);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.empty()) s = rest;
  }
  if (s.size() > 1 && s.front() == '\'') s.remove_prefix(1);
  if (s.size() > 1 && s.back() == ',') s.remove_suffix(1);
  if (s.size() > 1 && s.back() == '\'') s.remove_suffix(1);
  return s;
}

struct PrefixLine {
  std::string_view prefix;
  int64_t ge = 0, le = 0;
};

// An entry line "  10.0.0.0/8 ge 16 le 24," (the bounds in the order ge, le, eq, each once).
bool prefixLine(std::string_view line, PrefixLine* out) {
  if (line.empty() || !isSpace(line[0])) return false;
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  std::string_view s = line.substr(i);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  if (s.size() > 1 && s.back() == ',') s.remove_suffix(1);
  if (s.empty()) return false;
  size_t sp = s.find(' ');
  out->prefix = s.substr(0, sp);
  if (out->prefix.empty()) return false;
  for (char c : out->prefix) {
    if (isSpace(c)) return false;
  }
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : s.substr(sp);
  int stage = 0;  // 0: ge, le or eq may come; 1: after ge; 2: after le; 3: after eq
  int64_t ge = 0, le = 0, eq = -1;
  while (!rest.empty()) {
    std::string_view kw3 = rest.substr(0, 4);
    if (kw3 != " ge " && kw3 != " le " && kw3 != " eq ") return false;
    rest.remove_prefix(4);
    size_t d = 0;
    while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
    if (d == 0) return false;
    int64_t v = base::IntOrZero(rest.substr(0, d));
    rest.remove_prefix(d);
    const int want = kw3 == " ge " ? 1 : kw3 == " le " ? 2 : 3;
    if (want <= stage) return false;
    stage = want;
    (want == 1 ? ge : want == 2 ? le : eq) = v;
  }
  if (eq >= 0) ge = le = eq;
  out->ge = ge;
  out->le = le;
  return true;
}

bool isBlankText(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

std::string xrRoutingPolicyToCLI(std::string_view reply) {
  if (!detail::Contains(reply, "<rpl-") && !detail::Contains(reply, "<rplas-") &&
      !detail::Contains(reply, "<large-community-set-as-text>")) {
    return std::string(reply);
  }
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t lt = reply.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t open = rplTagAt(reply, lt + 1);
    if (open == 0) {
      pos = lt + 1;
      continue;
    }
    const size_t body = lt + 1 + open;
    size_t close = body;
    size_t end = std::string_view::npos;
    while ((close = reply.find("</", close)) != std::string_view::npos) {
      if (size_t n = rplTagAt(reply, close + 2); n != 0) {
        end = close + 2 + n;
        break;
      }
      close += 2;
    }
    if (end == std::string_view::npos) break;
    out += base::xml::Decode(reply.substr(body, close - body));
    out.push_back('\n');
    pos = end;
  }
  return out;
}

namespace {

// The sets of an RPL text: header(line) names the set a line opens; every other line of an open
// set (up to "end-set" or "!") gives item(line, members, name).
template <class Header, class Item>
MemberMap collectSets(std::string_view rpl, Header&& header, Item&& item) {
  textread::Members m;
  if (isBlankText(rpl)) return m.Take();
  std::string_view open;
  detail::ForEachLine(rpl, [&](std::string_view line) {
    if (std::string_view name = header(line); !name.empty()) {
      open = name;
      m.Open(name);
      return;
    }
    if (open.empty()) return;
    std::string_view t = base::TrimSpace(line);
    if (t == "end-set" || t == "!") {
      open = {};
      return;
    }
    item(line, m, open);
  });
  return m.Take();
}

template <class Clean>
std::vector<std::string> names(RPLKeyword kw, std::string_view rpl, Clean&& clean) {
  textread::FirstSeen out;
  if (isBlankText(rpl)) return out.Take();
  detail::ForEachLine(rpl, [&](std::string_view line) { out.Add(clean(nameAfter(line, keyword(kw)))); });
  return out.Take();
}

}  // namespace

std::vector<std::string> uniqueNamesIosXr(RPLKeyword kw, std::string_view rpl) {
  return names(kw, rpl, [](std::string_view n) { return n; });
}

std::vector<std::string> uniqueObjectNamesIosXr(RPLKeyword kw, std::string_view rpl) {
  return names(kw, rpl, stripQuotes);
}

MemberMap blockMembersIosXr(RPLKeyword kw, std::string_view rpl) {
  auto header = [kw](std::string_view line) {
    if (kw == RPLKeyword::kASPathSet) return headerName(line, "as-path-set ");
    std::string_view name = headerName(line, "community-set ");
    return name.empty() ? headerName(line, "large-community-set ") : name;
  };
  return collectSets(rpl, header, [](std::string_view line, textread::Members& m, std::string_view set) {
    m.Add(set, memberOf(line));
  });
}

MemberMap ParseIosXrPrefixEntries(std::string_view rpl) {
  auto header = [](std::string_view line) { return headerName(line, "prefix-set "); };
  return collectSets(rpl, header, [](std::string_view line, textread::Members& m, std::string_view set) {
    PrefixLine p;
    if (prefixLine(line, &p)) m.AddOwned(set, prefixcanon::Key(p.prefix, p.ge, p.le));
  });
}

}  // namespace tarnwick::drivers::iosxr
