// The desktop start on a migrated stock of 100,000 documents: the time from
// starting the program to the first answer of /gesundheit, and the resident
// memory of the serving program at idle one second later. Beside it the
// short commands, each from start to exit: `--version`, `status` on the same
// stock, and `sqlite3 --version` and `sqlite3 :memory: .version` as the floor
// a small program reaches on this machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/core/prozess.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace fendrel;

constexpr int ANZAHL = 100000;

struct Bestand {
  test::TempDir dir;
  Bestand() {
    fs::create_directories(dir / "database");
    auto conn = db::connect(dir / "database" / "fendrel.sqlite");
    fendrel::migrationsdienste::migrate(conn, 73);
    conn.begin();
    auto dok = conn.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
        "VALUES (?, ?, ?, ?, '/q', 1000, '2024-01-01', ?)");
    auto ext = conn.prepare(
        "INSERT INTO extractions (id, document_id, document_type, confidence, supplier, gross_amount_cents) "
        "VALUES (?, ?, 'INCOMING_INVOICE', 0.9, 'Muster GmbH', ?)");
    const char* status[] = {"PROCESSED", "PROCESSED", "NEEDS_REVIEW", "PENDING", "FAILED"};
    for (int i = 1; i <= ANZAHL; ++i) {
      std::string name = "beleg_" + std::to_string(i) + ".pdf";
      dok.reset();
      dok.bind_all({i, "sha" + std::to_string(i), name, "2024/" + name, status[i % 5]});
      while (dok.step()) {
      }
      ext.reset();
      ext.bind_all({i, i, i % 50000});
      while (ext.step()) {
      }
    }
    conn.commit();
    fendrel::migrationsdienste::migrate(conn);
    util::write_atomic(dir / "config.toml", "[netz]\nport = " + std::to_string(starter::freier_port(0)) +
                                                "\n\n[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n");
  }
};

// The stock, built once, and the program pointed at it.
const Bestand& bestand() {
  static Bestand b;
  ::setenv("FENDREL_DATA_DIR", b.dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (b.dir / "cfg").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  return b;
}

std::string programm() { return (fs::path(FENDREL_TEST_BINARY_DIR) / "fendrel").string(); }

long rss_kb(pid_t pid) {
  auto status = util::try_read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  auto i = status->find("VmRSS:");
  return i == std::string::npos ? 0 : std::atol(status->c_str() + i + 6);
}

void BM_StartBisGesundheit(benchmark::State& state) {
  const auto& stock = bestand();
  double rss_summe = 0;
  for (auto _ : state) {
    auto beginn = std::chrono::steady_clock::now();
    auto p = prozess::starten({programm(), "--leise"});
    while (true) {
      // The program writes its mark once its server is configured; it
      // answers once the lifespan has checked the database.
      auto mark = starter::marke(stock.dir.path());
      if (mark && (*mark)["pid"] == p.pid() &&
          starter::probe("http://127.0.0.1:" + std::to_string((*mark)["port"].get<int>()) + "/", 0.5))
        break;
      if (p.abfragen()) {
        state.SkipWithError("Programm endete beim Start");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_summe += static_cast<double>(rss_kb(p.pid()));
    p.beenden();
    p.warten(std::chrono::seconds(60));
  }
  state.counters["rss_leerlauf_MB"] = rss_summe / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartBisGesundheit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The document list the page asks for first, right after the started
// program answered its first request (the time of that one list request).
void BM_ErsteListeNachStart(benchmark::State& state) {
  const auto& stock = bestand();
  for (auto _ : state) {
    auto p = prozess::starten({programm(), "--leise"});
    std::string basis;
    while (true) {
      auto mark = starter::marke(stock.dir.path());
      if (mark && (*mark)["pid"] == p.pid()) {
        basis = "http://127.0.0.1:" + std::to_string((*mark)["port"].get<int>());
        if (starter::probe(basis + "/", 0.5)) break;
      }
      if (p.abfragen()) {
        state.SkipWithError("Programm endete beim Start");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto beginn = std::chrono::steady_clock::now();
    const auto a = test::http_get(basis + "/api/belege");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count());
    p.beenden();
    p.warten(std::chrono::seconds(60));
    if (a.status != 200) {
      state.SkipWithError(("status " + std::to_string(a.status)).c_str());
      return;
    }
  }
}
BENCHMARK(BM_ErsteListeNachStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One run from start to exit, output discarded. Started and waited for
// here, blocking: the program's own waiting polls at growing pauses, which
// rounds a run of a few milliseconds up to the next pause and hid most of a
// difference between two builds.
void befehl(benchmark::State& state, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError((argv[0] + " endete mit einem Fehler").c_str());
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_Version(benchmark::State& state) { befehl(state, {programm(), "--version"}); }
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)->ReportAggregatesOnly(true);

void BM_Status(benchmark::State& state) {
  bestand();
  befehl(state, {programm(), "status"});
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)->ReportAggregatesOnly(true);

void BM_Sqlite3Version(benchmark::State& state) { befehl(state, {"sqlite3", "--version"}); }
BENCHMARK(BM_Sqlite3Version)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)->ReportAggregatesOnly(true);

// The yardstick of `--version`: sqlite3 opening an in-memory database and
// answering a dot command.
void BM_Sqlite3SpeicherVersion(benchmark::State& state) { befehl(state, {"sqlite3", ":memory:", ".version"}); }
BENCHMARK(BM_Sqlite3SpeicherVersion)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)->ReportAggregatesOnly(true);

}  // namespace
