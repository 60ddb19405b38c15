/*
 * Files documents under paths made of a hash prefix and a cleaned name, and finds them again from
 * the stored path. The storing functions build the target with ziel, return early when it exists,
 * and otherwise fill a temporary file in the same folder that veroeffentlichen then gives its
 * final name. Temporary names carry the process id, by which verwaiste_kopien_entfernen recognises
 * leftovers of other runs. Failures to write into the store are thrown as SchreibFehler, a source
 * that cannot be read as plain StoreError.
 */
#include "fendrel/core/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::store {

namespace fs = std::filesystem;

namespace {

// Byte offsets of the code points of a UTF-8 text. File names on POSIX are
// bytes: stray bytes count as one character each and are kept as they are,
// so a shortened name is still a prefix of the original.
std::vector<std::size_t> zeichen_grenzen(std::string_view s) {
  // A byte of the form 10xxxxxx continues a character and opens no new one, unless the text begins
  // with it. The bytes 61 C3 A4 62 ("aäb") give the offsets 0, 1 and 3.
  std::vector<std::size_t> grenzen;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 || grenzen.empty()) grenzen.push_back(i);
  return grenzen;
}

// g[n] is where the character after the first n begins, so the cut splits none: "aäb" with n = 2
// is cut at offset 3 and leaves "aä".
std::string erste_zeichen(std::string_view s, std::size_t n) {
  auto g = zeichen_grenzen(s);
  if (g.size() <= n) return std::string(s);
  return std::string(s.substr(0, g[n]));
}

// Takes an unsigned char on purpose: as a signed char the bytes of a non-ASCII character would be
// negative, fall under 32 and be replaced.
bool unsicher(unsigned char c) {
  if (c < 32) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
    case '\'':
    case '`':
    case '$':
    case ';':
    case '&':
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The process id keeps processes apart, the counter the calls within one. pid_von parses this
// form, so the two must change together.
std::string temp_name(const fs::path& target) {
  static std::atomic<unsigned> zaehler{0};
  return target.filename().string() + "." + std::to_string(::getpid()) + "-" +
         std::to_string(zaehler++) + ".tmp";
}

// Only the first eight digits are checked and used. They are lowered so that the same hash in
// either case leads to the same file.
std::string pruef_hash(std::string_view sha256) {
  if (sha256.size() < 8) throw StoreError("Ungültige SHA-256: zu kurz");
  std::string kopf(sha256.substr(0, 8));
  for (char& c : kopf) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      throw StoreError("Ungültige SHA-256: keine Hexadezimalziffern");
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return kopf;
}

struct Ziel {
  fs::path absolut;
  std::string relativ;
};

// Creates the folder as a side effect, so callers can write at once. Folder "Bank/2024", a hash
// starting 9F86D081 and the name "a:b.pdf" give dokumente/Bank/2024/9f86d081_a_b.pdf.
Ziel ziel(const fs::path& data_dir, std::string_view sha256, std::string_view file_name,
          std::string_view folder) {
  fs::path rel = fs::path(STORE_FOLDER) / safe_folder(folder);
  std::error_code ec;
  fs::create_directories(data_dir / rel, ec);
  if (ec)
    throw StoreError("Ablageordner nicht anlegbar: " + (data_dir / rel).string() + ": " +
                     ec.message());
  rel /= pruef_hash(sha256) + "_" + safe_name(file_name);
  return {data_dir / rel, rel.generic_string()};
}


}  // namespace

std::string file_sha256(const fs::path& path) {
  try {
    return util::sha256_file_hex(path);
  } catch (const std::exception& e) {
    throw StoreError(e.what());
  }
}

