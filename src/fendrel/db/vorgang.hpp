#pragma once
// A write scope around one change that has to land whole: an immediate
// transaction (or, inside an open one, its write lock), a savepoint, a muted
// journal (the change is recorded as one step by its owner, not entry by
// entry) and a commit lock, under which an inner commit does nothing and an
// inner rollback fails. What kind of change it guards, when it is in force and
// how it names its failures comes from its `Vorgangsart`.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "fendrel/core/journal.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::db {

// A scope that cannot be kept: opened on another connection of the same
// thread, or an inner rollback. Its message is shown to people.
class Vorgangskonflikt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using Fehler::Fehler;
};

struct Vorgangsart {
  std::string savepoint;
  // A statement that takes the write lock inside an already open transaction.
  std::string sperre;
  // Without it the scope does nothing and the work runs plainly.
  std::function<bool(Connection&)> bereit;
  // The texts of the two failures.
  std::string fremde_verbindung;
  std::string innerer_rollback;
};

// Inside a scope already open on the same connection a new one joins it; one
// open on another connection fails. abschliessen() ends it successfully;
// leaving it otherwise rolls back.
class Vorgang {
 public:
  Vorgang(Connection& conn, const Vorgangsart& art);
  ~Vorgang();
  Vorgang(const Vorgang&) = delete;
  Vorgang& operator=(const Vorgang&) = delete;
  Connection& conn() { return conn_; }
  bool aktiv() const { return aktiv_; }
  void abschliessen();

 private:
  Connection& conn_;
  bool aktiv_ = false;  // this scope opened the action
  bool eigene_tx_ = false;
  bool fertig_ = false;
  std::unique_ptr<Savepoint> sp_;
  std::unique_ptr<CommitSperre> sperre_;
  std::unique_ptr<journal::Stumm> stumm_;
};

// Runs `aktion` inside one Vorgang when the kind is in force, otherwise plainly.
template <class F>
auto im_vorgang(Connection& conn, const Vorgangsart& art, F&& aktion) -> decltype(aktion(conn)) {
  if (!art.bereit(conn)) return aktion(conn);
  Vorgang v(conn, art);
  if constexpr (std::is_void_v<decltype(aktion(conn))>) {
    aktion(v.conn());
    v.abschliessen();
  } else {
    auto ergebnis = aktion(v.conn());
    v.abschliessen();
    return ergebnis;
  }
}

}  // namespace fendrel::db
