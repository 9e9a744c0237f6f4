// The certificate manager's parts, open to its tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/sync.h"
#include "agent/internal/transport/openssl_ptr.h"
#include "agent/internal/webuicert/webuicert.h"

namespace tarnwick::webuicert {

// A certificate chain (leaf first) with its key and the leaf's expiry.
struct Pair {
  std::vector<transport::X509Ptr> chain;
  transport::PKeyPtr key;
  base::WallTime not_after{};
};

// Reads every certificate block of `cert_pem` and the key; the leaf must match the key.
[[nodiscard]] base::Result<std::shared_ptr<Pair>> BuildPair(std::string_view cert_pem, std::string_view key_pem);
// A PEM certificate request: CN "tarnwick-agent-<id>", addresses as IP names, other texts as DNS names.
[[nodiscard]] base::Result<std::string> buildCSR(EVP_PKEY* key, const std::string& agent_id,
                                                 const std::vector<std::string>& sans);

class CertManager : public Manager {
 public:
  CertManager(std::string state_dir, std::string agent_id, std::shared_ptr<client::CoreClient> core,
              base::Logger log, base::TimeSource& clock);
  bool HasCert() const override;
  std::shared_ptr<ssl_ctx_st> TLSConfig() const override;
  void Run(const base::Context& ctx, SANsFunc sans) override;

  [[nodiscard]] base::Error mintOnce(const base::Context& ctx, const SANsFunc& sans);
  std::shared_ptr<const Pair> Current() const;
  // The wait before the next mint: 24 hours before the held certificate's expiry, at least five
  // minutes; `backoff` while none is held.
  base::Duration nextDelay(base::Duration backoff) const;

 private:
  std::string dir() const;
  base::Error loadFromDisk();
  base::Error saveAndActivate(EVP_PKEY* key, const std::string& cert_pem, const std::string& ca_pem);

  std::string state_dir_;
  std::string agent_id_;
  std::shared_ptr<client::CoreClient> core_;
  base::Logger log_;
  base::TimeSource& clock_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Pair> current_;
  mutable std::mutex ctx_mu_;
  mutable std::shared_ptr<ssl_ctx_st> ctx_;
};

}  // namespace tarnwick::webuicert
