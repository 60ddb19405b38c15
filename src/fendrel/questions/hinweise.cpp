/*
 * Builds the sentences around an answer: the footer with what was counted or left out, the reply
 * when nothing was found, position-based answers and follow-up suggestions. The notes return
 * either an empty string or text with a leading newline, so `fusszeile` joins them without testing
 * which apply. The database-backed parts turn the request's phrases and words into LIKE patterns
 * through `muster` and then run their own queries. `positionssumme` builds on the finished
 * `Ergebnis`, reusing its condition and parameters, and calls `ohne_position` for documents that
 * should name a position but do not. No state is kept between calls.
 */
#include "fendrel/questions/hinweise.hpp"

#include <algorithm>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/questions/parteien.hpp"
#include "fendrel/questions/zeitangaben.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::fragen {

using db::Wert;
using util::Json;

namespace {

// Words that make `nichts` explain that such costs count once they stand as their own position.
// Entries are lower case: phrases are case-folded before the lookup, while the search words are
// looked up as they come.
const std::set<std::string, std::less<>> KATEGORIEWOERTER = {
    "trinkgeld", "porto", "versand", "versandkosten", "gebühr", "gebühren", "pfand", "parken", "parkgebühr",
    "bewirtung", "service", "bedienung", "tip", "tips", "fee", "fees", "shipping", "postage", "napiwek", "opłata",
    "opłaty"};

// Position words and the category whose documents should name them.
std::optional<std::string> position_kategorie(const std::vector<std::string>& woerter) {
  // The first word that matches decides. Other cost words such as "porto" yield no category, so
  // `ohne_position` returns nothing for them.
  for (const auto& w : woerter)
    if (w == "trinkgeld" || w == "tip" || w == "tips" || w == "bedienung" || w == "napiwek") return "bewirtung";
  return std::nullopt;
}

// LIKE patterns for a search, phrases first, then words. A phrase goes in as it stands, a word
// through `stamm`, so both match inside longer text. The result is empty when the request has
// neither, and a caller that joins the patterns into a condition has to handle that case.
std::vector<std::string> muster(const Anfrage& a, const std::vector<std::string>& woerter) {
  std::vector<std::string> m;
  for (const auto& p : a.phrasen) m.push_back("%" + p + "%");
  for (const auto& w : woerter) m.push_back("%" + stamm(w) + "%");
  return m;
}

// Joins the references of the first `n` rows. The rest are dropped without a mark, so the order of
// the rows decides which documents get named.
std::string namen_von(const std::vector<db::Zeile>& rows, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) s += (i ? ", " : "") + verweis(rows[i]);
  return s;
}

// Ends in WHERE, so a condition must follow directly. The aliases `d` and `e` are the ones the
// conditions in this file are written against, and the inner join leaves out documents without an
// extraction.
const char* const FROM = " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE ";

}  // namespace

// `n` counts matching documents that are in the review list, failed or still waiting. The leading
// newline belongs to the note, so an absent note leaves no blank line in the footer.
std::string grundlage(std::int64_t n) {
  if (n <= 0) return "";
  return "\n" + i18n::formatieren(
                    i18n::ngettext("Grundlage: verarbeitete Belege ohne Duplikate; %(n)s Beleg dazu steht in der "
                                   "Prüfliste, ist fehlgeschlagen oder wartet noch und zählt nicht mit.",
                                   "Grundlage: verarbeitete Belege ohne Duplikate; %(n)s Belege dazu stehen in der "
                                   "Prüfliste, sind fehlgeschlagen oder warten noch und zählen nicht mit.",
                                   n),
                    Json{{"n", n}});
}

// Names the words the answer ignored because no document contains them, so the reader can tell
// that the result is wider than the question.
std::string nicht_beruecksichtigt_satz(const Anfrage& a) {
  if (a.nicht_beruecksichtigt.empty()) return "";
  std::string w;
  for (const auto& x : a.nicht_beruecksichtigt) w += (w.empty() ? "" : ", ") + x;
  return "\n" + i18n::formatieren(i18n::gettext("Nicht berücksichtigt, weil in keinem Beleg vorhanden: %(woerter)s."),
                                  Json{{"woerter", w}});
}

