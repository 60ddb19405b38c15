// The rows behind "Ohne Posten" and "Geldausgang ohne Beleg", their classification and money in transit.
#include "fendrel/finance/euer_zeilen.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::euer_zeilen {
namespace {

TEST(EuerZeilen, InvoiceNumberInTexts) {
  // A number needs a keyword or prefix in front and a digit in it, and "Rg 12" is too short to
  // count. The third and the last case find the number in the second text, so one text without a
  // match must not end the search. A prefix such as RE- or INV belongs to the number.
  const std::vector<std::pair<std::vector<std::string>, std::string>> faelle = {
      {{"Zahlung RECHNUNGSNUMMER: 2026-0815 danke"}, "2026-0815"},
      {{"rechnungs nr. 4711/26"}, "4711/26"},
      {{"Miete Juni", "RE-2026-17 Hausverwaltung"}, "RE-2026-17"},
      {{"Invoice no. INV2026A"}, "INV2026A"},
      {{"Rg 12"}, ""},
      {{"Rechnung vom Juni"}, ""},
      {{"τιμολόγιο 12345"}, "12345"},
      {{"", "Faktura #FA-99"}, "FA-99"},
  };
  for (const auto& [texte, nummer] : faelle) EXPECT_EQ(rechnungsnummer(texte), nummer) << texte.back();
}

TEST(EuerZeilen, StatementLineFacts) {
  // The partner's name and the IBAN are left out of the details, while the reference is kept
  // because no other detail contains it.
  auto a = angaben("SEPA-2026/0815", "Strom Juni", "Stadtwerke Nord", "RF18 0000", "DE02");
  EXPECT_EQ(a["gegenpartei"], "Stadtwerke Nord");
  EXPECT_EQ(a["details"], util::Json({"SEPA-2026/0815", "Strom Juni", "RF18 0000"}));
  auto b = angaben("Kiosk", "Re-2026-5 Kiosk", "", "Re-2026-5", "");
  EXPECT_EQ(b["details"], util::Json({"Re-2026-5 Kiosk"}));  // the reference stands in a detail already
  EXPECT_EQ(b["rechnungsnummer"], "Re-2026-5");
}

class ZeilenTest : public db::testing::RepoTest {
 public:
  test::Finanzdaten f{conn};
};

TEST_F(ZeilenTest, OutflowsWithoutDocumentAndClassification) {
  auto k = f.konto("DE11");
  auto doc = f.beleg("INCOMING_INVOICE", "2026-03-01", 10000);
  auto teil = f.buchung(k, "2026-03-05", -15000);
  // 10000 of the 15000 are assigned, so 5000 stay open and the booking is listed as partly
  // covered.
  f.anteil(teil, doc, 10000);
  auto ganz = f.buchung(k, "2026-03-06", -15000);
  f.anteil(ganz, f.beleg("INCOMING_INVOICE", "2026-03-01", 15000), 15000);
  // Money coming in needs no expense document and must not appear in the list.
  auto ein = f.buchung(k, "2026-03-07", 5000);
  auto frei = f.buchung(k, "2026-03-08", -700);
  // Linked to a document directly instead of through a share, which also keeps it out of the list.
  auto belegt = f.buchung(k, "2026-03-09", -700, doc);
  conn.commit();

  auto liste = buchungen_ohne_beleg(conn, 2026);
  ASSERT_EQ(liste.size(), 2u);
  EXPECT_EQ(liste[0]["buchung_id"], teil);
  // The open remainder is given as a positive amount, although the booking is negative.
  EXPECT_EQ(liste[0]["cents"], 5000);
  EXPECT_EQ(liste[0]["teilweise"], true);
  EXPECT_EQ(liste[1]["teilweise"], false);

  // Each entry names a booking, the value tried and the exact sentence of the refusal. The last
  // one shows that even taking back, the empty value, is refused once a document is attached.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> fehler = {
      {ganz, "kontogebuehr", "Die Buchung ist schon ganz Belegen zugeordnet."},
      {ein, "posten:edv", "Einen Ausgabeposten bekommt nur eine Abbuchung."},
      {frei, "posten:gwg", "Unbekannte Einordnung: posten:gwg"},
      {frei, "posten:anlage", "Unbekannte Einordnung: posten:anlage"},
      {frei, "spende", "Unbekannte Einordnung: spende"},
      {999, "kontogebuehr", "Diese Buchung gibt es nicht."},
      {belegt, "", "Die Buchung hängt schon an einem Beleg."},
  };
  for (const auto& [id, wert, satz] : fehler) {
    try {
      einordnen(conn, id, wert);
      // Reached only if einordnen accepted the value. The sentence then tells which case it was.
      ADD_FAILURE() << satz;
    } catch (const ZeilenFehler& e) {
      EXPECT_EQ(e.what(), satz);
    }
  }
  // The incoming booking was refused an expense item above, but it does accept a classification
  // that is no item.
  einordnen(conn, ein, "kontogebuehr");
  // Blanks around the value must not make it unknown.
  einordnen(conn, frei, " posten:edv ");
  EXPECT_EQ(einordnung_quelle(conn, frei), "hand");
  // The partly covered booking remains, as the classified one has left the list.
  EXPECT_EQ(buchungen_ohne_beleg(conn, 2026).size(), 1u);
  // The map counts bookings, not cents: one booking of 700 gives 1.
  EXPECT_EQ(ohne_beleg_je_posten(conn, 2026), (std::map<std::string, std::int64_t>{{"edv", 1}}));
  EXPECT_EQ(einordnung_name("posten:edv"), "Laufende EDV-Kosten");
  // The empty value takes the classification back, and its source is empty again too.
  einordnen(conn, frei, "");
  EXPECT_EQ(einordnung_quelle(conn, frei), "");
}

