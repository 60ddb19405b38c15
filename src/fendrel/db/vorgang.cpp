#include "fendrel/db/vorgang.hpp"

namespace fendrel::db {

namespace {
thread_local Connection* t_offen = nullptr;       // connection of the open scope on this thread
thread_local Vorgangsrahmen* t_rahmen = nullptr;  // its frame, when a layer above installed one
}  // namespace

Vorgang::Vorgang(Connection& conn, const Vorgangsart& art, const Finanzobjekte& objekte) : conn_(conn) {
  if (t_offen) {
    if (t_offen != &conn) throw Vorgangskonflikt(art.fremde_verbindung);
    if (t_rahmen) t_rahmen->benennen(objekte);
    return;  // joins the open scope
  }
  if (!art.bereit(conn)) return;
  if (!conn.in_transaction()) {
    conn.begin(true);
    eigene_tx_ = true;
  } else {
    conn.execute(art.sperre);
  }
  sp_ = std::make_unique<Savepoint>(conn, art.savepoint);
  aktiv_ = true;
  t_offen = &conn;
  try {
    // the frame sees whether its caller had muted the journal
    if (const Vorgangshaken* h = art.haken ? art.haken() : nullptr; h && *h) rahmen_ = (*h)(conn);
    stumm_ = std::make_unique<journal::Stumm>();
    sperre_ = std::make_unique<CommitSperre>(conn, [text = art.innerer_rollback] { throw Vorgangskonflikt(text); });
    t_rahmen = rahmen_.get();
    if (rahmen_) rahmen_->benennen(objekte);
  } catch (...) {
    abbrechen();
    throw;
  }
}

void Vorgang::abschliessen() {
  if (!aktiv_ || fertig_) return;
  auto gesehen = [&] {
    if (!sperre_->fehler_gesehen()) return;
    // the work swallowed a database error: the scope fails with it (the
    // destructor rolls back)
    auto fehler = sperre_->letzter_fehler();
    if (fehler) throw DbFehler(*fehler);
    throw DbFehler("database error inside the write scope", 1);
  };
  gesehen();
  if (rahmen_) {
    rahmen_->vor_commit();
    gesehen();
  }
  sperre_.reset();
  stumm_.reset();
  sp_->release();
  if (eigene_tx_) conn_.commit();
  fertig_ = true;
  t_offen = nullptr;
  t_rahmen = nullptr;
}

void Vorgang::abbrechen() noexcept {
  sperre_.reset();
  stumm_.reset();
  try {
    sp_->rollback();
    if (eigene_tx_ && conn_.in_transaction()) conn_.execute("ROLLBACK");
  } catch (...) {
  }
  t_offen = nullptr;
  t_rahmen = nullptr;
  fertig_ = true;
  if (rahmen_) rahmen_->nach_rollback();
}

Vorgang::~Vorgang() {
  if (!aktiv_ || fertig_) return;
  abbrechen();
}

void vorgang_benennen(Connection& conn, const Finanzobjekte& objekte) {
  if (t_offen == &conn && t_rahmen) t_rahmen->benennen(objekte);
}

}  // namespace fendrel::db
