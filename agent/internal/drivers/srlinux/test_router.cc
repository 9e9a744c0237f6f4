/*
 * Serves gNMI Get and Set from two JSON trees in memory, a configuration and a state overlay, both
 * stored without module prefixes. Set works on a copy of the configuration and puts it in place
 * only after the last change has succeeded. Get reads from a copy too, with the overlay merged in
 * unless CONFIG was asked for, and puts module names back on the way out. Both find nodes through
 * elems and walk, which match list entries by key. Handlers run on gRPC threads beside the test's
 * own calls, so one mutex guards the trees, refused prefixes and recorded requests.
 */
#include "agent/internal/drivers/srlinux/test_router.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <thread>

#include "gnmi.grpc.pb.h"

namespace tarnwick::drivers::srlinux::testing {
namespace {

using nlohmann::json;

// The key members of the lists this router knows.
const std::map<std::string, std::vector<std::string>>& listKeys() {
  static const std::map<std::string, std::vector<std::string>> k = {
      {"interface", {"name"}},         {"subinterface", {"index"}},     {"network-instance", {"name"}},
      {"group", {"group-name"}},       {"neighbor", {"peer-address"}},  {"afi-safi", {"afi-safi-name"}},
      {"prefix-set", {"name"}},        {"prefix", {"ip-prefix", "mask-length-range"}},
      {"community-set", {"name"}},     {"as-path-set", {"name"}},       {"policy", {"name"}},
      {"statement", {"name"}},         {"route", {"prefix"}},           {"address", {"ip-prefix"}},
      {"instance", {"name"}},          {"area", {"area-id"}},
  };
  return k;
}

// Modules of the top-level containers and of the containers that augment others.
const std::map<std::string, std::string>& modules() {
  static const std::map<std::string, std::string> m = {
      {"interface", "srl_nokia-interfaces"}, {"network-instance", "srl_nokia-network-instance"},
      {"routing-policy", "srl_nokia-routing-policy"}, {"system", "srl_nokia-system"},
      {"platform", "srl_nokia-platform"},    {"bgp", "srl_nokia-bgp"},
      {"ospf", "srl_nokia-ospf"},            {"isis", "srl_nokia-isis"},
      {"ldp", "srl_nokia-ldp"},              {"information", "srl_nokia-system-info"},
  };
  return m;
}

std::string plain(const std::string& name) {
  size_t c = name.rfind(':');
  return c == std::string::npos ? name : name.substr(c + 1);
}

json stripNames(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[plain(it.key())] = stripNames(it.value());
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const json& x : v) out.push_back(stripNames(x));
    return out;
  }
  return v;
}

// Path keys are always text while the tree may hold numbers: index 0 becomes "0" and so matches
// [index=0]. Strings are returned directly because dump() would add quotes.
std::string keyText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

bool entryMatches(const json& entry, const std::map<std::string, std::string>& keys) {
  if (!entry.is_object()) return false;
  for (const auto& [k, want] : keys) {
    if (!entry.contains(k) || keyText(entry[k]) != want) return false;
  }
  return true;
}

// The type a key gets in an entry that walk creates: index "10" is stored as the number 10, name
// "10" as text.
json keyValue(const std::string& name, const std::string& text) {
  if ((name == "index" || name == "sequence-id") && !text.empty() &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    return std::stoll(text);
  }
  return text;
}

