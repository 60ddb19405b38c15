/*
 * Holds the database schema as numbered steps: schritte() hands out one list in which each entry
 * pairs a step number with the columns to add to existing tables and the SQL to run. The columns
 * of an entry have to exist before its SQL, because several scripts index the very columns their
 * entry adds. Steps build on each other, so list order is the only valid order; the order of the
 * constants here means nothing. Constants outside the unnamed namespaces are fragments with names
 * of their own; three of them are also list entries, the others serve the rebuilds and guards
 * around invoices, numbers, contacts and document types.
 */
#include "fendrel/db/schema_schritte.hpp"

namespace fendrel::db::schema {

// Time-stamp defaults: utc, local, utc with milliseconds.
#define UTC "(datetime('now'))"
// The outer parentheses belong to the SQL: SQLite accepts an expression as a column default only
// inside them. The macros are string literals, so the compiler joins them with the raw strings on
// either side. A local time and a UTC time have the same text form but differ by the zone offset,
// so columns with different defaults must not be compared directly.
#define LOKAL "(datetime('now','localtime'))"
// %f writes seconds with three decimals, as in 09.123, so the text has a fixed width and sorts by
// time. It puts a T between date and time where datetime() puts a blank; T sorts after a blank, so
// within one day a value of this form compares as later than any value of the other form.
#define UTC_MS "(strftime('%Y-%m-%dT%H:%M:%f','now'))"

namespace {

// The sha256 is unique, so one content has one row. Each document has at most one extraction; with
// foreign keys switched on, deleting the document takes extraction, items, corrections and chunks
// along. chunks_fts holds only the index and reads its text from chunks, so the triggers mirror
// inserts and deletes, and the 'delete' command must get the very text that was indexed. NULLs
// count as distinct in a UNIQUE constraint: corrections without a line_position are kept single
// only by the partial index of step 19. Amounts are integer cents; quantity and unit_price stay
// text, so no decimals are rounded.
const char* const S001 = R"SQL(
CREATE TABLE documents (
  id INTEGER PRIMARY KEY,
  sha256 TEXT NOT NULL UNIQUE,
  file_name TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  original_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_mtime TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'PENDING' CHECK (status IN ('PENDING','PROCESSED','NEEDS_REVIEW','FAILED')),
  review_reasons TEXT NOT NULL DEFAULT '[]',
  duplicate_of INTEGER REFERENCES documents(id),
  ocr_engine TEXT,
  ocr_confidence REAL,
  ocr_text TEXT,
  ocr_completed_at TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  processed_at TEXT
);
CREATE INDEX idx_documents_status ON documents(status);
CREATE TABLE extractions (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL UNIQUE REFERENCES documents(id) ON DELETE CASCADE,
  document_type TEXT NOT NULL,
  confidence REAL NOT NULL,
  language TEXT,
  document_date TEXT,
  invoice_number TEXT,
  supplier TEXT,
  customer TEXT,
  description TEXT,
  net_amount_cents INTEGER,
  vat_amount_cents INTEGER,
  gross_amount_cents INTEGER,
  vat_rate TEXT,
  currency TEXT NOT NULL DEFAULT 'EUR',
  payment_due_date TEXT,
  payment_date TEXT,
  iban TEXT,
  tax_number TEXT,
  company_registration_number TEXT,
  country TEXT,
  validation_status TEXT NOT NULL DEFAULT 'OK' CHECK (validation_status IN ('OK','WARNING')),
  validation_errors TEXT NOT NULL DEFAULT '[]',
  model_name TEXT,
  extracted_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(
);
CREATE INDEX idx_extractions_dedup ON extractions(supplier, invoice_number);
CREATE INDEX idx_extractions_date ON extractions(document_date);
CREATE TABLE line_items (
  id INTEGER PRIMARY KEY,
  extraction_id INTEGER NOT NULL REFERENCES extractions(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  description TEXT,
  quantity TEXT,
  unit_price TEXT,
  net_amount_cents INTEGER,
  vat_rate TEXT,
  vat_amount_cents INTEGER,
  gross_amount_cents INTEGER,
  UNIQUE (extraction_id, position)
);
CREATE TABLE corrections (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  scope TEXT NOT NULL CHECK (scope IN ('extraction','line_item')),
  line_position INTEGER,
  field_name TEXT NOT NULL,
  corrected_value TEXT,
  previous_value TEXT,
  note TEXT,
  corrected_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  UNIQUE (document_id, scope, line_position, field_name)
);
CREATE TABLE chunks (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  text TEXT NOT NULL,
  embedding BLOB,
  UNIQUE (document_id, seq)
);
CREATE VIRTUAL TABLE chunks_fts USING fts5(text, content='chunks', content_rowid='id');
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  "trigger" TEXT NOT NULL,
  started_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  finished_at TEXT,
  status TEXT NOT NULL DEFAULT 'RUNNING' CHECK (status IN ('RUNNING','DONE','ERROR')),
  summary TEXT NOT NULL DEFAULT '{}'
);
)SQL";

// The log has no foreign key, so its rows outlive the documents that were sent. The number of
// attachments and their names are stored side by side and nothing in the table ties them together:
// whoever writes a row has to fill both. The names default to an empty JSON list, so a reader can
// parse the column without testing for NULL.
const char* const S002 = R"SQL(
CREATE TABLE email_log (
  id INTEGER PRIMARY KEY,
  month TEXT NOT NULL,
  recipient TEXT,
  subject TEXT,
  attachments INTEGER NOT NULL DEFAULT 0,
  attachment_names TEXT NOT NULL DEFAULT '[]',
  via TEXT,
  handed_off_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(
);
)SQL";

// Both statements need deleted_at, which the entry of step 3 adds first. NULL means active, a time
// means trashed. SQLite keeps a view as its text, so columns that later steps add to documents
// appear in dok_aktiv as well. Step 74 replaces the index with a partial one over the trashed
// documents.
const char* const S003 = R"SQL(
CREATE INDEX idx_documents_deleted ON documents(deleted_at);
CREATE VIEW dok_aktiv AS SELECT * FROM documents WHERE deleted_at IS NULL;
)SQL";

// The UNIQUE triple is what upsert_reminder relies on: the same document, kind and date hit the
// existing row, whose note alone is replaced, while another date of the same kind makes a second
// reminder. notified_at and dismissed_at stay NULL until they are set. Due dates are ISO text, so
// the index on due_date is in date order.
const char* const S004 = R"SQL(
CREATE TABLE reminders (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  due_date TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'payment',
  note TEXT,
  notified_at TEXT,
  dismissed_at TEXT,
  created_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  UNIQUE (document_id, kind, due_date)
);
CREATE INDEX idx_reminders_due ON reminders(due_date);
)SQL";

// In IMAP a uid identifies a message only together with the folder's uidvalidity: uid 7 under a
// new uidvalidity is a different message, which is why both are in the key. The key ends with
// document_id, so one message can have a row for each document taken from it. Deleting a document
// only clears the reference, and the message stays on record as fetched.
const char* const S005 = R"SQL(
CREATE TABLE imap_state (
  id INTEGER PRIMARY KEY,
  account TEXT NOT NULL,
  folder TEXT NOT NULL,
  uidvalidity INTEGER,
  last_uid INTEGER NOT NULL DEFAULT 0,
  last_run_at TEXT,
  last_error TEXT,
  UNIQUE (account, folder)
);
CREATE TABLE imap_messages (
  id INTEGER PRIMARY KEY,
  account TEXT NOT NULL,
  folder TEXT NOT NULL,
  uidvalidity INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  message_id TEXT,
  subject TEXT,
  sender TEXT,
  attachments INTEGER NOT NULL DEFAULT 0,
  document_id INTEGER REFERENCES documents(id) ON DELETE SET NULL,
  fetched_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  UNIQUE (account, folder, uidvalidity, uid, document_id)
);
CREATE INDEX idx_imap_messages_doc ON imap_messages(document_id);
)SQL";

// NOCASE folds only A to Z: "Steuer" and "STEUER" are one tag, while names that differ in the case
// of an umlaut are two. The primary key allows one link per document and tag, so a link has
// exactly one source, and a person's choice has to overwrite the model's instead of standing next
// to it. Names of saved filters do compare by case. The key starts with document_id, so finding
// the documents of a tag needs the separate index.
const char* const S006 = R"SQL(
CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  color TEXT
);
CREATE TABLE document_tags (
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  source TEXT NOT NULL DEFAULT 'manuell' CHECK (source IN ('manuell','llm')),
  created_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  PRIMARY KEY (document_id, tag_id)
);
CREATE INDEX idx_document_tags_tag ON document_tags(tag_id);
CREATE TABLE saved_filters (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  query_json TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(
);
)SQL";

// The step adds folder_pinned first. Its default of 0 is required, since SQLite adds a NOT NULL
// column only with a default that is not NULL, and it makes every document already stored count as
// not pinned.
const char* const S007 = R"SQL(
CREATE INDEX idx_documents_pinned ON documents(folder_pinned);
)SQL";

// Each row of filing_log records one move from von to nach. Its index holds the id in descending
// order within a document, so the newest entry is the first one read and no sort is needed.
// supplier_slugs keeps one slug per key; von_hand is 0 unless the writer says otherwise.
const char* const S008 = R"SQL(
CREATE INDEX idx_extractions_marker ON extractions(status_marker);
CREATE TABLE filing_log (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  at TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  aktion TEXT NOT NULL,
  von TEXT NOT NULL,
  nach TEXT NOT NULL,
  grund TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_filing_log_doc ON filing_log(document_id, id DESC);
CREATE TABLE supplier_slugs (
  schluessel TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  gesetzt TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  von_hand INTEGER NOT NULL DEFAULT 0
);
)SQL";

