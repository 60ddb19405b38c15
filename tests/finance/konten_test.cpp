/*
 * Tests the storage of accounts, statements and bookings on a temporary database. The first test
 * runs the migrations itself, while the others share a fixture whose helpers go through the
 * storing functions and commit after each step. A test builds an account, hangs statements and
 * bookings on it, links some to documents and then reads lists, filters, month coverage or balance
 * curves back. The order matters: a booking needs its account, and a link needs both the booking
 * and the document.
 */
#include "fendrel/finance/konten.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/migrations.hpp"
#include "support/tempdir.hpp"
#include "db/repo_fixture.hpp"
#include "fendrel/bank/modelle.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace db = fendrel::db;

TEST(Konten, CreateUpdateByIbanAndOwner) {
  fendrel::test::TempDir dir;
  auto conn = db::connect(dir / "f.sqlite");
  fendrel::migrationsdienste::migrate(conn);
  conn.commit();
  db::KontoDaten k;
  // Lower case and with spaces, yet found below by the compact form: the spelling of an IBAN must
  // not decide which account is meant.
  k.iban = "de02 1203 0000 0000 2020 51";
  k.bank = "Bank A";
  k.bezeichnung = "Giro";
  k.bic = "BYLADEM1001";
  const auto id = db::konto_anlegen(conn, k);
  conn.commit();
  // k keeps its IBAN, so the second konto_anlegen updates the same row and returns its id. Bank
  // and kind take the new values.
  k.bank = "Bank B";
  k.bic = "ANDERS";
  k.art = "PRIVAT";
  k.zuordnung = db::KontoZuordnung{std::nullopt, std::string("firma-1"), std::nullopt};
  EXPECT_EQ(db::konto_anlegen(conn, k), id);
  conn.commit();
  auto z = db::konto_per_iban(conn, "DE02120300000000202051");
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)["bank"].as_text(), "Bank B");
  EXPECT_EQ((*z)["bic"].as_text(), "BYLADEM1001");  // the BIC of an existing account stays
  EXPECT_EQ((*z)["art"].as_text(), "PRIVAT");
  EXPECT_EQ(conn.scalar("SELECT unternehmen FROM konto_zuordnung WHERE konto_id = ?", {id}).as_text(), "firma-1");
  // The third field is set to true here and left empty in the next call. The stored 1 survives, so
  // an empty field means leave unchanged, not clear.
  db::konto_zuordnung_schreiben(conn, id, {std::nullopt, std::string("firma-2"), true});
  db::konto_zuordnung_schreiben(conn, id, {std::nullopt, std::string("firma-3"), std::nullopt});
  EXPECT_EQ(conn.scalar("SELECT bezeichnung_auto FROM konto_zuordnung WHERE konto_id = ?", {id}).as_int(), 1);
  EXPECT_FALSE(db::konto_per_iban(conn, "  "));
}

// ---- statements, bookings, links and figures ----------------------------------

