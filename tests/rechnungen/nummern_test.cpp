/*
 * Checks how numbers are formed from templates, issued without being shared, and blocked when the
 * database and the device's own store disagree. einrichten has to come first; vergeben then writes
 * number and protocol to the database and the count to the store, and pruefe tells whether issuing
 * is allowed. The store is found through environment variables, so a test acts as another device
 * by changing a variable or the id file. Blocks are lifted by a new circle, an adopted number
 * state or a replaced device, and the right moves by hand-over and take-over. Refusals are
 * compared as whole sentences, so a changed wording fails here too.
 */
#include "fendrel/rechnungen/nummern.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/util/fs.hpp"
#include "support/fehlertext.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

// posix_spawn takes the environment as an argument. Passing this one on gives the children the
// XDG_STATE_HOME of the fixture and so the same store.
extern char** environ;

namespace fendrel::rechnungen::nummern {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::Umgebungsvariable;

// With {jahr} in it, the count starts again at 1 in a new year; :06 pads the number to six digits.
const std::string RE = "RE-{jahr}-{nummer:06}";

using test::fehlertext;

TEST(Vorlagen, FormatParseAndRefuse) {
  EXPECT_EQ(formatiere(RE, 2026, 1, ""), "RE-2026-000001");
  // The width is a minimum: 1234 in a field of three digits keeps all four.
  EXPECT_EQ(formatiere("{nummer:03}", 2026, 1234, ""), "1234");
  EXPECT_EQ(formatiere("{kreis}-R{nummer}/{jahr}", 2026, 7, "abc"), "abc-R7/2026");

  const std::string platzhalter = "Erlaubt sind die Platzhalter {jahr}, {nummer} und {kreis}.";
  struct Fall {
    std::string vorlage, kreis, fehler;
  };
  // An empty fehler means the template is accepted. The last two entries belong together: once a
  // circle exists, RE alone is refused, and with {kreis} in front it passes.
  for (const Fall& f : std::vector<Fall>{
           {"RE-{monat}-{nummer}", "", platzhalter},
           {"RE-{nummer:00}", "", platzhalter},
           {"RE-{nummer}}", "", platzhalter},
           {"RE-{jahr}", "", "Die Vorlage braucht den Platzhalter {nummer}."},
           {RE, "k", "Seit dem neuen Nummernkreis braucht die Vorlage den Platzhalter {kreis}."},
           {"{kreis}-" + RE, "k", ""},
       }) {
    EXPECT_EQ(fehlertext([&] { vorlage_pruefen(f.vorlage, f.kreis); }), f.fehler) << f.vorlage;
  }

  // Surrounding spaces are ignored, and the year read from the number wins over the 2020 passed
  // in. Where the template has no {jahr}, as in the next check, the passed year is returned.
  EXPECT_EQ(laufend_aus(RE, " RE-2026-000042 ", "", 2020), std::make_pair(2026, std::int64_t{42}));
  EXPECT_EQ(laufend_aus("R{nummer}", "R41", "", 2027), std::make_pair(2027, std::int64_t{41}));
  EXPECT_EQ(laufend_aus("{kreis}-{nummer}-{nummer}", "k.x-5-5", "k.x", 2026), std::make_pair(2026, std::int64_t{5}));
  // In turn: padding missing, zero as a running number, a year of two digits, and a character
  // before the match, which shows that the whole number must fit the template.
  for (const std::string n : {"RE-2026-42", "RE-2026-000000", "RE-26-000001", "XRE-2026-000001"})
    EXPECT_EQ(fehlertext([&] { laufend_aus(RE, n, "", 2026); }),
              n + " passt nicht zur Vorlage RE-{jahr}-{nummer:06}.");
  // A literal dot in the circle does not match any character.
  EXPECT_NE(fehlertext([&] { laufend_aus("{kreis}-{nummer}", "kyx-5", "k.x", 2026); }), "");
}

// Templates drawn at random from characters that print (ASCII, letters and
// signs beyond it, the plain space) and characters that must never stand in
// an issued number: a template is taken exactly when it holds none of the
// latter and has at most 60 characters, and every number it forms keeps
// them out too; a refusal names the first such character and its place.
TEST(Vorlagen, OnlyCharactersThatPrintAreTakenAtRandom) {
  // Several of these take more than one byte in UTF-8, such as "€" with three. They count as one
  // character, so a limit or a place counted in bytes would fail here.
  const std::vector<std::string> druckbar = {"R", "E", "-", "/", "_", ".", " ", "7", "ä", "ß", "€", "№", "–", "Ω", "日"};
  // Pairs of a character and the name the refusal gives it. The zero character is built with a
  // length, because a plain "\0" literal would become an empty string.
  const std::vector<std::pair<std::string, std::string>> verboten = {
      {std::string(1, '\0'), "U+0000"}, {"\r", "U+000D"},     {"\n", "U+000A"},           {"\t", "U+0009"},
      {"\x1b", "U+001B"},               {"\x7f", "U+007F"},   {"\u0085", "U+0085"},      {"\u00a0", "U+00A0"},
      {"\u200b", "U+200B"},             {"\u200e", "U+200E"}, {"\u202e", "U+202E"},      {"\u2066", "U+2066"},
      {"\u2028", "U+2028"},             {"\ufeff", "U+FEFF"}, {"\U000f0000", "U+F0000"},
  };
  // A new seed in each run; the trace prints it on failure, and putting that value in here replays
  // the same templates.
  const unsigned saat = std::random_device{}();
  std::mt19937 zufall(saat);
  SCOPED_TRACE("seed " + std::to_string(saat));
  for (int runde = 0; runde < 500; ++runde) {
    std::string vorlage;
    std::size_t zeichen = 0;
    std::optional<std::pair<std::size_t, std::string>> erstes;  // place and name of the first forbidden one
    // Zero to 63 characters plus the 8 of {nummer} make 8 to 71 in all, so lengths on both sides
    // of the limit of 60 come up.
    const std::size_t laenge = zufall() % 64;
    const std::size_t platz = zufall() % (laenge + 1);  // where {nummer} goes
    // Runs one step past the last character so that {nummer} can also stand at the very end; the
    // break below then stops before another character is drawn.
    for (std::size_t i = 0; i <= laenge; ++i) {
      if (i == platz) {
        vorlage += "{nummer}";
        zeichen += 8;
      }
      if (i == laenge) break;
      if (zufall() % 12 == 0) {
        const auto& [z, name] = verboten[zufall() % verboten.size()];
        // Places count from 1 and in characters, with the placeholder as 8. After "RE{nummer}"
        // zeichen is 10, so a forbidden character there is reported at place 11.
        if (!erstes) erstes = std::make_pair(zeichen + 1, name);
        vorlage += z;
      } else {
        vorlage += druckbar[zufall() % druckbar.size()];
      }
      ++zeichen;
    }
    // The order of the branches is part of the rule: a template that is both too long and holds a
    // forbidden character is refused for the character.
    std::string erwartet;
    if (erstes)
      erwartet = "Die Vorlage enthält an Stelle " + std::to_string(erstes->first) + " das Zeichen " + erstes->second +
                 ", das in einer Nummer nicht stehen darf.";
    else if (zeichen > 60)
      erwartet = "Die Vorlage ist länger als 60 Zeichen.";
    ASSERT_EQ(fehlertext([&] { vorlage_pruefen(vorlage, ""); }), erwartet) << vorlage;
    // A refused template forms no number, so the round ends here.
    if (!erwartet.empty()) continue;
    // The running number lies between 0 and 99999. The circle is empty because these templates
    // have no {kreis}.
    const auto nummer = formatiere(vorlage, 2026, static_cast<std::int64_t>(zufall() % 100000), "");
    for (const auto& [z, name] : verboten) ASSERT_EQ(nummer.find(z), std::string::npos) << name;
  }
}

// Gives each test a fresh migrated database and an empty store folder. They lie in separate
// folders, so a test can damage or set back one of them while the other stays as it was.
class NummernTest : public ::testing::Test {
 protected:
  // The initialisers already use tmp_, directly and through db_pfad(), which works only because
  // tmp_ is declared before the other members.
  NummernTest()
      : xdg_("XDG_STATE_HOME", (tmp_ / "xdg").string()), eigener_("FENDREL_GERAETESPEICHER", nullptr),
        conn_(db::connect(db_pfad())) {
    migrationsdienste::migrate(conn_);
  }
  fs::path db_pfad() const { return tmp_ / "daten" / "fendrel.sqlite"; }
  fs::path speicher_datei() const { return tmp_ / "xdg" / "fendrel-geraet" / "ausstellrecht.json"; }
  std::int64_t zahl(const std::string& sql) { return conn_.scalar(sql).as_int(); }
  // Ordered by id, so the kinds come back in the order in which they were written.
  std::vector<std::string> protokollarten() {
    std::vector<std::string> out;
    for (const auto& z : conn_.query("SELECT art FROM nummern_protokoll ORDER BY id")) out.push_back(z[0].as_text());
    return out;
  }

