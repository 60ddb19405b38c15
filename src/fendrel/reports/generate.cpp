/*
 * Turns the bookkeeping queries into German Markdown and stores the results below the reports
 * directory. The text functions build a string from a shared header and tables. The functions that
 * return a path or file name choose where it goes and replace the file atomically. For the VAT
 * report, rate rows grouped by the query become a settlement per currency, with reverse charge and
 * discount corrections added. The tables of current and former file names drive writing, lookup
 * and clean-up alike. The closing functions go the other way, from a file name or a finished text
 * back to title, period and time of writing, so header layout and file names must stay in step
 * with them.
 */
#include "fendrel/reports/generate.hpp"

#include <algorithm>
#include <set>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/core/typlabels.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/reports/euer.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/values/pruefgruende.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::reports {

namespace fs = std::filesystem;

namespace {

// Stands in for the VAT table wherever the tax status allows no VAT figures. It has no trailing
// newline, so the places that use it add their own.
constexpr const char* KLEINUNTERNEHMER_SATZ =
    "_Kein Ausweis: Steuerstatus Kleinunternehmer (§ 19 UStG). Eigene Rechnungen weisen keine Umsatzsteuer aus, und "
    "die Umsatzsteuer auf Eingangsrechnungen ist kein Vorsteuerabzug, sondern Teil der Ausgaben. Deshalb bleibt die "
    "Zahl hier weg._";

// Former reports without a successor. They are only deleted; unlike the names in ALTE_DATEIEN they
// do not resolve to a current report.
const std::vector<std::string_view>& ENTFALLEN() {
  static const std::vector<std::string_view> v{"quittungen.md", "receipts.md"};
  return v;
}

// Title, time of writing, the capture limit when one applies, the marker.
std::string kopf(const std::string& titel, const std::optional<std::string>& ab) {
  // kopf_trennen reads this layout back: the title must be the first line, and the time line must
  // keep its opening words and the form "05.03.2024 14:30". A change here needs the same change in
  // the pattern there.
  std::string out = "# " + titel + "\n\n_Erzeugt am " + util::lokale_zeit("%d.%m.%Y %H:%M") +
                    ". Nur geprüfte Dokumente (ohne Duplikate)._\n\n";
  // This line stays in the body when kopf_trennen takes the header off, because only the title and
  // the time line are dropped.
  if (ab && !ab->empty()) out += "_Erfasst ab " + fmt_date(*ab) + "._\n\n";
  return out + std::string(WAEHRUNGSMARKE) + "\n\n";
}

// The German sentence of a stored review reason (files stay German), or the code.
std::string grund_text(const std::string& code) {
  // A linear search through the table of reasons. A code it does not hold comes back unchanged, so
  // the reader still sees something in the reason column.
  for (const auto& [k, satz] : pruefgruende::PRUEFGRUENDE)
    if (k == code) return std::string(satz);
  return code;
}

// An unknown status is passed through as it is stored rather than hidden.
std::string status_text(const std::string& status) {
  if (status == "NEEDS_REVIEW") return "Zur Prüfung";
  if (status == "FAILED") return "Fehlgeschlagen";
  if (status == "PROCESSED") return "Verarbeitet";
  if (status == "PENDING") return "Offen";
  return status;
}

// Without settings no tax status is known, and VAT is then shown.
bool ust_zeigen(const config::Settings* settings) { return !settings || profil::ust_rechnen(*settings); }

// Falls back to the raw type code when there is no label for it.
std::string typ_label(std::string_view typ) {
  if (auto l = typlabels::type_label(typ)) return std::string(*l);
  return std::string(typ);
}

// The directories are created first, so a first run works without a prepared reports directory.
void schreiben(const fs::path& pfad, const std::string& text) {
  fs::create_directories(pfad.parent_path());
  util::write_atomic(pfad, text);
}

// Builds one complete section with its own header, so an overview in several currencies repeats
// title and time for each of them. Amounts are never added across currencies.
std::string ueberblick_einer_waehrung(db::Connection& conn, const std::vector<Typ>& typen,
                                      const std::optional<std::string>& period, const std::string& waehrung,
                                      const config::Settings* settings, const std::optional<std::string>& ab) {
  // Period, currency and capture limit all act in this query; the loop below only picks from its
  // result, keyed by type code.
  const auto summen = totals_by_type(conn, period, waehrung, ab);
  std::string out = kopf("Finanzübersicht" + (period ? " " + *period : std::string(" (gesamt)")) + " [" + waehrung +
                             "]",
                         ab);
  std::vector<std::vector<std::string>> zeilen;
  // The catalogue sets the order of the rows. A type without documents gets no row, and a total
  // whose type is not in the catalogue does not appear.
  for (const auto& t : typen) {
    if (ohne_finanzwirkung(t)) continue;
    auto it = summen.find(t.kennung);
    if (it == summen.end()) continue;
    const auto& s = it->second;
    zeilen.push_back({t.name, std::to_string(s.count), fmt_cents(s.net_cents, waehrung),
                      fmt_cents(s.vat_cents, waehrung), fmt_cents(s.gross_cents, waehrung)});
  }
  out += table({"Kategorie", "Anzahl", "Netto", "USt", "Brutto"}, zeilen, {1, 2, 3, 4}) + "\n\n## Umsatzsteuer\n\n";
  if (ust_zeigen(settings)) {
    // The split works on the totals already read, so the VAT table and the category table rest on
    // the same figures. With 19000 cents of output VAT, 3800 from invoices and 700 from receipts
    // the difference is 14500 cents.
    const auto [aus, ein_rechnungen, ein_belege] = ust_dreiteilung(conn, summen);
    out += table({"", "Betrag"},
                 {{"Ausgangs-USt (Ausgangsrechnungen)", fmt_cents(aus, waehrung)},
                  {"Vorsteuer (Eingangsrechnungen)", fmt_cents(ein_rechnungen, waehrung)},
                  {"Vorsteuer (Belege/Quittungen)", fmt_cents(ein_belege, waehrung)},
                  {"**USt-Differenz (Ausgang minus Vorsteuer)**",
                   "**" + fmt_cents(aus - ein_rechnungen - ein_belege, waehrung) + "**"}},
                 {1}) +
           "\n";
  } else {
    out += std::string(KLEINUNTERNEHMER_SATZ) + "\n";
  }
  // This query takes neither period nor currency, so the list is the same in each section of an
  // overview.
  const auto ausgeschlossen = excluded_documents(conn);
  if (!ausgeschlossen.empty()) {
    std::vector<std::vector<std::string>> z;
    for (const auto& r : ausgeschlossen) {
      std::vector<std::string> gruende;
      // Reasons are stored as a JSON array of codes. Text that does not parse must not stop the
      // report: the document keeps its row, just without those reasons. Elements that are not
      // strings are skipped.
      try {
        for (const auto& g : util::Json::parse(r["review_reasons"].as_text()))
          if (g.is_string()) gruende.push_back(grund_text(g.get<std::string>()));
      } catch (const std::exception&) {
      }
      // Outside the try block, so a duplicate is named even when the stored reasons cannot be
      // read.
      if (!r["duplicate_of"].is_null()) gruende.push_back("Duplikat von #" + r["duplicate_of"].as_text());
      std::string grund;
      for (const auto& g : gruende) grund += (grund.empty() ? "" : ", ") + g;
      z.push_back({"#" + r["id"].as_text(), r["file_name"].as_text(), status_text(r["status"].as_text()), grund});
    }
    out += "\n## Nicht einbezogen (Prüfung erforderlich)\n\n" + table({"ID", "Datei", "Status", "Grund"}, z) + "\n";
  }
  return out;
}

}  // namespace

