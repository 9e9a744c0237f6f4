// The VyOS HTTPS API: configuration operations ("/configure"), the configuration tree
// ("/retrieve"), saving and loading the configuration file ("/config-file"), operational show
// and reset commands ("/show", "/reset"). Every request is a form of "data" (the call's JSON
// document) and "key" (the API key), posted to https://<host>:443.
//
//   httpClient api(host, 443, token);
//   base::Error err = api.configure(ctx, ops);
//   base::Result<std::string> tree = api.retrieve(ctx, "showConfig", {});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/drivers/vyos/readers.h"
#include "agent/internal/transport/http.h"

namespace tarnwick::drivers::vyos {

inline constexpr int kAPIPort = 443;
// Answers beyond this are cut and refused (a whole configuration tree is far smaller).
inline constexpr size_t kMaxAPIBody = size_t(64) << 20;
// How much of an answer an error message quotes.
inline constexpr size_t kQuotedBody = 500;
// The saved configuration, which an API apply leaves untouched until it is saved.
inline constexpr std::string_view kSavedConfig = "/config/config.boot";

class httpClient {
 public:
  // Port 0 means 443.
  httpClient(std::string host, int port, std::string api_key);

  [[nodiscard]] base::Error configure(const base::Context& ctx, const std::vector<apiRequest>& ops);
  [[nodiscard]] base::Result<std::string> retrieve(const base::Context& ctx, std::string_view op,
                                                   const std::vector<std::string>& path);
  // "save", or "load" of `file`.
  [[nodiscard]] base::Error configFile(const base::Context& ctx, std::string_view op, std::string_view file = {});
  // An operational command without its first word ("bgp summary" for "show bgp summary").
  [[nodiscard]] base::Result<std::string> showCommand(const base::Context& ctx, std::string_view command);
  // "reset <words>".
  [[nodiscard]] base::Result<std::string> reset(const base::Context& ctx, const std::vector<std::string>& words);

  const std::string& baseURL() const { return base_url_; }

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  base::Result<Answer> post(const base::Context& ctx, std::string_view endpoint, const std::string& doc);
  // The data of a successful answer as text: a JSON text as itself, anything else indented.
  base::Result<std::string> answerData(std::string_view endpoint, const Answer& a, std::string_view fail_prefix,
                                       bool check_status);

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<transport::HTTPClient> http_;
  base::Error init_error_;
};

// At most kQuotedBody bytes of a body, "..." when cut.
std::string quoteBody(std::string_view body);

}  // namespace tarnwick::drivers::vyos
