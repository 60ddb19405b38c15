// Records that background work and conversations leave behind: jobs, the
// hand-over mail log, IMAP state and message log, chat history. Nothing here
// travels between devices; every write has its own transaction.
#include "fendrel/core/datumstext.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_intern.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::db {

using intern::W;
using util::Json;

// ------------------------------------------------------------------ jobs ----

std::int64_t job_start(Connection& conn, const std::string& kind, const std::string& trigger) {
  // The new id is read before the commit, right after the INSERT, and is the handle job_finish
  // needs. "trigger" is quoted because it is an SQL keyword.
  return intern::eigene_transaktion(conn, [&] {
    conn.execute("INSERT INTO jobs (kind, \"trigger\", status) VALUES (?, ?, 'RUNNING')", {kind, trigger});
    return conn.last_insert_rowid();
  });
}

// Addresses the job by id alone, without looking at its present status: an unknown id changes
// nothing, and a job already closed is overwritten with the new status and summary.
void job_finish(Connection& conn, std::int64_t id, const std::string& status, const Json& summary) {
  intern::eigene_transaktion(conn, [&] {
    conn.execute("UPDATE jobs SET finished_at = datetime('now'), status = ?, summary = ? WHERE id = ?",
                 {status, util::dumps(summary), W(id)});
  });
}

int close_stale_jobs(Connection& conn) {
  // A job still RUNNING at start belongs to a process that no longer exists.
  static const std::string fehler = util::dumps(Json{{"error", "abgebrochen (Programm beendet)"}});
  // Closes each RUNNING row whatever its kind or age, so it has to run before this process starts
  // a job of its own; a later call would mark live jobs as failed.
  return intern::eigene_transaktion(conn, [&] {
    conn.execute(
        "UPDATE jobs SET status = 'ERROR', finished_at = datetime('now'), summary = ? WHERE status = 'RUNNING'",
        {fehler});
    return conn.changes();
  });
}

// Latest means started last, since ids are given at job_start. The row may therefore still be
// RUNNING, even if an older job finished more recently.
std::optional<Zeile> latest_job(Connection& conn, const std::optional<std::string>& kind) {
  if (kind) return conn.query_one("SELECT * FROM jobs WHERE kind = ? ORDER BY id DESC LIMIT 1", {*kind});
  return conn.query_one("SELECT * FROM jobs ORDER BY id DESC LIMIT 1");
}

// If several jobs of the kind are open, the one started last is returned.
std::optional<Zeile> running_job(Connection& conn, const std::string& kind) {
  return conn.query_one("SELECT * FROM jobs WHERE kind = ? AND status = 'RUNNING' ORDER BY id DESC LIMIT 1", {kind});
}

// ------------------------------------------------------------ mail log ----

void log_email(Connection& conn, const std::string& month, const std::string& recipient, const std::string& subject,
               const std::vector<std::string>& attachment_names, const std::string& via) {
  Json namen = Json::array();
  for (const auto& n : attachment_names) namen.push_back(n);
  util::JsonStyle roh;
  roh.ensure_ascii = false;
  intern::eigene_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO email_log (month, recipient, subject, attachments, attachment_names, via) VALUES (?, ?, ?, ?, ?, "
        "?)",
        {month, recipient, subject, W(static_cast<std::int64_t>(attachment_names.size())), util::dumps(namen, roh),
         via});
  });
}

// The id settles the order of mails with the same timestamp. In SQLite a negative limit means no
// limit.
std::vector<Zeile> list_email_log(Connection& conn, int limit) {
  return conn.query("SELECT * FROM email_log ORDER BY handed_off_at DESC, id DESC LIMIT ?", {limit});
}

// ---------------------------------------------------------------- IMAP ----

std::optional<Zeile> get_imap_state(Connection& conn, const std::string& account, const std::string& folder) {
  return conn.query_one("SELECT * FROM imap_state WHERE account = ? AND folder = ?", {account, folder});
}

// Keeps one row per account and folder and replaces its values on every call. Passing no error
// clears the previous one, and last_uid is not compared with the stored number, so it can also go
// down, as it must when a new uidvalidity restarts the numbering.
void save_imap_state(Connection& conn, const std::string& account, const std::string& folder,
                     std::optional<std::int64_t> uidvalidity, std::int64_t last_uid,
                     const std::optional<std::string>& error) {
  intern::eigene_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO imap_state (account, folder, uidvalidity, last_uid, last_run_at, last_error) VALUES (?, ?, ?, ?, "
        "datetime('now'), ?) ON CONFLICT(account, folder) DO UPDATE SET uidvalidity = excluded.uidvalidity, "
        "last_uid = excluded.last_uid, last_run_at = excluded.last_run_at, last_error = excluded.last_error",
        {account, folder, Wert(uidvalidity), W(last_uid), Wert(error)});
  });
}

