#include "agent/internal/netconf/framing.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace tarnwick::netconf {
namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void trimRight(std::string& s) {
  size_t e = s.size();
  while (e > 0 && isSpace(s[e - 1])) --e;
  s.resize(e);
}

void trimBoth(std::string& s) {
  trimRight(s);
  size_t b = 0;
  while (b < s.size() && isSpace(s[b])) ++b;
  if (b > 0) s.erase(0, b);
}

// What is kept of a chunk header line: "#" and ten digits fit with room for a sign and blanks.
constexpr size_t kHeaderKeep = 32;

constexpr size_t kHugePage = size_t{2} << 20;

// Asks the kernel to back the untouched inside of a large buffer with huge pages: a reply of many
// megabytes then costs one page fault per 2 MiB written instead of one per 4 KiB.
void adviseHugePages(char* p, size_t n) {
  if (n < 2 * kHugePage) return;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace

std::string FrameChunked(std::string_view msg) {
  std::string out = fmt::format("\n#{}\n", msg.size());
  out.reserve(out.size() + msg.size() + 4);
  out.append(msg);
  out.append("\n##\n");
  return out;
}

std::string FrameEndMarker(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + kEndMarker.size() + 2);
  out.append(msg);
  out.push_back('\n');
  out.append(kEndMarker);
  out.push_back('\n');
  return out;
}

MessageReader::MessageReader(Transport& transport, size_t max_message_bytes)
    : transport_(transport), max_(max_message_bytes) {}

void MessageReader::ReserveFor(std::string& msg, size_t more) const {
  const size_t need = msg.size() + more;
  if (need <= msg.capacity()) return;
  const size_t cap = std::max(need, std::min(max_ + kEndMarker.size(), msg.capacity() * 8));
  std::string bigger;
  bigger.reserve(cap);
  adviseHugePages(bigger.data(), bigger.capacity());
  bigger.append(msg);
  msg.swap(bigger);
}

base::Error MessageReader::TooLarge() const { return base::Errorf("message larger than {} bytes", max_); }

base::Result<bool> MessageReader::Fill(const base::Context& ctx) {
  if (pos_ < end_) return true;
  base::Result<size_t> n = transport_.Read(ctx, buf_, sizeof buf_);
  if (!n) return base::Fail(n.error());
  pos_ = 0;
  end_ = *n;
  return *n > 0;
}

base::Result<std::string> MessageReader::ReadMessage(const base::Context& ctx, bool* chunked_seen) {
  // White space between messages (the line feed after an end marker, a stray blank line) belongs
  // to neither; the first byte after it tells the framing.
  for (;;) {
    base::Result<bool> more = Fill(ctx);
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(base::Error::New("EOF"));
    while (pos_ < end_ && isSpace(buf_[pos_])) ++pos_;
    if (pos_ < end_) break;
  }
  if (buf_[pos_] == '#') {
    if (chunked_seen != nullptr) *chunked_seen = true;
    return ReadChunked(ctx);
  }
  return ReadEndMarker(ctx);
}

base::Result<std::string> MessageReader::ReadEndMarker(const base::Context& ctx) {
  std::string msg;
  // Whether `msg` followed by the first `k` bytes of `p` ends with the marker.
  auto endsWithMarker = [&msg](const char* p, size_t k) {
    const size_t m = kEndMarker.size();
    if (k >= m) return std::string_view(p + k - m, m) == kEndMarker;
    if (msg.size() + k < m) return false;
    return std::string_view(msg).substr(msg.size() - (m - k)) == kEndMarker.substr(0, m - k) &&
           std::string_view(p, k) == kEndMarker.substr(m - k);
  };
  for (;;) {
    base::Result<bool> more = Fill(ctx);
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(base::Errorf("unexpected EOF before the \"{}\" marker", kEndMarker));
    const char* start = buf_ + pos_;
    const size_t avail = end_ - pos_;
    // Only a ">" can complete the marker, so only the bytes ending at each ">" are compared.
    size_t take = avail;
    bool done = false;
    for (size_t scan = 0; scan < avail;) {
      const char* gt = static_cast<const char*>(std::memchr(start + scan, '>', avail - scan));
      if (gt == nullptr) break;
      const size_t k = static_cast<size_t>(gt - start) + 1;
      if (endsWithMarker(start, k)) {
        take = k;
        done = true;
        break;
      }
      scan = k;
    }
    if (msg.size() + take > max_ + kEndMarker.size()) return base::Fail(TooLarge());
    ReserveFor(msg, take);
    msg.append(start, take);
    pos_ += take;
    if (done) {
      msg.resize(msg.size() - kEndMarker.size());
      return msg;
    }
  }
}

