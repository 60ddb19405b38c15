// Payments end to end: three invoices read by the real program through the
// fake model service, a statement that pays two of them (one in two parts),
// and the payment block and its actions on a live server.
#include <gtest/gtest.h>

#include <thread>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/web/app.hpp"
#include "api_server.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using util::Json;

using web::test_api::Server;

// An MT940 statement whose figures add up: 1000,00 opening plus 119,00, 100,00, 138,00 and 59,50
// gives the closing 1416,50. Each credit plays a part. 119,00 pays RE-2026-001 in full, 100,00 and
// 138,00 together make the 238,00 of RE-2026-002, and 59,50 is 0,50 short of RE-2026-003 and names
// no invoice number. Changing one amount means changing the :62F: balance and the expected figures
// below.
const std::string AUSZUG =
    ":20:STARTUMSE\n:25:DE89370400440532013000\n:60F:C260301EUR1000,00\n"
    ":61:2603100310C119,00NTRFNONREF\n:86:166?20SVWZ+Rechnung RE-2026-001?32Alpha Handel\n"
    ":61:2603120312C100,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Teil 1?32Beta Werkstatt\n"
    ":61:2603200320C138,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Rest?32Beta Werkstatt\n"
    ":61:2603250325C59,50NTRFNONREF\n:86:166?20SVWZ+Danke?32Gamma Studio\n"
    ":62F:C260325EUR1416,50\n-\n";

