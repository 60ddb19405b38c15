#pragma once
// The standards' own checkers and the command-line tools the output tests
// hold the files against: xmllint, Saxon-HE with the published Schematron
// rules, zbarimg, pdftoppm, qpdf and the poppler tools.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace fendrel::rechnungen::werkzeuge {

namespace fs = std::filesystem;

struct Lauf {
  int rc = -1;
  std::string ausgabe;  // stdout and stderr
};

// The command runs in a shell; callers quote their own paths. Without
// `mit_fehlern` the standard error is dropped.
inline Lauf ausfuehren(const std::string& befehl, bool mit_fehlern = true) {
  Lauf l;
  FILE* p = ::popen((befehl + (mit_fehlern ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return l;
  std::array<char, 4096> puffer{};
  std::size_t n;
  while ((n = std::fread(puffer.data(), 1, puffer.size(), p)) > 0) l.ausgabe.append(puffer.data(), n);
  int status = ::pclose(p);
  l.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return l;
}

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

inline std::string lesen(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void schreiben(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// ../shared/standards beside the worktree, or empty when it is absent.
inline fs::path standards() {
  fs::path p = fs::path(FENDREL_SOURCE_DIR) / ".." / "shared" / "standards";
  return fs::is_directory(p) ? p : fs::path();
}

inline bool da(const std::string& programm) { return ausfuehren("command -v " + programm).rc == 0; }

inline const char* SAXON = "/usr/share/java/Saxon-HE.jar";

// Runs one XSLT over every file of `eingang` in one JVM and returns, per file
// name, the fatal findings (failed asserts flagged fatal or without flag) as
// "id: text". A file without report counts as a finding of its own.
inline std::map<std::string, std::vector<std::string>> schematron(const fs::path& xslt, const fs::path& eingang,
                                                                  const fs::path& ausgang, std::string& fehler) {
  std::map<std::string, std::vector<std::string>> befunde;
  fs::create_directories(ausgang);
  Lauf l = ausfuehren("java -cp " + std::string(SAXON) + " net.sf.saxon.Transform -s:" + q(eingang) +
                      " -xsl:" + q(xslt) + " -o:" + q(ausgang));
  if (l.rc != 0) fehler = l.ausgabe;
  for (const auto& e : fs::directory_iterator(eingang)) {
    const std::string name = e.path().filename().string();
    auto& liste = befunde[name];
    pugi::xml_document bericht;
    if (!bericht.load_file((ausgang / name).c_str())) {
      liste.push_back("kein Bericht");
      continue;
    }
    for (const auto& k : bericht.select_nodes("//*[local-name()='failed-assert']")) {
      const auto n = k.node();
      std::string flag = n.attribute("flag").value();
      if (!flag.empty() && flag != "fatal") continue;
      std::string text = n.child_value("svrl:text");
      liste.push_back(std::string(n.attribute("id").value()) + ": " + text);
    }
  }
  return befunde;
}

}  // namespace fendrel::rechnungen::werkzeuge
