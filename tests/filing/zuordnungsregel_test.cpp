/*
 * Checks a Markdown file that serves as the store for filing exceptions and may also be edited by
 * people. The first test creates the file from its template and adds rows through merke_ausnahme,
 * reading them back with ausnahmen. The second writes damaged or rearranged files directly and
 * checks what is still read and how the table is repaired. Exact text comparisons make sure that a
 * person's own lines survive.
 */
#include "fendrel/filing/zuordnungsregel.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

using zuordnungsregel::Ausnahme;

TEST(Zuordnungsregel, InitialTextAndNewestRowOnTop) {
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir.path();
  // Reading works before the file exists and yields empty results; sicherstellen is the call that
  // creates it.
  EXPECT_EQ(zuordnungsregel::lies(s), "");
  EXPECT_TRUE(zuordnungsregel::ausnahmen(s).empty());
  auto p = zuordnungsregel::sicherstellen(s);
  EXPECT_EQ(p, dir.path() / "dokumente/10_Buchhaltung/11_Belege_Eingang/_ZUORDNUNGSREGEL.md");
  const std::string text = util::read_file(p);
  EXPECT_TRUE(text.starts_with("# Zuordnungsregeln\n\nDas Gedächtnis dieser Ablage."));
  EXPECT_TRUE(text.ends_with("## Regeländerungen\n\n"));
  EXPECT_NE(text.find("## Festgelegte Ausnahmen\n\n| Datei | Ordner | Rechnungsdatum | Grund |\n|---|---|---|---|\n"),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);  // 3 + 2 paragraph lines

  Ausnahme a{"a.pdf", "2026/06", "2026-07-01", "von Hand"}, b{"b.pdf", "(Wurzel)", "unbekannt", "x"};
  EXPECT_TRUE(zuordnungsregel::merke_ausnahme(s, a));
  EXPECT_TRUE(zuordnungsregel::merke_ausnahme(s, b));
  // The file name alone identifies an exception. A second row for a.pdf is refused even with
  // another folder and reason, and the first one stays as it was.
  EXPECT_FALSE(zuordnungsregel::merke_ausnahme(s, {"a.pdf", "anders", "2026-07-01", "y"}));
  EXPECT_EQ(zuordnungsregel::ausnahmen(s), (std::vector<Ausnahme>{b, a}));
  EXPECT_NE(util::read_file(p).find("| b.pdf | (Wurzel) | unbekannt | x |\n| a.pdf |"), std::string::npos);
}

TEST(Zuordnungsregel, HandEditedFiles) {
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir.path();
  auto p = zuordnungsregel::pfad(s);
  // The data folder is new and nothing has created the file yet, so its parent folders must exist
  // before the direct write.
  std::filesystem::create_directories(p.parent_path());
  // Heading deleted by a person: the section is appended with the row.
  util::write_atomic(p, "# Eigene Notizen\n\nNichts weiter.\n");
  EXPECT_TRUE(zuordnungsregel::merke_ausnahme(s, {"a.pdf", "X", "unbekannt", "g"}));
  EXPECT_EQ(util::read_file(p),
            "# Eigene Notizen\n\nNichts weiter.\n\n## Festgelegte Ausnahmen\n\n| Datei | Ordner | Rechnungsdatum | "
            "Grund |\n|---|---|---|---|\n| a.pdf | X | unbekannt | g |\n");
  // Rows between other text inside the section are still read.
  util::write_atomic(p,
                     "## Festgelegte Ausnahmen   \nText davor\n|datei|ordner|datum|grund|\n|---|---|---|---|\n"
                     "| a.pdf | X | 2026-01-01 | g |\nNotiz dazwischen\n  | b.pdf | Y | unbekannt | h | extra |\n"
                     "| kurz | zeile |\n## Erledigte Klärungen\n| c.pdf | Z | u | v |\n");
  // Trailing blanks after the heading, the lower-case table head and indented rows are tolerated.
  // A fifth cell is dropped, the two-cell row is skipped, and reading stops at the next heading,
  // so c.pdf is not an exception.
  EXPECT_EQ(zuordnungsregel::ausnahmen(s),
            (std::vector<Ausnahme>{{"a.pdf", "X", "2026-01-01", "g"}, {"b.pdf", "Y", "unbekannt", "h"}}));
  // No table head under the heading: one is inserted with the row.
  util::write_atomic(p, "## Festgelegte Ausnahmen\nnur Text\n");
  // The new table goes directly under the heading and the existing text moves below it.
  EXPECT_TRUE(zuordnungsregel::merke_ausnahme(s, {"d.pdf", "D", "unbekannt", "g"}));
  EXPECT_EQ(util::read_file(p), "## Festgelegte Ausnahmen\n\n| Datei | Ordner | Rechnungsdatum | Grund |\n"
                                "|---|---|---|---|\n| d.pdf | D | unbekannt | g |\nnur Text\n");
}

}  // namespace
}  // namespace fendrel
