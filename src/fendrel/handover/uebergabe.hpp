#pragma once
// Hand-overs to the accountant, as far as the store views need them: the
// preview of what a period's hand-over would contain and the list of earlier
// hand-overs. Creating and verifying packages live with the monthly package.
#include <cstdint>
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
  using Fehler::Fehler;
};

struct Vorschau {
  std::string periode;
  std::vector<util::Json> dokumente;    // id, original, quelle, paket_pfad, sha256, groesse, stand
  std::vector<util::Json> nicht_dabei;  // id, datei, grund
  std::vector<std::string> fehlend;     // file names of selected documents whose file is missing
  util::Json to_json() const;
};

// What a hand-over of the period would contain; writes nothing.
Vorschau vorbereiten(db::Connection& conn, const config::Settings& settings, const std::string& periode);
// The hand-overs newest first, then the months sent by mail, latest first.
util::Json liste(db::Connection& conn);

}  // namespace fendrel::uebergabe
