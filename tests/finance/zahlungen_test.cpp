// Open items, interest, candidates, assignment, return debits and the
// matching after a statement import.
#include "fendrel/finance/zahlungen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "db/repo_fixture.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/questions/kennzahlen.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zahlungen {
namespace {

using util::Decimal;

Datum tag(const char* iso) { return *models::parse_iso_date(iso); }
Decimal d(const char* s) { return Decimal::from_string(s); }

class Zahlungen : public db::testing::RepoTest {
 protected:
  Zahlungen() {
    s.data_dir = dir / "daten";
    folgen.status_setzen = [](db::Connection& c, const config::Settings& st, std::int64_t id,
                              models::WorkflowStatus w, const std::optional<std::string>& am) {
      workflow::set_status(c, st, {id}, w, am);
    };
    konto_id = konto("DE89370400440532013000");
  }

  std::int64_t konto(const std::string& iban, const std::string& art = "FIRMA") {
    db::KontoDaten k;
    k.iban = iban;
    k.bank = "Bank";
    k.bezeichnung = "Giro " + art;
    k.art = art;
    auto id = db::konto_anlegen(conn, k);
    conn.commit();
    return id;
  }

  std::int64_t rechnung(const std::string& name, const char* typ, const std::string& partei, const char* brutto,
                        const std::string& nummer = "", const std::string& datum = "2026-03-01") {
    auto e = extraktion(partei, datum, brutto);
    e.document_type = *models::document_type_from(typ);
    if (std::string(typ) == "OUTGOING_INVOICE") {
      e.supplier.reset();
      e.customer = partei;
    }
    if (!nummer.empty()) e.invoice_number = nummer;
    return mit_extraktion(name, e);
  }

  std::int64_t buchung(std::int64_t cents, const std::string& datum, const std::string& zweck = "",
                       const std::string& gegenpartei = "", const std::string& iban = "",
                       std::optional<std::int64_t> konto = std::nullopt) {
    conn.execute(
        "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zweck, gegenpartei, gegen_iban, zeilen_hash) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {konto.value_or(konto_id), datum, cents, zweck, gegenpartei, iban,
         "h" + std::to_string(++zaehler_)});
    auto id = conn.last_insert_rowid();
    conn.commit();
    return id;
  }

  std::int64_t anzahl(const std::string& sql) { return conn.scalar(sql).as_int(); }
  std::string status(std::int64_t id) {
    return conn.scalar("SELECT workflow_status FROM documents WHERE id = ?", {id}).as_text();
  }

  config::Settings s;
  // the workflow mirror only: matching here leaves directions and after-effects out
  Folgen folgen;
  std::int64_t konto_id = 0;

 private:
  int zaehler_ = 0;
};

TEST(Zinsen, DunningLevelsYearsMoneyTextsAndAllocation) {
  config::Settings s;
  for (auto [tage, de, sonst] : {std::tuple{7, 0, 0}, {8, 1, 1}, {14, 1, 1}, {15, 2, 2}, {30, 2, 2}, {31, 3, 2}}) {
    SCOPED_TRACE(tage);
    s.zahlungen.set_land("DE");
    EXPECT_EQ(stufe(tage, s), de);
    s.zahlungen.set_land("AT");
    EXPECT_EQ(stufe(tage, s), sonst);
  }
  // a lower "missing payment" period is raised to the grace period
  s.zahlungen.set_land("AT");
  s.zahlungen.set_karenz_tage(20);
  s.zahlungen.set_ausbleiben_tage(10);
  EXPECT_EQ(stufe(20, s), 0);
  EXPECT_EQ(stufe(21, s), 2);

  EXPECT_EQ(wirtschaftsjahr(tag("2027-01-08"), tag("2026-12-30"), true), 2026);
  EXPECT_EQ(wirtschaftsjahr(tag("2027-01-11"), tag("2026-12-30"), true), 2027);
  EXPECT_EQ(wirtschaftsjahr(tag("2027-01-08"), tag("2026-12-30"), false), 2027);
  EXPECT_EQ(wirtschaftsjahr(tag("2026-12-23"), tag("2027-01-05"), true), 2027);

  for (auto [betrag, w, text] : {std::tuple{"1234.5", "EUR", "1.234,50 €"},
                                 {"-5", "EUR", "-5,00 €"},
                                 {"2000000.003", "EUR", "2.000.000,00 €"},
                                 {"0.005", "EUR", "0,01 €"},
                                 {"12", "CHF", "12,00 CHF"}})
    EXPECT_EQ(geldtext(d(betrag), w), text);
  EXPECT_EQ(geldtext(std::nullopt), "0,00 €");
  // In the page's language: its marks, and in English the sign first as the page writes it.
  for (auto [sprache, betrag, w, text] : {std::tuple{"en", "1234.5", "EUR", "€1,234.50"},
                                          {"en", "-12.9", "EUR", "-€12.90"},
                                          {"en", "2000000", "CHF", "CHF 2,000,000.00"},
                                          {"fr", "1234.5", "EUR", "1\u202f234,50 €"},
                                          {"ru", "-1234.5", "EUR", "-1\u00a0234,50 €"},
                                          {"it", "1234.5", "EUR", "1.234,50 €"}}) {
    i18n::SpracheGuard guard(sprache);
    EXPECT_EQ(geldtext(d(betrag), w), text) << sprache;
  }
  EXPECT_EQ(i18n::mit_sprache("en", [] { return satztext(d("1234.5")); }), "1,234.50");
  EXPECT_EQ(i18n::mit_sprache("de", [] { return satztext(d("-0.88")); }), "-0,88");

  auto g = tilgen(d("100"), d("10"), d("5"));
  EXPECT_EQ(g["kosten"], d("10"));
  EXPECT_EQ(g["zinsen"], d("5"));
  EXPECT_EQ(g["haupt"], d("85"));
  auto h = tilgen(d("100"), d("10"), d("5"), "hauptforderung");
  EXPECT_EQ(h["haupt"], d("100"));
  EXPECT_EQ(h["kosten"], d("0"));
}

TEST_F(Zahlungen, LatePaymentInterestSplitsAtEveryRateChangeAndRoundsOnce) {
  struct Fall {
    const char* von;
    const char* bis;
    bool privat;
    std::optional<const char*> zinsen;
  };
  const Fall faelle[] = {
      {"2026-02-01", "2026-03-02", false, "8.44"},  // 30 days at 1.27 + 9
      {"2026-02-01", "2026-03-02", true, "5.15"},   // 30 days at 1.27 + 5
      {"2026-06-16", "2026-07-15", false, "8.54"},  // 15 days at 10.27 %, 15 at 10.52 %
      {"2016-06-30", "2016-07-05", false, {}},      // begins before the oldest rate
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.von);
    auto z = verzugszinsen(conn, s, d("1000.00"), tag(f.von), tag(f.bis), f.privat);
    ASSERT_EQ(z.has_value(), f.zinsen.has_value());
    if (z) {
      EXPECT_EQ(*z, d(*f.zinsen));
    }
  }
  EXPECT_EQ(*verzugszinsen(conn, s, d("0"), tag("2026-02-01"), tag("2026-03-01")), d("0"));

  // the table's state: a rate entered for a later half-year hides no gap
  conn.execute("DELETE FROM basiszins WHERE gueltig_ab = '2026-07-01'");
  conn.commit();
  basiszins_setzen(conn, tag("2027-01-01"), d("2.00"));
  auto lage = basiszins_lage(conn, tag("2026-08-10"));
  EXPECT_TRUE(lage.veraltet);
  EXPECT_EQ(lage.als_dict(false)["hinweis"],
            "Der Basiszins ist seit 01.01.2026 nicht gepflegt. Die Zinsen rechnen mit diesem Satz weiter.");
  basiszins_setzen(conn, tag("2026-07-01"), d("1.52"));
  EXPECT_FALSE(basiszins_lage(conn, tag("2026-08-10")).veraltet);
  conn.execute("DELETE FROM basiszins");
  conn.commit();
  lage = basiszins_lage(conn, tag("2026-08-10"));
  EXPECT_FALSE(lage.veraltet);
  EXPECT_FALSE(lage.deckt_ab);
}

// A part payment lowers the principal from its day on: interest runs per
// period on what was open in it, not on today's rest for the whole time.
TEST_F(Zahlungen, InterestRunsPerPeriodOnTheAmountOpenInIt) {
  const auto z = rechnung("z.pdf", "OUTGOING_INVOICE", "Kunde Z", "1000.00");  // due 2026-03-31
  const auto b = buchung(50000, "2026-04-15");
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 50000)", {b, z});
  conn.commit();
  auto p = posten(conn, s, z, tag("2026-04-30"));
  ASSERT_EQ(iso(p->faellig), "2026-03-31");
  ASSERT_EQ(p->offen(), d("500.00"));
  // 1 to 14 April on 1000.00: 1000 × 10.27 % × 14 / 365 = 3.939 → 3.94
  // 15 to 30 April on 500.00:   500 × 10.27 % × 16 / 365 = 2.251 → 2.25
  ASSERT_TRUE(p->verzugszinsen);
  EXPECT_EQ(*p->verzugszinsen, d("6.19"));
}

