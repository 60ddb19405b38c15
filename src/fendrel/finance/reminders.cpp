/*
 * Keeps each document's payment and warranty deadlines in step with its extracted data, and builds
 * the list and the counts of what is due. The sync functions write rows to the reminders table;
 * due_items and counts read them through offene_fristen, which drops payment and discount
 * deadlines of settled documents. Open receivables without a payment row are added from
 * offene_forderungen, in due_items only if settings are passed. Due dates are handled as ISO text,
 * so comparing the strings compares the dates.
 */
#include "fendrel/finance/reminders.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "fendrel/core/i18n.hpp"
#include "fendrel/db/repository_intern.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::reminders {

using db::Wert;
using db::intern::W;

// Adding months keeps the day number, which may not exist in the target month; then the month's
// last day is taken. 31 January 2024 plus one month gives 29 February, and in 2023 it gives 28
// February.
models::Date plus_monate(const models::Date& datum, int monate) {
  auto neu = datum + std::chrono::months{monate};
  if (!neu.ok()) neu = std::chrono::year_month_day_last(neu.year(), std::chrono::month_day_last(neu.month()));
  return neu;
}

// Returns true if a row was added, moved or removed. The wanted state is one payment row when
// there is a readable due date and no payment date, and none otherwise.
bool sync_from_extraction(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one("SELECT payment_due_date, payment_date FROM extractions WHERE document_id = ?",
                          {W(document_id)});
  std::optional<std::string> faellig;
  if (z && !(*z)["payment_due_date"].is_null() && (*z)["payment_date"].is_null()) {
    // Parsed and written out again so that the comparison with stored dates uses one spelling; an
    // unreadable date counts as no deadline.
    if (auto d = models::parse_iso_date((*z)["payment_due_date"].as_text())) faellig = models::iso_date(*d);
  }
  auto alte = conn.query("SELECT id, due_date FROM reminders WHERE document_id = ? AND kind = 'payment' ORDER BY id",
                         {W(document_id)});
  // Covers a payment date that has since been entered as well as a due date that is gone.
  if (!faellig) {
    if (alte.empty()) return false;
    conn.execute("DELETE FROM reminders WHERE document_id = ? AND kind = 'payment'", {W(document_id)});
    return true;
  }
  // A row that already has the wanted date is preferred over the oldest one. With rows for 1 and
  // 15 March and 15 March wanted, the first is deleted and the second stays untouched.
  auto treffer = std::find_if(alte.begin(), alte.end(),
                              [&](const db::Zeile& a) { return a["due_date"].as_text() == *faellig; });
  // One payment deadline per document; an existing one is moved (keeping
  // its dismissal), the rest go.
  const db::Zeile* bleibt = treffer != alte.end() ? &*treffer : (alte.empty() ? nullptr : &alte.front());
  bool geaendert = false;
  for (const auto& a : alte) {
    // Compares addresses, which works because bleibt points into alte and alte is not changed in
    // the loop.
    if (&a == bleibt) continue;
    conn.execute("DELETE FROM reminders WHERE id = ?", {a["id"]});
    geaendert = true;
  }
  if (!bleibt) {
    conn.execute("INSERT INTO reminders (document_id, due_date, kind) VALUES (?, ?, 'payment')",
                 {W(document_id), *faellig});
    geaendert = true;
  } else if ((*bleibt)["due_date"].as_text() != *faellig) {
    // The notification belonged to the old date, so its mark is cleared when the deadline moves.
    conn.execute("UPDATE reminders SET due_date = ?, notified_at = NULL WHERE id = ?", {*faellig, (*bleibt)["id"]});
    geaendert = true;
  }
  return geaendert;
}

