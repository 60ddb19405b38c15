// The invoice page's state over 2,000 issued invoices: GET /api/rechnungen
// on a live server. BM_Rechnungsseite reads an unchanged register (its rows
// kept for the data state, already written, each profile's checks and next
// numbers made anew); BM_RechnungsseiteNachAenderung changes a draft before
// each read, so every read reads the register's short columns and the
// payment facts of every invoice again, and writes the draft's row anew
// (issued rows whose inputs are unchanged keep their text; their frozen
// states are not read again). BM_Stellen issues a saved draft through
// POST /api/rechnungen/{id}/stellen on the same register (number, frozen
// state, PDF/A-3 with the program's renderer, the page's state in the
// answer). p50 and p95 of the answer time are reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/run/rechnungsdienste.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"
#include "support/rechnung_abbild.hpp"
#include "support/stellen_muster.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

using namespace fendrel;
using Uhr = std::chrono::steady_clock;

namespace {

constexpr int RECHNUNGEN = 2000;

// A data folder with 2,000 issued invoices, made once per program run.
struct Bestand {
  test::TempDir dir;
  test::Umgebungsvariable speicher{"FENDREL_GERAETESPEICHER", (dir.path() / "geraet").string()};
  std::filesystem::path dd = dir.path() / "daten";

  Bestand() {
    auto s = test::stellen_einstellungen(dd);
    s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    s.datenschutz.set_fassung(1);
    s.ensure_dirs();
    config::save_settings(s);
    auto conn = db::connect(s.db_path());
    migrationsdienste::migrate(conn);
    rechnungen::nummern::einrichten(conn);
    const auto dienste = rechnungsdienste::standard(s, test::abbild);
    for (int i = 0; i < RECHNUNGEN; ++i) {
      const std::string daten = test::entwurf_json("Kunde " + std::to_string(i % 150), 1 + i % 4);
      const auto id = rechnungen::ablage::entwurf_anlegen(conn, "b" + std::to_string(i), daten, "rechnung", "standard");
      rechnungen::ausstellen::stellen(conn, s, id, dienste, std::nullopt,
                                      rechnungen::ablage::entwurfsbasis(daten, "rechnung", "standard"));
    }
    entwurf = rechnungen::ablage::entwurf_anlegen(conn, "offen", test::entwurf_json("Entwurf"), "rechnung", "standard");
  }
  std::int64_t entwurf = 0;
};

// The one stock of the program run, shared by every benchmark.
Bestand& bestand_einmal() {
  static Bestand b;
  return b;
}

double quantil(std::vector<double> werte, double q) {
  std::sort(werte.begin(), werte.end());
  return werte[static_cast<std::size_t>(q * static_cast<double>(werte.size() - 1))];
}

}  // namespace

// `vorher` runs before each timed read.
static void messen(benchmark::State& state, const std::function<void(Bestand&)>& vorher) {
  auto& bestand = bestand_einmal();
  auto app = web::create_app(bestand.dd, web::Ordner{bestand.dd / "static", bestand.dd / "lizenzen"});
  web::HttpServer server([&](web::Request& q) { return app->bearbeiten(q); });
  if (!server.binden("127.0.0.1", 0)) throw std::runtime_error("binden");
  std::thread faden([&] { server.bedienen(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/rechnungen";
  std::vector<double> zeiten;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (vorher) vorher(bestand);
    state.ResumeTiming();
    const auto t0 = Uhr::now();
    const auto r = test::http_get(url);
    zeiten.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - t0).count());
    if (r.status != 200) throw std::runtime_error("status " + std::to_string(r.status));
    bytes = r.body.size();
  }
  server.stoppen();
  faden.join();
  state.counters["p50_ms"] = quantil(zeiten, 0.50);
  state.counters["p95_ms"] = quantil(zeiten, 0.95);
  state.counters["kib"] = static_cast<double>(bytes) / 1024.0;
  state.SetLabel(std::to_string(RECHNUNGEN) + " gestellte Rechnungen");
}

static void BM_Rechnungsseite(benchmark::State& state) { messen(state, {}); }
BENCHMARK(BM_Rechnungsseite)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_RechnungsseiteNachAenderung(benchmark::State& state) {
  int n = 0;
  messen(state, [&](Bestand& b) {
    auto s = config::load_settings(b.dd);
    auto conn = db::connect(s.db_path());
    rechnungen::ablage::entwurf_aendern(conn, b.entwurf, test::entwurf_json("Entwurf " + std::to_string(++n)));
  });
}
BENCHMARK(BM_RechnungsseiteNachAenderung)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// One draft saved (untimed) and issued per iteration; the register grows by
// one issued invoice each time.
static void BM_Stellen(benchmark::State& state) {
  auto& bestand = bestand_einmal();
  auto app = web::create_app(bestand.dd, web::Ordner{bestand.dd / "static", bestand.dd / "lizenzen"});
  web::HttpServer server([&](web::Request& q) { return app->bearbeiten(q); });
  if (!server.binden("127.0.0.1", 0)) throw std::runtime_error("binden");
  std::thread faden([&] { server.bedienen(); });
  const std::string basis = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/rechnungen/";
  // the answer's status is checked; only the draft's answer is read
  auto post = [&](const std::string& url, const util::Json& body, bool lesen = true) {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url;
    a.body = body.dump();
    a.headers = {"Content-Type: application/json"};
    const auto r = test::http(a);
    if (r.status != 200) throw std::runtime_error(url + ": " + std::to_string(r.status) + " " + r.body);
    return lesen ? util::Json::parse(r.body) : util::Json();
  };
  std::vector<double> zeiten;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto entwurf = util::Json::parse(test::entwurf_json("Kunde " + std::to_string(++n), 3));
    const auto e =
        post(basis + "entwurf", {{"kennung", "stellen-" + std::to_string(n)}, {"art", "rechnung"}, {"entwurf", entwurf}});
    const std::string url = basis + std::to_string(e["id"].get<std::int64_t>()) + "/stellen";
    state.ResumeTiming();
    const auto t0 = Uhr::now();
    post(url, {{"basis", e["basis"]}}, false);
    zeiten.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - t0).count());
  }
  server.stoppen();
  faden.join();
  state.counters["p50_ms"] = quantil(zeiten, 0.50);
  state.counters["p95_ms"] = quantil(zeiten, 0.95);
  state.SetLabel(std::to_string(RECHNUNGEN) + " gestellte Rechnungen");
}
BENCHMARK(BM_Stellen)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
