#pragma once
// The one payment set of the EÜR: every payment of a document with its date,
// counted by payment date, not document date. The EÜR figures, the work lists
// of documents without item and of possible double sources, and the
// small-business turnover thresholds all read this set, so that no two ways
// of counting drift apart.
//
// Sources of a row: 0 a payment share of a bank line, 1 a whole bank line
// without shares, 2 an outlay (only when outlays count as expenses), 3 a
// payment date entered by hand for what nothing else explains, 4 a cash
// receipt, 5 a cash-book receipt on an invoice (only with the linked cash book).
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"

namespace fendrel::zahlungsposten {

struct Schalter {
  bool auslagen_da = false;       // outlay tables exist
  bool auslagen_zaehlen = false;  // outlays count as expenses
  bool kasse_verknuepft = false;  // cash book has a document column
};

// Decided from the database and (optionally) the settings.
Schalter schalter(db::Connection& conn, const config::Settings* settings = nullptr);
// Whether the bank tables exist; without them no document payment counts.
bool bank_da(db::Connection& conn);

// First and last day of the calendar year.
std::pair<std::string, std::string> zeitraum(int jahr);

// The set as SQL with the columns document_id, betrag, datum, quelle, id;
// without period and document filter.
std::string zahlungsposten_sql(const Schalter& s);
// What is already explained for the document e.document_id (SQL expression).
std::string schon_gezahlt_sql(const Schalter& s);
// The set with each payment's VAT share (column ust) computed over all
// payments of its document, then the columns of the set.
// With `korrekturen` (see korrekturen_da) the VAT and gross a share is taken
// from are those of the invoice as corrected by its issued cancellations and
// credit notes.
std::string mit_ust_sql(const std::string& menge_sql, bool korrekturen = false);
bool korrekturen_da(db::Connection& conn);

// SQL conditions on a document alias d / type column.
std::string betrieblich_filter(const char* d = "d");
// Document types of a direction ("EINNAHME" or "AUSGABE"), user-defined ones included.
std::vector<std::string> typen_mit_richtung(db::Connection& conn, const std::string& richtung);

struct Zufluss {
  std::string datum;
  std::int64_t cents = 0, ust_cents = 0;
  std::int64_t netto_cents() const { return cents - ust_cents; }
};
// Income payments of the year, by date.
std::vector<Zufluss> einnahmen_verlauf(db::Connection& conn, int jahr);
// Gross of unpaid income documents dated in the year.
std::int64_t offene_einnahmen_cents(db::Connection& conn, int jahr);

// Payments of business documents in the year per document and month of
// payment, ordered by type, EÜR item, document id and month; `bedingung` an
// SQL condition on the document p.document_id, `ohne` documents left out.
struct BelegPosten {
  std::int64_t document_id = 0;
  std::string typ, posten, monat;
  std::int64_t cents = 0, ust_cents = 0;
};
std::vector<BelegPosten> je_beleg(db::Connection& conn, const config::Settings* settings, int jahr,
                                  const std::string& bedingung = "1 = 1",
                                  const std::set<std::int64_t>* ohne = nullptr);

}  // namespace fendrel::zahlungsposten
