#include "fendrel/db/migrations.hpp"

#include <sqlite3.h>

#include <map>
#include <random>

#include "fendrel/db/schema_schritte.hpp"
#include "fendrel/db/suchtext.hpp"
#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::db {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("migrations");
  return l;
}
}  // namespace

const char* const BELEGZUSCHNITT_TABELLE = schema::BELEGZUSCHNITT;

// Names of tables that no longer belong to the schema; altlasten_entfernen drops them unless
// another table still refers to them.
const std::vector<std::string>& ALTLASTEN() {
  static const std::vector<std::string> namen = {"kontierung"};
  return namen;
}

// Runs a script statement by statement, by collecting lines until SQLite calls the collected text
// complete. A transaction is opened if none is active and is left open, so the commit is the
// caller's task. Statements must end at a line end: two of them on one line would reach execute
// together.
void skript(Connection& conn, std::string_view text) {
  if (!conn.in_transaction()) conn.begin();
  std::string puffer;
  auto ausfuehren = [&] {
    auto a = puffer.find_first_not_of(" \t\r\n");
    if (a != std::string::npos) {
      auto e = puffer.find_last_not_of(" \t\r\n");
      conn.execute(std::string_view(puffer).substr(a, e - a + 1));
    }
    puffer.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::size_t ende = nl == std::string_view::npos ? text.size() : nl + 1;
    puffer.append(text.substr(pos, ende - pos));
    pos = ende;
    // Splitting at semicolons would cut triggers apart. sqlite3_complete waits for the closing
    // END, so "BEGIN", "UPDATE ...;" and "END;" on three lines stay one statement.
    if (sqlite3_complete(puffer.c_str())) ausfuehren();
  }
  // Runs a last statement that lacks its semicolon; if only blanks are left, nothing is executed.
  ausfuehren();
}

namespace {

using util::Json;

// Aborts the step before its number is stored. The database stays at the previous step, and a
// program that supplies the service can carry on from there.
[[noreturn]] void dienst_fehlt(int nummer, const char* dienst) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "Migration %03d braucht %s, das in diesem Programm fehlt", nummer, dienst);
  throw MigrationFehler(buf);
}

// A null result is taken as "no row", so the queries passed in select the constant 1 and not a
// column that could itself be null.
bool gibt_es(Connection& conn, std::string_view sql) { return !conn.scalar(sql).is_null(); }

// Tells an empty list from an unusable one: empty text gives [], while broken JSON or JSON of
// another kind gives null. Callers have to test for null before they treat the result as a list of
// findings or reasons.
Json liste_oder_null(const std::string& text) {
  try {
    auto j = util::loads(text.empty() ? "[]" : text);
    if (j.is_array()) return j;
  } catch (...) {
  }
  return nullptr;
}

std::string json_kurz(const Json& j) {
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  return util::dumps(j, stil);
}



// Cents <-> decimal text as the data steps convert them: cents / 100 exactly;
// amount * 100 cut toward zero; empty stays empty.
std::optional<std::string> cents_zu_text(const Wert& w) {
  if (w.is_null()) return std::nullopt;
  return util::Decimal::from_cents(w.as_int()).to_string();
}
Wert text_zu_cents(const std::optional<std::string>& t) {
  if (!t || t->empty()) return Wert();
  // The cut works toward zero on both sides: "12.349" becomes 1234 and "-12.349" becomes -1234.
  return Wert(static_cast<long long>((util::Decimal::from_string(*t) * util::Decimal(100)).to_int(util::Rounding::down)));
}

// The reason-withdrawal rule of the data steps.
void grund_zuruecknehmen(Connection& conn, std::int64_t doc_id, const std::string& grund) {
  auto z = conn.query_one("SELECT status, review_reasons FROM documents WHERE id = ?", {static_cast<long long>(doc_id)});
  if (!z) return;
  // Reasons that cannot be read as a list leave the document as it is, because rewriting them
  // would lose their content.
  Json gruende = liste_oder_null((*z)["review_reasons"].as_text());
  if (gruende.is_null()) return;
  Json neu = Json::array();
  bool gefunden = false;
  for (const auto& g : gruende) {
    if (g.is_string() && g.get<std::string>() == grund) {
      gefunden = true;
    } else {
      neu.push_back(g);
    }
  }
  if (!gefunden) return;
  std::string status = (*z)["status"].as_text();
  // The document leaves review only when no reason remains. From ["validation_warning",
  // "bon_oder_rechnung"], withdrawing the first leaves one reason and the status NEEDS_REVIEW;
  // withdrawing the second as well sets PROCESSED. Any other status is kept.
  if (neu.empty() && status == "NEEDS_REVIEW") status = "PROCESSED";
  conn.execute("UPDATE documents SET review_reasons = ?, status = ? WHERE id = ?",
               {json_kurz(neu), status, static_cast<long long>(doc_id)});
}

