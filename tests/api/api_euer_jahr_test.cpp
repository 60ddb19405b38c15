// A freelancer's year through the routes, every figure computed by hand: a
// profile under standard taxation issues three invoices (one corrected by a
// line, one cancelled, one open), one CAMT statement pays them and the
// incoming invoices, pays VAT to the tax office (one prepayment in the first
// ten days of the next January) and brings a refund, a notebook goes into the
// assets and a cloud service comes from Ireland under reverse charge. The
// EÜR, the VAT return figures and the standard reports must follow the rules
// of cash basis, gross method and §§ 13b, 17 UStG.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/finanzdaten.hpp"
#include "support/http_client.hpp"
#include "support/stellen_muster.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::api {
namespace {

namespace fs = std::filesystem;
using util::Json;
using namespace fendrel::web;

const std::string IBAN = "DE89370400440532013000";

// The VAT report's two parts, the firm's first: empty when they are not there
// in that order (the test fails on it).
std::pair<std::string, std::string> umsatzsteuer_teile(const std::string& vat) {
  const auto firma = vat.find("Absender: Fennwerk GmbH"), atelier = vat.find("Absender: Klein Atelier");
  EXPECT_NE(firma, std::string::npos) << vat;
  EXPECT_NE(atelier, std::string::npos) << vat;
  if (firma == std::string::npos || atelier == std::string::npos || atelier < firma) {
    ADD_FAILURE() << "the firm's part does not come first:\n" << vat;
    return {};
  }
  return {vat.substr(firma, atelier - firma), vat.substr(atelier)};
}

struct Eintrag {
  std::string datum;
  std::int64_t cents;  // signed: credit positive
  std::string name, zweck;
};

// One CAMT.053 statement over the entries, its balances adding up.
std::string camt(const std::vector<Eintrag>& eintraege, const std::string& von, const std::string& bis,
                 const std::string& iban = IBAN) {
  std::int64_t saldo = 1000000;
  auto betrag = [](std::int64_t c) {
    const auto a = c < 0 ? -c : c;
    return std::to_string(a / 100) + "." + (a % 100 < 10 ? "0" : "") + std::to_string(a % 100);
  };
  std::string x = "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
                  "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>" + iban + "</IBAN></Id></Acct><FrToDt><FrDtTm>" + von +
                  "T00:00:00</FrDtTm><ToDtTm>" + bis + "T23:59:59</ToDtTm></FrToDt>"
                  "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" + betrag(saldo) +
                  "</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>" + von + "</Dt></Dt></Bal>";
  std::string zeilen;
  for (const auto& e : eintraege) {
    saldo += e.cents;
    const bool haben = e.cents > 0;
    zeilen += "<Ntry><Amt Ccy=\"EUR\">" + betrag(e.cents) + "</Amt><CdtDbtInd>" + (haben ? "CRDT" : "DBIT") +
              "</CdtDbtInd><BookgDt><Dt>" + e.datum + "</Dt></BookgDt><NtryDtls><TxDtls><RltdPties>" +
              (haben ? "<Dbtr><Nm>" + e.name + "</Nm></Dbtr>" : "<Cdtr><Nm>" + e.name + "</Nm></Cdtr>") +
              "</RltdPties><RmtInf><Ustrd>" + e.zweck + "</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  }
  x += "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" + betrag(saldo) +
       "</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>" + bis + "</Dt></Dt></Bal>" + zeilen +
       "</Stmt></BkToCstmrStmt></Document>";
  return x;
}

class EuerJahr : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
    fake.start();
    dd = umgebung.home / "daten";
    test::cli::einrichten(dd, fake.base_url());
    auto s = config::load_settings(dd);
    const auto muster = test::stellen_einstellungen(dd);
    s.rechnungen.set_profile(muster.rechnungen.profile());
    s.rechnungen.set_standard("standard");
    s.profil.set_steuerstatus("regelbesteuerung");
    s.profil.set_land("DE");
    s.profil.set_gewinnermittlung("euer");
    config::save_settings(s);
    {
      auto conn = db::connect(s.db_path());
      migrationsdienste::migrate(conn);
      rechnungen::nummern::einrichten(conn);
    }
    app = create_app(dd, Ordner{dd / "static", dd / "lizenzen"});
    server = std::make_unique<HttpServer>([this](Request& q) { return app->bearbeiten(q); });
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
  Json post(const std::string& pfad, const Json& body, long status = 200) {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url(pfad);
    a.body = body.dump();
    a.headers = {"Content-Type: application/json"};
    auto r = test::http(a);
    EXPECT_EQ(r.status, status) << pfad << " " << r.body.substr(0, 600);
    return r.body.empty() ? Json(nullptr) : Json::parse(r.body);
  }
  Json get(const std::string& pfad, long status = 200) {
    auto r = test::http_get(url(pfad));
    EXPECT_EQ(r.status, status) << pfad << " " << r.body.substr(0, 600);
    return Json::parse(r.body);
  }
  Json hochladen(const std::string& name, const std::string& inhalt) {
    const std::string grenze = "----fendrelgrenze";
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url("/konten/datei");
    a.body = "--" + grenze + "\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"" + name +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + inhalt + "\r\n--" + grenze + "--\r\n";
    a.headers = {"Content-Type: multipart/form-data; boundary=" + grenze};
    auto r = test::http(a);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 600);
    return Json::parse(r.body);
  }
  // Issues a draft through the routes; the invoice's row id and document.
  std::pair<std::int64_t, std::int64_t> stellen(const std::string& kennung, const std::string& datum,
                                                const Json& positionen, const std::string& absender = "") {
    Json e = Json::parse(test::entwurf_json("Kontorhaus Brandt", 1, datum));
    e["positionen"] = positionen;
    if (!absender.empty()) e["absender"] = absender;
    auto r = post("/rechnungen/entwurf", {{"kennung", kennung}, {"art", "rechnung"}, {"entwurf", e}});
    const auto id = r["id"].get<std::int64_t>();
    auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", r["basis"]}});
    auto c = conn();
    return {id, c.scalar("SELECT document_id FROM rechnungen WHERE id = ?", {id}).as_int()};
  }
  db::Connection conn() { return db::connect(config::load_settings(dd).db_path()); }
  // A second sender profile "klein", "Klein Atelier", a small business.
  void kleinunternehmen_anlegen() {
    auto s = config::load_settings(dd);
    auto profile = s.rechnungen.profile();
    config::AbsenderProfil k;
    k.set_kennung("klein");
    k.set_name("Klein Atelier");
    k.set_strasse("Hofweg 2");
    k.set_plz("04109");
    k.set_ort("Leipzig");
    k.set_steuernummer("232/118/09999");
    k.set_steuerstatus("kleinunternehmer");
    k.set_steuerstatus_bestaetigt(true);
    k.set_vorlage_rechnung("KA-{jahr}-{nummer:04}");
    k.set_vorlage_storno("KS-{jahr}-{nummer:04}");
    k.set_vorlage_angebot("KN-{jahr}-{nummer:04}");
    profile.push_back(k);
    s.rechnungen.set_profile(profile);
    config::save_settings(s);
  }
  // An incoming invoice as a PDF with its text and the model's reading of
  // it; `lesen` runs the road over all of them. The id of the document
  // read, by its invoice number.
  std::function<std::int64_t()> einlesen(const std::string& nummer, const std::vector<std::string>& text,
                                         Json felder) {
    const auto ordner = umgebung.home / "eingang";
    fs::create_directories(ordner);
    test::cli::beleg(ordner / (nummer + ".pdf"), {text});
    felder["invoice_number"] = nummer;
    if (!felder.contains("customer")) felder["customer"] = "Fennwerk GmbH";
    felder["currency"] = "EUR";
    if (!felder.contains("line_items")) felder["line_items"] = Json::array();
    test::FakeRule e;
    e.match_system = "You extract structured fields";
    e.match = nummer;
    e.response = felder.dump();
    fake.add_rule(e);
    return [this, nummer] {
      return conn().scalar("SELECT document_id FROM extractions WHERE invoice_number = ?", {nummer}).as_int();
    };
  }
  // Two supplier bills addressed to a name like the firm's but not the same
  // (each waits in review once read) and a third, plainly to the firm, that
  // stays open: 238,00, 119,00 and 59,50, all due on 16.03.2026. Read and
  // checked to wait where they should.
  struct DreiRechnungen {
    std::function<std::int64_t()> druck, strom, bau;
  };
  DreiRechnungen drei_lieferantenrechnungen() {
    auto aehnlich = [this](const std::string& nummer, const std::string& partei, const std::string& betrag) {
      return einlesen(nummer,
                      {partei, "Rechnung Nr. " + nummer, "An Fennwerk Holding GmbH", "Datum 02.03.2026",
                       "Zahlbar bis 16.03.2026", "Gesamt " + betrag + " EUR"},
                      {{"document_date", "02.03.2026"}, {"payment_due_date", "16.03.2026"}, {"supplier", partei},
                       {"customer", "Fennwerk Holding GmbH"}, {"gross_amount", betrag}, {"net_amount", betrag},
                       {"vat_amount", "0,00"}});
    };
    DreiRechnungen r{aehnlich("DL-301", "Druckerei Lenz", "238,00"), aehnlich("SW-77", "Stadtwerke Nord", "119,00"),
                     einlesen("HB-12",
                              {"Hausbau Berg", "Rechnung Nr. HB-12", "An Fennwerk GmbH", "Datum 02.03.2026",
                               "Zahlbar bis 16.03.2026", "Gesamt 59,50 EUR"},
                              {{"document_date", "02.03.2026"}, {"payment_due_date", "16.03.2026"},
                               {"supplier", "Hausbau Berg"}, {"gross_amount", "59,50"}, {"net_amount", "59,50"},
                               {"vat_amount", "0,00"}})};
    lesen(false);
    for (const auto id : {r.druck(), r.strom()})
      EXPECT_EQ(conn().scalar("SELECT status FROM documents WHERE id = ?", {id}).as_text(), "NEEDS_REVIEW") << id;
    return r;
  }
  // With `alle_verarbeitet`, every document read must come out processed
  // (none waits in review).
  void lesen(bool alle_verarbeitet = true) {
    test::FakeRule k;
    k.match_system = "You classify financial documents";
    k.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
    fake.add_rule(k);
    auto r = test::cli::fendrel_cli({"--data-dir", dd.string(), "process", (umgebung.home / "eingang").string()});
    ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
    if (!alle_verarbeitet) return;
    for (const auto& z : conn().query("SELECT e.invoice_number, e.document_type, d.status, d.review_reasons FROM "
                                      "documents d JOIN extractions e ON e.document_id = d.id WHERE d.id NOT IN "
                                      "(SELECT document_id FROM rechnungen WHERE document_id IS NOT NULL)")) {
      EXPECT_EQ(z[1].as_text(), "INCOMING_INVOICE") << z[0].as_text();
      EXPECT_EQ(z[2].as_text(), "PROCESSED") << z[0].as_text() << " " << z[3].as_text();
    }
  }
  std::int64_t buchung(const std::string& zweck) {
    auto c = conn();
    return c.scalar("SELECT id FROM buchungen WHERE zweck = ?", {zweck}).as_int();
  }
  // Links a statement line to a document on the document's page unless the import did.
  void verknuepfen(std::int64_t doc, const std::string& zweck) {
    const auto b = buchung(zweck);
    auto c = conn();
    if (!c.scalar("SELECT 1 FROM zahlungsanteile WHERE buchung_id = ? AND document_id = ?", {b, doc}).is_null() ||
        !c.scalar("SELECT 1 FROM buchungen WHERE id = ? AND document_id = ?", {b, doc}).is_null())
      return;
    post("/belege/" + std::to_string(doc) + "/buchung", {{"buchung_id", b}});
  }

