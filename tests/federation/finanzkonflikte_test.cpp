// A partner's waiting finance manifest is settled by the next apply run once
// every revision it carries is known here, also one that a decision
// discarded; anything else keeps waiting.
#include "fendrel/federation/finanzkonflikte.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fendrel/core/journal.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "federation/finanzgeraete.hpp"
#include "support/tempdir.hpp"

namespace fendrel::finanzkonflikte {
namespace {

using util::Json;
namespace fr = finanzrelationen;

// Five journal rows from one partner device go through a single apply run. The first two carry
// revisions the stored head accounts for and end with angewendet = 1; the other three stay at 0.
// Putting them all in one run also shows that an unreadable or unknown manifest does not keep its
// neighbours from being settled.
TEST(Finanzkonflikte, KnownManifestsAreSettledAndTheRestWaits) {
  test::TempDir dir;
  auto conn = db::connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(conn);
  conn.commit();
  ASSERT_TRUE(fr::bereit(conn));
  const std::string key(64, 'a');
  Json offen = {{"status", "OPEN"}, {"nutzung", "betrieblich"}};
  Json bezahlt = {{"status", "PAID"}, {"nutzung", "betrieblich"}};
  Json erledigt = {{"status", "DONE"}, {"nutzung", "betrieblich"}};
  // The fourth argument is the predecessor, and nullptr starts a chain. The chain is start, eins,
  // kopf; verworfen branches off start beside eins. It has the same value as kopf but another
  // predecessor, so it can't be reached by walking back from the head.
  const auto start = fr::naechste_revision("beleg", key, offen, nullptr, false);
  const auto eins = fr::naechste_revision("beleg", key, bezahlt, start, false);
  auto kopf = fr::naechste_revision("beleg", key, erledigt, eins, false);
  const auto verworfen = fr::naechste_revision("beleg", key, erledigt, start, false);
  // This entry is the one link between the head and the side branch. The second case below depends
  // on it, because verworfen is stored nowhere else.
  kopf["verworfen"] = Json::array({verworfen["revision"]});
  // The head is written straight into the state table instead of through a finance action, so the
  // test decides exactly which revisions count as known here.
  conn.execute("INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES ('beleg', ?, ?)",
               {key, journal::json_text(kopf)});
  conn.commit();

  // Built on the head but never stored: a proper successor whose revision appears neither in the
  // chain nor among the discarded ones.
  const auto unbekannt = fr::naechste_revision("beleg", key, offen, kopf, false);
  struct Fall {
    const char* name;
    Json wert;
    bool erledigt;
  };
  auto manifest = [](const Json& r) { return Json{{"format", 1}, {"objekte", Json::array({r})}}; };
  const Fall faelle[] = {
      {"an older revision of the head's chain", manifest(eins), true},
      {"a revision a decision here discarded", manifest(verworfen), true},
      {"a revision not known here", manifest(unbekannt), false},
      {"a manifest without objects", Json{{"format", 1}, {"objekte", Json::array()}}, false},
      {"not a manifest", "kaputt", false},
  };
  Json seite = Json::array();
  int n = 0;
  // Braced initialisers are evaluated left to right, so the key uses n before the increment and
  // zaehler gets the value after it. The first row has 32 times 'a' and zaehler 1, the fifth 32
  // times 'e' and zaehler 5. Moving zaehler ahead of schluessel would shift the keys away from
  // those the checks rebuild.
  for (const auto& f : faelle)
    seite.push_back({{"tabelle", "finanzrelation"}, {"schluessel", std::string(32, 'a' + n)}, {"feld", "zustand"},
                     {"wert", f.wert}, {"zeit", "2024-05-01T10:00:00.000"}, {"zaehler", ++n}, {"geraet", "geraet-c"}});
  verbund_angleich::nimm_auf(conn, seite);
  config::Settings s;
  verbund_angleich::wende_an(conn, s, std::nullopt, {});
  // Counting restarts at 0 so that the loop below derives the same keys in the same order as the
  // rows were built; the third case is again 32 times 'c'.
  n = 0;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const auto schluessel = std::string(32, 'a' + n++);
    EXPECT_EQ(conn.scalar("SELECT angewendet FROM verbund_journal WHERE schluessel = ?", {schluessel}).as_int(),
              f.erledigt ? 1 : 0);
    // A settled manifest also leaves a receipt under its journal key, holding the canonical hash
    // of exactly the value that arrived. A waiting one must not have such a hash, since it has not
    // been dealt with yet.
    const auto hash = conn.scalar("SELECT hash FROM finanzrelationen_empfang WHERE key = ?", {schluessel}).opt_text();
    EXPECT_EQ(hash.has_value(), f.erledigt);
    if (hash) EXPECT_EQ(*hash, fr::kanonischer_hash(f.wert));
  }
  EXPECT_FALSE(conn.in_transaction());
  // Settling by known revisions is bookkeeping and not a choice between versions, so nothing may
  // show up in the log of decisions.
  EXPECT_EQ(entscheidungen(conn), Json::array());
}


// Two devices that changed the same invoice on the same base in different
// ways; each holds the other's manifest waiting.
class Konflikt : public ::testing::Test {
 protected:
  // Both devices make their change before either manifest is delivered, so each delivery meets a
  // head that has already moved on from the common base. That is why both deliveries return false
  // and leave a waiting row. The rows in verbund_geraete supply the partner names that the
  // conflict list shows.
  void SetUp() override {
    a.bestuecken();
    b.bestuecken();
    a.conn.execute("INSERT INTO verbund_geraete (kennung, name) VALUES ('geraet-b', 'Laptop')");
    b.conn.execute("INSERT INTO verbund_geraete (kennung, name) VALUES ('geraet-a', 'Büro')");
    a.conn.commit();
    b.conn.commit();
    ma = a.aendern(a.alles(), status("SUBMITTED"));
    mb = b.aendern(b.alles(), status("DONE"));
    ASSERT_FALSE(b.zustellen(ma.first, ma.second, "geraet-a"));
    // The helper's zeile follows the latest delivery, so the row id is copied at once. Tests that
    // deliver a second manifest need both: zeile_b for the older row and b.zeile for the newer.
    zeile_b = b.zeile;
    ASSERT_FALSE(a.zustellen(mb.first, mb.second, "geraet-b"));
    zeile_a = a.zeile;
  }
  // The update has no WHERE clause and relies on the fixture's single invoice per device. The text
  // is captured by value because the returned function runs after this call has ended.
  static std::function<void(db::Connection&)> status(const std::string& s) {
    return [s](db::Connection& c) { c.execute("UPDATE documents SET workflow_status = ?", {s}); };
  }
  // Gives the message of the exception that f throws. If f throws nothing the result is empty, so
  // a comparison with an expected sentence fails instead of passing unnoticed.
  static std::string satz(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The newest own manifest, as the pull run would hand it to the partner.
  static std::pair<std::string, Json> neuestes(test::Finanzgeraet& g) {
    // Rows received from partners sit in the same table, so the filter on geraet is what limits
    // the result to the device's own manifests. The row is dereferenced unchecked: the device must
    // have journalled at least one, which SetUp brings about for both.
    auto z = g.conn.query_one("SELECT schluessel, wert_json FROM verbund_journal WHERE tabelle = 'finanzrelation' AND "
                              "geraet = ? ORDER BY id DESC LIMIT 1",
                              {g.kennung});
    return {(*z)[0].as_text(), util::loads((*z)[1].as_text())};
  }

  // Declared before the devices, so it is created first and destroyed last; both databases lie in
  // this directory and are closed before it goes.
  test::TempDir dir;
  test::Finanzgeraet a{dir / "a.sqlite", "geraet-a"}, b{dir / "b.sqlite", "geraet-b"};
  std::pair<std::string, Json> ma, mb;
  // Each id belongs to the journal of the device it is named after and points to the other's
  // manifest: zeile_b is the row in B's database that holds ma, zeile_a the row in A's that holds
  // mb. The ids can't be swapped between the connections.
  std::int64_t zeile_a = 0, zeile_b = 0;
};

TEST_F(Konflikt, IsListedWithBothVersionsAndKeepingTheOwnConvergesOnBothDevices) {
  // Seen from B, "eigen" is DONE and "fremd" is SUBMITTED; on A the two sides are the other way
  // round.
  const auto liste = konflikte(b.conn);
  ASSERT_EQ(liste.size(), 1u);
  const auto& k = liste[0];
  EXPECT_EQ(k["id"], zeile_b);
  EXPECT_EQ(k["vorgang"], ma.first);
  EXPECT_EQ(k["partner"], "Büro");
  EXPECT_EQ(k["geraet"], "geraet-a");
  EXPECT_FALSE(k["zeit_eigen"].is_null());
  EXPECT_EQ(k["papierkorb"], false);
  EXPECT_EQ(k["fremd_zulaessig"], (Json{{"zulaessig", true}, {"grund", ""}}));
  EXPECT_EQ(k["token"].get<std::string>().size(), 24u);
  Json beleg;
  for (const auto& o : k["objekte"])
    if (o["art"] == "beleg") beleg = o;
  // beleg stays null when the list has no object of that kind, so this stops the test before the
  // field checks read from it.
  ASSERT_TRUE(beleg.is_object());
  EXPECT_EQ(beleg["lage"], "konflikt");
  EXPECT_EQ(beleg["bezeichnung"], "RE-7");
  EXPECT_EQ(beleg["unterschiede"], (Json::array({{{"feld", "status"}, {"eigen", "DONE"}, {"fremd", "SUBMITTED"}}})));

  // an unknown choice changes nothing; "eigen" keeps DONE on top of the partner's version
  EXPECT_THROW(entscheide(b.conn, zeile_b, "beide", k["token"].get<std::string>()), UnbekannteWahl);
  // The token from before the refused choice is still accepted, which shows that the refusal left
  // the state the token stands for as it was.
  const auto r = entscheide(b.conn, zeile_b, "eigen", k["token"].get<std::string>());
  EXPECT_EQ(r["wahl"], "eigen");
  EXPECT_EQ(r["objekte"], 1);
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "DONE");
  EXPECT_TRUE(konflikte(b.conn).empty());
  EXPECT_EQ(satz([&] { entscheide(b.conn, zeile_b, "eigen", k["token"].get<std::string>()); }),
            "Dieser Konflikt ist schon entschieden.");
  const auto protokoll = entscheidungen(b.conn);
  ASSERT_EQ(protokoll.size(), 1u);
  EXPECT_EQ(protokoll[0]["partner"], "geraet-a");
  EXPECT_EQ(protokoll[0]["wahl"], "eigen");
  ASSERT_EQ(protokoll[0]["objekte"].size(), 1u);
  EXPECT_EQ(protokoll[0]["objekte"][0]["fremd"], beleg["fremd_revision"]);
  // Although B keeps its own value, it is B's own earlier revision that is listed as discarded.
  // The decision is a new revision with B's value and A's revision as its base, so B's former head
  // falls off the chain. A can therefore take it as a plain successor, and the copy of mb waiting
  // there becomes known through this list.
  EXPECT_EQ(protokoll[0]["objekte"][0]["verworfen"], Json::array({beleg["eigen_revision"]}));

