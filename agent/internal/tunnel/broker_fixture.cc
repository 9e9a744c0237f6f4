/*
 * Runs the test broker program as a child process and drives it over HTTP. Both constructors call
 * spawn and judge by the child's first output line whether it came up: Broker reads its tunnel
 * port and control URL from that line, while GoAgent checks its prefix. Broker::Call then posts
 * JSON to the control URL. Stop and the destructors end the child through reap.
 */
#include "agent/internal/tunnel/broker_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace tarnwick::testing {

namespace {

using namespace std::chrono_literals;

// Starts the broker program with `args` and returns its pid and first output line.
std::pair<pid_t, std::string> spawn(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TUNNEL_BROKER));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TUNNEL_BROKER, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  auto until = std::chrono::steady_clock::now() + 20s;
  // Polling in 100 ms steps keeps the 20 s limit even when the child stays silent. A child that
  // exits early makes read return 0; in both cases the caller gets the text so far and must judge
  // it.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t k = ::read(out[0], buf, sizeof buf);
    if (k <= 0) break;
    line.append(buf, static_cast<size_t>(k));
  }
  ::close(out[0]);
  return {pid, line};
}

void reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // With -1 here a second call does nothing, so the destructor can follow Stop.
  pid = -1;
}

}  // namespace

Broker::Broker(const TestPKI& pki, const std::string& listen) {
  auto [pid, line] = spawn({"-listen", listen, "-cert", pki.server().cert_file, "-key", pki.server().key_file, "-ca",
                            pki.ca_file()});
  pid_ = pid;
  char a[128], c[128];
  if (std::sscanf(line.c_str(), "broker %127s control %127s", a, c) != 2) {
    // A constructor that throws gets no destructor call, so the child is ended here.
    Stop();
    throw std::runtime_error("broker: " + line);
  }
  std::string addr = a;
  port = addr.substr(addr.rfind(':') + 1);
  control = std::string("http://") + c;
  transport::HTTPClientOptions o;
  o.timeout = 120s;
  http_ = *transport::HTTPClient::New(o);
}

Broker::~Broker() { Stop(); }

void Broker::Stop() { reap(pid_); }

nlohmann::json Broker::Call(const std::string& path, const nlohmann::json& body) {
  transport::HTTPRequest req;
  req.method = "POST";
  req.url = control + path;
  req.body = body.dump();
  auto r = http_->Do(base::Context::Background(), req, 256 << 20);
  // Failures come back as an object with call_error, so callers that expect a list check is_array
  // first.
  if (!r) return nlohmann::json{{"call_error", r.error().Message()}};
  if (r->status != 200) return nlohmann::json{{"call_error", r->body}};
  return nlohmann::json::parse(r->body);
}

GoAgent::GoAgent(const TestPKI& pki, const CertPair& client, const std::string& broker_addr) {
  auto [pid, line] = spawn({"-agent", broker_addr, "-cert", client.cert_file, "-key", client.key_file, "-ca", pki.ca_file()});
  pid_ = pid;
  if (line.rfind("agent up", 0) != 0) {
    reap(pid_);
    throw std::runtime_error("go agent: " + line);
  }
}

GoAgent::~GoAgent() { reap(pid_); }

}  // namespace tarnwick::testing
