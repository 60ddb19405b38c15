/*
 * Decodes JPEG, PNG, TIFF and WebP from memory into 8-bit OpenCV images and encodes such images as
 * JPEG, PNG or PNM. The format is chosen by the leading bytes, not by a file name, and the size is
 * checked before pixels are allocated. Colour is in BGR order, with a fourth channel where
 * transparency is kept. Unreadable or oversized input gives an empty image and an unsuitable image
 * gives empty bytes; only a missing libtiff or libwebp throws.
 */
#include "fendrel/ocr/bildcodec.hpp"

#include <csetjmp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/util/bibliothek.hpp"

namespace fendrel::ocr::bildcodec {

namespace {

// An image larger than this is refused before its pixels are allocated
// (4 bytes each: 1 GiB).
constexpr std::uint64_t kHoechstPixel = 1ULL << 28;

// Exactly 2^28 pixels still pass: 16384 x 16384 is accepted, one more row is not. The decoders
// pass sizes of at most 32 bits, so the product fits into 64. A zero side is refused as well.
bool zu_gross(std::uint64_t breite, std::uint64_t hoehe) {
  return breite == 0 || hoehe == 0 || breite * hoehe > kHoechstPixel;
}

bool beginnt_mit(std::string_view daten, std::string_view kopf) {
  return daten.size() >= kopf.size() && daten.substr(0, kopf.size()) == kopf;
}

// The encoders below copy bytes directly, so other depths and channel counts are turned away here.
bool kodierbar(const cv::Mat& bild) {
  return !bild.empty() && bild.depth() == CV_8U &&
         (bild.channels() == 1 || bild.channels() == 3 || bild.channels() == 4);
}

// ------------------------------------------------------------------ JPEG ----

struct JpegFehler {
  // Has to stay the first member: jpeg_abbrechen casts the library's pointer to mgr back to the
  // whole struct to reach the jump target.
  jpeg_error_mgr mgr;
  std::jmp_buf sprung;
};

// libjpeg expects its error handler not to return, and the default one ends the process. The jump
// goes back to the setjmp of the running call instead.
void jpeg_abbrechen(j_common_ptr info) {
  auto* f = reinterpret_cast<JpegFehler*>(info->err);
  std::longjmp(f->sprung, 1);
}
// Swallows warnings and trace messages; decoding carries on after damage that libjpeg only warns
// about.
void jpeg_still(j_common_ptr, int) {}

// The decoder's state lives outside the function that calls setjmp, so a
// jump back leaves nothing half-destroyed behind.
struct JpegLeser {
  jpeg_decompress_struct info{};
  JpegFehler fehler{};
  cv::Mat bild;
  std::vector<std::uint8_t> zeile;
};

bool jpeg_lesen(JpegLeser& l, std::string_view daten) {
  // The handler has to be in place before jpeg_create_decompress, which can already report an
  // error itself.
  l.info.err = jpeg_std_error(&l.fehler.mgr);
  l.fehler.mgr.error_exit = jpeg_abbrechen;
  l.fehler.mgr.emit_message = jpeg_still;
  // Returns 0 when first passed and 1 after a jump from jpeg_abbrechen, so each later library
  // error ends in this branch.
  if (setjmp(l.fehler.sprung)) {
    jpeg_destroy_decompress(&l.info);
    return false;
  }
  jpeg_create_decompress(&l.info);
  jpeg_mem_src(&l.info, reinterpret_cast<const unsigned char*>(daten.data()),
               static_cast<unsigned long>(daten.size()));
  jpeg_read_header(&l.info, TRUE);
  if (zu_gross(l.info.image_width, l.info.image_height)) {
    jpeg_destroy_decompress(&l.info);
    return false;
  }
  const bool cmyk = l.info.jpeg_color_space == JCS_CMYK || l.info.jpeg_color_space == JCS_YCCK;
  const bool grau = l.info.num_components == 1;
  // libjpeg turns YCCK into CMYK but neither of them into BGR, so both are requested as CMYK and
  // converted by hand below.
  l.info.out_color_space = cmyk ? JCS_CMYK : grau ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_start_decompress(&l.info);
  const int breite = static_cast<int>(l.info.output_width);
  const int hoehe = static_cast<int>(l.info.output_height);
  l.bild.create(hoehe, breite, grau ? CV_8UC1 : CV_8UC3);
  // Four bytes per pixel for one CMYK row; the other formats are decoded straight into the image
  // and leave it unused.
  l.zeile.resize(static_cast<std::size_t>(breite) * 4);
  while (l.info.output_scanline < l.info.output_height) {
    const int y = static_cast<int>(l.info.output_scanline);
    if (cmyk) {
      JSAMPROW p = l.zeile.data();
      jpeg_read_scanlines(&l.info, &p, 1);
      // Files with CMYK are written by Adobe's convention, inverted: a value
      // of 255 means no ink.
      auto* ziel = l.bild.ptr<std::uint8_t>(y);
      for (int x = 0; x < breite; ++x) {
        const unsigned c = l.zeile[x * 4], m = l.zeile[x * 4 + 1], ye = l.zeile[x * 4 + 2], k = l.zeile[x * 4 + 3];
        // Since the values are inverted, colour and black simply multiply. With c = 200 and k =
        // 128, red becomes 200 * 128 / 255 = 100; with k = 0 the pixel is black.
        ziel[x * 3] = static_cast<std::uint8_t>(ye * k / 255);
        ziel[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
        ziel[x * 3 + 2] = static_cast<std::uint8_t>(c * k / 255);
      }
    } else {
      JSAMPROW p = l.bild.ptr<std::uint8_t>(y);
      jpeg_read_scanlines(&l.info, &p, 1);
    }
  }
  jpeg_finish_decompress(&l.info);
  jpeg_destroy_decompress(&l.info);
  return true;
}

struct JpegSchreiber {
  jpeg_compress_struct info{};
  JpegFehler fehler{};
  unsigned char* puffer = nullptr;
  unsigned long laenge = 0;
  // jpeg_mem_dest allocates with malloc, hence free. The object belongs to the caller of
  // jpeg_schreiben, so the buffer is released after an error jump too.
  ~JpegSchreiber() { std::free(puffer); }
};

bool jpeg_schreiben(JpegSchreiber& s, const cv::Mat& bild, int qualitaet) {
  s.info.err = jpeg_std_error(&s.fehler.mgr);
  s.fehler.mgr.error_exit = jpeg_abbrechen;
  s.fehler.mgr.emit_message = jpeg_still;
  if (setjmp(s.fehler.sprung)) {
    jpeg_destroy_compress(&s.info);
    return false;
  }
  jpeg_create_compress(&s.info);
  // A null buffer of length 0 makes the library allocate and enlarge it itself; address and length
  // are final only after jpeg_finish_compress.
  jpeg_mem_dest(&s.info, &s.puffer, &s.laenge);
  s.info.image_width = static_cast<JDIMENSION>(bild.cols);
  s.info.image_height = static_cast<JDIMENSION>(bild.rows);
  s.info.input_components = bild.channels();
  s.info.in_color_space = bild.channels() == 1 ? JCS_GRAYSCALE : bild.channels() == 3 ? JCS_EXT_BGR : JCS_EXT_BGRA;
  // Derives its settings from in_color_space, so that is set before. The quality comes after it,
  // or the defaults would overwrite it.
  jpeg_set_defaults(&s.info);
  jpeg_set_quality(&s.info, std::clamp(qualitaet, 1, 100), TRUE);
  jpeg_start_compress(&s.info, TRUE);
  while (s.info.next_scanline < s.info.image_height) {
    // The interface wants a non-const row although the compressor only reads it. The fourth byte
    // of a BGRA pixel is skipped, as JPEG has no transparency.
    JSAMPROW p = const_cast<std::uint8_t*>(bild.ptr<std::uint8_t>(static_cast<int>(s.info.next_scanline)));
    jpeg_write_scanlines(&s.info, &p, 1);
  }
  jpeg_finish_compress(&s.info);
  jpeg_destroy_compress(&s.info);
  return true;
}

// ------------------------------------------------------------------- PNG ----

cv::Mat png_lesen(std::string_view daten) {
  png_image bild{};
  bild.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&bild, daten.data(), daten.size())) return {};
  const bool farbe = (bild.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (bild.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  if (zu_gross(bild.width, bild.height)) {
    // Needed on this path because png_image_finish_read, which otherwise releases the reader, is
    // not reached.
    png_image_free(&bild);
    return {};
  }
  int typ;
  // Setting the format between the two read calls makes libpng convert palette and 16-bit images
  // too. Alpha is tested first, so grey with transparency becomes BGRA.
  if (alpha) {
    bild.format = PNG_FORMAT_BGRA;
    typ = CV_8UC4;
  } else if (farbe) {
    bild.format = PNG_FORMAT_BGR;
    typ = CV_8UC3;
  } else {
    bild.format = PNG_FORMAT_GRAY;
    typ = CV_8UC1;
  }
  cv::Mat out(static_cast<int>(bild.height), static_cast<int>(bild.width), typ);
  if (!png_image_finish_read(&bild, nullptr, out.data, static_cast<png_int_32>(out.step[0]), nullptr)) {
    png_image_free(&bild);
    return {};
  }
  return out;
}

// ------------------------------------------------------------------ TIFF ----

struct Speicher {
  // Only a view: the bytes have to outlive the TIFF handle that reads through it.
  std::string_view daten;
  toff_t pos = 0;
};

tsize_t tiff_lesen_aus(thandle_t h, tdata_t ziel, tsize_t n) {
  auto* s = static_cast<Speicher*>(h);
  // A seek may land beyond the end, so this is caught before the subtraction below, which is
  // unsigned. At position 90 of 100 bytes, a request for 20 yields 10.
  if (s->pos >= s->daten.size()) return 0;
  const auto k = std::min<toff_t>(static_cast<toff_t>(n), s->daten.size() - s->pos);
  std::memcpy(ziel, s->daten.data() + s->pos, k);
  s->pos += k;
  return static_cast<tsize_t>(k);
}
tsize_t tiff_schreiben_nie(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiff_suchen(thandle_t h, toff_t off, int woher) {
  auto* s = static_cast<Speicher*>(h);
  // SEEK_SET uses the offset as it is. A negative offset arrives as a huge unsigned value and
  // wraps to the right place: position 100 with -20 gives 80.
  toff_t neu = off;
  if (woher == SEEK_CUR) neu = s->pos + off;
  if (woher == SEEK_END) neu = s->daten.size() + off;
  s->pos = neu;
  return neu;
}
// Nothing to release, as the memory belongs to the caller.
int tiff_schliessen(thandle_t) { return 0; }
toff_t tiff_groesse(thandle_t h) { return static_cast<Speicher*>(h)->daten.size(); }

// libtiff and the codecs behind it (WebP, ZSTD, LZMA, LERC, JBIG) are opened
// at the first TIFF: linked, they would cost every start of the program.
#define FENDREL_TIFF_FUNKTIONEN(X)                                                                    \
  X(TIFFClientOpen) X(TIFFClose) X(TIFFGetField) X(TIFFGetFieldDefaulted) X(TIFFReadRGBAImageOriented) \
  X(TIFFSetErrorHandler) X(TIFFSetWarningHandler)

FENDREL_BIBLIOTHEK_TABELLE(Tiff, FENDREL_TIFF_FUNKTIONEN)

const Tiff& tiff() {
  static util::Bibliothek bibliothek({"libtiff.so.6"});
  static Tiff t;
  // Runs once per process, so a failed load is remembered and every later call throws again. The
  // null handlers stop libtiff from printing its messages.
  static const bool da = [] {
    if (!t.laden(bibliothek)) return false;
    t.TIFFSetWarningHandler(nullptr);
    t.TIFFSetErrorHandler(nullptr);
    return true;
  }();
  if (!da) throw EngineUnavailable("libtiff nicht verfügbar: " + bibliothek.fehler());
  return t;
}

cv::Mat tiff_lesen(std::string_view daten) {
  const Tiff& lib = tiff();
  Speicher speicher{daten};
  // "m" switches memory mapping off, which is why the last two callbacks can be null.
  TIFF* tif = lib.TIFFClientOpen("bild", "rm", &speicher, tiff_lesen_aus, tiff_schreiben_nie, tiff_suchen,
                                 tiff_schliessen, tiff_groesse, nullptr, nullptr);
  if (!tif) return {};
  std::uint32_t breite = 0, hoehe = 0;
  std::uint16_t kanaele = 1, fotometrie = PHOTOMETRIC_MINISBLACK, extra = 0;
  std::uint16_t* extra_arten = nullptr;
  // Both sizes start at 0, so a file without these tags is refused by the size check.
  lib.TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &breite);
  lib.TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &hoehe);
  lib.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &kanaele);
  lib.TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &fotometrie);
  lib.TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_arten);
  if (zu_gross(breite, hoehe)) {
    lib.TIFFClose(tif);
    return {};
  }
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(breite) * hoehe);
  // Converts whatever layout the file has to packed RGBA with the top row first. The final 0 lets
  // it continue after a damaged strip.
  const int ok = lib.TIFFReadRGBAImageOriented(tif, breite, hoehe, raster.data(), ORIENTATION_TOPLEFT, 0);
  lib.TIFFClose(tif);
  if (!ok) return {};
  // Extra samples are not counted as colour. A palette image also has one sample but stays colour
  // because of its photometric value, and for grey with an extra sample the alpha type below wins.
  const bool grau =
      kanaele - extra == 1 && (fotometrie == PHOTOMETRIC_MINISBLACK || fotometrie == PHOTOMETRIC_MINISWHITE);
  const bool alpha = extra > 0;
  const int typ = alpha ? CV_8UC4 : grau ? CV_8UC1 : CV_8UC3;
  cv::Mat out(static_cast<int>(hoehe), static_cast<int>(breite), typ);
  for (std::uint32_t y = 0; y < hoehe; ++y) {
    auto* ziel = out.ptr<std::uint8_t>(static_cast<int>(y));
    const std::uint32_t* quelle = raster.data() + static_cast<std::size_t>(y) * breite;
    for (std::uint32_t x = 0; x < breite; ++x) {
      const std::uint32_t p = quelle[x];
      const auto r = static_cast<std::uint8_t>(TIFFGetR(p)), g = static_cast<std::uint8_t>(TIFFGetG(p)),
                 b = static_cast<std::uint8_t>(TIFFGetB(p));
      if (typ == CV_8UC1) {
        // In grey images red, green and blue are equal, so one of them is enough; white-is-zero
        // files were already inverted by the RGBA reader.
        ziel[x] = r;
      } else {
        const int n = out.channels();
        ziel[x * n] = b;
        ziel[x * n + 1] = g;
        ziel[x * n + 2] = r;
        if (n == 4) ziel[x * n + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
      }
    }
  }
  return out;
}