  // the partner takes the decision over as a successor, and its own waiting
  // copy of B's earlier manifest is settled, without any conflict shown there
  const auto [key, entscheidung] = neuestes(b);
  EXPECT_TRUE(a.zustellen(key, entscheidung, "geraet-b"));
  EXPECT_EQ(a.text("SELECT workflow_status FROM documents"), "DONE");
  EXPECT_EQ(bekannte_erledigen(a.conn), 1);
  EXPECT_EQ(a.conn.scalar("SELECT angewendet FROM verbund_journal WHERE id = ?", {zeile_a}).as_int(), 1);
  EXPECT_TRUE(konflikte(a.conn).empty());
}

TEST_F(Konflikt, ChoosingThePartnersVersionAppliesIt) {
  const auto k = konflikte(b.conn)[0];
  const auto r = entscheide(b.conn, zeile_b, "fremd", k["token"].get<std::string>());
  EXPECT_EQ(r["wahl"], "fremd");
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "SUBMITTED");
  EXPECT_EQ(b.conn.scalar("SELECT count(*) FROM finanzrelationen_sidecar").as_int(), 1);
  // A turned mb down in SetUp, so acceptance here means that B journalled a newer manifest: taking
  // over the partner's version is passed on as a decision as well.
  const auto [key, entscheidung] = neuestes(b);
  EXPECT_TRUE(a.zustellen(key, entscheidung, "geraet-b"));
  EXPECT_EQ(a.text("SELECT workflow_status FROM documents"), "SUBMITTED");
}

