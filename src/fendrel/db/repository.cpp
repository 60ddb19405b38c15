// Repository core: money, registration, work lists, text, status,
// extraction, records and the full reset.
#include "fendrel/db/repository.hpp"

#include <algorithm>
#include <set>

#include "fendrel/db/repository_intern.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/core/dateiarten.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::db {

using intern::W;
using models::DocumentStatus;
using util::Decimal;
using util::Json;

namespace intern {

// The logger is fetched at the first call and then kept, so nothing here depends on the order in
// which static objects are initialised.
logging_setup::Logger& log() {
  static logging_setup::Logger l = logging_setup::get_logger("repository");
  return l;
}

// Builds the marker list for an IN clause: n = 3 gives "?, ?, ?", and n = 0 gives an empty string.
// The number of bound values must equal n.
std::string platzhalter(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Keeps the order and number of the ids, so the result can be bound to a marker list from
// platzhalter(ids.size()).
std::vector<Wert> werte(const std::vector<std::int64_t>& ids) {
  std::vector<Wert> w;
  w.reserve(ids.size());
  for (auto id : ids) w.push_back(W(id));
  return w;
}

// Cuts the ids into consecutive runs of at most `teil`, keeping their order: five ids with teil =
// 2 give runs of 2, 2 and 1. No ids give no runs. `teil` must be greater than 0, since the loop
// advances by it and would otherwise never end.
std::vector<std::vector<std::int64_t>> portionen(const std::vector<std::int64_t>& ids, std::size_t teil) {
  std::vector<std::vector<std::int64_t>> out;
  for (std::size_t i = 0; i < ids.size(); i += teil) {
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + teil)));
  }
  return out;
}

}  // namespace intern

// ---------------------------------------------------------------- money ----

std::optional<std::int64_t> to_cents(const std::optional<Decimal>& wert) {
  // A missing amount stays missing; it must not turn into 0 cents, which would be a stated amount.
  if (!wert) return std::nullopt;
  return wert->to_cents(util::Rounding::half_up);
}

std::optional<Decimal> from_cents(const std::optional<std::int64_t>& cents) {
  // Counterpart of to_cents: 1250 cents become 12.5, while no value stays no value.
  if (!cents) return std::nullopt;
  // cents / 100, exact, trailing zeros reduced towards scale 0.
  return Decimal::from_parts(*cents, 2).trimmed();
}

// ------------------------------------------------------------- services ----

namespace {

// Keeps the first occurrence of each reason and the order of arrival: a, b, a becomes a, b. The
// set only answers whether a reason was seen; the order comes from the vector.
std::vector<std::string> ohne_wiederholung(const std::vector<std::string>& gruende) {
  std::vector<std::string> out;
  std::set<std::string> gesehen;
  for (const auto& g : gruende) {
    if (gesehen.insert(g).second) out.push_back(g);
  }
  return out;
}

}  // namespace

std::vector<std::string> intern::arten_im_text(const std::string& text) { return dateiarten::arten_im_text(text); }

// A kind without a label is shown by its own identifier, so the caller gets a text in either case.
std::string intern::art_name(const std::string& art) { return dateiarten::label(art).value_or(art); }

// True only for types known to have no financial effect: the two fixed ones, and stored types
// whose richtung is KEINE. Whatever cannot be looked up answers false, so an unknown type is not
// taken for one without effect.
bool bekannt_ohne_finanzwirkung(Connection& conn, const std::string& typ) {
  if (typ == "BANK_DOCUMENT" || typ == "OTHER") return true;
  // The table is asked for first because the query would fail on a database that does not have it.
  if (models::ist_typkennung(typ) && conn.table_exists("belegtypen")) {
    return conn.scalar("SELECT richtung FROM belegtypen WHERE kennung = ?", {typ}).as_text() == "KEINE";
  }
  return false;
}

// ------------------------------------------------ registration, lookup ----

std::optional<Zeile> get_by_hash(Connection& conn, const std::string& sha256) {
  // Searches documents itself without a condition on deleted_at, so a file whose document was
  // deleted is found as well.
  return conn.query_one("SELECT * FROM documents WHERE sha256 = ?", {sha256});
}

