#pragma once
// Which tax treatment applies to a document, and what exactly an issued
// document said. The treatment follows the user's tax-status history; where
// the history leaves it open the program does not decide and refuses. At
// issuing, the whole document is frozen as one canonical JSON text; every
// later reader rebuilds the document from that text alone, so later changes
// of profiles, addresses or the tax status never change an issued document.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungen::stand {

// The treatment cannot be decided; the message is the user's sentence.
class Gesperrt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// A text that is no frozen state (damaged data: frozen states are only ever
// written by einfrieren).
class StandFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

inline constexpr int FASSUNG = 1;

// (valid from, status) ascending, as the settings' history gives it;
// "kleinunternehmer" is the small-business scheme, anything else standard taxation.
using Verlauf = std::vector<std::pair<Datum, std::string>>;

// The status on a day: of the last entry valid on or before it, if any.
std::optional<std::string> status_am(const Verlauf& verlauf, const Datum& tag);
// kleinunternehmer or regel; Gesperrt where the history leaves it open.
Steuerstatus steuerbehandlung(const Verlauf& verlauf, const Datum& rechnungsdatum, const Datum& leistungsdatum,
                              const Datum& heute);

// The canonical form of the state: keys sorted by code point at every level,
// no whitespace, non-ASCII as UTF-8. The same value always gives the same bytes.
inline constexpr util::JsonStyle KANONISCH{.sort_keys = true, .ensure_ascii = false, .compact = true};
std::string kanonisch(const util::Json& wert);

// The exact text of a decimal as the state keeps it ("19", "1.5", "100.00").
std::string dezimal_text(const Decimal& wert);
// The state as a value: {fassung, rechnung, behandlung, summen}.
util::Json als_json(const Rechnung& r);
// The canonical text of the state; identical documents give identical bytes.
std::string einfrieren(const Rechnung& r);
// The document exactly as issued, from the key "rechnung" alone; throws
// StandFehler for a text that is no state and Ungueltig when the rebuilt
// document fails a check.
Rechnung auftauen(std::string_view text);

// What the invoice check shows before issuing a small-business invoice. The
// threshold findings belong to finance, a layer above: the caller passes a
// function that gives the finding texts for an extra amount in cents, and
// the no-advice sentence.
struct Vorschau {
  std::string titel, satz;
  std::vector<std::string> befunde;
  std::string kein_rat;
};
using Befundquelle = std::function<std::vector<std::string>(std::int64_t extra_cents)>;
Vorschau grenz_vorschau(const Rechnung& r, const Befundquelle& befunde, const std::string& kein_rat);

}  // namespace fendrel::rechnungen::stand
