/*
 * Runs one NETCONF connection from the hello exchange to its close, carrying one request and one
 * reply at a time over a transport it owns. The hello must come first, since it fills the
 * capability list and helps decide the framing that later requests use. A request marks the
 * transport busy, writes the framed text, reads one message and scans it for error elements.
 * Closing shares the mutex, the busy flag and the state with requests, so it can interrupt a
 * blocked one and release the transport only after that request has returned. A timeout or failed
 * read records a reason that makes later requests fail at once.
 */
#include "agent/internal/netconf/session.h"

#include <fmt/format.h>

#include <utility>

#include "agent/internal/base/text.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::netconf {
namespace {

// Carries its own end marker because exchangeHello writes it straight to the transport, without a
// framing function.
constexpr std::string_view kClientHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
    "  <capabilities>\n"
    "    <capability>urn:ietf:params:netconf:base:1.0</capability>\n"
    "    <capability>urn:ietf:params:netconf:base:1.1</capability>\n"
    "  </capabilities>\n"
    "</hello>\n"
    "]]>]]>";

// Holds no framing, unlike the hello: Close adds chunks or the end marker according to what the
// session has negotiated by then.
constexpr std::string_view kCloseSession =
    "<rpc message-id=\"99\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
    "  <close-session/>\n"
    "</rpc>";

// close-session is sent without waiting for a reply; a peer that does not read must not hold Close.
constexpr base::Duration kCloseWriteLimit = std::chrono::seconds(2);

constexpr std::string_view kLateReply = "a later reply would be read as the answer to a different request";

base::Error closedError() { return base::Error::New("netconf session closed"); }

}  // namespace

base::Result<std::unique_ptr<Session>> NewSession(const base::Context& ctx, std::unique_ptr<Transport> transport,
                                                  std::shared_ptr<base::Sink> out) {
  if (!out) out = base::StdoutSink();
  std::unique_ptr<Session> s(new Session(std::move(transport), std::move(out)));
  // On failure Close runs here and leaves the state at kClosed, so the destructor's own Close
  // returns at once instead of closing the transport twice.
  if (base::Error err = s->exchangeHello(ctx); !err.ok()) {
    (void)s->Close();
    return base::Fail(base::Wrap("netconf hello", err));
  }
  return s;
}

// reader_ is built from *transport_, so transport_ has to stay declared before it in the class.
Session::Session(std::unique_ptr<Transport> transport, std::shared_ptr<base::Sink> out)
    : transport_(std::move(transport)), reader_(*transport_), out_(std::move(out)) {}

Session::~Session() { (void)Close(); }

base::Error Session::exchangeHello(const base::Context& ctx) {
  if (base::Error err = transport_->Write(ctx, kClientHello); !err.ok()) return base::Wrap("send hello", err);
  bool saw_chunks = false;
  base::Result<std::string> hello = reader_.ReadMessage(ctx, &saw_chunks);
  if (!hello) return base::Wrap("read server hello", hello.error());
  if (saw_chunks) chunked_ = true;
  const std::string& h = *hello;
  out_->WriteLine(fmt::format("[netconf] server hello ({} bytes)", h.size()));

  constexpr std::string_view kIDOpen = "<session-id>", kIDClose = "</session-id>";
  if (size_t i = h.find(kIDOpen); i != std::string::npos) {
    size_t from = i + kIDOpen.size();
    if (size_t j = h.find(kIDClose, from); j != std::string::npos) session_id_ = h.substr(from, j - from);
  }

  constexpr std::string_view kCapOpen = "<capability>", kCapClose = "</capability>";
  caps_.clear();
  size_t pos = 0;
  for (;;) {
    size_t i = h.find(kCapOpen, pos);
    if (i == std::string::npos) break;
    size_t from = i + kCapOpen.size();
    size_t j = h.find(kCapClose, from);
    // An opening tag without its closing tag ends the scan; the capabilities collected before it
    // are kept.
    if (j == std::string::npos) break;
    caps_.emplace_back(base::TrimSpace(std::string_view(h).substr(from, j - from)));
    pos = j + kCapClose.size();
  }
  // This takes effect only after both hellos, which is why the client hello goes out with the end
  // marker even to a server that offers 1.1.
  if (HasCapability("base:1.1")) chunked_ = true;
  return {};
}

bool Session::HasCapability(std::string_view text) const {
  for (const std::string& c : caps_) {
    if (c.find(text) != std::string::npos) return true;
  }
  return false;
}

void Session::SetRPCTimeout(base::Duration d) { rpc_timeout_ = d > base::Duration::zero() ? d : kDefaultRPCTimeout; }

// Testing the state and setting busy_ under one lock leaves no gap: either Close sees the request
// and waits for it, or the request sees that Close has begun and never touches the transport.
bool Session::acquire() {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ != State::kOpen) return false;
  busy_ = true;
  return true;
}

void Session::release() {
  std::lock_guard<std::mutex> g(mu_);
  busy_ = false;
  cv_.notify_all();
}