// Documents without a recognised amount are part of the count but not of the sum. With 5 documents
// of which 2 lack an amount, the sum covers 3, and this note says so.
std::string ohne_betrag_satz(std::int64_t n) {
  if (n <= 0) return "";
  return "\n" + i18n::formatieren(
                    i18n::ngettext("%(n)s Beleg dazu hat keinen erkannten Betrag. Er zählt mit, sein Betrag ist "
                                   "unbekannt und nicht in der Summe.",
                                   "%(n)s Belege dazu haben keinen erkannten Betrag. Sie zählen mit, ihr Betrag ist "
                                   "unbekannt und nicht in der Summe.",
                                   n),
                    Json{{"n", n}});
}

// Tells the reader that the thing asked for also appears on bank statements. It applies to the
// intents about when, where, last and first, and stays silent once the question names document
// types or a topic.
std::string auszug_hinweis(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter) {
  if (!(a.absicht == "wann" || a.absicht == "wo" || a.absicht == "letzte" || a.absicht == "erste") || a.typen ||
      a.thema)
    return "";
  const auto m = muster(a, woerter);
  // Without a pattern the condition below would have no search term left and would match every
  // bank document.
  if (m.empty()) return "";
  std::vector<Wert> p;
  std::string wo = "d.duplicate_of IS NULL AND e.document_type = 'BANK_DOCUMENT'";
  // Each pattern must match, though not necessarily in the same place. `p` is filled alongside the
  // text, so the parameters keep the order of the placeholders.
  for (const auto& x : m) wo += " AND " + fuenf_orte(p, x);
  // Newest first, undated last, the id breaking ties. The note counts all rows but names three, so
  // this order picks the most recent statements.
  const auto rows = conn.query(std::string("SELECT d.id AS id, d.file_name AS file_name") + FROM + wo +
                                   " ORDER BY e.document_date IS NULL, e.document_date DESC, d.id DESC",
                               p);
  if (rows.empty()) return "";
  return "\n" + i18n::formatieren(
                    i18n::ngettext("Außerdem steht es auf %(n)s Kontoauszug (%(namen)s). Ein Auszug zeigt eine "
                                   "Buchung, nicht den Tag des Kaufs, und zählt hier nicht als Beleg.",
                                   "Außerdem steht es auf %(n)s Kontoauszügen (%(namen)s). Ein Auszug zeigt eine "
                                   "Buchung, nicht den Tag des Kaufs, und zählt hier nicht als Beleg.",
                                   rows.size()),
                    Json{{"n", rows.size()}, {"namen", namen_von(rows, 3)}});
}

// Counts the private documents that fit the question by asking it again with the usage set to
// private. A question that already fixes the usage gets no note.
std::string privat_hinweis(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter) {
  if (a.nutzung) return "";
  // Works on a copy, because the caller's request is still needed unchanged for the rest of the
  // footer.
  Anfrage p = a;
  p.nutzung = "privat";
  std::int64_t n = 0;
  try {
    // The fixed part of the query has no placeholders, so `params` fits as returned. The condition
    // text relies on the aliases `d` and `e`, which the query must keep.
    auto [wo, params] = bedingungen(conn, p, true, woerter);
    // Driven by the private documents (through their index; CROSS JOIN keeps
    // that order), usually few, instead of every document of the period;
    // the condition itself asks the same of each.
    n = conn.scalar("SELECT COUNT(*) FROM documents p CROSS JOIN dok_aktiv d ON d.id = p.id JOIN extractions e ON "
                    "e.document_id = d.id WHERE p.status = 'PROCESSED' AND p.duplicate_of IS NULL AND p.nutzung = "
                    "'privat' AND p.deleted_at IS NULL AND " + wo,
                    params)
            .as_int();
  } catch (const db::DbFehler&) {
    return "";  // the note is left out, the answer stands
  }
  if (n == 0) return "";
  // For finding intents the private documents are among the results, so the note says how many
  // they are. For the others they were left out of the result, and the note says that instead.
  if (fundabsicht(a.absicht))
    return "\n" + i18n::formatieren(i18n::ngettext("Darunter %(n)s privater Beleg.", "Darunter %(n)s private Belege.", n),
                                    Json{{"n", n}});
  return "\n" + i18n::formatieren(i18n::ngettext("%(n)s privater Beleg passt auch, zählt hier aber nicht mit.",
                                                 "%(n)s private Belege passen auch, zählen hier aber nicht mit.", n),
                                  Json{{"n", n}});
}

