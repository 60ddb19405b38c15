// Single-field writes of a stored extraction, correction rows, duplicate
// marks and the one-time backfills.
#include <algorithm>
#include <set>

#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_intern.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::db {

using intern::W;
using util::Decimal;

// Maps each field name that callers may correct to the column that stores it; the names differ
// only for money, whose columns end in _cents. update_extraction_field puts the column into its
// SQL text, so this table also decides which names get that far: a name without an entry is
// refused before a statement is built.
const std::vector<std::pair<std::string, std::string>>& CORRECTABLE_FIELDS() {
  static const std::vector<std::pair<std::string, std::string>> f = {
      {"document_type", "document_type"},
      {"document_date", "document_date"},
      {"invoice_number", "invoice_number"},
      {"supplier", "supplier"},
      {"customer", "customer"},
      {"description", "description"},
      {"net_amount", "net_amount_cents"},
      {"vat_amount", "vat_amount_cents"},
      {"gross_amount", "gross_amount_cents"},
      {"vat_rate", "vat_rate"},
      {"currency", "currency"},
      {"payment_due_date", "payment_due_date"},
      {"zahlungsart", "zahlungsart"},
      {"payment_date", "payment_date"},
      {"iban", "iban"},
      {"tax_number", "tax_number"},
      {"company_registration_number", "company_registration_number"},
      {"country", "country"},
      {"steueranteile", "steueranteile"},
  };
  return f;
}

// The same mapping for the columns of line_items. unit_price is no money field for ist_geldfeld,
// so gespeichert passes it on as text, while net_amount, vat_amount and gross_amount of a position
// become cents.
const std::vector<std::pair<std::string, std::string>>& LINE_ITEM_FIELDS() {
  static const std::vector<std::pair<std::string, std::string>> f = {
      {"description", "description"},          {"quantity", "quantity"},
      {"unit_price", "unit_price"},            {"net_amount", "net_amount_cents"},
      {"vat_rate", "vat_rate"},                {"vat_amount", "vat_amount_cents"},
      {"gross_amount", "gross_amount_cents"},
  };
  return f;
}

// Expects the field name, not the column: "net_amount" is true, "net_amount_cents" is false.
bool ist_geldfeld(const std::string& f) { return f == "net_amount" || f == "vat_amount" || f == "gross_amount"; }

namespace {

// The returned pointer refers to an entry of the table itself. It stays valid because both tables
// are static and constant; a temporary table passed here would leave it dangling.
const std::string* spalte(const std::vector<std::pair<std::string, std::string>>& tabelle, const std::string& feld) {
  for (const auto& [f, s] : tabelle) {
    if (f == feld) return &s;
  }
  return nullptr;
}

// The stored form of a canonical value: cents for money, the text otherwise.
Wert gespeichert(const std::string& feld, const std::optional<std::string>& wert) {
  // Fields other than money go through unchanged, so an empty text stays an empty text. For money,
  // a missing and an empty value both give an empty Wert.
  if (!ist_geldfeld(feld)) return Wert(wert);
  if (!wert || wert->empty()) return {};
  // An amount of 12.34 is stored as 1234. A text that does not parse throws RepositoryWertFehler,
  // which apply_corrections_standard catches in order to skip that one row.
  auto d = Decimal::parse(*wert);
  if (!d) throw RepositoryWertFehler("Kein Betrag für " + feld + ": " + *wert);
  return W(*to_cents(d));
}

}  // namespace

// ------------------------------------------ writes after an extraction ----

void set_steueranteile(Connection& conn, std::int64_t document_id, const std::optional<std::string>& text) {
  bool leer = !text || text->empty();
  // Without the column there is nothing to clear, so an empty value returns quietly. A real value
  // still goes on to the UPDATE, which SQLite rejects for the unknown column, so the value is not
  // lost in silence.
  if (!conn.column_exists("extractions", "steueranteile")) {
    if (leer) return;
  }
  conn.execute("UPDATE extractions SET steueranteile = ? WHERE document_id = ?",
               {leer ? Wert() : Wert(*text), W(document_id)});
}