// `name` is the member that holds the value and selects the list keys. A scalar or null replaces
// `dst`, an object is merged member by member, and a keyed list entry by entry: [{name:a, mtu:1}]
// merged with [{name:a, mtu:2}, {name:b}] gives [{name:a, mtu:2}, {name:b}].
void merge(json& dst, const json& src, const std::string& name) {
  if (!src.is_object() && !src.is_array()) {
    dst = src;
    return;
  }
  if (src.is_array()) {
    auto keys = listKeys().find(name);
    if (keys == listKeys().end() || !dst.is_array()) {
      dst = src;
      return;
    }
    for (const json& item : src) {
      std::map<std::string, std::string> want;
      for (const std::string& k : keys->second) {
        if (item.contains(k)) want[k] = keyText(item[k]);
      }
      bool found = false;
      for (json& e : dst) {
        if (entryMatches(e, want)) {
          merge(e, item, "");
          found = true;
          break;
        }
      }
      if (!found) dst.push_back(item);
    }
    return;
  }
  if (!dst.is_object()) dst = json::object();
  for (auto it = src.begin(); it != src.end(); ++it) {
    if (!dst.contains(it.key())) {
      dst[it.key()] = it.value();
    } else {
      merge(dst[it.key()], it.value(), it.key());
    }
  }
}

struct Elem {
  std::string name;
  std::map<std::string, std::string> keys;
};

std::vector<Elem> elems(const gnmi::Path& p) {
  std::vector<Elem> out;
  for (const gnmi::PathElem& e : p.elem()) {
    Elem x{plain(e.name()), {}};
    for (const auto& [k, v] : e.key()) x.keys[k] = v;
    out.push_back(std::move(x));
  }
  return out;
}

// The text that is recorded for tests and compared with refused prefixes. Element names keep the
// module prefix the client sent, and keys are sorted because protobuf maps have no fixed order.
std::string pathText(const gnmi::Path& p) {
  std::string out;
  for (const gnmi::PathElem& e : p.elem()) {
    out += "/" + e.name();
    std::map<std::string, std::string> sorted(e.key().begin(), e.key().end());
    for (const auto& [k, v] : sorted) out += "[" + k + "=" + v + "]";
  }
  return out.empty() ? "/" : out;
}

// The node at `path`, made on the way when `create`; nullptr when missing.
json* walk(json& root, const std::vector<Elem>& path, bool create) {
  // The pointer returned leads into `root` and lasts only until the tree changes. With `create`, a
  // value of the wrong kind on the way is replaced by an object or array.
  json* cur = &root;
  for (const Elem& e : path) {
    if (!cur->is_object()) {
      if (!create) return nullptr;
      *cur = json::object();
    }
    if (!cur->contains(e.name)) {
      if (!create) return nullptr;
      (*cur)[e.name] = e.keys.empty() ? json::object() : json::array();
    }
    json* next = &(*cur)[e.name];
    if (!e.keys.empty()) {
      if (!next->is_array()) {
        if (!create) return nullptr;
        *next = json::array();
      }
      json* found = nullptr;
      for (json& entry : *next) {
        if (entryMatches(entry, e.keys)) {
          found = &entry;
          break;
        }
      }
      if (!found) {
        if (!create) return nullptr;
        json entry = json::object();
        // The new entry carries its keys, so the next walk along the same path finds it instead of
        // adding another.
        for (const auto& [k, v] : e.keys) entry[k] = keyValue(k, v);
        next->push_back(entry);
        // Taken after push_back, which may move the array's storage.
        found = &next->back();
      }
      next = found;
    }
    cur = next;
  }
  return cur;
}

void erase(json& root, const std::vector<Elem>& path) {
  if (path.empty()) {
    root = json::object();
    return;
  }
  std::vector<Elem> parent(path.begin(), path.end() - 1);
  json* p = walk(root, parent, false);
  if (!p || !p->is_object() || !p->contains(path.back().name)) return;
  json& node = (*p)[path.back().name];
  if (path.back().keys.empty()) {
    p->erase(path.back().name);
    return;
  }
  if (!node.is_array()) return;
  for (size_t i = 0; i < node.size(); ++i) {
    if (entryMatches(node[i], path.back().keys)) {
      node.erase(i);
      return;
    }
  }
}

