// IP addresses and prefixes as the agent reads them from routers and Core, against the C
// library's inet_pton/inet_ntop: the same texts accepted, the same bytes, and texts that read back.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "agent/internal/base/text.h"
#include "fuzz/fuzz_check.h"

namespace {

using tarnwick::base::IPAddr;
using tarnwick::base::ParseIP;
using tarnwick::base::ParsePrefix;

// Tests address and prefix parsing on one string, first as an address, then as a prefix. For
// addresses inet_pton supplies the expected verdict and bytes, and inet_ntop the expected text.
// For prefixes the expected verdict is built from ParseIP on the part before the slash and a
// separate rule for the length. Accepted values are written out and parsed again, which must give
// the same value.
void checkAddress(const std::string& s) {
  const bool has_nul = s.find('\0') != std::string::npos;
  in_addr v4{};
  in6_addr v6{};
  const bool ok4 = !has_nul && inet_pton(AF_INET, s.c_str(), &v4) == 1;
  const bool ok6 = !has_nul && inet_pton(AF_INET6, s.c_str(), &v6) == 1;
  const auto ip = ParseIP(s);
  FUZZ_CHECK(ip.has_value() == (ok4 || ok6), "ParseIP accepts what inet_pton accepts");
  if (!ip) return;

  char ntop[INET6_ADDRSTRLEN] = {};
  const std::string text = ip->String();
  if (ok4) {
    FUZZ_CHECK(ip->v4 && std::memcmp(ip->bytes.data(), &v4, 4) == 0, "IPv4 bytes");
    inet_ntop(AF_INET, &v4, ntop, sizeof ntop);
    FUZZ_CHECK(text == ntop, "IPv4 text as inet_ntop writes it");
  } else {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* b = reinterpret_cast<const uint8_t*>(&v6);
    if (std::memcmp(b, kMapped, 12) == 0) {
      FUZZ_CHECK(ip->v4 && std::memcmp(ip->bytes.data(), b + 12, 4) == 0, "IPv4-mapped address read as IPv4");
    } else {
      FUZZ_CHECK(!ip->v4 && std::memcmp(ip->bytes.data(), b, 16) == 0, "IPv6 bytes");
      FUZZ_CHECK(text.find('.') == std::string::npos, "IPv6 text never ends in a dotted quad");
      inet_ntop(AF_INET6, &v6, ntop, sizeof ntop);
      // glibc writes IPv4-compatible addresses as "::a.b.c.d"; everywhere else both follow RFC 5952.
      if (std::strchr(ntop, '.') == nullptr) FUZZ_CHECK(text == ntop, "IPv6 text as inet_ntop writes it");
    }
  }
  const auto again = ParseIP(text);
  FUZZ_CHECK(again && *again == *ip, "the written text reads back as the same address");
}

void checkPrefix(const std::string& s) {
  const auto p = ParsePrefix(s);
  const size_t slash = s.find('/');
  if (slash == std::string::npos) {
    FUZZ_CHECK(!p, "a prefix needs a length");
    return;
  }
  const auto addr = ParseIP(s.substr(0, slash));
  const std::string len = s.substr(slash + 1);
  // Accepts "0", "8" and "128" but not "", "+8" or "08". The digit test and the limit of three
  // also keep std::stoi from throwing, so they must come first.
  const bool canonical_len = !len.empty() && len.size() <= 3 && len.find_first_not_of("0123456789") == std::string::npos &&
                             (len.size() == 1 || len[0] != '0');
  const bool in_range = canonical_len && addr && std::stoi(len) <= addr->Bits();
  FUZZ_CHECK(p.has_value() == (addr && in_range), "ParsePrefix accepts an address and a length in range");
  if (!p) return;
  FUZZ_CHECK(p->addr == *addr && p->bits == std::stoi(len), "prefix parts");
  const auto again = ParsePrefix(p->String());
  FUZZ_CHECK(again && again->addr == p->addr && again->bits == p->bits, "prefix text reads back");
  const auto masked = p->Masked();
  FUZZ_CHECK(!masked.HasHostBits() && masked.bits == p->bits && masked.addr.v4 == p->addr.v4, "masked prefix");
  // Masking keeps the network bits and clears the rest.
  for (int i = 0; i < p->addr.Bits(); ++i) {
    const int bit = (p->addr.bytes[i / 8] >> (7 - i % 8)) & 1;
    const int mbit = (masked.addr.bytes[i / 8] >> (7 - i % 8)) & 1;
    FUZZ_CHECK(mbit == (i < p->bits ? bit : 0), "masked bit");
  }
  FUZZ_CHECK(p->HasHostBits() == !(masked.addr == p->addr), "host bits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An address text has at most 45 characters, so the limit leaves ample room for a length and for
  // malformed input.
  if (size > 256) return 0;
  const std::string s(tarnwick::fuzz::Text(data, size));
  checkAddress(s);
  checkPrefix(s);
  return 0;
}
