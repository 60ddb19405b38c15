/*
 * Checks how the direction of a document is decided, stored and applied to its extracted fields. A
 * decision from entscheiden goes through speichern into the database and comes back through laden,
 * while hand_werte and modellwerte read the corrections table to tell manual values from the
 * model's. The last test runs the whole path with bestimmen, which changes the extraction it is
 * given. Each database test migrates a fresh file in its own temporary directory, so they share no
 * rows.
 */
#include "fendrel/richtung_ablauf.hpp"

#include <gtest/gtest.h>

#include "fendrel/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/models.hpp"
#include "fendrel/db/migrations.hpp"
#include "support/tempdir.hpp"

namespace ra = fendrel::richtung_ablauf;
namespace r = fendrel::richtung;

TEST(RichtungAblauf, SeitenAus) {
  const std::string text = "Grüße A\fSeite B\fC";  // offsets count code points
  // The first page has 8 code points including the form feed, so the second starts at 8. Counted
  // in UTF-8 bytes it would start at 10, because ü and ß take two bytes each.
  EXPECT_EQ(ra::seiten_aus(text, "[0, 8, 16]"), (std::vector<std::string>{"Grüße A\f", "Seite B\f", "C"}));
  EXPECT_EQ(ra::seiten_aus(text, "[0]"), std::vector<std::string>{text});
  EXPECT_EQ(ra::seiten_aus(text, std::vector<std::int64_t>{0, 16}), (std::vector<std::string>{"Grüße A\fSeite B\f", "C"}));
  // Unreadable or absent offsets give the whole text as one page, so no text is lost.
  EXPECT_EQ(ra::seiten_aus(text, "kaputt"), std::vector<std::string>{text});
  EXPECT_EQ(ra::seiten_aus(text, std::nullopt), std::vector<std::string>{text});
}

TEST(RichtungAblauf, StoresDecisionWithEvidenceAndHandValues) {
  fendrel::test::TempDir dir;
  auto conn = fendrel::db::connect(dir / "f.sqlite");
  fendrel::db::migrate(conn);
  // Document 5 is never registered in this test, so its rows must be accepted without a parent.
  conn.execute("PRAGMA foreign_keys = OFF");
  fendrel::identitaet::Identitaet ident;
  ident.namen = {{"Müller GmbH", "firma", "Einstellungen"}};
  r::Eingaben ein;
  ein.text = "Rechnung an: Müller GmbH\n";
  auto d = r::entscheiden(ident, ein);
  ra::speichern(conn, 5, d);
  conn.commit();
  auto zurueck = ra::laden(conn, 5);
  ASSERT_TRUE(zurueck);
  EXPECT_EQ(zurueck->als_json(), d.als_json());
  EXPECT_EQ(conn.scalar("SELECT vorschlag FROM richtungsentscheidungen WHERE document_id = 5").as_text(), "eingang");
  // The stored text holds the umlaut itself, not a JSON escape.
  EXPECT_NE(conn.scalar("SELECT daten FROM richtungsentscheidungen").as_text().find("Müller"), std::string::npos);
  // Saving an empty decision removes the stored one, so laden finds nothing afterwards.
  ra::speichern(conn, 5, std::nullopt);
  conn.commit();
  EXPECT_FALSE(ra::laden(conn, 5));

  conn.execute(
      "INSERT INTO corrections (document_id, scope, field_name, corrected_value, previous_value, corrected_at) VALUES "
      "(5, 'extraction', 'supplier', 'Neu AG', 'Alt AG', '2025-01-01T00:00:00Z'),"
      "(5, 'extraction', 'document_type', 'INCOMING_INVOICE', 'OUTGOING_INVOICE', '2025-01-02T00:00:00Z'),"
      "(5, 'extraction', 'total', '1', '2', '2025-01-02T00:00:00Z')");
  conn.commit();
  auto hand = ra::hand_werte(conn, 5);
  // Three corrections are stored but two come back: not every corrected field counts as a hand
  // value.
  EXPECT_EQ(hand.size(), 2u);
  EXPECT_EQ(hand["supplier"], "Neu AG");
  // The supplier was corrected by hand, so the previous value Alt AG is returned in place of the
  // Neu AG passed in. The customer has no correction and passes through unchanged.
  auto [sup, cus] = ra::modellwerte(conn, 5, std::string("Neu AG"), std::string("Kunde"));
  EXPECT_EQ(sup, "Alt AG");
  EXPECT_EQ(cus, "Kunde");
}

TEST(RichtungAblauf, BestimmenSetsTypeAndSwapsParties) {
  fendrel::test::TempDir dir;
  auto conn = fendrel::db::connect(dir / "f.sqlite");
  fendrel::db::migrate(conn);
  conn.commit();
  fendrel::config::Settings s;
  s.company.set_names({"Muster GmbH"});
  fendrel::models::Extraction ex;
  ex.supplier = "Muster GmbH";
  ex.customer = "Kanzlei Recht Partner";
  const std::string text =
      "Kanzlei Recht Partner\nUSt-IdNr.: DE 999888777\n\nTo: Muster GmbH\nHauptstraße 5\n\nRechnung Nr. 17\n";
  ra::ModellEingaben m;
  // The model's direction and the supplier in ex both make the own company the sender, while the
  // text is addressed to it. The text must win, which turns the type to incoming and swaps the two
  // names.
  m.richtung = "outgoing";
  auto d = ra::bestimmen(conn, s, 1, text, std::nullopt, ex, m);
  EXPECT_EQ(d.richtung(), "eingang");
  EXPECT_EQ(ex.document_type.value(), "INCOMING_INVOICE");
  EXPECT_EQ(ex.supplier, "Kanzlei Recht Partner");
  EXPECT_EQ(ex.customer, "Muster GmbH");
}