  // The order of these members matters: construction runs downwards and destruction upwards, so
  // the connection closes before the folder under it goes away.
  TempDir tmp_;
  Umgebungsvariable xdg_, eigener_;
  db::Connection conn_;
};

TEST_F(NummernTest, IssuesPerSeriesAndYearAndRecordsGaps) {
  einrichten(conn_);
  EXPECT_EQ(speicher_ordner(), tmp_ / "xdg" / "fendrel-geraet");
  // A suggestion uses nothing up: the issue that follows still gets number 1.
  EXPECT_EQ(vorschlag(conn_, RE, 2026), "RE-2026-000001");
  EXPECT_EQ(vergeben(conn_, RE, 2026, std::nullopt), "RE-2026-000001");
  EXPECT_EQ(vergeben(conn_, RE, 2026, std::nullopt), "RE-2026-000002");
  // A new year opens its own count within the same series.
  EXPECT_EQ(vergeben(conn_, RE, 2027, std::nullopt), "RE-2027-000001");
  // Without {jahr} the series counts on across years.
  EXPECT_EQ(vergeben(conn_, "R{nummer}", 2026, std::nullopt, "r:rechnung"), "R1");
  EXPECT_EQ(vergeben(conn_, "R{nummer}", 2027, std::nullopt, "r:rechnung"), "R2");

  // A second profile with the same template: the taken number becomes a gap row of its series.
  EXPECT_EQ(vergeben(conn_, RE, 2026, std::nullopt, "b:rechnung"), "RE-2026-000003");
  // The new series starts at 1 and finds 1 and 2 already issued under the same text, so it stores
  // both as gaps and hands out 3. The suffix keeps the stored text of a gap different from the
  // real number.
  auto luecken = conn_.query("SELECT laufend, nummer FROM nummern WHERE reihe = 'b:rechnung' ORDER BY laufend");
  ASSERT_EQ(luecken.size(), 3u);
  EXPECT_EQ(luecken[0][1].as_text(), "RE-2026-000001#luecke1");
  EXPECT_EQ(luecken[1][1].as_text(), "RE-2026-000002#luecke2");
  EXPECT_EQ(luecken[2][1].as_text(), "RE-2026-000003");
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern_protokoll WHERE art = 'luecke' AND nummer = 'RE-2026-000001'"), 1);
  // The last number is kept per series: b:rechnung stands at 3 while standard:rechnung stays at 2,
  // although both use the same template.
  EXPECT_EQ(letzte(conn_, "b:rechnung", 2026), "RE-2026-000003");
  EXPECT_EQ(letzte(conn_, "standard:rechnung", 2026), "RE-2026-000002");

  // The store counts every row of the circle, numbers and gaps.
  EXPECT_EQ(speicher_lesen()->hoechste.at(""), zahl("SELECT count(*) FROM nummern"));

  // Neither numbers nor the protocol can be changed or deleted.
  EXPECT_NE(fehlertext([&] { conn_.execute("DELETE FROM nummern"); }).find("vergebene Nummern bleiben"),
            std::string::npos);
  // A statement run through execute can leave a transaction open, which would reach into the
  // statements that follow.
  conn_.rollback();
  EXPECT_NE(fehlertext([&] { conn_.execute("UPDATE nummern_protokoll SET text = 'x'"); })
                .find("Protokoll wird nur ergänzt"),
            std::string::npos);
  conn_.rollback();
}

TEST_F(NummernTest, AFailedIssueLosesNoNumberAndABlockWritesNothing) {
  // Nothing has been set up yet, so the issue is refused, and neither table may have gained a row.
  EXPECT_EQ(fehlertext([&] { vergeben(conn_, RE, 2026, std::nullopt); }),
            "Das Ausstellen von Rechnungen ist noch auf keinem Gerät eingerichtet.");
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern") + zahl("SELECT count(*) FROM nummern_protokoll"), 0);

  einrichten(conn_);
  // Not zero, because einrichten has already written its own protocol row.
  const auto vorher = zahl("SELECT count(*) FROM nummern_protokoll");
  // The callback receives the new number and runs inside the transaction of the issue. Its own
  // insert is there to show that a throw takes everything back, not just the number.
  EXPECT_EQ(fehlertext([&] {
              vergeben(conn_, RE, 2026, std::nullopt, REIHE_ALT, [&](const std::string& n) {
                conn_.execute("INSERT INTO nummern_protokoll (art, text) VALUES ('probe', ?)", {n});
                throw Ungueltig("Einfrieren fehlgeschlagen");
              });
            }),
            "Einfrieren fehlgeschlagen");
  // Rolled back together: the number is issued again, no gap, no protocol row.
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern"), 0);
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern_protokoll"), vorher);
  EXPECT_EQ(vergeben(conn_, RE, 2026, std::nullopt), "RE-2026-000001");

  // Inside an open transaction the number could be rolled back after the
  // store counted it: refused before anything is read.
  conn_.execute("INSERT INTO nummern_protokoll (art, text) VALUES ('probe', '')");
  EXPECT_NE(fehlertext([&] { vergeben(conn_, RE, 2026, std::nullopt); }), "");
  conn_.rollback();
  // One number went through, so the count is 1: neither the failed callback nor the refused call
  // has moved it.
  EXPECT_EQ(speicher_lesen()->hoechste.at(""), 1);
}

// Two child processes issue 500 numbers each from one database and one store. Threads in one
// process would not show whether the locking holds between processes.
TEST_F(NummernTest, TwoProcessesRacingNeverShareANumber) {
  einrichten(conn_);
  const fs::path exe = fs::path(FENDREL_TEST_BINARY_DIR) / "tests" / "nummern_kind";
  const int je = 500;
  std::vector<pid_t> kinder;
  std::vector<fs::path> ausgaben;
  for (int i = 0; i < 2; ++i) {
    ausgaben.push_back(tmp_ / ("kind" + std::to_string(i) + ".txt"));
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    // Descriptor 1 of the child is its standard output, so the numbers it prints land in a file of
    // its own, one per line.
    posix_spawn_file_actions_addopen(&aktionen, 1, ausgaben.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv wants writable char pointers, so the arguments live in named strings that stay alive
    // until posix_spawn has returned.
    std::string a0 = exe.string(), a1 = db_pfad().string(), a2 = std::to_string(je);
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &aktionen, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&aktionen);
    kinder.push_back(pid);
  }
  // Waiting begins only after both children have been started; waiting inside the first loop would
  // run them one after the other, without a race.
  for (pid_t pid : kinder) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // gesamt counts the lines and erhalten the different ones. Both reach 1000 only if no number was
  // printed twice, whether by one child or by both.
  std::set<std::string> erhalten;
  std::size_t gesamt = 0;
  for (const auto& p : ausgaben) {
    std::ifstream in(p);
    for (std::string zeile; std::getline(in, zeile); ++gesamt) erhalten.insert(zeile);
  }
  EXPECT_EQ(gesamt, 2u * je);
  EXPECT_EQ(erhalten.size(), 2u * je);  // no number handed out twice
  // Every running number from 1 to 1000 is there, as a number or as a gap row.
  auto zeilen = conn_.query("SELECT laufend, nummer FROM nummern ORDER BY laufend");
  ASSERT_EQ(zeilen.size(), 2u * je);
  // Row 0 must hold 1, row 1 must hold 2 and so on, which rules out holes and repetitions. A row
  // that no child printed is allowed only if it is marked as a gap.
  for (std::size_t i = 0; i < zeilen.size(); ++i) {
    ASSERT_EQ(zeilen[i][0].as_int(), static_cast<std::int64_t>(i + 1));
    const std::string n = zeilen[i][1].as_text();
    EXPECT_TRUE(erhalten.count(n) || n.find("#luecke") != std::string::npos) << n;
  }
  EXPECT_EQ(speicher_lesen()->hoechste.at(""), 2 * je);
  EXPECT_NO_THROW(pruefe(conn_));
}

TEST_F(NummernTest, TheStoreGuardsTheRight) {
  // The first time ends with the setup, not with the first number.
  EXPECT_TRUE(erstes_mal(conn_));
  // The flag marks an automatic setup and shows in the protocol text checked below.
  einrichten(conn_, true);
  EXPECT_FALSE(erstes_mal(conn_));
  // A fresh store: this device, generation 1, the empty circle at count 0 and both flags off.
  EXPECT_EQ((Speicher{geraet_kennung(), 1, "", {{"", 0}}, false, false}), *speicher_lesen());
  EXPECT_EQ(conn_.scalar("SELECT text FROM nummern_protokoll WHERE art = 'einrichtung'").as_text(),
            "Ausstellrecht beim ersten Start automatisch auf diesem Gerät eingerichtet");
  EXPECT_EQ(fehlertext([&] { einrichten(conn_); }), "Das Ausstellrecht ist schon eingerichtet.");
  vergeben(conn_, RE, 2026, std::nullopt);

  // The good bytes are kept, and the test puts them back after each kind of damage, so the steps
  // do not influence each other.
  const std::string gut = util::read_file(speicher_datei());
  std::string kaputt = gut;
  // One changed byte turns a "false" into "False", which is not valid JSON. The find needs a flag
  // that is still false, which holds for this new store.
  kaputt[kaputt.find("false")] = 'F';
  util::write_atomic(speicher_datei(), kaputt);
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }),
            "Der Gerätespeicher für Rechnungen ist beschädigt. Ausstellen ist gesperrt.");
  // A damaged store must not look like a first start, or the right would be set up anew over it.
  EXPECT_FALSE(erstes_mal(conn_));
  // Noting a restore has to get through even if the store cannot be read.
  EXPECT_NO_THROW(ruecksicherung_vermerken());
  // A missing store is told apart from a damaged one by its own sentence, and it too blocks
  // issuing.
  fs::remove(speicher_datei());
  EXPECT_EQ(fehlertext([&] { vergeben(conn_, RE, 2026, std::nullopt); }),
            "Der Gerätespeicher für Rechnungen fehlt. Ausstellen ist gesperrt.");
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern"), 1);
  util::write_atomic(speicher_datei(), gut);
  EXPECT_NO_THROW(pruefe(conn_));

  // A store ahead of the data: the database came back from an older copy.
  Speicher s = *speicher_lesen();
  // The store has counted 5 while the data holds one number, so four issued numbers would be
  // unknown to the data and could be issued again.
  s.hoechste[""] = 5;
  speicher_schreiben(s);
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }), "Nach einer Rücksicherung braucht es einen neuen Nummernkreis.");
  util::write_atomic(speicher_datei(), gut);

  // A malformed device id is replaced; the data then names another device.
  util::write_atomic(speicher_datei().parent_path() / "geraet.json", "{\"kennung\": \"ABC\"}");
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }), "Rechnungen stellt ein anderes Gerät aus.");
}