// Two unique keys keep repeated imports from doubling data. An account has one statement per exact
// period, and a booking line is known by its hash within the account, whichever statement brought
// it, so overlapping statements cannot store the same hash twice. Deleting a statement or a
// document leaves the bookings in place with an empty reference; deleting the account removes its
// statements and bookings. Balances may be NULL, but the amount of a booking may not.
const char* const S009 = R"SQL(
CREATE TABLE konten (
  id INTEGER PRIMARY KEY,
  iban TEXT NOT NULL UNIQUE,
  bic TEXT,
  bank TEXT NOT NULL,
  bezeichnung TEXT NOT NULL,
  art TEXT NOT NULL DEFAULT 'FIRMA' CHECK (art IN ('FIRMA','PRIVAT','SPAREN','KREDIT')),
  inhaber TEXT,
  waehrung TEXT NOT NULL DEFAULT 'EUR',
  profil TEXT,
  aktiv INTEGER NOT NULL DEFAULT 1,
  notiz TEXT,
  angelegt TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(
);
CREATE INDEX idx_konten_art ON konten(art, aktiv);
CREATE TABLE auszuege (
  id INTEGER PRIMARY KEY,
  konto_id INTEGER NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
  document_id INTEGER REFERENCES documents(id) ON DELETE SET NULL,
  von TEXT NOT NULL,
  bis TEXT NOT NULL,
  saldo_start_cents INTEGER,
  saldo_ende_cents INTEGER,
  profil TEXT NOT NULL,
  geprueft INTEGER NOT NULL DEFAULT 0,
  hinweis TEXT,
  zeilen INTEGER NOT NULL DEFAULT 0,
  importiert TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  UNIQUE (konto_id, von, bis)
);
CREATE INDEX idx_auszuege_konto ON auszuege(konto_id, von);
CREATE TABLE buchungen (
  id INTEGER PRIMARY KEY,
  konto_id INTEGER NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
  auszug_id INTEGER REFERENCES auszuege(id) ON DELETE SET NULL,
  buchungsdatum TEXT NOT NULL,
  valuta TEXT,
  gegenpartei TEXT,
  zweck TEXT,
  buchungstext TEXT,
  betrag_cents INTEGER NOT NULL,
  waehrung TEXT NOT NULL DEFAULT 'EUR',
  saldo_danach_cents INTEGER,
  referenz TEXT,
  zeilen_hash TEXT NOT NULL,
  document_id INTEGER REFERENCES documents(id) ON DELETE SET NULL,
  zuordnung TEXT,
  UNIQUE (konto_id, zeilen_hash)
);
CREATE INDEX idx_buchungen_datum ON buchungen(konto_id, buchungsdatum);
CREATE INDEX idx_buchungen_betrag ON buchungen(betrag_cents, buchungsdatum);
CREATE INDEX idx_buchungen_doc ON buchungen(document_id);
)SQL";

// The CHECK of the new column admits NULL, and NULL is what existing documents get: neither value
// has been decided for them. A query for one of the two values therefore does not find them.
const char* const S011 = "CREATE INDEX idx_documents_belegart ON documents(beleg_art);\n";

// Only two of the five columns added by step 13 are indexed; the camera and the picture size are
// not. Both indexes cover trashed documents as well, unlike the combined partial index on the same
// two columns that step 74 adds.
const char* const S013 = R"SQL(
CREATE INDEX idx_documents_dateiart ON documents(datei_art);
CREATE INDEX idx_documents_aufgenommen ON documents(aufgenommen);
)SQL";

// A device is known by its kennung, so name and adresse can change without making a second row.
// The address is an empty string rather than NULL when none is known. zuletzt_gesehen is NULL
// until it is first written, and NULL sorts before any time in the index.
const char* const S015 = R"SQL(
CREATE TABLE verbund_geraete (
  kennung TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  adresse TEXT NOT NULL DEFAULT '',
  gekoppelt_am TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  zuletzt_gesehen TEXT,
  gesehen_bis TEXT,
  selbst INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_verbund_gesehen ON verbund_geraete(zuletzt_gesehen);
)SQL";

// Entries name a document by its content hash and not by its id, since ids differ between
// databases while the hash of the same file does not. There is no foreign key, so an entry can
// stand for a document this database does not hold. The unique triple stores an entry that arrives
// twice only once; the milliseconds keep quick successive actions apart.
const char* const S016 = R"SQL(
CREATE TABLE verbund_vermerke (
  id INTEGER PRIMARY KEY,
  sha256 TEXT NOT NULL,
  aktion TEXT NOT NULL CHECK (aktion IN ('papierkorb','wiederhergestellt')),
  zeitpunkt TEXT NOT NULL DEFAULT )SQL" UTC_MS R"SQL(,
  geraet TEXT NOT NULL DEFAULT '',
  UNIQUE (sha256, zeitpunkt, aktion)
);
CREATE INDEX idx_vermerke_zeit ON verbund_vermerke(zeitpunkt);
)SQL";

// One row is one field's new value, addressed by table name, key and field as plain text, so a
// single table serves every kind of record and no foreign key can check the target. zaehler
// separates entries written in the same millisecond by the same device; without it the unique key
// would refuse the second one. An empty geraet marks an entry not yet stamped with a device. The
// index over table, key and field finds the history of one value.
const char* const S017 = R"SQL(
CREATE TABLE verbund_journal (
  id INTEGER PRIMARY KEY,
  tabelle TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  feld TEXT NOT NULL,
  wert_json TEXT,
  zeit TEXT NOT NULL DEFAULT )SQL" UTC_MS R"SQL(,
  zaehler INTEGER NOT NULL,
  geraet TEXT NOT NULL DEFAULT '',
  UNIQUE (zeit, zaehler, geraet)
);
CREATE INDEX idx_journal_zeit ON verbund_journal(zeit);
CREATE INDEX idx_journal_ziel ON verbund_journal(tabelle, schluessel, feld);
CREATE TABLE verbund_stand (
  schluessel TEXT PRIMARY KEY,
  wert TEXT NOT NULL
);
)SQL";

// The column angewendet comes with a default of 1, so the entries already in the journal count as
// applied and are not taken up again; an entry still to be applied has to be written with 0.
// verbund_ersetzt keeps the old and the new value of a replaced field with time and device of
// both. The rows of one run share lauf, and the index returns them in the order they were written,
// which taking a run back depends on.
const char* const S018 = R"SQL(
CREATE INDEX idx_journal_offen ON verbund_journal(angewendet);
CREATE TABLE verbund_ersetzt (
  id INTEGER PRIMARY KEY,
  lauf TEXT NOT NULL,
  tabelle TEXT NOT NULL,
  schluessel TEXT NOT NULL,
  feld TEXT NOT NULL,
  alt_json TEXT,
  neu_json TEXT,
  alt_zeit TEXT,
  alt_geraet TEXT NOT NULL DEFAULT '',
  neu_zeit TEXT NOT NULL,
  neu_geraet TEXT NOT NULL DEFAULT '',
  zurueck INTEGER NOT NULL DEFAULT 0,
  zeitpunkt TEXT NOT NULL DEFAULT )SQL" UTC_MS R"SQL(
);
CREATE INDEX idx_ersetzt_lauf ON verbund_ersetzt(lauf, id);
)SQL";

// The newest correction of each field survives; then one row per document field.
const char* const S019 = R"SQL(
DELETE FROM corrections WHERE id NOT IN (
  SELECT MAX(id) FROM corrections
  GROUP BY document_id, scope, COALESCE(line_position, -1), field_name
);
CREATE UNIQUE INDEX idx_corrections_feld ON corrections(document_id, scope, field_name) WHERE line_position IS NULL;
)SQL";

// AUTOINCREMENT keeps the id of a deleted row from being given out again, so an id noted elsewhere
// cannot come to mean a different exchange. The sources default to an empty JSON list. Times are
// local here, unlike those of the journal tables.
const char* const S020 = R"SQL(
CREATE TABLE IF NOT EXISTS chat_verlauf (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  zeit TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  art TEXT NOT NULL DEFAULT 'frage',
  frage TEXT NOT NULL,
  antwort TEXT NOT NULL,
  quellen TEXT NOT NULL DEFAULT '[]'
);
)SQL";

