#include "fendrel/cli/main.hpp"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/intake/dateiart.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/util/text.hpp"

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

std::string erste_zeichen(const std::string& text, std::size_t n) {
  // Code points, not bytes.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

// Reads one answer; end of input ends the call like an interrupt.
std::string frage(const std::string& text, const std::string& vorgabe, bool vorgabe_zeigen = true) {
  std::cout << text;
  if (vorgabe_zeigen && !vorgabe.empty()) std::cout << " [" << vorgabe << "]";
  std::cout << ": " << std::flush;
  std::string antwort;
  if (!std::getline(std::cin, antwort)) {
    std::cerr << "\nAbgebrochen.\n";
    throw Ende(EXIT_ERROR);
  }
  auto t = util::strip(antwort);
  return t.empty() ? vorgabe : std::string(t);
}

bool ja_nein(const std::string& text, bool vorgabe) {
  for (;;) {
    auto a = util::lower(frage(text + (vorgabe ? " [J/n]" : " [j/N]"), "", false));
    if (a.empty()) return vorgabe;
    if (a == "j" || a == "ja" || a == "y" || a == "yes") return true;
    if (a == "n" || a == "nein" || a == "no") return false;
  }
}

std::vector<std::string> komma_liste(const std::string& text) {
  std::vector<std::string> teile;
  std::stringstream ss(text);
  std::string t;
  while (std::getline(ss, t, ',')) {
    auto s = std::string(util::strip(t));
    if (!s.empty()) teile.push_back(s);
  }
  return teile;
}

double arbeitsspeicher_gb() {
  long seiten = ::sysconf(_SC_PHYS_PAGES), groesse = ::sysconf(_SC_PAGE_SIZE);
  if (seiten <= 0 || groesse <= 0) return 0;
  return static_cast<double>(seiten) * static_cast<double>(groesse) / 1e9;
}

std::string label_von(const std::string& code) {
  for (const auto& [ws, label] : models::WORKFLOW_LABELS)
    if (std::string(models::to_string(ws)) == code) return std::string(label);
  return code;
}

// --- verbs ------------------------------------------------------------------------

int verb_init(bool yes) {
  auto& st = state();
  auto settings = config::load_settings(st.data_dir);
  auto ram = arbeitsspeicher_gb();
  auto [modell, groesse] = config::recommend_model(ram);
  if (yes) {
    if (std::string(util::strip(settings.llm.model())).empty()) settings.llm.set_model(modell);
  } else {
    zeile(fett("fendrel Einrichtung") + " · Datenordner: " + st.data_dir.string());
    zeile();
    std::string vorgabe;
    for (const auto& q : settings.paths.inbox()) vorgabe += (vorgabe.empty() ? "" : ", ") + q;
    if (vorgabe.empty()) {
      const char* home = std::getenv("HOME");
      vorgabe = (fs::path(home ? home : "") / "Dokumente" / "Belege").string();
    }
    auto quellen = komma_liste(frage("Quellordner mit Belegen (mehrere mit Komma trennen)", vorgabe));
    settings.paths.set_inbox(quellen);
    zeile();
    char ram_text[32];
    std::snprintf(ram_text, sizeof ram_text, "%.0f", ram);
    zeile(std::string("Erkannter Arbeitsspeicher: ") + ram_text + " GB → empfohlenes Modell: " + fett(modell) +
          " (Download ~" + groesse + ")");
    settings.llm.set_model(frage("LLM-Modell", modell));
    settings.company.set_names(komma_liste(frage("Eigene Firmennamen (Komma-getrennt)", "")));
    bool dauer = ja_nein("Dauerbetrieb aktivieren (automatischer Scan im Hintergrund)?", true);
    settings.scheduler.set_enabled(dauer);
    if (dauer) {
      auto intervall = frage("Scan-Intervall in Minuten", "30");
      try {
        settings.scheduler.set_process_interval_minutes(std::stoll(intervall));
      } catch (const std::exception&) {
        std::cerr << "Keine ganze Zahl: " << intervall << "\n";
        throw Ende(EXIT_USAGE);
      }
      settings.scheduler.set_backup_time(frage("Tägliches Backup um (HH:MM, leer = aus)", "03:00"));
    }
  }
  settings.data_dir = st.data_dir;
  settings.ensure_dirs();
  auto pfad = config::save_settings(settings);
  { auto conn = conn_oeffnen(settings); }
  zeile();
  zeile("Konfiguration gespeichert: " + pfad.string());
  zeile("Nächster Schritt:  fendrel doctor");
  return EXIT_OK;
}

struct ProcessArgs {
  std::optional<std::string> folder;
  bool reprocess = false;
  bool retry_failed = false;
  std::optional<int> limit;
};

int verb_process(const ProcessArgs& a) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  const bool json = state().json;
  if (a.retry_failed) {
    int n = db::reset_failed(conn);
    zeile(std::to_string(n) + " fehlgeschlagene Dokumente zurückgesetzt.");
  }
  std::optional<std::vector<fs::path>> ordner;
  if (a.folder) ordner = std::vector<fs::path>{fs::path(*a.folder)};

  // The run lock keeps runs of this process apart; the data-folder lock keeps
  // out a run of another process (a second command line or the serving
  // program) on the same folder.
  std::unique_lock<scheduler::Laufsperre> laufsperre(scheduler::process_lock(), std::try_to_lock);
  datenordner::Ordnersperre ordnersperre(settings.data_dir);
  if (!laufsperre.owns_lock() || !ordnersperre.nehmen(0)) {
    zeile("Es läuft bereits eine Verarbeitung.");
    return EXIT_ERROR;
  }

  pipeline::ProcessSummary summary;
  {
    auto job = db::job_start(conn, "process", "cli");
    Fortschritt anzeige(!json);
    bool begonnen = false;
    auto ereignis = [&](const std::string& name, const util::Json& p) {
      if (name == "start") {
        begonnen = true;
        anzeige.beginnen("Verarbeite", p.value("total", std::int64_t{0}));
      } else if (name == "document" && begonnen) {
        anzeige.setzen(p.value("index", std::int64_t{0}), p.value("total", std::int64_t{0}),
                       "Verarbeite " + erste_zeichen(p.value("file_name", std::string()), 40));
      }
    };
    auto client = client_bauen(settings);
    try {
      summary = pipeline::process(conn, settings, *client, ordner, a.reprocess, a.limit, ereignis);
    } catch (const llm::OllamaNichtErreichbar& e) {
      anzeige.beenden();
      db::job_finish(conn, job, "ERROR", util::Json{{"error", e.what()}});
      zeile(rot("LLM nicht verfügbar:") + " " + e.what());
      zeile("→ Ollama starten (brew services start ollama) und erneut versuchen.");
      return EXIT_DEPENDENCY;
    } catch (const llm::ModellFehlt& e) {
      anzeige.beenden();
      db::job_finish(conn, job, "ERROR", util::Json{{"error", e.what()}});
      zeile(rot("LLM nicht verfügbar:") + " " + e.what());
      zeile("→ Ollama starten (brew services start ollama) und erneut versuchen.");
      return EXIT_DEPENDENCY;
    }
    anzeige.beenden();
    db::job_finish(conn, job, "DONE", summary.as_dict());
  }
  ordnersperre.freigeben();
  laufsperre.unlock();
  // The standard reports are rewritten here once the report module is part of the program.

  if (json) {
    emit_json(summary.as_dict());
  } else {
    zeile();
    zeile(std::string(PROCESS_DONE));
    zeile("  Neu gefunden: " + std::to_string(summary.scanned_new) +
          " · bereits bekannt: " + std::to_string(summary.skipped_known));
    zeile("  Erfolgreich: " + gruen(std::to_string(summary.processed)) +
          " · zur Prüfung: " + gelb(std::to_string(summary.needs_review)) +
          " · fehlgeschlagen: " + rot(std::to_string(summary.failed)));
    if (summary.needs_review > 0) zeile("  → Prüfliste anzeigen:  fendrel review");
    for (const auto& n : summary.notes) zeile("  " + gelb("!") + " " + n);
  }
  if (summary.total_handled() == 0 && summary.scanned_new == 0) {
    zeile(std::string(NOTHING_TO_DO));
    return EXIT_NOTHING;
  }
  return summary.failed > 0 ? EXIT_PARTIAL : EXIT_OK;
}

