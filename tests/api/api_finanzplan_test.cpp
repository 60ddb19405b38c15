// The plan, asset and overview-PDF routes against a live server on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/finance/finanzplan.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/finanzdaten.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"
#include "api/finanz_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using util::Json;

using web::testing::PlanServer;

// Builds a valid plan whose stored text is exactly textbytes long, by filling the note. The filler
// length works out as textbytes minus the size of the plan with an empty note. If that plan took
// 60 bytes, a target of 1000 would need 940 characters. "x" is one byte and needs no escaping, so
// each adds exactly one. textbytes must not be smaller than the empty plan.
Json plan_mit_fuellung(std::size_t textbytes) {
  auto p = Json::parse(R"({"version": 1, "budget": [], "sonderposten": [], "notiz": ""})");
  // The room left is computed first, so that the next line adds before it subtracts and the
  // unsigned value does not wrap.
  const auto rest = finanzplan::MAX_BYTES - finanzplan::als_text(p).size();
  p["notiz"] = std::string(rest + textbytes - finanzplan::MAX_BYTES, 'x');
  return p;
}

TEST_F(PlanServer, PlanIsCheckedStoredAndSizeLimited) {
  // Before anything is saved the plan is null rather than an empty plan.
  EXPECT_EQ(Json::parse(get("/finanzplan").body)["plan"], nullptr);
  struct Fall {
    Json plan;
    long status;
    std::string satz;
  };
  // The last two cases sit on either side of the limit: one byte over is refused, exactly
  // MAX_BYTES is accepted. The accepted plan comes last and is the one read back after the loop.
  const std::vector<Fall> faelle = {
      {Json::parse(R"({"version": 1, "sonderposten": []})"), 422, "Dem Plan fehlt die Liste budget."},
      {Json::parse(R"({"version": true, "budget": [], "sonderposten": []})"), 422, "Der Plan nennt keine gültige Version."},
      {plan_mit_fuellung(finanzplan::MAX_BYTES + 1), 422, "Der Plan ist zu groß, um gespeichert zu werden."},
      {plan_mit_fuellung(finanzplan::MAX_BYTES), 200, ""},
  };
  for (const auto& f : faelle) {
    auto a = post("/finanzplan", Json{{"plan", f.plan}}.dump());
    EXPECT_EQ(a.status, f.status) << a.body.substr(0, 200);
    // An empty sentence marks the accepted case, which has no "detail" to compare.
    if (!f.satz.empty()) {
      EXPECT_EQ(Json::parse(a.body)["detail"], f.satz);
    }
  }
  EXPECT_EQ(Json::parse(get("/finanzplan").body)["plan"]["notiz"].get<std::string>().size(),
            plan_mit_fuellung(finanzplan::MAX_BYTES)["notiz"].get<std::string>().size());
  // A body far beyond the limit is refused from the head, before it is read.
  auto riesig = post("/finanzplan", std::string(20u * 1024 * 1024, ' '));
  EXPECT_EQ(riesig.status, 413);
}

TEST_F(PlanServer, AccountSelectionFromQueryOrPlan) {
  {
    auto c = conn();
    test::Finanzdaten f(c);
    // The queries below name accounts 2, 3 and 5 directly, so they rely on a fresh database
    // numbering these five from 1 to 5.
    for (int i = 1; i <= 5; ++i) {
      auto k = f.konto("DE0" + std::to_string(i));
      auto a = f.auszug(k, "2020-01-01", "2030-12-31");
      // Each account gets a booking with a balance on a statement, from which the answer can
      // report an account balance.
      c.execute("INSERT INTO buchungen (konto_id, auszug_id, buchungsdatum, betrag_cents, saldo_danach_cents, "
                "zeilen_hash) VALUES (?, ?, '2026-01-02', 100, ?, ?)",
                {k, a, i * 1000, "z" + std::to_string(i)});
    }
    c.commit();
  }
  // Reduces an answer to the account ids in its balances, in the order given.
  auto ids = [](const Json& r) {
    std::vector<std::int64_t> out;
    for (const auto& k : r["kontostaende"]) out.push_back(k["konto_id"].get<std::int64_t>());
    return out;
  };
  // The unreadable entry " x" is skipped and the valid ids around it still count.
  EXPECT_EQ(ids(Json::parse(get("/finanzplan/dauerposten?konten=3,%20x,5").body)), (std::vector<std::int64_t>{3, 5}));
  // With neither a query nor a stored plan, all five accounts are used. This has to be checked
  // before the plan is saved below.
  EXPECT_EQ(ids(Json::parse(get("/finanzplan/dauerposten").body)).size(), 5u);
  post("/finanzplan", R"({"plan": {"version": 1, "budget": [], "sonderposten": [], "konten": [2]}})");
  // An empty parameter counts as no selection, so the plan's own choice of account 2 applies.
  EXPECT_EQ(ids(Json::parse(get("/finanzplan/dauerposten?konten=").body)), (std::vector<std::int64_t>{2}));
}