  test::cli::Umgebung umgebung;
  test::Umgebungsvariable speicher{"FENDREL_GERAETESPEICHER", (umgebung.home / "geraet").c_str()};
  test::FakeOllama fake;
  fs::path dd;
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> server;
  std::thread faden;
};

Json zeile_von(const Json& euer, const std::string& schluessel) {
  for (const char* block : {"einnahmen", "ausgaben", "ohne_beleg", "privat_und_auslagen"})
    for (const auto& z : euer[block])
      if (z["schluessel"] == schluessel) return z;
  return nullptr;
}

TEST_F(EuerJahr, EveryLineOfTheYearFollowsTheRules) {
  // A: 760,00 at 19 % and 500,00 at 7 %; the 7 % line is cancelled, the rest paid.
  const auto [a, a_doc] = stellen("a", "2026-03-02",
                                  Json::array({{{"bezeichnung", "Beratung"}, {"menge", "1"}, {"einzelpreis", "760,00"}},
                                               {{"bezeichnung", "Fachbuch"},
                                                {"menge", "1"},
                                                {"einzelpreis", "500,00"},
                                                {"satz", "7"}}}));
  post("/rechnungen/" + std::to_string(a) + "/korrigieren",
       {{"kennung", "a-k"}, {"art", "teil"}, {"grund", "Buch nicht geliefert"},
        {"positionen", Json::array({{{"index", 1}, {"menge", "1"}}})}});
  // B: 2.500,00 at 19 %, cancelled whole; C: 1.000,00 at 19 %, open.
  const auto [b, b_doc] = stellen(
      "b", "2026-05-04", Json::array({{{"bezeichnung", "Workshop"}, {"menge", "1"}, {"einzelpreis", "2500,00"}}}));
  post("/rechnungen/" + std::to_string(b) + "/stornieren", {{"kennung", "b-s"}, {"grund", "Doppelt"}});
  const auto [c_id, c_doc] = stellen(
      "c", "2026-11-02", Json::array({{{"bezeichnung", "Wartung"}, {"menge", "1"}, {"einzelpreis", "1000,00"}}}));
  (void)b_doc;
  (void)c_id;
  (void)c_doc;
  const auto nummer_a = conn().scalar("SELECT nummer FROM rechnungen WHERE id = ?", {a}).as_text();
  // The incoming invoices are read as a user's documents are: PDFs through
  // the road, the fields from the model.
  const auto notebook = einlesen("TS-4711", {"Technikhaus Süd", "Rechnung Nr. TS-4711", "An Fennwerk GmbH",
                                             "Datum 01.04.2026", "Notebook", "Netto 1.499,00 EUR",
                                             "USt 19% 284,81 EUR", "Gesamt 1.783,81 EUR"},
                                 {{"document_date", "01.04.2026"}, {"supplier", "Technikhaus Süd"},
                                  {"net_amount", "1.499,00"}, {"vat_amount", "284,81"}, {"gross_amount", "1.783,81"},
                                  {"vat_rate", "19%"}});
  const auto buero = einlesen("PC-118", {"Papier & Co", "Rechnung Nr. PC-118", "An Fennwerk GmbH", "Datum 10.06.2026",
                                         "Netto 100,00 EUR", "USt 19% 19,00 EUR", "Gesamt 119,00 EUR"},
                              {{"document_date", "10.06.2026"}, {"supplier", "Papier & Co"}, {"net_amount", "100,00"},
                               {"vat_amount", "19,00"}, {"gross_amount", "119,00"}, {"vat_rate", "19%"}});
  // a cloud service from Ireland: no VAT on the invoice, § 13b
  const auto cloud = einlesen("CH-2026-9", {"Cloudhost Ltd", "Dublin, Ireland", "Invoice CH-2026-9",
                                            "Bill to Fennwerk GmbH", "Date 01.09.2026", "Cloud hosting 50,00 EUR",
                                            "Reverse Charge: VAT to be accounted for by the recipient",
                                            "Total 50,00 EUR"},
                              {{"document_date", "01.09.2026"}, {"supplier", "Cloudhost Ltd"}, {"net_amount", "50,00"},
                               {"vat_amount", "0,00"}, {"gross_amount", "50,00"}, {"vat_rate", "0%"}});
  lesen();
  EXPECT_EQ(conn().scalar("SELECT steuergrund FROM extractions WHERE document_id = ?", {cloud()}).as_text(),
            "REVERSE_CHARGE");

  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  const auto r = hochladen(
      "jahr.xml", camt({{"2026-01-08", -30000, "Finanzamt Leipzig", "USt-VZ 12/2025"},
                        {"2026-03-20", 90440, "Kontorhaus Brandt", "Rechnung " + nummer_a},
                        {"2026-04-03", -178381, "Technikhaus Sued", "Kartenzahlung 0403"},
                        {"2026-04-10", -25000, "Finanzamt Leipzig", "USt-VZ I/2026"},
                        {"2026-06-12", -11900, "Papier und Co", "Kartenzahlung 0612"},
                        {"2026-07-15", 8000, "Finanzamt Leipzig", "Erstattung USt II/2026"},
                        {"2026-09-03", -5000, "Cloudhost Ltd", "Kartenzahlung 0903"},
                        {"2027-01-08", -42000, "Finanzamt Leipzig", "USt-VZ 12/2026"}},
                       "2026-01-01", "2027-01-31"));
  ASSERT_EQ(r["ergebnis"]["neu"], 8) << r.dump().substr(0, 800);
  verknuepfen(a_doc, "Rechnung " + nummer_a);
  verknuepfen(notebook(), "Kartenzahlung 0403");
  verknuepfen(buero(), "Kartenzahlung 0612");
  verknuepfen(cloud(), "Kartenzahlung 0903");
  post("/belege/" + std::to_string(buero()) + "/posten", {{"posten", "arbeitsmittel"}});
  post("/belege/" + std::to_string(cloud()) + "/posten", {{"posten", "edv"}});
  post("/belege/" + std::to_string(notebook()) + "/posten", {{"posten", "anlage"}});
  post("/belege/" + std::to_string(notebook()) + "/anlage",
       {{"bezeichnung", "Notebook"}, {"anschaffung", "2026-04-01"}, {"kosten_cents", 149900}, {"nutzungsjahre", 3}});

  // The tax office's bookings are offered as VAT: the outflows in the rows to
  // classify, the refund among the inflows from the tax office.
  auto zeilen = get("/berichte/euer/zeilen?jahr=2026");
  std::set<std::int64_t> finanzamt;
  for (const auto& z : zeilen["ohne_beleg"])
    if (z["finanzamt"] == true) finanzamt.insert(z["buchung_id"].get<std::int64_t>());
  EXPECT_EQ(finanzamt, (std::set<std::int64_t>{buchung("USt-VZ 12/2025"), buchung("USt-VZ I/2026")}));
  ASSERT_EQ(zeilen["vom_finanzamt"].size(), 1u);
  EXPECT_EQ(zeilen["vom_finanzamt"][0]["buchung_id"], buchung("Erstattung USt II/2026"));
  for (const char* zweck : {"USt-VZ 12/2025", "USt-VZ I/2026", "Erstattung USt II/2026", "USt-VZ 12/2026"})
    post("/berichte/euer/einordnung", {{"buchung_id", buchung(zweck)}, {"einordnung", "umsatzsteuer"}});

  const auto euer = get("/berichte/euer?jahr=2026");
  struct Soll {
    std::string schluessel;
    std::int64_t cents, ust, anzahl;
  };
  const std::vector<Soll> soll = {
      // paid on A as corrected: 760,00 + 19 % = 904,40, of it 760,00 × 19 % = 144,40 VAT
      {"OUTGOING_INVOICE", 90440, 14440, 1},
      {"ust_erstattung", 8000, 0, 1},
      {"posten_arbeitsmittel", 11900, 1900, 1},
      {"posten_edv", 5000, 0, 1},
      // the notebook()'s input VAT is an expense of the year of payment
      {"vorsteuer_anlagen", 28481, 28481, 1},
      // 250,00 in April and 420,00 for December paid on 8 January 2027 (ten-day rule)
      {"ust_zahlung", 67000, 0, 2},
      // 1.499,00 over 36 months, April to December: 149.900 × 9 / 36 = 37.475
      {"abschreibung", 37475, 0, 1},
  };
  for (const auto& z : soll) {
    SCOPED_TRACE(z.schluessel);
    const auto ist = zeile_von(euer, z.schluessel);
    ASSERT_FALSE(ist.is_null()) << euer.dump();
    EXPECT_EQ(ist["cents"], z.cents);
    EXPECT_EQ(ist["ust_cents"], z.ust);
    EXPECT_EQ(ist["anzahl"], z.anzahl);
  }
  EXPECT_EQ(euer["einnahmen"].size(), 2u) << euer["einnahmen"].dump();
  EXPECT_EQ(euer["ausgaben"].size(), 5u) << euer["ausgaben"].dump();
  // 904,40 + 80,00
  EXPECT_EQ(euer["einnahmen_cents"], 98440);
  // 119,00 + 50,00 + 284,81 + 670,00 + 374,75
  EXPECT_EQ(euer["ausgaben_cents"], 149856);
  EXPECT_EQ(euer["ueberschuss_cents"], 98440 - 149856);
  EXPECT_EQ(euer["ust_einnahmen_cents"], 14440);
  EXPECT_EQ(euer["ust_ausgaben_cents"], 1900 + 28481);
  // open is C alone, as on the finance page: B is cancelled, A paid as corrected
  EXPECT_EQ(euer["offene_belege"], 1);
  EXPECT_EQ(euer["offene_cents"], 119000);
  const auto finanzen = get("/finanzen");
  const auto& forderungen = finanzen["offene"]["forderungen"];
  ASSERT_EQ(forderungen.size(), 1u) << forderungen.dump().substr(0, 600);
  EXPECT_EQ(forderungen[0]["offen"], 119000);
  EXPECT_TRUE(finanzen["offene"]["verbindlichkeiten"].empty());
  bool satz = false;
  for (const auto& h : euer["hinweise"])
    // the payment of 1.783,81 stands beside the sums, its VAT in them
    satz = satz || (h.get<std::string>().find("Zahlungen für Anlagegüter (1.783,81 €)") != std::string::npos &&
                    h.get<std::string>().find("die darin gezahlte Vorsteuer (284,81 €)") != std::string::npos);
  EXPECT_TRUE(satz) << euer["hinweise"].dump();

  // The party of an outgoing invoice is the customer.
  const auto dahinter = get("/berichte/euer/dahinter?jahr=2026&schluessel=OUTGOING_INVOICE");
  ASSERT_EQ(dahinter["belege"].size(), 1u);
  EXPECT_EQ(dahinter["belege"][0]["partei"], "Kontorhaus Brandt");
  // The prepayment for December 2025 paid on 8 January 2026 belongs to 2025, and
  // the one paid on 8 January 2027 not to 2027.
  EXPECT_EQ(get("/berichte/euer/dahinter?jahr=2025&schluessel=ust_zahlung")["zeile"]["cents"], 30000);
  EXPECT_TRUE(get("/berichte/euer/dahinter?jahr=2027&schluessel=ust_zahlung")["zeile"].is_null());

  // The VAT of the period by invoice date: output VAT 179,40 − 35,00 (A and its
  // correction) + 475,00 − 475,00 (B and its cancellation) + 190,00 (C) = 334,40;
  // input VAT 19,00 + 284,81 = 303,81; the cloud service 50,00 × 19 % = 9,50
  // owed and deducted.
  const auto ust = get("/berichte/daten?name=umsatzsteuer.md&zeitraum=2026");
  const auto& ab = ust["abrechnung"];
  EXPECT_EQ(ab["ausgang"], 33440) << ust.dump().substr(0, 1200);
  EXPECT_EQ(ab["vorsteuer"], 30381);
  EXPECT_EQ(ab["rc_netto"], 5000);
  EXPECT_EQ(ab["rc_steuer"], 950);
  EXPECT_EQ(ab["rc_vorsteuer"], 950);
  EXPECT_EQ(ab["zahllast"], 33440 + 950 - 30381 - 950);
  bool rc_zeile = false;
  for (const auto& z : ust["zeilen"])
    if (z["typ"] == "INCOMING_INVOICE" && z["fall"] == "13b") {
      rc_zeile = true;
      EXPECT_EQ(z["satz"], "§ 13b");
      EXPECT_EQ(z["netto"], 5000);
    }
  EXPECT_TRUE(rc_zeile) << ust["zeilen"].dump();

  // The standard reports are current when read: the issued invoices are in,
  // A shows the day it was paid, C is open.
  const auto aus = get("/berichte/inhalt?name=ausgangsrechnungen.md");
  const auto html = aus["html"].get<std::string>();
  EXPECT_NE(html.find(nummer_a), std::string::npos) << html;
  EXPECT_NE(html.find("20.03.2026"), std::string::npos) << html;
  const auto vat = get("/berichte/inhalt?name=umsatzsteuer.md")["html"].get<std::string>();
  EXPECT_NE(vat.find("§ 13b UStG (Reverse Charge)"), std::string::npos) << vat;
  EXPECT_NE(vat.find("Umsatzsteuer nach § 13b UStG (Leistungsempfänger)"), std::string::npos) << vat;
}

