#pragma once
// Credentials kept under names, read in three levels:
//   1. the environment variable FENDREL_SECRET_<NAME>,
//   2. the operating system's credential store (service "fendrel"),
//   3. the AES-256 encrypted zugangsdaten.zip in the data folder, opened with
//      the master password from FENDREL_MASTER_PASSWORD, or the one given to
//      the running program (the page, the command line's prompt), which is
//      held in memory only and never written anywhere.
// Values never go to config.toml and never into a log line: logs carry names only.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"

namespace fendrel::secrets {

namespace fs = std::filesystem;

inline constexpr std::string_view SERVICE = "fendrel";
inline constexpr std::string_view CONNECT_TOKEN_NAME = "connect:token";
inline constexpr std::string_view SECRETS_FILE = "zugangsdaten.zip";
inline constexpr std::string_view SECRETS_ENTRY = "zugangsdaten.json";

class SecretsError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};
// The encrypted file is needed and no master password is set.
class SecretsLocked : public SecretsError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
  using SecretsError::SecretsError;
};

struct KeyringInfo {
  bool available = false;
  std::string backend = "keins";
  bool trusted = false;
  std::string detail;
};

// The operating system's credential store: on Linux the desktop's Secret
// Service through libsecret where the session offers one, else the null
// store, which refuses everything and reports itself unavailable.
class Schluesselbund {
 public:
  virtual ~Schluesselbund() = default;
  virtual KeyringInfo info() const = 0;
  // nullopt when absent; throws SecretsError on a failure of the store.
  virtual std::optional<std::string> lesen(std::string_view service, std::string_view name) = 0;
  virtual void schreiben(std::string_view service, std::string_view name, std::string_view value) = 0;
  // Throws SecretsError when absent or on failure.
  virtual void entfernen(std::string_view service, std::string_view name) = 0;
};

// The store in use (the platform's, or the null store).
Schluesselbund& schluesselbund();
// Replaces the store in use (tests); nullptr restores the platform's.
void schluesselbund_setzen(Schluesselbund* store);

std::string env_var_name(std::string_view name);
using config::imap_secret_name;
using config::smtp_secret_name;

fs::path secrets_file(const fs::path& data_dir);
// FENDREL_MASTER_PASSWORD when set, else the master password given to the
// running program, else nothing.
std::optional<std::string> master_password();
KeyringInfo keyring_info();

// Asked once when the encrypted file is needed and no master password is
// known (the command line's prompt on a terminal); nothing when the person
// gives none. `neu` when the file does not exist yet (the password is then
// chosen, not recalled). An empty function asks nobody.
using Hauptpasswortfrage = std::function<std::optional<std::string>(bool neu)>;
void hauptpasswortfrage_setzen(Hauptpasswortfrage frage);

struct Hauptpasswortlage {
  bool datei = false;         // zugangsdaten.zip exists
  bool gesetzt = false;       // a master password is known to this program
  bool aus_umgebung = false;  // ... from FENDREL_MASTER_PASSWORD
  KeyringInfo schluesselbund;
};
Hauptpasswortlage hauptpasswort_lage(const fs::path& data_dir);
// Checks the password against an existing file (SecretsError when it does
// not open it), then holds it for the running program.
void hauptpasswort_setzen(const fs::path& data_dir, const std::string& passwort);
// Re-encrypts the file with the new password; the old one must open it.
void hauptpasswort_aendern(const fs::path& data_dir, const std::string& alt, const std::string& neu);
// Removes the encrypted file and forgets the held password: every
// credential kept in the file is gone. Returns the names it held when the
// file could be read.
std::vector<std::string> hauptpasswort_vergessen(const fs::path& data_dir);

std::optional<std::string> get_secret(const fs::path& data_dir, std::string_view name);
// Returns "schluesselbund" or "datei".
std::string set_secret(const fs::path& data_dir, std::string_view name, std::string_view value,
                       bool prefer_file = false);
bool delete_secret(const fs::path& data_dir, std::string_view name, bool streng = false);
// "Umgebungsvariable", "Schlüsselbund", "verschlüsselte Datei", in this order.
std::vector<std::string> secret_locations(const fs::path& data_dir, std::string_view name);
// Whether a sending password is stored for the configured SMTP user; false
// without a user, and when the stores cannot be read.
bool smtp_passwort_da(const config::Settings& s);
std::vector<std::string> alle_namen(const config::Settings& settings);
std::vector<std::string> delete_all_secrets(const fs::path& data_dir, const config::Settings& settings,
                                            bool streng = false);

}  // namespace fendrel::secrets
