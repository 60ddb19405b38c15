#include "fendrel/rechnungen/pdf.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "fendrel/core/i18n.hpp"
#include "fendrel/ocr/pdfbild.hpp"
#include "fendrel/rechnungen/abbildung.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/rechnungen/cii.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/texte.hpp"
#include "fendrel/util/pdfsatz.hpp"
#include "fendrel/util/qr.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::rechnungen::pdf {

using i18n::_;

namespace {

using pdfsatz::Ausrichtung;
using pdfsatz::Farbe;
using pdfsatz::mm;
using pdfsatz::Stil;
using util::Json;

bool leer(const std::string& s) { return util::strip(s).empty(); }

const Farbe TEXT = Farbe::hex("#1a1a1a"), GRAU = Farbe::hex("#5f5f5f"), HELLGRAU = Farbe::hex("#8a8a8a"),
            LINIE = Farbe::hex("#d6d6d6"), FLAECHE = Farbe::hex("#f4f4f1"), WEISS = Farbe::hex("#ffffff");

constexpr double LINKS = mm(20), BREITE = mm(170), OBEN = mm(27), SEITE_HOEHE = mm(297);
constexpr double FUSS_HOEHE = mm(22), ANSCHRIFT_BREITE = mm(85), ANSCHRIFT_HOEHE = mm(45), LUECKE = mm(5);
constexpr double QR_GROESSE = mm(32), LOGO_BREITE = mm(50), LOGO_HOEHE = mm(12), INFO_LABEL = mm(30);

Stil stil(double groesse, double zeilenabstand, Farbe farbe = TEXT, bool fett = false) {
  return Stil{.fett = fett, .groesse = groesse, .zeilenabstand = zeilenabstand, .farbe = farbe};
}

// One render: the document, its language and currency.
struct Satz {
  const Rechnung& r;
  const Felder& f;
  std::string sprache;
  bool entwurf;

  std::string t(std::string_view k) const { return texte::text(sprache, k); }
  std::string t(std::string_view k, const Json& w) const { return texte::text(sprache, k, w); }
  std::string geld(const Decimal& d) const { return texte::geld(sprache, d, f.waehrung); }
  std::string betrag(const Decimal& d) const { return texte::betrag(sprache, d); }
  std::string zahl(const Decimal& d) const { return texte::zahl(sprache, d); }
  std::string datum(const std::optional<Datum>& d) const { return texte::datum(sprache, d); }
  std::string nummer() const { return entwurf ? "" : f.nummer; }
  // A cancellation or correction takes amounts back: it prints them negative.
  Decimal vz(const Decimal& d) const { return r.ist_storno() ? -d : d; }
  // An amount that lowers the sum above it (an allowance, a deducted part).
  std::string abzug(const Decimal& d) const { return r.ist_storno() ? geld(d) : "- " + geld(d); }

  bool laender_verschieden() const { return !leer(f.empfaenger.land) && f.empfaenger.land != f.aussteller.land; }
  bool zeigt_steuer() const { return !r.ohne_steuer(); }

  std::string titel() const {
    if (f.art == Art::angebot) return entwurf ? t("angebot_entwurf") : t("angebot", {{"nummer", nummer()}});
    if (f.art == Art::mahnung)
      return f.mahnstufe <= 1 ? t("erinnerung") : t("mahnung", {{"stufe", std::to_string(f.mahnstufe - 1)}});
    if (r.ist_storno()) {
      const char* k = f.korrektur == Korrektur::teil        ? "korrektur_teil"
                      : f.korrektur == Korrektur::gutschrift ? "gutschrift"
                                                             : "storno";
      return t(k, {{"nummer", nummer()}});
    }
    const char* k = f.rechnungsart == Rechnungsart::abschlag ? "abschlag"
                    : f.rechnungsart == Rechnungsart::schluss ? "schluss"
                                                              : "rechnung";
    if (entwurf) return t(std::string(k) + "_entwurf");
    return t(k, {{"nummer", nummer()}});
  }

  std::string untertitel() const {
    if (r.ist_storno()) {
      std::string vom = f.storno_von_datum ? t("vom", {{"datum", datum(f.storno_von_datum)}}) : "";
      return t(f.korrektur == Korrektur::voll ? "storno_von" : "korrektur_zu",
               {{"nummer", f.storno_von_nummer}, {"datum", vom}});
    }
    if (f.art == Art::rechnung && f.kleinbetrag) return t("kleinbetrag");
    return "";
  }

