/*
 * Decides whether a document counts as a finance document, and keeps the links between finance
 * documents and other files. setze_auto yields to a category marked HAND; setze_hand checks what
 * hangs on the document, then changes the category, removes finance data where needed and journals
 * the choice inside finanzrelationen::atomar. Filing and search indexing follow in nachziehen once
 * no transaction is open. The uebertrage functions apply entries from other devices without
 * journaling them again. The second namespace handles business or private use in a similar way,
 * stored in documents.nutzung.
 */
#include "fendrel/intake/kategorie.hpp"

#include <algorithm>

#include "fendrel/db/repository.hpp"
#include "fendrel/intake/belegart.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::kategorie {

namespace {

// tabelle and where are spliced into the SQL as text, so pass literals only; just the id is bound.
// A table that does not exist counts as 0 instead of failing.
std::int64_t zaehle(db::Connection& conn, const char* tabelle, const std::string& where, std::int64_t id) {
  if (!conn.table_exists(tabelle)) return 0;
  return conn.scalar(std::string("SELECT COUNT(*) FROM ") + tabelle + " WHERE " + where, {id}).as_int();
}

// Either sign is enough: the document's source, or a row in rechnungen with any status.
// abhaengigkeiten counts only three statuses, so this can be true while its rechnung is 0.
bool ist_ausgestellt(db::Connection& conn, std::int64_t id) {
  if (conn.scalar("SELECT source FROM documents WHERE id = ?", {id}).as_text() == "rechnung") return true;
  return zaehle(conn, "rechnungen", "document_id = ?", id) > 0;
}

std::optional<db::Zeile> dokument(db::Connection& conn, std::int64_t id) {
  return conn.query_one("SELECT * FROM documents WHERE id = ?", {id});
}

std::string sha(db::Connection& conn, std::int64_t id) {
  return conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {id}).as_text();
}

// Removes the finance role without the finance relations: returns the
// bookings that were linked to the document.
std::vector<std::int64_t> finanzrolle_entfernen(db::Connection& conn, std::int64_t id) {
  // Collected first, because the update further down sets document_id to NULL and the bookings
  // could then no longer be found. setze_hand needs the ids to journal the released links.
  std::vector<std::int64_t> buchungen;
  if (conn.table_exists("buchungen"))
    for (const auto& z : conn.query("SELECT id FROM buchungen WHERE document_id = ? ORDER BY id", {id}))
      buchungen.push_back(z[0].as_int());
  for (const char* t : {"zahlungsanteile", "reminders", "skonto_positionen", "skonto", "forderungen"})
    if (conn.table_exists(t)) conn.execute(std::string("DELETE FROM ") + t + " WHERE document_id = ?", {id});
  if (conn.table_exists("buchungen")) conn.execute("UPDATE buchungen SET document_id = NULL WHERE document_id = ?", {id});
  conn.execute("DELETE FROM extractions WHERE document_id = ?", {id});
  return buchungen;
}

}  // namespace

util::Json Abhaengigkeiten::to_json() const {
  util::Json j;
  j["extraktion"] = extraktion;
  j["betrag_cents"] = betrag_cents ? util::Json(*betrag_cents) : util::Json(nullptr);
  j["waehrung"] = waehrung ? util::Json(*waehrung) : util::Json(nullptr);
  j["zahlungen"] = zahlungen;
  j["fristen"] = fristen;
  j["skonto"] = skonto;
  j["forderung"] = forderung;
  j["rechnung"] = rechnung;
  return j;
}

// The HAND test sits in the UPDATE itself, so check and write are one step. COALESCE matters: for
// a NULL source, NULL <> 'HAND' would be NULL and the row would be skipped. False means the id is
// unknown or a person has decided.
bool setze_auto(db::Connection& conn, std::int64_t id, const std::optional<std::string>& kategorie,
                const std::string& grund) {
  conn.execute(
      "UPDATE documents SET kategorie = ?, kategorie_quelle = 'AUTO', kategorie_grund = ? "
      "WHERE id = ? AND COALESCE(kategorie_quelle, '') <> 'HAND'",
      {kategorie, grund, id});
  return conn.changes() > 0;
}

