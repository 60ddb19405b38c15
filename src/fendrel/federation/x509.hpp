#pragma once
// What the network code reads from its PEM certificates: the certificate
// itself, its end as a date and as seconds from now, and its DNS names.
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fendrel::x509 {

struct Frei {
  void operator()(X509* x) const { X509_free(x); }
};
using Zeiger = std::unique_ptr<X509, Frei>;

// The first certificate of a PEM file; null when the file is missing or holds none.
Zeiger lesen(const std::filesystem::path& pem);
// The last day of validity as "YYYY-MM-DD"; empty when it cannot be read.
std::string ende_iso(X509* x);
// Seconds from now until the end (negative when past); 0 when unreadable.
long long sekunden_bis_ende(X509* x);
// The DNS names of the subject alternative names, in their order.
std::vector<std::string> dns_namen(X509* x);

}  // namespace fendrel::x509
