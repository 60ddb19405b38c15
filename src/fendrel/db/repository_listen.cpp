// The document list with its filters and search words, and the counts and
// pickers around it. Everything here reads active documents (dok_aktiv),
// except belege_nach_ids, whose ids were chosen elsewhere.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "fendrel/db/abfrage.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_intern.hpp"
#include "fendrel/db/suchtext.hpp"
#include "fendrel/db/wertordnung.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::db {

using intern::W;

namespace {

// fendrel_enthaelt(text, folded word): the case-folding containment test of
// LIKE '%word%' for words without wildcards, without LIKE's per-row
// conversions (the list runs it over every stored text).
void enthaelt_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  auto text = [](sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  };
  try {
    sqlite3_result_int(ctx, suche::enthaelt(text(argv[0]), text(argv[1])) ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void enthaelt_bereitstellen(Connection& conn) {
  sqlite3_stmt* probe = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), "SELECT fendrel_enthaelt('', '')", -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (rc == SQLITE_OK) return;
  rc = sqlite3_create_function(conn.handle(), "fendrel_enthaelt", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               enthaelt_sql, nullptr, nullptr);
  if (rc != SQLITE_OK) conn.raise(rc, "fendrel_enthaelt");
}

// The columns of a list row after those of the document.
const char* const LISTENSPALTEN_E =
    ", e.document_type, e.supplier, e.customer, e.document_date, e.net_amount_cents, e.vat_amount_cents, "
    "e.gross_amount_cents, e.currency, e.confidence AS extraction_confidence, e.validation_status, e.invoice_number, "
    "e.description";

// The document's columns of a list row: all of them, in their order, or all
// but the recognised text.
std::string dokumentspalten(Connection& conn, bool ohne_volltext) {
  if (!ohne_volltext) return "d.*";
  std::string out;
  for (const auto& name : conn.columns("dok_aktiv")) {
    if (name == "ocr_text") continue;
    std::string zitiert;
    for (char c : name) zitiert += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += (out.empty() ? "d.\"" : ", d.\"") + zitiert + "\"";
  }
  return out.empty() ? "d.*" : out;
}

bool nur_ziffern(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> kommaliste(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto ende = s.find(',', start);
    if (ende == std::string::npos) ende = s.size();
    auto teil = util::strip(s.substr(start, ende - start));
    if (!teil.empty()) out.push_back(teil);
    start = ende + 1;
  }
  return out;
}

// The condition that one search word occurs somewhere in the document,
// tested on the row itself.
std::pair<std::string, std::vector<Wert>> wort_im_dokument(const std::string& wort) {
  auto g = suche::falten(wort);
  std::string b =
      "(fendrel_enthaelt(d.file_name, ?) OR fendrel_enthaelt(rtrim(d.stored_path, replace(d.stored_path, '/', '')), ?) "
      "OR fendrel_enthaelt(e.supplier, ?) OR fendrel_enthaelt(e.customer, ?) OR fendrel_enthaelt(e.invoice_number, ?) "
      "OR fendrel_enthaelt(e.description, ?) OR fendrel_enthaelt(d.kamera, ?)";
  std::vector<Wert> w(7, Wert(g));
  auto arten = intern::arten_im_text(wort);
  if (!arten.empty()) {
    b += " OR d.datei_art IN (" + intern::platzhalter(arten.size()) + ")";
    for (const auto& a : arten) w.emplace_back(a);
  }
  // the line items are searched once per query, not once per document
  b += " OR d.id IN (SELECT e2.document_id FROM line_items li JOIN extractions e2 ON e2.id = li.extraction_id WHERE "
       "fendrel_enthaelt(li.description, ?)) OR fendrel_enthaelt(d.ocr_text, ?))";
  w.emplace_back(g);
  w.emplace_back(g);
  return {b, w};
}

// How the words of one query are tested.
struct Suchweg {
  bool index = false;  // the trigram index over the folded search texts exists
  bool offen = false;  // some documents are marked for refolding
  // Only these document ids are wanted (one part of a list read in parts):
  // the index is asked for them alone.
  std::optional<std::pair<std::int64_t, std::int64_t>> bereich;
  // Only the ids of this JSON array are wanted.
  std::optional<std::string> ids;
};

// A word as a phrase of the trigram index, which finds substrings of three
// characters or more; shorter words have none. A folded word holds letters,
// digits and combining marks only: no quote.
std::optional<std::string> indexphrase(const std::string& w) {
  auto g = suche::falten(w);
  if (util::codepoint_length(g) < 3) return std::nullopt;
  return "\"" + g + "\"";
}

// Words without an index phrase are tested on the rows. All index words
// without file kinds go into one query, so that its lists are intersected
// inside the index.
void wort_bedingungen(Abfrage& q, const std::vector<std::string>& ws, const Suchweg& weg) {
  if (!weg.index) {
    for (const auto& w : ws) {
      auto [b, werte] = wort_im_dokument(w);
      q.und(b, werte);
    }
    return;
  }
  Abfrage schnell;
  std::string phrasen;
  for (const auto& w : ws) {
    const auto phrase = indexphrase(w);
    if (!phrase) {
      auto [b, werte] = wort_im_dokument(w);
      schnell.und(b, werte);
      continue;
    }
    auto arten = intern::arten_im_text(w);
    if (arten.empty()) {
      phrasen += (phrasen.empty() ? "" : " AND ") + *phrase;
      continue;
    }
    std::vector<Wert> werte = {*phrase};
    for (const auto& a : arten) werte.emplace_back(a);
    schnell.und("(d.id IN (SELECT rowid FROM dok_suche WHERE dok_suche MATCH ?) OR d.datei_art IN (" +
                    intern::platzhalter(arten.size()) + "))",
                werte);
  }
  if (!phrasen.empty()) {
    std::vector<Wert> w = {Wert(phrasen)};
    std::string im_bereich;
    if (weg.bereich) {
      im_bereich = " AND rowid BETWEEN ? AND ?";
      w.insert(w.end(), {W(weg.bereich->first), W(weg.bereich->second)});
    }
    schnell.bedingungen.insert(schnell.bedingungen.begin(),
                               "d.id IN (SELECT rowid FROM dok_suche WHERE dok_suche MATCH ?" + im_bereich + ")");
    schnell.werte.insert(schnell.werte.begin(), w.begin(), w.end());
  }
  auto verbunden = [](const std::vector<std::string>& teile) {
    std::string out;
    for (const auto& t : teile) out += (out.empty() ? "" : " AND ") + t;
    return out;
  };
  if (!weg.offen) {
    q.und(verbunden(schnell.bedingungen), schnell.werte);
    return;
  }
  // Marked documents: their index rows may be outdated, their rows are not.
  Abfrage direkt;
  for (const auto& w : ws) {
    auto [b, werte] = wort_im_dokument(w);
    direkt.und(b, werte);
  }
  auto werte = schnell.werte;
  werte.insert(werte.end(), direkt.werte.begin(), direkt.werte.end());
  q.und("((d.id NOT IN (SELECT document_id FROM dok_suche_offen) AND " + verbunden(schnell.bedingungen) +
            ") OR (d.id IN (SELECT document_id FROM dok_suche_offen) AND " + verbunden(direkt.bedingungen) + "))",
        werte);
}

// The index query of words that the index alone decides, when all of them
// are such words: three characters or more, naming no file kind.
std::optional<std::string> nur_indexphrasen(const std::vector<std::string>& ws) {
  std::string phrasen;
  for (const auto& w : ws) {
    const auto phrase = indexphrase(w);
    if (!phrase || !intern::arten_im_text(w).empty()) return std::nullopt;
    phrasen += (phrasen.empty() ? "" : " AND ") + *phrase;
  }
  if (phrasen.empty()) return std::nullopt;
  return phrasen;
}

Abfrage filter_bedingungen(const Filter& f) {
  Abfrage q;
  // A month holds few documents, while one status, work state, category or
  // file kind can hold most of them. Without statistics the planner starts
  // from such an index and joins half the stock; the unary plus keeps these
  // columns out of its choice, so the date index leads (the compared values
  // are text, so dropping the columns' affinity changes no result).
  const std::string dok = f.month ? "+d." : "d.";
  if (f.status) q.und(dok + "status = ?", {*f.status});
  if (f.workflow) q.und(dok + "workflow_status = ?", {*f.workflow});
  if (f.duplicates) q.und("d.duplicate_of IN (SELECT id FROM dok_aktiv)");
  if (f.kategorie) {
    if (*f.kategorie == "BELEG") {
      q.und("(" + dok + "kategorie IS NULL OR " + dok + "kategorie = 'BELEG')");
    } else if (*f.kategorie == "UNTERLAGE" || *f.kategorie == "SONSTIGE") {
      q.und(dok + "kategorie = ?", {*f.kategorie});
    }
  }
  if (f.document_type) q.und("e.document_type = ?", {*f.document_type});
  // "begins with" as a range, so that the date index serves it
  auto beginnt_mit = [&](const std::string& praefix) {
    std::string danach = praefix;
    if (danach.empty()) return;
    danach.back() = static_cast<char>(danach.back() + 1);
    q.und("e.document_date >= ? AND e.document_date < ?", {praefix, danach});
  };
  if (f.month) beginnt_mit(*f.month);
  if (f.year) {
    char jahr[16];
    std::snprintf(jahr, sizeof jahr, "%04d", *f.year);
    beginnt_mit(jahr);
  }
  if (f.ab) q.und("(e.document_date IS NULL OR e.document_date = '' OR e.document_date >= ?)", {*f.ab});
  if (f.unpaid) {
    q.und("e.payment_date IS NULL AND e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE')");
  }
  if (f.nutzung && (*f.nutzung == "betrieblich" || *f.nutzung == "privat")) q.und(dok + "nutzung = ?", {*f.nutzung});
  if (f.person) {
    if (*f.person == "ohne") {
      q.und("e.person_id IS NULL");
    } else if (nur_ziffern(*f.person)) {
      q.und("e.person_id = ?", {W(std::stoll(*f.person))});
    }
  }
  if (f.min_amount_cents) q.und("e.gross_amount_cents >= ?", {W(*f.min_amount_cents)});
  if (f.datei_art) {
    auto arten = kommaliste(*f.datei_art);
    if (arten.empty()) {
      q.und("0");
    } else {
      std::vector<Wert> w(arten.begin(), arten.end());
      q.und(dok + "datei_art IN (" + intern::platzhalter(arten.size()) + ")", w);
    }
  }
  if (f.aufgenommen) q.und("substr(d.aufgenommen, 1, length(?)) = ?", {*f.aufgenommen, *f.aufgenommen});
  if (f.position_text) {
    q.und("EXISTS (SELECT 1 FROM line_items li WHERE li.extraction_id = e.id AND fendrel_enthaelt(li.description, ?))",
          {suche::falten(*f.position_text)});
  }
  if (f.position_min_cents) {
    q.und("EXISTS (SELECT 1 FROM line_items li WHERE li.extraction_id = e.id AND li.net_amount_cents >= ?)",
          {W(*f.position_min_cents)});
  }
  if (f.vat_rate) {
    q.und("(e.vat_rate = ? OR EXISTS (SELECT 1 FROM line_items li WHERE li.extraction_id = e.id AND li.vat_rate = ?))",
          {*f.vat_rate, *f.vat_rate});
  }
  if (f.party) q.und("(e.supplier = ? OR e.customer = ?)", {*f.party, *f.party});
  if (f.tag) {
    q.und("EXISTS (SELECT 1 FROM document_tags dt JOIN tags t ON t.id = dt.tag_id WHERE dt.document_id = d.id AND "
          "t.name = ? COLLATE NOCASE)",
          {*f.tag});
  }
  if (f.folder) {
    const std::string& ordner = *f.folder;
    std::string praefix = ordner.empty() ? "dokumente/" : "dokumente/" + ordner + "/";
    const std::string ohne_logisch = "(d.ablage_ordner IS NULL OR d.ablage_ordner = '')";
    if (f.include_subfolders) {
      std::string logisch =
          ordner.empty() ? "1" : "(d.ablage_ordner = ? OR substr(d.ablage_ordner, 1, length(?) + 1) = ? || '/')";
      std::vector<Wert> w = {praefix, praefix};
      if (!ordner.empty()) w.insert(w.end(), {ordner, ordner, ordner});
      q.und("((" + ohne_logisch + " AND substr(d.stored_path, 1, length(?)) = ?) OR (NOT " + ohne_logisch + " AND " +
                logisch + "))",
            w);
    } else {
      q.und("((" + ohne_logisch +
                " AND substr(d.stored_path, 1, length(?)) = ? AND instr(substr(d.stored_path, length(?) + 1), '/') = 0)"
                " OR (NOT " + ohne_logisch + " AND d.ablage_ordner = ?))",
            {praefix, praefix, praefix, ordner});
    }
  }
  return q;
}

const char* const LISTENQUELLE = " FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id";

std::int64_t anzahl_abfragen(Connection& conn, const Filter& f, const std::vector<std::string>& ws,
                             const Suchweg& weg) {
  Abfrage q = filter_bedingungen(f);
  if (!ws.empty()) wort_bedingungen(q, ws, weg);
  return conn.scalar(std::string("SELECT count(*)") + LISTENQUELLE + q.wo(), q.werte).as_int();
}

// The columns of a list row, and the values their placeholders take: with
// search words a row also says whether one of its line items matched.
std::pair<std::string, std::vector<Wert>> listenspalten(Connection& conn, const Filter& f,
                                                       const std::vector<std::string>& ws) {
  std::string spalten = dokumentspalten(conn, f.ohne_volltext) + LISTENSPALTEN_E;
  std::vector<Wert> spaltenwerte;
  if (!ws.empty()) {
    std::string treffer;
    for (const auto& w : ws) {
      treffer += treffer.empty() ? "" : " OR ";
      treffer += "fendrel_enthaelt(li.description, ?)";
      spaltenwerte.emplace_back(suche::falten(w));
    }
    spalten += ", CASE WHEN EXISTS (SELECT 1 FROM line_items li WHERE li.extraction_id = e.id AND (" + treffer +
               ")) THEN 1 ELSE 0 END AS treffer_position";
  }
  return {spalten, spaltenwerte};
}

// descending puts NULL (undated) last, as wanted
const char* const ORDNUNG = " ORDER BY e.document_date DESC, d.id DESC";

std::vector<Zeile> liste_abfragen(Connection& conn, const Filter& f, const std::vector<std::string>& ws,
                                  const Suchweg& weg) {
  Abfrage q = filter_bedingungen(f);
  auto [spalten, alle] = listenspalten(conn, f, ws);
  if (!ws.empty()) wort_bedingungen(q, ws, weg);
  const std::string quelle = LISTENQUELLE;
  const std::string wo = q.wo();
  alle.insert(alle.end(), q.werte.begin(), q.werte.end());
  std::string sql;
  if (f.limit && *f.limit > 0) {
    // The first rows are chosen by their sort keys alone; only those are
    // read whole (a row carries its recognised text).
    sql = "SELECT " + spalten + quelle + " WHERE d.id IN (SELECT d.id" + quelle + wo + ORDNUNG + " LIMIT ?)" + ORDNUNG;
    alle.emplace_back(*f.limit);
  } else {
    sql = "SELECT " + spalten + quelle + wo + ORDNUNG;
  }
  return conn.query(sql, alle);
}

bool index_da(Connection& conn, const char* name) {
  return !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {std::string(name)}).is_null();
}

// The first `grenze` of these documents (ids ascending) by their dates
// alone, when all of them have been read: every match's date, sorted.
std::vector<std::int64_t> erste_sortiert(Connection& conn, const std::vector<std::int64_t>& ids, std::size_t grenze) {
  // The index that starts with document_id also holds the date: the sort
  // key is read without the extraction's row.
  const std::string extraktion = index_da(conn, "idx_extractions_unklar")
                                     ? " LEFT JOIN extractions e INDEXED BY idx_extractions_unklar"
                                     : " LEFT JOIN extractions e";
  util::Json liste = util::Json::array();
  for (auto id : ids) liste.push_back(id);
  std::vector<std::pair<Wert, std::int64_t>> schluessel;
  schluessel.reserve(ids.size());
  {
    auto st = conn.prepare("SELECT j.value, e.document_date FROM json_each(?) j" + extraktion +
                           " ON e.document_id = j.value");
    st.bind(1, liste.dump());
    while (st.step()) schluessel.emplace_back(st.get(1), st.get_int(0));
  }
  // the list's order: newest date first, undated last, then the newer id
  auto vorn = [](const std::pair<Wert, std::int64_t>& x, const std::pair<Wert, std::int64_t>& y) {
    const int c = sqlite_vergleich(x.first, y.first);
    return c != 0 ? c > 0 : x.second > y.second;
  };
  const auto n = std::min(grenze, schluessel.size());
  std::partial_sort(schluessel.begin(), schluessel.begin() + static_cast<std::ptrdiff_t>(n), schluessel.end(), vorn);
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(schluessel[i].second);
  return out;
}

// The first `grenze` of these documents (ids ascending, more of them than
// `grenze`) in the list's order, by walking the extractions from the newest
// date down and keeping the matches, each date whole (equal dates go by the
// newer id). A word that many documents carry fills the first rows within a
// few dates, where sorting would read every match's date. Once the walk
// reaches the undated extractions, the matches not met so far are exactly
// the undated ones and those without an extraction, which follow by id. A
// walk that has taken as many steps as there are matches gives up (a rare
// word), and every match's date is read instead.
std::vector<std::int64_t> erste_nach_datum(Connection& conn, const std::vector<std::int64_t>& ids,
                                           std::size_t grenze) {
  if (!index_da(conn, "idx_extractions_date")) return erste_sortiert(conn, ids, grenze);
  auto st = conn.prepare(
      "SELECT document_id, document_date FROM extractions INDEXED BY idx_extractions_date ORDER BY document_date DESC");
  std::vector<std::int64_t> out;
  std::vector<std::int64_t> gruppe;
  std::optional<Wert> datum;
  std::size_t schritte = 0;
  while (true) {
    const bool zeile = st.step();
    Wert d = zeile ? st.get(1) : Wert();
    const bool undatiert = !zeile || d.is_null();
    if (datum && (undatiert || sqlite_vergleich(d, *datum) != 0)) {
      std::sort(gruppe.begin(), gruppe.end(), std::greater<>());
      out.insert(out.end(), gruppe.begin(), gruppe.end());
      gruppe.clear();
      if (out.size() >= grenze) {
        out.resize(grenze);
        return out;
      }
    }
    if (undatiert) break;
    if (++schritte > ids.size()) return erste_sortiert(conn, ids, grenze);
    datum = std::move(d);
    if (!st.is_null(0) && std::binary_search(ids.begin(), ids.end(), st.get_int(0))) gruppe.push_back(st.get_int(0));
  }
  std::vector<std::int64_t> datiert = out;
  std::sort(datiert.begin(), datiert.end());
  for (auto it = ids.rbegin(); it != ids.rend() && out.size() < grenze; ++it)
    if (!std::binary_search(datiert.begin(), datiert.end(), *it)) out.push_back(*it);
  return out;
}

// The first `grenze` rows of the list and the number of all rows, from one
// pass over the matches that reads only their ids: a common word matches
// most documents, and counting them and sorting them in two queries cost
// twice the joins.
std::pair<std::vector<Zeile>, std::int64_t> seite_abfragen(Connection& conn, const Filter& f,
                                                          const std::vector<std::string>& ws, const Suchweg& weg,
                                                          std::size_t grenze) {
  Abfrage q = filter_bedingungen(f);
  std::string sql;
  const auto phrasen = weg.index && q.bedingungen.empty() ? nur_indexphrasen(ws) : std::nullopt;
  if (phrasen) {
    // Nothing but the words narrows the list: the matches come from the
    // search index without a document's row. An unmarked index row belongs
    // to an existing document (removing a document removes its row), so
    // only the trashed ones are taken out; marked documents are tested on
    // their rows as ever.
    sql = "SELECT rowid FROM dok_suche WHERE dok_suche MATCH ? AND rowid NOT IN (SELECT id FROM documents WHERE "
          "deleted_at IS NOT NULL)";
    q.werte.emplace_back(*phrasen);
    if (weg.offen) {
      sql += std::string(" AND rowid NOT IN (SELECT document_id FROM dok_suche_offen) UNION ALL SELECT d.id") +
             LISTENQUELLE + " WHERE d.id IN (SELECT document_id FROM dok_suche_offen)";
      for (const auto& w : ws) {
        auto [b, werte] = wort_im_dokument(w);
        sql += " AND " + b;
        q.werte.insert(q.werte.end(), werte.begin(), werte.end());
      }
    }
  } else {
    if (!ws.empty()) wort_bedingungen(q, ws, weg);
    sql = std::string("SELECT d.id") + LISTENQUELLE + q.wo();
  }
  std::vector<std::int64_t> ids;
  {
    auto st = conn.prepare(sql);
    st.bind_all(q.werte);
    while (st.step()) ids.push_back(st.get_int(0));
  }
  std::sort(ids.begin(), ids.end());
  const auto gesamt = static_cast<std::int64_t>(ids.size());
  if (ids.empty()) return {{}, gesamt};
  // with no more matches than rows wanted, the rows' query sorts them all
  if (ids.size() > grenze) ids = erste_nach_datum(conn, ids, grenze);
  util::Json liste = util::Json::array();
  for (auto id : ids) liste.push_back(id);
  auto [spalten, alle] = listenspalten(conn, f, ws);
  alle.emplace_back(liste.dump());
  return {conn.query("SELECT " + spalten + LISTENQUELLE + " WHERE d.id IN (SELECT value FROM json_each(?))" + ORDNUNG,
                     alle),
          gesamt};
}

}  // namespace

