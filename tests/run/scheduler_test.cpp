// The processing job around a run, with the run control: one run at a time,
// pause, stop and restart at document boundaries, follow-up runs, the job
// row and display state, and the mirror reconciled after the run.
#include "fendrel/run/scheduler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/run/auswertung.hpp"
#include "fendrel/core/beenden.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/filing/spiegel.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/finanzdaten.hpp"
#include "fendrel/util/fs.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::scheduler {
namespace {

namespace fs = std::filesystem;
using test::FakeOllama;
using test::FakeRule;
using util::Json;
using laufsperre::lauf_aktiv;
using laufsperre::pausieren;
using laufsperre::pausiert;
using laufsperre::process_lock;

std::vector<std::vector<std::string>> brief(const std::string& betreff) {
  return {{"Sehr geehrte Damen und Herren,", "wir bestätigen hiermit " + betreff,
           "in der neuen Geschäftsstelle. Es ändert sich für Sie nichts.", "Mit freundlichen Grüßen",
           "Ihre Hausverwaltung"}};
}

// Holds the run lock on another thread, as a running run does (a thread
// must not try a mutex it holds itself).
class FremderLauf {
 public:
  FremderLauf() {
    auto gehalten = gehalten_.get_future();
    t_ = std::thread([this] {
      std::lock_guard<laufsperre::Laufsperre> g(process_lock());
      gehalten_.set_value();
      ende_.get_future().wait();
    });
    gehalten.wait();
  }
  ~FremderLauf() {
    ende_.set_value();
    t_.join();
  }

 private:
  std::promise<void> gehalten_, ende_;
  std::thread t_;
};

class LaufjobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    beenden::anfordern(false);
    pausieren(false);
    laufsteuerung::zuruecksetzen();
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    FakeRule k;
    k.match_system = "You classify financial documents";
    k.response = R"({"doc_type": "other", "direction": "none", "language": "de", "confidence": 0.9})";
    server.add_rule(k);
    server.start();
    settings.data_dir = dir / "daten";
    fs::create_directories(settings.data_dir);
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    settings.processing.set_suggest_tags(false);
    settings.llm.set_base_url(server.base_url());
    quelle = dir / "quelle";
    fs::create_directories(quelle);
    settings.paths.set_inbox({quelle.string()});
  }
  void TearDown() override {
    beenden::anfordern(false);
    pausieren(false);
    laufsteuerung::zuruecksetzen();
  }

  void briefe(int n) {
    for (int i = 0; i < n; ++i)
      test::pdf_mit_text(quelle / ("brief" + std::to_string(i) + ".pdf"), brief("den Vertrag Nr. " + std::to_string(i)));
  }
  db::Wert wert(const std::string& sql) {
    auto c = db::connect(settings.db_path());
    return c.scalar(sql);
  }

  quellumfang::OhneRuhezeit ruhe;
  test::TempDir dir;
  FakeOllama server;
  config::Settings settings;
  fs::path quelle;
};

TEST_F(LaufjobTest, RunRecordsItsJobAndDisplayAndReconcilesTheMirror) {
  briefe(2);
  const fs::path spiegel = dir / "spiegel";
  settings.paths.set_ablage_spiegel(spiegel.string());
  // the exclusion clean-up runs before and after; its failure stops nothing
  int nachgeholt = 0;
  Jobschritte schritte;
  schritte.ausschluesse_nachholen = [&](db::Connection&, const config::Settings&) {
    if (++nachgeholt == 1) throw std::runtime_error("Ausschlussliste nicht lesbar");
  };

  auto r = run_process_job(settings, "manuell", {}, false, false, schritte);
  EXPECT_EQ(nachgeholt, 2);
  EXPECT_EQ(r["scanned_new"], 2);
  EXPECT_EQ(r["processed"], 2);
  EXPECT_EQ(wert("SELECT status || ' ' || \"trigger\" FROM jobs WHERE kind = 'process'").as_text(), "DONE manuell");
  EXPECT_EQ(util::loads(wert("SELECT summary FROM jobs WHERE kind = 'process'").as_text()), r);
  auto a = lauf();
  EXPECT_EQ(a["running"], false);
  EXPECT_EQ(a["phase"], "verarbeiten");
  EXPECT_EQ(a["done"], 2);
  EXPECT_EQ(a["summary"], r);
  EXPECT_FALSE(lauf_aktiv());
  auto eintrag = aktivitaet::letzter(settings, {"lauf"});
  ASSERT_TRUE(eintrag);
  EXPECT_NE(eintrag->dump().find("manuell"), std::string::npos);

  // the standard reports are written after the run
  EXPECT_TRUE(fs::exists(settings.reports_dir() / "uebersicht.md"));
  EXPECT_TRUE(fs::exists(settings.reports_dir() / "offene-rechnungen.md"));

  // the mirror holds the filed documents, nothing of the sidecars
  int pdfs = 0;
  for (const auto& e : fs::recursive_directory_iterator(spiegel))
    if (e.path().extension() == ".pdf") ++pdfs;
  EXPECT_EQ(pdfs, 2);
}

