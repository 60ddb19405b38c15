/*
 * Keeps a journal of decisions in verbund_journal and reads it back in one agreed order. The
 * writers end in einfuegen(), which draws a run of counters from verbund_stand and stamps the rows
 * with this device's identifier; a per-thread mute flag makes the public writers return before
 * that. The readers turn rows into Journaleintrag values, ordered by time, then counter, then
 * device. setze_geraet() ties the two halves together: it stores the identifier and adopts rows
 * written while there was none. Batch writers log a database error and return 0, while
 * schreibe_kasse() and schreibe_posten_zustand() let it reach the caller.
 */
#include "fendrel/core/journal.hpp"

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::journal {

namespace {
// Per thread, so muting one job leaves journal writes of other threads alone.
thread_local bool t_stumm = false;

logging_setup::Logger& log() {
  static logging_setup::Logger l = logging_setup::get_logger("journal");
  return l;
}
}  // namespace

// Both guards save the flag they found and put it back, so they nest but must be destroyed in
// reverse order. An Entscheidung inside a Stumm block turns writing on for its own scope, and
// muting resumes when it ends.
Stumm::Stumm() : vorher_(t_stumm) { t_stumm = true; }
Stumm::~Stumm() { t_stumm = vorher_; }
Entscheidung::Entscheidung() : vorher_(t_stumm) { t_stumm = false; }
Entscheidung::~Entscheidung() { t_stumm = vorher_; }
bool ist_stumm() { return t_stumm; }

std::string json_text(const util::Json& wert) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  return util::dumps(wert, stil);
}

// An empty result means this device has no identifier yet; setze_geraet() later looks for rows
// stamped with exactly that empty string.
std::string geraet(db::Connection& conn) {
  if (!conn.table_exists("verbund_stand")) return {};
  return conn.scalar("SELECT wert FROM verbund_stand WHERE schluessel = 'geraet'").as_text();
}

// Reserves a run of counters and returns the first of them. With 7 stored and anzahl 3, the row
// becomes 10 and the result is 8, so 8, 9 and 10 belong to the caller; without a row, 3 is
// inserted and the result is 1. Run it inside a transaction: between the upsert and the read
// another connection could otherwise move the counter. The casts are there because wert holds
// text.
std::int64_t naechster_zaehler(db::Connection& conn, std::int64_t anzahl) {
  conn.execute(
      "INSERT INTO verbund_stand (schluessel, wert) VALUES ('zaehler', ?) "
      "ON CONFLICT(schluessel) DO UPDATE SET wert = CAST(CAST(wert AS INTEGER) + ? AS TEXT)",
      {std::to_string(anzahl), static_cast<long long>(anzahl)});
  auto stand = conn.scalar("SELECT CAST(wert AS INTEGER) FROM verbund_stand WHERE schluessel = 'zaehler'").as_int();
  return stand - anzahl + 1;
}

namespace {
// Opens no transaction and catches nothing; both are left to the caller. Entry i gets the first
// reserved counter plus i, so the order of the vector survives in the journal. A row dropped by OR
// IGNORE still uses up its counter, so gaps are normal.
void einfuegen(db::Connection& conn, const std::string& tabelle, const std::vector<Eintrag>& eintraege) {
  auto zaehler = naechster_zaehler(conn, static_cast<std::int64_t>(eintraege.size()));
  auto dev = geraet(conn);
  auto st = conn.prepare(
      "INSERT OR IGNORE INTO verbund_journal (tabelle, schluessel, feld, wert_json, zaehler, geraet) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  for (std::size_t i = 0; i < eintraege.size(); ++i) {
    const auto& [key, feld, wert] = eintraege[i];
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    st.bind_all({tabelle, key, feld, json_text(wert), static_cast<long long>(zaehler + static_cast<std::int64_t>(i)), dev});
    while (st.step()) {
    }
  }
}
}  // namespace

namespace {

// Writes the entries in one transaction; on a database error returns -1 and
// leaves the message in `fehler`.
int schreibe_viele_roh(db::Connection& conn, const std::string& tabelle, const std::vector<Eintrag>& mit_key,
                       std::string& fehler) {
  try {
    db::Transaktion tx(conn);
    db::Savepoint sp(conn, "journal_eintrag");
    try {
      einfuegen(conn, tabelle, mit_key);
    } catch (const db::DbFehler& e) {
      // Takes back the counter advance together with the rows already inserted, so a batch is
      // written whole or not at all. The commit then closes the transaction with nothing of this
      // batch in it.
      sp.rollback();
      tx.commit();
      fehler = e.what();
      return -1;
    }
    sp.release();
    tx.commit();
  } catch (const db::DbFehler& e) {
    fehler = e.what();
    return -1;
  }
  // Counts the entries handed in, including those OR IGNORE skipped as already present.
  return static_cast<int>(mit_key.size());
}

std::vector<Eintrag> mit_schluessel(const std::vector<Eintrag>& eintraege) {
  std::vector<Eintrag> out;
  for (const auto& e : eintraege) {
    if (!std::get<0>(e).empty()) out.push_back(e);
  }
  return out;
}

}  // namespace

