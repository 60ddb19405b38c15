/*
 * Joins functions from the intake, filing and finance side into the callback structs that the
 * federation and account code call, and runs the pull job with them. run_verbund_job prepares the
 * database and calls verbund_lauf_mit_job, which pulls through verbunddienste; its anwenden step
 * hands the table from verbundempfaenger to wende_an. The handlers in that table share one
 * convention: nullopt means the entry could not be dealt with yet, while a pair carries the
 * previous value as JSON and whether something changed here.
 */
#include "fendrel/shell/verdrahtung.hpp"

#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/kategorie.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/run/reimport.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/run/auszugsschritte.hpp"

namespace fendrel::verdrahtung {

kontoauszug::Schritte auszugsschritte() { return ::fendrel::auszugsschritte::standard(); }

// Hands the account code plain ids and names: alle reduces each person to a pair, and anlegen
// returns just the id of the new one.
kontozuordnung::Personen kontopersonen() {
  kontozuordnung::Personen p;
  p.alle = [](db::Connection& c) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& x : personen::alle(c)) out.emplace_back(x.id, x.name);
    return out;
  };
  p.anlegen = [](db::Connection& c, const std::string& name) { return personen::anlegen(c, name).id; };
  p.bezeichnung = finanzverbund::bezeichnung_schreiben;
  return p;
}