// True for exactly one reason of this name. An empty or unreadable list gives false, so such
// documents are not released from review.
bool nur_validation_warning(const std::string& reasons) {
  Json r = liste_oder_null(reasons);
  return r.is_array() && r.size() == 1 && r[0] == "validation_warning";
}

void job_zeile(Connection& conn, const Json& summary) {
  conn.execute(
      "INSERT INTO jobs (kind, \"trigger\", finished_at, status, summary) VALUES ('cleanup', 'migration', datetime('now'), 'DONE', ?)",
      {json_kurz(summary)});
}

// ------------------------------------------------------------ data steps ----

void m010(Connection& conn, const Schrittdienste& d) {
  // Without the service the step may pass only if there is nothing to clean. The same pattern
  // recurs in the data steps below: an empty database migrates without services, one with affected
  // rows stops.
  if (!d.platzhalter_saeubern) {
    if (gibt_es(conn, "SELECT 1 FROM extractions LIMIT 1")) dienst_fehlt(10, "platzhalter_saeubern");
    return;
  }
  auto zahlen = d.platzhalter_saeubern(conn);
  std::int64_t summe = 0;
  Json felder = Json::object();
  for (const auto& [feld, n] : zahlen) {
    felder[feld] = n;
    summe += n;
  }
  // The job entry is written only if some value was cleared, so a run without effect leaves no
  // trace in jobs.
  if (summe > 0) job_zeile(conn, Json{{"platzhalter_geraeumt", felder}, {"felder", summe}});
}

void m012(Connection& conn, const Schrittdienste& d) {
  if (!d.marker_nachtragen) {
    // Looks for rows that still need work: document not deleted, text present, marker not yet set.
    // If there are none, the missing service does not matter.
    if (gibt_es(conn,
                "SELECT 1 FROM extractions e JOIN documents d ON d.id = e.document_id WHERE d.deleted_at IS NULL "
                "AND COALESCE(d.ocr_text, '') <> '' AND e.status_marker IS NULL LIMIT 1")) {
      dienst_fehlt(12, "marker_nachtragen");
    }
    return;
  }
  auto zahlen = d.marker_nachtragen(conn);
  Json marker = Json::object();
  std::int64_t summe = 0;
  for (const auto& [m, n] : zahlen) {
    marker[m] = n;
    summe += n;
  }
  if (summe > 0) job_zeile(conn, Json{{"marker_nachgetragen", marker}});
}

void m014(Connection& conn, const Schrittdienste&) {
  // Derives the source of an existing capture date from the file name: "Scan.PDF" gives pdf
  // because the name is lowered first, "foto.jpg" gives exif. Rows without a date are left alone.
  conn.execute(
      "UPDATE documents SET datum_quelle = CASE WHEN lower(file_name) LIKE '%.pdf' THEN 'pdf' ELSE 'exif' END "
      "WHERE aufgenommen IS NOT NULL AND aufgenommen <> ''");
}

void m021(Connection& conn, const Schrittdienste& d) {
  if (!d.zahlungsart_nachtragen) {
    if (gibt_es(conn, "SELECT 1 FROM extractions WHERE zahlungsart IS NULL LIMIT 1")) {
      dienst_fehlt(21, "zahlungsart_nachtragen");
    }
    return;
  }
  d.zahlungsart_nachtragen(conn);
}

void m023(Connection& conn, const Schrittdienste& d) {
  if (!d.skonto_nachtragen) {
    // Only undeleted invoices without a skonto row count as open work here; if none exists, the
    // step passes without the service.
    if (gibt_es(conn,
                "SELECT 1 FROM extractions e JOIN documents d ON d.id = e.document_id WHERE d.deleted_at IS NULL "
                "AND e.document_type IN ('INCOMING_INVOICE','OUTGOING_INVOICE') "
                "AND NOT EXISTS (SELECT 1 FROM skonto s WHERE s.document_id = d.id) LIMIT 1")) {
      dienst_fehlt(23, "skonto_nachtragen");
    }
    return;
  }
  d.skonto_nachtragen(conn);
}

// Turns stored cents into the decimal text the rules work with; a null amount stays absent and
// does not become zero. The row must come from a query that selects all five columns read here.
Betraege betraege_aus(const Zeile& z) {
  Betraege b;
  b.document_type = z["document_type"].as_text();
  b.net = cents_zu_text(z["net_amount_cents"]);
  b.vat = cents_zu_text(z["vat_amount_cents"]);
  b.gross = cents_zu_text(z["gross_amount_cents"]);
  b.vat_rate = z["vat_rate"].opt_text();
  return b;
}

