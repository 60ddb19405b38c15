#pragma once
// The one way a person changes what was read from a document: field values,
// the invoice direction and the review mark. The page and the command line
// both call these operations, so a correction has the same consequences
// wherever it is made: the changes of one call are committed together with
// the reasons decided again (direction, arithmetic, review status, cash
// discount deadline); filing and the sidecar files follow the commit.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::belegkorrektur {

// A refusal of the whole call with one finished sentence for the user.
class KorrekturFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The translated label of a correctable field ("Brutto"); the field name
// when it has none.
std::string beschriftung(const std::string& feld);

struct Positionswerte {
  std::int64_t position = 0;
  // line-item field (description, net_amount, vat_rate, gross_amount) -> value
  std::vector<std::pair<std::string, std::string>> werte;
};

struct Eingabe {
  // field -> value as typed, in the order to apply; empty text clears the field
  std::vector<std::pair<std::string, std::string>> felder;
  bool betraege_bestaetigt = false;  // the amounts as read are confirmed
  // What was paid on a document in cents as the income-surplus statement
  // counts it; the caller composes it in. Without it no side change is told.
  std::function<std::int64_t(db::Connection&, std::int64_t)> gezahlt_cents;
  std::vector<Positionswerte> positionen;
};

// One refused value; the others of the same call are stored all the same.
struct Ablehnung {
  std::string feld;
  std::optional<std::int64_t> position;
  std::string grund;
};

// Money already paid that a changed type moves to the other side of the
// income-surplus statement.
struct Seitenwechsel {
  std::string von, nach;  // EINNAHME, AUSGABE or KEINE
  std::int64_t cents = 0;
};

struct Ergebnis {
  int geaendert = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> gespeichert;  // field, canonical value
  std::vector<Ablehnung> abgelehnt;
  std::optional<Seitenwechsel> seitenwechsel;
};

// Stores every value that differs in canonical form from the current one.
// Throws KorrekturFehler "Diesen Beleg gibt es nicht." for a missing document.
Ergebnis korrigieren(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                     const Eingabe& eingabe);

// Whether the extraction's type is the open-direction type.
bool richtung_offen(db::Connection& conn, std::int64_t document_id);

// "eingang", "ausgang" (the document type) or "tauschen" (supplier and
// customer swap), stored as corrections by hand.
void richtung_setzen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                     const std::string& wahl);

// The review mark: confirms the given reason or all current ones (never a
// direction reason while the direction is open); the reasons that remain.
std::vector<std::string> geprueft(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                                  const std::optional<std::string>& wahl = std::nullopt,
                                  const std::optional<std::string>& grund = std::nullopt);

// Filing and sidecar files after a committed change; failures are logged.
void nach_dem_commit(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);

}  // namespace fendrel::belegkorrektur
