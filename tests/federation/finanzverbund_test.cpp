// The bank stock between two devices: states written by imports, removals
// and balance corrections on one data folder, received on a second one.
#include "fendrel/federation/finanzverbund.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db/repo_fixture.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::finanzverbund {
namespace {

using util::Json;

// Carries bank states from device A to device B and checks that both end with the same stock.
// Imports, removals and account edits on A leave journal rows; journal_a reads them, empfang hands
// each to uebertrage on B, and bestand renders either database for comparison. A state that does
// not fit waits and changes nothing, so it can be offered again later. journal_ende has to be
// taken before a step if journal_a is to yield only that step's states.
const std::string IBAN = "DE89370400440532013000";

// January of the account: opening 1000,00, rent and an income, closing as given.
std::string januar(const std::string& schluss = "1200,00", const std::string& miete = "50,00",
                   const std::string& zweck = "Miete Januar") {
  // The defaults add up: 1000,00 - 50,00 + 250,00 = 1200,00. Another closing balance or rent
  // decides whether the statement checks out, while the period 2024-01-01 to 2024-01-20 stays the
  // same and with it the statement's key.
  return ":20:STARTUMSE\n:25:" + IBAN + "\n:60F:C240101EUR1000,00\n:61:2401050105D" + miete +
         "NDDTNONREF\n:86:105?20SVWZ+" + zweck + "?32Vermieter GmbH\n"
         ":61:2401200120C250,00NTRFNONREF\n:86:166?20SVWZ+Rechnung 12?32Kunde AG\n:62F:C240120EUR" + schluss + "\n-\n";
}

// March: two equal payments of 10,00 without a balance per line.
std::string maerz() {
  auto eintrag = [] {
    return std::string(
        "<Ntry><Amt Ccy=\"EUR\">10.00</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"
        "<NtryDtls><TxDtls><RltdPties><Cdtr><Nm>Kantine</Nm></Cdtr></RltdPties>"
        "<RmtInf><Ustrd>Essen</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>");
  };
  // The balances match the entries: 100.00 - 2 x 10.00 = 80.00, for the period 2024-03-01 to
  // 2024-03-31.
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
         "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>" + IBAN + "</IBAN></Id></Acct>"
         "<FrToDt><FrDtTm>2024-03-01T00:00:00</FrDtTm><ToDtTm>2024-03-31T23:59:59</ToDtTm></FrToDt>"
         "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">100.00</Amt><CdtDbtInd>CRDT</CdtDbtInd>"
         "<Dt><Dt>2024-03-01</Dt></Dt></Bal><Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">80.00"
         "</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2024-03-31</Dt></Dt></Bal>" +
         eintrag() + eintrag() + "</Stmt></BkToCstmrStmt></Document>";
}

// The content hash and revisions as a partner device writes them.
std::string inhalt(Json z) {
  // z is a copy, so the caller's state keeps its fields. The three versioning fields are left out
  // because the revision is computed from this hash and could not be part of it.
  for (const char* k : {"revision", "basis", "geschichte"}) z.erase(k);
  return util::sha256_hex(journal::json_text(z));
}
// Binding table, key and basis into the hash gives equal content another revision under another
// key or after another predecessor.
std::string revision(const std::string& t, const std::string& k, const Json& basis, const std::string& inh) {
  return util::sha256_hex(journal::json_text(Json::array({t, k, basis, inh})));
}
// `neu` as the successor of `alt` (none: a first state).
Json folge(const std::string& t, const std::string& k, const Json& alt, Json neu) {
  for (const char* f : {"revision", "basis", "geschichte"}) neu.erase(f);
  Json geschichte = Json::array(), basis = nullptr;
  // For a first state basis stays null and the history empty. Otherwise the history of alt gains
  // one link describing alt itself, so a third state carries two links and names the second one's
  // revision as its basis.
  if (alt.is_object()) {
    geschichte = alt["geschichte"];
    geschichte.push_back({{"basis", alt["basis"]}, {"inhalt", inhalt(alt)}, {"revision", alt["revision"]}});
    basis = alt["revision"];
  }
  neu["basis"] = basis;
  neu["geschichte"] = geschichte;
  neu["revision"] = revision(t, k, basis, inhalt(neu));
  return neu;
}

struct Eintrag {
  std::string tabelle, schluessel;
  Json wert;
};

// Device A is the fixture's database; device B a second data folder.
class Bankempfang : public db::testing::RepoTest {
 public:
  // B gets the schema but no account; its accounts, lines and statements come only from received
  // states, and its documents from dokument.
  Bankempfang() : b(db::connect(dir / "b.sqlite")) {
    fendrel::migrationsdienste::migrate(b);
    s.data_dir = dir / "daten";
    db::KontoDaten k;
    k.iban = IBAN;
    k.bank = "Bank";
    k.bezeichnung = "Giro";
    db::in_transaktion(conn, [&] { konto = db::konto_anlegen(conn, k); });
  }

