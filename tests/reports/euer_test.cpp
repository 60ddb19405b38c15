// The EÜR of a small year built from real parts: documents read by the road
// with the model stand-in, a CAMT statement through the import, payments
// linked as a person links them, a cash entry, an expense paid privately and
// one asset. Every line is written out as computed by hand.
#include "fendrel/reports/euer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cli/cli_hilfen.hpp"
#include "db/repo_fixture.hpp"
#include "support/absenderprofile.hpp"
#include "support/fake_ollama.hpp"
#include "support/finanzdaten.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::euer {
namespace {

namespace fs = std::filesystem;
using util::Json;

struct Dokument {
  std::string nummer, typ, richtung, datum, partei_von, partei_an, netto, ust, brutto, zusatz;
};

// Outgoing invoices come from us (Anna Beispiel); the rest are expenses.
const std::vector<Dokument> DOKUMENTE = {
    {"RE-2026-01", "invoice", "outgoing", "10.03.2026", "Anna Beispiel", "Kunde AG", "1000,00", "190,00", "1190,00", ""},
    {"RE-2026-02", "invoice", "outgoing", "15.11.2026", "Anna Beispiel", "Kunde AG", "500,00", "95,00", "595,00", ""},
    {"ER-4711", "invoice", "incoming", "28.12.2025", "Büro Müller GmbH", "Anna Beispiel", "200,00", "38,00", "238,00",
     ""},
    {"BON-88", "receipt", "incoming", "05.05.2026", "Kiosk am Markt", "", "50,00", "9,50", "59,50", "Bar bezahlt"},
    {"ER-555", "invoice", "incoming", "01.06.2026", "Technik Schmidt", "Anna Beispiel", "100,00", "19,00", "119,00",
     ""},
};

std::string camt(const std::string& iban) {
  auto eintrag = [](const char* betrag, const char* art, const char* tag, const char* partei, const char* zweck) {
    return std::string("<Ntry><Amt Ccy=\"EUR\">") + betrag + "</Amt><CdtDbtInd>" + art +
           "</CdtDbtInd><BookgDt><Dt>" + tag + "</Dt></BookgDt><NtryDtls><TxDtls><RltdPties><" +
           (std::string(art) == "CRDT" ? "Dbtr" : "Cdtr") + "><Nm>" + partei + "</Nm></" +
           (std::string(art) == "CRDT" ? "Dbtr" : "Cdtr") + "></RltdPties><RmtInf><Ustrd>" + zweck +
           "</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  };
  // 5000,00 − 238,00 + 1190,00 − 12,00 + 300,00 = 6240,00
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
         "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>" + iban + "</IBAN></Id></Acct>"
         "<FrToDt><FrDtTm>2026-01-01T00:00:00</FrDtTm><ToDtTm>2026-12-31T23:59:59</ToDtTm></FrToDt>"
         "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">5000.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2026-01-01</Dt></Dt></Bal>"
         "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">6240.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2026-12-31</Dt></Dt></Bal>" +
         eintrag("238.00", "DBIT", "2026-01-03", "Büro Müller GmbH", "ER-4711") +
         eintrag("1190.00", "CRDT", "2026-03-20", "Kunde AG", "RE-2026-01") +
         eintrag("12.00", "DBIT", "2026-03-31", "Bank", "Kontoführung") +
         eintrag("300.00", "CRDT", "2026-12-01", "Kunde AG", "Teilzahlung RE-2026-02") +
         "</Stmt></BkToCstmrStmt></Document>";
}

struct Zeile {
  const char* block;
  const char* schluessel;
  std::int64_t cents, anzahl, ust;
};

std::vector<Zeile> zeilen_von(const Bericht& b) {
  std::vector<Zeile> out;
  auto dazu = [&](const char* block, const std::vector<Posten>& v) {
    for (const auto& p : v) out.push_back({block, p.schluessel.c_str(), p.cents, p.anzahl, p.ust_cents});
  };
  dazu("einnahmen", b.einnahmen);
  dazu("ausgaben", b.ausgaben);
  dazu("ohne_beleg", b.ohne_beleg);
  dazu("privat", b.privat_und_auslagen);
  return out;
}

void gleich(const std::vector<Zeile>& ist, const std::vector<Zeile>& soll, int jahr) {
  ASSERT_EQ(ist.size(), soll.size()) << jahr;
  for (std::size_t i = 0; i < soll.size(); ++i) {
    SCOPED_TRACE(std::to_string(jahr) + " " + soll[i].schluessel);
    EXPECT_STREQ(ist[i].block, soll[i].block);
    EXPECT_STREQ(ist[i].schluessel, soll[i].schluessel);
    EXPECT_EQ(ist[i].cents, soll[i].cents);
    EXPECT_EQ(ist[i].anzahl, soll[i].anzahl);
    EXPECT_EQ(ist[i].ust, soll[i].ust);
  }
}

TEST(EuerJahr, EveryLineOfASmallYearFromRealParts) {
  test::cli::Umgebung u;
  test::FakeOllama fake;
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
  for (const auto& d : DOKUMENTE) {
    test::FakeRule k;
    k.match_system = "You classify financial documents";
    k.match = d.nummer;
    k.response = Json{{"doc_type", d.typ}, {"direction", d.richtung}, {"language", "de"}, {"confidence", 0.95}}.dump();
    fake.add_rule(k);
    test::FakeRule e;
    e.match_system = "You extract structured fields";
    e.match = d.nummer;
    e.response = Json{{"document_date", d.datum},   {"invoice_number", d.nummer}, {"supplier", d.partei_von},
                      {"customer", d.partei_an.empty() ? Json(nullptr) : Json(d.partei_an)},
                      {"description", "Leistung"},  {"net_amount", d.netto},      {"vat_amount", d.ust},
                      {"gross_amount", d.brutto},   {"vat_rate", "19%"},          {"currency", "EUR"},
                      {"payment_due_date", nullptr}, {"payment_date", nullptr},   {"iban", nullptr},
                      {"tax_number", nullptr},      {"company_registration_number", nullptr},
                      {"country", "DE"},            {"line_items", Json::array()}}
                     .dump();
    fake.add_rule(e);
  }
  fake.start();
  const auto dd = u.home / "daten";
  const auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  test::cli::einrichten(dd, fake.base_url());
  {
    auto s = config::load_settings(dd);
    s.paths.set_inbox({quelle.string()});
    s.processing.set_suggest_tags(false);
    s.company.set_names({"Anna Beispiel"});
    s.profil.set_land("DE");
    s.profil.set_gewinnermittlung("euer");
    config::save_settings(s);
  }
  for (const auto& d : DOKUMENTE) {
    std::vector<std::string> text = {d.partei_von + ", Hauptstraße 1, 10115 Berlin",
                                     (d.typ == "receipt" ? "Kassenbon " : "Rechnung Nr. ") + d.nummer,
                                     "Datum: " + d.datum, "Nettobetrag " + d.netto + " EUR",
                                     "USt 19% " + d.ust + " EUR", "Gesamtbetrag " + d.brutto + " EUR"};
    if (!d.partei_an.empty()) text.insert(text.begin() + 2, "An: " + d.partei_an);
    if (!d.zusatz.empty()) text.push_back(d.zusatz);
    test::pdf_mit_text(quelle / (d.nummer + ".pdf"), {text});
  }
  auto r = test::cli::fendrel_cli({"--data-dir", dd.string(), "process"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;

  auto settings = config::load_settings(dd);
  auto conn = db::connect(settings.db_path());
  migrationsdienste::migrate(conn);
  std::map<std::string, std::int64_t> id;
  for (const auto& z : conn.query("SELECT d.id, e.invoice_number, e.document_type, d.status, "
                                  "COALESCE(e.zahlungsart, '') FROM documents d JOIN extractions e ON "
                                  "e.document_id = d.id"))
    id[z[1].as_text()] = z[0].as_int();
  ASSERT_EQ(id.size(), DOKUMENTE.size()) << r.stdout_text;
  const std::map<std::string, std::string> typ_soll = {{"RE-2026-01", "OUTGOING_INVOICE"},
                                                       {"RE-2026-02", "OUTGOING_INVOICE"},
                                                       {"ER-4711", "INCOMING_INVOICE"},
                                                       {"BON-88", "RECEIPT"},
                                                       {"ER-555", "INCOMING_INVOICE"}};
  for (const auto& [nummer, typ] : typ_soll) {
    auto z = conn.query_one("SELECT e.document_type, d.status FROM documents d JOIN extractions e ON e.document_id = "
                            "d.id WHERE d.id = ?",
                            {id[nummer]});
    ASSERT_EQ((*z)[0].as_text(), typ) << nummer;
    ASSERT_EQ((*z)[1].as_text(), "PROCESSED") << nummer;
  }
  ASSERT_EQ(conn.scalar("SELECT zahlungsart FROM extractions WHERE document_id = ?", {id["BON-88"]}).as_text(), "bar");

  // The company account and its statement through the import.
  db::KontoDaten kd;
  kd.iban = "DE89370400440532013000";
  kd.bank = "Bank";
  kd.bezeichnung = "Geschäftskonto";
  kd.art = "FIRMA";
  std::int64_t konto = 0;
  db::in_transaktion(conn, [&] { konto = db::konto_anlegen(conn, kd); });
  const auto imp = kontoauszug::importiere_text(conn, camt(kd.iban), std::nullopt, konto, std::nullopt, std::nullopt,
                                                &settings);
  ASSERT_EQ(imp.neu, 4);
  conn.commit();
  auto buchung = [&](const char* tag) {
    return conn.scalar("SELECT id FROM buchungen WHERE buchungsdatum = ?", {std::string(tag)}).as_int();
  };
  const auto folgen = zahlungsfolgen::standard();
  // Payments linked by hand, as a person does on the document page; the
  // invoice of 595,00 is paid 300,00 in December and the rest in January.
  zahlungen::zuordnen(conn, settings, folgen, buchung("2026-01-03"), id["ER-4711"], util::Decimal::from_cents(23800));
  zahlungen::zuordnen(conn, settings, folgen, buchung("2026-03-20"), id["RE-2026-01"], util::Decimal::from_cents(119000));
  zahlungen::zuordnen(conn, settings, folgen, buchung("2026-12-01"), id["RE-2026-02"], util::Decimal::from_cents(30000));
  euer_zeilen::einordnen(conn, buchung("2026-03-31"), euer_zeilen::KONTOGEBUEHR);
  euerposten::setzen(conn, id["ER-4711"], "raum");
  conn.execute("INSERT INTO personen (name) VALUES ('Anna')");
  const auto anna = conn.last_insert_rowid();
  auslagen::erfassen(conn, id["ER-555"], anna, "2026-06-02", 11900, "nicht_vorgesehen");
  kasse::eintragen(conn, "2026-08-01", "einnahme", 5000, "Barverkauf");
  kasse::eintragen(conn, "2026-08-02", "einlage", 20000, "Bareinlage");
  kasse::eintragen(conn, "2026-08-03", "entnahme", 3000, "Privatentnahme");
  anlagen::anlegen(conn, std::nullopt, "Laptop", "2026-07-01", 120000, 3);
  if (conn.in_transaction()) conn.commit();
  // The rest of the partly paid invoice arrives in the next year's statement.
  test::Finanzdaten fd(conn);
  const auto januar = fd.buchung(konto, "2027-01-10", 29500);
  conn.commit();
  zahlungen::zuordnen(conn, settings, folgen, januar, id["RE-2026-02"], util::Decimal::from_cents(29500));
  if (conn.in_transaction()) conn.commit();

  // 2026, by hand: income 1190,00 (VAT 190,00) and 300,00 of 595,00 with
  // VAT round(95,00 · 300/595) = 47,90; the December invoice of the office
  // paid on 3 January with its full 38,00 VAT; the cash receipt 59,50 and the
  // outlay 119,00 without item; the fee 12,00; depreciation 1200,00 / 36
  // months · 6 = 200,00; the cash entry and the outlay beside the sums, the
  // cash deposit 200,00 and withdrawal 30,00 with the private lines (neither
  // is a movement without a document).
  const auto b26 = bericht(conn, 2026, &settings);
  gleich(zeilen_von(b26),
         {{"einnahmen", "OUTGOING_INVOICE", 149000, 2, 23790},
          {"ausgaben", "posten_raum", 23800, 1, 3800},
          {"ausgaben", "kontogebuehren", 1200, 1, 0},
          {"ausgaben", "ohne_posten", 17850, 2, 2850},
          {"ausgaben", "abschreibung", 20000, 1, 0},
          {"ohne_beleg", "kasse_eingang", 5000, 1, 0},
          {"privat", "kasse_einlage", 20000, 1, 0},
          {"privat", "kasse_entnahme", 3000, 1, 0},
          {"privat", "auslagen", 11900, 1, 0}},
         2026);
  EXPECT_EQ(b26.einnahmen_cents(), 149000);
  EXPECT_EQ(b26.ausgaben_cents(), 23800 + 1200 + 17850 + 20000);
  EXPECT_EQ(b26.ueberschuss_cents(), 149000 - 62850);
  EXPECT_EQ(b26.ust_einnahmen_cents(), 23790);
  EXPECT_EQ(b26.ust_ausgaben_cents(), 6650);
  EXPECT_TRUE(b26.auslagen_als_ausgabe);
  EXPECT_EQ(b26.offene_belege, 0);
  EXPECT_FALSE(b26.anlagen_zahlungen);

  // The January payment belongs to 2027 with the rest of the VAT; the
  // December invoice of 2025 left nothing in 2025.
  gleich(zeilen_von(bericht(conn, 2027, &settings)), {{"einnahmen", "OUTGOING_INVOICE", 29500, 1, 4710},
                                                       {"ausgaben", "abschreibung", 40000, 1, 0}},
         2027);
  const auto b25 = bericht(conn, 2025, &settings);
  EXPECT_TRUE(b25.leer());

  const auto h = hinweise(b26);
  ASSERT_GE(h.size(), 6u);
  EXPECT_EQ(h[3], "2 Ausgaben haben noch keinen EÜR-Posten. Sie zählen in der Summe, aber in keiner Position; wählen "
                  "Sie den Posten am Beleg.");
  EXPECT_NE(h[4].find("Einlage"), std::string::npos);
}

// ---- single rules on a small stock -----------------------------------------

class EuerRegeln : public db::testing::RepoTest {
 protected:
  EuerRegeln() : f(conn) {}
  test::Finanzdaten f;
  config::Settings settings;
};

TEST_F(EuerRegeln, InstalmentsShareTheVatExactlyAcrossYears) {
  const auto k = f.konto("DE02120300000000202051");
  const auto doc = f.beleg("OUTGOING_INVOICE", "2026-11-01", 11900, 1900);
  for (const auto& [tag, cents] : std::vector<std::pair<std::string, std::int64_t>>{
           {"2026-11-20", 3967}, {"2026-12-20", 3967}, {"2027-01-20", 3966}})
    f.anteil(f.buchung(k, tag, cents), doc, cents);
  conn.commit();
  const auto a = bericht(conn, 2026), b = bericht(conn, 2027);
  ASSERT_EQ(a.einnahmen.size(), 1u);
  ASSERT_EQ(b.einnahmen.size(), 1u);
  EXPECT_EQ(a.einnahmen[0].cents, 7934);
  EXPECT_EQ(a.einnahmen[0].ust_cents + b.einnahmen[0].ust_cents, 1900);
  EXPECT_EQ(a.einnahmen[0].ust_cents, 1267);  // round(1900 · 7934 / 11900)
}

TEST_F(EuerRegeln, BankMoneyWithoutCountingDocumentStandsApart) {
  const auto firma = f.konto("DE02120300000000202051");
  const auto privatkonto = f.konto("DE12500105170648489890", "PRIVAT");
  // a debit of 300,00 of which 250,00 pay a document: 50,00 stay unexplained
  const auto miete = f.beleg("INCOMING_INVOICE", "2026-02-01", 25000, 0);
  f.anteil(f.buchung(firma, "2026-02-03", -30000), miete, 25000);
  // a fee and a credit with the same classification, and a withdrawal
  f.einordnen(f.buchung(firma, "2026-03-31", -1200), "kontogebuehr");
  f.einordnen(f.buchung(firma, "2026-04-01", 500), "kontogebuehr");
  f.einordnen(f.buchung(firma, "2026-04-02", -70000), "privatentnahme");
  // an outflow classified to the item that already has the rent
  euerposten::setzen(conn, miete, "raum");
  f.einordnen(f.buchung(firma, "2026-04-03", -4000), "posten:raum");
  // a private document paid from the company account, and from a private one
  const auto privat = f.beleg("RECEIPT", "2026-05-01", 1500);
  conn.execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {privat});
  f.buchung(firma, "2026-05-02", -1500, privat);
  const auto privat2 = f.beleg("RECEIPT", "2026-05-01", 900);
  conn.execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {privat2});
  f.buchung(privatkonto, "2026-05-03", -900, privat2);
  // a payment on a document of type OTHER, and an asset
  const auto sonst = f.beleg("OTHER", "2026-06-01", 8000);
  f.buchung(firma, "2026-06-02", -8000, sonst);
  const auto laptop = f.beleg("INCOMING_INVOICE", "2026-07-01", 120000, 19160);
  euerposten::setzen(conn, laptop, "anlage");
  f.buchung(firma, "2026-07-02", -120000, laptop);
  conn.commit();

  // A business under standard taxation counts the laptop's input VAT of
  // 191,60 as an expense of the year; a small business carries it in the
  // laptop's value (gross into the register), so it has no such line.
  settings.profil.set_steuerstatus("kleinunternehmer");
  const auto klein = bericht(conn, 2026, &settings);
  EXPECT_EQ(klein.zeile("vorsteuer_anlagen"), nullptr);
  const auto hk = hinweise(klein, "kleinunternehmer");
  EXPECT_NE(std::find(hk.begin(), hk.end(),
                      "Zahlungen für Anlagegüter (1.200,00 €) stehen nicht in den Ausgaben. Ihr Wert geht über die "
                      "Abschreibung ein, Jahr für Jahr."),
            hk.end());
  settings.profil.set_steuerstatus("regelbesteuerung");
  const auto b = bericht(conn, 2026, &settings);
  gleich(zeilen_von(b),
         {{"ausgaben", "posten_raum", 29000, 2, 0},
          {"ausgaben", "vorsteuer_anlagen", 19160, 1, 19160},
          {"ausgaben", "kontogebuehren", 1200, 1, 0},
          {"ohne_beleg", "bank_ausgang", 5000, 1, 0},
          {"ohne_beleg", "bank_eingang", 500, 1, 0},
          {"ohne_beleg", "ohne_richtung_OTHER", 8000, 1, 0},
          {"privat", "privat_ausgang", 1500, 1, 0}},
         2026);
  ASSERT_TRUE(b.anlagen_zahlungen);
  EXPECT_EQ(b.anlagen_zahlungen->cents, 120000);
  const auto h = hinweise(b, "ust");
  EXPECT_NE(std::find(h.begin(), h.end(),
                      "Zahlungen für Anlagegüter (1.200,00 €) stehen nicht in den Ausgaben. Ihr Nettowert geht über "
                      "die Abschreibung ein, Jahr für Jahr; die darin gezahlte Vorsteuer (191,60 €) zählt mit der "
                      "übrigen Vorsteuer als Ausgabe dieses Jahres."),
            h.end());
  EXPECT_NE(hk[1].find("Als Kleinunternehmer"), std::string::npos);
  EXPECT_TRUE(std::any_of(h.begin(), h.end(), [](const std::string& s) { return s.find("„Sonstiges“") == 0 ||
                                                                                 s.find("Belege der Art") == 0; }));

  // Once the document of type OTHER becomes an expense, its payment counts.
  conn.execute("UPDATE extractions SET document_type = 'EXPENSE' WHERE document_id = ?", {sonst});
  conn.commit();
  const auto c = bericht(conn, 2026);
  EXPECT_EQ(c.zeile("ohne_richtung_OTHER"), nullptr);
  ASSERT_NE(c.zeile("ohne_posten"), nullptr);
  EXPECT_EQ(c.zeile("ohne_posten")->cents, 8000);
}

// Each booking and each share decides its own reason: the document it names
// (counting, private, not counting, deleted), the account (company or
// private), its classification and what of it shares explain. The items
// behind a line stand by booking, a booking's own rest before its shares.
TEST_F(EuerRegeln, EveryBookingAndShareFindsItsReason) {
  const auto firma = f.konto("DE02120300000000202051");
  const auto privatkonto = f.konto("DE12500105170648489890", "PRIVAT");
  auto privat_machen = [&](std::int64_t id) {
    conn.execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {id});
    return id;
  };
  const auto zaehlt = f.beleg("INCOMING_INVOICE", "2026-02-01", 10000, 1597);
  const auto pruefen = f.beleg("INCOMING_INVOICE", "2026-02-01", 4000);
  conn.execute("UPDATE documents SET status = 'NEEDS_REVIEW' WHERE id = ?", {pruefen});
  const auto geloescht = f.beleg("RECEIPT", "2026-02-01", 700);
  conn.execute("UPDATE documents SET deleted_at = '2026-03-01T00:00:00' WHERE id = ?", {geloescht});
  const auto privat = privat_machen(f.beleg("RECEIPT", "2026-02-01", 2500));
  const auto privat2 = privat_machen(f.beleg("RECEIPT", "2026-02-01", 300));

  // a debit of 150,00: 100,00 for the counting invoice, 40,00 for one under
  // review, 10,00 left of the booking itself
  const auto sammel = f.buchung(firma, "2026-03-02", -15000);
  f.anteil(sammel, zaehlt, 10000);
  f.anteil(sammel, pruefen, 4000);
  // the deleted receipt's own booking, and a private one paid by the firm
  const auto auf_geloescht = f.buchung(firma, "2026-03-03", -700, geloescht);
  const auto auf_privat = f.buchung(firma, "2026-03-04", -2500, privat);
  // a private receipt's share of a private account's booking counts nowhere
  f.anteil(f.buchung(privatkonto, "2026-03-05", -300), privat2, 300);
  // a credit whose share names the private receipt: 25,00 in, privately
  const auto zurueck = f.buchung(firma, "2026-03-06", 2500);
  f.anteil(zurueck, privat, 2500);
  // classifications: an item, one written in capitals (no item the EÜR
  // knows: a debit without document), a transfer, the tax office
  f.einordnen(f.buchung(firma, "2026-03-07", -1800), "posten:raum");
  const auto gross = f.buchung(firma, "2026-03-10", -600);
  f.einordnen(gross, "POSTEN:raum");
  f.einordnen(f.buchung(firma, "2026-03-08", -50000), "umbuchung");
  f.einordnen(f.buchung(firma, "2026-03-09", -3300), "umsatzsteuer");
  // a fee of the year before stays out of this year
  f.einordnen(f.buchung(firma, "2025-12-30", -900), "kontogebuehr");
  conn.commit();

  const auto b = bericht(conn, 2026, &settings);
  gleich(zeilen_von(b),
         {{"ausgaben", "ust_zahlung", 3300, 1, 0},
          {"ausgaben", "posten_raum", 1800, 1, 0},
          {"ausgaben", "ohne_posten", 10000, 1, 1597},
          {"ohne_beleg", "bank_ausgang", 1000 + 600, 2, 0},
          {"ohne_beleg", "verwaist_ausgang", 4000 + 700, 2, 0},
          {"privat", "privat_ausgang", 2500, 1, 0},
          {"privat", "privat_eingang", 2500, 1, 0}},
         2026);

  // behind the unexplained debits: the share under review, then the deleted
  // receipt's booking, each with the document it names
  const auto d = dahinter(conn, 2026, "verwaist_ausgang", &settings);
  ASSERT_EQ(d.posten.size(), 2u);
  EXPECT_EQ(d.posten[0].id, sammel);
  EXPECT_EQ(d.posten[0].document_id, pruefen);
  EXPECT_EQ(d.posten[0].cents, 4000);
  EXPECT_EQ(d.posten[1].id, auf_geloescht);
  EXPECT_EQ(d.posten[1].document_id, geloescht);
  // the capitals' booking stands under its own reason, before the rest
  const auto o = dahinter(conn, 2026, "bank_ausgang", &settings);
  ASSERT_EQ(o.posten.size(), 2u);
  EXPECT_EQ(o.posten[0].id, gross);
  EXPECT_EQ(o.posten[1].id, sammel);
  const auto p = dahinter(conn, 2026, "privat_eingang", &settings);
  ASSERT_EQ(p.posten.size(), 1u);
  EXPECT_EQ(p.posten[0].id, zurueck);
  EXPECT_EQ(dahinter(conn, 2026, "privat_ausgang", &settings).posten.at(0).id, auf_privat);
}

// The open invoices of a year are those dated in it, its first and last day
// included, however many other years' invoices stand open.
TEST_F(EuerRegeln, OpenInvoicesCountInTheYearOfTheirDate) {
  for (const auto& [datum, cents] : std::vector<std::pair<std::string, std::int64_t>>{
           {"2025-12-31", 1000}, {"2026-01-01", 2000}, {"2026-12-31", 4000}, {"2027-01-01", 8000}})
    f.beleg("OUTGOING_INVOICE", datum, cents);
  conn.commit();
  const auto b = bericht(conn, 2026, &settings);
  EXPECT_EQ(b.offene_belege, 2);
  EXPECT_EQ(b.offene_cents, 2000 + 4000);
  EXPECT_EQ(bericht(conn, 2027, &settings).offene_cents, 8000);
}

// With two sender profiles each counts its own open invoices: the one it
// issued, and the default profile what no profile issued.
TEST_F(EuerRegeln, OpenInvoicesCountForTheProfileTheyBelongTo) {
  test::zwei_absenderprofile(settings);
  auto gestellt = [&](std::int64_t doc, const std::string& absender) {
    conn.execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, datum, document_id, absender) VALUES "
                 "(?, 'rechnung', 'gestellt', ?, '2026-05-01', ?, ?)",
                 {"e" + std::to_string(doc), "R-" + std::to_string(doc), doc, absender});
  };
  gestellt(f.beleg("OUTGOING_INVOICE", "2026-05-01", 10000), "firma");
  gestellt(f.beleg("OUTGOING_INVOICE", "2026-06-01", 3000), "klein");
  f.beleg("OUTGOING_INVOICE", "2026-07-01", 500);  // in no register: the default profile's
  conn.commit();
  const auto firma = geschaeft::waehlen(settings, "firma"), klein = geschaeft::waehlen(settings, "klein");
  const auto a = bericht(conn, 2026, &settings, &firma), b = bericht(conn, 2026, &settings, &klein);
  EXPECT_EQ(a.offene_belege, 2);
  EXPECT_EQ(a.offene_cents, 10000 + 500);
  EXPECT_EQ(b.offene_belege, 1);
  EXPECT_EQ(b.offene_cents, 3000);
}