// A result of 0 covers three cases: no entry had a key, the thread is muted, or the database
// failed and a warning was logged. The early return on an empty list is also what makes front()
// valid in that warning.
int schreibe_viele(db::Connection& conn, const std::string& tabelle, const std::vector<Eintrag>& eintraege) {
  auto mit_key = mit_schluessel(eintraege);
  if (mit_key.empty() || ist_stumm()) return 0;
  std::string fehler;
  int n = schreibe_viele_roh(conn, tabelle, mit_key, fehler);
  if (n < 0) {
    // A lost entry is a decision the user's other devices would silently turn back.
    log()->warn("Journaleintrag übersprungen: {} ({} {} Einträge, Feld {}, Schlüssel {})", fehler, tabelle,
                mit_key.size(), std::get<1>(mit_key.front()), std::get<0>(mit_key.front()));
    return 0;
  }
  return n;
}

bool schreibe(db::Connection& conn, const std::string& tabelle, const std::string& schluessel,
              const std::string& feld, const util::Json& wert) {
  return schreibe_viele(conn, tabelle, {{schluessel, feld, wert}}) > 0;
}

// Keys the entries by document checksum instead of the local id. The map from pruefsummen() merges
// duplicate ids and sorts them, so counters rise with the document id, not in the order of ids;
// ids without a document drop out.
int schreibe_belege(db::Connection& conn, const std::vector<std::int64_t>& ids, const std::string& feld,
                    const util::Json& wert, const std::string& tabelle) {
  if (ids.empty() || ist_stumm()) return 0;
  std::map<std::int64_t, std::string> summen;
  try {
    summen = pruefsummen(conn, ids);
  } catch (const db::DbFehler& e) {
    log()->warn("Journaleintrag übersprungen: {} (Belege {}, Feld {})", e.what(), ids.front(), feld);
    return 0;
  }
  std::vector<Eintrag> eintraege;
  std::vector<std::int64_t> belege;
  for (const auto& [id, sha] : summen) {
    // This path bypasses mit_schluessel(), so entries without a key have to be dropped here.
    if (sha.empty()) continue;
    eintraege.emplace_back(sha, feld, wert);
    belege.push_back(id);
  }
  if (eintraege.empty()) return 0;
  std::string fehler;
  int n = schreibe_viele_roh(conn, tabelle, eintraege, fehler);
  if (n < 0) {
    // The batch fails as a whole, so the warning is repeated for each document that lost its
    // entry.
    for (auto id : belege) log()->warn("Journaleintrag für Beleg {} übersprungen (Feld {}): {}", id, feld, fehler);
    return 0;
  }
  return n;
}

// A DbFehler passes through to the caller, and no transaction is opened here. A caller that wraps
// its own change and this call in one transaction can therefore undo both together.
void schreibe_kasse(db::Connection& conn, const std::string& tabelle, const std::string& schluessel,
                    const util::Json& wert) {
  if (ist_stumm()) return;
  einfuegen(conn, tabelle, {{schluessel, "zustand", wert}});
}

// ----------------------------------------------------------------- kinds ----

const std::vector<std::string>& TABELLEN() {
  static const std::vector<std::string> t = {"dokument", "korrektur", "schlagwort", "buchung",
                                             "finanzplan", "kasse", "kasse_abschluss", "kontakt",
                                             "rechnung", "bankkonto", "bankbuchung", "bankauszug",
                                             "finanzrelation", "person", "person_vorgabe", "person_beleg"};
  return t;
}

// A table added here also needs a condition in the kollision map of je_geraet_uebernehmen();
// otherwise at() throws std::out_of_range, which the DbFehler handler there does not catch.
const std::vector<std::string>& JE_GERAET() {
  static const std::vector<std::string> t = {"quell_ausschluesse", "warteschlangen_entscheidungen",
                                             "import_entscheidungen", "import_fundorte"};
  return t;
}

