/*
 * Guards access with one password and signed login sessions, both kept in one JSON file per data
 * folder. A login goes through pruefen, which also counts wrong tries and enforces waiting times,
 * and then erzeuge_sitzung, which returns a cookie of the form "id:end.signature". sitzung_gueltig
 * accepts the cookie only if the signature fits, the end lies ahead and the id is still in the
 * file. Writers hold sperre(), which is not recursive, so a function holding it must not call
 * another one that takes it.
 */
#include "fendrel/federation/zugang.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zugang {

namespace {

auto log() { return logging_setup::get_logger("zugang"); }

// Every load-change-save of the access file in this process goes through
// this lock, so two requests never write over each other's change, and
// parallel wrong passwords are counted one after the other.
std::mutex& sperre() {
  static std::mutex m;
  return m;
}

// With these parameters scrypt needs 128 * 32768 * 8 bytes, which is 32 MiB, and stays below the
// 96 MiB limit. The file does not record the parameters, so changing them makes existing hashes
// fail. An error throws, so no half-filled result is ever compared.
std::string scrypt(std::string_view passwort, std::string_view salz) {
  std::string out(32, '\0');
  if (EVP_PBE_scrypt(passwort.data(), passwort.size(), reinterpret_cast<const unsigned char*>(salz.data()),
                     salz.size(), 32768, 8, 1, 96ull * 1024 * 1024, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1)
    throw std::runtime_error("scrypt failed");
  return out;
}

std::string ortszeit() { return util::lokale_zeit_iso(); }

double jetzt_genau() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
long long jetzt() { return static_cast<long long>(std::floor(jetzt_genau())); }


// The session secret signs the login cookies. It lives in the credential
// store (or, where none can hold it, in this process's memory only, so that
// sessions end with the program); zugang.json carries only a random mark
// of the secret's generation, which tells a process that another one
// replaced it. An older file's secret in the clear moves out on first use.
constexpr std::string_view GEHEIMNIS_NAME = "zugang:sitzungsgeheimnis";

std::string text_von_(const util::Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// This has its own mutex because the secret is also looked up by readers that do not hold
// sperre().
struct Geheimnisse {
  std::mutex m;
  std::map<std::string, std::pair<std::string, std::string>> werte;  // folder -> (mark, secret)
};
Geheimnisse& geheimnisse() {
  static Geheimnisse g;
  return g;
}

void geheimnis_merken(const fs::path& d, const std::string& stand, const std::string& wert) {
  auto& g = geheimnisse();
  std::lock_guard lock(g.m);
  g.werte[d.string()] = {stand, wert};
}

// Each call gives the secret a new mark, even when the secret stays the same. The caller must
// write j afterwards, or the file keeps a mark that no longer matches the remembered one.
void geheimnis_ablegen(const fs::path& d, util::Json& j, const std::string& wert) {
  const auto stand = util::base64_url(util::random_bytes(9));
  try {
    secrets::set_secret(d, GEHEIMNIS_NAME, wert);
  } catch (const std::exception& e) {
    log()->info("Sitzungsgeheimnis nur im Speicher (kein Schlüsselspeicher: {})", e.what());
    try {
      // If the new secret cannot be stored, an older one must not stay behind, since another
      // process would read it as belonging to the new mark.
      secrets::delete_secret(d, GEHEIMNIS_NAME);
    } catch (const std::exception&) {
    }
  }
  j.erase("sitzungsgeheimnis");
  j["sitzungsstand"] = stand;
  geheimnis_merken(d, stand, wert);
}

// The current secret; "" when there is none and `anlegen` is false.
// Sets `geaendert` when `j` must be written.
std::string geheimnis_von(const fs::path& d, util::Json& j, bool anlegen, bool& geaendert) {
  // The sources are tried in order: clear text in the file, this process's memory, the credential
  // store, and last a new secret if allowed.
  if (auto alt = text_von_(j, "sitzungsgeheimnis"); !alt.empty()) {
    geheimnis_ablegen(d, j, alt);
    geaendert = true;
    return alt;
  }
  const auto stand = text_von_(j, "sitzungsstand");
  if (!stand.empty()) {
    {
      auto& g = geheimnisse();
      std::lock_guard lock(g.m);
      auto it = g.werte.find(d.string());
      // The remembered secret counts only while its mark equals the one in the file; after a
      // change by another process the store is asked again.
      if (it != g.werte.end() && it->second.first == stand) return it->second.second;
    }
    std::optional<std::string> wert;
    try {
      wert = secrets::get_secret(d, GEHEIMNIS_NAME);
    } catch (const std::exception&) {
    }
    // A store that fails or holds nothing leads on to the creation step instead of an error.
    if (wert && !wert->empty()) {
      geheimnis_merken(d, stand, *wert);
      return *wert;
    }
  }
  if (!anlegen) return "";
  const auto neu = util::base64_url(util::random_bytes(32));
  geheimnis_ablegen(d, j, neu);
  geaendert = true;
  return neu;
}

// A missing file, broken JSON or a value that is not an object all give an empty object, so
// callers can look up keys without checking the type first.
util::Json lesen(const fs::path& data_dir) {
  auto text = util::try_read_file(datei(data_dir));
  if (!text) return util::Json::object();
  try {
    auto j = util::Json::parse(*text);
    return j.is_object() ? j : util::Json::object();
  } catch (const std::exception&) {
    return util::Json::object();
  }
}

// Callers hold sperre() from their lesen until this write.
void schreiben(const fs::path& data_dir, const util::Json& j) {
  fs::create_directories(data_dir);
  util::write_atomic(datei(data_dir), j.dump(2) + "\n", util::OwnerOnly::yes);
}

std::string text_von(const util::Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Base64 with padding back to bytes; "" for anything that is not base64.
std::string base64_lesen(const std::string& t) {
  if (t.empty() || t.size() % 4 != 0) return {};
  std::string out((t.size() / 4) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off by hand: a 16-byte
  // salt is 24 characters, decodes to 18 bytes and loses two.
  std::size_t pad = 0;
  if (t.size() >= 1 && t[t.size() - 1] == '=') ++pad;
  if (t.size() >= 2 && t[t.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

int fehlversuche_von(const util::Json& j) {
  auto it = j.find("fehlversuche");
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// The end of the wait is derived, not stored: five misses with the last at second 1000 give 1005.
// It is 0 when no wait applies.
double gesperrt_bis_von(const util::Json& j) {
  auto it = j.find("letzter_fehlversuch");
  if (it == j.end() || !it->is_number()) return 0;
  int warten = wartezeit(fehlversuche_von(j));
  return warten > 0 ? it->get<double>() + warten : 0;
}

// The session id of a cookie whose signature holds, else nothing.
std::optional<std::string> signierte_id(const fs::path& data_dir, const util::Json& gelesen,
                                        const std::optional<std::string>& wert) {
  if (!wert) return std::nullopt;
  auto punkt = wert->find('.');
  if (punkt == std::string::npos) return std::nullopt;
  auto koerper = wert->substr(0, punkt);
  // Worked on as a copy, because the lookup may move the secret and alter the object.
  util::Json j = gelesen;
  bool geaendert = false;
  auto geheimnis = geheimnis_von(data_dir, j, false, geaendert);
  if (geaendert) {
    // An older file's secret in the clear leaves it now.
    std::lock_guard lock(sperre());
    // The first lookup ran without the lock, so the file is read again here and only this fresh
    // state is saved; writing the earlier copy could undo a change made in between.
    auto frisch = lesen(data_dir);
    bool g = false;
    geheimnis = geheimnis_von(data_dir, frisch, false, g);
    if (g) schreiben(data_dir, frisch);
  }
  if (geheimnis.empty()) return std::nullopt;
  // The signature covers id and end together, so neither can be altered alone. The comparison
  // takes the same time wherever the texts differ.
  if (!util::equal_constant_time(wert->substr(punkt + 1), util::hmac_sha256_hex(geheimnis, koerper)))
    return std::nullopt;
  auto doppel = koerper.find(':');
  if (doppel == std::string::npos) return std::nullopt;
  return koerper.substr(0, doppel);
}

}  // namespace

fs::path datei(const fs::path& data_dir) { return data_dir / "zugang.json"; }

Zustand zustand(const fs::path& data_dir) {
  auto j = lesen(data_dir);
  Zustand z;
  z.passwort_gesetzt = !text_von(j, "hash").empty();
  z.gesetzt_am = text_von(j, "gesetzt_am");
  return z;
}

void setze_passwort(const fs::path& data_dir, std::string_view passwort) {
  auto pw = util::strip(std::string(passwort));
  // Counts characters rather than bytes, so "ü" is one and not two.
  if (util::codepoint_length(pw) < 8) throw ZugangFehler("Das Passwort braucht mindestens 8 Zeichen.");
  auto salz = util::random_bytes(16);
  // Starts from an empty object instead of the old file: the session table disappears and the
  // secret is replaced, so a new password ends every existing login.
  util::Json j = util::Json::object();
  j["salz"] = util::base64(salz);
  j["hash"] = util::base64(scrypt(pw, salz));
  j["gesetzt_am"] = ortszeit();
  geheimnis_ablegen(data_dir, j, util::base64_url(util::random_bytes(32)));
  j["fehlversuche"] = 0;
  std::lock_guard lock(sperre());
  schreiben(data_dir, j);
}

// Removing the file drops the password together with all sessions and the counter; a file that is
// already gone is no error.
void entferne_passwort(const fs::path& data_dir) {
  std::lock_guard lock(sperre());
  std::error_code ec;
  fs::remove(datei(data_dir), ec);
}

bool aendere_passwort(const fs::path& data_dir, std::string_view bisher, std::string_view neu,
                      std::string_view wiederholung) {
  // Going through pruefe means a wrong old password counts as a failed attempt, and a running wait
  // is refused with the same message. No lock is held here because the called functions take it
  // themselves.
  if (zustand(data_dir).passwort_gesetzt && !pruefe(data_dir, bisher))
    throw ZugangFehler("Das bisherige Passwort stimmt nicht.");
  if (neu != wiederholung) throw ZugangFehler("Die beiden Eingaben sind nicht gleich.");
  // An empty or blank new password removes the protection; false tells the caller that none is set
  // now.
  if (util::strip(std::string(neu)).empty()) {
    entferne_passwort(data_dir);
    return false;
  }
  setze_passwort(data_dir, neu);
  return true;
}

// The highest threshold comes first: four misses wait 1 second, seven wait 5, and from twelve on
// it is 300.
int wartezeit(int fehlversuche) {
  if (fehlversuche >= 12) return 300;
  if (fehlversuche >= 8) return 30;
  if (fehlversuche >= 5) return 5;
  if (fehlversuche >= 3) return 1;
  return 0;
}

double gesperrt_bis(const fs::path& data_dir) { return gesperrt_bis_von(lesen(data_dir)); }

bool pruefe(const fs::path& data_dir, std::string_view passwort) {
  return pruefen(data_dir, passwort) == Pruefung::richtig;
}

Pruefung pruefen(const fs::path& data_dir, std::string_view passwort) {
  // Held across the hashing too, so parallel attempts queue up and each sees the count left by the
  // one before.
  std::lock_guard lock(sperre());
  auto j = lesen(data_dir);
  const auto hash = base64_lesen(text_von(j, "hash"));
  const auto salz = base64_lesen(text_von(j, "salz"));
  // With no password set nothing matches, and the attempt is not counted.
  if (hash.empty()) return Pruefung::falsch;
  const double jetzt = jetzt_genau();
  // During the wait the password is not even hashed and the counter stays, so early retries do not
  // prolong the wait.
  if (jetzt < gesperrt_bis_von(j)) return Pruefung::gesperrt;
  if (util::equal_constant_time(scrypt(passwort, salz), hash)) {
    // Writes only if there is something to reset, so an ordinary login leaves the file untouched
    // at this point.
    if (fehlversuche_von(j) != 0) {
      j["fehlversuche"] = 0;
      schreiben(data_dir, j);
    }
    return Pruefung::richtig;
  }
  const int n = fehlversuche_von(j) + 1;
  j["fehlversuche"] = n;
  j["letzter_fehlversuch"] = jetzt;
  schreiben(data_dir, j);
  log()->warn("Fehlgeschlagene Anmeldung ({}. Versuch)", n);
  return Pruefung::falsch;
}

std::string erzeuge_sitzung(const fs::path& data_dir, std::string_view user_agent) {
  std::lock_guard lock(sperre());
  auto j = lesen(data_dir);
  bool geaendert = false;
  const auto geheimnis = geheimnis_von(data_dir, j, true, geaendert);
  const auto id = util::base64_url(util::random_bytes(9));
  const long long bis = jetzt() + SITZUNG_TAGE * 86400LL;
  // The id is URL-style base64 and contains neither colon nor dot, so the first of each reliably
  // separates the parts of the cookie.
  const auto koerper = id + ":" + std::to_string(bis);
  if (!j.contains("sitzungen") || !j["sitzungen"].is_object()) j["sitzungen"] = util::Json::object();
  // Each new login also drops expired and malformed entries, which keeps the table from growing
  // with old sessions.
  util::Json behalten = util::Json::object();
  for (auto& [k, v] : j["sitzungen"].items())
    if (v.is_object() && v.contains("bis") && v["bis"].is_number() && v["bis"].get<long long>() > jetzt())
      behalten[k] = v;
  behalten[id] = {{"seit", ortszeit()}, {"bis", bis}, {"geraet", geraetename(user_agent)}};
  j["sitzungen"] = behalten;
  // Always written, so a mark set by geheimnis_von is saved too and geaendert needs no check.
  schreiben(data_dir, j);
  return koerper + "." + util::hmac_sha256_hex(geheimnis, koerper);
}

bool sitzung_gueltig(const fs::path& data_dir, const std::optional<std::string>& wert) {
  auto j = lesen(data_dir);
  auto id = signierte_id(data_dir, j, wert);
  if (!id) return false;
  // Once signierte_id has returned an id, the value is present and holds both dot and colon, so
  // these cuts need no further checks.
  auto koerper = wert->substr(0, wert->find('.'));
  auto ende_text = koerper.substr(koerper.find(':') + 1);
  // Eighteen digits always fit into a long long, so std::stoll cannot overflow.
  if (ende_text.empty() || ende_text.size() > 18) return false;
  for (char c : ende_text)
    if (c < '0' || c > '9') return false;
  if (std::stoll(ende_text) <= jetzt()) return false;
  // The signature alone is not enough: a session ended by sitzung_beenden is gone from the table
  // and fails here before its time is up.
  return j.contains("sitzungen") && j["sitzungen"].is_object() && j["sitzungen"].contains(*id);
}

std::vector<SitzungInfo> sitzungen(const fs::path& data_dir) {
  auto j = lesen(data_dir);
  std::vector<SitzungInfo> liste;
  auto it = j.find("sitzungen");
  if (it == j.end() || !it->is_object()) return liste;
  const long long n = jetzt();
  for (auto& [k, v] : it->items()) {
    if (!v.is_object() || !v.contains("bis") || !v["bis"].is_number()) continue;
    SitzungInfo s{k, text_von(v, "seit"), text_von(v, "geraet"), v["bis"].get<long long>()};
    if (s.bis > n) liste.push_back(std::move(s));
  }
  // The start times are compared as text in descending order, which puts the latest first as long
  // as they share one format and offset.
  std::stable_sort(liste.begin(), liste.end(), [](const auto& a, const auto& b) { return a.seit > b.seit; });
  return liste;
}

// Works for an expired cookie as well, since only the signature is checked; "" stands for no valid
// cookie.
std::string kennung_von(const fs::path& data_dir, const std::optional<std::string>& wert) {
  return signierte_id(data_dir, lesen(data_dir), wert).value_or("");
}

bool sitzung_beenden(const fs::path& data_dir, std::string_view kennung) {
  if (kennung.empty()) return false;
  std::lock_guard lock(sperre());
  auto j = lesen(data_dir);
  const std::string id(kennung);
  if (!j.contains("sitzungen") || !j["sitzungen"].is_object() || !j["sitzungen"].contains(id)) return false;
  j["sitzungen"].erase(id);
  schreiben(data_dir, j);
  return true;
}

bool beende_sitzung(const fs::path& data_dir, const std::optional<std::string>& wert) {
  // A cookie with a wrong signature yields an empty id, which sitzung_beenden turns down with
  // false.
  return sitzung_beenden(data_dir, kennung_von(data_dir, wert));
}

void alle_abmelden(const fs::path& data_dir) {
  std::lock_guard lock(sperre());
  std::error_code ec;
  // Without a file there is nothing to end, and none is created.
  if (!fs::exists(datei(data_dir), ec)) return;
  auto j = lesen(data_dir);
  // The new secret invalidates every cookie handed out so far, and the emptied table clears the
  // list. Password hash and failure counter stay.
  geheimnis_ablegen(data_dir, j, util::base64_url(util::random_bytes(32)));
  j["sitzungen"] = util::Json::object();
  schreiben(data_dir, j);
}

std::string geraetename(std::string_view ua) {
  if (ua.empty()) return "Unbekanntes Gerät";
  auto hat = [&](std::string_view s) { return ua.find(s) != std::string_view::npos; };
  std::string geraet = "Gerät";
  // The order matters: Android browsers also name Linux, so Android has to be tested first.
  for (auto [kenn, name] : {std::pair{"iPhone", "iPhone"}, {"iPad", "iPad"}, {"Android", "Android-Gerät"},
                            {"Macintosh", "Mac"}, {"Windows", "Windows-PC"}, {"Linux", "Linux-Rechner"}})
    if (hat(kenn)) {
      geraet = name;
      break;
    }
  // Edge also names Chrome and Safari, and Chrome also names Safari, so the more specific mark
  // comes first. An Android user agent with "Chrome/" and "Safari/" gives "Android-Gerät ·
  // Chrome".
  for (auto [kenn, name] :
       {std::pair{"Edg/", "Edge"}, {"Chrome/", "Chrome"}, {"Firefox/", "Firefox"}, {"Safari/", "Safari"}})
    if (hat(kenn)) return geraet + " · " + name;
  return geraet;
}

// The callback runs under sperre(), so it must not call a function here that takes the lock, or it
// would block forever. Returning false leaves the file unwritten.
void aendern(const fs::path& data_dir, const std::function<bool(util::Json&)>& aenderung) {
  std::lock_guard lock(sperre());
  auto j = lesen(data_dir);
  if (aenderung(j)) schreiben(data_dir, j);
}

util::Json rohdaten(const fs::path& data_dir) { return lesen(data_dir); }

// Looks the secret up without creating one, so the result is "" while none exists.
std::string sitzungsgeheimnis(const fs::path& data_dir) {
  auto j = lesen(data_dir);
  bool geaendert = false;
  return geheimnis_von(data_dir, j, false, geaendert);
}

}  // namespace fendrel::zugang
