// Script lines from deploy artifacts: the tokenizer, value decoding and find clauses. A value
// written by the snapshot's quoting reads back as itself, as one token.
#include <string>

#include "agent/internal/rosapi/client.h"
#include "fuzz/fuzz_check.h"

namespace rosapi = tarnwick::rosapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = tarnwick::fuzz::Text(data, size);
  std::vector<std::string> tokens = rosapi::splitConfigLine(in);
  for (const std::string& t : tokens) {
    FUZZ_CHECK(!t.empty(), "no empty token");
    (void)rosapi::decodeScriptValue(t);
  }
  (void)rosapi::parseFindConditions(tokens);
  std::string quoted = rosapi::quoteScriptValue(in);
  std::vector<std::string> one = rosapi::splitConfigLine("x=" + quoted);
  FUZZ_CHECK(one.size() == 1, "a quoted value is one token");
  FUZZ_CHECK(rosapi::decodeScriptValue(one[0].substr(2)) == in, "a quoted value decodes to itself");
  std::string owned = rosapi::ownedComment(in);
  FUZZ_CHECK(owned.find("tarnwick") != std::string::npos, "an owned comment carries the mark");
  return 0;
}
