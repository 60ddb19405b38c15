// The accounts family against a live server on 127.0.0.1: statements of one
// account uploaded as CAMT.053, MT940 and CSV, read again, and one whose
// balance chain has a gap; the figures of the accounts page after each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_konten.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/http_client.hpp"

namespace fendrel::api {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Account that the three statement builders below and most of the tests share. Uploads without an
// account number are matched by this IBAN, so the account has to be created with it before a
// statement can be stored. Its check digits are valid, which the routes insist on. Each test gets
// a new data folder and a live server, sends statements as an upload or as the text of a document,
// and compares the reply with the database read directly.
const std::string IBAN = "DE89370400440532013000";

// CAMT.053 of March: two equal payments of 10,00 (no balance per line) and an income.
std::string camt(const std::string& schluss = "130.00") {
  // The other party of a debit is the creditor and that of a credit the debtor, so the side
  // decides which of the two elements carries the name. tag is the day within March 2024.
  auto eintrag = [](const char* betrag, const char* seite, const char* tag, const char* name) {
    return std::string("<Ntry><Amt Ccy=\"EUR\">") + betrag + "</Amt><CdtDbtInd>" + seite +
           "</CdtDbtInd><BookgDt><Dt>2024-03-" + tag + "</Dt></BookgDt><NtryDtls><TxDtls><RltdPties><" +
           (std::string(seite) == "DBIT" ? "Cdtr" : "Dbtr") + "><Nm>" + name + "</Nm></" +
           (std::string(seite) == "DBIT" ? "Cdtr" : "Dbtr") +
           "></RltdPties><RmtInf><Ustrd>Zweck</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  };
  // The balances agree with the entries: 100,00 - 10,00 - 10,00 + 50,00 = 130,00. The two equal
  // entries have no balance of their own that could tell them apart, so the reader must not take
  // the second for a repetition.
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
         "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>" + IBAN + "</IBAN></Id></Acct>"
         "<FrToDt><FrDtTm>2024-03-01T00:00:00</FrDtTm><ToDtTm>2024-03-31T23:59:59</ToDtTm></FrToDt>"
         "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">100.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2024-03-01</Dt></Dt></Bal><Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" +
         schluss + "</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2024-03-31</Dt></Dt></Bal>" +
         eintrag("10.00", "DBIT", "05", "Kantine") + eintrag("10.00", "DBIT", "05", "Kantine") +
         eintrag("50.00", "CRDT", "20", "Kunde AG") + "</Stmt></BkToCstmrStmt></Document>";
}

// MT940 of April: opening 130,00, two bookings, closing as given.
std::string mt940(const std::string& schluss = "300,00") {
  // Opens with the 130,00 that March closes with, and 130,00 - 30,00 + 200,00 = 300,00. In a :61:
  // line the first six digits are the value date, the next four the booking day, then D or C and
  // the amount.
  return ":20:STARTUMSE\n:25:" + IBAN +
         "\n:60F:C240401EUR130,00\n"
         ":61:2404050405D30,00NDDTNONREF\n:86:105?20SVWZ+Miete?32Vermieter GmbH\n"
         ":61:2404200420C200,00NTRFNONREF\n:86:166?20SVWZ+Rechnung 12?32Kunde AG\n"
         ":62F:C240430EUR" + schluss + "\n-\n";
}

// CSV of May in Windows-1252 ("Empfänger" with a single byte for ä).
std::string csv() {
  // Continues from April's 300,00: minus 5,00 is 295,00, plus 105,00 is 400,00. The balance column
  // gives the reader its arithmetic check. The literal for the bakery is split after the byte
  // because a hex escape would take the following "c" as another digit.
  return "Konto;" + IBAN +
         "\r\nBuchungstag;Empf\xe4nger;Verwendungszweck;Betrag;Saldo\r\n"
         "03.05.2024;B\xe4" "ckerei;Br\xf6tchen;-5,00;295,00\r\n"
         "10.05.2024;Kunde AG;Rechnung 13;105,00;400,00\r\n";
}

// Fixture with a live server on a free loopback port and a fake model service. Its helpers send
// JSON and file uploads, and the tests read the same data folder through connections of their own.
class ApiKonten : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
    // The fake has to run before the folder is set up, because its address is written into the
    // settings.
    fake.start();
    dd = umgebung.home / "daten";
    test::cli::einrichten(dd, fake.base_url());
    app = create_app(dd, Ordner{dd / "static", dd / "lizenzen"});
    server = std::make_unique<HttpServer>([this](Request& q) { return app->bearbeiten(q); });
    // When this fails, the test body is skipped but TearDown still runs. That is why TearDown asks
    // whether the thread was ever started before it joins.
    ASSERT_TRUE(server->binden("127.0.0.1", 0));
    faden = std::thread([this] { server->bedienen(); });
  }
  void TearDown() override {
    server->stoppen();
    if (faden.joinable()) faden.join();
  }
  std::string url(const std::string& pfad) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/api" + pfad;
  }
  // Parses the body whatever the status is, so refusals can be compared by their "detail".
  Json post(const std::string& pfad, const Json& body, long status = 200) {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url(pfad);
    a.body = body.dump();
    a.headers = {"Content-Type: application/json"};
    auto r = test::http(a);
    EXPECT_EQ(r.status, status) << pfad << " " << r.body;
    return Json::parse(r.body);
  }
  // Builds the upload form by hand. With konto left at 0 the server finds the account by the IBAN
  // in the statement.
  test::HttpAntwort hochladen(const std::string& name, const std::string& inhalt, std::int64_t konto = 0) {
    const std::string grenze = "----fendrelgrenze";
    // Each part begins with the separator line and has an empty line before its content. The
    // closing separator ends with two more dashes; without them the form would not be complete.
    // The content goes in unchanged, so the single-byte umlauts of the CSV arrive as they are.
    std::string body = "--" + grenze + "\r\nContent-Disposition: form-data; name=\"konto\"\r\n\r\n" +
                       std::to_string(konto) + "\r\n--" + grenze +
                       "\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + inhalt + "\r\n--" + grenze + "--\r\n";
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url("/konten/datei");
    a.body = body;
    a.headers = {"Content-Type: multipart/form-data; boundary=" + grenze};
    return test::http(a);
  }
  // A statement that cannot be placed is not an HTTP error: the status stays 200 and the reason
  // stands in "fehler". Tests therefore look for "ergebnis" before reading it.
  Json hochladen_json(const std::string& name, const std::string& inhalt, std::int64_t konto = 0) {
    auto r = hochladen(name, inhalt, konto);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }

  // The order matters on the way out: the server goes before the app its handler calls, and the
  // home folder goes last, after everything that uses files in it.
  test::cli::Umgebung umgebung;
  test::FakeOllama fake;
  fs::path dd;
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> server;
  std::thread faden;
};

