#pragma once
// The files of a document for the customer. `seite` draws the visible A4
// document of every kind (invoice, interim and final invoice, cancellation,
// correction, quotation, dunning letter) in the document's own language;
// `erzeuge` turns an issued document into what is stored and sent: an
// eligible invoice or correction becomes a PDF/A-3 with its CII XML embedded
// as Factur-X (profile EN 16931), an XRechnung a visible PDF beside the XML,
// everything else a plain PDF. The same document gives the same bytes.
//
// The one entry point of the issuing sequence is `erzeuge` (or
// `erzeuge_aus_stand` with the frozen state text); it writes no file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/rechnungen/modell.hpp"

namespace fendrel::rechnungen::pdf {

namespace fs = std::filesystem;

// The sRGB profile of the output intent (Debian's icc-profiles-free).
inline constexpr std::string_view ICC_PROFIL = "/usr/share/color/icc/sRGB.icc";
inline constexpr std::string_view ANHANG = "factur-x.xml";

struct Dateien {
  std::string pdf;
  // The CII XML: embedded in the PDF/A-3, or the XRechnung beside the PDF
  // (stored under the PDF's name with ".xml"); nothing for a plain PDF.
  std::optional<std::string> xml;
  bool pdfa = false;  // the PDF is the PDF/A-3 with the XML inside
};

// The visible PDF. The data folder is needed only to find the logo.
std::string seite(const Rechnung& r, bool entwurf = false, const std::optional<fs::path>& datenordner = {});

// The files of an issued document. Throws cii::SchemaFehler when the XML
// fails the profile's schema, and Fehler when the PDF/A-3 cannot be written.
Dateien erzeuge(const Rechnung& r, const std::optional<fs::path>& datenordner = {});
// The same from the frozen state of an issued document.
Dateien erzeuge_aus_stand(std::string_view stand, const std::optional<fs::path>& datenordner = {});

// The payload of the EPC payment code (version 002), or nothing when the
// document asks for no euro transfer to a valid account.
std::optional<std::string> epc_qr_text(const Rechnung& r);

// The sender's accent colour "#rrggbb", black when none is set.
std::string akzent(const Rechnung& r);
// The logo file when the sender names one inside the data folder and it exists.
std::optional<fs::path> logo_datei(const Rechnung& r, const std::optional<fs::path>& datenordner);
// The footer columns, each a heading and its lines.
std::vector<std::vector<std::string>> fussspalten(const Rechnung& r);
// The language tag of the document language: "de-DE", "en-GB".
std::string sprachkennung(std::string_view sprache);

}  // namespace fendrel::rechnungen::pdf
