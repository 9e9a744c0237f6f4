// Core's replies as the Core client decodes them (the body's JSON into the record: a job, an
// artifact, the routers, a refreshed token, a signed certificate, the web UI policy and
// certificate). The first byte picks the record. A decoded record encodes and decodes again to
// the same record; an artifact's secret references resolve or fail, never crash.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/client/client.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace client = tarnwick::client;
using nlohmann::json;

std::string encode(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// As the client decodes a reply: null gives the zero record, anything unreadable an error.
template <class T>
bool decode(std::string_view body, T& out) {
  try {
    json j = json::parse(body);
    out = j.is_null() ? T{} : j.get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

template <class T>
void roundTrip(std::string_view body) {
  T first;
  if (!decode(body, first)) return;
  const std::string once = encode(json(first));
  T second;
  FUZZ_CHECK(decode(once, second), "an encoded record decodes");
  FUZZ_CHECK(encode(json(second)) == once, "encode and decode keep every field");
  if constexpr (std::is_same_v<T, client::Artifact>) (void)first.ResolveSecrets();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view body = tarnwick::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: roundTrip<client::Job>(body); break;
    case 1: roundTrip<client::Artifact>(body); break;
    case 2: roundTrip<std::vector<client::RouterInfo>>(body); break;
    case 3: roundTrip<client::RefreshTokenResult>(body); break;
    case 4: roundTrip<client::CSRResult>(body); break;
    case 5: roundTrip<client::WebUIPolicy>(body); break;
    case 6: roundTrip<client::WebUICertResponse>(body); break;
  }
  return 0;
}