  std::vector<std::pair<std::string, std::string>> angaben() const {
    std::vector<std::pair<std::string, std::string>> z;
    if (f.art == Art::angebot) {
      if (!entwurf) z.emplace_back(t("angebotsnummer"), f.nummer);
      z.emplace_back(t("angebotsdatum"), datum(f.datum));
      if (f.gueltig_bis) z.emplace_back(t("gueltig_bis"), datum(f.gueltig_bis));
      return z;
    }
    if (f.art == Art::mahnung) {
      z.emplace_back(t("datum"), datum(f.datum));
      z.emplace_back(t("bezug"), bezug(f.bezug_nummer, f.bezug_datum));
      return z;
    }
    if (!entwurf) z.emplace_back(t("rechnungsnummer"), f.nummer);
    z.emplace_back(t("rechnungsdatum"), datum(f.datum));
    if (f.leistung_von)
      z.emplace_back(t("leistungszeitraum"),
                     t("zeitraum_wert", {{"von", datum(f.leistung_von)}, {"bis", datum(f.leistungsdatum)}}));
    else
      z.emplace_back(t("leistungsdatum"), datum(f.leistungsdatum));
    if (r.ist_storno())
      z.emplace_back(t("bezug"), bezug(f.storno_von_nummer, f.storno_von_datum));
    else
      z.emplace_back(t("faellig_am"), datum(f.faellig));
    if (!leer(f.empfaenger.leitweg_id)) z.emplace_back(t("leitweg_id"), f.empfaenger.leitweg_id);
    return z;
  }

  std::string bezug(const std::string& nr, const std::optional<Datum>& d) const {
    return d ? t("bezug_wert", {{"nummer", nr}, {"datum", datum(d)}}) : nr;
  }

