#pragma once
// The Markdown reports in the reports folder: the five standard reports
// and the period reports, each written atomically, with one section per
// currency. File names and texts stay German in every interface language;
// titles and descriptions are translated where a page shows them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/euer_geschaeft.hpp"
#include "fendrel/reports/queries.hpp"

namespace fendrel::reports {

struct Bericht {
  std::string_view schluessel, datei, titel, beschreibung;
};
// The standard reports in their fixed order; all five are always written.
const std::vector<Bericht>& BERICHTE();
// Earlier English file names that still stand for a standard report.
const std::vector<std::pair<std::string_view, std::string_view>>& ALTE_DATEIEN();
inline constexpr std::string_view MONATSORDNER = "monate";
inline constexpr std::string_view ALTER_MONATSORDNER = "monthly";
inline constexpr std::string_view WAEHRUNGSMARKE = "<!-- waehrungen:1 -->";

// The marker-free German month names, "Januar" … "Dezember" (index 1 to 12).
std::string monatsname(int monat);

// Refuses a period that is no year 20xx, month 01-12 or quarter 1-4.
void zeitraum_pruefen(const std::string& period);

// The written paths in catalogue order; earlier files are cleaned afterwards.
std::vector<std::filesystem::path> generate_all(db::Connection& conn, const config::Settings& settings);
// The overview of a year, month or quarter as "<period>.md", without the capture limit.
std::filesystem::path generate_period(db::Connection& conn, const config::Settings& settings,
                                      const std::string& period);
// Builds the standard report of a key with the current capture limit and
// writes it to its file; returns the file name.
std::string generate_one(db::Connection& conn, const config::Settings& settings, std::string_view schluessel);

std::string generate_overview(db::Connection& conn, const std::optional<std::string>& period = {},
                              const std::optional<std::string>& currency = {},
                              const config::Settings* settings = nullptr, const std::optional<std::string>& ab = {});
// With settings, an invoice paid through the bank shows the day of its last payment.
std::string generate_type_report(db::Connection& conn, const std::string& typ,
                                 const std::optional<std::string>& period = {},
                                 const std::optional<std::string>& ab = {},
                                 const config::Settings* settings = nullptr);
// A German month report ("YYYY-MM"): one document table per income and
// expense type, the sources under each income table, VAT per currency.
std::string generate_month(db::Connection& conn, const std::string& month, const config::Settings* settings = nullptr);
std::string generate_vat_report(db::Connection& conn, const std::optional<std::string>& period = {},
                                const std::optional<std::string>& ab = {}, const config::Settings* settings = nullptr);
// The VAT of a period in one currency as the return asks for it: output VAT
// on sales, the VAT owed as recipient of services under § 13b and its
// deduction, input VAT, and the corrections of § 17 for discounts granted
// and taken in the period; `zeilen` are those of vat_by_rate for the period.
// Without `abzug` (small business) nothing is deducted.
// `vorsteuer` is that of incoming invoices plus that of every other expense
// type (`vorsteuer_rechnungen`, `vorsteuer_belege`). The one Zahllast of a
// period: every page, tile and quarter takes it from here.
struct UstAbrechnung {
  std::int64_t ausgang = 0, rc_netto = 0, rc_steuer = 0, rc_vorsteuer = 0, vorsteuer = 0, vorsteuer_rechnungen = 0,
               vorsteuer_belege = 0, skonto_gewaehrt = 0, skonto_gezogen = 0;
  std::int64_t zahllast() const;
};
UstAbrechnung ust_abrechnung(db::Connection& conn, const std::vector<db::Zeile>& zeilen, const std::string& waehrung,
                             const std::optional<std::string>& period, const std::optional<std::string>& ab,
                             bool abzug, const std::string& bedingung = "1 = 1");
// The turnover the small-business limits (§ 19 UStG) are measured on: the
// income of the calendar year's EÜR of the business, by payment and net;
// the year is that of the period, without one the newest year with documents.
int umsatz_19_jahr(db::Connection& conn, const std::optional<std::string>& period,
                   const std::optional<std::string>& ab);
std::int64_t umsatz_19(db::Connection& conn, const config::Settings& settings, const geschaeft::Auswahl& wahl,
                       int jahr);
// The EÜR of a calendar year of one business as Markdown (German), and
// written as "euer-<year>.md" (one business) or "euer-<year>-<profile>.md"
// into the reports folder beside the others.
std::string generate_euer(db::Connection& conn, const config::Settings& settings, int jahr,
                          const geschaeft::Auswahl& wahl);
std::filesystem::path generate_euer_datei(db::Connection& conn, const config::Settings& settings, int jahr,
                                          const geschaeft::Auswahl& wahl);
std::string generate_unpaid_report(db::Connection& conn, const config::Settings& settings,
                                   const std::optional<std::string>& ab = {});

// Output VAT of all income types, input VAT of incoming invoices, input VAT
// of every other expense type, from the per-type totals of one currency.
std::tuple<std::int64_t, std::int64_t, std::int64_t> ust_dreiteilung(db::Connection& conn,
                                                                     const std::map<std::string, TypSumme>& totals);

// The standard report of a current or earlier file name (last path segment).
const Bericht* bericht_nach_datei(std::string_view name);
// The period in a report file name ("monate/2026-08.md" gives 2026-08).
std::optional<std::string> zeitraum_aus(std::string_view name);
// "3. Quartal 2026", "August 2026", "2026" (translated).
std::string zeitraum_text(const std::string& period);
struct Titel {
  std::string gruppe, titel;
  std::optional<std::string> zeitraum;
};
Titel titel_fuer(std::string_view name);
// The generated-at time (dd.mm.YYYY HH:MM) and the body without title,
// time line and markers.
std::pair<std::optional<std::string>, std::string> kopf_trennen(std::string_view text);
// Removes earlier English and dropped report files and the old month folder.
int alte_entfernen(const config::Settings& settings);

}  // namespace fendrel::reports
