// Two instances of the real program in two network namespaces, one of them
// running with its clock set ahead (with libfaketime): the partner's clock
// offset, measured at each pull, orders the decisions, and a decision dated
// in the future after a clock was set right never beats a real later one.
// Skips where namespaces cannot be made or libfaketime is missing.
#include "federation/verbund_instanzen.hpp"

#include "fendrel/federation/verbund.hpp"

namespace fendrel {
namespace {

using namespace test::verbund_ende;
using VerbundUhr = Namensraumtest;
using namespace std::chrono_literals;
using util::Json;
namespace fs = std::filesystem;

// The supplier as corrected on that device.
std::string lieferant(Instanz& i, const std::string& sha) {
  auto c = db::connect(config::load_settings(i.dir.path()).db_path());
  return c
      .scalar("SELECT c.corrected_value FROM corrections c JOIN documents d ON d.id = c.document_id WHERE "
              "d.sha256 = ? AND c.scope = 'extraction' AND c.field_name = 'supplier'",
              {sha})
      .opt_text()
      .value_or("");
}

// The correction a person makes on the document page of that device.
void korrigieren(Instanz& i, const std::string& sha, const std::string& name) {
  auto c = db::connect(config::load_settings(i.dir.path()).db_path());
  const auto id = c.scalar("SELECT id FROM documents WHERE sha256 = ?", {sha}).as_int();
  auto r = i.anfrage("POST", "/api/belege/" + std::to_string(id) + "/korrektur", Json{{"supplier", name}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

bool angekommen(Instanz& i, const std::string& sha) {
  for (int n = 0; n < 100; ++n) {
    abgleichen(i);
    auto c = db::connect(config::load_settings(i.dir.path()).db_path());
    if (db::get_by_hash(c, sha)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// A document on A, both started with B's clock `uhr` seconds off (faketime's
// form), signed in, paired; true once the document reached B.
bool mit_uhr_gekoppelt(Instanz& a, Instanz& b, const std::string& uhr, const std::string& sha) {
  b.uhr = uhr;
  if (!beide_starten(a, b)) return false;
  koppeln(a, b);
  return angekommen(b, sha);
}

TEST_F(VerbundUhr, AClockAheadDoesNotWinAndAnEntryFromASkewCorrectedLaterDoesNotBeatARealLaterEdit) {
  if (!fs::exists(FAKETIME_BIBLIOTHEK)) GTEST_SKIP() << "libfaketime is not installed";
  if (!paar_aufbauen()) return;
  Instanz& a = paar().erster;
  Instanz& b = paar().zweiter;
  const auto sha = beleg_ablegen(a.dir.path(), "rechnung.pdf", "%PDF-1.4\n% uhr\n%%EOF\n");
  // B's clock runs 20 hours ahead: under the pause for a clock a day off.
  ASSERT_TRUE(mit_uhr_gekoppelt(a, b, "+72000", sha));

  // B corrects first, A a few seconds later: A's is the later correction,
  // although B's entry carries a time 20 hours after it.
  korrigieren(b, sha, "Bäckerei Früh");
  std::this_thread::sleep_for(3s);
  korrigieren(a, sha, "Bäckerei Spät");
  for (int runde = 0; runde < 2; ++runde) {
    abgleichen(b);
    abgleichen(a);
  }
  EXPECT_EQ(lieferant(a, sha), "Bäckerei Spät");
  EXPECT_EQ(lieferant(b, sha), "Bäckerei Spät");

  // B's clock two days ahead: the pulls pause, B corrects meanwhile.
  auto neu_starten = [&](const std::string& uhr) {
    b.beenden();
    b.uhr = uhr;
    b.starten(a.ip);
    ASSERT_TRUE(b.bereit());
    b.anmelden();
  };
  neu_starten("+172800");
  korrigieren(b, sha, "Aus der Zukunft");
  // Set right again; A's real later edit must hold on both.
  neu_starten("");
  korrigieren(a, sha, "Wirklich später");
  for (int runde = 0; runde < 2; ++runde) {
    abgleichen(a);
    abgleichen(b);
  }
  EXPECT_EQ(lieferant(a, sha), "Wirklich später");
  EXPECT_EQ(lieferant(b, sha), "Wirklich später");
  // A holds B's entry from the skew and shows it on the devices page.
  const auto lage = Json::parse(a.anfrage("GET", "/api/verbund/lage").body);
  bool gezeigt = false;
  for (const auto& w : lage["wartend"])
    gezeigt = gezeigt || w["grund"].get<std::string>().find("vorgehender Uhr") != std::string::npos;
  EXPECT_TRUE(gezeigt) << lage.dump();
}

// The devices page's sync as a user starts it; the sentence it reports, if any.
std::string abgleich_fehler(Instanz& i) {
  const auto x = i.anfrage("POST", "/verbund/abgleichen");
  EXPECT_EQ(x.status, 303) << x.body;
  const auto ort = x.header("location");
  const auto f = ort.find("fehler=");
  return f == std::string::npos ? "" : ort.substr(f);
}

TEST_F(VerbundUhr, ADeviceHoursBehindPairsAndPullsFromAFreshPartnerAndOneADayBehindIsToldOfTheClock) {
  if (!fs::exists(FAKETIME_BIBLIOTHEK)) GTEST_SKIP() << "libfaketime is not installed";
  if (!paar_aufbauen()) return;
  Instanz& a = paar().erster;
  Instanz& b = paar().zweiter;
  // A's certificates were made a moment ago: valid from an hour before now.
  const auto sha = beleg_ablegen(a.dir.path(), "rechnung.pdf", "%PDF-1.4\n% uhr nach\n%%EOF\n");
  ASSERT_TRUE(mit_uhr_gekoppelt(a, b, "-10800", sha));

  // 30 hours behind: beyond what the pull allows, and the sentence names
  // the clock instead of asking for a new pairing.
  b.beenden();
  b.uhr = "-108000";
  b.starten(a.ip);
  ASSERT_TRUE(b.bereit());
  b.anmelden();
  const auto fehler = abgleich_fehler(b);
  EXPECT_NE(fehler.find("Uhr"), std::string::npos) << fehler;
  EXPECT_EQ(fehler.find("koppeln"), std::string::npos) << fehler;
}

}  // namespace
}  // namespace fendrel
