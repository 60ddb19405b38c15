/*
 * Tests the way of a bank statement from its text to stored bookings, and the search that then
 * matches bookings with documents. The import tests build MT940 and CAMT.053 texts, create the
 * account first, because the import makes none by itself, and compare the counts of new and known
 * bookings with the tables. Some pass the composed Schritte, which bring in the bank federation
 * and its versioned states. One test drives the command line against a fake model server. The
 * search tests write bookings and statements straight into the tables, so that amounts, days and
 * coverage can be chosen freely.
 */
#include "fendrel/finance/kontoauszug.hpp"

#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "db/repo_fixture.hpp"
#include "support/fake_ollama.hpp"
#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::kontoauszug {
namespace {

// An MT940 statement of one account: opening 1000,00, two bookings, closing
// balance as given (1200,00 adds up).
std::string mt940(const std::string& konto, const std::string& schluss = "1200,00") {
  // Field :25: names the account, :60F: and :62F: carry the opening and closing balance, and D and
  // C mark debit and credit lines. The check is 1000 - 50 + 250 = 1200. The two balance dates also
  // match the period the import reports, 2024-01-01 to 2024-01-20.
  return ":20:STARTUMSE\n:25:" + konto +
         "\n:60F:C240101EUR1000,00\n"
         ":61:2401050105D50,00NDDTNONREF\n:86:105?20SVWZ+Miete Januar?32Vermieter GmbH\n"
         ":61:2401200120C250,00NTRFNONREF\n:86:166?20SVWZ+Rechnung 12?32Kunde AG\n"
         ":62F:C240120EUR" + schluss + "\n-\n";
}

class Auszugsimport : public db::testing::RepoTest {
 protected:
  Auszugsimport() { s.data_dir = dir / "daten"; }
  std::int64_t konto(const std::string& iban) {
    db::KontoDaten k;
    k.iban = iban;
    k.bank = "Bank";
    k.bezeichnung = "Giro";
    auto id = db::konto_anlegen(conn, k);
    conn.commit();
    return id;
  }
  config::Settings s;
};

TEST_F(Auszugsimport, StoresNewBookingsOnceIntoTheNamedAccount) {
  const auto k = konto("DE89 3704 0044 0532 0130 00");
  const auto doc = beleg("auszug.pdf");
  auto r = importiere_text(conn, mt940("DE89370400440532013000"), doc, std::nullopt, std::nullopt, std::nullopt, &s);
  EXPECT_EQ(r.konto, "Giro");
  EXPECT_EQ(r.profil, "mt940");
  EXPECT_EQ(r.neu, 2);
  EXPECT_EQ(r.schon_da, 0);
  EXPECT_TRUE(r.geprueft);
  EXPECT_EQ(r.von, "2024-01-01");
  EXPECT_EQ(r.bis, "2024-01-20");
  auto a = db::auszuege(conn, k);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["document_id"].as_int(), doc);
  EXPECT_EQ(a[0]["buchungen"].as_int(), 2);
  EXPECT_EQ(a[0]["saldo_ende_cents"].as_int(), 120000);
  EXPECT_EQ(aktivitaet::roh(aktivitaet::logs_ordner(s.data_dir)).size(), 1u);

  // Reading the statement again is no error: both lines are recognised and reported as schon_da
  // instead of new.
  r = importiere_text(conn, mt940("DE89370400440532013000"), doc, std::nullopt, std::nullopt, std::nullopt, &s);
  EXPECT_EQ(r.neu, 0);
  EXPECT_EQ(r.schon_da, 2);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen").as_int(), 2);
  // the account number alone finds the account too
  r = importiere_text(conn, mt940("37040044/0532013000"));
  EXPECT_EQ(r.konto, "Giro");
}

