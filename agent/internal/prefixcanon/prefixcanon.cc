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

// Writes "a.b.c.d/bits" of an IPv4 prefix at `out` (room for 18 characters); returns its end.
char* writeV4(char* out, const Prefix& p) {
  for (int i = 0; i < 4; ++i) {
    out = std::to_chars(out, out + 3, p.bytes[i]).ptr;
    *out++ = i < 3 ? '.' : '/';
  }
  return std::to_chars(out, out + 2, p.bits).ptr;
}

}  // namespace

Prefix Prefix::Masked() const {
  Prefix p = *this;
  // The byte holding the last kept bit keeps its high bits; every later byte is cleared.
  for (int i = bits / 8; i < Width() / 8; ++i) {
    p.bytes[i] &= static_cast<uint8_t>(i == bits / 8 ? 0xff00u >> (bits % 8) : 0);
  }
  return p;
}

bool Prefix::HasHostBits() const { return !(Masked() == *this); }

std::string Prefix::String() const {
  base::IPAddr addr;
  addr.v4 = v4;
  addr.bytes = bytes;
  if (v4) {
    char buf[18];
    return std::string(buf, writeV4(buf, *this));
  }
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
  const Prefix net = p->Masked();
  if (!net.v4) return fmt::format("{}|{}|{}", net.String(), lower, upper);
  char buf[18 + 42];
  char* e = writeV4(buf, net);
  *e++ = '|';
  e = std::to_chars(e, e + 20, lower).ptr;
  *e++ = '|';
  e = std::to_chars(e, e + 20, upper).ptr;
  return std::string(buf, e);
}

std::string OrLonger(std::string_view prefix) {
  std::optional<Prefix> p = Parse(prefix);
  if (!p) return {};
  return Key(prefix, p->bits, p->Width());
}

}  // namespace tarnwick::prefixcanon