std::int64_t register_document(Connection& conn, const std::string& sha256, const std::string& file_name,
                               const std::string& stored_path, const std::string& original_path,
                               std::int64_t file_size, const std::string& file_mtime, const std::string& source,
                               const std::optional<Merkmale>& m) {
  // Without attributes an empty set is bound in their place, which keeps one INSERT for both
  // cases. `leer` has to live as long as the reference `mm` that may point to it.
  Merkmale leer;
  const Merkmale& mm = m ? *m : leer;
  conn.execute(
      "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, source, "
      "status, review_reasons, attempt_count, datei_art, aufgenommen, kamera, bild_breite, bild_hoehe, "
      "datum_quelle) VALUES (?, ?, ?, ?, ?, ?, ?, 'PENDING', '[]', 0, ?, ?, ?, ?, ?, ?)",
      {sha256, file_name, stored_path, original_path, W(file_size), file_mtime, source, Wert(mm.datei_art),
       Wert(mm.aufgenommen), Wert(mm.kamera), Wert(mm.bild_breite), Wert(mm.bild_hoehe), Wert(mm.datum_quelle)});
  // Must follow the INSERT directly: a further insert on this connection would replace the value.
  return conn.last_insert_rowid();
}

// ------------------------------------------------------------ work lists ----

std::vector<Zeile> fetch_processable(Connection& conn, int max_attempts, bool include_failed,
                                     std::optional<int> limit) {
  // The first marker switches the FAILED branch on or off, the second bounds it: with max_attempts
  // = 3 a failed document with 2 attempts is returned, one with 3 is not. PENDING documents are
  // returned whatever their attempt count. Documents set aside (zurueckgestellt) are left out in
  // both cases.
  std::string sql =
      "SELECT * FROM dok_aktiv WHERE zurueckgestellt IS NULL AND (status = 'PENDING' OR (? AND status = 'FAILED' "
      "AND attempt_count < ?)) ORDER BY id";
  std::vector<Wert> p = {Wert(include_failed), Wert(max_attempts)};
  // No limit, 0 and negative numbers all mean the full list. The value is appended last because
  // the markers are bound by position.
  if (limit && *limit > 0) {
    sql += " LIMIT ?";
    p.emplace_back(*limit);
  }
  return conn.query(sql, p);
}

std::int64_t count_pending(Connection& conn) {
  // Uses the same conditions as the PENDING branch of fetch_processable; the two must change
  // together, or the count no longer matches the work list. Failed documents are not counted.
  return conn.scalar("SELECT COUNT(*) FROM dok_aktiv WHERE status = 'PENDING' AND zurueckgestellt IS NULL").as_int();
}

std::int64_t hoechste_dokument_id(Connection& conn) {
  // MAX over an empty table is NULL, which COALESCE turns into 0. Deleted documents that still
  // have their row count too.
  return conn.scalar("SELECT COALESCE(MAX(rowid), 0) FROM documents").as_int();
}

std::vector<Zeile> fetch_reprocessable(Connection& conn, const std::optional<std::vector<std::int64_t>>& nur) {
  // A document with text qualifies in any status, even when set aside; one without text only while
  // PENDING or FAILED and not set aside. Documents linked to an invoice are excluded. The inner IS
  // NOT NULL is needed: a single NULL in the list would keep NOT IN from ever being true, and the
  // result would be empty.
  std::string sql =
      "SELECT * FROM dok_aktiv WHERE (ocr_text IS NOT NULL OR (status IN ('PENDING', 'FAILED') AND zurueckgestellt "
      "IS NULL)) AND id NOT IN (SELECT document_id FROM rechnungen WHERE document_id IS NOT NULL)";
  std::vector<Wert> p;
  // The ids travel as one JSON array, such as [3,7], in a single marker, so their number does not
  // run into SQLite's limit on bound variables. No list means no restriction, whereas an empty
  // list selects nothing.
  if (nur) {
    Json ids = Json::array();
    for (auto id : *nur) ids.push_back(id);
    sql += " AND id IN (SELECT value FROM json_each(?))";
    p.emplace_back(ids.dump());
  }
  sql += " ORDER BY id";
  return conn.query(sql, p);
}

