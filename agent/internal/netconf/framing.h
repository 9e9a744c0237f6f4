// NETCONF over SSH message framing: the base 1.0 end marker "]]>]]>" and base 1.1 chunks.
//
//   netconf::MessageReader r(transport);
//   bool chunked = false;
//   base::Result<std::string> msg = r.ReadMessage(ctx, &chunked);   // either framing
//   transport.Write(ctx, netconf::FrameChunked(request));
//
// Messages are read through one 4096-byte buffer per reader, never beyond `max_message_bytes` (a
// chunk header announcing more than is left of the budget fails before anything is read); the
// bulk of a chunk goes from the transport straight into the message, whose room is reserved from
// the chunk headers. The end marker is looked for only at each ">" that arrives, so a reader's
// cost is linear in the size of the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/netconf/transport.h"

namespace tarnwick::netconf {

inline constexpr std::string_view kEndMarker = "]]>]]>";
// The largest chunk size a chunk header may announce.
inline constexpr uint64_t kMaxChunkSize = 4294967295ULL;
// The most one message may hold before it is refused.
inline constexpr size_t kDefaultMaxMessageBytes = size_t{256} << 20;
inline constexpr size_t kReadBufferBytes = 4096;

// Base 1.1 framing of one request as one chunk: "\n#<len>\n" request "\n##\n".
std::string FrameChunked(std::string_view msg);
// Base 1.0 framing of one request: request "\n]]>]]>\n".
std::string FrameEndMarker(std::string_view msg);

class MessageReader {
 public:
  explicit MessageReader(Transport& transport, size_t max_message_bytes = kDefaultMaxMessageBytes);

  // Reads one message, its framing chosen by its first bytes: after any white space, a "#" starts
  // a chunked message, anything else an end-marker message. Returns the message with its framing
  // and surrounding white space removed; sets *chunked_seen when the message was chunk-framed.
  // The end of the stream before the message is complete is an error. Bytes after the message stay
  // buffered for the next call.
  [[nodiscard]] base::Result<std::string> ReadMessage(const base::Context& ctx, bool* chunked_seen);

 private:
  // Ensures at least one unread byte in the buffer: false at the end of the stream.
  base::Result<bool> Fill(const base::Context& ctx);
  base::Result<std::string> ReadEndMarker(const base::Context& ctx);
  base::Result<std::string> ReadChunked(const base::Context& ctx);
  // One header line, trimmed; *truncated set when it was longer than what is kept of it.
  base::Result<std::string> ReadHeaderLine(const base::Context& ctx, bool* truncated);
  base::Error TooLarge() const;
  // Makes room in `msg` for `more` bytes, growing eightfold (never past the cap): a reply of many
  // megabytes in small chunks is then copied a few times over less than its own size, and its
  // large buffers are backed by huge pages. Room not written costs no memory.
  void ReserveFor(std::string& msg, size_t more) const;

  Transport& transport_;
  size_t max_;
  char buf_[kReadBufferBytes];
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace tarnwick::netconf
