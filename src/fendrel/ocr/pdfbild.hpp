#pragma once
// The reading module `fendrel_pdfbild`: poppler (pages, text, rendering),
// qpdf (embedded files) and exiv2 (EXIF) live in a shared library of our own
// beside the program, opened at the first PDF or EXIF read. Linked into the
// program they and the ~40 libraries behind them would be loaded and bound at
// every start, also of `--version`.
//
// Program and module meet in this header only: a table of functions over
// standard and our own plain types, fetched through one unmangled entry.
// Nothing of the three libraries crosses it. Errors of our own types are
// raised by the program: the module reports a load failure through the
// function it is handed and leaves standard exceptions to pass.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::ocr {

struct SeitenMass {
  double breite = 0;  // points, of the unrotated page
  double hoehe = 0;
  int drehung = 0;  // degrees clockwise, 0/90/180/270
};

struct TextStueck {
  std::string text;
  double x = 0, y = 0, b = 0, h = 0;  // fractions of the unrotated page, from its top-left corner
};
struct Textebene {
  int drehung = 0;
  std::vector<TextStueck> stuecke;
};

struct PdfAnhang {
  std::string name;                  // the file name of the attachment
  std::optional<std::string> daten;  // nothing when unreadable or larger than the bound
  bool zu_gross = false;             // unpacks to more than the bound
};

namespace pdfbild {

// Raises the program's load failure of a PDF from the library's error text;
// never returns.
using Ladefehler = void (*)(const std::filesystem::path& path, const std::string& engine_text);

// A rendered page: 8-bit blue, green, red, alpha per pixel, rows `zeilenbreite`
// bytes apart; valid only during the call that hands it over.
struct Seitenpixel {
  int breite = 0;
  int hoehe = 0;
  std::size_t zeilenbreite = 0;
  const unsigned char* daten = nullptr;
};
using Pixelempfang = void (*)(void* ziel, const Seitenpixel& pixel);

struct ExifSchluessel {
  std::uint16_t tag;
  const char* gruppe;  // "Image", "Photo", …
};
struct Exifwerte {
  std::optional<std::int64_t> breite, hoehe;  // pixel size as the container states it
  std::vector<std::string> texte;             // one per key asked, "" when absent
  std::optional<std::string> fehler;          // the library's text when reading failed
};

// Counted up with every change of the table; the program refuses a module
// that states another number.
inline constexpr int SCHNITTSTELLE = 3;

// What the finishing of a drawn PDF writes into it (see `fertigstellen`).
struct Fertigstellung {
  std::string pdf;  // the drawn file
  // With a profile: an /OutputIntents entry (GTS_PDFA1, sRGB) holding it.
  std::string icc_profil;
  std::string xmp;  // the XMP packet as the catalogue's /Metadata, when set
  std::string sprache;  // the catalogue's /Lang, when set
  // The info dictionary is replaced by exactly these entries (those set).
  std::string titel, autor, ersteller, hersteller, datum;  // datum as "D:YYYYMMDDHHmmSS+00'00'"
  // An attachment with its /AFRelationship, listed in the catalogue's /AF.
  std::string anhang_name, anhang_daten, anhang_typ, anhang_beschreibung, anhang_beziehung;
};

struct Funktionen {
  int schnittstelle = SCHNITTSTELLE;
  // PDF; the caller holds the PDF lock through each call.
  std::vector<std::string> (*seitentexte)(const std::filesystem::path& path);
  int (*seitenzahl)(const std::filesystem::path& path);
  // Renders one page at dpi/72 with the page's rotation and hands its pixels
  // to `empfang`; false when the page gave no image.
  bool (*darstellen)(const std::filesystem::path& path, int seite, int dpi, void* ziel, Pixelempfang empfang);
  SeitenMass (*seitenmass)(const std::filesystem::path& path, int seite);
  Textebene (*textebene)(const std::filesystem::path& path, int seite);
  std::vector<PdfAnhang> (*anhaenge)(const std::filesystem::path& path, std::size_t max_bytes);
  // EXIF; never throw.
  int (*exif_orientierung)(const std::filesystem::path& path);  // 1 (upright) when absent or unreadable
  Exifwerte (*exif)(const std::filesystem::path& path, const std::vector<ExifSchluessel>& schluessel);
  // Rewrites a PDF with the entries above and a document id computed from
  // its content, so the same input gives the same bytes; std::runtime_error
  // with qpdf's text when the PDF cannot be read.
  std::string (*fertigstellen)(const Fertigstellung& auftrag);
  // What one page unpacks to before anything is decoded for drawing (qpdf
  // only; needs no PDF lock): 0 within
  // the bounds (or not to tell: the renderer reports a broken file), 1 when
  // its images state more bytes than `bild_max`, 2 when its content streams
  // unpack to more than `inhalt_max` (counted only up to that bound).
  int (*seite_entpackt)(const std::filesystem::path& path, int seite, std::uint64_t inhalt_max,
                        std::uint64_t bild_max);
};

// The module's one exported symbol.
#define FENDREL_PDFBILD_EINSTIEG "fendrel_pdfbild_funktionen"
using Einstieg = const Funktionen* (*)(Ladefehler ladefehler);

// Program side: the module's functions, opened at the first call from the
// program's own folder (or the build tree). Throws EngineUnavailable naming
// the path when the module is missing or does not fit.
const Funktionen& funktionen();

}  // namespace pdfbild
}  // namespace fendrel::ocr