// A database without the column answers like a document without a value, so callers need not know
// the state of the schema.
std::optional<std::string> steueranteile_von(Connection& conn, std::int64_t document_id) {
  if (!conn.column_exists("extractions", "steueranteile")) return std::nullopt;
  return conn.scalar("SELECT steueranteile FROM extractions WHERE document_id = ?", {W(document_id)}).opt_text();
}

// Does not commit; the write belongs to the caller's transaction. An empty text is stored as
// given, and zahlungsart_nachtragen treats it like NULL.
void set_zahlungsart(Connection& conn, std::int64_t document_id, const std::optional<std::string>& art) {
  conn.execute("UPDATE extractions SET zahlungsart = ? WHERE document_id = ?", {Wert(art), W(document_id)});
}

// A missing and an empty marker are both stored as an empty Wert, which makes the document a
// candidate for marker_nachtragen again. The commit here also covers whatever the caller had
// already written on this connection.
void set_status_marker(Connection& conn, std::int64_t document_id, const std::optional<std::string>& marker) {
  intern::eigene_transaktion(conn, [&] {
    conn.execute("UPDATE extractions SET status_marker = ? WHERE document_id = ?",
                 {marker && !marker->empty() ? Wert(*marker) : Wert(), W(document_id)});
  });
}

// -------------------------------------------------------- field updates ----

namespace {
// Columns of an extraction that belong to the document's finance state.
bool finanzspalte(const std::string& spalte) {
  // These are column names, unlike the field names ist_geldfeld takes. A column left out here is
  // written by update_extraction_field without a finance action.
  static const std::set<std::string> s = {"document_type",    "gross_amount_cents", "currency",    "net_amount_cents",
                                          "vat_amount_cents", "vat_rate",           "payment_date"};
  return s.count(spalte) > 0;
}
}  // namespace

// Writes one corrected value into the extraction. Finance columns go through finanz_atomar, the
// others are written directly and left for the caller to commit. A document without an extraction
// matches no row and raises no error.
void update_extraction_field(Connection& conn, std::int64_t document_id, const std::string& field_name,
                             const std::optional<std::string>& value) {
  const auto* s = spalte(CORRECTABLE_FIELDS(), field_name);
  if (!s) throw RepositoryWertFehler("Unbekanntes Feld: " + field_name);
  // A column name cannot be a bound parameter, so it comes from the table and only the value is
  // bound. The lambda takes its connection as an argument because finanz_atomar passes one in. The
  // value is converted inside, so a bad amount throws before the UPDATE runs.
  auto schreiben = [&](Connection& c) {
    c.execute("UPDATE extractions SET " + *s + " = ? WHERE document_id = ?",
              {gespeichert(field_name, value), W(document_id)});
  };
  // a finance fact changes only inside a finance action (joining a running one)
  if (finanzspalte(*s)) return finanz_atomar(conn, Finanzobjekte{{document_id}, {}, {}}, schreiben);
  schreiben(conn);
}

// Positions hang on the extraction's id, not on the document's, hence the subselect. An unknown
// position changes nothing and raises no error. There is no finance action and no commit here, not
// even for the money fields.
void update_line_item_field(Connection& conn, std::int64_t document_id, std::int64_t line_position,
                            const std::string& field_name, const std::optional<std::string>& value) {
  const auto* s = spalte(LINE_ITEM_FIELDS(), field_name);
  if (!s) throw RepositoryWertFehler("Unbekanntes Positionsfeld: " + field_name);
  conn.execute("UPDATE line_items SET " + *s +
                   " = ? WHERE position = ? AND extraction_id = (SELECT id FROM extractions WHERE document_id = ?)",
               {gespeichert(field_name, value), W(line_position), W(document_id)});
}

