#include "fendrel/db/fts_bestenliste.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace fendrel::db {

namespace {

// The FTS5 extension interface. The distribution's SQLite package ships no
// fts5.h, so the published layouts are declared here, as far as they are
// used (members are only ever appended to them).
struct Fts5Context;
struct Fts5PhraseIter {
  const unsigned char* a;
  const unsigned char* b;
};
struct Fts5ExtensionApi;
using Fts5Rueckruf = int (*)(const Fts5ExtensionApi*, Fts5Context*, void*);
struct Fts5ExtensionApi {
  int iVersion;
  void* (*xUserData)(Fts5Context*);
  int (*xColumnCount)(Fts5Context*);
  int (*xRowCount)(Fts5Context*, sqlite3_int64* pnRow);
  int (*xColumnTotalSize)(Fts5Context*, int iCol, sqlite3_int64* pnToken);
  int (*xTokenize)(Fts5Context*, const char* pText, int nText, void* pCtx,
                   int (*xToken)(void*, int, const char*, int, int, int));
  int (*xPhraseCount)(Fts5Context*);
  int (*xPhraseSize)(Fts5Context*, int iPhrase);
  int (*xInstCount)(Fts5Context*, int* pnInst);
  int (*xInst)(Fts5Context*, int iIdx, int* piPhrase, int* piCol, int* piOff);
  sqlite3_int64 (*xRowid)(Fts5Context*);
  int (*xColumnText)(Fts5Context*, int iCol, const char** pz, int* pn);
  int (*xColumnSize)(Fts5Context*, int iCol, int* pnToken);
  int (*xQueryPhrase)(Fts5Context*, int iPhrase, void* pUserData, Fts5Rueckruf);
  int (*xSetAuxdata)(Fts5Context*, void* pAux, void (*xDelete)(void*));
  void* (*xGetAuxdata)(Fts5Context*, int bClear);
  int (*xPhraseFirst)(Fts5Context*, int iPhrase, Fts5PhraseIter*, int*, int*);
  void (*xPhraseNext)(Fts5Context*, Fts5PhraseIter*, int* piCol, int* piOff);
};
using Fts5Funktion = void (*)(const Fts5ExtensionApi*, Fts5Context*, sqlite3_context*, int, sqlite3_value**);
struct fts5_api {
  int iVersion;
  void* xCreateTokenizer;
  void* xFindTokenizer;
  int (*xCreateFunction)(fts5_api* pApi, const char* zName, void* pUserData, Fts5Funktion xFunction,
                         void (*xDestroy)(void*));
};

constexpr const char* FUNKTION = "fendrel_bestenliste";
constexpr const char* ANZAHL = "fendrel_anzahl";

struct Treffer {
  sqlite3_int64 rowid;
  int anzahl;  // instances of the phrase in the row
};

struct Laenge {
  sqlite3_int64 rowid;
  int laenge;  // the row's token count
};

// The matches of one phrase and how far they follow `Bestand::nachtrag`.
struct Phrase {
  std::vector<Treffer> treffer;
  std::size_t nachgetragen = 0;  // entries of `nachtrag` already worked in
};

// Per connection (freed with it), all read at one state of the database:
// the token count of every indexed row, ascending by rowid, and the matches
// of the phrases asked for lately. A word found in most chunks has tens of
// thousands of matches, and walking them through FTS5 costs far more than
// ranking them; while nothing changed, the next question reuses them.
// When this connection changed a few rows of the index, only those rows are
// read again: their counts at once, their matches when a phrase is next
// asked for (`nachtrag` lists the rows, each phrase knows how many of them it
// has taken in), unless walking the phrase anew costs less.
struct Bestand {
  sqlite3* db = nullptr;
  bool stand_bekannt = false;  // `datenstand` to `index` hold the state read at
  bool laengen_da = false;     // `laengen` holds every row
  unsigned int datenstand = 0;
  sqlite3_int64 aenderungen = 0;
  sqlite3_int64 fremdstand = 0;  // moves only with commits of other connections
  sqlite3_int64 schema = 0;      // the schema cookie, see `bestand_aktuell`
  std::string index;             // the index's own records, see `indexstand`
  std::vector<Laenge> laengen;
  sqlite3_int64 token_summe = 0;  // of `laengen`
  std::unordered_map<std::string, Phrase> phrasen;
  std::size_t gemerkt = 0;  // matches held in `phrasen`
  std::vector<sqlite3_int64> nachtrag;
  // Rows of the index this connection wrote since the state was read, as the
  // update hook names them (with repeats), or too many to name.
  std::vector<sqlite3_int64> beruehrt;
  bool zu_viele_beruehrt = false;
};

// About 16 MB of matches; a query finding more than that held starts afresh
// (kept lists are only dropped between queries: one in flight points into them).
constexpr std::size_t HOECHSTENS_GEMERKT = std::size_t{1} << 20;
// A row read again costs a lookup of its count and its part of a query per
// phrase; a document's chunks written anew (a deletion and an insertion per
// chunk) stay far below the cost of reading everything, a whole index
// rebuilt does not.
constexpr std::size_t HOECHSTENS_BERUEHRT = 256;
// Rows kept for phrases not asked for since; beyond this the phrases that
// still need them are dropped.
constexpr std::size_t HOECHSTENS_NACHTRAG = 4096;

bool datenstand(sqlite3* db, unsigned int& stand) {
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &stand) == SQLITE_OK;
}

