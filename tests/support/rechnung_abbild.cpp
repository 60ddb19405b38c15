/*
 * Assembles a PDF as plain text: the objects are appended in order while the start of each is
 * noted, and the cross-reference table and trailer are then written from those offsets. The data
 * folder argument is ignored.
 */
#include "support/rechnung_abbild.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::test {

rechnungen::ausstellen::Ausgabe abbild(const rechnungen::Rechnung& r, const std::optional<std::filesystem::path>&) {
  ++abbild_zaehler;
  const auto& f = r.felder();
  const std::string zeile = "(" + f.nummer + " " + r.zahlbetrag().to_string() + " " + f.waehrung + ") Tj";
  const std::string inhalt = "BT /F1 12 Tf 72 720 Td " + zeile + " ET";
  // Each object's text; the offsets table is computed from them, so the file is a valid PDF.
  const std::vector<std::string> objekte = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(inhalt.size()) + " >>\nstream\n" + inhalt + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      // The frozen state's hash: two different documents never give the same file.
      "(" + util::sha256_hex(rechnungen::stand::einfrieren(r)) + ")",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> lagen;
  for (std::size_t i = 0; i < objekte.size(); ++i) {
    lagen.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objekte[i] + "\nendobj\n";
  }
  // The startxref entry at the end has to give the position of the word xref.
  const std::size_t xref = pdf.size();
  // Six objects make seven entries, because entry 0 is the fixed head of the free list.
  pdf += "xref\n0 " + std::to_string(objekte.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t l : lagen) {
    char b[24];
    // A PDF reader expects exactly 20 bytes per entry, including the blank before the newline. The
    // first object follows the 9-byte header, so its entry is "0000000009 00000 n".
    std::snprintf(b, sizeof b, "%010zu 00000 n \n", l);
    pdf += b;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objekte.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  rechnungen::ausstellen::Ausgabe a{pdf, std::nullopt};
  if (r.ist_xrechnung()) a.xml = "<rechnung nummer=\"" + f.nummer + "\"/>";
  return a;
}

}  // namespace fendrel::test
