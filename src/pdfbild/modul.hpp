#pragma once
// The reading module's own functions behind the table of fendrel/ocr/pdfbild.hpp.
#include "fendrel/ocr/pdfbild.hpp"

namespace fendrel::pdfbild_modul {

// Raises the program's load failure (handed over at the entry); never returns.
[[noreturn]] void ladefehler(const std::filesystem::path& path, const std::string& engine_text);

std::vector<std::string> seitentexte(const std::filesystem::path& path);
int seitenzahl(const std::filesystem::path& path);
bool darstellen(const std::filesystem::path& path, int seite, int dpi, void* ziel, ocr::pdfbild::Pixelempfang empfang);
ocr::SeitenMass seitenmass(const std::filesystem::path& path, int seite);
ocr::Textebene textebene(const std::filesystem::path& path, int seite);
std::vector<ocr::PdfAnhang> anhaenge(const std::filesystem::path& path, std::size_t max_bytes);
int seite_entpackt(const std::filesystem::path& path, int seite, std::uint64_t inhalt_max, std::uint64_t bild_max);
int exif_orientierung(const std::filesystem::path& path);
std::string fertigstellen(const ocr::pdfbild::Fertigstellung& auftrag);
ocr::pdfbild::Exifwerte exif(const std::filesystem::path& path, const std::vector<ocr::pdfbild::ExifSchluessel>& schluessel);

}  // namespace fendrel::pdfbild_modul
