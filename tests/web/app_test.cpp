// The request chain of the web application, tested against a live server on
// 127.0.0.1: what a browser gets is what is checked.
#include "fendrel/web/app.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/filing/teilen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

using test::http;
using test::http_get;
using test::HttpAnfrage;

// The refusal of the consent gate, compared word for word.
const std::string ZUSTIMMUNG_SATZ =
    "fendrel verarbeitet eigene Belege erst nach Ihrer Zustimmung. Sie steht unter Einstellungen.";

// A data folder, the application with stand-in routes, and a server serving it.
class LaufenderServer {
 public:
  // Prepares the folder and the routes but does not serve yet. A test can therefore place a
  // damaged database, old jobs or background tasks before it calls starten().
  explicit LaufenderServer(std::size_t max_bytes = MAX_ANFRAGE_BYTES, bool konfiguriert = true) {
    if (konfiguriert) util::write_atomic(dir_ / "config.toml", "[netz]\nport = 8000\n");
    std::filesystem::create_directories(dir_ / "static");
    // The sizes 2000 and 500 lie on either side of the 1024 bytes from which an answer is
    // compressed. The image is larger than that but excluded by its type.
    util::write_atomic(dir_ / "static" / "gross.json", std::string(2000, 'a'));
    util::write_atomic(dir_ / "static" / "klein.json", std::string(500, 'b'));
    util::write_atomic(dir_ / "static" / "bild.png", std::string(4000, 'c'));
    Ordner ordner{dir_ / "static", dir_ / "lizenzen"};
    app_ = create_app(dir_.path(), ordner);
    auto& r = app_->router();
    // Stand-ins for routes that other parts of the program register later
    // (a consent-bound processing route and plain data routes).
    r.get("/api/probe", [](Request&) { return Response::json({{"ok", true}}); });
    r.post("/api/postfach/abrufen", [](Request&) { return Response::json({{"angenommen", 1}}); });
    // Opens the database the way a data route does, so that a database fault reaches a JSON answer
    // here and an HTML page in the route below.
    r.get("/api/dokumente", [this](Request&) {
      auto s = app_->settings();
      auto conn = app_->db(s);
      return Response::json({{"anzahl", conn.scalar("SELECT count(*) FROM documents").as_int()}});
    });
    r.get("/probeseite", [this](Request&) {
      auto s = app_->settings();
      auto conn = app_->db(s);
      return Response::html("<p>Übersicht</p>");
    });
    r.post("/api/rechnung", [](Request&) -> Response {
      throw db::DbFehler("Rechnung ist gestellt und damit unveränderlich", 1811);  // SQLITE_CONSTRAINT_TRIGGER
    });
    // The text of this exception must not appear in the answer; a test below searches the body for
    // it.
    r.get("/api/kaputt", [](Request&) -> Response { throw std::runtime_error("geheim"); });
    HttpServer::Optionen opt;
    opt.max_anfrage_bytes = max_bytes;
    // as the program's server asks it
    opt.vorpruefung = [this](const Request& kopf) { return app_->anmeldung_fehlt(kopf); };
    server_ = std::make_unique<HttpServer>([this](Request& q) { return app_->bearbeiten(q); }, opt);
  }

  // Binding comes first so that port() is known, then the lifespan begins, and only then are
  // requests answered. What the lifespan finds, such as an unreadable database, is thus settled
  // before the first request.
  void starten() {
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    app_->lebenszeit_beginnen();
    faden_ = std::thread([this] { server_->bedienen(); });
  }

  // The serving thread calls into the application, so it is joined before the lifespan ends. A
  // server that was not started has no thread to join.
  ~LaufenderServer() {
    server_->stoppen();
    if (faden_.joinable()) faden_.join();
    app_->lebenszeit_beenden();
  }

  std::string url(const std::string& pfad) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + pfad;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  int port() const { return server_->port(); }
  App& app() { return *app_; }