base::Result<std::string> MessageReader::ReadHeaderLine(const base::Context& ctx, bool* truncated) {
  std::string line;
  *truncated = false;
  bool leading = true;
  for (;;) {
    base::Result<bool> more = Fill(ctx);
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(base::Error::New("EOF"));
    while (pos_ < end_) {
      const char c = buf_[pos_++];
      if (c == '\n') {
        trimRight(line);
        return line;
      }
      if (leading && isSpace(c)) continue;
      leading = false;
      if (line.size() < kHeaderKeep) {
        line.push_back(c);
      } else {
        *truncated = true;
      }
    }
  }
}

base::Result<std::string> MessageReader::ReadChunked(const base::Context& ctx) {
  std::string msg;
  for (;;) {
    bool truncated = false;
    base::Result<std::string> header = ReadHeaderLine(ctx, &truncated);
    if (!header) return base::Fail(base::Wrap("read chunk header", header.error()));
    const std::string& line = *header;
    if (line == "##" && !truncated) break;
    if (line.empty() || line[0] != '#') continue;

    // The rest after "#" as a decimal number with an optional sign.
    std::string_view digits = std::string_view(line).substr(1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    bool number = !digits.empty();
    for (char c : digits) number = number && c >= '0' && c <= '9';
    if (!number) {
      if (line.starts_with("##")) break;
      continue;
    }
    uint64_t size = 0;
    bool overflow = truncated || digits.size() > 19;
    if (!overflow) {
      for (char c : digits) size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    if (negative && (size > 0 || overflow)) {
      return base::Fail(base::Errorf("invalid chunk size {}", line.substr(1)));
    }
    if (overflow || size > kMaxChunkSize) {
      return base::Fail(base::Errorf("invalid chunk size {}{}", line.substr(1), truncated ? "..." : ""));
    }
    if (size > max_ - msg.size()) return base::Fail(TooLarge());

    // The header says how much follows: room for it at once (within the cap; untouched memory
    // costs nothing until the bytes arrive). What the buffer holds is taken first; a long rest is
    // read straight into the message, a short one through the buffer so that the next header
    // comes with it.
    ReserveFor(msg, static_cast<size_t>(size));
    size_t left = static_cast<size_t>(size);
    while (left > 0) {
      base::Result<size_t> got = size_t{0};
      if (pos_ < end_ || left < sizeof buf_) {
        base::Result<bool> more = Fill(ctx);
        if (more && *more) {
          const size_t n = std::min(left, end_ - pos_);
          msg.append(buf_ + pos_, n);
          pos_ += n;
          got = n;
        } else if (!more) {
          got = base::Fail(more.error());
        }
      } else {
        msg.resize_and_overwrite(msg.size() + left, [&](char* p, size_t total) {
          got = transport_.Read(ctx, p + total - left, left);
          return total - left + (got ? *got : 0);
        });
      }
      if (!got) return base::Fail(base::Wrap(fmt::format("read chunk data ({} bytes)", size), got.error()));
      if (*got == 0) {
        return base::Fail(
            base::Wrap(fmt::format("read chunk data ({} bytes)", size), base::Error::New("unexpected EOF")));
      }
      left -= *got;
    }
  }
  trimBoth(msg);
  return msg;
}

}  // namespace tarnwick::netconf
