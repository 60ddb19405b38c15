// The HTTP server under clients that do not play by the rules, tested with
// raw sockets against a live server on 127.0.0.1. Every wait is bounded by a
// receive time limit on the test's socket.
#include "fendrel/web/http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>
#include <tuple>
#include <filesystem>
#include <chrono>

#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

// A server whose handler echoes the method and the body's size.
class Echo {
 public:
  explicit Echo(HttpServer::Optionen opt = {}) {
    server_ = std::make_unique<HttpServer>(
        [this](Request& r) {
          ++anfragen;
          return Response::text(r.method + " " + std::to_string(r.body.size()));
        },
        opt);
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~Echo() {
    server_->stoppen();
    faden_.join();
  }
  int port() const { return server_->port(); }
  std::atomic<int> anfragen{0};

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

// A raw connection; every receive waits at most `sekunden`.
class Roh {
 public:
  Roh(int port, int sekunden = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{sekunden, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    verbunden_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Roh() { ::close(fd_); }
  bool verbunden() const { return verbunden_; }
  // False once the server has closed or reset the connection.
  bool senden(const std::string& s) {
    std::size_t n = 0;
    while (n < s.size()) {
      auto w = ::send(fd_, s.data() + n, s.size() - n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      n += static_cast<std::size_t>(w);
    }
    return true;
  }
  // Reads until one whole answer (head and Content-Length body) is there,
  // the connection ends or the time limit passes.
  std::string antwort() {
    std::string a = std::move(rest_);
    rest_.clear();
    char b[4096];
    for (;;) {
      auto kopf_ende = a.find("\r\n\r\n");
      if (kopf_ende != std::string::npos) {
        auto cl = a.find("Content-Length: ");
        std::size_t laenge = cl != std::string::npos && cl < kopf_ende ? std::stoul(a.substr(cl + 16)) : 0;
        if (a.size() >= kopf_ende + 4 + laenge) {
          std::string ganz = a.substr(0, kopf_ende + 4 + laenge);
          rest_ = a.substr(ganz.size());
          return ganz;
        }
      }
      auto n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return a;
      a.append(b, static_cast<std::size_t>(n));
    }
  }
  int status() {
    auto a = antwort();
    if (a.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(a.substr(9, 3));
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool verbunden_ = false;
  std::string rest_;
};

const std::string KOPF = "Host: 127.0.0.1\r\n";

TEST(HttpServer, FramingOfTheBodyIsCheckedBeforeItIsRead) {
  HttpServer::Optionen opt;
  opt.max_anfrage_bytes = 4096;
  Echo s(opt);
  struct Fall {
    const char* was;
    std::string anfrage;
    int status;
  };
  const std::string post = "POST /x HTTP/1.1\r\n" + KOPF;
  const std::vector<Fall> faelle = {
      {"two differing lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"a list of differing lengths", post + "Content-Length: 3, 4\r\n\r\nabcd", 400},
      {"equal lengths count as one", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200},
      {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"not a number", post + "Content-Length: -1\r\n\r\n", 400},
      {"other coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"declared too large", post + "Content-Length: 1000000000\r\n\r\n", 413},
      // A chunk that announces more than the limit is refused at its size line.
      {"chunk too large", post + "Transfer-Encoding: chunked\r\n\r\n40000000\r\nabc", 413},
      {"chunked within the limit", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\nT: 1\r\n\r\n", 200},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"folded header line", "GET /x HTTP/1.1\r\n" + KOPF + "X-A: 1\r\n  2\r\n\r\n", 400},
  };
  for (const auto& f : faelle) {
    Roh r(s.port());
    ASSERT_TRUE(r.verbunden());
    r.senden(f.anfrage);
    EXPECT_EQ(r.status(), f.status) << f.was;
  }
  // Many small chunks add up past the limit: refused once the sum passes it,
  // without the rest being read.
  Roh r(s.port());
  r.senden(post + "Transfer-Encoding: chunked\r\n\r\n");
  std::string stueck = "400\r\n" + std::string(1024, 'x') + "\r\n";
  for (int i = 0; i < 5 && r.senden(stueck); ++i) {
  }
  EXPECT_EQ(r.status(), 413);
}

TEST(HttpServer, ChunkedBodyArrivesWholeAndTheAnswerNamesItsSize) {
  Echo s;
  Roh r(s.port());
  r.senden("POST /x HTTP/1.1\r\n" + KOPF + "Transfer-Encoding: chunked\r\n\r\n5\r\nhallo\r\n6\r\n welt!\r\n0\r\n\r\n");
  auto a = r.antwort();
  EXPECT_NE(a.find("200 OK"), std::string::npos) << a;
  EXPECT_NE(a.find("POST 11"), std::string::npos) << a;
}

TEST(HttpServer, HeaderCountAndSizeAreCappedWith431) {
  Echo s;
  std::string viele = "GET /x HTTP/1.1\r\n" + KOPF;
  for (std::size_t i = 0; i <= MAX_KOPFZEILEN; ++i) viele += "X-" + std::to_string(i) + ": 1\r\n";
  std::string lang = "GET /x HTTP/1.1\r\n" + KOPF + "X-Lang: " + std::string(MAX_KOPF_BYTES, 'a') + "\r\n";
  std::string gross = "GET /x HTTP/1.1\r\n" + KOPF;
  while (gross.size() <= MAX_KOPF_BYTES) gross += "X-Teil: " + std::string(4000, 'b') + "\r\n";
  for (const auto& anfrage : {viele + "\r\n", lang, gross}) {
    Roh r(s.port());
    r.senden(anfrage);
    EXPECT_EQ(r.status(), 431);
  }
  // A client that keeps sending header lines is cut off, not buffered.
  Roh endlos(s.port());
  endlos.senden("GET /x HTTP/1.1\r\n");
  std::string zeilen;
  for (int i = 0; i < 200; ++i) zeilen += "X-N: 1\r\n";
  for (int i = 0; i < 1000 && endlos.senden(zeilen); ++i) {
  }
  EXPECT_EQ(endlos.status(), 431);
  EXPECT_EQ(s.anfragen, 0);
}

TEST(HttpServer, PostWithoutLengthAndBodyIsAnEmptyBody) {
  Echo s;
  Roh r(s.port(), 5);  // well below the 30 s the server would wait for the body's end
  r.senden("POST /x HTTP/1.1\r\n" + KOPF + "\r\n");
  auto a = r.antwort();
  EXPECT_NE(a.find("200 OK"), std::string::npos) << a;
  EXPECT_NE(a.find("POST 0"), std::string::npos) << a;
}

TEST(HttpServer, SlowClientsHoldNoWorker) {
  HttpServer::Optionen opt;
  opt.arbeiter = 2;
  Echo s(opt);
  // Many more slow clients than workers, each with half a request head.
  std::vector<std::unique_ptr<Roh>> langsam;
  for (int i = 0; i < 20; ++i) {
    langsam.push_back(std::make_unique<Roh>(s.port()));
    langsam.back()->senden("GET /langsam HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // A body that trickles in holds no worker either.
  Roh koerper(s.port());
  koerper.senden("POST /x HTTP/1.1\r\n" + KOPF + "Content-Length: 100\r\n\r\nab");
  // A normal client is answered long before the slow ones are cut off
  // (the receive limit of 5 s is half the head deadline).
  for (int i = 0; i < 3; ++i) {
    Roh r(s.port(), 5);
    r.senden("GET /x HTTP/1.1\r\n" + KOPF + "\r\n");
    EXPECT_EQ(r.status(), 200);
  }
}

TEST(HttpServer, AHeadThatDoesNotArriveInTimeIsCutOff) {
  HttpServer::Optionen opt;
  opt.kopf_frist_sekunden = 0.3;
  opt.koerper_pause_sekunden = 0.3;
  Echo s(opt);
  Roh kopf(s.port(), 10);
  kopf.senden("GET /x HTTP/1.1\r\n");
  EXPECT_EQ(kopf.status(), 408);
  Roh koerper(s.port(), 10);
  koerper.senden("POST /x HTTP/1.1\r\n" + KOPF + "Content-Length: 10\r\n\r\nab");
  EXPECT_EQ(koerper.status(), 408);
  EXPECT_EQ(s.anfragen, 0);
}

TEST(HttpServer, ARequestTricklingInIsCutOffAtItsWholeDeadline) {
  HttpServer::Optionen opt;
  opt.kopf_frist_sekunden = 0.5;
  opt.koerper_pause_sekunden = 0.5;
  opt.anfrage_frist_sekunden = 1;
  Echo s(opt);
  Roh r(s.port(), 10);
  ASSERT_TRUE(r.senden("POST /x HTTP/1.1\r\n" + KOPF + "Content-Length: 1000\r\n\r\n"));
  // A byte every 0.2 s, well within each pause, for at most 6 s: the
  // answer must come while the client is still sending.
  bool beantwortet = false;
  for (int i = 0; i < 30 && !beantwortet; ++i) {
    if (!r.senden("a")) break;
    pollfd f{r.fd(), POLLIN, 0};
    beantwortet = ::poll(&f, 1, 200) > 0;
  }
  EXPECT_TRUE(beantwortet);
  EXPECT_EQ(r.status(), 408);
  EXPECT_EQ(s.anfragen, 0);
}

TEST(HttpServer, ConnectionsBeyondTheLimitGet503AndTheLimitHolds) {
  HttpServer::Optionen opt;
  opt.max_verbindungen = 4;
  opt.reserve_verbindungen = 0;
  Echo s(opt);
  // Four kept connections, each answered once so that the server holds them.
  std::vector<std::unique_ptr<Roh>> gehalten;
  for (int i = 0; i < 4; ++i) {
    gehalten.push_back(std::make_unique<Roh>(s.port()));
    ASSERT_TRUE(gehalten.back()->senden("GET /x HTTP/1.1\r\n" + KOPF + "\r\n"));
    ASSERT_EQ(gehalten.back()->status(), 200);
  }
  for (int i = 0; i < 3; ++i) {
    Roh zuviel(s.port());
    zuviel.senden("GET /x HTTP/1.1\r\n" + KOPF + "\r\n");
    const auto a = zuviel.antwort();
    EXPECT_EQ(a.rfind("HTTP/1.1 503", 0), 0u) << a;
    EXPECT_NE(a.find("Retry-After: 1"), std::string::npos) << a;
  }
  // The held ones are still served; once one closes there is room again
  // (the server notices the close on its own time: a bounded number of tries).
  ASSERT_TRUE(gehalten[0]->senden("GET /x HTTP/1.1\r\n" + KOPF + "\r\n"));
  EXPECT_EQ(gehalten[0]->status(), 200);
  gehalten.pop_back();
  int status = 0;
  for (int versuch = 0; versuch < 100 && status != 200; ++versuch) {
    Roh neu(s.port());
    neu.senden("GET /x HTTP/1.1\r\n" + KOPF + "\r\n");
    status = neu.status();
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

// Slow clients fill every place: heads dripping in and bodies of 900 kB
// announced (under the limit) and sent a byte at a time. The health route still answers,
// the slowest are closed to make room, and a crawling body is cut off.
TEST(HttpServer, SlowClientsAtTheLimitMakeRoomAndACrawlingBodyIsCutOff) {
  HttpServer::Optionen opt;
  opt.max_verbindungen = 6;
  opt.reserve_verbindungen = 4;
  opt.koerper_pause_sekunden = 0.5;
  Echo s(opt);
  std::vector<std::unique_ptr<Roh>> langsam;
  for (int i = 0; i < opt.max_verbindungen; ++i) {
    langsam.push_back(std::make_unique<Roh>(s.port(), 3));
    ASSERT_TRUE(langsam.back()->senden(i % 2 ? "GET /x HTTP/1.1\r\nHo"
                                             : "POST /x HTTP/1.1\r\n" + KOPF + "Content-Length: 900000\r\n\r\na"));
  }
  const auto bis = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < bis) {
    for (std::size_t i = 1; i < langsam.size(); i += 2) langsam[i]->senden("s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 10; ++i) {
    Roh r(s.port(), 2);
    ASSERT_TRUE(r.senden("GET /gesundheit HTTP/1.1\r\n" + KOPF + "Connection: close\r\n\r\n"));
    EXPECT_EQ(r.status(), 200) << "probe " << i;
  }
  // The slow ones were closed (or, for the crawling bodies, cut off with 408): none is answered 200.
  int geschlossen = 0;
  for (auto& l : langsam) {
    const auto a = l->antwort();
    EXPECT_EQ(a.find("HTTP/1.1 200"), std::string::npos) << a;
    geschlossen += a.empty() || a.rfind("HTTP/1.1 408", 0) == 0;
  }
  EXPECT_EQ(geschlossen, opt.max_verbindungen);

  // Alone, a body a byte every 0.1 s is refused soon after its first pause.
  Roh kriechen(s.port(), 10);
  ASSERT_TRUE(kriechen.senden("POST /x HTTP/1.1\r\n" + KOPF + "Content-Length: 900000\r\n\r\n"));
  const auto anfang = std::chrono::steady_clock::now();
  bool beantwortet = false;
  for (int i = 0; i < 50 && !beantwortet; ++i) {
    if (!kriechen.senden("a")) break;
    pollfd f{kriechen.fd(), POLLIN, 0};
    beantwortet = ::poll(&f, 1, 100) > 0;
  }
  EXPECT_TRUE(beantwortet);
  EXPECT_EQ(kriechen.status(), 408);
  EXPECT_LT(std::chrono::steady_clock::now() - anfang, std::chrono::seconds(3));
  EXPECT_EQ(s.anfragen, 10);
}

TEST(HttpServer, TheConnectionLimitFollowsTheDescriptorLimit) {
  struct Fall {
    long grenze;
    int verbindungen;
  };
  // half of what the reserve leaves, at least a few, and a few thousand at most
  for (const auto& f : std::vector<Fall>{{1024, 416}, {256, 32}, {64, 16}, {0, 4000}, {1048576, 4000}})
    EXPECT_EQ(verbindungen_hoechstens(f.grenze), f.verbindungen) << f.grenze;
}

TEST(HttpServer, KeepAlivePipeliningAndExpectContinue) {
  Echo s;
  Roh r(s.port());
  // Two requests in one write: both answered, in order, on one connection.
  r.senden("GET /a HTTP/1.1\r\n" + KOPF + "\r\nPOST /b HTTP/1.1\r\n" + KOPF + "Content-Length: 2\r\n\r\nxy");
  auto eins = r.antwort();
  auto zwei = r.antwort();
  EXPECT_NE(eins.find("GET 0"), std::string::npos) << eins;
  EXPECT_NE(zwei.find("POST 2"), std::string::npos) << zwei;
  // A client that waits for "100 Continue" before its body gets it.
  r.senden("POST /c HTTP/1.1\r\n" + KOPF + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto weiter = r.antwort();
  EXPECT_EQ(weiter, "HTTP/1.1 100 Continue\r\n\r\n");
  r.senden("abc");
  EXPECT_NE(r.antwort().find("POST 3"), std::string::npos);
}

// An answer is gathered and sent at once when it is small, and written on
// the way when it is large: answers on both sides of that limit arrive
// whole and in order on one kept connection, each naming the connection's
// two ends, which the server asks of the system only once.
TEST(HttpServer, AnswersOfEverySizeArriveWholeOnAKeptConnection) {
  HttpServer server([](Request& r) {
    const auto n = std::stoul(r.path.substr(1));
    std::string kopf = r.remote_addr + " " + std::to_string(r.local_port) + " ";
    return Response::text(kopf + std::string(n, 'x'));
  });
  ASSERT_TRUE(server.binden("127.0.0.1", 0));
  std::thread faden([&] { server.bedienen(); });
  {
    Roh r(server.port());
    const std::string ende = "127.0.0.1 " + std::to_string(server.port()) + " ";
    for (std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{64 * 1024 - 200}, std::size_t{64 * 1024},
                          std::size_t{3 * 1024 * 1024 + 7}, std::size_t{5}}) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(r.senden("GET /" + std::to_string(n) + " HTTP/1.1\r\n" + KOPF + "\r\n"));
      auto a = r.antwort();
      ASSERT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.substr(0, 200);
      auto body = a.substr(a.find("\r\n\r\n") + 4);
      EXPECT_EQ(body, ende + std::string(n, 'x'));
    }
    // HEAD: the head with the body's length, and no body.
    ASSERT_TRUE(r.senden("HEAD /100 HTTP/1.1\r\n" + KOPF + "\r\nGET /1 HTTP/1.1\r\n" + KOPF + "\r\n"));
    char b[65536];
    std::string beide;
    while (beide.find("\r\n\r\n" + ende + "x") == std::string::npos) {
      auto got = ::recv(r.fd(), b, sizeof b, 0);
      if (got <= 0) break;
      beide.append(b, static_cast<std::size_t>(got));
    }
    const auto zweite = beide.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(zweite, std::string::npos) << beide;
    const auto kopf_head = beide.substr(0, zweite);
    EXPECT_NE(kopf_head.find("Content-Length: " + std::to_string(ende.size() + 100)), std::string::npos) << kopf_head;
    EXPECT_EQ(kopf_head.substr(kopf_head.size() - 4), "\r\n\r\n") << kopf_head;
  }
  server.stoppen();
  faden.join();
}

// After an answer the next request on the same connection may be taken in
// by the worker that answered, or go back to the reader when it is not
// whole yet: either way it meets the same checks and deadlines.
TEST(HttpServer, TheNextRequestOnAKeptConnectionMeetsTheSameChecks) {
  struct Fall {
    const char* name;
    std::string sofort;   // sent right after the first answer
    std::string spaeter;  // sent after a pause, when not empty
    std::string erwartet;
  };
  const std::vector<Fall> faelle = {
      {"whole", "GET /b HTTP/1.1\r\n" + KOPF + "\r\n", "", "GET 0"},
      {"head in two pieces", "GET /b HTTP/1.1\r\n", KOPF + "\r\n", "GET 0"},
      {"body in two pieces", "POST /b HTTP/1.1\r\n" + KOPF + "Content-Length: 4\r\n\r\nab", "cd", "POST 4"},
      {"chunked in two pieces", "POST /b HTTP/1.1\r\n" + KOPF + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "0\r\n\r\n", "POST 3"},
      {"body over the limit", "POST /b HTTP/1.1\r\n" + KOPF + "Content-Length: 999999999999\r\n\r\n", "", "413 "},
      {"two framings", "POST /b HTTP/1.1\r\n" + KOPF + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "", "400 "},
      {"head never ends", "GET /b HTTP/1.1\r\n", "", "408 "},
  };
  HttpServer::Optionen opt;
  opt.kopf_frist_sekunden = 1;
  Echo s(opt);
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Roh r(s.port());
    r.senden("GET /a HTTP/1.1\r\n" + KOPF + "\r\n");
    EXPECT_NE(r.antwort().find("GET 0"), std::string::npos);
    r.senden(f.sofort);
    if (!f.spaeter.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r.senden(f.spaeter);
    }
    EXPECT_NE(r.antwort().find(f.erwartet), std::string::npos);
  }
}

// ---- uploads taken apart while they arrive --------------------------------------------

// A server whose handler describes the parts it sees: per part name, file
// name, whether it was streamed, the received size and the size on disk.
class Teile {
 public:
  explicit Teile(const std::filesystem::path& ordner, std::function<bool(const Request&)> darf_streamen = {}) {
    HttpServer::Optionen opt;
    opt.upload_ordner = ordner;
    opt.darf_streamen = std::move(darf_streamen);
    opt.max_anfrage_bytes = 4096;
    server_ = std::make_unique<HttpServer>(
        [](Request& r) {
          std::string out = r.header("Content-Type").rfind("multipart/form-data", 0) == 0 ? "mp" : "-";
          for (const auto& [k, t] : r.formteile) {
            std::error_code ec;
            auto platte = t.gestreamt() ? std::to_string(std::filesystem::file_size(t.datei, ec)) : "-";
            out += "|" + k + ":" + t.dateiname + ":" + (t.gestreamt() ? "datei" : "speicher") + ":" +
                   std::to_string(t.laenge()) + ":" + platte + ":" + std::string(t.kopf(4));
          }
          return Response::text(out);
        },
        opt);
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~Teile() {
    server_->stoppen();
    faden_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

std::string formular(const std::vector<std::tuple<std::string, std::string, std::string>>& teile) {
  std::string b;
  for (const auto& [feld, datei, inhalt] : teile) {
    b += "--GRENZE\r\nContent-Disposition: form-data; name=\"" + feld + "\"";
    if (!datei.empty()) b += "; filename=\"" + datei + "\"";
    b += "\r\nContent-Type: application/octet-stream\r\n\r\n" + inhalt + "\r\n";
  }
  return b + "--GRENZE--\r\n";
}

std::string body_von(const std::string& antwort) { return antwort.substr(antwort.find("\r\n\r\n") + 4); }

bool leer(const std::filesystem::path& ordner) {
  std::error_code ec;
  return !std::filesystem::exists(ordner, ec) || std::filesystem::is_empty(ordner, ec);
}

TEST(HttpServerHochladen, FilePartsGoToDiskUpToTheLimitAndFieldsStayInMemory) {
  test::TempDir dir;
  hochladen_streamen("/hoch", 100);
  Teile s(dir.path());
  struct Fall {
    const char* was;
    std::string body;
    std::string erwartet;
  };
  const std::string lang(5000, 'x');  // larger than the in-memory limit of this server
  const std::vector<Fall> faelle = {
      {"exactly the limit, a byte more, far beyond: the disk keeps at most limit + 1",
       formular({{"d", "a.pdf", "%PDF" + std::string(96, 'a')},
                 {"d", "b.pdf", "%PDF" + std::string(97, 'b')},
                 {"d", "c.pdf", "%PDF" + lang}}),
       "mp|d:a.pdf:datei:100:100:%PDF|d:b.pdf:datei:101:101:%PDF|d:c.pdf:datei:5004:101:%PDF"},
      {"a field without file name stays in memory; content holding a near-delimiter survives",
       formular({{"notiz", "", "hallo"}, {"d", "x.bin", "\r\n--GRENZ\r\n-GRENZE"}}),
       "mp|d:x.bin:datei:18:18:\r\n--|notiz::speicher:5:-:hall"},
      {"an empty file and an encoded name",
       "--GRENZE\r\nContent-Disposition: form-data; name=\"d\"; filename*=UTF-8''R%C3%BCck%3B.pdf\r\n\r\n\r\n"
       "--GRENZE--\r\n",
       "mp|d:Rück;.pdf:datei:0:0:"},
  };
  for (const auto& f : faelle) {
    Roh r(s.port());
    ASSERT_TRUE(r.verbunden());
    // Sent in small pieces, so the delimiter is split across reads.
    std::string anfrage = "POST /hoch HTTP/1.1\r\n" + KOPF + "Content-Type: multipart/form-data; boundary=GRENZE\r\n" +
                          "Content-Length: " + std::to_string(f.body.size()) + "\r\n\r\n";
    r.senden(anfrage);
    for (std::size_t i = 0; i < f.body.size(); i += 7) r.senden(f.body.substr(i, 7));
    auto a = r.antwort();
    EXPECT_NE(a.find("200 OK"), std::string::npos) << f.was << a;
    EXPECT_EQ(body_von(a), f.erwartet) << f.was;
  }
  // The temporary files went with the requests.
  EXPECT_TRUE(leer(dir.path()));

  // A body that does not end with the closing delimiter is refused.
  Roh kaputt(s.port());
  std::string halb = "--GRENZE\r\nContent-Disposition: form-data; name=\"d\"; filename=\"a.pdf\"\r\n\r\nabc";
  kaputt.senden("POST /hoch HTTP/1.1\r\n" + KOPF + "Content-Type: multipart/form-data; boundary=GRENZE\r\n" +
                "Content-Length: " + std::to_string(halb.size()) + "\r\n\r\n" + halb);
  EXPECT_EQ(kaputt.status(), 400);
  // Other paths keep their in-memory limit.
  Roh anders(s.port());
  auto gross = formular({{"d", "a.pdf", lang}});
  anders.senden("POST /anders HTTP/1.1\r\n" + KOPF + "Content-Type: multipart/form-data; boundary=GRENZE\r\n" +
                "Content-Length: " + std::to_string(gross.size()) + "\r\n\r\n" + gross);
  EXPECT_EQ(anders.status(), 413);
}

TEST(HttpServerHochladen, AClientDroppingHalfwayLeavesNoTemporaryFile) {
  test::TempDir dir;
  hochladen_streamen("/hoch", 1u << 30);
  Teile s(dir.path());
  {
    Roh r(s.port());
    std::string kopf = "--GRENZE\r\nContent-Disposition: form-data; name=\"d\"; filename=\"a.pdf\"\r\n\r\n";
    r.senden("POST /hoch HTTP/1.1\r\n" + KOPF + "Content-Type: multipart/form-data; boundary=GRENZE\r\n" +
             "Content-Length: 10000000\r\n\r\n" + kopf);
    r.senden(std::string(1 << 20, 'z'));
    // The file is there while the upload is under way ...
    for (int i = 0; i < 1000 && leer(dir.path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(leer(dir.path()));
  }
  // ... and gone once the client has dropped.
  for (int i = 0; i < 1000 && !leer(dir.path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(leer(dir.path()));
}

TEST(HttpServerHochladen, OnlySendersTheHeadCheckLetsInAreStreamed) {
  test::TempDir dir;
  hochladen_streamen("/hoch", 1u << 20);
  std::vector<std::string> gesehen;
  std::mutex m;
  Teile s(dir.path(), [&](const Request& kopf) {
    std::lock_guard g(m);
    gesehen.push_back(kopf.method + " " + kopf.path + " " + kopf.remote_addr);
    return kopf.cookie("sitzung") == std::optional<std::string>("gut");
  });
  const auto klein = formular({{"d", "a.pdf", "%PDF-klein"}});
  const auto gross = formular({{"d", "a.pdf", std::string(5000, 'x')}});  // beyond the in-memory limit
  auto senden = [&](const std::string& keks, const std::string& body) {
    Roh r(s.port());
    r.senden("POST /hoch?x=1 HTTP/1.1\r\n" + KOPF + keks + "Content-Type: multipart/form-data; boundary=GRENZE\r\n" +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return r.antwort();
  };
  EXPECT_EQ(body_von(senden("Cookie: sitzung=gut\r\n", gross)), "mp|d:a.pdf:datei:5000:5000:xxxx");
  // Without the session the body is read like any other: held in memory,
  // under the general limit, and the route decides.
  EXPECT_EQ(body_von(senden("", klein)), "mp|d:a.pdf:speicher:10:-:%PDF");
  EXPECT_NE(senden("Cookie: sitzung=falsch\r\n", gross).find(" 413 "), std::string::npos);
  EXPECT_TRUE(leer(dir.path()));
  std::lock_guard g(m);
  ASSERT_EQ(gesehen.size(), 3u);
  EXPECT_EQ(gesehen[0], "POST /hoch 127.0.0.1");
}


// A form with files is held whole in memory, so it gets no more room than
// any other body unless its path has a limit of its own; an announced
// length past the limit is refused before the body is read, and a chunked
// one once its count passes it.
TEST(HttpServer, AFormWithFilesMeetsItsPathsOwnLimit) {
  koerpergrenze_setzen("/api/probe/{kennung}/datei", 4u * 1024 * 1024);
  Echo s;  // the general limit of 100 MiB
  const std::string typ = "Content-Type: multipart/form-data; boundary=GRENZE\r\n";
  const auto koerper = [](std::size_t n) { return formular({{"datei", "a.bin", std::string(n, 'x')}}); };
  struct Fall {
    const char* was;
    std::string pfad;
    std::size_t laenge;  // announced
    int status;
  };
  const std::size_t MiB = 1024 * 1024;
  const std::vector<Fall> faelle = {
      {"no limit of its own: a form is a small body", "/api/hinweise/aus", 99 * MiB, 413},
      {"just over the small limit", "/api/hinweise/aus", MAX_KLEINER_KOERPER + 1, 413},
      {"a small form passes", "/api/hinweise/aus", 1000, 200},
      {"the path's own limit, with a segment for any name", "/api/probe/profil-1/datei", 2 * MiB, 200},
      {"past the path's own limit", "/api/probe/profil-1/datei", 4 * MiB + 1, 413},
      {"the placeholder stands for one segment only", "/api/probe/a/b/datei", 2 * MiB, 413},
      {"an empty segment is no name", "/api/probe//datei", 2 * MiB, 413},
  };
  const std::size_t rahmen = formular({{"datei", "a.bin", ""}}).size();
  for (const auto& f : faelle) {
    Roh r(s.port());
    ASSERT_TRUE(r.verbunden());
    const std::string kopf =
        "POST " + f.pfad + " HTTP/1.1\r\n" + KOPF + typ + "Content-Length: " + std::to_string(f.laenge) + "\r\n\r\n";
    if (f.status == 200) {
      const auto k = koerper(f.laenge - rahmen);
      ASSERT_EQ(k.size(), f.laenge) << f.was;
      r.senden(kopf + k);
      EXPECT_EQ(r.status(), 200) << f.was;  // the parts reached the handler
      continue;
    }
    // Only the head and the first few bytes go out: the answer comes while
    // the rest is unsent.
    r.senden(kopf + koerper(100).substr(0, 100));
    EXPECT_EQ(r.status(), 413) << f.was;
  }
  // Chunked, the count is what passes the limit: the body is cut off there.
  Roh r(s.port());
  r.senden("POST /api/hinweise/aus HTTP/1.1\r\n" + KOPF + typ + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string stueck = "10000\r\n" + std::string(64 * 1024, 'x') + "\r\n";
  std::size_t gesendet = 0;
  while (gesendet < 4 * MiB && r.senden(stueck)) gesendet += 64 * 1024;
  EXPECT_EQ(r.status(), 413);
  EXPECT_EQ(s.anfragen.load(), 2);  // only the two bodies within their limits reached the handler
}

}  // namespace
}  // namespace fendrel::web
