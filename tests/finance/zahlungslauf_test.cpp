// The daily payment run: rest care, the daily check against checked company
// statements, the report of payment events with its channels, recipient
// fallbacks and when events count as reported, and the payment overview.
#include "fendrel/finance/zahlungslauf.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "db/repo_fixture.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::zahlungslauf {
namespace {

// The report marks what it has sent in the database, so the fixture can write a committed event
// and count the rows whose gemeldet is still NULL. A case is then judged by the table as well as
// by the returned result.
class TagesmeldungTest : public db::testing::RepoTest {
 public:
  void ereignis(const std::string& schluessel, const std::string& art, const std::string& text) {
    conn.execute("INSERT INTO ereignisse (schluessel, art, text) VALUES (?, ?, ?)", {schluessel, art, text});
    conn.commit();
  }
  std::int64_t offen() { return conn.scalar("SELECT COUNT(*) FROM ereignisse WHERE gemeldet IS NULL").as_int(); }
};

TEST_F(TagesmeldungTest, ChannelsDecideWhetherEventsCountAsReported) {
  struct Fall {
    const char* was;
    bool desktop_an, mail_an, desktop_geht, mail_geht;
    std::string an, from;
    bool desktop, mail;
    std::string fehler;
    bool gemeldet;
  };
  // Events count as reported when at least one enabled channel got through, or when no channel is
  // enabled. With mail refused and the desktop shown, both rows are stamped although fehler is
  // set; with both failing, the two rows stay open for a later run.
  const std::vector<Fall> faelle = {
      {"both channels off", false, false, true, true, "", "", false, false, "", true},
      {"desktop shown", true, false, true, true, "", "", true, false, "", true},
      {"desktop failed", true, false, false, true, "", "", false, false, "", false},
      {"mail to the sender address", false, true, true, true, "", " chef@example.org ", false, true, "", true},
      {"no recipient", false, true, true, true, " ", "", false, false, "Kein Empfänger für die Tagesmeldung.", false},
      {"mail failed, desktop shown", true, true, true, false, "a@b.de", "", true, false, "Verbindung abgelehnt", true},
      {"every channel failed", true, true, false, false, "a@b.de", "", false, false, "Verbindung abgelehnt", false},
  };
  for (const auto& f : faelle) {
    // A failed case leaves its events open. Without this reset they would be added to the next
    // case's two, and the inserted keys would meet themselves again.
    conn.execute("DELETE FROM ereignisse");
    conn.commit();
    ereignis("faellig_eingang|1", "faellig_eingang", "Stadtwerke: seit 20 Tagen fällig");
    // A kind without a wording of its own appears in the message under its raw name, as
    // "eigene_art: ..." below, while faellig_eingang is turned into a German label.
    ereignis("x|2", "eigene_art", "Zweite Meldung");
    config::Settings s;
    s.zahlungen.set_meldung_desktop(f.desktop_an);
    s.zahlungen.set_meldung_mail(f.mail_an);
    s.zahlungen.set_meldung_an(f.an);
    s.email.set_smtp_from(f.from);
    std::string titel, text, an, betreff, body;
    auto r = tagesmeldung(
        conn, s,
        [&](const std::string& x, const std::string& y, const std::string& z) {
          // The mail channel signals failure by throwing, and the exception text ends up in
          // fehler. The throw comes before the assignments, so a refused mail leaves the captured
          // values empty.
          if (!f.mail_geht) throw std::runtime_error("Verbindung abgelehnt");
          an = x, betreff = y, body = z;
        },
        [&](const std::string& x, const std::string& y) {
          titel = x, text = y;
          // The desktop channel signals failure by returning false instead. That leaves fehler
          // empty, as the case "desktop failed" expects.
          return f.desktop_geht;
        });
    // This is the number of pending events, not of delivered ones: it stays 2 even when both
    // channels fail.
    EXPECT_EQ(r.ereignisse, 2) << f.was;
    EXPECT_EQ(r.desktop, f.desktop) << f.was;
    EXPECT_EQ(r.mail, f.mail) << f.was;
    EXPECT_EQ(r.fehler, f.fehler) << f.was;
    EXPECT_EQ(offen(), f.gemeldet ? 0 : 2) << f.was;
    if (f.desktop) {
      EXPECT_EQ(titel, "fendrel: 2 Meldungen zu Zahlungen");
      EXPECT_EQ(text, "Eingangsrechnung überfällig: Stadtwerke: seit 20 Tagen fällig\neigene_art: Zweite Meldung");
    }
    if (f.mail) {
      // The configured recipient is empty in this case, so the sender address takes its place,
      // trimmed of the blanks around it. A recipient of one blank counts as missing too, which is
      // why the case "no recipient" ends in an error.
      EXPECT_EQ(an, "chef@example.org");
      EXPECT_EQ(betreff, "fendrel: 2 Meldungen zu Zahlungen");
      EXPECT_EQ(body,
                "Guten Tag,\n\nfendrel hat zu Zahlungen Folgendes gemerkt:\n\n"
                "- Eingangsrechnung überfällig: Stadtwerke: seit 20 Tagen fällig\n- eigene_art: Zweite Meldung\n\n"
                "Die Einzelheiten stehen in fendrel unter Übersicht und Finanzen.\n");
    }
  }
  // Reported events are not reported again; without a sender the mail is unavailable.
  config::Settings s;
  s.zahlungen.set_meldung_desktop(false);
  s.zahlungen.set_meldung_mail(true);
  s.zahlungen.set_meldung_an("a@b.de");
  // No channel callbacks are passed here. The last case of the table left its two events open, so
  // there is still something to report and the mail channel is really tried.
  auto r = tagesmeldung(conn, s);
  EXPECT_EQ(r.fehler, "Der Mailversand ist in diesem Bau nicht verfügbar.");
  // The failed attempt above stamped nothing, so the rows are marked by hand to get a state with
  // no pending events.
  conn.execute("UPDATE ereignisse SET gemeldet = '2024-01-01 08:00:00'");
  conn.commit();
  EXPECT_EQ(tagesmeldung(conn, s).ereignisse, 0);
}

// The parse result is dereferenced unchecked, so the argument must be a valid ISO date.
zahlungen::Datum tag(const char* iso) { return *models::parse_iso_date(iso); }

TEST(Monatsgrenze, MonthsBackWithTheDayCappedAtTheMonthsLength) {
  struct Fall {
    const char* heute;
    int monate;
    const char* grenze;  // nullptr: none
  } const faelle[] = {
      {"2026-03-31", 24, "2024-03-31"}, {"2026-02-28", 12, "2025-02-28"}, {"2026-03-31", 1, "2026-02-28"},
      {"2026-01-15", 1, "2025-12-15"},  {"2024-03-31", 25, "2022-02-28"}, {"2026-03-31", 0, nullptr},
  };
  for (const auto& f : faelle) {
    // Example: 25 months back from 2024-03-31 is February 2022, which has no 31st, so the day
    // becomes the 28th. One month back from 2026-01-15 crosses the year to 2025-12-15. Zero months
    // switches the limit off and gives no date.
    const auto g = monatsgrenze(tag(f.heute), f.monate);
    if (!f.grenze) {
      EXPECT_FALSE(g) << f.heute;
      continue;
    }
    ASSERT_TRUE(g) << f.heute;
    EXPECT_EQ(zahlungen::iso(*g), f.grenze) << f.heute << " - " << f.monate;
  }
}

class ZahlungslaufTest : public db::testing::RepoTest {
 public:
  // The party is written to the customer column for incoming invoices as well, and the event texts
  // checked below show it together with the invoice number. The call commits, so the invoice is in
  // the database before the code under test starts.
  std::int64_t rechnung(const std::string& typ, const std::string& datum, const std::string& faellig,
                        std::int64_t brutto, const std::string& partei = "Kunde GmbH", const std::string& nummer = "R-1") {
    const auto id = f.beleg(typ, datum, brutto, 0, partei);
    conn.execute("UPDATE extractions SET payment_due_date = ?, customer = ?, invoice_number = ? WHERE document_id = ?",
                 {faellig, partei, nummer, id});
    conn.commit();
    return id;
  }
  std::string grund(std::int64_t id) {
    // Packs two columns into one string: the stored reason, then 1 if a resting date is set.
    // "stichtag/1" rests because of the cut-off day, "wach/0" has a reason but does not rest, "/0"
    // has neither.
    return conn.scalar("SELECT COALESCE(ruhend_grund, '') || '/' || (ruhend_seit IS NOT NULL) FROM extractions "
                       "WHERE document_id = ?",
                       {id})
        .as_text();
  }
  // The commits `arbeit` makes: each is a new data state that kept page
  // answers are read again for, so a pass over the stock commits once.
  template <class F>
  int commits(F&& arbeit) {
    int n = 0;
    // SQLite calls the hook for each commit and turns the commit into a rollback if it returns
    // nonzero. The comma expression therefore counts first and then returns 0.
    sqlite3_commit_hook(
        conn.handle(), [](void* z) { return ++*static_cast<int*>(z), 0; }, &n);
    arbeit();
    // The hook holds a pointer to the local n, while the connection outlives this call. It has to
    // be removed before n goes out of scope.
    sqlite3_commit_hook(conn.handle(), nullptr, nullptr);
    return n;
  }
  // A document without a row in forderungen has no dunning level yet and reads as 0.
  std::int64_t mahnstufe(std::int64_t id) {
    return conn.scalar("SELECT COALESCE((SELECT mahnstufe FROM forderungen WHERE document_id = ?), 0)", {id}).as_int();
  }
  test::Finanzdaten f{conn};
  config::Settings s;
};

TEST_F(ZahlungslaufTest, RestCarePutsOldUnpaidInvoicesToRestAndNeverTouchesAPersonsDecision) {
  // Falls under the cut-off day but is still too young for the month limit. That difference makes
  // it the one invoice that wakes when the cut-off day is cleared further down.
  const auto vor_stichtag = rechnung("OUTGOING_INVOICE", "2024-06-10", "2024-07-10", 11900);
  const auto gar_alt = rechnung("OUTGOING_INVOICE", "2023-12-01", "2024-01-01", 5000);
  const auto geweckt = rechnung("INCOMING_INVOICE", "2024-11-01", "2024-12-01", 3000, "Stadtwerke");
  // The reason 'wach' records that someone woke the invoice. It is due before the cut-off day like
  // the others, yet the pass must leave it awake.
  conn.execute("UPDATE extractions SET ruhend_grund = 'wach' WHERE document_id = ?", {geweckt});
  // A partial payment keeps an old invoice awake: 5000 of 20000 cents are paid, so 15000 stay in
  // the open total below.
  const auto angezahlt = rechnung("OUTGOING_INVOICE", "2024-09-01", "2024-10-01", 20000);
  const auto konto = f.konto("DE89370400440532013000");
  f.anteil(f.buchung(konto, "2024-10-05", 5000), angezahlt, 5000);
  const auto neu = rechnung("OUTGOING_INVOICE", "2025-06-01", "2025-07-01", 8000);
  // Ends the setup before the commit hook is installed, so the commit counted below belongs to the
  // pass itself.
  conn.commit();

  s.zahlungen.set_stichtag("2025-01-01");
  const auto heute = tag("2026-03-01");
  // Two invoices change but one commit is made. The repeated pass below finds nothing to change
  // and must not commit at all, since even an empty commit would count as a new data state.
  EXPECT_EQ(commits([&] { EXPECT_EQ(ruhe_pflegen(conn, s, heute), (util::Json{{"schlafen", 2}, {"wecken", 0}})); }), 1);
  EXPECT_EQ(grund(vor_stichtag), "stichtag/1");
  EXPECT_EQ(grund(gar_alt), "stichtag/1");
  EXPECT_EQ(grund(geweckt), "wach/0");
  EXPECT_EQ(grund(angezahlt), "/0");
  EXPECT_EQ(grund(neu), "/0");
  EXPECT_EQ(commits([&] { EXPECT_EQ(ruhe_pflegen(conn, s, heute), (util::Json{{"schlafen", 0}, {"wecken", 0}})); }), 0);

  // Resting items are counted, not summed; counted in on request.
  auto u = uebersicht(conn, s, heute);
  EXPECT_EQ(u["ruhende"], 2);
  EXPECT_EQ(u["forderungen"], 2);
  EXPECT_EQ(u["forderungen_offen"], 15000 + 8000);
  EXPECT_EQ(u["verbindlichkeiten"], 1);
  // The last argument counts the resting items in: two awake claims plus two resting ones give 4.
  EXPECT_EQ(uebersicht(conn, s, heute, true)["forderungen"], 4);

  // Without the cut-off day only the month rule holds: the one it does not
  // hold wakes, one now older than the limit rests, a rest keeps its reason.
  s.zahlungen.set_stichtag("");
  // Created after the cut-off day was cleared, so its rest can come from the month rule alone and
  // must carry the reason 'frist'.
  const auto frist = rechnung("OUTGOING_INVOICE", "2023-10-01", "2023-11-01", 4000);
  EXPECT_EQ(ruhe_pflegen(conn, s, heute), (util::Json{{"schlafen", 1}, {"wecken", 1}}));
  EXPECT_EQ(grund(vor_stichtag), "/0");
  EXPECT_EQ(grund(frist), "frist/1");
  EXPECT_EQ(grund(gar_alt), "stichtag/1");
}

// The daily run works only when something it reads changed since it last
// ran, or a new day began; what it wrote itself is no change, so a restart
// on the same day with nothing changed does nothing.
TEST_F(ZahlungslaufTest, DailyRunWorksOnlyWhenItsInputsOrTheDayChanged) {
  // The stamp of the last run is kept as a file in the data directory. Pointing it at the test's
  // own directory lets a later step delete that file.
  s.data_dir = dir.path();
  s.zahlungen.set_stichtag("2025-01-01");
  const auto alt = rechnung("OUTGOING_INVOICE", "2024-06-10", "2024-07-10", 11900);
  const auto neu = rechnung("OUTGOING_INVOICE", "2025-06-01", "2025-07-01", 8000, "Zweite KG", "R-2");
  const auto konto = f.konto("DE89370400440532013000");
  conn.commit();
  std::int64_t zahlung = 0;
  int laeufe = 0;
  const char* heute = "2026-03-01";
  // Everything is captured by reference, so a step that changes s or heute takes effect at the
  // next call. The work and the comparison of days use the same heute.
  auto lauf = [&] {
    return wenn_geaendert(
        conn, s,
        [&] {
          ++laeufe;
          return ruhe_pflegen(conn, s, tag(heute));
        },
        tag(heute));
  };
  struct Schritt {
    const char* was;
    std::function<void()> vorher;
    bool arbeitet;
  };
  // The steps build on one another and must keep their order. An "again" directly after a working
  // step shows that the run's own writes, such as putting the old invoice to rest, do not set off
  // another run.
  const std::vector<Schritt> schritte = {
      {"the first run", [] {}, true},
      {"a restart, nothing changed", [] {}, false},
      {"a payment booked", [&] {
         zahlung = f.buchung(konto, "2025-07-05", 8000);
         conn.commit();
       }, true},
      {"again", [] {}, false},
      {"the payment matched to the invoice", [&] {
         f.anteil(zahlung, neu, 8000);
         conn.commit();
       }, true},
      {"an extraction changed", [&] {
         conn.execute("UPDATE extractions SET payment_due_date = '2025-07-15' WHERE document_id = ?", {neu});
         conn.commit();
       }, true},
      {"again", [] {}, false},
      {"a setting changed", [&] { s.zahlungen.set_ruhen_nach_monaten(6); }, true},
      {"a new day", [&] { heute = "2026-03-02"; }, true},
      {"again on that day", [] {}, false},
      {"the stamp lost", [&] { std::filesystem::remove(dir / "zahlungslauf.stand"); }, true},
      {"again", [] {}, false},
  };
  for (const auto& sch : schritte) {
    sch.vorher();
    const int vorher = laeufe;
    const auto r = lauf();
    // laeufe keeps adding up over the steps, so the difference tells whether this one call did the
    // work.
    EXPECT_EQ(laeufe - vorher, sch.arbeitet ? 1 : 0) << sch.was;
    if (!sch.arbeitet) {
      EXPECT_EQ(r, (util::Json{{"unveraendert", true}})) << sch.was;
    }
    // Holds for skipped and for working calls: a transaction left open would carry over into the
    // next step.
    EXPECT_FALSE(conn.in_transaction()) << sch.was;
  }
  // What the first run did stays done.
  EXPECT_EQ(grund(alt), "stichtag/1");
}

// One figure of open invoices for every page: what the payments say, never
// the workflow status a person clicked. The status "Bezahlt" writes its
// payment date as the automatic one, which is no payment; a date typed into
// "Bezahlt am" is. A discount taken and a cancellation lower what is owed.
TEST_F(ZahlungslaufTest, OpenInvoicesAreOneFigureFromThePaymentsAlone) {
  const auto heute = tag("2026-04-30");
  const auto firma = f.konto("DE89370400440532013000");
  struct Fall {
    const char* was;
    std::int64_t brutto;
    const char* zustand;
    std::int64_t offen;
  };
  // Amounts are in cents. The partial payment leaves 23800 - 10000 = 13800 open; the discount case
  // closes because 9800 paid plus 200 discount make 10000. The cancelled invoice reads as
  // "bezahlt" although no payment was booked.
  const Fall faelle[] = {
      {"matched booking", 11900, "bezahlt", 0},
      {"status Bezahlt clicked", 5000, "offen", 5000},
      {"Bezahlt am typed", 8000, "bezahlt", 0},
      {"partial payment", 23800, "teil", 13800},
      {"cash discount taken", 10000, "bezahlt", 0},
      {"cancelled invoice", 6000, "bezahlt", 0},
  };
  std::vector<std::int64_t> ids;
  int n = 0;
  for (const auto& fall : faelle) {
    const auto id = rechnung("OUTGOING_INVOICE", "2026-03-01", "2026-03-15", fall.brutto, "Kunde GmbH",
                             "R-" + std::to_string(++n));
    // The label also selects the setup of its case below. Changing a label in the table without
    // changing the comparison here drops that setup without a compile error.
    const std::string was = fall.was;
    if (was == "matched booking") f.anteil(f.buchung(firma, "2026-03-10", 11900), id, 11900);
    if (was == "status Bezahlt clicked") {
      conn.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {id});
      // The note is what separates this entry from a typed date: the same helper called without
      // it, two lines on, counts as payment in full.
      f.hand_bezahlt(id, "2026-04-01", "automatisch beim Status „Bezahlt“ gesetzt");
    }
    if (was == "Bezahlt am typed") f.hand_bezahlt(id, "2026-03-20");
    if (was == "partial payment") f.anteil(f.buchung(firma, "2026-03-12", 10000), id, 10000);
    if (was == "cash discount taken") {
      // The rate is in hundredths of a percent: 200 is 2 percent, and 2 percent of 10000 cents is
      // the 200 stored as discount.
      conn.execute("INSERT INTO skonto (document_id, satz_hundertstel, status, skonto_cents) VALUES (?, 200, "
                   "'gezogen', 200)",
                   {id});
      f.anteil(f.buchung(firma, "2026-03-08", 9800), id, 9800);
    }
    if (was == "cancelled invoice")
      conn.execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id) VALUES ('k-storno', "
                   "'rechnung', 'storniert', 'N-1', ?)",
                   {id});
    conn.commit();
    ids.push_back(id);
  }
  std::int64_t anzahl = 0, summe = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto p = zahlungen::posten(conn, s, ids[i], heute);
    ASSERT_TRUE(p) << faelle[i].was;
    EXPECT_EQ(p->zustand(), faelle[i].zustand) << faelle[i].was;
    EXPECT_EQ(p->offen().to_cents(), faelle[i].offen) << faelle[i].was;
    // The expected totals come from the table alone: two open invoices, 5000 + 13800 = 18800
    // cents.
    if (faelle[i].offen > 0) ++anzahl, summe += faelle[i].offen;
  }
  const auto offen = offene_rechnungen(conn, s, heute);
  EXPECT_EQ(offen.anzahl, anzahl);
  EXPECT_EQ(offen.offen_eur, summe);
  EXPECT_EQ(offen.waehrungen, (std::map<std::string, std::int64_t>{{"EUR", summe}}));
  // The payment overview's rows are the same items.
  const auto u = uebersicht(conn, s, heute);
  ASSERT_EQ(u["aus"].size(), 2u);
  EXPECT_EQ(u["aus"][0]["offen"], 5000);
  EXPECT_EQ(u["aus"][1]["offen"], 13800);

  // A liability and a dollar claim count beside it, each in its currency;
  // a dormant one is left out.
  rechnung("INCOMING_INVOICE", "2026-03-01", "2026-03-31", 4200, "Stadtwerke", "S-1");
  const auto dollar = rechnung("OUTGOING_INVOICE", "2026-03-01", "2026-03-31", 9900, "US Inc", "U-1");
  conn.execute("UPDATE extractions SET currency = 'USD' WHERE document_id = ?", {dollar});
  zahlungen::ruhen_lassen(conn, rechnung("OUTGOING_INVOICE", "2024-01-01", "2024-01-31", 7000, "Alt", "A-1"));
  conn.commit();
  const auto alle = offene_rechnungen(conn, s, heute);
  // The dollar claim raises the count but not the euro sum: 4 invoices, 18800 + 4200 = 23000 cents
  // in EUR and 9900 under USD. The resting 7000 appear in neither.
  EXPECT_EQ(alle.anzahl, anzahl + 2);
  EXPECT_EQ(alle.offen_eur, summe + 4200);
  EXPECT_EQ(alle.waehrungen, (std::map<std::string, std::int64_t>{{"EUR", summe + 4200}, {"USD", 9900}}));
}

