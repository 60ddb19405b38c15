#pragma once
// Conversation state: which earlier question a follow-up attaches to.
//
// Each browser window holds its own conversation id; the next question of a
// conversation inherits only the parsed request of its last history entry,
// so what the history shows is exactly what counts as context, and a restart
// keeps it. Without an id there is no context, never one guessed from
// another conversation.
//
// Two questions of one conversation run one after the other under the
// conversation's lock. The locks live in a process-wide registry; because
// the ids come from clients, the registry is bounded: past its size, the
// entries used longest ago that nobody holds are dropped.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::gespraech {

// Entries the lock registry keeps before it prunes.
inline constexpr std::size_t MAX_SPERREN = 1024;

// A new conversation id: 32 lower-case hexadecimal characters from 16 random bytes.
std::string neue_kennung();

// The id trimmed and lower-cased when it then is exactly 32 characters of
// 0-9 and a-f; otherwise empty (the question belongs to no conversation).
std::string gueltig(std::string_view kennung);
std::string gueltig_wert(const util::Json& kennung);

// The lock of the conversation, created on first use; for an empty id a new
// lock nobody else holds. Hold the returned pointer for as long as the lock
// is needed: an entry in use is never pruned.
std::shared_ptr<std::mutex> sperre(const std::string& kennung);

// Number of locks the registry holds now (for tests and diagnosis).
std::size_t sperren_anzahl();

// The JSON form of the parsed request the next question of this conversation
// attaches to: the `anfrage` of its newest entry when that is a JSON object;
// empty without an id, without an entry, with an empty column or text that
// does not parse. Whether the object fits the request's fields is for the
// caller that rebuilds the request.
std::optional<util::Json> vorige_anfrage_json(db::Connection& conn, const std::string& kennung);

}  // namespace fendrel::gespraech
