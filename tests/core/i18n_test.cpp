/*
 * Checks the translation layer from the bottom up: plural formulas, the PO parser, placeholder
 * formatting, the language of the current thread, and finally catalogue lookup with its fallbacks.
 * German texts are the message ids, so a missing, fuzzy or empty translation ends in the German
 * text. Tests based on the fixture write small PO files into a temporary folder, while the last
 * test reads the program's own catalogues. The catalogue folder and the caches outlive a single
 * test, so the fixture has to set and restore them.
 */
#include "fendrel/core/i18n.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::i18n {

using fendrel::util::Json;
namespace fs = std::filesystem;

namespace {

// A locale folder of the test's own; restores the automatic folder afterwards.
class Kataloge : public ::testing::Test {
 protected:
  fendrel::test::TempDir dir;
  // Starts each test with an empty folder, so a language has a catalogue only once the test has
  // written one.
  void SetUp() override { locale_ordner_setzen(dir.path()); }
  void TearDown() override { locale_ordner_setzen(std::nullopt); }
  // Writes a language's catalogue in the layout the lookup expects and then clears the caches.
  // Without that, a lookup made earlier in the same test could go on hiding the new file.
  void schreiben(const std::string& sprache, const std::string& text) {
    fs::create_directories(dir / sprache / "LC_MESSAGES");
    fendrel::util::write_atomic(dir / sprache / "LC_MESSAGES" / "fendrel.po", text);
    caches_leeren();
  }
  // Builds the header entry, the one with an empty msgid. Its plural formula comes from the
  // program's own table, and the closing blank line lets a test append entries directly.
  static std::string kopf(const std::string& sprache) {
    return "msgid \"\"\nmsgstr \"\"\n\"Language: " + sprache +
           "\\n\"\n\"Plural-Forms: " + plural_formen(sprache) + "\\n\"\n\n";
  }
};

}  // namespace

// The Polish cases show why the last digit alone does not decide: 2 and 22 take form 1, but 12 and
// 112 take form 2. French counts 0 as singular, German does not.
TEST(PluralRegel, FormIndexesOfTheLanguageTable) {
  struct Fall {
    const char* sprache;
    unsigned long n;
    long index;
  };
  const Fall faelle[] = {
      {"pl", 1, 0},  {"pl", 2, 1},  {"pl", 3, 1},  {"pl", 4, 1},  {"pl", 22, 1}, {"pl", 0, 2},
      {"pl", 5, 2},  {"pl", 11, 2}, {"pl", 12, 2}, {"pl", 14, 2}, {"pl", 25, 2}, {"pl", 112, 2},
      {"ru", 1, 0},  {"ru", 21, 0}, {"ru", 11, 2}, {"ru", 2, 1},  {"ru", 24, 1}, {"ru", 5, 2},
      {"ru", 12, 2}, {"de", 1, 0},  {"de", 0, 1},  {"de", 2, 1},  {"fr", 0, 0},  {"fr", 1, 0},
      {"fr", 2, 1},  {"tr", 7, 0},  {"he", 1, 0},  {"he", 2, 1},  {"he", 3, 2},
  };
  for (const auto& f : faelle) {
    auto regel = PluralRegel::aus_kopf(plural_formen(f.sprache));
    EXPECT_EQ(regel.index(f.n), f.index) << f.sprache << " n=" << f.n;
  }
  // Polish declares four forms although the whole numbers listed above reach only 0 to 2, so the
  // count cannot be derived from the indexes seen.
  EXPECT_EQ(PluralRegel::aus_kopf(plural_formen("pl")).anzahl(), 4);
  EXPECT_EQ(PluralRegel::aus_kopf(plural_formen("tr")).anzahl(), 1);
}

