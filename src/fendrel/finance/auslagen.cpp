/*
 * Keeps the record of business expenses a person paid privately and of the company bookings that
 * pay them back. Reads go through one SELECT and one row mapper, which derive the status and open
 * amount from the stored shares each time, so neither can drift from the share rows. Writes check
 * their input, then change rows and write the journal entry inside db::finanz_schreiben.
 * Suggestions are computed from the open expenses and unassigned outflows on each call; confirming
 * one computes them again and hands the result to the same assignment code that manual entry uses.
 */
#include "fendrel/finance/auslagen.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::auslagen {

using util::Json;

namespace {

// Shared by holen and liste, which append their own WHERE, hence the trailing blank. The
// reimbursed sum is a subselect because joining the shares would repeat the expense once per
// share. The inner join on dok_aktiv hides expenses whose document is not in it, while a missing
// refund account or extraction only yields empty text, and a missing or empty currency counts as
// EUR.
const char* const kAuswahl =
    "SELECT a.document_id, a.person_id, p.name AS person, a.erstattungskonto_id, "
    "COALESCE(k.bezeichnung, '') AS erstattungskonto, a.zahlungsdatum, a.betrag_cents, a.erstattung, a.buchung_id, "
    "(SELECT COALESCE(SUM(s.betrag_cents), 0) FROM erstattungsanteile s WHERE s.document_id = a.document_id) AS erstattet, "
    "COALESCE(e.document_date, '') AS belegdatum, COALESCE(e.supplier, '') AS lieferant, "
    "COALESCE(e.invoice_number, '') AS nummer, COALESCE(NULLIF(e.currency, ''), 'EUR') AS waehrung "
    "FROM auslagen a JOIN dok_aktiv d ON d.id = a.document_id JOIN personen p ON p.id = a.person_id "
    "LEFT JOIN konten k ON k.id = a.erstattungskonto_id LEFT JOIN extractions e ON e.document_id = a.document_id ";

// Columns are read by name, so an alias changed in kAuswahl has to change here too. Status and
// open amount are not columns; they are worked out from the amounts below.
Auslage aus_zeile(const db::Zeile& z) {
  Auslage a;
  a.document_id = z["document_id"].as_int();
  a.person_id = z["person_id"].as_int();
  a.person = z["person"].as_text();
  a.erstattungskonto_id = z["erstattungskonto_id"].opt_int();
  a.erstattungskonto = z["erstattungskonto"].as_text();
  a.zahlungsdatum = z["zahlungsdatum"].as_text();
  a.betrag_cents = z["betrag_cents"].as_int();
  a.erstattung = z["erstattung"].as_text();
  a.buchung_id = z["buchung_id"].opt_int();
  a.erstattet_cents = z["erstattet"].as_int();
  a.belegdatum = z["belegdatum"].as_text();
  a.lieferant = z["lieferant"].as_text();
  a.nummer = z["nummer"].as_text();
  a.waehrung = z["waehrung"].as_text();
  // Whatever is not exactly "vorgesehen" counts as no reimbursement, and its open amount is zero,
  // which keeps it out of totals and suggestions.
  if (a.erstattung != "vorgesehen") {
    a.status = "keine_erstattung";
    a.offen_cents = 0;
  } else {
    // With 10000 cents paid out, 0 reimbursed is "offen", 4000 is "teilweise" with 6000 still
    // open, and 10000 is "erstattet".
    a.status = a.erstattet_cents <= 0 ? "offen" : a.erstattet_cents < a.betrag_cents ? "teilweise" : "erstattet";
    // The lower bound of zero keeps an expense with more shares than its amount from reducing the
    // totals of others.
    a.offen_cents = std::max<std::int64_t>(0, a.betrag_cents - a.erstattet_cents);
  }
  return a;
}

// Error sentences need something to call the expense by, so the document id stands in when no
// supplier was extracted.
std::string name_fuer(const Auslage& a) { return a.lieferant.empty() ? std::to_string(a.document_id) : a.lieferant; }

// Ends each refused action by throwing the translated sentence. Callers rely on it not returning:
// they dereference a query result right after an "if (!row) weg(...)". Placeholders are filled in
// after translation, so a translation may place them where it likes.
[[noreturn]] void weg(const char* satz, const Json& werte = Json::object()) {
  throw AuslageFehler(werte.empty() ? i18n::gettext(satz) : i18n::formatieren(i18n::gettext(satz), werte));
}

// Called within the write of the expense. Any exception ends here, since one that escaped would
// leave the write callback and turn a journal problem into a failed decision. A null value records
// that the expense was withdrawn.
void journal_auslage(db::Connection& conn, std::int64_t document_id, const Json& wert) {
  try {
    journal::schreibe_belege(conn, {document_id}, "auslage", wert);
  } catch (const std::exception&) {
    // The decision stands; the journal only records it.
  }
}

// Names the booking by its journal key instead of its row id, or null if it has none. The amount
// is the share as it now stands, and null means the share was removed. The key lookup sits inside
// the try as well, so its failure does not stop the assignment either.
void journal_erstattung(db::Connection& conn, std::int64_t document_id, std::int64_t buchung_id, const Json& betrag) {
  try {
    auto schluessel = journal::buchungsschluessel(conn, buchung_id);
    journal::schreibe_belege(conn, {document_id}, "erstattung",
                             Json{{"buchung", schluessel ? Json(*schluessel) : Json(nullptr)}, {"betrag_cents", betrag}});
  } catch (const std::exception&) {
  }
}

// Accepts an ISO date or D.M.YYYY and returns ISO in both cases. The stored form matters: payment
// dates are sorted and compared as text, which is chronological only for zero-padded
// year-month-day.
std::optional<std::string> datum_lesen(const std::string& text) {
  const std::string t = util::strip(text);
  if (t.size() == 10 && t[4] == '-' && models::parse_iso_date(t)) return t;
  // D.M.YYYY as written: no century is added.
  int tag = 0, monat = 0, jahr = 0;
  // Catches trailing characters: "3.2.2024x" converts four items instead of three and is refused.
  char rest = 0;
  if (std::sscanf(t.c_str(), "%d.%d.%d%c", &tag, &monat, &jahr, &rest) == 3 && t.find('.') != std::string::npos) {
    const auto punkt = t.rfind('.');
    // The length of the year is checked on the text because the number alone does not show it:
    // "3.2.24" would otherwise become the year 0024.
    if (t.size() - punkt - 1 != 4) return std::nullopt;
    char iso[16];
    // Turns "3.2.2024" into "2024-02-03". The scan accepts impossible days and months, so the
    // result still has to pass the date parser.
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", jahr, monat, tag);
    if (models::parse_iso_date(iso)) return std::string(iso);
  }
  return std::nullopt;
}

// Both sides of an IBAN comparison must go through this, so that "de12 3456" and "DE123456" match.
// The cast to unsigned char is required because toupper is undefined for negative char values.
std::string iban_norm(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The booking may carry a reimbursement: an outflow of a business account, no document, no payment share.
db::Zeile erstattungsbuchung(db::Connection& conn, std::int64_t buchung_id) {
  // Run inside the write callback of zuordnen, so the booking is judged in the state in which the
  // shares are written. The returned row supplies the amount that limits their sum.
  auto b = conn.query_one(
      "SELECT b.id, b.betrag_cents, b.document_id, k.art FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE b.id = ?",
      {static_cast<long long>(buchung_id)});
  if (!b) weg("Diese Buchung gibt es nicht.");
  // Outflows are negative, so a booking of zero is refused along with inflows.
  if ((*b)["art"].as_text() != "FIRMA" || (*b)["betrag_cents"].as_int() >= 0)
    weg("Eine Erstattung ist ein Abgang von einem Firmenkonto.");
  // A booking can pay a document in two ways, directly through document_id or split through
  // zahlungsanteile. Either one rules out a reimbursement, because the same money would otherwise
  // be counted twice.
  const bool anteil = conn.table_exists("zahlungsanteile") &&
                      !conn.scalar("SELECT 1 FROM zahlungsanteile WHERE buchung_id = ? LIMIT 1", {static_cast<long long>(buchung_id)}).is_null();
  if (!(*b)["document_id"].is_null() || anteil) weg("Diese Buchung ist schon einem Beleg als Zahlung zugeordnet.");
  return *b;
}

// Builds the key under which a refused combination is stored and looked up. Sorting by number
// makes it independent of the order of selection: 12 and 7 give "7,12" just as 7 and 12 do. A
// change of format would make refusals already stored stop matching.
std::string belege_text(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::string s;
  for (auto id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s;
}

}  // namespace

// A status without a label is returned as it is, so a new value shows up untranslated instead of
// empty.
std::string status_name(const std::string& status) {
  if (status == "offen") return i18n::gettext("Offen");
  if (status == "teilweise") return i18n::gettext("Teilweise erstattet");
  if (status == "erstattet") return i18n::gettext("Erstattet");
  if (status == "keine_erstattung") return i18n::gettext("Keine Erstattung vorgesehen");
  return status;
}

// Optional ids become JSON null, which keeps "no account" distinct from an id. The suggestions
// embed this object, and vorschlag_bestaetigen reads document_id and offen_cents back out of it,
// so these two names have to stay.
Json Auslage::to_json() const {
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"document_id", document_id},
              {"person_id", person_id},
              {"person", person},
              {"erstattungskonto_id", opt(erstattungskonto_id)},
              {"erstattungskonto", erstattungskonto},
              {"zahlungsdatum", zahlungsdatum},
              {"betrag_cents", betrag_cents},
              {"erstattung", erstattung},
              {"buchung_id", opt(buchung_id)},
              {"erstattet_cents", erstattet_cents},
              {"offen_cents", offen_cents},
              {"status", status},
              {"belegdatum", belegdatum},
              {"lieferant", lieferant},
              {"nummer", nummer},
              {"waehrung", waehrung},
              {"status_name", status_name(status)}};
}

