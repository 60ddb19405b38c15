// The web API under load on loopback, with clients that keep their
// connection open as browsers do: the change stamp polled by 64 clients,
// the document list of 10,000 documents warm and from a cold start with the
// start-up jobs, the page of one document in a stock of 100,000 documents,
// and the start page over 100,000 documents and 200,000 bookings.
// Requests per second and percentiles are reported as counters.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/hintergrund.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

using namespace fendrel;
using Uhr = std::chrono::steady_clock;

namespace {

// One kept-alive HTTP/1.1 connection to 127.0.0.1.
class Klient {
 public:
  explicit Klient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int eins = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &eins, sizeof eins);
  }
  ~Klient() { ::close(fd_); }
  // The status of one GET; the body is read and dropped.
  int get(const std::string& pfad) {
    std::string anfrage = "GET " + pfad + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, anfrage.data(), anfrage.size(), 0) != static_cast<ssize_t>(anfrage.size()))
      throw std::runtime_error("send");
    std::string puffer;
    char b[65536];
    std::size_t kopf_ende = std::string::npos;
    while ((kopf_ende = puffer.find("\r\n\r\n")) == std::string::npos) lesen(puffer, b);
    auto klein = puffer.substr(0, kopf_ende);
    std::transform(klein.begin(), klein.end(), klein.begin(), [](unsigned char c) { return std::tolower(c); });
    auto cl = klein.find("content-length:");
    std::size_t laenge = cl == std::string::npos ? 0 : std::stoul(klein.substr(cl + 15));
    // the body is counted, not kept: the process's memory is the server's
    std::size_t da = puffer.size() - (kopf_ende + 4);
    const int status = std::stoi(puffer.substr(9, 3));
    while (da < laenge) {
      auto n = ::recv(fd_, b, 65536, 0);
      if (n <= 0) throw std::runtime_error("recv");
      da += static_cast<std::size_t>(n);
    }
    return status;
  }

 private:
  void lesen(std::string& puffer, char* b) {
    auto n = ::recv(fd_, b, 65536, 0);
    if (n <= 0) throw std::runtime_error("recv");
    puffer.append(b, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
};

struct LaufenderServer {
  explicit LaufenderServer(const std::filesystem::path& dir)
      : app(web::create_app(dir, web::Ordner{dir / "static", dir / "lizenzen"})),
        server([this](web::Request& q) { return app->bearbeiten(q); }) {
    server.binden("127.0.0.1", 0);
    faden = std::thread([this] { server.bedienen(); });
  }
  ~LaufenderServer() {
    server.stoppen();
    faden.join();
  }
  std::unique_ptr<web::App> app;
  web::HttpServer server;
  std::thread faden;
};

double quantil(std::vector<double> werte, double q) {
  std::sort(werte.begin(), werte.end());
  return werte[static_cast<std::size_t>(q * static_cast<double>(werte.size() - 1))];
}

}  // namespace

// 64 clients on keep-alive connections asking one route again and again.
static void BM_64Klienten(benchmark::State& state, const char* pfad) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  LaufenderServer s(dir.path());
  constexpr int KLIENTEN = 64, JE = 300;
  for (auto _ : state) {
    std::vector<std::vector<double>> zeiten(KLIENTEN);
    std::vector<std::thread> faeden;
    auto start = Uhr::now();
    for (int k = 0; k < KLIENTEN; ++k)
      faeden.emplace_back([&, k] {
        Klient c(s.server.port());
        for (int i = 0; i < JE; ++i) {
          auto t0 = Uhr::now();
          if (c.get(pfad) != 200) throw std::runtime_error("status");
          zeiten[k].push_back(std::chrono::duration<double, std::milli>(Uhr::now() - t0).count());
        }
      });
    for (auto& f : faeden) f.join();
    const double sekunden = std::chrono::duration<double>(Uhr::now() - start).count();
    std::vector<double> alle;
    for (auto& z : zeiten) alle.insert(alle.end(), z.begin(), z.end());
    state.counters["req_per_s"] = KLIENTEN * JE / sekunden;
    state.counters["p50_ms"] = quantil(alle, 0.50);
    state.counters["p99_ms"] = quantil(alle, 0.99);
  }
}
BENCHMARK_CAPTURE(BM_64Klienten, datenstand, "/api/datenstand")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_64Klienten, gesundheit, "/gesundheit")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stock of documents with their reading results, as the list shows them.
static void bestand_anlegen(const std::filesystem::path& dir, int belege) {
  auto settings = config::load_settings(dir);
  settings.ensure_dirs();
  auto conn = db::connect(settings.db_path());
  fendrel::migrationsdienste::migrate(conn);
  db::Transaktion tx(conn);
  const char* lieferanten[] = {"Muster GmbH", "Beispiel AG", "Bäckerei Sonne", "Stadtwerke", "Büro Meyer"};
  for (int i = 1; i <= belege; ++i) {
    conn.execute(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
        "VALUES (?, ?, ?, ?, ?, 1000, '2024-01-01T00:00:00', 'PROCESSED')",
        {i, "sha-" + std::to_string(i), "beleg" + std::to_string(i) + ".pdf",
         "dokumente/beleg" + std::to_string(i) + ".pdf", "/quelle/beleg" + std::to_string(i) + ".pdf"});
    conn.execute(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, "
        "net_amount_cents, vat_amount_cents, gross_amount_cents, vat_rate, currency) "
        "VALUES (?, 'INCOMING_INVOICE', 0.9, '2024-03-05', ?, 10000, 1900, 11900, '19', 'EUR')",
        {i, std::string(lieferanten[i % 5]) + " " + std::to_string(i % 700)});
  }
  tx.commit();
}

