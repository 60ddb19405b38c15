#pragma once
// The kind of a stored file (photo, screenshot, scan, PDF document, text
// document, spreadsheet, presentation, image) and its capture date, as far as
// the file itself says so: EXIF, a PDF's creation date read from its bytes, a
// date a device wrote into the file name. The modification time is never a
// capture date: it is the time of the copy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/util/json.hpp"

namespace fendrel::ocr::dateiart {

namespace fs = std::filesystem;

struct Aufnahme {
  std::string art;
  std::optional<std::string> aufgenommen;  // ISO date-time without zone
  std::optional<std::string> kamera;
  std::optional<std::int64_t> breite, hoehe;
  std::optional<std::string> quelle;  // "exif", "pdf", "dateiname"

  util::Json to_json() const;
  static Aufnahme from_json(const util::Json& j);
};

inline constexpr int FRUEHESTES_JAHR = 2000;
inline constexpr std::size_t PDF_GANZ_BIS = 4194304;
inline constexpr std::size_t PDF_RAND = 262144;

// Kind and date of one file. `ankunft` is the name the file arrived under
// (the stored name may already carry the invoice date); without it the
// stored name is used. `ocr_engine` tells a scan from a generated PDF.
Aufnahme lies(const fs::path& pfad, std::string_view ocr_engine = {}, std::string_view ankunft = {});

// What the first bytes of a file show it to be: "pdf", "png", "jpeg",
// "tiff", "heic", or "" for anything else. Only these kinds are shown in a
// browser; the name's ending alone never decides that.
std::string inhalt_art(std::string_view kopf);
// The same for the first bytes of a file on disk ("" when unreadable).
std::string inhalt_art_der_datei(const fs::path& pfad);
// The Content-Type of a kind from inhalt_art ("" for "").
std::string_view medientyp(std::string_view art);
// `name` with an ending that fits the kind `art`: kept when it already
// fits (".jpg" and ".jpeg" both fit "jpeg"), else an ending we do not know
// (".download", ".html") gives way to the kind's own, and a name without
// one gets it: "evil.html" becomes "evil.pdf", "rechnung.pdf.download"
// "rechnung.pdf", "scan_ohne_endung" "scan_ohne_endung.pdf". An empty `art`
// leaves the name as it is.
std::string name_fuer_art(std::string_view name, std::string_view art);

// The pieces, exposed for tests and the question code.
std::optional<std::string> exif_zeit(std::string_view wert);
std::optional<std::string> pdf_datum(const fs::path& pfad);
std::optional<std::string> datum_aus_name(std::string_view name);
std::optional<std::string> kamera_aus(std::string_view make, std::string_view model);

}  // namespace fendrel::ocr::dateiart
