// Single rules of the monthly package on small stocks: the status of a bank
// line, the cross-check's reasons, and the addendum and late arrivals that
// travel exactly once after a hand-over.
#include <gtest/gtest.h>

#include <functional>
#include <zip.h>

#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/intake/corrections.hpp"
#include "handover_fixture.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::monatspaket {
namespace {

namespace fs = std::filesystem;

// Adds a company account and short helpers to the stock, so that a case can be written as one
// booking or one document. The helpers are public because the case tables hold lambdas that
// receive the fixture as Regeln& and call them from outside the class. Amounts are in cents, and
// bookings carry a sign: negative for money going out, positive for money coming in.
class Regeln : public test::Bestand {
 public:
  // The cases of a table build their stock through these.
  using test::AblageBestand::c;
  test::Finanzdaten& f() {
    // Created on first use, since it needs the connection that the base SetUp opens.
    if (!fd) fd.emplace(c());
    return *fd;
  }
  std::int64_t firma = 0;
  void SetUp() override {
    test::Bestand::SetUp();
    firma = f().konto("DE89370400440532013000");
    // The bank's name matters to the status rules: a counterparty with this name and the purpose
    // Entgelt counts as a fee, the same purpose from someone else does not.
    c().execute("UPDATE konten SET bank = 'Sparkasse Nord', bezeichnung = 'Firma' WHERE id = ?", {firma});
  }
  // An August document with its gross amount.
  std::int64_t dok(const std::string& typ, std::int64_t brutto, const std::string& datum = "2026-08-10") {
    // Kept across calls, so each document gets its own stored path.
    static int n = 0;
    const auto id = beleg("dokumente/b" + std::to_string(++n) + ".pdf", typ, datum);
    // Replaces the 11900 cents that beleg records for every document.
    c().execute("UPDATE extractions SET gross_amount_cents = ? WHERE document_id = ?", {brutto, id});
    return id;
  }
  std::int64_t zeile(std::int64_t konto, const std::string& datum, std::int64_t cents,
                     std::optional<std::int64_t> doc = std::nullopt, const std::string& wer = "Partner",
                     const std::string& zweck = "", const std::string& iban = "") {
    // doc ties the line to one document directly; a line that pays several is left without it and
    // gets shares through anteil.
    const auto id = f().buchung(konto, datum, cents, doc, iban);
    c().execute("UPDATE buchungen SET gegenpartei = ?, zweck = ? WHERE id = ?", {wer, zweck, id});
    return id;
  }
  std::vector<Bewegung> august() {
    // The helpers may leave a transaction open; it is ended before the stock is read, and the
    // check avoids a commit where none is open.
    if (c().in_transaction()) c().commit();
    return bewegungen(c(), "2026-08", sammle(c(), s, "2026-08").posten);
  }
  std::optional<test::Finanzdaten> fd;
};

TEST_F(Regeln, EveryBankLineGetsTheStatusOfTheFirstRuleThatApplies) {
  const auto privat_konto = f().konto("DE02120300000000202051", "PRIVAT");
  const std::string sparen_iban = "DE44500105175407324931";
  f().konto(sparen_iban, "SPAREN");
  const auto zwoelf = dok("RECEIPT", 1200);
  const auto skonto = dok("INCOMING_INVOICE", 1200);
  const auto privat = dok("RECEIPT", 500);
  c().execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {privat});
  const auto juli = dok("INCOMING_INVOICE", 4000, "2026-07-20");
  // This row marks July as handed over. The line of 21 August that pays the July invoice therefore
  // gets vorperiode, with month and hand-over date in its hint.
  c().execute("INSERT INTO email_log (month, recipient, handed_off_at) VALUES ('2026-07', 'Büro', '2026-09-01 08:00:00')");
  struct Fall {
    const char* wie;
    std::int64_t buchung;
    std::string status, hinweis;
    std::int64_t aufschlag = 0, abzug = 0;
  };
  // Each zeile call inserts its booking while the table is built. In the first case 1250 paid on
  // 1200 leaves 50 as aufschlag; in the second 1176 paid on 1200 leaves 24 as abzug, a discount of
  // two percent. Both still count as belegt. The loosely written IBAN has to match the private
  // account despite its spaces and lower case.
  std::vector<Fall> faelle = {
      {"tip over the receipt", zeile(firma, "2026-08-11", -1250, zwoelf), "belegt", "", 50, 0},
      {"less after a discount", zeile(firma, "2026-08-12", -1176, skonto), "belegt", "", 0, 24},
      {"private account, no document", zeile(privat_konto, "2026-08-13", -800), "privatkonto", ""},
      {"private document", zeile(privat_konto, "2026-08-14", -500, privat), "privat", "Privater Beleg, nicht im Paket"},
      // money to the own private account is a withdrawal, to the own savings account a transfer
      {"own private account, IBAN written loosely", zeile(firma, "2026-08-15", -10000, std::nullopt, "Ich", "Privat",
                                                          "de02 1203 0000 0000 2020 51"),
       "umbuchung", "Privatentnahme"},
      {"back from the own private account", zeile(firma, "2026-08-15", 2000, std::nullopt, "Ich", "Einlage",
                                                  "DE02120300000000202051"),
       "umbuchung", "Privateinlage"},
      {"own savings account", zeile(firma, "2026-08-15", -3000, std::nullopt, "Ich", "Sparen", sparen_iban),
       "umbuchung", "Umbuchung auf ein eigenes Konto"},
      {"the bank's own fee", zeile(firma, "2026-08-16", -990, std::nullopt, "Sparkasse Nord", "Entgelt"), "gebuehr",
       "Gebühr, der Auszug ist der Beleg"},
      {"the same words from someone else", zeile(firma, "2026-08-17", -990, std::nullopt, "Verein", "Entgelt"),
       "beleg_fehlt", "Ausgabe ohne Beleg"},
      {"tax office refund", zeile(firma, "2026-08-18", 25000, std::nullopt, "Finanzamt Mitte", "Erstattung"),
       "behoerde", "Erstattung einer Behörde, Bescheid statt Rechnung"},
      {"customs at a word's end", zeile(firma, "2026-08-19", -3000, std::nullopt, "Hauptzollamt", ""), "behoerde",
       "Behörde, Bescheid statt Rechnung"},
      {"credit without invoice", zeile(firma, "2026-08-20", 5000, std::nullopt, "Kunde", "Danke"), "beleg_fehlt",
       "Eingang ohne Ausgangsrechnung"},
      {"document of a handed-over month", zeile(firma, "2026-08-21", -4000, juli), "vorperiode",
       "Beleg liegt im Paket 2026-07 vom 01.09.2026"},
  };
  zeile(firma, "2026-09-01", -700);  // belongs to September
  const auto b = august();
  // Equal sizes show that the September line is left out and that no August line is lost.
  ASSERT_EQ(b.size(), faelle.size());
  const auto p = sammle(c(), s, "2026-08");
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.wie);
    const auto it = std::find_if(b.begin(), b.end(), [&](const Bewegung& w) { return w.buchung_id == fall.buchung; });
    ASSERT_NE(it, b.end());
    EXPECT_EQ(it->status, fall.status);
    // For belegt the hint is a package file name instead of a fixed sentence; its start is checked
    // after the loop.
    if (fall.status != "belegt") EXPECT_EQ(it->hinweis, fall.hinweis);
    EXPECT_EQ(it->aufschlag, fall.aufschlag);
    EXPECT_EQ(it->abzug, fall.abzug);
  }
  // A private account's line sorts under its own name; the package lines
  // name the document's package file.
  const auto belegt = std::find_if(b.begin(), b.end(), [](const Bewegung& w) { return w.status == "belegt"; });
  // Ten characters of date and the underscore. The date is the document's, 10 August, not the
  // booking's, 11 August.
  EXPECT_EQ(belegt->hinweis.substr(0, 11), "2026-08-10_");
}

