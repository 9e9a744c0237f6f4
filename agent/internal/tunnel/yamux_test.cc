/*
 * Runs a client session over one end of a socketpair while the test plays the broker on the other
 * end, one raw frame at a time. A test sends hand-built headers through the peer, calls the
 * session or its streams, then reads back what the session wrote and compares flags, IDs and
 * lengths. The session works in its own threads, so its state is polled with a limit, while frames
 * are awaited on the socket. Blocking calls that need the peer's help run in a jthread beside the
 * test body. Most timing tests shorten one limit of the Config and leave wide slack in the wait.
 */
#include "agent/internal/tunnel/yamux.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "agent/testing/helpers.h"

namespace tarnwick::tunnel::yamux {
namespace {

using namespace std::chrono_literals;

// One end of a socketpair as the session's connection.
class PairConn final : public Conn {
 public:
  // Takes ownership of the descriptor, which stays open until the destructor, even after Close.
  explicit PairConn(int fd) : fd_(fd) {}
  ~PairConn() override { ::close(fd_); }
  // Blocks with no limit of its own; Close ends it through the shutdown. An orderly end from the
  // peer makes recv return 0, which passes straight through as the interface's "peer closed".
  base::Result<size_t> ReadSome(char* p, size_t n) override {
    ssize_t k = ::recv(fd_, p, n, 0);
    if (k < 0) return base::Fail(base::Error::New("read failed"));
    return static_cast<size_t>(k);
  }
  // Polls for room and then sends without blocking, so a peer that stops reading costs at most the
  // time to the deadline. A blocking send could hang past it once the socket buffer is full.
  base::Error WriteAll(std::string_view d, base::TimePoint deadline) override {
    while (!d.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      // Rounded down to whole milliseconds: with 0.9 ms left this is 0 and counts as a timeout. It
      // is worked out again on each pass, so partial sends do not extend the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return base::Error::New("i/o timeout");
      ssize_t k = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // Room may be gone again between poll and send, or a signal may cut in; both go back to poll
      // with the time that is left.
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k <= 0) return base::Error::New("write failed");
      d.remove_prefix(static_cast<size_t>(k));
    }
    return base::Error();
  }
  // Shuts down instead of closing: this wakes a recv blocked in the reader thread, and the
  // descriptor number cannot be reused by another socket while that thread still holds it.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// The broker's end, written and read frame by frame.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() { ::close(fd_); }
  // The header's length goes out as given and is not taken from the payload, because in window
  // updates, pings and go-aways that field carries a value of its own.
  void Send(Header h, std::string_view payload = {}) {
    auto b = EncodeHeader(h);
    std::string out(reinterpret_cast<const char*>(b.data()), b.size());
    out.append(payload);
    SendRaw(out);
  }
  // Ends one direction: the session reads the end of the connection, while frames it still writes
  // can be read here.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Send errors end the call quietly, since several tests write to a session that is closing or
  // already closed. What the test expects to read next shows whether the bytes mattered.
  void SendRaw(std::string_view out) {
    while (!out.empty()) {
      ssize_t k = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (k <= 0) return;
      out.remove_prefix(static_cast<size_t>(k));
    }
  }
  // The next frame the session wrote (payload included), or nullopt at the limit or end.
  std::optional<std::pair<Header, std::string>> Next(base::Duration limit = 5s) {
    uint8_t raw[kHeaderSize];
    // The limit applies to the header and again to the payload, so one call can take up to twice
    // as long.
    if (!readFull(raw, sizeof raw, limit)) return std::nullopt;
    auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(raw, kHeaderSize));
    if (!h) return std::nullopt;
    std::string payload;
    // Data frames alone have bytes after the header. Reading `length` bytes after a window update
    // of 1000, say, would swallow the frames that follow it.
    if (h->type == Type::kData) {
      payload.resize(h->length);
      if (!readFull(reinterpret_cast<uint8_t*>(payload.data()), payload.size(), limit)) return std::nullopt;
    }
    return std::pair{*h, payload};
  }
  // Skips frames until one of `type` comes (keep-alive pings and window updates in between).
  std::optional<std::pair<Header, std::string>> NextOf(Type type, base::Duration limit = 5s) {
    // The limit starts anew for each frame, so a steady run of other frames can keep this waiting
    // longer than `limit` in all.
    for (auto f = Next(limit); f; f = Next(limit)) {
      if (f->first.type == type) return f;
    }
    return std::nullopt;
  }