// Returns nothing for a missing table, a document without an expense and a document outside
// dok_aktiv alike. zuordnen uses this to refuse documents that are not expenses.
std::optional<Auslage> holen(db::Connection& conn, std::int64_t document_id) {
  if (!conn.table_exists("auslagen")) return std::nullopt;
  auto z = conn.query_one(std::string(kAuswahl) + "WHERE a.document_id = ?", {static_cast<long long>(document_id)});
  if (!z) return std::nullopt;
  return aus_zeile(*z);
}

std::vector<Auslage> liste(db::Connection& conn, std::optional<std::int64_t> person_id, const std::string& status,
                           const std::string& von, const std::string& bis) {
  std::vector<Auslage> out;
  if (!conn.table_exists("auslagen")) return out;
  // The constant condition lets each filter be appended with AND, whichever of them are set.
  // Values must be added to the list in the order of their placeholders.
  std::string sql = std::string(kAuswahl) + "WHERE 1 = 1";
  std::vector<db::Wert> p;
  if (person_id) {
    sql += " AND a.person_id = ?";
    p.emplace_back(static_cast<long long>(*person_id));
  }
  if (!von.empty()) {
    sql += " AND a.zahlungsdatum >= ?";
    p.emplace_back(von);
  }
  if (!bis.empty()) {
    sql += " AND a.zahlungsdatum <= ?";
    p.emplace_back(bis);
  }
  sql += " ORDER BY a.zahlungsdatum, a.document_id";
  for (const auto& z : conn.query(sql, p)) {
    auto a = aus_zeile(z);
    // Status is derived per row and not a column, so this filter can only run after the row is
    // mapped. An empty status lets every row through.
    if (status.empty() || a.status == status ||
        (status == "noch_offen" && (a.status == "offen" || a.status == "teilweise")))
      out.push_back(std::move(a));
  }
  return out;
}

