/*
 * Checks the re-evaluation of documents already taken in, from refusal through interruption to
 * resumption. vorbereiten either throws Abgelehnt or takes the process lock, which stays held
 * until freigeben; for a re-evaluation it also writes a marker file with the ids still to do.
 * offen reads that marker, and a Merker shortens it as the pipeline reports finished documents.
 * The lock and the pause flag belong to the whole process, so the fixture resets the pause around
 * each test, and a canned model server answers the requests.
 */
#include "fendrel/run/auswertung.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fendrel/core/beenden.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/tempdir.hpp"

namespace fendrel::auswertung {
namespace {

using test::FakeOllama;
using test::FakeRule;
using util::Json;

// Date, number and amounts agree with the canned extraction answer in SetUp: 100,00 + 19,00 =
// 119,00.
const char* TEXT =
    "Muster GmbH, Hauptstraße 1, 10115 Berlin\nRechnung Nr. RE-1\nRechnungsdatum: 05.03.2024\n"
    "Nettobetrag 100,00 EUR\nUSt 19% 19,00 EUR\nGesamtbetrag 119,00 EUR\n";

class AuswertungTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stop request and the pause are process-wide, so a value left by an earlier test would
    // carry over into this one.
    beenden::anfordern(false);
    laufsperre::pausieren(false);
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    FakeRule k;
    k.match_system = "You classify financial documents";
    k.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
    server.add_rule(k);
    FakeRule e;
    e.match_system = "You extract structured fields";
    e.response = Json{{"document_date", "05.03.2024"}, {"invoice_number", "RE-1"}, {"supplier", "Muster GmbH"},
                      {"net_amount", "100,00"},       {"vat_amount", "19,00"},   {"gross_amount", "119,00"},
                      {"vat_rate", "19%"},            {"currency", "EUR"},       {"line_items", Json::array()}}
                     .dump();
    server.add_rule(e);
    server.start();
    settings.data_dir = dir / "daten";
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    // The server gets rules for classification and extraction only, so no request for tags should
    // be made.
    settings.processing.set_suggest_tags(false);
    settings.ensure_dirs();
    config::save_settings(settings);
    conn.emplace(db::connect(settings.db_path()));
    fendrel::migrationsdienste::migrate(*conn);
  }
  // Runs even when a test fails halfway, so a pause set there doesn't reach the next test.
  void TearDown() override {
    laufsperre::pausieren(false);
  }

  // Documents whose text is already stored, as after an earlier run.
  std::vector<std::int64_t> belege(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto name = "beleg" + std::to_string(i) + ".pdf";
      // The repeated letter recurs after six documents, but the appended index keeps the values
      // distinct: 0 and 6 both start with a's and end in 0 and 6. No file is created at the given
      // path.
      auto id = db::register_document(*conn, std::string(64, 'a' + (i % 6)) + std::to_string(i), name,
                                      "dokumente/_eingang/" + name, name, 10, "2024-03-05T10:00:00");
      conn->commit();
      db::save_ocr(*conn, id, models::OcrResult{TEXT, "pdf_text", 1.0, 1, {}});
      ids.push_back(id);
    }
    return ids;
  }

  std::unique_ptr<llm::OllamaClient> client() {
    llm::ClientOptions o;
    o.base_url = server.base_url();
    return std::make_unique<llm::OllamaClient>(o);
  }

  // Members are destroyed in reverse order, so the connection closes before the temporary
  // directory goes. conn is optional because its path is known only once SetUp has set data_dir.
  test::TempDir dir;
  FakeOllama server;
  config::Settings settings;
  std::optional<db::Connection> conn;
};

bool lock_frei() { return !laufsperre::lauf_aktiv(); }

