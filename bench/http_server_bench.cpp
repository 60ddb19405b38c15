// The HTTP server answering a normal client while many slow clients hold
// half-sent request heads open (all on 127.0.0.1, bounded in count and time).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/web/http_server.hpp"
#include "loopback.hpp"

namespace {

using namespace fendrel::web;

// One GET on a fresh connection, answered whole.
bool abrufen(int port) {
  int fd = fendrel::bench::loopback_verbinden(port, 5);
  static const std::string anfrage = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(anfrage.size());
  std::string antwort;
  char b[1024];
  ssize_t n;
  while (ok && (n = ::recv(fd, b, sizeof b, 0)) > 0) antwort.append(b, static_cast<std::size_t>(n));
  ::close(fd);
  return antwort.rfind("HTTP/1.1 200", 0) == 0;
}

// Arg: number of slow clients, each holding a request head half sent.
void BM_AnswerWhileSlowClientsWait(benchmark::State& state) {
  HttpServer::Optionen opt;
  opt.arbeiter = 64;
  HttpServer server([](Request&) { return Response::text("ok"); }, opt);
  server.binden("127.0.0.1", 0);
  std::thread faden([&] { server.bedienen(); });
  std::vector<int> langsam;
  for (int i = 0; i < state.range(0); ++i) {
    int fd = fendrel::bench::loopback_verbinden(server.port(), 5);
    static const std::string halb = "GET /langsam HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(fd, halb.data(), halb.size(), MSG_NOSIGNAL);
    langsam.push_back(fd);
  }
  std::int64_t fehler = 0;
  for (auto _ : state)
    if (!abrufen(server.port())) ++fehler;
  state.counters["fehler"] = static_cast<double>(fehler);
  for (int fd : langsam) ::close(fd);
  server.stoppen();
  faden.join();
}
// Well within the 10 s head deadline, so the slow clients stay for the whole run.
BENCHMARK(BM_AnswerWhileSlowClientsWait)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
