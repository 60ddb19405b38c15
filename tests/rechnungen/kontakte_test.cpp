/*
 * Checks how contacts are stored, renamed, searched and deleted, and how the recipient of an
 * invoice is matched with them. Names identify a contact regardless of case, so many cases differ
 * only in spelling. Refusals are compared by their full sentence through fehlertext.
 */
#include "fendrel/rechnungen/kontakte.hpp"

#include <gtest/gtest.h>

#include "fendrel/run/migrationsdienste.hpp"
#include "support/fehlertext.hpp"
#include "support/tempdir.hpp"

namespace fendrel::rechnungen::kontakte {
namespace {

using test::fehlertext;
using util::Json;

// googletest builds a new fixture for each test, so each one starts with an empty, migrated
// database. tmp_ is declared before conn_ because the connection opens a file inside it.
class KontakteTest : public ::testing::Test {
 protected:
  KontakteTest() : conn_(db::connect(tmp_ / "fendrel.sqlite")) { migrationsdienste::migrate(conn_); }
  std::vector<std::string> namen(std::string_view suche) {
    std::vector<std::string> out;
    for (const auto& k : alle(conn_, suche)) out.push_back(k.name);
    return out;
  }
  test::TempDir tmp_;
  db::Connection conn_;
};

TEST_F(KontakteTest, UniqueNamesNormalisedValuesAndSearch) {
  const auto b = anlegen(conn_, {{"name", " Beispiel GmbH "}, {"ort", "Hamburg"}, {"land", ""}});
  EXPECT_EQ(b.name, "Beispiel GmbH");
  EXPECT_EQ(b.land, "DE");
  EXPECT_EQ(fehlertext([&] { anlegen(conn_, {{"name", "beispiel gmbh"}}); }), "Diesen Kontakt gibt es schon.");
  // A contact does not collide with itself, so changing only the case of its own name is allowed.
  EXPECT_EQ(aendern(conn_, b.id, {{"name", "BEISPIEL GmbH"}, {"ort", "Hamburg"}}).name, "BEISPIEL GmbH");
  EXPECT_EQ(anlegen(conn_, {{"name", "Graham Ltd"}, {"land", "Österreich"}}).land, "AT");
  // Overlong names are cut to 200 characters, not refused.
  EXPECT_EQ(anlegen(conn_, {{"name", std::string(250, 'x')}}).name.size(), 200u);
  struct Fall {
    Json eingabe;
    std::string satz;
  };
  for (const Fall& f : std::vector<Fall>{
           {{{"name", "Neu"}, {"land", "Atlantis"}}, "Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY."},
           {{{"name", "  "}}, "Ein Kontakt braucht einen Namen."},
       })
    EXPECT_EQ(fehlertext([&] { anlegen(conn_, f.eingabe); }), f.satz) << f.eingabe.dump();
  EXPECT_EQ(fehlertext([&] { aendern(conn_, b.id, {{"name", "graham ltd"}}); }), "Diesen Kontakt gibt es schon.");
  EXPECT_EQ(fehlertext([&] { aendern(conn_, 999, {{"name", "Niemand"}}); }), "Diesen Kontakt gibt es nicht.");

  // "ham" finds one contact by its town Hamburg and the other inside the name Graham, in both
  // cases ignoring case.
  EXPECT_EQ(namen("ham"), (std::vector<std::string>{"BEISPIEL GmbH", "Graham Ltd"}));
  EXPECT_EQ(namen("%"), std::vector<std::string>{});  // the search text is literal
  // A blank search does not filter. Three contacts exist because the refused entries above left
  // nothing behind.
  EXPECT_EQ(namen("   ").size(), 3u);
  loeschen(conn_, b.id);
  loeschen(conn_, b.id);  // a second deletion does nothing
  EXPECT_FALSE(holen(conn_, b.id));
}

TEST_F(KontakteTest, ADifferingRecipientNeverOverwritesSilently) {
  const Json voll = {{"name", "Kontorhaus Brandt"}, {"strasse", "Speicherweg 4"}, {"plz", "20457"},
                     {"ort", "Hamburg"},          {"email", "buch@brandt.example"}};
  // With no contact of that name, the call stores one and reports "neu".
  EXPECT_EQ(aus_empfaenger(conn_, voll)["lage"], "neu");
  const auto id = finden(conn_, "kontorhaus brandt")->id;
  struct Fall {
    Json empfaenger;
    bool aktualisieren;
    std::string lage;
  };
  // None of these may write. An empty field is no difference, and neither is notiz; a changed
  // street is one, and so is a country where the stored recipient gave none.
  for (const Fall& f : std::vector<Fall>{
           {{{"name", "Kontorhaus Brandt"}, {"strasse", ""}}, false, "gleich"},
           {{{"name", "kontorhaus brandt"}, {"strasse", "Kaiweg 1"}}, false, "abweichend"},
           {{{"name", "Kontorhaus Brandt"}, {"land", "Deutschland"}}, false, "abweichend"},
           {{{"name", "Kontorhaus Brandt"}, {"notiz", "anderes"}}, false, "gleich"},
       }) {
    const Json r = aus_empfaenger(conn_, f.empfaenger, f.aktualisieren);
    EXPECT_EQ(r["lage"], f.lage) << f.empfaenger.dump();
    EXPECT_EQ(r["id"], id);
  }
  EXPECT_EQ(holen(conn_, id)->strasse, "Speicherweg 4");  // untouched
  // The last argument permits the overwrite that the same street was denied above.
  EXPECT_EQ(aus_empfaenger(conn_, {{"name", "Kontorhaus Brandt"}, {"strasse", "Kaiweg 1"}, {"email", ""}}, true)["lage"],
            "aktualisiert");
  const auto k = *holen(conn_, id);
  EXPECT_EQ(k.strasse, "Kaiweg 1");
  EXPECT_EQ(k.email, "buch@brandt.example");  // an empty value keeps the stored one
  EXPECT_EQ(fehlertext([&] { aus_empfaenger(conn_, {{"name", ""}}); }), "Ein Kontakt braucht einen Namen.");
}

}  // namespace
}  // namespace fendrel::rechnungen::kontakte