TEST_F(ApiKonten, StatementsOfOneAccountInThreeFormatsReadTwiceAndOneWithAGap) {
  auto leer = Json::parse(test::http_get(url("/konten")).body);
  EXPECT_EQ(leer["gruppen"], Json::array());
  EXPECT_EQ(leer["anzahl"], 0);

  // without an account the statement names its IBAN and nothing is stored
  auto ohne = hochladen_json("maerz.xml", camt());
  // Only the beginning is compared. The sentence has to name the file and the IBAN, so the user
  // knows which account to create.
  EXPECT_EQ(ohne["fehler"].get<std::string>().rfind("maerz.xml: Kein Konto zu " + IBAN, 0), 0u) << ohne.dump();
  EXPECT_TRUE(ohne["spaltenvorschlag"].is_null());

  // Spaces, dots and hyphens in the typed IBAN are dropped; the account below carries the compact
  // form.
  auto angelegt = post("/konten", {{"iban", "DE89 3704.0044-0532 0130 00"}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  EXPECT_EQ(angelegt["meldung"], "Giro angelegt.");
  EXPECT_EQ(angelegt["bericht"]["gelesen"], 0);
  const auto konto = angelegt["gruppen"][0]["konten"][0]["id"].get<std::int64_t>();
  EXPECT_EQ(angelegt["gruppen"][0]["konten"][0]["iban"], IBAN);

  struct Fall {
    std::string name, inhalt, profil;
    std::int64_t neu;
  };
  // The three statements form one chain, 100,00 to 130,00 to 300,00 to 400,00, each opening where
  // the one before closed. That makes the check succeed for each format.
  const Fall faelle[] = {{"maerz.xml", camt(), "camt053", 3},
                         {"april.sta", mt940(), "mt940", 2},
                         {"mai.csv", csv(), "csv", 2}};
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // The first upload finds the account by its IBAN, the second one below names it. The bookings
    // must be recognised as known on either way.
    auto r = hochladen_json(f.name, f.inhalt);
    ASSERT_TRUE(r.contains("ergebnis")) << r.dump();
    EXPECT_EQ(r["ergebnis"]["profil"], f.profil);
    EXPECT_EQ(r["ergebnis"]["neu"], f.neu) << "the two equal payments of March are two bookings";
    EXPECT_EQ(r["ergebnis"]["schon_da"], 0);
    EXPECT_EQ(r["ergebnis"]["geprueft"], true);
    // read again: everything already known
    r = hochladen_json(f.name, f.inhalt, konto);
    EXPECT_EQ(r["ergebnis"]["neu"], 0);
    EXPECT_EQ(r["ergebnis"]["schon_da"], f.neu);
  }

  // June with a gap: the closing balance misses 1,00
  const std::string juni = ":20:STARTUMSE\n:25:" + IBAN +
                           "\n:60F:C240601EUR400,00\n:61:2406050605D30,00NDDTNONREF\n:86:Miete\n"
                           ":61:2406200620C200,00NTRFNONREF\n:86:Rechnung 14\n:62F:C240630EUR571,00\n-\n";
  auto r = hochladen_json("juni.sta", juni);
  ASSERT_TRUE(r.contains("ergebnis")) << r.dump();
  // 400,00 - 30,00 + 200,00 is 570,00, but the statement says 571,00. It is imported all the same
  // and marked as not verified instead of being refused.
  EXPECT_EQ(r["ergebnis"]["geprueft"], false);
  EXPECT_NE(r["ergebnis"]["satz"].get<std::string>().find("OHNE Rechenprobe"), std::string::npos);

  const auto& k = r["gruppen"][0]["konten"][0];
  // 3 + 2 + 2 + 2 bookings from the four statements. Reading three of them twice added nothing.
  EXPECT_EQ(k["buchungen"], 9);
  EXPECT_EQ(k["auszuege"], 4);
  EXPECT_EQ(k["ungeprueft"], 1);
  // The range follows the period printed on the statement. The first booking is only on 5 March.
  EXPECT_EQ(k["von"], "2024-03-01");
  EXPECT_EQ(k["bis"], "2024-06-30");
  EXPECT_NE(k["warnung"].get<std::string>().find("1 Auszug ging in der Rechenprobe nicht auf"), std::string::npos);

  auto conn = db::connect(config::load_settings(dd).db_path());
  // In cents: March gives -2000 + 5000, April -3000 + 20000, May -500 + 10500 and June again -3000
  // + 20000.
  EXPECT_EQ(conn.scalar("SELECT SUM(betrag_cents) FROM buchungen").as_int(), -2000 + 5000 + 17000 + 10000 + 17000);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen WHERE gegenpartei = 'Bäckerei'").as_int(), 1)
      << "the umlaut of a Windows-1252 file survives";

  // taking June back out
  const auto juni_id = k["auszug_liste"][0]["id"].get<std::int64_t>();
  auto weg = post("/konten/auszuege/" + std::to_string(juni_id) + "/entfernen", Json::object());
  EXPECT_EQ(weg["meldung"], "Auszug entfernt, 2 Buchungen sind weg.");
  EXPECT_EQ(weg["gruppen"][0]["konten"][0]["auszuege"], 3);
  // Removing it a second time is refused with a sentence, so a double click cannot take out
  // another statement.
  EXPECT_EQ(post("/konten/auszuege/" + std::to_string(juni_id) + "/entfernen", Json::object(), 422)["detail"],
            "Diesen Auszug gibt es nicht mehr.");
}

// Goes through the refusals of the account routes and then the way out for a CSV with unknown
// columns: the server offers the header, the user assigns it, the file is read.
TEST_F(ApiKonten, RefusalsOfTheAccountRoutes) {
  struct Fall {
    Json body;
    std::string satz;
  };
  // The first IBAN is too short to be one. The second has the right form, but its last digit was
  // changed from 0 to 1, so the check digits no longer fit. The other two have a valid IBAN and
  // fail at a later rule.
  const Fall faelle[] = {
      {{{"iban", "DE89 3704"}, {"bank", "B"}, {"bezeichnung", "G"}},
       "Das ist keine IBAN. Sie beginnt mit dem Länderkürzel, etwa DE, danach folgen zwei Ziffern und die Kontonummer."},
      {{{"iban", "DE89370400440532013001"}, {"bank", "B"}, {"bezeichnung", "G"}},
       "Diese IBAN stimmt nicht: Die Prüfziffer passt nicht zur Nummer. Bitte mit dem Kontoauszug vergleichen."},
      {{{"iban", IBAN}, {"bank", ""}, {"bezeichnung", "G"}}, "IBAN, Bank und Bezeichnung müssen ausgefüllt sein."},
      {{{"iban", IBAN}, {"bank", "B"}, {"bezeichnung", "G"}, {"art", "GOLD"}}, "Diese Kontoart gibt es nicht."},
  };
  for (const auto& f : faelle) EXPECT_EQ(post("/konten", f.body, 422)["detail"], f.satz) << f.body.dump();
  // A column name of only a blank counts as not assigned.
  EXPECT_EQ(post("/konten/spalten", {{"konto", 1}, {"spalten", {{"buchungsdatum", "Tag"}, {"betrag", " "}}}}, 422)["detail"],
            "Datum und Betrag müssen zugeordnet sein.");
  EXPECT_EQ(post("/konten/einlesen", Json::object(), 422)["detail"], "Keine Datei und kein Beleg gewählt.");
  EXPECT_EQ(post("/konten/warteschlange/entfernen", {{"beleg", 5}}, 422)["detail"],
            "Dieser Beleg steht nicht zum Einlesen an.");
  // Deleting an account that does not exist is answered like a successful deletion, so repeating
  // the request does no harm. An unknown document on the next line is refused instead.
  EXPECT_EQ(post("/konten/77/loeschen", Json::object())["meldung"], "Konto entfernt.");
  EXPECT_EQ(post("/konten/stapel/77", {{"antwort", "auszug"}}, 422)["detail"], "Diesen Beleg gibt es nicht.");

  // a CSV no format knows, for an account without a map: the column offer
  auto k = post("/konten", {{"iban", IBAN}, {"bank", "B"}, {"bezeichnung", "G"}});
  const auto konto = k["gruppen"][0]["konten"][0]["id"].get<std::int64_t>();
  // The amount "x" cannot be read as a number and the headers are not known, so nothing is booked
  // and the reply carries the header for the user to assign.
  auto ohne = hochladen_json("x.csv", "Tag;Wer;Summe;Notiz\n01.02.2024;A;x;y\n", konto);
  ASSERT_TRUE(ohne["spaltenvorschlag"].is_object()) << ohne.dump();
  EXPECT_EQ(ohne["spaltenvorschlag"]["kopf"], Json({"Tag", "Wer", "Summe", "Notiz"}));
  // The assignment comes together with the text of the file, so the file is read in the same
  // request. The amount is readable this time, and the one line becomes one booking.
  auto mit = post("/konten/spalten", {{"konto", konto},
                                      {"spalten", {{"buchungsdatum", "Tag"}, {"betrag", "Summe"}, {"gegenpartei", "Wer"}}},
                                      {"text", "Tag;Wer;Summe;Notiz\n01.02.2024;A;1,50;y\n"}});
  ASSERT_TRUE(mit.contains("ergebnis")) << mit.dump();
  EXPECT_EQ(mit["ergebnis"]["neu"], 1);

  // a quoted header cell holding the separator stays one column, and the
  // name chosen from the offer is the one the reader finds
  const std::string komma = "Datum,\"Betrag, EUR\",Zweck,Wer\n03.02.2024,\"2,50\",Miete,B\n";
  // This file has neither "Tag" nor "Summe", so the assignment made above does not fit it and the
  // offer comes again. The separator is now a comma, which also stands inside the quoted header
  // and the quoted amount.
  ohne = hochladen_json("y.csv", komma, konto);
  ASSERT_TRUE(ohne["spaltenvorschlag"].is_object()) << ohne.dump();
  EXPECT_EQ(ohne["spaltenvorschlag"]["kopf"], Json({"Datum", "Betrag, EUR", "Zweck", "Wer"}));
  // The offered name is sent back without quotes. It has to match the header after unquoting, or
  // the amount column would not be found.
  mit = post("/konten/spalten",
             {{"konto", konto}, {"spalten", {{"buchungsdatum", "Datum"}, {"betrag", "Betrag, EUR"}}}, {"text", komma}});
  ASSERT_TRUE(mit.contains("ergebnis")) << mit.dump();
  EXPECT_EQ(mit["ergebnis"]["neu"], 1);
}


TEST_F(ApiKonten, OwnerAndDerivedLabelThroughTheRoutes) {
  // No label is given; bezeichnung_auto asks for one made from the kind of account and its owner.
  // The two blanks in the name are reduced to one, otherwise the same person could be created
  // twice.
  auto k = post("/konten", {{"iban", IBAN},
                            {"bank", "Bank"},
                            {"bezeichnung_auto", true},
                            {"gehoert_zu", {{"typ", "person"}, {"name", "Eva  Muster"}}},
                            {"art", "PRIVAT"}});
  EXPECT_EQ(k["meldung"], "Privatkonto Eva Muster angelegt.");
  const auto& e = k["gruppen"][0]["konten"][0];
  EXPECT_EQ(e["gehoert_zu"]["name"], "Eva Muster");
  EXPECT_EQ(e["bezeichnung_auto"], true);
  const auto id = e["id"].get<std::int64_t>();
  ASSERT_EQ(k["personen"].size(), 1u);

  // the same IBAN again changes that account, never a second one
  auto zweit = post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Haushalt"}, {"art", "PRIVAT"}});
  EXPECT_EQ(zweit["anzahl"], 1);

  // The account must stay unchanged after a refused currency; the next request sends the same
  // label without one and succeeds.
  auto b = post("/konten/" + std::to_string(id) + "/bearbeiten",
                {{"bezeichnung", "Haushalt"}, {"waehrung", "XYZ"}}, 422);
  EXPECT_EQ(b["detail"], "Diese Währung kennt fendrel nicht.");
  b = post("/konten/" + std::to_string(id) + "/bearbeiten", {{"bezeichnung", "Haushalt"}});
  EXPECT_EQ(b["meldung"], "Haushalt gespeichert.");
  EXPECT_EQ(b["gruppen"][0]["konten"][0]["inhaber"], "") << "a change without holder clears it";

  // An explicit null releases the owner. An account that does not exist is refused below even for
  // a release.
  auto z = post("/konten/" + std::to_string(id) + "/zuordnung", {{"gehoert_zu", nullptr}});
  EXPECT_EQ(z["meldung"], "Zuordnung gelöst.");
  EXPECT_TRUE(z["gruppen"][0]["konten"][0]["gehoert_zu"].is_null());
  EXPECT_EQ(post("/konten/99/zuordnung", {{"gehoert_zu", nullptr}}, 422)["detail"], "Dieses Konto gibt es nicht.");
}


// Follows three documents through the queue, with one of the possible answers for each: a
// statement, another kind of document, no document at all.
TEST_F(ApiKonten, StackAnswersForDoubtfulBankDocuments) {
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  std::vector<std::int64_t> ids;
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    for (const char* name : {"auszug.pdf", "gebuehren.pdf", "werbung.pdf"}) {
      const auto id = db::register_document(conn, std::string("sha-") + name, name, std::string("dokumente/") + name,
                                            std::string("/q/") + name, 10, "2024-01-01T00:00:00");
      // The statement is recognised from the stored text of the document, so no PDF file has to
      // exist. All three get the same April text.
      conn.execute("UPDATE documents SET ocr_text = ? WHERE id = ?", {mt940(), id});
      conn.execute("INSERT INTO extractions (document_id, document_type, confidence) VALUES (?, 'BANK_DOCUMENT', 1)",
                   {id});
      ids.push_back(id);
    }
    // The server reads through its own connection and sees the rows only after the commit.
    conn.commit();
  }
  auto stand = Json::parse(test::http_get(url("/konten")).body);
  EXPECT_EQ(stand["warteschlange_gesamt"], 3);
  EXPECT_EQ(stand["warteschlange"][0]["profil"], "mt940");
  // Known before anything is imported: the queue shows what reading the document would bring, here
  // the two bookings of April.
  EXPECT_EQ(stand["warteschlange"][0]["eckdaten"]["buchungen"], 2);
  EXPECT_EQ(stand["stapeltypen"][0]["kennung"], "INCOMING_INVOICE");
  // Answering that it is no statement needs another type, so the bank document must not be among
  // the choices. The route refuses it as well, as the answer for the second document shows.
  for (const auto& t : stand["stapeltypen"]) EXPECT_NE(t["kennung"], "BANK_DOCUMENT");

  auto r = post("/konten/stapel/" + std::to_string(ids[0]), {{"antwort", "auszug"}});
  ASSERT_TRUE(r.contains("ergebnis")) << r.dump();
  EXPECT_EQ(r["ergebnis"]["neu"], 2);
  // A refused answer leaves the document in the queue, so it can be answered properly right
  // afterwards.
  EXPECT_EQ(post("/konten/stapel/" + std::to_string(ids[1]), {{"antwort", "beleg"}, {"typ", "BANK_DOCUMENT"}}, 422)["detail"],
            "Bitte sagen, was für ein Beleg das ist.");
  r = post("/konten/stapel/" + std::to_string(ids[1]), {{"antwort", "beleg"}, {"typ", "INCOMING_INVOICE"}});
  EXPECT_EQ(r["meldung"], "Kein Kontoauszug. Der Beleg geht den normalen Weg.");
  r = post("/konten/stapel/" + std::to_string(ids[2]), {{"antwort", "kein_beleg"}});
  EXPECT_EQ(r["meldung"], "Kein Beleg. Zählt in keine Auswertung mehr mit.");
  EXPECT_EQ(r["warteschlange_gesamt"], 0) << "read, reclassified and no document: the queue is empty";
  // The word is checked although this document has already left the queue, so an unknown answer
  // never passes as a repeated one.
  EXPECT_EQ(post("/konten/stapel/" + std::to_string(ids[2]), {{"antwort", "später"}}, 422)["detail"],
            "Unbekannte Antwort.");

  // the statement panel of the document read
  auto panel = Json::parse(test::http_get(url("/belege/" + std::to_string(ids[0]) + "/kontoauszug")).body);
  EXPECT_EQ(panel["angaben"]["lesbar"], true);
  // The opening 130,00 with -30,00 and +200,00 gives 300,00, which equals the printed closing
  // balance; geht_auf reports this comparison.
  EXPECT_EQ(panel["angaben"]["saldo_start_cents"], 13000);
  EXPECT_EQ(panel["angaben"]["gerechnet_cents"], 30000);
  EXPECT_EQ(panel["angaben"]["geht_auf"], true);
  ASSERT_EQ(panel["eingelesen"].size(), 1u);
  EXPECT_EQ(panel["eingelesen"][0]["konto"], "Giro");
  EXPECT_EQ(test::http_get(url("/belege/999/kontoauszug")).status, 404);
}

