#include "agent/internal/webuicert/webuicert.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/transport/openssl_ptr.h"
#include "agent/internal/webuicert/internal.h"

namespace tarnwick::webuicert {
namespace {

using base::Error;
using namespace std::chrono_literals;
using transport::OpenSSLFree;
using ReqPtr = std::unique_ptr<X509_REQ, OpenSSLFree<X509_REQ_free>>;

Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(e != 0 ? fmt::format("{}: {}", what, buf) : std::string(what));
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

base::WallTime asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

base::Result<std::shared_ptr<Pair>> BuildPair(std::string_view cert_pem, std::string_view key_pem) {
  auto pair = std::make_shared<Pair>();
  auto bio = transport::MemBIO(cert_pem);
  while (X509* c = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
    pair->chain.emplace_back(c);
  }
  ERR_clear_error();
  if (pair->chain.empty()) return std::unexpected(Error::New("tls: failed to find any PEM data in certificate input"));
  auto kbio = transport::MemBIO(key_pem);
  pair->key.reset(kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pair->key) return std::unexpected(sslError("tls: failed to find any PEM data in key input"));
  if (X509_check_private_key(pair->chain.front().get(), pair->key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Error::New("tls: private key does not match public key"));
  }
  pair->not_after = asn1Time(X509_get0_notAfter(pair->chain.front().get()));
  return pair;
}

base::Result<std::string> buildCSR(EVP_PKEY* key, const std::string& agent_id, const std::vector<std::string>& sans) {
  ReqPtr req(X509_REQ_new());
  if (!req) return std::unexpected(sslError("new request"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  std::string cn = "tarnwick-agent-" + agent_id;
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1) {
    return std::unexpected(sslError("subject"));
  }
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) {
      // A name holding a separator would add names of its own.
      if (s.find_first_of(",\r\n") != std::string::npos) continue;
      if (!list.empty()) list += ",";
      list += (base::ParseIP(s) ? "IP:" : "DNS:") + s;
    }
    if (!list.empty()) {
      STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, list.c_str());
      if (ext == nullptr) {
        sk_X509_EXTENSION_free(exts);
        return std::unexpected(sslError("alternative names"));
      }
      sk_X509_EXTENSION_push(exts, ext);
      int ok = X509_REQ_add_extensions(req.get(), exts);
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
      if (ok != 1) return std::unexpected(sslError("alternative names"));
    }
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(sslError("sign request"));
  }
  transport::BIOPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return std::unexpected(sslError("encode request"));
  return bioText(out.get());
}

CertManager::CertManager(std::string state_dir, std::string agent_id, std::shared_ptr<client::CoreClient> core,
                         base::Logger log, base::TimeSource& clock)
    : state_dir_(std::move(state_dir)), agent_id_(std::move(agent_id)), core_(std::move(core)),
      log_(std::move(log)), clock_(clock) {
  if (auto err = loadFromDisk(); !err.ok()) {
    log_.Debug("no existing web-ui TLS cert on disk", {{"err", err}});
  }
}

std::string CertManager::dir() const { return state_dir_ + "/web-ui-cert"; }

bool CertManager::HasCert() const {
  std::shared_lock lock(mu_);
  return current_ != nullptr && clock_.WallNow() < current_->not_after;
}

std::shared_ptr<const Pair> CertManager::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::shared_ptr<ssl_ctx_st> CertManager::TLSConfig() const {
  std::lock_guard<std::mutex> g(ctx_mu_);
  if (ctx_) return ctx_;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The certificate is picked at each handshake, so a renewal reaches the next client at once.
  SSL_CTX_set_cert_cb(
      ctx,
      [](SSL* ssl, void* arg) -> int {
        auto pair = static_cast<const CertManager*>(arg)->Current();
        if (!pair) return 0;  // no TLS cert loaded yet
        if (SSL_use_certificate(ssl, pair->chain.front().get()) != 1 || SSL_use_PrivateKey(ssl, pair->key.get()) != 1) {
          return 0;
        }
        SSL_clear_chain_certs(ssl);
        for (size_t i = 1; i < pair->chain.size(); ++i) SSL_add1_chain_cert(ssl, pair->chain[i].get());
        return 1;
      },
      const_cast<CertManager*>(this));
  ctx_.reset(ctx, SSL_CTX_free);
  return ctx_;
}

