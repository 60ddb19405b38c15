/*
 * Measures recorded net income in cents against two yearly limits and turns a reached one into a
 * German finding with a stable key. The database functions only load payments and the preview;
 * befunde_aus does the sums and asks vorjahresbefund and jahresbefund, so the rules can be run
 * without a database. pruefe then drops what the settings silence, and fuer_anzeige packs the rest
 * as JSON. The key links both directions: quittieren stores it in the settings, pruefe filters by
 * it, and wieder_anzeigen removes it again.
 */
#include "fendrel/finance/steuerstatus.hpp"
#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/values/steuerregel.hpp"

namespace fendrel::steuerstatus {

namespace {

// A limit in cents that holds from year `ab` until the next entry of its table takes over.
struct Stufe {
  int ab;
  std::int64_t cents;
};
// Entries must stay in ascending year order, because nachschlagen keeps the last one that matches.
constexpr Stufe VORJAHRESGRENZE[] = {{2020, 2200000}, {2025, 2500000}};
constexpr Stufe JAHRESGRENZE[] = {{2025, 10000000}};

// The limit in force in `jahr`, or nothing before the first entry: in VORJAHRESGRENZE 2024 gives
// 2200000, 2025 gives 2500000 and 2019 gives no limit, hence no finding.
template <std::size_t N>
std::optional<std::int64_t> nachschlagen(const Stufe (&tabelle)[N], int jahr) {
  std::optional<std::int64_t> g;
  for (const auto& s : tabelle)
    if (s.ab <= jahr) g = s.cents;
  return g;
}

// "25.000,00 €"
std::string euro(std::int64_t cents) {
  std::string vorzeichen = cents < 0 ? "-" : "";
  // Negating the smallest int64 would overflow, so the value is shifted by one before the sign
  // change and corrected in unsigned arithmetic: -5 becomes 4, then 5.
  const std::uint64_t a = cents < 0 ? static_cast<std::uint64_t>(-(cents + 1)) + 1 : static_cast<std::uint64_t>(cents);
  auto ganz = std::to_string(a / 100);
  std::string gruppiert;
  for (std::size_t i = 0; i < ganz.size(); ++i) {
    // A dot goes in wherever the digits still to come are a multiple of three: "25000" gets it at
    // i = 2, giving "25.000". Testing i first keeps "250" from starting with a dot.
    if (i && (ganz.size() - i) % 3 == 0) gruppiert += '.';
    gruppiert += ganz[i];
  }
  char rest[4];
  std::snprintf(rest, sizeof rest, "%02u", static_cast<unsigned>(a % 100));
  return vorzeichen + gruppiert + "," + rest + " €";
}

// Needs a full YYYY-MM-DD text; substr throws when the text ends before the day.
std::string datum_de(const std::string& iso) { return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4); }

// Income of year j is held against the limit of status year j + 1, the year whose taxation it
// decides: 2024 is already measured with the 2025 entry. `vorschau` is only carried along and
// never decides whether there is a finding.
std::optional<Befund> vorjahresbefund(int j, std::int64_t umsatz, std::int64_t vorschau) {
  auto l = vorjahresgrenze(j + 1);
  if (!l) return std::nullopt;
  util::Json w = {{"jahr", std::to_string(j)}, {"grenze", euro(*l)}, {"folgejahr", std::to_string(j + 1)},
                  {"betrag", euro(umsatz)}};
  Befund b{j, VORJAHR, "", umsatz, *l, std::to_string(j + 1) + "-01-01", "", vorschau};
  // Strictly above: income of exactly the limit still counts as a warning.
  if (umsatz > *l) {
    b.stufe = UEBERSCHRITTEN;
    b.text = i18n::formatieren(
        i18n::gettext("Ihre erfassten Einnahmen %(jahr)s liegen über %(grenze)s. Gilt das auch für den Gesamtumsatz "
                      "nach § 19 UStG, gilt ab 01.01.%(folgejahr)s die Regelbesteuerung, Rechnungen dann mit "
                      "Umsatzsteuer."),
        w);
  } else if (umsatz * 100 >= *l * VORWARNUNG_PROZENT) {
    // Percentages are compared by cross-multiplying whole cents, which avoids rounding: with a
    // limit of 25.000 € the warning starts at exactly 20.000 €.
    b.stufe = VORWARNUNG;
    b.text = i18n::formatieren(
        i18n::gettext("Ihre erfassten Einnahmen %(jahr)s liegen bei %(betrag)s. Liegt der Gesamtumsatz nach § 19 "
                      "UStG über %(grenze)s, gilt ab 01.01.%(folgejahr)s die Regelbesteuerung."),
        w);
  } else {
    return std::nullopt;
  }
  return b;
}

// Adds the payments up in the order given, so they must come in date order for the reported day to
// be the one on which the limit was crossed.
std::optional<Befund> jahresbefund(int j, const std::vector<Zahlung>& zahlungen, std::int64_t extra,
                                   std::int64_t vorschau, const std::string& heute) {
  auto l = jahresgrenze(j);
  if (!l) return std::nullopt;
  std::int64_t summe = 0;
  util::Json w = {{"jahr", std::to_string(j)}, {"grenze", euro(*l)}};
  for (const auto& z : zahlungen) {
    summe += z.netto_cents;
    // Returns at the first crossing, so the reported sum ends with that payment and later ones
    // neither raise nor lower it.
    if (summe > *l) {
      w["datum"] = datum_de(z.datum);
      return Befund{j, JAHR, UEBERSCHRITTEN, summe, *l, z.datum,
                    i18n::formatieren(i18n::gettext("Mit der Zahlung vom %(datum)s liegen Ihre erfassten Einnahmen "
                                                    "%(jahr)s über %(grenze)s. Gilt das auch für den Gesamtumsatz nach "
                                                    "§ 19 UStG, gilt ab diesem Umsatz die Regelbesteuerung; die "
                                                    "Umsätze davor bleiben steuerfrei."),
                                      w),
                    vorschau};
    }
  }
  // Recorded payments alone are within the limit here, so only the extra amount can cross it. No
  // payment date exists for that, so today stands in as the day of effect.
  if (extra != 0 && summe + extra > *l)
    return Befund{j, JAHR, UEBERSCHRITTEN, summe + extra, *l, heute,
                  i18n::formatieren(i18n::gettext("Mit dieser Rechnung lägen Ihre erfassten Einnahmen %(jahr)s über "
                                                  "%(grenze)s. Gilt das auch für den Gesamtumsatz nach § 19 UStG, gilt "
                                                  "ab diesem Umsatz die Regelbesteuerung; die Umsätze davor bleiben "
                                                  "steuerfrei."),
                                    w),
                  vorschau};
  // The extra amount counts towards the warning too. The day of effect stays empty because the
  // limit has not been crossed yet.
  if ((summe + extra) * 100 >= *l * VORWARNUNG_PROZENT) {
    w["betrag"] = euro(summe + extra);
    return Befund{j, JAHR, VORWARNUNG, summe + extra, *l, "",
                  i18n::formatieren(i18n::gettext("Ihre erfassten Einnahmen %(jahr)s liegen bei %(betrag)s. Liegt "
                                                  "der Gesamtumsatz nach § 19 UStG über %(grenze)s, gilt die "
                                                  "Regelbesteuerung sofort, ab dem Umsatz, der die Grenze "
                                                  "überschreitet."),
                                    w),
                  vorschau};
  }
  return std::nullopt;
}

std::vector<Zahlung> zahlungen(db::Connection& conn, int jahr) {
  std::vector<Zahlung> out;
  for (const auto& z : zahlungsposten::einnahmen_verlauf(conn, jahr)) out.push_back({z.datum, z.netto_cents()});
  return out;
}

}  // namespace

