#include "fendrel/maintenance/ausstattung.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fendrel/maintenance/erststart.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "support/fake_ollama.hpp"
#include "support/freier_port.hpp"
#include "support/tempdir.hpp"

namespace fendrel::ausstattung {
namespace {

using namespace std::chrono_literals;

// One entry of a test archive. The name is written as given, so paths like ../x can be made;
// inhalt counts only for regular files and link only for symbolic links.
struct Glied {
  std::string name;
  std::string inhalt;
  unsigned typ = AE_IFREG;
  std::string link;  // symbolic link target
  int modus = 0644;
};

// A gzip-compressed tar archive made with libarchive.
std::string tgz(const std::vector<Glied>& glieder) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // libarchive hands over the compressed bytes in pieces, and the callback appends them to out.
  // Returning n tells it that the whole piece was taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* ziel, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ziel)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& g : glieder) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, g.name.c_str());
    archive_entry_set_filetype(e, g.typ);
    archive_entry_set_perm(e, g.modus);
    if (g.typ == AE_IFLNK) archive_entry_set_symlink(e, g.link.c_str());
    // Tar stores the size in the header ahead of the data, so it must be known here. Links and
    // pipes carry no data and get 0.
    archive_entry_set_size(e, g.typ == AE_IFREG ? static_cast<la_int64_t>(g.inhalt.size()) : 0);
    archive_write_header(a, e);
    if (g.typ == AE_IFREG) archive_write_data(a, g.inhalt.data(), g.inhalt.size());
    archive_entry_free(e);
  }
  // Closing writes out what the gzip filter still holds; without it out would end too early.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Serves one archive with ranges; the first whole request drops the connection half-way.
class ReleaseServer {
 public:
  // Takes the archive by value, so the server keeps its own bytes for as long as it answers
  // requests.
  explicit ReleaseServer(std::string archiv) : archiv_(std::move(archiv)) {
    server_.Get("/release/ollama.tgz", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      // Records the Range header of each request; an empty string stands for a request for the
      // whole file.
      bereiche.push_back(req.get_header_value("Range"));
      // The flag is cleared at once, so just one request is broken off. Requests with a Range are
      // left alone, which lets the resumed download finish.
      if (abbrechen && !req.has_header("Range")) {
        abbrechen = false;
        const std::size_t haelfte = archiv_.size() / 2;
        // The full size is announced but only half is sent, so the client can tell that something
        // is missing.
        res.set_content_provider(archiv_.size(), "application/octet-stream",
                                 [this, haelfte](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(archiv_.data(), haelfte);
                                   return false;
                                 });
        return;
      }
      res.set_content(archiv_, "application/octet-stream");  // httplib answers a Range with 206
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    faden_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~ReleaseServer() {
    server_.stop();
    faden_.join();
  }
  // Without an argument the digest fits the archive; a test passes another one to provoke a
  // mismatch.
  Archiv archiv(std::string sha = "") const {
    return {"ollama.tgz", sha.empty() ? util::sha256_hex(archiv_) : sha,
            "http://127.0.0.1:" + std::to_string(port_) + "/release/ollama.tgz"};
  }
  // The server's thread appends to the list, so tests read a copy taken under the lock.
  std::vector<std::string> bereiche_kopie() {
    std::lock_guard lock(m_);
    return bereiche;
  }
  bool abbrechen = false;
  std::vector<std::string> bereiche;

 private:
  std::string archiv_;
  httplib::Server server_;
  std::thread faden_;
  int port_ = 0;
  std::mutex m_;
};

using test::freier_port;

template <class F>
bool warte_bis(F bedingung, std::chrono::seconds grenze = 60s) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  auto ende = std::chrono::steady_clock::now() + grenze;
  while (std::chrono::steady_clock::now() < ende) {
    if (bedingung()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline counts a condition that came true during the final sleep.
  return bedingung();
}

TEST(Ausstattung, ArchiveDownloadResumesAfterADroppedConnection) {
  test::TempDir dir;
  ReleaseServer server(tgz({{"ollama", std::string(400000, 'o'), AE_IFREG, "", 0755}}));
  server.abbrechen = true;
  try {
    lade_archiv(dir.path(), server.archiv());
    FAIL() << "the dropped connection must fail the first attempt";
  } catch (const AusstattungFehler& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Der Download ist abgebrochen: ")) << e.what();
  }
  const auto teil = dir / "ollama" / "ollama.tgz.teil";
  ASSERT_TRUE(fs::exists(teil));
  // The size of the partial file decides where the next attempt goes on.
  const auto schon = fs::file_size(teil);
  EXPECT_GT(schon, 0u);

  auto pfad = lade_archiv(dir.path(), server.archiv());
  EXPECT_EQ(pfad, dir / "ollama" / "ollama.tgz");
  EXPECT_FALSE(fs::exists(teil));
  // The second request asks for the missing rest only: with 300 bytes on disk it would send
  // "bytes=300-".
  EXPECT_EQ(server.bereiche_kopie().back(), "bytes=" + std::to_string(schon) + "-");
  EXPECT_EQ(util::sha256_file_hex(pfad), server.archiv().sha256);
  // The bytes kept from the first attempt count as loaded too, otherwise the progress would never
  // reach the total.
  EXPECT_EQ(LAGE().werte().geladen, LAGE().werte().gesamt);

  // A complete archive with the right digest is not fetched again.
  const auto anfragen = server.bereiche_kopie().size();
  EXPECT_EQ(lade_archiv(dir.path(), server.archiv()), pfad);
  EXPECT_EQ(server.bereiche_kopie().size(), anfragen);
}

TEST(Ausstattung, WrongDigestDiscardsTheDownloadAndMissingArchiveRefuses) {
  test::TempDir dir;
  ReleaseServer server(tgz({{"ollama", "x", AE_IFREG, "", 0755}}));
  try {
    lade_archiv(dir.path(), server.archiv(std::string(64, '0')));
    FAIL();
  } catch (const AusstattungFehler& e) {
    EXPECT_STREQ(e.what(),
                 "Die Prüfsumme des Ollama-Pakets stimmt nicht, die Datei wurde verworfen. Der nächste Versuch lädt "
                 "sie neu.");
  }
  // The partial file has to go as well, or the next attempt would resume on top of the wrong
  // bytes.
  EXPECT_FALSE(fs::exists(dir / "ollama" / "ollama.tgz.teil"));
  EXPECT_FALSE(fs::exists(dir / "ollama" / "ollama.tgz"));
  try {
    // No archive is offered for this system, so the call ends with an explanation instead of a
    // download.
    lade_archiv(dir.path(), std::nullopt);
    FAIL();
  } catch (const AusstattungFehler& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Für dieses System liegt kein Ollama-Paket bereit.")) << e.what();
  }
}

TEST(Ausstattung, UnpackRefusesNamesAndLinksThatLeaveTheFolder) {
  struct Fall {
    const char* was;
    std::vector<Glied> glieder;
    std::string satz;
  };
  // The first case puts a good program before the bad entry, so what was already unpacked must be
  // cleared away too. bin/../../x begins inside the folder but ends one level above it. For links
  // the message names the entry and not its target, and a pipe is refused whatever its name is.
  const Fall faelle[] = {
      {"dot-dot", {{"ollama", "x"}, {"../x", "boese"}}, "Unerlaubter Pfad im Archiv: ../x"},
      {"absolute", {{"/tmp/x", "boese"}}, "Unerlaubter Pfad im Archiv: /tmp/x"},
      {"inner dot-dot", {{"bin/../../x", "boese"}}, "Unerlaubter Pfad im Archiv: bin/../../x"},
      {"drive", {{"C:/x", "boese"}}, "Unerlaubter Pfad im Archiv: C:/x"},
      {"link out", {{"ollama", "x"}, {"lib/aus", "", AE_IFLNK, "../../../etc"}}, "Unerlaubter Pfad im Archiv: lib/aus"},
      {"absolute link", {{"aus", "", AE_IFLNK, "/etc/passwd"}}, "Unerlaubter Pfad im Archiv: aus"},
      {"fifo", {{"rohr", "", AE_IFIFO}}, "Unerlaubter Pfad im Archiv: rohr"},
      {"no program", {{"README", "x"}}, "Im Archiv fehlt das Programm ollama."},
  };
  for (const auto& f : faelle) {
    test::TempDir dir;
    util::write_atomic(dir / "a.tgz", tgz(f.glieder));
    try {
      entpacke(dir / "a.tgz", dir / "ziel" / "v0.33.2");
      ADD_FAILURE() << f.was;
    } catch (const AusstattungFehler& e) {
      EXPECT_EQ(std::string(e.what()), f.satz) << f.was;
    }
    EXPECT_FALSE(fs::exists(dir / "x")) << f.was;
    // Neither the final folder nor the .neu folder beside it may remain, so a refused archive
    // can't be taken for a finished installation.
    EXPECT_FALSE(fs::exists(dir / "ziel" / "v0.33.2")) << f.was;
    EXPECT_FALSE(fs::exists(dir / "ziel" / "v0.33.2.neu")) << f.was;
    EXPECT_TRUE(fs::exists(dir / "a.tgz")) << f.was;  // kept for another try
  }

  test::TempDir dir;
  util::write_atomic(dir / "kaputt.tgz", "kein archiv");
  try {
    entpacke(dir / "kaputt.tgz", dir / "v0.33.2");
    ADD_FAILURE();
  } catch (const AusstattungFehler& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Das Archiv ließ sich nicht entpacken: ")) << e.what();
  }
  // A file that can't be read as an archive is deleted, unlike the refused ones above, which stay.
  EXPECT_FALSE(fs::exists(dir / "kaputt.tgz"));

  // A good archive: the program found below a folder, set-id bits dropped, execute bits added, marker written.
  util::write_atomic(dir / "gut.tgz", tgz({{"pkg/bin/ollama", "#!/bin/sh\n", AE_IFREG, "", 04775},
                                          {"pkg/lib/libx.so", "x"},
                                          {"pkg/lib/libx.so.1", "", AE_IFLNK, "libx.so"}}));
  // The mode 04775 carries the set-user-id bit, which must not survive the unpacking. The link
  // libx.so.1 points to its neighbour and stays inside the folder, so it is allowed.
  auto programm = entpacke(dir / "gut.tgz", dir / "ollama" / "v0.33.2");
  EXPECT_EQ(programm, dir / "ollama" / "v0.33.2" / "pkg/bin/ollama");
  auto modus = fs::status(programm).permissions();
  EXPECT_EQ(modus & fs::perms::set_uid, fs::perms::none);
  EXPECT_EQ(modus & fs::perms::others_write, fs::perms::none);
  EXPECT_NE(modus & fs::perms::others_exec, fs::perms::none);
  // The marker takes the version from the name of the target folder and stores the program's path
  // relative to it. eigenes_ollama, given only the base folder, must arrive at the same program.
  EXPECT_EQ(util::read_file(dir / "ollama" / "v0.33.2" / ".fertig"),
            "{\"version\": \"v0.33.2\", \"binaer\": \"pkg/bin/ollama\"}\n");
  EXPECT_EQ(eigenes_ollama(dir.path()), programm);
  EXPECT_FALSE(fs::exists(dir / "gut.tgz"));
}

TEST(Ausstattung, SetupFetchesStartsPullsAndStops) {
  test::TempDir dir;
  const fs::path fake = fs::path(FENDREL_TEST_BINARY_DIR) / "tests" / "fake_ollama";
  ASSERT_TRUE(fs::exists(fake)) << fake;
  // The service's script: one reading model that must be pulled first.
  util::write_atomic(dir / "skript.json",
                     util::dumps(util::Json{{"models", {{{"name", "lesemodell:4b"}, {"installed", false}}}}}));
  // The "release": a program that records its environment and runs the stand-in.
  std::string programm = "#!/bin/sh\n[ \"$1\" = serve ] || exit 2\nenv | grep '^OLLAMA_' | sort > umgebung.txt\n"
                         "exec '" + fake.string() + "' --script '" + (dir / "skript.json").string() +
                         "' --host \"${OLLAMA_HOST%:*}\" --port \"${OLLAMA_HOST##*:}\"\n";
  ReleaseServer server(tgz({{"ollama", programm, AE_IFREG, "", 0755}}));

  config::Settings s;
  s.data_dir = dir / "daten";
  const int port = freier_port();
  s.llm.set_base_url("http://127.0.0.1:" + std::to_string(port));
  s.llm.set_model("lesemodell:4b");
  // An empty name means that no embedding model is wanted, which leaves one model to pull.
  s.llm.set_embedding_model("");
  EXPECT_EQ(fehlt(s.data_dir, s), (std::vector<std::string>{"ollama", "modelle"}));

  ASSERT_TRUE(einrichten(s.data_dir, s, server.archiv()));
  EXPECT_FALSE(einrichten(s.data_dir, s, server.archiv()));  // a second run while one is active
  // einrichten returns while the work goes on in the background, so the test waits for its end
  // before it looks at any result.
  ASSERT_TRUE(warte_bis([] { return !LAGE().werte().laeuft; }, 120s));
  auto ende = LAGE().werte();
  EXPECT_EQ(ende.fehler, "");
  EXPECT_EQ(ende.wobei, "fertig");
  EXPECT_TRUE(ende.fertig);
  EXPECT_EQ(erststart::LAGE().werte().schritt, "fertig");
  EXPECT_EQ(stand(s.data_dir)["fertig"], "v0.33.2");

  auto fassung = fassungsordner(s.data_dir);
  // The file lies in the version's folder, so the program was started with that as its working
  // folder. The comparison is exact: a further OLLAMA_ variable passed to the program would fail
  // it too.
  EXPECT_EQ(util::read_file(fassung / "umgebung.txt"),
            "OLLAMA_HOST=127.0.0.1:" + std::to_string(port) + "\nOLLAMA_MODELS=" +
                modellordner(s.data_dir).string() + "\nOLLAMA_NO_CLOUD=1\n");
  EXPECT_FALSE(fs::exists(s.data_dir / "ollama" / "ollama.tgz"));  // deleted after unpacking
  EXPECT_TRUE(fs::exists(s.data_dir / "logs" / "ollama.log"));
  EXPECT_TRUE(erststart::fehlende_modelle(s).empty());
  EXPECT_TRUE(fehlt(s.data_dir, s).empty());

  beende_ollama();
  EXPECT_FALSE(erststart::ollama_erreichbar(s));
  // The program is still on disk, so "ollama" is not listed. With the service stopped its models
  // can't be confirmed, and "modelle" is reported again.
  EXPECT_EQ(fehlt(s.data_dir, s), (std::vector<std::string>{"modelle"}));
  beende_ollama();  // without an own process: nothing

  // Measured before the removal, because entfernen must return the same number. The logs lie
  // outside the ollama folder and are kept.
  const auto bytes = groesse(s.data_dir);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(entfernen(s.data_dir), bytes);
  EXPECT_FALSE(fs::exists(s.data_dir / "ollama"));
  EXPECT_TRUE(fs::exists(s.data_dir / "logs" / "ollama.log"));
  EXPECT_EQ(entfernen(s.data_dir), 0u);
}

TEST(Ausstattung, ModelPullReportsProgressAndStops) {
  test::FakeOllama fake;
  // The last flag tells whether the model is installed: this one still has to be pulled, the next
  // is already there.
  fake.add_model({"lesemodell:4b", {"completion"}, true, false});
  fake.add_model({"einbettung:latest", {"embedding"}, true, true});
  test::FakeRule langsam;
  langsam.endpoint = "pull";
  // The pause between chunks is longer than the 20 ms between two looks in warte_bis, so the steps
  // in between can be seen.
  langsam.chunk_delay_ms = 150;
  fake.add_rule(langsam);
  fake.start();
  config::Settings s;
  s.llm.set_base_url(fake.base_url());
  s.llm.set_model("lesemodell:4b");
  s.llm.set_embedding_model("einbettung:8b");  // listed as einbettung:latest: another tag counts as present
  EXPECT_EQ(erststart::fehlende_modelle(s), (std::vector<std::string>{"lesemodell:4b"}));

  ASSERT_TRUE(erststart::starte_download(s));
  EXPECT_FALSE(erststart::starte_download(s));
  std::set<std::string> schritte;
  // The condition also collects each step it sees. It works on one copy of the state, so the step
  // and the running flag belong to the same moment.
  warte_bis([&] {
    auto w = erststart::LAGE().werte();
    schritte.insert(w.schritt);
    return !w.laeuft;
  });
  EXPECT_EQ(erststart::LAGE().werte().fehler, "");
  EXPECT_TRUE(erststart::LAGE().werte().fertig);
  EXPECT_GE(schritte.size(), 3u) << "progress between connecting and the end";
  EXPECT_TRUE(erststart::fehlende_modelle(s).empty());

  // A service without the model at all: its error ends the run with that text.
  s.llm.set_model("unbekannt:1b");
  // A new run can start because the last one has ended. It must also clear the earlier success, as
  // fertig is expected to be false afterwards.
  ASSERT_TRUE(erststart::starte_download(s));
  warte_bis([] { return !erststart::LAGE().werte().laeuft; });
  EXPECT_NE(erststart::LAGE().werte().fehler, "");
  EXPECT_FALSE(erststart::LAGE().werte().fertig);

  // Nobody answers: nothing is missing and the run ends "fertig".
  fake.stop();
  // An unreachable service gives an empty list here, whereas fehlt reports "modelle" in that
  // situation. An empty result therefore does not prove that the models are installed.
  EXPECT_TRUE(erststart::fehlende_modelle(s).empty());
}

TEST(Ausstattung, SwitchOff) {
  struct Fall {
    const char* wert;
    bool aus;
  };
  // Blanks and capitals are ignored, but only certain words switch off: "false" and an empty value
  // do not.
  for (const auto& f : {Fall{" OFF ", true}, Fall{"aus", true}, Fall{"0", true}, Fall{"nein", true},
                        Fall{"false", false}, Fall{"", false}}) {
    ::setenv(UMSCHALTER, f.wert, 1);
    EXPECT_EQ(abgeschaltet(), f.aus) << f.wert;
  }
  ::unsetenv(UMSCHALTER);
}

}  // namespace
}  // namespace fendrel::ausstattung
