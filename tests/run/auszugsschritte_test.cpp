// The steps after a statement import survive a process killed in between.
#include "fendrel/run/auszugsschritte.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::auszugsschritte {
namespace {

namespace fs = std::filesystem;

// The same IBAN goes into the :25: line of the statement and into the account row of the template
// database, so the two belong together.
const std::string IBAN = "DE89370400440532013000";
// Invoice i is RE-2024-(1000 + i) over 100 + i euros, so 150 invoices run from RE-2024-1000 at
// 100,00 to RE-2024-1149 at 249,00. No two share a number or an amount.
constexpr int RECHNUNGEN = 150;

// Every invoice paid by one line naming its number, and one payment of a
// stranger that stays open.
std::string mt940() {
  // The text depends on nothing but the constants, so each call gives the same statement. The kill
  // test needs that: it imports mt940() again over what the child stored from auszug.sta.
  std::string t = ":20:STARTUMSE\n:25:" + IBAN + "\n:60F:C240301EUR0,00\n";
  std::int64_t summe = 0;
  for (int i = 0; i < RECHNUNGEN; ++i) {
    // SetUp stores the same formula as the gross amount; change both together. The cents are
    // always a multiple of 100, so dividing and appending ",00" loses nothing: i = 7 gives 10700
    // and "107,00".
    const std::int64_t cents = 10000 + i * 100;
    summe += cents;
    // The day stays within 1 to 28 and is padded to two digits: i = 8 gives "09", i = 9 gives
    // "10", i = 28 starts again at "01".
    t += ":61:2403" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "C" + std::to_string(cents / 100) +
         ",00NTRFNONREF\n:86:166?20SVWZ+RE-2024-" + std::to_string(1000 + i) + "?32Kunde " + std::to_string(i) + "\n";
  }
  // Names no invoice number, and 77,00 is below the smallest invoice, so neither reference nor
  // amount points to a document. It makes the bookings one more than the invoices.
  t += ":61:240315C77,00NTRFNONREF\n:86:166?20SVWZ+Spende?32Fremder\n";
  summe += 7700;
  // With an opening balance of zero the closing balance is the plain sum: 26175,00 for the
  // invoices plus 77,00 gives 26252,00.
  t += ":62F:C240331EUR" + std::to_string(summe / 100) + ",00\n-\n";
  return t;
}

class NacharbeitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlage = tmp.path() / "vorlage";
    config::Settings s;
    s.data_dir = vorlage;
    fs::create_directories(vorlage);
    // Goes out of scope with SetUp, so this connection is gone before kopie copies the database
    // file.
    auto conn = db::connect(s.db_path());
    migrationsdienste::migrate(conn);
    db::KontoDaten k;
    k.iban = IBAN;
    k.bank = "Bank";
    k.bezeichnung = "Giro";
    db::in_transaktion(conn, [&] { db::konto_anlegen(conn, k); });
    for (int i = 0; i < RECHNUNGEN; ++i) {
      const auto name = "re" + std::to_string(i) + ".pdf";
      const auto id = db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/q/" + name, 10,
                                            "2024-03-01T00:00:00");
      conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, "
                   "document_date, customer, invoice_number) VALUES (?, 'OUTGOING_INVOICE', 1, ?, '2024-03-01', ?, ?)",
                   {id, std::int64_t{10000 + i * 100}, "Kunde " + std::to_string(i),
                    "RE-2024-" + std::to_string(1000 + i)});
    }
    conn.commit();
    // Lies beside the template and not in it, so one statement file serves the child processes of
    // every copy.
    util::write_atomic(tmp.path() / "auszug.sta", mt940());
  }

  // A fresh copy of the prepared data folder.
  config::Settings kopie(const std::string& name) {
    // The name must be new within the test: without an overwrite option fs::copy fails on files
    // that already exist.
    config::Settings s;
    s.data_dir = tmp.path() / name;
    fs::copy(vorlage, s.data_dir, fs::copy_options::recursive);
    return s;
  }

  // Which booking pays which document, by row hash and file name.
  static std::set<std::pair<std::string, std::string>> zahlungen(db::Connection& conn) {
    // Keyed by hash and file name instead of row ids, so results from separate copies of the
    // database can be compared.
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& z : conn.query("SELECT b.zeilen_hash, d.file_name FROM zahlungsanteile a JOIN buchungen b ON "
                                    "b.id = a.buchung_id JOIN documents d ON d.id = a.document_id"))
      out.insert({z[0].as_text(), z[1].as_text()});
    return out;
  }

  // The caller has to check for a pid above zero and collect the child with waitpid.
  pid_t starten(const config::Settings& s) {
    // Both paths are built before the fork, which leaves the child only plain system calls until
    // execl replaces it.
    const fs::path exe = fs::path(FENDREL_TEST_BINARY_DIR) / "tests" / "auszug_kind";
    const fs::path auszug = tmp.path() / "auszug.sta";
    pid_t pid = fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(exe.c_str(), exe.c_str(), s.data_dir.c_str(), auszug.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves without running the test program's exit
      // handlers in the child, and 127 fails the exit status check of the undisturbed run.
      _exit(127);
    }
    return pid;
  }

  test::TempDir tmp;
  fs::path vorlage;
};

