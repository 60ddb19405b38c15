// The monthly package of an August built from real parts: documents read by
// the road with the model stand-in, a CAMT statement through the import,
// payments linked as a person links them. The archive is read back entry by
// entry and checked by 7-Zip as the accountant's tool would.
#include "fendrel/handover/monatspaket.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"

namespace fendrel::monatspaket {
namespace {

namespace fs = std::filesystem;
using util::Json;

struct Dokument {
  std::string nummer, typ, richtung, datum, von, an, netto, ust, brutto, zusatz;
};

// The order is part of the test data: the tests compare the collected items with this list by
// index, so it has to stay in date order. Each nummer also serves as the match key of the model
// rules, the PDF's file name and the key into ids, so it must be unique and must not occur in
// another document's text. The four cover one case each: paid by bank, paid in cash, outgoing, and
// unpaid.
const std::vector<Dokument> AUGUST = {
    {"ER-100", "invoice", "incoming", "03.08.2026", "Büro Müller GmbH", "Anna Beispiel", "100,00", "19,00", "119,00",
     ""},
    {"BON-7", "receipt", "incoming", "05.08.2026", "Kiosk am Markt", "", "50,00", "9,50", "59,50", "Bar bezahlt"},
    {"RE-2026-08", "invoice", "outgoing", "10.08.2026", "Anna Beispiel", "Kunde AG", "1000,00", "190,00", "1190,00",
     ""},
    {"ER-200", "invoice", "incoming", "12.08.2026", "Technik Schmidt", "Anna Beispiel", "200,00", "38,00", "238,00",
     ""},
};

// Builds a CAMT.053 statement for one account with five booked lines. The period runs to the end
// of September and the last line is dated 1 September, so the import takes in a line that the
// August package has to leave out. When an amount changes, the closing balance must change with
// it, because the running balances rest on the lines adding up.
std::string camt(const std::string& iban) {
  // Amounts are written with a decimal point and without a sign; art gives the direction. The
  // texts go into the XML unescaped, so a party or purpose must not contain characters such as &
  // or <.
  auto eintrag = [](const char* betrag, const char* art, const char* tag, const char* partei, const char* zweck) {
    // The counterparty sits on the other side of the payment: money coming in (CRDT) names the
    // debtor, money going out (DBIT) names the creditor.
    const std::string rolle = std::string(art) == "CRDT" ? "Dbtr" : "Cdtr";
    return std::string("<Ntry><Amt Ccy=\"EUR\">") + betrag + "</Amt><CdtDbtInd>" + art + "</CdtDbtInd><BookgDt><Dt>" +
           tag + "</Dt></BookgDt><NtryDtls><TxDtls><RltdPties><" + rolle + "><Nm>" + partei + "</Nm></" + rolle +
           "></RltdPties><RmtInf><Ustrd>" + zweck + "</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  };
  // 5000,00 − 119,00 − 45,00 + 1190,00 − 12,00 − 30,00 = 5984,00
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
         "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>" + iban + "</IBAN></Id></Acct>"
         "<FrToDt><FrDtTm>2026-08-01T00:00:00</FrDtTm><ToDtTm>2026-09-30T23:59:59</ToDtTm></FrToDt>"
         "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">5000.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2026-08-01</Dt></Dt></Bal>"
         "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">5984.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2026-09-30</Dt></Dt></Bal>" +
         eintrag("119.00", "DBIT", "2026-08-05", "Büro Müller GmbH", "ER-100") +
         eintrag("45.00", "DBIT", "2026-08-15", "Tankstelle Nord", "Tanken") +
         eintrag("1190.00", "CRDT", "2026-08-20", "Kunde AG", "RE-2026-08") +
         eintrag("12.00", "DBIT", "2026-08-31", "Bank", "Kontoführung") +
         eintrag("30.00", "DBIT", "2026-09-01", "Büro Müller GmbH", "Nachzahlung") +
         "</Stmt></BkToCstmrStmt></Document>";
}

// The entries of an archive in order, each with its content.
std::vector<std::pair<std::string, std::string>> lies_zip(const fs::path& p, const std::optional<std::string>& pw = {}) {
  int fehler = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &fehler);
  EXPECT_NE(z, nullptr);
  if (!z) return {};
  // libzip uses the default password when an encrypted entry is opened, so it has to be set before
  // the loop opens the first one.
  if (pw) zip_set_default_password(z, pw->c_str());
  std::vector<std::pair<std::string, std::string>> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    // Opening can fail, for instance with a wrong password, and then gives null. The entry still
    // goes into the result with empty content, so the list of names stays complete and a
    // comparison of the content fails instead.
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string inhalt;
    char puffer[4096];
    zip_int64_t n;
    while (f && (n = zip_fread(f, puffer, sizeof puffer)) > 0) inhalt.append(puffer, static_cast<std::size_t>(n));
    if (f) zip_fclose(f);
    out.emplace_back(name, inhalt);
  }
  // Closes the archive without writing anything back, which suits a handle that was only read
  // from.
  zip_discard(z);
  return out;
}

// Looks an entry up by its full path inside the archive. A missing name is recorded as a test
// failure and yields an empty string, so a check that some text is absent cannot pass unnoticed
// just because the entry does not exist.
std::string inhalt(const std::vector<std::pair<std::string, std::string>>& e, const std::string& name) {
  for (const auto& [n, i] : e)
    if (n == name) return i;
  ADD_FAILURE() << "no entry " << name;
  return "";
}

// Runs 7z with a limit of one minute and captures both output streams, since the callers parse the
// listing and print the output when a check fails. Each argument is its own element of the vector,
// which keeps a password containing a space in one piece.
prozess::Ergebnis sieben_z(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"7z"};
  argv.insert(argv.end(), args.begin(), args.end());
  return prozess::ausfuehren(argv, {std::chrono::minutes(1), prozess::Ausgabe::erfassen, prozess::Ausgabe::erfassen,
                                    std::nullopt});
}