TEST_F(NummernTest, ARestoreBlocksUntilANewCircle) {
  einrichten(conn_);
  vergeben(conn_, RE, 2026, std::nullopt);
  // Takes no connection: the note goes into the store, which a restored database does not
  // overwrite.
  ruecksicherung_vermerken();
  EXPECT_TRUE(sperre_durch_ruecksicherung(conn_));
  EXPECT_EQ(fehlertext([&] { vergeben(conn_, RE, 2026, std::nullopt); }),
            "Nach einer Rücksicherung braucht es einen neuen Nummernkreis.");

  const std::string kreis = neuer_kreis(conn_, "Rücksicherung");
  // The circle's name is 52 characters from the lowercase Base32 alphabet, which has no 0, 1, 8 or
  // 9.
  EXPECT_EQ(kreis.size(), 52u);
  EXPECT_EQ(kreis.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_FALSE(sperre_durch_ruecksicherung(conn_));
  // The block is gone, but the old template is now refused: without {kreis} it would form
  // RE-2026-000001 a second time.
  EXPECT_EQ(fehlertext([&] { vergeben(conn_, RE, 2026, std::nullopt); }),
            "Seit dem neuen Nummernkreis braucht die Vorlage den Platzhalter {kreis}.");
  // Counting starts again at 1 in the new circle, and the prefix keeps the number apart from the
  // one issued before the restore.
  EXPECT_EQ(vergeben(conn_, "{kreis}-" + RE, 2026, std::nullopt), kreis + "-RE-2026-000001");
  // The store drops the old circle's count and keeps only the new one.
  EXPECT_EQ(speicher_lesen()->hoechste, (std::map<std::string, std::int64_t>{{kreis, 1}}));
  // The two refused issues have left no protocol rows.
  EXPECT_EQ(protokollarten(),
            (std::vector<std::string>{"einrichtung", "vergabe", "neuer_kreis", "vergabe"}));
}

TEST_F(NummernTest, HandOverAndTakeOver) {
  einrichten(conn_);
  vergeben(conn_, RE, 2026, std::nullopt);
  const std::string alt = geraet_kennung();
  const std::string ziel(32, 'b');
  // A hand-over to the device that already holds the right is refused.
  EXPECT_EQ(fehlertext([&] { uebergeben(conn_, alt); }), "Unbekanntes Zielgerät.");
  uebergeben(conn_, ziel);
  // The old device's store is marked as revoked, so the refusal does not rest on the database
  // alone.
  EXPECT_TRUE(speicher_lesen()->widerrufen);
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }), "Rechnungen stellt ein anderes Gerät aus.");
  EXPECT_EQ(conn_.scalar("SELECT text FROM nummern_protokoll WHERE art = 'uebergabe'").as_text(),
            "an " + ziel + ", letzter Stand 1");

  // The target: another store folder with the data.
  Umgebungsvariable dort("XDG_STATE_HOME", (tmp_ / "ziel").string());
  // The comma operator creates the folder before the path is formed and written to. The id has to
  // be the one named in the hand-over, or the take-over would find nothing meant for this device.
  util::write_atomic((fs::create_directories(tmp_ / "ziel" / "fendrel-geraet"), tmp_ / "ziel" / "fendrel-geraet" / "geraet.json"),
                     "{\"kennung\": \"" + ziel + "\"}");
  // Being named in the data is not enough; without a store of its own the target may not issue
  // until it has taken over.
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }), "Der Gerätespeicher für Rechnungen fehlt. Ausstellen ist gesperrt.");
  uebernehmen(conn_);
  // The take-over opens generation 2 and brings the count of 1 along, so the next number continues
  // with 2 in the same circle.
  EXPECT_EQ((Speicher{ziel, 2, "", {{"", 1}}, false, false}), *speicher_lesen());
  const auto zeilen = zahl("SELECT count(*) FROM nummern_protokoll");
  // A repetition finds no open hand-over and changes nothing.
  EXPECT_EQ(fehlertext([&] { uebernehmen(conn_); }), "Für dieses Gerät liegt keine Übergabe vor.");
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern_protokoll"), zeilen);
  EXPECT_EQ(vergeben(conn_, RE, 2026, std::nullopt), "RE-2026-000002");
}

