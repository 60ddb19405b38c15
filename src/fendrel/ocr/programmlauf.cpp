/*
 * Turns a program name or path into an executable file, runs it through prozess::ausfuehren and
 * folds the outcome into one Programmlauf. The lookup comes first, so a missing program raises
 * ProgrammFehler before a process is started. A time-out keeps the partial output and sets a flag,
 * while a failed start becomes ProgrammFehler.
 */
#include "fendrel/ocr/programmlauf.hpp"

#include "fendrel/core/prozess.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fendrel::ocr {

namespace fs = std::filesystem;

std::optional<fs::path> auf_suchpfad(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    // The last entry has no colon behind it, so its end is the string's size. For "/a:/b" the
    // pieces start at 0 and 3, then start becomes 6, past the size of 5, and the loop ends.
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    // An empty entry is skipped, not read as the current directory.
    if (!dir.empty()) {
      fs::path cand = fs::path(dir) / name;
      std::error_code ec;
      if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Programmlauf programm_ausfuehren(const fs::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds frist, std::size_t max_output,
                                 std::vector<std::string> umgebung) {
  auto resolved = auf_suchpfad(program.string());
  if (!resolved) throw ProgrammFehler("Programm nicht gefunden: " + program.string());
  std::vector<std::string> argv{resolved->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  prozess::Optionen optionen;
  optionen.zeitlimit = frist;
  optionen.umgebung = std::move(umgebung);
  Programmlauf lauf;
  try {
    auto e = prozess::ausfuehren(argv, optionen);
    lauf.exit_code = e.returncode < 0 ? -1 : e.returncode;
    lauf.out = std::move(e.stdout_text);
    lauf.err = std::move(e.stderr_text);
  } catch (const prozess::Zeitueberschreitung& z) {
    lauf.zeit_ueberschritten = true;
    lauf.out = z.stdout_text;
    lauf.err = z.stderr_text;
  } catch (const prozess::StartFehler& e) {
    throw ProgrammFehler(e.what());
  }
  // Runs after the try block so that the partial output of a timed-out run is cut as well.
  if (lauf.out.size() > max_output) lauf.out.resize(max_output);
  if (lauf.err.size() > max_output) lauf.err.resize(max_output);
  return lauf;
}

}  // namespace fendrel::ocr
