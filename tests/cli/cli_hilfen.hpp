#pragma once
// Running the real program from command-line tests: its path, one call with
// captured output, an environment of its own per test, and a configured data
// folder whose model service is the fake on 127.0.0.1.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/prozess.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::test::cli {

namespace fs = std::filesystem;

inline std::string programm() {
  const char* dir = std::getenv("FENDREL_TEST_BINARY_DIR");
  return (fs::path(dir && *dir ? dir : FENDREL_TEST_BINARY_DIR) / "fendrel").string();
}

inline prozess::Ergebnis fendrel_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {programm()};
  argv.insert(argv.end(), args.begin(), args.end());
  return prozess::ausfuehren(argv, {std::chrono::minutes(3), prozess::Ausgabe::erfassen,
                                    prozess::Ausgabe::erfassen, std::nullopt});
}

// One call with the given text as its standard input (its end is the end of input).
inline prozess::Ergebnis fendrel_mit_eingabe(const std::vector<std::string>& args, const std::string& eingabe) {
  const auto datei = fs::temp_directory_path() / ("eingabe-" + std::to_string(::getpid()) + ".txt");
  { std::ofstream(datei, std::ios::binary) << eingabe; }
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$EINGABE\"", programm()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = prozess::ausfuehren(argv, {std::chrono::minutes(3), prozess::Ausgabe::erfassen, prozess::Ausgabe::erfassen,
                                      std::nullopt, {"EINGABE=" + datei.string()}});
  fs::remove(datei);
  return r;
}

// Everything below a folder: each entry's relative path with its bytes (a
// folder as "/"), to see that a call changed nothing. A missing folder is
// one entry "(fehlt)".
inline std::map<std::string, std::string> ordnerstand(const fs::path& ordner) {
  std::map<std::string, std::string> stand;
  std::error_code ec;
  if (!fs::exists(ordner, ec)) return {{"(fehlt)", ""}};
  for (const auto& e : fs::recursive_directory_iterator(ordner)) {
    const auto rel = fs::relative(e.path(), ordner).string();
    if (e.is_directory()) {
      stand[rel] = "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      stand[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return stand;
}

// The entries that differ between two states of ordnerstand, by name.
inline std::vector<std::string> unterschiede(const std::map<std::string, std::string>& vorher,
                                             const std::map<std::string, std::string>& nachher) {
  std::vector<std::string> namen;
  for (const auto& [name, inhalt] : vorher)
    if (auto n = nachher.find(name); n == nachher.end() || n->second != inhalt) namen.push_back(name);
  for (const auto& [name, inhalt] : nachher)
    if (!vorher.count(name)) namen.push_back(name);
  return namen;
}

// Every test gets its own configuration home (the data-folder lock lives
// there) and no FENDREL_* settings from outside. Source folders inside the
// system's temp folder count as technical and are not read; the test folders
// live there, so the children get another temp folder.
struct Umgebung {
  TempDir home;
  std::optional<std::string> tmpdir_vorher;
  Umgebung() {
    if (const char* t = std::getenv("TMPDIR")) tmpdir_vorher = t;
    fs::create_directories(home / "systmp");
    ::setenv("TMPDIR", (home / "systmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* v : {"FENDREL_DATA_DIR", "FENDREL_LLM_BASE_URL", "FENDREL_LLM_MODEL"}) ::unsetenv(v);
    // The files a test writes rest at once: the child skips intake's settle time.
    ::setenv("FENDREL_RUHEZEIT", "0", 1);
  }
  ~Umgebung() {
    ::unsetenv("FENDREL_RUHEZEIT");
    if (tmpdir_vorher)
      ::setenv("TMPDIR", tmpdir_vorher->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
};

// A configured data folder whose model service is the fake, with consent given.
inline void einrichten(const fs::path& data_dir, const std::string& base_url) {
  auto s = config::load_settings(data_dir);
  s.data_dir = data_dir;
  s.llm.set_base_url(base_url);
  s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
  s.datenschutz.set_fassung(1);
  s.ensure_dirs();
  config::save_settings(s);
}

// A document that rests: intake leaves files alone while they may still be
// being written (judged by the change time, which a test cannot set back);
// the children of a test skip that time (FENDREL_RUHEZEIT=0).
inline void beleg(const fs::path& ziel, const std::vector<std::vector<std::string>>& seiten) {
  pdf_mit_text(ziel, seiten);
  const char* ruhe = std::getenv("FENDREL_RUHEZEIT");
  double sekunden = ruhe && *ruhe ? std::stod(ruhe) : quellumfang::reifezeit();
  if (sekunden > 0) std::this_thread::sleep_for(std::chrono::duration<double>(sekunden + 0.5));
}

}  // namespace fendrel::test::cli
