/*
 * Turns one stored answer text into HTML. html_von cuts the text into lines and groups
 * neighbouring lines into tables, lists, paragraphs and the interpretation line; tabelle splits
 * its rows with zellen and gives every body cell to zelle. Text is escaped before the document
 * links are put in, since the reverse order would escape the links themselves.
 */
#include "fendrel/questions/chattext.hpp"

#include <vector>

#include "fendrel/core/i18n.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fragen {
namespace {


// "(#12)" in escaped text becomes "(<a href="/dokumente/12">#12</a>)".
std::string verlinkt(const std::string& escaped) {
  static const util::Regex ref(R"(\(#(\d+)\))");
  return ref.sub([](const util::Match& m) { return "(<a href=\"/dokumente/" + m.str(1) + "\">#" + m.str(1) + "</a>)"; },
                 escaped);
}

std::string zeile(std::string_view text) { return verlinkt(util::html_escape(text)); }

// Strips the outer pipes, then cuts at the inner ones: "| a || b |" gives "a", "" and "b", so an
// empty inner cell keeps its column. A line of pipes alone gives one empty cell, so the result is
// never empty.
std::vector<std::string> zellen(std::string_view zeile_text) {
  std::string t = util::strip(zeile_text);
  const auto a = t.find_first_not_of('|');
  if (a == std::string::npos) return {""};
  t = t.substr(a, t.find_last_not_of('|') - a + 1);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = t.find('|', start);
    out.push_back(util::strip(t.substr(start, p == std::string::npos ? std::string::npos : p - start)));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

bool trennzeile(const std::vector<std::string>& z) {
  static const util::Regex re(R"(^:?-+:?$)");
  for (const auto& c : z)
    if (!re.search(c)) return false;
  return true;
}

std::string zelle(const std::string& c) {
  static const util::Regex beleg(R"(^(.*?)\s*\(#(\d+)\)$)", util::re_dotall);
  static const util::Regex zahl(
      R"(^(?:\d+|-?\d[\d. ]*(?:,\d+)?(?:\s*(?:€|zł|CHF|\$|£))?(?:\s*\(.*\))?)$)");
  // The document test must come first: "12 (#5)" also fits the number pattern, whose tail accepts
  // anything in brackets. A bare "(#5)" has no name for the title and falls through to the plain
  // cell, where zeile links it.
  if (auto m = beleg.search(c); m && !m->str(1).empty())
    return "<td class=\"beleg\"><a href=\"/dokumente/" + m->str(2) + "\" title=\"" + util::html_escape(m->str(1)) + "\">#" +
           m->str(2) + "</a></td>";
  if (zahl.search(c)) return "<td class=\"r\">" + zeile(c) + "</td>";
  return "<td>" + zeile(c) + "</td>";
}

std::string tabelle(const std::vector<std::string>& zeilen) {
  std::string out = "<table class=\"antwort-tabelle\"><thead><tr>";
  for (const auto& c : zellen(zeilen.front())) out += "<th>" + zeile(c) + "</th>";
  out += "</tr></thead><tbody>";
  for (std::size_t i = 1; i < zeilen.size(); ++i) {
    auto z = zellen(zeilen[i]);
    // Separator rows are dropped wherever they stand below the header; they carry no data.
    if (trennzeile(z)) continue;
    out += "<tr>";
    for (const auto& c : z) out += zelle(c);
    out += "</tr>";
  }
  return out + "</tbody></table>";
}

}  // namespace

std::string html_von(std::string_view text) {
  if (text.empty()) return "";
  std::vector<std::string> zeilen;
  {
    std::size_t start = 0;
    for (;;) {
      const auto p = text.find('\n', start);
      zeilen.emplace_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
  }
  const std::string deutung_kopf = i18n::gettext("Verstanden als:");
  std::string out;
  std::vector<std::string> absatz;
  // Has to run before another kind of block is written and once after the loop, or collected lines
  // would land behind that block or be lost.
  auto absatz_ende = [&] {
    if (absatz.empty()) return;
    out += "<p>";
    for (std::size_t i = 0; i < absatz.size(); ++i) out += (i ? "<br>" : "") + zeile(absatz[i]);
    out += "</p>";
    absatz.clear();
  };
  for (std::size_t i = 0; i < zeilen.size();) {
    const auto& z = zeilen[i];
    if (!z.empty() && z[0] == '|') {
      absatz_ende();
      std::vector<std::string> t;
      while (i < zeilen.size() && !zeilen[i].empty() && zeilen[i][0] == '|') t.push_back(zeilen[i++]);
      out += tabelle(t);
      continue;
    }
    if (z.rfind("- ", 0) == 0) {
      absatz_ende();
      out += "<ul>";
      while (i < zeilen.size() && zeilen[i].rfind("- ", 0) == 0) out += "<li>" + zeile(zeilen[i++].substr(2)) + "</li>";
      out += "</ul>";
      continue;
    }
    // Only escaped, not linked: a "(#12)" in this line stays plain text.
    if (z.rfind(deutung_kopf, 0) == 0) {
      absatz_ende();
      out += "<p class=\"deutung\">" + util::html_escape(z) + "</p>";
    } else if (util::strip(z).empty()) {
      absatz_ende();
    } else {
      absatz.push_back(z);
    }
    ++i;
  }
  absatz_ende();
  return out;
}

}  // namespace fendrel::fragen