TEST_F(Auszugsimport, NoAccountIsNeverGuessed) {
  konto("DE02120300000000202051");
  // Each pair holds a text and the expected message. An empty message means that just the
  // exception type counts; an exception of another type ends the test as a failure.
  for (const auto& [text, satz] : std::vector<std::pair<std::string, std::string>>{
           {mt940("DE89370400440532013000"),
            "Kein Konto zu DE89370400440532013000. Erst unter Konten anlegen, denn welches Konto Ihnen gehört, kann "
            "fendrel nicht erraten."},
           {"kein Auszug", ""}}) {
    try {
      importiere_text(conn, text);
      ADD_FAILURE() << text;
    } catch (const bank::LeseFehler& e) {
      if (!satz.empty()) {
        EXPECT_EQ(e.what(), satz);
      }
    }
  }
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM auszuege").as_int(), 0);
}

TEST_F(Auszugsimport, RoadNotesNewBookingsAndSkipsUnreadableStatements) {
  konto("DE89370400440532013000");
  std::vector<std::string> notes;
  // 1300,00 does not match the computed 1200,00. The bookings are stored all the same, and the
  // note says that the arithmetic check is absent.
  auszug_schritt(conn, s, beleg("a.pdf"), mt940("DE89370400440532013000", "1300,00"), notes);
  EXPECT_EQ(notes,
            std::vector<std::string>{"Giro: 2 Buchungen aus dem Auszug 2024-01-01 bis 2024-01-20 (ohne Rechenprobe)"});
  // Text without bookings neither throws nor adds a note, so a run can go on with the next
  // document.
  auszug_schritt(conn, s, beleg("b.pdf"), "Kontoauszug ohne Buchungen", notes);
  EXPECT_EQ(notes.size(), 1u);
}


// A CAMT.053 statement with two equal payments (same day, amount, party,
// purpose, no balance per line) between the given balances.
std::string camt_doppelt(const std::string& iban, const std::string& schluss = "80.00") {
  // The check is 100 - 10 - 10 = 80, so a closing balance other than the default does not add up.
  auto eintrag = [] {
    return std::string(
        "<Ntry><Amt Ccy=\"EUR\">10.00</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"
        "<NtryDtls><TxDtls><RltdPties><Cdtr><Nm>Kantine</Nm></Cdtr></RltdPties>"
        "<RmtInf><Ustrd>Essen</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>");
  };
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
         "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>" + iban + "</IBAN></Id></Acct>"
         "<FrToDt><FrDtTm>2024-03-01T00:00:00</FrDtTm><ToDtTm>2024-03-31T23:59:59</ToDtTm></FrToDt>"
         "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">100.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2024-03-01</Dt></Dt></Bal>"
         "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" + schluss +
         "</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2024-03-31</Dt></Dt></Bal>" +
         eintrag() + eintrag() + "</Stmt></BkToCstmrStmt></Document>";
}

// The composed steps: the bank federation writes, as in the running program.
class VerbundImport : public Auszugsimport {
 protected:
  const kontoauszug::Schritte schritte = verdrahtung::auszugsschritte();
  // Puts a document into the state that the bulk import looks for: the statement text as OCR text
  // plus an extraction of type BANK_DOCUMENT.
  std::int64_t bankbeleg(const std::string& name, const std::string& text) {
    auto id = beleg(name);
    conn.execute("UPDATE documents SET ocr_text = ? WHERE id = ?", {text, id});
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence) VALUES (?, 'BANK_DOCUMENT', 1)", {id});
    conn.commit();
    return id;
  }
};

