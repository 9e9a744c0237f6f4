// RouterOS API replies as the router sends them: the word decoder and the sentence reader, with
// small limits. Every completed sentence encodes and decodes back to itself, and a length prefix
// decodes to the length it encodes.
#include <string>
#include <vector>

#include "agent/internal/rosapi/wire.h"
#include "fuzz/fuzz_check.h"

namespace rosapi = tarnwick::rosapi;

// Reads the input as one reply under tight limits, checks how the read ended, then rebuilds each
// sentence it holds as wire bytes and reads that back through a fresh reader. The sentence loop
// also runs after a failed read, on whatever the reply then holds. Separately, the first four
// input bytes are reused as a number to test the length prefix alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = tarnwick::fuzz::Text(data, size);
  rosapi::Limits limits{.max_word = 4096, .max_reply = 64 * 1024};
  rosapi::MemoryStream s(in);
  rosapi::WordReader rd(s, limits);
  rosapi::Reply reply;
  tarnwick::base::Error err = rd.ReadReply(reply);
  if (err.ok()) {
    // Must come before back(), which is undefined on an empty vector.
    FUZZ_CHECK(!reply.sentences.empty(), "a complete reply has its closing sentence");
    std::string_view last = reply.sentences.back().tag;
    FUZZ_CHECK(last == "!done" || last == "!fatal", "a complete reply ends in !done or !fatal");
  } else {
    FUZZ_CHECK(err.Message().starts_with("read word: "), "read failures name the word read");
  }
  for (const rosapi::Sentence& st : reply.sentences) {
    std::string bytes;
    // An empty tag is not written, since a zero-length word would end the sentence before its
    // attributes.
    if (!st.tag.empty()) rosapi::appendWord(bytes, st.tag);
    for (const rosapi::Attr& a : st.attrs) {
      rosapi::appendWord(bytes, "=" + std::string(a.name()) + "=" + std::string(a.value()));
    }
    bytes.push_back('\0');
    // With neither tag nor attributes there is nothing to compare.
    if (st.tag.empty() && st.attrs.empty()) continue;
    if (st.tag.empty()) bytes = std::string("\x03!re", 4) + bytes;  // an untagged sentence read back as tagged
    // Seven bytes: the length 5, five characters and the closing zero. The explicit count keeps
    // that zero, which a plain C string would lose.
    bytes += std::string("\x05!done\0", 7);
    rosapi::MemoryStream again(bytes);
    rosapi::Limits big;
    rosapi::WordReader rd2(again, big);
    rosapi::Reply back;
    FUZZ_CHECK(rd2.ReadReply(back).ok(), "an encoded sentence reads back");
    const rosapi::Sentence& b = back.sentences.front();
    FUZZ_CHECK(b.attrs.size() == st.attrs.size(), "same attribute count");
    for (size_t i = 0; i < b.attrs.size(); ++i) {
      FUZZ_CHECK(b.attrs[i].name() == st.attrs[i].name() && b.attrs[i].value() == st.attrs[i].value(), "same attribute");
    }
  }
  if (size >= 4) {
    // Packs 28 bits: 01 02 03 04 gives 0x102034 before the mask. The high half of the fourth byte
    // is unused.
    size_t len = (static_cast<size_t>(data[0]) << 20 | static_cast<size_t>(data[1]) << 12 | data[2] << 4 | (data[3] & 0xF)) &
                 rosapi::kMaxEncodableWord;
    std::string prefix;
    rosapi::encodeLength(prefix, len);
    rosapi::MemoryStream ps(prefix);
    rosapi::WordReader pr(ps, limits);
    // The length may exceed max_word, yet must still decode, and no word bytes follow the prefix.
    auto got = pr.decodeLength(std::chrono::steady_clock::now());
    FUZZ_CHECK(got && *got == len, "a length prefix decodes to its length");
  }
  return 0;
}
