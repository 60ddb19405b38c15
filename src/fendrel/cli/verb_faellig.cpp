// The verb `faellig`: the open deadlines, overdue first.
#include <optional>
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::cli {

namespace {

int faellig_ausfuehren(const std::optional<int>& tage) {
  auto settings = settings_laden();
  std::vector<reminders::DueItem> items;
  {
    auto conn = conn_oeffnen(settings);
    items = reminders::due_items(conn, tage, std::nullopt, &settings);
  }
  if (state().json) {
    util::Json liste = util::Json::array();
    for (const auto& i : items) liste.push_back(i.to_json());
    emit_json(liste);
    return EXIT_OK;
  }
  if (items.empty()) {
    zeile("Keine offenen Fristen. ✓");
    return EXIT_NOTHING;
  }
  std::vector<std::vector<std::string>> tab;
  for (const auto& i : items) {
    std::string label = i.label();
    if (i.overdue())
      label = rot(label);
    else if (i.days_left <= 3)
      label = gelb(label);
    const std::string beleg = i.party + " · " + (i.kind == "forderung" ? i.note : i.file_name);
    tab.push_back({i.due_date, label, std::to_string(i.document_id), beleg, i.invoice_number,
                   i.gross_cents ? betragstext::fmt_cents(*i.gross_cents, i.currency) : ""});
  }
  tabelle(plural(static_cast<std::int64_t>(items.size()), "offene Frist", "offene Fristen"),
          {"Fällig", "", "ID", "Beleg", "Nummer", "Brutto"}, tab);
  zeile("Bezahlt markieren:  fendrel status <ID> bezahlt");
  return EXIT_OK;
}

}  // namespace

void verb_faellig(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("faellig", "Fällige Zahlungsfristen — überfällige zuerst.");
  auto tage = std::make_shared<std::optional<int>>();
  sc->add_option_function<int>("--tage", [tage](const int& n) { *tage = n; },
                               "Nur Fristen der nächsten N Tage (Default: alle)");
  sc->callback([&rc, tage] { rc = faellig_ausfuehren(*tage); });
}

}  // namespace fendrel::cli
