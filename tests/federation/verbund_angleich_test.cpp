// Applying a partner's journal on a second data folder: the newest decision
// wins per field whatever the order of arrival, losses go to the report,
// finance objects reach their owners in order, and a receiving process
// killed at any point leaves every object applied or waiting.
#include "fendrel/federation/verbund_angleich.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "db/repo_fixture.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/finanzplan.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/intake/belegkorrektur.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::verbund_angleich {
namespace {

using util::Json;

// The stored finance head of the document "sha-u".
std::string fr_kopf(db::Connection& c) {
  return finanzrelationen::kanonisch(finanzrelationen::kopf(c, "beleg", "sha-u"));
}

constexpr const char* KIND = "FENDREL_ABGLEICH_KIND";

Json eintrag(const std::string& tabelle, const std::string& schluessel, const std::string& feld, const Json& wert,
             const std::string& zeit, const std::string& geraet, std::int64_t zaehler = 1) {
  return {{"tabelle", tabelle}, {"schluessel", schluessel}, {"feld", feld}, {"wert", wert},
          {"zeit", zeit},       {"zaehler", zaehler},       {"geraet", geraet}};
}

// A journal time `ms` milliseconds from now: later than anything written so
// far, yet within what still counts as clocks in step.
std::int64_t jetzt_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::string bald(std::int64_t ms) { return utc_text(jetzt_ms() + ms); }

// Device A is the fixture's database, device B a second data folder.
class Abgleich : public db::testing::RepoTest {
 public:
  Abgleich() : b(db::connect(dir / "b.sqlite")) {
    migrationsdienste::migrate(b);
    journal::setze_geraet(conn, "geraet-a");
    journal::setze_geraet(b, "geraet-b");
    s.data_dir = dir / "daten";
  }
  static std::int64_t beleg(db::Connection& c, const std::string& sha) {
    auto id = db::register_document(c, sha, sha + ".pdf", "dokumente/" + sha, "/q/" + sha, 10, "2024-01-01T00:00:00");
    c.commit();
    return id;
  }
  // A's journal as the pull run receives it, in pages.
  Json seite_a() {
    Json out = Json::array();
    for (const auto& e : journal::seite(conn, 0, 100000)) out.push_back(e.to_json());
    return out;
  }
  Json anwenden() { return wende_an(b, s, std::nullopt, verdrahtung::verbundempfaenger()); }
  std::string workflow(const std::string& sha) {
    return b.scalar("SELECT workflow_status FROM documents WHERE sha256 = ?", {sha}).as_text();
  }
  std::int64_t wartend() { return b.scalar("SELECT count(*) FROM verbund_journal WHERE angewendet = 0").as_int(); }

