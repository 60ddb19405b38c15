/*
 * Reads one cash movement by its id and turns the row into a JSON object for exchange.
 */
#include "fendrel/kasse.hpp"

namespace fendrel::kasse {

std::optional<util::Json> _bewegung(db::Connection& conn, std::int64_t id) {
  // A database may not have the document_id column yet. The join is then left out and NULL is
  // selected as beleg, so the code below can read both forms of the table alike.
  bool mit_beleg = conn.column_exists("kasse_bewegungen", "document_id");
  auto z = conn.query_one(std::string("SELECT k.global_id, k.datum, k.art, k.text, k.betrag_cents, k.angelegt, "
                                      "k.altbestand, ") +
                              (mit_beleg ? "d.sha256" : "NULL") + " AS beleg FROM kasse_bewegungen k " +
                              (mit_beleg ? "LEFT JOIN documents d ON d.id = k.document_id " : "") + "WHERE k.id = ?",
                          {static_cast<long long>(id)});
  if (!z) return std::nullopt;
  util::Json j = {{"global_id", (*z)["global_id"].is_null() ? util::Json(nullptr) : util::Json((*z)["global_id"].as_text())},
                  {"datum", (*z)["datum"].as_text()},
                  {"art", (*z)["art"].as_text()},
                  {"text", (*z)["text"].as_text()},
                  {"betrag_cents", (*z)["betrag_cents"].as_int()},
                  {"angelegt", (*z)["angelegt"].as_text()},
                  {"altbestand", (*z)["altbestand"].as_int()}};
  // Without a linked document the key is missing altogether, not null.
  if (!(*z)["beleg"].is_null()) j["beleg"] = (*z)["beleg"].as_text();
  return j;
}

}  // namespace fendrel::kasse