TEST(PluralRegel, ArithmeticPrecedenceAndSafety) {
  // Works out as 1 + 6 - ((4 / 2) % 3) = 1 + 6 - 2 = 5. The result is not limited to the declared
  // three forms, so whoever uses an index must cope with one that has no form.
  EXPECT_EQ(PluralRegel::aus_kopf("nplurals=3; plural=1 + 2 * 3 - 4 / 2 % 3;").index(0), 5);
  // With n = 0 the comparison is false, its negation is true, and the first branch gives 0.
  EXPECT_EQ(PluralRegel::aus_kopf("nplurals=2; plural=!(n > 1) ? 0 : 1").index(0), 0);
  // Division and remainder by zero both count as 0. A catalogue is plain data, and a formula in it
  // must not bring the program down.
  EXPECT_EQ(PluralRegel::aus_kopf("nplurals=2; plural=(n / 0) + (n % 0);").index(7),
            0);  // no crash
  // Blanks around the equals sign and before the semicolon are accepted. For n = 10 the range test
  // fails and the second alternative gives 1.
  EXPECT_EQ(PluralRegel::aus_kopf("nplurals = 2 ; plural = n>=2 && n<=4 || n==10 ;").index(10), 1);
  // Each header breaks one rule: an open parenthesis, no nplurals, an operator without operand, a
  // function call, a count that is no number, and no formula at all.
  for (const char* kaputt :
       {"nplurals=2; plural=(n != 1", "plural=n;", "nplurals=2; plural=n +;",
        "nplurals=2; plural=system(1);", "nplurals=x; plural=0;", "nplurals=2;"})
    EXPECT_THROW(PluralRegel::aus_kopf(kaputt), I18nError) << kaputt;
  // absurdly long or deep formulas are refused instead of exhausting the stack
  std::string lang = "nplurals=2; plural=n", tief = "nplurals=2; plural=";
  // Two shapes are needed, a flat chain of operators and pure nesting, because a limit on depth
  // alone need not stop the chain.
  for (int i = 0; i < 100000; ++i) lang += "+n";
  for (int i = 0; i < 100000; ++i) tief += "(";
  EXPECT_THROW(PluralRegel::aus_kopf(lang), I18nError);
  EXPECT_THROW(PluralRegel::aus_kopf(tief), I18nError);
}

TEST(PoParser, FieldsContinuationsEscapesAndFlags) {
  auto datei = po_parsen(
      "# Kommentar\n"
      "msgid \"\"\n"
      "msgstr \"\"\n"
      "\"Language: pl\\n\"\n"
      "\"Plural-Forms: nplurals=4; plural=0;\\n\"\n"
      "\n"
      "#: oberflaeche/src/a.ts:3 web/x.html:4\n"
      "#, fuzzy, python-format\n"
      "msgid \"Unscharf\"\n"
      "msgstr \"Fuzzy\"\n"
      "\n"
      "msgctxt \"Menü\"\n"
      "msgid \"Zeile\\\\n\\\"zitat\\\"\"\n"
      "msgstr \"\"\n"
      "\"Line\\n\"\n"
      "\"two\\tthree \\\\x\"\n"
      "\n"
      "msgid \"%(n)s Beleg\"\n"
      "msgid_plural \"%(n)s Belege\"\n"
      "msgstr[0] \"%(n)s dokument\"\n"
      "msgstr[2] \"%(n)s dokumentów\"\n"
      "#~ msgid \"alt\"\n");
  // The header fields are read from the msgstr of the empty msgid, without the newline that ends
  // each of them.
  EXPECT_EQ(datei.kopf_wert("Language"), "pl");
  EXPECT_EQ(datei.kopf_wert("Plural-Forms"), "nplurals=4; plural=0;");
  // Three entries remain: neither the header nor the obsolete one marked with #~ is listed.
  ASSERT_EQ(datei.eintraege.size(), 3u);
  const auto& fuzzy = datei.eintraege[0];
  EXPECT_TRUE(fuzzy.fuzzy);
  EXPECT_EQ(fuzzy.orte, (std::vector<std::string>{"oberflaeche/src/a.ts:3", "web/x.html:4"}));
  const auto& zeile = datei.eintraege[1];
  // The file holds an escaped backslash followed by n, which must become those two characters and
  // not a line break.
  EXPECT_EQ(zeile.msgid, "Zeile\\n\"zitat\"");
  EXPECT_EQ(zeile.msgctxt, "Menü");
  EXPECT_EQ(zeile.msgstr, "Line\ntwo\tthree \\x");
  const auto& plural = datei.eintraege[2];
  EXPECT_EQ(plural.msgid_plural, "%(n)s Belege");
  // Forms are keyed by their number in the file. Number 1 is missing here, so the map has two
  // elements and the second one is found under 2.
  EXPECT_EQ(plural.formen.size(), 2u);
  EXPECT_EQ(plural.formen.at(2), "%(n)s dokumentów");
  EXPECT_TRUE(plural.uebersetzt());  // no form is empty
}