// Qualifies augmenting containers everywhere and every top-level member with `top` (or each
// with its own module when `top` is empty).
json qualify(const json& v, const std::string& top, bool level0) {
  if (v.is_array()) {
    json out = json::array();
    for (const json& x : v) out.push_back(qualify(x, "", false));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string name = it.key();
    auto m = modules().find(name);
    bool augment = !level0 && m != modules().end() && name != "interface" && name != "network-instance";
    if (level0) {
      // `top` wins when given: "admin-state" with srl_nokia-interfaces becomes
      // "srl_nokia-interfaces:admin-state". It is empty for a Get of the root, where each member
      // looks up its own module.
      std::string mod = !top.empty() ? top : (m != modules().end() ? m->second : "srl_nokia-common");
      name = mod + ":" + name;
    } else if (augment) {
      name = m->second + ":" + name;
    }
    out[name] = qualify(it.value(), "", false);
  }
  return out;
}

}  // namespace

struct GNMIRouter::Impl final : public gnmi::gNMI::Service {
  GNMIRouter* owner = nullptr;
  std::string user, pass;
  mutable std::mutex mu;
  json config = json::object();
  json state = json::object();
  std::vector<std::string> refused;
  std::vector<Request> requests;
  // Declared last, so destroyed first: the server is gone before the trees and the mutex its
  // handlers use.
  std::unique_ptr<grpc::Server> server;

  grpc::Status checkAuth(grpc::ServerContext* ctx) const {
    const auto& md = ctx->client_metadata();
    auto u = md.find("username");
    auto p = md.find("password");
    if (u == md.end() || p == md.end() || std::string(u->second.data(), u->second.size()) != user ||
        std::string(p->second.data(), p->second.size()) != pass) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authentication failed");
    }
    return grpc::Status::OK;
  }

  grpc::Status Get(grpc::ServerContext* ctx, const gnmi::GetRequest* req, gnmi::GetResponse* resp) override {
    Request rec{.rpc = "Get", .type = req->type(), .encoding = req->encoding()};
    for (const gnmi::Path& p : req->path()) rec.paths.push_back(pathText(p));
    {
      // Recorded before authentication, so rejected calls show up too. The lock is released before
      // the stall below, or Requests() and SetConfig() would block along with it.
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    if (grpc::Status st = checkAuth(ctx); !st.ok()) return st;
    if (owner->stall_) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Only cancellation or the 30 s limit ends the wait; Stall(false) affects later Gets, not
      // one already here.
      while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return grpc::Status(grpc::StatusCode::CANCELLED, "stalled");
    }
    if (req->encoding() != gnmi::JSON_IETF) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "encoding not supported");
    std::lock_guard lock(mu);
    json tree = config;
    if (req->type() != gnmi::GetRequest::CONFIG) merge(tree, state, "");
    for (const gnmi::Path& p : req->path()) {
      // Added before the lookup, so a completed reply has one notification for each path, in
      // request order.
      gnmi::Notification* n = resp->add_notification();
      std::vector<Elem> path = elems(p);
      json* node = walk(tree, path, false);
      if (!node) continue;
      json out;
      std::string top = path.empty() ? "" : modules().count(path.front().name) ? modules().at(path.front().name) : "srl_nokia-common";
      // Three shapes: an entry loses the keys its path already gives; a list or leaf-list asked
      // for without keys is wrapped under its name, so "/interface" gives
      // {"srl_nokia-interfaces:interface": [...]}; anything else goes out as it is.
      if (!path.empty() && !path.back().keys.empty()) {
        out = *node;
        for (const auto& [k, v] : path.back().keys) out.erase(k);
      } else if (node->is_array() && !path.empty()) {
        out = json::object({{path.back().name, *node}});
      } else {
        out = *node;
      }
      // exchange makes the switch one-shot, and a missing path before this point does not use it
      // up.
      if (owner->plain_first_.exchange(false)) {
        gnmi::Update* u = n->add_update();
        u->mutable_val()->set_json_val(R"({"plain":true})");
      }
      gnmi::Update* u = n->add_update();
      *u->mutable_path() = p;
      u->mutable_val()->set_json_ietf_val(qualify(out, top, true).dump());
    }
    return grpc::Status::OK;
  }

  grpc::Status Set(grpc::ServerContext* ctx, const gnmi::SetRequest* req, gnmi::SetResponse*) override {
    Request rec{.rpc = "Set"};
    for (const gnmi::Update& u : req->update()) rec.updates.emplace_back(pathText(u.path()), u.val().json_ietf_val());
    for (const gnmi::Path& p : req->delete_()) rec.deletes.push_back(pathText(p));
    std::lock_guard lock(mu);
    requests.push_back(rec);
    if (grpc::Status st = checkAuth(ctx); !st.ok()) return st;
    // Checked after authentication, so a rejected login leaves the injected fault waiting for the
    // next Set.
    if (owner->fail_next_set_.exchange(false)) return grpc::Status(grpc::StatusCode::ABORTED, "commit failed");
    auto isRefused = [&](const std::string& text) {
      for (const std::string& r : refused) {
        if (text.rfind(r, 0) == 0) return true;
      }
      return false;
    };
    // All changes go to this copy, and every early return below drops it, which is what keeps a
    // failed Set from changing anything.
    json next = config;
    for (const gnmi::Path& p : req->delete_()) {
      if (isRefused(pathText(p))) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "path refused: " + pathText(p));
      erase(next, elems(p));
    }
    for (const gnmi::Update& u : req->update()) {
      std::string text = pathText(u.path());
      if (isRefused(text)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "path refused: " + text);
      if (u.val().value_case() != gnmi::TypedValue::kJsonIetfVal) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "value is not JSON_IETF: " + text);
      }
      // Exceptions are off: bad JSON comes back as a discarded value, not as a throw out of the
      // handler.
      json value = json::parse(u.val().json_ietf_val(), nullptr, false);
      if (value.is_discarded()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid JSON at " + text);
      std::vector<Elem> path = elems(u.path());
      // For /interface[name=e1] with {"mtu":9000}, walk adds {"name":"e1"} and merge then adds
      // mtu. An update sees the deletes and the updates applied before it.
      json* node = walk(next, path, true);
      merge(*node, stripNames(value), path.empty() ? "" : path.back().name);
    }
    config = std::move(next);
    return grpc::Status::OK;
  }
};

