#pragma once
// The finance action: the write scope around one change of the finance facts
// of documents, bookings and accounts, so that other devices see it as one
// step. In force once the tables of the shared finance state exist (the
// bank, person and relation state of the federation); before that the work
// runs plainly. What is recorded around it (the states before and after, their
// checks and revisions, the one journal entry) is the frame the federation
// installs.
#include <cstdint>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/vorgang.hpp"

namespace fendrel::db {

const Vorgangsart& finanzvorgang();

// Installs the frame of every finance action from now on (once per process;
// a later call replaces it for actions that begin afterwards).
void finanzrahmen_setzen(Vorgangshaken haken);

// Every named document and booking exists.
bool finanzobjekte_da(Connection& conn, const Finanzobjekte& objekte);

// Runs `aktion` inside one finance action when it is in force and every named
// document and booking exists, otherwise plainly.
template <class F>
auto finanz_atomar(Connection& conn, const Finanzobjekte& objekte, F&& aktion) -> decltype(aktion(conn)) {
  if (!finanzvorgang().bereit(conn) || !finanzobjekte_da(conn, objekte)) return aktion(conn);
  return im_vorgang(conn, finanzvorgang(), std::forward<F>(aktion), objekte);
}

// Like finanz_atomar, but outside a finance action the work still runs in one
// transaction of its own (or the caller's).
template <class F>
void finanz_schreiben(Connection& conn, const Finanzobjekte& objekte, F&& arbeit) {
  if (!finanzvorgang().bereit(conn) || !finanzobjekte_da(conn, objekte)) {
    in_transaktion(conn, [&] { arbeit(); });
    return;
  }
  im_vorgang(conn, finanzvorgang(), [&](Connection&) { arbeit(); }, objekte);
}

}  // namespace fendrel::db
