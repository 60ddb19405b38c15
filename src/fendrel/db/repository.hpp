#pragma once
// The repository: the SQL of the core tables every subsystem shares.
//
// Money is util::Decimal in code and signed integer cents in the database;
// to_cents / from_cents here are the only conversion.
//
// Transactions: an operation marked "own transaction" commits whatever
// transaction is open on the connection when it returns (inside a finance
// action that commit is a no-op and the work joins the action); the others
// leave commit and rollback to the caller.
//
// Trashed documents keep their row with deleted_at set; lists and counts
// read the view dok_aktiv. Reads and writes by id, the hash check at intake,
// trash management, the full reset and lists of ids chosen elsewhere read
// documents itself.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::db {

class RepositoryFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// A value the repository refuses (unknown field, angle that is no quarter turn).
class RepositoryWertFehler : public RepositoryFehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using RepositoryFehler::RepositoryFehler;
};

// The full reset was refused; the text is shown to the user as it is.
class ZuruecksetzenAbgelehnt : public RepositoryWertFehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
  using RepositoryWertFehler::RepositoryWertFehler;
};

// ---- money -----------------------------------------------------------------

// Rounded to cents with ties away from zero (0.005 -> 1, -0.005 -> -1).
std::optional<std::int64_t> to_cents(const std::optional<util::Decimal>& wert);
// Exact, no scale forced: 745 -> 7.45, 700 -> 7.
std::optional<util::Decimal> from_cents(const std::optional<std::int64_t>& cents);

// The review-confirmation filter of the module that keeps confirmations: of
// the given reasons those that stay open (no repeats, first order).
using Gruendefilter =
    std::function<std::vector<std::string>(Connection&, std::int64_t document_id, const std::vector<std::string>&)>;

// Restores what a new extraction keeps from outside the repository (a
// federated person assignment).
using Bewahren = std::function<void(Connection&, std::int64_t document_id)>;

// Whether the stored type text is known to have no financial effect: bank
// document, other, and own types stored with direction KEINE. A type the
// table does not know counts as having one here (the type module, with the
// directions of the fixed types, counts it as none).
bool bekannt_ohne_finanzwirkung(Connection& conn, const std::string& typ);

// Writes every correction row of the document into its current extraction
// (header fields and line items; rows that no longer fit are skipped).
int apply_corrections_standard(Connection& conn, std::int64_t document_id);

// ---- registration and lookup -------------------------------------------------

// The capture facts of a file, as far as known at intake.
struct Merkmale {
  std::optional<std::string> datei_art, aufgenommen, kamera;
  std::optional<std::int64_t> bild_breite, bild_hoehe;
  std::optional<std::string> datum_quelle;
};

std::optional<Zeile> get_by_hash(Connection& conn, const std::string& sha256);
// No own transaction; a known checksum fails on the unique constraint.
std::int64_t register_document(Connection& conn, const std::string& sha256, const std::string& file_name,
                               const std::string& stored_path, const std::string& original_path,
                               std::int64_t file_size, const std::string& file_mtime,
                               const std::string& source = "ordner",
                               const std::optional<Merkmale>& merkmale = std::nullopt);

// ---- work lists ----------------------------------------------------------------

std::vector<Zeile> fetch_processable(Connection& conn, int max_attempts, bool include_failed = true,
                                     std::optional<int> limit = std::nullopt);
std::int64_t count_pending(Connection& conn);
// The highest document id, 0 without documents: ids only grow, so it bounds
// the number of documents (trash and duplicates included) at the cost of one
// index step, where a count would walk them all.
std::int64_t hoechste_dokument_id(Connection& conn);
// Opens a read transaction on every connection, all on the same state of
// the database (for one read split over several connections): the first
// connection's data version is read before the others take their snapshots
// and again inside its own, taken last; when no commit came in between, all
// saw the same. False (nothing left open) when commits kept coming.
bool gemeinsamer_stand(const std::vector<Connection*>& alle);
// One read split over the connections `alle` (in one snapshot, see
// gemeinsamer_stand): the ids or row numbers from `von` to `bis` cut into two
// ranges per connection, which one thread per connection takes in turn (the
// first connection in the calling thread, the others in its language), so a
// thread the machine holds back leaves its later ranges to the others.
// `lesen` gets the number of the connection and each range's first and last
// value; `fertig`, when given, the number of each connection whose thread
// read its last range. An error in one thread stops the others after their
// current range and is thrown once all have ended.
void bereiche_lesen(const std::vector<Connection*>& alle, std::int64_t von, std::int64_t bis,
                    const std::function<void(std::size_t teil, std::int64_t anfang, std::int64_t ende)>& lesen,
                    const std::function<void(std::size_t teil)>& fertig = {});
