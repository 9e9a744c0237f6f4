// Readers of an EOS running configuration ("show running-config" in text format). Each is a
// pure function of the text: it sends nothing, never fails, and passes over what it does not
// recognise; a reader that finds nothing returns an empty list or map.
//
//   std::vector<std::string> maps = eos::ParseEosPolicyNames(text);   // route-map names
//   MemberMap entries = eos::ParseEosPrefixEntries(text);            // name -> "10.0.0.0/8|8|24"
//
// CollectState runs them all in one pass over the lines (ConfigReaders). The patterns are
// compiled once and shared read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/cli_readers.h"
#include "agent/internal/drivers/driver.h"

namespace tarnwick::drivers::eos {


// The pattern table, by label (R1 to R20).
const cli::LinePattern& Pattern(int label);

std::vector<std::string> ParseEosPolicyNames(std::string_view text);          // route-maps
std::vector<std::string> ParseEosPrefixListNames(std::string_view text);      // IPv4 and IPv6
std::vector<std::string> ParseEosCommunityNames(std::string_view text);
std::vector<std::string> ParseEosLargeCommunityNames(std::string_view text);
std::vector<std::string> ParseEosAsPathNames(std::string_view text);
std::vector<std::string> ParseEosBgpNeighborsConfigured(std::string_view text);  // sorted
MemberMap ParseEosBgpGroups(std::string_view text);                             // members sorted
std::vector<std::string> ParseEosPolicyBindings(std::string_view text);         // "peer|import|map"
std::vector<std::string> ParseEosSessionKnobs(std::string_view text);  // "peer/ipv6|default-originate"
MemberMap ParseEosPrefixEntries(std::string_view text);                // name -> entry keys
MemberMap ParseEosCommunityMembers(std::string_view text);             // standard and large
MemberMap ParseEosAsPathMembers(std::string_view text);
std::vector<std::string> ParseEosVRFs(std::string_view text);  // sorted
std::vector<ObservedStaticRoute> ParseEosStaticRoutes(std::string_view text);
ObservedFirewall ParseEosFirewall(std::string_view text);
ObservedMPLS ParseEosMPLS(std::string_view text);
std::vector<ObservedIGP> ParseEosIGP(std::string_view text);

// Community(s): the canonical form of a community-list member.
std::string canonicalCommunity(std::string_view s);

// The number a text of decimal digits spells; 0 for an empty text or any other character.
int64_t atoiEos(std::string_view s);

// Prefix-list blocks: a header line opens a list; its indented "seq" entries give keys.
class PrefixEntriesReader {
 public:
  void Line(const cli::Line& l);
  MemberMap Take() &&;

 private:
  textread::Members entries_;  // every list named by a header, entries or not
  std::string_view current_;     // the list whose block the walk is in; empty outside
};

class StaticRoutesReader {
 public:
  void Line(const cli::Line& l);
  std::vector<ObservedStaticRoute> Take() && { return std::move(set_).Take(); }

 private:
  cli::StaticRouteSet set_;
};

class MPLSReader {
 public:
  void Line(const cli::Line& l);
  ObservedMPLS Take() &&;

 private:
  cli::CurrentInterface current_{true};
  std::vector<std::string> protocols_, interfaces_;
};

class IGPReader {
 public:
  void Line(const cli::Line& l);
  std::vector<ObservedIGP> Take() &&;

 private:
  cli::CurrentInterface current_{true};
  std::vector<ObservedIGP> records_;
  std::map<std::string, std::vector<std::string>, std::less<>> by_protocol_;  // "ospf", "ospfv3"
  std::map<std::string, std::vector<std::string>, std::less<>> isis_;         // instance -> interfaces
};

// Every reader of the running configuration, fed in one pass; Store writes the names and the
// observed-configuration keys into a state.
class ConfigReaders {
 public:
  ConfigReaders();
  void Read(std::string_view text);
  void Store(DeviceState& state) &&;

 private:
  void neighborLine(const cli::Line& l);
  cli::NameList policies_, prefix_lists_, communities_, large_communities_, as_paths_, neighbors_, vrfs_;
  cli::TwoFormGroups groups_;
  cli::PolicyBindings bindings_;
  cli::SessionKnobs knobs_;
  PrefixEntriesReader prefix_entries_;
  cli::MemberCollector community_members_, as_path_members_;
  StaticRoutesReader static_routes_;
  cli::FirewallReader firewall_;
  MPLSReader mpls_;
  IGPReader igp_;
};

}  // namespace tarnwick::drivers::eos
