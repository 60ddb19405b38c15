// The payment consistency report over small fixtures.
#include "fendrel/finance/konsistenz.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::konsistenz {
namespace {

using util::Json;

// Returns the keys in the order the object yields them, so the comparison with LISTEN() pins the
// order of the lists as well as their names.
std::vector<std::string> schluessel(const Json& b) {
  std::vector<std::string> out;
  for (auto it = b.begin(); it != b.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Konsistenz, WithoutBankTablesEveryListIsThereAndEmpty) {
  test::TempDir dir;
  auto conn = db::connect(dir / "leer.sqlite");
  // The database file is new and no migration runs on it here, so the report has to cope with
  // missing tables instead of failing on its queries.
  auto b = bericht(conn);
  std::vector<std::string> erwartet;
  for (const auto& [k, _] : LISTEN()) erwartet.push_back(k);
  EXPECT_EQ(erwartet.size(), 9u);
  EXPECT_EQ(schluessel(b), erwartet);
  for (const auto& [k, n, satz] : zusammenfassung(b)) {
    EXPECT_EQ(n, 0) << k;
    EXPECT_FALSE(satz.empty());
  }
  EXPECT_EQ(zusammenfassung(Json::object()).size(), 9u);
}

// Writes bookings and shares with plain SQL, so that a test can store a state in which link, share
// and classification contradict each other.
class KonsistenzTest : public db::testing::RepoTest {
 public:
  // The account id is fixed at 1, so a test has to insert its account first. The counter makes
  // each row hash different, and without a document zuordnung stays NULL.
  std::int64_t buchung(std::int64_t cents, std::optional<std::int64_t> beleg, const std::string& zuordnung = "hand") {
    conn.execute(
        "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id, zuordnung) "
        "VALUES (1, '2024-03-01', ?, ?, ?, ?)",
        {cents, "h" + std::to_string(++n), beleg, beleg ? db::Wert(zuordnung) : db::Wert()});
    return conn.last_insert_rowid();
  }
  void anteil(std::int64_t b, std::int64_t doc, std::int64_t cents) {
    conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, ?)", {b, doc, cents});
  }
  int n = 0;
};

TEST_F(KonsistenzTest, ContradictionsOfLinksSharesClassificationsAndReviewReasons) {
  conn.execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE02120300000000202051', 'B', 'Giro')");
  auto a = mit_extraktion("a.pdf", extraktion("A")), b = mit_extraktion("b.pdf", extraktion("B"));
  // Linked to a with 10000 cents while the share covers 6000: a link beside a partial share. The
  // report gives the share without its sign.
  auto teil = buchung(-10000, a);
  anteil(teil, a, -6000);
  auto wider = buchung(-500, a);
  anteil(wider, b, -500);
  auto ohne = buchung(-700, b, "auto");
  // No link and a share of 400 out of 900 leave 500 cents without a classification.
  auto rest = buchung(-900, std::nullopt);
  anteil(rest, b, -400);
  // The share uses up the whole booking, so there is no rest to report; the contradiction is the
  // classification beside it.
  auto eingeordnet = buchung(-300, std::nullopt);
  anteil(eingeordnet, a, -300);
  conn.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (?, 'privat')", {eingeordnet});
  // Link and share agree on document and amount. This booking must add no row to the lists below,
  // which are checked for exactly one entry.
  auto voll = buchung(-200, b);
  anteil(voll, b, -200);

  auto auszug = mit_extraktion("k.pdf", extraktion("Bank"));
  conn.execute("UPDATE extractions SET document_type = 'BANK_DOCUMENT' WHERE document_id = ?", {auszug});
  conn.execute("UPDATE documents SET review_reasons = '[\"VALIDATION_WARNING\"]' WHERE id = ?", {auszug});
  // The review question is still stored although a correction has already settled the document
  // type, which is the case typfrage_beantwortet reports.
  auto frage = mit_extraktion("f.pdf", extraktion("Frage"));
  conn.execute("UPDATE documents SET review_reasons = '[\"bon_oder_rechnung\"]' WHERE id = ?", {frage});
  conn.execute(
      "INSERT INTO corrections (document_id, scope, field_name, corrected_value) VALUES (?, 'extraction', "
      "'document_type', 'RECEIPT')",
      {frage});
  conn.commit();

  auto r = bericht(conn);
  ASSERT_EQ(r["verknuepfung_neben_teilanteil"].size(), 1u);
  EXPECT_EQ(r["verknuepfung_neben_teilanteil"][0]["buchung_id"], teil);
  EXPECT_EQ(r["verknuepfung_neben_teilanteil"][0]["anteil"], 6000);
  ASSERT_EQ(r["verknuepfung_widerspricht_anteil"].size(), 1u);
  EXPECT_EQ(r["verknuepfung_widerspricht_anteil"][0]["anteil_beleg"], b);
  ASSERT_EQ(r["verknuepfung_ohne_anteil"].size(), 1u);
  EXPECT_EQ(r["verknuepfung_ohne_anteil"][0]["buchung_id"], ohne);
  EXPECT_EQ(r["verknuepfung_ohne_anteil"][0]["zuordnung"], "auto");
  ASSERT_EQ(r["rest_ohne_einordnung"].size(), 1u);
  EXPECT_EQ(r["rest_ohne_einordnung"][0]["rest"], 500);
  ASSERT_EQ(r["eingeordnet_und_zugeordnet"].size(), 1u);
  EXPECT_EQ(r["eingeordnet_und_zugeordnet"][0]["einordnung"], "privat");
  EXPECT_EQ(r["eingeordnet_und_zugeordnet"][0]["beleg"], a);
  ASSERT_EQ(r["kontoauszug_mit_rechnungspruefgrund"].size(), 1u);
  EXPECT_EQ(r["kontoauszug_mit_rechnungspruefgrund"][0]["beleg"], auszug);
  ASSERT_EQ(r["typfrage_beantwortet"].size(), 1u);
  EXPECT_EQ(r["typfrage_beantwortet"][0]["belegtyp"], "RECEIPT");
  EXPECT_TRUE(r["bezahlt_ohne_deckung"].empty());
  (void)voll;
}

TEST_F(KonsistenzTest, PaidDocumentsWithSomethingOpenNeedSettingsAndDoubleSourcesComeYearByYear) {
  test::Finanzdaten f(conn);
  const auto k = f.konto("DE89370400440532013000");
  const auto teil = f.beleg("INCOMING_INVOICE", "2026-03-01", 11900);
  f.buchung(k, "2026-03-10", -5000, teil);
  const auto voll = f.beleg("INCOMING_INVOICE", "2026-03-01", 8000);
  f.buchung(k, "2026-03-10", -8000, voll);
  // 7000 cents are open here too, but the status OPEN claims no full payment, so this document
  // must stay out of the list.
  const auto offen_markiert = f.beleg("INCOMING_INVOICE", "2026-03-01", 10000);
  f.buchung(k, "2026-03-10", -3000, offen_markiert);
  conn.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id IN (?, ?)", {teil, voll});
  conn.execute("UPDATE documents SET workflow_status = 'OPEN' WHERE id = ?", {offen_markiert});

  std::vector<std::int64_t> doppelt;
  // The later year is stored first and each document goes to the front, so doppelt ends as 2025,
  // 2026. The report has to sort by year and not by id.
  for (const char* jahr : {"2026", "2025"}) {
    const auto beleg = f.beleg("EXPENSE", std::string(jahr) + "-05-02", 10000);
    f.hand_bezahlt(beleg, std::string(jahr) + "-05-03");
    // The document is marked as paid by hand, and two days later an unlinked booking of the same
    // amount is classified on its own: one expense with two sources.
    f.einordnen(f.buchung(k, std::string(jahr) + "-05-05", -10000), "posten:sonstiges");
    doppelt.insert(doppelt.begin(), beleg);
  }
  conn.commit();

  EXPECT_TRUE(bericht(conn)["bezahlt_ohne_deckung"].empty());
  config::Settings s;
  const auto r = bericht(conn, &s);
  // 11900 - 5000 leaves 6900 open. The second paid document has nothing open and is absent, which
  // comparing the whole array proves.
  EXPECT_EQ(r["bezahlt_ohne_deckung"],
            (Json::array({Json{{"beleg", teil}, {"gezahlt_cents", 5000}, {"offen_cents", 6900}}})));
  ASSERT_EQ(r["doppelquellen"].size(), 2u);
  EXPECT_EQ(r["doppelquellen"][0]["beleg"], doppelt[0]);
  EXPECT_EQ(r["doppelquellen"][0]["bezahlt_am"], "2025-05-03");
  EXPECT_EQ(r["doppelquellen"][1]["beleg"], doppelt[1]);
}

}  // namespace
}  // namespace fendrel::konsistenz