// Each unsafe byte is replaced by one underscore before the length is measured. A longer name
// loses the end of its stem: 130 letters and ".pdf" become 120 - 1 - 3 = 116 letters and ".pdf".
std::string safe_name(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) s += unsicher(static_cast<unsigned char>(c)) ? '_' : c;
  auto grenzen = zeichen_grenzen(s);
  if (grenzen.size() <= MAX_NAME) return s;
  std::size_t punkt = s.rfind('.');
  if (punkt != std::string::npos) {
    std::string_view ext = std::string_view(s).substr(punkt + 1);
    // An ending that is not valid UTF-8 is treated as empty. Such an ending, one over eight
    // characters or one with other signs than letters and digits is not kept specially, and the
    // name is simply cut at MAX_NAME.
    std::u32string ext32 = util::is_valid_utf8(ext) ? util::to_u32(ext) : std::u32string();
    bool kurz = !ext32.empty() && ext32.size() <= 8 &&
                std::all_of(ext32.begin(), ext32.end(), util::is_alnum);
    if (kurz) {
      std::string stamm =
          erste_zeichen(std::string_view(s).substr(0, punkt), MAX_NAME - 1 - ext32.size());
      return stamm + "." + std::string(ext);
    }
  }
  return erste_zeichen(s, MAX_NAME);
}

// For example " Bank //../2024" becomes Bank/_/2024. A leading slash only yields an empty part, so
// the result stays relative; an empty text gives an empty path, which puts the file directly into
// the store folder.
fs::path safe_folder(std::string_view folder) {
  fs::path out;
  std::size_t pos = 0;
  while (pos <= folder.size()) {
    std::size_t slash = folder.find('/', pos);
    std::string_view teil = trim(
        folder.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    // After the last part the position moves past the end, which stops the loop; with size()
    // itself the condition would still hold.
    pos = slash == std::string_view::npos ? folder.size() + 1 : slash + 1;
    if (teil.empty()) continue;
    std::string sicher = safe_name(teil);
    if (sicher.find_first_not_of('.') == std::string::npos) sicher = "_";
    out /= sicher;
  }
  return out;
}

namespace {
bool kopieren(const Ziel& z, const fs::path& source);

// Puts the finished temporary file under its final name unless a file is
// there already (another arrival of the same content won): true when this
// call published it. Never replaces, so the caller knows whether the file is
// its own to take back.
bool veroeffentlichen(const fs::path& tmp, const fs::path& ziel) {
  // link refuses an existing target, so testing and publishing are one step. Removing the
  // temporary name afterwards leaves the contents under the final one.
  if (::link(tmp.c_str(), ziel.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  int n = errno;
  if (n == EEXIST) {
    ::unlink(tmp.c_str());
    return false;
  }
  // A file system without hard links: the rename that refuses to replace.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, ziel.c_str(), RENAME_NOREPLACE) == 0) return true;
  n = errno;
  if (n == EEXIST) {
    ::unlink(tmp.c_str());
    return false;
  }
  std::error_code ec;
  if (fs::exists(ziel, ec)) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), ziel.c_str()) == 0) return true;
  // Saved before unlink, which may overwrite errno.
  n = errno;
  ::unlink(tmp.c_str());
  throw SchreibFehler(n, std::string("Datei nicht abgelegt: ") + std::strerror(n));
}
}  // namespace


// The hash is taken as given and not compared with the source. When the target exists the source
// is not even opened.
std::string store_document(const fs::path& data_dir, const fs::path& source,
                           std::string_view sha256, std::string_view folder) {
  Ziel z = ziel(data_dir, sha256, source.filename().string(), folder);
  std::error_code ec;
  if (fs::exists(z.absolut, ec)) return z.relativ;
  kopieren(z, source);
  return z.relativ;
}

Gespeichert store_file_as(const fs::path& data_dir, const fs::path& source, std::string_view file_name,
                          std::string_view sha256, std::string_view folder) {
  Ziel z = ziel(data_dir, sha256, file_name, folder);
  std::error_code ec;
  if (fs::exists(z.absolut, ec)) return {z.relativ, std::string(sha256), false};
  // Can be false even after a copy was made, when another writer published the same target
  // meanwhile; the stored path is valid either way.
  bool neu = kopieren(z, source);
  return {z.relativ, std::string(sha256), neu};
}