// The size record holds one varint per column (SQLite's own form: seven
// bits a byte, most significant first, a ninth byte of eight bits); a row's
// length is their sum.
int laenge_aus(const unsigned char* p, int n) {
  int summe = 0;
  int i = 0;
  while (i < n) {
    std::uint64_t wert = 0;
    for (int byte_nr = 0; i < n; ++byte_nr) {
      const unsigned char byte = p[i++];
      if (byte_nr == 8) {
        wert = (wert << 8) | byte;
        break;
      }
      wert = (wert << 7) | (byte & 0x7F);
      if (!(byte & 0x80)) break;
    }
    summe += static_cast<int>(wert);
  }
  return summe;
}

void vergessen(Bestand& l) {
  l.stand_bekannt = false;
  l.laengen_da = false;
  l.laengen.clear();
  l.token_summe = 0;
  l.phrasen.clear();
  l.gemerkt = 0;
  l.nachtrag.clear();
}

// Ascending and each once.
std::vector<sqlite3_int64> geordnet(std::vector<sqlite3_int64> rowids) {
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  return rowids;
}

// Replaces the entries of the rows `weg` (ascending) in `liste` (ascending
// by rowid) with `neu` (ascending, rows of `weg` only): the rows' old
// entries leave, their present ones come in at their places.
template <class Eintrag>
void einarbeiten(std::vector<Eintrag>& liste, const std::vector<sqlite3_int64>& weg, const std::vector<Eintrag>& neu) {
  if (weg.empty()) return;
  auto nach_rowid = [](const Eintrag& e, sqlite3_int64 r) { return e.rowid < r; };
  auto schreiben = std::lower_bound(liste.begin(), liste.end(), weg.front(), nach_rowid);
  auto w = weg.begin();
  for (auto lesen = schreiben; lesen != liste.end(); ++lesen) {
    while (w != weg.end() && *w < lesen->rowid) ++w;
    if (w != weg.end() && *w == lesen->rowid) continue;
    *schreiben++ = *lesen;
  }
  liste.erase(schreiben, liste.end());
  if (neu.empty()) return;
  const auto alt = static_cast<std::ptrdiff_t>(liste.size());
  liste.insert(liste.end(), neu.begin(), neu.end());
  auto mitte = liste.begin() + alt;
  if (mitte != liste.begin() && neu.front().rowid < (mitte - 1)->rowid) {
    auto von = std::lower_bound(liste.begin(), mitte, neu.front().rowid, nach_rowid);
    std::inplace_merge(von, mitte, liste.end(),
                       [](const Eintrag& a, const Eintrag& b) { return a.rowid < b.rowid; });
  }
}

