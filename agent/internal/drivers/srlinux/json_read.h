// Reading the router's JSON_IETF replies: one simdjson parse per reply, member names matched
// without their YANG module prefix while reading, and strict types: a member of the wrong JSON
// type fails the whole decoding of the shape being read.
//
//   Doc doc(reply);                          // parses once; doc.ok() false when not JSON
//   Dec d;
//   for (El it : d.list(doc.root(), "interface")) name = d.text(it, "name");
//   if (!d.ok()) ...                          // d.error(): the first type fault
//
// Numbers may arrive as JSON numbers or as strings holding a number (64-bit integers are written
// as strings); both read as the number's text. null counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace tarnwick::drivers::srlinux {

using El = simdjson::dom::element;

// A name without its module prefix: everything up to and including the last ":" removed.
std::string_view WithoutModule(std::string_view name);

// The reply with every object member name freed of its module prefix; values (identities such
// as "mod:ip-vrf" included) unchanged. Bytes that are not JSON come back as given.
std::string StripModulePrefixes(std::string_view json);

// One parsed reply. The text must outlive the Doc.
class Doc {
 public:
  explicit Doc(std::string_view json);
  bool ok() const { return ok_; }
  El root() const { return root_; }

 private:
  simdjson::dom::parser parser_;
  El root_;
  bool ok_ = false;
};

// Strict reads; the first type fault is kept and later reads return empty values.
class Dec {
 public:
  bool ok() const { return err_.empty(); }
  const std::string& error() const { return err_; }
  void fail(std::string why) {
    if (err_.empty()) err_ = std::move(why);
  }

  // The member named `name` (module prefix ignored) of object `obj`: nullopt when absent or
  // null. `obj` not being an object is a fault.
  std::optional<El> member(El obj, std::string_view name);
  // A string member; "" when absent.
  std::string text(El obj, std::string_view name);
  // A number, or a string holding one, as text; "" when absent.
  std::string num(El obj, std::string_view name);
  // An object member; nullopt when absent.
  std::optional<El> object(El obj, std::string_view name);
  // The items of a list member; empty when absent.
  std::vector<El> list(El obj, std::string_view name);
  // A list of strings; empty when absent.
  std::vector<std::string> texts(El obj, std::string_view name);
  // `v` itself as an object (a fault when it is not one).
  bool isObject(El v, std::string_view what);

 private:
  std::string err_;
};

// The value of `v` as T (a default T when it is of another type).
template <class T>
T as(El v) {
  T out{};
  if (v.get(out) != simdjson::SUCCESS) return T{};
  return out;
}

// The text of a number element (an integer exactly, a double in its shortest form).
std::string NumberText(El v);

}  // namespace tarnwick::drivers::srlinux
