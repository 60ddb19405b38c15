// Backups, their rotation and verification, and the restore swap under kills.
#include "fendrel/maintenance/backup.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fendrel/core/prozess.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "support/fehlertext.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::backup {
namespace {

class Sicherung : public ::testing::Test {
 public:
  Sicherung() {
    settings.data_dir = dir.path();
    settings.ensure_dirs();
    conn = std::make_unique<db::Connection>(db::connect(settings));
    fendrel::migrationsdienste::migrate(*conn);
    util::write_atomic(settings.data_dir / "config.toml", "[backup]\nkeep = 3\n");
  }
  std::int64_t beleg(const std::string& name, const std::string& inhalt = "%PDF x") {
    auto rel = "dokumente/" + name;
    util::write_atomic(settings.data_dir / rel, inhalt);
    auto id = db::register_document(*conn, util::sha256_hex(inhalt + name), name, rel, "/quelle/" + name, 6,
                                    "2025-01-01T00:00:00");
    conn->commit();
    return id;
  }
  // The swap script of a restore whose program has already ended.
  auto skript_nach_dem_ende(const std::string& name) {
    pid_t tot = ::fork();
    if (tot == 0) ::_exit(0);
    ::waitpid(tot, nullptr, 0);
    return wiederherstellen_skript(settings.data_dir, settings, name, tot);
  }
  std::int64_t anzahl(db::Connection& c) { return c.scalar("SELECT COUNT(*) FROM documents").as_int(); }