// The review list's cross-check block tells a month without company
// bookings from a month whose company bookings are all credits.
TEST_F(Regeln, TheCrossCheckBlockSaysWhyThereIsNothingToCheck) {
  // The expected sentence has to follow the block's heading at once; satz may be just the
  // beginning of a line, as in the third case.
  struct Fall {
    const char* wie;
    std::function<void(Regeln&)> bestand;
    std::string satz;
  };
  const std::vector<Fall> faelle = {
      {"a debit on a private account only",
       [](Regeln& r) { r.zeile(r.f().konto("DE02120300000000202051", "PRIVAT"), "2026-08-11", -4000); },
       "  Kein Firmenkonto mit Buchungen in diesem Monat, nichts zu prüfen.\n"},
      {"a customer's payment on the company account only",
       [](Regeln& r) { r.zeile(r.firma, "2026-08-11", 119000, r.dok("OUTGOING_INVOICE", 119000), "Kunde AG"); },
       "  Nur Eingänge auf den Firmenkonten in diesem Monat, keine Abgänge zu prüfen.\n"},
      {"a credit and a debit on the company account",
       [](Regeln& r) {
         r.zeile(r.firma, "2026-08-11", 119000, r.dok("OUTGOING_INVOICE", 119000), "Kunde AG");
         r.zeile(r.firma, "2026-08-12", -1200, std::nullopt, "Bank", "Kontoführung");
       },
       "  Soll laut Auszug"},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.wie);
    c().execute("DELETE FROM buchungen");
    // SetUp creates the company account once per test, not once per case, so it has to survive,
    // while the private account of the first case must go. Documents of earlier cases stay, as the
    // sentences here turn on bookings.
    c().execute("DELETE FROM konten WHERE id <> ?", {firma});
    fall.bestand(*this);
    const auto b = august();
    const auto sammlung = sammle(c(), s, "2026-08");
    const auto liste = pruefliste(sammlung.posten, sammlung.ausgeschlossen, sammlung.fehlend, b,
                                  gegenprobe(sammlung.posten, b));
    const auto block = liste.find("Gegenprobe Firmenkonten (nur Abgänge)\n");
    ASSERT_NE(block, std::string::npos) << liste;
    EXPECT_EQ(liste.find(fall.satz, block), block + std::string("Gegenprobe Firmenkonten (nur Abgänge)\n").size())
        << liste;
  }
}

