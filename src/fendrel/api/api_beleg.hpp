#pragma once
// The single document: its page state and the operations of its page. Every
// write route answers the page state after the change, so the page keeps no
// state of its own.
#include <cstdint>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/api/api_ablage.hpp"

namespace fendrel::api {

// "Diesen Beleg gibt es nicht."
class NichtGefunden : public BelegFehler {
 public:
  NichtGefunden();
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
};

// The page state of one document; changes nothing. NichtGefunden when the
// document does not exist (a document in the trash is found).
util::Json beleg_lesen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                       const std::string& suche = "");

}  // namespace fendrel::api
