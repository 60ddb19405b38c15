/*
 * Keeps the list of persons and assigns documents to them by the names in their extractions.
 * erkenne compares supplier or customer with each person's names and may fall back to the default
 * person; zuordnen and nachtragen use it and store the outcome through setzen. Changes run in a
 * Personentransaktion, which nests, so loeschen can call setzen and vorgabe_auf and still succeed
 * or fail as a whole. They are also passed to personen_verbund, whose answer on decided documents
 * keeps automatic assignment from overriding them.
 */
#include "fendrel/intake/personen.hpp"

#include <algorithm>

#include "fendrel/db/connection.hpp"
#include "fendrel/federation/personen_verbund.hpp"
#include "fendrel/llm/beispiele.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::personen {

namespace {

// Joins an open transaction or opens an immediate one; works inside a
// savepoint and rolls back to it on failure.
class Personentransaktion {
 public:
  // eigene_ must be read before begin, which would change the answer. Instances may nest although
  // the savepoint name is the same, because SQLite resolves a name to the innermost savepoint.
  explicit Personentransaktion(db::Connection& conn) : conn_(conn), eigene_(!conn.in_transaction()) {
    if (eigene_) conn_.begin(true);
    conn_.execute_script("SAVEPOINT personen");
  }
  // Without this call the destructor undoes the work, so early returns need it too. In a joined
  // transaction only the savepoint is released; the outer owner still decides on the commit.
  void fertig() {
    conn_.execute_script("RELEASE personen");
    if (eigene_) conn_.commit();
    fertig_ = true;
  }
  // ROLLBACK TO leaves the savepoint in place, hence the RELEASE after it. Exceptions are
  // swallowed because a throw from a destructor, above all during unwinding, would end the
  // program.
  ~Personentransaktion() {
    if (fertig_) return;
    try {
      conn_.execute_script("ROLLBACK TO personen; RELEASE personen");
      if (eigene_) conn_.rollback();
    } catch (...) {
    }
  }

