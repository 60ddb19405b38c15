#pragma once
// Statement profiles and the reading entry points: the ordered table of
// detectors and readers (LESER), the byte-to-text step of uploaded files,
// the German number, date and IBAN parsing of the text-layout readers, the
// balance-chain checks, and the readers for statements that arrive as PDF
// text (ING transaction list, ING current account, Eurobank Cyprus) or as
// CSV with known column names or a per-account column map.
//
// Reading is deterministic: pattern matching and exact decimals only.
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/bank/modelle.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::bank {

// ---- the profile table ----

using Detektor = bool (*)(std::string_view text);
using Leser = Auszug (*)(std::string_view text);

struct Profil {
  std::string_view name;
  Detektor erkennt;
  Leser lies;
};

// In the order of detection: specific formats before the generic CSV.
extern const std::array<Profil, 6> LESER;

// The booking fields that matter for matching, in this fixed order, with
// the phrase that names a missing one.
struct MatchFeld {
  std::string_view feld;
  std::string_view phrase;
};
inline constexpr std::array<MatchFeld, 8> MATCH_FELDER = {{
    {"gegen_iban", "keine IBAN der Gegenpartei"},
    {"zweck", "keinen Verwendungszweck"},
    {"referenz", "keine Referenz"},
    {"buchungstext", "keinen Buchungstext"},
    {"gegenpartei", "keinen Namen der Gegenpartei"},
    {"valuta", "kein Valutadatum"},
    {"waehrung", "keine Währung"},
    {"storno", "kein Stornokennzeichen"},
}};

// Per profile, the matching fields its format can deliver at all.
struct GelieferteFelder {
  std::string_view profil;
  std::span<const std::string_view> felder;
};
inline constexpr std::string_view FELDER_ALLE[] = {"gegen_iban",  "zweck",  "referenz", "buchungstext",
                                                   "gegenpartei", "valuta", "waehrung", "storno"};
inline constexpr std::string_view FELDER_ING_UMSATZ[] = {"zweck", "valuta", "gegenpartei", "buchungstext"};
inline constexpr std::string_view FELDER_ING_GIRO[] = {"zweck", "valuta", "referenz", "gegenpartei",
                                                       "buchungstext"};
inline constexpr std::string_view FELDER_EUROBANK_CY[] = {"gegenpartei", "buchungstext"};
inline constexpr std::string_view FELDER_CSV[] = {"zweck",      "valuta",      "referenz",    "waehrung",
                                                  "gegen_iban", "gegenpartei", "buchungstext"};
inline constexpr std::array<GelieferteFelder, 6> GELIEFERTE_FELDER = {{
    {"camt053", FELDER_ALLE},
    {"mt940", FELDER_ALLE},
    {"ing_umsatzanzeige", FELDER_ING_UMSATZ},
    {"ing_giro", FELDER_ING_GIRO},
    {"eurobank_cy", FELDER_EUROBANK_CY},
    {"csv", FELDER_CSV},
}};

// The fields the CSV column wizard can assign, in this order.
inline constexpr std::array<std::string_view, 10> SPALTEN_FELDER = {
    "buchungsdatum", "valuta", "gegenpartei", "gegen_iban", "zweck",
    "buchungstext",  "betrag", "waehrung",    "saldo",      "referenz"};

// A CSV column map: internal field to a header name, or to a column number
// counted from 1 written as digits.
using Spaltenzuordnung = std::map<std::string, std::string>;
// From the stored JSON object (values may be texts or whole numbers);
// anything else gives an empty map.
Spaltenzuordnung spalten_aus_json(const util::Json& j);

// ---- entry points ----

// Bytes of an uploaded file to text: UTF-8 (a byte-order mark removed), else
// Windows-1252, else UTF-8 with undecodable sequences replaced. Never fails.
std::string text_aus_bytes(std::string_view bytes);

// The first profile whose detector accepts, or absent. A detector that
// throws is logged and skipped.
std::optional<std::string> erkenne_profil(std::string_view text);

// Reads one file with the given or the detected profile. Throws LeseFehler;
// never returns a statement without bookings.
Auszug lies_auszug(std::string_view text, const std::optional<std::string>& profil = std::nullopt,
                   const Spaltenzuordnung& spalten = {});

// The sentence naming the fields the profile's format does not deliver.
std::optional<std::string> feld_hinweis(std::string_view profil);

// ---- parsing helpers of the text-layout readers ----

// German display amount ("1.234,56", "244,00-", "12.50", "1 234,56 €").
std::optional<util::Decimal> zahl(std::string_view text);
std::optional<util::Decimal> zahl(const std::optional<std::string>& text);
inline std::optional<util::Decimal> zahl(const std::string& text) { return zahl(std::string_view(text)); }
inline std::optional<util::Decimal> zahl(const char* text) { return zahl(std::string_view(text)); }
// The German amounts inside a line, as byte ranges [first, second).
std::vector<std::pair<size_t, size_t>> deutsche_betraege(std::string_view zeile);
// "31.12.2024", "1/2/24"; day and month alone only with a given year.
std::optional<Datum> datum_de(std::string_view text, std::optional<int> jahr = std::nullopt);
// The statement's own IBAN: labelled, else early in the text, else the only one.
std::optional<std::string> iban_aus(std::string_view text);

// ---- balance chain ----

bool kette_ist_stimmig(const std::vector<Buchung>& buchungen,
                        const util::Decimal& toleranz = util::Decimal::from_parts(2, 2));
void salden_aus_kette(Auszug& auszug);
void zeitraum_aus_buchungen(Auszug& auszug);

// ---- ING transaction list ----
bool erkennt_ing_umsatz(std::string_view text);
Auszug lies_ing_umsatz(std::string_view text);

// ---- ING current-account statement ----
bool erkennt_ing_giro(std::string_view text);
Auszug lies_ing_giro(std::string_view text);
std::optional<std::string> ing_inhaber(std::string_view text);
// Second pass: booking lines whose amount carries a glued digit of the
// neighbouring column, taken only when they close the balance chain.
void repariere_verklebte(Auszug& auszug, std::string_view text);

// ---- Eurobank Cyprus ----
struct CyBlock {
  std::string schluessel;  // "dd/mm"
  std::vector<std::string> zeilen;
};
bool erkennt_eurobank_cy(std::string_view text);
Auszug lies_eurobank_cy(std::string_view text);
std::vector<CyBlock> cy_bloecke(std::string_view text);
std::vector<util::Decimal> cy_betraege(const std::vector<std::string>& zeilen);
std::string cy_text(const std::vector<std::string>& zeilen);
std::optional<std::string> cy_inhaber(std::string_view text);
std::optional<util::Decimal> cy_uebertrag(std::string_view text);

// ---- CSV ----
bool erkennt_csv(std::string_view text);
Auszug lies_csv(std::string_view text);
Auszug lies_csv(std::string_view text, const Spaltenzuordnung& spalten);
std::vector<std::string> csv_kopfzeile(std::string_view text);

}  // namespace fendrel::bank
