// Data management: re-recognition of documents as change proposals, the
// fresh-start archives and scheduling a fresh start, with the deletion
// protection shown beforehand. Routes under /api/betrieb.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fendrel/core/beenden.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/intake/belegkorrektur.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/maintenance/bestandsarchiv.hpp"
#include "fendrel/maintenance/datenhaltung.hpp"
#include "fendrel/run/neuerkennung.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/dateiname.hpp"

namespace fendrel::api {

namespace {

namespace fs = std::filesystem;
using util::Json;

// Pairs a message with the Fehlerart chosen where it is thrown: konflikt when a run or restart is
// in the way, ungueltig for refused input or a failed step.
class VerwaltungFehler : public Fehler {
 public:
  VerwaltungFehler(const std::string& satz, Fehlerart art) : Fehler(satz), art_(art) {}
  Fehlerart fehlerart() const noexcept override { return art_; }

 private:
  Fehlerart art_;
};

// Returns the error instead of throwing it, so callers write throw belegt(). The text is looked up
// on each call.
VerwaltungFehler belegt() {
  return VerwaltungFehler(i18n::gettext("Gerade läuft eine Verarbeitung, bitte warten, bis sie durch ist."),
                          Fehlerart::konflikt);
}

// The state of the last re-recognition job, one per router.
struct Auftrag {
  // Guards the three fields below, which request handlers and the worker thread share.
  std::mutex m;
  bool laeuft = false;
  std::string fehler;
  // Stays null while a job runs and after one that failed; fehler then holds the reason.
  Json ergebnis = nullptr;
  // Copies all three fields under one lock, so a caller cannot see laeuft already false beside a
  // result not yet stored.
  Json kopie() {
    std::lock_guard lock(m);
    return {{"laeuft", laeuft}, {"fehler", fehler}, {"ergebnis", ergebnis}};
  }
};

// Returns an empty string unless the file holds an object with a string under "fehler"; whatever
// reading or parsing throws is swallowed, so the status page still loads.
std::string neubeginn_fehler(const fs::path& data_dir) {
  try {
    auto j = util::loads(util::read_file(data_dir / "neubeginn_fehler.json"));
    if (j.is_object() && j.contains("fehler") && j["fehler"].is_string()) return j["fehler"].get<std::string>();
  } catch (...) {
  }
  return "";
}

// The selection: missing or null is every document; else 1 to 1000 whole numbers of at least 1.
Json auswahl(const Json& w) {
  auto it = w.find("doc_ids");
  if (it == w.end() || it->is_null()) return nullptr;
  const auto falsch = VerwaltungFehler(i18n::gettext("Bitte gültige Belege auswählen."), Fehlerart::ungueltig);
  // An empty list is refused, not read as every document; only a missing or null doc_ids means
  // that.
  if (!it->is_array() || it->empty() || it->size() > 1000) throw falsch;
  Json ids = Json::array();
  for (const auto& e : *it) {
    // Whole numbers sent as floats count too: 3 and 3.0 both give 3, while 2.5, 0 and "3" reject
    // the whole selection. Duplicates are kept.
    if (e.is_number_integer() && e.get<std::int64_t>() >= 1) ids.push_back(e.get<std::int64_t>());
    else if (e.is_number_float() && std::isfinite(e.get<double>()) && e.get<double>() >= 1 &&
             e.get<double>() == std::floor(e.get<double>()))
      ids.push_back(static_cast<std::int64_t>(e.get<double>()));
    else throw falsch;
  }
  return ids;
}

// Writes the fresh-start marker exclusively and syncs it; an existing marker stays.
void marker_anlegen(const fs::path& pfad) {
  // O_EXCL makes the existence check and the creation one atomic step, so an existing marker is
  // never truncated or rewritten.
  int fd = ::open(pfad.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw fs::filesystem_error("neubeginn.json", pfad, std::error_code(errno, std::generic_category()));
  }
  const std::string inhalt = "{\"fassung\": 1}";
  bool ok = ::write(fd, inhalt.data(), inhalt.size()) == static_cast<ssize_t>(inhalt.size()) && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  int fehler = errno;
  ::close(fd);
  if (!ok) throw fs::filesystem_error("neubeginn.json", pfad, std::error_code(fehler, std::generic_category()));
}

}  // namespace

void datenverwaltung_routen(Api& api) {
  // Shared ownership, because the detached worker holds the state as well as the handlers and may
  // outlive the request that started it.
  auto auftrag = std::make_shared<Auftrag>();
  auto& router = api.app().router();

  api.get("/betrieb/datenverwaltung", [&api, auftrag](Request&) {
    const auto& d = api.data_dir();
    auto s = config::load_settings(d);
    Json j = Json::object();
    j["schutz"] = datenhaltung::pruefen(d, false).to_json();
    j["schutz_sicherungen_behalten"] = datenhaltung::pruefen(d, true).to_json();
    j["archive"] = bestandsarchiv::auflisten(s);
    j["neuerkennung"] = auftrag->kopie();
    // With an error code, exists reports false for a path it cannot check instead of throwing.
    std::error_code ec;
    j["neubeginn_vorgemerkt"] = fs::exists(d / "neubeginn.json", ec);
    j["neubeginn_fehler"] = neubeginn_fehler(d);
    return Response::json(j);
  });

  api.get("/betrieb/neuerkennung", [&api, auftrag](Request&) {
    api.eingerichtet();
    auto s = config::load_settings(api.data_dir());
    auto j = auftrag->kopie();
    j["belegt"] = laufsperre::lauf_aktiv();
    Json v = Json::array();
    // The page names each changed field and its coded values (document
    // types, payment kinds) as the document page does.
    auto vorschlaege = neuerkennung::auflisten(s);
    // Opened only when there are proposals; the loop below dereferences it only in that same case.
    std::optional<Api::Sitzung> sitzung;
    if (!vorschlaege.empty()) sitzung.emplace(api.belege_conn());
    for (auto& p : vorschlaege) {
      Json felder = Json::array();
      for (const auto& f : p.value("geaendert", Json::array())) {
        if (!f.is_string()) continue;
        const auto feld = f.get<std::string>();
        felder.push_back({{"feld", feld},
                          {"beschriftung", belegkorrektur::beschriftung(feld)},
                          {"vorher", corrections::klartext(sitzung->conn, feld, p["vorher"].value(feld, Json(nullptr)))},
                          {"nachher", corrections::klartext(sitzung->conn, feld, p["nachher"].value(feld, Json(nullptr)))}});
      }
      p["felder"] = std::move(felder);
      v.push_back(std::move(p));
    }
    j["vorschlaege"] = v;
    return Response::json(j);
  });

  api.post("/betrieb/neuerkennung", [&api, auftrag](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    auto s = config::load_settings(api.data_dir());
    // Selection and consent are checked before the lock is taken, so a refusal here has nothing to
    // release.
    auto ids = auswahl(w);
    try {
      zustimmung::pruefen(s);
    } catch (const zustimmung::ZustimmungFehlt& e) {
      throw VerwaltungFehler(e.what(), Fehlerart::ungueltig);
    }
    // A requested shutdown short-circuits the test, so the lock is not even tried. Once taken, it
    // is held beyond this handler until the worker ends.
    if (beenden::angefordert() || !laufsperre::process_lock().try_lock()) throw belegt();
    {
      // Set before the thread starts, so a poll right after the answer sees a running job and no
      // result from the previous one.
      std::lock_guard lock(auftrag->m);
      auftrag->laeuft = true;
      auftrag->fehler.clear();
      auftrag->ergebnis = nullptr;
    }
    // Read on the request's thread and handed over, so the worker can set the same language for
    // its messages.
    const std::string sprache = i18n::aktuell();
    try {
      // Captures by value, since the handler's locals are gone while the detached thread still
      // runs.
      std::thread([auftrag, s, ids, sprache] {
        pthread_setname_np(pthread_self(), "fendrel-neuerk");
        i18n::SpracheGuard guard(sprache);
        Json ergebnis = nullptr;
        std::string fehler;
        // An exception leaving a thread function would terminate the process, so each one ends up
        // as text in fehler.
        try {
          ergebnis = neuerkennung::erkennen(s, ids);
        } catch (const std::exception& e) {
          logging_setup::get_logger("neuerkennung")->error("Neuerkennung gescheitert: {}", e.what());
          fehler = e.what();
        } catch (...) {
          fehler = "Neuerkennung gescheitert";
        }
        {
          // The outcome is stored before the process lock is released. The other way round, a new
          // job could start in between and have its laeuft reset by this one.
          std::lock_guard lock(auftrag->m);
          auftrag->ergebnis = ergebnis;
          auftrag->fehler = fehler;
          auftrag->laeuft = false;
        }
        laufsperre::process_lock().unlock();
      }).detach();
    } catch (...) {
      {
        // Reached when the thread could not be started. No worker will clean up then, so the
        // handler resets the state and gives back the lock itself.
        std::lock_guard lock(auftrag->m);
        auftrag->laeuft = false;
      }
      laufsperre::process_lock().unlock();
      throw;
    }
    return Response::json({{"gestartet", true}});
  });

  // Added to the router directly, so the path carries its /api prefix here.
  router.add("DELETE", "/api/betrieb/neuerkennung/{kennung}", [&api](Request& req) {
    api.eingerichtet();
    auto s = config::load_settings(api.data_dir());
    try {
      neuerkennung::verwerfen(s, req.path_param("kennung"));
    } catch (const fs::filesystem_error& e) {
      throw VerwaltungFehler(e.what(), Fehlerart::ungueltig);
    }
    return Response::json({{"verworfen", true}});
  });

  api.post("/betrieb/archivieren", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    const auto& d = api.data_dir();
    auto s = config::load_settings(d);
    // The comparison is case-sensitive: "archivieren" is refused.
    if (util::strip(text(w, "bestaetigung")) != "ARCHIVIEREN")
      throw VerwaltungFehler(i18n::gettext("Bitte zur Bestätigung ARCHIVIEREN eintippen."), Fehlerart::ungueltig);
    if (!laufsperre::process_lock().try_lock()) throw belegt();
    // Adopts the lock already held by try_lock and releases it on every way out, including a
    // throw.
    std::unique_lock sperre(laufsperre::process_lock(), std::adopt_lock);
    bool neustart = false;
    try {
      // Called only for its exceptions; it must come before the marker, so that a refused
      // pre-check leaves none behind.
      bestandsarchiv::vorschau(s);
      marker_anlegen(d / "neubeginn.json");
      std::error_code ec;
      // Clears the message of an earlier failed attempt; a missing file is no error.
      fs::remove(d / "neubeginn_fehler.json", ec);
      neustart = starter::neustarten({}, d);
    } catch (const std::exception& e) {
      // A refused pre-check, a file-system or run-time failure: nothing is restarted.
      throw VerwaltungFehler(e.what(), Fehlerart::ungueltig);
    }
    // neustart may be false while vorgemerkt is true: the marker then waits for a later start.
    // archiv_id carries a fixed word, not an archive's id.
    return Response::json({{"archiv_id", "neustart"}, {"neustart", neustart}, {"vorgemerkt", true}});
  });

