// The yamux stream multiplexer, client side, over one byte connection (the tunnel's TLS session).
//
// Frames are a 12-byte header (version 0, type, flags, stream ID, length; big-endian) and, for
// data frames, `length` payload bytes. The client opens odd stream IDs and accepts the even ones
// its peer opens. Each stream has a receive window of 256 KiB that the peer may never exceed, so
// every buffer here is bounded: a stream holds at most its window, the accept queue at most
// `accept_backlog` streams, the control queue a fixed number of frames.
//
//   auto s = yamux::Session::Client(std::move(conn), {});
//   for (;;) {
//     auto st = s->Accept(ctx);                 // a stream the peer opened
//     if (!st) break;                           // "session shutdown", or ctx's error
//     jthread([st = *st] { serve(*st); });
//   }
//
// One thread reads frames, one writes them (every write bounded by `write_timeout`, after which
// the session closes), one keeps the timers (keep-alive pings, stream open and close limits).
// What a stream's Write has beyond the peer's window is framed by the reader as window updates
// come in, so a writing thread sleeps once per Write, not once per update. Sessions and streams
// are safe to use from many threads; the session's two locks are taken stream lock first
// (smu_, then wmu_), never the other way round.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tarnwick::tunnel::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };
// The reason carried by a go-away frame.
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

struct Header {
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

// True for the end of a session nobody needs to report: closed here ("session shutdown") or by
// the peer ("EOF").
bool IsSessionEnd(const base::Error& err);

// Reads one header. Errors: "invalid protocol version %d", "invalid frame type %d".
[[nodiscard]] base::Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> b);
std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h);

// The byte connection under a session. ReadSome blocks until some bytes arrive (0: the peer
// closed); WriteAll gives up at `deadline` with "i/o timeout". Read and write are called from one
// thread each, at the same time; Close may come from any thread and ends both.
class Conn {
 public:
  virtual ~Conn() = default;
  [[nodiscard]] virtual base::Result<size_t> ReadSome(char* p, size_t n) = 0;
  [[nodiscard]] virtual base::Error WriteAll(std::string_view data, base::TimePoint deadline) = 0;
  // The parts one after another, as one WriteAll of them joined (which is what this does unless
  // the connection can take them without joining).
  [[nodiscard]] virtual base::Error WriteParts(std::span<const std::string_view> parts, base::TimePoint deadline);
  virtual void Close() = 0;
};

struct Config {
  size_t accept_backlog = 256;
  bool keepalive = true;
  base::Duration keepalive_interval = std::chrono::seconds(30);
  // A frame not written within this closes the session; so does a ping unanswered for as long.
  base::Duration write_timeout = std::chrono::seconds(10);
  // A stream we opened that the peer has not acknowledged by then closes the session.
  base::Duration stream_open_timeout = std::chrono::seconds(75);
  // A stream we closed that the peer has not closed by then is reset.
  base::Duration stream_close_timeout = std::chrono::minutes(5);
  // An accepted stream's acknowledgement waits this long for the stream's first frame out to
  // ride on (most replies are written at once), then goes alone.
  base::Duration ack_delay = std::chrono::milliseconds(50);
};

class Session;

namespace detail {
// One Stream::Write's bytes, on its stack: it returns only once they are written, or held back
// or dropped from the queue after the session ended or the stream was cut, so its frames can
// point into the caller's buffer.
struct Written {
  size_t remaining = 0;        // bytes not yet written (queued or held back by the window)
  base::Error err;             // why the Write ended early
  std::condition_variable cv;  // under the session's write-queue mutex: each writer is woken alone
};
}  // namespace detail

class Stream {
 public:
  uint32_t ID() const { return id_; }
  // Up to `n` bytes; 0 once the peer closed its side and everything was read. Errors: "stream
  // reset", "session shutdown", "i/o timeout" at `deadline`.
  [[nodiscard]] base::Result<size_t> Read(char* p, size_t n, base::TimePoint deadline = base::TimePoint::max());
  // Writes all of `data` as the peer's window allows. Errors as Read, and "stream closed" after
  // Close.
  [[nodiscard]] base::Error Write(std::string_view data, base::TimePoint deadline = base::TimePoint::max());
  // Closes our side (FIN); reading goes on until the peer closes its side.
  base::Error Close();
  // Close, and reading ends too: a blocked Read returns 0 (what arrives later is dropped).
  void Shutdown();
  // Resets the stream (RST): both sides end at once.
  void Reset();

  ~Stream();

 private:
  friend class Session;
  enum class State { kSYNSent, kEstablished, kLocalClose, kRemoteClose, kClosed, kReset };
  Stream(std::shared_ptr<Session> s, uint32_t id, State st, uint32_t send_window);
  // kACK when the acknowledgement is due (it then goes with the caller's frame), else 0.
  uint16_t takeAckLocked();
  // Ends the Write under way early with `why` (null: the caller sets the reason): what the window
  // still held back is never framed (frames already queued still go out).
  void abortPendingLocked(const char* why);

