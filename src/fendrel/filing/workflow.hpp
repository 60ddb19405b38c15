#pragma once
// The business state of documents (Offen, Bezahlt, Eingereicht, Erledigt).
// "Bezahlt" fills a missing payment date as a correction carrying
// AUTO_PAID_NOTE, so that it survives reprocessing; "Offen" removes exactly
// that automatic date again. Invoices issued by the program may only become
// paid when their recorded payments cover them.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::workflow {

inline constexpr std::string_view AUTO_PAID_NOTE = "automatisch beim Status „Bezahlt“ gesetzt";

// A status change that contradicts the recorded payments; the text is for people.
class WorkflowError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// The open item of an issued invoice.
struct Posten {
  util::Decimal bezahlt;
  util::Decimal offen;
};

// The open item of an issued invoice, or nothing when none is known (the
// invoice then cannot be marked paid). Empty: the payments' open item.
using Postenfrage = std::function<std::optional<Posten>(db::Connection&, std::int64_t document_id)>;

// Money text as people read it: "1.234,50 €".
std::string geldtext(const util::Decimal& betrag);

// Returns (documents changed, notes). A status text that is not one of the
// four values fails with std::invalid_argument before anything changes.
std::pair<int, std::vector<std::string>> set_status(db::Connection& conn, const config::Settings& settings,
                                                    const std::vector<std::int64_t>& ids,
                                                    models::WorkflowStatus status,
                                                    const std::optional<std::string>& zahldatum = std::nullopt,
                                                    const Postenfrage& posten = {});
std::pair<int, std::vector<std::string>> set_status(db::Connection& conn, const config::Settings& settings,
                                                    const std::vector<std::int64_t>& ids, std::string_view status,
                                                    const std::optional<std::string>& zahldatum = std::nullopt,
                                                    const Postenfrage& posten = {});

}  // namespace fendrel::workflow
