#pragma once
// The command line's own texts (German only, never translated) and its exit codes.
#include <string_view>

#include "fendrel/util/fehler.hpp"

namespace fendrel::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_DEPENDENCY = 3;
inline constexpr int EXIT_NOTHING = 4;
inline constexpr int EXIT_PARTIAL = 5;

// The one table from an error's kind to the exit code of a verb it ends.
constexpr int exit_code_fuer(Fehlerart art) {
  switch (art) {
    case Fehlerart::ungueltig: return EXIT_USAGE;
    case Fehlerart::nicht_gefunden: return EXIT_NOTHING;
    case Fehlerart::nicht_verfuegbar: return EXIT_DEPENDENCY;
    case Fehlerart::konflikt:
    case Fehlerart::abgelehnt:
    case Fehlerart::intern: break;
  }
  return EXIT_ERROR;
}

inline constexpr std::string_view APP_HELP =
    "Lokales KI-Finanzdokumenten-System: OCR + lokales LLM, vollständig offline.";
inline constexpr std::string_view NO_CONFIG =
    "Noch keine Konfiguration gefunden.\n"
    "Bitte zuerst einrichten:  fendrel init\n"
    "(oder die Web-Oberfläche starten:  fendrel web)";
inline constexpr std::string_view DOCTOR_OK = "Alle Prüfungen bestanden, das System ist offline-betriebsbereit. ✓";
inline constexpr std::string_view DOCTOR_FAIL = "Es gibt Probleme. Bitte die Hinweise oben umsetzen und erneut prüfen.";
inline constexpr std::string_view PROCESS_DONE = "Verarbeitung abgeschlossen.";
inline constexpr std::string_view NOTHING_TO_DO = "Nichts zu tun, keine neuen oder offenen Dokumente.";

}  // namespace fendrel::cli
