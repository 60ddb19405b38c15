// The invoice routes on a live server: drafts saved under their base, the
// check, issuing exactly once, the downloads, and the documents that follow
// an issued invoice.
#include <gtest/gtest.h>
#include <zip.h>

#include <pugixml.hpp>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "cli/cli_hilfen.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/ocr/bildcodec.hpp"
#include "fendrel/rechnungen/cii.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/antworttext.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/freier_port.hpp"
#include "support/http_client.hpp"
#include "support/stellen_muster.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"
#include "rechnungen/werkzeuge.hpp"

namespace fendrel::api {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The detail sentence of the 409 answer. Tests expect it both from saving changed content without
// the current base and from issuing without one, so a change to the wording has to reach the two
// routes alike.
const std::string KONFLIKT =
    "Der Entwurf wurde inzwischen geändert oder gelöscht. Ihre Eingaben bleiben erhalten. Öffnen Sie den aktuellen "
    "Entwurf separat und vergleichen Sie die Änderungen vor dem Speichern oder Stellen.";

// Runs the real application behind a real HTTP server on loopback, with its own data folder and a
// fake model server. Tests talk to it over HTTP and open the same database or settings file
// directly when they need to prepare or inspect state. The usual path is speichern for a row id
// and base, then a post to stellen with that base, then zeile to look the row up in the state the
// route answered.
class ApiRechnungen : public ::testing::Test {
 protected:
  // The order matters: folder and settings are written first, then the database is migrated and
  // given its issuing right, and after that the app is created on the finished folder. The serving
  // thread starts last, once the socket is bound, so the first request of a test finds a complete
  // installation.
  void SetUp() override {
    for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
    fake.start();
    dd = umgebung.home / "daten";
    test::cli::einrichten(dd, fake.base_url());
    auto s = config::load_settings(dd);
    // The sample settings supply a sender profile. The contact and bank fields set below are then
    // part of the starting state that tests lean on: the bank details test expects this IBAN and
    // BIC to travel into an account and back again.
    auto muster = test::stellen_einstellungen(dd);
    auto profile = muster.rechnungen.profile();
    profile[0].set_email("buero@fennwerk.example");
    profile[0].set_telefon("0341 123456");
    profile[0].set_iban("DE89370400440532013000");
    profile[0].set_bic("COBADEFFXXX");
    s.rechnungen.set_profile(profile);
    s.rechnungen.set_standard("standard");
    config::save_settings(s);
    {
      // The connection lives in its own block, so it is closed before the app opens the same
      // database.
      auto conn = db::connect(s.db_path());
      migrationsdienste::migrate(conn);
      // The virtual call works here because SetUp runs on the fully built object. In the
      // constructor the base version would be chosen, and the derived fixture without an issuing
      // right would get one after all.
      if (mit_ausstellrecht()) rechnungen::nummern::einrichten(conn);
    }
    app = create_app(dd, Ordner{dd / "static", dd / "lizenzen"});
    // The handler reaches the app through this at the time of the request, so app has to be set
    // before the first request and must outlive the serving thread. TearDown joins that thread
    // before the members are destroyed.
    server = std::make_unique<HttpServer>([this](Request& q) { return app->bearbeiten(q); });
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide; url asks the server for the port it got. If binding fails, the assertion leaves
    // SetUp before the thread exists, which is why TearDown asks whether the thread can be joined.
    ASSERT_TRUE(server->binden("127.0.0.1", 0));
    faden = std::thread([this] { server->bedienen(); });
  }
  // A switch for derived fixtures. Returning false leaves out the setup of the issuing right and
  // keeps the rest of SetUp unchanged.
  virtual bool mit_ausstellrecht() const { return true; }
  // Stopping has to come before joining: the thread sits in bedienen until the server is told to
  // stop, and a join without it would wait forever. A thread still joinable when its object is
  // destroyed would end the whole program.
  void TearDown() override {
    server->stoppen();
    if (faden.joinable()) faden.join();
  }
  std::string url(const std::string& pfad) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/api" + pfad;
  }
  // Returns the raw answer and checks nothing, so it suits calls whose status is not known in
  // advance, such as the two racing saves. post builds on it and adds the status check.
  test::HttpAntwort senden(const std::string& pfad, const Json& body) const {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url(pfad);
    a.body = body.dump();
    a.headers = {"Content-Type: application/json"};
    return test::http(a);
  }
  // A wrong status is recorded with the path and the first 400 bytes of the body, and the call
  // still goes on to parse. Refusals must therefore carry a JSON body too; text that is not JSON
  // throws and ends the test.
  Json post(const std::string& pfad, const Json& body, long status = 200) const {
    auto r = senden(pfad, body);
    EXPECT_EQ(r.status, status) << pfad << " " << r.body.substr(0, 400);
    return Json::parse(r.body);
  }
  Json get(const std::string& pfad, long status = 200) const {
    auto r = test::http_get(url(pfad));
    EXPECT_EQ(r.status, status) << pfad << " " << r.body.substr(0, 400);
    return Json::parse(r.body);
  }
  // Parses the shared sample draft afresh on each call, so a test may change its copy freely. Its
  // one line of 100.00 at 19 % gives the 119.00 gross that many expectations below are built on.
  static Json entwurf(const std::string& kunde = "Kontorhaus Brandt") {
    return Json::parse(test::entwurf_json(kunde));
  }
  // A saved draft: its row and base.
  std::pair<std::int64_t, std::string> speichern(const std::string& kennung, const Json& e,
                                                 const std::string& art = "rechnung") const {
    // The answer carries the row id and the base, a mark of the saved content. A later save or
    // issue has to send that base back, and a stale or absent one is answered with a conflict if
    // the content differs. No base is sent here, so this helper is for the first save under a key.
    auto r = post("/rechnungen/entwurf", {{"kennung", kennung}, {"art", art}, {"entwurf", e}});
    return {r["id"].get<std::int64_t>(), r["basis"].get<std::string>()};
  }
  // Looks a document up by row id and returns a pointer into stand, or null if the row is missing.
  // The pointer lives no longer than the Json it points into, so keep the answer in a named
  // variable while the row is in use.
  static const Json* zeile(const Json& stand, std::int64_t id) {
    for (const auto& z : stand["rechnungen"])
      if (z["id"] == id) return &z;
    return nullptr;
  }

  // Declaration order is part of the setup. umgebung comes first because the next member's
  // initializer reads its home folder, and since members are destroyed in reverse, the server goes
  // before the app its handler calls and the temporary home goes last.
  test::cli::Umgebung umgebung;
  // Puts the per-device storage under the test's own home folder, so that a run leaves the device
  // state of the user's machine alone.
  test::Umgebungsvariable speicher{"FENDREL_GERAETESPEICHER", (umgebung.home / "geraet").c_str()};
  test::FakeOllama fake;
  fs::path dd;
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> server;
  std::thread faden;
};

// Follows one draft through its whole life: first save, repeated save, conflict, check, issuing, a
// repeated issue, a refused change, and the downloads. Each step relies on the row and base of the
// one before, so steps cannot be reordered on their own.
TEST_F(ApiRechnungen, DraftIsSavedCheckedIssuedOnceAndDownloaded) {
  auto leer = get("/rechnungen");
  EXPECT_EQ(leer["rechnungen"], Json::array());
  EXPECT_EQ(leer["zaehler"]["entwuerfe"], 0);
  EXPECT_EQ(leer["standard"], "standard");
  // The private profile is looked for by key in the whole list, so the test does not depend on its
  // place among the profiles.
  bool privat = false;
  for (const auto& p : leer["profile"]) privat = privat || p["kennung"] == "privat";
  EXPECT_TRUE(privat);
  EXPECT_TRUE(leer["ausstellrecht"]["frei"]) << leer["ausstellrecht"].dump();

  Json e = entwurf();
  // An empty sender is stored as the standard profile. That is why the repeated save below, which
  // names the standard sender outright, counts as the same content and gets back the same row and
  // base.
  e["absender"] = "";
  const auto [id, basis] = speichern("t1", e);
  // the same content again without a base is the same draft; changed content without one is a conflict
  EXPECT_EQ(speichern("t1", [&] { Json x = e; x["absender"] = "standard"; return x; }()), std::make_pair(id, basis));
  Json geaendert = e;
  // One changed field is enough to make the content differ. Sent without a base, the server cannot
  // tell whether the caller has seen the stored draft, so it refuses instead of overwriting.
  geaendert["datum"] = "2026-10-02";
  auto k = post("/rechnungen/entwurf", {{"kennung", "t1"}, {"entwurf", geaendert}}, 409);
  EXPECT_EQ(k["detail"], KONFLIKT);
  ASSERT_NE(zeile(k, id), nullptr) << "the conflict answers with the current state";

  auto stand = get("/rechnungen");
  const Json* z = zeile(stand, id);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ((*z)["dokumentstatus"], "entwurf");
  EXPECT_EQ((*z)["absender"], "standard") << "an empty sender is saved as the standard profile";
  // A draft carries a suggested number from the sender's template: series RE, the year of the
  // invoice and the counter padded to four digits. The real number is given at issuing, and in
  // this lone installation it turns out to be the same one.
  EXPECT_EQ((*z)["nummer_vorschlag"], "RE-2026-0001");
  EXPECT_EQ((*z)["kunde"], "Kontorhaus Brandt");
  EXPECT_EQ((*z)["basis"], basis);
  EXPECT_EQ(stand["zaehler"]["entwuerfe"], 1);

  auto p = get("/rechnungen/" + std::to_string(id) + "/pruefen");
  EXPECT_TRUE(p["bereit"]) << p.dump();
  // 100.00 net plus 19 % tax of 19.00 makes 119.00. Amounts come as text with a dot and two
  // decimals, so no binary rounding can creep into the comparison.
  EXPECT_EQ(p["brutto"], "119.00");
  EXPECT_TRUE(p["format"]["e_rechnung"]) << p.dump();
  EXPECT_EQ(p["format"]["satz"], "PDF/A-3 mit eingebetteter E-Rechnung (ZUGFeRD, Profil EN 16931).");

  // a draft previews as a marked PDF under its draft name
  auto weiter = test::http_get(url("/rechnungen/" + std::to_string(id) + "/pdf"));
  // The short PDF address redirects to one whose last segment is a speaking file name, and 307
  // keeps the request method. The id decides which file is served; the name in the path is for the
  // reader.
  EXPECT_EQ(weiter.status, 307);
  EXPECT_EQ(weiter.header("location"),
            "/api/rechnungen/" + std::to_string(id) + "/pdf/Entwurf_Rechnung_" + std::to_string(id) + ".pdf");

  // issuing needs the current base
  auto ohne = post("/rechnungen/" + std::to_string(id) + "/stellen", Json::object(), 409);
  EXPECT_EQ(ohne["detail"], KONFLIKT);
  auto gestellt = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  // The base from the first save still holds, because the refused save in between left the stored
  // draft as it was.
  EXPECT_EQ(gestellt["nummer"], "RE-2026-0001");
  EXPECT_EQ(gestellt["mit_xml"], true);
  EXPECT_EQ(zeile(gestellt, id)->at("dokumentstatus"), "gestellt");
  EXPECT_EQ(gestellt["zaehler"]["rechnungen"], 1);
  // a second click answers the same number and issues nothing new
  auto nochmal = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", "alt"}});
  // The second request carries a base that does not exist and still succeeds: once the row is
  // issued, its number is answered before the base could matter. A double click or a repeated
  // request therefore cannot use up a second number.
  EXPECT_EQ(nochmal["nummer"], "RE-2026-0001");
  EXPECT_EQ(nochmal["rechnungen"].size(), 1u);
  // an issued invoice is no draft any more
  auto aendern = post("/rechnungen/entwurf", {{"kennung", "t1"}, {"entwurf", geaendert}, {"basis", basis}}, 422);
  EXPECT_EQ(aendern["detail"], "Eine gestellte Rechnung lässt sich nicht ändern. Erstellen Sie ein Storno.");

  const std::string name = zeile(gestellt, id)->at("pdf_name").get<std::string>();
  weiter = test::http_get(url("/rechnungen/" + std::to_string(id) + "/pdf"));
  ASSERT_EQ(weiter.status, 307);
  EXPECT_EQ(weiter.header("location"), "/api/rechnungen/" + std::to_string(id) + "/pdf/" + name);
  auto datei = test::http_get("http://127.0.0.1:" + std::to_string(server->port()) + weiter.header("location"));
  ASSERT_EQ(datei.status, 200);
  EXPECT_EQ(datei.header("content-type"), "application/pdf");
  // rfind with start 0 tests for a beginning, so further parameters may follow the file name in
  // the header. The part that is pinned down is inline, which lets the browser show the PDF, and
  // the stored name.
  EXPECT_EQ(datei.header("content-disposition").rfind("inline; filename=\"" + name + "\"", 0), 0u)
      << datei.header("content-disposition");
  EXPECT_EQ(datei.body.rfind("%PDF-", 0), 0u);
  // the served bytes are the stored file's, whatever the last segment says
  auto anders = test::http_get(url("/rechnungen/" + std::to_string(id) + "/pdf/x.pdf"));
  EXPECT_EQ(anders.body, datei.body);
  // the e-invoice of a ZUGFeRD document is inside the PDF: there is no XRechnung file
  auto keine = get("/rechnungen/" + std::to_string(id) + "/xml", 422);
  EXPECT_EQ(keine["detail"], "Zu diesem Dokument gibt es keine XRechnung.");
}

// A routing id for a public buyer turns the invoice into an XRechnung. The check says so before
// issuing, the issued document has an XML file of its own, and that file validates against the
// schema. The previous test shows the other case, where the XML exists inside the PDF and this
// route answers 422.
TEST_F(ApiRechnungen, XRechnungIsIssuedWithItsXmlFile) {
  Json e = entwurf("Stadtverwaltung Hamburg");
  e["empfaenger"]["leitweg_id"] = "04011000-12345-34";
  e["empfaenger"]["email"] = "rechnung@hamburg.example";
  e["kaeufer_referenz"] = "04011000-12345-34";
  const auto [id, basis] = speichern("xr", e);
  auto p = get("/rechnungen/" + std::to_string(id) + "/pruefen");
  ASSERT_TRUE(p["bereit"]) << p.dump();
  EXPECT_TRUE(p["xrechnung"]);
  auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  EXPECT_TRUE(g["mit_xml"]);
  EXPECT_TRUE(zeile(g, id)->at("xrechnung"));
  auto x = test::http_get(url("/rechnungen/" + std::to_string(id) + "/xml"));
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(x.header("content-type"), "application/xml");
  EXPECT_NE(x.header("content-disposition").find("attachment; filename=\""), std::string::npos);
  // Unlike the PDF, which is shown inline, the XML is sent as an attachment with an .xml name, so
  // a browser saves it.
  EXPECT_NE(x.header("content-disposition").find(".xml\""), std::string::npos);
  EXPECT_NE(x.body.find("CrossIndustryInvoice"), std::string::npos);
  // The routing id has to survive the whole way from the draft through issuing into the file, as
  // the buyer's system sorts the invoice by it.
  EXPECT_NE(x.body.find("04011000-12345-34"), std::string::npos);
  EXPECT_NO_THROW(rechnungen::cii::schema_pruefen(x.body));
}