// Status and issue list go out in one statement, so a reader cannot see a new status beside old
// issues. The commit is left to the caller.
void update_validation(Connection& conn, std::int64_t document_id, const models::ValidationReport& validation) {
  util::Json a = util::Json::array();
  for (const auto& i : validation.issues) a.push_back(i.to_json());
  conn.execute("UPDATE extractions SET validation_status = ?, validation_errors = ? WHERE document_id = ?",
               {validation.status, util::dumps(a), W(document_id)});
}

// Replays the stored corrections over the extraction. The result counts rows that were applied
// without an error, not rows that changed: of three corrections, one with an unreadable amount, it
// returns 2. Errors other than RepositoryWertFehler end the replay and reach the caller.
int apply_corrections_standard(Connection& conn, std::int64_t document_id) {
  int n = 0;
  for (const auto& k : list_corrections(conn, document_id)) {
    auto scope = k["scope"].as_text();
    auto feld = k["field_name"].as_text();
    // A correction may have no value; it then empties the field instead of being skipped.
    auto wert = k["corrected_value"].opt_text();
    try {
      if (scope == "line_item") {
        // Without a position the correction cannot name its line, so it is passed over and not
        // counted.
        if (k["line_position"].is_null()) continue;
        update_line_item_field(conn, document_id, k["line_position"].as_int(), feld, wert);
      } else if (scope == "extraction") {
        update_extraction_field(conn, document_id, feld, wert);
      } else {
        continue;
      }
      ++n;
    } catch (const RepositoryWertFehler&) {
      // a field no longer known or no number where one is needed: skipped
    }
  }
  return n;
}

// ------------------------------------------------------- correction rows ----

namespace {
// Declared ahead because upsert_correction calls it before its definition; both unnamed namespaces
// of this source are the same one.
void korrektur_schreiben(Connection& conn, std::int64_t document_id, const std::string& field_name,
                         const std::optional<std::string>& corrected_value,
                         const std::optional<std::string>& previous_value, const std::string& scope,
                         std::optional<std::int64_t> line_position, const std::optional<std::string>& note);
}  // namespace

// Records a correction without touching the extraction itself; that takes update_extraction_field
// or a replay by apply_corrections_standard. Apart from the payment date, the caller commits.
void upsert_correction(Connection& conn, std::int64_t document_id, const std::string& field_name,
                       const std::optional<std::string>& corrected_value,
                       const std::optional<std::string>& previous_value, const std::string& scope,
                       std::optional<std::int64_t> line_position, const std::optional<std::string>& note) {
  if (field_name == "payment_date" && scope == "extraction" && !line_position) {
    // the decision on the payment date is part of the document's finance state
    return finanz_atomar(conn, Finanzobjekte{{document_id}, {}, {}}, [&](Connection& c) {
      korrektur_schreiben(c, document_id, field_name, corrected_value, previous_value, scope, line_position, note);
    });
  }
  korrektur_schreiben(conn, document_id, field_name, corrected_value, previous_value, scope, line_position, note);
}

namespace {
// Tries the UPDATE first and inserts only when it hit no row. `line_position IS ?` also matches
// NULL with NULL, which `=` would not, so a second correction of a document field finds the first
// one. The UPDATE leaves previous_value alone: after A was corrected to B and then to C, the row
// holds C with A as the previous value.
void korrektur_schreiben(Connection& conn, std::int64_t document_id, const std::string& field_name,
                         const std::optional<std::string>& corrected_value,
                         const std::optional<std::string>& previous_value, const std::string& scope,
                         std::optional<std::int64_t> line_position, const std::optional<std::string>& note) {
  // Two empty positions never collide in a unique index, so no conflict clause.
  conn.execute(
      "UPDATE corrections SET corrected_value = ?, note = ?, corrected_at = datetime('now') WHERE document_id = ? "
      "AND scope = ? AND field_name = ? AND line_position IS ?",
      {Wert(corrected_value), Wert(note), W(document_id), scope, field_name, Wert(line_position)});
  // SQLite counts matched rows even when the values stay the same, so repeating an identical
  // correction does not add a row. The count belongs to the latest statement and has to be read
  // before another one runs.
  if (conn.changes() > 0) return;
  conn.execute(
      "INSERT INTO corrections (document_id, scope, line_position, field_name, corrected_value, previous_value, note) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {W(document_id), scope, Wert(line_position), field_name, Wert(corrected_value), Wert(previous_value),
       Wert(note)});
}
}  // namespace

