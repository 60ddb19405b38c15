/*
 * Opens image files for recognition as 8-bit pixels with an orientation, and tells picture sizes
 * without decoding. oeffnen first asks ist_heic: HEIC goes through libheif, loaded at run time,
 * everything else through bildcodec. Where the header gives a size, the pixel count is checked
 * before decoding. The orientation is only reported next to the pixels; turning them is left to a
 * separate call of aufrichten.
 */
#include "fendrel/ocr/bildlesen.hpp"

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "fendrel/ocr/bildcodec.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/pdfbild.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/bibliothek.hpp"

namespace fendrel::ocr {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("ocr.bildlesen");
  return l;
}
}  // namespace

namespace fs = std::filesystem;

namespace {

// A file shorter than n gives just the bytes it has, and one that cannot be opened gives an empty
// string, so callers check the size before indexing.
std::string kopf(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(n, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(n));
  buf.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return buf;
}

std::string klein(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// High byte first: 0x01 0x2C gives 256 + 44 = 300. The casts keep bytes from 0x80 up from being
// sign-extended; the caller makes sure that i + 1 lies inside the string.
unsigned be16(const std::string& b, std::size_t i) {
  return (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
}
unsigned long be32(const std::string& b, std::size_t i) {
  return (static_cast<unsigned long>(be16(b, i)) << 16) | be16(b, i + 2);
}

// The product is formed as long long because two int sides could overflow int. 25000 x 20000 (500
// million) is logged and let through, 30000 x 30000 (900 million) throws.
void groesse_pruefen(long long w, long long h, const fs::path& path) {
  const long long p = w * h;
  if (p > 2 * BILD_PIXELGRENZE)
    throw OcrError(path.filename().string() + ": Bild mit " + std::to_string(p) +
                   " Bildpunkten abgelehnt.");
  if (p > BILD_PIXELGRENZE)
    protokoll()->warn("{}: sehr großes Bild ({} Bildpunkte)", path.filename().string(), p);
}

int exif_orientierung(const fs::path& path) { return pdfbild::funktionen().exif_orientierung(path); }

cv::Mat auf_8bit(cv::Mat m) {
  if (m.depth() == CV_8U) return m;
  cv::Mat out;
  // 1/257 maps the 16-bit maximum 65535 to exactly 255. The remaining depths are taken as running
  // from 0 to 1, and convertTo saturates what falls outside.
  m.convertTo(out, CV_8U, m.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
  return out;
}

// libheif and the codecs behind it (HEVC, AV1) are opened when a HEIC image
// is first read: linked, they would cost every start of the program.
#define FENDREL_HEIF_FUNKTIONEN(X)                                                                    \
  X(heif_context_alloc) X(heif_context_free) X(heif_context_get_primary_image_handle)                \
  X(heif_context_read_from_file) X(heif_decode_image) X(heif_have_decoder_for_format)                 \
  X(heif_image_get_height) X(heif_image_get_plane_readonly) X(heif_image_get_width)                   \
  X(heif_image_handle_get_height) X(heif_image_handle_get_width) X(heif_image_handle_has_alpha_channel) \
  X(heif_image_handle_release) X(heif_image_release)

FENDREL_BIBLIOTHEK_TABELLE(Heif, FENDREL_HEIF_FUNKTIONEN)

// The library's functions, or nullptr when it (or one of them) is missing.
const Heif* heif() {
  static util::Bibliothek bibliothek({"libheif.so.1"});
  static Heif h;
  // Being static, this runs once: a missing library is logged a single time and later calls return
  // nullptr without another attempt.
  static const bool da = [] {
    const bool alle = h.laden(bibliothek);
    if (!alle) protokoll()->warn("libheif nicht verfügbar: {}", bibliothek.fehler());
    return alle;
  }();
  return da ? &h : nullptr;
}

// Holds the library's objects of one reading; `lib` is present.
struct HeifContext {
  explicit HeifContext(const Heif& l) : lib(l), ctx(l.heif_context_alloc()) {}
  const Heif& lib;
  heif_context* ctx;
  // Both start as null and are filled by library calls; the destructor releases what was obtained,
  // so a throw or early return at any step leaks nothing.
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  ~HeifContext() {
    if (img) lib.heif_image_release(img);
    if (handle) lib.heif_image_handle_release(handle);
    if (ctx) lib.heif_context_free(ctx);
  }
};

// Each step needs the one before: read the file, take the primary image's handle, check its size,
// decode, copy. Failures of the library throw NichtLesbar with a German message and a short code.
Bild heic_oeffnen(const fs::path& path) {
  const std::string defekt = "Das HEIC-Bild ist beschädigt oder wird vom System nicht unterstützt.";
  const Heif* lib = heif();
  if (!lib || !lib->heif_have_decoder_for_format(heif_compression_HEVC))
    throw NichtLesbar(
        "HEIC benötigt den Bilddecoder von macOS oder Windows. Bitte verwenden Sie JPEG oder PNG.",
        "heic_codec_fehlt");
  HeifContext h(*lib);
  if (!h.ctx) throw NichtLesbar(defekt, "datei_defekt");
  if (lib->heif_context_read_from_file(h.ctx, path.c_str(), nullptr).code != heif_error_Ok)
    throw NichtLesbar(defekt, "datei_defekt");
  if (lib->heif_context_get_primary_image_handle(h.ctx, &h.handle).code != heif_error_Ok)
    throw NichtLesbar(defekt, "datei_defekt");
  const int w = lib->heif_image_handle_get_width(h.handle), ht = lib->heif_image_handle_get_height(h.handle);
  if (w <= 0 || ht <= 0)
    throw NichtLesbar("Das HEIC-Bild enthält keine lesbaren Bildpunkte.", "datei_defekt");
  // Must come before heif_decode_image, which allocates memory for all the pixels.
  groesse_pruefen(w, ht, path);
  const bool alpha = lib->heif_image_handle_has_alpha_channel(h.handle);
  // libheif turns the image by its own transformation boxes, so the pixels
  // come out upright and the orientation is 1.
  if (lib->heif_decode_image(h.handle, &h.img, heif_colorspace_RGB,
                             alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
          .code != heif_error_Ok)
    throw NichtLesbar("Das HEIC-Bild konnte nicht gelesen werden.", "datei_defekt");
  int stride = 0;
  const uint8_t* data = lib->heif_image_get_plane_readonly(h.img, heif_channel_interleaved, &stride);
  const int iw = lib->heif_image_get_width(h.img, heif_channel_interleaved);
  const int ih = lib->heif_image_get_height(h.img, heif_channel_interleaved);
  if (!data || iw <= 0 || ih <= 0)
    throw NichtLesbar("Das HEIC-Bild konnte nicht gelesen werden.", "datei_defekt");
  // This matrix only borrows libheif's memory, and stride is passed because rows may be padded.
  // cvtColor then writes to a buffer of its own, which has to happen before h releases the image
  // on return.
  cv::Mat rgb(ih, iw, alpha ? CV_8UC4 : CV_8UC3, const_cast<uint8_t*>(data),
              static_cast<size_t>(stride));
  Bild bild;
  cv::cvtColor(rgb, bild.pixel, alpha ? cv::COLOR_RGBA2BGRA : cv::COLOR_RGB2BGR);
  return bild;
}

}  // namespace

// The ending is enough by itself, without opening the file. Other names are judged by the ftyp
// box, which finds HEIC data in a file called foto.jpg.
bool ist_heic(const fs::path& path) {
  const std::string ext = klein(path.extension().string());
  if (ext == ".heic" || ext == ".heif") return true;
  const std::string b = kopf(path, 64);
  if (b.size() < 12 || b.compare(4, 4, "ftyp") != 0) return false;
  static const std::array<const char*, 6> marken = {"heic", "heix", "hevc", "hevx", "mif1", "msf1"};
  // The major brand is at byte 8 and the compatible ones follow from 16, so a file with another
  // main brand still counts if it lists one of these early enough.
  for (std::size_t i = 8; i + 4 <= b.size() && i <= 60; i += 4)
    for (const char* m : marken)
      if (b.compare(i, 4, m) == 0) return true;
  return false;
}

// An empty result means that the size could not be told here, not that the image is bad; oeffnen
// then decodes and checks afterwards.
std::optional<std::pair<int, int>> bildgroesse(const fs::path& path) {
  if (ist_heic(path)) {
    const Heif* lib = heif();
    if (!lib) return std::nullopt;
    HeifContext h(*lib);
    if (!h.ctx || lib->heif_context_read_from_file(h.ctx, path.c_str(), nullptr).code != heif_error_Ok ||
        lib->heif_context_get_primary_image_handle(h.ctx, &h.handle).code != heif_error_Ok)
      return std::nullopt;
    return std::pair{lib->heif_image_handle_get_width(h.handle), lib->heif_image_handle_get_height(h.handle)};
  }
  const std::string b = kopf(path, 64 * 1024);
  // The signature takes 8 bytes, the IHDR chunk's length and type 4 each, so the width starts at
  // 16 and the height at 20.
  if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
    return std::pair{static_cast<int>(be32(b, 16)), static_cast<int>(be32(b, 20))};
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xD8) {
    std::size_t i = 2;
    // Walks from segment to segment; the bound keeps the furthest byte read, i + 8, inside the
    // buffer.
    while (i + 9 < b.size()) {
      if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
      const unsigned marker = static_cast<unsigned char>(b[i + 1]);
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      const unsigned len = be16(b, i + 2);
      // C4, C8 and CC lie in the range but are no frame headers. A frame header stores the height
      // before the width, after one precision byte.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
        return std::pair{static_cast<int>(be16(b, i + 7)), static_cast<int>(be16(b, i + 5))};
      // The length counts its own two bytes but not the marker: a segment at 2 with length 16
      // leads to 20.
      i += 2 + len;
    }
    return std::nullopt;
  }
  return std::nullopt;  // other formats: the decoder's own limit applies
}

// Orientations 5 to 8 swap width and height. Values outside 2 to 8 return a matrix sharing its
// pixels with the input, so writing to one changes the other.
cv::Mat aufrichten(const cv::Mat& pixel, int o) {
  cv::Mat out;
  switch (o) {
    case 2:
      cv::flip(pixel, out, 1);
      break;
    case 3:
      cv::rotate(pixel, out, cv::ROTATE_180);
      break;
    case 4:
      cv::flip(pixel, out, 0);
      break;
    case 5:
      cv::transpose(pixel, out);
      break;
    case 6:
      cv::rotate(pixel, out, cv::ROTATE_90_CLOCKWISE);
      break;
    case 7:
      // Transposing and then turning by 180 degrees mirrors along the other diagonal.
      cv::transpose(pixel, out);
      cv::rotate(out, out, cv::ROTATE_180);
      break;
    case 8:
      cv::rotate(pixel, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      out = pixel;
  }
  return out;
}

Bild oeffnen(const fs::path& path) {
  if (ist_heic(path)) return heic_oeffnen(path);
  if (auto g = bildgroesse(path)) groesse_pruefen(g->first, g->second, path);
  cv::Mat m = bildcodec::lesen(path);
  if (m.empty() || m.cols <= 0 || m.rows <= 0)
    throw OcrError(path.filename().string() + ": Bild nicht lesbar");
  // Formats whose size bildgroesse cannot tell are checked only here.
  groesse_pruefen(m.cols, m.rows, path);
  m = auf_8bit(m);
  if (m.channels() == 2)
    cv::cvtColor(m, m, cv::COLOR_GRAY2BGR);  // grey + alpha is read as 2 channels rarely
  return {m, exif_orientierung(path)};
}

}  // namespace fendrel::ocr