// What is on the statement is bank: a document paid by a bank line carries
// the method the line shows in the package, whatever its text suggested.
TEST_F(Regeln, ADocumentPaidByABankLineHasTheLinesPaymentMethod) {
  struct Fall {
    const char* wie;
    std::string gelesen;  // the payment method as read from the document
    std::optional<std::string> zweck;  // the paying line's purpose; none: no bank line
    bool als_anteil;
    std::string soll;
  };
  // What the paying line shows wins over the reading: girocard in the purpose turns bar into
  // karte, Lastschrift gives lastschrift. A line that shows nothing special yields ueberweisung
  // where nothing usable was read, but leaves a karte that was read. Without a line the reading
  // stands, and an empty one becomes unbekannt.
  const std::vector<Fall> faelle = {
      {"read nothing, a plain transfer", "", "Rechnung 4711", false, "ueberweisung"},
      {"read nothing, paid by a share", "unbekannt", "Sammelzahlung", true, "ueberweisung"},
      {"read cash, but on the statement", "bar", "Kartenzahlung girocard 0812", false, "karte"},
      {"a direct debit", "", "SEPA-Lastschrift Vertrag 12", false, "lastschrift"},
      {"read as card, the line says nothing", "karte", "Rechnung 4712", false, "karte"},
      {"no bank line", "", std::nullopt, false, "unbekannt"},
      {"no bank line, cash", "bar", std::nullopt, false, "bar"},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.wie);
    c().execute("DELETE FROM zahlungsanteile");
    c().execute("DELETE FROM buchungen");
    const auto d = dok("INCOMING_INVOICE", 11900);
    c().execute("UPDATE extractions SET zahlungsart = ? WHERE document_id = ?", {fall.gelesen, d});
    if (fall.zweck) {
      // With als_anteil the line itself names no document, so the method has to be found through
      // the share added next.
      const auto z = zeile(firma, "2026-08-11", -11900, fall.als_anteil ? std::nullopt : std::optional(d),
                           "Lieferant", *fall.zweck);
      if (fall.als_anteil) f().anteil(z, d, 11900);
    }
    c().commit();
    // Stays empty when the document is missing from the package, which matches no expected value.
    // The id is compared because documents of earlier cases are still in the month.
    std::string ist;
    for (const auto& p : sammle(c(), s, "2026-08").posten)
      if (p.id == d) ist = p.zahlungsart;
    EXPECT_EQ(ist, fall.soll);
  }
}

