#pragma once
// Inputs for the reading tests and benchmarks, made on the spot: PDFs with
// and without a text layer, images of text, Office containers, e-invoices.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fendrel::test {

// One PDF page per entry; each page's lines are drawn as real text.
void pdf_mit_text(const std::filesystem::path& ziel,
                  const std::vector<std::vector<std::string>>& seiten);
// Pages that are only pictures of text (no text layer), as a scanner makes them.
void pdf_gescannt(const std::filesystem::path& ziel,
                  const std::vector<std::vector<std::string>>& seiten);
// A PNG of black text on white, at `pt` points drawn at 300 dpi.
void png_mit_text(const std::filesystem::path& ziel, const std::vector<std::string>& zeilen,
                  double pt = 12);
// A whole A4 page at 300 dpi with these lines at its top, as a scanner delivers it.
void png_seite(const std::filesystem::path& ziel, const std::vector<std::string>& zeilen);
// A ZIP container from (member name, content) pairs.
void zip_schreiben(const std::filesystem::path& ziel,
                   const std::vector<std::pair<std::string, std::string>>& teile);
// A minimal .docx whose body holds these paragraphs.
void docx_schreiben(const std::filesystem::path& ziel, const std::vector<std::string>& absaetze);
// Runs qpdf; throws on failure.
void qpdf(const std::vector<std::string>& args);

std::string cii_rechnung(const std::string& profil = "urn:cen.eu:en16931:2017");
std::string ubl_rechnung();

}  // namespace fendrel::test
