/*
 * Checks the activity log and the small core parts around it: error report, consent, build record
 * and status tiles. eintragen appends a kind with its values as one JSON line; roh returns the
 * stored lines and lesen turns them into sentences, both newest first. Since sentences are made
 * only at reading, the same file can be read in several languages. The tests work on temporary
 * folders and compare the stored form with the read form, because an entry can be present in the
 * first and left out of the second.
 */
#include "fendrel/core/aktivitaet.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/core/fehlerbericht.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

using namespace fendrel::aktivitaet;
using fendrel::util::Json;
namespace fs = std::filesystem;

namespace {

// Counts the lines of the file itself rather than the result of roh, which leaves broken lines
// out.
size_t zeilen_in(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string z; std::getline(in, z);) ++n;
  return n;
}

// Removes the log first, so the entry just written is the only one. If lesen drops it, the size
// check fails and an empty Ereignis is returned, as front() on an empty vector would be undefined.
Ereignis einzeln(const fs::path& logs, const std::string& art, const Json& werte) {
  fs::remove(logs / "aktivitaet.jsonl");
  eintragen(logs, art, werte);
  auto e = lesen(logs);
  EXPECT_EQ(e.size(), 1u) << art << " " << werte.dump();
  return e.empty() ? Ereignis{} : e.front();
}

}  // namespace

TEST(Aktivitaet, StoresKindsAndValuesAndReadsNewestFirst) {
  fendrel::test::TempDir data;
  fs::path logs = logs_ordner(data.path());
  eintragen(logs, "foo", Json{{"x", 1}});  // unknown kind: nothing, no failure
  // The refused entry must not even create the file; the two entries written next are then the
  // whole log.
  EXPECT_FALSE(fs::exists(logs / "aktivitaet.jsonl"));
  eintragen(logs, "konto_angelegt", Json{{"name", "Girokonto Müller"}});
  eintragen(logs, "neubeginn");
  // Newest first: neubeginn was written last and stands at index 0, konto_angelegt at index 1. The
  // size is asserted because the next lines index into the list.
  auto roh_liste = roh(logs);
  ASSERT_EQ(roh_liste.size(), 2u);
  EXPECT_EQ(roh_liste[0]["art"], "neubeginn");
  EXPECT_EQ(roh_liste[1]["werte"], (Json{{"name", "Girokonto Müller"}}));
  fendrel::util::Regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
  EXPECT_TRUE(iso.fullmatch(roh_liste[0]["zeit"].get<std::string>()));
  // stored as sentences? no: only kind and values, non-ASCII kept as it is
  std::string text = fendrel::util::read_file(logs / "aktivitaet.jsonl");
  EXPECT_NE(text.find("Müller"), std::string::npos);
  // "Konto Girokonto" would only occur if the finished sentence had been stored; the file holds
  // just the name as a value.
  EXPECT_EQ(text.find("Konto Girokonto"), std::string::npos);

  auto gelesen = lesen(logs);
  ASSERT_EQ(gelesen.size(), 2u);
  EXPECT_EQ(gelesen[1].titel, "Konto Girokonto Müller angelegt");
  EXPECT_EQ(gelesen[1].stufe, "info");
  EXPECT_EQ(gelesen[1].bereich, "konten");
  EXPECT_EQ(gelesen[1].bereich_text, "Konten");
  EXPECT_EQ(gelesen[1].detail, "");
  // letzter takes several kinds and gives the newest entry that has one of them. No auszug was
  // written, so the account entry is found; a kind without entries gives an empty optional.
  EXPECT_EQ(letzter(logs, {"konto_angelegt", "auszug"}).value()["art"], "konto_angelegt");
  EXPECT_FALSE(letzter(logs, {"abgleich"}).has_value());
  // a file name that is not UTF-8 is still written, with a replacement character
  eintragen(logs, "richtung",
            Json{{"datei", std::string("kaputt\xff.pdf")}, {"neu", "INCOMING_INVOICE"}});
  // The single invalid byte becomes one U+FFFD, and the rest of the name is kept.
  EXPECT_EQ(lesen(logs).at(0).titel, "kaputt\uFFFD.pdf als Eingang eingeordnet");
}

