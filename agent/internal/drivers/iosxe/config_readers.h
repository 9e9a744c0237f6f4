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

#include <cstdint>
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

// The byte order of names logged one by one. Each name's head (its eight bytes past the
// beginning all the names logged so far share, as one number that orders as they do) is taken
// while the name is at hand, so that ordering them reads the names themselves only where heads
// are equal.
class NameHeads {
 public:
  using Item = textread::HeadItem;
  // The head of `name`, `first` the first name added (`name` itself the first time); then Push
  // it to add the name.
  uint64_t Head(std::string_view first, std::string_view name) {
    const size_t lim = name.size() < common_ ? name.size() : common_;
    size_t k = 0;
    while (k < lim && name[k] == first[k]) ++k;
    if (k < common_) {
      common_ = k;
      exact_from_ = heads_.size();
    }
    return textread::ByteHeadAt(name, common_);
  }
  void Push(uint64_t head) { heads_.push_back(head); }
  // The head of the name added last (taken perhaps at a longer common beginning), 0 for none.
  uint64_t Last() const { return heads_.empty() ? 0 : heads_.back(); }
  // The indexes of `names` (the names added, in that order) in byte order, equal names as
  // added, each with its head (equal for equal names).
  std::vector<Item> Order(const std::vector<std::string_view>& names) &&;

 private:
  std::vector<uint64_t> heads_;
  size_t common_ = std::string_view::npos;  // the bytes all names share
  size_t exact_from_ = 0;                   // heads_[exact_from_..] were taken at common_
};

// Names met (non-empty: views into the text, or keys the reader made), made distinct only when
// taken: one sort of them all costs less than a look-up per name in a set too large for the
// cache.
template <class Name>
class NameLog {
 public:
  void Add(Name name) {
    if (name.empty()) return;
    const uint64_t head = heads_.Head(names_.empty() ? std::string_view(name) : std::string_view(names_.front()), name);
    // The name met just before is not logged again.
    if (!names_.empty() && heads_.Last() == head && names_.back() == name) return;
    heads_.Push(head);
    names_.push_back(std::move(name));
  }
  // In the order first met.
  std::vector<std::string> TakeFirstSeen() &&;
  // Sorted by bytes.
  std::vector<std::string> TakeSorted() &&;

 private:
  std::vector<Name> names_;
  NameHeads heads_;
};

// Name -> members as textread::Members gives them (names sorted by bytes, each name's members
// distinct in the order first met, empty names and members skipped), kept as met and sorted
// only when taken.
class MemberLog {
 public:
  void Add(std::string_view name, std::string member) {
    if (name.empty() || member.empty()) return;
    heads_.Push(heads_.Head(entries_.empty() ? name : entries_.front().name, name));
    entries_.push_back({name, std::move(member)});
  }
  MemberMap Take() &&;

 private:
  struct Entry {
    std::string_view name;
    std::string member;
  };
  std::vector<Entry> entries_;
  NameHeads heads_;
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
  ObservedFirewall TakeFirewall() &&;
  ObservedMPLS TakeMPLS() &&;
  std::vector<ObservedIGP> TakeIGP() &&;

 private:
  // A line of the trimmed text (and it trimmed), to the readers that read it; `ascii` when the
  // line is known to be so.
  void trimmedLine(std::string_view line, std::string_view head, bool ascii);
  // One line of the trimmed text as the readers look at it.
  struct Line {
    std::string_view raw;   // as split at "\n" (a "\r" kept)
    std::string_view body;  // without the leading blanks "^\s*" skips
    std::string_view head;  // trimmed
    // After "neighbor <peer> " (the peer a token of no blanks, then one blank), where the body
    // begins so; empty otherwise.
    std::string_view after_peer;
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

  // The groups of the line's last match (one array for all lines: a fresh one per line would
  // cost a clearing each).
  Groups g_;
  NameLog<std::string_view> policies_, prefix_lists_, communities_, as_paths_, neighbors_, vrfs_;
  NameLog<std::string> bindings_, knobs_;
  std::map<std::string_view, std::vector<std::string_view>> groups_;  // views into the text
  std::pair<const std::string_view, std::vector<std::string_view>>* group_last_ = nullptr;
  MemberLog prefix_entries_, community_members_, as_path_members_;
  std::vector<ObservedStaticRoute> routes_;
  // Firewall: filters by family and name, bindings under the current interface.
  NameLog<std::string> filter_keys_;  // "<family>/<name>", the family four letters
  ObservedFirewall firewall_;
  std::string_view fw_interface_;
  // Session knobs: the family of the address-family block the walk is in.
  std::string_view family_;
  // MPLS and IGP: the interface block (an "interface" line opens it; a top-level line ends it).
  std::string_view block_interface_;
  std::vector<std::string> mpls_protocols_;  // each once
  NameLog<std::string_view> mpls_interfaces_;
  std::vector<ObservedIGP> igp_;
  // The interfaces attached to each (protocol, instance), the one attached to last kept at hand.
  using IGPKey = std::pair<std::string_view, std::string_view>;
  std::map<IGPKey, NameLog<std::string_view>> igp_attached_;
  NameLog<std::string_view>* igp_last_ = nullptr;
  IGPKey igp_last_key_;
};

}  // namespace tarnwick::drivers::iosxe