// C took over A's version before A and B decided; A keeps its own, which
// discards the revision C holds. C goes on with the decision, and B's
// manifest waiting there is settled by it.
TEST_F(Konflikt, AThirdDeviceHoldingTheDiscardedRevisionTakesTheDecisionOver) {
  test::Finanzgeraet c{dir / "c.sqlite", "geraet-c"};
  c.bestuecken();
  // C has not changed the invoice itself, so A's manifest simply follows its base. From then on C
  // stands on A's side, and B's manifest conflicts there too.
  ASSERT_TRUE(c.zustellen(ma.first, ma.second, "geraet-a"));
  ASSERT_FALSE(c.zustellen(mb.first, mb.second, "geraet-b"));
  const auto zeile_c = c.zeile;
  entscheide(a.conn, zeile_a, "eigen", konflikte(a.conn)[0]["token"].get<std::string>());
  const auto [key, entscheidung] = neuestes(a);
  EXPECT_TRUE(c.zustellen(key, entscheidung, "geraet-a"));
  EXPECT_EQ(bekannte_erledigen(c.conn), 1);
  EXPECT_EQ(c.conn.scalar("SELECT angewendet FROM verbund_journal WHERE id = ?", {zeile_c}).as_int(), 1);
  EXPECT_EQ(c.text("SELECT workflow_status FROM documents"), "SUBMITTED");
  EXPECT_TRUE(konflikte(c.conn).empty());
  // The status on C was SUBMITTED before the decision and still is, so it can't tell whether C
  // moved on. Comparing the whole heads does.
  EXPECT_EQ(fr::kanonisch(fr::kopf(c.conn, "beleg", test::SHA)), fr::kanonisch(fr::kopf(a.conn, "beleg", test::SHA)));
}

