#pragma once
// The access password and login sessions of a data folder (zugang.json):
// the scrypt hash of the password with its throttle, signed session cookies
// that are valid only while listed in the file, and the local reset of a
// forgotten password through a code in an owner-only file.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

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

struct SitzungInfo {
  std::string kennung, seit, geraet;
  long long bis = 0;
};

fs::path datei(const fs::path& data_dir);  // <data_dir>/zugang.json

// A missing or unreadable file: no password, no sessions.
Zustand zustand(const fs::path& data_dir);
// Sets or changes the password (trimmed, at least 8 characters); every
// session ends. Throws ZugangFehler "Das Passwort braucht mindestens 8 Zeichen.".
void setze_passwort(const fs::path& data_dir, std::string_view passwort);
// Deletes the access file with its sessions, throttle and reset record.
void entferne_passwort(const fs::path& data_dir);
// The change from the settings: a set password is changed or removed only
// with the current one (checked like a login, with its throttle); the new
// one twice; an empty new one removes the protection. Returns whether a
// password is set afterwards. Refusals are ZugangFehler.
bool aendere_passwort(const fs::path& data_dir, std::string_view bisher, std::string_view neu,
                      std::string_view wiederholung);

// The wait in seconds after a number of failed checks: none below 3, then
// 1 from 3, 5 from 5, 30 from 8 and 300 from 12.
int wartezeit(int fehlversuche);
// Seconds since the epoch until which no password is checked; 0 or a past time: free.
double gesperrt_bis(const fs::path& data_dir);
// The password as typed against the stored hash (constant time). False
// without a password and during a wait, neither counted; a wrong password
// counts a failure, a right one resets the count.
bool pruefe(const fs::path& data_dir, std::string_view passwort);
// The same, telling a wrong password from one refused unchecked during a wait.
enum class Pruefung { richtig, falsch, gesperrt };
Pruefung pruefen(const fs::path& data_dir, std::string_view passwort);

// A new session; returns the cookie value "<id>:<end>.<signature>".
std::string erzeuge_sitzung(const fs::path& data_dir, std::string_view user_agent);
// Correctly signed, not expired and still listed.
bool sitzung_gueltig(const fs::path& data_dir, const std::optional<std::string>& wert);
// The active sessions, newest first.
std::vector<SitzungInfo> sitzungen(const fs::path& data_dir);
// The session id of a correctly signed cookie value, else "".
std::string kennung_von(const fs::path& data_dir, const std::optional<std::string>& wert);
// Ends one listed session by its id; true when it existed.
bool sitzung_beenden(const fs::path& data_dir, std::string_view kennung);
// Ends the session of a correctly signed cookie on the server: its entry is
// removed, so a copy of the cookie no longer opens anything. Anything else
// changes nothing. True when a session ended.
bool beende_sitzung(const fs::path& data_dir, const std::optional<std::string>& wert);
// A new session secret and no sessions: every device is logged out; the password stays.
void alle_abmelden(const fs::path& data_dir);

// One load-change-save of the access file under the module's lock; the
// change returns whether to write. For the reset record of zugang_retten.
void aendern(const fs::path& data_dir, const std::function<bool(util::Json&)>& aenderung);
// The access file as it is ({} when missing or unreadable).
util::Json rohdaten(const fs::path& data_dir);
// The secret that signs the session cookies ("" when none): kept in the
// credential store, or in this process's memory where none can hold it,
// never in zugang.json.
std::string sitzungsgeheimnis(const fs::path& data_dir);

// "<device> · <browser>" from a user agent, or the device alone.
std::string geraetename(std::string_view user_agent);

}  // namespace fendrel::zugang