namespace {

Suchweg suchweg_fuer(Connection& conn, const std::vector<std::string>& ws) {
  Suchweg weg;
  if (!ws.empty() && conn.table_exists("dok_suche")) {
    weg.index = true;
    weg.offen = suchtext_nachziehen(conn);
  }
  return weg;
}

}  // namespace

std::vector<Zeile> list_documents(Connection& conn, const Filter& filter) {
  enthaelt_bereitstellen(conn);
  auto ws = suche::woerter(filter.search);
  const auto weg = suchweg_fuer(conn, ws);
  auto rows = liste_abfragen(conn, filter, ws, weg);
  if (rows.empty() && !ws.empty()) {
    auto teile = suche::aufgeteilt(ws);
    if (teile != ws) rows = liste_abfragen(conn, filter, teile, weg);
  }
  return rows;
}

// The same choice of words as list_documents: the split words count only
// when the words as typed find nothing.
std::int64_t count_documents(Connection& conn, const Filter& filter) {
  enthaelt_bereitstellen(conn);
  auto ws = suche::woerter(filter.search);
  const auto weg = suchweg_fuer(conn, ws);
  auto n = anzahl_abfragen(conn, filter, ws, weg);
  if (n == 0 && !ws.empty()) {
    auto teile = suche::aufgeteilt(ws);
    if (teile != ws) n = anzahl_abfragen(conn, filter, teile, weg);
  }
  return n;
}

