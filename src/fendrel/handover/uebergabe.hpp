#pragma once
// Hand-overs to the accountant: the preview of what a period's hand-over
// would contain, the package folder that freezes what was sent (copies,
// manifest.json and PRUEFSUMMEN.sha256), its verification and the list of
// earlier hand-overs. The originals in the store are never moved.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::uebergabe {

// One untranslated sentence.
class UebergabeFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// An unknown hand-over id.
class UebergabeUnbekannt : public UebergabeFehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
  using UebergabeFehler::UebergabeFehler;
};

inline constexpr const char* MANIFEST = "manifest.json";
inline constexpr const char* PRUEFSUMMEN = "PRUEFSUMMEN.sha256";

struct Vorschau {
  std::string periode;
  std::vector<util::Json> dokumente;    // id, original, quelle, paket_pfad, sha256, groesse, stand
  std::vector<util::Json> nicht_dabei;  // id, datei, grund
  std::vector<std::string> fehlend;     // file names of selected documents whose file is missing
  util::Json to_json() const;
};

// What a hand-over of the period would contain; writes nothing.
Vorschau vorbereiten(db::Connection& conn, const config::Settings& settings, const std::string& periode);
// Builds the period's package and records it: kennung, periode, pfad,
// dokumente (count), nicht_dabei. A failure leaves neither folder nor row.
util::Json erstellen(db::Connection& conn, const config::Settings& settings, const std::string& periode,
                     const std::optional<std::string>& notiz = std::nullopt);
// Recomputes the package's checksums: kennung, ok, abweichungen
// ("fehlt: <path>", "geändert: <path>").
util::Json pruefen(db::Connection& conn, const config::Settings& settings, const std::string& kennung);
// The hand-overs newest first, then the months sent by mail, latest first.
util::Json liste(db::Connection& conn);

// The last hand-over of a month ("YYYY-MM") to the accountant, from the mail
// log: `monat`, `am` (the date), `an` (the recipient or ""); nothing when the
// month was never handed over.
std::optional<util::Json> letzte_uebergabe(db::Connection& conn, const std::string& monat);

}  // namespace fendrel::uebergabe
