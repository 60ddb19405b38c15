/*
 * Walks a folder tree, tallies its files into a tree of nodes and turns the tallies into a summary
 * with questions for the pages. The walk finds or creates a node per folder and counts each file
 * there; afterwards the series are closed, then the sums are rolled up, and both must be done
 * before the tree is read. Progress and state cross threads through atomics and a locked struct,
 * while tree and walk data are handed over without a lock once the job stops running. A register
 * under its own mutex keeps the recent jobs so that they can be found, cancelled or pushed out by
 * id.
 */
#include "fendrel/filing/quellumfang_bestand.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <set>
#include <thread>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::quellumfang {

namespace {

using util::Json;

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("quellumfang");
  return l;
}

// The function-local static is built on first use, and the language makes that safe when several
// preview threads arrive at once. Entries are lower case with the dot, because the lookup uses the
// lower-cased extension.
const std::set<std::string>& bild_endungen() {
  static const std::set<std::string> s = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".heic"};
  return s;
}

const std::set<std::string>& roh_endungen() {
  static const std::set<std::string> s = {
      ".3fr", ".aep", ".afdesign", ".afphoto", ".ai",   ".arw",    ".avi",  ".blend", ".braw", ".cr2",
      ".cr3", ".crw", ".dng",      ".drp",     ".fig",  ".iiq",    ".indd", ".kra",   ".m4v",  ".mov",
      ".mp4", ".mts", ".mxf",      ".nef",     ".nrw",  ".orf",    ".pef",  ".prproj", ".psb", ".psd",
      ".r3d", ".raf", ".rw2",      ".sketch",  ".sr2",  ".srf",    ".x3f",  ".xcf"};
  return s;
}

bool unterstuetzt(const std::string& endung) {
  const auto& l = config::supported_extensions();
  return std::find(l.begin(), l.end(), endung) != l.end();
}

// One generator per thread, so no lock is needed. Taking the value modulo 16 stays even because 16
// divides the generator's range.
std::string zufallskennung() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i) s += hex[gen() % 16];
  return s;
}

// Keeps two sums exact: dateien = kandidaten + nicht_unterstuetzt, and kandidaten = neu + bekannt.
// The image, series and online-only counts cover candidates only.
void zaehlen(Knoten& k, const fs::path& pfad, const struct stat& st, const BekannteDateien& bekannt) {
  auto& z = k.eigen;
  ++z.dateien;
  std::string endung = util::lower(pfad.extension().string());
  // Counted before the check for support, so an unsupported raw file raises both rohdaten and
  // nicht_unterstuetzt.
  if (roh_endungen().count(endung)) ++z.rohdaten;
  if (!unterstuetzt(endung)) {
    ++z.nicht_unterstuetzt;
    return;
  }
  ++z.kandidaten;
  if (bild_endungen().count(endung)) {
    ++z.bilder;
    if (auto s = serienschluessel(pfad.stem().string())) {
      // Only collects per folder; whether a key is a series is known once the folder is complete.
      // The list keeps the order of first sight, which later decides the example.
      auto it = std::find_if(k.serien.begin(), k.serien.end(), [&](const auto& p) { return p.first == *s; });
      if (it == k.serien.end())
        k.serien.emplace_back(*s, 1);
      else
        ++it->second;
    }
  }
  if (bekannt.enthaelt(kennung(pfad, st))) {
    ++z.bekannt;
  } else {
    ++z.neu;
    if (nur_online(st)) ++z.nur_online;
  }
}

// Adds the series that reached the minimum to the node's own counter, so it has to run before the
// sums are built. With 25 images IMG_0001 to IMG_0025 the key img_ adds 25 to serie; a run of 12
// adds nothing.
void serien_schliessen(Knoten& k) {
  for (const auto& [schluessel, anzahl] : k.serien) {
    if (anzahl < SERIE_MINDESTENS) continue;
    k.eigen.serie += anzahl;
    // A purely numeric stem has an empty key. Its files count as a series, but the example stays
    // empty and a later series in the folder can still fill it.
    if (k.beispiel.empty()) k.beispiel = schluessel;
  }
  k.serien.clear();
  for (auto& c : k.kinder) serien_schliessen(*c);
}

