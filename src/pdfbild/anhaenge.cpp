// Embedded files and the unpacked size of a page through qpdf, inside the
// reading module; qpdf can stop a stream that unpacks to more than the
// bound. A file of its own: qpdf's headers need C++17 under clang.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <stdexcept>
#include <algorithm>
#include <cstdint>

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

// Counts the unpacked bytes of streams and stops once they pass the bound.
class Zaehlsenke : public Pipeline {
 public:
  explicit Zaehlsenke(std::uint64_t max) : Pipeline("gezaehlt", nullptr), max_(max) {}
  void write(unsigned char const*, size_t len) override {
    bytes_ += len;
    if (bytes_ > max_) {
      zu_gross_ = true;
      throw std::length_error("Seite zu groß");
    }
  }
  void finish() override {}
  std::uint64_t bytes_ = 0;
  bool zu_gross_ = false;

 private:
  std::uint64_t max_;
};

// Bytes per pixel of an image's colour space as declared (unknown or
// indexed spaces count as four components: the most a renderer expands to).
std::uint64_t komponenten(QPDFObjectHandle dict) {
  auto cs = dict.getKey("/ColorSpace");
  if (cs.isArray() && cs.getArrayNItems() > 0) cs = cs.getArrayItem(0);
  if (!cs.isName()) return 4;
  const auto n = cs.getName();
  if (n == "/DeviceGray" || n == "/CalGray" || n == "/G") return 1;
  if (n == "/DeviceRGB" || n == "/CalRGB" || n == "/Lab" || n == "/RGB") return 3;
  return 4;
}

// What an image states it unpacks to: width × height × components × bits / 8.
std::uint64_t bildbytes(QPDFObjectHandle bild) {
  auto dict = bild.getDict();  // a stream's entries live in its dictionary
  auto zahl = [&](const char* k, long long vorgabe) {
    auto v = dict.getKey(k);
    return v.isInteger() ? std::max<long long>(0, v.getIntValue()) : vorgabe;
  };
  const auto b = static_cast<std::uint64_t>(zahl("/Width", 0));
  const auto h = static_cast<std::uint64_t>(zahl("/Height", 0));
  const bool maske = dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue();
  const auto bits = maske ? 1u : static_cast<std::uint64_t>(std::clamp<long long>(zahl("/BitsPerComponent", 8), 1, 16));
  const auto k = maske ? 1u : komponenten(dict);
  if (b == 0 || h == 0) return 0;
  // wide enough for any stated size; an absurd one saturates
  const unsigned __int128 n = static_cast<unsigned __int128>(b) * h * k * bits / 8 + 1;
  return n > static_cast<unsigned __int128>(~0ULL) ? ~0ULL : static_cast<std::uint64_t>(n);
}

}  // namespace

int seite_entpackt(const fs::path& path, int seite, std::uint64_t inhalt_max, std::uint64_t bild_max) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processFile(path.string().c_str());
  } catch (const std::exception&) {
    return 0;  // the renderer tells what is wrong with the file
  }
  try {
    auto seiten = QPDFPageDocumentHelper(pdf).getAllPages();
    if (seite < 0 || static_cast<std::size_t>(seite) >= seiten.size()) return 0;
    auto& page = seiten[static_cast<std::size_t>(seite)];
    std::uint64_t bilder = 0;
    std::set<QPDFObjGen> gesehen;
    Zaehlsenke inhalt(inhalt_max);
    auto zaehlen = [&](QPDFObjectHandle strom) {
      if (!strom.isStream() || !gesehen.insert(strom.getObjGen()).second) return;
      try {
        strom.pipeStreamData(&inhalt, nullptr, 0, qpdf_dl_generalized, true, false);
      } catch (const std::exception&) {
        // qpdf may wrap the sink's exception; the flag tells
      }
    };
    for (auto& s : page.getPageContents()) {
      zaehlen(s);
      if (inhalt.zu_gross_) return 2;
    }
    bool zu_viel_bild = false;
    page.forEachXObject(true, [&](QPDFObjectHandle& obj, QPDFObjectHandle&, std::string const&) {
      if (zu_viel_bild || inhalt.zu_gross_) return;
      if (obj.isImage()) {
        if (!gesehen.insert(obj.getObjGen()).second) return;
        const auto n = bildbytes(obj);
        bilder = n > bild_max - std::min(bilder, bild_max) ? bild_max + 1 : bilder + n;
        if (bilder > bild_max) zu_viel_bild = true;
      } else if (obj.isFormXObject()) {
        zaehlen(obj);
      }
    });
    if (zu_viel_bild) return 1;
    if (inhalt.zu_gross_) return 2;
  } catch (const std::exception&) {
    return 0;
  }
  return 0;
}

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
