/*
 * Runs pipeline::process from a source folder to the stored result, against a temporary SQLite
 * database and a fake model server, and checks the rows, events and summary it leaves.
 * PipelineTest prepares consent, database and model rules; its tests then write files, call
 * process and look the documents up by name. LaufTest adds a recorder for progress events,
 * FinanzLaufTest a replaced direction step and the link to payments. Many tests use the progress
 * callback to act in the middle of a run, for example to stop the server. The stop request and the
 * worker program outlive a test, so whoever sets them resets them.
 */
#include "fendrel/run/pipeline.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/kontoauszug.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <fstream>
#include <map>
#include <thread>

#include "fendrel/core/beenden.hpp"
#include "fendrel/intake/belegart.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/llm/prompts.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/finance/bankwechsel.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/finanzdaten.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/belegfoto.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::pipeline {
namespace {

using test::FakeOllama;
using test::FakeRule;
using util::Json;

// The default rules give this answer to whatever text they are sent, even a letter. A letter that
// is not filed as an invoice was therefore decided before the model was asked.
const char* KLASSE = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";

// Model answer for one invoice with a single line item. Item and totals agree, 100,00 + 19,00 =
// 119,00, so the amount checks have nothing to object to and no second reading is triggered.
std::string extraktion(const std::string& nummer) {
  Json j = {{"document_date", "05.03.2024"}, {"invoice_number", nummer}, {"supplier", "Muster GmbH"},
            {"customer", "Anna Beispiel"}, {"description", "Beratung"}, {"net_amount", "100,00"},
            {"vat_amount", "19,00"}, {"gross_amount", "119,00"}, {"vat_rate", "19%"}, {"currency", "EUR"},
            {"payment_due_date", nullptr}, {"payment_date", nullptr}, {"iban", nullptr}, {"tax_number", nullptr},
            {"company_registration_number", nullptr}, {"country", "DE"},
            {"line_items", Json::array({{{"description", "Beratung"}, {"quantity", "1"}, {"unit_price", "100,00"},
                                          {"net_amount", "100,00"}, {"vat_rate", "19%"}, {"vat_amount", "19,00"},
                                          {"gross_amount", "119,00"}}})}};
  return j.dump();
}

// The outer list holds pages, the inner one the lines of a page. The lines contain the names, date
// and amounts that extraktion returns, so model and text agree. lesen replaces the line at index
// 2, so the date line has to keep its place.
std::vector<std::vector<std::string>> rechnungsseite(const std::string& nummer) {
  return {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. " + nummer, "Rechnungsdatum: 05.03.2024",
           "An: Anna Beispiel", "Beratung 1 x 100,00 EUR", "Nettobetrag 100,00 EUR", "USt 19% 19,00 EUR",
           "Gesamtbetrag 119,00 EUR"}};
}

// Prepares what process needs but leaves the source folder empty for the test to fill. The
// settings are handed over in memory and SetUp does not save them to the config file.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test sets this request on purpose; clearing it here keeps the runs independent of what
    // came before.
    beenden::anfordern(false);
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    regeln(server, 0);
    server.start();
    settings.data_dir = dir / "daten";
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    settings.processing.set_suggest_tags(false);
    quelle = dir / "quelle";
    fs::create_directories(quelle);
    // SQLite creates a missing database file but not a missing folder, so the folder has to exist
    // before the connection is opened.
    fs::create_directories(settings.data_dir);
    conn.emplace(db::connect(settings.db_path()));
    fendrel::migrationsdienste::migrate(*conn);
  }

  // Static and with the server as a parameter, because some tests start a second server with the
  // same rules. The extraction answers RE-2024-001 for whatever page is sent, so tests with other
  // numbers look at status and text. The delay in milliseconds applies to the extraction alone.
  static void regeln(FakeOllama& s, int verzoegerung) {
    FakeRule k;
    k.match_system = "You classify financial documents";
    k.response = KLASSE;
    s.add_rule(k);
    FakeRule e;
    e.match_system = "You extract structured fields";
    e.response = extraktion("RE-2024-001");
    e.delay_ms = verzoegerung;
    s.add_rule(e);
  }

  std::unique_ptr<llm::OllamaClient> client_fuer(const FakeOllama& s) {
    llm::ClientOptions o;
    o.base_url = s.base_url();
    return std::make_unique<llm::OllamaClient>(o);
  }

  // Finds a document by the end of its source path. The slash in the pattern keeps "a.pdf" from
  // matching "aa.pdf". An underscore in the name is a LIKE wildcard for one character, so names
  // within a test must differ by more than that. A missing row throws, which ends the test at the
  // lookup instead of at a later column access.
  db::Zeile dokument(const std::string& name) {
    auto z = conn->query_one("SELECT * FROM documents WHERE original_path LIKE '%/' || ?", {name});
    if (!z) throw std::runtime_error("kein Dokument " + name);
    return *z;
  }

  // The tests write their source files themselves: no settle time.
  quellumfang::OhneRuhezeit ruhe;
  test::TempDir dir;
  FakeOllama server;
  config::Settings settings;
  fs::path quelle;
  std::optional<db::Connection> conn;
};

TEST_F(PipelineTest, RunOverInvoiceLetterAndBrokenFile) {
  // the invoice is addressed to the user: its direction is decided by the rules
  settings.company.set_names({"Anna Beispiel"});
  test::pdf_mit_text(quelle / "a_rechnung.pdf", rechnungsseite("RE-2024-001"));
  test::pdf_mit_text(quelle / "b_brief.pdf",
                     {{"Sehr geehrte Damen und Herren,", "wir bestätigen hiermit den Umzug Ihres Vertrags",
                       "in die neue Geschäftsstelle. Es ändert sich für Sie nichts.", "Mit freundlichen Grüßen",
                       "Ihre Hausverwaltung"}});
  { std::ofstream(quelle / "c_kaputt.pdf") << "%PDF-1.4\nkein echtes pdf\n"; }
  { std::ofstream(quelle / "notiz.xyz") << "nicht unterstützt"; }

  std::vector<std::pair<std::string, Json>> events;
  auto client = client_fuer(server);
  // After the folders come the switch for re-evaluation, the limit and the progress callback;
  // nullopt means no limit.
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         [&](const std::string& e, const Json& p) { events.emplace_back(e, p); });

  // Four files are in the folder, but notiz.xyz has an unsupported ending and is not registered.
  EXPECT_EQ(summary.scanned_new, 3);
  EXPECT_EQ(summary.total_handled(), 3);
  EXPECT_EQ(summary.ohne_modell, 1);  // the letter never reached the model

  auto rechnung = dokument("a_rechnung.pdf");
  EXPECT_EQ(rechnung["status"].as_text(), "PROCESSED") << rechnung["review_reasons"].as_text();
  EXPECT_EQ(rechnung["kategorie"].as_text(), "BELEG");
  auto ex = db::get_extraction(*conn, rechnung["id"].as_int());
  ASSERT_TRUE(ex);
  // The German text "119,00" arrives as 11900 cents.
  EXPECT_EQ(db::to_cents(ex->gross_amount), 11900);
  EXPECT_EQ(ex->supplier, "Muster GmbH");
  // the road decides the direction: the invoice is addressed to the user
  EXPECT_EQ(ex->document_type, models::DocumentType::INCOMING_INVOICE);
  EXPECT_EQ(ex->line_items.size(), 1u);

  auto brief = dokument("b_brief.pdf");
  EXPECT_EQ(brief["status"].as_text(), "PROCESSED");
  EXPECT_EQ(brief["kategorie"].as_text(), "UNTERLAGE");
  EXPECT_FALSE(db::get_extraction(*conn, brief["id"].as_int()));

  auto kaputt = dokument("c_kaputt.pdf");
  // The file has a PDF header and no usable body, so it is taken in and fails on opening. That
  // puts it on review and does not count as a failed document: error_count stays 0 below and the
  // message goes to the notes.
  EXPECT_EQ(kaputt["status"].as_text(), "NEEDS_REVIEW");
  auto gruende = Json::parse(kaputt["review_reasons"].as_text());
  ASSERT_EQ(gruende.size(), 1u);
  EXPECT_EQ(gruende[0], "datei_defekt");
  EXPECT_NE(kaputt["error"].as_text().find("c_kaputt.pdf ließ sich nicht öffnen ("), std::string::npos)
      << kaputt["error"].as_text();
  // the message reaches the summary's notes
  EXPECT_NE(summary.as_dict().dump().find("c_kaputt.pdf ließ sich nicht öffnen"), std::string::npos);

  // events: intake, start, per document, done with the dictionary form
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "aufnahme_start");
  std::vector<std::string> folge;
  // Other events, such as those of the intake, are dropped here, so the expected sequence does not
  // depend on their number.
  for (auto& [e, p] : events)
    if (e == "start" || e == "document" || e == "document_done" || e == "done") folge.push_back(e);
  // The broken file gets its pair of events like the other two.
  EXPECT_EQ(folge, (std::vector<std::string>{"start", "document", "document_done", "document", "document_done",
                                             "document", "document_done", "done"}));
  EXPECT_EQ(events.back().second, summary.as_dict());
  EXPECT_EQ(events.back().second["error_count"], 0);

  // A second run finds nothing to do and sends nothing.
  events.clear();
  // The three files are still in the folder and are recognised as known. Intake events may be
  // sent, but without work there is no "start".
  auto zweiter = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         [&](const std::string& e, const Json& p) { events.emplace_back(e, p); });
  EXPECT_EQ(zweiter.scanned_new, 0);
  EXPECT_EQ(zweiter.skipped_known, 3);
  for (auto& [e, p] : events) EXPECT_NE(e, "start");
}