  // Imports into A only. Without doc the statement refers to no document; with doc it waits on B
  // until the document is known there.
  kontoauszug::ImportErgebnis einlesen(const std::string& text, std::optional<std::int64_t> doc = std::nullopt) {
    return kontoauszug::importiere_text(conn, text, doc, std::nullopt, std::nullopt, std::nullopt, &s, schritte);
  }
  // The hash is made from the name alone, so registering one name on both connections gives the
  // same document, even if the local ids differ.
  static std::int64_t dokument(db::Connection& c, const std::string& name) {
    auto id = db::register_document(c, "sha-" + name, name, "dokumente/" + name, "/q/" + name, 10, "2024-01-01T00:00:00");
    c.commit();
    return id;
  }
  // A's bank states from journal row `ab` on, in the order a partner applies them.
  std::vector<Eintrag> journal_a(std::int64_t ab = 0) {
    // Only rows with feld 'zustand' count. Accounts come first, then lines, then statements, and
    // within a table the journal's time and counter decide; tests that pick eintraege[0] or
    // eintraege[3] rely on that order.
    std::vector<Eintrag> out;
    for (const auto& z : conn.query(
             "SELECT tabelle, schluessel, wert_json FROM verbund_journal WHERE feld = 'zustand' AND id > ? AND tabelle "
             "IN ('bankkonto', 'bankbuchung', 'bankauszug') ORDER BY CASE tabelle WHEN 'bankkonto' THEN 1 WHEN "
             "'bankbuchung' THEN 2 ELSE 3 END, zeit, zaehler",
             {ab}))
      out.push_back({z[0].as_text(), z[1].as_text(), util::loads(z[2].as_text())});
    return out;
  }
  // An empty journal gives 0, which is also journal_a's default, so both mean from the beginning.
  std::int64_t journal_ende() { return conn.scalar("SELECT COALESCE(MAX(id), 0) FROM verbund_journal").as_int(); }
  // "wartet", "unveraendert" or "geschrieben".
  std::string empfang(const std::string& tabelle, const std::string& schluessel, const Json& wert) {
    // No result means the state has to wait; otherwise the second value tells whether B was
    // written. B must not be left inside a transaction either way.
    auto r = uebertrage(b, tabelle, schluessel, wert);
    EXPECT_FALSE(b.in_transaction());
    if (!r) return "wartet";
    return r->second ? "geschrieben" : "unveraendert";
  }
  // Every entry in order; the keys of those that wait.
  std::vector<std::string> alle(const std::vector<Eintrag>& eintraege) {
    // One pass without a retry: a state that waits is not offered again until the caller runs the
    // list once more.
    std::vector<std::string> wartend;
    for (const auto& e : eintraege)
      if (empfang(e.tabelle, e.schluessel, e.wert) == "wartet") wartend.push_back(e.tabelle + " " + e.schluessel);
    return wartend;
  }
  // What a person sees of the stock, without local ids.
  static Json bestand(db::Connection& c) {
    // Statements name their document by hash and lines name their statements by first day, because
    // ids may differ between devices. The fixed sorting makes equal stock give equal JSON, and an
    // empty table simply leaves its section out.
    Json out = Json::object();
    for (const auto& k : c.query("SELECT iban, bank, bezeichnung, art, waehrung, inhaber, bic FROM konten ORDER BY iban"))
      out["konten"].push_back(Json::array({k[0].as_text(), k[1].as_text(), k[2].as_text(), k[3].as_text(),
                                           k[4].as_text(), k[5].as_text(), k[6].as_text()}));
    for (const auto& a : c.query("SELECT a.von, a.bis, a.geprueft, a.saldo_start_cents, a.saldo_ende_cents, a.zeilen, "
                                 "a.profil, COALESCE(d.sha256, ''), a.hinweis, a.importiert FROM auszuege a LEFT JOIN "
                                 "documents d ON d.id = a.document_id ORDER BY a.von"))
      out["auszuege"].push_back(Json::array({a[0].as_text(), a[1].as_text(), a[2].as_int(), a[3].as_int(), a[4].as_int(),
                                             a[5].as_int(), a[6].as_text(), a[7].as_text(), a[8].as_text(), a[9].as_text()}));
    for (const auto& z : c.query(
             "SELECT b.zeilen_hash, b.buchungsdatum, b.betrag_cents, b.gegenpartei, b.zweck, b.buchungstext, "
             "(SELECT group_concat(a.von) FROM bankauszug_mitglieder m JOIN auszuege a ON a.id = m.auszug_id WHERE "
             "m.buchung_id = b.id) FROM buchungen b ORDER BY b.zeilen_hash"))
      out["buchungen"].push_back(Json::array({z[0].as_text(), z[1].as_text(), z[2].as_int(), z[3].as_text(),
                                              z[4].as_text(), z[5].as_text(), z[6].as_text()}));
    return out;
  }
  std::int64_t anzahl(db::Connection& c, const char* sql) { return c.scalar(sql).as_int(); }

