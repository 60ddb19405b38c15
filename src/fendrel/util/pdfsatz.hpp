#pragma once
// Typesetting of simple PDF documents: A4 (or any size) pages filled from top
// to bottom with paragraphs, spaces and tables that flow over as many pages as
// needed. Table headers repeat on each page a table continues on; a footer is
// drawn on every page and may show the page number and the page count.
//
// Text is set with pango on cairo's PDF surface; the font is embedded as a
// subset, so names in Greek or Cyrillic show as they are. The default family is
// a Helvetica-metric font with wide coverage; fontconfig substitutes a near
// one when it is missing.
//
// Knows nothing of bookkeeping: callers bring their own texts, already
// translated and formatted.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::pdfsatz {

// Millimetres in PDF points.
constexpr double mm(double wert) { return wert * 72.0 / 25.4; }

class PdfsatzFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

struct Farbe {
  double r = 0, g = 0, b = 0;
  // "#rrggbb"; anything else throws PdfsatzFehler.
  static Farbe hex(std::string_view text);
};

inline const char* const kSchrift = "Liberation Sans";

// A text style: size and leading in points, space before and after in points.
struct Stil {
  std::string schrift = kSchrift;
  bool fett = false;
  double groesse = 10;
  double zeilenabstand = 13;
  Farbe farbe{};
  double abstand_vor = 0;
  double abstand_nach = 0;
};

enum class Ausrichtung { links, mitte, rechts };

// A horizontal rule: width in points and colour.
struct Linie {
  double staerke = 0.25;
  Farbe farbe{};
};

struct Absatz {
  std::string text;
  Stil stil;
  Ausrichtung ausrichtung = Ausrichtung::links;
  // Keeps the paragraph on the page of what follows it (a heading).
  bool mit_naechstem = false;
};

struct Abstand {
  double hoehe = 0;  // points
};

struct Seitenumbruch {};

struct Spalte {
  double breite = 0;  // points
  Ausrichtung ausrichtung = Ausrichtung::links;
};

struct Tabellenzeile {
  std::vector<std::string> zellen;
  std::optional<Stil> stil;          // else the table's cell style
  std::optional<Linie> linie_oben;   // drawn above this row
  std::optional<Linie> linie_unten;  // else the table's row rule
};

struct Tabelle {
  std::vector<Spalte> spalten;
  std::vector<std::string> kopf;  // empty: no header row
  std::vector<Tabellenzeile> zeilen;
  Stil stil{.groesse = 9.5, .zeilenabstand = 12};
  Stil kopfstil{.fett = true, .groesse = 9.5, .zeilenabstand = 12};
  Linie kopflinie{0.6, Farbe{0x22 / 255.0, 0x22 / 255.0, 0x22 / 255.0}};
  Linie zeilenlinie{0.25, Farbe{0xdd / 255.0, 0xdd / 255.0, 0xdd / 255.0}};
  double polster_oben = 3, polster_unten = 3;
  double polster_seite = 2;  // left and right inside each cell
  double abstand_nach = 0;
  // Where the table continues on a new page: a row across the table above
  // the repeated header, given the index of the first row of the new part
  // and the number of the page the part before it ends on.
  std::function<std::string(std::size_t erste_zeile, int vorige_seite)> uebertrag;
  Stil uebertrag_stil{.groesse = 7, .zeilenabstand = 9};
  double uebertrag_abstand = 3;
};

// A drawing of fixed height across the text width, kept on one page.
// Coordinates in points from the drawing's top left corner.
struct Strich {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  Linie linie;
};
struct Kreis {  // filled, without outline
  double x = 0, y = 0, radius = 1;
  Farbe farbe;
};
struct Beschriftung {  // one line; y is the top of the line, x the anchor of the alignment
  double x = 0, y = 0;
  std::string text;
  Stil stil;
  Ausrichtung ausrichtung = Ausrichtung::links;
  // Above 0: the text wraps within this width (its box ends or starts at x
  // by the alignment) and every line is drawn, one leading apart.
  double breite = 0;
};
struct Flaeche {  // a filled rectangle, corners rounded by `radius`
  double x = 0, y = 0, breite = 0, hoehe = 0, radius = 0;
  Farbe farbe;
};
struct Bild {  // a PNG scaled into the box
  double x = 0, y = 0, breite = 0, hoehe = 0;
  std::string png;
};
struct Zeichnung {
  double hoehe = 0;
  std::vector<std::variant<Strich, Kreis, Beschriftung, Flaeche, Bild>> teile;
};

using Element = std::variant<Absatz, Abstand, Seitenumbruch, Tabelle, Zeichnung>;

struct Seite {
  double breite = mm(210), hoehe = mm(297);
  double rand_links = mm(20), rand_rechts = mm(20), rand_oben = mm(18), rand_unten = mm(18);
  double textbreite() const { return breite - rand_links - rand_rechts; }
};

// Document properties stored in the PDF.
struct Metadaten {
  std::string titel, autor, thema, ersteller;
  // ISO 8601 date or date and time; without it cairo writes the current time.
  std::string erstellt;
};

// The footer of every page: texts left and right, given page number and page
// count; the baseline box sits `abstand_unten` above the bottom edge.
struct Fuss {
  Stil stil{.groesse = 7.5, .zeilenabstand = 9, .farbe = Farbe{0x77 / 255.0, 0x77 / 255.0, 0x77 / 255.0}};
  double abstand_unten = mm(10);
  std::function<std::string(int seite, int seiten)> links;
  std::function<std::string(int seite, int seiten)> rechts;
};

struct Dokument {
  Seite seite;
  Metadaten metadaten;
  std::optional<Fuss> fuss;
  // Drawn on every page in page coordinates (points from the top left
  // corner), given page number and page count: letterheads, running heads.
  std::function<Zeichnung(int seite, int seiten)> rahmen;
  std::vector<Element> inhalt;
};

// The PDF as bytes. Throws PdfsatzFehler when cairo cannot write it.
std::string setzen(const Dokument& dokument);

// How many pages the document fills (the same layout as `setzen`).
int seitenzahl(const Dokument& dokument);

// How many lines a text takes wrapped to `breite` points in the style (the
// layout `setzen` draws); 0 for an empty text. For drawings that place
// wrapped labels and must know their height beforehand.
int zeilenzahl(const std::string& text, const Stil& stil, double breite);

}  // namespace fendrel::pdfsatz