  bool hat_zahlungsblock() const {
    return f.art == Art::mahnung || (f.art == Art::rechnung && !r.ist_storno());
  }
  Decimal zahlbetrag() const {
    if (f.art == Art::mahnung && f.offen) return *f.offen;
    return r.zahlbetrag();
  }
  std::string zweck_nummer() const { return f.art == Art::mahnung ? f.bezug_nummer : f.nummer; }
};

std::string lesen(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Width and height from a PNG's header; nothing for anything else.
std::optional<std::pair<double, double>> png_mass(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return std::nullopt;
  auto zahl = [&](std::size_t i) {
    return double((std::uint32_t(std::uint8_t(png[i])) << 24) | (std::uint32_t(std::uint8_t(png[i + 1])) << 16) |
                  (std::uint32_t(std::uint8_t(png[i + 2])) << 8) | std::uint32_t(std::uint8_t(png[i + 3])));
  };
  double w = zahl(16), h = zahl(20);
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::make_pair(w, h);
}

std::string vierer(std::string_view iban) {
  std::string roh, o;
  for (char c : iban)
    if (c != ' ') roh += c;
  for (std::size_t i = 0; i < roh.size(); ++i) {
    if (i && i % 4 == 0) o += ' ';
    o += roh[i];
  }
  return o;
}

using pdfsatz::Beschriftung;
using pdfsatz::Zeichnung;

void text_an(Zeichnung& z, double x, double y, std::string text, const Stil& s, Ausrichtung a = Ausrichtung::links) {
  z.teile.push_back(Beschriftung{.x = x, .y = y, .text = std::move(text), .stil = s, .ausrichtung = a});
}
// A label wrapped within `breite`; the height it takes (its lines one leading apart).
double text_im_feld(Zeichnung& z, double x, double y, std::string text, const Stil& s, double breite,
                    Ausrichtung a = Ausrichtung::links) {
  const int zeilen = std::max(1, pdfsatz::zeilenzahl(text, s, breite));
  z.teile.push_back(
      Beschriftung{.x = x, .y = y, .text = std::move(text), .stil = s, .ausrichtung = a, .breite = breite});
  return zeilen * s.zeilenabstand;
}
void strich(Zeichnung& z, double x1, double y1, double x2, double y2, double staerke, Farbe farbe) {
  z.teile.push_back(pdfsatz::Strich{x1, y1, x2, y2, {staerke, farbe}});
}

// The letterhead row: address field and information block.
Zeichnung briefkopf(const Satz& s) {
  Zeichnung z;
  const Partei &a = s.f.aussteller, &e = s.f.empfaenger;
  std::vector<std::string> teile;
  std::string name = a.name + (leer(a.rechtsform) || a.name.find(a.rechtsform) != std::string::npos ? "" : " " + a.rechtsform);
  for (const std::string& teil :
       {name, a.strasse, util::strip(a.plz + " " + a.ort) + (s.laender_verschieden() ? " " + texte::land(s.sprache, a.land) : "")})
    if (!leer(teil)) teile.push_back(util::strip(teil));
  std::string ruecksende;
  for (const auto& teil : teile) ruecksende += (ruecksende.empty() ? "" : " · ") + teil;
  text_an(z, 0, 0, ruecksende, stil(6.5, 8, GRAU));
  strich(z, 0, 10, ANSCHRIFT_BREITE, 10, 0.5, LINIE);
  double y = 10 + mm(2.5);
  if (!leer(e.name)) {
    // Long names and streets wrap inside the address field, never into the information block.
    const Stil anschrift = stil(10, 14);
    y += text_im_feld(z, 0, y, e.name, stil(10, 14, TEXT, true), ANSCHRIFT_BREITE);
    std::vector<std::string> zeilen = {e.ansprechpartner, e.strasse, util::strip(e.plz + " " + e.ort)};
    if (s.laender_verschieden()) zeilen.push_back(texte::land(s.sprache, e.land));
    if (!leer(e.ust_id)) zeilen.push_back(s.t("ust_idnr", {{"wert", e.ust_id}}));
    for (const auto& zeile : zeilen)
      if (!leer(zeile)) y += text_im_feld(z, 0, y, zeile, anschrift, ANSCHRIFT_BREITE);
  }
  double iy = mm(3.2);
  const double ix = ANSCHRIFT_BREITE + LUECKE;
  // The value keeps clear of its label: labels take up to INFO_LABEL of the block.
  const double wertbreite = BREITE - ix - INFO_LABEL;
  for (const auto& [label, wert] : s.angaben()) {
    text_an(z, ix, iy + 1.5, label, stil(8, 11, GRAU));
    iy += text_im_feld(z, BREITE, iy, wert, stil(9.5, 11), wertbreite, Ausrichtung::rechts) + 2.2;
  }
  z.hoehe = std::max({ANSCHRIFT_HOEHE, y, iy});
  return z;
}

pdfsatz::Tabelle positionen(const Satz& s) {
  pdfsatz::Tabelle t;
  const bool steuer = s.zeigt_steuer();
  t.spalten = {{mm(11)}, {mm(steuer ? 71 : 85)}, {mm(24), Ausrichtung::rechts}, {mm(24), Ausrichtung::rechts}};
  if (steuer) t.spalten.push_back({mm(14), Ausrichtung::rechts});
  t.spalten.push_back({mm(26), Ausrichtung::rechts});
  t.kopf = {s.t("pos"), s.t("leistung"), s.t("menge"), s.t("einzelpreis")};
  if (steuer) t.kopf.push_back(s.t("satz"));
  t.kopf.push_back(s.t("betrag", {{"zeichen", texte::zeichen(s.f.waehrung)}}));
  t.kopfstil = stil(7.5, 9, GRAU, true);
  t.kopflinie = {0.8, TEXT};
  t.stil = stil(9.5, 12.5);
  t.zeilenlinie = {0.4, LINIE};
  t.polster_oben = 5;
  t.polster_unten = 7;
  t.polster_seite = 4;
  int nr = 0;
  for (const auto& p : s.f.positionen) {
    std::string beschreibung = p.bezeichnung;
    if (p.rabatt != 0)
      beschreibung += "\n" + s.t("rabatt_position", {{"prozent", s.zahl(p.rabatt)}, {"betrag", s.geld(s.vz(p.rabatt_betrag()))}});
    const int stellen = std::clamp(rechnungen::stellen(p.einzelpreis), 2, 4);
    std::vector<std::string> z = {std::to_string(++nr), beschreibung,
                                  s.zahl(p.menge) + " " + texte::einheit(s.sprache, p.einheit),
                                  texte::betrag(s.sprache, s.vz(p.einzelpreis), stellen)};
    if (steuer) z.push_back(s.zahl(p.satz) + " %");
    z.push_back(s.betrag(s.vz(p.netto())));
    t.zeilen.push_back({z});
  }
  // The carried-forward sum: the net amounts of every position before the new part.
  std::vector<Decimal> vorher(s.f.positionen.size() + 1, Decimal(0));
  for (std::size_t i = 0; i < s.f.positionen.size(); ++i) vorher[i + 1] = vorher[i] + s.f.positionen[i].netto();
  const Satz kopie = s;
  t.uebertrag = [kopie, vorher](std::size_t erste, int vorige) {
    return kopie.t("uebertrag", {{"n", std::to_string(vorige)}, {"betrag", kopie.geld(kopie.vz(vorher[erste]))}});
  };
  t.uebertrag_stil = stil(7, 9, GRAU);
  return t;
}

// The sums block: rows of label and amount at the right text edge.
void summen(const Satz& s, std::vector<pdfsatz::Element>& inhalt) {
  pdfsatz::Tabelle t;
  t.spalten = {{BREITE - mm(95)}, {mm(63)}, {mm(4)}, {mm(28), Ausrichtung::rechts}};
  t.stil = stil(9.5, 12);
  t.polster_oben = t.polster_unten = 2.5;
  t.polster_seite = 0;
  t.zeilenlinie = {0, WEISS};
  auto zeile = [&](std::string label, std::string wert, bool fett = false) {
    pdfsatz::Tabellenzeile z{{"", std::move(label), "", std::move(wert)}};
    if (fett) z.stil = stil(9.5, 12, TEXT, true);
    t.zeilen.push_back(std::move(z));
  };
  const Rechnung& r = s.r;
  const Felder& f = s.f;
  std::string gesamt_label, gesamt_wert;
  if (f.art == Art::mahnung) {
    zeile(s.t("rechnungsbetrag"), s.geld(r.brutto()));
    if (f.gezahlt && *f.gezahlt > 0) zeile(s.t("bereits_gezahlt"), "- " + s.geld(*f.gezahlt));
    if (f.mahnkosten && *f.mahnkosten != 0) zeile(s.t("mahnkosten"), s.geld(*f.mahnkosten));
    if (f.zinsen && *f.zinsen != 0) zeile(s.t("verzugszinsen"), s.geld(*f.zinsen));
    gesamt_label = s.t("offener_betrag");
    gesamt_wert = s.geld(f.offen.value_or(Decimal(0)));
  } else {
    if (!r.nachlass_werte().empty()) {
      zeile(s.t("summe_positionen"), s.geld(s.vz(r.netto())));
      const bool mehrere = r.positionssummen().size() > 1;
      for (const auto& w : r.nachlass_werte()) {
        const Nachlass& n = f.nachlaesse[w.index];
        std::string label = n.grund + (n.prozent ? " " + s.zahl(*n.prozent) + " %" : "");
        if (mehrere) label = s.t("nachlass_satz", {{"grund", label}, {"satz", s.zahl(w.satz)}});
        zeile(label, n.zuschlag ? s.geld(s.vz(w.betrag)) : s.abzug(w.betrag));
      }
    }
    if (s.zeigt_steuer()) {
      zeile(s.t("summe_netto"), s.geld(s.vz(r.basis())));
      for (const auto& g : r.steuergruppen())
        if (g.satz != 0)
          zeile(s.t("umsatzsteuer", {{"satz", s.zahl(g.satz)}, {"basis", s.geld(s.vz(g.basis))}}), s.geld(s.vz(g.steuer)));
    }
    if (!f.vorrechnungen.empty()) {
      zeile(s.t("gesamtbetrag"), s.geld(s.vz(r.brutto())), true);
      for (const auto& v : f.vorrechnungen)
        zeile(s.t("abzueglich", {{"nummer", v.nummer}, {"datum", s.datum(v.datum)}}) + "\n" +
                  s.t("abzueglich_teile", {{"netto", s.geld(v.netto())}, {"steuer", s.geld(v.steuer())}}),
              s.abzug(v.brutto()));
      gesamt_label = s.t("noch_zu_zahlen");
      gesamt_wert = s.geld(s.vz(r.zahlbetrag()));
    } else {
      gesamt_label = s.t("gesamtbetrag");
      gesamt_wert = s.geld(s.vz(r.brutto()));
    }
  }
  pdfsatz::Tabellenzeile g{{"", gesamt_label, "", gesamt_wert}};
  g.stil = stil(12, 14, TEXT, true);
  g.stil->abstand_vor = mm(3.5);
  g.linie_oben = pdfsatz::Linie{1.2, Farbe::hex(akzent(r))};
  t.zeilen.push_back(std::move(g));
  inhalt.push_back(std::move(t));
  if (f.art != Art::mahnung) {
    std::string hinweis = r.steuerhinweis();
    if (!hinweis.empty())
      inhalt.push_back(pdfsatz::Absatz{hinweis, [] { auto x = stil(7.5, 10, GRAU); x.abstand_vor = mm(1.5); return x; }(),
                                       Ausrichtung::rechts});
    if (f.waehrung != "EUR" && f.kurs) {
      const int stellen = std::clamp(rechnungen::stellen(*f.kurs), 2, 4);
      auto x = stil(7.5, 10, GRAU);
      x.abstand_vor = mm(1.5);
      inhalt.push_back(pdfsatz::Absatz{
          s.t("steuer_eur", {{"betrag", texte::geld(s.sprache, r.steuer_eur(), "EUR")},
                             {"kurs", texte::betrag(s.sprache, *f.kurs, stellen)},
                             {"waehrung", f.waehrung},
                             {"datum", s.datum(f.kurs_datum)}}),
          x, Ausrichtung::rechts});
    }
  }
}

// The code's modules as squares, with the four-module quiet zone inside the
// square and a thin frame around it.
void qr_zeichnen(Zeichnung& z, double x, double y, const std::string& payload) {
  const auto module = util::qr_module(payload);
  if (module.empty()) return;
  const double n = double(module.size()) + 8;
  const double m = QR_GROESSE / n;
  z.teile.push_back(pdfsatz::Flaeche{x, y, QR_GROESSE, QR_GROESSE, 0, WEISS});
  for (std::size_t r = 0; r < module.size(); ++r) {
    std::size_t c = 0;
    while (c < module.size()) {
      if (!module[r][c]) {
        ++c;
        continue;
      }
      std::size_t ende = c;
      while (ende < module.size() && module[r][ende]) ++ende;
      z.teile.push_back(pdfsatz::Flaeche{x + (4 + double(c)) * m, y + (4 + double(r)) * m, double(ende - c) * m, m, 0,
                                         Farbe{0, 0, 0}});
      c = ende;
    }
  }
  strich(z, x, y, x + QR_GROESSE, y, 0.5, LINIE);
  strich(z, x, y + QR_GROESSE, x + QR_GROESSE, y + QR_GROESSE, 0.5, LINIE);
  strich(z, x, y, x, y + QR_GROESSE, 0.5, LINIE);
  strich(z, x + QR_GROESSE, y, x + QR_GROESSE, y + QR_GROESSE, 0.5, LINIE);
}

void zahlungsblock(const Satz& s, std::vector<pdfsatz::Element>& inhalt) {
  const Felder& f = s.f;
  const Decimal betrag = s.zahlbetrag();
  std::string skonto;
  if (f.art == Art::rechnung && s.r.skonto_bis())
    skonto = s.t("skonto_zeile", {{"datum", s.datum(s.r.skonto_bis())},
                                  {"prozent", s.zahl(*f.skonto_prozent)},
                                  {"betrag", s.geld(betrag - *s.r.skonto_betrag())}});
  const std::string bitte = s.t("bitte_ueberweisen", {{"betrag", s.geld(betrag)}, {"datum", s.datum(f.faellig)}});
  inhalt.push_back(pdfsatz::Abstand{mm(8)});
  if (leer(f.aussteller.iban)) {
    inhalt.push_back(pdfsatz::Absatz{bitte + (skonto.empty() ? "" : " " + skonto), stil(9.5, 13)});
    return;
  }
  const auto payload = epc_qr_text(s.r);
  Zeichnung z;
  const double links = mm(6) + (payload ? mm(38) : 0);
  double y = mm(5);
  const double wert_x = links + mm(32);
  text_an(z, links, y, bitte, stil(9.5, 13, TEXT, true));
  y += 13;
  if (!skonto.empty()) {
    y += mm(1);
    text_an(z, links, y, skonto, stil(9, 12));
    y += 12;
  }
  y += mm(2);
  const std::string empfaenger = leer(f.aussteller.kontoinhaber) ? f.aussteller.name : f.aussteller.kontoinhaber;
  for (const auto& [label, wert] : std::vector<std::pair<std::string, std::string>>{
           {s.t("empfaenger"), empfaenger},
           {"IBAN", vierer(f.aussteller.iban)},
           {s.t("verwendungszweck"), s.t("zweck", {{"nummer", s.zweck_nummer()}})}}) {
    text_an(z, links, y, label, stil(9, 12, GRAU));
    text_an(z, wert_x, y, wert, stil(9, 12));
    y += 12 + 2;
  }
  if (payload) {
    y += mm(1.5);
    text_an(z, links, y, s.t("girocode"), stil(7, 9, GRAU));
    y += 9;
  }
  const double hoehe = std::max(y, (payload ? QR_GROESSE + mm(5) : 0.0)) + mm(5);
  z.teile.insert(z.teile.begin(), pdfsatz::Flaeche{0, 0, BREITE, hoehe, mm(2), FLAECHE});
  if (payload) qr_zeichnen(z, mm(6), mm(5), *payload);
  z.hoehe = hoehe;
  inhalt.push_back(std::move(z));
}

// Brand, running head, draft mark, footer and page number of one page.
Zeichnung rahmen(const Satz& s, const std::vector<std::vector<std::string>>& spalten,
                 const std::optional<std::string>& logo, int seite, int seiten) {
  Zeichnung z;
  const Partei& a = s.f.aussteller;
  if (seite == 1) {
    const double oben = mm(14);
    std::optional<std::pair<double, double>> mass = logo ? png_mass(*logo) : std::nullopt;
    if (mass) {
      auto [w, h] = *mass;
      const bool schmal = w <= 1.5 * h;
      double faktor = std::min(LOGO_BREITE / w, (schmal ? mm(8) : LOGO_HOEHE) / h);
      const double bw = w * faktor, bh = h * faktor;
      z.teile.push_back(pdfsatz::Bild{LINKS, oben, bw, bh, *logo});
      if (schmal) text_an(z, LINKS + bw + mm(3), oben + bh / 2 + 4.2 - 12, a.name, stil(12, 14, TEXT, true));
    } else {
      text_an(z, LINKS, oben + mm(4) + 4.2 - 12, a.name, stil(12, 14, TEXT, true));
    }
  } else {
    const double grund = mm(15) - 7.5;
    const std::string kopf = s.titel();
    text_an(z, LINKS, grund, kopf + " · " + s.f.empfaenger.name + " · " + s.datum(s.f.datum), stil(7.5, 9, GRAU));
    text_an(z, LINKS + BREITE, grund, s.t("fortsetzung"), stil(7.5, 9, GRAU), Ausrichtung::rechts);
    strich(z, LINKS, mm(15) + mm(3.5), LINKS + BREITE, mm(15) + mm(3.5), 0.5, LINIE);
  }
  if (s.entwurf)
    text_an(z, LINKS + BREITE, mm(8) - 9, s.t("entwurf_vermerk"), stil(9, 11, HELLGRAU, true), Ausrichtung::rechts);
  // Footer: rule, columns, page number.
  const double regel = SEITE_HOEHE - FUSS_HOEHE;
  strich(z, LINKS, regel, LINKS + BREITE, regel, 0.5, LINIE);
  const double gleich = (BREITE - 3 * mm(4)) / 4;
  double x = LINKS;
  for (const auto& spalte : spalten) {
    double zy = regel + mm(3.6) - 6.5;
    for (std::size_t i = 0; i < spalte.size() && zy < SEITE_HOEHE - mm(4) - 8; ++i) {
      auto x_stil = stil(6.5, mm(2.9), i == 0 ? TEXT : GRAU, i == 0);
      zy += text_im_feld(z, x, zy, spalte[i], x_stil, gleich);
    }
    x += gleich + mm(4);
  }
  text_an(z, LINKS + BREITE, SEITE_HOEHE - FUSS_HOEHE - mm(2) - 7,
          s.t("seite", {{"n", std::to_string(seite)}, {"m", std::to_string(seiten)}}), stil(7, 9, HELLGRAU),
          Ausrichtung::rechts);
  return z;
}

pdfsatz::Dokument dokument(const Satz& s, const std::optional<fs::path>& datenordner) {
  pdfsatz::Dokument d;
  d.seite.rand_oben = OBEN;
  d.seite.rand_unten = FUSS_HOEHE + mm(8);
  d.seite.rand_links = d.seite.rand_rechts = LINKS;
  d.metadaten.titel = s.titel();
  d.metadaten.autor = s.f.aussteller.name;
  d.metadaten.erstellt = s.f.datum.iso();
  std::optional<std::string> logo;
  if (auto datei = logo_datei(s.r, datenordner)) logo = lesen(*datei);
  auto spalten = fussspalten(s.r);
  d.rahmen = [s, spalten, logo](int seite, int seiten) { return rahmen(s, spalten, logo, seite, seiten); };

  auto& inhalt = d.inhalt;
  inhalt.push_back(Zeichnung{.hoehe = mm(18), .teile = {}});
  inhalt.push_back(briefkopf(s));
  inhalt.push_back(Zeichnung{.hoehe = mm(10), .teile = {}});
  inhalt.push_back(pdfsatz::Absatz{s.titel(), stil(17, 22, TEXT, true), Ausrichtung::links, true});
  if (s.f.art == Art::mahnung) {
    std::string brief = !leer(s.f.text) ? s.f.text
                                        : s.t("mahntext", {{"nummer", s.f.bezug_nummer}, {"datum", s.datum(s.f.bezug_datum)}});
    auto x = stil(9.5, 13);
    x.abstand_vor = mm(1.5);
    x.abstand_nach = mm(5);
    inhalt.push_back(pdfsatz::Absatz{brief, x});
  } else {
    if (std::string u = s.untertitel(); !u.empty()) {
      auto x = stil(9.5, 13);
      x.abstand_vor = mm(1.5);
      inhalt.push_back(pdfsatz::Absatz{u, x});
    }
    inhalt.push_back(pdfsatz::Abstand{mm(6)});
    auto t = positionen(s);
    t.abstand_nach = mm(3);
    inhalt.push_back(std::move(t));
  }
  summen(s, inhalt);
  if (s.hat_zahlungsblock()) zahlungsblock(s, inhalt);
  if (s.f.art != Art::mahnung && !leer(s.f.text)) {
    auto x = stil(9.5, 13);
    x.abstand_vor = mm(7);
    inhalt.push_back(pdfsatz::Absatz{s.f.text, x});
  }
  if (s.r.ist_storno() && !leer(s.f.storno_grund)) {
    auto x = stil(9.5, 13);
    x.abstand_vor = mm(4);
    inhalt.push_back(pdfsatz::Absatz{s.t("grund", {{"grund", s.f.storno_grund}}), x});
  }
  return d;
}

std::string xmp_text(std::string s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// The XMP packet: PDF/A-3 B identification, document properties equal to the
// info dictionary, and the Factur-X schema with its extension description.
std::string xmp(const std::string& titel, const std::string& autor, const std::string& iso_datum,
                const std::string& hersteller) {
  return R"(<?xpacket begin="﻿" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:pdfaid="http://www.aiim.org/pdfa/ns/id/">
   <pdfaid:part>3</pdfaid:part>
   <pdfaid:conformance>B</pdfaid:conformance>
  </rdf:Description>
  <rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">
   <dc:format>application/pdf</dc:format>
   <dc:title><rdf:Alt><rdf:li xml:lang="x-default">)" +
         xmp_text(titel) + R"(</rdf:li></rdf:Alt></dc:title>
   <dc:creator><rdf:Seq><rdf:li>)" +
         xmp_text(autor) + R"(</rdf:li></rdf:Seq></dc:creator>
  </rdf:Description>
  <rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/">
   <xmp:CreatorTool>)" +
         xmp_text(hersteller) + R"(</xmp:CreatorTool>
   <xmp:CreateDate>)" +
         iso_datum + R"(</xmp:CreateDate>
   <xmp:ModifyDate>)" +
         iso_datum + R"(</xmp:ModifyDate>
  </rdf:Description>
  <rdf:Description rdf:about="" xmlns:pdf="http://ns.adobe.com/pdf/1.3/">
   <pdf:Producer>)" +
         xmp_text(hersteller) + R"(</pdf:Producer>
  </rdf:Description>
  <rdf:Description rdf:about="" xmlns:fx="urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#">
   <fx:DocumentType>INVOICE</fx:DocumentType>
   <fx:DocumentFileName>factur-x.xml</fx:DocumentFileName>
   <fx:Version>1.0</fx:Version>
   <fx:ConformanceLevel>EN 16931</fx:ConformanceLevel>
  </rdf:Description>
  <rdf:Description rdf:about="" xmlns:pdfaExtension="http://www.aiim.org/pdfa/ns/extension/"
    xmlns:pdfaSchema="http://www.aiim.org/pdfa/ns/schema#" xmlns:pdfaProperty="http://www.aiim.org/pdfa/ns/property#">
   <pdfaExtension:schemas>
    <rdf:Bag>
     <rdf:li rdf:parseType="Resource">
      <pdfaSchema:schema>Factur-X PDFA Extension Schema</pdfaSchema:schema>
      <pdfaSchema:namespaceURI>urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#</pdfaSchema:namespaceURI>
      <pdfaSchema:prefix>fx</pdfaSchema:prefix>
      <pdfaSchema:property>
       <rdf:Seq>
        <rdf:li rdf:parseType="Resource">
         <pdfaProperty:name>DocumentFileName</pdfaProperty:name>
         <pdfaProperty:valueType>Text</pdfaProperty:valueType>
         <pdfaProperty:category>external</pdfaProperty:category>
         <pdfaProperty:description>The name of the embedded XML document</pdfaProperty:description>
        </rdf:li>
        <rdf:li rdf:parseType="Resource">
         <pdfaProperty:name>DocumentType</pdfaProperty:name>
         <pdfaProperty:valueType>Text</pdfaProperty:valueType>
         <pdfaProperty:category>external</pdfaProperty:category>
         <pdfaProperty:description>The type of the hybrid document in capital letters, e.g. INVOICE or ORDER</pdfaProperty:description>
        </rdf:li>
        <rdf:li rdf:parseType="Resource">
         <pdfaProperty:name>Version</pdfaProperty:name>
         <pdfaProperty:valueType>Text</pdfaProperty:valueType>
         <pdfaProperty:category>external</pdfaProperty:category>
         <pdfaProperty:description>The actual version of the standard applying to the embedded XML document</pdfaProperty:description>
        </rdf:li>
        <rdf:li rdf:parseType="Resource">
         <pdfaProperty:name>ConformanceLevel</pdfaProperty:name>
         <pdfaProperty:valueType>Text</pdfaProperty:valueType>
         <pdfaProperty:category>external</pdfaProperty:category>
         <pdfaProperty:description>The conformance level of the embedded XML document</pdfaProperty:description>
        </rdf:li>
       </rdf:Seq>
      </pdfaSchema:property>
     </rdf:li>
    </rdf:Bag>
   </pdfaExtension:schemas>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>
)";
}