TEST(Aktivitaet, BrokenLinesAreSkippedAndTheFileIsTrimmed) {
  fendrel::test::TempDir data;
  fs::path logs = data / "logs";
  eintragen(logs, "automatik_aus");
  {
    // Appending keeps the first entry and adds four bad lines: text that is not JSON, JSON that is
    // not an object, an unknown kind, and a known kind with text where a number belongs.
    std::ofstream out(logs / "aktivitaet.jsonl", std::ios::app);
    out << "nonsense\n[1,2]\n{\"art\": \"unbekannt\", \"werte\": {}}\n";
    out << "{\"zeit\": \"2026-01-01T00:00:00\", \"art\": \"lauf\", \"werte\": {\"neu\": "
           "\"viele\"}}\n";
  }
  eintragen(logs, "einstellungen");
  auto e = lesen(logs);
  ASSERT_EQ(e.size(), 2u);  // the lauf with a wrong value is left out when read
  EXPECT_EQ(e[0].art, "einstellungen");
  EXPECT_EQ(e[1].art, "automatik_aus");
  // Of the six lines roh still returns three, because it checks the form and the kind but not the
  // values. lesen also drops the lauf whose count is "viele", which leaves two.
  EXPECT_EQ(roh(logs).size(), 3u);

  fs::remove(logs / "aktivitaet.jsonl");
  // The values run from 0 to 1200. After the last write 1000 lines remain, so the oldest kept
  // value is 201 and the newest 1200.
  for (int i = 0; i < 1201; ++i) eintragen(logs, "lauf", Json{{"neu", i}});
  EXPECT_EQ(zeilen_in(logs / "aktivitaet.jsonl"), 1000u);
  auto neueste = roh(logs, 1);
  EXPECT_EQ(neueste.at(0)["werte"]["neu"], 1200);
  // A limit above the number of entries returns all of them, and back() is then the oldest.
  EXPECT_EQ(roh(logs, 5000).back()["werte"]["neu"], 201);
  // A temporary file still lying here would mean that the shortened log had not replaced the old
  // one.
  EXPECT_FALSE(fs::exists(logs / "aktivitaet.tmp"));
  // A folder that does not exist reads as an empty log, not as an error.
  EXPECT_TRUE(roh(data / "fehlt").empty());
}

// Runs each row through write and read, so a sentence is checked together with the validation of
// its values.
TEST(Aktivitaet, SentencesOfEveryKind) {
  fendrel::test::TempDir data;
  fs::path logs = data / "logs";
  struct Fall {
    std::string art;
    Json werte;
    std::string titel, detail;
  };
  // Several rows pin defaults: a lauf without values reads as zeros and "von Hand", an interval of
  // 0 minutes as 30, a missing IBAN as "?". An error count of 0 is left out of the detail, while 0
  // for review is shown. For richtung the presence of bank_name decides which reason is given.
  const std::vector<Fall> faelle{
      {"lauf",
       {{"neu", 1}, {"pruefung", 0}, {"fehler", 0}, {"sekunden", 75}, {"anlass", "scheduler"}},
       "Verarbeitung beendet, automatisch",
       "1 Beleg gelesen, 0 zur Prüfung, 1 Minute"},
      {"lauf",
       {{"neu", 3}, {"pruefung", 1}, {"fehler", 2}, {"sekunden", 59.9}, {"anlass", "Nachschub"}},
       "Verarbeitung beendet, Nachlauf",
       "3 Belege gelesen, 1 zur Prüfung, 2 Fehler, 59 Sekunden"},
      {"lauf", Json::object(), "Verarbeitung beendet, von Hand",
       "0 Belege gelesen, 0 zur Prüfung, 0 Sekunden"},
      {"lauf_fehler",
       {{"grund", "Ollama nicht erreichbar"}},
       "Verarbeitung abgebrochen",
       "Ollama nicht erreichbar"},
      {"automatik_an",
       {{"minuten", 0}},
       "Automatische Verarbeitung ist an",
       "Nachsehen alle 30 Minuten."},
      {"automatik_an",
       {{"minuten", 15}},
       "Automatische Verarbeitung ist an",
       "Nachsehen alle 15 Minuten."},
      {"automatik_uebersprungen",
       {{"wartend", 1}},
       "Automatische Prüfung übersprungen",
       "1 Beleg wartet. Die automatische Verarbeitung ist aus."},
      {"automatik_uebersprungen",
       {{"wartend", 4}},
       "Automatische Prüfung übersprungen",
       "4 Belege warten. Die automatische Verarbeitung ist aus."},
      {"automatik_uebersprungen",
       {{"neue_dateien", 2}},
       "Automatische Prüfung übersprungen",
       "Neue Dateien in den Quellordnern warten. Die automatische Verarbeitung ist aus."},
      {"auszug", {{"neu", 1}, {"konto", "Giro"}}, "Kontoauszug eingelesen, 1 neue Buchung", "Giro"},
      {"auszug_wartet", Json::object(), "Kontoauszug wartet auf ein Konto",
       "IBAN ? ist noch keinem Konto zugeordnet."},
      {"abgleich",
       {{"zugeordnet", 2}, {"mehrdeutig", 1}},
       "2 Buchungen Belegen zugeordnet",
       "1 blieb mehrdeutig und steht als Vorschlag in Konten."},
      {"abgleich", {{"zugeordnet", 1}, {"mehrdeutig", 0}}, "1 Buchung einem Beleg zugeordnet", ""},
      {"richtung",
       {{"datei", "r.pdf"}, {"neu", "OUTGOING_INVOICE"}, {"bank_name", "X"}},
       "r.pdf als Ausgang eingeordnet",
       "Name, Betrag und Datum stimmen mit dem Kontoauszug überein."},
      {"richtung",
       {{"datei", "e.pdf"}, {"neu", "INCOMING_INVOICE"}},
       "e.pdf als Eingang eingeordnet",
       "Die Regeln entscheiden eindeutig. Am Beleg zurücknehmbar."},
  };
  for (const auto& f : faelle) {
    auto e = einzeln(logs, f.art, f.werte);
    EXPECT_EQ(e.titel, f.titel) << f.art << " " << f.werte.dump();
    EXPECT_EQ(e.detail, f.detail) << f.art << " " << f.werte.dump();
  }
}

