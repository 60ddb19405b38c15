#pragma once
// German money and date texts and the labels of the fixed document types,
// shared by the reports, the sidecar files and the command line. Report
// files stay German whatever the interface language.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fendrel::reports {

// The German plural label of each fixed document type; also its translation key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TYPE_LABELS = {{
    {"INCOMING_INVOICE", "Eingangsrechnungen"},
    {"OUTGOING_INVOICE", "Ausgangsrechnungen"},
    {"INVOICE_UNRESOLVED", "Rechnungen, Richtung offen"},
    {"RECEIPT", "Quittungen/Bons"},
    {"EXPENSE", "Sonstige Ausgabenbelege"},
    {"BANK_DOCUMENT", "Kontoauszug"},
    {"OTHER", "Sonstige Dokumente"},
}};

// The label of a fixed type, or nothing for any other identifier.
std::optional<std::string_view> type_label(std::string_view typ);

// "-1.234,56 €": the whole units grouped by ".", a decimal comma, two
// decimals, a blank and the currency's symbol (the code itself for unknown
// currencies); empty for no amount.
std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency = "EUR");

// "2026-08-15" → "15.08.2026"; empty stays empty; anything that does not
// split into three parts at "-" is returned unchanged.
std::string fmt_date(std::string_view text);

}  // namespace fendrel::reports
