/*
 * Runs the agent as a child process and lets the calling thread wait on what it prints and how it
 * ends. The constructor forks and starts one reader thread per output pipe; both append to their
 * string under mu_ and wake waiters through cv_. The log methods parse a copy of that text, so
 * parsing never holds the lock. WaitExit reaps the child, remembers its status and gives the
 * readers time to reach end of file, so the last lines are there for the caller.
 */
#include "e2e/agent_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace tarnwick::e2e {

std::string AgentBinary() {
#ifdef TARNWICK_AGENT_BINARY
  return TARNWICK_AGENT_BINARY;
#else
  const char* dir = std::getenv("TARNWICK_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/agent/cmd/agent/tarnwick-agent";
#endif
}

AgentProcess::AgentProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                           std::optional<RunAs> run_as) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Keys in `env` are skipped because they are appended below: with two entries of one name, it
    // would be open which one the child reads.
    if (key == "CORE_URL" || key == "WEB_UI_BIND" || key == "INVOCATION_ID" || env.contains(key)) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::string bin = AgentBinary();
  args.insert(args.begin(), bin);
  // These pointers lead into the strings of `args` and `envs`, so neither vector may change before
  // the exec.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (run_as) {
      // Opened while still root: the checkout may sit in a folder the other user cannot search.
      int exe = ::open(bin.c_str(), O_RDONLY | O_CLOEXEC);
      if (exe < 0) ::_exit(127);
      // Groups and gid go first, since setuid gives up the right to change them. Exit 120 marks a
      // failed switch, 127 a failed open or exec.
      if (::setgroups(0, nullptr) != 0 || ::setgid(run_as->gid) != 0 || ::setuid(run_as->uid) != 0) ::_exit(120);
      ::fexecve(exe, argv.data(), envp.data());
      ::_exit(127);
    }
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { readLoop(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { readLoop(fd, &err_); });
}

AgentProcess::~AgentProcess() {
  // A zero timeout makes this a single poll, and -1 means still running. Once the child is dead
  // its pipe ends close, which lets the joins below return.
  if (pid_ > 0 && WaitExit(std::chrono::milliseconds(0)) < 0) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void AgentProcess::readLoop(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> g(mu_);
  ++pipes_at_end_;
  cv_.notify_all();
}

void AgentProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_status_ >= 0) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 0 gives 0; death by SIGKILL gives 128 + 9 = 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What the process wrote just before it ended may still be in the pipes: read it first.
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::seconds(2), [&] { return pipes_at_end_ == 2; });
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<nlohmann::json> AgentProcess::Logs() const {
  std::string text = Stdout();
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    // A half-written last line parses to a discarded value, not an exception, and a later call
    // picks it up whole.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<nlohmann::json> AgentProcess::WaitForLog(const std::string& msg, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const nlohmann::json& j : Logs()) {
      if (j.value("msg", "") == msg) return j;
    }
    std::unique_lock<std::mutex> l(mu_);
    // A line can arrive between the scan and this wait, and its wake-up is then missed; the 100 ms
    // cap bounds that delay.
    if (cv_.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      l.unlock();
      // This last scan catches a line that came in just before the deadline. A timeout of 0
      // therefore asks whether the line is already there.
      for (const nlohmann::json& j : Logs()) {
        if (j.value("msg", "") == msg) return j;
      }
      return std::nullopt;
    }
  }
}

std::string AgentProcess::Stdout() const {
  std::lock_guard<std::mutex> g(mu_);
  return out_;
}

std::string AgentProcess::Stderr() const {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

}  // namespace tarnwick::e2e
