// Payments end to end: three invoices read by the real program through the
// fake model service, a statement that pays two of them (one in two parts),
// and the payment block and its actions on a live server.
#include <gtest/gtest.h>

#include <thread>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/konten.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/web/app.hpp"
#include "api_server.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/http_client.hpp"

namespace fendrel::web {
namespace {

namespace fs = std::filesystem;
using util::Json;

using test_api::Server;

// The figures add up: 1000,00 + 119,00 + 100,00 + 138,00 + 59,50 = 1416,50, so changing an amount
// means changing the closing balance too. The two Beta credits make up the 238,00 of RE-2026-002.
// The Gamma credit names no invoice number and is 0,50 short of 60,00.
const std::string AUSZUG =
    ":20:STARTUMSE\n:25:DE89370400440532013000\n:60F:C260301EUR1000,00\n"
    ":61:2603100310C119,00NTRFNONREF\n:86:166?20SVWZ+Rechnung RE-2026-001?32Alpha Handel\n"
    ":61:2603120312C100,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Teil 1?32Beta Werkstatt\n"
    ":61:2603200320C138,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Rest?32Beta Werkstatt\n"
    ":61:2603250325C59,50NTRFNONREF\n:86:166?20SVWZ+Danke?32Gamma Studio\n"
    ":62F:C260325EUR1416,50\n-\n";

TEST(ApiFinanzblock, StatementPaysTwoInvoicesAndHandDecisionsHold) {
  verdrahtung::einrichten();
  test::cli::Umgebung umgebung;
  test::FakeOllama fake;
  for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
  test::FakeRule k;
  // This rule sets no match of its own beyond the system prompt, so the same classification serves
  // the three invoices.
  k.match_system = "You classify financial documents";
  k.response = R"({"doc_type": "invoice", "direction": "outgoing", "language": "de", "confidence": 0.95})";
  fake.add_rule(k);
  struct Rechnung {
    const char *nummer, *kunde, *netto, *ust, *brutto;
  };
  const Rechnung rechnungen[] = {{"RE-2026-001", "Alpha Handel", "100,00", "19,00", "119,00"},
                                 {"RE-2026-002", "Beta Werkstatt", "200,00", "38,00", "238,00"},
                                 {"RE-2026-003", "Gamma Studio", "50,42", "9,58", "60,00"}};
  for (const auto& r : rechnungen) {
    test::FakeRule e;
    e.match_system = "You extract structured fields";
    // The invoice number picks the prepared answer. It has to be the number printed in the PDF
    // below, or the extraction would not get the fields that belong to that invoice.
    e.match = r.nummer;
    e.response = Json{{"document_date", "01.03.2026"}, {"invoice_number", r.nummer}, {"supplier", "Meine Firma"},
                      {"customer", r.kunde}, {"net_amount", r.netto}, {"vat_amount", r.ust},
                      {"gross_amount", r.brutto}, {"vat_rate", "19%"}, {"currency", "EUR"},
                      {"line_items", Json::array()}}
                     .dump();
    fake.add_rule(e);
  }
  fake.start();
  const auto dd = umgebung.home / "daten";
  test::cli::einrichten(dd, fake.base_url());
  const auto quelle = umgebung.home / "quelle";
  fs::create_directories(quelle);
  for (const auto& r : rechnungen)
    test::cli::beleg(quelle / (std::string(r.nummer) + ".pdf"),
                     {{"Meine Firma", std::string("An ") + r.kunde, std::string("Rechnung Nr. ") + r.nummer,
                       "Datum 01.03.2026", std::string("Netto ") + r.netto + " EUR",
                       std::string("USt 19% ") + r.ust + " EUR", std::string("Gesamt ") + r.brutto + " EUR"}});
  auto lauf = test::cli::fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
  ASSERT_EQ(lauf.returncode, 0) << lauf.stdout_text << lauf.stderr_text;

  Server s(dd);
  const auto settings = config::load_settings(dd);
  // A second connection to the database the server works on. The test uses it to look up ids, to
  // import the statement and to compare rows directly.
  auto conn = db::connect(settings.db_path());
  std::map<std::string, std::int64_t> id;
  for (const auto& r : rechnungen) {
    // The ids are looked up by invoice number, so the test does not depend on the order in which
    // the files were processed.
    id[r.nummer] = conn.scalar("SELECT document_id FROM extractions WHERE invoice_number = ?", {r.nummer}).as_int();
    ASSERT_GT(id[r.nummer], 0) << r.nummer;
    // the user confirms the direction where the program left it open
    s.post_json("/api/belege/" + std::to_string(id[r.nummer]) + "/richtung", {{"wahl", "ausgang"}});
  }

  db::KontoDaten konto;
  // The same IBAN as in the :25: line of the statement, which ties the import to this account.
  konto.iban = "DE89370400440532013000";
  konto.bank = "Bank";
  konto.bezeichnung = "Geschäftskonto";
  db::konto_anlegen(conn, konto);
  // Without the commit the server's own connections would not see the new account.
  conn.commit();
  auto import = kontoauszug::importiere_text(conn, AUSZUG, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             &settings, verdrahtung::auszugsschritte());
  // The four credits of the statement. The rest of the test builds on them, so it stops here if
  // one is absent.
  ASSERT_EQ(import.neu, 4);

  auto a = s.get_json("/api/belege/" + std::to_string(id["RE-2026-001"]));
  auto b = s.get_json("/api/belege/" + std::to_string(id["RE-2026-002"]));
  auto c = s.get_json("/api/belege/" + std::to_string(id["RE-2026-003"]));
  EXPECT_EQ(a["zahlung"]["zustand"], "bezahlt");
  EXPECT_EQ(a["zahlung"]["stand_name"], "Bezahlt");
  EXPECT_EQ(a["konto"]["lage"], "im_kontoauszug_bestaetigt");
  EXPECT_EQ(b["zahlung"]["zustand"], "bezahlt");
  // One share for each credit, 100,00 and 138,00, which together settle the 238,00.
  EXPECT_EQ(b["zahlung"]["anteile"].size(), 2u);
  EXPECT_EQ(b["bearbeitung"]["stand"], "PAID");
  EXPECT_EQ(c["zahlung"]["zustand"], "offen");
  ASSERT_EQ(c["zahlung"]["kandidaten"].size(), 1u);
  // The API gives amounts in cents, so 5950 is 59,50 €.
  EXPECT_EQ(c["zahlung"]["kandidaten"][0]["betrag"], 5950);
  // 0,50 € short is a payment candidate but no statement match: the check
  // names the month still missing a verified statement instead
  EXPECT_EQ(c["konto"]["lage"], "kein_auszug");
  EXPECT_EQ(c["konto"]["luecke"]["monat"], "2026-03");
  EXPECT_EQ(c["konto"]["luecke"]["satz"], "Für 03/2026 fehlt ein geprüfter Firmenauszug.");
  EXPECT_EQ(c["zahlung"]["zeilen"].back(), (Json{{"name", "Offen"}, {"betrag", 6000}, {"summe", true}}));

  // the candidate lies 0,50 € below: the person decides, the answer says what is missing
  const auto buchung_c = c["zahlung"]["kandidaten"][0]["buchung_id"].get<std::int64_t>();
  const std::string pfad_c = "/api/belege/" + std::to_string(id["RE-2026-003"]);
  // Without a decision the request is refused, and the credit stays free for the next call to
  // assign.
  EXPECT_EQ(s.post_json(pfad_c + "/zahlung/zuordnen", {{"buchung_id", buchung_c}}, 422)["detail"],
            "Die Buchung liegt 0,50 € unter der Rechnung. Bitte entscheiden: Skonto oder Rabatt, oder Teilzahlung.");
  c = s.post_json(pfad_c + "/zahlung/zuordnen", {{"buchung_id", buchung_c}, {"entscheidung", "teilzahlung"}});
  EXPECT_EQ(c["meldung"], "Zahlung zugeordnet.");
  EXPECT_EQ(c["zahlung"]["zustand"], "teil");
  // 6000 - 5950 = 50 cents remain open, because a part payment does not write the difference off.
  EXPECT_EQ(c["zahlung"]["offen"], 50);

  // release A's payment and assign it again by hand
  const std::string pfad_a = "/api/belege/" + std::to_string(id["RE-2026-001"]);
  // The booking id has to be taken out before the next answer replaces a: once released, the share
  // is no longer there to read it from.
  const auto buchung_a = a["zahlung"]["anteile"][0]["buchung_id"].get<std::int64_t>();
  a = s.post_json(pfad_a + "/zahlung/loesen", {{"buchung_id", buchung_a}});
  EXPECT_EQ(a["meldung"], "Zuordnung gelöst.");
  EXPECT_EQ(a["zahlung"]["zustand"], "offen");
  // This route assigns the booking as well. The share is then marked as made by hand, which the
  // automatic runs below have to respect.
  a = s.post_json(pfad_a + "/buchung", {{"buchung_id", buchung_a}});
  EXPECT_EQ(a["zahlung"]["zustand"], "bezahlt");
  EXPECT_EQ(a["zahlung"]["anteile"][0]["zuordnung"], "hand");

  // the automatic matching and a re-import of the same statement change nothing
  const auto stand = [&] {
    // Puts the payment shares into one string, ordered by id, and adds the number of events.
    // Comparing both also notices a share that was removed and created again with another origin,
    // or a run that changed no share but logged an event.
    return std::tuple{conn.scalar("SELECT group_concat(buchung_id || ':' || document_id || ':' || betrag_cents || ':' "
                                  "|| zuordnung) FROM (SELECT * FROM zahlungsanteile ORDER BY id)")
                          .as_text(),
                      conn.scalar("SELECT COUNT(*) FROM ereignisse").as_int()};
  };
  const auto vorher = stand();
  // Three ways could disturb the decisions made by hand: the step that follows an import, the
  // matching run on its own, and importing the same text again. They run one after another and are
  // judged together by the comparison below.
  zahlungen::nach_import(conn, settings, zahlungen::unzugeordnete(conn, 100000),
                         bankabgleich::aufgehobene_paare(conn));
  bankabgleich::abgleichen(conn, &settings, std::nullopt);
  import = kontoauszug::importiere_text(conn, AUSZUG, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        &settings, verdrahtung::auszugsschritte());
  // Importing the same text again adds no booking.
  EXPECT_EQ(import.neu, 0);
  EXPECT_EQ(stand(), vorher);

  // the base-rate table
  auto zins = s.post_json("/api/basiszins/setzen", {{"gueltig_ab", "01.01.2026"}, {"satz", "2,5"}});
  // The German date and the decimal comma are stored as an ISO date and a decimal point:
  // 01.01.2026 becomes 2026-01-01 and 2,5 becomes 2.5.
  EXPECT_EQ(conn.scalar("SELECT satz FROM basiszins WHERE gueltig_ab = '2026-01-01'").as_text(), "2.5");
  EXPECT_TRUE(zins["lage"].contains("veraltet"));
  // An ISO date is accepted too, and a rate may be negative.
  s.post_json("/api/basiszins/setzen", {{"gueltig_ab", "2016-07-01"}, {"satz", "-0,88"}});
  EXPECT_EQ(conn.scalar("SELECT satz FROM basiszins WHERE gueltig_ab = '2016-07-01'").as_text(), "-0.88");
  EXPECT_EQ(s.post_json("/api/basiszins/setzen", {{"gueltig_ab", "01.01.2026"}, {"satz", "1x5"}}, 422)["detail"],
            "Der Basiszins braucht ein Datum und einen Satz in Prozent.");
  // The last part of the path is the action, and an unknown one is repeated in the refusal.
  EXPECT_EQ(s.post_json("/api/basiszins/anders", Json::object(), 422)["detail"], "Diese Aktion gibt es nicht: anders");
  const auto n = s.get_json("/api/basiszins")["saetze"].size();
  // Deleting a date that has no rate is not an error: the answer is 200 and the table keeps its
  // length.
  EXPECT_EQ(s.post_json("/api/basiszins/loeschen", {{"gueltig_ab", "1999-01-01"}})["saetze"].size(), n);
}

}  // namespace
}  // namespace fendrel::web