// Resident memory of this process (server and clients) in MB: now, and the
// peak since the last reset.
static double speicher_mb(const char* feld) {
  auto text = util::try_read_file("/proc/self/status").value_or("");
  auto p = text.find(feld);
  return p == std::string::npos ? 0 : std::stod(text.substr(p + std::strlen(feld))) / 1024;
}

// 64 clients on kept connections asking `pfad` for `dauer`: errors,
// percentiles and resident memory as counters of `state`.
static void messen(benchmark::State& state, int port, const char* pfad, std::chrono::seconds dauer) {
  constexpr int KLIENTEN = 64;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
  std::vector<std::vector<double>> zeiten(KLIENTEN);
  std::atomic<int> fehler{0};
  std::vector<std::thread> faeden;
  const auto start = Uhr::now();
  for (int k = 0; k < KLIENTEN; ++k)
    faeden.emplace_back([&, k] {
      Klient c(port);
      while (Uhr::now() - start < dauer) {
        auto t0 = Uhr::now();
        if (c.get(pfad) != 200) ++fehler;
        zeiten[k].push_back(std::chrono::duration<double, std::milli>(Uhr::now() - t0).count());
      }
    });
  for (auto& f : faeden) f.join();
  const double sekunden = std::chrono::duration<double>(Uhr::now() - start).count();
  std::vector<double> alle;
  for (auto& z : zeiten) alle.insert(alle.end(), z.begin(), z.end());
  state.counters["anfragen"] = static_cast<double>(alle.size());
  state.counters["fehler"] = fehler.load();
  state.counters["req_per_s"] = static_cast<double>(alle.size()) / sekunden;
  state.counters["p50_ms"] = quantil(alle, 0.50);
  state.counters["p99_ms"] = quantil(alle, 0.99);
  state.counters["rss_spitze_mb"] = speicher_mb("VmHWM:");
  state.counters["rss_mb"] = speicher_mb("VmRSS:");
}

// The document list of 10,000 documents asked by 64 clients on kept
// connections for 20 seconds: errors, percentiles and resident memory.
// The first page as the list opens, and a page deep in a list sorted by a
// text column.
static void BM_Liste10000_64Klienten(benchmark::State& state, const char* pfad) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  bestand_anlegen(dir.path(), 10000);
  LaufenderServer s(dir.path());
  Klient(s.server.port()).get(pfad);  // migration check and caches warm
  for (auto _ : state) messen(state, s.server.port(), pfad, std::chrono::seconds(20));
}
BENCHMARK_CAPTURE(BM_Liste10000_64Klienten, erste_seite, "/api/belege")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Liste10000_64Klienten, sortiert_tief, "/api/belege?sortierung=partei&offset=5000")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

