/*
 * Sets up an Ollama of its own in the data folder and has the models loaded. einrichten starts one
 * background thread that does only what is missing: it downloads the archive, unpacks it, starts
 * the server and then follows the model download of erststart. Progress, errors and the stop
 * request travel through LAGE(), while the user's wish and the last error are kept in stand.json.
 * The order matters: the digest is checked before unpacking, every name before the first write,
 * and a folder takes its final name only when it is complete.
 */
#include "fendrel/maintenance/ausstattung.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/maintenance/erststart.hpp"
#include "fendrel/util/bibliothek.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"

#ifndef FENDREL_OLLAMA_SHA256_WIN
#define FENDREL_OLLAMA_SHA256_WIN ""
#endif
#ifndef FENDREL_OLLAMA_SHA256_MAC
#define FENDREL_OLLAMA_SHA256_MAC ""
#endif

namespace fendrel::ausstattung {
namespace {

// libarchive (with the ACL, LZ4 and XML libraries behind it) is opened when
// equipment is unpacked: linked, it would cost every start of the program.
#define FENDREL_ARCHIV_FUNKTIONEN(X) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_pathname) \
  X(archive_entry_perm) \
  X(archive_entry_set_gid) \
  X(archive_entry_set_hardlink) \
  X(archive_entry_set_pathname) \
  X(archive_entry_set_perm) \
  X(archive_entry_set_uid) \
  X(archive_entry_symlink) \
  X(archive_error_string) \
  X(archive_read_data_block) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open_filename) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_filter_none) \
  X(archive_read_support_format_gnutar) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_zip) \
  X(archive_write_close) \
  X(archive_write_data_block) \
  X(archive_write_disk_new) \
  X(archive_write_disk_set_options) \
  X(archive_write_finish_entry) \
  X(archive_write_free) \
  X(archive_write_header)

// Makes each listed function a member of Archivbibliothek under its own name. A libarchive
// function used below must therefore stand in the list above.
FENDREL_BIBLIOTHEK_TABELLE(Archivbibliothek, FENDREL_ARCHIV_FUNKTIONEN)

// The library's functions; AusstattungFehler when it is missing.
const Archivbibliothek& libarchive() {
  // The statics make this a single attempt per process, also when several threads arrive together.
  // The result stays in da, so after a failure each later call throws again without a new attempt.
  static util::Bibliothek bibliothek({"libarchive.so.13"});
  static Archivbibliothek b;
  static const bool da = b.laden(bibliothek);
  if (!da) throw AusstattungFehler("libarchive nicht verfügbar: " + bibliothek.fehler());
  return b;
}

using namespace std::chrono_literals;

auto log() { return logging_setup::get_logger("ausstattung"); }

#ifdef _WIN32
constexpr const char* PROGRAMM = "ollama.exe";
#else
constexpr const char* PROGRAMM = "ollama";
#endif

const char* const RELEASE_ADRESSE = "https://github.com/ollama/ollama/releases/download/";

std::string satz_kein_paket() {
  return i18n::gettext("Für dieses System liegt kein Ollama-Paket bereit.") + " " +
         i18n::gettext("Bitte installieren Sie Ollama von der Website des Ollama-Projekts.");
}

