#pragma once
// Reading e-invoices (CII and UBL under EN 16931, standalone or embedded in
// a PDF). Only reads; every failure ends as "no e-invoice".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::ocr {

inline constexpr std::size_t MAX_XML_BYTES = 20971520;  // 20 MiB
inline constexpr std::size_t MAX_XML_TEXT_CHARS = 400000;

struct ErechnungFelder {
  std::optional<models::Date> document_date;
  std::optional<std::string> invoice_number;
  std::optional<std::string> supplier;
  std::optional<std::string> customer;
  std::optional<util::Decimal> net_amount;
  std::optional<util::Decimal> vat_amount;
  std::optional<util::Decimal> gross_amount;
  std::optional<std::string> vat_rate;
  std::optional<std::string> currency;
  std::optional<models::Date> payment_due_date;
  std::optional<std::string> iban;
  std::optional<std::string> tax_number;
  std::optional<std::string> country;

  // Names of the present fields, in field order.
  std::vector<std::string> gesetzte_felder() const;
};

struct ErechnungErgebnis {
  std::string profil;
  ErechnungFelder felder;
  std::string quelle;  // "pdf-anhang", "xml-datei", or "" from parse_en16931_xml
  std::string text;
  std::vector<std::string> notizen;
};

std::optional<ErechnungErgebnis> lies(const std::filesystem::path& path);
std::optional<ErechnungErgebnis> lies_pdf(const std::filesystem::path& path);
std::optional<ErechnungErgebnis> lies_xml_datei(const std::filesystem::path& path);
// Never throws.
std::optional<ErechnungErgebnis> parse_en16931_xml(std::string_view bytes);
// The bytes of the embedded e-invoice XML of a PDF, or nothing.
std::optional<std::string> pdf_anhang_xml(const std::filesystem::path& path);
// The extraction with every present XML value laid over the model's; the
// profile and the taken fields are noted on it.
models::Extraction ueberschreiben(models::Extraction extraction, const ErechnungErgebnis& ergebnis);

}  // namespace fendrel::ocr