TEST_F(VerbundImport, EqualBookingsAreBothKeptAndFoundAgain) {
  ASSERT_TRUE(finanzverbund::bereit(conn));
  const auto k = konto("DE89370400440532013000");
  const auto doc = beleg("maerz.xml");
  auto r = importiere_text(conn, camt_doppelt("DE89370400440532013000"), doc, std::nullopt, std::nullopt,
                           std::nullopt, &s, schritte);
  EXPECT_EQ(r.neu, 2) << "two payments of 10,00 are two bookings";
  EXPECT_TRUE(r.geprueft);
  EXPECT_EQ(r.neue_ids.size(), 2u);
  // Same document, same text: each of the two equal lines has to find its own partner, otherwise
  // one would count as new and a third row would appear.
  r = importiere_text(conn, camt_doppelt("DE89370400440532013000"), doc, std::nullopt, std::nullopt, std::nullopt,
                      &s, schritte);
  EXPECT_EQ(r.neu, 0);
  EXPECT_EQ(r.schon_da, 2);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen WHERE konto_id = ?", {k}).as_int(), 2);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM auszuege").as_int(), 1);
  // each stored object has its versioned state
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM bankverbund_revisionen WHERE tabelle = 'bankbuchung'").as_int(), 2);
  // The key is a JSON array of IBAN, first day and last day, written as text with a space after
  // each comma. The state holds its two bookings and is marked complete.
  const auto zustand = finanzverbund::kopf(conn, "bankauszug", "[\"DE89370400440532013000\", \"2024-03-01\", \"2024-03-31\"]");
  ASSERT_TRUE(zustand.is_object()) << zustand.dump();
  EXPECT_EQ(zustand["buchungen"].size(), 2u);
  EXPECT_TRUE(zustand["vollstaendig"].get<bool>());

  // the same statement from another document is a duplicate naming the first one
  try {
    // The second call above passed the document that already owns the statement, and its lines
    // were counted as known. Another document with the same period and figures is refused.
    importiere_text(conn, camt_doppelt("DE89370400440532013000"), beleg("kopie.xml"), std::nullopt, std::nullopt,
                    std::nullopt, &s, schritte);
    ADD_FAILURE() << "duplicate not refused";
  } catch (const bank::DoppelterAuszug& e) {
    EXPECT_EQ(e.vorhanden, doc);
  }
  // the same period with other figures is refused and changes nothing
  EXPECT_THROW(importiere_text(conn, camt_doppelt("DE89370400440532013000", "70.00"), doc, std::nullopt,
                               std::nullopt, std::nullopt, &s, schritte),
               finanzverbund::BankKonflikt);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen").as_int(), 2);
}

TEST_F(VerbundImport, RemovingAStatementReleasesItsPaymentsAndReopensTheDocument) {
  konto("DE89370400440532013000");
  const auto bank = bankbeleg("auszug.txt", mt940("DE89370400440532013000"));
  const auto rechnung = beleg("rechnung.pdf");
  importiere_text(conn, mt940("DE89370400440532013000"), bank, std::nullopt, std::nullopt, std::nullopt, &s, schritte);
  EXPECT_TRUE(offene_bankbelege(conn).empty());
  const auto buchung = conn.scalar("SELECT id FROM buchungen WHERE betrag_cents = -5000").as_int();
  // linked through the finance path: a change written past it would be refused later
  db::buchung_zuordnen(conn, buchung, rechnung, "auto");
  conn.commit();
  const auto auszug = conn.scalar("SELECT id FROM auszuege").as_int();

  const auto u = auszug_entfernen(conn, s, auszug, schritte);
  EXPECT_EQ(u.buchungen, 2);
  // The count is the invoice linked to the debit of 50,00, not the bank document itself.
  EXPECT_EQ(u.belege, 1);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen").as_int(), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM auszuege").as_int(), 0);
  ASSERT_EQ(offene_bankbelege(conn).size(), 1u) << "the bank document waits again";
  // The state is not erased: its head stays under the same key and is marked geloescht.
  EXPECT_EQ(finanzverbund::kopf(conn, "bankauszug", "[\"DE89370400440532013000\", \"2024-01-01\", \"2024-01-20\"]")
                .value("geloescht", false),
            true);
  EXPECT_EQ(auszug_entfernen(conn, s, auszug, schritte).buchungen, 0) << "unknown statement: zero counts";
  // and it can be read again
  auto r = importiere_text(conn, mt940("DE89370400440532013000"), bank, std::nullopt, std::nullopt, std::nullopt, &s,
                           schritte);
  // Both bookings were deleted with the statement, so they count as new and not as known; the mark
  // on the old state does not block them.
  EXPECT_EQ(r.neu, 2);
}

