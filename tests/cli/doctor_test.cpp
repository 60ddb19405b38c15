// `fendrel doctor` as the real program: every check passes against the model
// stand-in, and each missing piece names its repair and ends with status 3.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/util/fs.hpp"
#include "support/fake_ollama.hpp"

namespace fendrel::test::cli {
namespace {

// Runs the doctor command through a table of cases, each with its own home directory and fake
// model service. The flags of a case decide which piece is taken away before the program runs, and
// rc and zeilen hold the exit code and the text that must come out. Each case runs the command
// twice, as text with the model roundtrip and as JSON without it, and both runs must end with the
// same code.
struct Fall {
  std::string name;
  bool modell_da = true;
  bool dienst_laeuft = true;
  bool deutsch_verstecken = false;
  int rc = 0;
  std::vector<std::string> zeilen;
};

TEST(Doctor, ChecksPassOrNameTheirRepair) {
  std::vector<Fall> faelle = {
      {"everything there", true, true, false, 0,
       {"✓ datenordner:", "✓ lang:deu:", "✓ ollama: erreichbar", "✓ llm-roundtrip: Structured Output funktioniert",
        "Alle Prüfungen bestanden"}},
      {"service stopped", true, false, false, 3,
       {"✗ ollama: Ollama nicht erreichbar.", "   → Ollama starten: ollama serve", "Es gibt Probleme."}},
      {"embedding model missing", false, true, false, 3,
       {"✗ ollama-modelle:", "   → ollama pull qwen3:4b  und  ollama pull embeddinggemma"}},
      {"German data hidden", true, true, true, 3,
       {"✗ lang:deu: Sprachpaket 'deu' fehlt", "   → sudo apt-get install tesseract-ocr-deu"}},
  };
  for (const auto& f : faelle) {
    Umgebung umgebung;
    FakeOllama fake;
    fake.add_model(FakeOllama::standard_models()[0]);
    if (f.modell_da) fake.add_model(FakeOllama::standard_models()[1]);
    // The canned reply is registered for both endpoints, so the roundtrip gets its valid JSON
    // whichever of the two the program calls.
    for (const char* endpunkt : {"generate", "chat"}) {
      FakeRule probe;
      probe.endpoint = endpunkt;
      probe.match = "number to 42";
      probe.response = R"({"answer": "ok", "number": 42})";
      fake.add_rule(probe);
    }
    fake.start();
    const fs::path data = umgebung.home / "daten";
    einrichten(data, fake.base_url());
    fs::create_directories(umgebung.home / "belege");
    config::update_settings(data, [&](config::Settings& s) { s.paths.set_inbox({(umgebung.home / "belege").string()}); });
    // Stopping comes after the setup, so the configuration already holds the address of a service
    // that no longer answers.
    if (!f.dienst_laeuft) fake.stop();
    // Only eng and osd are copied, so deu is missing from the directory that TESSDATA_PREFIX
    // names. The variable is set in the test's own process for the program to inherit, and must be
    // unset after both runs or later cases would lose German too.
    if (f.deutsch_verstecken) {
      fs::create_directories(umgebung.home / "tessdata");
      for (const auto& e : fs::directory_iterator("/usr/share/tesseract-ocr/5/tessdata"))
        if (e.path().filename() == "eng.traineddata" || e.path().filename() == "osd.traineddata")
          fs::copy_file(e.path(), umgebung.home / "tessdata" / e.path().filename());
      ::setenv("TESSDATA_PREFIX", (umgebung.home / "tessdata").c_str(), 1);
    }
    auto r = fendrel_cli({"--data-dir", data.string(), "doctor"});
    auto j = fendrel_cli({"--data-dir", data.string(), "--json", "doctor", "--no-roundtrip"});
    ::unsetenv("TESSDATA_PREFIX");
    EXPECT_EQ(r.returncode, f.rc) << f.name << "\n" << r.stdout_text << r.stderr_text;
    for (const auto& z : f.zeilen) EXPECT_NE(r.stdout_text.find(z), std::string::npos) << f.name << ": " << z << "\n" << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("brew"), std::string::npos) << f.name;
    EXPECT_EQ(j.returncode, f.rc) << f.name;
    util::Json liste;
    ASSERT_NO_THROW(liste = util::loads(j.stdout_text)) << f.name << "\n" << j.stdout_text;
    // The fatal checks come before the indexing below, which needs a parsed array.
    ASSERT_TRUE(liste.is_array()) << f.name;
    EXPECT_EQ(liste[0]["name"], "datenordner");
    for (const auto& e : liste) EXPECT_NE(e["name"], "llm-roundtrip") << f.name;  // --no-roundtrip
  }
}

}  // namespace
}  // namespace fendrel::test::cli