// Logs one row per message and document: a mail that produced three documents takes three calls
// and three rows with the same uid.
void log_imap_message(Connection& conn, const std::string& account, const std::string& folder,
                      std::int64_t uidvalidity, std::int64_t uid, const std::optional<std::string>& message_id,
                      const std::optional<std::string>& subject, const std::optional<std::string>& sender,
                      int attachments, std::optional<std::int64_t> document_id) {
  // Subject and sender are cut to 200 and become an empty text when missing, whereas message_id
  // stays without a value.
  auto kurz = [](const std::optional<std::string>& s) { return s ? util::truncate_cp(*s, 200) : std::string(); };
  intern::eigene_transaktion(conn, [&] {
    // The unique key does not catch a repeat without document (two NULLs
    // differ in an index), so the repeat test is explicit.
    conn.execute(
        "INSERT OR IGNORE INTO imap_messages (account, folder, uidvalidity, uid, message_id, subject, sender, "
        "attachments, document_id) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM imap_messages "
        "WHERE account = ? AND folder = ? AND uidvalidity = ? AND uid = ? AND document_id IS ?)",
        {account, folder, W(uidvalidity), W(uid), Wert(message_id), kurz(subject), kurz(sender), attachments,
         Wert(document_id), account, folder, W(uidvalidity), W(uid), Wert(document_id)});
  });
}

// One row is enough, with or without a document, so a mail that yielded nothing also counts as
// seen. The uidvalidity belongs to the key because an IMAP server may give the same uid to another
// message once that value changes.
bool imap_message_seen(Connection& conn, const std::string& account, const std::string& folder,
                       std::int64_t uidvalidity, std::int64_t uid) {
  return !conn
              .scalar("SELECT 1 FROM imap_messages WHERE account = ? AND folder = ? AND uidvalidity = ? AND uid = ? "
                      "LIMIT 1",
                      {account, folder, W(uidvalidity), W(uid)})
              .is_null();
}

std::vector<Zeile> list_imap_state(Connection& conn) {
  return conn.query("SELECT * FROM imap_state ORDER BY account, folder");
}

// The left join keeps mails without a document; their file_name and status are NULL. Rows with a
// negative attachment number are hidden from the list but still count for imap_message_seen.
std::vector<Zeile> list_imap_messages(Connection& conn, int limit) {
  return conn.query(
      "SELECT m.*, d.file_name, d.status FROM imap_messages m LEFT JOIN documents d ON d.id = m.document_id WHERE "
      "m.attachments >= 0 ORDER BY m.fetched_at DESC, m.id DESC LIMIT ?",
      {limit});
}

std::optional<Zeile> get_imap_message(Connection& conn, std::int64_t id) {
  return conn.query_one("SELECT * FROM imap_messages WHERE id = ?", {W(id)});
}

// Collects the documents of one mail from its separate log rows. `row` has to carry the four key
// columns, as the rows of get_imap_message and list_imap_messages do. Log rows without a document
// drop out through the inner join.
std::vector<Zeile> list_imap_message_documents(Connection& conn, const Zeile& row) {
  return conn.query(
      "SELECT m.document_id, d.file_name, d.status FROM imap_messages m JOIN documents d ON d.id = m.document_id "
      "WHERE m.account = ? AND m.folder = ? AND m.uidvalidity = ? AND m.uid = ? ORDER BY m.id",
      {row["account"], row["folder"], row["uidvalidity"], row["uid"]});
}

// With days = 7, a document that arrived ten days ago and again yesterday is not counted, because
// its earliest row lies outside the window. Documents missing from dok_aktiv are left out as well.
std::int64_t count_mail_documents_since(Connection& conn, int days) {
  // the first arrival counts; a later message with the same document does not
  return conn
      .scalar(
          "SELECT COUNT(*) FROM (SELECT m.document_id, MIN(m.fetched_at) AS erst FROM imap_messages m JOIN dok_aktiv "
          "d ON d.id = m.document_id GROUP BY m.document_id) WHERE erst >= datetime('now', ?)",
          {"-" + std::to_string(days) + " days"})
      .as_int();
}

// ----------------------------------------------------------------- chat ----

