// Straight-line depreciation by month and the asset register tied to the EÜR item.
#include "fendrel/finance/afa.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/finance/euerposten.hpp"

namespace fendrel::afa {
namespace {

// Amounts are in cents. Each list in `werte` must cover all years with a value, because its sum is
// compared with the full cost.
TEST(Afa, YearValuesFollowTheMonthsOfUse) {
  struct Fall {
    std::int64_t kosten;
    const char* datum;
    int jahre;
    std::vector<std::pair<int, std::int64_t>> werte;  // year -> year value
    int letztes;
  };
  // The expected values come from rounding the running total, not each year. For 100000 over 36
  // months the total is 11111 after 4 months, 44444 after 16, 77778 after 28 and 100000 after 36,
  // so 2028 gets 33334. Rounding each year separately would give 11111 + 33333 + 33333 + 22222 and
  // lose a cent. In the one-cent case half a cent rounds up in 2026 and leaves nothing for 2027.
  const std::vector<Fall> faelle = {
      // 1.000 € from September over three years
      {100000, "2026-09-15", 3, {{2025, 0}, {2026, 11111}, {2027, 33333}, {2028, 33334}, {2029, 22222}, {2030, 0}}, 2029},
      // December purchase, one year: 1/12 now, 11/12 next year
      {120000, "2026-12-01", 1, {{2026, 10000}, {2027, 110000}, {2028, 0}}, 2027},
      // a single cent over two years falls into the first year when bought in January
      {1, "2026-01-10", 2, {{2026, 1}, {2027, 0}}, 2027},
      // January purchase over one year is all in that year
      {99999, "2026-01-31", 1, {{2026, 99999}, {2027, 0}}, 2026},
  };
  for (const auto& f : faelle) {
    std::int64_t summe = 0;
    for (const auto& [jahr, wert] : f.werte) {
      EXPECT_EQ(jahreswert(f.kosten, f.datum, f.jahre, jahr), wert) << f.datum << " " << jahr;
      summe += wert;
    }
    EXPECT_EQ(summe, f.kosten) << f.datum;
    // The last year follows from the months, not from the value: the one-cent asset ends in 2027
    // although that year's value is 0.
    EXPECT_EQ(letztes_jahr(f.datum, f.jahre), f.letztes) << f.datum;
    EXPECT_EQ(restwert(f.kosten, f.datum, f.jahre, f.letztes), 0);
    // After the last year the remaining value stays at zero and does not turn negative.
    EXPECT_EQ(restwert(f.kosten, f.datum, f.jahre, f.letztes + 5), 0);
  }
  // Before the purchase year the full cost remains. At the end of 2027 it is 100000 - 11111 -
  // 33333 = 55556.
  EXPECT_EQ(restwert(100000, "2026-09-15", 3, 2025), 100000);
  EXPECT_EQ(restwert(100000, "2026-09-15", 3, 2027), 55556);
  // The month of purchase counts in full, so September to December gives 4. With 12, 12 and 8 in
  // the following years this makes the 36 months.
  EXPECT_EQ(monate_im_jahr("2026-09-15", 3, 2026), 4);
  EXPECT_EQ(monate_im_jahr("2026-09-15", 3, 2027), 12);
  EXPECT_EQ(monate_im_jahr("2026-09-15", 3, 2029), 8);
  EXPECT_EQ(monate_im_jahr("2026-09-15", 3, 2025), 0);
  // Zero years of use gives a value of 0 instead of a division by zero.
  EXPECT_EQ(jahreswert(100000, "2026-09-15", 0, 2026), 0);
}

// Runs 5 costs, 5 lifetimes and 12 start months, 300 combinations in all, to catch a cent lost or
// gained by rounding. Starting in January makes the last year end in December; other months spill
// into one more calendar year.
TEST(Afa, ValueOddCostsAddUpExactlyOverEveryYear) {
  for (std::int64_t kosten : {1LL, 7LL, 101LL, 99999LL, 123457LL})
    for (int jahre : {1, 2, 3, 7, 13})
      for (int monat = 1; monat <= 12; ++monat) {
        char datum[16];
        std::snprintf(datum, sizeof datum, "2024-%02d-01", monat);
        std::int64_t summe = 0;
        // The loop goes one year past the last one, so a value booked after the end would also
        // upset the sum.
        for (int j = 2024; j <= letztes_jahr(datum, jahre) + 1; ++j) summe += jahreswert(kosten, datum, jahre, j);
        ASSERT_EQ(summe, kosten) << kosten << " " << jahre << " " << datum;
      }
}

TEST(Afa, LowValueLimitAndUsefulLifeSearch) {
  // The limit is inclusive and in cents: 80000, or 800.00 €, still qualifies and one cent more
  // does not. A cost of zero is no low-value asset.
  EXPECT_FALSE(ist_gwg(0));
  EXPECT_TRUE(ist_gwg(1));
  EXPECT_TRUE(ist_gwg(80000));
  EXPECT_FALSE(ist_gwg(80001));
  // Surrounding blanks and letter case do not matter to the search.
  auto treffer = suche("  computer ");
  ASSERT_EQ(treffer.size(), 1u);
  EXPECT_EQ(treffer[0].name, "Computer, Notebook");
  EXPECT_EQ(treffer[0].hinweis, "oder 1 Jahr seit 2021");
  // An empty search gives a short list of six, not all 25 suggestions.
  auto leer = suche("");
  ASSERT_EQ(leer.size(), 6u);
  EXPECT_EQ(leer[5].name, "Telefonanlage");
  EXPECT_EQ(suche("GROSS").size(), 1u);  // full case folding: ß matches ss
  EXPECT_EQ(suche("groß").size(), 1u);
  EXPECT_EQ(vorschlaege().size(), 25u);
}

}  // namespace
}  // namespace fendrel::afa