TEST_F(Regeln, CrossCheckNamesWhyItDoesNotAddUp) {
  struct Fall {
    const char* wie;
    std::function<void(Regeln&)> bestand;
    std::int64_t differenz;
    std::vector<std::string> gruende;
  };
  // Paid twice, 23800 cents left the account for a document of 11900, which leaves a difference of
  // 11900. A collective debit of 30000 is split into shares of 10000 and 20000 and leaves 0. An
  // outgoing invoice is no expense, so its debit of 5000 counts in full.
  const std::vector<Fall> faelle = {
      {"one document paid by one debit",
       [](Regeln& r) { r.zeile(r.firma, "2026-08-11", -11900, r.dok("INCOMING_INVOICE", 11900)); }, 0, {}},
      {"one document paid twice",
       [](Regeln& r) {
         const auto d = r.dok("INCOMING_INVOICE", 11900);
         r.zeile(r.firma, "2026-08-11", -11900, d);
         r.zeile(r.firma, "2026-08-12", -11900, d);
       },
       11900, {"Beleg mit mehreren Buchungen im Monat: "}},
      {"a collective debit for two documents",
       [](Regeln& r) {
         const auto a = r.dok("INCOMING_INVOICE", 10000), b = r.dok("INCOMING_INVOICE", 20000);
         const auto z = r.zeile(r.firma, "2026-08-11", -30000);
         r.f().anteil(z, a, 10000);
         r.f().anteil(z, b, 20000);
       },
       0, {}},
      {"a debit on an outgoing invoice",
       [](Regeln& r) { r.zeile(r.firma, "2026-08-11", -5000, r.dok("OUTGOING_INVOICE", 5000), "Kunde AG"); }, 5000,
       {"Abbuchung an einem Beleg, der keine Ausgabe ist: 11.08.2026 Kunde AG, 50,00 €"}},
      {"a private document paid from the company", [](Regeln& r) {
         const auto d = r.dok("RECEIPT", 500);
         // A private document is not part of the package, so the debit of 500 has no counterpart,
         // and with no reason given the review list has to ask for a look.
         r.c().execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {d});
         r.zeile(r.firma, "2026-08-11", -500, d);
       },
       500, {}},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.wie);
    // Rows that refer to others go first: shares, bookings, extractions, then documents. Documents
    // are cleared here too, since those left from an earlier case would enter the difference.
    c().execute("DELETE FROM zahlungsanteile");
    c().execute("DELETE FROM buchungen");
    c().execute("DELETE FROM extractions");
    c().execute("DELETE FROM documents");
    fall.bestand(*this);
    const auto b = august();
    const auto posten = sammle(c(), s, "2026-08").posten;
    const auto g = gegenprobe(posten, b);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->differenz(), fall.differenz);
    ASSERT_EQ(g->erklaerung.size(), fall.gruende.size());
    for (std::size_t i = 0; i < fall.gruende.size(); ++i)
      EXPECT_EQ(g->erklaerung[i].substr(0, fall.gruende[i].size()), fall.gruende[i]);
    const auto liste = pruefliste(posten, {}, {}, b, g);
    if (fall.differenz != 0 && fall.gruende.empty())
      EXPECT_NE(liste.find("  Ohne erkannten Grund, bitte prüfen.\n"), std::string::npos) << liste;
    if (fall.differenz == 0) EXPECT_NE(liste.find("geht auf."), std::string::npos) << liste;
  }
  // Without any company debit there is nothing to check.
  c().execute("DELETE FROM buchungen");
  EXPECT_FALSE(gegenprobe({}, august()));
  EXPECT_EQ(pruefliste({}, {}, {}, {}, std::nullopt),
            "Zur Prüfung\n===========\n\nNichts. Alle Belege des Monats sind zugeordnet und bezahlt, jede "
            "Kontobewegung hat einen Beleg.\n");
}

std::vector<std::string> namen(const fs::path& p) {
  // Names come in archive order, since the test below checks positions. An archive that does not
  // open gives an empty list.
  int fehler = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &fehler);
  std::vector<std::string> out;
  for (zip_int64_t i = 0; z && i < zip_get_num_entries(z, 0); ++i)
    out.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  if (z) zip_discard(z);
  return out;
}

