// Line matching of the VyOS readers: the expressions of the pattern table, read by hand.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/drivers/expr_cursor.h"
#include "agent/internal/drivers/vyos/readers.h"

namespace tarnwick::drivers::vyos::detail {

// Groups of one match on one line: [0] the whole match, [1..] the groups ("" when not taking
// part). Views into the line.
using Groups = std::array<std::string_view, 6>;

// An expression matched at the start of `line` (one line, without its "\n").
bool MatchExpression(const re2::RE2& re, std::string_view line, Groups& g);
// The match of pattern `id`'s expression, groups and all, read by hand (by the expression itself
// when the line holds bytes outside ASCII).
bool MatchPattern(VyOSPatternID id, std::string_view line, Groups& g);
// The same for a line known to be ASCII.
bool MatchASCII(VyOSPatternID id, std::string_view line, Groups& g);

// MatchASCII for a caller that reads only the groups the expression has: on a match those are
// written and the others left as they were; without one `g` is untouched.
bool MatchInto(VyOSPatternID id, std::string_view line, Groups& g);
// On an ASCII line, the one of kVyosFirewallJump and kVyosFirewallInterface that matches, in one
// walk (their words part after the rule number), with its groups (as MatchInto writes them); else 0.
int MatchFirewallRule(std::string_view line, Groups& g);
// The same for kVyosPolicyBinding and kVyosDefaultOriginate (they part after the family).
int MatchAddressFamily(std::string_view line, Groups& g);

// The words of a set line by the splitSetLine rules into `out`, as views into `text` or, for a
// word that quotes split ("a'b c'd"), into `buffer` (both must outlive the views; the next call
// reuses the buffer).
void SplitWords(std::string_view text, std::string& buffer, std::vector<std::string_view>& out);

}  // namespace tarnwick::drivers::vyos::detail
