/*
 * Exercises the HTTP client against a real server on the loopback address. Each test that needs
 * one starts its own Gegenstelle, builds a request with anfrage, changes the one field under test
 * and passes it to senden. Failures arrive as HttpFehler, whose reason the helper grund turns into
 * a comparable value.
 */
#include "fendrel/util/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace fendrel::util::http {
namespace {

// A server on 127.0.0.1 with an echo, a large answer and a slow one.
class Gegenstelle {
 public:
  Gegenstelle() {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/gross", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "text/plain");
    });
    server_.Get("/fehlt", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nicht da", "text/plain");
    });
    server_.Get("/langsam", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      res.set_content("spaet", "text/plain");
    });
    // Binding before the thread starts makes the port known to url() and lets the system pick a
    // free one. The wait below keeps a test from sending, or the destructor from stopping, before
    // the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    faden_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Gegenstelle() {
    // stop() makes listen_after_bind return; without it join() would wait forever, and destroying
    // a thread not yet joined would end the program.
    server_.stop();
    faden_.join();
  }
  std::string url(const std::string& pfad) const { return "http://127.0.0.1:" + std::to_string(port_) + pfad; }

 private:
  httplib::Server server_;
  std::thread faden_;
  int port_ = 0;
};

Anfrage anfrage(std::string url) {
  Anfrage a;
  a.url = std::move(url);
  a.ohne_proxy = "*";
  a.zeitlimit_sekunden = 10;
  return a;
}

// Empty means the request succeeded. Exceptions of other types pass through and fail the test.
std::optional<HttpFehler::Grund> grund(const Anfrage& a) {
  try {
    senden(a);
  } catch (const HttpFehler& e) {
    return e.grund();
  }
  return std::nullopt;
}

TEST(Http, AnswersOfAnyStatusComeBackWithTheirBody) {
  Gegenstelle g;
  auto a = anfrage(g.url("/echo"));
  a.body = "{\"a\": 1}";
  a.kopfzeilen = {"Content-Type: application/json"};
  auto antwort = senden(a);
  EXPECT_EQ(antwort.status, 200);
  EXPECT_EQ(antwort.body, "application/json|{\"a\": 1}");

  auto fehlt = senden(anfrage(g.url("/fehlt")));
  EXPECT_EQ(fehlt.status, 404);
  EXPECT_EQ(fehlt.body, "nicht da");

  // The same 404 that came back as a normal answer above now counts as a failure.
  auto streng = anfrage(g.url("/fehlt"));
  streng.fehlerstatus_scheitert = true;
  EXPECT_EQ(grund(streng), HttpFehler::Grund::andere);
}

TEST(Http, LimitsEndTheRequestWithTheirReason) {
  Gegenstelle g;
  auto gross = anfrage(g.url("/gross"));
  gross.max_antwort_bytes = 4000;
  EXPECT_EQ(grund(gross), HttpFehler::Grund::zu_gross);
  // The limit is inclusive: exactly 5000 bytes still pass.
  gross.max_antwort_bytes = 5000;
  EXPECT_EQ(senden(gross).body.size(), 5000u);

  auto abbrechen = anfrage(g.url("/gross"));
  abbrechen.empfaenger = [](std::string_view) { return false; };
  EXPECT_EQ(grund(abbrechen), HttpFehler::Grund::abgebrochen);

  std::string gesammelt;
  auto sammeln = anfrage(g.url("/gross"));
  sammeln.empfaenger = [&](std::string_view teil) {
    gesammelt += teil;
    return true;
  };
  // With a receiver set, the body goes there and the answer's own stays empty. It may come in
  // several pieces, hence the appending.
  EXPECT_TRUE(senden(sammeln).body.empty());
  EXPECT_EQ(gesammelt, std::string(5000, 'x'));

  auto langsam = anfrage(g.url("/langsam"));
  langsam.zeitlimit_sekunden = 0.3;
  EXPECT_EQ(grund(langsam), HttpFehler::Grund::zeitablauf);
}

TEST(Http, NobodyListeningIsAConnectionFailure) {
  std::string url;
  {
    // Starting and stopping a server yields a port that was free a moment ago, so the connection
    // is refused.
    Gegenstelle g;
    url = g.url("/echo");
  }
  auto a = anfrage(url);
  try {
    senden(a);
    FAIL() << "no failure";
  } catch (const HttpFehler& e) {
    EXPECT_EQ(e.grund(), HttpFehler::Grund::verbindung);
    EXPECT_EQ(e.fehlerart(), Fehlerart::nicht_verfuegbar);
  }
}

TEST(Http, OtherSchemesAreRefused) {
  auto a = anfrage("file:///etc/passwd");
  EXPECT_TRUE(grund(a).has_value());
}

// A part without a type gets application/octet-stream. An empty file keeps its blank line and line
// end, and only the last boundary carries the trailing dashes.
TEST(Http, MultipartBodyHasOnePartPerFileAndTheClosingLine) {
  EXPECT_EQ(multipart({{"datei", "a.pdf", "%PDF"}, {"datei", "b.txt", "", "text/plain"}}, "GRENZE"),
            "--GRENZE\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"a.pdf\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n%PDF\r\n"
            "--GRENZE\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"b.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\n\r\n"
            "--GRENZE--\r\n");
}

}  // namespace
}  // namespace fendrel::util::http
