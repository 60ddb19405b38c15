/*
 * Takes documents from the source folders to a filed, searchable state. The run first registers
 * new files, then works through a list of rows in rounds, handing each row to a single-document
 * path that reads the text, sorts out documents without financial content, asks the model, repairs
 * and checks the values, and writes the outcome in one end transaction. Filing, sidecar and search
 * index follow that commit. Errors of a single document are turned into a status by the run loop,
 * while a lost model or withdrawn consent ends the loop. The summary is shared by all stages and
 * collects counts, notes and errors.
 */
#include "fendrel/run/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "fendrel/core/beenden.hpp"
#include "fendrel/intake/auszugsdatei.hpp"
#include "fendrel/intake/belegart.hpp"
#include "fendrel/intake/belegmerkmale.hpp"
#include "fendrel/intake/bildurteil.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/dateiart.hpp"
#include "fendrel/intake/dedup.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/finanzaufrufe.hpp"
#include "fendrel/finance/bankwechsel.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungsart.hpp"
#include "fendrel/finance/zahltag.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/spiegel.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/values/firmenname.hpp"
#include "fendrel/values/gesamtbetrag.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/llm/beispiele.hpp"
#include "fendrel/llm/classify.hpp"
#include "fendrel/llm/extract.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/intake/schlagworte.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/ocr/erechnung.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/router.hpp"
#include "fendrel/ocr/spracherkennung.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/run/auszugsschritte.hpp"
#include "fendrel/values/pruefhinweise.hpp"
#include "fendrel/values/steueranteile.hpp"
#include "fendrel/values/steuerregel.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/validation.hpp"
#include "fendrel/values/verify.hpp"
#include "fendrel/values/vorpruefung.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/federation/personen_verbund.hpp"