namespace {

using verbund_angleich::Ergebnis;
using verbund_angleich::Offen;

// Keeps a missing value apart from an empty text: nullopt becomes JSON null, "" stays a string.
util::Json oder_null(const std::optional<std::string>& t) { return t ? util::Json(*t) : util::Json(nullptr); }

// A correction from another device: the canonical value is stored like a
// person's own, then validation and status follow.
Ergebnis korrektur(db::Connection& conn, const config::Settings& s, const Offen& o, std::optional<std::int64_t> dok) {
  if (!dok) return std::nullopt;
  // Read before anything is recorded, because it is both the comparison for "no change" and the
  // previous value handed back.
  const auto alt = corrections::current_value(conn, *dok, o.feld);
  std::optional<std::string> neu;
  try {
    // A JSON null leaves neu empty, so a cleared field travels as nullopt. A string is passed on
    // bare; other JSON types are turned into text first.
    if (!o.wert.is_null()) neu = corrections::canonicalize(o.feld, o.wert.is_string() ? o.wert.get<std::string>()
                                                                                   : journal::json_text(o.wert));
    // Compared only after canonicalizing, so another spelling of the value already held here
    // records no new correction.
    if (neu == alt) return std::make_pair(oder_null(alt), false);
    corrections::record_correction(conn, *dok, o.feld, neu);
    corrections::revalidate_and_update_status(conn, *dok, s);
  } catch (const corrections::CorrectionError& e) {
    // A rejected value still returns a pair, not nullopt, so it is not kept waiting for a later
    // run.
    logging_setup::get_logger("verbund.angleich")->info("Fremde Korrektur {} übersprungen: {}", o.feld, e.what());
    return std::make_pair(util::Json(nullptr), false);
  }
  return std::make_pair(oder_null(alt), true);
}

// A tag set or removed by hand on another device: the same on this one, the
// tag made by its name when it does not exist here yet.
Ergebnis schlagwort(db::Connection& conn, const config::Settings&, const Offen& o, std::optional<std::int64_t> dok) {
  if (!dok) return std::nullopt;
  // Only a JSON true sets the tag; false, null or a string such as "true" counts as removal.
  const bool setzen = o.wert == true;
  const auto tag = conn.scalar("SELECT id FROM tags WHERE name = ?", {o.feld}).opt_int();
  // An unknown tag gives hatte = false without running the second query, which needs its id.
  const bool hatte = tag && !conn.scalar("SELECT 1 FROM document_tags WHERE document_id = ? AND tag_id = ?",
                                         {*dok, *tag})
                                 .is_null();
  // Removing a tag unknown here ends at this point, since both sides are false, and no tag is
  // created. Past it, a removal implies hatte was true, so tag holds an id for detach_tag.
  if (hatte == setzen) return std::make_pair(util::Json(hatte), false);
  if (setzen)
    db::attach_tag(conn, *dok, db::upsert_tag(conn, o.feld, std::nullopt), db::QUELLE_MANUELL);
  else
    db::detach_tag(conn, *dok, *tag);
  return std::make_pair(util::Json(hatte), true);
}

// A document moved or renamed by hand on another device goes to the same
// folder and name here. A move this store refuses or fails is logged and the
// entry taken: its next run would fail the same way. Only a failure outside
// the move itself (the database) lets it wait for the next run.
Ergebnis ablage(db::Connection& conn, const config::Settings& s, const Offen& o, std::optional<std::int64_t> dok) {
  if (!dok) return std::nullopt;
  const auto vorher = filing::lade_beleg(conn, *dok);
  if (!vorher) return std::nullopt;
  const util::Json alt = {
      {"ordner", filing::folder_of(*vorher)}, {"name", vorher->file_name}, {"angeheftet", vorher->folder_pinned}};
  const auto log = logging_setup::get_logger("verbund.angleich");
  try {
    const auto bericht = filing::ablage_uebernehmen(conn, s, *dok, o.wert);
    // Errors in the report do not end the handler: it goes on to compare the paths below and
    // returns a pair.
    if (!bericht.fehler.empty()) log->warn("Ablage aus dem Abgleich nicht übernommen: {}", bericht.fehler.front());
  } catch (const filing::FilingError& e) {
    // Must stand before the general handler, because the outcomes differ: this one falls through
    // to a pair, the other returns nullopt.
    log->warn("Ablage aus dem Abgleich nicht übernommen: {}", e.what());
  } catch (const std::exception& e) {
    log->debug("Fremde Ablage wartet: {}", e.what());
    return std::nullopt;
  }
  // Loaded again so that the result rests on the stored path before and after, not on what the
  // report says; a refused move thus gives false.
  const auto nachher = filing::lade_beleg(conn, *dok);
  return std::make_pair(alt, nachher && nachher->stored_path != vorher->stored_path);
}

// A review made on another device: each reason confirmed there for the same
// data as here is confirmed here too, and the status follows from what
// remains. A reason whose data differs here stays open.
Ergebnis geprueft(db::Connection& conn, const config::Settings&, const Offen& o, std::optional<std::int64_t> dok) {
  if (!dok) return std::nullopt;
  const auto doc = db::get_document(conn, *dok);
  if (!doc || !o.wert.is_object()) return std::make_pair(util::Json(nullptr), false);
  std::vector<std::string> passend;
  // With {"a": "1", "b": "2"} received and the local states "1" and "3", only a enters passend.
  // Values that are not strings are passed over.
  for (const auto& [grund, stand] : o.wert.items())
    if (stand.is_string() && pruefstand::stand(conn, *dok, grund) == stand.get<std::string>()) passend.push_back(grund);
  if (passend.empty()) return std::make_pair(util::Json(nullptr), false);
  // Confirmation and status change are committed together, so no confirmed reason is left beside
  // an outdated status.
  db::Transaktion tx(conn);
  pruefstand::bestaetigen(conn, *dok, passend);
  using models::DocumentStatus;
  // Documents in another status keep it; their confirmations are still stored.
  if (doc->status == DocumentStatus::NEEDS_REVIEW || doc->status == DocumentStatus::PROCESSED) {
    // Has to follow bestaetigen, so that the decision on the old reasons already sees the new
    // confirmations. An empty rest gives PROCESSED, otherwise the document is in NEEDS_REVIEW with
    // what is left.
    const auto rest = pruefstand::entscheiden(conn, *dok, doc->review_reasons);
    db::set_status(conn, *dok, rest.empty() ? DocumentStatus::PROCESSED : DocumentStatus::NEEDS_REVIEW, rest,
                   std::nullopt, pruefstand::entscheiden);
  }
  tx.commit();
  const auto nachher = db::get_document(conn, *dok);
  // Reports a change of status only: confirming one of two reasons while the other keeps the
  // document in NEEDS_REVIEW gives false.
  return std::make_pair(util::Json(nullptr), nachher && nachher->status != doc->status);
}

}  // namespace