TEST_F(Zahlungen, PaidAmountCountsEveryFactOnce) {
  // a full share and its 1:1 mirror count once
  const auto a = rechnung("a.pdf", "OUTGOING_INVOICE", "Kunde A", "119.00");
  const auto b1 = buchung(11900, "2026-03-05");
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 11900)", {b1, a});
  conn.execute("UPDATE buchungen SET document_id = ? WHERE id = ?", {a, b1});
  conn.commit();
  EXPECT_EQ(posten(conn, s, a)->gezahlt, d("119.00"));
  EXPECT_EQ(posten(conn, s, a)->zustand(), "bezahlt");

  // an old 1:1 link without share counts whole, an outgoing booking negative
  const auto b = rechnung("b.pdf", "OUTGOING_INVOICE", "Kunde B", "119.00");
  const auto b2 = buchung(-11900, "2026-03-05");
  conn.execute("UPDATE buchungen SET document_id = ? WHERE id = ?", {b, b2});
  conn.commit();
  EXPECT_EQ(gezahlt(conn, b), d("-119.00"));

  // a payment and its return debit cancel out
  const auto c = rechnung("c.pdf", "OUTGOING_INVOICE", "Kunde C", "100.00");
  const auto b3 = buchung(10000, "2026-03-05"), b4 = buchung(-10000, "2026-03-20");
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 10000), (?, ?, -10000)",
               {b3, c, b4, c});
  conn.commit();
  auto pc = posten(conn, s, c);
  EXPECT_EQ(pc->offen(), d("100.00"));
  EXPECT_EQ(pc->zustand(), "offen");

  // a payment date typed by hand pays, the automatic one of the status does not
  const auto h = rechnung("h.pdf", "INCOMING_INVOICE", "Lieferant", "50.00");
  conn.execute("INSERT INTO corrections (document_id, scope, field_name, corrected_value, note) VALUES "
               "(?, 'extraction', 'payment_date', '2026-03-03', ?)",
               {h, std::string(workflow::AUTO_PAID_NOTE)});
  conn.commit();
  EXPECT_EQ(posten(conn, s, h)->zustand(), "offen");
  conn.execute("UPDATE corrections SET note = NULL WHERE document_id = ?", {h});
  conn.commit();
  auto ph = posten(conn, s, h);
  EXPECT_EQ(ph->zustand(), "bezahlt");
  EXPECT_EQ(ph->offen_bank, d("50.00"));
  EXPECT_EQ(gezahlt(conn, h), d("0"));

  // due date from the default term; interest and limitation only in Germany
  auto pa = posten(conn, s, c, tag("2026-06-01"));
  EXPECT_EQ(iso(pa->faellig), "2026-03-31");
  EXPECT_FALSE(pa->faellig_aus_rechnung);
  EXPECT_EQ(iso(*pa->verjaehrt_am), "2029-12-31");
  EXPECT_TRUE(pa->verzugszinsen && *pa->verzugszinsen > d("0"));
  s.zahlungen.set_land("AT");
  pa = posten(conn, s, c, tag("2026-06-01"));
  EXPECT_EQ(*pa->verzugszinsen, d("0"));
  EXPECT_FALSE(pa->verjaehrt_am);
}

// The open items of the whole stock are read together, table by table; each
// is the same as the document's own item read alone, and a private expense
// counts once whether or not its private booking is also linked.
TEST_F(Zahlungen, TheOpenItemsOfTheStockAreEachDocumentsOwn) {
  conn.execute("INSERT INTO personen (name) VALUES ('Eva')");
  const auto eva = conn.last_insert_rowid();
  const auto privat = konto("DE02120300000000202051", "PRIVAT");
  conn.execute("UPDATE konten SET person_id = ? WHERE id = ?", {eva, privat});
  const auto voll = rechnung("voll.pdf", "OUTGOING_INVOICE", "Kunde A", "119.00", "A-1");
  const auto teil = rechnung("teil.pdf", "OUTGOING_INVOICE", "Kunde B", "200.00", "B-1");
  const auto gemahnt = rechnung("gemahnt.pdf", "OUTGOING_INVOICE", "Kunde C", "50.00", "C-1", "2026-01-10");
  const auto offen = rechnung("offen.pdf", "INCOMING_INVOICE", "Lieferant D", "80.00");
  const auto ausgelegt = rechnung("ausgelegt.pdf", "INCOMING_INVOICE", "Lieferant E", "30.00");
  const auto halb = rechnung("halb.pdf", "INCOMING_INVOICE", "Lieferant F", "100.00");
  const auto doppelt = rechnung("doppelt.pdf", "INCOMING_INVOICE", "Lieferant G", "60.00");
  conn.execute("UPDATE buchungen SET document_id = ? WHERE id = ?", {voll, buchung(11900, "2026-03-05")});
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 7500)",
               {buchung(7500, "2026-03-06"), teil});
  conn.execute("INSERT INTO forderungen (document_id, mahnkosten_cents, mahnstufe) VALUES (?, 500, 1)", {gemahnt});
  conn.commit();
  auslagen::erfassen(conn, ausgelegt, eva, "2026-03-01", 3000, "vorgesehen", privat);
  auslagen::erfassen(conn, halb, eva, "2026-03-01", 4000, "vorgesehen", privat);
  // paid from the private account, and that debit also linked to the invoice
  const auto privatbuchung = buchung(-6000, "2026-03-01", "", "", "", privat);
  auslagen::erfassen(conn, doppelt, eva, "2026-03-01", 6000, "vorgesehen", privat, privatbuchung);
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 6000)",
               {privatbuchung, doppelt});
  conn.commit();

  // A stock large enough to be read table by table, not document by document.
  std::map<std::int64_t, std::int64_t> erwartet = {
      {teil, 20000 - 7500},     // 125.00 still owed
      {gemahnt, 5000 + 500},    // the amount and the dunning costs
      {offen, 8000},            // nothing paid
      {halb, 10000 - 4000},     // 40.00 paid privately
  };
  for (int i = 0; i < 1200; ++i) {
    const auto n = std::to_string(i);
    conn.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
                 "nutzung) VALUES (?, ?, ?, ?, 1000, '2026-01-01', 'PROCESSED', 'betrieblich')",
                 {"viel" + n, n + ".pdf", "v/" + n + ".pdf", "/q/v" + n + ".pdf"});
    const auto doc = conn.last_insert_rowid();
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, document_date, customer, "
                 "gross_amount_cents) VALUES (?, 'OUTGOING_INVOICE', 0.9, '2026-02-01', 'Kunde', ?)",
                 {doc, 1000 + i});
    if (i % 2) {
      // half of them paid 5.00 each
      conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 500)",
                   {buchung(500, "2026-03-01"), doc});
      erwartet[doc] = 1000 + i - 500;
    } else {
      erwartet[doc] = 1000 + i;
    }
  }
  conn.commit();

  Auswahl a;
  a.heute = tag("2026-04-15");
  std::map<std::int64_t, std::int64_t> offen_je;
  for (const auto& p : offene_posten(conn, s, a)) {
    offen_je[p.document_id] = p.offen().to_cents();
    EXPECT_EQ(p.als_json().dump(), posten(conn, s, p.document_id, a.heute)->als_json().dump()) << p.document_id;
  }
  EXPECT_EQ(offen_je, erwartet);
  // A question's hits, more than are looked up one by one: the same items,
  // those outside the hits left out; without interest the open amounts stay.
  std::vector<std::string> ganz;
  for (const auto& p : offene_posten(conn, s, a))
    if (p.document_id != teil) ganz.push_back(p.als_json().dump());
  Auswahl treffer = a;
  treffer.nur = Auswahl::Bedingung{"d.id <> ?", {teil}};
  ASSERT_GT(conn.scalar("SELECT COUNT(*) FROM documents WHERE id <> ?", {teil}).as_int(), 1000);
  std::vector<std::string> gewaehlt;
  for (const auto& p : offene_posten(conn, s, treffer)) gewaehlt.push_back(p.als_json().dump());
  EXPECT_EQ(gewaehlt, ganz);
  // The same hits named by id (in any order, more than are looked up one by
  // one), and a few of them: the same items; a paid invoice and a document
  // that is no invoice among the few change nothing.
  Auswahl je_id = a;
  je_id.nur_ids.emplace();
  for (const auto& z : conn.query("SELECT id FROM documents WHERE id <> ? ORDER BY id DESC", {teil}))
    je_id.nur_ids->push_back(z[0].as_int());
  gewaehlt.clear();
  for (const auto& p : offene_posten(conn, s, je_id)) gewaehlt.push_back(p.als_json().dump());
  EXPECT_EQ(gewaehlt, ganz);
  auto notiz = extraktion("Notiz", "2026-03-01", "5.00");
  notiz.document_type = *models::document_type_from("OTHER");
  const auto keine_rechnung = mit_extraktion("notiz.pdf", notiz);
  je_id.nur_ids = std::vector<std::int64_t>{halb, voll, gemahnt, keine_rechnung, offen, doppelt, gemahnt};
  std::vector<std::string> wenige, aus_allen;
  for (const auto& p : offene_posten(conn, s, je_id)) wenige.push_back(p.als_json().dump());
  for (const auto& p : offene_posten(conn, s, a))
    if (p.document_id == halb || p.document_id == gemahnt || p.document_id == offen)
      aus_allen.push_back(p.als_json().dump());
  EXPECT_EQ(wenige.size(), 3u);
  EXPECT_EQ(wenige, aus_allen);
  je_id.nur_ids->clear();
  EXPECT_TRUE(offene_posten(conn, s, je_id).empty());
  treffer.zinsen = false;
  std::map<std::int64_t, std::int64_t> ohne_zinsen;
  for (const auto& p : offene_posten(conn, s, treffer)) ohne_zinsen[p.document_id] = p.offen().to_cents();
  erwartet.erase(teil);
  EXPECT_EQ(ohne_zinsen, erwartet);
  // paid in full by the bank, privately, or privately through a linked debit counted once
  EXPECT_EQ(gezahlt(conn, voll).to_cents(), 11900);
  EXPECT_EQ(gezahlt(conn, ausgelegt).to_cents(), 3000);
  EXPECT_EQ(gezahlt(conn, doppelt).to_cents(), 6000);
  EXPECT_EQ(posten(conn, s, doppelt, a.heute)->zustand(), "bezahlt");
}

