#include "agent/internal/prefixcanon/prefixcanon.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "agent/internal/base/text.h"

namespace tarnwick::prefixcanon {
namespace {

constexpr uint8_t kMappedHead[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<int> parseLength(std::string_view s, int width) {
  // Decimal digits only: no sign, no blanks, no leading zeros. from_chars would take a "-".
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int bits = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), bits);
  if (ec != std::errc() || end != s.data() + s.size() || bits < 0 || bits > width) return std::nullopt;
  return bits;
}

}  // namespace

Prefix Prefix::Masked() const {
  Prefix p = *this;
  for (int i = bits; i < Width(); ++i) p.bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return p;
}

bool Prefix::HasHostBits() const { return !(Masked() == *this); }

std::string Prefix::String() const {
  base::IPAddr addr;
  addr.v4 = v4;
  addr.bytes = bytes;
  if (v4) return fmt::format("{}/{}", addr.String(), bits);
  if (std::memcmp(bytes.data(), kMappedHead, sizeof kMappedHead) == 0) {
    return fmt::format("::ffff:{}.{}.{}.{}/{}", bytes[12], bytes[13], bytes[14], bytes[15], bits);
  }
  return fmt::format("{}/{}", addr.String(), bits);
}

std::optional<Prefix> Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  Prefix p;
  if (addr.find(':') == std::string_view::npos) {
    std::optional<base::IPAddr> ip = base::ParseIP(addr);
    if (!ip || !ip->v4) return std::nullopt;
    p.v4 = true;
    p.bytes = ip->bytes;
  } else {
    // inet_pton refuses zones ("%eth0") and anything that is not a whole IPv6 address, but reads
    // only up to a NUL: text holding one must not pass as the address before it.
    if (addr.size() > 45 || addr.find('\0') != std::string_view::npos) return std::nullopt;
    std::string z(addr);
    in6_addr v6{};
    if (inet_pton(AF_INET6, z.c_str(), &v6) != 1) return std::nullopt;
    std::memcpy(p.bytes.data(), &v6, 16);
  }
  std::optional<int> bits = parseLength(text.substr(slash + 1), p.Width());
  if (!bits) return std::nullopt;
  p.bits = *bits;
  return p;
}

std::string Key(std::string_view prefix, int64_t ge, int64_t le) {
  std::optional<Prefix> p = Parse(prefix);
  if (!p) return {};
  int64_t lower = ge != 0 ? ge : p->bits;
  int64_t upper = le != 0 ? le : std::max<int64_t>(lower, p->bits);
  return fmt::format("{}|{}|{}", p->Masked().String(), lower, upper);
}

std::string OrLonger(std::string_view prefix) {
  std::optional<Prefix> p = Parse(prefix);
  if (!p) return {};
  return Key(prefix, p->bits, p->Width());
}

}  // namespace tarnwick::prefixcanon
