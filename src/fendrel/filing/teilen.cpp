/*
 * Manages two secrets in the data folder and builds the form and the answer text for sending files
 * to a running instance. The share key is kept only as a hash, so gueltig hashes the value it is
 * given and compares the hashes; the local token is stored as it is, because token_lesen must
 * return it for sending. Both are written with owner-only access and replaced as a whole, so a new
 * one displaces the old.
 */
#include "fendrel/filing/teilen.hpp"


#include <ctime>
#include <mutex>

#include "fendrel/core/i18n.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::teilen {

namespace {

using util::Json;

std::string ortszeit_sekunden() { return util::lokale_zeit_iso(); }

// A missing file, broken JSON and JSON that is not an object all give an empty object, which lage
// and gueltig treat as no key.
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

// The name ends up inside quotes in a header of the multipart body, where a double quote or a line
// break would end the field early.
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
  // A date without a usable hash would suggest a key that does not exist, so it is dropped.
  if (!l.vorhanden) l.erstellt.clear();
  return l;
}

std::string neuer_schluessel(const fs::path& data_dir) {
  auto schluessel = util::base64_url(util::random_bytes(24));
  // The hash is taken over the key's text, not its 24 raw bytes; gueltig does the same with the
  // value received, and the two must stay alike.
  Json j = {{"hash", util::sha256_hex(schluessel)}, {"erstellt", ortszeit_sekunden()}};
  util::JsonStyle stil;
  stil.indent = 2;
  util::write_atomic(data_dir / SCHLUESSEL_DATEI, util::dumps(j, stil), util::OwnerOnly::yes);
  return schluessel;
}

void entfernen(const fs::path& data_dir) {
  // A file that is already gone is no error, so removing twice does no harm.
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
  // Without the first test, two empty values would count as equal, and a missing secret would
  // match an empty one.
  return !erwartet.empty() && util::equal_constant_time(erwartet, wert);
}

// --- the local route's form and answer -----------------------------------------------------

std::string neue_grenze() {
  // A random (version 4) UUID's 32 hex digits.
  auto b = util::random_bytes(16);
  // Sets the version and variant bits and keeps the random rest: a byte 0xff becomes 0x4f here and
  // 0xbf in the next line.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  return util::to_hex(b);
}

std::string formular(const std::vector<Datei>& dateien, std::string_view grenze) {
  std::vector<util::http::Teil> teile;
  for (const auto& d : dateien) teile.push_back({std::string(FELD), dateiname_sicher(d.name), d.inhalt});
  return util::http::multipart(teile, grenze);
}

// Joins the non-empty texts among the three keys in this order, with a blank between them. If
// there are none, the sentence about no chosen file stands in.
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
    // Both forms of the answer count: a plain true, or a list with at least one entry. An empty
    // list or another type means that nothing arrived.
    angekommen = a.is_boolean() ? a.get<bool>() : (a.is_array() && !a.empty());
  }
  return {satz, angekommen};
}

}  // namespace fendrel::teilen
