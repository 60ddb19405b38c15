// Trash, deletion for good, the business state and the receipt decision:
// decisions about whole documents that must reach the user's other devices.
#include <set>

#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_intern.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/core/journal.hpp"

namespace fendrel::db {

using intern::W;
using util::Json;

namespace {

// Packs the ids into one JSON array, so ids 3 and 7 become the text [3,7]. A single bound
// parameter then carries the whole list, and the SQL text stays the same however many ids there
// are.
std::string id_liste(const std::vector<std::int64_t>& ids) {
  Json a = Json::array();
  for (auto id : ids) a.push_back(id);
  return a.dump();
}

// Goes directly behind a column name, hence the leading space. SQLite's json_each turns the bound
// array from id_liste back into rows; an empty array yields none, so the condition then matches
// nothing.
const char* const IN_IDS = " IN (SELECT value FROM json_each(?))";

// Deletion notes for the federation; a missing table or any database error
// never fails the deletion or restore itself.
void vermerke(Connection& conn, const std::vector<std::int64_t>& ids, bool wiederhergestellt) {
  try {
    std::vector<std::string> summen;
    for (const auto& teil : intern::portionen(ids, TEIL)) {
      // The notes are keyed by sha256 and not by the row id, so the ids are translated first. An
      // id without a document row adds nothing.
      for (const auto& r : conn.query(std::string("SELECT sha256 FROM documents WHERE id") + IN_IDS + " ORDER BY id",
                                      {id_liste(teil)})) {
        summen.push_back(r[0].as_text());
      }
    }
    if (summen.empty()) return;
    intern::eigene_transaktion(conn, [&] {
      auto st = conn.prepare("INSERT OR IGNORE INTO verbund_vermerke (sha256, aktion, geraet) VALUES (?, ?, '')");
      for (const auto& s : summen) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before bind_all in each round.
        st.reset();
        st.bind_all({s, wiederhergestellt ? "wiederhergestellt" : "papierkorb"});
        while (st.step()) {
        }
      }
    });
  } catch (const DbFehler& e) {
    intern::log()->debug("Verbund-Vermerk übersprungen: {}", e.what());
  }
}

}  // namespace

// ----------------------------------------------------------------- trash ----

int soft_delete(Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return 0;
  // Only rows with deleted_at still NULL are touched, so a document already in the trash keeps its
  // first deletion time and is not counted. With ids 1, 2 and 3, where 2 is already in the trash,
  // the result is 2.
  int n = intern::eigene_transaktion(conn, [&] {
    int verschoben = 0;
    for (const auto& teil : intern::portionen(ids, TEIL)) {
      conn.execute(std::string("UPDATE documents SET deleted_at = datetime('now') WHERE deleted_at IS NULL AND id") +
                       IN_IDS,
                   {id_liste(teil)});
      // changes() speaks only of the latest statement, so it has to be added up per portion.
      verschoben += conn.changes();
    }
    return verschoben;
  });
  // Runs after the transaction block above, so an error while writing the notes cannot undo the
  // move.
  vermerke(conn, ids, false);
  return n;
}

// Counts differently from soft_delete: every id that has a document row counts, whether or not it
// was in the trash. With 1 in the trash, 2 active and 99 unknown, the result is 2, although only
// document 1 changes.
int restore(Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return 0;
  int n = intern::eigene_transaktion(conn, [&] {
    int gefunden = 0;
    for (const auto& teil : intern::portionen(ids, TEIL)) {
      gefunden += static_cast<int>(
          conn.scalar(std::string("SELECT COUNT(*) FROM documents WHERE id") + IN_IDS, {id_liste(teil)}).as_int());
      conn.execute(std::string("UPDATE documents SET deleted_at = NULL WHERE deleted_at IS NOT NULL AND id") + IN_IDS,
                   {id_liste(teil)});
    }
    return gefunden;
  });
  vermerke(conn, ids, true);
  return n;
}

