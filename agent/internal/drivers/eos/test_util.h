// Helpers of the EOS driver tests.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "agent/internal/base/files.h"

namespace tarnwick::drivers::eos::testutil {

inline std::string TestdataDir() {
  const char* root = std::getenv("TARNWICK_SOURCE_DIR");
  return root ? std::string(root) + "/agent/internal/drivers/eos/testdata" : base::DirName(__FILE__) + "/testdata";
}

inline std::string Testdata(const std::string& name) {
  std::string path = TestdataDir() + "/" + name;
  base::Result<std::string> text = base::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? *text : "";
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