// With party reading on, the model's copy of the names enters the direction
// decision of an invoice; switched off, the model is not asked at all.
TEST_F(PipelineTest, PartiesReadByTheModelEnterTheDirectionDecisionOnlyWhenSwitchedOn) {
  settings.company.set_names({"Anna Beispiel"});
  // This third kind of request is told apart by the opening of its system prompt, like the two
  // rules from SetUp.
  FakeRule p;
  p.match_system = "You copy names from an invoice";
  p.response = R"({"empfaenger_feld": "Anna Beispiel", "briefkopf": "Muster GmbH", "fusszeile": null})";
  server.add_rule(p);
  // Counts over the whole life of the server. After the second run the count must therefore still
  // be 1, not 0.
  auto gefragt = [&] {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.body.dump().find("You copy names from an invoice") != std::string::npos) ++n;
    return n;
  };
  auto client = client_fuer(server);

  test::pdf_mit_text(quelle / "a_rechnung.pdf", rechnungsseite("RE-2024-001"));
  process(*conn, settings, *client, std::vector<fs::path>{quelle});
  EXPECT_EQ(gefragt(), 1);
  const auto an = dokument("a_rechnung.pdf")["id"].as_int();
  // The stored decision keeps the model's answer as it came, next to the evidence drawn from it.
  auto mit = richtung_ablauf::laden(*conn, an);
  ASSERT_TRUE(mit);
  EXPECT_EQ(mit->modell_lesen,
            Json::parse(R"({"empfaenger_feld": "Anna Beispiel", "briefkopf": "Muster GmbH", "fusszeile": null})"));
  // It is not enough that the answer was stored: a piece of evidence with the recipient role must
  // come from the field the model copied.
  EXPECT_TRUE(std::any_of(mit->evidenz.begin(), mit->evidenz.end(), [](const richtung::Evidenz& e) {
    return e.signal == "lesen_empfaenger_feld" && e.rolle == "empfaenger";
  }));
  EXPECT_EQ(db::get_extraction(*conn, an)->document_type, models::DocumentType::INCOMING_INVOICE);

  settings.processing.set_parteien_lesen(false);
  test::pdf_mit_text(quelle / "b_rechnung.pdf", rechnungsseite("RE-2024-002"));
  process(*conn, settings, *client, std::vector<fs::path>{quelle});
  EXPECT_EQ(gefragt(), 1) << "not asked with party reading off";
  auto ohne = richtung_ablauf::laden(*conn, dokument("b_rechnung.pdf")["id"].as_int());
  ASSERT_TRUE(ohne);
  // Without the request there is nothing to store, so the field is null and not an empty object.
  EXPECT_TRUE(ohne->modell_lesen.is_null());
}

// Statement files in a source folder are statements: the known account's
// bookings are imported, the unknown account's file waits for its account.
TEST_F(PipelineTest, StatementFilesInASourceFolderAreImportedOrWaitForTheirAccount) {
  const std::string bekannt = "DE89370400440532013000", fremd = "DE02120300000000202051";
  {
    db::KontoDaten k;
    k.iban = bekannt;
    k.bank = "Bank";
    k.bezeichnung = "Giro";
    // The account must exist before the run, because the import finds it by the IBAN in the
    // statement.
    db::in_transaktion(*conn, [&] { db::konto_anlegen(*conn, k); });
  }
  // A small camt.053 statement for the known account. Its balances fit its single booking: 100.00
  // at the start, minus a debit of 10.00, gives 90.00 at the end.
  const std::string camt =
      "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\"><BkToCstmrStmt>"
      "<Stmt><Acct><Id><IBAN>" + bekannt + "</IBAN></Id></Acct><FrToDt><FrDtTm>2024-03-01T00:00:00</FrDtTm>"
      "<ToDtTm>2024-03-31T00:00:00</ToDtTm></FrToDt>"
      "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">100.00</Amt><CdtDbtInd>CRDT</CdtDbtInd></Bal>"
      "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">90.00</Amt><CdtDbtInd>CRDT</CdtDbtInd></Bal>"
      "<Ntry><Amt Ccy=\"EUR\">10.00</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt></Ntry>"
      "</Stmt></BkToCstmrStmt></Document>";
  { std::ofstream(quelle / "maerz.xml") << camt; }
  {
    // The same idea in MT940 for an account that was not created: 10,00 minus a debit of 3,00
    // leaves 7,00. The IBAN stands in field 25.
    std::ofstream(quelle / "april.sta") << ":20:STARTUMSE\n:25:" + fremd +
                                                "\n:60F:C240401EUR10,00\n:61:2404050405D3,00NDDTNONREF\n:86:Miete\n"
                                                ":62F:C240430EUR7,00\n-\n";
  }
  auto client = client_fuer(server);
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle});
  EXPECT_EQ(summary.ohne_modell, 2) << "a statement file needs no model";
  // The camt file is XML and must not be treated as an attempted electronic invoice, which would
  // show up in the notes.
  EXPECT_EQ(summary.as_dict().dump().find("E-Rechnung"), std::string::npos) << summary.as_dict().dump();

  for (const char* name : {"maerz.xml", "april.sta"}) {
    auto z = dokument(name);
    EXPECT_EQ(z["status"].as_text(), "PROCESSED") << name << " " << z["review_reasons"].as_text();
    auto ex = db::get_extraction(*conn, z["id"].as_int());
    ASSERT_TRUE(ex) << name;
    EXPECT_EQ(ex->document_type, models::DocumentType::BANK_DOCUMENT) << name;
  }
  // One booking comes from the camt file. The booking in the other statement must not appear while
  // its account is missing.
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM buchungen").as_int(), 1);
  EXPECT_EQ(conn->scalar("SELECT document_id FROM auszuege").as_int(), dokument("maerz.xml")["id"].as_int());
  // the unknown account's statement waits with its IBAN for the accounts page's question
  const auto bericht = kontoauszug::alle_einlesen(*conn, &settings);
  // Reading the statements in again reports just the April file, so the March one has found its
  // account.
  ASSERT_EQ(bericht.ohne_konto.size(), 1u);
  EXPECT_EQ(bericht.ohne_konto[0].iban, fremd);
  EXPECT_EQ(bericht.ohne_konto[0].document_id(), dokument("april.sta")["id"].as_int());
}

// A photographed till receipt goes through the same road as a PDF: read by
// Tesseract, classified, its amounts and line items stored.
TEST_F(PipelineTest, ReceiptPhotoIsReadAndStoredWithItsLineItems) {
  test::bild_schreiben(quelle / "kassenbon.jpg", test::belegfoto().bild);

  // A server of its own, because the fixture's rules would answer with the classification and
  // amounts of an invoice.
  FakeOllama bon;
  for (auto& m : FakeOllama::standard_models()) bon.add_model(m);
  FakeRule k;
  k.match_system = "You classify financial documents";
  k.response = R"({"doc_type": "receipt", "direction": "incoming", "language": "de", "confidence": 0.9})";
  bon.add_rule(k);
  Json posten = Json::array();
  // The three prices add up to the receipt's total: 2,49 + 1,19 + 6,99 = 10,67. Net and VAT stay
  // null for each item.
  for (auto [was, betrag] : {std::pair{"Brot", "2,49"}, {"Milch", "1,19"}, {"Kaffee", "6,99"}})
    posten.push_back({{"description", was}, {"quantity", "1"}, {"unit_price", betrag}, {"net_amount", nullptr},
                      {"vat_rate", nullptr}, {"vat_amount", nullptr}, {"gross_amount", betrag}});
  Json ex = {{"document_date", "12.03.2024"}, {"invoice_number", "4711"}, {"supplier", "MARKTHALLE NORD"},
             {"customer", nullptr}, {"description", "Lebensmittel"}, {"net_amount", nullptr},
             {"vat_amount", nullptr}, {"gross_amount", "10,67"}, {"vat_rate", nullptr}, {"currency", "EUR"},
             {"payment_due_date", nullptr}, {"payment_date", "12.03.2024"}, {"iban", nullptr},
             {"tax_number", nullptr}, {"company_registration_number", nullptr}, {"country", "DE"},
             {"line_items", posten}};
  FakeRule e;
  e.match_system = "You extract structured fields";
  e.response = ex.dump();
  bon.add_rule(e);
  bon.start();

  auto client = client_fuer(bon);
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle});
  EXPECT_EQ(summary.total_handled(), 1);
  EXPECT_TRUE(summary.errors.empty());

  auto foto = dokument("kassenbon.jpg");
  // Whether the receipt ends as processed or on review is left open. It must merely not be waiting
  // any more.
  EXPECT_NE(foto["status"].as_text(), "PENDING");
  EXPECT_EQ(foto["kategorie"].as_text(), "BELEG");
  // The text comes from the image itself, so this word shows that character recognition took place
  // and not just the model's prepared answer.
  EXPECT_NE(foto["ocr_text"].as_text().find("MARKTHALLE"), std::string::npos) << foto["ocr_text"].as_text();
  auto gespeichert = db::get_extraction(*conn, foto["id"].as_int());
  ASSERT_TRUE(gespeichert);
  EXPECT_EQ(gespeichert->document_type, models::DocumentType::RECEIPT);
  // 10,67 becomes 1067 cents.
  EXPECT_EQ(db::to_cents(gespeichert->gross_amount), 1067);
  EXPECT_EQ(gespeichert->line_items.size(), 3u);
}