  db::Connection b;
  config::Settings s;
};

TEST_F(Abgleich, TheNewestDecisionWinsWhateverTheOrderOfArrival) {
  const Json aelter = eintrag("dokument", "sha-x", "workflow_status", "PAID", "2024-05-01T10:00:00.000", "geraet-c");
  const Json neuer = eintrag("dokument", "sha-x", "workflow_status", "DONE", "2024-05-01T10:00:00.001", "geraet-a");
  struct Fall {
    const char* name;
    std::vector<Json> seiten;  // one page per run
  };
  for (const auto& f : {Fall{"one page", {Json::array({aelter, neuer})}},
                        Fall{"newer first", {Json::array({neuer}), Json::array({aelter})}},
                        Fall{"older first", {Json::array({aelter}), Json::array({neuer})}}}) {
    SCOPED_TRACE(f.name);
    b.execute("DELETE FROM verbund_journal WHERE geraet != 'geraet-b'");
    b.execute("DELETE FROM documents");
    b.commit();
    beleg(b, "sha-x");
    for (const auto& p : f.seiten) {
      nimm_auf(b, p);
      anwenden();
    }
    EXPECT_EQ(workflow("sha-x"), "DONE");
    EXPECT_EQ(wartend(), 0);
    // a repeated page changes nothing
    EXPECT_EQ(nimm_auf(b, Json::array({aelter, neuer})), 2);
    const auto bilanz = anwenden();
    EXPECT_EQ(bilanz["übernommen"], 0);
    EXPECT_EQ(workflow("sha-x"), "DONE");
  }
}

TEST_F(Abgleich, APartnersClockOffsetOrdersItsEntriesAndAnEntryDatedInTheFutureIsHeld) {
  constexpr std::int64_t MIN = 60 * 1000, STD = 60 * MIN, TAG = 24 * STD;
  struct Fall {
    const char* name;
    std::int64_t eigen;      // B's own decision SUBMITTED, at now + this (B's clock)
    std::int64_t versatz_s;  // the partner's clock offset measured at the pull
    std::int64_t fremd;      // the partner's entry DONE, stamped at now + this (its clock)
    std::int64_t ordnung;    // or 0: the order time the partner sends (a relayed entry)
    const char* erwartet;
    int wartend;
  };
  const std::int64_t H20 = 20 * 3600;
  for (const auto& f : {
           // B's decision two hours ago; the partner 20 h ahead decided one hour ago (stamped +19 h)
           Fall{"ahead, later", -2 * STD, H20, 19 * STD, 0, "DONE", 0},
           // ... or three hours ago (stamped +17 h): its time alone would win
           Fall{"ahead, earlier", -2 * STD, H20, 17 * STD, 0, "SUBMITTED", 0},
           // a partner 20 h behind decided one hour ago (stamped -21 h)
           Fall{"behind, later", -2 * STD, -H20, -21 * STD, 0, "DONE", 0},
           // a partner in step sends an entry written two days ahead: held, not a winner
           Fall{"future", -2 * STD, 0, 2 * TAG, 0, "SUBMITTED", 1},
           // a relayed entry stamped ahead that its sender had ordered one hour ago
           Fall{"relayed", -2 * STD, 0, 2 * TAG, -STD, "DONE", 0},
           // B's own decision written while its clock ran two days ahead loses to a real later one
           Fall{"own ahead", 2 * TAG, 0, -STD, 0, "DONE", 0},
       }) {
    SCOPED_TRACE(f.name);
    b.execute("DELETE FROM verbund_journal");
    b.execute("DELETE FROM documents");
    b.commit();
    const auto id = beleg(b, "sha-x");
    const auto jetzt = jetzt_ms();
    db::in_transaktion(b, [&] { db::set_workflow_status(b, {id}, models::WorkflowStatus::SUBMITTED); });
    b.execute("UPDATE verbund_journal SET zeit = ? WHERE geraet = 'geraet-b'", {utc_text(jetzt + f.eigen)});
    b.commit();
    auto e = eintrag("dokument", "sha-x", "workflow_status", "DONE", utc_text(jetzt + f.fremd), "geraet-a");
    if (f.ordnung) e["ordnungszeit"] = utc_text(jetzt + f.ordnung);
    nimm_auf(b, Json::array({e}), f.versatz_s);
    anwenden();
    anwenden();
    EXPECT_EQ(workflow("sha-x"), f.erwartet);
    EXPECT_EQ(wartend(), f.wartend);
  }
  // The held entry is shown with its reason, and a real later decision wins over it.
  b.execute("DELETE FROM verbund_journal");
  b.commit();
  const auto jetzt = jetzt_ms();
  nimm_auf(b, Json::array({eintrag("dokument", "sha-x", "workflow_status", "PAID", utc_text(jetzt + 2 * TAG), "geraet-a", 1)}));
  EXPECT_EQ(anwenden()["wartet"], 1);
  const auto liste = wartende(b, verdrahtung::verbundempfaenger());
  ASSERT_EQ(liste.size(), 1u) << liste.dump();
  EXPECT_EQ(liste[0]["grund"], "Auf einem Gerät mit vorgehender Uhr geschrieben und darum nicht übernommen: Soll die "
                               "Angabe gelten, bitte hier selbst neu setzen.");
  nimm_auf(b, Json::array({eintrag("dokument", "sha-x", "workflow_status", "SUBMITTED", utc_text(jetzt - MIN), "geraet-a", 2)}));
  anwenden();
  EXPECT_EQ(workflow("sha-x"), "SUBMITTED");
  EXPECT_EQ(wartend(), 1);
}

TEST_F(Abgleich, EntriesTakenInWhileThisClockRanAheadApplyOnceItIsSetRightInTheirOrder) {
  constexpr std::int64_t STD = 60 * 60 * 1000;
  const auto id = beleg(b, "sha-x");
  const auto jetzt = jetzt_ms();
  db::in_transaktion(b, [&] { db::set_workflow_status(b, {id}, models::WorkflowStatus::SUBMITTED); });
  b.execute("UPDATE verbund_journal SET zeit = ? WHERE geraet = 'geraet-b'", {utc_text(jetzt - 3 * STD)});
  b.commit();
  // While B's clock ran 20 hours ahead it measured the partner 20 hours
  // behind and took in two of its decisions, made two hours and one hour
  // ago, as in step; its clock has been set right since.
  nimm_auf(b, Json::array({eintrag("dokument", "sha-x", "workflow_status", "PAID", utc_text(jetzt - 2 * STD), "geraet-a", 1),
                           eintrag("dokument", "sha-x", "workflow_status", "DONE", utc_text(jetzt - STD), "geraet-a", 2)}),
           -20 * 3600);
  b.execute("UPDATE verbund_journal SET vorgriff = 0 WHERE geraet = 'geraet-a'");
  b.commit();
  anwenden();
  EXPECT_EQ(workflow("sha-x"), "DONE");
  EXPECT_EQ(wartend(), 0);
  EXPECT_EQ(wartende(b, verdrahtung::verbundempfaenger()).size(), 0u);
  // Nothing of them stays ahead of now: a decision made here afterwards wins.
  EXPECT_LE(b.scalar("SELECT max(COALESCE(ordnungszeit, zeit)) FROM verbund_journal").as_text(), utc_text(jetzt_ms()));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  db::in_transaktion(b, [&] { db::set_workflow_status(b, {id}, models::WorkflowStatus::PAID); });
  nimm_auf(b, Json::array({eintrag("dokument", "sha-x", "workflow_status", "DONE", utc_text(jetzt - STD), "geraet-a", 2)}));
  anwenden();
  EXPECT_EQ(workflow("sha-x"), "PAID");
}

TEST_F(Abgleich, AFinanceFieldOfADocumentWithAFinanceStateWaitsForTheManifests) {
  const auto mit = beleg(b, "sha-f");
  beleg(b, "sha-g");
  // sha-f has a finance state (a head) on B; sha-g has none
  db::finanz_schreiben(b, db::Finanzobjekte{{mit}, {}, {}}, [&] {
    b.execute("UPDATE documents SET workflow_status = 'SUBMITTED' WHERE id = ?", {mit});
  });
  ASSERT_FALSE(b.scalar("SELECT 1 FROM finanzrelationen_stand WHERE art = 'beleg' AND key = 'sha-f'").is_null());
  nimm_auf(b, Json::array({eintrag("dokument", "sha-f", "workflow_status", "DONE", bald(60000), "geraet-a", 1),
                           eintrag("dokument", "sha-g", "workflow_status", "DONE", bald(60001), "geraet-a", 2)}));
  anwenden();
  EXPECT_EQ(workflow("sha-f"), "SUBMITTED");  // waits: it would change the state outside the manifests
  EXPECT_EQ(workflow("sha-g"), "DONE");
  EXPECT_EQ(wartend(), 1);
  // and the document's next finance action still finds its state where its head says
  EXPECT_NO_THROW(db::finanz_schreiben(b, db::Finanzobjekte{{mit}, {}, {}}, [&] {
    b.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {mit});
  }));
}

