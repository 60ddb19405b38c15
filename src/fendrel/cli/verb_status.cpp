// The verb `status`: the overview of the stock, or the workflow status of
// one document shown or set.
#include <optional>
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/erfassung.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/reports/queries.hpp"

namespace fendrel::cli {

namespace {

// Compares the code with the text form of each status. A code without a label comes back
// unchanged, so it still appears in the output.
std::string label_von(const std::string& code) {
  for (const auto& [ws, label] : models::WORKFLOW_LABELS)
    if (std::string(models::to_string(ws)) == code) return std::string(label);
  return code;
}

// Without `wert` the current status is shown and nothing is written. The document is looked up
// before the value is parsed, so an unknown id gives EXIT_NOTHING even when the value is wrong as
// well.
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
  // A word that is no status throws here, before any write. The message goes to the user and the
  // verb ends with EXIT_USAGE.
  try {
    neu = models::parse_workflow_status(*wert);
  } catch (const std::exception& e) {
    zeile(rot(e.what()));
    return EXIT_USAGE;
  }
  // Status and an automatic payment date change together, as one step.
  auto [anzahl, hinweise] = workflow::set_status(conn, settings, {id}, neu);
  (void)anzahl;
  // Has to follow set_status; written earlier, the sidecar would carry the old state.
  sidecar::update_sidecar(conn, settings, id);  // the sidecar shows the workflow state
  zeile("✓ #" + std::to_string(id) + " → " + label_von(std::string(models::to_string(neu))));
  for (const auto& h : hinweise) zeile("  " + matt(h));
  return EXIT_OK;
}

// With an id the work goes to set_workflow; without one the overview of the whole stock is built,
// as JSON or as a table.
int status_ausfuehren(std::optional<std::int64_t> id, const std::optional<std::string>& wert) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  if (id) return set_workflow(conn, settings, *id, wert);
  // documents before the capture boundary are kept but not counted
  const auto grenze = erfassung::grenze(conn, settings);
  // The same boundary goes into the counts and into the totals below, so both speak of the same
  // documents.
  const auto zaehlung = db::status_und_workflow_counts(conn, grenze);
  const auto& counts = zaehlung.status;
  const auto& wf = zaehlung.workflow;
  auto summen = reports::totals_by_type(conn, std::nullopt, "EUR", grenze);
  auto job = db::latest_job(conn);
  if (state().json) {
    util::Json c = util::Json::object();
    // The JSON form holds the counts and cent amounts as plain numbers, and only the statuses and
    // types that occur; the table below fills the gaps with 0 and formats the amounts.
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
  // The member pointer chooses which amount of a type is read, so one lambda serves gross and VAT.
  // A type without documents is missing from the map and shows as 0 cents.
  auto summe = [&](const char* typ, std::int64_t reports::TypSumme::*feld) {
    auto it = summen.find(typ);
    return reports::fmt_cents(it == summen.end() ? 0 : it->second.*feld);
  };
  // A status that no document has is missing from the map and counts as 0.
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
  if (!wf.empty()) {
    std::string s;
    // The separator is left out before the first entry: two codes with 3 and 1 documents give "A:
    // 3 · B: 1", with their labels in place of A and B.
    for (const auto& [code, anzahl] : wf) s += (s.empty() ? "" : " · ") + label_von(code) + ": " + std::to_string(anzahl);
    rows.push_back({"Bearbeitung", s});
  }
  auto fristen = reminders::counts(conn, settings);
  // The row appears only when deadlines are open, and the second part only when some are overdue:
  // 5 and 2 give "5 offen, 2 überfällig", 5 and 0 give "5 offen".
  if (fristen.gesamt > 0)
    rows.push_back({"Fristen", std::to_string(fristen.gesamt) + " offen" +
                                   (fristen.ueberfaellig > 0
                                        ? ", " + std::to_string(fristen.ueberfaellig) + " überfällig"
                                        : std::string())});
  auto papierkorb = db::deleted_count(conn);
  // An empty trash gets no row.
  if (papierkorb) rows.push_back({"Papierkorb", std::to_string(papierkorb)});
  if (job)
    rows.push_back({"Letzter Lauf", (*job)["kind"].as_text() + " " + (*job)["started_at"].as_text() + " (" +
                                        (*job)["status"].as_text() + ")"});
  tabelle("fendrel Status", {"Kennzahl", "Wert"}, rows, {false, true});
  zeile("Datenordner: " + settings.data_dir.string());
  return EXIT_OK;
}

}  // namespace

// Both arguments are optional and filled in order, so a status can only follow an id, as in
// `status 12 bezahlt`. The optionals let the callback tell "not given" from any value.
void verb_status(CLI::App& app, int& rc) {
  struct Argumente {
    std::optional<std::int64_t> id;
    std::optional<std::string> wert;
  };
  // Shared with the callback, which runs after this function has returned and reads the parsed
  // values from here.
  auto a = std::make_shared<Argumente>();
  auto* sc = app.add_subcommand("status", "Überblick — oder Bearbeitungsstatus eines Belegs setzen.");
  sc->add_option("DOCUMENT_ID", a->id, "Dokument-ID (ohne Angabe: Gesamtüberblick)");
  sc->add_option("WERT", a->wert, "offen | bezahlt | eingereicht | erledigt");
  sc->callback([&rc, a] { rc = status_ausfuehren(a->id, a->wert); });
}

}  // namespace fendrel::cli