TEST(Aktivitaet, DurationAreaAndOccasionTexts) {
  // Below 60 the seconds are cut off, so 59.9 gives 59. From 60 on minutes are rounded, with
  // halves going to the even number: 90 s is 1.5 and gives 2, 150 s is 2.5 and also gives 2, 210 s
  // is 3.5 and gives 4. There is no step to hours.
  const std::pair<double, const char*> dauern[] = {
      {0, "0 Sekunden"},  {1, "1 Sekunde"},   {59.9, "59 Sekunden"},
      {60, "1 Minute"},   {89, "1 Minute"},   {90, "2 Minuten"},
      {150, "2 Minuten"}, {210, "4 Minuten"}, {3600, "60 Minuten"}};
  for (auto [s, text] : dauern) EXPECT_EQ(dauer_text(s), text) << s;
  EXPECT_EQ(bereich_text("bankabgleich"), "Bankabgleich");
  // An area without a text of its own comes back unchanged, and so does the occasion "neue Datei"
  // below.
  EXPECT_EQ(bereich_text("neu"), "neu");
  EXPECT_EQ(anlass_text("Einstellungen geändert"), "nach geänderten Einstellungen");
  EXPECT_EQ(anlass_text("neue Datei"), "neue Datei");
  EXPECT_EQ(anlass_text("web"), "von Hand");
}

// The counts 5 and 22 are chosen for Polish, where they need different plural forms: "5
// dokumentów" but "22 dokumenty". A rule that knows only one and many would fail here.
TEST(Aktivitaet, ReadInTheCurrentLanguage) {
  fendrel::test::TempDir data;
  fs::path logs = data / "logs";
  eintragen(logs, "lauf",
            Json{{"neu", 5}, {"pruefung", 2}, {"sekunden", 3}, {"anlass", "scheduler"}});
  eintragen(logs, "lauf",
            Json{{"neu", 22}, {"pruefung", 0}, {"sekunden", 120}, {"anlass", "scheduler"}});
  // mit_sprache runs the function under the given language and hands back its result. The later
  // English reading of the same file shows that no sentence was fixed at writing.
  auto pl = fendrel::i18n::mit_sprache("pl", [&] { return lesen(logs); });
  ASSERT_EQ(pl.size(), 2u);
  EXPECT_EQ(pl[0].titel, "Przetwarzanie zakończone, automatycznie");
  EXPECT_EQ(pl[0].detail, "22 dokumenty odczytane, 0 do sprawdzenia, 2 minuty");
  EXPECT_EQ(pl[1].detail, "5 dokumentów odczytanych, 2 do sprawdzenia, 3 sekundy");
  EXPECT_EQ(pl[1].bereich_text, "Przetwarzanie");
  auto en = fendrel::i18n::mit_sprache("en", [&] { return lesen(logs); });
  EXPECT_EQ(en[1].detail, "5 documents read, 2 for review, 3 seconds");
}

