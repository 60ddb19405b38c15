// The verb `process` and its hidden twin `scan`: a processing run over the
// source folders with a progress display.
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/maintenance/doctor.hpp"
#include "fendrel/reports/generate.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/shell/starter.hpp"

namespace fendrel::cli {

namespace {

// Runs the document pipeline once, or twice when files were still too fresh, and reports the
// outcome as text, JSON and exit code. A run needs two locks first, one within the process and one
// on the data folder. It then opens a job row, feeds pipeline events to the progress display and
// closes the row as DONE or ERROR. After a successful run the locks are released, the reports are
// generated and the summary is printed. Both verb names and `process_mit_vorgaben` end up in the
// same function.
std::string erste_zeichen(const std::string& text, std::size_t n) {
  // Code points, not bytes.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 sequence: 0xC3 >> 5 is 6, so "ä" takes 2 bytes;
    // 0xE2 >> 4 is 14, so "€" takes 3; 0xF0 >> 3 is 30, so 4. A byte that fits no pattern counts
    // as one, which keeps the loop moving on broken text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end of the text can carry `i` past the size, hence the minimum.
  return text.substr(0, std::min(i, text.size()));
}

// What the command line can ask of a run. The defaults stand for a plain run: no folder means the
// configured sources, and an empty `limit` sets no upper bound here.
struct ProcessArgs {
  std::optional<std::string> folder;
  bool reprocess = false;
  bool retry_failed = false;
  std::optional<int> limit;
};

int process_ausfuehren(const ProcessArgs& a) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  const bool json = state().json;
  // Has to come before the pipeline call, so that the run already finds these documents reset. The
  // reset takes just the connection, so a folder given on the command line does not narrow it.
  if (a.retry_failed) {
    int n = db::reset_failed(conn);
    zeile(std::to_string(n) + " fehlgeschlagene Dokumente zurückgesetzt.");
  }
  std::optional<std::vector<fs::path>> ordner;
  if (a.folder) ordner = std::vector<fs::path>{fs::path(*a.folder)};

  // The run lock keeps runs of this process apart; the data-folder lock keeps
  // out a run of another process (a second command line or the serving
  // program) on the same folder.
  std::unique_lock<laufsperre::Laufsperre> laufsperre(laufsperre::process_lock(), std::try_to_lock);
  datenordner::Ordnersperre ordnersperre(settings.data_dir);
  // The order matters: the folder lock is tried only once the process lock is held. Inside the
  // branch, holding the process lock therefore means that the folder lock was the one refused.
  if (!laufsperre.owns_lock() || !ordnersperre.nehmen(0)) {
    // The serving program holds the folder for its whole life, running or
    // not: say where it runs instead of claiming a run.
    if (laufsperre.owns_lock()) {
      // An address is found only if a serving instance answers for this data folder. Without one
      // the general message below is printed; both ways end in EXIT_ERROR.
      if (auto basis = starter::laufende_instanz(settings.data_dir)) {
        zeile("fendrel läuft bereits für diesen Datenordner: " + *basis);
        zeile("Das laufende Programm verarbeitet neue Belege selbst; von Hand anstoßen lässt sich das dort in der "
              "Übersicht.");
        return EXIT_ERROR;
      }
    }
    zeile("Es läuft bereits eine Verarbeitung.");
    return EXIT_ERROR;
  }

