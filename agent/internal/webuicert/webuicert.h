// What start-up uses of the web UI's certificate manager: it keeps a server certificate for the
// web UI, issued by Core for the host's non-public addresses, and serves it to the web UI.
//
//   std::shared_ptr<webuicert::Manager> certs = services.new_webui_cert(kStateDir, agent_id, core, log);
//   jthread([=] { certs->Run(ctx, [] { return netinfo::NonPublic(netinfo::EnumerateAddresses()); }); });

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/log.h"
#include "agent/internal/client/client.h"
#include "agent/internal/webui/webui.h"

namespace tarnwick::webuicert {

// The alternative names to request; called before every request, from the manager's task.
using SANsFunc = std::function<std::vector<std::string>()>;

class Manager : public webui::TLSCertProvider {
 public:
  // Requests a certificate at once, then keeps it renewed until `ctx` is cancelled; failures are
  // logged inside. Runs in a task of its own.
  virtual void Run(const base::Context& ctx, SANsFunc sans) = 0;
};

// (state directory, agent ID, Core client, logger): loads a certificate already stored under the
// state directory's "web-ui-cert"; cannot fail.
using NewFunc = std::function<std::shared_ptr<Manager>(const std::string& state_dir, const std::string& agent_id,
                                                       std::shared_ptr<client::CoreClient> core, base::Logger log)>;

// The certificate manager of this build.
std::shared_ptr<Manager> New(const std::string& state_dir, const std::string& agent_id,
                             std::shared_ptr<client::CoreClient> core, base::Logger log);

}  // namespace tarnwick::webuicert