namespace fendrel::db {
namespace {

class Bankdaten : public testing::RepoTest {
 protected:
  std::int64_t konto(const std::string& iban, const std::string& art = "FIRMA", const std::string& name = "Giro") {
    KontoDaten k;
    k.iban = iban;
    k.bank = "Bank";
    k.bezeichnung = name;
    k.art = art;
    auto id = konto_anlegen(conn, k);
    conn.commit();
    return id;
  }
  // Builds a booking without storing it. The parsed date is dereferenced at once, so it must be a
  // valid ISO date. A null saldo leaves saldo_danach unset, which is not the same as a balance of
  // zero.
  static bank::Buchung zeile(const std::string& datum, const char* betrag, const std::string& gegenpartei,
                             const char* saldo = nullptr, const std::string& waehrung = "EUR") {
    bank::Buchung b;
    b.buchungsdatum = *bank::iso_datum_lesen(datum);
    b.betrag = util::Decimal::from_string(betrag);
    b.gegenpartei = gegenpartei;
    b.zweck = "Zweck " + gegenpartei;
    b.waehrung = waehrung;
    if (saldo) b.saldo_danach = util::Decimal::from_string(saldo);
    return b;
  }
  // Account and period identify a statement: a second call with the same three values replaces the
  // row and returns the same id.
  std::int64_t auszug(std::int64_t konto_id, const std::string& von, const std::string& bis, bool geprueft) {
    AuszugDaten a;
    a.konto_id = konto_id;
    a.von = von;
    a.bis = bis;
    a.profil = "mt940";
    a.geprueft = geprueft;
    auto id = auszug_speichern(conn, a);
    conn.commit();
    return id;
  }
  // buchung_speichern returns an empty optional for a line that is already stored. The result is
  // dereferenced here, so this helper is for new lines only.
  std::int64_t buchung(std::int64_t konto_id, std::optional<std::int64_t> auszug_id, const bank::Buchung& b) {
    auto id = buchung_speichern(conn, konto_id, auszug_id, b, b.hash("X"));
    conn.commit();
    return *id;
  }
};

TEST_F(Bankdaten, StatementsAndBookingsComeBackWithTheirLinks) {
  const auto k = konto("DE89370400440532013000");
  const auto a = auszug(k, "2024-01-01", "2024-01-31", true);
  const auto b1 = buchung(k, a, zeile("2024-01-05", "-50.00", "Vermieter GmbH", "950.00"));
  const auto b2 = buchung(k, a, zeile("2024-01-20", "250.00", "Kunde AG", "1200.00"));
  // the same line again (an overlapping statement) doubles nothing
  const auto nochmal = zeile("2024-01-05", "-50.00", "Vermieter GmbH", "950.00");
  EXPECT_FALSE(buchung_speichern(conn, k, a, nochmal, nochmal.hash("X")));
  // the same period again replaces the statement and keeps its id
  EXPECT_EQ(auszug(k, "2024-01-01", "2024-01-31", false), a);

  const auto rechnung = mit_extraktion("miete.pdf", extraktion("Vermieter GmbH"));
  // The return value is the classification that the link replaced; b1 had none.
  EXPECT_FALSE(buchung_zuordnen(conn, b1, rechnung, "auto"));

  auto liste = auszuege(conn, k);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["buchungen"].as_int(), 2);
  EXPECT_EQ(liste[0]["belege"].as_int(), 1);
  EXPECT_EQ(liste[0]["geprueft"].as_int(), 0);

  auto alle = buchungen(conn);
  ASSERT_EQ(alle.size(), 2u);
  EXPECT_EQ(alle[0]["id"].as_int(), b2);  // newest first
  EXPECT_EQ(alle[0]["konto"].as_text(), "Giro");
  EXPECT_EQ(alle[1]["document_id"].as_int(), rechnung);
  EXPECT_EQ(alle[1]["betrag_cents"].as_int(), -5000);
  EXPECT_EQ(alle[1]["saldo_danach_cents"].as_int(), 95000);
  EXPECT_EQ(alle[1]["zuordnung"].as_text(), "auto");

  struct Fall {
    BuchungFilter f;
    std::vector<std::int64_t> ids;
  };
  BuchungFilter offen;
  offen.nur_offen = true;
  BuchungFilter suche;
  suche.suche = "kunde";
  BuchungFilter privat;
  privat.art = "PRIVAT";
  BuchungFilter zeitraum;
  // Both limits are the day of b1 itself, which shows that they are inclusive.
  zeitraum.von = "2024-01-05";
  zeitraum.bis = "2024-01-05";
  BuchungFilter prozent;
  prozent.suche = "%";  // a literal percent sign, not a wildcard
  for (const auto& fall : std::vector<Fall>{{offen, {b2}}, {suche, {b2}}, {privat, {}}, {zeitraum, {b1}}, {prozent, {}}}) {
    std::vector<std::int64_t> ids;
    for (const auto& z : buchungen(conn, fall.f)) ids.push_back(z["id"].as_int());
    EXPECT_EQ(ids, fall.ids);
  }

  // removing the statement takes its bookings and reports what hung on it
  EXPECT_EQ(auszug_entfernen(conn, a), (Umfang{2, 1}));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen").as_int(), 0);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM auszuege").as_int(), 0);
  EXPECT_TRUE(get_extraction(conn, rechnung));
  // Removing an unknown statement is no error and counts zero; auszug_umfang answers the same case
  // with an empty result.
  EXPECT_EQ(auszug_entfernen(conn, a), (Umfang{0, 0}));
  EXPECT_FALSE(auszug_umfang(conn, a));
}