int reset_failed(Connection& conn) {
  return intern::eigene_transaktion(conn, [&] {
    // The status stays FAILED; with the counter at 0 fetch_processable offers these documents
    // again when failed ones are included. changes() reports on the latest statement only, so it
    // is read right after this one.
    conn.execute(
        "UPDATE documents SET attempt_count = 0, error = NULL WHERE status = 'FAILED' AND deleted_at IS NULL");
    return conn.changes();
  });
}

// ----------------------------------------------------------------- text ----

void save_ocr(Connection& conn, std::int64_t document_id, const models::OcrResult& ocr) {
  // Stays NULL when the result has no page offsets, which keeps "no page information" apart from
  // an empty list.
  Wert seiten;
  if (!ocr.page_offsets.empty()) {
    Json j = Json::array();
    for (auto o : ocr.page_offsets) j.push_back(o);
    seiten = util::dumps(j);
  }
  intern::eigene_transaktion(conn, [&] {
    // The engine is bound twice, once for its column and once for the CASE: text from one of the
    // two named engines turns a 'dokument' into a 'scan'. Any other datei_art is kept, as is
    // 'dokument' with a different engine.
    conn.execute(
        "UPDATE documents SET ocr_text = ?, ocr_engine = ?, ocr_confidence = ?, ocr_seiten = ?, "
        "ocr_completed_at = datetime('now'), datei_art = CASE WHEN ? IN ('tesseract', 'apple_vision') AND "
        "datei_art = 'dokument' THEN 'scan' ELSE datei_art END WHERE id = ?",
        {ocr.text, ocr.engine, Wert(ocr.confidence), seiten, ocr.engine, W(document_id)});
  });
}

std::optional<std::string> get_ocr_text(Connection& conn, std::int64_t document_id) {
  // A missing document and a document without stored text both yield nullopt; the caller cannot
  // tell them apart from the result.
  auto row = conn.query_one("SELECT ocr_text FROM documents WHERE id = ?", {W(document_id)});
  if (!row) return std::nullopt;
  return (*row)[0].opt_text();
}

// --------------------------------------------------------------- status ----

void set_status(Connection& conn, std::int64_t document_id, DocumentStatus status,
                const std::vector<std::string>& review_reasons, const std::optional<std::string>& error,
                const Gruendefilter& entscheiden) {
  std::vector<std::string> gruende = review_reasons;
  // Only these two statuses have their reasons filtered, by the caller's filter or else by
  // removing repetitions. With any other status the reasons are stored as given.
  if (!gruende.empty() && (status == DocumentStatus::NEEDS_REVIEW || status == DocumentStatus::PROCESSED)) {
    gruende = entscheiden ? entscheiden(conn, document_id, gruende) : ohne_wiederholung(gruende);
    // When the filter drops every reason, nothing is left to review: NEEDS_REVIEW with one reason
    // that is dropped is stored as PROCESSED. A call that starts with no reasons skips this block
    // and keeps NEEDS_REVIEW.
    if (gruende.empty() && status == DocumentStatus::NEEDS_REVIEW) status = DocumentStatus::PROCESSED;
  }
  Json liste = Json::array();
  for (const auto& g : gruende) liste.push_back(g);
  // Tests the status after the possible change above, so such a document gets its processing time
  // too. Other statuses keep an earlier processed_at. The error is overwritten each time, and a
  // missing one clears the old text.
  conn.execute(
      "UPDATE documents SET status = ?, review_reasons = ?, error = ?, processed_at = CASE WHEN ? THEN "
      "datetime('now') ELSE processed_at END WHERE id = ?",
      {std::string(models::to_string(status)), util::dumps(liste), Wert(error),
       Wert(status == DocumentStatus::PROCESSED), W(document_id)});
}

void mark_failed(Connection& conn, std::int64_t document_id, const std::string& error) {
  intern::eigene_transaktion(conn, [&] {
    // Counting up in SQL needs no earlier read of the row. This counter is what ends the retries
    // in fetch_processable: with max_attempts = 3 the third failure stores 3, and 3 < 3 no longer
    // holds.
    conn.execute(
        "UPDATE documents SET status = 'FAILED', attempt_count = attempt_count + 1, error = ? WHERE id = ?",
        {util::truncate_cp(error, 500), W(document_id)});
  });
}

