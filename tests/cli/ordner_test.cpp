// The `ordner` verbs, run as the real program on a configured data folder
// with three documents in the store's root.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::test::cli {
namespace {

// Creates three small documents and their database rows, then drives the folder verbs through the
// real program and compares exit codes, printed lines, stored paths and files. Most checks are
// tables of steps handed to pruefen, which runs them in order on the same data folder, so a step
// builds on what earlier ones left behind. The set-up has to migrate the database before it
// registers documents, and their numbers 1 to 3 follow the order of the names. The last test does
// without the fixture, because it needs a folder with no configuration.
class Ordner : public ::testing::Test {
 public:
  Ordner() {
    data = umgebung.home / "daten";
    ::setenv("FENDREL_DATA_DIR", data.c_str(), 1);
    einrichten(data, "http://127.0.0.1:9");
    auto c = db::connect(data / "database" / "fendrel.sqlite");
    fendrel::migrationsdienste::migrate(c);
    for (const char* n : {"a.pdf", "b.pdf", "c.pdf"}) {
      util::write_atomic(data / "dokumente" / n, std::string("%PDF ") + n);
      // The stored path is relative to the data folder, in the same form that folder_of returns
      // later.
      db::register_document(c, n, n, std::string("dokumente/") + n, std::string("/q/") + n, 8, "2025-01-01T00:00:00");
      c.commit();
    }
  }
  // The variable belongs to the whole test process and would otherwise still point later tests at
  // this folder.
  ~Ordner() override { ::unsetenv("FENDREL_DATA_DIR"); }
  // Returns the full stored path including the file name, as in dokumente/a.pdf. The read-only
  // connection keeps a check from changing what it checks.
  std::string folder_of(int id) {
    auto c = db::connect_readonly(data / "database" / "fendrel.sqlite");
    return c.scalar("SELECT stored_path FROM documents WHERE id = ?", {id}).as_text();
  }
  Umgebung umgebung;
  fs::path data;
};

// One call of the program with the exit code and the output it must give.
struct Schritt {
  std::vector<std::string> args;
  int rc;
  std::vector<std::string> zeilen;  // lines the output must contain, in this order
};

// Runs the steps one after the other and goes on after a failed one, so a single early failure can
// make later steps fail too.
void pruefen(const std::vector<Schritt>& schritte) {
  for (const auto& s : schritte) {
    auto r = fendrel_cli(s.args);
    std::string aufruf;
    for (const auto& a : s.args) aufruf += a + " ";
    EXPECT_EQ(r.returncode, s.rc) << aufruf << "\n" << r.stdout_text << r.stderr_text;
    // The search for each line starts behind the previous match. Two expected lines printed in the
    // wrong order therefore fail, even though both are there.
    std::size_t ab = 0;
    for (const auto& z : s.zeilen) {
      auto i = r.stdout_text.find(z, ab);
      EXPECT_NE(i, std::string::npos) << aufruf << "\nfehlt: " << z << "\nin:\n" << r.stdout_text;
      // After a miss the position stays put, so the remaining lines are still looked for from the
      // last match.
      if (i != std::string::npos) ab = i + z.size();
    }
  }
}

TEST_F(Ordner, TreeFoldersAndMovesWithTheirTextsAndExitCodes) {
  const std::string store = (data / "dokumente").string();
  // The counts follow the moves: with documents 1 and 2 in the new folder it shows 2, while the
  // root still shows 3 because it counts the whole tree. An empty folder shows a dot. If at least
  // one document in a call is known the exit code is 0; with 98 and 99 both unknown it is 5.
  pruefen({
      {{"ordner", "liste"}, 0, {"    3  Alle Belege\n", "\nDokumentordner: " + store}},
      {{"ordner", "anlegen", "Steuerberater 2025/Q1"}, 0, {"✓ Ordner angelegt: Steuerberater 2025/Q1\n"}},
      {{"ordner", "anlegen", "/"}, 2, {"Kein Ordnername angegeben.\n"}},
      {{"ordner", "anlegen", "../.."}, 2, {"Kein gültiger Ordnername: „..“ führt aus dem Dokumentordner hinaus.\n"}},
      {{"ordner", "anlegen", "../x"}, 2, {"Kein gültiger Ordnername: „..“ führt aus dem Dokumentordner hinaus.\n"}},
      {{"ordner", "liste"}, 0, {"    3  Alle Belege\n", "    ·    Steuerberater 2025\n", "    ·      Q1\n"}},
      {{"ordner", "verschieben", "Steuerberater 2025", "1", "2"}, 0,
       {"✓ 2 Belege verschoben nach „Steuerberater 2025“\n"}},
      {{"ordner", "verschieben", "Steuerberater 2025/", "2"}, 0,
       {"✓ 0 Belege verschoben nach „Steuerberater 2025“\n", "  1 Beleg lag schon dort.\n"}},
      {{"ordner", "liste"}, 0, {"    3  Alle Belege\n", "    2    Steuerberater 2025\n", "    ·      Q1\n"}},
      {{"--json", "ordner", "liste"}, 0,
       {R"("pfad": "")", R"("gesamt": 3)", R"("pfad": "Steuerberater 2025")", R"("anzahl": 2)"}},
      // The root is named in the sentence; an unknown identifier is an error line, not a failure.
      {{"ordner", "verschieben", "", "1", "99"}, 0, {"✓ 1 Beleg verschoben nach „Alle Belege“\n", "  ! #99: "}},
      {{"ordner", "verschieben", "Steuerberater 2025", "98", "99"}, 5, {"✓ 0 Belege verschoben", "  ! #98: ", "  ! #99: "}},
      // A step up or a path from the root is refused, never shortened into another folder of the store.
      {{"ordner", "verschieben", "..", "1"}, 2, {"Kein gültiger Ordnername: „..“ führt aus dem Dokumentordner hinaus.\n"}},
      {{"ordner", "verschieben", "../../x", "1"}, 2,
       {"Kein gültiger Ordnername: „..“ führt aus dem Dokumentordner hinaus.\n"}},
      {{"ordner", "verschieben", "x/ .. /y", "1"}, 2,
       {"Kein gültiger Ordnername: „..“ führt aus dem Dokumentordner hinaus.\n"}},
      {{"ordner", "verschieben", "/x", "1"}, 2, {"Kein gültiger Ordnername: „/x“ beginnt beim Wurzelverzeichnis."}},
      {{"ordner", "anlegen", "/etc/x"}, 2, {"Kein gültiger Ordnername: „/etc/x“ beginnt beim Wurzelverzeichnis."}},
      {{"ordner", "anlegen", " //etc"}, 2, {"Kein gültiger Ordnername: „//etc“ beginnt beim Wurzelverzeichnis."}},
  });
  // A refused name must not leave a folder behind either, for instance x as what remains of ../x.
  for (const char* nie : {"x", "y", "etc"}) EXPECT_FALSE(fs::exists(data / "dokumente" / nie)) << nie;
  // Document 1 was moved out and then back to the root by the step with the empty name; document 2
  // stayed in the folder.
  EXPECT_EQ(folder_of(1), "dokumente/a.pdf");
  EXPECT_EQ(folder_of(2), "dokumente/Steuerberater 2025/b.pdf");
  EXPECT_TRUE(fs::is_regular_file(data / "dokumente" / "Steuerberater 2025" / "b.pdf"));
}

TEST_F(Ordner, SchemePlanIsOnlyAPreviewUntilCarriedOut) {
  // Documents moved by hand stay where they are: only c.pdf is planned.
  pruefen({{{"ordner", "verschieben", "Privat", "1", "2"}, 0, {"✓ 2 Belege verschoben"}}});
  // Read after the move, so that the later comparison covers only what the sorting calls do to the
  // file.
  const auto nach_verschieben = util::read_file(data / "config.toml");
  auto plan = fendrel_cli({"--json", "ordner", "einsortieren", "--ausfuehren"});
  ASSERT_EQ(plan.returncode, 0) << plan.stderr_text;
  auto j = util::loads(plan.stdout_text);
  ASSERT_EQ(j.size(), 1u) << plan.stdout_text;
  EXPECT_EQ(j[0]["id"], 3);
  EXPECT_EQ(j[0]["datei"], "c.pdf");
  EXPECT_EQ(j[0]["von"], "(Wurzel)");
  // Taken from the plan instead of being written out, so the preview text and the final location
  // are both measured against the same target.
  const std::string ziel = j[0]["nach"].get<std::string>();
  EXPECT_EQ(folder_of(3), "dokumente/c.pdf");  // JSON moves nothing, also with --ausfuehren

  // Exit code 0 means there is something to move, 4 that nothing is left to do.
  pruefen({
      {{"ordner", "einsortieren"}, 0,
       {"Schema: standard → Beispiel: ", "1 Änderung", "c.pdf", "(Wurzel)", ziel,
        "\nNichts verschoben. Mit  --ausfuehren  wird es ernst.\n"}},
      // A template scheme leaves documents without recognised fields alone.
      {{"ordner", "einsortieren", "--schema", "{jahr}/{typ}"}, 4,
       {"Schema: {jahr}/{typ} → Beispiel: ", "Alles liegt schon richtig. ✓\n"}},
  });
  EXPECT_EQ(util::read_file(data / "config.toml"), nach_verschieben);  // a scheme only tried is not saved
  EXPECT_EQ(folder_of(3), "dokumente/c.pdf");
  // The second call finds an empty plan, which shows that sorting twice moves nothing again.
  pruefen({
      {{"ordner", "einsortieren", "--ausfuehren"}, 0, {"✓ 1 Beleg einsortiert.\n"}},
      {{"ordner", "einsortieren"}, 4, {"Alles liegt schon richtig. ✓\n"}},
  });
  EXPECT_NE(folder_of(3), "dokumente/c.pdf");
  EXPECT_EQ(fs::path(folder_of(3)).parent_path(), fs::path("dokumente") / ziel);

  // With recognised fields the template scheme plans c.pdf anew; carried
  // out, the scheme is saved first.
  {
    // The type and the date supply the values for {typ} and {jahr}; without them the same template
    // planned nothing above.
    auto c = db::connect(data / "database" / "fendrel.sqlite");
    models::Extraction e;
    e.document_type = models::DocumentType::INCOMING_INVOICE;
    e.document_date = models::parse_iso_date("2024-03-05");
    db::save_extraction(c, 3, e, models::ValidationReport{"OK", {}});
    c.commit();
  }
  pruefen({{{"ordner", "einsortieren", "--schema", "{jahr}/{typ}", "--ausfuehren"}, 0,
            {"Schema: {jahr}/{typ} → Beispiel: ", "1 Änderung", "✓ 1 Beleg einsortiert.\n"}}});
  EXPECT_EQ(config::load_settings(data).storage.scheme(), "{jahr}/{typ}");
  // The year comes from the document date 2024-03-05. Searching backwards from position 0 matches
  // only at the start of the path.
  EXPECT_EQ(folder_of(3).rfind("dokumente/2024/", 0), 0u) << folder_of(3);
}

// The system dialog is a program on the search path; fakes of zenity stand
// for a choice and a cancel.
TEST_F(Ordner, ChoosingAFolderInTheSystemDialog) {
  const auto bin = umgebung.home / "bin";
  fs::create_directories(bin);
  const auto quelle = umgebung.home / "Scans mit Leerzeichen";
  fs::create_directories(quelle);
  // Replaces the fake dialog with a new script body. The file needs the execute permission, and
  // its first line names the shell by full path, so it also runs when the search path holds
  // nothing but this folder.
  auto zenity = [&](const std::string& rumpf) {
    util::write_atomic(bin / "zenity", "#!/bin/sh\n" + rumpf + "\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
  };
  {
    // This folder is never created, so no dialog program can be found through the search path.
    Umgebungsvariable pfad("PATH", (umgebung.home / "leer").string());
    pruefen({{{"ordner", "waehlen"}, 3,
              {"kein Systemdialog verfügbar", "In der Web-Oberfläche unter /einrichtung lässt sich durchklicken.\n"}}});
  }
  Umgebungsvariable pfad("PATH", bin.string());
  zenity("exit 1");
  pruefen({{{"ordner", "waehlen"}, 4, {"Abgebrochen.\n"}}});
  zenity("echo '" + quelle.string() + "'");
  // The chosen path contains blanks and must arrive in one piece. After all three picks the inbox
  // holds a single entry, and the backup target is kept in its own setting.
  pruefen({
      {{"ordner", "waehlen", "--ziel", "sonstwo"}, 0, {"✓ Übernommen: " + quelle.string() + "\n"}},
      {{"ordner", "waehlen"}, 0, {"✓ Übernommen: " + quelle.string() + "\n"}},
      {{"ordner", "waehlen", "--ziel", "backup"}, 0, {"✓ Übernommen: " + quelle.string() + "\n"}},
  });
  auto s = config::load_settings(data);
  EXPECT_EQ(s.paths.inbox(), std::vector<std::string>{quelle.string()});  // added once
  EXPECT_EQ(s.backup.target_dir(), quelle.string());
}

// Without config.toml every verb but `waehlen` says how to set one up.
TEST(OrdnerOhneKonfiguration, NeedsTheSetUp) {
  Umgebung umgebung;
  // The first entry spells out its type so that the type of the list can be deduced. Each entry is
  // copied, because the loop puts more arguments in front.
  for (std::vector<std::string> args : {std::vector<std::string>{"ordner", "liste"},
                                        {"ordner", "anlegen", "x"},
                                        {"ordner", "verschieben", "x", "1"},
                                        {"ordner", "einsortieren"}}) {
    // The global option goes before the verb, which moves the second word of the verb to args[3],
    // the one named on failure.
    args.insert(args.begin(), {"--data-dir", (umgebung.home / "neu").string()});
    auto r = fendrel_cli(args);
    EXPECT_EQ(r.returncode, 3) << args[3];
    EXPECT_EQ(r.stdout_text.rfind("Noch keine Konfiguration gefunden.", 0), 0u) << r.stdout_text;
  }
}

}  // namespace
}  // namespace fendrel::test::cli
