// Receiving a partner's finance manifests on a second database: applied
// exactly and once, or refused with nothing changed so that the entry waits.
#include "fendrel/federation/finanzempfang.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "fendrel/federation/verbund_angleich.hpp"
#include "federation/finanzgeraete.hpp"

namespace fendrel::finanzrelationen {
namespace {

using util::Json;

// Device a plays the partner that makes changes and writes manifests, b the receiver. Both hold
// the same document, account and line, so a manifest from a finds its originals on b.
class Empfang : public ::testing::Test {
 protected:
  void SetUp() override {
    a.bestuecken();
    b.bestuecken();
  }

  // Enters a payment in all three places that show it: the share, the link on the bank line and
  // the status of the document. It doesn't commit, as aendern does that together with the new
  // heads. The default of 10000 cents uses up the line of 100.00 exactly, so 10001 is already one
  // cent too much.
  static void bezahlen(test::Finanzgeraet& g, std::int64_t cents = 10000) {
    g.conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents, zuordnung) VALUES (?, ?, ?, 'hand')",
                   {g.buchung, g.dok, cents});
    g.conn.execute("UPDATE buchungen SET document_id = ?, zuordnung = 'hand' WHERE id = ?", {g.dok, g.buchung});
    g.conn.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {g.dok});
  }

  // Everything a receipt may write, as text: a refusal must leave it alone.
  static std::string abbild(db::Connection& c) {
    std::string out;
    // The ifnull calls matter because joining with NULL gives NULL in SQL and group_concat skips
    // it, so a line without a document would vanish from the picture. Without rows group_concat
    // itself gives NULL, which is written as a bare separator.
    for (const char* sql :
         {"SELECT group_concat(id || ':' || ifnull(document_id, '-') || ':' || ifnull(zuordnung, '-')) FROM buchungen",
          "SELECT group_concat(buchung_id || ':' || document_id || ':' || betrag_cents) FROM zahlungsanteile",
          "SELECT group_concat(id || ':' || workflow_status || ':' || nutzung) FROM documents",
          "SELECT group_concat(art || ':' || key || ':' || wert_json) FROM finanzrelationen_stand",
          "SELECT group_concat(key) FROM finanzrelationen_empfang",
          "SELECT group_concat(document_id) FROM finanzrelationen_sidecar"})
      out += c.scalar(sql).is_null() ? std::string("|") : c.scalar(sql).as_text() + "|";
    return out;
  }

  // The record of `art` in a manifest with its value changed and its
  // revision made to fit again, as a partner with other columns writes it.
  static Json umschreiben(Json manifest, const std::string& art, const std::function<void(Json&)>& f) {
    // The manifest is a copy, so the caller's stays as it was. Basis and decision are kept and the
    // revision is computed anew, so a refusal is caused by the changed value and not by a revision
    // that no longer fits it.
    for (auto& r : manifest["objekte"])
      if (r["art"] == art) {
        f(r["wert"]);
        r["revision"] = revision(art, r["key"].get<std::string>(), r["basis"], r["entscheidung"], r["wert"]);
      }
    return manifest;
  }

  // Declared before the devices, so it is destroyed after them and the directory outlives their
  // open databases.
  test::TempDir dir;
  test::Finanzgeraet a{dir / "a.sqlite", "geraet-a"}, b{dir / "b.sqlite", "geraet-b"};
};