Trefferseite documents_with_count(Connection& conn, const Filter& filter) {
  if (!filter.limit || *filter.limit <= 0) {
    auto rows = list_documents(conn, filter);
    const auto n = static_cast<std::int64_t>(rows.size());
    return {std::move(rows), n};
  }
  enthaelt_bereitstellen(conn);
  const auto grenze = static_cast<std::size_t>(*filter.limit);
  auto ws = suche::woerter(filter.search);
  const auto weg = suchweg_fuer(conn, ws);
  auto [rows, n] = seite_abfragen(conn, filter, ws, weg, grenze);
  if (n == 0 && !ws.empty()) {
    auto teile = suche::aufgeteilt(ws);
    if (teile != ws) std::tie(rows, n) = seite_abfragen(conn, filter, teile, weg, grenze);
  }
  return {std::move(rows), n};
}

namespace {

// One pass of list_documents_lesen over one connection; whether it saw a
// row. With a range in `weg` only the documents of that range.
bool zeilen_lesen(Connection& conn, const Filter& f, const std::vector<std::string>& ws, const Suchweg& weg,
                  const std::string& spalten, const std::function<void(Statement&)>& zeile) {
  Abfrage q = filter_bedingungen(f);
  std::string alle = spalten;
  std::vector<Wert> werte;
  if (!ws.empty()) {
    // as in listenspalten: whether one of the row's line items matched
    std::string treffer;
    for (const auto& w : ws) {
      treffer += treffer.empty() ? "" : " OR ";
      treffer += "fendrel_enthaelt(li.description, ?)";
      werte.emplace_back(suche::falten(w));
    }
    alle += ", CASE WHEN EXISTS (SELECT 1 FROM line_items li WHERE li.extraction_id = e.id AND (" + treffer +
            ")) THEN 1 ELSE 0 END AS treffer_position";
    wort_bedingungen(q, ws, weg);
  }
  // With words the range only picks rows (unary plus: it does not lead the
  // plan, the search index does); without, it is where the part's rows lie.
  if (weg.bereich)
    q.und(ws.empty() ? "d.id BETWEEN ? AND ?" : "+d.id BETWEEN ? AND ?", {W(weg.bereich->first), W(weg.bereich->second)});
  if (weg.ids) q.und("d.id IN (SELECT value FROM json_each(?))", {Wert(*weg.ids)});
  werte.insert(werte.end(), q.werte.begin(), q.werte.end());
  auto st = conn.prepare("SELECT " + alle + LISTENQUELLE + q.wo());
  st.bind_all(werte);
  bool gesehen = false;
  while (st.step()) {
    gesehen = true;
    zeile(st);
  }
  return gesehen;
}

// Whether the words are found through the index alone: each is long enough
// for the trigrams, names no file kind, and no document waits for
// refolding. Only then does a part of the ids cost a part of the search.
bool nur_index(const std::vector<std::string>& ws, const Suchweg& weg) {
  if (ws.empty() || !weg.index || weg.offen) return false;
  return std::all_of(ws.begin(), ws.end(), [](const std::string& w) {
    return util::codepoint_length(suche::falten(w)) >= 3 && intern::arten_im_text(w).empty();
  });
}

// Below this many ids a list is read on one connection.
constexpr std::int64_t TEILE_AB = 4096;
constexpr std::int64_t BEREICHE_JE_FADEN = 2;

}  // namespace

