// The verbs `richtung-pruefen` (the invoice-direction check over the stock:
// reading only unless told to apply findings or withdraw a correction) and
// `export` (the document package for the accountant, optionally encrypted
// with a password asked for here and never stored).
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/handover/export.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/systemfehler.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::cli {

namespace {

namespace fs = std::filesystem;

// Serves two verbs: one checks, changes or restores the direction of invoices, the other packs
// documents into an archive. The direction check has three modes, tried in the order withdraw,
// apply, read; the first that matches ends the call. Reading prints a table and can also write the
// findings to a JSON file, whose location is checked before the database is opened. The export
// asks for a password if wanted, has the package built and then reports what is in it, what is
// missing and what was left out.
struct RichtungOptionen {
  std::vector<std::int64_t> anwenden;
  bool offen_setzen = false;
  std::optional<std::int64_t> zuruecknehmen;
  std::optional<std::string> bericht;
};

// Used for a location refused in advance and for a write that fails later, so both read the same.
// The named placeholders let a translation change their order.
std::string bericht_satz(const std::string& pfad, const std::string& grund) {
  return i18n::formatieren(i18n::gettext("Der Bericht lässt sich nicht nach %(pfad)s schreiben: %(grund)s."),
                           {{"pfad", pfad}, {"grund", grund}});
}

// Why `pfad` can take no report file, before anything is read: a folder, or
// a folder above it that does not exist.
std::optional<std::string> bericht_ort_falsch(const fs::path& pfad) {
  // With an error code the file system queries do not throw; a failed query counts as "no".
  std::error_code ec;
  if (fs::is_directory(pfad, ec)) return i18n::gettext(systemfehler(EISDIR));
  // A bare name such as "bericht.json" has no parent path, so the current folder is the one to
  // check.
  const auto oben = pfad.has_parent_path() ? pfad.parent_path() : fs::path(".");
  // Tells two cases apart: something exists above the file but is no folder (ENOTDIR), or nothing
  // is there (ENOENT).
  if (!fs::is_directory(oben, ec))
    return i18n::gettext(systemfehler(fs::exists(oben, ec) ? ENOTDIR : ENOENT));
  return std::nullopt;
}

int richtung_pruefen(const RichtungOptionen& o) {
  auto settings = settings_laden();
  // The report belongs to the reading mode alone. When a correction is withdrawn or applied,
  // `--bericht` has no effect, so its path is not checked either.
  const bool mit_bericht = o.bericht && !o.zuruecknehmen && o.anwenden.empty();
  if (mit_bericht)
    if (auto grund = bericht_ort_falsch(*o.bericht)) {
      zeile(rot(bericht_satz(*o.bericht, *grund)));
      return EXIT_USAGE;
    }
  auto conn = conn_oeffnen(settings);
  // Comes first and returns, so IDs given with `--anwenden` in the same call are not touched.
  // Having nothing to withdraw is an answer, not an error: both outcomes are EXIT_OK.
  if (o.zuruecknehmen) {
    const bool ja = richtung_ablauf::zuruecknehmen(conn, settings, *o.zuruecknehmen, corrections::nach_richtungswechsel);
    zeile(ja ? "zurückgenommen" : "nichts zurückzunehmen");
    return EXIT_OK;
  }
  if (!o.anwenden.empty()) {
    // Each result gets one line: "#12: " followed by the old and the new type, or by "unverändert"
    // with the reason. Fields missing from a result fall back to defaults. Documents left
    // unchanged do not affect the exit code.
    for (const auto& e : richtung_ablauf::anwenden(conn, settings, o.anwenden, o.offen_setzen,
                                                   richtung_ablauf::ANLASS_BESTAND, corrections::nach_richtungswechsel)) {
      std::string z = "#" + std::to_string(e.value("document_id", std::int64_t{0})) + ": ";
      if (e.value("geaendert", false))
        z += e.value("alt", std::string()) + " → " + e.value("neu", std::string());
      else
        z += "unverändert (" + e.value("grund", std::string()) + ")";
      zeile(z);
    }
    return EXIT_OK;
  }
  const auto befunde = richtung_ablauf::pruefen_bestand(conn, settings);
  std::vector<std::vector<std::string>> tab;
  for (const auto& b : befunde) {
    std::string gruende;
    for (const auto& g : b.gruende) gruende += (gruende.empty() ? "" : ", ") + g;
    // The first match decides the "Art" column: a type set by hand comes before "anwendbar", and
    // only then is the stored `uebernahme` text shown. File names are cut to 40 code points.
    tab.push_back({std::to_string(b.document_id), util::substr_cp(b.datei, 0, 40), b.typ_jetzt, b.typ_vorschlag,
                   b.von_hand ? "von Hand" : b.anwendbar ? "anwendbar" : b.uebernahme, gruende});
  }
  tabelle("Richtung: " + std::to_string(befunde.size()) + " Befunde (nur gelesen)",
          {"ID", "Datei", "jetzt", "Vorschlag", "Art", "Gründe"}, tab);
  // The table is already on the terminal at this point, so the findings can be read even if
  // writing the file fails.
  if (o.bericht) {
    util::Json liste = util::Json::array();
    for (const auto& b : befunde) liste.push_back(b.als_dict());
    util::JsonStyle stil;
    // Keeps umlauts in file names and reasons as they are instead of writing them as escapes.
    stil.ensure_ascii = false;
    stil.indent = 2;
    try {
      util::write_atomic(*o.bericht, util::dumps(liste, stil));
    } catch (const util::FileError& e) {
      // the file layer ends its text with the system's reason in our words
      const std::string text = e.what();
      // Takes what follows the last ": ", because a path may contain that separator itself: "a: b:
      // c" gives "c". Without a separator the whole text serves as the reason.
      const auto stelle = text.rfind(": ");
      zeile(rot(bericht_satz(*o.bericht, i18n::gettext(stelle == std::string::npos ? text : text.substr(stelle + 2)))));
      return EXIT_ERROR;
    }
    zeile("Bericht: " + *o.bericht);
  }
  return EXIT_OK;
}

// What the export can be asked for. `passwort` just says that one is wanted; the password itself
// is asked for later and is not kept here. An empty `monat` passes no month on to the export.
struct ExportOptionen {
  std::optional<std::string> monat;
  bool passwort = false;
  bool neutrale_namen = false;
};

int exportieren(const ExportOptionen& o) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  std::optional<std::string> passwort;
  // Without the flag the optional stays empty, which is how the export is told to write a plain
  // archive.
  if (o.passwort) {
    const auto eins = verdeckt_fragen("Passwort für das Archiv");
    const auto zwei = verdeckt_fragen("Passwort für das Archiv (Wiederholung)");
    // Checked before the comparison, since two empty entries are equal and would otherwise go on
    // as a password.
    if (eins.empty()) {
      zeile("Kein Passwort eingegeben, abgebrochen.");
      return EXIT_USAGE;
    }
    if (eins != zwei) {
      zeile(rot("Die Passwörter stimmen nicht überein, abgebrochen."));
      return EXIT_USAGE;
    }
    passwort = eins;
  }
  belegexport::ExportResult r;
  try {
    r = belegexport::build_export(conn, settings, o.monat, passwort, o.neutrale_namen);
  } catch (const belegexport::ExportError& e) {
    // nothing to pack is nothing found; any other failure is the export's
    zeile(rot(e.what()));
    // An export that found nothing to pack gets the exit code belonging to that kind of error, so
    // that scripts can tell it from a real failure.
    return e.fehlerart() == Fehlerart::nicht_gefunden ? exit_code_fuer(e.fehlerart()) : EXIT_ERROR;
  }
  // One object and nothing else goes out in this mode; the hints below are meant for a person at
  // the terminal.
  if (state().json) {
    emit_json({{"path", r.path.string()}, {"entries", r.entries}, {"encrypted", r.encrypted}, {"missing", r.missing}});
    return EXIT_OK;
  }
  zeile("Archiv geschrieben: " + r.path.string());
  // Rounded to the nearest KB: 1536 bytes are 1.5 and show as 2, while 500 bytes show as 0.
  zeile("  " + plural(r.entries, "Beleg", "Belege") + " · " +
        std::to_string(static_cast<long long>(std::llround(static_cast<double>(r.size_bytes) / 1024.0))) + " KB");
  if (r.readme) zeile("  Entpack-Hinweis: " + r.readme->filename().string());
  if (r.encrypted) {
    zeile(gelb("Achtung:") +
          " Verschlüsselte ZIPs öffnen die üblichen Dateimanager nicht. Unter Linux: 7z x DATEI (Paket p7zip-full); "
          "der Empfänger unter Windows braucht 7-Zip, unter macOS Keka.");
    // Encryption covers the contents but not the names in the archive, so the hint is left out
    // once neutral names are in use.
    if (!o.neutrale_namen)
      zeile(matt("Hinweis: Dateinamen sind auch im verschlüsselten Archiv lesbar. Mit --neutrale-namen werden sie "
                 "durch 001.pdf … ersetzt."));
  }
  // These documents were meant for the package, but their file was not found; they are named one
  // by one and do not change the exit code.
  for (const auto& m : r.missing) zeile(gelb("  ! Datei fehlt im Store: " + m));
  if (!r.excluded.empty()) {
    const auto n = static_cast<std::int64_t>(r.excluded.size());
    zeile();
    zeile(gelb(plural(n, "Beleg", "Belege") + " aus diesem Zeitraum " + (n == 1 ? "ist" : "sind") + " NICHT im Paket:"));
    // The list stops after 20 lines and the rest is given as a number: 25 excluded documents give
    // 20 lines and "5 weitere".
    for (std::size_t i = 0; i < r.excluded.size() && i < 20; ++i)
      zeile("  #" + std::to_string(r.excluded[i].id) + " " + r.excluded[i].datei + ": " + r.excluded[i].grund);
    if (r.excluded.size() > 20) zeile("  … und " + std::to_string(r.excluded.size() - 20) + " weitere.");
    zeile(matt("Prüfliste abarbeiten:  fendrel review"));
  }
  return EXIT_OK;
}

}  // namespace