// The costly part, reading four documents and importing a statement, happens once for the suite;
// the tests share the resulting data directory and each opens its own settings and connection.
// Archives built by one test stay there for the next. ArchiveHoldsTheTreeCsvFilesAndReadme expects
// the plain file name for its first build, so no test that builds a package may come before it.
class AugustAusEchtenTeilen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    umgebung = new test::cli::Umgebung;
    fake = new test::FakeOllama;
    for (auto& m : test::FakeOllama::standard_models()) fake->add_model(m);
    for (const auto& d : AUGUST) {
      // Each document needs two rules, because it is sent to the model twice. The system prompt
      // tells classification from extraction, and the document number in the text tells the
      // documents apart.
      test::FakeRule k;
      k.match_system = "You classify financial documents";
      k.match = d.nummer;
      k.response = Json{{"doc_type", d.typ}, {"direction", d.richtung}, {"language", "de"}, {"confidence", 0.95}}.dump();
      fake->add_rule(k);
      test::FakeRule e;
      e.match_system = "You extract structured fields";
      e.match = d.nummer;
      // Fields the PDF does not state are answered with null, among them the payment date. How a
      // document was paid therefore has to come from the text or from the linked bank line, not
      // from the model.
      e.response = Json{{"document_date", d.datum},    {"invoice_number", d.nummer}, {"supplier", d.von},
                        {"customer", d.an.empty() ? Json(nullptr) : Json(d.an)},
                        {"description", "Leistung"},   {"net_amount", d.netto},      {"vat_amount", d.ust},
                        {"gross_amount", d.brutto},    {"vat_rate", "19%"},          {"currency", "EUR"},
                        {"payment_due_date", nullptr}, {"payment_date", nullptr},    {"iban", nullptr},
                        {"tax_number", nullptr},       {"company_registration_number", nullptr},
                        {"country", "DE"},             {"line_items", Json::array()}}
                       .dump();
      fake->add_rule(e);
    }
    fake->start();
    dd = umgebung->home / "daten";
    const auto quelle = umgebung->home / "quelle";
    fs::create_directories(quelle);
    test::cli::einrichten(dd, fake->base_url());
    {
      // The own name is Anna Beispiel, who is the customer on the incoming invoices and the
      // supplier on the outgoing one. Tag suggestions are switched off; the rules above answer
      // classification and extraction only.
      auto s = config::load_settings(dd);
      s.paths.set_inbox({quelle.string()});
      s.processing.set_suggest_tags(false);
      s.company.set_names({"Anna Beispiel"});
      s.profil.set_land("DE");
      config::save_settings(s);
    }
    for (const auto& d : AUGUST) {
      std::vector<std::string> text = {d.von + ", Hauptstraße 1, 10115 Berlin",
                                       (d.typ == "receipt" ? "Kassenbon " : "Rechnung Nr. ") + d.nummer,
                                       "Datum: " + d.datum, "Nettobetrag " + d.netto + " EUR",
                                       "USt 19% " + d.ust + " EUR", "Gesamtbetrag " + d.brutto + " EUR"};
      // The recipient goes in at index 2, directly after the line with the document number. The
      // receipt has no recipient and keeps its shorter text.
      if (!d.an.empty()) text.insert(text.begin() + 2, "An: " + d.an);
      if (!d.zusatz.empty()) text.push_back(d.zusatz);
      test::pdf_mit_text(quelle / (d.nummer + ".pdf"), {text});
    }
    auto r = test::cli::fendrel_cli({"--data-dir", dd.string(), "process"});
    ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;

    auto settings = config::load_settings(dd);
    auto conn = db::connect(settings.db_path());
    migrationsdienste::migrate(conn);
    // Maps each printed number to the id its document received, so the tests need not assume an
    // order of intake. Only PROCESSED documents count; one that ended in review would make the
    // size check below fail before any payment is linked.
    for (const auto& z : conn.query("SELECT d.id, e.invoice_number FROM documents d JOIN extractions e ON "
                                    "e.document_id = d.id WHERE d.status = 'PROCESSED'"))
      (*ids)[z[1].as_text()] = z[0].as_int();
    ASSERT_EQ(ids->size(), AUGUST.size()) << r.stdout_text;
    db::KontoDaten kd;
    // The same IBAN goes into the statement through camt(kd.iban), so the account and the
    // statement agree.
    kd.iban = "DE89370400440532013000";
    kd.bank = "Bank";
    kd.bezeichnung = "Geschäftskonto";
    kd.art = "FIRMA";
    std::int64_t konto = 0;
    db::in_transaktion(conn, [&] { konto = db::konto_anlegen(conn, kd); });
    const auto imp = kontoauszug::importiere_text(conn, camt(kd.iban), std::nullopt, konto, std::nullopt,
                                                  std::nullopt, &settings);
    // All five lines are new, including the one of 1 September; the restriction to August happens
    // later, in bewegungen.
    ASSERT_EQ(imp.neu, 5);
    if (conn.in_transaction()) conn.commit();
    // Finds a bank line by its booking date alone. This works because the five lines of the
    // statement have five different dates.
    auto buchung = [&](const char* tag) {
      return conn.scalar("SELECT id FROM buchungen WHERE buchungsdatum = ?", {std::string(tag)}).as_int();
    };
    const auto folgen = zahlungsfolgen::standard();
    // Only two of the five lines are linked to a document, each for its full amount in cents
    // (11900 is 119,00). The fuel payment and the bank fee stay without one, and BON-7 and ER-200
    // stay without a bank line, which gives the tests their remaining statuses.
    zahlungen::zuordnen(conn, settings, folgen, buchung("2026-08-05"), (*ids)["ER-100"],
                        util::Decimal::from_cents(11900));
    zahlungen::zuordnen(conn, settings, folgen, buchung("2026-08-20"), (*ids)["RE-2026-08"],
                        util::Decimal::from_cents(119000));
    if (conn.in_transaction()) conn.commit();
  }
  static void TearDownTestSuite() {
    delete fake;
    delete umgebung;
  }
  void SetUp() override {
    // Settings are read afresh for each test and changes to them are not saved, so the language
    // set in the English test does not reach the others.
    settings = config::load_settings(dd);
    conn.emplace(db::connect(settings.db_path()));
  }

  static inline test::cli::Umgebung* umgebung = nullptr;
  static inline test::FakeOllama* fake = nullptr;
  static inline fs::path dd;
  static inline std::map<std::string, std::int64_t>* ids = new std::map<std::string, std::int64_t>;
  config::Settings settings;
  std::optional<db::Connection> conn;
  // Uses at() so that an unknown number throws; operator[] would insert it with id 0 and compare
  // against that.
  std::int64_t id(const std::string& nummer) { return ids->at(nummer); }
};