static void BM_BelegSeite100000(benchmark::State& state) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  constexpr int BELEGE = 100000;
  bestand_anlegen(dir.path(), BELEGE);
  LaufenderServer s(dir.path());
  Klient c(s.server.port());
  std::mt19937 zufall(7);
  std::uniform_int_distribution<int> id(1, BELEGE);
  c.get("/api/belege/1");  // migration check and caches warm
  for (auto _ : state) {
    std::vector<double> zeiten;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Uhr::now();
      if (c.get("/api/belege/" + std::to_string(id(zufall))) != 200) throw std::runtime_error("status");
      zeiten.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - t0).count());
    }
    state.counters["p50_ms"] = quantil(zeiten, 0.50);
    state.counters["p95_ms"] = quantil(zeiten, 0.95);
  }
}
// The same list from a cold start: the scheduler starts with the server,
// its first processing run writes the stock's missing sidecars, and the
// daily backup and payment check are due (their times have passed, the
// stock's invoices are old enough to be put to rest: 10,000 changes). With
// `wartend` the daily jobs wait for a quiet moment as in the program; without,
// they run at once under the load, which shows what their commits cost
// the kept answers. `taeglich_gelaufen` counts the daily jobs that ran
// within the 20 seconds.
static void BM_Liste10000_Kaltstart(benchmark::State& state, bool wartend) {
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir;
    util::write_atomic(dir / "config.toml",
                       "[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n[scheduler]\n"
                       "backup_time = \"00:00\"\n[zahlungen]\nmeldung_uhrzeit = \"00:00\"\nmeldung_desktop = false\n");
    bestand_anlegen(dir.path(), 10000);
    state.ResumeTiming();
    LaufenderServer s(dir.path());
    auto jobs = web::hintergrundjobs();
    if (!wartend) jobs.ruhig = {};
    std::atomic<int> taeglich{0};
    for (auto* job : {&jobs.backup, &jobs.zahlungen})
      *job = [&taeglich, echt = *job](const config::Settings& st, const std::string& t) {
        auto r = echt(st, t);
        ++taeglich;
        return r;
      };
    scheduler::Planer planer(dir.path(), jobs);
    planer.starten();
    messen(state, s.server.port(), "/api/belege", std::chrono::seconds(20));
    state.counters["taeglich_gelaufen"] = taeglich.load();
    planer.stoppen(std::chrono::seconds(60));
  }
}
BENCHMARK_CAPTURE(BM_Liste10000_Kaltstart, wartend, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Liste10000_Kaltstart, sofort, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_BelegSeite100000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The start page on a stock of 100,000 documents and 200,000 bookings: half
// of the bookings linked to documents, a quarter through payment shares.
static void BM_Uebersicht100000Belege200000Buchungen(benchmark::State& state) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  constexpr int BELEGE = 100000, BUCHUNGEN = 200000;
  {
    auto settings = config::load_settings(dir.path());
    settings.ensure_dirs();
    auto conn = db::connect(settings.db_path());
    fendrel::migrationsdienste::migrate(conn);
    db::Transaktion tx(conn);
    const char* typen[] = {"INCOMING_INVOICE", "OUTGOING_INVOICE", "RECEIPT", "EXPENSE", "OTHER"};
    const char* stati[] = {"PROCESSED", "PROCESSED", "PROCESSED", "NEEDS_REVIEW", "PENDING"};
    for (int i = 1; i <= BELEGE; ++i) {
      char datum[16];
      std::snprintf(datum, sizeof datum, "%04d-%02d-%02d", 2023 + i % 4, 1 + i % 12, 1 + i % 28);
      conn.execute(
          "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
          "processed_at) VALUES (?, ?, ?, ?, ?, 1000, '2024-01-01T00:00:00', ?, ?)",
          {i, "sha-" + std::to_string(i), "beleg" + std::to_string(i) + ".pdf",
           "dokumente/beleg" + std::to_string(i) + ".pdf", "/quelle/beleg" + std::to_string(i) + ".pdf",
           stati[i % 5], datum});
      conn.execute(
          "INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, "
          "net_amount_cents, vat_amount_cents, gross_amount_cents, vat_rate, currency) "
          "VALUES (?, ?, 0.9, ?, ?, 10000, 1900, 11900, '19', 'EUR')",
          {i, typen[i % 5], datum, "Lieferant " + std::to_string(i % 700)});
    }
    for (int k = 1; k <= 3; ++k) {
      conn.execute("INSERT INTO konten (id, iban, bank, bezeichnung, art) VALUES (?, ?, 'Bank', ?, 'FIRMA')",
                   {k, "DE0" + std::to_string(k), "Konto " + std::to_string(k)});
      conn.execute("INSERT INTO auszuege (id, konto_id, von, bis, profil, geprueft) VALUES (?, ?, '2023-01-01', "
                   "'2026-12-31', 'camt', 1)",
                   {k, k});
    }
    for (int b = 1; b <= BUCHUNGEN; ++b) {
      char datum[16];
      std::snprintf(datum, sizeof datum, "%04d-%02d-%02d", 2023 + b % 4, 1 + b % 12, 1 + b % 28);
      const int doc = 1 + (b / 2) % BELEGE;
      const bool ganz = b % 4 == 0, anteil = b % 4 == 1;
      conn.execute(
          "INSERT INTO buchungen (id, konto_id, auszug_id, buchungsdatum, betrag_cents, saldo_danach_cents, zeilen_hash, "
          "gegenpartei, document_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {b, 1 + b % 3, 1 + b % 3, datum, b % 2 ? -11900 : 11900, b * 7, "h" + std::to_string(b),
           "Partner " + std::to_string(b % 500), ganz ? db::Wert(doc) : db::Wert(nullptr)});
      if (anteil)
        conn.execute("INSERT OR IGNORE INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 5950)",
                     {b, doc});
    }
    tx.commit();
  }
  LaufenderServer s(dir.path());
  Klient c(s.server.port());
  if (c.get("/api/uebersicht") != 200) throw std::runtime_error("status");
  for (auto _ : state) {
    std::vector<double> zeiten;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Uhr::now();
      if (c.get("/api/uebersicht") != 200) throw std::runtime_error("status");
      zeiten.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - t0).count());
    }
    state.counters["p50_ms"] = quantil(zeiten, 0.50);
    state.counters["p95_ms"] = quantil(zeiten, 0.95);
  }
}
BENCHMARK(BM_Uebersicht100000Belege200000Buchungen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
