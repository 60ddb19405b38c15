// Tags, saved filters and reminders: small tables around the documents.
#include "fendrel/db/repository_schlagworte.hpp"

#include <algorithm>

#include "fendrel/db/repository_intern.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::db {

using intern::W;
using util::Json;

namespace {


// Compares the name as passed, so callers strip it first; otherwise a name with outer blanks would
// miss the existing tag.
std::optional<std::int64_t> tag_id_von(Connection& conn, const std::string& name) {
  // The column compares case-insensitively for A to Z.
  return conn.scalar("SELECT id FROM tags WHERE name = ?", {name}).opt_int();
}

// Links without committing; a link a person set stays "manuell".
void verknuepfen(Connection& conn, std::int64_t document_id, std::int64_t tag_id, const std::string& source) {
  // excluded is the row that was to be inserted. An existing "manuell" link met by "llm" stays
  // "manuell", an "llm" link met by "manuell" is raised to it, and "llm" on "llm" stays as it is.
  // The order of the calls therefore does not matter to the outcome.
  conn.execute(
      "INSERT INTO document_tags (document_id, tag_id, source) VALUES (?, ?, ?) "
      "ON CONFLICT(document_id, tag_id) DO UPDATE SET source = CASE "
      "WHEN document_tags.source = 'manuell' OR excluded.source = 'manuell' THEN 'manuell' "
      "ELSE excluded.source END",
      {W(document_id), W(tag_id), source});
}

std::optional<std::string> tag_name(Connection& conn, std::int64_t tag_id) {
  return conn.scalar("SELECT name FROM tags WHERE id = ?", {W(tag_id)}).opt_text();
}

}  // namespace

// ------------------------------------------------------------------ tags ----

std::int64_t upsert_tag(Connection& conn, const std::string& name, const std::optional<std::string>& color) {
  // Blanks around the name are removed before the lookup and the insert, so " Miete " and "Miete"
  // lead to the same tag. A name of blanks only is rejected before anything is written.
  auto n = util::strip(name);
  if (n.empty()) throw RepositoryWertFehler("Ein Schlagwort braucht einen Namen.");
  return intern::eigene_transaktion(conn, [&] {
    // An existing tag is returned unchanged: color counts only when the tag is created here.
    if (auto id = tag_id_von(conn, n)) return *id;
    conn.execute("INSERT INTO tags (name, color) VALUES (?, ?)", {n, Wert(color)});
    // Must follow the INSERT directly, because a further insert on this connection would replace
    // the value.
    return conn.last_insert_rowid();
  });
}

void attach_tag(Connection& conn, std::int64_t document_id, std::int64_t tag_id, const std::string& source) {
  if (source != QUELLE_MANUELL && source != QUELLE_LLM) throw RepositoryWertFehler("Unbekannte Herkunft: " + source);
  intern::eigene_transaktion(conn, [&] { verknuepfen(conn, document_id, tag_id, source); });
  // Links from the "llm" source are stored without a journal entry. The entry for a manual link
  // names the tag by its text, not by tag_id; if the tag has no row, nothing is written to the
  // journal.
  if (source == QUELLE_MANUELL) {
    // Also when the link existed: the person's decision is what travels.
    if (auto name = tag_name(conn, tag_id)) journal::schreibe_belege(conn, {document_id}, *name, true, "schlagwort");
  }
}

int detach_tag(Connection& conn, std::int64_t document_id, std::int64_t tag_id) {
  auto name = tag_name(conn, tag_id);
  int n = intern::eigene_transaktion(conn, [&] {
    conn.execute("DELETE FROM document_tags WHERE document_id = ? AND tag_id = ?", {W(document_id), W(tag_id)});
    return conn.changes();
  });
  // Only a link that was really removed is recorded, so detaching a tag the document never had
  // leaves no entry. The value false is the counterpart to the true that attach_tag writes.
  if (n > 0 && name) journal::schreibe_belege(conn, {document_id}, *name, false, "schlagwort");
  return n;
}

int replace_llm_tags(Connection& conn, std::int64_t document_id, const std::vector<std::string>& names) {
  // Only links with source "llm" go. If the new names include a tag that a person set, verknuepfen
  // finds that link still there and leaves it "manuell".
  intern::eigene_transaktion(
      conn, [&] { conn.execute("DELETE FROM document_tags WHERE document_id = ? AND source = 'llm'", {W(document_id)}); });
  // Counts the names handled, not the links that result. For "Miete", " Miete " and an empty name
  // the result is 2 with one link: the second name finds the tag the first one created, and the
  // empty one is skipped.
  int n = 0;
  intern::eigene_transaktion(conn, [&] {
    for (const auto& roh : names) {
      auto name = util::strip(roh);
      if (name.empty()) continue;
      auto id = tag_id_von(conn, name);
      if (!id) {
        conn.execute("INSERT INTO tags (name) VALUES (?)", {name});
        // The id is filled in here, so that the link below works the same for a found and a new
        // tag.
        id = conn.last_insert_rowid();
      }
      verknuepfen(conn, document_id, *id, QUELLE_LLM);
      ++n;
    }
  });
  return n;
}

