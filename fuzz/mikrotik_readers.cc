// The RouterOS readers over rows decoded from the input as an API reply (every "!re" sentence is a
// row), each table taken from the same rows: no reader fails, and their results keep their forms.
#include <algorithm>

#include "agent/internal/drivers/mikrotik/readers.h"
#include "agent/internal/prefixcanon/prefixcanon.h"
#include "fuzz/fuzz_check.h"

namespace mt = tarnwick::drivers::mikrotik;
namespace rosapi = tarnwick::rosapi;

// Turns the input into one list of rows, plus a copy in which every other row carries an overlay,
// then feeds both through the readers. Prefix, policy and interface readers take the plain rows,
// while the BGP group, neighbour and binding readers take the marked copy. Results with a
// checkable form are tested; the rest are dropped, so for those the call only has to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rosapi::Limits limits{.max_word = 4096, .max_reply = 64 * 1024};
  rosapi::MemoryStream s(tarnwick::fuzz::Text(data, size));
  rosapi::WordReader rd(s, limits);
  rosapi::Reply reply;
  (void)rd.ReadReply(reply);
  // The read's error is ignored: after a malformed or cut-off reply, whatever Rows() gives still
  // goes to the readers, even an empty list.
  std::vector<rosapi::Row> rows = reply.Rows();
  std::vector<rosapi::Row> mixed = rows;
  // Marks rows 0, 2, 4 and so on; of three rows, 0 and 2 are marked and 1 stays plain, so one pass
  // mixes both kinds.
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i].overlay = {mt::kKindAttr, mt::kKindTemplate};

  for (const auto& [chain, keys] : mt::ParseMikrotikPrefixEntries(rows)) {
    FUZZ_CHECK(!chain.empty(), "chains are named");
    // Two bars make three parts, but a part may be empty: "a||" passes.
    for (const std::string& k : keys) FUZZ_CHECK(std::count(k.begin(), k.end(), '|') == 2, "prefix keys have three parts");
  }
  (void)mt::ParseMikrotikCommunityMembers(rows);
  (void)mt::ParseMikrotikPolicyNames(rows);
  for (const auto& [name, members] : mt::ParseMikrotikBgpGroups(mixed)) {
    FUZZ_CHECK(std::is_sorted(members.begin(), members.end()), "group members sorted");
  }
  auto configured = mt::ParseMikrotikBgpNeighborsConfigured(mixed);
  FUZZ_CHECK(std::is_sorted(configured.begin(), configured.end()), "configured neighbours sorted");
  (void)mt::ParseMikrotikPolicyBindings(mixed);
  (void)mt::ParseMikrotikFilters("ip", rows);
  auto routes = mt::mikrotikStaticRoutes(rows, rows);
  for (const auto& r : routes) FUZZ_CHECK(!r.prefix.empty(), "routes have prefixes");
  (void)mt::mikrotikVrfNames(rows);
  (void)mt::mikrotikMPLS(rows, rows);
  (void)mt::mikrotikIGP(rows, rows, rows, rows, rows);
  for (const auto& i : mt::buildDiscoveredInterfaces(rows, rows, rows, rows, rows)) FUZZ_CHECK(!i.name.empty(), "named");
  (void)mt::parseMikrotikInterfaces(rows, rows, rows);
  // Kept in a variable because parseMikrotikTemplates takes it next, so the neighbours must be
  // parsed first.
  auto ns = mt::parseMikrotikNeighbors(rows);
  (void)mt::parseMikrotikTemplates(rows, ns);
  (void)mt::parseMikrotikCommunities(rows);
  (void)mt::parseMikrotikPrefixLists(rows);
  (void)mt::parseMikrotikFilterRules(rows);
  (void)mt::parseMikrotikASPathFilters(rows);
  for (const rosapi::Row& r : rows) {
    (void)mt::mtParseDurationSeconds(r.Get("uptime"));
    (void)mt::atoiOrZero(r.Get("prefix-count"));
  }
  return 0;
}
