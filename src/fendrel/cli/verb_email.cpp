// The verb `email`: the month's mail draft for the accountant, written as
// .md, .txt and .eml into output/emails; with --open handed to the desktop's
// mail program, from which only the user sends. Nothing is ever sent here.
#include <memory>
#include <string>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/handover/emails.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/questions/qa_sql.hpp"

namespace fendrel::cli {

namespace {

struct Optionen {
  std::string monat;
  bool oeffnen = false;
};

int entwurf_schreiben(const Optionen& o) {
  if (!monatspaket::ist_monat(o.monat)) {
    zeile(rot("Kein Monat im Format JJJJ-MM: " + o.monat));
    return EXIT_USAGE;
  }
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  const auto& namen = settings.company.names();
  const std::string absender = namen.empty() ? std::string() : namen.front();
  // The model only words the text; without one the draft is the fixed text.
  std::unique_ptr<llm::LLMClient> client;
  try {
    client = client_bauen(settings, true);
  } catch (const std::exception&) {
  }
  const auto d = emails::build_draft(conn, settings, client.get(), o.monat, absender, fragen::verbatim_check);
  const auto dateien = emails::write_draft(settings, d);
  if (state().json) {
    util::Json j = util::Json::object();
    for (const auto& [art, pfad] : dateien) j[art] = pfad.string();
    emit_json(j);
    return EXIT_OK;
  }
  zeile("Betreff: " + d.subject);
  zeile();
  zeile(d.body);
  zeile();
  zeile(fett(std::to_string(d.attachments.size()) + " Anhang-Kandidaten.") + " Dateien:");
  for (const auto& [art, pfad] : dateien) zeile("  " + art + ": " + pfad.string());
  if (o.oeffnen) {
    const auto [ok, satz] = emails::uebergeben(conn, settings, d);
    zeile(ok ? "✓ " + satz : rot("✗") + " " + satz);
  }
  return EXIT_OK;
}

}  // namespace

void verb_email(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("email", "Mail-Entwurf an die Steuerberatung für einen Monat schreiben.");
  auto o = std::make_shared<Optionen>();
  sc->add_option("--month", o->monat, "Monat JJJJ-MM")->required()->check(monat_pruefung());
  sc->add_flag("--open", o->oeffnen, "Entwurf direkt im Mail-Programm öffnen (mit Anhängen)");
  sc->callback([&rc, o] { rc = entwurf_schreiben(*o); });
}

}  // namespace fendrel::cli