TEST_F(Regeln, ACorrectionAfterTheHandOverTravelsOnceInTheNextPackage) {
  const auto august_dok = dok("INCOMING_INVOICE", 11900, "2026-08-10");
  const auto juli_dok = dok("INCOMING_INVOICE", 5000, "2026-07-10");
  const auto spaet = dok("INCOMING_INVOICE", 2300, "2026-08-31");
  const auto frueh = dok("INCOMING_INVOICE", 2400, "2026-08-30");
  // spaet is processed on 8 September, after the hand-over of 1 September, and so arrives late;
  // frueh, processed on 31 August, was there in time. august_dok keeps the fixture's 20 August.
  c().execute("UPDATE documents SET processed_at = '2026-09-08 10:00:00' WHERE id = ?", {spaet});
  c().execute("UPDATE documents SET processed_at = '2026-08-31 10:00:00' WHERE id = ?", {frueh});
  c().execute("INSERT INTO email_log (month, recipient, handed_off_at) VALUES ('2026-08', 'Büro', '2026-09-01 08:00:00')");
  c().commit();
  EXPECT_EQ(uebergabe(c(), august_dok)->am, "2026-09-01");
  EXPECT_FALSE(uebergabe(c(), juli_dok));
  corrections::record_correction(c(), august_dok, "gross_amount", std::string("125.00"));
  corrections::record_correction(c(), juli_dok, "gross_amount", std::string("51.00"));  // July: never handed over
  if (c().in_transaction()) c().commit();

  const auto n = nachtrag(c());
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].monat, "2026-08");
  EXPECT_EQ(n[0].document_id, august_dok);
  EXPECT_EQ(n[0].feld, "gross_amount");
  EXPECT_EQ(n[0].nachher, "125.00");
  const auto spaete = nachzuegler(c());
  ASSERT_EQ(spaete.size(), 1u);
  EXPECT_EQ(spaete[0].document_id, spaet);

  // The September package carries both; September itself holds no document,
  // so the package is made of the texts and the addendum.
  const auto sept = baue(c(), s, "2026-09");
  // The one correction and the one late document together make two lines; the latter is also
  // counted on its own.
  EXPECT_EQ(sept.nachtrag_zeilen, 2);
  EXPECT_EQ(sept.nachzuegler, 1);
  const auto e = namen(sept.pfad);
  // Addendum and late files follow the four other entries. The late document keeps its own month
  // as a subfolder, 2026-08 inside 2026-09, and its name starts with its own date.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[4], "2026-09/02_Nachtrag.csv");
  EXPECT_EQ(e[5].rfind("2026-09/03_Nachzuegler/2026-08/2026-08-31_", 0), 0u) << e[5];

  // Once September is handed over, October carries neither again.
  c().execute("INSERT INTO email_log (month, recipient, handed_off_at) VALUES ('2026-09', 'Büro', "
              "strftime('%Y-%m-%d %H:%M:%S', 'now', '+2 seconds'))");
  // The hand-over above is set two seconds ahead of now so that it falls after the corrections
  // recorded a moment ago; with an earlier time they would still count as open.
  c().commit();
  EXPECT_TRUE(nachtrag(c()).empty());
  EXPECT_TRUE(nachzuegler(c()).empty());
  // October has neither documents nor anything to add, which is an error and not an empty package.
  EXPECT_THROW(baue(c(), s, "2026-10"), PaketFehler);
  // January has to step back a year. From 31 August, going back 30 days would land on 1 August and
  // stay in the month, so the answer must come from the month, not from a day count.
  EXPECT_EQ(vormonat("2027-01-15"), "2026-12");
  EXPECT_EQ(vormonat("2026-08-31"), "2026-07");
}

TEST_F(Regeln, AMonthThatIsNoMonthNeverBecomesAName) {
  // Next to impossible numbers and short forms the list holds path pieces and a valid month with a
  // trailing character, so the whole string must match, not just its start.
  for (const std::string m : {"2026-13", "26-08", "2026-8", "../2026-08", "2026-08/..", "2026-08x", ""}) {
    SCOPED_TRACE(m);
    EXPECT_THROW(baue(c(), s, m), PaketFehler);
    EXPECT_THROW(sammle(c(), s, m), PaketFehler);
  }
  // is_empty throws for a missing path; the test for existence in front keeps it from being asked.
  // The folder may exist, but must hold nothing.
  EXPECT_FALSE(fs::exists(s.data_dir / "output" / "export") && !fs::is_empty(s.data_dir / "output" / "export"));
}

}  // namespace
}  // namespace fendrel::monatspaket

