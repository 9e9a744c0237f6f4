/*
 * Sends each API operation as one form POST and turns the reply into text or an error. The public
 * methods build a JSON document and pass it to post, which escapes and sends it with the key;
 * answerData then judges the HTTP status and the "success" field of the reply. A setup failure in
 * the constructor is stored and comes back from every later request, so a caller learns of it at
 * its first call.
 */
#include "agent/internal/drivers/vyos/httpclient.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/router_tls.h"

namespace tarnwick::drivers::vyos {
namespace {

// Works byte by byte, so a multi-byte character becomes one escape per byte. A literal plus has to
// be escaped because blanks are sent as plus: "a b+c" becomes "a+b%2Bc".
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  // The bytes must be unsigned: a negative char is not valid for isalnum, and c >> 4 would index
  // before kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An IPv6 literal needs brackets to keep its colons apart from the port: "2001:db8::1" becomes
// "[2001:db8::1]". The host must therefore come bare, without brackets or a port of its own.
std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string quoteBody(std::string_view body) {
  if (body.size() <= kQuotedBody) return std::string(body);
  return std::string(body.substr(0, kQuotedBody)) + "...";
}

httpClient::httpClient(std::string host, int port, std::string api_key)
    : base_url_(fmt::format("https://{}:{}", hostForURL(host), port == 0 ? kAPIPort : port)),
      api_key_(std::move(api_key)) {
  auto tls = RouterTLSSettings();
  if (!tls) {
    init_error_ = tls.error();
    return;
  }
  auto c = transport::HTTPClient::New({.tls = *tls, .timeout = std::chrono::seconds(300)});
  if (!c) {
    init_error_ = c.error();
    return;
  }
  http_ = std::move(*c);
}

base::Result<httpClient::Answer> httpClient::post(const base::Context& ctx, std::string_view endpoint,
                                                  const std::string& doc) {
  // http_ is null whenever init_error_ is set, so this test has to stay ahead of the request.
  if (!init_error_.ok()) return base::Fail(init_error_);
  transport::HTTPRequest req{.method = "POST", .url = base_url_ + std::string(endpoint)};
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = "data=" + formEscape(doc) + "&key=" + formEscape(api_key_);
  auto resp = http_->Do(ctx, req, kMaxAPIBody);
  if (!resp) return base::Fail(base::Wrap(fmt::format("http request to {}", req.url), resp.error()));
  // A cut body would only show up later as a JSON parse failure; failing here names the real
  // cause.
  if (resp->truncated) {
    return base::Fail(base::Errorf("answer from {} exceeds {} bytes", endpoint, kMaxAPIBody));
  }
  return Answer{resp->status, std::move(resp->body)};
}

// With check_status a reply other than 200 fails before its body is parsed. Without it the JSON is
// judged first, so a 400 carrying {"success": false, "error": "x"} yields fail_prefix plus "x"
// instead of the bare HTTP status.
base::Result<std::string> httpClient::answerData(std::string_view endpoint, const Answer& a,
                                                 std::string_view fail_prefix, bool check_status) {
  if (check_status && a.status != 200) {
    return base::Fail(base::Errorf("HTTP {} from {}: {}", a.status, endpoint, quoteBody(a.body)));
  }
  // A parse failure gives a discarded value rather than an exception, and the is_object test below
  // catches it along with arrays and scalars.
  nlohmann::json j = nlohmann::json::parse(a.body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return base::Fail(base::Errorf("parse response: not a JSON object (body: {})", quoteBody(a.body)));
  }
  auto ok = j.find("success");
  // Only a boolean true counts as success; a missing field or the string "true" is a failure.
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) {
    std::string err;
    if (auto e = j.find("error"); e != j.end() && e->is_string()) err = e->get<std::string>();
    return base::Fail(base::Errorf("{}{}", fail_prefix, quoteBody(err)));
  }
  if (!check_status && a.status != 200) {
    return base::Fail(base::Errorf("HTTP {} from {}: {}", a.status, endpoint, quoteBody(a.body)));
  }
  auto data = j.find("data");
  // Gives the same text as a "data" that is JSON null, so callers can't tell the two apart.
  if (data == j.end()) return std::string("null");
  if (data->is_string()) return data->get<std::string>();
  return data->dump(2);
}

base::Error httpClient::configure(const base::Context& ctx, const std::vector<apiRequest>& ops) {
  nlohmann::json doc = nlohmann::json::array();
  // All operations travel in one request, in the order given.
  for (const apiRequest& op : ops) {
    nlohmann::json o = {{"op", op.op}};
    if (!op.path.empty()) o["path"] = op.path;
    doc.push_back(std::move(o));
  }
  auto a = post(ctx, "/configure", doc.dump());
  if (!a) return a.error();
  auto d = answerData("/configure", *a, "configure failed: ", true);
  return d ? base::Error() : d.error();
}

base::Result<std::string> httpClient::retrieve(const base::Context& ctx, std::string_view op,
                                               const std::vector<std::string>& path) {
  nlohmann::json doc = {{"op", op}, {"path", path}};
  auto a = post(ctx, "/retrieve", doc.dump());
  if (!a) return base::Fail(a.error());
  return answerData("/retrieve", *a, "retrieve failed: ", true);
}

base::Error httpClient::configFile(const base::Context& ctx, std::string_view op, std::string_view file) {
  nlohmann::json doc = {{"op", op}};
  if (!file.empty()) doc["file"] = file;
  auto a = post(ctx, "/config-file", doc.dump());
  if (!a) return a.error();
  auto d = answerData("/config-file", *a, fmt::format("config-file {} failed: ", op), true);
  return d ? base::Error() : d.error();
}

base::Result<std::string> httpClient::showCommand(const base::Context& ctx, std::string_view command) {
  nlohmann::json words = nlohmann::json::array();
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && command[i] == ' ') ++i;
    size_t j = i;
    while (j < command.size() && command[j] != ' ') ++j;
    // Blanks at the end of the command leave an empty run here, which must not become a word. "bgp
    // summary " gives ["bgp", "summary"].
    if (j > i) words.push_back(std::string(command.substr(i, j - i)));
    i = j;
  }
  nlohmann::json doc = {{"op", "show"}, {"path", words}};
  auto a = post(ctx, "/show", doc.dump());
  if (!a) return base::Fail(a.error());
  return answerData("/show", *a, "show command failed: ", false);
}

base::Result<std::string> httpClient::reset(const base::Context& ctx, const std::vector<std::string>& words) {
  nlohmann::json doc = {{"op", "reset"}, {"path", words}};
  auto a = post(ctx, "/reset", doc.dump());
  if (!a) return base::Fail(a.error());
  return answerData("/reset", *a, "reset failed: ", true);
}

}  // namespace tarnwick::drivers::vyos
