/*
 * Decides whether a source tree may be packaged, stamps the build and later compares the package
 * with that stamp. pruefen asks git for commit, branch and local changes and applies the rules for
 * the kind of build. schreiben builds on its result and adds version, time and interface hash,
 * while kontrollieren runs the same check again and compares it with the stored stamp. befehl maps
 * the command line onto these three and turns their exceptions into exit code 1; wrong usage gives
 * 2.
 */
#include "fendrel/maintenance/paketstand.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>

#include "fendrel/core/prozess.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::paketstand {
namespace {

const char* const BUNDLE = "web/static/app/fendrel.js";

// Runs git inside the given tree with a limit of 30 seconds. A nonzero exit code and an exception
// from the call end in the same PaketstandFehler, so callers need no second error path.
std::string git(const fs::path& wurzel, const std::vector<std::string>& argumente) {
  std::vector<std::string> argv = {"git", "-C", wurzel.string()};
  argv.insert(argv.end(), argumente.begin(), argumente.end());
  try {
    prozess::Optionen o;
    o.zeitlimit = std::chrono::seconds(30);
    auto r = prozess::ausfuehren(argv, o);
    if (r.returncode != 0) throw PaketstandFehler("Der Git-Stand konnte nicht geprüft werden.");
    return r.stdout_text;
  } catch (const PaketstandFehler&) {
    throw;
  } catch (const std::exception&) {
    throw PaketstandFehler("Der Git-Stand konnte nicht geprüft werden.");
  }
}

// The commit a remote reference names, "" when the remote does not know it.
std::string entfernt(const fs::path& wurzel, const std::string& ref) {
  std::string zeile = util::strip(git(wurzel, {"ls-remote", "origin", ref}));
  // ls-remote prints the hash, a tab and the reference name, and the cut keeps the hash. With no
  // output the search finds nothing and the empty text is returned whole.
  return zeile.substr(0, zeile.find_first_of(" \t"));
}

std::string utc_jetzt() {
  auto jetzt = std::chrono::system_clock::now();
  auto sek = std::chrono::system_clock::to_time_t(jetzt);
  // The remainder keeps only the part below one second; padded to six digits below, 42
  // microseconds become ".000042".
  auto mikro = std::chrono::duration_cast<std::chrono::microseconds>(jetzt.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&sek, &tm);
  char puffer[40];
  std::strftime(puffer, sizeof puffer, "%Y-%m-%dT%H:%M:%S", &tm);
  char mikrotext[16];
  std::snprintf(mikrotext, sizeof mikrotext, ".%06lld", static_cast<long long>(mikro));
  return std::string(puffer) + mikrotext + "+00:00";
}

}  // namespace

Lage Lage::aus_umgebung(bool entwicklung_schalter) {
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  };
  Lage l;
  l.entwicklung = entwicklung_schalter || env("FENDREL_ENTWICKLUNGSBAU") == "1";
  l.buildserver = env("GITHUB_ACTIONS") == "true";
  l.release_ref = env("FENDREL_RELEASE_REF");
  l.server_ref = env("GITHUB_REF");
  return l;
}

std::optional<std::string> quellversion(const fs::path& wurzel) {
  auto text = util::try_read_file(wurzel / "CMakeLists.txt");
  if (!text) return std::nullopt;
  static const util::Regex muster(R"(project\(\s*fendrel\s+VERSION\s+([0-9][0-9A-Za-z.\-]*))");
  auto m = muster.search(*text);
  if (!m) return std::nullopt;
  // Group 1 is the bare version: "project(fendrel VERSION 1.4.2" gives "1.4.2". It has to begin
  // with a digit.
  return std::string(m->group(1));
}

util::Json pruefen(const fs::path& wurzel, const Lage& lage) {
  const std::string commit = util::strip(git(wurzel, {"rev-parse", "HEAD"}));
  const std::string zweig = util::strip(git(wurzel, {"branch", "--show-current"}));
  // Untracked files count as changes too, since a file git does not know could still end up in the
  // build. Ignored files are not listed.
  const bool geaendert = !util::strip(git(wurzel, {"status", "--porcelain", "--untracked-files=normal"})).empty();
  std::string tag = lage.release_ref;
  // A tag pushed to the build server takes precedence over the configured release reference.
  // "refs/tags/" has 10 characters, so "refs/tags/fendrel-v1.4.2" becomes "fendrel-v1.4.2".
  if (lage.buildserver && lage.server_ref.starts_with("refs/tags/fendrel-v")) tag = lage.server_ref.substr(10);
  const bool release = !tag.empty();
  if (release && !lage.entwicklung) {
    auto v = quellversion(wurzel);
    if (!v || tag != "fendrel-v" + *v) throw PaketstandFehler("Release-Tag und Paketversion passen nicht zusammen.");
    // An annotated tag names its tag object; "^{}" names the commit it points at.
    std::string ziel = entfernt(wurzel, "refs/tags/" + tag + "^{}");
    // A lightweight tag has no "^{}" entry, so its plain reference is asked for; that one names
    // the commit directly.
    if (ziel.empty()) ziel = entfernt(wurzel, "refs/tags/" + tag);
    if (ziel != commit) throw PaketstandFehler("Der feste Release-Tag bezeichnet einen anderen Commit.");
  }
  if (!lage.entwicklung) {
    if (geaendert) throw PaketstandFehler("Ungesicherte Änderungen: erst prüfen und committen, dann bauen.");
    // The build server and releases skip the comparison with main: a tag checkout has no current
    // branch, and a release was already tied to its commit above.
    if (!lage.buildserver && !release) {
      if (zweig != "main") throw PaketstandFehler("Auslieferungsbau nur auf main. Änderungen zuerst integrieren.");
      if (entfernt(wurzel, "refs/heads/main") != commit)
        throw PaketstandFehler("Lokales main und GitHub-main sind verschieden. Erst aktualisieren oder pushen.");
    }
  }
  // On the build server a run outside main without a release tag counts as a development build.
  // That includes a detached checkout, where the branch name is empty.
  const bool entwicklungsbau = lage.entwicklung || (lage.buildserver && zweig != "main" && !release);
  return util::Json{{"commit", commit}, {"zweig", zweig}, {"geaendert", geaendert}, {"entwicklungsbau", entwicklungsbau}};
}