  router.add("DELETE", "/api/betrieb/archivieren", [&api](Request&) {
    api.eingerichtet();
    const auto& d = api.data_dir();
    // The marker can be withdrawn only while no restart is under way.
    if (starter::neustart_absicht_aktiv(d))
      throw VerwaltungFehler(i18n::gettext("fendrel startet gerade neu."), Fehlerart::konflikt);
    std::error_code ec;
    // Removing a missing marker is no error, so cancelling twice gives the same answer.
    fs::remove(d / "neubeginn.json", ec);
    return Response::json({{"vorgemerkt", false}});
  });

  api.get("/betrieb/archive/{kennung}/datei/{pfad:path}", [&api](Request& req) {
    auto s = config::load_settings(api.data_dir());
    fs::path datei;
    try {
      // Whatever this lookup throws becomes a 404 with its message; the read below lies outside
      // the try.
      datei = bestandsarchiv::datei(s, req.path_param("kennung"), req.path_param("pfad"));
    } catch (const std::exception& e) {
      return Response::json({{"detail", e.what()}}, 404);
    }
    Response r;
    r.body = util::read_file(datei);
    const auto name = datei.filename().string();
    r.set_header("Content-Type", inhaltstyp_fuer(name));
    // The archived page may use inline styles and offer downloads, but the sandbox runs no scripts
    // and nothing else is loaded.
    r.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox allow-downloads");
    r.set_header("X-Content-Type-Options", "nosniff");
    r.set_header("Cache-Control", "no-store");
    // Only files named index.html open in the browser; others are offered as downloads under their
    // own name.
    if (name != "index.html") r.set_header("Content-Disposition", web::dateiname_kopf("attachment", name));
    return r;
  });
}

}  // namespace fendrel::api