TEST_F(PipelineTest, ARecordMadeAFinanceDocumentByHandIsReadAgainForReview) {
  // A letter without amounts, so the first run files it as a record and stores no extraction.
  test::pdf_mit_text(quelle / "brief.pdf",
                     {{"Sehr geehrte Damen und Herren,", "anbei die Unterlagen zu Ihrer Bestellung.",
                       "Mit freundlichen Grüßen", "Ihre Hausverwaltung"}});
  auto client = client_fuer(server);
  process(*conn, settings, *client, std::vector<fs::path>{quelle});
  const auto id = dokument("brief.pdf")["id"].as_int();
  ASSERT_EQ(dokument("brief.pdf")["kategorie"].as_text(), "UNTERLAGE");

  // The change by hand reports that a new reading is due, because the document has not been
  // through the finance road yet.
  EXPECT_TRUE(kategorie::setze_hand(*conn, nullptr, id, "BELEG").neu_lesen);
  // The folder holds nothing new. The one document handled is the one that was put back to be read
  // again.
  auto zweiter = process(*conn, settings, *client, std::vector<fs::path>{quelle});
  EXPECT_EQ(zweiter.total_handled(), 1);
  auto brief = dokument("brief.pdf");
  // The model's answer alone would allow a finished status, but the changed category is itself a
  // reason for review.
  EXPECT_EQ(brief["status"].as_text(), "NEEDS_REVIEW");
  EXPECT_EQ(brief["kategorie"].as_text(), "BELEG");  // the hand choice survives the reading
  EXPECT_EQ(brief["kategorie_quelle"].as_text(), "HAND");
  EXPECT_NE(brief["review_reasons"].as_text().find("kategorie_gewechselt"), std::string::npos)
      << brief["review_reasons"].as_text();
}

TEST_F(PipelineTest, FilesAreReadAheadInWorkerProcesses) {
  // The environment variable takes precedence over the folder compiled into the test, so the
  // binaries can be run from another place.
  const char* b = std::getenv("FENDREL_TEST_BINARY_DIR");
  ocr::arbeiterprogramm_setzen(fs::path(b ? b : FENDREL_TEST_BINARY_DIR) / "tests" / "vorlauf_arbeiter");
  // Two workers for two files, so that the reading is done outside this process.
  settings.processing.set_ocr_workers(2);
  settings.company.set_names({"Anna Beispiel"});
  test::pdf_mit_text(quelle / "a_rechnung.pdf", rechnungsseite("RE-2024-002"));
  { std::ofstream(quelle / "c_kaputt.pdf") << "%PDF-1.4\nkein echtes pdf\n"; }
  auto client = client_fuer(server);
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle});
  // The worker program is a setting of the whole process. Without this reset later tests would go
  // on using it.
  ocr::arbeiterprogramm_setzen(std::nullopt);

  EXPECT_EQ(summary.total_handled(), 2);
  auto rechnung = dokument("a_rechnung.pdf");
  EXPECT_EQ(rechnung["status"].as_text(), "PROCESSED") << rechnung["review_reasons"].as_text();
  EXPECT_NE(rechnung["ocr_text"].as_text().find("RE-2024-002"), std::string::npos);
  // The reading failure came back from the worker with its reason code.
  auto kaputt = dokument("c_kaputt.pdf");
  EXPECT_EQ(kaputt["status"].as_text(), "NEEDS_REVIEW");
  // The list must hold the reason code and nothing else, the same outcome as when the file is read
  // in this process.
  EXPECT_EQ(Json::parse(kaputt["review_reasons"].as_text()), Json::array({"datei_defekt"}));
}

TEST_F(PipelineTest, AFileNameThatIsNotUtf8IsCarriedByteForByte) {
  const char* b = std::getenv("FENDREL_TEST_BINARY_DIR");
  ocr::arbeiterprogramm_setzen(fs::path(b ? b : FENDREL_TEST_BINARY_DIR) / "tests" / "vorlauf_arbeiter");
  settings.processing.set_ocr_workers(2);
  // The single byte fc is "ü" in Latin-1 and is not valid UTF-8. The escape ends by itself, since
  // the following "l" is not a hexadecimal digit.
  const std::string latin1 = "Rechnung_M\xfcller.pdf";
  test::pdf_mit_text(quelle / latin1, rechnungsseite("RE-2024-010"));
  test::pdf_mit_text(quelle / "a.pdf", rechnungsseite("RE-2024-011"));
  test::pdf_mit_text(quelle / "z.pdf", rechnungsseite("RE-2024-012"));
  std::vector<std::string> gezeigt;
  auto client = client_fuer(server);
  // The payloads may contain the raw name, so they are turned into text with util::dumps, which
  // copes with invalid bytes.
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         [&](const std::string& e, const Json& p) { gezeigt.push_back(util::dumps(p) + e); });
  ocr::arbeiterprogramm_setzen(std::nullopt);

  EXPECT_EQ(summary.total_handled(), 3) << util::dumps(summary.as_dict());
  EXPECT_EQ(util::dumps(summary.as_dict()).find("Error"), std::string::npos);
  // Compares the full path byte for byte, so a name that was altered on its way into the database
  // would not be found.
  auto z = conn->query_one("SELECT * FROM documents WHERE original_path = ?", {(quelle / latin1).string()});
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)["original_path"].as_text(), (quelle / latin1).string());
  EXPECT_NE((*z)["ocr_text"].as_text().find("RE-2024-010"), std::string::npos);
  EXPECT_NE((*z)["status"].as_text(), "PENDING");
  // The stored path leads to an existing copy, so the odd byte did no harm on the way into the
  // store either.
  EXPECT_TRUE(fs::exists(store::resolve_stored(settings.data_dir, (*z)["stored_path"].as_text())));
  for (const char* n : {"a.pdf", "z.pdf"}) EXPECT_NE(dokument(n)["status"].as_text(), "PENDING") << n;
  // What a person sees names the file with a replacement character.
  bool ersetzt = false;
  // One event with the replacement is enough. The pattern looks for a backslash followed by ufffd,
  // because util::dumps writes the character as an escape.
  for (const auto& g : gezeigt) ersetzt |= g.find("Rechnung_M\\ufffdller.pdf") != std::string::npos;
  EXPECT_TRUE(ersetzt);
}

TEST_F(PipelineTest, ADatabaseDeletedDuringTheRunEndsTheRunAsAFailure) {
  test::pdf_mit_text(quelle / "a.pdf", rechnungsseite("RE-1"));
  test::pdf_mit_text(quelle / "b.pdf", rechnungsseite("RE-2"));
  auto client = client_fuer(server);
  // Deletes the database file while the run still has it open. On POSIX systems an open file stays
  // usable after its name is gone, so a run that did not check would go on writing results that
  // nobody can find.
  auto weg = [&](const std::string& e, const Json&) {
    if (e == "document_done") fs::remove(settings.db_path());
  };
  // The run must end with an exception and not carry on with the next document or return a
  // summary.
  EXPECT_THROW(process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt, weg), db::DbFehler);
}

