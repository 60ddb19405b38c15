/*
 * Runs senden against a local HTTP server and checks what leaves the machine, what is written
 * instead when the server is down, and how the target address and the screenshots are worked out.
 * The fixture fills a temporary data folder with documents, log lines and activity entries that
 * carry names and amounts, and points the feed address at the server. senden posts to an address
 * derived from that feed, the handler records the body, and the test searches it. Status and
 * answer must be set before the call, because the handler reads them on each request.
 */
#include "fendrel/maintenance/fehlerbericht.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <mutex>
#include <thread>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::fehlerbericht {
namespace {

namespace fs = std::filesystem;

// The report server stand-in: records every body and answers as told.
class BerichtServer {
 public:
  BerichtServer() {
    // The route has to match what ziel_url makes of feed_url(): /feed/aktuell.json becomes
    // /feed/api/fehlerbericht. A post to another path would get a 404 and leave koerper empty.
    server_.Post("/feed/api/fehlerbericht", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      // The multipart parts as "name|file name|content" lines, with the raw body when there is one.
      std::string teile = req.body;
      // httplib keeps the parts in a multimap keyed by part name, so these lines come in name
      // order, not in sending order.
      for (const auto& [name, teil] : req.files) teile += name + "|" + teil.filename + "|" + teil.content + "\n";
      koerper.push_back(teile);
      agent = req.get_header_value("User-Agent");
      res.status = status;
      res.set_content(antwort, "application/json");
    });
    // Binding comes before the thread starts, so port_ is known as soon as feed_url() is asked.
    // The constructor then waits until the server runs, so that the first request and a later
    // stop() both meet a listening server.
    port_ = server_.bind_to_any_port("127.0.0.1");
    faden_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~BerichtServer() { aus(); }
  // A test may call this ahead of the destructor: after join the thread is no longer joinable, so
  // the second call does nothing.
  void aus() {
    if (faden_.joinable()) {
      server_.stop();
      faden_.join();
    }
  }
  std::string feed_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed/aktuell.json"; }
  int status = 201;
  std::string antwort = R"({"ok": true, "nummer": 42})";
  std::vector<std::string> koerper;
  std::string agent;

 private:
  httplib::Server server_;
  std::thread faden_;
  int port_ = 0;
  std::mutex m_;
};

// The documents of the data folder: names, suppliers and amounts that must never leave.
struct Dokument {
  // cent goes into the database; betrag is the same amount as a person reads it (789 and "7,89")
  // and is only searched for in the output.
  std::string datei, lieferant;
  std::int64_t cent;
  std::string betrag;
};
const Dokument DOKUMENTE[] = {
    {"Rechnung Müller GmbH 2026-0042.pdf", "Müller GmbH", 123456, "1234,56"},
    {"Quittung Bäckerei Schmidt.jpg", "Bäckerei Schmidt", 789, "7,89"},
    {"Hornbach_Beleg_4711.pdf", "Hornbach Baumarkt", 4711000, "47110,00"},
};

class Bericht : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.data_dir = dir / "Anna Kowalski Daten";
    settings.updates.set_feed_url(server.feed_url());
    settings.llm.set_base_url("http://127.0.0.1:9");  // no service: the check fails, the report goes out
    fs::create_directories(settings.data_dir / "logs");
    fs::create_directories(settings.db_path().parent_path());
    auto conn = db::connect(settings.db_path());
    fendrel::migrationsdienste::migrate(conn);
    std::string log;
    int i = 0;
    for (const auto& d : DOKUMENTE) {
      auto pfad = (settings.data_dir / "dokumente" / "2026" / d.datei).string();
      // The fill letter gives each document its own 64-character hash (a…, b…, c…). i is raised
      // here, so the log lines below carry the seconds 01 to 03.
      auto id = db::register_document(conn, std::string(64, static_cast<char>('a' + i++)), d.datei, pfad, pfad, 10,
                                      "2026-01-01T00:00:00");
      conn.execute(
          "INSERT INTO extractions (document_id, document_type, confidence, supplier, gross_amount_cents) "
          "VALUES (?, 'INVOICE', 0.9, ?, ?)",
          {id, d.lieferant, d.cent});
      // The path brings the temporary folder, the data folder and the file name into the log at
      // once; the next line adds the bare file name in quotes, without a path around it.
      log += "2026-12-01 10:00:0" + std::to_string(i) + ",000 INFO fendrel.pipeline: gelesen " + pfad + "\n";
      log += "2026-12-01 10:00:0" + std::to_string(i) + ",500 WARNING fendrel.filing: '" + d.datei + "' verschoben\n";
      aktivitaet::eintragen(settings, "richtung", util::Json{{"datei", d.datei}, {"neu", "OUTGOING_INVOICE"}});
    }
    // conn closes at the end of SetUp, so the rows must be committed by then to be counted in the
    // report as "TOTAL":3.
    conn.commit();
    util::write_atomic(settings.data_dir / "logs" / "processing.log", log);
  }

  // Every word of a name, supplier or amount of the documents, and the folder's owner.
  void ohne_dokumentdaten(const std::string& text) {
    for (const auto& d : DOKUMENTE) {
      for (const auto& wort : {std::string("Müller"), std::string("Schmidt"), std::string("Bäckerei"),
                               std::string("Hornbach"), std::string("Quittung"), std::string("Rechnung Müller"),
                               std::string("2026-0042"), std::string("4711"), d.betrag})
        EXPECT_EQ(text.find(wort), std::string::npos) << wort;
    }
    // Covers the first amount in both forms, "1234,56" and the 123456 cents from the database,
    // just as "4711" covers both forms of the third.
    EXPECT_EQ(text.find("1234"), std::string::npos);
    EXPECT_EQ(text.find(dir.path().string()), std::string::npos);
  }

  // Declared first and so destroyed last, after the server has stopped and nothing uses the folder
  // any more.
  test::TempDir dir;
  BerichtServer server;
  config::Settings settings;
};

