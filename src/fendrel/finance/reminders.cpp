#include "fendrel/finance/reminders.hpp"

#include <algorithm>

#include "fendrel/db/repository_intern.hpp"

namespace fendrel::reminders {

using db::Wert;
using db::intern::W;

models::Date plus_monate(const models::Date& datum, int monate) {
  auto neu = datum + std::chrono::months{monate};
  if (!neu.ok()) neu = std::chrono::year_month_day_last(neu.year(), std::chrono::month_day_last(neu.month()));
  return neu;
}

bool sync_from_extraction(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one("SELECT payment_due_date, payment_date FROM extractions WHERE document_id = ?",
                          {W(document_id)});
  std::optional<std::string> faellig;
  if (z && !(*z)["payment_due_date"].is_null() && (*z)["payment_date"].is_null()) {
    if (auto d = models::parse_iso_date((*z)["payment_due_date"].as_text())) faellig = models::iso_date(*d);
  }
  auto alte = conn.query("SELECT id, due_date FROM reminders WHERE document_id = ? AND kind = 'payment' ORDER BY id",
                         {W(document_id)});
  if (!faellig) {
    if (alte.empty()) return false;
    conn.execute("DELETE FROM reminders WHERE document_id = ? AND kind = 'payment'", {W(document_id)});
    return true;
  }
  auto treffer = std::find_if(alte.begin(), alte.end(),
                              [&](const db::Zeile& a) { return a["due_date"].as_text() == *faellig; });
  // One payment deadline per document; an existing one is moved (keeping
  // its dismissal), the rest go.
  const db::Zeile* bleibt = treffer != alte.end() ? &*treffer : (alte.empty() ? nullptr : &alte.front());
  bool geaendert = false;
  for (const auto& a : alte) {
    if (&a == bleibt) continue;
    conn.execute("DELETE FROM reminders WHERE id = ?", {a["id"]});
    geaendert = true;
  }
  if (!bleibt) {
    conn.execute("INSERT INTO reminders (document_id, due_date, kind) VALUES (?, ?, 'payment')",
                 {W(document_id), *faellig});
    geaendert = true;
  } else if ((*bleibt)["due_date"].as_text() != *faellig) {
    conn.execute("UPDATE reminders SET due_date = ?, notified_at = NULL WHERE id = ?", {*faellig, (*bleibt)["id"]});
    geaendert = true;
  }
  return geaendert;
}

bool sync_garantie(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  return db::intern::eigene_transaktion(conn, [&] {
    auto z = conn.query_one("SELECT document_type, document_date FROM extractions WHERE document_id = ?",
                            {W(document_id)});
    std::optional<models::Date> datum;
    if (z) {
      auto typ = (*z)["document_type"].as_text();
      if (typ == "RECEIPT" || typ == "INCOMING_INVOICE") datum = models::parse_iso_date((*z)["document_date"].as_text());
    }
    if (!conn.query("SELECT id FROM reminders WHERE document_id = ? AND kind = 'garantie' AND fest = 1",
                    {W(document_id)})
             .empty())
      return false;  // a person fixed the deadline
    if (!datum) {
      conn.execute("DELETE FROM reminders WHERE document_id = ? AND kind = 'garantie'", {W(document_id)});
      return false;
    }
    auto monate = static_cast<int>(std::clamp<std::int64_t>(settings.profil.garantie_monate(), 1, 1200));
    const std::string frist = models::iso_date(plus_monate(*datum, monate));
    auto alte = conn.query("SELECT id, due_date FROM reminders WHERE document_id = ? AND kind = 'garantie' ORDER BY id",
                           {W(document_id)});
    if (alte.empty()) {
      conn.execute("INSERT INTO reminders (document_id, due_date, kind) VALUES (?, ?, 'garantie')",
                   {W(document_id), frist});
      return true;
    }
    // The first one is kept (with its dismissal) and moved when the date changed.
    for (std::size_t i = 1; i < alte.size(); ++i) conn.execute("DELETE FROM reminders WHERE id = ?", {alte[i]["id"]});
    if (alte[0]["due_date"].as_text() != frist)
      conn.execute("UPDATE reminders SET due_date = ?, notified_at = NULL WHERE id = ?", {frist, alte[0]["id"]});
    return false;
  });
}

}  // namespace fendrel::reminders