TEST_F(NacharbeitTest, AKilledImportMatchesEveryPaymentAtTheNextImportAsWithoutTheKill) {
  // the run without a kill, in a process of its own like the others
  const auto ganz = kopie("ganz");
  const auto start = std::chrono::steady_clock::now();
  const pid_t p = starten(ganz);
  ASSERT_GT(p, 0);
  int st = 0;
  waitpid(p, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // only to spread the kill points over the whole import, nothing is asserted on it
  const auto dauer = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::set<std::pair<std::string, std::string>> erwartet;
  {
    auto conn = db::connect(ganz.db_path());
    erwartet = zahlungen(conn);
    // A finished import leaves no booking marked for later work.
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM auszug_nacharbeit").as_int(), 0);
  }
  // 150 and not 151, because the donation pays no document. Without this check an empty
  // expectation could agree with runs that matched nothing.
  ASSERT_EQ(erwartet.size(), static_cast<std::size_t>(RECHNUNGEN));

  // New kill points on every execution; the trace prints the seed with a failure so that the same
  // delays can be drawn again.
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 zufall(seed);
  // Zero is included, so a kill may come even before the child has started the import.
  std::uniform_int_distribution<std::int64_t> punkt(0, dauer.count());
  int getroffen = 0;
  for (int lauf = 0; lauf < 20; ++lauf) {
    SCOPED_TRACE("run " + std::to_string(lauf));
    const auto s = kopie("lauf" + std::to_string(lauf));
    const pid_t pid = starten(s);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(punkt(zufall)));
    // A child that already ended stays a zombie until waitpid, so the pid cannot belong to another
    // process yet. Such a run is not signalled and adds nothing to getroffen.
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    getroffen += WIFSIGNALED(st);

    // the next import of the same statement: whatever was stored stays, the rest follows
    auto conn = db::connect(s.db_path());
    migrationsdienste::migrate(conn);
    kontoauszug::importiere_text(conn, mt940(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &s, standard());
    // Holds wherever the kill fell: before anything was stored, between storing and matching, or
    // after the end.
    EXPECT_EQ(zahlungen(conn), erwartet);
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM auszug_nacharbeit").as_int(), 0);
    // Bookings the killed run had stored are not stored a second time: 150 payments and the
    // donation.
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen").as_int(), RECHNUNGEN + 1);
  }
  // If all 20 children finished first, the loop would only have tested repeated imports.
  EXPECT_GT(getroffen, 0) << "no run was killed before its end";
}

TEST_F(NacharbeitTest, MarkedBookingsAreMatchedAtTheStartOfTheProgram) {
  // the state a kill after the bookings' commit leaves: bookings stored and marked, nothing matched
  const auto s = kopie("start");
  {
    auto conn = db::connect(s.db_path());
    // Clearing these three steps makes the import store the bookings without matching them.
    kontoauszug::Schritte nur_speichern = standard();
    nur_speichern.geldtransit = nullptr;
    nur_speichern.zahlungen = nullptr;
    nur_speichern.richtung = nullptr;
    kontoauszug::importiere_text(conn, mt940(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &s,
                                 nur_speichern);
    // Marks every booking by hand; OR IGNORE passes over one that is already marked.
    conn.execute("INSERT OR IGNORE INTO auszug_nacharbeit (buchung_id) SELECT id FROM buchungen");
    conn.commit();
    ASSERT_EQ(zahlungen(conn).size(), 0u);
  }
  auto conn = db::connect(s.db_path());
  // Counts the bookings worked through, not the payments found, so the donation is included: 151.
  EXPECT_EQ(kontoauszug::nacharbeit_nachholen(conn, s, standard()), RECHNUNGEN + 1);
  EXPECT_EQ(zahlungen(conn).size(), static_cast<std::size_t>(RECHNUNGEN));
  // The first call used up the marks, so a second finds nothing to do.
  EXPECT_EQ(kontoauszug::nacharbeit_nachholen(conn, s, standard()), 0) << "done once";
  // What the matching set is in each invoice's sidecar, as after a change on
  // the page: a rebuild from the store keeps the paid state.
  int bezahlt = 0;
  for (const auto& z : conn.query("SELECT stored_path, workflow_status FROM documents")) {
    const auto md = util::try_read_file(filing::sidecar_pfade(s, z[0].as_text()).first);
    ASSERT_TRUE(md) << z[0].as_text();
    EXPECT_EQ(sidecar::parse_frontmatter(*md).value("bearbeitung", ""), z[1].as_text()) << z[0].as_text();
    bezahlt += z[1].as_text() == "PAID";
  }
  EXPECT_EQ(bezahlt, RECHNUNGEN);
}

TEST_F(NacharbeitTest, AStatementImportRolledBackLeavesTheSidecarsAsTheyWere) {
  const auto s = kopie("zurueck");
  auto conn = db::connect(s.db_path());
  std::vector<std::int64_t> ids;
  for (const auto& z : conn.query("SELECT id FROM documents ORDER BY id")) ids.push_back(z[0].as_int());
  // Puts every sidecar on disk first, so that the comparisons below have real contents to work on.
  sidecar::update_sidecars(conn, s, ids);
  auto beiblaetter = [&] {
    std::map<std::string, std::string> out;
    for (const auto& z : conn.query("SELECT stored_path FROM documents"))
      out[z[0].as_text()] = util::try_read_file(filing::sidecar_pfade(s, z[0].as_text()).first).value_or("fehlt");
    return out;
  };
  const auto vorher = beiblaetter();
  ASSERT_EQ(vorher.size(), static_cast<std::size_t>(RECHNUNGEN));

  // the caller's transaction around the import fails after matching ran in it
  conn.begin();
  kontoauszug::importiere_text(conn, mt940(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &s, standard());
  ASSERT_EQ(zahlungen(conn).size(), static_cast<std::size_t>(RECHNUNGEN));
  // A rollback cannot take back a written file, so the sidecars must wait for the commit although
  // the payments are already visible on this connection.
  EXPECT_EQ(beiblaetter(), vorher) << "written before the commit";
  conn.rollback();
  EXPECT_EQ(zahlungen(conn).size(), 0u);
  EXPECT_EQ(beiblaetter(), vorher);

  // the same import committed: every invoice's sidecar says paid
  kontoauszug::importiere_text(conn, mt940(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, &s, standard());
  int bezahlt = 0;
  // Read straight after the import returns, so with no transaction of the caller around it the
  // import itself has to bring the sidecars up to date.
  for (const auto& [pfad, md] : beiblaetter()) bezahlt += sidecar::parse_frontmatter(md).value("bearbeitung", "") == "PAID";
  EXPECT_EQ(bezahlt, RECHNUNGEN);
}

}  // namespace
}  // namespace fendrel::auszugsschritte
