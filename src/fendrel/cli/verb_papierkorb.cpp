// The verb `papierkorb`: list the trash, move a document into it, bring one
// back, or delete one for good.
#include <CLI/CLI.hpp>

#include <optional>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/reports/markdown.hpp"

namespace fendrel::cli {

namespace {

struct Optionen {
  std::optional<std::int64_t> loeschen, wiederherstellen, endgueltig;
};

int papierkorb_ausfuehren(const Optionen& o) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  if (o.loeschen) {
    auto id = *o.loeschen;
    auto [verschoben, meldungen] = filing::in_papierkorb(conn, settings, {id});
    zeile("#" + std::to_string(id) + (verschoben > 0 ? " in den Papierkorb verschoben." : " war nicht (mehr) aktiv."));
    return EXIT_OK;
  }
  if (o.wiederherstellen) {
    auto id = *o.wiederherstellen;
    int n = filing::wiederherstellen(conn, settings, {id});
    zeile("#" + std::to_string(id) + (n > 0 ? " wiederhergestellt." : " liegt nicht im Papierkorb."));
    return n > 0 ? EXIT_OK : EXIT_USAGE;  // refused like a final deletion of a document not in the trash
  }
  if (o.endgueltig) {
    auto id = *o.endgueltig;
    auto pfad = db::purge(conn, id);
    conn.commit();
    if (!pfad) {
      zeile("#" + std::to_string(id) + " liegt nicht im Papierkorb. Erst löschen, dann endgültig.");
      return EXIT_USAGE;
    }
    sidecar::remove_sidecars(settings, *pfad);
    if (store::ist_ausserhalb(settings.data_dir, *pfad)) {
      zeile("Beleg aus fendrel entfernt. Ihre Datei bleibt, wo sie liegt.");
    } else {
      std::error_code ec;
      fs::remove(store::resolve_stored(settings.data_dir, *pfad), ec);
      zeile("#" + std::to_string(id) + " endgültig gelöscht (inkl. Datei im Store).");
    }
    return EXIT_OK;
  }
  auto zeilen = db::list_deleted(conn);
  if (state().json) {
    util::Json liste = util::Json::array();
    for (const auto& z : zeilen) liste.push_back(zeile_json(z));
    emit_json(liste);
    return EXIT_OK;
  }
  if (zeilen.empty()) {
    zeile("Der Papierkorb ist leer. ✓");
    return EXIT_NOTHING;
  }
  std::vector<std::vector<std::string>> tab;
  for (const auto& z : zeilen) {
    auto waehrung = z["currency"].as_text();
    tab.push_back({z["id"].as_text(), z["file_name"].as_text(), z["document_type"].as_text(),
                   z["document_date"].as_text(),
                   reports::fmt_cents(z["gross_amount_cents"].opt_int(), waehrung.empty() ? "EUR" : waehrung),
                   z["deleted_at"].as_text()});
  }
  tabelle(plural(static_cast<std::int64_t>(zeilen.size()), "Dokument", "Dokumente") + " im Papierkorb",
          {"ID", "Datei", "Typ", "Datum", "Brutto", "Gelöscht am"}, tab, {true, false, false, false, true, false});
  zeile("Zurückholen:  fendrel papierkorb --wiederherstellen <ID>   ·   Endgültig:  fendrel papierkorb --endgueltig <ID>");
  return EXIT_OK;
}

}  // namespace

void verb_papierkorb(CLI::App& app, int& rc) {
  auto o = std::make_shared<Optionen>();
  auto* sc = app.add_subcommand("papierkorb", "Papierkorb anzeigen und verwalten.");
  sc->add_option("--wiederherstellen", o->wiederherstellen, "Dokument-ID zurückholen");
  sc->add_option("--endgueltig", o->endgueltig, "Dokument-ID endgültig löschen (inkl. Datei)");
  sc->add_option("--loeschen", o->loeschen, "Dokument-ID in den Papierkorb legen");
  sc->callback([&rc, o] { rc = papierkorb_ausfuehren(*o); });
}

}  // namespace fendrel::cli
