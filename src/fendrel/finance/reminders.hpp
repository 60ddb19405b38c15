#pragma once
// Deadlines derived from a document's data: the payment deadline from its
// extraction and the warranty deadline from its date. Both are kept in step
// with the data on every call (idempotent); the open ones are shown as due
// items with a label by the sidebar, the overview and the command line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/json.hpp"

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

// A warranty deadline set by hand: the document's warranty deadlines with
// another date go, the one at `faellig` (ISO date) stays or is made, and it
// is marked fixed so that sync_garantie leaves it alone. Joins the caller's
// transaction or opens one.
void garantie_festlegen(db::Connection& conn, std::int64_t document_id, const std::string& faellig);

// The date `monate` months later; a day the month lacks becomes its last day
// (31 January + 1 month = 28 or 29 February).
models::Date plus_monate(const models::Date& datum, int monate);

// One open deadline for display.
struct DueItem {
  std::int64_t reminder_id = 0, document_id = 0;
  std::string file_name, due_date;
  std::int64_t days_left = 0;
  std::string kind, note, party, invoice_number;
  std::optional<std::int64_t> gross_cents;
  std::string currency = "EUR";
  // For a receivable (kind "forderung"): the payment state of its open item, "offen" or "teil".
  std::string state;
  bool overdue() const { return days_left < 0; }
  // The translated label ("morgen fällig", "Garantie endet in 3 Tagen").
  std::string label() const;
  // Every field in order, then `overdue`.
  util::Json to_json() const;
};

// The open deadlines by due date, then document; with a horizon only those
// due on or before today plus that many days; with a capture limit only
// documents without a date or dated on or after it. With the settings the
// open receivables come along (kind "forderung": the due date and state of
// their open item), for invoices that carry no payment deadline of their own.
std::vector<DueItem> due_items(db::Connection& conn, std::optional<int> horizon_days = std::nullopt,
                               const std::optional<std::string>& ab = std::nullopt,
                               const config::Settings* settings = nullptr);

// The deadlines of one document as its page lists them (dismissed ones
// too); a payment or discount deadline ends once the document owes nothing.
std::vector<db::Zeile> fuer_beleg(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);

// The sidebar's and the status verb's counters over the same open deadlines
// as due_items with the settings (the receivables included): all, overdue,
// due today.
db::ReminderCounts counts(db::Connection& conn, const config::Settings& settings);

}  // namespace fendrel::reminders