namespace fendrel::monatspaket {
namespace {

// What the accountant must see of an issued invoice: a cancelled invoice and
// its cancellation are listed as nothing to pay (so the list does not say
// all is paid), an XRechnung travels as its XML beside its view PDF, and a
// reverse-charge invoice carries its mark in the review list and the CSV.
TEST_F(Regeln, CancelledXRechnungAndReverseChargeAreMarkedForTheAccountant) {
  const auto storniert = dok("OUTGOING_INVOICE", 238000, "2026-08-03");
  const auto storno = dok("OUTGOING_INVOICE", -238000, "2026-08-05");
  const auto xrechnung = dok("OUTGOING_INVOICE", 11900, "2026-08-06");
  const auto cloud = dok("INCOMING_INVOICE", 5000, "2026-08-07");
  c().execute("UPDATE extractions SET customer = 'Werft Nord' WHERE document_id IN (?, ?, ?)",
              {storniert, storno, xrechnung});
  c().execute("UPDATE extractions SET supplier = 'Cloudhost Ltd', steuergrund = 'REVERSE_CHARGE' WHERE document_id = ?",
              {cloud});
  c().execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id) VALUES "
              "('r1', 'rechnung', 'gestellt', 'RE-1', ?)",
              {storniert});
  // Taken before the next insert, because the cancellation names this row in storno_von and the
  // status update below needs it.
  const auto r1 = c().last_insert_rowid();
  c().execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id, storno_von) VALUES "
              "('s1', 'storno', 'gestellt', 'ST-1', ?, ?)",
              {storno, r1});
  c().execute("UPDATE rechnungen SET status = 'storniert' WHERE id = ?", {r1});
  c().execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id, xml_sha256) VALUES "
              "('r2', 'rechnung', 'gestellt', 'RE-2', ?, 'abc')",
              {xrechnung});
  const auto pdf = c().scalar("SELECT stored_path FROM documents WHERE id = ?", {xrechnung}).as_text();
  util::write_atomic(fs::path(s.data_dir / pdf).replace_extension(".xml"), "<Invoice/>");
  c().commit();

  const auto sammlung = sammle(c(), s, "2026-08");
  const auto liste = pruefliste(sammlung.posten, {}, {}, august(), std::nullopt);
  EXPECT_EQ(liste.find("Nichts. Alle Belege"), std::string::npos) << liste;
  // Cuts a section from its heading up to the blank line after it. The cut drops the last row's
  // line break, so a heading with two rows contains two line breaks.
  const auto abschnitt = [&](const std::string& kopf) {
    const auto a = liste.find(kopf);
    return a == std::string::npos ? std::string() : liste.substr(a, liste.find("\n\n", a) - a);
  };
  const auto st = abschnitt("Storniert, nicht zu zahlen");
  EXPECT_EQ(std::count(st.begin(), st.end(), '\n'), 2) << liste;  // the invoice and its cancellation
  EXPECT_NE(abschnitt("Reverse Charge (§ 13b UStG)").find("Cloudhost Ltd"), std::string::npos) << liste;
  EXPECT_EQ(abschnitt("Noch nicht bezahlt").find("2380.00EUR"), std::string::npos)
      << "a cancelled invoice is owed by nobody\n" << liste;

  const auto paket = baue(c(), s, "2026-08");
  const auto e = namen(paket.pfad);
  std::vector<std::string> xml;
  // The length is checked first: for a name shorter than four characters size() - 4 would wrap
  // around and substr would throw.
  for (const auto& n : e)
    if (n.size() > 4 && n.substr(n.size() - 4) == ".xml") xml.push_back(n);
  ASSERT_EQ(xml.size(), 1u) << ::testing::PrintToString(e);
  // Built from kind, document date, customer and gross amount: the space in Werft Nord becomes a
  // hyphen, and 11900 cents become 119.00EUR.
  EXPECT_EQ(xml[0], "2026-08/40_Ausgangsrechnungen/AUSGANG_2026-08-06_Werft-Nord_119.00EUR.xml");
  EXPECT_NE(std::find(e.begin(), e.end(), xml[0].substr(0, xml[0].size() - 4) + ".pdf"), e.end())
      << "the XML lies beside its view PDF: " << ::testing::PrintToString(e);
}

}  // namespace
}  // namespace fendrel::monatspaket