bool gemeinsamer_stand(const std::vector<Connection*>& alle) {
  try {
    for (int versuch = 0; versuch < 3; ++versuch) {
      const auto vorher = alle.front()->scalar("PRAGMA data_version").as_int();
      for (std::size_t i = alle.size(); i-- > 0;) {
        alle[i]->begin();
        alle[i]->scalar("SELECT count(*) FROM sqlite_master");  // the snapshot is taken by the first read
      }
      if (alle.front()->scalar("PRAGMA data_version").as_int() == vorher) return true;
      for (auto* c : alle) c->rollback();
    }
  } catch (...) {
    for (auto* c : alle)
      if (c->in_transaction()) c->rollback();
    throw;
  }
  return false;
}

Lesestand::~Lesestand() {
  for (auto* c : alle_) {
    try {
      c->rollback();
    } catch (const std::exception& e) {
      intern::log()->debug("read transaction of a part not ended: {}", e.what());
    }
  }
}

void bereiche_lesen(const std::vector<Connection*>& alle, std::int64_t von, std::int64_t bis,
                    const std::function<void(std::size_t, std::int64_t, std::int64_t)>& lesen,
                    const std::function<void(std::size_t)>& fertig) {
  const auto bereiche = static_cast<std::int64_t>(alle.size()) * BEREICHE_JE_FADEN;
  const auto breite = (bis - von) / bereiche + 1;
  std::atomic<std::int64_t> naechster{0};
  std::vector<std::exception_ptr> fehler(alle.size());
  auto faden = [&](std::size_t k) {
    try {
      for (auto b = naechster++; b < bereiche; b = naechster++) {
        const auto anfang = von + b * breite;
        lesen(k, anfang, b + 1 == bereiche ? bis : anfang + breite - 1);
      }
      if (fertig) fertig(k);
    } catch (...) {
      fehler[k] = std::current_exception();
      naechster = bereiche;  // the others stop after their current range
    }
  };
  const std::string sprache = i18n::aktuell();
  {
    std::vector<std::jthread> faeden;  // joined on every way out, a failed start too
    faeden.reserve(alle.size() - 1);
    try {
      for (std::size_t k = 1; k < alle.size(); ++k)
        faeden.emplace_back([&, k] {
          i18n::SpracheGuard g(sprache);
          faden(k);
        });
    } catch (...) {
      naechster = bereiche;
      throw;
    }
    faden(0);
  }
  for (const auto& e : fehler)
    if (e) std::rethrow_exception(e);
}

