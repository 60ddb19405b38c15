/*
 * Settles which review reasons of a document still need a person, by comparing a stored hash with
 * a fresh one taken over the fields the reason depends on. A static table maps a reason to its
 * fields and kind; daten collects the document's current values, and stand picks the fields and
 * hashes them. bestaetigen writes these hashes, entscheiden and verfallen delete the rows that no
 * longer match, and bestaetigungen only reports them. als_geprueft confirms first and sets the
 * status second, because the filter it hands to the status setter has to find the new rows.
 */
#include "fendrel/intake/pruefstand.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "fendrel/db/repository.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::pruefstand {

using db::Connection;
using db::Wert;
using util::Json;

namespace {

// The names have to be keys that daten delivers: one it does not deliver is hashed as null and
// never notices a change. Adding or removing a name alters the hashed JSON, so every confirmation
// stored for a reason that uses the list stops matching.
const std::vector<std::string>& BETRAEGE() {
  static const std::vector<std::string> f = {"net_amount_cents", "vat_amount_cents", "gross_amount_cents",
                                             "vat_rate",         "currency",         "document_date",
                                             "payment_due_date", "document_type",    "steueranteile",
                                             "positionen"};
  return f;
}
const std::vector<std::string>& TEXT() {
  static const std::vector<std::string> f = {"ocr_text", "sha256"};
  return f;
}
const std::vector<std::string>& TYP() {
  static const std::vector<std::string> f = {"document_type", "kategorie", "status_marker", "ocr_text"};
  return f;
}
// Works on a copy of BETRAEGE, so the shared list stays as it is. An unknown reason uses this
// widest list, and a change to one of these fields is enough to reopen it.
const std::vector<std::string>& ALLES() {
  static const std::vector<std::string> f = [] {
    auto v = BETRAEGE();
    for (const char* x : {"invoice_number", "iban", "supplier", "customer", "kategorie", "status_marker",
                          "duplicate_of", "ocr_text", "sha256"})
      v.emplace_back(x);
    return v;
  }();
  return f;
}

// art points at one of the string constants of the header and is not owned here.
struct Regel {
  std::vector<std::string> felder;
  const char* art;
};

// Keys ending in "_" stand for every reason that begins with them.
const std::map<std::string, Regel>& REGELN() {
  // Built on first use and not changed afterwards, which is why regel may hand out references into
  // it.
  static const std::map<std::string, Regel> r = [] {
    std::map<std::string, Regel> m;
    m["validation_warning"] = {BETRAEGE(), NEU_BEWERTET};
    m["verification_failed"] = {{"gross_amount_cents", "invoice_number", "iban", "ocr_text"}, NEU_BEWERTET};
    m["bon_oder_rechnung"] = {TYP(), NEU_BEWERTET};
    m["iban_pruefziffer"] = {{"iban"}, NEU_BEWERTET};
    for (const char* g : {"low_confidence", "kategorie_gewechselt", "einordnung_unklar", "moeglicher_beleg_unlesbar",
                          "widerspruch_modell_text", "zu_wenig_zahlen", "status_marker"})
      m[g] = {TYP(), MENSCH};
    m["probable_duplicate"] = {{"duplicate_of", "sha256"}, MENSCH};
    m["iban_geaendert"] = {{"iban", "supplier"}, MENSCH};
    m["richtung_"] = {{"supplier", "customer", "document_type"}, MENSCH};
    for (const char* g : {"truncated", "nicht_lesbar", "pdf_passwort", "datei_leer", "datei_defekt",
                          "format_unbekannt", "ocr_zeit", "llm_invalid_output"})
      m[g] = {TEXT(), TECHNISCH};
    return m;
  }();
  return r;
}

// The exact code wins, then a prefix, then the catch-all. "richtung_nur_bank" has no entry of its
// own but begins with "richtung_", so it gets that rule; "status_marker_x" gets the catch-all,
// since "status_marker" does not end in an underscore.
const Regel& regel(const std::string& grund) {
  static const Regel sonst{ALLES(), TECHNISCH};
  const auto& r = REGELN();
  if (auto it = r.find(grund); it != r.end()) return it->second;
  // The map is walked in sorted order, so of two prefixes that both fit the shorter would win:
  // "a_" comes before "a_b_".
  for (const auto& [schluessel, eintrag] : r) {
    if (!schluessel.empty() && schluessel.back() == '_' && grund.rfind(schluessel, 0) == 0) return eintrag;
  }
  return sonst;
}

// Keeps the database type, which matters for the hash: the integer 19 becomes 19 and the text 19
// becomes "19", and the two give different fingerprints.
Json als_json(const Wert& w) {
  switch (w.art()) {
    case Wert::Art::null:
      return nullptr;
    case Wert::Art::integer:
      return w.as_int();
    case Wert::Art::real:
      return w.as_double();
    default:
      return w.as_text();
  }
}

bool tabelle_da(Connection& conn) { return conn.table_exists("pruefbestaetigungen"); }

std::map<std::string, std::string> gespeichert(Connection& conn, std::int64_t id) {
  std::map<std::string, std::string> out;
  for (const auto& z : conn.query("SELECT grund, stand FROM pruefbestaetigungen WHERE document_id = ?",
                                  {static_cast<long long>(id)}))
    out[z[0].as_text()] = z[1].as_text();
  return out;
}

void loeschen(Connection& conn, std::int64_t id, const std::string& grund) {
  conn.execute("DELETE FROM pruefbestaetigungen WHERE document_id = ? AND grund = ?",
               {static_cast<long long>(id), grund});
}

// insert reports whether the value was new, so the first occurrence stays in its place: a, b, a
// becomes a, b.
std::vector<std::string> ohne_wiederholung(const std::vector<std::string>& gruende) {
  std::vector<std::string> out;
  std::set<std::string> gesehen;
  for (const auto& g : gruende)
    if (gesehen.insert(g).second) out.push_back(g);
  return out;
}

}  // namespace