// ------------------------------------------------------------ note table ----

std::optional<std::string> lies_stand(db::Connection& conn, const std::string& schluessel) {
  return conn.scalar("SELECT wert FROM verbund_stand WHERE schluessel = ?", {schluessel}).opt_text();
}

void setze_stand(db::Connection& conn, const std::string& schluessel, const std::string& wert) {
  db::Transaktion tx(conn);
  conn.execute("INSERT OR REPLACE INTO verbund_stand (schluessel, wert) VALUES (?, ?)", {schluessel, wert});
  tx.commit();
  conn.commit();
}

// ---------------------------------------------------------------- lookups ----

std::map<std::int64_t, std::string> pruefsummen(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, std::string> out;
  // 1200 ids run as three queries of 500, 500 and 200. Each block travels as one JSON array in a
  // single bound parameter, so the SQL text stays the same whatever the block size.
  constexpr std::size_t TEIL = 500;
  for (std::size_t i = 0; i < ids.size(); i += TEIL) {
    util::Json liste = util::Json::array();
    for (std::size_t k = i; k < std::min(ids.size(), i + TEIL); ++k) liste.push_back(ids[k]);
    for (const auto& r : conn.query("SELECT id, sha256 FROM documents WHERE id IN (SELECT value FROM json_each(?))",
                                    {liste.dump()})) {
      out[r[0].as_int()] = r[1].as_text();
    }
  }
  return out;
}

// Builds the key as IBAN, '#', row hash. In SQL a NULL on either side of || makes the whole result
// NULL, so a missing IBAN or hash gives nullopt just as an unknown id does.
std::optional<std::string> buchungsschluessel(db::Connection& conn, std::int64_t buchung_id) {
  return conn
      .scalar("SELECT k.iban || '#' || b.zeilen_hash FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE b.id = ?",
              {static_cast<long long>(buchung_id)})
      .opt_text();
}

// Uses the same table and field names that euer_posten_altbestand() searches for, so keep them in
// step. A document without a checksum writes nothing; database errors reach the caller.
void schreibe_posten_zustand(db::Connection& conn, std::int64_t document_id, const util::Json& wert) {
  if (ist_stumm()) return;
  auto sha = conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {static_cast<long long>(document_id)});
  if (sha.is_null() || sha.as_text().empty()) return;
  einfuegen(conn, "dokument", {{sha.as_text(), "euer_posten", wert}});
}

// ---------------------------------------------------------------- device ----

