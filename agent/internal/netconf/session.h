// A NETCONF session with one router: an SSH connection, the "netconf" subsystem on one channel,
// the hello exchange, then one request and one reply at a time.
//
//   auto s = netconf::DialPassword(ctx, "192.0.2.1", 830, "agent", password,
//                                  "/etc/tarnwick-agent/known_hosts", std::chrono::seconds(30));
//   if (!s) return s.error();                          // "tcp connect ...", "ssh handshake: ..."
//   if (base::Error err = (*s)->Lock(); !err.ok()) ...
//   netconf::Reply r = (*s)->GetConfig("<configuration><policy-options/></configuration>");
//   (*s)->Close();
//
// Requests are framed per message: chunks once the server offered base 1.1 or sent a chunked
// message, the end marker otherwise. Replies are not matched by message-id: a reply that does not
// arrive within the reply limit (30 s unless SetRPCTimeout) leaves the session unusable, since a
// late reply would be read as the answer to the next request.
//
// Threads: a Session is used by one task at a time. Close alone may also be called from another
// thread (the drivers' cancel watcher) at any time, also while a request waits for its reply: the
// request then fails with "read response: netconf session closed".
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/netconf/framing.h"
#include "agent/internal/netconf/transport.h"

namespace tarnwick::netconf {

inline constexpr base::Duration kDefaultRPCTimeout = std::chrono::seconds(30);

// A reply text together with the request's error. Both may be set: a reply carrying an
// error-severity rpc-error comes back whole with "rpc-error in response: <reply>".
struct [[nodiscard]] Reply {
  std::string text;
  base::Error err;
  bool ok() const { return err.ok(); }
};

class Session;

// Dials with password authentication, then keyboard-interactive answering every prompt with the
// same password. The router's host key must be listed for it in `known_hosts_file`. `timeout`
// bounds the whole dial (TCP connect, SSH handshake, authentication, hello); cancelling `ctx`
// ends it too.
[[nodiscard]] base::Result<std::unique_ptr<Session>> DialPassword(const base::Context& ctx, std::string_view host,
                                                                  int port, std::string_view username,
                                                                  std::string_view password,
                                                                  std::string_view known_hosts_file,
                                                                  base::Duration timeout);

// As DialPassword with public-key authentication alone; `private_key_pem` is the content of an
// unencrypted PEM key file ("parse private key: ..." when it does not parse).
[[nodiscard]] base::Result<std::unique_ptr<Session>> DialKey(const base::Context& ctx, std::string_view host, int port,
                                                             std::string_view username,
                                                             std::string_view private_key_pem,
                                                             std::string_view known_hosts_file, base::Duration timeout);

// Runs the hello exchange over an open transport, bounded by `ctx`. The line
// "[netconf] server hello (N bytes)" goes to `out` (standard output when null).
// A failure closes the transport: "netconf hello: ...".
[[nodiscard]] base::Result<std::unique_ptr<Session>> NewSession(const base::Context& ctx,
                                                                std::unique_ptr<Transport> transport,
                                                                std::shared_ptr<base::Sink> out = nullptr);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server's session-id as written in its hello (empty when it sent none).
  const std::string& session_id() const { return session_id_; }
  // The server's capabilities in hello order, trimmed.
  const std::vector<std::string>& caps() const { return caps_; }
  // Requests are chunk-framed.
  bool chunked() const { return chunked_; }

  // Whether any capability contains `text`.
  bool HasCapability(std::string_view text) const;
  // The longest wait for one reply; zero or negative stores 30 s.
  void SetRPCTimeout(base::Duration d);

  // Sends one complete request and returns its reply. Errors: "send rpc: ...",
  // "read response: ...", "netconf rpc timed out after 30s" (the session is unusable from then
  // on), "netconf session unusable: ...", and "rpc-error in response: <reply>" with the reply.
  Reply RPC(std::string_view request);

  // Sends close-session (no reply awaited) and closes the channel and the connection. Safe from
  // any thread and in any state; later calls wait for the first to finish and return its result.
  base::Error Close();

