// Text forms used throughout the agent: quoting, durations, times and IP addresses.
//
//   Quote("a\"b\n")                          -> "\"a\\\"b\\n\""   (Go's %q)
//   FormatDuration(std::chrono::seconds(90))  -> "1m30s"
//   FormatRFC3339Nano(now, /*utc=*/true)      -> "2026-12-21T14:03:07.5Z"
//   ParseIP("::102:304")->String()           -> "::102:304"       (RFC 5952, never "::1.2.3.4")
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base {

// Double-quoted with Go escapes: \" \\ \a \b \f \n \r \t \v, \xHH for other control bytes and
// invalid UTF-8, \uHHHH / \UHHHHHHHH for non-printable runes; printable UTF-8 is kept.
std::string Quote(std::string_view s);
// As Quote, with every rune past ASCII escaped too (Go's %+q).
std::string QuoteASCII(std::string_view s);

// True when no array or object in the JSON text `s` lies deeper than `max_depth` levels (the
// outermost value is level 1). A linear scan that needs no valid JSON: run it before a decoder
// whose recursion an attacker could otherwise drive as deep as they like.
bool JSONDepthWithin(std::string_view s, int max_depth);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or runes past U+10FFFF).
bool ValidUTF8(std::string_view s);

// Go's duration text: "0s", "1.5s", "1m30s", "1h0m5s", "167h59m59.5s", "500ms", "1.2µs", "3ns".
std::string FormatDuration(std::chrono::nanoseconds d);

template <class R, class P>
std::string FormatDuration(std::chrono::duration<R, P> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

using WallTime = std::chrono::system_clock::time_point;

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare dot) dropped; "Z" for UTC,
// else the local offset ("+01:00").
std::string FormatRFC3339Nano(WallTime t, bool utc);
// RFC 3339 with whole seconds.
std::string FormatRFC3339(WallTime t, bool utc);
// Parses RFC 3339 (with or without fraction, "Z" or an offset).
std::optional<WallTime> ParseRFC3339(std::string_view s);

// An IPv4 or IPv6 address.
struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes

  // Dotted quad for IPv4 (and IPv4-mapped IPv6); RFC 5952 for IPv6.
  std::string String() const;
  int Bits() const { return v4 ? 32 : 128; }
  bool operator==(const IPAddr&) const = default;
};

// Accepts dotted-quad IPv4 and IPv6 text (zones refused). An IPv4-mapped IPv6 address
// ("::ffff:1.2.3.4") is returned as IPv4, as the agent reports it.
std::optional<IPAddr> ParseIP(std::string_view s);

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
  // Host bits set?
  bool HasHostBits() const;
  IPPrefix Masked() const;
  std::string String() const;  // "addr/bits"
};

// "addr/len".
std::optional<IPPrefix> ParsePrefix(std::string_view s);

// Small string helpers.
std::string_view TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// A whole decimal integer with an optional sign ("+" too), the whole text and nothing else.
bool ParseInt64(std::string_view s, int64_t* out);
// The integer of the text without surrounding white space; 0 when it is not one.
int64_t IntOrZero(std::string_view s);

}  // namespace tarnwick::base
