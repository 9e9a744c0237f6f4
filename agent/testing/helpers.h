// Small helpers every test uses: files of the source tree (testdata), golden files under one
// update switch, and polling for a condition with a bounded deadline.
//
//   std::string xml = testing::ReadSource("agent/internal/netconf/testdata/bgp_summary.xml");
//   testing::ExpectGolden("agent/internal/drivers/eos/testdata/state.golden.json", got.dump(2));
//   ASSERT_TRUE(testing::Eventually([&] { return peer.requests() >= 2; }));
//
// Golden files are rewritten instead of compared when TARNWICK_UPDATE_GOLDEN is set (to any
// value): `TARNWICK_UPDATE_GOLDEN=1 ctest -R eos`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/base/sync.h"

namespace tarnwick::testing {

// The path of `rel` (relative to the source root): under $TARNWICK_SOURCE_DIR, which the test
// runner sets, else under the source root this file was built from.
std::string SourcePath(std::string_view rel);

// The content of SourcePath(rel); a test failure and "" when it cannot be read.
std::string ReadSource(std::string_view rel);

// Compares `got` with the golden file SourcePath(rel) (a test failure naming the file when they
// differ), or writes `got` there when TARNWICK_UPDATE_GOLDEN is set.
void ExpectGolden(std::string_view rel, std::string_view got);

// Calls `cond` every `every` until it returns true or `limit` has passed; the last result.
bool Eventually(const std::function<bool()>& cond, base::Duration limit = std::chrono::seconds(10),
                base::Duration every = std::chrono::milliseconds(10));

// fn(text) for `rounds` texts joined from `pieces` in an order fixed by `seed`: round r's text is
// r % `longest` bytes long, or up to a piece longer. For checking a block-wise reader against a
// plain one on texts whose pieces fall on and across the blocks' edges.
template <size_t N, class Fn>
void ForPiecedTexts(const std::string (&pieces)[N], int rounds, size_t longest, uint64_t seed, Fn&& fn) {
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    while (text.size() < static_cast<size_t>(round) % longest) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      text += pieces[(seed >> 33) % N];
    }
    fn(text);
  }
}

}  // namespace tarnwick::testing
