/*
 * Turns a parsed question into figures through fixed SQL; the model at most fills in the intent
 * and never writes a query or a number. run_canned picks a builder by the intent's name, the
 * builder gathers its restrictions in a Bedingung, and the result carries facts (label and text)
 * and mostly the rows behind them. abdeckung applies the same types and period to tell how many
 * documents the figures could count. datei_antwort is the path for file questions: it asks the
 * model for the intent, then answers from datei_suche or hands over to the caller's hit list.
 */
#include "fendrel/questions/kennzahlen.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "fendrel/core/dateiarten.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/db/standardfilter.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/llm/prompts.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::fragen {

namespace {

using db::Wert;

// Ends in WHERE, so a condition must follow; Bedingung::sql supplies "1" when there is none.
// Conditions rely on the aliases e and d. The inner join leaves out documents without an
// extraction.
const char* const SPALTEN =
    "SELECT d.id, d.file_name, e.document_type, e.document_date, e.invoice_number, e.supplier, e.customer, "
    "e.net_amount_cents, e.vat_amount_cents, e.gross_amount_cents, e.currency, e.payment_due_date, "
    "e.payment_date, d.nutzung FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id WHERE ";

// Conditions and their parameters, joined by AND.
struct Bedingung {
  // Placeholders are bound by position, so the question marks in teile, read from first to last,
  // must match the order of werte. Add both in the same step.
  std::vector<std::string> teile;
  std::vector<Wert> werte;