 private:
  // Declared first and so destroyed last: the folder outlives the application and the server that
  // use it.
  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

TEST(RequestChain, HostAndOriginMustBeAllowed) {
  LaufenderServer s;
  s.starten();
  // The port is known only after starten(), so the origins that have to match it are built here.
  const std::string port = std::to_string(s.port());
  struct Fall {
    std::string pfad;
    std::vector<std::string> kopf;
    long status;
  };
  // The port in the Host header does not matter, as localhost:8000 shows, while the port in the
  // origin has to be the real one. The health route answers in spite of a foreign host and origin.
  const std::vector<Fall> faelle = {
      {"/api/probe", {}, 200},
      {"/api/probe", {"Host: localhost:8000"}, 200},
      {"/api/probe", {"Host: evil.example"}, 403},
      {"/api/probe", {"Host: [::1]:8000"}, 403},  // the host is the text before the first colon
      {"/api/probe", {"Host: 127.0.0.1:8001", "Origin: https://evil.example"}, 403},
      // The origin is this server only: its scheme, an allowed name, its port.
      {"/api/probe", {"Origin: http://localhost:" + port}, 200},
      {"/api/probe", {"Origin: http://127.0.0.1:" + port}, 200},
      {"/api/probe", {"Origin: http://localhost:9"}, 403},
      {"/api/probe", {"Origin: http://localhost:5173"}, 403},
      {"/api/probe", {"Origin: http://localhost"}, 403},
      {"/api/probe", {"Origin: https://localhost:" + port}, 403},
      {"/api/probe", {"Origin: null"}, 403},
      {"/gesundheit", {"Host: evil.example", "Origin: https://evil.example"}, 200},
  };
  for (const auto& f : faelle) {
    auto a = http_get(s.url(f.pfad), f.kopf);
    EXPECT_EQ(a.status, f.status) << f.pfad << " " << (f.kopf.empty() ? "" : f.kopf.front());
    if (f.status == 403) {
      EXPECT_EQ(util::Json::parse(a.body), (util::Json{{"error", "Ungültige Herkunft"}}));
    }
  }
  auto g = util::Json::parse(http_get(s.url("/gesundheit")).body);
  EXPECT_EQ(g["status"], "ok");
  EXPECT_EQ(g["configured"], true);
  // The instance mark has 16 characters.
  EXPECT_EQ(g["instanz"].get<std::string>().size(), 16u);
}

TEST(RequestChain, ConsentGateStopsProcessingRoutesOnly) {
  LaufenderServer s;
  s.starten();
  // The fields of the request are method, address, headers, body and the local address it is sent
  // from.
  HttpAnfrage post{"POST", s.url("/api/postfach/abrufen"), {}, "x", {}};
  auto a = http(post);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(util::Json::parse(a.body), (util::Json{{"detail", ZUSTIMMUNG_SATZ}, {"zustimmung", false}}));
  // A GET to the same path is not the consent gate's business.
  EXPECT_NE(http_get(s.url("/api/postfach/abrufen")).status, 403);
  // Only a sender the login gate lets in learns about consent; the others
  // are told to log in, on every consent-bound path.
  zugang::setze_passwort(s.dir(), "geheim-genug");
  // The session is created after the password is set: a session does not survive a change of
  // password.
  const auto keks = "Cookie: fendrel_sitzung=" + zugang::erzeuge_sitzung(s.dir(), "Mozilla/5.0");
  for (const char* pfad : {"/api/postfach/abrufen", "/api/hochladen", "/api/kasse/eintragen"}) {
    // Without a session the answer is 401 although consent is lacking as well, so the login is
    // checked before the consent.
    auto ohne = http({"POST", s.url(pfad), {}, "x", {}});
    EXPECT_EQ(ohne.status, 401) << pfad;
    EXPECT_EQ(util::Json::parse(ohne.body), (util::Json{{"detail", "Nicht angemeldet"}})) << pfad;
    auto mit = http({"POST", s.url(pfad), {keks}, "x", {}});
    EXPECT_EQ(mit.status, 403) << pfad;
    EXPECT_EQ(util::Json::parse(mit.body)["zustimmung"], false) << pfad;
  }
  // Without this file there is no password any more, and the request from the loopback address
  // passes without a cookie again.
  std::filesystem::remove(zugang::datei(s.dir()));

  // The consent is written while the server runs and counts from the next request on, without a
  // restart.
  util::write_atomic(s.dir() / "config.toml", "[datenschutz]\nzustimmung = \"2026-01-02T10:00:00\"\nfassung = 1\n");
  EXPECT_EQ(http(post).status, 200);
}

TEST(RequestChain, ConsentGateWithoutConfigurationLetsEverythingPass) {
  LaufenderServer s(MAX_ANFRAGE_BYTES, /*konfiguriert=*/false);
  s.starten();
  // The gate lets it through to the mailbox route itself, which answers
  // that nothing is set up yet (no consent refusal).
  auto a = http({"POST", s.url("/api/postfach/abrufen"), {}, "x", {}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(util::Json::parse(a.body)["detail"], "fendrel ist noch nicht eingerichtet.");
}

TEST(RequestChain, ConsentBoundPaths) {
  struct Fall {
    const char* method;
    const char* pfad;
    bool gebunden;
  };
  // The whole path and the method have to match. The import rule takes a number as its middle
  // part: 12 is bound, x is not, and neither is a path that goes on after "importieren".
  for (const auto& f : std::vector<Fall>{{"POST", "/api/hochladen", true},
                                         {"GET", "/api/hochladen", false},
                                         {"POST", "/api/hochladen/x", false},
                                         {"POST", "/api/importregel/12/importieren", true},
                                         {"POST", "/api/importregel/x/importieren", false},
                                         {"POST", "/api/importregel/12/importieren/weiter", false},
                                         {"POST", "/api/lokal/senden", true}})
    EXPECT_EQ(zustimmungspflichtig(f.method, f.pfad), f.gebunden) << f.method << " " << f.pfad;
}

TEST(RequestChain, OpenPathsAreWholeSegments) {
  struct Fall {
    const char* pfad;
    bool offen;
  };
  // A prefix counts up to the end of a path segment: /static and /static/app.css are open,
  // /staticx is not. Opening /verbund/bericht does not open /verbund above it. /api/lokal/senden
  // needs no login but is still bound to consent, as the test above shows.
  for (const auto& f : std::vector<Fall>{{"/static/app.css", true},
                                         {"/static", true},
                                         {"/staticx/app.css", false},
                                         {"/anmelden", true},
                                         {"/anmeldenX", false},
                                         {"/start", true},
                                         {"/startseite", false},
                                         {"/verbund/bericht", true},
                                         {"/verbund", false},
                                         {"/gesundheit", true},
                                         {"/api/lokal/senden", true},
                                         {"/api/lokalx", false},
                                         {"/lizenzen/a.txt", true},
                                         {"/uebersicht", false}})
    EXPECT_EQ(offener_pfad(f.pfad), f.offen) << f.pfad;
}

TEST(RequestChain, LoginGateWithPassword) {
  LaufenderServer s;
  s.starten();
  zugang::setze_passwort(s.dir(), "  ein gutes Passwort ");

  auto api = http_get(s.url("/api/probe"));
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(util::Json::parse(api.body), (util::Json{{"detail", "Nicht angemeldet"}}));

  // The refusal depends on who asks: an API path gets 401 with JSON, a page is redirected to the
  // login, and an htmx request gets 401 with a header.
  auto seite = http_get(s.url("/uebersicht"));
  EXPECT_EQ(seite.status, 303);
  EXPECT_EQ(seite.header("location"), "/anmelden");

  // Only a page asked for is remembered for after the login; the icon the
  // browser fetches beside it must not take its place.
  auto mit_html = http_get(s.url("/verbund?x=1"), {"Accept: text/html,application/xhtml+xml,*/*;q=0.8"});
  EXPECT_EQ(mit_html.status, 303);
  // The cookie holds the path with its query percent-encoded: ? becomes %3F and = becomes %3D.
  EXPECT_NE(mit_html.header("set-cookie").find("fendrel_weiter=/verbund%3Fx%3D1;"), std::string::npos);
  auto symbol = http_get(s.url("/favicon.ico"), {"Accept: image/avif,image/webp,*/*;q=0.8"});
  EXPECT_EQ(symbol.status, 303);
  EXPECT_EQ(symbol.header("set-cookie").find("fendrel_weiter"), std::string::npos);

  auto htmx = http_get(s.url("/uebersicht"), {"hx-request: true"});
  EXPECT_EQ(htmx.status, 401);
  // A browser follows a 303 on its own, and htmx would put the login page into a part of the
  // current page. The header makes it change the whole page instead.
  EXPECT_EQ(htmx.header("hx-redirect"), "/anmelden");
  EXPECT_EQ(util::Json::parse(htmx.body), (util::Json{{"error", "Nicht angemeldet"}}));

  // Open paths pass; a bare prefix of an open path does not.
  EXPECT_EQ(http_get(s.url("/gesundheit")).status, 200);
  EXPECT_EQ(http_get(s.url("/static/klein.json")).status, 200);
  EXPECT_EQ(http_get(s.url("/anmeldenX")).status, 303);

  // The browser name given here is not the one the test client sends, and the session is accepted
  // all the same.
  auto keks = zugang::erzeuge_sitzung(s.dir(), "Mozilla/5.0 (X11; Linux x86_64)");
  EXPECT_EQ(http_get(s.url("/api/probe"), {"Cookie: fendrel_sitzung=" + keks}).status, 200);
  // A forged signature or another secret does not pass.
  auto falsch = keks.substr(0, keks.size() - 1) + (keks.back() == '0' ? "1" : "0");
  EXPECT_EQ(http_get(s.url("/api/probe"), {"Cookie: fendrel_sitzung=" + falsch}).status, 401);
  // A new password ends the sessions created under the old one.
  zugang::setze_passwort(s.dir(), "ein anderes Passwort");
  EXPECT_EQ(http_get(s.url("/api/probe"), {"Cookie: fendrel_sitzung=" + keks}).status, 401);
}

// A raw connection to the server; every receive waits at most 10 s.
int verbinden(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads one answer until its head and the announced body are complete. A timeout, an error or a
// closed connection ends the wait too, and what has arrived by then is returned.
std::string empfangen(int fd) {
  std::string a;
  char b[4096];
  for (;;) {
    auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return a;
    a.append(b, static_cast<std::size_t>(n));
    auto ende = a.find("\r\n\r\n");
    auto cl = a.find("Content-Length: ");
    // "Content-Length: " has 16 characters, so the number starts at cl + 16. With the blank line
    // at position 100 and a length of 30, the answer is complete at 100 + 4 + 30 = 134 bytes. The
    // number cannot be cut off, since the blank line after the headers has already arrived.
    if (ende != std::string::npos && cl != std::string::npos && a.size() >= ende + 4 + std::stoul(a.substr(cl + 16)))
      return a;
  }
}

TEST(RequestChain, WithAPasswordABodyWithoutSessionIsRefusedBeforeItIsRead) {
  LaufenderServer s;
  s.starten();
  zugang::setze_passwort(s.dir(), "ein gutes Passwort");
  // Only the head of a 99 MB request is sent: the refusal must come without
  // the body, which never follows. A plain body and a streamed upload alike.
  struct Fall {
    std::string pfad, typ;
    std::string erwartet;
  };
  // A page path is refused with the redirect to the login, the two API paths with 401, whatever
  // the content type is.
  const std::vector<Fall> faelle = {
      {"/api/belege/filter", "application/json", "HTTP/1.1 401"},
      {"/api/hochladen", "multipart/form-data; boundary=xyz", "HTTP/1.1 401"},
      {"/uebersicht", "application/x-www-form-urlencoded", "HTTP/1.1 303"},
  };
  for (const auto& f : faelle) {
    int fd = verbinden(s.port());
    const std::string kopf = "POST " + f.pfad + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + f.typ +
                             "\r\nContent-Length: 99000000\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed early into an error here; otherwise the signal would
    // end the test program.
    ASSERT_EQ(::send(fd, kopf.data(), kopf.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kopf.size()));
    const auto antwort = empfangen(fd);
    ::close(fd);
    // The first 12 characters are the protocol and the status code.
    EXPECT_EQ(antwort.substr(0, 12), f.erwartet) << f.pfad << ": " << antwort;
    // The connection has to close: the unread body would otherwise be taken for the start of the
    // next request.
    EXPECT_NE(antwort.find("Connection: close"), std::string::npos) << antwort;
  }
  // With a session the head passes and the body is read as usual.
  const auto keks = zugang::erzeuge_sitzung(s.dir(), "Mozilla/5.0");
  // The route knows GET only. A 405 therefore shows that the request got past the login and as far
  // as the routing.
  EXPECT_EQ(http({"POST", s.url("/api/probe"), {"Cookie: fendrel_sitzung=" + keks}, "{}", {}}).status, 405);
}

TEST(RequestChain, WithoutPasswordOnlyLoopbackClientsPass) {
  LaufenderServer s;
  s.starten();
  EXPECT_EQ(http_get(s.url("/api/probe")).status, 200);
  // 127.0.0.2 is not one of the loopback names of the chain.
  HttpAnfrage fremd{"GET", s.url("/api/probe"), {}, {}, "127.0.0.2"};
  auto a = http(fremd);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(util::Json::parse(a.body), (util::Json{{"detail", "Nicht angemeldet"}}));
}

TEST(RequestChain, GzipOnlyForClientsThatAreNotLoopback) {
  LaufenderServer s;
  s.starten();
  struct Fall {
    std::string pfad;
    std::string quelle;
    bool gepackt;
  };
  // Source address, size and file type decide together. Each case that is not compressed fails in
  // one of them.
  const std::vector<Fall> faelle = {
      {"/static/gross.json", "127.0.0.2", true},
      {"/static/gross.json", "127.0.0.1", false},  // the local window is never compressed
      {"/static/klein.json", "127.0.0.2", false},  // under 1024 bytes
      {"/static/bild.png", "127.0.0.2", false},    // already compressed file type
  };
  for (const auto& f : faelle) {
    HttpAnfrage a{"GET", s.url(f.pfad), {"Accept-Encoding: gzip, deflate, br"}, {}, f.quelle};
    auto antwort = http(a);
    ASSERT_EQ(antwort.status, 200) << f.pfad;
    EXPECT_EQ(antwort.header("content-encoding") == "gzip", f.gepackt) << f.pfad << " from " << f.quelle;
    // The client offers deflate and br as well, but gzip is the only encoding used.
    EXPECT_TRUE(antwort.header("content-encoding").empty() || antwort.header("content-encoding") == "gzip");
    auto body = f.gepackt ? test::gunzip(antwort.body) : antwort.body;
    // Cutting off the 8 characters of "/static/" leaves the file name. Once unpacked, the body has
    // to equal the file byte for byte.
    EXPECT_EQ(body, util::read_file(s.dir() / "static" / f.pfad.substr(8)));
  }
  // Without Accept-Encoding nothing is compressed.
  EXPECT_TRUE(http({"GET", s.url("/static/gross.json"), {}, {}, "127.0.0.2"}).header("content-encoding").empty());
  // The rule on its own, with addresses a test cannot send from. Stored files and a ZIP export are
  // left as they are, the file ending is compared without regard to case, and an empty address is
  // treated like a local one.
  EXPECT_TRUE(packen("/api/x", "192.168.1.20"));
  EXPECT_FALSE(packen("/dateien/5", "192.168.1.20"));
  EXPECT_FALSE(packen("/export/paket.zip", "192.168.1.20"));
  EXPECT_FALSE(packen("/static/x.WOFF2", "192.168.1.20"));
  EXPECT_FALSE(packen("/api/x", "::1"));
  EXPECT_FALSE(packen("/api/x", ""));
}

TEST(RequestChain, StaticFilesStayInsideTheirFolder) {
  LaufenderServer s;
  s.starten();
  // The file does exist, one level above the static folder, so a 404 does not come from its
  // absence.
  util::write_atomic(s.dir() / "geheim.txt", "nein");
  for (const char* pfad : {"/static/../geheim.txt", "/static/%2e%2e/geheim.txt", "/static/..%2fgeheim.txt",
                           "/static/fehlt.css"})
    EXPECT_EQ(http_get(s.url(pfad)).status, 404) << pfad;
  auto a = http_get(s.url("/static/gross.json"));
  EXPECT_EQ(a.header("content-type"), "application/json");
  // Only the bundle asked by its content hash may be kept; the rest is asked again.
  EXPECT_EQ(a.header("cache-control"), "no-cache");
  std::filesystem::create_directories(s.dir() / "static" / "app");
  util::write_atomic(s.dir() / "static" / "app" / "fendrel.js", "export {};");
  // The maximum age is 365 days in seconds. That suits an address whose hash changes with the
  // content: a new bundle is asked for under a new address.
  EXPECT_EQ(http_get(s.url("/static/app/fendrel.js?v=0123456789abcdef")).header("cache-control"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(http_get(s.url("/static/app/fendrel.js")).header("cache-control"), "no-cache");
  // A v parameter alone is not enough; this file has to be asked for again.
  EXPECT_EQ(http_get(s.url("/static/gross.json?v=1")).header("cache-control"), "no-cache");
}

TEST(RequestChain, DomainErrorsBecomeStatusCodes) {
  LaufenderServer s;
  s.starten();
  // The route throws a database error with the code of a trigger constraint. It becomes a 409 with
  // a sentence for the user, and not a 500.
  auto a = http({"POST", s.url("/api/rechnung"), {}, "{}", {}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(util::Json::parse(a.body)["detail"],
            "Eine gestellte Rechnung lässt sich nicht ändern. Erstellen Sie ein Storno.");
  auto b = http_get(s.url("/api/kaputt"));
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(util::Json::parse(b.body)["detail"],
            "Das hat nicht geklappt. Der Grund steht im Protokoll (logs/processing.log).");
  // The text of the exception stays out of the answer, which points to the log instead.
  EXPECT_EQ(b.body.find("geheim"), std::string::npos);
  EXPECT_EQ(http_get(s.url("/gibt/es/nicht")).status, 404);
  // A browser asking for a page that does not exist gets a page, not JSON.
  auto seite = http_get(s.url("/gibt/es/nicht"), {"Accept: text/html,application/xhtml+xml"});
  EXPECT_EQ(seite.status, 404);
  EXPECT_NE(seite.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(seite.body.find("Diese Seite gibt es nicht."), std::string::npos);
  EXPECT_NE(seite.body.find("href=\"/\""), std::string::npos);
  // Under /api the answer stays JSON even if the client asks for HTML.
  EXPECT_EQ(http_get(s.url("/api/gibtsnicht"), {"Accept: text/html"}).header("content-type"), "application/json");
  // A known path with a method it does not offer gives 405, an unknown path 404.
  EXPECT_EQ(http({"DELETE", s.url("/api/probe"), {}, {}, {}}).status, 405);
}

TEST(RequestChain, UnreadableDatabaseGivesFallbackPageAnd503) {
  LaufenderServer s;
  auto settings = config::load_settings(s.dir());
  std::filesystem::create_directories(settings.db_path().parent_path());
  // Fills 8192 bytes by a fixed formula. The first byte is (0 * 131 + 7) % 251 = 7 and not the S
  // with which an SQLite file begins. Since the content is the same in each run, the last check
  // can compare it byte for byte.
  std::string muell(8192, '\0');
  for (std::size_t i = 0; i < muell.size(); ++i) muell[i] = static_cast<char>((i * 131 + 7) % 251);
  util::write_atomic(settings.db_path(), muell);
  s.starten();  // the lifespan finds the damage; the server still starts
  // Has to hold before the next line reads the text through the optional.
  ASSERT_TRUE(s.app().db_unlesbar().has_value());
  EXPECT_NE(s.app().db_unlesbar()->find(s.dir().string()), std::string::npos);

  auto wurzel = http_get(s.url("/"));
  // The start page answers 200 with the fallback page, while the data route and the other page
  // below give 503.
  EXPECT_EQ(wurzel.status, 200);
  // Searching backwards from position 0 finds the text only at the very beginning, so this tests
  // how the page starts.
  EXPECT_EQ(wurzel.body.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(wurzel.body.find("lässt sich nicht lesen"), std::string::npos);
  EXPECT_NE(wurzel.body.find("<a href=\"/backups\">Zu den Backups</a>"), std::string::npos);
  EXPECT_EQ(wurzel.body.find("<script"), std::string::npos);

  auto api = http_get(s.url("/api/dokumente"));
  EXPECT_EQ(api.status, 503);
  auto j = util::Json::parse(api.body);
  EXPECT_EQ(j["weiter"], "/backups");
  // The API passes on the sentence that the lifespan stored.
  EXPECT_EQ(j["detail"], *s.app().db_unlesbar());

  auto seite = http_get(s.url("/probeseite"));
  EXPECT_EQ(seite.status, 503);
  EXPECT_NE(seite.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(seite.body.find("Zu den Backups"), std::string::npos);
  // Nothing was repaired or overwritten.
  EXPECT_EQ(util::read_file(settings.db_path()), muell);
}

TEST(RequestChain, ADeletedDatabaseBesideDocumentsIsNotRecreatedEmpty) {
  LaufenderServer s;
  auto settings = config::load_settings(s.dir());
  // The folder for the stored documents is derived from the data folder, so this has to be set
  // before store_dir() is used.
  settings.data_dir = s.dir();
  std::filesystem::create_directories(settings.store_dir() / "Eingang");
  // A stored document without a database is the sign that a database existed. In an empty folder a
  // new one would be in order, as the next test shows.
  util::write_atomic(settings.store_dir() / "Eingang" / "1a2b3c4d_beleg.pdf", "%PDF-1.4\n");
  s.starten();
  auto wurzel = http_get(s.url("/"));
  // Here even the start page gives 503, unlike with an unreadable database, and it names the
  // command that reads the documents in again.
  EXPECT_EQ(wurzel.status, 503);
  EXPECT_NE(wurzel.body.find("fendrel reimport"), std::string::npos) << wurzel.body;
  auto api = http_get(s.url("/api/dokumente"));
  EXPECT_EQ(api.status, 503);
  EXPECT_NE(util::Json::parse(api.body)["detail"].get<std::string>().find("fehlt"), std::string::npos);
  // Opening an SQLite file normally creates it. That it still does not exist shows that the
  // requests stopped before that.
  EXPECT_FALSE(std::filesystem::exists(settings.db_path()));
}

TEST(RequestChain, WorkingDatabaseIsMigratedPerRequest) {
  LaufenderServer s;
  s.starten();
  EXPECT_FALSE(s.app().db_unlesbar());
  auto a = http_get(s.url("/api/dokumente"));
  EXPECT_EQ(a.status, 200);
  // The test prepares no database. A count of 0 instead of an error means that the documents table
  // had been created by the time the query ran.
  EXPECT_EQ(util::Json::parse(a.body)["anzahl"], 0);
  EXPECT_FALSE(s.app().migrations_fehler());
}

TEST(Lifespan, ClosesJobsLeftRunning) {
  LaufenderServer s;
  auto settings = config::load_settings(s.dir());
  {
    // The connection closes at the end of the block, before the application opens the same file.
    auto conn = db::connect(settings.db_path());
    fendrel::migrationsdienste::migrate(conn);
    // Without a status the row takes the default of the table, which the start treats as a job
    // still running. The second row is finished and has to stay as it is.
    conn.execute("INSERT INTO jobs (kind, trigger) VALUES ('process', 'scheduler')");
    conn.execute("INSERT INTO jobs (kind, trigger, status, summary) VALUES ('mail', 'cli', 'DONE', '{}')");
    conn.commit();
  }
  s.starten();
  auto conn = db::connect(settings.db_path());
  auto zeilen = conn.query("SELECT status, summary, finished_at FROM jobs ORDER BY id");
  ASSERT_EQ(zeilen.size(), 2u);
  EXPECT_EQ(zeilen[0]["status"].as_text(), "ERROR");
  // The reason is stored as JSON in the summary, and the end time is filled in as well.
  EXPECT_EQ(zeilen[0]["summary"].as_text(), "{\"error\": \"abgebrochen (Programm beendet)\"}");
  EXPECT_FALSE(zeilen[0]["finished_at"].is_null());
  EXPECT_EQ(zeilen[1]["status"].as_text(), "DONE");
}

// The program's start works the sidecars an upgrade queued for a rewrite:
// one written by an older build gets the tag given on the page since.
TEST(Lifespan, TheStartRewritesTheSidecarsAnUpgradeQueued) {
  LaufenderServer s;
  auto settings = config::load_settings(s.dir());
  settings.data_dir = s.dir();
  const auto md = s.dir() / "dokumente" / "a.md";
  {
    auto conn = db::connect(settings.db_path());
    // Stops at schema version 84, so the rest of the upgrade is left to the start of the
    // application.
    fendrel::migrationsdienste::migrate(conn, 84);
    std::filesystem::create_directories(s.dir() / "dokumente");
    util::write_atomic(s.dir() / "dokumente" / "a.pdf", "%PDF a");
    const auto id = db::register_document(conn, "sha-a", "a.pdf", "dokumente/a.pdf", "/q/a.pdf", 6, "2026-01-01 00:00:00");
    // The sidecar carries the checksum of the document but no tags. The tag is attached in the
    // database only, so the file has to be rewritten before it can show it.
    util::write_atomic(md, "+++\nsha256 = \"sha-a\"\n+++\n");
    db::attach_tag(conn, id, db::upsert_tag(conn, "steuer"));
    conn.commit();
  }
  s.starten();
  auto conn = db::connect(settings.db_path());
  // The queue is worked while the server is already running, so the test looks every 50 ms, 200
  // times at most, which makes about 10 seconds.
  for (int i = 0; i < 200 && conn.scalar("SELECT count(*) FROM beiblatt_erneuern").as_int() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM beiblatt_erneuern").as_int(), 0);
  EXPECT_NE(util::read_file(md).find("schlagworte = [\"steuer\"]"), std::string::npos) << util::read_file(md);
}

TEST(Lifespan, BackgroundTasksSeeTheStopEvent) {
  LaufenderServer s;
  // Atomic because the task counts in a thread of its own.
  std::atomic<int> runden{0};
  // wait_for is both the pause and the check: it returns false after 10 ms without a stop and true
  // once the stop event is set, which ends the loop.
  s.app().aufgabe_hinzufuegen("probe", [&](const StopEvent& stop) {
    while (!stop.wait_for(std::chrono::milliseconds(10))) ++runden;
  });
  s.starten();
  // The destructor of the helper ends the lifespan once more, so a second call has to be harmless.
  s.app().lebenszeit_beenden();
  EXPECT_TRUE(s.app().stop_event().is_set());
}

TEST(HttpServer, OverLargeBodyGets413AndTheServerGoesOn) {
  // The limit is 4096 bytes; the two large bodies below have 65536.
  LaufenderServer s(4096);
  s.starten();
  // With consent given, the last request can reach its route. Otherwise the gate would answer it
  // with 403.
  util::write_atomic(s.dir() / "config.toml", "[datenschutz]\nzustimmung = \"2026-01-02T10:00:00\"\nfassung = 1\n");
  auto gross = http({"POST", s.url("/api/postfach/abrufen"), {"Content-Type: application/octet-stream"},
                     std::string(64 * 1024, 'x'), {}});
  EXPECT_EQ(gross.status, 413);
  EXPECT_EQ(util::Json::parse(gross.body)["detail"], "Die Anfrage ist zu groß.");
  // A chunked body does not announce its length, so the limit has to take effect while the body is
  // being read.
  auto chunked = http({"POST", s.url("/api/postfach/abrufen"), {"Transfer-Encoding: chunked"},
                       std::string(64 * 1024, 'y'), {}});
  EXPECT_EQ(chunked.status, 413);
  // A body below the limit goes through after both refusals, so the server is still working.
  EXPECT_EQ(http({"POST", s.url("/api/postfach/abrufen"), {}, std::string(1000, 'z'), {}}).status, 200);
}

TEST(HttpServer, ABoundPortIsNotShared) {
  // The library's default socket options would let a second server bind a
  // port on which another socket with SO_REUSEPORT already listens.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int ja = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof ja);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &ja, sizeof ja);
  // The port stays 0, so the system chooses one, and getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  HttpServer server([](Request&) { return Response::text("x"); });
  // The socket address holds the port in network byte order, so it is converted before it is
  // passed on.
  EXPECT_FALSE(server.binden("127.0.0.1", ntohs(a.sin_port)));
  ::close(s);
}


// The head check before an upload is streamed lets in exactly the senders
// the routes themselves would serve.
TEST(RequestChain, UploadsAreStreamedOnlyForSendersTheRoutesLetIn) {
  test::TempDir dir;
  // No server is needed here: the check is called directly with requests that consist of a head.
  App app(dir.path());
  // Builds such a head. The sender's address is set by hand, so a device in the local network can
  // be tested without one.
  auto kopf = [](const std::string& pfad, const std::string& von, std::vector<std::pair<std::string, std::string>> z) {
    Request r;
    r.method = "POST";
    r.path = pfad;
    r.remote_addr = von;
    for (auto& [k, v] : z) r.headers.emplace(k, v);
    return r;
  };
  // The key belongs to this data folder and is sent in a header of its own.
  const auto schluessel = teilen::neuer_schluessel(dir.path());
  const std::string schluessel_kopf(teilen::KOPF_SCHLUESSEL);
  EXPECT_TRUE(app.darf_streamen(kopf("/api/hochladen", "127.0.0.1", {})));
  EXPECT_FALSE(app.darf_streamen(kopf("/api/hochladen", "192.168.1.20", {})));
  EXPECT_TRUE(app.darf_streamen(kopf(std::string(teilen::PFAD_LOKAL), "127.0.0.1", {})));
  EXPECT_FALSE(app.darf_streamen(kopf(std::string(teilen::PFAD_LOKAL), "192.168.1.20", {})));
  // The shortcut path asks for the key and not for the address: with the right key another device
  // gets in, and without one even the local machine does not.
  EXPECT_TRUE(app.darf_streamen(kopf(std::string(teilen::PFAD_KURZBEFEHL), "192.168.1.20", {{schluessel_kopf, schluessel}})));
  EXPECT_FALSE(app.darf_streamen(kopf(std::string(teilen::PFAD_KURZBEFEHL), "192.168.1.20", {{schluessel_kopf, "falsch"}})));
  EXPECT_FALSE(app.darf_streamen(kopf(std::string(teilen::PFAD_KURZBEFEHL), "127.0.0.1", {})));

  // With a password only a valid session counts, from anywhere.
  zugang::setze_passwort(dir.path(), "ein gutes Passwort");
  const auto keks = zugang::erzeuge_sitzung(dir.path(), "Mozilla/5.0");
  // The local address no longer helps once a password is set.
  EXPECT_FALSE(app.darf_streamen(kopf("/teilen", "127.0.0.1", {})));
  EXPECT_TRUE(app.darf_streamen(kopf("/teilen", "192.168.1.20", {{"Cookie", "fendrel_sitzung=" + keks}})));
  // One character put in front makes the session invalid.
  EXPECT_FALSE(app.darf_streamen(kopf("/teilen", "192.168.1.20", {{"Cookie", "fendrel_sitzung=x" + keks}})));
}

}  // namespace
}  // namespace fendrel::web