  db::Connection b;
  config::Settings s;
  std::int64_t konto = 0;
  const kontoauszug::Schritte schritte = verdrahtung::auszugsschritte();
};

TEST_F(Bankempfang, StatementsArriveWholeAndTheStockIsTheSameOnBothDevices) {
  const auto jan = dokument(conn, "januar.sta");
  einlesen(januar(), jan);
  einlesen(maerz());  // an upload: no document
  const auto eintraege = journal_a();

  // January names its document, which has not reached B yet: it waits and leaves nothing
  EXPECT_EQ(alle(eintraege), std::vector<std::string>{"bankauszug [\"" + IBAN + "\", \"2024-01-01\", \"2024-01-20\"]"});
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM auszuege"), 1);
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM buchungen WHERE auszug_id IS NULL"), 2)
      << "January's lines arrived on their own and wait for their statement";
  // The same name gives the same hash, so January gets in on the second pass; states already held
  // count as known, not as waiting.
  dokument(b, "januar.sta");
  EXPECT_TRUE(alle(eintraege).empty());

  EXPECT_EQ(bestand(b), bestand(conn));
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM buchungen"), 4) << "the two equal payments of March are two lines on B too";
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM bankauszug_mitglieder"), 4);
  for (const auto& e : eintraege) EXPECT_EQ(empfang(e.tabelle, e.schluessel, e.wert), "unveraendert") << e.schluessel;
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM verbund_journal"), 0) << "receiving journals nothing";
  EXPECT_EQ(kopf(b, "bankauszug", eintraege.back().schluessel), eintraege.back().wert);
}

// Bank stock from before the federation has no states, so migration has to write a first one for
// each account, line and statement before it can travel.
TEST_F(Bankempfang, StockOlderThanTheFederationTravelsWithItsFirstStates) {
  einlesen(januar());
  // the data folder as it was before the bank federation's schema step
  db::skript(conn, "DROP TABLE bankverbund_revisionen; DROP TABLE bankverbund_geloescht; DROP TABLE "
                   "bankauszug_mitglieder; DELETE FROM finanzverbund_schema; DELETE FROM verbund_journal;");
  conn.commit();
  ASSERT_FALSE(bereit(conn));
  migration(conn);
  ASSERT_TRUE(bereit(conn));
  const auto eintraege = journal_a();
  ASSERT_EQ(eintraege.size(), 4u);
  EXPECT_TRUE(alle(eintraege).empty());
  EXPECT_EQ(bestand(b), bestand(conn));
  // the next local write versions on the first state, and B follows it
  const auto ab = journal_ende();
  const auto auszug = conn.scalar("SELECT id FROM auszuege").as_int();
  kontoauszug::auszug_entfernen(conn, s, auszug, schritte);
  EXPECT_TRUE(alle(journal_a(ab)).empty());
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM buchungen"), 0);
}

// The same period is read three times: with a wrong closing balance, with a different amount, then
// correctly. The second reading is refused, the third replaces the first on both devices.
TEST_F(Bankempfang, BalanceCorrectionReplacesReworkedLinesOnBothDevices) {
  const auto jan = dokument(conn, "januar.sta");
  dokument(b, "januar.sta");
  // 1000,00 - 50,00 + 250,00 gives 1200,00 and not 1300,00, so the statement is stored unchecked.
  auto r = einlesen(januar("1300,00"), jan);  // the closing balance misread
  EXPECT_FALSE(r.geprueft);
  EXPECT_TRUE(alle(journal_a()).empty());
  const auto miete_alt = conn.scalar("SELECT id FROM buchungen WHERE betrag_cents = -5000").as_int();
  const auto rechnung = dokument(conn, "rechnung.pdf");
  conn.execute("UPDATE buchungen SET document_id = ?, zuordnung = 'hand' WHERE id = ?", {rechnung, miete_alt});
  conn.commit();
  const auto ab = journal_ende();

  // read again with the right closing balance but another amount: not the same lines
  EXPECT_THROW(
      {
        try {
          // These figures do add up, 1000,00 - 40,00 + 250,00 = 1210,00, so the refusal is due to
          // the changed amount and not to the balance.
          einlesen(januar("1210,00", "40,00"), jan);
        } catch (const BankKonflikt& e) {
          EXPECT_STREQ(e.what(), "Saldokorrektur enthält andere wirtschaftliche Bankoriginale.");
          throw;
        }
      },
      BankKonflikt);
  // read again right: it adds up, and the rent's purpose reads differently now
  r = einlesen(januar("1200,00", "50,00", "Miete Jan 2024"), jan);
  EXPECT_TRUE(r.geprueft);
  // The income is recognised and counted as already there. The rent has the same date and amount
  // but a new purpose, so it counts as a new line.
  EXPECT_EQ(r.neu, 1);
  EXPECT_EQ(r.schon_da, 1);
  EXPECT_EQ(anzahl(conn, "SELECT COUNT(*) FROM auszuege WHERE geprueft = 1"), 1);
  EXPECT_EQ(anzahl(conn, "SELECT COUNT(*) FROM buchungen"), 2) << "the reworked line replaces the old one";
  EXPECT_EQ(conn.scalar("SELECT zweck FROM buchungen WHERE betrag_cents = -5000").as_text(), "Miete Jan 2024");
  EXPECT_EQ(anzahl(conn, "SELECT COUNT(*) FROM buchungen WHERE document_id IS NOT NULL"), 0)
      << "the payment of the replaced line is released";
  const auto schluessel = "[\"" + IBAN + "\", \"2024-01-01\", \"2024-01-20\"]";
  const auto zustand = kopf(conn, "bankauszug", schluessel);
  // The correction lists the replaced rent line in abgeloest as a deletion, so B learns of it
  // together with the statement; a line deletion sent alone would wait.
  ASSERT_EQ(zustand["abgeloest"].size(), 1u) << zustand.dump();
  EXPECT_EQ(zustand["abgeloest"].begin().value()["geloescht"], true);

  // B held the unchecked statement; the correction arrives and makes it the same
  EXPECT_TRUE(alle(journal_a(ab)).empty());
  EXPECT_EQ(bestand(b), bestand(conn));
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM bankverbund_geloescht WHERE tabelle = 'bankbuchung'"), 1);
}

TEST_F(Bankempfang, RemovalTravelsOlderStatesStayDeletedAndAnExplicitImportBringsItBack) {
  const auto jan = dokument(conn, "januar.sta");
  dokument(b, "januar.sta");
  einlesen(januar(), jan);
  const auto erste = journal_a();
  EXPECT_TRUE(alle(erste).empty());
  auto ab = journal_ende();

  const auto auszug = conn.scalar("SELECT id FROM auszuege").as_int();
  EXPECT_EQ(kontoauszug::auszug_entfernen(conn, s, auszug, schritte).buchungen, 2);
  const auto loeschung = journal_a(ab);
  ASSERT_EQ(loeschung.size(), 1u) << "a line's deletion travels inside its statement's";
  EXPECT_TRUE(alle(loeschung).empty());
  EXPECT_EQ(bestand(b), bestand(conn));
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM buchungen"), 0);
  // The statement and its two lines are recorded as deleted; the account stays.
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM bankverbund_geloescht"), 3);
  // the earlier states come again: known, nothing comes back
  for (const auto& e : erste) EXPECT_EQ(empfang(e.tabelle, e.schluessel, e.wert), "unveraendert") << e.schluessel;
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM buchungen"), 0);

  ab = journal_ende();
  // An import on A outranks the deletion, unlike an old state that arrives again: the two lines
  // return on A and, through the new states, on B.
  einlesen(januar(), jan);
  EXPECT_TRUE(alle(journal_a(ab)).empty());
  EXPECT_EQ(bestand(b), bestand(conn));
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM buchungen"), 2);
  // All three deletion records are gone once the statement and its lines exist again.
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM bankverbund_geloescht"), 0);
}

TEST_F(Bankempfang, StatesThatDoNotFitExactlyWaitAndChangeNothing) {
  einlesen(januar());
  const auto eintraege = journal_a();
  ASSERT_EQ(eintraege.size(), 4u);
  const Eintrag& konto_e = eintraege[0];
  const Eintrag& zeile = eintraege[1];
  const Eintrag& auszug_e = eintraege[3];
  // The account goes first so that the cases below are refused for the reason they name and not
  // for a missing account.
  EXPECT_EQ(empfang(konto_e.tabelle, konto_e.schluessel, konto_e.wert), "geschrieben");

  // The edited line gets a fresh, matching revision, so only the changed field can be the reason
  // for waiting.
  auto zeile_mit = [&](const char* f, const Json& v) {
    Json z = zeile.wert;
    z[f] = v;
    return folge("bankbuchung", zeile.schluessel, nullptr, z);
  };
  // January's true closing balance is 120000 cents; ende sets how far the stated one is off, again
  // with a matching revision.
  auto auszug_mit = [&](std::int64_t ende) {
    Json z = auszug_e.wert;
    z["saldo_ende_cents"] = ende;
    return folge("bankauszug", auszug_e.schluessel, nullptr, z);
  };
  Json lang = zeile.wert;
  // Each pass adds one link for the state before it. Starting from a first state without history,
  // 257 passes give a history of 257 links.
  for (int i = 0; i < 257; ++i) lang = folge("bankbuchung", zeile.schluessel, lang, Json{{"format", 1}, {"n", i}});
  // Used below as a proper successor of the state B holds, so it waits only because a received
  // state does not relabel an account that is already there.
  Json anders = konto_e.wert;
  anders["bezeichnung"] = "Umbenannt";
  // Used below without a predecessor, so it stands beside the state B already holds instead of
  // following it.
  Json fremd = konto_e.wert;
  fremd["bezeichnung"] = "Ganz anders";
  struct Fall {
    const char* was;
    std::string tabelle, schluessel;
    Json wert;
  };
  const Fall faelle[] = {
      {"an amount in fractions", "bankbuchung", zeile.schluessel, zeile_mit("betrag_cents", 12.0)},
      {"a checksum not of its date, amount, party, purpose and balance", "bankbuchung", zeile.schluessel,
       zeile_mit("gegenpartei", "Jemand anderes")},
      {"a state whose revision is not its content's", "bankbuchung", zeile.schluessel,
       [&] {
         // Changes the content but keeps the old revision, a mismatch that folge would otherwise
         // remove.
         Json z = zeile.wert;
         z["referenz"] = "X";
         return z;
       }()},
      {"a chain of 257 links", "bankbuchung", zeile.schluessel, lang},
      {"a checked statement missing 3 cents", "bankauszug", auszug_e.schluessel, auszug_mit(120003)},
      {"a changed label of an account that exists", "bankkonto", konto_e.schluessel,
       folge("bankkonto", konto_e.schluessel, konto_e.wert, anders)},
      {"a competing revision", "bankkonto", konto_e.schluessel, folge("bankkonto", konto_e.schluessel, nullptr, fremd)},
      {"a line deletion outside its statement", "bankbuchung", zeile.schluessel,
       folge("bankbuchung", zeile.schluessel, zeile.wert, Json{{"format", 1}, {"geloescht", true}})},
  };
  const auto vorher = bestand(b);
  for (const auto& f : faelle) {
    EXPECT_EQ(empfang(f.tabelle, f.schluessel, f.wert), "wartet") << f.was;
    EXPECT_EQ(bestand(b), vorher) << f.was;
  }
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM bankverbund_revisionen"), 1);

  // two cents off is within the tolerance of a checked statement
  EXPECT_EQ(empfang(auszug_e.tabelle, auszug_e.schluessel, auszug_mit(120002)), "geschrieben");
  // No line was accepted on its own before, so both lines came in with the statement's state.
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM buchungen"), 2);
}

TEST_F(Bankempfang, AccountsWrittenByHandTravelWithTheirChangesRemovalAndReturn) {
  const std::string iban = "DE02120300000000202051";
  db::KontoDaten k;
  k.iban = iban;
  k.bank = "Sparkasse";
  k.bezeichnung = "Rücklage";
  k.art = "SPAREN";
  k.bic = "BYLADEM1001";
  // the account as both devices hold it
  auto zeile = [&](db::Connection& c) {
    // Null means that the account does not exist. Positions matter below: 1 is the label and 5 the
    // column map.
    Json out = nullptr;
    for (const auto& z : c.query("SELECT bank, bezeichnung, art, waehrung, bic, csv_spalten, aktiv FROM konten WHERE "
                                 "iban = ?",
                                 {iban}))
      out = Json::array({z[0].as_text(), z[1].as_text(), z[2].as_text(), z[3].as_text(), z[4].as_text(),
                         z[5].as_text(), z[6].as_int()});
    return out;
  };

  auto ab = journal_ende();
  const auto id = konto_schreiben(conn, k);
  bezeichnung_schreiben(conn, id, "Rücklage 2024");
  spalten_schreiben(conn, id, Json{{"buchungsdatum", "Tag"}, {"betrag", "Summe"}});
  const auto eintraege = journal_a(ab);
  ASSERT_EQ(eintraege.size(), 3u) << "creation, label and column map each journal the account";
  for (const auto& e : eintraege) EXPECT_EQ(e.tabelle + " " + e.schluessel, "bankkonto " + iban);
  // the newest state arrives whole; the older ones are then known
  EXPECT_EQ(empfang("bankkonto", iban, eintraege.back().wert), "geschrieben");
  for (const auto& e : eintraege) EXPECT_EQ(empfang(e.tabelle, e.schluessel, e.wert), "unveraendert");
  ASSERT_TRUE(zeile(b).is_array());
  EXPECT_EQ(zeile(b), zeile(conn));
  EXPECT_EQ(zeile(b)[1], "Rücklage 2024");
  // The map is stored as text with its keys in alphabetical order, although it was written the
  // other way round, so both devices hold the same string.
  EXPECT_EQ(zeile(b)[5], "{\"betrag\": \"Summe\", \"buchungsdatum\": \"Tag\"}");

  // writing the same values again journals nothing
  ab = journal_ende();
  bezeichnung_schreiben(conn, id, "Rücklage 2024");
  EXPECT_EQ(journal_ende(), ab);

  // refusals leave rows and journal as they were
  einlesen(januar());
  ab = journal_ende();
  const auto vorher = bestand(conn);
  struct Fall {
    std::function<void()> schritt;
    std::string satz;
  };
  db::KontoDaten firma = k, dollar = k;
  firma.art = "FIRMA";
  dollar.waehrung = "USD";
  // The import just above gave the fixture account a statement and lines, which is why the third
  // step, removing it, is refused.
  const std::vector<Fall> faelle = {
      {[&] { konto_schreiben(conn, firma); }, "Kontoart und Währung eines angelegten Kontos bleiben erhalten."},
      {[&] { konto_schreiben(conn, dollar); }, "Kontoart und Währung eines angelegten Kontos bleiben erhalten."},
      {[&] { entfernen(conn, "bankkonto", konto); },
       "Vor Kontolöschung Bankauszüge und Bankzeilen ausdrücklich entfernen."},
  };
  for (const auto& f : faelle) {
    try {
      f.schritt();
      ADD_FAILURE() << "not refused: " << f.satz;
    } catch (const BankKonflikt& e) {
      EXPECT_EQ(std::string(e.what()), f.satz);
    }
    EXPECT_FALSE(conn.in_transaction());
  }
  EXPECT_EQ(bestand(conn), vorher);
  EXPECT_EQ(journal_ende(), ab);

  // the removal travels and is applied there by the same code
  entfernen(conn, "bankkonto", id);
  EXPECT_TRUE(zeile(conn).is_null());
  auto loeschung = journal_a(ab);
  ASSERT_EQ(loeschung.size(), 1u);
  EXPECT_EQ(loeschung[0].wert["geloescht"], true);
  EXPECT_EQ(empfang("bankkonto", iban, loeschung[0].wert), "geschrieben");
  EXPECT_TRUE(zeile(b).is_null());
  EXPECT_EQ(empfang("bankkonto", iban, eintraege.back().wert), "unveraendert") << "an older state stays deleted";
  EXPECT_TRUE(zeile(b).is_null());

  // creating it again by hand brings it back on both devices
  ab = journal_ende();
  // k still carries the first label, Rücklage. B has no row for the account at this point, so the
  // new state is written as a creation and not held back as a relabelling.
  konto_schreiben(conn, k);
  EXPECT_TRUE(alle(journal_a(ab)).empty());
  EXPECT_EQ(zeile(b), zeile(conn));
  EXPECT_EQ(anzahl(b, "SELECT COUNT(*) FROM bankverbund_geloescht WHERE tabelle = 'bankkonto'"), 0);
}

}  // namespace
}  // namespace fendrel::finanzverbund