TEST_F(Empfang, APartnersPaymentIsAppliedExactlyOnceAndItsSidecarsFollow) {
  const auto [key, manifest] = a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a); });

  const auto r = uebertrage(b.conn, "finanzrelation", key, manifest);
  // An empty result means that the manifest has to wait. With a result, second tells whether this
  // call changed anything or the manifest had been applied before.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second);
  EXPECT_EQ(b.text("SELECT document_id || ':' || zuordnung FROM buchungen"), std::to_string(b.dok) + ":hand");
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "PAID");
  EXPECT_EQ(b.text("SELECT betrag_cents FROM zahlungsanteile"), "10000");
  // the receiving side now holds exactly the partner's states and heads
  const auto hier = finanzzustand::zustaende(b.conn, finanzzustand::abschluss(b.conn, b.alles()));
  // The loop below starts from the manifest and would miss additional objects on this side. Equal
  // sizes rule those out.
  ASSERT_EQ(hier.size(), manifest["objekte"].size());
  for (const auto& rec : manifest["objekte"]) {
    const finanzzustand::Schluessel s{rec["art"].get<std::string>(), rec["key"].get<std::string>()};
    // Values are compared in their canonical text, the same form that is stored for the heads.
    EXPECT_EQ(kanonisch(hier.at(s)), kanonisch(rec["wert"])) << s.art;
    EXPECT_EQ(kanonisch(kopf(b.conn, s.art, s.key)), kanonisch(rec)) << s.art;
  }

  // the same manifest again is done without effect; the same id with other content waits
  const auto vorher = abbild(b.conn);
  const auto noch_einmal = uebertrage(b.conn, "finanzrelation", key, manifest);
  ASSERT_TRUE(noch_einmal);
  EXPECT_FALSE(noch_einmal->second);
  // The id is already marked as received, but the content now says DONE. Neither the old receipt
  // nor the new content may win, so nothing is written.
  EXPECT_FALSE(uebertrage(b.conn, "finanzrelation", key,
                          umschreiben(manifest, "beleg", [](Json& w) { w["status"] = "DONE"; })));
  EXPECT_EQ(abbild(b.conn), vorher);
  EXPECT_FALSE(uebertrage(b.conn, "bankbuchung", key, manifest));

  // sidecars are rewritten after the commit, each mark removed after its files
  std::vector<std::int64_t> geschrieben;
  auto schreiber = [&](db::Connection&, const config::Settings&, std::int64_t id) { geschrieben.push_back(id); };
  b.conn.execute("BEGIN");
  // With a transaction open the call refuses, because files written now would describe a state
  // that could still be rolled back.
  EXPECT_THROW(sidecars_nachziehen(b.conn, {}, schreiber), Relationskonflikt);
  b.conn.rollback();
  sidecars_nachziehen(b.conn, {}, schreiber);
  // A single entry also shows that the refused call above never reached the writer.
  EXPECT_EQ(geschrieben, std::vector<std::int64_t>{b.dok});
  EXPECT_EQ(b.conn.scalar("SELECT count(*) FROM finanzrelationen_sidecar").as_int(), 0);
}

TEST_F(Empfang, RefusedManifestsChangeNothingAndWait) {
  struct Fall {
    const char* name;
    // prepares the receiving side and returns the manifest it gets
    std::function<Json(test::Finanzgeraet& a, test::Finanzgeraet& b)> vorbereiten;
  };
  const std::vector<Fall> faelle = {
      {"local payment share to a further document",
       [](test::Finanzgeraet& a, [[maybe_unused]] test::Finanzgeraet& b) {
         // A second document with another hash, known only to the receiver, gets 500 cents of the
         // same bank line. The partner's state of that line knows nothing of this share, and
         // applying it would lose the share.
         const auto zweit = db::register_document(b.conn, std::string(64, 'e'), "zweit.pdf", "dokumente/zweit.pdf",
                                                  "/q/zweit.pdf", 1, "2026-01-01T00:00:00");
         b.conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, "
                        "currency) VALUES (?, 'INCOMING_INVOICE', 0.9, 500, 'EUR')",
                        {zweit});
         b.conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 500)",
                        {b.buchung, zweit});
         b.conn.commit();
         return a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a); }).second;
       }},
      {"share above its bank line",
       [](test::Finanzgeraet& a, [[maybe_unused]] test::Finanzgeraet& b) { return a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a, 10001); }).second; }},
      {"column this device does not have",
       [](test::Finanzgeraet& a, [[maybe_unused]] test::Finanzgeraet& b) {
         // The additional column sits in the payment inside the line's value. Dropping it silently
         // would leave this device with a state other than the one the revision stands for.
         return umschreiben(a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a); }).second, "buchung",
                            [](Json& w) { w["zahlungen"][0]["neue_spalte"] = 1; });
       }},
      {"local state changed outside the recorded revision",
       [](test::Finanzgeraet& a, [[maybe_unused]] test::Finanzgeraet& b) {
         // Records the first heads before the change. The update then bypasses them, so the stored
         // head says one thing about the document and the table another.
         b.bestand(b.alles());
         b.conn.execute("UPDATE documents SET nutzung = 'privat'");
         b.conn.commit();
         return a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a); }).second;
       }},
      {"a competing revision of the same object",
       [](test::Finanzgeraet& a, [[maybe_unused]] test::Finanzgeraet& b) {
         // Both devices start from the same first state and each puts its own revision on top,
         // DONE here and SUBMITTED there. Neither follows from the other, so the receiver can't
         // choose.
         b.aendern(b.alles(), [](db::Connection& c) { c.execute("UPDATE documents SET workflow_status = 'DONE'"); });
         return a.aendern(a.alles(), [](db::Connection& c) {
                   c.execute("UPDATE documents SET workflow_status = 'SUBMITTED'");
                 }).second;
       }},
      {"an object of an unknown kind",
       [](test::Finanzgeraet& a, [[maybe_unused]] test::Finanzgeraet& b) {
         auto m = a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a); }).second;
         // The added record is well formed and the others could be applied, which shows that one
         // unknown kind holds back the whole manifest and not just its own record.
         m["objekte"].push_back(naechste_revision("kasse", "k1", {{"betrag_cents", 1}}, nullptr, false));
         return m;
       }},
  };
  // Each case gets fresh devices, since the preparation changes and commits data that would
  // disturb the next case.
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    test::TempDir d;
    test::Finanzgeraet pa(d / "a.sqlite", "geraet-a"), pb(d / "b.sqlite", "geraet-b");
    pa.bestuecken();
    pb.bestuecken();
    const Json manifest = f.vorbereiten(pa, pb);
    // Taken after the preparation, so its own changes don't count as an effect of the refused
    // manifest.
    const auto vorher = abbild(pb.conn);
    EXPECT_FALSE(uebertrage(pb.conn, "finanzrelation", "m1", manifest));
    // A refusal must also end the transaction it was tried in, or later work on this connection
    // would run inside it.
    EXPECT_FALSE(pb.conn.in_transaction());
    EXPECT_EQ(abbild(pb.conn), vorher);
  }
}

