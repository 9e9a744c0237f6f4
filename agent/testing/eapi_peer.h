// A scripted EOS router behind eAPI (JSON-RPC "runCmds" over HTTPS on 127.0.0.1), for tests.
//
// It keeps a model of the router: the running and start-up configurations, named configure
// sessions with their pending lines, and "show" replies scripted by the test in the router's
// JSON shape. It is as strict as the router:
//   - every request must be a JSON-RPC 2.0 "runCmds" call of version 1 with basic
//     authentication (wrong credentials: HTTP 401);
//   - commands run in order in a fresh CLI that starts unprivileged: "enable" first, then
//     configuration commands only inside "configure session <name>";
//   - the first failing command ends the request with error 1002 "CLI command N of M 'x' failed:
//     invalid command" whose data list holds the results before it and {"errors": [...]} for it;
//     the commands before it have run (lines already entered stay pending in their session);
//   - a session's lines stay pending until "commit" (into running) or "abort" (dropped);
//     "commit timer hh:mm:ss" commits and reverts unless confirmed by a later "commit" in time;
//     a committed session cannot be entered again; "no configure session <name>" drops a
//     pending one; "write memory" copies running to start-up.
//
//   auto pki = testing::TestPKI::Create();
//   auto eos = testing::EapiPeer::Start(*pki, {.username = "admin", .password = "pw"});
//   eos->SetShow("show ip bgp summary", R"({"vrfs": {...}})");
//   ... driver against 127.0.0.1:eos->port() ...
//   EXPECT_THAT(eos->RunningConfig(), HasSubstr("hostname r1"));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/testing/fake_core.h"

namespace tarnwick::testing {

struct EapiPeerOptions {
  std::string username = "admin";
  std::string password = "admin";
  // Server pair; empty: the PKI's server certificate.
  std::string cert_file{};
  std::string key_file{};
  // Serve plain HTTP instead of HTTPS.
  bool plain_http = false;
};

// One request as the peer saw it.
struct EapiCall {
  std::vector<std::string> cmds;
  std::string format;
  std::string id;  // the "id" member as JSON text
  std::string authorization;
};

class EapiPeer {
 public:
  static std::unique_ptr<EapiPeer> Start(const TestPKI& pki, EapiPeerOptions options = {});
  ~EapiPeer();

  int port() const { return port_; }

  // Scripts the JSON result of a show command (exact command text after trimming).
  void SetShow(const std::string& command, std::string json);
  // Commands (exact text, trimmed) the router refuses as invalid, in any mode.
  void Refuse(const std::string& command);
  // Makes "write memory" fail ("No space left on device") while set.
  void FailWriteMemory(bool fail);
  // Holds every later request until Stop (the router stops answering).
  void Stall(bool stall);

  void SetRunningConfig(std::string text);
  std::string RunningConfig() const;
  std::string StartupConfig() const;
  // Pending lines of a session; nullopt when there is no pending session of that name.
  std::optional<std::vector<std::string>> PendingSession(const std::string& name) const;
  bool SessionCommitted(const std::string& name) const;
  std::vector<EapiCall> Calls() const;
  // Every "clear ..." command run, in order.
  std::vector<std::string> Cleared() const;

  void Stop();

 private:
  EapiPeer() = default;
  struct Model;
  ScriptedResponse serve(const RecordedRequest& req);

  EapiPeerOptions options_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<FakeCore> https_;
  struct Plain;
  std::unique_ptr<Plain> plain_;
  int port_ = 0;
};

}  // namespace tarnwick::testing
