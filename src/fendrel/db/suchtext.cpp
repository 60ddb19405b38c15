#include "fendrel/db/suchtext.hpp"

#include <sqlite3.h>

#include "fendrel/db/repository_intern.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::db {

using intern::W;

namespace {

constexpr std::size_t PORTION = 500;

bool index_vorhanden(Connection& conn) {
  return !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'dok_suche_offen'").is_null();
}

// Restores the connection's usual wait for locks at scope end.
class OhneWarten {
 public:
  explicit OhneWarten(Connection& conn) : conn_(conn) { sqlite3_busy_timeout(conn_.handle(), 0); }
  ~OhneWarten() { sqlite3_busy_timeout(conn_.handle(), static_cast<int>(WARTEN_SEKUNDEN * 1000)); }
  OhneWarten(const OhneWarten&) = delete;
  OhneWarten& operator=(const OhneWarten&) = delete;

 private:
  Connection& conn_;
};

}  // namespace

std::vector<std::pair<std::int64_t, std::string>> suchtexte(Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (ids.empty()) return out;
  util::Json liste = util::Json::array();
  for (auto id : ids) liste.push_back(id);
  // The folder part keeps everything up to and including the last "/", as
  // the list's own test of the row does.
  auto st = conn.prepare(
      "SELECT d.id, d.file_name, rtrim(d.stored_path, replace(d.stored_path, '/', '')), e.supplier, e.customer, "
      "e.invoice_number, e.description, d.ocr_text, d.kamera, e.id FROM documents d LEFT JOIN extractions e ON "
      "e.document_id = d.id WHERE d.id IN (SELECT value FROM json_each(?)) ORDER BY d.id");
  st.bind(1, liste.dump());
  auto pos = conn.prepare("SELECT description FROM line_items WHERE extraction_id = ? AND description IS NOT NULL");
  while (st.step()) {
    std::string text;
    auto feld = [&](const std::string& wert) {
      text += suche::falten(wert);
      text += '\n';
    };
    for (int i = 1; i <= 8; ++i) {
      if (!st.is_null(i)) feld(st.get_text(i));
    }
    if (!st.is_null(9)) {
      pos.reset();
      pos.bind(1, W(st.get_int(9)));
      while (pos.step()) feld(pos.get_text(0));
    }
    out.emplace_back(st.get_int(0), std::move(text));
  }
  return out;
}

void suchtext_schreiben(Connection& conn, const std::vector<std::int64_t>& ids) {
  auto weg = conn.prepare("DELETE FROM dok_suche WHERE rowid = ?");
  auto neu = conn.prepare("INSERT INTO dok_suche (rowid, text) VALUES (?, ?)");
  auto erledigt = conn.prepare("DELETE FROM dok_suche_offen WHERE document_id = ?");
  for (std::size_t start = 0; start < ids.size(); start += PORTION) {
    std::vector<std::int64_t> teil(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + PORTION)));
    for (auto id : teil) {
      weg.reset();
      weg.bind(1, W(id));
      while (weg.step()) {
      }
    }
    for (auto& [id, text] : suchtexte(conn, teil)) {
      neu.reset();
      neu.bind_all({W(id), text});
      while (neu.step()) {
      }
    }
    for (auto id : teil) {
      erledigt.reset();
      erledigt.bind(1, W(id));
      while (erledigt.step()) {
      }
    }
  }
}

bool suchtext_nachziehen(Connection& conn, std::size_t hoechstens) {
  if (!index_vorhanden(conn)) return false;
  auto offen = [&] { return !conn.scalar("SELECT 1 FROM dok_suche_offen LIMIT 1").is_null(); };
  if (!offen()) return false;
  if (conn.modus() != Modus::schreiben || conn.in_transaction() || intern::im_finanzvorgang(conn)) return true;
  // Refolding is a cache of the list search: when it cannot be written (a
  // writer holds the lock, a read-only file, a full disk) the marked
  // documents are tested on their rows and the list still answers.
  {
    OhneWarten ohne(conn);
    try {
      conn.begin(true);
    } catch (const DbFehler& e) {
      intern::log()->debug("search text not refolded now: {}", e.what());
      return true;
    }
  }
  try {
    std::vector<std::int64_t> ids;
    for (const auto& r : conn.query("SELECT document_id FROM dok_suche_offen ORDER BY document_id LIMIT ?",
                                    {W(static_cast<std::int64_t>(hoechstens))})) {
      ids.push_back(r[0].as_int());
    }
    suchtext_schreiben(conn, ids);
    conn.commit();
  } catch (const DbFehler& e) {
    try {
      conn.rollback();
    } catch (...) {
    }
    intern::log()->warn("search text not refolded: {}", e.what());
    return true;
  } catch (...) {
    try {
      conn.rollback();
    } catch (...) {
    }
    throw;
  }
  return offen();
}

void suchtext_alle(Connection& conn) {
  conn.execute("DELETE FROM dok_suche");
  conn.execute("DELETE FROM dok_suche_offen");
  std::vector<std::int64_t> ids;
  for (const auto& r : conn.query("SELECT id FROM documents ORDER BY id")) ids.push_back(r[0].as_int());
  suchtext_schreiben(conn, ids);
}

}  // namespace fendrel::db
