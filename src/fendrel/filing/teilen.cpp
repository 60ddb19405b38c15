#include "fendrel/filing/teilen.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::teilen {

namespace {

using util::Json;

auto log() { return logging_setup::get_logger("teilen"); }

std::string ortszeit_sekunden() { return util::lokale_zeit_iso(); }

Json schluessel_datei(const fs::path& data_dir) {
  auto text = util::try_read_file(data_dir / SCHLUESSEL_DATEI);
  if (!text) return Json::object();
  try {
    auto j = util::loads(*text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// "sha256//<base64>" of the public key of the first certificate in the PEM file.
std::optional<std::string> pin_von(const fs::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return std::nullopt;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return std::nullopt;
  EVP_PKEY* key = X509_get_pubkey(cert);
  std::optional<std::string> pin;
  if (key) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len > 0) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int mdlen = 0;
      EVP_Digest(der, static_cast<size_t>(len), md, &mdlen, EVP_sha256(), nullptr);
      pin = "sha256//" + util::base64(std::string_view(reinterpret_cast<const char*>(md), mdlen));
      OPENSSL_free(der);
    }
    EVP_PKEY_free(key);
  }
  X509_free(cert);
  return pin;
}

std::string dateiname_sicher(std::string name) {
  for (auto& c : name) {
    if (c == '"') c = '\'';
    else if (c == '\r' || c == '\n') c = ' ';
  }
  return name;
}

}  // namespace

// --- share key ------------------------------------------------------------------------

Lage lage(const fs::path& data_dir) {
  auto j = schluessel_datei(data_dir);
  Lage l;
  l.vorhanden = j.contains("hash") && j["hash"].is_string() && !j["hash"].get<std::string>().empty();
  if (j.contains("erstellt") && j["erstellt"].is_string()) l.erstellt = j["erstellt"].get<std::string>();
  if (!l.vorhanden) l.erstellt.clear();
  return l;
}

std::string neuer_schluessel(const fs::path& data_dir) {
  auto schluessel = util::base64_url(util::random_bytes(24));
  Json j = {{"hash", util::sha256_hex(schluessel)}, {"erstellt", ortszeit_sekunden()}};
  util::JsonStyle stil;
  stil.indent = 2;
  util::write_atomic(data_dir / SCHLUESSEL_DATEI, util::dumps(j, stil), util::OwnerOnly::yes);
  return schluessel;
}

void entfernen(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / SCHLUESSEL_DATEI, ec);
}

bool gueltig(const fs::path& data_dir, const std::optional<std::string>& wert) {
  if (!wert) return false;
  auto j = schluessel_datei(data_dir);
  if (!j.contains("hash") || !j["hash"].is_string()) return false;
  auto gespeichert = j["hash"].get<std::string>();
  auto v = std::string(util::strip(*wert));
  if (gespeichert.empty() || v.empty()) return false;
  return gleich(gespeichert, util::sha256_hex(v));
}

// --- local token --------------------------------------------------------------------------

std::string token_erneuern(const fs::path& data_dir) {
  auto token = util::to_hex(util::random_bytes(32));
  fs::create_directories(data_dir);
  util::write_atomic(data_dir / TOKEN_DATEI, token, util::OwnerOnly::yes);
  return token;
}

std::optional<std::string> token_lesen(const fs::path& data_dir) {
  auto t = util::try_read_file(data_dir / TOKEN_DATEI);
  if (!t) return std::nullopt;
  auto s = std::string(util::strip(*t));
  if (s.empty()) return std::nullopt;
  return s;
}

bool gleich(std::string_view erwartet, std::string_view wert) {
  return !erwartet.empty() && util::equal_constant_time(erwartet, wert);
}

// --- forwarding ----------------------------------------------------------------------------

std::vector<Datei> dateien_lesen(const std::vector<fs::path>& pfade) {
  std::vector<Datei> out;
  for (const auto& p : pfade) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    try {
      out.push_back({p.filename().string(), util::read_file(p)});
    } catch (const std::exception& e) {
      log()->warn("Datei ließ sich nicht lesen: {} ({})", p.string(), e.what());
    }
  }
  return out;
}

std::string neue_grenze() {
  // A random (version 4) UUID's 32 hex digits.
  auto b = util::random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  return util::to_hex(b);
}

std::string formular(const std::vector<Datei>& dateien, std::string_view grenze) {
  std::vector<util::http::Teil> teile;
  for (const auto& d : dateien) teile.push_back({std::string(FELD), dateiname_sicher(d.name), d.inhalt});
  return util::http::multipart(teile, grenze);
}