namespace {

// One pass over all parts at once; whether any saw a row. The ids are cut
// into a few ranges per connection, which the threads take in turn: a thread
// that the machine holds back leaves its later ranges to the others.
bool teile_lesen(const std::vector<Connection*>& alle, std::int64_t von, std::int64_t bis, const Filter& f,
                 const std::vector<std::string>& ws, const Suchweg& weg, const std::string& spalten,
                 const std::function<void(std::size_t, Statement&)>& zeile) {
  std::atomic<bool> gesehen{false};
  bereiche_lesen(alle, von, bis, [&](std::size_t k, std::int64_t anfang, std::int64_t ende) {
    Suchweg w = weg;
    w.bereich = std::pair{anfang, ende};
    if (zeilen_lesen(*alle[k], f, ws, w, spalten, [&](Statement& st) { zeile(k, st); })) gesehen = true;
  });
  return gesehen;
}

}  // namespace

void list_documents_lesen(Connection& conn, const Filter& filter, const std::string& spalten,
                          const std::function<void(std::size_t teil, Statement&)>& zeile,
                          const std::vector<Connection*>& helfer) {
  enthaelt_bereitstellen(conn);
  auto ws = suche::woerter(filter.search);
  auto weg = suchweg_fuer(conn, ws);
  std::vector<Connection*> alle{&conn};
  for (auto* h : helfer)
    if (h && h != &conn && !h->in_transaction()) alle.push_back(h);
  // the smallest and the largest id, each on its own (together they would scan the table)
  auto spanne = [&conn] {
    auto r = conn.query_one("SELECT (SELECT min(id) FROM documents), (SELECT max(id) FROM documents)");
    if (!r || (*r)[0].is_null()) return std::pair<std::int64_t, std::int64_t>{0, -1};
    return std::pair{(*r)[0].as_int(), (*r)[1].as_int()};
  };
  auto gross = [](const std::pair<std::int64_t, std::int64_t>& s) { return s.second - s.first >= TEILE_AB; };
  std::optional<Lesestand> stand;
  std::pair<std::int64_t, std::int64_t> ids{0, -1};
  // A list without words is cut into ranges of ids as well: each part reads
  // its own rows, so the first list after a change costs a part of a pass.
  auto in_teilen = [&weg](const std::vector<std::string>& w) { return w.empty() || nur_index(w, weg); };
  if (alle.size() > 1 && !conn.in_transaction() && in_teilen(ws) && gross(spanne())) {
    for (auto* c : alle) enthaelt_bereitstellen(*c);
    if (gemeinsamer_stand(alle)) {
      stand.emplace(alle);
      // read again inside the snapshot: a document marked meanwhile is tested on its row
      weg.offen = !conn.scalar("SELECT 1 FROM dok_suche_offen LIMIT 1").is_null();
      ids = spanne();
    }
  }
  auto lesen = [&](const std::vector<std::string>& w) {
    if (stand && in_teilen(w) && gross(ids))
      return teile_lesen(alle, ids.first, ids.second, filter, w, weg, spalten, zeile);
    return zeilen_lesen(conn, filter, w, weg, spalten, [&](Statement& st) { zeile(0, st); });
  };
  if (lesen(ws) || ws.empty()) return;
  auto teile = suche::aufgeteilt(ws);
  if (teile != ws) lesen(teile);
}

