#pragma once
// Network folders as sources: what a person types (`smb://nas/Belege`,
// `\\NAS\Belege`, a local path) read into an address, the local folder of a
// share once it is mounted, mounting it (`gio mount` on Linux, `open` on
// macOS; Windows reaches UNC paths directly), a hint for connecting by hand,
// whether a path lies on a network file system, and the mounted shares as
// quick targets of the folder picker.
//
// Commands are argument vectors, never a shell line: a share name with
// blanks, quotes or "$" arrives as it is.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/prozess.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::netzordner {

namespace fs = std::filesystem;

enum class Plattform { Linux, MacOS, Windows };
Plattform plattform();  // the system this program was built for

inline const std::vector<std::string> SCHEMATA = {"smb", "cifs", "afp", "nfs"};
inline const std::vector<std::string> NETZ_TYPEN = {"fuse.sshfs", "nfs",   "nfs4",  "smb",  "smb3",  "smbfs",
                                                    "cifs",       "afpfs", "davfs", "sshfs", "webdav"};

// The reading of one input.
struct Adresse {
  std::string eingabe;
  fs::path pfad;  // a local path (home folder expanded) when not a network address
  std::string schema, server, freigabe, unterordner;
  std::string fehler;  // a sentence for the person, empty when usable

  bool netz() const { return !server.empty(); }
  std::string url() const;
  std::string wurzel_url() const;  // what gets mounted
  std::string unc() const;
};

Adresse deute(const std::string& eingabe);

// Where mounted shares appear; tests put folders of their own here.
struct Orte {
  std::optional<fs::path> volumes;  // given: the macOS way of finding a share, on any system
  std::optional<fs::path> gvfs;     // default /run/user/<uid>/gvfs
  std::vector<fs::path> weitere = {"/mnt", "/media"};
};

// Runs a command with a time limit (default: prozess::ausfuehren).
using Ausfuehren =
    std::function<prozess::Ergebnis(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;

// The local folder of the share and subfolder when mounted, else nothing; a
// non-network address gives its path.
std::optional<fs::path> eingebunden(const Adresse& adresse, const Orte& orte = {}, Plattform p = plattform());
// Mounts the share root and waits until its folder appears.
std::optional<fs::path> einbinden(const Adresse& adresse,
                                  std::chrono::milliseconds warten = std::chrono::seconds(20), const Orte& orte = {},
                                  Plattform p = plattform(), Ausfuehren ausfuehren = {});
// How to connect the share by hand on this system.
std::string hinweis_nicht_verbunden(const Adresse& adresse, Plattform p = plattform());

// One mounted partition.
struct Partition {
  std::string geraet, einhaengepunkt, typ, optionen;
};
// Every mounted partition (virtual ones included), or nothing when the
// table cannot be read.
std::optional<std::vector<Partition>> partitionen();

bool ist_netzwerk(const std::string& pfad);
bool ist_netzwerk(const std::string& pfad, const std::optional<std::vector<Partition>>& teile);

// A quick target of the folder picker.
struct Schnellziel {
  std::string name;
  std::string path;
  bool is_dir = true;
};
std::vector<Schnellziel> netzlaufwerke(const Orte& orte = {}, Plattform p = plattform());
std::vector<Schnellziel> netzlaufwerke(const std::optional<std::vector<Partition>>& teile, const Orte& orte,
                                       Plattform p);

}  // namespace fendrel::netzordner