  test::TempDir dir;
  config::Settings settings;
  std::unique_ptr<db::Connection> conn;
};

TEST_F(Sicherung, WritesSnapshotConfigAndManifestOwnerOnly) {
  beleg("a.pdf");
  beleg("b.pdf");
  auto ordner = create_backup(*conn, settings);
  EXPECT_EQ(ordner.parent_path(), settings.backups_dir());
  EXPECT_EQ(ordner.filename().string().rfind("fendrel-backup-", 0), 0u);
  EXPECT_EQ(fs::status(ordner).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(ordner / "fendrel.sqlite").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(util::read_file(ordner / "config.toml"), "[backup]\nkeep = 3\n");
  EXPECT_EQ(fs::last_write_time(ordner / "config.toml"), fs::last_write_time(settings.data_dir / "config.toml"));

  auto manifest = util::loads(util::read_file(ordner / "manifest.json"));
  EXPECT_EQ(manifest["schema_version"], db::schema_version());
  EXPECT_EQ(manifest["documents"]["TOTAL"], 2);
  EXPECT_EQ(manifest["documents"]["PENDING"], 2);
  EXPECT_EQ(manifest["documents"]["FAILED"], 0);
  EXPECT_EQ(manifest["datenbank_sha256"], util::sha256_file_hex(ordner / "fendrel.sqlite"));
  auto kopie = db::connect_readonly(ordner / "fendrel.sqlite");
  EXPECT_EQ(anzahl(kopie), 2);
  EXPECT_EQ(kopie.scalar("PRAGMA integrity_check").as_text(), "ok");
}

TEST_F(Sicherung, SameSecondGetsSuffixAndRotationKeepsTheNewest) {
  settings.backup.set_keep(3);
  auto basis = settings.backups_dir();
  fs::create_directories(basis);
  for (const char* alt : {"fendrel-backup-20200101-000000", "fendrel-backup-20200102-000000",
                          "fendrel-backup-20200103-000000", "fendrel-backup-20200104-000000"}) {
    fs::create_directory(basis / alt);
    util::write_atomic(basis / alt / "fendrel.sqlite", "");
    util::write_atomic(basis / alt / "manifest.json", "{}");
  }
  fs::create_directory(basis / "fremder-ordner");
  auto erste = create_backup(*conn, settings);
  auto zweite = create_backup(*conn, settings);
  if (erste.filename().string().size() == zweite.filename().string().size() - 2) {
    EXPECT_EQ(zweite.filename().string(), erste.filename().string() + "-2");
  }
  std::vector<std::string> namen;
  for (const auto& e : list_backups(settings)) namen.push_back(e.path.filename().string());
  ASSERT_EQ(namen.size(), 3u);
  EXPECT_EQ(namen[2], "fendrel-backup-20200104-000000");
  EXPECT_TRUE(fs::exists(basis / "fremder-ordner"));
  // The spared folder stays even when it is the oldest.
  rotieren(settings, basis / "fendrel-backup-20200104-000000");
  settings.backup.set_keep(1);
  rotieren(settings, basis / "fendrel-backup-20200104-000000");
  EXPECT_TRUE(fs::exists(basis / "fendrel-backup-20200104-000000"));
  EXPECT_EQ(list_backups(settings).size(), 2u);
}

// Backups started at the same moment (the program's own at its start and
// one from the command line, or two of one process) each write into a part
// folder of their own and each end under a name of their own.
TEST_F(Sicherung, BackupsAtTheSameMomentEachGetAFolderOfTheirOwn) {
  settings.backup.set_keep(20);
  beleg("a.pdf");
  constexpr int N = 4;
  std::atomic<int> bereit{0};
  std::vector<std::string> namen(N), fehler(N);
  std::vector<std::thread> faeden;
  for (int i = 0; i < N; ++i)
    faeden.emplace_back([&, i] {
      auto c = db::connect(settings);
      ++bereit;
      while (bereit.load() < N) std::this_thread::yield();
      try {
        namen[i] = create_backup(c, settings).filename().string();
      } catch (const std::exception& e) {
        fehler[i] = e.what();
      }
    });
  for (auto& f : faeden) f.join();
  for (const auto& f : fehler) EXPECT_EQ(f, "");
  EXPECT_EQ(std::set<std::string>(namen.begin(), namen.end()).size(), static_cast<std::size_t>(N));
  EXPECT_EQ(list_backups(settings).size(), static_cast<std::size_t>(N));
  for (const auto& e : fs::directory_iterator(settings.backups_dir()))
    EXPECT_EQ(e.path().filename().string().find(".teil"), std::string::npos) << e.path();
}

TEST_F(Sicherung, BackupDuringWritesHoldsEveryCommittedDocument) {
  // A writer commits documents one by one while the backup runs; the backup
  // holds at least every document committed before it started.
  for (int i = 0; i < 50; ++i) beleg("vorher" + std::to_string(i) + ".pdf");
  std::atomic<bool> stop = false;
  std::thread schreiber([&] {
    auto c = db::connect(settings);
    for (int i = 0; !stop; ++i) {
      db::register_document(c, util::sha256_hex("w" + std::to_string(i)), "w.pdf", "dokumente/w" + std::to_string(i),
                            "/q", 1, "2025-01-01T00:00:00");
      c.commit();
    }
  });
  auto ordner = create_backup(*conn, settings);
  stop = true;
  schreiber.join();
  auto kopie = db::connect_readonly(ordner / "fendrel.sqlite");
  EXPECT_EQ(kopie.scalar("PRAGMA integrity_check").as_text(), "ok");
  EXPECT_GE(anzahl(kopie), 50);
  auto manifest = util::loads(util::read_file(ordner / "manifest.json"));
  EXPECT_EQ(manifest["documents"]["TOTAL"], anzahl(kopie));
}

// The same during a real processing run: 200 text-layer PDFs read and filed,
// the model stand-in answering each call after a short wait so that the run
// is still committing documents while the backup is taken.
TEST_F(Sicherung, BackupDuringARealRunHoldsEveryDocumentCommittedBeforeIt) {
  quellumfang::OhneRuhezeit ruhe;  // the files were just written by the test itself
  const fs::path quelle = dir / "quelle";
  fs::create_directories(quelle);
  for (int i = 0; i < 200; ++i)
    test::pdf_mit_text(quelle / ("rechnung_" + std::to_string(i) + ".pdf"),
                       {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. RE-" + std::to_string(i),
                         "Rechnungsdatum: 05.03.2024", "Gesamtbetrag 119,00 EUR"}});
  test::FakeOllama modell;
  for (auto& m : test::FakeOllama::standard_models()) modell.add_model(m);
  test::FakeRule klasse;
  klasse.match_system = "You classify financial documents";
  klasse.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
  klasse.delay_ms = 50;
  modell.add_rule(klasse);
  test::FakeRule felder;
  felder.match_system = "You extract structured fields";
  felder.response = R"({"supplier": "Muster GmbH", "gross_amount": "119,00", "currency": "EUR"})";
  modell.add_rule(felder);
  modell.start();

  auto s = settings;
  s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
  s.datenschutz.set_fassung(1);
  s.processing.set_suggest_tags(false);
  config::save_settings(s);
  llm::ClientOptions o;
  o.base_url = modell.base_url();
  std::thread lauf([&] {
    auto c = db::connect(s);
    llm::OllamaClient client(o);
    pipeline::process(c, s, client, std::vector<fs::path>{quelle});
  });
  std::set<std::int64_t> vorher;
  for (int versuch = 0; vorher.size() < 20 && versuch < 3000; ++versuch) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vorher.clear();
    auto c = db::connect_readonly(settings.db_path());
    for (const auto& z : c.query("SELECT id FROM documents")) vorher.insert(z[0].as_int());
  }
  auto ordner = create_backup(*conn, settings);
  lauf.join();

