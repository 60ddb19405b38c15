/*
 * Turns an errno value into a short German text, or into the C library's own message where the
 * table has no entry. The table entries pass through a marker function that returns them
 * unchanged, so translation is left to others. The function keeps no state of its own.
 */
#include "fendrel/util/systemfehler.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace fendrel {

namespace {

// Marks a text for the catalogue; the base layer translates nothing itself.
constexpr std::string_view vormerken(std::string_view text) { return text; }

}  // namespace

// Takes the number as an argument and does not read errno, so callers should save errno before
// another call can overwrite it.
std::string systemfehler(int errnum) {
  std::string_view text;
  // Codes that call for the same wording share an entry, as EACCES and EPERM do. Two labels with
  // equal values on a platform would not compile.
  switch (errnum) {
    case ENOENT: text = vormerken("Datei oder Ordner nicht vorhanden"); break;
    case ENOTDIR: text = vormerken("ein Teil des Pfads ist kein Ordner"); break;
    case EISDIR: text = vormerken("ist ein Ordner, keine Datei"); break;
    case EACCES:
    case EPERM: text = vormerken("keine Berechtigung"); break;
    case EEXIST: text = vormerken("ist schon vorhanden"); break;
    case ENOTEMPTY: text = vormerken("der Ordner ist nicht leer"); break;
    case ENOSPC:
    case EDQUOT: text = vormerken("kein Speicherplatz mehr frei"); break;
    case EROFS: text = vormerken("der Datenträger ist schreibgeschützt"); break;
    case ENAMETOOLONG: text = vormerken("der Name ist zu lang"); break;
    case ELOOP: text = vormerken("zu viele symbolische Verknüpfungen"); break;
    case EXDEV: text = vormerken("liegt auf einem anderen Datenträger"); break;
    case EBUSY: text = vormerken("wird gerade benutzt"); break;
    case EIO: text = vormerken("Lesefehler des Datenträgers"); break;
    case EMFILE:
    case ENFILE: text = vormerken("zu viele offene Dateien"); break;
    case ENOMEM: text = vormerken("zu wenig Arbeitsspeicher"); break;
    case EADDRINUSE: text = vormerken("die Adresse ist schon belegt"); break;
    case EADDRNOTAVAIL: text = vormerken("die Adresse gibt es auf diesem Rechner nicht"); break;
    case ECONNREFUSED: text = vormerken("Verbindung abgelehnt"); break;
    case ETIMEDOUT: text = vormerken("Zeitüberschreitung"); break;
    case ENETUNREACH:
    case EHOSTUNREACH: text = vormerken("Netz oder Rechner nicht erreichbar"); break;
    // The number is appended so that the code stays identifiable; the message is copied at once
    // because strerror may reuse its buffer.
    default: return std::string(std::strerror(errnum)) + " (" + std::to_string(errnum) + ")";
  }
  return std::string(text);
}

}  // namespace fendrel