TEST_F(PipelineTest, AfterAKilledRunMissingSidecarsAreWrittenAndStaleCopiesGo) {
  // Entered directly in the database, with neither a stored file nor a sidecar. This is the state
  // of a run that ended between the database entry and the sidecar.
  auto id = db::register_document(*conn, "sha-x", "x.pdf", "dokumente/_eingang/1a2b3c4d_x.pdf", "/q/x.pdf", 1,
                                  "2024-01-01T00:00:00");
  db::set_status(*conn, id, models::DocumentStatus::NEEDS_REVIEW, {"betrag_unklar"});
  conn->commit();
  const auto eingang = settings.data_dir / "dokumente" / "_eingang";
  fs::create_directories(eingang);
  const auto kopie = eingang / "1a2b3c4d_y.pdf.999999-0.tmp";
  { std::ofstream(kopie) << "halb"; }
  // Dated back by an hour, so the copy counts as left over and not as one still being written.
  fs::last_write_time(kopie, fs::file_time_type::clock::now() - std::chrono::hours(1));

  auto client = client_fuer(server);
  // An empty folder list and no pending document: the tidying has to happen although there is
  // nothing to read.
  process(*conn, settings, *client, std::vector<fs::path>{});
  // The sidecar takes the name of the stored copy with the ending .md, so 1a2b3c4d_x.pdf gets
  // 1a2b3c4d_x.md.
  EXPECT_TRUE(fs::exists(eingang / "1a2b3c4d_x.md"));
  EXPECT_FALSE(fs::exists(kopie));
}

// Real till receipts (cropped scans and whole scanner beds) through the
// whole road with the read-ahead pool at its default size: the total printed
// on each receipt must be in the text stored for it. The file names carry
// the totals in cents ("..._02423.jpg": 24,23).
TEST_F(PipelineTest, RealReceiptScansKeepTheirTotalsInTheRecognisedText) {
  const fs::path belege = fs::path(FENDREL_FIXTURES_DIR) / "receipts";
  std::vector<fs::path> bilder;
  for (const char* teil : {"cropped", "uncropped"}) {
    // With the error code a missing folder adds no images instead of throwing, and the check below
    // can skip the test.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(belege / teil, ec))
      if (e.path().extension() == ".jpg") bilder.push_back(e.path());
  }
  if (bilder.empty()) GTEST_SKIP() << "no receipt scans in " << belege << " (fixtures absent)";
  // Directory order is unspecified; sorting makes the report comparable between runs.
  std::sort(bilder.begin(), bilder.end());
  // Both folders are copied into one. copy_file throws when the target exists, so a name may not
  // occur in both.
  for (const auto& b : bilder) fs::copy_file(b, quelle / b.filename());

  const char* bin = std::getenv("FENDREL_TEST_BINARY_DIR");
  ocr::arbeiterprogramm_setzen(fs::path(bin ? bin : FENDREL_TEST_BINARY_DIR) / "tests" / "vorlauf_arbeiter");
  auto client = client_fuer(server);
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle});
  ocr::arbeiterprogramm_setzen(std::nullopt);
  EXPECT_EQ(summary.total_handled(), static_cast<std::int64_t>(bilder.size()));

  std::size_t gefunden = 0;
  std::string bericht;
  for (const auto& b : bilder) {
    const std::string stamm = b.stem().string();
    // The digits after the last underscore are the total in cents. "_02423" gives 2423, then 24
    // for the euros and 23 for the rest. stol reads in base ten, so the leading zero has no
    // effect.
    const long cent = std::stol(stamm.substr(stamm.rfind('_') + 1));
    const std::string euro = std::to_string(cent / 100);
    // Restores the zero that the remainder loses: 2405 gives 5, which has to be searched as "05".
    const std::string rest = (cent % 100 < 10 ? "0" : "") + std::to_string(cent % 100);
    // Accepts a comma or a point with an optional blank on either side, as recognised text often
    // has them. The guards at both ends keep 24,23 from being found inside 124,23 or 24,235.
    const util::Regex summe("(?<![0-9])" + euro + " ?[,.] ?" + rest + "(?![0-9])");
    auto doc = dokument(b.filename().string());
    // A document without text counts as a missing total and does not break off the loop.
    const std::string text = doc["ocr_text"].is_null() ? "" : doc["ocr_text"].as_text();
    const bool da = summe.search(text).has_value();
    gefunden += da ? 1 : 0;
    bericht += (da ? "  found   " : "  missing ") + b.filename().string() + " " +
               doc["status"].as_text() + " " + doc["review_reasons"].as_text() + "\n";
    // Checked for each receipt, unlike the totals: none may carry the reason ocr_zeit.
    EXPECT_EQ(Json::parse(doc["review_reasons"].as_text()).dump().find("ocr_zeit"), std::string::npos)
        << b.filename();
  }
  // A lower bound and not the full number, because recognition may miss a total. The report names
  // the receipts that were missed.
  EXPECT_GE(gefunden, 12u) << bericht;
  std::cout << "totals found: " << gefunden << " of " << bilder.size() << "\n" << bericht;
}

TEST_F(PipelineTest, ModelServiceStoppingLeavesNextDocumentPendingWithItsText) {
  test::pdf_mit_text(quelle / "a.pdf", rechnungsseite("RE-1"));
  test::pdf_mit_text(quelle / "b.pdf", rechnungsseite("RE-2"));
  test::pdf_mit_text(quelle / "c.pdf", rechnungsseite("RE-3"));
  auto client = client_fuer(server);
  bool gesehen_b = false;
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         [&](const std::string& e, const Json& p) {
                           // The server goes down between two documents. The text of b.pdf can
                           // still be read, and the first model request for it then fails.
                           if (e == "document_done" && p["file_name"] == "a.pdf") server.stop();
                           if (e == "document_done" && p["file_name"] == "b.pdf") gesehen_b = true;
                         });
  EXPECT_FALSE(gesehen_b);  // no document_done for the document the model failed on
  EXPECT_EQ(summary.total_handled(), 1);
  // The outage is reported once, not once for every document still waiting.
  ASSERT_EQ(summary.errors.size(), 1u);
  auto b = dokument("b.pdf");
  EXPECT_EQ(b["status"].as_text(), "PENDING");
  // An outage of the service does not use up one of the document's attempts. Compare the missing
  // stored copy in a later test, which does.
  EXPECT_EQ(b["attempt_count"].as_int(), 0);
  EXPECT_NE(b["ocr_text"].as_text().find("RE-2"), std::string::npos);  // the text is kept
  EXPECT_TRUE(dokument("c.pdf")["ocr_text"].is_null());                 // not begun

  // The next run goes on from there.
  FakeOllama wieder;
  // A new server with an address of its own, so the next run also needs a new client.
  for (auto& m : FakeOllama::standard_models()) wieder.add_model(m);
  regeln(wieder, 0);
  wieder.start();
  auto client2 = client_fuer(wieder);
  // No folder is given; the two documents come from the database, where they are still pending.
  auto weiter = process(*conn, settings, *client2, std::vector<fs::path>{});
  EXPECT_EQ(weiter.total_handled(), 2);
  EXPECT_NE(dokument("b.pdf")["status"].as_text(), "PENDING");
  EXPECT_NE(dokument("c.pdf")["status"].as_text(), "PENDING");
}

TEST_F(PipelineTest, StopsBeforeTouchingAnythingWhenModelsMissOrStopIsRequested) {
  test::pdf_mit_text(quelle / "a.pdf", rechnungsseite("RE-1"));
  // One of the models the settings ask for disappears, while the service itself still answers.
  server.remove_model("qwen3:4b");
  auto client = client_fuer(server);
  EXPECT_THROW(process(*conn, settings, *client, std::vector<fs::path>{quelle}), llm::LlmError);
  // The document is registered in spite of the exception, so the intake comes before the check of
  // the models. Its text is still null, so no reading had begun.
  EXPECT_EQ(dokument("a.pdf")["status"].as_text(), "PENDING");
  EXPECT_TRUE(dokument("a.pdf")["ocr_text"].is_null());

  // The model is still missing, yet the exception is the one for the stop request, so that request
  // is checked before the models. The reset has to follow at once, or the consent check below
  // would not be reached.
  beenden::anfordern(true);
  EXPECT_THROW(process(*conn, settings, *client, std::vector<fs::path>{}), beenden::Angehalten);
  beenden::anfordern(false);

  // An empty consent counts as none. This exception, too, comes ahead of the one for the missing
  // model.
  settings.datenschutz.set_zustimmung("");
  EXPECT_THROW(process(*conn, settings, *client, std::vector<fs::path>{}), zustimmung::ZustimmungFehlt);
}

TEST_F(PipelineTest, WhatTheCallbackRaisesLeavesTheRunBetweenDocuments) {
  test::pdf_mit_text(quelle / "a.pdf", rechnungsseite("RE-1"));
  test::pdf_mit_text(quelle / "b.pdf", rechnungsseite("RE-2"));
  auto client = client_fuer(server);
  // Not derived from std::exception, so a handler for the errors of single documents cannot
  // swallow it.
  struct Halt {};
  EXPECT_THROW(process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                       [&](const std::string& e, const Json& p) {
                         // "document" is sent before the work on that document starts. Leaving
                         // here keeps a.pdf complete and b.pdf untouched.
                         if (e == "document" && p["file_name"] == "b.pdf") throw Halt{};
                       }),
               Halt);
  EXPECT_NE(dokument("a.pdf")["status"].as_text(), "PENDING");
  EXPECT_EQ(dokument("b.pdf")["status"].as_text(), "PENDING");
  EXPECT_TRUE(dokument("b.pdf")["ocr_text"].is_null());
}

