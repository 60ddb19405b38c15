// The fresh-start archive, its verification, and the swap at start under kills.
#include "fendrel/maintenance/bestandsarchiv.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "fendrel/core/store.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::bestandsarchiv {
namespace {

using util::Json;

// Every test gets its own data folder "daten" one level below the temporary folder, so files can
// also be placed, and watched for, beside it. An inbox is configured on purpose: an empty inbox
// later proves that the prepared settings are in force, not the old ones.
class Archiv : public ::testing::Test {
 public:
  Archiv() {
    settings.data_dir = dir / "daten";
    settings.paths.set_inbox({(dir / "quelle").string()});
    // The folders must exist before the settings and the database are written into them.
    settings.ensure_dirs();
    config::save_settings(settings);
    auto c = db::connect(settings);
    fendrel::migrationsdienste::migrate(c);
  }
  // Stores a document the way the archive expects it: file on disk, row with the matching hash and
  // size, and one extraction. The hash is taken from the content written here, so changing the
  // file afterwards makes the stock inconsistent. Without cents the extraction carries no amount.
  std::int64_t beleg(const std::string& name, const std::string& inhalt, const std::string& lieferant = "Bäckerei",
                     const std::string& datum = "2025-03-04", std::optional<std::int64_t> cents = 1250) {
    auto c = db::connect(settings);
    auto rel = "dokumente/" + name;
    util::write_atomic(settings.data_dir / rel, inhalt);
    auto id = db::register_document(c, util::sha256_hex(inhalt), name, rel, "/q/" + name, inhalt.size(),
                                    "2025-01-01T00:00:00");
    c.execute(
        "INSERT INTO extractions (document_id, document_type, confidence, supplier, document_date, gross_amount_cents, currency) "
        "VALUES (?, 'RECEIPT', 0.9, ?, ?, ?, 'EUR')",
        {id, lieferant, datum, cents});
    c.commit();
    return id;
  }
  // Counts in the live database, through a new read-only connection each time, so the result
  // follows a swap of the file.
  std::int64_t anzahl() {
    auto c = db::connect_readonly(settings.db_path());
    return c.scalar("SELECT COUNT(*) FROM documents").as_int();
  }
  // With the error code a missing folder gives an empty list instead of an exception, so "empty"
  // covers both an absent and an empty folder. Names starting with a dot are listed too, which
  // would reveal unfinished leftovers.
  std::vector<fs::path> eintraege(const fs::path& p) {
    std::vector<fs::path> l;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) l.push_back(e.path().filename());
    return l;
  }

  test::TempDir dir;
  config::Settings settings;
};

