#include "agent/internal/tunnel/yamux.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarnwick::tunnel::yamux {

using base::Error;
using base::Fail;
using base::Result;
using base::TimePoint;
using Clock = base::Clock;

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// Data frames are cut at this size so that streams take turns on the connection.
constexpr size_t kMaxDataFrame = 64 * 1024;
// Pending control frames (window updates, ping answers, resets) beyond this mean a peer that sends
// and never reads.
constexpr size_t kMaxControlFrames = 4096;
// Queued frames are joined into writes of up to this size (a full data frame and the short frames
// queued with it): sealing a larger write holds the connection's lock, which the reader needs for
// the window updates that let streams go on, for longer.
constexpr size_t kMaxWriteBatch = 128 * 1024;
// A queued data frame up to this size is copied, and its writer goes on without waiting for it
// (short replies); larger ones are written from the writer's buffer.
constexpr size_t kCopiedFrame = 16 * 1024;

// Marks the end of a session that nobody needs to report: closed here or by the peer.
struct Ended {};

Error shutdownError() { return Error::WithPayload("session shutdown", Ended{}); }

// Why a failed write ends the session.
Error writeFailure(const Error& err) {
  return err.Message() == "i/o timeout" ? Error::New("connection write timeout") : err;
}

// A fault of the peer, answered with a go-away before the connection closes.
Error protocolError(std::string text) { return Error::WithPayload(std::move(text), kGoAwayProtocolError); }

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::string_view bytesOf(const std::array<uint8_t, kHeaderSize>& head) {
  return {reinterpret_cast<const char*>(head.data()), head.size()};
}

}  // namespace

bool IsSessionEnd(const Error& err) { return base::As<Ended>(err) != nullptr; }

Error Conn::WriteParts(std::span<const std::string_view> parts, TimePoint deadline) {
  if (parts.size() == 1) return WriteAll(parts[0], deadline);
  std::string joined;
  for (std::string_view p : parts) joined.append(p);
  return WriteAll(joined, deadline);
}

Result<Header> DecodeHeader(std::span<const uint8_t, kHeaderSize> b) {
  if (b[0] != 0) return Fail(base::Errorf("invalid protocol version {}", b[0]));
  if (b[1] > static_cast<uint8_t>(Type::kGoAway)) return Fail(base::Errorf("invalid frame type {}", b[1]));
  Header h;
  h.type = static_cast<Type>(b[1]);
  h.flags = static_cast<uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = be32(&b[4]);
  h.length = be32(&b[8]);
  return h;
}

std::array<uint8_t, kHeaderSize> EncodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = 0;
  b[1] = static_cast<uint8_t>(h.type);
  b[2] = static_cast<uint8_t>(h.flags >> 8);
  b[3] = static_cast<uint8_t>(h.flags);
  put32(&b[4], h.stream_id);
  put32(&b[8], h.length);
  return b;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, State st, uint32_t send_window)
    : session_(std::move(s)), id_(id), state_(st), send_window_(send_window), recv_window_(kInitialWindow) {}

Stream::~Stream() = default;

Result<size_t> Stream::Read(char* p, size_t n, TimePoint deadline) {
  Session& s = *session_;
  std::unique_lock<std::mutex> lock(s.smu_);
  for (;;) {
    if (read_closed_) return size_t{0};
    size_t have = buf_.size() - buf_off_;
    if (have > 0 && n > 0) {
      size_t k = std::min(have, n);
      std::memcpy(p, buf_.data() + buf_off_, k);
      buf_off_ += k;
      if (buf_off_ == buf_.size()) {
        buf_.clear();
        buf_off_ = 0;
      }
      unacked_ += static_cast<uint32_t>(k);
      if (unacked_ >= kInitialWindow / 2 && state_ != State::kReset && !s.closed_) {
        uint32_t delta = unacked_;
        recv_window_ += delta;
        unacked_ = 0;
        uint16_t flags = takeAckLocked();
        lock.unlock();
        s.sendControl({.type = Type::kWindowUpdate, .flags = flags, .stream_id = id_, .length = delta});
      }
      return k;
    }
    if (state_ == State::kReset) return Fail(Error::New("stream reset"));
    if (remote_fin_) return size_t{0};
    if (s.closed_) return Fail(s.closedErr());
    if (n == 0) return size_t{0};
    if (deadline == TimePoint::max()) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      return Fail(Error::New("i/o timeout"));
    }
  }
}

