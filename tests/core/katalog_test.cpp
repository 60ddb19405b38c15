/*
 * Builds a small source tree in a temporary folder and checks how translatable texts are gathered
 * from templates, C++ sources and the front end, then compared with the .po catalogues. The
 * fixture writes the files and fills q, the set of folders handed to the collecting, checking,
 * aligning and command functions, so a test changes the outcome by adding or rewriting files under
 * those folders. Collecting yields entries with their places, checking compares them with the
 * catalogues, and aligning writes the catalogues that a test then fills in and checks again. The
 * tests outside the fixture feed source text straight to the reader for one kind of file.
 */
#include "fendrel/core/katalog.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "support/tempdir.hpp"

namespace fendrel::katalog {
namespace {

// The parent folders are created first, so a test can write into a catalogue or template folder
// that does not exist yet.
void schreib(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  util::write_atomic(p, text);
}

// A small source tree: program sources, a front end and the catalogues.
class KatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q.paket = dir / "src" / "fendrel";
    q.vorlagen = q.paket / "web" / "templates";
    q.oberflaeche = dir / "oberflaeche" / "src";
    q.locale = q.paket / "locale";
    schreib(q.paket / "a.cpp", R"cpp(
#include "fendrel/core/i18n.hpp"
// i18n::gettext("Nur im Kommentar")
std::string f(int n, const std::string& v) {
  auto& mehr = i18n::ngettext;
  auto s = i18n::gettext("Im Code");
  s += i18n::gettext("Zwei "
                     "Teile");
  s += mehr("Ein Beleg", "%(n)s Belege", n);
  s += i18n::gettext(v);  // a variable only
  s += R"(i18n::gettext("in einer Zeichenkette"))";
  return s + i18n::formatieren(i18n::gettext("Hallo %(name)s"), {{"name", v}}) + std::to_string(1'000);
}
)cpp");
    // Repeats a text of a.cpp, so that one entry has to carry two places.
    schreib(q.paket / "unter" / "b.cpp", "auto x = i18n::gettext(\"Im Code\");\n");
    // Covers escaped quotes, spaces around the arguments of tn, and x.t(...), a member call that
    // must not be taken for t(...).
    schreib(q.oberflaeche / "seite.ts", "const a = t(\"Vorne \\\"zitiert\\\"\");\nconst b = tn( \"Ein Beleg\" , \"%(n)s Belege\" );\nx.t(\"kein Aufruf\");\n");
    // Neither the text in the tests folder nor the one in sprache.ts may turn up; the exact list
    // of message ids in the first test would show either.
    schreib(q.oberflaeche / "tests" / "seite.test.ts", "t(\"Nur im Test\");\n");
    schreib(q.oberflaeche / "sprache.ts", "t(\"Sprachmodul\");\n");
  }

  // Collects anew on each call, so the result reflects the tree as it is at that moment, in
  // collecting order.
  std::vector<std::string> msgids() {
    std::vector<std::string> out;
    for (const auto& e : einsammeln(q)) out.push_back(e.msgid);
    return out;
  }

  std::pair<int, std::string> pruefen_cmd() {
    std::ostringstream out, err;
    int rc = befehl({"pruefen"}, q, out, err);
    return {rc, out.str()};
  }

