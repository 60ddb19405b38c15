// The command line, run as the real program in a child process.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/cli/main.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"
#include "cli/cli_hilfen.hpp"

namespace fs = std::filesystem;
using namespace fendrel;
using namespace fendrel::test::cli;

namespace {

void modelle(test::FakeOllama& fake) {
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
}

}  // namespace

TEST(CliPlural, SingularOnlyForOne) {
  EXPECT_EQ(cli::plural(1, "Dokument", "Dokumente"), "1 Dokument");
  for (int n : {0, 2, -1}) EXPECT_EQ(cli::plural(n, "Dokument", "Dokumente"), std::to_string(n) + " Dokumente");
}

TEST(Cli, VersionNeedsNoDataFolder) {
  Umgebung u;
  auto r = fendrel_cli({"--data-dir", (u.home / "gibt-es-nicht").string(), "--version"});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_text.rfind("fendrel ", 0), 0u) << r.stdout_text;
  EXPECT_FALSE(fs::exists(u.home / "gibt-es-nicht"));
}

// Wrong arguments over the verbs: each ends with 2 and a German sentence
// before anything runs, and under --json standard output is one JSON
// document carrying that status.
TEST(Cli, UsageErrorsEndWithTwoInGermanAndAsJson) {
  Umgebung u;
  auto dd = (u.home / "daten").string();
  struct Fall {
    std::vector<std::string> args;
    std::string satz;  // a part of the German sentence on standard error
  };
  const std::vector<Fall> faelle = {
      {{"status", "--jason"}, "Unerwartete Angabe: --jason"},  // an option no level knows
      {{"gibtsnicht"}, "Unbekannter Befehl: gibtsnicht"},
      {{"show", "abc"}, "Ungültiger Wert für DOCUMENT_ID: abc"},
      {{}, "Kein Befehl angegeben."},  // global options without a verb
      {{"web", "--port", "70000"}, "Ein Port ist eine Zahl von 1 bis 65535"},
      {{"web", "--port", "0"}, "Ein Port ist eine Zahl von 1 bis 65535"},
      {{"autostart", "install", "--port", "70000"}, "Ein Port ist eine Zahl von 1 bis 65535"},
      {{"report", "--month", "2026-13"}, "Ein Monat steht als JJJJ-MM"},
      {{"export", "--month", "2026-99"}, "Ein Monat steht als JJJJ-MM"},
      {{"email", "--month", "2026-99"}, "Ein Monat steht als JJJJ-MM"},
      {{"report", "--quarter", "2026-Q5"}, "Ein Quartal steht als JJJJ-Qn"},
      {{"process", "--limit", "0"}, "ganze Zahl ab 1"},
      {{"ordner"}, "Bitte einen Befehl von „fendrel ordner“ angeben."},
      {{"postfach"}, "Bitte einen Befehl von „fendrel postfach“ angeben."},
      {{"ordner", "anlegen"}, "Pflichtangabe fehlt: PFAD"},
      // an unknown option is named as such, also where a required argument is missing as well
      {{"ordner", "anlegen", "--tief"}, "Unbekannte Option: --tief"},
      {{"show", "--alles"}, "Unbekannte Option: --alles"},
      {{"postfach", "passwort", "--datei", "--stumm"}, "Unbekannte Option: --stumm"},
      {{"ordner", "verschieben", "Ziel", "--hart"}, "Unbekannte Option: --hart"},
      {{"status", "1", "offen", "zuviel"}, "Unerwartete Angabe: zuviel"},
      {{"ask", "  "}, "Die Frage ist leer."},
  };
  for (const auto& f : faelle) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--data-dir", dd};
      if (json) args.push_back("--json");
      args.insert(args.end(), f.args.begin(), f.args.end());
      auto r = fendrel_cli(args);
      const std::string was = (f.args.empty() ? std::string("(kein Befehl)") : f.args.front()) + (json ? " --json" : "");
      EXPECT_EQ(r.returncode, 2) << was << "\n" << r.stdout_text << r.stderr_text;
      EXPECT_NE(r.stderr_text.find(f.satz), std::string::npos) << was << "\n" << r.stderr_text;
      for (const char* englisch : {"expected", "Could not", "required", "Options", "Subcommand", "subcommand"})
        EXPECT_EQ(r.stderr_text.find(englisch), std::string::npos) << was << "\n" << r.stderr_text;
      if (!json) continue;
      util::Json doc;
      ASSERT_NO_THROW(doc = util::Json::parse(r.stdout_text)) << was << "\n" << r.stdout_text;
      EXPECT_EQ(doc["status"], 2) << was;
      EXPECT_TRUE(doc["fehler"].is_string()) << was << " " << doc.dump();
    }
  }
  EXPECT_FALSE(fs::exists(dd));  // no refusal created the data folder
}

// A check and a refusal on a data folder that is not there say so and
// leave it missing: no folder, no log, no password file.
TEST(Cli, ACheckOrARefusalOnAMissingDataFolderCreatesNothing) {
  Umgebung u;
  const auto dd = (u.home / "nicht-eingehaengt" / "daten").string();
  struct Fall {
    std::vector<std::string> args;
    int status;
    std::string satz;
  };
  const std::vector<Fall> faelle = {
      {{"doctor", "--no-roundtrip"}, 3, "✗ datenordner: fehlt: " + dd},
      {{"passwort", "--entfernen"}, 4, "Es ist kein Zugangspasswort gesetzt, es gibt keinen Passwortschutz aufzuheben."},
  };
  for (const auto& f : faelle) {
    std::vector<std::string> args = {"--data-dir", dd};
    args.insert(args.end(), f.args.begin(), f.args.end());
    auto r = fendrel_cli(args);
    EXPECT_EQ(r.returncode, f.status) << f.args.front() << "\n" << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find(f.satz), std::string::npos) << f.args.front() << "\n" << r.stdout_text;
    EXPECT_FALSE(fs::exists(u.home / "nicht-eingehaengt")) << f.args.front();
  }
}