namespace {

// "2026-10-14 09:30:12" -> "14.10. 09:30"
std::string kurzzeit(const std::string& z) { return datumstext::tag_monat_uhrzeit(z); }

// Builds an entry from a full chat_verlauf row. Lists ask for the short time, the single entry for
// the stored one.
ChatEintrag eintrag(const Zeile& r, bool volle_zeit) {
  ChatEintrag e;
  e.id = r["id"].as_int();
  e.zeit = volle_zeit ? r["zeit"].as_text() : kurzzeit(r["zeit"].as_text());
  e.art = r["art"].as_text();
  e.frage = r["frage"].as_text();
  e.antwort = r["antwort"].as_text();
  // Sources are stored as [[id, name], ...]. A text that cannot be read this way costs the entry
  // its sources, not the whole history.
  try {
    for (const auto& p : util::loads(r["quellen"].as_text())) {
      e.quellen.emplace_back(p.at(0).get<std::int64_t>(), p.at(1).get<std::string>());
    }
  } catch (const std::exception&) {
    // Drops the pairs read before the error too: [[1, "a"], [2]] yields no source rather than just
    // the first.
    e.quellen.clear();
  }
  e.gespraech = r["gespraech"].opt_text();
  e.stand = r["stand"].opt_text();
  return e;
}

}  // namespace

std::int64_t chat_merken(Connection& conn, const std::string& frage, const std::string& antwort,
                         const std::vector<std::pair<std::int64_t, std::string>>& quellen, const std::string& art,
                         const std::optional<std::string>& gespraech, const std::optional<Json>& anfrage,
                         const std::optional<std::string>& stand) {
  Json q = Json::array();
  // Writes the pair form that eintrag reads back by position, so the two have to change together.
  for (const auto& [id, name] : quellen) q.push_back(Json::array({id, name}));
  // Stays empty when there is no request, which chat_letzte_anfrage reports as nothing to continue
  // from.
  Wert a;
  if (anfrage) a = util::dumps(*anfrage);
  return intern::eigene_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO chat_verlauf (art, frage, antwort, quellen, gespraech, anfrage, stand) VALUES (?, ?, ?, ?, ?, ?, "
        "?)",
        {art, frage, antwort, util::dumps(q), Wert(gespraech), a, Wert(stand)});
    return conn.last_insert_rowid();
  });
}

// Returns the newest entries, oldest first. The query has to sort downwards for the limit to keep
// the newest, and the loop turns them round: of the ids 1 to 5 with limit 3 it fetches 5, 4, 3 and
// returns 3, 4, 5.
std::vector<ChatEintrag> chat_verlauf(Connection& conn, int limit, const std::optional<std::string>& gespraech) {
  std::vector<Zeile> rows;
  if (gespraech) {
    rows = conn.query("SELECT * FROM chat_verlauf WHERE gespraech = ? ORDER BY id DESC LIMIT ?", {*gespraech, limit});
  } else {
    // No conversation given means the entries that belong to none, not the entries of all
    // conversations.
    rows = conn.query("SELECT * FROM chat_verlauf WHERE gespraech IS NULL OR gespraech = '' ORDER BY id DESC LIMIT ?",
                      {limit});
  }
  std::vector<ChatEintrag> out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(eintrag(*it, false));
  return out;
}

// Looks at the last entry only. If that one was stored without a request, the answer is nothing,
// even when an earlier entry of the conversation has one. An unreadable request counts as none.
std::optional<Json> chat_letzte_anfrage(Connection& conn, const std::string& gespraech) {
  auto r = conn.query_one("SELECT anfrage FROM chat_verlauf WHERE gespraech = ? ORDER BY id DESC LIMIT 1", {gespraech});
  if (!r || (*r)[0].is_null()) return std::nullopt;
  try {
    return util::loads((*r)[0].as_text());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ChatEintrag> chat_eintrag(Connection& conn, std::int64_t id) {
  auto r = conn.query_one("SELECT * FROM chat_verlauf WHERE id = ?", {W(id)});
  if (!r) return std::nullopt;
  return eintrag(*r, true);
}

// A missing conversation means more here than in chat_verlauf: it deletes the entire history. With
// one given, the entries that belong to no conversation are deleted along with it. Returns the
// number of deleted rows.
int chat_leeren(Connection& conn, const std::optional<std::string>& gespraech) {
  return intern::eigene_transaktion(conn, [&] {
    if (gespraech) {
      conn.execute("DELETE FROM chat_verlauf WHERE gespraech = ? OR gespraech IS NULL OR gespraech = ''", {*gespraech});
    } else {
      conn.execute("DELETE FROM chat_verlauf");
    }
    return conn.changes();
  });
}

}  // namespace fendrel::db
