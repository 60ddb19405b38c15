#pragma once
// Automatic matching of bank bookings to receipts, expenses and invoices when
// the pairing is beyond doubt: amount and date windows decide, a name or an
// invoice number only supports an amount. A link is made only when the
// booking has exactly one candidate document and that document exactly one
// candidate booking. Matching only adds links; a pair that a person released
// or undid is never linked automatically again (kept by the booking's row
// hash, so it survives removing and re-reading the statement).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::bankabgleich {

inline constexpr std::string_view AUTO_ZUGEORDNET = "auto_zugeordnet";
inline constexpr std::string_view AUFGEHOBEN = "auto_aufgehoben";
inline constexpr std::string_view RICHTUNG_ANLASS = "bankabgleich";
inline constexpr std::string_view AUTO_RICHTUNG_NOTE = "automatisch aus Bankzuordnung";

struct Zuordnung {
  std::int64_t buchung_id = 0, document_id = 0;
  std::string grund;
  bool richtung_gesetzt = false;
};

// none: every free booking; an empty list: none.
// Every link goes through zahlungen::zuordnen with `folgen`; with settings, a
// link that settles an open direction sets it (folgen.richtung_klaeren), else
// the document's after-effects run (folgen.nachwirkungen).
std::pair<std::vector<Zuordnung>, int> abgleichen_mit_zweifeln(
    db::Connection& conn, const config::Settings* settings, const zahlungen::Folgen& folgen,
    const std::optional<std::vector<std::int64_t>>& ids,
    const std::optional<zahlungen::Paare>& aufgehoben = std::nullopt);
std::vector<Zuordnung> abgleichen(db::Connection& conn, const config::Settings* settings,
                                  const zahlungen::Folgen& folgen, const std::optional<std::vector<std::int64_t>>& ids,
                                  const std::optional<zahlungen::Paare>& aufgehoben = std::nullopt);
std::vector<std::int64_t> freie_belege(db::Connection& conn);
std::vector<Zuordnung> nach_beleg(db::Connection& conn, const config::Settings* settings,
                                  const zahlungen::Folgen& folgen, std::int64_t document_id);
zahlungen::Paare aufgehobene_paare(db::Connection& conn);
// Undoes one match: the payment released, directions set by matching taken
// back, the pair kept from automatic matching, the after-effects run.
bool loesen(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen,
            std::int64_t buchung_id, std::int64_t document_id);
// After a statement went: for each document that had an automatic link to
// one of its bookings, directions set by matching go back once no automatic
// link is left, then the document's after-effects run. No pair is blocked, so
// reading the statement again may link it again.
void nach_entfernen(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen,
                    const std::vector<std::int64_t>& dokumente);
// A month ("YYYY-MM") handed over to the accountant or closed in the cash book.
bool monat_geschlossen(db::Connection& conn, const std::string& monat);
// What undoing every reported match would do: {anzahl, richtungen,
// uebersprungen: [{document_id, datei, grund}], paare: [[buchung, beleg]]}.
util::Json aufheben_vorschau(db::Connection& conn);
// Undoes every unprotected reported match: {aufgehoben, uebersprungen}.
util::Json alle_aufheben(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen);
// The unseen automatic matches whose link still stands.
std::vector<util::Json> neu_zugeordnet(db::Connection& conn);
int ausblenden(db::Connection& conn);

// The whole round after bookings were stored: invoices first, then receipts.
// Failures are logged; an import never fails because of matching.
util::Json nach_buchungen(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen,
                          const std::vector<std::int64_t>& buchung_ids);

}  // namespace fendrel::bankabgleich