// Children are summed first, and each node starts again from its own counter, so a repeated call
// gives the same result instead of doubling.
const Zaehler& summen(Knoten& k) {
  k.summe = k.eigen;
  for (auto& c : k.kinder) k.summe += summen(*c);
  return k.summe;
}

// Prefers the folder's own example and otherwise searches depth first, starting with the child
// that holds the most series files. Needs the finished sums; gives an empty string when no named
// series exists below.
std::string beispiel(const Knoten& k) {
  if (!k.beispiel.empty()) return k.beispiel;
  std::vector<const Knoten*> kinder;
  for (const auto& c : k.kinder) kinder.push_back(c.get());
  std::stable_sort(kinder.begin(), kinder.end(),
                   [](const Knoten* a, const Knoten* b) { return a->summe.serie > b->summe.serie; });
  for (const auto* c : kinder) {
    auto b = beispiel(*c);
    if (!b.empty()) return b;
  }
  return {};
}

std::string letzter_teil(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto pos = s.rfind('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

bool in_auswahl(const std::string& key, const std::vector<std::string>& auswahl) {
  return std::any_of(auswahl.begin(), auswahl.end(), [&](const std::string& a) { return liegt_in(key, a); });
}

Json eintrag(const Knoten& k, const std::vector<std::string>& auswahl) {
  Json j = Json::object();
  j["pfad"] = k.pfad;
  j["name"] = letzter_teil(k.pfad);
  j["dateien"] = k.summe.dateien;
  j["kandidaten"] = k.summe.kandidaten;
  j["neu"] = k.summe.neu;
  j["bilder"] = k.summe.bilder;
  j["serie"] = k.summe.serie;
  j["rohdaten"] = k.summe.rohdaten;
  j["unterordner"] = k.kinder.size();
  j["ausgeschlossen"] = in_auswahl(k.echt, auswahl);
  auto art = auffaelligkeit(k.summe);
  j["art"] = art ? Json(*art) : Json(nullptr);
  j["beispiel"] = beispiel(k);
  return j;
}

// Goes down only through inconspicuous folders. A selected folder is skipped with everything below
// it, and the start node itself is never asked about. A conspicuous folder without new files
// raises no question, since nothing in it is left to decide.
void rueckfragen(const Knoten& k, const std::vector<std::string>& auswahl, std::vector<Json>& out) {
  for (const auto& c : k.kinder) {
    if (in_auswahl(c->echt, auswahl)) continue;
    if (auffaelligkeit(c->summe)) {
      // Whoever processes it wants its content too: its children are not asked about.
      if (c->summe.neu > 0) out.push_back(eintrag(*c, auswahl));
      continue;
    }
    rueckfragen(*c, auswahl, out);
  }
}

// Relates the folder to the configured sources, the exclusions and the program's own folders. If
// several sources contain it, the last one in the list is reported; of several exclusions it is
// the first.
Json bezug(const std::string& echt, const config::Settings& settings, const std::vector<Ausschluss>& ausschl) {
  Json b = Json::object();
  bool schon = false;
  Json liegt = nullptr;
  Json enthaelt = Json::array();
  for (const auto& q : settings.paths.inbox()) {
    auto k = normiert(config::expand_user(q));
    // Equality is settled first, so the folder is not also listed as lying in itself or containing
    // itself.
    if (k == echt) {
      schon = true;
      continue;
    }
    if (liegt_in(echt, k)) liegt = q;
    if (liegt_in(k, echt)) enthaelt.push_back(q);
  }
  b["schon_quelle"] = schon;
  b["liegt_in"] = liegt;
  b["enthaelt"] = enthaelt;
  Json im = nullptr;
  for (const auto& a : ausschl)
    if (liegt_in(echt, a.pfad)) {
      im = a.to_json();
      break;
    }
  b["im_ausschluss"] = im;
  bool eigen = false;
  for (const auto& e : eigene_ordner(settings, false))
    if (liegt_in(echt, e)) eigen = true;
  b["eigener_ordner"] = eigen;
  return b;
}

// Guards g_register, whose front is the oldest job. The register shares ownership with the job's
// thread, so removing an entry does not destroy a job that is still walking.
std::mutex g_register_sperre;
std::deque<std::shared_ptr<Bestandsaufnahme>> g_register;

}  // namespace

// ---- counters and nodes ------------------------------------------------------------------

Zaehler& Zaehler::operator+=(const Zaehler& o) {
  // A new counter has to be added here and in operator- as well, otherwise it is missing from the
  // folder sums or from the remainder after exclusions.
  dateien += o.dateien;
  kandidaten += o.kandidaten;
  neu += o.neu;
  bekannt += o.bekannt;
  nicht_unterstuetzt += o.nicht_unterstuetzt;
  bilder += o.bilder;
  serie += o.serie;
  rohdaten += o.rohdaten;
  nur_online += o.nur_online;
  return *this;
}

Zaehler Zaehler::operator-(const Zaehler& o) const {
  Zaehler z = *this;
  z.dateien -= o.dateien;
  z.kandidaten -= o.kandidaten;
  z.neu -= o.neu;
  z.bekannt -= o.bekannt;
  z.nicht_unterstuetzt -= o.nicht_unterstuetzt;
  z.bilder -= o.bilder;
  z.serie -= o.serie;
  z.rohdaten -= o.rohdaten;
  z.nur_online -= o.nur_online;
  return z;
}

// Returns the child of that name and creates it on first request. Nodes are held by pointer, so
// the address stays valid while kinder grows. kind_index stores positions, so kinder must not be
// reordered or shortened.
Knoten* Knoten::kind(const std::string& name) {
  auto it = kind_index.find(name);
  if (it != kind_index.end()) return kinder[it->second].get();
  auto k = std::make_unique<Knoten>();
  k->pfad = (pfad.empty() || pfad.back() == '/' ? pfad : pfad + "/") + name;
  // The root key "/" is treated as empty so that a child becomes "/name" and not "//name".
  k->echt = (echt == "/" ? std::string() : echt) + "/" + name;
  kind_index[name] = kinder.size();
  kinder.push_back(std::move(k));
  return kinder.back().get();
}

// IMG_0042 has four trailing digits and gives img_; scan12 has only two and gives nothing; 2024
// gives an empty key, which is still a value. Only ASCII digits count.
std::optional<std::string> serienschluessel(const std::string& stamm) {
  std::size_t i = stamm.size();
  while (i > 0 && stamm[i - 1] >= '0' && stamm[i - 1] <= '9') --i;
  if (stamm.size() - i < 3) return std::nullopt;
  return util::casefold(stamm.substr(0, i));
}

// The image test comes first, so a large image folder is named by its images and not by its size.
// 950 images among 1000 candidates pass it, and 475 series images or 20 raw files then make it
// produktion. 600 images among 6000 candidates fail the 90 percent share and give viele_dateien.
std::optional<std::string> auffaelligkeit(const Zaehler& z) {
  bool bildlastig = z.bilder >= BILDER_AB &&
                    static_cast<double>(z.bilder) >= BILDANTEIL_AB * static_cast<double>(std::max<std::int64_t>(z.kandidaten, 1));
  if (bildlastig) {
    if (static_cast<double>(z.serie) >= SERIENANTEIL_AB * static_cast<double>(z.bilder) || z.rohdaten >= ROHDATEN_AB)
      return "produktion";
    return "bildsammlung";
  }
  if (z.kandidaten >= VIELE_DATEIEN_AB) return "viele_dateien";
  return std::nullopt;
}

Json schwellen() {
  return Json{{"vorschau_ab_kandidaten", VORSCHAU_AB_KANDIDATEN},
              {"viele_dateien_ab", VIELE_DATEIEN_AB},
              {"bilder_ab", BILDER_AB},
              {"bildanteil_ab", BILDANTEIL_AB},
              {"serienanteil_ab", SERIENANTEIL_AB},
              {"rohdaten_ab", ROHDATEN_AB},
              {"serie_mindestens", SERIE_MINDESTENS}};
}

// ---- the job ---------------------------------------------------------------------------------

Bestandsaufnahme::Bestandsaufnahme(std::string q) : quelle(std::move(q)), kennung(zufallskennung()) {}

// Returns a copy, so the caller can read it after the lock is released while the job goes on.
Bestandsaufnahme::Stand Bestandsaufnahme::stand() const {
  std::lock_guard<std::mutex> l(m_);
  return stand_;
}

// The function runs with the lock held. It must not call stand() or aendern() on the same job,
// because the mutex is not recursive.
void Bestandsaufnahme::aendern(const std::function<void(Stand&)>& f) {
  std::lock_guard<std::mutex> l(m_);
  f(stand_);
}

double Bestandsaufnahme::sekunden_seit_beginn() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn_).count();
}

