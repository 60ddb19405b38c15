#pragma once
// The aggregate SQL behind the figures about documents. Every aggregate
// counts only processed business documents that are not duplicates, never
// adds across currencies (a document without currency counts as EUR) and
// takes a document's period from its document date.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/standardfilter.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::reports {

using db::BASE_FILTER;
using db::BETRIEBLICH_FILTER;

// A period is nothing (all time), "YYYY", "YYYY-MM" or "YYYY-Qn" (n 1 to 4).
struct ZeitraumFehler : Fehler {
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// A condition on e.document_date (empty for no period) and its parameters.
std::pair<std::string, std::vector<db::Wert>> period_clause(const std::optional<std::string>& period);
// Document date empty or not before the capture limit; empty without a limit.
std::pair<std::string, std::vector<db::Wert>> ab_clause(const std::optional<std::string>& ab);

// The document types in catalogue order (the seven fixed ones, then the
// user's own) with their stored name and direction: EINNAHME, AUSGABE or
// KEINE; INVOICE_UNRESOLVED has KEINE but still counts in the per-type sums.
struct Typ {
  std::string kennung, name, richtung;
};
std::vector<Typ> typkatalog(db::Connection& conn);
// Types that count neither as income nor as expense and have no financial effect.
bool ohne_finanzwirkung(const Typ& t);

struct TypSumme {
  std::int64_t count = 0, net_cents = 0, vat_cents = 0, gross_cents = 0, ohne_netto = 0;
};

// Per document type present: the count and the sums in one currency.
// `bedingung`: an SQL condition on the document d.id (one business).
std::map<std::string, TypSumme> totals_by_type(db::Connection& conn, const std::optional<std::string>& period = {},
                                               const std::string& currency = "EUR",
                                               const std::optional<std::string>& ab = {},
                                               const std::string& bedingung = "1 = 1");

// The day on which each of `rows` (of documents_of_type) without payment date
// was paid in full, as the open item of the finance page sees it: the date of
// its last payment. Unpaid documents are left out.
std::map<std::int64_t, std::string> bezahlt_am(db::Connection& conn, const config::Settings& settings,
                                               const std::vector<db::Zeile>& rows);

// The documents of one type, by document date, then id.
std::vector<db::Zeile> documents_of_type(db::Connection& conn, const std::string& typ,
                                         const std::optional<std::string>& period = {},
                                         const std::optional<std::string>& ab = {});

// The tax case of a document aliased d with its extraction e as an SQL
// expression: '13b' under reverse charge (read on the document, or an issued
// invoice of that category), '19' for an issued small-business invoice, ''.
std::string steuerfall_sql(db::Connection& conn);

// Net and VAT per type, rate and currency. A document with tax shares, an
// issued invoice with several tax groups, or a document whose line items carry
// several rates (and add up to its net and VAT) gives one line per rate; any
// other document its head, "gemischt" when the head has no rate. Rates read
// alike ("19", "19.00", "19 %"). A reverse-charge or small-business line is
// its own line: its rate is "§ 13b" or "§ 19" and its column `fall` the tax
// case. `n` counts lines, so a document with two rates counts under each.
// `bedingung`: an SQL condition on the document d.id (one business).
std::vector<db::Zeile> vat_by_rate(db::Connection& conn, const std::optional<std::string>& period = {},
                                   const std::optional<std::string>& ab = {},
                                   const std::string& bedingung = "1 = 1");

// An open incoming or outgoing invoice with what is still owed on it.
struct OffeneRechnung {
  std::int64_t id = 0;
  std::string file_name, document_type, document_date, invoice_number, supplier, customer, currency,
      payment_due_date, payment_date;
  std::optional<std::int64_t> gross_amount_cents, offen_cents;
  bool overdue = false;
};
// Ordered by due date, documents without due date last. `heute` is the
// local date (ISO) that decides what is overdue. Those `zahlungen::beglichen`
// calls settled (paid, overpaid, credit notes) are none.
std::vector<OffeneRechnung> unpaid_invoices(db::Connection& conn, const config::Settings& settings,
                                            const std::optional<std::string>& ab = {},
                                            const std::optional<std::string>& heute = {});

// Documents in review, failed or marked as duplicate, of any period and use.
std::vector<db::Zeile> excluded_documents(db::Connection& conn);

struct Monat {
  std::string month, label;
  std::int64_t income_cents = 0, expense_cents = 0;
  bool laufend = false;
};
// Income and expense in EUR per month up to the current month, oldest first;
// empty when no business document is dated at all.
std::vector<Monat> monthly_series(db::Connection& conn, int months = 12, const std::optional<std::string>& heute = {});

// The months ("YYYY-MM") of dated business documents on or after the limit.
std::vector<std::string> available_months(db::Connection& conn, const std::optional<std::string>& ab = {});

// The currencies of business documents with a financial effect, EUR first.
std::vector<std::string> currencies(db::Connection& conn, const std::optional<std::string>& period = {},
                                    const std::optional<std::string>& ab = {},
                                    const std::string& bedingung = "1 = 1");

struct Waehrungssumme {
  std::string waehrung;
  std::int64_t einnahmen = 0, ausgaben = 0, ust_aus = 0, ust_ein = 0;
};
std::vector<Waehrungssumme> currency_summary(db::Connection& conn, const std::optional<std::string>& period = {},
                                             const std::optional<std::string>& ab = {});

// "Jan" … "Dez".
std::string month_abbr(int monat);

}  // namespace fendrel::reports