TEST_F(Empfang, AManifestWaitsForItsDocumentAndIsAppliedOnceItArrived) {
  test::TempDir d;
  test::Finanzgeraet c(d / "c.sqlite", "geraet-c");
  // Account and bank line are there but the document isn't, so the document is the one original
  // this manifest lacks.
  c.conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES (?, 'Bank', 'Firma', 'FIRMA')",
                 {test::IBAN});
  c.konto = c.conn.last_insert_rowid();
  c.conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, gegenpartei) "
                 "VALUES (?, '2026-01-05', -10000, ?, 'Lieferant')",
                 {c.konto, test::ZEILE});
  c.conn.commit();
  const auto [key, manifest] = a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a); });
  EXPECT_FALSE(uebertrage(c.conn, "finanzrelation", key, manifest));
  // No head may remain from the failed try, or the later one would meet a recorded state that was
  // never applied.
  EXPECT_EQ(c.conn.scalar("SELECT count(*) FROM finanzrelationen_stand").as_int(), 0);

  // The account is taken out again so that bestuecken can enter the full stock, this time with the
  // document.
  c.conn.execute("DELETE FROM konten");
  c.conn.commit();
  c.bestuecken();
  // Same id and same content as in the refused try: waiting leaves no receipt behind that would
  // block it now.
  ASSERT_TRUE(uebertrage(c.conn, "finanzrelation", key, manifest));
  EXPECT_EQ(c.text("SELECT workflow_status FROM documents"), "PAID");
}

TEST_F(Empfang, ALineDeletedHereWithADeletionNoteIsAcceptedWhenItPaysNothing) {
  // Only the status of the document changes. The bank line travels in the manifest because it
  // belongs to the set, but without any payment.
  const auto [key, manifest] = a.aendern(
      a.alles(), [](db::Connection& c) { c.execute("UPDATE documents SET workflow_status = 'SUBMITTED'"); });
  b.conn.execute("DELETE FROM buchungen");
  // The note carries the line's global key, the IBAN and the line hash joined by '#', the same key
  // the manifest uses.
  b.conn.execute("INSERT INTO bankverbund_geloescht (tabelle, schluessel, wert_json) VALUES ('bankbuchung', ?, '{}')",
                 {test::BUCHUNG});
  b.conn.commit();
  const auto r = uebertrage(b.conn, "finanzrelation", key, manifest);
  ASSERT_TRUE(r);
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "SUBMITTED");
  // The head of the line is stored although the line itself is gone here, so this device still
  // knows the partner's latest revision of it.
  EXPECT_TRUE(kopf(b.conn, "buchung", test::BUCHUNG).is_object());

  // without the deletion note the missing line is a missing original
  test::TempDir d;
  test::Finanzgeraet c(d / "c.sqlite", "geraet-c");
  c.bestuecken();
  c.conn.execute("DELETE FROM buchungen");
  c.conn.commit();
  EXPECT_FALSE(uebertrage(c.conn, "finanzrelation", key, manifest));
  // lokale_ids reports as an exception what uebertrage turns into an empty result.
  EXPECT_THROW(lokale_ids(c.conn, manifest["objekte"]), Relationskonflikt);
  // A line's key needs the '#' between IBAN and hash. "DE02" has none, so it is rejected as no
  // reference at all rather than as a line that is missing here.
  Json ohne_raute = Json::array({{{"art", "buchung"}, {"key", "DE02"}, {"wert", Json::object()}}});
  try {
    lokale_ids(c.conn, ohne_raute);
    ADD_FAILURE();
  } catch (const Relationskonflikt& e) {
    EXPECT_STREQ(e.what(), "Keine globale Bankreferenz.");
  }
}

