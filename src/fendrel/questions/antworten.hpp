#pragma once
// A parsed request answered by SQL alone: every number comes from the
// database. Sums cover all matching documents, per currency; private
// documents count for finding answers and stay out of computing ones unless
// asked for; documents still in review, failed or waiting never count, and
// the answer says how many there are. The answer is Markdown-like text
// ("| " table lines, "- " list lines, "file (#id)" references) closed by the
// request's "Verstanden als: …" line.
#include <optional>

#include "fendrel/core/config.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/questions/anfrage.hpp"

namespace fendrel::fragen {

// The answer, with `weg` "rueckfrage", "fragen" or "zahlungen" and the
// request attached; `settings` may be absent (VAT always gets figures, open
// items use the default payment settings). `heute` defaults to the local date.
models::QaAnswer antworte(db::Connection& conn, Anfrage a, const config::Settings* settings = nullptr,
                          std::optional<Datum> heute = std::nullopt);

// The question back when a party is invoiced both ways and a sum over both
// kinds of invoice would mix them.
std::optional<models::QaAnswer> rueckfrage(db::Connection& conn, const Anfrage& a);

}  // namespace fendrel::fragen