constexpr const char* HERSTELLER = "fendrel";

std::string pdfa3(const Rechnung& r, const std::string& sichtbar, const std::string& xml) {
  const Satz s{r, r.felder(), texte::sprache_oder_vorgabe(r.felder().sprache), false};
  ocr::pdfbild::Fertigstellung a;
  a.pdf = sichtbar;
  a.icc_profil = lesen(fs::path(ICC_PROFIL));
  if (a.icc_profil.empty())
    throw Fehler(i18n::formatieren(_("Das sRGB-Farbprofil %(pfad)s fehlt (Paket icc-profiles-free)."),
                                   {{"pfad", std::string(ICC_PROFIL)}}));
  const Datum& d = r.felder().datum;
  char pdf_datum[32];
  std::snprintf(pdf_datum, sizeof pdf_datum, "D:%04d%02d%02d000000+00'00'", d.jahr, d.monat, d.tag);
  a.titel = s.titel();
  a.autor = r.felder().aussteller.name;
  a.ersteller = HERSTELLER;
  a.hersteller = HERSTELLER;
  a.datum = pdf_datum;
  a.xmp = xmp(a.titel, a.autor, d.iso() + "T00:00:00+00:00", HERSTELLER);
  a.sprache = sprachkennung(s.sprache);
  a.anhang_name = std::string(ANHANG);
  a.anhang_daten = xml;
  a.anhang_typ = "text/xml";
  a.anhang_beschreibung = "Factur-X Invoice";
  a.anhang_beziehung = "Data";
  try {
    return ocr::pdfbild::funktionen().fertigstellen(a);
  } catch (const Fehler&) {
    throw;
  } catch (const std::exception& e) {
    throw Fehler(i18n::formatieren(_("Die PDF/A-3-Datei ließ sich nicht schreiben: %(grund)s"), {{"grund", e.what()}}));
  }
}

}  // namespace

