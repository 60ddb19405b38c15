// Invoices between two instances of the real program in network namespaces:
// an invoice issued on the first arrives issued with its number on the
// second, an XRechnung with its XML file, and the same number issued on both
// is a number conflict there, shown with the choice of the device that keeps
// the issuing right.
#include "federation/verbund_instanzen.hpp"

#include "fendrel/federation/verbund.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "support/stellen_muster.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel {
namespace {

using namespace test::verbund_ende;
using VerbundEndeZuEnde = Namensraumtest;
using util::Json;

// Issues one invoice in an instance's data folder with the device store
// `speicher`, as that device would.
std::string ausstellen(const fs::path& daten, const fs::path& speicher, const std::string& kennung,
                       const std::string& entwurf) {
  test::Umgebungsvariable hier("FENDREL_GERAETESPEICHER", speicher.string());
  const auto s = test::xrechnung_einstellungen(daten);
  auto conn = db::connect(config::load_settings(daten).db_path());
  migrationsdienste::migrate(conn);
  verbund::stemple(conn, daten);
  if (!conn.scalar("SELECT count(*) FROM ausstellrecht").as_int()) rechnungen::nummern::einrichten(conn);
  const auto id =
      rechnungen::ablage::entwurf_speichern(conn, kennung, entwurf, "rechnung", "", std::nullopt).first;
  return rechnungen::ausstellen::stellen(conn, s, id, test::stellen_dienste(), rechnungen::Datum{2026, 10, 1}).nummer;
}

TEST_F(VerbundEndeZuEnde, AnInvoiceArrivesIssuedWithItsNumberAndTheSameNumberOnBothIsAConflict) {
  using test::entwurf_json;
  if (!paar_aufbauen()) return;
  Instanz& erster = paar().erster;
  Instanz& zweiter = paar().zweiter;
  const fs::path speicher_a = erster.dir / "geraet", speicher_b = zweiter.dir / "geraet";
  // Both devices issue from their own store, as a restored store would let them.
  EXPECT_EQ(ausstellen(erster.dir.path(), speicher_a, "a1", entwurf_json("Kontorhaus Brandt")), "RE-2026-0001");
  EXPECT_EQ(ausstellen(erster.dir.path(), speicher_a, "a2", entwurf_json("Lotsenhaus")), "RE-2026-0002");
  EXPECT_EQ(ausstellen(erster.dir.path(), speicher_a, "a3", test::xrechnung_json()), "RE-2026-0003");
  EXPECT_EQ(ausstellen(zweiter.dir.path(), speicher_b, "b1", entwurf_json("Werft Nord")), "RE-2026-0001");
  auto speicherstand = [&] {
    std::string t;
    for (const auto& e : fs::directory_iterator(speicher_b))
      if (e.is_regular_file()) t += e.path().filename().string() + util::sha256_file_hex(e.path());
    return t;
  };
  const auto speicher_vorher = speicherstand();

  ASSERT_TRUE(beide_starten(erster, zweiter));
  const auto erster_id = verbund::selbst(erster.dir.path()).kennung;
  bool gefunden = false;
  for (int i = 0; i < 100 && !gefunden; ++i) {
    const auto funde = util::loads(zweiter.anfrage("GET", "/api/verbund/finden").body);
    for (const auto& f : funde["funde"])
      if (f["kennung"] == erster_id && f["verbindbar"] == true) gefunden = true;
    if (!gefunden) std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(gefunden) << "no find of the first instance";
  const auto code = util::loads(erster.anfrage("POST", "/api/verbund/code").body)["code"]["ziffern"].get<std::string>();
  auto r = zweiter.anfrage("POST", "/api/verbund/verbinden", Json{{"kennung", erster_id}, {"code", code}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;

  // The outgoing documents come with the first pull; their registers apply
  // in the same run or the next.
  for (int i = 0; i < 2; ++i) {
    r = zweiter.anfrage("POST", "/verbund/abgleichen");
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("location").find("fehler="), std::string::npos) << r.header("location");
  }
  auto a = db::connect(config::load_settings(erster.dir.path()).db_path());
  auto b = db::connect(config::load_settings(zweiter.dir.path()).db_path());
  const auto gid = a.scalar("SELECT global_id FROM rechnungen WHERE nummer = 'RE-2026-0002'").as_text();
  auto z = b.query_one("SELECT status, nummer FROM rechnungen WHERE global_id = ?", {gid});
  ASSERT_TRUE(z) << util::try_read_file(zweiter.dir / "ausgabe.txt").value_or("");
  EXPECT_EQ((*z)[0].as_text(), "gestellt");
  EXPECT_EQ((*z)[1].as_text(), "RE-2026-0002");
  EXPECT_EQ(speicherstand(), speicher_vorher);

  // The XRechnung arrived issued with its XML file, which the second device hands out as its own.
  const auto xr = a.query_one("SELECT global_id, datei, xml_sha256 FROM rechnungen WHERE nummer = 'RE-2026-0003'");
  ASSERT_TRUE(xr);
  fs::path xml_a = erster.dir / (*xr)[1].as_text();
  xml_a.replace_extension(".xml");
  auto x = b.query_one("SELECT id, status, xml_sha256 FROM rechnungen WHERE global_id = ?", {(*xr)[0]});
  ASSERT_TRUE(x) << util::try_read_file(zweiter.dir / "ausgabe.txt").value_or("");
  EXPECT_EQ((*x)[1].as_text(), "gestellt");
  EXPECT_EQ((*x)[2], (*xr)[2]);
  const auto download = zweiter.anfrage("GET", "/api/rechnungen/" + std::to_string((*x)[0].as_int()) + "/xml");
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, util::read_file(xml_a));

  const auto konflikte = rechnungen::nummernkonflikte::liste(b);
  ASSERT_EQ(konflikte.size(), 1u);
  EXPECT_EQ(konflikte[0]["nummer"], "RE-2026-0001");
  EXPECT_EQ(konflikte[0]["fremd"]["empfaenger"], "Kontorhaus Brandt");
  EXPECT_EQ(konflikte[0]["eigen"]["empfaenger"], "Werft Nord");
  EXPECT_EQ(konflikte[0]["fremd"]["herkunft"], erster_id);
  // the invoice page shows it
  const auto seite = util::loads(zweiter.anfrage("GET", "/api/rechnungen").body);
  EXPECT_NE(seite.dump().find("Kontorhaus Brandt"), std::string::npos);
}

// Two devices that set the issuing right up before they were paired and each
// issued RE-2026-0001: after the pulls both pages show the conflict with both
// sides, the partner's document is kept as a processed original, and the
// devices page offers the choice of the device that keeps the right; once
// chosen, the other device takes it in at its next pull and stops issuing.
TEST_F(VerbundEndeZuEnde, TwoRightsSetUpApartShowTheirNumberConflictAndTheDevicesPageChoosesTheKeeper) {
  using test::entwurf_json;
  if (!paar_aufbauen()) return;
  Instanz& erster = paar().erster;
  Instanz& zweiter = paar().zweiter;
  // The device store the program itself uses under its home folder.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) GTEST_SKIP() << "XDG_STATE_HOME is set";
  auto speicher = [](Instanz& i) { return i.dir / ".local" / "state" / "fendrel-geraet"; };
  EXPECT_EQ(ausstellen(erster.dir.path(), speicher(erster), "a1", entwurf_json("Kontorhaus Brandt")), "RE-2026-0001");
  EXPECT_EQ(ausstellen(zweiter.dir.path(), speicher(zweiter), "b1", entwurf_json("Werft Nord")), "RE-2026-0001");
  ASSERT_TRUE(beide_starten(erster, zweiter));
  erster.anfrage("POST", "/api/verbund/name", Json{{"name", "Büro"}}.dump());
  zweiter.anfrage("POST", "/api/verbund/name", Json{{"name", "Laptop"}}.dump());
  koppeln(erster, zweiter);
  for (int runde = 0; runde < 2; ++runde)
    for (Instanz* i : {&zweiter, &erster}) abgleichen(*i);

  struct Fall {
    Instanz* i;
    const char* anderes;
    const char* eigener_kunde;
    const char* fremder_kunde;
  };
  for (const Fall& f : {Fall{&erster, "Laptop", "Kontorhaus Brandt", "Werft Nord"},
                        Fall{&zweiter, "Büro", "Werft Nord", "Kontorhaus Brandt"}}) {
    SCOPED_TRACE(f.i->ip);
    const auto seite = util::loads(f.i->anfrage("GET", "/api/verbund").body);
    ASSERT_EQ(seite["nummernkonflikte"].size(), 1u) << seite.dump();
    const auto& k = seite["nummernkonflikte"][0];
    EXPECT_EQ(k["nummer"], "RE-2026-0001");
    EXPECT_EQ(k["eigen"]["empfaenger"], f.eigener_kunde);
    EXPECT_EQ(k["fremd"]["empfaenger"], f.fremder_kunde);
    EXPECT_EQ(k["fremd"]["geraet"], f.anderes);
    EXPECT_EQ(seite["nummernkonflikte_hinweis"],
              "1 Rechnungsnummer wurde auf zwei Geräten für verschiedene Dokumente vergeben. Beide Dokumente sind "
              "erhalten. Details unter Rechnungen, Nummernkonflikte.");
    ASSERT_TRUE(seite["ausstellrecht"]["zweites"].is_object()) << seite.dump();
    EXPECT_EQ(seite["ausstellrecht"]["zweites"]["name"], f.anderes);
    EXPECT_EQ(seite["ausstellrecht"]["bestaetigung"], std::string(rechnungen::nummern::BESTAETIGUNG));
    // The partner's document is there as a processed original, not a failed or duplicate one.
    ASSERT_TRUE(k["fremd"]["dokument_id"].is_number_integer()) << k.dump();
    auto conn = db::connect(config::load_settings(f.i->dir.path()).db_path());
    auto d = conn.query_one("SELECT status, error, duplicate_of FROM documents WHERE id = ?",
                            {k["fremd"]["dokument_id"].get<std::int64_t>()});
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0].as_text(), "PROCESSED");
    EXPECT_TRUE((*d)[1].is_null()) << (*d)[1].as_text();
    EXPECT_TRUE((*d)[2].is_null());
    // the invoice page shows the same conflict
    const auto rechnungen = util::loads(f.i->anfrage("GET", "/api/rechnungen").body);
    EXPECT_EQ(rechnungen["nummernkonflikte"], seite["nummernkonflikte"]);
    EXPECT_FALSE(rechnungen["ausstellrecht"]["frei"].get<bool>());
  }