namespace {
bool kopieren(const Ziel& z, const fs::path& source) {
  std::error_code ec;
  // Placed in the target's own folder because link and rename work only within one file system.
  fs::path tmp = z.absolut.parent_path() / temp_name(z.absolut);
  // Copied by hand so that a failure of reading the source (a cloud file not
  // at hand) is told apart from a failure of writing our store (a full disk).
  int ein = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (ein < 0)
    throw StoreError(std::string("Datei nicht abgelegt: ") + source.filename().string() + ": " + std::strerror(errno));
  int aus = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (aus < 0) {
    int n = errno;
    ::close(ein);
    throw SchreibFehler(n, std::string("Datei nicht abgelegt: ") + std::strerror(n));
  }
  // The error number is passed by value, so closing and unlinking cannot change it before it is
  // reported. This always throws, hence no return after the calls below; the flag selects which
  // side is blamed.
  auto aufgeben = [&](int n, bool schreiben) {
    ::close(ein);
    ::close(aus);
    ::unlink(tmp.c_str());
    std::string text = std::string("Datei nicht abgelegt: ") + std::strerror(n);
    if (schreiben) throw SchreibFehler(n, text);
    throw StoreError(text);
  };
  std::vector<char> puffer(1 << 20);
  for (;;) {
    ssize_t r = ::read(ein, puffer.data(), puffer.size());
    // A signal interrupted the call before any data was moved; this is no failure, so it is tried
    // again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) aufgeben(errno, false);
    if (r == 0) break;
    // write may take fewer bytes than offered: of 1000 bytes it may accept 600, and the next round
    // then offers the remaining 400 from offset 600.
    for (ssize_t weg = 0; weg < r;) {
      ssize_t w = ::write(aus, puffer.data() + weg, static_cast<size_t>(r - weg));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) aufgeben(errno, true);
      weg += w;
    }
  }
  // Forced to disk before publishing, so that a crash does not leave the final name on contents
  // that were never written.
  if (::fsync(aus) != 0) aufgeben(errno, true);
  ::close(ein);
  // close can still report a late write error. aufgeben is not used here because it would close
  // both descriptors a second time.
  if (::close(aus) != 0) {
    int n = errno;
    ::unlink(tmp.c_str());
    throw SchreibFehler(n, std::string("Datei nicht abgelegt: ") + std::strerror(n));
  }
  // Done on the temporary file, so the document appears under its final name with time and mode
  // already set. A source with mode 0644 is stored as 0600, one with 0444 as 0400.
  try {
    // keep modification time and mode, like a copy that preserves metadata
    fs::last_write_time(tmp, fs::last_write_time(source));
    // the owner's bits only: the store is no one else's to read
    fs::permissions(tmp, fs::status(source).permissions() & fs::perms::owner_all, fs::perm_options::replace);
  } catch (const fs::filesystem_error& e) {
    fs::remove(tmp, ec);
    throw SchreibFehler(e.code().value(), std::string("Datei nicht abgelegt: ") + e.what());
  }
  return veroeffentlichen(tmp, z.absolut);
}
}  // namespace

Gespeichert store_bytes(const fs::path& data_dir, std::string_view bytes,
                        std::string_view file_name, std::optional<std::string> sha256,
                        std::string_view folder) {
  // A missing or empty hash is computed from the bytes; a given one is used unchecked.
  std::string hash = sha256 && !sha256->empty() ? *sha256 : util::sha256_hex(bytes);
  Ziel z = ziel(data_dir, hash, file_name, folder);
  std::error_code ec;
  bool neu = false;
  if (!fs::exists(z.absolut, ec)) {
    // Written under a temporary name first, so that veroeffentlichen decides whether this call
    // created the document, just as for copied files.
    const fs::path tmp = z.absolut.parent_path() / temp_name(z.absolut);
    try {
      util::write_atomic(tmp, bytes, util::OwnerOnly::yes);
    } catch (const util::FileError& e) {
      throw SchreibFehler(errno, std::string("Datei nicht abgelegt: ") + e.what());
    } catch (const std::exception& e) {
      throw StoreError(std::string("Datei nicht abgelegt: ") + e.what());
    }
    neu = veroeffentlichen(tmp, z.absolut);
  }
  return {z.relativ, hash, neu};
}