util::Json schreiben(const fs::path& wurzel, const fs::path& ziel, const Lage& lage) {
  util::Json stempel = pruefen(wurzel, lage);
  const fs::path bundle = wurzel / "src" / "fendrel" / BUNDLE;
  // A missing bundle reads as empty text. That stops a delivery build at the marker check below,
  // while a development build goes on and records the hash of the empty text.
  std::string inhalt = util::try_read_file(bundle).value_or("");
  // Only the first 200 bytes are searched, so the bundle has to carry its commit marker at the
  // very top.
  if (!stempel["entwicklungsbau"].get<bool>() &&
      inhalt.substr(0, 200).find("fendrel-commit:" + stempel["commit"].get<std::string>()) == std::string::npos)
    throw PaketstandFehler("Die Oberfläche stammt aus einem anderen Commit. Neu bauen.");
  auto version = quellversion(wurzel);
  if (!version) throw PaketstandFehler("Die Paketversion fehlt.");
  stempel["version"] = *version;
  stempel["gebaut_am"] = utc_jetzt();
  stempel["oberflaeche_sha256"] = util::sha256_hex(inhalt);
  fs::create_directories(ziel.parent_path());
  util::write_atomic(ziel, util::dumps(stempel, {.ensure_ascii = false, .indent = 2}) + "\n");
  return stempel;
}

util::Json kontrollieren(const fs::path& wurzel, const fs::path& stempel_datei, const Lage& lage) {
  util::Json stempel;
  try {
    stempel = util::loads(util::read_file(stempel_datei));
    // Reading both fields as text here makes a missing or wrongly typed one fail as an unreadable
    // stamp, before the comparisons below depend on them.
    for (const char* k : {"commit", "oberflaeche_sha256"}) stempel.at(k).get<std::string>();
  } catch (const std::exception& e) {
    throw PaketstandFehler(std::string("Der Stempel ist nicht lesbar: ") + e.what());
  }
  // The full check runs again, so a tree that was edited or moved to another commit during the
  // build is noticed.
  auto jetzt = pruefen(wurzel, lage);
  if (jetzt["commit"] != stempel["commit"])
    throw PaketstandFehler("Der Quellstand hat sich während des Paketbaus geändert. Neu bauen.");
  // Taken from beside the stamp, not from the source tree: it is the packaged copy whose hash has
  // to match.
  std::string bundle = util::try_read_file(stempel_datei.parent_path() / BUNDLE).value_or("");
  if (util::sha256_hex(bundle) != stempel["oberflaeche_sha256"].get<std::string>())
    throw PaketstandFehler("Die Oberfläche im Paket gehört nicht zu diesem Bau.");
  return stempel;
}

int befehl(const std::vector<std::string>& argumente, std::ostream& out, std::ostream& err) {
  std::string aktion;
  std::optional<fs::path> wurzel, datei;
  bool entwicklung = false;
  for (std::size_t i = 0; i < argumente.size(); ++i) {
    const auto& a = argumente[i];
    // An option without its value, an unknown word and a second action all fall through to the
    // usage text. With a value present, ++i consumes it so that it is not read as an action.
    if (a == "--entwicklung") entwicklung = true;
    else if ((a == "--wurzel" || a == "--datei") && i + 1 < argumente.size()) (a == "--wurzel" ? wurzel : datei) = argumente[++i];
    else if (aktion.empty() && (a == "pruefen" || a == "schreiben" || a == "kontrollieren")) aktion = a;
    else {
      err << "Aufruf: paketstand pruefen|schreiben|kontrollieren [--wurzel W] [--datei D] [--entwicklung]\n";
      return 2;
    }
  }
  if (aktion.empty()) {
    err << "Aufruf: paketstand pruefen|schreiben|kontrollieren [--wurzel W] [--datei D] [--entwicklung]\n";
    return 2;
  }
  if (aktion == "kontrollieren" && !datei) {
    err << "kontrollieren braucht --datei\n";
    return 2;
  }
  const fs::path w = wurzel.value_or(fs::path(FENDREL_SOURCE_DIR));
  const Lage lage = Lage::aus_umgebung(entwicklung);
  try {
    util::Json stempel;
    if (aktion == "pruefen") stempel = pruefen(w, lage);
    else if (aktion == "schreiben") stempel = schreiben(w, datei.value_or(w / "build" / "generated" / "bauinfo.json"), lage);
    else stempel = kontrollieren(w, *datei, lage);
    std::string zweig = stempel.value("zweig", "");
    // The branch is empty on a detached checkout, hence the substitute text.
    out << "Paketstand: " << stempel["commit"].get<std::string>().substr(0, 12) << " ("
        << (zweig.empty() ? "CI-Commit" : zweig) << ")\n";
    if (stempel.value("entwicklungsbau", false)) out << "Entwicklungsbau, keine Auslieferungsabnahme.\n";
    return 0;
  } catch (const std::exception& e) {
    err << "Paketbau gestoppt: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace fendrel::paketstand
