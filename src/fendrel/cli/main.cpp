#include "fendrel/cli/main.hpp"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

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
#include "fendrel/db/migrations.hpp"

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

config::Settings settings_laden(bool require_config) {
  const auto& st = state();
  if (require_config && !config::config_exists(st.data_dir)) {
    zeile(std::string(NO_CONFIG));
    throw Ende(EXIT_DEPENDENCY);
  }
  auto settings = config::load_settings(st.data_dir);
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
  db::migrate(conn);
  return conn;
}

std::unique_ptr<llm::LLMClient> client_bauen(const config::Settings& settings, bool chat) {
  auto optionen = llm::client_options(settings.llm);
  if (chat) optionen.model = settings.llm.effective_chat_model();
  return std::make_unique<llm::OllamaClient>(optionen);
}

void emit_json(const util::Json& payload) {
  std::cout << payload.dump(2, ' ', false, util::Json::error_handler_t::replace) << std::endl;
}

// --- progress ---------------------------------------------------------------------

Fortschritt::Fortschritt(bool aktiv) : aktiv_(aktiv), terminal_(::isatty(STDOUT_FILENO) != 0) {}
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
  if (!terminal_) {
    std::cout << beschreibung_ << " " << zahl << "\n" << std::flush;
    return;
  }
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

// --- the frame ----------------------------------------------------------------------

int run(const std::vector<std::string>& args) {
  CLI::App app{std::string(APP_HELP), "fendrel"};
  app.set_help_flag("--help", "Hilfe anzeigen");
  app.require_subcommand(1);
  app.fallthrough(false);

  std::optional<std::string> data_dir_opt;
  bool json = false, verbose = false;
  app.add_option("--data-dir", data_dir_opt, "Datenordner (Default: ~/fendrel-daten)");
  app.add_flag("--json", json, "Maschinenlesbare Ausgabe");
  app.add_flag("--verbose,-v", verbose);
  app.add_flag_callback(
      "--version",
      [] {
        std::cout << "fendrel " << bauinfo::VERSION << std::endl;
        throw CLI::Success();
      },
      "Version anzeigen");

  int rc = EXIT_OK;
  for (const auto& verb : VERBEN) verb.anmelden(app, rc);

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
  });

  if (args.empty()) {
    std::cout << app.help() << std::flush;
    return EXIT_OK;
  }
  unterbrechung_einrichten();
  std::vector<std::string> rev(args.rbegin(), args.rend());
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
    std::cerr << e.what() << "\n" << "Aufruf: fendrel [--data-dir PFAD] [--json] [-v] BEFEHL ...  (--help zeigt alle)\n";
    return EXIT_USAGE;
  } catch (const Ende& e) {
    std::cout << std::flush;
    return e.code;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "Fehler: " << e.what() << "\n";
    return EXIT_ERROR;
  }
  std::cout << std::flush;
  return rc;
}

}  // namespace fendrel::cli
