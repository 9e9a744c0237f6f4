#include "agent/cmd/agent/identity.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/internal/base/codec.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/config/config.h"
#include "agent/internal/pki/pki.h"
#include "agent/internal/transport/http.h"

namespace tarnwick::cmd {
namespace {

using std::chrono::system_clock;

}  // namespace

std::optional<base::WallTime> tokenExpiry(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  auto payload = base::Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("exp");
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) return std::nullopt;
  int64_t exp;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    exp = static_cast<int64_t>(u);
  } else {
    exp = it->get<int64_t>();
  }
  if (exp == 0) return std::nullopt;
  // Beyond what the clock can hold the token is simply far from due.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  if (exp > kMaxSeconds) exp = kMaxSeconds;
  if (exp < -kMaxSeconds) exp = -kMaxSeconds;
  return base::WallTime(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(exp)));
}

void checkAndRefresh(const base::Context& ctx, Record& record, const std::string& config_path,
                     client::CoreClient& core, const base::Logger& log, base::Duration lead, base::WallTime now) {
  const config::Config& cfg = record.Loaded();
  if (auto exp = tokenExpiry(record.AgentToken())) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*exp - now);
    if (left > lead) {
      log.Debug("token-refresh: not yet due",
                {{"time_left", base::FormatDuration(left)}, {"lead_time", base::FormatDuration(lead)}});
      return;
    }
    log.Info("token-refresh: refreshing", {{"time_left", base::FormatDuration(left)}});
  } else {
    log.Info("token-refresh: refreshing legacy token (no exp claim) → new exp-bearing shape");
  }

  auto res = core.RefreshToken(ctx, cfg.agent_id);
  // A reply without a token would leave the agent with no identity at all: keep the old one.
  if (res && res->agent_token.empty()) res = base::Fail(base::Error::New("Core returned an empty agent_token"));
  // Nor may a token that no request could carry (CR, LF, NUL ...): once stored it would lock the
  // agent out, also after a restart.
  if (res && !transport::IsValidHeaderValue(res->agent_token)) {
    res = base::Fail(base::Error::New("Core returned an agent_token that cannot be sent in a header"));
  }
  if (!res) {
    log.Warn("token-refresh: failed",
             {{"err", res.error()},
              {"action",
               "agent will retry next tick; if persistent, check that the agent's row hasn't been revoked or "
               "token_version mass-rotated"}});
    return;
  }
  if (base::Error e = config::PersistAgentToken(config_path, res->agent_token); !e.ok()) {
    log.Error("token-refresh: persisted-write failed; refusing to swap in-memory token to keep restart-safety",
              {{"err", e},
               {"action", "agent retains the old token until next tick; investigate disk space + permissions on the config file"}});
    return;
  }
  record.SetAgentToken(res->agent_token);
  core.SetAgentToken(res->agent_token);
  log.Info("token-refresh: succeeded", {{"new_expiry_seconds", static_cast<long long>(res->expires_in_seconds)}});

  const std::string& next = res->api_base_url;
  const std::string current = record.CoreURL();
  if (next.empty() || next == current || !base::HasPrefix(next, "https://")) return;
  if (base::Error e = config::PersistCoreURL(config_path, next); !e.ok()) {
    log.Warn("re-point: could not persist regional core_url; staying on current URL",
             {{"new_core_url", next}, {"err", e}});
    return;
  }
  log.Info("re-point: persisted regional core_url (takes effect on restart)",
           {{"old_core_url", current}, {"new_core_url", next}});
  record.SetCoreURL(next);
}

void runTokenRefresh(const base::Context& ctx, std::shared_ptr<Record> record, const std::string& config_path,
                     std::shared_ptr<client::CoreClient> core, const base::Logger& log, base::TimeSource& clock) {
  base::Ticker ticker(clock, kTokenCheckInterval);
  do {
    checkAndRefresh(ctx, *record, config_path, *core, log, kTokenLeadTime, clock.WallNow());
  } while (ticker.Wait(ctx));
}