// Fixes the order of the notes: basis, ignored words, missing amounts, bank statements, private
// documents. The reading of the question closes the footer and is added even when all notes are
// empty.
std::string fusszeile(db::Connection& conn, const Anfrage& a, const Ergebnis& e) {
  return grundlage(e.weitere) + nicht_beruecksichtigt_satz(a) + ohne_betrag_satz(e.ohne_betrag) +
         auszug_hinweis(conn, a, e.woerter) + privat_hinweis(conn, a, e.woerter) + "\n" + a.deutung();
}

// Reply for an empty result, built from sentences in a fixed order: what was sought, where or why
// it may be missing, what to try next, and what lies in the trash.
std::string nichts(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter) {
  std::vector<std::string> s;
  if (a.zeitraum)
    s.push_back(i18n::formatieren(i18n::gettext("Kein Beleg gefunden zu: %(gesucht)s (%(zeitraum)s)."),
                                  Json{{"gesucht", gesucht(a)}, {"zeitraum", a.zeitraum->name}}));
  else
    s.push_back(i18n::formatieren(i18n::gettext("Kein Beleg gefunden zu: %(gesucht)s."), Json{{"gesucht", gesucht(a)}}));
  bool kategoriewort = a.kategorie == "porto" || a.kategorie == "gebuehren";
  for (const auto& w : woerter) kategoriewort = kategoriewort || KATEGORIEWOERTER.count(w);
  for (const auto& p : a.phrasen) kategoriewort = kategoriewort || KATEGORIEWOERTER.count(util::casefold(p));
  s.push_back(kategoriewort ? i18n::gettext("fendrel kennt nur, was auf dem Beleg steht. Trinkgeld, Porto oder Gebühren "
                                            "zählen erst, wenn sie als eigene Position auf dem Beleg stehen.")
                            : i18n::gettext("Gesucht wurde in Lieferant, Kunde, Positionen und Belegtext."));
  s.push_back(a.zeitraum ? i18n::gettext("Ohne Zeitraum fragen, um alle Jahre zu sehen.")
                         : i18n::gettext("Hilft ein anderes Wort, etwa der Laden oder ein Wort von der Position?"));
  // The party is added here because `muster` covers phrases and words alone; a question naming
  // just a supplier can then still find its deleted documents.
  auto m = muster(a, woerter);
  if (a.partei) m.push_back("%" + *a.partei + "%");
  if (!m.empty()) {
    std::vector<Wert> p;
    // Reads `documents` rather than the `dok_aktiv` used for live documents, since deleted ones
    // are wanted. The LEFT JOIN keeps those without an extraction as candidates.
    std::string wo = "d.deleted_at IS NOT NULL";
    for (const auto& x : m) wo += " AND " + fuenf_orte(p, x);
    // Sorted after the read (unary +): walking the ids backwards to spare the
    // sort reads every document, while the index of the deleted ones names
    // the few there are.
    const auto rows = conn.query(
        "SELECT d.id AS id, d.file_name AS file_name FROM documents d LEFT JOIN extractions e ON e.document_id = d.id "
        "WHERE " + wo + " ORDER BY +d.id DESC LIMIT 5",
        p);
    if (!rows.empty())
      s.push_back(i18n::formatieren(i18n::gettext("Im Papierkorb liegt dazu: %(namen)s."),
                                    Json{{"namen", namen_von(rows, 3)}}));
  }
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

// Documents of a category that should name a position, such as a tip on a restaurant bill, but
// have no line item matching the words. Of the request, the period and the phrases take part. The
// parameters in `p` must be added in the order their placeholders appear: category features,
// learned suppliers, period, patterns.
std::vector<db::Zeile> ohne_position(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter) {
  const auto kat = position_kategorie(woerter);
  if (!kat) return {};
  std::vector<Wert> p;
  std::string k;
  if (const auto* c = kategorie(*kat)) k = merkmal_bedingung(conn, *c, p);
  const auto gelernt = kategorie_lieferanten(conn, *kat);
  // Suppliers learned for the category widen the feature condition with OR; the brackets added
  // around `k` below keep the other conditions binding for all of them.
  for (const auto& l : gelernt) {
    k += " OR e.supplier = ?";
    p.emplace_back(l);
  }
  std::string wo = "d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND e.document_type <> 'BANK_DOCUMENT' AND (" + k + ")";
  // Both bounds are inclusive and either may be missing. Once one is set, undated documents drop
  // out, because a comparison with NULL is not true.
  if (a.zeitraum && a.zeitraum->von) {
    wo += " AND e.document_date >= ?";
    p.emplace_back(models::iso_date(*a.zeitraum->von));
  }
  if (a.zeitraum && a.zeitraum->bis) {
    wo += " AND e.document_date <= ?";
    p.emplace_back(models::iso_date(*a.zeitraum->bis));
  }
  // One matching line item is enough to exclude a document; a document with no line items at all
  // stays in. `keine` cannot be empty here, since a category was found from a word and that word
  // yields a pattern.
  std::string keine;
  for (const auto& m : muster(a, woerter)) {
    keine += (keine.empty() ? "" : " OR ") + std::string("li.description LIKE ?");
    p.emplace_back(m);
  }
  wo += " AND NOT EXISTS (SELECT 1 FROM line_items li WHERE li.extraction_id = e.id AND (" + keine + "))";
  return conn.query(
      "SELECT d.id AS id, d.file_name AS file_name, e.document_type AS document_type, e.document_date AS document_date, "
      "e.supplier AS supplier, e.customer AS customer, e.gross_amount_cents AS gross_amount_cents, e.currency AS currency, "
      "e.payment_date AS payment_date, e.payment_due_date AS payment_due_date, e.description AS description" +
          std::string(FROM) + wo + " ORDER BY e.document_date IS NULL, e.document_date DESC, d.id DESC",
      p);
}

// Turns the rows of `ohne_position` into a complete answer. The heading counts all rows and the
// sources list all of them, while the table stops at 12.
models::QaAnswer ohne_position_antwort(const Anfrage& a, const std::vector<db::Zeile>& rows, const std::string& fuss) {
  models::QaAnswer ans;
  std::string woerter;
  for (const auto& w : a.woerter) woerter += (woerter.empty() ? "" : ", ") + w;
  if (rows.empty()) {
    ans.text = i18n::formatieren(i18n::gettext("Keine Belege ohne Angabe zu %(gesucht)s gefunden."),
                                 Json{{"gesucht", woerter}}) +
               fuss;
  } else {
    std::vector<std::vector<std::string>> z;
    for (std::size_t i = 0; i < rows.size() && i < 12; ++i) {
      const auto& r = rows[i];
      const auto l = r["supplier"].as_text();
      const auto w = r["currency"].as_text();
      // The amount is passed on as an optional, so a missing one stays distinct from 0. A missing
      // currency is shown as EUR.
      z.push_back({datum_oder(r["document_date"]), l.empty() ? i18n::gettext("unbekannt") : l,
                   betragstext::fmt_cents(r["gross_amount_cents"].opt_int(), w.empty() ? "EUR" : w), verweis(r)});
    }
    ans.text = i18n::formatieren(i18n::ngettext("%(n)s Beleg ohne erkennbare Angabe zu %(gesucht)s:",
                                                "%(n)s Belege ohne erkennbare Angabe zu %(gesucht)s:", rows.size()),
                                 Json{{"n", rows.size()}, {"gesucht", woerter}}) +
               "\n" +
               tabelle({i18n::gettext("Datum"), i18n::gettext("Lieferant oder Kunde"), i18n::gettext("Betrag"),
                        i18n::gettext("Beleg")},
                       z) +
               fuss;
  }
  for (const auto& r : rows) ans.source_documents.emplace_back(r["id"].as_int(), r["file_name"].as_text());
  ans.weg = "fragen";
  ans.anfrage = a.als_dict();
  return ans;
}

// Sums the matching line items instead of whole documents, so a question about tips does not add
// up entire restaurant bills. Returns nothing when there is no pattern or no line item matches;
// otherwise one sentence per list entry.
std::optional<std::vector<std::string>> positionssumme(db::Connection& conn, const Anfrage& a, const Ergebnis& e) {
  const auto m = muster(a, e.woerter);
  if (m.empty()) return std::nullopt;
  std::vector<Wert> p;
  std::string oder;
  for (const auto& x : m) {
    oder += (oder.empty() ? "" : " OR ") + std::string("li.description LIKE ?");
    p.emplace_back(x);
  }
  // The patterns come first because their placeholders stand before `e.wo` in the query. The
  // brackets around the OR list matter too: without them `e.wo` would bind to the last pattern
  // alone.
  std::vector<Wert> params = p;
  params.insert(params.end(), e.params.begin(), e.params.end());
  const auto rows = conn.query(
      "SELECT li.description, d.id, " + std::string(WAEHRUNG) + ", " + gezaehlt("li.gross_amount_cents") +
          " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id JOIN line_items li ON li.extraction_id = e.id "
          "WHERE (" + oder + ") AND " + e.wo + " ORDER BY d.id, li.position",
      params);
  if (rows.empty()) return std::nullopt;
  Summen s;
  std::set<std::int64_t> belege;
  std::vector<std::string> texte;
  std::int64_t ohne = 0;
  // Rows (document 7, EUR, 200), (7, EUR, 300) and (9, EUR, NULL) leave EUR at 500 from three
  // positions in two documents, with one position lacking an amount. Sums are kept per currency,
  // and a NULL is counted apart rather than added as 0.
  for (const auto& r : rows) {
    belege.insert(r[1].as_int());
    const auto t = r[0].as_text();
    if (std::find(texte.begin(), texte.end(), t) == texte.end()) texte.push_back(t);
    if (r[3].is_null())
      ++ohne;
    else
      s[r[2].as_text()] += r[3].as_int();
  }
  std::vector<std::string> out;
  out.push_back(i18n::formatieren(i18n::gettext("%(gesucht)s (Positionen): %(summe)s aus %(n)s Positionen %(belegen)s."),
                                  Json{{"gesucht", gesucht(a)}, {"summe", geld(s)}, {"n", rows.size()},
                                       {"belegen", in_belegen(static_cast<std::int64_t>(belege.size()))}}));
  std::string t;
  for (const auto& x : texte) t += (t.empty() ? "" : ", ") + x;
  out.push_back(i18n::formatieren(i18n::gettext("Getroffene Positionen: %(text)s"), Json{{"text", util::truncate_cp(t, 120)}}));
  if (e.summen.count("gross"))
    out.push_back(i18n::formatieren(i18n::gettext("Die Belege selbst kosten zusammen %(summe)s; gezählt sind nur die Positionen."),
                                    Json{{"summe", geld(e.summen.at("gross"))}}));
  if (ohne > 0)
    out.push_back(i18n::formatieren(i18n::ngettext("%(n)s Position hat keinen Betrag: unbekannt, nicht 0.",
                                                   "%(n)s Positionen haben keinen Betrag: unbekannt, nicht 0.", ohne),
                                    Json{{"n", ohne}}));
  // Documents that matched the question but had no matching line item: with 5 found and 2
  // contributing positions, 3 remain and are reported as unknown.
  const auto weitere = e.anzahl - static_cast<std::int64_t>(belege.size());
  if (weitere > 0)
    out.push_back(i18n::formatieren(
        i18n::ngettext("%(n)s weiterer Beleg nennt das Wort nur im Text, ohne Position mit Betrag: unbekannt.",
                       "%(n)s weitere Belege nennen das Wort nur im Text, ohne Position mit Betrag: unbekannt.", weitere),
        Json{{"n", weitere}}));
  if (auto kat = position_kategorie(e.woerter)) {
    const auto ohne_pos = ohne_position(conn, a, e.woerter);
    if (!ohne_pos.empty()) {
      std::string namen;
      // Lists at most six ids; the count in the sentence covers all of them.
      for (std::size_t i = 0; i < ohne_pos.size() && i < 6; ++i) namen += (i ? ", #" : "#") + ohne_pos[i]["id"].as_text();
      out.push_back(i18n::formatieren(
          i18n::ngettext("%(n)s %(kategorie)s-Beleg nennt keinen Betrag dazu (%(namen)s): unbekannt, nicht 0.",
                         "%(n)s %(kategorie)s-Belege nennen keinen Betrag dazu (%(namen)s): unbekannt, nicht 0.",
                         ohne_pos.size()),
          Json{{"n", ohne_pos.size()}, {"kategorie", kategorie_anzeige(*kat)}, {"namen", namen}}));
    }
  }
  return out;
}

// Offers up to five short follow-up questions that fit the rows just shown. The order of the calls
// is the priority, since `dazu` ignores duplicates and whatever comes after the fifth.
std::vector<std::string> vorschlaege(const Anfrage& a, const std::vector<db::Zeile>& rows, std::optional<Datum> heute) {
  const auto& sprache = i18n::aktuell();
  if (!(sprache == "de" || sprache == "en" || sprache == "pl") || rows.empty()) return {};
  std::vector<std::string> out;
  auto dazu = [&](std::string s) {
    if (out.size() < 5 && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  std::set<std::string> monate, parteien, typen;
  bool rechnungen = false, offen = false, bezahlt = false;
  for (const auto& r : rows) {
    // The first seven characters of an ISO date are year and month, so "2024-03-15" counts as
    // "2024-03" and two days of one month do not trigger the monthly grouping.
    monate.insert(r["document_date"].as_text().substr(0, 7));
    parteien.insert(partei_von(r));
    const auto t = r["document_type"].as_text();
    typen.insert(t);
    // Payment state is taken from invoices alone. One paid and one unpaid invoice set both flags,
    // so both filters are offered.
    if (t == "INCOMING_INVOICE" || t == "OUTGOING_INVOICE") {
      rechnungen = true;
      (r["payment_date"].as_text().empty() ? offen : bezahlt) = true;
    }
  }
  if (!a.bezahlt && rechnungen) {
    if (offen) dazu(i18n::gettext("nur offene"));
    if (bezahlt) dazu(i18n::gettext("nur bezahlte"));
  }
  if (!a.gruppierung && rows.size() > 1) {
    if (monate.size() > 1) dazu(i18n::gettext("je Monat"));
    if (parteien.size() > 1) dazu(i18n::gettext("je Lieferant"));
  }
  const auto jahr = std::to_string(static_cast<int>((heute ? *heute : zeitangaben::heute_lokal()).year()));
  // With no period, or the current year, the previous year is the useful next step; any other
  // period leads back to this year. In 2025, "2025" suggests the previous year and "2023" suggests
  // this one.
  dazu(!a.zeitraum || a.zeitraum->name == jahr ? i18n::gettext("und voriges Jahr?") : i18n::gettext("und dieses Jahr?"));
  if (rows.size() > 1) {
    if (a.absicht != "liste" && a.absicht != "wann" && a.absicht != "offen") dazu(i18n::gettext("als Liste"));
    if (a.absicht == "liste" || a.absicht == "wann") dazu(i18n::gettext("als Summe"));
  }
  if (!a.typen && typen.count("RECEIPT") && typen.size() > 1) dazu(i18n::gettext("nur Rechnungen"));
  // With one or two rows the largest is plain to see, so the question is offered from three rows
  // on.
  if (a.absicht != "groesste" && rows.size() > 2) dazu(i18n::gettext("und der größte?"));
  if (a.absicht != "wo" && parteien.size() > 1 && (!a.woerter.empty() || !a.phrasen.empty() || a.kategorie))
    dazu(i18n::gettext("und wo gekauft?"));
  return out;
}

}  // namespace fendrel::fragen