// Sums what the given list still has open, in total and per person, and works on exactly the rows
// passed in, so any filter used for the list also limits the totals.
Json noch_zu_erstatten(const std::vector<Auslage>& auslagen) {
  std::int64_t gesamt = 0, anzahl = 0;
  std::map<std::int64_t, Json> je;
  for (const auto& a : auslagen) {
    auto& e = je[a.person_id];
    // A new map entry starts as JSON null and is filled in on first sight of the person. This
    // comes before the test for an open amount, so a person whose expenses are all settled still
    // appears, with zero.
    if (e.is_null()) e = Json{{"person_id", a.person_id}, {"person", a.person}, {"offen_cents", 0}, {"anzahl", 0}};
    if (a.offen_cents <= 0) continue;
    gesamt += a.offen_cents;
    ++anzahl;
    e["offen_cents"] = e["offen_cents"].get<std::int64_t>() + a.offen_cents;
    e["anzahl"] = e["anzahl"].get<std::int64_t>() + 1;
  }
  std::vector<Json> personen;
  for (auto& [_, e] : je) personen.push_back(e);
  // Grouping is by id, so two people of the same name stay separate. The map yields them by id,
  // and the stable sort keeps that order between equal names.
  std::stable_sort(personen.begin(), personen.end(), [](const Json& a, const Json& b) {
    return util::lower(a["person"].get<std::string>()) < util::lower(b["person"].get<std::string>());
  });
  Json p = Json::array();
  for (auto& e : personen) p.push_back(e);
  return Json{{"gesamt_cents", gesamt}, {"anzahl", anzahl}, {"personen", p}};
}