  auto kopie = db::connect_readonly(ordner / "fendrel.sqlite");
  EXPECT_EQ(kopie.scalar("PRAGMA integrity_check").as_text(), "ok");
  std::set<std::int64_t> gesichert;
  for (const auto& z : kopie.query("SELECT id FROM documents")) gesichert.insert(z[0].as_int());
  EXPECT_GE(vorher.size(), 20u);
  EXPECT_TRUE(std::includes(gesichert.begin(), gesichert.end(), vorher.begin(), vorher.end()));
  EXPECT_LT(gesichert.size(), 200u) << "the run ended before the backup: nothing was shown";
  EXPECT_EQ(anzahl(*conn), 200);
}

TEST_F(Sicherung, RestoreRefusesUnusableBackupsWithTheirSentence) {
  auto id = beleg("a.pdf");
  auto gut = create_backup(*conn, settings).filename().string();
  auto basis = settings.backups_dir();
  struct Fall {
    std::string name;
    std::string erwartet;
  };
  fs::create_directory(basis / "fendrel-backup-leer");
  fs::create_directory(basis / "fendrel-backup-kaputt");
  util::write_atomic(basis / "fendrel-backup-kaputt" / "fendrel.sqlite", std::string(4096, 'x'));
  fs::create_directories(basis / "fendrel-backup-falsch");
  fs::copy_file(basis / gut / "fendrel.sqlite", basis / "fendrel-backup-falsch" / "fendrel.sqlite");
  util::write_atomic(basis / "fendrel-backup-falsch" / "manifest.json", R"({"datenbank_sha256": "00"})");
  std::vector<Fall> faelle = {
      {"..", "Diesen Stand gibt es nicht: .."},
      {".", "Diesen Stand gibt es nicht: ."},
      {"../../etc", "Diesen Stand gibt es nicht: ../../etc"},
      {gut + "/unter", "Diesen Stand gibt es nicht: " + gut + "/unter"},
      {"fendrel-backup-fehlt", "Diesen Stand gibt es nicht: fendrel-backup-fehlt"},
      {"fendrel-backup-leer", "Diesen Stand gibt es nicht: fendrel-backup-leer"},
      {"fendrel-backup-kaputt", "fendrel-backup-kaputt lässt sich nicht lesen, die Sicherung ist beschädigt."},
      {"fendrel-backup-falsch", "fendrel-backup-falsch ist beschädigt (Prüfsumme stimmt nicht)."},
  };
  for (const auto& f : faelle) {
    try {
      wiederherstellen_skript(settings.data_dir, settings, f.name, 1);
      ADD_FAILURE() << f.name << " accepted";
    } catch (const WiederherstellenFehler& e) {
      EXPECT_EQ(std::string(e.what()), f.erwartet) << f.name;
    }
  }
  // A document file gone, or reached through a link: refused with its stored path.
  fs::rename(settings.data_dir / "dokumente/a.pdf", settings.data_dir / "dokumente/woanders.pdf");
  fs::create_symlink(settings.data_dir / "dokumente/woanders.pdf", settings.data_dir / "dokumente/a.pdf");
  try {
    wiederherstellen_skript(settings.data_dir, settings, gut, 1);
    ADD_FAILURE() << "link accepted";
  } catch (const WiederherstellenFehler& e) {
    EXPECT_EQ(std::string(e.what()), "Die Datei fehlt am gespeicherten Ort: dokumente/a.pdf");
  }
  // Absolute stored paths belong to the user's folders and are not looked at.
  conn->execute("UPDATE documents SET stored_path = '/nirgends/a.pdf' WHERE id = ?", {id});
  conn->commit();
  auto zweite = create_backup(*conn, settings).filename().string();
  EXPECT_NO_THROW(wiederherstellen_skript(settings.data_dir, settings, zweite, 1));
}