void list_documents_lesen(Connection& conn, const Filter& filter, const std::string& spalten,
                          const std::vector<std::int64_t>& ids, const std::function<void(Statement&)>& zeile) {
  if (ids.empty()) return;
  enthaelt_bereitstellen(conn);
  Suchweg weg;
  std::string liste = "[";
  for (auto id : ids) {
    if (liste.size() > 1) liste += ',';
    liste += std::to_string(id);
  }
  weg.ids = liste + ']';
  zeilen_lesen(conn, filter, {}, weg, spalten, zeile);
}

namespace {

// The triggers that note changes to documents, extractions and items.
constexpr int JOURNAL_TRIGGER = 9;

// The journal and every trigger that writes it: a table rebuilt by a later
// step loses its triggers, and a journal nobody writes must not be trusted.
bool journal_da(Connection& conn) {
  return conn.scalar("SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = 'dok_aenderungen') OR "
                     "(type = 'trigger' AND name LIKE 'dok\\_aenderung\\_%' ESCAPE '\\')")
             .as_int() == 1 + JOURNAL_TRIGGER;
}

}  // namespace

std::optional<std::int64_t> aenderungen_stand(Connection& conn) {
  if (!journal_da(conn)) return std::nullopt;
  return conn.scalar("SELECT coalesce(max(seq), 0) FROM dok_aenderungen").as_int();
}

