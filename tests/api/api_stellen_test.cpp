// End to end on a live server: an issued invoice is paid by a CAMT booking
// uploaded on the accounts page and shows as paid; its cancellation is an
// outgoing document of its own and takes back no payment.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "cli/cli_hilfen.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/run/rechnungsdienste.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/http_client.hpp"
#include "support/rechnung_abbild.hpp"
#include "support/stellen_muster.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::api {
namespace {

namespace fs = std::filesystem;
using util::Json;
namespace ausstellen = rechnungen::ausstellen;

// Shared by camt() and the account the tests create, so that the statement and the account carry
// the same number.
const std::string IBAN = "DE89370400440532013000";

// One credit of the statement. betrag goes into the XML as it stands and is also parsed as a
// decimal, so it needs a point, as in "116.62"; tag is an ISO date. The payer has a default, so
// three values in braces are enough.
struct Eingang {
  const char* betrag;
  const char* tag;
  std::string zweck;
  const char* von = "Kontorhaus Brandt";
};

// An October statement of the account: opening balance 100.00, the credits
// given, the closing balance worked out from them.
std::string camt(const std::vector<Eingang>& eingaenge) {
  std::string eintraege;
  // Must equal the opening balance written out as 100.00 below, or the statement no longer adds
  // up. One credit of 119.00 closes at 219.00, two of 116.62 close at 333.24; without credits it
  // stays 100.00.
  auto schluss = util::Decimal(100);
  for (const auto& e : eingaenge) {
    schluss = schluss + util::Decimal::from_string(e.betrag);
    // The texts go in without XML escaping, so payer and purpose must not contain characters such
    // as & or <.
    eintraege += std::string("<Ntry><Amt Ccy=\"EUR\">") + e.betrag + "</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>" +
                 e.tag + "</Dt></BookgDt><NtryDtls><TxDtls><RltdPties><Dbtr><Nm>" + e.von +
                 "</Nm></Dbtr></RltdPties><RmtInf><Ustrd>" + e.zweck + "</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  }
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
         "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>" + IBAN + "</IBAN></Id></Acct>"
         "<FrToDt><FrDtTm>2026-10-01T00:00:00</FrDtTm><ToDtTm>2026-10-31T23:59:59</ToDtTm></FrToDt>"
         "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">100.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2026-10-01</Dt></Dt></Bal><Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" +
         schluss.quantize(2, util::Rounding::half_up).to_string() +
         "</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2026-10-31</Dt></Dt></Bal>" + eintraege +
         "</Stmt></BkToCstmrStmt></Document>";
}

// 119.00 is the full gross of the sample invoice, 100.00 plus 19 %, so this payment draws no cash
// discount.
std::string camt_mit_zahlung(const std::string& zweck) { return camt({{"119.00", "2026-10-08", zweck}}); }

// Gives each test its own data folder, fake model server and running app. Tests reach the app over
// HTTP and may open the same database beside it to look at the tables directly.
class ApiStellen : public ::testing::Test {
 protected:
  // The order matters: the fake server must run before its address is written into the data
  // folder, and the settings must be saved before create_app, which is given only the folder and
  // not the settings object.
  void SetUp() override {
    for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
    fake.start();
    dd = umgebung.home / "daten";
    test::cli::einrichten(dd, fake.base_url());
    auto s = config::load_settings(dd);
    const auto muster = test::stellen_einstellungen(dd);
    // Only the invoice profiles are taken from the sample settings; everything else stays as
    // loaded from the data folder.
    s.rechnungen.set_profile(muster.rechnungen.profile());
    s.rechnungen.set_standard("standard");
    config::save_settings(s);
    app = create_app(dd, Ordner{dd / "static", dd / "lizenzen"});
    server = std::make_unique<HttpServer>([this](Request& q) { return app->bearbeiten(q); });
    // A failed bind leaves SetUp before the thread exists. GoogleTest still calls TearDown then,
    // which is why that checks joinable().
    ASSERT_TRUE(server->binden("127.0.0.1", 0));
    faden = std::thread([this] { server->bedienen(); });
  }
  void TearDown() override {
    // Stopping comes first, since the join waits for bedienen() to return.
    server->stoppen();
    if (faden.joinable()) faden.join();
  }
  std::string url(const std::string& pfad) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/api" + pfad;
  }
  // A draft saved and issued through the invoice routes; its page row.
  Json gestellt(const std::string& kennung, const Json& entwurf) {
    // The answer to saving supplies both the id and the basis that the issue request has to send
    // back. Issuing answers with a list of invoices, from which the row with this id is picked.
    auto e = post("/rechnungen/entwurf", {{"kennung", kennung}, {"art", "rechnung"}, {"entwurf", entwurf}});
    const auto id = e["id"].get<std::int64_t>();
    auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", e["basis"]}});
    for (const auto& z : g["rechnungen"])
      if (z["id"] == id) return z;
    // ADD_FAILURE marks the test as failed but does not leave the function, so an empty object is
    // still returned.
    ADD_FAILURE() << g.dump().substr(0, 400);
    return Json::object();
  }
  // Expects status 200, so a test that wants a refusal builds its request by hand.
  Json post(const std::string& pfad, const Json& body) {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url(pfad);
    a.body = body.dump();
    a.headers = {"Content-Type: application/json"};
    auto r = test::http(a);
    EXPECT_EQ(r.status, 200) << pfad << " " << r.body;
    return Json::parse(r.body);
  }
  // Builds the multipart form by hand. Each part opens with the boundary preceded by two dashes,
  // and the last boundary has two more behind it. An empty line ends a part's headers, and the
  // line break before the next boundary does not belong to the file, so the content arrives
  // unchanged as long as it does not contain the boundary itself.
  Json hochladen(const std::string& name, const std::string& inhalt) {
    const std::string grenze = "----fendrelgrenze";
    std::string body = "--" + grenze + "\r\nContent-Disposition: form-data; name=\"konto\"\r\n\r\n0\r\n--" + grenze +
                       "\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + inhalt + "\r\n--" + grenze + "--\r\n";
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url("/konten/datei");
    a.body = body;
    a.headers = {"Content-Type: multipart/form-data; boundary=" + grenze};
    auto r = test::http(a);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }

  test::cli::Umgebung umgebung;
  // Has to stay below umgebung, because members are initialised in the order of declaration and
  // this one reads umgebung.home.
  test::Umgebungsvariable speicher{"FENDREL_GERAETESPEICHER", (umgebung.home / "geraet").c_str()};
  test::FakeOllama fake;
  fs::path dd;
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> server;
  std::thread faden;
};

// Refusals reach the page as their own sentences in the page's language: an
// e-invoice part the schema refuses (a control character in a line) leaves
// the draft without a number, and a statement that is no readable XML names
// the finding and its place in our words.
TEST_F(ApiStellen, RefusalsReachThePageAsTheirOwnSentences) {
  auto s = config::load_settings(dd);
  s.data_dir = dd;
  auto conn = db::connect(s.db_path());
  // Tables and number ranges are set up before the first request. The connection stays open so
  // that the test can check afterwards what the refused request left behind.
  migrationsdienste::migrate(conn);
  rechnungen::nummern::einrichten(conn);
  Json entwurf = Json::parse(test::entwurf_json());
  // XML 1.0 does not allow the character U+0001, while JSON carries it as an escape. Saving the
  // draft therefore succeeds, and the refusal comes only when the invoice is issued.
  entwurf["positionen"][0]["bezeichnung"] = std::string("Beratung\x01");
  auto e = post("/rechnungen/entwurf", {{"kennung", "schema"}, {"art", "rechnung"}, {"entwurf", entwurf}});
  const auto id = e["id"].get<std::int64_t>();
  test::HttpAnfrage a;
  a.method = "POST";
  a.url = url("/rechnungen/" + std::to_string(id) + "/stellen");
  a.body = Json{{"basis", e["basis"]}}.dump();
  a.headers = {"Content-Type: application/json"};
  const auto r = test::http(a);
  EXPECT_EQ(r.status, 422) << r.body;
  const std::string satz = Json::parse(r.body).value("detail", "");
  // Only the beginning of the sentence is compared; what follows the colon may vary.
  EXPECT_EQ(satz.rfind("Der E-Rechnungsteil ist kein wohlgeformtes XML: ", 0), 0u) << satz;
  EXPECT_EQ(conn.scalar("SELECT status FROM rechnungen WHERE id = ?", {id}).as_text(), "entwurf");
  // An empty table shows that the refused attempt used up no invoice number.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM nummern").as_int(), 0);

  auto oberflaeche = s.oberflaeche;
  oberflaeche.set_sprache("en");
  s.oberflaeche = oberflaeche;
  // Saved while the server is running: the next answer must already be in English, whereas the
  // refusal above was in German.
  config::save_settings(s);
  std::string kaputt = camt_mit_zahlung("RE-2026-0001");
  // The position is taken before the replacement, because "<Stmt>" can no longer be found
  // afterwards.
  const auto stmt = kaputt.find("<Stmt>");
  kaputt.replace(stmt, 6, "<Stmt a=1>");
  // Counted from zero: "<Stmt>" begins at 101 and "<Stmt a=" has 8 characters, so the message must
  // name character 109, where the 1 stands.
  const auto stelle = stmt + std::string("<Stmt a=").size();  // the value without quotes
  const auto antwort = hochladen("oktober.xml", kaputt);
  EXPECT_EQ(antwort.value("fehler", ""), "oktober.xml: CAMT.053 could not be read: an attribute is malformed (character " +
                                             std::to_string(stelle) + ")")
      << antwort.dump();
}

// Issues and cancels through the library, where the issue date can be passed in, and uses the HTTP
// routes for the account, the upload and the lists. Both sides must agree, since they work on one
// database.
TEST_F(ApiStellen, IssuedInvoicePaidByStatementThenCancelled) {
  auto s = config::load_settings(dd);
  s.data_dir = dd;
  const auto dienste = rechnungsdienste::standard(s, test::abbild);
  std::int64_t rechnung = 0;
  ausstellen::Ergebnis e;
  {
    // This connection lives only in the block and is closed before the server is asked for
    // anything; a new one is opened after the upload.
    auto conn = db::connect(s.db_path());
    migrationsdienste::migrate(conn);
    rechnungen::nummern::einrichten(conn);
    Json entwurf = Json::parse(test::entwurf_json());
    entwurf["skonto_prozent"] = "2";
    entwurf["skonto_tage"] = 10;
    rechnung = rechnungen::ablage::entwurf_speichern(conn, "e2e", util::dumps(entwurf), "rechnung", "", std::nullopt).first;
    // The fixed date puts the booking of 8 October after the issue and within the statement's
    // month.
    e = ausstellen::stellen(conn, s, rechnung, dienste, config::Datum{2026, 10, 1});
    ASSERT_TRUE(e.document_id);
    // the discount agreement was written when the invoice was issued
    auto v = skonto::lade(conn, *e.document_id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->satz, util::Decimal(2));
    EXPECT_EQ(v->frist_tage, 10);
    EXPECT_EQ(v->quelle, "hand");
    EXPECT_EQ(v->zahlungsziel_tage, 14);
  }
  // the outgoing document is in the document list
  auto liste = Json::parse(test::http_get(url("/belege")).body);
  EXPECT_NE(liste.dump().find("RE-2026-0001"), std::string::npos) << liste.dump().substr(0, 500);

  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  auto r = hochladen("oktober.xml", camt_mit_zahlung("Rechnung RE-2026-0001"));
  ASSERT_EQ(r["ergebnis"]["neu"], 1) << r.dump();

  auto conn = db::connect(s.db_path());
  // the booking names the number: it pays the outgoing document
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM zahlungsanteile WHERE document_id = ?", {*e.document_id}).as_int(), 1);
  // The invoice store does not look up payments itself here: it is handed this function and
  // derives the status from the amount returned.
  auto gezahlt = [&](std::int64_t doc) { return zahlungen::gezahlt(conn, doc); };
  EXPECT_EQ(rechnungen::ablage::zahlungsstatus(conn, rechnung, gezahlt), "bezahlt") << r.dump();
  auto p = zahlungen::posten(conn, s, *e.document_id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->zustand(), "bezahlt");

  const auto st = ausstellen::stornieren(conn, s, rechnung, "storno-e2e", dienste, "Doppelt berechnet");
  ASSERT_TRUE(st.document_id);
  auto ex = db::get_extraction(conn, *st.document_id);
  EXPECT_EQ(ex->document_type, models::DocType(models::DocumentType::OUTGOING_INVOICE));
  // The cancellation carries the invoice's gross with the opposite sign, 119 becoming -119.
  EXPECT_EQ(ex->gross_amount, util::Decimal(-119));
  // the payment stays on the invoice; nothing paid is reopened
  EXPECT_EQ(zahlungen::gezahlt(conn, *e.document_id), util::Decimal::from_string("119.00"));
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM zahlungsanteile WHERE document_id = ?", {*e.document_id}).as_int(), 1);
  EXPECT_EQ(rechnungen::ablage::zahlungsstatus(conn, rechnung, gezahlt), "bezahlt");
  auto nachher = Json::parse(test::http_get(url("/belege")).body);
  EXPECT_NE(nachher.dump().find("ST-2026-0001"), std::string::npos);
}

// Cash discount granted on an issued invoice: paid within its period, the
// invoice is paid; the same deduction after the period leaves it partly paid.
TEST_F(ApiStellen, AnInvoiceSettledWithCashDiscountWithinItsPeriodIsPaid) {
  {
    auto s = config::load_settings(dd);
    auto conn = db::connect(s.db_path());
    migrationsdienste::migrate(conn);
    rechnungen::nummern::einrichten(conn);
  }
  // 1 × 100.00 at 19 %: gross 119.00; 2 % discount = 2.38, so 116.62 settles it
  // until 01.10. + 10 days = 11.10.2026
  Json entwurf = Json::parse(test::entwurf_json("Kontorhaus Brandt"));
  entwurf["skonto_prozent"] = "2";
  entwurf["skonto_tage"] = 10;
  const Json frist = gestellt("skonto-frist", entwurf);
  // The same draft is reused with another customer, so the two invoices differ in name and number
  // but owe the same amount on the same discount terms.
  entwurf["empfaenger"]["name"] = "Werft Nord";
  const Json spaet = gestellt("skonto-spaet", entwurf);
  ASSERT_EQ(frist["nummer"], "RE-2026-0001");
  ASSERT_EQ(spaet["nummer"], "RE-2026-0002");

  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  // Equal amounts on either side of 11 October: the 8th lies within the period, the 20th nine days
  // past it. Each payer matches the customer of the invoice named in the purpose.
  auto r = hochladen("oktober.xml", camt({{"116.62", "2026-10-08", "Rechnung RE-2026-0001"},
                                          {"116.62", "2026-10-20", "Rechnung RE-2026-0002", "Werft Nord"}}));
  ASSERT_EQ(r["ergebnis"]["neu"], 2) << r.dump();

  const Json liste = Json::parse(test::http_get(url("/rechnungen")).body);
  std::map<std::string, Json> je;
  // Keyed by number so that the checks do not depend on the order of the list.
  for (const auto& z : liste["rechnungen"]) je[z["nummer"].get<std::string>()] = z;
  EXPECT_EQ(je["RE-2026-0001"]["zahlungsstatus"], "bezahlt") << je["RE-2026-0001"].dump();
  // Compared as a decimal, so "0" and "0.00" would both pass.
  EXPECT_EQ(util::Decimal::from_string(je["RE-2026-0001"]["offen"].get<std::string>()), util::Decimal(0));
  // paid on 20.10., after the period: the 2.38 deducted are still owed (119.00 - 116.62)
  EXPECT_EQ(je["RE-2026-0002"]["zahlungsstatus"], "teilweise") << je["RE-2026-0002"].dump();
  EXPECT_EQ(je["RE-2026-0002"]["offen"], "2.38");

  // the document's payment box says the same
  auto conn = db::connect(config::load_settings(dd).db_path());
  // The document route takes the document's id, which is looked up here from the invoice number.
  const auto doc = conn.scalar("SELECT document_id FROM rechnungen WHERE nummer = 'RE-2026-0001'").as_int();
  const Json beleg = Json::parse(test::http_get(url("/belege/" + std::to_string(doc))).body);
  const Json& zahlung = beleg["zahlung"];
  EXPECT_EQ(zahlung["stand_name"], "Bezahlt") << zahlung.dump().substr(0, 600);
  std::vector<std::pair<std::string, std::int64_t>> zeilen;
  for (const auto& z : zahlung["zeilen"]) zeilen.emplace_back(z["name"], z["betrag"]);
  // Amounts are in cents and add up: 11900 - 238 - 11662 = 0. Comparing whole vectors also fixes
  // the order of the rows and rules out extra ones.
  const std::vector<std::pair<std::string, std::int64_t>> soll = {
      {"Rechnungsbetrag", 11900}, {"Skonto gezogen", -238}, {"Gezahlt", 11662}, {"Offen", 0}};
  EXPECT_EQ(zeilen, soll);
}

}  // namespace
}  // namespace fendrel::api
