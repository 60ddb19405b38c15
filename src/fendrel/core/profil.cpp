/*
 * Turns a user's answers on kind of use, country and tax status into settings, and supplies the
 * translated choices for asking them. The tax status lives in two places: a history of start dates
 * with statuses, and a single current status with its date. verlauf reads both into one sorted
 * list, on which status_am and steuerstatus_setzen build. steuerstatus_setzen writes both
 * together, while anwenden touches the single pair only as long as no history is stored. Changes
 * are made in the Settings object passed in.
 */
#include "fendrel/core/profil.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/laender.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::profil {

namespace {

// ASCII white space only.
std::string trim(std::string_view s) { return util::strip_chars(s, " \t\r\n\f\v"); }

// Changes only the bytes a to z, so multi-byte UTF-8 letters pass through intact.
std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

Datum lokal_heute() {
  // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  const std::tm tm = util::lokal(std::time(nullptr));
  return Datum{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string deutsch(const Datum& d) { return datumstext::punktdatum(d.jahr, d.monat, d.tag); }

// Tells a real choice from "unbestimmt" or an empty answer, neither of which may enter the
// history.
bool ist_wahl(std::string_view st) { return st == "kleinunternehmer" || st == "regelbesteuerung"; }

}  // namespace

const std::vector<std::string>& ARTEN() {
  static const std::vector<std::string> v{"privat", "geschaeftlich"};
  return v;
}
const std::vector<std::string>& STEUERSTATUS() {
  static const std::vector<std::string> v{"kleinunternehmer", "regelbesteuerung"};
  return v;
}

std::vector<std::pair<std::string, std::string>> art_namen() {
  return {{"privat", i18n::gettext("Privat")}, {"geschaeftlich", i18n::gettext("Geschäftlich")}};
}

// Keep the order of art_namen: fuer_vorlagen pairs the two lists by index.
std::vector<std::pair<std::string, std::string>> art_beschreibungen() {
  return {{"privat", i18n::gettext("Haushalt und Familie: Belege finden, Garantien im Blick.")},
          {"geschaeftlich",
           i18n::gettext("Selbstständig, Unternehmen, Praxis, Verein oder Vermietung: Rechnungen, Kontoauszüge, "
                         "Steuerstatus, ein Paket für die Steuerberatung.")}};
}

std::vector<std::pair<std::string, std::string>> land_namen() {
  // Only the German source texts are static; translating on each call keeps the names from being
  // frozen in the language of the first call.
  static const std::pair<const char*, const char*> roh[] = {
      {"DE", "Deutschland"}, {"AT", "Österreich"}, {"CH", "Schweiz"},     {"FR", "Frankreich"},
      {"IT", "Italien"},     {"ES", "Spanien"},    {"NL", "Niederlande"}, {"BE", "Belgien"},
      {"LU", "Luxemburg"},   {"PL", "Polen"},      {"GR", "Griechenland"}, {"TR", "Türkei"},
      {"RU", "Russland"}};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [code, name] : roh) out.emplace_back(code, i18n::gettext(name));
  return out;
}

util::Json laender_auswahl() {
  std::vector<std::string> codes;
  auto dazu = [&](std::string_view c) {
    // A code present in both sources is listed once, at its first place.
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.emplace_back(c);
  };
  for (const auto& l : laender::LAENDER) dazu(l.code);
  const auto uebersetzt = land_namen();
  // Russia is not an invoice country but stays selectable as the seat
  for (const auto& [code, name] : uebersetzt) dazu(code);
  const bool deutsch = i18n::aktuell() == "de";
  std::vector<std::pair<std::string, std::string>> eintraege;
  for (const auto& c : codes) {
    std::string name;
    for (const auto& [code, n] : uebersetzt)
      if (code == c) name = n;
    // Countries outside land_namen have names in German or English only, so a French interface
    // shows them in English.
    if (name.empty()) name = laender::name(c, deutsch ? "de" : "en");
    eintraege.emplace_back(c, name);
  }
  std::stable_sort(eintraege.begin(), eintraege.end(), [](const auto& a, const auto& b) {
    // Germany comes first; the names decide only between two other countries.
    if ((a.first == "DE") != (b.first == "DE")) return a.first == "DE";
    return util::casefold(a.second) < util::casefold(b.second);
  });
  util::Json out = util::Json::array();
  for (const auto& [code, name] : eintraege) out.push_back(util::Json{{"kennung", code}, {"name", name}});
  return out;
}

util::Json fuer_vorlagen(const config::Settings&) {
  util::Json arten = util::Json::array();
  const auto namen = art_namen();
  const auto beschreibungen = art_beschreibungen();
  for (std::size_t i = 0; i < namen.size(); ++i)
    arten.push_back(util::Json{{"kennung", namen[i].first}, {"name", namen[i].second},
                               {"beschreibung", i < beschreibungen.size() ? beschreibungen[i].second : ""}});
  return util::Json{{"arten", arten}, {"laender", laender_auswahl()}};
}

// The match is exact: "fr" gives FR, but "fr-CH" and "en" both fall back to DE.
std::string land_je_sprache(std::string_view sprache) {
  static const std::pair<const char*, const char*> tab[] = {{"de", "DE"}, {"fr", "FR"}, {"it", "IT"},
                                                            {"es", "ES"}, {"pl", "PL"}, {"el", "GR"},
                                                            {"tr", "TR"}, {"ru", "RU"}};
  for (const auto& [sp, land] : tab)
    if (sprache == sp) return land;
  return "DE";
}

std::int64_t garantie_vorgabe(std::string_view land) {
  // Case and outer blanks don't matter: " es " also gives 36 months.
  return upper_ascii(trim(land)) == "ES" ? 36 : GARANTIE_VORGABE;
}

std::string steuerstatus(const config::Settings& s) { return s.profil.steuerstatus(); }

bool steuerstatus_fehlt(const config::Settings& s) {
  // Private use never needs a tax status, so an undecided one counts as missing only for the other
  // kinds.
  return s.profil.steuerstatus() == "unbestimmt" && art_abbilden(s.profil.art()) != "privat";
}

// An undecided status counts as charging VAT; only "kleinunternehmer" turns it off.
bool ust_rechnen(const config::Settings& s) { return s.profil.steuerstatus() != "kleinunternehmer"; }

std::vector<std::pair<Datum, std::string>> verlauf(const config::Settings& s) {
  std::vector<std::pair<Datum, std::string>> out;
  for (const auto& e : s.profil.steuerstatus_verlauf()) out.emplace_back(e.ab(), e.status());
  // Without a stored history the single status stands in as its one entry, provided it is a real
  // choice and its date parses. Otherwise the result is empty.
  if (out.empty() && ist_wahl(s.profil.steuerstatus())) {
    if (auto seit = Datum::parse(s.profil.steuerstatus_seit())) out.emplace_back(*seit, s.profil.steuerstatus());
  }
  // status_am and steuerstatus_setzen rely on ascending dates. Being stable, the sort leaves
  // entries of the same day in stored order, so the later stored one wins in status_am.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The last entry starting on or before the day wins. With entries from 2023-01-01 and 2024-01-01,
// the day 2023-12-31 gets the first, and 2022-12-31 gets nullopt.
std::optional<std::string> status_am(const config::Settings& s, Datum tag) {
  std::optional<std::string> out;
  for (const auto& [ab, st] : verlauf(s))
    if (ab <= tag) out = st;
  return out;
}

void steuerstatus_setzen(config::Settings& s, std::string_view status, std::string_view since,
                         std::optional<Datum> heute) {
  if (!ist_wahl(status)) throw ProfilError(i18n::gettext("Bitte wählen Sie Ihren Steuerstatus."));
  auto e = verlauf(s);
  // Compared with the single current status, not with the last history entry.
  const bool changed = status != s.profil.steuerstatus();
  Datum datum;
  // Without a readable date, a change or a first entry starts today, while confirming the same
  // status keeps its present start.
  if (auto d = Datum::parse(since)) datum = *d;
  else if (changed || e.empty()) datum = heute ? *heute : lokal_heute();
  else datum = e.back().first;
  auto fehler = [](const Datum& d) {
    return ProfilError(i18n::formatieren(i18n::gettext("Ein Wechsel muss nach dem letzten Eintrag liegen, dem %(datum)s."),
                                         util::Json{{"datum", deutsch(d)}}));
  };
  const std::string st(status);
  // A sole entry has nothing before it, so a different status with an earlier date replaces it
  // instead of being refused.
  if (changed && e.size() == 1 && datum < e[0].first) {
    e = {{datum, st}};
  } else if (changed && !e.empty() && datum == e.back().first) {
    // A second change on the same day overwrites the first, so no two entries share that date.
    e.back() = {datum, st};
  } else if (changed || e.empty()) {
    if (!e.empty() && datum < e.back().first) throw fehler(e.back().first);
    e.emplace_back(datum, st);
  } else {
    // The same status again only moves the start of the last entry, which must stay after the one
    // before. With 2022-01-01 and 2024-01-01 stored, 2023-05-01 is accepted and 2022-01-01 throws.
    if (e.size() > 1 && datum <= e[e.size() - 2].first) throw fehler(e[e.size() - 2].first);
    e.back() = {datum, st};
  }
  // The date checks that throw lie above, so a refused change leaves the settings as they were.
  // From here history, status and date must be set together to agree.
  std::vector<config::SteuerstatusEintrag> neu;
  for (const auto& [ab, x] : e) neu.emplace_back(ab, x);
  s.profil.set_steuerstatus_verlauf(std::move(neu));
  s.profil.set_steuerstatus(st);
  s.profil.set_steuerstatus_seit(datum.iso());
}

config::Settings& anwenden(config::Settings& s, std::string_view art, const util::Json& antworten,
                           std::optional<Datum> heute) {
  auto antwort = [&](const char* key) -> std::string {
    // A missing, non-text or blank answer becomes empty text, which below means that the setting
    // stays as it is.
    if (!antworten.is_object() || !antworten.contains(key) || !antworten[key].is_string()) return {};
    return trim(antworten[key].get<std::string>());
  };
  s.profil.set_art(art_abbilden(art));
  // Once a history exists the tax answers are ignored, since writing only the single fields would
  // put them out of step with it.
  const bool hat_verlauf = !s.profil.steuerstatus_verlauf().empty();
  if (!hat_verlauf) {
    const std::string st = antwort("steuerstatus");
    if (ist_wahl(st)) {
      // Must be worked out before set_steuerstatus, after which the two would always be equal. An
      // unchanged status that already has a date keeps it.
      const bool anders = st != s.profil.steuerstatus() || s.profil.steuerstatus_seit().empty();
      s.profil.set_steuerstatus(st);
      if (anders) s.profil.set_steuerstatus_seit((heute ? *heute : lokal_heute()).iso());
    }
    // A readable date in the answers overrides today's date set above, and also applies when the
    // status was chosen earlier.
    if (auto seit = Datum::parse(antwort("steuerstatus_seit")); seit && ist_wahl(s.profil.steuerstatus()))
      s.profil.set_steuerstatus_seit(seit->iso());
  }
  s.profil.set_fertig(true);
  if (const std::string land = upper_ascii(antwort("land")); !land.empty()) {
    s.profil.set_land(land);
    // Answering the country also resets the warranty months, replacing any value set before.
    s.profil.set_garantie_monate(garantie_vorgabe(land));
  }
  if (const std::string firma = antwort("company"); !firma.empty()) {
    std::vector<std::string> namen;
    std::size_t start = 0;
    // The bound includes the end of the text: in "A," the second piece starts at 2, the length,
    // where substr still returns an empty piece, which is dropped.
    while (start <= firma.size()) {
      const auto komma = firma.find(',', start);
      const auto teil = trim(std::string_view(firma).substr(start, komma == std::string::npos ? std::string::npos : komma - start));
      if (!teil.empty()) namen.push_back(teil);
      if (komma == std::string::npos) break;
      start = komma + 1;
    }
    // An answer of nothing but commas keeps the names already stored.
    if (!namen.empty()) s.company.set_names(std::move(namen));
  }
  if (const std::string vat = antwort("vat_id"); !vat.empty()) s.company.set_vat_id(vat);
  if (const std::string sb = antwort("steuerberater"); !sb.empty()) {
    s.email.set_to_address(sb);
    // The default recipient name is filled in only where none is set, so a chosen name survives a
    // new address.
    if (trim(s.email.to_name()).empty()) s.email.set_to_name(i18n::gettext("Buchhaltung"));
  }
  if (const std::string sp = antwort("sprache"); !sp.empty()) s.oberflaeche.set_sprache(i18n::gueltig(sp));
  return s;
}

}  // namespace fendrel::profil