namespace fendrel::pipeline {

using db::Connection;
using db::Wert;
using models::DocumentStatus;
using util::Json;

namespace {

// The logger is fetched on the first call and kept in a function-local static, so later calls
// return the same one.
logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("pipeline");
  return l;
}

// Progress is shown to a person: file names that are not valid UTF-8 are shown
// with replacement characters, so every listener can write the payload as JSON.
void senden(const Progress& progress, const std::string& event, const Json& payload) {
  // An empty listener is allowed, so callers send events without checking first.
  if (!progress) return;
  Json lesbar = payload;
  // Only strings at the top level of the payload are cleaned. Strings inside arrays pass
  // unchanged, which is why as_dict cleans its notes and errors itself.
  for (auto& [k, v] : lesbar.items())
    if (v.is_string()) v = util::sanitize_utf8(v.get_ref<const std::string&>());
  progress(event, lesbar);  // never caught here
}

// A database file deleted or moved during the run takes every later write
// with it: the run ends here instead of reporting success.
void datenbank_pruefen(Connection& conn) {
  if (conn.datei_verschwunden())
    throw db::DbFehler("Die Datenbank wurde während der Verarbeitung gelöscht oder verschoben: " +
                           util::sanitize_utf8(conn.path().string()),
                       SQLITE_IOERR);
}

// A run that was killed leaves documents without sidecars and temporary
// copies in the store; the next run writes the one and removes the other.
void nach_abbruch_aufraeumen(Connection& conn, const config::Settings& settings) {
  const auto beginn = fs::file_time_type::clock::now();
  // A failure to remove old copies is only logged. The query further down has no such guard, so a
  // database that cannot be read ends the run here.
  try {
    if (int n = store::verwaiste_kopien_entfernen(settings.data_dir, beginn - std::chrono::seconds(1)))
      log()->info("temporäre Kopien eines abgebrochenen Laufs entfernt: {}", n);
  } catch (const std::exception& e) {
    log()->warn("temporäre Kopien nicht entfernt: {}", e.what());
  }
  // Pending documents are passed over, because they have no result to describe yet. Each row has
  // its own try block, so one sidecar that cannot be written does not keep the rest from being
  // made up.
  for (const auto& z : conn.query("SELECT id, stored_path FROM dok_aktiv WHERE status != 'PENDING'")) {
    try {
      std::error_code ec;
      auto md = filing::sidecar_pfade(settings, z["stored_path"].as_text()).first;
      // Only the first of the two sidecar paths is tested. With an error code passed in, a path
      // that cannot be examined counts as missing and the sidecar is written again.
      if (!fs::exists(md, ec)) sidecar::update_sidecar(conn, settings, z["id"].as_int());
    } catch (const std::exception& e) {
      log()->warn("sidecar skipped id={}: {}", z["id"].as_int(), e.what());
    }
  }
}

// Runs `arbeit(conn)` in one transaction on the connection (joining one already open).
template <class F>
void mit_transaktion(Connection& conn, F&& arbeit) {
  db::in_transaktion(conn, [&] { arbeit(conn); });
}

bool hat_extraktion(Connection& conn, std::int64_t id) {
  return conn.query_one("SELECT 1 FROM extractions WHERE document_id = ?", {id}).has_value();
}

bool hat_finanzrevision(Connection& conn, const std::string& sha) {
  // The table is optional. Without this test the query on a missing table would throw instead of
  // answering that there is no revision.
  if (!conn.table_exists("finanzrelationen_stand")) return false;
  return conn.query_one("SELECT 1 FROM finanzrelationen_stand WHERE art = 'beleg' AND key = ?", {sha})
      .has_value();
}

// The frame of the end transaction: the finance path when the document has a
// financial role, otherwise plainly on the connection.
template <class F>
void finanzrahmen(Connection& conn, std::int64_t id, const std::string& sha, F&& arbeit) {
  // The role is judged before the work runs. A document about to receive its very first
  // extraction, with no earlier finance revision under its hash, therefore takes the plain
  // transaction, while one that already has an extraction takes the finance path even if the work
  // removes it.
  bool rolle = hat_extraktion(conn, id);
  if (!rolle) {
    try {
      rolle = hat_finanzrevision(conn, sha);
    } catch (const db::DbFehler&) {
      // A revision table that cannot be queried counts as no role, so the document is still
      // written by the plain path.
      rolle = false;
    }
  }
  // The work has to write through the connection it is handed and not through the outer one, since
  // the finance path passes on its own. If the work throws, abschliessen is not reached and the
  // exception goes to the caller.
  if (rolle && finanzrelationen::bereit(conn)) {
    finanzrelationen::Vorgang v(conn, {{id}, {}, {}});
    arbeit(v.conn());
    v.abschliessen();
    return;
  }
  mit_transaktion(conn, arbeit);
}

void kategorie_setzen(Connection& conn, std::int64_t id, const std::optional<std::string>& kategorie,
                      const std::string& grund) {
  // A category set by hand is left alone together with its reason. COALESCE is needed because NULL
  // <> 'HAND' is not true in SQL, so rows without a source would otherwise never be updated.
  conn.execute(
      "UPDATE documents SET kategorie = ?, kategorie_quelle = 'AUTO', kategorie_grund = ? "
      "WHERE id = ? AND COALESCE(kategorie_quelle, '') <> 'HAND'",
      {Wert(kategorie), grund, id});
}

// Removes a document's financial role when it becomes a record or other file.
void finanzrolle_entfernen(Connection& conn, std::int64_t id) {
  // These tables are optional, so each is looked up before the delete. Bank bookings are not
  // deleted further down but only lose their link, because the booking exists without the
  // document.
  for (const char* tabelle : {"zahlungsanteile", "skonto_positionen", "skonto", "reminders", "forderungen"}) {
    if (conn.table_exists(tabelle)) conn.execute(std::string("DELETE FROM ") + tabelle + " WHERE document_id = ?", {id});
  }
  if (conn.table_exists("bank_buchungen") && conn.column_exists("bank_buchungen", "document_id"))
    conn.execute("UPDATE bank_buchungen SET document_id = NULL WHERE document_id = ?", {id});
  // Line items go before the extractions: they are found through the extraction rows, and once
  // those are deleted the subquery would match nothing.
  conn.execute("DELETE FROM line_items WHERE extraction_id IN (SELECT id FROM extractions WHERE document_id = ?)", {id});
  conn.execute("DELETE FROM extractions WHERE document_id = ?", {id});
}

// Keeps the first occurrence and the order of the list, so a, b, a becomes a, b. The search is
// linear, which suits the short lists of reasons.
std::vector<std::string> ohne_wiederholung(const std::vector<std::string>& liste) {
  std::vector<std::string> out;
  for (const auto& g : liste)
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  return out;
}

void hinzu(std::vector<std::string>& gruende, const std::string& g) { gruende.push_back(g); }

// The type found in the content counts more than the file extension: an image stored under the
// name scan.pdf is still an image. The extension is used only when the content gives no type or
// reading it throws.
bool ist_bilddatei(const fs::path& pfad, const models::DocumentRecord& doc) {
  std::optional<std::string> art;
  try {
    art = ocr::art_aus_inhalt(pfad);
  } catch (...) {
  }
  std::string typ = art ? *art : util::lower(pfad.extension().string());
  for (auto e : ocr::IMAGE_EXTENSIONS)
    if (typ == e) return true;
  // For these two types the answer is final. The stored file kind is asked only when the type is
  // neither a known image nor one of these.
  if (typ == ".pdf" || typ == ".xml") return false;
  auto da = doc.datei_art.value_or("");
  return da == "bild" || da == "foto" || da == "screenshot";
}

// Counts the amount errors that remain after the repairs from the text. The extraction is taken by
// value, so the caller's stays unrepaired, and an error the repairs can mend does not cost a
// second call to the model.
int betragsfehler(models::Extraction kopie, const std::string& text, const config::Settings& settings) {
  kopie = gesamtbetrag::korrigieren(std::move(kopie), text).first;
  kopie = zahltag::korrigieren(std::move(kopie), text).first;
  kopie = steuerregel::anwenden(std::move(kopie), text).first;
  auto bericht = validation::validate_extraction(kopie, settings.validation);
  return pruefhinweise::betraege_falsch(bericht);
}

struct Nachkontrolle {
  models::ValidationReport bericht;
  int fehler = 0;
};

// The search index of a document: the replacement a run was given, else the real step.
void suchindex(const Schritte& schritte, Connection& conn, llm::LLMClient* client, std::int64_t id,
               const std::string& text) {
  if (schritte.suchindex)
    schritte.suchindex(conn, client, id, text);
  else
    rag::suchindex_schritt(conn, client, id, text);
}

// Uses the same test as the status in the end transaction: no reasons means processed, one or more
// means review. Both must read the same list, or the summary would disagree with the database.
void fertig_zaehlen(ProcessSummary& summary, const std::vector<std::string>& gruende) {
  if (gruende.empty())
    ++summary.processed;
  else
    ++summary.needs_review;
}

// Finishes a document that gets no extraction, whether it was sorted out before or after the
// model. The flag modell_gefragt matters only for the count of documents handled without the
// model.
void ohne_finanzextraktion(Connection& conn, llm::LLMClient& client, std::int64_t id, const std::string& text,
                           const belegart::Einordnung& e, const config::Settings& settings, ProcessSummary& summary,
                           bool modell_gefragt, const models::DocumentRecord& doc, const Schritte& schritte) {
  std::vector<std::string> gruende;
  bool pruefen = e.pruefen;
  if (e.pruefen) gruende.push_back(e.grund);
  // A changed category calls for a review even when the classification itself is sure of its
  // result.
  if (doc.kategorie_grund == "kategorie_gewechselt") {
    gruende.push_back("kategorie_gewechselt");
    pruefen = true;
  }
  finanzrahmen(conn, id, doc.sha256, [&](Connection& c) {
    // Only these two categories take the financial role away. With another category, or none at
    // all, an extraction saved earlier stays as it is.
    if (e.kategorie == "UNTERLAGE" || e.kategorie == "SONSTIGE") {
      if (hat_extraktion(c, id)) finanzrolle_entfernen(c, id);
    }
    kategorie_setzen(c, id, e.kategorie, e.grund);
    if (pruefen)
      db::set_status(c, id, DocumentStatus::NEEDS_REVIEW, gruende, std::nullopt, pruefstand::entscheiden);
    else
      db::set_status(c, id, DocumentStatus::PROCESSED, {});
  });
  // Counted after the transaction has returned, so a write that throws leaves the counters
  // unchanged.
  if (pruefen)
    ++summary.needs_review;
  else
    ++summary.processed;
  if (!modell_gefragt) ++summary.ohne_modell;
  // An error from filing leaves this function and reaches the run loop, whereas a failing sidecar
  // or index below is only logged.
  filing::file_document(conn, settings, id);
  try {
    sidecar::update_sidecar(conn, settings, id);
  } catch (const std::exception& ex) {
    log()->warn("sidecar skipped id={}: {}", id, ex.what());
  }
  if (!util::strip(text).empty()) {
    try {
      // The client is handed over only for UNTERLAGE. For the other categories the index step
      // receives a null client and has to do without the model.
      suchindex(schritte, conn, e.kategorie == "UNTERLAGE" ? &client : nullptr, id, text);
    } catch (const std::exception& ex) {
      log()->warn("Suchindex übersprungen id={}: {}", id, ex.what());
    }
  }
  log()->info("ohne Finanzextraktion id={} kategorie={} grund={}", id, e.kategorie.value_or("None"), e.grund);
}

// A statement file needs no model: it is a bank document by its format, and
// its bookings go to the statement import as those of a scanned statement
// do. Without an account for its IBAN it waits as an open bank document, and
// the accounts page asks for the account.
void auszugsdatei_einlesen(Connection& conn, const config::Settings& settings, std::int64_t id,
                           const std::string& roher_text, const models::DocumentRecord& doc, ProcessSummary& summary) {
  // This small extraction stands in for the model's answer: the type is fixed, the confidence is
  // full and the report is OK, since nothing was estimated.
  models::Extraction ex;
  ex.document_type = models::DocumentType::BANK_DOCUMENT;
  ex.confidence = 1.0;
  models::ValidationReport bericht;
  bericht.status = "OK";
  finanzrahmen(conn, id, doc.sha256, [&](Connection& c) {
    kategorie_setzen(c, id, std::string("BELEG"), "kandidat");
    db::save_extraction(c, id, ex, bericht);
    db::set_status(c, id, DocumentStatus::PROCESSED, {});
  });
  ++summary.processed;
  ++summary.ohne_modell;
  log()->info("Auszugsdatei id={} profil={}", id, auszugsdatei::profil(roher_text).value_or(""));
  try {
    // Runs after the commit, so a failed import leaves the document saved as a bank document with
    // only a warning in the log. The raw text goes in here, while a scanned statement arrives with
    // its cleaned text.
    kontoauszug::auszug_schritt(conn, settings, id, roher_text, summary.notes, auszugsschritte::standard());
  } catch (const std::exception& e) {
    log()->warn("Auszug nach dem Lesen nicht eingelesen id={}: {}", id, e.what());
  }
  filing::file_document(conn, settings, id);
  try {
    sidecar::update_sidecar(conn, settings, id);
  } catch (const std::exception& e) {
    log()->warn("sidecar skipped id={}: {}", id, e.what());
  }
}

// Reads the page offsets from a stored JSON array. NULL or unparsable text gives an empty list. A
// wrong entry ends the reading but keeps what came before it: [0, 120, "x"] gives 0 and 120.
std::vector<std::int64_t> seiten_aus(const Wert& w) {
  std::vector<std::int64_t> out;
  if (w.is_null()) return out;
  try {
    for (const auto& v : Json::parse(w.as_text())) out.push_back(v.get<std::int64_t>());
  } catch (...) {
  }
  return out;
}

// Null means that nothing is measured. The pointer is kept per thread and owns nothing, so its
// target must live at least as long as the measuring object that set it.
thread_local Schrittzeiten* messung = nullptr;

// Adds the time since the last mark to a step, when measuring.
class Uhr {
 public:
  Uhr() : t_(std::chrono::steady_clock::now()) {}
  // Times under the same name add up, which process_one uses by booking "einordnung" twice. With
  // marks 2 s and 5 s after the start, the first step gets 2 s and the second 3 s. When a function
  // leaves early, the time since the last mark is not booked.
  void schritt(const char* name) {
    if (!messung) return;
    auto jetzt = std::chrono::steady_clock::now();
    messung->sekunden[name] += std::chrono::duration<double>(jetzt - t_).count();
    t_ = jetzt;
  }