// What another device of the group reports about the right, against what this
// device holds: only a later generation, or the named holder itself, moves it.
TEST_F(NummernTest, ARightReportedByAnotherDeviceIsTakenOnlyFromWhoMayChangeIt) {
  const std::string ich = geraet_kennung(), x(32, 'a'), y(32, 'c');
  // Writes the one row with id 1 directly, so states can be set that the normal calls would not
  // produce. The commit matters because vergeben refuses to run inside an open transaction.
  auto setzen = [&](const std::optional<Recht>& r) {
    conn_.execute("DELETE FROM ausstellrecht");
    if (r)
      conn_.execute("INSERT INTO ausstellrecht (id, geraet, generation, kreis, uebergabe_offen) VALUES (1, ?, ?, ?, ?)",
                    {r->geraet, r->generation, r->kreis, static_cast<std::int64_t>(r->uebergabe_offen)});
    conn_.commit();
  };
  // hier is the right this device holds, gemeldet the one reported, and von the device that
  // reports it, which need not be the one named in gemeldet.
  struct Fall {
    const char* was;
    std::optional<Recht> hier;
    Recht gemeldet;
    std::string von;
    Fremdrecht ergebnis;
  };
  // With equal generations the sender decides: if x is the holder here, a report from x that y
  // holds it is accepted, while the same claim from y is a conflict. A report of a lower
  // generation is outdated.
  for (const Fall& f : std::vector<Fall>{
           {"none here yet", std::nullopt, {x, 1, "", false}, x, Fremdrecht::angenommen},
           {"the same row", Recht{x, 1, "", false}, {x, 1, "", false}, y, Fremdrecht::gleich},
           {"a second holder in the same generation", Recht{x, 1, "", false}, {y, 1, "", false}, y,
            Fremdrecht::konflikt},
           {"the holder named here says another holds it", Recht{x, 1, "", false}, {y, 1, "", false}, x,
            Fremdrecht::angenommen},
           {"the holder's new circle", Recht{x, 1, "", false}, {x, 1, "k", false}, x, Fremdrecht::angenommen},
           {"a third device relays an older generation", Recht{x, 2, "", false}, {y, 1, "", false}, y,
            Fremdrecht::veraltet},
           {"another device rewrites this device's own row", Recht{ich, 1, "", false}, {ich, 1, "k", false}, x,
            Fremdrecht::veraltet},
           {"this device holds it and so does another", Recht{ich, 1, "", false}, {x, 1, "", false}, x,
            Fremdrecht::konflikt},
           {"no device id", std::nullopt, {"vm", 1, "", false}, x, Fremdrecht::veraltet},
           {"a hand-over to this device", Recht{x, 1, "", false}, {ich, 2, "", true}, x, Fremdrecht::angenommen},
       }) {
    setzen(f.hier);
    EXPECT_EQ(fremdes_recht(conn_, f.gemeldet, f.von), f.ergebnis) << f.was;
    const auto jetzt = recht(conn_);
    // Only an accepted report replaces the row; with the other results the right held before must
    // still stand.
    const auto erwartet = f.ergebnis == Fremdrecht::angenommen ? std::optional<Recht>(f.gemeldet) : f.hier;
    ASSERT_EQ(jetzt.has_value(), erwartet.has_value()) << f.was;
    if (jetzt)
      EXPECT_TRUE(jetzt->geraet == erwartet->geraet && jetzt->generation == erwartet->generation &&
                  jetzt->kreis == erwartet->kreis && jetzt->uebergabe_offen == erwartet->uebergabe_offen)
          << f.was;
  }

  // A hand-over that arrived this way is taken over on this device.
  uebernehmen(conn_);
  // Works on the right that the last table entry left behind, so the hand-over to this device has
  // to stay last. Its generation 2 is kept, not raised again.
  EXPECT_EQ(speicher_lesen()->generation, 2);
  EXPECT_EQ(vergeben(conn_, RE, 2026, std::nullopt), "RE-2026-000001");

  // A device refusing names the holder once its name is known.
  setzen(Recht{x, 3, "", false});
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }), "Rechnungen stellt ein anderes Gerät aus.");
  geraetename_merken(conn_, x, "Laptop");
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }), "Rechnungen stellt das Gerät „Laptop“ aus.");
}