TEST_F(ApiKonten, PersonOfAPrivateAccountAndItsRefusals) {
  auto k = post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Haushalt"}, {"art", "PRIVAT"},
                            {"gehoert_zu", {{"typ", "person"}, {"name", "Eva Muster"}}}});
  // The only account so far, so its position in the reply is certain. Later replies hold two
  // accounts and are searched by id.
  const auto privat = k["gruppen"][0]["konten"][0]["id"].get<std::int64_t>();
  const auto eva = k["personen"][0]["id"].get<std::int64_t>();
  EXPECT_EQ(k["gruppen"][0]["konten"][0]["person_id"], eva) << "the owner of a private account is its person";
  auto f = post("/konten", {{"iban", "DE02120300000000202051"}, {"bank", "Bank"}, {"bezeichnung", "Firma"}});
  // Relies on the company account standing in the first group, ahead of the private one created
  // before it.
  const auto firma = f["gruppen"][0]["konten"][0]["id"].get<std::int64_t>();

  struct Fall {
    std::int64_t konto;
    Json person;
    std::string satz;
  };
  // One case for each rule: the kind of account, the person and the account itself. In each case
  // the other values are valid, so the sentence can only come from the rule meant.
  const Fall faelle[] = {{firma, eva, "Nur ein Privatkonto gehört einer Person."},
                         {privat, 999, "Diese Person gibt es nicht."},
                         {4711, eva, "Dieses Konto gibt es nicht."}};
  for (const auto& c : faelle)
    EXPECT_EQ(post("/konten/" + std::to_string(c.konto) + "/person", {{"person_id", c.person}}, 422)["detail"], c.satz)
        << c.konto;

  // An empty value releases the person, as a form sends it when nothing is chosen. For the same
  // reason the id is accepted as text further down.
  auto frei = post("/konten/" + std::to_string(privat) + "/person", {{"person_id", ""}});
  EXPECT_EQ(frei["meldung"], "Zuordnung gelöst.");
  // Searches all groups, because the place of an account depends on its kind and owner. Gives a
  // null value when the id is not there.
  auto eintrag = [](const Json& stand, std::int64_t id) {
    for (const auto& g : stand["gruppen"])
      for (const auto& e : g["konten"])
        if (e["id"] == id) return e;
    return Json();
  };
  EXPECT_TRUE(eintrag(frei, privat)["person_id"].is_null());
  auto gesetzt = post("/konten/" + std::to_string(privat) + "/person", {{"person_id", std::to_string(eva)}});
  EXPECT_EQ(gesetzt["meldung"], "Konto zugeordnet.");
  EXPECT_EQ(eintrag(gesetzt, privat)["person_id"], eva);

  // a company as owner of a private account releases its person for expenses too
  auto firmen = post("/konten/" + std::to_string(privat) + "/zuordnung",
                     {{"gehoert_zu", {{"typ", "unternehmen"}, {"name", "Muster GmbH"}}}});
  // The person for expenses follows the owner: a company is no person, so the assignment made just
  // before has to go.
  EXPECT_EQ(firmen["meldung"], "Gehört jetzt zu Muster GmbH.");
  EXPECT_TRUE(eintrag(firmen, privat)["person_id"].is_null());
  EXPECT_EQ(eintrag(firmen, privat)["gehoert_zu"]["typ"], "unternehmen");
}