// A keeps its own version and B takes it over, each before seeing the
// other's decision: equal values on two revisions. Both settle on one of the
// two without a new conflict.
TEST_F(Konflikt, TwoDecisionsThatChoseTheSameVersionConvergeWithoutANewConflict) {
  // Both views are taken before either decision. "eigen" on A and "fremd" on B then both mean
  // SUBMITTED, each recorded as a separate revision.
  const auto ka = konflikte(a.conn)[0], kb = konflikte(b.conn)[0];
  entscheide(a.conn, zeile_a, "eigen", ka["token"].get<std::string>());
  entscheide(b.conn, zeile_b, "fremd", kb["token"].get<std::string>());
  // Both decisions are read before either is delivered, so that what each device hands over was
  // made without knowledge of the other's.
  const auto da = neuestes(a), db_ = neuestes(b);
  EXPECT_TRUE(a.zustellen(db_.first, db_.second, "geraet-b"));
  EXPECT_TRUE(b.zustellen(da.first, da.second, "geraet-a"));
  for (auto* g : {&a, &b}) {
    SCOPED_TRACE(g->kennung);
    EXPECT_EQ(g->text("SELECT workflow_status FROM documents"), "SUBMITTED");
    EXPECT_TRUE(konflikte(g->conn).empty());
    EXPECT_EQ(g->conn.scalar("SELECT count(*) FROM verbund_journal WHERE angewendet = 0").as_int(), 0);
  }
  EXPECT_EQ(fr::kanonisch(fr::kopf(a.conn, "beleg", test::SHA)), fr::kanonisch(fr::kopf(b.conn, "beleg", test::SHA)));
}