TEST_F(NummernTest, ASecondHolderSeenStopsIssuingHereUntilThisDeviceTakesTheRightOver) {
  const std::string x(32, 'a');
  einrichten(conn_);
  EXPECT_EQ(vergeben(conn_, RE, 2026, std::nullopt), "RE-2026-000001");
  geraetename_merken(conn_, x, "Laptop");
  // The conflict is remembered beyond this call: the checks that follow refuse although the right
  // in the database still names this device.
  ASSERT_EQ(fremdes_recht(conn_, Recht{x, 1, "", false}, x), Fremdrecht::konflikt);
  const std::string satz = "Zwei Geräte halten das Ausstellrecht für Rechnungen: dieses und „Laptop“. Auf dem Gerät, "
                           "das weiter ausstellen soll, auf der Rechnungsseite „Gerät ersetzen“ wählen.";
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }), satz);
  EXPECT_EQ(fehlertext([&] { vergeben(conn_, RE, 2026, std::nullopt); }), satz);
  // The refused issue has added no row to the one from the start.
  EXPECT_EQ(conn_.scalar("SELECT count(*) FROM nummern").as_int(), 1);
  // The other device reporting its right again changes nothing.
  EXPECT_EQ(fremdes_recht(conn_, Recht{x, 1, "", false}, x), Fremdrecht::konflikt);
  EXPECT_EQ(fehlertext([&] { pruefe(conn_); }), satz);

  // Chosen to keep it: a later generation, which the old right cannot block.
  geraet_ersetzen(conn_, BESTAETIGUNG);
  // From 1 to 2, which puts the other device's claim, still at generation 1, behind this one.
  EXPECT_EQ(recht(conn_)->generation, 2);
  EXPECT_EQ(fremdes_recht(conn_, Recht{x, 1, "", false}, x), Fremdrecht::veraltet);
  EXPECT_NO_THROW(pruefe(conn_));
}