// Whole bookings that add up to an invoice's amount settle it only when
// nothing else changes what it demands or what was paid: a discount taken,
// dunning costs or interest, cash income, a wrong sign. Each invoice of the
// list is judged as when it is read alone.
TEST_F(Zahlungen, WholeBookingsMatchingTheAmountSettleOnlyWhatNothingElseChanges) {
  struct Fall {
    const char* name;
    const char* typ;
    const char* brutto;
    std::vector<std::int64_t> buchungen;  // linked whole
    std::string sql;                      // one more payment fact ("?" is the invoice)
    std::optional<std::int64_t> offen;    // none: paid, not listed
    std::int64_t ueberzahlt = 0;
  };
  const std::vector<Fall> faelle = {
      {"bezahlt.pdf", "OUTGOING_INVOICE", "100.00", {10000}, "", std::nullopt},
      {"eingang.pdf", "INCOMING_INVOICE", "80.00", {-8000}, "", std::nullopt},
      {"zwei.pdf", "OUTGOING_INVOICE", "100.00", {6000, 4000}, "", std::nullopt},
      {"ohne.pdf", "OUTGOING_INVOICE", "100.00", {}, "", 10000},
      // a credit of 100.00 on an incoming invoice counts against it: 80 + 80
      {"falsch.pdf", "INCOMING_INVOICE", "80.00", {8000}, "", 16000},
      {"zuviel.pdf", "OUTGOING_INVOICE", "100.00", {15000}, "", 0, 5000},
      {"gemahnt.pdf", "OUTGOING_INVOICE", "100.00", {10000},
       "INSERT INTO forderungen (document_id, mahnkosten_cents, mahnstufe) VALUES (?, 500, 1)", 500},
      {"zinsen.pdf", "OUTGOING_INVOICE", "100.00", {10000},
       "INSERT INTO forderungen (document_id, zinsen_cents) VALUES (?, 120)", 120},
      // 3 % discount taken: 100.00 − 3.00 demanded, 100.00 paid
      {"skonto.pdf", "INCOMING_INVOICE", "100.00", {-10000},
       "INSERT INTO skonto (document_id, satz_hundertstel, status, skonto_cents) VALUES (?, 300, 'gezogen', 300)", 0,
       300},
      {"kasse.pdf", "OUTGOING_INVOICE", "100.00", {10000},
       "INSERT INTO kasse_bewegungen (datum, art, text, betrag_cents, document_id) VALUES ('2026-03-02', 'einnahme', "
       "'bar', 2000, ?)",
       0, 2000},
  };
  std::map<std::int64_t, const Fall*> ids;
  for (const auto& f : faelle) {
    const auto id = rechnung(f.name, f.typ, "Partei", f.brutto);
    for (const auto c : f.buchungen)
      conn.execute("UPDATE buchungen SET document_id = ? WHERE id = ?", {id, buchung(c, "2026-03-05")});
    if (!f.sql.empty()) conn.execute(f.sql, {id});
    conn.commit();
    ids.emplace(id, &f);
  }
  Auswahl a;
  a.heute = tag("2026-03-10");
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> gelistet;
  for (const auto& p : offene_posten(conn, s, a)) {
    gelistet[p.document_id] = {p.offen().to_cents(), p.ueberzahlt().to_cents()};
    EXPECT_EQ(p.als_json().dump(), posten(conn, s, p.document_id, a.heute)->als_json().dump());
  }
  // The same invoices named by id, each looked up: the same list.
  Auswahl je_id = a;
  je_id.nur_ids.emplace();
  for (const auto& [id, f] : ids) je_id.nur_ids->push_back(id);
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> je_id_gelistet;
  for (const auto& p : offene_posten(conn, s, je_id))
    je_id_gelistet[p.document_id] = {p.offen().to_cents(), p.ueberzahlt().to_cents()};
  EXPECT_EQ(je_id_gelistet, gelistet);
  for (const auto& [id, f] : ids) {
    if (!f->offen) {
      EXPECT_FALSE(gelistet.count(id)) << f->name;
      EXPECT_EQ(posten(conn, s, id, a.heute)->zustand(), "bezahlt") << f->name;
      continue;
    }
    ASSERT_TRUE(gelistet.count(id)) << f->name;
    EXPECT_EQ(gelistet[id], std::make_pair(*f->offen, f->ueberzahlt)) << f->name;
  }
}

// Set to "Bezahlt" by hand before the statement came: once a booking pays
// the invoice, "Bezahlt am" is the booking's day, not the day of the click. A
// date a person typed stays whatever the booking says.
TEST_F(Zahlungen, TheAutomaticPaymentDateFollowsTheBookingThatPays) {
  auto zahldatum = [&](std::int64_t id) {
    return conn.scalar("SELECT payment_date FROM extractions WHERE document_id = ?", {id}).as_text();
  };
  const auto r = rechnung("spaet.pdf", "INCOMING_INVOICE", "Lieferant L", "595.00");
  workflow::set_status(conn, s, {r}, models::WorkflowStatus::PAID);
  EXPECT_EQ(zahldatum(r).substr(0, 10), util::heute_iso());
  EXPECT_EQ(posten(conn, s, r)->zustand(), "offen");
  zuordnen(conn, s, folgen, buchung(-59500, "2025-03-27"), r, d("595.00"));
  EXPECT_EQ(status(r), "PAID");
  EXPECT_EQ(zahldatum(r).substr(0, 10), "2025-03-27");
  EXPECT_EQ(posten(conn, s, r)->gezahlt, d("595.00"));

  const auto getippt = rechnung("getippt.pdf", "INCOMING_INVOICE", "Lieferant M", "80.00");
  conn.execute("UPDATE extractions SET payment_date = '2025-02-10' WHERE document_id = ?", {getippt});
  conn.execute("INSERT INTO corrections (document_id, scope, field_name, corrected_value) VALUES "
               "(?, 'extraction', 'payment_date', '2025-02-10')",
               {getippt});
  conn.commit();
  workflow::set_status(conn, s, {getippt}, models::WorkflowStatus::PAID);
  zuordnen(conn, s, folgen, buchung(-8000, "2025-03-01"), getippt, d("80.00"));
  EXPECT_EQ(zahldatum(getippt).substr(0, 10), "2025-02-10");
}

TEST_F(Zahlungen, CandidatesScoreNumberIbanNameAndAmount) {
  const auto r = rechnung("r.pdf", "OUTGOING_INVOICE", "Muster Bau GmbH", "300.00", "RE-2026-0042");
  // number in a purpose written differently
  auto k = kandidaten(conn, s, buchung(30000, "2026-03-05", "Rechnung RE 2026 0042"));
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].document_id, r);
  EXPECT_GE(k[0].punkte, 1.5);
  EXPECT_EQ(k[0].art, "voll");
  // name and exact amount alone stay below the threshold
  k = kandidaten(conn, s, buchung(30000, "2026-03-02", "Danke", "Muster Bau"));
  ASSERT_EQ(k.size(), 1u);
  EXPECT_DOUBLE_EQ(k[0].punkte, 0.84);
  // within the tolerance of 3.00 it counts as full
  k = kandidaten(conn, s, buchung(29750, "2026-03-02", "Danke", "Muster Bau"));
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].grund, "Name passt, Betrag bis auf 2,50 € genau");
  // an overpayment with the number
  k = kandidaten(conn, s, buchung(31200, "2026-03-02", "RE-2026-0042"));
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].art, "ueber");
  EXPECT_EQ(k[0].grund, "Rechnungsnummer im Zweck, Überzahlung um 12,00 €");
  // nothing fits without an anchor
  EXPECT_TRUE(kandidaten(conn, s, buchung(10000, "2026-03-02", "irgendwas")).empty());

  EXPECT_EQ(toleranz(s, d("300.00")), d("3.00"));
  EXPECT_EQ(toleranz(s, d("1000.00")), d("5.00"));
  EXPECT_EQ(entscheidungen(d("100"), d("97")), (std::vector<std::string>{"nachlass", "teilzahlung"}));
  EXPECT_EQ(entscheidungen(d("100"), d("120")), (std::vector<std::string>{"rest_buchung"}));
  EXPECT_TRUE(entscheidungen(d("100"), d("100.00")).empty());
}