// A refused call changes nothing in the data folder, byte for byte: one
// never set up stays without config.toml (so the page still opens the
// set-up) and without the standard folders.
TEST(Cli, ARefusalLeavesTheDataFolderAsItWas) {
  Umgebung u;
  const auto ohne_dialog = u.home / "leer";
  const auto mit_abbruch = u.home / "bin";
  fs::create_directories(ohne_dialog);
  fs::create_directories(mit_abbruch);
  util::write_atomic(mit_abbruch / "zenity", "#!/bin/sh\nexit 1\n");
  fs::permissions(mit_abbruch / "zenity", fs::perms::owner_all);
  enum class Ordner { fehlt, nie_eingerichtet, eingerichtet };
  struct Fall {
    Ordner ordner;
    std::vector<std::string> args;
    fs::path pfad;  // PATH of the call, for the system dialog
    int status;
    std::string satz;
  };
  const std::string freigabe_aus = "Die Freigabe im Heimnetz ist nicht eingeschaltet.";
  const std::string ohne_passwort = "Zuerst ein Passwort setzen:  fendrel passwort";
  const std::string kein_dialog = "kein Systemdialog verfügbar";
  const std::vector<Fall> faelle = {
      {Ordner::fehlt, {"heimnetz", "--aus"}, ohne_dialog, 4, freigabe_aus},
      {Ordner::nie_eingerichtet, {"heimnetz", "--aus"}, ohne_dialog, 4, freigabe_aus},
      {Ordner::eingerichtet, {"heimnetz", "--aus"}, ohne_dialog, 4, freigabe_aus},
      {Ordner::fehlt, {"heimnetz"}, ohne_dialog, 3, ohne_passwort},
      {Ordner::nie_eingerichtet, {"heimnetz"}, ohne_dialog, 3, ohne_passwort},
      {Ordner::eingerichtet, {"heimnetz"}, ohne_dialog, 3, ohne_passwort},
      {Ordner::fehlt, {"ordner", "waehlen"}, ohne_dialog, 3, kein_dialog},
      {Ordner::nie_eingerichtet, {"ordner", "waehlen"}, ohne_dialog, 3, kein_dialog},
      {Ordner::eingerichtet, {"ordner", "waehlen", "--ziel", "backup"}, ohne_dialog, 3, kein_dialog},
      {Ordner::nie_eingerichtet, {"ordner", "waehlen"}, mit_abbruch, 4, "Abgebrochen."},
      {Ordner::eingerichtet, {"ordner", "waehlen"}, mit_abbruch, 4, "Abgebrochen."},
  };
  int nr = 0;
  for (const auto& f : faelle) {
    const auto dd = u.home / ("daten-" + std::to_string(++nr));
    if (f.ordner == Ordner::nie_eingerichtet) fs::create_directories(dd);
    if (f.ordner == Ordner::eingerichtet) einrichten(dd, "http://127.0.0.1:9");
    const auto vorher = ordnerstand(dd);
    std::vector<std::string> argv = {programm(), "--data-dir", dd.string()};
    argv.insert(argv.end(), f.args.begin(), f.args.end());
    auto r = prozess::ausfuehren(argv, {std::chrono::minutes(1), prozess::Ausgabe::erfassen,
                                        prozess::Ausgabe::erfassen, std::nullopt, {"PATH=" + f.pfad.string()}});
    const auto was = "#" + std::to_string(nr) + " " + f.args.front() + (f.args.size() > 1 ? " " + f.args[1] : "");
    EXPECT_EQ(r.returncode, f.status) << was << "\n" << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find(f.satz), std::string::npos) << was << "\n" << r.stdout_text;
    const auto nachher = ordnerstand(dd);
    EXPECT_EQ(unterschiede(vorher, nachher), std::vector<std::string>{}) << was;
    if (f.ordner != Ordner::eingerichtet) EXPECT_FALSE(config::config_exists(dd)) << was;
  }
}

// Verbs that end without a failure of their own answer by the kind of what
// happened: a missing set-up is 3, nothing found 4, as for every verb.
TEST(Cli, NothingFoundAndAMissingSetUpHaveTheirOwnExitCodes) {
  Umgebung u;
  const auto dd = u.home / "daten";
  einrichten(dd, "http://127.0.0.1:9");
  struct Fall {
    std::vector<std::string> args;
    int status;
    std::string satz;
  };
  const std::vector<Fall> faelle = {
      {{"postfach", "sync"}, 3, "Noch kein Postfach eingerichtet."},
      {{"--json", "postfach", "sync"}, 3, "Noch kein Postfach eingerichtet."},
      {{"export"}, 4, "Keine Belege für diesen Zeitraum gefunden."},
      {{"export", "--month", "2026-02"}, 4, "Keine Belege für diesen Zeitraum gefunden."},
  };
  for (const auto& f : faelle) {
    std::vector<std::string> args = {"--data-dir", dd.string()};
    args.insert(args.end(), f.args.begin(), f.args.end());
    auto r = fendrel_cli(args);
    std::string was;
    for (const auto& a : f.args) was += a + " ";
    EXPECT_EQ(r.returncode, f.status) << was << "\n" << r.stdout_text << r.stderr_text;
    EXPECT_NE((r.stdout_text + r.stderr_text).find(f.satz), std::string::npos) << was << "\n" << r.stdout_text;
  }
}

// A database of an older schema is backed up as it stands before the steps
// of the upgrade run: the first verb that opens it leaves one backup at the
// old schema, later calls and a new database none.
TEST(Cli, AnUpgradeBacksUpTheOlderDatabaseFirst) {
  Umgebung u;
  const auto alt = u.home / "alt";
  einrichten(alt, "http://127.0.0.1:9");
  const int alte_fassung = db::schema_version() - 3;
  {
    auto conn = db::connect(config::load_settings(alt));
    migrationsdienste::migrate(conn, alte_fassung);
  }
  const auto neu = u.home / "neu";
  einrichten(neu, "http://127.0.0.1:9");
  auto sicherungen = [](const fs::path& dd) {
    std::vector<fs::path> ordner;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config::load_settings(dd).backups_dir(), ec))
      if (e.is_directory() && e.path().filename().string().rfind("fendrel-backup-", 0) == 0) ordner.push_back(e.path());
    return ordner;
  };
  for (int aufruf = 1; aufruf <= 2; ++aufruf) {
    for (const auto& dd : {alt, neu}) {
      auto r = fendrel_cli({"--data-dir", dd.string(), "status"});
      ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
    }
    const auto liste = sicherungen(alt);
    ASSERT_EQ(liste.size(), 1u) << "call " << aufruf;
    auto manifest = util::Json::parse(util::read_file(liste[0] / "manifest.json"));
    EXPECT_EQ(manifest["schema_version"], alte_fassung);
    EXPECT_EQ(db::connect_readonly(liste[0] / "fendrel.sqlite").scalar("PRAGMA user_version").as_int(), alte_fassung);
    EXPECT_TRUE(sicherungen(neu).empty());
  }
  EXPECT_EQ(db::connect_readonly(alt / "database" / "fendrel.sqlite").scalar("PRAGMA user_version").as_int(),
            db::schema_version());
}