const Knoten* Bestandsaufnahme::knoten(const std::string& ordner) const {
  // The tree is not guarded by the lock, so it may be looked at only after laeuft has turned
  // false. A cancelled or failed walk leaves wurzel empty.
  if (laeuft || !wurzel) return nullptr;
  auto key = normiert(config::expand_user(ordner));
  if (key == wurzel->echt) return wurzel.get();
  if (!liegt_in(key, wurzel->echt)) return nullptr;
  // Cuts off the root and its slash: with root /data/in the key /data/in/a/b leaves a/b, which is
  // then followed node by node. The root "/" already ends in the slash, so only one character
  // goes.
  std::string rest = key.substr(wurzel->echt == "/" ? 1 : wurzel->echt.size() + 1);
  const Knoten* k = wurzel.get();
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto pos = rest.find('/', start);
    std::string teil = rest.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    // After the last part, start is set past the end, which ends the loop.
    start = pos == std::string::npos ? rest.size() + 1 : pos + 1;
    if (teil.empty()) continue;
    auto it = k->kind_index.find(teil);
    if (it == k->kind_index.end()) return nullptr;
    k = k->kinder[it->second].get();
  }
  return k;
}

// Failures are recorded in the job and not thrown: an unusable folder or an exception sets fehler,
// a cancellation sets abgebrochen. Each of these paths still reaches the end, where the duration
// is stored and the job is marked finished.
std::shared_ptr<Bestandsaufnahme> bestandsaufnahme(const std::string& ordner, const config::Settings& settings,
                                                  db::Connection* conn, std::shared_ptr<Bestandsaufnahme> job) {
  if (!job) job = std::make_shared<Bestandsaufnahme>(ordner);
  const std::string anzeige = config::expand_user(ordner).string();
  try {
    auto lage = pruefe_ordner(anzeige, 5.0);
    job->aendern([&](Bestandsaufnahme::Stand& s) {
      s.lage = Json{{"lage", lage.lage}, {"text", lage.text}, {"dienst", lage.dienst.value_or("")}};
      if (!lage.ok) s.fehler = lage.text;
    });
    if (lage.ok) {
      auto bekannt = bekannte_dateien(conn);
      auto liste = Ausschlussliste::aus(conn);
      auto echt = normiert(anzeige);
      std::vector<std::string> vorgewaehlt;
      for (const auto& a : liste.eintraege)
        if (liegt_in(a.pfad, echt)) vorgewaehlt.push_back(a.anzeige.empty() ? a.pfad : a.anzeige);
      auto& dg = job->durchgang;
      dg.mitzaehlen = true;
      dg.eigene = eigene_ordner(settings, true);
      auto* stop = &job->stop;
      // Captures a plain pointer to the job's own flag. The job owns durchgang, so the flag lives
      // as long as the callback; a captured shared_ptr would make the job keep itself alive.
      dg.abbruch = [stop] { return stop->load(); };
      // Has to come before the next line, which moves the exclusion list into the walk.
      auto b = bezug(echt, settings, liste.eintraege);
      dg.ausschluesse = std::move(liste);
      auto wurzel = std::make_unique<Knoten>();
      wurzel->pfad = anzeige;
      wurzel->echt = echt;
      // Published before the walk, so a running preview can already show how the folder relates to
      // sources and exclusions.
      job->aendern([&](Bestandsaufnahme::Stand& s) {
        s.vorgewaehlt = vorgewaehlt;
        s.bezug = b;
        s.hat_wurzel = true;
      });

      const fs::path basis(anzeige);
      std::string letzter_ordner;
      Knoten* letzter = nullptr;
      dg.dateien(anzeige, [&](const Fund& f) {
        std::string eltern = f.pfad.parent_path().string();
        // Consecutive files of one folder reuse the last node and skip the path lookup. The
        // pointer stays valid while new nodes are added.
        if (!letzter || eltern != letzter_ordner) {
          Knoten* k = wurzel.get();
          auto rel = f.pfad.parent_path().lexically_relative(basis);
          // Files directly in the folder give "." and stay at the root node. For a file in a/b
          // below it, the loop goes from the root to a and then to b.
          if (!rel.empty() && rel.native() != "." && *rel.begin() != "..") {
            for (const auto& teil : rel) k = k->kind(teil.string());
          }
          letzter = k;
          letzter_ordner = eltern;
        }
        zaehlen(*letzter, f.pfad, f.st, bekannt);
        ++job->gezaehlt;
      });
      serien_schliessen(*wurzel);
      summen(*wurzel);
      // The tree is built in a local variable and handed over only when complete, so an exception
      // during the walk discards the half-counted tree.
      job->wurzel = std::move(wurzel);
      bool voll = dg.nicht_lesbar.empty();
      job->aendern([&](Bestandsaufnahme::Stand& s) { s.vollstaendig = voll; });
    }
  } catch (const Abgebrochen&) {
    job->aendern([](Bestandsaufnahme::Stand& s) { s.abgebrochen = true; });
  } catch (const std::exception& e) {
    log()->error("Bestandsaufnahme fehlgeschlagen: {}: {}", anzeige, e.what());
    std::string text = e.what();
    job->aendern([&](Bestandsaufnahme::Stand& s) { s.fehler = text; });
  }
  double dauer = job->sekunden_seit_beginn();
  job->aendern([&](Bestandsaufnahme::Stand& s) { s.dauer = dauer; });
  // Must stay the last write. Readers that see false go on to read wurzel and durchgang without a
  // lock, so clearing it earlier would let them race with this thread.
  job->laeuft = false;
  return job;
}

