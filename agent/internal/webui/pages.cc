// The normal route table, the pages and their templates, /api/status and the static files.
#include <kainjow/mustache.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/webui/assets.h"
#include "agent/internal/webui/internal.h"

namespace tarnwick::webui {
namespace mustache = kainjow::mustache;
namespace {

// JSON to template data: objects and lists as they are, texts, numbers and yes/no as texts and
// flags (a false value hides its section).
mustache::data toData(const nlohmann::json& j) {
  if (j.is_object()) {
    mustache::data d = mustache::data::type::object;
    for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), toData(*it));
    return d;
  }
  if (j.is_array()) {
    mustache::data d = mustache::data::type::list;
    for (const auto& e : j) d.push_back(toData(e));
    return d;
  }
  if (j.is_string()) return mustache::data(j.get<std::string>());
  if (j.is_boolean()) return mustache::data(j.get<bool>());
  if (j.is_null()) return mustache::data(false);
  // Only numbers are left at this point; their JSON form becomes the text shown, so 42 gives "42".
  return mustache::data(j.dump());
}

// A page's template, parsed once per concurrent render: a parsed template keeps state while it
// renders, so each render takes a parsed copy of its own and puts it back after.
class TemplatePool {
 public:
  explicit TemplatePool(std::string text) : text_(std::move(text)) {}
  // Renders `d` into `out`; false with `err` set when the template failed.
  bool Render(const mustache::data& d, std::string& out, std::string& err) {
    std::unique_ptr<mustache::mustache> t;
    {
      // The lock covers only the taking of a copy. Rendering, and parsing a new copy when none is
      // idle, run outside it, so a slow render does not hold up others of the same page; `text_`
      // is const and can be read without the lock.
      std::lock_guard<std::mutex> g(mu_);
      if (!idle_.empty()) {
        t = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!t) t = std::make_unique<mustache::mustache>(text_);
    t->render(d, [&out](const std::string& piece) { out += piece; });
    if (!t->error_message().empty()) {
      err = t->error_message();  // a failed copy is not reused
      return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    // Past the limit the copy is freed when `t` goes out of scope: if 70 renders end together and
    // find the pool empty, 64 copies stay and 6 go.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(t));
    return true;
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  const std::string text_;
  std::mutex mu_;
  std::vector<std::unique_ptr<mustache::mustache>> idle_;
};

// The templates by page name, each checked once.
std::map<std::string, TemplatePool, std::less<>>& pages() {
  // The static initialiser runs once even when the first requests race. The map is never freed, so
  // it stays usable while the process exits, and lookups need no lock because nothing is added
  // later.
  static auto* checked = [] {
    auto* m = new std::map<std::string, TemplatePool, std::less<>>();
    for (const auto& [name, text] : PageTemplates()) {
      // The templates are part of the executable: a broken one is a broken build.
      if (!mustache::mustache(text).is_valid()) std::abort();
      m->emplace(name, text);
    }
    return m;
  }();
  return *checked;
}

std::string localTimeText(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

}  // namespace

// Renders twice over the same data: first the page's own template, then base.html with that result
// as `content`. The frame therefore sees the page's values too, such as `title` and the nav flags,
// and a page cannot use the key `content` for itself, since it is overwritten before the second
// pass.
base::Result<std::string> renderPage(std::string_view page, const nlohmann::json& data) {
  auto& p = pages();
  auto it = p.find(page);
  auto frame = p.find("base.html");
  if (it == p.end() || frame == p.end()) {
    return std::unexpected(base::Errorf("unknown page template {}", base::Quote(page)));
  }
  mustache::data d = toData(data);
  std::string content, out, err;
  if (!it->second.Render(d, content, err)) return std::unexpected(base::Error::New(err));
  // A plain mustache tag HTML-escapes a text value, so the frame has to insert this one with an
  // unescaped tag.
  d.set("content", content);
  if (!frame->second.Render(d, out, err)) return std::unexpected(base::Error::New(err));
  return out;
}

// Sets the body only from a complete page, so half-rendered markup does not go out. A failure is
// logged with `failure` as the message and leaves `resp` as the caller had prepared it.
void renderInto(const base::Logger& log, Response& resp, std::string_view page, const nlohmann::json& data,
                std::string_view failure) {
  auto html = renderPage(page, data);
  if (!html) {
    log.Error(failure, {{"err", html.error()}});
    return;
  }
  resp.body = std::move(*html);
}

// The policy lets a page load scripts, fonts and images from the agent's own origin only. Inline
// styles are allowed but inline scripts are not, so a page's script has to come from a file.
// `default-src` does not govern framing, which is why X-Frame-Options is sent as well.
void setPageHeaders(Response& resp) {
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  resp.headers.Set("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.headers.Set("X-Frame-Options", "DENY");
}

std::string statusTime(WallTime t) {
  // A default WallTime stands for "not fetched yet". Formatted as it is, it would look like a real
  // time in 1970, so it is written as year 1.
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339Nano(t, false);
}

std::string htmlSafeJSON(const nlohmann::ordered_json& j) {
  std::string raw = j.dump();
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

namespace {

}  // namespace

nlohmann::json commonData(const ManagerImpl& m, const Request& req, std::string title) {
  const auto& cfg = m.cfg();
  nlohmann::json d = {{"title", std::move(title)}, {"agent_id", cfg.agent_id}, {"runtime", cfg.agent_runtime},
                      {"version", cfg.agent_version}, {"core_url", cfg.core_url}, {"session", nullptr}};
  if (const auto* s = req.Value<SessionPayload>()) {
    d["session"] = {{"name", s->name}, {"role", s->role}, {"org_id", s->org_id}};
  }
  // The flag name is picked by the first letter, with credentials as the fallback, so a further
  // entry needs its own case here. A flag is true only if the title equals the entry exactly:
  // "Status" sets `nav_status`, while "Signed out" leaves all three false.
  for (const char* nav : {"Status", "Routers", "Credentials"}) {
    d[std::string("nav_") + (nav[0] == 'S' ? "status" : nav[0] == 'R' ? "routers" : "credentials")] =
        d["title"] == nav;
  }
  return d;
}

void ManagerImpl::handleStatus(Request& req, Response& resp) {
  const auto* s = req.Value<SessionPayload>();
  Policy p = policy_.Current();
  auto [fetched, err] = policy_.LastFetch();
  // `allowed_hosts` stays null when the policy has no such list, and becomes [] when the list is
  // there but empty. `tunnel_endpoint` is left out altogether when unset.
  nlohmann::ordered_json pol = {{"mode", p.mode}, {"bind", p.bind}, {"allowed_hosts", nullptr}};
  if (p.allowed_hosts) pol["allowed_hosts"] = *p.allowed_hosts;
  if (p.tunnel_endpoint) {
    auto list = [](const std::vector<std::string>& v) { return v.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(v); };
    pol["tunnel_endpoint"] = {{"server_name", p.tunnel_endpoint->server_name},
                              {"ipv4", list(p.tunnel_endpoint->ipv4)},
                              {"ipv6", list(p.tunnel_endpoint->ipv6)}};
  }
  // ordered_json writes the keys in the order they are set, so these lines fix the order in the
  // reply.
  nlohmann::ordered_json j;
  j["agent_id"] = cfg_.agent_id;
  j["jwks_fetched_at"] = statusTime(jwks_.FetchedAt());
  j["runtime"] = cfg_.agent_runtime;
  j["session"] = {{"exp", s ? s->exp : 0}, {"org_id", s ? s->org_id : ""}, {"role", s ? s->role : ""},
                  {"user", s ? s->name : ""}};
  j["version"] = cfg_.agent_version;
  j["web_ui_policy"] = std::move(pol);
  j["web_ui_policy_error"] = err.ok() ? "" : err.Message();
  j["web_ui_policy_fetched_at"] = statusTime(fetched);
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = htmlSafeJSON(j) + "\n";
}

void ManagerImpl::handleStatusHTML(Request& req, Response& resp) {
  nlohmann::json d = commonData(*this, req, "Status");
  Policy p = policy_.Current();
  auto [fetched, err] = policy_.LastFetch();
  WallTime jwks_at = jwks_.FetchedAt();
  // The template can only test flags, not compare texts, so each case gets its own; exactly one of
  // these three is true.
  d["runtime_docker"] = cfg_.agent_runtime == "docker";
  d["runtime_systemd"] = cfg_.agent_runtime == "systemd";
  d["runtime_other"] = cfg_.agent_runtime != "docker" && cfg_.agent_runtime != "systemd";
  d["mode_on"] = p.mode == "on";
  d["bind"] = p.bind;
  d["bind_default"] = p.bind.empty();
  // Unlike /api/status, the page treats a missing list and an empty one alike: both leave `hosts`
  // empty and set `any_host`.
  nlohmann::json hosts = nlohmann::json::array();
  for (const auto& h : p.allowed_hosts.value_or(std::vector<std::string>{})) hosts.push_back(h);
  d["allowed_hosts"] = hosts;
  d["any_host"] = hosts.empty();
  d["policy_fetched"] = fetched == WallTime{} ? "Never" : localTimeText(fetched);
  d["policy_error"] = err.ok() ? nlohmann::json(false) : nlohmann::json(err.Message());
  d["jwks_fetched"] = jwks_at == WallTime{} ? "Never" : localTimeText(jwks_at);
  if (const auto* s = req.Value<SessionPayload>()) {
    d["session_expires"] = localTimeText(WallTime(std::chrono::seconds(s->exp)));
  }
  setPageHeaders(resp);
  renderInto(log_, resp, "status.html", d, "status template render failed");
}

void ManagerImpl::handleSignedOut(Request& req, Response& resp) {
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  renderInto(log_, resp, "signed_out.html", commonData(*this, req, "Signed out"), "render signed_out failed");
}

void serveStatic(const Request& req, Response& resp) {
  std::string_view name = req.path;
  // The caller has matched "/static/", so there is a slash to drop: "/static/app.css" is looked up
  // as "static/app.css".
  name.remove_prefix(1);
  const std::string* file = staticFile(name);
  if (file == nullptr) {
    resp.Text(404, "404 page not found\n");
    return;
  }
  if (name.ends_with(".css")) resp.headers.Set("Content-Type", "text/css; charset=utf-8");
  else if (name.ends_with(".woff2")) resp.headers.Set("Content-Type", "font/woff2");
  else if (name.ends_with(".svg")) resp.headers.Set("Content-Type", "image/svg+xml");
  // 86400 seconds is one day: a browser may go on showing its old copy that long after a file
  // changes.
  resp.headers.Set("Cache-Control", "public, max-age=86400");
  resp.status = 200;
  resp.static_body = *file;
}

namespace {

// The normal route table; paths match exactly except "/static/".
struct Routes : HTTPHandler {
  ManagerImpl* m;
  std::shared_ptr<ManagerImpl> keep;  // set when the routes may outlive the manager's own server
  Routes(ManagerImpl* mgr, std::shared_ptr<ManagerImpl> k) : m(mgr), keep(std::move(k)) {}

  void ServeHTTP(Request& req, Response& resp) override {
    const std::string& p = req.path;
    auto guarded = [&](void (ManagerImpl::*h)(Request&, Response&)) {
      m->requireSession(req, resp, [&](Request& r, Response& w) { (m->*h)(r, w); });
    };
    if (p.starts_with("/static/")) return serveStatic(req, resp);
    if (p == "/sso/callback") return m->handleSSOCallback(req, resp);
    if (p == "/api/status") return guarded(&ManagerImpl::handleStatus);
    if (p == "/status") return guarded(&ManagerImpl::handleStatusHTML);
    if (p == "/routers") return guarded(&ManagerImpl::handleRouterList);
    if (p == "/credentials") {
      if (req.method == "GET") return guarded(&ManagerImpl::handleRouterCredsForm);
      if (req.method == "POST") {
        // The order matters: requireSession stores the payload that requireFreshSession reads, and
        // without it the latter would answer 401. Only a POST needs the recent sign-in; showing
        // the form takes any valid session.
        return m->requireSession(req, resp, [&](Request& r, Response& w) {
          m->requireFreshSession(std::chrono::minutes(5), r, w,
                                 [&](Request& r2, Response& w2) { m->handleRouterCredsSubmit(r2, w2); });
        });
      }
      return resp.Text(405, "method not allowed\n");
    }
    if (p == "/login") return m->handleLogin(req, resp);
    if (p == "/logout") return m->handleLogout(req, resp);
    if (p == "/signed-out") return m->handleSignedOut(req, resp);
    if (p == "/") return resp.Redirect(302, "/status");
    resp.Text(404, "404 page not found\n");
  }
};

}  // namespace

// The handler shares ownership of the manager. shared_from_this throws unless a shared_ptr already
// owns the manager.
std::shared_ptr<HTTPHandler> ManagerImpl::UIHandler() { return std::make_shared<Routes>(this, shared_from_this()); }


// Takes no ownership, so the manager must outlive this handler. If the manager held a handler that
// owned it in turn, neither would be freed.
std::shared_ptr<HTTPHandler> ManagerImpl::normalRoutes() { return std::make_shared<Routes>(this, nullptr); }

}  // namespace tarnwick::webui
