/*
 * Keeps a versioned record of persons, the default person and the person assigned to each
 * document, and applies such records received from other devices. Each kind and key has one head
 * state in personen_verbund_zustand, whose basis names the version it succeeded;
 * personen_verbund_version remembers the versions already seen. Local changes pass through
 * schreiben, which stores a new head and normally journals it. Received states enter through
 * uebertrage, which lets anwenden accept one only if it directly follows the local head, with an
 * exception for deletions. migration must have created the tables first; until then the recording
 * functions do nothing.
 */
#include "fendrel/federation/personen_verbund.hpp"

#include <algorithm>

#include "fendrel/db/migrations.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::personen_verbund {

using util::Json;

namespace {

// The key differs by kind: a person's global_id, the fixed word "vorgabe", or the sha256 of a
// document.
const char* const ARTEN[] = {"person", "person_vorgabe", "person_beleg"};

// Dropping the dashes takes the usual 36 characters of a UUID to the 32 that kanonisch demands.
std::string neue_version() {
  auto u = util::uuid4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

// No value means there is no head; a JSON null means there is one that cannot be parsed. Callers
// depend on the difference, since the second still counts as a decision already made.
std::optional<Json> kopf(db::Connection& conn, const std::string& art, const std::string& schluessel) {
  auto text = conn.scalar("SELECT wert_json FROM personen_verbund_zustand WHERE art = ? AND schluessel = ?",
                          {art, schluessel})
                  .opt_text();
  if (!text) return std::nullopt;
  try {
    return util::loads(*text);
  } catch (const std::exception&) {
    return Json(nullptr);  // a head that cannot be read is still a head
  }
}

// The version of a head; heads recorded before states carried versions have none.
Json kopf_version(const std::optional<Json>& k) {
  if (k && k->is_object() && k->contains("version") && (*k)["version"].is_string()) return (*k)["version"];
  return nullptr;
}

// The data of a head, or null.
Json kopf_daten(const std::optional<Json>& k) {
  if (k && k->is_object() && k->contains("daten") && (*k)["daten"].is_object()) return (*k)["daten"];
  return nullptr;
}

// The head is replaced, while the versions pile up, so anwenden can recognise an old state that
// arrives again. zustand must hold a text under "version".
void kopf_setzen(db::Connection& conn, const std::string& art, const std::string& schluessel, const Json& zustand) {
  conn.execute("INSERT OR REPLACE INTO personen_verbund_zustand (art, schluessel, wert_json) VALUES (?, ?, ?)",
               {art, schluessel, journal::json_text(zustand)});
  conn.execute("INSERT OR IGNORE INTO personen_verbund_version (art, schluessel, version) VALUES (?, ?, ?)",
               {art, schluessel, zustand["version"].get<std::string>()});
}

// A new state succeeding the head; stored as head and, unless `journal` is
// false, journalled as a whole object inside the caller's transaction.
void schreiben(db::Connection& conn, const std::string& art, const std::string& schluessel, const Json& daten,
               bool journal = true) {
  // The old head is read before kopf_setzen replaces it, so basis names the state being succeeded:
  // after A, a new state B carries basis A. The first state of a key has a null basis.
  Json zustand = {{"format", 1},
                  {"version", neue_version()},
                  {"basis", kopf_version(kopf(conn, art, schluessel))},
                  {"daten", daten}};
  kopf_setzen(conn, art, schluessel, zustand);
  if (journal) journal::schreibe_kasse(conn, art, schluessel, zustand);
}

// geloescht is false because the data comes from a row that exists; loeschung_schreiben sets it
// afterwards. The vorgabe flag is left out, as the default has a record of its own.
Json person_daten(const db::Zeile& p) {
  return {{"global_id", p["global_id"].as_text()}, {"name", p["name"].as_text()},
          {"varianten", p["varianten"].as_text()}, {"notiz", p["notiz"].as_text()},
          {"angelegt", p["angelegt"].as_text()},   {"geloescht", false}};
}

}  // namespace

bool bereit(db::Connection& conn) { return conn.table_exists("personen_verbund_zustand"); }

namespace {

// uebertrage holds a journal::Stumm while it applies a received state, so a change that came from
// elsewhere is not recorded again as a local one.
bool aufzeichnen(db::Connection& conn) { return bereit(conn) && !journal::ist_stumm(); }

// A missing row and a row without global_id both throw, so callers can use the identity without
// checking it.
db::Zeile person_zeile(db::Connection& conn, std::int64_t person_id) {
  auto p = conn.query_one("SELECT * FROM personen WHERE id = ?", {person_id});
  if (!p || !p->has("global_id") || (*p)["global_id"].is_null()) throw Personenkonflikt("Personenidentität fehlt");
  return *p;
}

std::optional<std::string> sha_von(db::Connection& conn, std::int64_t document_id) {
  return conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {document_id}).opt_text();
}

}  // namespace