// Follows automatic assignments after an import: the report lists them, one is released by hand,
// one is protected because its month is closed, and hiding the report changes no booking.
TEST_F(ApiKonten, ReviewOfAutomaticAssignmentsReleasesOneKeepsProtectedOnesAndHides) {
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  std::int64_t miete = 0, buero = 0;
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    // Adds a receipt with an amount and a date, which is what the matching compares. The name
    // serves as file name and as supplier.
    auto bon = [&](const char* name, const char* datum, std::int64_t cents) {
      const auto id = db::register_document(conn, std::string("sha-") + name, name, std::string("dokumente/") + name,
                                            std::string("/q/") + name, 10, "2024-04-01T00:00:00");
      conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, document_date, "
                   "supplier) VALUES (?, 'RECEIPT', 1, ?, ?, ?)",
                   {id, cents, std::string(datum), std::string(name)});
      return id;
    };
    miete = bon("miete.pdf", "2024-04-03", 3000);
    buero = bon("buero.pdf", "2024-03-31", 1250);
    conn.commit();
  }
  const std::string april = ":20:STARTUMSE\n:25:" + IBAN +
                            "\n:60F:C240401EUR130,00\n:61:2404050405D30,00NDDTNONREF\n:86:Miete April\n"
                            ":61:2404080408D12,50NDDTNONREF\n:86:Papier\n:62F:C240430EUR87,50\n-\n";
  // The receipts were committed first, so the import finds them. 130,00 - 30,00 - 12,50 = 87,50
  // keeps the statement verified.
  auto r = hochladen_json("april.sta", april);
  ASSERT_TRUE(r.contains("ergebnis")) << r.dump();
  ASSERT_EQ(r["neu_zugeordnet"].size(), 2u) << r.dump();
  const auto& erste = r["neu_zugeordnet"][0];
  EXPECT_EQ(erste["beleg"], miete);
  EXPECT_EQ(erste["gebucht"], "2024-04-05");
  EXPECT_EQ(erste["betrag_cents"], -3000);
  EXPECT_EQ(erste["waehrung"], "EUR");
  EXPECT_EQ(erste["datei"], "miete.pdf");
  EXPECT_EQ(erste["partei"], "miete.pdf");
  // The amounts agree at 30,00, and from 3 April to 5 April are two days.
  EXPECT_EQ(erste["grund"], "Betrag gleich, 2 Tage");
  const auto miet_buchung = erste["buchung_id"].get<std::int64_t>();
  {
    // March is handed over to the accountant after the matching: its match is left alone
    auto conn = db::connect(config::load_settings(dd).db_path());
    // Sending a month closes it. The receipt of 31 March belongs to it although its booking is
    // from 8 April, so the date of the receipt decides and not that of the booking.
    conn.execute("INSERT INTO email_log (month, recipient) VALUES ('2024-03', 'steuer@example.org')");
    conn.commit();
  }

  // A GET on this path only tells what would be released. Both assignments are still there
  // afterwards, so the next step can release one.
  auto vorschau = Json::parse(test::http_get(url("/konten/neu-zugeordnet/aufheben")).body);
  EXPECT_EQ(vorschau["anzahl"], 1);
  EXPECT_EQ(vorschau["richtungen"], 0);
  ASSERT_EQ(vorschau["uebersprungen"].size(), 1u);
  EXPECT_EQ(vorschau["uebersprungen"][0]["document_id"], buero);
  EXPECT_EQ(vorschau["uebersprungen"][0]["grund"], "Zeitraum abgeschlossen");

  // The pair of booking and document is sent, not the booking alone. After the release it no
  // longer exists, and the same request is refused.
  const Json paar = {{"buchung_id", miet_buchung}, {"beleg", miete}};
  auto los = post("/konten/neu-zugeordnet/loesen", paar);
  EXPECT_EQ(los["meldung"], "Zuordnung aufgehoben.");
  EXPECT_EQ(los["neu_zugeordnet"].size(), 1u);
  EXPECT_EQ(post("/konten/neu-zugeordnet/loesen", paar, 422)["detail"], "Diese Zuordnung besteht nicht mehr.");
  // matching over all free bookings does not link the released pair again
  post("/konten/alle-einlesen", Json::object());
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    // Amount and date still fit, so without a memory of the decision the matching would link them
    // again at once.
    EXPECT_TRUE(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {miet_buchung}).is_null());
  }

  auto alle = post("/konten/neu-zugeordnet/aufheben", Json::object());
  // Nothing is left to release: the rent was taken back by hand and the other one is protected.
  // The count of protected ones is told, so the 0 is explained.
  EXPECT_EQ(alle["meldung"], "0 Zuordnungen aufgehoben. 1 geschützte Zuordnung bleibt.");
  EXPECT_EQ(alle["uebersprungen"][0]["grund"], "Zeitraum abgeschlossen");
  auto aus = post("/konten/neu-zugeordnet/ausblenden", Json::object());
  EXPECT_EQ(aus["neu_zugeordnet"], Json::array());
  auto conn = db::connect(config::load_settings(dd).db_path());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen WHERE document_id = ?", {buero}).as_int(), 1)
      << "hiding the report releases nothing";
}

