/*
 * Checks the log file the program writes: line format, level names, escaping of control
 * characters, rotation with numbered backups, and pausing while the folder is removed. Logging is
 * state of the whole process and is set up once, so the fixture takes the handler away before and
 * after each test. The tests read the file back while logging is still active, which works only if
 * a record reaches the file as soon as it is logged.
 */
#include "fendrel/core/logging_setup.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/regex.hpp"
#include "support/tempdir.hpp"

using namespace fendrel::logging_setup;
namespace fs = std::filesystem;
using fendrel::util::read_file;

namespace {

// Gives each test its own folder and a process without a file handler. Without the removal in
// SetUp, setup_logging could keep the handler of an earlier test; the one in TearDown runs before
// dir is destroyed, so the handler is gone by then.
class Protokoll : public ::testing::Test {
 protected:
  fendrel::test::TempDir dir;
  void SetUp() override { handler_entfernen(); }
  void TearDown() override { handler_entfernen(); }
  fs::path logs() const { return dir / "logs"; }
};

// Splits at line breaks, so a record with a raw line break would count as two. A missing file
// gives an empty list.
std::vector<std::string> zeilen(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string z; std::getline(in, z);) out.push_back(z);
  return out;
}

}  // namespace

TEST_F(Protokoll, LineShapeAndLevelNames) {
  setup_logging(logs(), false);
  ASSERT_TRUE(eingerichtet());
  // The second call changes neither the folder nor the level: the debug record below stays out
  // although this call asks for verbose.
  setup_logging(dir / "anderswo", true);  // once per process: nothing more
  EXPECT_FALSE(fs::exists(dir / "anderswo" / "processing.log"));

  get_logger("store")->debug("nicht in der Datei bei INFO");
  get_logger("store")->info("abgelegt id={} file={}", 7, "a.pdf");
  get_logger("secrets")->warn("Warnung");
  get_logger("")->error("Fehler");
  get_logger("x")->critical("Kritisch");
  auto z = zeilen(logs() / "processing.log");
  // Five records were logged, and the debug one is held back at INFO.
  ASSERT_EQ(z.size(), 4u);
  // The part after "fendrel" is optional because the logger with the empty name writes as plain
  // "fendrel". Milliseconds follow a comma, and warn appears as WARNING.
  fendrel::util::Regex form(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR|CRITICAL) fendrel(\.\w+)?: .+)");
  for (const auto& zeile : z) EXPECT_TRUE(form.fullmatch(zeile)) << zeile;
  EXPECT_NE(z[0].find(" INFO fendrel.store: abgelegt id=7 file=a.pdf"), std::string::npos);
  EXPECT_NE(z[1].find(" WARNING fendrel.secrets: Warnung"), std::string::npos);
  EXPECT_NE(z[2].find(" ERROR fendrel: Fehler"), std::string::npos);
  EXPECT_NE(z[3].find(" CRITICAL fendrel.x: Kritisch"), std::string::npos);
  EXPECT_EQ(get_logger("store").get(), get_logger("store").get());
}

TEST_F(Protokoll, ValuesCannotForgeLinesAndStrayLoggingReachesTheFile) {
  setup_logging(logs(), false);
  // A file name with a line break stays inside its own record.
  get_logger("ingest")->info("registered doc id={} file={}", 3,
                             "a.pdf\n2026-01-01 00:00:00,000 INFO fendrel.store: erfunden\r\t\x1b");
  // What goes through spdlog's default logger lands in the same file.
  spdlog::info("ohne eigenen Logger");
  auto z = zeilen(logs() / "processing.log");
  // Two records must give exactly two lines; the forged one inside the file name would make a
  // third if its line break were written as it is.
  ASSERT_EQ(z.size(), 2u);
  EXPECT_NE(z[0].find(" INFO fendrel.ingest: registered doc id=3 file=a.pdf\\n2026-01-01 00:00:00,000 INFO "
                      "fendrel.store: erfunden\\r\\t\\x1b"),
            std::string::npos)
      << z[0];
  EXPECT_NE(z[1].find(" INFO fendrel: ohne eigenen Logger"), std::string::npos) << z[1];
}

