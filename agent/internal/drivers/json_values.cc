/*
 * Turns elements of a simdjson document into plain C++ values, with an empty result where an
 * element is missing or of another type. Member takes one step into an object, deepGet repeats it
 * along a path, and the optional element that comes out goes to an accessor or to one of the
 * integer and text readers. The type is checked before value_unsafe is called, because that call
 * does no checking itself. Integer reading meets in intFromJSON, which hands doubles to
 * clampToInt64 and texts to leadingInteger.
 */
#include "agent/internal/drivers/json_values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarnwick::drivers::json {
namespace {

// Casting a double outside the int64_t range is undefined behaviour, so NaN and both ends are
// settled before the cast. For example, -12.9 becomes -12 and 1e30 becomes the largest int64_t.
int64_t clampToInt64(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= 9.2233720368547748e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t leadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' ||
                          s[i] == '\v')) {
    ++i;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tested before the multiplication, because signed overflow is undefined. With v at
    // 922337203685477580 a next digit of 7 still fits, while 8 lowers the bound to
    // 922337203685477579 and the limit for the sign is returned.
    if (v > (kMax - d) / 10) return neg ? std::numeric_limits<int64_t>::min() : kMax;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

}  // namespace

Value Member(Value v, std::string_view key) {
  if (!v || !v->is_object()) return std::nullopt;
  simdjson::dom::element out;
  if (v->get_object().value_unsafe().at_key(key).get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

Value deepGet(Value v, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) {
    v = Member(v, key);
    if (!v) return std::nullopt;
  }
  return v;
}

std::optional<simdjson::dom::object> AsObject(Value v) {
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object().value_unsafe();
}

std::optional<simdjson::dom::array> AsArray(Value v) {
  if (!v || !v->is_array()) return std::nullopt;
  return v->get_array().value_unsafe();
}

std::optional<std::string_view> AsString(Value v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get_string().value_unsafe();
}

// Integers beyond 2^53 can lose their low digits as a double; intFromJSON keeps them exact.
std::optional<double> AsNumber(Value v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case simdjson::dom::element_type::INT64: return static_cast<double>(v->get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return static_cast<double>(v->get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return v->get_double().value_unsafe();
    default: return std::nullopt;
  }
}

std::optional<bool> AsBool(Value v) {
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool().value_unsafe();
}

int64_t intFromJSON(Value v) {
  if (!v) return 0;
  switch (v->type()) {
    case simdjson::dom::element_type::INT64: return v->get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64: {
      uint64_t u = v->get_uint64().value_unsafe();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(u);
    }
    case simdjson::dom::element_type::DOUBLE: return clampToInt64(v->get_double().value_unsafe());
    case simdjson::dom::element_type::STRING: return leadingInteger(v->get_string().value_unsafe());
    default: return 0;
  }
}

int64_t NumberInt(Value v) { return v && v->is_number() ? intFromJSON(v) : 0; }

std::string_view stringFromJSON(Value v) { return AsString(v).value_or(std::string_view{}); }

// The string is tried first so that an asdot AS such as "64086.59904" keeps its form; through
// intFromJSON it would shrink to 64086.
std::string TextOrInteger(Value v) {
  if (auto s = AsString(v)) return std::string(*s);
  if (v && (v->is_number())) return std::to_string(intFromJSON(v));
  return {};
}

std::string Minify(Element v) { return simdjson::minify(v); }

}  // namespace tarnwick::drivers::json
