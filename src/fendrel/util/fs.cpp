/*
 * Writes files by way of a temporary neighbour, reads them whole and tells their versions apart.
 * write_atomic() fills the temporary file, syncs it if asked and renames it over the target;
 * failures throw FileError with the system's message. dateistand() takes a snapshot of a file's
 * identity, size and times, which dateistand_haltbar() later compares with the current one.
 */
#include "fendrel/util/fs.hpp"
#include "fendrel/util/systemfehler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace fendrel::util {

namespace {

// The process id keeps processes apart and the counter keeps calls within one process apart. The
// random part helps against a leftover file from an earlier process with the same id, on which
// O_EXCL would fail.
std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream s;
  s << ".tmp-" << ::getpid() << "-" << counter++ << "-" << std::hex << (rng() & 0xffffff);
  return s.str();
}

// Reads errno, so callers save it before their clean-up calls and restore it afterwards.
[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw FileError(what + " " + p.string() + ": " + systemfehler(errno));
}

// The rename itself reaches the disk only with the folder's entry.
void sync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // a folder that cannot be opened for reading keeps the file all the same
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view data, OwnerOnly owner_only, Dauerhaft dauerhaft) {
  fs::path tmp = path;
  // Extends the file name and keeps the folder, because rename() cannot cross file systems.
  tmp += temp_suffix();
  const mode_t mode = owner_only == OwnerOnly::yes ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create", tmp);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write() may take only part of the data, so the loop moves on by what was accepted. A call
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      fail("cannot write", tmp);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The mode given to open() is reduced by the umask; this sets it exactly.
  if (owner_only == OwnerOnly::yes) ::fchmod(fd, 0600);
  const bool syncen = dauerhaft == Dauerhaft::ja;
  if ((syncen && ::fsync(fd) != 0) || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("cannot flush", tmp);
  }
  // With Dauerhaft::ja the contents are on disk by now. Renaming first could leave the target's
  // name on incomplete data after a power cut.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("cannot replace", path);
  }
  if (syncen) sync_folder(path);
}

std::optional<Dateistand> dateistand(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Dateistand d;
  d.geraet = static_cast<unsigned long long>(st.st_dev);
  d.inode = static_cast<unsigned long long>(st.st_ino);
  d.groesse = static_cast<long long>(st.st_size);
  d.geaendert_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  d.status_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return d;
}

// Take vorher before reading the file, so that a change during the read shows up as a difference.
// A missing file compares unequal and gives false, and so does a change time in the future, whose
// age is negative.
bool dateistand_haltbar(const fs::path& path, const Dateistand& vorher) {
  const auto jetzt = std::chrono::system_clock::now().time_since_epoch();
  return dateistand(path) == vorher && jetzt - std::chrono::nanoseconds(vorher.geaendert_ns) > std::chrono::seconds(2);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot read " + path.string());
  std::ostringstream s;
  // An empty file sets failbit on s, which is not checked, so the result is an empty string and no
  // error.
  s << in.rdbuf();
  if (in.bad()) throw FileError("cannot read " + path.string());
  return std::move(s).str();
}

std::optional<std::string> try_read_file(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

void restrict_to_owner(const fs::path& path) {
  std::error_code ec;
  // The error_code form does not throw; if the check fails, the path is treated as a file. Folders
  // get the execute bit because they cannot be entered without it.
  const bool dir = fs::is_directory(path, ec);
  ::chmod(path.c_str(), dir ? 0700 : 0600);
}

}  // namespace fendrel::util