TEST_F(Konflikt, AStaleViewDecidesNothingAndOnlyTheNewerManifestIsListed) {
  const auto alt = konflikte(b.conn)[0];
  // the partner changes the invoice once more before B decides
  const auto weiter = a.aendern(a.alles(), status("PAID"));
  // B now holds two waiting manifests of A: SUBMITTED in zeile_b and its successor PAID in
  // b.zeile. Listing the older one as well would offer a choice the partner has already moved
  // past.
  ASSERT_FALSE(b.zustellen(weiter.first, weiter.second, "geraet-a"));
  const auto liste = konflikte(b.conn);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["vorgang"], weiter.first);

  // All heads joined into one text, to compare the complete finance state before and after the
  // refused decisions.
  const auto vorher = b.text("SELECT group_concat(wert_json) FROM finanzrelationen_stand");
  EXPECT_EQ(satz([&] { entscheide(b.conn, zeile_b, "eigen", alt["token"].get<std::string>()); }),
            "Inzwischen hat sich etwas geändert. Bitte die Ansicht neu laden.");
  // The row is the current one here and only the token is old. A token thus stands for the view it
  // was issued with, and a valid row id does not make up for it.
  EXPECT_THROW(entscheide(b.conn, b.zeile, "eigen", alt["token"].get<std::string>()), Veraltet);
  EXPECT_EQ(b.text("SELECT group_concat(wert_json) FROM finanzrelationen_stand"), vorher);
  EXPECT_FALSE(b.conn.in_transaction());

  // deciding the newer one settles the older along
  const auto r = entscheide(b.conn, b.zeile, "eigen", liste[0]["token"].get<std::string>());
  // The one settled along is zeile_b, whose revision the newer manifest builds on.
  EXPECT_EQ(r["miterledigt"], 1);
  EXPECT_EQ(b.conn.scalar("SELECT count(*) FROM verbund_journal WHERE angewendet = 0").as_int(), 0);
}

TEST_F(Konflikt, ADocumentInTheTrashHereCanOnlyKeepTheOwnSide) {
  // Set by plain SQL and not through aendern, after A's manifest has arrived: the invoice goes to
  // the trash while the conflict is already waiting.
  b.conn.execute("UPDATE documents SET deleted_at = '2026-02-01T00:00:00'");
  b.conn.commit();
  const auto liste = konflikte(b.conn);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["papierkorb"], true);
  EXPECT_EQ(liste[0]["fremd_zulaessig"], (Json{{"zulaessig", false}, {"grund", "papierkorb"}}));
  const auto token = liste[0]["token"].get<std::string>();
  EXPECT_EQ(satz([&] { entscheide(b.conn, zeile_b, "fremd", token); }), "papierkorb");
  const auto eigene = b.conn.scalar("SELECT count(*) FROM verbund_journal WHERE geraet = 'geraet-b'").as_int();
  entscheide(b.conn, zeile_b, "eigen", token);
  // With the document in the trash, keeping the own side settles the conflict locally and adds no
  // manifest of B's to the journal. The choice is still logged, marked with papierkorb.
  EXPECT_EQ(b.conn.scalar("SELECT count(*) FROM verbund_journal WHERE geraet = 'geraet-b'").as_int(), eigene);
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "DONE");
  EXPECT_EQ(entscheidungen(b.conn)[0]["objekte"][0]["papierkorb"], true);
  EXPECT_TRUE(konflikte(b.conn).empty());
}