  // ---- Standard NETCONF and Junos operations ----
  // Text arguments (the set text, peer addresses) are XML-escaped before they are placed into a
  // request; a filter is markup and goes in as given (escape names inside it with XMLEscape).
  [[nodiscard]] base::Error Lock();
  [[nodiscard]] base::Error Unlock();
  // Loads set-format configuration into the candidate; the reply's warning texts.
  [[nodiscard]] base::Result<std::vector<std::string>> LoadSetConfig(std::string_view set_text);
  [[nodiscard]] base::Error CommitCheck();
  // `confirm_timeout` goes into the confirm-timeout element as given (Junos reads minutes).
  [[nodiscard]] base::Error CommitConfirmed(int confirm_timeout);
  [[nodiscard]] base::Error Commit();
  Reply CompareConfiguration();
  [[nodiscard]] base::Error Rollback(int n);
  [[nodiscard]] base::Error DiscardChanges();
  // get-config of the running datastore; an empty filter asks for all of it.
  Reply GetConfig(std::string_view filter);
  // The whole configuration in set format (the text of the configuration-set element, trimmed).
  [[nodiscard]] base::Result<std::string> GetConfigurationSet();

  // Sends `body` in the compact envelope (message-id 10, no line feeds).
  Reply GetRPC(std::string_view body);
  Reply GetSystemInformation();
  Reply GetBGPSummary();
  Reply GetBGPNeighbors();
  Reply GetInterfacesTerse();
  Reply GetReceivedPrefixes(std::string_view peer);
  Reply GetAdvertisedPrefixes(std::string_view peer);
  Reply GetBGPNeighborDetail(std::string_view peer);
  Reply ClearBGPNeighbor(std::string_view peer, bool soft);
  Reply GetInterfacesConfig();
  Reply GetPolicyOptions();

  // edit-config of the candidate with rollback-on-error and no default operation (the router
  // merges `config`, markup put in as given).
  [[nodiscard]] base::Error EditCandidate(std::string_view config);

  // ---- IOS XR operations ----
  [[nodiscard]] base::Error XRValidate();
  [[nodiscard]] base::Error XRCommit();
  [[nodiscard]] base::Error XRRollback();
  Reply XRGetBGPSummary();
  Reply XRGetBGPNeighbors();
  Reply XRGetReceivedPrefixes(std::string_view peer);
  Reply XRGetVersion();
  Reply XRGetRoutingPolicy();
  Reply XRGetStaticRoutes();
  Reply XRGetIPv4ACL();
  Reply XRGetIPv6ACL();
  Reply XRGetInterfaceConfigs();
  Reply XRGetMplsLdp();
  Reply XRGetRsvp();
  Reply XRGetOspf();
  Reply XRGetOspfv3();
  Reply XRGetIsis();
  Reply XRGetBGPConfig();
  Reply XRGetVrfDefinitions();

  // The revision date the hello announced for YANG module `module`, or empty.
  std::string ModuleRevision(std::string_view module) const;

 private:
  Session(std::unique_ptr<Transport> transport, std::shared_ptr<base::Sink> out);
  friend base::Result<std::unique_ptr<Session>> NewSession(const base::Context&, std::unique_ptr<Transport>,
                                                           std::shared_ptr<base::Sink>);

  base::Error exchangeHello(const base::Context& ctx);
  // Marks the transport in use by the calling thread; false once Close has begun.
  bool acquire();
  void release();
  Reply exchange(std::string_view request);
  base::Error errorOnly(std::string_view request);
  Reply xrFilterGet(std::string_view element, std::string_view module);

  std::unique_ptr<Transport> transport_;
  MessageReader reader_;
  std::shared_ptr<base::Sink> out_;
  std::string session_id_;
  std::vector<std::string> caps_;
  bool chunked_ = false;
  base::Duration rpc_timeout_{0};
  std::string broken_reason_;

  // Close may come from another thread: busy_ marks a request using the transport, and the state
  // says how far Close has got.
  enum class State { kOpen, kClosing, kClosed };
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  State state_ = State::kOpen;
  base::Error close_err_;
};

}  // namespace tarnwick::netconf
