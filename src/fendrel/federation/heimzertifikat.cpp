/*
 * Keeps one wildcard certificate for this installation: an id stored in the data directory
 * determines the name, a fresh key signs a request for it, and a web service answers with the
 * certificate chain. The id, key and certificate files are the state that calls share; each check
 * reads them again from disk. sorge_dafuer is the conditional way in and hands over to hole, which
 * does the whole fetch under a lock. lage reads the stored result back, and both passt and the
 * renewal decision rest on what it reports.
 */
#include "fendrel/federation/heimzertifikat.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/rechte.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/x509.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::heimzertifikat {

namespace {

auto log() { return logging_setup::get_logger("heimzertifikat"); }

const std::string DIENST = "Der fendrel-Dienst";

// The switch and the hourly job fetch one after the other.
std::mutex& hol_sperre() {
  static std::mutex m;
  return m;
}

bool kennung_gueltig(const std::string& t) {
  if (t.size() != 16) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Base64 padding is dropped: a single byte "A" encodes as "QQ==" and leaves here as "QQ".
std::string b64url_ohne_fuellung(std::string_view bytes) {
  auto s = util::base64_url(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A new EC P-256 key and a request for the wildcard name: key as PKCS#8 PEM, request as DER.
std::pair<std::string, std::string> antrag(const std::string& name) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("EC key generation failed");
  std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> req(X509_REQ_new(), X509_REQ_free);
  X509_NAME* n = X509_REQ_get_subject_name(req.get());
  // The first -1 lets OpenSSL measure the C string; the second, with 0, appends the entry as a new
  // component of the name.
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
  // The stack takes over the extension, so the one pop_free below releases both. The request holds
  // its own encoded copy by then.
  sk_X509_EXTENSION_push(exts, alt);
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers subject, public key and extensions; a later
  // change to any of them would invalidate it.
  if (!X509_REQ_sign(req.get(), key.get(), EVP_sha256())) throw std::runtime_error("signing the request failed");
  // A null pointer makes i2d allocate the buffer itself, hence the OPENSSL_free after the copy.
  unsigned char* p = nullptr;
  int len = i2d_X509_REQ(req.get(), &p);
  std::string der(reinterpret_cast<char*>(p), static_cast<std::size_t>(len));
  OPENSSL_free(p);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long m = BIO_get_mem_data(bio, &d);
  // The pointer leads into the BIO's own memory, so the text must be copied before BIO_free.
  std::string pem(d, static_cast<std::size_t>(m));
  BIO_free(bio);
  return {pem, der};
}

}  // namespace

// Reading can write: a missing or unusable file is replaced at once. A new id changes every
// derived name, so a certificate stored for the old one no longer passes passt.
std::string kennung(const fs::path& data_dir) {
  const auto p = data_dir / KENNUNG_DATEI;
  if (auto text = util::try_read_file(p)) {
    auto t = util::strip(*text);
    if (kennung_gueltig(t)) return t;
    log()->warn("Heimname unbrauchbar ('{}'), es entsteht ein neuer.", t.substr(0, 40));
  }
  auto neu = util::to_hex(util::random_bytes(8));
  util::write_atomic(p, neu + "\n");
  return neu;
}

std::string wildcard(const fs::path& data_dir) { return "*." + kennung(data_dir) + "." + std::string(ZONE); }

// A wildcard stands for exactly one DNS label, so the address may not keep its dots: as four
// labels it would fall outside the certificate.
std::string name_fuer(std::string_view adresse, const fs::path& data_dir) {
  std::string a(adresse);
  for (auto& c : a)
    if (c == '.') c = '-';
  return a + "." + kennung(data_dir) + "." + std::string(ZONE);
}

std::vector<std::string> namen(const fs::path& data_dir) {
  std::vector<std::string> liste;
  for (const auto& a : netz::eigene_adressen()) liste.push_back(name_fuer(a, data_dir));
  return liste;
}

Heimlage lage(const fs::path& data_dir) {
  Heimlage l;
  std::error_code ec;
  // Returning the defaults reports "not present", which faellig() counts as due.
  if (!fs::exists(data_dir / ZERTIFIKAT_DATEI, ec) || !fs::exists(data_dir / SCHLUESSEL_DATEI, ec)) return l;
  auto x = x509::lesen(data_dir / ZERTIFIKAT_DATEI);
  if (!x) {
    log()->warn("Heimzertifikat nicht lesbar");
    return l;
  }
  l.vorhanden = true;
  l.gueltig_bis = x509::ende_iso(x.get());
  const long long sekunden = x509::sekunden_bis_ende(x.get());
  // Plain division rounds towards zero and would give a certificate that expired one second ago 0
  // days; here (-1 - 86399) / 86400 gives -1. With 90000 seconds left the result is 1.
  l.tage_uebrig = sekunden >= 0 ? sekunden / 86400 : (sekunden - 86399) / 86400;  // whole days, rounded down
  l.namen = x509::dns_namen(x.get());
  return l;
}

bool passt(const fs::path& data_dir, long long mindest_tage) {
  std::error_code ec;
  // Nothing here creates the id: without it the certificate cannot be ours.
  if (!fs::exists(data_dir / KENNUNG_DATEI, ec)) return false;
  auto l = lage(data_dir);
  // The name list must match as a whole, so one extra name fails too. With mindest_tage 0 a
  // certificate in its last hours still passes, an expired one (-1) does not.
  return l.vorhanden && l.namen == std::vector<std::string>{wildcard(data_dir)} && l.tage_uebrig >= mindest_tage;
}

Ergebnis hole(const config::Settings& settings, const fs::path& data_dir) {
  // Held until the files are written, so that the key of one run cannot end up beside the
  // certificate of another. A second caller waits through the whole request.
  std::lock_guard lock(hol_sperre());
  const auto id = kennung(data_dir);
  auto [schluessel, csr] = antrag(wildcard(data_dir));
  std::string basis = settings.connect.dienst();
  while (!basis.empty() && basis.back() == '/') basis.pop_back();
  util::http::Anfrage a;
  a.url = basis + std::string(PFAD);
  a.body = util::Json{{"kennung", id}, {"csr", b64url_ohne_fuellung(csr)}}.dump();
  a.kopfzeilen = {"Content-Type: application/json", "User-Agent: fendrel/" + std::string(bauinfo::VERSION)};
  a.zeitlimit_sekunden = 180;
  a.max_antwort_bytes = 1 << 20;
  util::http::Antwort antwort;
  try {
    antwort = util::http::senden(a);
  } catch (const util::http::HttpFehler& e) {
    log()->warn("Heimzertifikat: Dienst nicht erreichbar: {}", e.what());
    return {false, DIENST + " ist gerade nicht erreichbar. Sobald dieser Rechner wieder online ist, versucht fendrel "
                            "es von selbst."};
  }
  util::Json body = util::Json::object();
  // Stays true when parsing fails: a 200 answer that is not JSON becomes an empty object and ends
  // at the missing-certificate message below, whereas valid JSON such as [] counts as a refusal.
  bool ist_objekt = true;
  try {
    body = util::Json::parse(antwort.body);
    ist_objekt = body.is_object();
  } catch (const std::exception&) {
    body = util::Json::object();
  }
  if (antwort.status != 200 || !ist_objekt) {
    log()->warn("Heimzertifikat abgelehnt (Status {})", antwort.status);
    if (ist_objekt && body.contains("fehler") && body["fehler"].is_string())
      return {false, body["fehler"].get<std::string>()};
    return {false, DIENST + " hat den Antrag abgelehnt."};
  }
  std::string kette = body.contains("zertifikat") && body["zertifikat"].is_string() ? body["zertifikat"].get<std::string>() : "";
  if (kette.find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
      kette.find("-----END CERTIFICATE-----") == std::string::npos)
    return {false, DIENST + " hat unverständlich geantwortet."};
  // Only an answer that got this far replaces the stored pair. The key is an unencrypted PEM, so
  // its protection rests on the file rights set here.
  util::write_atomic(data_dir / SCHLUESSEL_DATEI, schluessel, util::OwnerOnly::yes);
  rechte::nur_fuer_mich(data_dir / SCHLUESSEL_DATEI);
  util::write_atomic(data_dir / ZERTIFIKAT_DATEI, kette);
  log()->info("Heimzertifikat geholt, gültig bis {}", lage(data_dir).gueltig_bis);
  return {true, ""};
}

// geholt is also true when the stored certificate is not yet due and nothing was fetched; false
// with an empty grund means sharing is off. With 31 days left nothing happens, with 30 hole runs.
Ergebnis sorge_dafuer(const config::Settings& settings, const fs::path& data_dir) {
  if (!settings.netz.freigabe()) return {false, ""};
  if (!lage(data_dir).faellig()) return {true, ""};
  return hole(settings, data_dir);
}

}  // namespace fendrel::heimzertifikat
