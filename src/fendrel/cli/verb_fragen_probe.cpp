// The verb `fragen-probe`: runs the question catalogue (or the given
// questions) through the router and reports each question's route.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/questions/katalog.hpp"
#include "fendrel/questions/route.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::cli {

namespace {

struct Optionen {
  bool ohne_modell = false;
  std::optional<std::string> nur;
  std::vector<std::string> fragen;
};

std::string erste_zeile(const std::string& t) { return t.substr(0, t.find('\n')); }

int probe_ausfuehren(const Optionen& o) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  std::vector<std::pair<std::string, std::string>> probes;
  if (!o.fragen.empty())
    for (const auto& f : o.fragen) probes.emplace_back(f, "");
  else
    for (const auto& p : fragen::KATALOG()) probes.emplace_back(std::string(p.frage), std::string(p.weg));
  if (o.nur) {
    const auto wort = util::casefold(*o.nur);
    std::erase_if(probes, [&](const auto& p) { return util::casefold(p.first).find(wort) == std::string::npos; });
  }
  std::unique_ptr<llm::LLMClient> client;
  if (o.ohne_modell)
    client = std::make_unique<fragen::OhneModell>();
  else
    client = client_bauen(settings, true);

  util::Json liste = util::Json::array();
  std::vector<std::vector<std::string>> tab;
  int treffer = 0;
  for (const auto& [frage, erwartet] : probes) {
    fragen::vergessen(settings.data_dir);
    const auto start = std::chrono::steady_clock::now();
    std::string weg, antwort;
    try {
      auto a = fragen::ask(conn, settings, *client, frage);
      weg = a.weg.value_or("?");
      antwort = erste_zeile(a.text);
    } catch (const llm::LlmError& e) {
      weg = "kein Modell";
      antwort = std::string("LLM nicht erreichbar: ") + e.what();
    } catch (const std::exception& e) {
      weg = "Fehler";
      antwort = e.what();
    }
    const double sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool stimmt = erwartet.empty() || fragen::getroffen(erwartet, weg, o.ohne_modell);
    treffer += stimmt;
    util::Json r = util::Json::object();
    r["frage"] = frage;
    r["weg"] = weg;
    r["erwartet"] = erwartet;
    r["stimmt"] = stimmt;
    r["sekunden"] = std::round(sekunden * 100) / 100;
    r["antwort"] = antwort;
    liste.push_back(r);
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", sekunden);
    tab.push_back({frage, stimmt ? gruen(weg) : gelb(weg), erwartet.empty() ? "beliebig" : erwartet, s,
                   antwort.substr(0, 120)});
  }
  fragen::vergessen(settings.data_dir);
  if (state().json) {
    emit_json(liste);
    return EXIT_OK;
  }
  tabelle("", {"Frage", "Weg", "Erwartet", "s", "Antwort"}, tab);
  zeile();
  zeile(std::to_string(treffer) + " von " + std::to_string(probes.size()) + " Fragen auf dem erwarteten Weg.");
  return treffer < static_cast<int>(probes.size()) ? 1 : EXIT_OK;
}

}  // namespace

void verb_fragen_probe(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("fragen-probe", "Fragenkatalog durchlaufen und den Weg jeder Antwort zeigen.");
  auto o = std::make_shared<Optionen>();
  sc->add_flag("--ohne-modell", o->ohne_modell, "Nur Parser und Belegsuche, kein Ollama");
  sc->add_option_function<std::string>("--nur", [o](const std::string& w) { o->nur = w; },
                                       "Nur Fragen, die dieses Wort enthalten");
  sc->add_option("--frage", o->fragen, "Eigene Frage statt des Katalogs (mehrfach möglich)");
  sc->callback([&rc, o] { rc = probe_ausfuehren(*o); });
}

}  // namespace fendrel::cli