  test::TempDir dir;
  Quellen q;
};

// The order is that of first appearance, with C++ sources ahead of the front end. Adjacent
// literals are joined ("Zwei " and "Teile" give "Zwei Teile"), and a call through the reference
// mehr counts like ngettext itself.
TEST_F(KatalogTest, CollectsMarkedLiteralsFromCodeAndFrontEnd) {
  auto e = einsammeln(q);
  ASSERT_EQ(msgids(), (std::vector<std::string>{"Im Code", "Zwei Teile", "Ein Beleg", "Hallo %(name)s",
                                                "Vorne \"zitiert\""}));
  EXPECT_EQ(e[0].orte, (std::vector<std::string>{"a.cpp:6", "unter/b.cpp:1"}));
  EXPECT_EQ(e[2].msgid_plural, "%(n)s Belege");
  // The same singular and plural in C++ and TypeScript make one entry. Places in C++ are relative
  // to q.paket, while those of the front end keep the prefix oberflaeche/src.
  EXPECT_EQ(e[2].orte, (std::vector<std::string>{"a.cpp:9", "oberflaeche/src/seite.ts:2"}));
  EXPECT_EQ(e[4].orte, (std::vector<std::string>{"oberflaeche/src/seite.ts:1"}));
}

// Page templates come first: translation calls and blocks in the order they
// stand, a block's variables as named placeholders.
TEST_F(KatalogTest, TemplatesComeFirstWithCallsAndBlocks) {
  // "Im Code" is used again so that the template has to move it to the front with its place listed
  // before a.cpp:6. In the trans block {{ n }} becomes %(n)s in the plural id, and gettext(wert)
  // gives no entry because its argument is a variable.
  schreib(q.vorlagen / "seite.html",
          "<h1>{{ _(\"Im Code\") }}</h1>\n"
          "<p>{% trans n=anzahl %}Ein Eintrag{% pluralize %}{{ n }} Einträge{% endtrans %}</p>\n"
          "{{ ngettext('Eine Datei', '%(n)s Dateien', k) }} {{ gettext(wert) }}\n");
  // A template in a subfolder and a file without the .html ending both hold a valid call, yet
  // neither is read.
  schreib(q.vorlagen / "teil" / "tief.html", "{{ _(\"Nicht direkt im Ordner\") }}\n");
  schreib(q.vorlagen / "notiz.txt", "{{ _(\"Keine Vorlage\") }}\n");
  auto e = einsammeln(q);
  // Stops the test before e[0] to e[2] are read from a list that is too short.
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0].msgid, "Im Code");
  EXPECT_EQ(e[0].orte, (std::vector<std::string>{"web/templates/seite.html:1", "a.cpp:6", "unter/b.cpp:1"}));
  EXPECT_EQ(e[1].msgid, "Ein Eintrag");
  EXPECT_EQ(e[1].msgid_plural, "%(n)s Einträge");
  EXPECT_EQ(e[1].orte, (std::vector<std::string>{"web/templates/seite.html:2"}));
  EXPECT_EQ(e[2].msgid, "Eine Datei");
  EXPECT_EQ(e[2].msgid_plural, "%(n)s Dateien");
  EXPECT_EQ(e[2].orte, (std::vector<std::string>{"web/templates/seite.html:3"}));
  for (const auto& x : e) {
    EXPECT_NE(x.msgid, "Nicht direkt im Ordner");
    EXPECT_NE(x.msgid, "Keine Vorlage");
  }
}

TEST(KatalogQuellen, BrokenBytesDoNotShiftTheLineOfAText) {
  // Invalid UTF-8 is matched on a repaired copy that is longer than the
  // file; the line of a find must be counted on that copy, not the file.
  const std::string roh = "\xfe\xff\xb5\xb5\xb5\xb5\xb5\xff\n{{ _(\"Hallo\") }}\nt(\"Welt\")";
  auto vorlage = aus_vorlage(roh, "v.html");
  ASSERT_EQ(vorlage.size(), 1u);
  EXPECT_EQ(vorlage[0].msgid, "Hallo");
  EXPECT_EQ(vorlage[0].ort, "v.html:2");
  auto oberflaeche = aus_oberflaeche(roh, "o.ts");
  ASSERT_EQ(oberflaeche.size(), 1u);
  EXPECT_EQ(oberflaeche[0].ort, "o.ts:3");
}