// Returns true only when a warranty deadline is newly created; moving, removing or leaving one
// gives false.
bool sync_garantie(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  return db::intern::eigene_transaktion(conn, [&] {
    auto z = conn.query_one("SELECT document_type, document_date FROM extractions WHERE document_id = ?",
                            {W(document_id)});
    // Stays empty for other document types and for an unreadable date, and the document then gets
    // no warranty deadline.
    std::optional<models::Date> datum;
    if (z) {
      auto typ = (*z)["document_type"].as_text();
      if (typ == "RECEIPT" || typ == "INCOMING_INVOICE") datum = models::parse_iso_date((*z)["document_date"].as_text());
    }
    // Must come before the removal below: a fixed deadline survives even if the document has lost
    // its type or date.
    if (!conn.query("SELECT id FROM reminders WHERE document_id = ? AND kind = 'garantie' AND fest = 1",
                    {W(document_id)})
             .empty())
      return false;  // a person fixed the deadline
    if (!datum) {
      conn.execute("DELETE FROM reminders WHERE document_id = ? AND kind = 'garantie'", {W(document_id)});
      return false;
    }
    // Limits the setting before it is narrowed to int: 0 becomes 1 month and 5000 becomes 1200.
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
    // An unchanged date is not written, which keeps the notification mark.
    if (alte[0]["due_date"].as_text() != frist)
      conn.execute("UPDATE reminders SET due_date = ?, notified_at = NULL WHERE id = ?", {frist, alte[0]["id"]});
    return false;
  });
}

// Leaves a single date for the warranty and marks it as fixed, after which sync_garantie no longer
// touches it. The text is stored as given, so the caller must pass an ISO date.
void garantie_festlegen(db::Connection& conn, std::int64_t document_id, const std::string& faellig) {
  db::in_transaktion(conn, [&] {
    // Rows with another date go first; one that already has this date is kept, so the insert below
    // runs only if none is left.
    conn.execute("DELETE FROM reminders WHERE document_id = ? AND kind = 'garantie' AND due_date <> ?",
                 {W(document_id), faellig});
    if (conn.query("SELECT id FROM reminders WHERE document_id = ? AND kind = 'garantie'", {W(document_id)}).empty())
      conn.execute("INSERT INTO reminders (document_id, due_date, kind) VALUES (?, ?, 'garantie')",
                   {W(document_id), faellig});
    conn.execute("UPDATE reminders SET fest = 1 WHERE document_id = ? AND kind = 'garantie'", {W(document_id)});
  });
}

// The sign of days_left selects the wording, and the number is shown without it: -3 gives "3 Tage
// überfällig" for a payment and "Garantie seit 3 Tagen abgelaufen" for a warranty.
std::string DueItem::label() const {
  // Chooses singular or plural by n and then fills the same n into the text, so n must not be
  // negative.
  auto mit = [](std::pair<std::string_view, std::string_view> formen, std::int64_t n) {
    return i18n::formatieren(i18n::ngettext(formen.first, formen.second, static_cast<unsigned long>(n)),
                             util::Json{{"n", n}});
  };
  using i18n::vormerken_formen;
  if (kind == "garantie") {
    if (days_left < 0)
      return mit(vormerken_formen("Garantie seit %(n)s Tag abgelaufen", "Garantie seit %(n)s Tagen abgelaufen"),
                 -days_left);
    if (days_left == 0) return i18n::gettext("Garantie endet heute");
    return mit(vormerken_formen("Garantie endet in %(n)s Tag", "Garantie endet in %(n)s Tagen"), days_left);
  }
  if (days_left < 0) return mit(vormerken_formen("%(n)s Tag überfällig", "%(n)s Tage überfällig"), -days_left);
  if (days_left == 0) return i18n::gettext("heute fällig");
  if (days_left == 1) return i18n::gettext("morgen fällig");
  return mit(vormerken_formen("in %(n)s Tag fällig", "in %(n)s Tagen fällig"), days_left);
}

// An unknown gross amount is sent as null, so the key is present either way.
util::Json DueItem::to_json() const {
  return util::Json{{"reminder_id", reminder_id},
                    {"document_id", document_id},
                    {"file_name", file_name},
                    {"due_date", due_date},
                    {"days_left", days_left},
                    {"kind", kind},
                    {"note", note},
                    {"party", party},
                    {"invoice_number", invoice_number},
                    {"gross_cents", gross_cents ? util::Json(*gross_cents) : util::Json(nullptr)},
                    {"currency", currency},
                    {"state", state},
                    {"overdue", overdue()}};
}