 private:
  // Fixes the end time once, so a frame arriving in small pieces still has to be complete within
  // `limit`. False covers the timeout, a closed connection and a socket error alike.
  bool readFull(uint8_t* p, size_t n, base::Duration limit) {
    auto until = base::Clock::now() + limit;
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now()).count();
      if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  int fd_;
};

// Members are destroyed in reverse order, so the peer's socket closes first and a session still
// running sees its connection end.
struct Pair {
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

// Keep-alive is off by default, so no ping turns up among the frames a test counts. The descriptor
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
Pair makePair(Config cfg = {.keepalive = false}) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  return {Session::Client(std::make_unique<PairConn>(sv[0]), cfg), std::make_unique<RawPeer>(sv[1])};
}

// The bytes of each number differ, so a swapped byte order shows: flags 1 | 2 give 00 03, and
// stream ID 0x01020304 gives 01 02 03 04.
TEST(YamuxHeader, DecodesWhatEncodeWrites) {
  Header h{.type = Type::kWindowUpdate, .flags = kSYN | kACK, .stream_id = 0x01020304, .length = 0xA0B0C0D0};
  auto b = EncodeHeader(h);
  // The length 12 is passed along because the literal begins with a zero byte and would otherwise
  // end there.
  EXPECT_EQ(std::string(b.begin(), b.end()),
            std::string("\x00\x01\x00\x03\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 12));
  auto got = DecodeHeader(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, h.type);
  EXPECT_EQ(got->flags, h.flags);
  EXPECT_EQ(got->stream_id, h.stream_id);
  EXPECT_EQ(got->length, h.length);

  b[0] = 1;
  EXPECT_EQ(DecodeHeader(b).error().Message(), "invalid protocol version 1");
  // The version is put back first, or its error would hide the one for the type. 4 is the first
  // value past kGoAway.
  b[0] = 0;
  b[1] = 4;
  EXPECT_EQ(DecodeHeader(b).error().Message(), "invalid frame type 4");
}

// Gives a frame as a string, so that several can be joined and sent in one go.
std::string frame(Header h, std::string_view payload = {}) {
  auto b = EncodeHeader(h);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size()) + std::string(payload);
}

// Faults of the peer end the session with a protocol-error go-away.
TEST(YamuxSession, PeerFaultsSendGoAwayAndEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  };
  // 262145 bytes, one more than the window of 262144, all in the frame that opens the stream.
  std::string over(kInitialWindow + 1, 'x');
  std::string bad_version = frame({});
  bad_version[0] = 7;
  // Even IDs belong to the peer, so 3 is refused. The duplicate case needs two frames: the first
  // opens stream 2 properly and the second is the fault.
  const Case cases[] = {
      {"window exceeded", frame({Type::kData, kSYN, 2, static_cast<uint32_t>(over.size())}, over),
       "stream 2: receive window exceeded"},
      {"client stream ID", frame({Type::kWindowUpdate, kSYN, 3, 0}), "stream 3 opened with a client ID"},
      {"duplicate", frame({Type::kWindowUpdate, kSYN, 2, 0}) + frame({Type::kWindowUpdate, kSYN, 2, 0}),
       "duplicate stream 2 declared"},
      {"bad version", bad_version, "invalid protocol version 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = makePair();
    p.peer->SendRaw(c.bytes);
    auto ga = p.peer->NextOf(Type::kGoAway);
    ASSERT_TRUE(ga);
    EXPECT_EQ(ga->first.length, kGoAwayProtocolError);
    ASSERT_TRUE(testing::Eventually([&] { return p.session->IsClosed(); }));
    EXPECT_EQ(p.session->Err().Message(), c.err);
    // A fault must stay distinguishable from an ordinary end, which callers need not report.
    EXPECT_FALSE(IsSessionEnd(p.session->Err()));
  }
}

TEST(YamuxSession, AcceptedStreamCarriesDataBothWaysAndCloses) {
  // With a minute's delay the acknowledgement cannot go alone during the test, so it has to ride
  // on the reply.
  Pair p = makePair({.keepalive = false, .ack_delay = 1min});
  p.peer->Send({Type::kData, kSYN, 2, 5}, "hello");
  auto st = p.session->Accept(base::Context::Background());
  ASSERT_TRUE(st);

  char buf[16];
  auto n = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  ASSERT_TRUE((*st)->Write("world").ok());
  // A reply written at once carries the acknowledgement.
  auto d = p.peer->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.type, Type::kData);
  EXPECT_EQ(d->first.flags, kACK);
  EXPECT_EQ(d->first.stream_id, 2u);
  EXPECT_EQ(d->second, "world");

  // The FIN travels on a window update of length 0. The five bytes sent before have been read, so
  // the next Read reports the end with 0.
  p.peer->Send({Type::kWindowUpdate, kFIN, 2, 0});
  n = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE((*st)->Close().ok());
  auto fin = p.peer->Next();
  ASSERT_TRUE(fin);
  // Exactly kFIN: the acknowledgement went out with "world" and is not repeated.
  EXPECT_EQ(fin->first.flags, kFIN);
  // Both sides are closed, so the session has dropped the stream. The test's own shared pointer
  // keeps the object alive for the Write below.
  EXPECT_EQ(p.session->NumStreams(), 0u);
  EXPECT_EQ((*st)->Write("x").Message(), "stream closed");
}