// Every filter narrows the bookings on its own and together with the others,
// each value at its own condition; periods come from checked statements only.
TEST_F(Bankdaten, BookingFiltersCombine) {
  const auto firma = konto("DE89370400440532013000");
  const auto privat = konto("DE02120300000000202051", "PRIVAT", "Privat");
  const auto a = auszug(firma, "2024-01-01", "2024-01-31", true);
  auszug(privat, "2024-01-01", "2024-01-31", false);
  const auto b1 = buchung(firma, a, zeile("2024-01-05", "-50.00", "Vermieter GmbH"));
  const auto b2 = buchung(firma, a, zeile("2024-01-20", "250.00", "Kunde AG"));
  const auto b3 = buchung(privat, std::nullopt, zeile("2024-01-20", "-12.00", "Kunde AG"));
  const auto b4 = buchung(privat, std::nullopt, zeile("2024-02-03", "-8.00", "Kiosk"));

  // An empty optional switches a condition off. The arguments are account, kind, from, to and
  // search text, in that order, with a limit of 500 unless a case sets one.
  auto filter = [](std::optional<std::int64_t> konto_id, std::optional<std::string> art, std::optional<std::string> von,
                   std::optional<std::string> bis, std::optional<std::string> suche, int limit = 500) {
    BuchungFilter f;
    f.konto_id = konto_id;
    f.art = std::move(art);
    f.von = std::move(von);
    f.bis = std::move(bis);
    f.suche = std::move(suche);
    f.limit = limit;
    return f;
  };
  struct Fall {
    BuchungFilter f;
    std::vector<std::int64_t> ids;
  };
  // b2 and b3 share 20 January and the one stored later comes first, so the whole list reads b4,
  // b3, b2, b1. The conditions are joined by AND: the company account with PRIVAT finds nothing,
  // and Kiosk falls out through its date, 3 February. The search text is trimmed and ignores case.
  // A limit of 2 keeps the newest two.
  const std::vector<Fall> faelle = {
      {filter({}, {}, {}, {}, {}), {b4, b3, b2, b1}},
      {filter(privat, {}, {}, {}, {}), {b4, b3}},
      {filter({}, "FIRMA", {}, {}, {}), {b2, b1}},
      {filter({}, {}, "2024-01-20", {}, {}), {b4, b3, b2}},
      {filter({}, {}, {}, "2024-01-20", {}), {b3, b2, b1}},
      {filter({}, {}, {}, {}, "  kunde "), {b3, b2}},
      {filter(privat, "PRIVAT", "2024-01-01", "2024-01-31", "kunde"), {b3}},
      {filter(firma, "PRIVAT", {}, {}, {}), {}},
      {filter({}, "PRIVAT", {}, "2024-01-31", "Kiosk"), {}},
      {filter({}, {}, {}, {}, {}, 2), {b4, b3}},
  };
  for (std::size_t i = 0; i < faelle.size(); ++i) {
    std::vector<std::int64_t> ids;
    for (const auto& z : buchungen(conn, faelle[i].f)) ids.push_back(z["id"].as_int());
    EXPECT_EQ(ids, faelle[i].ids) << "case " << i;
  }

  auto zeitraeume = [&](std::optional<std::string> art) {
    std::vector<std::int64_t> konten;
    for (const auto& z : abgedeckte_zeitraeume(conn, art)) konten.push_back(z["konto_id"].as_int());
    return konten;
  };
  // The private statement was stored unchecked, so the company account is the one with a covered
  // period.
  EXPECT_EQ(zeitraeume(std::nullopt), std::vector<std::int64_t>{firma});
  EXPECT_EQ(zeitraeume("FIRMA"), std::vector<std::int64_t>{firma});
  EXPECT_TRUE(zeitraeume("PRIVAT").empty());
}

// The number has to fit the end of the IBAN: 532013000 is found without its leading zero, while
// 20205 occurs in the second IBAN but not at its end and finds nothing. A word in front of the
// digits does no harm.
TEST_F(Bankdaten, AccountByAccountNumber) {
  konto("DE89370400440532013000");
  konto("DE02120300000000202051", "PRIVAT", "Privat");
  struct Fall {
    const char* nummer;
    std::optional<std::string> iban;
  };
  for (const auto& f : std::vector<Fall>{{"0532013000", "DE89370400440532013000"},
                                         {"532013000", "DE89370400440532013000"},
                                         {"20205", std::nullopt},
                                         {"Konto 202051", "DE02120300000000202051"}}) {
    auto k = konto_per_kontonummer(conn, f.nummer);
    EXPECT_EQ(k ? std::optional<std::string>((*k)["iban"].as_text()) : std::nullopt, f.iban) << f.nummer;
  }
  // two accounts ending alike: no guess
  konto("AT611904300234573201");
  konto("DE44500105170000573201");
  EXPECT_FALSE(konto_per_kontonummer(conn, "573201"));
}