void m031(Connection& conn, const Schrittdienste& d) {
  auto zeilen = conn.query(
      "SELECT e.id, e.document_type, e.net_amount_cents, e.vat_amount_cents, e.gross_amount_cents, e.vat_rate, "
      "e.validation_errors, e.validation_status, d.id AS doc_id, d.ocr_text, d.status, d.review_reasons "
      "FROM extractions e JOIN documents d ON d.id = e.document_id WHERE COALESCE(d.ocr_text, '') <> ''");
  // Returning before the service check lets a database without document text pass even when the
  // service is missing.
  if (zeilen.empty()) return;
  if (!d.steuerregel) dienst_fehlt(31, "steuerregel");
  for (const auto& z : zeilen) {
    auto ergebnis = d.steuerregel(betraege_aus(z), z["ocr_text"].as_text());
    if (!ergebnis) continue;
    Json funde = liste_oder_null(z["validation_errors"].as_text());
    Json gruende = liste_oder_null(z["review_reasons"].as_text());
    // If either list is unreadable, both are emptied. Then rest cannot be shorter than funde,
    // fixed stays false, and the stored findings and status survive while the amounts are still
    // updated.
    if (funde.is_null() || gruende.is_null()) {
      funde = Json::array();
      gruende = Json::array();
    }
    Json rest = Json::array();
    for (const auto& f : funde) {
      if (!(f.is_object() && f.value("code", "") == "MISSING_AMOUNTS")) rest.push_back(f);
    }
    const auto& b = ergebnis->betraege;
    // Counts as repaired when a gross amount is now known and at least one MISSING_AMOUNTS finding
    // was dropped. With MISSING_AMOUNTS and VAT_MISMATCH stored, one of two findings remains and
    // the status becomes WARNING; with the first alone it becomes OK.
    bool fixed = b.gross.has_value() && rest.size() < funde.size();
    std::string errors = z["validation_errors"].as_text();
    if (errors.empty()) errors = "[]";
    std::string status = z["validation_status"].as_text();
    if (fixed) {
      errors = json_kurz(rest);
      status = rest.empty() ? "OK" : "WARNING";
    }
    conn.execute(
        "UPDATE extractions SET steuergrund = ?, net_amount_cents = ?, vat_amount_cents = ?, gross_amount_cents = ?, "
        "vat_rate = ?, validation_errors = ?, validation_status = ? WHERE id = ?",
        {ergebnis->grund, text_zu_cents(b.net), text_zu_cents(b.vat), text_zu_cents(b.gross), Wert(b.vat_rate), errors,
         status, z["id"]});
    // The document is released only if no finding is left and the validation warning was its sole
    // reason for review; a second reason keeps it there.
    if (fixed && rest.empty() && z["status"].as_text() == "NEEDS_REVIEW" &&
        nur_validation_warning(z["review_reasons"].as_text())) {
      conn.execute("UPDATE documents SET status = 'PROCESSED', review_reasons = '[]' WHERE id = ?", {z["doc_id"]});
    }
  }
}

void m032(Connection& conn, const Schrittdienste& d) {
  auto zeilen = conn.query(
      "SELECT s.document_id, s.satz_hundertstel, s.frist_tage, s.frist_datum, s.zahlungsziel_tage, d.ocr_text "
      "FROM skonto s JOIN documents d ON d.id = s.document_id WHERE s.quelle = 'text'");
  // The query takes only terms whose quelle is 'text', so rows from any other source are not read
  // again.
  if (zeilen.empty()) return;
  if (!d.skonto_erkenne) dienst_fehlt(32, "skonto_erkenne");
  std::vector<std::int64_t> geaendert;
  for (const auto& z : zeilen) {
    auto l = d.skonto_erkenne(z["ocr_text"].as_text());
    if (!l) continue;
    // rate in hundredths: rate times 100, half up
    Wert satz(static_cast<long long>(
        (util::Decimal::from_string(l->satz) * util::Decimal(100)).to_int(util::Rounding::half_up)));
    // Absent values become null here and can be compared with the stored columns. The rate above
    // turns "2.5" into 250 and "2.345" into 235.
    Wert ftage(l->frist_tage), fdatum(l->frist_datum), ziel(l->zahlungsziel_tage);
    // Unchanged rows are skipped so that their change time stays as it was and they do not appear
    // in the journal entry below.
    if (z["satz_hundertstel"] == satz && z["frist_tage"] == ftage &&
        z["frist_datum"].as_text() == fdatum.as_text() && z["zahlungsziel_tage"] == ziel) {
      continue;
    }
    conn.execute(
        "UPDATE skonto SET satz_hundertstel = ?, frist_tage = ?, frist_datum = ?, zahlungsziel_tage = ?, "
        "geaendert = datetime('now','localtime') WHERE document_id = ? AND quelle = 'text'",
        {satz, ftage, fdatum, ziel, z["document_id"]});
    geaendert.push_back(z["document_id"].as_int());
  }
  // The changed documents are journalled in one call after the loop; with no change there is no
  // entry.
  if (!geaendert.empty()) {
    journal::schreibe_belege(conn, geaendert, "skonto_frist_korrigiert",
                             "Skontofrist aus dem Belegtext neu gelesen, die Klausel bindet jetzt statt der "
                             "Satzposition (C-2).",
                             "beleg");
  }
}

