// Receiving cash-book states from another device, and the month as CSV.
#include "fendrel/finance/kasse_austausch.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::kasse_austausch {
namespace {

using util::Json;

// Device A is the fixture's database; device B a second data folder.
class AustauschTest : public db::testing::RepoTest {
 public:
  // The base class is built first, so its folder dir exists when the second database is opened in
  // it. The migration gives b its tables; without it every receiving call would fail on a missing
  // table.
  AustauschTest() : b(db::connect(dir / "b.sqlite")) { fendrel::migrationsdienste::migrate(b); }

  // A's journalled cash states in journal order.
  std::vector<std::tuple<std::string, std::string, Json>> journal_a() {
    std::vector<std::tuple<std::string, std::string, Json>> out;
    // Sorting by zaehler replays the entries in the order in which they arose, so a creation comes
    // before its deletion.
    for (const auto& z : conn.query(
             "SELECT tabelle, schluessel, wert_json FROM verbund_journal WHERE tabelle IN ('kasse', 'kasse_abschluss') "
             "AND feld = 'zustand' ORDER BY zaehler"))
      out.emplace_back(z[0].as_text(), z[1].as_text(), util::loads(z[2].as_text()));
    return out;
  }
  // Reads the frozen state of a closed month as the given folder stored it, which is what one
  // device sends and the other receives.
  Json stand(db::Connection& c, const std::string& monat) {
    return util::loads(c.scalar("SELECT stand_json FROM kasse_abschluss WHERE monat = ?", {monat}).as_text());
  }
  // "wartet", "unveraendert" or "geschrieben".
  std::string empfang(const std::string& tabelle, const std::string& schluessel, const Json& wert) {
    // An empty result means that the value cannot be applied yet. Otherwise the second part tells
    // whether anything was written. Whatever the outcome, no transaction may stay open, or the
    // next call would run inside it.
    auto r = uebertrage(b, tabelle, schluessel, wert);
    EXPECT_FALSE(b.in_transaction());
    if (!r) return "wartet";
    EXPECT_TRUE(r->first.is_null());
    return r->second ? "geschrieben" : "unveraendert";
  }
  // Counts in B only; the sending side is read through conn.
  std::int64_t anzahl(const char* sql) { return b.scalar(sql).as_int(); }