// The VAT return of a year with invoices at two rates, issued and received:
// each invoice adds its bases and tax to the row of each of its rates, the
// one Zahllast (§ 13b and § 17 included) is the same in every place and its
// quarters add up to it, the page's lines add up to it, and the small
// business sees the turnover its limits are measured on. The route and the
// Markdown report give the same figures.
TEST_F(EuerJahr, TheVatReturnSplitsEveryInvoiceByItsRates) {
  const std::string IBAN_KLEIN = "DE02120300000000202051";
  kleinunternehmen_anlegen();
  auto zeile = [](const std::string& bezeichnung, const std::string& preis, const std::string& satz = "19") {
    return Json{{"bezeichnung", bezeichnung}, {"menge", "1"}, {"einzelpreis", preis}, {"satz", satz}};
  };
  // A: 3.525,00 at 19 % and 398,00 at 7 %; B: 8.220,00 at 19 %; C: 100,00 at
  // 19 % and 50,00 at 7 %, cancelled whole (the cancellation carries both
  // rates negated).
  stellen("a", "2026-02-10", Json::array({zeile("Beratung", "3525,00"), zeile("Fachbuch", "398,00", "7")}));
  const auto [b, b_doc] = stellen("b", "2026-05-04", Json::array({zeile("Workshop", "8220,00")}));
  (void)b;
  const auto [c, c_doc] =
      stellen("c", "2026-08-03", Json::array({zeile("Wartung", "100,00"), zeile("Broschüre", "50,00", "7")}));
  (void)c_doc;
  post("/rechnungen/" + std::to_string(c) + "/stornieren", {{"kennung", "c-s"}, {"grund", "Doppelt"}});
  // The small business: 390,00 without VAT, paid on its own account.
  const auto [k, k_doc] = stellen("k", "2026-11-04", Json::array({zeile("Zeichnung", "390,00")}), "klein");
  const auto nummer_k = conn().scalar("SELECT nummer FROM rechnungen WHERE id = ?", {k}).as_text();
  // A printer's invoice whose head has no single rate: 200,00 at 19 % (38,00)
  // and 100,00 at 7 % (7,00) in its lines.
  einlesen("DR-77", {"Druckerei Wendt", "Rechnung Nr. DR-77", "An Fennwerk GmbH", "Datum 12.06.2026",
                     "1 Flyer 200,00 EUR", "2 Fachbücher 100,00 EUR", "Netto 300,00 EUR", "Umsatzsteuer 45,00 EUR",
                     "Gesamt 345,00 EUR"},
           {{"document_date", "12.06.2026"},
            {"supplier", "Druckerei Wendt"},
            {"net_amount", "300,00"},
            {"vat_amount", "45,00"},
            {"gross_amount", "345,00"},
            {"line_items", Json::array({{{"description", "Flyer"},
                                         {"quantity", "1"},
                                         {"unit_price", "200,00"},
                                         {"net_amount", "200,00"},
                                         {"vat_rate", "19"},
                                         {"vat_amount", "38,00"},
                                         {"gross_amount", "238,00"}},
                                        {{"description", "Fachbücher"},
                                         {"quantity", "1"},
                                         {"unit_price", "100,00"},
                                         {"net_amount", "100,00"},
                                         {"vat_rate", "7"},
                                         {"vat_amount", "7,00"},
                                         {"gross_amount", "107,00"}}})}});
  // a cloud service from Ireland under § 13b: 50,00 × 19 % = 9,50 owed and deducted
  einlesen("CH-2026-9", {"Cloudhost Ltd", "Dublin, Ireland", "Invoice CH-2026-9", "Bill to Fennwerk GmbH",
                         "Date 01.09.2026", "Cloud hosting 50,00 EUR",
                         "Reverse Charge: VAT to be accounted for by the recipient", "Total 50,00 EUR"},
           {{"document_date", "01.09.2026"}, {"supplier", "Cloudhost Ltd"}, {"net_amount", "50,00"},
            {"vat_amount", "0,00"}, {"gross_amount", "50,00"}, {"vat_rate", "0%"}});
  lesen();
  // B's customer took 2 % Skonto on 10 July: 1.561,80 × 2 % = 31,24 VAT less (§ 17).
  {
    auto c = conn();
    c.execute("INSERT INTO skonto (document_id, satz_hundertstel, quelle, status, gezahlt_am, vorsteuer_cents) "
              "VALUES (?, 200, 'hand', 'gezogen', '2026-07-10', 3124)",
              {b_doc});
    c.commit();
  }
  post("/konten", {{"iban", IBAN_KLEIN}, {"bank", "Bank"}, {"bezeichnung", "Giro Atelier"},
                   {"gehoert_zu", {{"typ", "unternehmen"}, {"ref", "klein"}}}});
  hochladen("atelier.xml", camt({{"2026-11-20", 39000, "Kontorhaus Brandt", "Rechnung " + nummer_k}}, "2026-01-01",
                                "2026-12-31", IBAN_KLEIN));
  verknuepfen(k_doc, "Rechnung " + nummer_k);

  struct Satzzeile {
    std::string typ, satz;
    std::int64_t anzahl, netto, ust;
  };
  const std::vector<Satzzeile> soll = {
      // A, B, C and its cancellation
      {"OUTGOING_INVOICE", "19", 4, 352500 + 822000 + 10000 - 10000, 66975 + 156180 + 1900 - 1900},
      {"OUTGOING_INVOICE", "7", 3, 39800 + 5000 - 5000, 2786 + 350 - 350},
      {"INCOMING_INVOICE", "19", 1, 20000, 3800},
      {"INCOMING_INVOICE", "7", 1, 10000, 700},
      {"INCOMING_INVOICE", "§ 13b", 1, 5000, 0},
  };
  const auto ust = get("/berichte/daten?name=umsatzsteuer.md&profil=standard");
  ASSERT_EQ(ust["zeilen"].size(), soll.size()) << ust["zeilen"].dump();
  for (const auto& z : soll) {
    SCOPED_TRACE(z.typ + " " + z.satz);
    Json ist;
    for (const auto& r : ust["zeilen"])
      if (r["typ"] == z.typ && r["satz"] == z.satz) ist = r;
    ASSERT_FALSE(ist.is_null()) << ust["zeilen"].dump();
    EXPECT_EQ(ist["anzahl"], z.anzahl);
    EXPECT_EQ(ist["netto"], z.netto);
    EXPECT_EQ(ist["ust"], z.ust);
  }
  // Output VAT 2.231,55 + 27,86; § 13b 9,50 owed and deducted; Skonto granted
  // 31,24 less; input VAT 38,00 + 7,00.
  const std::int64_t ausgang = 223155 + 2786, vorsteuer = 3800 + 700, zahllast = ausgang + 950 - 3124 - vorsteuer - 950;
  const auto& ab = ust["abrechnung"];
  EXPECT_EQ(ab["ausgang"], ausgang) << ab.dump();
  EXPECT_EQ(ab["vorsteuer"], vorsteuer);
  EXPECT_EQ(ab["vorsteuer_rechnungen"], vorsteuer);
  EXPECT_EQ(ab["vorsteuer_belege"], 0);
  EXPECT_EQ(ab["rc_steuer"], 950);
  EXPECT_EQ(ab["rc_vorsteuer"], 950);
  EXPECT_EQ(ab["skonto_gewaehrt"], 3124);
  EXPECT_EQ(ab["skonto_gezogen"], 0);
  EXPECT_EQ(ab["zahllast"], zahllast);
  // one Zahllast: the split carries the same figure, and the lines the page
  // shows add up to it
  EXPECT_EQ(ust["ust"], ab);
  EXPECT_EQ(ab["ausgang"].get<std::int64_t>() + ab["rc_steuer"].get<std::int64_t>() -
                ab["skonto_gewaehrt"].get<std::int64_t>() - ab["vorsteuer"].get<std::int64_t>() -
                ab["rc_vorsteuer"].get<std::int64_t>() + ab["skonto_gezogen"].get<std::int64_t>(),
            ab["zahllast"]);

  // The quarters by invoice date (the cancellation is dated the day it was
  // written, so the fourth quarter is only summed): Q1 A; Q2 B and the printer,
  // Q3 C, the cloud service and the Skonto of July.
  const auto jahr = get("/berichte/daten?name=umsatzsteuer.md&zeitraum=2026&profil=standard");
  ASSERT_EQ(jahr["quartale"].size(), 4u);
  const std::vector<std::int64_t> quartal = {66975 + 2786, 156180 - 3800 - 700, 1900 + 350 + 950 - 3124 - 950};
  std::int64_t summe = 0;
  for (std::size_t q = 0; q < 4; ++q) {
    SCOPED_TRACE(q + 1);
    const auto& e = jahr["quartale"][q];
    if (q < quartal.size()) EXPECT_EQ(e["zahllast"], quartal[q]) << e.dump();
    summe += e["zahllast"].get<std::int64_t>();
  }
  EXPECT_EQ(summe, jahr["abrechnung"]["zahllast"]);
  EXPECT_EQ(jahr["ust"]["zahllast"], jahr["abrechnung"]["zahllast"]);

  // The small business: no return, the turnover of its limits by payment.
  const auto klein = get("/berichte/daten?name=umsatzsteuer.md&zeitraum=2026&profil=klein");
  EXPECT_TRUE(klein["ust"].is_null());
  EXPECT_EQ(klein["umsatz_19"]["jahr"], 2026) << klein.dump().substr(0, 600);
  EXPECT_EQ(klein["umsatz_19"]["cents"], 39000);

  // The Markdown report says the same.
  const auto [teil_firma, teil_atelier] = umsatzsteuer_teile(get("/berichte/inhalt?name=umsatzsteuer.md")["html"].get<std::string>());
  ASSERT_FALSE(teil_firma.empty());
  EXPECT_EQ(teil_firma.find("gemischt"), std::string::npos) << teil_firma;
  for (const char* betrag : {"11.745,00", "2.231,55", "398,00", "27,86", "200,00", "38,00", "31,24", "2.183,17"})
    EXPECT_NE(teil_firma.find(betrag), std::string::npos) << betrag << "\n" << teil_firma;
  EXPECT_NE(teil_atelier.find("Umsatz 2026 für die Grenzen nach § 19 UStG"), std::string::npos) << teil_atelier;
  EXPECT_NE(teil_atelier.find("390,00"), std::string::npos) << teil_atelier;
}