TEST_F(Archiv, BuildsAVerifiedArchiveAndAnEmptyPreparedStock) {
  beleg("a.pdf", "%PDF a");
  // A supplier that looks like a formula, another year and a negative amount: -1250 cents must
  // come out as -12,50 in the table.
  beleg("b.pdf", "%PDF b", "=HYPERLINK(\"x\")", "2024-11-30", -1250);
  beleg("c.TIF", "II*\0", "Ohne Datum", "", std::nullopt);
  auto vor = vorschau(settings);
  EXPECT_EQ(vor["belege"], 3);
  EXPECT_EQ(vor["originale"], 3);
  EXPECT_EQ(vor["tabellen"]["documents"], 3);

  auto e = erstellen(settings);
  const std::string id = e["archiv_id"];
  EXPECT_TRUE(kennung_kanonisch(id));
  const fs::path archiv = settings.data_dir / "archive" / id;
  // Archive and prepared snapshot carry the same id, one below archive, the other as a folder
  // among the backups.
  const fs::path vorbereitet = settings.backups_dir() / e["vorbereiteter_snapshot"].get<std::string>();
  EXPECT_EQ(e["vorbereiteter_snapshot"], "fendrel-backup-archiv-" + id);
  EXPECT_EQ(pruefen(settings, id)["ok"], true);
  EXPECT_TRUE(fs::exists(archiv / "originale/000002.bin"));  // upper-case TIF is not in the list
  // Originals are renamed by position, counted from zero with six digits: a.pdf comes first and
  // becomes 000000.pdf, the third document gets 000002.
  EXPECT_EQ(util::read_file(archiv / "originale/000000.pdf"), "%PDF a");

  auto csv = util::read_file(archiv / "belege.csv");
  // Searching backwards from position 0 can match just at the start, so this asks whether the file
  // begins with the header line.
  EXPECT_EQ(csv.rfind("Datum;Geschäftspartner;Art;Beschreibung;Betrag;Währung;Original;Papierkorb\r\n", 0), 0u);
  EXPECT_NE(csv.find("'=HYPERLINK"), std::string::npos);   // no formula reaches a spreadsheet
  EXPECT_NE(csv.find(";-12,50;EUR;"), std::string::npos);  // a negative amount stays a number
  // There are no invoices in this stock, so no table is written for them.
  EXPECT_FALSE(fs::exists(archiv / "rechnungen.csv"));
  auto seite = util::read_file(archiv / "index.html");
  // The page must neither load anything nor run a script. Its sections go by year, with "ohne" for
  // the document without a date.
  EXPECT_NE(seite.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(seite.find("id=\"j2025\""), std::string::npos);
  EXPECT_NE(seite.find("id=\"ohne\""), std::string::npos);
  EXPECT_EQ(seite.find("<script"), std::string::npos);

  // The prepared stock: current schema, no documents, sources and mirror switched off.
  auto neu = db::connect_readonly(vorbereitet / "fendrel.sqlite");
  EXPECT_EQ(neu.scalar("SELECT COUNT(*) FROM documents").as_int(), 0);
  EXPECT_EQ(neu.scalar("PRAGMA user_version").as_int(), db::schema_version());
  auto cfg = config::parse_settings(util::read_file(vorbereitet / "config.toml"), settings.data_dir);
  // The fixture did set an inbox, so the empty list is the work of erstellen.
  EXPECT_TRUE(cfg.paths.inbox().empty());
  EXPECT_EQ(anzahl(), 3);  // the live stock is untouched

  auto liste = auflisten(settings);
  // Has to stop the test on failure, as the next line reads the first element.
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["belege"], 3);
  // Without a name the start page is delivered. The manifest is refused although it lies in the
  // archive, as are climbing, absolute, backslash and double-slash names.
  EXPECT_EQ(datei(settings, id), archiv / "index.html");
  for (const char* boese : {"manifest.json", "../config.toml", "originale\\000000.pdf", "/etc/passwd", "a//b"})
    EXPECT_THROW(datei(settings, id, boese), ArchivFehler) << boese;
  // The id becomes part of a path too, so it needs the same strictness as the file name.
  EXPECT_THROW(datei(settings, "../" + id), ArchivFehler);

  // An extra file or one changed byte: the archive is gone from the list.
  util::write_atomic(archiv / "zusatz.txt", "x");
  // A damaged archive is left out of the list quietly, while pruefen throws. Taking the extra file
  // away brings it back, so the state is judged anew on each call.
  EXPECT_TRUE(auflisten(settings).empty());
  EXPECT_THROW(pruefen(settings, id), ArchivFehler);
  fs::remove(archiv / "zusatz.txt");
  EXPECT_EQ(auflisten(settings).size(), 1u);
  auto manifest = util::loads(util::read_file(archiv / "manifest.json"));
  // A boolean in place of the number 3 is still valid JSON, but must not pass as a count.
  manifest["belege"] = true;
  fs::remove(archiv / "manifest.json");
  util::write_atomic(archiv / "manifest.json", util::dumps(manifest));
  EXPECT_THROW(pruefen(settings, id), ArchivFehler);
}

// Each case spoils a sound stock in one way. Preview and build both have to refuse it, and the
// failed build must clean up after itself.
TEST_F(Archiv, RefusalsLeaveNothingBehind) {
  struct Fall {
    std::string name;
    std::function<void()> vorbereiten;
  };
  // The lambdas capture by reference and so work on the data folder that settings names when they
  // run, not on the one from the time this table was built.
  std::vector<Fall> faelle = {
      {"changed original", [&] { util::write_atomic(settings.data_dir / "dokumente/a.pdf", "%PDF anders"); }},
      {"empty stored path",
       [&] {
         auto c = db::connect(settings);
         c.execute("UPDATE documents SET stored_path = ''");
         c.commit();
       }},
      {"issued invoice without file",
       [&] {
         auto c = db::connect(settings);
         // The invoice counts as issued but has no file on record, so an archive of it would be
         // incomplete.
         c.execute("INSERT INTO rechnungen (entwurf_kennung, status, nummer) VALUES ('e', 'gestellt', 'R-1')");
         c.commit();
       }},
      {"shared stock", [&] { util::write_atomic(settings.data_dir / "verbund.json", R"({"geheimnis": "x"})"); }},
      {"link to an original",
       [&] {
         // The content behind the link is unchanged and its hash would still match; the link
         // itself is the reason for refusal.
         fs::rename(settings.data_dir / "dokumente/a.pdf", dir / "a.pdf");
         fs::create_symlink(dir / "a.pdf", settings.data_dir / "dokumente/a.pdf");
       }},
  };
  for (const auto& f : faelle) {
    test::TempDir t;
    // A new data folder for each case keeps the damage of one out of the next. The constructor
    // prepared just the first folder, so layout, settings and schema are set up again here.
    Archiv::settings.data_dir = t / "daten";
    settings.ensure_dirs();
    config::save_settings(settings);
    {
      auto c = db::connect(settings);
      fendrel::migrationsdienste::migrate(c);
    }
    beleg("a.pdf", "%PDF a");
    f.vorbereiten();
    EXPECT_THROW(vorschau(settings), ArchivFehler) << f.name;
    try {
      erstellen(settings);
      ADD_FAILURE() << f.name;
    } catch (const ArchivFehler& e) {
      // The message is the same for every case and does not tell the reason.
      EXPECT_EQ(std::string(e.what()), ALLGEMEIN) << f.name;
    }
    EXPECT_TRUE(eintraege(settings.data_dir / "archive").empty()) << f.name;
    EXPECT_TRUE(eintraege(settings.backups_dir()).empty()) << f.name;
  }
}