// A category set on A before the devices were paired, on documents that
// carry no finance role on either: it arrives with its manifest, and the old
// field entry beside it is done once the value stands.
TEST_F(Abgleich, ACategorySetBeforePairingArrives) {
  const auto a_id = beleg(conn, "sha-u");
  const auto b_id = beleg(b, "sha-u");
  kategorie::setze_hand(conn, nullptr, a_id, "UNTERLAGE");
  nimm_auf(b, seite_a());
  anwenden();
  anwenden();
  EXPECT_EQ(b.scalar("SELECT kategorie FROM documents WHERE id = ?", {b_id}).as_text(), "UNTERLAGE");
  EXPECT_EQ(wartend(), 0);
  EXPECT_EQ(fr_kopf(b), fr_kopf(conn));
}

// A document moved by hand on A moves on B to the same folder and name; a
// folder naming its way out of the store stays inside it.
TEST_F(Abgleich, AFilingMoveArrivesAndStaysInsideTheStore) {
  const std::string inhalt = "%PDF-1.4 umgelegt";
  const auto sha = util::sha256_hex(inhalt);
  const std::string alt = "dokumente/Eingang/scan.pdf";
  std::filesystem::create_directories((s.data_dir / alt).parent_path());
  util::write_atomic(s.data_dir / alt, inhalt);
  const auto id = db::register_document(b, sha, "scan.pdf", alt, "/q/scan.pdf", static_cast<std::int64_t>(inhalt.size()),
                                        "2024-01-01T00:00:00");
  b.commit();
  auto pfad = [&] { return b.scalar("SELECT stored_path FROM documents WHERE id = ?", {id}).as_text(); };
  nimm_auf(b, Json::array({eintrag("dokument", sha, "ablage",
                                   {{"ordner", "Steuer/2026"}, {"name", "Juni.pdf"}, {"angeheftet", true}},
                                   "2024-05-01T10:00:00.000", "geraet-a", 1)}));
  anwenden();
  EXPECT_EQ(pfad(), "dokumente/Steuer/2026/Juni.pdf");
  EXPECT_EQ(util::read_file(s.data_dir / pfad()), inhalt);
  EXPECT_FALSE(std::filesystem::exists(s.data_dir / alt));
  EXPECT_EQ(wartend(), 0);

  nimm_auf(b, Json::array({eintrag("dokument", sha, "ablage",
                                   {{"ordner", "../../draussen"}, {"name", "Juni.pdf"}, {"angeheftet", true}},
                                   "2024-05-01T10:00:01.000", "geraet-a", 2)}));
  anwenden();
  const auto ziel = std::filesystem::weakly_canonical(s.data_dir / pfad()).string();
  EXPECT_EQ(ziel.rfind(std::filesystem::weakly_canonical(s.data_dir / "dokumente").string() + "/", 0), 0u) << ziel;
  EXPECT_EQ(util::read_file(ziel), inhalt);
}

