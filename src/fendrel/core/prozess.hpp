#pragma once
// Child processes. Commands are argument vectors handed to posix_spawnp;
// no shell ever sees them, so blanks, quotes and "$" in an argument arrive
// literally. Neither function logs anything.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::prozess {

class ProzessFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// The command could not be started (not found, not executable).
class StartFehler : public ProzessFehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  StartFehler(const std::string& command, int error);
  int fehlernummer() const { return errno_; }

 private:
  int errno_;
};

// The time limit passed; the child was killed. Carries what it wrote so far.
class Zeitueberschreitung : public ProzessFehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  Zeitueberschreitung(const std::string& command, std::chrono::milliseconds limit, std::string out,
                      std::string err);
  std::chrono::milliseconds limit;
  std::string stdout_text;
  std::string stderr_text;
};

enum class Ausgabe {
  erfassen,   // into a pipe, read by us
  verwerfen,  // to /dev/null
  erben,      // the program's own stream
};

struct Optionen {
  std::optional<std::chrono::milliseconds> zeitlimit;
  Ausgabe standardausgabe = Ausgabe::erfassen;
  Ausgabe fehlerausgabe = Ausgabe::erfassen;
  std::optional<std::filesystem::path> arbeitsordner;
  // "NAME=value" entries set in the child's environment on top of ours
  // (replacing a variable of the same name); ours stays unchanged.
  std::vector<std::string> umgebung;
  // In a session of its own, so that it outlives the program and its terminal.
  bool neue_sitzung = false;
  // Standard output and error both appended to this file (created owner-only
  // when missing); overrides the two Ausgabe settings.
  std::optional<std::filesystem::path> protokolldatei;
};

struct Ergebnis {
  int returncode = 0;  // exit code, or minus the signal number
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the command to completion; captured output is read to the end while
// the child runs, so no child hangs on a full pipe. A non-zero return code is
// returned, not thrown. Throws StartFehler or Zeitueberschreitung.
Ergebnis ausfuehren(const std::vector<std::string>& argv, const Optionen& optionen = {});

// A started child. Dropping it neither waits nor kills; the child is reaped
// in the background so it leaves no zombie.
class Prozess {
 public:
  Prozess(pid_t pid, int out_fd, int err_fd, std::string command);
  Prozess(Prozess&& other) noexcept;
  Prozess& operator=(Prozess&&) = delete;
  Prozess(const Prozess&) = delete;
  ~Prozess();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }  // -1 unless asked for a pipe; the caller must read it
  int stderr_fd() const { return err_fd_; }
  std::optional<int> abfragen();  // the return code once ended, without waiting
  // Waits for the end; with a limit, kills the child when it passes and throws Zeitueberschreitung.
  int warten(std::optional<std::chrono::milliseconds> zeitlimit = std::nullopt);
  void beenden();  // SIGTERM
  void toeten();   // SIGKILL

 private:
  pid_t pid_;
  int out_fd_;
  int err_fd_;
  std::string command_;
  std::optional<int> rc_;
};

// Starts without waiting; standard output and error go to /dev/null unless
// the options ask otherwise. Throws StartFehler.
Prozess starten(const std::vector<std::string>& argv,
                Optionen optionen = {std::nullopt, Ausgabe::verwerfen, Ausgabe::verwerfen,
                                     std::nullopt});

// Process-creation flags of Windows: every console program started there
// gets CREATE_NO_WINDOW unless the caller asks for a console or a detached
// process. Kept platform-neutral so callers can pass their flags through.
inline constexpr unsigned CREATE_NO_WINDOW = 0x08000000;
inline constexpr unsigned CREATE_NEW_CONSOLE = 0x10;
inline constexpr unsigned DETACHED_PROCESS = 0x8;

enum class Plattform { laufende, windows, andere };

struct StartArgumente {
  std::optional<unsigned> creationflags;
};

StartArgumente ohne_fenster(const StartArgumente& argumente,
                            Plattform plattform = Plattform::laufende);

}  // namespace fendrel::prozess
