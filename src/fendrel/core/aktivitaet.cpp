/*
 * Keeps a log of what the program did, one JSON object per line, and turns it into readable
 * sentences. Only the kind and its raw values are stored; title and detail are built at reading,
 * so old entries appear in the language in force then. Writing goes through `eintragen`, which
 * appends and trims under one lock. Reading starts at `roh`, newest entry first, and passes
 * through `deuten` and `saetze` to the list or the report text. `stand` joins the log with the
 * jobs table. The overloads taking settings only look up the folders and values.
 */
#include "fendrel/core/aktivitaet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/fehlerbericht.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::aktivitaet {

namespace fs = std::filesystem;
using i18n::formatieren;
using i18n::gettext;
using i18n::ngettext;
using i18n::vormerken;
using util::Json;

// The kinds that may be written and read, each with its level and area. A new kind also needs a
// branch in `saetze`, or its events are dropped at reading, and its area a name in `bereich_text`,
// or the bare id is shown. The table is static, so pointers into it stay valid.
const std::vector<Art>& ARTEN() {
  static const std::vector<Art> arten{
      {"lauf", "info", "verarbeitung"},
      {"lauf_fehler", "fehler", "verarbeitung"},
      {"automatik_an", "ok", "dauerbetrieb"},
      {"automatik_aus", "hinweis", "dauerbetrieb"},
      {"automatik_uebersprungen", "hinweis", "dauerbetrieb"},
      {"einstellungen", "info", "einstellungen"},
      {"konto_angelegt", "info", "konten"},
      {"auszug", "info", "konten"},
      {"auszug_wartet", "hinweis", "konten"},
      {"abgleich", "ok", "bankabgleich"},
      {"richtung", "ok", "richtung"},
      {"neubeginn", "info", "daten"},
  };
  return arten;
}

// Gives nullptr for an unknown kind; the writer and the reader both use that as their filter.
const Art* art_von(std::string_view art) {
  for (const auto& a : ARTEN())
    if (a.art == art) return &a;
  return nullptr;
}

fs::path logs_ordner(const fs::path& data_dir) { return data_dir / "logs"; }