// Checks forms of MT940 lines that are easy to read wrongly: a reversal, an extra letter after the
// debit mark, a negative balance and a statement without bookings.
TEST_F(ApiKonten, RealMt940FilesAreReadWhole) {
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  struct Fall {
    std::string name, inhalt;
    std::int64_t neu;
    std::string von, bis, hinweis;
  };
  // RC takes back a credit and therefore counts as a debit: 100,00 - 20,00 - 2402,00 = -2322,00,
  // written as D2322,00. The F after the next D is a code letter and not part of the amount. The
  // reversal dated 28 April lies before the opening of 1 May, so the period is extended to it.
  const Fall faelle[] = {
      // a reversal on the day of the line it takes back, before the printed period
      {"mai.sta",
       ":20:STARTUMSE\n:25:" + IBAN +
           "\n:60F:C240501EUR100,00\n:61:2404280428RC20,00NRTINONREF\n:86:Rueckbuchung\n"
           ":61:2405100510DF2402,00S   X\n:86:Miete\n:62F:D240531EUR2322,00\n-\n",
       2, "2024-04-28", "2024-05-31",
       "Buchungen liegen außerhalb des angegebenen Zeitraums 01.05.2024 bis 31.05.2024; der Auszug gilt für "
       "28.04.2024 bis 31.05.2024."},
      // June without movements
      {"juni.sta", ":20:STARTUMSE\n:25:" + IBAN + "\n:60F:D240601EUR2322,00\n:62F:D240630EUR2322,00\n-\n", 0,
       "2024-06-01", "2024-06-30", ""},
  };
  // The order matters: June opens with the debit balance of 2322,00 that May closes with.
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    auto r = hochladen_json(f.name, f.inhalt);
    ASSERT_TRUE(r.contains("ergebnis")) << r.dump();
    EXPECT_EQ(r["ergebnis"]["neu"], f.neu);
    EXPECT_EQ(r["ergebnis"]["geprueft"], true);
    auto conn = db::connect(config::load_settings(dd).db_path());
    // The end date identifies the statement, since the two cases end in different months. COALESCE
    // turns a missing note into a text that can be searched.
    auto a = conn.query_one("SELECT von, bis, COALESCE(hinweis, '') FROM auszuege WHERE bis = ?", {f.bis});
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0].as_text(), f.von);
    EXPECT_EQ((*a)[2].as_text().find(f.hinweis) != std::string::npos, true) << (*a)[2].as_text();
  }
}