// The first column of a one-row statement as an integer.
int ganzzahl(sqlite3* db, const char* sql, sqlite3_int64& wert) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      wert = sqlite3_column_int64(st, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(st);
  return rc;
}

// The index's own records as bytes: its totals (rows and tokens) and its
// structure (the segments with their pages and a counter of the pages ever
// written; every commit that adds or takes rows writes a new segment). A
// backup restored into this connection writes pages without a statement of
// its own; these records tell it apart from this connection's writes
// elsewhere.
int indexstand(sqlite3* db, std::string& out) {
  out.clear();
  sqlite3_stmt* st = nullptr;
  // 1 is the totals record, 10 the structure record.
  int rc = sqlite3_prepare_v2(db, "SELECT id, block FROM chunks_fts_data WHERE id IN (1, 10) ORDER BY id", -1, &st,
                              nullptr);
  while (rc == SQLITE_OK) {
    const int s = sqlite3_step(st);
    if (s == SQLITE_DONE) break;
    if (s != SQLITE_ROW) {
      rc = s;
      break;
    }
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 1));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
    out += std::to_string(sqlite3_column_int64(st, 0)) + ":" + std::to_string(n) + ":";
    if (p) out.append(p, n);
  }
  sqlite3_finalize(st);
  return rc;
}

// Reads the count of every row, in the same snapshot.
int laengen_laden(Bestand& l) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(l.db, "SELECT id, sz FROM chunks_fts_docsize ORDER BY id", -1, &st, nullptr);
  while (rc == SQLITE_OK) {
    int s = sqlite3_step(st);
    if (s == SQLITE_DONE) break;
    if (s != SQLITE_ROW) {
      rc = s;
      break;
    }
    const int n = laenge_aus(static_cast<const unsigned char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
    l.laengen.push_back({sqlite3_column_int64(st, 0), n});
    l.token_summe += n;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) {
    vergessen(l);
    return rc;
  }
  l.laengen_da = true;
  return SQLITE_OK;
}

// Reads the counts of the rows `rowids` (ascending) again and notes the rows
// for the kept phrases. The rows held must then agree with the index's
// totals (`zeilen` rows of `token` tokens), or everything is forgotten.
int laengen_nachtragen(Bestand& l, const std::vector<sqlite3_int64>& rowids, sqlite3_int64 zeilen,
                       sqlite3_int64 token) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(l.db, "SELECT sz FROM chunks_fts_docsize WHERE id = ?", -1, &st, nullptr);
  std::vector<Laenge> neu;
  for (std::size_t i = 0; rc == SQLITE_OK && i < rowids.size(); ++i) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, rowids[i]);
    const int s = sqlite3_step(st);
    if (s == SQLITE_ROW) {
      neu.push_back({rowids[i], laenge_aus(static_cast<const unsigned char*>(sqlite3_column_blob(st, 0)),
                                           sqlite3_column_bytes(st, 0))});
    } else if (s != SQLITE_DONE) {
      rc = s;
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return rc;
  for (const auto r : rowids) {
    auto it = std::lower_bound(l.laengen.begin(), l.laengen.end(), r,
                               [](const Laenge& e, sqlite3_int64 x) { return e.rowid < x; });
    if (it != l.laengen.end() && it->rowid == r) l.token_summe -= it->laenge;
  }
  for (const auto& e : neu) l.token_summe += e.laenge;
  einarbeiten(l.laengen, rowids, neu);
  if (static_cast<sqlite3_int64>(l.laengen.size()) != zeilen || l.token_summe != token) {
    vergessen(l);
    return SQLITE_OK;
  }
  if (l.phrasen.empty()) {
    l.nachtrag.clear();
    return SQLITE_OK;
  }
  if (l.nachtrag.size() + rowids.size() > HOECHSTENS_NACHTRAG) {
    for (auto it = l.phrasen.begin(); it != l.phrasen.end();) {
      if (it->second.nachgetragen < l.nachtrag.size()) {
        l.gemerkt -= it->second.treffer.size();
        it = l.phrasen.erase(it);
      } else {
        it->second.nachgetragen = 0;
        ++it;
      }
    }
    l.nachtrag.clear();
  }
  l.nachtrag.insert(l.nachtrag.end(), rowids.begin(), rowids.end());
  return SQLITE_OK;
}

