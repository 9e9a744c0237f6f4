// The command-line configuration readers as line readers, and all of them in one pass over a
// "show running-config":
//
//   ConfigReaders all;
//   all.Read(text);
//   std::move(all).Store(state);       // observed_config, policy_names, prefix_lists
//
// Each line goes only to the readers that can use it, by its first word. The line patterns of
// patterns.h are matched by hand-written matchers that give exactly RE2's matches and groups on
// one line (MatchLine; MatchLineRE2 is the pattern itself, for the tests and the fuzz harness).
// Every reader but MPLS and IGP reads the text trimmed of white space at both ends, as each did
// alone; the two block readers read the lines as they stand.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/cli_readers.h"
#include "agent/internal/drivers/driver.h"
#include "agent/internal/drivers/iosxe/patterns.h"
#include "agent/internal/drivers/textread/textread.h"

namespace tarnwick::drivers::iosxe {

// Whether the pattern matches at the start of `line` (one line, without its "\n"), filling
// groups[1..] ("" for a group that took no part). A line with bytes past ASCII goes to RE2.
bool MatchLine(PatternID id, std::string_view line, Groups& g);
bool MatchLineRE2(PatternID id, std::string_view line, Groups& g);
// As MatchLine for a line known to be ASCII or not (ASCIILine).
bool MatchLine(PatternID id, std::string_view line, bool ascii, Groups& g);
bool ASCIILine(std::string_view line);

// Names met (non-empty: views into the text, or keys the reader made), made distinct only when
// taken: one sort of them all costs less than a look-up per name in a set too large for the
// cache.
template <class Name>
class NameLog {
 public:
  void Add(Name name) {
    if (!name.empty() && (names_.empty() || names_.back() != name)) names_.push_back(std::move(name));
  }
  // In the order first met.
  std::vector<std::string> TakeFirstSeen() &&;
  // Sorted by bytes.
  std::vector<std::string> TakeSorted() &&;

 private:
  std::vector<Name> names_;
};

// Name -> members as textread::Members gives them (names sorted by bytes, each name's members
// distinct in the order first met, empty names and members skipped), kept as met and sorted
// only when taken.
class MemberLog {
 public:
  void Add(std::string_view name, std::string member) {
    if (!name.empty() && !member.empty()) entries_.push_back({name, std::move(member)});
  }
  MemberMap Take() &&;

 private:
  struct Entry {
    std::string_view name;
    std::string member;
  };
  std::vector<Entry> entries_;
};

class ConfigReaders {
 public:
  void Read(std::string_view text);
  void Store(DeviceState& state) &&;

  // Each Take frees its reader's state; views into the text are read, so it must still be there.
  std::vector<std::string> TakePolicies() && { return std::move(policies_).TakeFirstSeen(); }
  std::vector<std::string> TakePrefixLists() && { return std::move(prefix_lists_).TakeFirstSeen(); }
  std::vector<std::string> TakeCommunities() && { return std::move(communities_).TakeFirstSeen(); }
  std::vector<std::string> TakeAsPaths() && { return std::move(as_paths_).TakeFirstSeen(); }
  std::vector<std::string> TakeBindings() && { return std::move(bindings_).TakeFirstSeen(); }
  std::vector<std::string> TakeNeighbors() && { return std::move(neighbors_).TakeSorted(); }
  std::vector<std::string> TakeVRFs() && { return std::move(vrfs_).TakeSorted(); }
  std::vector<std::string> TakeKnobs() && { return std::move(knobs_).TakeFirstSeen(); }
  MemberMap TakeGroups() &&;
  MemberMap TakePrefixEntries() && { return std::move(prefix_entries_).Take(); }
  MemberMap TakeCommunityMembers() && { return std::move(community_members_).Take(); }
  MemberMap TakeAsPathMembers() && { return std::move(as_path_members_).Take(); }
  std::vector<ObservedStaticRoute> TakeStaticRoutes() &&;
  ObservedFirewall TakeFirewall() && { return std::move(firewall_); }
  ObservedMPLS TakeMPLS() &&;
  std::vector<ObservedIGP> TakeIGP() &&;

 private:
  // A line of the trimmed text (and it trimmed), to the readers that read it.
  void trimmedLine(std::string_view line, std::string_view head);
  // One line of the trimmed text as the readers look at it.
  struct Line {
    std::string_view raw;   // as split at "\n" (a "\r" kept)
    std::string_view body;  // without the leading blanks "^\s*" skips
    std::string_view head;  // trimmed
    mutable int ascii = -1;  // ASCIILine(raw), found out when first needed
    bool match(PatternID id, Groups& g) const {
      if (ascii < 0) ascii = ASCIILine(raw) ? 1 : 0;
      return MatchLine(id, raw, ascii == 1, g);
    }
  };
  // A line as it stands, to the interface-block readers (MPLS, IGP).
  void blockLine(std::string_view line, std::string_view trimmed);
  void neighborLine(const Line& l);
  void ipLine(const Line& l);
  void firewallLine(const Line& l);
  void knobLine(const Line& l);
  void staticRoute(std::string_view vrf, std::string prefix, std::string_view hop, std::string_view extra);

  NameLog<std::string_view> policies_, prefix_lists_, communities_, as_paths_, neighbors_, vrfs_;
  NameLog<std::string> bindings_, knobs_;
  std::map<std::string_view, std::vector<std::string_view>> groups_;  // views into the text
  MemberLog prefix_entries_, community_members_, as_path_members_;
  std::vector<ObservedStaticRoute> routes_;
  // Firewall: filters by family and name, bindings under the current interface.
  textread::FirstSeen filters_seen_;
  ObservedFirewall firewall_;
  std::string_view fw_interface_;
  // Session knobs: the family of the address-family block the walk is in.
  std::string_view family_;
  // MPLS and IGP: the interface block (an "interface" line opens it; a top-level line ends it).
  std::string_view block_interface_;
  std::vector<std::string> mpls_protocols_;  // each once
  std::vector<std::string_view> mpls_interfaces_;
  std::vector<ObservedIGP> igp_;
  // The interfaces attached to each (protocol, instance), the one attached to last kept at hand.
  using IGPKey = std::pair<std::string_view, std::string_view>;
  std::map<IGPKey, std::vector<std::string_view>> igp_attached_;
  std::vector<std::string_view>* igp_last_ = nullptr;
  IGPKey igp_last_key_;
};

}  // namespace tarnwick::drivers::iosxe
