/*
 * Turns a document into PDF bytes in two passes. Satz first walks the elements from top to bottom,
 * moving its cursor y and collecting drawing steps for each page; ausfuehren then replays those
 * steps page by page onto a cairo PDF surface. Because layout is finished before drawing starts,
 * frame and footer callbacks can be given the total page count, and counting pages can stop after
 * the first pass. The steps point into the document, which must stay unchanged until drawing ends.
 * Library calls go through zb(), which loads the functions on first use.
 */
#include "fendrel/util/pdfsatz.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>

#include "fendrel/util/bibliothek.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::pdfsatz {

namespace {

// cairo and pango (with glib, harfbuzz and the rest behind them) are opened
// when the first PDF is drawn: linked, they would cost every start.
#define FENDREL_SATZ_FUNKTIONEN(X) \
  X(cairo_arc) \
  X(cairo_close_path) \
  X(cairo_image_surface_create_from_png_stream) \
  X(cairo_image_surface_get_height) \
  X(cairo_image_surface_get_width) \
  X(cairo_paint) \
  X(cairo_rectangle) \
  X(cairo_restore) \
  X(cairo_save) \
  X(cairo_scale) \
  X(cairo_set_source_surface) \
  X(cairo_translate) \
  X(cairo_create) \
  X(cairo_destroy) \
  X(cairo_fill) \
  X(cairo_font_options_create) \
  X(cairo_font_options_destroy) \
  X(cairo_font_options_set_hint_metrics) \
  X(cairo_font_options_set_hint_style) \
  X(cairo_line_to) \
  X(cairo_move_to) \
  X(cairo_new_sub_path) \
  X(cairo_pdf_surface_create_for_stream) \
  X(cairo_pdf_surface_set_metadata) \
  X(cairo_set_line_width) \
  X(cairo_set_source_rgb) \
  X(cairo_show_page) \
  X(cairo_status_to_string) \
  X(cairo_stroke) \
  X(cairo_surface_destroy) \
  X(cairo_surface_finish) \
  X(cairo_surface_status) \
  X(g_object_unref) \
  X(pango_cairo_context_set_font_options) \
  X(pango_cairo_create_context) \
  X(pango_cairo_show_layout_line) \
  X(pango_font_description_free) \
  X(pango_font_description_new) \
  X(pango_font_description_set_absolute_size) \
  X(pango_font_description_set_family) \
  X(pango_font_description_set_weight) \
  X(pango_layout_get_iter) \
  X(pango_layout_get_line_count) \
  X(pango_layout_iter_free) \
  X(pango_layout_iter_get_baseline) \
  X(pango_layout_iter_get_line_extents) \
  X(pango_layout_iter_get_line_readonly) \
  X(pango_layout_iter_next_line) \
  X(pango_layout_new) \
  X(pango_layout_set_alignment) \
  X(pango_layout_set_font_description) \
  X(pango_layout_set_text) \
  X(pango_layout_set_width) \
  X(pango_layout_set_wrap)

FENDREL_BIBLIOTHEK_TABELLE(Zeichenbibliothek, FENDREL_SATZ_FUNKTIONEN)

// The drawing functions; PdfsatzFehler when the libraries are missing.
const Zeichenbibliothek& zb() {
  // pango's cairo binding depends on pango, cairo and GObject, whose
  // functions are found through it.
  static util::Bibliothek bibliothek({"libpangocairo-1.0.so.0"});
  static Zeichenbibliothek b;
  // The local statics load the table once. A load that returned false is remembered, so later
  // calls throw again without another attempt.
  static const bool da = b.laden(bibliothek);
  if (!da) throw PdfsatzFehler("cairo und pango sind nicht verfügbar: " + bibliothek.fehler());
  return b;
}

}  // namespace

