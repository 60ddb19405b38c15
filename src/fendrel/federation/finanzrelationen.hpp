#pragma once
// Finance relations between devices: the least that the schema steps and the
// repository need now. `Vorgang` is the scope around one change of finance
// facts (write lock, savepoint, muted journal, a connection that commits
// nothing); the versioned bookkeeping of states inside it comes with the
// federation's own work.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/journal.hpp"

namespace fendrel::finanzrelationen {

// The value failure of the finance relations; its message is shown to people.
class Relationskonflikt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using Fehler::Fehler;
};

// finanzrelationen_schema exists and bank and person federations are set up.
bool bereit(db::Connection& conn);

// Schema step: fails unless the bank and person federations are set up;
// returns when ready; else creates the tables and writes the states of the
// existing stock. Inside the caller's transaction.
void migration(db::Connection& conn);

struct Objekte {
  std::vector<std::int64_t> belege, buchungen, konten;
};

// The scope. Inside one already open on the same connection it joins it; one
// open on another connection fails. Without `bereit` it does nothing.
// abschliessen() ends it successfully; leaving it otherwise rolls back.
class Vorgang {
 public:
  Vorgang(db::Connection& conn, Objekte objekte = {});
  ~Vorgang();
  Vorgang(const Vorgang&) = delete;
  Vorgang& operator=(const Vorgang&) = delete;
  db::Connection& conn() { return conn_; }
  bool aktiv() const { return aktiv_; }
  void abschliessen();

 private:
  db::Connection& conn_;
  bool aktiv_ = false;     // this scope opened the finance action
  bool eigene_tx_ = false;
  bool fertig_ = false;
  std::unique_ptr<db::Savepoint> sp_;
  std::unique_ptr<db::CommitSperre> sperre_;
  std::unique_ptr<journal::Stumm> stumm_;
};

// Runs `aktion` inside one Vorgang when `bereit` holds and every named
// document and booking exists, otherwise plainly.
template <class F>
auto atomar(db::Connection& conn, const Objekte& objekte, F&& aktion) -> decltype(aktion(conn));

bool objekte_da(db::Connection& conn, const Objekte& objekte);

template <class F>
auto atomar(db::Connection& conn, const Objekte& objekte, F&& aktion) -> decltype(aktion(conn)) {
  if (!bereit(conn) || !objekte_da(conn, objekte)) return aktion(conn);
  Vorgang v(conn, objekte);
  if constexpr (std::is_void_v<decltype(aktion(conn))>) {
    aktion(v.conn());
    v.abschliessen();
  } else {
    auto ergebnis = aktion(v.conn());
    v.abschliessen();
    return ergebnis;
  }
}

}  // namespace fendrel::finanzrelationen