// Links an account to a person, or removes the link when no person is given. Both cases also clear
// refund accounts in existing expenses that no longer fit, which upholds the rule erfassen checks:
// a refund account belongs to the person who paid.
void konto_person(db::Connection& conn, std::int64_t konto_id, std::optional<std::int64_t> person_id) {
  auto k = conn.query_one("SELECT art FROM konten WHERE id = ?", {static_cast<long long>(konto_id)});
  if (!k) weg("Dieses Konto gibt es nicht.");
  if (person_id) {
    if ((*k)["art"].as_text() != "PRIVAT") weg("Nur ein Privatkonto gehört einer Person.");
    if (conn.scalar("SELECT 1 FROM personen WHERE id = ?", {static_cast<long long>(*person_id)}).is_null())
      weg("Diese Person gibt es nicht.");
  }
  db::finanz_schreiben(conn, db::Finanzobjekte{{}, {}, {konto_id}}, [&] {
    conn.execute("UPDATE konten SET person_id = ? WHERE id = ?", {person_id, static_cast<long long>(konto_id)});
    if (person_id) {
      // An account that belongs to a person gives up its company assignment; the row itself stays.
      if (conn.table_exists("konto_zuordnung"))
        conn.execute("UPDATE konto_zuordnung SET unternehmen = NULL WHERE konto_id = ?", {static_cast<long long>(konto_id)});
      // Expenses of the new owner keep the account, those of others lose it. Moving an account
      // from person 3 to person 5 clears it on the expenses of person 3 only.
      conn.execute("UPDATE auslagen SET erstattungskonto_id = NULL WHERE erstattungskonto_id = ? AND person_id <> ?",
                   {static_cast<long long>(konto_id), static_cast<long long>(*person_id)});
    } else {
      conn.execute("UPDATE auslagen SET erstattungskonto_id = NULL WHERE erstattungskonto_id = ?",
                   {static_cast<long long>(konto_id)});
    }
  });
}

// Uses the same two conditions, private and owned by this person, that erfassen demands of a
// refund account, so each entry listed here passes that check.
Json konten_der_person(db::Connection& conn, std::int64_t person_id) {
  Json out = Json::array();
  for (const auto& z : conn.query(
           "SELECT id, bezeichnung, iban FROM konten WHERE person_id = ? AND art = 'PRIVAT' ORDER BY bezeichnung, id",
           {static_cast<long long>(person_id)}))
    out.push_back(Json{{"id", z[0].as_int()}, {"bezeichnung", z[1].as_text()}, {"iban", z[2].as_text()}});
  return out;
}

// Creates the expense of a document or replaces the one it has; a document has at most one. All
// checks come before the write, so a refusal leaves the earlier entry as it was.
Auslage erfassen(db::Connection& conn, std::int64_t document_id, std::optional<std::int64_t> person_id,
                 const std::string& zahlungsdatum, std::optional<std::int64_t> betrag_cents,
                 const std::string& erstattung, std::optional<std::int64_t> erstattungskonto_id,
                 std::optional<std::int64_t> buchung_id) {
  const long long doc = document_id;
  auto d = conn.query_one("SELECT d.nutzung, e.document_type FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id WHERE d.id = ?",
                          {doc});
  if (!d) weg("Diese Datei gibt es nicht oder sie liegt im Papierkorb.");
  if ((*d)["nutzung"].as_text() == "privat") weg("Ein privater Beleg ist keine Auslage. Stellen Sie die Nutzung auf betrieblich.");
  // Issued invoices are caught twice: here by their row in rechnungen, and below by the extracted
  // document type for those that have no such row.
  if (conn.table_exists("rechnungen") && !conn.scalar("SELECT 1 FROM rechnungen WHERE document_id = ?", {doc}).is_null())
    weg("Eine gestellte Rechnung ist keine Auslage.");
  if ((*d)["document_type"].as_text() == "OUTGOING_INVOICE") weg("Eine Ausgangsrechnung ist keine Auslage.");
  if (!person_id || conn.scalar("SELECT 1 FROM personen WHERE id = ?", {static_cast<long long>(*person_id)}).is_null())
    weg("Bitte wählen Sie aus, wer die Ausgabe ausgelegt hat.");
  if (erstattung != "vorgesehen" && erstattung != "nicht_vorgesehen")
    weg("Bitte geben Sie an, ob eine Erstattung vorgesehen ist.");
  if (!betrag_cents || *betrag_cents <= 0) weg("Bitte geben Sie den ausgelegten Betrag an.");
  auto datum = datum_lesen(zahlungsdatum);
  if (!datum) weg("Bitte geben Sie das Zahlungsdatum an.");
  if (erstattungskonto_id) {
    auto k = conn.query_one("SELECT art, person_id FROM konten WHERE id = ?", {static_cast<long long>(*erstattungskonto_id)});
    // Both sides are optional, but person_id is known to be set by now, so an account without an
    // owner is refused too.
    if (!k || (*k)["art"].as_text() != "PRIVAT" || (*k)["person_id"].opt_int() != person_id)
      weg("Das Erstattungskonto muss ein Privatkonto der gewählten Person sein.");
  }
  // This booking is the person's own payment of the expense, not the reimbursement, so it must not
  // be on a company account. Reimbursements are linked through erstattungsanteile instead.
  if (buchung_id) {
    auto art = conn.scalar("SELECT k.art FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE b.id = ?",
                           {static_cast<long long>(*buchung_id)});
    if (art.is_null() || art.as_text() == "FIRMA") weg("Die private Zahlung muss auf einem Privatkonto stehen.");
  }
  const auto erstattet =
      conn.query_one("SELECT COUNT(*), COALESCE(SUM(betrag_cents), 0) FROM erstattungsanteile WHERE document_id = ?", {doc});
  // An existing expense may already have shares, and an edit must not contradict them. With 5000
  // cents reimbursed, the amount can be lowered to 5000 but not to 4999, and reimbursement cannot
  // be switched off.
  if ((*erstattet)[0].as_int() > 0) {
    if (erstattung == "nicht_vorgesehen") weg("Es sind schon Erstattungen zugeordnet. Entfernen Sie diese zuerst.");
    if (*betrag_cents < (*erstattet)[1].as_int())
      weg("Es ist schon mehr erstattet als dieser Betrag. Entfernen Sie zuerst Erstattungen.");
  }
  db::Finanzobjekte objekte{{document_id}, {}, {}};
  if (buchung_id) objekte.buchungen.push_back(*buchung_id);
  if (erstattungskonto_id) objekte.konten.push_back(*erstattungskonto_id);
  // Inside a finance action the journal is muted and the action's own record
  // carries the outlay; outside one the entry below is how it travels.
  db::finanz_schreiben(conn, objekte, [&] {
    // The update path keeps the row and its shares and sets geaendert. A replacing insert would
    // delete the old row first.
    conn.execute(
        "INSERT INTO auslagen (document_id, person_id, erstattungskonto_id, zahlungsdatum, betrag_cents, erstattung, buchung_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(document_id) DO UPDATE SET person_id = excluded.person_id, "
        "erstattungskonto_id = excluded.erstattungskonto_id, zahlungsdatum = excluded.zahlungsdatum, "
        "betrag_cents = excluded.betrag_cents, erstattung = excluded.erstattung, buchung_id = excluded.buchung_id, "
        "geaendert = datetime('now', 'localtime')",
        {doc, person_id, erstattungskonto_id, *datum, static_cast<long long>(*betrag_cents), erstattung, buchung_id});
    journal_auslage(conn, document_id,
                    Json{{"person_id", *person_id}, {"zahlungsdatum", *datum}, {"betrag_cents", *betrag_cents},
                         {"erstattung", erstattung}});
  });
  // Dereferenced without a test because the checks above found the document in dok_aktiv and the
  // person in personen, the two inner joins that holen depends on.
  return *holen(conn, document_id);
}

