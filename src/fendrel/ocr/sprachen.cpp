/*
 * Decides which languages recognition uses and which ones are shown to the user. The stored "+"
 * list is split by sprachliste, and automatisch puts its known codes first, then fills up with the
 * other installed ones. lesbar merges what Vision and Tesseract can read, and angebot turns that
 * into entries that may be offered for download. Several functions come in pairs: one takes the
 * measured state as arguments, the other measures it and calls the first.
 */
#include "fendrel/ocr/sprachen.hpp"

#include <algorithm>

#include "fendrel/ocr/sprachdaten.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/ocr/vision.hpp"

namespace fendrel::ocr {

const std::vector<Sprache>& sprachtabelle() {
  static const std::vector<Sprache> t = {
      {"de", "Deutsch", "deu", "de-DE"},       {"en", "English", "eng", "en-US"},
      {"pl", "Polski", "pol", "pl-PL"},        {"tr", "Türkçe", "tur", "tr-TR"},
      {"fr", "Français", "fra", "fr-FR"},      {"es", "Español", "spa", "es-ES"},
      {"it", "Italiano", "ita", "it-IT"},      {"ru", "Русский", "rus", "ru-RU"},
      {"el", "Ελληνικά", "ell", std::nullopt},
  };
  return t;
}

// The order carries meaning: automatisch appends the languages that were not configured in this
// sequence.
const std::vector<std::string>& automatisch_reihenfolge() {
  static const std::vector<std::string> r = {"deu", "eng", "pol", "fra", "spa",
                                             "ita", "tur", "rus", "ell"};
  return r;
}

std::optional<std::string> code_fuer(const std::string& ui_code) {
  for (const auto& s : sprachtabelle())
    if (s.ui == ui_code) return s.tesseract;
  return std::nullopt;
}

std::vector<std::string> bekannt(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  for (const auto& c : codes)
    if (std::any_of(sprachtabelle().begin(), sprachtabelle().end(),
                    [&](const Sprache& s) { return s.tesseract == c; }))
      out.push_back(c);
  return out;
}

// Empty pieces are dropped, so "deu++eng" gives deu and eng, and an empty string gives an empty
// list.
std::vector<std::string> sprachliste(const std::string& gespeichert) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= gespeichert.size()) {
    auto plus = gespeichert.find('+', start);
    if (plus == std::string::npos) plus = gespeichert.size();
    if (plus > start) out.push_back(gespeichert.substr(start, plus - start));
    start = plus + 1;
  }
  return out;
}

std::vector<std::string> automatisch(const std::vector<std::string>& gespeichert,
                                     const std::optional<std::set<std::string>>& installiert) {
  const auto eigene = bekannt(gespeichert);
  // Without a measurement the configured codes are used unchecked, and German with English stands
  // in if none is known.
  if (!installiert) return eigene.empty() ? std::vector<std::string>{"deu", "eng"} : eigene;
  std::vector<std::string> reihe;
  auto dazu = [&](const std::string& c) {
    if (std::find(reihe.begin(), reihe.end(), c) == reihe.end()) reihe.push_back(c);
  };
  // Configured codes go in first and keep their rank. With pol and deu stored and deu, eng, osd
  // and pol installed, the result is pol, deu, eng; osd drops out because it is in neither list.
  for (const auto& c : eigene) dazu(c);
  for (const auto& c : automatisch_reihenfolge()) dazu(c);
  std::vector<std::string> out;
  for (const auto& c : reihe)
    if (installiert->count(c)) out.push_back(c);
  // Keeps the result from being empty even if none of the candidates is installed.
  if (out.empty()) return {"deu", "eng"};
  return out;
}

std::vector<std::string> automatisch(const std::vector<std::string>& gespeichert) {
  return automatisch(gespeichert, tesseract_sprachen());
}

std::set<std::string> lesbar(const std::set<std::string>& vision_codes,
                             const std::optional<std::set<std::string>>& installiert) {
  std::set<std::string> alle(automatisch_reihenfolge().begin(), automatisch_reihenfolge().end());
  if (!installiert) return alle;  // a failed measurement takes no language away
  std::set<std::string> out;
  for (const auto& c : alle)
    if (vision_codes.count(c) || installiert->count(c)) out.insert(c);
  return out;
}

std::set<std::string> lesbar() {
  std::set<std::string> vision_codes;
  AppleVisionEngine vision;
  // Each code is put to Vision on its own, so one it cannot read does not rule out the others.
  if (vision.available())
    for (const auto& c : automatisch_reihenfolge())
      if (vision.liest({c})) vision_codes.insert(c);
  return lesbar(vision_codes, tesseract_sprachen());
}

std::vector<AngebotEintrag> angebot(const std::set<std::string>& lesbare, bool tesseract_da,
                                    const std::vector<std::string>& mit_pruefsumme) {
  std::vector<AngebotEintrag> out;
  for (const auto& s : sprachtabelle()) {
    AngebotEintrag e{s.tesseract, s.name, lesbare.count(s.tesseract) > 0, false};
    // A download is offered only for a language that nothing reads yet, with Tesseract present to
    // use it and a digest to check it against. An entry is therefore never both readable and
    // downloadable.
    e.nachladbar = !e.lesbar && tesseract_da &&
                   std::find(mit_pruefsumme.begin(), mit_pruefsumme.end(), s.tesseract) !=
                       mit_pruefsumme.end();
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<AngebotEintrag> angebot() {
  return angebot(lesbar(), tesseract_pfad().has_value(), nachladbar());
}

util::Json to_json(const AngebotEintrag& e) {
  return {
      {"kennung", e.kennung}, {"name", e.name}, {"lesbar", e.lesbar}, {"nachladbar", e.nachladbar}};
}

std::vector<AngebotEintrag> sprache_nachladen(const std::filesystem::path& datenordner,
                                              const std::string& kennung,
                                              const LadeOptionen& optionen) {
  // Checked before the download, since a language file is of no use without Tesseract.
  if (!tesseract_pfad()) throw KeineTexterkennung();
  laden(kennung, datenordner, optionen);
  // Comes after laden, which throws on failure, and before angebot(), which measures the installed
  // languages anew for the returned list.
  datenordner_melden(datenordner);
  return angebot();
}

}  // namespace fendrel::ocr
