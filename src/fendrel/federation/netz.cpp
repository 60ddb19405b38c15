/*
 * Decides whether the server listens beyond loopback, finds this computer's LAN addresses and
 * names, and issues the TLS certificates that sharing needs. bindung derives the decision from the
 * settings, the password state and the files on disk; aktuell_setzen publishes a decision, and
 * neustart_noetig reads it back through aktuell. erzeuge signs a host certificate with the
 * program's own authority, which it reuses or creates, and names in it what eigene_namen and
 * eigene_adressen report. The functions share the files in data_dir, the address cache and the
 * published binding, the last two each behind a mutex.
 */
#include "fendrel/federation/netz.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/rechte.hpp"
#include "fendrel/federation/heimzertifikat.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/federation/x509.hpp"
#include "fendrel/federation/zugang.hpp"

namespace fendrel::netz {

namespace {

std::mutex& aktuell_sperre() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Bindung>& aktuell_wert() {
  static std::shared_ptr<const Bindung> w;
  return w;
}

// m guards the other three fields. gefuellt tells a probe that found nothing from no probe at all,
// so an empty list is cached for 60 seconds too.
struct AdressenCache {
  std::mutex m;
  std::vector<std::string> liste;
  std::chrono::steady_clock::time_point zeit{};
  bool gefuellt = false;
};
AdressenCache& cache() {
  static AdressenCache c;
  return c;
}

}  // namespace

Bindung nur_hier() { return Bindung{}; }

std::shared_ptr<const Bindung> aktuell() {
  std::lock_guard lock(aktuell_sperre());
  // The caller gets shared ownership, so its snapshot stays valid after aktuell_setzen puts
  // another in its place.
  return aktuell_wert();
}

void aktuell_setzen(std::optional<Bindung> bindung) {
  std::lock_guard lock(aktuell_sperre());
  // Without a value the pointer becomes null, which neustart_noetig reads as a binding that is not
  // known.
  aktuell_wert() = bindung ? std::make_shared<const Bindung>(std::move(*bindung)) : nullptr;
}

std::pair<fs::path, fs::path> tls_paare(const fs::path& data_dir) {
  // The home-network certificate only when it is this installation's and
  // still good for a full day; the own pair otherwise.
  if (heimzertifikat::passt(data_dir, 1))
    return {data_dir / heimzertifikat::ZERTIFIKAT_DATEI, data_dir / heimzertifikat::SCHLUESSEL_DATEI};
  return {data_dir / "fendrel-zertifikat.pem", data_dir / "fendrel-zertifikat.schluessel"};
}

// Parses only the first certificate in the chain file, which erzeuge writes as the host's own. The
// key just has to exist; its contents are not read here.
bool zertifikat_lesbar(const fs::path& data_dir) {
  const fs::path pem = data_dir / "fendrel-zertifikat.pem", schluessel = data_dir / "fendrel-zertifikat.schluessel";
  std::error_code ec;
  if (!fs::is_regular_file(schluessel, ec)) return false;
  FILE* f = std::fopen(pem.c_str(), "rb");
  if (!f) return false;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return false;
  X509_free(x);
  return true;
}

// Both conditions are tested even when the first one fails, so hinweise lists everything that is
// lacking. One hint is enough to leave host and tls at their loopback defaults. With sharing off
// neither check runs and there are no hints.
Bindung bindung(const config::Settings& settings, const fs::path& data_dir) {
  if (!settings.netz.freigabe()) return nur_hier();
  Bindung b;
  if (!zugang::zustand(data_dir).passwort_gesetzt)
    b.hinweise.emplace_back("Freigabe ist eingeschaltet, aber kein Passwort gesetzt.");
  if (!zertifikat_lesbar(data_dir))
    b.hinweise.emplace_back("Freigabe ist eingeschaltet, aber kein Zertifikat vorhanden.");
  if (b.hinweise.empty()) {
    b.host = "0.0.0.0";
    b.tls = true;
  }
  return b;
}

std::vector<std::string> eigene_adressen(bool frisch) {
  auto& c = cache();
  {
    std::lock_guard lock(c.m);
    // The steady clock keeps the age independent of changes to the system time: a list 59 seconds
    // old is returned, one 60 seconds old is probed again.
    if (!frisch && c.gefuellt && std::chrono::steady_clock::now() - c.zeit < std::chrono::seconds(60)) return c.liste;
  }
  // Probing runs without the lock, so it does not hold up callers that can use the cache. Two
  // callers may probe at the same time; the later one to store wins.
  std::vector<std::string> liste;
  // One target for each private IPv4 range. If one default route serves all three, the same
  // address comes back three times, which the search in liste reduces to one entry. A target
  // without a route adds nothing.
  for (const char* ziel : {"192.168.255.255", "10.255.255.255", "172.31.255.255"}) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    inet_pton(AF_INET, ziel, &a.sin_addr);
    // Connecting a UDP socket sends nothing; it only picks the local address.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      sockaddr_in lokal{};
      socklen_t n = sizeof lokal;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&lokal), &n) == 0) {
        char buf[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &lokal.sin_addr, buf, sizeof buf)) {
          std::string ip = buf;
          if (ip.rfind("127.", 0) != 0 && ip != "0.0.0.0" &&
              std::find(liste.begin(), liste.end(), ip) == liste.end())
            liste.push_back(ip);
        }
      }
    }
    ::close(s);
  }
  std::lock_guard lock(c.m);
  c.liste = liste;
  c.zeit = std::chrono::steady_clock::now();
  c.gefuellt = true;
  return liste;
}