// Ends the read transactions that gemeinsamer_stand opened.
class Lesestand {
 public:
  explicit Lesestand(std::vector<Connection*> alle) : alle_(std::move(alle)) {}
  ~Lesestand();
  Lesestand(const Lesestand&) = delete;
  Lesestand& operator=(const Lesestand&) = delete;

 private:
  std::vector<Connection*> alle_;
};
std::vector<Zeile> fetch_reprocessable(Connection& conn,
                                       const std::optional<std::vector<std::int64_t>>& nur = std::nullopt);
// Own transaction.
int reset_failed(Connection& conn);

// ---- recognised text -------------------------------------------------------------

// Own transaction.
void save_ocr(Connection& conn, std::int64_t document_id, const models::OcrResult& ocr);
std::optional<std::string> get_ocr_text(Connection& conn, std::int64_t document_id);

// ---- status ----------------------------------------------------------------------

// No own transaction. Reasons of NEEDS_REVIEW / PROCESSED pass `entscheiden`
// (without it they only lose repeats); NEEDS_REVIEW without open reasons
// becomes PROCESSED.
void set_status(Connection& conn, std::int64_t document_id, models::DocumentStatus status,
                const std::vector<std::string>& review_reasons = {},
                const std::optional<std::string>& error = std::nullopt, const Gruendefilter& entscheiden = {});
// Own transaction.
void mark_failed(Connection& conn, std::int64_t document_id, const std::string& error);

// ---- extraction --------------------------------------------------------------------

// Replaces the document's extraction (a replacement is one finance action),
// keeps its person, calls `bewahren` after the row is written and plays the
// stored corrections back.
std::int64_t save_extraction(Connection& conn, std::int64_t document_id, const models::Extraction& extraction,
                             const models::ValidationReport& validation,
                             const std::optional<std::string>& steuergrund = std::nullopt,
                             const Bewahren& bewahren = {});
std::optional<models::ExtractionRecord> get_extraction(Connection& conn, std::int64_t document_id);
std::optional<std::int64_t> person_von(Connection& conn, std::int64_t document_id);

// ---- documents as records ------------------------------------------------------------

std::optional<models::DocumentRecord> get_document(Connection& conn, std::int64_t document_id);
// Own transaction; returns the normalised angle.
int set_drehung(Connection& conn, std::int64_t document_id, int grad);

// ---- starting over ------------------------------------------------------------------

inline constexpr int ZURUECKSETZEN_PORTION = 200;
// "Von Grund auf": the number of documents set back to PENDING.
std::int64_t alles_zuruecksetzen(Connection& conn, const config::Settings* settings = nullptr);

// ---- field updates, corrections, duplicates, backfills ----------------------------------

const std::vector<std::pair<std::string, std::string>>& CORRECTABLE_FIELDS();  // field -> column
const std::vector<std::pair<std::string, std::string>>& LINE_ITEM_FIELDS();
bool ist_geldfeld(const std::string& field_name);  // net_amount, vat_amount, gross_amount

void set_steueranteile(Connection& conn, std::int64_t document_id, const std::optional<std::string>& text);
std::optional<std::string> steueranteile_von(Connection& conn, std::int64_t document_id);
void set_zahlungsart(Connection& conn, std::int64_t document_id, const std::optional<std::string>& art);
// Own transaction.
void set_status_marker(Connection& conn, std::int64_t document_id, const std::optional<std::string>& marker);

// Canonical values; money text becomes cents, empty money stores no value.
// Unknown field or a money text that is no number: RepositoryWertFehler.
void update_extraction_field(Connection& conn, std::int64_t document_id, const std::string& field_name,
                             const std::optional<std::string>& value);
void update_line_item_field(Connection& conn, std::int64_t document_id, std::int64_t line_position,
                            const std::string& field_name, const std::optional<std::string>& value);
void update_validation(Connection& conn, std::int64_t document_id, const models::ValidationReport& validation);

void upsert_correction(Connection& conn, std::int64_t document_id, const std::string& field_name,
                       const std::optional<std::string>& corrected_value,
                       const std::optional<std::string>& previous_value, const std::string& scope = "extraction",
                       std::optional<std::int64_t> line_position = std::nullopt,
                       const std::optional<std::string>& note = std::nullopt);
std::vector<Zeile> list_corrections(Connection& conn, std::int64_t document_id);
std::optional<Zeile> get_correction(Connection& conn, std::int64_t document_id, const std::string& field_name,
                                    const std::string& scope = "extraction");
// Own transaction.
int delete_correction(Connection& conn, std::int64_t document_id, const std::string& field_name,
                      const std::string& scope = "extraction");

