#pragma once
// The mail intake: new attachments of every receiving account go into the
// store and are registered as waiting documents with source "mail"; the
// ordinary processing run takes them from there. A broken message is
// skipped, a failing folder ends only that folder, a failing account only
// its connection; the next run resumes at the remembered position.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/mail/nachricht.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::mail {

struct NachrichtErgebnis {
  std::string konto, ordner, absender, betreff;
  std::optional<std::string> datum;
  std::string ergebnis;  // neu, bekannt, anhaenge, ohne_anhang, vor_beginn, beleg, regel, fehler
  std::string fehler;
  // For "anhaenge": which attachments were left out and why.
  std::string grund;
  std::optional<std::string> regel;
  int neu = 0, bekannt = 0;
};

struct SyncSummary {
  int accounts = 0;
  int messages_seen = 0;
  int messages_matched = 0;
  int documents_new = 0;
  int documents_known = 0;
  std::vector<std::string> errors;
  std::vector<NachrichtErgebnis> message_details;
  // "account/folder" of the folders no rule covers, skipped unread.
  std::vector<std::string> ordner_ohne_regel;
  std::optional<std::string> ziel;
  // The first six fields.
  util::Json to_json() const;
};

using ClientFabrik =
    std::function<std::unique_ptr<ImapClient>(const config::MailAccount&, const std::string& credential, int timeout)>;
// IMAP over TLS for password accounts, the Gmail API for Google accounts.
ClientFabrik standard_fabrik(const config::Settings& settings);

// An empty factory stands for standard_fabrik(settings).
SyncSummary sync(db::Connection& conn, const config::Settings& settings,
                 const std::optional<std::string>& account_name = std::nullopt,
                 const ClientFabrik& fabrik = {});

// The run wrapped in a `jobs` row of kind "mail" while fetching is switched
// on, finished "ERROR" when the summary holds errors, else "DONE".
SyncSummary sync_mit_job(db::Connection& conn, const config::Settings& settings, const std::string& trigger,
                         const std::optional<std::string>& account_name = std::nullopt,
                         const ClientFabrik& fabrik = {});
// The scheduler's fetch before an interval run: its own connection, the job
// row, and the summary's dictionary form.
util::Json abruf_job(const config::Settings& settings, const std::string& trigger);

// The name an attachment is stored under: a fixed stem and its checked suffix.
std::string ablagename(const std::string& anhang_name);

}  // namespace fendrel::mail
