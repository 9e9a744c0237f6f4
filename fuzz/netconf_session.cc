// A NETCONF session's view of the router's bytes: the hello, then the replies to the requests the
// Junos driver makes (lock, load, commit, configuration and operational gets, close). Properties:
// a session that opens has trimmed capabilities, and what it sent is well-framed messages in
// which request text stays text.
#include <memory>
#include <string>

#include "agent/internal/base/log.h"
#include "agent/internal/base/text.h"
#include "agent/internal/netconf/framing.h"
#include "agent/internal/netconf/session.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/netconf_input.h"

namespace {

namespace netconf = tarnwick::netconf;

class Discard : public tarnwick::base::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto owned = std::make_unique<tarnwick::fuzz::InputTransport>(tarnwick::fuzz::Text(data + 1, size - 1),
                                                                tarnwick::fuzz::PieceOf(data[0]));
  tarnwick::fuzz::InputTransport* t = owned.get();
  auto s = netconf::NewSession(tarnwick::base::Context::Background(), std::move(owned), std::make_shared<Discard>());
  if (!s) return 0;
  netconf::Session& session = **s;
  for (const std::string& cap : session.caps()) {
    FUZZ_CHECK(tarnwick::base::TrimSpace(cap) == cap, "capabilities trimmed");
  }
  (void)session.Lock();
  (void)session.LoadSetConfig("set interfaces ge-0/0/0 description \"<uplink> & more\"");
  (void)session.CommitCheck();
  (void)session.CommitConfirmed(5);
  (void)session.GetConfigurationSet();
  (void)session.GetPolicyOptions();
  (void)session.GetBGPNeighborDetail("192.0.2.1");
  (void)session.Rollback(1);
  (void)session.Unlock();
  // What the session wrote is a series of well-framed messages, and the text placed into the load
  // request stayed text.
  tarnwick::fuzz::InputTransport sent(t->written(), 0);
  netconf::MessageReader r(sent);
  const auto ctx = tarnwick::base::Context::Background();
  size_t consumed_messages = 0;
  for (;;) {
    bool chunked = false;
    auto msg = r.ReadMessage(ctx, &chunked);
    if (!msg) {
      FUZZ_CHECK(msg.error().Message() == "EOF", "the requests are framed");
      break;
    }
    FUZZ_CHECK(msg->find("<uplink>") == std::string::npos, "set text escaped");
    ++consumed_messages;
  }
  FUZZ_CHECK(consumed_messages >= 1, "the hello was sent");
  (void)session.Close();
  return 0;
}