// Accepts lower-case digits only; lade_archiv lowers the expected digest before it asks.
bool ist_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// SHA-256 in pieces of STUECK; the stop request is honoured between pieces.
std::string sha256_stueckweise(const fs::path& datei) {
  std::ifstream in(datei, std::ios::binary);
  if (!in) throw AusstattungFehler("Datei nicht lesbar: " + datei.filename().string());
  util::Sha256 h;
  std::vector<char> puffer(STUECK);
  while (in) {
    in.read(puffer.data(), static_cast<std::streamsize>(puffer.size()));
    // The last read is usually short and puts the stream in a failed state, yet its bytes count.
    // Testing gcount instead of the stream keeps them: a file of STUECK + 5 bytes delivers 5 on
    // the second read.
    if (in.gcount() > 0) h.update(puffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return h.hex();
}

fs::path ordner(const fs::path& data_dir) { return data_dir / "ollama"; }

// Reads, merges and writes under one lock, so that concurrent changes do not overwrite each other.
// Keys missing from aenderung stay as they were; storing "fertig" keeps "gewuenscht".
void stand_setzen(const fs::path& data_dir, const util::Json& aenderung) {
  static std::mutex m;
  std::lock_guard lock(m);
  util::Json j = stand(data_dir);
  for (auto it = aenderung.begin(); it != aenderung.end(); ++it) j[it.key()] = it.value();
  fs::create_directories(ordner(data_dir));
  util::write_atomic(ordner(data_dir) / "stand.json", util::dumps(j, {.ensure_ascii = false, .indent = 2}) + "\n");
}

struct Adresse {
  std::string host;
  int port;
};

Adresse adresse(const config::Settings& settings) {
  std::string url = settings.llm.base_url();
  if (url.find("//") == std::string::npos) url = "http://" + url;
  std::string rest = url.substr(url.find("//") + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host = rest;
  int port = STANDARD_PORT;
  if (!rest.empty() && rest.front() == '[') {
    auto zu = rest.find(']');
    host = rest.substr(0, zu + 1);
    if (zu != std::string::npos && zu + 1 < rest.size() && rest[zu + 1] == ':') {
      try {
        port = std::stoi(rest.substr(zu + 2));
      } catch (...) {
      }
    }
  } else if (auto p = rest.rfind(':'); p != std::string::npos) {
    host = rest.substr(0, p);
    try {
      port = std::stoi(rest.substr(p + 1));
    } catch (...) {
    }
  }
  if (host.empty()) host = "127.0.0.1";
  return {host, port};
}

// Any exception, be it a refused connection or a timeout, counts as "no", so callers need no
// handler. Only status 200 counts as an answer.
bool antwortet(const config::Settings& settings, double sekunden) {
  try {
    std::string b = settings.llm.base_url();
    while (!b.empty() && b.back() == '/') b.pop_back();
    util::http::Anfrage a;
    a.url = b + "/api/tags";
    a.zeitlimit_sekunden = sekunden;
    a.max_antwort_bytes = 8 << 20;
    return util::http::senden(a).status == 200;
  } catch (...) {
    return false;
  }
}

// Member names: not empty, no leading slash or backslash, no ".." part, no ":" in the first part.
bool name_sicher(std::string name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // Backslashes count as separators as well, otherwise "a\..\b" would pass as one harmless part.
  std::replace(name.begin(), name.end(), '\\', '/');
  std::size_t start = 0;
  bool erster = true;
  while (start <= name.size()) {
    auto ende = name.find('/', start);
    std::string teil = name.substr(start, ende == std::string::npos ? std::string::npos : ende - start);
    if (teil == "..") return false;
    // Catches drive letters such as "C:tool", which have no leading slash.
    if (erster && teil.find(':') != std::string::npos) return false;
    erster = false;
    if (ende == std::string::npos) break;
    start = ende + 1;
  }
  return true;
}

// A symbolic link's target stays inside the folder when read from the link's place.
bool link_bleibt_innen(const std::string& name, const std::string& ziel) {
  if (ziel.empty() || ziel.front() == '/' || ziel.front() == '\\') return false;
  int tiefe = 0;
  std::string pfad = name;
  std::replace(pfad.begin(), pfad.end(), '\\', '/');
  // Depth of the folder holding the link.
  std::vector<std::string> teile;
  for (std::size_t s = 0; s <= pfad.size();) {
    auto e = pfad.find('/', s);
    std::string t = pfad.substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (!t.empty() && t != ".") teile.push_back(t);
    if (e == std::string::npos) break;
    s = e + 1;
  }
  // The last part is the link itself, hence the - 1. The link "lib/a/x" starts at depth 2: the
  // target "../../y" goes to 1, 0 and back to 1 and is accepted, while "../../../y" reaches -1 and
  // is refused. The test runs at every step, so a target that leaves the folder and returns is
  // refused too.
  tiefe = static_cast<int>(teile.size()) - 1;
  std::string z = ziel;
  std::replace(z.begin(), z.end(), '\\', '/');
  for (std::size_t s = 0; s <= z.size();) {
    auto e = z.find('/', s);
    std::string t = z.substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (t == "..") {
      if (--tiefe < 0) return false;
    } else if (!t.empty() && t != ".") {
      ++tiefe;
    }
    if (e == std::string::npos) break;
    s = e + 1;
  }
  return true;
}

struct LeserFrei {
  void operator()(archive* a) const { libarchive().archive_read_free(a); }
};
struct SchreiberFrei {
  void operator()(archive* a) const { libarchive().archive_write_free(a); }
};

// Enables zip and tar, plain or with gzip, and nothing else. The callers open the file themselves
// and turn a failure into Beschaedigt.
std::unique_ptr<archive, LeserFrei> oeffnen(const fs::path& datei) {
  std::unique_ptr<archive, LeserFrei> a(libarchive().archive_read_new());
  libarchive().archive_read_support_format_zip(a.get());
  libarchive().archive_read_support_format_tar(a.get());
  libarchive().archive_read_support_format_gnutar(a.get());
  libarchive().archive_read_support_filter_gzip(a.get());
  libarchive().archive_read_support_filter_none(a.get());
  return a;
}

// The reader's error: the archive is damaged.
struct Beschaedigt {
  // The type has no base class, so the handlers for std::exception do not catch it. It must not
  // get past entpacke, because an exception that leaves the background thread ends the program.
  std::string text;
};

std::string lesefehler(archive* a) {
  const char* t = libarchive().archive_error_string(a);
  return t ? t : "unbekannter Fehler";
}

// A pass of its own over all headers, so that a forbidden entry at the very end is found before
// anything is written.
void namen_pruefen(const fs::path& datei) {
  auto a = oeffnen(datei);
  if (libarchive().archive_read_open_filename(a.get(), datei.c_str(), 65536) != ARCHIVE_OK)
    throw Beschaedigt{lesefehler(a.get())};
  archive_entry* e = nullptr;
  int rc;
  // ARCHIVE_WARN still delivers a usable entry. The loop ends at the end of the archive or at an
  // error, and the check of rc behind it tells the two apart.
  while ((rc = libarchive().archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* n = libarchive().archive_entry_pathname(e);
    std::string name = n ? n : "";
    if (!name_sicher(name)) throw AusstattungFehler(i18n::gettext("Unerlaubter Pfad im Archiv: ") + name);
    // Only files, folders and symbolic links may pass; devices, pipes and the like have no place
    // in the package.
    auto typ = libarchive().archive_entry_filetype(e);
    if (typ != AE_IFREG && typ != AE_IFDIR && typ != AE_IFLNK)
      throw AusstattungFehler(i18n::gettext("Unerlaubter Pfad im Archiv: ") + name);
    if (typ == AE_IFLNK) {
      const char* z = libarchive().archive_entry_symlink(e);
      if (!link_bleibt_innen(name, z ? z : ""))
        throw AusstattungFehler(i18n::gettext("Unerlaubter Pfad im Archiv: ") + name);
    }
    // A hard link names its target from the archive's root, not from the link's own folder. The
    // rule for member names therefore applies, not the depth count for symbolic links.
    if (const char* h = libarchive().archive_entry_hardlink(e); h && !name_sicher(h))
      throw AusstattungFehler(i18n::gettext("Unerlaubter Pfad im Archiv: ") + name);
  }
  if (rc != ARCHIVE_EOF) throw Beschaedigt{lesefehler(a.get())};
}

void auspacken(const fs::path& datei, const fs::path& ziel) {
  // A reader runs through the archive only once, so unpacking needs a fresh one after
  // namen_pruefen.
  auto a = oeffnen(datei);
  if (libarchive().archive_read_open_filename(a.get(), datei.c_str(), 65536) != ARCHIVE_OK)
    throw Beschaedigt{lesefehler(a.get())};
  std::unique_ptr<archive, SchreiberFrei> w(libarchive().archive_write_disk_new());
  // Every name was checked before; the entries are written below `ziel`
  // (an absolute path), so only ".." and writing through links are guarded here.
  libarchive().archive_write_disk_set_options(
      w.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_PERM |
                   ARCHIVE_EXTRACT_TIME);
  archive_entry* e = nullptr;
  int rc;
  while ((rc = libarchive().archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    std::string name = libarchive().archive_entry_pathname(e);
    // The same replacement as in name_sicher, so that the path written is the path that was
    // checked.
    std::replace(name.begin(), name.end(), '\\', '/');
    libarchive().archive_entry_set_pathname(e, (ziel / name).c_str());
    if (const char* h = libarchive().archive_entry_hardlink(e)) {
      std::string hl = h;
      std::replace(hl.begin(), hl.end(), '\\', '/');
      libarchive().archive_entry_set_hardlink(e, (ziel / hl).c_str());
    }
    mode_t perm = libarchive().archive_entry_perm(e);
    // Removes setuid, setgid, sticky and the write rights of group and others, then makes sure the
    // owner has access. 04777 becomes 0755, a folder with 0555 becomes 0755 and a file with 0444
    // becomes 0644. Without owner rights, later entries could not be created inside a folder.
    perm &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH);
    if (libarchive().archive_entry_filetype(e) == AE_IFDIR) perm |= S_IRWXU;
    else perm |= S_IRUSR | S_IWUSR;
    libarchive().archive_entry_set_perm(e, perm);
    libarchive().archive_entry_set_uid(e, ::getuid());
    libarchive().archive_entry_set_gid(e, ::getgid());
    if (libarchive().archive_write_header(w.get(), e) != ARCHIVE_OK) throw AusstattungFehler(lesefehler(w.get()));
    const void* buf;
    size_t groesse;
    la_int64_t offset;
    int r;
    // Each block carries its offset, so gaps in sparse files are kept. A failed read means a
    // damaged archive, a failed write a problem on this machine; entpacke deletes the archive only
    // in the first case.
    while ((r = libarchive().archive_read_data_block(a.get(), &buf, &groesse, &offset)) == ARCHIVE_OK)
      if (libarchive().archive_write_data_block(w.get(), buf, groesse, offset) != ARCHIVE_OK)
        throw AusstattungFehler(lesefehler(w.get()));
    if (r != ARCHIVE_EOF) throw Beschaedigt{lesefehler(a.get())};
    if (libarchive().archive_write_finish_entry(w.get()) != ARCHIVE_OK) throw AusstattungFehler(lesefehler(w.get()));
  }
  if (rc != ARCHIVE_EOF) throw Beschaedigt{lesefehler(a.get())};
  // The disk writer puts off some folder rights and times until it is closed, because writing into
  // a folder would change them again.
  libarchive().archive_write_close(w.get());
}

// A program directly in the root wins, otherwise the one nearest to it: bin/ollama at depth 1
// comes before lib/x/ollama at depth 2. At equal depth the first one found stays, and the order of
// a directory listing is not fixed.
std::optional<fs::path> programm_finden(const fs::path& wurzel) {
  if (fs::is_regular_file(wurzel / PROGRAMM)) return wurzel / PROGRAMM;
  std::optional<fs::path> bestes;
  long tiefe_bestes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(wurzel, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != PROGRAMM || !it->is_regular_file()) continue;
    long tiefe = it.depth();
    if (!bestes || tiefe < tiefe_bestes) {
      bestes = it->path();
      tiefe_bestes = tiefe;
    }
  }
  return bestes;
}

// The process this program started.
std::mutex& prozess_sperre() {
  static std::mutex m;
  return m;
}
// To be touched only while prozess_sperre is held. Empty means that nothing was started or that
// beende_ollama has taken the process over.
std::optional<prozess::Prozess>& eigener_prozess() {
  static std::optional<prozess::Prozess> p;
  return p;
}

// Makes the test and the setting of laeuft in einrichten one step.
std::mutex& einricht_sperre() {
  static std::mutex m;
  return m;
}

// The counters go back to 0 with the phase, otherwise the new phase would begin with the bytes of
// the last one.
void setze_phase(std::string phase, std::string schritt) {
  LAGE().aendern([&](Lage::Werte& w) {
    w.wobei = std::move(phase);
    w.schritt = std::move(schritt);
    w.geladen = 0;
    w.gesamt = 0;
  });
}

// Runs in a detached thread and takes its arguments by value, since the caller may be long gone.
// Results and errors are visible only through LAGE() and stand.json.
void arbeiter(fs::path data_dir, config::Settings settings, std::optional<Archiv> archiv) {
  try {
    // A server that already answers is used as it is, whoever started it; download, unpacking and
    // start are then skipped. An unpacked version saves the download and is only started.
    if (!antwortet(settings, 3)) {
      if (!eigenes_ollama(data_dir)) {
        fs::path datei = lade_archiv(data_dir, archiv);
        entpacke(datei, fassungsordner(data_dir));
      }
      setze_phase("start", "Ollama wird gestartet");
      if (!starte_ollama(data_dir, settings))
        throw AusstattungFehler(i18n::gettext(
            "Ollama ist gestartet, antwortet aber nicht. Das Protokoll liegt unter logs/ollama.log im Datenordner."));
    }
    setze_phase("modelle", "Modelle werden geladen");
    erststart::starte_download(settings);  // while one runs, this run follows it
    while (true) {
      // The model download has a state of its own, so the stop request is passed on before this
      // run ends.
      if (LAGE().werte().angehalten) {
        erststart::LAGE().anhalten();
        throw Angehalten();
      }
      auto d = erststart::LAGE().werte();
      std::string schritt = util::strip_chars(d.wobei + ": " + d.schritt, ": ");
      LAGE().aendern([&](Lage::Werte& w) {
        w.schritt = schritt;
        w.geladen = d.geladen;
        w.gesamt = d.gesamt;
      });
      if (!d.laeuft) {
        // The stop flags come before the error, so a download that breaks off because of a stop is
        // shown as stopped and not as failed.
        if (LAGE().werte().angehalten || d.angehalten) throw Angehalten();
        if (!d.fehler.empty()) throw AusstattungFehler(d.fehler);
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
    LAGE().aendern([](Lage::Werte& w) {
      w.wobei = "fertig";
      w.schritt = "fertig";
      w.fertig = true;
    });
    stand_setzen(data_dir, {{"fertig", std::string(OLLAMA_FASSUNG)}, {"letzter_fehler", ""}});
  } catch (const Angehalten&) {
    LAGE().aendern([](Lage::Werte& w) {
      w.wobei = "angehalten";
      w.schritt = "angehalten";
    });
  } catch (const std::exception& e) {
    log()->warn("Einrichtung gescheitert: {}", e.what());
    LAGE().aendern([&](Lage::Werte& w) { w.fehler = e.what(); });
    // Writing the state can fail as well, for instance on a full disk, and an exception leaving
    // this thread would end the program.
    try {
      stand_setzen(data_dir, {{"letzter_fehler", e.what()}});
    } catch (const std::exception& e2) {
      log()->debug("stand.json nicht geschrieben: {}", e2.what());
    }
  }
  // Comes last on every path: whoever sees laeuft false finds the result in place, and only now
  // does einrichten accept a new run.
  LAGE().aendern([](Lage::Werte& w) { w.laeuft = false; });
}

}  // namespace

// On systems without a package the result is empty; unterstuetzt() is then false and lade_archiv
// throws with a sentence for the user.
std::optional<Archiv> archiv_fuer_plattform() {
  std::string name, sha;
#if defined(_WIN32)
  name = "ollama-windows-amd64.zip";
  sha = FENDREL_OLLAMA_SHA256_WIN;
#elif defined(__APPLE__)
  name = "ollama-darwin.tgz";
  sha = FENDREL_OLLAMA_SHA256_MAC;
#else
  return std::nullopt;
#endif
  return Archiv{name, sha, std::string(RELEASE_ADRESSE) + std::string(OLLAMA_FASSUNG) + "/" + name};
}

util::Json Lage::as_dict() const {
  auto j = fortschritt::Lage::as_dict();
  j["version"] = std::string(OLLAMA_FASSUNG);
  return j;
}

Lage& LAGE() {
  static Lage lage;
  return lage;
}

bool unterstuetzt() { return archiv_fuer_plattform().has_value(); }

// Case and surrounding blanks do not matter, so " Off " switches the setup off. An unset variable
// or any other value leaves it on.
bool abgeschaltet() {
  const char* v = std::getenv(UMSCHALTER);
  if (!v) return false;
  std::string s = util::strip(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s == "0" || s == "aus" || s == "off" || s == "nein";
}

fs::path fassungsordner(const fs::path& data_dir) { return ordner(data_dir) / std::string(OLLAMA_FASSUNG); }
fs::path modellordner(const fs::path& data_dir) { return ordner(data_dir) / "modelle"; }

// entpacke writes the marker before it renames the folder, so a marker stands for a complete
// unpacking. If its content is unreadable, the program is assumed directly in the folder. Either
// way the file must exist.
std::optional<fs::path> eigenes_ollama(const fs::path& data_dir) {
  fs::path fassung = fassungsordner(data_dir);
  auto marke = util::try_read_file(fassung / ".fertig");
  if (!marke) return std::nullopt;
  fs::path programm = fassung / PROGRAMM;
  try {
    auto j = util::loads(*marke);
    if (j.is_object() && j.contains("binaer") && j["binaer"].is_string()) {
      std::string rel = j["binaer"].get<std::string>();
      // The path comes from a file on disk, so it must pass the same rule as an archive name
      // before it is joined.
      if (name_sicher(rel)) programm = fassung / rel;
    }
  } catch (...) {
  }
  std::error_code ec;
  if (!fs::is_regular_file(programm, ec)) return std::nullopt;
  return programm;
}

std::uint64_t groesse(const fs::path& data_dir) {
  std::uint64_t summe = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ordner(data_dir), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ec2;
    // is_regular_file follows links, hence the second test; without it a linked file would be
    // counted twice. A separate error code keeps one unreadable file from ending the loop.
    if (it->is_regular_file(ec2) && !it->is_symlink(ec2)) {
      auto n = it->file_size(ec2);
      if (!ec2) summe += n;
    }
  }
  return summe;
}

// The size is taken first, since nothing is left to measure later, and the server is stopped
// before its files go. Models and stand.json lie in the same folder, so gewuenscht() reads true
// again afterwards.
std::uint64_t entfernen(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(ordner(data_dir), ec)) return 0;
  auto bytes = groesse(data_dir);
  beende_ollama();
  fs::remove_all(ordner(data_dir), ec);
  return bytes;
}

util::Json stand(const fs::path& data_dir) {
  try {
    auto j = util::loads(util::read_file(ordner(data_dir) / "stand.json"));
    if (j.is_object()) return j;
  } catch (...) {
  }
  return util::Json::object();
}

// Only a stored false turns the wish off; a missing file, a missing key or another type counts as
// wanted.
bool gewuenscht(const fs::path& data_dir) {
  auto j = stand(data_dir);
  auto it = j.find("gewuenscht");
  return it == j.end() || !it->is_boolean() || it->get<bool>();
}

void wuenschen(const fs::path& data_dir) { stand_setzen(data_dir, {{"gewuenscht", true}}); }

// The wish is stored first, so that automatisch stays quiet after a restart too. The flags then
// reach the running work: the archive download sees its flag at the next piece, the loop in
// arbeiter at its next turn.
void anhalten(const fs::path& data_dir) {
  stand_setzen(data_dir, {{"gewuenscht", false}});
  LAGE().aendern([](Lage::Werte& w) { w.angehalten = true; });
  erststart::LAGE().anhalten();
}

fs::path lade_archiv(const fs::path& data_dir, const std::optional<Archiv>& archiv) {
  if (!archiv || archiv->url.empty()) throw AusstattungFehler(satz_kein_paket());
  std::string erwartet = archiv->sha256;
  std::transform(erwartet.begin(), erwartet.end(), erwartet.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Without a pinned digest nothing can be checked, so nothing is fetched.
  if (!ist_hex64(erwartet)) throw AusstattungFehler(satz_kein_paket());
  fs::create_directories(ordner(data_dir));
  const fs::path fertig = ordner(data_dir) / archiv->name;
  const fs::path teil = ordner(data_dir) / (archiv->name + ".teil");
  const std::string satz_pruefsumme = i18n::gettext(
      "Die Prüfsumme des Ollama-Pakets stimmt nicht, die Datei wurde verworfen. Der nächste Versuch lädt sie neu.");
  std::error_code ec;
  // A complete archive from an earlier run is used again only after a fresh digest check; a file
  // that differs is deleted and loaded anew.
  if (fs::is_regular_file(fertig, ec)) {
    LAGE().aendern([](Lage::Werte& w) {
      w.wobei = "ollama";
      w.schritt = "Prüfsumme wird geprüft";
    });
    if (sha256_stueckweise(fertig) == erwartet) return fertig;
    fs::remove(fertig, ec);
  }
  // A partial file is continued: with 1000 bytes present the request asks for "bytes=1000-". If
  // the size cannot be read, the download starts at 0.
  std::uint64_t offset = fs::is_regular_file(teil, ec) ? fs::file_size(teil, ec) : 0;
  if (ec) offset = 0;
  LAGE().aendern([&](Lage::Werte& w) {
    w.wobei = "ollama";
    w.schritt = "Ollama wird geladen";
    w.geladen = static_cast<long long>(offset);
    w.gesamt = 0;
  });
  log()->info("Ollama {} wird geladen von {} ab Byte {}", OLLAMA_FASSUNG, archiv->url, offset);

  std::ofstream out;
  std::uint64_t gezaehlt = 0;
  bool zu_gross = false;
  bool gestoppt = false;
  long status = 0;
  util::http::Anfrage a;
  a.url = archiv->url;
  a.kopfzeilen = {"User-Agent: fendrel"};
  if (offset > 0) a.kopfzeilen.push_back("Range: bytes=" + std::to_string(offset) + "-");
  a.max_umleitungen = 10;
  a.zeitlimit_sekunden = 24 * 3600.0;
  a.verbindung_sekunden = 60;
  a.mindesttempo_bytes = 1;
  a.mindesttempo_sekunden = 60;
  a.kopf = [&](long s, long long laenge) {
    status = s;
    // On an error status the file is not opened, so the part already loaded survives for the next
    // attempt.
    if (s >= 400) return;
    // Only status 206 confirms that the server continues. With 200 it sends everything from the
    // start, so the file is truncated and counting begins at 0; appending would mix two copies.
    bool fortgesetzt = offset > 0 && s == 206;
    // The length covers only the rest: 4000 bytes after an offset of 1000 make 5000 in total. 0
    // stands for unknown.
    long long gesamt = laenge > 0 ? laenge + (fortgesetzt ? static_cast<long long>(offset) : 0) : 0;
    gezaehlt = fortgesetzt ? offset : 0;
    out.open(teil, fortgesetzt ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
    LAGE().aendern([&](Lage::Werte& w) {
      w.gesamt = gesamt;
      w.geladen = static_cast<long long>(gezaehlt);
    });
  };
  a.empfaenger = [&](std::string_view stueck) {
    // The body of an error page is swallowed rather than refused, so that the transfer ends
    // normally and the status can be reported below.
    if (status >= 400) return true;
    if (LAGE().werte().angehalten) {
      gestoppt = true;
      return false;
    }
    gezaehlt += stueck.size();
    // Tested before writing and including the resumed bytes, so the partial file does not grow
    // beyond MAX_BYTES.
    if (gezaehlt > MAX_BYTES) {
      zu_gross = true;
      return false;
    }
    out.write(stueck.data(), static_cast<std::streamsize>(stueck.size()));
    if (!out) return false;
    LAGE().aendern([&](Lage::Werte& w) { w.geladen = static_cast<long long>(gezaehlt); });
    return true;
  };
  try {
    auto antwort = util::http::senden(a);
    // Closing writes the last buffered bytes, so a full disk may show only here; the stream is
    // therefore tested after it.
    out.close();
    if (antwort.status >= 400) throw std::runtime_error("HTTP " + std::to_string(antwort.status));
    if (!out) throw std::runtime_error("Schreibfehler");
  } catch (const std::exception& e) {
    out.close();
    // The flags set by the receiver tell a stop and an oversized file from a network error. After
    // a stop or a broken connection the partial file stays for resuming, while an oversized one is
    // deleted.
    if (gestoppt) throw Angehalten();
    if (zu_gross) {
      fs::remove(teil, ec);
      throw AusstattungFehler(
          i18n::gettext("Die Datei ist größer, als das Ollama-Paket je sein dürfte, verworfen."));
    }
    throw AusstattungFehler(i18n::gettext("Der Download ist abgebrochen: ") + e.what());
  }
  LAGE().aendern([](Lage::Werte& w) { w.schritt = "Prüfsumme wird geprüft"; });
  // The digest covers the whole file, resumed part included. Without the deletion each later
  // attempt would continue the same wrong bytes.
  if (sha256_stueckweise(teil) != erwartet) {
    fs::remove(teil, ec);
    throw AusstattungFehler(satz_pruefsumme);
  }
  // The name without ".teil" is given only after the digest has matched.
  fs::rename(teil, fertig);
  return fertig;
}

fs::path entpacke(const fs::path& archiv, const fs::path& ziel) {
  // Unpacking goes into a sibling folder on the same file system, so a rename can put it in place.
  // A leftover of an interrupted run is removed first.
  const fs::path neu = ziel.string() + ".neu";
  std::error_code ec;
  fs::remove_all(neu, ec);
  fs::create_directories(neu);
  setze_phase("entpacken", "Ollama wird entpackt");
  try {
    namen_pruefen(archiv);
    auspacken(archiv, neu);
    auto programm = programm_finden(neu);
    if (!programm) throw AusstattungFehler(i18n::gettext("Im Archiv fehlt das Programm ollama."));
#ifndef _WIN32
    fs::permissions(*programm, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
#endif
    std::string rel = fs::relative(*programm, neu).generic_string();
    // The marker holds the path relative to the folder, so it remains valid after the rename.
    util::write_atomic(neu / ".fertig",
                       util::dumps(util::Json{{"version", std::string(OLLAMA_FASSUNG)}, {"binaer", rel}},
                                   {.ensure_ascii = false}) +
                           "\n");
    // A folder cannot be renamed onto one that is not empty, so the old one goes first, and only
    // when the new one is complete.
    fs::remove_all(ziel, ec);
    fs::rename(neu, ziel);
    fs::remove(archiv, ec);
    return ziel / rel;
  } catch (const Beschaedigt& b) {
    fs::remove_all(neu, ec);
    // A damaged archive is deleted so that the next attempt loads it again. After other errors,
    // such as a full disk, it stays and lade_archiv can use it once more.
    fs::remove(archiv, ec);
    throw AusstattungFehler(i18n::gettext("Das Archiv ließ sich nicht entpacken: ") + b.text);
  } catch (...) {
    fs::remove_all(neu, ec);
    throw;
  }
}

bool starte_ollama(const fs::path& data_dir, const config::Settings& settings, double warte_sekunden) {
  if (antwortet(settings, 3)) return true;
  auto programm = eigenes_ollama(data_dir);
  if (!programm) return false;
  {
    std::lock_guard lock(prozess_sperre());
    auto& p = eigener_prozess();
    // abfragen yields a status once the process has ended. A new one is started only if there is
    // none or the old one is gone; a second caller just waits for the server along with the first.
    if (!p || p->abfragen()) {
      auto ad = adresse(settings);
      fs::create_directories(modellordner(data_dir));
      fs::create_directories(data_dir / "logs");
      prozess::Optionen o;
      o.arbeitsordner = programm->parent_path();
      o.protokolldatei = data_dir / "logs" / "ollama.log";
      // Host and port come from the settings that antwortet also uses, and the models go below the
      // folder that entfernen deletes.
      o.umgebung = {"OLLAMA_HOST=" + ad.host + ":" + std::to_string(ad.port),
                    "OLLAMA_MODELS=" + modellordner(data_dir).string(), "OLLAMA_NO_CLOUD=1"};
      p.reset();
      p.emplace(prozess::starten({programm->string(), "serve"}, o));
      static std::once_flag einmal;
      // Registered once per process, so that restarts of the server do not pile up exit handlers.
      std::call_once(einmal, [] { std::atexit([] { beende_ollama(); }); });
      log()->info("Eigenes Ollama gestartet (PID {})", p->pid());
    }
  }
  auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(warte_sekunden);
  while (std::chrono::steady_clock::now() < ende) {
    if (antwortet(settings, 1)) return true;
    {
      std::lock_guard lock(prozess_sperre());
      auto& p = eigener_prozess();
      // Empty here means that beende_ollama took the process while this call was waiting, so it
      // gives up instead of using up its time.
      if (!p) return false;
      if (auto rc = p->abfragen()) {
        log()->warn("Eigenes Ollama hat sich beendet (Status {})", *rc);
        return false;
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

// Moves the process out under the lock and waits up to 8 seconds without it, so other callers are
// not held up. A second call finds nothing and returns at once.
void beende_ollama() {
  std::optional<prozess::Prozess> p;
  {
    std::lock_guard lock(prozess_sperre());
    if (eigener_prozess()) {
      p.emplace(std::move(*eigener_prozess()));
      eigener_prozess().reset();
    }
  }
  if (!p || p->abfragen()) return;
  p->beenden();
  try {
    p->warten(8s);
  } catch (const prozess::Zeitueberschreitung&) {
    // warten() killed it.
  } catch (const std::exception& e) {
    log()->debug("Eigenes Ollama: {}", e.what());
  }
}

std::vector<std::string> fehlt(const fs::path& data_dir, const config::Settings& settings) {
  std::vector<std::string> out;
  // Without a server the models cannot be queried, so they count as missing. An unpacked but
  // stopped Ollama therefore yields only "modelle", which is enough for automatisch to start a
  // run.
  if (!antwortet(settings, 3)) {
    if (!eigenes_ollama(data_dir)) out.push_back("ollama");
    out.push_back("modelle");
  } else if (!erststart::fehlende_modelle(settings).empty()) {
    out.push_back("modelle");
  }
  return out;
}

bool einrichten(const fs::path& data_dir, const config::Settings& settings, const std::optional<Archiv>& archiv) {
  {
    std::lock_guard lock(einricht_sperre());
    // Test and reset happen under one lock, so two calls cannot start two threads. The reset also
    // clears the error and the stop flag of the last run, and laeuft is already true when this
    // function returns.
    if (LAGE().werte().laeuft) return false;
    LAGE().aendern([](Lage::Werte& w) {
      w = Lage::Werte{};
      w.laeuft = true;
      w.schritt = "beginnt";
    });
  }
  // std::thread copies the arguments, so the run does not depend on the caller's objects. Nobody
  // joins it; its end shows in laeuft.
  std::thread(arbeiter, data_dir, settings, archiv).detach();
  return true;
}

bool automatisch(const fs::path& data_dir, const config::Settings& settings) {
  // The switch and the stored wish are asked first because they need no network, whereas fehlt may
  // wait for the server.
  if (abgeschaltet() || !gewuenscht(data_dir)) return false;
  try {
    if (fehlt(data_dir, settings).empty()) return false;
  } catch (const std::exception& e) {
    log()->debug("Ausstattung nicht geprüft: {}", e.what());
    return false;
  }
  return einrichten(data_dir, settings);
}

double arbeitsspeicher_gb() {
  long seiten = ::sysconf(_SC_PHYS_PAGES), groesse = ::sysconf(_SC_PAGE_SIZE);
  if (seiten <= 0 || groesse <= 0) return 0;
  // Decimal gigabytes, multiplied as double so that no long overflows: 4,194,304 pages of 4096
  // bytes give about 17.18. A result of 0 means unknown.
  return static_cast<double>(seiten) * static_cast<double>(groesse) / 1e9;
}

}  // namespace fendrel::ausstattung