// Two devices that set the right up before they were paired, in random
// orders of issuing, pairing, pulls either way and either one taking the
// right over (a pull also tells the partner of a double right, as the pull
// run does): no number is issued by both once they have pulled from each
// other; before that they may legitimately share numbers.
TEST(Ausstellrecht, NoNumberIsIssuedTwiceOnceTwoDevicesKnowOfEachOther) {
  // The circle has to be in the template because a take-over opens a new one. Both devices begin
  // in the same empty circle, so until they pull from each other they can form the same number.
  const std::string vorlage = "{kreis}-" + RE;
  Umgebungsvariable speicher("FENDREL_GERAETESPEICHER", nullptr);
  // Fixed seeds, so a failing run can be repeated as it was.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir tmp;
    std::mt19937 zufall(seed);
    struct Geraet {
      fs::path ordner;
      // Optional because a connection can be opened only once the device's folder is known, in the
      // loop below.
      std::optional<db::Connection> conn;
      std::string kennung;
    };
    std::array<Geraet, 2> g;
    // Makes the process act as device i by pointing it to that device's store. It has to precede
    // any call that touches the store; otherwise one device's database would be used with the
    // other's store.
    auto als = [&](int i) { ::setenv("FENDREL_GERAETESPEICHER", g[i].ordner.c_str(), 1); };
    for (int i = 0; i < 2; ++i) {
      g[i].ordner = tmp / ("speicher" + std::to_string(i));
      g[i].conn.emplace(db::connect(tmp / ("daten" + std::to_string(i)) / "fendrel.sqlite"));
      migrationsdienste::migrate(*g[i].conn);
      // Before geraet_kennung and einrichten, so that each device gets its own id and its own
      // right, both at generation 1.
      als(i);
      g[i].kennung = geraet_kennung();
      einrichten(*g[i].conn);
    }
    bool gekoppelt = false, bekannt = false;
    std::map<std::string, std::vector<std::pair<int, bool>>> vergeben_von;  // number: (device, known then)
    // Device i reads the right of device j. If both hold one, i's right is also reported to j, so
    // that both stop issuing and not just the one that pulled. The store may point to j
    // afterwards, so the steps below call als again.
    auto ziehen = [&](int i, int j) {
      const auto r = recht(*g[j].conn);
      if (!r) return;
      als(i);
      if (fremdes_recht(*g[i].conn, *r, g[j].kennung) == Fremdrecht::konflikt) {
        const auto eigen = recht(*g[i].conn);
        als(j);
        fremdes_recht(*g[j].conn, *eigen, g[i].kennung);
      }
      // A pull in either direction is enough, since a conflict is told to both sides.
      bekannt = true;
    };
    std::string ablauf;
    for (int schritt = 0; schritt < 40; ++schritt) {
      // Of six kinds of step, 0 to 2 issue a number, 3 pairs, 4 pulls and 5 takes the right over,
      // so about half the steps issue.
      const int art = static_cast<int>(zufall() % 6), i = static_cast<int>(zufall() % 2);
      ablauf += std::to_string(art) + ":" + std::to_string(i) + " ";
      if (art <= 2) {
        als(i);
        // A block is a correct answer here and simply yields no number. Any other exception leaves
        // the test and fails it.
        try {
          // The state of bekannt is stored with the number, because what counts later is what was
          // known at the moment of issuing.
          vergeben_von[vergeben(*g[i].conn, vorlage, 2026, std::nullopt)].emplace_back(i, bekannt);
        } catch (const Gesperrt&) {
        }
      } else if (art == 3) {
        // Pairing alone only allows pulls; the devices know nothing of each other's right until
        // one takes place.
        gekoppelt = true;
      } else if (art == 4 && gekoppelt) {
        ziehen(i, 1 - i);
      } else if (art == 5 && gekoppelt && zufall() % 3 == 0) {
        // Only one in three of these steps goes through, about one in eighteen of all steps once
        // paired, which leaves room for issuing between two take-overs.
        als(i);
        geraet_ersetzen(*g[i].conn, BESTAETIGUNG);
      }
    }
    // A number issued twice is allowed only if both issues came before the first pull, so one
    // entry marked as known is enough to fail.
    for (const auto& [nummer, wer] : vergeben_von) {
      if (wer.size() < 2) continue;
      for (const auto& [geraet, damals_bekannt] : wer)
        EXPECT_FALSE(damals_bekannt) << nummer << " issued twice, device " << geraet << " after the devices knew of "
                                     << "each other; steps (kind:device): " << ablauf;
    }
  }
}

