// The gNMI path syntax and the deploy artifact over any bytes: a parsed path has no empty
// element, keys never hold "]", the parent split gives back the text around one "/", and an
// artifact either fails or yields update values that are slices of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/drivers/srlinux/driver.h"
#include "agent/internal/drivers/srlinux/gnmi_client.h"

namespace srl = tarnwick::drivers::srlinux;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto path = srl::ParseGNMIPath(text)) {
    for (const srl::PathElem& e : *path) {
      check(!e.name.empty() || !e.keys.empty());
      for (const auto& [k, v] : e.keys) check(k.find(']') == std::string::npos && v.find(']') == std::string::npos);
    }
  }
  auto [parent, last] = srl::SplitParent(text);
  check(parent == "/" || text.substr(0, parent.size()) == parent);
  check(text.size() >= last.size() && text.substr(text.size() - last.size()) == last);
  if (auto art = srl::ParseSrlArtifact(text)) {
    for (const auto& [p, v] : art->updates) check(text.find(v) != std::string_view::npos);
  }
  return 0;
}
