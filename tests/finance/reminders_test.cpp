// Payment and warranty deadlines kept in step with a document's data.
#include "fendrel/finance/reminders.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/finance/finanzaufrufe.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::reminders {
namespace {

using db::testing::RepoTest;

// Fixture for tests that change a document's extracted data, run a sync function and then look at
// the stored reminders. It reads the reminders table directly, so dismissed rows and rows of other
// kinds are visible as well.
class FristTest : public RepoTest {
 public:
  // (kind, due date, dismissed) of the document's reminders by due date.
  std::vector<std::tuple<std::string, std::string, bool>> fristen(std::int64_t doc) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    // ISO dates sort correctly as text, and the id settles ties, so expected lists can be compared
    // element by element.
    for (const auto& r : conn.query("SELECT kind, due_date, dismissed_at FROM reminders WHERE document_id = ? "
                                    "ORDER BY due_date, id",
                                    {doc}))
      out.emplace_back(r[0].as_text(), r[1].as_text(), !r[2].is_null());
    return out;
  }
  void setze(std::int64_t doc, const char* spalte, const char* wert) {
    // A column name cannot be a bound parameter, so it is joined into the statement while the
    // value is bound. The reminders stay as they are until a sync function is called.
    conn.execute(std::string("UPDATE extractions SET ") + spalte + " = ? WHERE document_id = ?", {db::Wert(wert), doc});
  }
  config::Settings settings;
};

TEST(PlusMonate, ClampsToTheLastDayOfShortMonths) {
  // The day is kept where the target month has it and otherwise cut to that month's last day:
  // January 31 plus one month gives February 29 in 2024 but 28 in 2023. November 30 plus three
  // months also crosses the year end.
  const std::vector<std::tuple<const char*, int, const char*>> faelle = {
      {"2024-01-31", 1, "2024-02-29"}, {"2023-01-31", 1, "2023-02-28"}, {"2024-02-29", 24, "2026-02-28"},
      {"2025-03-15", 24, "2027-03-15"}, {"2025-08-31", 1, "2025-09-30"}, {"2025-11-30", 3, "2026-02-28"}};
  for (const auto& [von, monate, bis] : faelle)
    EXPECT_EQ(models::iso_date(plus_monate(*models::parse_iso_date(von), monate)), bis) << von << " + " << monate;
}

TEST_F(FristTest, PaymentReminderFollowsDueAndPaymentDate) {
  auto e = extraktion("Stadtwerke");
  e.payment_due_date = models::parse_iso_date("2024-04-01");
  auto doc = mit_extraktion("a.pdf", e);
  using F = std::vector<std::tuple<std::string, std::string, bool>>;

  // The result reports whether anything changed: creating, moving and removing a reminder all give
  // true here, and a repeat without new data gives false.
  EXPECT_TRUE(sync_from_extraction(conn, doc));
  EXPECT_FALSE(sync_from_extraction(conn, doc));  // idempotent
  EXPECT_EQ(fristen(doc), (F{{"payment", "2024-04-01", false}}));

  // A moved due date moves the reminder and keeps a dismissal.
  conn.execute("UPDATE reminders SET dismissed_at = '2024-03-10 10:00:00' WHERE document_id = ?", {doc});
  setze(doc, "payment_due_date", "2024-04-15");
  EXPECT_TRUE(sync_from_extraction(conn, doc));
  EXPECT_EQ(fristen(doc), (F{{"payment", "2024-04-15", true}}));

  // Stray payment reminders of other dates go; other kinds stay.
  conn.execute("INSERT INTO reminders (document_id, due_date, kind) VALUES (?, '2024-05-01', 'payment')", {doc});
  // Same document and same date as the stray row, differing in kind alone, so its survival shows
  // that the cleanup goes by kind.
  conn.execute("INSERT INTO reminders (document_id, due_date, kind) VALUES (?, '2024-05-01', 'manual')", {doc});
  EXPECT_TRUE(sync_from_extraction(conn, doc));
  EXPECT_EQ(fristen(doc), (F{{"payment", "2024-04-15", true}, {"manual", "2024-05-01", false}}));

  // Paid: no payment deadline any more.
  setze(doc, "payment_date", "2024-04-02");
  // Setting a payment date removes the payment reminder even though it had been dismissed, and the
  // manual one is left.
  EXPECT_TRUE(sync_from_extraction(conn, doc));
  EXPECT_FALSE(sync_from_extraction(conn, doc));
  EXPECT_EQ(fristen(doc), (F{{"manual", "2024-05-01", false}}));

  // No extraction at all gives none and fails nothing.
  auto leer = beleg("leer.pdf");
  EXPECT_FALSE(sync_from_extraction(conn, leer));
  // The road's call reaches the same function.
  setze(doc, "payment_date", nullptr);
  // With the payment date taken back, the due date of 2024-04-15 is still in the extraction, so
  // the reminder is created again and the call returns true.
  EXPECT_TRUE(finanzaufrufe::reminders::sync_from_extraction(conn, doc));
  conn.commit();
}