void m033(Connection& conn, const Schrittdienste& d) {
  // Fills in missing closing times first, before the early return and independent of any service.
  conn.execute("UPDATE kasse_abschluss SET abgeschlossen_am = datetime('now') WHERE abgeschlossen_am IS NULL OR abgeschlossen_am = ''");
  auto zeilen = conn.query("SELECT monat, bestand_cents FROM kasse_abschluss ORDER BY monat");
  if (zeilen.empty()) return;
  if (!d.endbestand_voll) dienst_fehlt(33, "endbestand_voll");
  for (const auto& z : zeilen) {
    std::string monat = z["monat"].as_text();
    auto neu = d.endbestand_voll(conn, monat);
    auto alt = z["bestand_cents"].as_int();
    // Only months whose recomputed balance differs are rewritten, each with a journal entry that
    // keeps both the old and the new amount.
    if (neu == alt) continue;
    conn.execute("UPDATE kasse_abschluss SET bestand_cents = ? WHERE monat = ?", {static_cast<long long>(neu), monat});
    journal::schreibe(conn, "buchung", "kasse-abschluss:" + monat, "kasse_abschluss_korrigiert",
                      Json{{"monat", monat},
                           {"vorher_cents", alt},
                           {"nachher_cents", neu},
                           {"grund", "Barbeleg nach Abschluss veraenderte den Endbestand rueckwirkend (C-5)."}});
  }
}

void m036(Connection& conn, const Schrittdienste&) {
  skript(conn, schema::RECHNUNGEN_036);
  // A table already in the later shape keeps its later guards.
  skript(conn, conn.column_exists("rechnungen", "absender") ? schema::RECHNUNG_GUARDS_043 : schema::RECHNUNG_GUARDS_036);
}

void m040(Connection& conn, const Schrittdienste& d) {
  // Leaves out documents that have a row in rechnungen and those where a user correction touched
  // an amount or the rate, so that the rule does not overwrite a corrected value.
  auto zeilen = conn.query(
      "SELECT e.id, e.document_type, e.net_amount_cents, e.vat_amount_cents, e.gross_amount_cents, e.vat_rate, "
      "e.validation_errors, d.ocr_text FROM extractions e JOIN documents d ON d.id = e.document_id "
      "WHERE COALESCE(d.ocr_text, '') <> '' AND e.net_amount_cents IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM rechnungen r WHERE r.document_id = d.id) "
      "AND NOT EXISTS (SELECT 1 FROM corrections c WHERE c.document_id = d.id "
      "  AND c.field_name IN ('net_amount','vat_amount','gross_amount','vat_rate'))");
  if (zeilen.empty()) return;
  if (!d.gesamtbetrag_korrigieren) dienst_fehlt(40, "gesamtbetrag_korrigieren");
  for (const auto& z : zeilen) {
    std::optional<Betraege> neu;
    // The try block covers the calculation alone. A value that cannot be computed skips its row,
    // while errors of another kind, and those of the update below, abort the step.
    try {
      neu = d.gesamtbetrag_korrigieren(betraege_aus(z), z["ocr_text"].as_text());
    } catch (const util::DecimalError&) {
      continue;  // a stored value that builds no record
    } catch (const Fehler& e) {
      if (e.fehlerart() != Fehlerart::ungueltig) throw;
      continue;  // a stored value the rules refuse
    }
    if (!neu) continue;
    Json funde = liste_oder_null(z["validation_errors"].as_text());
    // Unreadable findings count as none here, so the update below stores an empty list in their
    // place.
    if (funde.is_null()) funde = Json::array();
    Json rest = Json::array();
    for (const auto& f : funde) {
      // Only the finding about the gross amount goes, since that amount has just been determined
      // again; NOT_IN_TEXT for another field stays, and validation_status is not touched.
      if (!(f.is_object() && f.value("code", "") == "NOT_IN_TEXT" && f.value("field", "") == "gross_amount")) {
        rest.push_back(f);
      }
    }
    conn.execute(
        "UPDATE extractions SET net_amount_cents = ?, vat_amount_cents = ?, gross_amount_cents = ?, vat_rate = ?, "
        "validation_errors = ? WHERE id = ?",
        {text_zu_cents(neu->net), text_zu_cents(neu->vat), text_zu_cents(neu->gross), Wert(neu->vat_rate),
         json_kurz(rest), z["id"]});
  }
}

