#pragma once
// Verb families that live in their own files. Each adds its sub-commands to
// the application; a verb's callback stores its exit status in `rc`. `run`
// calls every one of them once, in the order the help lists them.
#include <CLI/CLI.hpp>

namespace fendrel::cli {

// One line per family, e.g.
//   void korrektur_verben(CLI::App& app, int& rc);
// `correct`: manual corrections and the review mark.
void korrektur_verben(CLI::App& app, int& rc);

// reindex
void suche_verben(CLI::App& app, int& rc);
// `reimport`: the database rebuilt from the store and its sidecar files.
void wiederaufbau_verben(CLI::App& app, int& rc);

// `senden`: files handed to the running instance (Send To).
void teilen_verben(CLI::App& app, int& rc);

// `papierkorb`: the trash from the command line.
void papierkorb_verben(CLI::App& app, int& rc);
// `backup`: a snapshot of the database and the settings.
void backup_verben(CLI::App& app, int& rc);
// `web`: the web interface without a window, with its standby.
void web_verben(CLI::App& app, int& rc);

// `katalog` (hidden): the developer command for the translation catalogues.
void katalog_verben(CLI::App& app, int& rc);

}  // namespace fendrel::cli
