#pragma once
// Every word printed on an invoice, quotation, cancellation, correction or
// dunning letter, with unit abbreviations and the number, money and date
// formats, once per document language. The document language is the
// document's own (frozen with it), independent of the interface language, so
// nothing here reads the interface catalogues. Every function falls back to
// German for a language it does not offer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungen::texte {

// A text key or unit code that does not exist: a fault of the caller.
class TextFehlt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

inline constexpr std::string_view VORGABE = "de";

struct Sprache {
  std::string_view code;
  std::string_view name;
};
// de "Deutsch", en "English", in this order.
const std::vector<Sprache>& SPRACHEN();

struct Format {
  std::string_view tausender, dezimal, datum_trenner;
};
const Format& format(std::string_view sprache);

std::string sprache_oder_vorgabe(std::string_view sprache);
// The template of `schluessel` with %(name)s filled from `werte` (strings the
// caller formatted); without values only "%%" becomes "%".
std::string text(std::string_view sprache, std::string_view schluessel);
std::string text(std::string_view sprache, std::string_view schluessel, const util::Json& werte);
// Whether the key exists (keys formed from a kind or tax case).
bool hat_text(std::string_view schluessel);
std::string einheit(std::string_view sprache, std::string_view code);
// Exactly `stellen` places (rounded half to even), grouped by three.
std::string betrag(std::string_view sprache, const util::Decimal& wert, int stellen = 2);
std::string zeichen(std::string_view waehrung);
std::string geld(std::string_view sprache, const util::Decimal& wert, std::string_view waehrung = "EUR");
// A quantity, rate or percentage: no trailing zeros, no exponent, no grouping.
std::string zahl(std::string_view sprache, const util::Decimal& wert);
std::string datum(std::string_view sprache, const std::optional<config::Datum>& tag);
std::string land(std::string_view sprache, std::string_view code);

// Every key and every unit code, for the check that each exists in each language.
std::vector<std::string_view> schluessel();
std::vector<std::string_view> einheiten();

}  // namespace fendrel::rechnungen::texte