namespace {

bool tabelle_da(db::Connection& conn, const std::string& name) { return conn.table_exists(name); }

// Rows of the per-device tables written before the first stamp become this
// device's, unless the same key already exists under the identifier.
void je_geraet_uebernehmen(db::Connection& conn, const std::string& kennung) {
  // In each condition t is the unstamped row and n a row already held under the identifier. For
  // the first two tables a row with aufgehoben set, on either side, does not count as a collision;
  // for the import tables the path alone decides. A colliding row keeps its empty geraet.
  static const std::map<std::string, std::string> kollision = {
      {"quell_ausschluesse",
       "n.pfad = t.pfad AND n.aufgehoben IS NULL AND t.aufgehoben IS NULL"},
      {"warteschlangen_entscheidungen", "n.pfad = t.pfad AND n.art = t.art AND n.aufgehoben IS NULL AND t.aufgehoben IS NULL"},
      {"import_entscheidungen", "n.pfad = t.pfad"},
      {"import_fundorte", "n.pfad = t.pfad"},
  };
  for (const auto& t : JE_GERAET()) {
    if (!tabelle_da(conn, t)) {
      log()->debug("Tabelle {} fehlt, übersprungen", t);
      continue;
    }
    try {
      db::Transaktion tx(conn);
      // Table names and conditions cannot be bound as parameters, so they are joined in from the
      // fixed lists in this file. The identifier is bound twice, as the new value and for the
      // collision test. Each table has its own transaction, so one failure does not stop the rest.
      conn.execute("UPDATE " + t + " AS t SET geraet = ? WHERE geraet = '' AND NOT EXISTS (SELECT 1 FROM " + t +
                       " AS n WHERE n.geraet = ? AND " + kollision.at(t) + ")",
                   {kennung, kennung});
      tx.commit();
      conn.commit();
    } catch (const db::DbFehler& e) {
      log()->debug("Tabelle {} nicht übernommen: {}", t, e.what());
    }
  }
}

// The one-time back-stamp of EÜR items set before the journal knew them:
// their old setting time becomes the decision time.
void euer_posten_altbestand(db::Connection& conn, const std::string& kennung) {
  try {
    if (lies_stand(conn, "euer_posten_altbestand") || !tabelle_da(conn, "euer_posten")) return;
    db::Transaktion tx(conn);
    // The insert settles which connection does the work: a second one finds the marker present,
    // changes no row and leaves. Marker and back-stamped rows share one transaction, so after an
    // error the marker is not committed and a later setze_geraet() tries again.
    conn.execute("INSERT OR IGNORE INTO verbund_stand (schluessel, wert) VALUES ('euer_posten_altbestand', '1')");
    if (conn.changes() == 0) return;  // another connection did it
    // The 'utc' modifier reads gesetzt as local time: 14:30:00 at UTC+1 becomes 13:30:00.000.
    // Documents that already have an applied entry for this field are left out, so an old setting
    // is not journaled beside it.
    auto rows = conn.query(
        "SELECT d.sha256, p.posten, strftime('%Y-%m-%dT%H:%M:%f', p.gesetzt, 'utc') FROM euer_posten p JOIN "
        "documents d ON d.id = p.document_id WHERE NOT EXISTS (SELECT 1 FROM verbund_journal j WHERE j.angewendet = 1 "
        "AND j.tabelle = 'dokument' AND j.schluessel = d.sha256 AND j.feld = 'euer_posten') ORDER BY d.id");
    auto st = conn.prepare(
        "INSERT OR IGNORE INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet) VALUES "
        "('dokument', ?, 'euer_posten', ?, ?, ?, ?)");
    for (const auto& r : rows) {
      // strftime gives NULL for a time it cannot read. Skipping before the counter is drawn keeps
      // such rows from using one up.
      if (r[0].as_text().empty() || r[2].is_null()) continue;
      auto z = naechster_zaehler(conn, 1);
      st.reset();
      st.bind_all({r[0], json_text(r[1].as_text()), r[2], static_cast<long long>(z), kennung});
      while (st.step()) {
      }
    }
    tx.commit();
    conn.commit();
  } catch (const db::DbFehler& e) {
    log()->debug("EÜR-Altbestand nicht gestempelt: {}", e.what());
  }
}

}  // namespace

// Safe to call repeatedly with the same identifier; a blank one is ignored. The steps run in
// order: stamp journal rows without a device, store the identifier, adopt the per-device tables,
// then back-stamp old items. An error in the first two steps ends the call.
void setze_geraet(db::Connection& conn, const std::string& kennung_roh) {
  auto kennung = util::strip(kennung_roh);
  if (kennung.empty()) return;
  std::string vorher;
  try {
    // Must be read before setze_stand() overwrites it, since the old value decides below whether
    // this is the first identifier.
    vorher = geraet(conn);
    // Entries written before the device knew its id are its own (a received
    // one always names its writer); unstamped, a partner would drop them, and
    // what was decided before pairing would never arrive.
    if (!conn.scalar("SELECT 1 FROM verbund_journal WHERE geraet = '' LIMIT 1").is_null()) {
      db::Transaktion tx(conn);
      conn.execute("UPDATE verbund_journal SET geraet = ? WHERE geraet = ''", {kennung});
      tx.commit();
      conn.commit();
    }
  } catch (const db::DbFehler& e) {
    log()->debug("Eigene Journaleinträge nicht gestempelt: {}", e.what());
    return;
  }
  // The back-stamp may have failed on an earlier call, so it gets another chance; once its marker
  // is stored it returns at once.
  if (kennung == vorher) {
    euer_posten_altbestand(conn, kennung);
    return;
  }
  try {
    setze_stand(conn, "geraet", kennung);
  } catch (const db::DbFehler& e) {
    log()->debug("Gerätekennung nicht gestempelt: {}", e.what());
    return;
  }
  // Per-device rows are adopted with the first identifier only. When an identifier replaces
  // another, rows stamped with the old one keep it.
  if (vorher.empty()) je_geraet_uebernehmen(conn, kennung);
  euer_posten_altbestand(conn, kennung);
}

// --------------------------------------------------------------- reading ----

util::Json Journaleintrag::to_json() const {
  util::Json j;
  if (id) j["id"] = *id;
  j["tabelle"] = tabelle;
  j["schluessel"] = schluessel;
  j["feld"] = feld;
  j["wert"] = wert ? *wert : util::Json(nullptr);
  j["zeit"] = zeit ? util::Json(*zeit) : util::Json(nullptr);
  if (ordnungszeit) j["ordnungszeit"] = *ordnungszeit;
  j["zaehler"] = zaehler ? util::Json(*zaehler) : util::Json(nullptr);
  j["geraet"] = geraet;
  return j;
}

