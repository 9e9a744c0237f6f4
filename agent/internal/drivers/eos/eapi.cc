/*
 * Runs eAPI exchanges: it encodes the commands as a JSON-RPC request, posts it and turns the HTTP
 * reply into results or an error. SetEndpoint stores the URL and the ready-made authorization
 * header, so it must come before the first exchange. runCmdsFormat then passes through
 * encodeEapiRequest, the HTTP client and decodeEapiReply, and the first failing step ends the
 * exchange with its error. The client's parser is reused between exchanges, while each Reply owns
 * its parsed document and so does not depend on the parser or the client afterwards.
 */
#include "agent/internal/drivers/eos/eapi.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace tarnwick::drivers::eos {
namespace {

// 4 MiB, in bytes of JSON the parser can take without growing.
constexpr size_t kKeptParserCapacity = size_t{4} << 20;

std::string basicAuth(std::string_view user, std::string_view password) {
  std::string plain = fmt::format("{}:{}", user, password);
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // "ab:c" has 4 bytes, so 4 * (6 / 3) + 1 = 9; the call returns 8 and the resize below drops the
  // NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace

Reply::Reply() = default;
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

json::Value Reply::at(size_t i) const {
  if (!results_ || i >= size_) return std::nullopt;
  simdjson::dom::element e;
  // simdjson finds position i by walking the array from its start, so the cost grows with i.
  if (results_->at(i).get(e) != simdjson::SUCCESS) return std::nullopt;
  return e;
}

std::string encodeEapiRequest(const std::vector<std::string>& cmds, std::string_view format, int64_t id) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back("enable");
  for (const std::string& c : cmds) list.push_back(c);
  // ordered_json writes members in the order they are assigned here; plain nlohmann::json would
  // sort them by key.
  nlohmann::ordered_json req;
  req["jsonrpc"] = "2.0";
  req["method"] = "runCmds";
  req["params"]["version"] = 1;
  req["params"]["cmds"] = std::move(list);
  req["params"]["format"] = format;
  req["id"] = id;
  return req.dump();
}

std::string extractEapiErrorDetail(json::Value data) {
  auto list = json::AsArray(data);
  if (!list) return {};
  // simdjson's array iterators only go forward, so the light element handles are copied out to be
  // walked from the end.
  std::vector<json::Element> entries(list->begin(), list->end());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto errors = json::AsArray(json::Member(*it, "errors"));
    if (!errors) continue;
    std::string out;
    for (json::Element e : *errors) {
      std::string_view s = json::stringFromJSON(e);
      if (s.empty()) continue;
      if (!out.empty()) out += "; ";
      out += s;
    }
    // An entry whose list yields no text does not end the search; the one before it is tried next.
    // A list of "a", "" and "b" gives "a; b".
    if (!out.empty()) return out;
  }
  return {};
}

base::Result<Reply> decodeEapiReply(simdjson::dom::parser& parser, std::string& body) {
  // No JSON at all (a proxy or a half-closed connection).
  if (body.empty()) return std::unexpected(base::Error::New("parse eAPI response: empty reply"));
  Reply reply;
  // Elements point at their document, so it lives on the heap: moving the Reply moves only the
  // pointer and the elements stay valid.
  reply.doc_ = std::make_unique<simdjson::dom::document>();
  // The body gets simdjson's padding in place (at most one move of the buffer).
  const size_t len = body.size();
  body.reserve(len + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  // The final false tells simdjson not to copy the input, which is why the padding must already be
  // allocated behind len. Parsing into reply.doc_ rather than the parser's own document keeps the
  // result intact when the parser is used again.
  if (auto e = parser.parse_into_document(*reply.doc_, reinterpret_cast<const uint8_t*>(body.data()), len, false)
                   .get(root);
      e != simdjson::SUCCESS) {
    return std::unexpected(base::Errorf("parse eAPI response: {}", simdjson::error_message(e)));
  }
  // Assigning a new string lets go of the buffer, where clear() would keep its capacity.
  body = std::string();  // the document holds its own copy of every text
  if (!root.is_object()) return std::unexpected(base::Error::New("parse eAPI response: reply is not an object"));

  json::Value err = json::Member(root, "error");
  // An explicit null "error" counts as no error.
  if (err && !err->is_null()) {
    if (!err->is_object()) return std::unexpected(base::Error::New("parse eAPI response: \"error\" is not an object"));
    const int64_t code = json::intFromJSON(json::Member(err, "code"));
    const std::string_view message = json::stringFromJSON(json::Member(err, "message"));
    std::string detail = extractEapiErrorDetail(json::Member(err, "data"));
    if (!detail.empty()) return std::unexpected(base::Errorf("eAPI error {}: {} ({})", code, message, detail));
    return std::unexpected(base::Errorf("eAPI error {}: {}", code, message));
  }
  json::Value result = json::Member(root, "result");
  // A missing or null "result" is not an error: the Reply stays at size 0 and at() gives nullopt
  // for every position.
  if (result && !result->is_null()) {
    auto list = json::AsArray(result);
    if (!list) return std::unexpected(base::Error::New("parse eAPI response: \"result\" is not a list"));
    reply.results_ = *list;
    reply.size_ = list->size();
  }
  return reply;
}

base::Result<std::unique_ptr<EapiClient>> EapiClient::New(EapiClientOptions options) {
  // The TLS settings and timeout are read here, before options is moved into the client below.
  auto http = transport::HTTPClient::New(
      {.tls = options.tls, .use_proxy_env = false, .timeout = options.timeout});
  if (!http) return std::unexpected(http.error());
  return std::unique_ptr<EapiClient>(new EapiClient(std::move(options), std::move(*http)));
}

EapiClient::EapiClient(EapiClientOptions options, std::shared_ptr<transport::HTTPClient> http)
    : options_(std::move(options)), http_(std::move(http)) {}

EapiClient::~EapiClient() = default;

void EapiClient::SetEndpoint(std::string url, std::string username, std::string password) {
  url_ = std::move(url);
  auth_header_ = basicAuth(username, password);
}

base::Result<Reply> EapiClient::runCmdsFormat(const base::Context& ctx, const std::vector<std::string>& cmds,
                                              std::string_view format) {
  // Counted before anything can fail, so a failed exchange uses up an id too; the first id is 1.
  ++msg_id_;
  transport::HTTPRequest req{.method = "POST", .url = url_};
  try {
    req.body = encodeEapiRequest(cmds, format, msg_id_);
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("marshal request: {}", e.what()));
  }
  if (base::Error err = transport::ValidateURL(req.url); !err.ok()) return std::unexpected(err);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", auth_header_);

  base::Result<transport::HTTPResponse> resp = http_->Do(ctx, req, options_.max_reply_bytes);
  if (!resp) return std::unexpected(base::Wrap("eAPI request", resp.error()));
  // Tested before the status, so a cut reply reports the size limit whatever its status.
  if (resp->truncated) {
    return std::unexpected(base::Errorf("eAPI reply larger than {} bytes", options_.max_reply_bytes));
  }
  if (resp->status != 200) return std::unexpected(base::Errorf("eAPI HTTP {}: {}", resp->status, resp->body));

  base::Result<Reply> reply = decodeEapiReply(parser_, resp->body);
  // The parser keeps buffers sized for the largest reply so far; a driver keeps none that large.
  if (parser_.capacity() > kKeptParserCapacity) parser_ = simdjson::dom::parser();
  return reply;
}

}  // namespace tarnwick::drivers::eos
