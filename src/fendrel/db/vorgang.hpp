#pragma once
// A write scope around one change that has to land whole: an immediate
// transaction (or, inside an open one, its write lock), a savepoint, a muted
// journal (the change is recorded as one step by its owner, not entry by
// entry) and a commit lock, under which an inner commit does nothing and an
// inner rollback fails. What kind of change it guards, when it is in force and
// how it names its failures comes from its `Vorgangsart`.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "fendrel/core/journal.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::db {

// A scope that cannot be kept: opened on another connection of the same
// thread, or an inner rollback. Its message is shown to people.
class Vorgangskonflikt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using Fehler::Fehler;
};

// The documents, bank lines and accounts (local ids) a scope's work touches,
// and the settings when the caller has them (files beside the documents are
// then kept for a rollback).
struct Finanzobjekte {
  std::vector<std::int64_t> belege, buchungen, konten;
  const config::Settings* settings = nullptr;
  // The work is the program's automatic bank matching (two devices making
  // the same match agree on it).
  bool automatisch = false;
  // The work rebuilds a document's facts as they were (re-import): they must
  // come out exactly as recorded, and nothing new is recorded.
  bool wiederherstellung = false;
};

// What a layer above records around a scope: opened by the outermost scope
// after its savepoint, told every object named by it and by the scopes that
// join it, asked to finish before the commit (it may refuse by throwing: the
// scope then rolls back) and told of a rollback.
class Vorgangsrahmen {
 public:
  virtual ~Vorgangsrahmen() = default;
  virtual void benennen(const Finanzobjekte& objekte) = 0;
  virtual void vor_commit() = 0;
  virtual void nach_rollback() noexcept = 0;
};
using Vorgangshaken = std::function<std::unique_ptr<Vorgangsrahmen>(Connection&)>;

struct Vorgangsart {
  std::string savepoint;
  // A statement that takes the write lock inside an already open transaction.
  std::string sperre;
  // Without it the scope does nothing and the work runs plainly.
  std::function<bool(Connection&)> bereit;
  // The texts of the two failures.
  std::string fremde_verbindung;
  std::string innerer_rollback;
  // The frame a layer above installed for this kind, or none.
  std::function<const Vorgangshaken*()> haken;
};

// Inside a scope already open on the same connection a new one joins it; one
// open on another connection fails. abschliessen() ends it successfully;
// leaving it otherwise rolls back.
class Vorgang {
 public:
  Vorgang(Connection& conn, const Vorgangsart& art, const Finanzobjekte& objekte = {});
  ~Vorgang();
  Vorgang(const Vorgang&) = delete;
  Vorgang& operator=(const Vorgang&) = delete;
  Connection& conn() { return conn_; }
  bool aktiv() const { return aktiv_; }
  void abschliessen();

 private:
  void abbrechen() noexcept;
  Connection& conn_;
  bool aktiv_ = false;  // this scope opened the action
  bool eigene_tx_ = false;
  bool fertig_ = false;
  std::unique_ptr<Savepoint> sp_;
  std::unique_ptr<CommitSperre> sperre_;
  std::unique_ptr<journal::Stumm> stumm_;
  std::unique_ptr<Vorgangsrahmen> rahmen_;
};

// Names further objects to the scope open on this connection (a nested piece
// of work that runs plainly inside it); nothing when none is open.
void vorgang_benennen(Connection& conn, const Finanzobjekte& objekte);

// Runs `aktion` inside one Vorgang when the kind is in force, otherwise plainly.
template <class F>
auto im_vorgang(Connection& conn, const Vorgangsart& art, F&& aktion, const Finanzobjekte& objekte = {})
    -> decltype(aktion(conn)) {
  if (!art.bereit(conn)) return aktion(conn);
  Vorgang v(conn, art, objekte);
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
