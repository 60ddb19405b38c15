#pragma once
// The financial overview as a two-part PDF: balances and the last months from
// checked statements, then the user's own plan (budget, one-off items and the
// balance forecast as the page computed it). The document names no kind of
// recipient; a header field left empty is omitted with its label.
#include <cstdint>
#include <optional>
#include <string>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::finanzplan_pdf {

inline constexpr int PROGNOSE_MONATE = 12;
inline constexpr int JAHRE_MAX = 100;
inline constexpr int MONATE_MAX = 12 * JAHRE_MAX;

class PdfFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// Checks the forecast and returns it normalised: monate and jahre with the
// totals ein_gesamt and aus_gesamt, einnahmen, ausgaben, ueberschuss,
// tiefmonat (object or null) and minusmonate.
util::Json pruefe_rechnung(const util::Json& rechnung);
// "Okt 2026" for "2026-10"; a text without a month number 1..12 unchanged.
std::string monatsname(const std::string& monat);

struct Kopf {
  std::string name, anschrift, empfaenger, zweck;
};

// The PDF as bytes. `kontostaende`: list of {bezeichnung, datum, saldo};
// `rueckblick`: {monate: [...]} as the look-back gives it; `heute` ISO date.
std::string erzeuge(const util::Json& plan, const util::Json& rechnung, const Kopf& kopf,
                    const util::Json& kontostaende, const util::Json& rueckblick, const std::string& heute);

}  // namespace fendrel::finanzplan_pdf