int aufheben(db::Connection& conn, std::int64_t document_id) {
  if (!conn.table_exists("auslagen")) return 0;
  const long long doc = document_id;
  int n = 0;
  db::finanz_schreiben(conn, db::Finanzobjekte{{document_id}, {}, {}}, [&] {
    // Counted before the delete, since the caller is told how many reimbursements were lost with
    // the expense. The shares are deleted before the expense so that none is left pointing to a
    // missing one.
    n = static_cast<int>(conn.scalar("SELECT COUNT(*) FROM erstattungsanteile WHERE document_id = ?", {doc}).as_int());
    conn.execute("DELETE FROM erstattungsanteile WHERE document_id = ?", {doc});
    conn.execute("DELETE FROM auslagen WHERE document_id = ?", {doc});
    journal_auslage(conn, document_id, nullptr);
  });
  return n;
}

// Merges the given pairs of document and amount into the shares the booking already has. Shares
// not mentioned stay, and an amount replaces the earlier one instead of adding to it. Zero is
// refused, so taking a share away is the task of anteil_entfernen. A refusal for one pair throws
// before the first insert, so no part of the list is applied.
std::vector<Auslage> zuordnen(db::Connection& conn, std::int64_t buchung_id,
                              const std::vector<std::pair<std::int64_t, std::int64_t>>& neu, const std::string& herkunft) {
  if (herkunft != "hand" && herkunft != "vorschlag") weg("Unbekannte Herkunft der Zuordnung.");
  if (neu.empty()) weg("Bitte wählen Sie mindestens eine Auslage.");
  const long long bid = buchung_id;
  std::vector<std::int64_t> geaendert;
  db::Finanzobjekte objekte{{}, {buchung_id}, {}};
  for (const auto& [doc, _] : neu) objekte.belege.push_back(doc);
  db::finanz_schreiben(conn, objekte, [&] {
    auto b = erstattungsbuchung(conn, buchung_id);
    std::map<std::int64_t, std::int64_t> bestehend, soll;
    for (const auto& z : conn.query("SELECT document_id, betrag_cents FROM erstattungsanteile WHERE buchung_id = ?", {bid}))
      bestehend[z[0].as_int()] = z[1].as_int();
    // Starting from the existing shares makes the sum below cover the whole booking, not just the
    // new entries.
    soll = bestehend;
    for (const auto& [doc, cents] : neu) {
      auto a = holen(conn, doc);
      if (!a) weg("Dieser Beleg ist keine Auslage.");
      if (a->erstattung != "vorgesehen") weg("Für %(lieferant)s ist keine Erstattung vorgesehen.", {{"lieferant", name_fuer(*a)}});
      if (cents <= 0) weg("Ein Erstattungsbetrag muss größer als null sein.");
      const std::int64_t vorher = bestehend.count(doc) ? bestehend[doc] : 0;
      // The share this booking already holds is taken out before the new one is added. For an
      // expense of 8000 with 5000 reimbursed, 4000 of it from this booking, a new share of 6000
      // gives 5000 - 4000 + 6000 = 7000 and fits; 7001 would be the first amount refused.
      if (a->erstattet_cents - vorher + cents > a->betrag_cents)
        weg("Das ist mehr, als für %(lieferant)s noch offen ist.", {{"lieferant", name_fuer(*a)}});
      soll[doc] = cents;
    }
    std::int64_t summe = 0;
    for (const auto& [_, c] : soll) summe += c;
    // The booking amount is negative, hence the sign. The sum may stay below it: a booking of
    // -10000 can carry shares of 7000 and leave 3000 unassigned.
    if (summe > -b["betrag_cents"].as_int()) weg("Das ist mehr, als die Buchung hergibt.");
    for (const auto& [doc, cents] : soll) {
      auto it = bestehend.find(doc);
      // An unchanged share is not rewritten, so it keeps its recorded origin and gets no new
      // journal entry.
      if (it != bestehend.end() && it->second == cents) continue;
      conn.execute(
          "INSERT INTO erstattungsanteile (buchung_id, document_id, betrag_cents, bestaetigt_aus) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(buchung_id, document_id) DO UPDATE SET betrag_cents = excluded.betrag_cents, "
          "bestaetigt_aus = excluded.bestaetigt_aus",
          {bid, static_cast<long long>(doc), static_cast<long long>(cents), herkunft});
      geaendert.push_back(doc);
    }
    for (auto doc : geaendert) {
      auto c = conn.scalar("SELECT betrag_cents FROM erstattungsanteile WHERE buchung_id = ? AND document_id = ?",
                           {bid, static_cast<long long>(doc)});
      journal_erstattung(conn, doc, buchung_id, c.as_int());
    }
  });
  std::vector<Auslage> out;
  // Reads all shares of the booking, including those this call did not touch. Documents outside
  // dok_aktiv are left out because holen returns nothing for them.
  for (const auto& z : conn.query("SELECT DISTINCT document_id FROM erstattungsanteile WHERE buchung_id = ? ORDER BY document_id", {bid})) {
    auto a = holen(conn, z[0].as_int());
    if (a) out.push_back(*a);
  }
  return out;
}