TEST_F(PipelineTest, FailureOfOneDocumentMarksItFailedAndTheRunGoesOn) {
  test::pdf_mit_text(quelle / "a.pdf", rechnungsseite("RE-1"));
  test::pdf_mit_text(quelle / "b.pdf", rechnungsseite("RE-2"));
  auto client = client_fuer(server);
  // intake only (the callback leaves at "start"), then the stored copy of a.pdf goes missing
  struct Halt {};
  EXPECT_THROW(process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                       [](const std::string& e, const Json&) {
                         if (e == "start") throw Halt{};
                       }),
               Halt);
  auto a = dokument("a.pdf");
  ASSERT_EQ(a["status"].as_text(), "PENDING");
  {
    // Removes the copy in the store and not the source file. The run reads from the store, so the
    // intact source does not help.
    fs::remove(store::resolve_stored(settings.data_dir, a["stored_path"].as_text()));
    auto summary = process(*conn, settings, *client, std::vector<fs::path>{});
    EXPECT_EQ(summary.failed, 1);
    auto nach = dokument("a.pdf");
    EXPECT_EQ(nach["status"].as_text(), "FAILED");
    // A failure that belongs to the document itself counts as an attempt.
    EXPECT_EQ(nach["attempt_count"].as_int(), 1);
    EXPECT_NE(nach["error"].as_text().find("Dokument fehlt im Store: "), std::string::npos);
    // b.pdf comes after the failed document and must have been worked on all the same.
    EXPECT_NE(dokument("b.pdf")["status"].as_text(), "PENDING");
  }
}

// How the run grows, shrinks and ends between documents: re-scans, limits,
// deferrals and a withdrawn consent.
class LaufTest : public PipelineTest {
 protected:
  // The number contains the file name, so no two files have the same text and none is skipped as
  // already known.
  void belege(const std::vector<std::string>& namen) {
    for (const auto& n : namen) test::pdf_mit_text(quelle / n, rechnungsseite("RE-" + n));
  }
  // The returned callback holds this, so it must not outlive the test. It appends to events, and a
  // test that checks a later run on its own has to clear the list first.
  Progress aufzeichnen() {
    return [this](const std::string& e, const Json& p) { events.emplace_back(e, p); };
  }
  // The order in which documents were begun, taken from the "document" events. One that was begun
  // and not finished is included.
  std::vector<std::string> dateien_in_folge() const {
    std::vector<std::string> out;
    for (const auto& [e, p] : events)
      if (e == "document") out.push_back(p["file_name"].get<std::string>());
    return out;
  }
  std::vector<Json> ereignisse(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(LaufTest, NothingToDoSendsNoEventAndAnEmptyFolderListTakesNothingIn) {
  belege({"a.pdf"});
  settings.paths.set_inbox({quelle.string()});
  auto client = client_fuer(server);
  // An empty list means no source at all, even though an inbox with a waiting file is configured.
  // A missing list, as in the second call, means the inbox.
  auto leer = process(*conn, settings, *client, std::vector<fs::path>{}, false, std::nullopt, aufzeichnen());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(leer.as_dict()["scanned_new"], 0);
  EXPECT_EQ(leer.total_handled(), 0);
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM documents").as_int(), 0);

  // Without folders the configured inbox is the source.
  auto voll = process(*conn, settings, *client, std::nullopt, false, std::nullopt, aufzeichnen());
  EXPECT_EQ(voll.scanned_new, 1);
  EXPECT_EQ(voll.total_handled(), 1);
}

TEST_F(LaufTest, ARescanWhenNothingWaitsTakesTheNewFiles) {
  auto client = client_fuer(server);
  int gefragt = 0;
  // The last argument is asked for new files during the run and returns true when there are some.
  // Here the first question creates two files and later ones answer no, otherwise the run would
  // not come to an end.
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         aufzeichnen(), std::nullopt, [&] {
                           if (++gefragt > 1) return false;
                           belege({"a.pdf", "b.pdf"});
                           return true;
                         });
  EXPECT_EQ(summary.scanned_new, 2);
  EXPECT_EQ(summary.total_handled(), 2);
  // The folder was empty when the run began, so "start" has to wait for the re-scan and then
  // carries the full total of 2.
  ASSERT_EQ(ereignisse("start").size(), 1u);
  EXPECT_EQ(ereignisse("start")[0]["total"], 2);
  EXPECT_EQ(ereignisse("nachschau").size(), 2u);  // the re-scan's per-file events under their own name
  EXPECT_EQ(ereignisse("aufnahme").size(), 0u);   // the first intake saw an empty folder
  EXPECT_EQ(events.back().first, "done");
}

TEST_F(LaufTest, AFileFoundDuringTheRunIsWorkedOnInASecondPass) {
  belege({"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"});
  auto client = client_fuer(server);
  bool neu_gelegt = false;
  // Places the new file once, at the moment when exactly two of the five documents are done. The
  // flag keeps later questions from adding it again.
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         aufzeichnen(), std::nullopt, [&] {
                           if (neu_gelegt || ereignisse("document_done").size() != 2) return false;
                           neu_gelegt = true;
                           belege({"f.pdf"});
                           return true;
                         });
  EXPECT_EQ(summary.total_handled(), 6);
  // The late file is worked on after the five that were already waiting, not in between.
  EXPECT_EQ(dateien_in_folge(), (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf", "f.pdf"}));
  auto nachschub = ereignisse("nachschub");
  ASSERT_FALSE(nachschub.empty());
  // The total grows from 5 to 6 while the number done stays at 2, so a progress display can adjust
  // without starting over.
  EXPECT_EQ(nachschub[0], (Json{{"total", 6}, {"done", 2}}));
  EXPECT_EQ(ereignisse("document_done").back()["total"], 6);
}

TEST_F(LaufTest, ALimitWorksExactlyThatManyAndRescansAddNoWork) {
  std::vector<std::string> namen;
  for (int i = 0; i < 10; ++i) namen.push_back("r" + std::to_string(i) + ".pdf");
  belege(namen);
  auto client = client_fuer(server);
  bool neu_gelegt = false;
  // The limit of 3 applies to the ten files below and also to what the re-scan finds.
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, 3, aufzeichnen(),
                         std::nullopt, [&] {
                           if (neu_gelegt) return false;
                           neu_gelegt = true;
                           belege({"spaet.pdf"});
                           return true;
                         });
  EXPECT_EQ(summary.total_handled(), 3);
  // Ten files from the first intake and the late one.
  EXPECT_EQ(summary.scanned_new, 11);  // the re-scan still registered the late file
  // 11 registered minus 3 worked on leaves 8.
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM documents WHERE status = 'PENDING'").as_int(), 8);
  // The limit is already covered by known documents, so the late file does not raise the total.
  EXPECT_TRUE(ereignisse("nachschub").empty());
  // the progress ends complete: every document counted in was worked on
  EXPECT_EQ(ereignisse("document_done").back(), (Json{{"done", 3}, {"total", 3}, {"file_name", "r2.pdf"},
                                                      {"doc_id", dokument("r2.pdf")["id"].as_int()}}));
}

TEST_F(LaufTest, ADocumentDeferredDuringTheRunIsPassedOver) {
  belege({"a.pdf", "b.pdf", "c.pdf"});
  auto client = client_fuer(server);
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         [&](const std::string& e, const Json& p) {
                           events.emplace_back(e, p);
                           if (e == "document_done" && p["file_name"] == "a.pdf") {
                             // A second connection plays the part of another program working on
                             // the same database. Its changes become visible to the run with the
                             // commit.
                             auto andere = db::connect(settings.db_path());
                             // The decision has to be inserted first: last_insert_rowid() in the
                             // following update takes its id. Both statements must go through the
                             // same connection, since that value is kept per connection.
                             andere.execute(
                                 "INSERT INTO warteschlangen_entscheidungen (geraet, pfad, anzahl, dokumente) "
                                 "VALUES ('', '/q', 1, '[]')");
                             andere.execute("UPDATE documents SET zurueckgestellt = last_insert_rowid() "
                                            "WHERE file_name = 'c.pdf'");
                             andere.commit();
                           }
                         });
  EXPECT_EQ(summary.total_handled(), 2);
  EXPECT_EQ(dateien_in_folge(), (std::vector<std::string>{"a.pdf", "b.pdf"}));
  ASSERT_EQ(ereignisse("zurueckgestellt").size(), 1u);
  // The total drops from 3 to 2 when c.pdf is taken out, so the run still ends with all counted
  // documents done.
  EXPECT_EQ(ereignisse("zurueckgestellt")[0], (Json{{"total", 2}, {"done", 2}}));
  // Deferred documents stay pending and are not marked as failed or finished.
  EXPECT_EQ(dokument("c.pdf")["status"].as_text(), "PENDING");
  EXPECT_EQ(events.back().first, "done");
}

