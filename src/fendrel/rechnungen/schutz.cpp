#include "fendrel/rechnungen/schutz.hpp"

namespace fendrel::rechnungen::schutz {

bool gestellte_vorhanden(db::Connection& conn) {
  return !conn.scalar("SELECT 1 FROM rechnungen WHERE status IN ('wird_gestellt', 'gestellt', 'storniert') LIMIT 1")
              .is_null();
}

}  // namespace fendrel::rechnungen::schutz
