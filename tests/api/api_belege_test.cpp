// The document list, upload, trash and the delivery routes against a live
// server on 127.0.0.1: files go in through the upload route, the reading
// results are written straight into the database, and every answer is
// compared with what the database holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <thread>
#include <set>

#include <zip.h>
#include <zlib.h>
#include <cstdio>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/teilen.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/api/api_belege.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/auslieferung.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/http_client.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"
#include "api_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using util::Json;

using web::test_api::Server;

// Posts the files as one multipart form to the upload route and returns the raw answer, so a test
// can check the status as well as the body. Extra headers come in through kopf, which is taken by
// value because the content type is appended to it.
test::HttpAntwort hochladen(const Server& server, const std::vector<teilen::Datei>& dateien,
                            std::vector<std::string> kopf = {}) {
  // The same boundary goes into the header and into teilen::formular: a receiver splits the body
  // at the boundary the header names, so two different values would leave it without any part. It
  // must not occur inside a file's content either.
  const std::string grenze = "----fendrelgrenze";
  kopf.push_back("Content-Type: multipart/form-data; boundary=" + grenze);
  return server.post("/api/hochladen", teilen::formular(dateien, grenze), kopf);
}

// Writes a PDF with one page per inner list and returns its bytes, so the same content can be sent
// under several names and later compared with what the server stored. The file stays in the given
// folder; calling again with the same name replaces what was there.
std::string pdf(const fs::path& ordner, const std::string& name, const std::vector<std::vector<std::string>>& seiten) {
  test::pdf_mit_text(ordner / name, seiten);
  return *util::try_read_file(ordner / name);
}

// Gives each test its own data folder, its own source folder and a running server on the data
// folder. Tests act through the routes and look at or change the same database through conn(), so
// a change made by one side must be committed before the other can see it.
class ListeTest : public ::testing::Test {
 protected:
  // The configuration is written before the server is built on the folder. Static pages come from
  // the source tree, while the licence folder is a path inside the test's folder that nothing here
  // creates.
  void SetUp() override {
    util::write_atomic(dir / "config.toml",
                       "[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n");
    server = std::make_unique<Server>(
        dir.path(), Ordner{fs::path(FENDREL_SOURCE_DIR) / "web" / "static", dir / "lizenzen", {}});
  }
  // Opens a new connection at each call and brings the schema up to date, so a test may write
  // before any request has touched the database. Callers that write need their own commit(); a
  // connection dropped at the end of a block leaves no lock behind for the server.
  db::Connection conn() {
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    fendrel::migrationsdienste::migrate(c);
    return c;
  }
  // A reading result written as the road would leave it.
  void gelesen(std::int64_t id, const std::string& typ, const std::string& datum, const std::string& lieferant,
               std::optional<std::int64_t> brutto, const std::string& waehrung = "EUR",
               const std::string& status = "PROCESSED") {
    auto c = conn();
    // The net amount is derived from the gross at 19 percent in whole cents: 11900 * 100 / 119 =
    // 10000. Integer division cuts towards zero, so 500 gives 420 and -5000 gives -4201. Without a
    // gross amount both columns are NULL, and the VAT amount is not written at all, so it counts
    // as missing.
    c.execute("INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, "
              "net_amount_cents, gross_amount_cents, currency) VALUES (?, ?, 0.9, ?, ?, ?, ?, ?)",
              {db::Wert(id), db::Wert(typ), db::Wert(datum), db::Wert(lieferant),
               brutto ? db::Wert(*brutto * 100 / 119) : db::Wert(nullptr), db::Wert(brutto), db::Wert(waehrung)});
    // The status lives on the document, not on the extraction, so both tables have to be written.
    // The one commit after this line closes both, and the next request finds the reading together
    // with its status.
    c.execute("UPDATE documents SET status = ? WHERE id = ?", {db::Wert(status), db::Wert(id)});
    c.commit();
  }
  // Uploads n small PDFs named <praefix>0.pdf … (documents 1 … n of a new folder).
  auto pdfs_hochladen(const std::string& praefix, int n) {
    std::vector<teilen::Datei> dateien;
    for (int i = 0; i < n; ++i) {
      const auto name = praefix + std::to_string(i) + ".pdf";
      // The number in the page text makes the content of each file different. Files with equal
      // content would be taken as copies of the first, and fewer than n documents would come out,
      // which would shift the ids the tests count on.
      dateien.push_back({name, pdf(quelle.path(), name, {{"Beleg " + std::to_string(i)}})});
    }
    return hochladen(*server, dateien);
  }
  // Collects the ids in the order of the answer and does not sort them, so a comparison with a
  // literal list checks the order of the rows as well as which rows are there.
  std::vector<std::int64_t> ids_von(const Json& liste) {
    std::vector<std::int64_t> out;
    for (const auto& z : liste["belege"]) out.push_back(z["id"].get<std::int64_t>());
    return out;
  }

  test::TempDir dir;
  test::TempDir quelle;
  // Declared last, so it is destroyed first: the server is gone before the two folders above are
  // removed. Moving it above them would take the data folder away under a running server.
  std::unique_ptr<Server> server;
};

