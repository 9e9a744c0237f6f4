// Router replies over any bytes: prefix removal keeps JSON as JSON and is idempotent, and the
// state and configuration mappers never fail as a whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/drivers/srlinux/internal.h"

namespace srl = tarnwick::drivers::srlinux;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
bool isJSON(std::string_view text) {
  srl::Reader r(text);
  r.skip();
  return r.finish();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string once = srl::StripModulePrefixes(text);
  if (isJSON(text)) {
    check(isJSON(once));
    check(srl::StripModulePrefixes(once) == once);
  } else {
    check(once == text);
  }
  tarnwick::drivers::DeviceState st;
  srl::StateReplies r;
  for (srl::StateReplies::Reply* x : {&r.chassis, &r.system, &r.interfaces, &r.network_instance, &r.bgp,
                                      &r.routing_policy}) {
    x->json = text;
  }
  srl::fillState(st, r);
  check(st.domain_errors.contains("bgp_neighbors") != st.bgp_neighbors.has_value());
  tarnwick::drivers::DiscoveredConfig cfg;
  std::string why = srl::fillPulledConfig(cfg, text);
  check(why.empty() || !cfg.interfaces);
  return 0;
}