// A move the partner asks for that this store cannot make (the file is gone
// here, the folder names no folder) is logged with its reason and taken; it
// would fail the same way at every later run. The document stays where it is.
TEST_F(Abgleich, AFilingMoveThatFailsHereIsLoggedAndTaken) {
  struct Fall {
    const char* name;
    bool datei_da;
    std::string ordner;
    std::string grund;  // what the log line carries after the file name or alone
  };
  int zaehler = 0;
  for (const auto& f : {Fall{"file missing here", false, "Steuer/2026", "scan-1.pdf: "},
                        Fall{"no folder at all", true, "..", "Kein gültiger Ordnername."}}) {
    SCOPED_TRACE(f.name);
    ++zaehler;
    const std::string datei = "scan-" + std::to_string(zaehler) + ".pdf";
    const std::string inhalt = "%PDF-1.4 " + std::string(f.name);
    const auto sha = util::sha256_hex(inhalt);
    const std::string alt = "dokumente/Eingang/" + datei;
    if (f.datei_da) {
      std::filesystem::create_directories((s.data_dir / alt).parent_path());
      util::write_atomic(s.data_dir / alt, inhalt);
    }
    const auto id = db::register_document(b, sha, datei, alt, "/q/" + datei,
                                          static_cast<std::int64_t>(inhalt.size()), "2024-01-01T00:00:00");
    b.commit();
    logging_setup::handler_entfernen();
    logging_setup::setup_logging(dir / ("logs-" + std::to_string(zaehler)));
    nimm_auf(b, Json::array({eintrag("dokument", sha, "ablage",
                                     {{"ordner", f.ordner}, {"name", "Juni.pdf"}, {"angeheftet", true}},
                                     "2024-05-01T10:00:00.000", "geraet-a", zaehler)}));
    anwenden();
    logging_setup::handler_entfernen();
    EXPECT_EQ(wartend(), 0);
    EXPECT_EQ(b.scalar("SELECT stored_path FROM documents WHERE id = ?", {id}).as_text(), alt);
    if (f.datei_da) EXPECT_EQ(util::read_file(s.data_dir / alt), inhalt);
    const auto log = util::read_file(dir / ("logs-" + std::to_string(zaehler)) / "processing.log");
    EXPECT_NE(log.find("Ablage aus dem Abgleich nicht übernommen: " + f.grund), std::string::npos) << log;
    // a run that found nothing to take changes nothing either
    EXPECT_EQ(anwenden()["übernommen"], 0);
  }
}

// A review made on A settles the same reason on B where B's data is the
// same; where an amount differs on B, the reason stays open there.
TEST_F(Abgleich, AReviewSettlesTheSameReasonForTheSameDataOnThePartner) {
  auto anlegen = [](db::Connection& c, const std::string& sha, long long brutto) {
    const auto id = beleg(c, sha);
    c.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, currency) "
              "VALUES (?, 'INCOMING_INVOICE', 0.9, ?, 'EUR')",
              {id, brutto});
    c.execute("UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"validation_warning\"]', "
              "ocr_text = 'Rechnung' WHERE id = ?",
              {id});
    c.commit();
    return id;
  };
  const auto gleich_a = anlegen(conn, "sha-gleich", 11900), anders_a = anlegen(conn, "sha-anders", 11900);
  const auto gleich_b = anlegen(b, "sha-gleich", 11900), anders_b = anlegen(b, "sha-anders", 11990);
  for (auto id : {gleich_a, anders_a}) belegkorrektur::geprueft(conn, s, id);
  ASSERT_EQ(conn.scalar("SELECT status FROM documents WHERE id = ?", {gleich_a}).as_text(), "PROCESSED");
  nimm_auf(b, seite_a());
  anwenden();
  auto status = [&](std::int64_t id) { return b.scalar("SELECT status FROM documents WHERE id = ?", {id}).as_text(); };
  EXPECT_EQ(status(gleich_b), "PROCESSED");
  EXPECT_EQ(b.scalar("SELECT review_reasons FROM documents WHERE id = ?", {gleich_b}).as_text(), "[]");
  EXPECT_EQ(status(anders_b), "NEEDS_REVIEW");
  EXPECT_EQ(wartend(), 0);
  // nothing of it goes back into B's own journal
  EXPECT_EQ(b.scalar("SELECT count(*) FROM verbund_journal WHERE geraet = 'geraet-b' AND feld = 'geprueft'").as_int(), 0);
}