// A stream that sends nothing (a slow handler, a peer that waits for it) is acknowledged on its
// own soon after it was accepted, and only once.
TEST(YamuxSession, AcceptedStreamThatSendsNothingIsAcknowledgedAlone) {
  Pair p = makePair({.keepalive = false});
  p.peer->Send({Type::kWindowUpdate, kSYN, 2, 0});
  auto st = p.session->Accept(base::Context::Background());
  ASSERT_TRUE(st);
  // The default delay is 50 ms; the 2 s are slack for a slow machine.
  auto ack = p.peer->Next(2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->first.type, Type::kWindowUpdate);
  EXPECT_EQ(ack->first.flags, kACK);
  EXPECT_EQ(ack->first.stream_id, 2u);
  ASSERT_TRUE((*st)->Write("late").ok());
  auto d = p.peer->Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.flags, 0);
  EXPECT_EQ(d->second, "late");
}

// Streams writing at once queue frames behind one another. A write returns only when its bytes
// are sent or copied: the caller refills its buffer at once, and the peer still sees what was
// written. Each stream writes a long piece and a short one from the same buffer.
TEST(YamuxSession, QueuedWritesKeepTheirBytesAfterReturning) {
  Pair p = makePair();
  constexpr int kStreams = 8;
  // 153600 + 5000 = 158600 bytes per stream stay below the 262144 window, so the writers finish
  // without window updates from the peer.
  constexpr size_t kLong = 150 * 1024, kShort = 5000;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    uint32_t id = 2 + 2 * static_cast<uint32_t>(i);
    p.peer->Send({Type::kWindowUpdate, kSYN, id, 0});
    auto st = p.session->Accept(base::Context::Background());
    ASSERT_TRUE(st);
    streams.push_back(*st);
  }
  std::vector<std::jthread> writers;
  for (int i = 0; i < kStreams; ++i) {
    writers.emplace_back([&, i] {
      const char mark = static_cast<char>('a' + i);
      std::string buf(kLong, mark);
      EXPECT_TRUE(streams[i]->Write(buf).ok());
      // Overwrites the buffer the moment Write returns. A queued frame still pointing into it
      // would send X's, and the count of the stream's letter at the end would fall short.
      buf.assign(kLong, 'X');
      buf.assign(kShort, mark);
      EXPECT_TRUE(streams[i]->Write(buf).ok());
      buf.assign(kShort, 'X');
    });
  }
  std::map<uint32_t, std::string> got;
  size_t total = 0;
  // Frames of the eight streams arrive interleaved, so they are gathered by ID and the loop ends
  // on the total of 1268800 bytes.
  while (total < kStreams * (kLong + kShort)) {
    auto f = p.peer->NextOf(Type::kData);
    ASSERT_TRUE(f) << total;
    got[f->first.stream_id] += f->second;
    total += f->second.size();
  }
  for (int i = 0; i < kStreams; ++i) {
    const std::string& bytes = got[2 + 2 * static_cast<uint32_t>(i)];
    EXPECT_EQ(bytes.size(), kLong + kShort) << "stream " << i;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), static_cast<char>('a' + i)), kLong + kShort) << "stream " << i;
  }
}

