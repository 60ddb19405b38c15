// The settings page against a live server: one section per save, clamps and
// fallbacks as stored, refusals naming their field with nothing written,
// concurrent changes of config.toml that must all survive, and the hints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "api_server.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/util/fs.hpp"
#include "support/freier_port.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using web::test_api::Server;
using util::Json;

// Checks each save twice: in the JSON the server answers and in the file it leaves behind.
// gespeichert reads config.toml afresh from disk and turns it into sections and keys like those in
// the answer, so one table row can hold the expected value for both. The tests work on a temporary
// directory of their own and write config.toml before the first request, because the settings
// routes answer 409 without it. Refusals are checked by comparing the bytes of the file before and
// after.
Json gespeichert(const fs::path& dir) { return config::to_json(config::load_settings(dir)); }

TEST(ApiEinstellungen, ClampsFallbacksAndRefusalsPerSection) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[email]\nsmtp_host = \"mail.example\"\n");
  Server s(dir.path());

  // pfad and schluessel name the one value to look up after the save. erwartet is Json and not
  // text, so the type counts too: the string "0.25" sent for confidence_threshold has to come back
  // as the number 0.25.
  struct Gut {
    std::string abschnitt;
    Json body;
    std::string pfad, schluessel;
    Json erwartet;
  };
  // The rows run in order against one server and one file, so each save builds on the ones before
  // it. Out-of-range numbers move to the nearest bound (dpi 10 becomes 72), and one value can
  // bound another: with karenz_tage 20, an ausbleiben_tage of 10 is raised to 20. Times are padded
  // when they can be read ("7:5" becomes "07:05") and fall back to "07:00" when they cannot
  // ("25:00").
  const std::vector<Gut> gut = {
      {"verarbeitung", {{"llm", {{"num_ctx", 500000}}}}, "llm", "num_ctx", 131072},
      {"verarbeitung", {{"ocr", {{"dpi", 10}}}}, "ocr", "dpi", 72},
      {"verarbeitung", {{"llm", {{"confidence_threshold", "0.25"}}}}, "llm", "confidence_threshold", 0.25},
      {"zahlungen", {{"zahlungen", {{"karenz_tage", 20}, {"ausbleiben_tage", 10}}}}, "zahlungen", "ausbleiben_tage", 20},
      {"email", {{"email", {{"uhrzeit", "7:5"}}}}, "email", "uhrzeit", "07:05"},
      {"email", {{"email", {{"uhrzeit", "25:00"}}}}, "email", "uhrzeit", "07:00"},
      {"email", {{"email", {{"smtp_user", "ich"}, {"smtp_verschluesselung", "ssl"}}}}, "email", "smtp_user", "ich"},
      {"sprache", {{"oberflaeche", {{"sprache", "ja"}}}}, "oberflaeche", "sprache", "ja"},
      // the last language saved is German again, so the refusals below answer in German
      {"sprache", {{"oberflaeche", {{"sprache", "xx"}}}}, "oberflaeche", "sprache", "de"},
      {"skonto", {{"skonto", {{"region", "Mars"}}}}, "skonto", "region", "DE"},
      {"speicher", {{"storage", {{"scheme", "  ZELK "}}}}, "storage", "scheme", "standard"},
      {"dauerbetrieb", {{"backup", {{"keep", 0}}}}, "backup", "keep", 1},
  };
  for (const auto& f : gut) {
    auto a = s.post_json("/api/einstellungen/" + f.abschnitt, f.body);
    EXPECT_EQ(a["abschnitt"], f.abschnitt);
    EXPECT_EQ(a["werte"][f.pfad][f.schluessel], f.erwartet) << f.body.dump();
    EXPECT_EQ(gespeichert(dir.path())[f.pfad][f.schluessel], f.erwartet) << f.body.dump();
  }

  struct Falsch {
    std::string abschnitt;
    Json body;
    std::string satz;
  };
  // The first row pairs a valid num_ctx with an invalid ablage_modus: one bad field refuses the
  // whole save, so 4096 must not reach the file either. List entries are named by their position
  // counted from 0, so the second account is accounts.1.
  const std::vector<Falsch> falsch = {
      {"verarbeitung",
       {{"llm", {{"num_ctx", 4096}}}, {"paths", {{"ablage_modus", "irgendwo"}}}},
       "„ablage_modus“ passt nicht: "},
      {"verarbeitung", {{"llm", {{"num_ctx", "viel"}}}}, "„num_ctx“ passt nicht: "},
      {"mail",
       {{"mail", {{"accounts", Json::array({{{"name", "a"}, {"user", "u"}}})}}}},
       "„accounts.0.host“ passt nicht: "},
      {"mail",
       {{"mail",
         {{"accounts",
           Json::array({{{"name", "a"}, {"host", "h"}, {"user", "u"}},
                        {{"name", "b"}, {"host", "h"}, {"user", "u"}, {"versand", true}, {"smtp_verschluesselung", "keine"}}})}}}},
       "„accounts.1.smtp_verschluesselung“ passt nicht: "},
      {"email", {{"email", {{"smtp_user", "ich"}, {"smtp_verschluesselung", "keine"}}}}, "„smtp_verschluesselung“ passt nicht: "},
      {"heimnetz", {{"netz", "an"}}, "„netz“ muss ein Satz von Werten sein."},
      {"erfassung", {{"erfassung", {{"erfassung_ab", "gestern"}}}}, "„erfassung_ab“ passt nicht: "},
      {"gibtsnicht", Json::object(), "Diesen Abschnitt gibt es nicht: gibtsnicht"},
      // A mirror target is checked before anything is written: the mirror
      // removes from its folder what it did not put there.
      {"verarbeitung", {{"paths", {{"ablage_spiegel", "relativ/ordner"}}}}, ""},
      {"verarbeitung", {{"paths", {{"ablage_spiegel", (dir / "dokumente").string()}}}}, ""},
  };
  for (const auto& f : falsch) {
    // Read anew for each row, so a refusal that did write is reported at its own row.
    auto vorher = util::read_file(dir / "config.toml");
    auto a = s.post_json("/api/einstellungen/" + f.abschnitt, f.body, 422);
    // rfind with position 0 tests for a prefix, since the sentence goes on after the field name.
    // An empty satz matches any detail; those rows check only the status and the unchanged file.
    EXPECT_EQ(a["detail"].get<std::string>().rfind(f.satz, 0), 0u) << a.dump();
    EXPECT_EQ(util::read_file(dir / "config.toml"), vorher) << f.body.dump();
  }
}