// The month is the primary key of kasse_abschluss, so a month is closed at most once at a time;
// step 64 adds a table for closings that were lifted. Movements are found by date through the
// index, as they carry no reference to a month. Amounts are integer cents, and no CHECK restricts
// their sign or the values of art.
const char* const S022 = R"SQL(
CREATE TABLE IF NOT EXISTS kasse_bewegungen (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  datum TEXT NOT NULL,
  art TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  betrag_cents INTEGER NOT NULL,
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_kasse_datum ON kasse_bewegungen(datum);
CREATE TABLE IF NOT EXISTS kasse_abschluss (
  monat TEXT PRIMARY KEY,
  bestand_cents INTEGER NOT NULL,
  am TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
)SQL";

// document_id is the primary key, so a document has at most one skonto row; a row whose quelle or
// status is 'keine' is thus a recorded answer and not the same as no row. skonto_positionen refers
// to items by position and not by the id of line_items, so a mark does not vanish when the items
// are deleted and written again under the same positions. The default of geaendert applies on
// insert only: an UPDATE has to set the column itself.
const char* const S023 = R"SQL(
CREATE TABLE IF NOT EXISTS skonto (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  satz_hundertstel INTEGER NOT NULL,
  frist_tage INTEGER,
  frist_datum TEXT,
  zahlungsziel_tage INTEGER,
  bezug TEXT,
  eingang TEXT,
  leistung TEXT,
  quelle TEXT NOT NULL DEFAULT 'text' CHECK (quelle IN ('text','hand','keine')),
  status TEXT NOT NULL DEFAULT 'offen' CHECK (status IN ('offen','gezogen','verzichtet','unberechtigt','rueckbelastet','keine')),
  gezahlt_am TEXT,
  gezahlt_cents INTEGER,
  beglichen_cents INTEGER,
  skonto_cents INTEGER,
  bemessung_cents INTEGER,
  vorsteuer_cents INTEGER,
  aufteilung TEXT NOT NULL DEFAULT '[]',
  zahlung_quelle TEXT,
  protokoll TEXT NOT NULL DEFAULT '',
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  geaendert TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE INDEX IF NOT EXISTS idx_skonto_status ON skonto(status);
CREATE TABLE IF NOT EXISTS skonto_positionen (
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  skontofaehig INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (document_id, position)
);
CREATE TABLE IF NOT EXISTS skonto_lieferanten (
  lieferant TEXT PRIMARY KEY,
  bezug TEXT NOT NULL,
  geaendert TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
)SQL";

// zahlungsanteile splits bookings over documents: a booking of 100.00 that pays two invoices has
// two rows, say 6000 and 4000 cents, and each pair occurs once. The unique schluessel of
// ereignisse keeps the same event from being recorded twice. basiszins stores only the day a rate
// starts, so the rate for a date is the row with the latest start not after it: between
// '2024-01-01' and '2024-07-01' that is '3.62'. OR IGNORE leaves a rate that is already there as
// it is.
const char* const S025 = R"SQL(
CREATE TABLE IF NOT EXISTS zahlungsanteile (
  id INTEGER PRIMARY KEY,
  buchung_id INTEGER NOT NULL REFERENCES buchungen(id) ON DELETE CASCADE,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  betrag_cents INTEGER NOT NULL,
  zuordnung TEXT NOT NULL DEFAULT 'auto' CHECK (zuordnung IN ('auto','hand')),
  grund TEXT NOT NULL DEFAULT '',
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  UNIQUE (buchung_id, document_id)
);
CREATE INDEX IF NOT EXISTS idx_anteile_doc ON zahlungsanteile(document_id);
CREATE TABLE IF NOT EXISTS forderungen (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  mahnkosten_cents INTEGER NOT NULL DEFAULT 0,
  zinsen_cents INTEGER NOT NULL DEFAULT 0,
  tilgung TEXT NOT NULL DEFAULT 'gesetzlich' CHECK (tilgung IN ('gesetzlich','hauptforderung')),
  mahnstufe INTEGER NOT NULL DEFAULT 0,
  erinnert_am TEXT,
  gemahnt_am TEXT,
  privatkunde INTEGER NOT NULL DEFAULT 0,
  notiz TEXT NOT NULL DEFAULT '',
  geaendert TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE TABLE IF NOT EXISTS ereignisse (
  id INTEGER PRIMARY KEY,
  schluessel TEXT NOT NULL UNIQUE,
  art TEXT NOT NULL,
  document_id INTEGER REFERENCES documents(id) ON DELETE CASCADE,
  buchung_id INTEGER REFERENCES buchungen(id) ON DELETE SET NULL,
  betrag_cents INTEGER,
  text TEXT NOT NULL,
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  gesehen TEXT,
  gemeldet TEXT
);
CREATE INDEX IF NOT EXISTS idx_ereignisse_offen ON ereignisse(gesehen, angelegt);
CREATE TABLE IF NOT EXISTS basiszins (
  gueltig_ab TEXT PRIMARY KEY,
  satz TEXT NOT NULL
);
INSERT OR IGNORE INTO basiszins (gueltig_ab, satz) VALUES
  ('2016-07-01', '-0.88'), ('2023-01-01', '1.62'), ('2023-07-01', '3.12'), ('2024-01-01', '3.62'),
  ('2024-07-01', '3.37'), ('2025-01-01', '2.27'), ('2025-07-01', '1.27');
)SQL";

// kontierung holds one account per key, so a new choice replaces the earlier one. iban_bestaetigt
// stores the confirmed IBAN itself and not just a flag: if the extraction later shows another
// IBAN, comparing the two reveals that the confirmation was given for a different one.
const char* const S026 = R"SQL(
CREATE TABLE IF NOT EXISTS kontierung (
  schluessel TEXT PRIMARY KEY,
  konto TEXT NOT NULL,
  bezeichnung TEXT NOT NULL DEFAULT '',
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE TABLE IF NOT EXISTS iban_bestaetigt (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  iban TEXT NOT NULL,
  bestaetigt_am TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
)SQL";

// The entry of step 27 adds extractions.person_id with a reference to personen before this script
// creates that table. SQLite permits this, since it resolves the reference only when rows are
// written, and the last index here needs the column. Deleting a person empties the reference and
// keeps the extraction. The CREATE statements have no IF NOT EXISTS, so running the script a
// second time fails.
const char* const S027 = R"SQL(
CREATE TABLE personen (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  varianten TEXT NOT NULL DEFAULT '',
  vorgabe INTEGER NOT NULL DEFAULT 0,
  notiz TEXT NOT NULL DEFAULT '',
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE UNIQUE INDEX idx_personen_name ON personen(name);
CREATE INDEX idx_extractions_person ON extractions(person_id);
)SQL";

// Only the time is indexed; ruhend_grund, added by the same step, is read from the row. Existing
// extractions have NULL in both columns.
const char* const S028 = "CREATE INDEX idx_extractions_ruhend ON extractions(ruhend_seit);\n";

// The CHECK on id limits the table to a single row: a second plan under any other id is refused.
// Saving therefore means replacing or updating row 1, and an update has to set geaendert itself.
const char* const S029 = R"SQL(
CREATE TABLE finanzplan (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  plan TEXT NOT NULL,
  geaendert TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(
);
)SQL";

// Continues the rates that step 25 put into basiszins, so that table has to exist already. A start
// day that is present keeps its rate, because OR IGNORE drops the new row on the key conflict; a
// wrong rate can therefore not be corrected by listing it again in this form.
const char* const S035 = R"SQL(
INSERT OR IGNORE INTO basiszins (gueltig_ab, satz) VALUES ('2026-01-01', '1.27'), ('2026-07-01', '1.52');
)SQL";

// The first table holds one decision per document and so only the current one; the second gathers
// any number of corrections with the old and new value, what led to them and the rule applied.
// Both store the version that decided, so older results can be told from newer ones.
// zurueckgenommen is NULL as long as a correction has not been taken back; the row itself stays.
const char* const S041 = R"SQL(
CREATE TABLE IF NOT EXISTS richtungsentscheidungen (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  uebernahme TEXT NOT NULL,
  vorschlag TEXT,
  daten TEXT NOT NULL,
  erstellt TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(
);
CREATE TABLE IF NOT EXISTS richtungskorrekturen (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  alt TEXT,
  neu TEXT NOT NULL,
  anlass TEXT NOT NULL,
  regel TEXT NOT NULL,
  version TEXT NOT NULL,
  evidenz TEXT NOT NULL,
  buchungen TEXT,
  zeitpunkt TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  zurueckgenommen TEXT
);
CREATE INDEX IF NOT EXISTS idx_richtungskorrekturen_doc ON richtungskorrekturen(document_id);
)SQL";

// A link has a direction: beleg_id is the receipt side and datei_id the file side, so the pair 1,
// 2 and the pair 2, 1 are different rows, while a document cannot be linked to itself. The unique
// key starts with beleg_id, hence the extra index for lookups from the file side.
// import_entscheidungen holds one decision per device and path, so a changed file at the same path
// replaces its decision; the index on sha256 finds the same content under other paths.
const char* const S042 = R"SQL(
CREATE INDEX idx_documents_kategorie ON documents(kategorie);
CREATE TABLE dokument_verknuepfungen (
  id INTEGER PRIMARY KEY,
  beleg_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  datei_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  angelegt TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  UNIQUE (beleg_id, datei_id),
  CHECK (beleg_id <> datei_id)
);
CREATE INDEX idx_verknuepfung_datei ON dokument_verknuepfungen(datei_id);
CREATE TABLE import_entscheidungen (
  id INTEGER PRIMARY KEY,
  geraet TEXT NOT NULL DEFAULT '',
  herkunft TEXT NOT NULL DEFAULT 'ordner',
  pfad TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  groesse INTEGER NOT NULL,
  mtime TEXT NOT NULL,
  entscheidung TEXT NOT NULL CHECK (entscheidung IN ('uebersprungen','importiert')),
  grund TEXT NOT NULL,
  zeit TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  UNIQUE (geraet, pfad)
);
CREATE INDEX idx_import_sha ON import_entscheidungen(sha256);
)SQL";

// The table keeps only the latest result for each account and kind of check; a new result has to
// replace the row, as a plain second insert breaks the key. konto is free text here and does not
// refer to the table konten.
const char* const S047 = R"SQL(
CREATE TABLE IF NOT EXISTS mail_konto_status (
  konto TEXT NOT NULL,
  art TEXT NOT NULL,
  zustand TEXT NOT NULL,
  meldung TEXT,
  geprueft_am TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  PRIMARY KEY (konto, art)
);
)SQL";

// The entry of step 48 adds gespraech to the table of step 20 first. The id in second place
// returns one conversation's exchanges in the order they were written without a sort. Exchanges
// from before this step have NULL there and so belong to no conversation.
const char* const S048 = "CREATE INDEX IF NOT EXISTS idx_chat_gespraech ON chat_verlauf(gespraech, id);\n";

// The partial unique index allows one effective exclusion per device and path, while lifted ones
// stay as history: setting aufgehoben takes a row out of the index, and the same path can then be
// excluded again. A decision refers to its exclusion without a delete action, so with foreign keys
// on an exclusion still referred to cannot be deleted. import_fundorte is keyed by place and not
// by document, so a document found at three paths has three rows.
const char* const S049 = R"SQL(
CREATE TABLE IF NOT EXISTS quell_ausschluesse (
  id INTEGER PRIMARY KEY,
  geraet TEXT NOT NULL DEFAULT '',
  quelle TEXT NOT NULL,
  pfad TEXT NOT NULL,
  anzeige TEXT NOT NULL DEFAULT '',
  laufwerk INTEGER,
  knoten INTEGER,
  grund TEXT NOT NULL DEFAULT '',
  dateien INTEGER,
  angelegt TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  aufgehoben TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ausschluss_wirksam ON quell_ausschluesse(geraet, pfad) WHERE aufgehoben IS NULL;
CREATE TABLE IF NOT EXISTS warteschlangen_entscheidungen (
  id INTEGER PRIMARY KEY,
  geraet TEXT NOT NULL DEFAULT '',
  ausschluss_id INTEGER REFERENCES quell_ausschluesse(id),
  pfad TEXT NOT NULL,
  anzahl INTEGER NOT NULL DEFAULT 0,
  dokumente TEXT NOT NULL DEFAULT '[]',
  angelegt TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  aufgehoben TEXT
);
CREATE TABLE IF NOT EXISTS import_fundorte (
  geraet TEXT NOT NULL DEFAULT '',
  pfad TEXT NOT NULL,
  groesse INTEGER NOT NULL,
  mtime TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  zeit TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  PRIMARY KEY (geraet, pfad)
);
)SQL";

