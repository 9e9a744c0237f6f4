// Owning pointers for the OpenSSL objects the TLS code handles, and a read-only memory BIO over
// a text.
//
//   transport::BIOPtr bio = transport::MemBIO(pem);   // null when OpenSSL is out of memory
//   transport::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
//   using ReqPtr = std::unique_ptr<X509_REQ, transport::OpenSSLFree<X509_REQ_free>>;
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::transport {

// Deleter of a unique_ptr that hands the object to OpenSSL's `Free`.
template <auto Free>
struct OpenSSLFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free>>;

// Drains this thread's OpenSSL error queue into one text ("...; ..."); "TLS failure" when empty.
inline std::string SSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "TLS failure" : out;
}

// A BIO reading `data` in place: `data` must outlive it.
inline BIOPtr MemBIO(std::string_view data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace tarnwick::transport