TEST_F(Bericht, SentReportHoldsNoNameOrAmountOfTheDocuments) {
  // The text file is refused as a picture but does not hold up the report: ok stays true and the
  // file is named in fehlende_bilder. The last argument asks for the log parts.
  auto e = senden(settings, "  Der Lauf bleibt hängen.  ", "anna@example.org",
                  {{"bild.png", "image/png", "PNG"}, {"notiz.txt", "text/plain", "x"}}, true);
  EXPECT_TRUE(e.ok) << e.fehler;
  EXPECT_EQ(e.nummer, 42);
  EXPECT_EQ(e.fehlende_bilder, (std::vector<std::string>{"notiz.txt: kein Bild"}));
  EXPECT_FALSE(e.datei);
  ASSERT_EQ(server.koerper.size(), 1u);
  const std::string& body = server.koerper[0];
  EXPECT_TRUE(server.agent.starts_with("fendrel/"));
  ohne_dokumentdaten(body);
  // What it does hold: the text, the counts, the shortened names, the labelled log parts.
  EXPECT_NE(body.find("Der Lauf bleibt hängen."), std::string::npos);
  EXPECT_NE(body.find("\"TOTAL\":3"), std::string::npos) << body.substr(body.find("datenbank"), 300);
  // The name is replaced by its length and the ending stays. "Rechnung Müller GmbH 2026-0042" has
  // 30 characters but 31 bytes in UTF-8, so the 30 also shows that characters are counted.
  EXPECT_NE(body.find("<name:30>.pdf"), std::string::npos);
  EXPECT_NE(body.find("== Protokoll ==\n"), std::string::npos);
  EXPECT_NE(body.find("== Technisches Protokoll ==\n"), std::string::npos);
  EXPECT_NE(body.find("\"datenordner\":\"Anna Kowalski Daten\""), std::string::npos);  // only its last part
  EXPECT_NE(body.find("protokoll|protokoll.txt|"), std::string::npos);
  EXPECT_NE(body.find("screenshots[]|bild.png|PNG"), std::string::npos);
}

