#pragma once
// Names of filed documents, readable without the program: the underscore
// separates fields, the hyphen separates words inside a field.
//
//   full grammar   [AUSGANG_]YYYY-MM-DD_<issuer>[_<number|marker>][_<amount><CUR>].<ext>
//   filing rule    YYYY-MM-DD_<issuer>[_<number|marker>].<ext>   (incoming)
//                  YYYY-MM-DD_Ausgangsrechnung_<number>.<ext>     (outgoing)
//
// Money in a name is a decimal with a point and two places, never a float;
// a missing date is never guessed (no name is formed).
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::belegname {

using Date = models::Date;

// A name that cannot be formed; the message says why (German, shown as is).
class NamensFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

inline constexpr std::string_view AUSGANG = "AUSGANG_";
inline constexpr std::string_view AUSGANGSRECHNUNG = "Ausgangsrechnung";
inline constexpr std::size_t MAX_SLUG = 40;

// Status markers in their order of precedence.
inline constexpr std::array<std::string_view, 5> MARKER = {"PRO-FORMA", "AUFTRAGSBESTAETIGUNG", "ANGEBOT",
                                                           "VOUCHER", "ZAHLUNGSBELEG"};
bool ist_marker(std::string_view text);

// A parsed full-grammar name.
struct Belegname {
  std::string dateiname;
  std::string richtung;  // "incoming" or "outgoing"
  Date datum;
  std::string lieferant;
  std::optional<std::string> belegnummer;
  std::optional<std::string> marker;
  std::optional<util::Decimal> betrag;
  std::optional<std::string> waehrung;
  std::string endung;

  std::string periode() const;  // "YYYY-MM" of the date
  // direction, invoice_date, period, supplier, document_no, status_marker, amount, currency
  util::Json as_dict() const;
};

// What a name is built from. `aussteller` is the issuer (for an outgoing
// name under the filing rule: the customer).
struct Angaben {
  std::optional<Date> datum;
  std::string aussteller;
  std::string endung;
  std::string richtung = "incoming";
  std::optional<std::string> nummer;
  std::optional<std::string> marker;
  std::optional<std::string> betrag;  // decimal text, comma or point
  std::optional<std::string> waehrung;
};

// Full grammar; throws NamensFehler.
std::string baue(const Angaben& a);
// The filing rule (no amount, no prefix); throws NamensFehler.
std::string dateiname(const Angaben& a);
// Whether the whole name matches the full grammar.
bool ist_gueltig(std::string_view name);
// The parsed name, or nullopt.
std::optional<Belegname> lies(std::string_view name);

// Issuer slug: ASCII letters, digits and hyphens, at most MAX_SLUG characters.
std::string slug(std::string_view text);
// Invoice number as printed, made safe ("RE 2026/17" -> "RE-2026-17").
std::string belegnummer_slug(std::string_view nummer);
// Lower-cased extension without the point ("" when there is none).
std::string endung_von(std::string_view dateiname);
// The first status marker whose phrase occurs in the text.
std::optional<std::string> marker_im_text(std::string_view text);

}  // namespace fendrel::belegname