std::optional<Auslage> anteil_entfernen(db::Connection& conn, std::int64_t anteil_id) {
  auto z = conn.query_one("SELECT buchung_id, document_id FROM erstattungsanteile WHERE id = ?", {static_cast<long long>(anteil_id)});
  if (!z) weg("Diese Zuordnung gibt es nicht mehr.");
  const std::int64_t buchung = (*z)[0].as_int(), doc = (*z)[1].as_int();
  db::finanz_schreiben(conn, db::Finanzobjekte{{doc}, {buchung}, {}}, [&] {
    conn.execute("DELETE FROM erstattungsanteile WHERE id = ?", {static_cast<long long>(anteil_id)});
    // Refusals are forgotten for the whole booking. Once its last share is gone it can be
    // suggested again, and combinations refused earlier should then be open to choice.
    conn.execute("DELETE FROM erstattung_abgelehnt WHERE buchung_id = ?", {static_cast<long long>(buchung)});
    journal_erstattung(conn, doc, buchung, nullptr);
  });
  return holen(conn, doc);
}

// Lists one document's shares, or all of them without an id. It joins auslagen directly and not
// through dok_aktiv, so it can include shares of an expense that holen does not return.
Json anteile(db::Connection& conn, std::optional<std::int64_t> document_id) {
  Json out = Json::array();
  if (!conn.table_exists("erstattungsanteile")) return out;
  std::string sql =
      "SELECT s.id, s.buchung_id, s.document_id, s.betrag_cents, s.bestaetigt_aus, b.buchungsdatum, "
      "k.bezeichnung AS konto, COALESCE(b.gegenpartei, '') AS an, COALESCE(e.supplier, '') AS lieferant, a.person_id "
      "FROM erstattungsanteile s JOIN buchungen b ON b.id = s.buchung_id JOIN konten k ON k.id = b.konto_id "
      "JOIN auslagen a ON a.document_id = s.document_id LEFT JOIN extractions e ON e.document_id = s.document_id";
  std::vector<db::Wert> p;
  if (document_id) {
    sql += " WHERE s.document_id = ?";
    p.emplace_back(static_cast<long long>(*document_id));
  }
  sql += " ORDER BY b.buchungsdatum, s.id";
  for (const auto& z : conn.query(sql, p))
    out.push_back(Json{{"id", z["id"].as_int()},
                       {"buchung_id", z["buchung_id"].as_int()},
                       {"document_id", z["document_id"].as_int()},
                       {"betrag_cents", z["betrag_cents"].as_int()},
                       {"bestaetigt_aus", z["bestaetigt_aus"].as_text()},
                       {"buchungsdatum", z["buchungsdatum"].as_text()},
                       {"konto", z["konto"].as_text()},
                       {"an", z["an"].as_text()},
                       {"lieferant", z["lieferant"].as_text()},
                       {"person_id", z["person_id"].as_int()}});
  return out;
}