// Two sender profiles, each with its own account: a firm under standard
// taxation and a small business. Each profile's EÜR and VAT return count
// only its own invoices and the payments on its own account, under its own
// tax status; counting both together is refused.
TEST_F(EuerJahr, EachSenderProfileHasItsOwnFiguresUnderItsOwnTaxStatus) {
  const std::string IBAN_KLEIN = "DE02120300000000202051";
  kleinunternehmen_anlegen();
  // The firm: 1.000,00 + 19 % dated 20 November, paid on 2 December.
  const auto [f_id, f_doc] = stellen(
      "f", "2026-11-20", Json::array({{{"bezeichnung", "Beratung"}, {"menge", "1"}, {"einzelpreis", "1000,00"}}}));
  // The small business: 400,00 without VAT dated 4 November, paid on 20 November.
  const auto [k_id, k_doc] = stellen(
      "k", "2026-11-04", Json::array({{{"bezeichnung", "Zeichnung"}, {"menge", "1"}, {"einzelpreis", "400,00"}}}),
      "klein");
  std::string nummer_f, nummer_k;
  std::int64_t papier = 0, farbe = 0;
  {
    auto c = conn();
    nummer_f = c.scalar("SELECT nummer FROM rechnungen WHERE id = ?", {f_id}).as_text();
    nummer_k = c.scalar("SELECT nummer FROM rechnungen WHERE id = ?", {k_id}).as_text();
    test::Finanzdaten f(c);
    papier = f.beleg("INCOMING_INVOICE", "2026-06-10", 11900, 1900, "Papier & Co");
    farbe = f.beleg("INCOMING_INVOICE", "2026-06-25", 5950, 950, "Farbenhaus");
    c.commit();
  }
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro Firma"},
                   {"gehoert_zu", {{"typ", "unternehmen"}, {"ref", "standard"}}}});
  post("/konten", {{"iban", IBAN_KLEIN}, {"bank", "Bank"}, {"bezeichnung", "Giro Atelier"},
                   {"gehoert_zu", {{"typ", "unternehmen"}, {"ref", "klein"}}}});
  hochladen("firma.xml", camt({{"2026-06-12", -11900, "Papier und Co", "Kartenzahlung 0612"},
                               {"2026-12-02", 119000, "Kontorhaus Brandt", "Rechnung " + nummer_f}},
                              "2026-01-01", "2026-12-31"));
  hochladen("atelier.xml", camt({{"2026-11-20", 40000, "Kontorhaus Brandt", "Rechnung " + nummer_k},
                                 {"2026-07-01", -5950, "Farbenhaus", "Kartenzahlung 0701"}},
                                "2026-01-01", "2026-12-31", IBAN_KLEIN));
  verknuepfen(f_doc, "Rechnung " + nummer_f);
  verknuepfen(k_doc, "Rechnung " + nummer_k);
  verknuepfen(papier, "Kartenzahlung 0612");
  verknuepfen(farbe, "Kartenzahlung 0701");
  post("/belege/" + std::to_string(papier) + "/posten", {{"posten", "arbeitsmittel"}});
  post("/belege/" + std::to_string(farbe) + "/posten", {{"posten", "arbeitsmittel"}});

  struct Fall {
    std::string frage;
    std::int64_t einnahmen, ausgaben;
    std::optional<std::int64_t> ust_ein, ust_aus;
    int monat_ein, monat_aus;  // 1-based months of payment
  };
  const std::vector<Fall> faelle = {
      // the default profile: 1.190,00 in with 190,00 VAT; 119,00 out with 19,00
      {"", 119000, 11900, 19000, 1900, 12, 6},
      {"&profil=standard", 119000, 11900, 19000, 1900, 12, 6},
      // the small business: 400,00 in, 59,50 out, no VAT shown
      {"&profil=klein", 40000, 5950, std::nullopt, std::nullopt, 11, 7},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.frage);
    const auto e = get("/berichte/euer?jahr=2026" + f.frage);
    EXPECT_EQ(e["einnahmen_cents"], f.einnahmen) << e["einnahmen"].dump();
    EXPECT_EQ(e["ausgaben_cents"], f.ausgaben) << e["ausgaben"].dump();
    EXPECT_EQ(e["ueberschuss_cents"], f.einnahmen - f.ausgaben);
    EXPECT_EQ(e["ust_einnahmen_cents"], f.ust_ein ? Json(*f.ust_ein) : Json(nullptr));
    EXPECT_EQ(e["ust_ausgaben_cents"], f.ust_aus ? Json(*f.ust_aus) : Json(nullptr));
    EXPECT_EQ(e["profil"]["zusammen_moeglich"], false);
    EXPECT_EQ(e["profil"]["profile"].size(), 2u);
    // the chart's months are the months of payment, summing to the lines
    ASSERT_EQ(e["monate"].size(), 12u);
    for (int m = 1; m <= 12; ++m) {
      SCOPED_TRACE(m);
      EXPECT_EQ(e["monate"][m - 1]["ein"], m == f.monat_ein ? f.einnahmen : 0);
      EXPECT_EQ(e["monate"][m - 1]["aus"], m == f.monat_aus ? f.ausgaben : 0);
    }
  }
  // Counting a standard-taxed firm and a small business together cannot be right.
  get("/berichte/euer?jahr=2026&profil=alle", 422);
  get("/berichte/euer?jahr=2026&profil=gibtsnicht", 404);

  // The VAT return per profile: the firm owes 190,00 − 19,00 = 171,00; the
  // small business shows none, and the firm's figures stand not in its part.
  const auto [teil_firma, teil_atelier] = umsatzsteuer_teile(get("/berichte/inhalt?name=umsatzsteuer.md")["html"].get<std::string>());
  ASSERT_FALSE(teil_firma.empty());
  EXPECT_NE(teil_firma.find("171,00"), std::string::npos) << teil_firma;
  EXPECT_EQ(teil_firma.find("9,50"), std::string::npos) << teil_firma;
  EXPECT_NE(teil_atelier.find("Kein Ausweis"), std::string::npos) << teil_atelier;
  EXPECT_EQ(teil_atelier.find("190,00"), std::string::npos) << teil_atelier;
  // The page's figures of the same return, by profile.
  const auto ust_firma = get("/berichte/daten?name=umsatzsteuer.md&zeitraum=2026&profil=standard");
  EXPECT_EQ(ust_firma["abrechnung"]["ausgang"], 19000) << ust_firma.dump().substr(0, 800);
  EXPECT_EQ(ust_firma["abrechnung"]["vorsteuer"], 1900);
  EXPECT_EQ(ust_firma["abrechnung"]["zahllast"], 19000 - 1900);
  const auto ust_atelier = get("/berichte/daten?name=umsatzsteuer.md&zeitraum=2026&profil=klein");
  EXPECT_EQ(ust_atelier["kleinunternehmer"], true);
  EXPECT_TRUE(ust_atelier["ust"].is_null());

  // November's package of one business holds its invoice alone; together both.
  struct Paket {
    std::string profil, datei;
    std::int64_t belege;
  };
  for (const auto& p : std::vector<Paket>{{"standard", "buchhaltung_2026-11_standard.zip", 1},
                                          {"klein", "buchhaltung_2026-11_klein.zip", 1},
                                          {"", "buchhaltung_2026-11.zip", 2}}) {
    SCOPED_TRACE(p.profil);
    const auto r = post("/email/paket", {{"monat", "2026-11"}, {"profil", p.profil}});
    EXPECT_EQ(r["paket"]["datei"], p.datei) << r["paket"].dump().substr(0, 600);
    EXPECT_EQ(r["paket"]["belege"], p.belege);
  }
  EXPECT_EQ(get("/email?monat=2026-11")["profile"]["profile"].size(), 2u);
  EXPECT_EQ(get("/email?monat=2026-11")["vorschau"]["belege"], 2);
  EXPECT_EQ(get("/email?monat=2026-11&profil=klein")["vorschau"]["belege"], 1);

  // The command line writes one EÜR per profile with the same figures.
  auto r = test::cli::fendrel_cli({"--data-dir", dd.string(), "--json", "report", "--year", "2026"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  const auto j = Json::parse(r.stdout_text);
  ASSERT_EQ(j["profile"].size(), 2u) << r.stdout_text.substr(0, 600);
  EXPECT_EQ(j["profile"][0]["profil"], "standard");
  EXPECT_EQ(j["profile"][0]["euer"]["ueberschuss_cents"], 119000 - 11900);
  EXPECT_EQ(j["profile"][1]["profil"], "klein");
  EXPECT_EQ(j["profile"][1]["euer"]["ueberschuss_cents"], 40000 - 5950);
  for (const auto& p : j["profile"]) EXPECT_TRUE(fs::exists(p["euer_datei"].get<std::string>()));
  EXPECT_NE(j["profile"][1]["euer_datei"].get<std::string>().find("euer-2026-klein.md"), std::string::npos);
  r = test::cli::fendrel_cli({"--data-dir", dd.string(), "report", "--year", "2026", "--profil", "alle"});
  EXPECT_NE(r.returncode, 0);

  // What is still to look at stays each business's own: the atelier's rent of
  // 500,00 went out without document and is classified by hand; the firm's
  // phone bill of 35,70, marked paid by hand on 3 August, is paid again by a
  // classified outflow of 35,70 on the firm's account two days later.
  std::int64_t miete = 0, telefon_zahlung = 0;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    const auto konto = [&](const std::string& iban) {
      return c.scalar("SELECT id FROM konten WHERE iban = ?", {iban}).as_int();
    };
    // the bank lines first: this writer numbers its rows afresh, after the two documents above
    telefon_zahlung = f.buchung(konto(IBAN), "2026-08-05", -3570);
    miete = f.buchung(konto(IBAN_KLEIN), "2026-08-01", -50000);
    const auto telefon = f.beleg("INCOMING_INVOICE", "2026-08-01", 3570, 570, "Telefonhaus");
    f.hand_bezahlt(telefon, "2026-08-03");
    c.commit();
  }
  post("/berichte/euer/einordnung", {{"buchung_id", telefon_zahlung}, {"einordnung", "posten:telekommunikation"}});
  post("/berichte/euer/einordnung", {{"buchung_id", miete}, {"einordnung", "posten:raum"}});
  struct Eigenes {
    std::string profil;
    Json je_posten;
    std::size_t doppelt;
  };
  const std::string satz = "1 eingeordnete Abbuchung passt zu einem Beleg";
  for (const auto& e : std::vector<Eigenes>{{"standard", {{"telekommunikation", 1}}, 1},
                                            {"klein", {{"raum", 1}}, 0}}) {
    SCOPED_TRACE(e.profil);
    const auto z = get("/berichte/euer/zeilen?jahr=2026&profil=" + e.profil);
    EXPECT_EQ(z["ohne_beleg_je_posten"], e.je_posten);
    EXPECT_EQ(z["doppelquellen"].size(), e.doppelt);
    const auto hinweise = get("/berichte/euer?jahr=2026&profil=" + e.profil)["hinweise"].dump();
    EXPECT_EQ(hinweise.find(satz) != std::string::npos, e.doppelt == 1) << hinweise;
  }
}