// A writer never sends past the peer's window; the rest waits for its window update.
TEST(YamuxSession, WritesStopAtThePeersWindow) {
  Pair p = makePair();
  p.peer->Send({Type::kWindowUpdate, kSYN, 2, 0});
  auto st = p.session->Accept(base::Context::Background());
  ASSERT_TRUE(st);
  ASSERT_TRUE(p.peer->Next());  // ACK
  // 263144 bytes: the window takes 262144 and 1000 are left over.
  std::string big(kInitialWindow + 1000, 'b');
  std::jthread w([&] { EXPECT_TRUE((*st)->Write(big).ok()); });
  size_t got = 0;
  while (got < kInitialWindow) {
    auto f = p.peer->NextOf(Type::kData);
    ASSERT_TRUE(f);
    got += f->second.size();
  }
  EXPECT_EQ(got, kInitialWindow);
  // Uses Next, not NextOf, so a frame of whatever type in these 300 ms fails the test.
  EXPECT_FALSE(p.peer->Next(300ms)) << "data past the window";
  // Opens the window by exactly the 1000 bytes left, which are expected in a single frame.
  p.peer->Send({Type::kWindowUpdate, 0, 2, 1000});
  auto rest = p.peer->NextOf(Type::kData);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->second.size(), 1000u);
}

// A Write the window holds back ends when the stream or session does, or at its deadline:
// nothing it held back is sent afterwards, and it returns although the peer never reads again.
TEST(YamuxSession, AWriteHeldBackByTheWindowEnds) {
  struct Case {
    const char* name;
    std::function<void(Pair&, Stream&)> end;  // empty: the deadline ends it
    const char* want;
  };
  const std::vector<Case> cases = {
      {"deadline", nullptr, "i/o timeout"},
      {"peer resets", [](Pair& p, Stream&) { p.peer->Send({Type::kWindowUpdate, kRST, 2, 0}); }, "stream reset"},
      {"reset here", [](Pair&, Stream& st) { st.Reset(); }, "stream reset"},
      {"closed here", [](Pair&, Stream& st) { (void)st.Close(); }, "stream closed"},
      {"session closed", [](Pair& p, Stream&) { p.session->Close(); }, "session shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = makePair();
    p.peer->Send({Type::kWindowUpdate, kSYN, 2, 0});
    auto st = p.session->Accept(base::Context::Background());
    ASSERT_TRUE(st);
    std::string big(kInitialWindow + 100'000, 'b');
    // One case has a real deadline. Its 300 ms must outlast the draining of the window and the 50
    // ms sleep below, or the Write would end too early.
    auto deadline = c.end ? base::TimePoint::max() : base::Clock::now() + 300ms;
    std::atomic<bool> returned = false;
    // A plain object is enough: the writer sets it before `returned`, and it is read after the
    // join.
    base::Error err;
    std::jthread w([&] {
      err = (*st)->Write(big, deadline);
      returned = true;
    });
    // Takes the whole window off the socket first, so that what holds the Write back is the window
    // and not a full socket buffer. 100000 of the 362144 bytes remain.
    size_t got = 0;
    while (got < kInitialWindow) {
      auto f = p.peer->NextOf(Type::kData);
      ASSERT_TRUE(f);
      got += f->second.size();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "returned before the window opened";
    if (c.end) c.end(p, **st);
    ASSERT_TRUE(testing::Eventually([&] { return returned.load(); }, 3s));
    w.join();
    EXPECT_EQ(err.Message(), c.want);
    // The window opening now sends nothing more of it; a later Write goes on where allowed.
    p.peer->Send({Type::kWindowUpdate, 0, 2, kInitialWindow});
    // Other frames, such as the RST or FIN of the case, may still come; 200 ms of silence end the
    // loop. After a session close, Next returns nothing at once.
    for (auto f = p.peer->Next(200ms); f; f = p.peer->Next(200ms)) {
      EXPECT_NE(f->first.type, Type::kData) << "held-back bytes sent after the Write ended";
    }
    // The deadline drops the rest of one Write but leaves the stream open, unlike the other cases.
    // The window just granted lets the new bytes out.
    if (!c.end) {
      ASSERT_TRUE((*st)->Write("after").ok());
      auto f = p.peer->NextOf(Type::kData);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->second, "after");
    }
  }
}

// Reading gives the window back to the peer; a stream never buffers more than its window.
TEST(YamuxSession, ReadingSendsWindowUpdates) {
  Pair p = makePair();
  // 131072 bytes; the two halves sent below fill the window exactly.
  std::string half(kInitialWindow / 2, 'r');
  p.peer->Send({Type::kData, kSYN, 2, static_cast<uint32_t>(half.size())}, half);
  p.peer->Send({Type::kData, 0, 2, static_cast<uint32_t>(half.size())}, half);
  auto st = p.session->Accept(base::Context::Background());
  ASSERT_TRUE(st);
  std::vector<char> buf(kInitialWindow);
  size_t read = 0;
  while (read < half.size()) {
    // Asks for no more than is left of the first half, so the second stays buffered and the update
    // must be exactly 131072.
    auto n = (*st)->Read(buf.data(), half.size() - read);
    ASSERT_TRUE(n);
    read += *n;
  }
  std::optional<std::pair<Header, std::string>> upd;
  // Skips updates of length 0, such as the acknowledgement of the accepted stream, which give back
  // no window.
  while ((upd = p.peer->NextOf(Type::kWindowUpdate)) && upd->first.length == 0) {
  }
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->first.length, half.size());
  // The window is full again: one more byte than it allows is a fault.
  p.peer->Send({Type::kData, 0, 2, static_cast<uint32_t>(half.size())}, half);
  // The peer had used all 262144, got 131072 back and has just spent them, so its allowance is 0
  // and this single byte breaks it.
  p.peer->Send({Type::kData, 0, 2, 1}, "!");
  ASSERT_TRUE(p.peer->NextOf(Type::kGoAway));
}

TEST(YamuxSession, BacklogAndLocalGoAwayRefuseStreams) {
  // Stream 2 fills the queue of one because nothing accepts it until the end, so stream 4 is
  // turned away with an RST that names it. The session itself goes on.
  Pair p = makePair({.accept_backlog = 1, .keepalive = false});
  p.peer->Send({Type::kWindowUpdate, kSYN, 2, 0});
  p.peer->Send({Type::kWindowUpdate, kSYN, 4, 0});
  auto rst = p.peer->Next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->first.stream_id, 4u);
  EXPECT_EQ(rst->first.flags, kRST);

  ASSERT_TRUE(p.session->GoAway().ok());
  auto ga = p.peer->Next();
  ASSERT_TRUE(ga);
  EXPECT_EQ(ga->first.type, Type::kGoAway);
  EXPECT_EQ(ga->first.length, kGoAwayNormal);
  p.peer->Send({Type::kWindowUpdate, kSYN, 6, 0});
  rst = p.peer->Next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->first.stream_id, 6u);
  EXPECT_EQ(rst->first.flags, kRST);
  // The stream accepted before goes on.
  EXPECT_TRUE(p.session->Accept(base::Context::Background()));
}