// The stages build on each other and share one database: the program reads the PDFs, the
// directions are confirmed, the account is created, the statement is imported, and only then do
// the payment states mean anything. The later blocks reuse the JSON in a and c, so their order
// matters too.
TEST(ApiFinanzblock, StatementPaysTwoInvoicesAndHandDecisionsHold) {
  test::cli::Umgebung umgebung;
  test::FakeOllama fake;
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
  // This rule filters on the system prompt alone, so all three documents get the same
  // classification. The extraction rules further down also filter on the invoice number.
  test::FakeRule k;
  k.match_system = "You classify financial documents";
  k.response = R"({"doc_type": "invoice", "direction": "outgoing", "language": "de", "confidence": 0.95})";
  fake.add_rule(k);
  // Amounts are kept as German text because they go unchanged into both the model's answer and the
  // PDF. Net plus VAT must give the gross amount, as in 50,42 + 9,58 = 60,00.
  struct Rechnung {
    const char *nummer, *kunde, *netto, *ust, *brutto;
  };
  const Rechnung rechnungen[] = {{"RE-2026-001", "Alpha Handel", "100,00", "19,00", "119,00"},
                                 {"RE-2026-002", "Beta Werkstatt", "200,00", "38,00", "238,00"},
                                 {"RE-2026-003", "Gamma Studio", "50,42", "9,58", "60,00"}};
  for (const auto& r : rechnungen) {
    test::FakeRule e;
    e.match_system = "You extract structured fields";
    // The number ties each canned answer to its own invoice; the PDF written below prints the same
    // number in its "Rechnung Nr." line.
    e.match = r.nummer;
    e.response = Json{{"document_date", "01.03.2026"}, {"invoice_number", r.nummer}, {"supplier", "Meine Firma"},
                      {"customer", r.kunde}, {"net_amount", r.netto}, {"vat_amount", r.ust},
                      {"gross_amount", r.brutto}, {"vat_rate", "19%"}, {"currency", "EUR"},
                      {"line_items", Json::array()}}
                     .dump();
    fake.add_rule(e);
  }
  // All rules are in place before the fake starts, and the set-up then gets its base URL, so the
  // program run below talks to the fake.
  fake.start();
  const auto dd = umgebung.home / "daten";
  test::cli::einrichten(dd, fake.base_url());
  const auto quelle = umgebung.home / "quelle";
  fs::create_directories(quelle);
  for (const auto& r : rechnungen)
    test::cli::beleg(quelle / (std::string(r.nummer) + ".pdf"),
                     {{"Meine Firma", std::string("An ") + r.kunde, std::string("Rechnung Nr. ") + r.nummer,
                       "Datum 01.03.2026", std::string("Netto ") + r.netto + " EUR",
                       std::string("USt 19% ") + r.ust + " EUR", std::string("Gesamt ") + r.brutto + " EUR"}});
  // The run happens before the server exists, so the server opens a folder that already holds the
  // three extracted invoices. On failure both output streams are printed.
  auto lauf = test::cli::fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  ASSERT_EQ(lauf.returncode, 0) << lauf.stdout_text << lauf.stderr_text;

  Server s(dd);
  const auto settings = config::load_settings(dd);
  // A second connection to the database the server uses. It lets the test look up ids, import the
  // statement and check rows without going through a route.
  auto conn = db::connect(settings.db_path());
  std::map<std::string, std::int64_t> id;
  for (const auto& r : rechnungen) {
    // The ids are looked up by invoice number, so the test does not depend on the order in which
    // the PDFs were processed. The assertion stops here if one is missing, since all later paths
    // are built from these ids.
    id[r.nummer] = conn.scalar("SELECT document_id FROM extractions WHERE invoice_number = ?", {r.nummer}).as_int();
    ASSERT_GT(id[r.nummer], 0) << r.nummer;
    // the user confirms the direction where the program left it open
    s.post_json("/api/belege/" + std::to_string(id[r.nummer]) + "/richtung", {{"wahl", "ausgang"}});
  }

  db::KontoDaten konto;
  // The same IBAN stands in the :25: line of the statement, which gives the import an account to
  // book on.
  konto.iban = "DE89370400440532013000";
  konto.bank = "Bank";
  konto.bezeichnung = "Geschäftskonto";
  db::konto_anlegen(conn, konto);
  // Until this commit the new account is visible to this connection only, not to the server.
  conn.commit();
  // The import also gets the follow-up steps from auszugsschritte(). No matching is called
  // separately before the payment states are checked, so paid invoices below are a result of this
  // one call.
  auto import = kontoauszug::importiere_text(conn, AUSZUG, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             &settings, verdrahtung::auszugsschritte());
  // One new booking for each :61: line. The rest of the test relies on all four, so it stops here
  // otherwise.
  ASSERT_EQ(import.neu, 4);

  // All three are fetched after the import, so they show the state that automatic matching left
  // behind.
  auto a = s.get_json("/api/belege/" + std::to_string(id["RE-2026-001"]));
  auto b = s.get_json("/api/belege/" + std::to_string(id["RE-2026-002"]));
  auto c = s.get_json("/api/belege/" + std::to_string(id["RE-2026-003"]));
  EXPECT_EQ(a["zahlung"]["zustand"], "bezahlt");
  EXPECT_EQ(a["zahlung"]["stand_name"], "Bezahlt");
  EXPECT_EQ(a["konto"]["lage"], "im_kontoauszug_bestaetigt");
  EXPECT_EQ(b["zahlung"]["zustand"], "bezahlt");
  // The two parts are the credits of 100,00 and 138,00, which together reach the 238,00 of the
  // invoice.
  EXPECT_EQ(b["zahlung"]["anteile"].size(), 2u);
  // Payment also moves the document's processing state, which is kept in a separate part of the
  // answer.
  EXPECT_EQ(b["bearbeitung"]["stand"], "PAID");
  // a paid amount shows as paid, without a sign: the heading says whether it came in or went out
  Json gezahlt;
  for (const auto& z : b["zahlung"]["zeilen"])
    if (z["name"] == "Gezahlt") gezahlt = z;
  // If no line is called "Gezahlt", the variable stays null and the comparison below would say
  // little, so the whole payment block is printed instead.
  ASSERT_TRUE(gezahlt.is_object()) << b["zahlung"].dump();
  EXPECT_EQ(gezahlt["betrag"], b["zahlung"]["zeilen"][0]["betrag"]) << "paid in full: the invoice amount";
  EXPECT_EQ(c["zahlung"]["zustand"], "offen");
  // Exactly one candidate is expected: the bookings already used for the other two invoices must
  // not be offered here.
  ASSERT_EQ(c["zahlung"]["kandidaten"].size(), 1u);
  // Amounts in the JSON are whole cents, so 5950 is the 59,50 credit.
  EXPECT_EQ(c["zahlung"]["kandidaten"][0]["betrag"], 5950);
  // 0,50 € short is a payment candidate but no statement match: the check
  // names the month still missing a verified statement instead
  EXPECT_EQ(c["konto"]["lage"], "kein_auszug");
  EXPECT_EQ(c["konto"]["luecke"]["monat"], "2026-03");
  EXPECT_EQ(c["konto"]["luecke"]["satz"], "Für 03/2026 fehlt ein geprüfter Firmenauszug.");
  // A candidate alone reduces nothing: the closing line still shows the full 60,00 as open.
  EXPECT_EQ(c["zahlung"]["zeilen"].back(), (Json{{"name", "Offen"}, {"betrag", 6000}, {"summe", true}}));

  // the candidate lies 0,50 € below: the person decides, the answer says what is missing
  const auto buchung_c = c["zahlung"]["kandidaten"][0]["buchung_id"].get<std::int64_t>();
  const std::string pfad_c = "/api/belege/" + std::to_string(id["RE-2026-003"]);
  // Without a decision the request is refused with 422, and the sentence carries the difference of
  // 60,00 − 59,50. The same booking is sent again next, so the refusal must not have used it up.
  EXPECT_EQ(s.post_json(pfad_c + "/zahlung/zuordnen", {{"buchung_id", buchung_c}}, 422)["detail"],
            "Die Buchung liegt 0,50 € unter der Rechnung. Bitte entscheiden: Skonto oder Rabatt, oder Teilzahlung.");
  // Treated as a part payment, the booking leaves 6000 − 5950 = 50 cents open and the state
  // becomes "teil" rather than "bezahlt".
  c = s.post_json(pfad_c + "/zahlung/zuordnen", {{"buchung_id", buchung_c}, {"entscheidung", "teilzahlung"}});
  EXPECT_EQ(c["meldung"], "Zahlung zugeordnet.");
  EXPECT_EQ(c["zahlung"]["zustand"], "teil");
  EXPECT_EQ(c["zahlung"]["offen"], 50);

  // release A's payment and assign it again by hand
  const std::string pfad_a = "/api/belege/" + std::to_string(id["RE-2026-001"]);
  // The booking id has to be read now, because the next call overwrites a with an answer in which
  // the invoice is open again.
  const auto buchung_a = a["zahlung"]["anteile"][0]["buchung_id"].get<std::int64_t>();
  a = s.post_json(pfad_a + "/zahlung/loesen", {{"buchung_id", buchung_a}});
  EXPECT_EQ(a["meldung"], "Zuordnung gelöst.");
  EXPECT_EQ(a["zahlung"]["zustand"], "offen");
  // This route links a booking directly and needs no decision here, since the 119,00 booking
  // equals the invoice amount.
  a = s.post_json(pfad_a + "/buchung", {{"buchung_id", buchung_a}});
  EXPECT_EQ(a["zahlung"]["zustand"], "bezahlt");
  // The share is now marked as made by hand, which the steps below must preserve.
  EXPECT_EQ(a["zahlung"]["anteile"][0]["zuordnung"], "hand");

  // the automatic matching and a re-import of the same statement change nothing
  const auto stand = [&] {
    // A snapshot of all payment shares plus the number of events. The inner ORDER BY gives the
    // joined text a fixed order, and the assignment type is part of it, so a share that turned
    // from "hand" into an automatic one would show up even with equal amounts.
    return std::tuple{conn.scalar("SELECT group_concat(buchung_id || ':' || document_id || ':' || betrag_cents || ':' "
                                  "|| zuordnung) FROM (SELECT * FROM zahlungsanteile ORDER BY id)")
                          .as_text(),
                      conn.scalar("SELECT COUNT(*) FROM ereignisse").as_int()};
  };
  // Taken after the hand decisions, so the snapshot contains the part payment of RE-2026-003 and
  // the relinked payment of RE-2026-001.
  const auto vorher = stand();
  const auto folgen = zahlungsfolgen::standard();
  // Three ways to reach the matching run in a row: the step after an import, the full
  // reconciliation and a repeated import. The first also receives the pairs a user has undone,
  // which include the one released above.
  zahlungen::nach_import(conn, settings, folgen, zahlungen::unzugeordnete(conn, 100000),
                         bankabgleich::aufgehobene_paare(conn));
  bankabgleich::abgleichen(conn, &settings, folgen, std::nullopt);
  import = kontoauszug::importiere_text(conn, AUSZUG, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        &settings, verdrahtung::auszugsschritte());
  // The same four lines are recognised as already booked, so the second import adds none.
  EXPECT_EQ(import.neu, 0);
  EXPECT_EQ(stand(), vorher);

  // the base-rate table
  auto zins = s.post_json("/api/basiszins/setzen", {{"gueltig_ab", "01.01.2026"}, {"satz", "2,5"}});
  // Input in German form, 01.01.2026 and 2,5, is stored as an ISO date and with a decimal point.
  EXPECT_EQ(conn.scalar("SELECT satz FROM basiszins WHERE gueltig_ab = '2026-01-01'").as_text(), "2.5");
  EXPECT_TRUE(zins["lage"].contains("veraltet"));
  // The ISO form of the date is accepted as well, and a negative rate keeps its sign.
  s.post_json("/api/basiszins/setzen", {{"gueltig_ab", "2016-07-01"}, {"satz", "-0,88"}});
  EXPECT_EQ(conn.scalar("SELECT satz FROM basiszins WHERE gueltig_ab = '2016-07-01'").as_text(), "-0.88");
  // A rate that is not a number is refused even though its date is valid.
  EXPECT_EQ(s.post_json("/api/basiszins/setzen", {{"gueltig_ab", "01.01.2026"}, {"satz", "1x5"}}, 422)["detail"],
            "Der Basiszins braucht ein Datum und einen Satz in Prozent.");
  // The last part of the path selects the action, and an unknown one is named in the refusal.
  EXPECT_EQ(s.post_json("/api/basiszins/anders", Json::object(), 422)["detail"], "Diese Aktion gibt es nicht: anders");
  // The count is taken first because deleting a date that has no entry must succeed and leave the
  // table the same size.
  const auto n = s.get_json("/api/basiszins")["saetze"].size();
  EXPECT_EQ(s.post_json("/api/basiszins/loeschen", {{"gueltig_ab", "1999-01-01"}})["saetze"].size(), n);
}

