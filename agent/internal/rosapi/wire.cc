/*
 * Encodes commands as length-prefixed words and turns the router's byte stream back into
 * sentences. Bytes pass from a stream through the reader's buffer into the reply's arena, and the
 * tags, names and values of a sentence are views into that arena, valid until the reply is cleared
 * or destroyed. A reply can be kept whole or handed out sentence by sentence with the arena reused
 * in between. After a read error the position in the stream is unknown, so the connection cannot
 * be read further.
 */
#include "agent/internal/rosapi/wire.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tarnwick::rosapi {

using base::Error;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

// The leading bits of the first byte tell how many bytes the length takes, from one to four, and
// the rest follow high byte first. 5 is sent as 05; 200 (0xC8) becomes 0x80C8, sent as 80 C8;
// 0x4000 becomes C0 40 00. The four-byte form has 28 bits for the length.
void encodeLength(std::string& buf, size_t len) {
  if (len < 0x80) {
    buf.push_back(static_cast<char>(len));
  } else if (len < 0x4000) {
    len |= 0x8000;
    buf.push_back(static_cast<char>(len >> 8));
    buf.push_back(static_cast<char>(len));
  } else if (len < 0x200000) {
    len |= 0xC00000;
    buf.push_back(static_cast<char>(len >> 16));
    buf.push_back(static_cast<char>(len >> 8));
    buf.push_back(static_cast<char>(len));
  } else {
    len |= 0xE0000000;
    buf.push_back(static_cast<char>(len >> 24));
    buf.push_back(static_cast<char>(len >> 16));
    buf.push_back(static_cast<char>(len >> 8));
    buf.push_back(static_cast<char>(len));
  }
}

void appendWord(std::string& buf, std::string_view word) {
  encodeLength(buf, word.size());
  buf.append(word);
}

// No argument may be empty: a word of length zero is what ends a sentence.
std::string encodeSentence(std::string_view command, std::span<const std::string> args) {
  // Room for the longest prefix on each word and the final zero byte, so the buffer is not
  // reallocated.
  size_t total = command.size() + 6;
  for (const std::string& a : args) total += a.size() + 4;
  std::string buf;
  buf.reserve(total);
  appendWord(buf, command);
  for (const std::string& a : args) appendWord(buf, a);
  buf.push_back('\0');
  return buf;
}

// ---- Sentence ------------------------------------------------------------------------------

std::string_view Sentence::Get(std::string_view name) const {
  // An overlay takes precedence over what the router sent.
  if (!overlay.name.empty() && overlay.name == name) return overlay.value;
  // Searched from the back, so the last of several attributes with one name wins: a=1, a=2 gives
  // "2".
  for (size_t i = attrs.size(); i-- > 0;) {
    if (attrs[i].name() == name) return attrs[i].value();
  }
  // An absent name and an empty value look the same here; Has() tells them apart.
  return {};
}

bool Sentence::Has(std::string_view name) const {
  if (!overlay.name.empty() && overlay.name == name) return true;
  return std::any_of(attrs.begin(), attrs.end(), [&](const Attr& a) { return a.name() == name; });
}

// Names come in order of first appearance, each with the value Get() returns: a=1, b=2, a=3 is
// visited as a=3, b=2. An overlay whose name is not among the attributes is not visited.
void Sentence::ForEachDistinct(const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (size_t i = 0; i < attrs.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = attrs[j].name() == attrs[i].name();
    if (!seen) fn(attrs[i].name(), Get(attrs[i].name()));
  }
}

// ---- Arena ---------------------------------------------------------------------------------

char* Arena::Allocate(size_t n, size_t align) {
  constexpr size_t kFirst = 4 * 1024, kMax = 256 * 1024;
  // Bytes up to the next aligned address: with an alignment of 8, an address ending in 5 needs 3
  // and one ending in 8 needs none.
  auto pad = [&](const Block& b) { return (align - reinterpret_cast<uintptr_t>(b.data.get() + b.used) % align) % align; };
  // A request that does not fit opens a new block, and the old one stays where it is, so views
  // handed out earlier remain valid.
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n + pad(blocks_.back())) {
    // Blocks grow with the reply, so a short reply costs little and a long one few blocks.
    size_t size = blocks_.empty() ? kFirst : std::min(kMax, blocks_.back().size * 2);
    // A word above the usual size gets a block to itself; adding align leaves room for the padding
    // in the worst case.
    size = std::max(size, n + align);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[size]), size, 0});
  }
  Block& b = blocks_.back();
  b.used += pad(b);
  char* p = b.data.get() + b.used;
  b.used += n;
  bytes_ += n;
  return p;
}