TEST_F(Protokoll, VerboseWritesDebug) {
  setup_logging(logs(), true);
  get_logger("t")->debug("fein");
  auto z = zeilen(logs() / "processing.log");
  ASSERT_EQ(z.size(), 1u);
  EXPECT_NE(z[0].find(" DEBUG fendrel.t: fein"), std::string::npos);
}

TEST_F(Protokoll, RotatesBeforeTwoMillionBytes) {
  setup_logging(logs(), false);
  const std::string block(999, 'x');
  auto log = get_logger("rotation");
  // A line is at most 1052 bytes, so 2200 of them pass the limit once but not twice: one backup
  // and no second.
  for (int i = 0; i < 2200; ++i) log->info("{} {}", i, block);  // about 2.3 MB
  fs::path haupt = logs() / "processing.log";
  fs::path eins = logs() / "processing.log.1";
  ASSERT_TRUE(fs::exists(eins));
  EXPECT_FALSE(fs::exists(logs() / "processing.log.2"));
  EXPECT_LT(fs::file_size(eins), MAX_BYTES);
  // Rotation happens before a record that would not fit, so the backup may miss the limit by less
  // than one line, which 1100 bytes covers.
  EXPECT_GT(fs::file_size(eins), MAX_BYTES - 1100);
  // nothing lost: the first line is in the backup, the last in the live file
  EXPECT_NE(zeilen(eins).front().find("fendrel.rotation: 0 x"), std::string::npos);
  EXPECT_NE(zeilen(haupt).back().find("fendrel.rotation: 2199 x"), std::string::npos);
  EXPECT_EQ(zeilen(eins).size() + zeilen(haupt).size(), 2200u);
}

TEST_F(Protokoll, KeepsFiveBackupsNewestFirst) {
  auto sink = rotierende_datei(logs() / "klein.log", 200, 5);
  spdlog::logger log("fendrel.klein", sink);
  // Forty lines fill more files than the live one and five backups can hold, so the oldest have to
  // be dropped.
  for (int i = 0; i < 40; ++i) log.info("zeile {:02}", i);  // ~45 bytes each, 4 per file
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(fs::exists(logs() / ("klein.log." + std::to_string(i)))) << i;
  EXPECT_FALSE(fs::exists(logs() / "klein.log.6"));
  EXPECT_NE(read_file(logs() / "klein.log").find("zeile 39"), std::string::npos);
  auto neueste = read_file(logs() / "klein.log.1");
  auto aelteste = read_file(logs() / "klein.log.5");
  // The numbers have two digits, so comparing the text from the first "zeile" on also compares
  // their age. Backup 1 is the newest, 5 the oldest.
  EXPECT_LT(aelteste.substr(aelteste.find("zeile")), neueste.substr(neueste.find("zeile")));
}

TEST_F(Protokoll, PausedFileLogHoldsNothingOpen) {
  setup_logging(logs(), false);
  get_logger("p")->info("vorher");
  {
    // The pause names the parent of the log folder, so it applies to a log file deeper inside. It
    // ends with the block, and the next record creates folder and file anew.
    DateiprotokollPausiert pause(dir.path());
    fs::remove_all(logs());
    get_logger("p")->info("während");  // goes nowhere under the folder
    EXPECT_FALSE(fs::exists(logs()));
  }
  get_logger("p")->info("nachher");
  auto z = zeilen(logs() / "processing.log");
  // "vorher" went with the deleted folder and "während" was not kept for later, so one line
  // remains.
  ASSERT_EQ(z.size(), 1u);
  EXPECT_NE(z[0].find("nachher"), std::string::npos);
  // a folder elsewhere leaves the handler alone
  { DateiprotokollPausiert pause(dir / "fremd"); }
  // The pause for another folder must leave the open file as it is, so this record is added after
  // "nachher".
  get_logger("p")->info("weiter");
  EXPECT_EQ(zeilen(logs() / "processing.log").size(), 2u);
}
