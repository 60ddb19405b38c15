#pragma once
// The expense statement of one person as a PDF: what the person paid for the
// business, what has been reimbursed and what is still open. Facts only, no
// tax classification; the numbers come from the same source as the
// expenses page. Totals are formed per currency, never across currencies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::auslagen_pdf {

struct Summe {
  std::string waehrung;
  std::int64_t ausgelegt_cents = 0, erstattet_cents = 0, offen_cents = 0;
};

struct Daten {
  std::vector<auslagen::Auslage> zeilen;
  util::Json anteile;          // the shares of the rows' expenses, whatever their date
  std::vector<Summe> summen;   // one per currency, EUR first, then by code
};

Daten daten(db::Connection& conn, std::int64_t person_id, const std::optional<std::string>& von,
            const std::optional<std::string>& bis, bool nur_offene);

// The PDF as bytes.
std::string erzeuge(db::Connection& conn, std::int64_t person_id, const std::string& person,
                    const std::string& firma, const std::optional<std::string>& von,
                    const std::optional<std::string>& bis, bool nur_offene,
                    const std::optional<std::string>& heute = std::nullopt);

// "2024-03-05" → "05.03.2024"; a text that does not start with a valid ISO date stays as it is.
std::string datum_de(const std::string& text);

}  // namespace fendrel::auslagen_pdf
