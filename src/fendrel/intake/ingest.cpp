/*
 * Runs one intake pass: the walk in quellumfang hands each file found to a callback, which
 * registers it, skips it or notes why it could not be taken in. The checks go from cheap to
 * costly: format, size and time, remembered skips, then the hash, the image check and the copy, so
 * most work is saved for files that are really new. Failures while a file is read, copied or
 * registered are caught for that file, and the walk goes on; an unwritable store makes the
 * callback ignore the rest. What happened is gathered in IngestResult, whose counters and lists
 * become notes for the user after the walk.
 */
#include "fendrel/intake/ingest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "fendrel/util/fehler.hpp"
#include "fendrel/intake/bildurteil.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/ocr/dateiart.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/intake/importregel.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/systemfehler.hpp"

namespace fendrel::ingest {

namespace {

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("ingest");
  return l;
}

// Works byte by byte, which is enough for extensions: ".PDF" becomes ".pdf". The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which bytes of UTF-8 text
// can be where char is signed.
std::string klein(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A file operation that failed with a system error number.
class DateiFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  DateiFehler(int nummer, const std::string& text) : Fehler(text), nummer_(nummer) {}
  int nummer() const { return nummer_; }

 private:
  // The number decides what follows: a retry, the cloud message or the message about a full disk.
  // It is 0 when nummer_aus_text() recognised nothing, which means no retry and the plain error
  // text.
  int nummer_;
};

// The file changed while it was taken in.
class Geaendert : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using Fehler::Fehler;
};

// Errors treated as a passing failure of a cloud or network folder and therefore worth another
// try. ENOSPC is not among them, since waiting frees no space; nummer_aus_text() adds it only to
// recognise it.
const std::vector<int>& cloud_fehler() {
  static const std::vector<int> v = {ETIMEDOUT, ECANCELED, EAGAIN, EHOSTDOWN, EHOSTUNREACH,
                                     ENETDOWN,  ENETUNREACH, ESTALE, EIO};
  return v;
}
bool ist_cloud(int n) { return std::find(cloud_fehler().begin(), cloud_fehler().end(), n) != cloud_fehler().end(); }

// The error number whose text a failure message carries (the store reports
// only the text of the file-system error).
int nummer_aus_text(const std::string& text) {
  std::vector<int> kandidaten = cloud_fehler();
  kandidaten.push_back(ENOSPC);
  // Both wordings are tried, that of strerror and that of systemfehler(), since the message may
  // carry either. The first match in list order wins.
  for (int n : kandidaten)
    if (text.find(std::strerror(n)) != std::string::npos || text.find(systemfehler(n)) != std::string::npos) return n;
  return 0;
}

// Reads in blocks of 1 MiB, so memory use does not grow with the file. Failures keep their errno
// in a DateiFehler, which lets mit_wiederholung tell a cloud failure from a lasting one.
std::string hash_datei(const fs::path& pfad) {
  int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int n = errno;
    throw DateiFehler(n, std::string("Datei nicht lesbar: ") + systemfehler(n));
  }
  util::Sha256 h;
  std::vector<char> puffer(1 << 20);
  for (;;) {
    ssize_t r = ::read(fd, puffer.data(), puffer.size());
    if (r < 0) {
      // A signal interrupted the call before any byte was read, so the same read is simply
      // repeated.
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int n = errno;
      ::close(fd);
      throw DateiFehler(n, std::string("Datei nicht lesbar: ") + systemfehler(n));
    }
    // End of file. An empty file gets here at once and yields the hash of no bytes.
    if (r == 0) break;
    h.update(puffer.data(), static_cast<std::size_t>(r));
  }
  ::close(fd);
  return h.hex();
}

std::string stat_text(const std::string& pfad, const std::string& dateiname) {
  (void)pfad;
  return dateiname;
}

}  // namespace

// Files are referenced in place in the database-only mode, and also in the standard mode when
// is_unterlagen holds for the layout; otherwise they are copied.
Ablageziel ablageziel(const config::Settings& settings, db::Connection* conn) {
  // The filing module owns the store's layout and its inbox folder.
  Ablageziel z;
  z.eingang = filing::eingang(settings, conn);
  z.verweisen =
      filing::nur_datenbank(settings) || (filing::ist_standard(settings) && filing::ist_unterlagen(settings, conn));
  return z;
}