std::optional<std::vector<std::int64_t>> geaenderte_dokumente(Connection& conn, std::int64_t seit,
                                                              std::size_t hoechstens) {
  if (!journal_da(conn)) return std::nullopt;
  // the oldest note left must follow `seit` directly, or some were dropped
  const auto erste = conn.scalar("SELECT min(seq) FROM dok_aenderungen");
  if (!erste.is_null() && erste.as_int() > seit + 1) return std::nullopt;
  std::vector<std::int64_t> out;
  auto st = conn.prepare("SELECT DISTINCT document_id FROM dok_aenderungen WHERE seq > ? LIMIT ?");
  st.bind_all({W(seit), W(static_cast<std::int64_t>(hoechstens) + 1)});
  while (st.step()) out.push_back(st.get_int(0));
  if (out.size() > hoechstens) return std::nullopt;
  return out;
}

namespace {

// The distinct values of two indexed columns that an active document
// carries, in byte order as a sorted union of both gives them, at most
// `grenze`: each step of `naechster` seeks the next value above the last one
// (?1) in either index, and `aktiv` (?1 the value) tells whether an active
// document carries it. Empty and missing values are never taken. Scanning
// every row for the union made each new data state cost a pass over the
// whole stock; this costs a few seeks per value.
std::vector<std::string> werte_der_indizes(Connection& conn, const char* naechster_sql, const char* aktiv_sql,
                                           std::size_t grenze) {
  std::vector<std::string> out;
  auto naechster = conn.prepare(naechster_sql);
  auto aktiv = conn.prepare(aktiv_sql);
  Wert letzter("");
  while (out.size() < grenze) {
    naechster.reset();
    naechster.bind_all({letzter});
    if (!naechster.step() || naechster.is_null(0)) break;
    letzter = naechster.get(0);
    aktiv.reset();
    aktiv.bind_all({letzter});
    if (aktiv.step() && aktiv.get_int(0)) out.push_back(letzter.as_text());
  }
  return out;
}

}  // namespace

std::vector<Zeile> arten_mit_zahl(Connection& conn) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> zahlen;
  for (const auto& r : conn.query(
           "SELECT datei_art, COUNT(*) AS n, COALESCE(SUM(CASE WHEN aufgenommen IS NOT NULL AND aufgenommen <> '' "
           "THEN 1 ELSE 0 END), 0) AS datiert FROM dok_aktiv WHERE datei_art IS NOT NULL AND datei_art <> '' GROUP BY "
           "datei_art"))
    zahlen[r[0].as_text()] = {r[1].as_int(), r[2].as_int()};
  return arten_mit_zahl(zahlen);
}

std::vector<Zeile> arten_mit_zahl(const std::map<std::string, std::pair<std::int64_t, std::int64_t>>& zahlen) {
  // the most documents first, then the kind in byte order
  std::vector<const std::pair<const std::string, std::pair<std::int64_t, std::int64_t>>*> reihe;
  for (const auto& e : zahlen)
    if (e.second.first > 0) reihe.push_back(&e);
  std::stable_sort(reihe.begin(), reihe.end(), [](const auto* a, const auto* b) { return a->second.first > b->second.first; });
  std::vector<Zeile> out;
  for (const auto* e : reihe) {
    const auto& wert = e->first;
    out.emplace_back(std::vector<std::string>{"wert", "name", "n", "datiert"},
                     std::vector<Wert>{wert, intern::art_name(wert), e->second.first, e->second.second});
  }
  return out;
}

// Documents dated before the capture boundary are left out; a document
// without a readable date is not yet dated, not too old.
static std::string ab_der_grenze(const std::optional<std::string>& ab) {
  if (!ab) return "dok_aktiv";
  return "(SELECT d.* FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id WHERE e.document_date IS NULL "
         "OR e.document_date = '' OR e.document_date >= ?)";
}

StatusUndWorkflow status_und_workflow_counts(Connection& conn, const std::optional<std::string>& ab) {
  StatusUndWorkflow out;
  out.status = {{"PENDING", 0}, {"PROCESSED", 0}, {"NEEDS_REVIEW", 0}, {"FAILED", 0}};
  std::int64_t total = 0;
  std::vector<Wert> p;
  if (ab) p.emplace_back(*ab);
  for (const auto& r : conn.query("SELECT status, workflow_status, COUNT(*) FROM " + ab_der_grenze(ab) +
                                      " GROUP BY status, workflow_status",
                                  p)) {
    const auto n = r[2].as_int();
    out.status[r[0].as_text()] += n;
    out.workflow[r[1].as_text()] += n;
    total += n;
  }
  out.status["TOTAL"] = total;
  return out;
}

std::map<std::string, std::int64_t> status_counts(Connection& conn, const std::optional<std::string>& ab) {
  return status_und_workflow_counts(conn, ab).status;
}

std::map<std::string, std::int64_t> workflow_counts(Connection& conn, const std::optional<std::string>& ab) {
  return status_und_workflow_counts(conn, ab).workflow;
}