// Tags and EÜR items a person set on A arrive on B by the apply run, and
// taking a tag off on A takes it off on B, the loss standing in the report.
TEST_F(Abgleich, TagsAndEuerItemsSetOnOneDeviceArriveOnTheOther) {
  const auto a_id = beleg(conn, "sha-t");
  const auto b_id = beleg(b, "sha-t");
  const std::string posten(euerposten::alle().front().kennung);
  db::attach_tag(conn, a_id, db::upsert_tag(conn, "Reise", std::nullopt), db::QUELLE_MANUELL);
  euerposten::setzen(conn, a_id, posten);
  conn.commit();
  auto tags = [&] {
    return b.scalar("SELECT group_concat(t.name) FROM document_tags d JOIN tags t ON t.id = d.tag_id WHERE "
                    "d.document_id = ?",
                    {b_id})
        .opt_text()
        .value_or("");
  };
  nimm_auf(b, seite_a());
  anwenden();
  EXPECT_EQ(tags(), "Reise");
  EXPECT_EQ(euerposten::lesen(b, b_id), posten);
  EXPECT_EQ(wartend(), 0);
  // B's own journal does not echo what it received
  EXPECT_EQ(b.scalar("SELECT count(*) FROM verbund_journal WHERE geraet = 'geraet-b' AND tabelle = 'schlagwort'")
                .as_int(),
            0);

  db::detach_tag(conn, a_id, *conn.scalar("SELECT id FROM tags WHERE name = 'Reise'").opt_int());
  conn.commit();
  nimm_auf(b, seite_a());
  anwenden();
  EXPECT_EQ(tags(), "");
  EXPECT_EQ(wartend(), 0);
  const auto bericht = ersetzt(b);
  ASSERT_EQ(bericht.size(), 1u);
  EXPECT_EQ(bericht[0]["angabe"], "Schlagwort „Reise“");
  EXPECT_EQ(bericht[0]["alt_text"], "gesetzt");
}

TEST_F(Abgleich, AReplacedOwnValueGoesToTheReportAFilledEmptyOneDoesNot) {
  beleg(b, "sha-x");
  const auto id = beleg(b, "sha-y");
  // the own decision, journalled by the writer
  db::in_transaktion(b, [&] { db::set_workflow_status(b, {id}, models::WorkflowStatus::SUBMITTED); });
  const auto eigen = journal::stand(b, "dokument", "sha-y", "workflow_status");
  ASSERT_TRUE(eigen && eigen->zeit);
  const auto spaeter = bald(60000);
  nimm_auf(b, Json::array({
                  eintrag("dokument", "sha-y", "workflow_status", "DONE", spaeter, "geraet-a", 1),
                  eintrag("dokument", "sha-x", "beleg_art", "BELEG", spaeter, "geraet-a", 2),
                  // older than the newest of its field: outdated
                  eintrag("dokument", "sha-y", "workflow_status", "PAID", "2000-01-01T00:00:00.000", "geraet-a", 3),
                  // a document that is not here waits
                  eintrag("dokument", "sha-z", "workflow_status", "DONE", spaeter, "geraet-a", 4),
              }));
  const auto bilanz = anwenden();
  EXPECT_EQ(bilanz, Json({{"übernommen", 2}, {"ersetzt", 1}, {"ergänzt", 1}, {"überholt", 1}, {"wartet", 1}}))
      << bilanz.dump();
  EXPECT_EQ(workflow("sha-y"), "DONE");
  EXPECT_EQ(b.scalar("SELECT beleg_art FROM documents WHERE sha256 = 'sha-x'").as_text(), "BELEG");
  auto r = b.query("SELECT tabelle, schluessel, feld, alt_json, neu_json, alt_zeit, alt_geraet, neu_geraet FROM "
                   "verbund_ersetzt");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][1].as_text(), "sha-y");
  EXPECT_EQ(r[0][3].as_text(), "\"SUBMITTED\"");
  EXPECT_EQ(r[0][4].as_text(), "\"DONE\"");
  EXPECT_EQ(r[0][5].as_text(), *eigen->zeit);
  EXPECT_EQ(r[0][6].as_text(), "geraet-b");
  EXPECT_EQ(r[0][7].as_text(), "geraet-a");
  // applying wrote no own journal entry that would travel back
  EXPECT_EQ(b.scalar("SELECT count(*) FROM verbund_journal WHERE geraet = 'geraet-b'").as_int(), 1);
  // the document arrives: the waiting entry takes effect in the next run
  beleg(b, "sha-z");
  EXPECT_EQ(anwenden()["übernommen"], 1);
  EXPECT_EQ(workflow("sha-z"), "DONE");
}