TEST_F(ApiKonten, ALargeStatementIsImportedAndSaysWhyItStaysOnThisDevice) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "20000 bookings: checked in the normal build, only slow under AddressSanitizer";
#endif
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  // 20000 bookings, far below the reader's limit, far above one transfer's 8 MiB of states
  constexpr int N = 20000;
  // Opens at 0,00, and each of the N bookings adds 1,00, so the closing balance in whole euros is
  // N itself.
  std::string text = ":20:STARTUMSE\n:25:" + IBAN + "\n:60F:C240101EUR0,00\n";
  // The day is i % 28 + 1, which exists in January for each i. Remainders up to 8 give days 1 to 9
  // and need a leading zero. The running number in purpose and name keeps bookings of the same day
  // apart.
  for (int i = 0; i < N; ++i)
    text += ":61:2401" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "C1,00NTRFNONREF\n:86:166?20SVWZ+Zahlung " +
            std::to_string(i) + "?32Kunde " + std::to_string(i) + "\n";
  text += ":62F:C240131EUR" + std::to_string(N) + ",00\n-\n";
  auto r = hochladen_json("gross.sta", text);
  ASSERT_TRUE(r.contains("ergebnis")) << r.dump().substr(0, 500);
  EXPECT_EQ(r["ergebnis"]["neu"], N);
  // The size only affects the transfer to other devices. Import and arithmetic check must not be
  // cut short by it.
  EXPECT_EQ(r["ergebnis"]["geprueft"], true);
  const auto hinweise = r["ergebnis"]["hinweise"].dump();
  EXPECT_NE(hinweise.find("zu groß für die Übertragung an die anderen Geräte"), std::string::npos) << hinweise;
  auto conn = db::connect(config::load_settings(dd).db_path());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen").as_int(), N);
  // The reason is stored with the statement too, so it can still be read after the reply is gone.
  EXPECT_NE(conn.scalar("SELECT hinweis FROM auszuege").as_text().find("bleibt auf diesem Gerät"), std::string::npos);

  // taken out again like any other statement
  const auto id = conn.scalar("SELECT id FROM auszuege").as_int();
  auto weg = post("/konten/auszuege/" + std::to_string(id) + "/entfernen", Json::object());
  // The reply gives the extent of the removal, and the count after it confirms that no booking
  // stayed behind.
  EXPECT_EQ(weg["umfang"]["buchungen"], N) << weg.dump();
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen").as_int(), 0);
}

