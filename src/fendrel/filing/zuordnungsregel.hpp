#pragma once
// _ZUORDNUNGSREGEL.md, the memory of the store: a Markdown file that says
// what does not follow from the filing rules alone, above all documents a
// person put into another period's folder than their invoice date says.
// The program only adds rows to the exceptions table; it never changes one.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"

namespace fendrel::zuordnungsregel {

inline constexpr std::string_view DATEINAME = "_ZUORDNUNGSREGEL.md";
inline constexpr std::array<std::string_view, 3> ABSCHNITTE = {"Festgelegte Ausnahmen", "Erledigte Klärungen",
                                                               "Regeländerungen"};

// One row of the exceptions table.
struct Ausnahme {
  std::string datei;
  std::string ordner;          // "(Wurzel)" for the store root
  std::string rechnungsdatum;  // ISO date or "unbekannt"
  std::string grund;
  bool operator==(const Ausnahme&) const = default;
};

// <store>/10_Buchhaltung/11_Belege_Eingang/_ZUORDNUNGSREGEL.md, in either layout.
std::filesystem::path pfad(const config::Settings& settings);
// The file's text, "" when missing.
std::string lies(const config::Settings& settings);
// Creates the file with its initial text when missing; returns its path.
std::filesystem::path sicherstellen(const config::Settings& settings);
// The rows of the exceptions table (none when the file is missing).
std::vector<Ausnahme> ausnahmen(const config::Settings& settings);
// Adds the row at the top of the table; false when a row for this file
// name exists already. File-system failures propagate.
bool merke_ausnahme(const config::Settings& settings, const Ausnahme& ausnahme);

// The initial text (exposed for tests).
std::string anfangstext();

}  // namespace fendrel::zuordnungsregel