TEST(Konfliktliste, APartnersVersionThatBreaksTheMoneyOrWaitsForADocumentIsHandledApart) {
  test::TempDir dir;
  test::Finanzgeraet a(dir / "a.sqlite", "geraet-a"), b(dir / "b.sqlite", "geraet-b");
  a.bestuecken();
  b.bestuecken();
  a.bestand(a.alles());
  b.bestand(b.alles());
  // A pays the invoice with more than its bank line, B changes its status
  const auto ma = a.aendern(a.alles(), [&](db::Connection& c) {
    // One cent more than the 10000 that the other tests allot to the line, so the smallest
    // possible excess is enough for the reason "wirtschaft".
    c.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 10001)",
              {a.buchung, a.dok});
    c.execute("UPDATE documents SET workflow_status = 'PAID'");
  });
  b.aendern(b.alles(), [](db::Connection& c) { c.execute("UPDATE documents SET workflow_status = 'DONE'"); });
  ASSERT_FALSE(b.zustellen(ma.first, ma.second, "geraet-a"));
  const auto liste = konflikte(b.conn);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["partner"], "geraet-a");  // no device row: the start of its id
  EXPECT_EQ(liste[0]["fremd_zulaessig"], (Json{{"zulaessig", false}, {"grund", "wirtschaft"}}));
  EXPECT_THROW(entscheide(b.conn, b.zeile, "fremd", liste[0]["token"].get<std::string>()), Unzulaessig);
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "DONE");

  // a manifest about a document that has not arrived here is never listed
  test::Finanzgeraet c(dir / "c.sqlite", "geraet-c");
  // C holds a document with another hash, so the invoice in ma does not exist there. The manifest
  // is not applied, but with no own version to set against it there is nothing to decide.
  c.bestuecken(std::string(64, 'f'));
  ASSERT_FALSE(c.zustellen(ma.first, ma.second, "geraet-a"));
  EXPECT_TRUE(konflikte(c.conn).empty());
}


TEST(Konfliktliste, ALineMatchedToDifferentInvoicesConvergesOnTheSideKept) {
  test::TempDir dir;
  test::Finanzgeraet a(dir / "a.sqlite", "geraet-a"), b(dir / "b.sqlite", "geraet-b");
  const std::string zweit_sha(64, 'e');
  // Row ids are local to each database, so the second invoice's id is kept per device; across
  // devices it is identified by its hash.
  std::map<std::string, std::int64_t> zweit;
  for (auto* g : {&a, &b}) {
    g->bestuecken();
    zweit[g->kennung] = db::register_document(g->conn, zweit_sha, "zweit.pdf", "dokumente/zweit.pdf", "/q/zweit.pdf",
                                              100, "2026-01-01T00:00:00");
    g->conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, currency) "
                    "VALUES (?, 'INCOMING_INVOICE', 0.9, 10000, 'EUR')",
                    {zweit[g->kennung]});
    g->conn.commit();
    auto m = g->alles();
    m.belege.insert(zweit[g->kennung]);
    g->bestand(m);
  }
  // The set names just the line and the invoice being paid. A's and B's manifests therefore
  // overlap in the line alone, and each says nothing about the other's invoice.
  auto zahlen = [](test::Finanzgeraet& g, std::int64_t dok) {
    finanzzustand::Menge m;
    m.belege = {dok};
    m.buchungen = {g.buchung};
    return g.aendern(m, [&](db::Connection& c) {
      c.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 10000)",
                {g.buchung, dok});
      c.execute("UPDATE buchungen SET document_id = ?, zuordnung = 'auto' WHERE id = ?", {dok, g.buchung});
    });
  };
  const auto ma = zahlen(a, a.dok);
  const auto mb = zahlen(b, zweit["geraet-b"]);
  ASSERT_FALSE(b.zustellen(ma.first, ma.second, "geraet-a"));
  ASSERT_FALSE(a.zustellen(mb.first, mb.second, "geraet-b"));
  const auto zeile_a = a.zeile;
  ASSERT_EQ(konflikte(a.conn).size(), 1u);
  const auto liste = konflikte(b.conn);
  ASSERT_EQ(liste.size(), 1u);
  // taking A's version here would leave the other invoice paid by nothing it knows of
  EXPECT_EQ(liste[0]["fremd_zulaessig"]["grund"], "zusammenhang");

  entscheide(b.conn, b.zeile, "eigen", liste[0]["token"].get<std::string>());
  auto z = b.conn.query_one("SELECT schluessel, wert_json FROM verbund_journal WHERE geraet = 'geraet-b' "
                            "ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(a.zustellen((*z)[0].as_text(), util::loads((*z)[1].as_text()), "geraet-b"));
  EXPECT_EQ(a.conn.scalar("SELECT document_id FROM buchungen").as_int(), zweit["geraet-a"]);
  // B's own change never touched this invoice. The decision has to cover it all the same, or A
  // would keep a share of 10000 cents on an invoice its line no longer points to.
  EXPECT_EQ(a.conn.scalar("SELECT count(*) FROM zahlungsanteile WHERE document_id = ?", {a.dok}).as_int(), 0);
  EXPECT_EQ(bekannte_erledigen(a.conn), 1);
  EXPECT_EQ(a.conn.scalar("SELECT angewendet FROM verbund_journal WHERE id = ?", {zeile_a}).as_int(), 1);
  EXPECT_TRUE(konflikte(a.conn).empty());
  EXPECT_TRUE(konflikte(b.conn).empty());
  for (const auto& [art, key] : {std::pair<std::string, std::string>{"buchung", test::BUCHUNG},
                                 {"beleg", test::SHA}, {"beleg", zweit_sha}})
    EXPECT_EQ(fr::kanonisch(fr::kopf(a.conn, art, key)), fr::kanonisch(fr::kopf(b.conn, art, key))) << art << key;
}


