// Questions answered from a small data folder built through the real road
// (the model stand-in reads the PDFs), a CAMT statement through the import
// and payments linked as a person links them: sums per currency, their
// sources, and questions back for an ambiguous party and an impossible date.
#include "fendrel/questions/antworten.hpp"

#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/questions/fragen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"

namespace fendrel::fragen {
namespace {

namespace fs = std::filesystem;
using util::Json;

// One row of test data, used both for the printed PDF and for the prepared model reply. Amounts
// and dates are strings in German notation because they go through the program's own parsing. An
// empty `an` means there is no customer, and `positionen` has a default so that most rows can
// leave it out.
struct Dokument {
  std::string nummer, typ, richtung, datum, von, an, brutto, waehrung, beschreibung;
  Json positionen = Json::array();
};

// The quantity is 1, so unit price and gross amount are the same string; net and tax stay null.
Json position(const char* text, const char* brutto) {
  return Json{{"description", text}, {"quantity", "1"}, {"unit_price", brutto}, {"net_amount", nullptr},
              {"vat_rate", nullptr}, {"vat_amount", nullptr},  {"gross_amount", brutto}};
}

// The expected sums and source lists below are worked out from these rows, so changing one amount,
// date or party alters several tests. `nummer` has to be unique: it selects the model reply, names
// the PDF and is the key under which a test finds the document id.
const std::vector<Dokument>& DOKUMENTE() {
  static const std::vector<Dokument> d = {
      {"RE-2026-01", "invoice", "outgoing", "10.03.2026", "Anna Beispiel", "Brenntal GmbH", "1190,00", "EUR", "Beratung"},
      {"RE-2026-02", "invoice", "outgoing", "15.07.2026", "Anna Beispiel", "Brenntal GmbH", "595,00", "EUR", "Beratung"},
      {"ER-4711", "invoice", "incoming", "05.03.2026", "Netzwerk Ost GmbH", "Anna Beispiel", "23,80", "EUR",
       "Webhosting März"},
      {"ER-4712", "invoice", "incoming", "05.07.2026", "Netzwerk Ost GmbH", "Anna Beispiel", "23,80", "EUR",
       "Webhosting Juli"},
      {"BON-1", "receipt", "incoming", "12.07.2026", "Pizzeria Napoli", "", "34,50", "EUR", "Abendessen",
       Json::array({position("Pizza Margherita", "31,50"), position("Trinkgeld", "3,00")})},
      {"BON-2", "receipt", "incoming", "01.08.2026", "Orlen Stacja 12", "", "250,00", "PLN", "Diesel"},
      {"ER-555", "invoice", "incoming", "10.06.2026", "Kranich Nord GmbH", "Anna Beispiel", "100,00", "EUR", "Regal"},
      {"ER-556", "invoice", "incoming", "11.06.2026", "Kranich Süd GmbH", "Anna Beispiel", "200,00", "EUR", "Tisch"},
  };
  return d;
}

// Builds a statement with two credits for the given account. The balances have to agree with the
// entries: 1000.00 + 1190.00 + 300.00 = 2490.00, so a changed entry needs a new closing balance.
std::string camt(const std::string& iban) {
  // Each entry is a credit in EUR from the same payer; only amount, booking day and purpose
  // differ. The purpose carries the invoice number.
  auto eintrag = [](const char* betrag, const char* tag, const char* zweck) {
    return std::string("<Ntry><Amt Ccy=\"EUR\">") + betrag + "</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>" + tag +
           "</Dt></BookgDt><NtryDtls><TxDtls><RltdPties><Dbtr><Nm>Brenntal GmbH</Nm></Dbtr></RltdPties><RmtInf><Ustrd>" +
           zweck + "</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  };
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
         "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>" + iban + "</IBAN></Id></Acct>"
         "<FrToDt><FrDtTm>2026-01-01T00:00:00</FrDtTm><ToDtTm>2026-12-31T23:59:59</ToDtTm></FrToDt>"
         "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">1000.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2026-01-01</Dt></Dt></Bal>"
         "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">2490.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2026-12-31</Dt></Dt></Bal>" +
         eintrag("1190.00", "2026-03-20", "RE-2026-01") + eintrag("300.00", "2026-08-03", "Teilzahlung RE-2026-02") +
         "</Stmt></BkToCstmrStmt></Document>";
}

// Holds one data folder for the whole suite, because building it means running the program over
// all PDFs. The tests share it through static members and only ask questions, so their order does
// not matter.
class Bestand : public ::testing::Test {
 protected:
  // The steps depend on each other: model rules before the server starts, settings before
  // processing, processing before the ids are collected, and the account before its statement. The
  // payments come last because they need both a booking and a document.
  static void SetUpTestSuite() {
    u = new test::cli::Umgebung;
    fake = new test::FakeOllama;
    for (auto& m : test::FakeOllama::standard_models()) fake->add_model(m);
    for (const auto& d : DOKUMENTE()) {
      // Two rules are needed per document, since it is first classified and then extracted. The
      // system prompt tells the two requests apart, and the document number, which is printed in
      // the PDF, ties the reply to its document.
      test::FakeRule k;
      k.match_system = "You classify financial documents";
      k.match = d.nummer;
      k.response = Json{{"doc_type", d.typ}, {"direction", d.richtung}, {"language", "de"}, {"confidence", 0.95}}.dump();
      fake->add_rule(k);
      test::FakeRule e;
      e.match_system = "You extract structured fields";
      e.match = d.nummer;
      // The extraction reply names the fields it has no value for as null. An empty customer is
      // sent as null too, not as an empty string.
      e.response = Json{{"document_date", d.datum},    {"invoice_number", d.nummer}, {"supplier", d.von},
                        {"customer", d.an.empty() ? Json(nullptr) : Json(d.an)},
                        {"description", d.beschreibung}, {"net_amount", nullptr},  {"vat_amount", nullptr},
                        {"gross_amount", d.brutto},     {"vat_rate", nullptr},      {"currency", d.waehrung},
                        {"payment_due_date", nullptr},  {"payment_date", nullptr},  {"iban", nullptr},
                        {"tax_number", nullptr},        {"company_registration_number", nullptr},
                        {"country", "DE"},              {"line_items", d.positionen}}
                       .dump();
      fake->add_rule(e);
    }
    fake->start();
    daten = u->home / "daten";
    const auto quelle = u->home / "quelle";
    fs::create_directories(quelle);
    test::cli::einrichten(daten, fake->base_url());
    {
      // The settings are loaded, changed and saved before the command line program runs, because
      // it reads them from the data folder. The inbox points at the folder that receives the PDFs
      // below.
      auto s = config::load_settings(daten);
      s.paths.set_inbox({quelle.string()});
      s.processing.set_suggest_tags(false);
      s.company.set_names({"Anna Beispiel"});
      config::save_settings(s);
    }
    for (const auto& d : DOKUMENTE()) {
      std::vector<std::string> text = {d.von + ", Hauptstraße 1, 10115 Berlin",
                                       (d.typ == "receipt" ? "Kassenbon " : "Rechnung Nr. ") + d.nummer,
                                       "Datum: " + d.datum, d.beschreibung, "Gesamtbetrag " + d.brutto + " " + d.waehrung};
      // Inserted at index 2, the recipient stands after the number line and before the date.
      // Receipts without a customer get no such line.
      if (!d.an.empty()) text.insert(text.begin() + 2, "An: " + d.an);
      for (const auto& p : d.positionen) text.push_back(p["description"].get<std::string>() + " " + p["gross_amount"].get<std::string>());
      test::pdf_mit_text(quelle / (d.nummer + ".pdf"), {text});
    }
    auto r = test::cli::fendrel_cli({"--data-dir", daten.string(), "process"});
    ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
    // Loaded only after processing and kept for the suite; the import below and each question use
    // this object.
    settings = new config::Settings(config::load_settings(daten));
    auto conn = db::connect(settings->db_path());
    migrationsdienste::migrate(conn);
    // Ids depend on the order of processing, so the tests refer to documents by number through
    // this map.
    for (const auto& z : conn.query("SELECT d.id, e.invoice_number, d.status FROM documents d JOIN extractions e ON "
                                    "e.document_id = d.id"))
      id()[z[1].as_text()] = z[0].as_int();
    // A document without an extraction is absent from the join, and two with the same number would
    // share one entry. Either would make the map smaller than the table and stop the setup here.
    ASSERT_EQ(id().size(), DOKUMENTE().size()) << r.stdout_text;
    db::KontoDaten kd;
    kd.iban = "DE89370400440532013000";
    kd.bank = "Bank";
    kd.bezeichnung = "Geschäftskonto";
    kd.art = "FIRMA";
    std::int64_t konto = 0;
    // The lambda passes the new account id out through `konto`, which the import needs afterwards.
    db::in_transaktion(conn, [&] { konto = db::konto_anlegen(conn, kd); });
    // The statement is built with the same IBAN as the account created above, so that the two
    // belong together.
    const auto imp = kontoauszug::importiere_text(conn, camt(kd.iban), std::nullopt, konto, std::nullopt, std::nullopt,
                                                  settings);
    ASSERT_EQ(imp.neu, 2);
    // Commits only if the import left a transaction open, before the linking starts.
    if (conn.in_transaction()) conn.commit();
    // Finds a booking by its day alone, which works because the two entries have different dates.
    auto buchung = [&](const char* tag) {
      return conn.scalar("SELECT id FROM buchungen WHERE buchungsdatum = ?", {std::string(tag)}).as_int();
    };
    // Each payment is linked by hand only if the document has no share yet; otherwise the same
    // money could be assigned twice.
    const auto folgen = zahlungsfolgen::standard();
    // The automatic matching may have linked the full payment already.
    if (zahlungen::anteile(conn, id()["RE-2026-01"]).empty())
      zahlungen::zuordnen(conn, *settings, folgen, buchung("2026-03-20"), id()["RE-2026-01"],
                          util::Decimal::from_cents(119000));
    // 30000 cents are the 300,00 € part payment on an invoice of 595,00 €, which leaves 295,00 €
    // open. The question about open invoices relies on this remainder.
    if (zahlungen::anteile(conn, id()["RE-2026-02"]).empty())
      zahlungen::zuordnen(conn, *settings, folgen, buchung("2026-08-03"), id()["RE-2026-02"],
                          util::Decimal::from_cents(30000));
    if (conn.in_transaction()) conn.commit();
  }
  static void TearDownTestSuite() {
    // If the setup stopped early, some of these pointers can still be null; deleting a null
    // pointer has no effect.
    delete settings;
    delete fake;
    delete u;
  }
  // A function-local static is created on first use, so the setup can fill it without a separate
  // definition.
  static std::map<std::string, std::int64_t>& id() {
    static std::map<std::string, std::int64_t> m;
    return m;
  }

  // Takes the same two steps for each question: `deute` turns the text into a structured question
  // using the database, the day and the own name, then `antworte` looks up the answer. A new
  // connection is opened per call.
  models::QaAnswer frage(const std::string& text) {
    auto conn = db::connect(settings->db_path());
    Umgebung umg;
    umg.conn = &conn;
    // The fixed day goes into both the interpretation and the answer. "im Juli" or "im August"
    // therefore means 2026 whenever the tests run.
    umg.heute = HEUTE;
    umg.eigene = {"Anna Beispiel"};
    return antworte(conn, deute(text, umg), settings, HEUTE);
  }
  // Keeps the order in which the answer names its sources, so comparisons check the order as well
  // as the set.
  std::vector<std::int64_t> quellen(const models::QaAnswer& a) {
    std::vector<std::int64_t> out;
    for (const auto& [i, n] : a.source_documents) out.push_back(i);
    return out;
  }
  // The numbers have to come from the table above: the map's index operator would add an unknown
  // one with id 0.
  std::vector<std::int64_t> ids(std::initializer_list<const char*> nummern) {
    std::vector<std::int64_t> out;
    for (auto n : nummern) out.push_back(id()[n]);
    return out;
  }
  // For an answer without a line break `find` returns npos, and `substr` then yields the whole
  // text.
  std::string erste_zeile(const models::QaAnswer& a) { return a.text.substr(0, a.text.find('\n')); }

  static inline const Datum HEUTE{std::chrono::year{2026}, std::chrono::month{10}, std::chrono::day{2}};
  static inline test::cli::Umgebung* u = nullptr;
  static inline test::FakeOllama* fake = nullptr;
  static inline config::Settings* settings = nullptr;
  static inline fs::path daten;
};

TEST_F(Bestand, SumsPerCurrencyWithTheirSources) {
  // An empty `kopf` leaves the first line unchecked; route and sources are still compared.
  struct Fall {
    std::string frage, weg, kopf;
    std::vector<std::int64_t> quellen;
  };
  // Built inside the test because `ids` needs the map that the setup fills. Currencies are never
  // added together: the receipts give 250,00 zł + 34,50 €. The open total is 295,00 + 23,80 +
  // 200,00 + 100,00 + 23,80 = 642,60 €, with the part-paid invoice counted only for its remainder.
  // Sources on the "fragen" route run from the newest document date to the oldest, while the two
  // payments are listed in booking order.
  const Fall faelle[] = {
      {"Was habe ich 2026 für Hosting ausgegeben?", "fragen",
       "Hosting und Domains: 47,60 € in 2 Belegen, 05.03.2026 bis 05.07.2026.", ids({"ER-4712", "ER-4711"})},
      {"Wieviel Hosting im Juli?", "fragen", "Hosting und Domains: 23,80 € in 1 Beleg, am 05.07.2026.", ids({"ER-4712"})},
      {"Summe aller Quittungen", "fragen", "Quittungen: 250,00 zł + 34,50 € in 2 Belegen, 12.07.2026 bis 01.08.2026.",
       ids({"BON-2", "BON-1"})},
      {"Was habe ich für Kraftstoff ausgegeben?", "fragen", "Kraftstoff: 250,00 zł in 1 Beleg, am 01.08.2026.",
       ids({"BON-2"})},
      {"Wie viele Rechnungen von Brenntal?", "fragen", "2 Belege zu Brenntal GmbH, zusammen 1.785,00 €.",
       ids({"RE-2026-02", "RE-2026-01"})},
      {"Welche Rechnungen sind offen?", "fragen", "Offen: 642,60 € in 5 Belegen:",
       ids({"RE-2026-02", "ER-4712", "ER-556", "ER-555", "ER-4711"})},
      {"Wieviel hat Brenntal an mich bezahlt?", "zahlungen",
       "Zahlungseingänge von Brenntal GmbH: 1.490,00 € aus 2 Buchungen.", ids({"RE-2026-01", "RE-2026-02"})},
      {"Wieviel hat Brenntal im August an mich bezahlt?", "zahlungen",
       "Zahlungseingänge von Brenntal GmbH (August 2026): 300,00 € aus 1 Buchung.", ids({"RE-2026-02"})},
      {"Teuerster Beleg 2026?", "fragen", "", ids({"RE-2026-01"})},
      {"Wann gab es Pizza?", "fragen", "pizza gab es einmal, am 12.07.2026:", ids({"BON-1"})},
      {"Wieviel Trinkgeld habe ich bezahlt?", "fragen", "trinkgeld (Positionen): 3,00 € aus 1 Positionen in 1 Beleg.",
       ids({"BON-1"})},
      {"Ausgaben je Monat 2026", "fragen", "", ids({"BON-2", "BON-1", "ER-4712", "ER-556", "ER-555", "ER-4711"})},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.frage);
    const auto a = frage(f.frage);
    EXPECT_EQ(a.weg, f.weg) << a.text;
    if (!f.kopf.empty()) EXPECT_EQ(erste_zeile(a), f.kopf) << a.text;
    EXPECT_EQ(quellen(a), f.quellen) << a.text;
    EXPECT_NE(a.text.find("Verstanden als: "), std::string::npos);
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(a.anfrage);
    // The answer carries the question in its original wording, not in a normalised form.
    EXPECT_EQ((*a.anfrage)["frage"], f.frage);
  }
}

TEST_F(Bestand, AmbiguousPartyAndImpossibleDateAskBack) {
  const auto a = frage("Wieviel an Kranich?");
  EXPECT_EQ(a.weg, "rueckfrage");
  EXPECT_EQ(erste_zeile(a), "Zu „kranich“ passen mehrere Firmen: Kranich Nord GmbH, Kranich Süd GmbH. Welche meinen Sie?");
  // Each suggestion is the original question with the search word replaced by a full firm name, so
  // it can be asked again as it stands.
  EXPECT_EQ(a.vorschlaege, (std::vector<std::string>{"Wieviel an Kranich Nord GmbH?", "Wieviel an Kranich Süd GmbH?"}));
  EXPECT_TRUE(a.source_documents.empty());
  // the reply names one firm and is answered
  const auto b = frage(a.vorschlaege[0]);
  EXPECT_EQ(b.weg, "fragen");
  // Asking the first suggestion leads to one firm's invoice only; the other firm's ER-556 must not
  // appear.
  EXPECT_EQ(quellen(b), ids({"ER-555"}));

  const auto c = frage("Welche Belege vom 31.02.2026?");
  // February has no 31st day. The question is handed back instead of being answered without the
  // date, which would return documents nobody asked for.
  EXPECT_EQ(c.weg, "rueckfrage");
  EXPECT_EQ(erste_zeile(c), "Das Datum „31.02.2026“ gibt es nicht.");
  EXPECT_TRUE(c.source_documents.empty());
}

TEST_F(Bestand, NothingFoundSaysWhereItSearched) {
  const auto a = frage("Wann gab es Leuchtkastenfolie?");
  // Finding nothing is still an answer on the normal route, not a question back, and it comes with
  // an empty source list.
  EXPECT_EQ(a.weg, "fragen");
  EXPECT_EQ(erste_zeile(a), "Kein Beleg gefunden zu: leuchtkastenfolie. Gesucht wurde in Lieferant, Kunde, Positionen "
                            "und Belegtext. Hilft ein anderes Wort, etwa der Laden oder ein Wort von der Position?");
  EXPECT_TRUE(a.source_documents.empty());
}

}  // namespace
}  // namespace fendrel::fragen