// The rebuild needs foreign keys off, which SQLite ignores inside a
// transaction: it leaves the runner's empty transaction and brings its own.
void m043(Connection& conn, const Schrittdienste&) {
  // Makes the step repeatable: if the rebuild was committed but the number was not stored, the
  // next run ends here. The runner's transaction is still open in that case, and the runner stores
  // the number in it.
  if (conn.column_exists("rechnungen", "absender")) return;
  // This commit also gives up the write lock, which is why the column is checked again below and
  // the runner reads the version again afterwards.
  conn.commit();
  conn.execute("PRAGMA foreign_keys = OFF");
  try {
    // Between the two transactions another connection may have rebuilt it.
    conn.begin(true);
    if (conn.column_exists("rechnungen", "absender")) {
      conn.commit();
      conn.execute("PRAGMA foreign_keys = ON");
      return;
    }
    // The seven scripts and the key check share one transaction. skript joins it because it is
    // already open, so a failure in any of them brings back the old tables and triggers.
    skript(conn, schema::DOKUMENT_GUARDS_DROP);
    skript(conn, schema::RECHNUNGEN_NEU_043);
    skript(conn, schema::RECHNUNG_GUARDS_043);
    skript(conn, schema::NUMMERN_NEU_043);
    skript(conn, schema::NUMMERN_GUARD);
    skript(conn, schema::KONTAKTE_043);
    skript(conn, schema::DOKUMENT_GUARDS);
    // With foreign keys off, SQLite did not check the rebuild, so the check has to happen before
    // the commit. It covers the whole database: a violation that existed earlier in some other
    // table stops the step as well.
    auto verstoesse = conn.query("PRAGMA foreign_key_check");
    if (!verstoesse.empty()) {
      // each violation as the check's four values: table, row id, referenced table, key number
      std::string text = "Fremdschlüssel nach dem Umbau verletzt: [";
      // The message names at most three violations, which keeps it readable when a whole table is
      // affected.
      for (std::size_t i = 0; i < verstoesse.size() && i < 3; ++i) {
        const auto& v = verstoesse[i];
        if (i) text += ", ";
        text += "('" + v[0].as_text() + "', " + v[1].as_text() + ", '" + v[2].as_text() + "', " + v[3].as_text() + ")";
      }
      throw MigrationFehler(text + "]");
    }
    conn.commit();
  } catch (...) {
    // An error from the rollback is swallowed so that the original one reaches the caller.
    try {
      conn.rollback();
    } catch (...) {
    }
    conn.execute("PRAGMA foreign_keys = ON");
    throw;
  }
  conn.execute("PRAGMA foreign_keys = ON");
}

void m045(Connection& conn, const Schrittdienste&) {
  // The script for step 45 works on an existing table, so a database without one first gets the
  // shape of step 24.
  if (!conn.table_exists("belegtypen")) skript(conn, schema::BELEGTYPEN_024);
  skript(conn, schema::BELEGTYPEN_NEU_045);
}

std::string neue_uuid() { return util::uuid4(); }

// Sets the stored positions back to their start values. The colon keeps the two patterns apart: a
// key starting with "gesehen-zeile:" does not match 'gesehen:%'.
void gesehen_zuruecksetzen(Connection& conn) {
  conn.execute("UPDATE verbund_stand SET wert = '0' WHERE schluessel LIKE 'gesehen:%'");
  conn.execute("UPDATE verbund_stand SET wert = '' WHERE schluessel LIKE 'gesehen-zeile:%'");
}

void m056(Connection& conn, const Schrittdienste& d) {
  gesehen_zuruecksetzen(conn);
  auto ids = conn.query("SELECT id FROM kasse_bewegungen ORDER BY id");
  if (!ids.empty() && !d.kasse_bewegung) dienst_fehlt(56, "kasse_bewegung");
  for (const auto& z : ids) {
    auto gid = neue_uuid();
    // The global id is written before the service reads the row, so the state it builds can
    // already contain the id under which the journal files it.
    conn.execute("UPDATE kasse_bewegungen SET global_id = ?, altbestand = 1 WHERE id = ?", {gid, z[0]});
    auto zustand = d.kasse_bewegung(conn, z[0].as_int());
    if (zustand) journal::schreibe_kasse(conn, "kasse", gid, *zustand);
  }
  auto monate = conn.query("SELECT monat FROM kasse_abschluss ORDER BY monat");
  if (monate.empty()) return;
  // Both services are needed as soon as one closed month exists, though the message names only the
  // first.
  if (!d.abschluss_zustand || !d.abschluss_plausibel) dienst_fehlt(56, "abschluss_zustand");
  for (const auto& z : monate) {
    std::string monat = z[0].as_text();
    std::string zustand = d.abschluss_zustand(conn, monat);
    // A month whose state fails the plausibility test keeps its stand_json and gets no journal
    // entry.
    if (!d.abschluss_plausibel(zustand)) continue;
    conn.execute("UPDATE kasse_abschluss SET stand_json = ? WHERE monat = ?", {zustand, monat});
    journal::schreibe_kasse(conn, "kasse_abschluss", monat, util::loads(zustand));
  }
}