verbund_angleich::Empfaenger verbundempfaenger() {
  verbund_angleich::Empfaenger e;
  e.arten["korrektur"] = korrektur;
  e.arten["schlagwort"] = schlagwort;
  e.arten["dokument.ablage"] = ablage;
  e.arten["dokument.geprueft"] = geprueft;
  // The return type is spelled out here and below because nullopt and the other returned values
  // would deduce to different types.
  e.arten["dokument.euer_posten"] = [](db::Connection& c, const config::Settings&, const Offen& o,
                                       std::optional<std::int64_t> dok) -> Ergebnis {
    if (!dok) return std::nullopt;
    return anlagen::uebertrage_posten(c, *dok, o.wert);
  };
  e.arten["dokument.kategorie"] = [](db::Connection& c, const config::Settings&, const Offen& o,
                                     std::optional<std::int64_t> dok) -> Ergebnis {
    if (!dok) return std::nullopt;
    auto r = kategorie::uebertrage_kategorie(c, *dok, o.wert);
    if (!r) return std::nullopt;
    return std::make_pair(oder_null(r->first), r->second);
  };
  e.arten["dokument.nutzung"] = [](db::Connection& c, const config::Settings&, const Offen& o,
                                   std::optional<std::int64_t> dok) -> Ergebnis {
    if (!dok || !o.wert.is_string()) return std::make_pair(util::Json(nullptr), false);
    auto [alt, geaendert] = belegnutzung::uebertrage(c, *dok, o.wert.get<std::string>());
    return std::make_pair(util::Json(alt), geaendert);
  };
  // A link is found by the entry's key, so the document id is ignored. The journal is muted until
  // the lambda returns, keeping the takeover from being journalled as a local act.
  e.arten["verknuepfung"] = [](db::Connection& c, const config::Settings&, const Offen& o,
                               std::optional<std::int64_t>) -> Ergebnis {
    journal::Stumm stumm;
    auto r = kategorie::uebertrage_verknuepfung(c, o.schluessel, o.wert == true);
    if (!r) return std::nullopt;
    return std::make_pair(r->first ? util::Json(*r->first) : util::Json(nullptr), r->second);
  };
  e.sidecar = sidecar::update_sidecar;
  // Applies the document's corrections inside one transaction.
  e.nachher = [](db::Connection& c, std::int64_t dok) {
    db::in_transaktion(c, [&] { corrections::apply_corrections(c, dok); });
  };
  return e;
}

verbund_lauf::Dienste verbunddienste() {
  verbund_lauf::Dienste d;
  d.registrieren = [](db::Connection& conn, const config::Settings& settings, const std::filesystem::path& datei) {
    reimport::ReimportSummary summe;
    // Must be alive before reimport_one runs, since it mutes the journal for the rest of this
    // scope.
    journal::Stumm stumm;
    reimport::reimport_one(conn, settings, datei, settings.store_dir(), summe);
  };
  d.anwenden = [](db::Connection& conn, const config::Settings& settings) {
    return verbund_angleich::wende_an(conn, settings, std::nullopt, verbundempfaenger());
  };
  return d;
}

