/*
 * Turns bursts of file notices into single calls of a trigger. Notices arrive from the system
 * backend and from the poll of folder times; both paths end in sammeln_locked, which moves one
 * shared due time, and the timer thread sleeps until then and runs pruefen. The state lives in
 * Kern, which the poll and timer threads share, so it outlasts the Ordnerwache object when a
 * thread is slow to end. Locks are taken in the order abgleich, m, then the backend's own m_, and
 * threads are waited for with m released, because they need m to finish.
 */
#include "fendrel/filing/ordnerwache.hpp"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::ordnerwache {

namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

namespace {

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("ordnerwache");
  return l;
}

// Linux accepts at most 15 characters here and the result is ignored, so a longer name would
// silently not be set.
void thread_name(const char* name) {
#if defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

// Negative spans become zero, so a deadline made from the result never lies in the past at the
// moment it is set.
Uhr::duration sekunden(double s) {
  return std::chrono::duration_cast<Uhr::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

// Modification time in nanoseconds, or nothing when it cannot be read.
std::optional<std::int64_t> mtime_ns(const std::string& ordner) {
  // stat follows links, so a source folder given as a link reports the time of its target.
  struct stat st {};
  if (::stat(ordner.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The extension is compared with its leading dot and in lower case: "Scan.PDF" is looked up as
// ".pdf". A name such as ".pdf" has no extension for std::filesystem and is refused.
bool unterstuetzt(const std::string& pfad) {
  std::string endung = util::lower(fs::path(pfad).extension().string());
  if (endung.empty()) return false;
  const auto& liste = config::supported_extensions();
  return std::find(liste.begin(), liste.end(), endung) != liste.end();
}

// A thread that can be waited for with a limit: it raises `fertig` last.
struct Faden {
  std::thread t;
  std::mutex m;
  std::condition_variable cv;
  bool fertig = false;

  // Must be the last thing the thread's function does, since beenden takes the flag as the promise
  // that a join returns at once.
  void melden() {
    std::lock_guard<std::mutex> l(m);
    fertig = true;
    cv.notify_all();
  }
  // Joins when it ends within the limit, else leaves it to end on its own.
  void beenden(std::chrono::milliseconds warten) {
    if (!t.joinable()) return;
    // A thread cannot join itself. This case arises when the trigger, running on the timer thread,
    // destroys the watcher.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      return;
    }
    std::unique_lock<std::mutex> l(m);
    // The predicate also covers a thread that finished before the wait began; its notification
    // alone would have been missed.
    bool ok = cv.wait_for(l, warten, [&] { return fertig; });
    l.unlock();
    if (ok)
      t.join();
    else
      t.detach();
  }
};

// The poll of one watching session, with its own stop signal: a poll thread
// from before a restart ends on its signal and never collects for the new set.
struct Posten {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  Faden faden;
  void anhalten() {
    {
      // The flag is set under the mutex so that it cannot slip in between the poll's test of the
      // flag and its going to sleep, which would cost a whole interval.
      std::lock_guard<std::mutex> l(m);
      stop = true;
    }
    cv.notify_all();
  }
};

}  // namespace

double standard_verzoegerung() { return quellumfang::reifezeit() + 0.5; }

// ---- the watcher's state --------------------------------------------------------------

struct Ordnerwache::Kern : std::enable_shared_from_this<Ordnerwache::Kern> {
  Ausloeser ausloeser;
  double verzoegerung = 5.5;
  BackendFabrik fabrik;
  Zeiten zeiten;

  // Guards the fields below it except abgleich. The trigger is never called while it is held.
  mutable std::mutex m;
  // Reconciling and stopping one at a time: each waits for threads outside `m`.
  std::mutex abgleich;
  std::vector<std::string> ordner;
  // Last seen modification time of each watched folder. An empty value means it could not be read,
  // so a folder that vanishes or comes back counts as changed too.
  std::map<std::string, std::optional<std::int64_t>> zeiten_ns;
  std::unique_ptr<Benachrichtigung> backend;
  std::shared_ptr<Posten> posten;

  // the debounce timer
  std::condition_variable timer_cv;
  // When the next check runs; empty means none is planned.
  std::optional<Uhr::time_point> faellig;
  // Start of the current burst, from which the upper limit on waiting is measured. Cleared when
  // the check begins.
  std::optional<Uhr::time_point> erste_meldung;
  // Repeats planned since the last notice. Any new notice sets it back to zero.
  int nachgefasst = 0;
  bool ende = false;
  // Counts the stops: a check still running when the watcher was stopped
  // schedules no further check afterwards.
  std::uint64_t stopps = 0;
  std::shared_ptr<Faden> timer;

  // Under the lock.
  void planen_locked(double warte) {
    // Replaces an earlier due time instead of adding a second one, so at most one check is ever
    // pending.
    faellig = Uhr::now() + sekunden(warte);
    // The timer thread is started with the first plan and then kept for the life of the watcher;
    // stopping the watch does not end it, only `ende` does.
    if (!timer) {
      timer = std::make_shared<Faden>();
      auto selbst = shared_from_this();
      auto faden = timer;
      timer->t = std::thread([selbst, faden] {
        thread_name("ordnerwache");
        selbst->timer_schleife();
        faden->melden();
      });
    }
    // Wakes a timer that is sleeping towards the old due time so that it reads the new one.
    timer_cv.notify_all();
  }

  // Every notice pushes the check back by the full delay, but not beyond `hoechstens` after the
  // first one. With 5.5 and 20 seconds, a notice 3 seconds into a burst plans the check for second
  // 8.5; one at second 16 leaves only 4 seconds, so the check runs at second 20 even if notices
  // keep coming.
  void sammeln_locked() {
    auto jetzt = Uhr::now();
    if (!erste_meldung) erste_meldung = jetzt;
    nachgefasst = 0;
    double seit = std::chrono::duration<double>(jetzt - *erste_meldung).count();
    double rest = zeiten.hoechstens - seit;
    planen_locked(std::max(0.0, std::min(verzoegerung, rest)));
  }

  void timer_schleife() {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      timer_cv.wait(l, [&] { return ende || faellig.has_value(); });
      if (ende) return;
      while (!ende && faellig && Uhr::now() < *faellig) timer_cv.wait_until(l, *faellig);
      if (ende) return;
      // A stop can clear the due time while this thread sleeps; it then goes back to waiting.
      if (!faellig) continue;
      // Cleared before the lock is released, so that a due time found after the check can only
      // come from a newer notice.
      faellig.reset();
      erste_meldung.reset();
      int versuch = nachgefasst + 1;
      // Taken under the same lock as the due time, so pruefen can tell whether a stop came after
      // this check was released.
      const auto stand = stopps;
      l.unlock();
      pruefen(versuch, stand);
      l.lock();
    }
  }

  // The check, on the timer thread; the trigger runs outside the lock so
  // notices keep being collected meanwhile.
  void pruefen(int versuch, std::uint64_t stand) {
    log()->info("Ordnerwache: neue Datei gemeldet, Kontrollprüfung (Versuch {})", versuch);
    bool gefunden = false;
    try {
      // An empty trigger counts as a success and causes no repeats. One that throws is logged and
      // not repeated either; the next notice starts afresh.
      gefunden = ausloeser ? ausloeser() : true;
    } catch (const std::exception& e) {
      log()->warn("Ordnerwache: Kontrollprüfung gescheitert: {}", e.what());
      return;
    }
    if (gefunden) return;
    std::lock_guard<std::mutex> l(m);
    if (faellig || ende) return;  // a notice came in meanwhile: a new burst
    if (stopps != stand) return;  // stopped meanwhile
    // With NACHFASSEN at 3 there are up to four checks: the first and three repeats, each planned
    // one delay after the previous check ended. The last one finds the counter at 3 and gives up.
    if (nachgefasst < NACHFASSEN) {
      ++nachgefasst;
      planen_locked(verzoegerung);
    } else {
      log()->info("Ordnerwache: nach {} Versuchen nichts Neues gefunden", versuch);
    }
  }

  void gemeldet(const std::string& pfad) {
    if (pfad.empty() || !unterstuetzt(pfad)) return;
    std::lock_guard<std::mutex> l(m);
    // Only the destructor sets `ende`. After it no plan may be made, as the timer thread is on its
    // way out.
    if (ende) return;
    sammeln_locked();
  }

  void weiterleiten(const Meldung& mld) {
    // Folder notices are dropped because the backend reports the files inside a new folder one by
    // one.
    if (mld.ordner) return;
    if (mld.art != "created" && mld.art != "moved" && mld.art != "modified" && mld.art != "closed") return;
    // For a move the destination counts, since the file is now there; the source serves only when
    // no destination was given.
    const std::string& pfad = mld.art == "moved" && !mld.ziel.empty() ? mld.ziel : mld.pfad;
    if (!pfad.empty()) gemeldet(pfad);
  }

  // Runs on the poll thread with its own copy of the folder list, so the list can be replaced
  // without touching a running round.
  void posten_schleife(const std::shared_ptr<Posten>& p, const std::vector<std::string>& folders) {
    for (;;) {
      {
        std::unique_lock<std::mutex> pl(p->m);
        if (p->cv.wait_for(pl, sekunden(zeiten.posten), [&] { return p->stop.load(); })) return;
      }
      for (const auto& f : folders) {
        auto neu = mtime_ns(f);  // outside the lock: a network folder may be slow
        std::lock_guard<std::mutex> l(m);
        // The stop flag is raised while m is held, so testing it here under m is decisive: an old
        // poll cannot write into the times of a newer folder set.
        if (p->stop) return;
        auto it = zeiten_ns.find(f);
        // Any difference counts, not just a later time. Removing a file changes the folder's time
        // as well, so a check may run and find nothing.
        if (it == zeiten_ns.end() || it->second != neu) {
          zeiten_ns[f] = neu;
          sammeln_locked();
        }
      }
    }
  }

  // Under the lock. Returns what must be waited for outside it.
  struct Reste {
    std::shared_ptr<Posten> posten;
    std::unique_ptr<Benachrichtigung> backend;
  };
  // Only detaches the poll and the backend from the state and signals the poll. A check that was
  // planned is dropped. The caller must release m and then pass the result to reste_beenden.
  Reste alles_stoppen_locked() {
    faellig.reset();
    erste_meldung.reset();
    Reste r{std::move(posten), std::move(backend)};
    posten.reset();
    backend.reset();
    if (r.posten) r.posten->anhalten();
    ordner.clear();
    zeiten_ns.clear();
    return r;
  }

  static void reste_beenden(Reste& r) {
    // A poll stuck in a slow stat is left behind after two seconds; its Posten stays valid because
    // the thread's function holds a reference to it.
    if (r.posten) r.posten->faden.beenden(std::chrono::milliseconds(2000));
    if (r.backend) {
      try {
        r.backend->stoppen(std::chrono::milliseconds(2000));
      } catch (const std::exception& e) {
        log()->debug("Ordnerwache nicht sauber beendet: {}", e.what());
      }
    }
  }
};

Ordnerwache::Ordnerwache(Ausloeser ausloeser, std::optional<double> verzoegerung, BackendFabrik fabrik,
                         Zeiten zeiten)
    : kern_(std::make_shared<Kern>()) {
  kern_->ausloeser = std::move(ausloeser);
  kern_->verzoegerung = verzoegerung ? *verzoegerung : standard_verzoegerung();
  kern_->fabrik = fabrik ? std::move(fabrik) : BackendFabrik(systemmeldungen_bauen);
  kern_->zeiten = zeiten;
}

// Stops the poll and backend first and the timer last, each with its own limit of two seconds.
Ordnerwache::~Ordnerwache() {
  stoppen();
  std::shared_ptr<Faden> timer;
  {
    std::lock_guard<std::mutex> l(kern_->m);
    kern_->ende = true;
    timer = kern_->timer;
    kern_->timer_cv.notify_all();
  }
  // A trigger still running keeps the state alive on its own thread.
  if (timer) timer->beenden(std::chrono::milliseconds(2000));
}

void Ordnerwache::abgleichen(const std::vector<std::string>& ordner) {
  std::vector<std::string> gewollt;
  for (const auto& o : ordner) {
    std::error_code ec;
    // The error code form does not throw: a folder that cannot be examined counts as absent and is
    // not watched.
    if (fs::is_directory(o, ec)) gewollt.push_back(o);
  }
  // Sorted and without duplicates, {b, a, b} becomes {a, b}, so the comparison with the current
  // set does not depend on the caller's order.
  std::sort(gewollt.begin(), gewollt.end());
  gewollt.erase(std::unique(gewollt.begin(), gewollt.end()), gewollt.end());

  std::lock_guard<std::mutex> einer(kern_->abgleich);
  Kern::Reste reste;
  {
    std::lock_guard<std::mutex> l(kern_->m);
    if (gewollt == kern_->ordner) return;
    reste = kern_->alles_stoppen_locked();
  }
  // Outside m, because the poll and the reader thread may be waiting for m and could not end
  // otherwise. `abgleich` stays held, so no second call can step in between.
  Kern::reste_beenden(reste);
  if (gewollt.empty()) return;

  std::lock_guard<std::mutex> l(kern_->m);
  kern_->ordner = gewollt;
  // The starting times are recorded before the poll runs, so its first round reports only changes
  // made since, not the mere start of watching.
  for (const auto& o : gewollt) kern_->zeiten_ns[o] = mtime_ns(o);
  auto p = std::make_shared<Posten>();
  kern_->posten = p;
  auto selbst = kern_;
  p->faden.t = std::thread([selbst, p, gewollt] {
    thread_name("ordnerposten");
    selbst->posten_schleife(p, gewollt);
    p->faden.melden();
  });

  // The backend belongs to Kern, so a strong pointer in its callbacks would form a cycle and
  // neither would ever be freed.
  std::weak_ptr<Kern> schwach = kern_;
  try {
    // The factory, beobachten and starten run while m is held. A backend must therefore not call
    // the receiver from within these calls; its own thread may, and waits until m is free.
    auto backend = kern_->fabrik();
    if (!backend) throw std::runtime_error("keine Systemmeldungen");
    for (const auto& o : gewollt)
      backend->beobachten(o, [schwach](const Meldung& mld) {
        if (auto k = schwach.lock()) k->weiterleiten(mld);
      });
    backend->starten();
    // Stored only after a complete start. If anything above throws, the member stays empty and the
    // poll, already running, carries on alone.
    kern_->backend = std::move(backend);
  } catch (const std::exception& e) {
    log()->warn("Ordnerwache ohne Systemmeldungen, es bleiben Posten und Takt: {}", e.what());
  }
  log()->info("Ordnerwache beobachtet {} Quellordner (Systemmeldungen {})", gewollt.size(),
              kern_->backend ? "an" : "aus");
}

void Ordnerwache::stoppen() {
  std::lock_guard<std::mutex> einer(kern_->abgleich);
  Kern::Reste reste;
  {
    std::lock_guard<std::mutex> l(kern_->m);
    reste = kern_->alles_stoppen_locked();
    // Reconciling does not count as a stop, so a check running across a change of folders may
    // still plan its repeats.
    ++kern_->stopps;
  }
  Kern::reste_beenden(reste);
}

bool Ordnerwache::aktiv() const {
  std::lock_guard<std::mutex> l(kern_->m);
  return kern_->posten != nullptr;
}

bool Ordnerwache::systemmeldungen() const {
  std::lock_guard<std::mutex> l(kern_->m);
  return kern_->backend != nullptr;
}

void Ordnerwache::gemeldet(const std::string& pfad) { kern_->gemeldet(pfad); }

std::vector<std::string> Ordnerwache::beobachtet() const {
  std::lock_guard<std::mutex> l(kern_->m);
  return kern_->ordner;
}

// ---- the system's notices ----------------------------------------------------------------

namespace {

#if defined(__linux__)
// inotify, made recursive by watching every folder below the roots and each
// folder that appears later. Hidden folders are left out like the walk does.
class InotifyMeldungen : public Benachrichtigung {
 public:
  InotifyMeldungen() {
    // Non-blocking, so that a read without waiting data returns to poll instead of hanging where
    // the wake-up could not reach it.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    weck_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (weck_ < 0) {
      // Saved first because close may overwrite errno.
      int n = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("eventfd: ") + std::strerror(n));
    }
  }
  ~InotifyMeldungen() override {
    stoppen(std::chrono::milliseconds(2000));
    if (faden_ && faden_->t.joinable()) faden_->t.detach();
    if (!faden_ || faden_->fertig) {
      if (fd_ >= 0) ::close(fd_);
      if (weck_ >= 0) ::close(weck_);
    }
  }

  void beobachten(const std::string& ordner, Empfaenger empfaenger) override {
    std::lock_guard<std::mutex> l(m_);
    // One shared receiver serves every folder below this root, including those that appear later.
    auto e = std::make_shared<Empfaenger>(std::move(empfaenger));
    // Collected but not reported: files already there when watching begins are not news.
    std::vector<std::string> vorhanden;
    baum_beobachten_locked(ordner, e, vorhanden);
  }

  void starten() override {
    faden_ = std::make_shared<Faden>();
    auto f = faden_;
    faden_->t = std::thread([this, f] {
      thread_name("ordnermeldung");
      schleife();
      f->melden();
    });
  }

  void stoppen(std::chrono::milliseconds warten) override {
    // Being stopped twice is normal, as the watcher stops the backend and the destructor does so
    // again.
    if (!faden_ || gestoppt_) return;
    gestoppt_ = true;
    std::uint64_t eins = 1;
    // Makes the eventfd readable, which ends the poll call in schleife.
    [[maybe_unused]] auto n = ::write(weck_, &eins, sizeof eins);
    faden_->beenden(warten);
  }

 private:
  static constexpr std::uint32_t MASKE =
      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_ONLYDIR;

  // Watches `ordner` and its subfolders; the files found on the way are
  // collected, so that a folder moved or copied in with its content is noticed.
  void baum_beobachten_locked(const std::string& ordner, const std::shared_ptr<Empfaenger>& e,
                              std::vector<std::string>& dateien) {
    // The watch is set before the folder is read, so a file created in between shows up in the
    // listing or as an event. It may show up as both, which the debouncing absorbs.
    int wd = ::inotify_add_watch(fd_, ordner.c_str(), MASKE);
    if (wd < 0) {
      int n = errno;
      if (n == ENOSPC || n == ENOMEM)
        throw std::runtime_error("zu viele beobachtete Ordner (" + std::string(std::strerror(n)) + ")");
      throw std::runtime_error(ordner + ": " + std::strerror(n));
    }
    // The kernel returns the existing number for a folder that is already watched, so the entry is
    // then replaced by the newer path and receiver.
    watches_[wd] = {ordner, e};
    DIR* d = ::opendir(ordner.c_str());
    if (!d) return;
    std::vector<std::string> unter;
    while (auto* ent = ::readdir(d)) {
      if (ent->d_name[0] == '.') continue;
      std::string p = ordner + "/" + ent->d_name;
      unsigned char typ = ent->d_type;
      // Some file systems give no type in the listing. lstat does not follow links, so linked
      // folders are not entered and the recursion cannot run in a circle.
      if (typ == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        typ = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (typ == DT_DIR) unter.push_back(p);
      if (typ == DT_REG) dateien.push_back(p);
    }
    ::closedir(d);
    // Descends only after the listing is closed, so one directory handle is open at a time however
    // deep the tree is.
    for (const auto& u : unter) baum_beobachten_locked(u, e, dateien);
  }

  void schleife() {
    // Aligned because the bytes are read in place as inotify_event records.
    alignas(struct inotify_event) char puffer[64 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {weck_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is never read back, so it stays visible. It is tested before the notices, and
      // those still queued are then dropped.
      if (fds[1].revents) return;
      ssize_t n = ::read(fd_, puffer, sizeof puffer);
      if (n <= 0) continue;
      for (char* p = puffer; p < puffer + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // `len` covers the name with its padding, so this lands exactly on the next record.
        p += sizeof(struct inotify_event) + ev->len;
        verarbeiten(*ev);
      }
    }
  }

  void verarbeiten(const struct inotify_event& ev) {
    std::string ordner;
    std::shared_ptr<Empfaenger> e;
    {
      std::lock_guard<std::mutex> l(m_);
      auto it = watches_.find(ev.wd);
      // Also catches the event for an overflowing queue, which carries -1 and belongs to no watch.
      if (it == watches_.end()) return;
      if (ev.mask & (IN_IGNORED | IN_DELETE_SELF)) {
        // IN_IGNORED is the last event of a watch, so only then is the entry removed.
        if (ev.mask & IN_IGNORED) watches_.erase(it);
        return;
      }
      // Copied so that the receiver can be called without m_. It takes the watcher's m, while
      // abgleichen holds m when it asks for m_; calling it under m_ could lock both threads for
      // good.
      ordner = it->second.first;
      e = it->second.second;
    }
    // Without a name the event concerns the watched folder itself.
    if (ev.len == 0) return;
    std::string name(ev.name);
    std::string pfad = ordner + "/" + name;
    bool ist_ordner = (ev.mask & IN_ISDIR) != 0;
    if (ist_ordner && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && name[0] != '.') {
      std::vector<std::string> darin;
      {
        std::lock_guard<std::mutex> l(m_);
        try {
          baum_beobachten_locked(pfad, e, darin);
        } catch (const std::exception& ex) {
          log()->debug("Unterordner nicht beobachtet: {}", ex.what());
        }
      }
      // Files that arrived with the folder cause no events of their own. They are reported even
      // when watching a subfolder failed, as far as they had been collected.
      for (const auto& datei : darin) melden(*e, {"created", datei, "", false});
    }
    Meldung mld;
    mld.ordner = ist_ordner;
    if (ev.mask & IN_MOVED_TO) {
      mld.art = "moved";
      mld.ziel = pfad;
    } else if (ev.mask & IN_CREATE) {
      mld.art = "created";
      mld.pfad = pfad;
    } else if (ev.mask & IN_CLOSE_WRITE) {
      mld.art = "closed";
      mld.pfad = pfad;
    } else if (ev.mask & IN_MODIFY) {
      mld.art = "modified";
      mld.pfad = pfad;
    } else {
      return;
    }
    melden(*e, mld);
  }

  static void melden(const Empfaenger& e, const Meldung& mld) {
    try {
      e(mld);
    } catch (const std::exception& ex) {
      log()->debug("Meldung nicht weitergegeben: {}", ex.what());
    }
  }

  int fd_ = -1;
  int weck_ = -1;
  std::mutex m_;
  std::map<int, std::pair<std::string, std::shared_ptr<Empfaenger>>> watches_;
  std::shared_ptr<Faden> faden_;
  bool gestoppt_ = false;
};
#endif

}  // namespace

std::unique_ptr<Benachrichtigung> systemmeldungen_bauen() {
#if defined(__linux__)
  return std::make_unique<InotifyMeldungen>();
#else
  // abgleichen catches this and goes on with the poll alone.
  throw std::runtime_error("keine Dateisystemmeldungen auf diesem System");
#endif
}

}  // namespace fendrel::ordnerwache