// ----------------------------------------------------------- extraction ----

namespace {

Wert datum(const std::optional<models::Date>& d) {
  if (!d) return {};
  return models::iso_date(*d);
}

Wert cents(const std::optional<Decimal>& d) { return Wert(to_cents(d)); }

// Quantities and unit prices are stored as decimal text rather than cents, so that a unit price
// such as 0.125 keeps its third decimal. dezimal() reads them back.
Wert dezimaltext(const std::optional<Decimal>& d) {
  if (!d) return {};
  return d->to_scientific_string();
}

std::string issues_json(const std::vector<models::ValidationIssue>& issues) {
  Json a = Json::array();
  for (const auto& i : issues) a.push_back(i.to_json());
  return util::dumps(a);
}

// Replaces the document's extraction by a new row with a new id, so references to the old id do
// not carry over. The order matters: read what is to be kept, delete, insert, restore, then line
// items and corrections.
std::int64_t extraktion_schreiben(Connection& conn, std::int64_t document_id, const models::Extraction& e,
                                  const models::ValidationReport& v, const std::optional<std::string>& steuergrund,
                                  const Bewahren& bewahren) {
  // Has to be read before the DELETE below, which removes the only row holding these values.
  auto alt = conn.query_one("SELECT person_id, ruhend_seit, ruhend_grund FROM extractions WHERE document_id = ?",
                            {W(document_id)});
  conn.execute("DELETE FROM extractions WHERE document_id = ?", {W(document_id)});
  conn.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, language, document_date, invoice_number, "
      "supplier, customer, description, net_amount_cents, vat_amount_cents, gross_amount_cents, vat_rate, currency, "
      "payment_due_date, payment_date, iban, tax_number, company_registration_number, country, validation_status, "
      "validation_errors, model_name, steuergrund) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?)",
      {W(document_id), std::string(e.document_type.value()), e.confidence, Wert(e.language), datum(e.document_date),
       Wert(e.invoice_number), Wert(e.supplier), Wert(e.customer), Wert(e.description), cents(e.net_amount),
       cents(e.vat_amount), cents(e.gross_amount), Wert(e.vat_rate), e.currency, datum(e.payment_due_date),
       datum(e.payment_date), Wert(e.iban), Wert(e.tax_number), Wert(e.company_registration_number), Wert(e.country),
       v.status, issues_json(v.issues), Wert(e.model_name), Wert(steuergrund)});
  // Taken at once, because the line items below, and possibly the callback, insert rows of their
  // own and change the connection's last rowid.
  auto id = conn.last_insert_rowid();
  // The person and the ruhend fields do not come from the new Extraction, so a fresh reading would
  // lose them. They are copied when a person or a ruhend_seit was set.
  if (alt && (!(*alt)["person_id"].is_null() || !(*alt)["ruhend_seit"].is_null())) {
    conn.execute("UPDATE extractions SET person_id = ?, ruhend_seit = ?, ruhend_grund = ? WHERE id = ?",
                 {(*alt)["person_id"], (*alt)["ruhend_seit"], (*alt)["ruhend_grund"], W(id)});
  }
  // The callback runs when the new row exists but before its line items do, so it must not expect
  // to find them.
  if (bewahren) bewahren(conn, document_id);
  // Prepared once and reused for each line item.
  auto st = conn.prepare(
      "INSERT INTO line_items (extraction_id, position, description, quantity, unit_price, net_amount_cents, "
      "vat_rate, vat_amount_cents, gross_amount_cents) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& li : e.line_items) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    st.reset();
    st.bind_all({W(id), W(li.position), Wert(li.description), dezimaltext(li.quantity), dezimaltext(li.unit_price),
                 cents(li.net_amount), Wert(li.vat_rate), cents(li.vat_amount), cents(li.gross_amount)});
    while (st.step()) {
    }
  }
  // Comes last so that it meets the complete new extraction, line items included.
  apply_corrections_standard(conn, document_id);
  return id;
}

// NULL and empty text both count as no value, so only actual text reaches the parser.
std::optional<Decimal> dezimal(const Wert& w) {
  if (w.is_null()) return std::nullopt;
  auto t = w.as_text();
  if (t.empty()) return std::nullopt;
  return Decimal::parse(t);
}

