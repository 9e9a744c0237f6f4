// The RouterOS API word codec and reply sentences.
//
// A word is its length (1 to 4 bytes, big-endian, marker bits in the first byte) and its bytes; a
// sentence is words ending in the empty word. A reply is the sentences of one command up to the
// first "!done" (or "!fatal"). Decoded replies keep their bytes in one arena and every attribute as
// a view into it, so a large print costs its bytes plus a small record per attribute:
//
//   rosapi::Reply reply;
//   rosapi::WordReader rd(stream, limits);
//   base::Error err = rd.ReadReply(deadline_after_each_word, reply);
//   for (const rosapi::Sentence& s : reply.sentences)
//     if (s.tag == "!re") use(s.Get("name"));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"

namespace tarnwick::rosapi {

// The longest word the length prefix can carry.
inline constexpr size_t kMaxEncodableWord = 0x0FFFFFFF;

// Appends the shortest length prefix for `len` (at most kMaxEncodableWord).
void encodeLength(std::string& buf, size_t len);
// Appends the prefix and the word.
void appendWord(std::string& buf, std::string_view word);
// The words, then the empty word, as one buffer.
std::string encodeSentence(std::string_view command, std::span<const std::string> args);

// One attribute, "name=value" in the bytes of its word: 16 bytes per attribute of a large print.
struct Attr {
  const char* p = nullptr;
  uint32_t name_len = 0;
  uint32_t value_len = 0;
  std::string_view name() const { return {p, name_len}; }
  // The value follows the name and its "=".
  std::string_view value() const { return value_len == 0 ? std::string_view{} : std::string_view(p + name_len + 1, value_len); }
};

// An attribute laid over a row's own (not from the router).
struct Overlay {
  std::string_view name{};
  std::string_view value{};
};

// One sentence of a reply, or one row of a print: views into bytes owned elsewhere (the Reply or
// Rows it came from). An attribute the sentence does not carry reads as the empty text; of two of
// the same name the later one counts.
struct Sentence {
  std::string_view tag{};  // "!re", "!done", "!trap", "!fatal" or empty
  std::span<const Attr> attrs{};
  // One extra attribute laid over the others (the collector's template mark); never sent.
  Overlay overlay{};

  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Calls fn(name, value) for each distinct name with its counting value, in the order of first
  // appearance (the overlay is not visited).
  void ForEachDistinct(const std::function<void(std::string_view, std::string_view)>& fn) const;
};
using Row = Sentence;

// Bytes of decoded words, in blocks that never move.
class Arena {
 public:
  std::string_view Copy(std::string_view bytes);
  // Room for n bytes at a stable address, aligned to `align`.
  char* Allocate(size_t n, size_t align = 1);
  void Clear();
  size_t Bytes() const { return bytes_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t used = 0;
  };
  std::vector<Block> blocks_;
  size_t bytes_ = 0;
};

// The sentences of one reply, with the bytes they view. Moving a Reply keeps the views valid.
class Reply {
 public:
  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  std::vector<Sentence> sentences;

  // Rows: the attribute sets of the "!re" sentences, in order.
  std::vector<Row> Rows() const;
  // The first "!trap" sentence, or null.
  const Sentence* FirstTrap() const;

  // Building (the decoder and tests).
  void OpenSentence(std::string_view tag);
  // `value` must follow `name` and one "=" in the same bytes (as in a word), or be empty.
  void AddAttr(std::string_view name, std::string_view value);
  // Ends the open sentence; returns its tag.
  std::string_view CloseSentence();
  void DropOpenSentence();
  void AddPlainWord(std::string_view word);
  bool HasOpenSentence() const { return open_; }
  Arena& arena() { return arena_; }
  void Clear();

 private:
  Arena arena_;
  // The attributes of the open sentence; a closed sentence's are moved into the arena.
  std::vector<Attr> open_attrs_;
  std::string_view open_tag_;
  bool open_ = false;
  bool fatal_reason_ = false;
};

// Rows of a print, owning their bytes.
struct Rows {
  Reply reply;
  std::vector<Row> rows;

  // Rows made from literal attribute lists (tests, fixtures, fuzzers).
  static Rows FromLists(const std::vector<std::vector<std::pair<std::string, std::string>>>& lists);
};

// A byte stream to the router: a TCP socket or a TLS session over one.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into p[0..n), waiting until `deadline`; a closed stream, a shut-down
  // socket or the deadline is an error.
  virtual base::Result<size_t> ReadSome(char* p, size_t n, std::chrono::steady_clock::time_point deadline) = 0;
  virtual base::Error WriteAll(std::string_view data) = 0;
  // Ends the stream from any thread: a blocked read or write returns. Never frees anything.
  virtual void Shutdown() = 0;
};

// A stream over bytes in memory (the fuzzers and the benchmark); reading past them fails with "EOF".
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  base::Result<size_t> ReadSome(char* p, size_t n, std::chrono::steady_clock::time_point deadline) override;
  base::Error WriteAll(std::string_view data) override;
  void Shutdown() override {}
  const std::string& written() const { return written_; }

 private:
  std::string_view bytes_;
  std::string written_;
};

struct Limits {
  // Longest word accepted from the router (a router word is an attribute or a tag).
  size_t max_word = 16u << 20;
  // Most word bytes accepted in one reply that is kept whole; a streamed reply counts per sentence.
  size_t max_reply = 512u << 20;
  // Time for each word to arrive.
  std::chrono::steady_clock::duration word_timeout = std::chrono::seconds(30);
};

// Reads words and replies from a stream through a buffer.
class WordReader {
 public:
  WordReader(Stream& s, const Limits& limits) : s_(s), limits_(limits) {}

  // The length prefix: "unsupported length encoding: 0x%02x" for a first byte of 0xF0 or more.
  base::Result<size_t> decodeLength(std::chrono::steady_clock::time_point deadline);

  // Reads one reply into `out` (cleared first). Each word must arrive within the word timeout.
  // A failure is "read word: <cause>" with the sentences completed before it kept in `out`.
  base::Error ReadReply(Reply& out);

  // As ReadReply, but hands each completed sentence to `fn` and keeps none; the bytes a sentence
  // views are valid only during the call.
  base::Error StreamReply(const std::function<void(const Sentence&)>& fn);

 private:
  base::Error readExact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline);
  // Reads one word into `arena`; the view of the empty word is empty.
  base::Result<std::string_view> readWord(Arena& arena, size_t& reply_bytes);
  base::Error readSentences(Reply& r, bool keep, const std::function<void(const Sentence&)>* fn);

  Stream& s_;
  const Limits& limits_;
  std::unique_ptr<char[]> buf_{new char[64 * 1024]};
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace tarnwick::rosapi