namespace {

std::mutex g_sperre;  // appending and trimming within this process

// A file that cannot be opened gives an empty list, the same as an empty log. Blank lines are
// dropped and a trailing carriage return is cut off, so both kinds of line ending read alike.
std::vector<std::string> zeilen_lesen(const fs::path& datei) {
  std::vector<std::string> zeilen;
  std::ifstream in(datei, std::ios::binary);
  if (!in) return zeilen;
  std::string z;
  while (std::getline(in, z)) {
    if (!z.empty() && z.back() == '\r') z.pop_back();
    if (!z.empty()) zeilen.push_back(std::move(z));
  }
  return zeilen;
}

// One line of util::dumps with non-ASCII kept raw; text that is
// not valid UTF-8 (odd file names) is written with replacement characters.
std::string als_zeile(const Json& j) {
  try {
    util::JsonStyle stil;
    stil.ensure_ascii = false;
    return util::dumps(j, stil);
  } catch (const std::exception&) {
    // The indent of -1 keeps the entry on a single line, which reading line by line depends on.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Does nothing until the file has more than KUERZEN_AB entries, then keeps the last BEHALTEN. The
// gap between the two limits spares a rewrite at each entry. With limits of 10 and 6, say, the
// eleventh entry leaves entries 6 to 11. BEHALTEN must not exceed KUERZEN_AB, or the unsigned
// subtraction could wrap. The caller holds g_sperre.
void kuerzen(const fs::path& datei) {
  auto zeilen = zeilen_lesen(datei);
  if (zeilen.size() <= KUERZEN_AB) return;
  std::string text;
  for (std::size_t i = zeilen.size() - BEHALTEN; i < zeilen.size(); ++i) {
    text += zeilen[i];
    text += '\n';
  }
  util::write_atomic(datei, text);
}

// Values: missing or null count as 0 / empty; a value of the wrong form throws,
// which leaves the event out when read.
long long zahl(const Json& werte, const char* key) {
  if (!werte.is_object() || !werte.contains(key)) return 0;
  const Json& v = werte.at(key);
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  // Cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2.
  if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0;
    std::size_t pos = 0;
    long long n = std::stoll(s, &pos);
    // stoll stops at the first character that is no digit, so "12abc" would pass as 12; the
    // position (2 of 5) exposes it. A number too large for the type makes stoll throw by itself.
    if (pos != s.size()) throw std::invalid_argument("keine Zahl");
    return n;
  }
  throw std::invalid_argument("keine Zahl");
}

// Like `zahl`, but keeps fractions. A boolean is refused here, while `zahl` takes it as 0 or 1.
double sekunden_wert(const Json& werte, const char* key) {
  if (!werte.is_object() || !werte.contains(key)) return 0;
  const Json& v = werte.at(key);
  if (v.is_null()) return 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>().empty() ? 0 : std::stod(v.get<std::string>());
  throw std::invalid_argument("keine Zahl");
}

// Does not refuse a value for its form: whatever is no string is given as its JSON text, so the
// number 42 reads "42".
std::string text(const Json& werte, const char* key) {
  if (!werte.is_object() || !werte.contains(key)) return {};
  const Json& v = werte.at(key);
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return als_zeile(v);
}

// Missing, null, "", false, 0 and an empty list or object all count as not set.
bool gesetzt(const Json& werte, const char* key) {
  if (!werte.is_object() || !werte.contains(key)) return false;
  const Json& v = werte.at(key);
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return !v.empty();
}

Json n_von(long long n) { return Json{{"n", n}}; }

// Builds title and detail for one kind. It throws on a value of the wrong form, and `deuten`
// answers that by leaving the event out.
std::pair<std::string, std::string> saetze(std::string_view art, const Json& w) {
  if (art == "lauf") {
    std::string titel = formatieren(gettext("Verarbeitung beendet, %(anlass)s"),
                                    Json{{"anlass", anlass_text(text(w, "anlass"))}});
    // The plural form is chosen by an unsigned count, hence llabs: a stored -1 would otherwise
    // become a huge number. The sentence itself still shows the signed value.
    long long neu = zahl(w, "neu"), pruefung = zahl(w, "pruefung"), fehler = zahl(w, "fehler");
    std::vector<std::string> teile{
        formatieren(ngettext("%(n)s Beleg gelesen", "%(n)s Belege gelesen",
                             static_cast<unsigned long>(std::llabs(neu))),
                    n_von(neu)),
        formatieren(gettext("%(n)s zur Prüfung"), n_von(pruefung)),
    };
    // Errors are named only when there were some. With neu 3, pruefung 1, fehler 0 and sekunden 42
    // the detail reads "3 Belege gelesen, 1 zur Prüfung, 42 Sekunden".
    if (fehler != 0) teile.push_back(formatieren(gettext("%(n)s Fehler"), n_von(fehler)));
    teile.push_back(dauer_text(sekunden_wert(w, "sekunden")));
    std::string detail;
    for (const auto& t : teile) detail += (detail.empty() ? "" : ", ") + t;
    return {titel, detail};
  }
  if (art == "lauf_fehler") return {gettext("Verarbeitung abgebrochen"), text(w, "grund")};
  if (art == "automatik_an") {
    long long n = zahl(w, "minuten");
    // An entry without minutes reads as 0 and is shown with 30.
    if (n == 0) n = 30;
    return {gettext("Automatische Verarbeitung ist an"),
            formatieren(gettext("Nachsehen alle %(n)s Minuten."), n_von(n))};
  }
  if (art == "automatik_aus")
    return {gettext("Automatische Verarbeitung ist aus"),
            gettext("Neue Belege werden erst verarbeitet, wenn jemand den Lauf startet.")};
  if (art == "automatik_uebersprungen") {
    // An entry without a count also gives 0 and gets the sentence that names no number.
    long long n = zahl(w, "wartend");
    std::string detail =
        n == 0
            ? gettext(
                  "Neue Dateien in den Quellordnern warten. Die automatische Verarbeitung ist aus.")
            : formatieren(ngettext("%(n)s Beleg wartet. Die automatische Verarbeitung ist aus.",
                                   "%(n)s Belege warten. Die automatische Verarbeitung ist aus.",
                                   static_cast<unsigned long>(std::llabs(n))),
                          n_von(n));
    return {gettext("Automatische Prüfung übersprungen"), detail};
  }
  if (art == "einstellungen")
    return {gettext("Einstellungen geändert"), gettext("Betroffene Belege werden neu geprüft.")};
  if (art == "konto_angelegt")
    return {formatieren(gettext("Konto %(name)s angelegt"), Json{{"name", text(w, "name")}}), ""};
  if (art == "auszug") {
    long long n = zahl(w, "neu");
    return {formatieren(ngettext("Kontoauszug eingelesen, %(n)s neue Buchung",
                                 "Kontoauszug eingelesen, %(n)s neue Buchungen",
                                 static_cast<unsigned long>(std::llabs(n))),
                        n_von(n)),
            text(w, "konto")};
  }
  if (art == "auszug_wartet") {
    std::string iban = text(w, "iban");
    return {gettext("Kontoauszug wartet auf ein Konto"),
            formatieren(gettext("IBAN %(iban)s ist noch keinem Konto zugeordnet."),
                        Json{{"iban", iban.empty() ? "?" : iban}})};
  }
  if (art == "abgleich") {
    long long z = zahl(w, "zugeordnet"), m = zahl(w, "mehrdeutig");
    std::string titel = formatieren(
        ngettext("%(n)s Buchung einem Beleg zugeordnet", "%(n)s Buchungen Belegen zugeordnet",
                 static_cast<unsigned long>(std::llabs(z))),
        n_von(z));
    std::string detail;
    // Without ambiguous bookings the detail stays empty, and the report then leaves out its
    // brackets.
    if (m != 0)
      detail = formatieren(ngettext("%(n)s blieb mehrdeutig und steht als Vorschlag in Konten.",
                                    "%(n)s blieben mehrdeutig und stehen als Vorschlag in Konten.",
                                    static_cast<unsigned long>(std::llabs(m))),
                           n_von(m));
    return {titel, detail};
  }
  if (art == "richtung") {
    Json datei{{"datei", text(w, "datei")}};
    // Whatever is not OUTGOING_INVOICE, a missing value included, is told as incoming.
    std::string titel = text(w, "neu") == "OUTGOING_INVOICE"
                            ? formatieren(gettext("%(datei)s als Ausgang eingeordnet"), datei)
                            : formatieren(gettext("%(datei)s als Eingang eingeordnet"), datei);
    std::string detail =
        gesetzt(w, "bank_name")
            ? gettext("Name, Betrag und Datum stimmen mit dem Kontoauszug überein.")
            : gettext("Die Regeln entscheiden eindeutig. Am Beleg zurücknehmbar.");
    return {titel, detail};
  }
  if (art == "neubeginn")
    return {gettext("Neubeginn: Bestand archiviert"),
            gettext("Leerer Arbeitsbestand, Rechnungsnummern werden fortgeführt.")};
  // Reached by a kind that ARTEN lists but no branch above handles.
  throw std::invalid_argument("unbekannte Art");
}

}  // namespace

// Lets no exception out, because a log entry that fails must not stop the work it reports. An
// unknown kind is only warned about; a failed write leaves a debug message.
void eintragen(const fs::path& logs_dir, std::string_view art, const Json& werte) noexcept {
  try {
    if (!art_von(art)) {
      logging_setup::get_logger("aktivitaet")->warn("Unbekannte Protokollart {}", art);
      return;
    }
    Json zeile = Json::object();
    zeile["zeit"] = util::lokale_zeit_iso(std::time(nullptr));
    zeile["art"] = std::string(art);
    zeile["werte"] = werte.is_null() ? Json::object() : werte;
    std::string text = als_zeile(zeile) + "\n";
    // Held until trimming is done: `kuerzen` reads the file and replaces it whole, so an entry
    // another thread appended in between would be lost.
    std::lock_guard lock(g_sperre);
    fs::create_directories(logs_dir);
    fs::path datei = logs_dir / std::string(DATEI);
    {
      // The block closes the stream before `kuerzen` reads and replaces the same file.
      std::ofstream out(datei, std::ios::binary | std::ios::app);
      out << text;
      // Flushing here brings a full disk or a missing permission to light; the destructor would
      // close the stream without reporting it.
      if (!out.flush()) throw std::runtime_error("nicht schreibbar");
    }
    kuerzen(datei);
  } catch (const std::exception& e) {
    // The logger may throw too, and an exception leaving a noexcept function would end the
    // program.
    try {
      logging_setup::get_logger("aktivitaet")
          ->debug("Protokolleintrag {} nicht geschrieben: {}", art, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// Gives up to `count` usable entries, newest first. Damaged lines and unknown kinds are passed
// over without using up the count: with a count of 2 and a broken line between two good ones, both
// good ones are returned. Each result is an object whose "art" is a known string, which `letzter`
// and `deuten` rely on.
std::vector<Json> roh(const fs::path& logs_dir, std::size_t count) {
  std::vector<Json> out;
  std::vector<std::string> zeilen;
  try {
    zeilen = zeilen_lesen(logs_dir / std::string(DATEI));
  } catch (const std::exception&) {
    return out;
  }
  for (auto it = zeilen.rbegin(); it != zeilen.rend() && out.size() < count; ++it) {
    // With false as the last argument a broken line yields a discarded value instead of an
    // exception, so one bad line does not end the reading.
    Json j = Json::parse(*it, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (!j.contains("art") || !j["art"].is_string() || !art_von(j["art"].get<std::string>()))
      continue;
    out.push_back(std::move(j));
  }
  return out;
}

// The list runs from the newest entry backwards, so the first hit is the latest one. The search
// covers the newest BEHALTEN usable entries.
std::optional<Json> letzter(const fs::path& logs_dir, const std::vector<std::string>& arten) {
  for (auto& j : roh(logs_dir, BEHALTEN))
    if (std::find(arten.begin(), arten.end(), j["art"].get<std::string>()) != arten.end()) return j;
  return std::nullopt;
}

Json Ereignis::to_json() const {
  return Json{{"zeit", zeit},
              {"art", art},
              {"stufe", stufe},
              {"bereich", bereich},
              {"bereich_text", bereich_text},
              {"titel", titel},
              {"detail", detail}};
}

namespace {

// One raw entry as an event; nothing for a value of the wrong form. With a
// data folder, every text value is made nameless before the sentences are
// built: a file name is masked whole, blanks and all.
std::optional<Ereignis> deuten(const Json& j, const fs::path* ohne_namen_in) {
  try {
    std::string art = j.at("art").get<std::string>();
    // Not checked for nullptr: `roh` passes only known kinds, and `saetze` would throw on another
    // one before the pointer is used.
    const Art* a = art_von(art);
    // A copy, so the masking below leaves the caller's entry as it was.
    Json werte = j.contains("werte") ? j.at("werte") : Json::object();
    if (!werte.is_object() && !werte.is_null()) return std::nullopt;
    if (ohne_namen_in && werte.is_object())
      for (auto& [schluessel, wert] : werte.items())
        if (wert.is_string()) {
          // The added quotes make a name with blanks count as one piece, and substr takes them off
          // again. This relies on the masking leaving the outer quotes in place.
          std::string maskiert = fehlerbericht::ohne_namen("\"" + wert.get<std::string>() + "\"", *ohne_namen_in);
          wert = maskiert.substr(1, maskiert.size() - 2);
        }
    auto [titel, detail] = saetze(art, werte);
    Ereignis e;
    e.zeit = j.contains("zeit") && j["zeit"].is_string() ? j["zeit"].get<std::string>() : "";
    e.art = art;
    e.stufe = std::string(a->stufe);
    e.bereich = std::string(a->bereich);
    e.bereich_text = bereich_text(a->bereich);
    e.titel = std::move(titel);
    e.detail = std::move(detail);
    return e;
  } catch (const std::exception&) {
    return std::nullopt;  // a value of the wrong form: this event is left out
  }
}

}  // namespace

// `count` limits the entries read, not the events returned: those that `deuten` leaves out are not
// replaced by older ones.
std::vector<Ereignis> lesen(const fs::path& logs_dir, std::size_t count) {
  std::vector<Ereignis> out;
  for (const auto& j : roh(logs_dir, count))
    if (auto e = deuten(j, nullptr)) out.push_back(std::move(*e));
  return out;
}

// One line per event in the form "time LEVEL area: title (detail)", newest first, with no line
// break at the end.
std::string fuer_bericht(const fs::path& logs_dir, const fs::path& data_dir, std::size_t count) {
  std::string out;
  for (const auto& j : roh(logs_dir, count)) {
    auto e = deuten(j, &data_dir);
    if (!e) continue;
    std::string stufe = e->stufe;
    std::transform(stufe.begin(), stufe.end(), stufe.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    std::string zeile = e->zeit + " " + stufe + " " + e->bereich + ": " + e->titel;
    if (!e->detail.empty()) zeile += " (" + e->detail + ")";
    if (!out.empty()) out += "\n";
    // The finished line is masked once more, because `deuten` treats only values that are strings;
    // numbers, lists and the time reach the sentence untouched.
    out += fehlerbericht::ohne_namen(zeile, data_dir);
  }
  return out;
}

std::string dauer_text(double sekunden) {
  // Turning infinity or NaN into an integer is undefined, so they count as 0.
  if (!std::isfinite(sekunden)) sekunden = 0;
  long long s = static_cast<long long>(std::trunc(sekunden));
  // Fractions are already cut off, so 59.9 s shows as 59 seconds and 60 s as 1 minute. Negative
  // values end up in this branch too, hence llabs.
  if (s < 60)
    return formatieren(
        ngettext("%(n)s Sekunde", "%(n)s Sekunden", static_cast<unsigned long>(std::llabs(s))),
        n_von(s));
  // whole minutes, halves to the even number (90 s -> 2, 150 s -> 2)
  long long m = static_cast<long long>(std::nearbyint(static_cast<double>(s) / 60.0));
  return formatieren(ngettext("%(n)s Minute", "%(n)s Minuten", static_cast<unsigned long>(m)),
                     n_von(m));
}

// The static table holds the untranslated names and gettext runs at each call, so a later change
// of language takes effect. An area without an entry is shown by its id.
std::string bereich_text(std::string_view bereich) {
  static const std::vector<std::pair<std::string_view, std::string_view>> namen{
      {"verarbeitung", vormerken("Verarbeitung")},
      {"dauerbetrieb", vormerken("Dauerbetrieb")},
      {"einstellungen", vormerken("Einstellungen")},
      {"konten", vormerken("Konten")},
      {"bankabgleich", vormerken("Bankabgleich")},
      {"richtung", vormerken("Richtung")},
      {"daten", vormerken("Daten")},
  };
  for (const auto& [id, name] : namen)
    if (id == bereich) return gettext(name);
  return std::string(bereich);
}

// Compares with the triggers exactly as stored, which are not translated. Anything else, the empty
// text included, counts as started by hand.
std::string anlass_text(std::string_view anlass) {
  if (anlass == "scheduler") return gettext("automatisch");
  if (anlass == "nachlauf" || anlass == "Nachschub") return gettext("Nachlauf");
  if (anlass == "Einstellungen geändert") return gettext("nach geänderten Einstellungen");
  if (anlass == "neue Datei") return gettext("neue Datei");
  return gettext("von Hand");
}

namespace {

// "YYYY-MM-DD HH:MM:SS" in UTC, as SQLite writes it, to local ISO time.
std::optional<std::time_t> utc_zeit(const unsigned char* roh) {
  // An SQL NULL arrives as a null pointer, for instance the end time of a job still running.
  if (!roh) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(roh));
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) {
    std::istringstream in2(s);
    // The failed first attempt may already have filled part of the fields, so the second form,
    // with a T between date and time, starts from a cleared value and a fresh stream.
    tm = {};
    in2 >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    if (in2.fail()) return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would take them as local time and shift the result by
  // the zone offset.
  return timegm(&tm);
}

}  // namespace

// All keys are set to defaults first, so the result has the same shape when the log is empty, no
// job has run or a query fails.
Json stand(const fs::path& logs_dir, bool automatik_an, int minuten, sqlite3* db) {
  Json out = Json::object();
  Json automatik{{"an", automatik_an}, {"minuten", minuten}, {"aus_seit", nullptr}};
  if (!automatik_an) {
    // A fresh start counts as a moment since which the automatic run is off, just like switching
    // it off; the later of the two wins. Without such an entry "aus_seit" stays null.
    if (auto e = letzter(logs_dir, {"automatik_aus", "neubeginn"}); e && e->contains("zeit"))
      automatik["aus_seit"] = (*e)["zeit"];
  }
  out["automatik"] = automatik;
  out["letzter_lauf"] = nullptr;
  out["naechster"] = nullptr;
  out["pruefung"] = 0;

  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(
          db,
          "SELECT started_at, finished_at, \"trigger\", status FROM jobs WHERE kind = 'process' "
          "ORDER BY id DESC LIMIT 1",
          -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    auto start = utc_zeit(sqlite3_column_text(st, 0));
    auto ende = utc_zeit(sqlite3_column_text(st, 1));
    const unsigned char* trigger = sqlite3_column_text(st, 2);
    const unsigned char* status = sqlite3_column_text(st, 3);
    Json lauf = Json::object();
    // The end time is preferred; a job without one shows its start and an empty duration.
    lauf["zeit"] = ende    ? Json(util::lokale_zeit_iso(*ende))
                   : start ? Json(util::lokale_zeit_iso(*start))
                           : Json(nullptr);
    lauf["anlass"] = anlass_text(trigger ? reinterpret_cast<const char*>(trigger) : "");
    lauf["dauer"] = start && ende ? dauer_text(static_cast<double>(*ende - *start)) : "";
    lauf["status"] = status ? Json(reinterpret_cast<const char*>(status)) : Json(nullptr);
    out["letzter_lauf"] = lauf;
    // Counted from the start of the last run, not from its end: a start at 10:00 and 30 minutes
    // give 10:30, however long the run took. With the automatic run off it stays null.
    if (automatik_an && start)
      out["naechster"] = util::lokale_zeit_iso(*start + static_cast<std::time_t>(minuten) * 60);
  }
  // The column texts belong to the statement and end with it, so they are copied into JSON above.
  // Finalizing a null statement does nothing, which covers a failed prepare.
  sqlite3_finalize(st);
  // Cleared so that the second finalize cannot meet the statement already released.
  st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM dok_aktiv WHERE status = 'NEEDS_REVIEW'", -1,
                         &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    out["pruefung"] = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return out;
}

// The folder is looked up inside the try as well, so an exception from there cannot break the
// noexcept promise either.
void eintragen(const config::Settings& settings, std::string_view art, const Json& werte) noexcept {
  try {
    eintragen(settings.logs_dir(), art, werte);
  } catch (...) {
  }
}

std::vector<Json> roh(const config::Settings& settings, std::size_t count) {
  return roh(settings.logs_dir(), count);
}

std::optional<Json> letzter(const config::Settings& settings,
                            const std::vector<std::string>& arten) {
  return letzter(settings.logs_dir(), arten);
}

std::vector<Ereignis> lesen(const config::Settings& settings, std::size_t count) {
  return lesen(settings.logs_dir(), count);
}

std::string fuer_bericht(const config::Settings& settings, std::size_t count) {
  return fuer_bericht(settings.logs_dir(), settings.data_dir, count);
}

// Whether the automatic run is on, and its interval, come from the settings; the log only supplies
// since when it is off.
Json stand(const config::Settings& settings, sqlite3* db) {
  return stand(settings.logs_dir(), settings.scheduler.enabled(),
               static_cast<int>(settings.scheduler.process_interval_minutes()), db);
}

Json stand(const config::Settings& settings, db::Connection& conn) {
  return stand(settings, conn.handle());
}

}  // namespace fendrel::aktivitaet