 private:
  db::Connection& conn_;
  bool eigene_;
  bool fertig_ = false;
};

// Collapses runs of whitespace, line breaks included, to one space. Variants are stored one per
// line, so a break left inside one would split it in two when read.
std::string zeile_norm(std::string_view s) {
  std::string out;
  for (const auto& w : util::split_whitespace(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

Person aus_zeile(const db::Zeile& z) {
  Person p;
  p.id = z["id"].as_int();
  p.name = z["name"].as_text();
  const std::string v = z["varianten"].as_text();
  size_t start = 0;
  while (start <= v.size()) {
    size_t e = v.find('\n', start);
    if (e == std::string::npos) e = v.size();
    std::string zeile = util::strip(std::string_view(v).substr(start, e - start));
    if (!zeile.empty()) p.varianten.push_back(zeile);
    start = e + 1;
  }
  p.vorgabe = z["vorgabe"].as_int() != 0;
  p.notiz = z["notiz"].as_text();
  return p;
}

// Checks the cleaned name, which is also what gets stored. eigene_id lets a person keep its own
// name on an update; on creation it is empty and any hit is a duplicate.
std::string name_pruefen(db::Connection& conn, std::string_view roh, std::optional<std::int64_t> eigene_id) {
  const std::string name = zeile_norm(roh);
  if (name.empty()) throw PersonFehler("Die Person braucht einen Namen.");
  if (util::codepoint_length(name) > MAX_NAME) throw PersonFehler("Der Name ist zu lang, höchstens 120 Zeichen.");
  auto z = conn.query_one("SELECT id FROM personen WHERE name = ?", {name});
  if (z && (!eigene_id || (*z)["id"].as_int() != *eigene_id)) throw PersonFehler("„" + name + "“ gibt es schon.");
  return name;
}

// An overlong note is cut, whereas name_pruefen refuses an overlong name.
std::string notiz_norm(std::string_view s) { return util::truncate_cp(util::strip(s), MAX_NOTIZ); }

bool ist_ausgang(const std::string& t) { return t == "OUTGOING_INVOICE" || t == "outgoing_invoice"; }


}  // namespace

std::vector<std::string> Person::namen() const {
  std::vector<std::string> out{name};
  out.insert(out.end(), varianten.begin(), varianten.end());
  return out;
}

// The person's normalized name must occur inside the text, not the other way round. Names that
// normalize to nothing are skipped, as an empty string is found in any text.
bool passt(const Person& p, const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string t = llm::norm_name(*text);
  if (t.empty()) return false;
  for (const auto& n : p.namen()) {
    const std::string q = llm::norm_name(n);
    if (!q.empty() && t.find(q) != std::string::npos) return true;
  }
  return false;
}

std::string varianten_text(const std::vector<std::string>& zeilen) {
  std::string out;
  for (const auto& z : zeilen) {
    const std::string n = zeile_norm(z);
    if (n.empty()) continue;
    if (!out.empty()) out += '\n';
    out += n;
  }
  return out;
}

std::string varianten_text(std::string_view text) {
  std::vector<std::string> zeilen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t e = text.find('\n', start);
    if (e == std::string::npos) e = text.size();
    zeilen.emplace_back(text.substr(start, e - start));
    start = e + 1;
  }
  return varianten_text(zeilen);
}

// The default person comes first, so erkenne tries it before the others when several would match.
std::vector<Person> alle(db::Connection& conn) {
  std::vector<Person> out;
  if (!conn.table_exists("personen")) return out;
  // BINARY collation: plain character-code order
  for (const auto& z : conn.query("SELECT * FROM personen ORDER BY vorgabe DESC, name COLLATE BINARY"))
    out.push_back(aus_zeile(z));
  return out;
}

std::optional<Person> holen(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one("SELECT * FROM personen WHERE id = ?", {id});
  if (!z) return std::nullopt;
  return aus_zeile(*z);
}

std::optional<Person> vorgabe(db::Connection& conn) {
  for (auto& p : alle(conn))
    if (p.vorgabe) return p;
  return std::nullopt;
}

// The row starts without the default flag; vorgabe_auf then moves the flag, joining this
// transaction. If that fails, the new person is rolled back as well.
Person anlegen(db::Connection& conn, std::string_view name, const std::vector<std::string>& varianten,
               bool als_vorgabe, const std::string& notiz) {
  Personentransaktion tx(conn);
  const std::string n = name_pruefen(conn, name, std::nullopt);
  conn.execute("INSERT INTO personen (name, varianten, vorgabe, notiz) VALUES (?, ?, 0, ?)",
               {n, varianten_text(varianten), notiz_norm(notiz)});
  const std::int64_t id = conn.last_insert_rowid();
  personen_verbund::person_schreiben(conn, id);
  if (als_vorgabe) vorgabe_auf(conn, id);
  tx.fertig();
  return *holen(conn, id);
}

// nullopt keeps the stored value, while an empty varianten list or note clears it.
Person aendern(db::Connection& conn, std::int64_t id, const std::optional<std::string>& name,
               const std::optional<std::vector<std::string>>& varianten, const std::optional<std::string>& notiz) {
  Personentransaktion tx(conn);
  auto alt = holen(conn, id);
  if (!alt) throw PersonFehler("Diese Person gibt es nicht.");
  const std::string n = name ? name_pruefen(conn, *name, id) : alt->name;
  const std::string v = varianten ? varianten_text(*varianten) : varianten_text(alt->varianten);
  const std::string t = notiz_norm(notiz ? *notiz : alt->notiz);
  conn.execute("UPDATE personen SET name = ?, varianten = ?, notiz = ? WHERE id = ?", {n, v, t, id});
  personen_verbund::person_schreiben(conn, id);
  tx.fertig();
  return *holen(conn, id);
}

// The old default is cleared before the new one is set, so at most one person holds the flag.
// nullopt leaves nobody as default.
void vorgabe_auf(db::Connection& conn, std::optional<std::int64_t> id) {
  Personentransaktion tx(conn);
  if (id && !holen(conn, *id)) throw PersonFehler("Diese Person gibt es nicht.");
  conn.execute("UPDATE personen SET vorgabe = 0 WHERE vorgabe != 0");
  if (id) conn.execute("UPDATE personen SET vorgabe = 1 WHERE id = ?", {*id});
  personen_verbund::vorgabe_schreiben(conn, id);
  tx.fertig();
}

// Returns how many documents lost the person; 0 also stands for an unknown id. Rows in auslagen or
// konten that still name the person stop the deletion.
int loeschen(db::Connection& conn, std::int64_t id) {
  Personentransaktion tx(conn);
  auto p = holen(conn, id);
  if (!p) {
    tx.fertig();
    return 0;
  }
  if (conn.table_exists("auslagen") &&
      conn.scalar("SELECT COUNT(*) FROM auslagen WHERE person_id = ?", {id}).as_int() > 0)
    throw PersonFehler("Diese Person hat noch Auslagen.");
  if (conn.column_exists("konten", "person_id") &&
      conn.scalar("SELECT COUNT(*) FROM konten WHERE person_id = ?", {id}).as_int() > 0)
    throw PersonFehler("Dieser Person ist noch ein Konto zugeordnet.");
  std::vector<std::int64_t> docs;
  for (const auto& z : conn.query("SELECT document_id FROM extractions WHERE person_id = ?", {id}))
    docs.push_back(z[0].as_int());
  // The ids were gathered first because setzen changes the column that query filters on. VON_HAND
  // is needed: with AUTOMATISCH, setzen would skip decided documents and leave them pointing at
  // the deleted person.
  for (auto d : docs) setzen(conn, d, std::nullopt, VON_HAND);
  if (p->vorgabe) vorgabe_auf(conn, std::nullopt);
  personen_verbund::loeschung_schreiben(conn, id);
  conn.execute("DELETE FROM personen WHERE id = ?", {id});
  tx.fertig();
  return static_cast<int>(docs.size());
}

// An outgoing invoice is matched by supplier, any other type by customer; the first person that
// fits wins. Without a match, outgoing invoices get the default person. Others get it only if the
// customer is blank: a customer naming someone unknown yields nobody.
std::optional<Person> erkenne(const std::string& document_type, const std::optional<std::string>& supplier,
                              const std::optional<std::string>& customer, const std::vector<Person>& personen) {
  if (personen.empty()) return std::nullopt;
  std::optional<Person> standard;
  for (const auto& p : personen)
    if (p.vorgabe) {
      standard = p;
      break;
    }
  if (ist_ausgang(document_type)) {
    for (const auto& p : personen)
      if (passt(p, supplier)) return p;
    return standard;
  }
  for (const auto& p : personen)
    if (passt(p, customer)) return p;
  if (!customer || util::strip(*customer).empty()) return standard;
  return std::nullopt;
}

std::optional<Person> erkenne(db::Connection& conn, const std::string& document_type,
                              const std::optional<std::string>& supplier, const std::optional<std::string>& customer) {
  return erkenne(document_type, supplier, customer, alle(conn));
}

bool entschieden(db::Connection& conn, std::int64_t document_id) {
  return personen_verbund::entschieden(conn, document_id);
}

// An automatic call on a decided document ends quietly without a change. An empty person_id clears
// the assignment. The extraction row must exist, since the person is stored there.
void setzen(db::Connection& conn, std::int64_t document_id, std::optional<std::int64_t> person_id,
            const std::string& quelle) {
  if (quelle != VON_HAND && quelle != AUTOMATISCH) throw PersonFehler("Unbekannte Zuordnungsquelle.");
  Personentransaktion tx(conn);
  if (quelle == AUTOMATISCH && entschieden(conn, document_id)) {
    tx.fertig();
    return;
  }
  if (person_id && !holen(conn, *person_id)) throw PersonFehler("Diese Person gibt es nicht.");
  if (!conn.query_one("SELECT 1 FROM extractions WHERE document_id = ?", {document_id}))
    throw PersonFehler("Diese Datei hat noch keine Extraktion.");
  conn.execute("UPDATE extractions SET person_id = ? WHERE document_id = ?", {db::Wert(person_id), document_id});
  // an automatic assignment to nobody leaves an undecided document undecided
  personen_verbund::zuordnung_schreiben(conn, document_id, person_id, quelle);
  tx.fertig();
}

// A decided document returns its stored person, if any, without matching names. Otherwise the
// result is written even when nobody matched, which clears an earlier automatic assignment. A
// missing extraction returns early, as setzen would throw.
std::optional<Person> zuordnen(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one("SELECT document_type, supplier, customer, person_id FROM extractions WHERE document_id = ?",
                          {document_id});
  if (entschieden(conn, document_id)) {
    if (!z || (*z)["person_id"].is_null()) return std::nullopt;
    return holen(conn, (*z)["person_id"].as_int());
  }
  if (!z) return std::nullopt;
  auto p = erkenne(conn, (*z)["document_type"].as_text(), (*z)["supplier"].opt_text(), (*z)["customer"].opt_text());
  setzen(conn, document_id, p ? std::optional<std::int64_t>(p->id) : std::nullopt, AUTOMATISCH);
  return p;
}

// With nur_leere, only undecided documents without a person are filled, as AUTOMATISCH. Without
// it, all extractions are matched again and stored as VON_HAND, which also replaces earlier
// decisions. A document nobody matches keeps what it has. The count covers documents written, even
// if the person stayed the same.
int nachtragen(db::Connection& conn, bool nur_leere) {
  Personentransaktion tx(conn);
  const auto personen = alle(conn);
  if (personen.empty()) {
    tx.fertig();
    return 0;
  }
  int n = 0;
  const auto zeilen = conn.query(std::string("SELECT document_id, document_type, supplier, customer FROM extractions") +
                                 (nur_leere ? " WHERE person_id IS NULL" : "") + " ORDER BY document_id");
  for (const auto& z : zeilen) {
    const std::int64_t id = z["document_id"].as_int();
    if (nur_leere && entschieden(conn, id)) continue;
    auto p = erkenne(z["document_type"].as_text(), z["supplier"].opt_text(), z["customer"].opt_text(), personen);
    if (!p) continue;
    setzen(conn, id, p->id, nur_leere ? AUTOMATISCH : VON_HAND);
    ++n;
  }
  tx.fertig();
  return n;
}

// Trashed documents and duplicates are left out. Equal counts are ordered by name, which keeps the
// cut at limit predictable.
std::vector<std::pair<std::string, int>> ohne_zuordnung(db::Connection& conn, int limit) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& z : conn.query(
           "SELECT e.customer AS c, COUNT(*) AS n FROM extractions e JOIN documents d ON d.id = e.document_id "
           "WHERE d.deleted_at IS NULL AND d.duplicate_of IS NULL AND e.person_id IS NULL "
           "AND e.customer IS NOT NULL AND trim(e.customer) != '' "
           "GROUP BY e.customer ORDER BY n DESC, c COLLATE BINARY LIMIT ?",
           {limit}))
    out.emplace_back(z["c"].as_text(), static_cast<int>(z["n"].as_int()));
  return out;
}

// The empty key holds the documents without a person. A person with no counted document has no
// entry, so a caller must read a missing key as 0.
std::map<std::optional<std::int64_t>, int> zaehlen(db::Connection& conn) {
  std::map<std::optional<std::int64_t>, int> out;
  if (!conn.table_exists("personen")) return out;
  for (const auto& z : conn.query(
           "SELECT e.person_id, COUNT(*) FROM extractions e JOIN documents d ON d.id = e.document_id "
           "WHERE d.deleted_at IS NULL AND d.duplicate_of IS NULL GROUP BY e.person_id"))
    out[z[0].opt_int()] = static_cast<int>(z[1].as_int());
  return out;
}

}  // namespace fendrel::personen
