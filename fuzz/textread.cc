// The text readers over any bytes: lines and words are views inside the text, lines hold no
// "\n", words no blank outside quotes at their ends, and captures of a match lie in its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/drivers/textread/textread.h"

namespace tr = tarnwick::drivers::textread;

namespace {

bool inside(std::string_view outer, std::string_view part) {
  return part.empty() || (part.data() >= outer.data() && part.data() + part.size() <= outer.data() + outer.size());
}

void check(bool ok) {
  if (!ok) std::abort();
}

const tr::Table& table() {
  static const tr::Table* t = [] {
    auto* t = new tr::Table;
    auto within = [](const tr::Match& m) {
      for (std::string_view c : m.captures) {
        check(inside(m.line, c));
        tr::ForEachListed(c, [&](std::string_view v) { check(inside(c, v)); });
      }
    };
    t->Add("set policy-options community * members *", within);
    t->Add("set (routing-instances *)? routing-options static route * next-hop *", within);
    t->Add("set firewall family <inet|inet6> filter * **", within);
    t->Add("neighbor * remote-as *", within);
    return t;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : tr::Lines(s)) {
    check(inside(s, line) && line.find('\n') == std::string_view::npos);
    for (std::string_view w : tr::Words(line)) {
      check(inside(line, w) && !w.empty() && !tr::IsBlank(w.front()));
    }
  }
  table().Run(s);
  auto walk = [&](std::span<const std::string_view> parents, std::string_view line) {
    check(inside(s, line));
    for (std::string_view p : parents) check(inside(s, p));
  };
  tr::WalkIndented(s, walk);
  tr::WalkBraces(s, walk);
  return 0;
}