// Two saves start from the same base at the same time. The comparison of the base and the write
// have to happen as one step in the server; if they were apart, both requests could pass the
// comparison and one customer's change would vanish silently.
TEST_F(ApiRechnungen, TwoParallelSavesOnOneBaseOneWinsTheOtherSavesAgain) {
  const auto [id, gelesen] = speichern("parallel", entwurf());
  const auto basis = gelesen;  // a plain variable: clang's lambdas cannot capture a structured binding
  Json a = entwurf("Kunde A"), b = entwurf("Kunde B");
  // Each thread writes its own answer, and both are read after the joins, so the test itself has
  // no race. Which of the two wins is left open, and the expectations below are phrased for either
  // outcome.
  test::HttpAntwort ra, rb;
  std::thread ta([&] { ra = senden("/rechnungen/entwurf", {{"kennung", "parallel"}, {"entwurf", a}, {"basis", basis}}); });
  std::thread tb([&] { rb = senden("/rechnungen/entwurf", {{"kennung", "parallel"}, {"entwurf", b}, {"basis", basis}}); });
  ta.join();
  tb.join();
  // The smaller status being 200 and the larger 409 means exactly one save won. Two successes
  // would give 200 and 200, two refusals 409 and 409, and either pair fails one of these lines.
  ASSERT_EQ(std::min(ra.status, rb.status), 200) << ra.body << rb.body;
  ASSERT_EQ(std::max(ra.status, rb.status), 409) << ra.body << rb.body;
  const bool a_gewann = ra.status == 200;
  const Json verlierer = Json::parse(a_gewann ? rb.body : ra.body);
  EXPECT_EQ(verlierer["detail"], KONFLIKT);
  // The conflict answer already holds the winner's row with its new base. The loser can go on from
  // it without another read, which is what the last save of this test does.
  const Json* jetzt = zeile(verlierer, id);
  ASSERT_NE(jetzt, nullptr);
  EXPECT_EQ(jetzt->at("kunde"), a_gewann ? "Kunde A" : "Kunde B");
  // the loser's input is still in its hands: saved on the new base it wins
  auto neu = post("/rechnungen/entwurf", {{"kennung", "parallel"},
                                          {"entwurf", a_gewann ? b : a},
                                          {"basis", jetzt->at("basis")}});
  EXPECT_EQ(neu["id"], id);
  EXPECT_EQ(zeile(neu, id)->at("kunde"), a_gewann ? "Kunde B" : "Kunde A");
}

// A table of requests that must be refused with 422 and an exact sentence. It needs one issued
// invoice first, since deleting and cancelling answer differently for an issued row than for an
// unknown one.
TEST_F(ApiRechnungen, RefusalsAnswer422WithTheirSentence) {
  const auto [id, basis] = speichern("r1", entwurf());
  post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  struct Fall {
    std::string pfad;
    Json body;
    std::string satz;
  };
  // The rows probe edges: a key of blanks counts as empty, a key of 101 characters is too long, a
  // cancellation or reminder cannot be made as a plain draft, and a sender key without a profile
  // is named as gone. Row 999 does not exist, so those cases show the answer for an unknown
  // document.
  const std::vector<Fall> faelle = {
      {"/rechnungen/entwurf", {{"kennung", "  "}, {"entwurf", entwurf()}}, "Die Rechnung ist unvollständig."},
      {"/rechnungen/entwurf", {{"kennung", std::string(101, 'k')}, {"entwurf", entwurf()}},
       "Die Rechnung ist unvollständig."},
      {"/rechnungen/entwurf",
       {{"kennung", "s"}, {"art", "storno"}, {"entwurf", entwurf()}},
       "Diese Dokumentart lässt sich nicht als Entwurf anlegen."},
      {"/rechnungen/entwurf",
       {{"kennung", "s"}, {"entwurf", [] { Json e = entwurf(); e["absender"] = "weg"; return e; }()}},
       "Dieses Absenderprofil gibt es nicht mehr."},
      {"/rechnungen/entwurf/" + std::to_string(id) + "/loeschen", Json::object(), "Nur ein Entwurf lässt sich löschen."},
      {"/rechnungen/entwurf/999/loeschen", Json::object(), "Nur ein Entwurf lässt sich löschen."},
      {"/rechnungen/999/stellen", {{"basis", "x"}}, "Rechnung nicht gefunden"},
      {"/rechnungen/" + std::to_string(id) + "/stornieren", {{"grund", "ohne Kennung"}},
       "Die Rechnung ist unvollständig."},
      {"/rechnungen/pruefen", {{"art", "mahnung"}, {"entwurf", entwurf()}},
       "Diese Dokumentart lässt sich nicht als Entwurf anlegen."},
  };
  for (const auto& f : faelle) {
    auto r = post(f.pfad, f.body, 422);
    EXPECT_EQ(r["detail"], f.satz) << f.pfad << " " << f.body.dump();
  }
  EXPECT_EQ(get("/rechnungen/999/pruefen", 422)["detail"], "Rechnung nicht gefunden");
  // nothing of the refused saves was stored
  EXPECT_EQ(get("/rechnungen")["rechnungen"].size(), 1u);
}

// The form check works on a draft that has not been saved. It reports the first gap in words and
// still returns the amounts where they can be computed, so the totals can be shown while a form is
// incomplete.
TEST_F(ApiRechnungen, FormCheckNamesTheGapButKeepsTheFigures) {
  Json e = entwurf("");
  auto r = post("/rechnungen/pruefen", {{"entwurf", e}});
  EXPECT_FALSE(r["bereit"]);
  EXPECT_EQ(r["grund"], "Der Empfänger braucht einen Namen.");
  EXPECT_EQ(r["brutto"], "119.00");
  // The same empty recipient passes once the invoice is marked as a small-amount one. The missing
  // name was the only gap, so bereit turns true with no other change.
  e["kleinbetrag"] = true;
  r = post("/rechnungen/pruefen", {{"entwurf", e}});
  EXPECT_TRUE(r["bereit"]) << r.dump();
  // a draft the model refuses answers the model's sentence, not a server error
  Json kaputt = entwurf();
  kaputt["positionen"] = Json::array();
  r = post("/rechnungen/pruefen", {{"entwurf", kaputt}});
  EXPECT_FALSE(r["bereit"]);
  // An invoice without lines has nothing to add up, so the answer gives a reason and leaves the
  // net out altogether instead of sending a zero that could be taken for a result.
  EXPECT_FALSE(r["grund"].get<std::string>().empty());
  EXPECT_FALSE(r.contains("netto"));
}

// A small business sees, before issuing, what the invoice does to the
// turnover limits: recorded income (none here) plus this invoice against the
// current-year limit of 100.000 €, warned from 80 % of it on.
TEST_F(ApiRechnungen, SmallBusinessCheckPreviewsTheThreshold) {
  EXPECT_EQ(post("/rechnungen/pruefen", {{"entwurf", entwurf()}})["grenze"], nullptr) << "regularly taxed";
  // The tax status is set in the sender profile and in the general profile. The server is already
  // running and is not restarted, so the check has to see the new settings on its next request.
  config::update_settings(dd, [](config::Settings& s) {
    auto profile = s.rechnungen.profile();
    profile[0].set_steuerstatus("kleinunternehmer");
    s.rechnungen.set_profile(profile);
    s.profil.set_steuerstatus("kleinunternehmer");
  });
  const std::string jahr = util::heute_iso().substr(0, 4);
  struct Fall {
    std::string einzelpreis, beginn;
  };
  // A small business adds no tax, so the unit price of the single line is the invoice total. 1,000
  // of 100,000 is 1 % and stays silent, 85,000 is 85 % and passes the 80 % mark, and 100,000.01 is
  // over the limit by the smallest possible step.
  for (const Fall& f : std::vector<Fall>{
           {"1000,00", ""},  // 1.000 € of 100.000 €: nothing to say
           {"85000,00", "Ihre erfassten Einnahmen " + jahr + " liegen bei "},           // 85 % ≥ 80 %
           {"100000,01", "Mit dieser Rechnung lägen Ihre erfassten Einnahmen " + jahr + " über "},  // one cent above
       }) {
    Json e = entwurf();
    e["positionen"][0]["einzelpreis"] = f.einzelpreis;
    const auto r = post("/rechnungen/pruefen", {{"entwurf", e}});
    ASSERT_EQ(r["status"], "kleinunternehmer") << r.dump();
    const auto& g = r["grenze"];
    ASSERT_TRUE(g.is_object()) << r.dump();
    // The note about what the preview leaves out stands in each of the three cases, also in the
    // one without a finding, so a quiet result is not mistaken for a full check of the turnover.
    EXPECT_EQ(g["satz"], "Erfasste Einnahmen plus diese Rechnung. Das ist keine Prüfung des Gesamtumsatzes nach § 19 UStG.");
    // An empty beginning marks the row that expects silence: no findings and no advice text. The
    // other rows expect a single finding, compared by its beginning because the amounts follow
    // after it.
    if (f.beginn.empty()) {
      EXPECT_EQ(g["befunde"], Json::array()) << f.einzelpreis;
      EXPECT_EQ(g["kein_rat"], "");
      continue;
    }
    ASSERT_EQ(g["befunde"].size(), 1u) << f.einzelpreis << " " << g.dump();
    EXPECT_EQ(g["befunde"][0].get<std::string>().rfind(f.beginn, 0), 0u) << g["befunde"][0];
    EXPECT_NE(g["kein_rat"].get<std::string>().find("§ 19 Abs. 2 UStG"), std::string::npos);
  }
}

// The documents that can follow an issued one: a reminder, a cancellation, and an invoice made
// from an offer. Each follow-up is requested twice to show that a repeat finds the first result
// instead of making another.
TEST_F(ApiRechnungen, CancelDunAndTurnAnOfferIntoAnInvoice) {
  const auto [id, basis] = speichern("f1", entwurf());
  post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const std::string rid = std::to_string(id);

  // the due date lies in the past: a payment reminder
  auto m = post("/rechnungen/" + rid + "/mahnen", {{"kennung", "m1"}});
  const auto mahnung = m["id"].get<std::int64_t>();
  EXPECT_EQ(zeile(m, mahnung)->at("art"), "mahnung");
  EXPECT_EQ(zeile(m, mahnung)->at("mahnstufe"), 1);
  EXPECT_EQ(zeile(m, mahnung)->at("bezug_nummer"), "RE-2026-0001");
  // The reminder is tied to the key sent with it. Key m1 a second time returns the row from the
  // first call, so a request repeated after a lost answer does not send a second letter.
  EXPECT_EQ(post("/rechnungen/" + rid + "/mahnen", {{"kennung", "m1"}})["id"], mahnung);

  auto st = post("/rechnungen/" + rid + "/stornieren", {{"kennung", "s1"}, {"grund", "Doppelt berechnet"}});
  // Cancellations have a series of their own and start at 1, although the invoice already used
  // number 1 of its series.
  EXPECT_EQ(st["nummer"], "ST-2026-0001");
  EXPECT_EQ(zeile(st, id)->at("dokumentstatus"), "storniert");
  EXPECT_EQ(zeile(st, id)->at("storniert_durch"), "ST-2026-0001");
  // Repeated under the same key, the cancellation answers its number even though the reason is
  // missing this time. The stored result is used, not the new body.
  EXPECT_EQ(post("/rechnungen/" + rid + "/stornieren", {{"kennung", "s1"}})["nummer"], "ST-2026-0001");
  std::int64_t storno = 0;
  for (const auto& z : st["rechnungen"])
    if (z["art"] == "storno") storno = z["id"].get<std::int64_t>();
  auto weiter = test::http_get(url("/rechnungen/" + std::to_string(storno) + "/pdf"));
  ASSERT_EQ(weiter.status, 307);
  auto pdf = test::http_get("http://127.0.0.1:" + std::to_string(server->port()) + weiter.header("location"));
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body.rfind("%PDF-", 0), 0u);

  const auto [angebot, abasis] = speichern("a1", entwurf("Werft Nord"), "angebot");
  auto ag = post("/rechnungen/" + std::to_string(angebot) + "/stellen", {{"basis", abasis}});
  EXPECT_EQ(ag["nummer"], "AN-2026-0001");
  // Offers are numbered and counted apart from invoices, here with prefix AN and a counter of
  // their own.
  EXPECT_EQ(ag["zaehler"]["angebote"], 1);
  auto r = post("/rechnungen/" + std::to_string(angebot) + "/als-rechnung", Json::object());
  const auto neu = r["id"].get<std::int64_t>();
  EXPECT_EQ(zeile(r, neu)->at("dokumentstatus"), "entwurf");
  EXPECT_EQ(zeile(r, neu)->at("kunde"), "Werft Nord");
  EXPECT_EQ(zeile(r, neu)->at("bezug"), angebot);
  // No key is sent for this step. The offer itself identifies the draft made from it, and a second
  // request leads back to that draft.
  EXPECT_EQ(post("/rechnungen/" + std::to_string(angebot) + "/als-rechnung", Json::object())["id"], neu);
}

// What an issued invoice is: its outgoing document's row, extraction and file.
std::string abdruck(db::Connection& conn, std::int64_t doc, const fs::path& dd) {
  // Collects a text fingerprint: the document's row, its extraction, the number of corrections and
  // line items, and the hash of the file on disk. Two equal fingerprints mean that none of these
  // changed. A column not listed here can change without being noticed, so a new protected field
  // has to be added to the queries.
  std::string out;
  for (const auto& sql : {"SELECT sha256, file_name, stored_path, status, deleted_at, ablage_ordner, source, "
                          "beleg_art, datei_art FROM documents WHERE id = ?",
                          "SELECT document_type, document_date, invoice_number, supplier, customer, net_amount_cents, "
                          "vat_amount_cents, gross_amount_cents, currency, status_marker FROM extractions "
                          "WHERE document_id = ?",
                          "SELECT count(*) FROM corrections WHERE document_id = ?",
                          "SELECT count(*) FROM line_items l JOIN extractions e ON e.id = l.extraction_id "
                          "WHERE e.document_id = ?"}) {
    // NULL is written as a sign of its own, so a value cleared from NULL to empty text, or the
    // other way, shows up as a difference. The bars and line ends keep neighbouring values apart:
    // without them, "1" and "23" would look like "12" and "3".
    for (const auto& z : conn.query(sql, {doc}))
      for (std::size_t i = 0; i < z.size(); ++i) out += (z[i].is_null() ? "∅" : z[i].as_text()) + "|";
    out += "\n";
  }
  // The path is read again on each call. If a route moved the file and updated the row, the row
  // part above would already differ; if it changed the bytes in place, the hash does.
  const auto pfad = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {doc}).as_text();
  out += util::sha256_hex(util::read_file(dd / fs::u8path(pfad)));
  return out;
}

