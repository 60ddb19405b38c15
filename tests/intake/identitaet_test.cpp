/*
 * Checks how a name, IBAN or VAT ID found in a document is recognised as the user's own. Names are
 * first broken into folded core words, then graded as gleich, aehnlich or enthalten, or not
 * matched at all. name_treffer applies these grades to the whole text and to the parties in it,
 * and returns the own name that was hit. laden builds the identity from the settings and, when
 * given a connection, from the accounts and persons in the database. The later tests cover owners,
 * whose names may stand in front of the firm name without weakening the grade.
 */
#include "fendrel/intake/identitaet.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "support/tempdir.hpp"

namespace id = fendrel::identitaet;

// The grade is an optional string, and no value means no relation. Legal forms and case do not
// count, so "Muster GmbH" equals "MUSTER gmbh".
TEST(Identitaet, VergleicheGrades) {
  struct Fall {
    const char* eigen;
    const char* kandidat;
    std::optional<std::string> stufe;
  };
  // A longer word does not contain a shorter one by its start alone: Muster is not found in
  // Musterbau. Two own words written together are found in Beispielwerkstatt. "AB GmbH" does not
  // even match itself, because only two letters remain without the legal form.
  const Fall faelle[] = {
      {"Muster GmbH", "MUSTER gmbh", "gleich"},
      {"Muster GmbH", "Muster Consulting GmbH", "enthalten"},
      {"Muster GmbH", "Musterbau GmbH", std::nullopt},
      {"Beispiel Werk", "Beispielwerkstatt", "enthalten"},
      {"Beispiel Werk", "BeispielWerk GmbH", "gleich"},
      {"Kowalczyk Bau", "Kowalczik Bau", "aehnlich"},
      {"Böhm", "Bohm", "gleich"},
      {"AB GmbH", "AB GmbH", std::nullopt},
      {"Anna Schmidt", "Annaschmidt", "gleich"},  // written without a space
      {"Muster GmbH", "", std::nullopt},
  };
  for (const auto& f : faelle) EXPECT_EQ(id::vergleiche(f.eigen, f.kandidat), f.stufe) << f.eigen << " / " << f.kandidat;
}

TEST(Identitaet, KernCutsGluedLegalFormsAndNoise) {
  // Salutation, title and the bare number go, the hyphen splits the double name, and ü becomes ue.
  // The glued GmbH is cut from the last word, while hrb stays as a word.
  EXPECT_EQ(id::kern("Herrn Dr. Müller-Lüdenscheidt HRB 12345 MusterbauGmbH"),
            (std::vector<std::string>{"mueller", "luedenscheidt", "hrb", "musterbau"}));
  // At least four letters must remain after a cut: abcgmbh without gmbh is abc, which is too
  // short, so the shorter ending mbh goes and abcg is left.
  EXPECT_EQ(id::kern("ABCGmbH"), (std::vector<std::string>{"abcg"}));  // gmbh would leave 3: mbh is cut
  EXPECT_EQ(id::woerter("foo_bar Straße", false), (std::vector<std::string>{"foo", "bar", "strasse"}));
}

TEST(Identitaet, NameTrefferSplitsParties) {
  id::Identitaet ident;
  ident.namen = {{"Muster GmbH", "firma", "Einstellungen"}, {"Partner Ltd", "firma", "Einstellungen"}};
  // Both parties are own names and would each match as gleich. The result names the first entry of
  // namen.
  auto t = ident.name_treffer(std::string("Muster GmbH & Partner Ltd"));
  ASSERT_TRUE(t.stufe);
  EXPECT_EQ(*t.stufe, "gleich");
  EXPECT_EQ(t.name->wert, "Muster GmbH");
  // The whole text stays the first candidate, so a firm whose own name holds a separator can still
  // match. The parts follow in reading order.
  EXPECT_EQ(id::kandidaten("A GmbH / B AG;C und D"),
            (std::vector<std::string>{"A GmbH / B AG;C und D", "A GmbH", "B AG", "C", "D"}));
  EXPECT_FALSE(ident.name_treffer(std::nullopt).stufe);
  // in_zeile looks for the name inside a longer line, but only as whole words: Mustermann does not
  // contain Muster.
  EXPECT_EQ(ident.in_zeile("Geschäftsführer der Muster GmbH: X")->wert, "Muster GmbH");
  EXPECT_FALSE(ident.in_zeile("Mustermann"));
}

TEST(Identitaet, PasstGekuerzt) {
  // A name cut off in its last word still fits when enough of it is there: "Steu" is accepted and
  // "St" is not. A single broken word such as "Schmi" is too little. The & may be missing.
  EXPECT_TRUE(id::passt_gekuerzt("Schmidt & Partner Steuerberatung", "Schmidt Partner Steu"));
  EXPECT_FALSE(id::passt_gekuerzt("Schmidt & Partner Steuerberatung", "Schmi"));
  EXPECT_FALSE(id::passt_gekuerzt("Schmidt & Partner Steuerberatung", "Schmidt Partner St"));
}