 private:
  std::chrono::steady_clock::time_point t_;
};

}  // namespace

// The earlier target is remembered and put back by the destructor, so measurements can be nested.
// This works only if the objects end in reverse order on the thread that created them.
SchrittzeitenMessen::SchrittzeitenMessen(Schrittzeiten& ziel) : vorher_(messung) { messung = &ziel; }
SchrittzeitenMessen::~SchrittzeitenMessen() { messung = vorher_; }

// Both lists stop at 20 entries, while error_count gives the full number of errors: 35 errors
// yield 20 texts and a count of 35.
Json ProcessSummary::as_dict() const {
  Json d = Json::object();
  d["scanned_new"] = scanned_new;
  d["skipped_known"] = skipped_known;
  d["processed"] = processed;
  d["needs_review"] = needs_review;
  d["failed"] = failed;
  d["ohne_modell"] = ohne_modell;
  Json n = Json::array(), e = Json::array();
  // Notes and errors start with file names, which need not be UTF-8.
  for (std::size_t i = 0; i < notes.size() && i < 20; ++i) n.push_back(util::sanitize_utf8(notes[i]));
  for (std::size_t i = 0; i < errors.size() && i < 20; ++i) e.push_back(util::sanitize_utf8(errors[i]));
  d["notes"] = n;
  d["errors"] = e;
  d["error_count"] = errors.size();
  return d;
}

// Compares the whole text. Repeated scans in one run report the same notes again, and this keeps
// them from filling the list.
void ProcessSummary::note_once(const std::string& note) {
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
}

int ocr_workers(const config::Settings& settings) {
  return ocr::arbeiter_zahl(&settings);
}

// ------------------------------------------------------------------ intake --

Aufnahme einfache_aufnahme(Connection& conn, const config::Settings& settings, const std::vector<fs::path>& ordner,
                           const Progress& progress) {
  // Identity is the hash of the content and not the name. Two files with equal content in one scan
  // give one document, because the second finds the row just registered for the first and counts
  // as known.
  Aufnahme a;
  const auto& endungen = config::supported_extensions();
  std::int64_t geprueft = 0;
  senden(progress, "aufnahme_start", Json::object());
  for (const auto& wurzel : ordner) {
    std::error_code ec;
    // A folder that is missing or cannot be examined is passed over without an error, and the
    // other folders are still read.
    if (!fs::is_directory(wurzel, ec)) continue;
    std::vector<fs::path> dateien;
    for (auto it = fs::recursive_directory_iterator(wurzel, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // An error during the walk ends it for this folder only. The files gathered up to then are
      // still taken in.
      if (ec) break;
      auto name = it->path().filename().string();
      // Directories starting with a dot are not entered. Files starting with a dot are not
      // excluded here.
      if (it->is_directory(ec) && !name.empty() && name[0] == '.') {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec)) dateien.push_back(it->path());
    }
    // The order in which a file system lists entries is not fixed, so sorting makes the order of
    // registration, and with it the ids, repeatable within a folder.
    std::sort(dateien.begin(), dateien.end());
    for (const auto& pfad : dateien) {
      // Counts each file before the extension is checked, so the number shown can be far higher
      // than the number of documents taken in.
      ++geprueft;
      senden(progress, "aufnahme",
             Json{{"geprueft", geprueft}, {"neu", a.new_ids.size()}, {"datei", pfad.filename().string()}});
      auto endung = util::lower(pfad.extension().string());
      if (std::find(endungen.begin(), endungen.end(), endung) == endungen.end()) continue;
      // Each file has its own try block: an unreadable one is recorded with its name and the walk
      // goes on with the next.
      try {
        auto sha = store::file_sha256(pfad);
        if (db::get_by_hash(conn, sha)) {
          ++a.skipped_known;
          continue;
        }
        // The copy is made before the row, because the row stores the path this call returns.
        auto gespeichert = store::store_document(settings.data_dir, pfad, sha);
        auto groesse = static_cast<std::int64_t>(fs::file_size(pfad));
        auto zeit = fs::last_write_time(pfad);
        // The file clock may count from a different epoch than the system clock, so the time has
        // to be converted before it can become a time_t.
        std::time_t sek = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(zeit)));
        const std::string mtime = util::lokale_zeit_iso(sek);
        std::int64_t id = 0;
        mit_transaktion(conn, [&](Connection& c) {
          id = db::register_document(c, sha, pfad.filename().string(), gespeichert, fs::absolute(pfad).string(),
                                     groesse, mtime);
        });
        a.new_ids.push_back(id);
        log()->info("registered doc id={} file={}", id, pfad.filename().string());
      } catch (const std::exception& ex) {
        a.errors.emplace_back(pfad.string(), pfad.filename().string() + ": " + ex.what());
        log()->error("ingest failed for {}: {}", pfad.string(), ex.what());
      }
    }
  }
  senden(progress, "aufnahme_ende", Json{{"geprueft", geprueft}, {"neu", a.new_ids.size()}});
  return a;
}

