#include "fendrel/core/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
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
  std::vector<std::size_t> grenzen;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 || grenzen.empty()) grenzen.push_back(i);
  return grenzen;
}

std::string erste_zeichen(std::string_view s, std::size_t n) {
  auto g = zeichen_grenzen(s);
  if (g.size() <= n) return std::string(s);
  return std::string(s.substr(0, g[n]));
}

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

std::string temp_name(const fs::path& target) {
  static std::atomic<unsigned> zaehler{0};
  return target.filename().string() + "." + std::to_string(::getpid()) + "-" +
         std::to_string(zaehler++) + ".tmp";
}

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

void fsync_datei(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::string file_sha256(const fs::path& path) {
  try {
    return util::sha256_file_hex(path);
  } catch (const std::exception& e) {
    throw StoreError(e.what());
  }
}

std::string safe_name(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) s += unsicher(static_cast<unsigned char>(c)) ? '_' : c;
  auto grenzen = zeichen_grenzen(s);
  if (grenzen.size() <= MAX_NAME) return s;
  std::size_t punkt = s.rfind('.');
  if (punkt != std::string::npos) {
    std::string_view ext = std::string_view(s).substr(punkt + 1);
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

fs::path safe_folder(std::string_view folder) {
  fs::path out;
  std::size_t pos = 0;
  while (pos <= folder.size()) {
    std::size_t slash = folder.find('/', pos);
    std::string_view teil = trim(
        folder.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    pos = slash == std::string_view::npos ? folder.size() + 1 : slash + 1;
    if (teil.empty()) continue;
    std::string sicher = safe_name(teil);
    if (sicher.find_first_not_of('.') == std::string::npos) sicher = "_";
    out /= sicher;
  }
  return out;
}

std::string store_document(const fs::path& data_dir, const fs::path& source,
                           std::string_view sha256, std::string_view folder) {
  Ziel z = ziel(data_dir, sha256, source.filename().string(), folder);
  std::error_code ec;
  if (fs::exists(z.absolut, ec)) return z.relativ;
  fs::path tmp = z.absolut.parent_path() / temp_name(z.absolut);
  try {
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing);
    // keep modification time and mode, like a copy that preserves metadata
    fs::last_write_time(tmp, fs::last_write_time(source));
    fs::permissions(tmp, fs::status(source).permissions(), fs::perm_options::replace);
    fsync_datei(tmp);
    fs::rename(tmp, z.absolut);
  } catch (const fs::filesystem_error& e) {
    fs::remove(tmp, ec);
    throw StoreError(std::string("Datei nicht abgelegt: ") + e.what());
  }
  return z.relativ;
}

Gespeichert store_bytes(const fs::path& data_dir, std::string_view bytes,
                        std::string_view file_name, std::optional<std::string> sha256,
                        std::string_view folder) {
  std::string hash = sha256 && !sha256->empty() ? *sha256 : util::sha256_hex(bytes);
  Ziel z = ziel(data_dir, hash, file_name, folder);
  std::error_code ec;
  if (!fs::exists(z.absolut, ec)) {
    try {
      util::write_atomic(z.absolut, bytes);
    } catch (const std::exception& e) {
      throw StoreError(std::string("Datei nicht abgelegt: ") + e.what());
    }
  }
  return {z.relativ, hash};
}

fs::path resolve_stored(const fs::path& data_dir, std::string_view stored_path) {
  fs::path p{std::string(stored_path)};
  if (p.is_absolute()) return p;
  fs::path rel = p.lexically_normal();
  if (!rel.empty() && *rel.begin() == "..")
    throw StoreError("Gespeicherter Pfad führt aus dem Datenordner: " + std::string(stored_path));
  return data_dir / rel;
}

bool ist_ausserhalb(const fs::path& data_dir, std::string_view stored_path) {
  try {
    fs::path datei = fs::weakly_canonical(resolve_stored(data_dir, stored_path));
    fs::path ordner = fs::weakly_canonical(data_dir);
    fs::path rel = datei.lexically_relative(ordner);
    return rel.empty() || *rel.begin() == ".." || rel == ".";
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace fendrel::store
