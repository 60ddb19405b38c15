// What a serving program sets off by itself: the equipment setup at start,
// and no processing run while it runs.
#include "fendrel/web/betriebslage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/maintenance/erststart.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "support/fake_ollama.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

namespace fs = std::filesystem;

// Runs the app's lifetime against a fake model service that lacks one model and waits for the
// background setup to pull it. The process-wide setup state, ausstattung::LAGE(), is then switched
// by hand: while it says running, the run starter refuses, and once it is cleared, a run starts.
TEST(Betriebslage, StartPullsTheModelsTheServiceLacks) {
  test::TempDir dir;
  test::FakeOllama modell;
  modell.add_model({"qwen3:4b"});
  modell.add_model({"embeddinggemma", {"embedding"}, true, false});
  modell.start();
  util::write_atomic(dir / "config.toml", "[llm]\nbase_url = \"" + modell.base_url() +
                                              "\"\n[updates]\nfeed_url = \"http://127.0.0.1:1/f.json\"\n");
  auto s = config::load_settings(dir.path());
  // Without this check the wait below could end at once and pass with nothing pulled.
  ASSERT_EQ(erststart::fehlende_modelle(s), std::vector<std::string>{"embeddinggemma"});

  auto app = create_app(dir.path(), Ordner{dir / "static", dir / "lizenzen"});
  betriebsaufgaben(*app);
  app->lebenszeit_beginnen();
  for (int i = 0; i < 400 && !erststart::fehlende_modelle(s).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(erststart::fehlende_modelle(s).empty());
  // The model can be there before the setup has finished, so fehler and fertig are read only after
  // laeuft drops or 400 x 25 ms, ten seconds, have passed.
  for (int i = 0; i < 400 && ausstattung::LAGE().werte().laeuft; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(ausstattung::LAGE().werte().fehler, "");
  EXPECT_TRUE(ausstattung::LAGE().werte().fertig);
  app->lebenszeit_beenden();

  // While a setup runs, no run starts by itself: every document would fail
  // on the missing model.
  ausstattung::LAGE().aendern([](auto& w) { w.laeuft = true; });
  EXPECT_FALSE(scheduler::lauf_starter(dir.path())("Test"));
  EXPECT_FALSE(laufsperre::lauf_aktiv());
  ausstattung::LAGE().aendern([](auto& w) { w.laeuft = false; });
  EXPECT_TRUE(scheduler::lauf_starter(dir.path())("Test"));
  // The run goes on after its starter returns, so it gets time to end before dir is removed.
  for (int i = 0; i < 400 && laufsperre::lauf_aktiv(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  scheduler::setze_einrichtungsabfrage({});
}

}  // namespace
}  // namespace fendrel::web