TEST_F(LaufTest, AWithdrawnConsentStopsBeforeTheNextDocument) {
  belege({"a.pdf", "b.pdf"});
  auto client = client_fuer(server);
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         [&](const std::string& e, const Json& p) {
                           events.emplace_back(e, p);
                           // Withdraws the consent in the config file while the settings passed to
                           // process still contain it. The run can notice this only by looking at
                           // the file again between documents.
                           if (e == "document_done")
                             std::ofstream(settings.config_path()) << "[datenschutz]\nzustimmung = \"\"\nfassung = 1\n";
                         });
  EXPECT_EQ(dateien_in_folge(), std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(dokument("b.pdf")["status"].as_text(), "PENDING");
  // The withdrawal ends the run in an orderly way, with a note and a final "done" event. A consent
  // missing from the outset throws instead.
  EXPECT_EQ(summary.notes.back(), "Zustimmung widerrufen, Verarbeitung angehalten.");
  EXPECT_EQ(events.back().first, "done");
}

// Amounts that do not add up are read a second time with a hint; the second
// reading is kept only when it has fewer amount errors.
TEST(Nachlesen, SecondReadingWinsOnlyWithFewerAmountErrors) {
  // The net amount of the second answer and the net amount that must be stored in the end, in
  // cents.
  struct Fall {
    const char* zweit_netto;
    std::int64_t erwartet_netto_cents;
  };
  // The first reading says 90,00, and 90,00 + 19,00 is not 119,00. A second reading of 100,00 adds
  // up and replaces it. One of 80,00 is just as wrong, so the first is kept and 9000 cents are
  // stored.
  for (const auto& fall : {Fall{"100,00", 10000}, Fall{"80,00", 9000}}) {
    SCOPED_TRACE(fall.zweit_netto);
    quellumfang::OhneRuhezeit ruhe;
    beenden::anfordern(false);
    // Folder, database and server are created anew for each case, so the second case does not meet
    // the document of the first.
    test::TempDir dir;
    config::Settings settings;
    settings.data_dir = dir / "daten";
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    settings.processing.set_suggest_tags(false);
    fs::create_directories(settings.data_dir);
    auto conn = db::connect(settings.db_path());
    fendrel::migrationsdienste::migrate(conn);
    fs::create_directories(dir / "q");
    test::pdf_mit_text(dir / "q" / "r.pdf", rechnungsseite("RE-9"));

    // Changes the net amount and drops the line items, which leaves the totals as the one place
    // where the amounts can contradict each other.
    auto mit_netto = [](const char* netto) {
      auto j = Json::parse(extraktion("RE-9"));
      j["net_amount"] = netto;
      j["line_items"] = Json::array();
      return j.dump();
    };
    FakeOllama s;
    for (auto& m : FakeOllama::standard_models()) s.add_model(m);
    FakeRule k;
    k.match_system = "You classify financial documents";
    k.response = KLASSE;
    s.add_rule(k);
    FakeRule zweit;
    // Matches only when the hint follows the usual instruction; [\s\S] also covers line breaks.
    // The plain rule below matches this request as well, so the special rule has to be added
    // first.
    zweit.match_system = "You extract structured fields[\\s\\S]*did not add up";
    zweit.response = mit_netto(fall.zweit_netto);
    s.add_rule(zweit);
    FakeRule erst;
    erst.match_system = "You extract structured fields";
    erst.response = mit_netto("90,00");
    s.add_rule(erst);
    s.start();
    llm::ClientOptions o;
    o.base_url = s.base_url();
    llm::OllamaClient client(o);

    process(conn, settings, client, std::vector<fs::path>{dir / "q"});
    // The database is new and receives one file, so its document has id 1.
    auto ex = db::get_extraction(conn, 1);
    ASSERT_TRUE(ex);
    EXPECT_EQ(db::to_cents(ex->net_amount), fall.erwartet_netto_cents);
    int extraktionen = 0;
    for (const auto& r : s.requests())
      if (r.body.dump().find("You extract structured fields") != std::string::npos) ++extraktionen;
    // One first reading and one repetition. Even when the second answer does not add up either,
    // there is no third.
    EXPECT_EQ(extraktionen, 2);
  }
}

TEST_F(LaufTest, AnUnusableModelAnswerPutsTheDocumentOnReviewAndTheRunGoesOn) {
  belege({"a.pdf"});
  FakeOllama wirr;
  for (auto& m : FakeOllama::standard_models()) wirr.add_model(m);
  FakeRule k;
  k.match_system = "You classify financial documents";
  k.response = KLASSE;
  wirr.add_rule(k);
  FakeRule e;
  e.match_system = "You extract structured fields";
  // An answer that cannot be parsed, although the service itself works. That separates this case
  // from an outage, which would leave the document pending.
  e.response = "das ist kein JSON";
  wirr.add_rule(e);
  wirr.start();
  auto client = client_fuer(wirr);
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                         aufzeichnen());
  // The document goes to a person and is not counted as failed; the summary lists no error.
  EXPECT_EQ(summary.needs_review, 1);
  EXPECT_TRUE(summary.errors.empty());
  auto a = dokument("a.pdf");
  EXPECT_EQ(a["status"].as_text(), "NEEDS_REVIEW");
  EXPECT_EQ(Json::parse(a["review_reasons"].as_text()), Json::array({"llm_invalid_output"}));
  // Nothing may be stored from an answer that could not be read.
  EXPECT_FALSE(db::get_extraction(*conn, a["id"].as_int()));
  EXPECT_EQ(ereignisse("document_done").size(), 1u);
}

TEST_F(LaufTest, AFailedDocumentIsRetriedUntilItsAttemptsAreUsedUp) {
  belege({"a.pdf"});
  // With a limit of two the loop below uses up exactly the attempts allowed.
  settings.processing.set_max_attempts(2);
  auto client = client_fuer(server);
  // intake only, then the stored copy goes missing
  struct Halt {};
  EXPECT_THROW(process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt,
                       [](const std::string& e, const Json&) {
                         if (e == "start") throw Halt{};
                       }),
               Halt);
  // The stored copy stays missing, so each further run fails at the same place.
  fs::remove(store::resolve_stored(settings.data_dir, dokument("a.pdf")["stored_path"].as_text()));
  for (int versuch = 1; versuch <= 2; ++versuch) {
    // No folder is needed: a failed document with attempts left is picked up again from the
    // database.
    auto summary = process(*conn, settings, *client, std::vector<fs::path>{});
    EXPECT_EQ(summary.failed, 1) << versuch;
    EXPECT_EQ(dokument("a.pdf")["attempt_count"].as_int(), versuch);
  }
  events.clear();
  // With the attempts used up the document is no longer selected. The run then has nothing to do
  // and sends no event at all.
  auto danach = process(*conn, settings, *client, std::vector<fs::path>{}, false, std::nullopt, aufzeichnen());
  EXPECT_EQ(danach.total_handled(), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(dokument("a.pdf")["status"].as_text(), "FAILED");
}

TEST_F(LaufTest, DocumentsWithoutAFileKindGetItBeforeTheWork) {
  belege({"a.pdf"});
  auto client = client_fuer(server);
  process(*conn, settings, *client, std::vector<fs::path>{quelle});
  // an older stock: the kind was never set
  conn->execute("UPDATE documents SET datei_art = NULL");
  conn->commit();
  // The document is already finished and nothing is waiting, yet the run has to fill in the
  // missing kind and say so in a note.
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{});
  EXPECT_EQ(summary.notes,
            std::vector<std::string>{"1 Dateien nach Art eingeteilt, davon 1 mit Aufnahmedatum aus der Datei."});
  EXPECT_EQ(dokument("a.pdf")["datei_art"].as_text(), "dokument");
}