// Every writing route that may not change an issued invoice, driven at its
// outgoing document: each refuses or leaves it out, and the document stays
// byte for byte as it was.
TEST_F(ApiRechnungen, RoutesThatMustNotChangeAnIssuedInvoiceLeaveItAsItIs) {
  const auto [id, basis] = speichern("fest", entwurf());
  auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const auto doc = zeile(g, id)->at("document_id").get<std::int64_t>();
  const std::string d = std::to_string(doc);
  auto s = config::load_settings(dd);
  auto conn = db::connect(s.db_path());
  // Taken after issuing and before the first request of the table. The loop compares against this
  // one value after each request, so a change is reported at the route that made it.
  const std::string vorher = abdruck(conn, doc, dd);

  // The upload cases send the invoice's own bytes back in. The same content arriving as if it were
  // an incoming document is the case most likely to touch the existing row.
  const std::string pdf = util::read_file(
      dd / fs::u8path(conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {doc}).as_text()));
  // The folder routes are aimed at the folder that holds the invoice's file, to try creating
  // inside it, interpreting it and deleting it.
  const std::string ordner =
      fs::u8path(conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {doc}).as_text()).parent_path().string();

  // The status each route answers: 409 where the document's state forbids
  // the change, 422 where the route refuses every document alike (a removed
  // action, nothing to take back, a file that stays where it is), 200 where
  // it leaves the invoice out, 0 where the route refuses the request before
  // any document is read (outside callers without their key or token).
  struct Fall {
    std::string methode, pfad;
    // A status of 0 means the exact answer is not compared. Such a case is still held to an answer
    // below 500 and to an unchanged fingerprint. A non-empty datei switches the request from JSON
    // to a file upload.
    Json body;
    long status;
    std::string datei = "";  // a multipart upload of these bytes instead of the JSON body
  };
  const std::vector<Fall> faelle = {
      {"POST", "/api/belege/" + d + "/korrektur", {{"supplier", "Jemand anderes"}}, 409},
      {"POST", "/api/belege/" + d + "/korrektur", {{"gross_amount", "1,00"}}, 409},
      {"POST", "/api/belege/" + d + "/korrektur/zuruecknehmen", {{"feld", "supplier"}}, 422},
      {"POST", "/api/belege/" + d + "/loeschen", Json::object(), 409},
      {"POST", "/api/belege/" + d + "/geprueft", Json::object(), 200},
      {"POST", "/api/belege/" + d + "/neu-lesen", Json::object(), 422},
      {"POST", "/api/belege/" + d + "/richtung", {{"wahl", "eingang"}}, 409},
      {"POST", "/api/belege/" + d + "/sichtung", {{"art", "unterlage"}}, 409},
      {"POST", "/api/belege/" + d + "/kategorie", {{"kategorie", "BELEG"}, {"bestaetigt", true}}, 409},
      {"POST", "/api/belege/" + d + "/datei", {{"ordner", "anderswo"}, {"name", "umbenannt.pdf"}}, 409},
      {"PUT", "/api/ablage/periode/" + d, {{"periode", "2025-01"}}, 409},
      {"POST", "/api/papierkorb/" + d + "/endgueltig", Json::object(), 200},
      {"POST", "/api/belege/sammelaktion", {{"aktion", "loeschen"}, {"ids", Json::array({doc})}}, 0},
      {"POST", "/api/belege/verschieben", {{"ids", Json::array({doc})}, {"ziel", "anderswo"}}, 0},
      {"POST", "/api/belege/loesen", {{"ids", Json::array({doc})}}, 0},
      {"POST", "/api/papierkorb/sammel", {{"aktion", "endgueltig"}, {"ids", Json::array({doc})}}, 0},
      {"POST", "/api/importregel/999/importieren", Json::object(), 0},
      {"POST", "/api/einsortieren", {{"schema", "{jahr}/{typ}"}}, 200},
      {"POST", "/api/ordner/anlegen", {{"pfad", ordner + "/neu"}}, 0},
      {"POST", "/api/ordner/deuten", {{"eingabe", (dd / ordner).string()}}, 0},
      {"POST", "/api/ordner/loeschen", {{"pfad", ordner}}, 0},
      {"POST", "/api/betrieb/verarbeitung/neu", Json::object(), 0},
      {"POST", "/verbund/abgleichen", {{"eintraege", Json::array()}}, 0},
      {"POST", "/api/hochladen", Json::object(), 0, pdf},
      {"POST", "/teilen", Json::object(), 0, pdf},
      {"POST", "/api/teilen/kurzbefehl", Json::object(), 0, pdf},
      {"POST", "/api/lokal/senden", Json::object(), 0, pdf},
      {"POST", "/api/konten/warteschlange/entfernen", {{"beleg", doc}}, 422},
      {"POST", "/api/betrieb/entfernen", {{"alles", true}}, 0},
      {"POST", "/api/betrieb/alles-entfernen", Json::object(), 0},
      {"POST", "/api/chat/ausfuehren", {{"aktion", "loeschen"}, {"ids", Json::array({doc})}}, 200},
      {"POST", "/api/chat/ausfuehren", {{"aktion", "verschieben"}, {"wert", "Anderswo"}, {"ids", Json::array({doc})}}, 200},
  };
  for (const auto& f : faelle) {
    test::HttpAnfrage a;
    a.method = f.methode;
    a.url = "http://127.0.0.1:" + std::to_string(server->port()) + f.pfad;
    // Chooses the body form for the case. The multipart text is assembled by hand: each part opens
    // with two dashes and the boundary, a blank line separates its headers from the content, and
    // the closing boundary ends with two more dashes. The boundary must not occur in the PDF
    // bytes.
    if (f.datei.empty()) {
      a.body = f.body.dump();
      a.headers = {"Content-Type: application/json"};
    } else {
      const std::string grenze = "----schutzgrenze";
      a.body = "--" + grenze + "\r\nContent-Disposition: form-data; name=\"dateien\"; filename=\"rechnung.pdf\"\r\n"
               "Content-Type: application/pdf\r\n\r\n" + f.datei + "\r\n--" + grenze + "--\r\n";
      a.headers = {"Content-Type: multipart/form-data; boundary=" + grenze};
    }
    const auto r = test::http(a);
    if (f.status != 0) {
      EXPECT_EQ(r.status, f.status) << f.pfad << " " << f.body.dump() << " " << r.body.substr(0, 300);
    }
    // Holds for the cases with a fixed status as well. A refusal is fine, but a server error would
    // mean that the route failed somewhere in the middle of its work.
    EXPECT_LT(r.status, 500) << f.pfad << " " << r.body.substr(0, 300);
    EXPECT_EQ(abdruck(conn, doc, dd), vorher) << f.pfad << " " << f.body.dump();
  }
  // The table has 32 rows. The correction route and the chat route appear twice, which leaves 30
  // different routes. A route added to the table without changing this number fails here, so the
  // count and the table are updated together.
  EXPECT_EQ(faelle.size() - 2, 30u) << "every route of the table, two of them twice";
}

// Three small areas that share the page state: contacts with their name rules, the language of
// documents, and the logo of a sender with its upload checks.
TEST_F(ApiRechnungen, ContactsLanguageAndLogo) {
  auto k = post("/rechnungen/kontakte", {{"name", "Werft Nord"}, {"ort", "Kiel"}, {"land", "de"}});
  const auto kid = k["id"].get<std::int64_t>();
  ASSERT_EQ(k["kontakte"].size(), 1u);
  // The country code is stored in capitals, whatever the case in which it was typed.
  EXPECT_EQ(k["kontakte"][0]["land"], "DE");
  // Names are compared without regard to case, so this counts as the contact that already exists.
  // Without an id the request means a new contact, and that makes the name a duplicate.
  EXPECT_EQ(post("/rechnungen/kontakte", {{"name", "werft nord"}}, 422)["detail"], "Diesen Kontakt gibt es schon.");
  EXPECT_EQ(post("/rechnungen/kontakte", {{"name", " "}}, 422)["detail"], "Ein Kontakt braucht einen Namen.");
  // With an id the same route changes the existing contact. Keeping its own name is no duplicate
  // then.
  auto geaendert = post("/rechnungen/kontakte", {{"id", kid}, {"name", "Werft Nord"}, {"ort", "Lübeck"}});
  EXPECT_EQ(geaendert["id"], kid);
  EXPECT_EQ(geaendert["kontakte"][0]["ort"], "Lübeck");
  // Deleting an unknown contact is not an error: the answer is the unchanged list, so a repeated
  // delete does no harm.
  EXPECT_EQ(post("/rechnungen/kontakte/999/loeschen", Json::object())["kontakte"].size(), 1u);
  EXPECT_EQ(post("/rechnungen/kontakte/" + std::to_string(kid) + "/loeschen", Json::object())["kontakte"].size(), 0u);

  EXPECT_EQ(post("/rechnungen/sprache", {{"sprache", "en"}})["sprache"], "en");
  EXPECT_EQ(post("/rechnungen/sprache", {{"sprache", "fr"}}, 422)["detail"],
            "Diese Sprache gibt es für Dokumente nicht.");
  // The refused language in between left the earlier choice in place, and a fresh read shows that
  // the choice was stored and not merely echoed.
  EXPECT_EQ(get("/rechnungen")["sprache"], "en");

  // Sends a logo as multipart data and returns the raw answer. The file name and content type
  // claim PNG whatever the content is, so the route has to judge by the bytes themselves.
  auto hochladen = [&](const std::string& inhalt) {
    const std::string grenze = "----logogrenze";
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url("/rechnungen/profil/standard/logo");
    a.body = "--" + grenze + "\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"logo.png\"\r\n"
             "Content-Type: image/png\r\n\r\n" + inhalt + "\r\n--" + grenze + "--\r\n";
    a.headers = {"Content-Type: multipart/form-data; boundary=" + grenze};
    return test::http(a);
  };
  // refused on its first bytes and its size, before anything decodes it
  auto r = hochladen("GIF89a....");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["detail"], "Das Logo muss PNG, JPEG oder WebP sein.");
  // A valid PNG signature gets this past the format check. The signature's 8 bytes plus 5,242,880
  // more are 8 bytes above 5 MB, so the size rule alone decides.
  r = hochladen("\x89PNG\r\n\x1a\n" + std::string(5242880, 'x'));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["detail"], "Das Logo ist größer als 5 MB.");
  // Neither refused upload left a file behind: the profile still has no logo to serve.
  EXPECT_EQ(test::http_get(url("/rechnungen/profil/standard/logo")).status, 404);

  // A small real picture, 80 pixels wide and 40 high, encoded by the project's own PNG writer. The
  // accepted case has to be decodable, which a bare signature is not.
  cv::Mat bild(40, 80, CV_8UC3, cv::Scalar(30, 120, 200));
  const auto png = ocr::bildcodec::png(bild);
  r = hochladen(std::string(png.begin(), png.end()));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string logo;
  const Json stand = Json::parse(r.body);
  for (const auto& p : stand["profile"])
    if (p["kennung"] == "standard") logo = p["logo"].get<std::string>();
  // The profile holds a path relative to its folder for senders, so the data folder can be moved
  // without breaking the logo.
  EXPECT_EQ(logo.rfind("absender/", 0), 0u) << logo;
  auto bild_antwort = test::http_get(url("/rechnungen/profil/standard/logo"));
  EXPECT_EQ(bild_antwort.status, 200);
  EXPECT_EQ(bild_antwort.header("content-type"), "image/png");
  // The answer is checked by its content as well as its header: the bytes served begin with the
  // PNG signature.
  EXPECT_EQ(bild_antwort.body.rfind("\x89PNG", 0), 0u);
  EXPECT_EQ(test::http_get(url("/rechnungen/profil/unbekannt/logo")).status, 404);
}

TEST_F(ApiRechnungen, GobdStateAndProcedureDocumentation) {
  const auto [id, basis] = speichern("g1", entwurf());
  post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  auto g = get("/rechnungen/gobd");
  // One issued document, protection in place and an empty list of deviations: the state a ledger
  // should report straight after an ordinary issue.
  EXPECT_EQ(g["gestellt"], 1);
  EXPECT_TRUE(g["schutz"]);
  EXPECT_EQ(g["abweichungen"], Json::array());
  auto v = test::http_get(url("/rechnungen/verfahrensdokumentation"));
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.header("content-type"), "application/pdf");
  EXPECT_NE(v.header("content-disposition").find("attachment; filename=\"verfahrensdokumentation-rechnungen.pdf\""),
            std::string::npos);
  EXPECT_EQ(v.body.rfind("%PDF-", 0), 0u);
}

// The number state lists a series for each pair of sender and document kind, whether or not a
// number has been given in it yet.
TEST_F(ApiRechnungen, NumberStateNamesEverySeriesWithItsLastAndNextNumber) {
  const auto [id, basis] = speichern("n1", entwurf());
  post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  auto n = get("/rechnungen/nummernstand");
  // The circle is empty for the first issuing right. The test on replacing a device shows the
  // other case, where a longer circle name appears.
  EXPECT_EQ(n["kreis"], "");
  EXPECT_FALSE(n["sperre"]);
  EXPECT_EQ(n["bestaetigung"], "Tnsdt ujegyb");
  std::map<std::string, Json> je;
  // Sender and kind together form the key, because several senders have an invoice series and a
  // sender has several kinds. The kind alone would let one series overwrite another in this map.
  for (const auto& r : n["reihen"]) je[r["kennung"].get<std::string>() + ":" + r["art"].get<std::string>()] = r;
  ASSERT_TRUE(je.count("standard:rechnung")) << n.dump();
  EXPECT_EQ(je["standard:rechnung"]["vorlage"], "RE-{jahr}-{nummer:04}");
  // the last number counts in the current year; the invoice is dated 2026
  EXPECT_EQ(je["standard:rechnung"]["letzte"], n["jahr"] == 2026 ? "RE-2026-0001" : "");
  EXPECT_TRUE(je["standard:rechnung"]["vergeben"]);
  EXPECT_FALSE(je["standard:angebot"]["vergeben"]);
  EXPECT_EQ(je["standard:angebot"]["letzte"], "");
  // The private profile has a cancellation series although nothing was issued under it, so the
  // list comes from the profiles and not from the numbers already given.
  EXPECT_TRUE(je.count("privat:storno"));
}

}  // namespace
}  // namespace fendrel::api