TEST(Aktivitaet, ErrorReportHidesNames) {
  fendrel::test::TempDir data;
  fs::path logs = data / "logs";
  eintragen(logs, "richtung", Json{{"datei", "Rechnung_Müller.PDF"}, {"neu", "OUTGOING_INVOICE"}});
  eintragen(logs, "lauf_fehler", Json{{"grund", "kaputt: " + (data / "dokumente/x.pdf").string()}});
  // The report is newest first too, so the failed run, written second, is the first line and the
  // file entry the second.
  std::string bericht = fuer_bericht(logs, data.path());
  auto zeilenende = bericht.find('\n');
  ASSERT_NE(zeilenende, std::string::npos);
  std::string erste = bericht.substr(0, zeilenende), zweite = bericht.substr(zeilenende + 1);
  EXPECT_NE(erste.find(" FEHLER verarbeitung: Verarbeitung abgebrochen (kaputt: "),
            std::string::npos)
      << erste;
  // The data folder is shortened to its own last name, which keeps the place below it readable.
  // The file name x becomes <name:1>, the number being its length.
  EXPECT_NE(erste.find(data.path().filename().string() + "/dokumente/<name:1>.pdf)"),
            std::string::npos)
      << erste;
  EXPECT_EQ(erste.find(data.path().string()), std::string::npos);
  // "Rechnung_Müller" counts 15 characters; in UTF-8 bytes it would be 16 because of the ü. The
  // ending is written in lower case.
  EXPECT_NE(zweite.find(" OK richtung: <name:15>.pdf als Ausgang eingeordnet (Die Regeln"),
            std::string::npos)
      << zweite;
}

