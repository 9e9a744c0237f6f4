#include "agent/internal/drivers/expr_cursor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/testing/helpers.h"

namespace tarnwick::drivers {
namespace {

// The block-wise line cutter finds the lines ForEachLine finds, the break finder under it every
// "\n", and the inline byte search what memchr finds, with breaks and braces on and across the 16-
// and 64-byte steps, with and without a last "\n".
TEST(ExprCursor, LinesAndBytesFoundByBlocksAsByCalls) {
  const std::string pieces[] = {"\n", "\r\n", "\r", "{", "a", "neighbor x", "set interfaces ethernet eth0",
                                "0123456789abcdef", " "};
  testing::ForPiecedTexts(pieces, 4000, 300, 7, [](const std::string& text) {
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
  });
}

// Where a run ends, as a byte-at-a-time reading finds it, from every place of lines that cross
// sixteen-byte blocks: blanks and the stop byte end it, "\v" and other bytes do not.
TEST(ExprCursor, RunEndStopsWhereTheBytesDo) {
  const std::string pieces[] = {" ", "\t", "\r", "\v", "\f", "\n", "a", "bc", "\x80", "|", "0123456789abcdef",
                                std::string(1, '\0')};
  testing::ForPiecedTexts(pieces, 1500, 70, 7, [](const std::string& line) {
    for (char stop : {' ', '|'}) {
      for (size_t at = 0; at <= line.size(); ++at) {
        size_t want = at;
        while (want < line.size() && !StopsRun(line[want], stop)) ++want;
        ASSERT_EQ(RunEnd(line, at, stop), want) << "from " << at << " on \"" << line << "\"";
        ExprCursor c{line, at};
        std::string_view run;
        ASSERT_EQ(c.RunBefore(stop, run), want > at);
        ASSERT_EQ(run, line.substr(at, want - at));
      }
    }
  });
}

}  // namespace
}  // namespace tarnwick::drivers