// Must follow the same fallbacks as ORDNUNG_SQL and the descending sort in stand(), or code and
// database would disagree on which decision is later. At equal times counter 5 comes after counter
// 4; at equal counters the device text decides.
Ordnung ordnung(const Journaleintrag& e) {
  return {e.ordnungszeit ? *e.ordnungszeit : e.zeit.value_or(""), e.zaehler.value_or(0), e.geraet};
}

namespace {

Journaleintrag aus_zeile(const db::Zeile& r, bool mit_id) {
  Journaleintrag e;
  if (mit_id) e.id = r["id"].as_int();
  e.tabelle = r["tabelle"].as_text();
  e.schluessel = r["schluessel"].as_text();
  e.feld = r["feld"].as_text();
  auto w = r["wert_json"].as_text();
  // Empty text, JSON null and unreadable JSON all leave wert unset. One damaged value therefore
  // does not stop the reading of the other rows.
  if (!w.empty()) {
    try {
      auto j = util::loads(w);
      if (!j.is_null()) e.wert = std::move(j);
    } catch (const std::exception&) {
      log()->debug("Journalwert unlesbar in Zeile {}", r["id"].as_int());
    }
  }
  e.zeit = r["zeit"].opt_text();
  if (r.has("ordnungszeit")) e.ordnungszeit = r["ordnungszeit"].opt_text();
  e.zaehler = r["zaehler"].opt_int();
  e.geraet = r["geraet"].as_text();
  return e;
}

const char* const ORDNUNG_SQL = " ORDER BY COALESCE(ordnungszeit, zeit, ''), COALESCE(zaehler, 0), COALESCE(geraet, '')";

}  // namespace

// Pages by row id, not by decision order: pass the last id received as nach to get the next page.
// This is the one reader that fills in id.
std::vector<Journaleintrag> seite(db::Connection& conn, std::int64_t nach, int grenze) {
  std::vector<Journaleintrag> out;
  for (const auto& r : conn.query("SELECT * FROM verbund_journal WHERE id > ? ORDER BY id LIMIT ?",
                                  {static_cast<long long>(nach), grenze})) {
    out.push_back(aus_zeile(r, true));
  }
  return out;
}

// seit is compared strictly with zeit, even though sorting prefers ordnungszeit, and rows without
// zeit drop out once it is given. With nur_eigene before an identifier is stored, the rows with an
// empty geraet match.
std::vector<Journaleintrag> eintraege(db::Connection& conn, const std::optional<std::string>& seit,
                                      std::optional<int> grenze, bool nur_eigene) {
  // The constant condition lets the filters below be appended with AND. Values must be added to p
  // in the same order as their placeholders.
  std::string sql = "SELECT * FROM verbund_journal WHERE 1";
  std::vector<db::Wert> p;
  if (seit) {
    sql += " AND zeit > ?";
    p.emplace_back(*seit);
  }
  if (nur_eigene) {
    sql += " AND geraet = ?";
    p.emplace_back(geraet(conn));
  }
  sql += ORDNUNG_SQL;
  if (grenze) {
    sql += " LIMIT ?";
    p.emplace_back(*grenze);
  }
  std::vector<Journaleintrag> out;
  for (const auto& r : conn.query(sql, p)) out.push_back(aus_zeile(r, false));
  return out;
}

// Returns the latest entry for one field by reversing all three sort keys and taking the first
// row; nullopt means nothing matched. Of two entries with the same time and counters 8 and 9, it
// returns 9. Rows with vorgriff set are passed over, and nur_angewendet narrows the choice to
// applied ones.
std::optional<Journaleintrag> stand(db::Connection& conn, const std::string& tabelle, const std::string& schluessel,
                                    const std::string& feld, bool nur_angewendet) {
  std::string sql =
      "SELECT * FROM verbund_journal WHERE tabelle = ? AND schluessel = ? AND feld = ? AND vorgriff = 0";
  if (nur_angewendet) sql += " AND angewendet = 1";
  sql += " ORDER BY COALESCE(ordnungszeit, zeit, '') DESC, COALESCE(zaehler, 0) DESC, COALESCE(geraet, '') DESC LIMIT 1";
  auto r = conn.query_one(sql, {tabelle, schluessel, feld});
  if (!r) return std::nullopt;
  return aus_zeile(*r, false);
}

}  // namespace fendrel::journal