// Each pair of digits becomes a channel from 0 to 1: "#ff8000" gives r = 255/255 = 1, g = 128/255,
// about 0.502, and b = 0. Length and "#" are checked first, so the digit pairs can be indexed
// without further checks.
Farbe Farbe::hex(std::string_view text) {
  auto ziffer = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw PdfsatzFehler("Keine Farbe: " + std::string(text));
  };
  if (text.size() != 7 || text[0] != '#') throw PdfsatzFehler("Keine Farbe: " + std::string(text));
  auto teil = [&](std::size_t i) { return (ziffer(text[i]) * 16 + ziffer(text[i + 1])) / 255.0; };
  return Farbe{teil(1), teil(3), teil(5)};
}

namespace {

struct GDel {
  void operator()(void* p) const { zb().g_object_unref(p); }
};
using LayoutPtr = std::shared_ptr<PangoLayout>;

// A text block laid out for a given width: its lines are set one leading apart.
struct Block {
  // Shared, because a paragraph split over pages puts copies of its block into several steps, all
  // drawing different lines of the same layout.
  LayoutPtr layout;
  double breite = 0;
  double zeilenabstand = 0;
  int zeilen = 0;
  Farbe farbe;
  // Height follows the style's leading, not pango's own line heights: 3 lines at 13 points take 39
  // points.
  double hoehe() const { return zeilen * zeilenabstand; }
};

// One drawing step of a page.
struct Schritt {
  Block block;  // empty layout: a rule
  double x = 0, y = 0;
  double x2 = 0;  // end of a rule
  Linie linie;
  int von = 0, anzahl = 0;  // the lines of the block drawn here
  // Points into the document's content and owns nothing.
  const Zeichnung* zeichnung = nullptr;  // a drawing placed at (x, y)
};

// The layout state: y is the next free position, measured downwards from the page's top edge, and
// unten is the limit set by the bottom margin. The page list starts with one empty page, so
// seiten.back() is valid from the outset. Context and page are borrowed and must outlive this
// object.
struct Satz {
  PangoContext* ctx;
  const Seite& seite;
  std::vector<std::vector<Schritt>> seiten{1};
  double y;
  double unten;

  Satz(PangoContext* c, const Seite& s) : ctx(c), seite(s), y(s.rand_oben), unten(s.hoehe - s.rand_unten) {}

  // The small tolerance absorbs rounding in y. Callers use this test to drop leading space at the
  // top of a page and to avoid another break when something does not fit even on a fresh page.
  bool oben() const { return y <= seite.rand_oben + 1e-6; }
  void umbruch() {
    seiten.emplace_back();
    y = seite.rand_oben;
  }
  double rest() const { return unten - y; }