Json schicke(const std::string& basis, const std::vector<Datei>& dateien, bool zeigen, const fs::path& data_dir) {
  std::string b = basis;
  while (!b.empty() && b.back() == '/') b.pop_back();
  auto grenze = neue_grenze();
  util::http::Anfrage a;
  a.url = b + std::string(PFAD_LOKAL) + (zeigen ? "?zeigen=1" : "");
  a.body = formular(dateien, grenze);
  a.kopfzeilen.push_back("Content-Type: multipart/form-data; boundary=" + grenze);
  if (auto token = token_lesen(data_dir)) a.kopfzeilen.push_back(std::string(KOPF_TOKEN) + ": " + *token);
  a.kopfzeilen.push_back("Expect:");
  a.zeitlimit_sekunden = ZEITLIMIT_SEKUNDEN;
  a.ohne_proxy = "*";
  a.max_antwort_bytes = 8'000'000;
  if (b.rfind("https://", 0) == 0) {
    // Exactly our own server's key: the address is always the loopback
    // address, so host names are not matched, and no other certificate counts.
    auto p = pin_von(netz::tls_paare(data_dir).first);
    if (!p) throw TeilenFehler("Kein eigenes Serverzertifikat");
    a.gepinnter_schluessel = *p;
  }
  util::http::Antwort ergebnis;
  try {
    ergebnis = util::http::senden(a);
  } catch (const util::http::HttpFehler& e) {
    throw TeilenFehler(e.what());
  }
  const long status = ergebnis.status;
  const std::string& antwort = ergebnis.body;
  Json j;
  try {
    j = util::loads(antwort);
  } catch (const std::exception&) {
    j = nullptr;
  }
  if (status >= 400) {
    if (j.is_object()) return j;
    return Json{{"detail", "HTTP " + std::to_string(status)}};
  }
  if (!j.is_object()) throw TeilenFehler("Antwort ist kein JSON-Objekt");
  return j;
}

std::pair<std::string, bool> text(const Json& antwort) {
  std::string satz;
  for (const char* k : {"meldung", "fehler", "detail"}) {
    if (!antwort.contains(k) || !antwort[k].is_string()) continue;
    auto t = antwort[k].get<std::string>();
    if (t.empty()) continue;
    if (!satz.empty()) satz += " ";
    satz += t;
  }
  if (satz.empty()) satz = i18n::gettext("Keine Datei ausgewählt.");
  bool angekommen = false;
  if (antwort.contains("angenommen")) {
    const auto& a = antwort["angenommen"];
    angekommen = a.is_boolean() ? a.get<bool>() : (a.is_array() && !a.empty());
  }
  return {satz, angekommen};
}

bool starte_leise() { return false; }

std::pair<std::string, bool> senden(const std::vector<fs::path>& pfade, const fs::path& data_dir,
                                    const Starter& starter) {
  const std::string nicht_da = i18n::gettext("fendrel läuft nicht. Bitte fendrel starten und noch einmal senden.");
  auto dateien = dateien_lesen(pfade);
  if (dateien.empty()) return {i18n::gettext("Keine Datei ausgewählt."), false};
  auto basis = starter::laufende_instanz(data_dir);
  if (!basis) {
    if (!starter || !starter()) return {nicht_da, false};
    for (int i = 0; i < WARTEN_SEKUNDEN && !basis; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      basis = starter::laufende_instanz(data_dir);
    }
    if (!basis) return {nicht_da, false};
  }
  try {
    return text(schicke(*basis, dateien, false, data_dir));
  } catch (const std::exception& e) {
    log()->warn("Senden an fendrel gescheitert: {}", e.what());
    return {nicht_da, false};
  }
}

std::optional<std::string> vom_system(const std::vector<fs::path>& pfade, const std::string& basis,
                                      const fs::path& data_dir) {
  auto dateien = dateien_lesen(pfade);
  if (dateien.empty()) return std::nullopt;
  Json antwort = Json::object();
  try {
    antwort = schicke(basis, dateien, true, data_dir);
  } catch (const std::exception& e) {
    log()->warn("Ablegen vom System gescheitert: {}", e.what());
  }
  auto marke = antwort.contains("marke") && antwort["marke"].is_string() ? antwort["marke"].get<std::string>() : "";
  if (marke.empty() && antwort.contains("detail"))
    log()->warn("Ablegen vom System abgelehnt: {}", antwort["detail"].is_string() ? antwort["detail"].get<std::string>()
                                                                                   : antwort["detail"].dump());
  if (marke.empty()) return std::string("/hochladen");
  return "/hochladen?geteilt=" + marke;
}

}  // namespace fendrel::teilen