TEST(Formatieren, NamedPlaceholders) {
  EXPECT_EQ(formatieren("%(n)s Belege, %(name)s: 100%%", Json{{"n", 3}, {"name", "Ä"}}),
            "3 Belege, Ä: 100%");
  // Values are written as Python would print them: True, None, and 2.0 with its decimal.
  EXPECT_EQ(formatieren("%(x)s/%(y)s/%(z)s/%(d)d",
                        Json{{"x", true}, {"y", nullptr}, {"z", 2.0}, {"d", 7}}),
            "True/None/2.0/7");
  EXPECT_THROW(formatieren("%(fehlt)s", Json::object()), I18nError);
  // The key exists here, so the error comes from the missing closing parenthesis.
  EXPECT_THROW(formatieren("%(offen", Json{{"offen", 1}}), I18nError);
}

TEST(Sprache, ValidityAndThreadLocalGuard) {
  EXPECT_EQ(gueltig("pl"), "pl");
  EXPECT_EQ(gueltig("zh-Hant"), "zh-Hant");
  EXPECT_EQ(gueltig("xx"), "de");
  EXPECT_EQ(gueltig(""), "de");
  EXPECT_EQ(aktuell(), "de");
  {
    // An unknown id is replaced by German when it is set, not only when a text is looked up.
    SpracheGuard g("xx");
    EXPECT_EQ(aktuell(), "de");
  }
  // The exception leaves the block while Polish is set, and the check after it proves that the
  // language is restored during unwinding as well.
  EXPECT_THROW(mit_sprache("pl",
                           [] {
                             EXPECT_EQ(aktuell(), "pl");
                             std::thread([] {
                               EXPECT_EQ(aktuell(), "de");
                             }).join();  // another thread starts in German
                             throw std::runtime_error("Block scheitert");
                           }),
               std::runtime_error);
  EXPECT_EQ(aktuell(), "de");
  // A token remembers the language that was set before it, so tokens are given back in reverse
  // order: t2 leads back to en, t to de.
  Token t = einstellen("en");
  Token t2 = einstellen("pl");
  zuruecksetzen(t2);
  EXPECT_EQ(aktuell(), "en");
  zuruecksetzen(t);
  EXPECT_EQ(aktuell(), "de");
}

TEST_F(Kataloge, FallbacksFollowWhichFilesExist) {
  schreiben("en", kopf("en") + "msgid \"Hallo\"\nmsgstr \"Hello\"\n");
  // offered language without a file: German
  EXPECT_EQ(katalog_sprache("fr"), "de");
  // The writing direction follows the catalogue actually used. Hebrew without a file is shown in
  // English and therefore runs left to right.
  EXPECT_EQ(richtung("fr"), "ltr");
  EXPECT_EQ(mit_sprache("fr", [] { return gettext("Hallo"); }), "Hallo");
  // prepared language without a file: English
  EXPECT_EQ(katalog_sprache("ja"), "en");
  EXPECT_EQ(mit_sprache("ja", [] { return gettext("Hallo"); }), "Hello");
  EXPECT_EQ(katalog_sprache("he"), "en");
  EXPECT_EQ(richtung("he"), "ltr");
  // once the files exist, the language itself
  schreiben("ja", kopf("ja") + "msgid \"Hallo\"\nmsgstr \"こんにちは\"\n");
  // Writing the file is enough to switch over, because schreiben clears the caches in which the
  // earlier fallback may be held.
  schreiben("he", kopf("he") + "msgid \"Hallo\"\nmsgstr \"שלום\"\n");
  EXPECT_EQ(katalog_sprache("ja"), "ja");
  EXPECT_EQ(mit_sprache("ja", [] { return gettext("Hallo"); }), "こんにちは");
  EXPECT_EQ(richtung("he"), "rtl");
  // unknown id behaves like German
  EXPECT_EQ(katalog_sprache("xx"), "de");
  EXPECT_EQ(mit_sprache("xx", [] { return gettext("Hallo"); }), "Hallo");
}