TEST_F(AugustAusEchtenTeilen, ItemsAndBankLinesCarryFolderNameAndStatus) {
  const auto s = sammle(*conn, settings, "2026-08");
  ASSERT_EQ(s.posten.size(), 4u);
  EXPECT_TRUE(s.ausgeschlossen.empty());
  EXPECT_TRUE(s.fehlend.empty());
  const std::string bank = std::string(ORDNER_BANK) + "/" + belegname::slug("Geschäftskonto");
  struct Soll {
    std::string nummer, ordner;
    bool offen;
  };
  // The folder follows from kind and payment together. ER-100 has a bank line and goes to its
  // account's folder, BON-7 says it was paid in cash, and RE-2026-08 goes to the outgoing invoices
  // although its payment is linked as well. ER-200 has neither a bank line nor a cash note, so it
  // is the only open item and lands in the review folder.
  const std::vector<Soll> soll = {{"ER-100", bank, false},
                                  {"BON-7", ORDNER_KASSE, false},
                                  {"RE-2026-08", ORDNER_AUSGANG, false},
                                  {"ER-200", ORDNER_PRUEFUNG, true}};
  for (std::size_t i = 0; i < soll.size(); ++i) {
    SCOPED_TRACE(soll[i].nummer);
    EXPECT_EQ(s.posten[i].id, id(soll[i].nummer));
    EXPECT_EQ(s.posten[i].ordner, soll[i].ordner);
    EXPECT_EQ(s.posten[i].offen, soll[i].offen);
    // The file name starts with the document date in ISO form. For ER-200 the day "12" cut from
    // "12.08.2026" gives "2026-08-12".
    EXPECT_EQ(s.posten[i].name.substr(0, 10), "2026-08-" + AUGUST[i].datum.substr(0, 2)) << s.posten[i].name;
  }
  EXPECT_EQ(s.posten[0].buchung, "Geschäftskonto · 2026-08-05");

  // The items are passed in so that a documented line can name its file: the note of a "belegt"
  // line is the name of the linked item. The lines come in booking order, 5, 15, 20 and 31 August.
  const auto b = bewegungen(*conn, "2026-08", s.posten);
  ASSERT_EQ(b.size(), 4u) << "the line of 1 September stays out";
  std::vector<std::pair<std::string, std::string>> status;
  for (const auto& w : b) status.emplace_back(w.status, w.hinweis);
  EXPECT_EQ(status, (std::vector<std::pair<std::string, std::string>>{
                        {"belegt", s.posten[0].name},
                        {"beleg_fehlt", "Ausgabe ohne Beleg"},
                        {"belegt", s.posten[2].name},
                        {"gebuehr", "Gebühr, der Auszug ist der Beleg"}}));

  // 119,00 + 12,00 + 45,00 left the account; the cash receipt and the open
  // invoice (297,50) count on both sides.
  const auto g = gegenprobe(s.posten, b);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->soll_auszug, 17600);
  // Outside the account are the cash receipt and the open invoice, 59,50 + 238,00 = 297,50. One
  // side is 176,00 + 297,50 = 473,50; the other is 119,00 + 12,00 + 45,00 + 297,50, also 473,50.
  // The incoming 1190,00 appears on neither side, because the check covers expenses only.
  EXPECT_EQ(g->ausserhalb, 29750);
  EXPECT_EQ(g->belegt, 11900);
  EXPECT_EQ(g->gebuehr, 1200);
  EXPECT_EQ(g->beleg_fehlt, 4500);
  EXPECT_EQ(g->links(), 47350);
  EXPECT_EQ(g->rechts(), 47350);
  EXPECT_TRUE(g->geht_auf());
}