std::shared_ptr<Bestandsaufnahme> starten(const std::string& ordner, const config::Settings& settings,
                                          Verbindungsquelle verbindung) {
  auto job = std::make_shared<Bestandsaufnahme>(ordner);
  {
    std::lock_guard<std::mutex> l(g_register_sperre);
    // Makes room before adding: with six jobs registered the oldest is cancelled and dropped, and
    // the new one is the sixth again.
    while (g_register.size() >= VORSCHAUEN_HOECHSTENS) {
      g_register.front()->abbrechen();
      g_register.pop_front();
    }
    g_register.push_back(job);
  }
  // The thread is detached and can outlive the caller, so folder, settings and connection source
  // are captured by value.
  std::thread([job, ordner, settings, verbindung = std::move(verbindung)] {
    // Linux allows 15 characters for a thread name and rejects longer ones. The prefix takes nine,
    // which leaves six of the id.
    std::string name = ("vorschau-" + job->kennung).substr(0, 15);
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), name.c_str());
#endif
    // Opened on the job's thread and kept in this scope until the inventory returns. If opening
    // fails, the preview still runs, with a null connection.
    std::optional<db::Connection> conn;
    try {
      if (verbindung) conn = verbindung();
    } catch (const std::exception& e) {
      log()->warn("Bestandsaufnahme ohne Datenbank: {}", e.what());
    }
    bestandsaufnahme(ordner, settings, conn ? &*conn : nullptr, job);
  }).detach();
  return job;
}