TEST_F(KatalogTest, CheckReportsTextsMissingAndWrongInCatalogues) {
  // Leaves out "Im Code", uses {name} for %(name)s, marks one entry fuzzy and keeps "Alt", which
  // no source contains: four reports. The singular form "One" without %(n)s is accepted.
  schreib(q.locale / "en" / "LC_MESSAGES" / "fendrel.po",
                     "msgid \"\"\nmsgstr \"\"\n\"Language: en\\n\"\n\n"
                     "msgid \"Zwei Teile\"\nmsgstr \"Two parts\"\n\n"
                     "msgid \"Hallo %(name)s\"\nmsgstr \"Hello {name}\"\n\n"
                     "#, fuzzy\nmsgid \"Vorne \\\"zitiert\\\"\"\nmsgstr \"Front\"\n\n"
                     "msgid \"Ein Beleg\"\nmsgid_plural \"%(n)s Belege\"\nmsgstr[0] \"One\"\nmsgstr[1] \"%(n)s\"\n\n"
                     "msgid \"Alt\"\nmsgstr \"Old\"\n");
  // The header names the wrong language and declares four plural forms, but "Ein Beleg" has just
  // two. "Cześć" loses %(name)s, which makes the third report.
  schreib(q.locale / "pl" / "LC_MESSAGES" / "fendrel.po",
                     "msgid \"\"\nmsgstr \"\"\n\"Language: de\\n\"\n\"Plural-Forms: nplurals=4; plural=(n==1 ? 0 : "
                     "(n%10>=2 && n%10<=4) && (n%100<12 || n%100>14) ? 1 : 2);\\n\"\n\n"
                     "msgid \"Im Code\"\nmsgstr \"W kodzie\"\n\n"
                     "msgid \"Zwei Teile\"\nmsgstr \"Dwie\"\n\n"
                     "msgid \"Hallo %(name)s\"\nmsgstr \"Cześć\"\n\n"
                     "msgid \"Vorne \\\"zitiert\\\"\"\nmsgstr \"Przód\"\n\n"
                     "msgid \"Ein Beleg\"\nmsgid_plural \"%(n)s Belege\"\nmsgstr[0] \"a\"\nmsgstr[1] \"b\"\n");
  // German is the source language, so "de" yields no report although it has no catalogue. A
  // missing catalogue, as for "fr", gives one line instead of one per text. The entries of "pl"
  // are reported as they stand in its file, "Hallo %(name)s" before "Ein Beleg", although
  // collecting finds them the other way round.
  auto probleme = pruefen(q, std::vector<std::string>{"de", "en", "pl", "fr"});
  EXPECT_EQ(probleme, (std::vector<std::string>{
                          "en: fehlt (einsammeln): 'Im Code'",
                          "en: geschweifter Platzhalter '{name}', %(name)s nehmen: 'Hallo %(name)s'",
                          "en: fuzzy: 'Vorne \"zitiert\"'",
                          "en: nicht mehr im Code (einsammeln): 'Alt'",
                          "pl: Kopf braucht „Language: pl“",
                          "pl: Platzhalter: 'Hallo %(name)s'",
                          "pl: 4 Pluralformen erwartet: 'Ein Beleg'",
                          "fr: Katalog fehlt (" + (q.locale / "fr" / "LC_MESSAGES" / "fendrel.po").string() + ")",
                      }));
}

// Plural forms: the count may be left out of a form ("One document"), any
// other value of the German text may not, nor may a form invent one.
TEST_F(KatalogTest, PluralFormsKeepTheValuesOfTheGermanText) {
  schreib(q.oberflaeche / "mehr.ts",
          "tn(\"%(n)s Beleg von %(name)s\", \"%(n)s Belege von %(name)s\", n);\n"
          "tn(\"Eine Datei\", \"%(n)s Dateien\", n);\n");
  const std::string kopf = "msgid \"\"\nmsgstr \"\"\n\"Language: en\\n\"\n\"Plural-Forms: nplurals=2; plural=(n != 1);\\n\"\n\n";
  // Correct translations for the five texts from SetUp, so that any report can only come from the
  // two plural texts added above.
  const std::string rest =
      "msgid \"Im Code\"\nmsgstr \"In code\"\n\nmsgid \"Zwei Teile\"\nmsgstr \"Two parts\"\n\n"
      "msgid \"Ein Beleg\"\nmsgid_plural \"%(n)s Belege\"\nmsgstr[0] \"One\"\nmsgstr[1] \"%(n)s\"\n\n"
      "msgid \"Hallo %(name)s\"\nmsgstr \"Hello %(name)s\"\n\n"
      "msgid \"Vorne \\\"zitiert\\\"\"\nmsgstr \"Front\"\n\n";
  // Takes the msgstr lines for the two new texts, rewrites the whole English catalogue and checks
  // it, so the calls do not affect each other.
  auto pruefe = [&](const std::string& von, const std::string& dateien) {
    schreib(q.locale / "en" / "LC_MESSAGES" / "fendrel.po",
            kopf + rest + "msgid \"%(n)s Beleg von %(name)s\"\nmsgid_plural \"%(n)s Belege von %(name)s\"\n" + von +
                "\nmsgid \"Eine Datei\"\nmsgid_plural \"%(n)s Dateien\"\n" + dateien);
    return pruefen(q, std::vector<std::string>{"en"});
  };
  EXPECT_EQ(pruefe("msgstr[0] \"One document of %(name)s\"\nmsgstr[1] \"%(n)s documents of %(name)s\"\n",
                   "msgstr[0] \"One file\"\nmsgstr[1] \"%(n)s files\"\n"),
            std::vector<std::string>{});
  // "One document" loses %(name)s, which is not the count, and "One file of %(wer)s" brings in a
  // value the German text does not have. Each fault shows once, under the singular id.
  EXPECT_EQ(pruefe("msgstr[0] \"One document\"\nmsgstr[1] \"%(n)s documents of %(name)s\"\n",
                   "msgstr[0] \"One file of %(wer)s\"\nmsgstr[1] \"%(n)s files\"\n"),
            (std::vector<std::string>{"en: Platzhalter: '%(n)s Beleg von %(name)s'", "en: Platzhalter: 'Eine Datei'"}));
}