TEST_F(NummernTest, ReplacingADeviceNeedsTheExactSentenceAndOpensACircle) {
  einrichten(conn_);
  vergeben(conn_, RE, 2026, std::nullopt);
  // The changed id file makes this a different device that has the old data and the old store in
  // front of it, as after moving to a new machine.
  util::write_atomic(speicher_datei().parent_path() / "geraet.json", "{\"kennung\": \"" + std::string(32, 'c') + "\"}");
  // Case counts for this sentence, unlike the one for the number state. The cast to unsigned char
  // is needed because tolower is undefined for negative values, which the bytes of an umlaut can
  // be.
  std::string klein(BESTAETIGUNG);
  for (char& c : klein) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(fehlertext([&] { geraet_ersetzen(conn_, klein); }), "Bitte den Satz genau so eintippen.");
  // Spaces around the sentence are ignored. The call returns the name of the circle it has opened.
  const std::string kreis = geraet_ersetzen(conn_, "  " + std::string(BESTAETIGUNG) + " ");
  EXPECT_EQ(recht(conn_)->generation, 2);
  EXPECT_EQ(recht(conn_)->kreis, kreis);
  // The store now belongs to the new id, which is why pruefe passes at the end.
  EXPECT_EQ(speicher_lesen()->geraet, std::string(32, 'c'));
  EXPECT_EQ(conn_.scalar("SELECT grund FROM nummernkreise WHERE kreis = ?", {kreis}).as_text(), "Gerät ersetzt");
  EXPECT_NO_THROW(pruefe(conn_));
}

