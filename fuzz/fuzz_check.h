// What the harnesses share: a property check that aborts with its message (libFuzzer keeps the
// input as a crash; the replay test fails), the input as text, and for the harnesses that read
// files a private temporary folder and a file writer.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     std::string_view in = fuzz::Text(data, size);
//     FUZZ_CHECK(Decode(Encode(in)) == in, "round trip");
//     return 0;
//   }
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, what)                                                                 \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "%s:%d: property broken: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace tarnwick::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Sorted in byte order with no name twice.
inline bool SortedDistinct(const std::vector<std::string>& v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
}

// No name twice, in any order.
inline bool Distinct(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end();
}

// Replaces the file's content with `text`.
inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A folder of its own under /tmp for this process, made on first use and removed at exit (it
// stays behind a crash, with the files of the input that caused it).
inline const std::string& TempDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/tarnwick-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TempDir(), ec);
    });
    return d;
  }();
  return *dir;
}

}  // namespace tarnwick::fuzz