TEST_F(KatalogTest, AligningKeepsTranslationsThenTheCheckPasses) {
  // The old catalogue has no Plural-Forms line, an extra header line, a fuzzy translation and an
  // entry no longer in the code.
  schreib(q.locale / "pl" / "LC_MESSAGES" / "fendrel.po",
                     "msgid \"\"\nmsgstr \"\"\n\"Language: pl\\n\"\n\"X-Generator: alt\\n\"\n\n"
                     "#, fuzzy\nmsgid \"Im Code\"\nmsgstr \"W kodzie\"\n\n"
                     "msgid \"Alt\"\nmsgstr \"Stare\"\n");
  auto offen = angleichen(q, std::vector<std::string>{"de", "pl"});
  // Five are open: the fuzzy "Im Code" and the four texts added without a translation. "de" is
  // passed in but gets no row.
  EXPECT_EQ(offen, (std::vector<std::pair<std::string, int>>{{"pl", 5}}));
  auto po = i18n::po_lesen(q.locale / "pl" / "LC_MESSAGES" / "fendrel.po");
  // X-Generator is dropped and Plural-Forms added, which leaves two header lines. "Alt" is gone as
  // well, since just the five collected texts remain.
  ASSERT_EQ(po.kopf.size(), 2u);
  EXPECT_EQ(po.kopf_wert("Plural-Forms"), i18n::plural_formen("pl"));
  ASSERT_EQ(po.eintraege.size(), 5u);
  EXPECT_EQ(po.eintraege[0].msgstr, "W kodzie");
  EXPECT_TRUE(po.eintraege[0].fuzzy);
  EXPECT_EQ(po.eintraege[2].formen.size(), 4u);  // empty forms for each index
  EXPECT_TRUE(fs::exists(q.locale / "fendrel.pot"));

  // Filled in by a translator: nothing left to report.
  for (auto& e : po.eintraege) {
    e.fuzzy = false;
    // Form 0 may leave out the count, and Polish needs all four indexes filled.
    if (e.msgid_plural) e.formen = {{0, "1"}, {1, "%(n)s"}, {2, "%(n)s"}, {3, "%(n)s"}};
    else e.msgstr = e.msgid + " (pl)";
  }
  po_schreiben(q.locale / "pl" / "LC_MESSAGES" / "fendrel.po", po.kopf, po.eintraege);
  // Written after the catalogue was aligned, so this text has to be reported as missing until the
  // file is removed again below.
  schreib(q.paket / "unter" / "c.cpp", "auto y = i18n::gettext(\"Ganz neu\");\n");
  // Quellen is filled by position here: templates, sources, front end, catalogues. Changing the
  // order of its fields would swap the folders.
  auto [rc, out] = [&] {
    std::ostringstream o, e;
    int r = befehl({"pruefen"}, Quellen{q.vorlagen, q.paket, q.oberflaeche, q.locale}, o, e);
    return std::make_pair(r, o.str());
  }();
  // Only offered languages are checked by the command: the others have no catalogue here.
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("pl: fehlt (einsammeln): 'Ganz neu'\n"), std::string::npos) << out;
  std::filesystem::remove(q.paket / "unter" / "c.cpp");
  EXPECT_TRUE(pruefen(q, std::vector<std::string>{"pl"}).empty());
}

TEST_F(KatalogTest, CommandVerbsAndPluralReference) {
  std::ostringstream out, err;
  // An unknown verb ends with 2, apart from the 1 for a check that found problems, and the error
  // text names a valid verb.
  EXPECT_EQ(befehl({"weiss-nicht"}, q, out, err), 2);
  EXPECT_NE(err.str().find("einsammeln"), std::string::npos);

  auto ziel = pluralformen_schreiben(q);
  EXPECT_EQ(ziel, q.oberflaeche / "pluralformen.json");
  auto j = util::loads(util::read_file(ziel));
  // The index lists the form for each count from 0 to 120, hence 121 values. For Polish, 22 ends
  // in 2 and lies outside 12 to 14, so it takes form 1, while 25 takes form 2. Four forms are
  // declared, though these counts show just forms 1 and 2.
  EXPECT_EQ(j["pl"]["formen"], 4);
  EXPECT_EQ(j["pl"]["index"][22], 1);
  EXPECT_EQ(j["pl"]["index"][25], 2);
  EXPECT_EQ(j["de"]["index"][1], 0);
  EXPECT_EQ(j["tr"]["formen"], 1);
  EXPECT_EQ(j["pl"]["index"].size(), 121u);
}

