/*
 * Checks a NETCONF client session end to end over an in-memory stream: the exact bytes it writes,
 * the replies it accepts and the error texts it reports. Most tests build a FakeServer from a
 * hello text, call Open to run the handshake, queue replies or switch them off, then call the
 * session and compare results with the recorded traffic. The stream's shared state links the two
 * sides: the session writes into it, the responder answers from it, and the tests read written
 * bytes and close counts out of it. Tests that need a broken stream feed raw bytes and an end of
 * file into that state instead. The Session tests cover framing, timeouts and closing, and the
 * Operations tests cover request texts and the reading of results.
 */
#include "agent/internal/netconf/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/log.h"
#include "agent/internal/netconf/memory_transport_test.h"

namespace tarnwick::netconf {
namespace {

using ::testing::ElementsAre;
using testing::Feed;
using ::testing::IsEmpty;
using testing::MemoryTransport;
using testing::Written;

// Compared byte for byte with what the handshake writes, so white space counts. It offers both
// base versions, which leaves the choice of framing to the server's hello. FakeServer recognises
// this message by its leading "<?xml".
constexpr std::string_view kClientHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
    "  <capabilities>\n"
    "    <capability>urn:ietf:params:netconf:base:1.0</capability>\n"
    "    <capability>urn:ietf:params:netconf:base:1.1</capability>\n"
    "  </capabilities>\n"
    "</hello>\n"
    "]]>]]>";

// Offers base 1.0 without 1.1, so a session opened with it starts out with end-of-message markers
// instead of chunks.
constexpr std::string_view kHello10 =
    "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>"
    "<capability>urn:ietf:params:netconf:base:1.0</capability>"
    "<capability>urn:ietf:params:netconf:capability:candidate:1.0</capability>"
    "</capabilities><session-id>7</session-id></hello>]]>]]>";

// Offers base 1.1 as well, so a session opened with it uses chunks from its first request on. The
// hello itself still ends with the marker, because framing is settled only once both hellos are
// known.
constexpr std::string_view kHello11 =
    "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><capabilities>"
    "<capability>urn:ietf:params:netconf:base:1.0</capability>"
    "<capability>urn:ietf:params:netconf:base:1.1</capability>"
    "</capabilities><session-id>8</session-id></hello>]]>]]>";

// Its length of 28 bytes is written out in the "#28" chunk headers of FramingFollowsTheServer, so
// a change here must be made there too.
constexpr std::string_view kOK = "<rpc-reply><ok/></rpc-reply>";

// The request inside one frame the session wrote.
std::string unframe(std::string_view w) {
  // Reads one chunk by its declared length. For "\n#6\n<get/>\n##\n" the second newline is at
  // index 3, the length text is "6", and the six bytes from index 4 are returned. Whatever follows
  // the first chunk is dropped, so a request split over several chunks would be recorded cut
  // short.
  if (w.starts_with("\n#")) {
    const size_t nl = w.find('\n', 1);
    const size_t len = std::stoul(std::string(w.substr(2, nl - 2)));
    return std::string(w.substr(nl + 1, len));
  }
  // The suffix is eight bytes: a newline, the six-byte marker and another newline. A frame ending
  // in a bare marker, as close-session does on a base 1.0 session, does not match and is returned
  // whole.
  if (w.ends_with("\n]]>]]>\n")) w.remove_suffix(8);
  return std::string(w);
}

// Takes the framing from the first two bytes of the request, so the reply follows the mode the
// session is in now, even after it has switched. The fake server therefore keeps no framing state
// of its own.
std::string frameLike(std::string_view request_frame, std::string_view reply) {
  return request_frame.starts_with("\n#") ? FrameChunked(reply) : std::string(reply) + "]]>]]>";
}

// A scripted server over an in-memory stream: answers the hello, records each request, and
// answers with the queued replies (already framed) or, when none is queued, <ok/> framed as the
// request was.
struct FakeServer {
  // Held jointly with the transport that Open hands to the session, so written bytes and the close
  // count can still be read after the session has closed.
  std::shared_ptr<MemoryTransport::State> st = std::make_shared<MemoryTransport::State>();
  // Receives the session's log lines, which HelloExchange compares.
  std::shared_ptr<base::MemorySink> out = std::make_shared<base::MemorySink>();
  // Sent exactly as given, so it must already carry its end-of-message marker.
  std::string hello;
  // Request texts without their framing, in the order written. The client hello is left out, but
  // close-session is recorded.
  std::vector<std::string> requests;
  // Used from the front, one for each request that gets an answer. Each entry must be framed by
  // the test, which lets a test pick a framing other than the session's.
  std::deque<std::string> replies;
  // When false, requests are still recorded but get no reply. The hello is answered all the same,
  // so Open works in either setting.
  bool answer = true;