TEST_F(NummernTest, AdoptingTheNumberStateLiftsARestoreBlock) {
  einrichten(conn_);
  // The series that exist. A statement for another one is refused, and while the block stands each
  // of these needs a statement.
  const std::set<std::string> reihen = {"standard:rechnung", "standard:angebot"};
  // A statement of none yet for a series that has numbers names the last one.
  vergeben(conn_, RE, 2026, std::nullopt);
  EXPECT_EQ(fehlertext([&] { stand_uebernehmen(conn_, {{"standard:rechnung", RE, ""}}, reihen, 2026); }),
            "fendrel hat in dieser Reihe schon RE-2026-000001 vergeben.");
  EXPECT_EQ(fehlertext([&] { stand_uebernehmen(conn_, {{"x:rechnung", RE, ""}}, reihen, 2026); }),
            "Diese Reihe gibt es nicht.");

  // Builds the state after a restore: the store has counted 12 while the data knows one number,
  // and the restore is noted.
  Speicher s = *speicher_lesen();
  s.hoechste[""] = 12;
  s.ruecksicherung = true;
  speicher_schreiben(s);
  ASSERT_TRUE(sperre_durch_ruecksicherung(conn_));
  const std::string AN = "AN-{jahr}-{nummer:06}";
  // The number given would suffice, but standard:angebot is missing, and a series left out must
  // not be released unnoticed.
  EXPECT_EQ(fehlertext([&] { stand_uebernehmen(conn_, {{"standard:rechnung", RE, "RE-2026-000015"}}, reihen, 2026); }),
            "Zum Freigeben braucht jede Reihe eine Angabe: die letzte Nummer oder noch keine.");
  // Below the count the sentence must be typed (any case).
  const std::vector<Angabe> wenig = {{"standard:rechnung", RE, "RE-2026-000010"}, {"standard:angebot", AN, ""}};
  EXPECT_EQ(fehlertext([&] { stand_uebernehmen(conn_, wenig, reihen, 2026); }), "Bitte den Satz genau so eintippen.");
  // None of the refused attempts has written a row.
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern"), 1);

  // Here 15 covers the count of 12, so no sentence is asked for.
  const std::vector<Angabe> genug = {{"standard:rechnung", RE, "RE-2026-000015"}, {"standard:angebot", AN, ""}};
  EXPECT_TRUE(stand_uebernehmen(conn_, genug, reihen, 2026));
  EXPECT_TRUE(uebernommen(conn_, "RE-2026-000015"));
  EXPECT_FALSE(speicher_lesen()->ruecksicherung);
  // Counting goes on after the adopted number, 15 + 1 = 16, and not after the 1 that the data held
  // before.
  EXPECT_EQ(vergeben(conn_, RE, 2026, std::nullopt), "RE-2026-000016");
  // That a series has no numbers yet was stated by a person, so the protocol records it as well.
  EXPECT_NE(conn_.scalar("SELECT text FROM nummern_protokoll WHERE art = 'stand_freigabe'").as_text().find(
                "standard:angebot: noch keine"),
            std::string::npos);
}

TEST_F(NummernTest, TypedStateSentenceIgnoresCase) {
  einrichten(conn_);
  Speicher s = *speicher_lesen();
  // The count is 0 and no number exists, so the block comes from the noted restore alone.
  s.hoechste[""] = 0;
  s.ruecksicherung = true;
  speicher_schreiben(s);
  // In capitals throughout, to show that case does not count here, whereas geraet_ersetzen refuses
  // its sentence in small letters.
  std::string gross(BESTAETIGUNG_STAND);
  for (char& c : gross) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Nothing named at all is not plausible, so the sentence is needed.
  EXPECT_TRUE(stand_uebernehmen(conn_, {{"standard:rechnung", RE, ""}}, {"standard:rechnung"}, 2026, gross));
  EXPECT_NE(conn_.scalar("SELECT text FROM nummern_protokoll WHERE art = 'stand_freigabe'").as_text().find(
                "Bestätigung: Tnsdt ujegyb"),
            std::string::npos);
  // The release also clears the noted restore; otherwise this check would still refuse.
  EXPECT_NO_THROW(pruefe(conn_));
}

}  // namespace
}  // namespace fendrel::rechnungen::nummern
