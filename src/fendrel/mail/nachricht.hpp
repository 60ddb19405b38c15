#pragma once
// The records that cross between a mailbox client and its callers (the
// intake, the message view), the two failure kinds of all mail access, and
// the narrow client interfaces the intake works against.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::mail {

struct Attachment {
  std::string filename;
  std::string payload;  // decoded bytes
  std::string content_type;
  std::optional<std::string> content_id;  // set for parts embedded in the body
  std::size_t size() const { return payload.size(); }
};

// The Date header in the message's own zone: the wall-clock fields as sent
// and the offset from UTC in minutes.
struct Datum {
  int jahr = 0, monat = 0, tag = 0, stunde = 0, minute = 0, sekunde = 0;
  int versatz_minuten = 0;
  // "YYYY-MM-DDTHH:MM:SS" of the wall clock, the zone dropped.
  std::string iso_ohne_zone() const;
  // "YYYY-MM-DD".
  std::string tag_iso() const;
};

struct Message {
  std::int64_t uid = 0;
  std::string subject;
  std::string sender;  // the From text; it holds at least the address
  std::optional<Datum> date;
  std::optional<std::string> message_id;
  std::vector<Attachment> attachments;
};

struct FolderState {
  std::int64_t uidvalidity = 0;
  std::int64_t uidnext = 0;
};

// A failure of mail access with one readable sentence.
class MailError : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};
// The access is no longer valid: the remedy is signing in again, not waiting.
class AnmeldungAbgelaufen : public MailError {
 public:
  using MailError::MailError;
};

class ImapClient {
 public:
  virtual ~ImapClient() = default;
  virtual FolderState folder_state(const std::string& folder) = 0;
  // Messages above since_uid (and since the day `since`, "YYYY-MM-DD", when
  // given), at most `limit`, in the order the server returned them.
  virtual std::vector<Message> fetch(const std::string& folder, std::int64_t since_uid,
                                     const std::optional<std::string>& since, int limit) = 0;
  virtual void close() = 0;

  // A client that keeps its own fetch position (Gmail: a history id, not a
  // UID) answers true; the intake then installs the seen-check before
  // fetching and saves `abrufstand` instead of the highest UID.
  virtual bool eigener_abrufstand() const { return false; }
  virtual void bereits_gesehen(std::function<bool(std::int64_t uid)> pruefung) { (void)pruefung; }
  virtual std::optional<std::int64_t> abrufstand() const { return std::nullopt; }
  // A sentence when the last fetch stopped early, else empty.
  virtual std::string abruffehler() const { return {}; }
};

}  // namespace fendrel::mail
