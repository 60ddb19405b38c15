#pragma once
// One table joins the three ways languages are named: the interface's
// two-letter codes, Tesseract's three-letter codes and Vision's locales.
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/ocr/sprachdaten.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::ocr {

struct Sprache {
  std::string ui;                     // "de"
  std::string name;                   // "Deutsch"
  std::string tesseract;              // "deu"
  std::optional<std::string> vision;  // "de-DE"; none for Greek
};

const std::vector<Sprache>& sprachtabelle();
// Order of the first Tesseract reading.
const std::vector<std::string>& automatisch_reihenfolge();

std::optional<std::string> code_fuer(const std::string& ui_code);
// The codes that are in the table, in the given order.
std::vector<std::string> bekannt(const std::vector<std::string>& codes);
// Splits a saved list at "+" and drops empty parts.
std::vector<std::string> sprachliste(const std::string& gespeichert);

// Language list for the first Tesseract reading; `installiert` nothing means
// the program could not say.
std::vector<std::string> automatisch(const std::vector<std::string>& gespeichert,
                                     const std::optional<std::set<std::string>>& installiert);
std::vector<std::string> automatisch(
    const std::vector<std::string>& gespeichert);  // asks Tesseract

// Readable codes from what Vision reads and what Tesseract has installed.
std::set<std::string> lesbar(const std::set<std::string>& vision_codes,
                             const std::optional<std::set<std::string>>& installiert);
std::set<std::string> lesbar();

struct AngebotEintrag {
  std::string kennung;  // Tesseract code
  std::string name;
  bool lesbar = false;
  bool nachladbar = false;
};
std::vector<AngebotEintrag> angebot(const std::set<std::string>& lesbare, bool tesseract_da,
                                    const std::vector<std::string>& mit_pruefsumme);
std::vector<AngebotEintrag> angebot();
// {"kennung", "name", "lesbar", "nachladbar"} for the settings page.
util::Json to_json(const AngebotEintrag& eintrag);

// No Tesseract program here: a language file alone would read nothing.
class KeineTexterkennung : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  KeineTexterkennung()
      : Fehler(
            "Auf diesem Rechner gibt es keine Texterkennung, die das lesen könnte.") {}
};
// Fetches one language for the settings page: refuses without a program
// (KeineTexterkennung), raises NichtGeladen on a failed download, then points
// the engine at the data folder again and returns the new offer.
std::vector<AngebotEintrag> sprache_nachladen(const std::filesystem::path& datenordner,
                                              const std::string& kennung,
                                              const LadeOptionen& optionen = {});

}  // namespace fendrel::ocr