Error Stream::Write(std::string_view data, TimePoint deadline) {
  Session& s = *session_;
  std::unique_lock<std::mutex> lock(s.smu_);
  for (;;) {
    if (state_ == State::kReset) return Error::New("stream reset");
    if (state_ == State::kLocalClose || state_ == State::kClosed) return Error::New("stream closed");
    if (s.closed_) return s.closedErr();
    if (!write_busy_) break;  // one Write at a time: frames of two never interleave
    if (deadline == TimePoint::max()) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      return Error::New("i/o timeout");
    }
  }
  if (data.empty()) return Error();
  Session::Written w;
  if (data.size() <= kMaxDataFrame && data.size() <= send_window_) {
    // One frame the window takes whole (most replies): written from this thread when nothing else
    // is being written, which spares the writer's wake-up; else queued, as a copy when short.
    const Header h{.type = Type::kData, .flags = takeAckLocked(), .stream_id = id_,
                   .length = static_cast<uint32_t>(data.size())};
    send_window_ -= h.length;
    std::unique_lock<std::mutex> wlock(s.wmu_);
    if (s.wclosed_) return s.closedErr();
    if (!s.writing_ && s.wq_.empty()) {
      lock.unlock();
      return s.writeNow(wlock, h, data);
    }
    if (data.size() <= kCopiedFrame) {
      s.wq_.push_back({.head = EncodeHeader(h), .payload = {}, .copy = std::string(data), .result = nullptr, .control = false});
      if (!s.writing_) s.wcv_.notify_one();
      return Error();
    }
    w.remaining = data.size();
    s.wq_.push_back({.head = EncodeHeader(h), .payload = data, .copy = {}, .result = &w, .control = false});
    if (!s.writing_) s.wcv_.notify_one();
    wlock.unlock();
    write_busy_ = true;
    lock.unlock();
  } else {
    // Framed as the window allows, now and then by the reader as window updates arrive.
    w.remaining = data.size();
    write_busy_ = true;
    pending_ = data;
    pending_w_ = &w;
    s.pumpLocked(*this);
    lock.unlock();
  }
  Error err = s.awaitWritten(*this, w, deadline);
  lock.lock();
  write_busy_ = false;
  lock.unlock();
  cv_.notify_all();
  return err;
}

void Stream::abortPendingLocked(const char* why) {
  if (!pending_w_) return;
  Session& s = *session_;
  std::lock_guard<std::mutex> g(s.wmu_);
  pending_w_->remaining -= pending_.size();
  if (why && pending_w_->err.ok()) pending_w_->err = Error::New(why);
  pending_w_->cv.notify_one();
  pending_ = {};
  pending_w_ = nullptr;
}

Error Stream::Close() {
  Session& s = *session_;
  std::unique_lock<std::mutex> lock(s.smu_);
  const uint16_t flags = kFIN | takeAckLocked();
  switch (state_) {
    case State::kSYNSent:
    case State::kEstablished:
      state_ = State::kLocalClose;
      deadline_ = Clock::now() + s.cfg_.stream_close_timeout;
      s.deadlineSetLocked(*deadline_);
      break;
    case State::kRemoteClose:
      state_ = State::kClosed;
      s.eraseLocked(id_);
      break;
    default:
      return Error();
  }
  abortPendingLocked("stream closed");
  cv_.notify_all();
  if (s.closed_) return Error();
  lock.unlock();
  s.sendControl({.type = Type::kWindowUpdate, .flags = flags, .stream_id = id_, .length = 0});
  return Error();
}

void Stream::Shutdown() {
  {
    std::lock_guard<std::mutex> g(session_->smu_);
    read_closed_ = true;
    buf_.clear();
    buf_off_ = 0;
    cv_.notify_all();
  }
  (void)Close();
}