TEST_F(VerbundImport, BulkImportSortsDocumentsIntoReadWaitingUnknownAndFailed) {
  konto("DE89370400440532013000");
  bankbeleg("gut.txt", mt940("DE89370400440532013000"));
  for (int i = 0; i < 3; ++i) {
    // Replaces the first 240101, the date of the opening balance, with 2, 3 and 4 January. With
    // equal periods the three would be copies of one statement.
    std::string text = mt940("DE02120300000000202051");
    text.replace(text.find("240101"), 6, "24010" + std::to_string(i + 2));  // three periods
    bankbeleg("fremd" + std::to_string(i) + ".txt", text);
  }
  bankbeleg("unbekannt.txt", "Sehr geehrte Damen und Herren");
  bankbeleg("kaputt.txt", mt940("DE02120300000000202052"));  // one digit misread
  // The same statement as gut.txt, but marked KEIN_BELEG: it must be skipped and appear in none of
  // the results.
  const auto kein = bankbeleg("kein.txt", mt940("DE89370400440532013000"));
  conn.execute("UPDATE documents SET beleg_art = 'KEIN_BELEG' WHERE id = ?", {kein});
  conn.commit();

  auto b = alle_einlesen(conn, &s, std::nullopt, schritte);
  ASSERT_EQ(b.eingelesen.size(), 1u);
  EXPECT_EQ(b.eingelesen[0].neu, 2);
  EXPECT_EQ(b.buchungen(), 2);
  ASSERT_EQ(b.ohne_konto.size(), 1u);
  EXPECT_EQ(b.ohne_konto[0].iban, "DE02120300000000202051");
  // Waiting documents are grouped by IBAN: one group in ohne_konto, three documents in wartend().
  EXPECT_EQ(b.wartend(), 3);
  ASSERT_EQ(b.unbekannt.size(), 1u);
  ASSERT_EQ(b.fehler.size(), 1u) << "the misread IBAN is close to no account: a failure, not a waiting account";
  EXPECT_NE(b.fehler[0].grund.find("ergibt keine gültige Prüfziffer"), std::string::npos);
  auto wartet = [&] {
    int n = 0;
    for (const auto& e : aktivitaet::roh(aktivitaet::logs_ordner(s.data_dir), 1000))
      n += e.dump().find("auszug_wartet") != std::string::npos;
    return n;
  };
  EXPECT_EQ(wartet(), 1);
  alle_einlesen(conn, &s, std::nullopt, schritte);
  EXPECT_EQ(wartet(), 1) << "a waiting account is noted once";

  // the account made from a waiting statement takes its documents on the next run
  const auto [id, name] = konto_aus_beleg(conn, b.ohne_konto[0].document_id());
  EXPECT_GT(id, 0);
  b = alle_einlesen(conn, &s, std::nullopt, schritte);
  // DE02120300000000202051 now exists, and the misread IBAN ends in 52 instead of 51, one place
  // off. Its statement starts on 1 January and the others on 2 to 4 January, so none collides with
  // another. gut.txt was read in the first run and is not counted again.
  EXPECT_EQ(b.eingelesen.size(), 4u) << "three waiting ones and the misread one, now one place off an account";
  EXPECT_TRUE(b.ohne_konto.empty());
  EXPECT_TRUE(b.fehler.empty());
}