TEST_F(Bericht, ServerDownWritesTheZip) {
  // With the listener gone the connection itself fails. That is the case that writes a file; a
  // server that answers with a refusal does not, as the next test shows.
  server.aus();
  auto e = senden(settings, "Absturz beim Start", "", {{"a.png", "image/png", "PNG1"}}, false);
  EXPECT_FALSE(e.ok);
  ASSERT_TRUE(e.datei);
  EXPECT_EQ(e.datei->parent_path(), settings.data_dir / "fehlerberichte");
  EXPECT_TRUE(e.datei->filename().string().starts_with("fehlerbericht-"));
  EXPECT_EQ(e.fehler, "127.0.0.1 ist gerade nicht erreichbar (Verbindungsfehler).");
  int fehler = 0;
  zip_t* z = zip_open(e.datei->c_str(), ZIP_RDONLY, &fehler);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> namen;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) namen.push_back(zip_get_name(z, i, 0));
  EXPECT_EQ(namen, (std::vector<std::string>{"hinweis.txt", "diagnose.json", "bilder/a.png"}));
  zip_stat_t st;
  zip_stat(z, "hinweis.txt", 0, &st);
  // zip_fread fills a buffer of fixed size, so the string first gets the uncompressed length
  // reported by zip_stat.
  std::string hinweis(st.size, '\0');
  zip_file_t* f = zip_fopen(z, "hinweis.txt", 0);
  zip_fread(f, hinweis.data(), st.size);
  zip_fclose(f);
  zip_close(z);
  EXPECT_EQ(hinweis, "Antwort an: keine Adresse\n\nAbsturz beim Start\n");
  ohne_dokumentdaten(util::read_file(*e.datei));
}

TEST_F(Bericht, RefusalsSendNothingOrWriteNothing) {
  // Too short: nothing goes out, nothing is written.
  auto kurz = senden(settings, " a  ", "", {{"a.png", "image/png", "x"}});
  EXPECT_EQ(kurz.fehler, "Bitte beschreibe kurz, was passiert ist.");
  EXPECT_TRUE(server.koerper.empty());
  // Only 201 with ok counts; the server's sentence or the status otherwise, and no file.
  struct Fall {
    int status;
    std::string antwort, fehler;
  };
  // Status 200 fails even with ok true, and since that answer has no "fehler" sentence the message
  // is built from the status. The 429 answer brings its own sentence, which is passed on
  // unchanged.
  const Fall faelle[] = {{200, R"({"ok": true, "nummer": 1})", "Antwort 200"},
                         {429, R"({"ok": false, "fehler": "Zu viele Berichte."})", "Zu viele Berichte."}};
  for (const auto& f : faelle) {
    server.status = f.status;
    server.antwort = f.antwort;
    auto e = senden(settings, "Etwas ging schief");
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.fehler, f.fehler);
    EXPECT_FALSE(e.datei);
  }
  EXPECT_FALSE(fs::exists(settings.data_dir / "fehlerberichte"));
  // Without the switch there is no log part.
  EXPECT_EQ(server.koerper.back().find("protokoll"), std::string::npos);
}

TEST(Fehlerbericht, AddressAndScreenshots) {
  config::Settings s;
  struct Fall {
    const char* feed;
    const char* ziel;
  };
  for (const auto& f : {Fall{"https://updates.example/feed/aktuell.json", "https://updates.example/feed/api/fehlerbericht"},
                        Fall{"https://updates.example", "https://updates.example/api/fehlerbericht"},
                        Fall{"https://updates.example/", "https://updates.example/api/fehlerbericht"}}) {
    // The part after the last slash of the path gives way to api/fehlerbericht. An address without
    // a path keeps its host whole and gets the slash added.
    s.updates.set_feed_url(f.feed);
    EXPECT_EQ(ziel_url(s), f.ziel) << f.feed;
  }
  std::vector<Bild> bilder;
  bilder.push_back({"text.txt", "text/plain", "x"});
  // One byte over the limit. This file and the text file come first in the list yet take none of
  // the five places: pictures 1 to 5 are still accepted and only the sixth is one too many.
  bilder.push_back({"gross.png", "image/png", std::string(MAX_BILD_BYTES + 1, 'x')});
  for (int i = 1; i <= 6; ++i) bilder.push_back({std::to_string(i) + ".png", "image/png", "x"});
  auto r = bilder_pruefen(bilder);
  EXPECT_EQ(r.angenommen.size(), 5u);
  EXPECT_EQ(r.fehlend, (std::vector<std::string>{"text.txt: kein Bild", "gross.png: größer als 5 MB",
                                                 "6.png: mehr als 5 Bilder"}));
}

}  // namespace
}  // namespace fendrel::fehlerbericht