// The returned pointer shares ownership, so the job stays usable even if it is pushed out of the
// register meanwhile. Gives null for an unknown id.
std::shared_ptr<Bestandsaufnahme> auftrag(const std::string& kennung) {
  std::lock_guard<std::mutex> l(g_register_sperre);
  for (const auto& j : g_register)
    if (j->kennung == kennung) return j;
  return nullptr;
}

bool verwerfen(const std::string& kennung) {
  std::lock_guard<std::mutex> l(g_register_sperre);
  for (auto it = g_register.begin(); it != g_register.end(); ++it) {
    if ((*it)->kennung != kennung) continue;
    (*it)->abbrechen();
    // Erasing invalidates the iterator, so the function returns at once. The cancelled thread
    // holds its own reference until its walk has ended.
    g_register.erase(it);
    return true;
  }
  return false;
}

// ---- summary and subfolders -----------------------------------------------------------------

Json unterordner(const Bestandsaufnahme& job, const std::string& ordner,
                 const std::optional<std::vector<std::string>>& auswahl_schluessel, bool nur_wichtige) {
  Json out = Json::array();
  const Knoten* k = job.knoten(ordner);
  if (!k) return out;
  std::vector<std::string> auswahl;
  if (auswahl_schluessel) {
    auswahl = *auswahl_schluessel;
  } else {
    for (const auto& p : job.stand().vorgewaehlt) auswahl.push_back(normiert(p));
  }
  std::vector<const Knoten*> kinder;
  for (const auto& c : k->kinder) kinder.push_back(c.get());
  std::sort(kinder.begin(), kinder.end(), [](const Knoten* a, const Knoten* b) {
    if (a->summe.dateien != b->summe.dateien) return a->summe.dateien > b->summe.dateien;
    return util::casefold(letzter_teil(a->pfad)) < util::casefold(letzter_teil(b->pfad));
  });
  std::vector<Json> eintraege;
  for (const auto* c : kinder) eintraege.push_back(eintrag(*c, auswahl));
  if (nur_wichtige) {
    std::vector<Json> wichtig, rest;
    for (auto& e : eintraege) (!e["art"].is_null() || e["ausgeschlossen"].get<bool>() ? wichtig : rest).push_back(e);
    // Taken before wichtig is moved from. Conspicuous and excluded folders come first and are
    // never cut; the others only fill up to eight. Three important and 20 others give 8 entries,
    // eleven important ones give 11 and no others.
    std::size_t grenze = std::max(WICHTIGE_UNTERORDNER, wichtig.size());
    eintraege = std::move(wichtig);
    for (auto& e : rest) eintraege.push_back(std::move(e));
    if (eintraege.size() > grenze) eintraege.resize(grenze);
  }
  for (auto& e : eintraege) out.push_back(std::move(e));
  return out;
}