// An empty stock can be archived as well; the table and the folder for originals are then left out
// instead of being written empty.
TEST_F(Archiv, EmptyStockAndScheduledStartWithAMarkerThatIsNoObject) {
  auto e = erstellen(settings);
  const fs::path archiv = settings.data_dir / "archive" / e["archiv_id"].get<std::string>();
  EXPECT_FALSE(fs::exists(archiv / "belege.csv"));
  EXPECT_FALSE(fs::exists(archiv / "originale"));
  EXPECT_NE(util::read_file(archiv / "index.html").find("In diesem Archiv sind keine Belege."), std::string::npos);

  // Without the marker file nothing is scheduled and no result comes back.
  EXPECT_FALSE(neubeginn_ausfuehren(settings));
  // Valid JSON, but an array instead of an object. The start must report failure, remove the
  // marker so that the next start does not try again, and leave a message in FEHLER.
  util::write_atomic(settings.data_dir / ABSICHT, "[1]");
  auto r = neubeginn_ausfuehren(settings);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_FALSE(fs::exists(settings.data_dir / ABSICHT));
  EXPECT_EQ(util::loads(util::read_file(settings.data_dir / FEHLER))["fehler"], ALLGEMEIN);
  EXPECT_EQ(auflisten(settings).size(), 1u);  // no second archive was built
}