void Stream::Reset() {
  Session& s = *session_;
  std::unique_lock<std::mutex> lock(s.smu_);
  if (state_ == State::kClosed || state_ == State::kReset) return;
  const uint16_t flags = kRST | takeAckLocked();
  state_ = State::kReset;
  s.eraseLocked(id_);
  abortPendingLocked("stream reset");
  cv_.notify_all();
  if (s.closed_) return;
  lock.unlock();
  s.sendControl({.type = Type::kWindowUpdate, .flags = flags, .stream_id = id_, .length = 0});
}

uint16_t Stream::takeAckLocked() {
  if (!ack_due_) return 0;
  ack_due_ = false;
  deadline_.reset();  // the acknowledgement's (an accepted stream has no other before Close)
  return kACK;
}

// ---- Session ----

Session::Session(std::unique_ptr<Conn> conn, Config cfg)
    : conn_(std::move(conn)), cfg_(cfg), rbuf_(new char[kReadBuffer]) {
}

std::shared_ptr<Session> Session::Client(std::unique_ptr<Conn> conn, Config cfg) {
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg));
  s->start();
  return s;
}

// Each thread keeps the session alive until it ends, which it does once the session failed or
// was closed.
void Session::start() {
  auto self = shared_from_this();
  reader_ = std::thread([self] { self->readLoop(); });
  writer_ = std::thread([self] { self->writeLoop(); });
  timer_ = std::thread([self] { self->timerLoop(); });
}

