// The RouterOS API client: one logged-in connection to a router's API service (plain TCP, 8728)
// or API-over-TLS service (8729), carrying one command at a time.
//
//   rosapi::Options opts;                       // limits, TLS trust, waits
//   auto c = rosapi::Client::Dial(ctx, "192.0.2.1", 8728, "admin", password, opts);
//   if (!c) return c.error();                   // "connect to ...", "login: ..."
//   base::Result<rosapi::Rows> rules = (*c)->GetFilterRules();
//   for (const rosapi::Row& r : rules->rows) use(r.Get("chain"));
//
// A trap ("!trap") is not an error of an exchange: callers decide what it means. A failed read or
// write (a time-out, a closed connection), a "!fatal", or a reply beyond the limits leaves the
// connection in an unknown place in the stream: the client is then broken and every later
// exchange fails at once with "connection unusable after an earlier failure: <first failure>".
//
// Close may be called from another thread (the cancel watcher) while an exchange is blocked; it
// only shuts the socket down, and the blocked exchange fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/rosapi/wire.h"

namespace tarnwick::transport {
struct TLSSettings;
}

namespace tarnwick::rosapi {

// Opens a TCP connection and returns its descriptor (non-blocking or blocking), bounded by ctx.
using DialFunc = std::function<base::Result<int>(const base::Context& ctx, const std::string& host, int port)>;

struct Options {
  Limits limits{};
  // Limit of the TCP connection and TLS handshake together.
  std::chrono::steady_clock::duration dial_timeout = std::chrono::seconds(15);
  // Trust for DialTLS; null means the system roots.
  std::shared_ptr<const transport::TLSSettings> tls{};
  // Null means the agent's TCP dial.
  DialFunc dial{};
  // Scheduler waits: between creation checks, after a removal attempt, after a failed print.
  std::chrono::milliseconds create_check_wait{200};
  std::chrono::milliseconds remove_wait{200};
  std::chrono::milliseconds remove_retry_wait{100};
};

// "host:port", IPv6 hosts in brackets.
std::string joinHostPort(std::string_view host, int port);

// The MD5 challenge response: "00" and 32 hexadecimal digits of MD5(0x00, password, challenge).
std::string challengeResponse(std::string_view password, std::string_view challenge_hex);
// Pairs of hexadecimal digits to bytes; a last single digit is ignored, a non-digit pair gives 0.
std::string decodeHex(std::string_view hex);

// One condition of a find clause: contains-match ("~") or equality ("=").
struct findCondition {
  std::string value;
  bool sub = false;
  bool operator==(const findCondition&) const = default;
};
using FindClause = std::map<std::string, findCondition>;

// Tokens of a script line: blanks outside double quotes separate; quotes and backslashes stay.
std::vector<std::string> splitConfigLine(std::string_view line);
// The conditions of a find clause ("[find where comment~\"tarnwick\" chain=tarn-in]").
FindClause parseFindConditions(std::span<const std::string> tokens);
// A script value: a double-quoted value loses its quotes and has its escapes decoded (\" \\ \n
// \r \t \$ \? \_ \a \b \f \v and \XX in hexadecimal); a bare value stays as written.
std::string decodeScriptValue(std::string_view token_value);
// A value written so that splitConfigLine and decodeScriptValue give it back.
std::string quoteScriptValue(std::string_view value);
// The comment the applier writes: every managed comment carries "tarnwick".
std::string ownedComment(std::string_view comment);

// The managed menus cleaned by comment before every apply.
extern const std::vector<std::string> CommentCleanupPaths;

struct PathCleanupResult {
  std::string path;
  int removed = 0;
  base::Error err;
};

struct CleanupResult {
  int chain_prefix_removed = 0;
  base::Error chain_prefix_err;
  int list_prefix_removed = 0;
  base::Error list_prefix_err;
  std::vector<PathCleanupResult> by_path;
};

// A scheduler as printed.
struct SchedulerInfo {
  std::string id;
  int64_t run_count = 0;
  std::string next_run;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Plain TCP, then login. Errors: "connect to <addr>: <cause>", "login: <cause>".
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const std::string& host, int port,
                                                    const std::string& user, const std::string& password,
                                                    const Options& opts = {});
  // TLS with the router's certificate verified for the dialled host or address, then login.
  // Errors: "tls connect to <addr>: <cause>", "login: <cause>".
  static base::Result<std::unique_ptr<Client>> DialTLS(const base::Context& ctx, const std::string& host, int port,
                                                       const std::string& user, const std::string& password,
                                                       const Options& opts = {});
  // Logs in over an open stream (tests and benchmarks).
  static base::Result<std::unique_ptr<Client>> Open(std::unique_ptr<Stream> stream, const std::string& user,
                                                    const std::string& password, const Options& opts = {});

  // Writes one command and reads its whole reply into `out`; the error is a write or read
  // failure (out then holds the sentences completed before it) or "!fatal" from the router.
  [[nodiscard]] base::Error RunArgs(std::string_view command, std::span<const std::string> args, Reply& out);
  // As RunArgs, handing each sentence to `fn` without keeping any (bounded memory for big tables).
  [[nodiscard]] base::Error RunEach(std::string_view command, std::span<const std::string> args,
                                    const std::function<void(const Sentence&)>& fn);

