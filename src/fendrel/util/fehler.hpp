#pragma once
// The one base of fendrel's exceptions. Each module keeps its own type; the
// kind says what went wrong in terms an edge can answer: the web frame maps
// kinds to status codes (api/fehlerstatus.hpp), the command line to exit codes
// (cli/texts.hpp), each in one table.
#include <stdexcept>
#include <string>

namespace fendrel {

enum class Fehlerart {
  intern,            // a fault of the program or its surroundings
  ungueltig,         // the input is at fault (a value, a request, a file)
  nicht_gefunden,    // what was asked for does not exist
  konflikt,          // the state does not allow it (a newer version, a taken name)
  nicht_verfuegbar,  // something needed is missing or unreachable (a service, a model, the database)
  abgelehnt,         // not allowed now (consent missing, refused action)
};

class Fehler : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Types of one fixed kind override this.
  virtual Fehlerart fehlerart() const noexcept { return Fehlerart::intern; }
};

}  // namespace fendrel
