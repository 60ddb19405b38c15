// `fendrel faellig` and `fendrel konsistenz` as the real program: text and
// JSON forms and their exit codes.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::test::cli {
namespace {

using util::Json;

// Runs the deadline and consistency commands against a database file in a temporary home. The
// fixture writes the configuration and migrates the schema; the tests then add rows through
// short-lived connections, which are closed before the program opens the same database in its own
// process. Dates that count as due are built from today with tag(), where a negative number lies
// in the past, so an expected count such as 26 days overdue does not depend on the calendar date.
// Some rows are written with plain SQL on purpose, to create states that the consistency check
// must report.
std::string tag(int n) {
  return models::iso_date(std::chrono::sys_days(*models::parse_iso_date(util::heute_iso())) + std::chrono::days(n));
}

class Finanzlisten : public ::testing::Test {
 protected:
  // The order matters: einrichten has to write the configuration before load_settings can give the
  // database path, and the tables must exist before a test inserts rows. No model service is
  // started here.
  void SetUp() override {
    dd = umgebung.home / "daten";
    einrichten(dd, "http://127.0.0.1:9");
    auto conn = db::connect(config::load_settings(dd).db_path());
    fendrel::migrationsdienste::migrate(conn);
    conn.commit();
  }
  // Stores a document with an incoming invoice of 11900 cents and returns its id. The content hash
  // and the paths are derived from the name, so documents within one test need different names.
  // The commit makes both rows visible to the program, which reads through another connection.
  std::int64_t beleg(const std::string& name, const std::string& lieferant) {
    auto conn = db::connect(config::load_settings(dd).db_path());
    auto id = db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/q/" + name, 1, "2024-01-01T00:00:00");
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, supplier, invoice_number, "
                 "gross_amount_cents, currency) "
                 "VALUES (?, 'INCOMING_INVOICE', 0.9, ?, 'R-1', 11900, 'EUR')",
                 {id, lieferant});
    conn.commit();
    return id;
  }
  // The due date is counted from today: -1 is yesterday and so one day overdue, 10 is still ahead.
  void frist(std::int64_t doc, int tage, const std::string& art) {
    auto conn = db::connect(config::load_settings(dd).db_path());
    db::upsert_reminder(conn, doc, tag(tage), art);
  }
  // The data directory goes in front of the caller's arguments, because it is a global option that
  // stands before the verb: {"--json", "faellig"} becomes --data-dir, the path, --json, faellig.
  prozess::Ergebnis rufe(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", dd.string()});
    return fendrel_cli(args);
  }
  Umgebung umgebung;
  fs::path dd;
};

TEST_F(Finanzlisten, FaelligListsOpenDeadlinesAndEndsWith4WhenThereAreNone) {
  // An empty result is reported differently by form: text ends with 4, while JSON ends with 0 and
  // an empty array.
  auto leer = rufe({"faellig"});
  EXPECT_EQ(leer.returncode, 4) << leer.stderr_text;
  EXPECT_NE(leer.stdout_text.find("Keine offenen Fristen. ✓"), std::string::npos) << leer.stdout_text;
  auto leer_json = rufe({"--json", "faellig"});
  EXPECT_EQ(leer_json.returncode, 0);
  EXPECT_EQ(Json::parse(leer_json.stdout_text), Json::array());

  auto a = beleg("strom.pdf", "Stadtwerke");
  auto b = beleg("kaffee.pdf", "Rösterei");
  // The kind of deadline shapes the wording expected below: the payment of yesterday reads as
  // overdue by one day, the warranty as ending in 10 days.
  frist(a, -1, "payment");
  frist(b, 10, "garantie");
  auto text = rufe({"faellig"});
  EXPECT_EQ(text.returncode, 0) << text.stderr_text;
  for (const char* s : {"2 offene Fristen", "1 Tag überfällig", "Garantie endet in 10 Tagen", "Stadtwerke · strom.pdf",
                        "119,00 €", "Bezahlt markieren:  fendrel status <ID> bezahlt"})
    EXPECT_NE(text.stdout_text.find(s), std::string::npos) << s << "\n" << text.stdout_text;
  EXPECT_LT(text.stdout_text.find("Stadtwerke"), text.stdout_text.find("Rösterei"));  // overdue first

  // A window of 5 days drops the warranty due in 10 days but keeps the overdue payment, since the
  // limit only cuts off the future. One entry is left, with days_left at -1.
  auto json = rufe({"--json", "faellig", "--tage", "5"});
  ASSERT_EQ(json.returncode, 0);
  auto liste = Json::parse(json.stdout_text);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["document_id"], a);
  EXPECT_EQ(liste[0]["days_left"], -1);
  EXPECT_EQ(liste[0]["overdue"], true);
  EXPECT_EQ(liste[0]["party"], "Stadtwerke");
  // A number of days that cannot be parsed is a usage error with its own code, 2, distinct from
  // the 4 for an empty list.
  EXPECT_EQ(rufe({"faellig", "--tage", "fünf"}).returncode, 2);
}

