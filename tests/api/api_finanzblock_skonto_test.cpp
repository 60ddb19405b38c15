// The discount actions of the document page and the bank-change confirmation,
// against a live server.
#include <gtest/gtest.h>

#include "finanz_server.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using util::Json;

// Each test gets its own fixture object from GoogleTest, so the constructor files a fresh invoice
// per test and the tests share no discount state through `id`. The actions under `pfad` answer
// with the document's new state, which the tests compare field by field.
class SkontoRouten : public web::testing::PlanServer {
 protected:
  SkontoRouten() {
    auto c = conn();
    test::Finanzdaten f(c);
    // Amounts are in cents: 11900 gross contains 1900 tax, which is 19 percent on 10000 net.
    id = f.beleg("INCOMING_INVOICE", "2026-03-25", 11900, 1900, "Muster GmbH");
    c.execute("UPDATE extractions SET vat_rate = '19' WHERE document_id = ?", {id});
    konto = f.konto("DE89370400440532013000");
    // The rows must be committed before the first request, since another database connection
    // cannot see uncommitted data.
    c.commit();
    pfad = "/belege/" + std::to_string(id);
  }
  // A wrong status is recorded but does not end the test, because GoogleTest's ASSERT macros
  // cannot be used in a function that returns a value. The body is parsed for error replies too,
  // so these must also be JSON.
  Json post_json(const std::string& p, const Json& body, int status = 200) {
    auto a = post(p, body.dump());
    EXPECT_EQ(a.status, status) << p << " " << a.body;
    return Json::parse(a.body);
  }
  std::int64_t id = 0, konto = 0;
  std::string pfad;
};

TEST_F(SkontoRouten, AgreementByHandIsCheckedAndWins) {
  struct Fall {
    Json body;
    const char* fehler;
  };
  // Zero, a rate above the limit and text that is no number share one message. The last case has a
  // valid rate, so only the deadline is left to complain about.
  const Fall falsch[] = {
      {{{"satz", "0"}, {"frist_tage", 10}}, "Der Skontosatz muss über 0 und höchstens 20 Prozent sein."},
      {{{"satz", "25"}, {"frist_tage", 10}}, "Der Skontosatz muss über 0 und höchstens 20 Prozent sein."},
      {{{"satz", "abc"}, {"frist_tage", 10}}, "Der Skontosatz muss über 0 und höchstens 20 Prozent sein."},
      {{{"satz", "2"}, {"frist_tage", "zehn"}}, "Die Skontofrist fehlt: Tage oder ein Datum."},
  };
  for (const auto& f : falsch) EXPECT_EQ(post_json(pfad + "/skonto", f.body, 422)["detail"], f.fehler);

  // 20 is the highest rate still accepted. The unknown `bezug` does not fail the request; it just
  // leaves `bezug_beleg` null.
  auto j = post_json(pfad + "/skonto", {{"satz", "20"},
                                         {"frist_tage", 10},
                                         {"frist_datum", "15.04.2026"},
                                         {"bezug", "unbekannt"},
                                         {"lieferant_merken", true}});
  EXPECT_EQ(j["meldung"], "Vereinbarung gespeichert.");
  const auto& l = j["skonto"]["lage"];
  EXPECT_EQ(l["satz"], "20");
  EXPECT_TRUE(l["frist_tage"].is_null());  // a date wins over days
  EXPECT_EQ(l["frist_datum"], "2026-04-15");
  EXPECT_EQ(l["quelle"], "hand");
  EXPECT_TRUE(l["bezug_beleg"].is_null());
  // One entry, although four rejected requests came before: those left no trace in the log.
  EXPECT_EQ(l["protokoll"].size(), 1u);

  // The day count may also arrive as text, and this agreement replaces the earlier one. Two
  // percent of 11900 is 238, leaving 11662 to pay. Ten days from 25 March end on Saturday 4 April,
  // yet the transfer date expected is Tuesday 31 March.
  j = post_json(pfad + "/skonto", {{"satz", "2"}, {"frist_tage", "10"}, {"bezug", "rechnung"}});
  EXPECT_EQ(j["skonto"]["lage"]["ergebnis"]["zahlbetrag"], 11662);
  EXPECT_EQ(j["skonto"]["lage"]["frist"]["ueberweisen_bis"], "2026-03-31");
  EXPECT_EQ(j["skonto"]["lage"]["ust_spalte"], "Vorsteuer-Korrektur");
}