TEST_F(Auszugsimport, AccountOfAStatementByFileNameOrOneMisreadDigit) {
  konto("DE89370400440532013000");
  bank::Auszug a;
  a.iban = "DE89370400440532013001";  // invalid check digits, one place off
  auto [k, satz] = konto_zum_auszug(conn, a);
  ASSERT_TRUE(k);
  EXPECT_EQ(satz,
            "Die gelesene IBAN DE89370400440532013001 hat keine gültige Prüfziffer; sie weicht um eine Stelle von "
            "DE89370400440532013000 ab und wurde diesem Konto zugeordnet.");
  // The IBAN that was read ends in 001, so the accounts ending in 000 and 011 each differ from it
  // in one place. With two candidates the choice stays open.
  konto("DE89370400440532013011");
  EXPECT_FALSE(konto_zum_auszug(conn, a).first) << "two accounts within one place: none chosen";

  bank::Auszug ohne;
  // The statement names no IBAN, so the file name is used; lower case and the text around the IBAN
  // do not matter.
  auto [k2, satz2] = konto_zum_auszug(conn, ohne, "auszug_de89370400440532013000_maerz.pdf");
  ASSERT_TRUE(k2);
  EXPECT_EQ(satz2, "Konto über die IBAN im Dateinamen gefunden (DE89370400440532013000).");
  // Has the form of a German IBAN, but its check digits do not fit.
  EXPECT_FALSE(iban_aus_name("DE12345678901234567890.pdf"));
}


// The run: a statement PDF found in a source folder ends in its account.
TEST(AuszugImLauf, StatementPdfOfASourceFolderEndsInItsAccount) {
  test::cli::Umgebung umgebung;
  test::FakeOllama fake;
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
  test::FakeRule k;
  // The fake server picks a rule by text in the system prompt: one answers the classification, the
  // other the extraction of fields.
  k.match_system = "You classify financial documents";
  k.response = R"({"doc_type": "bank_statement", "direction": "unknown", "language": "de", "confidence": 0.95})";
  fake.add_rule(k);
  test::FakeRule e;
  e.match_system = "You extract structured fields";
  e.response = util::Json{{"document_date", "20.01.2024"}, {"supplier", "Bank"}, {"line_items", util::Json::array()}}.dump();
  fake.add_rule(e);
  fake.start();
  const auto dd = umgebung.home / "daten";
  test::cli::einrichten(dd, fake.base_url());
  std::int64_t konto = 0;
  {
    // The account is created beforehand, since the import makes none. The block closes this
    // connection before the command opens the database.
    auto conn = db::connect(config::load_settings(dd).db_path());
    fendrel::migrationsdienste::migrate(conn);
    db::KontoDaten kd;
    kd.iban = "DE89370400440532013000";
    kd.bank = "Bank";
    kd.bezeichnung = "Giro";
    db::in_transaktion(conn, [&] { konto = db::konto_anlegen(conn, kd); });
  }
  const auto quelle = umgebung.home / "quelle";
  std::filesystem::create_directories(quelle);
  // The PDF carries the MT940 lines as text. 1000 - 50 + 250 = 1200, which is why geprueft is 1
  // below.
  test::cli::beleg(quelle / "auszug.pdf",
                   {{":20:STARTUMSE", ":25:DE89370400440532013000", ":60F:C240101EUR1000,00",
                     ":61:2401050105D50,00NDDTNONREF", ":86:Miete Januar", ":61:2401200120C250,00NTRFNONREF",
                     ":86:Rechnung 12", ":62F:C240120EUR1200,00"}});
  auto r = test::cli::fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto conn = db::connect(config::load_settings(dd).db_path());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen WHERE konto_id = ?", {konto}).as_int(), 2) << r.stdout_text;
  auto a = conn.query_one("SELECT a.geprueft, d.file_name FROM auszuege a JOIN documents d ON d.id = a.document_id");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["geprueft"].as_int(), 1);
  EXPECT_EQ((*a)["file_name"].as_text(), "auszug.pdf");
}


// ---- booking search and coverage ---------------------------------------------------------