namespace fendrel::api {
namespace {

// A new installation without an issuing right.
class ApiRechnungenNeu : public ApiRechnungen {
 protected:
  // Keeps the base fixture's server and settings and leaves the database without an issuing right,
  // as on a first start.
  bool mit_ausstellrecht() const override { return false; }
};

// Saving a sender profile sets up the first issuing right of a lone new
// installation, only once the discovery has listened long enough without
// hearing anyone and no other device is known; reading the page never does.
TEST_F(ApiRechnungenNeu, SavingAProfileOfALoneNewInstallationSetsUpTheIssuingRight) {
  // The discovery gets a free loopback port to listen on and another as its target, so the test
  // neither reaches the real network nor hears devices there. Other running installations could
  // otherwise keep the lone state from ever coming about.
  test::Umgebungsvariable port("FENDREL_RUNDRUF_PORT", std::to_string(test::freier_port()));
  test::Umgebungsvariable ziele("FENDREL_RUNDRUF_ZIELE", "127.0.0.1:" + std::to_string(test::freier_port()));
  test::Umgebungsvariable aus("FENDREL_RUNDRUF_AUS", nullptr);
  ASSERT_TRUE(verbund_rundruf::starte(dd));
  // Stops the discovery on every way out, also when an assertion returns early. It is declared
  // after the environment variables, so it is destroyed first and the discovery has ended by the
  // time the environment is restored.
  struct Halt {
    ~Halt() { verbund_rundruf::stoppe(); }
  } halt;
  const Json profil_eingabe = {{"kennung", "standard"}, {"name", "Fennwerk GmbH"}};
  // The profile itself is saved here, yet the issuing right is withheld. Silence in the first
  // moment proves nothing, because another device may not have spoken yet.
  EXPECT_FALSE(post("/rechnungen/profil", profil_eingabe)["ausstellrecht"]["eingerichtet"])
      << "the discovery has not listened long enough";
  // Changes the database through a connection of its own and commits, so the server sees the
  // change on its next request as if another process had made it.
  auto sql = [&](const char* befehl) {
    auto c = db::connect(config::load_settings(dd).db_path());
    c.execute(befehl);
    c.commit();
  };
  sql("INSERT INTO verbund_geraete (kennung, name, selbst) VALUES ('fremd', 'Laptop', 0)");
  // Waits at most 300 × 50 ms, 15 seconds, and stops as soon as the discovery has listened long
  // enough. The assertion after the loop tells a timeout from success.
  for (int i = 0; i < 300 && !verbund_rundruf::allein_im_netz(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(verbund_rundruf::allein_im_netz());
  // The network is quiet now, so the row of the other device is the single reason left for holding
  // the right back. Setting up a second right beside it could lead two devices to give the same
  // numbers.
  EXPECT_FALSE(post("/rechnungen/profil", profil_eingabe)["ausstellrecht"]["eingerichtet"])
      << "another device belongs to this folder";
  sql("DELETE FROM verbund_geraete WHERE kennung = 'fremd'");
  // All conditions are met at this point, which makes it the right moment to show that a read
  // still changes nothing. The next line sends the same profile as before and succeeds.
  EXPECT_FALSE(get("/rechnungen")["ausstellrecht"]["eingerichtet"]) << "a read sets nothing up";
  const auto recht = post("/rechnungen/profil", profil_eingabe)["ausstellrecht"];
  EXPECT_TRUE(recht["eingerichtet"]);
  EXPECT_TRUE(get("/rechnungen")["ausstellrecht"]["eingerichtet"]);
  EXPECT_TRUE(recht["frei"]) << recht.dump();
  // The right is usable and not merely shown as set up: a draft saved now receives a number.
  const auto [id, basis] = speichern("neu-1", entwurf());
  EXPECT_FALSE(post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}})["nummer"].get<std::string>().empty());
}

// Finds a sender by its key, or returns null. Like zeile, it hands out a pointer into the given
// state, which has to stay alive while the pointer is used.
const Json* profil(const Json& stand, const std::string& kennung) {
  for (const auto& p : stand["profile"])
    if (p["kennung"] == kennung) return &p;
  return nullptr;
}

// Reading the page changes neither the settings nor the database, also for a
// company profile without bank details beside its company's account; saving
// the profile takes them in, and issuing goes on from it.
TEST_F(ApiRechnungen, AReadOfThePageWritesNothingAndASavedProfileTakesItsAccountsBankDetails) {
  const std::string iban = "DE02120300000000202051";
  {
    // Builds the gap to be filled: the sender's bank details are empty in the settings, while the
    // database holds an account assigned to that sender. The connection closes with the block, so
    // its own activity is over before the files are compared.
    auto s = config::load_settings(dd);
    auto profile = s.rechnungen.profile();
    profile[0].set_iban("");
    profile[0].set_bic("");
    s.rechnungen.set_profile(profile);
    config::save_settings(s);
    auto conn = db::connect(s.db_path());
    db::KontoDaten k;
    k.iban = iban;
    k.bank = "Deutsche Kreditbank";
    k.bezeichnung = "Geschäftskonto";
    k.bic = "BYLADEM1001";
    k.zuordnung = db::KontoZuordnung{std::nullopt, std::string("standard"), true};
    finanzverbund::konto_schreiben(conn, k);
    conn.commit();
  }
  const auto db_pfad = config::load_settings(dd).db_path();
  // Reads the settings file, the database and the database's write-ahead log as raw bytes. A
  // missing file gets a marker text, so that missing and empty stay distinct; the comparison of
  // the log below depends on that difference.
  auto bytes = [&] {
    std::vector<std::string> b;
    for (const fs::path& p : {dd / "config.toml", db_pfad, fs::path(db_pfad.string() + "-wal")})
      b.push_back(fs::exists(p) ? util::read_file(p) : std::string("(fehlt)"));
    return b;
  };
  const auto vorher = bytes();
  // Two reads, because the first might build something up that the second would write down.
  for (int i = 0; i < 2; ++i) {
    const auto stand = get("/rechnungen");
    ASSERT_NE(profil(stand, "standard"), nullptr);
    EXPECT_EQ(profil(stand, "standard")->at("iban"), "") << "a read takes nothing in";
  }
  const auto nachher = bytes();
  // Compared one by one and not as whole lists, so a failure names the file that changed.
  ASSERT_EQ(vorher.size(), nachher.size());
  EXPECT_TRUE(vorher[0] == nachher[0]) << "config.toml changed by a read";
  EXPECT_TRUE(vorher[1] == nachher[1]) << "the database changed by a read";
  // a write goes to the log first; opening a connection may leave an empty one
  EXPECT_TRUE(vorher[2] == nachher[2] || (vorher[2] == "(fehlt)" && nachher[2].empty()))
      << "the database's log changed by a read: " << nachher[2].size() << " bytes";

  // The request names only the key and a telephone number. The missing bank details are filled
  // from the assigned account as part of this save, though the body says nothing of them.
  const auto gespeichert = post("/rechnungen/profil", {{"kennung", "standard"}, {"telefon", "0341 654321"}});
  const Json* p = profil(gespeichert, "standard");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->at("iban"), iban);
  EXPECT_EQ(p->at("bic"), "BYLADEM1001");
  // The answer could hold a value filled in just for display. Reading the settings from disk shows
  // that it was written.
  EXPECT_EQ(config::load_settings(dd).rechnungen.profile()[0].iban(), iban) << "kept in the settings file";
  const auto [id, basis] = speichern("nach-profil", entwurf());
  const auto gestellt = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  EXPECT_FALSE(gestellt["nummer"].get<std::string>().empty()) << gestellt.dump().substr(0, 400);
}

// Covers what a saved profile goes through: keys made from names, typed values brought into one
// form, limits applied to day counts, and a table of bodies that are refused whole.
TEST_F(ApiRechnungen, ProfilesAreSavedWithTheirKeysAndChecksAndNothingOfARefusedBody) {
  auto a = post("/rechnungen/profil", {{"name", "Müller & Söhne GmbH"}, {"zahlungsziel_tage", 500},
                                       {"angebot_gueltig_tage", -3}, {"iban", " de89 3704 0044 0532 0130 00"},
                                       {"bic", "cobadeff xxx"}, {"land", "Österreich"}, {"ust_id", "atu 1234 5678"}});
  // The key comes from the name: letters become lower case, and a run of characters outside a to z
  // and digits becomes one hyphen. So "ü" turns into a hyphen, and " & " into a single one.
  EXPECT_EQ(a["kennung"], "m-ller-s-hne-gmbh");
  const Json* p = profil(a, "m-ller-s-hne-gmbh");
  ASSERT_NE(p, nullptr) << a["profile"].dump();
  // Day counts are pulled to the nearest limit instead of being refused: 500 becomes 365, and -3
  // becomes 0. Text in the same field is refused, as the table below shows.
  EXPECT_EQ((*p)["zahlungsziel_tage"], 365);
  EXPECT_EQ((*p)["angebot_gueltig_tage"], 0);
  // Blanks are removed and letters raised before the check digits are tested and the value is
  // stored. The BIC and the VAT id are treated alike, and a country's name is turned into its
  // code.
  EXPECT_EQ((*p)["iban"], "DE89370400440532013000");
  EXPECT_EQ((*p)["bic"], "COBADEFFXXX");
  EXPECT_EQ((*p)["land"], "AT");
  EXPECT_EQ((*p)["ust_id"], "ATU12345678");
  EXPECT_EQ((*p)["art"], "unternehmen");
  EXPECT_FALSE((*p)["standard"]) << "the standard profile was already chosen";
  // another name with the same key gets the next free key
  EXPECT_EQ(post("/rechnungen/profil", {{"name", "Müller Söhne GmbH"}})["kennung"], "m-ller-s-hne-gmbh-2");

  // a rename keeps the key; a template of the allowed form passes
  auto b = post("/rechnungen/profil", {{"kennung", "m-ller-s-hne-gmbh"}, {"name", "Müller KG"},
                                       {"vorlage_rechnung", "MU-{jahr}-{nummer:06}"}, {"standard", true}});
  EXPECT_EQ(b["kennung"], "m-ller-s-hne-gmbh");
  EXPECT_EQ(profil(b, "m-ller-s-hne-gmbh")->at("name"), "Müller KG");
  // The first profile of this test did not become the standard by itself. Here the request asks
  // for it, and the state reports the new choice.
  EXPECT_EQ(b["standard"], "m-ller-s-hne-gmbh");

  // By now the first profile carries the new name, and the name refused as a duplicate at the end
  // belongs to the second one. An empty sentence means that the wording is not compared, only that
  // there is one. The IBAN differs from the valid one in its last digit, so the check digits catch
  // it.
  const std::vector<std::pair<Json, std::string>> abgelehnt = {
      {{{"name", ""}}, "Name oder Firma fehlt."},
      {{{"kennung", "standard"}, {"name", "Neu"}, {"iban", "DE89370400440532013001"}}, "Die IBAN ist ungültig."},
      {{{"kennung", "standard"}, {"name", "Neu"}, {"bic", "12"}}, "Die BIC ist ungültig."},
      {{{"kennung", "standard"}, {"name", "Neu"}, {"akzent", "blau"}}, "Die Farbe muss als #rrggbb angegeben sein."},
      {{{"kennung", "standard"}, {"name", "Neu"}, {"land", "Atlantis"}},
       "Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY."},
      {{{"kennung", "standard"}, {"name", "Neu"}, {"vorlage_rechnung", "RE-{monat}-{nummer}"}},
       "Erlaubt sind die Platzhalter {jahr}, {nummer} und {kreis}."},
      {{{"kennung", "standard"}, {"name", "Neu"}, {"vorlage_angebot", "AN-{jahr}"}},
       "Die Vorlage braucht den Platzhalter {nummer}."},
      {{{"kennung", "standard"}, {"name", "Neu"}, {"zahlungsziel_tage", "zehn"}}, ""},
      // a key is text of the key form: neither a list's JSON text nor a path becomes a profile
      {{{"kennung", Json::array({"standard"})}, {"name", "Neu"}},
       "Die Kennung eines Absenders besteht aus Kleinbuchstaben, Ziffern und Bindestrichen."},
      {{{"kennung", "../../x"}, {"name", "Neu"}},
       "Die Kennung eines Absenders besteht aus Kleinbuchstaben, Ziffern und Bindestrichen."},
      {{{"kennung", 7}, {"name", "Neu"}}, "Die Kennung eines Absenders besteht aus Kleinbuchstaben, Ziffern und Bindestrichen."},
      // a second sender of one name, told apart neither by case nor by blanks, new or renamed
      {{{"name", " müller  SÖHNE gmbh "}},
       "Es gibt schon einen Absender namens Müller Söhne GmbH. Bitte wählen Sie einen anderen Namen."},
      {{{"kennung", "m-ller-s-hne-gmbh"}, {"name", "Müller Söhne GmbH"}},
       "Es gibt schon einen Absender namens Müller Söhne GmbH. Bitte wählen Sie einen anderen Namen."},
  };
  const auto vorher = config::load_settings(dd);
  // Most bodies carry the valid new name "Neu" beside the one bad field. If the fields were saved
  // one after another, that name would remain in the settings, and the comparison after the loop
  // would notice it.
  for (const auto& [body, satz] : abgelehnt) {
    auto r = post("/rechnungen/profil", body, 422);
    if (!satz.empty()) EXPECT_EQ(r["detail"], satz) << body.dump();
    EXPECT_FALSE(r["detail"].get<std::string>().empty());
  }
  EXPECT_TRUE(config::load_settings(dd).rechnungen == vorher.rechnungen) << "a refused body changes nothing";

  // a profile saved under its own name stays; the private profile may carry the firm's name
  post("/rechnungen/profil", {{"kennung", "m-ller-s-hne-gmbh-2"}, {"name", "Müller Söhne GmbH"}, {"ort", "Kiel"}});
  // The firm with this name already exists, and the save passes nevertheless: the rule against
  // equal names does not reach across to the private profile.
  auto c = post("/rechnungen/profil", {{"kennung", "privat"}, {"name", "Müller KG"}});
  EXPECT_EQ(profil(c, "privat")->at("name"), "Müller KG");
  EXPECT_EQ(profil(c, "m-ller-s-hne-gmbh-2")->at("ort"), "Kiel");
}

// A number template is checked when it is saved: what does not print the
// same in the register, the PDF and the XML is refused with the character
// and its place, and so is a template past the length limit; an accepted
// one issues a number that the XML carries byte for byte.
TEST_F(ApiRechnungen, ANumberTemplateWithCharactersThatDoNotPrintIsRefusedWhenSaved) {
  // Builds the expected sentence. Places count from 1 and in characters, not bytes, so the place
  // is the one a person would count to in the input field.
  const auto satz = [](int stelle, const std::string& zeichen) {
    return "Die Vorlage enthält an Stelle " + std::to_string(stelle) + " das Zeichen " + zeichen +
           ", das in einer Nummer nicht stehen darf.";
  };
  struct Fall {
    const char* was;
    std::string vorlage;
    std::string satz;
  };
  // Most rows hide a character that cannot be seen or that changes how its neighbours are shown.
  // The first needs an explicit length of 16, since a plain C string would end at the NUL: 11
  // characters stand before it, so it is the 12th. The long ones are 52 + 9 = 61 and 8 + 53 = 61
  // characters, one above the limit.
  const std::vector<Fall> faelle = {
      {"NUL", std::string("RE-{nummer}\0.exe", 16), satz(12, "U+0000")},
      {"CR LF", "RE-{nummer}\r\nX", satz(12, "U+000D")},
      {"a lone LF", "RE-{jahr}\n{nummer}", satz(10, "U+000A")},
      {"a tab", "RE\t{nummer}", satz(3, "U+0009")},
      {"right-to-left override", "RE-\u202e{nummer}", satz(4, "U+202E")},
      {"left-to-right mark", "\u200eRE-{nummer}", satz(1, "U+200E")},
      {"zero-width space", "RE\u200b-{nummer}", satz(3, "U+200B")},
      {"line separator", "RE-\u2028{nummer}", satz(4, "U+2028")},
      {"DEL", "RE\x7f{nummer}", satz(3, "U+007F")},
      {"C1 control", "RE\u0085{nummer}", satz(3, "U+0085")},
      {"no-break space", "RE\u00a0{nummer}", satz(3, "U+00A0")},
      {"61 characters", std::string(52, 'R') + "-{nummer}", "Die Vorlage ist länger als 60 Zeichen."},
      // Counted in characters, not bytes.
      {"61 characters of two bytes", "{nummer}" + [] { std::string u; for (int i = 0; i < 53; ++i) u += "Ü"; return u; }(),
       "Die Vorlage ist länger als 60 Zeichen."},
  };
  const auto vorher = config::load_settings(dd);
  for (const auto& f : faelle) {
    // The valid new name goes along with the refused template. The settings comparison after the
    // loop therefore shows that the body was refused as a whole.
    auto r = post("/rechnungen/profil", {{"kennung", "standard"}, {"name", "Neu"}, {"vorlage_rechnung", f.vorlage}}, 422);
    EXPECT_EQ(r["detail"], f.satz) << f.was;
  }
  EXPECT_TRUE(config::load_settings(dd).rechnungen == vorher.rechnungen) << "a refused template changes nothing";

  // Exactly 60 characters, spaces and letters beyond ASCII included: taken,
  // and issued the same in the register and the XML.
  std::string vorlage = "Rë–{jahr}/{nummer:04} Ü";
  while (util::codepoint_length(vorlage) < 60) vorlage += "ß";
  // The start of the template has 23 characters, and 37 more fill it up to exactly 60. In bytes it
  // is longer, as several characters take two or three, so a limit counted in bytes would refuse
  // it.
  post("/rechnungen/profil", {{"kennung", "standard"}, {"name", "Muster"}, {"vorlage_rechnung", vorlage}});
  Json e = entwurf("Stadtverwaltung Hamburg");
  e["empfaenger"]["leitweg_id"] = "04011000-12345-34";
  e["empfaenger"]["email"] = "rechnung@hamburg.example";
  e["kaeufer_referenz"] = "04011000-12345-34";
  const auto [id, basis] = speichern("standard", e);
  auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const std::string nummer = g["nummer"].get<std::string>();
  EXPECT_EQ(nummer.rfind("Rë–", 0), 0u) << nummer;
  // The first number of the series is padded to four digits, and the text after the placeholder
  // follows unchanged.
  EXPECT_NE(nummer.find("/0001 Üßß"), std::string::npos) << nummer;
  EXPECT_EQ(zeile(g, id)->at("nummer"), nummer);
  auto x = test::http_get(url("/rechnungen/" + std::to_string(id) + "/xml"));
  ASSERT_EQ(x.status, 200) << x.body;
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_buffer(x.body.data(), x.body.size()));
  // The file is parsed instead of searched as text, so a character written as an entity would
  // compare equal to the character itself. If the element were missing, the text would be empty
  // and differ from the number.
  EXPECT_EQ(std::string(xml.select_node("//rsm:ExchangedDocument/ram:ID").node().text().get()), nummer);
}