// A bank that puts only a reference into the counterparty field: the
// recurring item is named after the posting text without its leading
// reference, not after the token or the whole text.
TEST_F(PlanServer, RecurringItemIsNamedAfterTheTextBehindTheReference) {
  {
    auto c = conn();
    test::Finanzdaten f(c);
    const auto k = f.konto("CY17002001280000001200527600");
    // The range is wide because the bookings are dated relative to the day the test runs.
    const auto a = f.auszug(k, "2000-01-01", "2100-12-31");
    // Four monthly bookings on the 5th of each of the last four months: start of the month, back m
    // months, plus four days. Run on 20 June, that gives 5 May, 5 April, 5 March and 5 February.
    // The amount and the other account stay the same, so they form a single recurring item.
    for (int m = 1; m <= 4; ++m)
      c.execute("INSERT INTO buchungen (konto_id, auszug_id, buchungsdatum, betrag_cents, zeilen_hash, gegen_iban, "
                "gegenpartei, buchungstext, zweck) VALUES (?, ?, date('now', 'start of month', ?, '+4 days'), -5000, ?, "
                "'CY21002001950000357001234567', 'CY12345XYZ', 'TRF/99887 Beispiel Ltd', '')",
                {k, a, "-" + std::to_string(m) + " months", "d" + std::to_string(m)});
    c.commit();
  }
  const auto r = Json::parse(get("/finanzplan/dauerposten").body);
  ASSERT_EQ(r["kandidaten"].size(), 1u) << r.dump();
  EXPECT_EQ(r["kandidaten"][0]["name"], "Beispiel Ltd");
}

TEST_F(PlanServer, AssetRegisterRoutes) {
  std::int64_t id = 0;
  {
    auto c = conn();
    // 1.000,00 spread over three years from September 2026.
    id = anlagen::anlegen(c, std::nullopt, "Notebook", "2026-09-15", 100000, 3);
  }
  auto r = Json::parse(get("/anlagen?jahr=2027").body);
  EXPECT_EQ(r["jahr"], 2027);
  // 2027 is a full year: 100000 / 3 is 33333 in whole cents, with 12 of the 36 months falling into
  // it.
  EXPECT_EQ(r["abschreibung_cents"], 33333);
  EXPECT_EQ(r["gueter"][0]["monate"], 12);
  EXPECT_EQ(r["gueter"][0]["gesamtmonate"], 36);
  EXPECT_EQ(r["nutzungsdauer"].size(), 25u);
  // A cost given as text is refused with the same sentence as an amount that is not above zero.
  auto falsch = post("/anlagen/" + std::to_string(id) + "/aendern",
                     R"({"bezeichnung": "Notebook", "anschaffung": "2026-09-15", "kosten_cents": "viel", "nutzungsjahre": 3})");
  EXPECT_EQ(falsch.status, 422);
  EXPECT_EQ(Json::parse(falsch.body)["detail"], "Der Betrag muss größer als null sein.");
  auto gut = Json::parse(post("/anlagen/" + std::to_string(id) + "/aendern",
                              R"({"bezeichnung": "Notebook", "anschaffung": "2026-09-15", "kosten_cents": 120000,
                                  "nutzungsjahre": 3, "jahr": "2026"})")
                             .body);
  // The year arrives as a string here and still selects the year of the answer.
  EXPECT_EQ(gut["jahr"], 2026);
  // The purchase year counts September to December: 120000 / 3 = 40000 a year, and 4 / 12 of that
  // is 13333.
  EXPECT_EQ(gut["abschreibung_cents"], 13333);
  EXPECT_EQ(Json::parse(post("/anlagen/" + std::to_string(id) + "/loeschen", "{}").body)["anzahl"], 0);
}

// Runs a program and returns its standard output.
std::string ausgabe(const std::string& befehl) {
  std::string out;
  // The command runs through a shell, so callers put paths in single quotes. If no process can be
  // started the result is empty, and the text searches in the callers then fail.
  FILE* p = popen(befehl.c_str(), "r");
  if (!p) return out;
  char puffer[4096];
  std::size_t n;
  while ((n = fread(puffer, 1, sizeof puffer, p)) > 0) out.append(puffer, n);
  // Closing waits for the program to end, so a file it writes is there when this function returns;
  // the image step below depends on that.
  pclose(p);
  return out;
}

