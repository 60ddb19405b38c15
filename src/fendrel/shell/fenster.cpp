/*
 * Opens the web interface in a browser app window with its own profile, and finds, checks and
 * closes the processes of that window. oeffne drives this: it picks a browser, looks through the
 * process list for the profile, closes leftovers, and builds the command line from the certificate
 * pin and the remembered placement. Processes are matched by the --user-data-dir argument read
 * from /proc, so a window started by an earlier run of the program is found as well. If no browser
 * is found, the window is switched off or the start throws, the address goes to xdg-open.
 */
#include "fendrel/shell/fenster.hpp"

#include <dirent.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fenster {

namespace {

auto log() { return logging_setup::get_logger("fenster"); }

bool beginnt(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Paths compared as paths: both made absolute and normal, links kept.
bool gleicher_pfad(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist, so a profile folder that was
  // not created yet can still be compared.
  auto na = fs::weakly_canonical(fs::absolute(a, ec), ec).lexically_normal();
  auto nb = fs::weakly_canonical(fs::absolute(b, ec), ec).lexically_normal();
  // Normalising keeps a trailing slash, so /d/fenster/ and /d/fenster would differ without this.
  // The size check leaves the root "/" intact.
  auto ohne_schluss = [](fs::path p) {
    auto s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return ohne_schluss(na) == ohne_schluss(nb);
}

bool gehoert_dazu(const Prozess& p, const fs::path& profilordner) {
  for (const auto& a : p.argumente) {
    if (!beginnt(a, "--user-data-dir=")) continue;
    // 16 is the length of "--user-data-dir=". The first such argument decides; later ones are not
    // looked at.
    std::string wert = a.substr(16);
    if (wert.size() >= 2 && wert.front() == '"' && wert.back() == '"') wert = wert.substr(1, wert.size() - 2);
    return gleicher_pfad(wert, profilordner);
  }
  return false;
}

bool default_browser(const std::string& adresse) {
  auto p = auf_pfad("xdg-open");
  if (!p) return false;
  try {
    prozess::Optionen o{std::nullopt, prozess::Ausgabe::verwerfen, prozess::Ausgabe::verwerfen, std::nullopt};
    o.neue_sitzung = true;
    prozess::starten({*p, adresse}, o);
    // True means only that the start did not throw, not that a page appeared.
    return true;
  } catch (const std::exception& e) {
    log()->debug("Browser nicht geöffnet: {}", e.what());
    return false;
  }
}

}  // namespace

std::optional<std::string> auf_pfad(std::string_view name) {
  const char* pfad = std::getenv("PATH");
  if (!pfad) return std::nullopt;
  std::string_view rest = pfad;
  while (!rest.empty()) {
    auto i = rest.find(':');
    auto teil = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i + 1);
    // A shell reads an empty component as the current directory; here it is skipped.
    if (teil.empty()) continue;
    auto p = fs::path(teil) / name;
    std::error_code ec;
    // Directories can pass the X_OK test as well, so the file type is checked first.
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::optional<std::string> chromium() {
  // Windows and macOS have install places to look at first; this build has
  // neither, so the search path is the only place.
  for (auto name : {"microsoft-edge", "msedge", "google-chrome", "google-chrome-stable", "chromium",
                    "chromium-browser", "brave-browser"})
    if (auto p = auf_pfad(name)) return p;
  return std::nullopt;
}

namespace {

// Chromium's name of an app window: the address's host, "_", its path.
std::string app_name(const std::string& adresse) {
  auto anfang = adresse.find("://");
  anfang = anfang == std::string::npos ? 0 : anfang + 3;
  auto ende = adresse.find_first_of("/?#", anfang);
  auto autoritaet = adresse.substr(anfang, ende == std::string::npos ? std::string::npos : ende - anfang);
  std::string host = autoritaet.substr(0, autoritaet.rfind(':') == std::string::npos ? autoritaet.size()
                                                                                      : autoritaet.rfind(':'));
  std::string pfad = "/";
  if (ende != std::string::npos && adresse[ende] == '/') {
    auto schluss = adresse.find_first_of("?#", ende);
    pfad = adresse.substr(ende, schluss == std::string::npos ? std::string::npos : schluss - ende);
  }
  return host + "_" + pfad;
}

// A preference path whose parts are separated by dots, as Chromium nests them.
const util::Json* unter(const util::Json& j, std::string_view schluessel) {
  const util::Json* k = &j;
  while (true) {
    auto punkt = schluessel.find('.');
    auto teil = std::string(schluessel.substr(0, punkt));
    if (!k->is_object() || !k->contains(teil)) return nullptr;
    k = &(*k)[teil];
    if (punkt == std::string_view::npos) return k;
    schluessel.remove_prefix(punkt + 1);
  }
}

std::optional<Platz> aus_eintrag(const util::Json* e) {
  if (!e || !e->is_object()) return std::nullopt;
  auto zahl = [&](const char* n) -> std::optional<int> {
    if (!e->contains(n) || !(*e)[n].is_number_integer()) return std::nullopt;
    return (*e)[n].get<int>();
  };
  auto l = zahl("left"), o = zahl("top"), r = zahl("right"), u = zahl("bottom");
  // All four edges are required as integers; a partly filled record counts as none.
  if (!l || !o || !r || !u) return std::nullopt;
  Platz p{*r - *l, *u - *o, std::make_pair(*l, *o), e->contains("maximized") && (*e)["maximized"] == true};
  if (p.breite < MIN_BREITE || p.hoehe < MIN_HOEHE) return std::nullopt;
  auto wl = zahl("work_area_left"), wo = zahl("work_area_top"), wr = zahl("work_area_right"),
       wu = zahl("work_area_bottom");
  // A work area smaller than the minimum is ignored, because std::clamp needs its lower bound not
  // to exceed the upper one.
  if (wl && wo && wr && wu && *wr - *wl >= MIN_BREITE && *wu - *wo >= MIN_HOEHE) {
    // On the work area the panels are already left out.
    p.breite = std::clamp(p.breite, MIN_BREITE, *wr - *wl);
    p.hoehe = std::clamp(p.hoehe, MIN_HOEHE, *wu - *wo);
    // The size must be clamped before the position, since the rightmost allowed left edge depends
    // on the final width. With a work area from 0 to 1920 and a window from 1000 to 2500, the
    // width stays 1500 and the left edge moves to 1920 - 1500 = 420.
    p.position = std::make_pair(std::clamp(*l, *wl, *wr - p.breite), std::clamp(*o, *wo, *wu - p.hoehe));
  }
  return p;
}

}  // namespace

Platz platz(const fs::path& profilordner, const std::string& adresse) {
  try {
    auto text = util::try_read_file(profilordner / "Default" / "Preferences");
    if (!text) return {};
    // Parsing runs without exceptions: broken text yields a discarded value, which is no object,
    // so unter returns null and the default place is used.
    auto j = util::Json::parse(*text, nullptr, false);
    const auto* alle = unter(j, "browser.app_window_placement");
    if (!alle) return {};
    auto name = app_name(adresse);
    if (auto p = aus_eintrag(unter(*alle, name))) return *p;
    auto start = name.substr(0, name.find('_')) + "_/start";
    if (auto p = aus_eintrag(unter(*alle, start))) return *p;
  } catch (const std::exception& e) {
    log()->debug("Fensterplatz nicht gelesen: {}", e.what());
  }
  return {};
}

std::vector<std::string> befehl(const std::string& browser, const std::string& adresse, const fs::path& profilordner,
                                const std::optional<std::string>& pin, const Platz& platz) {
  std::vector<std::string> a = {browser,
                                "--app=" + adresse,
                                "--user-data-dir=" + profilordner.string(),
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--window-size=" + std::to_string(platz.breite) + "," + std::to_string(platz.hoehe)};
  // Without a remembered position the option is left out, and the placing is up to the browser and
  // the window manager.
  if (platz.position)
    a.push_back("--window-position=" + std::to_string(platz.position->first) + "," +
                std::to_string(platz.position->second));
  if (platz.maximiert) a.push_back("--start-maximized");
  a.push_back("--disable-features=Translate,MediaRouter");
  a.push_back("--hide-crash-restore-bubble");
  if (pin) {
    // Chromium honours this list only together with --user-data-dir, which is set above.
    // --test-type suppresses the bar that warns about unsupported command-line flags.
    a.push_back("--ignore-certificate-errors-spki-list=" + *pin);
    a.push_back("--test-type");
  }
  return a;
}

bool abgeschaltet() {
  const char* v = std::getenv("FENDREL_FENSTER");
  if (!v) return false;
  auto w = util::lower(util::strip(v));
  return w == "0" || w == "aus" || w == "off" || w == "nein";
}

fs::path profil(const fs::path& datenordner) { return datenordner / "fenster"; }

std::vector<Prozess> alle_prozesse() {
  std::vector<Prozess> liste;
  DIR* d = ::opendir("/proc");
  if (!d) return liste;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Process folders in /proc have purely numeric names; the rest of the directory is skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream f("/proc/" + name + "/cmdline", std::ios::binary);
    if (!f) continue;
    std::string roh((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Kernel threads and zombies have an empty command line. A process that ended since readdir
    // already failed to open above.
    if (roh.empty()) continue;
    Prozess p;
    p.pid = static_cast<pid_t>(std::stol(name));
    // Arguments in cmdline are each ended by a NUL byte. Stepping past it gives two entries for
    // "a\0b\0", without an empty third one, while an empty argument in the middle is kept.
    std::size_t anfang = 0;
    while (anfang < roh.size()) {
      auto ende = roh.find('\0', anfang);
      if (ende == std::string::npos) ende = roh.size();
      p.argumente.push_back(roh.substr(anfang, ende - anfang));
      anfang = ende + 1;
    }
    // Chromium's child processes rewrite their title into one string joined
    // by blanks; their options are taken apart again where an option begins.
    if (p.argumente.size() == 1) {
      std::string ganz = p.argumente.front();
      p.argumente.clear();
      std::size_t a = 0;
      while (true) {
        // Cutting only in front of " --" keeps blanks inside a value: "x --user-data-dir=/d/my
        // data/fenster --type=renderer" gives three parts with the path whole. Starting again at b
        // + 1 drops the blank and keeps the dashes. A command that has just one argument and no "
        // --" comes out unchanged.
        auto b = ganz.find(" --", a);
        p.argumente.push_back(ganz.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos) break;
        a = b + 1;
      }
    }
    liste.push_back(std::move(p));
  }
  ::closedir(d);
  return liste;
}

std::vector<Prozess> prozesse(const fs::path& datenordner, const std::optional<std::vector<Prozess>>& liste) {
  const auto ordner = profil(datenordner);
  std::vector<Prozess> eigene;
  // A list passed in replaces the system's even when it is empty.
  for (auto& p : liste ? *liste : alle_prozesse())
    if (gehoert_dazu(p, ordner)) eigene.push_back(p);
  return eigene;
}

bool laeuft(const fs::path& datenordner, const std::optional<std::vector<Prozess>>& liste) {
  for (const auto& p : prozesse(datenordner, liste)) {
    // Both marks are collected per process, as they may stand in any order. The main process and
    // helpers match the profile too but carry no renderer type, so they alone do not count as a
    // window.
    bool renderer = false, erweiterung = false;
    for (const auto& a : p.argumente) {
      if (a == "--type=renderer") renderer = true;
      if (beginnt(a, "--extension-process")) erweiterung = true;
    }
    if (renderer && !erweiterung) return true;
  }
  return false;
}

bool lebt(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled. Zero and
  // negative numbers are refused first, because kill would address process groups with them.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string inhalt;
  // kill has just succeeded, so a status that cannot be read still counts as running.
  if (!std::getline(f, inhalt)) return true;
  // The line reads "pid (name) state ...", and the name may itself contain a parenthesis, so the
  // last one is searched. In "812 (a) b) Z 1" the state is two characters after it: Z, a zombie.
  // Without this test an ended child that was not yet reaped would keep schliesse waiting until
  // its deadline.
  auto klammer = inhalt.rfind(')');
  if (klammer != std::string::npos && klammer + 2 < inhalt.size()) return inhalt[klammer + 2] != 'Z';
  return true;
}

int schliesse(const fs::path& datenordner, double warten) {
  auto gefunden = prozesse(datenordner);
  if (gefunden.empty()) return 0;
  std::vector<pid_t> offen;
  for (const auto& p : gefunden) {
    ::kill(p.pid, SIGTERM);
    offen.push_back(p.pid);
  }
  // The steady clock keeps the wait independent of changes to the system time.
  auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(warten);
  while (!offen.empty()) {
    offen.erase(std::remove_if(offen.begin(), offen.end(), [](pid_t p) { return !lebt(p); }), offen.end());
    // The deadline is tested after the sweep, so even a wait of 0 gives one check before the rest
    // is killed.
    if (offen.empty() || std::chrono::steady_clock::now() >= ende) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (pid_t p : offen) ::kill(p, SIGKILL);
  log()->info("Fenster geschlossen ({} Prozesse)", gefunden.size());
  // This counts the processes found at the start, whether they ended by themselves or were killed.
  return static_cast<int>(gefunden.size());
}

std::optional<std::string> zertifikat_pin(const fs::path& datenordner) {
  auto pem = netz::tls_paare(datenordner).first;
  FILE* f = std::fopen(pem.c_str(), "rb");
  if (!f) return std::nullopt;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return std::nullopt;
  unsigned char* der = nullptr;
  // With a null der pointer OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free below. A result of zero or less means the encoding failed.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  X509_free(x);
  if (n <= 0) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Only the public-key info is hashed, not the whole certificate, so a certificate renewed with
  // the same key keeps its pin.
  SHA256(der, static_cast<std::size_t>(n), digest);
  OPENSSL_free(der);
  return util::base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool oeffne(const std::string& adresse, const fs::path& datenordner, bool ersetzen) {
  std::optional<std::string> browser;
  if (!abgeschaltet()) browser = chromium();
  if (browser) {
    if (laeuft(datenordner)) {
      // Without ersetzen the open window is left as it is; the new address is not passed on to it.
      if (!ersetzen) {
        log()->info("Fenster ist schon offen (Renderer da), kein zweites");
        return true;
      }
      log()->info("Fenster zeigt auf eine alte Adresse, es wird neu geöffnet");
      schliesse(datenordner);
    }
    // Processes can hold the profile without showing a window. They have to go first, because
    // Chromium hands a new start to an instance already running on the same profile, and the new
    // options would then not take effect.
    if (!prozesse(datenordner).empty()) {
      log()->warn("Verwaiste Fensterprozesse ohne Fenster, sie werden geschlossen");
      schliesse(datenordner);
    }
    try {
      fs::create_directories(profil(datenordner));
      std::optional<std::string> pin;
      // If the certificate cannot be read there is no pin, and the window is started without the
      // two certificate options.
      if (beginnt(adresse, "https://")) pin = zertifikat_pin(datenordner);
      prozess::Optionen o{std::nullopt, prozess::Ausgabe::verwerfen, prozess::Ausgabe::verwerfen, std::nullopt};
      o.neue_sitzung = true;
      // The placement is read only here, after older processes were closed, so bounds they saved
      // on the way out are included.
      prozess::starten(befehl(*browser, adresse, profil(datenordner), pin, platz(profil(datenordner), adresse)), o);
      log()->info("Fenster geöffnet: {}", fs::path(*browser).filename().string());
      return true;
    } catch (const std::exception& e) {
      log()->warn("Fenster ließ sich nicht öffnen ({}), der Browser übernimmt", e.what());
    }
  }
  // The outcome is not passed on: false tells the caller only that no app window was opened, even
  // if xdg-open is missing.
  default_browser(adresse);
  return false;
}

}  // namespace fendrel::fenster