// A document has at most one posten. An asset outlives its document: the reference becomes NULL,
// and since UNIQUE treats NULLs as distinct, several assets without a document can exist side by
// side. The acquisition date, the cost and the years of use are therefore stored in the asset's
// own row.
const char* const S053 = R"SQL(
CREATE TABLE IF NOT EXISTS euer_posten (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  posten TEXT NOT NULL,
  gesetzt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE TABLE IF NOT EXISTS anlagegueter (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  document_id INTEGER UNIQUE REFERENCES documents(id) ON DELETE SET NULL,
  bezeichnung TEXT NOT NULL,
  anschaffung TEXT NOT NULL,
  kosten_cents INTEGER NOT NULL,
  nutzungsjahre INTEGER NOT NULL,
  notiz TEXT NOT NULL DEFAULT '',
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
)SQL";

// Serves the search for a document's duplicates and also the foreign key itself: when a document
// is deleted with foreign keys on, SQLite looks for rows whose duplicate_of points to it, and
// without an index it would scan the whole table each time.
const char* const S054 = "CREATE INDEX IF NOT EXISTS idx_documents_duplicate ON documents(duplicate_of);\n";

// erstattungsanteile refers to auslagen and not to documents, so a repayment can only be booked
// for a document with an auslagen row, and it disappears with that row. person_id has no delete
// action: a person who still has such rows cannot be deleted while foreign keys are on. Amounts
// must be above zero, so direction is never expressed by a sign. erstattung_abgelehnt compares
// belege as text, so the same set of receipts has to be written in the same form to be recognised
// as already declined.
const char* const S055 = R"SQL(
CREATE TABLE IF NOT EXISTS auslagen (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  person_id INTEGER NOT NULL REFERENCES personen(id),
  erstattungskonto_id INTEGER REFERENCES konten(id) ON DELETE SET NULL,
  zahlungsdatum TEXT NOT NULL,
  betrag_cents INTEGER NOT NULL CHECK (betrag_cents > 0),
  erstattung TEXT NOT NULL CHECK (erstattung IN ('vorgesehen','nicht_vorgesehen')),
  buchung_id INTEGER REFERENCES buchungen(id) ON DELETE SET NULL,
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  geaendert TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE TABLE IF NOT EXISTS erstattungsanteile (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  buchung_id INTEGER NOT NULL REFERENCES buchungen(id) ON DELETE CASCADE,
  document_id INTEGER NOT NULL REFERENCES auslagen(document_id) ON DELETE CASCADE,
  betrag_cents INTEGER NOT NULL CHECK (betrag_cents > 0),
  bestaetigt_aus TEXT NOT NULL CHECK (bestaetigt_aus IN ('hand','vorschlag')),
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  UNIQUE (buchung_id, document_id)
);
CREATE INDEX IF NOT EXISTS idx_erstattungsanteile_beleg ON erstattungsanteile(document_id);
CREATE TABLE IF NOT EXISTS erstattung_abgelehnt (
  buchung_id INTEGER NOT NULL REFERENCES buchungen(id) ON DELETE CASCADE,
  belege TEXT NOT NULL,
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  PRIMARY KEY (buchung_id, belege)
);
)SQL";

// Movements already stored get NULL as global_id, and a unique index accepts many NULLs, so it can
// be created before ids are assigned. kasse_geloescht keeps the id and the last value of a deleted
// movement without a reference to the row, which no longer exists by then.
const char* const S056 = R"SQL(
CREATE UNIQUE INDEX IF NOT EXISTS idx_kasse_global ON kasse_bewegungen(global_id);
CREATE TABLE IF NOT EXISTS kasse_geloescht (
  global_id TEXT PRIMARY KEY,
  wert_json TEXT NOT NULL
);
)SQL";

// A row inserted without a global_id gets 16 random bytes as 32 lower-case hex digits. The trigger
// runs after the insert because it finds the row by its id; its own UPDATE passes the "fest"
// triggers, which act only once the old value is neither NULL nor empty. From then on the id
// cannot change, so other devices can rely on it. The tombstones keep ids whose rows are gone. The
// tables that refer to rechnungen use RESTRICT, so an invoice cannot be deleted while one of them
// names it.
const char* const S057 = R"SQL(
CREATE UNIQUE INDEX IF NOT EXISTS idx_kontakte_global ON kontakte(global_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rechnungen_global ON rechnungen(global_id);
CREATE TABLE IF NOT EXISTS finanzverbund_tombstones (
  art TEXT NOT NULL,
  global_id TEXT NOT NULL,
  wert_json TEXT NOT NULL,
  PRIMARY KEY (art, global_id)
);
CREATE TABLE IF NOT EXISTS rechnung_verbund_alias (
  global_id TEXT PRIMARY KEY,
  rechnung_id INTEGER NOT NULL REFERENCES rechnungen(id) ON DELETE RESTRICT
);
CREATE TABLE IF NOT EXISTS rechnung_verbund_abschlaege (
  rechnung_id INTEGER NOT NULL REFERENCES rechnungen(id) ON DELETE RESTRICT,
  position INTEGER NOT NULL,
  abschlag_id INTEGER NOT NULL REFERENCES rechnungen(id) ON DELETE RESTRICT,
  PRIMARY KEY (rechnung_id, position)
);
CREATE TABLE IF NOT EXISTS rechnung_verbund_protokoll (
  hash TEXT PRIMARY KEY
);
CREATE TRIGGER IF NOT EXISTS rechnung_global_neu AFTER INSERT ON rechnungen
WHEN NEW.global_id IS NULL OR NEW.global_id = ''
BEGIN
  UPDATE rechnungen SET global_id = lower(hex(randomblob(16))) WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS kontakt_global_neu AFTER INSERT ON kontakte
WHEN NEW.global_id IS NULL OR NEW.global_id = ''
BEGIN
  UPDATE kontakte SET global_id = lower(hex(randomblob(16))) WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS rechnung_global_fest BEFORE UPDATE OF global_id ON rechnungen
WHEN OLD.global_id IS NOT NULL AND OLD.global_id <> '' AND NEW.global_id IS NOT OLD.global_id
BEGIN
  SELECT RAISE(ABORT, 'Rechnungsidentität ist unveränderlich');
END;
CREATE TRIGGER IF NOT EXISTS kontakt_global_fest BEFORE UPDATE OF global_id ON kontakte
WHEN OLD.global_id IS NOT NULL AND OLD.global_id <> '' AND NEW.global_id IS NOT OLD.global_id
BEGIN
  SELECT RAISE(ABORT, 'Kontaktidentität ist unveränderlich');
END;
)SQL";

// The triggers set a document's period to the year and month of its date: '2024-01-01' gives
// '2024-01'. A date before '2000-01-01' or NULL gives NULL, as a comparison with NULL is not true
// and the ELSE applies. A period set by hand stays; COALESCE is needed because NULL <> 'hand'
// would be NULL and leave out documents that have no source yet. Dropping both triggers first
// makes a repeated run install the present body. A handed-over document has no cascade, so with
// foreign keys on it cannot be deleted while the handover lists it.
const char* const S061 = R"SQL(
CREATE TABLE IF NOT EXISTS uebergaben (
  id INTEGER PRIMARY KEY,
  kennung TEXT NOT NULL UNIQUE,
  periode TEXT NOT NULL,
  erstellt_am TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(,
  paket_pfad TEXT NOT NULL,
  manifest_sha256 TEXT,
  notiz TEXT
);
CREATE TABLE IF NOT EXISTS uebergabe_dokumente (
  uebergabe_id INTEGER NOT NULL REFERENCES uebergaben(id) ON DELETE CASCADE,
  document_id INTEGER NOT NULL REFERENCES documents(id),
  sha256 TEXT NOT NULL,
  paket_name TEXT NOT NULL,
  groesse INTEGER NOT NULL,
  stand TEXT,
  PRIMARY KEY (uebergabe_id, document_id)
);
CREATE INDEX IF NOT EXISTS idx_uebergabe_dokumente_doc ON uebergabe_dokumente(document_id);
DROP TRIGGER IF EXISTS trg_periode_neu;
DROP TRIGGER IF EXISTS trg_periode_datum;
CREATE TRIGGER trg_periode_neu AFTER INSERT ON extractions
BEGIN
  UPDATE documents
     SET buchungsperiode = CASE WHEN NEW.document_date >= '2000-01-01' THEN substr(NEW.document_date, 1, 7) ELSE NULL END,
         buchungsperiode_quelle = 'beleg'
   WHERE id = NEW.document_id AND COALESCE(buchungsperiode_quelle, '') <> 'hand';
END;
CREATE TRIGGER trg_periode_datum AFTER UPDATE OF document_date ON extractions
BEGIN
  UPDATE documents
     SET buchungsperiode = CASE WHEN NEW.document_date >= '2000-01-01' THEN substr(NEW.document_date, 1, 7) ELSE NULL END,
         buchungsperiode_quelle = 'beleg'
   WHERE id = NEW.document_id AND COALESCE(buchungsperiode_quelle, '') <> 'hand';
END;
)SQL";

// monat is not unique here, unlike in kasse_abschluss: a month can be closed and reopened several
// times, and each lifted closing keeps its own row. The closing is stored whole as JSON because
// its original row makes way for the next one. Time and reason have no default, so the writer must
// supply both.
const char* const S064 = R"SQL(
CREATE TABLE IF NOT EXISTS kasse_abschluss_aufgehoben (
  id INTEGER PRIMARY KEY,
  monat TEXT NOT NULL,
  abschluss_json TEXT NOT NULL,
  aufgehoben_am TEXT NOT NULL,
  grund TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kasse_aufgehoben_monat ON kasse_abschluss_aufgehoben(monat);
)SQL";

// One classification per booking, which goes when the booking is deleted. The values have no
// CHECK, so the database accepts any text here. Step 72 adds the column quelle to this table, so
// it must exist by then.
const char* const S066 = R"SQL(
CREATE TABLE IF NOT EXISTS buchung_einordnung (
  buchung_id INTEGER PRIMARY KEY REFERENCES buchungen(id) ON DELETE CASCADE,
  einordnung TEXT NOT NULL
);
)SQL";

// An account without a row here has no company assigned, which is the same as a row with NULL in
// unternehmen. bezeichnung_auto defaults to 0, so a label counts as not set automatically unless
// the writer states it.
const char* const S067 = R"SQL(
CREATE TABLE IF NOT EXISTS konto_zuordnung (
  konto_id INTEGER PRIMARY KEY REFERENCES konten(id) ON DELETE CASCADE,
  unternehmen TEXT,
  bezeichnung_auto INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_konto_zuordnung_unternehmen ON konto_zuordnung(unternehmen);
)SQL";

// Finds the cash movements of a document. The same index serves the foreign key of the column
// added by step 68: deleting a document sets the reference to NULL and keeps the movement, so the
// cash balance does not change.
const char* const S068 = "CREATE INDEX IF NOT EXISTS idx_kasse_beleg ON kasse_bewegungen(document_id);\n";

// A document can have one confirmation for each reason. stand is mandatory: it records the state
// that was confirmed, so that a confirmation can be compared with the present state and does not
// have to hold for data that changed afterwards.
const char* const S071 = R"SQL(
CREATE TABLE pruefbestaetigungen (
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  grund TEXT NOT NULL,
  stand TEXT NOT NULL,
  bestaetigt_am TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  PRIMARY KEY (document_id, grund)
);
)SQL";

// One rule per supplier, with names compared by case. document_id only notes where the rule came
// from: when that document is deleted the rule stays. The columns of the same step give the
// existing rows of euer_posten and buchung_einordnung the source 'hand', so they count as a
// person's choice.
const char* const S072 = R"SQL(
CREATE TABLE IF NOT EXISTS euer_regeln (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lieferant TEXT NOT NULL UNIQUE,
  posten TEXT NOT NULL,
  document_id INTEGER REFERENCES documents(id) ON DELETE SET NULL,
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
)SQL";