std::vector<Zeile> fetch_extraction_summaries(Connection& conn, std::int64_t exclude_document_id);
void set_duplicate(Connection& conn, std::int64_t document_id, std::int64_t duplicate_of);
// Own transaction.
void clear_duplicate(Connection& conn, std::int64_t document_id);

// One-time data fixes; the predicates come from the modules that own them.
std::map<std::string, std::int64_t> platzhalter_saeubern(Connection& conn,
                                                        const std::function<bool(const std::string&)>& ist_platzhalter);
std::map<std::string, std::int64_t> marker_nachtragen(
    Connection& conn, const std::function<std::optional<std::string>(const std::string& text)>& marker_im_text);
std::map<std::string, std::int64_t> zahlungsart_nachtragen(
    Connection& conn,
    const std::function<std::string(const std::string& text, const std::string& document_type,
                                    const std::optional<std::string>& iban)>& erkenne);

// ---- lists, counts ------------------------------------------------------------------------

struct Filter {
  std::optional<std::string> status, workflow;
  bool duplicates = false;
  std::optional<std::string> kategorie, document_type, month;
  std::optional<int> year;
  std::optional<std::string> ab;
  bool unpaid = false;
  std::optional<std::string> nutzung, person;
  std::optional<std::int64_t> min_amount_cents;
  std::optional<std::string> search, datei_art, aufgenommen, position_text;
  std::optional<std::int64_t> position_min_cents;
  std::optional<std::string> vat_rate, party, tag;
  std::optional<std::string> folder;
  bool include_subfolders = true;
  std::optional<int> limit;
  // The rows leave out the recognised text (ocr_text), the largest column,
  // for callers that never show it; the search still looks into it.
  bool ohne_volltext = false;
};

std::vector<Zeile> list_documents(Connection& conn, const Filter& filter = {});
// How many rows list_documents would give for the filter (its limit aside).
std::int64_t count_documents(Connection& conn, const Filter& filter);
// The rows of list_documents together with count_documents for the same
// filter, found in one pass over the matches (a search that asks for the
// first few rows and the number of all).
struct Trefferseite {
  std::vector<Zeile> zeilen;
  std::int64_t gesamt = 0;
};
Trefferseite documents_with_count(Connection& conn, const Filter& filter);
// The rows of list_documents without building them, for a caller that
// writes them out as it reads: the same rows (the split words too when the
// words as typed find nothing), but only the columns `spalten` (SQL over
// the document d and its extraction e), with search words followed by
// treffer_position, in no particular order and without the filter's limit.
// `zeile` reads each row from the statement while it stands on it.
//
// A search through the word index over a large stock is read in parts, one
// range of ids on each of `conn` and the `helfer` (other connections to the
// same database, idle and for this call alone), each part in a thread of its
// own (the first in the calling thread, the others in its language), all in
// one snapshot of the database. `zeile` then runs in several threads at once
// and gets the number of the part with each row, a part's rows all from one
// thread. Without helpers, or when commits keep the connections from a
// common snapshot, everything is read on `conn` as part 0.
void list_documents_lesen(Connection& conn, const Filter& filter, const std::string& spalten,
                          const std::function<void(std::size_t teil, Statement&)>& zeile,
                          const std::vector<Connection*>& helfer = {});
// The same rows among the documents `ids` alone, for a filter without search
// words, on `conn` only.
void list_documents_lesen(Connection& conn, const Filter& filter, const std::string& spalten,
                          const std::vector<std::int64_t>& ids, const std::function<void(Statement&)>& zeile);
// The number of the last note in the journal of changed documents (0 while
// it is empty); nothing when the schema keeps no journal.
std::optional<std::int64_t> aenderungen_stand(Connection& conn);
// The documents noted as changed after note `seit`, each once; nothing when
// the journal no longer reaches back that far or more than `hoechstens`
// documents changed.
std::optional<std::vector<std::int64_t>> geaenderte_dokumente(Connection& conn, std::int64_t seit,
                                                              std::size_t hoechstens);
std::vector<Zeile> arten_mit_zahl(Connection& conn);
// The same rows from counts kept elsewhere: per kind the documents and how
// many of them carry an intake date.
std::vector<Zeile> arten_mit_zahl(const std::map<std::string, std::pair<std::int64_t, std::int64_t>>& zahlen);
// Every status (0 when none) plus "TOTAL". `ab`: the capture boundary
// (documents dated earlier do not count; undated ones do).
std::map<std::string, std::int64_t> status_counts(Connection& conn, const std::optional<std::string>& ab = std::nullopt);
std::map<std::string, std::int64_t> workflow_counts(Connection& conn,
                                                    const std::optional<std::string>& ab = std::nullopt);