TEST(Identitaet, LadenAndLeer) {
  fendrel::config::Settings s;
  s.company.set_iban("DE12 3456 7890 1234 5678 90");
  auto ident = id::laden(s);
  EXPECT_TRUE(ident.leer());  // an IBAN alone is no identity
  // The IBAN is found although the text groups its digits differently from the settings.
  EXPECT_TRUE(ident.iban_in("Bitte auf DE12 3456 78901234567890 zahlen"));
  // Dots, the space and lower case are removed on loading, which is why the plain DE123456789
  // matches below.
  s.company.set_vat_id("de 123.456.789");
  // Names are trimmed and empty entries dropped, so one name is left of two.
  s.company.set_names({"  Muster GmbH ", ""});
  ident = id::laden(s);
  EXPECT_FALSE(ident.leer());
  ASSERT_EQ(ident.namen.size(), 1u);
  EXPECT_EQ(ident.namen[0].wert, "Muster GmbH");
  EXPECT_TRUE(ident.ust_in("USt-IdNr.: DE123456789"));
  EXPECT_FALSE(ident.ust_in("USt-IdNr.: DE987654321"));
}

TEST(Identitaet, LadenReadsAccountsAndPersons) {
  fendrel::test::TempDir dir;
  auto conn = fendrel::db::connect(dir.path() / "t.db");
  // Only the columns that laden reads are created here; the full schema is not needed.
  conn.execute("CREATE TABLE konten (iban TEXT)");
  conn.execute("CREATE TABLE personen (name TEXT, varianten TEXT, vorgabe INTEGER)");
  conn.execute("INSERT INTO konten VALUES ('at61 1904 3002 3457 3201')");
  // varianten holds one spelling per line. The blank line is skipped and " Anni " is trimmed, so
  // Anna gives three names and Zora one. Anna comes first although her row was inserted second.
  conn.execute("INSERT INTO personen VALUES ('Zora Bauer', '', 0), ('Anna Schmidt', 'A. Schmidt\n\n Anni ', 1)");
  conn.commit();
  fendrel::config::Settings s;
  auto ident = id::laden(s, &conn);
  // The key is stored in upper case without spaces, so a lookup in ibans needs the same form.
  EXPECT_TRUE(ident.ibans.count("AT611904300234573201"));
  ASSERT_EQ(ident.namen.size(), 4u);
  EXPECT_EQ(ident.namen[0].wert, "Anna Schmidt");
  EXPECT_EQ(ident.namen[0].quelle, "Person Anna Schmidt");
  EXPECT_EQ(ident.namen[2].wert, "Anni");
  EXPECT_EQ(ident.namen[3].wert, "Zora Bauer");
  // Persons are matched like firms: a missing space between the words still gives gleich.
  EXPECT_EQ(ident.name_treffer(std::string("ZoraBauer")).stufe, "gleich");
}

TEST(Identitaet, LadenTakesCompanySenderProfiles) {
  fendrel::config::Settings s;
  s.company.set_names({"Werkstatt Nord GmbH"});
  auto profil = [](const char* name, const char* art, const char* ust) {
    fendrel::config::AbsenderProfil p;
    p.set_name(name);
    p.set_art(art);
    p.set_ust_id(ust);
    return p;
  };
  // The first profile repeats the company name in capitals. Its name is dropped as known, but its
  // VAT ID is still taken, as the check of ust_ids shows. The private profile gives neither a name
  // nor its DE999.
  s.rechnungen.set_profile({profil("WERKSTATT NORD GMBH", "unternehmen", "DE 123 456 789"),
                            profil("Nord Service UG", "unternehmen", ""), profil("Anna Privat", "privat", "DE999")});
  auto ident = id::laden(s);
  std::vector<std::pair<std::string, std::string>> namen;
  for (const auto& n : ident.namen) namen.emplace_back(n.wert, n.quelle);
  // the name already entered is not repeated; a private profile never counts
  EXPECT_EQ(namen, (std::vector<std::pair<std::string, std::string>>{{"Werkstatt Nord GmbH", "Einstellungen"},
                                                                      {"Nord Service UG", "Stammdaten"}}));
  EXPECT_EQ(ident.ust_ids, std::set<std::string>{"DE123456789"});

  // settings from before the profiles: the flat sender fields
  fendrel::config::Settings alt;
  // No profile is set here, so name and VAT ID come from the flat fields, again with the source
  // Stammdaten.
  alt.rechnungen.set_name("Altfirma KG");
  alt.rechnungen.set_ust_id("ATU12345678");
  ident = id::laden(alt);
  ASSERT_EQ(ident.namen.size(), 1u);
  EXPECT_EQ(ident.namen[0].quelle, "Stammdaten");
  EXPECT_FALSE(ident.leer());
}

