/*
 * Pulls the readable text out of Office containers, which are ZIP archives of XML parts. Both
 * entry points, for a path and for bytes in memory, open an archive and pass it to lesen, which
 * first checks sizes and collects the text parts from the directory and only then unpacks them.
 * The pieces are joined, tidied and cut to a maximum length. Failures leave as OfficeError,
 * whereas a single part that is not well-formed XML is merely skipped.
 */
#include "fendrel/ocr/office.hpp"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <vector>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/xmltext.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::ocr {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("ocr.office");
  return l;
}
}  // namespace

namespace fs = std::filesystem;

namespace {

std::string endung(const fs::path& path) {
  std::string e = path.extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// True for an empty view; passt depends on this where the digits are optional.
bool ziffern(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// prefix + digits (optional or required) + suffix
bool passt(std::string_view name, std::string_view prefix, std::string_view suffix,
           bool ziffern_noetig) {
  // Without this test prefix and suffix could overlap in a short name, and the length of the
  // middle would wrap around.
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix)
    return false;
  auto mitte = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // "word/header.xml" and "word/header2.xml" both fit, since digits are optional there;
  // "xl/worksheets/sheet.xml" does not, as a sheet needs its number.
  return ziffern(mitte) && (!ziffern_noetig || !mitte.empty());
}

// Full names are compared, so "content.xml" and "styles.xml" count only at the top of the archive
// and not inside a folder.
bool ist_textteil(std::string_view n) {
  return n == "word/document.xml" || passt(n, "word/header", ".xml", false) ||
         passt(n, "word/footer", ".xml", false) || n == "word/footnotes.xml" ||
         n == "word/endnotes.xml" || n == "xl/sharedStrings.xml" ||
         passt(n, "xl/worksheets/sheet", ".xml", true) ||
         passt(n, "ppt/slides/slide", ".xml", true) ||
         passt(n, "ppt/notesSlides/notesSlide", ".xml", true) || n == "content.xml" ||
         n == "styles.xml";
}

// Runs of spaces, tabs and no-break spaces become one space; three or more
// line breaks become two; the ends are stripped.
std::string aufraeumen(const std::string& text) {
  std::string a;
  a.reserve(text.size());
  bool leer = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The no-break space is the two bytes C2 A0 in UTF-8. Both must be consumed together, or a
    // stray A0 would be left in the text.
    const bool nbsp = static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
                      static_cast<unsigned char>(text[i + 1]) == 0xA0;
    if (text[i] == ' ' || text[i] == '\t' || nbsp) {
      if (nbsp) ++i;
      if (!leer) a += ' ';
      leer = true;
      continue;
    }
    leer = false;
    a += text[i];
  }
  std::string b;
  b.reserve(a.size());
  std::size_t umbrueche = 0;
  for (char c : a) {
    if (c == '\n') {
      if (++umbrueche <= 2) b += c;
      continue;
    }
    umbrueche = 0;
    b += c;
  }
  return util::strip(b);
}

// Owns the archive. It is only read, so zip_discard closes it without trying to write anything
// back, also when an exception passes through.
struct ZipArchiv {
  zip_t* z = nullptr;
  ~ZipArchiv() {
    if (z) zip_discard(z);
  }
};

// Closes one opened part at the end of its loop turn, before the archive it belongs to is
// discarded.
struct ZipDatei {
  zip_file_t* f = nullptr;
  ~ZipDatei() {
    if (f) zip_fclose(f);
  }
};

OcrResult lesen(zip_t* z, std::string_view name) {
  const zip_int64_t anzahl = zip_get_num_entries(z, 0);
  std::uint64_t summe = 0;
  std::vector<std::pair<zip_uint64_t, std::string>> teile;
  for (zip_int64_t i = 0; i < anzahl; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if (st.valid & ZIP_STAT_SIZE) {
      // Every entry with a known size counts, not just text parts. The second test covers a wrap
      // of the sum: summe was within the limit before, so only an entry that is itself over the
      // limit could make it wrap.
      summe += st.size;
      if (summe > MAX_UNCOMPRESSED_BYTES || st.size > MAX_UNCOMPRESSED_BYTES)
        throw OfficeError("Datei entpackt sich auf über 80 MB, abgelehnt.");
    }
    if ((st.valid & ZIP_STAT_NAME) && st.name && ist_textteil(st.name)) {
      teile.emplace_back(static_cast<zip_uint64_t>(i), st.name);
      if (teile.size() > MAX_PARTS)
        throw OfficeError("Datei enthält über 400 Textteile, abgelehnt.");
    }
  }
  std::vector<std::string> texte;
  std::string puffer;
  for (const auto& [index, teilname] : teile) {
    ZipDatei datei{zip_fopen_index(z, index, 0)};
    if (!datei.f) throw OfficeError("Office-Datei nicht lesbar: " + std::string(zip_strerror(z)));
    puffer.clear();
    char block[65536];
    while (true) {
      zip_int64_t n = zip_fread(datei.f, block, sizeof block);
      if (n < 0)
        throw OfficeError("Office-Datei nicht lesbar: " + std::string(zip_file_strerror(datei.f)));
      if (n == 0) break;
      puffer.append(block, static_cast<std::size_t>(n));
      // The directory's size may be missing or wrong, so the bytes really unpacked are counted as
      // well, separately for each part.
      if (puffer.size() > MAX_UNCOMPRESSED_BYTES)
        throw OfficeError("Teil " + teilname + " ist zu groß, abgelehnt.");
    }
    pugi::xml_document doc;
    std::string fehler;
    if (!xml_parsen(doc, puffer, fehler)) {
      protokoll()->warn("Office-Teil {} von {} nicht wohlgeformt ({})", teilname, std::string(name),
                   fehler);
      // A damaged part costs only its own text; the others are still read.
      continue;
    }
    std::string text = textstuecke(doc, MAX_TEXT_CHARS + 1);
    if (!text.empty()) texte.push_back(std::move(text));
  }
  std::string gesamt;
  // The parts follow the order of the archive's entries; they are not sorted by slide or sheet
  // number.
  for (std::size_t i = 0; i < texte.size(); ++i) {
    if (i) gesamt += '\n';
    gesamt += texte[i];
  }
  // Tidying comes before the cut, so runs of spaces and line breaks do not use up the permitted
  // length.
  gesamt = aufraeumen(gesamt);
  OcrResult r;
  r.text = util::truncate_cp(gesamt, MAX_TEXT_CHARS);
  r.engine = "text-layer";
  r.page_count = 1;
  protokoll()->info("Office-Datei {}: {} Teile, {} Zeichen", std::string(name), teile.size(),
               util::codepoint_length(r.text));
  return r;
}

[[noreturn]] void kein_container(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The message belongs to err, so it is copied into a string before zip_error_fini releases it.
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  throw OfficeError("Datei ist kein lesbarer Office-Container: " + text);
}

// Gives callers one exception type to handle. An OfficeError passes through with its own message;
// other standard exceptions are wrapped.
OcrResult geschuetzt(const std::function<OcrResult()>& f) {
  try {
    return f();
  } catch (const OfficeError&) {
    throw;
  } catch (const std::exception& e) {
    throw OfficeError(std::string("Office-Datei nicht lesbar: ") + e.what());
  }
}

}  // namespace