// A bank line that came in without the import's matching (from a paired
// device, or while its receipt was being read) and a receipt already filed:
// the next run, started by a file in a watched folder, matches the two
// without another statement import.
TEST_F(LaufjobTest, ARunMatchesAReceiptToABankLineThatCameWithoutMatching) {
  const std::string tag = util::heute_iso();
  std::int64_t beleg = 0, buchung = 0;
  {
    auto c = db::connect(settings.db_path());
    migrationsdienste::migrate(c);
    test::Finanzdaten f(c);
    beleg = f.beleg("RECEIPT", tag, 2380, 380, "Baumarkt Keller");
    buchung = f.buchung(f.konto("DE89370400440532013000"), tag, -2380);
    c.commit();
  }
  briefe(1);
  auto r = run_process_job(settings, "ordner");
  EXPECT_EQ(r["processed"], 1) << r.dump();
  EXPECT_EQ(wert("SELECT document_id FROM buchungen WHERE id = " + std::to_string(buchung)).as_int(), beleg);
  EXPECT_NE(r.dump().find("1 Buchung(en) einem Beleg zugeordnet"), std::string::npos) << r.dump();
}

TEST_F(LaufjobTest, RefusedWhileAnotherRunHoldsTheLockOrWhilePaused) {
  {
    FremderLauf fremd;
    EXPECT_EQ(run_process_job(settings, "manuell"), (Json{{"skipped", "bereits ein Lauf aktiv"}}));
  }
  pausieren(true);
  EXPECT_EQ(run_process_job(settings, "scheduler"), (Json{{"skipped", "Verarbeitung ist pausiert"}}));
  // a lock handed over to a paused job is freed by it
  ASSERT_TRUE(process_lock().try_lock());
  EXPECT_EQ(run_process_job(settings, "neu auswerten", {}, true, true), (Json{{"skipped", "Verarbeitung ist pausiert"}}));
  EXPECT_FALSE(lauf_aktiv());
  beenden::anfordern(true);
  pausieren(false);
  EXPECT_EQ(run_process_job(settings, "scheduler"), (Json{{"skipped", "Verarbeitung ist pausiert"}}));
  EXPECT_FALSE(fs::exists(settings.db_path()));  // nothing was touched
}

