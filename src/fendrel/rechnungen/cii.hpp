#pragma once
// The structured e-invoice of an issued invoice or correction: a UN/CEFACT
// Cross Industry Invoice (schema D16B) conforming to EN 16931, either as the
// Factur-X profile EN 16931 (embedded into the PDF/A-3) or, for a recipient
// with a Leitweg-ID, as XRechnung 3.0. Built element by element from the
// invoice record, in schema order, so that the mapping of every business
// term stands in one place (cii.cpp). The XML Schema of the profile ships in
// third_party/facturx-en16931; `schema_pruefen` checks a document against it.
#include <filesystem>
#include <string>
#include <string_view>

#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::rechnungen::cii {

inline constexpr std::string_view PROFIL = "urn:cen.eu:en16931:2017";
inline constexpr std::string_view PROFIL_XRECHNUNG =
    "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0";
inline constexpr std::string_view PROZESS = "urn:fdc:peppol.eu:2017:poacc:billing:01:1.0";

// The invoice gets no structured part; the message names the seller.
class OhneXml : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// A document that fails the profile's XML Schema (invalid: it cannot be issued
// as it stands), or a schema that cannot be loaded (unavailable); the message
// names the first finding with its line.
class SchemaFehler : public Fehler {
 public:
  explicit SchemaFehler(const std::string& satz, Fehlerart art = Fehlerart::ungueltig) : Fehler(satz), art_(art) {}
  Fehlerart fehlerart() const noexcept override { return art_; }

 private:
  Fehlerart art_;
};

// The document as UTF-8 bytes with an XML declaration, indented. Throws
// OhneXml for an invoice that is not eligible. An XRechnung is chosen by the
// invoice itself (Rechnung::ist_xrechnung).
std::string baue(const Rechnung& r);

// The payment-terms text for a cash discount, empty without one:
// "#SKONTO#TAGE=14#PROZENT=2.00#" and a line feed.
std::string skonto_text(const Rechnung& r);

// The folder of the profile's schema files.
std::filesystem::path schema_ordner();
// Checks the document against Factur-X_EN16931.xsd (loaded once per
// process); throws SchemaFehler with the first finding.
void schema_pruefen(std::string_view xml);

}  // namespace fendrel::rechnungen::cii