std::vector<Zeile> tags_for_document(Connection& conn, std::int64_t document_id) {
  return conn.query(
      "SELECT t.id, t.name, t.color, dt.source FROM document_tags dt JOIN tags t ON t.id = dt.tag_id "
      "WHERE dt.document_id = ? ORDER BY t.name, t.id",
      {W(document_id)});
}

// COUNT(d.id) skips NULL, so links whose document is not in dok_aktiv do not count: three links,
// one of them to such a document, give n = 2. Thanks to the left joins an unused tag still
// appears, with n = 0; COUNT(*) would show 1 for it.
std::vector<Zeile> list_tags(Connection& conn) {
  return conn.query(
      "SELECT t.id, t.name, t.color, COUNT(d.id) AS n FROM tags t "
      "LEFT JOIN document_tags dt ON dt.tag_id = t.id LEFT JOIN dok_aktiv d ON d.id = dt.document_id "
      "GROUP BY t.id ORDER BY n DESC, t.name, t.id");
}

int delete_tag(Connection& conn, std::int64_t tag_id) {
  return intern::eigene_transaktion(conn, [&] {
    conn.execute("DELETE FROM tags WHERE id = ?", {W(tag_id)});
    return conn.changes();
  });
}

// --------------------------------------------------------- saved filters ----

std::int64_t save_filter(Connection& conn, const std::string& name, const std::string& query_json) {
  auto n = util::strip(name);
  if (n.empty()) throw RepositoryWertFehler("Ein gespeicherter Filter braucht einen Namen.");
  // Looking up the name and writing belong to one transaction block. A new filter gets the highest
  // position plus one: 0 in an empty table, and 5 after positions 0 and 4, since gaps are not
  // filled.
  return intern::eigene_transaktion(conn, [&] {
    // Saving under an existing name replaces only the query; the id and the place in the list
    // stay, so references to the id remain valid.
    if (auto id = conn.scalar("SELECT id FROM saved_filters WHERE name = ?", {n}).opt_int()) {
      conn.execute("UPDATE saved_filters SET query_json = ? WHERE id = ?", {query_json, W(*id)});
      return *id;
    }
    // A new filter goes to the end of the list.
    conn.execute(
        "INSERT INTO saved_filters (name, query_json, position) "
        "VALUES (?, ?, (SELECT COALESCE(MAX(position), -1) + 1 FROM saved_filters))",
        {n, query_json});
    return conn.last_insert_rowid();
  });
}

std::vector<Zeile> list_filters(Connection& conn) {
  return conn.query("SELECT * FROM saved_filters ORDER BY position, name, id");
}

int delete_filter(Connection& conn, std::int64_t id) {
  return intern::eigene_transaktion(conn, [&] {
    conn.execute("DELETE FROM saved_filters WHERE id = ?", {W(id)});
    return conn.changes();
  });
}

// ------------------------------------------------------------- reminders ----

std::int64_t upsert_reminder(Connection& conn, std::int64_t document_id, const std::string& due_date,
                             const std::string& kind, const std::optional<std::string>& note) {
  const auto& arten = REMINDER_KINDS();
  if (std::find(arten.begin(), arten.end(), kind) == arten.end())
    throw RepositoryWertFehler("Unbekannte Fristart: " + kind);
  // The date is parsed and written out again, so that due_date is stored in one form. The
  // uniqueness check, the sorting and the comparison with until all work on this text and would go
  // wrong with mixed spellings.
  auto datum = models::parse_iso_date(due_date);
  if (!datum) throw RepositoryWertFehler("Kein Datum im Format JJJJ-MM-TT: " + due_date);
  const std::string iso = models::iso_date(*datum);
  // If document, kind and date already exist, only the note is replaced, and a missing note clears
  // the old one. dismissed_at and notified_at are left alone, so a dismissed reminder stays
  // dismissed.
  return intern::eigene_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO reminders (document_id, due_date, kind, note) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(document_id, kind, due_date) DO UPDATE SET note = excluded.note",
        {W(document_id), iso, kind, Wert(note)});
    // The id is read back by its key because SQLite does not set last_insert_rowid when the
    // conflict branch updates an existing row.
    return conn.scalar("SELECT id FROM reminders WHERE document_id = ? AND kind = ? AND due_date = ?",
                       {W(document_id), kind, iso})
        .as_int();
  });
}