// The list's search words and counts over many documents. The counts read
// partial indexes over the active documents instead of whole rows. The word
// search reads a trigram index over each document's case-folded search text
// (file name, folder, parties, invoice number, description, recognised text,
// camera, line items), so that containment of a word of three or more
// characters is an index lookup. The folding is the program's own (full case
// folding), so triggers cannot compute the text; they only mark a document
// whose searchable fields changed, and the program refolds the marked ones
// (until then their words are tested on the rows themselves). A partial index
// lets the vector cache's key be read without scanning the chunks. The
// index on deleted_at keeps the trashed documents only: over the active ones
// it offered an equality the planner preferred (without statistics) to the
// covering partial indexes, and then read every row.
const char* const S074 = R"SQL(
DROP INDEX IF EXISTS idx_documents_deleted;
CREATE INDEX idx_documents_deleted ON documents(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX idx_documents_aktiv_status ON documents(status) WHERE deleted_at IS NULL;
CREATE INDEX idx_documents_aktiv_workflow ON documents(workflow_status) WHERE deleted_at IS NULL;
CREATE INDEX idx_documents_aktiv_art ON documents(datei_art, aufgenommen) WHERE deleted_at IS NULL;
CREATE INDEX idx_extractions_unklar ON extractions(document_id, document_date, supplier, customer);
CREATE INDEX idx_chunks_vektor ON chunks(id) WHERE embedding IS NOT NULL;
CREATE VIRTUAL TABLE dok_suche USING fts5(text, tokenize = 'trigram case_sensitive 1');
CREATE TABLE dok_suche_offen (document_id INTEGER PRIMARY KEY);
CREATE TRIGGER dok_suche_dok_neu AFTER INSERT ON documents BEGIN
  INSERT OR IGNORE INTO dok_suche_offen (document_id) VALUES (new.id);
END;
CREATE TRIGGER dok_suche_dok_geaendert AFTER UPDATE OF id, file_name, stored_path, ocr_text, kamera ON documents BEGIN
  INSERT OR IGNORE INTO dok_suche_offen (document_id) VALUES (old.id), (new.id);
END;
CREATE TRIGGER dok_suche_dok_weg AFTER DELETE ON documents BEGIN
  DELETE FROM dok_suche WHERE rowid = old.id;
  DELETE FROM dok_suche_offen WHERE document_id = old.id;
END;
CREATE TRIGGER dok_suche_ext_neu AFTER INSERT ON extractions BEGIN
  INSERT OR IGNORE INTO dok_suche_offen (document_id) VALUES (new.document_id);
END;
CREATE TRIGGER dok_suche_ext_geaendert AFTER UPDATE OF document_id, supplier, customer, invoice_number, description
ON extractions BEGIN
  INSERT OR IGNORE INTO dok_suche_offen (document_id) VALUES (old.document_id), (new.document_id);
END;
CREATE TRIGGER dok_suche_ext_weg AFTER DELETE ON extractions BEGIN
  INSERT OR IGNORE INTO dok_suche_offen (document_id) VALUES (old.document_id);
END;
CREATE TRIGGER dok_suche_pos_neu AFTER INSERT ON line_items BEGIN
  INSERT OR IGNORE INTO dok_suche_offen (document_id) SELECT document_id FROM extractions WHERE id = new.extraction_id;
END;
CREATE TRIGGER dok_suche_pos_geaendert AFTER UPDATE OF extraction_id, description ON line_items BEGIN
  INSERT OR IGNORE INTO dok_suche_offen (document_id)
    SELECT document_id FROM extractions WHERE id IN (old.extraction_id, new.extraction_id);
END;
CREATE TRIGGER dok_suche_pos_weg AFTER DELETE ON line_items BEGIN
  INSERT OR IGNORE INTO dok_suche_offen (document_id) SELECT document_id FROM extractions WHERE id = old.extraction_id;
END;
)SQL";

// Indexes that answer the overview's counts and totals without reading a
// row. A partial index over the active documents covers a query of the view
// only when it holds deleted_at as well: the view's own condition reads that
// column, and without it every counted document's row was read again. The
// index by status holds the workflow status too, so that the overview counts
// both in one pass. The totals per document type keep the processed business
// documents that are no duplicates; the last index holds every field they
// read of an extraction (type, currency, amounts, and the date for a period
// or the capture boundary).
// The bookings of a statement whose follow-up steps (own-account
// transfers, payment monitoring, receipt matching) have not run yet; written
// in the transaction of the bookings, so that a process killed in between
// leaves them for the next start or import.
const char* const S076 = R"SQL(
CREATE TABLE IF NOT EXISTS auszug_nacharbeit (
  buchung_id INTEGER PRIMARY KEY REFERENCES buchungen(id) ON DELETE CASCADE
);
)SQL";

// Questions and figures by document type and period start from the
// extraction's type and date instead of walking every business document.
const char* const S077 =
    "CREATE INDEX IF NOT EXISTS idx_extractions_typ_datum ON extractions(document_type, document_date, document_id);\n";

// Every change to a document's own rows (the document, its extraction and
// the extraction's items) is noted with a rising number, whoever writes it:
// a list kept for an older state then reads again only the documents noted
// since. The oldest notes are dropped as new ones come; a list older than
// what is left is read whole.
const char* const S081 = R"SQL(
CREATE TABLE IF NOT EXISTS dok_aenderungen (seq INTEGER PRIMARY KEY, document_id INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS dok_aenderungen_kuerzen AFTER INSERT ON dok_aenderungen WHEN new.seq % 4096 = 0 BEGIN
  DELETE FROM dok_aenderungen WHERE seq <= new.seq - 65536;
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_neu AFTER INSERT ON documents BEGIN
  INSERT INTO dok_aenderungen (document_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_geaendert AFTER UPDATE ON documents BEGIN
  INSERT INTO dok_aenderungen (document_id) VALUES (old.id);
  INSERT INTO dok_aenderungen (document_id) SELECT new.id WHERE new.id <> old.id;
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_weg AFTER DELETE ON documents BEGIN
  INSERT INTO dok_aenderungen (document_id) VALUES (old.id);
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_extraktion_neu AFTER INSERT ON extractions BEGIN
  INSERT INTO dok_aenderungen (document_id) VALUES (new.document_id);
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_extraktion_geaendert AFTER UPDATE ON extractions BEGIN
  INSERT INTO dok_aenderungen (document_id) VALUES (old.document_id);
  INSERT INTO dok_aenderungen (document_id) SELECT new.document_id WHERE new.document_id <> old.document_id;
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_extraktion_weg AFTER DELETE ON extractions BEGIN
  INSERT INTO dok_aenderungen (document_id) VALUES (old.document_id);
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_position_neu AFTER INSERT ON line_items BEGIN
  INSERT INTO dok_aenderungen (document_id) SELECT document_id FROM extractions WHERE id = new.extraction_id;
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_position_geaendert AFTER UPDATE ON line_items BEGIN
  INSERT INTO dok_aenderungen (document_id) SELECT document_id FROM extractions WHERE id IN (old.extraction_id, new.extraction_id);
END;
CREATE TRIGGER IF NOT EXISTS dok_aenderung_position_weg AFTER DELETE ON line_items BEGIN
  INSERT INTO dok_aenderungen (document_id) SELECT document_id FROM extractions WHERE id = old.extraction_id;
END;
)SQL";

// The payments of invoices read every booking linked to one whole, in date
// order per document, for the open items of the whole stock: an index holding
// every column that read needs answers it without a lookup of each booking.
const char* const S082 =
    "CREATE INDEX IF NOT EXISTS idx_buchungen_beleg_zahlung ON buchungen(document_id, buchungsdatum, betrag_cents, "
    "zuordnung, konto_id, gegenpartei);\n";

// Each fetch of the journal by a partner first asks whether entries written
// before the device knew its id are still unstamped; on a large journal that
// question would read every entry without an index of the few unstamped ones.
const char* const S083 = "CREATE INDEX IF NOT EXISTS idx_journal_ungestempelt ON verbund_journal(geraet) WHERE geraet = '';\n";

// The kinds of expense each document shows, kept with its search text (see
// db/suchtext): a question about a kind reads them instead of comparing every
// document's texts. The rows are filled by the step's code; a document that
// goes takes its rows with it.
const char* const S084 = R"SQL(
CREATE TABLE IF NOT EXISTS dok_merkmale (
  document_id INTEGER NOT NULL,
  kategorie TEXT NOT NULL,
  lieferant TEXT,
  im_text INTEGER NOT NULL,
  PRIMARY KEY (document_id, kategorie)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_dok_merkmale_lieferant ON dok_merkmale(kategorie, im_text, lieferant);
CREATE TRIGGER IF NOT EXISTS dok_merkmale_dok_weg AFTER DELETE ON documents BEGIN
  DELETE FROM dok_merkmale WHERE document_id = old.id;
END;
)SQL";

// Sidecars record every change a person makes on the page (tags, categories,
// states, deadlines, warranty dates, the trash); those written before did
// not. Every document is queued for one rewrite from the database, done
// after the commit by whoever opens the data folder (sidecar module), each
// taken off the queue once written.
const char* const S085 = R"SQL(
CREATE TABLE IF NOT EXISTS beiblatt_erneuern (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE
);
INSERT OR IGNORE INTO beiblatt_erneuern (document_id) SELECT id FROM documents;
)SQL";

// The filter bar's party and rate lists step through the values of both
// columns in order, and its folder counts read the active documents'
// folders and paths in order, from these indexes instead of every row.
const char* const S079 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_extractions_kunde ON extractions(customer);
CREATE INDEX IF NOT EXISTS idx_extractions_satz ON extractions(vat_rate);
CREATE INDEX IF NOT EXISTS idx_line_items_satz ON line_items(vat_rate);
CREATE INDEX IF NOT EXISTS idx_documents_aktiv_ordner ON documents(ablage_ordner, stored_path, deleted_at)
  WHERE deleted_at IS NULL;
)SQL";

// The journal's order time in this device's clock (a partner's clock offset
// taken out), and entries held because their time lay in the future.
const char* const S080 = R"SQL(
CREATE INDEX IF NOT EXISTS idx_journal_vorgriff ON verbund_journal(vorgriff) WHERE vorgriff = 1;
)SQL";