// The start is killed at every step of a scheduled fresh start; the start
// after it must leave either the whole old stock or the whole new one.
TEST_F(Archiv, KilledFreshStartIsFinishedOrUndoneByTheNextStart) {
  beleg("a.pdf", "%PDF a");
  beleg("b.pdf", "%PDF b");
  {
    auto c = db::connect(settings);  // a live write-ahead file beside the database
    // The table is also a witness: it exists in the old database and not in the new one, so it
    // shows which of the two is in place after the swap.
    c.execute("CREATE TABLE IF NOT EXISTS wal_zeuge (x)");
    c.commit();
  }
  const fs::path vorlage = dir / "vorlage";
  // The template is copied back for each round, so every kill meets the same stock.
  fs::copy(settings.data_dir, vorlage, fs::copy_options::recursive);
  int alt = 0, neu = 0;
  // k is the halt point at which the child dies. Should a run have fewer than k halt points, the
  // child goes through to the end and exits with 0.
  for (int k = 1; k <= 11; ++k) {
    fs::remove_all(settings.data_dir);
    fs::copy(vorlage, settings.data_dir, fs::copy_options::recursive);
    util::write_atomic(settings.data_dir / ABSICHT, R"({"fassung": 1})");
    // The start runs in a child because _exit ends it at once, without destructors, much like a
    // kill. The halt points are set in the child alone, so the parent's start further down runs
    // through.
    pid_t kind = ::fork();
    if (kind == 0) {
      haltepunkte_setzen([k](int n) {
        if (n == k) ::_exit(9);
      });
      // An exception must not leave this block, or the child would go on running the test program.
      try {
        neubeginn_ausfuehren(settings);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(kind, &status, 0);
    // Asks whether the child ended by itself, whatever the exit code: 9 at the halt point, 0 after
    // a full run, 3 after an exception. Death by a signal fails.
    ASSERT_TRUE(WIFEXITED(status)) << k;

    auto r = neubeginn_ausfuehren(settings);  // the next start
    EXPECT_FALSE(fs::exists(settings.data_dir / TAUSCH)) << k;
    EXPECT_FALSE(fs::exists(settings.data_dir / ABSICHT)) << k;
    auto cfg = config::load_settings(settings.data_dir);
    auto c = db::connect_readonly(settings.db_path());
    ASSERT_EQ(c.scalar("PRAGMA integrity_check").as_text(), "ok") << k;
    auto n = c.scalar("SELECT COUNT(*) FROM documents").as_int();
    // Two documents mean the old stock, none the new one. Settings, witness table and error file
    // must all agree with that, so a mixture of old and new is caught in either branch.
    if (n == 2) {
      ++alt;
      EXPECT_FALSE(cfg.paths.inbox().empty()) << k;  // the old settings with the old database
      EXPECT_TRUE(c.table_exists("wal_zeuge")) << k;
      EXPECT_TRUE(fs::exists(settings.data_dir / FEHLER)) << k;
    } else {
      ++neu;
      EXPECT_EQ(n, 0) << k;
      EXPECT_TRUE(cfg.paths.inbox().empty()) << k;
      EXPECT_FALSE(c.table_exists("wal_zeuge")) << k;
      EXPECT_FALSE(fs::exists(settings.data_dir / FEHLER)) << k;
      EXPECT_FALSE(auflisten(settings).empty()) << k;
    }
    (void)r;
  }
  // Both outcomes must really occur. Of the eleven rounds at least six end with the old stock and
  // three with the new one; the remaining two may fall either way.
  EXPECT_GE(alt, 6);
  EXPECT_GE(neu, 3);
}

// Names in an archive's manifest and in the swap journal come from files a
// user (or a damaged disk) can change: one naming a place outside the data
// folder is refused, and nothing beside the data folder is written meanwhile.
TEST_F(Archiv, EntriesNamingPlacesOutsideAreRefusedAndNothingOutsideIsWritten) {
  beleg("a.pdf", "%PDF a");
  const std::string kennung = erstellen(settings)["archiv_id"];
  const fs::path archiv = settings.data_dir / "archive" / kennung;

  // Non-blocking, so that reading the events later ends when none are left instead of waiting for
  // more.
  const int wache = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(wache, 0);
  // A watch covers the direct entries of this folder and not those of subfolders, so work inside
  // the data folder raises no events here.
  ASSERT_GE(::inotify_add_watch(wache, dir.path().c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM),
            0);

  auto manifest = util::loads(util::read_file(archiv / "manifest.json"));
  // The entry borrows a valid description from index.html, so what is odd about it is its name.
  manifest["dateien"]["../draussen.txt"] = manifest["dateien"]["index.html"];
  fs::remove(archiv / "manifest.json");
  util::write_atomic(archiv / "manifest.json", util::dumps(manifest));
  EXPECT_THROW(pruefen(settings, kennung), ArchivFehler);
  EXPECT_THROW(datei(settings, kennung, "../draussen.txt"), ArchivFehler);

  for (const char* name : {"../../draussen", "/tmp/draussen", "../config.toml"}) {
    fs::create_directories(settings.data_dir / TAUSCH / "alt");
    // A journal in a phase that the next start would act on, with one entry naming a place
    // outside. It must be refused with an exception, and the swap folder is then cleared for the
    // next name.
    util::write_atomic(settings.data_dir / TAUSCH / "journal.json",
                       util::dumps(Json{{"phase", "bereit"}, {"ergebnis", Json::object()}, {"vorhanden", {name}}}));
    EXPECT_THROW(neubeginn_ausfuehren(settings), ArchivFehler) << name;
    fs::remove_all(settings.data_dir / TAUSCH);
  }

  std::vector<std::string> fremde;
  // The buffer is read as event structures, so it needs their alignment.
  alignas(inotify_event) char puffer[8192];
  // With the queue empty, read returns -1 and the loop ends.
  for (ssize_t n; (n = ::read(wache, puffer, sizeof puffer)) > 0;) {
    for (char* p = puffer; p < puffer + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      std::string name = e->len ? e->name : "";
      if (name != "daten") fremde.push_back(name);
      // Events vary in length: a fixed header followed by len bytes of name and padding.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(wache);
  // The streamed part is evaluated just on failure, so front() is not called on an empty list.
  EXPECT_TRUE(fremde.empty()) << fremde.front();
  EXPECT_FALSE(fs::exists(dir / "draussen.txt"));
  EXPECT_FALSE(fs::exists(dir / "draussen"));
}

TEST(Kennungen, CanonicalFormAndRelativePathRule) {
  auto k = neue_kennung();
  EXPECT_TRUE(kennung_kanonisch(k));
  // Upper-case letters are refused although the form is otherwise right: an id has exactly one
  // spelling. A trailing character is refused too.
  EXPECT_FALSE(kennung_kanonisch("ABCDEF01-2345-4678-9abc-def012345678"));
  EXPECT_FALSE(kennung_kanonisch(k + "x"));
  for (const char* gut : {"index.html", "originale/000001.pdf", "tabellen/001.csv"}) EXPECT_TRUE(relativ_zulaessig(gut));
  // Refused are the empty name, absolute paths, dot segments, doubled or trailing slashes,
  // backslashes and a drive prefix.
  for (const char* schlecht : {"", "/a", "a/../b", "./a", "a//b", "a\\b", "C:x", "a/"})
    EXPECT_FALSE(relativ_zulaessig(schlecht)) << schlecht;
}

}  // namespace
}  // namespace fendrel::bestandsarchiv