  // The parts are joined by AND, so a part that contains OR must bring its own parentheses.
  void und(std::string teil, std::vector<Wert> w = {}) {
    teile.push_back(std::move(teil));
    for (auto& x : w) werte.push_back(std::move(x));
  }
  void typen(const std::vector<std::string>& liste) {
    std::string ph;
    for (const auto& t : liste) {
      ph += ph.empty() ? "?" : ",?";
      werte.emplace_back(t);
    }
    // An empty list means that no type qualifies, so the condition becomes "0" and matches
    // nothing; dropping it would let every type through. Two types give "e.document_type IN
    // (?,?)".
    teile.push_back(liste.empty() ? "0" : "e.document_type IN (" + ph + ")");
  }
  // The text column starts with one of the prefixes; nothing for no prefix.
  void praefixe(const std::string& spalte, const std::vector<std::string>& p) {
    // The opposite of typen: no prefix means no restriction, which is how a question without a
    // period covers all dates.
    if (p.empty()) return;
    std::string oder;
    for (const auto& x : p) {
      // "2026-07-" becomes substr(column, 1, 8) = ?. The length is counted in bytes, which equals
      // characters for digits and hyphens. The column name goes into the SQL as text and must come
      // from the code.
      oder += (oder.empty() ? "" : " OR ") + ("substr(" + spalte + ", 1, " + std::to_string(x.size()) + ") = ?");
      werte.emplace_back(x);
    }
    teile.push_back("(" + oder + ")");
  }
  std::string sql() const {
    std::string s;
    for (const auto& t : teile) s += (s.empty() ? "" : " AND ") + t;
    return s.empty() ? "1" : s;
  }
};

std::string zwei(std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Month, quarter or year of the intent as prefixes of an ISO date; empty for none.
std::vector<std::string> zeitraum(const models::QaIntent& i) {
  // A month or quarter without a year gives no period at all. When both are set, the month wins
  // over the quarter.
  if (!i.year) return {};
  const auto jahr = std::to_string(*i.year);
  if (i.month) return {jahr + "-" + zwei(*i.month) + "-"};
  if (i.quarter) {
    std::vector<std::string> out;
    // Quarter 2 runs from 3*2-2 = 4 to 6 and gives "2026-04-", "2026-05-" and "2026-06-"; the
    // two-digit month is needed to match ISO dates.
    for (std::int64_t m = 3 * *i.quarter - 2; m <= 3 * *i.quarter; ++m) out.push_back(jahr + "-" + zwei(m) + "-");
    return out;
  }
  return {jahr + "-"};
}

// An empty currency counts as EUR. The query in groesste_lieferanten applies the same rule in SQL,
// so change both together.
std::string waehrung(const db::Zeile& r) {
  auto w = r["currency"].as_text();
  return w.empty() ? "EUR" : w;
}

std::string enthalten(const std::string& wert) { return "%" + wert + "%"; }

// ordnung is pasted into the statement, so pass only fixed text, never input. The id as last key
// keeps the order stable among equal dates.
std::vector<db::Zeile> dokumente(db::Connection& conn, const Bedingung& b, const char* ordnung = "e.document_date") {
  return conn.query(std::string(SPALTEN) + b.sql() + " ORDER BY " + ordnung + ", d.id", b.werte);
}

std::string summe(const std::vector<db::Zeile>& rows, const char* feld) { return betragstext::currency_sums(rows, feld); }

// Sums the tax per currency in one pass over the rows. For 19000 cents of output tax, 5700 from
// incoming invoices and 380 from other receipts, the difference is 12920 cents.
Kennzahlen ust_uebersicht(db::Connection& conn, const models::QaIntent& i) {
  Bedingung b;
  b.und(db::BETRIEBLICH_FILTER);
  b.praefixe("e.document_date", zeitraum(i));
  Kennzahlen k{dokumente(conn, b), {}};
  const auto einnahmen = zahlungsposten::typen_mit_richtung(conn, "EINNAHME");
  const auto ausgaben = zahlungsposten::typen_mit_richtung(conn, "AUSGABE");
  auto hat = [](const std::vector<std::string>& v, const std::string& t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  struct Ust {
    std::int64_t aus = 0, ein_rechnung = 0, ein_beleg = 0;
  };
  std::map<std::string, Ust> je;  // by currency code
  for (const auto& r : k.rows) {
    auto& u = je[waehrung(r)];
    const auto typ = r["document_type"].as_text();
    const auto ust = r["vat_amount_cents"].as_int();
    // The order of the tests matters: an incoming invoice must be caught before the general
    // expense test, or its tax would land among the receipts. A type of neither direction adds no
    // tax but still counts as an analysed document.
    if (hat(einnahmen, typ))
      u.aus += ust;
    else if (typ == "INCOMING_INVOICE")
      u.ein_rechnung += ust;
    else if (hat(ausgaben, typ))
      u.ein_beleg += ust;
  }
  // The currency is added to the labels only when there are several, since the same four labels
  // then repeat for each one. Without rows the loop adds nothing and only the document count of 0
  // remains.
  const bool mehrere = je.size() > 1;
  for (const auto& [w, u] : je) {
    const std::string zusatz = mehrere ? " (" + w + ")" : "";
    k.fakten.emplace_back(i18n::gettext("Ausgangsumsatzsteuer") + zusatz, betragstext::fmt_cents(u.aus, w));
    k.fakten.emplace_back(i18n::gettext("Vorsteuer (Eingangsrechnungen)") + zusatz,
                          betragstext::fmt_cents(u.ein_rechnung, w));
    k.fakten.emplace_back(i18n::gettext("Vorsteuer (Belege)") + zusatz, betragstext::fmt_cents(u.ein_beleg, w));
    k.fakten.emplace_back(i18n::gettext("USt-Differenz") + zusatz,
                          betragstext::fmt_cents(u.aus - u.ein_rechnung - u.ein_beleg, w));
  }
  k.fakten.emplace_back(i18n::gettext("Analysierte Dokumente"), std::to_string(k.rows.size()));
  return k;
}

// Serves expenses and income alike; the flag selects the document types and the first label. A
// supplier of blanks only is treated as not given.
Kennzahlen richtungssummen(db::Connection& conn, const models::QaIntent& i, bool einnahmen) {
  Bedingung b;
  b.und(db::BETRIEBLICH_FILTER);
  b.typen(zahlungsposten::typen_mit_richtung(conn, einnahmen ? "EINNAHME" : "AUSGABE"));
  b.praefixe("e.document_date", zeitraum(i));
  if (i.supplier && !util::strip(*i.supplier).empty())
    b.und("e.supplier LIKE ?", {enthalten(util::strip(*i.supplier))});
  // The rows are stored first because the facts are computed from k.rows.
  Kennzahlen k{dokumente(conn, b), {}};
  k.fakten = {{einnahmen ? i18n::gettext("Umsatz (Brutto)") : i18n::gettext("Ausgaben (Brutto)"),
               summe(k.rows, "gross_amount_cents")},
              {i18n::gettext("Netto"), summe(k.rows, "net_amount_cents")},
              {i18n::gettext("USt"), summe(k.rows, "vat_amount_cents")},
              {i18n::gettext("Anzahl Dokumente"), std::to_string(k.rows.size())}};
  return k;
}

// Open is what the payment model calls open: a payment date alone (or its
// absence) does not decide it, bookings, cash and credits do.
Kennzahlen offene_rechnungen(db::Connection& conn) {
  Bedingung b;
  b.und(db::BETRIEBLICH_FILTER);
  b.typen({"INCOMING_INVOICE", "OUTGOING_INVOICE"});
  // The first key is 0 for an invoice with a due date and 1 for one without, which puts those
  // without at the end; sorted by date alone, empty dates would come first.
  auto rows = dokumente(conn, b, "(e.payment_due_date IS NULL OR e.payment_due_date = ''), e.payment_due_date");
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r["id"].as_int());
  // the settings give due dates and interest, neither of which decides whether anything is owed
  const auto erledigt = zahlungen::beglichen(conn, config::Settings{}, ids);
  // Settled invoices are removed before the facts are built, so the count, the sum and the listed
  // rows all cover the same invoices.
  std::erase_if(rows, [&](const db::Zeile& r) { return erledigt.count(r["id"].as_int()) > 0; });
  Kennzahlen k{std::move(rows), {}};
  k.fakten = {{i18n::gettext("Offene Rechnungen"), std::to_string(k.rows.size())},
              {i18n::gettext("Offener Gesamtbetrag (Brutto)"), summe(k.rows, "gross_amount_cents")}};
  return k;
}

// Groups by supplier and currency, so a supplier billed in two currencies takes two of the ten
// places, each with its own sum. Only facts are filled; rows stays empty.
Kennzahlen groesste_lieferanten(db::Connection& conn, const models::QaIntent& i) {
  Bedingung b;
  b.und(db::BETRIEBLICH_FILTER);
  b.typen(zahlungsposten::typen_mit_richtung(conn, "AUSGABE"));
  b.praefixe("e.document_date", zeitraum(i));
  b.und("e.supplier IS NOT NULL AND e.supplier <> ''");
  Kennzahlen k;
  for (const auto& z : conn.query("SELECT e.supplier, COALESCE(NULLIF(e.currency, ''), 'EUR') AS w, "
                                  "SUM(COALESCE(e.gross_amount_cents, 0)) AS summe, COUNT(*) AS n "
                                  "FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id WHERE " +
                                      b.sql() + " GROUP BY e.supplier, w ORDER BY summe DESC, e.supplier LIMIT 10",
                                  b.werte)) {
    const auto w = z["w"].as_text();
    k.fakten.emplace_back(z["supplier"].as_text() + " (" + w + ")",
                          i18n::formatieren(i18n::gettext("%(betrag)s (%(n)s Belege)"),
                                            {{"betrag", betragstext::fmt_cents(z["summe"].as_int(), w)},
                                             {"n", std::to_string(z["n"].as_int())}}));
  }
  return k;
}

// Uses the base filter instead of the business one, so private documents can be among the hits;
// their number is added as a fact of its own when there are some.
Kennzahlen belegsuche_fest(db::Connection& conn, const models::QaIntent& i) {
  Bedingung b;
  b.und(db::BASE_FILTER);
  b.praefixe("e.document_date", zeitraum(i));
  if (i.supplier && !util::strip(*i.supplier).empty()) {
    const auto s = enthalten(util::strip(*i.supplier));
    b.und("(e.supplier LIKE ? OR e.customer LIKE ?)", {s, s});
  }
  if (i.document_type && !i.document_type->empty()) b.und("e.document_type = ?", {*i.document_type});
  if (i.min_amount) {
    std::string t = util::strip(*i.min_amount);
    // The decimal comma becomes a point for the parser: "500,50" gives 50050 cents, and a document
    // of exactly that amount is included. Text that does not parse sets no limit instead of
    // failing the search.
    std::replace(t.begin(), t.end(), ',', '.');
    if (auto d = util::Decimal::parse(t)) b.und("e.gross_amount_cents >= ?", {d->to_cents()});
  }
  Kennzahlen k{dokumente(conn, b), {}};
  k.fakten = {{i18n::gettext("Gefundene Dokumente"), std::to_string(k.rows.size())},
              {i18n::gettext("Summe (Brutto)"), summe(k.rows, "gross_amount_cents")}};
  const auto privat = std::count_if(k.rows.begin(), k.rows.end(),
                                    [](const db::Zeile& r) { return r["nutzung"].as_text() == "privat"; });
  if (privat) k.fakten.emplace_back(i18n::gettext("Davon privat"), std::to_string(privat));
  return k;
}

// The known kinds the intent names, in its order, each once.
std::vector<std::string> arten_der(const models::QaIntent& i) {
  // Commas and blanks both separate, and words are compared in lower case. Unknown words are
  // dropped; if none is known the list is empty, and datei_suche then searches files of every
  // kind.
  std::vector<std::string> out;
  if (!i.datei_art) return out;
  std::string t = *i.datei_art;
  std::replace(t.begin(), t.end(), ',', ' ');
  for (const auto& w : util::split_whitespace(t)) {
    const auto code = util::lower(w);
    if (dateiarten::label(code) && std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  }
  return out;
}

}  // namespace

Kennzahlen datei_suche(db::Connection& conn, const models::QaIntent& intent) {
  const auto arten = arten_der(intent);
  // An exact date goes before year, month and quarter. It too is compared as a prefix, so
  // "2026-07-14" finds every capture time of that day.
  std::vector<std::string> zeit;
  if (intent.datum && !util::strip(*intent.datum).empty())
    zeit = {util::strip(*intent.datum)};
  else
    zeit = zeitraum(intent);

  // The restriction by kind is kept apart from the period because the count of undated files below
  // needs the first without the second.
  Bedingung art;
  if (!arten.empty()) {
    std::string ph;
    for (const auto& a : arten) {
      ph += ph.empty() ? "?" : ",?";
      art.werte.emplace_back(a);
    }
    art.und("d.datei_art IN (" + ph + ")");
  }
  Bedingung b = art;
  b.praefixe("d.aufgenommen", zeit);
  Kennzahlen k;
  // The left join keeps files that have no extraction, whose supplier and amount columns are then
  // null. The limit also bounds the number reported as found.
  k.rows = conn.query(
      "SELECT d.id, d.file_name, d.datei_art, d.aufgenommen, d.kamera, d.datum_quelle, d.stored_path, "
      "e.document_date, e.supplier, e.gross_amount_cents, e.currency "
      "FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id WHERE " +
          b.sql() + " ORDER BY d.aufgenommen, d.id LIMIT " + std::to_string(DATEIEN_HOECHSTENS),
      b.werte);

  const auto n = static_cast<std::int64_t>(k.rows.size());
  k.fakten.emplace_back(i18n::gettext("Gefunden"), std::to_string(n) + " " + dateiarten::benennung(arten, n));
  const auto nach_name = std::count_if(k.rows.begin(), k.rows.end(),
                                       [](const db::Zeile& r) { return r["datum_quelle"].as_text() == "dateiname"; });
  if (nach_name)
    k.fakten.emplace_back(
        i18n::gettext("Datiert nach dem Dateinamen"),
        i18n::formatieren(
            i18n::gettext("%(n)s davon, weil im Bild selbst kein Datum steht. Der Name stammt vom speichernden Gerät"),
            {{"n", std::to_string(nach_name)}}));
  // Asked only when a period was given: without one, undated files are already among the hits.
  if (!zeit.empty()) {
    // Files of the kinds that carry no capture time belong to no period; the
    // modification time is the time of the copy, never a capture date.
    Bedingung ohne = art;
    ohne.und("(d.aufgenommen IS NULL OR d.aufgenommen = '')");
    const auto m = conn.scalar("SELECT COUNT(*) FROM dok_aktiv d WHERE " + ohne.sql(), ohne.werte).as_int();
    // The two texts differ in number, "trägt" for one file and "tragen" for several; at zero the
    // fact is left out.
    if (m > 0)
      k.fakten.emplace_back(
          i18n::gettext("Nicht datierbar"),
          i18n::formatieren(m == 1 ? i18n::gettext("%(n)s weitere %(art)s trägt kein Aufnahmedatum und lässt sich "
                                                   "keinem Tag zuordnen")
                                   : i18n::gettext("%(n)s weitere %(art)s tragen kein Aufnahmedatum und lassen sich "
                                                   "keinem Tag zuordnen"),
                            {{"n", std::to_string(m)}, {"art", dateiarten::benennung(arten, m)}}));
  }
  return k;
}

// Names are compared exactly. No value means there is no fixed evaluation for the intent, which
// differs from an evaluation that found nothing: that one returns its facts with zero counts.
std::optional<Kennzahlen> run_canned(db::Connection& conn, const models::QaIntent& intent) {
  const auto& i = intent.intent;
  if (i == "vat_summary") return ust_uebersicht(conn, intent);
  if (i == "expenses") return richtungssummen(conn, intent, false);
  if (i == "income") return richtungssummen(conn, intent, true);
  if (i == "unpaid_invoices") return offene_rechnungen(conn);
  if (i == "top_suppliers") return groesste_lieferanten(conn, intent);
  if (i == "datei_suche") return datei_suche(conn, intent);
  if (i == "document_search") return belegsuche_fest(conn, intent);
  return std::nullopt;
}

// Returns the counted documents first and the total second: if 8 of 10 matching documents pass the
// base filter, the result is {8, 10}. Intents without a fixed set of types, such as
// document_search, give no value.
std::optional<std::pair<std::int64_t, std::int64_t>> abdeckung(db::Connection& conn,
                                                               const models::QaIntent& intent) {
  const auto& i = intent.intent;
  std::vector<std::string> typen;
  // Appends instead of assigning, so vat_summary can collect both directions.
  auto dazu = [&](const char* richtung) {
    for (auto& t : zahlungsposten::typen_mit_richtung(conn, richtung)) typen.push_back(std::move(t));
  };
  if (i == "vat_summary") {
    dazu("EINNAHME");
    dazu("AUSGABE");
  } else if (i == "expenses" || i == "top_suppliers") {
    dazu("AUSGABE");
  } else if (i == "income") {
    dazu("EINNAHME");
  } else if (i == "unpaid_invoices") {
    typen = {"INCOMING_INVOICE", "OUTGOING_INVOICE"};
  }
  if (typen.empty()) return std::nullopt;
  Bedingung b;
  // Only the business use is required here; the base filter stays out of the WHERE clause, since
  // documents that fail it must still be part of the total.
  b.und("d.nutzung = 'betrieblich'");
  b.typen(typen);
  b.praefixe("e.document_date", zeitraum(intent));
  // SUM over no rows is NULL, which COALESCE turns into 0.
  const auto z = conn.query_one(std::string("SELECT COUNT(*) AS alle, COALESCE(SUM(CASE WHEN ") + db::BASE_FILTER +
                                    " THEN 1 ELSE 0 END), 0) AS zaehlen FROM extractions e JOIN dok_aktiv d "
                                    "ON d.id = e.document_id WHERE " + b.sql(),
                                b.werte);
  // With no document in the period there is no share to report.
  if (!z || (*z)["alle"].as_int() == 0) return std::nullopt;
  return std::make_pair((*z)["zaehlen"].as_int(), (*z)["alle"].as_int());
}

// trefferliste is called only on the paths that need it. treffer decides what a model failure
// means: with hits the list replaces the answer, without them the error reaches the caller.
models::QaAnswer datei_antwort(db::Connection& conn, llm::LLMClient& client, std::string_view frage,
                               std::string_view heute_iso, bool treffer,
                               const std::function<models::QaAnswer()>& trefferliste) {
  models::QaIntent intent;
  try {
    // Today's date goes along so that the model can resolve relative dates such as "yesterday".
    intent = client.complete_structured_as<models::QaIntent>(
        llm::prompts::INTENT_SYSTEM, "Today: " + std::string(heute_iso) + "\nAsked: " + std::string(frage));
  } catch (const llm::LlmError&) {
    if (treffer) return trefferliste();
    // Rethrows the same exception, so its kind is kept for the caller.
    throw;
  } catch (const models::ModelError& e) {
    // A reply that fails the record's checks is an unusable answer of the
    // model like any other, not a fault of the request.
    if (treffer) return trefferliste();
    // Converted so that the caller meets one exception type for model failures, here with the kind
    // ungueltig.
    throw llm::LlmError(e.what(), llm::Art::ungueltig);
  }
  // Any other intent goes to the hit list, even when treffer is false.
  if (intent.intent != "datei_suche") return trefferliste();
  const auto k = datei_suche(conn, intent);
  models::QaAnswer a;
  // Reached also when no file matched; the answer then states the count of 0 and does not fall
  // back to the hit list.
  a.text = plain_answer(k.fakten, k.rows);
  a.source_documents = quellen_von(k.rows);
  a.weg = "dateien";
  return a;
}

}  // namespace fendrel::fragen
