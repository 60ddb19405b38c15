#pragma once
// Guards against a genuine-looking invoice that carries someone else's IBAN:
// an incoming invoice's IBAN is held against those the same supplier used
// before (on processed documents, or confirmed by a person). A new one puts
// the invoice on the review list; nothing is blocked. Confirming it makes the
// IBAN known for that supplier.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::bankwechsel {

inline constexpr std::string_view GRUND = "iban_geaendert";
inline constexpr models::DocumentType BELEGARTEN = models::DocumentType::INCOMING_INVOICE;

// Lower-case letters and digits of the case-folded name; "" matches nothing.
std::string lieferantenschluessel(std::string_view lieferant);

// The IBANs known for the supplier, in order of first appearance.
std::vector<std::string> bekannte_ibans(db::Connection& conn, std::int64_t document_id, std::string_view lieferant);
// The known IBANs when the invoice's IBAN is not among them (journalled), else empty.
std::vector<std::string> pruefe(db::Connection& conn, std::int64_t document_id, const models::Extraction& ex);
// The banner {neu, lieferant, bekannt} while the document carries the reason; else null.
util::Json lage(db::Connection& conn, std::int64_t document_id);
// False when the document or its extraction is missing.
// `entscheiden` is the review-confirmation filter the remaining reasons pass.
bool bestaetigen(db::Connection& conn, std::int64_t document_id, const db::Gruendefilter& entscheiden = {});

}  // namespace fendrel::bankwechsel