// Brings counts and matches to the index as this query sees it; runs inside
// the query's read transaction, so counts, matches and index are one
// snapshot. This connection's writes elsewhere (a document's fields, the
// jobs) keep them. Everything is forgotten when
// - another connection committed (its commits are not looked into: an index
//   rebuilt whole can come back with the very records it had before while
//   its rows differ);
// - the schema cookie moved: a backup restored into this connection writes
//   its pages by no statement of its own and moves the cookie (as schema
//   changes and VACUUM do);
// - this connection wrote more rows of the index than are worth reading one
//   by one, or wrote none while the index's own records differ all the same
//   (segments merged, say).
// Otherwise the rows this connection wrote are read again from the index as
// it is now. The update hook names every row inserted into or deleted from
// the count table, and a row enters and leaves the index together with its
// count. Reading the rows as they are holds however the writes ended: rolled
// back whole or to a savepoint, the rows are read as they came back. The one
// way rows leave the index unnamed is the index emptied whole (rebuilt, or
// 'delete-all'): then the rows held no longer agree with the index's totals,
// and everything is read again.
int bestand_aktuell(Bestand& l, sqlite3_int64 zeilen, sqlite3_int64 token) {
  unsigned int stand = 0;
  if (!datenstand(l.db, stand)) return SQLITE_ERROR;
  const auto aenderungen = sqlite3_total_changes64(l.db);
  if (l.stand_bekannt && l.datenstand == stand && l.aenderungen == aenderungen && l.beruehrt.empty() &&
      !l.zu_viele_beruehrt)
    return SQLITE_OK;
  const auto geschrieben = geordnet(std::move(l.beruehrt));
  const bool zu_viele = l.zu_viele_beruehrt;
  l.beruehrt.clear();
  l.zu_viele_beruehrt = false;
  sqlite3_int64 fremd = 0, schema = 0;
  std::string index;
  int rc = ganzzahl(l.db, "PRAGMA data_version", fremd);
  if (rc == SQLITE_OK) rc = ganzzahl(l.db, "PRAGMA schema_version", schema);
  if (rc == SQLITE_OK) rc = indexstand(l.db, index);
  if (rc != SQLITE_OK) {
    vergessen(l);
    return rc;
  }
  if (!l.stand_bekannt || l.fremdstand != fremd || l.schema != schema || zu_viele ||
      (geschrieben.empty() ? l.index != index : !l.laengen_da)) {
    vergessen(l);
  } else if (!geschrieben.empty()) {
    rc = laengen_nachtragen(l, geschrieben, zeilen, token);
    if (rc != SQLITE_OK) {
      vergessen(l);
      return rc;
    }
  }
  l.stand_bekannt = true;
  l.datenstand = stand;
  l.aenderungen = aenderungen;
  l.fremdstand = fremd;
  l.schema = schema;
  l.index = std::move(index);
  return SQLITE_OK;
}

// Called for every row this connection inserts, changes or deletes in a
// table with a rowid, inside its own statements, its triggers and the
// index's writes alike; notes the rows of the index's count table.
void beobachten(void* p, int, const char* datenbank, const char* tabelle, sqlite3_int64 rowid) {
  if (!tabelle || std::strcmp(tabelle, "chunks_fts_docsize") != 0 || !datenbank || std::strcmp(datenbank, "main") != 0)
    return;
  auto& l = *static_cast<Bestand*>(p);
  if (l.zu_viele_beruehrt) return;
  if (l.beruehrt.size() >= HOECHSTENS_BERUEHRT) {
    l.zu_viele_beruehrt = true;
    l.beruehrt = {};
    return;
  }
  l.beruehrt.push_back(rowid);
}

