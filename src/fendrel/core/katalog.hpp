#pragma once
// The developer tooling that keeps the translation catalogues complete: it
// collects every translatable text from the page templates, the program's
// own sources and the browser front end's sources, writes the template of
// all message ids, aligns each offered language's catalogue with it
// (keeping existing translations) and reports what is missing or wrong.
// It runs on a source tree; the installed program never needs it.
//
// Program code marks a text by calling `_`, `gettext`, `ngettext`,
// `vormerken` or `vormerken_formen` (qualified or not) with string literals,
// or a name a file binds to one of them (`auto& tr = i18n::ngettext;`).
// The front end marks with t("...") and tn("...", "...").
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/i18n.hpp"

namespace fendrel::katalog {

namespace fs = std::filesystem;

// A source file that cannot be read as code (an unterminated literal or call).
class KatalogFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

struct Quellen {
  fs::path vorlagen;     // page templates (*.html directly inside)
  fs::path paket;        // the program's sources
  fs::path oberflaeche;  // the front end's sources (may be missing)
  fs::path locale;       // the catalogues: <locale>/<id>/LC_MESSAGES/fendrel.po and fendrel.pot
};
// The source tree this program was built from.
Quellen standard_quellen();

struct Fund {
  std::string msgid;
  std::optional<std::string> msgid_plural;
  std::string ort;
};

// Finds of one C++ source text (the location is `name`:line).
std::vector<Fund> aus_cpp(std::string_view text, const std::string& name);
// Finds of one front-end source text.
std::vector<Fund> aus_oberflaeche(std::string_view text, const std::string& name);
// Finds of one page template.
std::vector<Fund> aus_vorlage(std::string_view text, const std::string& name);

// One entry per message id in the order of its first find.
std::vector<i18n::Eintrag> einsammeln(const Quellen& q);

// Writes a catalogue file.
void po_schreiben(const fs::path& pfad, const std::vector<std::pair<std::string, std::string>>& kopf,
                  const std::vector<i18n::Eintrag>& eintraege);

// Collects, writes the template and aligns every language's catalogue; the
// number of open (untranslated or fuzzy) entries per language.
std::vector<std::pair<std::string, int>> angleichen(const Quellen& q,
                                                    std::optional<std::vector<std::string>> sprachen = std::nullopt);

// One line per problem; empty when every catalogue is complete.
std::vector<std::string> pruefen(const Quellen& q, std::optional<std::vector<std::string>> sprachen = std::nullopt);

// The plural form index of every offered language for n = 0..120, as the
// front end's shared reference. Returns the path written.
fs::path pluralformen_schreiben(const Quellen& q, std::optional<fs::path> ziel = std::nullopt);

// The developer command: verb einsammeln | pruefen | pluralformen (default
// pruefen); prints its lines and returns the exit status.
int befehl(const std::vector<std::string>& args, const Quellen& q, std::ostream& out, std::ostream& err);

}  // namespace fendrel::katalog
