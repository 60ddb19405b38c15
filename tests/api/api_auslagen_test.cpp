// The expenses page on a live server: filters, refunds by suggestion and by
// hand, refused input with its sentence, and the expense statement download.
#include <gtest/gtest.h>

#include "fendrel/finance/auslagen.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/finanzdaten.hpp"
#include "api/finanz_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using web::testing::PlanServer;
using util::Json;

// Every test gets the same stock: Zora paid 3000, 5000 and 8000 cents and is to get them back,
// bernd paid 700 without a refund, and one outflow of 8000 goes to Zora's private account. It
// matches the third expense alone as well as the first two together.
class ApiAuslagen : public PlanServer {
 public:
  ApiAuslagen() {
    auto c = conn();
    test::Finanzdaten f(c);
    // The lower-case name and the default flag on Zora make the order of persons visible in the
    // page test.
    c.execute("INSERT INTO personen (name, vorgabe) VALUES ('Zora', 1), ('bernd', 0), ('Clara', 0)");
    zora = c.scalar("SELECT id FROM personen WHERE name = 'Zora'").as_int();
    bernd = c.scalar("SELECT id FROM personen WHERE name = 'bernd'").as_int();
    clara = c.scalar("SELECT id FROM personen WHERE name = 'Clara'").as_int();
    firma = f.konto("DE02120300000000202051");
    // The same IBAN is the counterparty of the outflow below, which ties that booking to Zora.
    const auto privat = f.konto("DE89370400440532013000", "PRIVAT");
    c.execute("UPDATE konten SET person_id = ? WHERE id = ?", {zora, privat});
    // The amounts fix the positions the tests rely on: belege[0] is 3000, belege[1] is 5000 and
    // belege[2] is 8000.
    for (auto cents : {3000, 5000, 8000}) {
      const auto doc = f.beleg("RECEIPT", "2026-02-28", cents, 0, "Laden " + std::to_string(cents));
      auslagen::erfassen(c, doc, zora, "2026-03-01", cents, "vorgesehen", privat);
      belege.push_back(doc);
    }
    const auto ohne = f.beleg("RECEIPT", "2026-02-20", 700, 0, "Kiosk");
    auslagen::erfassen(c, ohne, bernd, "2026-02-21", 700, "nicht_vorgesehen");
    buchung = f.buchung(firma, "2026-03-15", -8000, std::nullopt, "DE89370400440532013000");
    // The server reads the database through other connections, which see these rows only after the
    // commit.
    c.commit();
  }
  Json seite(const std::string& query = "") { return Json::parse(get("/auslagen" + query).body); }
  // Keeps the order of the page, so comparing with a list checks the sorting too.
  std::vector<std::int64_t> ids(const Json& s) {
    std::vector<std::int64_t> out;
    for (const auto& a : s["auslagen"]) out.push_back(a["document_id"]);
    return out;
  }
  // Tells whether the outflow is still offered for distribution, that is, whether the page lists
  // it among its bookings.
  bool frei(const Json& s) {
    for (const auto& b : s["buchungen"])
      if (b["id"] == buchung) return true;
    return false;
  }
  std::int64_t zora = 0, bernd = 0, clara = 0, firma = 0, buchung = 0;
  std::vector<std::int64_t> belege;
};

TEST_F(ApiAuslagen, PageFiltersAndPersons) {
  auto s = seite();
  EXPECT_EQ(s["auslagen"].size(), 4u);
  // 3000 + 5000 + 8000. The 700 of bernd are listed as an expense but are not owed.
  EXPECT_EQ(s["noch_zu_erstatten"]["gesamt_cents"], 16000);
  std::vector<std::string> namen;
  for (const auto& p : s["personen"]) namen.push_back(p["name"]);
  // The default person comes first. After that a capital C sorts before a small b.
  EXPECT_EQ(namen, (std::vector<std::string>{"Zora", "Clara", "bernd"}));
  EXPECT_EQ(s["personen"][0]["konten"].size(), 1u);
  EXPECT_EQ(s["status"]["keine_erstattung"], "Keine Erstattung vorgesehen");
  EXPECT_TRUE(frei(s));
  // There is one suggestion for the one booking, although two combinations of expenses reach 8000.
  ASSERT_EQ(s["vorschlaege"].size(), 1u);

  // Filters narrow the list, never what is still owed.
  auto offen = seite("?status=noch_offen");
  EXPECT_EQ(ids(offen), belege);
  EXPECT_EQ(offen["noch_zu_erstatten"]["gesamt_cents"], 16000);
  EXPECT_EQ(seite("?person=" + std::to_string(bernd))["auslagen"].size(), 1u);
  // The filter goes by the day of payment: the three receipts are dated 2026-02-28 but were paid
  // on 2026-03-01.
  EXPECT_EQ(seite("?von=2026-03-01&bis=2026-03-01")["auslagen"].size(), 3u);
  // Only bernd's expense, paid on 2026-02-21, lies before the end of February.
  EXPECT_EQ(seite("?bis=2026-02-28")["auslagen"].size(), 1u);
}

