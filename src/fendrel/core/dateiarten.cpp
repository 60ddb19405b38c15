/*
 * Keeps one table of file kinds and answers from it by linear search: a code yields a label, a
 * word yields a code. Free text is cut into words, each freed of surrounding marks and then looked
 * up like a single word. The table is built on first use and stays constant.
 */
#include "fendrel/core/dateiarten.hpp"

#include <algorithm>

#include "fendrel/util/text.hpp"

namespace fendrel::dateiarten {

const std::vector<Art>& ARTEN() {
  // Words must be lower case here, because the lookup lowers only the word it is given.
  static const std::vector<Art> a = {
      {"foto", "Foto", "Fotos", {"foto", "fotos", "photo", "photos", "aufnahme", "aufnahmen"}},
      {"screenshot",
       "Bildschirmfoto",
       "Bildschirmfotos",
       {"screenshot", "screenshots", "bildschirmfoto", "bildschirmfotos", "bildschirmaufnahme"}},
      {"scan", "Scan", "Scans", {"scan", "scans", "gescannt", "eingescannt"}},
      {"dokument", "PDF-Dokument", "PDF-Dokumente", {"pdf", "pdfs"}},
      {"text", "Textdokument", "Textdokumente", {"word", "worddokument", "textdokument", "docx"}},
      {"tabelle", "Tabelle", "Tabellen", {"tabelle", "tabellen", "excel", "xlsx", "tabellenblatt"}},
      {"praesentation",
       "Präsentation",
       "Präsentationen",
       {"präsentation", "praesentation", "powerpoint", "pptx"}},
      {"bild", "Bild", "Bilder", {"bild", "bilder", "image", "images"}},
  };
  return a;
}

std::optional<std::string> label(std::string_view code) {
  for (const auto& a : ARTEN())
    if (a.code == code) return std::string(a.label);
  return std::nullopt;
}

std::optional<std::string> mehrzahl(std::string_view code) {
  for (const auto& a : ARTEN())
    if (a.code == code) return std::string(a.mehrzahl);
  return std::nullopt;
}

std::string benennung(const std::vector<std::string>& arten, std::int64_t anzahl) {
  std::vector<std::string> teile;
  for (const auto& a : arten) {
    // Unknown codes yield nothing and are skipped, so they never leave a dangling " und ".
    auto l = anzahl == 1 ? label(a) : mehrzahl(a);
    if (l) teile.push_back(*l);
  }
  if (teile.empty()) return anzahl == 1 ? "Datei" : "Dateien";
  std::string s;
  // With "foto" and "scan" and a count of 2 this gives "Fotos und Scans".
  for (const auto& t : teile) s += (s.empty() ? "" : " und ") + t;
  return s;
}

std::optional<std::string> art_aus_wort(std::string_view wort) {
  const auto w = util::lower(util::strip(wort));
  if (w.empty()) return std::nullopt;
  for (const auto& a : ARTEN())
    for (const auto& x : a.worte)
      if (x == w) return std::string(a.code);
  return std::nullopt;
}

std::vector<std::string> arten_im_text(std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), ',', ' ');
  std::vector<std::string> out;
  static const std::u32string rand = U".?!\u201E\u201C\"'";
  for (const auto& stueck : util::split_whitespace(t)) {
    auto u = util::to_u32(stueck);
    // Only the ends are trimmed: "(„Fotos“" would keep its bracket, „Fotos“! becomes Fotos. A
    // piece made of marks alone ends with a == e and is dropped.
    std::size_t a = 0, e = u.size();
    while (a < e && rand.find(u[a]) != std::u32string::npos) ++a;
    while (e > a && rand.find(u[e - 1]) != std::u32string::npos) --e;
    if (a == e) continue;
    if (auto art = art_aus_wort(util::from_u32(u.substr(a, e - a))))
      if (std::find(out.begin(), out.end(), *art) == out.end()) out.push_back(*art);
  }
  return out;
}

}  // namespace fendrel::dateiarten