GNMIRouter::GNMIRouter(const tarnwick::testing::TestPKI& pki, std::string user, std::string pass)
    : impl_(std::make_unique<Impl>()) {
  // Set before BuildAndStart, since calls may arrive as soon as the server runs.
  impl_->owner = this;
  impl_->user = std::move(user);
  impl_->pass = std::move(pass);
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({pki.server().key_pem, pki.server().cert_pem});
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
  b.SetMaxSendMessageSize(64 << 20);
  b.RegisterService(impl_.get());
  impl_->server = b.BuildAndStart();
}

GNMIRouter::~GNMIRouter() {
  // Keeps new Gets from stalling. Those already waiting are cancelled when the 2 s deadline
  // passes, which ends their loop instead of letting it run for up to 30 s.
  stall_ = false;
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void GNMIRouter::SetConfig(json tree) {
  std::lock_guard lock(impl_->mu);
  impl_->config = stripNames(tree);
}

void GNMIRouter::SetState(json overlay) {
  std::lock_guard lock(impl_->mu);
  impl_->state = stripNames(overlay);
}

json GNMIRouter::Config() const {
  std::lock_guard lock(impl_->mu);
  return impl_->config;
}

// Matched against pathText from the first character: "/system" also refuses "/system/name".
void GNMIRouter::RefusePath(std::string prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->refused.push_back(std::move(prefix));
}

std::vector<GNMIRouter::Request> GNMIRouter::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace tarnwick::drivers::srlinux::testing
