#pragma once
// The document store. Originals are copied once into
//   <data>/dokumente/<folder>/<first 8 hex digits of the SHA-256>_<safe name>
// and never rewritten. Stored paths are relative to the data folder with "/"
// separators; an absolute stored path (database-only mode) names the user's
// own file. resolve_stored() is the one way from a stored path to a file.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fendrel/util/fehler.hpp"

namespace fendrel::store {

class StoreError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// Writing into our own store failed (full disk, I/O error): no fault of the
// source file, and the next file would fail the same way.
class SchreibFehler : public StoreError {
 public:
  SchreibFehler(int nummer, const std::string& text) : StoreError(text), nummer_(nummer) {}
  int nummer() const { return nummer_; }

 private:
  int nummer_;
};

inline constexpr std::string_view DEFAULT_INBOX = "_eingang";
inline constexpr std::string_view STORE_FOLDER = "dokumente";
inline constexpr std::size_t MAX_NAME = 120;  // characters (code points)

// Lower-case hex SHA-256 of the file, read in 1 MiB blocks.
std::string file_sha256(const std::filesystem::path& path);

// A file name without path separators, control and shell characters,
// at most MAX_NAME characters, keeping a short extension when shortening.
std::string safe_name(std::string_view name);

// The folder below dokumente/ for a "/"-separated folder text: blank parts
// dropped, each part trimmed and made safe; parts of only dots ("." / "..")
// become "_", so the result never leaves the store.
std::filesystem::path safe_folder(std::string_view folder);

// Copies the file into the store unless the target exists; returns the stored path.
std::string store_document(const std::filesystem::path& data_dir,
                           const std::filesystem::path& source, std::string_view sha256,
                           std::string_view folder = DEFAULT_INBOX);

struct Gespeichert {
  std::string stored_path;
  std::string sha256;
  bool neu = false;  // this call wrote the file (it was not there before)
};

// Stores bytes without a source file (mail attachments, uploads) under the
// same naming; the same hash and name give the path store_document gives.
Gespeichert store_bytes(const std::filesystem::path& data_dir, std::string_view bytes,
                        std::string_view file_name,
                        std::optional<std::string> sha256 = std::nullopt,
                        std::string_view folder = DEFAULT_INBOX);

// Copies a file received under another name (a streamed upload) into the
// store under `file_name`; the same hash and name give the path store_bytes gives.
Gespeichert store_file_as(const std::filesystem::path& data_dir, const std::filesystem::path& source,
                          std::string_view file_name, std::string_view sha256,
                          std::string_view folder = DEFAULT_INBOX);

// The file on disk. An absolute stored path is returned as it is; a relative
// one is joined to the data folder and must stay inside it ("../" that would
// leave it throws StoreError).
std::filesystem::path resolve_stored(const std::filesystem::path& data_dir,
                                     std::string_view stored_path);

// True when the resolved file (symbolic links followed) lies outside the
// resolved data folder, or when resolving fails: such a file belongs to the
// user and is never deleted or moved.
bool ist_ausserhalb(const std::filesystem::path& data_dir, std::string_view stored_path);

// Whether a file name is one of our own temporary copies: "<name>.<pid>-<n>.tmp"
// (store copies) or "<name>.tmp-<pid>-<n>-<hex>" (atomic writes).
bool ist_eigene_temporaere(std::string_view file_name);
// Removes our own temporary copies under the store folder that were last
// changed before `vor` and belong to no live write of this process (a run
// killed while copying leaves them). Returns how many went.
int verwaiste_kopien_entfernen(const std::filesystem::path& data_dir, std::filesystem::file_time_type vor);

}  // namespace fendrel::store
