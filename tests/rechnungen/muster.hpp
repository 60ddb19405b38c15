/*
 * Builds complete, valid invoices for tests out of small parts. Functions for parties and
 * positions feed grund(), which fills in the common fields; a case then adjusts its Felder and
 * hands them to the Rechnung constructor, where the checks run. Corrections and final invoices are
 * derived from invoices built earlier in FAELLE(), so the order of the blocks there matters. The
 * finished map is created once and shared as const, so a test that needs a variant copies an entry
 * first. The totals depend on the figures here, so changing a price or quantity means changing the
 * expected values too.
 */
#pragma once
// The catalogue of reference invoices with invented parties: one invoice per
// e-invoice case, per tax case across borders and per special form. The
// model's tests hold each against its printed totals.
#include <map>
#include <string>
#include <vector>

#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/rechnungen/texte.hpp"

namespace fendrel::rechnungen::muster {

// Takes text so that the scale is kept as written: 100.00 and 100.0 are equal amounts but make
// different invoices.
inline Decimal d(const char* t) { return Decimal::from_string(t); }
inline Datum tag(int jahr, int monat, int t) { return Datum{jahr, monat, t}; }

// Gives no country and no VAT number. Cases that need either, such as reverse charge, replace the
// whole recipient.
inline Partei empfaenger_standard() {
  return {.name = "Kontorhaus Brandt Handels GmbH", .strasse = "Speicherweg 4", .plz = "20457", .ort = "Hamburg"};
}

// Carries both a VAT number and a tax number; tests blank them one by one to reach the checks on
// the issuer.
inline Partei einzelunternehmer() {
  return {.name = "Jona Weidlich Beratung",
          .strasse = "Lindenallee 12",
          .plz = "50667",
          .ort = "Köln",
          .ust_id = "DE812345673",
          .steuernummer = "214/5123/4567"};
}

// Has a tax number but no VAT number, the counterpart to the sole trader above.
inline Partei gmbh_mit_register() {
  return {.name = "Fennwerk GmbH",
          .strasse = "Am Kanal 3",
          .plz = "04109",
          .ort = "Leipzig",
          .steuernummer = "232/118/04321",
          .register_ = "HRB 40123",
          .rechtsform = "GmbH",
          .registergericht = "Amtsgericht Leipzig"};
}

inline Partei deutscher_exporteur() {
  return {.name = "Ostwind Maschinenteile GmbH",
          .strasse = "Werkstraße 9",
          .plz = "28195",
          .ort = "Bremen",
          .ust_id = "DE314159262",
          .steuernummer = "460/123/45678",
          .register_ = "HRB 31415",
          .rechtsform = "GmbH",
          .registergericht = "Amtsgericht Bremen"};
}

// The lines come to 120.00, 49.80 and 4.90, so 124.90 at 19 % and 49.80 at 7 %. The last price
// uses all four decimal places the model accepts. Callers pick lines by index, [0] for the
// discounted one and [1] for the book, so the order has to stay.
inline std::vector<Position> standardsatz() {
  return {{.bezeichnung = "Beratung", .menge = d("1.5"), .einzelpreis = d("80.00"), .einheit = "HUR", .satz = 19},
          {.bezeichnung = "Fachbuch", .menge = 2, .einzelpreis = d("24.90"), .satz = 7},
          {.bezeichnung = "Schrauben", .menge = 1000, .einzelpreis = d("0.0049"), .satz = 19}};
}

// 350.00 + 2.25 x 40.00 = 440.00, with the rate written as 0.
inline std::vector<Position> kleinunternehmersatz() {
  return {{.bezeichnung = "Gestaltung eines Flyers", .menge = 1, .einzelpreis = d("350.00"), .satz = 0},
          {.bezeichnung = "Druckvorlage", .menge = d("2.25"), .einzelpreis = d("40.00"), .einheit = "HUR", .satz = 0}};
}

// 12 x 95.00 = 1140.00. The rate stays at its default; the tax case of the invoice brings it to 0.
inline Position dienstleistung() {
  return {.bezeichnung = "Softwareentwicklung", .menge = 12, .einzelpreis = d("95.00"), .einheit = "HUR"};
}

// The code becomes the middle of the number, "A" giving 2026-A-0001, so it should be unique within
// the catalogue. Returns plain fields, which nothing has checked yet.
inline Felder grund(const std::string& code, Partei aussteller, Steuerstatus status, std::vector<Position> positionen) {
  Felder f;
  f.nummer = "2026-" + code + "-0001";
  f.datum = tag(2026, 10, 1);
  // The service date also serves as the end of the period once a case sets leistung_von.
  f.leistungsdatum = tag(2026, 9, 30);
  f.faellig = tag(2026, 10, 15);
  f.aussteller = std::move(aussteller);
  f.empfaenger = empfaenger_standard();
  f.status = status;
  f.positionen = std::move(positionen);
  return f;
}

// The deduction record of an issued interim invoice.
inline Vorrechnung vorrechnung(const Rechnung& r) {
  Vorrechnung v{r.felder().nummer, r.felder().datum, {}};
  // Copies the computed figures of each group instead of working them out again, for example 19,
  // 1800.00 and 342.00, so the deduction matches the interim invoice to the cent.
  for (const auto& g : r.steuergruppen()) v.gruppen.push_back({g.satz, g.basis, g.steuer});
  return v;
}

// A correction of an invoice: its full cancellation turned into a partial
// cancellation or a price reduction over the given positions.
inline Rechnung korrektur(const Rechnung& r, std::string nummer, Datum datum, Korrektur art,
                          std::vector<Position> positionen) {
  // Starting from the full cancellation brings along the reference to the original's number and
  // date, besides its parties and currency.
  Felder f = storno(r, std::move(nummer), datum).felder();
  // Has to be set here, because a full cancellation keeps the kind of the original invoice.
  f.art = Art::storno;
  f.korrektur = art;
  f.positionen = std::move(positionen);
  // Goes together with clearing the deductions, since only a final invoice may carry them.
  f.rechnungsart = Rechnungsart::normal;
  f.vorrechnungen.clear();
  // "xrechnung" has a cash discount, which its credit must not inherit.
  f.skonto_prozent.reset();
  f.skonto_tage.reset();
  // A fixed amount was meant for the whole invoice and could exceed the few positions left, which
  // the model refuses. A percentage adapts to the new positions and stays.
  std::erase_if(f.nachlaesse, [](const Nachlass& n) { return !n.prozent; });
  return Rechnung(std::move(f));
}

inline const std::map<std::string, Rechnung>& FAELLE() {
  // Initialised on the first call and kept until the program ends, so references into the map stay
  // valid across tests. As the function is inline, all test sources share the one map.
  static const std::map<std::string, Rechnung> faelle = [] {
    std::map<std::string, Rechnung> m;
    // emplace keeps the first entry when a name is used twice, so a repeated name would lose the
    // later invoice without an error.
    auto add = [&](const std::string& name, Rechnung r) { m.emplace(name, std::move(r)); };
    const Steuerstatus regel = Steuerstatus::regel, ku = Steuerstatus::kleinunternehmer;

    // Kept as a local besides the copy in the map, because the cancellation and the corrections
    // further down start from it.
    Rechnung a(grund("A", einzelunternehmer(), regel, standardsatz()));
    add("a", a);
    add("b", Rechnung(grund("B", gmbh_mit_register(), regel, standardsatz())));
    Partei c_aussteller{.name = "Mira Falk Grafik", .strasse = "Hafenstraße 7", .plz = "24103", .ort = "Kiel",
                        .ust_id = "DE298765435"};
    Rechnung c(grund("C", c_aussteller, ku, kleinunternehmersatz()));
    add("c", c);
    // Same company data with another name and legal form; the register entry is kept.
    Partei d_aussteller = gmbh_mit_register();
    d_aussteller.name = "Kleinwerk UG";
    d_aussteller.rechtsform = "UG (haftungsbeschränkt)";
    add("d", Rechnung(grund("D", d_aussteller, ku, kleinunternehmersatz())));
    Partei n_aussteller{.name = "Till Ahrens Fotografie", .strasse = "Mühlweg 2", .plz = "79098", .ort = "Freiburg",
                        .steuernummer = "06/123/45678"};
    add("nur-steuernummer", Rechnung(grund("N", n_aussteller, ku, kleinunternehmersatz())));

    std::vector<Position> je_einheit;
    // One line of 1.5 x 10 = 15.00 for each unit the model offers. The expected net total of
    // 195.00 thus stands for 13 units, and adding a unit changes that total.
    for (const auto& e : EINHEITEN())
      je_einheit.push_back(
          {.bezeichnung = "Leistung in " + std::string(e.name), .menge = d("1.5"), .einzelpreis = 10, .einheit = std::string(e.code)});
    add("einheiten", Rechnung(grund("E", einzelunternehmer(), regel, je_einheit)));
    add("storno-a", storno(a, "2026-A-0002", tag(2026, 10, 2)));
    add("storno-c", storno(c, "2026-C-0002", tag(2026, 10, 2)));

    Partei zypern{.name = "Limassol Code Ltd", .strasse = "Makariou Avenue 20", .plz = "3030", .ort = "Limassol",
                  .land = "CY", .ust_id = "CY10259033P", .register_ = "HE 412345"};
    Felder rcz = grund("RCZ", zypern, regel, {dienstleistung()});
    // Reverse charge requires a valid VAT number of the recipient, so the standard recipient is
    // replaced before the constructor runs.
    rcz.empfaenger = {.name = "Nordlicht Software GmbH", .strasse = "Ringstraße 1", .plz = "10115", .ort = "Berlin",
                      .ust_id = "DE136695976"};
    rcz.steuerfall = Steuerfall::reverse_charge;
    Rechnung rc_zypern(rcz);
    add("rc-zypern", rc_zypern);

    Felder rce = grund("RCE", deutscher_exporteur(), regel, {dienstleistung()});
    rce.empfaenger = {.name = "Alpenblick IT GmbH", .strasse = "Mariahilfer Straße 5", .plz = "1060", .ort = "Wien",
                      .land = "AT", .ust_id = "ATU13585627"};
    rce.steuerfall = Steuerfall::reverse_charge;
    add("rc-eu", Rechnung(rce));

    Felder igl = grund("IGL", deutscher_exporteur(), regel,
                       {{.bezeichnung = "Ersatzteile", .menge = 40, .einzelpreis = d("12.50")}});
    // An intra-community supply needs a business in another EU country and valid VAT numbers on
    // both sides, which this pair provides. 40 x 12.50 makes the 500.00.
    igl.empfaenger = {.name = "Polder Techniek B.V.", .strasse = "Havenstraat 8", .plz = "3011 AB", .ort = "Rotterdam",
                      .land = "NL", .ust_id = "NL004495445B01"};
    igl.steuerfall = Steuerfall::ig_lieferung;
    add("ig-lieferung", Rechnung(igl));

    Felder dri = grund("DRI", deutscher_exporteur(), regel, {dienstleistung()});
    // No VAT number here: the non-taxable case is accepted without one.
    dri.empfaenger = {.name = "Bergsicht AG", .strasse = "Bahnhofstrasse 10", .plz = "8001", .ort = "Zürich", .land = "CH"};
    dri.steuerfall = Steuerfall::nicht_steuerbar;
    add("drittland", Rechnung(dri));
    add("storno-rc", storno(rc_zypern, "2026-RCZ-0002", tag(2026, 10, 2)));

    std::vector<Position> nl_pos = standardsatz();
    // 10 x 80.00 less the 10 % line discount is 720.00; with the 4.90 of screws the 5 % below
    // refers to 724.90.
    nl_pos[0].menge = 10;
    nl_pos[0].rabatt = 10;
    Felder nl = grund("NL", einzelunternehmer(), regel, nl_pos);
    nl.nachlaesse = {{.zuschlag = false, .grund = "Treuerabatt", .satz = 19, .prozent = 5},
                     {.zuschlag = true, .grund = "Versand", .satz = 7, .betrag = d("4.90")}};
    nl.skonto_prozent = 2;
    nl.skonto_tage = 14;
    add("nachlass", Rechnung(nl));

    Felder usd = grund("USD", einzelunternehmer(), regel, standardsatz());
    usd.waehrung = "USD";
    // Dollars per euro, so amounts are divided by it: 23.73 becomes 21.87.
    usd.kurs = d("1.0850");
    usd.kurs_datum = tag(2026, 9, 30);
    add("fremdwaehrung", Rechnung(usd));

    // A lambda because the final invoice needs two interim invoices that differ in their number
    // alone.
    auto abschlag = [&](const std::string& code) {
      Felder f = grund(code, einzelunternehmer(), regel,
                       {{.bezeichnung = "Abschlag 30 % von 6.000,00 € für die Website", .menge = 1,
                         .einzelpreis = d("1800.00"), .einheit = "LS"}});
      f.rechnungsart = Rechnungsart::abschlag;
      return Rechnung(f);
    };
    Rechnung ab1 = abschlag("AB1"), ab2 = abschlag("AB2");
    add("abschlag-1", ab1);
    add("abschlag-2", ab2);
    // 6000.00 + 4 x 85.00 = 6340.00 net, more than the 3600.00 already invoiced, so the deductions
    // below are accepted.
    Felder sch = grund("SCH", einzelunternehmer(), regel,
                       {{.bezeichnung = "Website", .menge = 1, .einzelpreis = d("6000.00"), .einheit = "LS"},
                        {.bezeichnung = "Zusatzaufwand", .menge = 4, .einzelpreis = d("85.00"), .einheit = "HUR"}});
    sch.rechnungsart = Rechnungsart::schluss;
    sch.vorrechnungen = {vorrechnung(ab1), vorrechnung(ab2)};
    add("schluss", Rechnung(sch));

    // Cancels the book alone: 49.80 plus 3.49 tax.
    add("teilstorno", korrektur(a, "2026-A-0003", tag(2026, 10, 3), Korrektur::teil, {standardsatz()[1]}));
    add("gutschrift", korrektur(a, "2026-A-0004", tag(2026, 10, 4), Korrektur::gutschrift,
                                {{.bezeichnung = "Kulanz", .menge = 1, .einzelpreis = d("20.00"), .einheit = "LS"}}));
    // Cancels what is left of invoice "a" after an earlier credit: all its positions, less an
    // allowance for the 10.00 already credited at 19 %.
    Felder rest = korrektur(a, "2026-A-0005", tag(2026, 10, 5), Korrektur::teil, standardsatz()).felder();
    rest.nachlaesse.push_back(
        {.zuschlag = false, .grund = texte::text(rest.sprache, "bereits_gutgeschrieben"), .satz = 19, .betrag = d("10.00")});
    // The base of 114.90 would give 21.83, and 49.80 would give 3.49. Fixing both taxes one cent
    // lower brings the gross to exactly 190.00; such a deviation is accepted on cancellations
    // while it stays below 1.
    rest.steuer_fest = {{19, d("21.82")}, {7, d("3.48")}};
    add("teilstorno-rest", Rechnung(rest));

    Felder kb = grund("KB", einzelunternehmer(), regel,
                      {{.bezeichnung = "Kopien", .menge = 120, .einzelpreis = d("0.10")},
                       {.bezeichnung = "Taschenbuch", .menge = 1, .einzelpreis = d("12.00"), .satz = 7}});
    // 12.00 + 2.28 and 12.00 + 0.84 give 27.12, far below the limit of 250 euro that this flag
    // brings with it.
    kb.kleinbetrag = true;
    add("kleinbetrag", Rechnung(kb));

    Felder zr = grund("ZR", einzelunternehmer(), regel, standardsatz());
    // Forms the period 1 to 30 September with the service date from grund(). A start after that
    // date would be refused.
    zr.leistung_von = tag(2026, 9, 1);
    add("zeitraum", Rechnung(zr));

    Felder kbo = grund("KBO", einzelunternehmer(), regel, {{.bezeichnung = "Kopien", .menge = 120, .einzelpreis = d("0.10")}});
    // Clears the recipient altogether, name included, in combination with the small-amount flag.
    kbo.empfaenger = {};
    kbo.kleinbetrag = true;
    add("kleinbetrag-ohne-empfaenger", Rechnung(kbo));

    Partei xr_aussteller = einzelunternehmer();
    xr_aussteller.telefon = "+49 221 1234567";
    xr_aussteller.email = "rechnung@weidlich-beratung.example";
    xr_aussteller.iban = "DE02120300000000202051";
    xr_aussteller.bic = "BYLADEM1001";
    xr_aussteller.kontoinhaber = "Jona Weidlich";
    Felder xr = grund("XR", xr_aussteller, regel, standardsatz());
    // The one recipient in the catalogue with a leitweg_id; this invoice and the credit derived
    // from it are expected to answer ist_xrechnung() with true.
    xr.empfaenger = {.name = "Stadt Hemmingen, Bauamt", .strasse = "Rathausplatz 1", .plz = "30966",
                     .ort = "Hemmingen", .email = "bauamt@hemmingen.example", .leitweg_id = "03-12345-67"};
    xr.skonto_prozent = 2;
    xr.skonto_tage = 10;
    // Kept in a local because the credit below is derived from it, and add() moves its own copy
    // into the map.
    Rechnung xrechnung(xr);
    add("xrechnung", xrechnung);
    add("xrechnung-gutschrift",
        korrektur(xrechnung, "2026-XR-0002", tag(2026, 10, 5), Korrektur::gutschrift,
                  {{.bezeichnung = "Minderung wegen Mängeln", .menge = 1, .einzelpreis = d("15.00"), .einheit = "LS"}}));
    return m;
  }();
  return faelle;
}

}  // namespace fendrel::rechnungen::muster
