/*
 * Keeps the database in step with where documents are filed. Placements update the document row
 * and append to the filing log as one unit, which the history then reads back. Separately, issuer
 * names are reduced to a key under which a slug is remembered, so that different spellings of a
 * name find the same slug. Hand-set slugs outrank derived ones throughout: they are not
 * overwritten by derived ones, survive the bulk deletion and are listed first.
 */
#include "fendrel/filing/ablage.hpp"

#include <filesystem>

#include "fendrel/util/text.hpp"

namespace fendrel::ablage {

namespace {

using db::Wert;

long long ll(std::int64_t v) { return static_cast<long long>(v); }

bool ist_absolut(const std::string& pfad) { return std::filesystem::path(pfad).is_absolute(); }

}  // namespace

// Works in batches of 500 to bound the number of SQL parameters: 1200 ids give statements with
// 500, 500 and 200. Rows already unpinned are filtered out, so an id repeated in a later batch is
// not counted twice.
int unpin_folder(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return 0;
  int geaendert = 0;
  for (std::size_t start = 0; start < ids.size(); start += 500) {
    std::string sql = "UPDATE documents SET folder_pinned = 0 WHERE folder_pinned <> 0 AND id IN (";
    std::vector<Wert> werte;
    for (std::size_t i = start; i < ids.size() && i < start + 500; ++i) {
      sql += werte.empty() ? "?" : ",?";
      werte.emplace_back(ll(ids[i]));
    }
    conn.execute(sql + ")", werte);
    geaendert += conn.changes();
  }
  conn.commit();
  return geaendert;
}

// The inner block ends the savepoint before the commit, so column changes and log row are complete
// by then.
void buchen(db::Connection& conn, std::int64_t document_id, const Buchung& b) {
  {
    db::Savepoint sp(conn, "ablage_buchen");
    std::string sql = "UPDATE documents SET folder_pinned = ?";
    // Values are bound by position: each optional part must append its placeholder and its value
    // together, and the id stays last for the WHERE.
    std::vector<Wert> werte{b.pinned ? 1 : 0};
    if (b.stored_path) {
      sql += ", stored_path = ?";
      werte.emplace_back(*b.stored_path);
      if (!ist_absolut(*b.stored_path)) sql += ", ablage_ordner = NULL";
    }
    if (b.ordner_setzen) {
      sql += ", ablage_ordner = ?";
      werte.emplace_back(Wert(b.ablage_ordner));
    }
    if (b.file_name) {
      sql += ", file_name = ?";
      werte.emplace_back(*b.file_name);
    }
    if (b.filed) sql += ", filed_at = datetime('now')";
    sql += " WHERE id = ?";
    werte.emplace_back(ll(document_id));
    conn.execute(sql, werte);
    conn.execute("INSERT INTO filing_log (document_id, aktion, von, nach, grund) VALUES (?, ?, ?, ?, ?)",
                 {ll(document_id), b.aktion, b.von, b.nach, b.grund});
    sp.release();
  }
  conn.commit();
}

// The order follows the id, not the time in "at". In SQLite a negative limit returns all rows.
std::vector<LogEintrag> filing_history(db::Connection& conn, std::optional<std::int64_t> document_id, int limit) {
  std::vector<db::Zeile> zeilen;
  const char* spalten = "SELECT id, document_id, at, aktion, von, nach, grund FROM filing_log ";
  if (document_id)
    zeilen = conn.query(std::string(spalten) + "WHERE document_id = ? ORDER BY id DESC LIMIT ?",
                        {ll(*document_id), limit});
  else
    zeilen = conn.query(std::string(spalten) + "ORDER BY id DESC LIMIT ?", {limit});
  std::vector<LogEintrag> out;
  for (const auto& z : zeilen)
    out.push_back({z["id"].as_int(), z["document_id"].as_int(), z["at"].as_text(), z["aktion"].as_text(),
                   z["von"].as_text(), z["nach"].as_text(), z["grund"].as_text()});
  return out;
}

// Everything but ASCII letters and digits is dropped, umlauts included: "Bäcker & Co. 24" becomes
// "bckerco24". A name without any such character gives an empty key, which lookup and storing both
// treat as no name.
std::string slug_schluessel(const std::string& name) {
  std::string out;
  for (char c : util::lower(name))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

std::optional<std::string> slug_lookup(db::Connection& conn, const std::string& name) {
  std::string key = slug_schluessel(name);
  if (key.empty()) return std::nullopt;
  return conn.scalar("SELECT slug FROM supplier_slugs WHERE schluessel = ?", {key}).opt_text();
}

void slug_merken(db::Connection& conn, const std::string& name, const std::string& slug, bool von_hand) {
  std::string key = slug_schluessel(name);
  if (key.empty() || slug.empty()) return;
  db::Transaktion t(conn);
  // The WHERE decides on a conflict: a derived entry gives way to any new one, a hand-set entry
  // only to another hand-set one. Otherwise the stored row stays as it is, without an error.
  conn.execute(
      "INSERT INTO supplier_slugs (schluessel, slug, gesetzt, von_hand) VALUES (?, ?, datetime('now'), ?) "
      "ON CONFLICT(schluessel) DO UPDATE SET slug = excluded.slug, gesetzt = excluded.gesetzt, "
      "von_hand = excluded.von_hand WHERE supplier_slugs.von_hand = 0 OR excluded.von_hand = 1",
      {key, slug, von_hand ? 1 : 0});
  t.commit();
}

// Only deletes; new slugs enter through slug_merken. The count is read before the commit, while it
// still belongs to the DELETE.
int slugs_neu_ableiten(db::Connection& conn) {
  conn.execute("DELETE FROM supplier_slugs WHERE von_hand = 0");
  int n = conn.changes();
  conn.commit();
  return n;
}

// Sorting by slug after lower(slug) gives slugs that differ only in case a fixed order.
std::vector<SlugEintrag> slug_liste(db::Connection& conn) {
  std::vector<SlugEintrag> out;
  for (const auto& z : conn.query("SELECT schluessel, slug, gesetzt, von_hand FROM supplier_slugs "
                                  "ORDER BY von_hand DESC, lower(slug), slug"))
    out.push_back({z["schluessel"].as_text(), z["slug"].as_text(), z["gesetzt"].as_text(), z["von_hand"].as_int() != 0});
  return out;
}

}  // namespace fendrel::ablage