TEST_F(LaufTest, AReEvaluationMarksNoDuplicatesAndPassesNothingOverInItsFirstPass) {
  test::pdf_mit_text(quelle / "a.pdf", rechnungsseite("RE-7"));
  // The additional line changes the bytes, so the intake does not skip b.pdf as a known file. The
  // invoice data stay the same, which is what makes it a probable duplicate.
  auto zweite_seite = rechnungsseite("RE-7");
  zweite_seite[0].push_back("Kopie");
  test::pdf_mit_text(quelle / "b.pdf", zweite_seite);
  auto client = client_fuer(server);
  process(*conn, settings, *client, std::vector<fs::path>{quelle});
  // a normal run marks the second copy of the same invoice
  const auto a_id = dokument("a.pdf")["id"].as_int();
  EXPECT_EQ(dokument("b.pdf")["duplicate_of"].as_int(), a_id);
  EXPECT_NE(dokument("b.pdf")["review_reasons"].as_text().find("probable_duplicate"), std::string::npos);

  conn->execute("UPDATE documents SET duplicate_of = NULL");
  conn->execute(
      "INSERT INTO warteschlangen_entscheidungen (geraet, pfad, anzahl, dokumente) VALUES ('', '/q', 2, '[]')");
  // Must follow the insert directly, since last_insert_rowid() refers to the latest insert on this
  // connection. Both documents are now deferred.
  conn->execute("UPDATE documents SET zurueckgestellt = last_insert_rowid()");
  conn->commit();
  // With re-evaluation switched on, finished documents are read again and the deferral does not
  // hold them back, so both are handled.
  auto summary = process(*conn, settings, *client, std::vector<fs::path>{}, true, std::nullopt, aufzeichnen());
  EXPECT_EQ(summary.total_handled(), 2);
  EXPECT_TRUE(ereignisse("zurueckgestellt").empty());
  // The mark was removed by hand above. The new reading sees the same two invoices and must not
  // set it again.
  EXPECT_TRUE(dokument("b.pdf")["duplicate_of"].is_null());
  EXPECT_EQ(dokument("b.pdf")["review_reasons"].as_text().find("probable_duplicate"), std::string::npos);
}

TEST(ProcessSummaryTest, DictionaryFormKeepsTwentyNotesAndErrors) {
  ProcessSummary s;
  // More entries than the dictionary form keeps, 25 notes and 30 errors, so that both lists have
  // to be cut.
  for (int i = 0; i < 25; ++i) s.notes.push_back("n" + std::to_string(i));
  for (int i = 0; i < 30; ++i) s.errors.push_back("e" + std::to_string(i));
  s.processed = 2;
  s.zu_frisch = 4;
  auto d = s.as_dict();
  EXPECT_EQ(d["notes"].size(), 20u);
  EXPECT_EQ(d["errors"].size(), 20u);
  // Counts the errors before the cut, so the reader can tell that 10 of the 30 are not shown.
  EXPECT_EQ(d["error_count"], 30);
  // The value was set to 4 above, so its absence here is deliberate and not due to a zero being
  // left out.
  EXPECT_FALSE(d.contains("zu_frisch"));
  EXPECT_EQ(d.dump(),
            Json::parse(d.dump()).dump());  // plain JSON
  std::vector<std::string> schluessel;
  for (auto& [k, v] : d.items()) schluessel.push_back(k);
  // Vectors compare in order, so this also fixes the sequence of the keys.
  EXPECT_EQ(schluessel, (std::vector<std::string>{"scanned_new", "skipped_known", "processed", "needs_review",
                                                   "failed", "ohne_modell", "notes", "errors", "error_count"}));
}

// The run killed with SIGKILL in the middle loses nothing.
TEST_F(PipelineTest, KilledRunLeavesEveryDocumentCompleteOrPending) {
  server.stop();
  FakeOllama langsam;
  for (auto& m : FakeOllama::standard_models()) langsam.add_model(m);
  // The delay of 150 milliseconds per extraction leaves time to hit the run between two results.
  regeln(langsam, 150);
  langsam.start();
  std::map<std::string, std::string> hashes;
  for (int i = 0; i < 8; ++i) {
    auto name = "r" + std::to_string(i) + ".pdf";
    test::pdf_mit_text(quelle / name, rechnungsseite("RE-" + std::to_string(i)));
    // Taken from the source before the run, to be compared with the stored copies afterwards.
    hashes[name] = util::sha256_file_hex(quelle / name);
  }
  // An SQLite connection must not be carried across a fork, so it is closed before the child is
  // created.
  conn.reset();
  fs::path exe = fs::path(FENDREL_TEST_BINARY_DIR) / "tests" / "lauf_kind";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Sends the child's standard output to nowhere, so it does not mix with the test's own.
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // The list of arguments ends with a null pointer. The cast is needed because a variadic call
    // does not convert a plain null constant to the pointer type.
    execl(exe.c_str(), exe.c_str(), settings.data_dir.c_str(), langsam.base_url().c_str(), quelle.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit leaves without running the exit handlers and output
    // buffers copied from the test process.
    _exit(127);
  }
  // Wait until two documents are finished, then kill in the middle of the third.
  bool bereit = false;
  // Asks every 20 milliseconds, at most 3000 times, which is about a minute.
  for (int i = 0; i < 3000 && !bereit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    try {
      // Opened anew for each question and read-only, so the test does not write to the child's
      // database. Early on the file or its tables may not exist yet; the resulting exception just
      // means "ask again".
      auto leser = db::connect_readonly(settings.db_path());
      bereit = leser.scalar("SELECT COUNT(*) FROM documents WHERE status <> 'PENDING'").as_int() >= 2;
    } catch (const std::exception&) {
    }
    int st = 0;
    // With WNOHANG the call returns at once while the child is running. If it returns the child's
    // id, the run is over and there is nothing left to interrupt.
    if (waitpid(pid, &st, WNOHANG) == pid) FAIL() << "child ended early";
  }
  ASSERT_TRUE(bereit);
  kill(pid, SIGKILL);
  int st = 0;
  // Collects the killed child and waits until it is really gone, before the database is opened for
  // writing. The status must show an end by signal, not a normal exit.
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));

  conn.emplace(db::connect(settings.db_path()));
  EXPECT_EQ(conn->scalar("PRAGMA quick_check").as_text(), "ok");
  auto zeilen = conn->query("SELECT * FROM documents ORDER BY id");
  // All eight are registered although only some were worked on, because the intake is finished
  // before the first document is read.
  EXPECT_EQ(zeilen.size(), 8u);
  int pending = 0;
  for (const auto& z : zeilen) {
    auto status = z["status"].as_text();
    auto id = z["id"].as_int();
    // Two states are allowed: pending without an extraction, or finished with one. A pending
    // document with an extraction, or the reverse, would mean that the two were not saved
    // together.
    if (status == "PENDING") {
      ++pending;
      EXPECT_FALSE(db::get_extraction(*conn, id)) << z["file_name"].as_text();
    } else {
      EXPECT_TRUE(status == "PROCESSED" || status == "NEEDS_REVIEW") << status;
      EXPECT_TRUE(db::get_extraction(*conn, id)) << z["file_name"].as_text();
    }
    // Checked for pending documents too: the copy in the store must be whole in either state.
    EXPECT_EQ(util::sha256_file_hex(store::resolve_stored(settings.data_dir, z["stored_path"].as_text())),
              hashes[fs::path(z["original_path"].as_text()).filename().string()]);
  }
  // Without a pending document the kill would have come too late and the checks above would prove
  // little.
  EXPECT_GE(pending, 1);

  // After a restart the run finishes the rest.
  auto client = client_fuer(langsam);
  // The same folder is given again. The files are already known, so this run only has to work off
  // what is pending.
  process(*conn, settings, *client, std::vector<fs::path>{quelle});
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM documents WHERE status = 'PENDING'").as_int(), 0);
}