  explicit FakeServer(std::string_view h) : hello(h) {
    // The callback keeps a raw pointer to this object, so the object must stay where it is while
    // the stream is in use; a copy would share a responder that still works on the source. The
    // tests declare the server before the session, so the session is destroyed first.
    st->responder = [this](std::string_view w) -> std::string {
      // Must come before the recording and the answer check: otherwise the hello would count as a
      // request, and a silent server could not complete the handshake.
      if (w.starts_with("<?xml")) return hello;
      requests.push_back(unframe(w));
      // An empty string means no reply. close-session gets none and leaves the queue untouched, so
      // Close has to succeed without waiting for an answer.
      if (!answer || w.find("<close-session/>") != std::string_view::npos) return "";
      if (!replies.empty()) {
        // The text is moved out before pop_front, which destroys the front element.
        std::string r = std::move(replies.front());
        replies.pop_front();
        return r;
      }
      return frameLike(w, kOK);
    };
  }

  // Runs the whole handshake inside NewSession. A failure is recorded with EXPECT, since ASSERT
  // can't be used in a function that returns a value, and null is returned; callers must check for
  // null before using the session.
  std::unique_ptr<Session> Open() {
    auto s = NewSession(base::Context::Background(), std::make_unique<MemoryTransport>(st), out);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
};

// Polls `pred` until it holds or two seconds pass.
bool eventually(const std::function<bool()>& pred) {
  // A steady clock keeps the two-second limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

TEST(SessionTest, HelloExchange) {
  FakeServer server(
      "\n<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n<capabilities>\n"
      "<capability>\n  urn:ietf:params:netconf:base:1.1 \n</capability>\n"
      "<capability>urn:ietf:params:netconf:capability:candidate:1.0</capability>\n"
      "<nc:capability>urn:example:prefixed</nc:capability>\n"
      "<capability a=\"1\">urn:example:attributed</capability>\n"
      "</capabilities>\n<session-id> 42 </session-id>\n</hello>]]>]]>");
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Written(*server.st), kClientHello);
  // Unlike the capabilities, the session id is kept exactly as sent, spaces included.
  EXPECT_EQ(s->session_id(), " 42 ");
  EXPECT_THAT(s->caps(),
              ElementsAre("urn:ietf:params:netconf:base:1.1", "urn:ietf:params:netconf:capability:candidate:1.0"));
  EXPECT_TRUE(s->chunked());
  // The argument may be a fragment of a capability: ":candidate" is found inside
  // "urn:ietf:params:netconf:capability:candidate:1.0".
  EXPECT_TRUE(s->HasCapability(":candidate"));
  EXPECT_FALSE(s->HasCapability("cisco-ia"));
  // The hello after the marker and the surrounding white space are gone.
  const std::string body = server.hello.substr(1, server.hello.size() - 1 - 6);
  // The logged size is that of the trimmed hello. ElementsAre with one entry also requires that
  // the handshake logs nothing else.
  EXPECT_THAT(server.out->Lines(), ElementsAre(fmt::format("[netconf] server hello ({} bytes)", body.size())));
}

// A session-id element that is opened but not closed gives an empty id and does not fail the
// handshake.
TEST(SessionTest, HelloWithoutSessionID) {
  FakeServer server(
      "<hello><capabilities><capability>urn:ietf:params:netconf:base:1.0</capability>"
      "</capabilities><session-id>unterminated</hello>]]>]]>");
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->session_id(), "");
  EXPECT_FALSE(s->chunked());
}

TEST(SessionTest, HelloFailures) {
  struct Case {
    std::string_view name, server_bytes, want;
  };
  // A stream that ends before its first byte reports a plain EOF, while one that ends part way
  // through a message reports an unexpected EOF. The last case shows that even a hello is read as
  // chunks when it starts with a chunk header: 100 bytes are announced and seven arrive.
  constexpr Case kCases[] = {
      {"stream ends at once", "", "netconf hello: read server hello: EOF"},
      {"stream ends inside the hello", "<hello><capabilities>",
       "netconf hello: read server hello: unexpected EOF before the \"]]>]]>\" marker"},
      {"stream ends inside a chunk", "\n#100\n<hello>",
       "netconf hello: read server hello: read chunk data (100 bytes): unexpected EOF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<MemoryTransport::State>();
    // The bytes and the end of file are in place before the session exists, and no responder is
    // set, so the handshake meets the end of the stream instead of waiting for more.
    Feed(*st, c.server_bytes, /*eof=*/true);
    auto s = NewSession(base::Context::Background(), std::make_unique<MemoryTransport>(st),
                        std::make_shared<base::MemorySink>());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    // No session is returned on failure, so nobody else could close the transport: NewSession has
    // to do it, and once.
    EXPECT_EQ(st->closes, 1);
  }
}

TEST(SessionTest, FramingFollowsTheServer) {
  struct Case {
    std::string_view name, hello, first_reply;
    // The framing expected for the second request, after the first reply has been read.
    bool chunked_after;
  };
  // The first two cases answer in the framing the hello selected. The other two cross over: a
  // chunked reply moves a marker session to chunks, but a marker reply does not move a chunked
  // session back. The first case also leaves a newline behind its marker, which must not upset the
  // reading of the second reply.
  const Case cases[] = {
      {"base 1.0 server: end markers", kHello10, "<rpc-reply><ok/></rpc-reply>]]>]]>\n", false},
      {"base 1.1 server: chunks", kHello11, "\n#28\n<rpc-reply><ok/></rpc-reply>\n##\n", true},
      {"chunked reply switches a base 1.0 session", kHello10, "\n#28\n<rpc-reply><ok/></rpc-reply>\n##\n", true},
      {"end-marker reply on a chunked session", kHello11, "<rpc-reply><ok/></rpc-reply>]]>]]>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.hello);
    server.replies.emplace_back(c.first_reply);
    std::unique_ptr<Session> s = server.Open();
    ASSERT_NE(s, nullptr);
    // Marks where the hello ends, so the comparison below sees just the first request.
    const size_t after_hello = Written(*server.st).size();
    // Must be read before the RPC, because the reply to it can switch the framing while the
    // request still went out in the old one.
    const bool chunked_before = s->chunked();

    Reply r = s->RPC("<get/>");
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.text, kOK);
    // "<get/>" is six bytes, hence "#6". In marker framing an ordinary request has a newline on
    // both sides of the marker.
    EXPECT_EQ(Written(*server.st).substr(after_hello), chunked_before ? "\n#6\n<get/>\n##\n" : "<get/>\n]]>]]>\n");

    const size_t after_first = Written(*server.st).size();
    // The queue is empty by now, so this request gets the default reply in whatever framing it was
    // sent with.
    Reply r2 = s->RPC("<get/>");
    ASSERT_TRUE(r2.ok()) << r2.err.Message();
    EXPECT_EQ(s->chunked(), c.chunked_after);
    EXPECT_EQ(Written(*server.st).substr(after_first), c.chunked_after ? "\n#6\n<get/>\n##\n" : "<get/>\n]]>]]>\n");
  }
}

// The severity decides the outcome, not the presence of an rpc-error element: "error" fails the
// request and "warning" lets it pass. In both cases the reply text is handed back, so a caller can
// still inspect it.
TEST(SessionTest, RPCErrorsBySeverity) {
  constexpr std::string_view kErrorReply =
      "<rpc-reply><rpc-error><error-type>application</error-type><error-severity>error</error-severity>"
      "<error-message>syntax error</error-message></rpc-error></rpc-reply>";
  constexpr std::string_view kWarningReply =
      "<rpc-reply><rpc-error><error-severity>warning</error-severity><error-message>statement not found"
      "</error-message></rpc-error><ok/></rpc-reply>";
  FakeServer server(kHello10);
  server.replies = {std::string(kErrorReply) + "]]>]]>", std::string(kWarningReply) + "]]>]]>"};
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);

  Reply bad = s->RPC("<get/>");
  EXPECT_EQ(bad.text, kErrorReply);
  EXPECT_EQ(bad.err.Message(), fmt::format("rpc-error in response: {}", kErrorReply));

  Reply warned = s->RPC("<get/>");
  EXPECT_TRUE(warned.ok()) << warned.err.Message();
  EXPECT_EQ(warned.text, kWarningReply);

  // An rpc-error reply leaves the session usable.
  EXPECT_TRUE(s->RPC("<get/>").ok());
}

// A failed commit written in any valid shape must not pass for success.
TEST(SessionTest, RPCErrorsInEveryShapeFailTheRequest) {
  // The shapes are a namespace attribute on the rpc-error tag, a prefix on the element names, line
  // breaks around the severity word, and a commit result holding an xnm:error with no rpc-error at
  // all. A plain search for "<rpc-error>" would miss three of the four.
  const std::string_view replies[] = {
      "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><rpc-error "
      "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><error-severity>error</error-severity></rpc-error>"
      "</rpc-reply>",
      "<nc:rpc-reply xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><nc:rpc-error><nc:error-severity>error"
      "</nc:error-severity></nc:rpc-error></nc:rpc-reply>",
      "<rpc-reply><rpc-error>\n<error-severity>\nerror\n</error-severity>\n</rpc-error></rpc-reply>",
      "<rpc-reply><commit-results><xnm:error xmlns:xnm=\"http://xml.juniper.net/xnm/1.1/xnm\"><message>commit "
      "failed</message></xnm:error></commit-results></rpc-reply>",
  };
  FakeServer server(kHello10);
  for (std::string_view r : replies) server.replies.push_back(std::string(r) + "]]>]]>");
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  // Replies are taken in queue order, so this loop must walk the array in the same order as the
  // one that filled the queue. One session serves them all, so each error reply must also leave it
  // usable for the next request.
  for (std::string_view r : replies) {
    SCOPED_TRACE(r);
    EXPECT_EQ(s->CommitConfirmed(2).Message(), fmt::format("rpc-error in response: {}", r));
  }
}

// After a timeout the missing reply may still arrive, and the session would then hand it to the
// wrong request. It therefore refuses all further requests instead of trying to recover.
TEST(SessionTest, TimeoutMakesTheSessionUnusable) {
  FakeServer server(kHello10);
  server.answer = false;
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  s->SetRPCTimeout(std::chrono::milliseconds(50));

  Reply r = s->RPC("<get/>");
  EXPECT_EQ(r.err.Message(), "netconf rpc timed out after 50ms");
  // Taken after the timed-out request, so the comparison below proves that the refused one wrote
  // nothing.
  const std::string written = Written(*server.st);

  Reply later = s->RPC("<get-config/>");
  EXPECT_EQ(later.err.Message(),
            "netconf session unusable: no response within 50ms; a later reply would be read as the answer to a "
            "different request");
  EXPECT_EQ(Written(*server.st), written) << "nothing more may reach the router";

  // The late reply arrives: still unusable.
  Feed(*server.st, "<rpc-reply><ok/></rpc-reply>]]>]]>");
  // The late reply would look like a success for this request. The same refusal as before shows
  // that it is not read as one.
  EXPECT_EQ(s->RPC("<get/>").err.Message(), later.err.Message());
}

TEST(SessionTest, StalledWritesAreBounded) {
  FakeServer server(kHello11);
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  s->SetRPCTimeout(std::chrono::milliseconds(50));
  {
    // Writes are stalled only after Open, because the client hello has to get through. The inner
    // scope releases the lock before the next RPC uses the stream.
    std::lock_guard<std::mutex> g(server.st->mu);
    server.st->stall_writes = true;
  }
  // The "send rpc" prefix tells a request that could not be written from one that was written but
  // not answered, which reports "netconf rpc timed out" instead.
  EXPECT_EQ(s->RPC("<get/>").err.Message(), "send rpc: timed out after 50ms");
  // Part of the request may have gone out: the stream's framing is lost.
  EXPECT_EQ(s->RPC("<get/>").err.Message(),
            "netconf session unusable: request not sent within 50ms; a later reply would be read as the answer to "
            "a different request");
  // close-session to a peer that reads nothing does not hold Close.
  const auto start = std::chrono::steady_clock::now();
  // Close reports success although close-session could not be delivered, and the transport is
  // still closed.
  EXPECT_TRUE(s->Close().ok());
  // The limit is far above the 50ms timeout so that a slow machine does not fail the test; it is
  // there to catch a Close that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(server.st->closes, 1);
}

TEST(SessionTest, BrokenReplyStreams) {
  struct Case {
    std::string_view name, hello, reply, want;
  };
  // Each case cuts the stream at a different point. "#11" matches the eleven bytes of
  // "<rpc-reply>", so that chunk is complete and the failure comes from looking for the next
  // header, whereas "#100" fails inside the data.
  constexpr Case kCases[] = {
      {"base 1.0 stream ends before the marker", kHello10, "<rpc-reply><ok/>",
       "read response: unexpected EOF before the \"]]>]]>\" marker"},
      {"stream ends with no reply", kHello10, "", "read response: EOF"},
      {"stream ends mid-chunk", kHello11, "\n#100\n<rpc-reply>",
       "read response: read chunk data (100 bytes): unexpected EOF"},
      {"stream ends before the end of chunks", kHello11, "\n#11\n<rpc-reply>", "read response: read chunk header: EOF"},
      {"negative chunk size", kHello11, "\n#-5\n", "read response: invalid chunk size -5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.hello);
    // Keeps the default reply out of the stream, so the bytes fed below are all the session can
    // read.
    server.answer = false;
    std::unique_ptr<Session> s = server.Open();
    ASSERT_NE(s, nullptr);
    Feed(*server.st, c.reply, /*eof=*/true);
    Reply r = s->RPC("<commit/>");
    // Partial text is withheld. In the first case "<ok/>" has already arrived, and returning it
    // could make an unfinished commit look successful.
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.err.Message(), c.want);
    // What is left of a cut-off reply must never be taken for the next one.
    EXPECT_THAT(s->RPC("<get/>").err.Message(),
                ::testing::StartsWith("netconf session unusable: reading a reply failed"));
  }
}

TEST(SessionTest, CloseWhileARequestWaits) {
  FakeServer server(kHello11);
  server.answer = false;
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);

