/*
 * Builds, reads and extends the Markdown file that lists filing exceptions. Nothing is held in
 * memory between calls, so the file itself is the state. Reading turns the text into lines and
 * collects table rows below the exceptions heading. Adding a row first makes sure the file exists,
 * then checks for a row with the same file name, edits the list of lines and writes the whole text
 * back. Lines that are not table rows pass through an insertion unchanged, so notes written by
 * hand stay in place.
 */
#include "fendrel/filing/zuordnungsregel.hpp"

#include <sstream>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::zuordnungsregel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view KOPF = "| Datei | Ordner | Rechnungsdatum | Grund |";
constexpr std::string_view TRENNER = "|---|---|---|---|";
constexpr std::string_view UEBERSCHRIFT = "## Festgelegte Ausnahmen";

auto log() {
  static auto l = logging_setup::get_logger("zuordnungsregel");
  return l;
}

// Greedy wrap at blanks, at most `breite` characters per line.
std::vector<std::string> umbrechen(std::string_view text, std::size_t breite) {
  std::vector<std::string> zeilen;
  std::string zeile;
  for (const auto& wort : util::split_whitespace(text)) {
    // Lengths are counted in code points, so "ä" counts as one although it takes two bytes in
    // UTF-8. The 1 is the joining blank. A word longer than `breite` is not cut; it gets a line of
    // its own.
    if (!zeile.empty() && util::codepoint_length(zeile) + 1 + util::codepoint_length(wort) > breite) {
      zeilen.push_back(zeile);
      zeile.clear();
    }
    zeile += (zeile.empty() ? "" : " ") + wort;
  }
  if (!zeile.empty()) zeilen.push_back(zeile);
  return zeilen;
}

// The line breaks are dropped, and a final one yields no extra empty line. Joining the result with
// "\n" after each line therefore gives the text back, with a final line break added if it had
// none.
std::vector<std::string> zeilen_von(const std::string& text) {
  std::vector<std::string> out;
  std::string zeile;
  std::istringstream in(text);
  while (std::getline(in, zeile)) out.push_back(zeile);
  return out;
}

