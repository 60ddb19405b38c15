#pragma once
// The one PDF layer of the program, on poppler (pages, text, rendering) and
// qpdf (embedded files, read with a size bound), both inside the reading
// module (pdfbild.hpp). Every call holds the process-wide PDF lock from
// opening to closing; nothing of the libraries leaves it, only copies
// (strings, images, numbers).
#include <chrono>
#include <filesystem>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/ocr/pdfbild.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::ocr {

// The process-wide PDF lock (pdfium_sperre); re-entrant.
std::recursive_mutex& pdf_sperre();

// The text of every page as the text extraction gives it ("" for a page
// without text). Load failures raise NichtLesbar ("pdf_passwort" or "datei_defekt").
std::vector<std::string> extract_page_texts(const std::filesystem::path& path);

int page_count(const std::filesystem::path& path);

// One page rendered at dpi/72 scale, as an 8-bit BGR image; the page's
// rotation is applied.
cv::Mat render_page(const std::filesystem::path& path, int page_index, int dpi = 300);

// The resolution a preview is rendered and kept at: the next of a few size
// classes at or above the one asked for (72, 100, 150, 200, 300 dpi), so a
// page zoomed step by step is rendered a few times, not at every step.
int vorschau_dpi(int dpi);

// One page for a preview, as render_page gives it, but rendered by a child
// process with a time limit: a page that takes longer (a content stream
// that unpacks to gigabytes) ends the child and throws NichtLesbar, and no
// preview waits behind the PDF lock for another. At most a few render at
// once. Without the renderer program on PATH the page is rendered here. A
// page too large for `dpi` (more than 25 million pixels) is drawn at the
// resolution that fits; only its size is read under the PDF lock. A drawn
// page far smaller than its size throws NichtLesbar with the reason.
cv::Mat vorschau_darstellen(const std::filesystem::path& path, int page_index, int dpi,
                            std::chrono::milliseconds frist = std::chrono::seconds(10));

SeitenMass seitenmass(const std::filesystem::path& path, int page_index);

// {"drehung": …, "stuecke": [{"text", "x", "y", "b", "h"}, …]} for the page previews.
util::Json to_json(const Textebene& ebene);
// The positioned text of one page for an invisible layer over a preview.
Textebene textebene(const std::filesystem::path& path, int page_index);

// The embedded files in the order of the document's name tree, each read up
// to `max_bytes` (an attachment that unpacks to more has no data). Throws
// NichtLesbar when the PDF cannot be opened.
std::vector<PdfAnhang> anhaenge(const std::filesystem::path& path, std::size_t max_bytes);

// Raises the load failure of `path` from the library's error text:
// NichtLesbar "pdf_passwort" when it mentions a password, else "datei_defekt".
[[noreturn]] void pdf_ladefehler(const std::filesystem::path& path, const std::string& engine_text);

}  // namespace fendrel::ocr
