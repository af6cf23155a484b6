/*
 * Creates an in-memory certificate authority with a P-256 key and a server certificate that it
 * signs. make_credentials builds the authority first: new_cert, then its own subject as issuer, CA
 * extensions, and a self-signature. It then builds the server certificate, naming the authority as
 * issuer and signing with the authority's key, and finally writes the authority's certificate as
 * PEM. Every OpenSSL failure that is checked goes through fail, which turns it into
 * std::runtime_error.
 */
#include "tools/throwaway_ca.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quillo::tools {
namespace {

[[noreturn]] void fail(const char* what) {
  // Only the earliest error on OpenSSL's queue is read; if the queue is empty, the reason stays
  // "unknown error".
  char reason[256] = "unknown error";
  if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, reason, sizeof reason);
  throw std::runtime_error(std::string(what) + ": " + reason);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer passed here is where keyid:always looks for a subject key identifier; the authority
  // passes itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
  Cert cert(X509_new());
  if (!cert) fail("certificate");
  // The value 2 means X.509 version 3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer positive, so the 16 random bytes give a 127-bit
  // serial.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity runs from one hour ago to 30 days ahead, which is 60*60*24*30 = 2592000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillo test services"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

}  // namespace

Credentials make_credentials(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  Credentials out;
  Key ca_key = new_key();
  out.ca = new_cert(ca_key.get(), "Quillo throwaway CA");
  X509_set_issuer_name(out.ca.get(), X509_get_subject_name(out.ca.get()));
  add_extension(out.ca.get(), out.ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(out.ca.get(), out.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(out.ca.get(), out.ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(out.ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the authority");

  out.server_key = new_key();
  // The common name is the first DNS name, or "localhost" when none is given.
  out.server = new_cert(out.server_key.get(), dns_names.empty() ? "localhost" : dns_names.front());
  X509_set_issuer_name(out.server.get(), X509_get_subject_name(out.ca.get()));
  std::string alt;
  for (const auto& d : dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  add_extension(out.server.get(), out.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(out.server.get(), out.ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(out.server.get(), out.ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(out.server.get(), out.ca.get(), NID_subject_alt_name, alt);
  // This reads the authority's subject key identifier, so the authority must be completed first.
  add_extension(out.server.get(), out.ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(out.server.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the server certificate");

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, out.ca.get());
  char* data = nullptr;
  // The memory buffer is not null-terminated, so it is copied using the returned length.
  const long size = BIO_get_mem_data(bio, &data);
  out.ca_pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace quillo::tools