// The intake of the sources: the shared walker with its exclusions, settle
// time, cloud retries and decision memory.
static Aufnahme quellen_aufnehmen(Connection& conn, const config::Settings& settings, const std::vector<fs::path>& ordner,
                           const Progress& progress) {
  std::vector<std::string> quellen;
  for (const auto& o : ordner) quellen.push_back(o.string());
  auto r = ingest::ingest_folder(conn, settings, quellen, progress);
  Aufnahme a;
  a.new_ids = r.new_ids;
  a.skipped_known = r.skipped_known;
  a.zu_frisch = static_cast<std::int64_t>(r.zu_frisch.size());
  a.errors = r.errors;
  a.notes = r.notes;
  // Problems with a folder are passed on as notes, not errors, so they do not raise the error
  // count of the run.
  for (const auto& o : r.ordner_probleme) a.notes.push_back(o);
  return a;
}

static std::pair<std::int64_t, std::int64_t> arten_nachtragen(Connection& conn, const config::Settings& settings) {
  auto n = dateiart::nachtragen(conn, settings);
  return {n.gesetzt, n.mit_datum};
}

// -------------------------------------------------------------------- road --

void process_one(Connection& conn, const config::Settings& settings, llm::LLMClient& client, const db::Zeile& row,
                 ProcessSummary& summary, bool reprocess, const Vorgelesen* vorgelesen, const Schritte& schritte) {
  // Exceptions from reading, from the model or from the checks are left to the run loop, which
  // turns them into a status. Until the end transaction only the text read from the file has been
  // saved, so an earlier extraction is still in place when one of these steps throws.
  const std::int64_t id = row["id"].as_int();
  const std::string file_name = row["file_name"].as_text();
  const std::string stored_path = row["stored_path"].as_text();
  // Collects the reasons for a review over the whole path. If the list is still empty in the end
  // transaction, the document counts as processed.
  std::vector<std::string> gruende;
  Uhr uhr;

  // 1.-2. the stored file; an e-invoice in it
  fs::path pfad = store::resolve_stored(settings.data_dir, stored_path);
  // Looked for in the stored file on every call, even when the text is already in the row. If that
  // fails, the document is simply treated as one without an e-invoice.
  std::optional<ocr::ErechnungErgebnis> erechnung;
  try {
    if (fs::exists(pfad)) erechnung = ocr::lies(pfad);
  } catch (const std::exception& ex) {
    log()->warn("E-Rechnung nicht gelesen id={} file={}: {}", id, file_name, ex.what());
  }

  // text: stored, prefetched or read now; committed at once
  std::string roher_text;
  std::vector<std::int64_t> seiten;
  // Text saved by an earlier attempt wins over any new reading. Otherwise the order is statement
  // file, error of the read-ahead, result of the read-ahead, and only then a reading in this
  // process.
  if (!row["ocr_text"].is_null()) {
    roher_text = row["ocr_text"].as_text();
    if (row.has("ocr_seiten")) seiten = seiten_aus(row["ocr_seiten"]);
  } else {
    models::OcrResult gelesen;
    // a statement file is text for the statement import, whatever the read-ahead made of it
    if (auto auszug = fs::exists(pfad) ? auszugsdatei::text(pfad) : std::nullopt) {
      gelesen.text = std::move(*auszug);
      gelesen.engine = "text-layer";
    } else if (vorgelesen && vorgelesen->fehler) {
      // The error from the worker is thrown again here, so the run loop handles it just as if the
      // file had been read at this point.
      std::rethrow_exception(vorgelesen->fehler);
    } else if (vorgelesen && vorgelesen->ergebnis) {
      gelesen = *vorgelesen->ergebnis;
    } else {
      if (!fs::exists(pfad)) throw std::runtime_error("Dokument fehlt im Store: " + stored_path);
      gelesen = ocr::extract_text(pfad, settings);
    }
    // Saved before the model is asked, so that after a later failure the next attempt finds the
    // text in the row and need not read the file again.
    db::save_ocr(conn, id, gelesen);
    roher_text = gelesen.text;
    seiten = gelesen.page_offsets;
  }
  uhr.schritt("lesen");

  // 4.-6.
  const std::string text = normalize::clean_ocr_text(roher_text);
  // Two forms of the text stay in use from here on. The model and the checks get the cleaned one;
  // the marker search and the direction get the raw one, since the page offsets were produced with
  // the raw text.
  auto doc = db::get_document(conn, id);
  if (!doc) throw std::runtime_error("Dokument fehlt: " + std::to_string(id));
  // An e-invoice goes first. Otherwise both the file ending and the content must fit a statement
  // format, so a file with the right ending but foreign content follows the normal path.
  if (!erechnung && auszugsdatei::endung_passt(pfad) && auszugsdatei::profil(roher_text)) {
    auszugsdatei_einlesen(conn, settings, id, roher_text, *doc, summary);
    return;
  }
  // A category chosen by hand goes into the decisions both before and after the model, where it
  // ranks above the one derived from an e-invoice.
  const auto hand = kategorie::hand(*doc);
  const bool ist_bild = ist_bilddatei(pfad, *doc);
  if (doc->kategorie_grund == "kategorie_gewechselt") hinzu(gruende, "kategorie_gewechselt");

  // before the model
  const belegart::Bildurteil urteil = [&] { return bildurteil::urteil(pfad); };
  // The image judgement is passed as a function, so the picture is examined only if the
  // classification calls it.
  auto vor = belegart::vor_dem_modell(text, ist_bild, urteil, erechnung.has_value(), hand);
  // With the pre-check switched off, these two verdicts no longer hold a document back: it becomes
  // an ordinary candidate instead. Images keep their verdict whatever the setting.
  if (!settings.processing.vorpruefung() && !ist_bild &&
      (vor.grund == "moeglicher_beleg_unlesbar" || vor.grund == "text_ohne_buchung"))
    vor = {std::string("BELEG"), "kandidat", false, true};
  if (!vor.zum_modell) {
    ohne_finanzextraktion(conn, client, id, text, vor, settings, summary, false, *doc, schritte);
    return;
  }

  uhr.schritt("einordnung");

  // pre-check
  if (settings.processing.vorpruefung() && !erechnung) {
    // An e-invoice is exempt, because its values do not depend on how much the text yields. For
    // other documents the reason found here becomes both the category reason and a review reason.
    const auto vorab = vorpruefung::lohnt_extraktion(text);
    const bool lohnt = vorab.first;
    const auto& grund = vorab.second;
    if (!lohnt) {
      auto alle = gruende;
      alle.push_back(grund);
      finanzrahmen(conn, id, doc->sha256, [&](Connection& c) {
        kategorie_setzen(c, id, std::string("BELEG"), grund);
        db::set_status(c, id, DocumentStatus::NEEDS_REVIEW, alle, std::nullopt, pruefstand::entscheiden);
      });
      ++summary.needs_review;
      ++summary.ohne_modell;
      log()->info("ohne Modell: id={} file={} ({})", id, file_name, grund);
      // This exit comes before filing, sidecar and index. The status is no longer pending, so the
      // clean-up at the start of the next run finds the missing sidecar and writes it.
      return;
    }
  }

  // 9.-10. classification, receipt features
  auto klasse = llm::run_classification(client, text);
  uhr.schritt("klassifikation");
  if (!erechnung) {
    // The features of the receipt can overrule the type given by the model. The change is made in
    // klasse itself, so the category decision, the extraction and the final type all work with the
    // corrected value.
    auto entscheid = belegmerkmale::schritt(conn, settings, text, ist_bild, klasse.doc_type);
    if (entscheid) {
      if (entscheid->first != klasse.doc_type) {
        log()->info("Belegart id={}: {} -> {}", id, klasse.doc_type, entscheid->first);
        klasse.doc_type = entscheid->first;
      }
      if (entscheid->second) hinzu(gruende, *entscheid->second);
    }
  }

  // 11.-12. after the model
  std::optional<std::string> sicher = hand ? hand : (erechnung ? std::optional<std::string>("BELEG") : std::nullopt);
  auto nach = belegart::nach_dem_modell(text, klasse.doc_type, sicher);
  std::optional<std::string> marker = belegname::marker_im_text(roher_text);
  // An empty optional compares unequal to "BELEG", so a document with no fixed category may leave
  // here. One fixed as BELEG, by hand or by its e-invoice, goes on to the extraction whatever the
  // model said.
  if (nach.kategorie == "UNTERLAGE" && sicher != "BELEG") {
    ohne_finanzextraktion(conn, client, id, text, nach, settings, summary, true, *doc, schritte);
    return;
  }
  // When the text carries a marker, the doubt about the category is dropped, as the marker adds
  // its own reason further down.
  if (nach.pruefen && !marker) hinzu(gruende, nach.grund);

  // 13.
  if (klasse.confidence && *klasse.confidence < settings.llm.confidence_threshold()) hinzu(gruende, "low_confidence");

  // 14.-16. hint, extraction, normalisation
  std::string hinweis;
  if (settings.processing.use_correction_hints()) {
    try {
      // Until the user's identity is built, the company names are the own names.
      std::vector<std::string> eigene;
      // Both sides are stripped and casefolded before they are compared, so " MUSTER GmbH" equals
      // "Muster GmbH". Part of a name is not enough for a match.
      for (const auto& n : settings.company.names()) eigene.push_back(util::casefold(util::strip(n)));
      hinweis = llm::build_hint(conn, text, [&](const std::string& name) {
        return std::find(eigene.begin(), eigene.end(), util::casefold(util::strip(name))) != eigene.end();
      });
    } catch (const std::exception& ex) {
      log()->warn("correction hint skipped id={}: {}", id, ex.what());
    }
  }
  uhr.schritt("einordnung");
  auto [roh, gekuerzt] = llm::run_extraction(client, text, klasse, hinweis);
  uhr.schritt("extraktion");
  if (gekuerzt) hinzu(gruende, "truncated");
  // Taken from klasse after the receipt features had their say, and used for both the first and
  // the second reading.
  auto typ = llm::resolve_document_type(klasse);
  const std::string waehrung = settings.processing.default_currency();
  auto ex = normalize::normalize_extraction(roh, klasse, typ, waehrung, settings.llm.model());

  // second reading when the amounts do not add up
  if (!erechnung) {
    int fehler1 = betragsfehler(ex, text, settings);
    if (fehler1 > 0) {
      // Repeats the repairs on a copy, because betragsfehler returns only a number and the hint
      // needs the full report. The extraction itself remains as the model gave it and is repaired
      // later, once it is settled which reading is kept.
      auto kopie = gesamtbetrag::korrigieren(ex, text).first;
      kopie = zahltag::korrigieren(std::move(kopie), text).first;
      kopie = steuerregel::anwenden(std::move(kopie), text).first;
      auto nachlese = pruefhinweise::nachlese_hinweis(validation::validate_extraction(kopie, settings.validation));
      std::string zweit_hinweis = hinweis.empty() ? nachlese : hinweis + "\n\n" + nachlese;
      try {
        auto zweit = llm::run_extraction(client, text, klasse, zweit_hinweis);
        auto ex2 = normalize::normalize_extraction(zweit.first, klasse, typ, waehrung, settings.llm.model());
        int fehler2 = betragsfehler(ex2, text, settings);
        log()->info("nachlesen id={}: Betragsfehler {} -> {}", id, fehler1, fehler2);
        // Only a real improvement replaces the first reading: 2 errors against 1 takes the second,
        // 2 against 2 keeps the first.
        if (fehler2 < fehler1) ex = std::move(ex2);
      } catch (const llm::LlmError& e) {
        // A failing model is tolerated at this point, since a usable first reading exists. The
        // same error from the first extraction would reach the run loop.
        log()->warn("nachlesen fehlgeschlagen id={}: {}", id, e.what());
      }
    }
  }

  // 18.-19. language, e-invoice
  if (auto sprache = ocr::dokumentsprache(text)) ex.language = *sprache;
  if (erechnung) {
    // The values of the e-invoice are laid over those of the model. The text repairs below are
    // then skipped, so a misread text cannot change them; only the tax rule still applies to both
    // kinds.
    ex = ocr::ueberschreiben(std::move(ex), *erechnung);
    std::string felder;
    for (const auto& f : ex.erechnung_felder) felder += (felder.empty() ? "" : ", ") + f;
    std::string note = file_name + ": aus der E-Rechnung (" + erechnung->profil + ") übernommen: " + felder;
    summary.notes.push_back(note);
    log()->info("E-Rechnung übernommen id={} profil={}", id, erechnung->profil);
  }

  // direction: decided now, stored in the end transaction (none deletes an earlier decision)
  std::optional<richtung::Entscheidung> entscheidung;
  // A replacement step returns nothing but reasons. The decision then stays empty, and it is this
  // empty value that the end transaction hands to the storing step.
  if (schritte.richtung) {
    for (auto& g : schritte.richtung(conn, settings, id, ex, roher_text, seiten, klasse)) hinzu(gruende, g);
  } else {
    entscheidung = richtung_ablauf::im_lauf(conn, settings, id, ex, roher_text, seiten, klasse, &client);
    if (entscheidung)
      for (auto& g : richtung::pruefgruende(*entscheidung)) hinzu(gruende, g);
  }

  // repairs from the text
  std::vector<steueranteile::Anteil> anteile;
  // The repairs build on one another: the total is settled first, then the payment day, and the
  // tax shares are derived from the extraction that results. For an e-invoice the list of shares
  // stays empty.
  if (!erechnung) {
    ex = gesamtbetrag::korrigieren(std::move(ex), text).first;
    ex = zahltag::korrigieren(std::move(ex), text).first;
    std::tie(ex, anteile) = steueranteile::korrigieren(std::move(ex), text);
    bool geaendert = false;
    std::tie(ex, geaendert) = firmenname::pruefen(std::move(ex), text, settings.company.names());
    if (geaendert) log()->info("Lieferant aus dem Text id={}", id);
  }

  // 22.-25. verification, tax rule, validation, status marker
  auto pruefung = verify::verify_extraction(ex, text);
  if (pruefung.hard_fail) hinzu(gruende, "verification_failed");
  // A missing or empty IBAN is no reason for a review; only one that is present and fails its
  // checksum is.
  if (ex.iban && !ex.iban->empty() && !verify::iban_checksum_ok(*ex.iban)) hinzu(gruende, "iban_pruefziffer");
  std::optional<std::string> steuergrund;
  // The tax rule may still change values, so it has to run before the validation, whose report
  // would otherwise describe an extraction that is not the one saved.
  std::tie(ex, steuergrund) = steuerregel::anwenden(std::move(ex), text);
  auto bericht = validation::validate_extraction(ex, settings.validation);
  if (bericht.status == "WARNING") hinzu(gruende, "validation_warning");
  // These findings join the report after its status was read. They are stored with the issues but
  // do not cause a validation warning of their own.
  auto nicht_im_text = verify::not_in_text_issues(pruefung);
  bericht.issues.insert(bericht.issues.end(), nicht_im_text.begin(), nicht_im_text.end());
  if (marker) hinzu(gruende, "status_marker");

  uhr.schritt("pruefungen");

  // end transaction
  finanzrahmen(conn, id, doc->sha256, [&](Connection& c) {
    kategorie_setzen(c, id, std::string("BELEG"), nach.grund);
    // The call above leaves a hand-set row untouched, reason included, so the reason is written
    // here directly. This also clears an earlier "kategorie_gewechselt", which would otherwise
    // send the document to review again when it is next processed.
    if (hand == "BELEG") c.execute("UPDATE documents SET kategorie_grund = 'hand' WHERE id = ?", {id});
    db::save_extraction(c, id, ex, bericht, steuergrund, personen_verbund::bewahren);
    db::set_steueranteile(c, id, steueranteile::als_json(anteile));
    richtung_ablauf::speichern(c, id, entscheidung);
    db::set_status_marker(c, id, marker);
    db::set_zahlungsart(c, id,
                        zahlungsart::erkenne(text, std::string(ex.document_type.value()), ex.iban));
    // The shares and the payment kind above overwrote corrected values: play them back once more.
    int korrekturen = corrections::apply_corrections(c, id);
    // Corrections change what is stored, so the first report no longer fits. The effective values
    // are validated anew and the old warning is replaced by the new verdict: if a corrected total
    // now adds up, the reason disappears. The findings about the text are appended again, because
    // the new report starts without them.
    if (korrekturen > 0) {
      auto wirksam = db::get_extraction(c, id);
      if (wirksam) {
        auto neu = validation::validate_extraction(*wirksam, settings.validation, std::nullopt,
                                                   corrections::kopf_bestaetigt(c, id));
        gruende.erase(std::remove(gruende.begin(), gruende.end(), "validation_warning"), gruende.end());
        if (neu.status == "WARNING") gruende.push_back("validation_warning");
        neu.issues.insert(neu.issues.end(), nicht_im_text.begin(), nicht_im_text.end());
        db::update_validation(c, id, neu);
      }
    }
    if (!bankwechsel::pruefe(c, id, ex).empty())
      hinzu(gruende, std::string(bankwechsel::GRUND));
    // The stored text, as the other documents are compared by theirs.
    const std::optional<std::int64_t> duplikat =
        dedup::find_duplicate_of(c, id, ex, db::get_ocr_text(c, id).value_or(""));
    // A partner's invoice kept beside the own one of the same number is no copy of it.
    if (duplikat && !reprocess && !rechnungen::nummernkonflikte::beleg_festgehalten(c, id)) {
      db::set_duplicate(c, id, *duplikat);
      hinzu(gruende, "probable_duplicate");
    }
    // Several steps can add the same reason. The shortened list is also the one used for the count
    // and the log line at the end, so these agree with the stored status.
    gruende = ohne_wiederholung(gruende);
    db::set_status(c, id, gruende.empty() ? DocumentStatus::PROCESSED : DocumentStatus::NEEDS_REVIEW, gruende,
                   std::nullopt, pruefstand::entscheiden);
    // Reminders and discount terms are written in the same transaction, so they are kept or
    // dropped together with the extraction they come from. The terms are taken from the text
    // before their deadline is brought into line.
    finanzaufrufe::reminders::sync_from_extraction(c, id);
    skonto::aus_text_uebernehmen(c, id, text);
    skonto::frist_synchronisieren(c, id, settings);
  });

  uhr.schritt("endtransaktion");

  // after the commit
  bool auszug = ex.document_type == models::DocumentType::BANK_DOCUMENT;
  // The document is already committed, so a failure in the statement import or in the automatic
  // follow-up is logged and takes nothing back.
  try {
    if (auszug) kontoauszug::auszug_schritt(conn, settings, id, text, summary.notes, auszugsschritte::standard());
    if (!auszug) corrections::nach_beleg(conn, settings, id);
  } catch (const std::exception& e) {
    log()->warn("Automatik nach dem Beleg übersprungen id={}: {}", id, e.what());
  }
  // Filing and the step after it have no guard of their own: an error in either goes to the run
  // loop, unlike the steps that follow.
  filing::file_document(conn, settings, id);
  finanzaufrufe::reminders::sync_garantie(conn, settings, id);
  // A person already assigned is kept; the automatic assignment only fills a gap.
  if (!db::person_von(conn, id)) {
    try {
      personen::zuordnen(conn, id);
    } catch (const std::exception& e) {
      log()->warn("Person nicht zugeordnet id={}: {}", id, e.what());
    }
  }
  if (settings.processing.suggest_tags()) {
    try {
      if (schritte.schlagworte)
        schritte.schlagworte(conn, client, id, text);
      else
        schlagworte::vorschlagen(conn, client, id, text);
    } catch (const std::exception& e) {
      log()->warn("tag suggestion skipped id={}: {}", id, e.what());
    }
  }
  try {
    // Comes after filing, person and tags. The call receives only the id, so what it reads from
    // the database already includes the results of those steps.
    sidecar::update_sidecar(conn, settings, id);
  } catch (const std::exception& e) {
    log()->warn("sidecar skipped id={}: {}", id, e.what());
  }
  try {
    suchindex(schritte, conn, &client, id, text);
  } catch (const std::exception& e) {
    log()->warn("embedding skipped id={}: {}", id, e.what());
  }
  uhr.schritt("nach_commit");
  // Counted last, so a document whose filing throws is counted once, by the run loop as failed,
  // and not here as well.
  fertig_zaehlen(summary, gruende);
  std::string liste;
  for (const auto& g : gruende) liste += (liste.empty() ? "" : ",") + g;
  log()->info("document done id={} status={} reasons=[{}]", id,
              gruende.empty() ? "PROCESSED" : "NEEDS_REVIEW", liste);
}