// Without the service the step passes only if both kontakte and rechnungen are empty; a row in
// either one stops it.
void m057(Connection& conn, const Schrittdienste& d) {
  if (d.rechnungskennungen) {
    d.rechnungskennungen(conn);
  } else if (gibt_es(conn, "SELECT 1 FROM kontakte LIMIT 1") || gibt_es(conn, "SELECT 1 FROM rechnungen LIMIT 1")) {
    dienst_fehlt(57, "rechnungskennungen");
  }
  gesehen_zuruecksetzen(conn);
}

// A step that creates the tables of a subsystem above the database.
void tabellenschritt(Connection& conn, const std::function<void(Connection&)>& f, int nummer, const char* name) {
  // Unlike the data steps above, this fails even on an empty database, because without the service
  // the tables would not be created.
  if (!f) dienst_fehlt(nummer, name);
  f(conn);
}

void m069(Connection& conn, const Schrittdienste&) {
  // instr is only a coarse filter on the stored JSON text, and the word may also stand in a
  // message. The loop decides by the parsed code.
  auto zeilen = conn.query(
      "SELECT e.id, e.validation_errors, d.id AS doc_id, d.status, d.review_reasons FROM extractions e "
      "JOIN documents d ON d.id = e.document_id WHERE e.gross_amount_cents IS NOT NULL "
      "AND instr(e.validation_errors, 'MISSING_AMOUNTS') > 0");
  for (const auto& z : zeilen) {
    Json funde = liste_oder_null(z["validation_errors"].as_text());
    Json gruende = liste_oder_null(z["review_reasons"].as_text());
    if (funde.is_null() || gruende.is_null()) continue;
    Json rest = Json::array();
    for (const auto& f : funde) {
      if (!(f.is_object() && f.value("code", "") == "MISSING_AMOUNTS")) rest.push_back(f);
    }
    // No finding was removed, so the word occurred somewhere other than in a code, and the row
    // stays as it is.
    if (rest.size() == funde.size()) continue;
    bool warnung = false;
    // Only severity "warning" keeps the status at WARNING; findings of other severities stay in
    // the list while the status becomes OK. Step 31 differs: there any remaining finding means
    // WARNING.
    for (const auto& f : rest) warnung = warnung || (f.is_object() && f.value("severity", "") == "warning");
    conn.execute("UPDATE extractions SET validation_errors = ?, validation_status = ? WHERE id = ?",
                 {json_kurz(rest), warnung ? "WARNING" : "OK", z["id"]});
    if (!warnung && z["status"].as_text() == "NEEDS_REVIEW" && nur_validation_warning(z["review_reasons"].as_text())) {
      conn.execute("UPDATE documents SET status = 'PROCESSED', review_reasons = '[]' WHERE id = ?", {z["doc_id"]});
    }
  }
}

// Three independent clean-ups. In the last one a full link is removed when the shares for the same
// document add up to less than the booking: 6000 cents of shares against a booking of -10000 clear
// the link, 10000 cents keep it. Absolute values make the sign irrelevant.
void m070(Connection& conn, const Schrittdienste&) {
  static const std::vector<std::string> rechnungspruefung = {
      "VAT_MISMATCH",         "MISSING_AMOUNTS",        "TOTALS_MISMATCH",
      "UNKNOWN_VAT_RATE",     "LINE_VAT_MISMATCH",      "LINE_TOTALS_MISMATCH",
      "LINES_NET_SUM_MISMATCH", "LINES_VAT_SUM_MISMATCH", "HEADER_RATE_ON_MULTI_RATE"};
  // 1. bank statements carry no invoice-check findings
  for (const auto& z : conn.query(
           "SELECT e.id, e.validation_errors, d.id AS doc_id, d.review_reasons FROM extractions e "
           "JOIN documents d ON d.id = e.document_id "
           "WHERE e.document_type = 'BANK_DOCUMENT' AND e.validation_status = 'WARNING'")) {
    Json funde = liste_oder_null(z["validation_errors"].as_text());
    Json gruende = liste_oder_null(z["review_reasons"].as_text());
    if (funde.is_null() || gruende.is_null()) continue;
    Json rest = Json::array();
    for (const auto& f : funde) {
      // A finding that is not an object gets an empty code, matches no entry of the list and is
      // therefore kept.
      std::string code = f.is_object() ? f.value("code", "") : "";
      if (std::find(rechnungspruefung.begin(), rechnungspruefung.end(), code) == rechnungspruefung.end()) {
        rest.push_back(f);
      }
    }
    if (rest.size() == funde.size()) continue;
    bool warnung = false;
    for (const auto& f : rest) warnung = warnung || (f.is_object() && f.value("severity", "") == "warning");
    conn.execute("UPDATE extractions SET validation_errors = ?, validation_status = ? WHERE id = ?",
                 {json_kurz(rest), warnung ? "WARNING" : "OK", z["id"]});
    // Goes through the general rule, so other reasons for review survive and the document is
    // released only if this was the last one.
    if (!warnung) grund_zuruecknehmen(conn, z["doc_id"].as_int(), "validation_warning");
  }
  // 2. the receipt-or-invoice question answered by a corrected type
  for (const auto& z : conn.query(
           "SELECT d.id FROM documents d WHERE instr(d.review_reasons, 'bon_oder_rechnung') > 0 "
           "AND EXISTS (SELECT 1 FROM corrections c WHERE c.document_id = d.id AND c.scope = 'extraction' "
           "AND c.line_position IS NULL AND c.field_name = 'document_type')")) {
    grund_zuruecknehmen(conn, z[0].as_int(), "bon_oder_rechnung");
  }
  // 3. a stale full link beside partial shares for the same document
  conn.execute(
      "UPDATE buchungen SET document_id = NULL, zuordnung = NULL WHERE document_id IS NOT NULL AND id IN ("
      " SELECT b.id FROM buchungen b JOIN zahlungsanteile a ON a.buchung_id = b.id AND a.document_id = b.document_id"
      " GROUP BY b.id HAVING SUM(abs(a.betrag_cents)) < abs(b.betrag_cents))");
}