base::Error performPKIEnrollment(const base::Context& ctx, Record& record, client::CoreClient& core,
                                 const base::Logger& log) {
  const config::Config& cfg = record.Loaded();
  if (base::Error e = base::MkdirAll(base::DirName(cfg.cert_file), 0755); !e.ok()) {
    return base::Wrap("creating cert directory", e);
  }
  auto kc = pki::GenerateKeyAndCSR(cfg.agent_id);
  if (!kc) return base::Wrap("generating key and CSR", kc.error());
  log.Info("CSR generated", {{"key_file", cfg.key_file}});

  // A certificate about to expire may be refused at the handshake: ask without presenting it.
  client::CoreClient* submit = &core;
  std::shared_ptr<client::CoreClient> no_cert;
  if (auto cur = pki::LoadCertificate(cfg.cert_file); cur && cur->not_after - system_clock::now() < kCertShortLife) {
    log.Info("existing cert is expired or about to expire — submitting CSR without presenting it");
    auto c = client::CoreClient::NewWithoutClientCert(record.CoreURL(), record.AgentToken(), cfg.ca_file);
    if (c) {
      no_cert = *c;
      submit = no_cert.get();
    } else {
      log.Warn("failed to build no-cert client, attempting CSR with the existing (likely expired) cert",
               {{"err", c.error()}});
    }
  }

  auto res = submit->SubmitCSR(ctx, cfg.agent_id, kc->csr_pem);
  if (!res) return base::Wrap("submitting CSR to Core", res.error());
  if (res->cert_pem.empty()) {
    return base::Error::New("Core returned no certificate (check STEP_CA_URL or cryptography library on server)");
  }
  if (base::Error e = pki::CertificateMatchesKey(res->cert_pem, kc->key_pem); !e.ok()) {
    return base::Wrap("Core returned a certificate that does not belong to the new key", e);
  }

  // The key first, then the certificate; should the certificate fail to land, the old key goes
  // back so that the pair on disk still belongs together.
  auto old_key = base::ReadFileLimited(cfg.key_file, 1 << 20);
  if (base::Error e = base::AtomicWriteFile(cfg.key_file, kc->key_pem, 0600); !e.ok()) {
    return base::Wrap("generating key and CSR", base::Wrap("writing key file", e));
  }
  if (base::Error e = base::AtomicWriteFile(cfg.cert_file, res->cert_pem, 0644); !e.ok()) {
    if (old_key) {
      (void)base::AtomicWriteFile(cfg.key_file, *old_key, 0600);
    } else {
      (void)base::RemoveFile(cfg.key_file);
    }
    return base::Wrap("writing certificate", e);
  }

  if (!res->ca_bundle.empty() && !cfg.ca_file.empty()) {
    if (base::Error e = base::AtomicWriteFile(cfg.ca_file, res->ca_bundle, 0644); !e.ok()) {
      log.Warn("failed to write CA bundle", {{"err", e}});
    } else {
      log.Info("CA bundle saved", {{"ca_file", cfg.ca_file}});
    }
  }
  log.Info("PKI enrollment complete", {{"cert_file", cfg.cert_file}});
  return base::Error();
}

void checkCertRenewal(const base::Context& ctx, Record& record, client::CoreClient& core, const base::Logger& log) {
  const config::Config& cfg = record.Loaded();
  auto cert = pki::LoadCertificate(cfg.cert_file);
  if (!cert) {
    log.Warn("cert-renewal: cannot load cert, skipping check", {{"err", cert.error()}, {"path", cfg.cert_file}});
    return;
  }
  if (!pki::NeedsRenewal(*cert)) {
    log.Debug("cert-renewal: not yet due", {{"expires", cert->not_after}});
    return;
  }
  log.Info("cert-renewal: due, submitting CSR", {{"expires", cert->not_after}});
  if (base::Error e = performPKIEnrollment(ctx, record, core, log); !e.ok()) {
    log.Warn("cert-renewal: failed, will retry next tick",
             {{"err", e},
              {"action", "if persistent, see tarnwick#611 — manual workaround is to mv the cert+key aside and restart the agent"}});
    return;
  }
  core.CloseIdleConnections();
  log.Info("cert-renewal: succeeded, idle connections closed for re-handshake");
}

void runCertRenewal(const base::Context& ctx, std::shared_ptr<Record> record, std::shared_ptr<client::CoreClient> core,
                    const base::Logger& log, base::TimeSource& clock) {
  base::Ticker ticker(clock, kCertCheckInterval);
  do {
    checkCertRenewal(ctx, *record, *core, log);
  } while (ticker.Wait(ctx));
}

}  // namespace tarnwick::cmd
