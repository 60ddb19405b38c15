/*
 * Passes two reminder syncs through to the reminders module, with arguments and results unchanged.
 */
#include "fendrel/finance/finanzaufrufe.hpp"


#include "fendrel/finance/reminders.hpp"

namespace fendrel::finanzaufrufe {

namespace reminders {
bool sync_from_extraction(db::Connection& conn, std::int64_t document_id) {
  // The full qualification is needed: a plain reminders:: would find the namespace around this
  // function, which would then call itself.
  return fendrel::reminders::sync_from_extraction(conn, document_id);
}

bool sync_garantie(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  return fendrel::reminders::sync_garantie(conn, settings, document_id);
}
}  // namespace reminders

}  // namespace fendrel::finanzaufrufe