// ------------------------------------------------------------------ WebP ----

// libwebp is opened at the first WebP image, as libtiff is: only logos and
// the odd photo come in that format.
#define FENDREL_WEBP_FUNKTIONEN(X) X(WebPGetFeaturesInternal) X(WebPDecodeBGRInto) X(WebPDecodeBGRAInto)

FENDREL_BIBLIOTHEK_TABELLE(Webp, FENDREL_WEBP_FUNKTIONEN)

const Webp& webp() {
  static util::Bibliothek bibliothek({"libwebp.so.7"});
  static Webp w;
  // One attempt per process: after a failure each call throws the same error without loading
  // again.
  static const bool da = w.laden(bibliothek);
  if (!da) throw EngineUnavailable("libwebp nicht verfügbar: " + bibliothek.fehler());
  return w;
}

cv::Mat webp_lesen(std::string_view daten) {
  const Webp& lib = webp();
  const auto* roh = reinterpret_cast<const std::uint8_t*>(daten.data());
  WebPBitstreamFeatures merkmale{};
  // Calls the function behind the header's inline wrapper, since only exported symbols can be
  // loaded at run time; the ABI version the wrapper would add is passed by hand.
  if (lib.WebPGetFeaturesInternal(roh, daten.size(), &merkmale, WEBP_DECODER_ABI_VERSION) != VP8_STATUS_OK)
    return {};
  // The signs are checked before the casts, which would turn a negative size into a huge one.
  if (merkmale.width <= 0 || merkmale.height <= 0 ||
      zu_gross(static_cast<std::uint64_t>(merkmale.width), static_cast<std::uint64_t>(merkmale.height)))
    return {};
  cv::Mat out(merkmale.height, merkmale.width, merkmale.has_alpha ? CV_8UC4 : CV_8UC3);
  const auto groesse = out.total() * out.elemSize();
  const auto schritt = static_cast<int>(out.step[0]);
  // The decoder writes directly into the image and gets its size and row stride; null means it
  // failed.
  const std::uint8_t* ok = merkmale.has_alpha
                               ? lib.WebPDecodeBGRAInto(roh, daten.size(), out.data, groesse, schritt)
                               : lib.WebPDecodeBGRInto(roh, daten.size(), out.data, groesse, schritt);
  return ok ? out : cv::Mat();
}

}  // namespace