bool is_office(const fs::path& path) {
  const auto e = endung(path);
  return std::find(OFFICE_EXTENSIONS.begin(), OFFICE_EXTENSIONS.end(), e) !=
         OFFICE_EXTENSIONS.end();
}

bool is_legacy_office(const fs::path& path) {
  const auto e = endung(path);
  return std::find(LEGACY_EXTENSIONS.begin(), LEGACY_EXTENSIONS.end(), e) !=
         LEGACY_EXTENSIONS.end();
}

OcrResult office_extract_text(const fs::path& path) {
  // Checked before opening, so the user gets advice on converting the file and not a general
  // container error.
  if (is_legacy_office(path))
    throw OfficeError(
        endung(path) +
        " ist ein altes Binärformat, das fendrel nicht lesen kann. In der Quellanwendung als "
        ".docx/.xlsx oder als PDF speichern.");
  return geschuetzt([&] {
    int code = 0;
    std::error_code ec;
    // libzip takes an empty file for an empty archive; it is no container.
    if (fs::file_size(path, ec) == 0 && !ec) kein_container(ZIP_ER_NOZIP);
    ZipArchiv archiv{zip_open(path.c_str(), ZIP_RDONLY, &code)};
    if (!archiv.z) kein_container(code);
    return lesen(archiv.z, path.filename().string());
  });
}

OcrResult office_extract_text_bytes(std::string_view bytes, std::string_view name) {
  return geschuetzt([&] {
    if (bytes.empty()) kein_container(ZIP_ER_NOZIP);
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer. It is not copied either, so the bytes must
    // outlive the archive; they do, as all reading ends within this call.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
      zip_error_fini(&err);
      throw OfficeError("Office-Datei nicht lesbar: Speicher");
    }
    ZipArchiv archiv{zip_open_from_source(src, ZIP_RDONLY, &err)};
    if (!archiv.z) {
      // A failed open leaves the source with the caller; after a successful one it belongs to the
      // archive and must not be freed here. The code is read before err is released.
      zip_source_free(src);
      int code = zip_error_code_zip(&err);
      zip_error_fini(&err);
      kein_container(code);
    }
    zip_error_fini(&err);
    return lesen(archiv.z, name);
  });
}

}  // namespace fendrel::ocr
