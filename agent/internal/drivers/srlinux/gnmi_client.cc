/*
 * Carries gNMI Get and Set calls to a router over one TLS channel and translates between the
 * driver's path text and JSON and the protobuf messages. Path text goes through ParseGNMIPath into
 * a GNMIPath, which ToProtoPath copies into the request; authCtx then puts credentials, a deadline
 * and a cancel hook on the call before it starts. Dial makes the channel without contacting the
 * router, GetJSON and SetJSON share its stub, and after Close both return an error. SplitParent,
 * EntryPresent and KeyOnlyBody need no client: they work on text the caller already holds.
 */
#include "agent/internal/drivers/srlinux/gnmi_client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <simdjson.h>

#include "agent/internal/base/text.h"
#include "agent/internal/drivers/srlinux/json_read.h"
#include "gnmi.grpc.pb.h"

namespace tarnwick::drivers::srlinux {
namespace {

using base::Error;

// A status as its cause text: "rpc error: code = Unavailable desc = ...".
Error statusError(const grpc::Status& st) {
  // Indexed by the numeric gRPC status code, so the order is fixed: code 14 gives "Unavailable".
  static constexpr std::string_view kCodes[] = {
      "OK",       "Canceled",          "Unknown",        "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  // A negative code becomes a huge size_t here, so the single upper bound below sends it to
  // "Unknown" too.
  auto code = static_cast<size_t>(st.error_code());
  std::string_view name = code < std::size(kCodes) ? kCodes[code] : "Unknown";
  return base::Errorf("rpc error: code = {} desc = {}", name, st.error_message());
}

// A value of another type yields T{}, which looks like a real 0, false or empty string; keyMatches
// therefore switches on the type before calling this.
template <class T>
T as(simdjson::dom::element v) {
  T out{};
  if (v.get(out) != simdjson::SUCCESS) return T{};
  return out;
}

// Parses a JSON document kept alive by the caller; nullopt when it does not parse.
std::optional<simdjson::dom::element> parseDoc(simdjson::dom::parser& parser, std::string_view doc) {
  simdjson::dom::element root;
  // The `true` lets simdjson copy the text into a padded buffer, since it reads past the end of
  // its input. The returned element points into `parser`, so the parser must outlive it and must
  // not parse again meanwhile.
  if (parser.parse(doc.data(), doc.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  return root;
}

std::optional<double> readNumber(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be the number, so "10x" is refused by the pointer test. from_chars also
  // accepts "inf" and "nan", which isfinite turns away.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Whether a key member's value equals the key text: strings and booleans as written, numbers by
// value.
bool keyMatches(simdjson::dom::element v, std::string_view want) {
  switch (v.type()) {
    case simdjson::dom::element_type::STRING:
      return std::string_view(as<std::string_view>(v)) == want;
    case simdjson::dom::element_type::BOOL:
      return (as<bool>(v) ? "true" : "false") == want;
    case simdjson::dom::element_type::INT64: {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(want.data(), want.data() + want.size(), n);
      // Integers are compared as integers first, because a double can't tell neighbours apart
      // above 2^53. For "1e6" from_chars stops at the "e" with n = 1, so the end test fails and
      // readNumber supplies 1000000.0 instead.
      if (ec == std::errc() && p == want.data() + want.size()) return n == as<int64_t>(v);
      auto d = readNumber(want);
      return d && *d == static_cast<double>(as<int64_t>(v));
    }
    // simdjson reports this type for integers too large for int64_t, such as 18446744073709551615.
    case simdjson::dom::element_type::UINT64: {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(want.data(), want.data() + want.size(), n);
      if (ec == std::errc() && p == want.data() + want.size()) return n == as<uint64_t>(v);
      auto d = readNumber(want);
      return d && *d == static_cast<double>(as<uint64_t>(v));
    }
    // The document's 1e6 arrives here as a double and equals the key text "1000000" once that is
    // read as 1000000.0.
    case simdjson::dom::element_type::DOUBLE: {
      auto d = readNumber(want);
      return d && *d == as<double>(v);
    }
    // Null, arrays and objects match no key text.
    default:
      return false;
  }
}

}  // namespace

// ---- path syntax ----

base::Result<GNMIPath> ParseGNMIPath(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  GNMIPath path;
  PathElem cur;
  // Runs at every "/" and once after the loop. An element with neither name nor keys is dropped,
  // which is how leading, trailing and doubled slashes vanish; "[k=v]" alone is kept with an empty
  // name. `cur` is reassigned because its state after the move is unspecified.
  auto flush = [&] {
    if (!cur.name.empty() || !cur.keys.empty()) path.push_back(std::move(cur));
    cur = PathElem{};
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '/') {
      flush();
    } else if (c == '[') {
      // The search takes the first "]", so a key value can hold "/" or "[" but not "]". Setting `i
      // = close` below skips the bracket's content, which keeps those slashes from ending the
      // element.
      size_t close = s.find(']', i);
      if (close == std::string_view::npos) return base::Fail(base::Errorf("unbalanced [ in path {}", base::Quote(s)));
      std::string_view inner = s.substr(i + 1, close - i - 1);
      size_t eq = inner.find('=');
      if (eq == std::string_view::npos) {
        return base::Fail(base::Errorf("bad key {} in path {}", base::Quote(inner), base::Quote(s)));
      }
      // Assignment through the map means a repeated key keeps its last value: "a[k=1][k=2]" ends
      // with k = "2".
      cur.keys[std::string(inner.substr(0, eq))] = std::string(inner.substr(eq + 1));
      i = close;
    } else {
      cur.name.push_back(c);
    }
  }
  flush();
  return path;
}

// Works on the raw text without trimming or validating it, unlike ParseGNMIPath.
std::pair<std::string, std::string> SplitParent(std::string_view text) {
  int depth = 0;
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    else if (text[i] == ']') --depth;
    else if (text[i] == '/' && depth == 0) last = i;
  }
  // A slash at position 0 would leave an empty parent, so it is treated like no slash at all: "/a"
  // and "a" both give {"/", "a"}.
  if (last == std::string_view::npos || last == 0) {
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return {"/", std::string(rest)};
  }
  return {std::string(text.substr(0, last)), std::string(text.substr(last + 1))};
}

bool EntryPresent(std::string_view doc, std::string_view name, const std::map<std::string, std::string>& keys) {
  simdjson::dom::parser parser;
  auto root = parseDoc(parser, doc);
  simdjson::dom::object obj;
  if (!root || root->get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    // The first member whose bare name matches decides the result; later members are not looked
    // at.
    if (WithoutModule(field.key) != name) continue;
    simdjson::dom::array items;
    if (field.value.get_array().get(items) != simdjson::SUCCESS) return false;
    for (simdjson::dom::element item : items) {
      simdjson::dom::object entry;
      // List items that are not objects are passed over, not treated as a failure.
      if (item.get_object().get(entry) != simdjson::SUCCESS) continue;
      // With empty `keys` the inner loop never runs, so the first object in the list counts as
      // present.
      bool all = true;
      for (const auto& [k, want] : keys) {
        simdjson::dom::element v;
        // Key members are looked up by their exact name. Only the list's own name has its module
        // prefix ignored, so {"mod:id":"a"} does not satisfy the key "id".
        if (entry.at_key(k).get(v) != simdjson::SUCCESS || !keyMatches(v, want)) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    return false;
  }
  return false;
}

bool KeyOnlyBody(std::string_view body, const std::map<std::string, std::string>& keys) {
  if (keys.empty()) return false;
  simdjson::dom::parser parser;
  auto root = parseDoc(parser, body);
  simdjson::dom::object obj;
  if (!root || root->get_object().get(obj) != simdjson::SUCCESS) return false;
  // Values are not compared, just names, and an empty object passes because it has no foreign
  // member.
  for (auto field : obj) {
    if (!keys.contains(std::string(field.key))) return false;
  }
  return true;
}

void ToProtoPath(const GNMIPath& in, gnmi::Path* out) {
  // Elements are appended and `out` is not cleared, so callers pass a fresh message. An empty path
  // adds none, leaving the root path.
  for (const PathElem& e : in) {
    gnmi::PathElem* pe = out->add_elem();
    pe->set_name(e.name);
    for (const auto& [k, v] : e.keys) (*pe->mutable_key())[k] = v;
  }
}

// ---- client ----

struct GNMIClient::Stub {
  // Wrapped in a nested struct so the header can forward-declare it without including the
  // generated gRPC code.
  std::unique_ptr<gnmi::gNMI::Stub> stub;
  gnmi::gNMI::Stub* operator->() const { return stub.get(); }
};

// The stub is built from `conn_`, not from the moved-out `conn`. This relies on conn_ being
// declared before cl_ in the class, since members are initialised in declaration order.
GNMIClient::GNMIClient(std::shared_ptr<grpc::Channel> conn, std::string user, std::string pass)
    : conn_(std::move(conn)), cl_(std::make_unique<Stub>(Stub{gnmi::gNMI::NewStub(conn_)})), user_(std::move(user)), pass_(std::move(pass)) {}

// Defined here because destroying cl_ needs the complete Stub type, which the header lacks.
GNMIClient::~GNMIClient() = default;

base::Result<std::unique_ptr<GNMIClient>> GNMIClient::Dial(std::string_view host, int64_t port, std::string user,
                                                           std::string pass, const std::string& roots_pem) {
  // Done before `fail` is built, so error texts show the port really used.
  if (port == 0) port = kDefaultGNMIPort;
  // A colon marks an IPv6 literal, whose own colons must be fenced off from the port:
  // "2001:db8::1" becomes "[2001:db8::1]:57400".
  std::string target = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                 : fmt::format("{}:{}", host, port);
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Wrap(fmt::format("gnmi dial {}:{}", host, port), Error::New(std::string(why))));
  };
  if (host.empty()) return fail("missing address");
  // These characters could change how the target string is read. Brackets are refused as well, so
  // IPv6 hosts must come without them.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']' || c == '@') {
      return fail(fmt::format("invalid host {}", base::Quote(host)));
    }
  }
  // gRPC takes its trust roots as PEM text; an empty text would mean its own bundle, so the
  // caller always hands over the system roots plus the router CA bundle.
  if (roots_pem.empty()) return fail("no trust roots");
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = roots_pem;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  std::shared_ptr<grpc::Channel> ch = grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
  if (!ch) return fail("channel not made");
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<GNMIClient>(new GNMIClient(std::move(ch), std::move(user), std::move(pass)));
}

Error GNMIClient::Close() {
  // A null cl_ is the closed mark that GetJSON and SetJSON test.
  cl_.reset();
  conn_.reset();
  return Error();
}

base::CancelRegistration GNMIClient::authCtx(const base::Context& ctx, base::Duration timeout,
                                             grpc::ClientContext& call) const {
  call.AddMetadata("username", user_);
  call.AddMetadata("password", pass_);
  auto deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  // The sooner limit wins: 5 s left on the caller's context beats a 30 s timeout. A remainder
  // below zero is clamped, making the deadline now.
  if (auto left = ctx.Remaining(); left && *left < timeout) {
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(std::max(*left, base::Duration::zero()));
  }
  call.set_deadline(deadline);
  // A passed deadline is the call's own deadline too (set above), which reports it as such.
  return ctx.OnCancel([&call, ctx] {
    // TryCancel would end the call as Canceled and could hide the DeadlineExceeded status. The
    // hook holds `call` by reference, so the registration must be gone before the call is
    // destroyed.
    if (!base::IsDeadlineExceeded(ctx.Err())) call.TryCancel();
  });
}

base::Result<std::optional<std::string>> GNMIClient::GetJSON(const base::Context& ctx, std::string_view path,
                                                             std::string_view type) {
  auto parsed = ParseGNMIPath(path);
  if (!parsed) return base::Fail(parsed.error());
  auto wrap = [&](const Error& cause) { return base::Fail(base::Wrap(fmt::format("gnmi get {}", base::Quote(path)), cause)); };
  if (!cl_) return wrap(Error::New("client is closed"));
  gnmi::GetRequest req;
  ToProtoPath(*parsed, req.add_path());
  req.set_type(type == "state"    ? gnmi::GetRequest::STATE
               : type == "config" ? gnmi::GetRequest::CONFIG
                                  : gnmi::GetRequest::ALL);
  req.set_encoding(gnmi::JSON_IETF);
  gnmi::GetResponse resp;
  grpc::Status st;
  {
    // A ClientContext serves one call, hence a new one each time. `reg` is declared after it and
    // so is destroyed first.
    grpc::ClientContext call;
    base::CancelRegistration reg = authCtx(ctx, kGetTimeout, call);
    st = cl_->stub->Get(&call, req, &resp);
    reg.Release();
  }
  if (!st.ok()) return wrap(statusError(st));
  // Values in other encodings are skipped: a reply with json_val "1" and then json_ietf_val "2"
  // returns "2". The string is moved out, which avoids copying a large document.
  for (gnmi::Notification& n : *resp.mutable_notification()) {
    for (gnmi::Update& u : *n.mutable_update()) {
      if (u.has_val() && u.val().value_case() == gnmi::TypedValue::kJsonIetfVal) {
        return std::optional<std::string>(std::move(*u.mutable_val()->mutable_json_ietf_val()));
      }
    }
  }
  // A reply without such a value is a success with no document, distinct from an error.
  return std::optional<std::string>();
}

Error GNMIClient::SetJSON(const base::Context& ctx, const std::map<std::string, std::string>& updates,
                          const std::vector<std::string>& deletes) {
  gnmi::SetRequest req;
  // The map yields updates sorted by path, not in the order the caller added them.
  for (const auto& [path, value] : updates) {
    auto parsed = ParseGNMIPath(path);
    if (!parsed) return parsed.error();
    gnmi::Update* u = req.add_update();
    ToProtoPath(*parsed, u->mutable_path());
    u->mutable_val()->set_json_ietf_val(value);
  }
  for (const std::string& path : deletes) {
    auto parsed = ParseGNMIPath(path);
    if (!parsed) return parsed.error();
    ToProtoPath(*parsed, req.add_delete_());
  }
  // Checked after parsing, so a bad path is reported as such even on a closed client.
  if (!cl_) return base::Wrap("gnmi set", Error::New("client is closed"));
  gnmi::SetResponse resp;
  grpc::Status st;
  {
    grpc::ClientContext call;
    base::CancelRegistration reg = authCtx(ctx, kSetTimeout, call);
    st = cl_->stub->Set(&call, req, &resp);
    reg.Release();
  }
  if (!st.ok()) return base::Wrap("gnmi set", statusError(st));
  return Error();
}

}  // namespace tarnwick::drivers::srlinux