fs::path resolve_stored(const fs::path& data_dir, std::string_view stored_path) {
  fs::path p{std::string(stored_path)};
  if (p.is_absolute()) return p;
  // Normalising folds inner steps, so any ".." that still leads out stands at the front and the
  // first part is enough to test: "dokumente/a/../b.pdf" becomes "dokumente/b.pdf", while
  // "dokumente/../../x" becomes "../x" and is refused. Symbolic links are not followed here.
  fs::path rel = p.lexically_normal();
  if (!rel.empty() && *rel.begin() == "..")
    throw StoreError("Gespeicherter Pfad führt aus dem Datenordner: " + std::string(stored_path));
  return data_dir / rel;
}

namespace {
bool ziffern(std::string_view s, bool hex = false) {
  // Nine digits at most keep std::stol in range even where long has 32 bits. The hex part is never
  // converted and needs no limit.
  if (s.empty() || (!hex && s.size() > 9)) return false;
  return std::all_of(s.begin(), s.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}
// The pid in one of our temporary names, or -1.
long pid_von(std::string_view name) {
  // "<name>.<pid>-<n>.tmp"
  if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
    // From "x.pdf.4711-3.tmp" the body is "x.pdf.4711-3"; the part after its last dot is "4711-3",
    // which gives 4711. A dot at the very start is refused because no name would precede it.
    auto rumpf = name.substr(0, name.size() - 4);
    auto punkt = rumpf.rfind('.');
    if (punkt != std::string_view::npos && punkt > 0) {
      auto teil = rumpf.substr(punkt + 1);
      auto strich = teil.find('-');
      if (strich != std::string_view::npos && ziffern(teil.substr(0, strich)) && ziffern(teil.substr(strich + 1)))
        return std::stol(std::string(teil.substr(0, strich)));
    }
  }
  // "<name>.tmp-<pid>-<n>-<hex>"
  auto tmp = name.rfind(".tmp-");
  if (tmp != std::string_view::npos && tmp > 0) {
    // Skips the five characters of ".tmp-": "x.json.tmp-4711-3-9af0" leaves "4711-3-9af0", whose
    // three parts must all pass before 4711 is returned.
    auto teil = name.substr(tmp + 5);
    auto a = teil.find('-');
    auto b = a == std::string_view::npos ? a : teil.find('-', a + 1);
    if (b != std::string_view::npos && ziffern(teil.substr(0, a)) && ziffern(teil.substr(a + 1, b - a - 1)) &&
        ziffern(teil.substr(b + 1), true))
      return std::stol(std::string(teil.substr(0, a)));
  }
  return -1;
}
}  // namespace

bool ist_eigene_temporaere(std::string_view file_name) { return pid_von(file_name) >= 0; }

int verwaiste_kopien_entfernen(const fs::path& data_dir, fs::file_time_type vor) {
  int entfernt = 0;
  const fs::path wurzel = data_dir / STORE_FOLDER;
  std::error_code ec;
  if (!fs::is_directory(wurzel, ec)) return 0;
  // An error while walking ends the loop without an exception, and the count so far is returned.
  for (auto it = fs::recursive_directory_iterator(wurzel, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // is_regular_file follows symbolic links, so links have to be excluded separately.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    const auto name = it->path().filename().string();
    const long pid = pid_von(name);
    // Files with this process's id are left alone, as another thread may be writing them right
    // now.
    if (pid < 0 || pid == static_cast<long>(::getpid())) continue;
    auto zeit = it->last_write_time(e2);
    // The time limit spares fresh copies of other running processes. A file whose time cannot be
    // read is kept.
    if (e2 || zeit >= vor) continue;
    if (fs::remove(it->path(), e2)) ++entfernt;
  }
  return entfernt;
}

bool ist_ausserhalb(const fs::path& data_dir, std::string_view stored_path) {
  try {
    // weakly_canonical follows links in the part of the path that exists and accepts a missing
    // rest, so a file that is already gone can still be judged.
    fs::path datei = fs::weakly_canonical(resolve_stored(data_dir, stored_path));
    fs::path ordner = fs::weakly_canonical(data_dir);
    fs::path rel = datei.lexically_relative(ordner);
    // With the data folder /d, the file /d/dokumente/a gives "dokumente/a" and is inside, while
    // /e/a gives "../e/a" and is outside. The data folder itself gives "." and counts as outside
    // too.
    return rel.empty() || *rel.begin() == ".." || rel == ".";
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace fendrel::store
