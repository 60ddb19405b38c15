#pragma once
// File helpers: atomic writes, whole-file reads, owner-only modes.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fendrel/util/fehler.hpp"

namespace fendrel::util {

namespace fs = std::filesystem;

class FileError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

enum class OwnerOnly { no, yes };
// Whether the file must survive a power cut once written. Files rebuilt from
// the database at any time (the sidecars) skip the two disk syncs.
enum class Dauerhaft { ja, nein };

// Writes a temporary file in the same folder, flushes it to disk and renames
// it over `path`; the target is never seen half written. With OwnerOnly::yes
// the file is created with mode 0600 before any byte is written.
void write_atomic(const fs::path& path, std::string_view data, OwnerOnly owner_only = OwnerOnly::no,
                  Dauerhaft dauerhaft = Dauerhaft::ja);
std::string read_file(const fs::path& path);                 // throws FileError
std::optional<std::string> try_read_file(const fs::path& path);  // nullopt when missing/unreadable
// What tells a file's version apart cheaply: a rename over it changes the
// inode, a write in place the size or the change time.
struct Dateistand {
  unsigned long long geraet = 0, inode = 0;
  long long groesse = 0, geaendert_ns = 0, status_ns = 0;
  bool operator==(const Dateistand&) const = default;
};
// nullopt when the file does not exist or cannot be examined.
std::optional<Dateistand> dateistand(const fs::path& path);
// Whether what was read from the file at version `vorher` may be kept until
// the version changes: the file is still at it and was last changed more than
// two seconds ago. A younger file may change again within the same clock tick
// and keep its size, and that change would go unseen.
bool dateistand_haltbar(const fs::path& path, const Dateistand& vorher);
// chmod 0600 for files, 0700 for folders; no-op where unsupported.
void restrict_to_owner(const fs::path& path);

}  // namespace fendrel::util