// A set-up data folder on a live server, with documents and bookings
// written straight into its database.
class ApiFinanzblockAktionen : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the data folder, the server and conn
  // already exist here. The committed account is the one that buchung() books on.
  ApiFinanzblockAktionen() {
    fendrel::migrationsdienste::migrate(conn);
    db::KontoDaten k;
    k.iban = "DE89370400440532013000";
    k.bank = "Bank";
    k.bezeichnung = "Geschäftskonto";
    konto = db::konto_anlegen(conn, k);
    conn.commit();
  }
  // Writes a document with a finished extraction, bypassing PDF and model. The hash and both paths
  // derive from name, so each document in a test needs its own. The partner becomes the customer
  // for OUTGOING_INVOICE and the supplier for other types. brutto uses a decimal point, as in
  // "119.00".
  std::int64_t beleg(const std::string& name, const char* typ, const char* datum, const char* brutto) {
    const auto id = db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/quelle/" + name, 100,
                                          "2026-01-01T00:00:00");
    models::Extraction e;
    // The result is dereferenced unchecked, so typ must be a type name the models know.
    e.document_type = *models::document_type_from(typ);
    e.confidence = 0.9;
    (std::string(typ) == "OUTGOING_INVOICE" ? e.customer : e.supplier) = "Partner " + name;
    e.document_date = models::parse_iso_date(datum);
    e.gross_amount = util::Decimal::from_string(brutto);
    db::save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
    // The commit makes the document visible to the server's own connection before the test asks
    // for it.
    conn.commit();
    return id;
  }
  // cents is signed: negative for money paid out, so a 40,00 payment is −4000. The new id is
  // returned for comparison with the answers.
  std::int64_t buchung(std::int64_t cents, const std::string& datum) {
    // The running counter gives each booking a different row hash, so bookings with the same date
    // and amount still differ.
    conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, gegenpartei, zeilen_hash) VALUES (?, "
                 "?, ?, 'Laden', ?)",
                 {konto, datum, cents, "h" + std::to_string(++zaehler)});
    // Read directly after the insert, since another insert on this connection would replace the
    // value.
    const auto id = conn.last_insert_rowid();
    conn.commit();
    return id;
  }
  std::string pfad(std::int64_t id, const std::string& rest = "") { return "/api/belege/" + std::to_string(id) + rest; }
  std::int64_t bewegungen() { return conn.scalar("SELECT COUNT(*) FROM kasse_bewegungen").as_int(); }

  // Declaration order matters from here on: the folder must exist before it is set up, and be set
  // up before the server and conn open it. Destruction runs backwards, so conn and the server go
  // before the folder does.
  test::TempDir dir;
  // The comma expression runs the set-up inside an initialiser, ahead of the server member; the
  // flag itself just holds true.
  bool eingerichtet = (test::cli::einrichten(dir.path(), "http://127.0.0.1:9"), true);
  std::unique_ptr<Server> server = std::make_unique<Server>(dir.path());
  db::Connection conn = db::connect(config::load_settings(dir.path()).db_path());
  std::int64_t konto = 0;
  int zaehler = 0;
};

