/*
 * Keeps the help texts of the program's pages in one constant table and hands them out as they
 * stand or as translated JSON. The table holds German source texts that are only marked for
 * translation; the lookup in the catalogue happens each time JSON is built, so one table serves
 * every language. A single page is found by its id, and the map of all pages is made by
 * translating entry after entry. Nothing changes the table once it is built, so callers may keep
 * references to it.
 */
#include "fendrel/maintenance/erklaerungen.hpp"

#include "fendrel/core/i18n.hpp"

namespace fendrel::erklaerungen {

using i18n::vormerken;

// Built on the first call. C++ guarantees that a function-local static is initialised once even
// when several threads arrive together, so no lock is needed here.
const std::vector<Erklaerung>& ERKLAERUNGEN() {
  // Each row is filled by position: id, titel, warum, schritte, merke. Four of these are string
  // views, so swapping fields in the struct would still compile and put texts in the wrong place.
  // The ids are keys and stay unmarked. Adjacent literals join without a separator, which is why
  // the pieces end in a space. The German text is also the key for its translation: rewording a
  // sentence here means updating the catalogues too.
  static const std::vector<Erklaerung> tabelle = {
      {"einstellungen", vormerken("Wie ist das hier abgesichert?"),
       vormerken("fendrel hört normalerweise nur auf diesem Rechner. Wer hier etwas abrufen kann, sitzt ohnehin "
                 "davor. Deshalb braucht es dafür kein Passwort. Sobald Handy oder Tablet zugreifen sollen, ändert "
                 "sich das: Dann kann jedes Gerät im WLAN die Oberfläche öffnen, auch der Besuch und der Nachbar mit "
                 "dem Schlüssel vom Kühlschrank."),
       {vormerken("Passwort setzen: Es schützt den Zugriff von allen anderen Geräten."),
        vormerken("Zertifikat erzeugen: Es verschlüsselt die Verbindung. Beim ersten Aufruf vom Handy warnt der "
                  "Browser; das ist richtig so, denn er kann nicht wissen, dass das Zertifikat von Ihrem eigenen "
                  "Rechner stammt. Einmal bestätigen genügt."),
        vormerken("Freigabe einschalten: Erst dann ist fendrel im Heimnetz erreichbar."),
        vormerken("Die angezeigte Adresse am Handy im Browser öffnen.")},
       vormerken("Ohne Passwort und Zertifikat lässt sich die Freigabe nicht einschalten. Das ist kein Formalismus: "
                 "Ein ungeschützter Dienst im WLAN gibt jedem im Netz alle Belege, auch dem Gastzugang, wenn er "
                 "nicht getrennt ist. Für den Zugriff von unterwegs bitte ein VPN ins Heimnetz benutzen und niemals "
                 "eine Portweiterleitung im Router: Die stellt fendrel ins offene Internet, wo binnen Stunden Scanner "
                 "anklopfen.")},
      {"konten", vormerken("Wozu Konten?"),
       vormerken("Ein Beleg allein beweist keine Ausgabe. Er beweist, dass jemand eine Rechnung geschrieben hat. Ob "
                 "sie bezahlt wurde und von welchem Konto, steht nur im Kontoauszug. Deshalb trägt fendrel hier Ihre "
                 "Konten ein und liest die Auszüge dazu."),
       {vormerken("Konto anlegen: IBAN, Bank, Bezeichnung, und vor allem die Art, Firma oder privat."),
        vormerken("Auszug einlesen: als CSV aus dem Online-Banking oder aus einem Bankbeleg, den fendrel schon "
                  "kennt."),
        vormerken("Ab dann prüft fendrel jeden Beleg gegen die Buchungen: gefunden, privat bezahlt, oder nicht "
                  "gefunden.")},
       vormerken("Welches Konto Ihnen gehört, kann fendrel nicht erraten, denn auf Ihren Rechnungen stehen vor allem "
                 "die IBANs der Lieferanten. Die Art entscheidet, ob eine Zahlung als Firmenausgabe zählt.")},
      {"finanzen", vormerken("Was zeigt diese Seite?"),
       vormerken("Wohin das Geld geflossen ist, nach Konto, nach Monat, nach Empfänger. Die Zahlen kommen aus den "
                 "Buchungen Ihrer Kontoauszüge, nicht aus den Belegen: was tatsächlich vom Konto ging, nicht was "
                 "jemand in Rechnung gestellt hat."),
       {vormerken("Die Abdeckung oben zeigt, welche Monate ein Auszug belegt. Wo „fehlt“ steht, kann fendrel nichts "
                  "prüfen."),
        vormerken("Firmen- und Privatkonten stehen getrennt und werden nie summiert."),
        vormerken("Unter „Buchungen“ finden Sie einzelne Zahlungen, auch die ohne zugeordneten Beleg.")},
       vormerken("Privatbuchungen erscheinen in keiner Umsatzsteuer-Auswertung und in keinem Belegpaket für die "
                 "Buchhaltung.")},
      {"dokumente", vormerken("Wie ist das hier sortiert?"),
       vormerken("Die Liste zeigt die Belege nach dem Datum auf dem Beleg, die neuesten zuerst. Die Datei jedes "
                 "Belegs zeigt „Original öffnen“ auf seiner Seite."),
       {vormerken("Die Filter oben engen die Liste ein. Die Adresse merkt sie sich, ein Lesezeichen hält sie fest."),
        vormerken("„Zur Prüfung“ sammelt Belege, denen eine Angabe fehlt oder deren Beträge nicht aufgehen. Das ist "
                  "der Stapel, an dem sich Arbeit lohnt."),
        vormerken("Gilt eine Erfassungsgrenze, sagt die Liste, wie viele Belege davor ausgeblendet sind, und zeigt "
                  "sie auf Wunsch.")},
       vormerken("Wer einen Beleg in der Ablage von Hand verschiebt, schützt ihn dauerhaft vor dem Ablageschema.")},
      {"uebersicht", vormerken("Was passiert bei einem Lauf?"),
       vormerken("Ein Lauf liest Ihre Quellordner, kopiert neue Dateien in den Datenordner, erkennt den Text, lässt "
                 "das lokale Modell die Felder herauslesen, rechnet nach und sortiert ein. Alles auf diesem Rechner; "
                 "die Belege werden dabei nicht übertragen."),
       {vormerken("„Verarbeitung starten“ startet den Lauf. Der Fortschritt steht unter Verarbeitung, die Zahlen "
                  "aktualisieren sich dabei."),
        vormerken("„Anhalten“ verhindert neue Läufe, auch die des Dauerbetriebs. Ein laufender hält nach dem "
                  "aktuellen Beleg an."),
        vormerken("Was nachgerechnet nicht aufgeht, landet in der Prüfliste statt unbemerkt in einem Bericht.")},
       vormerken("Das Modell rechnet nie. Beträge werden aus dem Text übernommen und von fendrel selbst "
                 "nachgerechnet; deshalb gibt es die Prüfliste.")},
      {"export", vormerken("Was kommt ins Belegpaket?"),
       vormerken("Ein ZIP mit den Belegen eines Zeitraums für die Buchhaltung. Enthalten ist nur, was fertig "
                 "verarbeitet und kein Duplikat ist."),
       {vormerken("Zeitraum wählen, Paket erzeugen, herunterladen."),
        vormerken("Was nicht mitkommt, steht darunter mit Grund, damit nichts unbemerkt fehlt.")},
       vormerken("Pro-forma-Rechnungen, Angebote und Auftragsbestätigungen gehen nie in ein Paket. Sie werden als "
                 "offen aufgeführt, damit die Buchhaltung weiß, dass noch etwas kommt.")},
  };
  return tabelle;
}

// The id goes out untranslated because callers use it as a key. The views are turned into strings
// of their own, so the JSON does not depend on the table.
util::Json Erklaerung::uebersetzt() const {
  util::Json j = util::Json::object();
  j["id"] = std::string(id);
  j["titel"] = i18n::gettext(titel);
  j["warum"] = i18n::gettext(warum);
  // Starts as an explicit array, so an entry without steps yields [] and not null. The order of
  // the steps is kept.
  util::Json liste = util::Json::array();
  for (auto s : schritte) liste.push_back(i18n::gettext(s));
  j["schritte"] = liste;
  // An empty text must not go through the lookup: in gettext catalogues the empty source text
  // belongs to the header entry, which would then show up on the page.
  j["merke"] = merke.empty() ? std::string() : i18n::gettext(merke);
  return j;
}

// Compares the id exactly, including case: "konten" finds the second row, "Konten" finds nothing.
// The entry is returned as a copy, but its views still point at the table's texts.
std::optional<Erklaerung> fuer(std::string_view seite) {
  for (const auto& e : ERKLAERUNGEN())
    if (e.id == seite) return e;
  // An unknown page is an ordinary result, not an error; the caller has to test for it.
  return std::nullopt;
}

// Ids must be unique: with a duplicate the later row would replace the earlier one here, while
// fuer() would return the earlier one. The result holds one language, so it must not be reused for
// a thread with another.
util::Json alle_uebersetzt() {
  util::Json j = util::Json::object();
  for (const auto& e : ERKLAERUNGEN()) j[std::string(e.id)] = e.uebersetzt();
  return j;
}

}  // namespace fendrel::erklaerungen