std::optional<models::Date> datum_aus(const Wert& w) {
  if (w.is_null()) return std::nullopt;
  auto t = w.as_text();
  if (t.empty()) return std::nullopt;
  return models::parse_iso_date(t);
}

std::optional<models::DateTime> zeit_aus(const Wert& w) {
  if (w.is_null() || w.as_text().empty()) return std::nullopt;
  return models::DateTime::parse(w.as_text());
}

}  // namespace

std::int64_t save_extraction(Connection& conn, std::int64_t document_id, const models::Extraction& extraction,
                             const models::ValidationReport& validation,
                             const std::optional<std::string>& steuergrund, const Bewahren& bewahren) {
  // Decides between a first extraction and a replacement. The first is written directly on the
  // connection, in whatever transaction the caller has open; a replacement goes through
  // finanz_atomar with this document as the affected object.
  bool vorhanden = !conn.scalar("SELECT id FROM extractions WHERE document_id = ?", {W(document_id)}).is_null();
  auto schreiben = [&](Connection& c) {
    return extraktion_schreiben(c, document_id, extraction, validation, steuergrund, bewahren);
  };
  if (!vorhanden) return schreiben(conn);
  // The extraction is part of the document's finance state: its replacement
  // is one finance action.
  return finanz_atomar(conn, Finanzobjekte{{document_id}, {}, {}}, schreiben);
}

std::optional<models::ExtractionRecord> get_extraction(Connection& conn, std::int64_t document_id) {
  auto row = conn.query_one("SELECT * FROM extractions WHERE document_id = ?", {W(document_id)});
  if (!row) return std::nullopt;
  const auto& r = *row;
  models::ExtractionRecord x;
  x.id = r["id"].as_int();
  x.document_id = r["document_id"].as_int();
  // An unknown type identifier must not make the whole record unreadable: the field keeps its
  // default and the rest is still filled in. Only ModelError is treated this way; other exceptions
  // pass on.
  try {
    x.document_type = models::typkennung(r["document_type"].as_text());
  } catch (const models::ModelError&) {
    intern::log()->debug("Unbekannter Belegtyp an Beleg {}", document_id);
  }
  x.confidence = r["confidence"].as_double();
  x.language = r["language"].opt_text();
  x.document_date = datum_aus(r["document_date"]);
  x.invoice_number = r["invoice_number"].opt_text();
  x.supplier = r["supplier"].opt_text();
  x.customer = r["customer"].opt_text();
  x.description = r["description"].opt_text();
  x.net_amount = from_cents(r["net_amount_cents"].opt_int());
  x.vat_amount = from_cents(r["vat_amount_cents"].opt_int());
  x.gross_amount = from_cents(r["gross_amount_cents"].opt_int());
  x.vat_rate = r["vat_rate"].opt_text();
  // Rows without a currency are read as EUR.
  x.currency = r["currency"].is_null() ? "EUR" : r["currency"].as_text();
  x.payment_due_date = datum_aus(r["payment_due_date"]);
  x.payment_date = datum_aus(r["payment_date"]);
  x.iban = r["iban"].opt_text();
  x.tax_number = r["tax_number"].opt_text();
  x.company_registration_number = r["company_registration_number"].opt_text();
  x.country = r["country"].opt_text();
  x.model_name = r["model_name"].opt_text();
  x.validation_status = r["validation_status"].as_text();
  auto fehler = r["validation_errors"].as_text();
  if (!fehler.empty()) {
    // Unreadable findings are logged and do not stop the read. Entries converted before the
    // failing one stay in the list.
    try {
      for (const auto& i : util::loads(fehler)) x.validation_errors.push_back(models::ValidationIssue::from_json(i));
    } catch (const std::exception& e) {
      intern::log()->debug("Prüfbefunde an Beleg {} unlesbar: {}", document_id, e.what());
    }
  }
  // The row comes from SELECT *, so its columns depend on the schema; the test avoids access to a
  // column that is not there.
  if (r.has("status_marker")) x.status_marker = r["status_marker"].opt_text();
  if (r.has("zahlungsart")) x.zahlungsart = r["zahlungsart"].opt_text();
  for (const auto& li : conn.query("SELECT * FROM line_items WHERE extraction_id = ? ORDER BY position", {W(x.id)})) {
    models::LineItem l;
    l.position = li["position"].as_int();
    l.description = li["description"].opt_text();
    l.quantity = dezimal(li["quantity"]);
    l.unit_price = dezimal(li["unit_price"]);
    l.net_amount = from_cents(li["net_amount_cents"].opt_int());
    l.vat_rate = li["vat_rate"].opt_text();
    l.vat_amount = from_cents(li["vat_amount_cents"].opt_int());
    l.gross_amount = from_cents(li["gross_amount_cents"].opt_int());
    x.line_items.push_back(std::move(l));
  }
  return x;
}

