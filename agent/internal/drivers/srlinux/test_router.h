// A gNMI router in the test process: a TLS gRPC server (certificate of the test PKI, for
// 127.0.0.1) holding a JSON configuration tree and answering Get and Set as the router does.
//
//   auto pki = testing::TestPKI::Create();
//   GNMIRouter r(*pki);                                   // listens on 127.0.0.1:<r.port()>
//   r.SetConfig(R"({"interface":[{"name":"ethernet-1/1","admin-state":"enable"}]})"_json);
//   ... driver connects with username "admin", password "secret" ...
//   r.Config();                                           // what landed
//
// Behaviour: an Update merges at its path (list entries matched by their keys, made when
// missing); deletes are applied before updates; a Set with a refused path (RefusePath) or an
// injected fault (FailNextSet) changes nothing. A Get answers with the subtree at the path:
// module-qualified names at the reply's top level and on augmenting containers, CONFIG from the
// configuration tree, STATE and ALL with the state overlay merged in; a list entry answers with
// its members other than its keys ("{}" when it holds only keys); a missing path gives a
// notification without update. Wrong "username"/"password" metadata is UNAUTHENTICATED.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/testing/test_pki.h"

namespace tarnwick::drivers::srlinux::testing {

class GNMIRouter {
 public:
  struct Request {
    std::string rpc{};                 // "Get" or "Set"
    std::vector<std::string> paths{};  // Get: the paths, as text
    int type = 0;                    // Get: 0 ALL, 1 CONFIG, 2 STATE
    int encoding = -1;               // Get: the encoding asked for
    std::vector<std::pair<std::string, std::string>> updates{};  // Set: path, JSON bytes
    std::vector<std::string> deletes{};                        // Set: paths in order
  };

  explicit GNMIRouter(const tarnwick::testing::TestPKI& pki, std::string user = "admin", std::string pass = "secret");
  ~GNMIRouter();

  int port() const { return port_; }

  void SetConfig(nlohmann::json tree);
  void SetState(nlohmann::json overlay);
  nlohmann::json Config() const;
  // A Set touching a path that starts with `prefix` (path text) is refused whole.
  void RefusePath(std::string prefix);
  void FailNextSet() { fail_next_set_ = true; }
  // Gets hold their reply until the call is cancelled (at most 30 s).
  void Stall(bool on) { stall_ = on; }
  // The next Get answers first with a plain JSON value, then the real JSON_IETF one.
  void PlainJSONFirst(bool on) { plain_first_ = on; }
  std::vector<Request> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<bool> fail_next_set_{false};
  std::atomic<bool> stall_{false};
  std::atomic<bool> plain_first_{false};
};

}  // namespace tarnwick::drivers::srlinux::testing