std::string art(const std::string& grund) { return regel(grund).art; }
std::vector<std::string> felder(const std::string& grund) { return regel(grund).felder; }

// A document without an extraction yields only the four keys from documents; amounts and line
// items are then missing and count as null in stand.
Json daten(Connection& conn, std::int64_t document_id) {
  Json d = Json::object();
  const Wert id = static_cast<long long>(document_id);
  auto doc = conn.query_one("SELECT sha256, duplicate_of, kategorie, ocr_text FROM documents WHERE id = ?", {id});
  if (!doc) return d;
  d["sha256"] = als_json((*doc)["sha256"]);
  d["duplicate_of"] = als_json((*doc)["duplicate_of"]);
  d["kategorie"] = als_json((*doc)["kategorie"]);
  // Null and empty text are kept as they are and not hashed, so "no text", "empty text" and "some
  // text" remain three different states.
  const Wert& text = (*doc)["ocr_text"];
  // The digest keeps a fingerprint small whatever the text's size.
  d["ocr_text"] = text.is_null() || text.as_text().empty() ? als_json(text) : Json(util::sha256_hex(text.as_text()));

  static const std::set<std::string> OHNE = {"id",          "document_id",       "extracted_at",
                                             "validation_status", "validation_errors", "model_name"};
  auto ex = conn.query_one("SELECT * FROM extractions WHERE document_id = ?", {id});
  if (!ex) return d;
  // New columns of extractions enter the result by themselves, but affect a fingerprint only once
  // a rule lists them. A column named like one of the four document keys would overwrite that
  // value.
  for (std::size_t i = 0; i < ex->size(); ++i) {
    const auto& name = ex->names()[i];
    if (!OHNE.count(name)) d[name] = als_json((*ex)[i]);
  }
  // The order of the rows counts in the hash, because sorting keys does not sort arrays; hence the
  // ORDER BY. An extraction without line items gives an empty array, which differs from the null
  // of a document without extraction.
  Json positionen = Json::array();
  for (const auto& p : conn.query(
           "SELECT position, net_amount_cents, vat_amount_cents, gross_amount_cents, vat_rate FROM line_items "
           "WHERE extraction_id = ? ORDER BY position",
           {(*ex)["id"]})) {
    positionen.push_back(Json{{"position", als_json(p["position"])},
                              {"net_amount_cents", als_json(p["net_amount_cents"])},
                              {"vat_amount_cents", als_json(p["vat_amount_cents"])},
                              {"gross_amount_cents", als_json(p["gross_amount_cents"])},
                              {"vat_rate", als_json(p["vat_rate"])}});
  }
  d["positionen"] = positionen;
  return d;
}

// The reason's own name is not hashed, so "low_confidence" and "einordnung_unklar", which share
// their fields, have the same fingerprint. The JSON style is part of the stored format: changing
// it would make all stored confirmations stale.
std::string stand(const Json& daten, const std::string& grund) {
  Json auswahl = Json::object();
  for (const auto& f : felder(grund)) auswahl[f] = daten.contains(f) ? daten[f] : Json(nullptr);
  util::JsonStyle stil;
  stil.sort_keys = true;
  stil.ensure_ascii = false;
  return util::sha256_hex(util::dumps(auswahl, stil));
}

std::string stand(Connection& conn, std::int64_t document_id, const std::string& grund) {
  return stand(daten(conn, document_id), grund);
}

