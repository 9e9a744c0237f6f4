// The eAPI client: JSON-RPC 2.0 "runCmds" exchanges over HTTP(S) POST to a router's
// "/command-api" endpoint.
//
// Every exchange sends "enable" first and then the caller's commands; the reply carries one
// result per command in request order, so position 0 is the result of "enable" and position k
// that of the caller's k-th command:
//
//   auto c = eos::EapiClient::New({});
//   (*c)->SetEndpoint("https://192.0.2.1:443/command-api", user, password);
//   base::Result<eos::Reply> r = (*c)->runCmds(ctx, {"show version"});
//   if (!r) return r.error();                     // "eAPI error 1002: ... (Invalid input ...)"
//   json::Value ver = r->at(1);                    // "show version" result
//
// One client belongs to one driver object and is used by one task at a time; its connections
// are kept alive between exchanges and shared with nobody. Cancelling the context ends the
// exchange in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/drivers/json_values.h"
#include "agent/internal/transport/http.h"

namespace tarnwick::drivers::eos {

// The results of one exchange. Move-only; the values it hands out live as long as it.
class Reply {
 public:
  Reply();
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  size_t size() const { return size_; }
  // The result at position i, or nullopt beyond the end.
  json::Value at(size_t i) const;

 private:
  friend base::Result<Reply> decodeEapiReply(simdjson::dom::parser& parser, std::string& body);
  std::unique_ptr<simdjson::dom::document> doc_;
  std::optional<simdjson::dom::array> results_;
  size_t size_ = 0;
};

struct EapiClientOptions {
  // Null: system roots only.
  std::shared_ptr<const transport::TLSSettings> tls{};
  // Limit of one exchange (request sent, whole reply read), within the caller's deadline.
  base::Duration timeout = std::chrono::seconds(300);
  // Replies above this size end the exchange with an error; a cut reply is never parsed.
  size_t max_reply_bytes = size_t{128} << 20;
};

class EapiClient {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<EapiClient>> New(EapiClientOptions options);
  ~EapiClient();

  // The endpoint URL and the basic-authentication credentials of every later exchange.
  void SetEndpoint(std::string url, std::string username, std::string password);
  const std::string& endpoint() const { return url_; }

  // One exchange in format "json" or "text". Errors, in the order they are tested:
  //   "marshal request: ..."           the commands cannot be encoded
  //   the HTTP layer's URL error       the endpoint is malformed
  //   "eAPI request: ..."              transport, TLS, time limit, cancelled context
  //   "eAPI reply larger than N bytes" the reply was cut at the size limit
  //   "eAPI HTTP <status>: <body>"     any status but 200
  //   "parse eAPI response: ..."       not a JSON-RPC reply
  //   "eAPI error <code>: <message> (<detail>)"  a JSON-RPC error (detail only when present)
  [[nodiscard]] base::Result<Reply> runCmdsFormat(const base::Context& ctx, const std::vector<std::string>& cmds,
                                                  std::string_view format);
  [[nodiscard]] base::Result<Reply> runCmds(const base::Context& ctx, const std::vector<std::string>& cmds) {
    return runCmdsFormat(ctx, cmds, "json");
  }

  // The JSON-RPC id of the last exchange (0 before the first).
  int64_t msgID() const { return msg_id_; }

 private:
  EapiClient(EapiClientOptions options, std::shared_ptr<transport::HTTPClient> http);

  EapiClientOptions options_;
  std::shared_ptr<transport::HTTPClient> http_;
  simdjson::dom::parser parser_;
  std::string url_;
  std::string auth_header_;
  int64_t msg_id_ = 0;
};

// Decodes a reply body of status 200: the "result" list, or the JSON-RPC error as an error
// ("parse eAPI response: ...", "eAPI error <code>: <message> (<detail>)"). Pads `body` in place
// for simdjson and empties it once parsed. `parser` is only borrowed while decoding.
[[nodiscard]] base::Result<Reply> decodeEapiReply(simdjson::dom::parser& parser, std::string& body);

// The request body of one exchange: "enable" and `cmds`, members in the order jsonrpc, method,
// params (version, cmds, format), id. Throws nlohmann's error for text that is not UTF-8.
std::string encodeEapiRequest(const std::vector<std::string>& cmds, std::string_view format, int64_t id);

// The error texts of the last entry of a JSON-RPC error's "data" list that carries a non-empty
// "errors" list of texts, joined with "; "; empty when none does.
std::string extractEapiErrorDetail(json::Value data);

}  // namespace tarnwick::drivers::eos