// Two supplier invoices wait in review when read (a name like the firm's,
// but not the same); one is answered before the statement settles it, the
// other after. Each leaves every deadline list in the step that pays it,
// and the overview, `fendrel faellig` and the sidebar's counter agree on
// what is still owed: the third invoice alone.
TEST_F(EuerJahr, APaidBillLeavesEveryDeadlineListWhicheverWayItGotThere) {
  const auto rechnungen = drei_lieferantenrechnungen();
  if (HasFailure()) return;
  const auto druck = rechnungen.druck, strom = rechnungen.strom, offen = rechnungen.bau;

  // What each list shows as owed: (document, gross cents) of the payment deadlines.
  auto fristen = [this] {
    std::set<std::pair<std::int64_t, std::int64_t>> uebersicht, faellig;
    const auto seite = get("/uebersicht");
    for (const auto& f : seite["fristen"])
      if (f["art"] != "garantie") uebersicht.emplace(f["beleg"].get<std::int64_t>(), f["brutto"].get<std::int64_t>());
    const auto v = test::cli::fendrel_cli({"faellig", "--json", "--data-dir", dd.string()});
    EXPECT_EQ(v.returncode, 0) << v.stdout_text << v.stderr_text;
    for (const auto& f : Json::parse(v.stdout_text))
      if (f["kind"] != "garantie")
        faellig.emplace(f["document_id"].get<std::int64_t>(), f["gross_cents"].get<std::int64_t>());
    EXPECT_EQ(uebersicht, faellig);
    return uebersicht;
  };
  using Liste = std::set<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(fristen(), (Liste{{druck(), 23800}, {strom(), 11900}, {offen(), 5950}}));
  // The workflow state the document page shows, with the payment day it recorded.
  auto stand = [this](std::int64_t id) {
    return get("/belege/" + std::to_string(id))["bearbeitung"]["stand"].get<std::string>();
  };
  auto zahltag = [this](std::int64_t id) {
    return conn().scalar("SELECT payment_date FROM extractions WHERE document_id = ?", {id}).opt_text();
  };
  for (const auto id : {druck(), strom(), offen()}) EXPECT_EQ(stand(id), "OPEN") << id;

  // the review of the electricity bill is answered first, then the statement pays both
  post("/belege/" + std::to_string(strom()) + "/geprueft", {{"richtung", "eingang"}});
  EXPECT_EQ(stand(strom()), "OPEN");
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  hochladen("maerz.xml", camt({{"2026-03-10", -23800, "Druckerei Lenz", "Rechnung DL-301"},
                               {"2026-03-12", -11900, "Stadtwerke Nord", "Rechnung SW-77"}},
                              "2026-03-01", "2026-03-31"));
  verknuepfen(druck(), "Rechnung DL-301");
  verknuepfen(strom(), "Rechnung SW-77");
  // the printer's bill still waits in review, paid all the same
  EXPECT_EQ(conn().scalar("SELECT status FROM documents WHERE id = ?", {druck()}).as_text(), "NEEDS_REVIEW");
  EXPECT_EQ(fristen(), (Liste{{offen(), 5950}}));
  // answered first, the bill is paid on the day its booking was made
  EXPECT_EQ(stand(strom()), "PAID");
  EXPECT_EQ(zahltag(strom()), std::optional<std::string>("2026-03-12"));
  // its review answered afterwards brings no deadline back, and the bill
  // ends as paid on its booking's day as the other one did
  post("/belege/" + std::to_string(druck()) + "/geprueft", {{"richtung", "eingang"}});
  EXPECT_EQ(fristen(), (Liste{{offen(), 5950}}));
  EXPECT_EQ(stand(druck()), "PAID");
  EXPECT_EQ(zahltag(druck()), std::optional<std::string>("2026-03-10"));
  EXPECT_EQ(stand(offen()), "OPEN");
  EXPECT_EQ(zahltag(offen()), std::nullopt);

  // the overview's figure of open invoices is the same one invoice of 59,50
  const auto zahlen = get("/uebersicht")["zahlen"];
  EXPECT_EQ(zahlen["offene_rechnungen"], 1);
  EXPECT_EQ(zahlen["offene_summe"], 5950);
  // the status verb counts one overdue deadline (the warranties run on)
  const auto st = test::cli::fendrel_cli({"status", "--data-dir", dd.string()});
  EXPECT_NE(st.stdout_text.find(", 1 überfällig"), std::string::npos) << st.stdout_text;
}