IngestResult ingest_folder(db::Connection& conn, const config::Settings& settings,
                           const std::vector<std::string>& quellen, const Fortschritt& fortschritt) {
  IngestResult r;
  // Loaded once and extended during the pass with each file registered or recognised by content,
  // so meeting the same file again needs no second hash.
  auto bekannte = quellumfang::bekannte_dateien(&conn);
  const bool sonstige = settings.paths.sonstige_ueberspringen();
  std::map<std::string, importregel::Gemerkt> gemerkte;
  // With the setting off the map stays empty and earlier skips carry no weight: those images are
  // taken in like other files.
  if (sonstige) gemerkte = importregel::alle_uebersprungen(conn);

  quellumfang::Durchgang dg;
  dg.ausschluesse = quellumfang::Ausschlussliste::aus(&conn);
  auto version = quellumfang::ausschluss_version();
  // Lets the walk pick up exclusions changed while it runs. The list is read from the database
  // again only when the version number has moved; nullopt means the current list still holds.
  dg.nachladen = [&]() -> std::optional<quellumfang::Ausschlussliste> {
    auto jetzt = quellumfang::ausschluss_version();
    if (jetzt == version) return std::nullopt;
    version = jetzt;
    return quellumfang::Ausschlussliste::aus(&conn);
  };
  dg.eigene = quellumfang::eigene_ordner(settings, true);
  const auto ziel = ablageziel(settings, &conn);
  const auto& erlaubt = config::supported_extensions();

  if (fortschritt) fortschritt("aufnahme_start", util::Json::object());
  // Counts unreachable files in a row, not in total. A file that is recognised, skipped by its
  // image check or registered sets it back to 0.
  int cloud_in_folge = 0;
  std::set<std::string> cloud_dienste;
  std::vector<std::string> probleme;
  std::vector<std::string> unlesbare_namen;

  // Runs tun and repeats it only for cloud errors, waiting longer each time: with three tries the
  // pauses are 1.5 and 3 seconds, and the third failure is passed on. After five unreachable files
  // in a row each further file gets a single try, so an offline service does not hold up the whole
  // pass.
  auto mit_wiederholung = [&](const std::string& pfad, const auto& tun) {
    int versuche = cloud_in_folge >= AUFGEBEN_AB ? 1 : VERSUCHE;
    for (int v = 1;; ++v) {
      try {
        return tun();
      } catch (const DateiFehler& e) {
        if (!ist_cloud(e.nummer()) || v >= versuche) throw;
        log()->warn("Cloud-Aussetzer bei {} ({}), Versuch {} von {}", pfad, e.what(), v, versuche);
        std::this_thread::sleep_for(std::chrono::duration<double>(PAUSE_SEKUNDEN * v));
      }
    }
  };

  bool ablage_gesperrt = false;
  // kopie is empty for a file referenced in place, so the original is not removed by this.
  auto kopie_entfernen = [&](const std::string& kopie) {
    if (kopie.empty()) return;
    std::error_code ec;
    fs::remove(store::resolve_stored(settings.data_dir, kopie), ec);
  };
  quellumfang::durchgehen(
      quellen, probleme, dg,
      [&](const quellumfang::Fund& f) {
        if (ablage_gesperrt) return;  // every further copy would fail the same way
        // Counted before the checks, so geprueft also covers files that are then left out by an
        // exclusion or for their format.
        ++r.geprueft;
        const auto pfad = f.pfad.string();
        const auto name = f.pfad.filename().string();
        // Called outside the try block below, so an exception from the progress callback is not
        // turned into an error of this file.
        if (fortschritt)
          fortschritt("aufnahme", util::Json{{"geprueft", r.geprueft},
                                             {"neu", static_cast<std::int64_t>(r.new_ids.size())},
                                             {"datei", util::sanitize_utf8(name)}});
        // Tested for each file as well, because the list may have been reloaded since the walk
        // entered the folder.
        if (dg.ausschluesse && dg.ausschluesse.trifft(f.ordner_schluessel)) return;
        auto endung = klein(f.pfad.extension().string());
        if (std::find(erlaubt.begin(), erlaubt.end(), endung) == erlaubt.end()) {
          ++r.skipped_unsupported;
          // The three old Office formats get a note each, since the user can save them in another
          // format. The other names are collected and summed up in one note after the walk.
          // skipped_unsupported counts both groups.
          if (endung == ".doc" || endung == ".ppt" || endung == ".xls")
            r.notes.push_back(name + ": altes Office-Binärformat (" + endung +
                              "), fendrel kann es nicht lesen. In der Quellanwendung als .docx/.xlsx oder PDF "
                              "speichern.");
          else
            unlesbare_namen.push_back(name);
          return;
        }
        // Built from the path and the stat of the walk. A match below ends the work before the
        // file is opened, so a file kept only online need not be fetched for it.
        const auto k = quellumfang::kennung(f.pfad, f.st);
        if (bekannte.enthaelt(k)) {
          ++r.skipped_known;
          ++r.unveraendert;
          cloud_in_folge = 0;
          return;
        }
        if (sonstige) {
          auto it = gemerkte.find(pfad);
          // The skip holds without reading only while size and mtime are both unchanged. If either
          // differs, the file goes on to the hash, and the content decides.
          if (it != gemerkte.end() && it->second.groesse == k.groesse && it->second.mtime == k.mtime) {
            ++r.uebersprungen_sonstige;
            ++r.uebersprungen_gemerkt;
            cloud_in_folge = 0;
            return;
          }
        }
        // Nothing is stored for such a file, so the next pass meets it as new and can take it in
        // once it has rested.
        if (quellumfang::zu_frisch(f.st)) {
          r.zu_frisch.push_back(pfad);
          return;
        }
        std::string kopie;
        try {
          auto sha = mit_wiederholung(pfad, [&] { return hash_datei(f.pfad); });
          if (auto doc = db::get_by_hash(conn, sha)) {
            ++r.skipped_known;
            // Known content at a new place or with a new time: the place is recorded for the
            // existing document, so that later passes can recognise the file without hashing it.
            quellumfang::merke_fundort(conn, pfad, k.groesse, k.mtime, sha, (*doc)["id"].as_int());
            bekannte.hinzu(k);
            cloud_in_folge = 0;
            return;
          }
          if (sonstige) {
            // Catches a skipped file whose time changed but whose content did not, for example
            // after a touch. The row is written again with the new size and mtime and the old
            // reason, so the next pass can use the shortcut above and the image check is not
            // repeated.
            auto g = importregel::gemerkt(conn, pfad);
            if (g && g->entscheidung == "uebersprungen" && g->sha256 == sha) {
              importregel::merke(conn, pfad, sha, k.groesse, k.mtime, "uebersprungen", g->grund);
              ++r.uebersprungen_sonstige;
              ++r.uebersprungen_gemerkt;
              cloud_in_folge = 0;
              return;
            }
          }
          std::optional<models::OcrResult> vorab;
          if (sonstige) {
            // Stands after the hash checks because it may have to read the image. What it read is
            // kept in vorab and saved with the document if the file is taken in.
            auto v = bildurteil::sonstig_pruefen(f.pfad, settings);
            if (v.ueberspringen) {
              importregel::merke(conn, pfad, sha, k.groesse, k.mtime, "uebersprungen", v.grund);
              ++r.uebersprungen_sonstige;
              cloud_in_folge = 0;
              log()->info("sonstig, nicht aufgenommen: {} ({})", name, v.grund);
              return;
            }
            vorab = std::move(v.gelesen);
          }
          std::string stored;
          if (ziel.verweisen) {
            stored = quellumfang::normiert(f.pfad);
          } else {
            stored = mit_wiederholung(pfad, [&] {
              try {
                return store::store_document(settings.data_dir, f.pfad, sha, ziel.eingang);
              } catch (const store::SchreibFehler&) {
                throw;  // our own disk, not the cloud: no retry
              } catch (const store::StoreError& e) {
                // Turns the store's text back into an error number, because mit_wiederholung
                // retries only a DateiFehler with a cloud number. Without this a cloud failure
                // during the copy would end the file at the first try.
                throw DateiFehler(nummer_aus_text(e.what()), e.what());
              }
            });
            kopie = stored;
          }
          // Compares the file with the stat taken by the walk, before anything is registered. If
          // it was written to between hash and copy, sha and the stored content could belong to
          // different states. The nanoseconds of mtime also reveal a quick change that leaves the
          // size the same.
          struct stat nach {};
          if (::stat(pfad.c_str(), &nach) != 0 || nach.st_size != f.st.st_size ||
              nach.st_mtim.tv_sec != f.st.st_mtim.tv_sec || nach.st_mtim.tv_nsec != f.st.st_mtim.tv_nsec)
            throw Geaendert(pfad);
          auto datei = store::resolve_stored(settings.data_dir, stored);
          auto a = ocr::dateiart::lies(datei, "", name);
          db::Merkmale m;
          m.datei_art = a.art;
          m.aufgenommen = a.aufgenommen;
          m.kamera = a.kamera;
          m.bild_breite = a.breite;
          m.bild_hoehe = a.hoehe;
          m.datum_quelle = a.quelle;
          std::int64_t id = 0;
          {
            // The block ends the transaction before the OCR result is saved. The document and its
            // inbox folder are committed together.
            db::Transaktion t(conn);
            id = db::register_document(conn, sha, name, stored, pfad, k.groesse, k.mtime, "ordner", m);
            if (ziel.verweisen)
              conn.execute("UPDATE documents SET ablage_ordner = ?, folder_pinned = 0 WHERE id = ?",
                           {ziel.eingang, id});
            t.commit();
          }
          // The skip check read it already: not read twice.
          if (vorab) db::save_ocr(conn, id, *vorab);
          r.new_ids.push_back(id);
          bekannte.hinzu(k);
          cloud_in_folge = 0;
          log()->info("registered doc id={} file={}", id, name);
        } catch (const Geaendert&) {
          // Kept apart from errors: the path goes to waehrend_geaendert, and no row is written
          // that would make the next pass skip it.
          if (!kopie.empty()) {
            std::error_code ec;
            fs::remove(store::resolve_stored(settings.data_dir, kopie), ec);
          }
          log()->warn("Datei während der Aufnahme geändert: {}", pfad);
          r.waehrend_geaendert.push_back(pfad);
        } catch (const store::SchreibFehler& e) {
          // A failed write concerns the store and not this one file. The flag makes the callback
          // return at once for the remaining files, so a full disk gives one error and not one for
          // each file. There is no copy to remove, as kopie is set only after store_document has
          // returned.
          ablage_gesperrt = true;
          std::string text =
              e.nummer() == ENOSPC
                  ? name + ": kein Speicherplatz mehr frei, die Kopie in die Ablage ist fehlgeschlagen. Das Original "
                           "ist unangetastet. Platz auf dem Datenträger schaffen und erneut versuchen."
                  : name + ": die Ablage ist nicht beschreibbar (" + std::strerror(e.nummer()) +
                        "). Das Original ist unangetastet.";
          log()->error("store write failed for {}: {}", pfad, e.what());
          r.errors.emplace_back(pfad, text);
        } catch (const DateiFehler& e) {
          kopie_entfernen(kopie);
          std::string text;
          // The number picks one of three messages: cloud file not reachable, disk full, or the
          // plain text of the error.
          if (ist_cloud(e.nummer())) {
            auto dienst = quellumfang::cloud_dienst(f.pfad);
            cloud_dienste.insert(dienst ? *dienst : "Cloud-Ordner");
            std::string grund = std::strerror(e.nummer());
            text = name + ": liegt in " + (dienst ? *dienst : std::string("einem Cloud-Ordner")) +
                   " und war nicht abrufbar (" + grund +
                   "). Die Datei ist wahrscheinlich nur online gespeichert. Im Ordner „Offline verfügbar“ setzen "
                   "oder später erneut verarbeiten. fendrel versucht es beim nächsten Lauf von selbst wieder.";
            // An unreachable file is listed twice on purpose of the result: here for the summary
            // note, and in errors with its own text.
            r.nicht_abrufbar.push_back(pfad);
            ++cloud_in_folge;
            // Tested for equality, so the warning appears once in a row of failures, at the fifth
            // file, and not again for the sixth.
            if (cloud_in_folge == AUFGEBEN_AB)
              log()->warn(
                  "{} Dateien in Folge nicht abrufbar, ab hier ohne Nachfassen weiter, sonst wartet der Lauf nur "
                  "noch.",
                  cloud_in_folge);
          } else if (e.nummer() == ENOSPC) {
            text = name +
                   ": kein Speicherplatz mehr frei, die Kopie in die Ablage ist fehlgeschlagen. Das Original ist "
                   "unangetastet. Platz auf dem Datenträger schaffen und erneut versuchen.";
            log()->error("ingest failed for {}: {}", pfad, e.what());
          } else {
            text = name + ": " + e.what();
            log()->error("ingest failed for {}: {}", pfad, e.what());
          }
          r.errors.emplace_back(pfad, text);
        } catch (const std::exception& e) {
          // A copy whose registration failed would lie in the store without a row.
          kopie_entfernen(kopie);
          log()->error("ingest failed for {}: {}", pfad, e.what());
          r.errors.emplace_back(pfad, name + ": " + e.what());
        }
      },
      &conn);
  if (ablage_gesperrt)
    r.notes.push_back("Die Aufnahme wurde angehalten: in die Ablage lässt sich nichts mehr schreiben. Die übrigen "
                      "Dateien bleiben unangetastet und werden beim nächsten Lauf aufgenommen.");

  // Moved exclusions are rewritten only after the walk. Each has its own try block, so one that
  // fails is logged and the others are still moved.
  for (const auto& [a, neu] : dg.verschoben) {
    try {
      quellumfang::umziehen(conn, a, neu);
      r.notes.push_back("Ausgeschlossener Ordner verschoben: " + (a.anzeige.empty() ? a.pfad : a.anzeige) +
                        " liegt jetzt unter " + neu.string() + ". Der Ausschluss gilt dort weiter.");
    } catch (const std::exception& e) {
      log()->warn("Ausschluss nicht umgezogen: {}", e.what());
    }
  }
  for (const auto& p : probleme) {
    r.ordner_probleme.push_back(p);
    r.notes.push_back(p);
  }
  r.ausgelassen_eigene = static_cast<std::int64_t>(dg.eigene_gefunden.size());
  if (fortschritt)
    fortschritt("aufnahme_ende",
                util::Json{{"geprueft", r.geprueft}, {"neu", static_cast<std::int64_t>(r.new_ids.size())}});

  // Every file left out for its format is counted and named once, so none
  // disappears without a word.
  if (!unlesbare_namen.empty()) {
    // At most ten names are spelled out: with 12 files the note gives the number 12, the first ten
    // names and " und 2 weitere".
    constexpr std::size_t GENANNT = 10;
    std::string namen;
    for (std::size_t i = 0; i < unlesbare_namen.size() && i < GENANNT; ++i)
      namen += (namen.empty() ? "" : ", ") + unlesbare_namen[i];
    if (unlesbare_namen.size() > GENANNT)
      namen += " und " + std::to_string(unlesbare_namen.size() - GENANNT) + " weitere";
    r.notes.push_back(std::to_string(unlesbare_namen.size()) +
                      (unlesbare_namen.size() == 1 ? " Datei in einem Format, das fendrel nicht liest, bleibt"
                                                   : " Dateien in einem Format, das fendrel nicht liest, bleiben") +
                      " unverändert am Ort: " + namen + ".");
  }
  if (!r.waehrend_geaendert.empty())
    r.notes.push_back(std::to_string(r.waehrend_geaendert.size()) +
                      " Dateien wurden während der Aufnahme geändert und nicht übernommen. fendrel nimmt sie beim "
                      "nächsten Lauf auf.");
  // The count includes skips remembered from earlier passes, so the note returns as long as those
  // images stay in the source folders and the setting is on.
  if (r.uebersprungen_sonstige > 0)
    r.notes.push_back(std::to_string(r.uebersprungen_sonstige) +
                      " eindeutig sonstige Bilder nicht aufgenommen (Einstellung „Sonstige Dateien überspringen“). "
                      "Sie liegen unverändert am Ort und stehen unter Dokumente > Sonstige > Übersprungen.");
  if (!r.nicht_abrufbar.empty()) {
    std::string dienste;
    // The set is not empty here, because the branch that fills nicht_abrufbar first enters a
    // service name or the general "Cloud-Ordner". Being a set, it names each service once, however
    // many files failed.
    for (const auto& d : cloud_dienste) dienste += (dienste.empty() ? "" : " und ") + d;
    r.notes.push_back(std::to_string(r.nicht_abrufbar.size()) + " Dateien aus " + dienste +
                      " waren nicht abrufbar, sie sind dort nur online gespeichert. fendrel holt sie beim nächsten "
                      "Lauf automatisch nach; dauerhaft hilft, den Ordner im Cloud-Programm auf „Offline verfügbar“ "
                      "zu stellen.");
  }
  (void)stat_text;
  return r;
}

}  // namespace fendrel::ingest
