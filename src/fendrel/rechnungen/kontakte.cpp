/*
 * Turns typed or imported recipient data into rows of the table kontakte and back. Input for a
 * write passes through werte, which normalises and checks it before the transaction of that write
 * opens. Inside the transaction the row change and the call to verbund::kontakt_schreiben belong
 * together, so that neither stands without the other. aus_empfaenger and
 * aus_rechnungen_uebernehmen look a recipient up by name first and then write through anlegen and
 * aendern, so the same rules apply to them.
 */
#include "fendrel/rechnungen/kontakte.hpp"

#include "fendrel/core/i18n.hpp"
#include "fendrel/rechnungen/laender.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::rechnungen::kontakte {

using util::Json;

namespace {

// The column order is fixed: aus reads by position, with id at 0 and the ten fields after it in
// the order of FELDER.
constexpr const char* SPALTEN =
    "id, name, ansprechpartner, strasse, plz, ort, land, email, ust_id, notiz, leitweg_id";

// Expects a row selected with SPALTEN. The pointer table must keep that column order, because a
// swap would silently put one field's text into another.
Kontakt aus(const db::Zeile& z) {
  Kontakt k;
  k.id = z[0].as_int();
  std::string* felder[] = {&k.name, &k.ansprechpartner, &k.strasse, &k.plz,   &k.ort,
                           &k.land, &k.email,           &k.ust_id,  &k.notiz, &k.leitweg_id};
  for (int i = 0; i < 10; ++i) *felder[i] = z[i + 1].as_text();
  return k;
}

std::string gibt_es_schon() { return i18n::gettext("Diesen Kontakt gibt es schon."); }
std::string gibt_es_nicht() { return i18n::gettext("Diesen Kontakt gibt es nicht."); }

// The values come in the order of FELDER, which the column lists of the INSERT and the UPDATE
// repeat. All ten keys must be present as strings, as werte leaves them.
std::vector<db::Wert> parameter(const Json& w) {
  std::vector<db::Wert> p;
  for (auto f : FELDER) p.emplace_back(w[std::string(f)].get<std::string>());
  return p;
}

// The state of the contact before a change, or nothing while the federation is not ready. Callers
// must fetch it before they touch the row.
std::optional<Json> basis_von(db::Connection& conn, std::int64_t id) {
  if (!verbund::bereit(conn)) return std::nullopt;
  return verbund::kontakt(conn, id);
}

// Accepts JSON that is not text: null becomes empty, and a postcode sent as the number 12345
// becomes "12345".
std::string text_von(const Json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  return util::dumps(j);
}

// Writes all ten fields of an existing contact under the write lock.
Kontakt schreiben(db::Connection& conn, std::int64_t id, const Json& w) {
  return db::in_transaktion(conn, [&] {
    // Changes no value, but takes the write lock before the basis is read, so no other connection
    // can alter the row in between. SQLite counts matched rows even when their values stay the
    // same, so zero changes means the id does not exist.
    conn.execute("UPDATE kontakte SET name = name WHERE id = ?", {id});
    if (conn.changes() == 0) throw KontaktFehler(gibt_es_nicht());
    const auto basis = basis_von(conn, id);
    auto p = parameter(w);
    p.emplace_back(util::lokale_zeit("%Y-%m-%d %H:%M:%S"));
    p.emplace_back(id);
    conn.execute("UPDATE kontakte SET name = ?, ansprechpartner = ?, strasse = ?, plz = ?, ort = ?, land = ?, "
                 "email = ?, ust_id = ?, notiz = ?, leitweg_id = ?, geaendert = ? WHERE id = ?",
                 p);
    // Runs after the UPDATE, with the basis read before it; the last argument is true only when
    // loeschen calls.
    verbund::kontakt_schreiben(conn, id, basis, false);
    auto k = holen(conn, id);
    if (!k) throw KontaktFehler(gibt_es_nicht());
    return *k;
  });
}

}  // namespace

Json Kontakt::als_dict() const {
  return {{"id", id},       {"name", name},   {"ansprechpartner", ansprechpartner},
          {"strasse", strasse}, {"plz", plz}, {"ort", ort},
          {"land", land},   {"email", email}, {"ust_id", ust_id},
          {"notiz", notiz}, {"leitweg_id", leitweg_id}};
}

// Missing keys become empty text, so the result has all ten fields whatever came in. Each value is
// trimmed first and then cut to 200 code points, which never splits a UTF-8 character.
Json werte(const Json& eingabe) {
  Json w = Json::object();
  for (auto f : FELDER) {
    const std::string key(f);
    std::string wert = eingabe.is_object() && eingabe.contains(key) ? text_von(eingabe[key]) : "";
    w[key] = util::truncate_cp(util::strip(wert), 200);
  }
  // Replaces the entry by its code; an empty one becomes DE. The country error is translated into
  // a KontaktFehler, so callers handle one kind of refusal.
  try {
    const std::string land = w["land"].get<std::string>();
    w["land"] = laender::normalisieren(land.empty() ? std::nullopt : std::optional<std::string_view>(land));
  } catch (const laender::LandUnbekannt&) {
    throw KontaktFehler(i18n::gettext("Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY."));
  }
  if (w["name"].get<std::string>().empty()) throw KontaktFehler(i18n::gettext("Ein Kontakt braucht einen Namen."));
  if (auto fehler = laender::ust_id_fehler(w["ust_id"].get<std::string>()); !fehler.empty()) throw KontaktFehler(fehler);
  return w;
}

