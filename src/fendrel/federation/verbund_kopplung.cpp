// Pairing with a six-digit code (SPAKE2, then HMAC proofs over what was
// exchanged) and the join requests of devices that found this one.
//
// Server threads share the open code, its attempt count, the exchanges and
// the requests; one lock guards them all.
//
// The code is the only thing between a stranger in the home network and the
// group secret, so it exists only while its owner shows it: a join request
// never opens or replaces one, pairing starts are counted per sender and
// overall within a minute, and the third start on a code is its last. A start
// is answered alike whether or not a code is open, and a code pairs exactly
// one device: the first correct end call claims it under the lock.
#include <sodium.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/spake2.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::verbund {

namespace {

auto log() { return logging_setup::get_logger("verbund"); }

struct OffenerCode {
  std::string ziffern;
  Uhr::time_point bis;
};

struct Anfrage {
  std::string kennung, name, status;
  Uhr::time_point bis;
};

using CodeSchluessel = std::pair<std::string, Uhr::time_point::rep>;

struct Lage {
  std::recursive_mutex m;
  std::function<Uhr::time_point()> uhr;
  std::optional<OffenerCode> code;
  std::map<CodeSchluessel, int> versuche;
  // Codes a device paired with; none pairs a second one.
  std::set<CodeSchluessel> gekoppelt;
  // The code the third start used up, while no device paired from it.
  std::optional<OffenerCode> verbrannt;
  std::map<std::string, Kopplung> kopplungen;
  std::map<std::string, Anfrage> anfragen;
  std::map<std::string, Uhr::time_point> sperren;
  // Recent pairing starts and join requests: time and sender.
  std::deque<std::pair<Uhr::time_point, std::string>> starts, anfragen_zeiten;
};
Lage& lage() {
  static Lage l;
  return l;
}

CodeSchluessel schluessel_von(const std::string& ziffern, Uhr::time_point bis) {
  return {ziffern, bis.time_since_epoch().count()};
}

std::string neue_sitzung() { return util::base64_url(util::random_bytes(16)); }

int sekunden_bis(Uhr::time_point bis) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(bis - jetzt()).count());
}

std::string text_von(const util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cuts to at most n code points.
std::string kuerzen(const std::string& s, std::size_t n) {
  std::size_t zeichen = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (zeichen == n) break;
      ++zeichen;
    }
  }
  return s.substr(0, i);
}

}  // namespace

void uhr_setzen(std::function<Uhr::time_point()> uhr) {
  std::lock_guard lock(lage().m);
  lage().uhr = std::move(uhr);
}

Uhr::time_point jetzt() {
  std::lock_guard lock(lage().m);
  return lage().uhr ? lage().uhr() : Uhr::now();
}

// ---- codes -------------------------------------------------------------------------------

Code code_erzeugen() {
  std::lock_guard lock(lage().m);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
  lage().code = OffenerCode{buf, jetzt() + std::chrono::minutes(CODE_MINUTEN)};
  lage().verbrannt.reset();
  return {buf, CODE_MINUTEN * 60};
}

std::optional<Code> offener_code() {
  std::lock_guard lock(lage().m);
  if (!lage().code) return std::nullopt;
  const int rest = sekunden_bis(lage().code->bis);
  if (rest <= 0) return std::nullopt;
  return Code{lage().code->ziffern, rest};
}

std::optional<std::string> code_fuer_kopplung() {
  std::lock_guard lock(lage().m);
  auto& l = lage();
  if (!l.code || l.code->bis <= jetzt()) {
    l.code.reset();
    return std::nullopt;
  }
  const auto ziffern = l.code->ziffern;
  int& n = l.versuche[schluessel_von(ziffern, l.code->bis)];
  ++n;
  // Two failed starts do not burn the code: one stray call from another
  // device cannot prevent pairing. The third start is the last; the page
  // tells the owner the code was used up unless a device pairs from it.
  if (n >= CODE_VERSUCHE) {
    l.verbrannt = l.code;
    l.code.reset();
  }
  return ziffern;
}

bool code_verbrannt() {
  std::lock_guard lock(lage().m);
  auto& l = lage();
  return l.verbrannt && l.verbrannt->bis > jetzt();
}

void code_verwerfen() {
  std::lock_guard lock(lage().m);
  lage().code.reset();
}

void kopplung_zuruecksetzen() {
  std::lock_guard lock(lage().m);
  auto& l = lage();
  l.code.reset();
  l.versuche.clear();
  l.gekoppelt.clear();
  l.verbrannt.reset();
  l.kopplungen.clear();
  l.anfragen.clear();
  l.sperren.clear();
  l.starts.clear();
  l.anfragen_zeiten.clear();
}