TEST_F(AuswertungTest, RefusalsChangeNothingAndLeaveTheLockFree) {
  struct Fall {
    std::string stufe;
    bool lauf_aktiv;
    std::string text;
  };
  const std::vector<Fall> faelle = {
      {"alles-neu", false, "Diese Aktion gibt es nicht: alles-neu"},
      {"neu-auswerten", true, "Gerade läuft die Verarbeitung. Bitte warten Sie, bis sie fertig ist."},
      {"neu-auswerten", false, "Es gibt nichts auszuwerten: noch kein Beleg aufgenommen und kein Quellordner "
                               "eingetragen. Unter Einstellungen › Belege einen Ordner wählen."},
      {"von-grund-auf", false, "Es gibt nichts auszuwerten: noch kein Beleg aufgenommen und kein Quellordner "
                               "eingetragen. Unter Einstellungen › Belege einen Ordner wählen."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.stufe + " " + f.text);
    // Holding the process lock here plays the part of another run. It is deferred because only one
    // case needs it.
    std::unique_lock<laufsperre::Laufsperre> fremd(laufsperre::process_lock(), std::defer_lock);
    if (f.lauf_aktiv) fremd.lock();
    try {
      vorbereiten(settings, f.stufe);
      FAIL() << "not refused";
    } catch (const Abgelehnt& e) {
      EXPECT_EQ(e.what(), f.text);
    }
    // Must come before the next check, which would otherwise see this test's own lock.
    if (f.lauf_aktiv) fremd.unlock();
    EXPECT_TRUE(lock_frei());
    EXPECT_FALSE(fs::exists(marker_pfad(settings)));
  }
}

TEST_F(AuswertungTest, BusyRefusalWritesNoMarkerEvenWithDocuments) {
  // With documents present there is something to evaluate, so the held lock is the reason for the
  // refusal.
  belege(3);
  std::lock_guard<laufsperre::Laufsperre> fremd(laufsperre::process_lock());
  EXPECT_THROW(vorbereiten(settings, NEU_AUSWERTEN), Abgelehnt);
  EXPECT_FALSE(fs::exists(marker_pfad(settings)));
}