// Pause and stop end the run at the next document boundary: the begun
// document is finished, the rest waits, and no follow-up run starts.
TEST_F(LaufjobTest, PauseAndStopEndTheRunBetweenDocuments) {
  struct Fall {
    const char* name;
    const char* ereignis;  // the event after which the signal comes
    std::function<void()> signal;
    std::int64_t verarbeitet, wartend;
  };
  const Fall faelle[] = {
      {"Pause", "document_done", [] { pausieren(true); }, 1, 2},
      {"Stopp", "document_done", [] { beenden::anfordern(true); }, 1, 2},
      // during intake: the file looked at is taken in, the next one not
      {"Pause in der Aufnahme", "aufnahme", [] { pausieren(true); }, 0, 1},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    beenden::anfordern(false);
    pausieren(false);
    settings.data_dir = dir / "daten" / f.name;
    fs::create_directories(settings.data_dir);
    quelle = dir / "quelle" / f.name;
    fs::create_directories(quelle);
    settings.paths.set_inbox({quelle.string()});
    briefe(3);
    int starts = 0;
    laufsteuerung::einrichten(settings.data_dir, [&](const std::string&) { return ++starts, false; });
    auto r = run_process_job(settings, "manuell", [&](const std::string& e, const Json&) {
      if (e == f.ereignis) {
        laufsteuerung::nachsehen_vormerken();  // a trigger came in meanwhile
        f.signal();
      }
    });
    EXPECT_EQ(r, (Json{{"skipped", "Auf Wunsch angehalten."}}));
    EXPECT_EQ(wert("SELECT count(*) FROM documents WHERE status = 'PROCESSED'").as_int(), f.verarbeitet);
    EXPECT_EQ(wert("SELECT count(*) FROM documents WHERE status = 'PENDING'").as_int(), f.wartend);
    EXPECT_EQ(wert("SELECT summary FROM jobs").as_text(), "{\"paused\": \"auf Wunsch angehalten\"}");
    EXPECT_EQ(wert("SELECT status FROM jobs").as_text(), "DONE");
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(lauf_aktiv());
  }
}

TEST_F(LaufjobTest, RestartEndsTheRunAndStartsTheNextOneAtOnce) {
  briefe(2);
  std::vector<std::string> gruende;
  laufsteuerung::einrichten(settings.data_dir, [&](const std::string& g) {
    gruende.push_back(g);
    return true;
  });
  auto r = run_process_job(settings, "manuell", [&](const std::string& e, const Json&) {
    if (e == "document_done") laufsteuerung::neustart_anfordern();
  });
  EXPECT_EQ(r, (Json{{"neustart", "Einstellungen geändert"}}));
  EXPECT_EQ(wert("SELECT count(*) FROM documents WHERE status = 'PROCESSED'").as_int(), 1);
  EXPECT_EQ(gruende, std::vector<std::string>{"Nachschub"});
}

// A failed run is recorded; only the two failures that cure themselves (the
// service started, the model fetched) leave automatic processing on.
TEST_F(LaufjobTest, FailedRunIsRecordedAndPausesUnlessTheModelServiceIsDown) {
  briefe(1);
  server.stop();
  auto r = run_process_job(settings, "scheduler");
  ASSERT_TRUE(r.contains("error"));
  EXPECT_EQ(r["error"].get<std::string>().rfind("Ollama nicht erreichbar", 0), 0u) << r.dump();
  EXPECT_EQ(wert("SELECT status FROM jobs").as_text(), "ERROR");
  EXPECT_FALSE(pausiert());
  EXPECT_FALSE(lauf_aktiv());
  EXPECT_EQ(wert("SELECT status FROM documents").as_text(), "PENDING");

  Jobschritte kaputt;
  kaputt.strasse.aufnahme = [](db::Connection&, const config::Settings&, const std::vector<fs::path>&,
                               const pipeline::Progress&) -> pipeline::Aufnahme {
    throw std::runtime_error("Quellordner kaputt");
  };
  r = run_process_job(settings, "scheduler", {}, false, false, kaputt);
  EXPECT_EQ(r, (Json{{"error", "Quellordner kaputt"}}));
  EXPECT_TRUE(pausiert());
  EXPECT_EQ(lauf()["summary"], r);
  EXPECT_EQ(wert("SELECT count(*) FROM jobs WHERE status = 'ERROR'").as_int(), 2);
  auto eintrag = aktivitaet::letzter(settings, {"lauf_fehler"});
  ASSERT_TRUE(eintrag);
  EXPECT_NE(eintrag->dump().find("Quellordner kaputt"), std::string::npos);
}

TEST_F(LaufjobTest, ReportsThatCannotBeWrittenFailTheRun) {
  briefe(1);
  fs::remove_all(settings.reports_dir());
  fs::create_directories(settings.reports_dir().parent_path());
  util::write_atomic(settings.reports_dir(), "kein Ordner");
  auto r = run_process_job(settings, "manuell");
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(wert("SELECT status FROM jobs").as_text(), "ERROR");
  EXPECT_TRUE(pausiert());
}