// Gives for example "steuergrenze-2025-jahr-vorwarnung". Since year and level are part of the key,
// dismissing a warning does not hide the later finding that the limit was exceeded.
std::string Befund::schluessel() const {
  return std::string(PRAEFIX) + std::to_string(jahr) + "-" + grenze + "-" + stufe;
}

std::optional<std::int64_t> vorjahresgrenze(int statusjahr) { return nachschlagen(VORJAHRESGRENZE, statusjahr); }
std::optional<std::int64_t> jahresgrenze(int jahr) { return nachschlagen(JAHRESGRENZE, jahr); }

std::optional<std::string> steuergrund(db::Connection& conn, std::int64_t document_id) {
  // Without this check the query would fail on a database whose table lacks the column.
  if (!conn.column_exists("extractions", "steuergrund")) return std::nullopt;
  auto w = conn.scalar("SELECT steuergrund FROM extractions WHERE document_id = ?", {document_id});
  if (w.is_null() || w.as_text().empty()) return std::nullopt;
  return w.as_text();
}

std::string reverse_charge_hinweis(const config::Settings& settings, const std::optional<std::string>& grund) {
  // An absent reason compares unequal to the constant and so also yields the empty text.
  if (settings.profil.steuerstatus() != "kleinunternehmer" || grund != steuerregel::REVERSE_CHARGE) return "";
  return i18n::gettext(
      "Reverse Charge: Die Umsatzsteuer auf diese Leistung schulden Sie als Empfänger (§ 13b UStG), auch als "
      "Kleinunternehmer (§ 13b Abs. 8 UStG). Sie ist an das Finanzamt abzuführen.");
}