// Removing "\r" as well lets a heading from a file with Windows line ends still match.
std::string rstrip(std::string_view s) {
  auto e = s.find_last_not_of(" \t\r");
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

bool ist_ueberschrift(const std::string& zeile) { return rstrip(zeile) == UEBERSCHRIFT; }

std::string zeile_von(const Ausnahme& a) {
  return "| " + a.datei + " | " + a.ordner + " | " + a.rechnungsdatum + " | " + a.grund + " |";
}

// The outer bars are removed first, otherwise they would produce empty cells at both ends: "|
// a.pdf | 2026 |" gives "a.pdf" and "2026". Empty input gives one empty cell.
std::vector<std::string> zellen(std::string_view zeile) {
  std::string s = util::strip(zeile);
  if (!s.empty() && s.front() == '|') s.erase(0, 1);
  if (!s.empty() && s.back() == '|') s.pop_back();
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find('|', start);
    out.push_back(util::strip(std::string_view(s).substr(start, pos == std::string::npos ? std::string::npos : pos - start)));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

std::vector<Ausnahme> aus_text(const std::string& text) {
  std::vector<Ausnahme> out;
  auto zeilen = zeilen_von(text);
  bool drin = false;
  for (const auto& roh : zeilen) {
    if (!drin) {
      drin = ist_ueberschrift(roh);
      continue;
    }
    // The next second-level heading ends the section; a "### " heading does not.
    if (roh.starts_with("## ")) break;
    std::string z = util::strip(roh);
    if (!z.starts_with("|") || z.starts_with("|---")) continue;
    auto c = zellen(z);
    // The header row is recognised by its first cell in any letter case. Rows with fewer than four
    // cells are skipped, and cells after the fourth are ignored.
    if (c.size() < 4 || util::lower(c[0]) == "datei") continue;
    out.push_back({c[0], c[1], c[2], c[3]});
  }
  return out;
}

}  // namespace

std::string anfangstext() {
  std::string t = "# Zuordnungsregeln\n\n";
  for (const auto& z : umbrechen("Das Gedächtnis dieser Ablage. Grundregel: maßgeblich ist das **Rechnungsdatum auf "
                                 "dem Dokument**, nicht der Leistungszeitraum, nicht das Eingangsdatum der E-Mail, "
                                 "nicht das Zahlungsdatum.",
                                 80))
    t += z + "\n";
  t += "\n";
  for (const auto& z :
       umbrechen("Was hier steht, weicht bewusst davon ab. fendrel korrigiert diese Einträge nie von selbst.", 80))
    t += z + "\n";
  for (auto titel : ABSCHNITTE) {
    t += "\n## " + std::string(titel) + "\n\n";
    // The first title yields exactly the line in UEBERSCHRIFT, which is how the table is found
    // again later.
    if (titel == ABSCHNITTE[0]) t += std::string(KOPF) + "\n" + std::string(TRENNER) + "\n";
  }
  return t;
}

fs::path pfad(const config::Settings& settings) {
  return settings.store_dir() / "10_Buchhaltung" / "11_Belege_Eingang" / std::string(DATEINAME);
}

std::string lies(const config::Settings& settings) { return util::try_read_file(pfad(settings)).value_or(""); }

fs::path sicherstellen(const config::Settings& settings) {
  fs::path p = pfad(settings);
  // An existing file is left as it is, whatever it contains.
  if (!fs::exists(p)) {
    fs::create_directories(p.parent_path());
    util::write_atomic(p, anfangstext());
  }
  return p;
}

std::vector<Ausnahme> ausnahmen(const config::Settings& settings) {
  auto text = util::try_read_file(pfad(settings));
  if (!text) return {};
  return aus_text(*text);
}

bool merke_ausnahme(const config::Settings& settings, const Ausnahme& ausnahme) {
  fs::path p = sicherstellen(settings);
  std::string text = util::read_file(p);
  for (const auto& a : aus_text(text))
    if (a.datei == ausnahme.datei) return false;
  auto zeilen = zeilen_von(text);
  // The line count serves as the mark for "no heading found".
  std::size_t kopf = zeilen.size();
  for (std::size_t i = 0; i < zeilen.size(); ++i)
    if (ist_ueberschrift(zeilen[i])) {
      kopf = i;
      break;
    }
  if (kopf == zeilen.size()) {
    zeilen.insert(zeilen.end(), {"", std::string(UEBERSCHRIFT), "", std::string(KOPF), std::string(TRENNER)});
    // Five lines were appended and the heading is the second of them: 10 lines become 15, and the
    // heading has index 11.
    kopf = zeilen.size() - 4;
  }
  std::string rest;
  for (std::size_t i = kopf + 1; i < zeilen.size(); ++i) rest += zeilen[i] + "\n";
  bool tabelle = rest.find(std::string(KOPF) + "\n" + std::string(TRENNER)) != std::string::npos;
  std::size_t einfuegen = kopf + 1;
  if (tabelle) {
    for (std::size_t i = kopf + 1; i < zeilen.size(); ++i)
      if (util::strip(zeilen[i]).starts_with("|---")) {
        // Directly below the separator, so the newest row comes first.
        einfuegen = i + 1;
        break;
      }
    zeilen.insert(zeilen.begin() + static_cast<std::ptrdiff_t>(einfuegen), zeile_von(ausnahme));
  } else {
    // The heading is there but no table follows, so the header and separator are inserted along
    // with the row.
    zeilen.insert(zeilen.begin() + static_cast<std::ptrdiff_t>(einfuegen),
                  {"", std::string(KOPF), std::string(TRENNER), zeile_von(ausnahme)});
  }
  std::string neu;
  for (const auto& z : zeilen) neu += z + "\n";
  util::write_atomic(p, neu);
  log()->info("Ausnahme notiert: {} → {}", ausnahme.datei, ausnahme.ordner);
  return true;
}

}  // namespace fendrel::zuordnungsregel