TEST_F(Sicherung, ScriptsQuoteEveryPath) {
  beleg("a.pdf");
  auto name = create_backup(*conn, settings).filename().string();
  auto s = wiederherstellen_skript(settings.data_dir, settings, name, 4711, System::posix, fs::path("/Apps/it's.app"));
  EXPECT_EQ(s.endung, ".sh");
  EXPECT_EQ(s.text.rfind("#!/bin/bash\n", 0), 0u);
  EXPECT_NE(s.text.find("PID=4711\n"), std::string::npos);
  EXPECT_NE(s.text.find("nohup '/Apps/it'\\''s.app/Contents/MacOS/fendrel' >/dev/null 2>&1 &\n"), std::string::npos);
  const std::string schluss = "rm -f \"$0\"\nrmdir \"$(dirname \"$0\")\" 2>/dev/null || true\n";
  EXPECT_EQ(s.text.substr(s.text.size() - schluss.size()), schluss);
  auto w = wiederherstellen_skript(settings.data_dir, settings, name, 4711, System::windows);
  EXPECT_EQ(w.endung, ".cmd");
  EXPECT_EQ(w.text.rfind("@echo off\r\n", 0), 0u);
  EXPECT_NE(w.text.find("/FI \"PID eq 4711\""), std::string::npos);
  EXPECT_EQ(w.text.find("\r\n\n"), std::string::npos);
  EXPECT_EQ(w.text.find("FENDREL_DATA_DIR"), std::string::npos);  // no installed program
  // A batch file expands %NAME% even inside double quotes: a percent sign in
  // a path is doubled.
  auto p = wiederherstellen_skript(settings.data_dir, settings, name, 4711, System::windows, fs::path("C:/Apps/%PATH%"));
  EXPECT_NE(p.text.find("\"C:/Apps/%%PATH%%/fendrel.exe\""), std::string::npos) << p.text;
}

// The swap is killed after every line of the script; the next start must find
// either the old database or the restored one, whole, never a mix.
TEST_F(Sicherung, KilledSwapLeavesOldOrNewStateAndTheNextStartFinishesIt) {
  beleg("a.pdf");
  auto name = create_backup(*conn, settings).filename().string();  // one document
  util::write_atomic(settings.backups_dir() / name / "config.toml", "# aus der Sicherung\n");
  beleg("b.pdf");
  beleg("c.pdf");  // the current state: three documents, written through the WAL
  auto skript = skript_nach_dem_ende(name);
  conn.reset();

  std::vector<std::string> zeilen;
  std::istringstream in(skript.text);
  for (std::string z; std::getline(in, z);) zeilen.push_back(z);
  const auto original = util::read_file(settings.db_path());
  const auto wal = util::try_read_file(settings.db_path().string() + "-wal");
  int alt_gesehen = 0, neu_gesehen = 0;
  for (std::size_t k = 0; k <= zeilen.size(); ++k) {
    // Fresh current state for each cut.
    for (const char* e : {"", "-wal", "-shm"}) fs::remove(settings.db_path().string() + e);
    util::write_atomic(settings.db_path(), original);
    if (wal) util::write_atomic(settings.db_path().string() + "-wal", *wal);
    util::write_atomic(settings.data_dir / "config.toml", "[backup]\nkeep = 3\n");
    fs::remove_all(settings.data_dir / TAUSCH_ORDNER);

    std::string teil;
    for (std::size_t i = 0; i < k; ++i) {
      if (zeilen[i].find("rm -f \"$0\"") != std::string::npos) continue;  // keep the file for the next cut
      teil += zeilen[i] + "\n";
    }
    auto datei = dir.path() / "teil.sh";
    util::write_atomic(datei, teil);
    prozess::ausfuehren({"/bin/bash", datei.string()});

    wiederherstellung_fortsetzen(settings.data_dir);
    EXPECT_FALSE(fs::exists(settings.data_dir / TAUSCH_ORDNER)) << k;
    auto c = db::connect(settings);
    ASSERT_EQ(c.scalar("PRAGMA integrity_check").as_text(), "ok") << k;
    auto n = anzahl(c);
    auto cfg = util::read_file(settings.data_dir / "config.toml");
    if (n == 3) {
      ++alt_gesehen;
      EXPECT_EQ(cfg, "[backup]\nkeep = 3\n") << k;
    } else {
      ++neu_gesehen;
      EXPECT_EQ(n, 1) << k;
      EXPECT_EQ(cfg, "# aus der Sicherung\n") << k;
    }
  }
  EXPECT_GE(alt_gesehen, 8);
  EXPECT_GE(neu_gesehen, 3);
}