TEST_F(ApiRechnungen, BankDetailsGoFromAProfileToANewAccountAndBackIntoAnEmptyProfile) {
  auto s = config::load_settings(dd);
  auto conn = db::connect(s.db_path());
  // Counts the accounts with the sender's IBAN. It is called again after each save, because the
  // point of the test is that repeated saves leave the count at one.
  auto konten = [&] {
    return conn.scalar("SELECT count(*) FROM konten WHERE iban = 'DE89370400440532013000'").as_int();
  };
  ASSERT_EQ(konten(), 0);
  // The body sends just the bank's name. The IBAN comes from the profile that SetUp wrote, and the
  // account is made from the stored profile as a whole.
  post("/rechnungen/profil", {{"kennung", "standard"}, {"bank", "Commerzbank"}});
  EXPECT_EQ(konten(), 1) << "a company IBAN without an account gets one";
  post("/rechnungen/profil", {{"kennung", "standard"}, {"bank", "Commerzbank"}});
  EXPECT_EQ(konten(), 1) << "and only once";

  // an empty IBAN passes without a check; the save fills the gap from the
  // company's account and keeps it
  auto leer = post("/rechnungen/profil", {{"kennung", "standard"}, {"iban", ""}, {"bank", ""}, {"bic", ""}});
  EXPECT_EQ(profil(leer, "standard")->at("iban"), "DE89370400440532013000");
  EXPECT_EQ(profil(leer, "standard")->at("bank"), "Commerzbank");
  // The BIC was not part of any earlier request here. It went from the starting profile into the
  // new account and comes back from there.
  EXPECT_EQ(profil(leer, "standard")->at("bic"), "COBADEFFXXX");
  EXPECT_EQ(config::load_settings(dd).rechnungen.profile()[0].iban(), "DE89370400440532013000");
  EXPECT_EQ(profil(get("/rechnungen"), "standard")->at("iban"), "DE89370400440532013000");
}

TEST_F(ApiRechnungen, ProfileActionsKeepAProfileWithIssuedDocuments) {
  const auto [id, basis] = speichern("p1", entwurf());
  post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  // Issued documents refer to their sender, so a profile that has some cannot be deleted. The
  // profile made next has none, and deleting it works.
  EXPECT_EQ(post("/rechnungen/profil/standard/loeschen", Json::object(), 422)["detail"],
            "Dieses Profil hat gestellte Dokumente und bleibt deshalb; Sie können es umbenennen.");
  post("/rechnungen/profil", {{"name", "Zweitfirma"}});
  auto st = post("/rechnungen/profil/zweitfirma/standard", Json::object());
  EXPECT_EQ(st["standard"], "zweitfirma");
  auto weg = post("/rechnungen/profil/zweitfirma/loeschen", Json::object());
  EXPECT_EQ(profil(weg, "zweitfirma"), nullptr);
  EXPECT_EQ(weg["standard"], "standard") << "the standard falls back when its profile goes";
  // The stored choice is empty after the delete, while the answer names a profile. The fallback is
  // worked out on reading and is not written, so code that reads the settings directly has to
  // allow for an empty value.
  EXPECT_EQ(config::load_settings(dd).rechnungen.standard(), "");
  EXPECT_EQ(post("/rechnungen/profil/standard/drucken", Json::object(), 422)["detail"],
            "Diese Aktion gibt es nicht: drucken");
  // Removing a logo where there is none is accepted, and the answer is the current state.
  EXPECT_EQ(post("/rechnungen/profil/standard/logo-entfernen", Json::object())["standard"], "standard");
}

TEST_F(ApiRechnungen, IssuingRightActionsAnswerTheirRefusalsAndReplaceADeviceOnlyWithTheSentence) {
  struct Fall {
    std::string aktion;
    Json body;
    std::string satz;
  };
  // Refusals of the issuing right while this device holds it. A target of 31 characters is refused
  // where the 32 used further down pass, and the device cannot hand the right to itself. The
  // confirmation in the fifth row is not the sentence the page asks for.
  const std::vector<Fall> faelle = {
      {"einrichten", Json::object(), "Das Ausstellrecht ist schon eingerichtet."},
      {"uebernehmen", Json::object(), "Für dieses Gerät liegt keine Übergabe vor."},
      {"uebergeben", {{"ziel", std::string(31, 'a')}}, "Unbekanntes Zielgerät."},
      {"uebergeben", {{"ziel", rechnungen::nummern::geraet_kennung()}}, "Unbekanntes Zielgerät."},
      {"ersetzen", {{"bestaetigung", "jmz mgft hztoguo znguhh spkqm xwduzlekiz hxeg pxt"}},
       "Bitte den Satz genau so eintippen."},
      {"zaubern", Json::object(), "Diese Aktion gibt es nicht: zaubern"},
  };
  for (const auto& f : faelle)
    EXPECT_EQ(post("/rechnungen/ausstellrecht/" + f.aktion, f.body, 422)["detail"], f.satz) << f.aktion;

  // the sentence the page shows is the one the action takes
  const std::string satz = get("/rechnungen")["ausstellrecht"]["bestaetigung"];
  // Blanks around the sentence are tolerated, the sentence itself has to match. It is taken from
  // the page state and not written out here, so the test follows whatever the page shows.
  auto r = post("/rechnungen/ausstellrecht/ersetzen", {{"bestaetigung", "  " + satz + " "}});
  EXPECT_TRUE(r["ausstellrecht"]["frei"]) << r["ausstellrecht"].dump();
  EXPECT_TRUE(r["ausstellrecht"]["kreis"]) << "a replaced device always counts in a new circle";
  // The circle keeps the new numbers apart from those the replaced device may still have given.
  // Its name has 52 characters now, where a first right has an empty one.
  EXPECT_EQ(get("/rechnungen/nummernstand")["kreis"].get<std::string>().size(), 52u);

  // handed to another device: this one may no longer issue or open circles
  auto weg = post("/rechnungen/ausstellrecht/uebergeben", {{"ziel", std::string(32, 'b')}});
  EXPECT_FALSE(weg["ausstellrecht"]["frei"]);
  // The handover is addressed to another device, so this one is not offered to take it. Losing the
  // right and being able to claim it are reported separately.
  EXPECT_FALSE(weg["ausstellrecht"]["uebernehmen"]);
  EXPECT_EQ(post("/rechnungen/ausstellrecht/neuer-kreis", Json::object(), 422)["detail"],
            "Rechnungen stellt ein anderes Gerät aus.");
}

TEST_F(ApiRechnungen, ANumberStateCountedElsewhereIsTakenOver) {
  // The year is taken from the server's answer, so the numbers built below fit the series in
  // whatever year the test runs.
  const auto n = get("/rechnungen/nummernstand");
  const std::string jahr = std::to_string(n["jahr"].get<int>());
  // From the outside in: the list is no list, its entry is no object, the series is unknown,
  // nothing was filled in, and a number does not fit its template. In the last case the year is
  // missing between prefix and counter, so the number cannot be placed in the series.
  const std::vector<std::pair<Json, std::string>> abgelehnt = {
      {{{"angaben", "RE-1"}}, "Die Angaben sind unvollständig."},
      {{{"angaben", Json::array({"RE-1"})}}, "Die Angaben sind unvollständig."},
      {{{"angaben", Json::array({{{"kennung", "weg"}, {"art", "rechnung"}, {"nummer", "1"}}})}},
       "Diese Reihe gibt es nicht."},
      {{{"angaben", Json::array({{{"kennung", "standard"}, {"art", "rechnung"}, {"nummer", " "}}})}},
       "Bitte mindestens eine letzte Nummer eintragen."},
      {{{"angaben", Json::array({{{"kennung", "standard"}, {"art", "angebot"}, {"nummer", "AN-41"}}})}},
       "AN-41 passt nicht zur Vorlage AN-{jahr}-{nummer:04}."},
  };
  for (const auto& [body, satz] : abgelehnt)
    EXPECT_EQ(post("/rechnungen/nummernstand", body, 422)["detail"], satz) << body.dump();
  auto r = post("/rechnungen/nummernstand",
                {{"angaben", Json::array({{{"kennung", "standard"}, {"art", "angebot"}, {"nummer", "AN-" + jahr + "-0041"}},
                                          {{"kennung", "standard"}, {"art", "storno"}, {"keine", true}}})}});
  // 41 is entered as the last number used, so the next suggestion is 42. For the cancellations the
  // entry says that there is none, which counts as an answer and not as a gap.
  EXPECT_EQ(r["vorschlaege"]["standard"]["angebot"], "AN-" + jahr + "-0042");
  std::string letzte;
  // Read back with a separate request, to show that the last number was stored and did not just
  // shape the suggestion.
  const auto stand = get("/rechnungen/nummernstand");
  for (const auto& z : stand["reihen"])
    if (z["kennung"] == "standard" && z["art"] == "angebot") letzte = z["letzte"].get<std::string>();
  EXPECT_EQ(letzte, "AN-" + jahr + "-0041") << stand.dump();
}

}  // namespace
}  // namespace fendrel::api

namespace fendrel::api {
namespace {

// Name and content of every entry, in archive order.
std::vector<std::pair<std::string, std::string>> entpacken(const std::string& bytes) {
  // Opens the archive straight from memory. The source refers to the caller's bytes without
  // copying them, so they have to stay alive until the archive is closed; the names and contents
  // returned are copies. On failure the list is empty and the test is marked as failed.
  zip_error_t fehler;
  zip_error_init(&fehler);
  zip_source_t* q = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &fehler);
  zip_t* z = q ? zip_open_from_source(q, ZIP_RDONLY, &fehler) : nullptr;
  std::vector<std::pair<std::string, std::string>> out;
  if (!z) {
    // Opening hands the source over to the archive when it succeeds. After a failed opening it
    // still belongs to the caller, and this is the place that has to free it.
    if (q) zip_source_free(q);
    ADD_FAILURE() << "no ZIP";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // The index entry gives the unpacked size, so the buffer can be made in full before a single
    // read fills it.
    std::string inhalt(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, inhalt.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, inhalt);
  }
  zip_close(z);
  return out;
}

TEST_F(ApiRechnungen, PageStateCarriesItsListsAndEachProfilesChecks) {
  auto st = get("/rechnungen");
  ASSERT_FALSE(st["laender"].empty());
  // The home country is put first, outside the sorting, because it is the usual choice.
  EXPECT_EQ(st["laender"][0], (Json{{"code", "DE"}, {"name", "Deutschland"}}));
  // plain byte order: a name beginning with an umlaut comes after the Z names
  std::vector<std::string> namen;
  for (const auto& l : st["laender"]) namen.push_back(l["name"].get<std::string>());
  // The comparison skips the first entry for that reason. In UTF-8 an umlaut starts with a byte
  // above those of the plain letters, which is why the last name is the one beginning with "Ö".
  EXPECT_TRUE(std::is_sorted(namen.begin() + 1, namen.end()));
  EXPECT_EQ(namen.back(), "Österreich");
  std::map<std::string, std::string> einheit;
  for (const auto& e : st["einheiten"]) einheit[e["code"].get<std::string>()] = e["name"].get<std::string>();
  EXPECT_EQ(einheit["C62"], "Stück");
  EXPECT_EQ(einheit["LS"], "pauschal");
  std::vector<std::string> faelle;
  for (const auto& f : st["steuerfaelle"]) faelle.push_back(f["code"].get<std::string>());
  // The order is part of the expectation, since the list is shown as it comes.
  EXPECT_EQ(faelle, (std::vector<std::string>{"inland", "reverse_charge", "ig_lieferung", "nicht_steuerbar"}));
  EXPECT_EQ(st["waehrungen"][0], "EUR");
  EXPECT_EQ(st["abschlaege_frei"], Json::array());
  EXPECT_EQ(st["nummernkonflikte"], Json::array());
  EXPECT_EQ(st["nummernkonflikte_hinweis"], "");
  EXPECT_EQ(st["hinweis_19"], "Steuerfreier Kleinunternehmer gemäß § 19 UStG. Es wird keine Umsatzsteuer berechnet.");
  const Json* p = profil(st, "standard");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p)["vorlagen"]["rechnung"], "RE-{jahr}-{nummer:04}");
  ASSERT_FALSE((*p)["pruefung"].empty());
  // Checks the shape of an entry and not its content, so the wording of the checks may change
  // freely while the fields the page reads stay.
  for (const char* k : {"schluessel", "titel", "ok", "grund", "ziel"}) EXPECT_TRUE((*p)["pruefung"][0].contains(k)) << k;

  // an issued interim invoice waits to be deducted by a final one
  Json e = entwurf();
  // An interim invoice is a normal invoice with its kind set. Issuing it is what makes it
  // available, and the list was empty before it.
  e["rechnungsart"] = "abschlag";
  const auto [id, basis] = speichern("ab1", e);
  auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  ASSERT_EQ(g["abschlaege_frei"].size(), 1u) << g["abschlaege_frei"].dump();
  EXPECT_EQ(g["abschlaege_frei"][0]["id"], id);
  EXPECT_EQ(g["abschlaege_frei"][0]["netto"], "100.00");
  EXPECT_EQ(g["abschlaege_frei"][0]["brutto"], "119.00");
}