// A classification the booking's own words speak against is told, never
// changed: the tax office or VAT under "Sonstiges", income tax under VAT.
TEST_F(ZeilenTest, AClassificationItsOwnBookingContradictsIsTold) {
  auto k = f.konto("DE11");
  struct Fall {
    std::string gegenpartei, zweck, einordnung;
    bool widerspricht;
  };
  // Either text can be enough: the tax office as partner without a tax named, or a VAT word in the
  // purpose with another partner. The tax office alone is no contradiction, as the vehicle tax
  // under posten:fahrzeug shows.
  const std::vector<Fall> faelle{
      {"Finanzamt Leipzig", "Steuernummer 232/118/09999", "posten:sonstiges", true},
      {"Stadtwerke Nord", "USt-VZ 12/2025", "posten:sonstiges", true},
      {"Partner", "Umsatzsteuervorauszahlung III/2026", "posten:sonstiges", true},
      {"Finanzamt Leipzig", "ESt-Vorauszahlung III/2026", "umsatzsteuer", true},
      {"Finanzkasse", "Einkommensteuer 2025", "umsatzsteuer", true},
      // agreeing or unrelated words
      {"Finanzamt Leipzig", "USt-VZ 12/2025", "umsatzsteuer", false},
      {"Finanzamt Leipzig", "ESt-Vorauszahlung III/2026", "privatentnahme", false},
      {"Kiosk Ost", "Blumen Empfang", "posten:sonstiges", false},
      {"Finanzamt Leipzig", "Kfz-Steuer", "posten:fahrzeug", false},
      // "Test" and "Gast" hold the letters, not the word
      {"Testlabor", "Gastvortrag", "umsatzsteuer", false},
  };
  std::vector<std::int64_t> ids;
  int tag = 1;
  for (const auto& fall : faelle) {
    // One day per case, so the position fixes the date: faelle[3] falls on 2026-04-04, which the
    // check of the sentence relies on. Days below 10 need the leading zero to form a valid ISO
    // date.
    const auto id = f.buchung(k, "2026-04-" + std::string(tag < 10 ? "0" : "") + std::to_string(tag), -60000);
    ++tag;
    conn.execute("UPDATE buchungen SET gegenpartei = ?, zweck = ? WHERE id = ?", {fall.gegenpartei, fall.zweck, id});
    ids.push_back(id);
  }
  conn.commit();
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    einordnen(conn, ids[i], faelle[i].einordnung);
    // An empty sentence means there is no contradiction.
    const auto satz = widerspruch(conn, ids[i]);
    EXPECT_EQ(!satz.empty(), faelle[i].widerspricht) << faelle[i].zweck << ": " << satz;
    // the choice stands
    EXPECT_EQ(conn.scalar("SELECT einordnung FROM buchung_einordnung WHERE buchung_id = ?", {ids[i]}).as_text(),
              faelle[i].einordnung);
  }
  // the sentence names the booking's day and amount: 600,00 on 4 April
  EXPECT_NE(widerspruch(conn, ids[3]).find("vom 04.04.2026 über 600,00 €"), std::string::npos)
      << widerspruch(conn, ids[3]);
  const auto liste = widersprueche(conn, 2026);
  std::vector<std::int64_t> gemeldet;
  for (const auto& w : liste) gemeldet.push_back(w["buchung_id"].get<std::int64_t>());
  // The first five cases are the contradicting ones, and they are reported in the order of their
  // bookings.
  EXPECT_EQ(gemeldet, (std::vector<std::int64_t>{ids[0], ids[1], ids[2], ids[3], ids[4]}));
  // The amount keeps its sign here, unlike the remainder in buchungen_ohne_beleg.
  EXPECT_EQ(liste[0]["cents"], -60000);
  // The year is that of the booking. The purposes that mention 2025 do not bring their bookings
  // into that year's list.
  EXPECT_EQ(widersprueche(conn, 2025).size(), 0u);
  // taken back, nothing is left to tell
  einordnen(conn, ids[3], "");
  EXPECT_EQ(widerspruch(conn, ids[3]), "");
}