namespace {

// The kinds of deadline that ask for a payment: they end with the debt.
bool zahlfrist(const std::string& kind) { return kind == "payment" || kind == "skonto"; }

// The stored deadlines still open: a payment or discount deadline ends when
// the payment model says its document owes nothing, whatever the document's
// workflow status reads (a statement may have settled it while it waited in
// review).
std::vector<db::Zeile> offene_fristen(db::Connection& conn, const config::Settings& settings,
                                      const std::optional<std::string>& bis, const std::optional<std::string>& ab) {
  auto zeilen = db::list_reminders(conn, bis, false, ab);
  std::vector<std::int64_t> mit_zahlfrist;
  // Collects the documents first so that the payment model is asked once for the whole list
  // instead of once per row.
  for (const auto& r : zeilen)
    if (zahlfrist(r["kind"].as_text())) mit_zahlfrist.push_back(r["document_id"].as_int());
  const auto erledigt = zahlungen::beglichen(conn, settings, mit_zahlfrist);
  // Both conditions are needed: a paid document loses its payment and discount deadlines but keeps
  // its warranty.
  std::erase_if(zeilen, [&](const db::Zeile& r) {
    return zahlfrist(r["kind"].as_text()) && erledigt.count(r["document_id"].as_int()) > 0;
  });
  return zeilen;
}

}  // namespace

// Applies the rule of offene_fristen to one document. The payment model is asked only if there is
// a payment or discount deadline that it could remove.
std::vector<db::Zeile> fuer_beleg(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  auto zeilen = db::reminders_for_document(conn, document_id);
  if (std::any_of(zeilen.begin(), zeilen.end(), [](const db::Zeile& r) { return zahlfrist(r["kind"].as_text()); }) &&
      !zahlungen::beglichen(conn, settings, {document_id}).empty())
    std::erase_if(zeilen, [](const db::Zeile& r) { return zahlfrist(r["kind"].as_text()); });
  return zeilen;
}

namespace {

// Open receivables without a payment deadline row: an issued invoice is due
// by its open item, which knows its due date, payments and credits.
std::vector<zahlungen::Posten> offene_forderungen(db::Connection& conn, const config::Settings& settings,
                                                  const std::optional<std::string>& bis,
                                                  const std::optional<std::string>& ab) {
  // An invoice with a stored payment row is left out here, otherwise it would be listed twice. The
  // query does not look at the state of that row.
  std::set<std::int64_t> mit_frist;
  for (const auto& r : conn.query("SELECT DISTINCT document_id FROM reminders WHERE kind = 'payment'"))
    mit_frist.insert(r[0].as_int());
  zahlungen::Auswahl a;
  a.richtung = "aus";
  a.ab = ab;
  auto liste = zahlungen::offene_posten(conn, settings, a);
  // The lower bound is already part of the selection, while the upper one is applied here and
  // includes the day itself.
  std::erase_if(liste, [&](const zahlungen::Posten& p) {
    return mit_frist.count(p.document_id) || zahlungen::beglichen(p) || (bis && models::iso_date(p.faellig) > *bis);
  });
  return liste;
}

// Appends to out without ordering it; due_items sorts stored deadlines and receivables together
// afterwards.
void forderungen_dazu(db::Connection& conn, const config::Settings& settings, const std::optional<std::string>& bis,
                      const std::optional<std::string>& ab, std::vector<DueItem>& out) {
  for (const auto& p : offene_forderungen(conn, settings, bis, ab)) {
    const std::string faellig = models::iso_date(p.faellig);
    // There is no stored row behind a receivable, so reminder_id is not set.
    DueItem d;
    d.document_id = p.document_id;
    d.file_name = conn.scalar("SELECT COALESCE(file_name, '') FROM documents WHERE id = ?", {W(p.document_id)}).as_text();
    d.due_date = faellig;
    // tage() counts days past the due date, days_left counts days until it: 5 days late becomes
    // -5.
    d.days_left = -p.tage();
    d.kind = "forderung";
    // Any payment above zero makes the item partly paid; fully settled ones were filtered out
    // before.
    d.state = p.gezahlt > util::Decimal(0) ? "teil" : "offen";
    d.note = d.state == "teil" ? i18n::formatieren(i18n::gettext("teilweise bezahlt, offen %(betrag)s"),
                                                   util::Json{{"betrag", zahlungen::geldtext(p.offen(), p.waehrung)}})
                               : i18n::gettext("offen");
    d.party = !p.partei.empty() ? p.partei : i18n::gettext("unbekannt");
    d.invoice_number = p.nummer.value_or("");
    // The full invoice amount; what is still owed appears only in the note.
    d.gross_cents = p.brutto.to_cents();
    d.currency = p.waehrung;
    out.push_back(std::move(d));
  }
}

}  // namespace