  // Shapes and wraps the text without placing it, so the same method serves measuring and drawing.
  // The cursor and the pages are left alone.
  Block block(const std::string& text, const Stil& stil, double breite, Ausrichtung a) const {
    PangoLayout* l = zb().pango_layout_new(ctx);
    LayoutPtr lp(l, GDel{});
    PangoFontDescription* fd = zb().pango_font_description_new();
    zb().pango_font_description_set_family(fd, stil.schrift.c_str());
    zb().pango_font_description_set_weight(fd, stil.fett ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is taken in the surface's units, here points, without a conversion through
    // the font resolution.
    zb().pango_font_description_set_absolute_size(fd, stil.groesse * PANGO_SCALE);
    zb().pango_layout_set_font_description(l, fd);
    // The layout has made its own copy of the description, so this one can be released.
    zb().pango_font_description_free(fd);
    // Pango reads a width of -1 as "do not wrap". The lower bound of one point keeps a column
    // narrower than its padding from reaching negative widths.
    zb().pango_layout_set_width(l, static_cast<int>(std::max(1.0, breite) * PANGO_SCALE));
    // Breaks between words where possible and inside a word that is wider than the line.
    zb().pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    zb().pango_layout_set_alignment(l, a == Ausrichtung::rechts  ? PANGO_ALIGN_RIGHT
                                  : a == Ausrichtung::mitte ? PANGO_ALIGN_CENTER
                                                            : PANGO_ALIGN_LEFT);
    // Pango expects valid UTF-8, and the length passed below counts bytes, so it has to come from
    // the cleaned string.
    const std::string sauber = util::sanitize_utf8(text);
    zb().pango_layout_set_text(l, sauber.data(), static_cast<int>(sauber.size()));
    Block b;
    b.layout = lp;
    b.breite = breite;
    b.zeilenabstand = stil.zeilenabstand;
    // Pango reports one line even for an empty layout; zero is set here so that an empty text
    // takes up no height.
    b.zeilen = sauber.empty() ? 0 : zb().pango_layout_get_line_count(l);
    b.farbe = stil.farbe;
    return b;
  }

  // Records lines for the current page; -1 stands for the whole block. Neither this nor linie
  // moves y, so callers advance it themselves.
  void setze(Block b, double x, double y0, int von = 0, int anzahl = -1) {
    if (anzahl < 0) anzahl = b.zeilen;
    seiten.back().push_back(Schritt{std::move(b), x, y0, 0, {}, von, anzahl});
  }
  void linie(double x1, double x2, double y0, const Linie& l) { seiten.back().push_back(Schritt{{}, x1, y0, x2, l, 0, 0}); }

  // Height a table needs for its header and first row.
  double tabellenanfang(const Tabelle& t) const {
    double h = 0;
    if (!t.kopf.empty()) h += zeilenhoehe(t, t.kopf, t.kopfstil);
    if (!t.zeilen.empty()) h += zeilenhoehe(t, t.zeilen.front().zellen, t.zeilen.front().stil.value_or(t.stil));
    return h;
  }

  // Yields one block per column: missing texts become empty cells, and texts beyond the last
  // column are ignored. The wrapping width is the column's width less the padding on both sides.
  std::vector<Block> zellen(const Tabelle& t, const std::vector<std::string>& texte, const Stil& stil) const {
    std::vector<Block> out;
    for (std::size_t i = 0; i < t.spalten.size(); ++i) {
      const std::string& s = i < texte.size() ? texte[i] : std::string();
      out.push_back(block(s, stil, t.spalten[i].breite - 2 * t.polster_seite, t.spalten[i].ausrichtung));
    }
    return out;
  }

  // The tallest cell sets the row height, with at least one line even if every cell is empty. Two
  // lines at 12 points with 3 points of padding above and below give 3 + 24 + 3 = 30.
  double zeilenhoehe(const Tabelle& t, const std::vector<std::string>& texte, const Stil& stil) const {
    int n = 1;
    for (const auto& b : zellen(t, texte, stil)) n = std::max(n, b.zeilen);
    return t.polster_oben + n * stil.zeilenabstand + t.polster_unten;
  }

  // The least room an element needs to begin on a page, used to keep a heading with what follows.
  // A paragraph counts its space before and one line, a table its header and first row, a drawing
  // its full height; spaces and page breaks count nothing.
  double mindesthoehe(const Element& e) const {
    if (auto* a = std::get_if<Absatz>(&e)) return a->stil.abstand_vor + std::min(1, static_cast<int>(!a->text.empty())) * a->stil.zeilenabstand;
    if (auto* t = std::get_if<Tabelle>(&e)) return tabellenanfang(*t);
    if (auto* z = std::get_if<Zeichnung>(&e)) return z->hoehe;
    return 0;
  }

  void absatz(const Absatz& a, double folgend) {
    if (!oben()) y += a.stil.abstand_vor;
    Block b = block(a.text, a.stil, seite.textbreite(), a.ausrichtung);
    // A paragraph that does not fit together with the `folgend` points after it moves to a new
    // page as a whole. The space before it is then lost, since the break resets y.
    if (!oben() && b.hoehe() + folgend > rest()) umbruch();
    // A paragraph taller than a page is split line by line.
    int erste = 0;
    while (erste < b.zeilen) {
      // How many lines fit: with 100 points left and a leading of 13, seven. The tolerance keeps
      // an exact fit from being rounded down, and the minimum of one line makes the loop advance
      // even where no full line fits.
      const int passen = std::max(1, static_cast<int>((rest() + 1e-6) / b.zeilenabstand));
      const int n = std::min(passen, b.zeilen - erste);
      setze(b, seite.rand_links, y, erste, n);
      y += n * b.zeilenabstand;
      erste += n;
      if (erste < b.zeilen) umbruch();
    }
    // This may carry y past the bottom margin; rest() is then negative, and a following paragraph
    // starts a new page.
    y += a.stil.abstand_nach;
  }

  // The height comes from the caller, which needed it to decide on a page break. Cells are set
  // from the top of the row, and y ends on the row's lower edge, where the rules are drawn.
  void tabellenzeile(const Tabelle& t, const std::vector<std::string>& texte, const Stil& stil, double h) {
    double x = seite.rand_links;
    auto bs = zellen(t, texte, stil);
    for (std::size_t i = 0; i < bs.size(); ++i) {
      setze(bs[i], x + t.polster_seite, y + t.polster_oben);
      x += t.spalten[i].breite;
    }
    y += h;
  }

  double tabellenbreite(const Tabelle& t) const {
    double b = 0;
    for (const auto& s : t.spalten) b += s.breite;
    return b;
  }

  void kopf(const Tabelle& t) {
    if (t.kopf.empty()) return;
    tabellenzeile(t, t.kopf, t.kopfstil, zeilenhoehe(t, t.kopf, t.kopfstil));
    linie(seite.rand_links, seite.rand_links + tabellenbreite(t), y, t.kopflinie);
  }

  void tabelle(const Tabelle& t) {
    if (t.spalten.empty()) return;
    // Breaking before the header prevents it from standing alone at the foot of a page without its
    // first row.
    if (!oben() && tabellenanfang(t) > rest()) umbruch();
    kopf(t);
    const double x2 = seite.rand_links + tabellenbreite(t);
    for (std::size_t i = 0; i < t.zeilen.size(); ++i) {
      const auto& z = t.zeilen[i];
      const Stil& stil = z.stil.value_or(t.stil);
      double h = zeilenhoehe(t, z.zellen, stil);
      // Rows are not split. The check runs once per row, so a row taller than a page is still set
      // after a single break instead of breaking again and again.
      if (h > rest() && !(oben())) {
        // Taken before the break, the number of pages so far equals the number, counted from 1, of
        // the page that is ending.
        const int vorige = static_cast<int>(seiten.size());
        umbruch();
        if (t.uebertrag) {
          Block b = block(t.uebertrag(i, vorige), t.uebertrag_stil, tabellenbreite(t), Ausrichtung::rechts);
          setze(b, seite.rand_links, y);
          y += b.hoehe() + t.uebertrag_abstand;
        }
        kopf(t);
      }
      // Lies at the same height as the rule under the previous row or the header and is drawn
      // after it, so it covers that rule.
      if (z.linie_oben) linie(seite.rand_links, x2, y, *z.linie_oben);
      tabellenzeile(t, z.zellen, stil, h);
      linie(seite.rand_links, x2, y, z.linie_unten.value_or(t.zeilenlinie));
    }
    y += t.abstand_nach;
  }

  void setzen(const std::vector<Element>& inhalt) {
    for (std::size_t i = 0; i < inhalt.size(); ++i) {
      const Element& e = inhalt[i];
      if (auto* a = std::get_if<Absatz>(&e)) {
        // Looks one element ahead, so in a chain of kept paragraphs each reserves room just for
        // the start of its direct successor.
        double folgend = a->mit_naechstem && i + 1 < inhalt.size() ? mindesthoehe(inhalt[i + 1]) : 0;
        absatz(*a, folgend);
      } else if (auto* s = std::get_if<Abstand>(&e)) {
        // A space is dropped at the top of a page and cut off at the bottom margin, so it does not
        // cause a break or carry over to the next page.
        if (!oben()) y = std::min(unten, y + s->hoehe);
      } else if (std::holds_alternative<Seitenumbruch>(e)) {
        // Unconditional: a break requested on a page that is still empty leaves that page blank.
        umbruch();
      } else if (auto* t = std::get_if<Tabelle>(&e)) {
        tabelle(*t);
      } else if (auto* z = std::get_if<Zeichnung>(&e)) {
        // A drawing is not divided. One taller than the page is placed at the top of a page, and y
        // is capped below so that it stays within the margin.
        if (z->hoehe > rest() && !oben()) umbruch();
        Schritt st;
        st.x = seite.rand_links;
        st.y = y;
        st.zeichnung = z;
        seiten.back().push_back(std::move(st));
        y = std::min(unten, y + z->hoehe);
      }
    }
  }
};

// Draws lines [von, von + n) of a block with their tops one leading apart from y.
void zeichne(cairo_t* cr, const Block& b, double x, double y, int von, int n) {
  zb().cairo_set_source_rgb(cr, b.farbe.r, b.farbe.g, b.farbe.b);
  PangoLayoutIter* it = zb().pango_layout_get_iter(b.layout.get());
  int i = 0;
  // The iterator can only move forward from the first line, so lines before `von` are walked over
  // without being drawn.
  do {
    if (i >= von && i < von + n) {
      PangoRectangle log;
      zb().pango_layout_iter_get_line_extents(it, nullptr, &log);
      const double oberkante = log.y / double(PANGO_SCALE);
      const double grundlinie = zb().pango_layout_iter_get_baseline(it) / double(PANGO_SCALE) - oberkante;
      const double zeilenhoehe = log.height / double(PANGO_SCALE);
      // Centres the line's own height within the leading, then goes down to the baseline. With a
      // leading of 13, a line height of 11 and a baseline 9 below the line's top, the first
      // baseline is at y + 1 + 9 = y + 10 and the next at y + 23.
      const double basis = y + (i - von) * b.zeilenabstand + (b.zeilenabstand - zeilenhoehe) / 2 + grundlinie;
      // log.x holds the shift that alignment gives the line inside the layout's width.
      zb().cairo_move_to(cr, x + log.x / double(PANGO_SCALE), basis);
      zb().pango_cairo_show_layout_line(cr, zb().pango_layout_iter_get_line_readonly(it));
    }
    ++i;
  } while (zb().pango_layout_iter_next_line(it));
  zb().pango_layout_iter_free(it);
}

// Read position for cairo's PNG callback. The data is a view, so the image's string must live
// until the surface has been created.
struct PngLeser {
  std::string_view daten;
  std::size_t pos = 0;
};
cairo_status_t png_lesen(void* quelle, unsigned char* ziel, unsigned int laenge) {
  auto* l = static_cast<PngLeser*>(quelle);
  // cairo expects exactly the requested number of bytes, so a shorter remainder is an error. pos
  // never exceeds the size, which keeps the subtraction from wrapping around.
  if (l->daten.size() - l->pos < laenge) return CAIRO_STATUS_READ_ERROR;
  std::copy_n(l->daten.data() + l->pos, laenge, ziel);
  l->pos += laenge;
  return CAIRO_STATUS_SUCCESS;
}

// A PNG that cairo cannot read is left out rather than failing the document.
void zeichne_bild(cairo_t* cr, const Bild& b, double x0, double y0) {
  PngLeser leser{b.png};
  cairo_surface_t* bild = zb().cairo_image_surface_create_from_png_stream(png_lesen, &leser);
  // cairo returns an error surface rather than null on failure, so it is owned before its status
  // is checked.
  std::unique_ptr<cairo_surface_t, decltype(&::cairo_surface_destroy)> bl(bild, zb().cairo_surface_destroy);
  if (zb().cairo_surface_status(bild) != CAIRO_STATUS_SUCCESS) return;
  const int w = zb().cairo_image_surface_get_width(bild), h = zb().cairo_image_surface_get_height(bild);
  if (w <= 0 || h <= 0) return;
  zb().cairo_save(cr);
  zb().cairo_translate(cr, x0 + b.x, y0 + b.y);
  // Scales pixels to the box, each axis by itself: an image 200 pixels wide in a box of 50 points
  // gets the factor 0.25. Proportions are kept only if the box has those of the image. The
  // surrounding save and restore confine the transformation to this image.
  zb().cairo_scale(cr, b.breite / w, b.hoehe / h);
  zb().cairo_set_source_surface(cr, bild, 0, 0);
  zb().cairo_paint(cr);
  zb().cairo_restore(cr);
}

// Parts are painted in list order, later ones over earlier ones, each shifted by (x0, y0). The
// Satz is needed to lay out labels.
void zeichne(cairo_t* cr, const Satz& satz, const Zeichnung& z, double x0, double y0) {
  for (const auto& teil : z.teile) {
    if (auto* st = std::get_if<Strich>(&teil)) {
      zb().cairo_set_source_rgb(cr, st->linie.farbe.r, st->linie.farbe.g, st->linie.farbe.b);
      zb().cairo_set_line_width(cr, st->linie.staerke);
      zb().cairo_move_to(cr, x0 + st->x1, y0 + st->y1);
      zb().cairo_line_to(cr, x0 + st->x2, y0 + st->y2);
      zb().cairo_stroke(cr);
    } else if (auto* k = std::get_if<Kreis>(&teil)) {
      zb().cairo_set_source_rgb(cr, k->farbe.r, k->farbe.g, k->farbe.b);
      // Without a new sub-path, cairo would join a current point left on the path to the start of
      // the arc.
      zb().cairo_new_sub_path(cr);
      zb().cairo_arc(cr, x0 + k->x, y0 + k->y, k->radius, 0, 2 * 3.14159265358979323846);
      zb().cairo_fill(cr);
    } else if (auto* b = std::get_if<Beschriftung>(&teil)) {
      const bool umbruch = b->breite > 0;
      // A label without a width gets a box of 400 points so that alignment has something to work
      // in, and at most its first line is drawn. Right-aligned at x = 500, the box runs from 100
      // to 500 and the text ends at 500.
      const double BREITE = umbruch ? b->breite : 400;
      const double links = b->ausrichtung == Ausrichtung::rechts  ? b->x - BREITE
                           : b->ausrichtung == Ausrichtung::mitte ? b->x - BREITE / 2
                                                                  : b->x;
      Block bl = satz.block(b->text, b->stil, BREITE, b->ausrichtung);
      zeichne(cr, bl, x0 + links, y0 + b->y, 0, umbruch ? bl.zeilen : std::min(bl.zeilen, 1));
    } else if (auto* f = std::get_if<Flaeche>(&teil)) {
      zb().cairo_set_source_rgb(cr, f->farbe.r, f->farbe.g, f->farbe.b);
      // The radius is limited to half the shorter side so that opposite corners cannot overlap: a
      // box of 40 by 10 with radius 8 gets 5, which makes its short ends half circles.
      const double x = x0 + f->x, y = y0 + f->y, r = std::min({f->radius, f->breite / 2, f->hoehe / 2});
      if (r <= 0) {
        zb().cairo_rectangle(cr, x, y, f->breite, f->hoehe);
      } else {
        constexpr double PI = 3.14159265358979323846;
        zb().cairo_new_sub_path(cr);
        // With y pointing down, growing angles run clockwise. The arcs go from the top right
        // corner round to the top left, and cairo adds the straight edges between them.
        zb().cairo_arc(cr, x + f->breite - r, y + r, r, -PI / 2, 0);
        zb().cairo_arc(cr, x + f->breite - r, y + f->hoehe - r, r, 0, PI / 2);
        zb().cairo_arc(cr, x + r, y + f->hoehe - r, r, PI / 2, PI);
        zb().cairo_arc(cr, x + r, y + r, r, PI, 3 * PI / 2);
        zb().cairo_close_path(cr);
      }
      zb().cairo_fill(cr);
    } else if (auto* bild = std::get_if<Bild>(&teil)) {
      zeichne_bild(cr, *bild, x0, y0);
    }
  }
}

// The drawing is tested first because its step has no layout either and would otherwise be taken
// for a rule.
void zeichne(cairo_t* cr, const Satz& satz, const Schritt& s) {
  if (s.zeichnung) {
    zeichne(cr, satz, *s.zeichnung, s.x, s.y);
    return;
  }
  if (!s.block.layout) {
    zb().cairo_set_source_rgb(cr, s.linie.farbe.r, s.linie.farbe.g, s.linie.farbe.b);
    zb().cairo_set_line_width(cr, s.linie.staerke);
    zb().cairo_move_to(cr, s.x, s.y);
    zb().cairo_line_to(cr, s.x2, s.y);
    zb().cairo_stroke(cr);
    return;
  }
  zeichne(cr, s.block, s.x, s.y, s.von, s.anzahl);
}

// Cairo's write callback; the string behind `ziel` must outlive the surface, which may still write
// while being finished or destroyed.
cairo_status_t anhaengen(void* ziel, const unsigned char* daten, unsigned int laenge) {
  static_cast<std::string*>(ziel)->append(reinterpret_cast<const char*>(daten), laenge);
  return CAIRO_STATUS_SUCCESS;
}

struct Ergebnis {
  std::string pdf;
  int seiten = 0;
};

// Both passes run on a real PDF surface, even for counting, so that measuring and drawing share
// one context. The owners are declared in the order surface, cairo context, pango context and are
// therefore released in reverse.
Ergebnis ausfuehren(const Dokument& d, bool zeichnen) {
  Ergebnis out;
  cairo_surface_t* flaeche =
      zb().cairo_pdf_surface_create_for_stream(anhaengen, &out.pdf, d.seite.breite, d.seite.hoehe);
  std::unique_ptr<cairo_surface_t, decltype(&::cairo_surface_destroy)> fl(flaeche, zb().cairo_surface_destroy);
  if (zb().cairo_surface_status(flaeche) != CAIRO_STATUS_SUCCESS) throw PdfsatzFehler("PDF-Fläche nicht angelegt");
  auto meta = [&](cairo_pdf_metadata_t art, const std::string& wert) {
    // Empty properties are left out instead of being stored as empty strings.
    if (!wert.empty()) zb().cairo_pdf_surface_set_metadata(flaeche, art, util::sanitize_utf8(wert).c_str());
  };
  meta(CAIRO_PDF_METADATA_TITLE, d.metadaten.titel);
  meta(CAIRO_PDF_METADATA_AUTHOR, d.metadaten.autor);
  meta(CAIRO_PDF_METADATA_SUBJECT, d.metadaten.thema);
  meta(CAIRO_PDF_METADATA_CREATOR, d.metadaten.ersteller);
  meta(CAIRO_PDF_METADATA_CREATE_DATE, d.metadaten.erstellt);
  cairo_t* cr = zb().cairo_create(flaeche);
  std::unique_ptr<cairo_t, decltype(&::cairo_destroy)> c(cr, zb().cairo_destroy);
  // Outline metrics: the layout measured here is the layout drawn in the PDF.
  PangoContext* ctx = zb().pango_cairo_create_context(cr);
  std::unique_ptr<PangoContext, GDel> pc(ctx);
  cairo_font_options_t* fo = zb().cairo_font_options_create();
  zb().cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  zb().cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  zb().pango_cairo_context_set_font_options(ctx, fo);
  zb().cairo_font_options_destroy(fo);

  Satz satz(ctx, d.seite);
  satz.setzen(d.inhalt);
  out.seiten = static_cast<int>(satz.seiten.size());
  if (!zeichnen) return out;

  for (int n = 1; n <= out.seiten; ++n) {
    for (const auto& s : satz.seiten[n - 1]) zeichne(cr, satz, s);
    // Drawn after the page's content and so on top of it. The drawing is a local value and is
    // painted at once instead of being stored as a step.
    if (d.rahmen) {
      const Zeichnung z = d.rahmen(n, out.seiten);
      zeichne(cr, satz, z, 0, 0);
    }
    if (d.fuss) {
      const Fuss& f = *d.fuss;
      const double breite = d.seite.textbreite();
      // Top of the footer line, measured up from the page's lower edge. With the default sizes
      // this is about 841.9 - 28.3 - 9 = 804.5 points, below the content, which ends near 790.9.
      const double top = d.seite.hoehe - f.abstand_unten - f.stil.zeilenabstand;
      if (f.links) {
        Block b = satz.block(f.links(n, out.seiten), f.stil, breite, Ausrichtung::links);
        // Both footer texts use the full text width and are told apart by alignment alone. Each is
        // limited to one line, and an empty text draws nothing.
        zeichne(cr, b, d.seite.rand_links, top, 0, std::min(b.zeilen, 1));
      }
      if (f.rechts) {
        Block b = satz.block(f.rechts(n, out.seiten), f.stil, breite, Ausrichtung::rechts);
        zeichne(cr, b, d.seite.rand_links, top, 0, std::min(b.zeilen, 1));
      }
    }
    zb().cairo_show_page(cr);
  }
  // The end of the PDF is written when the surface is finished. Doing that here, not in the
  // destructor, lets the status below report write errors and completes the bytes before they are
  // returned.
  c.reset();
  zb().cairo_surface_finish(flaeche);
  if (zb().cairo_surface_status(flaeche) != CAIRO_STATUS_SUCCESS)
    throw PdfsatzFehler(std::string("PDF nicht geschrieben: ") +
                        zb().cairo_status_to_string(zb().cairo_surface_status(flaeche)));
  return out;
}

}  // namespace

std::string setzen(const Dokument& dokument) { return ausfuehren(dokument, true).pdf; }

// Runs the whole layout, so it costs shaping all texts and can throw as setzen does; footer and
// frame callbacks are not called.
int seitenzahl(const Dokument& dokument) { return ausfuehren(dokument, false).seiten; }

int zeilenzahl(const std::string& text, const Stil& stil, double breite) {
  // Returns before the measuring context is built, so an empty text does not load the libraries.
  if (text.empty()) return 0;
  // One measuring context per thread, set up like the one `ausfuehren` draws with.
  struct Messung {
    // Receives whatever bytes the surface writes. As a member it outlives the destructor's body,
    // in which the surface is released.
    std::string verworfen;
    Seite seite;
    cairo_surface_t* flaeche = nullptr;
    cairo_t* cr = nullptr;
    PangoContext* ctx = nullptr;
    Messung() {
      flaeche = zb().cairo_pdf_surface_create_for_stream(anhaengen, &verworfen, seite.breite, seite.hoehe);
      cr = zb().cairo_create(flaeche);
      ctx = zb().pango_cairo_create_context(cr);
      cairo_font_options_t* fo = zb().cairo_font_options_create();
      zb().cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
      zb().cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
      zb().pango_cairo_context_set_font_options(ctx, fo);
      zb().cairo_font_options_destroy(fo);
    }
    // Releases in reverse order of creation. The copy operations are deleted below because a copy
    // would release the same objects twice.
    ~Messung() {
      zb().g_object_unref(ctx);
      zb().cairo_destroy(cr);
      zb().cairo_surface_destroy(flaeche);
    }
    Messung(const Messung&) = delete;
    Messung& operator=(const Messung&) = delete;
  };
  // Built at a thread's first non-empty text and reused afterwards, which spares each call a new
  // surface and keeps threads from sharing a pango context.
  thread_local Messung m;
  // Serves here just as the carrier of block(); no page is filled. The default page size does not
  // affect the result, since the wrapping width is passed explicitly.
  const Satz satz(m.ctx, m.seite);
  return satz.block(text, stil, breite, Ausrichtung::links).zeilen;
}

}  // namespace fendrel::pdfsatz