TEST_F(Empfang, TheApplyRunHandsManifestsOverAndRewritesSidecarsAfterwards) {
  const auto [key, manifest] = a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a); });
  // the entry arrives as text over the wire and is parsed again
  const Json eintrag = {{"tabelle", "finanzrelation"}, {"schluessel", key},        {"feld", "zustand"},
                        {"wert", util::loads(kanonisch(manifest))}, {"zeit", "2026-02-01T10:00:00.000"},
                        {"zaehler", 1},                   {"geraet", "geraet-a"}};
  // nimm_auf returns how many entries it took in. It only puts them in the journal; applying them
  // is left to wende_an.
  ASSERT_EQ(verbund_angleich::nimm_auf(b.conn, Json::array({eintrag})), 1);
  b.conn.commit();
  std::vector<std::int64_t> geschrieben;
  verbund_angleich::Empfaenger e;
  e.sidecar = [&](db::Connection& c, const config::Settings&, std::int64_t id) {
    // Checked inside the callback, since the files may be written only once the applied state is
    // committed.
    EXPECT_FALSE(c.in_transaction());
    geschrieben.push_back(id);
  };
  config::Settings s;
  s.data_dir = dir / "daten";
  verbund_angleich::wende_an(b.conn, s, std::nullopt, e);
  EXPECT_EQ(b.conn.scalar("SELECT count(*) FROM verbund_journal WHERE angewendet = 0").as_int(), 0);
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "PAID");
  EXPECT_EQ(geschrieben, std::vector<std::int64_t>{b.dok});
}

TEST_F(Empfang, BankPackagesNeedTheDeletionsTransactionAndFailWhenOneWouldWait) {
  const auto [key, manifest] = a.aendern(a.alles(), [&](db::Connection&) { bezahlen(a); });
  const Json pakete = Json::array({{{"key", key}, {"wert", manifest}}});
  // No transaction is open yet. The package is meant to succeed or fail together with the caller's
  // deletions, so it refuses to work without one.
  EXPECT_THROW(bankpaket_empfangen(b.conn, pakete), Relationskonflikt);

  b.conn.execute("BEGIN IMMEDIATE");
  auto falsch = pakete;
  // aendern writes format 1, so this is a manifest of an unknown format. Where uebertrage would
  // let an entry wait, the package has to fail.
  falsch[0]["wert"]["format"] = 2;
  EXPECT_THROW(bankpaket_empfangen(b.conn, falsch), Relationskonflikt);
  // Read inside the same open transaction, so a partial write of the failed package would be
  // visible here.
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "OPEN");
  bankpaket_empfangen(b.conn, pakete);
  bankpaket_empfangen(b.conn, pakete);  // done already: accepted without effect
  b.conn.commit();
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), "PAID");
}


// This variable links the two processes: the parent puts the path of the database in it, and
// without it the child test below skips itself in a normal run.
constexpr const char* KIND = "FENDREL_FINANZEMPFANG_KIND";

// The receiving process of the kill test: applies the waiting manifests.
TEST(FinanzempfangKind, WendetAn) {
  const char* pfad = std::getenv(KIND);
  if (!pfad) GTEST_SKIP() << "only run as the child of the kill test";
  auto c = db::connect(pfad);
  config::Settings s;
  s.data_dir = std::filesystem::path(pfad).parent_path() / "daten";
  // The empty receiver has no sidecar writer, as the kill test looks only at the database.
  verbund_angleich::wende_an(c, s, std::nullopt, verbund_angleich::Empfaenger{});
}

