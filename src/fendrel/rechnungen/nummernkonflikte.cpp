/*
 * Stores each foreign register object whose invoice number is also in use here, and later turns
 * the stored rows into a count, a sentence and a two-sided list. The migration creates the table
 * and its triggers; until it has run, the other functions find no table and answer false, zero,
 * empty text or an empty list. Recording keeps the complete object as JSON, and the list thaws the
 * frozen state inside it again for display, while the own side is read live from the register.
 * Since the triggers refuse updates and deletes, a row must be complete when it is inserted.
 */
#include "fendrel/rechnungen/nummernkonflikte.hpp"

#include <map>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/stand.hpp"

namespace fendrel::rechnungen::nummernkonflikte {

bool bereit(db::Connection& conn) { return conn.table_exists("nummernkonflikte"); }

void migration(db::Connection& conn) {
  // IF NOT EXISTS makes a second run harmless, but it also leaves an existing trigger as it is, so
  // an edited body has no effect on a database that already has that name. The document update
  // guard reacts only to the hash, the deletion mark and the duplicate mark; other columns stay
  // writable. IS NOT compares NULL as a value, so setting deleted_at from NULL to a date is
  // refused, while NULL to NULL passes.
  db::skript(conn, R"SQL(
CREATE TABLE IF NOT EXISTS nummernkonflikte (
  id INTEGER PRIMARY KEY,
  global_id TEXT NOT NULL UNIQUE,
  nummer TEXT NOT NULL,
  eigene_rechnung_id INTEGER REFERENCES rechnungen(id) ON DELETE RESTRICT,
  document_id INTEGER REFERENCES documents(id) ON DELETE RESTRICT,
  pdf_sha256 TEXT NOT NULL,
  xml_sha256 TEXT,
  register_json TEXT NOT NULL,
  herkunft TEXT NOT NULL DEFAULT '',
  erkannt TEXT NOT NULL DEFAULT (datetime('now','localtime'))
);
CREATE INDEX IF NOT EXISTS idx_nummernkonflikte_nummer ON nummernkonflikte(nummer);
CREATE TRIGGER IF NOT EXISTS nummernkonflikt_fest BEFORE UPDATE ON nummernkonflikte
BEGIN
  SELECT RAISE(ABORT, 'Nummernkonflikt bleibt erhalten');
END;
CREATE TRIGGER IF NOT EXISTS nummernkonflikt_bleibt BEFORE DELETE ON nummernkonflikte
BEGIN
  SELECT RAISE(ABORT, 'Nummernkonflikt bleibt erhalten');
END;
CREATE TRIGGER IF NOT EXISTS nummernkonflikt_beleg_bleibt BEFORE DELETE ON documents
WHEN EXISTS (SELECT 1 FROM nummernkonflikte WHERE document_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'Nummernkonflikt bleibt erhalten');
END;
CREATE TRIGGER IF NOT EXISTS nummernkonflikt_beleg_fest BEFORE UPDATE ON documents
WHEN EXISTS (SELECT 1 FROM nummernkonflikte WHERE document_id = OLD.id)
 AND (NEW.sha256 IS NOT OLD.sha256 OR NEW.deleted_at IS NOT OLD.deleted_at OR NEW.duplicate_of IS NOT OLD.duplicate_of)
BEGIN
  SELECT RAISE(ABORT, 'Nummernkonflikt bleibt erhalten');
END;
)SQL");
}

namespace {

using util::Json;

// Date, recipient, payable amount and currency of a frozen state; all empty
// without one (or when the state cannot be read).
Json kurzform(const std::optional<std::string>& text) {
  // The four keys exist from the start, so both sides of a list entry have the same shape even if
  // thawing fails.
  Json k = {{"datum", ""}, {"empfaenger", ""}, {"brutto", ""}, {"waehrung", ""}};
  if (!text || text->empty()) return k;
  try {
    const Rechnung r = stand::auftauen(*text);
    k["datum"] = r.felder().datum.iso();
    k["empfaenger"] = r.felder().empfaenger.name;
    k["brutto"] = r.zahlbetrag().to_string();
    k["waehrung"] = r.felder().waehrung;
  } catch (const std::exception&) {
  }
  return k;
}

// Gives thawing one text form: a string passes through unchanged, a nested object is serialised in
// the canonical form, and JSON null counts as no state.
std::optional<std::string> als_text(const Json& j) {
  if (j.is_null()) return std::nullopt;
  if (j.is_string()) return j.get<std::string>();
  return util::dumps(j, stand::KANONISCH);
}

}  // namespace

bool beleg_festgehalten(db::Connection& conn, std::int64_t document_id) {
  return bereit(conn) &&
         !conn.scalar("SELECT 1 FROM nummernkonflikte WHERE document_id = ?", {db::Wert(document_id)}).is_null();
}

bool erfassen(db::Connection& conn, const Json& objekt, std::optional<std::int64_t> eigene_rechnung_id,
              std::string_view herkunft) {
  if (!bereit(conn)) return false;
  const std::string global_id = objekt.at("global_id").get<std::string>();
  const std::string beleg_sha = objekt.at("beleg_sha256").is_null() ? "" : objekt.at("beleg_sha256").get<std::string>();
  const Json& daten = objekt.at("daten");
  const std::string nummer = daten.at("nummer").get<std::string>();
  // Stays NULL when no document with this hash is stored yet. The update trigger prevents filling
  // it in afterwards, so the foreign document has to be stored before this call to be linked and
  // held.
  db::Wert beleg;
  if (!beleg_sha.empty()) {
    auto id = conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {beleg_sha});
    if (!id.is_null()) beleg = id.as_int();
  }
  const Json& xml = daten.at("xml_sha256");
  // A global id already recorded hits the UNIQUE column and is skipped without an error; the first
  // recording stays.
  conn.execute(
      "INSERT OR IGNORE INTO nummernkonflikte (global_id, nummer, eigene_rechnung_id, document_id, pdf_sha256, "
      "xml_sha256, register_json, herkunft) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {global_id, nummer, db::Wert(eigene_rechnung_id), beleg, daten.at("pdf_sha256").get<std::string>(),
       xml.is_null() ? db::Wert() : db::Wert(xml.get<std::string>()),
       util::dumps(objekt, {.sort_keys = true, .ensure_ascii = false}), std::string(herkunft)});
  // Must be read before the protocol entry, whose own insert would replace the change count.
  if (conn.changes() == 0) return false;
  nummern::protokoll(conn, "nummernkonflikt",
                     "Fremdes Dokument " + global_id + " von " + (herkunft.empty() ? "unbekannt" : std::string(herkunft)) +
                         " mit gleicher Nummer erhalten, beide Originale bleiben",
                     "", std::nullopt, nummer);
  return true;
}

