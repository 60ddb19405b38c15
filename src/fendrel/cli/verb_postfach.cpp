// The verb `postfach`: store a mail account's password, fetch new
// attachments from the mailboxes, and show how far each folder was fetched.
#include <CLI/CLI.hpp>

#include <optional>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/mail/abruf.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::cli {

namespace {

// Handles one mail task per call: stores an account's password, fetches new attachments, or shows
// the fetch state of the folders. The `passwort` and `sync` callbacks share one Optionen object,
// which the command-line parser fills before a callback runs; the callback's result then goes into
// `rc` as the exit code. Storing looks the account up in the settings, asks for the password and
// hands it to the secrets layer. A fetch can lead straight into a processing run when it brought
// new documents. The status view just reads the stored rows.
struct Optionen {
  std::string konto_name;
  bool datei = false;
  std::optional<std::string> nur_konto;
  bool verarbeiten = false;
};

int passwort_ausfuehren(const Optionen& o) {
  auto settings = settings_laden();
  const config::MailAccount* konto = nullptr;
  std::string bekannt;
  // The loop runs on after a match because `bekannt` has to hold the full list of names for the
  // refusal below. Were a name configured twice, the later account would be the one used.
  for (const auto& a : settings.mail.accounts()) {
    if (a.name() == o.konto_name) konto = &a;
    bekannt += (bekannt.empty() ? "" : ", ") + a.name();
  }
  if (!konto) {
    zeile("Konto '" + o.konto_name + "' steht nicht in der Konfiguration. Bekannt: " +
          (bekannt.empty() ? "keine" : bekannt));
    return EXIT_USAGE;
  }
  zeile(matt("Gmail und iCloud brauchen ein App-Passwort, nicht das normale Kennwort."));
  // Asked for after the name has been found, so a mistyped account is refused before anyone enters
  // a password.
  const auto passwort = verdeckt_fragen("Passwort für " + konto->user());
  std::string wo;
  try {
    // `wo` names the place the secret ended up in, and the closing message depends on it:
    // "schluesselbund" means the system keychain, any other value is reported as the encrypted
    // file. An exception ends the verb with EXIT_ERROR before success is printed.
    wo = secrets::set_secret(settings.data_dir, konto->secret_name(), passwort, o.datei);
  } catch (const std::exception& e) {
    zeile(rot(e.what()));
    return EXIT_ERROR;
  }
  zeile(gruen("✓ Passwort gespeichert ") +
        (wo == "schluesselbund" ? "im Systemschlüsselbund." : "in der verschlüsselten Datei im Datenordner."));
  return EXIT_OK;
}

int sync_ausfuehren(const Optionen& o) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  const auto s = mail::sync_mit_job(conn, settings, "cli", o.nur_konto);
  if (state().json) {
    emit_json(s.to_json());
  } else {
    zeile("Konten: " + std::to_string(s.accounts) + " · Nachrichten gesehen: " + std::to_string(s.messages_seen) +
          " · passend: " + std::to_string(s.messages_matched));
    zeile("Neue Belege: " + gruen(std::to_string(s.documents_new)) +
          " · bereits bekannt: " + std::to_string(s.documents_known));
    // Of the per-message details just those with the outcome "anhaenge" are printed: mails from
    // which no document was taken, with the reason when there is one.
    for (const auto& d : s.message_details)
      if (d.ergebnis == "anhaenge")
        zeile(gelb("Kein Beleg übernommen: „" + (d.betreff.empty() ? std::string("(ohne Betreff)") : d.betreff) + "“" +
                   (d.grund.empty() ? "" : " (" + d.grund + ")")));
    for (const auto& e : s.errors) zeile(gelb("! " + e));
  }
  // From here the result depends on the number of new documents first. The processing run loads
  // its settings and opens its database connection itself, and its exit code becomes that of
  // `sync`.
  if (o.verarbeiten && s.documents_new > 0) return process_mit_vorgaben();
  if (s.documents_new > 0) return EXIT_OK;
  // No account to fetch from, or fetching switched off: the set-up is missing.
  if (s.accounts == 0 && s.ziel) return EXIT_DEPENDENCY;
  // Reached without new documents: errors make it EXIT_PARTIAL, a fetch without errors that found
  // nothing new is EXIT_NOTHING.
  return s.errors.empty() ? EXIT_NOTHING : EXIT_PARTIAL;
}

int status_ausfuehren() {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  const auto zeilen = db::list_imap_state(conn);
  // JSON output comes before the check for emptiness, so a caller gets an empty array and EXIT_OK
  // where the terminal gets a sentence and EXIT_NOTHING.
  if (state().json) {
    util::Json liste = util::Json::array();
    for (const auto& z : zeilen) liste.push_back(zeile_json(z));
    emit_json(liste);
    return EXIT_OK;
  }
  if (zeilen.empty()) {
    zeile("Noch kein Postfach abgerufen.");
    return EXIT_NOTHING;
  }
  std::vector<std::vector<std::string>> tab;
  for (const auto& z : zeilen) {
    // The cells must keep the order of the headings below. A null UIDVALIDITY becomes an empty
    // cell, a null run time "noch nie", and the error text is cut to 40 so that a long one does
    // not stretch the table.
    tab.push_back({z["account"].as_text(), z["folder"].as_text(),
                   z["uidvalidity"].is_null() ? "" : z["uidvalidity"].as_text(), z["last_uid"].as_text(),
                   z["last_run_at"].is_null() ? "noch nie" : z["last_run_at"].as_text(),
                   util::truncate_cp(z["last_error"].as_text(), 40)});
  }
  tabelle("Postfach-Abruf", {"Konto", "Ordner", "UIDVALIDITY", "letzte UID", "letzter Lauf", "Fehler"}, tab,
          {false, false, true, true, false, false});
  return EXIT_OK;
}

}  // namespace

void verb_postfach(CLI::App& app, int& rc) {
  // The parser keeps references to these fields and writes to them after this function has
  // returned. The callbacks hold the shared pointer and so keep the fields alive until then.
  auto o = std::make_shared<Optionen>();
  auto* sc = app.add_subcommand("postfach", "Postfach-Abruf: Anhänge aus konfigurierten Konten holen (nur mit Regeln).");
  // `postfach` alone is a usage error: exactly one of the subcommands has to follow.
  sc->require_subcommand(1);
  auto* pw = sc->add_subcommand("passwort", "App-Passwort hinterlegen — es landet nie in config.toml oder im Log.");
  pw->add_option("KONTO", o->konto_name, "Name des Kontos aus config.toml")->required();
  pw->add_flag("--datei", o->datei, "In die verschlüsselte Datei zugangsdaten.zip im Datenordner schreiben");
  pw->callback([&rc, o] { rc = passwort_ausfuehren(*o); });
  auto* sy = sc->add_subcommand("sync", "Neue Anhänge abholen.");
  sy->add_option("--konto", o->nur_konto, "Nur dieses Konto abrufen");
  sy->add_flag("--verarbeiten", o->verarbeiten, "Anschließend direkt verarbeiten");
  sy->callback([&rc, o] { rc = sync_ausfuehren(*o); });
  auto* st = sc->add_subcommand("status", "Zeigt je Ordner, bis wohin abgerufen wurde.");
  st->callback([&rc] { rc = status_ausfuehren(); });
}

}  // namespace fendrel::cli