// days_left counts whole days from today's local date: 2 for the day after tomorrow, 0 for today,
// -1 for yesterday. A document without an extraction passes the dormant check, because its
// ruhend_seit is NULL.
std::vector<Zeile> list_reminders(Connection& conn, const std::optional<std::string>& until, bool include_dismissed,
                                  const std::optional<std::string>& ab) {
  // A paid or finished document has no deadline any more, except for its
  // warranty; a dormant invoice must not stand in the overview every day,
  // while its warranty and a reminder a person set stay. The reminders lead
  // the join: they are few, while the other order read every document to
  // find the few that have one.
  std::string sql =
      "SELECT r.*, d.file_name, d.workflow_status, e.document_type, e.supplier, e.customer, e.invoice_number, "
      "e.gross_amount_cents, e.currency, "
      "CAST(julianday(r.due_date) - julianday(date('now', 'localtime')) AS INTEGER) AS days_left "
      "FROM reminders r CROSS JOIN dok_aktiv d ON d.id = r.document_id "
      "LEFT JOIN extractions e ON e.document_id = r.document_id "
      "WHERE (d.workflow_status NOT IN ('PAID', 'DONE') OR r.kind = 'garantie') "
      "AND d.duplicate_of IS NULL "
      "AND NOT (r.kind = 'payment' AND e.ruhend_seit IS NOT NULL)";
  // The values must be appended in the order in which their question marks enter the text: first
  // ab, then until.
  std::vector<Wert> p;
  // Filters by the date of the document, not by the due date. Documents without a known date are
  // kept, so their deadlines do not vanish from the list.
  if (ab) {
    sql += " AND (e.document_date IS NULL OR e.document_date >= ?)";
    p.emplace_back(*ab);
  }
  if (!include_dismissed) sql += " AND r.dismissed_at IS NULL";
  // The bound is inclusive: a reminder due on the day of until is still listed.
  if (until) {
    sql += " AND r.due_date <= ?";
    p.emplace_back(*until);
  }
  sql += " ORDER BY r.due_date, r.id";
  return conn.query(sql, p);
}

ReminderCounts reminder_counts(Connection& conn) {
  ReminderCounts c;
  // Counts over the list itself, so the numbers follow the same rules about paid, duplicate and
  // dormant documents.
  for (const auto& r : list_reminders(conn)) {
    ++c.gesamt;
    // days_left is NULL when SQLite cannot read due_date as a date. Such a reminder counts in the
    // total only. Reminders with -1, 0 and 5 days left give a total of 3, one overdue and one due
    // today.
    if (r["days_left"].is_null()) continue;
    auto tage = r["days_left"].as_int();
    if (tage < 0) ++c.ueberfaellig;
    if (tage == 0) ++c.heute;
  }
  return c;
}

int dismiss_reminder(Connection& conn, std::int64_t reminder_id) {
  auto r = conn.query_one(
      "SELECT r.kind, r.document_id, d.sha256 FROM reminders r JOIN documents d ON d.id = r.document_id "
      "WHERE r.id = ?",
      {W(reminder_id)});
  // Takes the connection as a parameter because it runs either on that of the finance action or on
  // the plain one. A reminder already dismissed keeps its first time, and the call returns 0 for
  // it.
  auto abhaken = [&](Connection& c) {
    c.execute("UPDATE reminders SET dismissed_at = datetime('now') WHERE id = ? AND dismissed_at IS NULL",
              {W(reminder_id)});
    return c.changes();
  };
  if (r) {
    // The order of the conditions matters: table_exists is asked before the SELECT, since querying
    // a missing table would be an error instead of a plain no.
    auto kind = (*r)["kind"].as_text();
    // Payment facts that belong to a document's finance state change only
    // inside a finance action, so that the other devices see them as one step.
    if ((kind == "payment" || kind == "skonto") && finanzvorgang().bereit(conn) &&
        conn.table_exists("finanzrelationen_stand") &&
        !conn.scalar("SELECT 1 FROM finanzrelationen_stand WHERE art = 'beleg' AND key = ?", {(*r)["sha256"]})
             .is_null()) {
      Vorgang v(conn, finanzvorgang(), Finanzobjekte{{(*r)["document_id"].as_int()}, {}, {}});
      int n = abhaken(v.conn());
      v.abschliessen();
      return n;
    }
  }
  // Reached by the other kinds, by documents without a finance state and when finance actions are
  // not ready. An unknown reminder id ends here too and returns 0.
  return intern::eigene_transaktion(conn, [&] { return abhaken(conn); });
}

void mark_reminder_notified(Connection& conn, const std::vector<std::int64_t>& reminder_ids) {
  if (reminder_ids.empty()) return;
  intern::eigene_transaktion(conn, [&] {
    // Every id takes a bound parameter of its own here, and SQLite limits their number per
    // statement, hence the portions. The placeholders and values must come from the same portion
    // so that their counts agree. An earlier notified_at is overwritten.
    for (const auto& teil : intern::portionen(reminder_ids, TEIL)) {
      conn.execute("UPDATE reminders SET notified_at = datetime('now') WHERE id IN (" +
                       intern::platzhalter(teil.size()) + ")",
                   intern::werte(teil));
    }
  });
}

// Shows everything stored for the document, including dismissed reminders and those that
// list_reminders hides because of the document's state.
std::vector<Zeile> reminders_for_document(Connection& conn, std::int64_t document_id) {
  return conn.query("SELECT * FROM reminders WHERE document_id = ? ORDER BY due_date, id", {W(document_id)});
}

// Unlike a dismissal, this frees the combination of document, kind and date: a later
// upsert_reminder inserts a new row instead of meeting the dismissed one.
int delete_reminder(Connection& conn, std::int64_t reminder_id) {
  return intern::eigene_transaktion(conn, [&] {
    conn.execute("DELETE FROM reminders WHERE id = ?", {W(reminder_id)});
    return conn.changes();
  });
}

}  // namespace fendrel::db
