// Readers of NETCONF replies by plain text search, and the XML text escapes of requests.
//
//   for (const std::string& peer : netconf::SplitXMLBlocks(reply, "bgp-peer")) {
//     std::string state = netconf::ExtractXMLValue(peer, "peer-state");   // raw, untrimmed
//   }
//   std::map<std::string, std::string> states = netconf::ParseBGPNeighbors(reply);
//
// The block of an element name runs from an opening tag beginning with "<" and that name (a
// prefix match: "<prefix-list" also finds "<prefix-list-item") to the next closing tag of exactly
// that name; blocks do not nest. An element's value lies between its first exact opening tag
// without attributes and the next closing tag. Texts come back as they stand in the reply:
// entities are not decoded and namespace prefixes are not interpreted. Every reader is a pure
// function that never fails: missing data gives empty texts, zeros and empty lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::netconf {

// ---- Text of requests ----

// Escapes "&", "<" and ">" so that text can neither close an element nor form "]]>]]>"; with
// `quotes` also '"' as "&quot;" (text that may end up inside an attribute value).
std::string XMLEscape(std::string_view s, bool quotes = false);
// Decodes the five predefined entities and numeric character references (a name read from a
// reply, before it is sent back through XMLEscape). Anything that is not a known reference stays.
std::string XMLUnescape(std::string_view s);

// ---- Element text ----

// Each block from an opening tag (prefix match) to its closing tag inclusive.
std::vector<std::string> SplitXMLBlocks(std::string_view s, std::string_view tag);
// The text of the first element written exactly "<tag>", untrimmed; empty when absent.
std::string ExtractXMLValue(std::string_view s, std::string_view tag);

// Where the next block of `tag` at or after `pos` lies in `s`: [begin, end), begin npos when none.
struct XMLSpan {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
};
XMLSpan NextXMLBlock(std::string_view s, std::string_view tag, size_t pos);

// The blocks of SplitXMLBlocks without copies: fn(block) for each, in document order, each block
// a view into `s` (nested searches of a large reply copy nothing).
template <class Fn>
void ForEachXMLBlock(std::string_view s, std::string_view tag, Fn&& fn) {
  for (XMLSpan b = NextXMLBlock(s, tag, 0); b.begin != std::string_view::npos; b = NextXMLBlock(s, tag, b.end)) {
    fn(s.substr(b.begin, b.end - b.begin));
  }
}
// The text of ExtractXMLValue as a view into `s`.
std::string_view XMLValueView(std::string_view s, std::string_view tag);

// Junos software version and model from a get-software-information reply (untrimmed).
std::string ExtractJunosVersion(std::string_view reply);
std::string ExtractJunosModel(std::string_view reply);

// ---- Junos operational replies ----

struct BGPNeighborFull {
  std::string peer_ip;
  std::string state;
  std::string asn;
  int64_t received_prefixes = 0;
  int64_t advertised_prefixes = 0;
  std::string uptime;
  std::string vrf;  // empty for the main routing instance
  bool operator==(const BGPNeighborFull&) const = default;
};

struct InterfaceInfo {
  std::string name;
  std::string kind;  // "physical", "subinterface", "lag", "loopback" or "mgmt"
  bool admin_up = false;
  bool oper_up = false;
  std::string parent;  // the physical interface of a logical one
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  bool operator==(const InterfaceInfo&) const = default;
};

// One routing table of a peer (this package's record; the driver contract has its own).
struct BGPNeighborAF {
  std::string family;  // "inet.0", ...
  int64_t accepted = 0;
  int64_t advertised = 0;
  int64_t received = 0;
  int64_t active_prefix_count = 0;
  bool operator==(const BGPNeighborAF&) const = default;
};

struct BGPNeighborInfo {
  std::string peer_address;
  std::string peer_as;
  std::string peer_router_id;
  std::string description;
  std::string peer_group;
  std::string local_address;
  std::string local_as;
  std::string local_router_id;
  std::string state;
  std::string elapsed_time;
  std::string last_error;
  int64_t flap_count = 0;
  int64_t configured_hold_time = 0;
  int64_t negotiated_hold_time = 0;
  int64_t keepalive_interval = 0;
  std::vector<BGPNeighborAF> address_families;
  bool operator==(const BGPNeighborInfo&) const = default;
};

// Peer address -> state, from a BGP summary or neighbour reply.
std::map<std::string, std::string> ParseBGPNeighbors(std::string_view reply);
std::vector<BGPNeighborFull> ParseBGPNeighborsFull(std::string_view reply);
// Peer address -> established time in seconds (only peers with a positive count).
std::map<std::string, int64_t> ParseBGPSummaryUptimes(std::string_view reply);
// The first peer of a neighbour reply.
BGPNeighborInfo ParseBGPNeighborDetail(std::string_view reply);
// Route destinations of a route-information reply, each once, in reply order.
std::vector<std::string> ParseReceivedPrefixes(std::string_view reply);
std::vector<InterfaceInfo> ParseInterfaces(std::string_view reply);
// policy-statement names of a policy-options configuration, in reply order.
std::vector<std::string> ParsePolicyNames(std::string_view reply);
// prefix-list then route-filter-list names, each once.
std::vector<std::string> ParsePrefixListNames(std::string_view reply);

// ---- rpc-errors ----

// One error element of a reply: an rpc-error of any namespace prefix, or Junos's xnm:error or
// xnm:warning. Children are found by local name as well.
struct RPCError {
  std::string severity;  // the error-severity text, trimmed ("error" and "warning" for xnm elements)
  std::string message;   // error-message (xnm: message), white space collapsed
  std::string path;      // error-path, white space collapsed; empty for xnm elements
  bool operator==(const RPCError&) const = default;
};

// The error elements of a reply in reply order.
std::vector<RPCError> ReadRPCErrors(std::string_view reply);
// Whether the reply reports a failure: an xnm:error, or an rpc-error whose severity is not
// "warning" (in any letter case). An rpc-error without a severity counts as a failure.
bool HasRPCError(std::string_view reply);
// The warning-severity rpc-errors of a reply: "message" or "message [path]", each once.
std::vector<std::string> ParseRPCWarnings(std::string_view reply);
// Whether the text, in lower case, contains "statement not found".
bool IsStatementNotFound(std::string_view text);

// ---- Helpers of the readers above, shared with the drivers ----

// Texts of all elements named exactly `tag` (attributes allowed; self-closing ones give nothing).
std::vector<std::string> extractAllTagValues(std::string_view s, std::string_view tag);
// The value of `attr` in the opening tag of the first element whose name begins with `tag`.
std::string extractAttrValue(std::string_view s, std::string_view tag, std::string_view attr);
// ExtractXMLValue trimmed and read as a decimal integer; 0 when absent or not a number.
int64_t extractXMLInt(std::string_view s, std::string_view tag);
// Trimmed and cut before the first "+" ("192.0.2.1+179" -> "192.0.2.1").
std::string normalizeJunosPeerAddress(std::string_view s);
// Every run of white space replaced by one blank, then trimmed.
std::string collapse(std::string_view s);
// "subinterface", "lag", "loopback", "mgmt" or "physical" for an interface name.
std::string junosInterfaceKind(std::string_view name);

}  // namespace tarnwick::netconf