int set_workflow(db::Connection& conn, const config::Settings& settings, std::int64_t id, const std::optional<std::string>& wert) {
  auto doc = db::get_document(conn, id);
  if (!doc) {
    zeile("Dokument #" + std::to_string(id) + " nicht gefunden.");
    return EXIT_NOTHING;
  }
  if (!wert) {
    zeile("#" + std::to_string(id) + " " + doc->file_name + ": " + fett(label_von(std::string(models::to_string(doc->workflow_status)))));
    zeile("Setzen mit:  fendrel status <ID> bezahlt|eingereicht|erledigt|offen");
    return EXIT_OK;
  }
  models::WorkflowStatus neu;
  try {
    neu = models::parse_workflow_status(*wert);
  } catch (const std::exception& e) {
    zeile(rot(e.what()));
    return EXIT_USAGE;
  }
  // Status and an automatic payment date change together, as one step.
  auto [anzahl, hinweise] = workflow::set_status(conn, settings, {id}, neu);
  (void)anzahl;
  zeile("✓ #" + std::to_string(id) + " → " + label_von(std::string(models::to_string(neu))));
  for (const auto& h : hinweise) zeile("  " + matt(h));
  return EXIT_OK;
}

int verb_status(std::optional<std::int64_t> id, const std::optional<std::string>& wert) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  if (id) return set_workflow(conn, settings, *id, wert);
  // documents before the capture boundary are kept but not counted
  const auto grenze = erfassung::grenze(conn, settings);
  auto counts = db::status_counts(conn, grenze);
  auto summen = reports::totals_by_type(conn, std::nullopt, "EUR", grenze);
  auto job = db::latest_job(conn);
  if (state().json) {
    util::Json c = util::Json::object();
    for (const auto& [k, v] : counts) c[k] = v;
    util::Json t = util::Json::object();
    for (const auto& [typ, s] : summen)
      t[typ] = util::Json{{"count", s.count},
                          {"net_cents", s.net_cents},
                          {"vat_cents", s.vat_cents},
                          {"gross_cents", s.gross_cents},
                          {"ohne_netto", s.ohne_netto}};
    emit_json(util::Json{{"counts", c}, {"totals", t}, {"last_job", job ? zeile_json(*job) : util::Json(nullptr)}});
    return EXIT_OK;
  }
  auto summe = [&](const char* typ, std::int64_t reports::TypSumme::*feld) {
    auto it = summen.find(typ);
    return reports::fmt_cents(it == summen.end() ? 0 : it->second.*feld);
  };
  auto n = [&](const char* k) {
    auto it = counts.find(k);
    return std::to_string(it == counts.end() ? 0 : it->second);
  };
  std::vector<std::vector<std::string>> rows = {
      {"Dokumente gesamt", n("TOTAL")},   {"Verarbeitet", n("PROCESSED")},     {"Zur Prüfung", n("NEEDS_REVIEW")},
      {"Fehlgeschlagen", n("FAILED")},    {"Offen (PENDING)", n("PENDING")},
      {"Umsatz (Ausgangsrechnungen, Brutto)", summe("OUTGOING_INVOICE", &reports::TypSumme::gross_cents)},
      {"Ausgaben (Eingangsrechnungen, Brutto)", summe("INCOMING_INVOICE", &reports::TypSumme::gross_cents)},
      {"Ausgangs-USt", summe("OUTGOING_INVOICE", &reports::TypSumme::vat_cents)},
      {"Vorsteuer (Eingangsrechnungen)", summe("INCOMING_INVOICE", &reports::TypSumme::vat_cents)},
  };
  auto wf = db::workflow_counts(conn, grenze);
  if (!wf.empty()) {
    std::string s;
    for (const auto& [code, anzahl] : wf) s += (s.empty() ? "" : " · ") + label_von(code) + ": " + std::to_string(anzahl);
    rows.push_back({"Bearbeitung", s});
  }
  auto fristen = db::reminder_counts(conn);
  if (fristen.gesamt > 0)
    rows.push_back({"Fristen", std::to_string(fristen.gesamt) + " offen" +
                                   (fristen.ueberfaellig > 0
                                        ? ", " + std::to_string(fristen.ueberfaellig) + " überfällig"
                                        : std::string())});
  auto papierkorb = db::deleted_count(conn);
  if (papierkorb) rows.push_back({"Papierkorb", std::to_string(papierkorb)});
  if (job)
    rows.push_back({"Letzter Lauf", (*job)["kind"].as_text() + " " + (*job)["started_at"].as_text() + " (" +
                                        (*job)["status"].as_text() + ")"});
  tabelle("fendrel Status", {"Kennzahl", "Wert"}, rows, {false, true});
  zeile("Datenordner: " + settings.data_dir.string());
  return EXIT_OK;
}