TEST_F(SkontoRouten, PaymentResetNoDiscountAndUnknownActions) {
  post_json(pfad + "/skonto", {{"satz", "2"}, {"frist_tage", 10}});
  auto j = post_json(pfad + "/skonto/zahlung", {{"am", "30.03.2026"}, {"betrag", "116,62"}});
  EXPECT_EQ(j["meldung"], "Zahlung erfasst.");
  EXPECT_EQ(j["skonto"]["lage"]["status"], "gezogen");
  EXPECT_EQ(j["skonto"]["lage"]["kopf"], "Skonto gezogen: 2,38 € am 30.03.2026");
  EXPECT_EQ(j["skonto"]["lage"]["kopf_art"], "gut");

  // Resetting removes the payment but keeps the agreement, so 10 April below still counts as late
  // against the 4 April deadline.
  j = post_json(pfad + "/skonto/zuruecksetzen", Json::object());
  EXPECT_EQ(j["meldung"], "");
  EXPECT_EQ(j["skonto"]["lage"]["status"], "offen");

  // late without a reason: the service's sentence
  EXPECT_EQ(post_json(pfad + "/skonto/zahlung", {{"am", "10.04.2026"}}, 422)["detail"],
            "Die Skontofrist ist verstrichen. Skonto trotzdem zu ziehen ist eine Entscheidung, die einen Grund braucht.");
  // Same late date, but paying without discount needs no reason.
  j = post_json(pfad + "/skonto/zahlung", {{"am", "10.04.2026"}, {"art", "ohne"}});
  EXPECT_EQ(j["skonto"]["lage"]["status"], "verzichtet");

  j = post_json(pfad + "/skonto/keine", Json::object());
  EXPECT_EQ(j["skonto"]["lage"]["status"], "keine");
  EXPECT_EQ(j["skonto"]["hinweis"], "Kein Skonto vereinbart, von Hand festgelegt.");

  EXPECT_EQ(post_json(pfad + "/skonto/abheben", Json::object(), 422)["detail"], "Diese Aktion gibt es nicht: abheben");
  // The action is unknown here too, yet the missing document decides the answer: 404, not 422.
  EXPECT_EQ(post_json("/belege/99999/skonto/abheben", Json::object(), 404)["detail"], "Diesen Beleg gibt es nicht.");
}

TEST_F(SkontoRouten, AReductionDecidedOnAssignmentBecomesADiscount) {
  auto c = conn();
  test::Finanzdaten f(c);
  // Money going out is negative. 11900 less 11400 leaves 500 cents open, and 500 / 11900 gives the
  // 4,2 percent expected below, with no agreement entered beforehand.
  const auto b = f.buchung(konto, "2026-03-30", -11400);
  c.commit();
  auto j = post_json(pfad + "/zahlung/zuordnen", {{"buchung_id", b}, {"entscheidung", "nachlass"}});
  EXPECT_EQ(j["meldung"], "Zahlung zugeordnet, 5,00 € als Nachlass am Beleg.");
  EXPECT_EQ(j["skonto"]["lage"]["status"], "gezogen");
  EXPECT_EQ(j["skonto"]["lage"]["satz"], "4,2");
  EXPECT_EQ(j["zahlung"]["zustand"], "bezahlt");
}

TEST_F(SkontoRouten, ConfirmingTheBankConnectionClearsTheReason) {
  auto c = conn();
  c.execute(
      "UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"iban_geaendert\"]' WHERE id = ?", {id});
  // Stored with spaces on purpose: both the reply and the confirmed entry must hold the IBAN
  // without them.
  c.execute("UPDATE extractions SET iban = 'DE02 1203 0000 0000 2020 51' WHERE document_id = ?", {id});
  c.commit();
  auto vorher = get("/belege/" + std::to_string(id));
  EXPECT_EQ(Json::parse(vorher.body)["bankwechsel"]["neu"], "DE02120300000000202051");
  auto j = post_json(pfad + "/bankverbindung-geprueft", Json::object());
  EXPECT_TRUE(j["bankwechsel"].is_null());
  EXPECT_EQ(c.scalar("SELECT iban FROM iban_bestaetigt WHERE document_id = ?", {id}).as_text(),
            "DE02120300000000202051");
  // The changed IBAN was the only review reason, so confirming it also ends the review status.
  EXPECT_EQ(c.scalar("SELECT status FROM documents WHERE id = ?", {id}).as_text(), "PROCESSED");
  post_json("/belege/99999/bankverbindung-geprueft", Json::object(), 404);
}

}  // namespace
}  // namespace fendrel::api