// The order here is the order in which generate_all writes. A new entry also needs its own branch
// in bauen, because a key not handled there yields the report of unpaid invoices. Titles and
// descriptions are only marked for translation here; titel_fuer translates the title on use.
const std::vector<Bericht>& BERICHTE() {
  static const std::vector<Bericht> v{
      {"uebersicht", "uebersicht.md", i18n::vormerken("Finanzübersicht"),
       i18n::vormerken("Einnahmen, Ausgaben und Umsatzsteuer über alle geprüften Belege.")},
      {"eingangsrechnungen", "eingangsrechnungen.md", i18n::vormerken("Eingangsrechnungen"),
       i18n::vormerken("Alle Rechnungen von Lieferanten, mit Summen.")},
      {"ausgangsrechnungen", "ausgangsrechnungen.md", i18n::vormerken("Ausgangsrechnungen"),
       i18n::vormerken("Alle Rechnungen an Kunden, mit Summen.")},
      {"umsatzsteuer", "umsatzsteuer.md", i18n::vormerken("Umsatzsteuer"),
       i18n::vormerken("Netto und Steuer je Steuersatz und Kategorie.")},
      {"offene-rechnungen", "offene-rechnungen.md", i18n::vormerken("Offene Rechnungen"),
       i18n::vormerken("Unbezahlt und überfällig, mit Fälligkeit.")},
  };
  return v;
}

// Former file names with the key of the report that replaced them. The table serves two ends:
// bericht_nach_datei resolves an old name through it, and alte_entfernen deletes the files it
// lists.
const std::vector<std::pair<std::string_view, std::string_view>>& ALTE_DATEIEN() {
  static const std::vector<std::pair<std::string_view, std::string_view>> v{
      {"overview.md", "uebersicht"},
      {"incoming_invoices.md", "eingangsrechnungen"},
      {"outgoing_invoices.md", "ausgangsrechnungen"},
      {"vat_report.md", "umsatzsteuer"},
      {"unpaid_invoices.md", "offene-rechnungen"}};
  return v;
}

std::string monatsname(int monat) {
  return std::string(datumstext::monatsname(monat));
}

// Accepts "2024", "2024-03" and "2024-Q1", and throws for "2024-13", "2024-Q5" or a year outside
// 2000 to 2099. After it returns, callers may rely on the fixed positions of year and month in the
// string.
void zeitraum_pruefen(const std::string& period) {
  static const util::Regex form(R"(^20\d{2}(-(0[1-9]|1[0-2])|-Q[1-4])?$)");
  if (!form.fullmatch(period))
    throw ZeitraumFehler(i18n::gettext(
        "Diesen Zeitraum gibt es nicht. Gemeint ist ein Monat, ein Quartal oder ein Jahr."));
}

// Splits the VAT totals by the direction of each type. The test for INCOMING_INVOICE must come
// before the one for AUSGABE, otherwise invoices could fall in with the receipts. Types with
// another direction count in none of the three sums.
std::tuple<std::int64_t, std::int64_t, std::int64_t> ust_dreiteilung(db::Connection& conn,
                                                                     const std::map<std::string, TypSumme>& totals) {
  std::int64_t aus = 0, ein_rechnungen = 0, ein_belege = 0;
  for (const auto& t : typkatalog(conn)) {
    auto it = totals.find(t.kennung);
    if (it == totals.end()) continue;
    if (t.richtung == "EINNAHME") aus += it->second.vat_cents;
    else if (t.kennung == "INCOMING_INVOICE") ein_rechnungen += it->second.vat_cents;
    else if (t.richtung == "AUSGABE") ein_belege += it->second.vat_cents;
  }
  return {aus, ein_rechnungen, ein_belege};
}

