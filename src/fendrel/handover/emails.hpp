#pragma once
// The mail that goes with a month's documents to the accountant, as a draft
// that the system never sends. Figures and the list of attachments come from
// the database; a language model may only word the text, and its wording is
// kept only when a number check finds no figure that the fact block lacks.
// The draft is written as files into output/emails and can be handed to the
// user's own mail program, from which only the user sends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::emails {

struct Anhang {
  std::int64_t document_id = 0;
  std::string datei;         // the document's file name
  std::string gespeichert;   // its stored path as the database holds it
};

struct EmailDraft {
  std::string subject, body;
  std::string month;  // YYYY-MM, or another key that names the files ("erinnerung-42")
  std::vector<Anhang> attachments;
  std::string fact_block;
};

// Whether a model-written text names only figures of the given facts.
using Zahlenpruefung = std::function<bool(std::string_view text, std::string_view fakten)>;

// "März 2026" of "2026-03"; an unknown month number stays as it is.
std::string monat_label(const std::string& monat);

// The month's draft. With a model client and a number check the model may
// word subject and body; any failure of it gives the deterministic text.
EmailDraft build_draft(db::Connection& conn, const config::Settings& settings, llm::LLMClient* client,
                       const std::string& month, const std::string& sender_name = "",
                       const Zahlenpruefung& pruefung = {});

// Writes email_<key>.md, .txt and .eml (replacing earlier ones) and returns
// their paths by "md", "txt", "eml". Sends nothing. The key must be a plain
// file-name part (letters, digits, "-", "_").
std::map<std::string, std::filesystem::path> write_draft(const config::Settings& settings, const EmailDraft& draft);

// Subject and text of a draft written earlier (email_<key>.txt whose first
// line begins with "betreff:" in any case); nothing otherwise.
std::optional<std::pair<std::string, std::string>> lies_entwurf(const config::Settings& settings,
                                                                const std::string& key);

// Hands the draft to the desktop's mail program (xdg-email; every value is
// its own argument, no shell sees it). Returns (success, sentence). Sends nothing.
std::pair<bool, std::string> open_in_mail_program(const config::Settings& settings, const EmailDraft& draft);

// The draft handed to the mail program; only when the program opened is the
// month recorded as handed over (`email_log`, way "mail-programm", the
// recipient "nicht gesetzt" when none is configured). Returns (success, sentence).
std::pair<bool, std::string> uebergeben(db::Connection& conn, const config::Settings& settings,
                                        const EmailDraft& draft);

// The recipient as the hand-over log keeps it: "Name <address>", "<address>"
// without a name, the name alone without an address.
std::string empfaenger_text(const config::Settings& settings);

}  // namespace fendrel::emails