// A party's known IBANs are those of the bookings linked to its documents,
// whole or in shares; the same set whether the party has fewer documents
// than there are links or many more.
TEST_F(Zahlungen, KnownIbansAreThoseLinkedToThePartysDocumentsAsTheStockGrows) {
  auto verknuepfen = [&](std::int64_t buchung_id, std::int64_t beleg) {
    conn.execute("UPDATE buchungen SET document_id = ? WHERE id = ?", {beleg, buchung_id});
    conn.commit();
  };
  auto anteil = [&](std::int64_t buchung_id, std::int64_t beleg) {
    conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, 100)",
                 {buchung_id, beleg});
    conn.commit();
  };
  verknuepfen(buchung(-11900, "2026-03-05", "", "Druck", "DE12 5001 0517 0648 4898 90"),
              rechnung("a1.pdf", "INCOMING_INVOICE", "Druckerei Lenz", "119.00"));
  anteil(buchung(-5000, "2026-03-06", "", "Druck", "DE02120300000000202051"),
         rechnung("a2.pdf", "INCOMING_INVOICE", "Druckerei Lenz", "50.00"));
  verknuepfen(buchung(-2000, "2026-03-07", "", "Andere", "DE89370400440532013000"),
              rechnung("b1.pdf", "INCOMING_INVOICE", "Papier Kunz", "20.00"));
  verknuepfen(buchung(30000, "2026-03-08", "", "Kunde", "AT611904300234573201"),
              rechnung("k1.pdf", "OUTGOING_INVOICE", "Kunde Huber", "300.00"));
  buchung(-7000, "2026-03-09", "", "Druck", "DE75512108001245126199");  // not linked
  const auto neu = rechnung("a3.pdf", "INCOMING_INVOICE", "Druckerei Lenz", "70.00");
  const auto kunde = rechnung("k2.pdf", "OUTGOING_INVOICE", "Kunde Huber", "80.00");
  const std::set<std::string> lenz{"DE12500105170648489890", "DE02120300000000202051"};
  const std::set<std::string> huber{"AT611904300234573201"};
  EXPECT_EQ(bekannte_ibans(conn, neu), lenz);  // three documents, four links
  EXPECT_EQ(bekannte_ibans(conn, kunde), huber);
  for (int i = 0; i < 6; ++i) {
    rechnung("a" + std::to_string(10 + i) + ".pdf", "INCOMING_INVOICE", "Druckerei Lenz", "10.00");
    rechnung("k" + std::to_string(10 + i) + ".pdf", "OUTGOING_INVOICE", "Kunde Huber", "10.00");
  }
  EXPECT_EQ(bekannte_ibans(conn, neu), lenz);  // nine documents, four links
  EXPECT_EQ(bekannte_ibans(conn, kunde), huber);
}

TEST_F(Zahlungen, AfterImportAssignsOnlyWhatIsBeyondDoubt) {
  // a known IBAN from an earlier payment and the exact amount
  const auto alt = rechnung("alt.pdf", "OUTGOING_INVOICE", "Kunde K", "80.00");
  const auto neu = rechnung("neu.pdf", "OUTGOING_INVOICE", "Kunde K", "80.00");
  zuordnen(conn, s, folgen, buchung(8000, "2026-02-01", "", "", "DE02120300000000202051"), alt, d("80.00"));
  auto z = nach_import(conn, s, folgen, {buchung(8000, "2026-03-05", "", "", "DE02120300000000202051")});
  EXPECT_EQ(z.zugeordnet, 1);
  EXPECT_EQ(posten(conn, s, neu)->zustand(), "bezahlt");
  EXPECT_EQ(status(neu), "PAID");

  // two equally good invoices: a person must look
  const auto x = rechnung("x.pdf", "OUTGOING_INVOICE", "Kunde X", "70.00");
  const auto y = rechnung("y.pdf", "OUTGOING_INVOICE", "Kunde X", "70.00");
  zuordnen(conn, s, folgen, buchung(5000, "2026-02-01", "", "", "DE44500105175407324931"),
           rechnung("x0.pdf", "OUTGOING_INVOICE", "Kunde X", "50.00"), d("50.00"));
  z = nach_import(conn, s, folgen, {buchung(7000, "2026-03-05", "", "", "DE44500105175407324931")});
  EXPECT_EQ(z.offen, 1);
  EXPECT_EQ(posten(conn, s, x)->zustand(), "offen");
  EXPECT_EQ(posten(conn, s, y)->zustand(), "offen");

  // a collective payment of one customer's two invoices
  const auto p1 = rechnung("p1.pdf", "OUTGOING_INVOICE", "Sammel Kunde", "100.00");
  const auto p2 = rechnung("p2.pdf", "OUTGOING_INVOICE", "Sammel Kunde", "150.00");
  z = nach_import(conn, s, folgen, {buchung(25000, "2026-03-05", "Zahlung", "Sammel Kunde")});
  EXPECT_EQ(z.sammel, 1);
  EXPECT_EQ(posten(conn, s, p1)->zustand(), "bezahlt");
  EXPECT_EQ(posten(conn, s, p2)->zustand(), "bezahlt");
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM ereignisse WHERE art = 'eingang_voll' AND text LIKE '%Sammelzahlung%'"), 2);

  // a classified booking is never touched
  const auto q = rechnung("q.pdf", "OUTGOING_INVOICE", "Gebuehr", "12.34", "RE-2026-0777");
  const auto gebuehr = buchung(1234, "2026-03-05", "RE-2026-0777");
  conn.execute("INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (?, 'gebuehr')", {gebuehr});
  conn.commit();
  EXPECT_EQ(nach_import(conn, s, folgen, {gebuehr}).zugeordnet, 0);
  EXPECT_EQ(posten(conn, s, q)->zustand(), "offen");
}

TEST_F(Zahlungen, ACollectivePaymentWithAnUndonePairStaysOpenWhole) {
  // three invoices of one customer, the middle pair undone by a person: the
  // group is dropped, none of the three is paid by the booking
  std::vector<std::int64_t> belege;
  for (const char* brutto : {"100.00", "150.00", "50.00"})
    belege.push_back(rechnung(std::string("s") + brutto + ".pdf", "OUTGOING_INVOICE", "Sammel Kunde", brutto));
  const auto b = buchung(30000, "2026-03-05", "Zahlung", "Sammel Kunde");
  const auto hash = conn.scalar("SELECT zeilen_hash FROM buchungen WHERE id = ?", {b}).as_text();
  auto z = nach_import(conn, s, folgen, {b}, Paare{{hash, belege[1]}});
  EXPECT_EQ(z.sammel, 0);
  EXPECT_EQ(z.offen, 1);
  for (auto id : belege) EXPECT_EQ(posten(conn, s, id)->zustand(), "offen") << id;
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM zahlungsanteile"), 0);
}

TEST_F(Zahlungen, AnInvoiceSettledWithDiscountIsNoPartialPaymentInItsEvent) {
  // 119.00 with 2 % within 10 days, paid on day 8 with 116.62 naming the invoice
  const auto r = rechnung("sk.pdf", "OUTGOING_INVOICE", "Kunde Skonto", "119.00", "RE-2026-0300", "2026-03-25");
  skonto::speichere(conn, r, skonto::Bedingung{Decimal(2), 10, std::nullopt, std::nullopt});
  conn.commit();
  EXPECT_EQ(nach_import(conn, s, folgen, {buchung(11662, "2026-04-02", "RE-2026-0300")}).zugeordnet, 1);
  EXPECT_EQ(status(r), "PAID");
  const auto text = conn.scalar("SELECT text FROM ereignisse WHERE art = 'eingang_voll' AND document_id = ?", {r})
                        .as_text();
  EXPECT_EQ(text, "Kunde Skonto RE-2026-0300: 116,62 € eingegangen, Rechnung bezahlt. (Rechnungsnummer im Zweck, "
                  "Betrag abzüglich Skonto)");
}

