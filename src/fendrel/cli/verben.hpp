#pragma once
// The verbs of the command line, one file `verb_<verb>.cpp` each. A verb
// adds its sub-command (with its options and help line) to the application;
// its callback stores the exit status in `rc`. `VERBEN` is the one ordered
// list: `run` adds the verbs in this order, which is the order of the help.
#include <CLI/CLI.hpp>

#include <string_view>

namespace fendrel::cli {

// Checks of values several verbs share, each complaining in German (the
// parser then ends with 2): a TCP port 1–65535, a month YYYY-MM, a year YYYY,
// a quarter YYYY-Qn, a whole number from 1.
CLI::Validator port_pruefung();
CLI::Validator monat_pruefung();
CLI::Validator jahr_pruefung();
CLI::Validator quartal_pruefung();
CLI::Validator ab_eins();

void verb_init(CLI::App& app, int& rc);
// The checks of the program's surroundings.
void verb_doctor(CLI::App& app, int& rc);
// Read-only: payments, matches and review reasons that contradict each other.
void verb_konsistenz(CLI::App& app, int& rc);
// `process` and its hidden twin `scan`.
void verb_process(CLI::App& app, int& rc);
void verb_status(CLI::App& app, int& rc);
// The open deadlines, overdue first.
void verb_faellig(CLI::App& app, int& rc);
void verb_fragen_probe(CLI::App& app, int& rc);
void verb_ask(CLI::App& app, int& rc);
void verb_richtung_pruefen(CLI::App& app, int& rc);
// The accountant's mail draft of a month, optionally handed to the mail program.
void verb_email(CLI::App& app, int& rc);
void verb_export(CLI::App& app, int& rc);
// Markdown reports: one period, or all standard reports.
void verb_report(CLI::App& app, int& rc);
void verb_review(CLI::App& app, int& rc);
void verb_show(CLI::App& app, int& rc);
// Read-only: stock documents whose category may be disputed.
void verb_kategorie_vorschau(CLI::App& app, int& rc);
void verb_dateiarten(CLI::App& app, int& rc);
// Manual corrections and the review mark.
void verb_correct(CLI::App& app, int& rc);
// The vectors of every text section rebuilt.
void verb_reindex(CLI::App& app, int& rc);
// The database rebuilt from the store and its sidecar files.
void verb_reimport(CLI::App& app, int& rc);
// Files handed to the running instance (Send To).
void verb_senden(CLI::App& app, int& rc);
// Hidden: files opened with the program; `run` turns `fendrel FILE…` into it.
inline constexpr std::string_view OEFFNEN = "oeffnen";
void verb_oeffnen(CLI::App& app, int& rc);
// The folders of the document store: tree, new folder, moves, the scheme, the system dialog.
void verb_ordner(CLI::App& app, int& rc);
// The trash: listed, or one document moved in, back out, or deleted for good.
void verb_papierkorb(CLI::App& app, int& rc);
// Mail accounts: password, fetching new attachments, the fetch state.
void verb_postfach(CLI::App& app, int& rc);
// The processing run with its defaults, for a verb that processes after its own work.
int process_mit_vorgaben();
// The access password, set at the terminal without echo.
void verb_passwort(CLI::App& app, int& rc);
// The certificate and sharing in the home network.
void verb_heimnetz(CLI::App& app, int& rc);
// A snapshot of the database and the settings.
void verb_backup(CLI::App& app, int& rc);
// The web interface started at login (install | remove).
void verb_autostart(CLI::App& app, int& rc);
// The web interface without a window, with its standby.
void verb_web(CLI::App& app, int& rc);
// Hidden: the developer command for the translation catalogues.
void verb_katalog(CLI::App& app, int& rc);
// Hidden: the uninstaller's clean-up of downloaded installers and the own model service.
void verb_aufraeumen(CLI::App& app, int& rc);

struct Verb {
  std::string_view name;
  void (*anmelden)(CLI::App& app, int& rc);
};

inline constexpr Verb VERBEN[] = {
    {"init", verb_init},
    {"doctor", verb_doctor},
    {"konsistenz", verb_konsistenz},
    {"process", verb_process},
    {"status", verb_status},
    {"faellig", verb_faellig},
    {"report", verb_report},
    {"review", verb_review},
    {"show", verb_show},
    {"kategorie-vorschau", verb_kategorie_vorschau},
    {"dateiarten", verb_dateiarten},
    {"correct", verb_correct},
    {"reindex", verb_reindex},
    {"reimport", verb_reimport},
    {"senden", verb_senden},
    {OEFFNEN, verb_oeffnen},
    {"ordner", verb_ordner},
    {"papierkorb", verb_papierkorb},
    {"postfach", verb_postfach},
    {"passwort", verb_passwort},
    {"heimnetz", verb_heimnetz},
    {"backup", verb_backup},
    {"autostart", verb_autostart},
    {"web", verb_web},
    {"katalog", verb_katalog},
    {"aufraeumen", verb_aufraeumen},
    {"fragen-probe", verb_fragen_probe},
    {"ask", verb_ask},
    {"richtung-pruefen", verb_richtung_pruefen},
    {"email", verb_email},
    {"export", verb_export},
};

}  // namespace fendrel::cli
