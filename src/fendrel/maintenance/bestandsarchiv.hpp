#pragma once
// The fresh-start archive: the current stock closed as a read-only, verified
// archive folder (database snapshot, every original with its SHA-256, the
// settings, a page that works in any browser, CSV lists and every table as
// CSV and JSON), and a prepared empty working stock that carries over only
// the invoice numbering. The swap happens at the next exclusive start
// (`neubeginn_ausfuehren`), with a durable journal so that a kill at any point
// is finished or undone at the following start.
//
// Every file this module reads is walked without following links and checked
// again after reading (device, inode, size, modification time), so a file
// swapped underneath is noticed. SHA-256 detects damage; it is no signature.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fendrel/core/config.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::bestandsarchiv {

namespace fs = std::filesystem;

inline constexpr std::string_view ALLGEMEIN = "Das Archiv ist unvollständig oder lässt sich nicht sicher lesen.";
inline constexpr std::string_view GETEILT = "Ein verbundener Bestand kann hier nicht neu begonnen werden.";
inline constexpr std::string_view ABSICHT = "neubeginn.json";
inline constexpr std::string_view FEHLER = "neubeginn_fehler.json";
inline constexpr std::string_view TAUSCH = ".neubeginn-tausch";

class ArchivFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// The read-only pre-check: {belege, rechnungen, tabellen, originale}.
util::Json vorschau(const config::Settings& settings);
// Builds archive and prepared stock: {archiv_id, vorbereiteter_snapshot}.
util::Json erstellen(const config::Settings& settings);
// {ok: true, archiv_id, dateien}; throws ArchivFehler unless fully verified.
util::Json pruefen(const config::Settings& settings, std::string_view kennung);
// Every verified archive, newest first: {id, erstellt_am, belege, rechnungen}.
util::Json auflisten(const config::Settings& settings);
// One file of a verified archive (only files listed in its manifest).
fs::path datei(const config::Settings& settings, std::string_view kennung,
               std::string_view relativ = "index.html");

// At the exclusive start, before any database connection: carries out a
// scheduled fresh start, or finishes or undoes an interrupted one. Returns
// nothing when nothing was scheduled or open; throws ArchivFehler when the
// stock on disk could not be brought back to a consistent state.
std::optional<util::Json> neubeginn_ausfuehren(const config::Settings& settings);

// Fault injection for tests: called with the number of each step of the swap
// in `neubeginn_ausfuehren` as it is reached (a test ends the process there).
void haltepunkte_setzen(std::function<void(int)> haltepunkt);

// Canonical lower-case 8-4-4-4-12 form; random.
std::string neue_kennung();
bool kennung_kanonisch(std::string_view text);
// Non-empty, no backslash or NUL, not absolute, no drive, no empty/"."/".." segment.
bool relativ_zulaessig(std::string_view pfad);

}  // namespace fendrel::bestandsarchiv