// --------------------------------------------------------------------- run --

namespace {

// Adds to the counters instead of setting them, because every further scan during the run reports
// through here again.
void aufnahme_zaehlen(ProcessSummary& summary, const Aufnahme& a) {
  summary.scanned_new += static_cast<std::int64_t>(a.new_ids.size());
  summary.skipped_known += a.skipped_known;
  summary.zu_frisch += a.zu_frisch;
  for (const auto& [pfad, text] : a.errors) summary.errors.push_back(text);
  for (const auto& n : a.notes) summary.note_once(n);
}

// Any value in the column means the document is deferred. A database without that column has no
// deferred documents.
bool zurueckgestellt(Connection& conn, std::int64_t id) {
  if (!conn.column_exists("documents", "zurueckgestellt")) return false;
  auto z = conn.query_one("SELECT zurueckgestellt FROM documents WHERE id = ?", {id});
  return z && !(*z)[0].is_null();
}

// Gives the error a stable short name, which the run stores in front of the message, as in
// "OcrError: ...". A type not listed here is reported as RuntimeError.
std::string fehlerart(const std::exception& e) {
  if (dynamic_cast<const db::DbFehler*>(&e)) return "DbFehler";
  if (dynamic_cast<const ocr::OcrError*>(&e)) return "OcrError";
  if (dynamic_cast<const models::ModelError*>(&e)) return "ModelError";
  return "RuntimeError";
}

}  // namespace

