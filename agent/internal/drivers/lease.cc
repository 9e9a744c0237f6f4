/*
 * Finds a driver and a login for a router, then ties the connected driver to the life of a stack
 * object. GetDriver and the credential functions supply what Lease::Connect takes; the lease
 * stores the driver once its connect has succeeded, and the destructor reads that pointer to
 * decide whether a session needs closing. A failed credential lookup is logged and comes back as
 * an empty profile, so callers see no error from it.
 */
#include "agent/internal/drivers/lease.h"

#include "agent/internal/auth/auth.h"

namespace tarnwick::drivers {

base::Result<std::unique_ptr<Driver>> GetDriver(const DriverFactory& factory, bool demo_mode,
                                                const std::string& platform) {
  std::unique_ptr<Driver> drv;
  if (factory) drv = factory(demo_mode ? std::string("demo") : platform);
  // Covers an empty std::function, which would throw if called, as well as a factory that returned
  // nullptr. The text names the requested platform even in demo mode.
  if (!drv) return base::Fail(base::Errorf("unsupported platform: {}", platform));
  return drv;
}

base::Result<auth::AuthFile> LoadCredentials(const std::string& auth_file, const base::Logger& log) {
  return auth::LoadPreferEncrypted(auth_file, auth::EncryptionKeyPath(auth_file), auth::LogWarnings(log));
}

AuthProfile CredsFrom(const base::Result<auth::AuthFile>& file, const std::string& known_hosts_file,
                      const std::string& router_id, const base::Logger& log) {
  AuthProfile auth;
  if (!file) {
    log.Error("credential lookup failed", {{"router_id", router_id}, {"err", file.error()}});
    return auth;
  }
  const auth::RouterCredential* cred = file->Find(router_id);
  if (cred == nullptr) return auth;
  auth.username = cred->username;
  auth.password = cred->password;
  auth.ssh_key_file = cred->ssh_key_file;
  auth.api_token = cred->api_token;
  // Set once an entry is found, so an empty profile carries no known-hosts path either.
  auth.ssh_known_hosts = known_hosts_file;
  return auth;
}

AuthProfile CredsForRouter(const std::string& auth_file, const std::string& known_hosts_file,
                           const std::string& router_id, const base::Logger& log) {
  return CredsFrom(LoadCredentials(auth_file, log), known_hosts_file, router_id, log);
}

base::Error Lease::Connect(std::unique_ptr<Driver> drv, const Target& target, const AuthProfile& auth) {
  base::Error err = drv->Connect(ctx_, target, auth);
  // Moved on success alone: after an error drv is destroyed on return and drv_ stays as it was.
  if (err.ok()) drv_ = std::move(drv);
  return err;
}

std::pair<base::Context, base::CancelFunc> Lease::SafetyContext() const {
  return base::WithTimeout(fresh_parent_, bound_);
}

Lease::~Lease() {
  if (!drv_) return;
  // Destructors are noexcept by default, so an exception leaving this one would end the process
  // through std::terminate.
  try {
    auto [ctx, cancel] = SafetyContext();
    base::ScopedCancel release(cancel);
    (void)drv_->Disconnect(ctx);
  } catch (...) {
    // A driver failing on its way out leaves the caller's result as it is.
  }
}

}  // namespace tarnwick::drivers