std::string generate_overview(db::Connection& conn, const std::optional<std::string>& period,
                              const std::optional<std::string>& currency, const config::Settings* settings,
                              const std::optional<std::string>& ab) {
  const auto typen = typkatalog(conn);
  // With a fixed currency the result is the bare section, without the notice on number conflicts.
  if (currency) return ueberblick_einer_waehrung(conn, typen, period, *currency, settings, ab);
  auto ws = currencies(conn, period, ab);
  // An empty data set still gives a readable report with zero sums instead of an empty file.
  if (ws.empty()) ws = {"EUR"};
  std::string out;
  // numbers issued twice on two devices come before any figure
  if (const auto konflikt = rechnungen::nummernkonflikte::hinweis(conn); !konflikt.empty())
    out += "> **Nummernkonflikt:** " + konflikt + "\n\n";
  for (const auto& w : ws) {
    // Compares addresses to recognise the first currency, which works only while the loop variable
    // is a reference; a copy would never be equal.
    if (&w != &ws.front()) out += "\n";
    out += ueberblick_einer_waehrung(conn, typen, period, w, settings, ab);
  }
  return out;
}

std::string generate_type_report(db::Connection& conn, const std::string& typ,
                                 const std::optional<std::string>& period, const std::optional<std::string>& ab,
                                 const config::Settings* settings) {
  const auto typen = typkatalog(conn);
  // A type missing from the catalogue keeps its code as the heading and has no direction, so its
  // table shows the supplier column.
  std::string name = typ, richtung;
  for (const auto& t : typen)
    if (t.kennung == typ) {
      name = t.name;
      richtung = t.richtung;
    }
  std::string out = kopf(name + (period ? " " + *period : std::string()), ab);
  const auto rows = documents_of_type(conn, typ, period, ab);
  if (rows.empty()) return out + "_Keine Dokumente._\n";
  // Income is listed by customer, everything else by supplier. The payment dates need settings;
  // without them the map passed on is empty.
  out += document_table(rows, richtung == "EINNAHME" ? "customer" : "supplier",
                        settings ? bezahlt_am(conn, *settings, rows) : std::map<std::int64_t, std::string>{}) +
         "\n";
  // Sums are kept per currency because cents of different currencies cannot be added. The map also
  // gives the closing lines a fixed order by currency code.
  struct Summe {
    std::int64_t netto = 0, ust = 0, brutto = 0, n = 0;
  };
  std::map<std::string, Summe> je;
  for (const auto& r : rows) {
    auto& s = je[r["currency"].as_text()];
    s.netto += r["net_amount_cents"].as_int();
    s.ust += r["vat_amount_cents"].as_int();
    s.brutto += r["gross_amount_cents"].as_int();
    ++s.n;
  }
  for (const auto& [w, s] : je)
    out += "\n**Summen " + w + ":** Netto " + fmt_cents(s.netto, w) + " · USt " + fmt_cents(s.ust, w) + " · Brutto " +
           fmt_cents(s.brutto, w) + " (" + std::to_string(s.n) + " Dokumente)\n";
  return out;
}

// Covers one calendar month: a table for each income or expense type that has documents, then the
// VAT per currency. The capture limit is not applied here; the queries get no such bound.
std::string generate_month(db::Connection& conn, const std::string& month, const config::Settings* settings) {
  zeitraum_pruefen(month);
  // The form is already checked, so seven characters mean either "2024-03" or "2024-Q1", and
  // position 5 tells them apart. The length test has to come first, since "2024" has no position
  // 5.
  if (month.size() != 7 || month[5] == 'Q')  // a year or a quarter is no month
    throw ZeitraumFehler(i18n::gettext("Gemeint ist ein Monat in der Form JJJJ-MM."));
  const auto typen = typkatalog(conn);
  // From "2024-03" the part after the hyphen, "03", becomes 3 and then the month's name.
  std::string out = kopf("Monatsbericht " + monatsname(std::stoi(month.substr(5))) + " " + month.substr(0, 4),
                         std::nullopt);
  for (const auto& t : typen) {
    // Types that are neither income nor expense are left out of the monthly report.
    if (t.richtung != "EINNAHME" && t.richtung != "AUSGABE") continue;
    const auto rows = documents_of_type(conn, t.kennung, month, std::nullopt);
    if (rows.empty()) continue;
    out += "## " + t.name + "\n\n" +
           document_table(rows, t.richtung == "EINNAHME" ? "customer" : "supplier",
                          settings ? bezahlt_am(conn, *settings, rows) : std::map<std::int64_t, std::string>{}) +
           "\n\n";
    out += "**Summe:** " + currency_sums(rows) + "\n\n";
    // the sources under an income table: what the month's revenue was computed from
    if (t.richtung == "EINNAHME") out += sources_footer(rows) + "\n\n";
  }
  out += "## Umsatzsteuer\n\n";
  // Leaves before the VAT query when the tax status shows no VAT; the type tables above stay in
  // the report.
  if (!ust_zeigen(settings)) return out + KLEINUNTERNEHMER_SATZ + "\n";
  auto ws = currencies(conn, month, std::nullopt);
  if (ws.empty()) ws = {"EUR"};
  std::vector<std::vector<std::string>> z;
  for (const auto& w : ws) {
    // Invoices and receipts are split by the helper but shown here as one input VAT figure.
    const auto [aus, ein_rechnungen, ein_belege] = ust_dreiteilung(conn, totals_by_type(conn, month, w, std::nullopt));
    z.push_back({w, fmt_cents(aus, w), fmt_cents(ein_rechnungen + ein_belege, w),
                 fmt_cents(aus - ein_rechnungen - ein_belege, w)});
  }
  return out + table({"Währung", "Ausgangs-USt", "Vorsteuer", "Differenz"}, z, {1, 2, 3}) + "\n";
}