std::optional<std::int64_t> person_von(Connection& conn, std::int64_t document_id) {
  // No extraction and an extraction without a person give the same answer, nullopt.
  return conn.scalar("SELECT person_id FROM extractions WHERE document_id = ?", {W(document_id)}).opt_int();
}

// -------------------------------------------------------------- records ----

std::optional<models::DocumentRecord> get_document(Connection& conn, std::int64_t document_id) {
  // No condition on deleted_at: deleted documents are returned too, and the caller recognises them
  // by the field deleted_at.
  auto row = conn.query_one("SELECT * FROM documents WHERE id = ?", {W(document_id)});
  if (!row) return std::nullopt;
  const auto& r = *row;
  models::DocumentRecord d;
  d.id = r["id"].as_int();
  d.sha256 = r["sha256"].as_text();
  d.file_name = r["file_name"].as_text();
  d.stored_path = r["stored_path"].as_text();
  d.original_path = r["original_path"].as_text();
  d.file_size = r["file_size"].as_int();
  // A status text this program does not know is read as PENDING; workflow_status below falls back
  // to OPEN in the same way. The stored row is not changed by this.
  d.status = models::document_status_from(r["status"].as_text()).value_or(DocumentStatus::PENDING);
  auto gruende = r["review_reasons"].as_text();
  if (!gruende.empty()) {
    try {
      for (const auto& g : util::loads(gruende)) d.review_reasons.push_back(g.get<std::string>());
    } catch (const std::exception&) {
      intern::log()->debug("Prüfgründe an Beleg {} unlesbar", document_id);
    }
  }
  d.duplicate_of = r["duplicate_of"].opt_int();
  d.ocr_engine = r["ocr_engine"].opt_text();
  if (!r["ocr_confidence"].is_null()) d.ocr_confidence = r["ocr_confidence"].as_double();
  d.attempt_count = r["attempt_count"].as_int();
  d.error = r["error"].opt_text();
  d.created_at = zeit_aus(r["created_at"]);
  d.processed_at = zeit_aus(r["processed_at"]);
  d.source = r["source"].as_text();
  d.deleted_at = zeit_aus(r["deleted_at"]);
  d.workflow_status = models::workflow_status_from(r["workflow_status"].as_text()).value_or(models::WorkflowStatus::OPEN);
  d.folder_pinned = r["folder_pinned"].as_int() != 0;
  d.beleg_art = r["beleg_art"].opt_text();
  d.filed_at = zeit_aus(r["filed_at"]);
  // Reads columns that may be absent from the row; absent and NULL both become nullopt.
  auto text = [&](const char* name) -> std::optional<std::string> {
    return r.has(name) ? r[name].opt_text() : std::nullopt;
  };
  d.ablage_ordner = text("ablage_ordner");
  d.kategorie = text("kategorie");
  d.kategorie_quelle = text("kategorie_quelle");
  d.kategorie_grund = text("kategorie_grund");
  d.datei_art = text("datei_art");
  d.aufgenommen = text("aufgenommen");
  d.kamera = text("kamera");
  if (r.has("bild_breite")) d.bild_breite = r["bild_breite"].opt_int();
  if (r.has("bild_hoehe")) d.bild_hoehe = r["bild_hoehe"].opt_int();
  d.datum_quelle = text("datum_quelle");
  d.drehung = r.has("drehung") ? r["drehung"].as_int() : 0;
  return d;
}