TEST_F(Zahlungen, ReturnDebitReopensTheInvoiceAndEventsAreNotDoubled) {
  const auto r = rechnung("r.pdf", "OUTGOING_INVOICE", "Kunde", "119.00", "RE-2026-0100");
  const auto zahlung = buchung(11900, "2026-03-05", "RE-2026-0100");
  EXPECT_EQ(nach_import(conn, s, folgen, {zahlung}).zugeordnet, 1);
  EXPECT_EQ(status(r), "PAID");
  // the same pair again writes no second event
  zuordnen(conn, s, folgen, zahlung, r, d("119.00"), {"auto", "", true, true});
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM ereignisse WHERE art = 'eingang_voll'"), 1);

  const auto zu_spaet = buchung(-11900, "2026-07-04", "RUECKLASTSCHRIFT");  // 121 days later
  const auto rueck = buchung(-11900, "2026-04-04", "RÜCKLASTSCHRIFT mangels Deckung");
  EXPECT_EQ(nach_import(conn, s, folgen, {zu_spaet}).ruecklastschrift, 0);
  auto z = nach_import(conn, s, folgen, {rueck});
  EXPECT_EQ(z.ruecklastschrift, 1);
  auto p = posten(conn, s, r);
  EXPECT_EQ(p->offen(), d("119.00"));
  EXPECT_EQ(p->anteile.size(), 2u);
  EXPECT_EQ(status(r), "OPEN");
  EXPECT_EQ(conn.scalar("SELECT betrag_cents FROM zahlungsanteile WHERE buchung_id = ?", {rueck}).as_int(), -11900);
  const auto texte = anzahl("SELECT COUNT(*) FROM ereignisse");
  EXPECT_EQ(nach_import(conn, s, folgen, {rueck}).ruecklastschrift, 0);  // already has its share
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM ereignisse"), texte);
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM ereignisse WHERE art = 'ruecklastschrift'"), 1);
}

TEST_F(Zahlungen, AssignmentRefusesWhatWouldCorruptTheFacts) {
  const auto r = rechnung("r.pdf", "OUTGOING_INVOICE", "Kunde", "200.00");
  const auto andere = rechnung("o.pdf", "OUTGOING_INVOICE", "Andere", "80.00");
  const auto b = buchung(10000, "2026-03-05");
  zuordnen(conn, s, folgen, b, andere, d("80.00"));
  try {
    zuordnen(conn, s, folgen, b, r, d("30.00"));
    FAIL();
  } catch (const PostenFehler& e) {
    EXPECT_STREQ(e.what(), "Der Anteil übersteigt den noch verfügbaren Betrag dieser Buchung.");
  }
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM zahlungsanteile"), 1);
  EXPECT_THROW(zuordnen(conn, s, folgen, b, r, d("0")), PostenFehler);
  auto e = extraktion("US", "2026-03-01", "10.00");
  e.currency = "USD";
  EXPECT_THROW(zuordnen(conn, s, folgen, buchung(1000, "2026-03-05"), mit_extraktion("usd.pdf", e), d("10")),
               PostenFehler);

  // a smaller share of a fully linked booking clears the link
  const auto voll = buchung(8000, "2026-03-06");
  zuordnen(conn, s, folgen, voll, r, d("80.00"));
  EXPECT_EQ(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {voll}).as_int(), r);
  zuordnen(conn, s, folgen, voll, r, d("50.00"));
  EXPECT_TRUE(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {voll}).is_null());
  EXPECT_EQ(gezahlt(conn, r), d("50.00"));
}

// Receipts: windows of amount and days; a link only when one booking and one
// document want each other; a released pair is never linked again.
TEST_F(Zahlungen, ReceiptMatchingKeepsToItsWindowsAndToHandDecisions) {
  const auto bon = rechnung("bon.pdf", "RECEIPT", "Baeckerei", "12.40", "", "2026-03-10");
  const auto spaet = buchung(-1241, "2026-03-13");
  auto treffer = bankabgleich::abgleichen(conn, &s, folgen, std::vector<std::int64_t>{spaet});
  ASSERT_EQ(treffer.size(), 1u);
  EXPECT_EQ(treffer[0].document_id, bon);
  EXPECT_EQ(treffer[0].grund, "Betrag gleich, 3 Tage");

  // undo blocks the pair; matching again links nothing
  EXPECT_TRUE(bankabgleich::loesen(conn, s, folgen, spaet, bon));
  EXPECT_TRUE(bankabgleich::abgleichen(conn, &s, folgen, std::nullopt).empty());
  EXPECT_FALSE(bankabgleich::loesen(conn, s, folgen, spaet, bon));

  // the surcharge window; two bookings for one receipt are ambiguous
  const auto taxi = rechnung("taxi.pdf", "RECEIPT", "Taxi", "20.00", "", "2026-04-01");
  const auto vorher = buchung(-2000, "2026-03-31");
  EXPECT_TRUE(bankabgleich::abgleichen(conn, &s, folgen, std::vector<std::int64_t>{vorher}).empty());
  auto [z, zweifel] = bankabgleich::abgleichen_mit_zweifeln(
      conn, &s, folgen, std::vector<std::int64_t>{buchung(-2400, "2026-04-03"), buchung(-2000, "2026-04-02")});
  ASSERT_EQ(z.size(), 1u);  // the exact pair wins over the surcharge
  EXPECT_EQ(z[0].document_id, taxi);
  const auto zwei = rechnung("zwei.pdf", "RECEIPT", "Kiosk", "5.00", "", "2026-05-01");
  std::tie(z, zweifel) = bankabgleich::abgleichen_mit_zweifeln(
      conn, &s, folgen, std::vector<std::int64_t>{buchung(-500, "2026-05-02"), buchung(-500, "2026-05-03")});
  EXPECT_TRUE(z.empty());
  EXPECT_EQ(zweifel, 1);
  EXPECT_EQ(posten(conn, s, zwei), std::nullopt);  // a receipt has no open item
}

// What an issued invoice demands falls by its issued partial cancellations
// and credit notes; drafts do not count, a cancelled invoice demands nothing
// and a cancellation document has no open item of its own.
TEST_F(Zahlungen, IssuedCorrectionsLowerWhatTheInvoiceDemands) {
  struct Korrektur {
    const char* status;
    const char* zahlbetrag;
  };
  struct Fall {
    const char* name;
    const char* rechnung_status;
    std::vector<Korrektur> korrekturen;
    std::int64_t brutto;
  };
  const Fall faelle[] = {
      {"ohne", "gestellt", {}, 20000},
      {"gutschrift", "gestellt", {{"gestellt", "50.00"}}, 15000},
      {"zwei", "gestellt", {{"gestellt", "50.00"}, {"wird_gestellt", "30.50"}}, 11950},
      {"entwurf", "gestellt", {{"entwurf", "50.00"}}, 20000},
      {"storniert", "storniert", {{"gestellt", "50.00"}}, 0},
  };
  int n = 0;
  auto zeile = [&](const char* art, const char* status, std::optional<std::int64_t> doc,
                   std::optional<std::int64_t> bezug, std::optional<std::int64_t> storno_von,
                   const std::string& stand) {
    conn.execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id, bezug, storno_von, stand) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 {"k" + std::to_string(++n), std::string(art), std::string(status),
                  status == std::string("entwurf") ? db::Wert() : db::Wert("N-" + std::to_string(n)),
                  doc ? db::Wert(*doc) : db::Wert(), bezug ? db::Wert(*bezug) : db::Wert(),
                  storno_von ? db::Wert(*storno_von) : db::Wert(), stand.empty() ? db::Wert() : db::Wert(stand)});
    const auto id = conn.last_insert_rowid();
    conn.commit();
    return id;
  };
  auto stand = [](const char* zahlbetrag) {
    return util::Json{{"fassung", 1}, {"summen", {{"brutto", zahlbetrag}, {"zahlbetrag", zahlbetrag}}}}.dump();
  };
  for (const auto& f : faelle) {
    const auto doc = rechnung(std::string(f.name) + ".pdf", "OUTGOING_INVOICE", "Kunde", "200.00");
    const auto re = zeile("rechnung", f.rechnung_status, doc, std::nullopt, std::nullopt, stand("200.00"));
    for (const auto& k : f.korrekturen) zeile("storno", k.status, std::nullopt, re, std::nullopt, stand(k.zahlbetrag));
    auto p = posten(conn, s, doc, tag("2026-03-10"));
    ASSERT_TRUE(p) << f.name;
    EXPECT_EQ(p->brutto.to_cents(), f.brutto) << f.name;
    EXPECT_EQ(p->offen().to_cents(), f.brutto) << f.name;
    EXPECT_EQ(p->zustand(), f.brutto == 0 ? "bezahlt" : "offen") << f.name;
  }
  const auto gestellt = zeile("rechnung", "gestellt", rechnung("voll.pdf", "OUTGOING_INVOICE", "Kunde", "80.00"),
                              std::nullopt, std::nullopt, stand("80.00"));
  const auto storno = rechnung("storno.pdf", "OUTGOING_INVOICE", "Kunde", "80.00");
  zeile("storno", "gestellt", storno, std::nullopt, gestellt, stand("80.00"));
  EXPECT_EQ(posten(conn, s, storno), std::nullopt);
}

