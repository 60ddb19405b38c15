/*
 * Checks the stamp that ties a package to the source state it was built from, using real git
 * repositories in a temporary folder. pruefen judges the source tree, schreiben also checks the
 * bundle and writes bauinfo.json, and kontrollieren later compares that stamp with both the tree
 * and the bundle in the package. Lage selects the rules: release from main, release tag,
 * development or build server. The tests walk one repository through successive states, so the
 * order of their steps matters.
 */
#include "fendrel/maintenance/paketstand.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fendrel/core/prozess.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "support/tempdir.hpp"

namespace fendrel::paketstand {
namespace {

// A source tree in git with a bare "origin", version 1.2.3 and a built bundle.
class Quelle : public ::testing::Test {
 protected:
  Quelle() {
    // Runs in dir because w does not exist yet and git -C would fail there.
    git({"init", "-q", "--bare", (dir / "origin.git").string()}, dir.path());
    fs::create_directories(w);
    git({"init", "-q", "-b", "main"});
    git({"remote", "add", "origin", (dir / "origin.git").string()});
    util::write_atomic(w / "CMakeLists.txt", "project(fendrel VERSION 1.2.3 LANGUAGES CXX)\n");
    // The bundle names the commit it was built from, so it can only be written after that commit.
    // Ignoring it keeps the tree clean when that happens.
    util::write_atomic(w / ".gitignore", "src/fendrel/web/static/app/\nbuild/\n");
    commit("erster Stand");
    git({"push", "-q", "origin", "main"});
  }
  std::string git(std::vector<std::string> args, std::optional<fs::path> in = std::nullopt) {
    // Name and address are passed on each call, so commits and annotated tags work on a machine
    // without a git identity.
    std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.org", "-C",
                                     (in ? *in : w).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = prozess::ausfuehren(argv);
    EXPECT_EQ(r.returncode, 0) << r.stderr_text;
    return util::strip(r.stdout_text);
  }
  void commit(const std::string& text) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", text});
    // Each commit moves HEAD, which makes the marker in the old bundle stale; rebuilding here
    // keeps the two in step unless a test breaks them on purpose.
    bundle_bauen();
  }
  void bundle_bauen() {
    fs::create_directories(w / "src/fendrel/web/static/app");
    util::write_atomic(w / "src/fendrel/web/static/app/fendrel.js",
                       "/* fendrel-commit:" + git({"rev-parse", "HEAD"}) + " */\nconsole.log(1);\n");
  }
  // Returns the message of a refusal, or an empty string if f went through, so a missing refusal
  // shows up as a failed comparison. Exceptions of other types pass on to the test.
  std::string fehler_von(const std::function<void()>& f) {
    try {
      f();
    } catch (const PaketstandFehler& e) {
      return e.what();
    }
    return "";
  }
  test::TempDir dir;
  fs::path w = dir / "quelle";
};

TEST_F(Quelle, ReleaseFromMainIsStampedAndCheckedAgainstThePackage) {
  Lage lage;
  auto paket = dir / "paket";
  auto stempel = schreiben(w, paket / "bauinfo.json", lage);
  EXPECT_EQ(stempel["zweig"], "main");
  EXPECT_EQ(stempel["geaendert"], false);
  EXPECT_EQ(stempel["entwicklungsbau"], false);
  EXPECT_EQ(stempel["version"], "1.2.3");
  EXPECT_TRUE(stempel["gebaut_am"].get<std::string>().ends_with("+00:00"));
  std::vector<std::string> schluessel;
  // Kept in a variable because items() only refers to the object; looping over a temporary would
  // leave it dangling.
  const auto gelesen = util::loads(util::read_file(paket / "bauinfo.json"));
  for (const auto& [k, v] : gelesen.items()) schluessel.push_back(k);
  EXPECT_EQ(schluessel, (std::vector<std::string>{"commit", "zweig", "geaendert", "entwicklungsbau", "version",
                                                  "gebaut_am", "oberflaeche_sha256"}));
  // The package's bundle is looked for in web/static/app beside bauinfo.json.
  fs::create_directories(paket / "web/static/app");
  fs::copy_file(w / "src/fendrel/web/static/app/fendrel.js", paket / "web/static/app/fendrel.js");
  EXPECT_EQ(kontrollieren(w, paket / "bauinfo.json", lage)["commit"], stempel["commit"]);

  // Another bundle in the package, then a commit landing in between.
  util::write_atomic(paket / "web/static/app/fendrel.js", "anders");
  EXPECT_EQ(fehler_von([&] { kontrollieren(w, paket / "bauinfo.json", lage); }),
            "Die Oberfläche im Paket gehört nicht zu diesem Bau.");
  util::write_atomic(w / "neu.txt", "x");
  // Committed, rebuilt and pushed, so the tree is in order by itself and only the commit differs
  // from the stamp. The package still holds the wrong bundle, so the expected message also shows
  // that the source state is compared first.
  commit("dazwischen");
  git({"push", "-q", "origin", "main"});
  EXPECT_EQ(fehler_von([&] { kontrollieren(w, paket / "bauinfo.json", lage); }),
            "Der Quellstand hat sich während des Paketbaus geändert. Neu bauen.");
}

TEST_F(Quelle, RefusedSourceStates) {
  Lage lage;
  util::write_atomic(w / "offen.txt", "ungesichert");
  EXPECT_EQ(fehler_von([&] { pruefen(w, lage); }), "Ungesicherte Änderungen: erst prüfen und committen, dann bauen.");
  // Saved but not pushed: local main is now one commit ahead of origin.
  commit("gesichert");
  EXPECT_EQ(fehler_von([&] { pruefen(w, lage); }),
            "Lokales main und GitHub-main sind verschieden. Erst aktualisieren oder pushen.");
  git({"push", "-q", "origin", "main"});
  util::write_atomic(w / "src/fendrel/web/static/app/fendrel.js", "/* fendrel-commit:0000 */");
  EXPECT_EQ(fehler_von([&] { schreiben(w, dir / "p/bauinfo.json", lage); }),
            "Die Oberfläche stammt aus einem anderen Commit. Neu bauen.");
  git({"checkout", "-q", "-b", "zweig"});
  EXPECT_EQ(fehler_von([&] { pruefen(w, lage); }), "Auslieferungsbau nur auf main. Änderungen zuerst integrieren.");

  Lage release;
  release.release_ref = "fendrel-v9.9.9";
  EXPECT_EQ(fehler_von([&] { pruefen(w, release); }), "Release-Tag und Paketversion passen nicht zusammen.");
  // The name now fits version 1.2.3, but the tag does not exist yet, which is reported like a tag
  // on another commit.
  release.release_ref = "fendrel-v1.2.3";
  EXPECT_EQ(fehler_von([&] { pruefen(w, release); }), "Der feste Release-Tag bezeichnet einen anderen Commit.");
  // An annotated tag is an object of its own, so it has to be resolved to its commit before it can
  // equal HEAD. The build then passes although the branch is "zweig": a release is bound to its
  // tag, not to main.
  git({"tag", "-a", "fendrel-v1.2.3", "-m", "r"});
  git({"push", "-q", "origin", "fendrel-v1.2.3"});
  EXPECT_EQ(pruefen(w, release)["entwicklungsbau"], false);
}

TEST_F(Quelle, DevelopmentAndBuildServerBuilds) {
  git({"checkout", "-q", "-b", "funktion"});
  util::write_atomic(w / "offen.txt", "ungesichert");
  // Together with the branch and the unsaved file this is the third state a release would refuse;
  // a development build takes all three and records them in the stamp.
  util::write_atomic(w / "src/fendrel/web/static/app/fendrel.js", "ohne Marke");
  Lage entwicklung;
  entwicklung.entwicklung = true;
  auto s = schreiben(w, dir / "p/bauinfo.json", entwicklung);
  EXPECT_EQ(s["geaendert"], true);
  EXPECT_EQ(s["entwicklungsbau"], true);
  EXPECT_EQ(s["oberflaeche_sha256"], util::sha256_hex("ohne Marke"));

  fs::remove(w / "offen.txt");
  Lage server;
  server.buildserver = true;
  EXPECT_EQ(pruefen(w, server)["entwicklungsbau"], true);  // a feature branch: no main checks
  // On main the same setting gives a release state again, which holds because main is clean and
  // equal to origin.
  git({"checkout", "-q", "main"});
  EXPECT_EQ(pruefen(w, server)["entwicklungsbau"], false);

  std::ostringstream out, err;
  EXPECT_EQ(befehl({"pruefen", "--wurzel", w.string(), "--entwicklung"}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "Paketstand: " + git({"rev-parse", "HEAD"}).substr(0, 12) +
                           " (main)\nEntwicklungsbau, keine Auslieferungsabnahme.\n");
  std::ostringstream out2, err2;
  // A missing option is a usage error: exit code 2, with the message on the error stream.
  EXPECT_EQ(befehl({"kontrollieren"}, out2, err2), 2);
  EXPECT_EQ(err2.str(), "kontrollieren braucht --datei\n");
}

}  // namespace
}  // namespace fendrel::paketstand