  // A mistyped sentence changes nothing; the right one makes the second device the keeper.
  auto r = zweiter.anfrage("POST", "/api/verbund/ausstellrecht/behalten", Json{{"bestaetigung", "ja"}}.dump());
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_TRUE(util::loads(zweiter.anfrage("GET", "/api/verbund").body)["ausstellrecht"]["zweites"].is_object());
  r = zweiter.anfrage("POST", "/api/verbund/ausstellrecht/behalten",
                      Json{{"bestaetigung", std::string(rechnungen::nummern::BESTAETIGUNG)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto nach = util::loads(r.body);
  EXPECT_EQ(nach["meldung"], "Dieses Gerät behält das Ausstellrecht und stellt in einem neuen Nummernkreis aus. Das "
                             "andere Gerät stellt ab seinem nächsten Abgleich keine Rechnungen mehr aus.");
  EXPECT_TRUE(nach["ausstellrecht"]["zweites"].is_null());
  abgleichen(erster);
  EXPECT_TRUE(util::loads(erster.anfrage("GET", "/api/verbund").body)["ausstellrecht"]["zweites"].is_null());
  const auto bei_erstem = util::loads(erster.anfrage("GET", "/api/rechnungen").body)["ausstellrecht"];
  EXPECT_FALSE(bei_erstem["frei"].get<bool>());
  EXPECT_EQ(bei_erstem["grund"], "Rechnungen stellt das Gerät „Laptop“ aus.") << bei_erstem.dump();
  EXPECT_TRUE(util::loads(zweiter.anfrage("GET", "/api/rechnungen").body)["ausstellrecht"]["frei"].get<bool>());
}

}  // namespace
}  // namespace fendrel
