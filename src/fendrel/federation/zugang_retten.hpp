#pragma once
// The reset of a forgotten access password by whoever holds the computer:
// a one-time code goes into an owner-only file of the data folder, and only
// its SHA-256 into the access file. The browser learns only the file's path.
#include <filesystem>
#include <string_view>

#include "fendrel/federation/zugang.hpp"

namespace fendrel::zugang_retten {

namespace fs = std::filesystem;

inline constexpr int FRIST = 900;       // seconds a code is valid
inline constexpr int MAX_VERSUCHE = 5;  // failed attempts that end a code
inline constexpr std::string_view DATEI = "Zugang-wiederherstellen.txt";

// The code file cannot be made private: nothing is written.
class NichtPrivat : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};

fs::path code_datei(const fs::path& data_dir);

// The path of the code file; a code still valid with its file present is
// kept, else a new one is written. Throws zugang::ZugangFehler without a
// password, NichtPrivat when the file cannot be made private.
fs::path starten(const fs::path& data_dir);
// Sets the new password with a valid code; every refusal is a zugang::ZugangFehler.
void zuruecksetzen(const fs::path& data_dir, std::string_view code, std::string_view passwort,
                   std::string_view wiederholung);
// Shows the code file in the system's file manager (here: opens the data folder).
void zeigen(const fs::path& data_dir);

}  // namespace fendrel::zugang_retten