namespace {

// Counts one try of `wer` in the window of the last minute; false (and not
// counted) when the sender or all senders together have used theirs.
bool im_takt(std::deque<std::pair<Uhr::time_point, std::string>>& zeiten, const std::string& wer, int je_absender,
             int insgesamt) {
  const auto t = jetzt();
  while (!zeiten.empty() && t - zeiten.front().first >= std::chrono::seconds(VERSUCH_FENSTER_SEKUNDEN))
    zeiten.pop_front();
  const auto eigene = std::count_if(zeiten.begin(), zeiten.end(), [&](const auto& z) { return z.second == wer; });
  if (eigene >= je_absender || static_cast<int>(zeiten.size()) >= insgesamt) return false;
  zeiten.emplace_back(t, wer);
  return true;
}

}  // namespace

bool kopplungsversuch_erlaubt(const std::string& absender) {
  std::lock_guard lock(lage().m);
  return im_takt(lage().starts, absender, KOPPLUNG_JE_ABSENDER, KOPPLUNG_INSGESAMT);
}

bool anfrage_erlaubt(const std::string& absender) {
  std::lock_guard lock(lage().m);
  return im_takt(lage().anfragen_zeiten, absender, ANFRAGEN_JE_ABSENDER, ANFRAGEN_INSGESAMT);
}

// ---- the exchange --------------------------------------------------------------------------

std::string beweis(std::string_view schluessel, std::string_view rolle, const std::vector<std::string>& teile) {
  std::string nachricht(rolle);
  nachricht.push_back('\0');
  for (std::size_t i = 0; i < teile.size(); ++i) {
    if (i) nachricht.push_back('\0');
    nachricht += teile[i];
  }
  return util::hmac_sha256_hex(schluessel, nachricht);
}

std::optional<util::Json> kopplung_beginnen(std::string_view pake_gast, const std::string& gast,
                                            const std::string& name, const std::string& stelle,
                                            const std::optional<std::string>& heimname, const Selbst& ich) {
  std::lock_guard lock(lage().m);
  auto& l = lage();
  const bool offen = l.code && l.code->bis > jetzt();
  if (!offen) l.code.reset();
  // Without an open code the exchange runs with a password of random bytes
  // that no typed code matches and is not kept: the answer has the same
  // form as one to a wrong code, and its end call finds no exchange.
  const std::string passwort = offen ? l.code->ziffern : util::random_bytes(16);
  // A malformed message tests no guess, so it costs the code no attempt.
  spake2::Austausch austausch(spake2::Seite::b, passwort, PAKE_GAST, PAKE_GASTGEBER);
  auto schluessel = austausch.abschliessen(pake_gast);
  if (!schluessel) return std::nullopt;
  const auto sitzung = neue_sitzung();
  if (offen) {
    const auto code = *l.code;
    code_fuer_kopplung();
    l.kopplungen[sitzung] =
        Kopplung{*schluessel, gast, name, jetzt() + std::chrono::seconds(KOPPLUNG_SEKUNDEN), code.ziffern, code.bis};
  }
  util::Json a = util::Json::object();
  a["sitzung"] = sitzung;
  a["pake"] = util::to_hex(austausch.nachricht());
  a["stelle"] = stelle;
  a["heimname"] = heimname ? util::Json(*heimname) : util::Json(nullptr);
  a["kennung"] = ich.kennung;
  a["name"] = ich.name;
  a["beweis"] = beweis(*schluessel, "gastgeber", {sitzung, stelle, heimname.value_or(""), ich.kennung, gast});
  return a;
}

std::optional<Kopplung> kopplung_abschliessen(const std::string& sitzung, const std::string& gast,
                                              const std::string& beweis_gast) {
  std::optional<Kopplung> k;
  {
    std::lock_guard lock(lage().m);
    auto& l = lage();
    auto it = l.kopplungen.find(sitzung);
    if (it == l.kopplungen.end()) return std::nullopt;
    k = std::move(it->second);
    l.kopplungen.erase(it);  // used once, whatever the outcome
    if (k->bis <= jetzt() || k->gast != gast) return std::nullopt;
    if (!util::equal_constant_time(gast_beweis(k->schluessel, sitzung, gast), beweis_gast)) return std::nullopt;
    // Guests that started with the same code at the same moment each hold
    // a valid exchange; the first correct end claims the code, the others
    // are refused as a repeated one.
    if (!l.gekoppelt.insert(schluessel_von(k->code, k->code_bis)).second) return std::nullopt;
    if (l.verbrannt && l.verbrannt->ziffern == k->code && l.verbrannt->bis == k->code_bis) l.verbrannt.reset();
    l.code.reset();
  }
  anfrage_erledigt(gast);
  return k;
}

