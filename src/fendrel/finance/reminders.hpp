#pragma once
// Deadlines derived from a document's data: the payment deadline from its
// extraction and the warranty deadline from its date. Both are kept in step
// with the data on every call (idempotent); the open ones are shown by
// db::list_reminders.
#include <cstdint>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"

namespace fendrel::reminders {

// Creates, moves or deletes the document's payment reminder: one at the due
// date while there is a due date and no payment date, none otherwise.
// Whether it created or changed one. Inside the caller's transaction.
bool sync_from_extraction(db::Connection& conn, std::int64_t document_id);

// For a receipt or incoming invoice with a document date: a warranty reminder
// at the date plus profil.garantie_monate (at least 1) months. A deadline a
// person fixed (fest) stays as it is; a document that no longer qualifies
// loses its automatic one. Whether one was created. Own transaction.
bool sync_garantie(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);

// The date `monate` months later; a day the month lacks becomes its last day
// (31 January + 1 month = 28 or 29 February).
models::Date plus_monate(const models::Date& datum, int monate);

}  // namespace fendrel::reminders