std::string_view Arena::Copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* p = Allocate(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

void Arena::Clear() {
  // The first block is kept for reuse, which spares an allocation per sentence when a reply is
  // streamed. Earlier views must not be used after this.
  if (blocks_.size() > 1) blocks_.erase(blocks_.begin() + 1, blocks_.end());
  if (!blocks_.empty()) blocks_.front().used = 0;
  bytes_ = 0;
}

// ---- Reply ---------------------------------------------------------------------------------

void Reply::OpenSentence(std::string_view tag) {
  // A tag that arrives before the previous sentence was ended discards that unfinished sentence.
  DropOpenSentence();
  open_ = true;
  fatal_reason_ = false;
  open_tag_ = tag;
}

// One pointer and two sizes are stored, so the value must lie exactly one byte after the name, as
// in "name=value" held in one piece. Both must live as long as the reply.
void Reply::AddAttr(std::string_view name, std::string_view value) {
  if (!open_) OpenSentence({});
  open_attrs_.push_back(Attr{name.data(), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())});
}

// Moves the collected attributes into the arena, where the sentence's span can point at them while
// open_attrs_ is emptied for the next sentence.
std::string_view Reply::CloseSentence() {
  open_ = false;
  Attr* at = nullptr;
  if (!open_attrs_.empty()) {
    at = reinterpret_cast<Attr*>(arena_.Allocate(open_attrs_.size() * sizeof(Attr), alignof(Attr)));
    std::uninitialized_copy(open_attrs_.begin(), open_attrs_.end(), at);
  }
  sentences.push_back(Sentence{open_tag_, std::span<const Attr>(at, open_attrs_.size())});
  open_attrs_.clear();
  return open_tag_;
}

void Reply::DropOpenSentence() {
  open_attrs_.clear();
  open_ = false;
}

void Reply::AddPlainWord(std::string_view word) {
  if (!open_) OpenSentence({});
  // The reason the router gives after "!fatal" ("not logged in") is a plain word: kept as the
  // sentence's "message". Other plain words are ignored.
  if (open_tag_ == "!fatal" && !fatal_reason_) {
    fatal_reason_ = true;
    // Copied as one piece because AddAttr expects name and value side by side: bytes 0 to 6 are
    // "message", byte 7 is "=", and the reason starts at 8.
    std::string_view both = arena_.Copy("message=" + std::string(word));
    AddAttr(both.substr(0, 7), both.substr(8));
  }
}

void Reply::Clear() {
  sentences.clear();
  open_attrs_.clear();
  arena_.Clear();
  open_ = false;
}

// Copies the sentences but not their bytes, so the rows depend on this reply.
std::vector<Row> Reply::Rows() const {
  std::vector<Row> out;
  for (const Sentence& s : sentences) {
    if (s.tag == "!re") out.push_back(s);
  }
  return out;
}

// The pointer leads into sentences and holds until that vector changes. Null means the router sent
// no trap.
const Sentence* Reply::FirstTrap() const {
  for (const Sentence& s : sentences) {
    if (s.tag == "!trap") return &s;
  }
  return nullptr;
}

Rows Rows::FromLists(const std::vector<std::vector<std::pair<std::string, std::string>>>& lists) {
  Rows out;
  for (const auto& list : lists) {
    out.reply.OpenSentence("!re");
    for (const auto& [k, v] : list) {
      // Joined in the form a word has on the wire: "disabled" and "no" become "disabled=no", with
      // the name in bytes 0 to 7 and the value from 9.
      std::string_view both = out.reply.arena().Copy(k + "=" + v);
      out.reply.AddAttr(both.substr(0, k.size()), both.substr(k.size() + 1));
    }
    out.reply.CloseSentence();
  }
  out.rows = out.reply.Rows();
  return out;
}

// ---- Streams -------------------------------------------------------------------------------

Result<size_t> MemoryStream::ReadSome(char* p, size_t n, Clock::time_point) {
  // Running out of bytes reads as a closed connection. The deadline has no effect, since nothing
  // here waits.
  if (bytes_.empty()) return Fail(Error::New("EOF"));
  size_t k = std::min(n, bytes_.size());
  std::memcpy(p, bytes_.data(), k);
  bytes_.remove_prefix(k);
  return k;
}

Error MemoryStream::WriteAll(std::string_view data) {
  written_.append(data);
  return Error();
}

// ---- Reader --------------------------------------------------------------------------------

Error WordReader::readExact(char* dst, size_t n, Clock::time_point deadline) {
  constexpr size_t kBuf = 64 * 1024;
  while (n > 0) {
    // The buffer is refilled just when it is used up. A refill may take in bytes of later words,
    // which stay in the buffer for the next call.
    if (pos_ == len_) {
      // A word of 100000 bytes with 10000 already buffered copies those first; the other 90000
      // exceed the 64 KiB buffer and are read straight into dst.
      if (n >= kBuf) {
        // Large words go straight to their place.
        Result<size_t> got = s_.ReadSome(dst, n, deadline);
        if (!got) return got.error();
        dst += *got;
        n -= *got;
        continue;
      }
      Result<size_t> got = s_.ReadSome(buf_.get(), kBuf, deadline);
      if (!got) return got.error();
      pos_ = 0;
      len_ = *got;
    }
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(dst, buf_.get() + pos_, k);
    pos_ += k;
    dst += k;
    n -= k;
  }
  return Error();
}