// A HAND category wins over beleg_art: HAND with UNTERLAGE and beleg_art BELEG gives UNTERLAGE.
// With source AUTO and category SONSTIGE, beleg_art BELEG gives BELEG, since automatic categories
// are ignored here.
std::optional<std::string> hand(const models::DocumentRecord& doc) {
  if (doc.kategorie_quelle == "HAND" && doc.kategorie && !doc.kategorie->empty()) return doc.kategorie;
  if (doc.beleg_art == "BELEG") return std::string("BELEG");
  return std::nullopt;
}

std::optional<std::string> hand(db::Connection& conn, std::int64_t id) {
  const auto d = db::get_document(conn, id);
  return d ? hand(*d) : std::nullopt;
}

// An extraction row sets extraktion even when its amount is NULL. Payment shares and linked
// bookings are added up, so 2 shares and 1 booking give 3. rechnung stays out of vorhanden();
// setze_hand refuses issued invoices outright instead of asking for confirmation.
Abhaengigkeiten abhaengigkeiten(db::Connection& conn, std::int64_t id) {
  Abhaengigkeiten a;
  if (auto e = conn.query_one("SELECT gross_amount_cents, currency FROM extractions WHERE document_id = ?", {id})) {
    a.extraktion = true;
    a.betrag_cents = (*e)[0].opt_int();
    a.waehrung = (*e)[1].opt_text();
  }
  a.zahlungen = zaehle(conn, "zahlungsanteile", "document_id = ?", id) + zaehle(conn, "buchungen", "document_id = ?", id);
  a.fristen = zaehle(conn, "reminders", "document_id = ?", id);
  a.skonto = zaehle(conn, "skonto", "document_id = ?", id);
  a.forderung = zaehle(conn, "forderungen", "document_id = ?", id);
  a.rechnung = zaehle(conn, "rechnungen", "document_id = ? AND status IN ('wird_gestellt','gestellt','storniert')", id);
  return a;
}

// Checks run in order: unknown category, missing or trashed document, issued invoice, unconfirmed
// loss of finance data. Nothing has been written when one of them throws. With null settings the
// document is neither filed nor indexed here.
Ergebnis setze_hand(db::Connection& conn, const config::Settings* settings, std::int64_t id,
                    const std::string& kategorie, bool bestaetigt, const Textindex& textindex) {
  if (std::find(KATEGORIEN.begin(), KATEGORIEN.end(), kategorie) == KATEGORIEN.end())
    throw KategorieFehler(i18n::gettext("Unbekannte Kategorie."));
  const auto d = dokument(conn, id);
  if (!d || !(*d)["deleted_at"].is_null())
    throw KategorieFehler(i18n::gettext("Diese Datei gibt es nicht oder sie liegt im Papierkorb."));
  Abhaengigkeiten folgen = abhaengigkeiten(conn, id);
  if (folgen.rechnung > 0 || ist_ausgestellt(conn, id))
    throw KategorieFehler(
        i18n::gettext("Eine gestellte Rechnung bleibt ein Finanzbeleg. Sie lässt sich stornieren, aber nicht umdeuten."),
        folgen, Fehlerart::konflikt);
  // True for the categories that take the document out of finance, UNTERLAGE and SONSTIGE; false
  // for BELEG.
  const bool finanzweg = kategorie != "BELEG";
  // The error carries folgen, so a caller can show what would be lost and call again with
  // bestaetigt set. A document with nothing attached needs no confirmation.
  if (finanzweg && folgen.vorhanden() && !bestaetigt)
    throw KategorieFehler(i18n::gettext("Bitte bestätigen: Die Finanzangaben fallen weg."), folgen);

  Ergebnis erg{kategorie, folgen, false};
  std::vector<std::int64_t> geloeste;
  // The finance action records the choice in its manifest; the field entries
  // go out as well, for devices that still apply them one by one. Inside a
  // caller's muted scope (entries applied from another device) nothing is
  // journaled.
  const bool journalen = !journal::ist_stumm();
  auto kern = [&](db::Connection& c) {
    std::optional<journal::Entscheidung> lokal;
    if (journalen) lokal.emplace();
    db::Transaktion tx(c);
    if (!finanzweg) {
      // Judged from the row as read at the start. Choosing BELEG again on a document that is
      // already BELEG by hand leaves its status alone and starts no further reading.
      const bool war_hand = (*d)["kategorie_quelle"].as_text() == "HAND" && (*d)["kategorie"].as_text() == "BELEG";
      c.execute(
          "UPDATE documents SET kategorie = 'BELEG', kategorie_quelle = 'HAND', beleg_art = 'BELEG', "
          "kategorie_grund = ? WHERE id = ?",
          {war_hand ? "hand" : "kategorie_gewechselt", id});
      // Example: a document set to UNTERLAGE by hand lost its extraction then. Switching it to
      // BELEG finds none, so it returns to PENDING with attempts and error cleared, and neu_lesen
      // tells the caller. One that still has an extraction keeps its status.
      if (!war_hand && !folgen.extraktion) {
        c.execute(
            "UPDATE documents SET status = 'PENDING', review_reasons = '[]', attempt_count = 0, error = NULL, "
            "zurueckgestellt = NULL WHERE id = ?",
            {id});
        erg.neu_lesen = true;
      }
    } else {
      // inside the finance action the federation's removal keeps the state
      // consistent (status open, payment date and its decision gone)
      geloeste = c.commit_sperre_ > 0 && finanzrelationen::bereit(c) ? finanzrelationen::finanzrolle_entfernen(c, id)
                                                                     : finanzrolle_entfernen(c, id);
      // The CASE keeps PENDING only for a document that has no text yet. PENDING with text, and
      // any other status, becomes PROCESSED.
      c.execute(
          "UPDATE documents SET kategorie = ?, kategorie_quelle = 'HAND', kategorie_grund = 'hand', "
          "beleg_art = 'KEIN_BELEG', review_reasons = '[]', error = NULL, "
          "status = CASE WHEN status = 'PENDING' AND COALESCE(ocr_text, '') = '' THEN 'PENDING' ELSE 'PROCESSED' END "
          "WHERE id = ?",
          {kategorie, id});
    }
    // Each released booking gets its own entry with a null beleg; bookings without a key are
    // passed over. On the BELEG path the list is empty.
    for (auto b : geloeste)
      if (auto key = journal::buchungsschluessel(c, b)) journal::schreibe(c, "buchung", *key, "beleg", nullptr);
    journal::schreibe_belege(c, {id}, "kategorie", util::Json(kategorie));
    tx.commit();
  };
  finanzrelationen::atomar(conn, finanzrelationen::Objekte{{id}, {}, {}}, kern);
  // inside an outer step its caller files after the commit
  if (settings && !conn.in_transaction()) nachziehen(conn, *settings, id, textindex);
  return erg;
}

