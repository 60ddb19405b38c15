// Random text into the value parsers, the verbatim checks and the rules that
// read shares, totals and company names from a document text. None of them
// may crash, hang or raise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fendrel/values/firmenname.hpp"
#include "fendrel/values/gesamtbetrag.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/values/steueranteile.hpp"
#include "fendrel/values/steuerregel.hpp"
#include "fendrel/values/verify.hpp"
#include "fendrel/values/vorpruefung.hpp"

using namespace fendrel;

// The input first goes through the single-value parsers, and clean_ocr_text makes from it the
// document text that the later rules read. Slices of the same input then fill an Extraction, which
// the correcting and verifying rules take in turn. Apart from AnteilFehler out of pruefe, no
// exception is caught, so one that escapes ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto amount = normalize::parse_amount(text);
  normalize::parse_decimal(text);
  normalize::parse_date_string(text);
  normalize::parse_vat_rate(text);
  normalize::parse_currency(text);
  normalize::parse_country(text);
  normalize::normalize_iban(text);
  normalize::iban_gueltig(text);
  normalize::ist_platzhalter(text);
  normalize::clean_string(text);
  const std::string cleaned = normalize::clean_ocr_text(text);

  const auto tokens = verify::digit_tokens(cleaned);
  if (amount) verify::amount_in_text(*amount, tokens);
  // The size bound limits the cost of the search: at 4095 bytes the identifier is at most 1365
  // bytes long.
  if (size < 4096) verify::identifier_in_text(text.substr(0, size / 3), cleaned);

  steueranteile::aus_text(cleaned);
  steueranteile::aus_json(text);
  // With exceptions switched off, text that is not JSON comes back as a discarded value and pruefe
  // is skipped.
  if (const auto rows = util::Json::parse(text, nullptr, false); !rows.is_discarded()) {
    try {
      steueranteile::pruefe(rows);
    } catch (const steueranteile::AnteilFehler&) {
      // the one error this rule may raise
    }
  }
  steuerregel::erkenne(cleaned);
  vorpruefung::lohnt_extraktion(text);
  firmenname::aus_text(cleaned, {std::string(text.substr(0, 8))});

  models::Extraction e;
  e.net_amount = amount;
  // Each offset is a fraction of size and never passes the end, so substr cannot throw, even on
  // empty input. With 120 bytes, gross is read from byte 60, VAT from 40 and the rate from 30.
  e.gross_amount = normalize::parse_amount(text.substr(size / 2));
  e.vat_amount = normalize::parse_amount(text.substr(size / 3));
  e.vat_rate = normalize::parse_vat_rate(text.substr(size / 4));
  e.invoice_number = normalize::clean_string(text.substr(0, size / 5));
  models::LineItem item;
  item.position = 1;
  item.description = normalize::clean_string(text.substr(size / 6));
  item.gross_amount = e.gross_amount;
  e.line_items.push_back(item);
  // These calls share one e, so a change made by one is what the next starts from.
  steueranteile::korrigieren(e, cleaned);
  steuerregel::anwenden(e, cleaned);
  gesamtbetrag::korrigieren(e, cleaned);
  firmenname::pruefen(e, cleaned, {});
  verify::verify_extraction(e, cleaned);
  return 0;
}