TEST_F(ApiAuslagen, RefundsBySuggestionAndByHand) {
  auto a = post("/auslagen/vorschlag/bestaetigen", Json{{"buchung_id", buchung}, {"belege", {belege[2]}}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  auto s = Json::parse(a.body);
  EXPECT_EQ(s["meldung"], "Erstattung zugeordnet.");
  EXPECT_FALSE(frei(s));  // wholly distributed
  // 16000 less the 8000 just refunded.
  EXPECT_EQ(s["noch_zu_erstatten"]["gesamt_cents"], 8000);
  ASSERT_EQ(s["anteile"].size(), 1u);

  s = Json::parse(post("/auslagen/erstattung/" + s["anteile"][0]["id"].dump() + "/entfernen", "{}").body);
  EXPECT_EQ(s["meldung"], "Zuordnung entfernt. Die Buchung ist wieder frei.");
  EXPECT_TRUE(frei(s));

  // An amount may come as text, and an entry that is no object is skipped. The two left over, 3000
  // + 5000, use up the booking exactly.
  const Json anteile = Json::array({Json{{"document_id", belege[0]}, {"betrag_cents", "3000"}}, Json("kein Objekt"),
                                    Json{{"document_id", belege[1]}, {"betrag_cents", 5000}}});
  s = Json::parse(post("/auslagen/erstattung", Json{{"buchung_id", buchung}, {"anteile", anteile}}.dump()).body);
  EXPECT_EQ(s["meldung"], "Erstattung zugeordnet.");
  EXPECT_EQ(ids(seite("?status=erstattet")), (std::vector<std::int64_t>{belege[0], belege[1]}));

  // A rejection is also accepted while the booking is already distributed by hand.
  s = Json::parse(post("/auslagen/vorschlag/ablehnen", Json{{"buchung_id", buchung}, {"belege", {belege[2]}}}.dump()).body);
  EXPECT_EQ(s["meldung"], "Vorschlag abgelehnt.");
}

TEST_F(ApiAuslagen, RefusedInputAnswersWithItsSentence) {
  struct Fall {
    const char* pfad;
    Json body;
    long status;
    const char* satz;
  };
  // The cases break the shape of the request one at a time. In the first one for
  // /auslagen/erstattung, anteile is an object instead of a list and counts as nothing chosen.
  const std::vector<Fall> faelle = {
      {"/auslagen/vorschlag/weg", Json::object(), 404, "Unbekannte Aktion."},
      {"/auslagen/erstattung", {{"buchung_id", 1}, {"anteile", {{"document_id", 1}}}}, 422,
       "Bitte wählen Sie mindestens eine Auslage."},
      {"/auslagen/erstattung", {{"buchung_id", 1}, {"anteile", Json::array({{{"document_id", 1}}})}}, 422,
       "Die Angabe Betrag fehlt."},
      {"/auslagen/erstattung", {{"anteile", Json::array({{{"document_id", 1}, {"betrag_cents", 5}}})}}, 422,
       "Die Angabe Buchung fehlt."},
      {"/auslagen/vorschlag/bestaetigen", {{"buchung_id", 1}, {"belege", Json::array()}}, 422,
       "Bitte wählen Sie eine Möglichkeit."},
      {"/auslagen/vorschlag/bestaetigen", {{"buchung_id", 1}, {"belege", {"x"}}}, 422, "Die Angabe Beleg fehlt."},
  };
  for (const auto& f : faelle) {
    auto a = post(f.pfad, f.body.dump());
    EXPECT_EQ(a.status, f.status) << f.pfad << " " << f.body;
    EXPECT_EQ(Json::parse(a.body)["detail"], f.satz) << f.pfad << " " << f.body;
  }
  // An offer that no longer fits is refused by the expense rules themselves.
  auto a = post("/auslagen/vorschlag/bestaetigen", Json{{"buchung_id", buchung}, {"belege", {belege[0]}}}.dump());
  // The request is well formed, but 3000 does not match the outflow of 8000. The next check makes
  // sure that no share was stored on the way.
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(seite()["anteile"], Json::array());
}

TEST_F(ApiAuslagen, StatementDownloadForAPersonEvenWithoutExpenses) {
  EXPECT_EQ(get("/auslagen/abrechnung?person=999").status, 404);
  EXPECT_EQ(Json::parse(get("/auslagen/abrechnung?person=999").body)["detail"], "Diese Person gibt es nicht.");
  EXPECT_EQ(get("/auslagen/abrechnung").status, 422);
  // Zora has open expenses and clara has none at all; both get a PDF.
  for (auto person : {zora, clara}) {
    auto a = get("/auslagen/abrechnung?person=" + std::to_string(person) + "&offen=1");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/pdf");
    EXPECT_EQ(a.header("content-disposition"),
              "attachment; filename=\"auslagenabrechnung-" + util::heute_iso() + ".pdf\"; filename*=UTF-8''auslagenabrechnung-" +
                util::heute_iso() + ".pdf");
    // A PDF file begins with these five characters, so an error page under the right content type
    // would be noticed.
    EXPECT_EQ(a.body.substr(0, 5), "%PDF-");
  }
}

}  // namespace
}  // namespace fendrel::api