// Reads the row as it stands, so it belongs after the change to personen.
void person_schreiben(db::Connection& conn, std::int64_t person_id) {
  if (!aufzeichnen(conn)) return;
  const auto p = person_zeile(conn, person_id);
  schreiben(conn, "person", p["global_id"].as_text(), person_daten(p));
}

// Records the choice only; the vorgabe column is not touched here. Without a person the state says
// explicitly that there is no default.
void vorgabe_schreiben(db::Connection& conn, std::optional<std::int64_t> person_id) {
  if (!aufzeichnen(conn)) return;
  Json daten = Json{{"person", nullptr}};
  if (person_id) daten["person"] = person_daten(person_zeile(conn, *person_id));
  schreiben(conn, "person_vorgabe", "vorgabe", daten);
}

// Must run while the row still exists, because the final state is built from it; afterwards
// person_zeile would throw.
void loeschung_schreiben(db::Connection& conn, std::int64_t person_id) {
  if (!aufzeichnen(conn)) return;
  const auto p = person_zeile(conn, person_id);
  Json daten = person_daten(p);
  daten["geloescht"] = true;
  schreiben(conn, "person", p["global_id"].as_text(), daten);
}

// A head that assigns nobody also counts as decided, so only its existence is queried.
bool entschieden(db::Connection& conn, std::int64_t document_id) {
  if (!bereit(conn)) return false;
  auto sha = sha_von(conn, document_id);
  if (!sha) return false;
  return conn.query_one("SELECT 1 FROM personen_verbund_zustand WHERE art = 'person_beleg' AND schluessel = ?", {*sha})
      .has_value();
}

// Writes the person recorded in the document's head back into its extractions row. Without a head,
// or with one that has no "person" entry, the row stays as it is.
void bewahren(db::Connection& conn, std::int64_t document_id) {
  if (!bereit(conn)) return;
  auto sha = sha_von(conn, document_id);
  if (!sha) return;
  const auto k = kopf(conn, "person_beleg", *sha);
  if (!k) return;
  db::Wert person;
  const auto daten = kopf_daten(k);
  // heads of the schema step before versions named the person by its id alone
  const Json& genannt = daten.is_object() ? daten : *k;
  if (!genannt.is_object() || !genannt.contains("person")) return;
  const auto& p = genannt["person"];
  std::optional<std::string> gid;
  if (p.is_string()) gid = p.get<std::string>();
  // Newer heads hold the whole person object, older ones just the id text; both end up in gid. If
  // neither fits, the update writes the default-constructed value.
  if (p.is_object() && p.contains("global_id") && p["global_id"].is_string()) gid = p["global_id"].get<std::string>();
  if (gid) person = conn.scalar("SELECT id FROM personen WHERE global_id = ?", {*gid});
  conn.execute("UPDATE extractions SET person_id = ? WHERE document_id = ?", {person, document_id});
}

// Asks bereit rather than aufzeichnen, because the local head has to be written even while the
// journal is muted. The extractions row itself is not changed here.
void zuordnung_schreiben(db::Connection& conn, std::int64_t document_id, std::optional<std::int64_t> person_id,
                         const std::string& quelle) {
  if (!bereit(conn)) return;
  auto sha = sha_von(conn, document_id);
  if (!sha) throw Personenkonflikt("Beleg fehlt");
  // An automatic run that finds nobody leaves an undecided document undecided. If a head exists,
  // the same result is recorded as its successor.
  if (quelle == "auto" && !person_id && !entschieden(conn, document_id)) return;
  Json daten = Json{{"person", nullptr}, {"quelle", quelle}};
  if (person_id) daten["person"] = person_daten(person_zeile(conn, *person_id));
  // Muted by the finance action around it: that action carries the change;
  // the local head still says the document is decided.
  schreiben(conn, "person_beleg", *sha, daten, !journal::ist_stumm());
}

