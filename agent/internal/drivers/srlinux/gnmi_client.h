// The gNMI client of the SR Linux driver: one gRPC channel over TLS, the router's credentials
// on every call, one Get that returns a JSON document and one Set of updates and deletes, plus
// the text form of gNMI paths the driver writes.
//
//   auto gc = GNMIClient::Dial("192.0.2.1", 0, "admin", "secret", roots_pem);   // no exchange yet
//   base::Result<std::optional<std::string>> doc =
//       (*gc)->GetJSON(ctx, "/interface[name=ethernet-1/1]", "state");
//   base::Error err = (*gc)->SetJSON(ctx, {{"/system/name", R"({"host-name":"r1"})"}}, {"/x"});
//
// A path is written as "/elem[key=value]/elem"; see ParseGNMIPath. Calls are made one after
// another by the driver's one task; each ends at its own time limit (Get 30 s, Set 60 s), at the
// caller's deadline, or when the caller's context is cancelled.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace gnmi {
class Path;
}  // namespace gnmi

namespace tarnwick::drivers::srlinux {

inline constexpr int64_t kDefaultGNMIPort = 57400;
inline constexpr auto kGetTimeout = std::chrono::seconds(30);
inline constexpr auto kSetTimeout = std::chrono::seconds(60);
// Largest reply accepted: a whole configuration read of a big router is tens of MB, well past
// gRPC's 4 MiB default.
inline constexpr int kMaxReceiveBytes = 256 << 20;

// One element of a gNMI path: its name (module prefix kept as written) and its keys.
struct PathElem {
  std::string name{};
  std::map<std::string, std::string> keys{};
  bool operator==(const PathElem&) const = default;
};
using GNMIPath = std::vector<PathElem>;

// Parses the path syntax: elements separated by "/", keys in "[name=value]" (several may follow
// one name; the first "=" splits; "/" inside brackets belongs to the value; no escapes). Empty
// text and "/" are the empty path; empty elements ("//") are skipped. Errors: "unbalanced [ in
// path %q", "bad key %q in path %q".
[[nodiscard]] base::Result<GNMIPath> ParseGNMIPath(std::string_view text);

// The parent path text and the last element's text, split at the last "/" outside brackets:
// "/a[k=x/y]/b[n=1]" -> {"/a[k=x/y]", "b[n=1]"}; "/a" -> {"/", "a"}.
std::pair<std::string, std::string> SplitParent(std::string_view text);

// Whether `doc` (a JSON object) has a member whose name, without module prefix, is `name`, that
// is a list holding an object whose members named as the keys equal the key values. Numbers are
// compared by value (a key "1000000" matches 1000000 and 1e6), strings and booleans as written.
bool EntryPresent(std::string_view doc, std::string_view name, const std::map<std::string, std::string>& keys);

// Whether `body` is a JSON object whose member names are all among the key names (as written);
// false for empty `keys`.
bool KeyOnlyBody(std::string_view body, const std::map<std::string, std::string>& keys);

// What a gNMI call sends besides its message: the credentials and the limit.
class GNMIClient {
 public:
  // Makes the channel for host:port (port 0: 57400; an IPv6 host in brackets) with TLS 1.2 or
  // later verified against `roots_pem` for the dialled name, no client certificate, the proxy
  // environment ignored. No network exchange happens here. Error: "gnmi dial %s:%d: <cause>".
  [[nodiscard]] static base::Result<std::unique_ptr<GNMIClient>> Dial(std::string_view host, int64_t port,
                                                                      std::string user, std::string pass,
                                                                      const std::string& roots_pem);
  ~GNMIClient();
  GNMIClient(const GNMIClient&) = delete;
  GNMIClient& operator=(const GNMIClient&) = delete;

  // Forgets the channel (gRPC closes it when the last call ends); ok, also when already closed.
  base::Error Close();

  // The first JSON_IETF value of the reply to a Get of `path` with the data type of `type`
  // ("state", "config", anything else: all); nullopt when the reply carries none. Errors: a path
  // error (nothing sent), "gnmi get %q: <cause>".
  [[nodiscard]] base::Result<std::optional<std::string>> GetJSON(const base::Context& ctx, std::string_view path,
                                                                 std::string_view type);

  // One Set merging each update (path text -> JSON bytes, sent unchanged) and deleting each
  // delete path, in order. Every path is parsed first: a path error sends nothing. Errors: a
  // path error, "gnmi set: <cause>".
  [[nodiscard]] base::Error SetJSON(const base::Context& ctx, const std::map<std::string, std::string>& updates,
                                    const std::vector<std::string>& deletes);

 private:
  GNMIClient(std::shared_ptr<grpc::Channel> conn, std::string user, std::string pass);

  // Credentials metadata and the limit `timeout` (or the caller's deadline when sooner) on
  // `call`; cancelling `ctx` cancels the call while the returned registration lives.
  base::CancelRegistration authCtx(const base::Context& ctx, base::Duration timeout, grpc::ClientContext& call) const;

  std::shared_ptr<grpc::Channel> conn_;
  struct Stub;
  std::unique_ptr<Stub> cl_;
  std::string user_;
  std::string pass_;
};

// Fills a protobuf path from a parsed one (test servers and the client share it).
void ToProtoPath(const GNMIPath& in, gnmi::Path* out);

}  // namespace tarnwick::drivers::srlinux
