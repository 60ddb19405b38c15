#pragma once
// The access password and login sessions of a data folder (zugang.json).
// Only what the request chain needs today: whether a password is set, setting
// one, issuing a session and checking a session cookie.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fendrel/util/fehler.hpp"

namespace fendrel::zugang {

namespace fs = std::filesystem;

inline constexpr std::string_view KEKS = "fendrel_sitzung";
inline constexpr int SITZUNG_TAGE = 30;

class ZugangFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

struct Zustand {
  bool passwort_gesetzt = false;
  std::string gesetzt_am;
};

fs::path datei(const fs::path& data_dir);  // <data_dir>/zugang.json

// A missing or unreadable file: no password, no sessions.
Zustand zustand(const fs::path& data_dir);
// Sets or changes the password (trimmed, at least 8 characters); every
// session ends. Throws ZugangFehler "Das Passwort braucht mindestens 8 Zeichen.".
void setze_passwort(const fs::path& data_dir, std::string_view passwort);
// A new session; returns the cookie value "<id>:<end>.<signature>".
std::string erzeuge_sitzung(const fs::path& data_dir, std::string_view user_agent);
// Correctly signed, not expired and still listed.
bool sitzung_gueltig(const fs::path& data_dir, const std::optional<std::string>& wert);
// Ends the session of a correctly signed cookie on the server: its entry is
// removed, so a copy of the cookie no longer opens anything. Anything else
// changes nothing. True when a session ended.
bool beende_sitzung(const fs::path& data_dir, const std::optional<std::string>& wert);

}  // namespace fendrel::zugang
