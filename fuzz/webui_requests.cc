// HTTP requests as the web UI reads them from a browser or a tunnel stream: whatever the bytes,
// every answer is a well-formed status line, the handler sees only paths and header values
// without line breaks, and the cookie and form readers keep their shapes.
#include <cstring>
#include <string>
#include <vector>

#include "agent/internal/webui/http.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tarnwick;

// Serves the input in chunks whose size the first byte picks; collects what is written.
struct BytesStream : webui::ByteStream {
  std::string_view in;
  size_t chunk;
  std::string out;
  BytesStream(std::string_view s, size_t c) : in(s), chunk(c) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), in.size(), chunk});
    std::memcpy(buf.data(), in.data(), n);
    in.remove_prefix(n);
    return n;
  }
  base::Error Write(std::string_view d) override {
    out.append(d);
    return {};
  }
  void Close() override {}
};

struct Checker : webui::HTTPHandler {
  void ServeHTTP(webui::Request& req, webui::Response& resp) override {
    FUZZ_CHECK(!req.path.empty() && (req.path[0] == '/' || req.path == "*"), "paths are absolute");
    for (const auto& [k, v] : req.headers.All()) {
      FUZZ_CHECK(k.find_first_of("\r\n:") == std::string::npos, "header names are tokens");
      FUZZ_CHECK(v.find_first_of("\r\n") == std::string::npos, "header values hold no line break");
    }
    FUZZ_CHECK(req.body.size() <= 4096, "bodies stay within the limit");
    for (const auto& c : req.Cookies()) {
      FUZZ_CHECK(!c.name.empty() && c.name.find_first_of("; =") == std::string::npos, "cookie names");
    }
    // A handler echoing outside input into a header must not split the response.
    resp.headers.Set("X-Echo", req.Query("v").value_or(""));
    resp.Text(200, "ok");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  size_t chunk = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 64;
  BytesStream s(in, chunk);
  Checker h;
  webui::ServerLimits limits;
  limits.max_header_bytes = 2048;
  limits.max_body_bytes = 4096;
  webui::ServeConnection(base::Context::Background(), s, h, limits, {});
  std::string_view out = s.out;
  while (!out.empty()) {
    FUZZ_CHECK(out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "), "answers start with a status line");
    size_t end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "answers end their header");
    std::string_view head = out.substr(0, end);
    FUZZ_CHECK(head.find("\nSet-Cookie") == std::string_view::npos, "no header injected");
    size_t len_at = head.find("Content-Length: ");
    size_t body = 0;
    if (len_at != std::string_view::npos) body = std::stoul(std::string(head.substr(len_at + 16, 8)));
    if (out.substr(9, 3) == "100") body = 0;
    out.remove_prefix(std::min(out.size(), end + 4 + body));
  }
  std::string text(in);
  auto back = webui::FormUnescape(webui::FormEscape(text));
  FUZZ_CHECK(back && *back == text, "form escaping round trip");
  return 0;
}
