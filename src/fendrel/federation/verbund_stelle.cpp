// The pinned certificate authority of each partner (key "stellen" of
// verbund.json), which authority this device offers, and unpairing.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/heimzertifikat.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/federation/verbund_intern.hpp"
#include "fendrel/federation/x509.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::verbund {

namespace {

// The memory BIO reads the caller's buffer without copying it, so pem must stay alive until
// BIO_free. Only the first certificate is read; the result is null when there is none.
x509::Zeiger pem_lesen(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  x509::Zeiger x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return x;
}

}  // namespace

// Reads, changes and writes the file under one lock, so a parallel change to another part is not
// lost. An existing entry for the same kennung is replaced whole.
void merke_stelle(const fs::path& data_dir, const std::string& kennung, const std::string& pem,
                  const std::optional<std::string>& heimname) {
  std::lock_guard lock(datei_sperre_extern());
  auto j = datei_lesen(data_dir);
  // A missing or wrongly typed "stellen" becomes an empty object, since indexing a non-object by
  // key would throw.
  if (!j.contains("stellen") || !j["stellen"].is_object()) j["stellen"] = util::Json::object();
  util::Json eintrag = util::Json::object();
  eintrag["stelle"] = pem;
  // An empty home name is stored as null, which stelle_von reads back as no name.
  eintrag["heimname"] = heimname && !heimname->empty() ? util::Json(*heimname) : util::Json(nullptr);
  j["stellen"][kennung] = eintrag;
  datei_schreiben(data_dir, j);
}

std::optional<Stelle> stelle_von(const fs::path& data_dir, const std::string& kennung) {
  util::Json j;
  try {
    j = datei_lesen(data_dir);
  } catch (const VerbundFehler&) {
    // An unreadable file counts as no pinned authority for this lookup; the writing functions let
    // the same error reach their caller.
    return std::nullopt;
  }
  auto s = j.find("stellen");
  if (s == j.end() || !s->is_object()) return std::nullopt;
  auto e = s->find(kennung);
  if (e == s->end()) return std::nullopt;
  Stelle st;
  // Two forms are accepted: a bare string holds just the certificate, an object holds certificate
  // and home name.
  if (e->is_string()) {
    st.stelle = e->get<std::string>();
  } else if (e->is_object()) {
    auto p = e->find("stelle");
    if (p != e->end() && p->is_string()) st.stelle = p->get<std::string>();
    auto h = e->find("heimname");
    if (h != e->end() && h->is_string() && !h->get<std::string>().empty()) st.heimname = h->get<std::string>();
  }
  // A home name alone is not enough; without certificate text the entry counts as absent.
  if (st.stelle.empty()) return std::nullopt;
  return st;
}

void vergiss_stelle(const fs::path& data_dir, const std::string& kennung) {
  std::lock_guard lock(datei_sperre_extern());
  auto j = datei_lesen(data_dir);
  auto s = j.find("stellen");
  // With nothing to remove the file is not rewritten.
  if (s == j.end() || !s->is_object() || !s->contains(kennung)) return;
  s->erase(kennung);
  datei_schreiben(data_dir, j);
}

// Accepts only ASCII text that has a certificate marker and really parses. The text is returned
// unchanged, not re-encoded.
std::optional<std::string> gueltige_stelle(const util::Json& wert) {
  if (!wert.is_string()) return std::nullopt;
  const auto text = wert.get<std::string>();
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return std::nullopt;
  for (unsigned char c : text)
    if (c > 0x7f) return std::nullopt;
  if (!pem_lesen(text)) return std::nullopt;
  return text;
}

std::string gast_adresse(const std::string& host, const util::Json& port) {
  long long p = 0;
  if (port.is_number_integer()) {
    p = port.get<long long>();
  } else if (port.is_string()) {
    const auto t = port.get<std::string>();
    // Six digits at most keeps std::stoll in range; "999999" passes here and fails the range check
    // below, while "008717" becomes 8717.
    if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return "";
    p = std::stoll(t);
  } else {
    return "";
  }
  if (host.empty() || p <= 0 || p >= 65536) return "";
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "https://" + h + ":" + std::to_string(p);
}

std::optional<std::string> eigene_stelle(const fs::path& data_dir) {
  auto text = util::try_read_file(data_dir / "fendrel-stelle.pem");
  if (!text || text->empty()) return std::nullopt;
  // Only emptiness and ASCII are checked here; the certificate is not parsed.
  for (unsigned char c : *text)
    if (c > 0x7f) return std::nullopt;
  return text;
}

std::optional<std::string> eigener_heimname(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(data_dir / heimzertifikat::KENNUNG_DATEI, ec)) return std::nullopt;
  const auto lage = heimzertifikat::lage(data_dir);
  if (!lage.vorhanden) return std::nullopt;
  const auto name = heimzertifikat::wildcard(data_dir);
  // The name is offered only if the certificate carries exactly this one wildcard name; an
  // additional or different name yields nothing.
  if (lage.namen.size() != 1 || lage.namen.front() != name) return std::nullopt;
  return name;
}

bool entkopple(db::Connection& conn, const fs::path& data_dir, const std::string& kennung) {
  db::Transaktion tx(conn);
  conn.execute("DELETE FROM verbund_geraete WHERE kennung = ?", {kennung});
  const bool weg = conn.changes() > 0;
  tx.commit();
  // For an unknown kennung the group secret stays as it is, so the other members are not
  // disturbed.
  if (!weg) return false;
  // The secret belongs to the group: without a new one the removed device
  // could keep pulling, here and at every other member; the others get the
  // new one handed on and keep syncing.
  std::vector<std::string> uebrige;
  // Read after the commit, so the removed device is no longer among those that receive the new
  // secret.
  for (const auto& g : geraete(conn)) uebrige.push_back(g.kennung);
  erneuere_geheimnis(data_dir, uebrige, {kennung}, util::base64_url(util::random_bytes(32)));
  vergiss_stelle(data_dir, kennung);
  return true;
}

// Unlike entkopple this makes no new group secret. The rows go together in one transaction; the
// pinned authority and the pending hand-on are cleared afterwards, one kennung at a time.
void vergiss_partner(db::Connection& conn, const fs::path& data_dir, const std::vector<std::string>& kennungen) {
  db::Transaktion tx(conn);
  for (const auto& k : kennungen) conn.execute("DELETE FROM verbund_geraete WHERE kennung = ?", {k});
  tx.commit();
  for (const auto& k : kennungen) {
    vergiss_stelle(data_dir, k);
    weitergabe_erledigt(data_dir, k);
  }
}

bool zertifikat_passt(std::string_view leaf_der, const std::string& stelle_pem,
                      const std::optional<std::string>& heimname) {
  // d2i_X509 advances the pointer it is given, hence the separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  x509::Zeiger blatt(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
  if (!blatt) return false;
  auto stelle = pem_lesen(stelle_pem);
  // X509_check_issued compares names and extensions but does not verify the signature, so
  // X509_verify must confirm it with the authority's key. That key is borrowed from the
  // certificate and must not be freed.
  if (stelle && X509_check_issued(stelle.get(), blatt.get()) == X509_V_OK) {
    EVP_PKEY* schluessel = X509_get0_pubkey(stelle.get());
    if (schluessel && X509_verify(blatt.get(), schluessel) == 1) return true;
  }
  if (!heimname || heimname->empty()) return false;
  // Names are compared as plain text: a wildcard home name matches only the same wildcard entry,
  // not a host below it.
  for (const auto& n : x509::dns_namen(blatt.get()))
    if (n == *heimname) return true;
  return false;
}

}  // namespace fendrel::verbund