// After a partial cancellation the invoice page and the invoice's document
// page name the same three amounts in the same words: the invoice's own
// amount, the amount after the correction and what is open, or what was
// paid too much, with its figure.
TEST_F(EuerJahr, APartlyCancelledInvoiceReadsTheSameOnBothPages) {
  // 1.000,00 and 200,00 at 19 %: 1.190,00 + 238,00 = 1.428,00; the 200,00 line
  // is cancelled, 238,00 credited, 1.190,00 owed after the correction.
  auto ausstellen = [this](const std::string& kennung) {
    const auto [id, doc] = stellen(kennung, "2026-03-02",
                                   Json::array({{{"bezeichnung", "Beratung"}, {"menge", "1"}, {"einzelpreis", "1000,00"}},
                                                {{"bezeichnung", "Reise"}, {"menge", "1"}, {"einzelpreis", "200,00"}}}));
    post("/rechnungen/" + std::to_string(id) + "/korrigieren",
         {{"kennung", kennung + "-k"}, {"art", "teil"}, {"grund", "Reise entfallen"},
          {"positionen", Json::array({{{"index", 1}, {"menge", "1"}}})}});
    return std::pair<std::int64_t, std::int64_t>{id, doc};
  };
  struct Fall {
    std::string kennung;
    std::int64_t gezahlt;  // cents of the one payment, 0 for none
    std::string offen, zu_viel;
    std::int64_t offen_cents, zu_viel_cents;
  };
  const std::vector<Fall> faelle{
      {"ohne", 0, "1190.00", "", 119000, 0},
      // 1.000,00 paid: 1.190,00 − 1.000,00 = 190,00 open
      {"teil", 100000, "190.00", "", 19000, 0},
      // the original 1.428,00 paid: 1.428,00 − 1.190,00 = 238,00 too much
      {"alt", 142800, "0", "238.00", 0, 23800}};
  std::vector<Eintrag> zahlungen;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> ids;
  for (const auto& f : faelle) {
    ids[f.kennung] = ausstellen(f.kennung);
    if (f.gezahlt) zahlungen.push_back({"2026-03-20", f.gezahlt, "Kontorhaus Brandt", "Zahlung " + f.kennung});
  }
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  hochladen("maerz.xml", camt(zahlungen, "2026-03-01", "2026-03-31"));
  for (const auto& f : faelle)
    if (f.gezahlt) verknuepfen(ids[f.kennung].second, "Zahlung " + f.kennung);

  const auto stand = get("/rechnungen");
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.kennung);
    const auto [id, doc] = ids[f.kennung];
    Json zeile;
    for (const auto& z : stand["rechnungen"])
      if (z["id"] == id) zeile = z;
    ASSERT_FALSE(zeile.is_null());
    EXPECT_EQ(zeile["brutto"], "1428.00");
    EXPECT_EQ(zeile["gutgeschrieben"], "238.00");
    EXPECT_EQ(zeile["nach_korrektur"], "1190.00");
    EXPECT_EQ(zeile["offen"], f.offen);
    EXPECT_EQ(zeile["zu_viel"], f.zu_viel);

    // the document page's payment block: the same amounts under the same names
    const auto zahlung = get("/belege/" + std::to_string(doc))["zahlung"];
    std::vector<std::pair<std::string, std::int64_t>> soll{
        {"Rechnungsbetrag", 142800}, {"Gutgeschrieben", -23800}, {"Nach Korrektur", 119000}, {"Gezahlt", f.gezahlt}};
    soll.emplace_back(f.zu_viel_cents ? "Zu viel" : "Offen", f.zu_viel_cents ? f.zu_viel_cents : f.offen_cents);
    std::vector<std::pair<std::string, std::int64_t>> ist;
    for (const auto& z : zahlung["zeilen"]) ist.emplace_back(z["name"].get<std::string>(), z["betrag"].get<std::int64_t>());
    EXPECT_EQ(ist, soll) << zahlung.dump();
  }
}

