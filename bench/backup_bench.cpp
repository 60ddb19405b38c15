// Backup and restore of a stock of 100,000 documents, beside SQLite's own
// command-line backup of the same file (`sqlite3 DB ".backup OUT"`).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "fendrel/core/prozess.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;
namespace fs = std::filesystem;

// Three benchmarks share one generated stock in a temporary directory, built on first use and kept
// until the program ends. The first times a backup made through the program, the second the
// sqlite3 command line on the same database file, and the third takes one backup up front and then
// times restoring it again and again. The copies made by the first two are deleted with the clock
// paused, so removing them does not count.
struct Bestand {
  test::TempDir dir;
  config::Settings settings;
  Bestand() {
    settings.data_dir = dir / "daten";
    settings.ensure_dirs();
    auto c = db::connect(settings);
    fendrel::migrationsdienste::migrate(c);
    // The fixed seed yields the same texts on every run, which keeps results comparable.
    std::mt19937 zufall(7);
    // One transaction spans all the inserts; otherwise SQLite would commit each row on its own.
    c.begin();
    auto dok = c.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
        "ocr_text) VALUES (?, ?, ?, ?, ?, 1000, '2024-01-01', 'PROCESSED', ?)");
    for (int i = 1; i <= 100000; ++i) {
      // One random letter repeated 600 times, so the texts alone come to about 60 MB.
      std::string text(600, 'a' + static_cast<char>(zufall() % 26));
      dok.reset();
      // Absolute stored paths: the restore leaves files of the user's folders alone.
      dok.bind_all({i, "sha" + std::to_string(i), "b.pdf", "/quelle/b" + std::to_string(i) + ".pdf", "/quelle/b.pdf",
                    text});
      while (dok.step()) {
      }
    }
    c.commit();
  }
};

Bestand& bestand() {
  static auto b = std::make_unique<Bestand>();
  return *b;
}

void Sicherung(benchmark::State& state) {
  auto& b = bestand();
  auto c = db::connect(b.settings);
  for (auto _ : state) {
    auto ordner = backup::create_backup(c, b.settings);
    state.PauseTiming();
    fs::remove_all(ordner);
    state.ResumeTiming();
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(b.settings.db_path())) / 1e6;
}
BENCHMARK(Sicherung)->Unit(benchmark::kMillisecond)->Iterations(3);

void SqliteKommandozeile(benchmark::State& state) {
  auto& b = bestand();
  auto ziel = b.dir / "kopie.sqlite";
  for (auto _ : state) {
    // The inner quotes are for sqlite3, which splits the dot command into words itself.
    prozess::ausfuehren({"sqlite3", b.settings.db_path().string(), ".backup '" + ziel.string() + "'"});
    state.PauseTiming();
    fs::remove(ziel);
    state.ResumeTiming();
  }
}
BENCHMARK(SqliteKommandozeile)->Unit(benchmark::kMillisecond)->Iterations(3);

// Verification of the chosen backup and the swap script, as the restore runs them.
void Wiederherstellung(benchmark::State& state) {
  auto& b = bestand();
  std::string name;
  {
    auto c = db::connect(b.settings);
    name = backup::create_backup(c, b.settings).filename().string();
  }
  for (auto _ : state) {
    // The child exits at once and is reaped, so the script is handed the number of a process that
    // has already ended. _exit keeps the child from running the benchmark's own exit handlers.
    pid_t tot = ::fork();
    if (tot == 0) ::_exit(0);
    ::waitpid(tot, nullptr, 0);
    auto skript = backup::wiederherstellen_skript(b.settings.data_dir, b.settings, name, tot);
    auto pfad = b.dir / "w.sh";
    util::write_atomic(pfad, skript.text);
    prozess::ausfuehren({"/bin/bash", pfad.string()});
    backup::wiederherstellung_fortsetzen(b.settings.data_dir);
  }
}
BENCHMARK(Wiederherstellung)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