std::string sprachkennung(std::string_view sprache) {
  const std::string s = texte::sprache_oder_vorgabe(sprache);
  if (s == "de") return "de-DE";
  if (s == "en") return "en-GB";
  return s;
}

std::string akzent(const Rechnung& r) {
  const std::string& a = r.felder().aussteller.akzent;
  if (a.size() == 7 && a[0] == '#') {
    try {
      Farbe::hex(a);
      return a;
    } catch (const pdfsatz::PdfsatzFehler&) {
    }
  }
  return "#000000";
}

std::optional<fs::path> logo_datei(const Rechnung& r, const std::optional<fs::path>& datenordner) {
  const std::string& logo = r.felder().aussteller.logo;
  if (leer(logo) || !datenordner) return std::nullopt;
  std::error_code ec;
  const fs::path wurzel = fs::weakly_canonical(*datenordner, ec);
  if (ec) return std::nullopt;
  const fs::path datei = fs::weakly_canonical(wurzel / logo, ec);
  if (ec) return std::nullopt;
  auto [w, d] = std::mismatch(wurzel.begin(), wurzel.end(), datei.begin(), datei.end());
  if (w != wurzel.end() || d == datei.end()) return std::nullopt;  // outside the data folder
  if (!fs::is_regular_file(datei, ec)) return std::nullopt;
  return datei;
}

