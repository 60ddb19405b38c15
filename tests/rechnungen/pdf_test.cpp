/*
 * Checks the printed invoice, its payment code and the set of files produced for it. Reference
 * invoices come from a shared table and are varied through mit, which hands a lambda the fields to
 * change. Layout is judged by turning the PDF back into text and searching for phrases, while the
 * payment code is checked both as a list of payload lines and by scanning the drawn picture. Other
 * tests cover page breaks, repeatable bytes and the lookup of the logo.
 */
#include "fendrel/rechnungen/pdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fendrel/rechnungen/cii.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "rechnungen/muster.hpp"
#include "rechnungen/werkzeuge.hpp"
#include "support/tempdir.hpp"

namespace fendrel::rechnungen {
namespace {

using muster::d;
using muster::FAELLE;
namespace w = werkzeuge;
namespace fs = std::filesystem;

// Looks the case up with at, so a mistyped name throws and fails the test instead of yielding an
// empty invoice.
const Rechnung& fall(const std::string& name) { return FAELLE().at(name); }

// The invoice of case a with a bank account, for the payment code.
Rechnung mit_konto(const std::function<void(Felder&)>& mehr = {}) {
  return fall("a").mit([&](Felder& f) {
    f.aussteller.iban = "DE02 1203 0000 0000 2020 51";
    f.aussteller.kontoinhaber = "Jona Weidlich Büro für Ökologie";
    // Replaces the positions of case a to reach a known total: 1153.74 net plus 7 % tax, rounded
    // to 80.76, gives 1234.50.
    f.positionen = {{.bezeichnung = "Fachbücher", .menge = 1, .einzelpreis = d("1153.74"), .satz = 7}};
    // Runs last, so a caller can override what was set above, including the bank details.
    if (mehr) mehr(f);
  });
}

// Keeps empty lines and a trailing one: "a\n" gives two entries, "a" and "". The payload tests
// rely on this, because they address lines by their index.
std::vector<std::string> zeilen(const std::string& s) {
  std::vector<std::string> o{""};
  for (char c : s) {
    if (c == '\n') o.emplace_back();
    else o.back() += c;
  }
  return o;
}

// The text of every page, pages separated by form feeds.
std::string pdftext(const std::string& pdf) {
  test::TempDir t;
  w::schreiben(t / "a.pdf", pdf);
  return w::ausfuehren("pdftotext -layout " + w::q(t / "a.pdf") + " -").ausgabe;
}

// pdftotext ends a page with a form feed, so a one-page document counts as 1.
int seiten(const std::string& text) { return int(std::count(text.begin(), text.end(), '\f')); }

TEST(Zahlcode, PayloadLinesFollowTheGuideline) {
  Rechnung r = mit_konto();
  ASSERT_EQ(r.zahlbetrag().to_string(), "1234.50");
  auto z = zeilen(*pdf::epc_qr_text(r));
  // The positions used further down: index 4 is the BIC, 5 the payee, 6 the IBAN with its spaces
  // removed, 7 the amount and 10 the reference text. Unused lines stay in place as empty strings,
  // so that later ones do not move up.
  EXPECT_EQ(z, (std::vector<std::string>{"BCD", "002", "1", "SCT", "", "Jona Weidlich Büro für Ökologie",
                                         "DE02120300000000202051", "EUR1234.50", "", "", "Rechnung 2026-A-0001", ""}));
  auto en = zeilen(*pdf::epc_qr_text(mit_konto([](Felder& f) { f.sprache = "en"; })));
  EXPECT_EQ(en[10], "Invoice 2026-A-0001");
  auto bic = zeilen(*pdf::epc_qr_text(mit_konto([](Felder& f) { f.aussteller.bic = "BYLADEM1001"; })));
  EXPECT_EQ(bic[4], "BYLADEM1001");
  // 80 characters are cut to 70, and the code is still produced instead of being refused.
  auto lang = zeilen(*pdf::epc_qr_text(mit_konto([](Felder& f) { f.aussteller.kontoinhaber = std::string(80, 'x'); })));
  EXPECT_EQ(lang[5], std::string(70, 'x'));
  // An empty account holder does not suppress the code: the payee line falls back to another name
  // that the invoice carries.
  auto ohne_inhaber = zeilen(*pdf::epc_qr_text(mit_konto([](Felder& f) { f.aussteller.kontoinhaber.clear(); })));
  EXPECT_EQ(ohne_inhaber[5], "Jona Weidlich Beratung");
}

TEST(Zahlcode, NoCodeWhereNoEuroTransferIsAsked) {
  // Starting from an invoice that does get a code, each entry changes what is needed to lose it.
  // The invalid IBAN differs from the good one in its last digit, 52 for 51, so its check digits
  // decide. The dollar case also sets a rate and a rate date, which leaves the currency as the
  // reason for the refusal.
  const std::vector<std::pair<std::string, std::function<void(Felder&)>>> faelle = {
      {"US dollars", [](Felder& f) { f.waehrung = "USD"; f.kurs = d("1.0850"); f.kurs_datum = f.datum; }},
      {"quotation", [](Felder& f) { f.art = Art::angebot; }},
      {"invalid IBAN", [](Felder& f) { f.aussteller.iban = "DE02120300000000202052"; }},
      {"invalid BIC", [](Felder& f) { f.aussteller.bic = "XYZ"; }},
      {"no IBAN", [](Felder& f) { f.aussteller.iban.clear(); }},
  };
  for (const auto& [name, aendern] : faelle) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(pdf::epc_qr_text(mit_konto(aendern)));
  }
  // A cancellation of a payable invoice gets no code either, although it takes over the same bank
  // account.
  EXPECT_FALSE(pdf::epc_qr_text(storno(mit_konto(), "2026-A-0002", muster::tag(2026, 10, 2))));
  // A final invoice its interim invoices cover completely leaves nothing to pay.
  Rechnung ab = fall("abschlag-1").mit([](Felder& f) { f.aussteller.iban = "DE02120300000000202051"; });
  Rechnung voll = fall("schluss").mit([&](Felder& f) {
    f.aussteller.iban = "DE02120300000000202051";
    // 1800.00 net with 342.00 tax is exactly what the interim invoice has already billed, so the
    // amount to pay comes to 0.
    f.positionen = {{.bezeichnung = "Website", .menge = 1, .einzelpreis = d("1800.00"), .einheit = "LS"}};
    f.vorrechnungen = {muster::vorrechnung(ab)};
  });
  // Stops here if the sum is not zero, since the missing code below would then prove nothing.
  ASSERT_EQ(voll.zahlbetrag(), 0);
  EXPECT_FALSE(pdf::epc_qr_text(voll));
}

// The code drawn in the payment box decodes to exactly the payload, umlauts included.
TEST(Zahlcode, DrawnCodeDecodesToThePayload) {
  if (!w::da("zbarimg") || !w::da("pdftoppm")) GTEST_SKIP() << "zbarimg or pdftoppm missing (zbar-tools, poppler-utils)";
  test::TempDir t;
  // The draft preview and the final page must carry the same code.
  for (bool entwurf : {false, true}) {
    Rechnung r = mit_konto([](Felder& f) { f.aussteller.bic = "BYLADEM1001"; });
    w::schreiben(t / "r.pdf", pdf::seite(r, entwurf));
    // With -singlefile the picture is named bild.png without a page number, which is the name the
    // scanner is given next.
    ASSERT_EQ(w::ausfuehren("pdftoppm -r 200 -png -f 1 -l 1 -singlefile " + w::q(t / "r.pdf") + " " + w::q(t / "bild")).rc, 0);
    // Raw and binary mode drop the symbol type and any text conversion, so the output can be
    // compared with the payload byte by byte.
    w::Lauf l = w::ausfuehren("zbarimg --quiet --raw -Sbinary " + w::q(t / "bild.png"), false);
    ASSERT_EQ(l.rc, 0) << l.ausgabe;
    EXPECT_EQ(l.ausgabe, *pdf::epc_qr_text(r));
  }
}

TEST(Rechnungsseite, LayoutPerKindAndTaxCase) {
  std::string a = pdftext(pdf::seite(fall("a")));
  EXPECT_EQ(seiten(a), 1);
  EXPECT_NE(a.find("Seite 1 von 1"), std::string::npos);
  // Tax is rounded per rate: 19 % of 124.90 is 23.73 and 7 % of 49.80 is 3.49. With 174.70 net
  // that makes the 201.92 checked below. The higher rate has to stand first.
  auto u19 = a.find("Umsatzsteuer 19 % auf 124,90 €"), u7 = a.find("Umsatzsteuer 7 % auf 49,80 €");
  EXPECT_TRUE(u19 != std::string::npos && u7 != std::string::npos && u19 < u7) << a;
  EXPECT_NE(a.find("201,92 €"), std::string::npos);
  EXPECT_NE(a.find("0,0049"), std::string::npos);
  EXPECT_NE(a.find("1,5 Std."), std::string::npos) << a;
  EXPECT_NE(a.find("Bitte überweisen Sie 201,92 € bis 15.10.2026."), std::string::npos);

  std::string c = pdftext(pdf::seite(fall("c")));
  // Without VAT the page must not hint at any: no tax column, no net sum and no zero-rate line.
  // The legal note takes their place.
  EXPECT_EQ(c.find(" USt "), std::string::npos);
  EXPECT_EQ(c.find("Summe netto"), std::string::npos);
  EXPECT_EQ(c.find("Umsatzsteuer 0"), std::string::npos);
  EXPECT_NE(c.find("Kleinunternehmer"), std::string::npos);
  EXPECT_NE(c.find("§ 19 UStG"), std::string::npos);

  std::string kbo = pdftext(pdf::seite(fall("kleinbetrag-ohne-empfaenger")));
  EXPECT_NE(kbo.find("Kleinbetragsrechnung (§ 33 UStDV)"), std::string::npos);

  std::string nl = pdftext(pdf::seite(fall("nachlass")));
  EXPECT_NE(nl.find("Summe Positionen"), std::string::npos);
  // An allowance on the whole invoice names its own tax rate, whereas the discount on a single
  // position is printed as a percentage together with its amount.
  EXPECT_NE(nl.find("Treuerabatt 5 %, USt 19 %"), std::string::npos) << nl;
  EXPECT_NE(nl.find("abzüglich 10 % Rabatt (80,00 €)"), std::string::npos);

  std::string sch = pdftext(pdf::seite(fall("schluss")));
  EXPECT_NE(sch.find("AB1-0001 vom 01.10.2026"), std::string::npos) << sch;
  EXPECT_NE(sch.find("netto 1.800,00 €, Umsatzsteuer 342,00 €"), std::string::npos);
  // The interim invoice is deducted gross: 1800.00 net plus 342.00 tax is 2142.00. What is left to
  // pay then appears under its own label.
  EXPECT_NE(sch.find("- 2.142,00 €"), std::string::npos);
  EXPECT_NE(sch.find("Noch zu zahlen"), std::string::npos);
  EXPECT_NE(sch.find("3.260,60 €"), std::string::npos);

  std::string st = pdftext(pdf::seite(fall("storno-a")));
  EXPECT_NE(st.find("Stornorechnung 2026-A-0002"), std::string::npos);
  EXPECT_NE(st.find("Storno der Rechnung 2026-A-0001 vom 01.10.2026"), std::string::npos);
  // A cancellation must not ask the customer for money.
  EXPECT_EQ(st.find("Bitte überweisen"), std::string::npos);

  std::string rc = pdftext(pdf::seite(fall("rc-zypern")));
  EXPECT_NE(rc.find("Zypern"), std::string::npos);
  EXPECT_NE(rc.find("Deutschland"), std::string::npos);

  std::string usd = pdftext(pdf::seite(fall("fremdwaehrung")));
  // The invoice is in a foreign currency, yet its tax must also be shown in euros.
  EXPECT_NE(usd.find("Umsatzsteuer in Euro: 25,09 €"), std::string::npos) << usd;

  std::string xr = pdftext(pdf::seite(fall("xrechnung")));
  EXPECT_NE(xr.find("Leitweg-ID"), std::string::npos);
  EXPECT_NE(xr.find("DE02 1203 0000 0000 2020 51"), std::string::npos);
  EXPECT_NE(xr.find("Girocode"), std::string::npos);

  std::string entwurf = pdftext(pdf::seite(fall("a"), true));
  EXPECT_NE(entwurf.find("ENTWURF, noch keine Rechnung"), std::string::npos);
  EXPECT_NE(entwurf.find("Rechnungsentwurf (Vorschau)"), std::string::npos);
  // A draft has no number yet, so the label for it must be missing as well, not merely its value.
  EXPECT_EQ(entwurf.find("Rechnungsnummer"), std::string::npos);

  std::string en = pdftext(pdf::seite(fall("a").mit([](Felder& f) { f.sprache = "en"; })));
  EXPECT_NE(en.find("Invoice 2026-A-0001"), std::string::npos);
  EXPECT_NE(en.find("Page 1 of 1"), std::string::npos) << en;
}

// A dunning letter: its own body instead of positions, the open amount to
// pay with the dunned invoice's number; a quotation asks for nothing.
TEST(Rechnungsseite, DunningLetterAndQuotation) {
  Rechnung mahnung = mit_konto([](Felder& f) {
    f.art = Art::mahnung;
    f.nummer = "2026-M-0001";
    f.mahnstufe = 2;
    f.bezug_nummer = "2026-A-0001";
    f.bezug_datum = muster::tag(2026, 10, 1);
    f.gezahlt = d("1000.00");
    f.mahnkosten = d("5.00");
    // The open amount follows from the other figures: 1234.50 invoiced, less 1000.00 paid, plus
    // 5.00 in fees, is 239.50.
    f.offen = d("239.50");
  });
  std::string m = pdftext(pdf::seite(mahnung));
  // Level 2 is headed as the first Mahnung because level 1 is a mere reminder, as the last check
  // on this letter shows.
  EXPECT_NE(m.find("1. Mahnung"), std::string::npos) << m;
  EXPECT_NE(m.find("Zu unserer Rechnung 2026-A-0001 vom 01.10.2026"), std::string::npos);
  // The letter still has positions in its fields, but their table must not be printed.
  EXPECT_EQ(m.find("Einzelpreis"), std::string::npos);
  EXPECT_NE(m.find("Offener Betrag"), std::string::npos);
  EXPECT_NE(m.find("- 1.000,00 €"), std::string::npos);
  EXPECT_NE(m.find("Bitte überweisen Sie 239,50 €"), std::string::npos);
  EXPECT_NE(m.find("Rechnung 2026-A-0001"), std::string::npos);
  // The code asks for the open 239.50 instead of the full invoice sum, and its reference names the
  // dunned invoice, not the letter's own number 2026-M-0001.
  auto z = zeilen(*pdf::epc_qr_text(mahnung));
  EXPECT_EQ(z[7], "EUR239.50");
  EXPECT_EQ(z[10], "Rechnung 2026-A-0001");
  EXPECT_NE(pdftext(pdf::seite(mahnung.mit([](Felder& f) { f.mahnstufe = 1; }))).find("Zahlungserinnerung"),
            std::string::npos);

  Rechnung angebot = mit_konto([](Felder& f) {
    f.art = Art::angebot;
    f.nummer = "2026-AN-0001";
    f.gueltig_bis = muster::tag(2026, 11, 1);
  });
  std::string a = pdftext(pdf::seite(angebot));
  EXPECT_NE(a.find("Angebot 2026-AN-0001"), std::string::npos) << a;
  EXPECT_NE(a.find("Gültig bis"), std::string::npos);
  EXPECT_EQ(a.find("Bitte überweisen"), std::string::npos);
  EXPECT_FALSE(pdf::erzeuge(angebot).xml);
}

TEST(Rechnungsseite, LongTableCarriesSumsAndRepeatsItsHeader) {
  // Sixty equal positions of 10.00 make the table run over several pages and let a carried sum be
  // converted back into a position number.
  Rechnung r = fall("a").mit([](Felder& f) {
    f.positionen.clear();
    for (int i = 1; i <= 60; ++i)
      f.positionen.push_back({.bezeichnung = "Leistung " + std::to_string(i), .menge = 1, .einzelpreis = d("10.00")});
  });
  std::string text = pdftext(pdf::seite(r));
  const int n = seiten(text);
  // Three pages are the least that let two carried sums be compared with each other.
  ASSERT_GE(n, 3);
  std::vector<std::string> teile;
  std::size_t start = 0;
  // Cuts at the form feeds, so the parts match the page count and teile[0] is page 1.
  for (std::size_t p; (p = text.find('\f', start)) != std::string::npos; start = p + 1)
    teile.push_back(text.substr(start, p - start));
  int vorher = 0;
  // Starts with the second page, because the first has nothing to carry over.
  for (int i = 1; i < n; ++i) {
    SCOPED_TRACE(i);
    const std::string& s = teile[std::size_t(i)];
    EXPECT_NE(s.find("Seite " + std::to_string(i + 1) + " von " + std::to_string(n)), std::string::npos);
    EXPECT_NE(s.find("Einzelpreis"), std::string::npos);
    // The offset of 18 used below is counted in bytes: Ü takes two in UTF-8, and a single-digit
    // page number is assumed. It lands on the blank before the amount, which stoi skips. Parsing
    // stops at the decimal comma, and the total of 600 stays below the first thousands separator.
    auto u = s.find("Übertrag Seite " + std::to_string(i) + ": ");
    ASSERT_NE(u, std::string::npos) << s;
    // The carried sum is 10 per position before the part; it grows page by page.
    int summe = std::stoi(s.substr(u + 18));
    EXPECT_GT(summe, vorher);
    EXPECT_EQ(summe % 10, 0);
    vorher = summe;
    // A carried sum of 240 means 24 positions on earlier pages, so this page has to contain
    // Leistung 25.
    EXPECT_NE(s.find("Leistung " + std::to_string(summe / 10 + 1)), std::string::npos);
  }
}

TEST(Rechnungsseite, SameDocumentSameBytes) {
  // The page is rendered twice, so a time stamp or random id written into the file would show up
  // as a difference.
  EXPECT_EQ(pdf::seite(fall("nachlass")), pdf::seite(fall("nachlass")));
}

TEST(Rechnungsseite, LogoOnlyFromInsideTheDataFolder) {
  test::TempDir t;
  fs::create_directories(t / "daten" / "absender");
  w::schreiben(t / "daten" / "absender" / "logo.png", "x");
  // This file does exist, so the two refusals below come from its place outside the data folder
  // and not from a missing file.
  w::schreiben(t / "fremd.png", "x");
  auto mit_logo = [](const std::string& logo) { return fall("a").mit([&](Felder& f) { f.aussteller.logo = logo; }); };
  EXPECT_EQ(pdf::logo_datei(mit_logo("absender/logo.png"), t / "daten"), fs::weakly_canonical(t / "daten/absender/logo.png"));
  EXPECT_FALSE(pdf::logo_datei(mit_logo("../fremd.png"), t / "daten"));
  EXPECT_FALSE(pdf::logo_datei(mit_logo((t / "fremd.png").string()), t / "daten"));
  EXPECT_FALSE(pdf::logo_datei(mit_logo("absender/fehlt.png"), t / "daten"));
  // Without a data folder there is nothing to resolve the path against, so even a valid logo name
  // yields no file.
  EXPECT_FALSE(pdf::logo_datei(mit_logo("absender/logo.png"), std::nullopt));
  EXPECT_EQ(pdf::akzent(fall("a")), "#000000");
  EXPECT_EQ(pdf::akzent(fall("a").mit([](Felder& f) { f.aussteller.akzent = "#12ab34"; })), "#12ab34");
}

// Three outcomes: a PDF/A with the XML embedded, a plain PDF without XML, and a plain PDF with the
// XML as a separate result. In both plain cases the PDF is the rendered page, byte for byte.
TEST(Ausgabe, KindOfFilePerInvoice) {
  auto c = pdf::erzeuge(fall("c"));
  EXPECT_TRUE(c.pdfa);
  ASSERT_TRUE(c.xml);
  EXPECT_NE(c.pdf.find("factur-x.xml"), std::string::npos);
  auto n = pdf::erzeuge(fall("nur-steuernummer"));
  EXPECT_FALSE(n.pdfa);
  EXPECT_FALSE(n.xml);
  EXPECT_EQ(n.pdf, pdf::seite(fall("nur-steuernummer")));
  auto xr = pdf::erzeuge(fall("xrechnung"));
  EXPECT_FALSE(xr.pdfa);
  ASSERT_TRUE(xr.xml);
  EXPECT_EQ(xr.pdf, pdf::seite(fall("xrechnung")));
  EXPECT_EQ(*xr.xml, cii::baue(fall("xrechnung")));
  // The frozen state gives the same files.
  auto aus_stand = pdf::erzeuge_aus_stand(stand::einfrieren(fall("c")));
  // Equal bytes show that the frozen text holds everything the PDF is made from.
  EXPECT_EQ(aus_stand.pdf, c.pdf);
  EXPECT_EQ(pdf::sprachkennung("de"), "de-DE");
  EXPECT_EQ(pdf::sprachkennung("en"), "en-GB");
}

}  // namespace
}  // namespace fendrel::rechnungen
