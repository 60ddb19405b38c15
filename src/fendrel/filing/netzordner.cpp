/*
 * Turns typed text into an address, finds or mounts the share behind it, and tells which paths lie
 * on network file systems. deute() yields an Adresse; eingebunden() only looks for its local
 * folder, while einbinden() starts a mount command and then asks eingebunden() again until the
 * folder appears. The second half works on the mount table: partitionen() reads it, and
 * ist_netzwerk() and netzlaufwerke() judge its entries by the same test. Platform, search folders,
 * command runner and table can be passed in, so branches for other systems can be run too.
 */
#include "fendrel/filing/netzordner.hpp"

#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::netzordner {

namespace {

using util::Json;

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("netzordner");
  return l;
}

int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once from left to right, so "%2520" becomes "%20" and not a blank. A percent sign
// without two hex digits behind it stays as typed: "100%" is kept.
std::string prozent_dekodieren(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexwert(s[i + 1]), l = hexwert(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Empty pieces are dropped, so doubled, leading and trailing separators leave no trace:
// "/Belege//2024/" gives "Belege" and "2024".
std::vector<std::string> teile(const std::string& s, char trenner) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto pos = s.find(trenner, start);
    std::string t = s.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (!t.empty()) out.push_back(t);
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

std::string verbinden(const std::vector<std::string>& v, std::size_t ab, const std::string& mit) {
  std::string out;
  for (std::size_t i = ab; i < v.size(); ++i) out += (i > ab ? mit : "") + v[i];
  return out;
}

bool ist_ordner(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A folder that cannot be opened counts as empty. Sorting makes the first match in the searches
// below the same on each run, as the system lists entries in no fixed order.
std::vector<std::string> eintraege(const fs::path& ordner) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(ordner, ec), ende;
  if (ec) return out;
  for (; it != ende; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path mit_unterordner(const fs::path& basis, const Adresse& a) {
  // Appending an empty path would add a trailing slash, hence the case of its own.
  return a.unterordner.empty() ? basis : basis / fs::path(a.unterordner);
}

std::optional<std::string> programm_im_pfad(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto& ordner : teile(path, ':')) {
    fs::path p = fs::path(ordner) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

}  // namespace

Plattform plattform() {
#if defined(__APPLE__)
  return Plattform::MacOS;
#elif defined(_WIN32)
  return Plattform::Windows;
#else
  return Plattform::Linux;
#endif
}

// ---- addresses -----------------------------------------------------------------------------

std::string Adresse::wurzel_url() const {
  return (schema.empty() ? std::string("smb") : schema) + "://" + server + "/" + freigabe;
}

std::string Adresse::url() const { return unterordner.empty() ? wurzel_url() : wurzel_url() + "/" + unterordner; }

std::string Adresse::unc() const {
  std::string s = "\\\\" + server + "\\" + freigabe;
  if (!unterordner.empty()) {
    std::string u = unterordner;
    std::replace(u.begin(), u.end(), '/', '\\');
    s += "\\" + u;
  }
  return s;
}

Adresse deute(const std::string& eingabe) {
  Adresse a;
  a.eingabe = eingabe;
  std::string t = util::strip_chars(util::strip_chars(util::strip_chars(eingabe, " \t\r\n"), "\"'"), " \t\r\n");
  if (t.empty()) {
    a.fehler = "Bitte einen Pfad oder eine Adresse eintippen.";
    return a;
  }
  auto trenn = t.find("://");
  if (trenn != std::string::npos) {
    std::string schema = util::lower(t.substr(0, trenn));
    if (std::find(SCHEMATA.begin(), SCHEMATA.end(), schema) == SCHEMATA.end()) {
      a.fehler = "„" + schema + "://“ kennt fendrel nicht. Für eine NAS oder Freigabe smb://gerät/freigabe, sonst ein Pfad.";
      return a;
    }
    a.schema = schema;
    std::string rest = t.substr(trenn + 3);
    auto ende = rest.find_first_of("/?#");
    std::string netloc = rest.substr(0, ende);
    std::string pfad;
    if (ende != std::string::npos && rest[ende] == '/') {
      // A query or fragment is cut before decoding, so a "#" or "?" that belongs to a folder name
      // has to be typed as %23 or %3F.
      auto q = rest.find_first_of("?#", ende);
      pfad = rest.substr(ende, q == std::string::npos ? std::string::npos : q - ende);
    }
    // host: without user information and port, lower-cased
    auto at = netloc.rfind('@');
    // The last "@" counts, so a user name may contain one: "user@domain@nas:445" ends as "nas".
    // The login part does not enter server and so stays out of the mounted URL.
    std::string host = at == std::string::npos ? netloc : netloc.substr(at + 1);
    if (!host.empty() && host[0] == '[') {
      auto zu = host.find(']');
      host = host.substr(1, zu == std::string::npos ? std::string::npos : zu - 1);
    } else if (auto doppel = host.find(':'); doppel != std::string::npos) {
      host = host.substr(0, doppel);
    }
    host = util::lower(host);
    std::vector<std::string> stuecke;
    for (const auto& s : teile(pfad, '/')) stuecke.push_back(prozent_dekodieren(s));
    if (host.empty() || stuecke.empty()) {
      a.fehler = "Zur Adresse gehören Gerät und Freigabe: smb://nas/Belege";
      return a;
    }
    a.server = host;
    a.freigabe = stuecke[0];
    a.unterordner = verbinden(stuecke, 1, "/");
    return a;
  }
  // Here percent signs are ordinary characters and the server keeps its case.
  // \\NAS\Belege\2024\Mai gives server NAS, share Belege and subfolder 2024/Mai.
  if (t.rfind("\\\\", 0) == 0 || t.rfind("//", 0) == 0) {
    std::string s = t;
    std::replace(s.begin(), s.end(), '\\', '/');
    auto stuecke = teile(s, '/');
    if (stuecke.size() < 2) {
      a.fehler = "Zur Adresse gehören Gerät und Freigabe: \\\\NAS\\Belege";
      return a;
    }
    a.schema = "smb";
    a.server = stuecke[0];
    a.freigabe = stuecke[1];
    a.unterordner = verbinden(stuecke, 2, "/");
    return a;
  }
  a.pfad = config::expand_user(t);
  return a;
}

// ---- mounted shares ------------------------------------------------------------------------

std::optional<fs::path> eingebunden(const Adresse& a, const Orte& orte, Plattform p) {
  if (!a.netz()) return a.pfad;
  // Returned without a look at the disk, so a value on Windows does not prove that the share can
  // be reached.
  if (p == Plattform::Windows) return fs::path(a.unc());
  if (p == Plattform::MacOS || orte.volumes) {
    fs::path volumes = orte.volumes.value_or("/Volumes");
    if (ist_ordner(volumes / a.freigabe)) return mit_unterordner(volumes / a.freigabe, a);
    // A second mount of the same share name gets "-1", "-2", ... appended.
    const std::string praefix = a.freigabe + "-";
    // The longer-than test also guards the index into name. "Belege-1" fits the share "Belege",
    // "Belege-alt" does not.
    for (const auto& name : eintraege(volumes)) {
      if (name.size() > praefix.size() && name.compare(0, praefix.size(), praefix) == 0 &&
          std::isdigit(static_cast<unsigned char>(name[praefix.size()])) && ist_ordner(volumes / name))
        return mit_unterordner(volumes / name, a);
    }
    return std::nullopt;
  }
  // gvfs names its folders like "smb-share:server=nas,share=belege", so both parts are looked for
  // in the lower-cased name.
  fs::path gvfs = orte.gvfs.value_or(fs::path("/run/user") / std::to_string(::getuid()) / "gvfs");
  const std::string server = "server=" + util::lower(a.server);
  const std::string share = "share=" + util::lower(a.freigabe);
  for (const auto& name : eintraege(gvfs)) {
    std::string klein = util::lower(name);
    if (klein.find(server) != std::string::npos && klein.find(share) != std::string::npos && ist_ordner(gvfs / name))
      return mit_unterordner(gvfs / name, a);
  }
  for (const auto& basis : orte.weitere)
    if (ist_ordner(basis / a.freigabe)) return mit_unterordner(basis / a.freigabe, a);
  return std::nullopt;
}

// Gives back a folder that exists, including the subfolder, or nothing; the exceptions are local
// paths and Windows, which are returned unchecked.
std::optional<fs::path> einbinden(const Adresse& a, std::chrono::milliseconds warten, const Orte& orte, Plattform p,
                                  Ausfuehren ausfuehren) {
  if (!a.netz()) return a.pfad;
  if (p == Plattform::Windows) return eingebunden(a, orte, p);
  if (auto da = eingebunden(a, orte, p); da && ist_ordner(*da)) return da;

  std::vector<std::string> befehl;
  std::chrono::milliseconds limit{0};
  if (p == Plattform::MacOS) {
    // The Finder connects and asks for a login in the user's own window.
    befehl = {"open", a.wurzel_url()};
    limit = std::chrono::seconds(15);
  } else if (ausfuehren || programm_im_pfad("gio")) {
    befehl = {"gio", "mount", a.wurzel_url()};
    limit = std::chrono::seconds(60);
  }
  // Without gio there is no command, but the wait below still runs and finds a share that gets
  // connected by other means in time.
  if (!befehl.empty()) {
    if (!ausfuehren)
      ausfuehren = [](const std::vector<std::string>& argv, std::chrono::milliseconds l) {
        prozess::Optionen o;
        o.zeitlimit = l;
        return prozess::ausfuehren(argv, o);
      };
    try {
      // A failing exit code is only logged, since the folder decides about success. An exception
      // from the runner ends the attempt without waiting.
      auto r = ausfuehren(befehl, limit);
      if (r.returncode != 0)
        log()->warn("Freigabe {}: {} endete mit {}", a.wurzel_url(), befehl[0], r.returncode);
    } catch (const std::exception& e) {
      log()->warn("Freigabe {} nicht eingebunden: {}", a.wurzel_url(), e.what());
      return std::nullopt;
    }
  }
  // The waiting time starts after the command, so on Linux the defaults can add up to 60 + 20
  // seconds. The folder is checked before the clock, which gives one look even with warten = 0.
  auto bis = std::chrono::steady_clock::now() + warten;
  for (;;) {
    if (auto da = eingebunden(a, orte, p); da && ist_ordner(*da)) return da;
    if (std::chrono::steady_clock::now() >= bis) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::string hinweis_nicht_verbunden(const Adresse& a, Plattform p) {
  const std::string schluss = " Ist das Gerät an und im selben Netz?";
  if (p == Plattform::Windows)
    return a.unc() + " ist nicht erreichbar. Im Explorer einmal " + a.unc() +
           " öffnen und anmelden („Anmeldedaten speichern“ ankreuzen), danach hier noch einmal." + schluss;
  if (p == Plattform::MacOS)
    return a.wurzel_url() + " ließ sich nicht einbinden. Im Finder: Gehe zu → Mit Server verbinden … (⌘K), dort " +
           a.wurzel_url() + " eintragen und anmelden, danach hier noch einmal." + schluss;
  return a.wurzel_url() +
         " ließ sich nicht einbinden. Im Dateimanager mit dem Server verbinden und anmelden, danach hier noch einmal." +
         schluss;
}

// ---- network file systems -----------------------------------------------------------------------

std::optional<std::vector<Partition>> partitionen() {
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (!f) return std::nullopt;
  std::vector<Partition> out;
  struct mntent eintrag {};
  char puffer[4096];
  // The fields of eintrag point into puffer and are overwritten by the next call; Partition copies
  // them into strings of its own.
  while (::getmntent_r(f, &eintrag, puffer, sizeof puffer))
    out.push_back({eintrag.mnt_fsname, eintrag.mnt_dir, eintrag.mnt_type, eintrag.mnt_opts});
  ::endmntent(f);
  return out;
}

namespace {

bool netz_partition(const Partition& t) {
  std::string typ = util::lower(t.typ);
  if (std::find(NETZ_TYPEN.begin(), NETZ_TYPEN.end(), typ) != NETZ_TYPEN.end()) return true;
  for (const auto& o : teile(t.optionen, ','))
    if (o == "remote") return true;
  return false;
}

}  // namespace

// Finds the longest mount point above the path and judges that one: with "/" and "/mnt/nas"
// mounted, "/mnt/nas/Belege" belongs to the second. The comparison is by text, so the path should
// be absolute with links resolved; an unreadable table gives false.
bool ist_netzwerk(const std::string& pfad, const std::optional<std::vector<Partition>>& parts) {
  if (pfad.rfind("\\\\", 0) == 0 || pfad.rfind("//", 0) == 0) return true;
  if (!parts) return false;
  const Partition* bester = nullptr;
  for (const auto& t : *parts) {
    const std::string& mp = t.einhaengepunkt;
    if (mp.empty()) continue;
    bool passt = pfad == mp;
    if (!passt && pfad.size() > mp.size() && pfad.compare(0, mp.size(), mp) == 0) {
      char sep = mp.find('\\') != std::string::npos ? '\\' : '/';
      // The character after the prefix has to be a separator, or "/mnt/nas2" would pass for a
      // folder in "/mnt/nas". A mount point such as "/" already ends in one.
      passt = mp.back() == sep || pfad[mp.size()] == sep;
    }
    if (passt && (!bester || mp.size() > bester->einhaengepunkt.size())) bester = &t;
  }
  return bester && netz_partition(*bester);
}

// Reads the mount table on each call; for many paths, read it once and pass it to the other
// overload.
bool ist_netzwerk(const std::string& pfad) { return ist_netzwerk(pfad, partitionen()); }

std::vector<Schnellziel> netzlaufwerke(const std::optional<std::vector<Partition>>& parts, const Orte& orte,
                                       Plattform p) {
  std::vector<Schnellziel> out;
  std::vector<std::string> gesehen;
  if (parts) {
    for (const auto& t : *parts) {
      if (!netz_partition(t)) continue;
      if (std::find(gesehen.begin(), gesehen.end(), t.einhaengepunkt) != gesehen.end()) continue;
      gesehen.push_back(t.einhaengepunkt);
      std::string name = fs::path(t.einhaengepunkt).filename().string();
      if (name.empty()) name = t.einhaengepunkt;
      out.push_back({name + " (Netzwerk)", t.einhaengepunkt, true});
    }
  }
  if (p == Plattform::MacOS || orte.volumes) {
    fs::path volumes = orte.volumes.value_or("/Volumes");
    auto namen = eintraege(volumes);
    std::stable_sort(namen.begin(), namen.end(),
                     [](const std::string& x, const std::string& y) { return util::casefold(x) < util::casefold(y); });
    for (const auto& name : namen) {
      fs::path pfad = volumes / name;
      if (name.empty() || name[0] == '.') continue;
      // With both sources in use, a volume already listed from the mount table is not offered
      // twice.
      if (std::find(gesehen.begin(), gesehen.end(), pfad.string()) != gesehen.end()) continue;
      std::error_code ec;
      // The link that points at the system disk is left out.
      if (fs::is_symlink(pfad, ec) || !ist_ordner(pfad)) continue;
      gesehen.push_back(pfad.string());
      out.push_back({name, pfad.string(), true});
    }
  }
  return out;
}

std::vector<Schnellziel> netzlaufwerke(const Orte& orte, Plattform p) { return netzlaufwerke(partitionen(), orte, p); }

}  // namespace fendrel::netzordner
