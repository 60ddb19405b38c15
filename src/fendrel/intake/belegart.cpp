#include "fendrel/intake/belegart.hpp"

#include <chrono>

#include "fendrel/util/text.hpp"
#include "fendrel/util/wortliste.hpp"
#include "fendrel/values/vorpruefung.hpp"

namespace fendrel::belegart {
namespace {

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

int zeichen(std::string_view text) { return static_cast<int>(util::codepoint_length(util::strip(text))); }

}  // namespace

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
  return {};
}

bool hat_belegwort(std::string_view text) { return belegwort().in(text); }
bool hat_unterlagenwort(std::string_view text) { return unterlagenwort().in(text); }

Einordnung vor_dem_modell(std::string_view text, bool ist_bild, const Bildurteil& bildurteil, bool e_rechnung,
                          const std::optional<std::string>& hand_kategorie) {
  if (hand_kategorie && (*hand_kategorie == "UNTERLAGE" || *hand_kategorie == "SONSTIGE"))
    return {*hand_kategorie, "hand", false, false};
  bool hand_beleg = hand_kategorie && *hand_kategorie == "BELEG";
  if (hand_beleg || e_rechnung) return {std::string("BELEG"), hand_beleg ? "hand" : "e_rechnung", false, true};
  bool genug = zeichen(text) >= MIN_ZEICHEN;
  bool lohnt = vorpruefung::lohnt_extraktion(text).first;
  if (ist_bild && (!genug || !lohnt)) {
    std::optional<std::string> urteil = bildurteil ? bildurteil() : std::nullopt;
    if (urteil == "motiv") return {std::string("SONSTIGE"), "bild_motiv", false, false};
    if (urteil == "grafik") return {std::string("SONSTIGE"), "bild_grafik", false, false};
    if (!genug) {
      if (urteil == "dokument") return {std::string("BELEG"), "moeglicher_beleg_unlesbar", true, false};
      return {std::nullopt, "einordnung_unklar", true, false};
    }
  }
  if (!genug) return {std::string("BELEG"), "moeglicher_beleg_unlesbar", true, false};
  if (!lohnt) return {std::string("UNTERLAGE"), "text_ohne_buchung", false, false};
  if (hat_unterlagenwort(text) && !hat_belegwort(text)) return {std::string("UNTERLAGE"), "unterlagenwort", false, false};
  return {std::string("BELEG"), "kandidat", false, true};
}

Einordnung nach_dem_modell(std::string_view text, std::string_view modell_typ,
                           const std::optional<std::string>& sichere_kategorie) {
  if (modell_typ != "other" || sichere_kategorie == "BELEG") return {std::string("BELEG"), "modell", false, true};
  if (hat_belegwort(text) && vorpruefung::WAEHRUNG().search(text))
    return {std::string("BELEG"), "widerspruch_modell_text", true, true};
  return {std::string("UNTERLAGE"), "modell_unterlage", false, false};
}

std::string_view beschriftung(std::string_view s) {
  if (s == "einsortierbar") return "Einsortierbar";
  if (s == "noch_nicht_gelesen") return "Noch nicht gelesen";
  if (s == "nicht_lesbar") return "Nicht lesbar";
  if (s == "kein_beleg") return "Kein Beleg";
  if (s == "unklar") return "Unklar, Angabe fehlt";
  return {};
}

std::string_view erklaerung(std::string_view s) {
  if (s == "noch_nicht_gelesen")
    return "Die Verarbeitung ist noch nicht gelaufen. Das ist kein Befund, sondern eine Warteschlange.";
  if (s == "nicht_lesbar")
    return "Die Texterkennung hat nichts gefunden, weder Apple Vision noch Tesseract. Ob das eine abfotografierte "
           "Quittung ist oder ein Urlaubsbild, kann fendrel nicht sehen.";
  if (s == "kein_beleg") return "Gelesen, aber ohne Betrag und als Sonstiges eingestuft. Sieht nicht nach einer Rechnung aus.";
  if (s == "unklar")
    return "Sieht nach einem Beleg aus, aber das Belegdatum fehlt, und ohne Datum gibt es keine Buchungsperiode.";
  return {};
}

std::string sichte(const models::DocumentRecord& doc, const models::ExtractionRecord* ex, bool hat_text,
                   std::optional<models::Date> heute) {
  using namespace std::chrono;
  if (doc.kategorie == "UNTERLAGE" || doc.kategorie == "SONSTIGE") return "kein_beleg";
  if (doc.beleg_art == "KEIN_BELEG") return "kein_beleg";
  if (ex && ex->document_date) {
    models::Date h = heute ? *heute : models::Date{floor<days>(system_clock::now())};
    auto bis = sys_days{h} + days{400};
    if (*ex->document_date >= models::Date{year{2000}, month{1}, day{1}} && sys_days{*ex->document_date} <= bis)
      return "einsortierbar";
  }
  if (doc.beleg_art == "BELEG") return "unklar";
  if (!ex && doc.status == models::DocumentStatus::PENDING) return "noch_nicht_gelesen";
  if (!hat_text) return "nicht_lesbar";
  if (!ex) return "unklar";
  if (ex->document_type == models::DocumentType::OTHER && !ex->gross_amount) return "kein_beleg";
  return "unklar";
}

}  // namespace fendrel::belegart