// The statement gives only its opening and closing balance; its lines add
// up, so each line's balance follows from the opening one, and the invoices
// the statement paid read as transfers in the overview.
TEST_F(AugustAusEchtenTeilen, StatementLinesCarryTheirBalanceAndBankPaidInvoicesTheirMethod) {
  const auto s = sammle(*conn, settings, "2026-08");
  const auto b = bewegungen(*conn, "2026-08", s.posten);
  // A balance is optional for each line. The last one of August is 6.014,00 and not the
  // statement's closing 5.984,00, because the 30,00 of 1 September come after it.
  std::vector<std::optional<std::int64_t>> salden;
  for (const auto& w : b) salden.push_back(w.saldo_danach);
  // 5.000,00 − 119,00 = 4.881,00; − 45,00 = 4.836,00; + 1.190,00 = 6.026,00; − 12,00 = 6.014,00
  EXPECT_EQ(salden, (std::vector<std::optional<std::int64_t>>{488100, 483600, 602600, 601400}));
  std::map<std::string, std::string> arten;
  for (const auto& p : s.posten) arten[p.belegnummer] = p.zahlungsart;
  EXPECT_EQ(arten, (std::map<std::string, std::string>{
                       {"ER-100", "ueberweisung"}, {"BON-7", "bar"}, {"RE-2026-08", "ueberweisung"},
                       {"ER-200", "unbekannt"}}));
}