  // Declared outside the block because the reports and the output after it still need the result.
  pipeline::ProcessSummary summary;
  {
    auto job = db::job_start(conn, "process", "cli");
    Fortschritt anzeige(!json);
    // Document events that arrive before a "start" are ignored, since the display has no total
    // yet. The flag stays set for the second pass, whose own "start" event begins the display
    // anew.
    bool begonnen = false;
    auto ereignis = [&](const std::string& name, const util::Json& p) {
      if (name == "start") {
        begonnen = true;
        anzeige.beginnen("Verarbeite", p.value("total", std::int64_t{0}));
      } else if (name == "document" && begonnen) {
        anzeige.setzen(p.value("index", std::int64_t{0}), p.value("total", std::int64_t{0}),
                       "Verarbeite " + erste_zeichen(p.value("file_name", std::string()), 40));
      }
    };
    auto client = client_bauen(settings);
    try {
      // A folder handed over here is read at once: only a file that is still
      // growing waits out the settle time.
      std::optional<quellumfang::Ausgewachsen> ausgewachsen;
      // Lives until the end of the try block and so covers the second pass as well.
      if (ordner) ausgewachsen.emplace(*ordner);
      summary = pipeline::process(conn, settings, *client, ordner, a.reprocess, a.limit, ereignis);
      if (summary.zu_frisch > 0) {
        // Files copied in just now are put off while they may still be
        // written: wait out the settle time once and take them in then.
        anzeige.beenden();
        // Waits at least half a second longer than the settle time, rounded up to whole seconds
        // for the countdown: 2.0 becomes 2.5 and then 3, while 2.6 becomes 3.1 and then 4.
        const auto sekunden = static_cast<std::int64_t>(std::ceil(quellumfang::reifezeit() + 0.5));
        const std::string text = "Warte auf " + plural(summary.zu_frisch, "gerade kopierte Datei", "gerade kopierte Dateien");
        {
          Fortschritt warten(!json);
          warten.beginnen(text, sekunden);
          // Where no progress display can be shown, one plain line explains the pause; otherwise
          // the program would seem to hang.
          if (!json && !warten.sichtbar()) zeile(text + " …");
          for (std::int64_t i = 1; i <= sekunden; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            warten.setzen(i, sekunden, text);
          }
          warten.beenden(true);
        }
        // The second pass goes over the same folders but with reprocessing off. With `a.reprocess`
        // passed again, the documents just extracted would be extracted a second time.
        auto zweiter = pipeline::process(conn, settings, *client, ordner, false, a.limit, ereignis);
        // Work counts of both passes add up: 3 new files and then 2 give 5. `skipped_known` keeps
        // the value of the first pass, because the second scan meets the same known files again.
        summary.scanned_new += zweiter.scanned_new;
        summary.processed += zweiter.processed;
        summary.needs_review += zweiter.needs_review;
        summary.failed += zweiter.failed;
        summary.ohne_modell += zweiter.ohne_modell;
        // Replaced, not added: what counts is how many files are still too fresh after the wait.
        // If that is not 0, the note below tells the user, and there is no third pass.
        summary.zu_frisch = zweiter.zu_frisch;
        for (const auto& f : zweiter.errors) summary.errors.push_back(f);
        for (const auto& n : zweiter.notes) summary.note_once(n);
        if (summary.zu_frisch > 0)
          summary.note_once(plural(summary.zu_frisch, "Datei wird", "Dateien werden") +
                            " noch geschrieben; fendrel nimmt sie beim nächsten Lauf auf.");
      }
    } catch (const llm::OllamaNichtErreichbar& e) {
      // The display is closed before anything is printed, so that the message does not run into
      // the progress line. The job row is closed as ERROR, and the return skips the reports and
      // the summary.
      anzeige.beenden();
      db::job_finish(conn, job, "ERROR", util::Json{{"error", e.what()}});
      zeile(rot("LLM nicht verfügbar:") + " " + e.what());
      zeile("→ Ollama starten (" + doctor::ollama_start_befehl(settings) + ") und erneut versuchen.");
      return EXIT_DEPENDENCY;
    } catch (const llm::ModellFehlt& e) {
      // Same handling as for an unreachable server: a missing model is also a dependency the user
      // has to provide.
      anzeige.beenden();
      db::job_finish(conn, job, "ERROR", util::Json{{"error", e.what()}});
      zeile(rot("LLM nicht verfügbar:") + " " + e.what());
      zeile("→ Ollama starten (" + doctor::ollama_start_befehl(settings) + ") und erneut versuchen.");
      return EXIT_DEPENDENCY;
    } catch (const std::exception& e) {
      // A run that fails otherwise closes its job row too, and the failure goes on.
      anzeige.beenden();
      // Closing the row may fail too, for instance when the database caused the first error. That
      // second failure is swallowed so that it cannot take the place of the original one.
      try {
        db::job_finish(conn, job, "ERROR", util::Json{{"error", util::sanitize_utf8(e.what())}});
      } catch (const std::exception&) {
      }
      // The inner handler is finished by now, so this passes on the exception of the run itself.
      throw;
    }
    anzeige.beenden();
    db::job_finish(conn, job, "DONE", summary.as_dict());
  }
  // Both locks are given up before the reports are written, so generating them does not keep
  // another run waiting. From here on the stock may change again.
  ordnersperre.freigeben();
  laufsperre.unlock();
  reports::generate_all(conn, settings);

  if (json) {
    emit_json(summary.as_dict());
  } else {
    zeile();
    zeile(std::string(PROCESS_DONE));
    zeile("  Neu gefunden: " + std::to_string(summary.scanned_new) +
          " · bereits bekannt: " + std::to_string(summary.skipped_known));
    zeile("  Erfolgreich: " + gruen(std::to_string(summary.processed)) +
          " · zur Prüfung: " + gelb(std::to_string(summary.needs_review)) +
          " · fehlgeschlagen: " + rot(std::to_string(summary.failed)));
    if (summary.needs_review > 0) zeile("  → Prüfliste anzeigen:  fendrel review");
    for (const auto& n : summary.notes) zeile("  " + gelb("!") + " " + n);
  }
  // Nothing handled and nothing found is EXIT_NOTHING, even when files are still being written; in
  // that case the note already printed stands in for the usual sentence.
  if (summary.total_handled() == 0 && summary.scanned_new == 0) {
    if (summary.zu_frisch == 0) zeile(std::string(NOTHING_TO_DO));  // else the note above says why
    return EXIT_NOTHING;
  }
  // A single failed document is enough for EXIT_PARTIAL. Documents waiting for review do not
  // change the exit code.
  return summary.failed > 0 ? EXIT_PARTIAL : EXIT_OK;
}

}  // namespace

int process_mit_vorgaben() { return process_ausfuehren({}); }

void verb_process(CLI::App& app, int& rc) {
  auto pa = std::make_shared<ProcessArgs>();
  // Both names get the same options, bound to one shared ProcessArgs, and the same callback. The
  // empty group keeps `scan` out of the help text while it can still be called.
  for (const char* name : {"process", "scan"}) {
    bool versteckt = std::string_view(name) == "scan";
    auto* sc = app.add_subcommand(name, versteckt ? "" : "Dokumente einlesen, OCR + KI-Extraktion, in der Datenbank speichern.");
    if (versteckt) sc->group("");
    sc->add_option("FOLDER", pa->folder, versteckt ? "" : "Quellordner (Default: aus config.toml)");
    sc->add_flag("--reprocess", pa->reprocess,
                 versteckt ? "" : "Alle Dokumente neu extrahieren (OCR-Cache bleibt; Korrekturen bleiben erhalten)");
    sc->add_flag("--retry-failed", pa->retry_failed, versteckt ? "" : "Fehlgeschlagene Dokumente erneut versuchen");
    sc->add_option("--limit", pa->limit, versteckt ? "" : "Höchstens so viele Dokumente verarbeiten")->check(ab_eins());
    sc->callback([&rc, pa] { rc = process_ausfuehren(*pa); });
  }
}

}  // namespace fendrel::cli
