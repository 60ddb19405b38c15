#pragma once
// The system texts sent to the model. English, asking for verbatim strings
// only; each ends with a line break and is sent exactly as written.
#include <string>

namespace fendrel::llm::prompts {

extern const std::string CLASSIFY_SYSTEM;
extern const std::string EXTRACT_RULES;
extern const std::string EXTRACT_INVOICE_SYSTEM;
extern const std::string EXTRACT_RECEIPT_SYSTEM;
extern const std::string EXTRACT_OTHER_SYSTEM;
extern const std::string TAGS_SYSTEM;
extern const std::string PARTEIEN_LESEN_SYSTEM;

// Prompts of the question answering, chat commands and accountant mail.
extern const std::string INTENT_SYSTEM;
extern const std::string BEFEHL_SYSTEM;
extern const std::string SQL_SYSTEM;
extern const std::string ANSWER_SYSTEM;
extern const std::string EMAIL_SYSTEM;

}  // namespace fendrel::llm::prompts
