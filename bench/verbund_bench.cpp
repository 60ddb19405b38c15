// Pulling 2,000 documents of 200 kB from a partner: a live TLS server of the
// real application over one data folder, and a fresh guest folder per
// iteration that runs the pull run against it (pinned TLS, one document per
// call, each registered as the rebuild from the store does). Reports
// documents per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/federation/verbund_lauf.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

// Measures how fast a new guest folder takes over all documents of a host that serves them over
// TLS on the loopback address. The host is built once: it fills its store and database, then
// serves from its own thread until the process ends. Each iteration prepares an empty guest with
// the clock stopped, gives it the host's secret, PEM file and address, and times the pull alone.
constexpr int kBelege = 2000;
constexpr std::size_t kGroesse = 200 * 1024;

// The server's handler uses app through this, so the object must stay where it was built, and app
// is declared first in order to outlive the server.
struct Gastgeber {
  test::TempDir dir;
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;
  std::thread faden;
  Gastgeber() {
    ::setenv("FENDREL_MASTER_PASSWORD", "bench-hauptpasswort", 1);
    netz::erzeuge(dir.path());
    auto settings = config::load_settings(dir.path());
    settings.ensure_dirs();
    {
      // The inner block closes this connection before the application is created on the same
      // folder.
      auto conn = db::connect(settings.db_path());
      migrationsdienste::migrate(conn);
      std::mt19937_64 rng(62);
      std::string inhalt(kGroesse, '\0');
      // Puts a PDF header of nine bytes in front. The random fill starts at 16 and leaves it
      // intact; the bytes between stay zero.
      std::memcpy(inhalt.data(), "%PDF-1.4\n", 9);
      db::Transaktion tx(conn);
      for (int i = 0; i < kBelege; ++i) {
        for (std::size_t k = 16; k + 8 <= inhalt.size(); k += 8) {
          auto v = rng();
          std::memcpy(&inhalt[k], &v, 8);
        }
        const auto name = "beleg-" + std::to_string(i) + ".pdf";
        // Hashed after the fill, since the one buffer is overwritten for each document and the
        // hash must belong to the bytes stored next.
        const auto sha = util::sha256_hex(inhalt);
        auto g = store::store_bytes(dir.path(), inhalt, name, sha);
        db::register_document(conn, sha, name, g.stored_path, name, static_cast<std::int64_t>(inhalt.size()),
                              "2026-01-01T00:00:00");
      }
      tx.commit();
    }
    verbund::geheimnis(dir.path());
    app = web::create_app(dir.path(), web::Ordner{dir / "static", dir / "lizenzen"});
    web::HttpServer::Optionen opt;
    opt.tls_zertifikat = dir / "fendrel-zertifikat.pem";
    opt.tls_schluessel = dir / "fendrel-zertifikat.schluessel";
    server = std::make_unique<web::HttpServer>([this](web::Request& q) { return app->bearbeiten(q); }, opt);
    // Port 0 lets the system choose a free port, which the benchmark reads back later. Throwing
    // here is still before the thread starts, so no running thread is left behind.
    if (!server->binden("127.0.0.1", 0)) throw std::runtime_error("port");
    faden = std::thread([this] { server->bedienen(); });
  }
  ~Gastgeber() {
    // Stopping comes first: join waits for bedienen to return, and destroying a thread that was
    // not joined would end the program.
    server->stoppen();
    faden.join();
  }
};

void BM_VerbundAbgleich(benchmark::State& state) {
  static Gastgeber host;
  const auto host_id = verbund::selbst(host.dir.path()).kennung;
  const auto adresse = "https://127.0.0.1:" + std::to_string(host.server->port());
  int uebernommen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the guest folder can be dropped at the end of the pass while the
    // clock is stopped.
    auto gast = std::make_unique<test::TempDir>();
    auto settings = config::load_settings(gast->path());
    settings.ensure_dirs();
    auto conn = db::connect(settings.db_path());
    migrationsdienste::migrate(conn);
    verbund::setze_geheimnis(gast->path(), verbund::geheimnis(host.dir.path()));
    verbund::merke_stelle(gast->path(), host_id, util::read_file(host.dir / "fendrel-stelle.pem"), std::nullopt);
    verbund::merke_geraet(conn, host_id, "Gastgeber", adresse);
    state.ResumeTiming();
    auto bilanz = verbund_lauf::gleiche_ab_mit_allen(conn, settings, verdrahtung::verbunddienste());
    // The guest knows one partner, so its result is the first entry; at() throws if the list is
    // empty.
    uebernommen = bilanz.at(0).uebernommen;
    state.PauseTiming();
    gast.reset();
    state.ResumeTiming();
  }
  // A pull that took over fewer documents is reported as an error, since its rate would be
  // calculated from the full 2,000.
  if (uebernommen != kBelege) state.SkipWithError("not every document was taken over");
  state.SetItemsProcessed(state.iterations() * kBelege);
  state.counters["belege_pro_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBelege), benchmark::Counter::kIsRate);
}
// The host works on another thread, so wall time is the measure that covers both sides.
BENCHMARK(BM_VerbundAbgleich)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