TEST_F(EuerRegeln, EmptyStockAndDepreciationOnly) {
  for (const char* t : {"zahlungsanteile", "buchungen"}) conn.execute(std::string("DROP TABLE IF EXISTS ") + t);
  EXPECT_TRUE(bericht(conn, 2026).leer());
  EXPECT_EQ(gezahlt_cents(conn, 1), 0);
  anlagen::anlegen(conn, std::nullopt, "Maschine", "2025-01-01", 250000, 5);
  conn.commit();
  const auto b = bericht(conn, 2026);
  EXPECT_FALSE(b.leer());
  ASSERT_EQ(b.ausgaben.size(), 1u);
  EXPECT_EQ(b.ausgaben[0].schluessel, "abschreibung");
  EXPECT_EQ(b.ausgaben[0].cents, 50000);
  EXPECT_EQ(b.ueberschuss_cents(), -50000);
}

TEST_F(EuerRegeln, UnpaidDocumentsAreCountedBesideTheYear) {
  const auto k = f.konto("DE02120300000000202051");
  f.beleg("OUTGOING_INVOICE", "2026-09-01", 50000);        // open
  f.beleg("BANK_DOCUMENT", "2026-09-30", 0);                // a statement owes nothing
  const auto hand = f.beleg("INCOMING_INVOICE", "2026-10-01", 2000);
  f.hand_bezahlt(hand, "2026-10-05");                       // paid by hand
  const auto bank = f.beleg("INCOMING_INVOICE", "2026-10-02", 3000);
  f.buchung(k, "2026-10-03", -3000, bank);
  conn.commit();
  const auto b = bericht(conn, 2026);
  EXPECT_EQ(b.offene_belege, 1);
  EXPECT_EQ(b.offene_cents, 50000);
  EXPECT_EQ(gezahlt_cents(conn, bank), 3000);
  EXPECT_EQ(hinweise(b).back(),
            "Offene Rechnungen sind nicht enthalten. Sie gehören in kein Jahr, solange kein Geld geflossen ist.");
}

}  // namespace
}  // namespace fendrel::euer