TEST_F(Bankdaten, LinkingChecksCurrencyAndReplacesAClassification) {
  const auto k = konto("DE89370400440532013000");
  const auto usd = buchung(k, std::nullopt, zeile("2024-01-05", "-119.00", "Muster GmbH", nullptr, "USD"));
  const auto eur = buchung(k, std::nullopt, zeile("2024-01-06", "-119.00", "Muster GmbH"));
  const auto rechnung = mit_extraktion("r.pdf", extraktion("Muster GmbH"));
  try {
    buchung_zuordnen(conn, usd, rechnung, "hand");
    ADD_FAILURE() << "currencies differ";
  } catch (const BuchungFehler& e) {
    EXPECT_STREQ(e.what(), "Buchung und Rechnung haben unterschiedliche Währungen.");
  }
  EXPECT_TRUE(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {usd}).is_null());

  conn.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (?, 'gebuehr')", {eur});
  conn.commit();
  EXPECT_TRUE(buchung_eingeordnet(conn, eur));
  // Link and classification exclude each other: linking deletes the classification and returns its
  // old value.
  EXPECT_EQ(buchung_zuordnen(conn, eur, rechnung, "hand"), "gebuehr");
  EXPECT_FALSE(buchung_eingeordnet(conn, eur));
  EXPECT_EQ(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {eur}).as_int(), rechnung);
  // An empty document id releases the booking and also clears zuordnung, whatever origin is
  // passed; here hand is given and NULL is stored.
  EXPECT_FALSE(buchung_zuordnen(conn, eur, std::nullopt, "hand"));
  EXPECT_TRUE(conn.scalar("SELECT zuordnung FROM buchungen WHERE id = ?", {eur}).is_null());
}

TEST_F(Bankdaten, HandLinksAreJournalledWithoutFinanceRelations) {
  // Without this table the database counts as one that has no finance relations, and links made by
  // hand must still reach verbund_journal.
  conn.execute("DROP TABLE finanzrelationen_schema");
  conn.commit();
  const auto k = konto("DE89370400440532013000");
  const auto b = buchung(k, std::nullopt, zeile("2024-01-06", "-119.00", "Muster GmbH"));
  const auto rechnung = mit_extraktion("r.pdf", extraktion("Muster GmbH"));
  const auto vorher = journalzeilen();
  buchung_zuordnen(conn, b, rechnung, "auto");
  EXPECT_EQ(journalzeilen(), vorher);
  // The document is already linked by auto; choosing it again by hand still writes a line, and
  // releasing it writes the second.
  buchung_zuordnen(conn, b, rechnung, "hand");
  buchung_zuordnen(conn, b, std::nullopt, "hand");
  auto z = conn.query("SELECT tabelle, feld, wert_json FROM verbund_journal ORDER BY id");
  ASSERT_EQ(journalzeilen(), vorher + 2);
  EXPECT_EQ(z[z.size() - 2]["tabelle"].as_text(), "buchung");
  // The journal names the document by its hash, as JSON text, and not by its local row id. A
  // release is JSON null.
  EXPECT_EQ(z[z.size() - 2]["wert_json"].as_text(), "\"sha-r.pdf\"");
  EXPECT_EQ(z.back()["wert_json"].as_text(), "null");
}