TEST_F(ApiFinanzblockAktionen, CashReceivedPaysAnOutgoingInvoiceThroughTheCashBook) {
  const auto rechnung = beleg("re.pdf", "OUTGOING_INVOICE", "2026-03-01", "119.00");
  const auto eingang = beleg("ein.pdf", "INCOMING_INVOICE", "2026-03-01", "50.00");
  const auto alt = beleg("alt.pdf", "OUTGOING_INVOICE", "2024-03-01", "10.00");
  // March 2024 must be closed before the cases run, because the last one expects an entry of
  // 09.03.2024 to be refused for that reason.
  server->post_json("/api/kasse/abschliessen", {{"monat", "2024-03"}});

  struct Fall {
    std::int64_t beleg;
    Json body;
    std::string detail;
  };
  // Each case breaks one condition: wrong direction, unreadable date, unreadable amount, missing
  // amount, zero amount, closed month. The other values stay valid, so the sentence shows which
  // check answered.
  const Fall abgelehnt[] = {
      {eingang, {{"datum", "05.03.2026"}, {"betrag", "50,00"}}, "Bar erhalten geht nur an einer Ausgangsrechnung."},
      {rechnung, {{"datum", "gestern"}, {"betrag", "119,00"}}, "Datum oder Betrag nicht lesbar."},
      {rechnung, {{"datum", "05.03.2026"}, {"betrag", "viel"}}, "Datum oder Betrag nicht lesbar."},
      {rechnung, {{"datum", "05.03.2026"}}, "Datum oder Betrag nicht lesbar."},
      {rechnung, {{"datum", "05.03.2026"}, {"betrag", "0"}}, "Der Betrag muss größer als null sein."},
      {alt, {{"datum", "09.03.2024"}, {"betrag", "10"}}, "Der Monat ist abgeschlossen, die Bewegung bleibt stehen."},
  };
  for (const auto& f : abgelehnt)
    EXPECT_EQ(server->post_json(pfad(f.beleg, "/zahlung/bar"), f.body, 422)["detail"], f.detail) << f.body.dump();
  // An unknown document gives 404, unlike the 422 for bad input on a known one.
  server->post_json(pfad(999999, "/zahlung/bar"), {{"datum", "05.03.2026"}, {"betrag", "1"}}, 404);
  // None of the refusals may leave a row in the cash book, which also keeps the closing balance at
  // the end exact.
  EXPECT_EQ(bewegungen(), 0);

  // 100,50 of 119,00 leaves 18,50 open, hence the state "teil".
  auto j = server->post_json(pfad(rechnung, "/zahlung/bar"), {{"datum", "05.03.2026"}, {"betrag", "100,50"}});
  EXPECT_EQ(j["meldung"], "Die Einnahme von 100,50 € ist in der Kasse erfasst. Haben Sie das Geld nicht in die Kasse "
                          "gelegt, buchen Sie dort eine Privatentnahme.");
  EXPECT_EQ(j["zahlung"]["zustand"], "teil");
  EXPECT_EQ(j["zahlung"]["stufe_jetzt"], 3);  // long past due and still open
  // The remaining 18,50 completes the 119,00. This request sends the date in ISO form, which is
  // accepted like the German one.
  j = server->post_json(pfad(rechnung, "/zahlung/bar"), {{"datum", "2026-03-06"}, {"betrag", "18,50"}});
  EXPECT_EQ(j["zahlung"]["zustand"], "bezahlt");
  EXPECT_EQ(j["zahlung"]["stufe_jetzt"], 0);
  ASSERT_EQ(j["zahlung"]["anteile"].size(), 2u);
  EXPECT_EQ(j["zahlung"]["anteile"][0]["konto"], "Kasse");
  // A share paid in cash carries a reference in "kasse" and names "Kasse" as its account.
  EXPECT_FALSE(j["zahlung"]["anteile"][0]["kasse"].is_null());
  EXPECT_EQ(j["zahlung"]["anteile"][1]["datum"], "2026-03-06");
  // the entries stand in the cash book of their month
  EXPECT_EQ(server->get_json("/api/kasse?monat=2026-03")["ende"], 11900);
}

