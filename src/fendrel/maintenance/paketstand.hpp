#pragma once
// The build stamp tool of the package build (never run by the installed
// program): a release package is built only from a committed, clean source
// state that matches the shared main (or a fixed release tag), with an
// interface bundle built from the same commit. It writes bauinfo.json and
// checks the finished package against it.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::paketstand {

namespace fs = std::filesystem;

class PaketstandFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};

// The build's surroundings: the switches and the release references.
struct Lage {
  bool entwicklung = false;  // --entwicklung or FENDREL_ENTWICKLUNGSBAU=1
  bool buildserver = false;  // GITHUB_ACTIONS=true
  std::string release_ref;   // FENDREL_RELEASE_REF
  std::string server_ref;    // GITHUB_REF on the build server
  static Lage aus_umgebung(bool entwicklung_schalter);
};

// The version the source declares (project(fendrel VERSION ...) in CMakeLists.txt).
std::optional<std::string> quellversion(const fs::path& wurzel);

// {commit, zweig, geaendert, entwicklungsbau}; throws PaketstandFehler.
util::Json pruefen(const fs::path& wurzel, const Lage& lage);
// Checks, then writes the stamp; the stamp.
util::Json schreiben(const fs::path& wurzel, const fs::path& ziel, const Lage& lage);
// Checks again and compares the package (the bundle beside the stamp) with it; the stamp.
util::Json kontrollieren(const fs::path& wurzel, const fs::path& stempel, const Lage& lage);

// The command line: pruefen | schreiben | kontrollieren with --wurzel, --datei, --entwicklung.
int befehl(const std::vector<std::string>& argumente, std::ostream& out, std::ostream& err);

}  // namespace fendrel::paketstand