// Two separate try blocks, so a failed filing does not keep the text from being indexed. Failures
// are only logged, because the category is already committed when setze_hand calls this.
void nachziehen(db::Connection& conn, const config::Settings& settings, std::int64_t id, const Textindex& textindex) {
  auto log = logging_setup::get_logger("kategorie");
  try {
    filing::file_document(conn, settings, id);
  } catch (const std::exception& e) {
    log->warn("Einsortieren nach Kategorie übersprungen: {}", e.what());
  }
  try {
    // One existing chunk is enough to stop, so text that is already indexed is not processed
    // twice.
    if (!conn.scalar("SELECT 1 FROM chunks WHERE document_id = ? LIMIT 1", {id}).is_null()) return;
    auto text = conn.scalar("SELECT ocr_text FROM documents WHERE id = ?", {id}).opt_text();
    if (!text || util::strip(*text).empty()) return;
    if (textindex)
      textindex(conn, id, normalize::clean_ocr_text(*text));
    else
      rag::suchindex_schritt(conn, nullptr, id, normalize::clean_ocr_text(*text));
  } catch (const std::exception& e) {
    log->warn("Suchindex nach Kategorie nicht nachgezogen: {}", e.what());
  }
}

util::Json Fall::to_json() const {
  return util::Json{{"id", id},
                    {"name", name},
                    {"gruppe", gruppe},
                    {"vorschlag", vorschlag ? util::Json(*vorschlag) : util::Json(nullptr)},
                    {"grund", grund},
                    {"betrag_cents", betrag_cents ? util::Json(*betrag_cents) : util::Json(nullptr)}};
}