TEST_F(ApiRechnungen, CorrectionAndDunningPreviewsStartFromTheIssuedInvoice) {
  Json e = entwurf();
  // Two equal lines of 119.00 gross make 238.00, so crediting one of them leaves a remainder that
  // is neither zero nor the whole.
  e["positionen"].push_back(e["positionen"][0]);
  e["positionen"][1]["bezeichnung"] = "Zweite Leistung";
  const auto [id, basis] = speichern("v1", e);
  post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const std::string rid = std::to_string(id);

  auto k = get("/rechnungen/" + rid + "/korrektur");
  EXPECT_FALSE(k["schon_korrigiert"]);
  EXPECT_EQ(k["brutto"], "238.00");
  EXPECT_EQ(k["rest"], "238.00");
  ASSERT_EQ(k["positionen"].size(), 2u);
  EXPECT_EQ(k["positionen"][1]["index"], 1);
  EXPECT_EQ(k["positionen"][1]["bezeichnung"], "Zweite Leistung");
  // Before any correction the open quantity equals the invoiced one. A correction lowers it, which
  // keeps a line from being credited twice.
  EXPECT_EQ(k["positionen"][1]["offen"], k["positionen"][1]["menge"]);

  // A preview of the reminder that would be written: its level, the claim and suggested texts. The
  // level is 1 as no reminder has been sent for this invoice.
  auto m = get("/rechnungen/" + rid + "/mahnung");
  EXPECT_EQ(m["mahnstufe"], 1);
  EXPECT_EQ(m["bezug_nummer"], "RE-2026-0001");
  EXPECT_EQ(m["brutto"], "238.00");
  EXPECT_EQ(m["gezahlt"], "0");
  // overdue since mid-October, yet interest nobody released is no part of the claim: 2 × 119.00 = 238.00
  EXPECT_EQ(m["offen"], "238.00");
  EXPECT_EQ(m["zinsen"], "0") << m.dump();
  EXPECT_EQ(m["hinweis_vorschlag"], "") << "a payment reminder has no legal-steps paragraph";
  EXPECT_NE(m["text_vorschlag"].get<std::string>().find("RE-2026-0001"), std::string::npos);

  // a partial cancellation of the first line: the preview knows what is left
  post("/rechnungen/" + rid + "/korrigieren",
       {{"kennung", "k1"}, {"art", "teil"}, {"positionen", Json::array({{{"index", 0}, {"menge", "1"}}})}});
  k = get("/rechnungen/" + rid + "/korrektur");
  EXPECT_TRUE(k["schon_korrigiert"]);
  // 238.00 less the 119.00 of the cancelled line.
  EXPECT_EQ(k["rest"], "119.00");
  // Compared as a number, because the open quantity is text and zero may be written with or
  // without decimals.
  EXPECT_EQ(std::stod(k["positionen"][0]["offen"].get<std::string>()), 0.0);

  EXPECT_EQ(get("/rechnungen/999/korrektur", 422)["detail"], "Rechnung nicht gefunden");
  EXPECT_EQ(get("/rechnungen/999/mahnung", 422)["detail"], "Rechnung nicht gefunden");
}

// Pictures of drafts are kept in the preview folder. The test counts the files there to tell a
// reused picture from a new one, which the answer alone would not show.
TEST_F(ApiRechnungen, PageImageIsCachedByThePdfsContent) {
  const auto [id, basis] = speichern("b1", entwurf());
  const std::string pfad = "/rechnungen/" + std::to_string(id) + "/bild";
  auto bilder = [&] {
    std::size_t n = 0;
    for (const auto& d : fs::directory_iterator(dd / "vorschau")) n += d.path().extension() == ".png";
    return n;
  };
  auto a = test::http_get(url(pfad));
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_EQ(a.header("content-type"), "image/png");
  EXPECT_EQ(a.body.rfind("\x89PNG", 0), 0u);
  // The two answers being equal would also hold if the picture were drawn twice. The count on the
  // next line settles that it was not.
  EXPECT_EQ(test::http_get(url(pfad)).body, a.body);
  EXPECT_EQ(bilder(), 1u) << "an unchanged draft reuses its picture";
  Json e = entwurf();
  e["positionen"][0]["bezeichnung"] = "Andere Leistung";
  // The change is saved on the current base, so it is accepted. The old picture stays in the
  // folder, and the count goes from one to two.
  post("/rechnungen/entwurf", {{"kennung", "b1"}, {"entwurf", e}, {"basis", basis}});
  EXPECT_EQ(test::http_get(url(pfad)).status, 200);
  EXPECT_EQ(bilder(), 2u) << "a changed draft gets a picture of its own";
  for (const auto& d : fs::directory_iterator(dd / "vorschau"))
    EXPECT_EQ(d.path().filename().string().rfind("rechnung_", 0), 0u) << "no temporary file stays";

  // a draft that does not make a document yet: no picture, and the PDF says why
  Json kaputt = entwurf();
  kaputt["datum"] = "kein Datum";
  const auto [kid, kbasis] = speichern("b2", kaputt);
  // A draft may be saved although it cannot become a document yet. The picture route answers 204,
  // no content, so a page can simply leave the picture out, while the PDF route refuses with 422
  // and a body.
  EXPECT_EQ(test::http_get(url("/rechnungen/" + std::to_string(kid) + "/bild")).status, 204);
  auto pdf = test::http_get(url("/rechnungen/" + std::to_string(kid) + "/pdf/x.pdf"));
  EXPECT_EQ(pdf.status, 422) << pdf.body;
  EXPECT_EQ(get("/rechnungen/999/bild", 422)["detail"], "Rechnung nicht gefunden");
}

TEST_F(ApiRechnungen, ExportHoldsEveryIssuedDocumentTheListAndTheAuditFiles) {
  // Sends no body, as the export takes no choices, and returns the raw answer because the content
  // is a ZIP and not JSON.
  auto exportieren = [&] {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = url("/rechnungen/export");
    return test::http(a);
  };
  // An export before anything has been issued is valid: the audit files and the list are there,
  // the list with its heading line alone.
  auto leer = exportieren();
  ASSERT_EQ(leer.status, 200) << leer.body.substr(0, 300);
  EXPECT_EQ(leer.header("content-type"), "application/zip");
  EXPECT_NE(leer.header("content-disposition").find("attachment; filename=\"rechnungen.zip\""), std::string::npos);
  auto eintraege = entpacken(leer.body);
  std::vector<std::string> namen;
  for (const auto& [n, _] : eintraege) namen.push_back(n);
  EXPECT_EQ(namen, (std::vector<std::string>{"liste.csv", "betriebspruefung/index.xml",
                                             "betriebspruefung/rechnungen.csv", "betriebspruefung/positionen.csv",
                                             "betriebspruefung/protokoll.csv"}));
  EXPECT_EQ(eintraege[0].second, "Nummer;Art;Status;Datum;Kunde;Brutto\n");
  auto s = config::load_settings(dd);
  auto conn = db::connect(s.db_path());
  // Each export is written to the number log. The newest entry is read, and its text is 0 as there
  // was no document to export.
  EXPECT_EQ(conn.scalar("SELECT text FROM nummern_protokoll WHERE art = 'export' ORDER BY id DESC LIMIT 1").as_text(),
            "0");
  EXPECT_NE(get("/rechnungen/gobd")["letzter_export"], "");

  const auto [id, basis] = speichern("e1", entwurf());
  auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const std::string pdf_name = zeile(g, id)->at("pdf_name").get<std::string>();
  auto st = post("/rechnungen/" + std::to_string(id) + "/stornieren", {{"kennung", "s1"}});
  // A saved draft that must not turn up in the export, neither as a file nor as a row of the list.
  speichern("e2", entwurf("Nur Entwurf"));
  eintraege = entpacken(exportieren().body);
  // The map gives access by name but loses the order of the archive. The check that documents come
  // first therefore uses the list it was made from.
  std::map<std::string, std::string> je(eintraege.begin(), eintraege.end());
  ASSERT_TRUE(je.count("rechnung/" + pdf_name)) << eintraege.size();
  EXPECT_EQ(je["rechnung/" + pdf_name].rfind("%PDF-", 0), 0u);
  EXPECT_EQ(eintraege[0].first, "rechnung/" + pdf_name) << "documents come first, in row order";
  bool storno = false;
  for (const auto& [n, _] : eintraege) storno = storno || n.rfind("storno/", 0) == 0;
  EXPECT_TRUE(storno);
  const std::string liste = je["liste.csv"];
  // The list shows the state at the time of the export: the invoice has already become cancelled,
  // and its cancellation stands as an issued document after it. The text is compared by its
  // beginning, so the cancellation's own date may be any day.
  EXPECT_EQ(liste.rfind("Nummer;Art;Status;Datum;Kunde;Brutto\n"
                        "RE-2026-0001;rechnung;storniert;2026-10-01;Kontorhaus Brandt;119.00\n"
                        "ST-2026-0001;storno;gestellt;",
                        0),
            0u)
      << liste;
  // Three line ends: the heading, the invoice and its cancellation. The draft would make it four.
  EXPECT_EQ(std::count(liste.begin(), liste.end(), '\n'), 3) << "drafts are not exported";
  (void)st;
  // Without a number conflict the file for them is left out entirely, not added empty.
  EXPECT_FALSE(je.count("nummernkonflikte.csv"));
  // The cancellation is the row after the invoice, so the log names id + 1. The draft saved later
  // has a higher row and does not count.
  EXPECT_EQ(conn.scalar("SELECT text FROM nummern_protokoll WHERE art = 'export' ORDER BY id DESC LIMIT 1").as_text(),
            std::to_string(id + 1));
}

// A PDF changed on disk after issuing is neither served nor packed: both say why.
TEST_F(ApiRechnungen, AnIssuedPdfChangedOnDiskIsRefusedWhenServedAndExported) {
  const auto [id, basis] = speichern("e1", entwurf());
  auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const std::string pdf_name = zeile(g, id)->at("pdf_name").get<std::string>();
  const std::string pfad = url("/rechnungen/" + std::to_string(id) + "/pdf/" + pdf_name);
  ASSERT_EQ(test::http_get(pfad).status, 200);
  // The file check answers null while the stored file matches what was issued, and the sentence
  // once it does not. Asking before the change shows that the later answer comes from the change.
  EXPECT_EQ(get("/rechnungen/" + std::to_string(id) + "/dateipruefung")["satz"], nullptr);
  auto s = config::load_settings(dd);
  auto conn = db::connect(s.db_path());
  // The path stands in the invoice's own row if it has one, and otherwise in its document's row.
  // An empty text counts like a missing one, which is what nullif is for.
  const auto relativ = conn.scalar("SELECT coalesce(nullif(r.datei, ''), d.stored_path) FROM rechnungen r "
                                   "LEFT JOIN documents d ON d.id = r.document_id WHERE r.id = ?",
                                   {id})
                           .as_text();
  const auto datei = dd / relativ;
  // A comment line after the end of the PDF leaves it readable in a viewer. The change is found by
  // comparing the content, not because the file fails to open.
  util::write_atomic(datei, util::read_file(datei) + "% nachher angehängt\n");

  const std::string satz = "Die Datei wurde nach dem Stellen verändert.";
  EXPECT_EQ(get("/rechnungen/" + std::to_string(id) + "/dateipruefung")["satz"], satz);
  auto a = test::http_get(pfad);
  EXPECT_EQ(a.status, 409) << a.body.substr(0, 300);
  EXPECT_NE(a.body.find(satz), std::string::npos) << a.body.substr(0, 300);
  test::HttpAnfrage e;
  e.method = "POST";
  e.url = url("/rechnungen/export");
  auto x = test::http(e);
  EXPECT_EQ(x.status, 409) << x.body.substr(0, 300);
  // The export stops as a whole and names the number, so that nobody receives an archive in which
  // one document is altered or silently absent.
  EXPECT_NE(x.body.find("RE-2026-0001: " + satz), std::string::npos) << x.body.substr(0, 300);
}

// A number another device gave to a different document: the export lists
// both sides and carries the other device's PDF, and the page names it.
TEST_F(ApiRechnungen, ExportListsANumberConflictWithTheOtherDevicesDocument) {
  const auto [id, basis] = speichern("e1", entwurf("Eigen AG"));
  const auto nummer = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}})["nummer"].get<std::string>();
  // the other device's frozen state: one issued here under another number serves as its text
  const auto [anderes, anderes_basis] = speichern("e2", entwurf("Fremd AG"));
  post("/rechnungen/" + std::to_string(anderes) + "/stellen", {{"basis", anderes_basis}});
  auto s = config::load_settings(dd);
  auto conn = db::connect(s.db_path());
  // The frozen state is the text stored at issuing. It gives the other side a real customer, date
  // and amount without a second device.
  const std::string fremder_stand =
      conn.scalar("SELECT stand FROM rechnungen WHERE id = ?", {anderes}).as_text();
  // A minimal text that only starts like a PDF is enough, since it is carried along unchanged and
  // compared byte for byte.
  const std::string pdf = "%PDF-1.7\nvom anderen Gerät\n%%EOF\n";
  const std::string sha = util::sha256_hex(pdf);
  fs::create_directories(s.data_dir / "eingang");
  util::write_atomic(s.data_dir / "eingang" / "fremd.pdf", pdf);
  // The other device's file is registered as a received document. Its hash is the link: the
  // conflict names the hash, and the export finds the file to pack through it.
  db::register_document(conn, sha, "fremd.pdf", "eingang/fremd.pdf", "/quelle/fremd.pdf",
                        static_cast<std::int64_t>(pdf.size()), "2026-10-02T00:00:00");
  conn.commit();
  // What arrives from the other device: the same number as the own invoice, a different content,
  // and the hash of its PDF. There is no separate XML, so that hash is null.
  const Json objekt = {{"global_id", "geraet-b:17"},
                       {"beleg_sha256", sha},
                       {"daten", {{"nummer", nummer}, {"pdf_sha256", sha}, {"xml_sha256", nullptr}, {"stand", fremder_stand}}}};
  const auto eigene = id;  // a structured binding cannot be captured by every compiler we build with
  db::in_transaktion(conn, [&] { ASSERT_TRUE(rechnungen::nummernkonflikte::erfassen(conn, objekt, eigene, "geraet-b")); });

  test::HttpAnfrage a;
  a.method = "POST";
  a.url = url("/rechnungen/export");
  const auto r = test::http(a);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const auto eintraege = entpacken(r.body);
  std::map<std::string, std::string> je(eintraege.begin(), eintraege.end());
  const std::string eintrag = "nummernkonflikte/" + sha + ".pdf";
  // Each conflict gives two rows under the same number. The own side leaves device, hash and file
  // empty, while the other side names all three. The file is named after its hash, so two foreign
  // documents with equal names could not overwrite each other.
  EXPECT_EQ(je["nummernkonflikte.csv"], "Nummer;Seite;Gerät;Datum;Kunde;Brutto;PDF-SHA256;Datei\n" + nummer +
                                            ";eigen;;2026-10-01;Eigen AG;119.00;;\n" + nummer +
                                            ";fremd;geraet-b;2026-10-01;Fremd AG;119.00;" + sha + ";" + eintrag + "\n");
  EXPECT_EQ(je[eintrag], pdf) << "the other device's document travels with the export unchanged";

  const auto stand = get("/rechnungen");
  ASSERT_EQ(stand["nummernkonflikte"].size(), 1u);
  EXPECT_EQ(stand["nummernkonflikte"][0]["fremd"]["empfaenger"], "Fremd AG");
  EXPECT_NE(stand["nummernkonflikte_hinweis"], "");
}

// ---- figures, follow-up documents and payment states through the routes --------------------

