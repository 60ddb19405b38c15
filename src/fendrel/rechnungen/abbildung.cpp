/*
 * Decides from an invoice's kind, tax status, category and parties whether it gets an XML part,
 * and words what stands in the way. `xml_moeglich` holds the rule for the seller's identifiers;
 * the other checks build on it, so that decision and explanation agree. Nothing is changed or
 * stored here.
 */
#include "fendrel/rechnungen/abbildung.hpp"

#include "fendrel/util/text.hpp"

namespace fendrel::rechnungen::abbildung {

namespace {
// A field of nothing but whitespace counts as missing.
bool leer(const std::string& s) { return util::strip(s).empty(); }

bool ist_rechnung_oder_storno(const Rechnung& r) {
  return r.felder().art == Art::rechnung || r.felder().art == Art::storno;
}
}  // namespace

// A seller with only a VAT number passes for "S" but not for "O"; one with a register number
// passes for both.
bool xml_moeglich(const Partei& a, std::string_view kategorie) {
  if (kategorie == "O") return !leer(a.register_);
  return !leer(a.ust_id) || !leer(a.register_);
}

std::optional<std::string> grund_ohne_xml(const Partei& a, std::string_view kategorie) {
  if (xml_moeglich(a, kategorie)) return std::nullopt;
  if (kategorie == "O")
    return "Bei nicht steuerbaren Umsätzen darf die USt-IdNr nicht im E-Rechnungsteil stehen (BR-O-02); ohne "
           "Registernummer entsteht die Rechnung als PDF ohne E-Rechnungsteil.";
  return "Ohne USt-IdNr oder Registernummer entsteht die Rechnung als PDF ohne E-Rechnungsteil.";
}

bool e_rechnung_moeglich(const Rechnung& r) {
  const auto& f = r.felder();
  return ist_rechnung_oder_storno(r) && f.status != Steuerstatus::privat && xml_moeglich(f.aussteller, r.kategorie()) &&
         !leer(f.empfaenger.name);
}

// Names only the first obstacle, the recipient's name before the seller's identifier. Its
// conditions mirror `e_rechnung_moeglich`, so a change to one needs the same change in the other.
std::string fehlende_fuer_xml(const Rechnung& r) {
  const auto& f = r.felder();
  if (!ist_rechnung_oder_storno(r) || f.status == Steuerstatus::privat) return "";
  if (leer(f.empfaenger.name)) return "Ohne Namen des Empfängers entsteht die Kleinbetragsrechnung als PDF.";
  return grund_ohne_xml(f.aussteller, r.kategorie()).value_or("");
}

// Collects every gap rather than stopping at the first, so that the user can fill them in one go.
std::vector<std::string> fehlende_fuer_xrechnung(const Rechnung& r) {
  std::vector<std::string> out;
  if (!r.ist_xrechnung()) return out;
  const auto& f = r.felder();
  const Partei &a = f.aussteller, &e = f.empfaenger;
  // For a private person the identifier is not examined as well: one sentence covers both.
  if (f.status == Steuerstatus::privat) out.push_back("Eine Privatperson stellt keine XRechnung aus.");
  else if (auto g = grund_ohne_xml(a, r.kategorie())) out.push_back(*g);
  if (leer(a.strasse) || leer(a.plz) || leer(a.ort))
    out.push_back("Die XRechnung braucht Straße, Postleitzahl und Ort des Absenders.");
  if (leer(a.telefon)) out.push_back("Die XRechnung braucht die Telefonnummer des Absenders.");
  if (leer(a.email)) out.push_back("Die XRechnung braucht die E-Mail-Adresse des Absenders.");
  if (leer(a.iban)) out.push_back("Die XRechnung braucht die IBAN des Absenders.");
  if (leer(e.name) || leer(e.plz) || leer(e.ort))
    out.push_back("Die XRechnung braucht Name, Postleitzahl und Ort des Empfängers.");
  if (leer(e.email)) out.push_back("Die XRechnung braucht die E-Mail-Adresse des Empfängers.");
  return out;
}

}  // namespace fendrel::rechnungen::abbildung