namespace fendrel::anlagen {
namespace {

class AnlagenTest : public db::testing::RepoTest {
 public:
  // The defaults give a net of 1000.00 and a gross of 1190.00. An empty `netto` skips setting the
  // net amount, which the cost test uses to reach the fallback to gross.
  std::int64_t doc(const std::string& name = "a.pdf", const std::string& netto = "1000.00",
                   const std::string& brutto = "1190.00") {
    auto e = extraktion("Elektro Markt", "2026-09-15", brutto);
    if (!netto.empty()) e.net_amount = util::Decimal::from_string(netto);
    return mit_extraktion(name, e);
  }
  std::int64_t anzahl() { return conn.scalar("SELECT COUNT(*) FROM anlagegueter").as_int(); }
};

TEST_F(AnlagenTest, ValidationRefusesBeforeWriting) {
  struct Fall {
    const char* bez;
    const char* datum;
    std::int64_t kosten, jahre;
    const char* satz;
  };
  // Each row breaks one rule and keeps the other values valid, so the sentence can only come from
  // that rule. The year limits are tried just outside the range, at 0 and 101, and 2026-02-30 has
  // the right form but is no real day.
  const std::vector<Fall> faelle = {
      {"  ", "2026-01-01", 100, 3, "Bitte sagen Sie, was Sie gekauft haben."},
      {"PC", "2026-02-30", 100, 3, "Das Anschaffungsdatum fehlt oder ist kein Datum."},
      {"PC", "", 100, 3, "Das Anschaffungsdatum fehlt oder ist kein Datum."},
      {"PC", "2026-01-01", 0, 3, "Der Betrag muss größer als null sein."},
      {"PC", "2026-01-01", 100, 0, "Die Nutzungsjahre liegen zwischen 1 und 100."},
      {"PC", "2026-01-01", 100, 101, "Die Nutzungsjahre liegen zwischen 1 und 100."},
  };
  for (const auto& f : faelle) {
    try {
      anlegen(conn, std::nullopt, f.bez, f.datum, f.kosten, f.jahre);
      ADD_FAILURE() << f.satz;
    } catch (const AnlageFehler& e) {
      EXPECT_STREQ(e.what(), f.satz);
    }
  }
  // Counted once after all cases: not one refusal may leave a row behind.
  EXPECT_EQ(anzahl(), 0);
  EXPECT_THROW(aendern(conn, 999, "PC", "2026-01-01", 100, 3, ""), AnlageFehler);
}

TEST_F(AnlagenTest, AssetAndItemChangeTogether) {
  auto d = doc();
  // Creating an asset for a document also sets the document's item to `anlage` with the source
  // `hand`. Blanks around the name, date and note are trimmed before storing.
  auto id = anlegen(conn, d, "  Notebook ", " 2026-09-15 ", 100000, 3, " dienstlich ");
  EXPECT_EQ(euerposten::lesen(conn, d), "anlage");
  EXPECT_EQ(euerposten::quelle(conn, d), "hand");
  auto a = holen(conn, id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bezeichnung, "Notebook");
  EXPECT_EQ(a->notiz, "dienstlich");
  // The journal carries the whole item state, asset included.
  auto j = journal::stand(conn, "dokument", "sha-a.pdf", "euer_posten");
  ASSERT_TRUE(j && j->wert);
  EXPECT_EQ((*j->wert)["anlage"]["kosten_cents"], 100000);

  // A second asset for the same document changes the first one and keeps its id.
  EXPECT_EQ(anlegen(conn, d, "Notebook Pro", "2026-09-15", 120000, 3), id);
  EXPECT_EQ(anzahl(), 1);
  EXPECT_EQ(holen(conn, id)->kosten_cents, 120000);

  // Another item for the document removes the asset; `anlage` again keeps a new one.
  euerposten::setzen(conn, d, "gwg");
  EXPECT_EQ(anzahl(), 0);
  // A new id is needed here, because setting `gwg` removed the asset the old one named.
  id = anlegen(conn, d, "Notebook", "2026-09-15", 100000, 3);
  euerposten::setzen(conn, d, "anlage");
  EXPECT_EQ(anzahl(), 1);
  // Removing the asset leaves the document without item.
  loeschen(conn, id);
  EXPECT_EQ(euerposten::lesen(conn, d), "");
  EXPECT_EQ(anzahl(), 0);
  // Setting the empty item on an asset document removes both.
  anlegen(conn, d, "Notebook", "2026-09-15", 100000, 3);
  euerposten::setzen(conn, d, "");
  EXPECT_EQ(anzahl(), 0);
  EXPECT_EQ(euerposten::lesen(conn, d), "");
}

TEST_F(AnlagenTest, DeletingTheDocumentKeepsTheAsset) {
  auto d = doc();
  auto id = anlegen(conn, d, "Notebook", "2026-09-15", 100000, 3);
  // The row is deleted with plain SQL, so no function of the asset register takes part. The asset
  // has to outlive its document with an empty document_id.
  conn.execute("DELETE FROM documents WHERE id = ?", {d});
  conn.commit();
  auto a = holen(conn, id);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->document_id);
}

TEST_F(AnlagenTest, YearStateCountsAssetsBoughtLater) {
  anlegen(conn, std::nullopt, "Notebook", "2026-09-15", 100000, 3);
  anlegen(conn, std::nullopt, "Stuhl", "2024-01-05", 130000, 13);
  auto liste = alle(conn);
  ASSERT_EQ(liste.size(), 2u);
  EXPECT_EQ(liste[0].bezeichnung, "Notebook");  // newest acquisition first
  // The chair costs 130000 over 13 years from January 2024, so 10000 a year and 20000 by the end
  // of 2025. The notebook is bought in 2026: it adds nothing to the depreciation of 2025 but its
  // full 100000 to cost and remaining value, and mit_wert() leaves it out.
  auto s = jahresstand(conn, 2025);
  EXPECT_EQ(s.abschreibung_cents(), 10000);
  EXPECT_EQ(s.kosten_cents(), 230000);
  EXPECT_EQ(s.restwert_cents(), 100000 + 130000 - 20000);
  EXPECT_EQ(s.mit_wert().size(), 1u);
}

TEST_F(AnlagenTest, CostFromDocumentDependsOnTaxStatus) {
  config::Settings s;
  auto d = doc("a.pdf", "1000.00", "1190.00");
  // A Kleinunternehmer cannot deduct input VAT, so the gross amount is the cost; under regular
  // taxation it is the net. A missing net amount falls back to gross, and a document without an
  // extraction gives no cost at all.
  s.profil.set_steuerstatus("kleinunternehmer");
  EXPECT_EQ(kosten_aus_beleg(conn, s, d), 119000);
  s.profil.set_steuerstatus("regelbesteuerung");
  EXPECT_EQ(kosten_aus_beleg(conn, s, d), 100000);
  EXPECT_EQ(kosten_aus_beleg(conn, s, doc("b.pdf", "", "1190.00")), 119000);
  EXPECT_EQ(kosten_aus_beleg(conn, s, beleg("c.pdf")), std::nullopt);
}

TEST_F(AnlagenTest, ReceivedStatesAreCheckedAndAppliedWhole) {
  auto d = doc();
  util::Json gut = {{"posten", "anlage"},
                    {"anlage",
                     {{"bezeichnung", " Notebook "},
                      {"anschaffung", "2026-09-15"},
                      {"kosten_cents", 100000},
                      {"nutzungsjahre", 3},
                      {"notiz", ""}}}};
  // The pair holds the state before the call and whether anything changed. The document had no
  // item yet, so the earlier state is the empty string.
  auto [vorher, geaendert] = uebertrage_posten(conn, d, gut);
  EXPECT_TRUE(geaendert);
  EXPECT_EQ(vorher, "");
  EXPECT_EQ(fuer_beleg(conn, d)->bezeichnung, "Notebook");
  EXPECT_FALSE(uebertrage_posten(conn, d, gut).second);  // equal after normalising

  // Copies the valid state, sets a cost of 5 and then damages the copy. A partly applied state
  // would show up as 5 where 100000 is expected. The parameter hides the function aendern inside
  // the lambda.
  auto falsch = [&](auto aendern) {
    auto w = gut;
    w["anlage"]["kosten_cents"] = 5;
    aendern(w);
    return uebertrage_posten(conn, d, w);
  };
  // The refused states hold a fractional amount, a boolean as a number, an unknown key at either
  // level, an asset under another item, an unknown item, and a value that is no object. All seven
  // calls finish before the loop body checks the first result.
  for (auto r : {falsch([](util::Json& w) { w["anlage"]["kosten_cents"] = 1000.5; }),
                 falsch([](util::Json& w) { w["anlage"]["nutzungsjahre"] = true; }),
                 falsch([](util::Json& w) { w["anlage"]["extra"] = 1; }),
                 falsch([](util::Json& w) { w["posten"] = "edv"; }),
                 falsch([](util::Json& w) { w["posten"] = "unbekannt"; }),
                 falsch([](util::Json& w) { w["extra"] = 1; }), falsch([](util::Json& w) { w = 5; })}) {
    EXPECT_FALSE(r.second);
    EXPECT_EQ(r.first["anlage"]["kosten_cents"], 100000);
  }
  EXPECT_EQ(fuer_beleg(conn, d)->kosten_cents, 100000);

  // A bare "anlage" keeps the local asset; a bare "edv" removes it.
  EXPECT_FALSE(uebertrage_posten(conn, d, "anlage").second);
  EXPECT_TRUE(fuer_beleg(conn, d));
  EXPECT_TRUE(uebertrage_posten(conn, d, "edv").second);
  EXPECT_FALSE(fuer_beleg(conn, d));
  EXPECT_EQ(euerposten::lesen(conn, d), "edv");
}

}  // namespace
}  // namespace fendrel::anlagen
