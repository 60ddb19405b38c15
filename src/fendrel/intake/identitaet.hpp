#pragma once
// The user's own identity (names, VAT ids, IBANs), strictly from what the
// user entered, and the word-wise name comparison in three grades.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::config {
struct Settings;
}
namespace fendrel::db {
class Connection;
}

namespace fendrel::identitaet {

inline constexpr const char* GLEICH = "gleich";
inline constexpr const char* ENTHALTEN = "enthalten";
inline constexpr const char* AEHNLICH = "aehnlich";

inline constexpr size_t MIN_KERN = 4;
inline constexpr size_t MIN_ZUSAMMEN = 8;
inline constexpr double MIN_AEHNLICH = 0.88;

// Rank of a grade: gleich 3, enthalten 2, aehnlich 1, anything else 0.
int rang(std::string_view stufe);

struct Name {
  std::string wert;   // as entered, trimmed
  std::string art;    // "firma" or "person"
  std::string quelle; // "Einstellungen", "Stammdaten" or "Person <main name>"
  bool operator==(const Name&) const = default;
};

struct Treffer {
  std::optional<std::string> stufe;
  std::optional<Name> name;
};

struct Identitaet {
  std::vector<Name> namen;
  // The names of the people behind the business (the persons, the account
  // holders of the company profiles, the private profiles): they make no
  // identity of their own here, but a firm name addressed with its owner's
  // name in front is the firm itself.
  std::vector<std::string> inhaber;
  std::set<std::string> ust_ids;
  std::set<std::string> ibans;

  // IBANs alone make no identity.
  bool leer() const { return namen.empty() && ust_ids.empty(); }
  Treffer name_treffer(const std::optional<std::string>& kandidat) const;
  std::optional<Name> in_zeile(std::string_view zeile) const;
  bool ust_in(std::string_view text) const;
  bool iban_in(std::string_view text) const;
};

// Collects the identity from the settings and, with a connection, from the
// tables of accounts and persons (a database error skips that step).
Identitaet laden(const config::Settings& settings, db::Connection* conn = nullptr);

std::vector<std::string> woerter(std::string_view text, bool transliteration = true);
std::vector<std::string> kern(std::string_view text, bool transliteration = true);
std::optional<std::string> vergleiche(std::string_view eigener_name, std::string_view kandidat);
bool kommt_vor(std::string_view eigener_name, std::string_view zeile);
bool passt_gekuerzt(std::string_view voll, std::string_view gekuerzt);
// The firm name addressed with its owner's name in front, the way a sole
// proprietor is written to: "Katrin Vogel Datenanalyse" for the owner Katrin
// Vogel and the firm Vogel Datenanalyse (the surname said once), or "Katrin
// Vogel Datenanalyse Nord" for the firm Datenanalyse Nord. Word for word
// over the core words; any other word beside the firm name is no owner.
bool mit_inhaber(std::string_view inhaber, std::string_view firma, std::string_view kandidat);
std::string iban_norm(std::string_view text);
std::string ust_norm(std::string_view text);

// The whole candidate followed by its parts split at party separators
// ("&", "und", "and", "u.", "i", "oraz" between blanks, slash, semicolon).
std::vector<std::string> kandidaten(std::string_view text);

}  // namespace fendrel::identitaet