TEST(Konfliktliste, TheSameAutomaticMatchOnBothDevicesConvergesWithoutAConflict) {
  test::TempDir dir;
  test::Finanzgeraet a(dir / "a.sqlite", "geraet-a"), b(dir / "b.sqlite", "geraet-b");
  auto abgleichen = [](test::Finanzgeraet& g, const std::string& grund) {
    g.bestuecken();
    g.bestand(g.alles());
    // the same match; only the stored reason of the category differs
    return g.aendern(
        g.alles(),
        [&](db::Connection& c) {
          c.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 10000)",
                    {g.buchung, g.dok});
          c.execute("UPDATE buchungen SET document_id = ?, zuordnung = 'auto'", {g.dok});
          c.execute("UPDATE documents SET kategorie_grund = ?", {grund});
        },
        true);
  };
  const auto ma = abgleichen(a, "modell");
  const auto mb = abgleichen(b, "wiederhergestellt");
  // Secures the premise: the differing reason gives the two heads different revisions. With equal
  // revisions the deliveries below would succeed without any convergence being tested.
  ASSERT_NE(fr::kopf(a.conn, "beleg", test::SHA)["revision"], fr::kopf(b.conn, "beleg", test::SHA)["revision"]);
  EXPECT_TRUE(b.zustellen(ma.first, ma.second, "geraet-a"));
  EXPECT_TRUE(a.zustellen(mb.first, mb.second, "geraet-b"));
  EXPECT_TRUE(konflikte(a.conn).empty());
  EXPECT_TRUE(konflikte(b.conn).empty());
  // both keep the same side
  EXPECT_EQ(fr::kanonisch(fr::kopf(a.conn, "beleg", test::SHA)), fr::kanonisch(fr::kopf(b.conn, "beleg", test::SHA)));
  // Compared with each other and not with a fixed text, because the test leaves open which of the
  // two reasons wins.
  EXPECT_EQ(a.text("SELECT kategorie_grund FROM documents"), b.text("SELECT kategorie_grund FROM documents"));
}

}  // namespace
}  // namespace fendrel::finanzkonflikte

