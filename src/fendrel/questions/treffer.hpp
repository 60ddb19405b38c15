#pragma once
// What a parsed request hits in the database, and the wording every answer
// shares. All values reach SQL as bound parameters; the SQL text itself is
// built only from fixed pieces. Sums are taken over all hits, per currency,
// never converted; only up to ANZEIGE rows are fetched for showing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/questions/anfrage.hpp"

namespace fendrel::fragen {

inline constexpr int ANZEIGE = 400;

using Summen = std::map<std::string, std::int64_t>;  // currency -> cents

// What the pass over all hits reads of each: enough for the figures grouped
// by type, month or year without a further pass.
struct Trefferwert {
  std::string typ, waehrung;
  bool gezaehlt = false;  // a type with a financial effect
  std::optional<std::int64_t> brutto, netto, ust;
  std::optional<std::string> datum;
  std::optional<std::string> partei;  // the counterparty, read only for answers by shop or supplier
};

struct Ergebnis {
  std::vector<db::Zeile> rows;                               // newest first, at most ANZEIGE
  // Every hit, same order; without `mit_quellen` only the first ANZEIGE are in order.
  std::vector<std::int64_t> ids;
  std::vector<std::pair<std::int64_t, std::string>> quellen;  // every hit, same order, with `mit_quellen`
  std::vector<Trefferwert> werte;                             // every hit, same order, with `quellen`
  std::int64_t anzahl = 0;
  std::map<std::string, Summen> summen;  // "gross", "net", "vat"
  Summen mit_betrag;                     // currency -> hits with a counted gross amount
  std::int64_t ohne_betrag = 0;
  std::optional<std::string> von, bis;  // earliest and latest document date
  std::int64_t weitere = 0;             // matching documents not processed yet
  std::vector<std::string> woerter;     // the words actually used
  std::string wo;                       // the condition, reused by follow-on queries
  std::vector<db::Wert> params;
  std::string positionen;                  // the matched line items of a row (SQL expression)
  std::vector<db::Wert> positionen_params;  // its parameters, bound before `params`
};

// The search stem of a word: "getankt" searches "tank".
std::string stamm(std::string_view wort);

// The condition of a request (FROM dok_aktiv d JOIN extractions e).
std::pair<std::string, std::vector<db::Wert>> bedingungen(db::Connection& conn, const Anfrage& a, bool mit_status,
                                                          const std::vector<std::string>& woerter);
// One LIKE pattern in the five places: supplier, customer, description,
// recognised text, line item descriptions.
std::string fuenf_orte(std::vector<db::Wert>& params, const std::string& muster);
// The other party of a document: the customer of an outgoing invoice, else
// the supplier, the other one when that is empty (NULL when both are).
std::string gegenpartei_sql();
// A gross, net or VAT amount of the column that counts only for types with
// a financial effect.
std::string gezaehlt(const std::string& spalte);
// The currency of a row, "EUR" when empty.
extern const char* const WAEHRUNG;

// The first n hits of `wo` in `ordnung` (an ORDER BY clause whose last key
// is the id), with the columns `spalten` (their parameters bound first).
// `ids`, when given, are the hits already in that order.
std::vector<db::Zeile> erste_zeilen(db::Connection& conn, const std::string& spalten,
                                    const std::vector<db::Wert>& spalten_params, const std::string& wo,
                                    const std::vector<db::Wert>& params, const std::string& ordnung, int n,
                                    const std::vector<std::int64_t>* ids = nullptr);

// One run of the request with the given words. Without `mit_quellen` the
// source list, the values of every hit and the sums stay empty (an answer
// that names its own sources and takes its sums from elsewhere); the ids of
// the hits are there either way.
Ergebnis lauf(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter,
              bool mit_quellen = true);
// The hits, searching again split and reduced when the words hit nothing;
// may set `nicht_beruecksichtigt`.
Ergebnis ergebnis(db::Connection& conn, Anfrage& a, bool mit_quellen = true);
// The earliest hit over all hits (undated ones last), with the fields of `rows`.
std::optional<db::Zeile> erster_treffer(db::Connection& conn, const Ergebnis& e);
// Whether the word's stem stands on any document not in the trash.
bool kommt_vor(db::Connection& conn, const std::string& wort);

// ---- wording ----
std::string geld(const Summen& s);  // "1.190,00 € + 50,00 PLN", or "ohne Betrag"
std::string gegenstand_text(const Anfrage& a);
std::string gesucht(const Anfrage& a);
std::string zu_thema(const Anfrage& a);
std::string belege_zu(const Anfrage& a, std::int64_t n);
std::string belege(std::int64_t n);
std::string in_belegen(std::int64_t n);
std::string aus_belegen(std::int64_t n);
std::string datum_oder(const db::Wert& iso);  // day.month.year or "ohne Datum"
std::string zeit_text(const Anfrage& a);       // " (name)" or ""
std::string weitere_text(std::int64_t n);
std::string verweis(const db::Zeile& r);  // "file.pdf (#12)"
std::string partei_von(const db::Zeile& r);
// The same from a document's type, supplier and customer.
std::string partei_von(std::string_view typ, const std::string& lief, const std::string& kunde);
std::string offen_text(const db::Zeile& r);
std::string zeile(const db::Zeile& r);
std::string tabelle(const std::vector<std::string>& kopf, const std::vector<std::vector<std::string>>& zeilen);
std::string belegtabelle(const std::vector<db::Zeile>& rows, bool mit_position = true);
// The only full party name, or the party text.
std::string partei_name(const Anfrage& a);

}  // namespace fendrel::fragen