// Counts the places of the query's first phrase in the row by walking its
// position list (the instance array would be built for that first and costs
// twice as much).
int stellen(const Fts5ExtensionApi* api, Fts5Context* fts, int& n) {
  Fts5PhraseIter it;
  int spalte = 0, stelle = 0;
  n = 0;
  const int rc = api->xPhraseFirst(fts, 0, &it, &spalte, &stelle);
  if (rc != SQLITE_OK) return rc;
  for (; spalte >= 0; api->xPhraseNext(fts, &it, &spalte, &stelle)) ++n;
  return SQLITE_OK;
}

int sammeln(const Fts5ExtensionApi* api, Fts5Context* fts, void* ziel) {
  int n = 0;
  const int rc = stellen(api, fts, n);
  if (rc != SQLITE_OK) return rc;
  static_cast<std::vector<Treffer>*>(ziel)->push_back({api->xRowid(fts), n});
  return SQLITE_OK;
}

// The places of the query's (first) phrase in the row, for `ANZAHL`.
void anzahl(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  int n = 0;
  const int rc = stellen(api, fts, n);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int(ctx, n);
}

// The phrases of an expression as the search builds them (quoted words,
// some with a trailing star, joined by " OR "), in the order FTS5 numbers
// them; empty when the text has another form, and then nothing is kept.
std::vector<std::string> phrasen_von(std::string_view ausdruck, int erwartet) {
  std::vector<std::string> out;
  constexpr std::string_view ODER = " OR ";
  while (true) {
    const auto ende = ausdruck.find(ODER);
    out.emplace_back(ausdruck.substr(0, ende));
    if (ende == std::string_view::npos) break;
    ausdruck.remove_prefix(ende + ODER.size());
  }
  for (const auto& p : out) {
    const bool stern = p.size() >= 3 && p.back() == '*';
    const std::string_view kern(p.data(), p.size() - (stern ? 1 : 0));
    if (kern.size() < 2 || kern.front() != '"' || kern.back() != '"' ||
        kern.substr(1, kern.size() - 2).find('"') != std::string_view::npos)
      return {};
  }
  if (static_cast<int>(out.size()) != erwartet) return {};
  return out;
}

using Anweisung = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// What bringing kept matches up to changed rows costs, in matches walked
// (a walk takes about 50 ns a match): a query of a rowid range starts at
// the cost of some 700 matches walked, and each match inside the range
// costs 3 (measured over 100,000 chunks).
constexpr double EINSTIEG = 700;
constexpr double JE_ZEILE = 3;

// The changed rows (ascending) in ranges of rowids, one query each: rows
// close enough that the matches between them cost less than another query
// share one. Empty when walking the phrase again costs less.
std::vector<std::pair<sqlite3_int64, sqlite3_int64>> nachtrag_bereiche(const std::vector<Treffer>& treffer,
                                                                       const std::vector<sqlite3_int64>& rowids) {
  const double dichte =
      treffer.empty() ? 0.0
                      : static_cast<double>(treffer.size()) /
                            static_cast<double>(treffer.back().rowid - treffer.front().rowid + 1);
  std::vector<std::pair<sqlite3_int64, sqlite3_int64>> bereiche;
  for (const auto r : rowids) {
    if (!bereiche.empty() && static_cast<double>(r - bereiche.back().second) * dichte * JE_ZEILE < EINSTIEG) {
      bereiche.back().second = r;
    } else {
      bereiche.emplace_back(r, r);
    }
  }
  double kosten = static_cast<double>(bereiche.size() - 1) * EINSTIEG;
  for (const auto& [von, bis] : bereiche) kosten += static_cast<double>(bis - von) * dichte * JE_ZEILE;
  if (kosten > static_cast<double>(treffer.size())) return {};
  return bereiche;
}

