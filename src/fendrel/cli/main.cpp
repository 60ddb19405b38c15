#include "fendrel/cli/main.hpp"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/rechnungen/schutz.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/systemfehler.hpp"

#include <cxxabi.h>

namespace fendrel::cli {

namespace {

// An interrupt from the keyboard stops the verb where it is: a short notice
// and status 1. Nothing half done survives: the database rolls back what was
// not committed, and the kernel releases the folder lock with the process.
void unterbrochen(int) {
  static const char text[] = "\nAbgebrochen.\n";
  ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
  (void)n;
  ::_exit(EXIT_ERROR);
}

void unterbrechung_einrichten() {
  struct sigaction alt {};
  if (::sigaction(SIGINT, nullptr, &alt) != 0 || alt.sa_handler != SIG_DFL) return;  // ignored on purpose
  struct sigaction neu {};
  neu.sa_handler = unterbrochen;
  sigemptyset(&neu.sa_mask);
  ::sigaction(SIGINT, &neu, nullptr);
}

// The type of an error as its program name without namespaces, e.g. "CorrectionError".
std::string fehlerart(const std::exception& e) {
  int status = 0;
  char* roh = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && roh ? roh : typeid(e).name();
  std::free(roh);
  auto doppel = name.rfind("::");
  return doppel == std::string::npos ? name : name.substr(doppel + 2);
}

// Edit distance of two words, for the suggestion after an unknown verb.
std::size_t abstand(std::string_view a, std::string_view b) {
  std::vector<std::size_t> zeile(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) zeile[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = zeile[0];
    zeile[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t oben = zeile[j];
      zeile[j] = std::min({zeile[j] + 1, zeile[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = oben;
    }
  }
  return zeile[b.size()];
}

// The place of the first word of the call that is no option and no option's value: the verb.
std::optional<std::size_t> erste_stelle(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--data-dir") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return i;
  }
  return std::nullopt;
}

std::optional<std::string> erstes_wort(const std::vector<std::string>& args) {
  auto i = erste_stelle(args);
  return i ? std::optional<std::string>(args[*i]) : std::nullopt;
}

// A file manager opens files with the program as `fendrel FILE…`: when the
// first word names no verb but an existing file, the call is the hidden
// verb `oeffnen` with those files. A verb always wins over a file of its name.
std::vector<std::string> dateien_als_verb(CLI::App& app, std::vector<std::string> args) {
  auto i = erste_stelle(args);
  if (!i) return args;
  for (const auto* sc : app.get_subcommands([](const CLI::App*) { return true; }))
    if (sc->get_name() == args[*i]) return args;
  std::error_code ec;
  if (!fs::is_regular_file(args[*i], ec)) return args;
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(*i), std::string(OEFFNEN));
  return args;
}

// The settle time of intake for this process: the environment variable
// FENDREL_RUHEZEIT (seconds, read once at the start of a call) replaces the
// default. Tests that write their files themselves set it to 0.
void ruhezeit_aus_umgebung() {
  const char* wert = std::getenv("FENDREL_RUHEZEIT");
  if (!wert || !*wert) return;
  try {
    std::size_t ende = 0;
    double sekunden = std::stod(wert, &ende);
    if (ende == std::string_view(wert).size() && sekunden >= 0) quellumfang::reifezeit_setzen(sekunden);
  } catch (const std::exception&) {
  }
}

// The option parser's own words in German.
void deutsche_hilfe(CLI::App& app) {
  auto f = app.get_formatter();
  f->label("Usage", "Aufruf");
  f->label("Options", "Optionen");
  f->label("OPTIONS", "OPTIONEN");
  f->label("Positionals", "Argumente");
  f->label("POSITIONALS", "ARGUMENTE");
  f->label("Subcommands", "Befehle");
  f->label("SUBCOMMAND", "BEFEHL");
  f->label("SUBCOMMANDS", "BEFEHLE");
  f->label("REQUIRED", "PFLICHT");
  f->label("Needs", "Braucht");
  f->label("Excludes", "Schließt aus");
  f->label("TEXT", "TEXT");
  f->label("INT", "ZAHL");
  f->label("UINT", "ZAHL");
  f->label("FLOAT", "ZAHL");
}

double jetzt() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

State& state() {
  static State s;
  return s;
}

std::string plural(std::int64_t anzahl, const std::string& einzahl, const std::string& mehrzahl) {
  return std::to_string(anzahl) + " " + (anzahl == 1 ? einzahl : mehrzahl);
}

config::Settings settings_laden(bool require_config, bool anlegen) {
  const auto& st = state();
  if (require_config && !config::config_exists(st.data_dir)) {
    zeile(std::string(NO_CONFIG));
    throw Ende(EXIT_DEPENDENCY);
  }
  auto settings = config::load_settings(st.data_dir);
  if (!anlegen) return settings;
  settings.ensure_dirs();
  static std::once_flag einmal;
  std::call_once(einmal, [&] {
    // One set-up for every logger: the console shows WARNING and above (INFO
    // with --verbose) on standard error, never inside a JSON document.
    logging_setup::setup_logging(settings.logs_dir(), st.verbose);
  });
  return settings;
}

db::Connection conn_oeffnen(const config::Settings& settings) {
  auto conn = db::connect(settings);
  migrationsdienste::migrate(conn);
  // After a restore the sidecars still show the later state until they are
  // rewritten from the restored database; the first verb after it does so
  // (the program started without a verb does it at its start), before a
  // rebuild from the sidecars could take that later state back.
  backup::begleitdateien_nachziehen(conn, settings);
  return conn;
}

std::unique_ptr<llm::LLMClient> client_bauen(const config::Settings& settings, bool chat) {
  auto optionen = llm::client_options(settings.llm);
  if (chat) optionen.model = settings.llm.effective_chat_model();
  return std::make_unique<llm::OllamaClient>(optionen);
}

void emit_json(const util::Json& payload) {
  if (state().json_ausgegeben) return;  // one document per call
  state().json_ausgegeben = true;
  std::cout << payload.dump(2, ' ', false, util::Json::error_handler_t::replace) << std::endl;
}

// --- progress ---------------------------------------------------------------------

// Only a terminal shows the display: piped output and logs get no progress lines.
Fortschritt::Fortschritt(bool aktiv) : aktiv_(aktiv && ::isatty(STDOUT_FILENO) != 0), terminal_(aktiv_) {}
Fortschritt::~Fortschritt() { beenden(); }

void Fortschritt::beginnen(const std::string& beschreibung, std::int64_t total) {
  if (!aktiv_) return;
  begonnen_ = true;
  start_ = jetzt();
  beschreibung_ = beschreibung;
  total_ = total;
  done_ = 0;
  zeichnen();
}

void Fortschritt::setzen(std::int64_t done, std::int64_t total, const std::string& beschreibung) {
  if (!aktiv_ || !begonnen_) return;
  done_ = done;
  total_ = total;
  beschreibung_ = beschreibung;
  zeichnen();
}

void Fortschritt::zeichnen() {
  int sek = static_cast<int>(jetzt() - start_);
  char zeit[16];
  std::snprintf(zeit, sizeof zeit, "%d:%02d:%02d", sek / 3600, (sek / 60) % 60, sek % 60);
  std::string zahl = std::to_string(done_) + "/" + std::to_string(total_);
  constexpr int breite = 30;
  int voll = total_ > 0 ? static_cast<int>(breite * std::min(done_, total_) / total_) : 0;
  std::string balken;
  for (int i = 0; i < breite; ++i) balken += i < voll ? "━" : "╺";
  std::cout << "\r\033[K" << beschreibung_ << " " << balken << " " << zahl << " " << zeit << std::flush;
}

void Fortschritt::beenden(bool wegraeumen) {
  if (aktiv_ && begonnen_ && terminal_) std::cout << (wegraeumen ? "\r\033[K" : "\n") << std::flush;
  begonnen_ = false;
}

// Exit codes for errors a verb leaves unhandled: the error's kind
// (cli/texts.hpp), else EXIT_ERROR. A missing consent is refused on the page
// (403) but on the command line it is a missing precondition, as a missing
// configuration is.
int exit_code_fuer(const std::exception& e) {
  if (dynamic_cast<const zustimmung::ZustimmungFehlt*>(&e)) return EXIT_DEPENDENCY;
  if (auto* f = dynamic_cast<const Fehler*>(&e)) return exit_code_fuer(f->fehlerart());
  return EXIT_ERROR;
}

namespace {
std::string parserwort(const CLI::ParseError& e);
}  // namespace

// The parser's complaint in German; an unknown verb is named with the
// nearest verb of the help as a suggestion.
std::string parserfehler(CLI::App& app, const std::vector<std::string>& args, const CLI::ParseError& e) {
  auto wort = erstes_wort(args);
  bool bekannt = false;
  std::string naechstes;
  std::size_t bester = std::string::npos;
  for (const auto* sc : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (wort && sc->get_name() == *wort) bekannt = true;
    if (sc->get_group().empty()) continue;  // hidden verbs are never suggested
    if (!wort) continue;
    auto d = abstand(*wort, sc->get_name());
    if (d < bester) {
      bester = d;
      naechstes = sc->get_name();
    }
  }
  if (!wort) return "Kein Befehl angegeben.";
  if (!bekannt) {
    std::string text = "Unbekannter Befehl: " + *wort;
    if (!naechstes.empty() && bester <= std::max<std::size_t>(2, wort->size() / 2))
      text += "\nMeinten Sie:  fendrel " + naechstes;
    return text;
  }
  return parserwort(e);
}

// --- shared checks of values ---------------------------------------------------------

namespace {

bool ziffern(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CLI::Validator pruefung(const char* name, bool (*gut)(const std::string&), const char* satz) {
  return CLI::Validator(
      [gut, satz](std::string& w) -> std::string { return gut(w) ? std::string() : std::string(satz) + " „" + w + "“"; },
      name);
}

}  // namespace

CLI::Validator port_pruefung() {
  return pruefung(
      "PORT",
      [](const std::string& w) { return ziffern(w) && w.size() <= 5 && std::stoi(w) >= 1 && std::stoi(w) <= 65535; },
      "Ein Port ist eine Zahl von 1 bis 65535, nicht");
}
CLI::Validator monat_pruefung() {
  return pruefung(
      "JJJJ-MM",
      [](const std::string& w) {
        return w.size() == 7 && ziffern(w.substr(0, 4)) && w[4] == '-' && ziffern(w.substr(5)) &&
               std::stoi(w.substr(5)) >= 1 && std::stoi(w.substr(5)) <= 12;
      },
      "Ein Monat steht als JJJJ-MM (zum Beispiel 2026-03), nicht");
}
CLI::Validator jahr_pruefung() {
  return pruefung(
      "JJJJ", [](const std::string& w) { return w.size() == 4 && ziffern(w); },
      "Ein Jahr steht als JJJJ (zum Beispiel 2026), nicht");
}
CLI::Validator quartal_pruefung() {
  return pruefung(
      "JJJJ-Qn",
      [](const std::string& w) {
        return w.size() == 7 && ziffern(w.substr(0, 4)) && w.substr(4, 2) == "-Q" && w[6] >= '1' && w[6] <= '4';
      },
      "Ein Quartal steht als JJJJ-Qn (zum Beispiel 2026-Q1), nicht");
}
CLI::Validator ab_eins() {
  return pruefung(
      "N", [](const std::string& w) { return ziffern(w) && w.size() <= 9 && std::stoi(w) >= 1; },
      "Erwartet wird eine ganze Zahl ab 1, nicht");
}

// --- the frame ----------------------------------------------------------------------

namespace {

// "fendrel", "fendrel ordner", …: the name a user types for this part of the tree.
std::string aufrufname(const CLI::App* a) {
  std::string name = a->get_name();
  for (const CLI::App* p = a->get_parent(); p; p = p->get_parent()) name = p->get_name() + " " + name;
  return name;
}

// The deepest verb the parser reached.
CLI::App* tiefste(CLI::App* a) {
  for (;;) {
    auto unter = a->get_subcommands();
    if (unter.empty()) return a;
    a = unter.front();
  }
}

// An option word that neither the verb nor any level above it knows. A
// verb with a required argument is refused for the missing argument before
// the parser reaches the unknown option; the option is the better sentence.
std::optional<std::string> unbekannte_option(const CLI::App* tief, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    const auto name = a.substr(0, a.find('='));
    bool bekannt = false;
    for (const CLI::App* p = tief; p && !bekannt; p = p->get_parent())
      bekannt = p->get_option_no_throw(name) != nullptr;
    if (!bekannt) return name;
  }
  return std::nullopt;
}

// Every level of the tree speaks German: option groups and verb groups of
// the sub-applications too, and a sub-application needs one of its verbs.
// What a verb does not know itself goes up to its parent: the global options
// (--json, --data-dir, -v) are taken after the verb as well as before it.
void eindeutschen(CLI::App* a, bool wurzel) {
  for (auto* o : a->get_options([](CLI::Option* o) { return o->get_group() == "Options"; })) o->group("Optionen");
  auto unter = a->get_subcommands([](const CLI::App*) { return true; });
  for (auto* sc : unter) {
    if (sc->get_group() == "Subcommands") sc->group("Befehle");
    sc->fallthrough(true);
    eindeutschen(sc, false);
  }
  if (!wurzel && !unter.empty()) a->require_subcommand(1);
}

// The parser's complaint in German, from its error's kind and the words it names.
std::string parserwort(const CLI::ParseError& e) {
  const std::string text = e.what();
  const std::string art = e.get_name();
  auto nach = [&](const std::string& vor) -> std::optional<std::string> {
    auto p = text.find(vor);
    if (p == std::string::npos) return std::nullopt;
    return text.substr(p + vor.size());
  };
  // a verb's own complaint carries the verb's name instead of the kind: the words decide
  if (art == "ExtrasError" || text.find(" not expected: ") != std::string::npos) {
    if (auto r = nach("were not expected: ")) return "Unerwartete Angaben: " + *r;
    if (auto r = nach("was not expected: ")) return "Unerwartete Angabe: " + *r;
    return "Unerwartete Angabe.";
  }
  if (art == "ConversionError" || text.find("Could not convert: ") != std::string::npos ||
      text.rfind("The value ", 0) == 0) {
    if (auto r = nach("Could not convert: ")) {
      auto gleich = r->find(" = ");
      if (gleich != std::string::npos)
        return "Ungültiger Wert für " + r->substr(0, gleich) + ": " + r->substr(gleich + 3);
      return "Ungültiger Wert: " + *r;
    }
    if (text.rfind("The value ", 0) == 0) {
      auto fuer = text.find(" is not an allowed value for ");
      if (fuer != std::string::npos)
        return "„" + text.substr(10, fuer - 10) + "“ ist für " + text.substr(fuer + 29) + " nicht erlaubt.";
    }
    return "Ungültiger Wert.";
  }
  if (art == "ValidationError") {
    auto p = text.find(": ");
    if (p != std::string::npos) return "Ungültiger Wert für " + text.substr(0, p) + ": " + text.substr(p + 2);
    return "Ungültiger Wert: " + text;
  }
  if (art == "RequiredError" || (text.size() > 12 && text.substr(text.size() - 12) == " is required")) {
    if (auto r = text.rfind(" is required"); r != std::string::npos && text.rfind("A subcommand", 0) != 0)
      return "Pflichtangabe fehlt: " + text.substr(0, r);
    return "Es fehlt eine Pflichtangabe.";
  }
  if (art == "ArgumentMismatch" || text.find("arguments to ") != std::string::npos) {
    if (auto r = nach(" arguments to ")) {
      auto komma = r->find(", got ");
      return "Falsche Zahl von Werten für " + r->substr(0, komma) + ".";
    }
    auto p = text.find(':');
    return "Falsche Zahl von Werten" + (p == std::string::npos ? std::string(".") : " für " + text.substr(0, p) + ".");
  }
  if (art == "RequiresError") {
    auto p = text.find(" requires ");
    if (p != std::string::npos) return text.substr(0, p) + " braucht " + text.substr(p + 10) + ".";
  }
  if (art == "ExcludesError") {
    auto p = text.find(" excludes ");
    if (p != std::string::npos) return text.substr(0, p) + " und " + text.substr(p + 10) + " schließen einander aus.";
  }
  return "Ungültiger Aufruf.";
}

int ablauf(const std::vector<std::string>& args) {
  CLI::App app{std::string(APP_HELP), "fendrel"};
  app.option_defaults()->group("Optionen");
  app.set_help_flag("--help", "Hilfe anzeigen");
  app.require_subcommand(1);
  app.fallthrough(false);
  deutsche_hilfe(app);

  std::optional<std::string> data_dir_opt;
  bool json = false, verbose = false;
  app.add_option("--data-dir", data_dir_opt, "Datenordner (Default: ~/fendrel-daten)");
  app.add_flag("--json", json, "Maschinenlesbare Ausgabe");
  app.add_flag("--verbose,-v", verbose, "Ausführliche Meldungen auf der Konsole");
  app.add_flag_callback(
      "--version",
      [] {
        std::cout << "fendrel " << bauinfo::VERSION << std::endl;
        throw CLI::Success();
      },
      "Version anzeigen");

  int rc = EXIT_OK;
  // `--version` alone is answered before any verb is looked at; building the
  // whole tree of verbs and their options was a large part of its run.
  const bool nur_version = args.size() == 1 && args[0] == "--version";
  if (!nur_version)
    for (const auto& verb : VERBEN) verb.anmelden(app, rc);
  for (auto* sc : app.get_subcommands([](const CLI::App*) { return true; }))
    if (!sc->get_group().empty()) sc->group("Befehle");
  eindeutschen(&app, true);

  // The root callback runs before the verb's: it fills the run state.
  app.parse_complete_callback([&] {
    auto& st = state();
    const char* env = std::getenv("FENDREL_DATA_DIR");
    bool env_gesetzt = env && *env;
    st.data_dir = config::resolve_data_dir(data_dir_opt ? data_dir_opt : (env_gesetzt ? std::optional<std::string>(env)
                                                                                      : std::nullopt));
    st.ordner_ausdruecklich = data_dir_opt.has_value() || env_gesetzt;
    st.json = json;
    st.verbose = verbose;
    // The mail verbs typed at a terminal ask for the master password of the
    // encrypted credential file when they need it; the server never waits
    // on a terminal (its page asks instead), and no other verb asks.
    if (::isatty(0) == 1 && (app.got_subcommand("postfach") || app.got_subcommand("email")))
      secrets::hauptpasswortfrage_setzen([](bool neu) -> std::optional<std::string> {
        if (!neu) return verdeckt_fragen("Hauptpasswort für zugangsdaten.zip");
        zeile("Die Zugänge kommen verschlüsselt in zugangsdaten.zip im Datenordner. Das Hauptpasswort wird nirgends "
              "gespeichert; ohne es sind sie verloren.");
        auto pw = verdeckt_fragen("Neues Hauptpasswort");
        if (pw.empty() || verdeckt_fragen("Hauptpasswort wiederholen") != pw) {
          zeile(rot("Die Eingaben stimmen nicht überein."));
          return std::nullopt;
        }
        return pw;
      });
  });

  if (args.empty()) {
    std::cout << app.help() << std::flush;
    return EXIT_OK;
  }
  unterbrechung_einrichten();
  ruhezeit_aus_umgebung();
  const auto aufruf = dateien_als_verb(app, args);
  std::vector<std::string> rev(aufruf.rbegin(), aufruf.rend());
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, std::cout, std::cerr);
    std::cout << std::flush;
    return EXIT_OK;
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, std::cout, std::cerr);
    std::cout << std::flush;
    return EXIT_OK;
  } catch (const CLI::Success&) {  // --version, already printed
    return EXIT_OK;
  } catch (const CLI::ParseError& e) {
    CLI::App* tief = tiefste(&app);
    // A sub-application named without its verb: its help, as a usage error.
    if (tief != &app && !tief->get_subcommands([](const CLI::App*) { return true; }).empty() &&
        std::string(e.get_name()) == "RequiredError" && std::string(e.what()).rfind("A subcommand", 0) == 0) {
      const auto satz = "Bitte einen Befehl von „" + aufrufname(tief) + "“ angeben.";
      std::cerr << tief->help(aufrufname(tief->get_parent())) << satz << "\n";
      state().letzte_meldung = satz;
      return EXIT_USAGE;
    }
    auto satz = tief == &app ? parserfehler(app, args, e) : parserwort(e);
    if (tief != &app && std::string(e.get_name()) == "RequiredError")
      if (auto option = unbekannte_option(tief, args)) satz = "Unbekannte Option: " + *option;
    std::cerr << satz << "\n";
    if (tief == &app)
      std::cerr << "Aufruf: fendrel [--data-dir PFAD] [--json] [-v] BEFEHL ...  (--help zeigt alle)\n";
    else
    {
      auto f = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
      std::cerr << (f ? f->make_usage(tief, aufrufname(tief)) : "Aufruf: " + aufrufname(tief) + "\n")
                << "(--help zeigt alle Angaben)\n";
    }
    state().letzte_meldung = satz;
    return EXIT_USAGE;
  } catch (const Ende& e) {
    std::cout << std::flush;
    return e.code;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    if (auto satz = rechnungen::schutz::verweigert_satz(e)) {
      std::cerr << *satz << "\n";
      state().letzte_meldung = *satz;
      return EXIT_ERROR;
    }
    logging_setup::get_logger("cli")->debug("unhandled {}: {}", fehlerart(e), e.what());
    std::string satz = std::string("Fehler: ") + e.what();
    // The library's English for a failure of the file system: in our words, with the path.
    if (auto* f = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
      satz = "Fehler: " + systemfehler(f->code().value()) + (f->path1().empty() ? "" : ": " + f->path1().string());
    std::cerr << satz << "\n";
    state().letzte_meldung = satz;
    return exit_code_fuer(e);
  }
  std::cout << std::flush;
  return rc;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  auto& st = state();
  st.json_ausgegeben = false;
  st.letzte_meldung.clear();
  // --json counts wherever the frame takes it, before or after the verb (up
  // to a lone "--", after which every word is a verb's value), so that even
  // a refused call answers in JSON.
  bool json = false;
  for (const auto& a : args) {
    if (a == "--") break;
    json = json || a == "--json";
  }
  if (json) st.json = true;
  const int rc = ablauf(args);
  if (json && !st.json_ausgegeben) {
    util::Json doc = {{"status", rc}};
    if (rc != EXIT_OK) doc["fehler"] = st.letzte_meldung.empty() ? util::Json(nullptr) : util::Json(st.letzte_meldung);
    std::cout << doc.dump(2, ' ', false, util::Json::error_handler_t::replace) << std::endl;
  }
  return rc;
}

}  // namespace fendrel::cli