std::string kein_rat() {
  return i18n::gettext(
      "fendrel wertet nur die erfassten Einnahmen aus und trennt die Ausnahmen des § 19 Abs. 2 UStG nicht. Ob die "
      "Grenze erreicht ist, klärt Ihre Steuerberatung; fendrel stellt nichts um, den Steuerstatus setzen Sie in den "
      "Einstellungen.");
}

std::vector<Befund> befunde_aus(const std::vector<Zahlung>& dieses, const std::vector<Zahlung>& vorjahr,
                                std::int64_t vorschau, const std::string& heute, std::int64_t extra) {
  // `heute` must begin with the year in digits; std::stoi throws otherwise.
  const int y = std::stoi(heute.substr(0, 4));
  std::int64_t u = 0, u1 = 0;
  for (const auto& z : dieses) u += z.netto_cents;
  for (const auto& z : vorjahr) u1 += z.netto_cents;
  std::vector<Befund> out;
  // Last year matters only if it went over, since that decides the present status; a mere warning
  // about a finished year is dropped. No preview is passed for it.
  if (auto b = vorjahresbefund(y - 1, u1, 0); b && b->stufe == UEBERSCHRITTEN) out.push_back(*b);
  // This year's income is tested twice: here for next year's status, without the extra amount, and
  // below against the current-year limit, with it.
  if (auto b = vorjahresbefund(y, u, vorschau)) out.push_back(*b);
  if (auto b = jahresbefund(y, dieses, extra, vorschau, heute)) out.push_back(*b);
  return out;
}

std::vector<Befund> befunde(db::Connection& conn, const std::string& heute, std::int64_t extra) {
  const int y = std::stoi(heute.substr(0, 4));
  return befunde_aus(zahlungen(conn, y), zahlungen(conn, y - 1), zahlungsposten::offene_einnahmen_cents(conn, y),
                     heute, extra);
}

std::vector<Befund> pruefe(db::Connection& conn, const config::Settings& settings, const std::string& heute,
                           std::int64_t extra) {
  // Leaves before any database read when the firm has another tax status or has switched the hints
  // off.
  if (settings.profil.steuerstatus() != "kleinunternehmer" || settings.profil.grenzhinweise_aus()) return {};
  const auto& aus = settings.oberflaeche.ausgeblendete_hinweise();
  std::vector<Befund> out;
  for (auto& b : befunde(conn, heute, extra))
    if (std::find(aus.begin(), aus.end(), b.schluessel()) == aus.end()) out.push_back(std::move(b));
  return out;
}

util::Json fuer_anzeige(db::Connection& conn, const config::Settings& settings, const std::string& heute) {
  util::Json liste = util::Json::array();
  for (const auto& b : pruefe(conn, settings, heute))
    liste.push_back({{"schluessel", b.schluessel()},
                     {"grenze", b.grenze},
                     {"stufe", b.stufe},
                     {"text", b.text},
                     {"vorschau_cents", b.vorschau_cents}});
  // The disclaimer accompanies findings only; with none, the sentence is empty.
  return {{"befunde", liste}, {"satz", liste.empty() ? "" : kein_rat()}};
}

bool ist_grenzschluessel(std::string_view schluessel) {
  // Searching backwards from position 0 tests for the prefix at the very start only.
  if (schluessel.rfind(PRAEFIX, 0) != 0 || schluessel.size() > 64) return false;
  for (char c : schluessel)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

void quittieren(const std::filesystem::path& data_dir, const std::string& schluessel, bool nie_wieder) {
  // Checked before the settings are touched, because the list is shared with other dismissed hints
  // and a foreign key must not get into it.
  if (!ist_grenzschluessel(schluessel)) throw GrenzFehler(i18n::gettext("Das ist kein Grenzhinweis."));
  config::update_settings(data_dir, [&](config::Settings& s) {
    auto liste = s.oberflaeche.ausgeblendete_hinweise();
    // Acknowledging the same finding twice leaves one entry.
    if (std::find(liste.begin(), liste.end(), schluessel) == liste.end()) liste.push_back(schluessel);
    s.oberflaeche.set_ausgeblendete_hinweise(liste);
    // A false `nie_wieder` leaves the switch as it is, so a single acknowledgement does not turn
    // general hints back on.
    if (nie_wieder) s.profil.set_grenzhinweise_aus(true);
  });
}

void wieder_anzeigen(config::Settings& settings) {
  settings.profil.set_grenzhinweise_aus(false);
  std::vector<std::string> rest;
  // Keeps the keys without the prefix, so other dismissed hints stay dismissed. Only the object
  // passed in is changed here.
  for (const auto& k : settings.oberflaeche.ausgeblendete_hinweise())
    if (k.rfind(PRAEFIX, 0) != 0) rest.push_back(k);
  settings.oberflaeche.set_ausgeblendete_hinweise(rest);
}

}  // namespace fendrel::steuerstatus