int umsatz_19_jahr(db::Connection& conn, const std::optional<std::string>& period,
                   const std::optional<std::string>& ab) {
  // The year is the first four characters, whatever the form: "2024", "2024-03" and "2024-Q3" all
  // give 2024.
  if (period && period->size() >= 4) return std::stoi(period->substr(0, 4));
  const auto monate = available_months(conn, ab);
  // Without a period the last entry of the available months decides, and the current year only
  // when there is none.
  return std::stoi(monate.empty() ? util::heute_iso().substr(0, 4) : monate.back().substr(0, 4));
}

std::int64_t umsatz_19(db::Connection& conn, const config::Settings& settings, const geschaeft::Auswahl& wahl,
                       int jahr) {
  // The income of the year's EÜR, by payment and net of any VAT; a refund
  // from the tax office is no turnover.
  const auto b = euer::bericht(conn, jahr, &settings, &wahl);
  // An item of 11900 cents with 1900 cents of VAT in it adds 10000.
  std::int64_t cents = 0;
  for (const auto& p : b.einnahmen)
    if (p.schluessel != "ust_erstattung") cents += p.cents - p.ust_cents;
  return cents;
}

// Positive means tax to pay, negative a refund. A discount granted lowers the tax on own sales,
// while a discount taken lowers the input VAT and so is added back. With 19000 output, 1900
// reverse charge, 190 granted, 3800 input, 1900 reverse charge deducted and 76 taken, the result
// is 15086 cents.
std::int64_t UstAbrechnung::zahllast() const {
  return ausgang + rc_steuer - skonto_gewaehrt - vorsteuer - rc_vorsteuer + skonto_gezogen;
}

// Settles one currency from rows that vat_by_rate has already grouped; rows in other currencies
// are skipped. `bedingung` is inserted into the discount query as SQL text, so it must be a
// complete condition over the aliases used there, without placeholders of its own, and must choose
// the same business as `zeilen`. `abzug` tells whether input VAT may be deducted.
UstAbrechnung ust_abrechnung(db::Connection& conn, const std::vector<db::Zeile>& zeilen, const std::string& waehrung,
                             const std::optional<std::string>& period, const std::optional<std::string>& ab,
                             bool abzug, const std::string& bedingung) {
  std::map<std::string, std::string> richtung;
  for (const auto& t : typkatalog(conn)) richtung[t.kennung] = t.richtung;
  UstAbrechnung u;
  for (const auto& r : zeilen) {
    if (r["currency"].as_text() != waehrung) continue;
    // A type missing from the catalogue reads as an empty direction here and is handled on the
    // expense side.
    const bool ein = richtung[r["document_type"].as_text()] == "EINNAHME";
    if (ein) {
      u.ausgang += r["vat_cents"].as_int();
    } else if (r["fall"].as_text() == "13b") {
      // The recipient owes the VAT at the German standard rate and, when
      // entitled, deducts the same amount.
      const auto netto = r["net_cents"].as_int();
      // Only the net amount of such a row counts; the VAT is worked out from it and the row's own
      // VAT column is not read.
      u.rc_netto += netto;
      // Rounds to the nearest cent in whole numbers. Integer division cuts towards zero, so the
      // added half must carry the sign of the amount: 1003 gives 19107 / 100 = 191, and -1003
      // gives -191.
      u.rc_steuer += (netto * 19 + (netto < 0 ? -50 : 50)) / 100;
    } else {
      (r["document_type"].as_text() == "INCOMING_INVOICE" ? u.vorsteuer_rechnungen : u.vorsteuer_belege) +=
          r["vat_cents"].as_int();
    }
  }
  // With deduction the two reverse charge amounts cancel out; without it the tax stays owed. A net
  // amount of 10000 cents adds 0 in the first case and 1900 in the second.
  u.rc_vorsteuer = abzug ? u.rc_steuer : 0;
  // Must run before the sum below, so that no input VAT reaches the amount to pay when deduction
  // is not allowed.
  if (!abzug) u.vorsteuer_rechnungen = u.vorsteuer_belege = 0;
  u.vorsteuer = u.vorsteuer_rechnungen + u.vorsteuer_belege;
  // A discount corrects the VAT of the period in which it is taken.
  if (conn.table_exists("skonto") && conn.column_exists("skonto", "vorsteuer_cents")) {
    // Only discounts with the status 'gezogen' count. A missing or empty currency is treated as
    // EUR, and the condition stands in brackets so that an OR inside it cannot widen the other
    // filters.
    std::string sql = "SELECT e.document_type, COALESCE(SUM(s.vorsteuer_cents), 0) FROM skonto s JOIN dok_aktiv d ON "
                      "d.id = s.document_id JOIN extractions e ON e.document_id = d.id WHERE " +
                      std::string(BETRIEBLICH_FILTER) + " AND s.status = 'gezogen' AND COALESCE(NULLIF(e.currency, ''), 'EUR') = ? AND (" + bedingung + ")";
    // The placeholders are filled by position: currency first, then the values of the period, then
    // those of the capture limit. Clauses and values have to be appended in the same order.
    std::vector<db::Wert> params{db::Wert(waehrung)};
    auto [frag, p] = period_clause(period);
    if (!frag.empty()) {
      // The shared period clause filters by document date, but here the payment date counts: an
      // invoice from March whose discount is taken in April corrects April. The 15 is the length
      // of the replaced column name, and the loop ends because the new name does not contain the
      // old one.
      for (std::size_t pos; (pos = frag.find("e.document_date")) != std::string::npos;)
        frag.replace(pos, 15, "s.gezahlt_am");
      sql += " AND " + frag;
      params.insert(params.end(), p.begin(), p.end());
    }
    const auto [grenze, gp] = ab_clause(ab);
    // The capture limit is appended as it comes, without the swap to the payment date.
    if (!grenze.empty()) {
      sql += " AND " + grenze;
      params.insert(params.end(), gp.begin(), gp.end());
    }
    for (const auto& z : conn.query(sql + " GROUP BY 1", params)) {
      // The type's direction tells a discount granted to a customer from one taken from a
      // supplier. The latter is counted only with deduction, since otherwise there is no input VAT
      // to correct.
      if (richtung[z[0].as_text()] == "EINNAHME") u.skonto_gewaehrt += z[1].as_int();
      else if (abzug) u.skonto_gezogen += z[1].as_int();
    }
  }
  return u;
}