TEST_F(AuswertungTest, MarkerFileReadsOnlyAnObjectWithAnIdList) {
  // A wrong shape, broken JSON and an empty list all read as no open re-evaluation. In a mixed
  // list only the integers survive, so 3 and 4 stay while the text, the fraction and the boolean
  // are dropped.
  const std::vector<std::pair<std::string, std::optional<std::vector<std::int64_t>>>> faelle = {
      {R"({"ids": "x"})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {"kaputt{", std::nullopt},
      {R"({"ids": []})", std::nullopt},
      {R"({"ids": [3, "a", 1.5, true, 4]})", std::vector<std::int64_t>{3, 4}},
  };
  for (const auto& [inhalt, erwartet] : faelle) {
    SCOPED_TRACE(inhalt);
    util::write_atomic(marker_pfad(settings), inhalt);
    EXPECT_EQ(offen(settings), erwartet);
  }
}

TEST_F(AuswertungTest, PauseIsLiftedAndPreviewCounts) {
  belege(2);
  // The preview only reports the pause; vorbereiten is what lifts it and says so in its result.
  laufsperre::pausieren(true);
  auto v = vorschau(*conn, settings);
  EXPECT_EQ(v["belege"], 2);
  EXPECT_EQ(v["neu_auswerten"], 2);
  EXPECT_EQ(v["originale_fehlen"], 2);  // the test documents have no file in the store
  EXPECT_EQ(v["pausiert"], true);
  EXPECT_EQ(v["offen"], 0);

  auto r = vorbereiten(settings, NEU_AUSWERTEN);
  EXPECT_EQ(r["gestartet"], "neu-auswerten");
  EXPECT_EQ(r["belege"], 2);
  EXPECT_EQ(r["pause_aufgehoben"], true);
  EXPECT_FALSE(laufsperre::pausiert());
  // The lock is still held after vorbereiten returns, so no other run can slip in before the work
  // starts. The caller has to release it with freigeben.
  EXPECT_FALSE(lock_frei());
  freigeben();
  EXPECT_TRUE(lock_frei());
  // Nothing has been processed yet, so the marker still lists both documents.
  EXPECT_EQ(offen(settings)->size(), 2u);
}

TEST_F(AuswertungTest, FromScratchReportsMissingOriginalsResetsAndClearsTheMarker) {
  auto ids = belege(3);
  // Stands for an earlier re-evaluation left open with one document. Starting from scratch resets
  // all three and must drop this marker, or a later run would resume it.
  marker_schreiben(settings, {ids[0]});
  auto r = vorbereiten(settings, VON_GRUND_AUF);
  freigeben();
  EXPECT_EQ(r["zurueckgesetzt"], 3);
  // Missing originals are reported, not refused, and the reset still takes place.
  EXPECT_EQ(r["originale_fehlen"], 3);
  EXPECT_FALSE(offen(settings).has_value());
  EXPECT_EQ(conn->scalar("SELECT COUNT(*) FROM documents WHERE status = 'PENDING' AND ocr_text IS NULL").as_int(), 3);
}

// Has no base class, so a handler for std::exception can't catch it on its way out of the
// pipeline.
struct Unterbrochen {};

TEST_F(AuswertungTest, InterruptedReEvaluationResumesWhereItStopped) {
  auto ids = belege(25);
  auto r = vorbereiten(settings, NEU_AUSWERTEN);
  EXPECT_EQ(r["belege"], 25);
  auto c = client();

  // First run: the program stops after 13 documents.
  {
    auto liste = offen(settings);
    ASSERT_TRUE(liste);
    ASSERT_EQ(liste->size(), 25u);
    Merker merker(settings, *liste);
    int fertig = 0;
    auto fortschritt = [&](const std::string& e, const Json& p) {
      if (e != "document_done") return;
      // Marked as done before the throw, so the thirteenth document counts as finished and 25 - 13
      // = 12 remain.
      merker.erledigt(p["doc_id"].get<std::int64_t>());
      if (++fertig == 13) throw Unterbrochen{};
    };
    // After the tenth document the rest is already on disk.
    EXPECT_THROW(pipeline::process(*conn, settings, *c, std::vector<fs::path>{}, true, std::nullopt, fortschritt,
                                   liste),
                 Unterbrochen);
    // The exception can leave a transaction open, which has to end before abschliessen uses the
    // same connection.
    if (conn->in_transaction()) conn->rollback();
    merker.abschliessen(*conn);
  }
  freigeben();
  auto rest = offen(settings);
  ASSERT_TRUE(rest);
  // The remaining ids keep their original order, from index 13 to the end.
  EXPECT_EQ(*rest, std::vector<std::int64_t>(ids.begin() + 13, ids.end()));

  // Meanwhile one remaining document went to the trash.
  conn->execute("UPDATE documents SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {ids[20]});
  conn->commit();

  // Next run: only the remaining ones, and the marker disappears at its end.
  std::set<std::int64_t> gesehen;
  {
    Merker merker(settings, *rest);
    auto fortschritt = [&](const std::string& e, const Json& p) {
      if (e == "document") gesehen.insert(p["doc_id"].get<std::int64_t>());
      if (e == "document_done") merker.erledigt(p["doc_id"].get<std::int64_t>());
    };
    pipeline::process(*conn, settings, *c, std::vector<fs::path>{}, true, std::nullopt, fortschritt, rest);
    merker.abschliessen(*conn);
  }
  std::set<std::int64_t> erwartet(ids.begin() + 13, ids.end());
  // The deleted document is among the 12 remaining, so 11 are seen. The marker must still vanish,
  // although no document event came for the deleted one.
  erwartet.erase(ids[20]);
  EXPECT_EQ(gesehen, erwartet);
  EXPECT_FALSE(fs::exists(marker_pfad(settings)));
  EXPECT_FALSE(offen(settings).has_value());
}

TEST_F(AuswertungTest, TheProcessingJobResumesAnOpenReEvaluation) {
  auto ids = belege(3);
  // The job receives no client, only settings, so the server address has to be in them. It can be
  // read here because SetUp has already started the server.
  settings.llm.set_base_url(server.base_url());
  config::save_settings(settings);
  marker_schreiben(settings, {ids[1], ids[2]});
  // An ordinary interval run works off the open marker too. It also gives the lock back by itself,
  // as this test never calls freigeben.
  auto r = scheduler::run_process_job(settings, "intervall");
  EXPECT_FALSE(offen(settings).has_value()) << r.dump();
  EXPECT_TRUE(lock_frei());
}

TEST(AuswertungAusloeser, ResumedRunNamesItself) {
  EXPECT_EQ(ausloeser_fortgesetzt("neu auswerten"), "neu auswerten");
  // The suffix is added only when something else triggered the run; a run already named as a
  // re-evaluation keeps its name.
  EXPECT_EQ(ausloeser_fortgesetzt("intervall"), "neu auswerten (fortgesetzt)");
}

}  // namespace
}  // namespace fendrel::auswertung