Json zusammenfassung(const Bestandsaufnahme& job, const std::optional<std::vector<std::string>>& auswahl_roh) {
  // Read once and before the state: if it is false here, the copy taken next is final. In the
  // reverse order an unfinished state could be paired with a finished flag.
  bool laeuft = job.laeuft.load();
  auto s = job.stand();
  Json j = Json::object();
  j["kennung"] = job.kennung;
  j["quelle"] = job.quelle;
  j["unterordner"] = true;
  j["laeuft"] = laeuft;
  j["vollstaendig"] = s.vollstaendig;
  j["abgebrochen"] = s.abgebrochen;
  j["fehler"] = s.fehler;
  j["lage"] = s.lage;
  j["bisher"] = job.gezaehlt.load();
  // Rounds to tenths of a second: 12.34 becomes 123.4, then 123, then 12.3.
  j["dauer"] = std::round((laeuft ? job.sekunden_seit_beginn() : s.dauer) * 10.0) / 10.0;
  j["bezug"] = s.bezug;
  j["schwellen"] = schwellen();
  if (laeuft || !job.wurzel || s.abgebrochen || !s.fehler.empty()) return j;

  // A selection that is passed in replaces the preselection, even when it is empty.
  const std::vector<std::string> auswahl = auswahl_roh ? *auswahl_roh : s.vorgewaehlt;
  std::vector<std::string> schluessel;
  for (const auto& p : auswahl) schluessel.push_back(normiert(config::expand_user(p)));
  // Sorted because unique removes only adjacent duplicates; a folder given twice would otherwise
  // be subtracted twice.
  std::sort(schluessel.begin(), schluessel.end());
  schluessel.erase(std::unique(schluessel.begin(), schluessel.end()), schluessel.end());

  const Zaehler& gesamt = job.wurzel->summe;
  Zaehler aus;
  for (const auto& k : schluessel) {
    // Only the outermost selected folders are subtracted, since a node's sum already includes its
    // subfolders. With /a at 100 files and /a/b at 30, 100 are taken off and not 130.
    bool verschachtelt = std::any_of(schluessel.begin(), schluessel.end(),
                                     [&](const std::string& o) { return o != k && liegt_in(k, o); });
    if (verschachtelt) continue;
    if (const Knoten* n = job.knoten(k)) aus += n->summe;
  }
  Zaehler rest = gesamt - aus;

  std::vector<Json> fragen;
  rueckfragen(*job.wurzel, schluessel, fragen);
  std::stable_sort(fragen.begin(), fragen.end(), [](const Json& a, const Json& b) {
    return a["dateien"].get<std::int64_t>() > b["dateien"].get<std::int64_t>();
  });

  Json gruende = Json::array();
  // Uses what remains after the selection, so excluding folders can remove this reason. The
  // quelle_ reasons below judge the whole folder and do not change with the selection.
  if (rest.neu >= VORSCHAU_AB_KANDIDATEN) gruende.push_back("viele_kandidaten");
  if (!fragen.empty()) gruende.push_back("auffaellige_unterordner");
  auto art = auffaelligkeit(gesamt);
  if (art && (*art == "produktion" || *art == "bildsammlung")) gruende.push_back("quelle_" + *art);
  if (!s.vollstaendig) gruende.push_back("unvollstaendig");
  if (!s.bezug.value("im_ausschluss", Json()).is_null() || s.bezug.value("eigener_ordner", false))
    gruende.push_back("bezug");

  const auto& dg = job.durchgang;
  j["dateien"] = gesamt.dateien;
  j["kandidaten_neu"] = rest.neu;
  j["bekannt"] = rest.bekannt;
  j["nicht_unterstuetzt"] = rest.nicht_unterstuetzt;
  j["nur_online"] = rest.nur_online;
  j["ausgeschlossen"] = aus.dateien;
  j["ausgeschlossen_kandidaten"] = aus.kandidaten;
  j["technisch"] = dg.technisch;
  Json eigene = Json::array();
  for (const auto& p : dg.eigene_gefunden) eigene.push_back(p.string());
  j["eigene"] = eigene;
  j["verknuepfungen"] = dg.verknuepfungen;
  Json nl = Json::array();
  // Lists at most 20 paths; the full number is given separately.
  for (std::size_t i = 0; i < dg.nicht_lesbar.size() && i < 20; ++i) nl.push_back(dg.nicht_lesbar[i].string());
  j["nicht_lesbar"] = nl;
  j["nicht_lesbar_anzahl"] = dg.nicht_lesbar.size();
  j["auswahl"] = auswahl;
  j["unterordner_liste"] = unterordner(job, job.wurzel->pfad, schluessel, true);
  Json fj = Json::array();
  for (auto& f : fragen) fj.push_back(std::move(f));
  j["rueckfragen"] = fj;
  j["vorschau_noetig"] = !gruende.empty();
  j["gruende"] = gruende;
  return j;
}

}  // namespace fendrel::quellumfang
