// What hostile input costs in memory, not in time: forms of 99 MB sent
// past login to a route without a limit of its own, and an IMAP server that
// announces a literal of 10^12 bytes or sends a line without end. The
// counters are the process's peak resident size above what it held before
// the run (the peak is reset first), and how much the other side got out
// before it was cut off. The sending side streams from a small buffer, so
// the peak is the server's or the fetch's.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "api/api_server.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/mail/imap.hpp"
#include "fendrel/mail/imap_antwort.hpp"
#include "loopback.hpp"
#include "support/feindlicher_imap.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace {

using namespace fendrel;

constexpr double MiB = 1024.0 * 1024.0;

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
double status_bytes(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string zeile;
  while (std::getline(f, zeile))
    if (zeile.rfind(name + ":", 0) == 0) return std::stod(zeile.substr(name.size() + 1)) * 1024.0;
  return 0;
}

// The peak resident size from here on, above the size now.
class Spitze {
 public:
  Spitze() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the size now
    vorher_ = status_bytes("VmRSS");
  }
  double mb() const { return (status_bytes("VmHWM") - vorher_) / MiB; }

 private:
  double vorher_ = 0;
};

struct Gesendet {
  int status = 0;
  std::uint64_t bytes = 0;
};

// One multipart form of `groesse` bytes of file data to `pfad`, with its
// length announced or chunked, sent in 64 KiB pieces until the server has
// answered or everything is out; the status it answered with.
Gesendet formular_senden(int port, const std::string& pfad, const std::string& cookie, std::uint64_t groesse,
                         bool stueckweise) {
  const std::string kopf_teil =
      "--GRENZE\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string ende = "\r\n--GRENZE--\r\n";
  const std::uint64_t laenge = kopf_teil.size() + groesse + ende.size();
  std::string kopf = "POST " + pfad + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                     "\r\nContent-Type: multipart/form-data; boundary=GRENZE\r\n";
  kopf += stueckweise ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(laenge) + "\r\n\r\n";
  Gesendet g;
  const int fd = bench::loopback_verbinden(port, 30);
  auto raus = [&](const std::string& t) {
    return ::send(fd, t.data(), t.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(t.size());
  };
  auto geantwortet = [&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  auto stueck = [&](const std::string& t) {
    if (!stueckweise) return raus(t);
    char n[32];
    std::snprintf(n, sizeof n, "%zx\r\n", t.size());
    return raus(n + t + "\r\n");
  };
  bool offen = raus(kopf) && stueck(kopf_teil);
  const std::string daten(64 * 1024, 'x');
  while (offen && g.bytes < groesse && !geantwortet()) {
    const auto n = std::min<std::uint64_t>(daten.size(), groesse - g.bytes);
    offen = stueck(daten.substr(0, n));
    if (offen) g.bytes += n;
  }
  if (offen && g.bytes == groesse) offen = stueck(ende) && (!stueckweise || raus("0\r\n\r\n"));
  char antwort[64] = {};
  const auto n = ::recv(fd, antwort, sizeof antwort - 1, 0);
  if (n > 12 && std::string(antwort, 9) == "HTTP/1.1 ") g.status = std::atoi(antwort + 9);
  ::close(fd);
  return g;
}

// Arg: 0 the length announced, 1 chunked. Eight forms of 99 MB each, past
// login, to a route that takes small bodies only.
void BM_FormsPastLoginToASmallRoute(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  web::test_api::Server s(dir.path());
  const std::string passwort = "ein gutes Passwort";
  zugang::setze_passwort(dir.path(), passwort);
  auto anmeldung = s.post("/api/anmelden", util::Json{{"passwort", passwort}}.dump());
  const auto cookie = anmeldung.header("set-cookie").substr(0, anmeldung.header("set-cookie").find(';'));
  if (anmeldung.status != 200 || cookie.empty()) {
    state.SkipWithError("login failed");
    return;
  }
  const bool stueckweise = state.range(0) == 1;
  double spitze = 0, gesendet = 0, abgewiesen = 0;
  for (auto _ : state) {
    Spitze messung;
    for (int i = 0; i < 8; ++i) {
      const auto g = formular_senden(s.port(), "/api/hinweise/aus", cookie, 99ull * 1000 * 1000, stueckweise);
      gesendet += static_cast<double>(g.bytes) / MiB;
      if (g.status == 413) ++abgewiesen;
    }
    spitze = std::max(spitze, messung.mb());
  }
  const auto laeufe = static_cast<double>(state.iterations());
  state.counters["spitze_MB"] = spitze;
  state.counters["gesendet_MB_je_Formular"] = gesendet / (8 * laeufe);
  state.counters["abgewiesen_je_Lauf"] = abgewiesen / laeufe;
  state.counters["danach_gehalten_MB"] = status_bytes("VmRSS") / MiB;
}
BENCHMARK(BM_FormsPastLoginToASmallRoute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// Arg: 0 a literal announced as 10^12 bytes, 1 a line without end; the
// server sends up to a gigabyte behind it while the fetch reads.
void BM_FetchFromAHostileImapServer(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string flut =
      state.range(0) == 0 ? "* 1 FETCH (UID 1 BODY[] {1000000000000}\r\n" : "* 1 FETCH (UID 1 BODY[] ";
  double spitze = 0, gesendet = 0, abgebrochen = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::FeindlicherImapServer server(flut);
    test::Umgebungsvariable zert("SSL_CERT_FILE", server.zertifikat().string());
    config::MailAccount konto;
    konto.set_name("Feindlich");
    konto.set_host("127.0.0.1");
    konto.set_port(server.port());
    konto.set_user("tester");
    state.ResumeTiming();
    Spitze messung;
    try {
      mail::ImapTlsClient c(konto, "geheim", 20);
      c.fetch("INBOX", 0, std::nullopt, 200);
    } catch (const mail::MailError&) {
      ++abgebrochen;  // the fetch ends with the sentence naming the server
    }
    spitze = std::max(spitze, messung.mb());
    gesendet += static_cast<double>(server.gesendet()) / MiB;
  }
  const auto laeufe = static_cast<double>(state.iterations());
  state.counters["spitze_MB"] = spitze;
  state.counters["grenze_MB"] = static_cast<double>(mail::MAX_NACHRICHT_BYTES) / MiB;
  state.counters["gesendet_MB"] = gesendet / laeufe;
  state.counters["abgebrochen"] = abgebrochen / laeufe;
}
BENCHMARK(BM_FetchFromAHostileImapServer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