TEST_F(Abgleich, BankObjectsReachTheirOwnerAccountsBeforeBookings) {
  db::KontoDaten k;
  k.iban = "DE89370400440532013000";
  k.bank = "Bank";
  k.bezeichnung = "Giro";
  finanzverbund::konto_schreiben(conn, k);
  auto seite = seite_a();
  ASSERT_FALSE(seite.empty());
  nimm_auf(b, seite);
  const auto bilanz = anwenden();
  EXPECT_EQ(bilanz["wartet"], 0) << bilanz.dump();
  EXPECT_EQ(b.scalar("SELECT count(*) FROM konten WHERE iban = ?", {k.iban}).as_int(), 1);
  EXPECT_EQ(finanzverbund::kopf(b, "bankkonto", k.iban), finanzverbund::kopf(conn, "bankkonto", k.iban));
  // the receiver journals nothing of its own for a received object
  EXPECT_EQ(b.scalar("SELECT count(*) FROM verbund_journal WHERE geraet = 'geraet-b'").as_int(), 0);
  // a state that does not continue the local head waits and keeps waiting
  Json fremd = finanzverbund::kopf(conn, "bankkonto", k.iban);
  fremd["bezeichnung"] = "Anders";
  fremd["basis"] = "0000";
  nimm_auf(b, Json::array({eintrag("bankkonto", k.iban, "zustand", fremd, "2999-01-01T00:00:00.000", "geraet-a")}));
  EXPECT_EQ(anwenden()["wartet"], 1);
  EXPECT_EQ(anwenden()["wartet"], 1);
  EXPECT_EQ(b.scalar("SELECT bezeichnung FROM konten WHERE iban = ?", {k.iban}).as_text(), "Giro");
}

// A bank line's assignment in the per-line form: taken when it says what
// the line here already says or when the writer's finance manifest of the
// line (at least as young) carries it; otherwise the line stays as it is and
// the entry waits, listed with its reason.
TEST_F(Abgleich, AnAssignmentInThePerLineFormIsSettledByItsManifestOrWaitsWithItsReason) {
  const std::string iban = "DE89370400440532013000", hash(32, 'e');
  const std::string zeile = iban + "#" + hash;
  beleg(b, "sha-d");
  b.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES (?, 'Bank', 'Giro', 'FIRMA')", {iban});
  b.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, gegenpartei) VALUES (?, "
            "'2026-01-05', -11900, ?, 'Lieferant')",
            {b.last_insert_rowid(), hash});
  b.commit();
  const std::string fehlt = "Ein Beleg, ein Konto oder eine Kontobewegung dazu ist auf diesem Gerät noch nicht angekommen.";
  const std::string alt = "Kommt von einem Gerät, das den Finanzstand der Kontobewegung nicht mitschickt (ältere "
                          "Version): Bitte das Gerät aktualisieren oder die Zuordnung hier selbst setzen.";
  auto manifest = [&](const std::string& geraet, std::int64_t ms) {
    return eintrag("finanzrelation", "m-" + geraet + std::to_string(ms), "zustand",
                   Json{{"records", Json::array({Json{{"art", "buchung"}, {"key", zeile}}})}}, bald(ms), geraet);
  };
  struct Fall {
    const char* name;
    Json eintrag;
    std::vector<Json> dazu;
    bool genommen;
    std::string grund;
  };
  const Fall faelle[] = {
      {"the line is not here", eintrag("buchung", iban + "#" + std::string(32, 'f'), "beleg", "sha-d", bald(0), "geraet-a"),
       {}, false, fehlt},
      {"the line here is unlinked as well", eintrag("buchung", zeile, "beleg", "", bald(0), "geraet-a"), {}, true, ""},
      {"no manifest with it", eintrag("buchung", zeile, "beleg", "sha-d", bald(0), "geraet-a"), {}, false, alt},
      {"a younger manifest of the writer", eintrag("buchung", zeile, "beleg", "sha-d", bald(0), "geraet-a"),
       {manifest("geraet-a", 5)}, true, ""},
      {"only an older manifest of the writer", eintrag("buchung", zeile, "beleg", "sha-d", bald(0), "geraet-a"),
       {manifest("geraet-a", -60000)}, false, alt},
      {"a manifest of another device", eintrag("buchung", zeile, "beleg", "sha-d", bald(0), "geraet-a"),
       {manifest("geraet-c", 5)}, false, alt},
      {"not a bank line", eintrag("buchung", "kasse-abschluss:2026-01", "kasse_abschluss_korrigiert", true, bald(0),
                                  "geraet-a"),
       {}, true, ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    b.execute("DELETE FROM verbund_journal");
    b.commit();
    auto seite = Json::array({f.eintrag});
    for (const auto& d : f.dazu) seite.push_back(d);
    ASSERT_EQ(nimm_auf(b, seite), static_cast<int>(seite.size()));
    anwenden();
    EXPECT_EQ(b.scalar("SELECT angewendet FROM verbund_journal WHERE tabelle = 'buchung'").as_int(), f.genommen ? 1 : 0);
    // the per-line form never links the line itself
    EXPECT_TRUE(b.scalar("SELECT document_id FROM buchungen WHERE zeilen_hash = ?", {hash}).is_null());
    std::string grund;
    for (const auto& w : wartende(b, verdrahtung::verbundempfaenger()))
      if (w["art"] == "Zuordnungen von Kontobewegungen") grund = w["grund"];
    EXPECT_EQ(grund, f.grund);
  }
}

