/*
 * Prepares a new evaluation of the stock and keeps the documents still to do in a marker file.
 * vorbereiten checks the conditions under the run lock, then either resets the documents and
 * removes the marker or writes the ids into it. offen reads those ids back, and a Merker shortens
 * the list as documents get done. After a successful vorbereiten the lock is still held, so the
 * caller must start the run or call freigeben.
 */
#include "fendrel/run/auswertung.hpp"

#include <algorithm>
#include <mutex>

#include "fendrel/core/beenden.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::auswertung {

namespace {

auto log() { return logging_setup::get_logger("auswertung"); }

// Writes of the marker come from the preparation and from the run's Merker.
std::mutex& schreibsperre() {
  static std::mutex m;
  return m;
}

// Leaves out documents that belong to a row in rechnungen. The inner IS NOT NULL is essential: in
// SQL, NOT IN against a list containing a NULL is never true, so a single such row would bring
// every count here to 0.
constexpr const char* OHNE_EIGENE =
    "id NOT IN (SELECT document_id FROM rechnungen WHERE document_id IS NOT NULL)";

std::int64_t belege_zaehlen(db::Connection& conn) {
  return conn.scalar(std::string("SELECT COUNT(*) FROM dok_aktiv WHERE ") + OHNE_EIGENE).as_int();
}

std::int64_t originale_fehlen(db::Connection& conn, const config::Settings& settings) {
  std::int64_t n = 0;
  for (const auto& z : conn.query(std::string("SELECT stored_path FROM dok_aktiv WHERE ") + OHNE_EIGENE)) {
    // An empty stored path, a path that resolve_stored rejects with an exception and a path
    // without a regular file each count as one missing original, so one bad row does not end the
    // count.
    try {
      auto pfad = store::resolve_stored(settings.data_dir, z[0].as_text());
      std::error_code ec;
      if (z[0].as_text().empty() || !fs::is_regular_file(pfad, ec)) ++n;
    } catch (const std::exception&) {
      ++n;
    }
  }
  return n;
}

std::vector<std::int64_t> liste_neu_auswerten(db::Connection& conn) {
  std::vector<std::int64_t> ids;
  for (const auto& z : db::fetch_reprocessable(conn)) ids.push_back(z["id"].as_int());
  return ids;
}

}  // namespace

fs::path marker_pfad(const config::Settings& settings) { return settings.data_dir / MARKER_DATEI; }