// Runs as step 75, right after the script that first created the two dropped indexes. They have to
// be dropped because the names stay the same: CREATE INDEX IF NOT EXISTS would see the name and
// keep the narrower form. deleted_at stands last in each of the partial indexes, where it does not
// disturb the order of the columns that are grouped or filtered. idx_extractions_summen starts
// with document_id, so it is entered from a document that has already been selected.
const char* const S075 = R"SQL(
DROP INDEX IF EXISTS idx_documents_aktiv_status;
CREATE INDEX idx_documents_aktiv_status ON documents(status, workflow_status, deleted_at) WHERE deleted_at IS NULL;
DROP INDEX IF EXISTS idx_documents_aktiv_workflow;
CREATE INDEX idx_documents_aktiv_workflow ON documents(workflow_status, deleted_at) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_documents_aktiv_betrieblich ON documents(status, duplicate_of, nutzung, deleted_at)
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_extractions_summen ON extractions(document_id, document_type, currency,
  net_amount_cents, vat_amount_cents, gross_amount_cents, document_date);
)SQL";

}  // namespace

// Used as the script of step 24. The name is unique as well as the kennung, so two types cannot
// look alike in a list. Only two directions are allowed at this point; BELEGTYPEN_NEU_045 widens
// the CHECK.
const char* const BELEGTYPEN_024 = R"SQL(
CREATE TABLE IF NOT EXISTS belegtypen (
  kennung TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  richtung TEXT NOT NULL CHECK (richtung IN ('AUSGABE','EINNAHME')),
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
)SQL";

// SQLite cannot change a CHECK of an existing table, so the table is rebuilt to allow 'KEINE' as
// well: create under another name, copy, drop, rename. The first DROP clears a half-finished table
// from an interrupted run. The copy names its columns on both sides, so it does not depend on
// their order in the old table. BELEGTYPEN_024 has to have run before, as the copy reads from
// belegtypen.
const char* const BELEGTYPEN_NEU_045 = R"SQL(
DROP TABLE IF EXISTS belegtypen_neu;
CREATE TABLE belegtypen_neu (
  kennung TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  richtung TEXT NOT NULL CHECK (richtung IN ('AUSGABE','EINNAHME','KEINE')),
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
INSERT INTO belegtypen_neu (kennung, name, richtung, angelegt) SELECT kennung, name, richtung, angelegt FROM belegtypen;
DROP TABLE belegtypen;
ALTER TABLE belegtypen_neu RENAME TO belegtypen;
)SQL";

// The name of the column that the entries 39 and 44 both add to documents, with the same
// definition: whole quarter turns, 0 by default.
const char* const DREHUNG_039 = "drehung";

// nummer is unique but may be NULL, so any number of drafts can exist without one. storno_von is
// unique too, which allows one cancellation per invoice, and document_id ties a document to one
// invoice at most. RESTRICT on both keeps the referenced invoice or document from being deleted.
// entwurf_kennung is mandatory from the start and identifies the row before it has a number.
const char* const RECHNUNGEN_036 = R"SQL(
CREATE TABLE IF NOT EXISTS rechnungen (
  id INTEGER PRIMARY KEY,
  entwurf_kennung TEXT NOT NULL UNIQUE,
  art TEXT NOT NULL DEFAULT 'rechnung' CHECK (art IN ('rechnung','storno')),
  status TEXT NOT NULL DEFAULT 'entwurf' CHECK (status IN ('entwurf','wird_gestellt','gestellt','storniert')),
  nummer TEXT UNIQUE,
  datum TEXT,
  daten TEXT NOT NULL DEFAULT '{}',
  stand TEXT,
  storno_von INTEGER UNIQUE REFERENCES rechnungen(id) ON DELETE RESTRICT,
  document_id INTEGER UNIQUE REFERENCES documents(id) ON DELETE RESTRICT,
  pdf_sha256 TEXT,
  xml_sha256 TEXT,
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  gestellt_am TEXT
);
CREATE INDEX IF NOT EXISTS idx_rechnungen_status ON rechnungen(status);
)SQL";

// Status rule shared by both versions: an issued row may only move from
// gestellt to storniert, and only when it is a plain invoice.
#define STATUS_REGEL \
  " OR (NEW.status IS NOT OLD.status AND NOT (OLD.status = 'gestellt' AND NEW.status = 'storniert' AND OLD.art = 'rechnung'))"

// Comparisons use IS NOT because <> yields NULL when one side is NULL, and a value set where there
// was none would then slip through. With STATUS_REGEL an invoice may go from 'gestellt' to
// 'storniert'; the way back, or the same move for a row of art 'storno', aborts. An UPDATE that
// leaves the named columns equal passes. Deletion is stricter than change: it is refused from
// 'wird_gestellt' on, while the update trigger starts at 'gestellt', so that issuing can still
// fill in number, files and document.
const char* const RECHNUNG_GUARDS_036 = R"SQL(
CREATE TRIGGER IF NOT EXISTS rechnungen_gestellt_unveraenderlich BEFORE UPDATE ON rechnungen
WHEN OLD.status IN ('gestellt','storniert') AND (
  NEW.stand IS NOT OLD.stand OR NEW.nummer IS NOT OLD.nummer OR NEW.datum IS NOT OLD.datum
  OR NEW.art IS NOT OLD.art OR NEW.storno_von IS NOT OLD.storno_von OR NEW.document_id IS NOT OLD.document_id
  OR NEW.pdf_sha256 IS NOT OLD.pdf_sha256 OR NEW.xml_sha256 IS NOT OLD.xml_sha256 OR NEW.daten IS NOT OLD.daten
  OR NEW.entwurf_kennung IS NOT OLD.entwurf_kennung
 )SQL" STATUS_REGEL R"SQL()
BEGIN
  SELECT RAISE(ABORT, 'gestellte Rechnung ist unveränderlich');
END;
CREATE TRIGGER IF NOT EXISTS rechnungen_gestellt_nicht_loeschen BEFORE DELETE ON rechnungen
WHEN OLD.status <> 'entwurf'
BEGIN
  SELECT RAISE(ABORT, 'gestellte Rechnung ist unveränderlich');
END;
)SQL";

// The same two triggers, extended by the six columns that RECHNUNGEN_NEU_043 adds, so they belong
// on the rebuilt table. The names are unchanged and the statements say IF NOT EXISTS: as long as
// the earlier triggers exist, this script does nothing, so they must be gone first. Columns not
// compared stay writable on an issued row; the trigger that assigns a missing global_id depends on
// that.
const char* const RECHNUNG_GUARDS_043 = R"SQL(
CREATE TRIGGER IF NOT EXISTS rechnungen_gestellt_unveraenderlich BEFORE UPDATE ON rechnungen
WHEN OLD.status IN ('gestellt','storniert') AND (
  NEW.stand IS NOT OLD.stand OR NEW.nummer IS NOT OLD.nummer OR NEW.datum IS NOT OLD.datum
  OR NEW.art IS NOT OLD.art OR NEW.storno_von IS NOT OLD.storno_von OR NEW.document_id IS NOT OLD.document_id
  OR NEW.pdf_sha256 IS NOT OLD.pdf_sha256 OR NEW.xml_sha256 IS NOT OLD.xml_sha256 OR NEW.daten IS NOT OLD.daten
  OR NEW.entwurf_kennung IS NOT OLD.entwurf_kennung OR NEW.absender IS NOT OLD.absender
  OR NEW.bezug IS NOT OLD.bezug OR NEW.mahnstufe IS NOT OLD.mahnstufe OR NEW.grund IS NOT OLD.grund
  OR NEW.gueltig_bis IS NOT OLD.gueltig_bis OR NEW.datei IS NOT OLD.datei
 )SQL" STATUS_REGEL R"SQL()
BEGIN
  SELECT RAISE(ABORT, 'gestellte Rechnung ist unveränderlich');
END;
CREATE TRIGGER IF NOT EXISTS rechnungen_gestellt_nicht_loeschen BEFORE DELETE ON rechnungen
WHEN OLD.status <> 'entwurf'
BEGIN
  SELECT RAISE(ABORT, 'gestellte Rechnung ist unveränderlich');
END;
)SQL";

// ID must be a string literal such as "OLD.id", as it is joined into the SQL when compiling. The
// condition is true once an invoice tied to the document has left the draft state. It already
// holds at 'wird_gestellt', so extraction and items have to be written before the invoice row in
// that state gets its document_id; afterwards their inserts abort.
#define DOK_GESCHUETZT(ID) \
  "EXISTS (SELECT 1 FROM rechnungen WHERE document_id = " ID " AND status IN ('wird_gestellt','gestellt','storniert'))"
// The same test for line_items, which know only their extraction: ID is an extraction's id, and
// the join leads through its document to the invoice. The list of states must match the one in
// DOK_GESCHUETZT, or items and document would be locked at different times.
#define EXT_GESCHUETZT(ID)                                                                        \
  "EXISTS (SELECT 1 FROM rechnungen r JOIN extractions e ON e.document_id = r.document_id WHERE e.id = " ID \
  " AND r.status IN ('wird_gestellt','gestellt','storniert'))"
// The body shared by the document guards, including the closing semicolon, so a trigger is
// complete once this follows its WHEN condition. The message is the one the triggers on rechnungen
// raise, so a caller sees the same error whichever table was touched. ABORT undoes the whole
// statement, not just the row at hand.
#define ABBRUCH " BEGIN SELECT RAISE(ABORT, 'gestellte Rechnung ist unveränderlich'); END;\n"