// A draft with two rates and a 10 % allowance on the 19 % line:
//   line 1: 1 × 380.00 at 19 %, line 2: 1 × 48.60 at 7 %
//   allowance 10 % of 380.00 = 38.00 → basis 19 %: 342.00, tax 64.98; basis 7 %: 48.60, tax 3.402 → 3.40
//   lines 428.60, net 390.60, gross 390.60 + 64.98 + 3.40 = 458.98
Json mit_rabatt() {
  Json e = Json::parse(test::entwurf_json("Kontorhaus Brandt"));
  e["positionen"] = Json::array({{{"bezeichnung", "Beratung"}, {"menge", "1"}, {"einzelpreis", "380,00"}, {"satz", "19"}},
                                 {{"bezeichnung", "Fachbuch"}, {"menge", "1"}, {"einzelpreis", "48,60"}, {"satz", "7"}}});
  // zuschlag false makes this an allowance and not a surcharge, and the rate ties it to the 19 %
  // line. The 7 % line is left alone, so the two tax bases have to be kept apart.
  e["nachlaesse"] = Json::array({{{"zuschlag", false}, {"grund", "Treuerabatt"}, {"satz", "19"}, {"prozent", "10"}}});
  return e;
}

// Turns year-month-day text into the German day.month.year by cutting at fixed places: day from 8,
// month from 5, year from 0. It needs the full ten characters; substr throws for a text that ends
// before the place it starts at.
std::string tt_mm_jjjj(const std::string& iso) { return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4); }

TEST_F(ApiRechnungen, TypedNumbersAreReadInGermanAndPlainFormAndAnUnreadableOneIsNamed) {
  struct Fall {
    std::string menge, preis, netto;
  };
  // When both signs occur, the last one separates the decimals and the other one groups thousands.
  // That is why "1.200,00" and "1,200.50" are both read, the second giving 4.5 × 1200.50 =
  // 5402.25. Blanks around a number are ignored, so " 0,5 " times 3 is 1.50.
  const std::vector<Fall> faelle = {
      {"1", "1.200,00", "1200.00"},         // thousands dot, decimal comma
      {"1", "1200,00", "1200.00"},
      {"1", "1200.00", "1200.00"},          // plain
      {"4,5", "1.200,00", "5400.00"},       // 4.5 × 1200.00
      {"4.5", "1,200.50", "5402.25"},       // 4.5 × 1200.50 = 5402.25
      {"2", "1.234.567,89", "2469135.78"},  // 2 × 1234567.89
      {"3", " 0,5 ", "1.50"},
  };
  for (const auto& f : faelle) {
    Json e = entwurf();
    e["positionen"][0]["menge"] = f.menge;
    e["positionen"][0]["einzelpreis"] = f.preis;
    auto r = post("/rechnungen/pruefen", {{"entwurf", e}});
    EXPECT_EQ(r["netto"], f.netto) << f.menge << " × " << f.preis << " " << r.dump().substr(0, 300);
  }
  struct Kaputt {
    std::string feld, wert, satz;
  };
  for (const auto& k : std::vector<Kaputt>{{"einzelpreis", "1.2.00,5", "Position 2: Der Einzelpreis ist keine Zahl."},
                                           {"menge", "zwei", "Position 2: Die Menge ist keine Zahl."},
                                           {"einzelpreis", "", "Position 2: Der Einzelpreis fehlt."},
                                           {"rabatt", "5,5,5", "Position 2: Der Rabatt ist keine Zahl."}}) {
    Json e = entwurf();
    // The bad value goes into a second line while the first stays valid. The sentence must then
    // say position 2, which shows that lines are counted from 1 for the reader although the index
    // here is 1.
    e["positionen"].push_back(e["positionen"][0]);
    e["positionen"][1][k.feld] = k.wert;
    auto r = post("/rechnungen/pruefen", {{"entwurf", e}});
    EXPECT_FALSE(r["bereit"]);
    EXPECT_EQ(r["grund"], k.satz) << k.feld << "=" << k.wert;
  }
  // Allowances have their own count and wording, starting at 1 again, so the message leads to the
  // right place in the form.
  Json e = mit_rabatt();
  e["nachlaesse"][0]["prozent"] = "zehn";
  EXPECT_EQ(post("/rechnungen/pruefen", {{"entwurf", e}})["grund"], "Rabatt oder Zuschlag 1: Der Prozentsatz ist keine Zahl.");
  // issued from German input, the invoice carries the same figures
  e = entwurf();
  e["positionen"][0]["einzelpreis"] = "1.200,00";
  const auto [id, basis] = speichern("de-preis", e);
  auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  EXPECT_EQ(zeile(g, id)->at("brutto"), "1428.00");  // 1200.00 + 19 % 228.00
}

TEST_F(ApiRechnungen, TheTotalsBoxShowsLinesAllowancesNetTaxAndGrossAsThePdf) {
  auto r = post("/rechnungen/pruefen", {{"entwurf", mit_rabatt()}});
  ASSERT_TRUE(r.contains("summe_positionen")) << r.dump();
  EXPECT_EQ(r["summe_positionen"], "428.60");
  ASSERT_EQ(r["nachlaesse"].size(), 1u);
  EXPECT_EQ(r["nachlaesse"][0]["betrag"], "38.00");
  EXPECT_EQ(r["nachlaesse"][0]["grund"], "Treuerabatt");
  EXPECT_FALSE(r["nachlaesse"][0]["zuschlag"]);
  EXPECT_EQ(r["basis"], "390.60");
  // The group with the higher rate comes first, in the order of the lines.
  ASSERT_EQ(r["gruppen"].size(), 2u);
  EXPECT_EQ(r["gruppen"][0]["basis"], "342.00");
  EXPECT_EQ(r["gruppen"][0]["steuer"], "64.98");
  EXPECT_EQ(r["gruppen"][1]["basis"], "48.60");
  EXPECT_EQ(r["gruppen"][1]["steuer"], "3.40");
  EXPECT_EQ(r["brutto"], "458.98");
}

// Credits the invoice in two parts and checks that they add up to the whole. The allowance belongs
// to the 19 % line; spreading it over both lines would give two wrong amounts even if their sum
// came out right.
TEST_F(ApiRechnungen, APartialCancellationKeepsTheAllowanceWithTheRateThatRemains) {
  const auto [id, basis] = speichern("tr", mit_rabatt());
  post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const std::string rid = std::to_string(id);
  // the 7 % line alone: 48.60 + 3.40 = 52.00; the allowance stays with the 19 % line on the invoice
  auto k = post("/rechnungen/" + rid + "/korrigieren",
                {{"kennung", "t1"}, {"art", "teil"}, {"positionen", Json::array({{{"index", 1}}})}, {"grund", "Buch zurück"}});
  EXPECT_EQ(zeile(k, id)->at("gutgeschrieben"), "52.00");
  // then the rest: 342.00 + 64.98 = 406.98, the invoice is credited to the cent (52.00 + 406.98 = 458.98)
  k = post("/rechnungen/" + rid + "/korrigieren",
           {{"kennung", "t2"}, {"art", "teil"}, {"positionen", Json::array({{{"index", 0}}})}, {"grund", "Rest"}});
  EXPECT_EQ(zeile(k, id)->at("gutgeschrieben"), "458.98");
  // A multiset ignores the order of the rows and keeps equal amounts apart, so a part that was
  // credited twice would show. No quantity is sent with the lines, and each is credited in full.
  std::multiset<std::string> betraege;
  for (const auto& z : k["rechnungen"])
    if (z["art"] == "storno") betraege.insert(z["brutto"].get<std::string>());
  EXPECT_EQ(betraege, (std::multiset<std::string>{"52.00", "406.98"}));
}

// A cancellation takes the amount back: its e-invoice asks nobody to pay the
// seller, and its PDF shows the amounts negative.
TEST_F(ApiRechnungen, ACancellationsEInvoiceCarriesNoPaymentInstruction) {
  namespace w = rechnungen::werkzeuge;
  // Two invoices are needed because they carry their XML differently: the first as a file of its
  // own, the second inside its PDF. Each cancellation follows the form of its invoice and is
  // examined in that form.
  Json e = entwurf("Stadtverwaltung Hamburg");
  e["empfaenger"]["leitweg_id"] = "04011000-12345-34";
  e["empfaenger"]["email"] = "rechnung@hamburg.example";
  const auto [xr, xbasis] = speichern("xr", e);
  post("/rechnungen/" + std::to_string(xr) + "/stellen", {{"basis", xbasis}});
  const auto [zf, zbasis] = speichern("zf", entwurf());
  post("/rechnungen/" + std::to_string(zf) + "/stellen", {{"basis", zbasis}});
  post("/rechnungen/" + std::to_string(xr) + "/stornieren", {{"kennung", "s-xr"}, {"grund", "Falscher Empfänger"}});
  auto st = post("/rechnungen/" + std::to_string(zf) + "/stornieren", {{"kennung", "s-zf"}, {"grund", "Doppelt"}});
  // Maps the cancelled invoice to its cancellation. The final state holds both pairs, so the rows
  // are told apart by the invoice they refer to and not by their order.
  std::map<std::int64_t, std::int64_t> storno_von;
  for (const auto& z : st["rechnungen"])
    if (z["art"] == "storno") storno_von[z["storno_von"].get<std::int64_t>()] = z["id"].get<std::int64_t>();
  ASSERT_EQ(storno_von.size(), 2u);

  // the XRechnung's cancellation: payment means 1 only, no account, no payment reference
  auto x = test::http_get(url("/rechnungen/" + std::to_string(storno_von[xr]) + "/xml"));
  ASSERT_EQ(x.status, 200) << x.body.substr(0, 300);
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(x.body.c_str()));
  // Collects the text of all nodes that match a path. The paths below compare local names, so they
  // do not depend on the namespace prefixes the writer chose.
  auto alle = [&](const char* pfad) {
    std::vector<std::string> o;
    for (const auto& n : xml.select_nodes(pfad)) o.push_back(n.node().text().get());
    return o;
  };
  EXPECT_EQ(alle("//*[local-name()='SpecifiedTradeSettlementPaymentMeans']/*[local-name()='TypeCode']"),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(alle("//*[local-name()='IBANID']").empty());
  EXPECT_TRUE(alle("//*[local-name()='PaymentReference']").empty());
  // 381 is the code of a credit note in the EN 16931 code lists, which tells the receiving system
  // that the amount goes back to the buyer.
  EXPECT_EQ(alle("//*[local-name()='ExchangedDocument']/*[local-name()='TypeCode']"), std::vector<std::string>{"381"});

  test::TempDir t;
  // The XML files get a folder of their own, because the rule check at the end is given that whole
  // folder.
  fs::create_directories(t / "xml");
  w::schreiben(t / "xml" / "storno-xr.xml", x.body);
  // the ZUGFeRD invoice's cancellation: its embedded XML without any payment means, its PDF negative
  auto weiter = test::http_get(url("/rechnungen/" + std::to_string(storno_von[zf]) + "/pdf"));
  ASSERT_EQ(weiter.status, 307);
  auto pdf = test::http_get("http://127.0.0.1:" + std::to_string(server->port()) + weiter.header("location"));
  ASSERT_EQ(pdf.status, 200);
  w::schreiben(t / "storno.pdf", pdf.body);
  // These checks need two command line tools. Where they are missing the block is passed over, and
  // the cancellation of the second invoice is then covered by its download alone.
  if (w::da("pdfdetach") && w::da("pdftotext")) {
    // pdfdetach writes the attachments into the current folder under their own names, hence the
    // change of folder first. factur-x.xml is the name the embedded invoice has.
    ASSERT_EQ(w::ausfuehren("cd " + w::q(t.path()) + " && pdfdetach -saveall storno.pdf").rc, 0);
    const std::string eingebettet = w::lesen(t / "factur-x.xml");
    EXPECT_NE(eingebettet.find("CrossIndustryInvoice"), std::string::npos);
    EXPECT_EQ(eingebettet.find("SpecifiedTradeSettlementPaymentMeans"), std::string::npos);
    EXPECT_EQ(eingebettet.find("PaymentReference"), std::string::npos);
    w::schreiben(t / "xml" / "storno-zf.xml", eingebettet);
    const std::string text = w::ausfuehren("pdftotext -layout " + w::q(t / "storno.pdf") + " -").ausgabe;
    // The PDF writes amounts in German form with a decimal comma, unlike the dots in the JSON
    // answers.
    EXPECT_NE(text.find("-100,00"), std::string::npos) << text;  // the line and the net, taken back
    EXPECT_NE(text.find("-119,00"), std::string::npos) << text;  // the gross
  }
  const fs::path normen = w::standards();
  // The official rules run only where they and their processor are installed. The skip comes last,
  // so the checks above have already taken place, and a failure among them still counts.
  if (normen.empty() || !fs::exists(w::SAXON) || !w::da("java")) GTEST_SKIP() << "EN 16931 rules or Saxon-HE missing";
  std::string fehler;
  auto befunde = w::schematron(normen / "en16931-cii" / "EN16931-CII-validation.xslt", t / "xml", t / "bericht", fehler);
  EXPECT_TRUE(fehler.empty()) << fehler;
  // The result lists findings by file. An empty list is the wanted outcome, and otherwise the
  // findings are joined into the failure message, one per line.
  for (const auto& [datei, liste] : befunde) {
    std::string text;
    for (const auto& b : liste) text += "\n  " + b;
    EXPECT_TRUE(liste.empty()) << datei << text;
  }
}

TEST_F(ApiRechnungen, AReminderWaitsForTheDueDateAndClaimsNoUnreleasedInterest) {
  Json e = entwurf();
  // The invoice is dated today so that its payment term reaches into the future. The sample
  // draft's own date would give a due date already taken as past by the other reminder tests.
  e["datum"] = util::heute_iso();
  e["leistungsdatum"] = util::heute_iso();
  const auto [id, basis] = speichern("neu", e);
  auto g = post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const std::string faellig = zeile(g, id)->at("faellig").get<std::string>();
  // Dates in year-month-day form sort as text in the order of time, so a plain comparison of
  // strings is enough.
  ASSERT_GT(faellig, util::heute_iso());
  const auto vorher = g["rechnungen"].size();
  auto r = post("/rechnungen/" + std::to_string(id) + "/mahnen", {{"kennung", "zu-frueh"}}, 422);
  EXPECT_EQ(r["detail"], "Die Rechnung ist erst am " + tt_mm_jjjj(faellig) + " fällig; vorher gibt es nichts zu mahnen.");
  EXPECT_EQ(get("/rechnungen")["rechnungen"].size(), vorher) << "a refused reminder leaves no draft behind";

  // overdue since October: the letter and the list claim the invoice's 119.00, the interest stands beside it
  const auto [alt, abasis] = speichern("alt", entwurf());
  post("/rechnungen/" + std::to_string(alt) + "/stellen", {{"basis", abasis}});
  auto m = post("/rechnungen/" + std::to_string(alt) + "/mahnen", {{"kennung", "m1"}});
  const Json* brief = zeile(m, m["id"].get<std::int64_t>());
  EXPECT_EQ(brief->at("offen"), "119.00");
  EXPECT_EQ(brief->at("dokumentstatus"), "gestellt");
  const Json* rechnung = zeile(m, alt);
  // Both rows claim the bare 119.00. Interest is worked out in a field of its own, so nobody is
  // asked for it before it has been released.
  EXPECT_EQ(rechnung->at("offen"), "119.00");
  EXPECT_NE(rechnung->at("zinsen_berechnet"), "") << "computed interest is shown, named apart";
}