void verb_richtung_pruefen(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("richtung-pruefen", "Rechnungsrichtung im Bestand prüfen (nur lesend, außer mit --anwenden).");
  // Option handlers and callback share this object, which has to outlive the function because
  // parsing happens later.
  auto o = std::make_shared<RichtungOptionen>();
  sc->add_option("--anwenden", o->anwenden, "Diese Beleg-IDs ändern (mehrfach möglich)");
  sc->add_flag("--offen-setzen", o->offen_setzen,
               "Mit --anwenden: unklare Belege auf „Richtung offen“ statt sie zu lassen");
  // The handler runs only when the option is given, so the optional tells "not asked for" apart
  // from any ID.
  sc->add_option_function<std::int64_t>("--zuruecknehmen", [o](std::int64_t id) { o->zuruecknehmen = id; },
                                        "Eine Korrektur (ID) zurücknehmen");
  sc->add_option_function<std::string>("--bericht", [o](const std::string& p) { o->bericht = p; },
                                       "Vorschläge als JSON hierhin schreiben");
  sc->callback([&rc, o] { rc = richtung_pruefen(*o); });
}

void verb_export(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("export", "Belegpaket als ZIP für die Steuerberatung schreiben.");
  auto o = std::make_shared<ExportOptionen>();
  sc->add_option_function<std::string>("--month", [o](const std::string& m) { o->monat = m; }, "Monat JJJJ-MM")
      ->check(monat_pruefung());
  // A flag and not a value: a password typed as an argument would show up in the shell history and
  // the process list.
  sc->add_flag("--passwort", o->passwort, "Archiv mit AES-256 verschlüsseln (Abfrage folgt)");
  sc->add_flag("--neutrale-namen", o->neutrale_namen,
               "Dateinamen im Archiv durch 001.pdf … ersetzen (Zuordnungsliste liegt bei)");
  sc->callback([&rc, o] { rc = exportieren(*o); });
}

}  // namespace fendrel::cli