namespace {

// The VAT of one business (everything when `b` is empty) under its status.
std::string ust_eines_geschaefts(db::Connection& conn, const std::optional<std::string>& period,
                                 const std::optional<std::string>& ab, bool abzug, const std::string& b,
                                 const char* ebene, const config::Settings* settings,
                                 const geschaeft::Auswahl& wahl) {
  std::string out;
  // Read once for all currencies; ust_abrechnung picks out the rows of the currency it settles.
  const auto rows = vat_by_rate(conn, period, ab, b);
  if (!abzug) {
    // A small business shows no VAT, but owes the VAT of services it receives
    // under § 13b, and sees the turnover its limits are measured on.
    out += std::string(KLEINUNTERNEHMER_SATZ) + "\n";
    std::vector<std::vector<std::string>> z;
    // The turnover comes from the income statement, which needs the settings to be built, so the
    // row is missing without them.
    if (settings) {
      const int jahr = umsatz_19_jahr(conn, period, ab);
      z.push_back({"Umsatz " + std::to_string(jahr) + " für die Grenzen nach § 19 UStG (netto, nach Zahlungseingang)",
                   fmt_cents(umsatz_19(conn, *settings, wahl, jahr), "EUR")});
    }
    for (const auto& w : currencies(conn, period, ab, b)) {
      // Deduction is off, so a reverse charge amount found here is owed in full. Currencies
      // without one get no row.
      const auto u = ust_abrechnung(conn, rows, w, period, ab, false, b);
      if (u.rc_steuer != 0)
        z.push_back({"Umsatzsteuer nach § 13b UStG (Leistungsempfänger, netto " + fmt_cents(u.rc_netto, w) + ")",
                     fmt_cents(u.rc_steuer, w)});
    }
    if (!z.empty()) out += "\n" + table({"", "Betrag"}, z, {1}) + "\n";
    // A business without VAT ends here and gets neither the table by rate nor a settlement.
    return out;
  }
  if (rows.empty()) return out + "_Keine Daten._\n";
  std::vector<std::vector<std::string>> z;
  for (const auto& r : rows) {
    const auto satz = r["vat_rate"].as_text();
    const auto fall = r["fall"].as_text();
    const auto w = r["currency"].as_text();
    // The special case of a row outranks its rate. Otherwise "19" becomes "19 %", while "gemischt"
    // is a word and takes no percent sign.
    const std::string satz_text = fall == "13b"  ? "§ 13b UStG (Reverse Charge)"
                                  : fall == "19" ? "§ 19 UStG (Kleinunternehmer)"
                                  : satz == "gemischt" ? satz
                                                       : satz + " %";
    z.push_back({typ_label(r["document_type"].as_text()), satz_text, r["n"].as_text(),
                 fmt_cents(r["net_cents"].as_int(), w), fmt_cents(r["vat_cents"].as_int(), w)});
  }
  out += table({"Kategorie", "Satz", "Anzahl", "Netto", "USt"}, z, {2, 3, 4}) + "\n";
  auto ws = currencies(conn, period, ab, b);
  if (ws.empty()) ws = {"EUR"};
  for (const auto& w : ws) {
    const auto u = ust_abrechnung(conn, rows, w, period, ab, true, b);
    // The rows for sales VAT, input VAT and the amount to pay are shown even at zero; the others
    // appear only when they hold an amount.
    std::vector<std::vector<std::string>> s{{"Umsatzsteuer auf Umsätze", fmt_cents(u.ausgang, w)}};
    if (u.rc_steuer != 0)
      s.push_back({"Umsatzsteuer nach § 13b UStG (Leistungsempfänger)", fmt_cents(u.rc_steuer, w)});
    if (u.skonto_gewaehrt != 0)
      s.push_back({"Berichtigung § 17 UStG: gewährtes Skonto", fmt_cents(-u.skonto_gewaehrt, w)});
    s.push_back({"Vorsteuer", fmt_cents(u.vorsteuer, w)});
    if (u.rc_vorsteuer != 0) s.push_back({"Vorsteuer nach § 13b UStG", fmt_cents(u.rc_vorsteuer, w)});
    // Shown as a minus below the input VAT, because it reduces the deduction and so raises the
    // amount to pay: 19000 of tax, 3800 of input VAT and 76 of discount VAT leave 15276 cents. The
    // column is therefore not a plain sum from top to bottom.
    if (u.skonto_gezogen != 0)
      s.push_back({"Berichtigung § 17 UStG: gezogenes Skonto", fmt_cents(-u.skonto_gezogen, w)});
    s.push_back({"**Zahllast (Umsatzsteuer minus Vorsteuer)**", "**" + fmt_cents(u.zahllast(), w) + "**"});
    // The currency joins the heading only when there are several settlements to tell apart.
    out += "\n" + std::string(ebene) + " Abrechnung" + (ws.size() > 1 ? " " + w : std::string()) + "\n\n" +
           table({"", "Betrag"}, s, {1}) + "\n";
  }
  return out;
}

}  // namespace