// Without a horizon there is no upper bound. Without settings, default settings are used to judge
// what is paid, and receivables are left out.
std::vector<DueItem> due_items(db::Connection& conn, std::optional<int> horizon_days, const std::optional<std::string>& ab,
                               const config::Settings* settings) {
  std::optional<std::string> bis;
  if (horizon_days) {
    auto heute = models::parse_iso_date(util::heute_iso());
    // Goes through a day count so that months carry over: 7 days from 28 May is 4 June. A horizon
    // of 0 ends with today.
    bis = models::iso_date(std::chrono::sys_days(*heute) + std::chrono::days(*horizon_days));
  }
  std::vector<DueItem> out;
  const config::Settings standard;
  for (const auto& r : offene_fristen(conn, settings ? *settings : standard, bis, ab)) {
    DueItem d;
    d.reminder_id = r["id"].as_int();
    d.document_id = r["document_id"].as_int();
    d.file_name = r["file_name"].as_text();
    d.due_date = r["due_date"].as_text();
    d.days_left = r["days_left"].as_int();
    d.kind = r["kind"].as_text();
    d.note = r["note"].as_text();
    // the other side of the deal: on an invoice the user wrote, the supplier is the user's own company
    const bool ausgang = r["document_type"].as_text() == "OUTGOING_INVOICE";
    // The second name is used only if the first is empty, so a document with just one known party
    // still shows it.
    for (const char* wer : {ausgang ? "customer" : "supplier", ausgang ? "supplier" : "customer"})
      if (d.party.empty()) d.party = r[wer].as_text();
    if (d.party.empty()) d.party = i18n::gettext("unbekannt");
    d.invoice_number = r["invoice_number"].as_text();
    d.gross_cents = r["gross_amount_cents"].opt_int();
    // An empty currency in the row leaves the item's initial value in place.
    if (!r["currency"].as_text().empty()) d.currency = r["currency"].as_text();
    out.push_back(std::move(d));
  }
  if (settings) forderungen_dazu(conn, *settings, bis, ab, out);
  // Orders by due date, then document. Several deadlines of one document on the same day keep the
  // order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](const DueItem& a, const DueItem& b) {
    return std::tie(a.due_date, a.document_id) < std::tie(b.due_date, b.document_id);
  });
  return out;
}

// Uses the same sources as due_items without bounds, so the total equals the length of that list
// when it is given the same settings.
db::ReminderCounts counts(db::Connection& conn, const config::Settings& settings) {
  db::ReminderCounts c;
  for (const auto& r : offene_fristen(conn, settings, std::nullopt, std::nullopt)) {
    ++c.gesamt;
    // Counts towards the total, but without a day number it is neither overdue nor due today.
    if (r["days_left"].is_null()) continue;
    const auto tage = r["days_left"].as_int();
    if (tage < 0) ++c.ueberfaellig;
    if (tage == 0) ++c.heute;
  }
  // the receivables the deadline list shows beside them
  for (const auto& p : offene_forderungen(conn, settings, std::nullopt, std::nullopt)) {
    ++c.gesamt;
    // The sign is the reverse of the loop above: a positive tage() is overdue, while there a
    // negative days_left is.
    if (p.tage() > 0) ++c.ueberfaellig;
    if (p.tage() == 0) ++c.heute;
  }
  return c;
}

}  // namespace fendrel::reminders