// ---- identities ---------------------------------------------------------------

bool kanonisch(const std::string& k) {
  // The form that both neue_version and the SQL in migration aim for: 16 bytes as 32 lowercase hex
  // digits. Uppercase letters and dashes are refused.
  return k.size() == 32 && std::all_of(k.begin(), k.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Throws for a missing person, a missing identity and a malformed one, so a returned value always
// passes kanonisch.
std::string kennung(db::Connection& conn, std::int64_t person_id) {
  auto p = conn.query_one("SELECT global_id FROM personen WHERE id = ?", {person_id});
  if (!p) throw Personenkonflikt("Person fehlt");
  if ((*p)[0].is_null()) throw Personenkonflikt("Personenidentität fehlt");
  const auto gid = (*p)[0].as_text();
  if (!kanonisch(gid)) throw Personenkonflikt("Keine kanonische Personenidentität");
  return gid;
}

// An unknown identity gives no value, but a malformed one throws. anwenden relies on this to
// refuse a person state with a malformed key.
std::optional<std::int64_t> lokal(db::Connection& conn, const std::string& global_id) {
  if (!kanonisch(global_id)) throw Personenkonflikt("Keine kanonische Personenidentität");
  auto z = conn.query_one("SELECT id FROM personen WHERE global_id = ?", {global_id});
  if (!z) return std::nullopt;
  return (*z)[0].as_int();
}

// Goes by the head, not by the row: a missing row may just mean that the person's state has not
// arrived yet.
bool geloescht(db::Connection& conn, const std::string& global_id) {
  if (!bereit(conn)) return false;
  const auto d = kopf_daten(kopf(conn, "person", global_id));
  return d.is_object() && d.contains("geloescht") && d["geloescht"] == true;
}

// The deletion is tested first; since its row is gone, a deleted person would otherwise be
// reported as merely missing.
std::int64_t pruefe_person(db::Connection& conn, const std::string& global_id) {
  if (geloescht(conn, global_id)) throw Personenkonflikt("Person ist gelöscht");
  auto id = lokal(conn, global_id);
  if (!id) throw Personenkonflikt("Person fehlt");
  return *id;
}

// ---- receiving ------------------------------------------------------------------

namespace {

bool ist_text(const Json& d, const char* k) { return d.contains(k) && d[k].is_string(); }

// Looks at the first and last character only; empty text passes, which an empty notiz needs.
bool ohne_rand(const std::string& s) {
  return s.empty() || (s.front() != ' ' && s.back() != ' ' && s.front() != '\t' && s.back() != '\t' &&
                       s.front() != '\n' && s.back() != '\n');
}

// Joins the words of each line with single spaces and drops empty lines: "  Anna   M. \n\n Anni"
// becomes "Anna M.\nAnni". pruefe_daten compares the result with its input, so it serves as a test
// and received text is not rewritten.
std::string varianten_norm(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  // After the last line e is text.size(), so start ends up one past it and the loop stops. Empty
  // text takes one pass and gives an empty result.
  while (start <= text.size()) {
    auto e = text.find('\n', start);
    if (e == std::string::npos) e = text.size();
    std::string zeile;
    for (const auto& w : util::split_whitespace(std::string_view(text).substr(start, e - start))) {
      if (!zeile.empty()) zeile += ' ';
      zeile += w;
    }
    if (!zeile.empty()) {
      if (!out.empty()) out += '\n';
      out += zeile;
    }
    start = e + 1;
  }
  return out;
}

// Person data in the form every device writes; anything else is refused.
void pruefe_daten(const Json& d) {
  if (!d.is_object()) throw Personenkonflikt("Keine kanonischen Personendaten");
  if (!d.contains("geloescht") || !d["geloescht"].is_boolean()) throw Personenkonflikt("Kein Löschzustand");
  bool gut = ist_text(d, "global_id") && kanonisch(d["global_id"].get<std::string>()) && ist_text(d, "name") &&
             ist_text(d, "varianten") && ist_text(d, "notiz") && ist_text(d, "angelegt");
  // The values are read only once all of them are known to be text, since get would otherwise
  // throw a JSON error instead of a Personenkonflikt.
  if (gut) {
    const auto name = d["name"].get<std::string>(), notiz = d["notiz"].get<std::string>(),
               varianten = d["varianten"].get<std::string>();
    // Lengths count code points, not bytes, so a name of 120 umlauts still fits although it takes
    // 240 bytes in UTF-8.
    gut = !name.empty() && util::codepoint_length(name) <= 120 && ohne_rand(name) &&
          name.find("  ") == std::string::npos && varianten == varianten_norm(varianten) && ohne_rand(notiz) &&
          util::codepoint_length(notiz) <= 200;
  }
  if (!gut) throw Personenkonflikt("Keine kanonischen Personendaten");
}

// A person named inside a default or an assignment: the local row, or
// nobody when it is deleted here; one whose own state has not arrived waits.
std::optional<std::int64_t> aufloesen(db::Connection& conn, const Json& daten) {
  pruefe_daten(daten);
  if (daten["geloescht"] == true) throw Personenkonflikt("Gelöschte Person in einer Zuordnung");
  const auto gid = daten["global_id"].get<std::string>();
  // Must come before lokal: a deleted person has no row and would be taken for one whose state is
  // still to arrive.
  if (geloescht(conn, gid)) return std::nullopt;
  auto id = lokal(conn, gid);
  if (!id) throw Personenkonflikt("Personenereignis fehlt");
  return id;
}

// Checks the envelope, then whether the state is already settled, then whether it follows the
// local head, and only then changes tables. False means there was nothing to do; a refusal throws,
// and uebertrage undoes what was done up to then.
bool anwenden(db::Connection& conn, const std::string& art, const std::string& schluessel, const Json& z) {
  if (!z.is_object() || std::find(std::begin(ARTEN), std::end(ARTEN), art) == std::end(ARTEN) ||
      !z.contains("format") || !z["format"].is_number_integer() || z["format"].get<std::int64_t>() != 1)
    throw Personenkonflikt("Unbekanntes Personenformat");
  if (!ist_text(z, "version") || !kanonisch(z["version"].get<std::string>()))
    throw Personenkonflikt("Keine kanonische Personenidentität");
  // A missing basis is treated like null, the mark of a first state.
  const Json basis = z.contains("basis") ? z["basis"] : Json(nullptr);
  if (!basis.is_null() && !(basis.is_string() && kanonisch(basis.get<std::string>())))
    throw Personenkonflikt("Keine kanonische Personenidentität");
  if (!z.contains("daten") || !z["daten"].is_object()) throw Personenkonflikt("Keine Personendaten");
  const Json& daten = z["daten"];
  const auto version = z["version"].get<std::string>();

  if (art == "person" && geloescht(conn, schluessel)) return false;  // a deleted person stays deleted
  // A state delivered twice ends here. Versions written on this device are in the table as well,
  // so its own states coming back are also recognised.
  if (conn.query_one("SELECT 1 FROM personen_verbund_version WHERE art = ? AND schluessel = ? AND version = ?",
                     {art, schluessel, version}))
    return false;
  const auto k = kopf(conn, art, schluessel);
  // Allows the deletion of a person this device has never seen, although its basis is unknown
  // here. The stored head then makes geloescht true, so earlier states of that person arriving
  // later are ignored.
  const bool ohne_herkunft = art == "person" && !k && daten.contains("geloescht") && daten["geloescht"] == true &&
                             kanonisch(schluessel) && !lokal(conn, schluessel);
  // With local head A, a state with basis A is its successor and passes. If the head has meanwhile
  // moved on to B, basis A means two independent decisions and is refused. Without a head, basis
  // must be null unless ohne_herkunft holds. A head without a version compares as null.
  if ((k && basis != kopf_version(k)) || (!k && !basis.is_null() && !ohne_herkunft))
    throw Personenkonflikt("Unabhängige Personenentscheidung");

  if (art == "person") {
    pruefe_daten(daten);
    if (daten["global_id"].get<std::string>() != schluessel) throw Personenkonflikt("Abweichende Identität");
    const auto id = lokal(conn, schluessel);
    if (daten["geloescht"] == true) {
      if (id) {
        // The table is looked up first because the count would fail in a database without it; the
        // same goes for the column in konten.
        if (conn.table_exists("auslagen") &&
            conn.scalar("SELECT COUNT(*) FROM auslagen WHERE person_id = ?", {*id}).as_int() > 0)
          throw Personenkonflikt("Diese Person hat noch Auslagen.");
        if (conn.column_exists("konten", "person_id") &&
            conn.scalar("SELECT COUNT(*) FROM konten WHERE person_id = ?", {*id}).as_int() > 0)
          throw Personenkonflikt("Dieser Person ist noch ein Konto zugeordnet.");
        // Documents are detached before the row goes, so no extraction keeps pointing to a person
        // that no longer exists.
        conn.execute("UPDATE extractions SET person_id = NULL WHERE person_id = ?", {*id});
        conn.execute("DELETE FROM personen WHERE id = ?", {*id});
      }
    } else if (id) {
      // angelegt and global_id are left alone; the trigger from migration would abort a change of
      // the identity.
      conn.execute("UPDATE personen SET name = ?, varianten = ?, notiz = ? WHERE id = ?",
                   {daten["name"].get<std::string>(), daten["varianten"].get<std::string>(),
                    daten["notiz"].get<std::string>(), *id});
    } else {
      // The received identity is inserted with the row; otherwise the trigger person_global_neu
      // would assign a random one and later states would not find this person.
      conn.execute("INSERT INTO personen (global_id, name, varianten, notiz, angelegt) VALUES (?, ?, ?, ?, ?)",
                   {schluessel, daten["name"].get<std::string>(), daten["varianten"].get<std::string>(),
                    daten["notiz"].get<std::string>(), daten["angelegt"].get<std::string>()});
    }
  } else if (art == "person_vorgabe") {
    if (schluessel != "vorgabe") throw Personenkonflikt("Abweichende Vorgabenidentität");
    const Json p = daten.contains("person") ? daten["person"] : Json(nullptr);
    // aufloesen gives nobody for a person deleted here, so the default is then cleared and not set
    // again.
    const auto id = p.is_null() ? std::nullopt : aufloesen(conn, p);
    // Clearing first keeps the flag on one person at most.
    conn.execute("UPDATE personen SET vorgabe = 0 WHERE vorgabe != 0");
    if (id) conn.execute("UPDATE personen SET vorgabe = 1 WHERE id = ?", {*id});
  } else {
    const auto quelle = ist_text(daten, "quelle") ? daten["quelle"].get<std::string>() : "";
    if (quelle != "hand" && quelle != "auto" && quelle != "bestand")
      throw Personenkonflikt("Unbekannte Zuordnungsquelle");
    // Only a live original that has an extraction can take an assignment; deleted documents and
    // duplicates do not count.
    auto dok = conn.query_one(
        "SELECT e.person_id FROM documents d JOIN extractions e ON e.document_id = d.id WHERE d.sha256 = ? AND "
        "d.deleted_at IS NULL AND d.duplicate_of IS NULL",
        {schluessel});
    if (!dok) throw Personenkonflikt("Beleg oder Extraktion fehlt");
    const Json p = daten.contains("person") ? daten["person"] : Json(nullptr);
    const auto id = p.is_null() ? std::nullopt : aufloesen(conn, p);
    // Applies to the first recorded state of a document that already has a person locally. If the
    // row says person 4 and the state means person 7 or nobody, it is refused; the same person, or
    // an empty row, passes.
    if (!k && !(*dok)[0].is_null() && (!id || (*dok)[0].as_int() != *id))
      throw Personenkonflikt("Unabhängige alte Belegzuordnung");
    conn.execute("UPDATE extractions SET person_id = ? WHERE document_id = (SELECT id FROM documents WHERE sha256 = ? "
                 "AND deleted_at IS NULL AND duplicate_of IS NULL)",
                 {db::Wert(id), schluessel});
  }
  // The state is stored exactly as received, even where aufloesen turned its person into nobody.
  // Its version thus becomes the basis of the next local change.
  kopf_setzen(conn, art, schluessel, z);
  return true;
}

}  // namespace

// No value means the tables are missing or the state was refused. Otherwise the second part tells
// whether it was applied (true) or needed no change (false); the first is a JSON null in both
// cases.
std::optional<std::pair<Json, bool>> uebertrage(db::Connection& conn, const std::string& art,
                                                const std::string& schluessel, const Json& wert) {
  if (!bereit(conn)) return std::nullopt;
  // Inside a caller's transaction, commit and rollback stay with the caller; only a transaction
  // begun here is ended here.
  const bool eigene = !conn.in_transaction();
  if (eigene)
    conn.begin(true);
  else
    conn.execute("UPDATE personen_verbund_zustand SET art = art WHERE 0");  // holds the write lock
  std::optional<std::pair<Json, bool>> ergebnis;
  try {
    // A refusal takes back just the changes of this one state and leaves the caller's earlier work
    // in place.
    db::Savepoint sp(conn, "personen_empfang");
    journal::Stumm stumm;
    try {
      const bool geaendert = anwenden(conn, art, schluessel, wert);
      sp.release();
      ergebnis = std::make_pair(Json(nullptr), geaendert);
    } catch (const Personenkonflikt&) {
      sp.rollback();
    } catch (const Json::exception&) {
      sp.rollback();
    } catch (const db::DbFehler& e) {
      // A constraint violation, such as a value that must be unique, counts as a refusal of this
      // state. Other database errors go on to the caller.
      if (!e.constraint()) throw;
      sp.rollback();
    }
  } catch (...) {
    if (eigene) conn.rollback();
    throw;
  }
  // Reached after a refusal too: the savepoint has been rolled back by then, and the commit just
  // ends the transaction.
  if (eigene) conn.commit();
  return ergebnis;
}

// The existence of personen_verbund_zustand marks the step as done, so a second call returns at
// once.
void migration(db::Connection& conn) {
  if (bereit(conn)) return;
  if (!conn.column_exists("personen", "global_id")) conn.execute("ALTER TABLE personen ADD COLUMN global_id TEXT");
  // The unique index can come before the identities are filled in, since SQLite lets NULL repeat
  // in it. person_global_fest stops changes to a set identity only, so person_global_neu and the
  // UPDATE below can still fill empty ones.
  db::skript(conn, R"SQL(
CREATE UNIQUE INDEX IF NOT EXISTS idx_personen_global ON personen(global_id);
CREATE TABLE IF NOT EXISTS personen_verbund_zustand (
  art TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (art, schluessel)
);
CREATE TABLE IF NOT EXISTS personen_verbund_version (
  art TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  version TEXT NOT NULL,
  PRIMARY KEY (art, schluessel, version)
);
CREATE TRIGGER IF NOT EXISTS person_global_neu AFTER INSERT ON personen WHEN NEW.global_id IS NULL
BEGIN
  UPDATE personen SET global_id = lower(hex(randomblob(16))) WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS person_global_fest BEFORE UPDATE OF global_id ON personen
WHEN OLD.global_id IS NOT NULL AND NEW.global_id IS NOT OLD.global_id
BEGIN
  SELECT RAISE(ABORT, 'Personenidentität ist unveränderlich');
END;
)SQL");
  conn.execute("UPDATE personen SET global_id = lower(hex(randomblob(16))) WHERE global_id IS NULL");
  // Persons are recorded before the default and the assignments that name them, because aufloesen
  // refuses a reference to a person whose own state has not arrived.
  for (const auto& p : conn.query("SELECT * FROM personen ORDER BY id")) {
    schreiben(conn, "person", p["global_id"].as_text(), person_daten(p));
  }
  auto vorgaben = conn.query("SELECT * FROM personen WHERE vorgabe = 1");
  // With two defaults there is no telling which one is meant, so the migration stops instead of
  // choosing.
  if (vorgaben.size() > 1) throw Personenkonflikt("Mehrdeutige Personenvorgabe im Altbestand");
  if (vorgaben.size() == 1) schreiben(conn, "person_vorgabe", "vorgabe", Json{{"person", person_daten(vorgaben[0])}});
  // sha256 is the first column and read by position; the columns of p follow under their own
  // names, so person_daten can take the joined row directly.
  for (const auto& z : conn.query(
           "SELECT d.sha256, p.* FROM extractions e JOIN documents d ON d.id = e.document_id "
           "JOIN personen p ON p.id = e.person_id ORDER BY d.id")) {
    schreiben(conn, "person_beleg", z[0].as_text(), Json{{"person", person_daten(z)}, {"quelle", "bestand"}});
  }
}

}  // namespace fendrel::personen_verbund