  std::shared_ptr<Session> session_;
  uint32_t id_;
  // Guarded by the session's stream mutex (smu_).
  State state_;
  uint32_t send_window_;
  uint32_t recv_window_;  // what the peer may still send
  uint32_t unacked_ = 0;  // read by us, not yet given back to the peer
  std::string buf_;       // received, not yet read; at most the window
  size_t buf_off_ = 0;
  bool remote_fin_ = false;
  bool read_closed_ = false;
  bool ack_due_ = false;   // accepted, and the peer's SYN not yet acknowledged
  // The Write under way (one at a time): the bytes of it the send window holds back, framed as
  // window updates arrive, by whichever thread handles them; its record, while any are held back.
  bool write_busy_ = false;
  std::string_view pending_;
  detail::Written* pending_w_ = nullptr;
  // Open (kSYNSent) or close (kLocalClose) limit, or when a due acknowledgement goes alone.
  std::optional<base::TimePoint> deadline_;
  std::condition_variable_any cv_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the client side over `conn` (reader, writer and timer threads).
  static std::shared_ptr<Session> Client(std::unique_ptr<Conn> conn, Config cfg);
  ~Session();

  // The next stream the peer opened; "session shutdown" once the session ended.
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx);
  // Opens a stream towards the peer and waits for its acknowledgement.
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> Open(const base::Context& ctx);
  // Round-trip time of one ping.
  [[nodiscard]] base::Result<base::Duration> Ping(const base::Context& ctx);
  // Tells the peer to open no more streams; streams in flight go on.
  base::Error GoAway();
  // Ends the session: every stream is cut, the connection closed, the threads joined (unless
  // called from one of them). Idempotent. A session runs until closed or failed, whoever holds it.
  void Close();
  // As Close, without waiting for the threads: safe from a cancel callback.
  void Shutdown();
  bool IsClosed() const;
  // Why the session ended (ok while open, "session shutdown" after Close).
  base::Error Err() const;
  // Blocks until the session ended or `ctx` is done.
  void Wait(const base::Context& ctx) const;
  size_t NumStreams() const;

 private:
  friend class Stream;
  using Written = detail::Written;
  struct Frame {
    std::array<uint8_t, kHeaderSize> head;
    std::string_view payload;  // a data frame's, in the writing caller's buffer (with `result`)
    std::string copy;          // or a short one's own
    Written* result = nullptr;
    bool control = false;
    size_t size() const { return kHeaderSize + payload.size() + copy.size(); }
  };
  Session(std::unique_ptr<Conn> conn, Config cfg);
  void start();
  void readLoop();
  void writeLoop();
  void timerLoop();
  base::Error handleFrame(const Header& h);
  base::Error handleStreamFrame(const Header& h);
  base::Error readPayload(std::string& out, uint32_t n);
  base::Error readFull(char* p, size_t n);
  // Queues a control frame (never blocks); a flooded queue closes the session.
  void sendControl(const Header& h);
  // Writes one frame from this thread; `lock` holds wmu_ on entry and not on return.
  base::Error writeNow(std::unique_lock<std::mutex>& lock, const Header& h, std::string_view payload);
  // Frames as much of the stream's held-back bytes as its send window allows and queues them.
  // Called with smu_ held; takes wmu_.
  void pumpLocked(Stream& st);
  // Waits until `w`'s bytes are written, or until none is touched again after the stream was cut
  // or the session ended: the caller's buffer may then go. At `deadline` the bytes the window
  // still holds back are dropped ("i/o timeout"); frames already queued are still waited for.
  base::Error awaitWritten(Stream& st, Written& w, base::TimePoint deadline);
  void fail(base::Error why, std::optional<GoAwayCode> goaway);
  void eraseLocked(uint32_t id);
  // Wakes the timer thread when `t` comes before the time it sleeps until.
  void deadlineSetLocked(base::TimePoint t);
  base::Error closedErr() const;

  std::unique_ptr<Conn> conn_;
  Config cfg_;

  mutable std::mutex smu_;  // streams, accept queue, session state
  mutable std::condition_variable_any scv_;  // accept queue, ping answers, the session's end
  std::condition_variable tcv_;               // the timer thread's
  base::TimePoint timer_wake_ = base::TimePoint::min();  // when the timer thread looks next
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accept_q_;
  uint32_t next_id_ = 1;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool closed_ = false;
  base::Error err_;
  std::map<uint32_t, std::optional<base::TimePoint>> pings_;  // id -> answered at (set by the reader)
  uint32_t next_ping_ = 0;

  std::mutex wmu_;  // write queue
  std::condition_variable_any wcv_;
  std::deque<Frame> wq_;
  size_t control_frames_ = 0;
  std::vector<Written*> waiting_;  // the Writes waiting in awaitWritten, woken when the session ends

  bool wclosed_ = false;
  bool writing_ = false;  // a write is under way, by the writer or a stream's thread
  std::optional<std::string> final_frame_;  // a go-away written before the connection closes

  std::unique_ptr<char[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0;

  std::thread reader_, writer_, timer_;
  std::mutex close_mu_;
};

}  // namespace tarnwick::tunnel::yamux
