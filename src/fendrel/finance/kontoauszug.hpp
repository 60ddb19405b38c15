#pragma once
// Importing a bank statement from text into the user's register: the account
// is the one the statement names (by IBAN or account number), never a guess;
// bookings already stored are not stored again, so overlapping statements
// double nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/bank/leser.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}
namespace fendrel::db {
class Connection;
}

namespace fendrel::kontoauszug {

struct ImportErgebnis {
  std::string konto;
  std::string profil;
  std::int64_t neu = 0;
  std::int64_t schon_da = 0;
  bool geprueft = false;
  std::vector<std::string> hinweise;
  std::string von, bis;
  // counts of the payment follow-ups (zugeordnet, sammel, ruecklastschrift); none while they are not there
  std::optional<util::Json> zahlungen;
};

// Reads the statement and stores it with its new bookings. Throws
// bank::LeseFehler for unreadable text and when no account fits.
// `settings` none: the follow-up steps that need them are skipped.
ImportErgebnis importiere_text(db::Connection& conn, const std::string& text,
                               std::optional<std::int64_t> document_id = std::nullopt,
                               std::optional<std::int64_t> konto_id = std::nullopt,
                               const std::optional<std::string>& profil = std::nullopt,
                               const std::optional<bank::Spaltenzuordnung>& spalten = std::nullopt,
                               const config::Settings* settings = nullptr);

// The road's step after the commit of a bank document: its bookings into the
// account, with a note for the run's summary in `notes`; a statement that
// cannot be read is logged and skipped.
void auszug_schritt(db::Connection& conn, const config::Settings& settings, std::int64_t doc_id,
                    const std::string& text, std::vector<std::string>& notes);

}  // namespace fendrel::kontoauszug