std::vector<verbund_lauf::Abgleichbilanz> verbund_lauf_mit_job(db::Connection& conn, const config::Settings& settings,
                                                              const std::string& ausloeser, util::Json* zusammenfassung) {
  auto log = logging_setup::get_logger("scheduler");
  // Opened before the pull so that a failed run leaves a record too; both outcomes below close
  // this same job.
  const auto job = db::job_start(conn, "verbund", ausloeser);
  std::vector<verbund_lauf::Abgleichbilanz> liste;
  try {
    liste = verbund_lauf::gleiche_ab_mit_allen(conn, settings, verbunddienste());
  } catch (const std::exception& e) {
    // A run that broke off is recorded as such, not left running.
    db::job_finish(conn, job, "ERROR", util::Json{{"error", e.what()}});
    // The caller still learns of the failure; zusammenfassung is left untouched in that case.
    throw;
  }
  int uebernommen = 0, ersetzt = 0, nicht_erreichbar = 0, nicht_uebernommen = 0;
  util::Json vermerke = util::Json::object(), angaben = util::Json::object(), meldungen = util::Json::array();
  for (const auto& b : liste) {
    uebernommen += b.uebernommen;
    ersetzt += b.ersetzt();
    nicht_uebernommen += static_cast<int>(b.nicht_uebernommen.size());
    // Counts partners, not messages: one partner with three errors adds 1.
    if (!b.fehler.empty()) ++nicht_erreichbar;
    // Sums integer counters by key over the partners, a new key starting at 0: {"x": 2} and {"x":
    // 3, "y": 1} give {"x": 5, "y": 1}. Other value types are skipped.
    for (const auto& [k, w] : b.vermerke.items())
      if (w.is_number_integer()) vermerke[k] = vermerke.value(k, 0) + w.get<int>();
    for (const auto& [k, w] : b.angaben.items())
      if (w.is_number_integer()) angaben[k] = angaben.value(k, 0) + w.get<int>();
    // The limit of five holds for the whole run, not per partner. Errors come first, then entries
    // not taken over, then hints, so five errors of the first partner fill the list; the counters
    // above still cover everything.
    for (const auto& f : b.fehler)
      if (meldungen.size() < 5) meldungen.push_back(f);
    for (const auto& f : b.nicht_uebernommen)
      if (meldungen.size() < 5) meldungen.push_back(f);
    for (const auto& f : b.hinweise)
      if (meldungen.size() < 5) meldungen.push_back(f);
  }
  util::Json s = {{"partner", liste.size()}, {"uebernommen", uebernommen}, {"vermerke", vermerke},
                  {"angaben", angaben}, {"ersetzt", ersetzt}, {"nicht_erreichbar", nicht_erreichbar},
                  {"nicht_uebernommen", nicht_uebernommen}, {"meldungen", meldungen}};
  // Closed before the cleanup, so a database error there is logged without turning a finished run
  // into a failed one.
  db::job_finish(conn, job, "DONE", s);
  try {
    verbund_angleich::raeume_auf(conn);
  } catch (const db::DbFehler& e) {
    log->error("Verbund nicht aufgeräumt: {}", e.what());
  }
  // Moved from only here, after job_finish has used it.
  if (zusammenfassung) *zusammenfassung = std::move(s);
  return liste;
}

util::Json run_verbund_job(const config::Settings& settings) {
  auto log = logging_setup::get_logger("scheduler");
  try {
    auto conn = db::connect(settings.db_path());
    // Migration comes first so that the federation calls below meet the current schema.
    migrationsdienste::migrate(conn);
    verbund::stemple(conn, settings.data_dir);
    // Returns before job_start, so a tick without partners leaves no job record.
    if (verbund::geraete(conn).empty()) return {{"skipped", "kein Verbundpartner"}};
    util::Json s;
    verbund_lauf_mit_job(conn, settings, "scheduler", &s);
    return s;
  } catch (const std::exception& e) {
    // Standard exceptions end here and become an "error" object, so a failed run does not throw
    // into the scheduler.
    log->error("Verbund-Abgleich fehlgeschlagen: {}", e.what());
    return {{"error", e.what()}};
  }
}

}  // namespace fendrel::verdrahtung