TEST_F(FristTest, WarrantyOnlyForReceiptsAndIncomingInvoicesWithDate) {
  struct Fall {
    models::DocumentType typ;
    const char* datum;
    std::optional<std::string> frist;
  };
  // The settings are left at their defaults, which here means 24 months: 2025-01-31 leads to
  // 2027-01-31, and 2024-02-29 is cut to 2026-02-28 because 2026 has no leap day. Outgoing
  // invoices and expenses get no warranty even with a valid date.
  const std::vector<Fall> faelle = {
      {models::DocumentType::RECEIPT, "2025-01-31", "2027-01-31"},
      {models::DocumentType::INCOMING_INVOICE, "2024-02-29", "2026-02-28"},
      {models::DocumentType::OUTGOING_INVOICE, "2025-01-31", std::nullopt},
      {models::DocumentType::EXPENSE, "2025-01-31", std::nullopt},
      {models::DocumentType::RECEIPT, "", std::nullopt},
  };
  int n = 0;
  for (const auto& f : faelle) {
    auto e = extraktion("Laden", f.datum);
    e.document_type = f.typ;
    auto doc = mit_extraktion("g" + std::to_string(n++) + ".pdf", e);
    // The first call returns true exactly when it creates a deadline; the second finds it in
    // place, or still has nothing to create, and returns false.
    EXPECT_EQ(sync_garantie(conn, settings, doc), f.frist.has_value()) << f.datum;
    EXPECT_FALSE(sync_garantie(conn, settings, doc));
    auto liste = fristen(doc);
    if (f.frist) {
      // Asserting the size first ends the test before element 0 of an empty list could be read.
      ASSERT_EQ(liste.size(), 1u);
      EXPECT_EQ(std::get<1>(liste[0]), *f.frist);
      EXPECT_EQ(std::get<0>(liste[0]), "garantie");
    } else {
      EXPECT_TRUE(liste.empty());
    }
  }
  EXPECT_FALSE(conn.in_transaction());  // its own transaction
}

TEST_F(FristTest, WarrantyFollowsDateAndSettingButNotAFixedDeadline) {
  auto e = extraktion("Elektro", "2025-06-10");
  e.document_type = models::DocumentType::RECEIPT;
  auto doc = mit_extraktion("a.pdf", e);
  settings.profil.set_garantie_monate(36);
  EXPECT_TRUE(sync_garantie(conn, settings, doc));
  EXPECT_EQ(std::get<1>(fristen(doc).at(0)), "2028-06-10");
  // A changed date moves it (no new one is created); a period below one month counts as one.
  setze(doc, "document_date", "2025-07-01");
  settings.profil.set_garantie_monate(0);
  // Unlike sync_from_extraction, this returns false although the row moves, because true stands
  // for a newly created warranty. The new date is 2025-07-01 plus one month.
  EXPECT_FALSE(sync_garantie(conn, settings, doc));
  EXPECT_EQ(fristen(doc).size(), 1u);
  EXPECT_EQ(std::get<1>(fristen(doc).at(0)), "2025-08-01");

  // A deadline a person fixed stays, whatever the data says.
  conn.execute("UPDATE reminders SET due_date = '2030-01-01', fest = 1 WHERE document_id = ?", {doc});
  conn.commit();
  setze(doc, "document_date", "2025-09-01");
  // Without the fixed mark the new document date would move the deadline to 2025-10-01; with it
  // the row keeps 2030-01-01.
  EXPECT_FALSE(sync_garantie(conn, settings, doc));
  EXPECT_EQ(std::get<1>(fristen(doc).at(0)), "2030-01-01");
  setze(doc, "document_type", "OTHER");
  // The type no longer qualifies for a warranty, but the fixed row must survive that too. What
  // counts is the row left in the table, so the return value is not checked.
  sync_garantie(conn, settings, doc);
  EXPECT_EQ(fristen(doc).size(), 1u);

  // Without the fixed one, a document that no longer qualifies loses its warranty.
  conn.execute("UPDATE reminders SET fest = 0 WHERE document_id = ?", {doc});
  // Removing the row also returns false, so a caller cannot tell from the result that a warranty
  // was deleted.
  EXPECT_FALSE(finanzaufrufe::reminders::sync_garantie(conn, settings, doc));
  EXPECT_TRUE(fristen(doc).empty());
}

}  // namespace
}  // namespace fendrel::reminders