// The sentence is answered to the page: its amount is written as the page's
// language writes numbers, not in the German form of files and reports.
TEST_F(ZeilenTest, AContradictionNamesItsAmountInThePagesLanguage) {
  auto k = f.konto("DE11");
  // 1234 euros and 56 cents paid out
  const auto id = f.buchung(k, "2026-05-03", -(1234 * 100 + 56));
  conn.execute("UPDATE buchungen SET gegenpartei = 'Finanzamt Leipzig', zweck = 'Steuernummer 232/118/09999' "
               "WHERE id = ?",
               {id});
  conn.commit();
  einordnen(conn, id, "posten:sonstiges");
  // Each fragment includes words next to the amount, so the sentence is checked for its language
  // as well as its number. French groups thousands with a narrow no-break space, Polish and
  // Russian with a no-break space. A plain space there would not be found.
  const std::vector<std::pair<std::string, std::string>> faelle{
      {"de", "über 1.234,56 € nennt das Finanzamt"},
      {"en", "over €1,234.56 names the tax office"},
      {"fr", "de 1\u202f234,56 € mentionne le fisc"},
      {"pl", "na 1\u00a0234,56 € wymienia urząd"},
      {"ru", "на 1\u00a0234,56 € упоминает"},
      {"es", "por 1.234,56 € menciona"},
      {"it", "di 1.234,56 € cita"},
      {"el", "ύψους 1.234,56 € αναφέρει"},
      {"tr", "1.234,56 € tutarındaki hareket"},
  };
  for (const auto& [sprache, stelle] : faelle) {
    // The language applies to the call inside the lambda, so the sentence has to be built there
    // and cannot be prepared once for the nine cases.
    const auto einzeln = i18n::mit_sprache(sprache, [&] { return widerspruch(conn, id); });
    EXPECT_NE(einzeln.find(stelle), std::string::npos) << sprache << ": " << einzeln;
    // the year's list says the same
    const auto liste = i18n::mit_sprache(sprache, [&] { return widersprueche(conn, 2026); });
    // Stops the test before liste[0] is read from an empty list.
    ASSERT_EQ(liste.size(), 1u) << sprache;
    EXPECT_EQ(liste[0]["hinweis"], einzeln) << sprache;
  }
}

TEST_F(ZeilenTest, MoneyInTransitAndItsWithdrawal) {
  auto firma = f.konto("DE11 1111", "FIRMA");
  auto privat = f.konto("DE22 2222", "PRIVAT");
  // The two sides of one transfer. Each names the other account's IBAN in a spelling that differs
  // from the stored one, by case or by blanks.
  auto raus = f.buchung(firma, "2026-03-01", -50000, std::nullopt, "de22 2222");
  auto rein = f.buchung(privat, "2026-03-01", 50000, std::nullopt, "DE111111");
  // Names the account it is booked on, so no money moves between two accounts. The next booking
  // names no counter account at all.
  auto eigen = f.buchung(firma, "2026-03-02", -100, std::nullopt, "DE111111");
  auto leer = f.buchung(firma, "2026-03-02", -100);
  conn.commit();
  // The result holds just the bookings that were classified.
  EXPECT_EQ(geldtransit(conn, {raus, rein, eigen, leer}), (std::vector<std::int64_t>{raus, rein}));
  // The two sides get different classifications: money leaving the business account for the
  // private one is a withdrawal, its arrival on the private account a mere transfer.
  EXPECT_EQ(conn.scalar("SELECT einordnung FROM buchung_einordnung WHERE buchung_id = ?", {raus}).as_text(),
            "privatentnahme");
  EXPECT_EQ(conn.scalar("SELECT einordnung FROM buchung_einordnung WHERE buchung_id = ?", {rein}).as_text(), "umbuchung");
  EXPECT_EQ(einordnung_quelle(conn, rein), "auto");

  // A person removes the automatic classification: the line is remembered and
  // stays open after a re-import of the same statement line.
  einordnen(conn, rein, "");
  // The withdrawal is recorded as an event that already carries a seen mark.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM ereignisse WHERE art = 'geldtransit_zurueck' AND gesehen IS NOT NULL")
                .as_int(),
            1);
  // The hash has to be read before the row is deleted. It is what the new row shares with the old
  // one as the same statement line.
  const auto hash = conn.scalar("SELECT zeilen_hash FROM buchungen WHERE id = ?", {rein}).as_text();
  conn.execute("DELETE FROM buchungen WHERE id = ?", {rein});
  conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, gegen_iban) "
               "VALUES (?, '2026-03-01', 50000, ?, 'DE111111')",
               {privat, hash});
  auto wieder = conn.last_insert_rowid();
  conn.commit();
  // Without the remembered withdrawal this line would be classified again, since its account and
  // counter IBAN are those of rein.
  EXPECT_TRUE(geldtransit(conn, {wieder}).empty());
}