Reply Session::RPC(std::string_view request) {
  // Read without the lock because only RPC uses this field; Close, which may run on another
  // thread, doesn't touch it.
  if (!broken_reason_.empty()) return {"", base::Errorf("netconf session unusable: {}", broken_reason_)};
  // Text holding the end marker would end a base 1.0 frame early and the rest would be read as
  // a request of its own.
  if (!chunked_ && request.find(kEndMarker) != std::string_view::npos) {
    return {"", base::Errorf("send rpc: request contains the end-of-message marker \"{}\"", kEndMarker)};
  }
  if (!acquire()) return {"", base::Wrap("send rpc", closedError())};
  // Clears busy_ on every return path below; a path that missed it would leave Close waiting
  // forever.
  struct Release {
    Session* s;
    ~Release() { s->release(); }
  } release_on_return{this};

  // The stored limit is zero until SetRPCTimeout is called, so the default has to be applied here
  // too.
  const base::Duration limit = rpc_timeout_ > base::Duration::zero() ? rpc_timeout_ : kDefaultRPCTimeout;
  const std::string limit_text = base::FormatDuration(limit);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::ScopedCancel cancel_on_return(cancel);
  // Asked before timedOut on each failure, so that a request ended by Close is reported as a
  // closed session and not as a timeout or stream error.
  auto closing = [this] {
    std::lock_guard<std::mutex> g(mu_);
    return state_ != State::kOpen;
  };
  auto timedOut = [&ctx] { return ctx.Done() && base::IsDeadlineExceeded(ctx.Err()); };

  const std::string framed = chunked_ ? FrameChunked(request) : FrameEndMarker(request);
  if (base::Error err = transport_->Write(ctx, framed); !err.ok()) {
    if (closing()) return {"", base::Wrap("send rpc", closedError())};
    if (timedOut()) {
      // Part of the request may have gone out: the framing of the stream is no longer known.
      broken_reason_ = fmt::format("request not sent within {}; {}", limit_text, kLateReply);
      return {"", base::Errorf("send rpc: timed out after {}", limit_text)};
    }
    return {"", base::Wrap("send rpc", err)};
  }

  bool saw_chunks = false;
  base::Result<std::string> msg = reader_.ReadMessage(ctx, &saw_chunks);
  if (saw_chunks) chunked_ = true;
  if (!msg) {
    if (closing()) return {"", base::Wrap("read response", closedError())};
    if (timedOut()) {
      broken_reason_ = fmt::format("no response within {}; {}", limit_text, kLateReply);
      return {"", base::Errorf("netconf rpc timed out after {}", limit_text)};
    }
    // The reply was cut off part way: what is left of it would be taken for the next reply.
    broken_reason_ = fmt::format("reading a reply failed ({}); {}", msg.error().Message(), kLateReply);
    return {"", base::Wrap("read response", msg.error())};
  }
  // An rpc-error whose severity is "warning" doesn't fail the request, while one with no severity
  // does.
  if (HasRPCError(*msg)) {
    // The error text copies the reply, so it must be built before the next line moves the reply
    // away.
    base::Error err = base::Errorf("rpc-error in response: {}", *msg);
    return {std::move(*msg), std::move(err)};
  }
  return {std::move(*msg), {}};
}

base::Error Session::Close() {
  std::unique_lock<std::mutex> lk(mu_);
  if (state_ != State::kOpen) {
    // Another caller is already closing, or has finished: wait for its result, so the transport is
    // closed only once.
    cv_.wait(lk, [this] { return state_ == State::kClosed; });
    return close_err_;
  }
  state_ = State::kClosing;
  bool shut = false;
  if (busy_) {
    // A request is blocked on the stream in another thread: end its read or write, and let it
    // return before the channel is released under it.
    transport_->Shutdown();
    shut = true;
    cv_.wait(lk, [this] { return !busy_; });
  }
  // The lock isn't held during the network calls below; kClosing already turns new requests away
  // and makes other Close callers wait.
  lk.unlock();

  // Once the stream has been shut down for a blocked request, close-session is skipped. Otherwise
  // it is a courtesy whose write error is ignored.
  if (!shut) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCloseWriteLimit);
    base::ScopedCancel cancel_on_return(cancel);
    std::string framed = chunked_ ? FrameChunked(kCloseSession) : std::string(kCloseSession) + std::string(kEndMarker);
    (void)transport_->Write(ctx, framed);
  }
  base::Error err = transport_->Close();

  lk.lock();
  // The result is stored before the state changes and the waiters wake, because they return
  // close_err_ as soon as they see kClosed.
  close_err_ = err;
  state_ = State::kClosed;
  cv_.notify_all();
  return err;
}

std::string Session::ModuleRevision(std::string_view module) const {
  const std::string needle = fmt::format("module={}", module);
  for (const std::string& cap : caps_) {
    // Only the first mention of the module counts, and only when the name ends there.
    const size_t i = cap.find(needle);
    if (i == std::string::npos) continue;
    const size_t after = i + needle.size();
    // For module "bgp", the needle "module=bgp" also occurs in "module=bgp-types", but the
    // character after it is "-", so that capability is passed over.
    if (after != cap.size() && cap[after] != '&') continue;
    constexpr std::string_view kRev = "revision=";
    const size_t r = cap.find(kRev);
    if (r == std::string::npos) continue;
    const size_t from = r + kRev.size();
    // From "module=bgp&revision=2020-01-01&features=x" this yields "2020-01-01"; with no further
    // "&" the rest of the capability is taken.
    const size_t amp = cap.find('&', from);
    std::string_view rev =
        std::string_view(cap).substr(from, amp == std::string::npos ? std::string::npos : amp - from);
    return std::string(base::TrimSpace(rev));
  }
  return "";
}

}  // namespace tarnwick::netconf