// The script of step 38, run after the steps that create rechnungen and the columns compared here.
// Updates of documents and extractions are refused only when a named column really changes, so
// fields such as workflow_status or payment_date remain usable on an issued invoice: it can still
// be marked as paid. For items and corrections every insert, update and delete is refused. The
// insert guard on extractions also stops an INSERT OR REPLACE, which could otherwise swap the
// extraction without firing a delete trigger. A new column that must stay fixed has to be added to
// these lists.
const char* const DOKUMENT_GUARDS =
    "CREATE TRIGGER IF NOT EXISTS rechnung_dokument_fest BEFORE UPDATE ON documents WHEN " DOK_GESCHUETZT(
        "OLD.id") " AND (NEW.sha256 IS NOT OLD.sha256 OR NEW.file_name IS NOT OLD.file_name"
                  " OR NEW.stored_path IS NOT OLD.stored_path OR NEW.original_path IS NOT OLD.original_path"
                  " OR NEW.file_size IS NOT OLD.file_size OR NEW.status IS NOT OLD.status"
                  " OR NEW.duplicate_of IS NOT OLD.duplicate_of OR NEW.deleted_at IS NOT OLD.deleted_at"
                  " OR NEW.beleg_art IS NOT OLD.beleg_art OR NEW.datei_art IS NOT OLD.datei_art"
                  " OR NEW.ablage_ordner IS NOT OLD.ablage_ordner OR NEW.ocr_text IS NOT OLD.ocr_text"
                  " OR NEW.source IS NOT OLD.source)" ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_dokument_bleibt BEFORE DELETE ON documents WHEN " DOK_GESCHUETZT(
        "OLD.id") ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_extraktion_fest BEFORE UPDATE ON extractions WHEN " DOK_GESCHUETZT(
        "OLD.document_id") " AND (NEW.document_type IS NOT OLD.document_type OR NEW.confidence IS NOT OLD.confidence"
                           " OR NEW.language IS NOT OLD.language OR NEW.document_date IS NOT OLD.document_date"
                           " OR NEW.invoice_number IS NOT OLD.invoice_number OR NEW.supplier IS NOT OLD.supplier"
                           " OR NEW.customer IS NOT OLD.customer OR NEW.description IS NOT OLD.description"
                           " OR NEW.net_amount_cents IS NOT OLD.net_amount_cents"
                           " OR NEW.vat_amount_cents IS NOT OLD.vat_amount_cents"
                           " OR NEW.gross_amount_cents IS NOT OLD.gross_amount_cents"
                           " OR NEW.vat_rate IS NOT OLD.vat_rate OR NEW.currency IS NOT OLD.currency"
                           " OR NEW.payment_due_date IS NOT OLD.payment_due_date OR NEW.iban IS NOT OLD.iban"
                           " OR NEW.tax_number IS NOT OLD.tax_number"
                           " OR NEW.company_registration_number IS NOT OLD.company_registration_number"
                           " OR NEW.country IS NOT OLD.country OR NEW.model_name IS NOT OLD.model_name"
                           " OR NEW.extracted_at IS NOT OLD.extracted_at OR NEW.status_marker IS NOT OLD.status_marker"
                           " OR NEW.steuergrund IS NOT OLD.steuergrund)" ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_extraktion_bleibt BEFORE DELETE ON extractions WHEN " DOK_GESCHUETZT(
        "OLD.document_id") ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_extraktion_einmal BEFORE INSERT ON extractions WHEN " DOK_GESCHUETZT(
        "NEW.document_id") ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_positionen_neu BEFORE INSERT ON line_items WHEN " EXT_GESCHUETZT(
        "NEW.extraction_id") ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_positionen_fest BEFORE UPDATE ON line_items WHEN " EXT_GESCHUETZT(
        "OLD.extraction_id") ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_positionen_bleiben BEFORE DELETE ON line_items WHEN " EXT_GESCHUETZT(
        "OLD.extraction_id") ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_keine_korrektur BEFORE INSERT ON corrections WHEN " DOK_GESCHUETZT(
        "NEW.document_id") ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_korrektur_fest BEFORE UPDATE ON corrections WHEN " DOK_GESCHUETZT(
        "OLD.document_id") ABBRUCH
    "CREATE TRIGGER IF NOT EXISTS rechnung_korrektur_bleibt BEFORE DELETE ON corrections WHEN " DOK_GESCHUETZT(
        "OLD.document_id") ABBRUCH;

// Removes the eleven triggers of DOKUMENT_GUARDS and the two on rechnungen. This belongs before a
// rebuild of rechnungen: the triggers on other tables name it in their conditions, and SQLite can
// refuse a rename while a trigger refers to a table that has just been dropped. It is also what
// lets changed guards take effect, since they are created with IF NOT EXISTS; a trigger left out
// here would keep its old body. Afterwards the guards have to be created again, or issued invoices
// are unprotected.
const char* const DOKUMENT_GUARDS_DROP = R"SQL(
DROP TRIGGER IF EXISTS rechnung_dokument_fest;
DROP TRIGGER IF EXISTS rechnung_dokument_bleibt;
DROP TRIGGER IF EXISTS rechnung_extraktion_fest;
DROP TRIGGER IF EXISTS rechnung_extraktion_bleibt;
DROP TRIGGER IF EXISTS rechnung_extraktion_einmal;
DROP TRIGGER IF EXISTS rechnung_positionen_neu;
DROP TRIGGER IF EXISTS rechnung_positionen_fest;
DROP TRIGGER IF EXISTS rechnung_positionen_bleiben;
DROP TRIGGER IF EXISTS rechnung_keine_korrektur;
DROP TRIGGER IF EXISTS rechnung_korrektur_fest;
DROP TRIGGER IF EXISTS rechnung_korrektur_bleibt;
DROP TRIGGER IF EXISTS rechnungen_gestellt_unveraenderlich;
DROP TRIGGER IF EXISTS rechnungen_gestellt_nicht_loeschen;
)SQL";

// Rebuilds the table so that the CHECK on art also admits 'angebot' and 'mahnung'. Ids are copied
// as they are, because nummern and the rows' own storno_von point to them. The self-references
// name rechnungen_neu, and the rename carries them over to rechnungen. The six new columns are not
// in the copy and take their defaults, so an old invoice gets an empty absender and mahnstufe 0.
// Dropping the old table also drops its indexes and triggers, hence the indexes at the end.
// Foreign keys must be off meanwhile, as the drop would otherwise run into the RESTRICT
// references.
const char* const RECHNUNGEN_NEU_043 = R"SQL(
CREATE TABLE rechnungen_neu (
  id INTEGER PRIMARY KEY,
  entwurf_kennung TEXT NOT NULL UNIQUE,
  art TEXT NOT NULL DEFAULT 'rechnung' CHECK (art IN ('rechnung','storno','angebot','mahnung')),
  status TEXT NOT NULL DEFAULT 'entwurf' CHECK (status IN ('entwurf','wird_gestellt','gestellt','storniert')),
  nummer TEXT UNIQUE,
  datum TEXT,
  daten TEXT NOT NULL DEFAULT '{}',
  stand TEXT,
  storno_von INTEGER UNIQUE REFERENCES rechnungen_neu(id) ON DELETE RESTRICT,
  document_id INTEGER UNIQUE REFERENCES documents(id) ON DELETE RESTRICT,
  pdf_sha256 TEXT,
  xml_sha256 TEXT,
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  gestellt_am TEXT,
  absender TEXT NOT NULL DEFAULT '',
  bezug INTEGER REFERENCES rechnungen_neu(id) ON DELETE RESTRICT,
  mahnstufe INTEGER NOT NULL DEFAULT 0,
  grund TEXT NOT NULL DEFAULT '',
  gueltig_bis TEXT,
  datei TEXT NOT NULL DEFAULT ''
);
INSERT INTO rechnungen_neu (id, entwurf_kennung, art, status, nummer, datum, daten, stand, storno_von,
                            document_id, pdf_sha256, xml_sha256, angelegt, gestellt_am)
  SELECT id, entwurf_kennung, art, status, nummer, datum, daten, stand, storno_von,
         document_id, pdf_sha256, xml_sha256, angelegt, gestellt_am FROM rechnungen;
DROP TABLE rechnungen;
ALTER TABLE rechnungen_neu RENAME TO rechnungen;
CREATE INDEX IF NOT EXISTS idx_rechnungen_status ON rechnungen(status);
CREATE INDEX IF NOT EXISTS idx_rechnungen_art ON rechnungen(art);
)SQL";

// The same trigger as in S037, kept separately because rebuilding nummern removes it; it has to
// run after NUMMERN_NEU_043. A number once assigned thus cannot be deleted, which keeps the
// sequence free of unexplained gaps. Updates are not blocked, so rechnung_id can be filled in
// later.
const char* const NUMMERN_GUARD = R"SQL(
CREATE TRIGGER IF NOT EXISTS nummern_bleiben BEFORE DELETE ON nummern
BEGIN
  SELECT RAISE(ABORT, 'vergebene Nummern bleiben');
END;
)SQL";

// Widens the key from kreis and laufend to reihe, kreis, jahr and laufend, so each series can
// count on its own. A row with kreis 'A' and laufend 7 becomes 'standard:rechnung', 'A', 0, 7, so
// existing numbers continue as one series with year 0. nummer remains unique across every series:
// two series may both reach 7, but their printed numbers must differ. The delete guard goes first
// and NUMMERN_GUARD puts it back.
const char* const NUMMERN_NEU_043 = R"SQL(
DROP TRIGGER IF EXISTS nummern_bleiben;
CREATE TABLE nummern_neu (
  reihe TEXT NOT NULL DEFAULT '',
  kreis TEXT NOT NULL,
  jahr INTEGER NOT NULL DEFAULT 0,
  laufend INTEGER NOT NULL,
  nummer TEXT NOT NULL UNIQUE,
  rechnung_id INTEGER REFERENCES rechnungen(id) ON DELETE RESTRICT,
  vergeben TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  PRIMARY KEY (reihe, kreis, jahr, laufend)
);
INSERT INTO nummern_neu (reihe, kreis, jahr, laufend, nummer, rechnung_id, vergeben)
  SELECT 'standard:rechnung', kreis, 0, laufend, nummer, rechnung_id, vergeben FROM nummern;
DROP TABLE nummern;
ALTER TABLE nummern_neu RENAME TO nummern;
)SQL";

// The unique index ignores the case of A to Z, so a contact cannot be entered twice with different
// capitals. Optional fields are empty strings and not NULL, so they compare and join without
// special treatment. The steps 51 and 57 add further columns to this table and therefore need it
// to exist. geaendert is set by default on insert only.
const char* const KONTAKTE_043 = R"SQL(
CREATE TABLE IF NOT EXISTS kontakte (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  ansprechpartner TEXT NOT NULL DEFAULT '',
  strasse TEXT NOT NULL DEFAULT '',
  plz TEXT NOT NULL DEFAULT '',
  ort TEXT NOT NULL DEFAULT '',
  land TEXT NOT NULL DEFAULT 'DE',
  email TEXT NOT NULL DEFAULT '',
  ust_id TEXT NOT NULL DEFAULT '',
  notiz TEXT NOT NULL DEFAULT '',
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  geaendert TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_kontakte_name ON kontakte(name COLLATE NOCASE);
)SQL";