TEST_F(Bankdaten, ProposalsCoverageAndBalanceCurve) {
  // bank documents name the user's IBANs; invoices name the suppliers'
  auto bankbeleg = [&](const std::string& name, const std::string& iban, models::DocumentType typ) {
    auto e = extraktion("Sparkasse");
    e.document_type = typ;
    e.iban = iban;
    return mit_extraktion(name, e);
  };
  bankbeleg("a1.pdf", "DE02120300000000202051", models::DocumentType::BANK_DOCUMENT);
  bankbeleg("a2.pdf", "DE02120300000000202051", models::DocumentType::BANK_DOCUMENT);
  bankbeleg("kaputt.pdf", "DE02120300000000202052", models::DocumentType::BANK_DOCUMENT);
  bankbeleg("rechnung.pdf", "DE89370400440532013000", models::DocumentType::INCOMING_INVOICE);
  // Two bank documents name the same IBAN and give one proposal with n = 2. The IBAN ending in 52
  // fails the check digits, and the one on the invoice belongs to a supplier.
  auto v = konto_vorschlaege(conn);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["iban"], "DE02120300000000202051");
  EXPECT_EQ(v[0]["n"], 2);

  const auto k = konto("DE89370400440532013000");
  const auto p = konto("DE02120300000000202051", "PRIVAT", "Privat");
  // k gets a statement that is not checked and p gets none, which gives the two states ungeprueft
  // and fehlt for March.
  auszug(k, "2024-03-01", "2024-03-31", false);
  auto monate = abdeckung(conn, 18, std::string("2024-04-15"));
  ASSERT_FALSE(monate.empty());
  EXPECT_EQ(monate[0]["monat"], "2024-03");
  EXPECT_EQ(monate[0]["belege"], 4);
  EXPECT_EQ(monate[0]["konten"][std::to_string(k)], "ungeprueft");
  EXPECT_EQ(monate[0]["konten"][std::to_string(p)], "fehlt");

  buchung(k, std::nullopt, zeile("2024-03-01", "-10.00", "A", "90.00"));
  buchung(k, std::nullopt, zeile("2024-03-01", "-5.00", "B", "85.00"));
  buchung(k, std::nullopt, zeile("2024-03-02", "-5.00", "C", "80.00"));
  buchung(p, std::nullopt, zeile("2024-03-02", "-5.00", "D", "10.00"));
  buchung(p, std::nullopt, zeile("2024-03-03", "-5.00", "E"));  // no balance: never computed
  // The last balance of a day counts: 1 March goes from 90.00 to 85.00, hence 8500. k alone gets a
  // curve; p has a single known balance.
  auto kurve = saldoverlauf(conn);
  ASSERT_EQ(kurve.size(), 1u);
  // Json::array is needed, because a plain braced list of pairs that start with a string would
  // become an object.
  EXPECT_EQ(kurve[0]["punkte"], (util::Json::array({{"2024-03-01", 8500}, {"2024-03-02", 8000}})));

  auto u = uebersicht(conn, 2024);
  EXPECT_EQ(u["je_konto"].size(), 2u);
  EXPECT_EQ(u["empfaenger"][0]["summe"], -1000);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM extractions").as_int(), 4);
  EXPECT_EQ(belege_im_monat(conn, "2024-03"), 4);
  // one in the bin and one a booking now covers wait no longer; other months have none
  const auto ids = conn.query("SELECT document_id FROM extractions ORDER BY id");
  conn.execute("UPDATE documents SET deleted_at = '2024-04-01T00:00:00' WHERE id = ?", {ids[0][0].as_int()});
  // Linked to the second document after the first went to the bin, so 4 - 1 - 1 = 2 still wait.
  const auto gedeckt = buchung(k, std::nullopt, zeile("2024-03-04", "-5.00", "F"));
  buchung_zuordnen(conn, gedeckt, ids[1][0].as_int(), "hand");
  EXPECT_EQ(belege_im_monat(conn, "2024-03"), 4 - 1 - 1);
  EXPECT_EQ(belege_im_monat(conn, "2024-02"), 0);
  EXPECT_EQ(belege_im_monat(conn, "2024-04"), 0);
}

TEST_F(Bankdaten, ColumnMapReadsOnlyAUsableObject) {
  const auto k = konto("DE89370400440532013000");
  EXPECT_FALSE(konto_spalten(conn, k));
  konto_spalten_setzen(conn, k, util::Json{{"betrag", "Umsatz"}});
  EXPECT_EQ(konto_spalten(conn, k), (util::Json{{"betrag", "Umsatz"}}));
  // Written past the setter to get contents of the wrong form into the column. Text that is no
  // JSON, an array and an empty object all read as no map.
  for (const char* roh : {"kaputt", "[1]", "{}"}) {
    conn.execute("UPDATE konten SET csv_spalten = ? WHERE id = ?", {roh, k});
    conn.commit();
    EXPECT_FALSE(konto_spalten(conn, k)) << roh;
  }
  // An empty map is stored as NULL and not as the text {}.
  konto_spalten_setzen(conn, k, util::Json::object());
  EXPECT_TRUE(conn.scalar("SELECT csv_spalten FROM konten WHERE id = ?", {k}).is_null());
}

}  // namespace
}  // namespace fendrel::db
