// The Junos readers of configuration XML (policy-options, interfaces, protocols bgp,
// routing-options) and the pulled-configuration record built from them, over any reply. The
// record must always serialise as the JSON sent to Core.
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/drivers/junos/pullconfig.h"
#include "agent/internal/drivers/junos/readers.h"
#include "agent/internal/drivers/records.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace junos = tarnwick::drivers::junos;
namespace drivers = tarnwick::drivers;

// As Core receives it (invalid UTF-8 replaced, never thrown on).
std::string encode(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml = tarnwick::fuzz::Text(data, size);

  (void)junos::ParseJunosPrefixEntries(xml);
  (void)junos::parseJunosInterfaceConfig(xml);
  (void)junos::parseJunosLAGMembers(xml);
  drivers::DeviceState state;
  junos::storePolicyState(state, xml);
  for (const auto& [key, value] : state.observed_config) (void)encode(value);

  drivers::DiscoveredConfig cfg;
  cfg.communities = junos::parseCommunities(xml);
  cfg.prefix_lists = junos::parsePrefixLists(xml);
  cfg.as_path_filters = junos::parseASPaths(xml);
  cfg.policies = junos::parsePolicyStatements(xml);
  junos::BGPConfig bgp = junos::parseBGPConfig(xml);
  cfg.peer_groups = std::move(bgp.groups);
  cfg.neighbors = std::move(bgp.neighbors);
  cfg.interfaces = junos::parseInterfaces(xml);
  cfg.originated_defaults = junos::parseRoutingOptionsDefaults(xml);
  nlohmann::json j = cfg;
  FUZZ_CHECK(j.is_object(), "the record is a JSON object");
  const std::string text = encode(j);
  FUZZ_CHECK(nlohmann::json::accept(text), "the record's JSON reads back");
  return 0;
}
