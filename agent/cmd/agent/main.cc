// tarnwick-agent: the network automation agent's executable.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "agent/cmd/agent/startup.h"
#include "agent/internal/transport/http.h"

int main(int argc, char** argv) {
  // A peer that closes its end (a tunnel broker, a router) must turn the next write into an error,
  // not end the process: OpenSSL writes to its sockets with plain write().
  std::signal(SIGPIPE, SIG_IGN);
  tarnwick::transport::EnsureCurlInitialized();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = tarnwick::cmd::Main(args);
  // Tasks may still run: end without static destructors once every line is out.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
