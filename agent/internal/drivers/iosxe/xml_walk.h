// A strict streaming walk over an XML document, on base::xml's token stream: start tags (local
// name), character data (entities and character references decoded) and end tags, in document
// order. An end tag that does not close the open element, or any other malformed markup, ends
// the walk there, as does the end of the text; what was delivered until then stands.
#pragma once

#include <string_view>
#include <vector>

namespace tarnwick::drivers::iosxe {

class XMLWalker {
 public:
  virtual ~XMLWalker() = default;
  virtual void Start(std::string_view local) = 0;
  virtual void Text(std::string_view decoded) = 0;
  virtual void End(std::string_view local) = 0;
};

// Walks `doc`; returns false when it stopped at malformed markup.
bool WalkXML(std::string_view doc, XMLWalker& w);

// The element path of a walk: local names of the open elements, outermost first.
class XMLPath {
 public:
  void Push(std::string_view n) { names_.push_back(n); }
  void Pop() {
    if (!names_.empty()) names_.pop_back();
  }
  size_t size() const { return names_.size(); }
  std::string_view Last() const { return names_.empty() ? std::string_view() : names_.back(); }
  std::string_view Parent() const { return names_.size() < 2 ? std::string_view() : names_[names_.size() - 2]; }
  bool Has(std::string_view n) const {
    for (std::string_view x : names_) {
      if (x == n) return true;
    }
    return false;
  }
  // The path's last names are `tail`, in order.
  bool EndsWith(std::initializer_list<std::string_view> tail) const {
    if (tail.size() > names_.size()) return false;
    size_t i = names_.size() - tail.size();
    for (std::string_view t : tail) {
      if (names_[i++] != t) return false;
    }
    return true;
  }

 private:
  std::vector<std::string_view> names_;
};

}  // namespace tarnwick::drivers::iosxe
