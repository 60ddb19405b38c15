#pragma once
// The process-wide stop request: long work checks it between documents and
// leaves with Angehalten; what has not begun stays waiting for the next start.
#include <stdexcept>

#include "fendrel/util/fehler.hpp"

namespace fendrel::beenden {

// Not a document failure: per-document handlers let it through.
class Angehalten : public Fehler {
 public:
  Angehalten() : Fehler("Anwendung wird beendet") {}
};

// Raises Angehalten while the stop is requested.
void pruefe();
bool angefordert();
// Sets (or, for tests and a restart, clears) the stop request.
void anfordern(bool an = true);

}  // namespace fendrel::beenden