// A sole proprietor is written to with the owner's name in front of the
// firm name: that is the firm itself. Another given name, or a word after
// the firm name, still marks a namesake.
TEST(Identitaet, TheOwnersNameInFrontOfTheFirmNameIsTheFirm) {
  // firma is the only own name in each case; inhaber lists the owners, who may be several or none.
  struct Fall {
    const char* firma;
    std::vector<std::string> inhaber;
    const char* kandidat;
    std::optional<std::string> stufe;
  };
  // The surname may be shared: in "Katrin Vogel Datenanalyse" the word Vogel ends the owner's name
  // and also starts the firm name. It may also be written twice, or not occur in the firm name at
  // all. Frau and e.K. do not count as extra words. An owner in the list who does not fit, such as
  // Anni, does not stop the search.
  const std::vector<Fall> faelle = {
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Katrin Vogel Datenanalyse", "gleich"},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "KATRIN VOGEL DATENANALYSE", "gleich"},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Frau Katrin Vogel Datenanalyse", "gleich"},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Katrin Vogel - Vogel Datenanalyse", "gleich"},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Katrin Vogel Datenanalyse e.K.", "gleich"},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Vogel Datenanalyse", "gleich"},
      {"Datenanalyse Nord", {"Katrin Vogel"}, "Katrin Vogel Datenanalyse Nord", "gleich"},
      {"Vogel Datenanalyse", {"Anni", "Katrin Vogel"}, "Katrin Vogel Datenanalyse", "gleich"},
      // a person under another given name, a word after the firm, the owner unknown
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Thomas Vogel Datenanalyse", "enthalten"},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Katrin Vogel Datenanalyse Nord", "enthalten"},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Vogel Datenanalyse Katrin", "enthalten"},
      {"Vogel Datenanalyse", {}, "Katrin Vogel Datenanalyse", "enthalten"},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Katrin Vogel", std::nullopt},
      {"Vogel Datenanalyse", {"Katrin Vogel"}, "Katrin Vogel Daten", std::nullopt},
  };
  for (const auto& f : faelle) {
    id::Identitaet ident;
    ident.namen = {{f.firma, "firma", "Einstellungen"}};
    // namen and inhaber are filled directly, so these cases test the matching without laden.
    ident.inhaber = f.inhaber;
    const auto t = ident.name_treffer(std::string(f.kandidat));
    EXPECT_EQ(t.stufe, f.stufe) << f.firma << " / " << f.kandidat;
    // The hit names the firm as it was entered, never the owner or the text that was found.
    if (t.stufe) EXPECT_EQ(t.name->wert, f.firma) << f.kandidat;
  }
  // an owner's name is no firm of its own: a person name in the list of
  // names does not take the owner rule
  id::Identitaet person;
  // The words are those of the first case above; only the kind "person" differs, and it lowers
  // gleich to enthalten.
  person.namen = {{"Vogel Datenanalyse", "person", "Person Vogel Datenanalyse"}};
  person.inhaber = {"Katrin Vogel"};
  EXPECT_EQ(person.name_treffer(std::string("Katrin Vogel Datenanalyse")).stufe, "enthalten");
}

TEST(Identitaet, OwnersComeFromPersonsAccountHoldersAndPrivateProfiles) {
  fendrel::test::TempDir dir;
  auto conn = fendrel::db::connect(dir.path() / "t.db");
  // There is no table konten in this database; laden must cope with that and still read the
  // persons.
  conn.execute("CREATE TABLE personen (name TEXT, varianten TEXT, vorgabe INTEGER)");
  conn.execute("INSERT INTO personen VALUES ('Katrin Vogel', 'K. Vogel', 1)");
  conn.commit();
  fendrel::config::Settings s;
  s.company.set_names({"Vogel Datenanalyse"});
  // firma keeps the default kind and gives its account holder as an owner. privat gives its own
  // name.
  fendrel::config::AbsenderProfil firma, privat;
  firma.set_name("Vogel Datenanalyse");
  firma.set_kontoinhaber("Jonas Vogel");
  privat.set_name("Mira Vogel");
  privat.set_art("privat");
  s.rechnungen.set_profile({firma, privat});
  const auto ident = id::laden(s, &conn);
  // Owners from the profiles come first, then the persons with their variants.
  EXPECT_EQ(ident.inhaber, (std::vector<std::string>{"Jonas Vogel", "Mira Vogel", "Katrin Vogel", "K. Vogel"}));
  for (const char* k : {"Katrin Vogel Datenanalyse", "Jonas Vogel Datenanalyse", "Mira Vogel Datenanalyse"})
    EXPECT_EQ(ident.name_treffer(std::string(k)).stufe, "gleich") << k;
  EXPECT_EQ(ident.name_treffer(std::string("Thomas Vogel Datenanalyse")).stufe, "enthalten");
  // the identity's own names stay as they were
  ASSERT_EQ(ident.namen.size(), 3u);
  // The three names are the firm, Katrin Vogel and K. Vogel. Jonas and Mira count only as owners,
  // so their names alone are not matched as the user's own.
  EXPECT_EQ(ident.namen[0].wert, "Vogel Datenanalyse");
}