// Sorts each undecided document into one group and runs the decision on its text again; the
// outcome is returned, not stored. LEFT JOIN keeps documents without an extraction. json_each
// fails on malformed JSON, so invalid or NULL review_reasons become an empty list.
std::vector<Fall> vorschau(db::Connection& conn, int grenze) {
  std::vector<Fall> out;
  for (const auto& z : conn.query(
           "SELECT d.id, d.file_name, d.beleg_art, d.datei_art, d.ocr_text, e.document_type, e.gross_amount_cents "
           "FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id "
           "WHERE COALESCE(d.kategorie, '') = '' AND (COALESCE(d.beleg_art, '') = 'KEIN_BELEG' "
           "OR e.document_type = 'OTHER' OR EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(d.review_reasons) "
           "THEN d.review_reasons ELSE '[]' END) r WHERE r.value IN ('zu_wenig_zahlen', 'empty_ocr_text'))) "
           "ORDER BY d.id LIMIT ?",
           {grenze})) {
    Fall f;
    f.id = z["id"].as_int();
    f.name = z["file_name"].as_text();
    f.betrag_cents = z["gross_amount_cents"].opt_int();
    // The order decides when several conditions hold: KEIN_BELEG with type OTHER lands in
    // hand_kein_beleg. For OTHER, the test is whether an amount exists, not its size, so 0 cents
    // counts as sonstiges_mit_betrag.
    if (z["beleg_art"].as_text() == "KEIN_BELEG")
      f.gruppe = "hand_kein_beleg";
    else if (z["document_type"].as_text() == "OTHER")
      f.gruppe = f.betrag_cents ? "sonstiges_mit_betrag" : "sonstiges_ohne_betrag";
    else
      f.gruppe = "pruefliste_ohne_zahlen";
    const std::string art = z["datei_art"].as_text();
    const bool bild = art == "foto" || art == "screenshot" || art == "bild";
    // Cut by code points, so the limit of 4000 cannot split a multi-byte character such as an
    // umlaut.
    const auto u32 = util::to_u32(z["ocr_text"].as_text());
    const std::string anfang = util::from_u32(u32.substr(0, std::min<std::size_t>(u32.size(), 4000)));
    const auto e = belegart::vor_dem_modell(anfang, bild, {}, false, std::nullopt);
    f.vorschlag = e.kategorie;
    f.grund = e.grund;
    out.push_back(std::move(f));
  }
  return out;
}

// The finance side may still lack a category; only UNTERLAGE and SONSTIGE are refused there. The
// file side must be one of those two, so an uncategorized document can take attachments but cannot
// be one.
void verknuepfe(db::Connection& conn, std::int64_t beleg_id, std::int64_t datei_id) {
  const auto b = dokument(conn, beleg_id);
  const auto f = dokument(conn, datei_id);
  if (!b || !f || beleg_id == datei_id) throw KategorieFehler(i18n::gettext("Diese Verknüpfung geht nicht."));
  if (!(*b)["deleted_at"].is_null() || !(*f)["deleted_at"].is_null())
    throw KategorieFehler(i18n::gettext("Eine der Dateien liegt im Papierkorb."));
  const std::string kb = (*b)["kategorie"].as_text();
  const std::string kf = (*f)["kategorie"].as_text();
  if (kb == "UNTERLAGE" || kb == "SONSTIGE") throw KategorieFehler(i18n::gettext("Verknüpft wird mit einem Finanzbeleg."));
  if (kf != "UNTERLAGE" && kf != "SONSTIGE")
    throw KategorieFehler(i18n::gettext("Nur Unterlagen und sonstige Dateien lassen sich an einen Beleg hängen."));
  db::Transaktion tx(conn);
  conn.execute("INSERT OR IGNORE INTO dokument_verknuepfungen (beleg_id, datei_id) VALUES (?, ?)", {beleg_id, datei_id});
  tx.commit();
  // The link is already committed, so a journal failure is only logged. The key puts the finance
  // document's hash first; uebertrage_verknuepfung relies on that order when it splits the key.
  try {
    journal::schreibe(conn, "verknuepfung", sha(conn, beleg_id) + "|" + sha(conn, datei_id), "besteht", true);
  } catch (const std::exception& e) {
    logging_setup::get_logger("kategorie")->debug("link not journalled: {}", e.what());
  }
}

bool loese(db::Connection& conn, std::int64_t beleg_id, std::int64_t datei_id) {
  db::Transaktion tx(conn);
  conn.execute("DELETE FROM dokument_verknuepfungen WHERE beleg_id = ? AND datei_id = ?", {beleg_id, datei_id});
  const bool weg = conn.changes() > 0;
  tx.commit();
  // Journaled only if a link was really removed, and only while both rows exist, because the key
  // is built from their hashes. Trashed documents still count as existing.
  if (weg && dokument(conn, beleg_id) && dokument(conn, datei_id))
    journal::schreibe(conn, "verknuepfung", sha(conn, beleg_id) + "|" + sha(conn, datei_id), "besteht", false);
  return weg;
}