int set_drehung(Connection& conn, std::int64_t document_id, int grad) {
  // Brings any angle into 0 to 359. The remainder of a negative number is negative in C++, hence
  // the added 360: -90 becomes 270, and 450 becomes 90. The normalised value is what gets stored
  // and returned.
  int n = ((grad % 360) + 360) % 360;
  // Tested before anything is written: 45 is refused, while 0, 90, 180 and 270 pass.
  if (n % 90 != 0) throw RepositoryWertFehler("Drehung nur in Vierteln: " + std::to_string(n));
  intern::eigene_transaktion(conn, [&] {
    conn.execute("UPDATE documents SET drehung = ? WHERE id = ?", {n, W(document_id)});
  });
  return n;
}

// ------------------------------------------------------------ full reset ----

namespace {

// Conditions under which a target carries finance facts that a reset would lose.
std::string finanz_bedingung(Connection& conn) {
  // Each part refers to the document as d, so the query that takes in this condition must use that
  // alias for documents. One part that holds is enough.
  std::vector<std::string> teile = {
      "d.workflow_status <> 'OPEN'",
      "EXISTS (SELECT 1 FROM extractions e WHERE e.document_id = d.id AND (e.payment_date IS NOT NULL OR "
      "e.ruhend_seit IS NOT NULL OR e.ruhend_grund IS NOT NULL))",
      "EXISTS (SELECT 1 FROM corrections c WHERE c.document_id = d.id AND c.field_name IN ('document_type', "
      "'gross_amount', 'net_amount', 'vat_amount', 'vat_rate', 'currency', 'payment_date', 'steueranteile', "
      "'quantity', 'unit_price'))",
  };
  // Only tables that exist may be named, since SQLite rejects the whole query otherwise. A table
  // added to this list needs a document_id column.
  for (const char* t : {"buchungen", "zahlungsanteile", "auslagen", "erstattungsanteile", "skonto",
                        "skonto_positionen", "forderungen"}) {
    if (conn.table_exists(t)) teile.push_back(std::string("EXISTS (SELECT 1 FROM ") + t + " x WHERE x.document_id = d.id)");
  }
  // The first part opens the bracket and the later ones are joined with OR. The brackets are
  // required because the caller puts AND in front, which binds more tightly than OR.
  std::string s;
  for (const auto& t : teile) s += (s.empty() ? "(" : " OR ") + t;
  return s + ")";
}

// Takes the documents back to the state before processing: derived rows are deleted and the
// document rows stay. It checks no conditions itself; the caller must have ruled out documents
// with finance facts and must hold the transaction.
void portion_zuruecksetzen(Connection& conn, const std::vector<std::int64_t>& ids) {
  Json liste = Json::array();
  for (auto id : ids) liste.push_back(id);
  Wert p = liste.dump();
  const std::string in = " IN (SELECT value FROM json_each(?))";
  // Line items go first, because they are found through the extractions that the loop below
  // deletes.
  conn.execute("DELETE FROM line_items WHERE extraction_id IN (SELECT id FROM extractions WHERE document_id" + in + ")",
               {p});
  for (const char* t : {"extractions", "chunks", "reminders", "document_tags", "corrections"}) {
    conn.execute(std::string("DELETE FROM ") + t + " WHERE document_id" + in, {p});
  }
  // Bookings are kept and only lose their link to the document.
  if (conn.table_exists("buchungen")) conn.execute("UPDATE buchungen SET document_id = NULL WHERE document_id" + in, {p});
  // SQLite computes all right-hand sides from the old row, so each CASE still sees the former
  // kategorie_quelle. A category set by hand survives: HAND with BELEG keeps BELEG in both
  // columns, and HAND with another category gives KEIN_BELEG as beleg_art. With any other source
  // all four fields become NULL. Columns not named here, such as drehung and datei_art, are kept.
  conn.execute(
      "UPDATE documents SET status = 'PENDING', review_reasons = '[]', duplicate_of = NULL, ocr_engine = NULL, "
      "ocr_confidence = NULL, ocr_text = NULL, ocr_seiten = NULL, ocr_completed_at = NULL, attempt_count = 0, "
      "error = NULL, processed_at = NULL, workflow_status = 'OPEN', folder_pinned = 0, "
      "beleg_art = CASE WHEN kategorie_quelle = 'HAND' THEN CASE WHEN kategorie = 'BELEG' THEN 'BELEG' ELSE "
      "'KEIN_BELEG' END ELSE NULL END, "
      "kategorie_grund = CASE WHEN kategorie_quelle = 'HAND' THEN 'hand' ELSE NULL END, "
      "kategorie = CASE WHEN kategorie_quelle = 'HAND' THEN kategorie ELSE NULL END, "
      "kategorie_quelle = CASE WHEN kategorie_quelle = 'HAND' THEN 'HAND' ELSE NULL END "
      "WHERE id" + in,
      {p});
}

}  // namespace