// Sends good, repeated and unreadable files in one request and checks that each name ends in
// exactly one of the three lists. Afterwards the same content is sent against the trash, a request
// without a form is sent, and one upload arrives with a forwarding header.
TEST_F(ListeTest, UploadKeepsOneCopyPerContentAndRefusesWhatItCannotRead) {
  auto a = pdf(quelle.path(), "a.pdf", {{"Rechnung A"}});
  auto b = pdf(quelle.path(), "b.pdf", {{"Rechnung B"}});
  // The last entry carries the bytes of a.pdf under an unknown ending and is expected among the
  // copies, not among the refused: what the content is decides before the ending does. The two
  // entries with plain text are refused with their ending, or its absence, as the reason.
  auto r = hochladen(*server, {{"a.pdf", a}, {"b.pdf", b}, {"a-kopie.pdf", a}, {"kaputt.pdf", "kein pdf"},
                              {"notiz.txt", "hallo"}, {"ohne", "hallo"}, {"bild.dat", a}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["angenommen"], Json({"a.pdf", "b.pdf"}));
  EXPECT_EQ(j["doppelt"], Json({"a-kopie.pdf", "bild.dat"}));
  EXPECT_EQ(j["abgelehnt"],
            Json({"kaputt.pdf (beschädigt oder kein bekanntes Format)", "notiz.txt (.txt)", "ohne (ohne Endung)"}));
  // Of the seven files two were new and two were copies. The sentence names those two counts; the
  // three refused files appear in their own list only.
  EXPECT_EQ(j["meldung"], "2 Belege übernommen, die Verarbeitung läuft. 2 waren schon da.");
  auto c = conn();
  EXPECT_EQ(c.scalar("SELECT count(*) FROM documents").as_int(), 2);
  EXPECT_EQ(c.scalar("SELECT count(DISTINCT source) FROM documents WHERE source = 'hochgeladen'").as_int(), 1);

  // Content known also from the trash; an empty form is refused.
  c.execute("UPDATE documents SET deleted_at = '2026-01-01' WHERE file_name = 'a.pdf'");
  c.commit();
  // The document is only marked as deleted, its row and hash are still there. The same bytes under
  // a new name are therefore a known copy, and no second document is made beside the one in the
  // trash.
  j = Json::parse(hochladen(*server, {{"wieder.pdf", a}}).body);
  EXPECT_EQ(j["doppelt"], Json({"wieder.pdf"}));
  EXPECT_EQ(j["angenommen"], Json::array());
  // A POST without content type and without body must end in the sentence for an empty choice,
  // with 422, and not in an error about the form.
  auto leer = test::http({"POST", server->url("/api/hochladen"), {}, "", {}});
  EXPECT_EQ(leer.status, 422);
  EXPECT_EQ(Json::parse(leer.body)["detail"], "Keine Datei ausgewählt.");

  // Through a forwarding proxy the upload counts as coming from the phone.
  auto d = pdf(quelle.path(), "d.pdf", {{"Vom Handy"}});
  ASSERT_EQ(hochladen(*server, {{"d.pdf", d}}, {"X-Forwarded-For: 192.168.1.20"}).status, 200);
  auto handy = server->get_json("/api/handy/eingang");
  ASSERT_EQ(handy["belege"].size(), 1u);
  EXPECT_EQ(handy["belege"][0]["datei"], "d.pdf");
  EXPECT_GE(handy["belege"][0]["alter_s"].get<int>(), 0);
}

// The answer names the document of each new file; its state is then read
// by those ids until it ends processed, in review with its reasons, or
// failed with its reason. Ids that are not documents, repeated or unreadable
// ones, and documents in the trash are left out.
TEST_F(ListeTest, EachUploadedFileIsFollowedByItsIdToItsEndState) {
  auto a = pdf(quelle.path(), "a.pdf", {{"Rechnung A"}});
  auto b = pdf(quelle.path(), "b.pdf", {{"Rechnung B"}});
  auto c = pdf(quelle.path(), "c.pdf", {{"Rechnung C"}});
  auto d = pdf(quelle.path(), "d.pdf", {{"Rechnung D"}});
  // Five files go in, but a2.pdf repeats the bytes of a.pdf. Four entries come back, in the order
  // the files were sent, and their ids are kept for the queries below.
  auto j = Json::parse(hochladen(*server, {{"a.pdf", a}, {"b.pdf", b}, {"a2.pdf", a}, {"c.pdf", c}, {"d.pdf", d}}).body);
  ASSERT_EQ(j["belege"].size(), 4u) << j.dump();
  std::vector<std::int64_t> ids;
  std::vector<std::string> namen;
  for (const auto& e : j["belege"]) {
    ids.push_back(e["id"].get<std::int64_t>());
    namen.push_back(e["datei"].get<std::string>());
  }
  EXPECT_EQ(namen, (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf", "d.pdf"})) << "the known copy is not followed";
  // Puts a comma after each id, so for ids 1 to 4 the query reads "1,2,3,4," plus the extra part.
  // With an empty extra the list ends in a comma, which means that even the plain query contains
  // one empty entry the route must skip.
  const auto abfrage = [&](const std::string& extra) {
    std::string q = "/api/hochladen/stand?ids=";
    for (const auto id : ids) q += std::to_string(id) + ",";
    return server->get_json(q + extra);
  };
  // Relies on uploads staying PENDING until the test writes their end states itself. If something
  // began to process documents in the background here, this count of four would no longer hold.
  auto st = abfrage("");
  EXPECT_EQ(st["offen"], 4);
  for (const auto& e : st["belege"]) EXPECT_EQ(e["status"], "PENDING") << e.dump();

  {
    auto k = conn();
    // One document for each way to end: processed, in review, failed, and trashed. The review
    // reasons are stored as a JSON list of codes, while the answer is expected to carry their
    // German wording joined by a comma.
    k.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {db::Wert(ids[0])});
    k.execute("UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"low_confidence\", \"probable_duplicate\"]' "
              "WHERE id = ?", {db::Wert(ids[1])});
    k.execute("UPDATE documents SET status = 'FAILED', error = 'Lesefehler: Seite 2 fehlt' WHERE id = ?", {db::Wert(ids[2])});
    k.execute("UPDATE documents SET deleted_at = '2026-01-01' WHERE id = ?", {db::Wert(ids[3])});
    k.commit();
  }
  // With ids 1 to 4 the query has nine entries: 1, 2, 3, 4, 1, x, an empty one, 99999 and -1.
  // Three rows may come back: the repeated 1 counts once, 4 is in the trash, and the rest are no
  // documents. The trashed one must not keep the open count above zero either.
  st = abfrage(std::to_string(ids[0]) + ",x,,99999,-1");
  EXPECT_EQ(st["offen"], 0);
  const Json erwartet = Json::array({
      {{"id", ids[0]}, {"datei", "a.pdf"}, {"status", "PROCESSED"}, {"grund", ""}},
      {{"id", ids[1]}, {"datei", "b.pdf"}, {"status", "NEEDS_REVIEW"}, {"grund", "unsichere Klassifizierung, mögliches Duplikat"}},
      {{"id", ids[2]}, {"datei", "c.pdf"}, {"status", "FAILED"}, {"grund", "Lesefehler: Seite 2 fehlt"}},
  });
  // Compares the whole array, so an additional row, another order or an extra member in a row
  // fails here as well. Asking without any ids is not an error but gives an empty list.
  EXPECT_EQ(st["belege"], erwartet);
  EXPECT_EQ(server->get_json("/api/hochladen/stand")["belege"], Json::array());
}

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& feld) {
  auto text = util::try_read_file("/proc/self/status").value_or("");
  auto p = text.find(feld + ":");
  // Skips the name and its colon; std::stol then passes over the blanks and stops before the unit,
  // so "VmRSS:   12345 kB" gives 12345. A field that is not there gives -1.
  return p == std::string::npos ? -1 : std::stol(text.substr(p + feld.size() + 1));
}

// A raw connection to the server that sends a body in pieces it makes itself,
// so the test never holds the whole body.
int verbinden(int port) {
  // The caller owns the returned descriptor and closes it itself. A failed connect is reported but
  // the descriptor is still returned, so the test then stops at its first senden().
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A receive that gets nothing for 60 seconds fails, and lesen_bis_ende() then returns what it
  // has. Without this limit a server that never answers would hang the whole test run.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}
// Sends the whole string or reports false. One send() may take only a part of it, so the loop goes
// on from the first byte not yet taken.
bool senden(int fd, const std::string& s) {
  for (std::size_t n = 0; n < s.size();) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error result. Otherwise the
    // signal for a broken pipe would end the test process, and with it the server under test.
    auto w = ::send(fd, s.data() + n, s.size() - n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    n += static_cast<std::size_t>(w);
  }
  return true;
}
// Reads one answer from a connection that may stay open afterwards, so the end cannot be told by
// the connection closing. It is found by the stated length instead; a closed connection or the
// receive timeout ends the reading too.
std::string lesen_bis_ende(int fd) {
  std::string a;
  char b[4096];
  for (;;) {
    auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return a;
    a.append(b, static_cast<std::size_t>(n));
    auto k = a.find("\r\n\r\n");
    auto cl = a.find("Content-Length: ");
    // The body begins 4 bytes after the start of the blank line, and 16 is the length of
    // "Content-Length: ". With the blank line at 100 and a stated length of 50 the answer is
    // complete at 154 bytes; before that the loop reads on.
    if (k != std::string::npos && cl != std::string::npos && a.size() >= k + 4 + std::stoul(a.substr(cl + 16)))
      return a;
  }
}
// A folder that does not exist counts as empty, because the upload folder need not be there before
// the first upload. The overloads with an error code keep a folder that vanishes between the two
// calls from throwing.
bool ohne_dateien(const fs::path& ordner) {
  std::error_code ec;
  return !fs::exists(ordner, ec) || fs::is_empty(ordner, ec);
}

// Writes the request by hand over a socket: one form with a file of a little over 60 MiB, followed
// by a small one. The large file must be refused without the body being held in memory, the small
// one behind it must still be stored, and a connection cut in the middle must leave neither a
// temporary file nor a document.
TEST_F(ListeTest, LargeUploadIsStreamedToDiskAndADroppedOneLeavesNothing) {
  const auto klein = pdf(quelle.path(), "klein.pdf", {{"Klein"}});
  const std::string grenze = "----fendrelgrenze";
  // The large file starts like a real PDF, so that its size is the reason for the refusal and not
  // its format.
  const std::string teil1 = "--" + grenze +
                            "\r\nContent-Disposition: form-data; name=\"dateien\"; filename=\"gross.pdf\"\r\n"
                            "Content-Type: application/pdf\r\n\r\n%PDF-1.4\n";
  const std::uint64_t fuell = 60ull * 1024 * 1024;
  // Begins with a line break because the break before a boundary belongs to the boundary and not
  // to the file. The two dashes after the last boundary close the form; without them the receiver
  // would see an unfinished body.
  const std::string teil2 = "\r\n--" + grenze +
                            "\r\nContent-Disposition: form-data; name=\"dateien\"; filename=\"klein.pdf\"\r\n"
                            "Content-Type: application/pdf\r\n\r\n" + klein + "\r\n--" + grenze + "--\r\n";
  // The stated length must match the bytes sent exactly. If it were larger, the server would wait
  // for the rest; if smaller, the end of the form would be cut off. The filler is 60 times the 1
  // MiB piece, so the loop below lands on it without a remainder.
  const std::uint64_t laenge = teil1.size() + fuell + teil2.size();
  const std::string kopf = "POST /api/hochladen HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                           "boundary=" + grenze + "\r\nContent-Length: " + std::to_string(laenge) + "\r\n\r\n";
  // One piece is sent again and again. Server and client share this process, so a client that
  // built the whole body would raise the same memory peak the test measures.
  const std::string stueck(1 << 20, 'f');

  // The peak resident size is reset; the 60 MiB body must not show in it.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Taken right after the peak was reset, so the later difference is the growth during this one
  // upload. It may go unused because the comparison is left out in builds with the address
  // sanitizer.
  [[maybe_unused]] const long vorher = status_kb("VmRSS");
  int fd = verbinden(server->port());
  ASSERT_TRUE(senden(fd, kopf + teil1));
  for (std::uint64_t n = 0; n < fuell; n += stueck.size()) ASSERT_TRUE(senden(fd, stueck));
  ASSERT_TRUE(senden(fd, teil2));
  auto antwort = lesen_bis_ende(fd);
  ::close(fd);
  // Read once the answer is there, when the whole body has passed through. The bound further down
  // is 24 MiB, well below the 60 MiB of filler, so holding the body even once would exceed it.
  [[maybe_unused]] const long spitze = status_kb("VmHWM");
  ASSERT_NE(antwort.find("200 OK"), std::string::npos) << antwort.substr(0, 300);
  auto j = Json::parse(antwort.substr(antwort.find("\r\n\r\n") + 4));
  EXPECT_EQ(j["angenommen"], Json({"klein.pdf"}));
  EXPECT_EQ(j["abgelehnt"], Json({"gross.pdf (zu groß)"}));
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer keeps freed blocks in quarantine, so the peak
  // says nothing about what the server holds there.
  EXPECT_LT(spitze - vorher, 24 * 1024) << "peak grew by " << (spitze - vorher) << " KiB";
#endif
  auto c = conn();
  EXPECT_EQ(c.scalar("SELECT count(*) FROM documents").as_int(), 1);
  auto gespeichert = c.scalar("SELECT stored_path FROM documents").as_text();
  // The stored file has to be the small one byte for byte. This also shows that the line break
  // before the closing boundary was not counted as part of the file.
  EXPECT_EQ(util::try_read_file(dir / gespeichert).value_or(""), klein);
  EXPECT_TRUE(ohne_dateien(dir / ".hochladen"));

  // A client that drops halfway: the temporary file goes, no document appears.
  fd = verbinden(server->port());
  ASSERT_TRUE(senden(fd, kopf + teil1));
  // Sends 8 of the 60 MiB and then nothing more. Since the header promised the full length, the
  // server is still waiting in the middle of the first file.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(senden(fd, stueck));
  // Waits up to 1000 times 10 ms, about ten seconds, until the temporary file is there. Closing
  // the connection earlier could drop the upload before anything was written, and the check for
  // leftovers would then prove nothing.
  for (int i = 0; i < 1000 && ohne_dateien(dir / ".hochladen"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(ohne_dateien(dir / ".hochladen"));
  ::close(fd);
  // The server notices the closed connection in its own time, so the test polls here too, for at
  // most ten seconds, instead of looking once.
  for (int i = 0; i < 1000 && !ohne_dateien(dir / ".hochladen"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ohne_dateien(dir / ".hochladen"));
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM documents").as_int(), 1);
}

// Incoming and outgoing documents are never added into one gross figure:
// each currency's sums say what each side holds, as the income-surplus
// statement counts it (a credit note we issued lowers the outgoing side).
TEST_F(ListeTest, SumsKeepIncomingAndOutgoingApart) {
  ASSERT_EQ(pdfs_hochladen("s", 7).status, 200);
  gelesen(1, "INCOMING_INVOICE", "2024-03-05", "Muster GmbH", 11900);
  gelesen(2, "RECEIPT", "2024-03-06", "Tankstelle", 4760);
  gelesen(3, "OUTGOING_INVOICE", "2024-03-07", "Fennwerk", 142800);
  gelesen(4, "OUTGOING_INVOICE", "2024-03-08", "Fennwerk", -71400);  // our credit note
  gelesen(5, "INVOICE_UNRESOLVED", "2024-03-09", "Unklar", 2380);
  gelesen(6, "BANK_DOCUMENT", "2024-03-10", "Hausbank", 99900);
  gelesen(7, "OUTGOING_INVOICE", "2024-03-11", "Yankee Inc", 10000, "USD");

  // Turns the sides of one currency into a map from the side's name to its number of rows and its
  // gross sum. The map makes the comparison independent of the order of the sides, while a missing
  // or additional side still fails.
  auto seiten = [](const Json& w) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;  // side -> (rows, gross)
    for (const auto& [k, v] : w["richtungen"].items())
      out[k] = {v["anzahl"].get<std::int64_t>(), v["brutto"].get<std::int64_t>()};
    return out;
  };
  using Seiten = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;
  const auto alle = server->get_json("/api/belege");
  const auto& w = alle["summen"]["waehrungen"];
  ASSERT_EQ(w.size(), 2u) << w.dump();
  // EUR: out 1.428,00 − 714,00 = 714,00; in 119,00 + 47,60 = 166,60; open 23,80
  EXPECT_EQ(seiten(w[0]), (Seiten{{"ausgang", {2, 142800 - 71400}}, {"eingang", {2, 11900 + 4760}}, {"offen", {1, 2380}}}));
  // the whole is still there for callers that read it, the three sides add up to it
  EXPECT_EQ(w[0]["brutto"], 142800 - 71400 + 11900 + 4760 + 2380);
  // All three sides are expected for a currency even if two of them are empty; those stand there
  // with zero rows and a sum of zero. The dollar invoice must not add to the euro sums.
  EXPECT_EQ(seiten(w[1]), (Seiten{{"ausgang", {1, 10000}}, {"eingang", {0, 0}}, {"offen", {0, 0}}}));
  // The bank document of 99900 cents enters neither a side nor the total of its currency; it is
  // counted here and nowhere else in the sums.
  EXPECT_EQ(alle["summen"]["ohne_finanzwirkung"], 1);

  // a document whose direction is settled later moves to its side in the kept list
  {
    auto c = conn();
    c.execute("UPDATE extractions SET document_type = 'INCOMING_INVOICE' WHERE document_id = 5");
    c.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = 5");
    c.commit();
  }
  // The 2380 cents move from the open side to the incoming one: 11900 + 4760 + 2380 = 19040 in
  // three rows, and the open side falls to zero. A second list request, after the first was
  // answered, is what makes this a test of the kept list.
  const auto danach = server->get_json("/api/belege")["summen"]["waehrungen"];
  EXPECT_EQ(seiten(danach[0]),
            (Seiten{{"ausgang", {2, 142800 - 71400}}, {"eingang", {3, 11900 + 4760 + 2380}}, {"offen", {0, 0}}}));
}

// Builds a small stock in which each filter has rows to take and rows to leave, then compares the
// whole list, its sums and a table of filter queries with the ids worked out by hand.
TEST_F(ListeTest, ListFiltersAndSumsMatchTheDatabase) {
  ASSERT_EQ(pdfs_hochladen("r", 6).status, 200);
  gelesen(1, "INCOMING_INVOICE", "2024-03-05", "Muster GmbH", 11900);
  gelesen(2, "INCOMING_INVOICE", "2024-04-12", "Beispiel AG", 23800, "EUR", "NEEDS_REVIEW");
  gelesen(3, "INCOMING_INVOICE", "2024-04-20", "Beispiel AG", -5000);  // credit note
  gelesen(4, "INCOMING_INVOICE", "2024-04-21", "Yankee Inc", 10000, "USD");
  gelesen(5, "BANK_DOCUMENT", "2024-04-22", "Hausbank", 99900);
  gelesen(6, "INCOMING_INVOICE", "2024-04-23", "Ohne Betrag", std::nullopt);
  {
    auto c = conn();
    c.execute("INSERT INTO tags (name) VALUES ('Steuer')");
    // Uses 1 as the id of the tag, which holds because the tag inserted just before is the first
    // one in a new database.
    c.execute("INSERT INTO document_tags (document_id, tag_id, source) VALUES (3, 1, 'manuell')");
    c.execute("UPDATE documents SET datei_art = 'scan' WHERE id IN (2, 4)");
    c.commit();
  }

  auto alle = server->get_json("/api/belege");
  EXPECT_EQ(alle["anzahl"], 6);
  EXPECT_EQ(ids_von(alle), (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1}));
  const auto& w = alle["summen"]["waehrungen"];
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0]["waehrung"], "EUR");
  // The four euro rows are documents 1, 2, 3 and 6; the bank document is counted apart. Their
  // gross is 11900 + 23800 - 5000 = 30700, with the credit note lowering it. Document 6 has no
  // amount: it counts as a row and as one missing gross, and adds nothing to the sum.
  EXPECT_EQ(w[0]["anzahl"], 4);
  EXPECT_EQ(w[0]["brutto"], 11900 + 23800 - 5000);
  EXPECT_EQ(w[0]["fehlend"]["brutto"], 1);
  EXPECT_EQ(w[1]["waehrung"], "USD");
  EXPECT_EQ(w[1]["brutto"], 10000);
  EXPECT_EQ(alle["summen"]["ohne_finanzwirkung"], 1);
  // The answer repeats all filter fields, set or not. Whoever adds or removes a filter field has
  // to change this number with it.
  EXPECT_EQ(alle["filter"].size(), 17u);
  EXPECT_EQ(alle["auswahl"]["status"].back()["kennung"], "DUPLIKAT");
  EXPECT_EQ(alle["auswahl"]["schlagworte"][0]["name"], "Steuer");

  struct Fall {
    std::string abfrage;
    std::vector<std::int64_t> ids;
  };
  // Several conditions narrow the list together. The three words "beispiel ag muster" find nothing
  // because no single document contains all of them, and a number field with unreadable text is
  // ignored instead of refused, so position_ab=kaputt gives all six rows.
  const std::vector<Fall> faelle = {
      {"status=NEEDS_REVIEW", {2}},
      {"monat=2024-03", {1}},
      {"monat=2024-04&partei=Beispiel+AG", {3, 2}},
      {"monat=2024-04&status=PROCESSED", {6, 5, 4, 3}},
      {"monat=2024-04&art=scan&bearbeitung=OPEN", {4, 2}},
      {"monat=2024-04&status=NEEDS_REVIEW&ansicht=unterlagen", {}},
      {"q=Beispiel", {3, 2}},
      {"q=beispiel+ag+muster", {}},
      {"schlagwort=Steuer", {3}},
      {"art=scan", {4, 2}},
      {"art=scan&status=PROCESSED", {4}},
      {"position_ab=kaputt", {6, 5, 4, 3, 2, 1}},
  };
  for (const auto& f : faelle) {
    auto j = server->get_json("/api/belege?" + f.abfrage);
    EXPECT_EQ(ids_von(j), f.ids) << f.abfrage;
  }
  // A search tells for each row which column matched. The supplier is such a column, and a match
  // there is not marked as one inside the text.
  auto gesucht = server->get_json("/api/belege?q=Muster");
  EXPECT_EQ(gesucht["belege"][0]["treffer"], "Lieferant");
  EXPECT_FALSE(gesucht["belege"][0]["treffer_im_text"].get<bool>());

  // The quick search: empty terms answer without anything opened.
  EXPECT_EQ(server->get_json("/api/suche?q=%20%20"), Json({{"q", ""}, {"gesamt", 0}, {"treffer", Json::array()}}));
  auto s = server->get_json("/api/suche?q=Beispiel");
  EXPECT_EQ(s["gesamt"], 2);
  EXPECT_EQ(s["treffer"][0]["typ_name"].get<std::string>().empty(), false);
}

// The list keeps a few connections open between requests; a database
// removed and made anew under the same name (everything deleted, a fresh
// start) is what the next list shows, not the removed one.
TEST_F(ListeTest, ListShowsADatabaseMadeAnewUnderTheSameName) {
  // Inserts a document with a chosen id directly, without an upload, so the old and the new
  // database can be told apart by their ids alone.
  auto beleg = [](db::Connection& c, int id) {
    const auto name = "b" + std::to_string(id) + ".pdf";
    c.execute("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
              "VALUES (?, ?, ?, ?, ?, 1, '2024-01-01', 'PROCESSED')",
              {db::Wert(id), db::Wert("sha" + std::to_string(id)), db::Wert(name), db::Wert("dokumente/" + name),
               db::Wert("/quelle/" + name)});
  };
  {
    auto c = conn();
    beleg(c, 1);
    beleg(c, 2);
    c.commit();
  }
  // Asks several times so that the connections the server keeps open have read the first database
  // before it is removed.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ids_von(server->get_json("/api/belege")), (std::vector<std::int64_t>{2, 1}));
  const auto pfad = config::load_settings(dir.path()).db_path().string();
  // The write-ahead log and its index file go together with the database, as leftovers would
  // belong to the removed one. On Linux a connection still open goes on reading the removed file,
  // which is exactly the state the requests below must not show.
  for (const char* endung : {"", "-wal", "-shm"}) fs::remove(pfad + endung);
  {
    auto c = conn();
    beleg(c, 7);
    c.commit();
  }
  // Repeated, because a single request might happen to get a new connection. One answer with 2 and
  // 1 would come from a connection still on the removed file.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ids_von(server->get_json("/api/belege")), (std::vector<std::int64_t>{7}));
}

// The list answer is kept between requests for the data state it was read
// at: a commit from another connection, a changed filter and a folder made
// on disk (which changes no data state) each show at the next request.
TEST_F(ListeTest, AKeptListAnswerNeverOutlivesAChange) {
  {
    auto c = conn();
    for (int id : {1, 2})
      c.execute("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
                "VALUES (?, ?, ?, ?, ?, 1, '2024-01-01', 'PROCESSED')",
                {db::Wert(id), db::Wert("sha" + std::to_string(id)), db::Wert("b.pdf"), db::Wert("dokumente/b.pdf"),
                 db::Wert("/quelle/b.pdf")});
    c.commit();
  }
  gelesen(1, "INCOMING_INVOICE", "2024-03-01", "Alt GmbH", 119);
  // Gives the party of one row, or "fehlt" if the id is not in the list, so that a lost row shows
  // up as a wrong name in the failure message.
  const auto lieferant = [](const Json& liste, std::int64_t id) {
    for (const auto& b : liste["belege"])
      if (b["id"] == id) return b["partei"].get<std::string>();
    return std::string("fehlt");
  };
  // The answer is asked for three times so that it is certainly kept before the other connection
  // changes the supplier.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(lieferant(server->get_json("/api/belege"), 1), "Alt GmbH");
  {
    auto c = conn();
    c.execute("UPDATE extractions SET supplier = 'Neu GmbH' WHERE document_id = 1");
    c.commit();
  }
  // The change, a filtered list and the unfiltered list follow each other. The filtered answer
  // must not take the place of the whole one: the last request has to show both documents again,
  // the dated one before the undated.
  EXPECT_EQ(lieferant(server->get_json("/api/belege"), 1), "Neu GmbH");
  EXPECT_EQ(ids_von(server->get_json("/api/belege?typ=INCOMING_INVOICE")), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids_von(server->get_json("/api/belege")), (std::vector<std::int64_t>{1, 2}));

  const auto ordner_da = [](const Json& liste, const std::string& name) {
    for (const auto& o : liste["auswahl"]["ordner"])
      if (o["name"] == name) return true;
    return false;
  };
  EXPECT_FALSE(ordner_da(server->get_json("/api/belege"), "Leer"));
  const auto ablage = config::load_settings(dir.path()).store_dir();
  // Only the disk changes here and nothing is written to the database, so an answer kept by data
  // state alone would still be without the new folder.
  fs::create_directories(ablage / "Leer");
  EXPECT_TRUE(ordner_da(server->get_json("/api/belege"), "Leer"));

  // A tree read from folders untouched for a while is kept: a folder made,
  // removed or renamed below any of them still shows at the next request.
  const auto alt = [&] {
    for (const auto& p : fs::recursive_directory_iterator(ablage))
      if (p.is_directory()) fs::last_write_time(p.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::last_write_time(ablage, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  // Each step is a change on disk and the names that must be listed after it. The steps build on
  // each other: rename and removal need what the earlier steps made, and fs::remove takes a folder
  // only when it is empty.
  const std::vector<std::pair<std::function<void()>, std::vector<std::string>>> schritte = {
      {[&] { fs::create_directories(ablage / "Leer" / "Tief"); }, {"Leer", "Tief"}},
      {[&] { fs::rename(ablage / "Leer" / "Tief", ablage / "Leer" / "Anders"); }, {"Leer", "Anders"}},
      {[&] { fs::remove(ablage / "Leer" / "Anders"); }, {"Leer"}},
      {[&] { fs::remove(ablage / "Leer"); }, {}},
  };
  for (const auto& [aendern, namen] : schritte) {
    alt();
    // Asked twice after the folders were made to look old, so the tree is kept before the step
    // changes it. The order of ageing, asking and changing matters: ageing after the change would
    // hide the very change time that gives it away.
    for (int i = 0; i < 2; ++i) server->get_json("/api/belege");
    aendern();
    const auto liste = server->get_json("/api/belege");
    // Checks all three names after each step, including those that must be gone. After the
    // renaming, for instance, "Anders" has to be there and "Tief" must not.
    for (const char* name : {"Leer", "Tief", "Anders"})
      EXPECT_EQ(ordner_da(liste, name), std::find(namen.begin(), namen.end(), name) != namen.end()) << name;
  }
}

// Background jobs open transactions over the whole stock that often end
// up writing nothing (a check that finds every document as it was). Such a
// commit is no new data state: the kept answer stays, and only a commit
// that writes makes a new one.
TEST_F(ListeTest, ACommitThatWritesNothingKeepsTheKeptAnswer) {
  {
    auto c = conn();
    c.execute("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
              "VALUES (1, 'sha1', 'b.pdf', 'dokumente/b.pdf', '/quelle/b.pdf', 1, '2024-01-01', 'PROCESSED')");
    c.commit();
  }
  gelesen(1, "INCOMING_INVOICE", "2024-03-01", "Alt GmbH", 119);
  auto settings = config::load_settings(dir.path());
  settings.data_dir = dir.path();
  // Reader and writer are two connections that stay open over all cases, so that what the reader
  // sees changes through the writer's commits and not through a new connection.
  auto leser = conn();
  // Calls the function behind the route directly, without HTTP, to hold on to the answer itself.
  // The second call with nothing changed in between is the base for the comparisons below.
  const auto erste = belege::liste_antwort(leser, settings, {});
  ASSERT_EQ(belege::liste_antwort(leser, settings, {}), erste);
  const std::vector<std::pair<const char*, std::vector<std::string>>> nichts = {
      {"an immediate transaction without a statement", {}},
      {"an insert that is ignored", {"INSERT OR IGNORE INTO documents (id, sha256, file_name, stored_path, "
                                     "original_path, file_size, file_mtime, status) VALUES (1, 'sha1', 'b.pdf', "
                                     "'dokumente/b.pdf', '/quelle/b.pdf', 1, '2024-01-01', 'PROCESSED')"}},
      {"an update and a delete that match no row",
       {"UPDATE extractions SET supplier = 'Neu GmbH' WHERE document_id = 99", "DELETE FROM jobs WHERE id < 0"}},
  };
  auto schreiber = conn();
  for (const auto& [was, sql] : nichts) {
    // Takes an immediate transaction, as a job does that expects to write. The first case runs no
    // statement in it at all, the others run statements that change no row; after each commit the
    // reader must still get the first answer.
    schreiber.begin(true);
    for (const auto& q : sql) schreiber.execute(q);
    schreiber.commit();
    EXPECT_EQ(belege::liste_antwort(leser, settings, {}), erste) << was;
  }
  // The counter-check: the same connection now changes a row. If the answer stayed the same here
  // too, the cases above would prove nothing.
  schreiber.execute("UPDATE extractions SET supplier = 'Neu GmbH' WHERE document_id = 1");
  schreiber.commit();
  const auto danach = belege::liste_antwort(leser, settings, {});
  EXPECT_NE(danach, erste);
  EXPECT_NE(danach->find("Neu GmbH"), std::string::npos);
}

// The server sorts by the page's columns and answers one page at a time:
// the pages put together are the whole list in its order, every page
// counts and sums all rows, and a page asked for again after a change
// shows the change.
TEST_F(ListeTest, PagesOfASortedListPutTogetherAreTheWholeList) {
  // One row of the stock. Empty texts stand for a missing value and are written as NULL below, so
  // the sorting meets rows that really have no value.
  struct Beleg {
    std::int64_t id;
    const char* datum;
    const char* lieferant;  // "" for none: the file name stands in
    const char* nummer;
    std::optional<std::int64_t> brutto;
    const char* status;
  };
  const std::vector<Beleg> bestand = {
      {1, "2024-03-01", "Zeta", "RE-10", 500, "PROCESSED"},
      {2, "2024-03-02", "Ärger GmbH", "RE-2", std::nullopt, "NEEDS_REVIEW"},
      {3, "2024-03-03", "alpha", "", 20, "FAILED"},
      {4, "", "Beta", "RE-1", 3000, "PROCESSED"},
      {5, "2024-03-05", "", "", 20, "PROCESSED"},
  };
  {
    auto c = conn();
    for (const auto& b : bestand) {
      const auto name = "m" + std::to_string(b.id) + ".pdf";
      c.execute("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
                "VALUES (?, ?, ?, ?, ?, 1, '2024-01-01', ?)",
                {db::Wert(b.id), db::Wert("sha" + std::to_string(b.id)), db::Wert(name), db::Wert("dokumente/" + name),
                 db::Wert("/quelle/" + name), db::Wert(b.status)});
      // Looking at the first character is enough to tell an empty text from a filled one. Document
      // 4 thus has no date, document 5 neither supplier nor number, and document 3 no number.
      c.execute("INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, "
                "invoice_number, gross_amount_cents, currency) VALUES (?, 'INCOMING_INVOICE', 0.9, ?, ?, ?, ?, 'EUR')",
                {db::Wert(b.id), *b.datum ? db::Wert(b.datum) : db::Wert(nullptr),
                 *b.lieferant ? db::Wert(b.lieferant) : db::Wert(nullptr), *b.nummer ? db::Wert(b.nummer) : db::Wert(nullptr),
                 b.brutto ? db::Wert(*b.brutto) : db::Wert(nullptr)});
    }
    c.commit();
  }
  struct Fall {
    std::string sortierung;
    std::vector<std::int64_t> ids;
  };
  // Texts in German order with case and accents alike, digit runs by value,
  // equal values by id, rows without a value last in both directions.
  const std::vector<Fall> faelle = {
      {"", {5, 3, 2, 1, 4}},
      {"quatsch", {5, 3, 2, 1, 4}},
      {"partei", {3, 2, 4, 5, 1}},  // alpha, Ärger, Beta, m5.pdf, Zeta
      {"-partei", {1, 5, 4, 2, 3}},
      {"brutto", {3, 5, 1, 4, 2}},
      {"-brutto", {4, 1, 3, 5, 2}},
      {"nummer", {4, 2, 1, 3, 5}},
      {"-nummer", {1, 2, 4, 3, 5}},
      {"datum", {1, 2, 3, 5, 4}},
      {"-datum", {5, 3, 2, 1, 4}},
      {"status", {3, 1, 4, 5, 2}},  // Fehlgeschlagen, Verarbeitet, Zur Prüfung
  };
  const auto alle = server->get_json("/api/belege");
  // Asks for pages of two rows at the offsets 0, 2 and 4, which gives 2, 2 and 1 of the five rows.
  // Row 5 on the last page shows that a page shorter than the limit is filled with nothing else.
  for (const auto& f : faelle) {
    std::vector<std::int64_t> zusammen;
    for (int offset = 0; offset < 6; offset += 2) {
      auto j = server->get_json("/api/belege?limit=2&offset=" + std::to_string(offset) + "&sortierung=" + f.sortierung);
      EXPECT_EQ(j["anzahl"], 5) << f.sortierung;
      EXPECT_EQ(j["summen"], alle["summen"]) << f.sortierung;
      EXPECT_EQ(j["offset"], offset);
      // An unknown sort word is not refused: the list falls back to its own order, newest date
      // first and undated last, and reports an empty sort word so that the caller can see it was
      // not used.
      EXPECT_EQ(j["sortierung"], f.sortierung == "quatsch" ? "" : f.sortierung);
      for (auto id : ids_von(j)) zusammen.push_back(id);
    }
    EXPECT_EQ(zusammen, f.ids) << f.sortierung;
    // With nur_ids the whole order comes at once, independent of pages, and must be the same as
    // the pages put together.
    EXPECT_EQ(server->get_json("/api/belege?nur_ids=1&sortierung=" + f.sortierung)["ids"], Json(f.ids)) << f.sortierung;
  }
  // 500 + 20 + 3000 + 20 = 3540. Document 2 has no amount and adds nothing.
  EXPECT_EQ(alle["summen"]["waehrungen"][0]["brutto"], 500 + 20 + 3000 + 20);
  // The edges of a page: an offset past the end gives an empty page and no error, a limit of 0 is
  // raised to one row, and a limit that is no number is refused with 422.
  EXPECT_EQ(ids_von(server->get_json("/api/belege?offset=9")), std::vector<std::int64_t>{});
  EXPECT_EQ(ids_von(server->get_json("/api/belege?limit=0")), std::vector<std::int64_t>{5});
  server->get_json("/api/belege?limit=viele", 422);

  // A newer document moves every later page by one.
  ASSERT_EQ(ids_von(server->get_json("/api/belege?limit=2&offset=2")), (std::vector<std::int64_t>{2, 1}));
  {
    auto c = conn();
    c.execute("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
              "VALUES (6, 'sha6', 'n.pdf', 'dokumente/n.pdf', '/quelle/n.pdf', 1, '2024-01-01', 'PROCESSED')");
    // The date is later than all others, so document 6 takes the first place. The whole order
    // becomes 6, 5, 3, 2, 1, 4, and the page at offset 2 changes from 2, 1 to 3, 2.
    c.execute("INSERT INTO extractions (document_id, document_type, confidence, document_date) "
              "VALUES (6, 'INCOMING_INVOICE', 0.9, '2024-03-09')");
    c.commit();
  }
  EXPECT_EQ(ids_von(server->get_json("/api/belege?limit=2&offset=2")), (std::vector<std::int64_t>{3, 2}));

  // Without a limit a caller gets the first page of 100 rows and the whole count.
  {
    auto c = conn();
    // The hundred documents have no reading and so no date. With the five of the stock and
    // document 6 the count is 106, six more than one page holds.
    for (int id = 10; id < 10 + 100; ++id)
      c.execute("INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
                "VALUES (?, ?, 'v.pdf', 'dokumente/v.pdf', '/quelle/v.pdf', 1, '2024-01-01', 'PROCESSED')",
                {db::Wert(id), db::Wert("v" + std::to_string(id))});
    c.commit();
  }
  const auto erste = server->get_json("/api/belege");
  EXPECT_EQ(erste["anzahl"], 106);
  EXPECT_EQ(erste["belege"].size(), 100u);
  EXPECT_EQ(erste["limit"], 100);
  EXPECT_EQ(server->get_json("/api/belege?nur_ids=1")["ids"].size(), 106u);
}

// The quick search shows eight hits at most but has to state how many there are. Nine matching
// documents lie just above that bound; after one of them gets another supplier the total must fall
// to eight, so it cannot be a number kept from before.
TEST_F(ListeTest, QuickSearchCountsTheRealTotalBeyondEightHits) {
  std::vector<teilen::Datei> dateien;
  for (int i = 0; i < 9; ++i)
    dateien.push_back({"f" + std::to_string(i) + ".pdf", pdf(quelle.path(), "f" + std::to_string(i) + ".pdf",
                                                               {{"Blatt " + std::to_string(i)}})});
  ASSERT_EQ(hochladen(*server, dateien).status, 200);
  for (int i = 1; i <= 9; ++i) gelesen(i, "RECEIPT", "2024-05-0" + std::to_string(i), "Kiosk Nord", 100);
  auto s = server->get_json("/api/suche?q=Kiosk");
  EXPECT_EQ(s["treffer"].size(), 8u);
  EXPECT_EQ(s["gesamt"], 9);
  {
    auto c = conn();
    c.execute("UPDATE extractions SET supplier = 'Anderswo' WHERE document_id = 9");
    c.commit();
  }
  s = server->get_json("/api/suche?q=Kiosk");
  EXPECT_EQ(s["gesamt"], 8);
}

// Takes two documents through refusals, status, folder, saved filters and trash. The steps depend
// on each other: each one starts from the state the one before has left, so a new step in between
// can change what the later ones expect.
TEST_F(ListeTest, BulkActionsMoveReleaseTrashAndRestore) {
  auto a = pdf(quelle.path(), "a.pdf", {{"A"}});
  auto b = pdf(quelle.path(), "b.pdf", {{"B"}});
  ASSERT_EQ(hochladen(*server, {{"a.pdf", a}, {"b.pdf", b}}).status, 200);
  gelesen(1, "INCOMING_INVOICE", "2024-03-05", "Muster GmbH", 11900);
  gelesen(2, "INCOMING_INVOICE", "2024-03-06", "Muster GmbH", 100);

  // Refusals carry their sentence.
  struct Fehlfall {
    std::string pfad;
    Json body;
    std::string satz;
  };
  // Ids that are no list, or a list without one readable id, count as no document chosen. Names
  // made of blanks count as empty, and a filter without any value set is refused although it has a
  // name.
  const std::vector<Fehlfall> fehler = {
      {"/api/belege/sammelaktion", {{"aktion", "bezahlt"}, {"ids", "1"}}, "Kein Beleg ausgewählt."},
      {"/api/belege/sammelaktion", {{"aktion", "bezahlt"}, {"ids", {"x", nullptr}}}, "Kein Beleg ausgewählt."},
      {"/api/belege/verschieben", {{"ids", Json::array()}, {"ziel", "X"}}, "Kein Beleg ausgewählt."},
      {"/api/belege/filter", {{"name", " "}, {"monat", "2024-03"}}, "Der Filter braucht einen Namen."},
      {"/api/belege/filter", {{"name", "Leer"}}, "Kein Filter gesetzt, den man merken könnte."},
      {"/api/ordner/anlegen", {{"pfad", "  "}}, "Der Ordner braucht einen Namen."},
  };
  for (const auto& f : fehler) EXPECT_EQ(server->post_json(f.pfad, f.body, 422)["detail"], f.satz) << f.body;
  auto nein = server->post_json("/api/belege/sammelaktion", {{"aktion", "verloren"}, {"ids", {1}}}, 422);
  EXPECT_NE(nein["detail"].get<std::string>().find("erlaubt"), std::string::npos);

  // The action is accepted as the German label and as the stored code in lower case; both must end
  // in the same status, and the sentence uses the label either way.
  for (const char* wort : {"Bezahlt", "paid"}) {
    auto j = server->post_json("/api/belege/sammelaktion", {{"aktion", wort}, {"ids", {1, 2}}});
    EXPECT_NE(j["meldung"].get<std::string>().find("auf „Bezahlt“ gesetzt"), std::string::npos) << j;
  }
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM documents WHERE workflow_status = 'PAID'").as_int(), 2);

  // One unknown id does not stop the others: two documents move and 77 is listed with its reason.
  // The new folder's name is used because the target is empty.
  auto v = server->post_json("/api/belege/verschieben", {{"ids", {1, 2, 77}}, {"ziel", ""}, {"neuer_ordner", "Steuer"}});
  EXPECT_EQ(v["verschoben"], 2);
  EXPECT_EQ(v["ziel"], "Steuer");
  EXPECT_EQ(v["meldung"], "2 Belege verschoben nach „Steuer“.");
  ASSERT_EQ(v["fehler"].size(), 1u);
  EXPECT_EQ(v["fehler"][0], "#77: nicht gefunden");
  // Moving into the folder the documents are already in moves nothing and is no error. The
  // sentence then counts the ones that were there already.
  auto nochmal = server->post_json("/api/belege/verschieben", {{"ids", {1, 2}}, {"ziel", "Steuer"}});
  EXPECT_EQ(nochmal["verschoben"], 0);
  EXPECT_EQ(nochmal["meldung"], "2 Belege lagen schon in „Steuer“.");
  EXPECT_EQ(ids_von(server->get_json("/api/belege?ordner=Steuer")), (std::vector<std::int64_t>{2, 1}));
  // Moving by hand pins a document to its folder, and the folder cannot be deleted while documents
  // lie in it. Releasing them below takes both pins back.
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM documents WHERE folder_pinned = 1").as_int(), 2);
  EXPECT_EQ(server->post_json("/api/ordner/loeschen", {{"pfad", "Steuer"}}, 422)["detail"], "Ordner ist nicht leer.");

  auto l = server->post_json("/api/belege/loesen", {{"ids", {1, 2}}});
  EXPECT_EQ(l["meldung"], "2 Belege folgen wieder dem Ablageschema.");
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM documents WHERE folder_pinned = 1").as_int(), 0);

  // Saved filters: saving twice under one name keeps one with the newer values.
  server->post_json("/api/belege/filter", {{"name", "März"}, {"monat", "2024-03"}});
  auto g = server->post_json("/api/belege/filter", {{"name", "März"}, {"alle_zeiten", "1"}})["gemerkt"];
  ASSERT_EQ(g.size(), 1u);
  // The second save replaces the values as a whole. The month of the first save is gone, not
  // merged with the new value.
  EXPECT_EQ(g[0]["werte"], Json({{"alle_zeiten", "1"}}));
  g = server->post_json("/api/belege/filter/" + std::to_string(g[0]["id"].get<int>()) + "/loeschen", Json::object());
  EXPECT_EQ(g["gemerkt"], Json::array());

  // Trash: in, restored, removed for good.
  auto t = server->post_json("/api/belege/sammelaktion", {{"aktion", "loeschen"}, {"ids", {1, 2}}});
  EXPECT_EQ(t["meldung"], "2 Belege in den Papierkorb verschoben.");
  EXPECT_EQ(server->get_json("/api/belege")["anzahl"], 0);
  auto korb = server->get_json("/api/papierkorb");
  EXPECT_EQ(korb["anzahl"], 2);
  EXPECT_EQ(korb["auftrag"]["laeuft"], false);
  // an outgoing invoice in the trash is named by its customer, as in the list
  {
    auto c = conn();
    c.execute("UPDATE extractions SET document_type = 'OUTGOING_INVOICE', supplier = 'Fennwerk GmbH', "
              "customer = 'Werft Nord' WHERE document_id = 1");
    c.commit();
  }
  // Kept in a variable because the loop below walks over a part of it. Looping directly over a
  // member of the temporary answer would use it after its end.
  const Json im_korb = server->get_json("/api/papierkorb");
  std::map<std::int64_t, std::string> partei;
  for (const auto& z : im_korb["belege"]) partei[z["id"].get<std::int64_t>()] = z["partei"].get<std::string>();
  EXPECT_EQ(partei, (std::map<std::int64_t, std::string>{{1, "Werft Nord"}, {2, "Muster GmbH"}})) << im_korb.dump();
  auto w = server->post_json("/api/papierkorb/1/wiederherstellen", Json::object());
  EXPECT_EQ(w["meldung"], "Beleg wiederhergestellt.");
  EXPECT_EQ(ids_von(server->get_json("/api/belege")), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(server->post_json("/api/papierkorb/sammel", {{"aktion", "weg"}}, 422)["detail"],
            "Diese Aktion gibt es nicht: weg");
  // Document 1 was restored just before, so the choice is out of date. Removing for good must
  // leave a document alone that is no longer in the trash, and say so.
  auto stale = server->post_json("/api/papierkorb/sammel", {{"aktion", "endgueltig"}, {"ids", {1}}});
  EXPECT_EQ(stale["meldung"], "Keiner der gewählten Belege liegt im Papierkorb.");
  // Read before the removal, because afterwards the row that names the file is gone.
  auto stored = conn().scalar("SELECT stored_path FROM documents WHERE id = 2").as_text();
  // "All" means everything in the trash, which is document 2 alone. Its stored file goes with it,
  // while the restored document 1 is the one row that remains.
  auto e = server->post_json("/api/papierkorb/sammel", {{"aktion", "endgueltig"}, {"alle", true}});
  EXPECT_EQ(e["meldung"], "1 Beleg aus fendrel entfernt. 1 Kopie gelöscht.");
  EXPECT_FALSE(fs::exists(dir / stored));
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM documents").as_int(), 1);
}

// Sets a start date for the capture and checks a document before it, one after it and one without
// a date, once in the usual list and once with all times shown.
TEST_F(ListeTest, CaptureBoundaryKeepsOlderRowsOutOfTheSums) {
  auto a = pdf(quelle.path(), "a.pdf", {{"A"}});
  auto b = pdf(quelle.path(), "b.pdf", {{"B"}});
  auto c = pdf(quelle.path(), "c.pdf", {{"C"}});
  ASSERT_EQ(hochladen(*server, {{"a.pdf", a}, {"b.pdf", b}, {"c.pdf", c}}).status, 200);
  gelesen(1, "INCOMING_INVOICE", "2019-03-05", "Alt GmbH", 500);
  gelesen(2, "INCOMING_INVOICE", "2024-03-05", "Neu GmbH", 700);
  // Appends the section to the configuration of a running server. The next request already has to
  // follow it, without a restart.
  util::write_atomic(dir / "config.toml", *util::try_read_file(dir / "config.toml") + "\n[erfassung]\nerfassung_automatisch = false\nerfassung_ab = 2020-01-01\n");
  auto ohne = server->get_json("/api/belege");
  EXPECT_EQ(ohne["erfassung_ab"], "2020-01-01");
  EXPECT_EQ(ids_von(ohne), (std::vector<std::int64_t>{2, 3}));  // undated stays in
  auto mit = server->get_json("/api/belege?alle_zeiten=1");
  EXPECT_EQ(ids_von(mit), (std::vector<std::int64_t>{2, 1, 3}));
  // The second row is document 1 from 2019. It is shown, but marked as not captured and left out
  // of the sum, which stays at 700 instead of 1200; a counter of its own tells that one row was
  // left out.
  EXPECT_EQ(mit["belege"][1]["erfasst"], false);
  EXPECT_EQ(mit["summen"]["nicht_erfasst"], 1);
  EXPECT_EQ(mit["summen"]["waehrungen"][0]["brutto"], 700);
  EXPECT_EQ(mit["erfassung_ab"], nullptr);
  EXPECT_EQ(mit["erfassung_aktiv"], false);
}

// Sends bodies whose arrays are nested far deeper than any real request. They must be refused with
// a readable sentence before anything works its way down through them, and the server must go on
// answering.
TEST_F(ListeTest, DeeplyNestedBodiesAreRefusedAndTheServerGoesOn) {
  struct Fall {
    std::string pfad;
    int tiefe;
  };
  // The last case has just 65 arrays inside the object and is refused like the one with 100000, so
  // it is the depth that decides and not the size of the body. Three levels pass further down.
  for (const auto& f : std::vector<Fall>{{"/api/belege/filter", 100000}, {"/api/finanzplan", 60000}, {"/api/belege/filter", 65}}) {
    // Put together as text: for a depth of 3 the value is [[[]]]. Sent through post() and not
    // through post_json(), so no JSON value of that depth has to be built in the test.
    const auto body = R"({"name": "tief", "plan": )" + std::string(std::size_t(f.tiefe), '[') +
                      std::string(std::size_t(f.tiefe), ']') + "}";
    auto a = server->post(f.pfad, body);
    ASSERT_EQ(a.status, 422) << f.pfad << " " << f.tiefe << ": " << a.body.substr(0, 200);
    EXPECT_EQ(Json::parse(a.body)["detail"][0]["msg"],
              "Die Anfrage ließ sich nicht lesen. Bitte laden Sie die Seite neu und versuchen Sie es noch einmal.");
    EXPECT_EQ(Json::parse(a.body)["detail"][0]["type"], "json_invalid");
  }
  // still serving, and ordinary nesting still passes
  EXPECT_EQ(server->post("/api/belege/filter", R"({"name": "flach", "q": [[["x"]]]})").status, 200);
  EXPECT_EQ(server->get_json("/api/belege")["belege"], Json::array());
}

// Parallel searches share a bounded set of database connections: each
// holds three descriptors on the database's files, and hundreds of them
// once ran the process out of descriptors.
TEST_F(ListeTest, ParallelSearchesOpenABoundedNumberOfDatabaseFiles) {
  auto a = pdf(quelle.path(), "a.pdf", {{"Rechnung Alpha"}});
  ASSERT_EQ(hochladen(*server, {{"a.pdf", a}}).status, 200);
  gelesen(1, "INCOMING_INVOICE", "2024-03-05", "Alpha GmbH", 500);
  // The links under /proc/self/fd show resolved paths, so the database path is resolved as well;
  // with a link in the temporary path nothing would match otherwise.
  const auto db_pfad = fs::weakly_canonical(config::load_settings(dir.path()).db_path()).string();
  // Counts this process's open descriptors on the database, which includes the server's because it
  // runs in the same process. The comparison by prefix also takes in the files with endings added
  // to the database's name. A descriptor closed between listing and reading sets the error code
  // and is skipped.
  auto offen = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      auto ziel = fs::read_symlink(e.path(), ec);
      if (!ec && ziel.string().rfind(db_pfad, 0) == 0) ++n;
    }
    return n;
  };
  std::atomic<bool> fertig{false};
  std::atomic<int> hoechstens{0};
  // Takes a sample about every 2 ms while the clients run. Only this thread writes the maximum, so
  // reading and storing it in two steps loses nothing.
  std::thread zaehler([&] {
    while (!fertig) {
      hoechstens = std::max(hoechstens.load(), offen());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> fehler{0};
  std::vector<std::thread> kunden;
  for (int k = 0; k < 64; ++k)
    kunden.emplace_back([&, k] {
      for (int i = 0; i < 5; ++i) {
        auto r = test::http_get(server->url(std::string("/api/belege?q=") + (k % 2 ? "Alpha" : "Rechnung")));
        if (r.status != 200) ++fehler;
      }
    });
  // The clients are joined first and the counter is stopped after them, so the counting covers the
  // whole run. Both must be joined before the local variables they refer to go out of scope.
  for (auto& t : kunden) t.join();
  fertig = true;
  zaehler.join();
  // The bound that follows is 3 * 16 + 12 = 60 descriptors. If each of the 64 clients had a
  // connection of its own, 64 * 3 = 192 would be open.
  EXPECT_EQ(fehler, 0);
  // sixteen connections of the list, a few of single requests besides
  EXPECT_LE(hoechstens, 3 * 16 + 12);
}

// A one-page PDF whose page holds `inhalt` as its content stream (deflated)
// and, when given, one image XObject with its dictionary entries and data.
std::string bomben_pdf(const std::string& inhalt, const std::string& bild_eintraege = "",
                       const std::string& seite = "0 0 595 842") {
  // compressBound gives the largest size the packed data can take. compress2 then puts the real
  // size into laenge, and the string is cut to it; the /Length entry below is taken from the cut
  // string and would be wrong without that.
  std::string gepackt(compressBound(static_cast<uLong>(inhalt.size())), '\0');
  uLongf laenge = static_cast<uLongf>(gepackt.size());
  compress2(reinterpret_cast<Bytef*>(gepackt.data()), &laenge, reinterpret_cast<const Bytef*>(inhalt.data()),
            static_cast<uLong>(inhalt.size()), 9);
  gepackt.resize(laenge);
  // The place in this list is the object number less one, and the references inside the objects
  // count on it: 2 is the page tree, 3 the page, 4 its content. The image comes last as object 5
  // and is named by the page only if there is one.
  std::vector<std::string> objekte = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [" + seite + "] /Contents 4 0 R /Resources << " +
          std::string(bild_eintraege.empty() ? "" : "/XObject << /Im1 5 0 R >> ") + ">> >>",
      "<< /Length " + std::to_string(gepackt.size()) + " /Filter /FlateDecode >>\nstream\n" + gepackt +
          "\nendstream"};
  if (!bild_eintraege.empty())
    objekte.push_back("<< /Type /XObject /Subtype /Image " + bild_eintraege + " /Length 3 >>\nstream\nabc\nendstream");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> stellen;
  for (std::size_t i = 0; i < objekte.size(); ++i) {
    // The offset is noted before the object is written, since the cross-reference table needs the
    // byte at which each object begins.
    stellen.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objekte[i] + "\nendobj\n";
  }
  const auto xref = out.size();
  out += "xref\n0 " + std::to_string(objekte.size() + 1) + "\n0000000000 65535 f \n";
  for (auto st : stellen) {
    char zeile[32];
    // Each entry of the table has to be exactly 20 bytes long: ten digits, a blank, five digits, a
    // blank, the letter, a blank and the line break. Readers find an entry by its number times 20,
    // so one byte less would shift all that follow.
    std::snprintf(zeile, sizeof zeile, "%010zu 00000 n \n", st);
    out += zeile;
  }
  // The size counts object 0 too, the free entry at the head of the table, and is therefore one
  // more than the number of objects written.
  out += "trailer\n<< /Size " + std::to_string(objekte.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A page that unpacks to gigabytes or states an image of gigabytes is
// refused by what it states or unpacks to, before it is drawn, with a
// sentence; the refusal is remembered with its reason.
TEST_F(ListeTest, APreviewBombIsRefusedBeforeItIsDrawn) {
  struct Fall {
    std::string name, pdf, satz;
  };
  // 128 MiB of blanks deflate to about 125 KB; a page is refused past 64 MiB.
  const std::vector<Fall> faelle = {
      {"inhalt.pdf", bomben_pdf(std::string(128u << 20, ' ')),
       "Seite 1 entpackt sich zu mehr als 64 MB. Eine so große Seite wird nicht als Vorschau gezeigt."},
      // 60,000 × 60,000 RGB pixels state 10.8 GB in three bytes of data
      {"bild.pdf",
       bomben_pdf("q 595 0 0 842 0 0 cm /Im1 Do Q",
                  "/Width 60000 /Height 60000 /ColorSpace /DeviceRGB /BitsPerComponent 8"),
       "Seite 1 enthält Bilder von mehr als 768 MB. Eine so große Seite wird nicht als Vorschau gezeigt."},
  };
  std::int64_t id = 0;
  for (const auto& f : faelle) {
    // The file itself stays below 1 MiB, so a refusal cannot come from the size of the file but
    // has to come from what the page unpacks to or states.
    ASSERT_LT(f.pdf.size(), 1u << 20) << f.name;
    fs::create_directories(dir / "dokumente");
    util::write_atomic(dir / "dokumente" / f.name, f.pdf);
    {
      auto c = conn();
      c.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
                "VALUES (?, ?, ?, ?, ?, '2026-01-01T00:00:00', 'PROCESSED')",
                {util::sha256_hex(f.pdf), f.name, "dokumente/" + f.name, "/quelle/" + f.name,
                 static_cast<std::int64_t>(f.pdf.size())});
      // The id is looked up by file name because the documents are inserted without one, and the
      // two cases share one database.
      id = c.scalar("SELECT id FROM documents WHERE file_name = ?", {f.name}).as_int();
      c.commit();
    }
    const auto beginn = std::chrono::steady_clock::now();
    auto r = test::http_get(server->url("/vorschau/" + std::to_string(id)));
    // Three seconds for the whole request: enough to notice the size, while drawing the page first
    // would be expected to go beyond it.
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(3)) << f.name;
    EXPECT_EQ(r.status, 422) << f.name;
    const auto j = Json::parse(r.body);
    EXPECT_EQ(j["error"], "Vorschau nicht darstellbar") << f.name;
    EXPECT_EQ(j.value("grund", ""), f.satz) << f.name;
    // the next size class is answered from the remembered refusal, reason included
    auto wieder = test::http_get(server->url("/vorschau/" + std::to_string(id) + "?dpi=300"));
    // Asks at another resolution than before. The refusal belongs to the page and not to one size,
    // and it must come back with the same sentence.
    EXPECT_EQ(wieder.status, 422);
    EXPECT_EQ(Json::parse(wieder.body).value("grund", ""), f.satz) << f.name;
  }
}

// Width and height a PNG states in its header.
std::pair<std::uint32_t, std::uint32_t> png_mass(const std::string& png) {
  // Reads four bytes as one number, highest byte first: 00 00 13 88 gives 5000. A body that ends
  // earlier gives a smaller number instead of a read past its end.
  auto zahl = [&](std::size_t ab) {
    std::uint32_t n = 0;
    for (std::size_t i = ab; i < ab + 4 && i < png.size(); ++i) n = n << 8 | static_cast<unsigned char>(png[i]);
    return n;
  };
  // A PNG begins with 8 bytes of signature, 4 of length and 4 of chunk name, so the width stands
  // at byte 16 and the height at byte 20.
  return {zahl(16), zahl(20)};
}

// A page too large for the asked resolution is drawn at the one that keeps
// it within 25 million pixels, never as a single pixel; a page of usual
// size keeps the asked resolution.
TEST_F(ListeTest, AHugePageIsPreviewedScaledDown) {
  struct Fall {
    std::string name, seite;
    std::uint32_t breite, hoehe;  // pixels at 150 dpi, worked out below
  };
  // The resolution is a whole number rounded down. The strip has 1008 * 24400 = 24.6 million
  // pixels at 122 dpi and would pass 25 million at 123; the square meets the bound exactly with
  // 5000 * 5000.
  const std::vector<Fall> faelle = {
      // 200 × 200 inches: 900 million pixels at 150 dpi; at 25 dpi 5000 × 5000
      {"quadrat.pdf", "0 0 14400 14400", 5000, 5000},
      // 8.26 × 200 inches: 37.2 million pixels at 150 dpi; sqrt(25e6 / 1652.8) = 122.98, so
      // 122 dpi: 595 × 122 / 72 = 1008.2 and 14400 × 122 / 72 = 24400
      {"streifen.pdf", "0 0 595 14400", 1008, 24400},
      // A4 at 150 dpi: 595 × 150 / 72 = 1239.6 and 842 × 150 / 72 = 1754.2
      {"a4.pdf", "0 0 595 842", 1240, 1754},
  };
  for (const auto& f : faelle) {
    const auto pdf = bomben_pdf("0 0 1 rg 0 0 14400 14400 re f", "", f.seite);
    fs::create_directories(dir / "dokumente");
    util::write_atomic(dir / "dokumente" / f.name, pdf);
    std::int64_t id = 0;
    {
      auto c = conn();
      c.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
                "VALUES (?, ?, ?, ?, ?, '2026-01-01T00:00:00', 'PROCESSED')",
                {util::sha256_hex(pdf), f.name, "dokumente/" + f.name, "/quelle/" + f.name,
                 static_cast<std::int64_t>(pdf.size())});
      id = c.scalar("SELECT id FROM documents WHERE file_name = ?", {f.name}).as_int();
      c.commit();
    }
    auto r = test::http_get(server->url("/vorschau/" + std::to_string(id) + "?dpi=150"));
    ASSERT_EQ(r.status, 200) << f.name << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "image/png");
    const auto [b, h] = png_mass(r.body);
    // One pixel of tolerance, as the exact sizes are fractions: 1239.6 may come out as 1239 or
    // 1240 depending on the rounding.
    EXPECT_NEAR(b, f.breite, 1) << f.name;
    EXPECT_NEAR(h, f.hoehe, 1) << f.name;
  }
}

// Follows previews through their cache files: the tests overwrite such a file with a marker text
// and see whether the marker comes back. The second half checks the refusals, the unchanged
// original and the download of a package.
TEST_F(ListeTest, PreviewIsRenderedOnceAndDownloadsStayInTheirFolders) {
  auto p = pdf(quelle.path(), "zwei.pdf", {{"Seite eins"}, {"Seite zwei"}});
  ASSERT_EQ(hochladen(*server, {{"zwei.pdf", p}}).status, 200);
  auto sha = conn().scalar("SELECT sha256 FROM documents WHERE id = 1").as_text();

  // Asks for 1000 dpi and then looks for a cache file named with 300: the resolution is limited to
  // 300 before the name is formed. Asking for 300 below therefore meets the same file.
  auto r = test::http_get(server->url("/vorschau/1?seite=2&dpi=1000"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "image/png");
  const auto cache = dir / "vorschau" / vorschau_name(sha, 2, 300, 0);
  ASSERT_TRUE(fs::exists(cache));
  // A second request is served from the cache: a marked cache file comes back as it is.
  util::write_atomic(cache, "aus dem Cache");
  EXPECT_EQ(test::http_get(server->url("/vorschau/1?seite=2&dpi=300")).body, "aus dem Cache");
  // Zooming step by step renders once per size class, not once per step.
  ASSERT_EQ(test::http_get(server->url("/vorschau/1?seite=1&dpi=110")).status, 200);
  // A request for 110 dpi is drawn at the next class, 150. The requests for 120, 135 and 150 must
  // all return the marker written into that one file; any other body would mean a new drawing.
  const auto klasse = dir / "vorschau" / vorschau_name(sha, 1, 150, 0);
  ASSERT_TRUE(fs::exists(klasse));
  util::write_atomic(klasse, "Klasse 150");
  for (const char* dpi : {"120", "135", "150"})
    EXPECT_EQ(test::http_get(server->url(std::string("/vorschau/1?seite=1&dpi=") + dpi)).body, "Klasse 150") << dpi;

  struct Fall {
    std::string pfad;
    long status;
    std::string fehler;
  };
  const std::vector<Fall> faelle = {
      {"/vorschau/1?seite=9", 422, "Vorschau nicht darstellbar"},
      {"/vorschau/42", 404, "nicht gefunden"},
      {"/dateien/42", 404, "nicht gefunden"},
      {"/export/..%2Fconfig.toml", 404, ""},
      {"/export/fehlt.zip", 404, "nicht gefunden"},
      {"/email/paket/..%2Fconfig.toml", 404, ""},
  };
  for (const auto& f : faelle) {
    auto a = test::http_get(server->url(f.pfad));
    EXPECT_EQ(a.status, f.status) << f.pfad;
    // The section name "datenschutz" stands in config.toml, so finding it in an answer would mean
    // that a path with an encoded slash had led out of the export folder. An empty expected text
    // means that the body of that case is not read as JSON.
    EXPECT_EQ(a.body.find("datenschutz"), std::string::npos) << f.pfad;
    if (!f.fehler.empty()) {
      EXPECT_EQ(Json::parse(a.body)["error"], f.fehler) << f.pfad;
    }
  }
  // The failed page is remembered for every size: the next size class is refused without rendering.
  EXPECT_TRUE(fs::exists(dir / "vorschau" / (vorschau_name(sha, 9, 0, 0) + ".misslungen")));
  EXPECT_EQ(test::http_get(server->url("/vorschau/1?seite=9&dpi=300")).status, 422);
  // The refusal for the larger size left no picture file of its own, which shows that it came from
  // the remembered failure.
  EXPECT_FALSE(fs::exists(dir / "vorschau" / vorschau_name(sha, 9, 300, 0)));
  auto original = test::http_get(server->url("/dateien/1"));
  EXPECT_EQ(original.status, 200);
  EXPECT_EQ(original.body, p);

  fs::create_directories(dir / "output" / "export");
  // Two bytes are enough as content here: the list takes kind and month from the file name, and
  // the download returns the file without opening it.
  util::write_atomic(dir / "output" / "export" / "buchhaltung_2024-03.zip", "PK");
  auto paket = test::http_get(server->url("/email/paket/buchhaltung_2024-03.zip"));
  EXPECT_EQ(paket.status, 200);
  EXPECT_EQ(paket.header("content-type"), "application/zip");
  auto seite = server->get_json("/api/export");
  ASSERT_EQ(seite["archive"].size(), 1u);
  EXPECT_EQ(seite["archive"][0]["art"], "monatspaket");
  EXPECT_EQ(seite["archive"][0]["monat"], "2024-03");
}

// An original's name and content come from outside: neither a name with line
// breaks nor a page or script that came in as a document may become headers,
// a page of this origin or a file outside the data folder.
TEST_F(ListeTest, OriginalsGoOutAsWhatTheyAreWithHeadersNoNameCanBreak) {
  const auto p = pdf(quelle.path(), "p.pdf", {{"Rechnung"}});
  const std::string xml = "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><script>"
                          "fetch('/api/einstellungen')</script></html>";
  ASSERT_EQ(hochladen(*server, {{"evil.html", p}}).status, 200);
  ASSERT_EQ(hochladen(*server, {{"xss.xml", xml}}).status, 200);
  // The two added characters change the hash. With the bytes of the first upload this would be a
  // known copy, and there would be no document 3 for the checks below.
  ASSERT_EQ(hochladen(*server, {{"normal.pdf", p + "\n%"}}).status, 200);
  {
    auto c = conn();
    // As a source file named with line breaks arrives through a run.
    c.execute("UPDATE documents SET file_name = ? WHERE id = 3",
              {std::string("x\"\r\nContent-Type: text/html\r\n\r\n<script>alert(1)</script>.pdf")});
    c.commit();
    // Stored originals are the owner's alone, whatever rights the upload had.
    for (const auto& z : c.query("SELECT stored_path FROM documents"))
      EXPECT_EQ(fs::status(dir / z[0].as_text()).permissions() & (fs::perms::group_all | fs::perms::others_all),
                fs::perms::none);
    // The last nine characters of the stored name. The upload was called evil.html but holds a
    // PDF, so it is stored with the ending of its content.
    EXPECT_EQ(c.scalar("SELECT stored_path FROM documents WHERE id = 1").as_text().substr(
                  c.scalar("SELECT stored_path FROM documents WHERE id = 1").as_text().size() - 9),
              "_evil.pdf");
  }
  struct Fall {
    int id;
    std::string typ, art, name_ascii, csp;
  };
  // A PDF is shown in the browser, XML is handed out as a download. In the third name the quote
  // and the two characters of the line break become three underscores, and the two line breaks in
  // a row become four, so the text stays in one header.
  const std::vector<Fall> faelle = {
      {1, "application/pdf", "inline", "evil.pdf", "sandbox"},
      {2, "application/xml", "attachment", "xss.xml", "sandbox; default-src 'none'"},
      {3, "application/pdf", "inline", "x___Content-Type: text/html____<script>alert(1)</script>.pdf", "sandbox"},
  };
  for (const auto& f : faelle) {
    auto a = test::http_get(server->url("/dateien/" + std::to_string(f.id)));
    ASSERT_EQ(a.status, 200) << f.id;
    EXPECT_EQ(a.headers.count("content-type"), 1u) << f.id;
    EXPECT_EQ(a.header("content-type"), f.typ) << f.id;
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff") << f.id;
    EXPECT_EQ(a.header("content-security-policy"), f.csp) << f.id;
    const auto d = a.header("content-disposition");
    // Compares the beginning only: the plain name first, then the start of the encoded form. That
    // second form keeps the full name, with the line breaks written as %0D%0A, as checked after
    // the loop.
    EXPECT_EQ(d.rfind(f.art + "; filename=\"" + f.name_ascii + "\"; filename*=UTF-8''", 0), 0u) << d;
    EXPECT_EQ(d.find_first_of("\r\n"), std::string::npos) << d;
  }
  EXPECT_NE(test::http_get(server->url("/dateien/3")).header("content-disposition").find("%0D%0AContent-Type"),
            std::string::npos);

  // A link inside the store that leads to a file outside the data folder.
  test::TempDir draussen;
  util::write_atomic(draussen / "geheim.pdf", p);
  {
    auto c = conn();
    const auto stored = c.scalar("SELECT stored_path FROM documents WHERE id = 3").as_text();
    fs::remove(dir / stored);
    // The stored path in the database stays as it was, but the file there is now a link to a
    // readable file elsewhere. The answer must be that the file is missing, for the download as
    // well as for the preview.
    fs::create_symlink(draussen / "geheim.pdf", dir / stored);
  }
  auto link = test::http_get(server->url("/dateien/3"));
  EXPECT_EQ(link.status, 404);
  EXPECT_EQ(Json::parse(link.body)["error"], "Datei fehlt im Store");
  EXPECT_EQ(test::http_get(server->url("/vorschau/3")).status, 404);
}

// Parallel uploads of one new file: one stores and registers it, the others
// are told it was there already, and the stored original stays.
TEST_F(ListeTest, ParallelUploadsOfOneNewFileKeepItsOriginal) {
  server->get_json("/api/belege");  // the database made before the race
  // Each round has its own page text and so a new content, which makes the race for the first
  // place happen again in all four.
  for (int runde = 0; runde < 4; ++runde) {
    const auto p = pdf(quelle.path(), "r.pdf", {{"Rechnung Runde " + std::to_string(runde)}});
    // Sized before the threads start, so each thread writes to its own place and no lock is
    // needed.
    std::vector<Json> antworten(16);
    std::vector<std::thread> faeden;
    for (int i = 0; i < 16; ++i)
      faeden.emplace_back([&, i] {
        auto a = hochladen(*server, {{"gleich.pdf", p}});
        // An answer other than 200 becomes an object without the member "angenommen". The check
        // after the join then fails and prints status and body, instead of the parser throwing
        // inside a thread.
        antworten[i] = a.status == 200 ? Json::parse(a.body) : Json{{"status", a.status}, {"body", a.body}};
      });
    for (auto& f : faeden) f.join();
    int neu = 0, da = 0;
    for (const auto& a : antworten) {
      ASSERT_TRUE(a.contains("angenommen")) << a.dump();
      neu += static_cast<int>(a["angenommen"].size());
      da += static_cast<int>(a["doppelt"].size());
    }
    // Sixteen requests with one file each: one is new, fifteen are copies. Two new ones would mean
    // two documents for the same content.
    EXPECT_EQ(neu, 1) << "Runde " << runde;
    EXPECT_EQ(da, 15) << "Runde " << runde;
    auto c = conn();
    auto zeilen = c.query("SELECT stored_path FROM documents WHERE sha256 = ?", {util::sha256_hex(p)});
    ASSERT_EQ(zeilen.size(), 1u);
    // Those that came too late must not clear away the file of the one that won when they tidy up
    // their own copy; the stored bytes are compared for that reason.
    EXPECT_EQ(util::try_read_file(dir / zeilen[0][0].as_text()), p) << "Runde " << runde;
  }
}

// An uploaded name that climbs out of the folder is packed under its own last part.
TEST_F(ListeTest, TheExportZipNamesItsEntriesWithoutAPathFromOutside) {
  ASSERT_EQ(hochladen(*server, {{"../../../../x.pdf", pdf(quelle.path(), "x.pdf", {{"Rechnung"}})},
                                {"/unter/ordner/y.pdf", pdf(quelle.path(), "y.pdf", {{"Rechnung 2"}})}})
                .status,
            200);
  gelesen(1, "INCOMING_INVOICE", "2026-08-10", "Lieferant A", 11900);
  gelesen(2, "INCOMING_INVOICE", "2026-08-11", "Lieferant B", 11900);
  // Neutral names are switched off so that the entries carry the uploaded names, which is the part
  // under test. With neutral names the path would not show up in any case.
  auto seite = server->post_json("/api/export", {{"monat", "2026-08"}, {"neutrale_namen", false}});
  ASSERT_EQ(seite["ergebnis"]["belege"], 2) << seite;
  int fehler = 0;
  zip_t* z = zip_open((dir / "output" / "export" / "belege_2026-08.zip").c_str(), ZIP_RDONLY, &fehler);
  ASSERT_TRUE(z);
  std::set<std::string> namen;
  // The names are copied into strings while the archive is open, as libzip owns the text it
  // returns. Discarding closes the archive without writing to it.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) namen.insert(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  zip_discard(z);
  EXPECT_EQ(namen, (std::set<std::string>{"x.pdf", "y.pdf"}));
}

// Packs a month with one finished document and one still in review. Both the export and the
// hand-over must take the first alone, and the export has to name the second with its reason
// instead of dropping it silently.
TEST_F(ListeTest, ExportAndHandOverPackagesThroughTheApi) {
  std::vector<teilen::Datei> dateien;
  for (int i = 0; i < 2; ++i)
    dateien.push_back({"re" + std::to_string(i) + ".pdf",
                       pdf(quelle.path(), "re" + std::to_string(i) + ".pdf", {{"Rechnung " + std::to_string(i)}})});
  ASSERT_EQ(hochladen(*server, dateien).status, 200);
  gelesen(1, "OUTGOING_INVOICE", "2026-08-10", "Kunde A", 11900);
  gelesen(2, "OUTGOING_INVOICE", "2026-08-11", "Kunde B", 23800, "EUR", "NEEDS_REVIEW");
  {
    auto c = conn();
    c.execute("UPDATE documents SET ocr_text = ?", {std::string(80, 'x')});
    c.commit();
  }

  // Export: an encrypted package of the month, listed afterwards and downloadable.
  auto seite = server->post_json("/api/export", {{"monat", "2026-08"}, {"passwort", "geheim"}, {"neutrale_namen", false}});
  const auto& e = seite["ergebnis"];
  EXPECT_EQ(e["datei"], "belege_2026-08.zip");
  EXPECT_EQ(e["belege"], 1);
  EXPECT_TRUE(e["verschluesselt"].get<bool>());
  EXPECT_EQ(e["anleitung"], "belege_2026-08_LIESMICH.txt");
  EXPECT_EQ(e["satz"].get<std::string>().rfind("1 Beleg in belege_2026-08.zip (", 0), 0u) << e["satz"];
  EXPECT_NE(e["warnung"].get<std::string>().find("mit neutralen Namen werden sie durch 001.pdf"), std::string::npos);
  ASSERT_EQ(e["fehlende"].size(), 1u);
  EXPECT_EQ(e["fehlende"][0]["beleg"], 2);
  EXPECT_EQ(e["fehlende"][0]["grund"], "steht noch in der Prüfliste");
  EXPECT_EQ(e["fehlend_satz"], "1 Beleg aus diesem Zeitraum ist nicht im Paket.");
  bool gelistet = false;
  for (const auto& a : seite["archive"]) gelistet = gelistet || a["name"] == "belege_2026-08.zip";
  EXPECT_TRUE(gelistet);
  auto laden = test::http_get(server->url("/export/belege_2026-08.zip"));
  EXPECT_EQ(laden.status, 200);
  // The download must be the file on disk byte for byte, password protection included.
  EXPECT_EQ(laden.body, util::read_file(dir / "output" / "export" / "belege_2026-08.zip"));
  struct Fall {
    Json body;
    std::string detail;
  };
  // An empty detail means that only the status is checked. A month without documents and a month
  // written with one digit are both refused with 422.
  for (const auto& f : std::vector<Fall>{{{{"monat", "2020-01"}}, "Keine Belege für diesen Zeitraum gefunden."},
                                         {{{"monat", "2026-8"}}, ""}}) {
    auto a = server->post("/api/export", f.body.dump());
    EXPECT_EQ(a.status, 422) << f.body;
    if (!f.detail.empty()) {
      EXPECT_EQ(Json::parse(a.body)["detail"], f.detail);
    }
  }

  // Hand-over package of the month, then its verification.
  auto u = server->post_json("/api/ablage/uebergaben", {{"periode", "2026-08"}, {"notiz", "August"}});
  EXPECT_EQ(u["kennung"], "U0001");
  EXPECT_EQ(u["dokumente"], 1);
  auto p = server->get_json("/api/ablage/uebergaben/U0001/pruefen");
  EXPECT_TRUE(p["ok"].get<bool>());
  auto unbekannt = test::http_get(server->url("/api/ablage/uebergaben/U0042/pruefen"));
  EXPECT_EQ(unbekannt.status, 404);
  EXPECT_EQ(Json::parse(unbekannt.body)["detail"], "Keine Übergabe U0042.");
  auto falsch = server->post("/api/ablage/uebergaben", Json{{"periode", "2026-13"}}.dump());
  EXPECT_EQ(falsch.status, 422);
  EXPECT_EQ(Json::parse(falsch.body)["detail"], "Keine Periode im Format JJJJ-MM: '2026-13'");
}

// Asks the views of the store once each on a stock of one document, with the refusals next to the
// good answers, and then sets the booking period by hand and takes it back.
TEST_F(ListeTest, StoreViewsAnswerAndRefuseWithTheirSentences) {
  auto a = pdf(quelle.path(), "a.pdf", {{"A"}});
  ASSERT_EQ(hochladen(*server, {{"a.pdf", a}}).status, 200);
  gelesen(1, "INCOMING_INVOICE", "2024-03-05", "Muster GmbH", 11900);

  auto stand = server->get_json("/api/ablage/stand");
  EXPECT_EQ(stand["zaehler"].size(), 4u);
  auto alle = server->get_json("/api/ablage/ansicht/alle");
  ASSERT_EQ(alle["dokumente"].size(), 1u);
  EXPECT_EQ(alle["dokumente"][0]["id"], 1);
  EXPECT_EQ(server->get_json("/api/ablage/ansicht/kunden")["projekte"], Json::array());
  EXPECT_EQ(server->get_json("/api/ablage/ansicht/gibtsnicht", 422)["detail"], "Unbekannte Ansicht: gibtsnicht");
  // the hand-over views answer under the same route, their refusals as 422
  EXPECT_EQ(server->get_json("/api/ablage/ansicht/uebergaben"), Json({{"uebergaben", Json::array()}}));
  auto vorschau = server->get_json("/api/ablage/ansicht/uebergabe_vorbereiten?periode=2024-03");
  EXPECT_EQ(vorschau["periode"], "2024-03");
  EXPECT_TRUE(vorschau.contains("nicht_dabei"));
  EXPECT_EQ(server->get_json("/api/ablage/ansicht/uebergabe_vorbereiten?periode=26-08", 422)["detail"],
            "Keine Periode im Format JJJJ-MM: '26-08'");
  EXPECT_EQ(server->get_json("/api/ablage/zustaende/99", 404)["detail"], "Dieses Dokument gibt es nicht.");

  // Sends the period as a PUT, which the server helper's post_json() does not do. The period is a
  // JSON value and not a text because null has a meaning of its own here. The body is returned for
  // refusals too, so that their sentence can be checked.
  auto setzen = [&](const Json& periode, long status) {
    test::HttpAnfrage q{"PUT", server->url("/api/ablage/periode/1"), {"Content-Type: application/json"},
                        Json{{"periode", periode}}.dump(), {}};
    auto r = test::http(q);
    EXPECT_EQ(r.status, status) << periode << " " << r.body;
    return Json::parse(r.body);
  };
  EXPECT_NE(setzen("2024-13", 422)["detail"].get<std::string>().find("JJJJ-MM"), std::string::npos);
  auto z = setzen("2024-05", 200);
  EXPECT_EQ(z["id"], 1);
  EXPECT_EQ(z["periode_quelle"], "hand");
  EXPECT_EQ(conn().scalar("SELECT buchungsperiode FROM documents WHERE id = 1").as_text(), "2024-05");
  // Null takes the period set by hand back: the source changes from "hand" to "beleg".
  setzen(nullptr, 200);
  EXPECT_EQ(conn().scalar("SELECT buchungsperiode_quelle FROM documents WHERE id = 1").as_text(), "beleg");
  auto umzug = server->get_json("/api/ablage/umzug/vorschau");
  EXPECT_EQ(umzug["freigabe_noetig"], true);
}

// Sharing answers with a redirect to the upload page, and the result waits under the mark in its
// address. The first read takes it away, so the second gets an empty object and a reloaded page
// does not report the same upload again.
TEST_F(ListeTest, ShareTargetLeadsToTheUploadPageWithItsResultOnce) {
  const std::string grenze = "----fendrelgrenze";
  auto a = pdf(quelle.path(), "geteilt.pdf", {{"Geteilt"}});
  auto r = test::http({"POST", server->url("/teilen"), {"Content-Type: multipart/form-data; boundary=" + grenze},
                       teilen::formular({{"geteilt.pdf", a}}, grenze), {}});
  ASSERT_EQ(r.status, 303);
  const auto ziel = r.header("location");
  ASSERT_EQ(ziel.rfind("/hochladen?geteilt=", 0), 0u) << ziel;
  const auto marke = ziel.substr(std::string("/hochladen?geteilt=").size());
  EXPECT_EQ(server->get_json("/api/geteilt/" + marke)["angenommen"], Json({"geteilt.pdf"}));
  EXPECT_EQ(server->get_json("/api/geteilt/" + marke), Json::object());
}

// First adds, refuses and removes source folders, then goes through the choice of subfolders with
// its preview. The second part counts on one folder still being listed from the first.
TEST_F(ListeTest, SourceFoldersAndPreviewRefuseWithTheirSentences) {
  fs::create_directories(quelle / "leer");
  auto j = server->post_json("/api/quellordner/hinzufuegen", {{"pfad", (quelle / "leer").string()}});
  ASSERT_EQ(j["ordner"].size(), 1u);
  EXPECT_EQ(j["ordner"][0]["lage"], "leer");
  EXPECT_EQ(j["ordner"][0]["ok"], true);
  // Adding twice changes nothing; a missing folder is refused with its
  // sentence until the person insists, then listed with its state and since when.
  server->post_json("/api/quellordner/hinzufuegen", {{"pfad", (quelle / "leer").string()}});
  const auto fehlt = (quelle / "fehlt").string();
  auto nein = server->post_json("/api/quellordner/hinzufuegen", {{"pfad", fehlt}}, 422);
  EXPECT_EQ(nein["detail"], fehlt + " ist gerade nicht lesbar: Ordner nicht gefunden. Umbenannt, verschoben oder "
                                    "gelöscht? Trotzdem eintragen, etwa für ein Netzlaufwerk, das gerade aus ist?");
  // The refusal carries a flag by which the page knows that it may ask and send the request again
  // with "trotzdem". Until then the missing folder is not in the list, as the next line checks.
  EXPECT_EQ(nein["nachfrage"], true);
  EXPECT_EQ(server->get_json("/api/quellordner")["ordner"].size(), 1u);
  j = server->post_json("/api/quellordner/hinzufuegen", {{"pfad", fehlt}, {"trotzdem", true}});
  ASSERT_EQ(j["ordner"].size(), 2u);
  EXPECT_EQ(j["ordner"][1]["lage"], "fehlt");
  // Nineteen characters are a date and time to the second, such as 2026-01-01T00:00:00. A folder
  // that is there has no such member.
  const auto seit = j["ordner"][1]["seit"].get<std::string>();
  EXPECT_EQ(seit.size(), 19u) << seit;
  EXPECT_FALSE(j["ordner"][0].contains("seit"));
  // The first sighting stays while the folder is missing.
  EXPECT_EQ(server->get_json("/api/quellordner")["ordner"][1]["seit"], seit);
  j = server->post_json("/api/quellordner/entfernen", {{"pfad", (quelle / "fehlt").string()}});
  EXPECT_EQ(j["ordner"].size(), 1u);
  EXPECT_EQ(server->get_json("/api/quellordner")["ordner"].size(), 1u);

  struct Fall {
    std::string pfad;
    Json body;
    std::string satz;
  };
  const std::vector<Fall> faelle = {
      {"/api/quellordner/hinzufuegen", {{"pfad", "  "}}, "Kein Ordner angegeben."},
      {"/api/quellordner/umbenennen", Json::object(), "Diese Aktion gibt es nicht: umbenennen"},
      {"/api/quellumfang/pruefen", {{"pfad", ""}}, "Kein Ordner angegeben."},
      {"/api/quellumfang/pruefen/abc123/stand", Json::object(),
       "Diese Vorschau ist nicht mehr vorhanden. Bitte den Ordner erneut wählen."},
      {"/api/quellumfang/warteschlange/1/zurueckstellen", Json::object(),
       "Bitte zuerst die Vorschau ansehen; ohne sie ändert fendrel nichts."},
      {"/api/quellumfang/ausschluesse/99/aufheben", Json::object(), "Diesen Ausschluss gibt es nicht."},
  };
  for (const auto& f : faelle) EXPECT_EQ(server->post_json(f.pfad, f.body, 422)["detail"], f.satz) << f.pfad;
  // Dropping a preview that does not exist is no refusal, unlike asking for its state. The answer
  // just says that nothing was dropped.
  EXPECT_EQ(server->post_json("/api/quellumfang/pruefen/abc123/abbrechen", Json::object())["verworfen"], false);
  auto uebersicht = server->get_json("/api/quellumfang/ausschluesse");
  ASSERT_EQ(uebersicht["quellen"].size(), 1u);
  EXPECT_EQ(uebersicht["ohne_quelle"], Json::array());

  // The flow: preview, wait for the inventory, exclude a subfolder, then drop it again.
  const auto neu = quelle / "neu";
  fs::create_directories(neu / "fotos");
  util::write_atomic(neu / "rechnung.pdf", pdf(quelle.path(), "r.pdf", {{"R"}}));
  util::write_atomic(neu / "fotos" / "bild.pdf", pdf(quelle.path(), "b.pdf", {{"B"}}));
  auto v = server->post_json("/api/quellumfang/pruefen", {{"pfad", neu.string()}});
  const auto kennung = v["kennung"].get<std::string>();
  // The inventory runs in the background, so its state is asked for up to 200 times with 50 ms
  // between, about ten seconds. The check after the loop fails if it is still running then.
  for (int i = 0; i < 200 && v["laeuft"].get<bool>(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    v = server->post_json("/api/quellumfang/pruefen/" + kennung + "/stand", Json::object());
  }
  ASSERT_FALSE(v["laeuft"].get<bool>());
  // The chosen source itself cannot be excluded, only folders below it. The refusal leaves the
  // preview usable for the calls that follow.
  EXPECT_EQ(server->post_json("/api/quellumfang/uebernehmen", {{"kennung", kennung}, {"auswahl", {neu.string()}}}, 422)
                ["detail"],
            "Nur Unterordner der gewählten Quelle lassen sich ausschließen.");
  // With "behalten" the exclusion is saved, but no run starts and the preview stays. The next call
  // needs that, as it uses the same preview again.
  auto u = server->post_json("/api/quellumfang/uebernehmen",
                             {{"kennung", kennung}, {"auswahl", {(neu / "fotos").string()}}, {"behalten", true}});
  EXPECT_EQ(u["neu"].size(), 1u);
  EXPECT_EQ(u["gestartet"], false);
  EXPECT_EQ(u["ordner"].size(), 2u);
  // The choice is the full set of exclusions, so an empty list takes the saved one back. Without
  // "behalten" the run starts and the preview is used up, which the last check shows by its
  // refusal.
  u = server->post_json("/api/quellumfang/uebernehmen", {{"kennung", kennung}, {"auswahl", Json::array()}});
  EXPECT_EQ(u["zurueckgenommen"].size(), 1u);
  EXPECT_EQ(u["gestartet"], true);
  EXPECT_EQ(server->post_json("/api/quellumfang/pruefen/" + kennung + "/stand", Json::object(), 422)["detail"],
            "Diese Vorschau ist nicht mehr vorhanden. Bitte den Ordner erneut wählen.");
}

// Every member of a list row, in its order and with its value, for rows
// that fill the columns differently (a full reading, none at all, only a
// customer; a long recognised text that the list never shows). The page and
// its saved states read these members as they always came.
TEST(ListeZeilen, EveryMemberKeepsItsValueAndPlace) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n");
  auto settings = config::load_settings(dir.path());
  auto conn = db::connect(settings.db_path());
  fendrel::migrationsdienste::migrate(conn);
  const std::string langer_text(20000, 'x');
  conn.execute(
      "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
      "review_reasons, duplicate_of, ocr_text, error, created_at, source, workflow_status, folder_pinned, datei_art, "
      "aufgenommen, kamera, kategorie, kategorie_quelle, drehung, nutzung) VALUES "
      "(1, 'a', 'bau_rechnung.pdf', 'dokumente/Bau/Dach/bau_rechnung.pdf', '/q/a', 1, 'm', 'NEEDS_REVIEW', "
      "'[\"x\"]', NULL, ?, NULL, '2024-03-02 10:00:00', 'mail', 'PAID', 1, 'scan', '2024-03-01', 'Pixel 7', "
      "'UNTERLAGE', 'HAND', 90, 'privat'), "
      "(2, 'b', 'leer.pdf', 'dokumente/leer.pdf', '/q/b', 1, 'm', 'FAILED', '[]', NULL, NULL, 'nicht lesbar', "
      "'2024-03-03 10:00:00', 'ordner', 'OPEN', 0, NULL, NULL, NULL, NULL, NULL, 0, 'betrieblich'), "
      "(3, 'c', 'kunde.pdf', 'dokumente/2024/kunde.pdf', '/q/c', 1, 'm', 'PROCESSED', '[]', 1, 'Text', NULL, "
      "'2024-03-04 10:00:00', 'rechnung', 'DONE', 0, 'dokument', NULL, NULL, 'BELEG', 'AUTO', 0, 'betrieblich')",
      {db::Wert(langer_text)});
  conn.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, customer, "
      "invoice_number, description, net_amount_cents, vat_amount_cents, gross_amount_cents, currency) VALUES "
      "(1, 'INCOMING_INVOICE', 0.9, '2024-02-10', 'Muster Bau GmbH', NULL, 'RE-7', 'Dachrinne', 10000, 1900, "
      "11900, 'USD'), "
      "(3, 'OUTGOING_INVOICE', 0.9, '2024-01-05', NULL, 'Kunde Nord', NULL, NULL, NULL, NULL, NULL, 'EUR')");
  conn.commit();

  // Written as text and not as a JSON value, since the order of the members is part of what is
  // checked. Each of the three texts ends in a comma and is completed by rest() below.
  const std::string voll =
      R"({"erfasst":true,"id":1,"datei":"bau_rechnung.pdf","quelle":"mail","drehung":90,"typ":"INCOMING_INVOICE",)"
      R"("typ_name":"Eingangsrechnungen","art":"scan","art_name":"Scan","datum":"2024-02-10","aufgenommen":"2024-03-01",)"
      R"("partei":"Muster Bau GmbH","nummer":"RE-7","netto":10000,"ust":1900,"brutto":11900,"waehrung":"USD",)"
      R"("ordner":"Bau/Dach","angeheftet":true,"status":"NEEDS_REVIEW","bearbeitung":"PAID","duplikat_von":null,)"
      R"("nutzung":"privat","gruende":"x","fehler":"","kategorie":"UNTERLAGE","kategorie_name":"Unterlage",)"
      R"("kategorie_von_hand":true,"aufgenommen_am":"2024-03-02 10:00:00","herkunft":"E-Mail-Anhang",)";
  const std::string kunde =
      R"({"erfasst":true,"id":3,"datei":"kunde.pdf","quelle":"rechnung","drehung":0,"typ":"OUTGOING_INVOICE",)"
      R"("typ_name":"Ausgangsrechnungen","art":"dokument","art_name":"PDF-Dokument","datum":"2024-01-05","aufgenommen":"",)"
      R"("partei":"Kunde Nord","nummer":"","netto":null,"ust":null,"brutto":null,"waehrung":"EUR","ordner":"2024",)"
      R"("angeheftet":false,"status":"PROCESSED","bearbeitung":"DONE","duplikat_von":1,"nutzung":"betrieblich",)"
      R"("gruende":"","fehler":"","kategorie":"BELEG","kategorie_name":"Finanzbeleg","kategorie_von_hand":false,)"
      R"("aufgenommen_am":"2024-03-04 10:00:00","herkunft":"Rechnung aus fendrel",)";
  const std::string leer =
      R"({"erfasst":true,"id":2,"datei":"leer.pdf","quelle":"ordner","drehung":0,"typ":"","typ_name":"","art":"",)"
      R"("art_name":"","datum":"","aufgenommen":"","partei":"","nummer":"","netto":null,"ust":null,"brutto":null,)"
      R"("waehrung":"EUR","ordner":"","angeheftet":false,"status":"FAILED","bearbeitung":"OPEN","duplikat_von":null,)"
      R"("nutzung":"betrieblich","gruende":"","fehler":"nicht lesbar","kategorie":"","kategorie_name":)"
      R"("Noch nicht eingeordnet","kategorie_von_hand":false,"aufgenommen_am":"2024-03-03 10:00:00",)"
      R"("herkunft":"Überwachter Ordner",)";
  // Builds the end of a row, which depends on the search: where the word was found, and whether
  // that place counts as text. The last two members are the same for all rows here.
  auto rest = [](const std::string& treffer, bool im_text) {
    return R"("treffer":")" + treffer + R"(","treffer_im_text":)" + (im_text ? "true" : "false") +
           R"(,"uebergeben":null,"zuschnitt_rev":0})";
  };
  struct Fall {
    belege::Filterwerte filter;
    std::string erwartet;
  };
  // If several columns match, one is named: "dach" occurs in the folder and in the description of
  // document 1, and the description is reported. "2024" finds document 3 by its folder alone;
  // document 1 has a date in that year and is not found, so dates are not searched.
  const std::vector<Fall> faelle = {
      {{}, "[" + voll + rest("", false) + "," + kunde + rest("", false) + "," + leer + rest("", false) + "]"},
      {{{"q", "muster"}}, "[" + voll + rest("Lieferant", false) + "]"},
      {{{"q", "dach"}}, "[" + voll + rest("Beschreibung", true) + "]"},
      {{{"q", "pixel"}}, "[" + voll + rest("Kamera", false) + "]"},
      {{{"q", "nord"}}, "[" + kunde + rest("Kunde", false) + "]"},
      {{{"q", "2024"}}, "[" + kunde + rest("Ordner", false) + "]"},
      {{{"q", "xxxxx"}}, "[" + voll + rest("Text", true) + "]"},
      {{{"q", "leer"}}, "[" + leer + rest("Datei", false) + "]"},
  };
  util::JsonStyle stil;
  // Umlauts must stay as they are and no blanks may be added, because the expected texts are
  // written that way.
  stil.ensure_ascii = false;
  stil.compact = true;
  for (const auto& f : faelle) {
    auto j = belege::liste(conn, settings, f.filter);
    EXPECT_EQ(util::dumps(j["belege"], stil), f.erwartet) << util::dumps(f.filter);
  }
}

// The list answer is written as text, straight from the columns, in parts
// on several connections when a search runs over a large stock. Over rows
// that fill the columns every which way (NULL, numbers in text columns and
// text in number columns, broken UTF-8, quotes and controls, odd dates,
// line items, crops, hand-overs), the rows are those zeile() builds for the
// quick search, in the list's order, the sums add them up, and the answer
// read in parts is byte for byte the one read on one connection.
TEST(ListeZeilen, TextRowsAgreeWithTheRowsOfZeileInEveryPart) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n");
  auto settings = config::load_settings(dir.path());
  settings.data_dir = dir.path();
  auto conn = db::connect(settings.db_path());
  fendrel::migrationsdienste::migrate(conn);
  const char* woerter[] = {"Toner", "Müller", "Überweisung", "xy", "Dach", "Foto", "Straße", "Heizöl"};
  const char* namen[] = {"a \"b\".pdf", "back\\slash.pdf", "tab\t.pdf", "ctl\x01.pdf", "del\x7f.pdf", "kaputt\xff.pdf",
                         "müller toner.pdf", "plain.pdf"};
  const char* pfade[] = {"dokumente/x.pdf", "dokumente/Bau/Dach/x.pdf", "x.pdf", "a//b/x.pdf", "dokumente/Toner/x.pdf"};
  const char* daten[] = {"2024-03-05", "2024-03-15", "", "2024-03-05T10:00:00+01:00", "2023-12-31", "\xff", "2024-03"};
  const char* quellen[] = {"ordner", "mail", "handy", "seltsam"};
  const char* gruende[] = {"[]", "[\"x\"]", "kaputt"};
  const char* typen[] = {"INCOMING_INVOICE", "RECEIPT", "BANK_DOCUMENT", "CUSTOM_X"};
  const char* waehrungen[] = {"EUR", "USD", ""};
  // Mixes two numbers into one from 0 to 999, the same at each run, so a failure can be repeated.
  // For k = 1 and n = 1 it is 112648 % 1000 = 648, and 648 % 8 = 0 picks the first name.
  auto wert = [](int k, int n) { return (k * 7919 + n * 104729) % 1000; };
  for (int k = 0; k < 150; ++k) {
    // The ids are 53 apart, from 1 to 7898, so an id is not the position of its row and the stock
    // has gaps like one from which documents were deleted.
    const int id = 1 + k * 53;
    std::string text;
    for (int w = 0; w < 5; ++w) text += std::string(woerter[wert(k, w) % 8]) + " ";
    conn.execute(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
        "review_reasons, duplicate_of, ocr_text, error, created_at, source, workflow_status, folder_pinned, datei_art, "
        "aufgenommen, kamera, kategorie, kategorie_quelle, drehung, nutzung) VALUES (?, ?, ?, ?, '/q', 1, 'm', ?, ?, ?, "
        "?, ?, '2024-03-02 10:00:00', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {db::Wert(id), db::Wert("sha" + std::to_string(id)), db::Wert(std::to_string(id) + namen[wert(k, 1) % 8]),
         db::Wert(pfade[wert(k, 2) % 5]), db::Wert(k % 3 ? "PROCESSED" : "NEEDS_REVIEW"), db::Wert(gruende[k % 3]),
         k % 10 == 9 ? db::Wert(1) : db::Wert(nullptr), k % 7 ? db::Wert(text) : db::Wert(nullptr),
         k % 5 ? db::Wert(nullptr) : db::Wert("Fehler \"x\""), db::Wert(quellen[k % 4]),
         db::Wert(k % 2 ? "OPEN" : "PAID"), db::Wert(k % 4 == 0 ? 1 : 0), k % 3 ? db::Wert("scan") : db::Wert(nullptr),
         k % 4 ? db::Wert(nullptr) : db::Wert("2024-03-01"), k % 6 ? db::Wert(nullptr) : db::Wert("Pixel Toner"),
         k % 4 ? db::Wert("BELEG") : db::Wert(nullptr), db::Wert(k % 2 ? "AUTO" : "HAND"), db::Wert(90 * (k % 4)),
         db::Wert(k % 3 ? "betrieblich" : "privat")});
    // Leaves 17 of the 150 documents without an extraction, and so without line items and crops,
    // because the rest of the loop is skipped for them.
    if (k % 9 == 4) continue;
    // Of six cases one gives NULL, one a fraction, one a word in a number column, and three a
    // whole amount between -20000 and 79900 cents. Both ways of building a row have to read the
    // odd ones alike.
    auto betrag = [&](int n) -> db::Wert {
      switch (wert(k, n) % 6) {
        case 0: return db::Wert(nullptr);
        case 1: return db::Wert(12.7);
        case 2: return db::Wert("abc");
        default: return db::Wert(wert(k, n + 1) * 100 - 20000);
      }
    };
    // The extraction's id is the document's plus 5000. As 5000 is no multiple of 53, no extraction
    // has the id of any document, so mixing up the two ids cannot give the right row by chance.
    conn.execute(
        "INSERT INTO extractions (id, document_id, document_type, confidence, document_date, supplier, customer, "
        "invoice_number, description, net_amount_cents, vat_amount_cents, gross_amount_cents, currency) VALUES (?, ?, ?, "
        "0.9, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {db::Wert(5000 + id), db::Wert(id), db::Wert(typen[k % 4]),
         k % 11 == 3 ? db::Wert(nullptr) : (k % 13 == 5 ? db::Wert(20240305) : db::Wert(daten[wert(k, 3) % 7])),
         k % 5 ? db::Wert(std::string(woerter[wert(k, 4) % 8]) + " GmbH") : db::Wert(nullptr),
         k % 4 ? db::Wert(nullptr) : db::Wert("Kunde Nord"), k % 2 ? db::Wert("RE-" + std::to_string(id)) : db::Wert(nullptr),
         k % 6 ? db::Wert(nullptr) : db::Wert("Dachrinne Toner"), betrag(5), betrag(6), betrag(7),
         db::Wert(waehrungen[k % 3])});
    if (k % 8 == 1)
      conn.execute("INSERT INTO line_items (extraction_id, position, description) VALUES (?, 1, 'Toner Kabel')",
                   {db::Wert(5000 + id)});
    // Where k % 12 is 2, k % 4 is 2 as well, so each revision written here is 3. Documents without
    // such a row are expected with 0 further down.
    if (k % 12 == 2)
      conn.execute("INSERT INTO belegzuschnitt (document_id, zustand, fassung, revision) VALUES (?, 'fund', 1, ?)",
                   {db::Wert(id), db::Wert(1 + k % 4)});
  }
  conn.execute("INSERT INTO email_log (month, recipient, handed_off_at) VALUES ('2024-03', 'a@b', '2024-04-02 10:00:00')");
  conn.commit();
  std::vector<db::Connection> weitere;
  for (int i = 0; i < 3; ++i) weitere.push_back(db::connect(settings.db_path()));
  std::vector<db::Connection*> helfer;
  // The pointers are taken after all connections are in the vector. Taken while it was still
  // growing, they would point to places the vector had already left.
  for (auto& c : weitere) helfer.push_back(&c);

  util::JsonStyle stil;
  stil.ensure_ascii = false;
  stil.compact = true;
  const auto namen_der_typen = belege::typ_namen(settings);
  const auto ohne_liste = belegtypen::ohne_finanzwirkung(conn);
  const std::set<std::string> ohne_wirkung(ohne_liste.begin(), ohne_liste.end());
  // The expected counterpart of the e-mail log row above: the month, the day without the time, and
  // the recipient.
  std::map<std::string, Json> monate{
      {"2024-03", Json{{"monat", "2024-03"}, {"am", "2024-04-02"}, {"an", "a@b"}}}};
  for (const std::string q : {"", "toner", "müller toner", "toner xy", "foto", "dach", "nirgends"}) {
    for (const std::string status : {"", "PROCESSED"}) {
      belege::Filterwerte f;
      // Sets all filter fields to empty first, so the filter in the answer and the one asked for
      // have the same members, and then fills the two under test.
      for (const auto& k : belege::FILTERFELDER()) f[k] = "";
      f["q"] = q;
      f["status"] = status;
      const auto text = *belege::liste_antwort(conn, settings, f, helfer);
      EXPECT_EQ(text, *belege::liste_antwort(conn, settings, f)) << q << " " << status;
      const auto j = util::loads(text);

      // The other way to the same rows: the documents come from list_documents with the same
      // search and status, and zeile() builds each row from them. An empty search or status leaves
      // its condition unset.
      db::Filter filter;
      if (!q.empty()) filter.search = q;
      if (!status.empty()) filter.status = status;
      filter.ohne_volltext = true;
      belege::Zeilenkontext kontext{&namen_der_typen, &monate, std::nullopt, q};
      Json erwartet = Json::array();
      // Per currency seven numbers: the count at 0, the sums of net, VAT and gross at 1 to 3, and
      // the counts of missing amounts at 4 to 6. An amount therefore raises either its sum or its
      // missing count, never both.
      std::map<std::string, std::array<std::int64_t, 7>> summen;
      std::int64_t ohne = 0;
      for (const auto& r : db::list_documents(conn, filter)) {
        auto z = belege::zeile(r, kontext);
        // The crop's revision is added to the row here, by a query of its own; a document without
        // a crop gets 0.
        const auto rev = conn.scalar("SELECT revision FROM belegzuschnitt WHERE document_id = ?", {db::Wert(r["id"])});
        z["zuschnitt_rev"] = rev.is_null() ? 0 : rev.as_int();
        if (ohne_wirkung.count(z["typ"].get<std::string>())) {
          ++ohne;
        } else {
          auto& s = summen[z["waehrung"].get<std::string>()];
          ++s[0];
          for (int i = 0; i < 3; ++i) {
            const auto& v = z[std::array{"netto", "ust", "brutto"}[static_cast<std::size_t>(i)]];
            if (v.is_null()) ++s[static_cast<std::size_t>(4 + i)];
            else s[static_cast<std::size_t>(1 + i)] += v.get<std::int64_t>();
          }
        }
        erwartet.push_back(std::move(z));
      }
      EXPECT_EQ(util::dumps(j["belege"], stil), util::dumps(util::lesbar(erwartet), stil)) << q << " " << status;
      EXPECT_EQ(j["anzahl"], erwartet.size());
      EXPECT_EQ(j["summen"]["ohne_finanzwirkung"], ohne);
      // Checked before the loop, because the lookup in the loop would silently add an empty entry
      // for a currency that is not in the map. Currencies are compared by their code, so their
      // order plays no part.
      EXPECT_EQ(j["summen"]["waehrungen"].size(), summen.size());
      for (const auto& w : j["summen"]["waehrungen"]) {
        const auto& s = summen[w["waehrung"].get<std::string>()];
        EXPECT_EQ(w["anzahl"], s[0]);
        EXPECT_EQ(w["netto"], s[1]);
        EXPECT_EQ(w["ust"], s[2]);
        EXPECT_EQ(w["brutto"], s[3]);
        EXPECT_EQ(w["fehlend"], Json({{"netto", s[4]}, {"ust", s[5]}, {"brutto", s[6]}}));
      }
      EXPECT_EQ(j["filter"]["q"], q);
    }
  }
}

