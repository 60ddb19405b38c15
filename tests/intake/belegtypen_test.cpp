/*
 * Exercises user-defined document types against a migrated SQLite file, from the text a user types
 * to the identifier stored on documents. Pure text conversions are checked without a database. The
 * fixture tests then run one type through creating, changing its direction, renaming and deleting,
 * so later expectations in that test depend on the earlier calls. A last test asks for the money
 * direction of fixed, user-defined and unknown identifiers through several lookups that must
 * agree.
 */
#include "fendrel/intake/belegtypen.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::belegtypen {
namespace {

class BelegtypenTest : public ::testing::Test {
 protected:
  // The schema has to exist before a test creates a type, so the migrations run on the fresh file
  // here.
  BelegtypenTest() : conn(db::connect(dir / "f.sqlite")) { fendrel::migrationsdienste::migrate(conn); }
  // Declared before conn because conn's initializer builds its path from dir. Members are
  // destroyed in reverse order, so the connection closes before the directory object goes.
  test::TempDir dir;
  db::Connection conn;
};

TEST(Belegtypen, IdentifiersAndNamesFromText) {
  EXPECT_EQ(kennung_aus("Bewirtung"), "EIGEN_BEWIRTUNG");
  // The umlaut becomes two letters (Ä to AE), and the run of blanks and ampersand collapses into
  // one underscore.
  EXPECT_EQ(kennung_aus("Ärzte & Apotheke"), "EIGEN_AERZTE_APOTHEKE");
  // No usable character is left, so a fixed fallback stands in and the identifier does not end
  // after its prefix.
  EXPECT_EQ(kennung_aus("!!"), "EIGEN_TYP");
  EXPECT_EQ(kennung_aus("Café"), "EIGEN_CAFE");
  EXPECT_EQ(name_aus_kennung("EIGEN_REISEKOSTEN"), "Reisekosten");
  EXPECT_EQ(name_aus_kennung("RECEIPT"), "Quittungen/Bons");
  // Nothing readable follows the prefix here, so the identifier itself comes back instead of an
  // empty name.
  EXPECT_EQ(name_aus_kennung("EIGEN__"), "EIGEN__");
  EXPECT_EQ(platzhalter({"a", "b", "c"}), "(?,?,?)");
}

TEST_F(BelegtypenTest, CreateRenameRedirectAndDelete) {
  EXPECT_EQ(anlegen(conn, "Bewirtung").kennung, "EIGEN_BEWIRTUNG");
  // Differs from the existing name by case alone, which counts as the same name and is refused.
  EXPECT_THROW(anlegen(conn, "bewirtung"), BelegtypFehler);
  // A different name that leads to the same identifier is accepted and gets a number instead.
  EXPECT_EQ(anlegen(conn, "Bewirtung!").kennung, "EIGEN_BEWIRTUNG_2");
  struct Fall {
    std::string name, meldung;
  };
  for (const auto& f : std::vector<Fall>{{"x", "Der Name braucht mindestens zwei Zeichen."},
                                         {std::string(41, 'a'), "Der Name darf höchstens 40 Zeichen lang sein."},
                                         {"kontoauszug", "„kontoauszug“ gibt es schon als festen Typ."}}) {
    try {
      anlegen(conn, f.name);
      ADD_FAILURE() << f.name;
    } catch (const BelegtypFehler& e) {
      EXPECT_EQ(std::string(e.what()), f.meldung);
    }
  }
  EXPECT_EQ(anlegen(conn, "  Reise    kosten ").name, "Reise kosten");
  EXPECT_THROW(anlegen(conn, "Miete", "IRGENDWAS"), BelegtypFehler);

  // Forty umlauts make eighty letters: the identifier is cut to what an
  // identifier may hold, also with a number suffix, and documents can carry it.
  std::string umlaute;
  // Each round adds two characters but four UTF-8 bytes. Twenty rounds give 40 characters in 80
  // bytes, which passes the 40 limit because characters are counted, not bytes.
  for (int i = 0; i < 20; ++i) umlaute += "Äü";
  auto lang = anlegen(conn, umlaute);
  // Cuts the last two-byte ü and adds ö, so the name is new and still 40 characters long. The
  // difference lies beyond the cut, so both names lead to the same shortened identifier.
  auto lang2 = anlegen(conn, umlaute.substr(0, umlaute.size() - 2) + "ö");
  for (const auto& k : {lang.kennung, lang2.kennung}) {
    EXPECT_TRUE(models::ist_typkennung(k)) << k;
    EXPECT_TRUE(existiert(conn, k));
  }
  std::string erwartet = "EIGEN_";
  // Fifteen rounds of four letters are 60 letters after the prefix, out of the 80 the full name
  // would give.
  for (int i = 0; i < 15; ++i) erwartet += "AEUE";
  EXPECT_EQ(lang.kennung, erwartet);
  EXPECT_EQ(lang2.kennung.substr(lang2.kennung.size() - 2), "_2");

  auto brief = anlegen(conn, "Briefe", "KEINE");
  auto neutral = ohne_finanzwirkung(conn);
  EXPECT_NE(std::find(neutral.begin(), neutral.end(), "BANK_DOCUMENT"), neutral.end());
  EXPECT_NE(std::find(neutral.begin(), neutral.end(), brief.kennung), neutral.end());
  EXPECT_EQ(std::find(neutral.begin(), neutral.end(), "INVOICE_UNRESOLVED"), neutral.end());
  EXPECT_FALSE(belegtypen::ist_ohne_finanzwirkung(conn, "INVOICE_UNRESOLVED"));

  richtung_aendern(conn, "EIGEN_BEWIRTUNG", "KEINE");
  auto aus = ausgaben(conn);
  EXPECT_EQ(std::find(aus.begin(), aus.end(), "EIGEN_BEWIRTUNG"), aus.end());
  EXPECT_EQ(umbenennen(conn, "EIGEN_BEWIRTUNG", "Essen").name, "Essen");
  // Takes the path of the database file instead of conn, so the new name must be found through the
  // file.
  EXPECT_EQ(labels_fuer(dir / "f.sqlite").at("EIGEN_BEWIRTUNG"), "Essen");

  // carried by two documents: refused with the count
  for (int i = 0; i < 2; ++i) {
    // Each document gets its own checksum, sha0 and sha1, so that two separate documents carry the
    // type.
    auto id = db::register_document(conn, "sha" + std::to_string(i), "a.pdf", "a.pdf", "/q/a.pdf", 1,
                                    "2024-01-01T00:00:00");
    models::Extraction e;
    e.document_type = models::typkennung("EIGEN_BEWIRTUNG");
    db::save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
  }
  conn.commit();
  try {
    loeschen(conn, "EIGEN_BEWIRTUNG");
    ADD_FAILURE();
  } catch (const BelegtypFehler& e) {
    EXPECT_EQ(std::string(e.what()),
              "„Essen“ hängt noch an 2 Belegen. Erst den Belegen einen anderen Typ geben, dann löschen.");
  }
  loeschen(conn, brief.kennung);
  EXPECT_FALSE(existiert(conn, brief.kennung));
  EXPECT_THROW(loeschen(conn, "RECEIPT"), BelegtypFehler);
}

TEST_F(BelegtypenTest, DirectionsOfFixedUserDefinedAndUnknownTypes) {
  anlegen(conn, "Honorare", "EINNAHME");
  const std::vector<std::pair<std::string, std::string>> faelle = {
      {"INCOMING_INVOICE", "AUSGABE"}, {"OUTGOING_INVOICE", "EINNAHME"}, {"INVOICE_UNRESOLVED", "KEINE"},
      {"RECEIPT", "AUSGABE"},          {"EXPENSE", "AUSGABE"},           {"BANK_DOCUMENT", "KEINE"},
      {"OTHER", "KEINE"},              {"EIGEN_HONORARE", "EINNAHME"},   {"EIGEN_UNBEKANNT", "KEINE"}};
  for (const auto& [kennung, richtung] : faelle) EXPECT_EQ(richtung_von(conn, kennung), richtung) << kennung;
  EXPECT_EQ(name_aus_kennung("EIGEN_UNBEKANNT"), "Unbekannt");
  // The order is part of the expectation: the fixed type comes before the user's own.
  EXPECT_EQ(einnahmen(conn), (std::vector<std::string>{"OUTGOING_INVOICE", "EIGEN_HONORARE"}));
  EXPECT_TRUE(ist_einnahme(conn, "EIGEN_HONORARE"));
  EXPECT_EQ(richtungen(conn).at("EIGEN_HONORARE"), "EINNAHME");
  // An unknown identifier has no entry in the map, although richtung_von answers KEINE for it.
  // Callers of the map must handle the missing key.
  EXPECT_EQ(richtungen(conn).count("EIGEN_UNBEKANNT"), 0u);
}

}  // namespace
}  // namespace fendrel::belegtypen