// End of input at a prompt stops the verb with the notice "Abgebrochen."
// and status 1; under --json the prompt stays off standard output, which
// carries one document with that status. No password, setting or archive is
// written.
TEST(Cli, EndOfInputAtAPromptStopsWithANoticeAndOne) {
  Umgebung u;
  const auto eingerichtet = u.home / "eingerichtet";
  einrichten(eingerichtet, "http://127.0.0.1:9");
  const auto leer = u.home / "leer";
  struct Fall {
    fs::path dd;
    std::vector<std::string> args;
    std::string eingabe;
    int status;
  };
  const std::vector<Fall> faelle = {
      {leer, {"passwort"}, "", 1},
      {leer, {"passwort"}, "Sonnenblume 42\n", 1},  // the repetition is missing
      {leer, {"init"}, "", 1},
      {leer, {"init"}, "~/Belege\n\n", 1},  // stopped in the middle of the wizard
      {eingerichtet, {"export", "--passwort"}, "", 1},
      {eingerichtet, {"export", "--passwort"}, "\n\n", 2},  // an empty password is a wrong answer, not an end
  };
  for (const auto& f : faelle) {
    for (bool json : {false, true}) {
      const auto vorher = ordnerstand(f.dd);
      std::vector<std::string> args = {"--data-dir", f.dd.string()};
      if (json) args.push_back("--json");
      args.insert(args.end(), f.args.begin(), f.args.end());
      auto r = fendrel_mit_eingabe(args, f.eingabe);
      const auto was = f.args.front() + " " + std::to_string(f.eingabe.size()) + (json ? " --json" : "");
      EXPECT_EQ(r.returncode, f.status) << was << "\n" << r.stdout_text << r.stderr_text;
      if (f.status == 1) EXPECT_NE(r.stderr_text.find("Abgebrochen."), std::string::npos) << was << r.stderr_text;
      auto neu = unterschiede(vorher, ordnerstand(f.dd));
      // opening the set-up folder may start its log and database, nothing else
      std::erase_if(neu, [](const std::string& p) { return p.rfind("logs", 0) == 0 || p.rfind("database", 0) == 0; });
      EXPECT_EQ(neu, std::vector<std::string>{}) << was;
      if (!json) continue;
      util::Json doc;
      ASSERT_NO_THROW(doc = util::Json::parse(r.stdout_text)) << was << "\n" << r.stdout_text;
      EXPECT_EQ(doc["status"], f.status) << was;
      if (f.status == 1) EXPECT_EQ(doc["fehler"], "Abgebrochen.") << was;
    }
  }
}

// An unknown verb is named in German with the nearest verb; the help speaks German.
TEST(Cli, UnknownVerbAndHelpInGerman) {
  Umgebung u;
  auto dd = (u.home / "daten").string();
  struct Fall {
    std::string wort, vorschlag;
  };
  for (const auto& f : std::vector<Fall>{{"proces", "process"}, {"stauts", "status"}, {"reviw", "review"},
                                         {"xyzzyabc", ""}}) {
    auto r = fendrel_cli({"--data-dir", dd, f.wort});
    EXPECT_EQ(r.returncode, 2) << f.wort;
    EXPECT_NE(r.stderr_text.find("Unbekannter Befehl: " + f.wort), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("subcommand"), std::string::npos) << r.stderr_text;
    if (!f.vorschlag.empty())
      EXPECT_NE(r.stderr_text.find("Meinten Sie:  fendrel " + f.vorschlag + "\n"), std::string::npos) << r.stderr_text;
    else
      EXPECT_EQ(r.stderr_text.find("Meinten Sie"), std::string::npos) << r.stderr_text;
  }
  // A hidden verb is never suggested.
  auto r = fendrel_cli({"--data-dir", dd, "sca"});
  EXPECT_EQ(r.stderr_text.find("fendrel scan"), std::string::npos) << r.stderr_text;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"show", "--help"}}) {
    auto h = fendrel_cli(args);
    EXPECT_EQ(h.returncode, 0);
    for (const char* englisch : {"Usage", "Options", "REQUIRED", "POSITIONALS", "SUBCOMMAND"})
      EXPECT_EQ(h.stdout_text.find(englisch), std::string::npos) << englisch << "\n" << h.stdout_text;
    EXPECT_NE(h.stdout_text.find("Aufruf"), std::string::npos) << h.stdout_text;
  }
  // The command list shows each verb with its help line, word for word.
  const auto liste = fendrel_cli({"--help"}).stdout_text;
  for (const char* zeile : {"Einrichtungs-Wizard: Ordner, Modell, Backup, Dauerbetrieb.",
                            "Prüft Tesseract, Sprachpakete, Ollama, Modelle und den Datenordner.",
                            "Papierkorb anzeigen und verwalten.",
                            "Sicherung: Datenbank-Snapshot + Konfiguration + Manifest.",
                            "Lokale Web-Oberfläche starten (nur 127.0.0.1).",
                            "Alle erkannten Felder eines Dokuments anzeigen."})
    EXPECT_NE(liste.find(zeile), std::string::npos) << zeile << "\n" << liste;
}

TEST(Cli, VerbWithoutConfigPrintsNoConfigAndCreatesNothing) {
  Umgebung u;
  fs::create_directories(u.home / "leer");
  for (const char* verb : {"status", "process", "review"}) {
    auto r = fendrel_cli({"--data-dir", (u.home / "leer").string(), verb});
    EXPECT_EQ(r.returncode, 3) << verb;
    EXPECT_EQ(r.stdout_text,
              "Noch keine Konfiguration gefunden.\nBitte zuerst einrichten:  fendrel init\n"
              "(oder die Web-Oberfläche starten:  fendrel web)\n");
  }
  EXPECT_TRUE(fs::is_empty(u.home / "leer"));
}