// An invoice the user wrote is due by its open item, without a deadline row of its own.
TEST_F(Finanzlisten, FaelligListsOpenReceivablesWithTheirDueDateAndState) {
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    auto id = db::register_document(conn, "sha-ausgang", "RE-1.pdf", "dokumente/RE-1.pdf", "/q/RE-1.pdf", 1,
                                    "2024-01-01T00:00:00");
    // Written by hand because beleg() only makes incoming invoices without a due date. The invoice
    // is dated 40 days ago and was due 26 days ago, and frist() is not called, so the entry can
    // only come from the invoice itself.
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, supplier, customer, "
                 "invoice_number, document_date, payment_due_date, gross_amount_cents, currency) "
                 "VALUES (?, 'OUTGOING_INVOICE', 1.0, 'Eigene GmbH', 'Werft Nord', 'RE-2026-0007', ?, ?, 23800, 'EUR')",
                 {id, tag(-40), tag(-26)});
    conn.commit();
  }
  auto json = rufe({"--json", "faellig"});
  ASSERT_EQ(json.returncode, 0) << json.stderr_text;
  auto liste = Json::parse(json.stdout_text);
  ASSERT_EQ(liste.size(), 1u) << json.stdout_text;
  EXPECT_EQ(liste[0]["kind"], "forderung");
  // For an outgoing invoice the other party is the customer, not the supplier, who is the user's
  // own firm here.
  EXPECT_EQ(liste[0]["party"], "Werft Nord");
  EXPECT_EQ(liste[0]["due_date"], tag(-26));
  EXPECT_EQ(liste[0]["days_left"], -26);
  EXPECT_EQ(liste[0]["state"], "offen");
  EXPECT_EQ(liste[0]["gross_cents"], 23800);
  auto text = rufe({"faellig"});
  EXPECT_NE(text.stdout_text.find("26 Tage überfällig"), std::string::npos) << text.stdout_text;
  EXPECT_NE(text.stdout_text.find("Werft Nord"), std::string::npos) << text.stdout_text;
}

TEST_F(Finanzlisten, KonsistenzPrintsItsListsAndTheirRows) {
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    // The first account in a fresh database gets id 1, which the bookings below refer to.
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE02120300000000202051', 'B', 'Giro')");
    conn.commit();
  }
  auto doc = beleg("a.pdf", "A");
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    // Each booking points at the document directly, without a share being recorded for it, and
    // that is what verknuepfung_ohne_anteil lists. The loop index keeps the line hashes distinct.
    // Twelve rows are enough to exceed what the text form prints.
    for (int i = 0; i < 12; ++i)
      conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id, zuordnung) "
                   "VALUES (1, '2024-03-01', -100, ?, ?, 'hand')",
                   {"h" + std::to_string(i), doc});
    conn.commit();
  }
  auto text = rufe({"konsistenz"});
  // Findings alone do not make the command fail; it still ends with 0.
  EXPECT_EQ(text.returncode, 0) << text.stderr_text;
  EXPECT_NE(text.stdout_text.find("!   12  verknuepfung_ohne_anteil"), std::string::npos) << text.stdout_text;
  EXPECT_NE(text.stdout_text.find("✓    0  doppelquellen"), std::string::npos) << text.stdout_text;
  // The text form shows ten rows of a list and counts the rest: 12 - 10 = 2.
  EXPECT_NE(text.stdout_text.find("       … und 2 weitere (--json zeigt alle)"), std::string::npos) << text.stdout_text;
  EXPECT_NE(text.stdout_text.find("       buchung_id=1"), std::string::npos) << text.stdout_text;

  auto json = rufe({"--json", "konsistenz"});
  ASSERT_EQ(json.returncode, 0);
  auto b = Json::parse(json.stdout_text);
  // Lists without findings stay in the JSON object as empty arrays, and the long list holds all 12
  // rows, uncut.
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(b["finanzstand_abweichend"], Json::array());
  EXPECT_EQ(b["verknuepfung_ohne_anteil"].size(), 12u);

  // Without a configuration both verbs stop with 3.
  auto ohne = fendrel_cli({"--data-dir", (umgebung.home / "leer").string(), "konsistenz"});
  EXPECT_EQ(ohne.returncode, 3);
  EXPECT_EQ(fendrel_cli({"--data-dir", (umgebung.home / "leer").string(), "faellig"}).returncode, 3);
}