class Buchungssuche : public Auszugsimport {
 protected:
  const Schritte schritte = verdrahtung::auszugsschritte();
  std::int64_t konto_art(const std::string& iban, const std::string& art, const std::string& name) {
    db::KontoDaten k;
    k.iban = iban;
    k.bank = "Bank";
    k.bezeichnung = name;
    k.art = art;
    std::int64_t id = 0;
    db::in_transaktion(conn, [&] { id = db::konto_anlegen(conn, k); });
    return id;
  }
  // Inserted past buchung_speichern with a counter as hash, so equal bookings do not collide.
  // cents is signed: payments out are negative.
  std::int64_t buchung(std::int64_t konto, const std::string& tag, std::int64_t cents,
                       const std::string& partei = "Irgendwer", const std::string& zweck = "") {
    conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, gegenpartei, zweck, betrag_cents, waehrung, "
                 "zeilen_hash) VALUES (?, ?, ?, ?, ?, 'EUR', ?)",
                 {konto, tag, partei, zweck, cents, "h" + std::to_string(++n)});
    conn.commit();
    return conn.last_insert_rowid();
  }
  // The tests pass the amount without a sign, also for expenses. An empty invoice number becomes
  // NULL.
  std::int64_t dokument(const std::string& typ, const std::string& tag, std::int64_t cents,
                        const std::string& lieferant = "Muster GmbH", const std::string& nummer = "") {
    auto id = beleg("d" + std::to_string(++n) + ".pdf");
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, "
                 "document_date, supplier, invoice_number, currency) VALUES (?, ?, 1, ?, ?, ?, ?, 'EUR')",
                 {id, typ, cents, tag, lieferant, nummer.empty() ? db::Wert() : db::Wert(nummer)});
    conn.commit();
    return id;
  }
  void auszug(std::int64_t konto, const std::string& von, const std::string& bis, bool geprueft = true) {
    conn.execute("INSERT INTO auszuege (konto_id, von, bis, profil, geprueft, zeilen) VALUES (?, ?, ?, 'camt053', ?, 0)",
                 {konto, von, bis, geprueft ? 1 : 0});
    conn.commit();
  }
  int n = 0;
};

