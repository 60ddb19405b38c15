// The verbs `passwort` (set, change or remove the access password at the
// terminal) and `heimnetz` (certificate and sharing in the home network).
#include <CLI/CLI.hpp>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/zugang.hpp"

namespace fendrel::cli {

namespace {

// A set password is changed or removed only by whoever knows it.
bool bisheriges_bestaetigt(const fs::path& data_dir) {
  if (!zugang::zustand(data_dir).passwort_gesetzt) return true;
  if (zugang::pruefe(data_dir, verdeckt_fragen("Bisheriges Passwort"))) return true;
  zeile(rot("Das bisherige Passwort stimmt nicht."));
  zeile(matt("Vergessen? Auf der Anmeldeseite an diesem Rechner lässt es sich zurücksetzen."));
  return false;
}

int passwort_ausfuehren(bool entfernen) {
  const auto data_dir = state().data_dir;
  // Nothing to remove is said as such, and nothing is written for it.
  if (entfernen && !zugang::zustand(data_dir).passwort_gesetzt) {
    zeile("Es ist kein Zugangspasswort gesetzt, es gibt keinen Passwortschutz aufzuheben.");
    return EXIT_NOTHING;
  }
  if (!bisheriges_bestaetigt(data_dir)) return EXIT_USAGE;
  if (entfernen) {
    zugang::entferne_passwort(data_dir);
    zeile("Passwortschutz aufgehoben.");
    zeile(gelb("Achtung:") + " Ohne Passwort lässt sich die Heimnetz-Freigabe nicht einschalten.");
    return EXIT_OK;
  }
  const auto neu = verdeckt_fragen("Neues Passwort");
  const auto wiederholung = verdeckt_fragen("Neues Passwort (Wiederholung)");
  if (neu != wiederholung) {
    zeile(rot("Die beiden Eingaben sind nicht gleich."));
    return EXIT_USAGE;
  }
  try {
    zugang::setze_passwort(data_dir, neu);
  } catch (const zugang::ZugangFehler& e) {
    zeile(rot(e.what()));
    return EXIT_USAGE;
  }
  zeile(gruen("Passwort gesetzt.") + " Alle Geräte wurden abgemeldet.");
  return EXIT_OK;
}

int heimnetz_ausfuehren(bool aus) {
  // Looked at without creating anything: a refusal leaves the folder as it was.
  auto settings = settings_laden(false, false);
  const auto data_dir = settings.data_dir;
  if (aus) {
    // Sharing that is not on (a folder never set up included) is not written
    // off: a config.toml of defaults would end the set-up of a new folder.
    if (!config::config_exists(data_dir) || !settings.netz.freigabe()) {
      zeile("Die Freigabe im Heimnetz ist nicht eingeschaltet. fendrel hört nur auf 127.0.0.1.");
      return EXIT_NOTHING;
    }
    config::update_settings(data_dir, [](config::Settings& s) { s.netz.set_freigabe(false); });
    zeile("Freigabe abgeschaltet. fendrel hört wieder nur auf 127.0.0.1.");
    return EXIT_OK;
  }
  if (!zugang::zustand(data_dir).passwort_gesetzt) {
    zeile(gelb("Zuerst ein Passwort setzen:") + "  fendrel passwort");
    zeile("Ohne Passwort könnte jedes Gerät im WLAN alle Belege einsehen. Deshalb geht die Freigabe nicht ohne.");
    return EXIT_DEPENDENCY;
  }
  settings = settings_laden(false);
  if (!netz::lage(data_dir).vorhanden) {
    auto l = netz::erzeuge(data_dir);
    zeile("Zertifikat erzeugt, gültig bis " + l.gueltig_bis + ".");
  }
  settings = config::update_settings(data_dir, [](config::Settings& s) { s.netz.set_freigabe(true); });
  zeile(gruen("Freigabe eingeschaltet.") + " Erreichbar unter:");
  for (const auto& a : netz::adressen_fuer_anzeige(static_cast<int>(settings.netz.port()), true, data_dir))
    zeile("  " + a);
  zeile();
  zeile("Beim ersten Aufruf warnt der Browser wegen des selbst ausgestellten Zertifikats. Einmal bestätigen genügt.");
  zeile("Neustart nötig, damit die Freigabe greift.");
  return EXIT_OK;
}

}  // namespace

void verb_passwort(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("passwort", "Zugangspasswort setzen, ändern oder entfernen.");
  auto entfernen = std::make_shared<bool>(false);
  sc->add_flag("--entfernen", *entfernen, "Passwortschutz aufheben");
  sc->callback([&rc, entfernen] { rc = passwort_ausfuehren(*entfernen); });
}

void verb_heimnetz(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("heimnetz", "Zertifikat erzeugen und fendrel im Heimnetz freigeben.");
  auto aus = std::make_shared<bool>(false);
  sc->add_flag("--aus", *aus, "Freigabe wieder abschalten");
  sc->callback([&rc, aus] { rc = heimnetz_ausfuehren(*aus); });
}

}  // namespace fendrel::cli