namespace fendrel::reminders {
namespace {

TEST(DueItemLabel, WordsAndPluralsByKindAndDaysLeft) {
  struct Fall {
    const char* kind;
    std::int64_t tage;
    const char* label;
  };
  // Warranties have their own wording, while the other kinds listed share the due and overdue
  // phrases. The rows sit around the switches: 1 and 2 for tomorrow against a day count, 0 for
  // today, -1 and -12 for singular and plural.
  for (const Fall& f : std::vector<Fall>{{"payment", 3, "in 3 Tagen fällig"},
                                         {"payment", 2, "in 2 Tagen fällig"},
                                         {"manual", 1, "morgen fällig"},
                                         {"skonto", 0, "heute fällig"},
                                         {"payment", -1, "1 Tag überfällig"},
                                         {"payment", -12, "12 Tage überfällig"},
                                         {"garantie", 1, "Garantie endet in 1 Tag"},
                                         {"garantie", 30, "Garantie endet in 30 Tagen"},
                                         {"garantie", 0, "Garantie endet heute"},
                                         {"garantie", -1, "Garantie seit 1 Tag abgelaufen"},
                                         {"garantie", -400, "Garantie seit 400 Tagen abgelaufen"}}) {
    DueItem d;
    d.kind = f.kind;
    d.days_left = f.tage;
    EXPECT_EQ(d.label(), f.label) << f.kind << " " << f.tage;
    // A deadline due today is not overdue yet; that starts at -1.
    EXPECT_EQ(d.overdue(), f.tage < 0);
  }
}

TEST_F(FristTest, DueItemsAreOpenDeadlinesByDateWithTheirParty) {
  const std::string heute = util::heute_iso();
  // Dates are built relative to today, since days_left depends on the current day. Counting in
  // sys_days carries correctly over month and year ends.
  auto tag = [&](int n) {
    return models::iso_date(std::chrono::sys_days(*models::parse_iso_date(heute)) + std::chrono::days(n));
  };
  auto bezahlt = mit_extraktion("bezahlt.pdf", extraktion("Laden"));
  auto offen = mit_extraktion("offen.pdf", extraktion(""));
  // With supplier and customer both NULL there is no party to name, which leads to the "unbekannt"
  // expected below.
  conn.execute("UPDATE extractions SET supplier = NULL, customer = NULL, currency = 'USD' WHERE document_id = ?", {offen});
  conn.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {bezahlt});
  conn.commit();
  // The paid document gets two reminders: the payment one is left out of the due items, while the
  // warranty still matters after payment and stays.
  db::upsert_reminder(conn, bezahlt, tag(5), "payment");
  db::upsert_reminder(conn, bezahlt, tag(-2), "garantie");
  db::upsert_reminder(conn, offen, tag(40), "manual", std::string("Anrufen"));
  db::upsert_reminder(conn, offen, tag(0), "payment");

  auto alle = due_items(conn);
  ASSERT_EQ(alle.size(), 3u);  // the paid document keeps only its warranty
  // Order follows the due date, so the offsets -2, 0 and 40 land at indexes 0, 1 and 2.
  EXPECT_EQ(alle[0].kind, "garantie");
  EXPECT_EQ(alle[0].days_left, -2);
  EXPECT_TRUE(alle[0].overdue());
  EXPECT_EQ(alle[0].party, "Laden");
  EXPECT_EQ(alle[1].party, "unbekannt");
  EXPECT_EQ(alle[1].currency, "USD");
  EXPECT_EQ(alle[1].label(), "heute fällig");
  EXPECT_EQ(alle[2].note, "Anrufen");
  // The limit of 30 days drops the item 40 days ahead but keeps the overdue one, so it bounds the
  // future and not the past.
  EXPECT_EQ(due_items(conn, 30).size(), 2u);
  auto j = alle[2].to_json();
  std::vector<std::string> felder;
  for (auto it = j.begin(); it != j.end(); ++it) felder.push_back(it.key());
  // Comparing the keys as a list also fixes their order, so adding, renaming or moving a field in
  // to_json fails here.
  EXPECT_EQ(felder, (std::vector<std::string>{"reminder_id", "document_id", "file_name", "due_date", "days_left", "kind",
                                              "note", "party", "invoice_number", "gross_cents", "currency", "state",
                                              "overdue"}));
}

TEST_F(FristTest, DueItemsNameTheOtherSideOfTheDeal) {
  // Both names are filled on an invoice: the user's own company is the
  // supplier of an outgoing one and must not stand as the party owed.
  const std::vector<std::tuple<const char*, const char*>> faelle = {{"OUTGOING_INVOICE", "Kunde AG"},
                                                                    {"INCOMING_INVOICE", "Eigene GmbH"}};
  for (const auto& [typ, partei] : faelle) {
    auto doc = mit_extraktion(std::string(typ) + ".pdf", extraktion("Eigene GmbH"));
    // Supplier and customer are the same in both rounds and the document type alone differs, so
    // the type must decide which name is shown.
    conn.execute("UPDATE extractions SET document_type = ?, customer = 'Kunde AG' WHERE document_id = ?",
                 {db::Wert(typ), doc});
    conn.commit();
    db::upsert_reminder(conn, doc, util::heute_iso(), "payment");
    // The party check runs inside a condition; without this flag a document missing from the due
    // items would pass unchecked.
    bool gefunden = false;
    for (const auto& d : due_items(conn))
      if (d.document_id == doc) {
        // The second round still sees the first document's reminder in the same database, hence
        // the filter by document id.
        gefunden = true;
        EXPECT_EQ(d.party, partei) << typ;
      }
    EXPECT_TRUE(gefunden) << typ;
  }
}

}  // namespace
}  // namespace fendrel::reminders