  db::Connection b;
};

TEST_F(AustauschTest, ClosedMonthArrivesWholeAndItsDigestAgreesOnBothFolders) {
  // The Greek letters make sure that text beyond ASCII survives the transfer byte for byte, since
  // it goes into the digest.
  kasse::eintragen(conn, "2024-02-03", "einlage", 20000, "Start Ωμέγα");
  kasse::eintragen(conn, "2024-03-04", "entnahme", 2500, "Bank");
  auto weg = kasse::eintragen(conn, "2024-03-05", "einnahme", 990, "Irrtum");
  // The movement is deleted before the closing, so the frozen state of March does not contain it.
  // B learns of it only through the journal.
  kasse::loeschen(conn, weg);
  kasse::abschliessen(conn, "2024-02", "2024-06-01");
  kasse::abschliessen(conn, "2024-03", "2024-06-01");
  const Json feb = stand(conn, "2024-02"), mrz = stand(conn, "2024-03");

  // March builds on February, which has not arrived: it waits and leaves nothing.
  EXPECT_EQ(empfang("kasse_abschluss", "2024-03", mrz), "wartet");
  // Waiting must not leave half of the closing behind: the movements that came with March are not
  // stored either.
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM kasse_bewegungen"), 0);
  EXPECT_EQ(empfang("kasse_abschluss", "2024-02", feb), "geschrieben");
  EXPECT_EQ(empfang("kasse_abschluss", "2024-03", mrz), "geschrieben");
  // Receiving the same closing twice is recognised and writes nothing, so a repeated transfer does
  // no harm.
  EXPECT_EQ(empfang("kasse_abschluss", "2024-03", mrz), "unveraendert");
  // The closings carried every movement; the movement entries change nothing now.
  for (const auto& [tabelle, schluessel, wert] : journal_a())
    EXPECT_NE(empfang(tabelle, schluessel, wert), "wartet") << schluessel;

  for (const char* monat : {"2024-02", "2024-03"}) {
    // Each side's digest is computed from the state in its own database, so it agrees only if B
    // stored the same content that A froze.
    EXPECT_EQ(util::sha256_hex(kasse::kanonisch(stand(conn, monat))), util::sha256_hex(kasse::kanonisch(stand(b, monat))));
    EXPECT_EQ(kasse::endbestand(b, monat), kasse::endbestand(conn, monat));
  }
  EXPECT_EQ(kasse::basis(b, "2024-04"), kasse::basis(conn, "2024-04"));
  // 20000 paid in less 2500 taken out; the deleted 990 does not count.
  EXPECT_EQ(kasse::endbestand(b, "2024-03"), 17500);
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM kasse_bewegungen"), 2);
  // The deleted movement leaves only its deletion note in B, next to the two real movements.
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM kasse_geloescht"), 1);
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM verbund_journal"), 0);  // receiving journals nothing
  EXPECT_EQ(kasse::kanonisch(kasse::globale_zeilen(b, "", "2024-04-01")),
            kasse::kanonisch(kasse::globale_zeilen(conn, "", "2024-04-01")));
}

TEST_F(AustauschTest, MovementsWaitOrApplyWithoutEverComingBackOrCountingTwice) {
  const std::string gid = "0b7c2a64-9d1e-4c3a-8f00-1a2b3c4d5e6f";
  // A complete deposit that is valid in every field. The cases below spoil one field each, so what
  // makes them wait is known.
  const Json neu = {{"global_id", gid}, {"datum", "2024-05-02"}, {"art", "einlage"}, {"text", "Kasse"},
                    {"betrag_cents", 1500}, {"angelegt", "2024-05-02 10:00:00"}, {"altbestand", 0}};
  auto mit = [&](const char* k, const Json& w) {
    Json j = neu;
    // A null argument removes the key, so the case "missing text" tests an absent field, not a
    // JSON null.
    if (w.is_null())
      j.erase(k);
    else
      j[k] = w;
    return j;
  };
  // Malformed values wait.
  struct Fall {
    const char* was;
    Json wert;
  };
  // None of these may throw or be stored. The date 2024-02-30 has the right form but does not
  // exist. The truth values are there because JSON true must not pass as the number 1. An invoice
  // is allowed on income only, so it spoils a deposit.
  for (const auto& f : std::vector<Fall>{
           {"upper-case id", mit("global_id", "0B7C2A64-9D1E-4C3A-8F00-1A2B3C4D5E6F")},
           {"date form", mit("datum", "2024-5-02")},
           {"no such day", mit("datum", "2024-02-30")},
           {"kind", mit("art", "spende")},
           {"amount as truth value", mit("betrag_cents", true)},
           {"zero amount", mit("betrag_cents", 0)},
           {"legacy flag as truth value", mit("altbestand", true)},
           {"missing text", mit("text", nullptr)},
           {"invoice on a deposit", mit("beleg", "abc")},
       })
    EXPECT_EQ(empfang("kasse", gid, f.wert), "wartet") << f.was;
  EXPECT_EQ(empfang("kasse", "1b7c2a64-9d1e-4c3a-8f00-1a2b3c4d5e6f", neu), "wartet");  // key and id differ

  // A deletion that arrives first keeps the later creation out.
  Json notiz = neu;
  // A deletion note is the whole movement with this mark added, so it can be stored before the
  // movement itself is known.
  notiz["geloescht"] = true;
  EXPECT_EQ(empfang("kasse", gid, notiz), "geschrieben");
  // The answer is "unveraendert", not "wartet": the creation is settled by the note and need not
  // be tried again.
  EXPECT_EQ(empfang("kasse", gid, neu), "unveraendert");
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM kasse_bewegungen"), 0);

  // Cash received for an invoice that has not arrived waits until it has.
  Json bar = mit("global_id", "2b7c2a64-9d1e-4c3a-8f00-1a2b3c4d5e6f");
  bar["art"] = "einnahme";
  bar["beleg"] = "sha-rechnung";
  EXPECT_EQ(empfang("kasse", bar["global_id"], bar), "wartet");
  // The movement names its invoice by the document's hash, not by a row number, because the
  // numbers can differ between two folders. Registering a document with that hash is enough to let
  // the movement in.
  db::register_document(b, "sha-rechnung", "r.pdf", "dokumente/r.pdf", "/q/r.pdf", 1, "2024-05-01T00:00:00");
  b.commit();
  EXPECT_EQ(empfang("kasse", bar["global_id"], bar), "geschrieben");
  EXPECT_EQ(empfang("kasse", bar["global_id"], bar), "unveraendert");
  Json anders = bar;
  anders["betrag_cents"] = 1600;
  // The same identity with another amount is a conflict. The stored movement is not overwritten,
  // and the new value is held back.
  EXPECT_EQ(empfang("kasse", bar["global_id"], anders), "wartet");

  // A legacy twin under another identity waits instead of doubling.
  Json alt = mit("global_id", "3b7c2a64-9d1e-4c3a-8f00-1a2b3c4d5e6f");
  alt["datum"] = "2024-05-03";
  EXPECT_EQ(empfang("kasse", alt["global_id"], alt), "geschrieben");
  Json zwilling = alt;
  zwilling["global_id"] = "4b7c2a64-9d1e-4c3a-8f00-1a2b3c4d5e6f";
  // The twin differs from the stored movement only in its identity and the legacy flag. Taking it
  // in would count the same 1500 cents twice.
  zwilling["altbestand"] = 1;
  EXPECT_EQ(empfang("kasse", zwilling["global_id"], zwilling), "wartet");

  // A movement in a month closed here waits.
  kasse::abschliessen(b, "2024-04", "2024-06-01");
  Json april = mit("global_id", "5b7c2a64-9d1e-4c3a-8f00-1a2b3c4d5e6f");
  // The last day of the month still belongs to the closed April.
  april["datum"] = "2024-04-30";
  EXPECT_EQ(empfang("kasse", april["global_id"], april), "wartet");
}

TEST_F(AustauschTest, ClosingWithAConflictingMovementLeavesNothingAndReopeningsKeepClosingsOut) {
  kasse::eintragen(conn, "2024-02-03", "einlage", 20000, "Start");
  kasse::eintragen(conn, "2024-02-04", "entnahme", 500, "Porto");
  kasse::abschliessen(conn, "2024-02", "2024-06-01");
  Json feb = stand(conn, "2024-02");
  // B already knows the second movement under its identity with another amount.
  Json anders = feb["bewegungen"][1];
  anders["betrag_cents"] = 600;
  EXPECT_EQ(empfang("kasse", anders["global_id"], anders), "geschrieben");
  // A closing is applied as a whole or not at all. The deposit of 3 February would fit, but the
  // withdrawal of 500 meets a stored 600, so the month is not taken over.
  EXPECT_EQ(empfang("kasse_abschluss", "2024-02", feb), "wartet");
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM kasse_bewegungen"), 1);  // not the first one either
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM kasse_abschluss"), 0);

  // A reopening of a month not closed here is logged, and the closing stays out.
  Json auf = {{"monat", "2024-02"}, {"aufgehoben", true}, {"abschluss", feb},
              {"aufgehoben_am", "2024-02-20 08:00:00"}, {"grund", "Beleg fehlte"}};
  EXPECT_EQ(empfang("kasse_abschluss", "2024-02", auf), "geschrieben");
  EXPECT_EQ(empfang("kasse_abschluss", "2024-02", auf), "unveraendert");
  // The closing was waiting before; now the logged reopening settles it, and it is no longer held
  // for another try.
  EXPECT_EQ(empfang("kasse_abschluss", "2024-02", feb), "unveraendert");
  EXPECT_FALSE(kasse::abgeschlossen(b, "2024-02"));
  EXPECT_EQ(kasse::aufhebungen(b, "2024-02").size(), 1u);
  Json falsch = feb;
  // The key below names the same month 13, so key and value agree and only the check of the month
  // itself can hold it back.
  falsch["monat"] = "2024-13";
  EXPECT_EQ(empfang("kasse_abschluss", "2024-13", falsch), "wartet");
}

TEST_F(AustauschTest, MonthAsCsv) {
  // A month without movements still gets its header and its opening and closing lines, so the
  // output is never empty.
  EXPECT_EQ(als_csv(conn, "2024-03"),
            "Datum;Art;Beleg;Text;Einnahme;Ausgabe;Bestand\r\n"
            "2024-03-01;Anfangsbestand;;;;;0,00 €\r\n"
            ";Endbestand;;;;;0,00 €\r\n");
  // A semicolon or a quote in the text makes the field quoted, and quotes inside it are doubled.
  kasse::eintragen(conn, "2024-03-01", "einlage", 123456, "Start; erste \"Einlage\"");
  // A leading "=" gets an apostrophe so that a spreadsheet shows the text instead of running it as
  // a formula. The amount takes the balance below zero, 1234.56 less 1300.00 is -65.44, and the
  // negative balance is printed, not refused.
  kasse::eintragen(conn, "2024-03-02", "entnahme", 130000, "=HYPERLINK(\"x\")");
  kasse::eintragen(conn, "2024-03-03", "einnahme", 100, "Zeile\neins");
  // The leading "@" also gets the apostrophe, but the field stays unquoted because it holds no
  // separator, quote or line break.
  kasse::eintragen(conn, "2024-03-04", "einnahme", 100, "@Summe");
  EXPECT_EQ(als_csv(conn, "2024-03"),
            "Datum;Art;Beleg;Text;Einnahme;Ausgabe;Bestand\r\n"
            "2024-03-01;Anfangsbestand;;;;;0,00 €\r\n"
            "2024-03-01;Einlage;;\"Start; erste \"\"Einlage\"\"\";1.234,56 €;;1.234,56 €\r\n"
            "2024-03-02;Entnahme;;\"'=HYPERLINK(\"\"x\"\")\";;1.300,00 €;-65,44 €\r\n"
            "2024-03-03;Bareinnahme;;\"Zeile\neins\";1,00 €;;-64,44 €\r\n"
            "2024-03-04;Bareinnahme;;'@Summe;1,00 €;;-63,44 €\r\n"
            ";Endbestand;;;;;-63,44 €\r\n");
}

}  // namespace
}  // namespace fendrel::kasse_austausch