TEST_F(ZeilenTest, CandidatesAndPossibleDoubleSources) {
  auto k = f.konto("DE11");
  auto b = f.buchung(k, "2026-05-01", -10000);
  // 8333 is just inside the lower limit for a booking of 10000, as 8332 below is already too
  // small. The date lies 30 days before the booking.
  auto unten = f.beleg("RECEIPT", "2026-04-01", 8333);
  // 59 days after the booking and still accepted, with an amount about a fifth above it.
  auto oben = f.beleg("INCOMING_INVOICE", "2026-06-29", 12001);
  f.beleg("INCOMING_INVOICE", "2026-04-01", 8332);                    // too small
  f.beleg("INCOMING_INVOICE", "2026-07-01", 10000);                   // 61 days
  // Too large for the booking alone, but together with the one of 3000 below it fits: 10000 + 3000
  // = 13000.
  auto paar = f.beleg("INCOMING_INVOICE", "2026-05-10", 13000);
  auto andere = f.buchung(k, "2026-05-20", -3000);
  auto genau = f.beleg("EXPENSE", "2026-05-02", 10000);
  f.hand_bezahlt(genau, "2026-05-03");
  conn.commit();
  auto c = kandidaten(conn, b);
  std::vector<std::int64_t> ids;
  for (const auto& x : c) ids.push_back(x["beleg"].get<std::int64_t>());
  // The exact amount comes first and the document that needs a second booking comes last.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{genau, unten, oben, paar}));
  // The document was already marked as paid by hand, so it counts without this booking.
  EXPECT_EQ(c[0]["zaehlt_schon"], true);
  // For a pair, mit names the other booking that makes up the sum.
  EXPECT_EQ(c[3]["mit"][0]["id"], andere);
  EXPECT_THROW(kandidaten(conn, 999), ZeilenFehler);

  // The hand-paid document and a classified outflow of the same amount pair up;
  // an automatic paid-status date does not.
  einordnen(conn, b, "posten:sonstiges");
  // Same type, date and amount as genau. Only the note given with the payment differs, and that
  // note is what keeps it from pairing up.
  auto auto_doc = f.beleg("EXPENSE", "2026-05-02", 10000);
  f.hand_bezahlt(auto_doc, "2026-05-03", "automatisch beim Status „Bezahlt“ gesetzt");
  conn.commit();
  auto d = moegliche_doppelquellen(conn, 2026);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["beleg"], genau);
  EXPECT_EQ(d[0]["buchung_id"], b);
  // The classification is given by its display name, not as the stored value posten:sonstiges.
  EXPECT_EQ(d[0]["einordnung"], "Sonstiges");
}

TEST_F(ZeilenTest, PaidExpensesWithoutItem) {
  auto k = f.konto("DE11");
  auto ohne = f.beleg("INCOMING_INVOICE", "2026-01-10", 5000, 0, "Hoster");
  auto mit = f.beleg("INCOMING_INVOICE", "2026-01-10", 5000);
  auto einnahme = f.beleg("OUTGOING_INVOICE", "2026-01-10", 5000);
  // No booking is made for this one, so it is not paid and must stay out of the list.
  auto unbezahlt = f.beleg("INCOMING_INVOICE", "2026-01-10", 5000);
  f.buchung(k, "2026-02-01", -5000, ohne);
  f.buchung(k, "2026-02-01", -5000, mit);
  f.buchung(k, "2026-02-01", 5000, einnahme);
  // Having an item is the only thing that sets this document apart from ohne, apart from the
  // partner's name.
  euerposten::setzen(conn, mit, "edv");
  conn.commit();
  (void)unbezahlt;
  auto liste = belege_ohne_posten(conn, config::Settings{}, 2026);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["beleg"], ohne);
  // The date is the day of payment, not the 2026-01-10 of the document.
  EXPECT_EQ(liste[0]["datum"], "2026-02-01");
  EXPECT_EQ(liste[0]["partei"], "Hoster");
  EXPECT_TRUE(belege_ohne_posten(conn, config::Settings{}, 2025).empty());
}

}  // namespace
}  // namespace fendrel::euer_zeilen