// Brings the kept matches of phrase `schluessel` up to the rows noted in
// `nachtrag` since they were taken: the rows' old matches leave, their
// matches in the index as it is now come in. `bereich` is the statement for
// that, prepared on first use. False in `lohnt` when walking the phrase
// again costs less, and then nothing is done.
int phrase_nachtragen(Bestand& l, const std::string& schluessel, Phrase& p, Anweisung& bereich, bool& lohnt) {
  const auto rowids = geordnet(std::vector<sqlite3_int64>(
      l.nachtrag.begin() + static_cast<std::ptrdiff_t>(p.nachgetragen), l.nachtrag.end()));
  const auto bereiche = nachtrag_bereiche(p.treffer, rowids);
  lohnt = !bereiche.empty();
  if (!lohnt) return SQLITE_OK;
  if (!bereich) {
    const std::string sql = std::string("SELECT rowid, ") + ANZAHL +
                            "(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3";
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v2(l.db, sql.c_str(), -1, &st, nullptr);
    bereich.reset(st);
    if (rc != SQLITE_OK) return rc;
  }
  sqlite3_stmt* st = bereich.get();
  sqlite3_bind_text(st, 1, schluessel.data(), static_cast<int>(schluessel.size()), SQLITE_STATIC);
  std::vector<Treffer> neu;
  auto naechste = rowids.begin();
  for (const auto& [von, bis] : bereiche) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 2, von);
    sqlite3_bind_int64(st, 3, bis);
    int s;
    while ((s = sqlite3_step(st)) == SQLITE_ROW) {
      // Rows of the range that did not change keep what is kept of them.
      const sqlite3_int64 r = sqlite3_column_int64(st, 0);
      while (naechste != rowids.end() && *naechste < r) ++naechste;
      if (naechste != rowids.end() && *naechste == r) neu.push_back({r, sqlite3_column_int(st, 1)});
    }
    if (s != SQLITE_DONE) {
      sqlite3_reset(st);
      return s;
    }
  }
  sqlite3_reset(st);
  l.gemerkt -= p.treffer.size();
  einarbeiten(p.treffer, rowids, neu);
  l.gemerkt += p.treffer.size();
  p.nachgetragen = l.nachtrag.size();
  return SQLITE_OK;
}

// The matches of phrase `i`, ascending by rowid: kept ones, or walked now
// into `eigene` and kept under `schluessel` unless that is empty.
int treffer_von(const Fts5ExtensionApi* api, Fts5Context* fts, Bestand& l, int i, const std::string& schluessel,
                std::vector<Treffer>& eigene, const std::vector<Treffer>*& out, Anweisung& bereich) {
  if (!schluessel.empty()) {
    auto it = l.phrasen.find(schluessel);
    bool lohnt = true;
    if (it != l.phrasen.end() && it->second.nachgetragen < l.nachtrag.size()) {
      const int rc = phrase_nachtragen(l, schluessel, it->second, bereich, lohnt);
      if (rc != SQLITE_OK || !lohnt) {
        l.gemerkt -= it->second.treffer.size();
        l.phrasen.erase(it);
        it = l.phrasen.end();
        if (rc != SQLITE_OK) return rc;
      }
    }
    if (it != l.phrasen.end()) {
      out = &it->second.treffer;
      return SQLITE_OK;
    }
  }
  const int rc = api->xQueryPhrase(fts, i, &eigene, sammeln);
  if (rc != SQLITE_OK) return rc;
  out = &eigene;
  if (!schluessel.empty()) {
    l.gemerkt += eigene.size();
    auto& platz = l.phrasen[schluessel];
    platz.treffer = std::move(eigene);
    platz.nachgetragen = l.nachtrag.size();
    out = &platz.treffer;
  }
  return SQLITE_OK;
}

