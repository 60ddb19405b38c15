#pragma once
// The one table from an error's kind to the HTTP status of its answer. An
// internal fault has no entry: it stays a server error.
#include <exception>
#include <optional>

#include "fendrel/util/fehler.hpp"
#include "fendrel/web/http.hpp"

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

// The answer the page reads for an error: a full disk, whichever layer met
// it, is 507 with one sentence; a request refused before its handler
// worked names where and what; any other error of ours answers its own
// sentence with the status of its kind. Nothing for an internal fault or an
// error that is not ours: the request chain answers those with 500.
std::optional<web::Response> fehlerantwort(const std::exception& e);

}  // namespace fendrel::api