TEST_F(ApiKonten, TakingAStatementOutMakesItsInvoiceUnpaidAgainWithItsHistory) {
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  std::int64_t rechnung = 0;
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    rechnung = db::register_document(conn, "sha-re", "re.pdf", "dokumente/re.pdf", "/q/re.pdf", 10,
                                     "2024-04-01T00:00:00");
    // Amount, customer and invoice number all fit the booking below, whose purpose names
    // RE-2024-12.
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, document_date, "
                 "customer, invoice_number) VALUES (?, 'OUTGOING_INVOICE', 1, 20000, '2024-04-02', 'Kunde AG', "
                 "'RE-2024-12')",
                 {rechnung});
    conn.commit();
  }
  const std::string april = ":20:STARTUMSE\n:25:" + IBAN +
                            "\n:60F:C240401EUR130,00\n:61:2404200420C200,00NTRFNONREF\n"
                            ":86:166?20SVWZ+RE-2024-12?32Kunde AG\n:62F:C240430EUR330,00\n-\n";
  // 130,00 + 200,00 = 330,00, so the statement passes its check and the booking covers the full
  // 200,00 of the invoice.
  auto r = hochladen_json("april.sta", april);
  ASSERT_TRUE(r.contains("ergebnis")) << r.dump();
  // Opens a new connection for each call and so reads what the server has committed by then. The
  // payment date is optional, because it is NULL for an unpaid invoice.
  auto zustand = [&] {
    auto conn = db::connect(config::load_settings(dd).db_path());
    return std::make_tuple(
        conn.scalar("SELECT workflow_status FROM documents WHERE id = ?", {rechnung}).as_text(),
        conn.scalar("SELECT payment_date FROM extractions WHERE document_id = ?", {rechnung}).opt_text(),
        conn.scalar("SELECT COUNT(*) FROM ereignisse WHERE art = 'geloest' AND document_id = ?", {rechnung}).as_int(),
        conn.scalar("SELECT COUNT(*) FROM zahlungsanteile WHERE document_id = ?", {rechnung}).as_int());
  };
  ASSERT_EQ(std::get<0>(zustand()), "PAID") << "the booking pays the invoice it names";
  EXPECT_EQ(std::get<1>(zustand()), "2024-04-20");

  const auto konten = Json::parse(test::http_get(url("/konten")).body);
  const auto id = konten["gruppen"][0]["konten"][0]["auszug_liste"][0]["id"].get<std::int64_t>();
  // Removing the statement has to undo what its booking did to the invoice: the status, the
  // payment date and the share of the payment. The history keeps an entry.
  auto weg = post("/konten/auszuege/" + std::to_string(id) + "/entfernen", Json::object());
  EXPECT_NE(weg["meldung"].get<std::string>().find("1 Beleg gilt wieder als unbezahlt"), std::string::npos)
      << weg.dump();
  const auto [status, zahltag, geloest, anteile] = zustand();
  EXPECT_EQ(status, "OPEN");
  EXPECT_FALSE(zahltag) << "the payment date went with the payment";
  EXPECT_EQ(geloest, 1) << "the release is recorded in the invoice's history";
  EXPECT_EQ(anteile, 0);

  // read again, the booking pays the invoice again: the release undid a statement, not a decision
  r = hochladen_json("april.sta", april);
  EXPECT_EQ(std::get<0>(zustand()), "PAID");
}