int verb_show(std::int64_t id) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  auto doc = db::get_document(conn, id);
  if (!doc) {
    zeile("Dokument #" + std::to_string(id) + " nicht gefunden.");
    return EXIT_NOTHING;
  }
  auto ext = db::get_extraction(conn, id);
  if (state().json) {
    emit_json(util::Json{{"document", doc->to_json()}, {"extraction", ext ? ext->to_json() : util::Json(nullptr)}});
    return EXIT_OK;
  }
  zeile(fett("#" + std::to_string(id) + " " + doc->file_name) + "  (" + std::string(models::to_string(doc->status)) + ")");
  zeile("Store: " + doc->stored_path);
  zeile("Original: " + doc->original_path);
  if (!doc->review_reasons.empty()) {
    std::string g;
    for (const auto& r : doc->review_reasons) g += (g.empty() ? "" : ", ") + r;
    zeile("Prüfgründe: " + g);
  }
  if (doc->duplicate_of) zeile(gelb("Mögliches Duplikat von #" + std::to_string(*doc->duplicate_of)));
  if (ext) {
    auto j = ext->to_json();
    std::vector<std::vector<std::string>> rows;
    const util::Json& felder = j.contains("extraction") && j["extraction"].is_object() ? j["extraction"] : j;
    for (const auto& [name, spalte] : db::CORRECTABLE_FIELDS()) {
      std::optional<std::string> wert;
      if (name == "steueranteile") {
        wert = db::steueranteile_von(conn, id);
      } else if (name == "zahlungsart") {
        wert = ext->zahlungsart;
      } else if (felder.contains(name) && !felder[name].is_null()) {
        wert = felder[name].is_string() ? felder[name].get<std::string>() : felder[name].dump();
      }
      rows.push_back({name, wert ? *wert : "nicht gesetzt"});
    }
    char konfidenz[32];
    std::snprintf(konfidenz, sizeof konfidenz, "%.2f", ext->confidence);
    rows.push_back({"confidence", konfidenz});
    rows.push_back({"validation", ext->validation_status});
    tabelle("", {"", ""}, rows);
    for (const auto& b : ext->validation_errors) zeile(gelb("⚠ " + b.code + ": " + b.message));
    auto dez = [](const std::optional<util::Decimal>& d) { return d ? d->to_string() : std::string("–"); };
    for (const auto& li : ext->line_items)
      zeile("  Pos. " + std::to_string(li.position) + ": " + li.description.value_or("ohne Text") + " | Netto " +
            dez(li.net_amount) + " | " + li.vat_rate.value_or("–") + "% | Brutto " + dez(li.gross_amount));
  }
  return EXIT_OK;
}