// Looks for sets of open expenses whose open amounts add up exactly to an outflow sent to the
// person's refund account. Only reads. Each booking is examined on its own, so the same expense
// may be offered for several bookings until one is confirmed.
Json vorschlaege(db::Connection& conn) {
  Json out = Json::array();
  if (!conn.table_exists("auslagen")) return out;
  struct Offen {
    Auslage a;
    std::string iban;
  };
  std::vector<Offen> offen;
  // Without a refund account that has an owner there is no IBAN to compare, so such expenses can
  // only be assigned by hand.
  for (auto& a : liste(conn, std::nullopt, "noch_offen")) {
    if (!a.erstattungskonto_id) continue;
    auto iban = conn.scalar("SELECT iban FROM konten WHERE id = ? AND person_id IS NOT NULL", {static_cast<long long>(*a.erstattungskonto_id)});
    if (iban.is_null()) continue;
    offen.push_back({std::move(a), iban_norm(iban.as_text())});
  }
  if (offen.empty()) return out;
  // Takes over the conditions of erstattungsbuchung and adds two: the counterparty IBAN must be
  // known, and the booking must not carry a share yet. A partly assigned booking therefore gets no
  // suggestion.
  std::string sql =
      "SELECT b.id, b.buchungsdatum, b.betrag_cents, COALESCE(NULLIF(b.waehrung, ''), 'EUR') AS waehrung, "
      "k.bezeichnung AS konto, COALESCE(b.gegenpartei, '') AS an, COALESCE(b.zweck, '') AS zweck, b.gegen_iban "
      "FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE k.art = 'FIRMA' AND b.betrag_cents < 0 "
      "AND b.document_id IS NULL AND COALESCE(b.gegen_iban, '') <> '' "
      "AND NOT EXISTS (SELECT 1 FROM erstattungsanteile s WHERE s.buchung_id = b.id)";
  if (conn.table_exists("zahlungsanteile")) sql += " AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id)";
  sql += " ORDER BY b.buchungsdatum, b.id";
  for (const auto& b : conn.query(sql)) {
    const std::string iban = iban_norm(b["gegen_iban"].as_text());
    // The pointers refer into offen, which must not grow or be reordered from here on.
    std::vector<const Auslage*> kandidaten;
    for (const auto& o : offen) {
      // A reimbursement cannot come before the payment it refunds, and cents are comparable only
      // within one currency. Payments on the day of the booking count.
      if (o.iban == iban && o.a.zahlungsdatum <= b["buchungsdatum"].as_text() && o.a.waehrung == b["waehrung"].as_text())
        kandidaten.push_back(&o.a);
      // The limit bounds the search below, since n candidates have 2^n - 1 combinations: 12 give
      // 4095, and each further one doubles that. liste sorts by payment date, so the oldest
      // expenses are the ones kept.
      if (kandidaten.size() == static_cast<std::size_t>(KANDIDATEN)) break;
    }
    if (kandidaten.empty()) continue;
    std::set<std::string> abgelehnt;
    for (const auto& z : conn.query("SELECT belege FROM erstattung_abgelehnt WHERE buchung_id = ?", {b["id"]}))
      abgelehnt.insert(z[0].as_text());
    const std::int64_t ziel = -b["betrag_cents"].as_int();
    const int n = static_cast<int>(kandidaten.size());
    std::vector<std::vector<int>> treffer;
    std::size_t gefunden = 0;
    // Subsets by growing size, each size in candidate order.
    for (int groesse = 1; groesse <= n; ++groesse) {
      // Holds the positions of the current combination in ascending order, starting with the first
      // ones: 0, 1, 2 for size three.
      std::vector<int> idx(groesse);
      for (int i = 0; i < groesse; ++i) idx[i] = i;
      while (true) {
        std::int64_t s = 0;
        std::vector<std::int64_t> ids;
        for (int i : idx) {
          s += kandidaten[i]->offen_cents;
          ids.push_back(kandidaten[i]->document_id);
        }
        // Only an exact sum counts. For an outflow of 5000 and open amounts of 2000, 3000 and
        // 5000, the single 5000 is found first, then 2000 with 3000. Refused combinations are not
        // counted as found.
        if (s == ziel && !abgelehnt.count(belege_text(ids))) {
          ++gefunden;
          // Counting goes on after the list is full, because "weitere" reports whether more
          // combinations exist than are shown.
          if (treffer.size() < static_cast<std::size_t>(MOEGLICHKEITEN)) treffer.push_back(idx);
        }
        // Finds the rightmost position that can still move up. For size two out of four, after 0,3
        // the second is at its end, so the first moves to 1 and the next is reset to 2. After 2,3
        // nothing can move, and the next size begins.
        int i = groesse - 1;
        while (i >= 0 && idx[i] == n - groesse + i) --i;
        if (i < 0) break;
        ++idx[i];
        for (int j = i + 1; j < groesse; ++j) idx[j] = idx[j - 1] + 1;
      }
    }
    if (treffer.empty()) continue;
    Json moeglichkeiten = Json::array();
    for (const auto& t : treffer) {
      Json belege = Json::array(), ausl = Json::array();
      std::int64_t summe = 0;
      for (int i : t) {
        belege.push_back(kandidaten[i]->document_id);
        ausl.push_back(kandidaten[i]->to_json());
        summe += kandidaten[i]->offen_cents;
      }
      moeglichkeiten.push_back(Json{{"belege", belege}, {"auslagen", ausl}, {"summe_cents", summe}});
    }
    out.push_back(Json{{"buchung", Json{{"id", b["id"].as_int()},
                                        {"datum", b["buchungsdatum"].as_text()},
                                        {"betrag_cents", b["betrag_cents"].as_int()},
                                        {"waehrung", b["waehrung"].as_text()},
                                        {"konto", b["konto"].as_text()},
                                        {"an", b["an"].as_text()},
                                        {"zweck", b["zweck"].as_text()}}},
                       {"person", Json{{"id", kandidaten.front()->person_id}, {"name", kandidaten.front()->person}}},
                       {"moeglichkeiten", moeglichkeiten},
                       {"weitere", gefunden > static_cast<std::size_t>(MOEGLICHKEITEN)}});
  }
  return out;
}