// The id as second key puts several rows of one field in the order they were inserted, so a replay
// ends with the newest.
std::vector<Zeile> list_corrections(Connection& conn, std::int64_t document_id) {
  return conn.query("SELECT * FROM corrections WHERE document_id = ? ORDER BY field_name, id", {W(document_id)});
}

// Finds document-wide corrections only: a row with a line position does not match, whatever the
// scope.
std::optional<Zeile> get_correction(Connection& conn, std::int64_t document_id, const std::string& field_name,
                                    const std::string& scope) {
  return conn.query_one(
      "SELECT * FROM corrections WHERE document_id = ? AND field_name = ? AND scope = ? AND line_position IS NULL",
      {W(document_id), field_name, scope});
}

// Returns how many rows went, 0 when there was no such correction. The extraction keeps the
// corrected value; only the record of it is removed.
int delete_correction(Connection& conn, std::int64_t document_id, const std::string& field_name,
                      const std::string& scope) {
  // The payment date needs a finance action here as in upsert_correction, but only if bereit
  // accepts this connection. Otherwise the deletion takes the ordinary path below with its own
  // commit.
  if (field_name == "payment_date" && scope == "extraction" && finanzvorgang().bereit(conn)) {
    return finanz_atomar(conn, Finanzobjekte{{document_id}, {}, {}}, [&](Connection& c) {
      c.execute("DELETE FROM corrections WHERE document_id = ? AND field_name = ? AND scope = ? AND "
                "line_position IS NULL",
                {W(document_id), field_name, scope});
      // Read inside the action, directly after the DELETE, before a later statement can replace
      // the count.
      return c.changes();
    });
  }
  return intern::eigene_transaktion(conn, [&] {
    conn.execute(
        "DELETE FROM corrections WHERE document_id = ? AND field_name = ? AND scope = ? AND line_position IS NULL",
        {W(document_id), field_name, scope});
    return conn.changes();
  });
}

// ------------------------------------------------------------ duplicates ----

std::vector<Zeile> fetch_extraction_summaries(Connection& conn, std::int64_t exclude_document_id) {
  // Documents already marked as duplicates are left out, so a new match points to an unmarked
  // document instead of forming a chain. The inner join also drops documents without an
  // extraction.
  return conn.query(
      "SELECT e.document_id, e.supplier, e.invoice_number, e.document_date, e.gross_amount_cents, d.ocr_text "
      "FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id WHERE e.document_id <> ? AND d.duplicate_of IS "
      "NULL",
      {W(exclude_document_id)});
}

// Leaves the commit to the caller, unlike clear_duplicate, which commits at once.
void set_duplicate(Connection& conn, std::int64_t document_id, std::int64_t duplicate_of) {
  conn.execute("UPDATE documents SET duplicate_of = ? WHERE id = ?", {W(duplicate_of), W(document_id)});
}

void clear_duplicate(Connection& conn, std::int64_t document_id) {
  intern::eigene_transaktion(
      conn, [&] { conn.execute("UPDATE documents SET duplicate_of = NULL WHERE id = ?", {W(document_id)}); });
}

// ------------------------------------------------------------- backfills ----