std::vector<std::string> bestaetigen(Connection& conn, std::int64_t document_id,
                                     const std::vector<std::string>& gruende) {
  if (!tabelle_da(conn)) return {};
  auto liste = ohne_wiederholung(gruende);
  if (liste.empty()) return {};
  // Read once before the loop, so all reasons are hashed against the same state without repeating
  // the queries.
  auto d = daten(conn, document_id);
  for (const auto& g : liste) {
    // REPLACE deletes and inserts, so the time is set anew too.
    conn.execute("INSERT OR REPLACE INTO pruefbestaetigungen (document_id, grund, stand) VALUES (?, ?, ?)",
                 {static_cast<long long>(document_id), g, stand(d, g)});
  }
  return liste;
}

// Rows for reasons that are not in the list are left alone. A confirmed reason that disappears and
// later returns with the same data is therefore still settled.
std::vector<std::string> entscheiden(Connection& conn, std::int64_t document_id,
                                     const std::vector<std::string>& gruende) {
  auto liste = ohne_wiederholung(gruende);
  if (liste.empty() || !tabelle_da(conn)) return liste;
  auto bestaetigt = gespeichert(conn, document_id);
  // With nothing confirmed, no reason can drop out, and the queries and hashing are saved.
  if (bestaetigt.empty()) return liste;
  auto d = daten(conn, document_id);
  std::vector<std::string> offen;
  for (const auto& g : liste) {
    auto it = bestaetigt.find(g);
    if (it == bestaetigt.end()) {
      // Deleting the row makes the lapse final: if an amount goes from 1000 to 1200 and this runs,
      // going back to 1000 does not revive the old confirmation.
      offen.push_back(g);
    } else if (it->second != stand(d, g)) {
      // The confirmation meant other data.
      loeschen(conn, document_id, g);
      offen.push_back(g);
    }
  }
  return offen;
}

std::vector<std::string> bestaetigte(Connection& conn, std::int64_t document_id) {
  std::vector<std::string> out;
  if (!tabelle_da(conn)) return out;
  for (const auto& [g, s] : gespeichert(conn, document_id)) out.push_back(g);
  return out;  // the map keeps them sorted
}

// Unlike entscheiden, this leaves out reasons that were never confirmed; only those whose row was
// deleted here are returned.
std::vector<std::string> verfallen(Connection& conn, std::int64_t document_id,
                                   const std::vector<std::string>& gruende) {
  std::vector<std::string> out;
  if (!tabelle_da(conn)) return out;
  auto bestaetigt = gespeichert(conn, document_id);
  if (bestaetigt.empty()) return out;
  auto d = daten(conn, document_id);
  for (const auto& g : ohne_wiederholung(gruende)) {
    auto it = bestaetigt.find(g);
    if (it == bestaetigt.end() || it->second == stand(d, g)) continue;
    loeschen(conn, document_id, g);
    out.push_back(g);
  }
  return out;
}

// An unknown document returns an empty list before any status is set, so an empty result alone
// does not prove that the document was marked.
std::vector<std::string> als_geprueft(Connection& conn, std::int64_t document_id,
                                      const std::optional<std::string>& grund) {
  auto zeile = conn.query_one("SELECT review_reasons FROM documents WHERE id = ?", {static_cast<long long>(document_id)});
  if (!zeile) return {};
  std::vector<std::string> gruende;
  try {
    for (const auto& g : util::loads((*zeile)[0].as_text())) gruende.push_back(g.get<std::string>());
  } catch (const std::exception&) {
    // an unreadable list confirms nothing; the status is still set
  }
  // Opened before the first write, so that confirmations and status take effect together.
  db::Transaktion tx(conn);
  // A given reason is confirmed even if the document does not currently list it; the current
  // reasons then all stay open.
  auto bestaetigt = bestaetigen(conn, document_id, grund ? std::vector<std::string>{*grund} : gruende);
  std::vector<std::string> offen;
  for (const auto& g : ohne_wiederholung(gruende))
    if (std::find(bestaetigt.begin(), bestaetigt.end(), g) == bestaetigt.end()) offen.push_back(g);
  db::set_status(conn, document_id,
                 offen.empty() ? models::DocumentStatus::PROCESSED : models::DocumentStatus::NEEDS_REVIEW, offen,
                 std::nullopt, entscheiden);
  tx.commit();
  return offen;
}

// Reads only: a stale row is reported with gilt false and stays in the table until entscheiden or
// verfallen meets it.
std::vector<Bestaetigung> bestaetigungen(Connection& conn, std::int64_t document_id) {
  std::vector<Bestaetigung> out;
  if (!tabelle_da(conn)) return out;
  auto zeilen = conn.query(
      "SELECT grund, stand, bestaetigt_am FROM pruefbestaetigungen WHERE document_id = ? ORDER BY grund",
      {static_cast<long long>(document_id)});
  if (zeilen.empty()) return out;
  auto d = daten(conn, document_id);
  for (const auto& z : zeilen) {
    auto g = z["grund"].as_text();
    out.push_back({g, z["bestaetigt_am"].as_text(), z["stand"].as_text() == stand(d, g)});
  }
  return out;
}

}  // namespace fendrel::pruefstand
