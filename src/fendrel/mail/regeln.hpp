#pragma once
// Which messages of a mailbox are taken in, and which of their attachments
// become documents. Rules are a positive list: a message no rule matches is
// never taken in. Pure functions over messages and settings, except the
// image check, which writes a temporary file for the image classification.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/mail/nachricht.hpp"

namespace fendrel::mail {

const std::set<std::string>& allowed_extensions();
// ".pdf" of "Rechnung.PDF"; empty without a dot.
std::string endung(const std::string& name);

std::vector<config::MailRule> wirksame_regeln(const config::MailConfig& mail);
std::vector<config::MailRule> rules_for(const config::MailConfig& mail, const config::MailAccount& account,
                                        const std::string& folder);
// "YYYY-MM-DD", or nothing when any rule has no `since`.
std::optional<std::string> earliest_since(const std::vector<config::MailRule>& rules);

bool sieht_nach_beleg_aus(const Message& m);
bool matches(const Message& m, const config::MailRule& rule);
std::optional<config::MailRule> matching_rule(const Message& m, const std::vector<config::MailRule>& rules);
// Why a message that no rule took did not match: "ohne_anhang" (no
// attachment of a supported kind), "vor_beginn" (a rule would have taken it
// but for its start date), "beleg" (every rule wants receipts and it does not
// look like one), else "regel" (sender or subject of no rule).
std::string warum_nicht(const Message& m, const std::vector<config::MailRule>& rules);
std::vector<Attachment> wanted_attachments(const Message& m, const config::MailConfig& mail);
// Why a matched message gave no document, one sentence naming each
// attachment left out and its reason (or that it has none), in the
// language of the catalogue; empty when an attachment is wanted.
std::string warum_ohne_beleg(const Message& m, const config::MailConfig& mail);
bool ist_signatur_oder_zaehlpixel(const Attachment& a);

}  // namespace fendrel::mail
