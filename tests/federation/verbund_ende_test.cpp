// Two instances of the real program, each with its own data folder, in two
// network namespaces joined by a veth pair: they find each other, pair with
// the code one shows, and the second pulls the first's documents. The
// namespaces are made here and removed on every way out; the test skips
// where they cannot be made (not root, no `ip`).
#include "federation/verbund_instanzen.hpp"

#include "fendrel/core/models.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/util/http.hpp"

namespace fendrel {
namespace {

using namespace test::verbund_ende;
using VerbundEndeZuEnde = Namensraumtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(VerbundEndeZuEnde, TwoInstancesFindPairAndPullAcrossNamespaces) {
  if (!paar_aufbauen()) return;
  Instanz& erster = paar().erster;
  Instanz& zweiter = paar().zweiter;
  const auto sha = beleg_ablegen(erster.dir.path(), "rechnung.pdf", "%PDF-1.4\n% verbund\n%%EOF\n");
  ASSERT_TRUE(beide_starten(erster, zweiter));
  const auto erster_id = verbund::selbst(erster.dir.path()).kennung;

  // The second finds the first by discovery.
  bool gefunden = false;
  for (int i = 0; i < 100 && !gefunden; ++i) {
    auto r = util::loads(zweiter.anfrage("GET", "/api/verbund/finden").body);
    for (const auto& f : r["funde"])
      if (f["kennung"] == erster_id && f["verbindbar"] == true) gefunden = true;
    if (!gefunden) std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(gefunden) << "no find of the first instance";

  // A wrong code three times uses the shown code up.
  auto code = util::loads(erster.anfrage("POST", "/api/verbund/code").body)["code"]["ziffern"].get<std::string>();
  const std::string falsch = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 3; ++i) {
    auto r = zweiter.anfrage("POST", "/api/verbund/verbinden", util::Json{{"kennung", erster_id}, {"code", falsch}}.dump());
    EXPECT_EQ(r.status, 422) << r.body;
  }
  auto r = zweiter.anfrage("POST", "/api/verbund/verbinden", util::Json{{"kennung", erster_id}, {"code", code}}.dump());
  EXPECT_EQ(r.status, 422) << "the code is gone after its third use: " << r.body;

  code = util::loads(erster.anfrage("POST", "/api/verbund/code").body)["code"]["ziffern"].get<std::string>();
  r = zweiter.anfrage("POST", "/api/verbund/verbinden", util::Json{{"kennung", erster_id}, {"code", code}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(util::loads(r.body)["meldung"].get<std::string>().find("Verbunden mit"), std::string::npos);

  // Pairing starts the first pull at once: the document arrives without a button.
  {
    auto conn = db::connect(config::load_settings(zweiter.dir.path()).db_path());
    bool da = false;
    for (int i = 0; i < 100 && !da; ++i) {
      da = db::get_by_hash(conn, sha).has_value();
      if (!da) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(da) << "the first pull did not follow the pairing";
  }
  abgleichen(zweiter);

  // A decision made on both devices: the newer one wins on both, the older
  // stands in the report of the device that lost it and comes back from there.
  auto a = db::connect(config::load_settings(erster.dir.path()).db_path());
  auto b = db::connect(config::load_settings(zweiter.dir.path()).db_path());
  auto status = [&](db::Connection& c) {
    return c.scalar("SELECT workflow_status FROM documents WHERE sha256 = ?", {sha}).as_text();
  };
  auto setzen = [&](db::Connection& c, const fs::path& dd, models::WorkflowStatus st) {
    verbund::stemple(c, dd);
    const auto id = (*db::get_by_hash(c, sha))["id"].as_int();
    db::in_transaktion(c, [&] { db::set_workflow_status(c, {id}, st); });
  };
  setzen(b, zweiter.dir.path(), models::WorkflowStatus::SUBMITTED);
  std::this_thread::sleep_for(5ms);  // two decisions, one clearly later
  setzen(a, erster.dir.path(), models::WorkflowStatus::DONE);
  abgleichen(zweiter);
  abgleichen(erster);
  EXPECT_EQ(status(a), "DONE");
  EXPECT_EQ(status(b), "DONE");
  auto bericht = util::loads(zweiter.anfrage("GET", "/api/verbund/bericht").body);
  ASSERT_EQ(bericht["zeilen"].size(), 1u) << bericht.dump();
  EXPECT_EQ(bericht["zeilen"][0]["alt"], "SUBMITTED");
  EXPECT_TRUE(util::loads(erster.anfrage("GET", "/api/verbund/bericht").body)["zeilen"].empty());
  auto zurueck = zweiter.anfrage("POST", "/api/verbund/zurueckholen",
                                 util::Json{{"id", std::to_string(bericht["zeilen"][0]["id"].get<std::int64_t>())}}.dump());
  ASSERT_EQ(zurueck.status, 200) << zurueck.body;
  EXPECT_EQ(util::loads(zurueck.body)["meldung"], "„Bearbeitung“ zurückgeholt: steht wieder auf „Eingereicht“.");
  abgleichen(erster);
  abgleichen(zweiter);
  EXPECT_EQ(status(a), "SUBMITTED");
  EXPECT_EQ(status(b), "SUBMITTED");

  // A bank account opened on one device arrives whole on the other, through
  // the bank stock's own receiving checks.
  db::KontoDaten konto;
  konto.iban = "DE89370400440532013000";
  konto.bank = "Bank";
  konto.bezeichnung = "Giro";
  verbund::stemple(a, erster.dir.path());
  finanzverbund::konto_schreiben(a, konto);
  abgleichen(zweiter);
  EXPECT_EQ(b.scalar("SELECT bezeichnung FROM konten WHERE iban = ?", {konto.iban}).as_text(), "Giro");
  EXPECT_EQ(finanzverbund::kopf(b, "bankkonto", konto.iban), finanzverbund::kopf(a, "bankkonto", konto.iban));

  // A third device that never paired gets nothing: no secret is refused,
  // and a connection pinned to any other authority fails the handshake.
  test::TempDir dritter;
  netz::erzeuge(dritter.path());
  const auto fremde_stelle = util::read_file(dritter / "fendrel-stelle.pem");
  auto ohne = in_netz(zweiter.ns, [&] {
    util::http::Anfrage a;
    a.url = erster.url("/verbund/pruefsummen");
    a.ohne_zertifikatspruefung = true;
    return util::http::senden(a).status;
  });
  EXPECT_EQ(ohne, 403);
  const auto grund = in_netz(zweiter.ns, [&] {
    util::http::Anfrage a;
    a.url = erster.url("/verbund/pruefsummen");
    a.gepinnte_stelle = util::http::Anfrage::Stellenpruefung{fremde_stelle, false, nullptr};
    try {
      util::http::senden(a);
      return std::string("beantwortet");
    } catch (const util::http::HttpFehler& e) {
      return std::string(e.grund() == util::http::HttpFehler::Grund::zertifikat ? "zertifikat" : e.what());
    }
  });
  EXPECT_EQ(grund, "zertifikat");
}

}  // namespace
}  // namespace fendrel
