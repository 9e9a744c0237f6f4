// The IOS XR translators and readers over any bytes: every payload built from an artifact is
// well-formed XML (whatever the text holds, it cannot inject markup), and the readers of
// replies do not fail on any reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/base/xml.h"
#include "agent/internal/drivers/iosxr/pullconfig.h"
#include "agent/internal/drivers/iosxr/readers.h"
#include "agent/internal/drivers/iosxr/translate.h"

namespace xr = tarnwick::drivers::iosxr;
namespace xml = tarnwick::base::xml;

namespace {

void wellFormed(const std::string& payload) {
  if (payload.empty()) return;
  xml::Tokenizer t(payload);
  int depth = 0;
  for (xml::Token tok; t.Next(tok);) {
    if (tok.kind == xml::TokenKind::kStart) ++depth;
    if (tok.kind == xml::TokenKind::kEnd) --depth;
  }
  if (!t.ok() || depth != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wellFormed(xr::buildRoutingPolicyXML(xr::parseXRConfig(text)));
  wellFormed(xr::buildXRStaticXML(xr::parseXRStaticSection(text)));
  wellFormed(xr::buildXRInterfaceXML(xr::parseXRInterfaceStanzas(text)));
  if (auto bgp = xr::parseXRBGPSection(text)) wellFormed(xr::buildXRBGPXML(*bgp));

  const std::string rpl = xr::xrRoutingPolicyToCLI(text);
  (void)xr::ParseIosXrPrefixEntries(rpl);
  (void)xr::blockMembersIosXr(xr::RPLKeyword::kCommunitySet, rpl);
  (void)xr::ParseIosXrBgpCfgPolicyBindings(text);
  (void)xr::ParseIosXrStaticRoutesXML(text);
  (void)xr::parseXRInterfaceInventory(text);
  (void)xr::parseIOSXRBGPNeighbors(text);
  (void)xr::parseXRBGPConfig(text);
  (void)xr::parseXRRoutePolicies(text);
  return 0;
}