TEST(BelegartTest, DecisionBeforeAndAfterTheModel) {
  const std::string brief =
      "Sehr geehrte Damen und Herren, wir bestätigen den neuen Vertrag zum ersten des Monats. Grüße";
  const std::string rechnung = "Rechnung Nr. 4711 vom 05.03.2024 Gesamtbetrag 119,00 EUR netto 100,00 USt 19,00";
  auto motiv = [] { return std::optional<std::string>("motiv"); };
  auto dokument = [] { return std::optional<std::string>("dokument"); };
  using belegart::Einordnung;
  struct Fall {
    std::string text;
    bool bild;
    belegart::Bildurteil urteil;
    bool erechnung;
    std::optional<std::string> hand;
    Einordnung erwartet;
  };
  // The rows show which rule wins. A choice by hand beats even clear invoice text, and an
  // electronic invoice counts despite its short text. With little text, an image depends on the
  // judgement and stays undecided without one, while another file is kept as a possible but
  // unreadable document. Enough text with invoice words goes on to the model as a candidate.
  std::vector<Fall> faelle = {
      {rechnung, false, {}, false, "UNTERLAGE", {std::string("UNTERLAGE"), "hand", false, false}},
      {"kurz", false, {}, true, std::nullopt, {std::string("BELEG"), "e_rechnung", false, true}},
      {"kurz 12 Zeichen", true, dokument, false, std::nullopt,
       {std::string("BELEG"), "moeglicher_beleg_unlesbar", true, false}},
      {"kurz 12 Zeichen", true, motiv, false, std::nullopt, {std::string("SONSTIGE"), "bild_motiv", false, false}},
      {"kurz 12 Zeichen", true, {}, false, std::nullopt, {std::nullopt, "einordnung_unklar", true, false}},
      {"nur dreißig Zeichen Text hier.", false, {}, false, std::nullopt,
       {std::string("BELEG"), "moeglicher_beleg_unlesbar", true, false}},
      {rechnung, false, {}, false, std::nullopt, {std::string("BELEG"), "kandidat", false, true}},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(belegart::vor_dem_modell(f.text, f.bild, f.urteil, f.erechnung, f.hand), f.erwartet) << f.text;

  // The model says "other" although the text names a total in digits, so the contradiction is
  // recorded. With the amount written as a word, as in the next check, the model's answer stands.
  EXPECT_EQ(belegart::nach_dem_modell("Gesamtbetrag 12,00 EUR", "other", std::nullopt).grund,
            "widerspruch_modell_text");
  EXPECT_EQ(belegart::nach_dem_modell("Gesamtbetrag zwölf", "other", std::nullopt).kategorie, "UNTERLAGE");
  EXPECT_EQ(belegart::nach_dem_modell("irgendwas", "receipt", std::nullopt).grund, "modell");
  // The letter has a word typical of records and none typical of invoices; both lists of words
  // have to agree on that.
  EXPECT_TRUE(belegart::hat_unterlagenwort(brief));
  EXPECT_FALSE(belegart::hat_belegwort(brief));
}

// The road hands an incoming invoice's money side to finance: a discount
// clause becomes an agreement with its deadline reminder, and an IBAN the
// supplier never used before puts the invoice on the review list.
class FinanzLaufTest : public PipelineTest {
 protected:
  void SetUp() override {
    // The base class must go first: it starts the server and opens the database that the following
    // lines build on.
    PipelineTest::SetUp();
    folgen.status_setzen = [](db::Connection& c, const config::Settings& st, std::int64_t id,
                              models::WorkflowStatus w, const std::optional<std::string>& am) {
      // Without this link a payment would be assigned but the document's workflow status would not
      // follow.
      workflow::set_status(c, st, {id}, w, am);
    };
    // Removes the extraction rule of the base class, which would answer RE-2024-001 for every
    // invoice. lesen adds one rule per invoice instead.
    server.clear_rules();
    FakeRule k;
    k.match_system = "You classify financial documents";
    k.response = KLASSE;
    server.add_rule(k);
    // the direction is not decided here: the invoice is an incoming one
    schritte.richtung = [](db::Connection&, const config::Settings&, std::int64_t, models::Extraction& ex,
                          const std::string&, const std::vector<std::int64_t>&, const models::LlmClassification&) {
      ex.document_type = models::DocumentType::INCOMING_INVOICE;
      return std::vector<std::string>{};
    };
    client = client_fuer(server);
  }
  // Reads one invoice of Muster GmbH with its number, IBAN and today's date; its id.
  std::int64_t lesen(const std::string& nummer, const std::string& iban, bool skonto = false) {
    std::string gruppiert;
    // Puts a blank before every fourth character except the first, as IBANs are printed: "DE89
    // 3704 ...". The model's answer below has the same IBAN without blanks.
    for (std::size_t i = 0; i < iban.size(); ++i) gruppiert += (i && i % 4 == 0 ? " " : "") + iban.substr(i, 1);
    std::vector<std::string> zeilen = rechnungsseite(nummer)[0];
    // Index 2 is the date line of rechnungsseite. Page and model answer must show the same date.
    zeilen[2] = "Rechnungsdatum: " + heute;
    if (skonto) zeilen.push_back("Zahlbar innerhalb von 30 Tagen netto, bei Zahlung innerhalb von 10 Tagen 2 % Skonto.");
    zeilen.push_back("IBAN: " + gruppiert);
    test::pdf_mit_text(quelle / (nummer + ".pdf"), {zeilen});
    auto j = Json::parse(extraktion(nummer));
    j["document_date"] = heute;
    j["iban"] = iban;
    FakeRule e;
    e.match_system = "You extract structured fields";
    // Ties the rule to the page with this number. The rules of earlier calls stay in place, so the
    // system prompt alone would not tell them apart.
    e.match = nummer;
    e.response = j.dump();
    server.add_rule(e);
    // The folder still contains the invoices of earlier calls, which are skipped as known. The
    // empty arguments stand for no progress callback, no selection of documents and no re-scan;
    // the last one brings in the replaced direction step.
    process(*conn, settings, *client, std::vector<fs::path>{quelle}, false, std::nullopt, {}, std::nullopt, {},
            schritte);
    return dokument(nummer + ".pdf")["id"].as_int();
  }
  std::vector<std::string> gruende(std::int64_t id) {
    return db::get_document(*conn, id)->review_reasons;
  }

  // Fixed once per test, so all its invoices carry the same date. Starting from today, a discount
  // period of ten days is still open.
  const std::string heute = util::lokale_zeit("%d.%m.%Y");
  std::unique_ptr<llm::OllamaClient> client;
  Schritte schritte;
  // the workflow mirror of a payment assigned by hand
  zahlungen::Folgen folgen;
};

TEST_F(FinanzLaufTest, ADiscountClauseGetsItsAgreementAndReminderAndTheDiscountedPaymentSettlesIt) {
  // The third argument adds the clause with 2 % within 10 days and 30 days net, whose three
  // numbers are checked below.
  const auto id = lesen("RE-2026-7", "DE89370400440532013000", true);
  auto v = skonto::lade(*conn, id);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->quelle, "text");
  EXPECT_EQ(v->satz, util::Decimal(2));
  EXPECT_EQ(v->frist_tage, 10);
  EXPECT_EQ(v->zahlungsziel_tage, 30);
  auto erinnerung = conn->query_one("SELECT note FROM reminders WHERE document_id = ? AND kind = 'skonto'", {id});
  ASSERT_TRUE(erinnerung);
  // 2 % of 119,00 is 2,38. rfind from position 0 tests for a beginning, which leaves out the
  // deadline that changes from day to day.
  EXPECT_EQ((*erinnerung)[0].as_text().rfind("Skonto 2 %, 2,38 €: überweisen bis ", 0), 0u);
  EXPECT_EQ(db::get_extraction(*conn, id)->zahlungsart, "ueberweisung");

  test::Finanzdaten f(*conn);
  // The invoice less its discount, 119,00 - 2,38 = 116,62, booked as money going out and therefore
  // negative, in cents.
  const auto b = f.buchung(f.konto("DE02120300000000202051"), util::heute_iso(), -11662);
  auto p = zahlungen::zuordnen(*conn, settings, folgen, b, id, util::Decimal::from_string("116.62"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hinweis, "Skonto gezogen.");
  // Nothing stays open although 2,38 was not paid: the difference is accepted as the agreed
  // discount.
  EXPECT_EQ(p->offen(), util::Decimal(0));
  v = skonto::lade(*conn, id);
  EXPECT_EQ(v->status, "gezogen");
  EXPECT_EQ(v->skonto, util::Decimal::from_string("2.38"));
  // Set through the function in folgen, so this also shows that the assignment reported the
  // payment to the workflow.
  EXPECT_EQ(conn->scalar("SELECT workflow_status FROM documents WHERE id = ?", {id}).as_text(), "PAID");
  // Once the discount has been taken, its reminder would be pointless and has to be gone.
  EXPECT_FALSE(conn->query_one("SELECT 1 FROM reminders WHERE document_id = ? AND kind = 'skonto'", {id}));
}

TEST_F(FinanzLaufTest, AChangedSupplierIbanGoesToReviewUntilSomeoneConfirmsIt) {
  const auto erste = lesen("RE-1", "DE89370400440532013000");
  EXPECT_TRUE(gruende(erste).empty());  // the first IBAN of a supplier is never flagged
  // Same supplier, different IBAN. The invoice itself is in order, so the changed account is the
  // single reason for review.
  const auto zweite = lesen("RE-2", "DE02120300000000202051");
  EXPECT_EQ(gruende(zweite), std::vector<std::string>{"iban_geaendert"});
  auto banner = bankwechsel::lage(*conn, zweite);
  // The banner sets the new IBAN against the ones already known for this supplier.
  EXPECT_EQ(banner["neu"], "DE02120300000000202051");
  EXPECT_EQ(banner["bekannt"], Json::array({"DE89370400440532013000"}));

  // The confirmation removes the reason from the document and also makes the IBAN known for later
  // invoices.
  ASSERT_TRUE(bankwechsel::bestaetigen(*conn, zweite));
  EXPECT_TRUE(gruende(zweite).empty());
  EXPECT_TRUE(bankwechsel::lage(*conn, zweite).is_null());
  // the confirmed IBAN is known: neither the next invoice nor reading this one again warns
  EXPECT_TRUE(gruende(lesen("RE-3", "DE02120300000000202051")).empty());
  // Re-evaluation limited to this one document by its id. The reading runs through the same check
  // again and must not bring the warning back.
  process(*conn, settings, *client, std::vector<fs::path>{quelle}, true, std::nullopt, {},
          std::vector<std::int64_t>{zweite}, {}, schritte);
  EXPECT_TRUE(gruende(zweite).empty());
}

}  // namespace
}  // namespace fendrel::pipeline