  // Written by the request thread and read here only after the join, so it needs no lock.
  Reply got;
  // The thread uses locals by reference. It is declared after them and a jthread joins when
  // destroyed, so a failed ASSERT below can't leave it running on dead objects.
  std::jthread request([&] { got = s->RPC("<commit-configuration/>"); });
  // Waits until the request is on the wire, so that Close interrupts the wait for the reply.
  // Closing earlier could make the request fail while sending, with a different message.
  ASSERT_TRUE(eventually([&] { return Written(*server.st).find("<commit-configuration/>") != std::string::npos; }));

  EXPECT_TRUE(s->Close().ok());
  request.join();
  EXPECT_EQ(got.err.Message(), "read response: netconf session closed");
  EXPECT_EQ(server.st->closes, 1);

  EXPECT_TRUE(s->Close().ok()) << "a later Close returns the first one's result";
  EXPECT_EQ(server.st->closes, 1);
  // Once the session is closed, a request fails at the sending step, not while reading.
  EXPECT_EQ(s->RPC("<get/>").err.Message(), "send rpc: netconf session closed");
}

TEST(SessionTest, ConcurrentClosesWaitForTheFirst) {
  FakeServer server(kHello10);
  server.answer = false;
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  // The result is ignored because CloseWhileARequestWaits covers it; the request is here just to
  // keep the session busy during both closes.
  std::jthread request([&] { (void)s->RPC("<get/>"); });
  ASSERT_TRUE(eventually([&] { return Written(*server.st).find("<get/>") != std::string::npos; }));
  {
    // Either thread may get there first, and both must see success. Both are joined at the end of
    // this block, so the close count is read after the two calls have returned.
    std::jthread a([&] { EXPECT_TRUE(s->Close().ok()); });
    std::jthread b([&] { EXPECT_TRUE(s->Close().ok()); });
  }
  request.join();
  EXPECT_EQ(server.st->closes, 1);
}

TEST(SessionTest, CloseSendsCloseSession) {
  constexpr std::string_view kCloseSession =
      "<rpc message-id=\"99\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <close-session/>\n</rpc>";
  // Ties the text to the "#95" chunk header written out below, so an edit to the text fails at
  // compile time instead of as a confusing mismatch.
  static_assert(kCloseSession.size() == 95);
  struct Case {
    std::string_view name, hello;
    std::string want;
  };
  // On a base 1.0 session the marker follows the text directly, without the newlines that surround
  // it after an ordinary request.
  const Case cases[] = {
      {"base 1.0: marker right after the text", kHello10, std::string(kCloseSession) + "]]>]]>"},
      {"base 1.1: one chunk", kHello11, "\n#95\n" + std::string(kCloseSession) + "\n##\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.hello);
    std::unique_ptr<Session> s = server.Open();
    ASSERT_NE(s, nullptr);
    const size_t after_hello = Written(*server.st).size();
    EXPECT_TRUE(s->Close().ok());
    EXPECT_EQ(Written(*server.st).substr(after_hello), c.want);
    EXPECT_EQ(server.st->closes, 1);
  }
}

// With marker framing the server would split this text into two messages, "<get/>" and
// "<kill-session/>". The session refuses it before writing a byte, so the framing is intact and
// later requests still work, unlike after a timeout.
TEST(SessionTest, EndMarkerInsideABase10RequestIsRefused) {
  FakeServer server(kHello10);
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  const std::string before = Written(*server.st);
  Reply r = s->RPC("<get/>]]>]]><kill-session/>");
  EXPECT_EQ(r.err.Message(), "send rpc: request contains the end-of-message marker \"]]>]]>\"");
  EXPECT_EQ(Written(*server.st), before);
  EXPECT_TRUE(s->RPC("<get/>").ok()) << "a refused request leaves the session usable";
}

// ---- Operations: the request texts ----

struct OpCase {
  std::string_view name;
  // Returns nothing because the table tests the text that is sent; what the operation makes of the
  // reply is dropped.
  std::function<void(Session&)> call;
  // The request as unframe returns it, without chunk header or marker.
  std::string_view want;
};

TEST(OperationsTest, RequestTexts) {
  // The message-id belongs to the operation and is not a running count: CompareConfiguration and
  // Rollback both send 7, so the rows can be reordered freely. Set commands and peer addresses are
  // escaped: "]]>]]>" becomes "]]&gt;]]&gt;", and a closing tag in the text can't end its element.
  // Filters and the EditCandidate body go in as XML, unescaped, and an empty filter leaves the
  // filter element out.
  const OpCase cases[] = {
      {"Lock", [](Session& s) { (void)s.Lock(); },
       "<rpc message-id=\"1\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <lock><target><candidate/></target></lock>\n</rpc>"},
      {"Unlock", [](Session& s) { (void)s.Unlock(); },
       "<rpc message-id=\"2\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <unlock><target><candidate/></target></unlock>\n</rpc>"},
      {"LoadSetConfig escapes the text",
       [](Session& s) { (void)s.LoadSetConfig("set a \"x<y & z>\"\nset b ]]>]]></configuration-set>"); },
       "<rpc message-id=\"3\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <load-configuration action=\"set\">\n"
       "    <configuration-set>\n"
       "set a \"x&lt;y &amp; z&gt;\"\nset b ]]&gt;]]&gt;&lt;/configuration-set&gt;\n"
       "    </configuration-set>\n"
       "  </load-configuration>\n</rpc>"},
      {"CommitCheck", [](Session& s) { (void)s.CommitCheck(); },
       "<rpc message-id=\"4\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <commit-configuration><check/></commit-configuration>\n</rpc>"},
      {"CommitConfirmed", [](Session& s) { (void)s.CommitConfirmed(2); },
       "<rpc message-id=\"5\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <commit-configuration>\n    <confirmed/>\n    <confirm-timeout>2</confirm-timeout>\n"
       "  </commit-configuration>\n</rpc>"},
      {"Commit", [](Session& s) { (void)s.Commit(); },
       "<rpc message-id=\"6\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <commit-configuration/>\n</rpc>"},
      {"CompareConfiguration", [](Session& s) { (void)s.CompareConfiguration(); },
       "<rpc message-id=\"7\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-configuration compare=\"rollback\" rollback=\"0\" format=\"text\"/>\n</rpc>"},
      {"Rollback", [](Session& s) { (void)s.Rollback(1); },
       "<rpc message-id=\"7\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <load-configuration rollback=\"1\" xmlns=\"http://xml.juniper.net/xnm/1.1/xnm\"/>\n</rpc>"},
      {"DiscardChanges", [](Session& s) { (void)s.DiscardChanges(); },
       "<rpc message-id=\"8\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <discard-changes/>\n</rpc>"},
      {"GetConfig with a filter", [](Session& s) { (void)s.GetConfig("<configuration><interfaces/></configuration>"); },
       "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-config><source><running/></source><filter type=\"subtree\"><configuration><interfaces/>"
       "</configuration></filter></get-config>\n</rpc>"},
      {"GetConfig without a filter", [](Session& s) { (void)s.GetConfig(""); },
       "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-config><source><running/></source></get-config>\n</rpc>"},
      {"GetPolicyOptions", [](Session& s) { (void)s.GetPolicyOptions(); },
       "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-config><source><running/></source><filter type=\"subtree\"><configuration><policy-options/>"
       "</configuration></filter></get-config>\n</rpc>"},
      {"GetConfigurationSet", [](Session& s) { (void)s.GetConfigurationSet(); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-configuration format=\"set\"/>\n</rpc>"},
      {"GetSystemInformation", [](Session& s) { (void)s.GetSystemInformation(); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-software-information/></rpc>"},
      {"GetInterfacesTerse", [](Session& s) { (void)s.GetInterfacesTerse(); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-interface-information><terse/>"
       "</get-interface-information></rpc>"},
      {"GetReceivedPrefixes", [](Session& s) { (void)s.GetReceivedPrefixes("192.0.2.1"); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-route-information>"
       "<receive-protocol-name>bgp</receive-protocol-name><peer>192.0.2.1</peer></get-route-information></rpc>"},
      {"GetAdvertisedPrefixes", [](Session& s) { (void)s.GetAdvertisedPrefixes("2001:db8::1"); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-route-information>"
       "<advertising-protocol-name>bgp</advertising-protocol-name><neighbor>2001:db8::1</neighbor>"
       "</get-route-information></rpc>"},
      {"GetBGPNeighborDetail escapes the peer",
       [](Session& s) { (void)s.GetBGPNeighborDetail("1.1.1.1</neighbor-address><x>"); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-bgp-neighbor-information>"
       "<neighbor-address>1.1.1.1&lt;/neighbor-address&gt;&lt;x&gt;</neighbor-address>"
       "</get-bgp-neighbor-information></rpc>"},
      {"ClearBGPNeighbor soft", [](Session& s) { (void)s.ClearBGPNeighbor("192.0.2.1", true); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><clear-bgp-neighbor>"
       "<neighbor>192.0.2.1</neighbor><soft-inbound/></clear-bgp-neighbor></rpc>"},
      {"ClearBGPNeighbor hard", [](Session& s) { (void)s.ClearBGPNeighbor("192.0.2.1", false); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><clear-bgp-neighbor>"
       "<neighbor>192.0.2.1</neighbor></clear-bgp-neighbor></rpc>"},
      {"XRValidate", [](Session& s) { (void)s.XRValidate(); },
       "<rpc message-id=\"20\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <validate><source><candidate/></source></validate>\n</rpc>"},
      {"XRCommit", [](Session& s) { (void)s.XRCommit(); },
       "<rpc message-id=\"21\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <commit/>\n</rpc>"},
      {"XRRollback", [](Session& s) { (void)s.XRRollback(); },
       "<rpc message-id=\"22\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <roll-back-configuration-last xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-cfgmgr-rollback-act\">\n"
       "    <count>1</count>\n    <force>true</force>\n  </roll-back-configuration-last>\n</rpc>"},
      {"EditCandidate", [](Session& s) { (void)s.EditCandidate("<a xmlns=\"u\"><b>1</b></a>"); },
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <edit-config>\n"
       "    <target><candidate/></target>\n    <error-option>rollback-on-error</error-option>\n"
       "    <config><a xmlns=\"u\"><b>1</b></a></config>\n  </edit-config>\n</rpc>"},
      {"XRGetBGPSummary", [](Session& s) { (void)s.XRGetBGPSummary(); },
       "<rpc message-id=\"23\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get>\n    <filter type=\"subtree\">\n"
       "      <bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper\">\n"
       "        <instances><instance><instance-name>default</instance-name>\n"
       "          <instance-active><default-vrf><global><process-info/>\n"
       "          </global></default-vrf></instance-active>\n"
       "        </instance></instances>\n      </bgp>\n    </filter>\n  </get>\n</rpc>"},
      {"XRGetBGPNeighbors", [](Session& s) { (void)s.XRGetBGPNeighbors(); },
       "<rpc message-id=\"24\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get>\n    <filter type=\"subtree\">\n"
       "      <bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper\">\n"
       "        <instances><instance><instance-name>default</instance-name>\n"
       "          <instance-active>\n"
       "            <default-vrf><neighbors><neighbor/></neighbors></default-vrf>\n"
       "            <vrfs><vrf><neighbors><neighbor/></neighbors></vrf></vrfs>\n"
       "          </instance-active>\n"
       "        </instance></instances>\n      </bgp>\n    </filter>\n  </get>\n</rpc>"},
      {"XRGetReceivedPrefixes", [](Session& s) { (void)s.XRGetReceivedPrefixes("192.0.2.1"); },
       "<rpc message-id=\"25\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get>\n    <filter type=\"subtree\">\n"
       "      <bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper\">\n"
       "        <instances><instance><instance-name>default</instance-name>\n"
       "          <instance-active><default-vrf><neighbors><neighbor>\n"
       "            <neighbor-address>192.0.2.1</neighbor-address>\n"
       "          </neighbor></neighbors></default-vrf></instance-active>\n"
       "        </instance></instances>\n      </bgp>\n    </filter>\n  </get>\n</rpc>"},
      {"XRGetVersion", [](Session& s) { (void)s.XRGetVersion(); },
       "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get><filter type=\"subtree\">"
       "<system-time xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-shellutil-oper\"/></filter></get>\n</rpc>"},
      {"XRGetVrfDefinitions", [](Session& s) { (void)s.XRGetVrfDefinitions(); },
       "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-config><source><running/></source><filter type=\"subtree\">"
       "<vrfs xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-infra-rsi-cfg\"/></filter></get-config>\n</rpc>"},
  };
  // This hello does not list the candidate capability, yet operations on the candidate are still
  // sent: they do not check the server's capabilities first.
  FakeServer server(kHello11);
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One session serves the whole table, so earlier requests must be cleared before each call.
    server.requests.clear();
    c.call(*s);
    // A single expected element also means that an operation may send no more than one request.
    EXPECT_THAT(server.requests, ElementsAre(std::string(c.want)));
  }
}

TEST(OperationsTest, XRConfigQueriesNameTheirModules) {
  struct Case {
    std::string_view name;
    // A pointer to a method that takes no arguments and returns a Reply, so an operation with
    // another signature can't go in this table.
    Reply (Session::*op)();
    std::string_view filter;
  };
  constexpr Case kCases[] = {
      {"routing policy", &Session::XRGetRoutingPolicy,
       "<routing-policy xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-policy-repository-cfg\"/>"},
      {"static routes", &Session::XRGetStaticRoutes,
       "<router-static xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ip-static-cfg\"/>"},
      {"ipv4 acl", &Session::XRGetIPv4ACL,
       "<ipv4-acl-and-prefix-list xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-acl-cfg\"/>"},
      {"ipv6 acl", &Session::XRGetIPv6ACL,
       "<ipv6-acl-and-prefix-list xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv6-acl-cfg\"/>"},
      {"interfaces", &Session::XRGetInterfaceConfigs,
       "<interface-configurations xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ifmgr-cfg\"/>"},
      {"ldp", &Session::XRGetMplsLdp, "<mpls-ldp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-mpls-ldp-cfg\"/>"},
      {"rsvp", &Session::XRGetRsvp, "<rsvp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ip-rsvp-cfg\"/>"},
      {"ospf", &Session::XRGetOspf, "<ospf xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-ospf-cfg\"/>"},
      {"ospfv3", &Session::XRGetOspfv3, "<ospfv3 xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv6-ospfv3-cfg\"/>"},
      {"isis", &Session::XRGetIsis, "<isis xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-clns-isis-cfg\"/>"},
      {"bgp config", &Session::XRGetBGPConfig, "<bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-cfg\"/>"},
  };
  // Uses marker framing, so these requests take the other path through unframe than those in
  // RequestTexts.
  FakeServer server(kHello10);
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.requests.clear();
    (void)((*s).*c.op)();
    // Stops the test here on failure, because indexing an empty vector below would be undefined.
    ASSERT_EQ(server.requests.size(), 1u);
    // All of these queries share one envelope and message-id 9, and differ in the filter alone.
    EXPECT_EQ(server.requests[0],
              fmt::format("<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
                          "  <get-config><source><running/></source><filter type=\"subtree\">{}</filter>"
                          "</get-config>\n</rpc>",
                          c.filter));
  }
}

TEST(OperationsTest, LoadSetConfigReadsTheLoadResult) {
  struct Case {
    std::string_view name, reply;
    std::vector<std::string> want_warnings;
    // Empty means that the load must succeed and want_warnings is compared; otherwise this is the
    // full error text.
    std::string_view want_err;
  };
  // A load fails on an error count above zero even when no rpc-error is present, as with the count
  // of 2 here. A count of zero or no count at all passes, and the messages of warnings are
  // returned to the caller. An rpc-error of severity "error" is reported with the same text as for
  // a plain RPC.
  const Case cases[] = {
      {"no errors, one warning",
       "<rpc-reply><load-configuration-results><rpc-error><error-severity>warning</error-severity>"
       "<error-message>statement not found</error-message></rpc-error><load-error-count>0</load-error-count>"
       "<ok/></load-configuration-results></rpc-reply>",
       {"statement not found"},
       ""},
      {"no count at all",
       "<rpc-reply><load-configuration-results><ok/></load-configuration-results></rpc-reply>",
       {},
       ""},
      {"errors counted",
       "<rpc-reply><load-configuration-results><load-error-count>2</load-error-count></load-configuration-results>"
       "</rpc-reply>",
       {},
       "load-configuration reported errors: <rpc-reply><load-configuration-results><load-error-count>2"
       "</load-error-count></load-configuration-results></rpc-reply>"},
      {"error-severity rpc-error",
       "<rpc-reply><rpc-error><error-severity>error</error-severity></rpc-error></rpc-reply>",
       {},
       "rpc-error in response: <rpc-reply><rpc-error><error-severity>error</error-severity></rpc-error></rpc-reply>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(kHello10);
    // The marker matches the base 1.0 hello above; the case texts are kept unframed because the
    // expected errors quote them.
    server.replies.push_back(std::string(c.reply) + "]]>]]>");
    std::unique_ptr<Session> s = server.Open();
    ASSERT_NE(s, nullptr);
    base::Result<std::vector<std::string>> got = s->LoadSetConfig("set system host-name r1");
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want_warnings);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
}

TEST(OperationsTest, GetConfigurationSetTakesTheSetText) {
  struct Case {
    std::string_view name, reply, want;
  };
  // Trimming affects the ends only, so the line break between two set commands stays. A missing
  // closing tag still yields the text up to the end of the reply, and a reply without the element
  // comes back unchanged, outer line breaks included.
  constexpr Case kCases[] = {
      {"element text, trimmed",
       "<rpc-reply><configuration-information><configuration-set>\nset system host-name r1\nset a b\n"
       "</configuration-set></configuration-information></rpc-reply>",
       "set system host-name r1\nset a b"},
      {"unterminated element runs to the end", "<rpc-reply><configuration-set>set x y \n", "set x y"},
      {"no element: the whole reply", "<rpc-reply>\nset z\n</rpc-reply>", "<rpc-reply>\nset z\n</rpc-reply>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeServer server(kHello11);
    server.replies.push_back(FrameChunked(c.reply));
    std::unique_ptr<Session> s = server.Open();
    ASSERT_NE(s, nullptr);
    base::Result<std::string> got = s->GetConfigurationSet();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(OperationsTest, ModuleRevision) {
  // The parameters are separated by "&amp;", as the XML escapes it. The sub1 module is listed
  // first on purpose: its name begins with the shorter module's name, so a lookup that matched
  // prefixes would return 2019-01-01 for both. The hello has no session-id element, and the
  // session must open all the same.
  FakeServer server(
      "<hello><capabilities>"
      "<capability>urn:ietf:params:netconf:base:1.1</capability>"
      "<capability>http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper-sub1?module=Cisco-IOS-XR-ipv4-bgp-oper-sub1"
      "&amp;revision=2019-01-01</capability>"
      "<capability>http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper?module=Cisco-IOS-XR-ipv4-bgp-oper&amp;"
      "revision=2022-05-10&amp;deviations=x</capability>"
      "<capability>urn:x?module=no-revision</capability>"
      "<capability>urn:y?revision= 2020-02-02 &amp;module=rev-first</capability>"
      "<capability>urn:w?module=twice-more&amp;revision=2001-01-01&amp;x=module=twice</capability>"
      "</capabilities></hello>]]>]]>");
  std::unique_ptr<Session> s = server.Open();
  ASSERT_NE(s, nullptr);
  struct Case {
    std::string_view module, want;
  };
  // A name must match in full, so "Cisco-IOS-XR-ipv4" finds nothing although longer names begin
  // with it. The revision may stand before or after the module, ends at the next separator and is
  // trimmed: " 2020-02-02 " gives "2020-02-02". An unknown module and one without a revision both
  // give an empty string, so callers can't tell them apart.
  constexpr Case kCases[] = {
      {"Cisco-IOS-XR-ipv4-bgp-oper", "2022-05-10"},
      {"Cisco-IOS-XR-ipv4-bgp-oper-sub1", "2019-01-01"},
      {"Cisco-IOS-XR-ipv4", ""},
      {"no-revision", ""},
      {"rev-first", "2020-02-02"},
      {"absent", ""},
      {"twice", ""},  // its first mention names a longer module
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(s->ModuleRevision(c.module), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::netconf
