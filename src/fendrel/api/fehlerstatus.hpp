#pragma once
// The one table from an error's kind to the HTTP status of its answer. An
// internal fault has no entry: it stays a server error.
#include <optional>

#include "fendrel/util/fehler.hpp"

namespace fendrel::api {

constexpr std::optional<int> status_fuer(Fehlerart art) {
  switch (art) {
    case Fehlerart::ungueltig: return 422;
    case Fehlerart::nicht_gefunden: return 404;
    case Fehlerart::konflikt: return 409;
    case Fehlerart::nicht_verfuegbar: return 503;
    case Fehlerart::abgelehnt: return 403;
    case Fehlerart::intern: break;
  }
  return std::nullopt;
}

}  // namespace fendrel::api