// A month handed over to the accountant or closed in the cash book keeps its
// documents out of matching; a match whose month closed later, or that a
// person touched since, stays when every match is undone.
TEST_F(Zahlungen, ClosedMonthsAndHandChangesKeepMatchesFromBeingUndone) {
  const auto januar = rechnung("januar.pdf", "RECEIPT", "Laden", "11.00", "", "2026-01-10");
  const auto februar = rechnung("februar.pdf", "RECEIPT", "Laden", "12.00", "", "2026-02-10");
  db::log_email(conn, "2026-01", "steuer@example.org", "Januar", {}, "smtp");
  kasse::abschliessen(conn, "2026-02", std::string("2026-06-01"));
  EXPECT_TRUE(bankabgleich::monat_geschlossen(conn, "2026-01"));
  EXPECT_TRUE(bankabgleich::monat_geschlossen(conn, "2026-02"));
  EXPECT_FALSE(bankabgleich::monat_geschlossen(conn, "2026-03"));
  EXPECT_FALSE(bankabgleich::monat_geschlossen(conn, ""));
  const auto frei = bankabgleich::freie_belege(conn);
  EXPECT_EQ(std::count(frei.begin(), frei.end(), januar), 0);
  EXPECT_EQ(std::count(frei.begin(), frei.end(), februar), 0);
  EXPECT_TRUE(bankabgleich::abgleichen(conn, &s, folgen, std::vector<std::int64_t>{buchung(-1100, "2026-01-12"),
                                                                          buchung(-1200, "2026-02-12")})
                  .empty());

  // five matches, four of them touched afterwards in one way each
  struct Fall {
    const char* monat;
    std::int64_t cents;
    std::function<void(std::int64_t buchung, std::int64_t beleg)> danach;
    const char* grund;  // empty: undone
  };
  const Fall faelle[] = {
      {"03", 1300, [](std::int64_t, std::int64_t) {}, ""},
      {"04", 1400, [&](std::int64_t, std::int64_t) { db::log_email(conn, "2026-04", "a@b.de", "April", {}, "smtp"); },
       "Zeitraum abgeschlossen"},
      {"05", 1500,
       [&](std::int64_t, std::int64_t d) {
         db::upsert_correction(conn, d, "payment_date", std::string("2026-05-20"), std::nullopt);
         conn.commit();
       },
       "Beleg inzwischen von Hand geändert"},
      {"06", 1600,
       [&](std::int64_t, std::int64_t d) {
         zuordnen(conn, s, folgen, buchung(-500, "2026-06-20"), d, Decimal(5), {"hand", "", false, true});
       },
       "Zahlungsanteile von Hand geändert"},
      {"07", 1700,
       [&](std::int64_t b, std::int64_t d) {
         db::buchung_zuordnen(conn, b, d, "hand");
         conn.commit();
       },
       "inzwischen von Hand zugeordnet"},
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> paare;
  for (const auto& f : faelle) {
    const std::string monat = std::string("2026-") + f.monat;
    const auto d = rechnung(std::string(f.monat) + ".pdf", "RECEIPT", "Laden", "1.00", "", monat + "-10");
    conn.execute("UPDATE extractions SET gross_amount_cents = ? WHERE document_id = ?", {f.cents, d});
    conn.commit();
    const auto b = buchung(-f.cents, monat + "-11");
    ASSERT_EQ(bankabgleich::abgleichen(conn, &s, folgen, std::vector<std::int64_t>{b}).size(), 1u) << f.monat;
    paare.emplace_back(b, d);
  }
  for (std::size_t i = 0; i < paare.size(); ++i) faelle[i].danach(paare[i].first, paare[i].second);

  const auto vorschau = bankabgleich::aufheben_vorschau(conn);
  EXPECT_EQ(vorschau["anzahl"], 1);
  EXPECT_EQ(vorschau["paare"], (util::Json::array({util::Json::array({paare[0].first, paare[0].second})})));
  std::map<std::int64_t, std::string> geschuetzt;
  for (const auto& u : vorschau["uebersprungen"]) geschuetzt[u["document_id"].get<std::int64_t>()] = u["grund"];
  for (std::size_t i = 1; i < paare.size(); ++i) EXPECT_EQ(geschuetzt[paare[i].second], faelle[i].grund) << faelle[i].monat;

  const auto ergebnis = bankabgleich::alle_aufheben(conn, s, folgen);
  EXPECT_EQ(ergebnis["aufgehoben"], 1);
  EXPECT_EQ(ergebnis["uebersprungen"].size(), 4u);
  EXPECT_TRUE(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {paare[0].first}).is_null());
  for (std::size_t i = 1; i < paare.size(); ++i)
    EXPECT_FALSE(conn.scalar("SELECT 1 FROM zahlungsanteile WHERE buchung_id = ? AND document_id = ?",
                             {paare[i].first, paare[i].second})
                     .is_null())
        << faelle[i].monat;
  // the undone pair is not matched again
  EXPECT_TRUE(bankabgleich::abgleichen(conn, &s, folgen, std::nullopt).empty());
}

// A link made by matching is bank evidence for an invoice whose direction is
// open; the direction it settles goes back when the match is undone.
TEST_F(Zahlungen, MatchingSettlesAnOpenDirectionAndUndoingTakesItBack) {
  s.company.set_names({"Beispiel Werkstatt KG"});
  const auto d = rechnung("offen.pdf", "INVOICE_UNRESOLVED", "Muster GmbH", "119.00");
  // the own firm stands under the recipient label; the program still left the direction open
  conn.execute("UPDATE extractions SET customer = 'Beispiel Werkstatt KG' WHERE document_id = ?", {d});
  conn.execute("UPDATE documents SET ocr_text = ? WHERE id = ?",
               {std::string("Muster GmbH, Hauptstraße 1, 10115 Berlin\nRechnung an: Beispiel Werkstatt KG\n"
                            "Rechnungsdatum: 01.03.2026\nGesamtbetrag 119,00 EUR\n"),
                d});
  conn.commit();
  const std::string auszug =
      ":20:STARTUMSE\n:25:DE89370400440532013000\n:60F:C260301EUR1000,00\n"
      ":61:2603100310D119,00NTRFNONREF\n:86:166?20SVWZ+Danke?32Muster GmbH\n"
      ":62F:C260310EUR881,00\n-\n";
  auto r = kontoauszug::importiere_text(conn, auszug, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &s,
                                        verdrahtung::auszugsschritte());
  ASSERT_EQ(r.neu, 1);
  const auto b = r.neue_ids.at(0);
  EXPECT_EQ(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {b}).opt_int(), d);
  EXPECT_EQ(conn.scalar("SELECT document_type FROM extractions WHERE document_id = ?", {d}).as_text(),
            "INCOMING_INVOICE");
  EXPECT_EQ(conn.scalar("SELECT text FROM ereignisse WHERE art = 'auto_zugeordnet'").as_text(),
            "Betrag gleich, 9 Tage, Richtung: Eingang gesetzt");

  const auto typ = [&] {
    return conn.scalar("SELECT document_type FROM extractions WHERE document_id = ?", {d}).as_text();
  };
  const auto einlesen = [&] {
    return kontoauszug::importiere_text(conn, auszug, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &s,
                                        verdrahtung::auszugsschritte());
  };
  const auto entfernen = [&] {
    kontoauszug::auszug_entfernen(conn, s, conn.scalar("SELECT MAX(id) FROM auszuege").as_int(),
                                  verdrahtung::auszugsschritte());
  };

  // the statement goes without undoing: the direction goes with its link, and reading it again links again
  entfernen();
  EXPECT_EQ(typ(), "INVOICE_UNRESOLVED");
  auto b2 = einlesen().neue_ids.at(0);
  EXPECT_EQ(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {b2}).opt_int(), d);
  EXPECT_EQ(typ(), "INCOMING_INVOICE");

  // undone by a person: the direction goes back and the pair stays apart, also after reading the statement again
  EXPECT_TRUE(bankabgleich::loesen(conn, s, zahlungsfolgen::standard(), b2, d));
  EXPECT_EQ(typ(), "INVOICE_UNRESOLVED");
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM richtungskorrekturen WHERE zurueckgenommen IS NULL"), 0);
  entfernen();
  b2 = einlesen().neue_ids.at(0);
  EXPECT_TRUE(conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {b2}).is_null());
  EXPECT_EQ(typ(), "INVOICE_UNRESOLVED");
}