// A classification chosen against the booking's own words stands, and both
// the answer to the choice and the EÜR's checks say what speaks against it.
TEST_F(EuerJahr, AClassificationAgainstTheBookingsOwnWordsIsToldBesideIt) {
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  hochladen("steuer.xml", camt({{"2026-05-11", -60000, "Finanzamt Leipzig", "ESt-Vorauszahlung II/2026"},
                                {"2026-05-12", -2500, "Finanzamt Leipzig", "Saeumniszuschlag"},
                                {"2026-05-13", -30000, "Finanzamt Leipzig", "USt-VZ 04/2026"}},
                               "2026-05-01", "2026-05-31"));
  struct Fall {
    std::string zweck, einordnung, satz;  // satz: the start of the sentence, empty for none
  };
  const std::vector<Fall> faelle{
      {"ESt-Vorauszahlung II/2026", "umsatzsteuer",
       "Die Buchung vom 11.05.2026 über 600,00 € nennt die Einkommensteuer, eingeordnet ist sie als Umsatzsteuer."},
      {"Saeumniszuschlag", "posten:sonstiges",
       "Die Buchung vom 12.05.2026 über 25,00 € nennt das Finanzamt oder die Umsatzsteuer, eingeordnet ist sie unter "
       "„Sonstiges“."},
      {"USt-VZ 04/2026", "umsatzsteuer", ""}};
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.zweck);
    const auto r = post("/berichte/euer/einordnung", {{"buchung_id", buchung(f.zweck)}, {"einordnung", f.einordnung}});
    EXPECT_EQ(r["ok"], true);
    if (f.satz.empty()) EXPECT_FALSE(r.contains("hinweis")) << r.dump();
    else EXPECT_EQ(r["hinweis"].get<std::string>().rfind(f.satz, 0), 0u) << r.dump();
  }
  // the choices stand: nothing is left to classify
  EXPECT_EQ(get("/berichte/euer/zeilen?jahr=2026")["ohne_beleg"].size(), 0u);
  const auto widersprueche = get("/berichte/euer/zeilen?jahr=2026")["widersprueche"];
  ASSERT_EQ(widersprueche.size(), 2u) << widersprueche.dump();
  EXPECT_EQ(widersprueche[0]["buchung_id"], buchung("ESt-Vorauszahlung II/2026"));
  EXPECT_EQ(widersprueche[1]["buchung_id"], buchung("Saeumniszuschlag"));
  const auto hinweise = get("/berichte/euer?jahr=2026")["hinweise"].dump();
  for (const auto& f : faelle)
    if (!f.satz.empty()) EXPECT_NE(hinweise.find(f.satz), std::string::npos) << hinweise;
}