TEST_F(Sicherung, WholeScriptRestoresAndSidecarsAreRewrittenOnce) {
  auto a = beleg("a.pdf");
  auto name = create_backup(*conn, settings).filename().string();
  beleg("b.pdf");
  auto skript = skript_nach_dem_ende(name);
  conn.reset();
  auto datei = dir.path() / "ganz.sh";
  util::write_atomic(datei, skript.text);
  auto r = prozess::ausfuehren({"/bin/bash", datei.string()});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_FALSE(fs::exists(datei));  // the script deletes itself
  EXPECT_TRUE(wiederherstellung_fortsetzen(settings.data_dir));
  auto c = db::connect(settings);
  EXPECT_EQ(anzahl(c), 1);

  EXPECT_FALSE(begleitdateien_nachziehen(c, settings));
  util::write_atomic(settings.data_dir / BEGLEITDATEIEN_VERMERK, name + "\n");
  EXPECT_EQ(begleitdateien_nachziehen(c, settings), 1);
  EXPECT_FALSE(fs::exists(settings.data_dir / BEGLEITDATEIEN_VERMERK));
  (void)a;
}

// After a restore the sidecars hold the restored state byte for byte (they
// are derived from the database without a time stamp): a tag given after
// the backup is gone from them, so a rebuild from the store cannot bring it
// back.
TEST_F(Sicherung, ARestoreRewritesTheSidecarsToTheRestoredState) {
  const auto a = beleg("a.pdf", "%PDF a");
  const auto b = beleg("b.pdf", "%PDF b");
  db::attach_tag(*conn, a, db::upsert_tag(*conn, "vor der Sicherung"));
  sidecar::update_sidecars(*conn, settings, {a, b});
  const auto md_a = filing::sidecar_pfade(settings, "dokumente/a.pdf").first;
  const auto md_b = filing::sidecar_pfade(settings, "dokumente/b.pdf").first;
  const auto stand_a = util::read_file(md_a), stand_b = util::read_file(md_b);
  auto name = create_backup(*conn, settings).filename().string();
  db::attach_tag(*conn, a, db::upsert_tag(*conn, "danach"));
  db::attach_tag(*conn, b, db::upsert_tag(*conn, "danach"));
  sidecar::update_sidecars(*conn, settings, {a, b});
  ASSERT_NE(util::read_file(md_a), stand_a);  // the later state is on disk
  ASSERT_NE(util::read_file(md_b).find("danach"), std::string::npos);

  auto skript = skript_nach_dem_ende(name);
  conn.reset();
  auto datei = dir.path() / "ganz.sh";
  util::write_atomic(datei, skript.text);
  ASSERT_EQ(prozess::ausfuehren({"/bin/bash", datei.string()}).returncode, 0);
  ASSERT_TRUE(wiederherstellung_fortsetzen(settings.data_dir));
  util::write_atomic(settings.data_dir / BEGLEITDATEIEN_VERMERK, name + "\n");
  auto c = db::connect(settings);
  EXPECT_EQ(begleitdateien_nachziehen(c, settings), 2);
  EXPECT_EQ(util::read_file(md_a), stand_a);
  EXPECT_EQ(util::read_file(md_b), stand_b);
}

