#pragma once
// Forwarding hands files to the instance running on this computer (`senden`
// for the command line, `vom_system` for files the operating system opens
// with the program) through its local route, with the local token of the
// data folder (filing/teilen).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/filing/teilen.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::weiterleitung {

namespace fs = std::filesystem;

inline constexpr int ZEITLIMIT_SEKUNDEN = 120;
inline constexpr int WARTEN_SEKUNDEN = 90;

class WeiterleitungFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};

// Every path that is a regular file, read whole; unreadable ones are logged and left out.
std::vector<teilen::Datei> dateien_lesen(const std::vector<fs::path>& pfade);

// POSTs the files to <basis>/api/lokal/senden (with ?zeigen=1 when asked),
// with the local token of the data folder. The decoded JSON answer; an
// error status gives its JSON body or {"detail": "HTTP <status>"}. A failed
// connection or time-out throws WeiterleitungFehler. For https the connection
// accepts exactly the program's own server certificate.
util::Json schicke(const std::string& basis, const std::vector<teilen::Datei>& dateien, bool zeigen,
                   const fs::path& data_dir);

// Starts the program without a window; false when that is not possible.
using Starter = std::function<bool()>;
// Starts this program's own executable with --leise, detached in a session
// of its own, its output appended to logs/start.log when the folder exists.
// The desktop start takes no --data-dir, so a folder named explicitly
// (`benannt`) travels in FENDREL_DATA_DIR. False when the start fails.
bool starte_leise(const fs::path& data_dir, bool benannt);

// Hands files to the instance of this data folder (Send To). Without a
// starter nothing is started when no instance runs.
std::pair<std::string, bool> senden(const std::vector<fs::path>& pfade, const fs::path& data_dir,
                                    const Starter& starter = {});

// Files opened with the program (`fendrel FILE…`): handed to the instance as
// `senden` does, then the upload page with the result opens in the app
// window, unless a window of this folder is already shown. The sentence for
// the user and whether anything arrived.
std::pair<std::string, bool> oeffnen(const std::vector<fs::path>& pfade, const fs::path& data_dir,
                                     const Starter& starter = {});

// Files the operating system opened with the program: the page the window
// shows next, or nothing without readable files.
std::optional<std::string> vom_system(const std::vector<fs::path>& pfade, const std::string& basis,
                                      const fs::path& data_dir);

}  // namespace fendrel::weiterleitung