TEST(Fehlerbericht, OhneNamen) {
  const fs::path data = "/home/anna/fendrel-daten";
  struct Fall {
    std::string ein, aus;
  };
  // How far a name reaches depends on what surrounds it. After a path separator or inside quotes
  // spaces belong to it, so "Rechnung Müller" counts 15; in free text it starts after the last
  // space, so "file=Rechnung_2025" counts 18 with its prefix. Only the part before a known ending
  // is replaced: "b.tif.bak" keeps ".tif.bak". An ending that merely begins like a known one, as
  // in "x.pdfa", is left alone.
  const Fall faelle[] = {
      {"2026-01-02 10:00:00,123 ERROR fendrel.pipeline: document failed id=3 "
       "file=Rechnung_2025.pdf: kaputt",
       "2026-01-02 10:00:00,123 ERROR fendrel.pipeline: document failed id=3 <name:18>.pdf: "
       "kaputt"},
      {"/home/anna/fendrel-daten/dokumente/_eingang/3fa9c2d1_Beleg.JPG fehlt",
       "fendrel-daten/dokumente/_eingang/<name:14>.jpg fehlt"},
      {"C:\\Users\\anna\\Scan 1.tiff", "C:\\Users\\anna\\<name:6>.tiff"},
      {"/home/anna/fendrel-daten/dokumente/2026/Rechnung Müller.pdf gelesen",
       "fendrel-daten/dokumente/2026/<name:15>.pdf gelesen"},
      {"Datei 'Rechnung Meier.pdf' und b.tif.bak", "Datei '<name:14>.pdf' und <name:1>.tif.bak"},
      {"Größe_März.heic und a.b.docx", "<name:10>.heic und <name:3>.docx"},
      {"x.pdfa bleibt, config.toml bleibt, fendrel.store bleibt",
       "x.pdfa bleibt, config.toml bleibt, fendrel.store bleibt"},
      {"wort.pdf.gz", "<name:4>.pdf.gz"},
      {"", ""},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(fendrel::fehlerbericht::ohne_namen(f.ein, data), f.aus) << f.ein;
  // invalid UTF-8 never makes it fail
  EXPECT_NO_THROW(fendrel::fehlerbericht::ohne_namen(std::string("\xff\xfe a.pdf"), data));
}

TEST(Zustimmung, CheckAndFreshRead) {
  using namespace fendrel::zustimmung;
  fendrel::test::TempDir dir;
  // A default Stand holds no consent. The third one has a date but an older FASSUNG, which must be
  // refused as well: consent counts only for the current wording.
  Stand ohne;
  Stand mit{"2026-12-01T10:00:00", FASSUNG, false};
  Stand alt{"2026-12-01T10:00:00", FASSUNG - 1, false};
  EXPECT_NO_THROW(pruefen(mit));
  // A try block rather than EXPECT_THROW, because the message itself is compared.
  try {
    pruefen(ohne);
    FAIL();
  } catch (const ZustimmungFehlt& e) {
    EXPECT_STREQ(e.what(),
                 "fendrel verarbeitet eigene Belege erst nach Ihrer Zustimmung. Sie steht unter "
                 "Einstellungen.");
  }
  EXPECT_THROW(pruefen(alt), ZustimmungFehlt);
  // The guard keeps English active from here on, so the same refusal must now carry the English
  // text.
  fendrel::i18n::SpracheGuard en("en");
  try {
    pruefen(ohne);
  } catch (const ZustimmungFehlt& e) {
    EXPECT_STREQ(
        e.what(),
        "fendrel processes your documents only after you consent. You find it under Settings.");
  }

  // noch_erteilt looks at the file afresh and uses the Stand passed in only when there is no file.
  // The steps below therefore pair each file with a Stand that says the opposite.
  fs::path cfg = dir / "config.toml";
  EXPECT_TRUE(noch_erteilt(cfg, mit));  // no file: memory decides
  EXPECT_FALSE(noch_erteilt(cfg, ohne));
  fendrel::util::write_atomic(cfg, "[datenschutz]\nzustimmung = \"\"\nfassung = 1\n");
  EXPECT_FALSE(noch_erteilt(cfg, mit));  // withdrawn on disk
  fendrel::util::write_atomic(cfg,
                              "[datenschutz]\nzustimmung = \"2026-12-02T08:00:00\"\nfassung = 1\n");
  // The reverse of the withdrawal: the file grants consent although the Stand in memory has none.
  EXPECT_TRUE(noch_erteilt(cfg, ohne));
  fendrel::util::write_atomic(cfg, "[datenschutz\nkaputt");
  EXPECT_FALSE(noch_erteilt(cfg, mit));                // unreadable counts as withdrawn
  EXPECT_TRUE(noch_erteilt(cfg, Stand{"", 0, true}));  // sample data
}

TEST(Bauinfo, VersionAndRecord) {
  // Both constants are pinned as literals, so whoever changes one has to change it here too.
  EXPECT_EQ(fendrel::bauinfo::VERSION, "0.2.7");
  EXPECT_EQ(fendrel::bauinfo::VEROEFFENTLICHT, "2026-12-27");
  fendrel::test::TempDir dir;
  // A missing record and, further down, an unreadable one both give an empty object, so callers
  // can look up keys without handling an error.
  EXPECT_EQ(fendrel::bauinfo::lesen(dir / "bauinfo.json"), Json::object());
  fendrel::util::write_atomic(dir / "bauinfo.json",
                              R"({"commit": "abc", "entwicklungsbau": true})");
  EXPECT_EQ(fendrel::bauinfo::lesen(dir / "bauinfo.json")["commit"], "abc");
  fendrel::util::write_atomic(dir / "bauinfo.json", "[kein objekt");
  EXPECT_EQ(fendrel::bauinfo::lesen(dir / "bauinfo.json"), Json::object());
}

TEST(Aktivitaet, StandTiles) {
  fendrel::test::TempDir dir;
  fs::path logs = dir / "logs";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "t.sqlite").c_str(), &db), SQLITE_OK);
  // Only the tables and columns this test needs. One of the two NEEDS_REVIEW rows is deleted and
  // so hidden by the view, which is why the count for review is 1.
  ASSERT_EQ(sqlite3_exec(
                db,
                "CREATE TABLE jobs(id INTEGER PRIMARY KEY, kind TEXT, trigger TEXT, status TEXT, "
                "started_at TEXT, finished_at TEXT);"
                "CREATE TABLE documents(id INTEGER PRIMARY KEY, status TEXT, deleted_at TEXT);"
                "CREATE VIEW dok_aktiv AS SELECT * FROM documents WHERE deleted_at IS NULL;"
                "INSERT INTO documents(status, deleted_at) VALUES ('NEEDS_REVIEW', NULL), "
                "('NEEDS_REVIEW', '2026-01-01'), ('PROCESSED', NULL);",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  // With the automation off there is no next run, and without an automatik_aus entry there is no
  // time since when it is off.
  Json s = stand(logs, false, 30, db);
  EXPECT_TRUE(s["letzter_lauf"].is_null());
  EXPECT_TRUE(s["naechster"].is_null());
  EXPECT_TRUE(s["automatik"]["aus_seit"].is_null());
  EXPECT_EQ(s["pruefung"], 1);

  eintragen(logs, "automatik_aus");
  // The backup job starts a day later than the process job, so the last run is right only if jobs
  // of other kinds are passed over.
  sqlite3_exec(db,
               "INSERT INTO jobs(kind, trigger, status, started_at, finished_at) VALUES "
               "('process', 'scheduler', 'done', '2026-03-01 10:00:00', '2026-03-01 10:01:30'),"
               "('backup', 'x', 'done', '2026-03-02 10:00:00', NULL);",
               nullptr, nullptr, nullptr);
  s = stand(logs, false, 30, db);
  // The time comes from the activity log, the last run from the jobs table: 90 seconds between
  // start and finish read as "2 Minuten".
  EXPECT_EQ(s["automatik"]["aus_seit"], roh(logs, 1).at(0)["zeit"]);
  EXPECT_EQ(s["letzter_lauf"]["anlass"], "automatisch");
  EXPECT_EQ(s["letzter_lauf"]["dauer"], "2 Minuten");
  EXPECT_EQ(s["letzter_lauf"]["status"], "done");
  EXPECT_TRUE(s["naechster"].is_null());
  s = stand(logs, true, 30, db);
  ASSERT_TRUE(s["naechster"].is_string());
  // The value depends on the clock, so only its length is checked: 19 characters, as in
  // 2026-03-01T10:00:00.
  EXPECT_EQ(s["naechster"].get<std::string>().size(), 19u);
  sqlite3_close(db);
}

// The overloads that take Settings derive the logs folder from data_dir and otherwise behave like
// those that take a path.
TEST(Aktivitaet, SettingsAsTarget) {
  fendrel::test::TempDir dir;
  fendrel::config::Settings s;
  s.data_dir = dir.path();
  eintragen(s, "automatik_an", Json{{"minuten", 10}});
  EXPECT_TRUE(fs::exists(dir / "logs" / "aktivitaet.jsonl"));
  ASSERT_EQ(lesen(s).size(), 1u);
  EXPECT_EQ(lesen(s)[0].detail, "Nachsehen alle 10 Minuten.");
  EXPECT_EQ(letzter(s, {"automatik_an"}).value()["werte"]["minuten"], 10);

  using namespace fendrel::zustimmung;
  EXPECT_THROW(pruefen(s), ZustimmungFehlt);
  s.datenschutz.set_zustimmung("2026-12-01T10:00:00");
  s.datenschutz.set_fassung(FASSUNG);
  EXPECT_NO_THROW(pruefen(s));
  EXPECT_TRUE(noch_erteilt(s));  // no config.toml yet: memory decides
  // Only the copy loses its consent and is saved. s still holds it in memory, so a false answer
  // proves that the file was read.
  fendrel::config::Settings gespeichert = s;
  gespeichert.datenschutz.set_zustimmung("");
  fendrel::config::save_settings(gespeichert);
  EXPECT_FALSE(noch_erteilt(s));  // withdrawn on disk
  // The second argument marks sample data, which needs no consent whatever the file says.
  EXPECT_TRUE(noch_erteilt(s, true));
}

TEST(Aktivitaet, StandOnTheRealSchema) {
  fendrel::test::TempDir dir;
  fendrel::config::Settings s;
  s.data_dir = dir.path();
  // The folders come first, since SQLite does not create the directory of a database file.
  s.ensure_dirs();
  auto conn = fendrel::db::connect(s);
  fendrel::migrationsdienste::migrate(conn);
  Json leer = stand(s, conn);
  EXPECT_TRUE(leer["letzter_lauf"].is_null());
  EXPECT_EQ(leer["pruefung"], 0);
  // The real schema may reject a row that the small one above accepts, so the insert is asserted
  // and the database's message is printed.
  ASSERT_EQ(
      sqlite3_exec(conn.handle(),
                   "INSERT INTO jobs(kind, \"trigger\", status, started_at, finished_at) VALUES "
                   "('process', 'neue Datei', 'DONE', '2026-03-01 10:00:00', "
                   "'2026-03-01 10:00:42')",
                   nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(conn.handle());
  Json st = stand(s, conn);
  EXPECT_EQ(st["letzter_lauf"]["anlass"], "neue Datei");
  EXPECT_EQ(st["letzter_lauf"]["dauer"], "42 Sekunden");
  // Compared with the setting itself, so a new default for the scheduler does not break this test.
  EXPECT_EQ(st["automatik"]["an"], s.scheduler.enabled());
}
