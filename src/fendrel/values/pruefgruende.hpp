/*
 * Pairs each reason code with a German sentence in a table fixed at compile time, and offers two
 * functions to read it. satz searches the table for one code, and als_text calls satz for each
 * code of a list, keeping the order and any repeats. The table holds untranslated sentences marked
 * with i18n::vormerken; satz passes them to i18n::gettext at every call, so nothing translated is
 * stored here.
 */
#pragma once
// Review reasons as a person reads them: the stored code of each reason and
// its sentence, translated when shown. Codes without a sentence stay as they are.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/i18n.hpp"

namespace fendrel::pruefgruende {

// The count is part of the type. A new entry needs it raised, since one initialiser too many does
// not compile, while too high a count leaves empty pairs at the end. satz compares codes exactly,
// with case, and takes the first match, so a second entry for the same code would never be shown.
// A code renamed here no longer matches values saved under the old name, which then appear as the
// bare code. Changing a sentence also changes the text handed to i18n::gettext.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 30> PRUEFGRUENDE = {{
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
    {"richtung_identitaet_fehlt", i18n::vormerken("Für die Zuordnung fehlt Ihre Firmen- oder Personenidentität.")},
    {"richtung_beide_seiten", i18n::vormerken("Ihre Firma wurde auf beiden Seiten erkannt.")},
    {"richtung_widerspruch", i18n::vormerken("Aussteller und Empfänger konnten nicht eindeutig zugeordnet werden.")},
    {"richtung_keine_partei", i18n::vormerken("Keine Partei auf der Rechnung passt zu Ihrer Firma oder Person.")},
    {"richtung_nur_aehnlich", i18n::vormerken("Ein Name ähnelt Ihrer Firma, ist aber nicht derselbe.")},
    {"richtung_dokumentart", i18n::vormerken("Gutschrift, Storno oder Selbstabrechnung: Richtung bitte bestätigen.")},
    {"richtung_kein_rechnungsdokument", i18n::vormerken("Angebot oder Pro-forma, keine Rechnung.")},
    {"richtung_nur_bank", i18n::vormerken("Nur die Zahlung deutet auf eine Richtung, die Rechnung selbst nicht.")},
}};

// The translated sentence of one code, or the code itself.
std::string satz(std::string_view code);
// The sentences of the codes joined by ", ".
std::string als_text(const std::vector<std::string>& codes);

}  // namespace fendrel::pruefgruende
