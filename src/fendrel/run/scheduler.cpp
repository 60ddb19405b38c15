/*
 * Runs one processing job at a time and tells the rest of the program how far it has got. A
 * starter may take the process lock ahead of a run thread and pass it on by token. The run then
 * reads which settings changes are pending, hands the documents to the pipeline, and does
 * follow-up matching and reports before it records completion. Pipeline events come back through
 * one callback, which updates the shared progress object and stops a run by throwing. The
 * run-control mutex guards the hand-over and the run's end, while a separate mutex guards the
 * progress object.
 */
#include "fendrel/run/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/beenden.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/quellumfang_aufraeumen.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/run/auswertung.hpp"
#include "fendrel/run/auszugsschritte.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/reports/generate.hpp"

namespace fendrel::scheduler {
namespace {

using util::Json;

logging_setup::Logger& log() {
  static auto l = logging_setup::get_logger("scheduler");
  return l;
}

// The token of a lock a starter took for a run thread that has not yet taken
// it over; guarded by the run-control mutex.
std::optional<std::uint64_t> ausstehend;
// Incremented before use, so the first token is 1 and a later hand-over gets a different one. This
// is what lets a late return be told from the current one.
std::uint64_t naechstes_token = 0;

// May be taken while the run-control mutex is held, as the end of a run does. Code holding this
// one must therefore not ask for the run-control mutex, or two threads could block each other.
std::mutex anzeige_m;
Json anzeige = Json::object();

// `f` runs with the mutex held, and the mutex is not recursive: calling `lauf()` or `anzeigen`
// from inside `f` would deadlock.
template <class F>
void anzeigen(F&& f) {
  std::lock_guard<std::mutex> g(anzeige_m);
  f(anzeige);
}

// Seconds on the steady clock, so a changed system time does not distort a duration. Only the
// difference of two values means something.
double monoton() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Signals that end a run cleanly between two documents.
enum class Ende { normal, neustart, angehalten };

}  // namespace

// Works on a connection of its own, apart from the one the run is using. Failures, a missing
// document included, are logged and not passed on, so the caller cannot tell from the return
// whether the document was queued.
void neu_einreihen(const config::Settings& settings, std::int64_t document_id, bool ocr_geaendert) {
  try {
    auto conn = db::connect(settings.db_path());
    db::Transaktion t(conn, true);
    // An UPDATE on an unknown id would succeed with no row changed, and the log would then report
    // a document as queued again. The throw leaves the transaction uncommitted.
    auto zeile = conn.query_one("SELECT id FROM documents WHERE id = ?", {document_id});
    if (!zeile) throw std::runtime_error("Beleg nicht gefunden");
    conn.execute(
        "UPDATE documents SET status = 'PENDING', review_reasons = '[]', attempt_count = 0, error = NULL "
        "WHERE id = ?",
        {document_id});
    // The stored text is dropped only when text recognition itself changed; otherwise it stays in
    // place for the next reading.
    if (ocr_geaendert)
      conn.execute("UPDATE documents SET ocr_text = NULL, ocr_completed_at = NULL WHERE id = ?", {document_id});
    t.commit();
    log()->info("nach Einstellungsänderung neu eingereiht id={}", document_id);
  } catch (const std::exception& e) {
    log()->info("nicht neu eingereiht id={}: {}", document_id, e.what());
  }
}

namespace {
std::mutex einrichtung_m;
std::function<bool()>& einrichtungsabfrage() {
  static std::function<bool()> f;
  return f;
}
}  // namespace

void setze_einrichtungsabfrage(std::function<bool()> abfrage) {
  std::lock_guard<std::mutex> g(einrichtung_m);
  einrichtungsabfrage() = std::move(abfrage);
}

// The callback is copied under the mutex and called after its release, so a slow callback does not
// block `setze_einrichtungsabfrage`, and one that calls it does not deadlock. With no callback set
// the answer is false.
bool einrichtung_laeuft() {
  std::function<bool()> f;
  {
    std::lock_guard<std::mutex> g(einrichtung_m);
    f = einrichtungsabfrage();
  }
  return f && f();
}

// Takes the process lock for a run that is yet to start, or returns nothing when it is already
// held. The holder of the token must either start `run_process_job` with `sperre_gehalten` set or
// give the token to `sperre_zurueck`; otherwise the lock stays taken.
std::optional<std::uint64_t> sperre_fuer_faden() {
  std::lock_guard<std::recursive_mutex> g(laufsteuerung::steuer());
  if (!laufsperre::process_lock().try_lock()) return std::nullopt;
  ausstehend = ++naechstes_token;
  return ausstehend;
}

// Frees the lock only while this very token is outstanding. Once the run has taken over,
// `ausstehend` is empty and the call does nothing; if token 2 has been issued since, returning
// token 1 does not release the lock held for 2.
void sperre_zurueck(std::uint64_t token) {
  std::lock_guard<std::recursive_mutex> g(laufsteuerung::steuer());
  if (ausstehend && *ausstehend == token) {
    ausstehend.reset();
    laufsperre::process_lock().unlock();
  }
}

Json lauf() {
  std::lock_guard<std::mutex> g(anzeige_m);
  return anzeige;
}

// Returns the summary of a finished run, or an object with `skipped`, `neustart` or `error`. A
// standard exception after the job row is written becomes `error`; failures before that, such as a
// missing database, are thrown to the caller. On each of these ways out a lock that was handed in
// or taken here is released.
Json run_process_job(const config::Settings& settings, const std::string& trigger_in, const Progress& progress,
                     bool reprocess_in, bool sperre_gehalten, const Jobschritte& schritte) {
  // From here the lock belongs to this run: clearing the token keeps a late `sperre_zurueck` from
  // unlocking it in the middle of the work.
  if (sperre_gehalten) {
    std::lock_guard<std::recursive_mutex> g(laufsteuerung::steuer());
    ausstehend.reset();
  }
  if (beenden::angefordert() || laufsperre::pausiert()) {
    if (sperre_gehalten) laufsperre::process_lock().unlock();
    return Json{{"skipped", "Verarbeitung ist pausiert"}};
  }
  if (!sperre_gehalten && !laufsperre::process_lock().try_lock()) return Json{{"skipped", "bereits ein Lauf aktiv"}};

  std::string trigger = trigger_in;
  bool reprocess = reprocess_in;
  std::optional<std::vector<std::int64_t>> nur_ids;
  // An open re-evaluation is resumed whatever the trigger: only its
  // remaining ids, each finished one noted.
  std::optional<auswertung::Merker> merker;
  // If the open re-evaluation cannot be read, the run goes on as an ordinary one with the trigger
  // and `reprocess` it was given.
  try {
    nur_ids = auswertung::offen(settings);
  } catch (const std::exception& e) {
    log()->warn("offene Auswertung nicht gelesen: {}", e.what());
  }
  if (nur_ids) {
    merker.emplace(settings, *nur_ids);
    reprocess = true;
    trigger = auswertung::ausloeser_fortgesetzt(trigger);
  }

  laufsteuerung::lauf_beginnt();
  // The whole object is replaced, so the phase and summary of the previous run disappear with it.
  anzeigen([&](Json& a) {
    a = Json{{"running", true}, {"trigger", trigger}, {"total", 0}, {"done", 0}, {"file", ""}};
  });
  const double beginn = monoton();
  // Stays false for a paused or failed run, so that neither starts its own successor.
  bool folgelauf = false;
  std::optional<db::Connection> conn;
  Json ergebnis;

  // Whatever ends the run: save the re-evaluation's progress, free the lock
  // and decide on a follow-up, under the run-control mutex so that no trigger
  // falls between the run's last look and its end.
  auto schluss = [&] {
    if (conn && merker) {
      try {
        merker->abschliessen(*conn);
      } catch (const std::exception& e) {
        log()->warn("offene Auswertung nicht gesichert: {}", e.what());
      }
    }
    // The connection is closed before the lock is released, so the next run does not start while
    // this one still has the database open.
    conn.reset();
    bool offen = false;
    {
      std::lock_guard<std::recursive_mutex> g(laufsteuerung::steuer());
      // Must come before the unlock: a new run could otherwise take the lock and set `running` to
      // true, only for this line to set it back to false.
      anzeigen([](Json& a) { a["running"] = false; });
      laufsperre::process_lock().unlock();
      offen = laufsteuerung::offen();
    }
    if (folgelauf && offen && !beenden::angefordert() && !laufsperre::pausiert()) laufsteuerung::anstossen("Nachschub");
  };

  try {
    // A lost database is rebuilt by reimport, never replaced by a run that
    // would take every document in anew.
    if (db::bestand_ohne_datenbank(settings))
      throw db::DbFehler("Die Datenbank fehlt, der Datenordner enthält aber Belege. Mit \"fendrel reimport\" "
                         "wiederherstellen.",
                         14 /* SQLITE_CANTOPEN */);
    conn.emplace(db::connect(settings.db_path()));
    migrationsdienste::migrate(*conn);
    laufsteuerung::Stand zustand;
    std::vector<std::string> offen_beim_start;
    {
      // Reading the pending settings and marking the run as started with that state happen under
      // one hold of the mutex, so a change requested under the same mutex cannot slip in between.
      std::lock_guard<std::recursive_mutex> g(laufsteuerung::steuer());
      std::tie(offen_beim_start, zustand) = laufsteuerung::ausstehend(settings, &*conn);
      laufsteuerung::lauf_beginnt(zustand);
    }
    const auto job = db::job_start(*conn, "process", trigger);
    try {
      auto client = std::make_unique<llm::OllamaClient>(settings);
      // Called before the documents and again after them. A failure is only logged, since the
      // documents can be processed without this step.
      auto nachholen = [&] {
        try {
          if (schritte.ausschluesse_nachholen)
            schritte.ausschluesse_nachholen(*conn, settings);
          else
            quellumfang::nachholen(*conn, settings);
        } catch (const std::exception& e) {
          log()->warn("Ausschlüsse nicht nachgeholt: {}", e.what());
        }
      };
      nachholen();

      // Exceptions thrown here travel through `pipeline::process` to the handlers around it; that
      // is how a run is stopped early.
      auto melde = [&](const std::string& event, const Json& p) {
        beenden::pruefe();
        // Pause is looked at only when an item is announced, not at `document_done`. A document
        // just finished is thus still counted and noted before the next one stops the run.
        if (event == "document" || event == "aufnahme" || event == "nachschau") {
          if (laufsperre::pausiert()) throw Pausiert{};
          if (laufsteuerung::neustart_angefordert()) throw laufsteuerung::Neustart();
        }
        // The throw comes before `merker->erledigt`, so in a re-evaluation this document is not
        // noted as finished. It goes back to the queue only if "lesen" or "texterkennung" is
        // pending, and its stored text is cleared only for the latter.
        if (event == "document_done" && laufsteuerung::neustart_angefordert()) {
          // A document read with outdated reading settings goes back to the queue.
          auto bereiche = laufsteuerung::ausstehende_bereiche();
          auto hat = [&](const char* b) { return std::find(bereiche.begin(), bereiche.end(), b) != bereiche.end(); };
          if ((hat("lesen") || hat("texterkennung")) && p.contains("doc_id") && p["doc_id"].is_number_integer())
            neu_einreihen(settings, p["doc_id"].get<std::int64_t>(), hat("texterkennung"));
          throw laufsteuerung::Neustart();
        }
        // Fields missing from an event become 0 or an empty text, and events not named here leave
        // the display as it is.
        anzeigen([&](Json& a) {
          if (event == "aufnahme_start") {
            a["phase"] = "aufnehmen";
            a["geprueft"] = 0;
            a["neu"] = 0;
            a["total"] = 0;
            a["done"] = 0;
            a["file"] = "";
          } else if (event == "aufnahme") {
            a["geprueft"] = p.value("geprueft", 0);
            a["neu"] = p.value("neu", 0);
            a["file"] = p.value("datei", "");
          } else if (event == "aufnahme_ende") {
            a["geprueft"] = p.value("geprueft", 0);
            a["neu"] = p.value("neu", 0);
            a["file"] = "";
          } else if (event == "start") {
            a["phase"] = "verarbeiten";
            a["total"] = p.value("total", 0);
            a["done"] = 0;
            a["file"] = "";
            // A `monoton()` value, not a time of day. It is set when processing starts, so the
            // time spent taking files in is not part of it.
            a["beginn"] = monoton();
          } else if (event == "document") {
            a["total"] = p.value("total", 0);
            a["file"] = p.value("file_name", "");
          } else if (event == "document_done") {
            a["done"] = p.value("done", 0);
            a["total"] = p.value("total", 0);
            a["file"] = "";
          } else if (event == "zurueckgestellt" || event == "nachschub") {
            a["done"] = p.value("done", 0);
            a["total"] = p.value("total", 0);
          } else if (event == "done") {
            a["file"] = "";
          }
        });
        // Reached only when no restart was requested. An event without an integer `doc_id` is
        // still reported, with an empty id.
        if (event == "document_done" && merker) {
          std::optional<std::int64_t> id;
          if (p.contains("doc_id") && p["doc_id"].is_number_integer()) id = p["doc_id"].get<std::int64_t>();
          merker->erledigt(id);
        }
        if (progress) progress(event, p);
      };

      pipeline::ProcessSummary summary;
      Ende ende = Ende::normal;
      try {
        summary = pipeline::process(*conn, settings, *client, std::nullopt, reprocess, std::nullopt, melde, nur_ids,
                                    [] { return laufsteuerung::nachsehen_faellig(); }, schritte.strasse);
      } catch (const laufsteuerung::Neustart&) {
        ende = Ende::neustart;
      } catch (const Pausiert&) {
        ende = Ende::angehalten;
      } catch (const beenden::Angehalten&) {
        ende = Ende::angehalten;
      }
      // An exception from the callback can leave a transaction open. It is rolled back first so
      // that finishing the job does not commit half a step with it.
      if (conn->in_transaction()) conn->rollback();
      // The job counts as DONE, but `lauf_vollstaendig` is not called, so this run does not record
      // the changed settings as dealt with. `schluss` starts the follow-up if work is still open.
      if (ende == Ende::neustart) {
        ergebnis = Json{{"neustart", "Einstellungen geändert"}};
        db::job_finish(*conn, job, "DONE", ergebnis);
        anzeigen([&](Json& a) { a["summary"] = ergebnis; });
        folgelauf = true;
      } else if (ende == Ende::angehalten) {
        db::job_finish(*conn, job, "DONE", Json{{"paused", "auf Wunsch angehalten"}});
        ergebnis = Json{{"skipped", "Auf Wunsch angehalten."}};
        anzeigen([&](Json& a) { a["summary"] = ergebnis; });
      } else {
        nachholen();
        // The extra second puts the next look past the waiting time: with a `reifezeit()` of 10 it
        // is asked for after 11.
        if (summary.zu_frisch > 0) laufsteuerung::spaeter_nachsehen(quellumfang::reifezeit() + 1.0);
        // Direction self-correction: over the whole stock after the own
        // identity or accounts changed, else only where the direction is open.
        const bool zuordnung = std::find(offen_beim_start.begin(), offen_beim_start.end(), "zuordnung") !=
                               offen_beim_start.end();
        // Follow-up steps like this one must not fail the run: an error rolls back what the step
        // left open and is logged, and the run goes on to the reports.
        try {
          std::int64_t n = 0;
          for (const auto& r : richtung_ablauf::selbst_korrigieren(*conn, settings, !zuordnung,
                                                                          corrections::nach_richtungswechsel))
            if (r.value("geaendert", false)) ++n;
          if (conn->in_transaction()) conn->commit();
          if (n > 0)
            summary.notes.push_back(
                zuordnung ? std::to_string(n) + " Belege nach geänderten Einstellungen neu als Eingang oder Ausgang eingeordnet."
                          : std::to_string(n) + " Belege mit offener Richtung eingeordnet.");
        } catch (const std::exception& e) {
          if (conn->in_transaction()) conn->rollback();
          if (zuordnung) log()->warn("Zuordnung nach Einstellungsänderung übersprungen: {}", e.what());
          else log()->warn("Offene Richtungen nicht geprüft: {}", e.what());
        }
        // A receipt that arrived after its bank line is matched now, not
        // only at the next statement import.
        try {
          const auto [zugeordnet, offen] =
              kontoauszug::ordne_automatisch_zu(*conn, settings, 0.85, std::nullopt, auszugsschritte::standard());
          if (conn->in_transaction()) conn->commit();
          // The note appears if either count is above zero: 0 matched and 2 ambiguous gives "0
          // Buchung(en) einem Beleg zugeordnet, 2 mehrdeutig".
          if (zugeordnet > 0 || offen > 0)
            summary.notes.push_back(std::to_string(zugeordnet) + " Buchung(en) einem Beleg zugeordnet" +
                                    (offen > 0 ? ", " + std::to_string(offen) + " mehrdeutig" : ""));
        } catch (const std::exception& e) {
          if (conn->in_transaction()) conn->rollback();
          log()->warn("automatische Zuordnung übersprungen: {}", e.what());
        }
        // A report that cannot be written fails the run: the pages would
        // otherwise show figures older than the documents.
        reports::generate_all(*conn, settings);
        ergebnis = summary.as_dict();
        // Comes after the reports, so a run that fails on them does not count as complete. It
        // passes the state read at the start, not the present one, because settings changed during
        // the run were not applied to all its documents.
        laufsteuerung::lauf_vollstaendig(settings.data_dir, zustand);
        db::job_finish(*conn, job, "DONE", ergebnis);
        // `neu` includes the documents that need review: 5 processed and 2 for review give `neu` 7
        // and `pruefung` 2. The duration is rounded to whole seconds, 12.6 becoming 13.
        aktivitaet::eintragen(settings, "lauf",
                              Json{{"anlass", trigger},
                                   {"neu", summary.processed + summary.needs_review},
                                   {"pruefung", summary.needs_review},
                                   {"fehler", summary.failed},
                                   {"sekunden", static_cast<std::int64_t>(std::llround(monoton() - beginn))}});
        anzeigen([&](Json& a) { a["summary"] = ergebnis; });
        folgelauf = true;
      }
    } catch (const std::exception& e) {
      if (conn->in_transaction()) conn->rollback();
      // Failure texts name files, which need not be UTF-8.
      const std::string text = util::sanitize_utf8(e.what());
      // A second failure while closing the job is only logged, so the first one remains the error
      // that is reported.
      try {
        db::job_finish(*conn, job, "ERROR", Json{{"error", text}});
      } catch (const std::exception& e2) {
        log()->warn("Lauf nicht abgeschlossen: {}", e2.what());
      }
      log()->error("scheduled process failed: {}", text);
      aktivitaet::eintragen(settings, "lauf_fehler", Json{{"grund", util::substr_cp(text, 0, 300)}});
      ergebnis = Json{{"error", text}};
      anzeigen([&](Json& a) { a["summary"] = ergebnis; });
      // A service that is down or a model not yet fetched cures itself; any
      // other failure would only repeat every interval.
      if (!dynamic_cast<const llm::OllamaNichtErreichbar*>(&e) && !dynamic_cast<const llm::ModellFehlt*>(&e))
        laufsperre::pausieren(true);
    }
  } catch (...) {
    // Reached by failures before the job row exists and by exceptions not derived from
    // `std::exception`. The lock has to be freed before the exception leaves, or later runs would
    // be turned away as already active.
    schluss();
    throw;
  }
  // Stands outside the try block, so an exception from `schluss` itself cannot run it a second
  // time and unlock twice.
  schluss();
  return ergebnis;
}

}  // namespace fendrel::scheduler
