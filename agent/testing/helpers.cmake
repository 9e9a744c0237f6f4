# Testdata lookup, golden files and bounded polling (test-only).
tarnwick_library(tarnwick_testing_helpers
  SOURCES helpers.cc
  DEPS tarnwick_base GTest::gtest)
