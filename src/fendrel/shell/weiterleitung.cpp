#include "fendrel/shell/weiterleitung.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <thread>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/shell/fenster.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"

namespace fendrel::weiterleitung {

namespace {

using util::Json;

auto log() { return logging_setup::get_logger("weiterleitung"); }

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

}  // namespace

std::vector<teilen::Datei> dateien_lesen(const std::vector<fs::path>& pfade) {
  std::vector<teilen::Datei> out;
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

namespace {

// The answer when no given file could be read: the names of the ones that
// are not there, so that a mistyped path is told as such.
std::string nichts_gelesen(const std::vector<fs::path>& pfade) {
  std::string namen;
  for (const auto& p : pfade) {
    std::error_code ec;
    if (fs::exists(p, ec)) continue;
    if (!namen.empty()) namen += ", ";
    namen += p.string();
  }
  if (namen.empty()) return i18n::gettext("Keine Datei ausgewählt.");
  return i18n::formatieren(i18n::gettext("Diese Datei gibt es nicht, es wurde nichts gesendet: %(dateien)s"),
                           {{"dateien", namen}});
}

}  // namespace

Json schicke(const std::string& basis, const std::vector<teilen::Datei>& dateien, bool zeigen, const fs::path& data_dir) {
  std::string b = basis;
  while (!b.empty() && b.back() == '/') b.pop_back();
  auto grenze = teilen::neue_grenze();
  util::http::Anfrage a;
  a.url = b + std::string(teilen::PFAD_LOKAL) + (zeigen ? "?zeigen=1" : "");
  a.body = teilen::formular(dateien, grenze);
  a.kopfzeilen.push_back("Content-Type: multipart/form-data; boundary=" + grenze);
  if (auto token = teilen::token_lesen(data_dir)) a.kopfzeilen.push_back(std::string(teilen::KOPF_TOKEN) + ": " + *token);
  a.kopfzeilen.push_back("Expect:");
  a.zeitlimit_sekunden = ZEITLIMIT_SEKUNDEN;
  a.ohne_proxy = "*";
  a.max_antwort_bytes = 8'000'000;
  if (b.rfind("https://", 0) == 0) {
    // Exactly our own server's key: the address is always the loopback
    // address, so host names are not matched, and no other certificate counts.
    auto p = pin_von(netz::tls_paare(data_dir).first);
    if (!p) throw WeiterleitungFehler("Kein eigenes Serverzertifikat");
    a.gepinnter_schluessel = *p;
  }
  util::http::Antwort ergebnis;
  try {
    ergebnis = util::http::senden(a);
  } catch (const util::http::HttpFehler& e) {
    throw WeiterleitungFehler(e.what());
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
  if (!j.is_object()) throw WeiterleitungFehler("Antwort ist kein JSON-Objekt");
  return j;
}

bool starte_leise(const fs::path& data_dir, bool benannt) {
  prozess::Optionen o{std::nullopt, prozess::Ausgabe::verwerfen, prozess::Ausgabe::verwerfen, std::nullopt};
  o.neue_sitzung = true;
  if (benannt) o.umgebung.push_back("FENDREL_DATA_DIR=" + data_dir.string());
  // Only into a folder that exists: a missing one may be the source of a
  // pending move, which the start must still see as missing.
  std::error_code ec;
  if (fs::is_directory(data_dir / "logs", ec)) o.protokolldatei = data_dir / "logs" / "start.log";
  try {
    prozess::starten({starter::eigene_programmdatei().string(), std::string(starter::LEISE)}, o);
    return true;
  } catch (const std::exception& e) {
    log()->warn("fendrel ließ sich nicht starten: {}", e.what());
    return false;
  }
}

namespace {

// The base address of the folder's instance, started and waited for when
// none runs and a starter is given.
std::optional<std::string> instanz(const fs::path& data_dir, const Starter& starter) {
  auto basis = starter::laufende_instanz(data_dir);
  if (basis) return basis;
  if (!starter || !starter()) return std::nullopt;
  for (int i = 0; i < WARTEN_SEKUNDEN && !basis; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    basis = starter::laufende_instanz(data_dir);
  }
  return basis;
}

// The upload page with the result marker of an answer, or the plain upload page.
std::string seite_von(const Json& antwort) {
  auto marke = antwort.contains("marke") && antwort["marke"].is_string() ? antwort["marke"].get<std::string>() : "";
  if (marke.empty() && antwort.contains("detail"))
    log()->warn("Ablegen vom System abgelehnt: {}", antwort["detail"].is_string() ? antwort["detail"].get<std::string>()
                                                                                   : antwort["detail"].dump());
  if (marke.empty()) return std::string("/hochladen");
  return "/hochladen?geteilt=" + marke;
}

}  // namespace

std::pair<std::string, bool> senden(const std::vector<fs::path>& pfade, const fs::path& data_dir,
                                    const Starter& starter) {
  const std::string nicht_da = i18n::gettext("fendrel läuft nicht. Bitte fendrel starten und noch einmal senden.");
  auto dateien = dateien_lesen(pfade);
  if (dateien.empty()) return {nichts_gelesen(pfade), false};
  auto basis = instanz(data_dir, starter);
  if (!basis) return {nicht_da, false};
  try {
    return teilen::text(schicke(*basis, dateien, false, data_dir));
  } catch (const std::exception& e) {
    log()->warn("Senden an fendrel gescheitert: {}", e.what());
    return {nicht_da, false};
  }
}

std::pair<std::string, bool> oeffnen(const std::vector<fs::path>& pfade, const fs::path& data_dir,
                                     const Starter& starter) {
  const std::string nicht_da = i18n::gettext("fendrel läuft nicht. Bitte fendrel starten und noch einmal senden.");
  auto dateien = dateien_lesen(pfade);
  if (dateien.empty()) return {nichts_gelesen(pfade), false};
  auto basis = instanz(data_dir, starter);
  if (!basis) return {nicht_da, false};
  Json antwort;
  try {
    antwort = schicke(*basis, dateien, true, data_dir);
  } catch (const std::exception& e) {
    log()->warn("Senden an fendrel gescheitert: {}", e.what());
    return {nicht_da, false};
  }
  // A window that is shown already stays as it is: replacing it could
  // throw away what the user is typing there; its pages see the new
  // documents by themselves.
  if (!fenster::laeuft(data_dir)) {
    std::string b = *basis;
    while (!b.empty() && b.back() == '/') b.pop_back();
    starter::oeffne_fenster(b + seite_von(antwort), data_dir);
  }
  return teilen::text(antwort);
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
  return seite_von(antwort);
}

}  // namespace fendrel::weiterleitung
