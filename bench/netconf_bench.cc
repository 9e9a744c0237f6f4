// NETCONF reply handling on large replies: the chunked-framing and end-marker decoders, the BGP
// neighbour readers over a reply with thousands of peers, and the two together as a collection
// round meets them (a 9.5 MB chunked neighbour reply with 16,000 peers: decode, then read every
// peer). Each runs at several sizes; the reported complexity should come out linear.
//
// "warm" runs keep the allocator's freed memory for the next iteration; "cold" ones take every
// large block fresh from the kernel and give it back when it is freed, as a process meets its first
// reply of that size (page faults and all), so buffer growth and copies are not hidden by reuse.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "agent/internal/netconf/framing.h"
#include "agent/internal/netconf/readers.h"

namespace tarnwick::netconf {
namespace {

// A reply held in memory, handed out a buffer at a time like a channel would.
class StringTransport : public Transport {
 public:
  explicit StringTransport(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(const base::Context&, char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  base::Error Write(const base::Context&, std::string_view) override { return {}; }
  void Shutdown() override {}
  base::Error Close() override { return {}; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

enum class Heap { kWarm, kCold };

// glibc's thresholds: below M_MMAP_THRESHOLD blocks come from the heap, which keeps up to
// M_TRIM_THRESHOLD of free memory at its top; above it each block is its own mapping.
void useHeap(Heap h) {
  if (h == Heap::kCold) {
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    malloc_trim(0);
  } else {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
}

std::string peerBlock(int i) {
  return fmt::format(
      "<bgp-peer junos:style=\"detail\">\n<peer-address>10.{}.{}.1+179</peer-address>\n<peer-as>{}</peer-as>\n"
      "<local-address>10.{}.{}.0+55321</local-address>\n<peer-group>tarn-transit</peer-group>\n"
      "<peer-fwd-rti>master</peer-fwd-rti>\n<peer-state>Established</peer-state>\n"
      "<elapsed-time junos:seconds=\"{}\">3d 3:30:15</elapsed-time>\n"
      "<bgp-rib junos:style=\"detail\">\n<name>inet.0</name>\n<active-prefix-count>10</active-prefix-count>\n"
      "<received-prefix-count>12</received-prefix-count>\n<accepted-prefix-count>11</accepted-prefix-count>\n"
      "<advertised-prefix-count>5</advertised-prefix-count>\n</bgp-rib>\n</bgp-peer>\n",
      (i >> 8) & 0xff, i & 0xff, 64512 + i % 1000, (i >> 8) & 0xff, i & 0xff, 1000 + i);
}

std::string neighborReply(int peers) {
  std::string out =
      "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" "
      "xmlns:junos=\"http://xml.juniper.net/junos/21.4R3/junos\">\n<bgp-information>\n";
  for (int i = 0; i < peers; ++i) out += peerBlock(i);
  out += "</bgp-information>\n</rpc-reply>";
  return out;
}

// The reply cut into chunks of `chunk` bytes, as servers send large replies.
std::string chunked(std::string_view msg, size_t chunk) {
  std::string out;
  out.reserve(msg.size() + msg.size() / chunk * 12 + 16);
  for (size_t pos = 0; pos < msg.size(); pos += chunk) {
    const size_t n = std::min(chunk, msg.size() - pos);
    out += fmt::format("\n#{}\n", n);
    out.append(msg.substr(pos, n));
  }
  out += "\n##\n";
  return out;
}

// One message read from `wire` by a fresh reader, as a new session would.
base::Result<std::string> decode(std::string_view wire) {
  StringTransport t(wire);
  MessageReader r(t);
  bool seen = false;
  return r.ReadMessage(base::Context::Background(), &seen);
}

void setLinear(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetComplexityN(static_cast<int64_t>(bytes));
}

void BM_ChunkedDecoder(benchmark::State& state, Heap heap) {
  const std::string reply = neighborReply(static_cast<int>(state.range(0)));
  const std::string wire = chunked(reply, 8192);
  useHeap(heap);
  for (auto _ : state) {
    auto msg = decode(wire);
    if (!msg || msg->size() + 100 < reply.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg);
  }
  setLinear(state, wire.size());
}

void BM_EndMarkerDecoder(benchmark::State& state, Heap heap) {
  const std::string wire = neighborReply(static_cast<int>(state.range(0))) + "]]>]]>";
  useHeap(heap);
  for (auto _ : state) {
    auto msg = decode(wire);
    if (!msg) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg);
  }
  setLinear(state, wire.size());
}

void BM_ParseBGPNeighbors(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  const std::string reply = neighborReply(peers);
  useHeap(Heap::kWarm);
  for (auto _ : state) {
    auto states = ParseBGPNeighbors(reply);
    if (states.size() != static_cast<size_t>(peers)) state.SkipWithError("wrong peer count");
    benchmark::DoNotOptimize(states);
  }
  setLinear(state, reply.size());
}

void BM_ParseBGPNeighborsFull(benchmark::State& state, Heap heap) {
  const int peers = static_cast<int>(state.range(0));
  const std::string reply = neighborReply(peers);
  useHeap(heap);
  for (auto _ : state) {
    auto rows = ParseBGPNeighborsFull(reply);
    if (rows.size() != static_cast<size_t>(peers) || rows.back().received_prefixes != 11) {
      state.SkipWithError("wrong rows");
    }
    benchmark::DoNotOptimize(rows);
  }
  setLinear(state, reply.size());
}

// Framing and reading together: the figure to hold against another client's framing and parse.
void BM_ChunkedReplyToNeighbors(benchmark::State& state, Heap heap) {
  const int peers = static_cast<int>(state.range(0));
  const std::string wire = chunked(neighborReply(peers), 8192);
  useHeap(heap);
  for (auto _ : state) {
    auto msg = decode(wire);
    if (!msg) {
      state.SkipWithError("decode failed");
      break;
    }
    auto rows = ParseBGPNeighborsFull(*msg);
    if (rows.size() != static_cast<size_t>(peers)) state.SkipWithError("wrong rows");
    benchmark::DoNotOptimize(rows);
  }
  setLinear(state, wire.size());
}

#define SIZES(b) b->Arg(1000)->Arg(4000)->Arg(16000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond)
SIZES(BENCHMARK_CAPTURE(BM_ChunkedDecoder, warm, Heap::kWarm));
SIZES(BENCHMARK_CAPTURE(BM_ChunkedDecoder, cold, Heap::kCold));
SIZES(BENCHMARK_CAPTURE(BM_EndMarkerDecoder, warm, Heap::kWarm));
SIZES(BENCHMARK_CAPTURE(BM_EndMarkerDecoder, cold, Heap::kCold));
SIZES(BENCHMARK(BM_ParseBGPNeighbors));
SIZES(BENCHMARK_CAPTURE(BM_ParseBGPNeighborsFull, warm, Heap::kWarm));
SIZES(BENCHMARK_CAPTURE(BM_ParseBGPNeighborsFull, cold, Heap::kCold));
SIZES(BENCHMARK_CAPTURE(BM_ChunkedReplyToNeighbors, warm, Heap::kWarm));
SIZES(BENCHMARK_CAPTURE(BM_ChunkedReplyToNeighbors, cold, Heap::kCold));
#undef SIZES

}  // namespace
}  // namespace tarnwick::netconf

BENCHMARK_MAIN();