// Documents paid by lines of a statement: their finance state holds the
// paying lines, so it is compared with what was recorded over the whole
// set a change touches (the document with its lines and their account),
// and two matched documents are no deviation.
TEST_F(Finanzlisten, KonsistenzFindsNoDeviationForDocumentsMatchedByAStatement) {
  const auto a = beleg("a.pdf", "A");
  const auto b = beleg("b.pdf", "B");
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE02120300000000202051', 'B', 'Giro')");
    // Each line pays exactly one invoice, -11900 against 11900 cents. They get the ids 1 and 2 in
    // insertion order, which the assignments below use.
    for (const char* h : {"z1", "z2"})
      conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) "
                   "VALUES (1, '2024-03-01', -11900, ?)",
                   {std::string(h)});
    conn.commit();
    db::buchung_zuordnen(conn, 1, a, "hand");
    db::buchung_zuordnen(conn, 2, b, "hand");
    // Guards the test itself: without recorded states there would be nothing to compare, and the
    // empty list expected below would prove nothing.
    ASSERT_GT(conn.scalar("SELECT COUNT(*) FROM finanzrelationen_stand WHERE art = 'beleg'").as_int(), 0);
  }
  auto json = rufe({"--json", "konsistenz"});
  ASSERT_EQ(json.returncode, 0) << json.stderr_text;
  EXPECT_EQ(Json::parse(json.stdout_text)["finanzstand_abweichend"], Json::array()) << json.stdout_text;
  // a state changed behind the program's back is still found among them, and only that one
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    // Plain SQL changes the document but not its recorded state, so b deviates while a still
    // agrees.
    conn.execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = ?", {b});
    conn.commit();
  }
  json = rufe({"--json", "konsistenz"});
  const auto liste = Json::parse(json.stdout_text)["finanzstand_abweichend"];
  ASSERT_EQ(liste.size(), 1u) << liste.dump();
  EXPECT_EQ(liste[0]["id"], b);
  auto repariert = rufe({"konsistenz", "--reparieren"});
  EXPECT_EQ(repariert.returncode, 0) << repariert.stderr_text;
  EXPECT_NE(repariert.stdout_text.find("1 Finanzstand aus den Buchungsdaten neu abgeleitet."), std::string::npos)
      << repariert.stdout_text;
  // The repairing run prints the lists as they stand afterwards, so the same output reports one
  // repair and zero deviations.
  EXPECT_NE(repariert.stdout_text.find("✓    0  finanzstand_abweichend"), std::string::npos) << repariert.stdout_text;
}

// An older build wrote a business state straight into the database: every
// finance change of that document is refused from then on. The consistency
// check lists it, and its repair re-derives the finance state from the
// records, after which the document can be changed again.
TEST_F(Finanzlisten, KonsistenzFindsAStateChangedByAnOlderBuildAndRepairsIt) {
  auto doc = beleg("alt.pdf", "Altbau GmbH");
  const auto id = std::to_string(doc);
  // Going through the program first records a finance state for the document. The SQL update that
  // follows then contradicts that record.
  ASSERT_EQ(rufe({"status", id, "bezahlt"}).returncode, 0);
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    conn.execute("UPDATE documents SET workflow_status = 'OPEN' WHERE id = ?", {doc});
    conn.commit();
  }
  // The program refuses the change instead of overwriting a state it did not write, and says so on
  // stderr.
  auto gesperrt = rufe({"status", id, "erledigt"});
  EXPECT_NE(gesperrt.returncode, 0);
  EXPECT_NE(gesperrt.stderr_text.find("außerhalb des Relationspfads"), std::string::npos) << gesperrt.stderr_text;

  auto json = rufe({"--json", "konsistenz"});
  ASSERT_EQ(json.returncode, 0) << json.stderr_text;
  auto b = Json::parse(json.stdout_text);
  ASSERT_EQ(b["finanzstand_abweichend"].size(), 1u) << b.dump();
  EXPECT_EQ(b["finanzstand_abweichend"][0]["art"], "beleg");
  EXPECT_EQ(b["finanzstand_abweichend"][0]["id"], doc);
  auto text = rufe({"konsistenz"});
  EXPECT_NE(text.stdout_text.find("!    1  finanzstand_abweichend"), std::string::npos) << text.stdout_text;
  EXPECT_NE(text.stdout_text.find("fendrel konsistenz --reparieren"), std::string::npos) << text.stdout_text;

  // The runs without --reparieren only reported the deviation, so there is still exactly one left
  // to repair here.
  auto repariert = rufe({"konsistenz", "--reparieren"});
  EXPECT_EQ(repariert.returncode, 0) << repariert.stderr_text;
  EXPECT_NE(repariert.stdout_text.find("1 Finanzstand aus den Buchungsdaten neu abgeleitet."), std::string::npos)
      << repariert.stdout_text;
  EXPECT_NE(repariert.stdout_text.find("✓    0  finanzstand_abweichend"), std::string::npos) << repariert.stdout_text;
  // the records stay as they are; the document takes finance changes again
  EXPECT_EQ(db::connect(config::load_settings(dd).db_path())
                .scalar("SELECT workflow_status FROM documents WHERE id = ?", {doc})
                .as_text(),
            "OPEN");
  // The same command that was refused before the repair now succeeds, which shows that the block
  // is gone and not merely the list entry.
  auto wieder = rufe({"status", id, "erledigt"});
  EXPECT_EQ(wieder.returncode, 0) << wieder.stderr_text;
}

}  // namespace
}  // namespace fendrel::test::cli