// One year, every page: two supplier bills wait in review when they are read
// and a statement settles them (one reviewed first, one paid first), a third
// stays open; of the issued invoices one is partly cancelled and paid in
// part, one paid in two payments, one cancelled whole (its credit note owes
// nothing either), one paid too much and one not paid at all. Every list of
// deadlines, the overview's cards and payment block, the finance page, the
// EÜR, the invoice page, each document's page, the chat's answer and the
// deadline verb name the same open invoices, amounts and income.
TEST_F(EuerJahr, EveryPageNamesTheSameOpenInvoicesAndIncome) {
  const auto rechnungen = drei_lieferantenrechnungen();
  if (HasFailure()) return;
  const auto druck = rechnungen.druck, strom = rechnungen.strom, bau = rechnungen.bau;

  auto position = [](const char* was, const char* preis) {
    return Json{{"bezeichnung", was}, {"menge", "1"}, {"einzelpreis", preis}};
  };
  // teil: 1.000,00 + 200,00 at 19 % = 1.428,00; the 200,00 line cancelled
  // (238,00), 1.190,00 owed, 1.000,00 paid: 190,00 open.
  // named one by one: the checks below capture them in lambdas
  const auto teil_paar =
      stellen("teil", "2026-03-02", Json::array({position("Beratung", "1000,00"), position("Reise", "200,00")}));
  const auto teil = std::get<0>(teil_paar);
  const auto teil_doc = std::get<1>(teil_paar);
  post("/rechnungen/" + std::to_string(teil) + "/korrigieren",
       {{"kennung", "teil-k"}, {"art", "teil"}, {"grund", "Reise entfallen"},
        {"positionen", Json::array({{{"index", 1}, {"menge", "1"}}})}});
  // zwei: 500,00 at 19 % = 595,00, paid as 300,00 and 295,00
  const auto zwei_paar = stellen("zwei", "2026-03-03", Json::array({position("Workshop", "500,00")}));
  const auto zwei = std::get<0>(zwei_paar);
  const auto zwei_doc = std::get<1>(zwei_paar);
  // storno: 100,00 at 19 % = 119,00, cancelled whole
  const auto storno_paar = stellen("storno", "2026-03-04", Json::array({position("Skizze", "100,00")}));
  const auto storno = std::get<0>(storno_paar);
  const auto storno_doc = std::get<1>(storno_paar);
  post("/rechnungen/" + std::to_string(storno) + "/stornieren", {{"kennung", "storno-s"}, {"grund", "Doppelt"}});
  const auto gutschrift_doc =
      conn().scalar("SELECT document_id FROM rechnungen WHERE storno_von = ?", {storno}).as_int();
  // viel: 400,00 at 19 % = 476,00, 500,00 paid: 24,00 too much
  const auto viel_paar = stellen("viel", "2026-03-05", Json::array({position("Lizenz", "400,00")}));
  const auto viel = std::get<0>(viel_paar);
  const auto viel_doc = std::get<1>(viel_paar);
  // offen: 300,00 at 19 % = 357,00, not paid
  const auto offen_paar = stellen("offen", "2026-03-06", Json::array({position("Wartung", "300,00")}));
  const auto offen = std::get<0>(offen_paar);
  const auto offen_doc = std::get<1>(offen_paar);

  // The review of the electricity bill is answered before the statement comes.
  post("/belege/" + std::to_string(strom()) + "/geprueft", {{"richtung", "eingang"}});
  post("/konten", {{"iban", IBAN}, {"bank", "Bank"}, {"bezeichnung", "Giro"}});
  hochladen("maerz.xml", camt({{"2026-03-10", -23800, "Druckerei Lenz", "Rechnung DL-301"},
                               {"2026-03-12", -11900, "Stadtwerke Nord", "Rechnung SW-77"},
                               {"2026-03-20", 100000, "Kontorhaus Brandt", "Zahlung teil"},
                               {"2026-03-21", 30000, "Kontorhaus Brandt", "Zahlung zwei erste"},
                               {"2026-03-28", 29500, "Kontorhaus Brandt", "Zahlung zwei zweite"},
                               {"2026-03-29", 50000, "Kontorhaus Brandt", "Zahlung viel"}},
                              "2026-03-01", "2026-03-31"));
  verknuepfen(druck(), "Rechnung DL-301");
  verknuepfen(strom(), "Rechnung SW-77");
  verknuepfen(teil_doc, "Zahlung teil");
  verknuepfen(zwei_doc, "Zahlung zwei erste");
  verknuepfen(zwei_doc, "Zahlung zwei zweite");
  verknuepfen(viel_doc, "Zahlung viel");

  // What is open, by hand: the builder's 59,50 owed, 190,00 of the partly
  // cancelled invoice and the unpaid 357,00 owed to us.
  const std::map<std::int64_t, std::int64_t> soll_offen{{bau(), 5950}, {teil_doc, 19000}, {offen_doc, 35700}};
  const std::int64_t soll_summe = 5950 + 19000 + 35700;
  // Income as the documents name it: 1.428,00 − 238,00 + 595,00 + 119,00 −
  // 119,00 + 476,00 + 357,00; received on the account: 1.000,00 + 300,00 +
  // 295,00 + 500,00.
  const std::int64_t soll_einnahmen = 142800 - 23800 + 59500 + 11900 - 11900 + 47600 + 35700;
  const std::int64_t soll_erhalten = 100000 + 30000 + 29500 + 50000;

  auto gleich_ueberall = [&](const std::string& wann) {
    SCOPED_TRACE(wann);
    // the deadline lists: the overview's (the "Fällig" card shows them) and the verb's
    std::set<std::int64_t> fristen, faellig;
    const auto seite = get("/uebersicht");
    for (const auto& f : seite["fristen"])
      if (f["art"] != "garantie") fristen.insert(f["beleg"].get<std::int64_t>());
    const auto v = test::cli::fendrel_cli({"faellig", "--json", "--data-dir", dd.string()});
    EXPECT_EQ(v.returncode, 0) << v.stdout_text << v.stderr_text;
    for (const auto& f : Json::parse(v.stdout_text))
      if (f["kind"] != "garantie") faellig.insert(f["document_id"].get<std::int64_t>());
    std::set<std::int64_t> soll_ids;
    for (const auto& [id, _] : soll_offen) soll_ids.insert(id);
    EXPECT_EQ(fristen, soll_ids) << seite["fristen"].dump();
    EXPECT_EQ(faellig, soll_ids) << v.stdout_text;
    // the status verb counts the same deadlines as overdue, all three (the
    // warranties that run on count among the open ones)
    const auto st = test::cli::fendrel_cli({"status", "--data-dir", dd.string()});
    EXPECT_NE(st.stdout_text.find(" offen, 3 überfällig\n"), std::string::npos) << st.stdout_text;

    // the overview's cards and its payment block
    const auto& zahlen = seite["zahlen"];
    EXPECT_EQ(zahlen["offene_rechnungen"], 3) << zahlen.dump();
    EXPECT_EQ(zahlen["offene_summe"], soll_summe);
    EXPECT_EQ(zahlen["einnahmen"], soll_einnahmen);
    // the month chart beside it adds up to the same income: the invoices in
    // March, the correction and the credit note in the month they were
    // issued (today); the chart covers the last twelve months
    std::int64_t chart = 0;
    for (const auto& m : seite["monate"]) chart += m["ein"].get<std::int64_t>();
    if (util::heute_iso() < "2027-03") {
      EXPECT_EQ(chart, soll_einnahmen) << seite["monate"].dump();
    }
    const auto& block = seite["zahlungen"];
    EXPECT_EQ(block["forderungen"]["anzahl"], 2) << block.dump();
    EXPECT_EQ(block["forderungen"]["offen"], 19000 + 35700);
    EXPECT_EQ(block["verbindlichkeiten"]["anzahl"], 1);
    EXPECT_EQ(block["verbindlichkeiten"]["offen"], 5950);
    EXPECT_EQ(block["guthaben"], 1);

    // the finance page: every item with its open amount, the overpaid one with its credit
    const auto finanzen = get("/finanzen");
    std::map<std::int64_t, std::int64_t> posten;
    std::map<std::int64_t, std::string> stand;
    for (const char* seite_ : {"forderungen", "verbindlichkeiten"})
      for (const auto& p : finanzen["offene"][seite_]) {
        const auto id = p["document_id"].get<std::int64_t>();
        stand[id] = p["stand"].get<std::string>();
        if (p["stand"] == "ueberzahlt") {
          EXPECT_EQ(p["ueberzahlt"], 50000 - 47600);
        } else {
          posten[id] = p["offen"].get<std::int64_t>();
        }
      }
    EXPECT_EQ(posten, soll_offen) << finanzen["offene"].dump();
    EXPECT_EQ(stand.count(viel_doc), 1u);
    ASSERT_EQ(finanzen["bereiche"].size(), 1u);
    EXPECT_EQ(finanzen["bereiche"][0]["ein"], soll_erhalten);
    EXPECT_EQ(finanzen["bereiche"][0]["aus"], 23800 + 11900);

    // the EÜR: received income, and the same open invoices of the year
    const auto euer = get("/berichte/euer?jahr=2026");
    EXPECT_EQ(euer["einnahmen_cents"], soll_erhalten);
    EXPECT_EQ(euer["offene_belege"], 3);
    EXPECT_EQ(euer["offene_cents"], soll_summe);

    // the reports page: the figure on the open invoices' report and the report's rows
    const auto berichte = get("/berichte");
    std::int64_t bericht_anzahl = -1;
    for (const auto& b : berichte["standard"])
      if (b["schluessel"] == "offene-rechnungen") bericht_anzahl = b["kennzahl"]["anzahl"].get<std::int64_t>();
    EXPECT_EQ(bericht_anzahl, 3);
    for (const auto& b : berichte["standard"])
      if (b["schluessel"] == "ausgangsrechnungen") {
        EXPECT_EQ(b["kennzahl"]["cents"], soll_einnahmen);
      }
    const auto daten = get("/berichte/daten?name=offene-rechnungen.md");
    std::map<std::int64_t, std::int64_t> bericht;
    for (const auto& b : daten["belege"]) bericht[b["id"].get<std::int64_t>()] = b["offen"].get<std::int64_t>();
    EXPECT_EQ(bericht, soll_offen) << daten.dump();

    // the invoice page, its amounts as decimal text ("190.00", "0")
    auto cents = [](const Json& text) -> std::optional<std::int64_t> {
      const auto t = text.get<std::string>();
      if (t.empty()) return std::nullopt;
      const auto punkt = t.find('.');
      const auto ganz = std::stoll(t.substr(0, punkt));
      const auto rest = punkt == std::string::npos ? std::string("00") : (t.substr(punkt + 1) + "00").substr(0, 2);
      return ganz * 100 + std::stoll(rest);
    };
    struct Rechnung {
      std::int64_t id;
      std::optional<std::int64_t> offen, zu_viel;
    };
    const std::vector<Rechnung> rechnungen{{teil, 19000, std::nullopt},
                                           {zwei, 0, std::nullopt},
                                           {viel, 0, 50000 - 47600},
                                           {offen, 35700, std::nullopt}};
    const auto rechnungsseite = get("/rechnungen");
    const auto& liste = rechnungsseite["rechnungen"];
    for (const auto& r : rechnungen) {
      Json zeile;
      for (const auto& z : liste)
        if (z["id"] == r.id) zeile = z;
      ASSERT_FALSE(zeile.is_null()) << r.id;
      EXPECT_EQ(cents(zeile["offen"]), r.offen) << zeile.dump();
      EXPECT_EQ(cents(zeile["zu_viel"]), r.zu_viel) << zeile.dump();
    }
    // the cancelled invoice and its credit note owe nothing either way
    std::set<std::int64_t> storniert;
    for (const auto& z : liste)
      if (z["document_id"] == storno_doc || z["document_id"] == gutschrift_doc) {
        storniert.insert(z["document_id"].get<std::int64_t>());
        EXPECT_EQ(cents(z["offen"]).value_or(0), 0) << z.dump();
      }
    EXPECT_EQ(storniert, (std::set<std::int64_t>{storno_doc, gutschrift_doc}));

    // each document's page: what is open, or paid too much
    struct Beleg {
      std::int64_t id;
      std::string name;
      std::int64_t betrag;
    };
    const std::vector<Beleg> belege{{bau(), "Offen", 5950},    {teil_doc, "Offen", 19000}, {offen_doc, "Offen", 35700},
                                    {zwei_doc, "Offen", 0},    {viel_doc, "Zu viel", 2400}, {druck(), "Offen", 0},
                                    {strom(), "Offen", 0}};
    for (const auto& b : belege) {
      const auto belegseite = get("/belege/" + std::to_string(b.id));
      // its deadlines: a payment deadline only while it still owes (the
      // builder's bill has its own, the issued invoices are due by their items)
      std::int64_t zahlfristen = 0;
      for (const auto& f : belegseite["fristen"]) zahlfristen += f["kind"] == "payment" || f["kind"] == "skonto";
      const std::int64_t soll_fristen = b.id == bau() ? 1 : 0;
      if (b.id == bau() || b.name == "Zu viel" || b.betrag == 0) {
        EXPECT_EQ(zahlfristen, soll_fristen) << b.id << " " << belegseite["fristen"].dump();
      }
      const auto zahlung = belegseite.value("zahlung", Json(nullptr));
      // a page in review shows the review, not a payment block
      if (!zahlung.is_object() &&
          conn().scalar("SELECT status FROM documents WHERE id = ?", {b.id}).as_text() == "NEEDS_REVIEW")
        continue;
      ASSERT_TRUE(zahlung.is_object()) << b.id;
      Json zeile;
      for (const auto& z : zahlung["zeilen"])
        if (z["name"] == b.name) zeile = z;
      ASSERT_FALSE(zeile.is_null()) << b.id << " " << zahlung.dump();
      EXPECT_EQ(zeile["betrag"], b.betrag) << b.id << " " << zahlung.dump();
    }

    // the chat's answer, through its rule path
    const auto a = post("/chat/fragen", {{"frage", "Welche Rechnungen sind noch nicht bezahlt?"}});
    EXPECT_EQ(a["weg"], "fragen") << a.dump();
    EXPECT_EQ(a["text"].get<std::string>().rfind("Offen: 606,50 € in 3 Belegen", 0), 0u) << a["text"];
    std::set<std::int64_t> quellen;
    for (const auto& q : a["quellen"]) quellen.insert(q["id"].get<std::int64_t>());
    EXPECT_EQ(quellen, soll_ids) << a.dump();
  };
  // the printer's bill still waits in review, paid all the same
  EXPECT_EQ(conn().scalar("SELECT status FROM documents WHERE id = ?", {druck()}).as_text(), "NEEDS_REVIEW");
  gleich_ueberall("printer's bill paid, still in review");
  post("/belege/" + std::to_string(druck()) + "/geprueft", {{"richtung", "eingang"}});
  gleich_ueberall("every review answered");
}

}  // namespace
}  // namespace fendrel::api