// The service worker is served at the root and under /static/, both times with the header that
// lets it control the whole site. A browser limits a worker to the path of its script otherwise,
// so the second address would cover /static/ alone.
TEST(Auslieferung, ServiceWorkerAndManifest) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n");
  Server s(dir.path(), Ordner{fs::path(FENDREL_SOURCE_DIR) / "web" / "static", dir / "lizenzen", {}});
  for (const char* pfad : {"/sw.js", "/static/sw.js"}) {
    auto r = test::http_get(s.url(pfad));
    ASSERT_EQ(r.status, 200) << pfad;
    EXPECT_EQ(r.header("service-worker-allowed"), "/");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    // Neither the name of the cache as it stands in the source nor the version mark may be left in
    // what is served; both have to be replaced by the running version.
    EXPECT_EQ(r.body.find("\"fendrel-huelle-1\""), std::string::npos);
    EXPECT_EQ(r.body.find("__VERSION__"), std::string::npos);
  }
  // The replacement on its own, with a known version: the 1 in the quoted cache name gives way to
  // 1.2, and so does the version mark.
  EXPECT_EQ(service_worker("a(\"fendrel-huelle-1\", \"__VERSION__\")", "1.2"), "a(\"fendrel-huelle-1.2\", \"1.2\")");
  auto m = test::http_get(s.url("/static/manifest.webmanifest"));
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.header("content-type"), "application/manifest+json");
  auto j = Json::parse(m.body);
  EXPECT_EQ(j["name"], "fendrel: Lokale Belegverarbeitung");
  EXPECT_EQ(j["lang"], "de");

}

}  // namespace
}  // namespace fendrel::api