// Computes the suggestions afresh and accepts the choice only if it is still among them, so a page
// loaded before another change cannot book outdated amounts. The amounts come from the new
// computation, not from the caller. Only combinations listed by vorschlaege can be confirmed, not
// those merely counted in "weitere".
void vorschlag_bestaetigen(db::Connection& conn, std::int64_t buchung_id, std::vector<std::int64_t> belege) {
  std::sort(belege.begin(), belege.end());
  for (const auto& v : vorschlaege(conn)) {
    if (v["buchung"]["id"] != buchung_id) continue;
    for (const auto& m : v["moeglichkeiten"]) {
      // Both id lists are sorted before comparing, so the order in which the caller sends them
      // does not matter.
      std::vector<std::int64_t> ids = m["belege"].get<std::vector<std::int64_t>>();
      std::sort(ids.begin(), ids.end());
      if (ids != belege) continue;
      std::vector<std::pair<std::int64_t, std::int64_t>> paare;
      for (const auto& a : m["auslagen"]) paare.emplace_back(a["document_id"].get<std::int64_t>(), a["offen_cents"].get<std::int64_t>());
      zuordnen(conn, buchung_id, paare, "vorschlag");
      return;
    }
  }
  weg("Dieser Vorschlag passt nicht mehr. Bitte laden Sie neu.");
}

// Hides just this combination for this booking; others for the same booking are still offered.
// belege_text gives the form that vorschlaege looks up, and refusing the same one twice raises no
// error.
void vorschlag_ablehnen(db::Connection& conn, std::int64_t buchung_id, std::vector<std::int64_t> belege) {
  if (belege.empty()) weg("Bitte wählen Sie eine Möglichkeit.");
  db::in_transaktion(conn, [&] {
    conn.execute("INSERT OR IGNORE INTO erstattung_abgelehnt (buchung_id, belege) VALUES (?, ?)",
                 {static_cast<long long>(buchung_id), belege_text(belege)});
  });
}

}  // namespace fendrel::auslagen