namespace fendrel::finanzkonflikte {
namespace {

// The last manifest this device's own finance actions journalled.
std::pair<std::string, Json> eigenes_manifest(test::Finanzgeraet& g) {
  const auto z = g.conn.query_one("SELECT schluessel, wert_json FROM verbund_journal WHERE tabelle = 'finanzrelation' "
                                  "AND geraet = ? ORDER BY id DESC LIMIT 1",
                                  {g.kennung});
  // Unlike the fixture's helper this one allows for a device that journalled nothing: the empty
  // key lets the caller stop with a clear assertion.
  if (!z) return {"", Json(nullptr)};
  return {(*z)[0].as_text(), util::loads((*z)[1].as_text())};
}

// One device gives a document an automatic payment share while the other
// makes it a paper without finance role, each through its own finance
// action and with no revision of the stock recorded before. Whatever the
// document carried already (a payment date, a state), neither device's
// manifest waits unseen: both are listed as conflicts, and keeping one side
// converges both devices.
TEST(Konfliktliste, APaymentShareAgainstACategoryChangeOfTheSameDocumentIsListedOnBothDevices) {
  struct Fall {
    const char* name;
    const char* vorher;  // SQL run on both devices before either change
  };
  for (const auto& f : std::vector<Fall>{
           {"nothing recorded", ""},
           {"payment date", "UPDATE extractions SET payment_date = '2026-01-03'"},
           {"state done", "UPDATE documents SET workflow_status = 'DONE'"}}) {
    SCOPED_TRACE(f.name);
    test::TempDir dir;
    test::Finanzgeraet a(dir / "a.sqlite", "geraet-a"), b(dir / "b.sqlite", "geraet-b");
    for (auto* g : {&a, &b}) {
      g->bestuecken();
      if (*f.vorher) g->conn.execute(f.vorher);
      g->conn.commit();
    }
    // A: the statement's matching pays the invoice with the line.
    fr::atomar(a.conn, fr::Objekte{{a.dok}, {a.buchung}, {}, nullptr, true}, [&](db::Connection& c) {
      c.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 10000)",
                {a.buchung, a.dok});
      c.execute("UPDATE buchungen SET document_id = ?, zuordnung = 'auto' WHERE id = ?", {a.dok, a.buchung});
    });
    // B: a person makes the same document a paper.
    fr::atomar(b.conn, fr::Objekte{{b.dok}, {}, {}}, [&](db::Connection& c) {
      c.execute("UPDATE documents SET kategorie = 'SONSTIGE' WHERE id = ?", {b.dok});
      // Runs in the same atomar call as the change of category, so both end up in one manifest and
      // the partner never sees a paper that still has its finance role.
      fr::finanzrolle_entfernen(c, b.dok);
    });
    const auto ma = eigenes_manifest(a), mb = eigenes_manifest(b);
    ASSERT_FALSE(ma.first.empty());
    ASSERT_FALSE(mb.first.empty());
    ASSERT_FALSE(b.zustellen(ma.first, ma.second, "geraet-a"));
    ASSERT_FALSE(a.zustellen(mb.first, mb.second, "geraet-b"));
    const auto bei_a = konflikte(a.conn), bei_b = konflikte(b.conn);
    ASSERT_EQ(bei_a.size(), 1u) << mb.second.dump();
    ASSERT_EQ(bei_b.size(), 1u) << ma.second.dump();

    // B keeps its paper; A takes the decision over as a successor.
    entscheide(b.conn, b.zeile, "eigen", bei_b[0]["token"].get<std::string>());
    const auto md = eigenes_manifest(b);
    ASSERT_TRUE(a.zustellen(md.first, md.second, "geraet-b"));
    // Comes after the delivery, since B's decision is what makes the revision in A's waiting copy
    // of mb known. The count of waiting rows below reaches 0 on A through this order.
    bekannte_erledigen(a.conn);
    a.conn.commit();
    for (auto* g : {&a, &b}) {
      SCOPED_TRACE(g->kennung);
      EXPECT_EQ(g->text("SELECT kategorie FROM documents"), "SONSTIGE");
      // A had the share and the link and must lose both, while B never had them. Checking the
      // shares, the line and the category together rules out a half-applied decision.
      EXPECT_EQ(g->conn.scalar("SELECT count(*) FROM zahlungsanteile").as_int(), 0);
      EXPECT_TRUE(g->conn.scalar("SELECT document_id FROM buchungen").is_null());
      EXPECT_EQ(g->conn.scalar("SELECT count(*) FROM verbund_journal WHERE angewendet = 0").as_int(), 0);
      EXPECT_TRUE(konflikte(g->conn).empty());
    }
    for (const auto& [art, key] : {std::pair<std::string, std::string>{"buchung", test::BUCHUNG}, {"beleg", test::SHA}})
      EXPECT_EQ(fr::kanonisch(fr::kopf(a.conn, art, key)), fr::kanonisch(fr::kopf(b.conn, art, key))) << art;
  }
}

}  // namespace
}  // namespace fendrel::finanzkonflikte