// Both of the above from one pass over the documents.
struct StatusUndWorkflow {
  std::map<std::string, std::int64_t> status, workflow;
};
StatusUndWorkflow status_und_workflow_counts(Connection& conn, const std::optional<std::string>& ab = std::nullopt);
std::vector<std::string> distinct_vat_rates(Connection& conn);
std::vector<std::string> distinct_parties(Connection& conn, int limit = 200);
std::vector<Zeile> matching_line_items(Connection& conn, std::int64_t document_id, const std::string& text);
std::map<std::string, std::int64_t> unklar_zaehlung(Connection& conn);
std::vector<Zeile> documents_with_marker(Connection& conn);
std::vector<Zeile> belege_nach_ids(Connection& conn, const std::vector<std::int64_t>& ids);

// ---- trash and decisions ---------------------------------------------------------------------

inline constexpr std::size_t TEIL = 500;

int soft_delete(Connection& conn, const std::vector<std::int64_t>& ids);
int restore(Connection& conn, const std::vector<std::int64_t>& ids);
std::vector<Zeile> list_deleted(Connection& conn, std::optional<int> grenze = std::nullopt);
std::vector<std::int64_t> deleted_ids(Connection& conn);
std::int64_t deleted_count(Connection& conn);
std::optional<std::string> purge(Connection& conn, std::int64_t document_id);
std::map<std::int64_t, std::string> purge_many(Connection& conn, const std::vector<std::int64_t>& ids);

int set_workflow_status(Connection& conn, const std::vector<std::int64_t>& ids, models::WorkflowStatus status);
// "BELEG", "KEIN_BELEG" or nothing.
void set_beleg_art(Connection& conn, std::int64_t document_id, const std::optional<std::string>& art);

// ---- jobs, mail logs, chat history ------------------------------------------------------------

std::int64_t job_start(Connection& conn, const std::string& kind, const std::string& trigger);
void job_finish(Connection& conn, std::int64_t id, const std::string& status, const util::Json& summary);
int close_stale_jobs(Connection& conn);
std::optional<Zeile> latest_job(Connection& conn, const std::optional<std::string>& kind = std::nullopt);
std::optional<Zeile> running_job(Connection& conn, const std::string& kind);

void log_email(Connection& conn, const std::string& month, const std::string& recipient, const std::string& subject,
               const std::vector<std::string>& attachment_names, const std::string& via);
std::vector<Zeile> list_email_log(Connection& conn, int limit = 50);

std::optional<Zeile> get_imap_state(Connection& conn, const std::string& account, const std::string& folder);
void save_imap_state(Connection& conn, const std::string& account, const std::string& folder,
                     std::optional<std::int64_t> uidvalidity, std::int64_t last_uid,
                     const std::optional<std::string>& error = std::nullopt);
void log_imap_message(Connection& conn, const std::string& account, const std::string& folder,
                      std::int64_t uidvalidity, std::int64_t uid, const std::optional<std::string>& message_id,
                      const std::optional<std::string>& subject, const std::optional<std::string>& sender,
                      int attachments, std::optional<std::int64_t> document_id);
bool imap_message_seen(Connection& conn, const std::string& account, const std::string& folder,
                       std::int64_t uidvalidity, std::int64_t uid);
std::vector<Zeile> list_imap_state(Connection& conn);
std::vector<Zeile> list_imap_messages(Connection& conn, int limit = 50);
std::optional<Zeile> get_imap_message(Connection& conn, std::int64_t id);
std::vector<Zeile> list_imap_message_documents(Connection& conn, const Zeile& row);
std::int64_t count_mail_documents_since(Connection& conn, int days);

struct ChatEintrag {
  std::int64_t id = 0;
  std::string zeit, art, frage, antwort;
  std::vector<std::pair<std::int64_t, std::string>> quellen;
  std::optional<std::string> gespraech, stand;
};

std::int64_t chat_merken(Connection& conn, const std::string& frage, const std::string& antwort,
                         const std::vector<std::pair<std::int64_t, std::string>>& quellen = {},
                         const std::string& art = "frage", const std::optional<std::string>& gespraech = std::nullopt,
                         const std::optional<util::Json>& anfrage = std::nullopt,
                         const std::optional<std::string>& stand = std::nullopt);
std::vector<ChatEintrag> chat_verlauf(Connection& conn, int limit = 40,
                                      const std::optional<std::string>& gespraech = std::nullopt);
std::optional<util::Json> chat_letzte_anfrage(Connection& conn, const std::string& gespraech);
std::optional<ChatEintrag> chat_eintrag(Connection& conn, std::int64_t id);
int chat_leeren(Connection& conn, const std::optional<std::string>& gespraech = std::nullopt);

}  // namespace fendrel::db