std::vector<std::string> eigene_namen() {
  char buf[256] = {};
  // One byte less than the buffer, so the zeroed last byte still ends a name that was cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name = buf;
  // A name without a dot stays whole, because find then gives npos. For "kueche.lan" the result is
  // "kueche" and "kueche.local".
  name = name.substr(0, name.find('.'));
  if (name.empty()) return {};
  return {name, name + ".local"};
}


}  // namespace fendrel::netz

// ---- certificates ---------------------------------------------------------------

namespace fendrel::netz {

namespace {

auto log() { return logging_setup::get_logger("netz"); }

// Held for the whole of erzeuge, so two runs in this process cannot leave the key of one beside
// the chain of the other. lage, called at its end, must not take it: the mutex is not recursive.
std::mutex& erzeugen_sperre() {
  static std::mutex m;
  return m;
}

fs::path stelle_pem(const fs::path& d) { return d / "fendrel-stelle.pem"; }
fs::path stelle_schluessel(const fs::path& d) { return d / "fendrel-stelle.schluessel"; }
fs::path host_pem(const fs::path& d) { return d / "fendrel-zertifikat.pem"; }
fs::path host_schluessel(const fs::path& d) { return d / "fendrel-zertifikat.schluessel"; }

struct KeyFrei {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = x509::Zeiger;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFrei>;
using x509::dns_namen;
using x509::ende_iso;
using x509::sekunden_bis_ende;

// Null stands for a missing file as well as for text without a usable key; stelle_fuer_host
// answers both with a new authority.
KeyPtr key_lesen(const fs::path& p) {
  auto text = util::try_read_file(p);
  if (!text) return nullptr;
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  KeyPtr k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return k;
}

std::string pem_von(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

// No cipher is passed, so the PKCS#8 text is unencrypted. That is why schluessel_schreiben asks
// for a file only its owner can read.
std::string pem_von(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

void zufallsseriennummer(X509* x) {
  auto bytes = util::random_bytes(16);
  // With the top bit clear the serial number fits in 16 DER bytes. A first byte of 0xff would need
  // a zero byte in front to stay positive; here it becomes 0x7f.
  bytes[0] = static_cast<char>(bytes[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
}

// wert is in OpenSSL's configuration syntax. The value "hash" is computed from the public key of
// x, so X509_set_pubkey has to come first; "keyid:always" takes the identifier from aussteller,
// which must already carry one.
void erweiterung(X509* x, X509* aussteller, int nid, const std::string& wert) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, aussteller, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, wert.c_str());
  if (!ext) throw std::runtime_error("certificate extension failed");
  // X509_add_ext stores a copy, so ext still has to be freed here.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

void name_setzen(X509_NAME* name, const std::string& cn, const std::string& o) {
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
}

std::string kurzname() {
  auto namen = eigene_namen();
  return namen.empty() ? "" : namen.front();
}

// Accepts a single DNS label of up to 63 characters. This also keeps commas and colons out of the
// string namensgrenzen builds, where they would be read as syntax.
bool dns_tauglich(const std::string& n) {
  return !n.empty() && n.size() <= 63 && n.front() != '-' &&
         n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == std::string::npos;
}

}  // namespace

bool privat(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  const auto h = ntohl(a.s_addr);
  return (h >> 24) == 127 || (h >> 24) == 10 || (h >> 20) == ((172u << 4) | 1u) || (h >> 16) == ((192u << 8) | 168u) ||
         (h >> 16) == ((169u << 8) | 254u);
}

std::string namensgrenzen() {
  // A leaked authority key can sign only for what this program serves:
  // loopback, this computer's names, .local and the private address ranges.
  std::string g = "critical,permitted;DNS:localhost,permitted;DNS:local,permitted;DNS:.local";
  const auto k = kurzname();
  if (dns_tauglich(k)) g += ",permitted;DNS:" + k;
  for (const char* ip : {"127.0.0.0/255.0.0.0", "10.0.0.0/255.0.0.0", "172.16.0.0/255.240.0.0",
                         "192.168.0.0/255.255.0.0", "169.254.0.0/255.255.0.0",
                         "::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fc00::/fe00::", "fe80::/ffc0::"})
    g += std::string(",permitted;IP:") + ip;
  return g;
}

namespace {

void schluessel_schreiben(const fs::path& p, EVP_PKEY* k) {
  util::write_atomic(p, pem_von(k), util::OwnerOnly::yes);
  rechte::nur_fuer_mich(p);
}

std::pair<X509Ptr, KeyPtr> stelle_neu(const fs::path& data_dir) {
  KeyPtr key(EVP_RSA_gen(2048));
  X509Ptr x(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  zufallsseriennummer(x.get());
  // Starting an hour in the past lets a device whose clock runs slightly behind accept the
  // certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3650LL * 86400);
  X509_set_pubkey(x.get(), key.get());
  const auto k = kurzname();
  name_setzen(X509_get_subject_name(x.get()), "fendrel auf " + (k.empty() ? std::string("diesem Rechner") : k),
              "fendrel (eigene Zertifizierungsstelle)");
  // Issuer equal to subject makes this a self-signed root. The name is copied, so it must be
  // complete by now.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  // pathlen:0 lets this authority sign end certificates but no further authorities.
  erweiterung(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  erweiterung(x.get(), x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  erweiterung(x.get(), x.get(), NID_subject_key_identifier, "hash");
  erweiterung(x.get(), x.get(), NID_name_constraints, namensgrenzen());
  if (!X509_sign(x.get(), key.get(), EVP_sha256())) throw std::runtime_error("signing the authority failed");
  util::write_atomic(stelle_pem(data_dir), pem_von(x.get()));
  schluessel_schreiben(stelle_schluessel(data_dir), key.get());
  return {std::move(x), std::move(key)};
}

// The authority to sign with: the existing one while it has more than 730 days left.
std::pair<X509Ptr, KeyPtr> stelle_fuer_host(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(stelle_pem(data_dir), ec) && fs::exists(stelle_schluessel(data_dir), ec)) {
    auto x = x509::lesen(stelle_pem(data_dir));
    auto k = key_lesen(stelle_schluessel(data_dir));
    if (x && k && X509_check_private_key(x.get(), k.get()) == 1) {
      // A host certificate runs for 730 days, so the authority must outlast it. A new one with
      // 3650 days is reused for about 2920 days; after that this falls through to stelle_neu
      // without a warning.
      if (sekunden_bis_ende(x.get()) > 730LL * 86400) return {std::move(x), std::move(k)};
    } else {
      log()->warn("Zertifizierungsstelle nicht lesbar, es entsteht eine neue");
    }
  }
  return stelle_neu(data_dir);
}

}  // namespace

Zertifikatslage erzeuge(const fs::path& data_dir) {
  std::lock_guard lock(erzeugen_sperre());
  auto [stelle, stelle_key] = stelle_fuer_host(data_dir);
  KeyPtr key(EVP_RSA_gen(2048));
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  zufallsseriennummer(x.get());
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 730LL * 86400);
  X509_set_pubkey(x.get(), key.get());
  const auto k = kurzname();
  name_setzen(X509_get_subject_name(x.get()), k.empty() ? "fendrel" : k, "fendrel (selbst ausgestellt)");
  // Verifiers find the issuer by this name, so it has to equal the authority's subject.
  X509_set_issuer_name(x.get(), X509_get_subject_name(stelle.get()));
  std::string alt = "DNS:localhost";
  for (const auto& n : eigene_namen()) alt += ",DNS:" + n;
  alt += ",IP:127.0.0.1";
  // Passing true skips the cache, so the certificate names the addresses of this moment. Others
  // than private ones stay out, because the authority's name constraints would make verification
  // fail.
  for (const auto& a : eigene_adressen(true))
    if (privat(a)) alt += ",IP:" + a;
  erweiterung(x.get(), stelle.get(), NID_subject_alt_name, alt);
  erweiterung(x.get(), stelle.get(), NID_basic_constraints, "critical,CA:FALSE");
  erweiterung(x.get(), stelle.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  erweiterung(x.get(), stelle.get(), NID_ext_key_usage, "serverAuth");
  erweiterung(x.get(), stelle.get(), NID_subject_key_identifier, "hash");
  erweiterung(x.get(), stelle.get(), NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(x.get(), stelle_key.get(), EVP_sha256())) throw std::runtime_error("signing the certificate failed");
  // The key first: a chain without its key would keep the server from starting.
  schluessel_schreiben(host_schluessel(data_dir), key.get());
  // The host certificate comes first and its issuer second, the order TLS expects of a chain.
  util::write_atomic(host_pem(data_dir), pem_von(x.get()) + pem_von(stelle.get()));
  return lage(data_dir);
}

// Whatever cannot be confirmed keeps its default. A readable certificate without its key file
// counts as not present, and that case is not logged.
Zertifikatslage lage(const fs::path& data_dir) {
  Zertifikatslage l;
  std::error_code ec;
  if (fs::exists(host_pem(data_dir), ec)) {
    auto x = x509::lesen(host_pem(data_dir));
    if (x && fs::exists(host_schluessel(data_dir), ec)) {
      l.vorhanden = true;
      l.gueltig_bis = ende_iso(x.get());
      l.namen = dns_namen(x.get());
    } else if (!x) {
      log()->warn("Zertifikat nicht lesbar");
    }
  }
  if (fs::exists(stelle_pem(data_dir), ec)) {
    if (auto s = x509::lesen(stelle_pem(data_dir))) {
      l.stelle_vorhanden = true;
      l.stelle_gueltig_bis = ende_iso(s.get());
    } else {
      log()->warn("Zertifizierungsstelle nicht lesbar");
    }
  }
  return l;
}

std::string stelle_der(const fs::path& data_dir) {
  auto x = x509::lesen(stelle_pem(data_dir));
  if (!x) return "";
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself, which then has to go back through
  // OPENSSL_free.
  int n = i2d_X509(x.get(), &p);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
  OPENSSL_free(p);
  return der;
}

// The hash covers the public key info alone, not names or dates. erzeuge makes a new host key on
// every run, so the value changes with it.
std::string spki_hash(const fs::path& data_dir) {
  auto x = x509::lesen(host_pem(data_dir));
  if (!x) return "";
  unsigned char* p = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &p);
  if (n <= 0) return "";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(p, static_cast<std::size_t>(n), md);
  OPENSSL_free(p);
  return util::base64(std::string(reinterpret_cast<char*>(md), sizeof md));
}

// An existing authority file ends this even if it cannot be read. A missing or unreadable host
// certificate also gives false, so this never creates a first one.
bool erneuere_ohne_stelle(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(stelle_pem(data_dir), ec)) return false;
  if (!x509::lesen(host_pem(data_dir))) return false;
  erzeuge(data_dir);
  log()->info("Zertifikat ohne Zertifizierungsstelle ersetzt (Stand vor 0.1.14)");
  return true;
}

bool neustart_noetig(const config::Settings& settings) {
  if (!settings.netz.freigabe()) return false;
  auto a = aktuell();
  return !a || !a->frei();
}

std::vector<std::string> adressen_fuer_anzeige(int port, bool tls, const std::optional<fs::path>& data_dir) {
  const std::string schema = tls ? "https" : "http";
  std::vector<std::string> urls;
  // The same test as in tls_paare, so home-network names are shown when the certificate issued for
  // them is the one to present.
  const bool heim = data_dir && heimzertifikat::passt(*data_dir, 1);
  for (const auto& n : heim ? heimzertifikat::namen(*data_dir) : eigene_adressen())
    urls.push_back(schema + "://" + n + ":" + std::to_string(port));
  return urls;
}

}  // namespace fendrel::netz
