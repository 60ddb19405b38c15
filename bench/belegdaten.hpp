#pragma once
// The vocabulary of the generated document stocks of the list benchmarks:
// words of the recognised texts and the suppliers, drawn at random.
namespace fendrel::benchdaten {

inline const char* const WOERTER[] = {"Rechnung", "Betrag",  "Summe",   "Netto",    "Brutto",  "Umsatzsteuer", "Datum",
                                      "Kunde",    "Artikel", "Menge",   "Preis",    "Zahlung", "Überweisung",  "Konto",
                                      "Straße",   "Lieferung", "Bestellung", "Gesamt", "Rabatt", "Versand",   "Porto",
                                      "Büro",     "Papier",  "Toner",   "Kabel",    "Lampe",   "Schrauben",    "Miete"};
inline const char* const LIEFERANTEN[] = {"Müller GmbH",      "Schmidt & Söhne", "Bürobedarf Nord", "Telekom",
                                          "Stadtwerke",       "Baumarkt Weber",  "Apotheke am Markt",
                                          "Druckhaus Süd",    "Café Central",    "Kiosk"};

}  // namespace fendrel::benchdaten