// Documents without an extraction are listed too, with NULL in the extraction columns. The id
// settles the order among equal deletion times, which are common because datetime('now') has a
// resolution of one second.
std::vector<Zeile> list_deleted(Connection& conn, std::optional<int> grenze) {
  std::string sql =
      "SELECT d.*, e.document_type, e.supplier, e.customer, e.document_date, e.gross_amount_cents, e.currency FROM "
      "documents d LEFT JOIN extractions e ON e.document_id = d.id WHERE d.deleted_at IS NOT NULL ORDER BY "
      "d.deleted_at DESC, d.id DESC";
  std::vector<Wert> p;
  if (grenze) {
    sql += " LIMIT ?";
    // SQLite reads a negative LIMIT as no limit at all. Clamping turns -5 into 0, which returns no
    // rows; an absent grenze is the way to ask for all of them.
    p.emplace_back(std::max(0, *grenze));
  }
  return conn.query(sql, p);
}

std::vector<std::int64_t> deleted_ids(Connection& conn) {
  std::vector<std::int64_t> out;
  for (const auto& r :
       conn.query("SELECT id FROM documents WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC, id DESC")) {
    out.push_back(r[0].as_int());
  }
  return out;
}

std::int64_t deleted_count(Connection& conn) {
  return conn.scalar("SELECT COUNT(*) FROM documents WHERE deleted_at IS NOT NULL").as_int();
}

// Removes the row only if the document is in the trash; an active or unknown id gives nullopt and
// changes nothing. The path is read first because it is gone with the row, and it is returned so
// that the caller still knows which file belonged to it.
std::optional<std::string> purge(Connection& conn, std::int64_t document_id) {
  auto pfad = conn.query_one("SELECT stored_path FROM documents WHERE id = ? AND deleted_at IS NOT NULL",
                             {W(document_id)});
  if (!pfad) return std::nullopt;
  intern::eigene_transaktion(conn, [&] {
    // Documents marked as duplicates of this one are released before the delete, so that none of
    // them points to a row that no longer exists.
    conn.execute("UPDATE documents SET duplicate_of = NULL WHERE duplicate_of = ?", {W(document_id)});
    conn.execute("DELETE FROM documents WHERE id = ?", {W(document_id)});
  });
  return (*pfad)[0].as_text();
}

// Returns id and stored path for the documents that were deleted. An id absent from the map was
// not in the trash or could not be deleted.
std::map<std::int64_t, std::string> purge_many(Connection& conn, const std::vector<std::int64_t>& ids) {
  // Repeated ids are dropped while the order of first appearance stays: 5, 3, 5 becomes 5, 3. Each
  // id thus belongs to exactly one portion.
  std::vector<std::int64_t> einmal;
  std::set<std::int64_t> gesehen;
  for (auto id : ids) {
    if (gesehen.insert(id).second) einmal.push_back(id);
  }
  std::map<std::int64_t, std::string> out;
  for (const auto& teil : intern::portionen(einmal, TEIL)) {
    auto liste = id_liste(teil);
    auto rows = conn.query(
        std::string("SELECT id, stored_path FROM documents WHERE deleted_at IS NOT NULL AND id") + IN_IDS, {liste});
    if (rows.empty()) continue;
    std::vector<std::int64_t> im_papierkorb;
    // The DELETE below does not check deleted_at itself. It must therefore get this filtered list
    // and not the portion, or active documents would be deleted as well.
    for (const auto& r : rows) im_papierkorb.push_back(r[0].as_int());
    auto im = id_liste(im_papierkorb);
    try {
      intern::eigene_transaktion(conn, [&] {
        conn.execute(std::string("UPDATE documents SET duplicate_of = NULL WHERE duplicate_of") + IN_IDS, {im});
        conn.execute(std::string("DELETE FROM documents WHERE id") + IN_IDS, {im});
      });
      // Filled only after the transaction block has returned, so a portion that fails reports no
      // paths from this step.
      for (const auto& r : rows) out[r[0].as_int()] = r[1].as_text();
    } catch (const DbFehler& e) {
      intern::log()->warn("Papierkorb: Teil einzeln weiter ({})", e.what());
      // One document that cannot be deleted should not hold back its portion. Each is tried alone
      // through purge, which checks the trash state again; if one of three fails, the other two
      // still go and appear in the result.
      for (auto id : im_papierkorb) {
        try {
          if (auto pfad = purge(conn, id)) out[id] = *pfad;
        } catch (const DbFehler& e2) {
          intern::log()->warn("Beleg {} bleibt im Papierkorb: {}", id, e2.what());
        }
      }
    }
  }
  return out;
}