TEST_F(Abgleich, BringingBackDecidesTheOldValueAgainAfterAPartnerAhead) {
  const auto id = beleg(b, "sha-y");
  // the own decision, journalled by the writer
  db::in_transaktion(b, [&] { db::set_workflow_status(b, {id}, models::WorkflowStatus::SUBMITTED); });
  // the partner's clock runs two minutes ahead, still counted as in step
  const auto vorn_ms = jetzt_ms() + 120000;
  const auto vorn = utc_text(vorn_ms);
  nimm_auf(b, Json::array({eintrag("dokument", "sha-y", "workflow_status", "DONE", vorn, "geraet-a")}));
  anwenden();
  auto zeilen = ersetzt(b);
  ASSERT_EQ(zeilen.size(), 1u);
  EXPECT_EQ(zeilen[0]["angabe"], "Bearbeitung");
  const auto satz = hole_zurueck(b, s, zeilen[0]["id"].get<std::int64_t>(), verdrahtung::verbundempfaenger());
  ASSERT_TRUE(satz);
  EXPECT_EQ(*satz, "„Bearbeitung“ zurückgeholt: steht wieder auf „" + zeilen[0]["alt_text"].get<std::string>() + "“.");
  EXPECT_EQ(workflow("sha-y"), "SUBMITTED");
  const auto neu = journal::stand(b, "dokument", "sha-y", "workflow_status");
  ASSERT_TRUE(neu);
  EXPECT_EQ(neu->geraet, "geraet-b");
  // ordered one millisecond after the partner's entry
  EXPECT_EQ(std::get<0>(journal::ordnung(*neu)), utc_text(vorn_ms + 1));
  EXPECT_EQ(ersetzt(b)[0]["zurueck"], 1);
  EXPECT_EQ(laeufe(b)[0]["zurueckgeholt"], 1);
  // the next run keeps the restore; the partner receives it as the newer one
  EXPECT_EQ(anwenden()["übernommen"], 0);
  EXPECT_EQ(workflow("sha-y"), "SUBMITTED");
  EXPECT_FALSE(hole_zurueck(b, s, 999, verdrahtung::verbundempfaenger()));
}

TEST_F(Abgleich, ReadableFormOfAFinancePlan) {
  b.execute("INSERT INTO verbund_ersetzt (lauf, tabelle, schluessel, feld, alt_json, neu_json, neu_zeit) VALUES "
            "('l', 'finanzplan', 'plan', 'dokument', ?, 'null', 'z')",
            {R"({"budget": [1, 2, 3], "sonderposten": [4, 5], "start": 123456})"});
  b.commit();
  const auto z = ersetzt(b);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0]["angabe"], "Finanzplan");
  EXPECT_EQ(z[0]["alt_text"], "5 Posten, Start 1.234,56 €");
}

TEST_F(Abgleich, TheCleanUpKeepsTheNewestOfEveryFieldAndEveryFinanceEntry) {
  auto vor = [&](int tage) {
    return b.scalar("SELECT strftime('%Y-%m-%dT%H:%M:%S.000', 'now', ?)", {"-" + std::to_string(tage) + " days"})
        .as_text();
  };
  auto zeile = [&](const std::string& tabelle, const std::string& schluessel, const std::string& zeit, int angewendet,
                   int zaehler) {
    b.execute("INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, angewendet) "
              "VALUES (?, ?, 'zustand', 'true', ?, ?, 'geraet-c', ?)",
              {tabelle, schluessel, zeit, zaehler, angewendet});
  };
  zeile("dokument", "alt", vor(800), 1, 1);           // superseded: goes
  zeile("dokument", "alt", vor(730), 1, 2);           // the newest of its field, two years old: stays
  zeile("dokument", "weg", vor(91), 0, 3);            // hopeless waiting: goes
  zeile("dokument", "bald", vor(10), 0, 4);           // young waiting: stays
  zeile("bankkonto", "DE1", vor(800), 1, 5);          // finance entries stay, applied
  zeile("bankkonto", "DE1", vor(700), 1, 6);
  zeile("buchung", "DE1#x", vor(400), 0, 7);          // and waiting
  for (int tage : {91, 89})
    b.execute("INSERT INTO verbund_ersetzt (lauf, tabelle, schluessel, feld, neu_zeit, zeitpunkt) VALUES "
              "('l', 'dokument', 'x', 'f', 'z', ?)",
              {vor(tage)});
  b.commit();
  EXPECT_EQ(raeume_auf(b), Json({{"berichte", 1}, {"wartende", 1}, {"überholte", 1}}));
  EXPECT_EQ(b.scalar("SELECT group_concat(zaehler) FROM (SELECT zaehler FROM verbund_journal WHERE geraet = "
                     "'geraet-c' ORDER BY zaehler)")
                .as_text(),
            "2,4,5,6,7");
  EXPECT_EQ(b.scalar("SELECT count(*) FROM verbund_ersetzt").as_int(), 1);
}

