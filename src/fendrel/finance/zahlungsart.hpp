#pragma once
// How a receipt or invoice was paid, read from its recognised text: cash,
// card, bank transfer, direct debit or unknown. What was paid in cash belongs
// in the cash book; the rest shows on the bank statement.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fendrel/core/i18n.hpp"

namespace fendrel::zahlungsart {

inline constexpr std::string_view BAR = "bar";
inline constexpr std::string_view KARTE = "karte";
inline constexpr std::string_view UEBERWEISUNG = "ueberweisung";
inline constexpr std::string_view LASTSCHRIFT = "lastschrift";
inline constexpr std::string_view UNBEKANNT = "unbekannt";

inline constexpr std::array<std::string_view, 5> ARTEN = {BAR, KARTE, UEBERWEISUNG, LASTSCHRIFT, UNBEKANNT};
// The labels as registered texts; the caller translates them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> BESCHRIFTUNG = {{
    {BAR, i18n::vormerken("Bar")},
    {KARTE, i18n::vormerken("Karte")},
    {UEBERWEISUNG, i18n::vormerken("Überweisung")},
    {LASTSCHRIFT, i18n::vormerken("Lastschrift")},
    {UNBEKANNT, i18n::vormerken("unbekannt")},
}};
// The methods whose documents belong to the cash book.
inline constexpr std::array<std::string_view, 1> KASSE = {BAR};

// One of ARTEN. Card goes before cash (a card receipt may print change
// lines), direct debit before transfer.
std::string erkenne(const std::optional<std::string>& text, std::string_view document_type = "",
                    const std::optional<std::string>& iban = std::nullopt);
// Exactly one of ARTEN (lower case).
bool gueltig(std::string_view wert);
// The registered label; that of "unbekannt" for an absent or unknown value.
std::string_view beschriftung(const std::optional<std::string>& wert);

}  // namespace fendrel::zahlungsart