// A restore of a backup whose number rows equal what the device store
// counts (nothing was issued since) still blocks issuing: the restore start
// marks the store, and only a new circle lifts the block.
TEST_F(Sicherung, RestoreStartBlocksIssuingUntilANewCircle) {
  namespace nummern = rechnungen::nummern;
  test::TempDir speicher;
  test::Umgebungsvariable ort("FENDREL_GERAETESPEICHER", speicher.path().string());
  beleg("a.pdf");
  nummern::einrichten(*conn);
  const std::string vorlage = "RE-{jahr}-{nummer:06}";
  EXPECT_EQ(nummern::vergeben(*conn, vorlage, 2026, std::nullopt), "RE-2026-000001");
  conn->commit();
  const auto name = create_backup(*conn, settings).filename().string();
  EXPECT_NO_THROW(nummern::pruefe(*conn));

  const auto skript = wiederherstellen_starten(*conn, settings.data_dir, settings, name,
                                               std::chrono::milliseconds(0), [] {});
  std::error_code ec;
  fs::remove(skript.skript, ec);  // the swap itself is another test's; this one keeps the data in place
  EXPECT_EQ(test::fehlertext([&] { nummern::vergeben(*conn, vorlage, 2026, std::nullopt); }),
            "Nach einer Rücksicherung braucht es einen neuen Nummernkreis.");
  EXPECT_TRUE(nummern::sperre_durch_ruecksicherung(*conn));
  const auto kreis = nummern::neuer_kreis(*conn, "Rücksicherung");
  EXPECT_EQ(nummern::vergeben(*conn, "{kreis}-" + vorlage, 2026, std::nullopt), kreis + "-RE-2026-000001");
}

// While one restore runs (its start ends the program), a second one is
// refused with its sentence; a start that failed holds nothing up.
TEST_F(Sicherung, ASecondRestoreIsRefusedWhileOneRuns) {
  test::TempDir speicher;
  test::Umgebungsvariable ort("FENDREL_GERAETESPEICHER", speicher.path().string());
  beleg("a.pdf");
  const auto name = create_backup(*conn, settings).filename().string();
  auto starten = [&](const std::string& n) {
    auto g = wiederherstellen_starten(*conn, settings.data_dir, settings, n, std::chrono::milliseconds(0), [] {});
    std::error_code ec;
    fs::remove(g.skript, ec);  // the swap itself is another test's
  };
  EXPECT_NE(test::fehlertext([&] { starten("fendrel-backup-gibt-es-nicht"); }), "");
  EXPECT_NO_THROW(starten(name));
  EXPECT_EQ(test::fehlertext([&] { starten(name); }),
            "Eine Wiederherstellung läuft schon; eine zweite kann erst nach dem Neustart beginnen.");
  EXPECT_THROW(starten(name), WiederherstellenFehler);
}