// Works from either end of a link. For beleg 7 and datei 12, asking with 7 returns document 12
// with rolle datei; asking with 12 returns 7 with rolle beleg. Partners in the trash stay in the
// list and are flagged.
std::vector<Partner> verknuepfungen(db::Connection& conn, std::int64_t id) {
  std::vector<Partner> out;
  for (const auto& z : conn.query(
           "SELECT v.beleg_id, v.datei_id, d.id AS pid, d.file_name, d.kategorie, d.datei_art, d.deleted_at "
           "FROM dokument_verknuepfungen v JOIN documents d "
           "ON d.id = CASE WHEN v.beleg_id = ?1 THEN v.datei_id ELSE v.beleg_id END "
           "WHERE v.beleg_id = ?1 OR v.datei_id = ?1 ORDER BY v.id",
           {id})) {
    Partner p;
    p.id = z["pid"].as_int();
    p.name = z["file_name"].as_text();
    p.kategorie = z["kategorie"].opt_text();
    p.datei_art = z["datei_art"].opt_text();
    p.rolle = z["beleg_id"].as_int() == id ? "datei" : "beleg";
    p.im_papierkorb = !z["deleted_at"].is_null();
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::pair<std::optional<bool>, bool>> uebertrage_verknuepfung(db::Connection& conn,
                                                                             const std::string& schluessel,
                                                                             bool besteht) {
  // A key needs exactly one bar with text on both sides: a|b passes, while |b, a| and a|b|c are
  // rejected. A rejected key returns a pair rather than nullopt, so the entry does not wait.
  const auto strich = schluessel.find('|');
  if (strich == std::string::npos || strich == 0 || strich + 1 >= schluessel.size() ||
      schluessel.find('|', strich + 1) != std::string::npos)
    return std::pair<std::optional<bool>, bool>(std::nullopt, false);
  const auto b = conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {schluessel.substr(0, strich)}).opt_int();
  const auto f = conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {schluessel.substr(strich + 1)}).opt_int();
  if (!b || !f) return std::nullopt;
  const bool da = conn.scalar("SELECT COUNT(*) FROM dokument_verknuepfungen WHERE beleg_id = ? AND datei_id = ?",
                              {*b, *f})
                      .as_int() > 0;
  // Already in the wanted state: nothing is written, so applying the same entry twice changes
  // nothing more.
  if (da == besteht) return std::pair{std::optional<bool>{da}, false};
  db::Transaktion tx(conn);
  if (besteht)
    conn.execute("INSERT OR IGNORE INTO dokument_verknuepfungen (beleg_id, datei_id) VALUES (?, ?)", {*b, *f});
  else
    conn.execute("DELETE FROM dokument_verknuepfungen WHERE beleg_id = ? AND datei_id = ?", {*b, *f});
  tx.commit();
  return std::pair{std::optional<bool>{da}, true};
}

std::optional<std::pair<std::optional<std::string>, bool>> uebertrage_kategorie(db::Connection& conn,
                                                                                  std::int64_t id,
                                                                                  const util::Json& wert,
                                                                                  bool als_finanzobjekt) {
  // Only a HAND category counts as previous. If the document has UNTERLAGE from AUTO and the entry
  // says UNTERLAGE, vorher is empty, so the change goes ahead and turns the source into HAND.
  std::optional<std::string> vorher;
  if (auto d = conn.query_one("SELECT kategorie, kategorie_quelle FROM documents WHERE id = ?", {id});
      d && (*d)[1].as_text() == "HAND" && !(*d)[0].as_text().empty())
    vorher = (*d)[0].as_text();
  if (!wert.is_string()) return std::pair{vorher, false};
  const std::string k = wert.get<std::string>();
  if (std::find(KATEGORIEN.begin(), KATEGORIEN.end(), k) == KATEGORIEN.end() || vorher == k)
    return std::pair{vorher, false};
  // Tested after the invalid and unchanged cases, so only an entry that asks for a real change is
  // left waiting.
  if (als_finanzobjekt) return std::nullopt;
  try {
    journal::Stumm still;  // the entry came from the journal; it is not sent back
    // Passing true skips the confirmation check, and null settings mean no filing or indexing from
    // here. If setze_hand refuses, for instance for an issued invoice, the entry is answered as
    // unchanged instead of waiting.
    setze_hand(conn, nullptr, id, k, true);
  } catch (const KategorieFehler& e) {
    logging_setup::get_logger("kategorie")->info("Kategorie aus dem Abgleich nicht übernommen: {}", e.what());
    return std::pair{vorher, false};
  }
  return std::pair{vorher, true};
}

}  // namespace fendrel::kategorie

