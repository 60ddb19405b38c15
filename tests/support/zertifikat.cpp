/*
 * Builds a fresh RSA key and a certificate for it with OpenSSL and writes both as PEM to the two
 * paths netz::tls_paare names.
 */
#include "support/zertifikat.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "fendrel/federation/netz.hpp"

namespace fendrel::test {

void zertifikat_schreiben(const std::filesystem::path& data_dir) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Signing covers the fields set above, so it has to come after them.
  X509_sign(x, key, EVP_sha256());
  auto [pem, schluessel] = netz::tls_paare(data_dir);
  FILE* f = std::fopen(pem.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(schluessel.c_str(), "wb");
  // No cipher and no passphrase: the key is stored unencrypted.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

}  // namespace fendrel::test
