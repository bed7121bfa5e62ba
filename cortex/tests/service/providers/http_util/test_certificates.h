#pragma once

// Certificate authorities and loopback server certificates made at test time (P-256 keys,
// valid from an hour ago for a day), so no key is ever committed.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace orvane::cortex::service::providers::http_util::testing {

struct Identity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, &X509_free};

  // The certificate in PEM form.
  std::string pem() const;
};

// A self-signed root authority named `name`.
Identity make_authority(const std::string& name);

// A server certificate for the address 127.0.0.1, issued by `authority`.
Identity issue_loopback_certificate(const Identity& authority);

}  // namespace orvane::cortex::service::providers::http_util::testing