std::vector<std::string> distinct_vat_rates(Connection& conn) {
  std::vector<std::string> raten;
  if (index_da(conn, "idx_extractions_satz") && index_da(conn, "idx_line_items_satz")) {
    raten = werte_der_indizes(
        conn,
        "SELECT min(n) FROM (SELECT min(vat_rate) AS n FROM extractions WHERE vat_rate > ?1 UNION ALL "
        "SELECT min(vat_rate) FROM line_items WHERE vat_rate > ?1)",
        "SELECT EXISTS (SELECT 1 FROM extractions e JOIN documents d ON d.id = e.document_id WHERE e.vat_rate = ?1 AND "
        "d.deleted_at IS NULL) OR EXISTS (SELECT 1 FROM line_items li JOIN extractions e ON e.id = li.extraction_id "
        "JOIN documents d ON d.id = e.document_id WHERE li.vat_rate = ?1 AND d.deleted_at IS NULL)",
        std::numeric_limits<std::size_t>::max());
  } else {  // a schema not yet migrated: one pass over both tables
    for (const auto& r : conn.query(
             "SELECT e.vat_rate FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id WHERE e.vat_rate IS NOT "
             "NULL AND e.vat_rate <> '' UNION SELECT li.vat_rate FROM line_items li JOIN extractions e ON e.id = "
             "li.extraction_id JOIN dok_aktiv d ON d.id = e.document_id WHERE li.vat_rate IS NOT NULL AND li.vat_rate "
             "<> ''")) {
      raten.push_back(r[0].as_text());
    }
  }
  auto zahl = [](const std::string& s) {
    std::string t = s;
    std::replace(t.begin(), t.end(), ',', '.');
    t.erase(std::remove(t.begin(), t.end(), '%'), t.end());
    return util::Decimal::parse(t);
  };
  std::stable_sort(raten.begin(), raten.end(), [&](const std::string& a, const std::string& b) {
    auto x = zahl(a), y = zahl(b);
    if (x && y && *x != *y) return *x < *y;
    if (x.has_value() != y.has_value()) return x.has_value();  // unreadable rates last
    return a < b;
  });
  return raten;
}

std::vector<std::string> distinct_parties(Connection& conn, int limit) {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  if (!index_da(conn, "idx_extractions_kunde")) {  // a schema not yet migrated: one pass over the union
    for (const auto& r : conn.query(
             "SELECT name FROM (SELECT e.supplier AS name FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id "
             "UNION SELECT e.customer FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id) WHERE name IS NOT "
             "NULL AND name <> '' ORDER BY name LIMIT ?",
             {limit}))
      out.push_back(r[0].as_text());
    return out;
  }
  return werte_der_indizes(
      conn,
      "SELECT min(n) FROM (SELECT min(supplier) AS n FROM extractions WHERE supplier > ?1 UNION ALL "
      "SELECT min(customer) FROM extractions WHERE customer > ?1)",
      "SELECT EXISTS (SELECT 1 FROM extractions e JOIN documents d ON d.id = e.document_id WHERE e.supplier = ?1 AND "
      "d.deleted_at IS NULL) OR EXISTS (SELECT 1 FROM extractions e JOIN documents d ON d.id = e.document_id WHERE "
      "e.customer = ?1 AND d.deleted_at IS NULL)",
      static_cast<std::size_t>(limit));
}

std::vector<Zeile> matching_line_items(Connection& conn, std::int64_t document_id, const std::string& text) {
  enthaelt_bereitstellen(conn);
  return conn.query(
      "SELECT li.position, li.description, li.net_amount_cents, li.vat_rate FROM line_items li JOIN extractions e ON "
      "e.id = li.extraction_id JOIN dok_aktiv d ON d.id = e.document_id WHERE e.document_id = ? AND "
      "fendrel_enthaelt(li.description, ?) ORDER BY li.position",
      {W(document_id), suche::falten(text)});
}

std::map<std::string, std::int64_t> unklar_zaehlung(Connection& conn) {
  // Named, because without statistics the planner takes the unique index on
  // document_id and reads every extraction row for three columns.
  bool index = !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_extractions_unklar'")
                    .is_null();
  auto r = conn.query_one(
      "SELECT COALESCE(SUM(CASE WHEN e.id IS NULL THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN e.id IS NOT NULL AND (e.document_date IS NULL OR e.document_date = '') THEN 1 ELSE 0 "
      "END), 0), "
      "COALESCE(SUM(CASE WHEN e.id IS NOT NULL AND (e.supplier = '' OR (e.supplier IS NULL AND (e.customer IS NULL OR "
      "e.customer = ''))) THEN 1 ELSE 0 END), 0) "
      "FROM dok_aktiv d LEFT JOIN extractions e " +
      std::string(index ? "INDEXED BY idx_extractions_unklar " : "") + "ON e.document_id = d.id");
  return {{"ohne_extraktion", (*r)[0].as_int()}, {"ohne_datum", (*r)[1].as_int()}, {"ohne_aussteller", (*r)[2].as_int()}};
}

std::vector<Zeile> documents_with_marker(Connection& conn) {
  return conn.query(
      "SELECT d.*, e.status_marker, e.supplier, e.document_date, e.gross_amount_cents, e.currency FROM dok_aktiv d "
      "JOIN extractions e ON e.document_id = d.id WHERE e.status_marker IS NOT NULL AND e.status_marker <> '' "
      "ORDER BY e.document_date IS NULL, e.document_date DESC, d.id DESC");
}

std::vector<Zeile> belege_nach_ids(Connection& conn, const std::vector<std::int64_t>& ids) {
  std::vector<Zeile> out;
  if (ids.empty()) return out;
  util::Json liste = util::Json::array();
  for (auto id : ids) liste.push_back(id);
  std::map<std::int64_t, Zeile> nach_id;
  for (auto& r : conn.query(
           "SELECT d.id, d.file_name, e.document_type, e.document_date, e.invoice_number, e.supplier, e.customer, "
           "e.net_amount_cents, e.vat_amount_cents, e.gross_amount_cents, e.currency, e.payment_due_date, "
           "e.payment_date FROM documents d LEFT JOIN extractions e ON e.document_id = d.id WHERE d.id IN (SELECT "
           "value FROM json_each(?))",
           {liste.dump()})) {
    nach_id.emplace(r[0].as_int(), r);
  }
  for (auto id : ids) {
    auto it = nach_id.find(id);
    if (it != nach_id.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace fendrel::db
