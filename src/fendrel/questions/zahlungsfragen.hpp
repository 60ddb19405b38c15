#pragma once
// Questions about money that flowed and money still owed. Payments come from
// the bank bookings finance has assigned to invoices (partial payments and
// refunds included), open amounts from finance's open item of each invoice;
// nothing is computed here beyond selecting the invoices and wording.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/questions/treffer.hpp"

namespace fendrel::fragen {

struct OffenEintrag {
  std::int64_t id = 0;
  std::string datei, datum, faellig, partei, waehrung = "EUR";
  std::optional<std::int64_t> brutto, offen, gezahlt;  // cents; offen empty: unknown
};

struct OffenePosten {
  std::vector<OffenEintrag> eintraege;  // by printed due date, undated last
  Summen summen;                        // open cents per currency
  std::int64_t anzahl = 0, teilweise = 0;
};

// The invoices among the hits, newest first, with the row fields.
std::vector<db::Zeile> rechnungen_der_treffer(db::Connection& conn, const Ergebnis& e);
OffenePosten offene_posten(db::Connection& conn, const config::Settings* settings, const Ergebnis& e,
                           std::optional<Datum> heute = std::nullopt);
std::vector<std::string> offen_tabelle(const std::vector<OffenEintrag>& eintraege);
// The answer to a payment question; route "zahlungen" ("fragen" when nothing was found).
models::QaAnswer zahlungsantwort(db::Connection& conn, const Anfrage& a, const config::Settings* settings,
                                 std::optional<Datum> heute = std::nullopt);

}  // namespace fendrel::fragen