TEST_F(Abgleich, TheNewestFinancePlanWinsWholeAndTheOlderComesBack) {
  auto plan = [](int n) {
    Json p = {{"version", 1}, {"budget", Json::array()}, {"sonderposten", Json::array()}, {"start", 100 * n}};
    for (int i = 0; i < n; ++i) p["budget"].push_back({{"name", "Posten " + std::to_string(i)}});
    return p;
  };
  finanzplan::speichern(b, plan(1));
  const auto eigen = finanzplan::lesen(b);
  ASSERT_TRUE(eigen);
  const auto spaeter_ms = jetzt_ms() + 60000;
  const auto spaeter = utc_text(spaeter_ms);
  nimm_auf(b, Json::array({eintrag("finanzplan", "plan", "dokument", plan(3), spaeter, "geraet-a")}));
  EXPECT_EQ(anwenden()["ersetzt"], 1);
  EXPECT_EQ((*finanzplan::lesen(b))["budget"].size(), 3u);
  const auto z = ersetzt(b);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0]["alt_text"], "1 Posten, Start 1,00 €");
  ASSERT_TRUE(hole_zurueck(b, s, z[0]["id"].get<std::int64_t>(), verdrahtung::verbundempfaenger()));
  EXPECT_EQ(*finanzplan::lesen(b), *eigen);
  const auto neu = journal::stand(b, "finanzplan", "plan", "dokument");
  ASSERT_TRUE(neu);
  EXPECT_EQ(neu->geraet, "geraet-b");
  EXPECT_EQ(std::get<0>(journal::ordnung(*neu)), utc_text(spaeter_ms + 1));
  // an unreadable plan from a partner is taken without change
  nimm_auf(b, Json::array({eintrag("finanzplan", "plan", "dokument", Json{{"budget", 1}}, bald(120000),
                                   "geraet-a")}));
  EXPECT_EQ(anwenden()["übernommen"], 1);
  EXPECT_EQ(*finanzplan::lesen(b), *eigen);
}

// The receiving process of the kill test: applies B's waiting entries.
TEST(AbgleichKind, WendetAn) {
  const char* pfad = std::getenv(KIND);
  if (!pfad) GTEST_SKIP() << "only run as the child of the kill test";
  auto c = db::connect(pfad);
  config::Settings s;
  s.data_dir = std::filesystem::path(pfad).parent_path() / "daten";
  wende_an(c, s, std::nullopt, verdrahtung::verbundempfaenger());
}

TEST_F(Abgleich, AReceiverKilledWhileApplyingLeavesEveryObjectAppliedOrWaiting) {
  constexpr int KONTEN = 600, LAEUFE = 20;
  for (int i = 0; i < KONTEN; ++i) {
    db::KontoDaten k;
    char iban[32];
    std::snprintf(iban, sizeof iban, "DE%020d", i);
    k.iban = iban;
    k.bank = "Bank";
    k.bezeichnung = "Konto " + std::to_string(i);
    finanzverbund::konto_schreiben(conn, k);
  }
  nimm_auf(b, seite_a());
  ASSERT_EQ(wartend(), KONTEN);
  const std::string pfad = (dir / "b.sqlite").string();
  auto pruefen = [&] {
    for (const auto& z : b.query("SELECT schluessel, angewendet FROM verbund_journal WHERE tabelle = 'bankkonto'")) {
      const auto iban = z[0].as_text();
      const bool angewendet = z[1].as_int() == 1;
      const bool konto = b.scalar("SELECT count(*) FROM konten WHERE iban = ?", {iban}).as_int() == 1;
      const bool kopf = finanzverbund::kopf(b, "bankkonto", iban).is_object();
      ASSERT_EQ(angewendet, konto) << iban;
      ASSERT_EQ(angewendet, kopf) << iban;
    }
  };
  int mitten_drin = 0;
  for (int lauf = 0; lauf < LAEUFE; ++lauf) {
    const auto vorher = KONTEN - wartend();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv(KIND, pfad.c_str(), 1);
      execl("/proc/self/exe", "kind", "--gtest_filter=AbgleichKind.WendetAn", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Kill after a few more objects than last time were applied, at
    // whatever point of its work the child then is.
    const auto ziel = vorher + 1 + (lauf * 7) % 11;
    int status = 0;
    bool fertig = false;
    while (!fertig) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        fertig = true;
        break;
      }
      if (KONTEN - wartend() >= ziel) break;
      std::this_thread::yield();
    }
    if (!fertig) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++mitten_drin;
    }
    pruefen();
  }
  // On a busy machine a child may get further than asked before the kill
  // lands, so only the check after every kill is certain, not how many
  // objects are left for the restart.
  EXPECT_GT(mitten_drin, 0);
  // the restart applies the rest
  anwenden();
  EXPECT_EQ(wartend(), 0);
  pruefen();
  EXPECT_EQ(b.scalar("SELECT count(*) FROM konten").as_int(), KONTEN);
}

}  // namespace
}  // namespace fendrel::verbund_angleich
