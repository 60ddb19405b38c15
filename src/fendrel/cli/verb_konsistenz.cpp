// The verb `konsistenz`: the read-only report of payments, matches and
// review reasons that contradict each other.
#include <cstdio>
#include <string>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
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

int konsistenz_ausfuehren() {
  auto settings = settings_laden();
  util::Json b;
  {
    auto conn = conn_oeffnen(settings);
    b = konsistenz::bericht(conn, &settings);
  }
  if (state().json) {
    emit_json(b);
    return EXIT_OK;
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
  auto* sc = app.add_subcommand(
      "konsistenz", "Zahlungen, Zuordnungen und Prüfgründe, die einander widersprechen (liest nur).");
  sc->callback([&rc] { rc = konsistenz_ausfuehren(); });
}

}  // namespace fendrel::cli