// ------------------------------------------------------------- decisions ----

namespace {

int status_schreiben(Connection& conn, const std::vector<std::int64_t>& ids, const std::string& status) {
  return intern::eigene_transaktion(conn, [&] {
    conn.execute(std::string("UPDATE documents SET workflow_status = ? WHERE id") + IN_IDS, {status, id_liste(ids)});
    return conn.changes();
  });
}

bool hat_finanzstand(Connection& conn, const std::string& sha256) {
  return !conn.scalar("SELECT 1 FROM finanzrelationen_stand WHERE art = 'beleg' AND key = ?", {sha256}).is_null();
}

}  // namespace

int set_workflow_status(Connection& conn, const std::vector<std::int64_t>& ids, models::WorkflowStatus status) {
  if (ids.empty()) return 0;
  const std::string wert(models::to_string(status));
  bool im_vorgang = intern::im_finanzvorgang(conn);
  // With a muted journal and no finance action under way, the whole finance check is skipped and
  // the plain write at the end applies.
  bool lokal = !journal::ist_stumm() || im_vorgang;
  if (lokal && finanzvorgang().bereit(conn)) {
    std::vector<std::int64_t> finanz, andere;
    for (const auto& r : conn.query(std::string("SELECT d.id, d.sha256, e.document_type FROM documents d LEFT JOIN "
                                                "extractions e ON e.document_id = d.id WHERE d.id") +
                                        IN_IDS + " ORDER BY d.id",
                                    {id_liste(ids)})) {
      // A document counts as finance if it already has a finance state, or if its type is not
      // known to be without finance effect. An unfamiliar type therefore lands on the finance
      // side, while a document with neither state nor type goes to andere.
      bool ja = hat_finanzstand(conn, r[1].as_text());
      if (!ja && !r[2].is_null()) {
        ja = !bekannt_ohne_finanzwirkung(conn, r[2].as_text());
      }
      (ja ? finanz : andere).push_back(r[0].as_int());
    }
    if (!finanz.empty()) {
      // One finance document is enough to put the whole call into an action. With 1 as finance and
      // 2 as other, both get the status inside it, but only 1 is named as its object and only 2
      // gets a journal entry.
      Vorgang v(conn, finanzvorgang(), Finanzobjekte{finanz, {}, {}});
      int n = status_schreiben(v.conn(), ids, wert);
      {
        // the finance documents travel in the action's record; the others
        // need their own entries
        journal::Entscheidung e;
        journal::schreibe_belege(v.conn(), andere, "workflow_status", wert);
      }
      // Has to come last, so that the status change and the entries of the other documents both
      // lie within the action.
      v.abschliessen();
      return n;
    }
    if (im_vorgang) {
      journal::Entscheidung e;
      int n = status_schreiben(conn, ids, wert);
      journal::schreibe_belege(conn, ids, "workflow_status", wert);
      return n;
    }
  }
  int n = status_schreiben(conn, ids, wert);
  journal::schreibe_belege(conn, ids, "workflow_status", wert);
  return n;
}

void set_beleg_art(Connection& conn, std::int64_t document_id, const std::optional<std::string>& art) {
  // A missing and an empty value both become NULL, which clears the decision.
  Wert w = art && !art->empty() ? Wert(*art) : Wert();
  if (finanzvorgang().bereit(conn)) {
    // Here only an existing finance state leads to an action; the document type plays no part,
    // unlike in set_workflow_status. An unknown document gives a null hash and takes the plain
    // path.
    auto sha = conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {W(document_id)});
    if (!sha.is_null() && hat_finanzstand(conn, sha.as_text())) {
      // the action's record carries the decision; an own entry would send it twice
      Vorgang v(conn, finanzvorgang(), Finanzobjekte{{document_id}, {}, {}});
      v.conn().execute("UPDATE documents SET beleg_art = ? WHERE id = ?", {w, W(document_id)});
      v.abschliessen();
      return;
    }
  }
  intern::eigene_transaktion(
      conn, [&] { conn.execute("UPDATE documents SET beleg_art = ? WHERE id = ?", {w, W(document_id)}); });
  journal::schreibe_belege(conn, {document_id}, "beleg_art", w.is_null() ? Json(nullptr) : Json(w.as_text()));
}

}  // namespace fendrel::db