ProcessSummary process(Connection& conn, const config::Settings& settings, llm::LLMClient& client,
                       const std::optional<std::vector<fs::path>>& folders, bool reprocess, std::optional<int> limit,
                       const Progress& progress, const std::optional<std::vector<std::int64_t>>& nur_ids,
                       const Nachsehen& nachsehen, const Schritte& schritte) {
  ProcessSummary summary;
  beenden::pruefe();
  // The check returns nothing, so a refusal can only show as an exception, which ends the run
  // before the clean-up and the intake touch anything.
  zustimmung::pruefen(settings);
  nach_abbruch_aufraeumen(conn, settings);

  std::vector<fs::path> ordner;
  // A list given by the caller replaces the inbox even when it is empty. An empty list means no
  // intake at all, neither now nor in the later scans.
  if (folders) {
    ordner = *folders;
  } else {
    for (const auto& p : settings.paths.inbox()) ordner.emplace_back(p);
  }
  // The listener is a parameter so that the first intake can report everything while later scans
  // go through a filtered one.
  auto aufnehmen = [&](const Progress& sink) {
    return schritte.aufnahme ? schritte.aufnahme(conn, settings, ordner, sink)
                             : quellen_aufnehmen(conn, settings, ordner, sink);
  };
  if (!ordner.empty()) aufnahme_zaehlen(summary, aufnehmen(progress));
  beenden::pruefe();

  {
    auto [gesetzt, mit_datum] =
        schritte.arten_nachtragen ? schritte.arten_nachtragen(conn, settings) : arten_nachtragen(conn, settings);
    if (gesetzt > 0) {
      log()->info("Dateiarten nachgetragen: {}", gesetzt);
      summary.notes.push_back(std::to_string(gesetzt) + " Dateien nach Art eingeteilt, davon " +
                              std::to_string(mit_datum) + " mit Aufnahmedatum aus der Datei.");
    }
  }

  const int max_attempts = static_cast<int>(settings.processing.max_attempts());
  auto warteliste = [&](std::optional<int> grenze) {
    return db::fetch_processable(conn, max_attempts, true, grenze);
  };
  // A re-scan passes on only the per-file events, named "nachschau".
  auto nachschau = [&] {
    if (ordner.empty()) return;
    Progress sink;
    if (progress)
      sink = [&](const std::string& event, const Json& payload) {
        if (event == "aufnahme") progress("nachschau", payload);
      };
    aufnahme_zaehlen(summary, aufnehmen(sink));
  };

  // A re-evaluation is narrowed by nur_ids and not by the limit; the limit then only keeps the run
  // to a single round.
  std::vector<db::Zeile> liste = reprocess ? db::fetch_reprocessable(conn, nur_ids) : warteliste(limit);
  if (liste.empty()) {
    // Before giving up, one more scan is made if files were announced in the meantime. If there is
    // still no work, the run returns without asking for the model, so a pure intake does not
    // depend on it.
    if (nachsehen && nachsehen()) {
      nachschau();
      liste = warteliste(limit);
    }
    if (liste.empty()) return summary;
  }
  beenden::pruefe();

  // Asked once before the first document, so that a model that cannot be reached stops the run
  // before any document is started.
  auto [ok, meldung] = client.healthy();
  if (!ok) llm::raise_unhealthy(meldung);

  const int worker = ocr_workers(settings);
  std::int64_t total = static_cast<std::int64_t>(liste.size());
  senden(progress, "start", Json{{"total", total}, {"ocr_workers", worker}});
  log()->info("run started documents={} ocr_workers={}", total, worker);

  // The first set holds the ids of the opening list, the second those already in the total, and
  // the third those taken up in this run. A document registered midway enters the second set at
  // once and the third only when its turn comes.
  std::set<std::int64_t> erste_runde, gezaehlt, behandelt;
  for (const auto& z : liste) {
    erste_runde.insert(z["id"].as_int());
    gezaehlt.insert(z["id"].as_int());
  }
  std::int64_t done = 0;
  bool abbruch = false;
  bool erste = true;
  // The consent as it stood at the start. Before each document it is compared with the
  // configuration on disk, so a withdrawal takes effect during the run.
  const auto zustimmung_stand = zustimmung::stand_aus(settings);

  auto nachschub_holen = [&](bool naechste_runde) -> std::vector<db::Zeile> {
    std::vector<db::Zeile> neu;
    for (auto& z : warteliste(std::nullopt)) {
      auto zid = z["id"].as_int();
      // During a round only documents not yet in the total are wanted; for the next round, all
      // those not yet taken up. The second test also keeps the loop finite: a failed document that
      // is still on the work list is not tried again in the same run.
      if (naechste_runde ? behandelt.count(zid) == 0 : gezaehlt.count(zid) == 0) neu.push_back(std::move(z));
    }
    return neu;
  };

  while (!liste.empty() && !abbruch) {
    // Files are read ahead of the model in worker processes, in list order;
    // rows whose text is already stored (or a re-evaluation) are not read again.
    ocr::Vorlauf vorlauf(
        liste, settings, worker,
        [reprocess](const db::Zeile& z) { return reprocess || !z["ocr_text"].is_null(); },
        [] { beenden::pruefe(); });
    while (auto vorab = vorlauf.naechster()) {
      const db::Zeile& row = vorab->row;
      Vorgelesen gelesen{vorab->ocr, vorab->fehler};
      // Without a result or an error from the read-ahead, process_one is given a null pointer and
      // falls back on the stored text or reads the file itself.
      const bool hat_vorab = vorab->ocr.has_value() || vorab->fehler != nullptr;
      const std::int64_t id = row["id"].as_int();
      const std::string datei = row["file_name"].as_text();
      if (!zustimmung::noch_erteilt(settings.config_path(), zustimmung_stand)) {
        log()->info("Zustimmung widerrufen nach {} Belegen", done);
        summary.notes.push_back("Zustimmung widerrufen, Verarbeitung angehalten.");
        // Ends the loop but not the function: the mirror and the closing event still follow for
        // the documents already done.
        abbruch = true;
        break;
      }
      beenden::pruefe();
      datenbank_pruefen(conn);
      // Marked before the test for deferral, so a deferred document is not offered again in the
      // next round.
      behandelt.insert(id);
      // Only documents of the opening list count as re-evaluated, and only in the first round.
      // They are processed even when deferred, and process_one does not mark them as duplicates.
      // What arrives later is treated as new.
      bool erste_reeval = reprocess && erste && erste_runde.count(id);
      if (!erste_reeval && zurueckgestellt(conn, id)) {
        // The document leaves the total instead of counting as done: after 3 of 10 the display
        // goes on with 3 of 9.
        --total;
        senden(progress, "zurueckgestellt", Json{{"total", total}, {"done", done}});
        continue;
      }
      senden(progress, "document", Json{{"index", done + 1}, {"total", total}, {"file_name", datei}, {"doc_id", id}});
      // The row of the work list may be stale (text read by an earlier attempt).
      auto frisch = conn.query_one("SELECT * FROM documents WHERE id = ?", {id});
      const db::Zeile& zeile = frisch ? *frisch : row;
      // The handlers run from the special to the general, since the first one that fits is taken.
      // Invalid output concerns one document and the run goes on, whereas any other model error
      // ends the loop.
      try {
        process_one(conn, settings, client, zeile, summary, erste_reeval, hat_vorab ? &gelesen : nullptr, schritte);
      } catch (const beenden::Angehalten&) {
        // A requested stop is passed on to the caller and not recorded against the document, which
        // can be taken up again by a later run.
        if (conn.in_transaction()) conn.rollback();
        throw;
      } catch (const ocr::NichtLesbar& e) {
        // A transaction left open has to be undone first. The status is written by
        // mit_transaktion, which joins an open transaction, so the half-finished writes would
        // otherwise be kept along with it.
        if (conn.in_transaction()) conn.rollback();
        log()->info("nicht lesbar id={} file={}: {}", id, datei, e.grund());
        mit_transaktion(conn, [&](Connection& c) {
          db::set_status(c, id, DocumentStatus::NEEDS_REVIEW, {e.grund()}, std::string(e.what()), pruefstand::entscheiden);
        });
        ++summary.needs_review;
        summary.notes.push_back(e.what());
      } catch (const llm::LlmInvalidOutput& e) {
        if (conn.in_transaction()) conn.rollback();
        log()->warn("llm output invalid id={}: {}", id, llm::art_name(e.art()));
        mit_transaktion(conn, [&](Connection& c) {
          db::set_status(c, id, DocumentStatus::NEEDS_REVIEW, {"llm_invalid_output"}, std::nullopt, pruefstand::entscheiden);
        });
        ++summary.needs_review;
      } catch (const llm::LlmError& e) {
        // The document is not to blame for a missing model, so its status is left alone and it is
        // not counted as done.
        if (conn.in_transaction()) conn.rollback();
        log()->error("LLM unavailable, aborting run: {}", e.what());
        summary.errors.push_back(e.what());
        abbruch = true;
        break;
      } catch (const std::exception& e) {
        if (conn.in_transaction()) conn.rollback();
        log()->error("document failed id={} file={}: {}", id, datei, fehlerart(e));
        db::mark_failed(conn, id, fehlerart(e) + ": " + e.what());
        ++summary.failed;
      }
      // Counts documents that ended in review or failed as well; only a deferral or the end of the
      // loop skips this line.
      ++done;
      senden(progress, "document_done", Json{{"done", done}, {"total", total}, {"file_name", datei}, {"doc_id", id}});
      if (nachsehen && nachsehen()) {
        nachschau();
        // A run with a limit has one pass only: what the re-scan registers is
        // left for a later run and must not swell the run's total.
        auto neu = limit ? std::vector<db::Zeile>{} : nachschub_holen(false);
        // Only the total grows here, say from 5 to 7 for two new files. The rows themselves are
        // dropped, because the running read-ahead works on its own list and the next round fetches
        // them again.
        if (!neu.empty()) {
          for (const auto& z : neu) gezaehlt.insert(z["id"].as_int());
          total += static_cast<std::int64_t>(neu.size());
          log()->info("Nachschub während des Laufs: {} Belege", neu.size());
          senden(progress, "nachschub", Json{{"total", total}, {"done", done}});
        }
      }
    }
    if (abbruch) break;
    beenden::pruefe();
    // A last look before the next list is drawn up, so files announced during the final document
    // still belong to this run.
    if (nachsehen && nachsehen()) nachschau();
    erste = false;
    if (limit) break;
    liste = nachschub_holen(true);
    if (!liste.empty()) {
      std::int64_t neu = 0;
      // Documents announced during the round are already in the total. If the new list has 5 rows
      // and 3 of them were counted before, the total rises by 2.
      for (const auto& z : liste)
        if (gezaehlt.insert(z["id"].as_int()).second) ++neu;
      total += neu;
      log()->info("nächste Runde: {} Belege", liste.size());
      senden(progress, "nachschub", Json{{"total", total}, {"done", done}});
    }
  }

  beenden::pruefe();
  // Checked once more after the last document, whose writes no later pass through the loop would
  // have covered.
  datenbank_pruefen(conn);
  // An empty path switches the mirror off. A failed comparison is only logged, because the
  // documents themselves are already filed.
  if (!settings.paths.ablage_spiegel().empty()) {
    try {
      spiegel::nach_lauf(settings);
    } catch (const std::exception& e) {
      log()->warn("Spiegel nicht abgeglichen: {}", e.what());
    }
  }
  // Sent as well when the loop ended early. A listener recognises that case by the notes and
  // errors in the summary, not by a missing event.
  senden(progress, "done", summary.as_dict());
  return summary;
}

}  // namespace fendrel::pipeline