// An open re-evaluation is resumed by the next run whatever its trigger:
// only the remaining ids, each finished one noted, the rest saved when the
// run ends early, the marker gone once all are done.
TEST_F(LaufjobTest, OpenReEvaluationIsResumedAndFollowed) {
  briefe(3);
  ASSERT_EQ(run_process_job(settings, "manuell")["processed"], 3);
  auto c = db::connect(settings.db_path());
  auto ids = c.query("SELECT id FROM documents ORDER BY id");
  const std::vector<std::int64_t> offen = {ids[0][0].as_int(), ids[2][0].as_int()};
  auswertung::marker_schreiben(settings, offen);

  // The person pauses after the first document of the rest.
  std::vector<std::int64_t> gesehen;
  auto r = run_process_job(settings, "scheduler", [&](const std::string& e, const Json& p) {
    if (e == "document") gesehen.push_back(p["doc_id"].get<std::int64_t>());
    if (e == "document_done") pausieren(true);
  });
  EXPECT_EQ(r, (Json{{"skipped", "Auf Wunsch angehalten."}}));
  EXPECT_EQ(gesehen, std::vector<std::int64_t>{offen[0]});
  EXPECT_EQ(auswertung::offen(settings), std::optional(std::vector<std::int64_t>{offen[1]}));
  EXPECT_EQ(c.scalar("SELECT \"trigger\" FROM jobs ORDER BY id DESC LIMIT 1").as_text(), "neu auswerten (fortgesetzt)");

  pausieren(false);
  gesehen.clear();
  r = run_process_job(settings, "scheduler", [&](const std::string& e, const Json& p) {
    if (e == "document") gesehen.push_back(p["doc_id"].get<std::int64_t>());
  });
  EXPECT_EQ(r["processed"], 1);
  EXPECT_EQ(gesehen, std::vector<std::int64_t>{offen[1]});
  EXPECT_FALSE(auswertung::offen(settings));
}

// The same with the real marker of the re-evaluation actions, as the program wires it.
TEST_F(LaufjobTest, ResumedReEvaluationRemovesItsMarkerWhenDone) {
  briefe(3);
  ASSERT_EQ(run_process_job(settings, "manuell")["processed"], 3);
  auto c = db::connect(settings.db_path());
  auto ids = c.query("SELECT id FROM documents ORDER BY id");
  auswertung::marker_schreiben(settings, {ids[0][0].as_int(), ids[2][0].as_int()});
  ASSERT_TRUE(auswertung::offen(settings));

  auto r = run_process_job(settings, "scheduler");
  EXPECT_EQ(r["processed"], 2);
  EXPECT_FALSE(auswertung::offen(settings));
  EXPECT_EQ(c.scalar("SELECT \"trigger\" FROM jobs ORDER BY id DESC LIMIT 1").as_text(), "neu auswerten (fortgesetzt)");
}

TEST_F(LaufjobTest, ChangedOcrSettingsRestartTheRunAndRequeueTheDocument) {
  briefe(2);
  config::save_settings(settings);
  std::vector<std::string> gruende;
  laufsteuerung::einrichten(settings.data_dir, [&](const std::string& g) {
    gruende.push_back(g);
    return false;
  });
  std::optional<std::int64_t> erster;
  auto r = run_process_job(settings, "scheduler", [&](const std::string& e, const Json& p) {
    if (e != "document" || erster) return;
    erster = p["doc_id"].get<std::int64_t>();
    // The user saves other OCR languages while the first document is read.
    config::update_settings(settings.data_dir, [](config::Settings& s) { s.ocr.set_languages("deu+eng"); });
    EXPECT_EQ(laufsteuerung::einstellungen_pruefen(), std::vector<std::string>{"texterkennung"});
    EXPECT_TRUE((laufsteuerung::hinweis())["wartet"].get<bool>());
  });
  EXPECT_EQ(r, (Json{{"neustart", "Einstellungen geändert"}}));
  ASSERT_TRUE(erster);
  // The document being read was finished and queued again without its text.
  EXPECT_EQ(wert("SELECT status FROM documents WHERE id = " + std::to_string(*erster)).as_text(), "PENDING");
  EXPECT_TRUE(wert("SELECT ocr_text FROM documents WHERE id = " + std::to_string(*erster)).is_null());
  EXPECT_EQ(wert("SELECT summary FROM jobs ORDER BY id DESC LIMIT 1").as_text(),
            R"({"neustart": "Einstellungen ge\u00e4ndert"})");
  EXPECT_EQ(gruende, std::vector<std::string>{"Nachschub"});

  // The next run works with the new settings and applies them.
  auto neu = config::load_settings(settings.data_dir);
  neu.data_dir = settings.data_dir;
  auto zweiter = run_process_job(neu, "Nachschub");
  EXPECT_EQ(zweiter.value("processed", 0) + zweiter.value("needs_review", 0), 2) << zweiter.dump();
  EXPECT_TRUE(laufsteuerung::ausstehend(neu).first.empty());
  EXPECT_EQ(laufsteuerung::hinweis(), Json::object());
}