TEST_F(ApiFinanzblockAktionen, StatementCheckNamesTheMissingMonthGroupsAndEuerLines) {
  // three documents of April wait for a statement; one of July waits alone
  const auto april = beleg("april1.pdf", "INCOMING_INVOICE", "2026-04-03", "70.00");
  beleg("april2.pdf", "RECEIPT", "2026-04-12", "8.00");
  beleg("april3.pdf", "OUTGOING_INVOICE", "2026-04-28", "300.00");
  const auto juli = beleg("juli.pdf", "INCOMING_INVOICE", "2026-07-03", "71.00");
  // No booking exists yet, so the answer can only describe the missing statement.
  auto k = server->get_json(pfad(april))["konto"];
  EXPECT_EQ(k["lage"], "kein_auszug");
  // The three waiting documents are an incoming invoice, a receipt and an outgoing invoice: the
  // count goes by month, not by type. The July document is not among them.
  EXPECT_EQ(k["luecke"], (Json{{"monat", "2026-04"},
                               {"wartende", 3},
                               {"satz", "Für 04/2026 fehlt ein geprüfter Firmenauszug. 3 Belege aus diesem Monat "
                                        "warten darauf."}}));
  EXPECT_EQ(k["ohne_treffer"], "Keine Buchung mit diesem Betrag im Zeitfenster, auch nicht bis 10 % darüber.");
  // With a single waiting document the sentence ends without a count.
  EXPECT_EQ(server->get_json(pfad(juli))["konto"]["luecke"]["satz"], "Für 07/2026 fehlt ein geprüfter Firmenauszug.");

  // two bookings of one account give the amount together: a possible payment, no gap shown
  const auto gruppe = beleg("gruppe.pdf", "INCOMING_INVOICE", "2026-05-04", "90.00");
  // 40,00 and 50,00 make up the 90,00 of the invoice; both are negative because an incoming
  // invoice is paid out. Neither fits alone, so "treffer" stays empty and only a combination is
  // offered.
  const auto b40 = buchung(-4000, "2026-05-06");
  const auto b50 = buchung(-5000, "2026-05-07");
  k = server->get_json(pfad(gruppe))["konto"];
  EXPECT_EQ(k["lage"], "moeglich");
  EXPECT_EQ(k["grund"], "Im Auszug steht eine passende Zahlung. Bitte unten bestätigen.");
  EXPECT_TRUE(k["luecke"].is_null());
  EXPECT_TRUE(k["treffer"].empty());
  ASSERT_EQ(k["kombinationen"].size(), 1u);
  // A set, because the order of the bookings within the group does not matter.
  std::set<std::int64_t> ids;
  for (const auto& b : k["kombinationen"][0]["buchungen"]) ids.insert(b["buchung_id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::set<std::int64_t>{b40, b50}));
  EXPECT_EQ(k["ohne_treffer"], "");

  // a booking already counted as an EÜR expense says so wherever it is offered
  const auto miete = beleg("miete.pdf", "INCOMING_INVOICE", "2026-06-01", "450.00");
  const auto b450 = buchung(-45000, "2026-06-02");
  // The classification is written straight into the table; the answers show its readable name,
  // "Miete und Raum", instead of the stored key.
  conn.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (?, 'posten:raum')", {b450});
  conn.commit();
  auto beleg_j = server->get_json(pfad(miete));
  ASSERT_EQ(beleg_j["konto"]["treffer"].size(), 1u);
  EXPECT_EQ(beleg_j["konto"]["treffer"][0]["zaehlt_als"], "Miete und Raum");
  EXPECT_TRUE(beleg_j["konto"]["kombinationen"].empty());  // an exact candidate needs no group
  // The list for manual choice covers the whole account, so it also holds the two May bookings.
  // These have no classification, which is why the last entry shows null.
  auto frei = server->get_json(pfad(miete, "/buchungen?konto_id=" + std::to_string(konto)));
  ASSERT_FALSE(frei["buchungen"].empty());
  EXPECT_EQ(frei["buchungen"][0]["buchung_id"], b450);
  EXPECT_EQ(frei["buchungen"][0]["zaehlt_als"], "Miete und Raum");
  EXPECT_TRUE(frei["buchungen"].back()["zaehlt_als"].is_null());

  // once linked, the check is confirmed and offers nothing
  k = server->post_json(pfad(miete, "/buchung"), {{"buchung_id", b450}})["konto"];
  EXPECT_EQ(k["lage"], "im_kontoauszug_bestaetigt");
  EXPECT_TRUE(k["gut"].get<bool>());
  EXPECT_EQ(k["verknuepft"], b450);
  EXPECT_TRUE(k["treffer"].empty());
}

}  // namespace
}  // namespace fendrel::api
