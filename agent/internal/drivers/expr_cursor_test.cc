#include "agent/internal/drivers/expr_cursor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::drivers {
namespace {

// The block-wise line cutter finds the lines ForEachLine finds, the break finder under it every
// "\n", and the inline byte search what memchr finds, with breaks and braces on and across the 16-
// and 64-byte steps, with and without a last "\n".
TEST(ExprCursor, LinesAndBytesFoundByBlocksAsByCalls) {
  const std::string pieces[] = {"\n", "\r\n", "\r", "{", "a", "neighbor x", "set interfaces ethernet eth0",
                                "0123456789abcdef", " "};
  uint64_t seed = 7;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    while (text.size() < static_cast<size_t>(round % 300)) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      text += pieces[(seed >> 33) % std::size(pieces)];
    }
    std::vector<std::string_view> want, got;
    ForEachLine(text, [&](std::string_view l) { want.push_back(l); });
    ForEachLineBlocks(text, [&](std::string_view l) { got.push_back(l); });
    ASSERT_EQ(got, want) << "on \"" << text << "\"";
    std::vector<size_t> breaks, want_breaks;
    ForEachLineBreak(text, [&](size_t i) { breaks.push_back(i); });
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') want_breaks.push_back(i);
    }
    ASSERT_EQ(breaks, want_breaks) << "on \"" << text << "\"";
    for (std::string_view l : got) {
      ASSERT_EQ(HasByte(l, '{'), __builtin_memchr(l.data(), '{', l.size()) != nullptr) << "on \"" << l << "\"";
    }
  }
}

}  // namespace
}  // namespace tarnwick::drivers
