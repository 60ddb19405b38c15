#pragma once
// The German plural labels of the fixed document types, shared by the
// reports, the sidecar files and the archive. Each label is also its
// translation key; files stay German whatever the interface language.
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace fendrel::typlabels {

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

}  // namespace fendrel::typlabels
