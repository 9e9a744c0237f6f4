// Helpers of the EOS driver tests.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "agent/testing/helpers.h"

namespace tarnwick::drivers::eos::testutil {

inline std::string TestdataDir() { return tarnwick::testing::SourcePath("agent/internal/drivers/eos/testdata"); }
inline std::string Testdata(const std::string& name) {
  return tarnwick::testing::ReadSource("agent/internal/drivers/eos/testdata/" + name);
}

// Parsed JSON that keeps its document alive.
struct Doc {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  explicit Doc(const std::string& text) {
    auto e = parser.parse(text).get(root);
    EXPECT_EQ(e, simdjson::SUCCESS) << text.substr(0, 200);
  }
};

}  // namespace tarnwick::drivers::eos::testutil