std::optional<std::vector<std::int64_t>> offen(const config::Settings& settings) {
  auto text = util::try_read_file(marker_pfad(settings));
  if (!text) return std::nullopt;
  util::Json j;
  try {
    j = util::loads(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object() || !j.contains("ids") || !j["ids"].is_array()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const auto& e : j["ids"])
    if (e.is_number_integer()) ids.push_back(e.get<std::int64_t>());
  // A list with no usable id counts as no open re-evaluation, matching marker_schreiben, which
  // removes the file instead of writing an empty list.
  if (ids.empty()) return std::nullopt;
  return ids;
}

void marker_schreiben(const config::Settings& settings, const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(schreibsperre());
  auto pfad = marker_pfad(settings);
  if (ids.empty()) {
    std::error_code ec;
    fs::remove(pfad, ec);
    fs::remove(settings.data_dir / "neu_auswerten.tmp", ec);
    return;
  }
  util::Json j = {{"ids", ids}};
  util::write_atomic(pfad, util::dumps(j));
}

// --- Merker -------------------------------------------------------------------------

Merker::Merker(config::Settings settings, std::vector<std::int64_t> ids)
    : settings_(std::move(settings)), ids_(std::move(ids)) {}

void Merker::erledigt(std::optional<std::int64_t> doc_id) {
  if (!doc_id) return;
  // An id reported twice does not advance the counter. With ALLE at 10 the tenth new id triggers a
  // save, so a process that dies in between leaves up to nine finished documents in the marker,
  // and they are evaluated again.
  if (!fertig_.insert(*doc_id).second) return;
  if (++seit_sicherung_ >= ALLE) sichern();
}

std::vector<std::int64_t> Merker::rest() const {
  std::vector<std::int64_t> r;
  for (auto id : ids_)
    if (!fertig_.count(id)) r.push_back(id);
  return r;
}

void Merker::sichern() {
  seit_sicherung_ = 0;
  marker_schreiben(settings_, rest());
}

void Merker::abschliessen(db::Connection& conn) {
  // Progress is saved before the queries below, which may throw.
  sichern();
  auto r = rest();
  if (r.empty()) return;
  // Documents deleted meanwhile (or moved to the trash) would keep the
  // re-evaluation open for ever.
  std::vector<std::int64_t> bleiben;
  for (auto id : r)
    if (conn.scalar("SELECT COUNT(*) FROM dok_aktiv WHERE id = ?", {id}).as_int() > 0) bleiben.push_back(id);
  if (bleiben.size() != r.size()) {
    // Ids that are gone are entered as done, because rest() leaves out only what is in fertig_;
    // fertig() therefore returns them too. Active documents that were not done stay in the marker
    // for a later run.
    for (auto id : r)
      if (std::find(bleiben.begin(), bleiben.end(), id) == bleiben.end()) fertig_.insert(id);
    sichern();
  }
}

// --- preview and preparation ------------------------------------------------------------

util::Json vorschau(db::Connection& conn, const config::Settings& settings) {
  auto o = offen(settings);
  return util::Json{{"belege", belege_zaehlen(conn)},
                    {"neu_auswerten", static_cast<std::int64_t>(db::fetch_reprocessable(conn).size())},
                    {"quellordner", static_cast<std::int64_t>(settings.paths.inbox().size())},
                    {"originale_fehlen", originale_fehlen(conn, settings)},
                    {"laeuft", laufsperre::lauf_aktiv()},
                    {"pausiert", laufsperre::pausiert()},
                    {"offen", o ? static_cast<std::int64_t>(o->size()) : 0}};
}

util::Json vorbereiten(const config::Settings& settings, std::string_view stufe) {
  if (stufe != NEU_AUSWERTEN && stufe != VON_GRUND_AUF)
    throw Abgelehnt(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"),
                                      util::Json{{"name", std::string(stufe)}}));
  if (beenden::angefordert()) throw Abgelehnt(i18n::gettext("fendrel wird gerade beendet."));
  auto& sperre = laufsperre::process_lock();
  // Does not wait: a run in progress leads to a refusal at once. From here on every exception
  // passes through the outer catch, which frees the lock.
  if (!sperre.try_lock())
    throw Abgelehnt(i18n::gettext("Gerade läuft die Verarbeitung. Bitte warten Sie, bis sie fertig ist."));
  try {
    // A missing consent becomes an Abgelehnt, so callers meet one type for every refusal.
    try {
      zustimmung::pruefen(settings);
    } catch (const zustimmung::ZustimmungFehlt& e) {
      throw Abgelehnt(e.what());
    }
    auto conn = db::connect(settings);
    // Comes before the counts, so that they run on the migrated schema.
    migrationsdienste::migrate(conn);
    auto belege = belege_zaehlen(conn);
    auto quellordner = static_cast<std::int64_t>(settings.paths.inbox().size());
    if (belege == 0 && quellordner == 0)
      throw Abgelehnt(i18n::gettext(
          "Es gibt nichts auszuwerten: noch kein Beleg aufgenommen und kein Quellordner eingetragen. Unter "
          "Einstellungen › Belege einen Ordner wählen."));
    // Only the full reset reads the originals again; for the other action the result reports 0
    // without looking.
    std::int64_t fehlen = stufe == VON_GRUND_AUF ? originale_fehlen(conn, settings) : 0;
    // Remembered for the result. The pause itself is lifted only after the reset or the marker has
    // succeeded, so a refusal leaves it in place.
    const bool war_pausiert = laufsperre::pausiert();
    std::int64_t zurueckgesetzt = 0, anzahl = 0;
    if (stufe == VON_GRUND_AUF) {
      try {
        // Runs before the marker is touched, so a refused reset keeps an open re-evaluation.
        zurueckgesetzt = db::alles_zuruecksetzen(conn, &settings);
      } catch (const db::ZuruecksetzenAbgelehnt& e) {
        throw Abgelehnt(e.what());
      }
      anzahl = zurueckgesetzt;
      // Ids left from an earlier re-evaluation would otherwise make the next run resume that list.
      marker_schreiben(settings, {});
      log()->info("Verarbeitung von Grund auf zurückgesetzt: {} Belege", zurueckgesetzt);
    } else {
      auto ids = liste_neu_auswerten(conn);
      anzahl = static_cast<std::int64_t>(ids.size());
      // Replaces the list of any earlier re-evaluation; with no ids it removes the marker.
      marker_schreiben(settings, ids);
      log()->info("Noch einmal auswerten vorgemerkt: {} Belege", anzahl);
    }
    // Whoever asks for a re-evaluation wants it to run.
    if (war_pausiert) laufsperre::pausieren(false);
    return util::Json{{"gestartet", std::string(stufe)},  {"zurueckgesetzt", zurueckgesetzt},
                      {"belege", anzahl},                 {"quellordner", quellordner},
                      {"originale_fehlen", fehlen},       {"pause_aufgehoben", war_pausiert}};
  } catch (...) {
    sperre.unlock();
    throw;
  }
}

void freigeben() { laufsperre::process_lock().unlock(); }

std::string ausloeser_fortgesetzt(std::string_view ausloeser) {
  // The trigger is replaced, not extended, so resuming several times does not pile up suffixes.
  if (ausloeser == "neu auswerten") return std::string(ausloeser);
  return "neu auswerten (fortgesetzt)";
}

}  // namespace fendrel::auswertung