// Resets all eligible documents or none and returns their number. The check and the reset share
// one transaction that holds the write lock from the start, so no other connection can add finance
// facts in between.
std::int64_t alles_zuruecksetzen(Connection& conn, const config::Settings* /*settings*/) {
  // Remembers who opened the transaction: only an own one is committed or rolled back here. Inside
  // a caller's transaction the exception passes on and the caller decides.
  bool eigene = false;
  if (!conn.in_transaction()) {
    conn.begin(true);
    eigene = true;
  } else {
    conn.execute("UPDATE documents SET id = id WHERE id = -1");  // takes the write lock
  }
  // SQLite may already have ended the transaction after an error, hence the second test. An error
  // of the ROLLBACK itself is swallowed so that the original exception reaches the caller.
  auto abbrechen = [&] {
    if (eigene && conn.in_transaction()) {
      try {
        conn.execute("ROLLBACK");
      } catch (...) {
      }
    }
  };
  try {
    // Shared by the check and the selection below, so both speak of the same documents: not
    // deleted, not from the source 'rechnung' and not linked to an invoice.
    const std::string ziele =
        "FROM documents d WHERE d.deleted_at IS NULL AND d.source <> 'rechnung' AND d.id NOT IN (SELECT document_id "
        "FROM rechnungen WHERE document_id IS NOT NULL)";
    auto abgelehnt = conn.query("SELECT d.id, d.file_name " + ziele + " AND " + finanz_bedingung(conn) + " ORDER BY d.id");
    // One document with finance facts stops the whole reset before anything is changed. The
    // message gives the number of such documents and, as an example, the one with the lowest id.
    if (!abgelehnt.empty()) {
      Json werte = {{"anzahl", static_cast<std::int64_t>(abgelehnt.size())},
                    {"datei", abgelehnt[0]["file_name"].as_text()},
                    {"id", abgelehnt[0]["id"].as_int()}};
      throw ZuruecksetzenAbgelehnt(i18n::formatieren(
          i18n::gettext("„Von Grund auf“ wurde nicht gestartet: Bei %(anzahl)s Belegen sind Zahlungszuordnungen, "
                        "Auslagen oder andere Finanzangaben hinterlegt, zum Beispiel bei %(datei)s (Beleg %(id)s). "
                        "Wählen Sie „Noch einmal auswerten“, um die vorhandenen Finanzentscheidungen zu erhalten. "
                        "Für „Von Grund auf“ müssen diese Angaben zuvor ausdrücklich am jeweiligen Beleg geklärt oder "
                        "aufgehoben werden."),
          werte));
    }
    // All ids are collected before the first portion changes any row.
    std::vector<std::int64_t> ids;
    for (const auto& r : conn.query("SELECT d.id " + ziele + " ORDER BY d.id")) ids.push_back(r[0].as_int());
    for (const auto& teil : intern::portionen(ids, ZURUECKSETZEN_PORTION)) {
      // Each portion is a finance action of its own over exactly its documents, which bounds the
      // objects handled at a time. The portions are not committed singly: with an own transaction,
      // a failure in a later one also undoes the earlier ones.
      Vorgang v(conn, finanzvorgang(), Finanzobjekte{teil, {}, {}});
      portion_zuruecksetzen(v.conn(), teil);
      v.abschliessen();
    }
    if (eigene) conn.commit();
    return static_cast<std::int64_t>(ids.size());
  } catch (...) {
    abbrechen();
    throw;
  }
}

}  // namespace fendrel::db
