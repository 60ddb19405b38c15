/*
 * Small helpers around OpenSSL that read a certificate into an owning pointer and take its end and
 * DNS names from a borrowed one.
 */
#include "fendrel/federation/x509.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "fendrel/util/fs.hpp"

namespace fendrel::x509 {

Zeiger lesen(const std::filesystem::path& pem) {
  auto text = util::try_read_file(pem);
  if (!text) return nullptr;
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  Zeiger x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

std::string ende_iso(X509* x) {
  std::tm t{};
  if (!ASN1_TIME_to_tm(X509_get0_notAfter(x), &t)) return "";
  // Ten characters and the terminating zero fit with room to spare.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

long long sekunden_bis_ende(X509* x) {
  int tage = 0, sek = 0;
  // A null start time means now.
  if (!ASN1_TIME_diff(&tage, &sek, nullptr, X509_get0_notAfter(x))) return 0;
  // Days and seconds carry the same sign: 2 days and 30 seconds give 172830.
  return tage * 86400LL + sek;
}

std::vector<std::string> dns_namen(X509* x) {
  std::vector<std::string> namen;
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!alt) return namen;
  for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
    if (g->type == GEN_DNS) {
      const auto* d = g->d.dNSName;
      // The length is passed along because the string's data need not end at its first zero byte.
      namen.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d));
    }
  }
  GENERAL_NAMES_free(alt);
  return namen;
}

}  // namespace fendrel::x509