base::Error CertManager::loadFromDisk() {
  auto cert = base::ReadFile(dir() + "/tls.crt");
  if (!cert) return cert.error();
  auto key = base::ReadFile(dir() + "/tls.key");
  if (!key) return key.error();
  auto pair = BuildPair(*cert, *key);
  if (!pair) return pair.error();
  std::unique_lock lock(mu_);
  current_ = *pair;
  return {};
}

base::Error CertManager::saveAndActivate(EVP_PKEY* key, const std::string& cert_pem, const std::string& ca_pem) {
  transport::BIOPtr kb(BIO_new(BIO_s_mem()));
  if (!kb || PEM_write_bio_PKCS8PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("encode key");
  }
  std::string key_pem = bioText(kb.get());
  // Checked before anything is written: a certificate for another key never replaces a good pair.
  auto pair = BuildPair(cert_pem, key_pem);
  if (!pair) return pair.error();
  if (auto err = base::MkdirAll(dir(), 0700); !err.ok()) return err;
  if (auto err = base::AtomicWriteFile(dir() + "/tls.key", key_pem, 0600); !err.ok()) return err;
  if (auto err = base::AtomicWriteFile(dir() + "/tls.crt", cert_pem, 0644); !err.ok()) return err;
  if (auto err = base::AtomicWriteFile(dir() + "/chain.pem", ca_pem, 0644); !err.ok()) return err;
  std::unique_lock lock(mu_);
  current_ = *pair;
  return {};
}

base::Error CertManager::mintOnce(const base::Context& ctx, const SANsFunc& sans_fn) {
  if (!core_ || agent_id_.empty()) return Error::New("manager not configured (core client / agent id)");
  std::vector<std::string> sans = sans_fn ? sans_fn() : std::vector<std::string>{};
  transport::PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Wrap("generate key", sslError("P-256"));
  auto csr = buildCSR(key.get(), agent_id_, sans);
  if (!csr) return base::Wrap("build CSR", csr.error());
  auto resp = core_->MintWebUICert(ctx, agent_id_, *csr, sans);
  if (!resp) return base::Wrap("exchange CSR with Core", resp.error());
  if (auto err = saveAndActivate(key.get(), resp->cert_pem, resp->ca_bundle); !err.ok()) {
    return base::Wrap("save + activate cert", err);
  }
  // The expiry is the certificate's own: a reply whose "not_after" does not read changes nothing.
  base::WallTime not_after = Current()->not_after;
  log_.Info("web-ui TLS cert minted", {{"sans", nlohmann::json(sans)}, {"not_after", base::FormatRFC3339(not_after, true)}});
  return {};
}

base::Duration CertManager::nextDelay(base::Duration backoff) const {
  auto pair = Current();
  if (!pair) return backoff;
  auto until = std::chrono::duration_cast<base::Duration>(pair->not_after - clock_.WallNow()) - 24h;
  return std::max<base::Duration>(until, 5min);
}

void CertManager::Run(const base::Context& ctx, SANsFunc sans) {
  if (auto err = mintOnce(ctx, sans); !err.ok()) {
    log_.Warn("initial web-ui TLS cert mint failed; will retry", {{"err", err}});
  }
  base::Duration backoff = 30s;
  while (!ctx.Done()) {
    if (!clock_.SleepFor(ctx, nextDelay(backoff))) return;
    if (auto err = mintOnce(ctx, sans); !err.ok()) {
      if (ctx.Done()) return;
      backoff = std::min<base::Duration>(backoff * 2, 1h);
      log_.Warn("web-ui TLS cert refresh failed; will retry", {{"err", err}, {"next_attempt_in", nextDelay(backoff)}});
      continue;
    }
    backoff = 30s;
  }
}

std::shared_ptr<Manager> New(const std::string& state_dir, const std::string& agent_id,
                             std::shared_ptr<client::CoreClient> core, base::Logger log) {
  return std::make_shared<CertManager>(state_dir, agent_id, std::move(core), std::move(log), base::RealTime());
}

}  // namespace tarnwick::webuicert
