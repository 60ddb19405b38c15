#pragma once
// File kind (photo, screenshot, scan, PDF document, text document,
// spreadsheet, presentation, image) and the capture date, as far as the file
// itself says so: EXIF, a PDF's creation date read from its bytes, a date a
// device wrote into the file name. The modification time is never a capture
// date: it is the time of the copy.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::dateiart {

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

struct Art {
  std::string_view code, label, mehrzahl;
  std::vector<std::string_view> worte;
};
// In table order: foto, screenshot, scan, dokument, text, tabelle, praesentation, bild.
const std::vector<Art>& ARTEN();
std::optional<std::string> label(std::string_view code);
std::optional<std::string> mehrzahl(std::string_view code);

inline constexpr int FRUEHESTES_JAHR = 2000;
inline constexpr std::size_t PDF_GANZ_BIS = 4194304;
inline constexpr std::size_t PDF_RAND = 262144;

// Kind and date of one file. `ankunft` is the name the file arrived under
// (the stored name may already carry the invoice date); without it the
// stored name is used. `ocr_engine` tells a scan from a generated PDF.
Aufnahme lies(const fs::path& pfad, std::string_view ocr_engine = {}, std::string_view ankunft = {});

// The pieces, exposed for tests and the question code.
std::optional<std::string> exif_zeit(std::string_view wert);
std::optional<std::string> pdf_datum(const fs::path& pfad);
std::optional<std::string> datum_aus_name(std::string_view name);
std::optional<std::string> kamera_aus(std::string_view make, std::string_view model);

std::string benennung(const std::vector<std::string>& arten, std::int64_t anzahl = 2);
std::optional<std::string> art_aus_wort(std::string_view wort);
std::vector<std::string> arten_im_text(std::string_view text);

struct Nachtrag {
  std::int64_t geprueft = 0, gesetzt = 0, mit_datum = 0, aus_dateiname = 0, ohne_datei = 0;
  util::Json to_json() const;
};
using NachtragFortschritt = std::function<void(std::int64_t fertig, std::int64_t gesamt)>;

// Fills kind and date of existing documents (all of them, or only those
// without a kind), reading in worker processes when there are several.
Nachtrag nachtragen(db::Connection& conn, const config::Settings& settings, bool alle = false,
                    std::optional<int> arbeiter = std::nullopt, const NachtragFortschritt& fortschritt = {});

}  // namespace fendrel::dateiart