// Steps with code beyond their declared columns and script, run after them.
const std::map<int, MigrationStep>& datenschritte() {
  // Keyed by step number, so the order of the entries has no meaning; a number without an entry
  // consists of columns and script alone.
  static const std::map<int, MigrationStep> m = {
      {10, m010},
      {12, m012},
      {14, m014},
      {21, m021},
      {23, m023},
      {31, m031},
      {32, m032},
      {33, m033},
      {36, m036},
      {40, m040},
      {43, m043},
      {45, m045},
      {56, m056},
      {57, m057},
      {58, [](Connection& c, const Schrittdienste& d) { tabellenschritt(c, d.finanzverbund, 58, "finanzverbund"); }},
      {59, [](Connection& c, const Schrittdienste& d) { tabellenschritt(c, d.personen_verbund, 59, "personen_verbund"); }},
      {60, [](Connection& c, const Schrittdienste& d) { tabellenschritt(c, d.finanzrelationen, 60, "finanzrelationen"); }},
      {62, [](Connection& c, const Schrittdienste& d) { tabellenschritt(c, d.nummernkonflikte, 62, "nummernkonflikte"); }},
      {63, [](Connection& c, const Schrittdienste& d) { tabellenschritt(c, d.finanzkonflikte, 63, "finanzkonflikte"); }},
      {69, m069},
      {70, m070},
      {74, [](Connection& c, const Schrittdienste&) { suchtext_alle(c); }},
      {84, [](Connection& c, const Schrittdienste&) { merkmale_alle(c); }},
      // the finance stock as first revision records in place of the plain
      // values step 060 stored
      {78,
       [](Connection& c, const Schrittdienste& d) {
         // Runs only where the table finanzrelationen_schema exists; otherwise there is nothing to
         // convert and the service is not required.
         if (c.table_exists("finanzrelationen_schema")) tabellenschritt(c, d.finanzrelationen, 78, "finanzrelationen");
       }},
  };
  return m;
}

void schritt_ausfuehren(Connection& conn, const Schrittdienste& dienste, int nummer) {
  // Step numbers start at 1 and the list at 0, so step 43 is entry 42. at() throws if the schema
  // list is shorter than the number of steps.
  const auto& def = schema::schritte().at(static_cast<std::size_t>(nummer - 1));
  for (const auto& sp : def.spalten) {
    // Skipping missing tables and existing columns lets a step run on a database that already has
    // part of the later shape, where ALTER TABLE would fail.
    if (conn.table_exists(sp.tabelle) && !conn.column_exists(sp.tabelle, sp.name)) {
      conn.execute(std::string("ALTER TABLE ") + sp.tabelle + " ADD COLUMN " + sp.name + " " + sp.definition);
    }
  }
  if (def.skript && *def.skript) skript(conn, def.skript);
  // The data function comes last because it may rely on the columns and tables created just above.
  auto it = datenschritte().find(nummer);
  if (it != datenschritte().end()) it->second(conn, dienste);
}

// Gives each step number a function of its own with the common signature, so the list can hold
// plain functions without captured state.
template <int N>
void schritt(Connection& conn, const Schrittdienste& dienste) {
  schritt_ausfuehren(conn, dienste, N);
}