cv::Mat dekodieren(std::string_view daten) {
  if (beginnt_mit(daten, "\xFF\xD8\xFF")) {
    // Lives in this frame and not in jpeg_lesen, so that an error jump there skips no destructor.
    JpegLeser l;
    return jpeg_lesen(l, daten) ? l.bild : cv::Mat();
  }
  if (beginnt_mit(daten, "\x89PNG\r\n\x1A\n")) return png_lesen(daten);
  // The explicit length keeps the zero byte, at which a plain literal would end. The two forms are
  // little-endian and big-endian files.
  if (beginnt_mit(daten, std::string_view("II*\0", 4)) || beginnt_mit(daten, std::string_view("MM\0*", 4)))
    return tiff_lesen(daten);
  // RIFF also holds other formats such as WAV, so the type at byte 8 decides. The length test
  // comes first because substr throws when its start lies past the end.
  if (daten.size() >= 12 && beginnt_mit(daten, "RIFF") && daten.substr(8, 4) == "WEBP") return webp_lesen(daten);
  return {};
}

cv::Mat lesen(const std::filesystem::path& pfad) {
  std::ifstream in(pfad, std::ios::binary);
  if (!in) return {};
  std::string daten((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return dekodieren(daten);
}

std::vector<std::uint8_t> jpeg(const cv::Mat& bild, int qualitaet) {
  if (!kodierbar(bild)) return {};
  JpegSchreiber s;
  if (!jpeg_schreiben(s, bild, qualitaet)) return {};
  return std::vector<std::uint8_t>(s.puffer, s.puffer + s.laenge);
}

std::vector<std::uint8_t> png(const cv::Mat& bild) {
  if (!kodierbar(bild)) return {};
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  info.width = static_cast<png_uint_32>(bild.cols);
  info.height = static_cast<png_uint_32>(bild.rows);
  info.format = bild.channels() == 1 ? PNG_FORMAT_GRAY : bild.channels() == 3 ? PNG_FORMAT_BGR : PNG_FORMAT_BGRA;
  png_alloc_size_t laenge = 0;
  const auto schritt = static_cast<png_int_32>(bild.step[0]);
  // The first call, without a buffer, only determines the length; the second writes into a vector
  // of that size.
  if (!png_image_write_to_memory(&info, nullptr, &laenge, 0, bild.data, schritt, nullptr)) return {};
  std::vector<std::uint8_t> out(laenge);
  if (!png_image_write_to_memory(&info, out.data(), &laenge, 0, bild.data, schritt, nullptr)) return {};
  out.resize(laenge);
  return out;
}

std::vector<std::uint8_t> pnm(const cv::Mat& bild) {
  if (!kodierbar(bild)) return {};
  const bool grau = bild.channels() == 1;
  // A grey image 2 wide and 3 high starts with "P5\n2 3\n255\n"; the pixels follow directly.
  std::string kopf = (grau ? "P5\n" : "P6\n") + std::to_string(bild.cols) + " " + std::to_string(bild.rows) + "\n255\n";
  std::vector<std::uint8_t> out(kopf.begin(), kopf.end());
  out.reserve(out.size() + static_cast<std::size_t>(bild.cols) * bild.rows * (grau ? 1 : 3));
  for (int y = 0; y < bild.rows; ++y) {
    const auto* p = bild.ptr<std::uint8_t>(y);
    if (grau) {
      // Copied row by row, because the rows of a cv::Mat need not lie directly behind one another.
      out.insert(out.end(), p, p + bild.cols);
      continue;
    }
    const int n = bild.channels();
    for (int x = 0; x < bild.cols; ++x) {
      // PNM wants red first, so the BGR order is turned round; a fourth channel is left out.
      out.push_back(p[x * n + 2]);
      out.push_back(p[x * n + 1]);
      out.push_back(p[x * n]);
    }
  }
  return out;
}

}  // namespace fendrel::ocr::bildcodec