// Called once, on the first matching row: ranks every match of the query
// and answers the best k as (rowid, rank) pairs of raw int64 and double.
void bestenliste(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_arg,
                 sqlite3_value** args) {
  auto fehler = [&](int rc) { sqlite3_result_error_code(ctx, rc == SQLITE_OK ? SQLITE_ERROR : rc); };
  if (n_arg != 2) return fehler(SQLITE_MISUSE);
  const auto k = static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_value_int64(args[0])));
  auto& l = *static_cast<Bestand*>(api->xUserData(fts));
  const int phrasen = api->xPhraseCount(fts);
  sqlite3_int64 zeilen = 0, token = 0;
  int rc = api->xRowCount(fts, &zeilen);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &token);
  if (rc != SQLITE_OK || zeilen <= 0) return fehler(rc);
  rc = bestand_aktuell(l, zeilen, token);
  if (rc != SQLITE_OK) return fehler(rc);
  if (l.gemerkt > HOECHSTENS_GEMERKT) {
    l.phrasen.clear();
    l.gemerkt = 0;
    l.nachtrag.clear();
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
  const auto schluessel = phrasen_von(text ? std::string_view(text) : std::string_view(), phrasen);

  // bm25 as FTS5 computes it (k1 1.2, b 0.75, every column weighing 1),
  // term by term in the same order, so that every score is the same double.
  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = static_cast<double>(token) / static_cast<double>(zeilen);
  std::vector<std::vector<Treffer>> eigene(static_cast<std::size_t>(phrasen));
  std::vector<const std::vector<Treffer>*> treffer(static_cast<std::size_t>(phrasen));
  std::vector<double> idf(static_cast<std::size_t>(phrasen));
  Anweisung bereich(nullptr, sqlite3_finalize);
  for (int i = 0; i < phrasen; ++i) {
    static const std::string OHNE;
    rc = treffer_von(api, fts, l, i, schluessel.empty() ? OHNE : schluessel[static_cast<std::size_t>(i)], eigene[i],
                     treffer[i], bereich);
    if (rc != SQLITE_OK) return fehler(rc);
  }
  bereich.reset();
  // A few matches take their counts one by one; many the whole table
  // (a row by lookup costs about as much as a dozen rows read in a row).
  std::size_t alle_treffer = 0;
  for (const auto* t : treffer) alle_treffer += t->size();
  Anweisung einzeln(nullptr, sqlite3_finalize);
  if (!l.laengen_da && alle_treffer * 16 < static_cast<std::size_t>(zeilen)) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(l.db, "SELECT sz FROM chunks_fts_docsize WHERE id = ?", -1, &st, nullptr);
    einzeln.reset(st);
  } else if (!l.laengen_da) {
    rc = laengen_laden(l);
  }
  if (rc != SQLITE_OK) return fehler(rc);
  for (int i = 0; i < phrasen; ++i) {
    const sqlite3_int64 n_hit = static_cast<sqlite3_int64>(treffer[i]->size());
    double w = std::log((zeilen - n_hit + 0.5) / (n_hit + 0.5));
    if (w <= 0.0) w = 1e-6;
    idf[i] = w;
  }

  // The k best so far as a heap with the worst on top; ranks are ordered by
  // score, then ascending rowid, so no two rows are equal.
  struct Wertung {
    double rang;
    sqlite3_int64 rowid;
  };
  auto besser = [](const Wertung& x, const Wertung& y) {
    return x.rang < y.rang || (x.rang == y.rang && x.rowid < y.rowid);
  };
  std::vector<Wertung> beste;
  beste.reserve(std::min<std::size_t>(k, 4096) + 1);
  auto aufnehmen = [&](double rang, sqlite3_int64 rowid) {
    const Wertung w{rang, rowid};
    if (beste.size() < k) {
      beste.push_back(w);
      std::push_heap(beste.begin(), beste.end(), besser);
    } else if (besser(w, beste.front())) {
      std::pop_heap(beste.begin(), beste.end(), besser);
      beste.back() = w;
      std::push_heap(beste.begin(), beste.end(), besser);
    }
  };

  // The phrases' matches come by ascending rowid; walk them together with
  // the counts, row by row.
  std::vector<std::size_t> stelle(static_cast<std::size_t>(phrasen), 0);
  std::vector<double> frequenz(static_cast<std::size_t>(phrasen));
  std::size_t laenge_bei = 0;
  while (k > 0) {
    bool da = false;
    sqlite3_int64 rowid = 0;
    for (int i = 0; i < phrasen; ++i) {
      const auto& t = *treffer[i];
      if (stelle[i] < t.size() && (!da || t[stelle[i]].rowid < rowid)) {
        rowid = t[stelle[i]].rowid;
        da = true;
      }
    }
    if (!da) break;
    for (int i = 0; i < phrasen; ++i) {
      const auto& t = *treffer[i];
      frequenz[i] = 0;
      if (stelle[i] < t.size() && t[stelle[i]].rowid == rowid) {
        frequenz[i] = t[stelle[i]].anzahl;
        ++stelle[i];
      }
    }
    double D = 0;
    if (einzeln) {
      sqlite3_reset(einzeln.get());
      sqlite3_bind_int64(einzeln.get(), 1, rowid);
      rc = sqlite3_step(einzeln.get());
      if (rc != SQLITE_ROW) return fehler(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
      D = laenge_aus(static_cast<const unsigned char*>(sqlite3_column_blob(einzeln.get(), 0)),
                     sqlite3_column_bytes(einzeln.get(), 0));
    } else {
      while (laenge_bei < l.laengen.size() && l.laengen[laenge_bei].rowid < rowid) ++laenge_bei;
      // A row the counts do not know: the copy is not what the index holds.
      if (laenge_bei == l.laengen.size() || l.laengen[laenge_bei].rowid != rowid) {
        vergessen(l);
        return fehler(SQLITE_CORRUPT);
      }
      D = l.laengen[laenge_bei].laenge;
    }
    double score = 0.0;
    for (int i = 0; i < phrasen; ++i) {
      score += idf[i] * ((frequenz[i] * (k1 + 1.0)) / (frequenz[i] + k1 * (1 - b + b * D / avgdl)));
    }
    aufnehmen(-1.0 * score, rowid);
  }
  std::sort_heap(beste.begin(), beste.end(), besser);
  const auto n = beste.size();
  std::string out(n * 16, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(out.data() + i * 16, &beste[i].rowid, 8);
    std::memcpy(out.data() + i * 16 + 8, &beste[i].rang, 8);
  }
  sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
}

