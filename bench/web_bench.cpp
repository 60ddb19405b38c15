// The change stamp under load: 64 clients polling /api/datenstand on
// loopback; requests per second and the 99th percentile as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

using namespace fendrel;

static void BM_Datenstand64(benchmark::State& state) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  auto app = web::create_app(dir.path(), web::Ordner{dir / "static", dir / "lizenzen"});
  web::HttpServer server([&](web::Request& q) { return app->bearbeiten(q); });
  server.binden("127.0.0.1", 0);
  std::thread faden([&] { server.bedienen(); });
  const auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/datenstand";
  constexpr int KLIENTEN = 64, JE = 100;
  for (auto _ : state) {
    std::vector<std::vector<double>> zeiten(KLIENTEN);
    std::vector<std::thread> klienten;
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < KLIENTEN; ++k)
      klienten.emplace_back([&, k] {
        for (int i = 0; i < JE; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          test::http_get(url);
          zeiten[k].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    for (auto& t : klienten) t.join();
    double sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> alle;
    for (auto& z : zeiten) alle.insert(alle.end(), z.begin(), z.end());
    std::sort(alle.begin(), alle.end());
    state.counters["req_per_s"] = KLIENTEN * JE / sekunden;
    state.counters["p99_ms"] = alle[alle.size() * 99 / 100];
  }
  server.stoppen();
  faden.join();
}
BENCHMARK(BM_Datenstand64)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