TEST_F(AugustAusEchtenTeilen, ArchiveHoldsTheTreeCsvFilesAndReadme) {
  // First build of the month in this data directory, hence the plain file name without a number.
  const auto p = baue(*conn, settings, "2026-08");
  EXPECT_EQ(p.pfad.filename(), "buchhaltung_2026-08.zip");
  EXPECT_EQ(p.pfad.parent_path(), settings.data_dir / "output" / "export");
  EXPECT_GT(p.groesse(), 0u);
  EXPECT_EQ(p.zaehler(), (std::map<std::string, int>{{"10_Kasse", 1}, {"20_Bank", 1}, {"40_Ausgangsrechnungen", 1},
                                                      {"90_Zur_Pruefung", 1}}));
  const auto e = lies_zip(p.pfad);
  std::vector<std::string> namen;
  for (const auto& [n, i] : e) namen.push_back(n);
  const std::string slug = belegname::slug("Geschäftskonto");
  // The exact order in the archive: six generated files first, then one original per item in the
  // order of posten. The byte comparison below relies on this when it takes soll[6 + i] as the
  // path of item i; another generated file at the front would shift that offset.
  const std::vector<std::string> soll = {
      "2026-08/00_LIESMICH.txt",
      "2026-08/01_Uebersicht_2026-08.csv",
      "2026-08/01_Uebersicht_2026-08.md",
      "2026-08/90_Zur_Pruefung/Liste.txt",
      "2026-08/10_Kasse/Kassenbuch_2026-08.csv",
      "2026-08/30_Kontoauszuege/" + slug + "_2026-08.csv",
      "2026-08/20_Bank/" + slug + "/" + p.posten[0].name,
      "2026-08/10_Kasse/" + p.posten[1].name,
      "2026-08/40_Ausgangsrechnungen/" + p.posten[2].name,
      "2026-08/90_Zur_Pruefung/" + p.posten[3].name,
  };
  EXPECT_EQ(namen, soll);
  // The originals travel byte for byte.
  for (std::size_t i = 0; i < p.posten.size(); ++i)
    EXPECT_EQ(inhalt(e, soll[6 + i]), util::read_file(p.posten[i].quelle));

  // Every CSV line ends with CR LF; the overview has the 16 columns of a
  // month without outlays and one row per item.
  const auto uebersicht = inhalt(e, "2026-08/01_Uebersicht_2026-08.csv");
  EXPECT_EQ(uebersicht.substr(0, uebersicht.find("\r\n")),
            "Datum;Belegnummer;Art;Partei;Netto;USt;Brutto;Währung;Zahlungsart;Bankbuchung;Offen;Ordner;Datei;"
            "fendrel-Nr.;Skonto;Zahlbetrag");
  std::size_t zeilen = 0;
  // Walks from line feed to line feed. A last line without one fails the npos check, and the check
  // that n is greater than a rules out an empty line and keeps n - 1 inside the current line. The
  // count of 5 is the header plus four items.
  for (std::size_t a = 0; a < uebersicht.size();) {
    const auto n = uebersicht.find('\n', a);
    ASSERT_NE(n, std::string::npos);
    ASSERT_GT(n, a);
    EXPECT_EQ(uebersicht[n - 1], '\r');
    a = n + 1;
    ++zeilen;
  }
  EXPECT_EQ(zeilen, 5u);
  // The empty field between "unbekannt" and "ja" is the bank line that ER-200 does not have; the
  // two at the end are discount and amount paid.
  EXPECT_NE(uebersicht.find("2026-08-12;ER-200;Eingangsrechnungen;Technik Schmidt;200,00 €;38,00 €;238,00 €;EUR;"
                            "unbekannt;;ja;90_Zur_Pruefung;" + p.posten[3].name + ";" + std::to_string(id("ER-200")) +
                            ";;\r\n"),
            std::string::npos)
      << uebersicht;
  const auto auszug = inhalt(e, "2026-08/30_Kontoauszuege/" + slug + "_2026-08.csv");
  EXPECT_EQ(auszug.substr(0, auszug.find("\r\n")),
            "Buchungsdatum;Valuta;Gegenpartei;Verwendungszweck;Betrag;Saldo danach;Beleg (fendrel-Nr.);Status;Hinweis");
  // The field after the booking date is empty because the statement's entries give no value date.
  // Outgoing amounts carry a minus sign here, although the statement itself states them unsigned.
  EXPECT_NE(auszug.find("2026-08-31;;Bank;Kontoführung;-12,00 €;"), std::string::npos) << auszug;
  EXPECT_NE(auszug.find(";Gebühr;Gebühr, der Auszug ist der Beleg\r\n"), std::string::npos);

  // Readme: head, its underline, and all twelve entries.
  const auto liesmich = inhalt(e, "2026-08/00_LIESMICH.txt");
  EXPECT_EQ(liesmich.substr(0, liesmich.find('\n')), "fendrel · Belegpaket 2026-08");
  EXPECT_NE(liesmich.find("\n  02_Nachtrag.csv             NUR WENN VORHANDEN:"), std::string::npos) << liesmich;
  EXPECT_NE(liesmich.find("\n  90_Zur_Pruefung/            was fehlt oder unklar ist, steht in Liste.txt\n"),
            std::string::npos);
  // The readme uses bare line feeds, unlike the CSV files with their CR LF.
  EXPECT_EQ(liesmich.find('\r'), std::string::npos);

  // The review list states the cross-check that adds up, what has no
  // document and what is still open.
  const auto liste = inhalt(e, "2026-08/90_Zur_Pruefung/Liste.txt");
  // Label and padding together are 56 characters in this line (18 + 38) and in the total below (39
  // + 17), so the amounts stand under each other. A changed label needs its padding adjusted.
  EXPECT_NE(liste.find("  Soll laut Auszug" + std::string(38, ' ') + "176,00 €\n"), std::string::npos)
      << liste;
  EXPECT_NE(liste.find("  = Periodenaufwand von den Belegen her" + std::string(17, ' ') + "473,50 €\n"), std::string::npos);
  EXPECT_NE(liste.find("  Differenz 0,00 €, geht auf.\n"), std::string::npos);
  EXPECT_NE(liste.find("Ohne Beleg (Ausgabe auf dem Konto, kein Dokument):\n- 15.08.2026 Tankstelle Nord, 45,00 € "
                       "(Geschäftskonto)\n"),
            std::string::npos);
  EXPECT_NE(liste.find("Noch nicht bezahlt (liegen bei ihrem Konto bzw. ohne Zuordnung):\n- " + p.posten[3].name +
                       ": Technik Schmidt, 238,00 €\n"),
            std::string::npos);
  EXPECT_EQ(gegenprobe_zeile(p), "Gegenprobe Firmenkonten: geht auf");
  const auto punkte = p.punkte();
  ASSERT_EQ(punkte.size(), 3u);
  EXPECT_EQ(punkte[0], "Gebühr 12,00 € am 31.08.2026, Bank, Kontoführung. Kein Fremdbeleg, der Auszug ist der Beleg.");
  EXPECT_EQ(punkte[1], "Beleg fehlt: 45,00 € am 15.08.2026, Tankstelle Nord, Tanken. Ausgabe erkennbar, kein "
                       "Dokument, wird nachgereicht.");

  // A second build keeps the first under its name.
  const auto zweite = baue(*conn, settings, "2026-08");
  // The existing archive is not replaced; the new one gets the suffix _2. The third build sets the
  // third option to true and takes the plain name again, although that file exists.
  EXPECT_EQ(zweite.pfad.filename(), "buchhaltung_2026-08_2.zip");
  EXPECT_TRUE(fs::exists(p.pfad));
  const auto dritte = baue(*conn, settings, "2026-08", Optionen{std::nullopt, std::nullopt, true, {}});
  EXPECT_EQ(dritte.pfad.filename(), "buchhaltung_2026-08.zip");
  // After three builds the folder holds nothing but archives, so no temporary file of a build was
  // left behind.
  for (const auto& f : fs::directory_iterator(p.pfad.parent_path()))
    EXPECT_EQ(f.path().extension(), ".zip") << f.path();
}

