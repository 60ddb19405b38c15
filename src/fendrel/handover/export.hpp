#pragma once
// The document export for the accountant: one period's processed business
// documents in one ZIP file, optionally AES-256 encrypted, opened again and
// checked after writing. It also says which documents of the period stay out
// and why, so that a package is never incomplete without anybody noticing.
// (The namespace is not "export": that word is taken by the language.)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::belegexport {

// A refusal or a failed check, one readable (untranslated) sentence.
class ExportError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};
// The period holds no document to pack: nothing was found, nothing failed.
class KeineBelege : public ExportError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
  using ExportError::ExportError;
};

inline constexpr const char* LIESMICH_NAME = "LIESMICH.txt";
inline constexpr const char* MAPPING_NAME = "zuordnung.csv";

struct Zeile {
  std::int64_t id = 0;
  std::string file_name;
  std::string stored_path;
  std::string document_type;
  std::string document_date;
  std::string invoice_number;
  std::string supplier;
  std::optional<std::int64_t> gross_cents;
  std::string currency;
};

struct Ausgeschlossen {
  std::int64_t id = 0;
  std::string datei;
  std::string grund;  // untranslated catalogue text
};

struct ExportResult {
  std::filesystem::path path;
  int entries = 0;
  bool encrypted = false;
  bool neutral_names = false;
  std::optional<std::filesystem::path> readme;
  std::vector<std::pair<std::string, std::string>> mapping;  // name in the archive, original name
  std::vector<std::string> missing;
  std::vector<Ausgeschlossen> excluded;
  std::uintmax_t size_bytes = 0;
};

// The rows to export: processed business documents without duplicate or
// status marker, of the month (YYYY-MM) or of all time.
std::vector<Zeile> collect_documents(db::Connection& conn, const std::optional<std::string>& month);
// Identifiers of user-defined document types without financial effect;
// the bare prefix "EIGEN_" when there is none.
std::vector<std::string> eigene_ohne_finanzwirkung(db::Connection& conn);
// Business documents of the period (undated ones belong to every month)
// that are not processed, are duplicates or carry a status marker.
std::vector<Ausgeschlossen> collect_excluded(db::Connection& conn, const std::optional<std::string>& month);
// The reason of one document: status marker, then duplicate, then status.
std::string ausschlussgrund(const std::string& status_marker, bool duplikat, const std::string& status);

// Writes the archive into output/export of the data folder and checks it.
// Throws ExportError for a refusal or a failed check; a full disk and other
// file-system failures come as std::system_error.
ExportResult build_export(db::Connection& conn, const config::Settings& settings,
                          const std::optional<std::string>& month, const std::optional<std::string>& password,
                          bool neutral_names = false);

// "<stem>.zip", else "<stem>_2.zip", "<stem>_3.zip" ...: the first that does not exist.
std::filesystem::path freier_name(const std::filesystem::path& folder, const std::string& stem);
// Opens the archive again: every entry read whole (CRC), the first one read
// with the password. Throws ExportError.
void pruefe_archiv(const std::filesystem::path& archive, const std::string& first_entry,
                   const std::optional<std::string>& password);

}  // namespace fendrel::belegexport
