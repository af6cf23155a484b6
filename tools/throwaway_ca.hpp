#pragma once
// A certificate authority made on the spot, and a server certificate it signs for the
// local stand-ins. The private keys live only in memory.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quillo::tools {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct Credentials {
  Cert ca;
  Key server_key;
  Cert server;
  std::string ca_pem;  // the authority's certificate, for curl's cacert
};

// DNS names and IP addresses (written as text) that the server certificate covers.
// Throws std::runtime_error with OpenSSL's reason on failure.
Credentials make_credentials(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

}  // namespace quillo::tools