  // Shuts the connection down; safe from any thread. Later exchanges fail.
  base::Error Close();
  bool Broken() const { return broken_.load(); }

  // ---- Queries: the rows of the "!re" sentences; a trap gives no rows and no error. ----
  base::Result<Rows> Print(std::string_view command, std::span<const std::string> queries = {});
  // Rows counted by the router ("=count-only=" answered by "=ret=N"); a trap counts 0.
  base::Result<int64_t> Count(std::string_view command, std::span<const std::string> queries = {});

  base::Result<Rows> GetFilterRules();
  base::Result<Rows> GetFirewallFilters(std::string_view family);
  base::Result<Rows> GetAddressLists();
  base::Result<Rows> GetIPv6AddressLists();
  base::Result<Rows> GetRoutingFilterAddressLists();
  base::Result<Rows> GetRoutingFilterCommunityLists();
  // The connection menu; on a router without it (a trap) the peer menu of older RouterOS.
  base::Result<Rows> GetBGPPeers();
  base::Result<Rows> GetBGPTemplates();
  base::Result<Rows> GetBGPSessions();
  base::Result<Rows> GetBGPAdvertisements();
  base::Result<Rows> GetActiveRoutesFromBGPSession(std::string_view session);
  base::Result<int64_t> CountActiveRoutesFromBGPSession(std::string_view session);
  // Advertisements per session name, from one pass over the table, keeping no rows.
  base::Result<std::map<std::string, int64_t, std::less<>>> CountAdvertisementsByPeer();
  base::Result<Rows> GetRoutesFromPeer(std::string_view peer);
  base::Result<Rows> GetVRFs();
  base::Result<Rows> GetInterfaces();
  base::Result<Rows> GetIPAddresses();
  base::Result<Rows> GetIPv6Addresses();
  struct StaticRoutes {
    Rows v4, v6;
  };
  base::Result<StaticRoutes> GetStaticRoutes();
  struct MPLSInventory {
    Rows interfaces, ldp;
  };
  base::Result<MPLSInventory> GetMPLSInventory();
  struct IGPInventory {
    Rows ospf_instances, ospf_areas, ospf_templates, isis_instances, isis_templates;
  };
  base::Result<IGPInventory> GetIGPInventory();
  // Single-row menus: rows holds the first row, or none.
  base::Result<Rows> GetSystemResource();
  base::Result<Rows> GetSystemClock();
  base::Result<Rows> GetRouterboardInfo();

  // ---- Changes ----
  // Applies a script line by line; the first failure stops it: "apply line [<line>]: <cause>".
  [[nodiscard]] base::Error ApplyConfigText(std::string_view script);
  // Cleanup with the managed marks, then the script.
  [[nodiscard]] base::Error ApplySetConfig(std::string_view script);
  CleanupResult Cleanup(std::string_view prefix, std::string_view comment, std::span<const std::string> paths);
  [[nodiscard]] base::Error RemoveByComment(std::string_view path, std::string_view text);
  [[nodiscard]] base::Error RemoveByChainPrefix(std::string_view prefix);
  [[nodiscard]] base::Error RemoveByListPrefix(std::string_view prefix);
  [[nodiscard]] base::Error AddFilterRule(const std::map<std::string, std::string>& attrs);
  [[nodiscard]] base::Error AddAddressListEntry(std::string_view list, std::string_view address,
                                                std::string_view comment);
  [[nodiscard]] base::Error AddIPv6AddressListEntry(std::string_view list, std::string_view address,
                                                    std::string_view comment);
  // A scheduler with its first run at start_date/start_time (router clock; both empty: the router's
  // default) and then every interval.
  [[nodiscard]] base::Error CreateScheduler(std::string_view name, std::string_view script, std::string_view interval,
                                            std::string_view start_date = {}, std::string_view start_time = {});
  [[nodiscard]] base::Error RemoveScheduler(std::string_view name);
  // The scheduler of that name, or none.
  base::Result<std::optional<SchedulerInfo>> FindScheduler(std::string_view name);

  // Bodies of the removal families: the number removed with the failures joined.
  struct Removed {
    int count = 0;
    base::Error err;
  };
  Removed removeByComment(std::string_view path, std::string_view text);
  Removed removeByChainPrefix(std::string_view prefix);
  Removed removeByListPrefix(std::string_view prefix);

 private:
  Client(std::unique_ptr<Stream> stream, const Options& opts);
  base::Error login(const std::string& user, const std::string& password);
  base::Error loginChallenge(const std::string& user, const std::string& password, std::string_view challenge);
  base::Error exchange(std::string_view command, std::span<const std::string> args, Reply* out,
                       const std::function<void(const Sentence&)>* fn);
  base::Error applyConfigLine(std::string_view line);
  base::Error removeWhere(const std::string& path, const FindClause& clause);
  // The ".id"s of the rows the clause selects.
  base::Result<std::vector<std::string>> selectWhere(const std::string& path, const FindClause& clause);
  Removed removeSelected(std::string_view menu, const std::function<bool(const Row&)>& select,
                         const std::function<std::string(const Row&)>& label);
  base::Result<Rows> firstRow(std::string_view command);

  std::unique_ptr<Stream> stream_;
  Options opts_;
  WordReader reader_;
  std::atomic<bool> broken_{false};
  std::mutex broken_mu_;
  base::Error broken_cause_;
};

}  // namespace tarnwick::rosapi
