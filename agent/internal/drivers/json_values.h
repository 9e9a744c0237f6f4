// Reading router replies held in a simdjson document: values by type, paths through nested
// objects, numbers taken by their integer part and numbers that routers write as texts.
//
//   simdjson::dom::parser parser;
//   simdjson::dom::element root = parser.parse(body);   // (error handling elided)
//   json::Value peers = json::deepGet(root, {"vrfs", "default", "peers"});
//   if (auto obj = json::AsObject(peers)) for (auto [key, v] : *obj) ...;
//   int64_t n = json::intFromJSON(json::Member(v, "prefixAccepted"));   // 12.9 -> 12, "12x" -> 12
//
// A value of an unexpected type counts as absent: every accessor takes an optional element and
// gives nullopt (or 0, or an empty text) for an absent one. Views returned point into the
// document and live as long as it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace tarnwick::drivers::json {

using Element = simdjson::dom::element;
using Value = std::optional<Element>;

// The member `key` of an object; nullopt when `v` is absent, not an object, or lacks the key.
Value Member(Value v, std::string_view key);
// Follows `path` through nested objects; nullopt as soon as a step is not an object or lacks
// the key. An empty path gives `v`.
Value deepGet(Value v, std::initializer_list<std::string_view> path);

std::optional<simdjson::dom::object> AsObject(Value v);
std::optional<simdjson::dom::array> AsArray(Value v);
std::optional<std::string_view> AsString(Value v);
// Any JSON number, as a double.
std::optional<double> AsNumber(Value v);
std::optional<bool> AsBool(Value v);

// The integer part of a number (truncated toward zero, clamped to 64 bits); for a text, the
// decimal integer it begins with after leading blanks, with an optional sign (0 when none);
// 0 for anything else.
int64_t intFromJSON(Value v);
// The integer part of a number; 0 for anything else (texts included).
int64_t NumberInt(Value v);
// The text of a JSON string; empty for anything else.
std::string_view stringFromJSON(Value v);
// A text as it stands, or a number's integer part in decimal; empty for anything else (an AS
// number written either way).
std::string TextOrInteger(Value v);

// Writes `v` as compact JSON text.
std::string Minify(Element v);

}  // namespace tarnwick::drivers::json
