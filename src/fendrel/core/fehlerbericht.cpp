/*
 * Hides document names and the data folder's location in one line of text. ohne_namen first
 * shortens the folder path, then walks the matches of the pattern built by muster from left to
 * right and assembles a new text. A match may be widened to the left, because the pattern itself
 * stops at a blank while a file name does not.
 */
#include "fendrel/core/fehlerbericht.hpp"

#include <cctype>
#include <optional>

#include "fendrel/core/config.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fehlerbericht {

const std::vector<std::string>& standard_endungen() { return config::supported_extensions(); }

namespace {

std::string ersetzen(std::string text, std::string_view alt, std::string_view neu) {
  if (alt.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(alt, pos)) != std::string::npos) {
    text.replace(pos, alt.size(), neu);
    // Goes on behind the inserted text, so a replacement that contains the searched text is not
    // replaced again.
    pos += neu.size();
  }
  return text;
}

util::Regex muster(const std::vector<std::string>& endungen) {
  std::string alternativen;
  for (const auto& e : endungen) {
    std::string_view ohne_punkt = e;
    if (ohne_punkt.starts_with('.')) ohne_punkt.remove_prefix(1);
    if (ohne_punkt.empty()) continue;
    if (!alternativen.empty()) alternativen += "|";
    alternativen += util::regex_escape(ohne_punkt);
  }
  // Without endings the pattern becomes an empty negative lookahead, which can never match, so no
  // name is masked.
  if (alternativen.empty()) alternativen = "(?!)";
  return util::Regex("(?<![\\w.])([^\\s/\\\\\"']+)\\.(" + alternativen + ")\\b", util::re_icase);
}

}  // namespace

std::string ohne_namen(std::string_view zeile, const std::filesystem::path& data_dir,
                       const std::vector<std::string>& endungen) {
  std::string text(zeile);
  try {
    std::filesystem::path ordner = data_dir;
    std::string voll = ordner.string();
    while (voll.size() > 1 && voll.back() == '/') voll.pop_back();
    // Trailing slashes had to go first: the filename() of "/a/b/" is empty, that of "/a/b" is "b".
    std::string letzter = std::filesystem::path(voll).filename().string();
    if (!voll.empty() && voll != "/") text = ersetzen(std::move(text), voll, letzter);

    static const util::Regex standard = muster(standard_endungen());
    std::optional<util::Regex> eigenes;
    // Compared by address, so the default list reuses the pattern compiled once and any other list
    // object gets its own.
    if (&endungen != &standard_endungen()) eigenes.emplace(muster(endungen));
    const util::Regex& re = eigenes ? *eigenes : standard;
    std::string out;
    std::size_t bisher = 0;  // end of the text already copied
    for (const auto& m : re.finditer(text)) {
      // An already shortened name stays as it is, so shortening twice changes nothing.
      std::string_view roh = m.group(1);
      if (roh.starts_with("<name:") && roh.ends_with(">")) continue;
      std::size_t anfang = m.start(1);
      // A name with blanks in a path: the whole last component counts, so
      // no word of it survives. Scan back to the separator before it; a
      // quoted name counts whole from its opening quote.
      std::size_t i = anfang;
      const char danach = m.end(0) < text.size() ? text[m.end(0)] : '\0';
      // In "/d/Rechnung Müller.pdf" the match starts at "Müller"; the scan runs back to the slash
      // and the result is "<name:15>.pdf". It never goes behind bisher, which is already copied.
      // Reaching a tab, bracket, equals sign or other quote, or 255 bytes without a separator,
      // leaves the start where the match put it.
      while (i > bisher && anfang - i < 255) {
        char c = text[i - 1];
        if (c == '/' || c == '\\' || ((c == '"' || c == '\'') && c == danach)) break;
        if (c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '=' || c == '(' || c == '[') {
          i = anfang;
          break;
        }
        --i;
      }
      if (i > bisher && anfang - i < 255) {
        char c = text[i - 1];
        if (c == '/' || c == '\\' || ((c == '"' || c == '\'') && c == danach)) anfang = i;
      }
      std::string ext(m.group(2));
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view name = std::string_view(text).substr(anfang, m.start(2) - 1 - anfang);
      out.append(text, bisher, anfang - bisher);
      out += "<name:" + std::to_string(util::codepoint_length(name)) + ">." + ext;
      bisher = m.end(0);
    }
    out.append(text, bisher, std::string::npos);
    return out;
  } catch (...) {
    return text;
  }
}

}  // namespace fendrel::fehlerbericht
