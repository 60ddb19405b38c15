// The verb `konsistenz`: the read-only report of payments, matches and
// review reasons that contradict each other.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/finance/konsistenz.hpp"

namespace fendrel::cli {

namespace {

// A row as "name=value" pairs separated by blanks.
std::string klartext(const util::Json& z) {
  std::string out;
  for (auto it = z.begin(); it != z.end(); ++it) {
    if (!out.empty()) out += "  ";
    out += it.key() + "=" + (it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
  }
  return out;
}

// Finance states an older build changed without a finance action: listed
// with the rest, and re-derived from the records with --reparieren.
constexpr const char* ABWEICHEND = "finanzstand_abweichend";

util::Json abweichungen_json(db::Connection& conn) {
  util::Json l = util::Json::array();
  for (const auto& a : finanzrelationen::abweichungen(conn))
    l.push_back({{"art", a.art}, {"id", a.id}, {"schluessel", a.key}});
  return l;
}

int konsistenz_ausfuehren(bool reparieren) {
  auto settings = settings_laden();
  util::Json b;
  std::size_t angeglichen = 0;
  std::vector<std::string> nicht_angeglichen;
  {
    auto conn = conn_oeffnen(settings);
    if (reparieren) angeglichen = finanzrelationen::abweichungen_angleichen(conn, &nicht_angeglichen);
    b = konsistenz::bericht(conn, &settings);
    b[ABWEICHEND] = abweichungen_json(conn);
  }
  if (state().json) {
    if (reparieren) b["angeglichen"] = {{"anzahl", angeglichen}, {"fehler", nicht_angeglichen}};
    emit_json(b);
    return EXIT_OK;
  }
  if (reparieren) {
    zeile(i18n::formatieren(i18n::ngettext("%(n)s Finanzstand aus den Buchungsdaten neu abgeleitet.",
                                           "%(n)s Finanzstände aus den Buchungsdaten neu abgeleitet.", angeglichen),
                            {{"n", angeglichen}}));
    for (const auto& f : nicht_angeglichen) zeile(gelb("!") + " " + f);
  }
  {
    const auto n = static_cast<std::int64_t>(b[ABWEICHEND].size());
    char zahl[16];
    std::snprintf(zahl, sizeof zahl, "%4lld", static_cast<long long>(n));
    zeile((n == 0 ? gruen("✓") : gelb("!")) + " " + zahl + "  " + ABWEICHEND);
    if (n > 0) {
      zeile(std::string(7, ' ') +
            i18n::gettext("Finanzstände, die außerhalb des Relationspfads geändert wurden (etwa von einer älteren "
                          "Programmversion); jede Finanzänderung daran wird abgelehnt. „fendrel konsistenz "
                          "--reparieren“ leitet sie aus den Buchungsdaten neu ab."));
      std::int64_t i = 0;
      for (const auto& z : b[ABWEICHEND]) {
        if (i++ == 10) break;
        zeile(std::string(7, ' ') + klartext(z));
      }
    }
  }
  const std::string einzug(7, ' ');
  for (const auto& [k, n, satz] : konsistenz::zusammenfassung(b)) {
    char zahl[16];
    std::snprintf(zahl, sizeof zahl, "%4lld", static_cast<long long>(n));
    zeile((n == 0 ? gruen("✓") : gelb("!")) + " " + zahl + "  " + k);
    if (n == 0) continue;
    zeile(einzug + satz);
    std::int64_t i = 0;
    for (const auto& z : b[k]) {
      if (i++ == 10) break;
      zeile(einzug + klartext(z));
    }
    if (n > 10) zeile(einzug + "… und " + std::to_string(n - 10) + " weitere (--json zeigt alle)");
  }
  return EXIT_OK;
}

}  // namespace

void verb_konsistenz(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("konsistenz",
                                "Zahlungen, Zuordnungen, Prüfgründe und Finanzstände, die einander widersprechen "
                                "(liest nur, außer mit --reparieren).");
  auto reparieren = std::make_shared<bool>(false);
  sc->add_flag("--reparieren", *reparieren,
               "Abweichende Finanzstände aus den Buchungsdaten neu ableiten (schreibt in die Datenbank).");
  sc->callback([&rc, reparieren] { rc = konsistenz_ausfuehren(*reparieren); });
}

}  // namespace fendrel::cli