// A real statement pays two of three invoices, one in two parts.
TEST_F(Zahlungen, StatementImportPaysInvoicesAndReimportChangesNothing) {
  const auto a = rechnung("a.pdf", "OUTGOING_INVOICE", "Alpha Handel", "119.00", "RE-2026-001");
  const auto b = rechnung("b.pdf", "OUTGOING_INVOICE", "Beta Werkstatt", "238.00", "RE-2026-002");
  const auto c = rechnung("c.pdf", "OUTGOING_INVOICE", "Gamma Studio", "60.00", "RE-2026-003");
  const std::string auszug =
      ":20:STARTUMSE\n:25:DE89370400440532013000\n:60F:C260301EUR1000,00\n"
      ":61:2603100310C119,00NTRFNONREF\n:86:166?20SVWZ+Rechnung RE-2026-001?32Alpha Handel\n"
      ":61:2603120312C100,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Teil 1?32Beta Werkstatt\n"
      ":61:2603200320C138,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Rest?32Beta Werkstatt\n"
      ":61:2603250325C59,50NTRFNONREF\n:86:166?20SVWZ+Danke?32Gamma Studio\n"
      ":62F:C260325EUR1416,50\n-\n";
  auto r = kontoauszug::importiere_text(conn, auszug, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &s, verdrahtung::auszugsschritte());
  ASSERT_EQ(r.neu, 4);
  ASSERT_TRUE(r.zahlungen);
  EXPECT_EQ((*r.zahlungen)["zugeordnet"], 3);
  EXPECT_EQ(posten(conn, s, a)->zustand(), "bezahlt");
  auto pb = posten(conn, s, b);
  EXPECT_EQ(pb->zustand(), "bezahlt");
  EXPECT_EQ(pb->anteile.size(), 2u);
  EXPECT_EQ(status(a), "PAID");
  EXPECT_EQ(status(b), "PAID");
  EXPECT_EQ(posten(conn, s, c)->zustand(), "offen");
  auto kand = kandidaten_fuer_beleg(conn, s, c);
  ASSERT_EQ(kand.size(), 1u);
  EXPECT_EQ(kand[0]["betrag"], 5950);
  EXPECT_EQ(kand[0]["entscheidungen"], util::Json::array({"nachlass", "teilzahlung"}));

  const auto stand = [&] {
    return std::tuple{anzahl("SELECT COUNT(*) FROM zahlungsanteile"), anzahl("SELECT COUNT(*) FROM ereignisse"),
                      anzahl("SELECT COUNT(*) FROM buchungen WHERE document_id IS NOT NULL")};
  };
  const auto vorher = stand();
  r = kontoauszug::importiere_text(conn, auszug, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &s, verdrahtung::auszugsschritte());
  EXPECT_EQ(r.neu, 0);
  EXPECT_EQ(stand(), vorher);

  // release A's payment: the automatic matching leaves the pair alone
  const auto zahlung_a = conn.scalar("SELECT buchung_id FROM zahlungsanteile WHERE document_id = ?", {a}).as_int();
  loesen(conn, s, folgen, zahlung_a, a);
  EXPECT_EQ(status(a), "OPEN");
  nach_import(conn, s, folgen, unzugeordnete(conn, 100000), bankabgleich::aufgehobene_paare(conn));
  bankabgleich::abgleichen(conn, &s, folgen, std::nullopt);
  EXPECT_EQ(posten(conn, s, a)->zustand(), "offen");
  // by hand it holds, and stays so through another automatic round
  zuordnen(conn, s, folgen, zahlung_a, a, d("119.00"));
  nach_import(conn, s, folgen, unzugeordnete(conn, 100000), bankabgleich::aufgehobene_paare(conn));
  bankabgleich::abgleichen(conn, &s, folgen, std::nullopt);
  EXPECT_EQ(conn.scalar("SELECT zuordnung FROM zahlungsanteile WHERE document_id = ?", {a}).as_text(), "hand");
  EXPECT_EQ(posten(conn, s, a)->zustand(), "bezahlt");
  EXPECT_EQ(status(a), "PAID");
}

}  // namespace
}  // namespace fendrel::zahlungen

namespace fendrel::zahlungen {
namespace {

// Bank bookings as direction evidence: strong only with two features and no limit.
TEST_F(Zahlungen, BookingsAsDirectionEvidence) {
  const auto eigenes = konto("DE02120300000000202051");
  conn.execute("UPDATE konten SET art = 'FIRMA' WHERE id = ?", {eigenes});
  conn.commit();
  Rechnungsangaben r;
  r.nummer = "RE-2026-0500";
  r.brutto = d("119.00");
  r.datum = "2026-03-01";
  r.parteien = {"Alpha Handel"};
  struct Fall {
    std::int64_t cents;
    std::string zweck, gegenpartei, iban;
    std::optional<std::string> staerke;  // none: no evidence
    std::string signal;
    std::vector<std::string> einschraenkungen = {};  // as the page shows them
  };
  const std::vector<Fall> faelle = {
      {-11900, "RE-2026-0500", "", "", "stark", "zahlung_aus"},         // number and amount
      {-11900, "Einkauf", "Alpha Handel GmbH", "", "stark", "zahlung_aus"},  // name and amount of the one such booking
      {-11900, "PayPal RE-2026-0500", "", "", "hinweis", "zahlung_aus", {"Zahlungsdienstleister"}},
      {-11900, "Storno RE-2026-0500", "", "", "hinweis", "zahlung_aus", {"Erstattung oder Rückbuchung"}},
      {-15000, "RE-2026-0500", "", "", "hinweis", "zahlung_aus", {"Betrag größer als die Rechnung"}},
      {-11900, "RE-2026-0500", "", "DE02120300000000202051", {}, ""},     // own account: no evidence
      {-11900, "Einkauf", "", "", {}, ""},                                 // amount alone
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.zweck + "/" + f.gegenpartei);
    conn.execute("DELETE FROM buchungen");
    conn.commit();
    buchung(f.cents, "2026-03-05", f.zweck, f.gegenpartei, f.iban);
    // a statement with a balance chain stands behind every booking
    conn.execute("INSERT OR IGNORE INTO auszuege (id, konto_id, von, bis, profil, geprueft) VALUES (1, ?, "
                 "'2026-03-01', '2026-03-31', 'mt940', 1)",
                 {konto_id});
    conn.execute("UPDATE buchungen SET auszug_id = 1");
    conn.commit();
    auto e = richtungsbelege(conn, s, r);
    ASSERT_EQ(e.size(), f.staerke ? 1u : 0u);
    if (!f.staerke) continue;
    EXPECT_EQ(e[0]["staerke"], *f.staerke);
    EXPECT_EQ(e[0]["signal"], f.signal);
    EXPECT_EQ(e[0]["rolle"], "empfaenger");
    EXPECT_EQ(e[0]["verweis"]["einschraenkungen"].get<std::vector<std::string>>(), f.einschraenkungen);
  }
  // strong pieces in both directions all become hints, and say why
  conn.execute("DELETE FROM buchungen");
  conn.commit();
  buchung(-11900, "2026-03-05", "RE-2026-0500");
  buchung(11900, "2026-03-06", "RE-2026-0500");
  conn.execute("UPDATE buchungen SET auszug_id = 1");
  conn.commit();
  auto beide = richtungsbelege(conn, s, r);
  ASSERT_EQ(beide.size(), 2u);
  for (const auto& e : beide) {
    EXPECT_EQ(e["staerke"], "hinweis");
    EXPECT_EQ(e["verweis"]["einschraenkungen"], util::Json::array({"Zahlungen in beide Richtungen"}));
  }
  // two bookings that match by name and amount alone: neither is strong
  conn.execute("DELETE FROM buchungen");
  conn.commit();
  buchung(-11900, "2026-03-05", "Einkauf", "Alpha Handel GmbH");
  buchung(-11900, "2026-03-07", "Einkauf", "Alpha Handel GmbH");
  conn.execute("UPDATE buchungen SET auszug_id = 1");
  conn.commit();
  auto gleiche = richtungsbelege(conn, s, r);
  ASSERT_EQ(gleiche.size(), 2u);
  for (const auto& e : gleiche)
    EXPECT_EQ(e["verweis"]["einschraenkungen"], util::Json::array({"mehrere gleiche Buchungen"}));
}

}  // namespace
}  // namespace fendrel::zahlungen

namespace fendrel::zahlungen {
namespace {

TEST_F(Zahlungen, ReminderDraftForAnOutgoingInvoiceOnly) {
  s.company.set_names({"Meine Firma"});
  const auto ohne_nummer = rechnung("r.pdf", "OUTGOING_INVOICE", "Kunde", "119.00");
  auto [betreff, text] = erinnerung_text(conn, s, ohne_nummer);
  EXPECT_EQ(betreff, "Zahlungserinnerung: Rechnung Beleg " + std::to_string(ohne_nummer));
  EXPECT_NE(text.find("zu unserer Rechnung Beleg " + std::to_string(ohne_nummer) + " vom 01.03.2026 über 119,00 € ist "
                      "bis heute kein Zahlungseingang zu verzeichnen."),
            std::string::npos);
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "Meine Firma");
  EXPECT_THROW(erinnerung_text(conn, s, rechnung("e.pdf", "INCOMING_INVOICE", "L", "10.00")), PostenFehler);