TEST_F(Buchungssuche, SingleCandidatesScoresAndReasons) {
  const auto k = konto_art("DE89370400440532013000", "FIRMA", "Giro");
  // exact amount on the same day: 0.5 + 0.2, with the name 1.0
  const auto d = dokument("INCOMING_INVOICE", "2024-03-10", 10000, "Muster GmbH");
  buchung(k, "2024-03-10", -10000, "Muster GmbH Berlin");
  buchung(k, "2024-03-10", -10000, "Andere AG");
  // The name is worth the 0.3 between the two scores. Muster GmbH matches inside the longer Muster
  // GmbH Berlin, and the booking of another party stays in the list, ranked below.
  auto t = finde_buchungen(conn, d, 5, schritte);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_DOUBLE_EQ(t[0].punkte, 1.0);
  EXPECT_EQ(t[0].grund, "Betrag exakt, Name passt, 0 Tage Abstand");
  EXPECT_DOUBLE_EQ(t[1].punkte, 0.7);

  struct Fall {
    std::string typ;
    std::int64_t brutto;
    std::string tag;
    std::int64_t buchung;
    std::optional<double> punkte;  // none: not found
    std::string grund;
  };
  // The surcharge may be ten percent at most: 4400 for 4000 is found, 4401 is not. An incoming
  // payment of 9999 for 10000 is one cent off and scores 0.05 less than an exact one on the same
  // day. The window ends after 45 days: on day 45 the bonus for the day is gone and 0.5 is left,
  // on day 46 there is no result.
  const Fall faelle[] = {
      {"EXPENSE", 4000, "2024-05-01", -4400, 0.4, "Trinkgeld/Aufschlag? Differenz 4,00 €, 0 Tage Abstand"},
      {"EXPENSE", 4000, "2024-05-01", -4401, std::nullopt, ""},
      {"OUTGOING_INVOICE", 10000, "2024-05-01", 9999, 0.65, "Betrag bis auf 0,01 genau, 0 Tage Abstand"},
      {"EXPENSE", 5000, "2024-05-01", -5000, 0.5, "Betrag exakt, 45 Tage Abstand"},  // 45 days after
      {"EXPENSE", 6000, "2024-05-01", -6000, std::nullopt, ""},                      // 46 days after
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(std::to_string(f.buchung));
    const auto konto = konto_art("DE02120300000000202051", "FIRMA", "Zweit");
    // The IBAN is the same in each round and so is the account. Bookings of the round before have
    // to go, or they could be found again.
    conn.execute("DELETE FROM buchungen WHERE konto_id = ?", {konto});
    conn.commit();
    const auto doc = dokument(f.typ, f.tag, f.brutto, "Niemand");
    // The case table holds no distance, so it is derived from the gross amount: 5000 gives 45 days
    // and 6000 gives 46, which from 1 May are 15 and 16 June.
    const int abstand = f.brutto == 5000 ? 45 : f.brutto == 6000 ? 46 : 0;
    buchung(konto, bank::iso_datum(bank::plus_tage(*bank::iso_datum_lesen(f.tag), abstand)), f.buchung, "Fremd");
    auto r = finde_buchungen(conn, doc, 5, schritte);
    if (!f.punkte) {
      EXPECT_TRUE(r.empty());
      continue;
    }
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(r[0].punkte, *f.punkte, 1e-9);
    EXPECT_LT(r[0].punkte, SCHWELLE);
    EXPECT_EQ(r[0].grund, f.grund);
  }
  // the invoice number in the purpose; an exact booking keeps the tip candidate out
  const auto nr = dokument("INCOMING_INVOICE", "2024-07-01", 2000, "X", "RE-2024/77");
  // RE-2024/77 matches re2024 77: case, hyphen, slash and space do not count. The number adds 0.4
  // to the 0.7 for amount and day, so a score can exceed 1.
  buchung(k, "2024-07-01", -2000, "Y", "Zahlung re2024 77");
  buchung(k, "2024-07-01", -2100, "Y", "");
  auto r = finde_buchungen(conn, nr, 5, schritte);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].grund, "Betrag exakt, Rechnungsnummer im Zweck, 0 Tage Abstand");
  EXPECT_DOUBLE_EQ(r[0].punkte, 1.1);

  // an open discount agreement makes its payable amount a second exact amount
  Schritte mit_skonto = schritte;
  // Replaces one step in a copy of the composed ones: the payable amount is 9800 instead of 10000.
  // A booking of 9800 then counts through the discount and not as an inexact amount.
  mit_skonto.skonto_zahlbetrag = [](db::Connection&, std::int64_t) { return std::optional<std::int64_t>(9800); };
  const auto sk = dokument("INCOMING_INVOICE", "2024-08-01", 10000, "Z");
  buchung(k, "2024-08-02", -9800, "Q");
  r = finde_buchungen(conn, sk, 5, mit_skonto);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].grund, "Betrag abzüglich Skonto, 1 Tage Abstand");
  EXPECT_TRUE(finde_buchungen(conn, sk, 5, schritte).empty()) << "-98,00 is more than ten percent below";
}

TEST_F(Buchungssuche, CombinationsOfOneAccount) {
  const auto a = konto_art("DE89370400440532013000", "FIRMA", "Giro");
  const auto b = konto_art("DE02120300000000202051", "FIRMA", "Zweit");
  // Two sums fit within Giro: 1912 + 10834 = 12746 and 10000 + 1000 + 1746 = 12746.
  const auto d = dokument("INCOMING_INVOICE", "2024-03-10", 12746);
  buchung(a, "2024-03-11", -1912);
  buchung(a, "2024-03-12", -10834);
  buchung(b, "2024-03-10", -2746);  // 100 + 27.46 across accounts never combine
  buchung(a, "2024-03-10", -10000);
  buchung(a, "2024-03-10", -1000);
  buchung(a, "2024-03-10", -1746);
  auto k = finde_kombinationen(conn, d, 3, schritte);
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[0].buchungen.size(), 2u) << "the pair ranks above the triple";
  EXPECT_EQ(k[0].grund, "2 Buchungen ergeben zusammen genau den Betrag");
  EXPECT_EQ(k[1].buchungen.size(), 3u);
  for (const auto& c : k)
    for (const auto& t : c.buchungen) EXPECT_EQ(t.konto, "Giro");
}