// Three invoices, one in time, one overdue and one cancelled, seen from two places: the invoice
// list and the overview's due items. Both have to agree on what is still owed.
TEST_F(ApiRechnungen, IssuedInvoicesAreDueItemsAndACancelledOneOwesNothing) {
  Json heute = entwurf("Werft Nord");
  heute["datum"] = util::heute_iso();
  heute["leistungsdatum"] = util::heute_iso();
  const auto [neu, nbasis] = speichern("neu", heute);
  auto g = post("/rechnungen/" + std::to_string(neu) + "/stellen", {{"basis", nbasis}});
  const auto [alt, abasis] = speichern("alt", entwurf("Kontorhaus Brandt"));
  g = post("/rechnungen/" + std::to_string(alt) + "/stellen", {{"basis", abasis}});
  const auto [weg, wbasis] = speichern("weg", entwurf("Reederei Ost"));
  post("/rechnungen/" + std::to_string(weg) + "/stellen", {{"basis", wbasis}});
  auto st = post("/rechnungen/" + std::to_string(weg) + "/stornieren", {{"kennung", "s"}});
  // Both payment fields are empty text and not zero, since nothing was paid: the claim itself no
  // longer exists.
  EXPECT_EQ(zeile(st, weg)->at("zahlungsstatus"), "") << "a cancelled invoice has no open payment";
  EXPECT_EQ(zeile(st, weg)->at("offen"), "");
  EXPECT_EQ(zeile(st, alt)->at("zahlungsstatus"), "offen");

  auto u = test::http_get("http://127.0.0.1:" + std::to_string(server->port()) + "/api/uebersicht");
  ASSERT_EQ(u.status, 200) << u.body.substr(0, 300);
  std::map<std::string, Json> fristen;
  const Json uebersicht = Json::parse(u.body);
  for (const auto& f : uebersicht["fristen"])
    if (f["art"] == "forderung") fristen[f["nummer"].get<std::string>()] = f;
  // Three invoices were issued and two remain. The cancelled one is missing and its cancellation
  // is no claim either.
  ASSERT_EQ(fristen.size(), 2u) << u.body.substr(0, 600);
  const Json& ueber = fristen[zeile(st, alt)->at("nummer").get<std::string>()];
  EXPECT_TRUE(ueber["ueberfaellig"]);
  EXPECT_EQ(ueber["faellig"], zeile(st, alt)->at("faellig"));
  EXPECT_EQ(ueber["partei"], "Kontorhaus Brandt");
  // The overview gives amounts in whole cents as a number, 11900, where the invoice routes give
  // the text "119.00".
  EXPECT_EQ(ueber["brutto"], 11900);
  EXPECT_EQ(ueber["zustand"], "offen");
  const Json& bald = fristen[zeile(st, neu)->at("nummer").get<std::string>()];
  EXPECT_FALSE(bald["ueberfaellig"]);
  EXPECT_EQ(bald["partei"], "Werft Nord");
}

// Two rules of different strength. A VAT id that cannot be right blocks a contact, the check and
// issuing; an invoice date before the last one in the series brings a warning and leaves the
// decision to the user.
TEST_F(ApiRechnungen, VatIdsAreCheckedOnEntryAndADateOutOfOrderIsWarnedOf) {
  const std::string satz = "Die USt-IdNr DE12 ist nicht gültig: Aufbau oder Prüfziffer stimmen nicht.";
  auto k = post("/rechnungen/kontakte", {{"name", "Kontorhaus Brandt"}, {"ust_id", "DE12"}}, 422);
  EXPECT_EQ(k["detail"], satz);
  EXPECT_TRUE(get("/rechnungen")["kontakte"].empty()) << "nothing of a refused contact is stored";
  // a valid German number (check digit by ISO 7064 MOD 11,10) and a Swiss one pass
  post("/rechnungen/kontakte", {{"name", "Kontorhaus Brandt"}, {"ust_id", "DE136695976"}});
  post("/rechnungen/kontakte", {{"name", "Uhren Basel AG"}, {"ust_id", "CHE-123.456.788 MWST"}});
  Json e = entwurf();
  e["empfaenger"]["ust_id"] = "DE12";
  auto r = post("/rechnungen/pruefen", {{"entwurf", e}});
  EXPECT_FALSE(r["bereit"]);
  EXPECT_EQ(r["grund"], satz);
  // issuing refuses it too, and numbers nothing
  const auto [falsch, fbasis0] = speichern("falsche-id", e);
  // Saving the draft with the bad id was accepted, as a draft may be unfinished. Issuing is where
  // it has to be right.
  EXPECT_EQ(post("/rechnungen/" + std::to_string(falsch) + "/stellen", {{"basis", fbasis0}}, 422)["detail"], satz);
  EXPECT_EQ(get("/rechnungen")["zaehler"]["rechnungen"], 0);

  // Issued first and dated today, so the sample draft issued after it steps back in time within
  // the same series.
  Json spaet = entwurf();
  spaet["datum"] = util::heute_iso();
  spaet["leistungsdatum"] = util::heute_iso();
  const auto [id, basis] = speichern("spaet", spaet);
  post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
  const auto [frueh, fbasis] = speichern("frueh", entwurf());  // dated 2026-10-01
  auto p = get("/rechnungen/" + std::to_string(frueh) + "/pruefen");
  EXPECT_TRUE(p["bereit"]) << "a warning, issuing stays open";
  // The hints are searched as one dumped text, so the expected sentence may stand at any place in
  // the list.
  std::string hinweise = p["datumshinweise"].dump();
  EXPECT_NE(hinweise.find("Das Rechnungsdatum 01.10.2026 liegt vor dem Datum der zuletzt gestellten Rechnung dieser "
                          "Nummernreihe (" + tt_mm_jjjj(util::heute_iso()) + ")"),
            std::string::npos)
      << hinweise;
  // The warning does not hold issuing up: the older date goes through and the document takes its
  // number.
  auto g = post("/rechnungen/" + std::to_string(frueh) + "/stellen", {{"basis", fbasis}});
  EXPECT_EQ(zeile(g, frueh)->at("dokumentstatus"), "gestellt");
}

TEST_F(ApiRechnungen, TheDocumentListNamesTheCustomerOfIssuedInvoicesAndCancellations) {
  const auto [brandt, bbasis] = speichern("b", entwurf("Kontorhaus Brandt"));
  post("/rechnungen/" + std::to_string(brandt) + "/stellen", {{"basis", bbasis}});
  post("/rechnungen/" + std::to_string(brandt) + "/stornieren", {{"kennung", "s"}, {"grund", "Doppelt berechnet"}});
  Json spaeter = entwurf("Werft Nord");
  // The third document is a second invoice in the series, so it takes number 2. The cancellation
  // in between used its own series and left no gap.
  spaeter["datum"] = "2026-10-02";
  const auto [nord, nbasis] = speichern("n", spaeter);
  post("/rechnungen/" + std::to_string(nord) + "/stellen", {{"basis", nbasis}});

  // the list as the page reads it, sorted by its party column: the customer of
  // each outgoing document, never the own firm that wrote it
  const Json liste = get("/belege?sortierung=partei");
  std::map<std::string, std::string> partei;
  std::vector<std::string> reihe;
  for (const auto& b : liste["belege"]) {
    partei[b["nummer"].get<std::string>()] = b["partei"];
    reihe.push_back(b["partei"]);
  }
  const std::map<std::string, std::string> soll = {
      {"RE-2026-0001", "Kontorhaus Brandt"}, {"ST-2026-0001", "Kontorhaus Brandt"}, {"RE-2026-0002", "Werft Nord"}};
  EXPECT_EQ(partei, soll) << liste.dump().substr(0, 600);
  EXPECT_EQ(reihe, (std::vector<std::string>{"Kontorhaus Brandt", "Kontorhaus Brandt", "Werft Nord"}));
  // A minus before the column turns the order round, which brings the last name to the top.
  const Json absteigend = get("/belege?sortierung=-partei");
  ASSERT_FALSE(absteigend["belege"].empty());
  EXPECT_EQ(absteigend["belege"][0]["partei"], "Werft Nord");

  // the quick search names the same party
  const Json suche = get("/suche?q=Werft");
  ASSERT_EQ(suche["treffer"].size(), 1u) << suche.dump();
  EXPECT_EQ(suche["treffer"][0]["partei"], "Werft Nord");
}

// The page keeps its rows between reads. After each change, made through the
// routes or by another connection, the page of this server, which has
// answered all along, is byte for byte that of a server that reads a copy of
// the same data afresh; and its text is what writing the state whole gives.
TEST_F(ApiRechnungen, ThePageAfterEachChangeIsThatOfAFreshRead) {
  // Returns the body as raw text. The comparison is by bytes, and parsing it would hide
  // differences in the order of keys or in how numbers are written.
  const auto seite = [](const std::string& basis) {
    auto r = test::http_get(basis + "/api/rechnungen");
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return r.body;
  };
  // Replaces the data folder's path by a fixed mark. The copy lies in another folder, and paths in
  // the page would differ for that reason alone. The search goes on from the place of the
  // replacement, and since the mark does not contain the path, the loop ends.
  const auto mit_ordner = [&](std::string text, const fs::path& ordner) {
    const auto name = ordner.string();
    for (auto i = text.find(name); i != std::string::npos; i = text.find(name, i)) text.replace(i, name.size(), "<d>");
    return text;
  };
  const std::string warm = "http://127.0.0.1:" + std::to_string(server->port());
  // Saves and issues in one step and returns the row id, for the changes that need a finished
  // document.
  const auto stellen = [&](const std::string& kennung, const Json& e) {
    const auto [id, basis] = speichern(kennung, e);
    post("/rechnungen/" + std::to_string(id) + "/stellen", {{"basis", basis}});
    return id;
  };
  // Payments are linked to the document row and not to the invoice row, so the id has to be
  // translated first.
  const auto document_id = [&](std::int64_t rid) {
    auto c = db::connect(config::load_settings(dd).db_path());
    return c.scalar("SELECT document_id FROM rechnungen WHERE id = ?", {rid}).as_int();
  };
  // Two equal lines, 238.00 in all, leaves room for both a partial payment and a partial
  // correction on the same invoice.
  const auto a = stellen("a", Json::parse(test::entwurf_json("Kontorhaus Brandt", 2)));
  const auto b = stellen("b", entwurf("Werft Nord"));
  // plain variables: the lambdas below capture them, which a structured
  // binding does not allow on every compiler we build with
  auto gespeichert = speichern("offen", entwurf("Reederei Ost"));
  auto offen = gespeichert.first;
  auto obasis = gespeichert.second;
  const auto aendern = [&](const std::string& kunde) {
    // Stores the new base after each save. The draft is changed more than once and finally issued,
    // and each of those steps needs the base of the step before.
    obasis = post("/rechnungen/entwurf", {{"kennung", "offen"}, {"basis", obasis}, {"entwurf", entwurf(kunde)}})["basis"];
  };
  // The kept rows have to exist before the first change. Without this read the first comparison
  // would be between two fresh reads and prove nothing.
  seite(warm);  // everything kept once
  std::int64_t abschlag = 0;

  struct Aenderung {
    std::string was;
    std::function<void()> tun;
  };
  // The order is fixed: the final invoice deducts the interim one issued before it, and the last
  // entry issues the draft changed earlier. Together they touch a row directly and through others,
  // as when a correction or a payment changes what an invoice still has open.
  const std::vector<Aenderung> aenderungen = {
      {"payment linked by another connection",
       [&] {
         // This change goes past the server's routes, so nothing in the server is told of it. The
         // page has to notice it from the database itself.
         auto c = db::connect(config::load_settings(dd).db_path());
         c.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES ('DE02120300000000202051', 'Bank', "
                   "'Giro', 'FIRMA')");
         const auto konto = c.last_insert_rowid();
         // 50.00 of 2 × 119.00 = 238.00: partly paid
         c.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) VALUES "
                   "(?, '2026-10-20', 5000, 'z1', ?)",
                   {konto, document_id(a)});
         c.commit();
       }},
      {"draft changed", [&] { aendern("Reederei West"); }},
      {"invoice cancelled", [&] { post("/rechnungen/" + std::to_string(b) + "/stornieren", {{"kennung", "s1"}}); }},
      {"interim invoice issued",
       [&] {
         // The row id is kept in the variable outside, which the final invoice reads when its turn
         // comes.
         Json e = entwurf("Kontorhaus Brandt");
         e["rechnungsart"] = "abschlag";
         abschlag = stellen("ab", e);
       }},
      {"partial correction",
       [&] {
         post("/rechnungen/" + std::to_string(a) + "/korrigieren",
              {{"kennung", "k1"}, {"art", "teil"}, {"positionen", Json::array({{{"index", 0}, {"menge", "1"}}})}});
       }},
      {"final invoice deducts the interim one",
       [&] {
         Json e = entwurf("Kontorhaus Brandt");
         e["rechnungsart"] = "schluss";
         e["abschlaege"] = Json::array({abschlag});
         stellen("schluss", e);
       }},
      {"draft issued",
       [&] {
         // Changed and issued without a read of the page in between, so the kept row is two steps
         // behind when the next read comes.
         aendern("Reederei Süd");
         post("/rechnungen/" + std::to_string(offen) + "/stellen", {{"basis", obasis}});
       }},
  };
  test::TempDir kopien;
  int n = 0;
  for (const auto& aenderung : aenderungen) {
    SCOPED_TRACE(aenderung.was);
    aenderung.tun();
    // Read before the copy is made, so the page has to catch up by itself right after the change.
    const std::string vorher = seite(warm);
    // The page may be put together from pieces kept as text. Parsing it and writing the result
    // whole gives the same bytes only if the pieces join exactly as the ordinary writer would do
    // it.
    EXPECT_EQ(vorher, util::antworttext(Json::parse(vorher)));
    const auto kopie = kopien / std::to_string(++n);
    {
      // Moves the committed changes from the write-ahead log into the database file, so the copy
      // made next holds the current state in its main file.
      auto c = db::connect(config::load_settings(dd).db_path());
      c.execute("PRAGMA wal_checkpoint(FULL)");
    }
    fs::copy(dd, kopie, fs::copy_options::recursive);
    // The shared-memory file is an index for the log, used by the running connections of the
    // original. SQLite builds a new one for the copy, so the copied one is removed before the
    // folder is opened.
    fs::remove(kopie / "database" / "fendrel.sqlite-shm");
    // A second application in the same process, with nothing kept from earlier reads. Its page is
    // the reference the warm server is measured against.
    auto frisch_app = create_app(kopie, Ordner{kopie / "static", kopie / "lizenzen"});
    HttpServer frisch([&](Request& q) { return frisch_app->bearbeiten(q); });
    ASSERT_TRUE(frisch.binden("127.0.0.1", 0));
    std::thread f([&] { frisch.bedienen(); });
    const std::string neu = seite("http://127.0.0.1:" + std::to_string(frisch.port()));
    // Stopped and joined within each round, because the server and its app are local to the loop
    // and the thread refers to them.
    frisch.stoppen();
    f.join();
    EXPECT_EQ(mit_ordner(vorher, dd), mit_ordner(neu, kopie));
    // Read again without a change: a page served from what was kept has to be the same as the one
    // that was just brought up to date.
    EXPECT_EQ(vorher, seite(warm)) << "a second read gives the kept page";
  }
  const Json stand = Json::parse(seite(warm));
  // the correction credits one of the two lines: 100.00 + 19 % = 119.00; open 238.00 − 50.00 − 119.00 = 69.00
  EXPECT_EQ(zeile(stand, a)->at("gutgeschrieben"), "119.00");
  EXPECT_EQ(zeile(stand, a)->at("offen"), "69.00");
  EXPECT_EQ(zeile(stand, b)->at("dokumentstatus"), "storniert");
}

}  // namespace
}  // namespace fendrel::api