TEST_F(Kataloge, PolishPluralFormsAndFallbacks) {
  // The empty msgstr[3] does no harm: the whole numbers tested below need only forms 0 to 2.
  schreiben("pl", kopf("pl") +
                      "msgid \"%(n)s Datei\"\nmsgid_plural \"%(n)s Dateien\"\n"
                      "msgstr[0] \"%(n)s plik\"\nmsgstr[1] \"%(n)s pliki\"\nmsgstr[2] \"%(n)s "
                      "plików\"\nmsgstr[3] \"\"\n\n"
                      "#, fuzzy\nmsgid \"Unsicher\"\nmsgstr \"Niepewny\"\n\n"
                      "msgid \"Leer\"\nmsgstr \"\"\n\n"
                      "msgid \"Mehrzeilig\"\nmsgstr \"\"\n\"linia\\n\"\n\"druga\"\n");
  SpracheGuard g("pl");
  // The count is used twice, once to choose the form and once to fill the placeholder.
  auto n = [](unsigned long k) {
    return formatieren(ngettext("%(n)s Datei", "%(n)s Dateien", k), Json{{"n", k}});
  };
  EXPECT_EQ(n(1), "1 plik");
  EXPECT_EQ(n(2), "2 pliki");
  EXPECT_EQ(n(4), "4 pliki");
  EXPECT_EQ(n(22), "22 pliki");
  EXPECT_EQ(n(5), "5 plików");
  EXPECT_EQ(n(12), "12 plików");
  EXPECT_EQ(n(0), "0 plików");
  EXPECT_EQ(gettext("Unsicher"), "Unsicher");  // fuzzy never shown
  EXPECT_EQ(gettext("Leer"), "Leer");
  EXPECT_EQ(gettext("Fehlt ganz"), "Fehlt ganz");
  EXPECT_EQ(gettext("Mehrzeilig"), "linia\ndruga");
  // Without an entry the two German arguments stand in, the first for 1 and the second for 5.
  EXPECT_EQ(ngettext("Ohne Eintrag", "Ohne Einträge", 1), "Ohne Eintrag");
  EXPECT_EQ(ngettext("Ohne Eintrag", "Ohne Einträge", 5), "Ohne Einträge");
}

TEST_F(Kataloge, EmptyPluralFormFallsBackToGerman) {
  schreiben("en", kopf("en") +
                      "msgid \"%(n)s Datei\"\nmsgid_plural \"%(n)s Dateien\"\nmsgstr[0] \"%(n)s "
                      "file\"\nmsgstr[1] \"\"\n");
  SpracheGuard g("en");
  // One entry can mix languages: form 0 is translated, while the empty form 1 gives way to the
  // German plural.
  EXPECT_EQ(ngettext("%(n)s Datei", "%(n)s Dateien", 1), "%(n)s file");
  EXPECT_EQ(ngettext("%(n)s Datei", "%(n)s Dateien", 3), "%(n)s Dateien");
  // This guard nests inside the English one. The fixture's folder has no German file, so the
  // choice between the two arguments follows the German rule, in which 0 takes the plural.
  SpracheGuard de("de");
  EXPECT_EQ(ngettext("%(n)s Datei", "%(n)s Dateien", 1), "%(n)s Datei");
  EXPECT_EQ(ngettext("%(n)s Datei", "%(n)s Dateien", 0), "%(n)s Dateien");
  EXPECT_EQ(ngettext("%(n)s Datei", "%(n)s Dateien", 2), "%(n)s Dateien");
}