std::string generate_vat_report(db::Connection& conn, const std::optional<std::string>& period,
                                const std::optional<std::string>& ab, const config::Settings* settings) {
  std::string out = kopf("USt-Bericht" + (period ? " " + *period : std::string()), ab);
  // Conflicting tax statuses are announced before any figures, since the sections below depend on
  // that status.
  if (settings)
    if (const auto w = euer::profile_widerspruch(*settings); !w.empty()) out += "> **Steuerstatus:** " + w + "\n\n";
  const auto profile = settings ? geschaeft::profile(*settings) : std::vector<geschaeft::Profil>{};
  // With one sender profile or none there is nothing to divide: the condition "1 = 1" lets all
  // documents through and the general tax status applies.
  if (profile.size() < 2)
    return out + ust_eines_geschaefts(conn, period, ab, ust_zeigen(settings), "1 = 1", "##", settings, {});
  // One return per business, each under its own tax status.
  for (const auto& p : profile) {
    // The choice supplies both the tax status and the document filter. The filter is written
    // against "d.id", the alias of the documents table in the discount query, so the two have to
    // match.
    const auto wahl = geschaeft::waehlen(*settings, p.kennung);
    out += "## Absender: " + p.name + "\n\n" +
           ust_eines_geschaefts(conn, period, ab, wahl.ust, geschaeft::beleg_sql(conn, wahl, "d.id"), "###",
                                settings, wahl) +
           "\n";
  }
  return out;
}


std::string generate_euer(db::Connection& conn, const config::Settings& settings, int jahr,
                          const geschaeft::Auswahl& wahl) {
  // All figures below come from this one result; nothing is queried again while the text is built.
  const auto b = euer::bericht(conn, jahr, &settings, &wahl);
  const bool ust = wahl.ust;
  std::string out = kopf("EÜR " + std::to_string(jahr) + (wahl.leer() ? std::string() : " · " + wahl.name),
                         std::nullopt);
  out += "_Gezählt am Zahlungsdatum, brutto (" + fmt_date(b.von) + " bis " + fmt_date(b.bis) + ")._\n\n";
  // Writes one table under its heading, or nothing at all for an empty list, so no bare headings
  // appear.
  auto block = [&](const std::string& titel, const std::vector<euer::Posten>& zeilen, bool summe, bool mit_ust) {
    if (zeilen.empty()) return;
    std::vector<std::vector<std::string>> z;
    std::int64_t cents = 0, steuer = 0;
    for (const auto& p : zeilen) {
      z.push_back({p.name, std::to_string(p.anzahl), fmt_cents(p.cents, "EUR"), fmt_cents(p.ust_cents, "EUR")});
      cents += p.cents;
      steuer += p.ust_cents;
    }
    if (summe) z.push_back({"**Summe**", "", "**" + fmt_cents(cents, "EUR") + "**", fmt_cents(steuer, "EUR")});
    // Rows are built with four cells and lose the last one when VAT is not shown. The sum row has
    // four as well, so it stays as wide as the others and as the heading row.
    if (!mit_ust)
      for (auto& r : z) r.pop_back();
    std::vector<std::string> kopfzeile{"Posten", "Anzahl", "Betrag"};
    if (mit_ust) kopfzeile.push_back("darin USt");
    out += "## " + titel + "\n\n" + table(kopfzeile, z, {1, 2, 3}) + "\n\n";
  };
  block("Einnahmen", b.einnahmen, true, ust);
  block("Ausgaben", b.ausgaben, true, ust);
  out += "## Ergebnis\n\n" +
         table({"", "Betrag"},
               {{"Einnahmen", fmt_cents(b.einnahmen_cents(), "EUR")},
                {"Ausgaben", fmt_cents(b.ausgaben_cents(), "EUR")},
                {"**Überschuss**", "**" + fmt_cents(b.ueberschuss_cents(), "EUR") + "**"}},
               {1}) +
         "\n\n";
  // A copy, so that the payments for fixed assets can join the list without changing the report.
  // The block gets no sum, as these amounts are not part of the result above.
  std::vector<euer::Posten> daneben = b.ohne_beleg;
  if (b.anlagen_zahlungen) daneben.push_back(*b.anlagen_zahlungen);
  block("Nicht in den Summen", daneben, false, false);
  block("Privat und Auslagen", b.privat_und_auslagen, false, false);
  if (b.offene_belege > 0)
    out += "_Noch nicht bezahlt: " + std::to_string(b.offene_belege) + " Rechnungen des Jahres, " +
           fmt_cents(b.offene_cents, "EUR") + "._\n\n";
  out += "## Hinweise\n\n";
  // The wording of the notes follows the same tax status that decides on the VAT column.
  for (const auto& h : euer::hinweise(b, ust ? "ust" : "kleinunternehmer")) out += "- " + h + "\n";
  return out;
}

