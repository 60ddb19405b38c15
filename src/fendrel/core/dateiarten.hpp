#pragma once
// File kinds (photo, screenshot, scan, PDF document, text document,
// spreadsheet, presentation, image) as people name them: the codes stored on
// documents, their German labels and the words that name them. Shared by
// the document list's search, the intake's back-fill and the file questions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::dateiarten {

struct Art {
  std::string_view code, label, mehrzahl;
  std::vector<std::string_view> worte;
};
// In table order: foto, screenshot, scan, dokument, text, tabelle, praesentation, bild.
const std::vector<Art>& ARTEN();
std::optional<std::string> label(std::string_view code);
std::optional<std::string> mehrzahl(std::string_view code);

// The label of the kinds for a count: singular for one, plural otherwise,
// several kinds joined by " und "; "Datei"/"Dateien" without a known kind.
std::string benennung(const std::vector<std::string>& arten, std::int64_t anzahl = 2);
// The code of the kind one word names ("Fotos" → "foto"), case and outer blanks ignored.
std::optional<std::string> art_aus_wort(std::string_view wort);
// The kinds a text names, in order of first mention; quotes and sentence
// marks around a word are ignored, commas separate like blanks.
std::vector<std::string> arten_im_text(std::string_view text);

}  // namespace fendrel::dateiarten