TEST_F(ZahlungslaufTest, DailyCheckRaisesLevelsOnlyAsFarAsCheckedCompanyStatementsReach) {
  const auto forderung = rechnung("OUTGOING_INVOICE", "2026-01-01", "2026-01-15", 11900);
  const auto schuld = rechnung("INCOMING_INVOICE", "2026-01-01", "2026-01-15", 5000, "Stadtwerke", "S-9");
  const auto zuviel = rechnung("OUTGOING_INVOICE", "2026-01-05", "2026-01-20", 10000, "Zahler AG", "R-2");
  const auto firma = f.konto("DE89370400440532013000");
  const auto privat = f.konto("DE02120300000000202051", "PRIVAT");
  // 12000 received on an invoice of 10000 leaves 2000 cents to pay back, the credit event expected
  // below.
  f.anteil(f.buchung(firma, "2026-02-01", 12000), zuviel, 12000);
  conn.commit();
  const auto heute = tag("2026-02-24");  // 40 days past the due day

  auto zaehlt = [](std::int64_t e, std::int64_t a, std::int64_t v, std::int64_t fe, std::int64_t g) {
    return util::Json{{"erinnerung", e}, {"ausbleiben", a},  {"verzug", v},
                      {"faellig_eingang", fe}, {"guthaben", g}, {"verjaehrung", 0}};
  };
  // No company statement: the absence of a payment proves nothing.
  f.auszug(privat, "2025-12-01", "2026-03-31");
  conn.commit();
  EXPECT_EQ(taeglich(conn, s, heute), zaehlt(0, 0, 0, 0, 1));
  EXPECT_FALSE(nachgesehen_bis(conn, *zahlungen::posten(conn, s, forderung, heute)));
  EXPECT_EQ(mahnstufe(forderung), 0);

  // Checked until 10 days after the due day: only the first level.
  f.auszug(firma, "2026-01-01", "2026-01-25");
  conn.commit();
  EXPECT_EQ(zahlungen::iso(*nachgesehen_bis(conn, *zahlungen::posten(conn, s, forderung, heute))), "2026-01-25");
  // The level follows the days covered by the statement, here 10, although today is 40 days past
  // the due day. The credit count falls to 0 because that event was already recorded in the run
  // before.
  EXPECT_EQ(taeglich(conn, s, heute), zaehlt(1, 0, 0, 0, 0));
  EXPECT_EQ(mahnstufe(forderung), 1);
  EXPECT_EQ(conn.scalar("SELECT text FROM ereignisse WHERE schluessel = ?", {"erinnerung|" + std::to_string(forderung)})
                .as_text(),
            "Kunde GmbH R-1: seit 40 Tagen fällig, 119,00 € offen. Ein Erinnerungsentwurf liegt bereit.");

  // A touching statement carries the check to 35 days: the next levels, each once.
  f.auszug(firma, "2026-01-26", "2026-02-19");
  conn.commit();
  // One run may climb several levels: from 1 to 3, counting the missing payment and the default
  // separately. The unpaid incoming invoice is reported in the same run, and all of it lands in
  // one commit.
  EXPECT_EQ(commits([&] { EXPECT_EQ(taeglich(conn, s, heute), zaehlt(0, 1, 1, 1, 0)); }), 1);
  EXPECT_EQ(mahnstufe(forderung), 3);
  EXPECT_EQ(taeglich(conn, s, heute), zaehlt(0, 0, 0, 0, 0));
  EXPECT_EQ(conn.scalar("SELECT text FROM ereignisse WHERE art = 'faellig_eingang'").as_text(),
            "Stadtwerke S-9: seit 40 Tagen fällig und laut Kontoauszug nicht bezahlt, 50,00 €.");
  EXPECT_EQ(conn.scalar("SELECT document_id FROM ereignisse WHERE art = 'faellig_eingang'").as_int(), schuld);
  EXPECT_EQ(conn.scalar("SELECT text FROM ereignisse WHERE art = 'guthaben'").as_text(),
            "Zahler AG R-2: 20,00 € zu viel erhalten, an den Kunden auszuzahlen.");

  // The coverage of a day wants 90 days ahead in one range.
  EXPECT_FALSE(abdeckung(conn, "2026-01-10")["abgedeckt"].get<bool>());
  EXPECT_TRUE(abdeckung(conn, "2025-12-20")["abgedeckt"].get<bool>());
  EXPECT_EQ(abdeckung(conn, std::nullopt)["konten"].size(), 2u);
}

TEST_F(ZahlungslaufTest, LimitationIsAnnouncedFromNinetyTwoDaysBeforeOnce) {
  rechnung("OUTGOING_INVOICE", "2026-05-04", "2026-05-18", 11900);
  // The claim from 2026 lapses at the end of 2029. From 2029-09-30 to 2029-12-31 are 31 + 30 + 31
  // = 92 days, so the 29th is one day too early. The run a month later finds the event already
  // recorded and adds nothing.
  EXPECT_EQ(taeglich(conn, s, tag("2029-09-29"))["verjaehrung"], 0);
  EXPECT_EQ(taeglich(conn, s, tag("2029-09-30"))["verjaehrung"], 1);
  EXPECT_EQ(taeglich(conn, s, tag("2029-10-30"))["verjaehrung"], 0);
  EXPECT_EQ(conn.scalar("SELECT text FROM ereignisse WHERE art = 'verjaehrung'").as_text(),
            "Kunde GmbH R-1: die Forderung verjährt nach § 195 BGB zum 31.12.2029, 119,00 € offen.");
}

}  // namespace
}  // namespace fendrel::zahlungslauf
