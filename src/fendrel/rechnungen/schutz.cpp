/*
 * Looks up whether the register holds protected rows, and turns a trigger's refusal into the
 * sentence shown to the user.
 */
#include "fendrel/rechnungen/schutz.hpp"

#include "fendrel/core/i18n.hpp"

namespace fendrel::rechnungen::schutz {

bool gestellte_vorhanden(db::Connection& conn) {
  return !conn.scalar("SELECT 1 FROM rechnungen WHERE status IN ('wird_gestellt', 'gestellt', 'storniert') LIMIT 1")
              .is_null();
}

std::optional<std::string> verweigert_satz(const std::exception& e) {
  const auto* d = dynamic_cast<const db::DbFehler*>(&e);
  // Both tests are needed: a unique violation is a constraint error too, but lacks the trigger's
  // word.
  if (!d || !d->constraint() || std::string_view(d->what()).find("unveränderlich") == std::string_view::npos)
    return std::nullopt;
  return i18n::gettext("Eine gestellte Rechnung lässt sich nicht ändern. Erstellen Sie ein Storno.");
}

}  // namespace fendrel::rechnungen::schutz
