#pragma once
// The folder watcher: notices new files in the source folders within seconds
// instead of waiting for the run control's timed check. It decides nothing:
// once a burst of notices has come to rest it calls the trigger it was given
// (the run control's light check for new files), and repeats that check a
// few times when it found nothing, because a file still being written is
// skipped as too fresh.
//
// Two sources of notice: the operating system's change notification
// (inotify here; FSEvents and ReadDirectoryChangesW are layers that report
// themselves unavailable on this build), recursive over every folder; and a
// poll of each source folder's own modification time every 2 seconds, since
// the system drops notices under load. The poll covers files placed directly
// in a source folder; subfolders rely on the notices.
//
// Threads: the poll thread `ordnerposten`, the timer thread `ordnerwache`
// (on which the trigger runs, never under the watcher's lock), and the
// backend's own reader thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fendrel::ordnerwache {

inline constexpr double POSTEN_SEKUNDEN = 2.0;
inline constexpr double HOECHSTENS_SEKUNDEN = 20.0;
inline constexpr int NACHFASSEN = 3;

// Intake's settle time plus half a second: a file is checked once it rests.
double standard_verzoegerung();

// One notice of the operating system.
struct Meldung {
  std::string art;   // "created", "moved", "modified", "closed", "deleted", ...
  std::string pfad;  // the path (the source path of a move)
  std::string ziel;  // the destination of a move, else empty
  bool ordner = false;
};

// The system's change notification for a set of folders.
class Benachrichtigung {
 public:
  using Empfaenger = std::function<void(const Meldung&)>;
  virtual ~Benachrichtigung() = default;
  // Registers `ordner` and everything below it; may throw (too many watches).
  virtual void beobachten(const std::string& ordner, Empfaenger empfaenger) = 0;
  // Starts delivering notices; throws when the facility is not available.
  virtual void starten() = 0;
  // Stops, waiting at most `warten` for its thread.
  virtual void stoppen(std::chrono::milliseconds warten) = 0;
};

using BackendFabrik = std::function<std::unique_ptr<Benachrichtigung>()>;

// The notification facility of this platform (inotify on Linux).
std::unique_ptr<Benachrichtigung> systemmeldungen_bauen();

// Intervals; tests may shorten them, the program uses the defaults.
struct Zeiten {
  double posten = POSTEN_SEKUNDEN;
  double hoechstens = HOECHSTENS_SEKUNDEN;
};

class Ordnerwache {
 public:
  // Answers whether the check found something; may throw.
  using Ausloeser = std::function<bool()>;

  explicit Ordnerwache(Ausloeser ausloeser, std::optional<double> verzoegerung = std::nullopt,
                       BackendFabrik fabrik = {}, Zeiten zeiten = {});
  ~Ordnerwache();
  Ordnerwache(const Ordnerwache&) = delete;
  Ordnerwache& operator=(const Ordnerwache&) = delete;

  // Watches exactly these folders (those that are directories now). The same
  // list again changes nothing; an empty list stops watching.
  void abgleichen(const std::vector<std::string>& ordner);
  void stoppen();
  // Whether it watches (at least with the poll).
  bool aktiv() const;
  // Whether the system's notices are on as well.
  bool systemmeldungen() const;
  // A notice about one file; only supported file kinds count.
  void gemeldet(const std::string& pfad);
  // The folders watched now, sorted.
  std::vector<std::string> beobachtet() const;

  struct Kern;

 private:
  std::shared_ptr<Kern> kern_;
};

}  // namespace fendrel::ordnerwache