TEST_F(AugustAusEchtenTeilen, EncryptedArchiveOpensOnlyWithItsPasswordAndEveryEntryIsAes256) {
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z (p7zip-full) is not installed";
  Optionen o;
  o.passwort = "Geheim-Wort 2026";
  const auto p = baue(*conn, settings, "2026-08", o);
  EXPECT_TRUE(p.passwort);
  auto gut = sieben_z({"t", "-p" + *o.passwort, p.pfad.string()});
  EXPECT_EQ(gut.returncode, 0) << gut.stdout_text << gut.stderr_text;
  // The "t" command decrypts the entries and checks their checksums, so a wrong password has to
  // end with an error code.
  auto falsch = sieben_z({"t", "-pfalsch", p.pfad.string()});
  EXPECT_NE(falsch.returncode, 0) << falsch.stdout_text;
  auto liste = sieben_z({"l", "-slt", "-p" + *o.passwort, p.pfad.string()});
  ASSERT_EQ(liste.returncode, 0) << liste.stderr_text;
  std::size_t eintraege = 0, aes = 0;
  // Resuming one character after each hit counts all occurrences. The technical listing (-slt)
  // prints a Path line for the archive and for each entry, but the AES-256 method only for
  // entries, so 11 paths go with 10 encrypted entries.
  for (std::size_t a = 0; (a = liste.stdout_text.find("\nPath = ", a)) != std::string::npos; ++a) ++eintraege;
  for (std::size_t a = 0; (a = liste.stdout_text.find("\nMethod = AES-256 Deflate", a)) != std::string::npos; ++a)
    ++aes;
  EXPECT_EQ(eintraege, 11u);  // the archive itself and its ten entries
  EXPECT_EQ(aes, 10u) << liste.stdout_text;
  // The names stay readable, the contents do not.
  const auto e = lies_zip(p.pfad, o.passwort);
  EXPECT_EQ(inhalt(e, "2026-08/00_LIESMICH.txt").substr(0, 7), "fendrel");
}

TEST_F(AugustAusEchtenTeilen, EnglishPackageTranslatesTextsButKeepsNamesAndTheGermanCashBook) {
  // Changes only this test's copy of the settings, which is handed straight to baue.
  settings.email.set_sprache("en");
  const auto p = baue(*conn, settings, "2026-08");
  EXPECT_EQ(p.sprache, "en");
  const auto e = lies_zip(p.pfad);
  // The same total as in the German list, written "176.00 EUR" instead of "176,00 €". The lookups
  // use the German entry names, so they also show that these paths are not translated.
  EXPECT_NE(inhalt(e, "2026-08/90_Zur_Pruefung/Liste.txt").find("176.00 EUR"), std::string::npos);
  EXPECT_EQ(inhalt(e, "2026-08/01_Uebersicht_2026-08.csv").find("Datum;"), std::string::npos);
  EXPECT_NE(inhalt(e, "2026-08/01_Uebersicht_2026-08.md").find("€"), std::string::npos);
}

}  // namespace
}  // namespace fendrel::monatspaket
