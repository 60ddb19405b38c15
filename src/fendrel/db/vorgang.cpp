#include "fendrel/db/vorgang.hpp"

namespace fendrel::db {

namespace {
thread_local Connection* t_offen = nullptr;  // connection of the open scope on this thread
}  // namespace

Vorgang::Vorgang(Connection& conn, const Vorgangsart& art) : conn_(conn) {
  if (t_offen) {
    if (t_offen != &conn) throw Vorgangskonflikt(art.fremde_verbindung);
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
  stumm_ = std::make_unique<journal::Stumm>();
  sperre_ = std::make_unique<CommitSperre>(conn, [text = art.innerer_rollback] { throw Vorgangskonflikt(text); });
  aktiv_ = true;
  t_offen = &conn;
}

void Vorgang::abschliessen() {
  if (!aktiv_ || fertig_) return;
  if (sperre_->fehler_gesehen()) {
    // the action swallowed a database error: the scope fails with it (the
    // destructor rolls back)
    auto fehler = sperre_->letzter_fehler();
    if (fehler) throw DbFehler(*fehler);
    throw DbFehler("database error inside the write scope", 1);
  }
  sperre_.reset();
  stumm_.reset();
  sp_->release();
  if (eigene_tx_) conn_.commit();
  fertig_ = true;
  t_offen = nullptr;
}

Vorgang::~Vorgang() {
  if (!aktiv_ || fertig_) return;
  sperre_.reset();
  stumm_.reset();
  try {
    sp_->rollback();
    if (eigene_tx_ && conn_.in_transaction()) conn_.execute("ROLLBACK");
  } catch (...) {
  }
  t_offen = nullptr;
}

}  // namespace fendrel::db
