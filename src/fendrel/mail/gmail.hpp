#pragma once
// Gmail through its REST API (v1) instead of IMAP: reading needs only the
// narrow read scope, and sending goes through the upload endpoint with the
// send scope. The read client behaves like any mailbox for the intake and
// the message view, but keeps its own fetch position: a history id meaning
// "every message that arrived in this label up to here is processed".
//
// All clients of one Google account in the process together send at most
// four requests a second; rate limits and server errors are retried with
// waits, and a rate limit after some messages keeps what was loaded.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/mail/nachricht.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::mail {

inline constexpr int GMAIL_VERSUCHE = 4;

class GmailQuotaError : public MailError {
 public:
  using MailError::MailError;
};
class GmailHistoryExpired : public MailError {
 public:
  using MailError::MailError;
};
class GmailNichtGefunden : public MailError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
  using MailError::MailError;
};
class GmailVersandFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};

// The stable UID of a Gmail message id: the id read as hexadecimal, masked
// to 63 bits; an id that is no hexadecimal number gives its CRC-32.
std::int64_t uid_aus_kennung(const std::string& id);
// UIDVALIDITY of a label: the CRC-32 of its id, 1 instead of 0.
std::int64_t label_uidvalidity(const std::string& label_id);

class GmailClient : public ImapClient {
 public:
  // Obtains an access token at once: a grant Google no longer accepts fails
  // here with AnmeldungAbgelaufen.
  GmailClient(const config::Settings& settings, std::string refresh_token, int timeout_seconds = 30);
  ~GmailClient() override;

  FolderState folder_state(const std::string& folder) override;
  std::vector<Message> fetch(const std::string& folder, std::int64_t since_uid,
                             const std::optional<std::string>& since, int limit) override;
  // The raw bytes of a logged message, found by its Message-ID.
  std::optional<std::string> rohdaten(const std::string& folder, std::int64_t uidvalidity, std::int64_t uid,
                                      const std::optional<std::string>& message_id);
  void close() override;

  bool eigener_abrufstand() const override { return true; }
  void bereits_gesehen(std::function<bool(std::int64_t)> pruefung) override { gesehen_ = std::move(pruefung); }
  std::optional<std::int64_t> abrufstand() const override { return abrufstand_; }
  std::string abruffehler() const override { return abruffehler_; }

 private:
  struct Liste {
    std::vector<std::string> ids;
    std::int64_t position = 0;
  };
  util::Json anfrage(const std::string& pfad, const std::vector<std::pair<std::string, std::string>>& parameter);
  std::string label_id(const std::string& folder);
  std::vector<std::string> alle_seiten(const std::string& pfad, std::vector<std::pair<std::string, std::string>> p);
  Liste erster_abruf(const std::string& label, const std::optional<std::string>& since, int limit);
  Liste folgeabruf(const std::string& label, std::int64_t von, int limit);
  std::optional<Message> laden(const std::string& id, std::string* roh = nullptr);
  void neues_token();

  const config::Settings settings_;
  std::string refresh_;
  int timeout_;
  std::string zugang_;
  std::optional<std::map<std::string, std::string>> labels_;
  std::function<bool(std::int64_t)> gesehen_;
  std::optional<std::int64_t> abrufstand_;
  std::string abruffehler_;
};

// Sends finished RFC 822 bytes; Google's message id (empty when none).
// Every failure is a GmailVersandFehler with one sentence.
std::string gmail_senden(const config::Settings& settings, const std::string& refresh_token, const std::string& roh);

// For tests: how waits happen (seconds) and the gap between two requests of
// one account; empty / negative restore the real ones.
void gmail_warten_setzen(std::function<void(double)> warten);
void gmail_takt_setzen(double sekunden);

}  // namespace fendrel::mail
