// Embedded files through qpdf, inside the reading module; qpdf can stop a
// stream that unpacks to more than the bound. A file of its own: qpdf's
// headers need C++17 under clang.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <stdexcept>

#include "pdfbild/modul.hpp"

namespace fendrel::pdfbild_modul {

namespace fs = std::filesystem;

namespace {

// Collects stream data and stops once more than the bound has come.
class BegrenzteSenke : public Pipeline {
 public:
  explicit BegrenzteSenke(std::size_t max) : Pipeline("begrenzt", nullptr), max_(max) {}
  void write(unsigned char const* data, size_t len) override {
    if (data_.size() + len > max_) {
      zu_gross_ = true;
      throw std::length_error("Anhang zu groß");
    }
    data_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  std::string data_;
  bool zu_gross_ = false;

 private:
  std::size_t max_;
};

}  // namespace

std::vector<ocr::PdfAnhang> anhaenge(const fs::path& path, std::size_t max_bytes) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processFile(path.string().c_str());
  } catch (const std::exception& e) {
    ladefehler(path, e.what());
  }
  std::vector<ocr::PdfAnhang> liste;
  QPDFEmbeddedFileDocumentHelper helper(pdf);
  if (!helper.hasEmbeddedFiles()) return liste;
  for (auto& [key, spec] : helper.getEmbeddedFiles()) {
    ocr::PdfAnhang a;
    try {
      a.name = spec->getFilename();
    } catch (const std::exception&) {
      continue;  // a name that cannot be read leaves the attachment out
    }
    BegrenzteSenke senke(max_bytes);
    try {
      auto stream = spec->getEmbeddedFileStream();
      if (stream.isStream() &&
          stream.pipeStreamData(&senke, nullptr, 0, qpdf_dl_generalized, true, false))
        a.daten = std::move(senke.data_);
    } catch (const std::exception&) {
      a.daten.reset();
    }
    // qpdf may wrap the sink's exception in its own type; the flag tells.
    if (senke.zu_gross_) {
      a.daten.reset();
      a.zu_gross = true;
    }
    liste.push_back(std::move(a));
  }
  return liste;
}

}  // namespace fendrel::pdfbild_modul