// A folder handed over is read at once; only a file still being written is
// waited for once instead of being put off silently, and those that still
// wait are counted; a file of a format intake does not read is named.
TEST(Cli, ProcessWaitsForFreshFilesAndNamesUnreadableOnes) {
  Umgebung u;
  test::FakeOllama fake;
  modelle(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  ::setenv("FENDREL_RUHEZEIT", "5", 1);
  // Copied just now and complete: taken without waiting out the settle time.
  auto kopiert = u.home / "kopiert";
  fs::create_directories(kopiert);
  test::pdf_mit_text(kopiert / "eben.pdf", {{"Rechnung Nr. 4", "Datum 02.02.2026", "Gesamt 59,50 EUR"}});
  auto r = fendrel_cli({"--data-dir", dd.string(), "process", kopiert.string()});
  EXPECT_TRUE(r.returncode == 0 || r.returncode == 5) << r.returncode << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Neu gefunden: 1 "), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("Warte auf"), std::string::npos) << r.stdout_text;

  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  ::setenv("FENDREL_RUHEZEIT", "1", 1);
  // Written to for the whole call: it waits once and is still counted.
  test::pdf_mit_text(quelle / "frisch.pdf", {{"Rechnung Nr. 5", "Datum 03.02.2026", "Gesamt 119,00 EUR"}});
  std::ofstream(quelle / "notiz.txt") << "Einkaufsliste";
  std::atomic<bool> fertig{false};
  std::thread schreiber([&] {
    std::ofstream o(quelle / "frisch.pdf", std::ios::app);
    while (!fertig) {
      o << "\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  r = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  fertig = true;
  schreiber.join();
  EXPECT_EQ(r.returncode, 4) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Warte auf 1 gerade kopierte Datei"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("1 Datei wird noch geschrieben; fendrel nimmt sie beim nächsten Lauf auf."),
            std::string::npos)
      << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("Nichts zu tun"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("1 Datei in einem Format, das fendrel nicht liest, bleibt unverändert am Ort: notiz.txt."),
            std::string::npos)
      << r.stdout_text;
  // Once it rests, the next call takes it in without waiting.
  fs::last_write_time(quelle / "frisch.pdf", fs::file_time_type::clock::now() - std::chrono::seconds(30));
  ::setenv("FENDREL_RUHEZEIT", "0", 1);
  r = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  EXPECT_TRUE(r.returncode == 0 || r.returncode == 5) << r.returncode << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Neu gefunden: 1 "), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("Warte auf"), std::string::npos) << r.stdout_text;
}

// The global options are taken after the verb as well as before it, by
// every verb and at every depth of the tree; after a lone "--" a word is a
// verb's value again.
TEST(Cli, GlobalOptionsAfterTheVerbCountAsBefore) {
  Umgebung u;
  const auto dd = u.home / "daten";
  auto r = fendrel_cli({"--data-dir", dd.string(), "init", "--yes"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  const auto vorne = fendrel_cli({"--data-dir", dd.string(), "--json", "status"});
  ASSERT_EQ(vorne.returncode, 0) << vorne.stderr_text;
  const auto soll = util::Json::parse(vorne.stdout_text);
  const std::vector<std::vector<std::string>> aufrufe = {
      {"--data-dir", dd.string(), "status", "--json"},
      {"status", "--data-dir", dd.string(), "--json"},
      {"status", "--json", "--data-dir=" + dd.string()},
      {"--json", "status", "--data-dir", dd.string(), "-v"},
  };
  for (const auto& a : aufrufe) {
    const auto r2 = fendrel_cli(a);
    std::string was;
    for (const auto& w : a) was += w + " ";
    ASSERT_EQ(r2.returncode, 0) << was << "\n" << r2.stdout_text << r2.stderr_text;
    util::Json ist;
    ASSERT_NO_THROW(ist = util::Json::parse(r2.stdout_text)) << was << "\n" << r2.stdout_text;
    EXPECT_EQ(ist["counts"], soll["counts"]) << was;
  }
  // a verb of a sub-application and a verb with its own options
  r = fendrel_cli({"ordner", "liste", "--data-dir", dd.string(), "--json"});
  EXPECT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_NO_THROW(util::Json::parse(r.stdout_text)) << r.stdout_text;
  r = fendrel_cli({"faellig", "--tage", "30", "--json", "--data-dir", dd.string()});
  EXPECT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(util::Json::parse(r.stdout_text), util::Json::array());
  // --json after the verb answers a refusal in JSON as well
  r = fendrel_cli({"show", "abc", "--json", "--data-dir", dd.string()});
  EXPECT_EQ(r.returncode, 2);
  EXPECT_EQ(util::Json::parse(r.stdout_text)["status"], 2) << r.stdout_text;
}

TEST(Cli, InitYesThenStatusJson) {
  Umgebung u;
  auto dd = u.home / "daten";
  ::setenv("FENDREL_DATA_DIR", dd.c_str(), 1);  // the folder of the variable counts as named
  auto r = fendrel_cli({"init", "--yes"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Konfiguration gespeichert: " + (dd / "config.toml").string()), std::string::npos);
  EXPECT_NE(r.stdout_text.find("Nächster Schritt:  fendrel doctor"), std::string::npos);
  EXPECT_TRUE(fs::exists(dd / "config.toml"));

  // Without a source folder the check names the folder to make and the page
  // to choose it on, not the verb that has just run.
  r = fendrel_cli({"doctor", "--no-roundtrip"});
  EXPECT_NE(r.stdout_text.find("✗ quellordner: Keine Quellordner konfiguriert"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("→ Einen Ordner für Belege anlegen (zum Beispiel " + (u.home / "Belege").string() +
                               ") und ihn im Browser auf der Seite Einrichtung (/einrichtung) als Quellordner wählen"),
            std::string::npos)
      << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("fendrel init"), std::string::npos) << r.stdout_text;

  r = fendrel_cli({"--json", "status"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  auto j = util::Json::parse(r.stdout_text);
  EXPECT_EQ(j["counts"]["TOTAL"], 0);
  EXPECT_TRUE(j["last_job"].is_null());

  // Unknown documents: status 4 with the sentence.
  r = fendrel_cli({"show", "77"});
  EXPECT_EQ(r.returncode, 4);
  EXPECT_EQ(r.stdout_text, "Dokument #77 nicht gefunden.\n");
  r = fendrel_cli({"review"});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_text, "Keine Dokumente zur Prüfung. ✓\n");
  ::unsetenv("FENDREL_DATA_DIR");
}

TEST(Cli, ProcessRunsThenHasNothingToDo) {
  Umgebung u;
  test::FakeOllama fake;
  modelle(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  beleg(quelle / "rechnung.pdf", {{"Rechnung Nr. 4711", "Datum 03.02.2026", "Gesamt 119,00 EUR"}});

  auto r = fendrel_cli({"--data-dir", dd.string(), "--json", "process", quelle.string()});
  ASSERT_TRUE(r.returncode == 0 || r.returncode == 5) << r.returncode << r.stdout_text << r.stderr_text;
  auto j = util::Json::parse(r.stdout_text);
  EXPECT_EQ(j["scanned_new"], 1);
  EXPECT_EQ(j["processed"].get<int>() + j["needs_review"].get<int>() + j["failed"].get<int>(), 1);

  r = fendrel_cli({"--data-dir", dd.string(), "--json", "status"});
  auto s = util::Json::parse(r.stdout_text);
  EXPECT_EQ(s["counts"]["TOTAL"], 1);
  EXPECT_EQ(s["last_job"]["kind"], "process");
  EXPECT_EQ(s["last_job"]["trigger"], "cli");
  EXPECT_EQ(s["last_job"]["status"], "DONE");

  r = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  EXPECT_EQ(r.returncode, 4) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Nichts zu tun, keine neuen oder offenen Dokumente."), std::string::npos);
}

// A run writes the database, its write-ahead files, the store, sidecars,
// recognised texts and logs: none of it is for other accounts of the
// computer, and a data folder made open before is closed at the start.
TEST(Cli, EverythingARunWritesIsTheOwnersAlone) {
  Umgebung u;
  test::FakeOllama fake;
  modelle(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  fs::permissions(dd, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  beleg(quelle / "rechnung.pdf", {{"Rechnung Nr. 4711", "Datum 03.02.2026", "Gesamt 119,00 EUR"}});

  auto r = fendrel_cli({"--data-dir", dd.string(), "--json", "process", quelle.string()});
  ASSERT_TRUE(r.returncode == 0 || r.returncode == 5) << r.returncode << r.stdout_text << r.stderr_text;
  const auto fremde = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(dd).permissions() & fremde, fs::perms::none);
  int dateien = 0;
  std::set<std::string> endungen;
  for (const auto& e : fs::recursive_directory_iterator(dd)) {
    if (e.is_symlink()) continue;
    if (e.is_regular_file()) {
      ++dateien;
      endungen.insert(e.path().extension().string());
    }
    EXPECT_EQ(e.status().permissions() & fremde, fs::perms::none) << e.path();
  }
  EXPECT_GE(dateien, 4);
  for (const char* e : {".sqlite", ".log", ".toml"}) EXPECT_TRUE(endungen.count(e)) << e << " " << util::Json(std::vector<std::string>(endungen.begin(), endungen.end())).dump();
}

// A data folder on a medium mounted read-only: the server does not start,
// and says so in one German sentence with what to do.
TEST(Cli, ReadOnlyDataFolderStopsTheServerWithASentence) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  Umgebung u;
  auto dd = u.home / "daten";
  fs::create_directories(dd);
  if (prozess::ausfuehren({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", dd.string()}).returncode != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  struct Aushaengen {
    fs::path p;
    ~Aushaengen() { prozess::ausfuehren({"umount", "-l", p.string()}); }
  } aushaengen{dd};
  einrichten(dd, "http://127.0.0.1:9");
  ASSERT_EQ(prozess::ausfuehren({"mount", "-o", "remount,ro", dd.string()}).returncode, 0);
  auto r = prozess::ausfuehren({programm(), "--data-dir", dd.string(), "web", "--no-open", "--port", "8123"},
                               {std::chrono::seconds(60), prozess::Ausgabe::erfassen, prozess::Ausgabe::erfassen,
                                std::nullopt});
  EXPECT_NE(r.returncode, 0);
  const auto text = r.stdout_text + r.stderr_text;
  EXPECT_NE(text.find("fendrel kann im Datenordner " + dd.string() +
                      " nicht schreiben (der Datenträger ist schreibgeschützt) und startet deshalb nicht."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("filesystem error"), std::string::npos) << text;
  EXPECT_EQ(text.find("Read-only"), std::string::npos) << text;
}

TEST(Cli, ProcessWithoutModelServiceEndsWithThree) {
  Umgebung u;
  test::FakeOllama fake;
  fake.start();
  auto url = fake.base_url();
  fake.stop();  // nobody answers there now
  auto dd = u.home / "daten";
  einrichten(dd, url);
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  beleg(quelle / "beleg.pdf", {{"Quittung", "Summe 12,50 EUR"}});
  auto r = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  EXPECT_EQ(r.returncode, 3) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("LLM nicht verfügbar:"), std::string::npos);
}

// A second run on the same data folder is refused while the first works.
TEST(Cli, TwoProcessRunsOnOneFolderNeverOverlap) {
  Umgebung u;
  // Every model answer is held until the server stops.
  test::FakeOllama fake;
  for (const char* endpoint : {"generate", "chat"}) {
    test::FakeRule halten;
    halten.endpoint = endpoint;
    halten.delay_ms = 600000;
    fake.add_rule(halten);
  }
  modelle(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  beleg(quelle / "a.pdf", {{"Rechnung Nr. 4711", "Datum 03.02.2026", "Gesamt 119,00 EUR"}});

  auto erster = prozess::starten({programm(), "--data-dir", dd.string(), "process", quelle.string()});
  // The first run is inside its work once the model has been asked.
  auto gefragt = [&] { return !fake.requests("/api/generate").empty() || !fake.requests("/api/chat").empty(); };
  while (!gefragt() && !erster.abfragen()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(gefragt()) << "first run ended early: " << erster.warten();

  auto zweiter = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  EXPECT_EQ(zweiter.returncode, 1) << zweiter.stdout_text << zweiter.stderr_text;
  EXPECT_NE(zweiter.stdout_text.find("Es läuft bereits eine Verarbeitung."), std::string::npos);

  fake.stop();  // ends the held answer; the first run ends
  erster.warten(std::chrono::minutes(3));
  // Only the first run wrote a job row; the refused one left none behind.
  auto conn = db::connect(config::load_settings(dd));
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM jobs WHERE kind = 'process'")->operator[](0).as_int(), 1);
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM documents")->operator[](0).as_int(), 1);
}

// A folder held by another process (a serving instance) refuses the run the same way.
TEST(Cli, ProcessRefusedWhileFolderIsHeld) {
  Umgebung u;
  test::FakeOllama fake;
  modelle(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  beleg(quelle / "a.pdf", {{"Rechnung Nr. 1", "Gesamt 10,00 EUR"}});
  {
    datenordner::Ordnersperre sperre(dd);
    ASSERT_TRUE(sperre.nehmen(0));
    auto r = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
    EXPECT_EQ(r.returncode, 1);
    EXPECT_EQ(r.stdout_text, "Es läuft bereits eine Verarbeitung.\n");
  }
  auto r = fendrel_cli({"--data-dir", dd.string(), "--json", "process", quelle.string()});
  EXPECT_TRUE(r.returncode == 0 || r.returncode == 5) << r.stdout_text << r.stderr_text;
}

namespace {

// A configured data folder with one processed incoming invoice (line item,
// validation finding) written straight into its database.
std::int64_t bestand_mit_rechnung(const fs::path& dd) {
  auto s = config::load_settings(dd);
  s.data_dir = dd;
  s.ensure_dirs();
  config::save_settings(s);
  auto conn = db::connect(s);
  fendrel::migrationsdienste::migrate(conn);
  auto id = db::register_document(conn, "sha-1", "rechnung.pdf", "dokumente/rechnung.pdf", "/q/rechnung.pdf", 10,
                                  "2026-08-15T00:00:00");
  models::Extraction e;
  e.document_type = models::DocumentType::INCOMING_INVOICE;
  e.confidence = 0.875;
  e.supplier = "Muster GmbH";
  e.document_date = models::parse_iso_date("2026-08-15");
  e.net_amount = util::Decimal::from_string("1000.00");
  e.vat_amount = util::Decimal::from_string("190.00");
  e.gross_amount = util::Decimal::from_string("1190.00");
  models::LineItem li;
  li.position = 1;
  li.description = "Druckerpapier";
  li.net_amount = util::Decimal::from_string("1000.00");
  li.vat_rate = "19";
  li.gross_amount = util::Decimal::from_string("1190.00");
  e.line_items.push_back(li);
  models::ValidationIssue befund;
  befund.code = "DATE_IN_FUTURE";
  befund.message = "Datum liegt in der Zukunft";
  db::save_extraction(conn, id, e, models::ValidationReport{"WARNING", {befund}});
  conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {id});
  conn.commit();
  return id;
}

}  // namespace

TEST(Cli, StatusShowsAmountsAndSetsTheBusinessState) {
  Umgebung u;
  auto dd = u.home / "daten";
  auto id = std::to_string(bestand_mit_rechnung(dd));
  auto d = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"--data-dir", dd.string()});
    return fendrel_cli(a);
  };

  {
    auto conn = db::connect(config::load_settings(dd));
    db::upsert_reminder(conn, std::stoll(id), "2020-01-01");
    db::upsert_reminder(conn, std::stoll(id), "2099-01-01", "garantie");
    conn.commit();
  }
  auto r = d({"status"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  for (const char* erwartet : {"Ausgaben (Eingangsrechnungen, Brutto)", "1.190,00 €", "Vorsteuer (Eingangsrechnungen)",
                               "190,00 €", "Umsatz (Ausgangsrechnungen, Brutto)", "0,00 €", "Bearbeitung",
                               "Fristen", "2 offen, 1 überfällig", "Datenordner: "})
    EXPECT_NE(r.stdout_text.find(erwartet), std::string::npos) << erwartet << "\n" << r.stdout_text;
  auto j = util::Json::parse(d({"--json", "status"}).stdout_text);
  EXPECT_EQ(j["totals"]["INCOMING_INVOICE"]["gross_cents"], 119000);

  r = d({"status", id});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_NE(r.stdout_text.find("#" + id + " rechnung.pdf: Offen"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Setzen mit:  fendrel status <ID> bezahlt|eingereicht|erledigt|offen"),
            std::string::npos);

  // German and English words in any case set it; an unknown word is a usage error.
  struct Fall {
    const char* wort;
    int code;
    const char* ausgabe;
  };
  const Fall faelle[] = {{"Bezahlt", 0, "→ Bezahlt"}, {" paid ", 0, "→ Bezahlt"}, {"erledigt", 0, "→ Erledigt"},
                         {"gezahlt", 2, "Unbekannter Status 'gezahlt'"}, {"offen", 0, "→ Offen"}};
  for (const auto& f : faelle) {
    r = d({"status", id, f.wort});
    EXPECT_EQ(r.returncode, f.code) << f.wort << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find(f.ausgabe), std::string::npos) << f.wort << "\n" << r.stdout_text;
  }
  r = d({"status", "99", "bezahlt"});
  EXPECT_EQ(r.returncode, 4);
  EXPECT_EQ(r.stdout_text, "Dokument #99 nicht gefunden.\n");
  EXPECT_EQ(d({"status", "abc"}).returncode, 2);

  // Before the capture boundary the invoice is kept but neither counted nor summed.
  {
    auto s = config::load_settings(dd);
    s.data_dir = dd;
    s.erfassung.set_erfassung_automatisch(false);
    s.erfassung.set_erfassung_ab(config::Datum::parse("2026-09-01"));
    config::save_settings(s);
  }
  j = util::Json::parse(d({"--json", "status"}).stdout_text);
  EXPECT_EQ(j["counts"].value("TOTAL", 0), 0) << j.dump();
  EXPECT_FALSE(j["totals"].contains("INCOMING_INVOICE")) << j.dump();
}

TEST(Cli, ShowListsFieldsFindingsAndLineItems) {
  Umgebung u;
  auto dd = u.home / "daten";
  auto id = std::to_string(bestand_mit_rechnung(dd));
  auto r = fendrel_cli({"--data-dir", dd.string(), "show", id});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  for (const char* erwartet :
       {"rechnung.pdf  (PROCESSED)", "Store: dokumente/rechnung.pdf", "Original: /q/rechnung.pdf", "supplier",
        "Muster GmbH", "steueranteile", "nicht gesetzt", "confidence", "0.88", "validation", "WARNING",
        "⚠ DATE_IN_FUTURE: Datum liegt in der Zukunft", "  Pos. 1: Druckerpapier | Netto 1000 | 19% | Brutto 1190"})
    EXPECT_NE(r.stdout_text.find(erwartet), std::string::npos) << erwartet << "\n" << r.stdout_text;
  // The fields come in the order a correction names them.
  EXPECT_LT(r.stdout_text.find("document_type"), r.stdout_text.find("country"));
  EXPECT_LT(r.stdout_text.find("country"), r.stdout_text.find("steueranteile"));
  EXPECT_EQ(r.stdout_text.find("steuergrund"), std::string::npos);  // only when there is one

  // A reverse-charge invoice shows its tax reason; a small business also
  // reads that it owes the VAT.
  auto conn = db::connect(config::load_settings(dd));
  conn.execute("UPDATE extractions SET steuergrund = 'REVERSE_CHARGE'");
  conn.commit();
  const std::string satz = "Reverse Charge: Die Umsatzsteuer auf diese Leistung schulden Sie als Empfänger";
  r = fendrel_cli({"--data-dir", dd.string(), "show", id});
  EXPECT_NE(r.stdout_text.find("REVERSE_CHARGE"), std::string::npos) << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find(satz), std::string::npos) << r.stdout_text;
  config::update_settings(dd, [](config::Settings& s) { s.profil.set_steuerstatus("kleinunternehmer"); });
  r = fendrel_cli({"--data-dir", dd.string(), "show", id});
  EXPECT_NE(r.stdout_text.find(satz), std::string::npos) << r.stdout_text;
  auto sj = util::Json::parse(fendrel_cli({"--data-dir", dd.string(), "--json", "show", id}).stdout_text);
  EXPECT_EQ(sj["extraction"]["steuergrund"], "REVERSE_CHARGE") << sj.dump();

  // Review lists amounts in German notation.
  conn.execute("UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"betrag_fehlt\"]'");
  conn.commit();
  r = fendrel_cli({"--data-dir", dd.string(), "review"});
  EXPECT_NE(r.stdout_text.find("1.190,00 €"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("betrag_fehlt"), std::string::npos);
}

TEST(Cli, DateiartenCountsMissingStoreFiles) {
  Umgebung u;
  auto dd = u.home / "daten";
  bestand_mit_rechnung(dd);
  auto r = fendrel_cli({"--data-dir", dd.string(), "dateiarten"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("0 Dateien eingeteilt, 0 mit Aufnahmedatum."), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("1 Dateien fehlen im Store und wurden übersprungen."), std::string::npos);
}

// The hidden twin: runs like `process` (here with nothing to do, in JSON mode)
// and stays out of the help.
TEST(Cli, ScanRunsLikeProcessButIsNotListed) {
  Umgebung u;
  test::FakeOllama fake;
  modelle(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);

  auto hilfe = fendrel_cli({"--help"});
  EXPECT_EQ(hilfe.returncode, 0);
  EXPECT_NE(hilfe.stdout_text.find("process"), std::string::npos) << hilfe.stdout_text;
  EXPECT_EQ(hilfe.stdout_text.find("scan"), std::string::npos) << hilfe.stdout_text;

  for (const char* verb : {"process", "scan"}) {
    auto r = fendrel_cli({"--data-dir", dd.string(), "--json", verb, quelle.string()});
    EXPECT_EQ(r.returncode, 4) << verb << "\n" << r.stdout_text << r.stderr_text;
    // One JSON document; the sentence that nothing was to do goes to standard error.
    EXPECT_NE(r.stderr_text.find("Nichts zu tun, keine neuen oder offenen Dokumente.\n"), std::string::npos) << verb;
    auto j = util::Json::parse(r.stdout_text);
    EXPECT_EQ(j["scanned_new"], 0) << verb;
    EXPECT_EQ(j["failed"], 0) << verb;
  }
  // Both left a finished job row.
  auto conn = db::connect(config::load_settings(dd));
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM jobs WHERE kind = 'process' AND \"trigger\" = 'cli' AND status = 'DONE'")
                ->operator[](0)
                .as_int(),
            2);
}

// Failed documents are reset before the run is tried, so the count is printed
// even when the run is then refused.
TEST(Cli, RetryFailedResetsEvenWhenTheRunIsRefused) {
  Umgebung u;
  auto dd = u.home / "daten";
  einrichten(dd, "http://127.0.0.1:9");
  {
    auto s = config::load_settings(dd);
    auto conn = db::connect(s);
    fendrel::migrationsdienste::migrate(conn);
    for (const char* sha : {"sha-a", "sha-b"}) {
      auto id = db::register_document(conn, sha, std::string(sha) + ".pdf", "dokumente/x.pdf", "/q/x.pdf", 10,
                                      "2026-08-15T00:00:00");
      conn.execute("UPDATE documents SET status = 'FAILED', attempt_count = 3, error = 'kaputt' WHERE id = ?", {id});
    }
    conn.commit();
  }
  datenordner::Ordnersperre sperre(dd);
  ASSERT_TRUE(sperre.nehmen(0));
  auto r = fendrel_cli({"--data-dir", dd.string(), "process", "--retry-failed"});
  EXPECT_EQ(r.returncode, 1) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "2 fehlgeschlagene Dokumente zurückgesetzt.\nEs läuft bereits eine Verarbeitung.\n");
  auto conn = db::connect(config::load_settings(dd));
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM documents WHERE attempt_count = 0 AND error IS NULL")
                ->operator[](0)
                .as_int(),
            2);
  EXPECT_EQ(conn.query_one("SELECT COUNT(*) FROM jobs")->operator[](0).as_int(), 0);
}

// A model service that cannot serve the run: status 3, the hint line, and the
// job row closed as an error with the message.
TEST(Cli, ModelServiceUnavailableClosesTheJobAsError) {
  struct Fall {
    const char* name;
    bool laeuft;     // the service answers at all
    bool modelle;    // and has the models
  };
  for (const Fall& f : {Fall{"not answering", false, true}, Fall{"model missing", true, false}}) {
    Umgebung u;
    test::FakeOllama fake;
    if (f.modelle) modelle(fake);
    fake.start();
    auto url = fake.base_url();
    if (!f.laeuft) fake.stop();
    auto dd = u.home / "daten";
    einrichten(dd, url);
    auto quelle = u.home / "quelle";
    fs::create_directories(quelle);
    beleg(quelle / "beleg.pdf", {{"Quittung", "Summe 12,50 EUR"}});
    auto r = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
    EXPECT_EQ(r.returncode, 3) << f.name << "\n" << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("LLM nicht verfügbar: "), std::string::npos) << f.name;
    // The repair names a command of this system.
    EXPECT_NE(r.stdout_text.find("→ Ollama starten (ollama serve) und erneut versuchen."), std::string::npos)
        << f.name << "\n" << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("brew"), std::string::npos) << f.name;
    auto conn = db::connect(config::load_settings(dd));
    auto job = conn.query_one("SELECT status, summary FROM jobs WHERE kind = 'process'");
    ASSERT_TRUE(job) << f.name;
    EXPECT_EQ((*job)[0].as_text(), "ERROR") << f.name;
    auto summary = util::Json::parse((*job)[1].as_text());
    EXPECT_FALSE(summary.value("error", std::string()).empty()) << f.name << summary.dump();
  }
}

// An interrupt stops a run where it is: status 1 with a notice, the folder is
// free again and the job row stays open for the next start to close.
TEST(Cli, InterruptStopsTheRunAndFreesTheFolder) {
  Umgebung u;
  test::FakeOllama fake;
  for (const char* endpoint : {"generate", "chat"}) {
    test::FakeRule halten;
    halten.endpoint = endpoint;
    halten.delay_ms = 600000;
    fake.add_rule(halten);
  }
  modelle(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  beleg(quelle / "a.pdf", {{"Rechnung Nr. 4711", "Datum 03.02.2026", "Gesamt 119,00 EUR"}});

  auto lauf = prozess::starten({programm(), "--data-dir", dd.string(), "process", quelle.string()},
                               {std::nullopt, prozess::Ausgabe::verwerfen, prozess::Ausgabe::erfassen, std::nullopt});
  auto gefragt = [&] { return !fake.requests("/api/generate").empty() || !fake.requests("/api/chat").empty(); };
  while (!gefragt() && !lauf.abfragen()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(gefragt()) << "run ended early: " << lauf.warten();
  ASSERT_EQ(::kill(lauf.pid(), SIGINT), 0);
  EXPECT_EQ(lauf.warten(std::chrono::minutes(1)), 1);
  std::string fehler;
  char puffer[4096];
  for (ssize_t n; (n = ::read(lauf.stderr_fd(), puffer, sizeof puffer)) > 0;) fehler.append(puffer, n);
  EXPECT_NE(fehler.find("Abgebrochen."), std::string::npos) << fehler;
  fake.stop();

  datenordner::Ordnersperre sperre(dd);
  EXPECT_TRUE(sperre.nehmen(0));
  sperre.freigeben();
  auto conn = db::connect(config::load_settings(dd));
  EXPECT_EQ(conn.query_one("SELECT status FROM jobs WHERE kind = 'process'")->operator[](0).as_text(), "RUNNING");
}

// The wizard without --yes: every prompt in order, answers read from the
// input; an interval that is no whole number ends with 2 before anything is saved.
TEST(Cli, InitAsksAndSavesTheAnswers) {
  Umgebung u;
  auto mit_eingabe = [&](const fs::path& dd, const std::string& eingabe) {
    auto datei = u.home / "eingabe.txt";
    std::ofstream(datei) << eingabe;
    return prozess::ausfuehren({"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + datei.string(), programm(), "--data-dir",
                                dd.string(), "init"},
                               {std::chrono::minutes(3), prozess::Ausgabe::erfassen, prozess::Ausgabe::erfassen,
                                std::nullopt});
  };
  auto dd = u.home / "daten";
  // sources, model (default), own names, background operation, interval, backup time
  auto r = mit_eingabe(dd, "~/Belege, , /srv/scans \n\nMuster GmbH, ,Beispiel AG\nj\n15\n\n");
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  for (const char* erwartet :
       {"fendrel Einrichtung", " · Datenordner: ", "Quellordner mit Belegen (mehrere mit Komma trennen) [",
        "Erkannter Arbeitsspeicher: ", " GB → empfohlenes Modell: ", "LLM-Modell [",
        "Eigene Firmennamen (Komma-getrennt): ", "Dauerbetrieb aktivieren (automatischer Scan im Hintergrund)?",
        "Scan-Intervall in Minuten [30]: ", "Tägliches Backup um (HH:MM, leer = aus) [03:00]: ",
        "Nächster Schritt:  fendrel doctor"})
    EXPECT_NE(r.stdout_text.find(erwartet), std::string::npos) << erwartet << "\n" << r.stdout_text;
  auto s = config::load_settings(dd);
  EXPECT_EQ(s.paths.inbox(), (std::vector<std::string>{(u.home / "Belege").string(), "/srv/scans"}));
  EXPECT_EQ(s.company.names(), (std::vector<std::string>{"Muster GmbH", "Beispiel AG"}));
  EXPECT_FALSE(s.llm.model().empty());
  EXPECT_TRUE(s.scheduler.enabled());
  EXPECT_EQ(s.scheduler.process_interval_minutes(), 15);
  EXPECT_EQ(s.scheduler.backup_time(), "03:00");
  EXPECT_TRUE(fs::exists(s.db_path()));

  auto anderer = u.home / "anderer";
  r = mit_eingabe(anderer, "\n\n\nj\nhalbe Stunde\n");
  EXPECT_EQ(r.returncode, 2) << r.stdout_text << r.stderr_text;
  EXPECT_FALSE(fs::exists(anderer / "config.toml"));
}

// A run refused for the missing consent to processing: status 3 (a
// precondition the user has to give, as a missing configuration), with the
// message, and the job row is closed as failed.
TEST(Cli, ARefusedRunEndsWithThreeAndClosesItsJob) {
  Umgebung u;
  auto dd = u.home / "daten";
  auto s = config::load_settings(dd);
  s.data_dir = dd;
  s.llm.set_base_url("http://127.0.0.1:9");
  s.ensure_dirs();
  config::save_settings(s);
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);
  auto r = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  EXPECT_EQ(r.returncode, 3) << r.stdout_text << r.stderr_text;
  EXPECT_FALSE(r.stderr_text.empty());
  auto conn = db::connect(config::load_settings(dd));
  // A failed run leaves no job behind that "status" would show as running.
  EXPECT_EQ(conn.query_one("SELECT status FROM jobs WHERE kind = 'process'")->operator[](0).as_text(), "ERROR");
  // the lock went with the call: the folder is free
  datenordner::Ordnersperre sperre(dd);
  EXPECT_TRUE(sperre.nehmen(0));
}

namespace {

// Runs the program with its standard output on a terminal of its own; gives
// the exit status and everything the terminal received.
std::pair<int, std::string> am_terminal(const std::vector<std::string>& args) {
  std::vector<std::string> teile = {programm()};
  teile.insert(teile.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : teile) argv.push_back(t.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {-1, "forkpty failed"};
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string aus;
  char puffer[4096];
  for (;;) {
    ssize_t n = ::read(master, puffer, sizeof puffer);
    if (n > 0) aus.append(puffer, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;  // EIO once the child has closed the terminal
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, aus};
}

}  // namespace

// On a terminal the run draws its progress line; with --json it draws none.
TEST(Cli, ProcessDrawsItsProgressOnATerminal) {
  Umgebung u;
  test::FakeOllama fake;
  modelle(fake);
  fake.start();
  auto dd = u.home / "daten";
  einrichten(dd, fake.base_url());
  auto quelle = u.home / "quelle";
  fs::create_directories(quelle);

  beleg(quelle / "erste.pdf", {{"Rechnung Nr. 1", "Datum 03.02.2026", "Gesamt 119,00 EUR"}});
  auto [rc, aus] = am_terminal({"--data-dir", dd.string(), "--json", "process", quelle.string()});
  EXPECT_TRUE(rc == 0 || rc == 5) << rc << aus;
  EXPECT_EQ(aus.find("\033[K"), std::string::npos) << aus;
  EXPECT_EQ(aus.find("Verarbeite"), std::string::npos) << aus;

  beleg(quelle / "zweite.pdf", {{"Rechnung Nr. 2", "Datum 04.02.2026", "Gesamt 59,50 EUR"}});
  std::tie(rc, aus) = am_terminal({"--data-dir", dd.string(), "process", quelle.string()});
  EXPECT_TRUE(rc == 0 || rc == 5) << rc << aus;
  for (const char* erwartet : {"\r\033[KVerarbeite", "Verarbeite zweite.pdf", "━", " 1/1 ", "Verarbeitung abgeschlossen."})
    EXPECT_NE(aus.find(erwartet), std::string::npos) << erwartet << "\n" << aus;
  // Piped output gets no progress lines at all.
  beleg(quelle / "dritte.pdf", {{"Rechnung Nr. 3", "Datum 05.02.2026", "Gesamt 11,90 EUR"}});
  auto r = fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  EXPECT_TRUE(r.returncode == 0 || r.returncode == 5) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text.find("Verarbeite"), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Verarbeitung abgeschlossen."), std::string::npos) << r.stdout_text;
}