fs::path generate_euer_datei(db::Connection& conn, const config::Settings& settings, int jahr,
                             const geschaeft::Auswahl& wahl) {
  const auto teil = geschaeft::dateiteil(wahl);
  // The chosen business becomes part of the name, so statements of several businesses for one year
  // do not overwrite each other. Without a choice the name is like "euer-2024.md".
  const auto pfad =
      settings.reports_dir() / ("euer-" + std::to_string(jahr) + (wahl.leer() ? "" : "-" + teil) + ".md");
  schreiben(pfad, generate_euer(conn, settings, jahr, wahl));
  return pfad;
}

std::string generate_unpaid_report(db::Connection& conn, const config::Settings& settings,
                                   const std::optional<std::string>& ab) {
  std::string out = kopf("Offene Rechnungen", ab);
  const auto rows = unpaid_invoices(conn, settings, ab);
  if (rows.empty()) return out + "_Keine offenen Rechnungen._\n";
  std::vector<std::vector<std::string>> z;
  for (const auto& r : rows) {
    // The other party is the customer on an own invoice and the supplier on any other.
    const bool ausgang = r.document_type == "OUTGOING_INVOICE";
    z.push_back({r.overdue ? "⚠️ überfällig" : "offen", typ_label(r.document_type), fmt_date(r.document_date),
                 r.invoice_number, ausgang ? r.customer : r.supplier, fmt_cents(r.gross_amount_cents, r.currency),
                 fmt_cents(r.offen_cents, r.currency), fmt_date(r.payment_due_date), r.file_name});
  }
  return out + table({"Status", "Typ", "Datum", "Nummer", "Partei", "Brutto", "Offen", "Fällig", "Datei"}, z, {5, 6}) +
         "\n";
}

namespace {

// Dispatches a report key to its text function, each time over the whole period. The last line
// takes every key not named before it, so callers must pass only keys from BERICHTE, as the two
// below do.
std::string bauen(db::Connection& conn, const config::Settings& settings, std::string_view schluessel,
                  const std::optional<std::string>& ab) {
  if (schluessel == "uebersicht") return generate_overview(conn, std::nullopt, std::nullopt, &settings, ab);
  if (schluessel == "eingangsrechnungen")
    return generate_type_report(conn, "INCOMING_INVOICE", std::nullopt, ab, &settings);
  if (schluessel == "ausgangsrechnungen")
    return generate_type_report(conn, "OUTGOING_INVOICE", std::nullopt, ab, &settings);
  if (schluessel == "umsatzsteuer") return generate_vat_report(conn, std::nullopt, ab, &settings);
  return generate_unpaid_report(conn, settings, ab);
}

}  // namespace

std::vector<fs::path> generate_all(db::Connection& conn, const config::Settings& settings) {
  // Read once, so that all files of a run share the same capture limit.
  const auto ab = erfassung::grenze(conn, settings);
  std::vector<fs::path> out;
  for (const auto& b : BERICHTE()) {
    const auto pfad = settings.reports_dir() / std::string(b.datei);
    schreiben(pfad, bauen(conn, settings, b.schluessel, ab));
    out.push_back(pfad);
  }
  // Old files go only after the new ones are written; an exception before this point leaves them
  // in place.
  alte_entfernen(settings);
  return out;
}

// Rewrites a single report and returns its bare file name, not the path. An unknown key throws
// before anything is written, and old files are not touched.
std::string generate_one(db::Connection& conn, const config::Settings& settings, std::string_view schluessel) {
  for (const auto& b : BERICHTE())
    if (b.schluessel == schluessel) {
      schreiben(settings.reports_dir() / std::string(b.datei),
                bauen(conn, settings, schluessel, erfassung::grenze(conn, settings)));
      return std::string(b.datei);
    }
  throw ZeitraumFehler("Unbekannter Bericht: " + std::string(schluessel));
}

fs::path generate_period(db::Connection& conn, const config::Settings& settings, const std::string& period) {
  // The form is checked before anything is written; a quarter 5 never becomes a file.
  (void)period_clause(period);
  // The period itself is the file name, for instance "2024-Q1.md", from which zeitraum_aus can
  // recover it.
  const auto pfad = settings.reports_dir() / (period + ".md");
  // No capture limit is passed, so the overview of a period also counts documents from before it.
  schreiben(pfad, generate_overview(conn, period, std::nullopt, &settings, std::nullopt));
  return pfad;
}

// Looks only at the last part of the path, first among the current names, then among the former
// ones: "vat_report.md" leads to the key "umsatzsteuer" and from there to its entry. The pointer
// refers to the static table and stays valid; null means no fixed report has this name.
const Bericht* bericht_nach_datei(std::string_view name) {
  const auto pos = name.find_last_of('/');
  const auto letzter = pos == std::string_view::npos ? name : name.substr(pos + 1);
  std::string_view schluessel;
  for (const auto& b : BERICHTE())
    if (b.datei == letzter) return &b;
  for (const auto& [alt, s] : ALTE_DATEIEN())
    if (alt == letzter) schluessel = s;
  for (const auto& b : BERICHTE())
    if (!schluessel.empty() && b.schluessel == schluessel) return &b;
  return nullptr;
}