TEST_F(Empfang, AReceiverKilledWhileApplyingLeavesEveryManifestAppliedOrWaiting) {
  constexpr int VORGAENGE = 100, LAEUFE = 20;
  const char* const stati[] = {"PAID", "SUBMITTED", "DONE"};
  for (int i = 0; i < VORGAENGE; ++i)
    a.aendern(a.alles(), [&](db::Connection& c) {
      // Neighbouring rounds get different statuses, so each one yields a new revision on top of
      // the previous one and the manifests form a chain. The dates run from 2026-01-10 to
      // 2026-01-29 and then start over.
      c.execute("UPDATE documents SET workflow_status = ?", {stati[i % 3]});
      c.execute("UPDATE extractions SET payment_date = ?", {"2026-01-" + std::to_string(10 + i % 20)});
    });
  Json seite = Json::array();
  for (const auto& e : journal::seite(a.conn, 0, 100000))
    if (e.tabelle == "finanzrelation") seite.push_back(e.to_json());
  // All manifests must have been taken in as waiting entries, since the loops below measure their
  // progress against this number.
  ASSERT_EQ(verbund_angleich::nimm_auf(b.conn, seite), VORGAENGE);
  b.conn.commit();
  auto angewendet = [&] {
    return b.conn.scalar("SELECT count(*) FROM verbund_journal WHERE tabelle = 'finanzrelation' AND angewendet = 1")
        .as_int();
  };
  // every manifest is applied with its receipt mark or not at all, and the
  // local state is always exactly the stored head's
  auto pruefen = [&] {
    for (const auto& z : b.conn.query("SELECT schluessel, angewendet FROM verbund_journal WHERE tabelle = "
                                      "'finanzrelation'")) {
      const bool markiert =
          !b.conn.scalar("SELECT 1 FROM finanzrelationen_empfang WHERE key = ?", {z[0].as_text()}).is_null();
      // Receipt mark and journal flag must agree in both directions. A mark without the flag, or
      // the reverse, would mean that the kill fell between two separate commits.
      ASSERT_EQ(z[1].as_int() == 1, markiert) << z[0].as_text();
    }
    const auto h = kopf(b.conn, "beleg", test::SHA);
    // Before the first manifest is applied there is no head and so nothing to compare.
    if (!h.is_object()) return;
    const auto hier = finanzzustand::zustaende(b.conn, finanzzustand::abschluss(b.conn, b.alles()));
    ASSERT_EQ(kanonisch(hier.at({"beleg", test::SHA})), kanonisch(h["wert"]));
  };
  const std::string pfad = (dir / "b.sqlite").string();
  int mitten_drin = 0;
  for (int lauf = 0; lauf < LAEUFE && angewendet() < VORGAENGE; ++lauf) {
    const auto vorher = angewendet();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv(KIND, pfad.c_str(), 1);
      // Starts the same test binary again, limited to the child test. The new process opens its
      // own connection, because an SQLite connection must not be carried across a fork.
      execl("/proc/self/exe", "kind", "--gtest_filter=FinanzempfangKind.WendetAn", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips destructors and exit handlers, which would
      // otherwise work on the parent's open database in the copied process.
      _exit(127);
    }
    // Varies how far each child gets before it is killed: 1, 4, 2, 5 and 3 further manifests, then
    // the same again.
    const auto ziel = vorher + 1 + (lauf * 3) % 5;
    int status = 0;
    bool fertig = false;
    while (!fertig) {
      // WNOHANG returns at once with 0 while the child runs. A match means that it ended by itself
      // and is already reaped, so it must not be killed any more.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        fertig = true;
        break;
      }
      if (angewendet() >= ziel) break;
      std::this_thread::yield();
    }
    if (!fertig) {
      kill(pid, SIGKILL);
      // Waits until the killed child is really gone, so that nothing writes any more while pruefen
      // reads.
      waitpid(pid, &status, 0);
      ++mitten_drin;
    }
    pruefen();
  }
  // If each child had finished before its kill, the checks would have said nothing about
  // interruptions.
  EXPECT_GT(mitten_drin, 0);
  // the restart applies the rest, and the receiver ends where the partner is
  verbund_angleich::wende_an(b.conn, {}, std::nullopt, verbund_angleich::Empfaenger{});
  EXPECT_EQ(angewendet(), VORGAENGE);
  pruefen();
  // The last round is i = 99, and 99 % 3 is 0, so both sides end at PAID.
  EXPECT_EQ(b.text("SELECT workflow_status FROM documents"), a.text("SELECT workflow_status FROM documents"));
}

}  // namespace
}  // namespace fendrel::finanzrelationen
