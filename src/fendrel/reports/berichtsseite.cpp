/*
 * Supplies the reports page: lists the written Markdown reports with key figures, reads one,
 * writes reports anew and gives the yearly statement of income and expenses. Report texts come
 * from files below the reports folder, while the figures beside them are counted from the database
 * during the call. lesen finds its file through pfad_von and has neu_bauen rewrite texts that lack
 * the currency mark. The statement needs no files: einnahmen_ausgaben picks the year for
 * euer_jahr, and euer_abgleich and euer_dahinter go into detail on the same statement.
 */
#include "fendrel/reports/berichtsseite.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/steuerstatus.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/reports/euer.hpp"
#include "fendrel/reports/generate.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"

namespace fendrel::berichtsseite {

namespace fs = std::filesystem;
using util::Json;
using namespace fendrel::reports;

namespace {

// euer_abgleich compares this with the stored note, so it must match that text letter for letter;
// otherwise payment dates set automatically would count as recorded payments.
constexpr const char* AUTO_NOTIZ = "automatisch beim Status „Bezahlt“ gesetzt";

// Last change of the file in local time, or null when the file cannot be queried, for instance
// because it is gone since the listing.
Json stempel(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return nullptr;
  return util::lokale_zeit("%d.%m.%Y %H:%M", st.st_mtime);
}

std::string letzter(const std::string& name) {
  const auto p = name.find_last_of('/');
  return p == std::string::npos ? name : name.substr(p + 1);
}

// Keeps two file names out of the listing, in whichever subfolder they lie. pfad_von does not ask
// this, so they can still be opened by name.
bool ignoriert(const std::string& name) {
  const auto l = letzter(name);
  return l == "quittungen.md" || l == "receipts.md";
}

bool im_monatsordner(const std::string& name) {
  const auto ordner = fs::path(name).parent_path().filename().string();
  return ordner == MONATSORDNER || ordner == ALTER_MONATSORDNER;
}

std::string zwei(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Every Markdown file below the reports folder as "/"-separated relative path, in path order.
std::vector<std::string> dateien(const config::Settings& settings) {
  std::vector<std::string> out;
  std::error_code ec;
  const auto wurzel = settings.reports_dir();
  if (!fs::is_directory(wurzel, ec)) return out;
  // With the error code passed along, a folder that cannot be read ends the walk instead of
  // throwing, and the files found so far are still listed.
  for (auto it = fs::recursive_directory_iterator(wurzel, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".md") continue;
    auto rel = it->path().lexically_relative(wurzel).generic_string();
    if (!ignoriert(rel)) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Type codes by direction, income first. A type with neither direction is in neither set, and the
// callers then leave it out of their sums.
std::pair<std::set<std::string>, std::set<std::string>> richtungen(db::Connection& conn) {
  std::set<std::string> ein, aus;
  for (const auto& t : typkatalog(conn)) {
    if (t.richtung == "EINNAHME") ein.insert(t.kennung);
    if (t.richtung == "AUSGABE") aus.insert(t.kennung);
  }
  return {ein, aus};
}

// Figures keyed by "YYYY-MM", which liste copies into the entry of that month's report. No capture
// boundary is applied here, unlike in standardkennzahlen.
Json monatszahlen(db::Connection& conn, const std::map<std::string, Json>& uebergaben) {
  const auto [ein, aus] = richtungen(conn);
  Json out = Json::object();
  for (const auto& m : available_months(conn)) {
    std::int64_t belege = 0, e = 0, a = 0;
    for (const auto& [typ, s] : totals_by_type(conn, m, "EUR")) {
      if (ein.count(typ)) e += s.gross_cents;
      if (aus.count(typ)) a += s.gross_cents;
    }
    // The number of documents needs a query of its own, since the sums above cover EUR only and
    // this one asks for no currency. The pattern for May 2024 is "2024-05-%", so a date without a
    // day is not counted.
    belege = conn.scalar("SELECT COUNT(*) FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " +
                             std::string(BETRIEBLICH_FILTER) + " AND e.document_date LIKE ?",
                         {m + "-%"})
                 .as_int();
    Json ws = Json::array();
    for (const auto& w : currency_summary(conn, m))
      ws.push_back({{"waehrung", w.waehrung},
                    {"einnahmen", w.einnahmen},
                    {"ausgaben", w.ausgaben},
                    {"ust_aus", w.ust_aus},
                    {"ust_ein", w.ust_ein}});
    out[m] = {{"belege", belege},
              {"einnahmen_cents", e},
              {"ausgaben_cents", a},
              {"uebergeben", uebergaben.count(m) ? uebergaben.at(m) : Json(nullptr)},
              {"waehrungen", ws}};
  }
  return out;
}

// Each key must equal the schluessel of a standard report: liste looks the figures up by it and
// gives null for a report it finds no key for.
Json standardkennzahlen(db::Connection& conn, const config::Settings& settings) {
  const auto ab = erfassung::grenze(conn, settings);
  const auto summen = totals_by_type(conn, std::nullopt, "EUR", ab);
  const auto [ein, aus] = richtungen(conn);
  std::int64_t saldo = 0;
  // Income adds, expense subtracts and types with neither direction count nothing: 11900 income
  // and 2380 expense give 9520.
  for (const auto& [typ, s] : summen) saldo += ein.count(typ) ? s.gross_cents : aus.count(typ) ? -s.gross_cents : 0;
  auto typ = [&](const char* t) {
    auto it = summen.find(t);
    return Json{{"anzahl", it == summen.end() ? 0 : it->second.count},
                {"cents", it == summen.end() ? 0 : it->second.gross_cents}};
  };
  const auto offen = unpaid_invoices(conn, settings, ab);
  const auto ueberfaellig = std::count_if(offen.begin(), offen.end(), [](const auto& r) { return r.overdue; });
  Json ust = nullptr;
  if (profil::ust_rechnen(settings)) {
    const auto [a, r, b] = ust_dreiteilung(conn, summen);
    ust = Json{{"cents", a - r - b}};
  }
  return {{"uebersicht", {{"cents", saldo}}},
          {"eingangsrechnungen", typ("INCOMING_INVOICE")},
          {"ausgangsrechnungen", typ("OUTGOING_INVOICE")},
          {"umsatzsteuer", ust},
          {"offene-rechnungen", {{"anzahl", offen.size()}, {"ueberfaellig", ueberfaellig}}}};
}

// Each month brings its year, its quarter and itself, and the set lets only the first of equal
// values through. Months 2024-05 and 2024-02, in that order, give 2024, 2024-Q2, 2024-05, 2024-Q1,
// 2024-02.
Json zeitraumauswahl(db::Connection& conn, const config::Settings& settings) {
  auto monate = available_months(conn, erfassung::grenze(conn, settings));
  std::reverse(monate.begin(), monate.end());
  Json out = Json::array();
  std::set<std::string> schon;
  for (const auto& m : monate) {
    const auto jahr = m.substr(0, 4);
    const auto q = jahr + "-Q" + std::to_string((std::stoi(m.substr(5, 2)) - 1) / 3 + 1);
    for (const auto& w : {jahr, q, m})
      if (schon.insert(w).second) out.push_back({{"wert", w}, {"name", zeitraum_text(w)}});
  }
  return out;
}

// The per-currency summary the header sums count: the whole stock from the
// capture boundary for the standard overview, a named period without it.
std::optional<Json> summen(db::Connection& conn, const config::Settings& settings, const std::string& name) {
  std::optional<std::string> period, ab;
  if (name == "uebersicht.md") {
    ab = erfassung::grenze(conn, settings);
  } else if (auto z = zeitraum_aus(name)) {
    period = z;
  } else {
    return std::nullopt;
  }
  const bool ust = profil::ust_rechnen(settings);
  Json out = Json::array();
  for (const auto& w : currency_summary(conn, period, ab)) {
    // Currencies stay apart as entries of their own, since their amounts cannot be added; the
    // label names the currency only when it is not EUR.
    auto label = [&](const std::string& text) {
      return w.waehrung == "EUR" ? text : text + " (" + w.waehrung + ")";
    };
    out.push_back({{"name", label(i18n::gettext("Einnahmen brutto"))}, {"cents", w.einnahmen}, {"waehrung", w.waehrung}});
    out.push_back({{"name", label(i18n::gettext("Ausgaben brutto"))}, {"cents", w.ausgaben}, {"waehrung", w.waehrung}});
    if (ust) {
      out.push_back({{"name", label(i18n::gettext("Ausgangs-USt"))}, {"cents", w.ust_aus}, {"waehrung", w.waehrung}});
      out.push_back({{"name", label(i18n::gettext("Vorsteuer"))}, {"cents", w.ust_ein}, {"waehrung", w.waehrung}});
    }
  }
  return out;
}

// Null for names that do not begin with "uebersicht" and for overviews without a single amount, so
// the reader has one test for nothing to show. The boundary is used only when the name gives no
// period.
Json kategorien(db::Connection& conn, const config::Settings& settings, const std::string& name) {
  if (letzter(name).rfind("uebersicht", 0) != 0) return nullptr;
  std::optional<std::string> period = zeitraum_aus(name), ab;
  if (!period) ab = erfassung::grenze(conn, settings);
  const auto summen = totals_by_type(conn, period, "EUR", ab);
  Json out = Json::array();
  std::int64_t groesste = 0;
  for (const auto& t : typkatalog(conn)) {
    auto it = summen.find(t.kennung);
    // A type whose gross adds up to zero gets no row, which also keeps groesste above zero
    // whenever there are rows.
    if (it == summen.end() || it->second.gross_cents == 0) continue;
    groesste = std::max(groesste, std::abs(it->second.gross_cents));
    out.push_back({{"label", i18n::gettext(t.name)},
                   {"anzahl", it->second.count},
                   {"brutto", it->second.gross_cents},
                   {"netto", it->second.net_cents},
                   {"richtung", t.richtung == "EINNAHME" ? "ein" : "aus"}});
  }
  if (out.empty()) return nullptr;
  // Share of the largest amount in percent, with one decimal place: 3333 of 10000 is 333.3,
  // rounded to 333, then 33.3. The base is the largest absolute value, not the total, so the
  // shares need not add up to 100, and a negative sum gives a negative share.
  for (auto& k : out)
    k["anteil"] = groesste == 0 ? 0.0
                                : std::round(static_cast<double>(k["brutto"].get<std::int64_t>()) * 1000.0 /
                                             static_cast<double>(groesste)) /
                                      10.0;
  return out;
}

// Null marks a line for which no VAT is shown; 0 would be a real amount.
Json euer_zeile(const euer::Posten& p, bool ust) {
  return {{"schluessel", p.schluessel},
          {"name", p.name},
          {"cents", p.cents},
          {"anzahl", p.anzahl},
          {"ust_cents", ust ? Json(p.ust_cents) : Json(nullptr)}};
}

}  // namespace

// Expects heute_in as YYYY-MM-DD. The last month and the last quarter step back over the turn of
// the year: on 2025-01-15 the four periods are 2024-12, 2025-01, 2024-Q4 and 2025.
Json schnellzeitraeume(const std::optional<std::string>& heute_in) {
  const auto heute = heute_in ? *heute_in : util::heute_iso();
  const int j = std::stoi(heute.substr(0, 4)), m = std::stoi(heute.substr(5, 2));
  const int lm_j = m == 1 ? j - 1 : j, lm = m == 1 ? 12 : m - 1;
  const int q = (m - 1) / 3 + 1;
  const int lq_j = q == 1 ? j - 1 : j, lq = q == 1 ? 4 : q - 1;
  return Json::array({{{"name", i18n::gettext("Letzter Monat")}, {"zeitraum", std::to_string(lm_j) + "-" + zwei(lm)}},
                      {{"name", i18n::gettext("Dieser Monat")}, {"zeitraum", std::to_string(j) + "-" + zwei(m)}},
                      {{"name", i18n::gettext("Letztes Quartal")},
                       {"zeitraum", std::to_string(lq_j) + "-Q" + std::to_string(lq)}},
                      {{"name", i18n::gettext("Dieses Jahr")}, {"zeitraum", std::to_string(j)}}});
}

// rest starts with the files found; the standard reports are taken out first, and what is left is
// sorted into months, other periods and the remainder. Without a connection the lists are still
// built, but carry no figures.
Json liste(const config::Settings& settings, db::Connection* conn, const std::map<std::string, Json>& uebergaben) {
  auto rest = dateien(settings);
  const auto wurzel = settings.reports_dir();
  Json kennzahlen = conn ? standardkennzahlen(*conn, settings) : Json::object();
  Json standard = Json::array();
  bool etwas = false;
  // A standard report is listed even when its file has not been written yet; "erzeugt" is then
  // null.
  for (const auto& b : BERICHTE()) {
    const std::string datei(b.datei);
    Json erzeugt = nullptr;
    if (auto it = std::find(rest.begin(), rest.end(), datei); it != rest.end()) {
      erzeugt = stempel(wurzel / datei);
      rest.erase(it);
      etwas = true;
    }
    standard.push_back({{"name", datei},
                        {"schluessel", std::string(b.schluessel)},
                        {"titel", i18n::gettext(b.titel)},
                        {"beschreibung", i18n::gettext(b.beschreibung)},
                        {"erzeugt", erzeugt},
                        {"kennzahl", kennzahlen.contains(std::string(b.schluessel))
                                         ? kennzahlen[std::string(b.schluessel)]
                                         : Json(nullptr)}});
  }
  Json monate = Json::array(), zeitraeume = Json::array(), weitere = Json::array();
  const Json zahlen = conn ? monatszahlen(*conn, uebergaben) : Json::object();
  for (const auto& name : rest) {
    if (bericht_nach_datei(name)) continue;  // an older name of a standard report
    const auto t = titel_fuer(name);
    Json e{{"name", name}, {"titel", t.titel}, {"zeitraum", t.zeitraum ? Json(*t.zeitraum) : Json(nullptr)},
           {"erzeugt", stempel(wurzel / name)}};
    if (t.zeitraum && im_monatsordner(name)) {
      // The figures are merged straight into the entry, so a key of monatszahlen that equals
      // "name", "titel", "zeitraum" or "erzeugt" would overwrite it. A month without figures
      // leaves the entry without these keys.
      if (zahlen.contains(*t.zeitraum))
        for (const auto& [k, v] : zahlen[*t.zeitraum].items()) e[k] = v;
      monate.push_back(e);
    } else if (t.zeitraum) {
      zeitraeume.push_back(e);
    } else {
      weitere.push_back(e);
    }
  }
  // Sorts as text, newest first. It fits only lists whose entries have a period; in weitere that
  // field is null and could not be read as text. Letters sort above digits, so 2024-Q1 comes
  // before 2024-12, and the bare 2024 comes after both.
  auto absteigend = [](Json& v) {
    std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) {
      return a["zeitraum"].get<std::string>() > b["zeitraum"].get<std::string>();
    });
  };
  absteigend(monate);
  absteigend(zeitraeume);
  // Files in weitere alone do not count as reports being there.
  etwas = etwas || !monate.empty() || !zeitraeume.empty();
  return {{"standard", standard},
          {"monate", monate},
          {"zeitraeume", zeitraeume},
          {"weitere", weitere},
          {"schnell", schnellzeitraeume()},
          {"auswahl", conn ? zeitraumauswahl(*conn, settings) : Json::array()},
          {"etwas_da", etwas},
          {"nummernkonflikte", conn ? rechnungen::nummernkonflikte::liste(*conn) : Json::array()}};
}

// Turns a name from the caller into a file below the reports folder, or nothing. Both paths are
// resolved first, so ".." and links are judged by where they lead: "../x.md" gives a relative path
// that begins with ".." and is refused. An absolute name replaces the folder when the two are
// joined and then meets the same test.
std::optional<fs::path> pfad_von(const config::Settings& settings, const std::string& name) {
  // A zero byte would end the path early in system calls, so the file opened could differ from the
  // name checked.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const auto wurzel = fs::weakly_canonical(settings.reports_dir(), ec);
  if (ec) return std::nullopt;
  const auto pfad = fs::weakly_canonical(settings.reports_dir() / fs::path(name), ec);
  if (ec) return std::nullopt;
  const auto rel = pfad.lexically_relative(wurzel);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  if (!fs::is_regular_file(pfad, ec)) return std::nullopt;
  return pfad;
}

std::optional<Json> lesen(db::Connection& conn, const config::Settings& settings, const std::string& name,
                          const HtmlVon& html_von) {
  // A standard report is written anew when read: issuing an invoice or
  // importing a statement changes it, and what the page shows is never stale.
  if (const auto* b = bericht_nach_datei(name); b && name == b->datei) generate_one(conn, settings, b->schluessel);
  // Looked up only after the rewriting above, so a standard report that had no file yet is found.
  auto pfad = pfad_von(settings, name);
  if (!pfad) return std::nullopt;
  auto text = util::try_read_file(*pfad);
  if (!text) return std::nullopt;
  // A text without the mark is written anew. The new file may lie elsewhere than the one asked
  // for, so the path is set again before reading; if that read fails, the earlier text is still
  // shown.
  if (text->find(WAEHRUNGSMARKE) == std::string::npos) {
    if (neu_bauen(conn, settings, name)) {
      // A rebuilt month report lands at the top of the folder under its period.
      if (auto z = zeitraum_aus(name); z && !bericht_nach_datei(name)) pfad = settings.reports_dir() / (*z + ".md");
      else if (const auto* b = bericht_nach_datei(name)) pfad = settings.reports_dir() / std::string(b->datei);
      if (auto neu = util::try_read_file(*pfad)) text = neu;
    }
  }
  const auto t = titel_fuer(name);
  const auto [erzeugt, koerper] = kopf_trennen(*text);
  Json standard = Json::array();
  for (const auto& b : BERICHTE()) {
    std::error_code ec;
    standard.push_back({{"name", std::string(b.datei)},
                        {"titel", i18n::gettext(b.titel)},
                        {"da", fs::is_regular_file(settings.reports_dir() / std::string(b.datei), ec)}});
  }
  Json kat = nullptr;
  // The categories are an extra: a database error here leaves them null, and the report is still
  // returned.
  try {
    kat = kategorien(conn, settings, name);
  } catch (const db::DbFehler&) {
  }
  const auto s = summen(conn, settings, name);
  return Json{{"name", name},
              {"gruppe", t.gruppe},
              {"titel", t.titel},
              {"zeitraum", t.zeitraum ? Json(*t.zeitraum) : Json(nullptr)},
              {"zeitraum_text", t.zeitraum ? zeitraum_text(*t.zeitraum) : ""},
              {"erzeugt", erzeugt ? Json(*erzeugt) : Json(nullptr)},
              {"html", html_von ? html_von(koerper) : koerper},
              {"summen", s ? *s : Json(nullptr)},
              {"kategorien", kat},
              {"standard", standard}};
}

// Blank input means all standard reports. A period is checked before anything is written; the
// check gives back nothing that is used, so it can stop the run only by throwing.
std::string erzeugen(db::Connection& conn, const config::Settings& settings, const std::string& zeitraum_in) {
  const auto zeitraum = util::strip(zeitraum_in);
  if (!zeitraum.empty()) {
    zeitraum_pruefen(zeitraum);
    generate_period(conn, settings, zeitraum);
    return i18n::formatieren(i18n::gettext("Bericht für %(zeitraum)s erzeugt."), {{"zeitraum", zeitraum}});
  }
  generate_all(conn, settings);
  return i18n::gettext("Alle Standardberichte erzeugt.");
}

// Writes the report behind a name anew and returns the name of the result, or nothing when the
// name is neither a standard report nor holds a period. The period 2024-05 gives "2024-05.md"
// without a folder, so the result can differ from the name passed in.
std::optional<std::string> neu_bauen(db::Connection& conn, const config::Settings& settings, const std::string& name) {
  if (const auto* b = bericht_nach_datei(name)) return generate_one(conn, settings, b->schluessel);
  if (auto z = zeitraum_aus(name)) {
    generate_period(conn, settings, *z);
    return *z + ".md";
  }
  return std::nullopt;
}

Json einnahmen_ausgaben(db::Connection& conn, std::optional<int> gefragt, const config::Settings& settings,
                        const geschaeft::Auswahl& wahl) {
  std::vector<int> jahre;
  // The table may not exist, and a query on it would then fail. The descending order makes the
  // first entry the latest year.
  if (conn.table_exists("buchungen"))
    for (const auto& z : conn.query("SELECT DISTINCT CAST(substr(buchungsdatum, 1, 4) AS INTEGER) FROM buchungen "
                                    "WHERE length(buchungsdatum) >= 4 ORDER BY 1 DESC"))
      jahre.push_back(static_cast<int>(z[0].as_int()));
  int jahr = std::stoi(util::heute_iso().substr(0, 4));
  // A year asked for counts only if it has bookings. With bookings in 2022 and 2024, a request for
  // 2023 gives 2024; with none at all it is the current year, whatever was asked.
  if (gefragt && std::find(jahre.begin(), jahre.end(), *gefragt) != jahre.end()) jahr = *gefragt;
  else if (!jahre.empty()) jahr = jahre.front();
  Json out = euer_jahr(conn, jahr, settings, wahl);
  Json jahre_json = Json::array();
  for (int j : jahre) jahre_json.push_back(j);
  out["jahre"] = jahre_json;
  return out;
}

Json euer_jahr(db::Connection& conn, int jahr, const config::Settings& settings, const geschaeft::Auswahl& wahl) {
  // what belongs to other businesses, read once for the figures and the checks
  const auto fremd = geschaeft::fremde(conn, wahl);
  const auto b = euer::bericht(conn, jahr, &settings, &wahl, &fremd);
  // The tax status of the chosen business decides here, not the one in the settings.
  const bool ust = wahl.ust;
  auto zeilen = [&](const std::vector<euer::Posten>& v, bool mit_ust) {
    Json out = Json::array();
    for (const auto& p : v) out.push_back(euer_zeile(p, mit_ust));
    return out;
  };
  Json hinweise = Json::array();
  if (const auto w = euer::profile_widerspruch(settings); !w.empty()) hinweise.push_back(w);
  for (const auto& h : euer::hinweise(b, ust ? "ust" : "kleinunternehmer")) hinweise.push_back(h);
  const auto grenzen = steuerstatus::fuer_anzeige(conn, settings, util::heute_iso());
  // The closing sentence is added only after at least one finding, since it would otherwise stand
  // alone.
  if (!grenzen["befunde"].empty()) {
    for (const auto& f : grenzen["befunde"]) hinweise.push_back(f["text"]);
    if (!grenzen["satz"].get<std::string>().empty()) hinweise.push_back(grenzen["satz"]);
  }
  const auto doppelt = geschaeft::nur_eigene(fremd, euer_zeilen::moegliche_doppelquellen(conn, jahr)).size();
  if (doppelt > 0)
    hinweise.push_back(i18n::formatieren(
        i18n::ngettext("%(n)s eingeordnete Abbuchung passt zu einem Beleg mit „Bezahlt am“ von Hand. Beide zählen, "
                       "bis Sie am Beleg entscheiden: dieselbe Zahlung (Zuordnen) oder zwei Ausgaben.",
                       "%(n)s eingeordnete Abbuchungen passen zu Belegen mit „Bezahlt am“ von Hand. Beide zählen, "
                       "bis Sie am Beleg entscheiden: dieselbe Zahlung (Zuordnen) oder zwei Ausgaben.",
                       static_cast<unsigned long>(doppelt)),
        {{"n", doppelt}}));
  for (const auto& w : geschaeft::nur_eigene(fremd, euer_zeilen::widersprueche(conn, jahr)))
    hinweise.push_back(w["hinweis"]);
  Json elster = Json::array();
  for (const auto& h : euer::elster_hinweis()) elster.push_back(h);
  Json monate = Json::array();
  for (const auto& m : b.monate) monate.push_back({{"monat", m.monat}, {"ein", m.ein}, {"aus", m.aus}});
  // The lines of privat_und_auslagen go out without VAT even for a business that has it;
  // euer_dahinter likewise leaves it out for private keys.
  return {{"jahr", jahr},
          {"profil", geschaeft::wahl_json(settings, wahl)},
          {"monate", monate},
          {"leer", b.leer()},
          {"einnahmen", zeilen(b.einnahmen, ust)},
          {"ausgaben", zeilen(b.ausgaben, ust)},
          {"ohne_beleg", zeilen(b.ohne_beleg, ust)},
          {"privat_und_auslagen", zeilen(b.privat_und_auslagen, false)},
          {"auslagen_als_ausgabe", b.auslagen_als_ausgabe},
          {"einnahmen_cents", b.einnahmen_cents()},
          {"ausgaben_cents", b.ausgaben_cents()},
          {"ueberschuss_cents", b.ueberschuss_cents()},
          {"ust_einnahmen_cents", ust ? Json(b.ust_einnahmen_cents()) : Json(nullptr)},
          {"ust_ausgaben_cents", ust ? Json(b.ust_ausgaben_cents()) : Json(nullptr)},
          {"offene_belege", b.offene_belege},
          {"offene_cents", b.offene_cents},
          {"hinweise", hinweise},
          {"elster_hinweis", elster}};
}

// Sets the incoming invoices dated in the year against their payments. An invoice counts as paid
// when its payment date was corrected with a note other than AUTO_NOTIZ, when a booking points to
// it or when it has an entry in zahlungsanteile. The year is that of the document, not of the
// payment.
Json euer_abgleich(db::Connection& conn, int jahr, const config::Settings& settings,
                   const geschaeft::Auswahl& wahl) {
  std::string bezahlt = "EXISTS (SELECT 1 FROM corrections c WHERE c.document_id = d.id AND c.scope = 'extraction' "
                        "AND c.field_name = 'payment_date' AND COALESCE(c.corrected_value, '') != '' AND "
                        "COALESCE(c.note, '') != ?)";
  // Naming a missing table would make the whole query fail, so each further sign of payment is
  // added only when its table exists.
  if (conn.table_exists("buchungen"))
    bezahlt += " OR EXISTS (SELECT 1 FROM buchungen b WHERE b.document_id = d.id)";
  if (conn.table_exists("zahlungsanteile"))
    bezahlt += " OR EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = d.id)";
  // The inner query marks each invoice with 1 for paid or 0, so SUM(p) counts the paid ones and
  // the CASE adds up the gross of the rest: 11900 paid, 5000 and 2380 unpaid give 3, 1 and 7380.
  // AUTO_NOTIZ is the first value because its placeholder stands in the SELECT list, ahead of the
  // year.
  auto z = conn.query_one(
      "SELECT COUNT(*), COALESCE(SUM(p), 0), COALESCE(SUM(CASE WHEN p = 0 THEN brutto END), 0) FROM (SELECT CASE WHEN " +
          bezahlt + " THEN 1 ELSE 0 END AS p, COALESCE(e.gross_amount_cents, 0) AS brutto FROM dok_aktiv d JOIN "
                    "extractions e ON e.document_id = d.id WHERE " + BETRIEBLICH_FILTER +
          " AND e.document_type = 'INCOMING_INVOICE' AND substr(e.document_date, 1, 4) = ? AND (" +
          geschaeft::beleg_sql(conn, wahl, "d.id") + "))",
      {AUTO_NOTIZ, std::to_string(jahr)});
  const auto b = euer::bericht(conn, jahr, &settings, &wahl);
  const auto* bank = b.zeile("bank_ausgang");
  // An aggregate without GROUP BY gives one row even over no documents, so z can be dereferenced.
  const auto n = (*z)[0].as_int(), mit = (*z)[1].as_int();
  return {{"jahr", jahr},
          {"rechnungen", n},
          {"mit_zahlung", mit},
          {"ohne_zahlung", n - mit},
          {"ohne_zahlung_cents", (*z)[2].as_int()},
          {"abbuchungen_ohne_beleg", bank ? bank->anzahl : 0},
          {"abbuchungen_cents", bank ? bank->cents : 0}};
}

// Lists the single items behind one line of the statement. Their amounts come from euer::dahinter;
// the queries here only add the details to show, one query for each item.
Json euer_dahinter(db::Connection& conn, int jahr, const std::string& schluessel, const config::Settings& settings,
                   const geschaeft::Auswahl& wahl) {
  const auto d = euer::dahinter(conn, jahr, schluessel, &settings, &wahl);
  const bool privat = schluessel.rfind("privat_", 0) == 0 || schluessel == "auslagen" || schluessel == "erstattungen";
  const bool ust = wahl.ust && !privat;
  Json belege = Json::array(), buchungen = Json::array(), kasse = Json::array(), anlagen = Json::array();
  // The party of an income document is its customer, of any other its supplier.
  const auto einnahmetypen = zahlungsposten::typen_mit_richtung(conn, "EINNAHME");
  // The list starts with an empty text so that it is valid SQL even without any income type; two
  // types give ('', ?, ?).
  std::string einnahme = "(''";
  for (std::size_t i = 0; i < einnahmetypen.size(); ++i) einnahme += ", ?";
  einnahme += ")";
  const std::string partei = "CASE WHEN e.document_type IN " + einnahme +
                             " THEN COALESCE(NULLIF(e.customer, ''), e.supplier, '') ELSE "
                             "COALESCE(NULLIF(e.supplier, ''), e.customer, '') END";
  auto beleg_angaben = [&](std::int64_t id) {
    auto z = conn.query_one("SELECT COALESCE(e.document_date, ''), COALESCE(e.invoice_number, ''), " + partei +
                                ", d.file_name FROM documents d LEFT JOIN extractions e ON e.document_id = d.id "
                                "WHERE d.id = ?",
                            [&] {
                              // The types fill the placeholders of partei, which stands in the
                              // SELECT list, so they must come before the id.
                              std::vector<db::Wert> w(einnahmetypen.begin(), einnahmetypen.end());
                              w.emplace_back(id);
                              return w;
                            }());
    // An item whose document is not found still gets a row with empty texts, so its amount does
    // not drop out of the list.
    if (!z) return Json{{"id", id}, {"datum", ""}, {"nummer", ""}, {"partei", ""}, {"datei", ""}};
    return Json{{"id", id}, {"datum", (*z)[0].as_text()}, {"nummer", (*z)[1].as_text()},
                {"partei", (*z)[2].as_text()}, {"datei", (*z)[3].as_text()}};
  };
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  for (const auto& e : d.posten) {
    // Each kind has a list of its own, because the ids come from different tables and the same
    // number can occur in several.
    switch (e.art) {
      case euer::Einzelposten::Art::beleg: {
        auto b = beleg_angaben(e.id);
        b["cents"] = e.cents;
        b["ust_cents"] = ust ? Json(e.ust_cents) : Json(nullptr);
        belege.push_back(std::move(b));
        break;
      }
      case euer::Einzelposten::Art::buchung: {
        // The LEFT JOIN keeps a booking whose account is not found; its account name is then
        // empty.
        auto z = conn.query_one("SELECT b.buchungsdatum, COALESCE(b.gegenpartei, ''), COALESCE(b.zweck, ''), "
                                "COALESCE(k.bezeichnung, '') FROM buchungen b LEFT JOIN konten k ON k.id = b.konto_id "
                                "WHERE b.id = ?",
                                {e.id});
        buchungen.push_back({{"id", e.id},
                             {"datum", z ? (*z)[0].as_text() : ""},
                             {"gegenpartei", z ? (*z)[1].as_text() : ""},
                             {"zweck", z ? (*z)[2].as_text() : ""},
                             {"konto", z ? (*z)[3].as_text() : ""},
                             {"beleg", opt(e.document_id)},
                             {"cents", e.cents}});
        break;
      }
      case euer::Einzelposten::Art::kasse: {
        auto z = conn.query_one("SELECT datum, text FROM kasse_bewegungen WHERE id = ?", {e.id});
        kasse.push_back({{"id", e.id},
                         {"datum", z ? (*z)[0].as_text() : ""},
                         {"text", z ? (*z)[1].as_text() : ""},
                         {"cents", e.cents}});
        break;
      }
      case euer::Einzelposten::Art::anlage: {
        auto z = conn.query_one("SELECT bezeichnung, anschaffung FROM anlagegueter WHERE id = ?", {e.id});
        anlagen.push_back({{"id", e.id},
                           {"bezeichnung", z ? (*z)[0].as_text() : ""},
                           {"anschaffung", z ? (*z)[1].as_text() : ""},
                           {"beleg", opt(e.document_id)},
                           {"cents", e.cents}});
        break;
      }
    }
  }
  return {{"jahr", jahr},
          {"schluessel", schluessel},
          {"zeile", d.zeile ? euer_zeile(*d.zeile, ust) : Json(nullptr)},
          {"belege", belege},
          {"buchungen", buchungen},
          {"kasse", kasse},
          {"anlagen", anlagen}};
}

}  // namespace fendrel::berichtsseite