void freigeben(void* p) { delete static_cast<Bestand*>(p); }

bool registrieren(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api || api->iVersion < 2) return false;
  if (api->xCreateFunction(api, ANZAHL, nullptr, anzahl, nullptr) != SQLITE_OK) return false;
  auto* l = new Bestand;
  l->db = db;
  // On failure FTS5 has already called the destructor.
  if (api->xCreateFunction(api, FUNKTION, l, bestenliste, freigeben) != SQLITE_OK) return false;
  // The connection's one update hook belongs to this function from here on;
  // its kept matches live as long as the connection, and so does the hook.
  sqlite3_update_hook(db, beobachten, l);
  return true;
}

// The query, or nothing; `fehlt` tells whether the function was unknown.
sqlite3_stmt* vorbereiten(sqlite3* db, bool& fehlt) {
  const std::string sql =
      std::string("SELECT ") + FUNKTION + "(chunks_fts, ?1, ?2) FROM chunks_fts WHERE chunks_fts MATCH ?2 LIMIT 1";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) return st;
  fehlt = std::strstr(sqlite3_errmsg(db), FUNKTION) != nullptr;
  sqlite3_finalize(st);
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::pair<std::int64_t, double>>> fts_bestenliste(Connection& conn,
                                                                             const std::string& ausdruck, int k) {
  sqlite3* db = conn.handle();
  // Inside a transaction the counts could be read from changes that are
  // later rolled back, so only a connection at rest keeps them.
  if (!db || k <= 0 || !sqlite3_get_autocommit(db)) return std::nullopt;
  bool fehlt = false;
  sqlite3_stmt* st = vorbereiten(db, fehlt);
  if (!st) {
    // A new connection does not know the function yet.
    if (!fehlt || !registrieren(db) || !(st = vorbereiten(db, fehlt))) return std::nullopt;
  }
  sqlite3_bind_int(st, 1, k);
  sqlite3_bind_text(st, 2, ausdruck.data(), static_cast<int>(ausdruck.size()), SQLITE_TRANSIENT);
  std::optional<std::vector<std::pair<std::int64_t, double>>> out;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) {
    out.emplace();
  } else if (rc == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, 0)) / 16;
    out.emplace();
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t rowid;
      double rang;
      std::memcpy(&rowid, p + i * 16, 8);
      std::memcpy(&rang, p + i * 16 + 8, 8);
      out->emplace_back(rowid, rang);
    }
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace fendrel::db