std::map<std::string, std::int64_t> platzhalter_saeubern(Connection& conn,
                                                        const std::function<bool(const std::string&)>& ist_platzhalter) {
  // Values corrected by hand are collected first, so that they survive even when they look like a
  // placeholder. The pairs hold field names but are compared with column names below, which works
  // because the correctable text fields have the same name in both.
  std::set<std::pair<std::int64_t, std::string>> von_hand;
  for (const auto& r : conn.query("SELECT document_id, field_name FROM corrections WHERE scope = 'extraction'")) {
    von_hand.emplace(r[0].as_int(), r[1].as_text());
  }
  // These names become part of the SQL text, so they have to remain fixed column names.
  static const char* const TEXTFELDER[] = {"supplier", "customer", "description", "invoice_number", "iban",
                                      "tax_number", "company_registration_number", "country", "language"};
  std::map<std::string, std::int64_t> out;
  intern::eigene_transaktion(conn, [&] {
    for (const char* feld : TEXTFELDER) {
      std::int64_t n = 0;
      for (const auto& r : conn.query(std::string("SELECT id, document_id, ") + feld + " FROM extractions WHERE " +
                                      "TRIM(COALESCE(" + feld + ", '')) <> ''")) {
        // Corrections are keyed by document, so the second column is looked up here, while the
        // UPDATE below uses the extraction's own id from the first.
        if (von_hand.count({r[1].as_int(), feld})) continue;
        if (!ist_platzhalter(r[2].as_text())) continue;
        conn.execute(std::string("UPDATE extractions SET ") + feld + " = NULL WHERE id = ?", {r[0]});
        ++n;
      }
      // Only fields that lost a value appear in the result: two emptied suppliers and no other
      // find give one entry, supplier with 2.
      if (n > 0) out[feld] = n;
    }
  });
  return out;
}

// Works in two passes: marker_im_text reads the texts first, then the finds are written in one
// transaction. A failure while reading therefore leaves no half-finished backfill.
std::map<std::string, std::int64_t> marker_nachtragen(
    Connection& conn, const std::function<std::optional<std::string>(const std::string& text)>& marker_im_text) {
  std::vector<std::pair<std::int64_t, std::string>> funde;
  for (const auto& r : conn.query(
           "SELECT d.id, d.ocr_text FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE d.ocr_text IS "
           "NOT NULL AND d.ocr_text <> '' AND (e.status_marker IS NULL OR e.status_marker = '') ORDER BY d.id")) {
    auto m = marker_im_text(r[1].as_text());
    // Documents without a find are not written, so they are examined again on the next run.
    if (m && !m->empty()) funde.emplace_back(r[0].as_int(), *m);
  }
  std::map<std::string, std::int64_t> out;
  // Returning early also avoids the commit, which would otherwise close a transaction the caller
  // may have open.
  if (funde.empty()) return out;
  intern::eigene_transaktion(conn, [&] {
    for (const auto& [id, m] : funde) {
      conn.execute("UPDATE extractions SET status_marker = ? WHERE document_id = ?", {m, W(id)});
      ++out[m];
    }
  });
  return out;
}

// Differs from marker_nachtragen in two ways. It reads documents instead of dok_aktiv, and it
// stores each answer of erkenne, even an empty one. An empty answer leaves the document a
// candidate for the next run and is counted under the empty key.
std::map<std::string, std::int64_t> zahlungsart_nachtragen(
    Connection& conn,
    const std::function<std::string(const std::string&, const std::string&, const std::optional<std::string>&)>&
        erkenne) {
  std::vector<std::pair<std::int64_t, std::string>> funde;
  for (const auto& r :
       conn.query("SELECT d.id, d.ocr_text, e.document_type, e.iban FROM documents d JOIN extractions e ON "
                  "e.document_id = d.id WHERE e.zahlungsart IS NULL OR e.zahlungsart = '' ORDER BY d.id")) {
    funde.emplace_back(r[0].as_int(), erkenne(r[1].as_text(), r[2].as_text(), r[3].opt_text()));
  }
  std::map<std::string, std::int64_t> out;
  if (funde.empty()) return out;
  intern::eigene_transaktion(conn, [&] {
    for (const auto& [id, art] : funde) {
      conn.execute("UPDATE extractions SET zahlungsart = ? WHERE document_id = ?", {art, W(id)});
      ++out[art];
    }
  });
  return out;
}

}  // namespace fendrel::db