TEST(ApiEinstellungen, ASaveTouchesOnlyItsOwnSectionAndAnswersItAsStored) {
  test::TempDir dir;
  // The model service's address is a port nobody listens on, so a model
  // service running on this machine does not fill the model list.
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8123\n[llm]\nbase_url = \"http://127.0.0.1:" +
                                              std::to_string(test::freier_port()) + "\"\n");
  Server s(dir.path());

  // The body also carries netz.port, which belongs to another section. The section in the path
  // decides what is stored, so port 1 is dropped without an error and 8123 stays.
  auto a = s.post_json("/api/einstellungen/sprache", {{"oberflaeche", {{"sprache", "en"}}}, {"netz", {{"port", 1}}}});
  EXPECT_EQ(a["werte"].size(), 1u);
  EXPECT_EQ(a["werte"]["oberflaeche"]["sprache"], "en");
  EXPECT_EQ(gespeichert(dir.path())["netz"]["port"], 8123);

  // An empty body saves the section unchanged.
  auto leer = s.post("/api/einstellungen/sprache", "");
  EXPECT_EQ(leer.status, 200) << leer.body;

  auto seite = s.get_json("/api/einstellungen");
  std::vector<std::string> namen;
  // Collected by iterating because the order is part of the check: the names are not alphabetical,
  // so sorted keys would fail the comparison.
  for (auto it = seite["abschnitte"].begin(); it != seite["abschnitte"].end(); ++it) namen.push_back(it.key());
  EXPECT_EQ(namen, (std::vector<std::string>{"sprache", "updates", "heimnetz", "verarbeitung", "dauerbetrieb", "skonto",
                                             "erfassung", "zahlungen", "email", "connect", "mail", "finanzplan",
                                             "speicher"}));
  EXPECT_EQ(seite["abschnitte"]["heimnetz"]["netz"]["port"], 8123);
  EXPECT_EQ(seite["sprachen"].size(), 9u);
  EXPECT_EQ(seite["smtp_passwort_da"], false);
  EXPECT_EQ(seite["modelle"], Json::array());  // no model service on the configured address
  EXPECT_TRUE(seite["erfassung_vorschlag"].is_null());
}