std::vector<std::vector<std::string>> fussspalten(const Rechnung& r) {
  const Felder& f = r.felder();
  const Partei& a = f.aussteller;
  const std::string sprache = texte::sprache_oder_vorgabe(f.sprache);
  auto t = [&](std::string_view k, const std::string& wert) { return texte::text(sprache, k, Json{{"wert", wert}}); };
  std::vector<std::vector<std::string>> spalten;
  std::string kopf = a.name;
  if (!leer(a.rechtsform) && a.name.find(a.rechtsform) == std::string::npos) kopf += " " + a.rechtsform;
  std::vector<std::string> adresse = {kopf};
  if (!leer(a.strasse)) adresse.push_back(a.strasse);
  if (!leer(a.plz + a.ort)) adresse.push_back(util::strip(a.plz + " " + a.ort));
  if (!leer(f.empfaenger.land) && f.empfaenger.land != a.land) adresse.push_back(texte::land(sprache, a.land));
  spalten.push_back(adresse);
  std::vector<std::string> kontakt = {texte::text(sprache, "fuss_kontakt")};
  for (const std::string* w : {&a.email, &a.telefon, &a.webseite})
    if (!leer(*w)) kontakt.push_back(*w);
  if (kontakt.size() > 1) spalten.push_back(kontakt);
  if (!leer(a.iban)) {
    std::vector<std::string> bank = {texte::text(sprache, "fuss_bank")};
    if (!leer(a.bank)) bank.push_back(a.bank);
    bank.push_back("IBAN " + vierer(a.iban));
    if (!leer(a.bic)) bank.push_back("BIC " + a.bic);
    if (!leer(a.kontoinhaber) && a.kontoinhaber != a.name) bank.push_back(t("fuss_inhaber", a.kontoinhaber));
    spalten.push_back(bank);
  }
  std::vector<std::string> steuer = {texte::text(sprache, "fuss_steuer")};
  std::string reg = a.register_;
  if (!leer(a.registergericht)) reg += (leer(reg) ? "" : ", ") + a.registergericht;
  if (!leer(reg)) steuer.push_back(reg);
  if (!leer(a.steuernummer)) steuer.push_back(t("fuss_steuernr", a.steuernummer));
  if (!leer(a.ust_id)) steuer.push_back(t("fuss_ustid", a.ust_id));
  if (!leer(a.kleinunternehmer_id)) steuer.push_back(t("fuss_ku_idnr", a.kleinunternehmer_id));
  if (f.status == Steuerstatus::kleinunternehmer) steuer.push_back(texte::text(sprache, "fuss_kleinunternehmer"));
  if (steuer.size() > 1) spalten.push_back(steuer);
  return spalten;
}