// The command over every offered language: collecting reports what is open,
// and once a translator has filled in everything the check ends with 0.
TEST_F(KatalogTest, CommandCollectsThenReportsCompleteCatalogues) {
  auto lauf = [&](const std::string& verb) {
    std::ostringstream o, e;
    int r = befehl({verb}, q, o, e);
    return std::make_pair(r, o.str());
  };
  // No catalogue exists yet, so collecting creates one per offered language with all five texts
  // open. Open texts are no failure for this verb: it still ends with 0.
  auto [rc, out] = lauf("einsammeln");
  EXPECT_EQ(rc, 0);
  std::string erwartet;
  for (const auto& s : i18n::SPRACHEN())
    if (s.id != "de") erwartet += std::string(s.id) + ": 5 offen\n";
  EXPECT_EQ(out, erwartet);

  std::tie(rc, out) = lauf("pruefen");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find(": leer: 'Im Code'\n"), std::string::npos) << out;

  for (const auto& s : i18n::SPRACHEN()) {
    if (s.id == "de") continue;
    auto pfad = q.locale / std::string(s.id) / "LC_MESSAGES" / "fendrel.po";
    auto po = i18n::po_lesen(pfad);
    // The number of forms comes from the header just written, because languages differ: Turkish
    // has one form, Polish four. Too few forms would be reported by the check.
    const int formen = i18n::PluralRegel::aus_kopf(po.kopf_wert("Plural-Forms").value_or("")).anzahl();
    for (auto& e : po.eintraege) {
      if (e.msgid_plural) {
        e.formen.clear();
        for (int i = 0; i < formen; ++i) e.formen[i] = "%(n)s";
      } else {
        // Appending to the id keeps every placeholder, so the made-up translation passes the
        // placeholder check.
        e.msgstr = e.msgid + " *";
      }
    }
    po_schreiben(pfad, po.kopf, po.eintraege);
  }
  EXPECT_EQ(lauf("pruefen"), std::make_pair(0, std::string("Alle Kataloge vollständig.\n")));
  std::string fertig;
  for (const auto& s : i18n::SPRACHEN())
    if (s.id != "de") fertig += std::string(s.id) + ": 0 offen\n";
  // Collecting again must keep the translations; otherwise the count would go back up from 0.
  EXPECT_EQ(lauf("einsammeln").second, fertig);
  EXPECT_EQ(lauf("pluralformen").second, (q.oberflaeche / "pluralformen.json").string() + ": geschrieben\n");
}

// A string left open and a call without its closing bracket both throw, so a damaged source cannot
// quietly lose texts from the catalogue.
TEST(KatalogCpp, BrokenSourceStopsCollecting) {
  EXPECT_THROW(aus_cpp("auto s = i18n::gettext(\"offen);\n", "x.cpp"), KatalogFehler);
  EXPECT_THROW(aus_cpp("auto s = i18n::gettext(\"a\"\n", "x.cpp"), KatalogFehler);
}


// f hands its own parameter to gettext, so a literal passed to f counts as a text, at the line of
// the call. g does not translate, and its argument is left out.
TEST(KatalogCpp, AFilesOwnTranslatingHelperCarriesTexts) {
  const std::string quelle =
      "std::string f(const char* text, const Json& werte) { return i18n::formatieren(i18n::gettext(text), werte); }\n"
      "std::string g(const char* text) { return std::string(text); }\n"
      "void h() {\n"
      "  auto a = f(\"Für %(monat)s fehlt ein Auszug.\", {{\"monat\", m}});\n"
      "  auto b = g(\"Kein Text für den Katalog\");\n"
      "}\n";
  auto funde = aus_cpp(quelle, "x.cpp");
  ASSERT_EQ(funde.size(), 1u);
  EXPECT_EQ(funde[0].msgid, "Für %(monat)s fehlt ein Auszug.");
  EXPECT_EQ(funde[0].ort, "x.cpp:4");
}

}  // namespace
}  // namespace fendrel::katalog