// Counts foreign documents, not distinct numbers: two of them sharing one number give 2.
std::int64_t anzahl(db::Connection& conn) {
  if (!bereit(conn)) return 0;
  return conn.scalar("SELECT count(*) FROM nummernkonflikte").as_int();
}

std::string hinweis(db::Connection& conn) {
  const std::int64_t n = anzahl(conn);
  if (n == 0) return "";
  return i18n::formatieren(
      i18n::ngettext("%(n)s Rechnungsnummer wurde auf zwei Geräten für verschiedene Dokumente vergeben. Beide "
                     "Dokumente sind erhalten. Details unter Rechnungen, Nummernkonflikte.",
                     "%(n)s Rechnungsnummern wurden auf zwei Geräten für verschiedene Dokumente vergeben. Beide "
                     "Dokumente sind jeweils erhalten. Details unter Rechnungen, Nummernkonflikte.",
                     static_cast<unsigned long>(n)),
      Json{{"n", n}});
}

Json liste(db::Connection& conn) {
  Json out = Json::array();
  if (!bereit(conn)) return out;
  std::map<std::string, std::string> geraete;
  if (conn.table_exists("verbund_geraete"))
    for (const auto& z : conn.query("SELECT kennung, name FROM verbund_geraete")) geraete[z[0].as_text()] = z[1].as_text();
  // The LEFT JOIN keeps conflicts without an own invoice; their own side then has null ids and
  // empty details. Columns are read by position, so index 4 is the own document and 7 the foreign
  // one; a change to the SELECT must renumber them.
  for (const auto& z : conn.query(
           "SELECT k.id, k.nummer, k.erkannt, k.eigene_rechnung_id, r.document_id, r.stand, k.global_id, "
           "k.document_id, k.herkunft, k.pdf_sha256, k.register_json FROM nummernkonflikte k "
           "LEFT JOIN rechnungen r ON r.id = k.eigene_rechnung_id ORDER BY k.id")) {
    const std::string herkunft = z[8].as_text();
    auto g = geraete.find(herkunft);
    std::optional<std::string> fremder_stand;
    // Unreadable JSON costs only the foreign details; the conflict itself is still listed.
    try {
      const Json obj = Json::parse(z[10].as_text());
      if (obj.contains("daten") && obj["daten"].contains("stand")) fremder_stand = als_text(obj["daten"]["stand"]);
    } catch (const Json::exception&) {
    }
    Json eigen = {{"rechnung_id", z[3].is_null() ? Json() : Json(z[3].as_int())},
                  {"dokument_id", z[4].is_null() ? Json() : Json(z[4].as_int())}};
    eigen.update(kurzform(z[5].opt_text()));
    Json fremd = {{"global_id", z[6].as_text()},
                  {"dokument_id", z[7].is_null() ? Json() : Json(z[7].as_int())},
                  {"herkunft", herkunft},
                  {"geraet", g != geraete.end() ? g->second : herkunft},
                  {"pdf_sha256", z[9].as_text()}};
    fremd.update(kurzform(fremder_stand));
    out.push_back({{"id", z[0].as_int()}, {"nummer", z[1].as_text()}, {"erkannt", z[2].as_text()},
                   {"eigen", eigen}, {"fremd", fremd}});
  }
  return out;
}

}  // namespace fendrel::rechnungen::nummernkonflikte