std::optional<std::string> epc_qr_text(const Rechnung& r) {
  const Felder& f = r.felder();
  if (!(f.art == Art::mahnung || (f.art == Art::rechnung && !r.ist_storno()))) return std::nullopt;
  if (f.waehrung != "EUR") return std::nullopt;
  const Partei& a = f.aussteller;
  if (leer(a.iban) || !absender::iban_gueltig(a.iban)) return std::nullopt;
  if (!leer(a.bic) && !absender::bic_gueltig(a.bic)) return std::nullopt;
  const Decimal betrag = f.art == Art::mahnung && f.offen ? *f.offen : r.zahlbetrag();
  if (betrag < CENT || betrag > Decimal::from_string("999999999.99")) return std::nullopt;
  const std::string sprache = texte::sprache_oder_vorgabe(f.sprache);
  std::string iban;
  for (char c : a.iban)
    if (c != ' ') iban += c;
  const std::string inhaber = util::truncate_cp(util::strip(leer(a.kontoinhaber) ? a.name : a.kontoinhaber), 70);
  const std::string zweck = util::truncate_cp(
      texte::text(sprache, "zweck", Json{{"nummer", f.art == Art::mahnung ? f.bezug_nummer : f.nummer}}), 140);
  const std::vector<std::string> zeilen = {
      "BCD", "002", "1", "SCT", util::strip(a.bic), inhaber, util::upper(iban),
      "EUR" + runden(betrag).quantize(2, util::Rounding::half_up).to_string(), "", "", zweck, ""};
  std::string o;
  for (std::size_t i = 0; i < zeilen.size(); ++i) o += (i ? "\n" : "") + zeilen[i];
  return o;
}

std::string seite(const Rechnung& r, bool entwurf, const std::optional<fs::path>& datenordner) {
  const Satz s{r, r.felder(), texte::sprache_oder_vorgabe(r.felder().sprache), entwurf};
  return pdfsatz::setzen(dokument(s, datenordner));
}

Dateien erzeuge(const Rechnung& r, const std::optional<fs::path>& datenordner) {
  Dateien d;
  d.pdf = seite(r, false, datenordner);
  if (!abbildung::e_rechnung_moeglich(r)) return d;
  std::string xml = cii::baue(r);
  cii::schema_pruefen(xml);
  if (!r.ist_xrechnung()) {
    d.pdf = pdfa3(r, d.pdf, xml);
    d.pdfa = true;
  }
  d.xml = std::move(xml);
  return d;
}

Dateien erzeuge_aus_stand(std::string_view text, const std::optional<fs::path>& datenordner) {
  return erzeuge(stand::auftauen(text), datenordner);
}

}  // namespace fendrel::rechnungen::pdf
