// RouterOS API client and readers: decoding a large print (throughput, peak heap against the
// reply's size), print round trips on one connection to an in-process router on loopback, and the
// observed-configuration readers over many rows. Counters: "reply_bytes", "peak_heap_bytes".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/internal/drivers/mikrotik/readers.h"
#include "agent/internal/rosapi/client.h"
#include "bench/heap_accounting.h"

namespace rosapi = tarnwick::rosapi;
namespace mt = tarnwick::drivers::mikrotik;

namespace {

// A "/routing/route/print" reply of n rows as RouterOS 7 writes them (about 300 bytes a row).
std::string routePrint(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    for (const std::string& w :
         {std::string("!re"), fmt::format("=.id=*{:X}", 0x80000000 + i),
          fmt::format("=dst-address=10.{}.{}.0/24", (i >> 8) & 255, i & 255), std::string("=routing-table=main"),
          std::string("=gateway=192.0.2.1"), std::string("=immediate-gw=192.0.2.1%ether1"), std::string("=distance=20"),
          std::string("=scope=40"), std::string("=target-scope=10"), std::string("=belongs-to=bgp-IP-192.0.2.1"),
          std::string("=bgp.session=tarn-p1-1"), std::string("=bgp.as-path=65001,65010,65020"),
          std::string("=bgp.communities=65001:100,65001:200"), std::string("=bgp.local-pref=100"),
          std::string("=bgp.origin=igp"), std::string("=contribution=active"), std::string("=static=false"),
          std::string("=dynamic=true"), std::string("=rule=if (dst in 10.0.0.0/8 && dst-len in 8-24) { accept }"),
          std::string("=chain=tarn-in"), std::string("=debug.fwp-ptr=0x20183000")}) {
      rosapi::appendWord(out, w);
    }
    // A zero-length word, the single byte 0, ends the sentence. Without it the next row's words
    // would run into this one.
    out.push_back('\0');
  }
  rosapi::appendWord(out, "!done");
  out.push_back('\0');
  return out;
}

void BM_DecodePrint(benchmark::State& state) {
  const std::string bytes = routePrint(static_cast<int>(state.range(0)));
  // Overwritten on each iteration, so the counter reports the last pass, not a maximum over the
  // run.
  int64_t peak = 0;
  for (auto _ : state) {
    peak = tarnwick::bench::PeakDuring([&] {
      // Reading uses the stream up, so each pass starts with a new stream, reader and reply. The
      // reply is also freed within the pass, so no pass starts with the previous one's sentences
      // still held.
      rosapi::MemoryStream s(bytes);
      rosapi::Limits lim;
      rosapi::WordReader rd(s, lim);
      rosapi::Reply r;
      if (!rd.ReadReply(r).ok()) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(r.sentences.size());
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["reply_bytes"] = static_cast<double>(bytes.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_DecodePrint)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A router that logs anyone in and answers every command with one row.
class LoopbackRouter {
 public:
  LoopbackRouter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads it
    // back for port().
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 1);
    // Started last, once the socket listens and port_ is set. A client that connects before the
    // thread reaches accept waits in the backlog.
    thread_ = std::jthread([this] { serve(); });
  }
  // The shutdown wakes a thread still blocked in accept, as when no client ever connected. thread_
  // joins after this body, when the members are destroyed, and would otherwise wait forever.
  ~LoopbackRouter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string reply;
    rosapi::appendWord(reply, "!re");
    rosapi::appendWord(reply, "=name=MikroTik");
    reply.push_back('\0');
    rosapi::appendWord(reply, "!done");
    reply.push_back('\0');
    std::string done;
    rosapi::appendWord(done, "!done");
    done.push_back('\0');
    char buf[4096];
    // The first read is taken to be the login and gets a bare "!done"; later ones get the one-row
    // reply that BM_PrintRoundTrips checks for. The bytes received are not looked at.
    bool first = true;
    for (;;) {
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) break;
      // One sentence per read from this client: it waits for each reply.
      const std::string& out = first ? done : reply;
      first = false;
      // MSG_NOSIGNAL turns a send to a closed connection into an error that ends the loop, where
      // SIGPIPE would kill the whole benchmark.
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }
  int fd_;
  int port_ = 0;
  std::jthread thread_;
};

void BM_PrintRoundTrips(benchmark::State& state) {
  // Declared before the client so that it is destroyed after it: the router's join returns only
  // once the connection has ended and recv stops blocking.
  LoopbackRouter router;
  auto c = rosapi::Client::Dial(tarnwick::base::Context::Background(), "127.0.0.1", router.port(), "admin", "x");
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto rows = (*c)->Print("/system/identity/print");
    if (!rows || rows->rows.size() != 1) state.SkipWithError("print failed");
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time, because this thread spends much of a round trip waiting for the router; a rate over
// its CPU time alone would come out too high.
BENCHMARK(BM_PrintRoundTrips)->UseRealTime();

void BM_Readers(benchmark::State& state) {
  const std::string bytes = routePrint(static_cast<int>(state.range(0)));
  rosapi::MemoryStream s(bytes);
  rosapi::Limits lim;
  rosapi::WordReader rd(s, lim);
  rosapi::Reply r;
  (void)rd.ReadReply(r);
  // Decoded once ahead of the loop, so the timing covers the readers alone.
  std::vector<rosapi::Row> rows = r.Rows();
  int64_t peak = 0;
  for (auto _ : state) {
    peak = tarnwick::bench::PeakDuring([&] {
      // Each result is a temporary freed at the end of its statement, so the peak reflects the
      // hungriest reader, not the sum of all five.
      benchmark::DoNotOptimize(mt::ParseMikrotikPrefixEntries(rows));
      benchmark::DoNotOptimize(mt::ParseMikrotikCommunityMembers(rows));
      benchmark::DoNotOptimize(mt::mikrotikStaticRoutes(rows, {}));
      benchmark::DoNotOptimize(mt::ParseMikrotikBgpGroups(rows));
      benchmark::DoNotOptimize(mt::parseMikrotikFilterRules(rows));
    });
  }
  // A row counts once per pass although five readers go over it: 3 passes over 10,000 rows make
  // 30,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_Readers)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