template <int... N>
std::vector<MigrationStep> liste(std::integer_sequence<int, N...>) {
  // The sequence counts from 0, hence N + 1: the values 0 to 84 give the steps 1 to 85 in order.
  return {&schritt<N + 1>...};
}

void altlasten_entfernen(Connection& conn) {
  for (const auto& name : ALTLASTEN()) {
    if (conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).is_null()) continue;
    std::vector<std::string> verweise;
    // Searches all other tables for a foreign key to this one. Dropping a referenced table would
    // leave those keys pointing at nothing, so a single hit keeps it, with a warning in the log.
    for (const auto& t : conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> ?", {name})) {
      auto tab = t[0].as_text();
      if (!conn.scalar("SELECT 1 FROM pragma_foreign_key_list(?) WHERE \"table\" = ?", {tab, name}).is_null()) {
        verweise.push_back(tab);
      }
    }
    if (!verweise.empty()) {
      std::string liste_text;
      for (const auto& v : verweise) liste_text += (liste_text.empty() ? "" : ", ") + v;
      protokoll()->warn("{} bleibt, weil {} darauf zeigt", name, liste_text);
      continue;
    }
    // another connection may drop it at the same moment
    Transaktion tx(conn, true);
    conn.execute("DROP TABLE IF EXISTS \"" + name + "\"");
    tx.commit();
  }
}

}  // namespace

const std::vector<MigrationStep>& MIGRATIONS() {
  // The number 85 is the schema version. A new step needs this number raised and an entry in
  // schema::schritte(), plus one in datenschritte() if it has code.
  static const std::vector<MigrationStep> l = liste(std::make_integer_sequence<int, 85>{});
  return l;
}

int schema_version() { return static_cast<int>(MIGRATIONS().size()); }

NeuereDatenbank::NeuereDatenbank(int datenbank, int programm)
    : Fehler(i18n::formatieren(
          i18n::gettext("Die Datenbank hat den Schemastand %(datenbank)s, dieses Programm (fendrel %(version)s) kennt "
                        "nur Stand %(programm)s: Sie wurde mit einer neueren Version von fendrel benutzt. Bitte diese "
                        "neuere Version installieren; die Datenbank bleibt bis dahin unverändert."),
          {{"datenbank", std::to_string(datenbank)},
           {"programm", std::to_string(programm)},
           {"version", std::string(bauinfo::VERSION)}})),
      datenbank_(datenbank),
      programm_(programm) {}

void migrate(Connection& conn, const Schrittdienste& dienste) { migrate(conn, dienste, schema_version()); }

// Runs the steps after the stored version up to bis, capped at the newest known one: from 42 to 85
// that is 43 to 85. A target below the stored version runs nothing. If the caller has a
// transaction open, the first step joins it and its commit also commits the caller's work.
void migrate(Connection& conn, const Schrittdienste& dienste, int bis) {
  int v = static_cast<int>(conn.scalar("PRAGMA user_version").as_int());
  // Refuses before the first write, so a database from a newer program stays unchanged.
  if (v > schema_version()) throw NeuereDatenbank(v, schema_version());
  int ziel = std::min(bis, schema_version());
  for (int k = v + 1; k <= ziel; ++k) {
    // Another connection (a request of the same page, a second process)
    // may migrate at the same moment: the write lock is taken first,
    // waiting for it, and the version read again under it. A step begun
    // as a reader could not wait: SQLite refuses at once when a reader
    // wants to write while another writes.
    if (!conn.in_transaction()) conn.begin(true);
    try {
      if (int jetzt = static_cast<int>(conn.scalar("PRAGMA user_version").as_int()); jetzt >= k) {
        conn.commit();
        // Jumps to the number reached meanwhile: if k is 43 and the version now reads 45, the loop
        // goes on with 46.
        k = jetzt;
        continue;
      }
      MIGRATIONS()[static_cast<std::size_t>(k - 1)](conn, dienste);
      if (!conn.in_transaction()) {
        // Step 043 committed its own work and so let go of the lock: another
        // connection may have finished this step and later ones meanwhile.
        // Writing this step's number then would set the version back and
        // make the later steps run a second time.
        conn.begin(true);
        if (int jetzt = static_cast<int>(conn.scalar("PRAGMA user_version").as_int()); jetzt >= k) {
          conn.commit();
          k = jetzt;
          continue;
        }
      }
      conn.execute("PRAGMA user_version = " + std::to_string(k));
      conn.commit();
    } catch (...) {
      try {
        // Step 43 may already have rolled back its own transaction, so there is not always one
        // left to end.
        if (conn.in_transaction()) conn.execute("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }
  // Runs on each call that aims at the full version, even when no step was due. A table kept
  // because of a reference is thus dropped later, once the reference has gone.
  if (bis >= schema_version()) altlasten_entfernen(conn);
}

}  // namespace fendrel::db
