// The verb `correct`: recognised fields corrected by hand, or a document
// marked as reviewed.
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/intake/belegkorrektur.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::cli {

namespace {

// One answer; the end of the input ends the call like an interrupt.
std::string antwort(const std::string& aufforderung) {
  return util::strip(eingabe_fragen(aufforderung));
}

// Returns the answers as name=value entries, the same form as --field, so both ways of input share
// the parsing in correct_ausfuehren. A typed '-' is passed on unchanged and gets its meaning
// there.
std::vector<std::string> abfragen(db::Connection& conn, std::int64_t id) {
  zeile("Interaktive Korrektur: leer lassen = unverändert, '-' = Feld leeren.");
  std::vector<std::string> angaben;
  for (const auto& [feld, spalte] : db::CORRECTABLE_FIELDS()) {
    if (feld == "steueranteile") continue;  // a JSON list is no answer to type at a prompt
    auto jetzt = corrections::current_value(conn, id, feld);
    auto a = antwort(feld + " [" + (jetzt ? *jetzt : std::string("(leer)")) + "]");
    // An empty answer adds no entry, which is what keeps that field unchanged.
    if (!a.empty()) angaben.push_back(feld + "=" + a);
  }
  return angaben;
}

int correct_ausfuehren(std::int64_t id, std::vector<std::string> angaben, bool geprueft) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  auto doc = db::get_document(conn, id);
  if (!doc) {
    zeile("Dokument #" + std::to_string(id) + " nicht gefunden.");
    return EXIT_NOTHING;
  }

  // The mark alone is set only when no --field was given; with entries the call goes on as a
  // correction.
  if (geprueft && angaben.empty()) {
    // The same review mark as on the document page: filed afterwards.
    try {
      belegkorrektur::geprueft(conn, settings, id);
    } catch (const belegkorrektur::KorrekturFehler& e) {
      zeile(rot(std::string("✗ ") + e.what()));
      return EXIT_USAGE;
    }
    zeile("#" + std::to_string(id) + " als geprüft markiert. ✓");
    return EXIT_OK;
  }

  if (angaben.empty()) angaben = abfragen(conn, id);

  belegkorrektur::Eingabe eingabe;
  for (const auto& angabe : angaben) {
    // Only the first '=' separates, so a value may contain more of them: "a=b=c" gives the name
    // "a" and the value "b=c".
    auto gleich = angabe.find('=');
    if (gleich == std::string::npos) {
      zeile(rot("Ungültiges Format:") + " " + angabe + " (erwartet name=wert)");
      // Returning inside the loop means one malformed entry stops the call before korrigieren
      // runs, so the valid entries ahead of it are not stored either.
      return EXIT_USAGE;
    }
    std::string wert = util::strip(angabe.substr(gleich + 1));
    // A lone '-' becomes the empty string, the same as "name=" with nothing after it. Both sides
    // are stripped first, so "name = -" clears too.
    eingabe.felder.emplace_back(util::strip(angabe.substr(0, gleich)), wert == "-" ? std::string() : wert);
  }

  // One operation with the document page: reasons decided again, direction,
  // filing and sidecar after the commit.
  auto ergebnis = belegkorrektur::korrigieren(conn, settings, id, eingabe);
  for (const auto& [name, wert] : ergebnis.gespeichert)
    zeile("✓ " + name + " → " + (wert ? *wert : std::string("(geleert)")));
  bool unbekannt = false;
  for (const auto& a : ergebnis.abgelehnt) {
    zeile(rot("✗ " + a.feld + ": " + a.grund));
    bool bekannt = false;
    // A refused field can have a known name and a bad value. The list of names is printed only
    // when at least one refused name is not in the table.
    for (const auto& [feld, spalte] : db::CORRECTABLE_FIELDS()) bekannt = bekannt || feld == a.feld;
    unbekannt = unbekannt || !bekannt;
  }
  if (unbekannt) {
    std::string namen;
    for (const auto& [feld, spalte] : db::CORRECTABLE_FIELDS()) namen += (namen.empty() ? "" : ", ") + feld;
    zeile("Korrigierbare Felder: " + namen);
  }
  // One refusal is enough for exit 2, even when other fields were printed as stored above; the
  // status line is then left out.
  if (!ergebnis.abgelehnt.empty()) return EXIT_USAGE;
  // Read again because doc dates from before the correction and its status may have changed; doc
  // serves only if the document can no longer be found.
  auto nachher = db::get_document(conn, id);
  zeile("Status: " + std::string(models::to_string(nachher ? nachher->status : doc->status)));
  return EXIT_OK;
}

}  // namespace

void verb_correct(CLI::App& app, int& rc) {
  struct Argumente {
    std::int64_t id = 0;
    std::vector<std::string> felder;
    bool geprueft = false;
  };
  // Owned jointly with the callback, which reads the values after this function has returned.
  auto a = std::make_shared<Argumente>();
  auto* sc = app.add_subcommand("correct", "Erkannte Felder manuell korrigieren (überlebt jede Neuverarbeitung).");
  sc->add_option("DOCUMENT_ID", a->id, "Dokument-ID")->required();
  // A vector option would otherwise keep taking the words after it: in "--field a=1 7" the
  // document id 7 would become a second field. With this, each --field takes exactly one value.
  sc->add_option("--field", a->felder, "name=wert, mehrfach möglich (z. B. --field gross_amount=1190,00)")
      ->allow_extra_args(false);
  sc->add_flag("--geprueft", a->geprueft, "Ohne Änderung als geprüft markieren");
  sc->callback([a, &rc] { rc = correct_ausfuehren(a->id, a->felder, a->geprueft); });
}

}  // namespace fendrel::cli
