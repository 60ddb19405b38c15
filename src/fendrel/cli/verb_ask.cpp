// The verb `ask`: one question or command in plain language. A command is
// proposed first (the documents it would touch, at most 25 listed) and acts
// only after "Ausführen?" is answered yes, or with --ja; a question goes to
// the router and prints its answer with its sources.
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/questions/befehle.hpp"
#include "fendrel/questions/route.hpp"
#include "fendrel/run/chatdienste.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/web/seiten_status.hpp"

namespace fendrel::cli {

namespace {

struct Optionen {
  std::string frage;
  bool ja = false;
};

// Empty input, end of input or anything but yes means no.
bool ausfuehren_bestaetigt() {
  zeile();
  // under --json the prompt stays off standard output, which carries the document
  (state().json ? std::cerr : std::cout) << "Ausführen? [j/N]: " << std::flush;
  std::string a;
  if (!std::getline(std::cin, a)) return false;
  a = util::lower(util::strip(a));
  return a == "j" || a == "ja" || a == "y" || a == "yes";
}

int befehl_ausfuehren(db::Connection& conn, const config::Settings& settings, const models::ChatBefehl& b, bool ja) {
  const auto v = befehle::vorschlagen(conn, settings, b);
  if (!v.ausfuehrbar) {
    zeile(v.rueckfrage);
    return EXIT_NOTHING;
  }
  zeile(fett(v.beschreibung));
  for (const auto& h : v.hinweise) zeile(matt(h));
  for (std::size_t i = 0; i < v.dokumente.size() && i < befehle::MAX_VORSCHAU; ++i)
    zeile("  " + befehle::zeile(v.dokumente[i]));
  if (v.dokumente.size() > befehle::MAX_VORSCHAU)
    zeile(matt("  … und " + std::to_string(v.dokumente.size() - befehle::MAX_VORSCHAU) + " weitere"));
  if (!ja && !ausfuehren_bestaetigt()) {
    zeile("Abgebrochen, nichts verändert.");
    return EXIT_NOTHING;
  }
  auto e = befehle::ausfuehren(conn, settings, v.aktion, v.ids(), v.wert,
                               chatdienste::standard([](const config::Settings& s) { web::lauf_starten(s, "chat"); }));
  if (!e.meldung.empty()) zeile("✓ " + e.meldung);
  for (const auto& p : e.hinweise) zeile(gelb("  ! " + p));
  // The run goes on a thread of this process: the process waits for it
  // instead of ending it half-way.
  if (v.aktion == "verarbeiten")
    while (laufsperre::lauf_aktiv()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return EXIT_OK;
}

int ask_ausfuehren(const Optionen& o) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  auto client = client_bauen(settings, true);
  std::optional<fragen::Anfrage> gelesen;
  const bool ohne = fragen::ohne_modell(conn, settings, o.frage, nullptr, &gelesen);
  const bool befehl_moeglich = befehle::klingt_nach_befehl(o.frage);
  std::exception_ptr ausfall;
  if (befehl_moeglich || !ohne) {
    const auto b = befehle::verstehe(*client, o.frage, &ausfall);
    if (b.aktion != "frage") return befehl_ausfuehren(conn, settings, b, o.ja);
  }
  if (ausfall && befehl_moeglich && !ohne) {
    // A command needs the model: say so instead of searching its words.
    try {
      std::rethrow_exception(ausfall);
    } catch (const std::exception& e) {
      models::QaAnswer a;
      a.text = llm::fehlertext(e);
      a.weg = "fehler";
      if (state().json)
        emit_json(a.to_json());
      else
        zeile(a.text);
    }
    return EXIT_DEPENDENCY;
  }

  const auto a = fragen::ask(conn, settings, *client, o.frage, nullptr, nullptr, gelesen ? &*gelesen : nullptr);
  if (state().json) {
    emit_json(a.to_json());
    return EXIT_OK;
  }
  zeile(a.text);
  if (!a.source_documents.empty()) {
    zeile();
    zeile(matt("Quellen:"));
    for (std::size_t i = 0; i < a.source_documents.size() && i < 20; ++i)
      zeile(matt("- " + a.source_documents[i].second + " (#" + std::to_string(a.source_documents[i].first) + ")"));
  }
  if (state().verbose && a.sql && !a.sql->empty()) {
    zeile();
    zeile(matt("SQL: " + *a.sql));
  }
  return EXIT_OK;
}

}  // namespace

void verb_ask(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("ask", "Eine Frage zu den Belegen stellen oder einen Befehl geben.");
  auto o = std::make_shared<Optionen>();
  sc->add_option("QUESTION", o->frage, "Frage oder Befehl in natürlicher Sprache")
      ->required()
      ->check(CLI::Validator(
          [](std::string& t) -> std::string {
            return t.find_first_not_of(" \t\r\n") == std::string::npos ? "Die Frage ist leer." : "";
          },
          "TEXT"));
  sc->add_flag("--ja", o->ja, "Befehle ohne Rückfrage ausführen");
  sc->callback([&rc, o] { rc = ask_ausfuehren(*o); });
}

}  // namespace fendrel::cli
