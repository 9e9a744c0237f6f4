/*
 * Opens a NETCONF session in two steps: the login is read from the credentials, then a single dial
 * by key or password uses it. A failure at either step ends the call, and nothing is retried here.
 */
#include "agent/internal/drivers/netconf_dial.h"

#include <fmt/format.h>

#include "agent/internal/drivers/base_driver.h"

namespace tarnwick::drivers {

base::Result<std::unique_ptr<netconf::Session>> DialNetconf(const base::Context& ctx, const Target& target,
                                                            const AuthProfile& auth, base::Duration timeout) {
  base::Result<SSHLogin> login = ReadSSHLogin(auth, target.host);
  // No connection has been tried yet, so this error is passed on without the address.
  if (!login) return base::Fail(login.error());
  const int port = static_cast<int>(target.port);
  // A non-empty private key wins even when a password is also set.
  base::Result<std::unique_ptr<netconf::Session>> s =
      !login->private_key.empty()
          ? netconf::DialKey(ctx, target.host, port, login->username, login->private_key, login->known_hosts, timeout)
          : netconf::DialPassword(ctx, target.host, port, login->username, login->password, login->known_hosts,
                                  timeout);
  if (!s) return base::Fail(base::Wrap(fmt::format("netconf connect to {}:{}", target.host, target.port), s.error()));
  return s;
}

}  // namespace tarnwick::drivers