int verb_dateiarten(bool alle) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  // The total is not known before the operation has counted the files.
  Fortschritt anzeige(true);
  anzeige.beginnen("Dateien ansehen", 0);
  auto fortschritt = [&](std::int64_t fertig, std::int64_t gesamt) { anzeige.setzen(fertig, gesamt, "Dateien ansehen"); };
  auto n = dateiart::nachtragen(conn, settings, alle, std::nullopt, fortschritt);
  anzeige.beenden(true);
  zeile(std::to_string(n.gesetzt) + " Dateien eingeteilt, " + std::to_string(n.mit_datum) + " mit Aufnahmedatum.");
  if (n.ohne_datei > 0)
    zeile(gelb(std::to_string(n.ohne_datei) + " Dateien fehlen im Store und wurden übersprungen."));
  if (n.geprueft == 0) zeile(matt("Nichts nachzutragen, alles ist eingeteilt."));
  return EXIT_OK;
}

int verb_review() {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  db::Filter filter;
  filter.status = "NEEDS_REVIEW";
  auto rows = db::list_documents(conn, filter);
  if (state().json) {
    util::Json liste = util::Json::array();
    for (const auto& r : rows) liste.push_back(zeile_json(r));
    emit_json(liste);
    return EXIT_OK;
  }
  if (rows.empty()) {
    zeile("Keine Dokumente zur Prüfung. ✓");
    return EXIT_OK;
  }
  std::vector<std::vector<std::string>> tab;
  auto feld = [](const db::Zeile& r, const char* n) { return r.has(n) ? r[n].as_text() : std::string(); };
  for (const auto& r : rows) {
    std::string gruende;
    try {
      auto j = util::Json::parse(feld(r, "review_reasons").empty() ? "[]" : feld(r, "review_reasons"));
      for (const auto& g : j) gruende += (gruende.empty() ? "" : ", ") + g.get<std::string>();
    } catch (const std::exception&) {
      gruende = feld(r, "review_reasons");
    }
    std::string brutto;
    if (r.has("gross_amount_cents") && !r["gross_amount_cents"].is_null()) {
      auto waehrung = feld(r, "currency");
      brutto = reports::fmt_cents(r["gross_amount_cents"].as_int(), waehrung.empty() ? "EUR" : waehrung);
    }
    tab.push_back({feld(r, "id"), feld(r, "file_name"), feld(r, "document_type"), feld(r, "document_date"), brutto,
                   gruende});
  }
  tabelle(plural(static_cast<std::int64_t>(rows.size()), "Dokument", "Dokumente") + " zur Prüfung",
          {"ID", "Datei", "Typ", "Datum", "Brutto", "Gründe"}, tab);
  zeile("Details:  fendrel show <ID>   ·   Korrigieren:  fendrel correct <ID>");
  return EXIT_OK;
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
    logging_setup::setup_logging(settings.logs_dir(), st.verbose);
    // Messages through the plain default logger reach the console only from
    // WARNING on (INFO with --verbose), and never into a JSON document.
    spdlog::default_logger()->set_level(st.verbose ? spdlog::level::info : spdlog::level::warn);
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
  auto wrap = [&rc](auto f) {
    return [&rc, f]() { rc = f(); };
  };

  // init
  bool init_yes = false;
  auto* init = app.add_subcommand("init", "Einrichtungs-Wizard: Ordner, Modell, Backup, Dauerbetrieb.");
  init->add_flag("--yes", init_yes, "Defaults ohne Rückfragen übernehmen");
  init->callback(wrap([&] { return verb_init(init_yes); }));

  // process and its hidden twin scan
  ProcessArgs pa;
  for (const char* name : {"process", "scan"}) {
    bool versteckt = std::string_view(name) == "scan";
    auto* sc = app.add_subcommand(name, versteckt ? "" : "Dokumente einlesen, OCR + KI-Extraktion, in der Datenbank speichern.");
    if (versteckt) sc->group("");
    sc->add_option("FOLDER", pa.folder, versteckt ? "" : "Quellordner (Default: aus config.toml)");
    sc->add_flag("--reprocess", pa.reprocess,
                 versteckt ? "" : "Alle Dokumente neu extrahieren (OCR-Cache bleibt; Korrekturen bleiben erhalten)");
    sc->add_flag("--retry-failed", pa.retry_failed, versteckt ? "" : "Fehlgeschlagene Dokumente erneut versuchen");
    sc->add_option("--limit", pa.limit);
    sc->callback(wrap([&] { return verb_process(pa); }));
  }

  // status
  std::optional<std::int64_t> status_id;
  std::optional<std::string> status_wert;
  auto* status = app.add_subcommand("status", "Überblick — oder Bearbeitungsstatus eines Belegs setzen.");
  status->add_option("DOCUMENT_ID", status_id, "Dokument-ID (ohne Angabe: Gesamtüberblick)");
  status->add_option("WERT", status_wert, "offen | bezahlt | eingereicht | erledigt");
  status->callback(wrap([&] { return verb_status(status_id, status_wert); }));

  // review
  auto* review = app.add_subcommand("review", "Dokumente auflisten, die manuelle Prüfung brauchen.");
  review->callback(wrap([&] { return verb_review(); }));

  // show
  std::int64_t show_id = 0;
  auto* show = app.add_subcommand("show", "Alle erkannten Felder eines Dokuments anzeigen.");
  show->add_option("DOCUMENT_ID", show_id, "Dokument-ID")->required();
  show->callback(wrap([&] { return verb_show(show_id); }));

  // dateiarten
  bool dateiarten_alle = false;
  auto* dateiarten = app.add_subcommand("dateiarten", "Dateiart und Aufnahmedatum aus den Dateien nachtragen.");
  dateiarten->add_flag("--alle", dateiarten_alle, "Auch schon eingeteilte Dateien neu ansehen");
  dateiarten->callback(wrap([&] { return verb_dateiarten(dateiarten_alle); }));

  // Verb families from their own files (cli/verben.hpp).
  korrektur_verben(app, rc);
  suche_verben(app, rc);
  wiederaufbau_verben(app, rc);
  teilen_verben(app, rc);
  papierkorb_verben(app, rc);
  backup_verben(app, rc);
  web_verben(app, rc);
  katalog_verben(app, rc);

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