// A full disk: the save is refused with what to do, and config.toml stays as it was.
TEST(ApiEinstellungen, FullDiskSaysSoAndKeepsTheSettings) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir dir;
  // The small file system is mounted inside the test's directory, so filling it up leaves the rest
  // of the machine's disk alone.
  const auto klein = dir / "klein";
  fs::create_directories(klein);
  if (prozess::ausfuehren({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", klein.string()}).returncode != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  // Unmounts on every way out of the test. It is declared after the TempDir and so destroyed
  // before it, which detaches the mount before the directory goes. It is created only once the
  // mount has succeeded, so the skip above unmounts nothing.
  struct Aushaengen {
    fs::path p;
    ~Aushaengen() { prozess::ausfuehren({"umount", "-l", p.string()}); }
  } aushaengen{klein};
  util::write_atomic(klein / "config.toml", "[email]\nsmtp_host = \"mail.example\"\n");
  const auto vorher = util::read_file(klein / "config.toml");
  {
    // The inner block ends the server before the file is compared and the file system is detached.
    Server s(klein);
    // One request is answered while there is still room, so the refusal below belongs to the save
    // alone.
    s.get_json("/api/einstellungen");
    // The rest of the disk taken by one file.
    prozess::ausfuehren({"dd", "if=/dev/zero", "of=" + (klein / "voll").string(), "bs=64k"});
    // dd stops with an error once the disk is full, so its result is not looked at. The host name
    // of 20000 characters makes the new config.toml far larger than the old one, so it cannot fit
    // into a small remainder dd may have left.
    auto a = s.post("/api/einstellungen/email", Json{{"email", {{"smtp_user", "ich"}, {"smtp_host", std::string(20000, 'm')}}}}.dump());
    EXPECT_EQ(a.status, 507) << a.body;
    EXPECT_EQ(Json::parse(a.body)["detail"],
              "Kein Speicherplatz mehr frei, die Änderung wurde nicht gespeichert. Platz auf dem Datenträger "
              "schaffen und erneut versuchen.");
  }
  EXPECT_EQ(util::read_file(klein / "config.toml"), vorher);
}

TEST(ApiEinstellungen, NotSetUpAnswers409) {
  test::TempDir dir;
  Server s(dir.path());
  EXPECT_EQ(s.get_json("/api/einstellungen", 409)["detail"], "fendrel ist noch nicht eingerichtet.");
  EXPECT_EQ(s.post_json("/api/einstellungen/sprache", Json::object(), 409)["detail"],
            "fendrel ist noch nicht eingerichtet.");
  // Neither the read nor the refused save may create the file, since its presence is what makes
  // these routes answer.
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
}

// Every change of config.toml loads, changes and writes the whole file; run
// at the same moment, none may undo another.
TEST(ApiEinstellungen, ConcurrentSavesConsentAndHintsAllSurvive) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  for (int runde = 0; runde < 5; ++runde) {
    // Each round sends values not used in the round before, so a change that got lost shows up as
    // the old value and cannot pass by chance.
    const std::string hinweis = "hinweis-" + std::to_string(runde);
    std::vector<std::thread> faeden;
    // One slot per thread, sized before any thread starts: each writes only its own element and
    // the vector never reallocates under them.
    std::vector<long> status(5, 0);
    auto los = [&](int i, std::string pfad, Json body) {
      // The index, path and body are captured by copy because los returns while the thread still
      // runs. status and s are captured by reference and outlive the join below.
      faeden.emplace_back([&, i, pfad, body] { status[i] = s.post(pfad, body.dump()).status; });
    };
    los(0, "/api/einstellungen/verarbeitung", {{"ocr", {{"dpi", 200 + runde}}}});
    los(1, "/api/einstellungen/dauerbetrieb", {{"backup", {{"keep", 20 + runde}}}});
    los(2, "/api/einstellungen/finanzplan", {{"finanzplan", {{"bank_name", "Bank " + std::to_string(runde)}}}});
    los(3, "/api/hinweise/aus", {{"id", hinweis}});
    // Consent is granted in rounds 0, 2 and 4 and withdrawn in 1 and 3, so it too changes every
    // time.
    los(4, "/api/datenschutz/zustimmung", {{"zustimmen", runde % 2 == 0}});
    for (auto& f : faeden) f.join();
    for (auto st : status) EXPECT_EQ(st, 200);
    auto g = config::load_settings(dir.path());
    EXPECT_EQ(g.ocr.dpi(), 200 + runde);
    EXPECT_EQ(g.backup.keep(), 20 + runde);
    EXPECT_EQ(g.finanzplan.bank_name(), "Bank " + std::to_string(runde));
    // The list grows by one each round, so this round's hint has to be the last entry.
    EXPECT_EQ(g.oberflaeche.ausgeblendete_hinweise().back(), hinweis);
    EXPECT_EQ(zustimmung::erteilt(zustimmung::stand_aus(g)), runde % 2 == 0);
  }
}

TEST(ApiEinstellungen, HintsAreDismissedOnceAndComeBackTogether) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  EXPECT_EQ(s.post_json("/api/hinweise/aus", {{"id", "ordner-erklaerung"}})["hinweise_aus"], Json::array({"ordner-erklaerung"}));
  auto zeit = fs::last_write_time(dir / "config.toml");
  auto inhalt = util::read_file(dir / "config.toml");
  EXPECT_EQ(s.post_json("/api/hinweise/aus", {{"id", "ordner-erklaerung"}})["hinweise_aus"], Json::array({"ordner-erklaerung"}));
  // Equal content alone could also come from rewriting the file; the unchanged time shows that a
  // repeated dismissal does not write at all.
  EXPECT_EQ(fs::last_write_time(dir / "config.toml"), zeit);
  EXPECT_EQ(util::read_file(dir / "config.toml"), inhalt);
  EXPECT_EQ(s.post_json("/api/hinweise/aus", {{"id", "9"}})["hinweise_aus"], Json::array({"ordner-erklaerung", "9"}));

  // Each id breaks one rule: a capital letter, an underscore, a hyphen at the start, 65
  // characters, no character at all. The ids accepted above show that inner hyphens and a lone
  // digit are fine.
  for (const std::string& id : std::vector<std::string>{"Ordner", "or_dner", "-ordner", std::string(65, 'a'), ""}) {
    auto a = s.post_json("/api/hinweise/aus", {{"id", id}}, 422);
    EXPECT_EQ(a["detail"], "Keine gültige Kennung: '" + id + "'");
  }
  EXPECT_EQ(s.post_json("/api/hinweise/zurueck", Json::object())["hinweise_aus"], Json::array());
  EXPECT_TRUE(config::load_settings(dir.path()).oberflaeche.ausgeblendete_hinweise().empty());
  // Bringing hints back when none are hidden is no error and gives the same empty list.
  EXPECT_EQ(s.post_json("/api/hinweise/zurueck", Json::object())["hinweise_aus"], Json::array());
}

}  // namespace
}  // namespace fendrel::api