// A correction renamed a file after the backup: the restore finds it by its
// hash where the current database keeps it, says so, and the restored
// database points there; the backup itself stays as written.
TEST_F(Sicherung, RestoreFindsARenamedFileByItsHash) {
  const std::string inhalt = "%PDF umbenannt";
  fs::create_directories(settings.data_dir / "dokumente/Eingang");
  util::write_atomic(settings.data_dir / "dokumente/Eingang/alt.pdf", inhalt);
  db::register_document(*conn, util::sha256_hex(inhalt), "alt.pdf", "dokumente/Eingang/alt.pdf", "/q/alt.pdf",
                        static_cast<std::int64_t>(inhalt.size()), "2025-01-01T00:00:00");
  conn->commit();
  beleg("b.pdf");
  auto name = create_backup(*conn, settings).filename().string();
  const auto digest_backup = util::sha256_file_hex(settings.backups_dir() / name / "fendrel.sqlite");
  fs::create_directories(settings.data_dir / "dokumente/2025");
  fs::rename(settings.data_dir / "dokumente/Eingang/alt.pdf", settings.data_dir / "dokumente/2025/neu.pdf");
  conn->execute("UPDATE documents SET stored_path = 'dokumente/2025/neu.pdf', file_name = 'neu.pdf' "
                "WHERE stored_path = 'dokumente/Eingang/alt.pdf'");
  conn->commit();

  auto skript = skript_nach_dem_ende(name);
  ASSERT_EQ(skript.umbenannt.size(), 1u);
  EXPECT_EQ(skript.umbenannt[0], std::make_pair(std::string("dokumente/Eingang/alt.pdf"),
                                                std::string("dokumente/2025/neu.pdf")));
  conn.reset();
  auto datei = dir.path() / "ganz.sh";
  util::write_atomic(datei, skript.text);
  auto r = prozess::ausfuehren({"/bin/bash", datei.string()});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  wiederherstellung_fortsetzen(settings.data_dir);
  auto c = db::connect(settings);
  EXPECT_EQ(c.scalar("SELECT stored_path FROM documents WHERE sha256 = ?", {util::sha256_hex(inhalt)}).as_text(),
            "dokumente/2025/neu.pdf");
  EXPECT_EQ(anzahl(c), 2);
  EXPECT_EQ(util::sha256_file_hex(settings.backups_dir() / name / "fendrel.sqlite"), digest_backup);
  EXPECT_FALSE(fs::exists(settings.db_path().parent_path() / "fendrel.sqlite.einspielen"));

  // A file whose bytes changed is no rename: still refused with its path.
  util::write_atomic(settings.data_dir / "dokumente/2025/neu.pdf", "%PDF anders");
  c.execute("UPDATE documents SET stored_path = 'dokumente/2025/neu2.pdf' WHERE file_name = 'neu.pdf'");
  c.commit();
  fs::rename(settings.data_dir / "dokumente/2025/neu.pdf", settings.data_dir / "dokumente/2025/neu2.pdf");
  try {
    wiederherstellen_skript(settings.data_dir, settings, name, 1);
    ADD_FAILURE() << "changed file accepted";
  } catch (const WiederherstellenFehler& e) {
    EXPECT_EQ(std::string(e.what()), "Die Datei fehlt am gespeicherten Ort: dokumente/Eingang/alt.pdf");
  }
}

