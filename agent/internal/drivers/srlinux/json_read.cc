#include "agent/internal/drivers/srlinux/json_read.h"

#include <charconv>

#include <fmt/format.h>

namespace tarnwick::drivers::srlinux {
namespace {

using simdjson::dom::element_type;

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void writeStripped(std::string& out, El v) {
  switch (v.type()) {
    case element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      for (auto field : as<simdjson::dom::object>(v)) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, WithoutModule(field.key));
        out.push_back(':');
        writeStripped(out, field.value);
      }
      out.push_back('}');
      return;
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (El item : as<simdjson::dom::array>(v)) {
        if (!first) out.push_back(',');
        first = false;
        writeStripped(out, item);
      }
      out.push_back(']');
      return;
    }
    case element_type::STRING:
      writeString(out, as<std::string_view>(v));
      return;
    case element_type::BOOL:
      out.append(as<bool>(v) ? "true" : "false");
      return;
    case element_type::NULL_VALUE:
      out.append("null");
      return;
    default:
      out.append(NumberText(v));
  }
}

bool isNumberText(std::string_view s) {
  if (s.empty()) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string_view WithoutModule(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string NumberText(El v) {
  switch (v.type()) {
    case element_type::INT64: return fmt::format("{}", as<int64_t>(v));
    case element_type::UINT64: return fmt::format("{}", as<uint64_t>(v));
    case element_type::DOUBLE: return fmt::format("{}", as<double>(v));
    default: return "";
  }
}

std::string StripModulePrefixes(std::string_view json) {
  Doc doc(json);
  if (!doc.ok()) return std::string(json);
  std::string out;
  out.reserve(json.size());
  writeStripped(out, doc.root());
  return out;
}

Doc::Doc(std::string_view json) {
  ok_ = parser_.parse(json.data(), json.size(), true).get(root_) == simdjson::SUCCESS;
}

std::optional<El> Dec::member(El obj, std::string_view name) {
  if (!ok()) return std::nullopt;
  simdjson::dom::object o;
  if (obj.get_object().get(o) != simdjson::SUCCESS) {
    fail(fmt::format("expected an object holding {}", name));
    return std::nullopt;
  }
  for (auto field : o) {
    if (WithoutModule(field.key) != name) continue;
    if (field.value.is_null()) return std::nullopt;
    return field.value;
  }
  return std::nullopt;
}

std::string Dec::text(El obj, std::string_view name) {
  auto v = member(obj, name);
  if (!v) return "";
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS) {
    fail(fmt::format("member {}: expected a string", name));
    return "";
  }
  return std::string(s);
}

std::string Dec::num(El obj, std::string_view name) {
  auto v = member(obj, name);
  if (!v) return "";
  if (v->is_number()) return NumberText(*v);
  std::string_view s;
  if (v->get_string().get(s) == simdjson::SUCCESS && isNumberText(s)) return std::string(s);
  fail(fmt::format("member {}: expected a number", name));
  return "";
}

std::optional<El> Dec::object(El obj, std::string_view name) {
  auto v = member(obj, name);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    fail(fmt::format("member {}: expected an object", name));
    return std::nullopt;
  }
  return v;
}

std::vector<El> Dec::list(El obj, std::string_view name) {
  std::vector<El> out;
  auto v = member(obj, name);
  if (!v) return out;
  simdjson::dom::array a;
  if (v->get_array().get(a) != simdjson::SUCCESS) {
    fail(fmt::format("member {}: expected a list", name));
    return out;
  }
  out.reserve(a.size());
  for (El item : a) out.push_back(item);
  return out;
}

std::vector<std::string> Dec::texts(El obj, std::string_view name) {
  std::vector<std::string> out;
  for (El item : list(obj, name)) {
    std::string_view s;
    if (item.get_string().get(s) != simdjson::SUCCESS) {
      fail(fmt::format("member {}: expected a list of strings", name));
      return {};
    }
    out.emplace_back(s);
  }
  return out;
}

bool Dec::isObject(El v, std::string_view what) {
  if (!ok()) return false;
  if (v.is_object()) return true;
  fail(fmt::format("{}: expected an object", what));
  return false;
}

}  // namespace tarnwick::drivers::srlinux