// The finished PDF is examined from outside with pdfinfo, pdftotext and pdftoppm, which must be
// installed where the test runs.
TEST_F(PlanServer, OverviewPdfHasPropertiesPagesTableHeadersAndChart) {
  Json monate = Json::array();
  // Sixty months from 2026-01 to 2030-12; i = 13, for example, gives 2027-02. The balance climbs
  // from −200000 to 685000, so the chart has to cross zero.
  for (int i = 0; i < 60; ++i) {
    char m[8];
    std::snprintf(m, sizeof m, "%04d-%02d", 2026 + i / 12, 1 + i % 12);
    monate.push_back({{"monat", m}, {"ein", 0}, {"aus", 0}, {"saldo", 50000}, {"bestand", -200000 + i * 15000}});
  }
  Json budget = Json::array();
  // Seventy items in five groups are enough to run past the end of a page, which the header count
  // below needs.
  for (int i = 0; i < 70; ++i)
    budget.push_back({{"id", std::to_string(i)}, {"art", "ausgabe"}, {"betrag", 1000 + i}, {"text", "Posten " + std::to_string(i)},
                      {"gruppe", "Gruppe " + std::to_string(i % 5)}});
  // The head has blanks around the name, an empty line in the address and a purpose made of
  // blanks, so the checks below can see them cleaned up.
  Json body = {{"plan", {{"version", 1}, {"budget", budget}, {"sonderposten", Json::array()}}},
               {"rechnung", {{"monate", monate}, {"einnahmen", 100000}, {"ausgaben", 50000}, {"ueberschuss", 50000}}},
               {"kopf", {{"name", "  Müller & Söhne  "}, {"anschrift", "Weg 1\n\n  12345 Ort "}, {"zweck", "   "}}}};
  auto a = post("/finanzplan/pdf", body.dump());
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  ASSERT_EQ(a.body.rfind("%PDF", 0), 0u);
  const auto pfad = dir / "uebersicht.pdf";
  // The tools take a path, so the answer is first written to disk.
  util::write_atomic(pfad, a.body);

  const auto info = ausgabe("pdfinfo '" + pfad.string() + "'");
  EXPECT_NE(info.find("Finanzübersicht Müller & Söhne"), std::string::npos) << info;
  EXPECT_NE(info.find("Author:          Müller & Söhne"), std::string::npos) << info;
  EXPECT_NE(info.find("Subject:         Finanzübersicht und Finanzplan"), std::string::npos) << info;

  const auto text = ausgabe("pdftotext -layout '" + pfad.string() + "' -");
  EXPECT_NE(text.find("Seite 2"), std::string::npos);
  // The budget items flow over a page and repeat their header there.
  std::size_t koepfe = 0;
  for (auto p = text.find("Gruppe        "); p != std::string::npos; p = text.find("Gruppe        ", p + 1)) ++koepfe;
  EXPECT_GE(koepfe, 2u) << text;
  EXPECT_NE(text.find("Müller & Söhne"), std::string::npos);
  EXPECT_EQ(text.find("Zweck:"), std::string::npos);  // blank field left out with its label

  // The chart: page 1 rendered shows the balance line's blue.
  ausgabe("pdftoppm -f 1 -l 1 -r 50 '" + pfad.string() + "' '" + (dir / "seite").string() + "'");
  // The image name is the prefix given above plus the page number.
  const auto bild = util::read_file(dir / "seite-1.ppm");
  // P6: "P6\n<w> <h>\n255\n" and then RGB triples.
  std::size_t kopfende = 0;
  for (int zeilen = 0; zeilen < 3 && kopfende < bild.size(); ++kopfende)
    if (bild[kopfende] == '\n') ++zeilen;
  std::size_t blau = 0;
  for (std::size_t i = kopfende; i + 2 < bild.size(); i += 3) {
    // Without the cast, bytes above 127 could turn negative where char is signed, and the blue
    // value 0x9a would not be matched.
    const int r = static_cast<unsigned char>(bild[i]), g = static_cast<unsigned char>(bild[i + 1]),
              b = static_cast<unsigned char>(bild[i + 2]);
    // The tolerance of 40 per channel lets pixels count that the renderer has blended slightly
    // with the background.
    if (std::abs(r - 0x1f) < 40 && std::abs(g - 0x4e) < 40 && std::abs(b - 0x9a) < 40) ++blau;
  }
  EXPECT_GT(blau, 100u);

  // The head is remembered, blank fields as empty.
  auto kopf = Json::parse(get("/finanzplan/pdf").body)["kopf"];
  EXPECT_EQ(kopf["name"], "Müller & Söhne");
  EXPECT_EQ(kopf["zweck"], "");

  // A forecast without months is refused and the head stays as it was.
  body["rechnung"]["monate"] = Json::array();
  body["kopf"]["name"] = "Anders";
  auto leer = post("/finanzplan/pdf", body.dump());
  EXPECT_EQ(leer.status, 422);
  EXPECT_EQ(Json::parse(leer.body)["detail"], "Die Prognose hat keine Monate.");
  EXPECT_EQ(Json::parse(get("/finanzplan/pdf").body)["kopf"]["name"], "Müller & Söhne");
}

}  // namespace
}  // namespace fendrel::api