namespace {
// ausstellrecht is limited to one row by its CHECK, so the database knows one device and one
// generation at a time. A number is unique both as text and by its place in the kreis; rechnung_id
// may be NULL, so a number can be taken before it is tied to an invoice. nummern_protokoll can
// only grow, as its two triggers refuse updates and deletes, and every assignment noted there
// stays as written. The reference to rechnungen is why this step follows step 36.
const char* const S037 = R"SQL(
CREATE TABLE IF NOT EXISTS ausstellrecht (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  geraet TEXT NOT NULL,
  generation INTEGER NOT NULL,
  kreis TEXT NOT NULL DEFAULT '',
  uebergabe_offen INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS nummernkreise (
  kreis TEXT PRIMARY KEY,
  grund TEXT NOT NULL DEFAULT '',
  angelegt TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(
);
CREATE TABLE IF NOT EXISTS nummern (
  kreis TEXT NOT NULL,
  laufend INTEGER NOT NULL,
  nummer TEXT NOT NULL UNIQUE,
  rechnung_id INTEGER REFERENCES rechnungen(id) ON DELETE RESTRICT,
  vergeben TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  PRIMARY KEY (kreis, laufend)
);
CREATE TABLE IF NOT EXISTS nummern_protokoll (
  id INTEGER PRIMARY KEY,
  zeit TEXT NOT NULL DEFAULT )SQL" LOKAL R"SQL(,
  art TEXT NOT NULL,
  kreis TEXT NOT NULL DEFAULT '',
  laufend INTEGER,
  nummer TEXT NOT NULL DEFAULT '',
  geraet TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT ''
);
CREATE TRIGGER IF NOT EXISTS nummern_protokoll_nur_anfuegen BEFORE UPDATE ON nummern_protokoll
BEGIN
  SELECT RAISE(ABORT, 'Protokoll wird nur ergänzt');
END;
CREATE TRIGGER IF NOT EXISTS nummern_protokoll_nicht_loeschen BEFORE DELETE ON nummern_protokoll
BEGIN
  SELECT RAISE(ABORT, 'Protokoll wird nur ergänzt');
END;
CREATE TRIGGER IF NOT EXISTS nummern_bleiben BEFORE DELETE ON nummern
BEGIN
  SELECT RAISE(ABORT, 'vergebene Nummern bleiben');
END;
)SQL";
}  // namespace

// One row per document, run as step 73. The text is a single statement without a closing
// semicolon, so anyone who appends further SQL must add one. fassung is mandatory and has no
// default, so the writer must always state it, while revision starts at 1 and has to be raised by
// the code that changes a row. The measured fields may be NULL, which fits states such as
// 'kein_fund' or 'fehler' that have nothing to report.
const char* const BELEGZUSCHNITT = R"SQL(CREATE TABLE IF NOT EXISTS belegzuschnitt (
  document_id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  zustand TEXT NOT NULL CHECK (zustand IN ('fund','vorlaeufig','kein_fund','aus','fehler')),
  ecken TEXT,
  quelle TEXT,
  grund TEXT,
  konfidenz REAL,
  text_innen REAL,
  bezug_breite INTEGER,
  bezug_hoehe INTEGER,
  fassung INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  geprueft TEXT NOT NULL DEFAULT )SQL" UTC R"SQL(
))SQL";

// Returns the same list on every call: it is built on the first one, which C++ makes safe across
// threads, and lives until the program ends. Callers may therefore keep the reference and the text
// pointers, which point to string literals and are not to be freed.
const std::vector<Schritt>& schritte() {
  // Numbers rise by one from 1 to 85 without a gap. An entry with neither columns nor SQL still
  // holds its place in the numbering. A listed NOT NULL column carries a default, as SQLite
  // demands for ADD COLUMN on an existing table. Steps 39 and 44 list the same column, so whoever
  // applies the list has to pass over a column already present, because adding it twice is an
  // error. Scripts may use columns and tables from earlier entries: S057 indexes kontakte and
  // rechnungen, and DOKUMENT_GUARDS compares columns added up to step 31. Moving an entry breaks
  // that.
  static const std::vector<Schritt> liste = {
      {1, {}, S001},
      {2, {}, S002},
      {3,
       {{"documents", "source", "TEXT NOT NULL DEFAULT 'ordner'"}, {"documents", "deleted_at", "TEXT"}},
       S003},
      {4,
       {{"documents", "workflow_status",
         "TEXT NOT NULL DEFAULT 'OPEN' CHECK (workflow_status IN ('OPEN','PAID','SUBMITTED','DONE'))"}},
       S004},
      {5, {}, S005},
      {6, {}, S006},
      {7,
       {{"documents", "folder_pinned", "INTEGER NOT NULL DEFAULT 0"}, {"documents", "filed_at", "TEXT"}},
       S007},
      {8, {{"extractions", "status_marker", "TEXT"}}, S008},
      {9, {}, S009},
      {10, {}, ""},
      {11,
       {{"documents", "beleg_art", "TEXT CHECK (beleg_art IS NULL OR beleg_art IN ('BELEG','KEIN_BELEG'))"}},
       S011},
      {12, {}, ""},
      {13,
       {{"documents", "datei_art", "TEXT"},
        {"documents", "aufgenommen", "TEXT"},
        {"documents", "kamera", "TEXT"},
        {"documents", "bild_breite", "INTEGER"},
        {"documents", "bild_hoehe", "INTEGER"}},
       S013},
      {14,
       {{"documents", "datum_quelle",
         "TEXT CHECK (datum_quelle IS NULL OR datum_quelle IN ('exif','pdf','dateiname'))"}},
       ""},
      {15, {}, S015},
      {16, {}, S016},
      {17, {}, S017},
      {18, {{"verbund_journal", "angewendet", "INTEGER NOT NULL DEFAULT 1"}}, S018},
      {19, {}, S019},
      {20, {}, S020},
      {21, {{"extractions", "zahlungsart", "TEXT"}}, ""},
      {22, {}, S022},
      {23, {}, S023},
      {24, {}, BELEGTYPEN_024},
      {25,
       {{"buchungen", "gegen_iban", "TEXT"}, {"konten", "csv_spalten", "TEXT"}},
       S025},
      {26, {}, S026},
      {27,
       {{"extractions", "person_id", "INTEGER REFERENCES personen(id) ON DELETE SET NULL"}},
       S027},
      {28, {{"extractions", "ruhend_seit", "TEXT"}, {"extractions", "ruhend_grund", "TEXT"}}, S028},
      {29, {}, S029},
      {30, {{"documents", "ablage_ordner", "TEXT"}}, ""},
      {31, {{"extractions", "steuergrund", "TEXT"}}, ""},
      {32, {}, ""},
      {33, {{"kasse_abschluss", "abgeschlossen_am", "TEXT"}}, ""},
      {34, {{"buchungen", "storno", "INTEGER NOT NULL DEFAULT 0"}}, ""},
      {35, {}, S035},
      {36, {}, ""},  // tables and guards: code (the guards depend on the shape found)
      {37, {}, S037},
      {38, {}, DOKUMENT_GUARDS},
      {39,
       {{"documents", "drehung", "INTEGER NOT NULL DEFAULT 0 CHECK (drehung IN (0,90,180,270))"}},
       ""},
      {40, {}, ""},
      {41, {{"documents", "ocr_seiten", "TEXT"}}, S041},
      {42,
       {{"documents", "kategorie",
         "TEXT CHECK (kategorie IS NULL OR kategorie IN ('BELEG','UNTERLAGE','SONSTIGE'))"},
        {"documents", "kategorie_quelle",
         "TEXT CHECK (kategorie_quelle IS NULL OR kategorie_quelle IN ('AUTO','HAND'))"},
        {"documents", "kategorie_grund", "TEXT"}},
       S042},
      {43, {}, ""},
      {44,
       {{"documents", "drehung", "INTEGER NOT NULL DEFAULT 0 CHECK (drehung IN (0,90,180,270))"}},
       ""},
      {45, {}, ""},
      {46,
       {{"skonto", "offen_cents", "INTEGER"}, {"skonto", "buchung_id", "INTEGER"}, {"skonto", "pruefen", "TEXT"}},
       ""},
      {47, {}, S047},
      {48,
       {{"chat_verlauf", "gespraech", "TEXT"}, {"chat_verlauf", "anfrage", "TEXT"}, {"chat_verlauf", "stand", "TEXT"}},
       S048},
      // The column before the tables: ALTER with a reference to a table that
      // does not exist yet is allowed, and the order of columns is kept.
      {49,
       {{"documents", "zurueckgestellt", "INTEGER REFERENCES warteschlangen_entscheidungen(id)"}},
       S049},
      {50, {{"reminders", "fest", "INTEGER NOT NULL DEFAULT 0"}}, ""},
      {51, {{"kontakte", "leitweg_id", "TEXT NOT NULL DEFAULT ''"}}, ""},
      {52, {{"warteschlangen_entscheidungen", "art", "TEXT NOT NULL DEFAULT 'zurueckgestellt'"}}, ""},
      {53, {}, S053},
      {54, {}, S054},
      {55,
       {{"documents", "nutzung",
         "TEXT NOT NULL DEFAULT 'betrieblich' CHECK (nutzung IN ('betrieblich','privat'))"},
        {"konten", "person_id", "INTEGER REFERENCES personen(id) ON DELETE SET NULL"}},
       S055},
      {56,
       {{"kasse_bewegungen", "global_id", "TEXT"},
        {"kasse_bewegungen", "altbestand", "INTEGER NOT NULL DEFAULT 0"},
        {"kasse_abschluss", "stand_json", "TEXT"}},
       S056},
      {57, {{"kontakte", "global_id", "TEXT"}, {"rechnungen", "global_id", "TEXT"}}, S057},
      {58, {}, ""},
      {59, {}, ""},
      {60, {}, ""},
      {61,
       {{"documents", "buchungsperiode", "TEXT"}, {"documents", "buchungsperiode_quelle", "TEXT"}},
       S061},
      {62, {}, ""},
      {63, {}, ""},
      {64, {}, S064},
      {65, {{"extractions", "steueranteile", "TEXT"}}, ""},
      {66, {}, S066},
      {67, {}, S067},
      {68, {{"kasse_bewegungen", "document_id", "INTEGER REFERENCES documents(id) ON DELETE SET NULL"}}, S068},
      {69, {}, ""},
      {70, {}, ""},
      {71, {}, S071},
      {72,
       {{"euer_posten", "quelle", "TEXT NOT NULL DEFAULT 'hand'"},
        {"buchung_einordnung", "quelle", "TEXT NOT NULL DEFAULT 'hand'"}},
       S072},
      {73, {}, BELEGZUSCHNITT},
      {74, {}, S074},
      {75, {}, S075},
      {76, {}, S076},
      {77, {}, S077},
      {78, {}, ""},
      {79, {}, S079},
      {80,
       {{"verbund_journal", "ordnungszeit", "TEXT"}, {"verbund_journal", "vorgriff", "INTEGER NOT NULL DEFAULT 0"}},
       S080},
      {81, {}, S081},
      {82, {}, S082},
      {83, {}, S083},
      {84, {}, S084},
      {85, {}, S085},
  };
  return liste;
}

}  // namespace fendrel::db::schema
