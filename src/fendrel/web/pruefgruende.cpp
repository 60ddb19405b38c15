#include "fendrel/web/pruefgruende.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "fendrel/core/i18n.hpp"
#include "fendrel/intake/richtung.hpp"

namespace fendrel::web {

namespace {

// The direction reasons come with their sentences from the direction rules.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> SAETZE = {{
    {"low_confidence", i18n::vormerken("unsichere Klassifizierung")},
    {"validation_warning", i18n::vormerken("Rechenprüfung fehlgeschlagen")},
    {"probable_duplicate", i18n::vormerken("mögliches Duplikat")},
    {"verification_failed", i18n::vormerken("Wert nicht im Text gefunden")},
    {"empty_ocr_text", i18n::vormerken("kein Text erkannt")},
    {"truncated", i18n::vormerken("Text gekürzt")},
    {"status_marker", i18n::vormerken("keine gültige Rechnung (Pro-forma o. Ä.)")},
    {"pdf_passwort", i18n::vormerken("PDF ist passwortgeschützt")},
    {"datei_leer", i18n::vormerken("Datei ist leer (0 Bytes)")},
    {"datei_defekt", i18n::vormerken("Datei ist beschädigt")},
    {"format_unbekannt", i18n::vormerken("Format nicht lesbar")},
    {"nicht_lesbar", i18n::vormerken("nicht lesbar")},
    {"ocr_zeit", i18n::vormerken("Texterkennung hat die Zeitgrenze überschritten")},
    {"zu_wenig_zahlen", i18n::vormerken("zu wenig Zahlen für Datum und Betrag")},
    {"llm_invalid_output", i18n::vormerken("Antwort des Modells nicht lesbar: Beleg neu lesen")},
    {"iban_geaendert", i18n::vormerken("neue Bankverbindung: vor der Zahlung beim Lieferanten nachfragen")},
    {"iban_pruefziffer", i18n::vormerken("IBAN-Prüfziffer stimmt nicht, Zahlung nicht darauf stützen.")},
    {"moeglicher_beleg_unlesbar", i18n::vormerken("möglicher Beleg, aber kaum lesbar")},
    {"einordnung_unklar", i18n::vormerken("unklar, ob Dokument oder Foto: bitte einordnen")},
    {"widerspruch_modell_text", i18n::vormerken("Modell sieht keinen Beleg, der Text nennt Betrag und Belegwort")},
    {"kategorie_gewechselt", i18n::vormerken("von Hand zum Beleg gemacht: Angaben prüfen")},
    {"bon_oder_rechnung", i18n::vormerken("Bon oder Rechnung? Sieht nach Kassenbon aus, das Modell sah eine Rechnung.")},
}};

}  // namespace

std::string grund_satz(const std::string& code) {
  for (const auto& [c, satz] : SAETZE)
    if (c == code) return i18n::gettext(satz);
  for (const auto& [c, satz] : richtung::gruende_texte())
    if (c == code) return i18n::gettext(satz);
  return code;
}

std::string gruende(const util::Json& eingabe) {
  util::Json liste = eingabe;
  if (eingabe.is_string()) {
    try {
      liste = util::loads(eingabe.get<std::string>());
    } catch (const std::exception&) {
      return "";
    }
  }
  if (!liste.is_array()) return "";
  std::string out;
  for (const auto& c : liste) {
    if (!c.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += grund_satz(c.get<std::string>());
  }
  return out;
}

}  // namespace fendrel::web