// Runs once every thread let go, possibly on the last of them, which cannot join itself.
Session::~Session() {
  for (std::thread* t : {&reader_, &writer_, &timer_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void Session::Shutdown() { fail(shutdownError(), std::nullopt); }

void Session::Close() {
  Shutdown();
  std::lock_guard<std::mutex> g(close_mu_);
  for (std::thread* t : {&reader_, &writer_, &timer_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

bool Session::IsClosed() const {
  std::lock_guard<std::mutex> g(smu_);
  return closed_;
}

Error Session::Err() const {
  std::lock_guard<std::mutex> g(smu_);
  return err_;
}

Error Session::closedErr() const { return shutdownError(); }

void Session::Wait(const base::Context& ctx) const {
  std::unique_lock<std::mutex> lock(smu_);
  ctx.WaitFor(scv_, lock, [&] { return closed_; });
}

size_t Session::NumStreams() const {
  std::lock_guard<std::mutex> g(smu_);
  return streams_.size();
}

void Session::fail(Error why, std::optional<GoAwayCode> goaway) {
  {
    std::lock_guard<std::mutex> g(smu_);
    if (closed_) return;
    closed_ = true;
    err_ = std::move(why);
    for (auto& [id, st] : streams_) st->cv_.notify_all();
    streams_.clear();
    for (auto& st : accept_q_) st->cv_.notify_all();
    accept_q_.clear();
    scv_.notify_all();
    tcv_.notify_one();
  }
  {
    std::lock_guard<std::mutex> g(wmu_);
    wclosed_ = true;
    if (goaway) {
      final_frame_ = std::string(bytesOf(EncodeHeader({.type = Type::kGoAway, .flags = 0, .stream_id = 0, .length = *goaway})));
    }
    wcv_.notify_all();
    for (Written* w : waiting_) w->cv.notify_one();
  }
  // Without a last frame to send, the connection closes now: a writer stuck on a peer that does
  // not read must not hold the end of the session.
  if (!goaway) conn_->Close();
}

void Session::eraseLocked(uint32_t id) { streams_.erase(id); }

void Session::deadlineSetLocked(TimePoint t) {
  if (t < timer_wake_) tcv_.notify_one();
}

void Session::sendControl(const Header& h) {
  bool flooded = false;
  {
    std::lock_guard<std::mutex> g(wmu_);
    if (wclosed_) return;
    if (control_frames_ >= kMaxControlFrames) {
      flooded = true;
    } else {
      ++control_frames_;
      wq_.push_back({.head = EncodeHeader(h), .payload = {}, .copy = {}, .result = nullptr, .control = true});
      // A write under way wakes the writer for what was queued meanwhile when it ends.
      if (!writing_) wcv_.notify_one();
    }
  }
  if (flooded) fail(Error::New("connection write timeout"), std::nullopt);
}

Error Session::writeNow(std::unique_lock<std::mutex>& lock, const Header& h, std::string_view payload) {
  writing_ = true;
  lock.unlock();
  auto head = EncodeHeader(h);
  const std::string_view parts[] = {bytesOf(head), payload};
  Error err = conn_->WriteParts(parts, Clock::now() + cfg_.write_timeout);
  lock.lock();
  writing_ = false;
  // The writer only needs waking for frames queued meanwhile.
  if (!wq_.empty() || wclosed_) wcv_.notify_all();
  lock.unlock();
  if (!err.ok()) fail(writeFailure(err), std::nullopt);
  return err;
}

void Session::pumpLocked(Stream& st) {
  if (!st.pending_w_ || st.send_window_ == 0) return;
  std::lock_guard<std::mutex> g(wmu_);
  // After the session ended nothing is queued: the Write sees wclosed_ and lets its bytes go.
  if (wclosed_) return;
  while (st.send_window_ > 0 && !st.pending_.empty()) {
    const size_t n = std::min({static_cast<size_t>(st.send_window_), st.pending_.size(), kMaxDataFrame});
    st.send_window_ -= static_cast<uint32_t>(n);
    const Header h{.type = Type::kData, .flags = st.takeAckLocked(), .stream_id = st.id_, .length = static_cast<uint32_t>(n)};
    wq_.push_back({.head = EncodeHeader(h), .payload = st.pending_.substr(0, n), .copy = {}, .result = st.pending_w_, .control = false});
    st.pending_.remove_prefix(n);
  }
  if (st.pending_.empty()) st.pending_w_ = nullptr;  // all framed: the Write now waits for the writer only
  if (!writing_) wcv_.notify_one();
}

Error Session::awaitWritten(Stream& st, Written& w, TimePoint deadline) {
  std::unique_lock<std::mutex> lock(wmu_);
  // Drops what the window still holds back of `w` (the stream lock comes first, so wmu_ is let go).
  auto dropHeldBack = [&](const char* why) {
    lock.unlock();
    {
      std::lock_guard<std::mutex> g(smu_);
      if (st.pending_w_ == &w) st.abortPendingLocked(why);
    }
    lock.lock();
  };
  waiting_.push_back(&w);
  auto done = [&] { return w.remaining == 0 || wclosed_; };
  while (!done()) {
    if (deadline == TimePoint::max()) {
      w.cv.wait(lock);
      continue;
    }
    if (w.cv.wait_until(lock, deadline) == std::cv_status::no_timeout || Clock::now() < deadline) continue;
    // The window held bytes back past the deadline: they are dropped. Frames already queued are
    // written within the write time-out (or the session ends), so the wait for them goes on.
    dropHeldBack("i/o timeout");
    deadline = TimePoint::max();
  }
  if (w.remaining > 0) {
    // The session ended: bytes still held back are never framed once the stream lets go of `w`,
    // and queued frames are no longer read once no write is under way.
    dropHeldBack(nullptr);  // the reason is the session's, set below
    w.cv.wait(lock, [&] { return !writing_; });
    std::erase_if(wq_, [&](const Frame& f) { return f.result == &w; });
    if (w.err.ok()) w.err = closedErr();
  }
  std::erase(waiting_, &w);
  return w.err;
}

void Session::writeLoop() {
  // Frames waiting together go out in one write: one TLS record and one send for a run of small
  // frames (window updates, the headers of short replies) instead of one each.
  std::vector<Frame> batch;
  std::vector<std::string_view> parts;
  std::unique_lock<std::mutex> lock(wmu_);
  for (;;) {
    wcv_.wait(lock, [&] { return (!wq_.empty() && !writing_) || wclosed_; });
    if (wclosed_) break;
    writing_ = true;
    batch.clear();
    parts.clear();
    size_t controls = 0, size = 0;
    while (!wq_.empty() && (batch.empty() || size + wq_.front().size() <= kMaxWriteBatch)) {
      Frame& f = batch.emplace_back(std::move(wq_.front()));
      wq_.pop_front();
      size += f.size();
      if (f.control) ++controls;
    }
    // Views taken once the batch stops moving (headers and copies live inside it).
    for (const Frame& f : batch) {
      parts.push_back(bytesOf(f.head));
      if (!f.payload.empty()) parts.push_back(f.payload);
      if (!f.copy.empty()) parts.push_back(f.copy);
    }
    lock.unlock();
    Error err = conn_->WriteParts(parts, Clock::now() + cfg_.write_timeout);
    lock.lock();
    writing_ = false;
    for (Frame& f : batch) {
      if (!f.result) continue;
      if (!err.ok() && f.result->err.ok()) f.result->err = err;
      f.result->remaining -= f.payload.size();
      if (f.result->remaining == 0) f.result->cv.notify_one();
    }
    control_frames_ -= controls;
    if (!err.ok()) {
      lock.unlock();
      fail(writeFailure(err), std::nullopt);
      lock.lock();
      break;
    }
  }
  // A frame being written from a stream's thread is finished first: bytes of two frames never mix.
  wcv_.wait(lock, [&] { return !writing_; });
  std::optional<std::string> last = std::move(final_frame_);
  final_frame_.reset();
  for (Written* w : waiting_) w->cv.notify_one();
  wq_.clear();
  lock.unlock();
  if (last) {
    (void)conn_->WriteAll(*last, Clock::now() + std::chrono::seconds(1));
    conn_->Close();
  }
}

Error Session::readFull(char* p, size_t n) {
  while (n > 0) {
    if (rpos_ == rend_) {
      // Large payloads go straight to the caller's buffer.
      if (n >= kReadBuffer) {
        auto k = conn_->ReadSome(p, n);
        if (!k) return k.error();
        if (*k == 0) return Error::WithPayload("EOF", Ended{});
        p += *k;
        n -= *k;
        continue;
      }
      auto k = conn_->ReadSome(rbuf_.get(), kReadBuffer);
      if (!k) return k.error();
      if (*k == 0) return Error::WithPayload("EOF", Ended{});
      rpos_ = 0;
      rend_ = *k;
    }
    size_t c = std::min(n, rend_ - rpos_);
    std::memcpy(p, rbuf_.get() + rpos_, c);
    rpos_ += c;
    p += c;
    n -= c;
  }
  return Error();
}

Error Session::readPayload(std::string& out, uint32_t n) {
  out.resize(n);
  return readFull(out.data(), n);
}

void Session::readLoop() {
  for (;;) {
    std::array<uint8_t, kHeaderSize> raw;
    Error err = readFull(reinterpret_cast<char*>(raw.data()), raw.size());
    if (err.ok()) {
      auto h = DecodeHeader(raw);
      err = h ? handleFrame(*h) : protocolError(h.error().Message());
    }
    if (!err.ok()) {
      bool protocol = base::As<GoAwayCode>(err) != nullptr;
      fail(err, protocol ? std::optional<GoAwayCode>(kGoAwayProtocolError) : std::nullopt);
      return;
    }
  }
}

Error Session::handleFrame(const Header& h) {
  switch (h.type) {
    case Type::kData:
    case Type::kWindowUpdate:
      return handleStreamFrame(h);
    case Type::kPing:
      if (h.flags & kSYN) {
        sendControl({.type = Type::kPing, .flags = kACK, .stream_id = 0, .length = h.length});
      } else if (h.flags & kACK) {
        std::lock_guard<std::mutex> g(smu_);
        auto it = pings_.find(h.length);
        if (it != pings_.end()) {
          it->second = Clock::now();
          scv_.notify_all();
        }
      }
      return Error();
    case Type::kGoAway:
      switch (h.length) {
        case kGoAwayNormal: {
          std::lock_guard<std::mutex> g(smu_);
          remote_goaway_ = true;
          return Error();
        }
        case kGoAwayProtocolError:
          return Error::New("peer went away: protocol error");
        case kGoAwayInternalError:
          return Error::New("peer went away: internal error");
        default:
          return base::Errorf("peer went away: unexpected code {}", h.length);
      }
  }
  return Error();
}

Error Session::handleStreamFrame(const Header& h) {
  const uint32_t id = h.stream_id;
  const bool data = h.type == Type::kData;
  std::shared_ptr<Stream> st;
  bool refuse = false;
  {
    std::lock_guard<std::mutex> g(smu_);
    if (h.flags & kSYN) {
      if (id == 0 || id % 2 == 1) return protocolError(fmt::format("stream {} opened with a client ID", id));
      if (streams_.contains(id)) return protocolError(fmt::format("duplicate stream {} declared", id));
      if (local_goaway_ || accept_q_.size() >= cfg_.accept_backlog) {
        refuse = true;
      } else {
        st.reset(new Stream(shared_from_this(), id, Stream::State::kEstablished, kInitialWindow));
        streams_.emplace(id, st);
        accept_q_.push_back(st);
        scv_.notify_all();
      }
    } else if (auto it = streams_.find(id); it != streams_.end()) {
      st = it->second;
    }
    if (st && data && h.length > st->recv_window_) {
      return protocolError(fmt::format("stream {}: receive window exceeded", id));
    }
  }
  if (refuse) sendControl({.type = Type::kWindowUpdate, .flags = kRST, .stream_id = id, .length = 0});

  std::string payload;
  if (data && h.length > 0) {
    // A frame for a stream that is gone is read and dropped; its size is still bounded by the
    // window the stream had.
    if (!st && h.length > kInitialWindow) {
      return protocolError(fmt::format("stream {}: receive window exceeded", id));
    }
    if (Error e = readPayload(payload, h.length); !e.ok()) return e;
  }
  if (!st) return Error();

  uint32_t giveback = 0;
  std::unique_lock<std::mutex> lock(smu_);
  if (h.flags & kACK && st->state_ == Stream::State::kSYNSent) {
    st->state_ = Stream::State::kEstablished;
    st->deadline_.reset();
  }
  if (!data && h.length > 0) {
    uint64_t w = uint64_t{st->send_window_} + h.length;
    st->send_window_ = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
    // What a Write holds back goes out from here: its thread sleeps until all is written.
    pumpLocked(*st);
  }
  if (data && !payload.empty()) {
    if (st->read_closed_) {
      giveback = h.length;  // nobody reads any more: the window goes back at once
    } else if (st->state_ != Stream::State::kReset && st->state_ != Stream::State::kClosed) {
      st->recv_window_ -= h.length;
      if (st->buf_off_ > 0 && st->buf_off_ * 2 >= st->buf_.size()) {
        st->buf_.erase(0, st->buf_off_);
        st->buf_off_ = 0;
      }
      if (st->buf_.empty()) {
        st->buf_ = std::move(payload);
      } else {
        st->buf_.append(payload);
      }
    }
  }
  if (h.flags & kFIN) {
    st->remote_fin_ = true;
    if (st->state_ == Stream::State::kLocalClose) {
      st->state_ = Stream::State::kClosed;
      eraseLocked(id);
    } else if (st->state_ == Stream::State::kEstablished || st->state_ == Stream::State::kSYNSent) {
      st->state_ = Stream::State::kRemoteClose;
    }
  }
  if (h.flags & kRST) {
    st->state_ = Stream::State::kReset;
    eraseLocked(id);
    st->abortPendingLocked("stream reset");
  }
  lock.unlock();
  // After the unlock: the woken reader or writer does not run into the lock still held here.
  st->cv_.notify_all();
  if (giveback > 0) sendControl({.type = Type::kWindowUpdate, .flags = 0, .stream_id = id, .length = giveback});
  return Error();
}

Result<std::shared_ptr<Stream>> Session::Accept(const base::Context& ctx) {
  std::shared_ptr<Stream> st;
  {
    std::unique_lock<std::mutex> lock(smu_);
    ctx.WaitFor(scv_, lock, [&] { return !accept_q_.empty() || closed_; });
    if (closed_) return Fail(err_);
    if (accept_q_.empty()) return Fail(ctx.Err());
    st = std::move(accept_q_.front());
    accept_q_.pop_front();
    st->ack_due_ = true;
    st->deadline_ = Clock::now() + cfg_.ack_delay;
    deadlineSetLocked(*st->deadline_);
  }
  return st;
}

Result<std::shared_ptr<Stream>> Session::Open(const base::Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> g(smu_);
    if (closed_) return Fail(closedErr());
    if (remote_goaway_) return Fail(Error::New("remote end is not accepting connections"));
    if (next_id_ > UINT32_MAX - 2) return Fail(Error::New("streams exhausted"));
    uint32_t id = next_id_;
    next_id_ += 2;
    st.reset(new Stream(shared_from_this(), id, Stream::State::kSYNSent, kInitialWindow));
    st->deadline_ = Clock::now() + cfg_.stream_open_timeout;
    streams_.emplace(id, st);
    deadlineSetLocked(*st->deadline_);
  }
  sendControl({.type = Type::kWindowUpdate, .flags = kSYN, .stream_id = st->id_, .length = 0});
  return st;
}

Result<base::Duration> Session::Ping(const base::Context& ctx) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(smu_);
    if (closed_) return Fail(closedErr());
    id = next_ping_++;
    pings_[id] = std::nullopt;
  }
  TimePoint start = Clock::now();
  sendControl({.type = Type::kPing, .flags = kSYN, .stream_id = 0, .length = id});
  std::unique_lock<std::mutex> lock(smu_);
  ctx.WaitUntil(scv_, lock, start + cfg_.write_timeout, [&] { return pings_[id].has_value() || closed_; });
  std::optional<TimePoint> answered = pings_[id];
  pings_.erase(id);
  if (answered) return *answered - start;
  if (closed_) return Fail(closedErr());
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(Error::New("keepalive timeout"));
}

Error Session::GoAway() {
  {
    std::lock_guard<std::mutex> g(smu_);
    if (closed_) return closedErr();
    local_goaway_ = true;
  }
  sendControl({.type = Type::kGoAway, .flags = 0, .stream_id = 0, .length = kGoAwayNormal});
  return Error();
}

void Session::timerLoop() {
  TimePoint next_ping = Clock::now() + cfg_.keepalive_interval;
  std::unique_lock<std::mutex> lock(smu_);
  while (!closed_) {
    TimePoint wake = cfg_.keepalive ? next_ping : TimePoint::max();
    for (auto& [id, st] : streams_) {
      if (st->deadline_) wake = std::min(wake, *st->deadline_);
    }
    timer_wake_ = wake;
    if (wake == TimePoint::max()) {
      tcv_.wait(lock);
    } else {
      tcv_.wait_until(lock, wake);
    }
    timer_wake_ = TimePoint::min();
    if (closed_) break;
    TimePoint now = Clock::now();
    std::vector<std::shared_ptr<Stream>> expired;
    std::vector<uint32_t> acks;
    bool open_timeout = false;
    for (auto& [id, st] : streams_) {
      if (!st->deadline_ || *st->deadline_ > now) continue;
      if (st->state_ == Stream::State::kSYNSent) open_timeout = true;
      if (st->state_ == Stream::State::kLocalClose) expired.push_back(st);
      if (st->takeAckLocked() != 0) acks.push_back(id);
    }
    if (!acks.empty()) {
      lock.unlock();
      for (uint32_t id : acks) sendControl({.type = Type::kWindowUpdate, .flags = kACK, .stream_id = id, .length = 0});
      lock.lock();
    }
    if (open_timeout) {
      lock.unlock();
      fail(Error::New("stream open timeout"), std::nullopt);
      lock.lock();
      break;
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& st : expired) st->Reset();
      lock.lock();
    }
    if (cfg_.keepalive && now >= next_ping) {
      lock.unlock();
      auto rtt = Ping(base::Context::Background());
      if (!rtt && !IsSessionEnd(rtt.error())) fail(rtt.error(), std::nullopt);
      lock.lock();
      next_ping = Clock::now() + cfg_.keepalive_interval;
    }
  }
}

}  // namespace tarnwick::tunnel::yamux