TEST_F(Kataloge, FrontEndCatalogueHoldsOnlyFrontEndEntries) {
  schreiben(
      "pl",
      kopf("pl") +
          "#: oberflaeche/src/a.ts:1\n#: fendrel/x.cpp:2\nmsgid \"Beides\"\nmsgstr \"Oba\"\n\n"
          "#: fendrel/x.cpp:3\nmsgid \"Nur Server\"\nmsgstr \"Tylko serwer\"\n\n"
          "#: oberflaeche/src/b.ts:1\n#, fuzzy\nmsgid \"Unscharf\"\nmsgstr \"Rozmyty\"\n\n"
          "#: oberflaeche/src/b.ts:2\nmsgid \"Leer\"\nmsgstr \"\"\n\n"
          "#: oberflaeche/src/c.ts:9\nmsgid \"%(n)s Tag\"\nmsgid_plural \"%(n)s Tage\"\n"
          "msgstr[0] \"%(n)s dzień\"\nmsgstr[2] \"%(n)s dni\"\n");
  const Json& k = fuer_oberflaeche("pl");
  EXPECT_EQ(k["sprache"], "pl");
  // "Beides" stays because one of its two places lies under oberflaeche/. The server-only, the
  // fuzzy and the empty entry are all left out.
  EXPECT_EQ(k["texte"], (Json{{"Beides", "Oba"}}));
  // The list has one slot for each of the four Polish forms. Forms 1 and 3 are not in the file and
  // become empty strings, so the position still equals the form index.
  EXPECT_EQ(k["mehrzahl"]["%(n)s Tag"], (Json::array({"%(n)s dzień", "", "%(n)s dni", ""})));
  const Json& de = fuer_oberflaeche("de");
  EXPECT_EQ(de["sprache"], "de");
  EXPECT_TRUE(de["texte"].empty());
  // French has no file here, so the answer is labelled de and not with the language asked for.
  const Json& fr = fuer_oberflaeche("fr");
  EXPECT_EQ(fr["sprache"], "de");
  EXPECT_TRUE(fr["mehrzahl"].empty());
}

// Does not use the fixture, since it needs the automatic folder. That works after the fixture's
// tests only because TearDown gives the folder back.
TEST(MitgelieferteKataloge, FoundFromTheBuildTree) {
  // The program's own catalogues: en and pl exist, with the plural forms of their header.
  ASSERT_TRUE(fs::exists(katalog_pfad("pl"))) << katalog_pfad("pl");
  EXPECT_EQ(katalog_sprache("pl"), "pl");
  EXPECT_EQ(laden("pl")->regel.anzahl(), 4);
  EXPECT_EQ(mit_sprache("en", [] { return gettext("Verarbeitung abgebrochen"); }),
            "Processing aborted");
  // every shipped entry is translated and free of fuzzy flags
  for (const char* sprache : {"en", "pl"}) {
    auto datei = po_lesen(katalog_pfad(sprache));
    auto regel = PluralRegel::aus_kopf(*datei.kopf_wert("Plural-Forms"));
    for (const auto& e : datei.eintraege) {
      EXPECT_TRUE(e.uebersetzt()) << sprache << ": " << e.msgid;
      EXPECT_FALSE(e.fuzzy) << sprache << ": " << e.msgid;
      if (e.msgid_plural) {
        // The count needs its own check: uebersetzt() also holds for an entry that lacks a form
        // entirely, as the parser test shows with forms 0 and 2.
        EXPECT_EQ(e.formen.size(), static_cast<size_t>(regel.anzahl())) << sprache << ": " << e.msgid;
      }
    }
  }
}

}  // namespace fendrel::i18n