std::optional<std::string> zeitraum_aus(std::string_view name) {
  // The same pattern as in zeitraum_pruefen; the two have to change together, or a period could be
  // written that is not recognised afterwards.
  static const util::Regex form(R"(^20\d{2}(-(0[1-9]|1[0-2])|-Q[1-4])?$)");
  auto letzter = std::string(name.substr(name.find_last_of('/') == std::string_view::npos ? 0
                                                                                         : name.find_last_of('/') + 1));
  // Cuts off only the last extension, so "2024-03.md" becomes "2024-03". A name that merely starts
  // with a dot is kept whole and then fails the pattern.
  if (auto p = letzter.find_last_of('.'); p != std::string::npos && p > 0) letzter = letzter.substr(0, p);
  if (!form.fullmatch(letzter)) return std::nullopt;
  return letzter;
}

std::string zeitraum_text(const std::string& period) {
  // Must come before the month test, because "2024-Q3" also has seven characters and "Q3" cannot
  // be read as a number. It gives "3. Quartal 2024" before translation.
  if (period.size() == 7 && period[5] == 'Q')
    return i18n::formatieren(i18n::gettext("%(n)s. Quartal %(jahr)s"),
                             {{"n", period.substr(6)}, {"jahr", period.substr(0, 4)}});
  if (period.size() == 7) {
    const int m = std::stoi(period.substr(5));
    // A month number outside 1 to 12 falls through and the text is returned as it came, as is a
    // plain year.
    if (m >= 1 && m <= 12) return i18n::gettext(monatsname(m)) + " " + period.substr(0, 4);
  }
  return period;
}

Titel titel_fuer(std::string_view name) {
  // Fixed reports come first, then periods, and last the bare file name as a fallback.
  if (const auto* b = bericht_nach_datei(name)) return {i18n::gettext("Gesamt"), i18n::gettext(b->titel), {}};
  const std::string n(name);
  if (auto z = zeitraum_aus(n)) {
    // A monthly report and the overview of the same month share the name "2024-03.md"; only the
    // folder tells them apart.
    const auto ordner = fs::path(n).parent_path().filename().string();
    if (ordner == MONATSORDNER || ordner == ALTER_MONATSORDNER)
      return {i18n::gettext("Monat"),
              i18n::formatieren(i18n::gettext("Monatsbericht %(zeitraum)s"), {{"zeitraum", zeitraum_text(*z)}}), z};
    return {i18n::gettext("Zeitraum"),
            i18n::formatieren(i18n::gettext("Finanzübersicht %(zeitraum)s"), {{"zeitraum", zeitraum_text(*z)}}), z};
  }
  return {i18n::gettext("Bericht"), fs::path(n).stem().string(), {}};
}

std::pair<std::optional<std::string>, std::string> kopf_trennen(std::string_view text) {
  std::vector<std::string> zeilen;
  std::size_t start = 0;
  // The comparison includes the end, so text that closes with a newline yields a last empty line.
  // Joining the lines again then restores that newline.
  while (start <= text.size()) {
    auto pos = text.find('\n', start);
    zeilen.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  // The currency marker is removed wherever it stands, and before the title test, so it may even
  // precede the title.
  std::erase_if(zeilen, [](const std::string& z) { return z.rfind("<!-- waehrungen:", 0) == 0; });
  // Text without a title line is returned whole, apart from the marker, and with no time of
  // writing.
  if (zeilen.empty() || zeilen[0].rfind("# ", 0) != 0) {
    std::string rest;
    for (std::size_t i = 0; i < zeilen.size(); ++i) rest += (i ? "\n" : "") + zeilen[i];
    return {std::nullopt, rest};
  }
  std::size_t i = 1;
  std::optional<std::string> erzeugt;
  while (i < zeilen.size() && zeilen[i].find_first_not_of(" \t") == std::string::npos) ++i;
  static const util::Regex zeit(R"(^_Erzeugt am (\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}))");
  // The line is dropped by its opening words alone. If the time in it does not match the pattern,
  // the time stays empty but the line is still not shown.
  if (i < zeilen.size() && zeilen[i].rfind("_Erzeugt am ", 0) == 0) {
    if (auto m = zeit.search(zeilen[i])) erzeugt = m->str(1);
    ++i;
  }
  while (i < zeilen.size() && zeilen[i].find_first_not_of(" \t") == std::string::npos) ++i;
  std::string rest;
  // The newline is put before each line except the first, so the body starts without an empty
  // line.
  for (std::size_t k = i; k < zeilen.size(); ++k) rest += (k > i ? "\n" : "") + zeilen[k];
  return {erzeugt, rest};
}

// Removes files under former names and returns how many were deleted; the old monthly folder
// itself is not counted.
int alte_entfernen(const config::Settings& settings) {
  const auto ordner = settings.reports_dir();
  int n = 0;
  std::error_code ec;
  auto weg = [&](const fs::path& p) {
    // The overloads with an error code do not throw on file system errors, so a file that cannot
    // be deleted is just not counted. A directory that bears one of the names is left alone.
    if (fs::is_regular_file(p, ec) && fs::remove(p, ec)) ++n;
  };
  for (const auto& [alt, _] : ALTE_DATEIEN()) weg(ordner / std::string(alt));
  for (const auto& d : ENTFALLEN()) weg(ordner / std::string(d));
  const auto monthly = ordner / std::string(ALTER_MONATSORDNER);
  if (fs::is_directory(monthly, ec)) {
    // Only Markdown files are removed from the old folder; anything else in it stays and keeps the
    // folder in place.
    for (const auto& e : fs::directory_iterator(monthly, ec))
      if (e.path().extension() == ".md") weg(e.path());
    fs::remove(monthly, ec);  // only when empty; a failure leaves it
  }
  return n;
}

}  // namespace fendrel::reports
