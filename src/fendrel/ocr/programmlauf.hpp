#pragma once
// Tesseract and qpdf calls on top of prozess::ausfuehren: the program found on
// PATH, a time-out reported as a flag. Arguments never pass through a shell.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::ocr {

class ProgrammFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};

struct Programmlauf {
  int exit_code = -1;  // -1 when ended by a signal
  bool zeit_ueberschritten = false;
  std::string out;
  std::string err;
};

// Runs `program` (an absolute path or a name looked up on PATH) with `args`.
// On time-out the child is killed and `zeit_ueberschritten` is set. Throws
// ProgrammFehler when the program cannot be started. Output beyond
// `max_output` bytes per stream is dropped (the child still runs to its end).
// `umgebung` holds "NAME=value" entries for the child's environment only.
Programmlauf programm_ausfuehren(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds frist,
                                 std::size_t max_output = 256u << 20,
                                 std::vector<std::string> umgebung = {});

// The program's path on PATH, or nothing.
std::optional<std::filesystem::path> auf_suchpfad(const std::string& name);

}  // namespace fendrel::ocr
