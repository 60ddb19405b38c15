#pragma once
// VAT shares: a receipt with several VAT rates prints one share per rate. The
// shares are read from the text, applied to the header sums and the line
// items when they agree with the printed total, and stored beside the
// extraction; shares a person enters are tested by the same arithmetic.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::steueranteile {

// One VAT share; amounts in cents. `code` is the mark the till prints for
// the rate (one upper-case letter or digit, or empty); it is not stored.
struct Anteil {
  std::string satz;
  int64_t netto = 0;
  int64_t ust = 0;
  int64_t brutto = 0;
  std::string code;

  bool operator==(const Anteil&) const = default;
};

// A list of shares a person entered has problems; the message names them all.
class AnteilFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

inline constexpr int64_t TOLERANZ_ANTEIL = 1;  // cents, per share
inline constexpr int64_t TOLERANZ_SUMME = 2;   // cents, sum of shares against the total

// The shares printed in the text (net and tax lines, or a tax table), one per rate.
std::vector<Anteil> aus_text(std::string_view text);

// Applies the shares of the text to the header and the line items when they
// add up to the gross amount; returns the extraction and the applied shares.
std::pair<models::Extraction, std::vector<Anteil>> korrigieren(models::Extraction extraction,
                                                             std::string_view text);

// Whether a VAT in cents fits the rate on a net in cents.
bool steuer_passt(int64_t netto, int64_t ust, std::string_view satz, int64_t toleranz = TOLERANZ_ANTEIL);

// Tests shares a person entered: a JSON array of objects with "satz",
// "netto", "ust" and "brutto" (cents). Throws AnteilFehler.
std::vector<Anteil> pruefe(const util::Json& zeilen);

// Stored form: [{"satz": "19", "netto": 2000, "ust": 380, "brutto": 2380}, ...];
// nothing for an empty list.
std::optional<std::string> als_json(const std::vector<Anteil>& anteile);
// Stored text back to shares; anything unreadable gives an empty list.
std::vector<Anteil> aus_json(std::string_view text);

}  // namespace fendrel::steueranteile
