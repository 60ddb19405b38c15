#include "fendrel/db/suchtext.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>

#include "fendrel/db/repository_intern.hpp"
#include "fendrel/core/kategoriemerkmale.hpp"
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

namespace {

// One document's folded fields: its search text, and for the features of
// the kinds of expense, the extraction's supplier and which kinds its five
// places show (`im_text`: those in description, recognised text or line items).
struct Gelesen {
  std::int64_t id = 0;
  std::string text;
  bool mit_auszug = false;  // has an extraction: without one, no kind applies
  std::optional<std::string> lieferant;
  std::uint64_t alle = 0, im_text = 0;  // bits of kategoriemerkmale::im_text
};

std::vector<Gelesen> lesen(Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<Gelesen> out;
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
    Gelesen g;
    g.id = st.get_int(0);
    // Where the parties (fields 3-4), the description and recognised text
    // (6-7) and the line items lie in the text.
    std::size_t parteien_von = 0, parteien_bis = 0, texte_von = 0, texte_bis = 0;
    auto feld = [&](std::string_view wert) {
      g.text += suche::falten(wert);
      g.text += '\n';
    };
    for (int i = 1; i <= 8; ++i) {
      if (i == 3) parteien_von = g.text.size();
      if (i == 5) parteien_bis = g.text.size();
      if (i == 6) texte_von = g.text.size();
      if (!st.is_null(i)) feld(st.text_view(i));
      if (i == 7) texte_bis = g.text.size();
    }
    const std::size_t positionen_von = g.text.size();
    if (!st.is_null(9)) {
      g.mit_auszug = true;
      g.lieferant = st.opt_text(3);
      pos.reset();
      pos.bind(1, W(st.get_int(9)));
      while (pos.step()) feld(pos.text_view(0));
      const std::string_view t(g.text);
      g.im_text = kategoriemerkmale::im_text(t.substr(texte_von, texte_bis - texte_von)) |
                  kategoriemerkmale::im_text(t.substr(positionen_von));
      g.alle = g.im_text | kategoriemerkmale::im_text(t.substr(parteien_von, parteien_bis - parteien_von));
    }
    out.push_back(std::move(g));
  }
  return out;
}

bool merkmale_vorhanden(Connection& conn) { return conn.table_exists("dok_merkmale"); }

// The kinds of one read document anew, its old rows removed first.
class Merkmalschreiber {
 public:
  explicit Merkmalschreiber(Connection& conn)
      : weg_(conn.prepare("DELETE FROM dok_merkmale WHERE document_id = ?")),
        neu_(conn.prepare("INSERT INTO dok_merkmale (document_id, kategorie, lieferant, im_text) VALUES (?, ?, ?, ?)")) {}
  void weg(std::int64_t id) {
    weg_.reset();
    weg_.bind(1, W(id));
    while (weg_.step()) {
    }
  }
  void schreiben(const Gelesen& g) {
    if (!g.mit_auszug) return;
    const auto& arten = kategoriemerkmale::KATEGORIEN();
    for (std::size_t i = 0; i < arten.size(); ++i) {
      const auto bit = std::uint64_t{1} << i;
      if (!(g.alle & bit)) continue;
      neu_.reset();
      neu_.bind_all({W(g.id), std::string(arten[i].key), g.lieferant ? Wert(*g.lieferant) : Wert(),
                     W((g.im_text & bit) ? 1 : 0)});
      while (neu_.step()) {
      }
    }
  }

 private:
  Statement weg_, neu_;
};

}  // namespace

void suchtext_schreiben(Connection& conn, const std::vector<std::int64_t>& ids) {
  auto weg = conn.prepare("DELETE FROM dok_suche WHERE rowid = ?");
  auto neu = conn.prepare("INSERT INTO dok_suche (rowid, text) VALUES (?, ?)");
  auto erledigt = conn.prepare("DELETE FROM dok_suche_offen WHERE document_id = ?");
  // Before their schema step (the search text's own step runs first) the
  // kinds are not kept yet.
  std::optional<Merkmalschreiber> merkmale;
  if (merkmale_vorhanden(conn)) merkmale.emplace(conn);
  for (std::size_t start = 0; start < ids.size(); start += PORTION) {
    std::vector<std::int64_t> teil(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + PORTION)));
    for (auto id : teil) {
      weg.reset();
      weg.bind(1, W(id));
      while (weg.step()) {
      }
      if (merkmale) merkmale->weg(id);
    }
    for (auto& g : lesen(conn, teil)) {
      neu.reset();
      neu.bind_all({W(g.id), g.text});
      while (neu.step()) {
      }
      if (merkmale) merkmale->schreiben(g);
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

void merkmale_alle(Connection& conn) {
  conn.execute("DELETE FROM dok_merkmale");
  std::vector<std::int64_t> ids;
  for (const auto& r : conn.query("SELECT id FROM documents ORDER BY id")) ids.push_back(r[0].as_int());
  Merkmalschreiber merkmale(conn);
  for (std::size_t start = 0; start < ids.size(); start += PORTION) {
    std::vector<std::int64_t> teil(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + PORTION)));
    for (const auto& g : lesen(conn, teil)) merkmale.schreiben(g);
  }
}

void suchtext_alle(Connection& conn) {
  conn.execute("DELETE FROM dok_suche");
  conn.execute("DELETE FROM dok_suche_offen");
  std::vector<std::int64_t> ids;
  for (const auto& r : conn.query("SELECT id FROM documents ORDER BY id")) ids.push_back(r[0].as_int());
  suchtext_schreiben(conn, ids);
}

}  // namespace fendrel::db