  auto r = erinnerung_entwurf(conn, s, ohne_nummer);
  for (const char* endung : {"md", "txt", "eml"}) EXPECT_TRUE(std::filesystem::exists(r["dateien"][endung].get<std::string>()));
  erinnerung_entwurf(conn, s, ohne_nummer);  // the same day: one event
  EXPECT_EQ(anzahl("SELECT COUNT(*) FROM ereignisse WHERE art = 'erinnerung'"), 1);
  EXPECT_EQ(forderung(conn, ohne_nummer)["mahnstufe"], 1);
  forderung_setzen(conn, ohne_nummer, {{"mahnstufe", 2}, {"unbekannt", 5}});
  EXPECT_EQ(erinnerung_text(conn, s, ohne_nummer).first, "Mahnung: Rechnung Beleg " + std::to_string(ohne_nummer));
}

// The invoices a deadline list, the sidebar counter, the open items and the
// fixed figure query each show as owing something.
struct Listen {
  std::set<std::int64_t> fristen, gezaehlt, offen, kennzahl;
  std::int64_t figur = 0, figur_cents = 0;  // the overview's figure of open invoices
  std::set<std::int64_t> zeilen;            // the payment overview's rows
};

Listen listen(db::Connection& conn, const config::Settings& s) {
  Listen l;
  for (const auto& f : reminders::due_items(conn, std::nullopt, std::nullopt, &s))
    if (f.kind != "garantie") l.fristen.insert(f.document_id);
  l.gezaehlt.insert(static_cast<std::int64_t>(reminders::counts(conn, s).gesamt));
  for (const auto& p : offene_posten(conn, s))
    if (p.offen() > Decimal(0)) l.offen.insert(p.document_id);
  models::QaIntent frage;
  frage.intent = "unpaid_invoices";
  const auto antwort = fragen::run_canned(conn, frage);
  for (const auto& z : antwort->rows) l.kennzahl.insert(z["id"].as_int());
  const auto figur = zahlungslauf::offene_rechnungen(conn, s);
  l.figur = figur.anzahl;
  l.figur_cents = figur.offen_eur;
  const auto u = zahlungslauf::uebersicht(conn, s);
  for (const char* seite : {"aus", "ein"})
    for (const auto& z : u[seite]) l.zeilen.insert(z["document_id"].get<std::int64_t>());
  return l;
}

// Whichever way a payment arrives (the statement's matching, a hand
// assignment, in parts, more than was owed) and whether the review was
// answered before or after, a document the payment model calls paid stands
// in no deadline list, and one that still owes stands in all of them and in
// the overview's figure with what it still owes.
TEST_F(Zahlungen, ADocumentThePaymentModelCallsPaidStandsInNoDeadlineList) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 zufall(seed);
  auto wurf = [&](int n) { return static_cast<int>(zufall() % static_cast<unsigned>(n)); };
  enum Schritt { PRUEFUNG, AUSZUG, HAND, TEIL, ZUVIEL };
  struct Beleg {
    std::int64_t id = 0;
    bool ausgang = false;
    std::int64_t brutto = 0, gezahlt = 0;
    bool geprueft = false;  // the fixed figure query counts processed documents only
    std::string nummer, partei;
    std::vector<Schritt> schritte;
  };
  std::vector<Beleg> belege;
  for (int i = 0; i < 8; ++i) {
    Beleg b;
    b.ausgang = wurf(2) == 1;
    b.brutto = 5000 + 137 * wurf(200);
    b.nummer = "RE-2026-" + std::to_string(4100 + i);
    b.partei = std::string(b.ausgang ? "Kundin " : "Lieferant ") + static_cast<char>('A' + i);
    const auto betrag = std::to_string(b.brutto / 100) + "." + (b.brutto % 100 < 10 ? "0" : "") +
                        std::to_string(b.brutto % 100);
    b.id = rechnung("p" + std::to_string(i) + ".pdf", b.ausgang ? "OUTGOING_INVOICE" : "INCOMING_INVOICE", b.partei,
                    betrag.c_str(), b.nummer, "2026-02-01");
    // due long ago, waiting in review when read
    conn.execute("UPDATE extractions SET payment_due_date = '2026-02-15' WHERE document_id = ?", {b.id});
    conn.execute("UPDATE documents SET status = 'NEEDS_REVIEW' WHERE id = ?", {b.id});
    reminders::sync_from_extraction(conn, b.id);
    conn.commit();
    b.schritte = {PRUEFUNG};
    const int zahlungen = wurf(3);  // none, one or two of the ways below
    for (int k = 0; k < zahlungen; ++k) b.schritte.push_back(static_cast<Schritt>(1 + wurf(4)));
    std::shuffle(b.schritte.begin(), b.schritte.end(), zufall);
    belege.push_back(std::move(b));
  }
  // a credit note owes the user nothing and is never due
  const auto gutschrift = rechnung("gs.pdf", "INCOMING_INVOICE", "Lieferant G", "-40.00", "GS-2026-1", "2026-02-01");
  conn.execute("UPDATE extractions SET payment_due_date = '2026-02-15' WHERE document_id = ?", {gutschrift});
  conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {gutschrift});
  reminders::sync_from_extraction(conn, gutschrift);
  conn.commit();

  // all steps of all documents, interleaved at random
  std::vector<std::size_t> folge;
  for (std::size_t i = 0; i < belege.size(); ++i)
    for (std::size_t k = 0; k < belege[i].schritte.size(); ++k) folge.push_back(i);
  std::shuffle(folge.begin(), folge.end(), zufall);
  std::vector<std::size_t> naechster(belege.size(), 0);
  int tag = 1;
  auto pruefen = [&](const std::string& nach) {
    SCOPED_TRACE(nach);
    const auto l = listen(conn, s);
    std::int64_t offen_anzahl = 0, offen_cents = 0;
    for (const auto& b : belege) {
      const bool bezahlt = !beglichen(conn, s, {b.id}).empty();
      // the hand-kept payments: the model says paid exactly when they cover the amount
      EXPECT_EQ(bezahlt, b.gezahlt >= b.brutto) << b.nummer << " " << b.gezahlt << " of " << b.brutto;
      EXPECT_EQ(l.fristen.count(b.id), bezahlt ? 0u : 1u) << b.nummer;
      EXPECT_EQ(l.offen.count(b.id), bezahlt ? 0u : 1u) << b.nummer;
      EXPECT_EQ(l.kennzahl.count(b.id), bezahlt || !b.geprueft ? 0u : 1u) << b.nummer;
      if (!bezahlt) {
        ++offen_anzahl;
        offen_cents += b.brutto - b.gezahlt;
      }
    }
    EXPECT_EQ(l.figur, offen_anzahl);
    // nor is the credit note an item the payment overview lists (as paid too much)
    EXPECT_EQ(l.zeilen.count(gutschrift), 0u);
    EXPECT_EQ(l.figur_cents, offen_cents);
    EXPECT_EQ(l.fristen.count(gutschrift), 0u);
    EXPECT_EQ(l.kennzahl.count(gutschrift), 0u);
    EXPECT_EQ(l.gezaehlt, std::set<std::int64_t>{offen_anzahl});
  };
  pruefen("am Anfang");
  for (const auto i : folge) {
    auto& b = belege[i];
    const auto schritt = b.schritte[naechster[i]++];
    const std::string datum = "2026-03-" + std::string(tag < 10 ? "0" : "") + std::to_string(tag);
    tag = tag % 28 + 1;
    const auto rest = b.brutto - b.gezahlt;
    const auto vorzeichen = b.ausgang ? 1 : -1;
    std::string was;
    if (schritt == PRUEFUNG) {
      conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {b.id});
      conn.commit();
      b.geprueft = true;
      was = "Prüfung";
    } else if (rest <= 0) {
      continue;  // nothing left to pay
    } else if (schritt == AUSZUG) {
      // the statement carries the number and the amount still open
      nach_import(conn, s, folgen, {buchung(vorzeichen * rest, datum, "Rechnung " + b.nummer, b.partei)});
      if (posten(conn, s, b.id)->gezahlt.to_cents() == b.brutto) b.gezahlt = b.brutto;
      was = "Auszug";
    } else {
      // by hand the rest, a third of it, or 5,00 more than the rest
      const auto betrag = schritt == HAND ? rest : schritt == ZUVIEL ? rest + 500 : std::max<std::int64_t>(1, rest / 3);
      zuordnen(conn, s, folgen, buchung(vorzeichen * betrag, datum), b.id, Decimal::from_cents(betrag));
      b.gezahlt += betrag;
      was = schritt == HAND ? "von Hand" : schritt == ZUVIEL ? "zu viel" : "Teilzahlung";
    }
    if (conn.in_transaction()) conn.commit();
    pruefen(was + " " + b.nummer);
  }
}

}  // namespace
}  // namespace fendrel::zahlungen
