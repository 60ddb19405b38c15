// Desktop notices through a stand-in `notify-send`, and the deadline notice
// that is sent once per deadline.
#include "fendrel/shell/notify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::notify {
namespace {

namespace fs = std::filesystem;

using Umgebung = test::Umgebungsvariable;

// Puts a shell script named `notify-send` into a folder of its own; tests reach it by pointing
// PATH there. The script appends each argument as one line to `protokoll`, so the file shows the
// exact argument boundaries.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    util::write_atomic(bin / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                                protokoll.string() + "'; done\n");
    fs::permissions(bin / "notify-send", fs::perms::owner_all);
  }
  // `dir` has to be declared before the two paths, because members are initialised in this order
  // and both are built from it.
  test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path protokoll = dir / "gesendet.txt";
};

TEST_F(NotifyTest, AvailabilityNeedsTheToolAndASessionBus) {
  {
    // PATH names a folder that was not created, so the tool is missing although a bus address is
    // set.
    Umgebung pfad("PATH", (dir / "leer").string());
    Umgebung bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
    EXPECT_FALSE(available().first);
    EXPECT_FALSE(send("t", "m"));  // only logged
  }
  Umgebung pfad("PATH", bin.string());
  Umgebung bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // The runtime folder does not exist either, which rules out finding a session bus there in place
  // of the cleared address.
  Umgebung laufzeit("XDG_RUNTIME_DIR", (dir / "leer").string());
  EXPECT_EQ(available(), (std::pair<bool, std::string>{false, "keine Sitzung mit Benachrichtigungsdienst"}));
  Umgebung bus2("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
  EXPECT_EQ(available(), (std::pair<bool, std::string>{true, "verfügbar"}));
  EXPECT_TRUE(send("--titel", "Belege 2026-02 an x@y geschickt"));
  // Title and text are arguments after "--", never options or shell text.
  EXPECT_EQ(util::read_file(protokoll), "--app-name=fendrel\n--\n--titel\nBelege 2026-02 an x@y geschickt\n");
  util::write_atomic(bin / "notify-send", "#!/bin/sh\necho kaputt >&2\nexit 1\n");
  EXPECT_FALSE(send("t", "m"));
}

TEST_F(NotifyTest, DueDeadlinesAreNotifiedOnce) {
  Umgebung pfad("PATH", bin.string());
  Umgebung bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
  auto conn = db::connect(dir / "fendrel.db");
  fendrel::migrationsdienste::migrate(conn);
  auto doc = db::register_document(conn, "sha", "a.pdf", "dokumente/a.pdf", "/q/a.pdf", 1, "2026-01-01T00:00:00");
  // In the fresh table the four rows get the ids 1 to 4, which the items below refer to.
  for (auto tag : {"2026-03-01", "2026-03-02", "2026-03-10", "2026-04-01"})
    conn.execute("INSERT INTO reminders(document_id, due_date) VALUES (?, ?)", {doc, tag});
  conn.commit();
  // The last number is the days left: -9 and -8 are overdue, 0 is due today and counts as reached,
  // 22 is still ahead. That makes three deadlines in one notice, two of them overdue.
  std::vector<DueItem> items = {{1, doc, -9}, {2, doc, -8}, {3, doc, 0}, {4, doc, 22}};
  EXPECT_EQ(notify_due(conn, items), 3);
  EXPECT_EQ(util::read_file(protokoll),
            "--app-name=fendrel\n--\nfendrel: Fristen fällig\n3 Zahlungsfrist(en) erreicht, davon 2 überfällig\n");
  EXPECT_EQ(notify_due(conn, items), 0);  // already notified
  // The future deadline stays unmarked, so it can still be announced when its day comes.
  EXPECT_TRUE(conn.scalar("SELECT notified_at FROM reminders WHERE id = 4").is_null());
  // A failed hand-over marks nothing, so the next call tries again.
  conn.execute("UPDATE reminders SET notified_at = NULL WHERE id = 1");
  conn.commit();
  util::write_atomic(bin / "notify-send", "#!/bin/sh\nexit 1\n");
  // Rows 2 and 3 are still marked, so just row 1 is up for sending here.
  EXPECT_EQ(notify_due(conn, items), 0);
  EXPECT_TRUE(conn.scalar("SELECT notified_at FROM reminders WHERE id = 1").is_null());
}

}  // namespace
}  // namespace fendrel::notify
