// Routing filter rules: the agent's policy names, and the prefixes and communities the rules name.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "agent/internal/base/text.h"
#include "agent/internal/bgpcanon/bgpcanon.h"
#include "agent/internal/drivers/mikrotik/readers.h"
#include "agent/internal/prefixcanon/prefixcanon.h"

namespace tarnwick::drivers::mikrotik {

namespace {

// One pattern covers both kinds: "100:200" and "100:1:2" both fit the capture, because its tail
// accepts further colons. The static is compiled once, on first use.
const RE2& communityRE() {
  static const RE2 re(R"(\bbgp-(?:large-)?communities includes ([0-9]+:[0-9:]+))");
  return re;
}
const RE2& dstRE() {
  static const RE2 re(R"(\bdst in ([0-9a-fA-F:.]+/\d+))");
  return re;
}
const RE2& dstLenRE() {
  static const RE2 re(R"(\bdst-len in (\d+)-(\d+))");
  return re;
}

void appendOnce(StringList& list, std::string v) {
  if (!v.empty() && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

// Every rule's chain as a key; `each` adds the rule's entries to its chain's list.
MemberMap byChain(Rows rules, const std::function<void(std::string_view rule, StringList& list)>& each) {
  MemberMap out;
  for (const rosapi::Row& r : rules) {
    std::string_view chain = stripValue(r.Get("chain"));
    if (chain.empty()) continue;
    // Indexing creates the chain's list before the callback runs, so a chain whose rules match
    // nothing is still reported, with an empty list.
    each(r.Get("rule"), out[std::string(chain)]);
  }
  return out;
}

}  // namespace

StringList ParseMikrotikPolicyNames(Rows rules) {
  StringList out;
  // The set holds views into the caller's rows, which stay in place for the whole call; the names
  // returned are copies.
  std::set<std::string_view> seen;
  for (const rosapi::Row& r : rules) {
    std::string_view c = r.Get("comment");
    if (!base::HasPrefix(c, "tarnwick") && !base::HasPrefix(c, "tarn:")) continue;
    std::string_view chain = r.Get("chain");
    if (!chain.empty() && seen.insert(chain).second) out.emplace_back(chain);
  }
  return out;
}

MemberMap ParseMikrotikPrefixEntries(Rows rules) {
  return byChain(rules, [](std::string_view rule, StringList& list) {
    std::string prefix;
    // Only the first "dst in" of a rule is read, so a rule adds at most one prefix.
    if (!RE2::PartialMatch(rule, dstRE(), &prefix)) return;
    int64_t ge = 0, le = 0;
    std::string a, b;
    if (RE2::PartialMatch(rule, dstLenRE(), &a, &b)) {
      ge = atoiOrZero(a);
      le = atoiOrZero(b);
    }
    appendOnce(list, prefixcanon::Key(prefix, ge, le));
  });
}

MemberMap ParseMikrotikCommunityMembers(Rows rules) {
  return byChain(rules, [](std::string_view rule, StringList& list) {
    // FindAndConsume moves this view past each match, which is what lets the loop reach every
    // community in the rule and then end.
    re2::StringPiece in(rule.data(), rule.size());
    std::string c;
    while (RE2::FindAndConsume(&in, communityRE(), &c)) appendOnce(list, bgpcanon::Community(c));
  });
}

}  // namespace tarnwick::drivers::mikrotik
