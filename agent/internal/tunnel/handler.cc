/*
 * Puts a capability check in front of an inner handler. A request for the establish path trades a
 * verified query token for a cookie and is redirected to "/"; a request for another path must
 * bring the token in the cookie or header and pass the verifier before the inner handler runs. No
 * session is kept here: the cookie holds the token itself, so a token that stops verifying stops
 * working on the next request.
 */
#include "agent/internal/tunnel/handler.h"

namespace tarnwick::tunnel {

namespace {

class CapabilityHandler final : public webui::HTTPHandler {
 public:
  CapabilityHandler(std::shared_ptr<Verifier> v, std::string agent_id, std::shared_ptr<webui::HTTPHandler> inner)
      : verifier_(std::move(v)), agent_id_(std::move(agent_id)), inner_(std::move(inner)) {}

  void ServeHTTP(webui::Request& req, webui::Response& resp) override {
    if (req.path == kEstablishPath) return establish(req, resp);
    // The cookie takes precedence. The header is read only when the cookie is absent or empty, so
    // a bad cookie is refused even beside a good header.
    std::string token = req.CookieValue(kCapCookie).value_or("");
    if (token.empty()) token = std::string(req.headers.Get(kCapHeader).value_or(""));
    if (token.empty()) return resp.Text(401, "missing tunnel capability\n");
    if (!verifier_) return resp.Text(401, "tunnel capability verification unavailable\n");
    if (!verifier_->Verify(token, agent_id_)) return resp.Text(401, "invalid tunnel capability\n");
    // Both carriers are removed, whichever one was verified, since a request may hold a token in
    // each.
    req.headers.Del(kCapHeader);
    stripCookie(req, kCapCookie);
    req.tunnel = true;
    if (inner_) inner_->ServeHTTP(req, resp);
    else resp.Text(404, "404 page not found\n");
  }

 private:
  void establish(webui::Request& req, webui::Response& resp) {
    std::string token = req.Query("cap").value_or("");
    if (token.empty() || !verifier_) return resp.Text(401, "missing tunnel capability\n");
    if (!verifier_->Verify(token, agent_id_)) return resp.Text(401, "invalid tunnel capability\n");
    webui::SetCookie c;
    c.name = std::string(kCapCookie);
    c.value = token;
    c.path = "/";
    c.http_only = true;
    c.secure = true;
    c.same_site = "Lax";
    resp.AddCookie(c);
    resp.Redirect(302, "/");
  }

  std::shared_ptr<Verifier> verifier_;
  std::string agent_id_;
  std::shared_ptr<webui::HTTPHandler> inner_;
};

}  // namespace

void stripCookie(webui::Request& req, std::string_view name) {
  // The survivors are copied out before the Cookie headers they are parsed from get deleted.
  std::string kept;
  for (std::string_view v : req.headers.Values("Cookie")) {
    for (const webui::Cookie& c : webui::ParseCookies(v)) {
      if (c.name == name) continue;
      if (!kept.empty()) kept += "; ";
      kept += c.name + "=" + c.value;
    }
  }
  req.headers.Del("Cookie");
  if (!kept.empty()) req.headers.Add("Cookie", std::move(kept));
}

std::shared_ptr<webui::HTTPHandler> BuildHandler(std::shared_ptr<Verifier> verifier, std::string agent_id,
                                                 std::shared_ptr<webui::HTTPHandler> inner) {
  return std::make_shared<CapabilityHandler>(std::move(verifier), std::move(agent_id), std::move(inner));
}

}  // namespace tarnwick::tunnel