namespace fendrel::belegnutzung {

// Business use is the default: a missing column and an empty value both read as BETRIEBLICH.
std::string lesen(db::Connection& conn, std::int64_t id) {
  if (!conn.column_exists("documents", "nutzung")) return BETRIEBLICH;
  const auto w = conn.scalar("SELECT nutzung FROM documents WHERE id = ?", {id}).as_text();
  return w.empty() ? BETRIEBLICH : w;
}

// Looks for the same two signs as ist_ausgestellt, but a database error gives false here instead
// of reaching the caller.
bool ist_eigene_rechnung(db::Connection& conn, std::int64_t id) {
  try {
    if (conn.scalar("SELECT source FROM documents WHERE id = ?", {id}).as_text() == "rechnung") return true;
    return conn.table_exists("rechnungen") &&
           conn.scalar("SELECT COUNT(*) FROM rechnungen WHERE document_id = ?", {id}).as_int() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Going private is refused for an own invoice and for a document recorded in auslagen; going back
// to BETRIEBLICH skips both checks. Choosing the current use again returns early, with no write
// and no journal entry.
std::string setzen(db::Connection& conn, std::int64_t id, const std::string& nutzung) {
  if (nutzung != BETRIEBLICH && nutzung != PRIVAT) throw NutzungFehler(i18n::gettext("Unbekannte Nutzung."));
  const auto d = conn.query_one("SELECT deleted_at FROM documents WHERE id = ?", {id});
  if (!d || !(*d)[0].is_null())
    throw NutzungFehler(i18n::gettext("Diese Datei gibt es nicht oder sie liegt im Papierkorb."));
  if (nutzung == PRIVAT && ist_eigene_rechnung(conn, id))
    throw NutzungFehler(i18n::gettext("Eine gestellte Rechnung bleibt betrieblich."));
  if (nutzung == PRIVAT && conn.table_exists("auslagen") &&
      conn.scalar("SELECT COUNT(*) FROM auslagen WHERE document_id = ?", {id}).as_int() > 0)
    throw NutzungFehler(i18n::gettext(
        "Dieser Beleg ist als betrieblich, privat ausgelegt erfasst. Heben Sie zuerst die Auslage auf."));
  const std::string vorher = lesen(conn, id);
  if (vorher == nutzung) return vorher;
  // as for the hand category: the finance action's manifest carries it, else
  // journaled unless a caller muted the journal
  const bool journalen = !journal::ist_stumm() && !finanzrelationen::bereit(conn);
  auto kern = [&](db::Connection& c) {
    std::optional<journal::Entscheidung> lokal;
    if (journalen) lokal.emplace();
    db::Transaktion tx(c);
    c.execute("UPDATE documents SET nutzung = ? WHERE id = ?", {nutzung, id});
    journal::schreibe_belege(c, {id}, "nutzung", util::Json(nutzung));
    tx.commit();
  };
  finanzrelationen::atomar(conn, finanzrelationen::Objekte{{id}, {}, {}}, kern);
  return vorher;
}

// Writes the column directly instead of calling setzen, so no journal entry goes back out. An
// unknown value or the current one changes nothing.
std::pair<std::string, bool> uebertrage(db::Connection& conn, std::int64_t id, const std::string& nutzung) {
  const std::string jetzt = lesen(conn, id);
  if ((nutzung != BETRIEBLICH && nutzung != PRIVAT) || nutzung == jetzt) return {jetzt, false};
  db::Transaktion tx(conn);
  conn.execute("UPDATE documents SET nutzung = ? WHERE id = ?", {nutzung, id});
  tx.commit();
  return {jetzt, true};
}

}  // namespace fendrel::belegnutzung
