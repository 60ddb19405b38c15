#pragma once
// Tags, saved filters of the document list and reminders with due dates.
//
// A tag link keeps its source apart: "manuell" (a person set it) survives
// everything, "llm" (the model suggested it) is renewed on every reading.
// Tags travel between devices by name, so the journal records them by name.
//
// Reminders are data evaluated on every page view, not notifications that
// must be delivered; list_reminders alone decides which of them are open.
//
// Transactions: as in repository.hpp, "own transaction" commits whatever is
// open on the connection (a no-op inside a finance action).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"

namespace fendrel::db {

inline constexpr const char* QUELLE_MANUELL = "manuell";
inline constexpr const char* QUELLE_LLM = "llm";

// ---- tags ----------------------------------------------------------------------

// The trimmed name's tag, created when no tag of that name exists (names
// compare without regard to the case of A to Z; an existing tag keeps its
// colour). Own transaction. A blank name: RepositoryWertFehler.
std::int64_t upsert_tag(Connection& conn, const std::string& name,
                        const std::optional<std::string>& color = std::nullopt);
// Links the tag; an existing link becomes "manuell" when either source is.
// Own transaction; a "manuell" call is journalled afterwards (kind
// "schlagwort", the tag's name, true). An unknown source: RepositoryWertFehler.
void attach_tag(Connection& conn, std::int64_t document_id, std::int64_t tag_id,
                const std::string& source = QUELLE_MANUELL);
// Removes the link (own transaction); journals false when one was removed.
int detach_tag(Connection& conn, std::int64_t document_id, std::int64_t tag_id);
// Drops the document's "llm" links, then attaches each non-blank trimmed name
// as "llm" (a link a person set stays "manuell"); the number attached.
int replace_llm_tags(Connection& conn, std::int64_t document_id, const std::vector<std::string>& names);
// id, name, color, source of the document's tags, by name.
std::vector<Zeile> tags_for_document(Connection& conn, std::int64_t document_id);
// id, name, color and n (active documents carrying it), most used first, then by name.
std::vector<Zeile> list_tags(Connection& conn);
// Deletes the tag and its links; no journal entry. Own transaction.
int delete_tag(Connection& conn, std::int64_t tag_id);

// ---- saved filters -------------------------------------------------------------

// Stores the query under the trimmed name; an existing filter of that name
// gets the new query and keeps its id and position. Own transaction.
std::int64_t save_filter(Connection& conn, const std::string& name, const std::string& query_json);
// By position, then name.
std::vector<Zeile> list_filters(Connection& conn);
int delete_filter(Connection& conn, std::int64_t id);

// ---- reminders -----------------------------------------------------------------

inline const std::vector<std::string>& REMINDER_KINDS() {
  static const std::vector<std::string> k = {"payment", "skonto", "garantie", "manual"};
  return k;
}

// Inserts the reminder, or replaces only the note of the one with that
// document, kind and date. Own transaction; returns its id. A due date that
// is no ISO date or an unknown kind: RepositoryWertFehler.
std::int64_t upsert_reminder(Connection& conn, std::int64_t document_id, const std::string& due_date,
                             const std::string& kind = "payment",
                             const std::optional<std::string>& note = std::nullopt);
// The open reminders with their document's file name, business state, parties,
// gross cents, currency and days_left (from today, local date), by due date.
// `ab` is the capture boundary: undated documents and those dated on or after it.
std::vector<Zeile> list_reminders(Connection& conn, const std::optional<std::string>& until = std::nullopt,
                                  bool include_dismissed = false,
                                  const std::optional<std::string>& ab = std::nullopt);
struct ReminderCounts {
  std::int64_t gesamt = 0, ueberfaellig = 0, heute = 0;
};
ReminderCounts reminder_counts(Connection& conn);
// Sets dismissed_at once; 0 for an unknown or already dismissed reminder.
int dismiss_reminder(Connection& conn, std::int64_t reminder_id);
void mark_reminder_notified(Connection& conn, const std::vector<std::int64_t>& reminder_ids);
// All of the document's reminders, dismissed ones too, by due date.
std::vector<Zeile> reminders_for_document(Connection& conn, std::int64_t document_id);
int delete_reminder(Connection& conn, std::int64_t reminder_id);

}  // namespace fendrel::db
