#pragma once
// Translations. German is written in the source and is itself the message id;
// other languages come from plain .po catalogues read once per process:
//   <locale folder>/<sprache>/LC_MESSAGES/fendrel.po
// The locale folder is, in this order: the one set by locale_ordner_setzen(),
// "locale" beside the executable (installed program), and the source tree's
// src/fendrel/locale (FENDREL_SOURCE_DIR, so the build tree works unchanged).
//
// The current language is per thread (one request, one job); use
// SpracheGuard / mit_sprache() to run a block in another language.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::i18n {

class I18nError : public Fehler {
 public:
  using Fehler::Fehler;
};

struct SpracheName {
  std::string_view id;
  std::string_view name;
};

// Offered languages in display order, and the prepared ones (accepted as a
// setting, shown in English until a catalogue exists).
const std::vector<SpracheName>& SPRACHEN();
const std::vector<SpracheName>& VORBEREITET();
inline constexpr std::string_view VORGABE = "de";
inline constexpr std::string_view RUECKFALL = "en";
inline constexpr std::string_view STANDARD_PLURAL = "nplurals=2; plural=(n != 1);";

bool ist_angeboten(std::string_view id);
bool ist_vorbereitet(std::string_view id);
bool von_rechts(std::string_view id);
// Plural-Forms header a new catalogue of this language receives.
std::string plural_formen(std::string_view id);

std::string gueltig(std::string_view id);
std::string katalog_sprache(std::string_view id);
std::string richtung(std::string_view id);  // "rtl" or "ltr"

// --- where catalogues live ---
std::filesystem::path locale_ordner();
void locale_ordner_setzen(std::optional<std::filesystem::path> ordner);  // nullopt: automatic
std::filesystem::path katalog_pfad(std::string_view id);
std::filesystem::path vorlage_pfad();
// Forget every loaded catalogue (tests, and after locale_ordner_setzen).
void caches_leeren();

// --- .po files ---
struct Eintrag {
  std::string msgid;
  std::string msgstr;
  std::optional<std::string> msgid_plural;
  std::map<int, std::string> formen;
  bool fuzzy = false;
  std::vector<std::string> orte;
  std::optional<std::string> msgctxt;  // kept, not used for lookup

  bool uebersetzt() const;
};

struct PoDatei {
  std::vector<std::pair<std::string, std::string>> kopf;  // header fields in file order
  std::vector<Eintrag> eintraege;
  std::optional<std::string> kopf_wert(std::string_view name) const;
};

PoDatei po_parsen(std::string_view text);
PoDatei po_lesen(const std::filesystem::path& pfad);  // throws I18nError when unreadable

// --- plural rules ---
// gettext's C-like formula of n: ?:, ||, &&, comparisons, + - * / %, !, unary -,
// parentheses. Parsed once into a tree; evaluating never divides by zero.
class PluralRegel {
 public:
  PluralRegel();  // the two-form default
  // Parses a Plural-Forms value; throws I18nError when nplurals or the formula is unusable.
  static PluralRegel aus_kopf(std::string_view plural_forms);
  int anzahl() const { return nplurals_; }
  long index(unsigned long n) const;

  struct Knoten;

 private:
  PluralRegel(int nplurals, std::shared_ptr<const Knoten> ausdruck)
      : nplurals_(nplurals), ausdruck_(std::move(ausdruck)) {}
  int nplurals_ = 2;
  std::shared_ptr<const Knoten> ausdruck_;
};

struct Katalog {
  bool null = true;  // German or no file: translates nothing
  std::map<std::string, std::string, std::less<>> texte;
  std::map<std::string, std::map<int, std::string>, std::less<>> mehrzahl;
  PluralRegel regel;
};

std::shared_ptr<const Katalog> laden(std::string_view id);

// --- the current language ---
struct Token {
  std::string vorher;
};
Token einstellen(std::string_view id);
void zuruecksetzen(const Token& token);
const std::string& aktuell();

class SpracheGuard {
 public:
  explicit SpracheGuard(std::string_view id) : token_(einstellen(id)) {}
  ~SpracheGuard() { zuruecksetzen(token_); }
  SpracheGuard(const SpracheGuard&) = delete;
  SpracheGuard& operator=(const SpracheGuard&) = delete;

 private:
  Token token_;
};

template <class F>
decltype(auto) mit_sprache(std::string_view id, F&& block) {
  SpracheGuard guard(id);
  return std::forward<F>(block)();
}

// --- translating ---
// Call these qualified (i18n::gettext) or through a using-declaration: the C
// library declares ::gettext and ::ngettext too, and with a using-directive
// a string literal would pick those. The const char* overloads make such a
// call ambiguous, so it fails to compile instead of silently not translating.
std::string gettext(std::string_view text);
std::string ngettext(std::string_view singular, std::string_view plural, unsigned long n);
inline std::string gettext(const char* text) { return gettext(std::string_view(text)); }
inline std::string ngettext(const char* singular, const char* plural, unsigned long n) {
  return ngettext(std::string_view(singular), std::string_view(plural), n);
}
inline std::string _(std::string_view text) { return gettext(text); }
// Marks a text for the collector; translated later, where it is shown.
constexpr std::string_view vormerken(std::string_view text) { return text; }
constexpr std::pair<std::string_view, std::string_view> vormerken_formen(std::string_view singular,
                                                                         std::string_view plural) {
  return {singular, plural};
}

// Fills %(name)s (and %(name)d) placeholders from a JSON object;
// "%%" gives "%". A missing name throws I18nError.
std::string formatieren(std::string_view text, const util::Json& werte);

// The catalogue for the browser front end: {sprache, texte, mehrzahl}, only
// entries used under oberflaeche/.
const util::Json& fuer_oberflaeche(std::string_view id);

}  // namespace fendrel::i18n