TEST(YamuxSession, PingsAreAnsweredAndTimed) {
  // The write timeout also limits how long a ping may go unanswered, so the lost ping at the end
  // takes about 300 ms.
  Pair p = makePair({.keepalive = false, .write_timeout = 300ms});
  p.peer->Send({Type::kPing, kSYN, 0, 42});
  auto pong = p.peer->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first.type, Type::kPing);
  EXPECT_EQ(pong->first.flags, kACK);
  EXPECT_EQ(pong->first.length, 42u);

  // Ping blocks until its answer comes, so the peer has to reply from another thread. It answers
  // one ping, which leaves the second without a reply.
  std::jthread answer([&] {
    auto ping = p.peer->Next();
    ASSERT_TRUE(ping);
    // Echoes the length field, which carries the ping's ID and ties the answer to the waiting
    // call.
    p.peer->Send({Type::kPing, kACK, 0, ping->first.length});
  });
  EXPECT_TRUE(p.session->Ping(base::Context::Background()));
  answer.join();
  auto lost = p.session->Ping(base::Context::Background());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "keepalive timeout");
}

// The session's own limits: keep-alive, stream open, stream close, connection write.
TEST(YamuxSession, LimitsEndTheSessionOrTheStream) {
  {
    SCOPED_TRACE("keepalive unanswered");
    // The first ping goes out after about 50 ms and its 200 ms run out near 250 ms.
    Pair p = makePair({.keepalive = true, .keepalive_interval = 50ms, .write_timeout = 200ms});
    ASSERT_TRUE(testing::Eventually([&] { return p.session->IsClosed(); }, 3s));
    EXPECT_EQ(p.session->Err().Message(), "keepalive timeout");
  }
  // The timer thread asleep for good (no keep-alive) or until a ping far off: the open limit
  // comes first either way.
  for (bool keepalive : {false, true}) {
    SCOPED_TRACE(keepalive ? "open not acknowledged, ping due later" : "open not acknowledged");
    // The next ping is 30 s away. If Open did not wake the timer thread, the 200 ms limit would
    // pass unnoticed and the 3 s wait below would fail.
    Pair p = makePair({.keepalive = keepalive, .keepalive_interval = 30s, .stream_open_timeout = 200ms});
    std::this_thread::sleep_for(50ms);  // the timer thread is asleep by now
    auto st = p.session->Open(base::Context::Background());
    // Open is expected to succeed here although the peer has sent nothing; the missing
    // acknowledgement shows later, as the end of the session.
    ASSERT_TRUE(st);
    auto syn = p.peer->Next();
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->first.flags, kSYN);
    EXPECT_EQ(syn->first.stream_id, 1u);
    ASSERT_TRUE(testing::Eventually([&] { return p.session->IsClosed(); }, 3s));
    EXPECT_EQ(p.session->Err().Message(), "stream open timeout");
  }
  {
    SCOPED_TRACE("close not answered");
    Pair p = makePair({.keepalive = false, .stream_close_timeout = 200ms, .ack_delay = 1min});
    p.peer->Send({Type::kWindowUpdate, kSYN, 2, 0});
    auto st = p.session->Accept(base::Context::Background());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Close().ok());
    auto fin = p.peer->Next();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->first.flags, kFIN | kACK);  // the acknowledgement rides on the FIN
    auto rst = p.peer->Next(3s);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->first.flags, kRST);
    EXPECT_EQ(p.session->NumStreams(), 0u);
    // An unanswered close costs this one stream, whereas an unanswered open ends the whole
    // session.
    EXPECT_FALSE(p.session->IsClosed());
  }
  {
    SCOPED_TRACE("peer stops reading");
    Pair p = makePair({.keepalive = false, .write_timeout = 300ms});
    std::string chunk(kInitialWindow, 'w');  // outlives the writers, which write from it
    std::vector<std::jthread> writers;
    // Eight streams of 262144 bytes each, 2 MiB in all. Each stays within its own window, so it is
    // the full socket that stalls the writes and trips the 300 ms limit.
    for (uint32_t id = 2; id <= 16; id += 2) {
      p.peer->Send({Type::kWindowUpdate, kSYN, id, 0});
      auto st = p.session->Accept(base::Context::Background());
      ASSERT_TRUE(st);
      writers.emplace_back([st = *st, &chunk] { (void)st->Write(chunk); });
    }
    ASSERT_TRUE(testing::Eventually([&] { return p.session->IsClosed(); }, 5s));
    EXPECT_EQ(p.session->Err().Message(), "connection write timeout");
  }
}

TEST(YamuxSession, PeerGoAwayAndEndOfConnection) {
  Pair p = makePair();
  p.peer->Send({Type::kGoAway, 0, 0, kGoAwayNormal});
  // The reader thread handles the go-away in its own time. An Open that gets in before it
  // succeeds, and the check then simply tries again.
  ASSERT_TRUE(testing::Eventually([&] {
    auto st = p.session->Open(base::Context::Background());
    return !st && st.error().Message() == "remote end is not accepting connections";
  }));
  // A go-away stops new streams but does not end the session; the closed connection below does.
  EXPECT_FALSE(p.session->IsClosed());
  p.peer->CloseWrite();
  ASSERT_TRUE(testing::Eventually([&] { return p.session->IsClosed(); }));
  EXPECT_TRUE(IsSessionEnd(p.session->Err())) << p.session->Err().Message();
  // After the end, Accept returns the error at once instead of waiting on a context that has no
  // limit.
  auto acc = p.session->Accept(base::Context::Background());
  ASSERT_FALSE(acc);
  EXPECT_TRUE(IsSessionEnd(acc.error()));
}

}  // namespace
}  // namespace tarnwick::tunnel::yamux