// The reverse of encodeLength: 80 C8 has one extra byte and no length bits in the first, which
// gives 200. A first byte from 0xF0 up fits none of the forms and is refused.
Result<size_t> WordReader::decodeLength(Clock::time_point deadline) {
  unsigned char b[4];
  if (Error err = readExact(reinterpret_cast<char*>(b), 1, deadline); !err.ok()) return Fail(err);
  size_t extra;
  size_t len;
  if (b[0] < 0x80) {
    return static_cast<size_t>(b[0]);
  } else if ((b[0] & 0xC0) == 0x80) {
    extra = 1;
    len = b[0] & 0x3F;
  } else if ((b[0] & 0xE0) == 0xC0) {
    extra = 2;
    len = b[0] & 0x1F;
  } else if ((b[0] & 0xF0) == 0xE0) {
    extra = 3;
    len = b[0] & 0x0F;
  } else {
    return Fail(base::Errorf("unsupported length encoding: 0x{:02x}", b[0]));
  }
  if (Error err = readExact(reinterpret_cast<char*>(b + 1), extra, deadline); !err.ok()) return Fail(err);
  for (size_t i = 1; i <= extra; ++i) len = (len << 8) | b[i];
  return len;
}

Result<std::string_view> WordReader::readWord(Arena& arena, size_t& reply_bytes) {
  // One deadline covers the length and the body of a word. Each word starts a new one, so a long
  // reply may take longer in total.
  Clock::time_point deadline = Clock::now() + limits_.word_timeout;
  Result<size_t> len = decodeLength(deadline);
  if (!len) return Fail(len.error());
  if (*len == 0) return std::string_view{};
  // Both limits are checked before memory is taken, so a garbled length cannot cause a huge
  // allocation.
  if (*len > limits_.max_word) {
    return Fail(base::Errorf("word of {} bytes exceeds the limit of {} bytes", *len, limits_.max_word));
  }
  reply_bytes += *len;
  if (reply_bytes > limits_.max_reply) {
    return Fail(base::Errorf("reply exceeds the limit of {} bytes", limits_.max_reply));
  }
  char* p = arena.Allocate(*len);
  if (Error err = readExact(p, *len, deadline); !err.ok()) return Fail(err);
  return std::string_view(p, *len);
}

Error WordReader::readSentences(Reply& r, bool keep, const std::function<void(const Sentence&)>* fn) {
  size_t reply_bytes = 0;
  for (;;) {
    Result<std::string_view> w = readWord(r.arena(), reply_bytes);
    if (!w) {
      // Sentences that were already complete stay in r; just the unfinished one is dropped.
      r.DropOpenSentence();
      return base::Wrap("read word", w.error());
    }
    std::string_view word = *w;
    if (word.empty()) {
      // A zero word with no sentence open is an empty sentence and is skipped.
      if (!r.HasOpenSentence()) continue;
      std::string_view tag = r.CloseSentence();
      // A "!trap" does not end the reply, as "!done" still follows it. This is decided before
      // r.Clear() below, because tag is a view into the arena.
      bool end = tag == "!done" || tag == "!fatal";
      if (!keep) {
        (*fn)(r.sentences.back());
        r.Clear();
        // While streaming, the reply limit therefore applies to each sentence and not to the sum.
        reply_bytes = 0;
      }
      if (end) return Error();
    } else if (word[0] == '!') {
      r.OpenSentence(word);
    } else if (word[0] == '=') {
      std::string_view rest = word.substr(1);
      // Splits at the first "=" after the leading one, so a value may contain more: "=comment=a=b"
      // gives comment with "a=b".
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos) {
        r.AddAttr(rest, {});
      } else {
        r.AddAttr(rest.substr(0, eq), rest.substr(eq + 1));
      }
    } else {
      r.AddPlainWord(word);
    }
  }
}

// Clears out first, which ends the validity of rows taken from it earlier.
Error WordReader::ReadReply(Reply& out) {
  out.Clear();
  return readSentences(out, true, nullptr);
}

// The sentence passed to fn is valid during that call alone; whatever fn wants to keep it has to
// copy.
Error WordReader::StreamReply(const std::function<void(const Sentence&)>& fn) {
  Reply r;
  return readSentences(r, false, &fn);
}

}  // namespace tarnwick::rosapi
