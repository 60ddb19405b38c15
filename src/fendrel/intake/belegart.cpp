/*
 * Decides whether a document counts as a finance document, in one step before the model and one
 * after it. The first step goes from the strongest evidence to the weakest: a category set by
 * hand, e-invoice data, the image verdict, then text length and key words. Its result also says
 * whether the model is to be asked at all. The second step weighs the model's answer against the
 * words in the text.
 */
#include "fendrel/intake/belegart.hpp"

#include <chrono>

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/wortliste.hpp"
#include "fendrel/values/vorpruefung.hpp"

namespace fendrel::belegart {
namespace {

// Built once on first use and then shared by later calls.
const util::Wortliste& belegwort() {
  static const util::Wortliste w({R"((?:rechnung|faktur|factur|fattur)\w*)", "invoice", "quittung", "kassenbon", "bon",
                                  "receipt", "beleg", "gutschrift", "kontoauszug", "statement", "summe",
                                  "gesamtbetrag", "total", "zahlbetrag", "rechnungsbetrag", "mwst", "ust", "vat",
                                  "tva", "iva", "btw"});
  return w;
}

const util::Wortliste& unterlagenwort() {
  static const util::Wortliste w(
      {"vereinbarung", "contract", "agreement", "police", "gewährleistung", "warranty", "kündigung", "vollmacht",
       "bescheinigung", "dear", "sincerely"},
      {R"(\w*vertrag\w*)", R"(\b(?:versicherungs|garantie)\w*)", R"(\bsehr\s+geehrte\w*)",
       R"(mit\s+freundlichen\s+grüßen)", R"(kind\s+regards)"});
  return w;
}

// Counts code points without the surrounding white space, so an umlaut counts once although it
// takes two bytes in UTF-8.
int zeichen(std::string_view text) { return static_cast<int>(util::codepoint_length(util::strip(text))); }

}  // namespace

// An unknown category is shown like a missing one.
std::string_view kategorie_name(const std::optional<std::string>& kategorie) {
  if (!kategorie) return "Noch nicht eingeordnet";
  if (*kategorie == "BELEG") return "Finanzbeleg";
  if (*kategorie == "UNTERLAGE") return "Unterlage";
  if (*kategorie == "SONSTIGE") return "Sonstige Datei";
  return "Noch nicht eingeordnet";
}

std::string_view grund_text(std::string_view grund) {
  static const std::array<std::pair<std::string_view, std::string_view>, 10> texte = {{
      {"e_rechnung", "E-Rechnung mit maschinenlesbaren Daten."},
      {"text_ohne_buchung",
       "Text gelesen, aber ohne Betrag, Währung oder Belegwort. Abgelegt und durchsuchbar, ohne Buchungswirkung."},
      {"unterlagenwort",
       "Sieht nach Vertrag, Versicherung, Garantie oder Schreiben aus und nennt keine Rechnung. Beträge darin "
       "zählen nicht als Buchung."},
      {"modell_unterlage", "Das Modell sieht keinen Finanzbeleg, der Text nennt keinen."},
      {"bild_motiv", "Bild ohne Dokument, etwa ein Foto. Keine Finanzwerte abgeleitet."},
      {"bild_grafik", "Grafik wie ein Logo oder Zählpixel. Keine Finanzwerte abgeleitet."},
      {"moeglicher_beleg_unlesbar",
       "Sieht nach einem Dokument aus, der Text ist aber kaum lesbar. Möglicher Finanzbeleg, bitte ansehen."},
      {"einordnung_unklar", "Kaum Text und kein sicherer Befund, ob Dokument oder Foto. Bitte einordnen."},
      {"widerspruch_modell_text", "Das Modell sieht keinen Beleg, der Text nennt aber Betrag und Belegwort."},
      {"kategorie_gewechselt", "Von Hand zum Finanzbeleg gemacht, bitte die Angaben prüfen."},
  }};
  for (const auto& [k, t] : texte)
    if (k == grund) return t;
  // Reasons without an entry give an empty view. The others point to string literals, so the
  // result stays valid for the whole run.
  return {};
}

bool hat_belegwort(std::string_view text) { return belegwort().in(text); }
bool hat_unterlagenwort(std::string_view text) { return unterlagenwort().in(text); }

// In the results the first flag is pruefen and the second zum_modell. The checks depend on their
// order, as each one assumes that the earlier ones did not apply.
Einordnung vor_dem_modell(std::string_view text, bool ist_bild, const Bildurteil& bildurteil, bool e_rechnung,
                          const std::optional<std::string>& hand_kategorie) {
  if (hand_kategorie && (*hand_kategorie == "UNTERLAGE" || *hand_kategorie == "SONSTIGE"))
    return {*hand_kategorie, "hand", false, false};
  bool hand_beleg = hand_kategorie && *hand_kategorie == "BELEG";
  // A finance category set by hand still goes to the model, unlike the other two. When both
  // conditions hold, "hand" is the reason given.
  if (hand_beleg || e_rechnung) return {std::string("BELEG"), hand_beleg ? "hand" : "e_rechnung", false, true};
  bool genug = zeichen(text) >= MIN_ZEICHEN;
  bool lohnt = vorpruefung::lohnt_extraktion(text).first;
  // The image verdict is requested only when the text alone does not carry the decision. An empty
  // callback counts as no verdict, and a missing verdict equals none of the names below. An image
  // with enough text that is judged "dokument" falls through to text_ohne_buchung.
  if (ist_bild && (!genug || !lohnt)) {
    std::optional<std::string> urteil = bildurteil ? bildurteil() : std::nullopt;
    if (urteil == "motiv") return {std::string("SONSTIGE"), "bild_motiv", false, false};
    if (urteil == "grafik") return {std::string("SONSTIGE"), "bild_grafik", false, false};
    if (!genug) {
      if (urteil == "dokument") return {std::string("BELEG"), "moeglicher_beleg_unlesbar", true, false};
      return {std::nullopt, "einordnung_unklar", true, false};
    }
  }
  // Too little text is treated as a possible finance document rather than dropped: 39 characters
  // give BELEG with pruefen set, 40 go on to the next checks.
  if (!genug) return {std::string("BELEG"), "moeglicher_beleg_unlesbar", true, false};
  if (!lohnt) return {std::string("UNTERLAGE"), "text_ohne_buchung", false, false};
  // A receipt word outweighs a document word: a text with "Mietvertrag" alone becomes UNTERLAGE,
  // one that also says "Rechnung" goes to the model.
  if (hat_unterlagenwort(text) && !hat_belegwort(text)) return {std::string("UNTERLAGE"), "unterlagenwort", false, false};
  return {std::string("BELEG"), "kandidat", false, true};
}

Einordnung nach_dem_modell(std::string_view text, std::string_view modell_typ,
                           const std::optional<std::string>& sichere_kategorie) {
  // The model's "other" is overruled by a category already known to be BELEG.
  if (modell_typ != "other" || sichere_kategorie == "BELEG") return {std::string("BELEG"), "modell", false, true};
  // Both signs are needed for a contradiction, a receipt word and a currency match. The document
  // then stays BELEG but goes to a person; with one sign alone the model's view holds.
  if (hat_belegwort(text) && vorpruefung::WAEHRUNG().search(text))
    return {std::string("BELEG"), "widerspruch_modell_text", true, true};
  return {std::string("UNTERLAGE"), "modell_unterlage", false, false};
}

}  // namespace fendrel::belegart