TEST(Laufsteuerung, TriggerDuringARunBecomesALookAgain) {
  laufsteuerung::zuruecksetzen();
  int gestartet = 0;
  laufsteuerung::einrichten("/nirgends", [&](const std::string&) { return ++gestartet, true; });
  EXPECT_EQ(laufsteuerung::anstossen("manuell"), "gestartet");
  {
    FremderLauf lauf;
    laufsteuerung::lauf_beginnt();
    EXPECT_FALSE(laufsteuerung::nachsehen_abholen());
    EXPECT_EQ(laufsteuerung::anstossen("manuell"), "laeuft_weiter");
    EXPECT_TRUE(laufsteuerung::offen());
    EXPECT_TRUE(laufsteuerung::nachsehen_faellig());  // collected once
    EXPECT_FALSE(laufsteuerung::nachsehen_faellig());
  }
  EXPECT_EQ(gestartet, 1);
  laufsteuerung::einrichten("/nirgends", [](const std::string&) { return false; });
  EXPECT_EQ(laufsteuerung::anstossen("manuell"), "gemerkt");
  laufsteuerung::zuruecksetzen();
}

TEST(Laufsteuerung, ControlScanReportsANewRestingFileOnce) {
  laufsteuerung::zuruecksetzen();
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir / "daten";
  fs::create_directories(s.data_dir);
  const fs::path quelle = dir / "quelle";
  fs::create_directories(quelle / ".versteckt");
  s.paths.set_inbox({quelle.string()});
  std::vector<std::string> gruende;
  laufsteuerung::einrichten(s.data_dir, [&](const std::string& g) {
    gruende.push_back(g);
    return true;
  });
  { std::ofstream(quelle / "notiz.xyz") << "nicht unterstützt"; }
  { std::ofstream(quelle / ".versteckt" / "a.pdf") << "%PDF"; }
  EXPECT_EQ(laufsteuerung::kontrolle(s), std::nullopt);
  EXPECT_FALSE(laufsteuerung::meldung());

  { std::ofstream(quelle / "rechnung.pdf") << "%PDF-1.4"; }
  {
    quellumfang::OhneRuhezeit ruhe;
    EXPECT_EQ(laufsteuerung::kontrolle(s), "gestartet");
    EXPECT_EQ(laufsteuerung::kontrolle(s), std::nullopt);  // the same file is reported once
  }
  EXPECT_EQ(gruende, std::vector<std::string>{"neue Datei"});
  auto m = laufsteuerung::meldung();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["name"], "rechnung.pdf");

  // a file just written may still be growing: not yet
  { std::ofstream(quelle / "frisch.pdf") << "%PDF-1.4"; }
  EXPECT_EQ(laufsteuerung::kontrolle(s), std::nullopt);
  EXPECT_DOUBLE_EQ(laufsteuerung::abstand(), laufsteuerung::KONTROLLE_SEKUNDEN);
  laufsteuerung::zuruecksetzen();
}

}  // namespace
}  // namespace fendrel::scheduler
