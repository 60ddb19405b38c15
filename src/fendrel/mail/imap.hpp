#pragma once
// The IMAP client: implicit TLS straight to the account's server, the
// certificate checked against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR replace it, as everywhere in OpenSSL). Folders are opened
// read-only (EXAMINE) and bodies fetched with BODY.PEEK, so nothing on the
// server is ever marked, moved or deleted.
#include <memory>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/mail/nachricht.hpp"

namespace fendrel::mail {

inline constexpr int BULK_SIZE = 50;

class ImapTlsClient : public ImapClient {
 public:
  // Connects and logs in; every failure is a MailError with its sentence.
  ImapTlsClient(const config::MailAccount& account, const std::string& password, int timeout_seconds = 30);
  ~ImapTlsClient() override;
  ImapTlsClient(const ImapTlsClient&) = delete;
  ImapTlsClient& operator=(const ImapTlsClient&) = delete;

  FolderState folder_state(const std::string& folder) override;
  std::vector<Message> fetch(const std::string& folder, std::int64_t since_uid,
                             const std::optional<std::string>& since, int limit) override;
  // The complete raw message of a logged one, found by UID while the
  // folder's UIDVALIDITY holds, else by Message-ID; nothing when gone.
  std::optional<std::string> rohdaten(const std::string& folder, std::int64_t uidvalidity, std::int64_t uid,
                                      const std::optional<std::string>& message_id);
  void close() override;

  struct Verbindung;

 private:
  std::unique_ptr<Verbindung> v_;
};

// The sentence for a failed login or connection (exposed for its table test).
enum class Fehlerquelle { tls, netz, server };
std::string login_satz(const std::string& host, std::int64_t port, Fehlerquelle quelle, const std::string& text);

// A folder name in IMAP's modified UTF-7.
std::string ordnername_kodieren(const std::string& utf8);

}  // namespace fendrel::mail
