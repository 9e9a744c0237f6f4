// Reading the router's JSON_IETF replies in one pass, with no tree and no index: a pull reader
// that hands out member names already freed of their YANG module prefix, and strict types: a
// member of the wrong JSON type is a fault that fails the whole shape being read. A whole
// configuration reply runs to tens of MB; this reader keeps nothing of it but what the caller
// takes.
//
//   Reader r(reply);
//   r.object("reply", [&](std::string_view name) {           // "srl_nokia-interfaces:interface"
//     if (name == "interface") r.array(name, [&] { names.push_back(readName(r)); });
//     else r.skip();                                          // every member is read or skipped
//   });
//   if (!r.finish()) ... r.error() ...                        // the first fault
//
// null counts as absent everywhere. Numbers may arrive as JSON numbers or as strings holding a
// number (RFC 7951 writes 64-bit integers as strings); both read as the number's text as written.
//
// One pass can feed several shapes that fail apart: inside `r.scoped(bits, fn)` a member of the
// wrong type is read past and marks `bits` in r.failed() instead of stopping the reading (faults
// of syntax still stop it). Each shape is a bit; a value read by several shapes is read under
// the union of their bits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::drivers::srlinux {

// A name without its module prefix: everything up to and including the last ":" removed.
std::string_view WithoutModule(std::string_view name);

// The reply with every object member name freed of its module prefix and white space between
// tokens dropped; values (identities such as "mod:ip-vrf" included) kept byte for byte. Bytes that
// are not one JSON value come back as given.
std::string StripModulePrefixes(std::string_view json);

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool ok() const { return err_.empty(); }
  const std::string& error() const { return err_; }
  // Records the first fault and stops reading.
  void fail(std::string why);
  // The shapes that met a member of the wrong type inside a scope.
  unsigned failed() const { return failed_; }
  // fn() with the wrong-typed members it meets charged to `bits`.
  template <class Fn>
  void scoped(unsigned bits, Fn&& fn) {
    unsigned saved = scope_;
    scope_ = bits;
    fn();
    scope_ = saved;
  }

  // The members of an object value: fn(name) for each, name without module prefix (valid until
  // the next member), and fn must read or skip the member's value. null reads nothing; any other
  // type is a fault named after `what`.
  template <class Fn>
  void object(std::string_view what, Fn&& fn) {
    if (!beginObject(what)) return;
    std::string_view name;
    while (nextMember(name)) fn(name);
  }
  // The items of a list value: fn() for each, which must read or skip the item.
  template <class Fn>
  void array(std::string_view what, Fn&& fn) {
    if (!beginArray(what)) return;
    while (nextItem()) fn();
  }
  // A string value ("" for null).
  std::string text(std::string_view what);
  // A number, or a string holding one, as its text ("" for null).
  std::string num(std::string_view what);
  // A list of strings.
  std::vector<std::string> texts(std::string_view what);
  // Whether the next value is null (consumed then) or absent.
  bool null();
  // Reads past the next value, checking its syntax.
  void skip();
  // After the root value: true when it was read without fault and nothing but white space follows.
  bool finish();

 private:
  friend std::string StripModulePrefixes(std::string_view json);

  bool begin(char open, std::string_view what, std::string_view kind);
  // A value of the wrong type, already read past: charged to the scope, else the fault.
  template <class Why>
  void typeFault(Why&& why) {
    if (scope_ != 0) failed_ |= scope_;
    else fail(why());
  }
  // Whether another member or item follows in the container `close` ends (then past its comma).
  bool more(char close, const char* missing) {
    if (!ok()) return false;
    char c = peek();
    if (c == close) {
      ++pos_;
      --depth_;
      // Whatever holds this container has had its first member or item now.
      first_ = false;
      return false;
    }
    if (!first_) {
      if (c != ',') {
        fail(missing);
        return false;
      }
      ++pos_;
    }
    first_ = false;
    return true;
  }
  bool beginObject(std::string_view what);
  bool nextMember(std::string_view& name);
  bool beginArray(std::string_view what);
  bool nextItem() { return more(']', "expected , or ] in list"); }
  void ws() {
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return;
    wsSlow();
  }
  void wsSlow();
  char peek() {
    ws();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  // The raw text of a string token (without quotes) and whether it holds escapes.
  bool rawString(std::string_view& raw, bool& escaped);
  bool rawNumber(std::string_view& raw);
  bool literal(std::string_view word);
  void unescape(std::string_view raw, std::string& out);
  void copyValue(std::string& out, int depth);

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Whether the innermost open container has had no member or item yet. One flag is enough:
  // a container nested in another is always past the outer one's first member or item when it
  // closes.
  bool first_ = false;
  std::string key_buf_;
  std::string err_;
  unsigned scope_ = 0, failed_ = 0;
};

// Reads the members of an object with fn(name), which returns false for a member it does not
// read (then skipped).
template <class Fn>
void members(Reader& r, std::string_view what, Fn&& fn) {
  r.object(what, [&](std::string_view name) {
    if (!fn(name)) r.skip();
  });
}

// At a list value: one T per item, the item's members read by fn(item, name), which returns
// false for a member it does not read (then skipped).
template <class T, class Fn>
void records(Reader& r, std::string_view what, std::vector<T>& out, Fn&& fn) {
  r.array(what, [&] {
    T item{};
    members(r, what, [&](std::string_view m) { return fn(item, m); });
    out.push_back(std::move(item));
  });
}

// At an object value: follows the members named `path` through nested objects and calls fn()
// at the last one's value; every other member on the way is skipped.
template <class Fn>
void descend(Reader& r, std::initializer_list<std::string_view> path, Fn&& fn) {
  auto step = [&](auto& self, const std::string_view* name, size_t left) -> void {
    members(r, *name, [&](std::string_view k) {
      if (k != *name) return false;
      if (left == 1) fn();
      else self(self, name + 1, left - 1);
      return true;
    });
  };
  step(step, path.begin(), path.size());
}

}  // namespace tarnwick::drivers::srlinux
