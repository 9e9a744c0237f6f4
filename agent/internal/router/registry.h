// The routers Core has assigned to this agent, as the drivers need them.
//
//   std::shared_ptr<router::Registry> reg = router::New();
//   std::vector<router::RouterEntry> entries;
//   for (const client::RouterInfo& r : routers) entries.push_back(router::MergeRouterInfo(r));
//   reg->Update(std::move(entries));                     // replaces the whole content
//   if (std::optional<router::RouterEntry> e = reg->Find(job.router_id)) ...
//
// Start-up makes one registry; the router refresh replaces its content whole (a failed refresh
// leaves it as it was); the collector reads All and the job worker Finds single routers. Readers
// get copies, never references into the registry. The lock prefers writers, so a stream of
// readers cannot hold a refresh off.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/sync.h"

namespace tarnwick::router {

// One assigned router.
struct RouterEntry {
  std::string router_id{};  // Core's router identifier, the lookup key
  std::string host{};       // management address or name
  int64_t port = 0;       // never 0 after MergeRouterInfo
  std::string platform{};   // selects the driver
  std::string transport{};  // platform-specific transport choice, possibly empty
  bool operator==(const RouterEntry&) const = default;
};

class Registry {
 public:
  // Replaces the whole content with `entries` (Core's order). The caller's list is taken by
  // value, so later changes to it do not reach the registry.
  void Update(std::vector<RouterEntry> entries);

  // A copy of every entry in order; an empty list when there are none.
  std::vector<RouterEntry> All() const;

  // A copy of the first entry whose router_id equals `router_id` exactly (case-sensitive).
  std::optional<RouterEntry> Find(std::string_view router_id) const;

 private:
  mutable base::RWLock mu_;
  std::vector<RouterEntry> entries_{};
};

// An empty registry.
std::shared_ptr<Registry> New();

// The management port for a router Core gave without one, by exact platform string: the
// platform table's default port (drivers/platforms.h), 22 for a platform it does not know.
int64_t platformDefaultPort(std::string_view platform);

// A registry entry from Core's router record (anything with the members id, management_ip,
// management_port, platform and transport, such as client::RouterInfo). The router's name is
// not kept; a zero port becomes platformDefaultPort(platform).
template <class Info>
RouterEntry MergeRouterInfo(const Info& r) {
  RouterEntry e;
  e.router_id = r.id;
  e.host = r.management_ip;
  e.port = r.management_port != 0 ? static_cast<int64_t>(r.management_port) : platformDefaultPort(r.platform);
  e.platform = r.platform;
  e.transport = r.transport;
  return e;
}

}  // namespace tarnwick::router