bool gast_beweis_pruefen(std::string_view schluessel, const util::Json& antwort, const std::string& ich) {
  const auto erwartet = beweis(schluessel, "gastgeber",
                               {text_von(antwort, "sitzung"), text_von(antwort, "stelle"),
                                text_von(antwort, "heimname"), text_von(antwort, "kennung"), ich});
  return util::equal_constant_time(erwartet, text_von(antwort, "beweis"));
}

std::string gast_beweis(std::string_view schluessel, const std::string& sitzung, const std::string& ich) {
  return beweis(schluessel, "gast", {sitzung, ich});
}

// ---- join requests -------------------------------------------------------------------------

namespace {

constexpr auto LEBEN = std::chrono::minutes(CODE_MINUTEN);

void aufraeumen(Lage& l) {
  const auto t = jetzt();
  for (auto it = l.anfragen.begin(); it != l.anfragen.end();) {
    if (it->second.status == "offen" && it->second.bis <= t) it->second.status = "abgelaufen";
    if (t - it->second.bis >= LEBEN) it = l.anfragen.erase(it);
    else ++it;
  }
  for (auto it = l.sperren.begin(); it != l.sperren.end();) {
    if (it->second <= t) it = l.sperren.erase(it);
    else ++it;
  }
}

bool code_offen(Lage& l) { return l.code && l.code->bis > jetzt(); }

}  // namespace

std::string anfrage_stellen(const std::string& kennung_roh, const std::string& name_roh) {
  const auto kennung = kuerzen(util::strip(kennung_roh), 64);
  auto name = kuerzen(util::strip(name_roh), 80);
  if (name.empty()) name = "Unbenannt";
  if (kennung.empty()) throw AnfrageAbgelehnt("ungueltig");
  std::lock_guard lock(lage().m);
  auto& l = lage();
  aufraeumen(l);
  if (l.sperren.count(kennung)) throw AnfrageAbgelehnt("gesperrt");
  // Requests wait side by side, so a stranger's cannot hold back the one
  // the person at the host expects; it only asks the person to open a code.
  int offen = 0;
  for (const auto& [sitzung, a] : l.anfragen) {
    if (a.status != "offen") continue;
    if (a.kennung == kennung) return sitzung;
    ++offen;
  }
  if (offen >= ANFRAGEN_OFFEN) throw AnfrageAbgelehnt("beschaeftigt");
  const auto sitzung = neue_sitzung();
  l.anfragen[sitzung] = Anfrage{kennung, name, "offen", jetzt() + LEBEN};
  log()->info("Kopplungsanfrage von {}", name);
  return sitzung;
}

std::string anfrage_status(const std::string& sitzung) {
  std::lock_guard lock(lage().m);
  auto& l = lage();
  aufraeumen(l);
  auto it = l.anfragen.find(sitzung);
  if (it == l.anfragen.end()) return "unbekannt";
  return it->second.status;
}

std::optional<OffeneAnfrage> offene_anfrage() {
  std::lock_guard lock(lage().m);
  auto& l = lage();
  aufraeumen(l);
  const Anfrage* erste = nullptr;
  std::string sitzung;
  for (const auto& [s, a] : l.anfragen)
    if (a.status == "offen" && (!erste || a.bis < erste->bis)) {
      erste = &a;
      sitzung = s;
    }
  if (!erste) return std::nullopt;
  OffeneAnfrage o{sitzung, erste->name, "", 0};
  if (code_offen(l)) {
    o.ziffern = l.code->ziffern;
    o.sekunden = sekunden_bis(l.code->bis);
  }
  return o;
}

bool anfrage_ablehnen(const std::string& sitzung) {
  std::string name;
  {
    std::lock_guard lock(lage().m);
    auto& l = lage();
    auto it = l.anfragen.find(sitzung);
    if (it == l.anfragen.end() || it->second.status != "offen") return false;
    it->second.status = "abgelehnt";
    l.sperren[it->second.kennung] = jetzt() + std::chrono::seconds(ANFRAGE_SPERRE_SEKUNDEN);
    l.code.reset();
    name = it->second.name;
  }
  log()->info("Kopplungsanfrage von {} abgelehnt", name);
  return true;
}

void anfrage_erledigt(const std::string& kennung) {
  std::lock_guard lock(lage().m);
  for (auto& [s, a] : lage().anfragen)
    if (a.kennung == kennung && a.status == "offen") a.status = "erledigt";
}

}  // namespace fendrel::verbund