TEST_F(Buchungssuche, CoverageAndStateAgainstTheStatements) {
  const auto firma = konto_art("DE89370400440532013000", "FIRMA", "Giro");
  const auto privat = konto_art("DE02120300000000202051", "PRIVAT", "Privat");
  // The second statement starts the day after this one ends, so both join into one range up to 28
  // February.
  auszug(firma, "2024-01-01", "2024-01-31");
  auszug(firma, "2024-02-01", "2024-02-28");
  auszug(firma, "2024-04-01", "2024-04-30", false);  // unverified: no coverage
  auto g = gepruefte_bereiche(conn);
  ASSERT_EQ(g.count(firma), 1u);
  EXPECT_EQ(g[firma].bereiche, (std::vector<Bereich>{{"2024-01-01", "2024-02-28"}}));
  EXPECT_EQ(bereiche_verbinden({{"2024-01-01", "2024-01-30"}, {"2024-02-01", "2024-02-28"}}).size(), 2u)
      << "31 January is a gap";
  EXPECT_EQ(abgedeckt_bis(conn, "2024-01-15"), "2024-02-28");
  EXPECT_FALSE(abgedeckt_bis(conn, "2024-03-15"));

  // The payment window is 45 days from the document date: 5 January to 19 February lies within the
  // range up to 28 February, so finding no booking is a definite result.
  const auto gedeckt = dokument("INCOMING_INVOICE", "2024-01-05", 5000);
  EXPECT_EQ(kontocheck(conn, gedeckt, "2024-06-01"),
            (std::pair<std::string, std::string>{
                NICHT_GEFUNDEN,
                "Keine passende Buchung auf Giro im ganzen Zahlungsfenster, nach §1 der Belegablage keine "
                "Firmenausgabe."}));
  // From 20 February the window reaches to 5 April, beyond the checked end, so the answer stays
  // partial.
  const auto teils = dokument("INCOMING_INVOICE", "2024-02-20", 5000);
  EXPECT_EQ(kontocheck(conn, teils, "2024-06-01").second,
            "Bis 28.02.2024 nachgesehen, keine passende Buchung. Für die Zeit danach bis 05.04.2024 fehlt noch ein "
            "geprüfter Firmenauszug.");
  // The window is cut off at the given day, which is also the document date, so a single day
  // remains, and no checked statement covers it.
  const auto heute = dokument("INCOMING_INVOICE", "2024-06-01", 5000);
  EXPECT_EQ(kontocheck(conn, heute, "2024-06-01").second,
            "Kein geprüfter Firmenauszug, der 01.06.2024 bis 01.06.2024 durchgehend abdeckt, nicht nachgesehen, "
            "nicht widerlegt.");
  const auto privat_bezahlt = dokument("INCOMING_INVOICE", "2024-01-05", 7000);
  // The linked booking is on the private account, which gives PRIVAT_BEZAHLT although the company
  // account is covered for the whole window.
  const auto pb = buchung(privat, "2024-01-06", -7000);
  conn.execute("UPDATE buchungen SET document_id = ? WHERE id = ?", {privat_bezahlt, pb});
  conn.commit();
  EXPECT_EQ(kontocheck(conn, privat_bezahlt, "2024-06-01").first, PRIVAT_BEZAHLT);
  // a reversal share (negative) is no payment found
  const auto storno = dokument("INCOMING_INVOICE", "2024-01-07", 3000);
  // A booking of +3000 with a share of -3000: the row exists, but the money came in, so the
  // document still counts as not found within a covered window.
  const auto sb = buchung(firma, "2024-01-08", 3000);
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, -3000)", {sb, storno});
  conn.commit();
  EXPECT_EQ(kontocheck(conn, storno, "2024-06-01").first, NICHT_GEFUNDEN);
  // Without an extraction there is neither a date nor an amount to look for.
  EXPECT_EQ(kontocheck(conn, beleg("ohne.pdf")).first, UNKLAR);
}

}  // namespace
}  // namespace fendrel::kontoauszug