// The real program killed while it writes backups: what it left is never
// listed, never pushes a good backup out of the rotation and is never
// restored; the next backup clears it away.
TEST_F(Sicherung, KilledBackupsAreNeitherListedNorRotatedNorRestored) {
  settings.backup.set_keep(3);
  const std::string text(16384, 'x');
  {
    db::Transaktion t(*conn);
    for (int i = 0; i < 1500; ++i) {
      auto id = db::register_document(*conn, util::sha256_hex("gross" + std::to_string(i)), "g.pdf",
                                      "dokumente/g" + std::to_string(i) + ".pdf", "/q/g.pdf", 6, "2025-01-01T00:00:00");
      conn->execute("UPDATE documents SET ocr_text = ? WHERE id = ?", {text + std::to_string(i), id});
    }
    t.commit();
  }
  conn->execute("UPDATE documents SET stored_path = '/nirgends/' || id || '.pdf'");
  conn->commit();
  const auto gut = create_backup(*conn, settings);

  test::TempDir home;
  const char* b = std::getenv("FENDREL_TEST_BINARY_DIR");
  const std::string programm = (fs::path(b ? b : FENDREL_TEST_BINARY_DIR) / "fendrel").string();
  prozess::Optionen o{std::nullopt, prozess::Ausgabe::verwerfen, prozess::Ausgabe::verwerfen, std::nullopt};
  o.umgebung = {"FENDREL_DATA_DIR=" + dir.path().string(), "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                "HOME=" + home.path().string()};
  // One whole run first: how long a backup takes here decides when to kill.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(prozess::starten({programm, "backup"}, o).warten(std::chrono::minutes(2)), 0);
  const auto dauer = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 zufall(48);
  int getoetet = 0;
  for (int runde = 0; runde < 20; ++runde) {
    auto kind = prozess::starten({programm, "backup"}, o);
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(dauer.count() / 4, dauer.count())(zufall)));
    if (!kind.abfragen()) {
      kind.toeten();
      ++getoetet;
    }
    kind.warten(std::chrono::minutes(1));
  }
  EXPECT_GT(getoetet, 0);

  const auto liste = list_backups(settings);
  ASSERT_FALSE(liste.empty());
  // Each run killed after its backup became whole but before it rotated
  // leaves one whole backup more than `keep` (rotating before the rename
  // would instead leave fewer good ones than `keep` after such a kill); the
  // next backup that finishes rotates them away (checked below).
  EXPECT_LE(liste.size(), 3u + static_cast<std::size_t>(getoetet));
  for (const auto& e : liste) {
    EXPECT_TRUE(e.manifest.contains("datenbank_sha256")) << e.path;
    EXPECT_NO_THROW(wiederherstellen_skript(settings.data_dir, settings, e.path.filename().string(), 1)) << e.path;
    auto kopie = db::connect_readonly(e.path / "fendrel.sqlite");
    EXPECT_EQ(anzahl(kopie), 1500) << e.path;
  }
  // Whatever a kill left lies under a name no listing takes; a backup of a
  // later run clears it, while whole backups stay the newest `keep`.
  create_backup(*conn, settings);
  int reste = 0, ganze = 0;
  for (const auto& e : fs::directory_iterator(settings.backups_dir())) {
    if (vollstaendig(e.path())) ++ganze;
    else ++reste;
  }
  EXPECT_EQ(reste, 0);
  EXPECT_EQ(ganze, 3);

  // A folder of the earlier kind, under the final name without its
  // manifest and with its database empty, is refused by name.
  const auto alt = settings.backups_dir() / "fendrel-backup-20200101-000000";
  fs::create_directories(alt);
  { db::connect(alt / "fendrel.sqlite").execute("PRAGMA user_version = 1"); }
  EXPECT_EQ(list_backups(settings).size(), 3u);
  try {
    wiederherstellen_skript(settings.data_dir, settings, alt.filename().string(), 1);
    ADD_FAILURE() << "an unfinished backup was accepted";
  } catch (const WiederherstellenFehler& e) {
    EXPECT_EQ(std::string(e.what()), "fendrel-backup-20200101-000000 ist beschädigt (die Datenbank darin ist leer).");
  }
  (void)gut;
}

// The restore script lies in a folder of its own that only we can enter;
// a name laid beforehand in the shared temporary folder is not used.
TEST_F(Sicherung, ScriptGoesIntoAPrivateTemporaryFolder) {
  test::TempDir tmp;
  const char* vorher = std::getenv("TMPDIR");
  const std::string alt = vorher ? vorher : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  fs::create_symlink(dir / "fremd.sh", tmp / "fendrel-wiederherstellen.sh");
  fs::path a, b;
  a = skript_ablegen({"echo eins\n", ".sh", {}});
  b = skript_ablegen({"echo zwei\n", ".sh", {}});
  if (vorher) ::setenv("TMPDIR", alt.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_NE(a.parent_path(), b.parent_path());
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path().parent_path(), tmp.path());
    EXPECT_EQ(p.parent_path().filename().string().rfind("fendrel-wiederherstellen-", 0), 0u) << p;
    EXPECT_EQ(fs::status(p.parent_path()).permissions(), fs::perms::owner_all) << p;
    EXPECT_EQ(fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
  EXPECT_EQ(util::read_file(b), "echo zwei\n");
  EXPECT_FALSE(fs::exists(dir / "fremd.sh"));
}

TEST_F(Sicherung, FullDiskLeavesNoFolderAndSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  auto klein = dir.path() / "klein";
  fs::create_directories(klein);
  if (prozess::ausfuehren({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", klein.string()}).returncode != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  for (int i = 0; i < 400; ++i) beleg("gross" + std::to_string(i) + ".pdf", std::string(200, 'x'));
  settings.backup.set_target_dir(klein.string());
  try {
    create_backup(*conn, settings);
    ADD_FAILURE() << "no error on a full disk";
  } catch (const SicherungFehler& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Kein Speicherplatz mehr frei, die Sicherung wurde nicht angelegt.", 0), 0u);
  }
  EXPECT_TRUE(fs::is_empty(klein));
  prozess::ausfuehren({"umount", klein.string()});
}

}  // namespace
}  // namespace fendrel::backup
