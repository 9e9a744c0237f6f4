// The pulled configuration of an IOS XR router: the policy-repository, BGP and interface
// configuration replies read into the vendor-neutral record.
#pragma once

#include <string_view>
#include <vector>

#include "agent/internal/drivers/records.h"

namespace tarnwick::drivers::iosxr {

std::vector<DiscoveredPrefixList> parseXRPrefixSets(std::string_view reply);
std::vector<DiscoveredCommunity> parseXRCommunitySets(std::string_view reply);
std::vector<DiscoveredASPathFilter> parseXRASPathSets(std::string_view reply);
std::vector<DiscoveredPolicy> parseXRRoutePolicies(std::string_view reply);
std::vector<DiscoveredPrefixEntry> parseXRPrefixSetBody(std::string_view rpl);
std::vector<std::string> parseXRSetBody(std::string_view rpl);
std::vector<DiscoveredPolicyTerm> parseXRPolicyBody(std::string_view rpl);

struct XRBGPPulled {
  std::vector<DiscoveredPeerGroup> groups;
  std::vector<DiscoveredNeighbor> neighbors;
};
// Groups and neighbours in the layout the router returns: remote-as as its two 16-bit halves
// (or one number), per-family policies as the text of route-policy-in/-out (or their
// route-policy-name children), membership by neighbor-group-add-member.
XRBGPPulled parseXRBGPConfig(std::string_view reply);
std::vector<DiscoveredInterface> parseXRInterfaces(std::string_view reply);

}  // namespace tarnwick::drivers::iosxr