// Checks both directions: an IBAN in a company profile creates an account, and an account given to
// a company fills the empty fields of its profile.
TEST_F(ApiKonten, CompanyProfilesAndCompanyAccountsCompleteEachOther) {
  config::update_settings(dd, [](config::Settings& st) {
    auto profil = [](const char* kennung, const char* name, const char* iban) {
      config::AbsenderProfil p;
      p.set_kennung(kennung);
      p.set_name(name);
      p.set_art("unternehmen");
      p.set_iban(iban);
      return p;
    };
    // The IBAN is in lower case with spaces. The account gets the compact form in capitals, while
    // the profile keeps its own spelling.
    auto muster = profil("muster", "Muster", "de02 1203 0000 0000 2020 51");
    muster.set_rechtsform("GmbH");
    // The second profile has no IBAN and the third one with wrong check digits, so only the first
    // can lead to an account.
    st.rechnungen.set_profile({muster, profil("zweite", "Zweite", ""),
                               profil("kaputt", "Kaputt", "DE89370400440532013001")});
  });
  // the profile's IBAN becomes the company's account when the page is read; a wrong IBAN makes none
  for (int i = 0; i < 2; ++i) {
    auto stand = Json::parse(test::http_get(url("/konten")).body);
    ASSERT_EQ(stand["anzahl"], 1) << stand.dump();
    const auto& k = stand["gruppen"][0]["konten"][0];
    EXPECT_EQ(k["iban"], "DE02120300000000202051");
    EXPECT_EQ(k["art"], "FIRMA");
    // The legal form is appended to the name, so "Muster" and "GmbH" give the label and the
    // holder.
    EXPECT_EQ(k["bezeichnung"], "Firmenkonto Muster GmbH");
    EXPECT_EQ(k["bezeichnung_auto"], true);
    EXPECT_EQ(k["gehoert_zu"]["ref"], "muster");
    EXPECT_EQ(k["bank"], "Bank");
    EXPECT_EQ(k["inhaber"], "Muster GmbH");
  }
  // an account of the company without IBAN in its profile fills the profile's gaps
  post("/konten", {{"iban", IBAN}, {"bank", "Sparkasse"}, {"bezeichnung_auto", true}, {"inhaber", "Zweite KG"},
                   {"gehoert_zu", {{"typ", "unternehmen"}, {"ref", "zweite"}}}});
  const auto st = config::load_settings(dd);
  // The profiles are looked up by their identifier, so the test does not depend on their order in
  // the settings.
  std::map<std::string, config::AbsenderProfil> profile;
  for (const auto& p : st.rechnungen.profile()) profile[p.kennung()] = p;
  EXPECT_EQ(profile["zweite"].iban(), IBAN);
  EXPECT_EQ(profile["zweite"].bank(), "Sparkasse");
  EXPECT_EQ(profile["zweite"].kontoinhaber(), "Zweite KG");
  EXPECT_EQ(profile["muster"].iban(), "de02 1203 0000 0000 2020 51") << "a profile's own IBAN is never overwritten";
  EXPECT_EQ(profile["kaputt"].iban(), "DE89370400440532013001");
}

}  // namespace
// The data folder on a small disk that fills up.
class ApiKontenVoll : public ApiKonten {
 protected:
  // The small file system has to be mounted before the base class sets up, because that writes the
  // settings and the database into the same folder. Mounted later, it would hide them.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    klein = umgebung.home / "daten";
    fs::create_directories(klein);
    if (prozess::ausfuehren({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", klein.string()}).returncode != 0)
      GTEST_SKIP() << "tmpfs cannot be mounted here";
    ApiKonten::SetUp();
  }
  void TearDown() override {
    // TearDown also runs after a skip. Without root klein stays empty and the base class was never
    // set up, so there is no server to stop.
    if (klein.empty()) return;
    ApiKonten::TearDown();
    // Comes after the server has stopped. The option -l detaches the folder even if something
    // still holds a file in it, so the home folder can be removed.
    prozess::ausfuehren({"umount", "-l", klein.string()});
  }
  fs::path klein;
};

TEST_F(ApiKontenVoll, StatementImportOnAFullDiskSaysSoAndKeepsNothing) {
  // The account is created while there is still space, so the import is the step that fails.
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  // Writes until the disk is full. dd ends with an error then, which is expected, so its result is
  // not looked at.
  prozess::ausfuehren({"dd", "if=/dev/zero", "of=" + (klein / "voll").string(), "bs=64k"});
  // Uses the plain upload, because hochladen_json expects status 200. The answer has to be 507
  // with a sentence and not a general error.
  auto r = hochladen("maerz.xml", camt());
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(Json::parse(r.body)["detail"],
            "Kein Speicherplatz mehr frei, die Änderung wurde nicht gespeichert. Platz auf dem Datenträger schaffen "
            "und erneut versuchen.");
  // Makes room again before the database is opened for the check. The count of 0 shows that no
  // part of the three bookings was kept.
  fs::remove(klein / "voll");
  EXPECT_EQ(db::connect(config::load_settings(dd).db_path()).scalar("SELECT COUNT(*) FROM buchungen").as_int(), 0);
}

}  // namespace fendrel::api
