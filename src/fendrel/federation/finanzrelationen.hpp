#pragma once
// Finance relations between devices: the least that the schema steps need
// now, and the finance action (`Vorgang`, the write scope of db/finanzvorgang)
// under its federation names; the versioned bookkeeping of states inside it
// comes with the federation's own work.
#include <utility>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/finanzvorgang.hpp"

namespace fendrel::finanzrelationen {

// The value failure of the finance relations; its message is shown to people.
// The same type as the failures of the finance action itself.
using Relationskonflikt = db::Vorgangskonflikt;

// finanzrelationen_schema exists and bank and person federations are set up.
bool bereit(db::Connection& conn);

// Schema step: fails unless the bank and person federations are set up;
// returns when ready; else creates the tables and writes the states of the
// existing stock. Inside the caller's transaction.
void migration(db::Connection& conn);

using Objekte = db::Finanzobjekte;

// The scope of one finance action (db::finanzvorgang). Inside one already
// open on the same connection it joins it; one open on another connection
// fails. Without `bereit` it does nothing. abschliessen() ends it
// successfully; leaving it otherwise rolls back.
class Vorgang : public db::Vorgang {
 public:
  Vorgang(db::Connection& conn, Objekte objekte = {});
};

// Runs `aktion` inside one Vorgang when `bereit` holds and every named
// document and booking exists, otherwise plainly.
template <class F>
auto atomar(db::Connection& conn, const Objekte& objekte, F&& aktion) -> decltype(aktion(conn)) {
  return db::finanz_atomar(conn, objekte, std::forward<F>(aktion));
}

inline bool objekte_da(db::Connection& conn, const Objekte& objekte) { return db::finanzobjekte_da(conn, objekte); }

}  // namespace fendrel::finanzrelationen