std::vector<Kontakt> alle(db::Connection& conn, std::string_view suche) {
  const std::string t = util::strip(suche);
  std::vector<Kontakt> out;
  std::string sql = std::string("SELECT ") + SPALTEN + " FROM kontakte";
  std::vector<db::Wert> p;
  if (!t.empty()) {
    // instr on lower() keeps the text literal: no LIKE wildcards from the search
    sql += " WHERE instr(lower(name), lower(?)) > 0 OR instr(lower(ort), lower(?)) > 0 OR "
           "instr(lower(ansprechpartner), lower(?)) > 0";
    p = {t, t, t};
  }
  // The id settles the order of names that NOCASE treats as equal.
  sql += " ORDER BY name COLLATE NOCASE, id";
  for (const auto& z : conn.query(sql, p)) out.push_back(aus(z));
  return out;
}

std::optional<Kontakt> holen(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one(std::string("SELECT ") + SPALTEN + " FROM kontakte WHERE id = ?", {id});
  if (!z) return std::nullopt;
  return aus(*z);
}

std::optional<Kontakt> finden(db::Connection& conn, std::string_view name) {
  auto z = conn.query_one(std::string("SELECT ") + SPALTEN + " FROM kontakte WHERE name = ? COLLATE NOCASE",
                          {util::strip(name)});
  if (!z) return std::nullopt;
  return aus(*z);
}

// The name is looked up inside the transaction that inserts it, and a hit refuses the whole entry.
Kontakt anlegen(db::Connection& conn, const Json& eingabe) {
  const Json w = werte(eingabe);
  return db::in_transaktion(conn, [&] {
    if (finden(conn, w["name"].get<std::string>())) throw KontaktFehler(gibt_es_schon());
    conn.execute("INSERT INTO kontakte (name, ansprechpartner, strasse, plz, ort, land, email, ust_id, notiz, "
                 "leitweg_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 parameter(w));
    // Must be read directly after the INSERT, since a further insert on this connection would
    // replace the value.
    const std::int64_t id = conn.last_insert_rowid();
    verbund::kontakt_schreiben(conn, id, std::nullopt, false);
    return *holen(conn, id);
  });
}

// A hit with the same id is the contact itself, so changing only the case of its name is allowed.
Kontakt aendern(db::Connection& conn, std::int64_t id, const Json& eingabe) {
  const Json w = werte(eingabe);
  auto gleich = finden(conn, w["name"].get<std::string>());
  if (gleich && gleich->id != id) throw KontaktFehler(gibt_es_schon());
  return schreiben(conn, id, w);
}

// An unknown id is no error: the transaction ends without a change. The basis is read and handed
// over while the row still exists, and the DELETE comes last.
void loeschen(db::Connection& conn, std::int64_t id) {
  db::in_transaktion(conn, [&] {
    conn.execute("UPDATE kontakte SET name = name WHERE id = ?", {id});
    if (conn.changes() == 0) return;
    const auto basis = basis_von(conn, id);
    verbund::kontakt_schreiben(conn, id, basis, true);
    conn.execute("DELETE FROM kontakte WHERE id = ?", {id});
  });
}

// Empty or missing fields of the recipient neither count as a difference nor erase stored text.
// Without aktualisieren a difference is only reported and nothing is written.
Json aus_empfaenger(db::Connection& conn, const Json& empfaenger, bool aktualisieren) {
  const std::string name = util::strip(empfaenger.contains("name") ? text_von(empfaenger["name"]) : "");
  if (name.empty()) throw KontaktFehler(i18n::gettext("Ein Kontakt braucht einen Namen."));
  auto k = finden(conn, name);
  if (!k) return {{"lage", "neu"}, {"id", anlegen(conn, empfaenger).id}};
  const Json gespeichert = k->als_dict();
  bool abweichend = false;
  Json neu = gespeichert;
  neu.erase("id");
  for (auto f : FELDER) {
    const std::string key(f);
    if (!empfaenger.contains(key)) continue;
    const std::string wert = util::strip(text_von(empfaenger[key]));
    if (wert.empty()) continue;
    // The name was matched ignoring ASCII case and the note is private to the address book, so
    // neither makes a difference alone: "acme" against a stored "ACME" is gleich. When another
    // field differs and the update is wanted, both are taken over too.
    if (key != "name" && key != "notiz" && wert != gespeichert[key].get<std::string>()) abweichend = true;
    neu[key] = wert;
  }
  if (!abweichend) return {{"lage", "gleich"}, {"id", k->id}};
  if (!aktualisieren) return {{"lage", "abweichend"}, {"id", k->id}};
  return {{"lage", "aktualisiert"}, {"id", aendern(conn, k->id, neu).id}};
}

// Goes through the invoices from the lowest id up, so the first one naming a recipient supplies
// the contact's data.
int aus_rechnungen_uebernehmen(db::Connection& conn) {
  int neu = 0;
  for (const auto& z :
       conn.query("SELECT stand FROM rechnungen WHERE stand IS NOT NULL AND art = 'rechnung' ORDER BY id")) {
    const auto e = stand::auftauen(z[0].as_text()).felder().empfaenger;
    // Looked up anew in each round, so a recipient created from an earlier invoice is found here
    // and not created twice.
    if (util::strip(e.name).empty() || finden(conn, e.name)) continue;
    anlegen(conn, {{"name", e.name}, {"strasse", e.strasse}, {"plz", e.plz}, {"ort", e.ort}, {"land", e.land},
                   {"email", e.email}, {"ust_id", e.ust_id}, {"ansprechpartner", e.ansprechpartner},
                   {"leitweg_id", e.leitweg_id}});
    ++neu;
  }
  return neu;
}

}  // namespace fendrel::rechnungen::kontakte
