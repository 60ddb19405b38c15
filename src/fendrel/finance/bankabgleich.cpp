/*
 * Pairs bank bookings with receipts and invoices and records a pair only when neither side has
 * another candidate. freie_belege supplies the open documents, paarregel judges each combination,
 * and abgleichen_mit_zweifeln drops ambiguous ones and passes the rest to aufzeichnen. After an
 * import (nach_buchungen) or a new document (nach_beleg), zahlungen::nach_import runs first and
 * this matching takes what is still free. Lifting a pair with loesen leaves an event keyed by the
 * booking's row hash, which aufgehobene_paare reads so that the same pair is not made again. The
 * events also feed the list of new assignments and the bulk undo.
 */
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/abgleichtext.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::bankabgleich {

using db::Wert;
using util::Decimal;
using util::Json;
using zahlungen::Datum;

namespace {

auto log() { return logging_setup::get_logger("bankabgleich"); }

const std::set<std::string> AUSGABEN = {"INCOMING_INVOICE", "RECEIPT", "EXPENSE", "INVOICE_UNRESOLVED"};
// Types judged by the narrow receipt rules in paarregel, unless their number appears in the
// booking text.
const std::set<std::string> BONS = {"RECEIPT", "EXPENSE"};
// Words that say nothing about which customer is meant; kunde_drin removes them from the name
// before comparing.
const std::set<std::string> RECHTSFORMEN = {"bv",  "co",  "kg",  "nv",  "oy",  "sa",  "ug",  "and",
                                            "gbr", "inc", "llc", "ltd", "mbh", "ohg", "plc", "sas",
                                            "spa", "srl", "the", "und", "gmbh", "sarl", "limited"};
// Compared literally with the stored correction notes in von_hand_geaendert. With a different
// wording here, rows carrying this text would count as manual changes and block their documents.
const std::string_view AUTO_PAID_NOTE = "automatisch beim Status „Bezahlt“ gesetzt";

// Guards laufend(), the ids of documents nach_beleg is working on at the moment. The set is shared
// by the whole process, so each access has to hold this lock.
std::mutex laufend_mutex;
std::set<std::int64_t>& laufend() {
  static std::set<std::int64_t> s;
  return s;
}

// cents keeps its sign: paarregel expects a negative amount for an expense and a positive one for
// an outgoing invoice. texte joins the text columns that are searched for number and customer.
struct Buchung {
  std::int64_t id = 0, cents = 0;
  std::string datum, waehrung, texte, zeilen_hash;
};

// faellig stays empty when there is no readable due date; paarregel then assumes 30 days after the
// document date.
struct Beleg {
  std::int64_t id = 0;
  std::string typ, waehrung;
  std::int64_t brutto = 0;
  Datum datum{};
  std::optional<Datum> faellig;
  std::optional<std::string> nummer, kunde;
};


// Compares both sides in the reduced form given by knapp. Numbers under four characters are
// refused because they would turn up by chance in many texts, and an empty reduced form is refused
// because find would report it in every text.
bool nummer_drin(const std::optional<std::string>& nummer, const std::string& texte) {
  if (!nummer || nummer->size() < 4) return false;
  const auto n = abgleichtext::knapp(*nummer);
  return !n.empty() && abgleichtext::knapp(texte).find(n) != std::string::npos;
}

// Every remaining word of the name must occur in the booking text, in any order. A name made up
// only of legal forms and filler words is refused, since all_of over an empty set would be true.
bool kunde_drin(const std::optional<std::string>& kunde, const std::string& texte) {
  if (!kunde) return false;
  auto name = abgleichtext::woerter(*kunde);
  for (const auto& r : RECHTSFORMEN) name.erase(r);
  if (name.empty()) return false;
  const auto t = abgleichtext::woerter(texte);
  return std::all_of(name.begin(), name.end(), [&](const std::string& w) { return t.count(w) > 0; });
}

// Drops the sign, so a payment three days before the document date also reads "3 Tage".
std::string tagetext(std::int64_t n) {
  const auto a = static_cast<unsigned long>(n < 0 ? -n : n);
  return i18n::formatieren(i18n::ngettext("%(n)s Tag", "%(n)s Tage", a), Json{{"n", a}});
}

// Gives nothing when the extraction is absent, has no gross amount or has no readable date, as
// paarregel cannot work without these. An empty currency counts as EUR, just as in buchung_lesen,
// so that the two can be compared.
std::optional<Beleg> beleg_lesen(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one(
      "SELECT document_type, gross_amount_cents, COALESCE(NULLIF(currency, ''), 'EUR'), document_date, "
      "payment_due_date, invoice_number, customer FROM extractions WHERE document_id = ?",
      {id});
  if (!z || (*z)[1].is_null()) return std::nullopt;
  auto datum = zahlungen::iso_tag((*z)[3].opt_text());
  if (!datum) return std::nullopt;
  Beleg b;
  b.id = id;
  b.typ = (*z)[0].as_text();
  b.brutto = (*z)[1].as_int();
  b.waehrung = (*z)[2].as_text();
  b.datum = *datum;
  b.faellig = zahlungen::iso_tag((*z)[4].opt_text());
  b.nummer = (*z)[5].opt_text();
  b.kunde = (*z)[6].opt_text();
  return b;
}

std::optional<Buchung> buchung_lesen(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one(
      "SELECT id, betrag_cents, buchungsdatum, COALESCE(NULLIF(waehrung, ''), 'EUR'), gegenpartei, zweck, referenz, "
      "buchungstext, zeilen_hash FROM buchungen WHERE id = ?",
      {id});
  if (!z) return std::nullopt;
  Buchung b;
  b.id = (*z)[0].as_int();
  b.cents = (*z)[1].as_int();
  b.datum = (*z)[2].as_text();
  b.waehrung = (*z)[3].as_text();
  // Skips empty columns, so the parts are separated by exactly one blank.
  for (int i : {4, 5, 6, 7}) {
    const auto t = (*z)[i].as_text();
    if (t.empty()) continue;
    if (!b.texte.empty()) b.texte += ' ';
    b.texte += t;
  }
  b.zeilen_hash = (*z)[8].as_text();
  return b;
}

// The payable amount after an open discount, in cents.
std::optional<std::int64_t> zahlbetrag(db::Connection& conn, std::int64_t document_id) {
  // A database without the skonto table simply has no discount, and paarregel then finds no match
  // by that route.
  if (!conn.table_exists("skonto")) return std::nullopt;
  auto z = skonto::zahlbetrag(conn, document_id);
  if (!z) return std::nullopt;
  return z->to_cents();
}

// exakt marks the stronger matches: once a document has one, abgleichen_mit_zweifeln discards its
// weaker pairs. grund is the translated reason stored with the assignment.
struct Treffer {
  std::string grund;
  bool exakt = false;
};

// Decides whether one booking can pay one document, returning the reason or nothing. Sign,
// currency and date are checked first, then evidence in the text, then the amount within a time
// window. The order of the later tests matters, because the first that fits sets both the reason
// and the exactness.
std::optional<Treffer> paarregel(db::Connection& conn, const Buchung& b, const Beleg& d) {
  const bool ausgabe = AUSGABEN.count(d.typ) > 0;
  // Money must flow the right way: out for expenses, in for outgoing invoices. Document types
  // outside these two groups never match.
  if ((ausgabe && b.cents >= 0) || (d.typ == "OUTGOING_INVOICE" && b.cents <= 0) ||
      (!ausgabe && d.typ != "OUTGOING_INVOICE"))
    return std::nullopt;
  if (b.waehrung != d.waehrung) return std::nullopt;
  const auto tag = zahlungen::iso_tag(b.datum);
  if (!tag) return std::nullopt;
  const std::int64_t betrag = std::abs(b.cents);
  const std::int64_t tage = zahlungen::tage_zwischen(d.datum, *tag);
  const bool exakt = betrag == d.brutto;
  // One cent of difference is tolerated but not exact: for 11900, a booking of 11899 is gleich
  // while exakt stays false.
  const bool gleich = std::abs(betrag - d.brutto) <= 1;
  const bool referenz = nummer_drin(d.nummer, b.texte);
  // The customer's name counts only together with the exact amount, and is only looked for when
  // the invoice number was not found.
  const bool kunde = d.typ == "OUTGOING_INVOICE" && !referenz && exakt && kunde_drin(d.kunde, b.texte);
  // For an outgoing invoice the amount alone is not enough; the number or the customer has to
  // appear in the statement.
  if (d.typ == "OUTGOING_INVOICE" && !referenz && !kunde) return std::nullopt;
  const Json t{{"tage", tagetext(tage)}};
  auto f = [&](const char* text) { return i18n::formatieren(i18n::gettext(text), t); };
  if (BONS.count(d.typ) && !referenz) {
    if (gleich && tage >= 0 && tage <= 10) return Treffer{f("Betrag gleich, %(tage)s"), exakt};
    // Allows up to 20 percent on top, in whole numbers to avoid rounding: a receipt of 5000
    // accepts 6000 (30000 <= 30000) but not 6001. The match is never exact, so a booking of the
    // right amount wins over it.
    if (betrag > d.brutto && betrag * 5 <= d.brutto * 6 && tage >= 0 && tage <= 3) {
      const auto diff = zahlungen::geldtext(Decimal::from_cents(betrag - d.brutto), d.waehrung);
      return Treffer{i18n::formatieren(i18n::gettext("%(diff)s Trinkgeld/Aufschlag, %(tage)s"),
                                       Json{{"diff", diff}, {"tage", tagetext(tage)}}),
                     false};
    }
    return std::nullopt;
  }
  const Datum faellig = d.faellig.value_or(zahlungen::plus_tage(d.datum, 30));
  // The window runs from five days before the document date to fifteen days after the due date. An
  // invoice of 2024-03-01 without a due date counts as due on 2024-03-31, so bookings from
  // 2024-02-25 to 2024-04-15 fit.
  if (*tag < zahlungen::plus_tage(d.datum, -5) || *tag > zahlungen::plus_tage(faellig, 15)) return std::nullopt;
  if (gleich && referenz) return Treffer{f("Rechnungsnummer im Zweck, %(tage)s"), exakt};
  if (kunde) return Treffer{f("Betrag gleich und Kunde im Auszug, %(tage)s"), true};
  if (gleich) return Treffer{f("Betrag gleich, %(tage)s"), exakt};
  // Tried last, so the discount is only queried when the gross amount does not fit. The discounted
  // amount must match to the cent and then counts as exact.
  if (auto zb = zahlbetrag(conn, d.id); zb && *zb == betrag)
    return Treffer{f("Betrag nach Skonto, %(tage)s"), true};
  return std::nullopt;
}

// Looks for a correction of payment method or date whose note is neither of the two automatic
// ones. The separate NULL test is needed because a comparison with NULL is not true in SQL, which
// would hide manual changes without a note.
bool von_hand_geaendert(db::Connection& conn, std::int64_t document_id) {
  return !conn
              .scalar("SELECT 1 FROM corrections WHERE document_id = ? AND scope = 'extraction' AND field_name IN "
                      "('zahlungsart', 'payment_date') AND (note IS NULL OR (note <> ? AND note <> ?)) LIMIT 1",
                      {document_id, std::string(AUTO_RICHTUNG_NOTE), std::string(AUTO_PAID_NOTE)})
              .is_null();
}

// Months handed over to the accountant; an older schema counts as none.
std::set<std::string> uebergebene_monate(db::Connection& conn) {
  std::set<std::string> monate;
  try {
    for (const auto& z : conn.query("SELECT DISTINCT month FROM email_log WHERE COALESCE(month, '') <> ''"))
      monate.insert(z[0].as_text());
  } catch (const std::exception& e) {
    log()->debug("Übergebene Monate nicht lesbar: {}", e.what());
  }
  return monate;
}

// A month is closed when it was handed over or when the cash book closed it. The set is passed in
// so that loops read the log only once; an empty month counts as open.
bool geschlossen(db::Connection& conn, const std::set<std::string>& uebergeben, const std::string& monat) {
  if (monat.empty()) return false;
  if (uebergeben.count(monat)) return true;
  try {
    return conn.table_exists("kasse_abschluss") && kasse::abgeschlossen(conn, monat);
  } catch (const std::invalid_argument&) {
    return false;  // no month at all
  }
}

// "2024-03-05" gives "2024-03"; a missing or shorter date gives an empty string, which geschlossen
// treats as open.
std::string monat_von(const std::optional<std::string>& datum) {
  return datum && datum->size() >= 7 ? datum->substr(0, 7) : std::string();
}

// Writes the payment first, then settles the direction, runs the follow-up effects and finally
// stores the event. An exception from zuordnen goes to the caller, which logs it and moves on; one
// from the later steps is logged here and gives nothing, so the pair is absent from the result.
std::optional<Zuordnung> aufzeichnen(db::Connection& conn, const config::Settings* settings,
                                     const zahlungen::Folgen& folgen, const Buchung& b, std::int64_t document_id,
                                     const std::string& grund) {
  // Stands in when the caller has no settings; the direction and follow-up callbacks are skipped
  // in that case.
  static const config::Settings standard;
  const config::Settings& s = settings ? *settings : standard;
  Zuordnung z{b.id, document_id, grund, false};
  zahlungen::zuordnen(conn, s, folgen, b.id, document_id, Decimal::from_cents(std::abs(b.cents)),
                      {"auto", grund, false, true});
  try {
    std::optional<std::string> neu;
    if (settings && folgen.richtung_klaeren) neu = folgen.richtung_klaeren(conn, s, document_id);
    if (neu) {
      z.richtung_gesetzt = true;
      z.grund += ", " + (*neu == "OUTGOING_INVOICE" ? i18n::gettext("Richtung: Ausgang gesetzt")
                                                    : i18n::gettext("Richtung: Eingang gesetzt"));
      // the payment came before the direction: only now is there an item to mirror
      zahlungen::bezahltstatus_angleichen(conn, s, folgen, document_id, std::nullopt, b.datum.substr(0, 10));
    } else if (settings && folgen.nachwirkungen) {
      folgen.nachwirkungen(conn, s, document_id);
    }
    zahlungen::Ereignis e;
    e.art = AUTO_ZUGEORDNET;
    // The key names booking and document, so the event belongs to this one pair. Its text is
    // z.grund, which by now includes a direction that was set, unlike the reason passed to
    // zuordnen.
    e.schluessel = std::string(AUTO_ZUGEORDNET) + ":" + std::to_string(b.id) + ":" + std::to_string(document_id);
    e.text = z.grund;
    e.document_id = document_id;
    e.buchung_id = b.id;
    e.betrag = Decimal::from_cents(std::abs(b.cents));
    zahlungen::ereignis(conn, e);
  } catch (const std::exception& ex) {
    log()->warn("Abgleich Buchung {} Beleg {} übersprungen: {}", b.id, document_id, ex.what());
    return std::nullopt;
  }
  return z;
}

}  // namespace

// Lists, in ascending order, the documents that may be matched automatically: positive amount,
// dated, no marker, no duplicate, and not yet tied to a booking, a payment share or a statement.
// Closed months and manually corrected documents are then left out, so that automatic matching
// does not touch them.
std::vector<std::int64_t> freie_belege(db::Connection& conn) {
  std::vector<std::int64_t> ids;
  const auto uebergeben = uebergebene_monate(conn);
  for (const auto& z : conn.query(
           "SELECT d.id, e.document_type, e.document_date FROM dok_aktiv d JOIN extractions e ON e.document_id = "
           "d.id WHERE e.gross_amount_cents > 0 "
           "AND e.document_date IS NOT NULL AND e.status_marker IS NULL AND d.duplicate_of IS NULL "
           "AND COALESCE(d.source, '') <> 'rechnung' AND e.document_type IN ('INCOMING_INVOICE', 'RECEIPT', "
           "'EXPENSE', 'INVOICE_UNRESOLVED', 'OUTGOING_INVOICE') AND NOT EXISTS (SELECT 1 FROM buchungen b WHERE "
           "b.document_id = d.id) AND NOT EXISTS (SELECT 1 FROM zahlungsanteile a WHERE a.document_id = d.id) AND "
           "NOT EXISTS (SELECT 1 FROM auszuege s WHERE s.document_id = d.id) ORDER BY d.id")) {
    const auto id = z[0].as_int();
    if (db::bekannt_ohne_finanzwirkung(conn, z[1].as_text())) continue;
    if (geschlossen(conn, uebergeben, monat_von(z[2].opt_text()))) continue;
    if (von_hand_geaendert(conn, id)) continue;
    ids.push_back(id);
  }
  return ids;
}

// Collects pairs that must not be matched again, as row hash plus document id. With the hash
// instead of the booking id, a lifted pair is still recognised when the same row appears under a
// new id.
zahlungen::Paare aufgehobene_paare(db::Connection& conn) {
  zahlungen::Paare paare;
  for (const auto& z : conn.query("SELECT schluessel FROM ereignisse WHERE art = ?", {std::string(AUFGEHOBEN)})) {
    const auto k = z[0].as_text();
    // Reads the key from its end, so colons in the leading part do no harm: "x:ab12:7" gives the
    // hash "ab12" and document 7. Keys that do not fit this form are skipped.
    const auto letzter = k.rfind(':');
    if (letzter == std::string::npos || letzter == 0) continue;
    const auto vorletzter = k.rfind(':', letzter - 1);
    if (vorletzter == std::string::npos) continue;
    try {
      paare.insert({k.substr(vorletzter + 1, letzter - vorletzter - 1), std::stoll(k.substr(letzter + 1))});
    } catch (const std::exception&) {
    }
  }
  for (const auto& z : conn.query("SELECT b.zeilen_hash, v.document_id FROM ereignisse v JOIN buchungen b ON b.id = "
                                  "v.buchung_id WHERE v.art = 'geloest' AND v.document_id IS NOT NULL"))
    paare.insert({z[0].as_text(), z[1].as_int()});
  return paare;
}

// Builds all possible pairs first and writes only afterwards, so the outcome does not depend on
// the order of the bookings. Returns the recorded assignments and the number of ambiguous cases.
// ids limits the bookings, not the documents; without it, all free bookings are examined.
std::pair<std::vector<Zuordnung>, int> abgleichen_mit_zweifeln(db::Connection& conn, const config::Settings* settings,
                                                               const zahlungen::Folgen& folgen,
                                                               const std::optional<std::vector<std::int64_t>>& ids,
                                                               const std::optional<zahlungen::Paare>& aufgehoben) {
  std::vector<Beleg> belege;
  for (auto id : freie_belege(conn))
    if (auto b = beleg_lesen(conn, id)) belege.push_back(std::move(*b));
  if (belege.empty()) return {{}, 0};
  std::vector<std::int64_t> kandidaten;
  if (ids) {
    kandidaten = *ids;
  } else {
    for (const auto& z : conn.query("SELECT b.id FROM buchungen b WHERE b.document_id IS NULL AND NOT EXISTS (SELECT "
                                    "1 FROM zahlungsanteile a WHERE a.buchung_id = b.id)"))
      kandidaten.push_back(z[0].as_int());
  }
  // A booking id given twice would otherwise produce two pairs for the same document and make it
  // look ambiguous.
  std::sort(kandidaten.begin(), kandidaten.end());
  kandidaten.erase(std::unique(kandidaten.begin(), kandidaten.end()), kandidaten.end());
  std::vector<Buchung> buchungen;
  for (auto id : kandidaten) {
    // Checked again for each id, since a list from the caller can hold bookings that are already
    // assigned, split into shares, classified or reimbursements.
    auto z = conn.query_one("SELECT document_id, betrag_cents FROM buchungen WHERE id = ?", {id});
    if (!z || !(*z)[0].is_null() || (*z)[1].as_int() == 0) continue;
    if (!conn.scalar("SELECT 1 FROM zahlungsanteile WHERE buchung_id = ? LIMIT 1", {id}).is_null()) continue;
    if (db::buchung_ist_erstattung(conn, id) || db::buchung_eingeordnet(conn, id)) continue;
    if (auto b = buchung_lesen(conn, id)) buchungen.push_back(std::move(*b));
  }
  if (buchungen.empty()) return {{}, 0};
  const auto aus = aufgehoben ? *aufgehoben : aufgehobene_paare(conn);
  struct Paar {
    std::size_t b, d;
    Treffer t;
  };
  std::vector<Paar> paare;
  for (std::size_t i = 0; i < buchungen.size(); ++i)
    for (std::size_t j = 0; j < belege.size(); ++j) {
      if (aus.count({buchungen[i].zeilen_hash, belege[j].id})) continue;
      if (auto t = paarregel(conn, buchungen[i], belege[j])) paare.push_back({i, j, std::move(*t)});
    }
  std::set<std::size_t> exakte;
  for (const auto& p : paare)
    if (p.t.exakt) exakte.insert(p.d);
  // Done before counting, so a weak match cannot make an exact one ambiguous: for a receipt of
  // 5000 with bookings of 5000 and 5500, only the first pair remains.
  std::erase_if(paare, [&](const Paar& p) { return !p.t.exakt && exakte.count(p.d); });
  std::map<std::size_t, int> je_buchung, je_beleg;
  for (const auto& p : paare) {
    ++je_buchung[p.b];
    ++je_beleg[p.d];
  }
  std::vector<Zuordnung> ergebnis;
  std::set<std::string> zweifel;
  for (std::size_t i = 0; i < buchungen.size(); ++i) {
    if (!je_buchung.count(i)) continue;
    if (je_buchung[i] >= 2) {
      // The prefixes keep booking and document positions apart in one set. Two bookings of 2000
      // that both fit one receipt of 2000 insert the same "d" entry twice and count as one
      // doubtful case.
      zweifel.insert("b" + std::to_string(i));
      continue;
    }
    // The search must succeed, as the count for this booking is exactly one here.
    const auto& p = *std::find_if(paare.begin(), paare.end(), [&](const Paar& x) { return x.b == i; });
    if (je_beleg[p.d] >= 2) {
      zweifel.insert("d" + std::to_string(p.d));
      continue;
    }
    // A failure affects this pair only; the remaining bookings are still processed.
    try {
      if (auto z = aufzeichnen(conn, settings, folgen, buchungen[i], belege[p.d].id, p.t.grund)) ergebnis.push_back(*z);
    } catch (const std::exception& e) {
      log()->warn("Abgleich Buchung {} Beleg {} übersprungen: {}", buchungen[i].id, belege[p.d].id, e.what());
    }
  }
  if (!ergebnis.empty() && settings) {
    try {
      aktivitaet::eintragen(aktivitaet::logs_ordner(settings->data_dir), "abgleich",
                            Json{{"zugeordnet", ergebnis.size()}, {"mehrdeutig", zweifel.size()}});
    } catch (const std::exception& e) {
      log()->debug("Aktivität nicht eingetragen: {}", e.what());
    }
  }
  return {ergebnis, static_cast<int>(zweifel.size())};
}

std::vector<Zuordnung> abgleichen(db::Connection& conn, const config::Settings* settings,
                                  const zahlungen::Folgen& folgen, const std::optional<std::vector<std::int64_t>>& ids,
                                  const std::optional<zahlungen::Paare>& aufgehoben) {
  return abgleichen_mit_zweifeln(conn, settings, folgen, ids, aufgehoben).first;
}

// Looks for bookings for a document that has just been read or changed. The id list is handed to
// abgleichen, which compares it with all free documents, so the result can include assignments to
// other documents. Without settings nothing happens.
std::vector<Zuordnung> nach_beleg(db::Connection& conn, const config::Settings* settings,
                                  const zahlungen::Folgen& folgen, std::int64_t document_id) {
  if (!settings) return {};
  {
    // Stops a nested or parallel call for a document already in progress before it queries
    // anything.
    std::lock_guard lk(laufend_mutex);
    if (laufend().count(document_id)) return {};
  }
  auto ex = conn.query_one("SELECT document_type, gross_amount_cents FROM extractions WHERE document_id = ?",
                           {document_id});
  if (!ex || (*ex)[1].is_null() || (*ex)[1].as_int() <= 0) return {};
  const auto typ = (*ex)[0].as_text();
  const bool ausgabe = AUSGABEN.count(typ) > 0;
  if (!ausgabe && typ != "OUTGOING_INVOICE") return {};
  if (!conn.scalar("SELECT 1 FROM zahlungsanteile WHERE document_id = ? LIMIT 1", {document_id}).is_null()) return {};
  const std::int64_t brutto = (*ex)[1].as_int();
  std::vector<std::int64_t> ids;
  const auto paare = aufgehobene_paare(conn);
  // A rough preselection by sign and size, wide enough for the 20 percent surcharge and the
  // one-cent tolerance: a gross amount of 11900 admits 2380 to 14281. The finer rules follow in
  // the matching itself.
  for (const auto& z : conn.query(
           std::string("SELECT b.id, b.zeilen_hash FROM buchungen b WHERE b.document_id IS NULL AND ") +
               (ausgabe ? "b.betrag_cents < 0" : "b.betrag_cents > 0") +
               " AND abs(b.betrag_cents) BETWEEN ? AND ? AND NOT EXISTS (SELECT 1 FROM zahlungsanteile a WHERE "
               "a.buchung_id = b.id) AND NOT EXISTS (SELECT 1 FROM buchung_einordnung e WHERE e.buchung_id = b.id) "
               "ORDER BY b.id",
           {brutto / 5, brutto * 6 / 5 + 1}))
    if (!paare.count({z[1].as_text(), document_id})) ids.push_back(z[0].as_int());
  if (ids.empty()) return {};
  {
    std::lock_guard lk(laufend_mutex);
    // Tests and inserts under one lock, because another call may have entered the document since
    // the first look.
    if (!laufend().insert(document_id).second) return {};
  }
  struct Raus {
    // Takes the id out again on every way out, exceptions included. It is created only after a
    // successful insert, so a refused call cannot remove another call's entry.
    std::int64_t id;
    ~Raus() {
      std::lock_guard lk(laufend_mutex);
      laufend().erase(id);
    }
  } raus{document_id};
  // An error here is only logged; abgleichen still runs and checks afresh which of the bookings
  // are free.
  try {
    zahlungen::nach_import(conn, *settings, folgen, ids, paare);
  } catch (const std::exception& e) {
    log()->warn("Rechnungsabgleich nach Beleg {} übersprungen: {}", document_id, e.what());
  }
  return abgleichen(conn, settings, folgen, ids, paare);
}

// Lifts one assignment and remembers it, so that it is not made again. Returns false without
// changing anything when booking and document do not belong together.
bool loesen(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen,
            std::int64_t buchung_id, std::int64_t document_id) {
  // Must be read before the link is removed, as the query finds the hash only while booking and
  // document are still connected.
  auto hash = conn.scalar(
                      "SELECT zeilen_hash FROM buchungen b WHERE id = ?1 AND (document_id = ?2 OR EXISTS (SELECT 1 "
                      "FROM zahlungsanteile a WHERE a.buchung_id = ?1 AND a.document_id = ?2))",
                      {buchung_id, document_id})
                  .opt_text();
  if (!hash) return false;
  zahlungen::loesen(conn, settings, folgen, buchung_id, document_id);
  if (folgen.richtung_zuruecknehmen) {
    try {
      folgen.richtung_zuruecknehmen(conn, settings, document_id);
    } catch (const std::exception& e) {
      log()->warn("Richtung nach Aufheben id={} nicht zurückgenommen: {}", document_id, e.what());
    }
  }
  // Both writes stand or fall together: the assignment event leaves the list of new ones and the
  // lifted pair is stored. The new event is already marked as seen, and OR IGNORE lets a pair that
  // was lifted before keep its existing row.
  db::in_transaktion(conn, [&] {
    const auto jetzt = util::lokale_zeit("%Y-%m-%d %H:%M:%S");
    conn.execute("UPDATE ereignisse SET gesehen = ? WHERE art = ? AND buchung_id = ? AND document_id = ? AND gesehen "
                 "IS NULL",
                 {jetzt, std::string(AUTO_ZUGEORDNET), buchung_id, document_id});
    conn.execute("INSERT OR IGNORE INTO ereignisse (schluessel, art, document_id, buchung_id, text, gesehen) VALUES "
                 "(?, ?, ?, ?, ?, ?)",
                 {std::string(AUFGEHOBEN) + ":" + *hash + ":" + std::to_string(document_id), std::string(AUFGEHOBEN),
                  document_id, buchung_id, i18n::gettext("Zuordnung aufgehoben"), jetzt});
  });
  if (folgen.nachwirkungen) {
    try {
      folgen.nachwirkungen(conn, settings, document_id);
    } catch (const std::exception& e) {
      log()->warn("Nachwirkungen nach Aufheben id={} übersprungen: {}", document_id, e.what());
    }
  }
  return true;
}

// For a single question; it reads the handed-over months on each call, so loops should load them
// once and use geschlossen.
bool monat_geschlossen(db::Connection& conn, const std::string& monat) {
  return geschlossen(conn, uebergebene_monate(conn), monat);
}

// Brings documents up to date after bookings were removed. The direction is taken back only when
// no automatically assigned booking is left, while the follow-up effects run in either case. An
// error stops the work on that document only.
void nach_entfernen(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen,
                    const std::vector<std::int64_t>& dokumente) {
  for (const auto id : dokumente) {
    try {
      const bool noch_auto =
          !conn.scalar("SELECT 1 FROM buchungen WHERE document_id = ? AND zuordnung = 'auto' LIMIT 1", {id}).is_null();
      if (!noch_auto && folgen.richtung_zuruecknehmen) folgen.richtung_zuruecknehmen(conn, settings, id);
      if (folgen.nachwirkungen) folgen.nachwirkungen(conn, settings, id);
    } catch (const std::exception& e) {
      log()->warn("Nach Entfernen id={} nicht nachgezogen: {}", id, e.what());
    }
  }
}

// Works out what alle_aufheben would lift, without changing anything. Only unseen assignments are
// considered, and the first obstacle found becomes the reason given for skipping.
Json aufheben_vorschau(db::Connection& conn) {
  const auto uebergeben = uebergebene_monate(conn);
  Json uebersprungen = Json::array();
  Json paare = Json::array();
  std::int64_t richtungen = 0;
  const bool mit_korrekturen = conn.table_exists("richtungskorrekturen");
  for (const auto& r : neu_zugeordnet(conn)) {
    const auto b = r["buchung_id"].get<std::int64_t>();
    const auto d = r["document_id"].get<std::int64_t>();
    std::string_view grund;
    if (conn.scalar("SELECT 1 FROM buchungen WHERE id = ? AND document_id = ? AND zuordnung = 'auto'", {b, d})
            .is_null())
      grund = i18n::vormerken("inzwischen von Hand zugeordnet");
    else if (!conn.scalar("SELECT 1 FROM zahlungsanteile WHERE (buchung_id = ?1 OR document_id = ?2) AND NOT "
                          "(buchung_id = ?1 AND document_id = ?2 AND zuordnung = 'auto') LIMIT 1",
                          {b, d})
                  .is_null())
      grund = i18n::vormerken("Zahlungsanteile von Hand geändert");
    else if (von_hand_geaendert(conn, d))
      grund = i18n::vormerken("Beleg inzwischen von Hand geändert");
    else if (geschlossen(conn, uebergeben,
                         monat_von(conn.scalar("SELECT document_date FROM extractions WHERE document_id = ?", {d})
                                       .opt_text())))
      grund = i18n::vormerken("Zeitraum abgeschlossen");
    if (!grund.empty()) {
      uebersprungen.push_back(Json{{"document_id", d}, {"datei", r["datei"]}, {"grund", i18n::gettext(grund)}});
      continue;
    }
    paare.push_back(Json::array({b, d}));
    // Counts the documents whose direction was set by the matching and has not been taken back.
    // Without the table the count stays zero.
    if (mit_korrekturen &&
        !conn.scalar("SELECT 1 FROM richtungskorrekturen WHERE document_id = ? AND anlass = ? AND zurueckgenommen IS "
                     "NULL LIMIT 1",
                     {d, std::string(RICHTUNG_ANLASS)})
             .is_null())
      ++richtungen;
  }
  return Json{{"anzahl", paare.size()}, {"richtungen", richtungen}, {"uebersprungen", uebersprungen}, {"paare", paare}};
}

// Takes a fresh preview, so changes made since an earlier one are respected. Each pair is lifted
// on its own; a failure joins the skipped list with its error text and the rest continues.
Json alle_aufheben(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen) {
  auto vorschau = aufheben_vorschau(conn);
  Json uebersprungen = vorschau["uebersprungen"];
  std::int64_t aufgehoben = 0;
  for (const auto& paar : vorschau["paare"]) {
    const auto b = paar[0].get<std::int64_t>();
    const auto d = paar[1].get<std::int64_t>();
    try {
      // The qualifier is needed: the Folgen argument also brings zahlungen::loesen into the
      // lookup, which takes the same arguments but does not store the lifted pair.
      if (bankabgleich::loesen(conn, settings, folgen, b, d)) ++aufgehoben;
    } catch (const std::exception& e) {
      log()->warn("Aufheben Buchung {} Beleg {} gescheitert: {}", b, d, e.what());
      uebersprungen.push_back(Json{{"document_id", d}, {"datei", ""}, {"grund", e.what()}});
    }
  }
  return Json{{"aufgehoben", aufgehoben}, {"uebersprungen", uebersprungen}};
}

// Lists unseen automatic assignments that still hold: the join requires the booking to point to
// the same document as the event, so replaced links drop out. A document without an extraction
// stays in the list, with null in those fields.
std::vector<Json> neu_zugeordnet(db::Connection& conn) {
  std::vector<Json> r;
  for (const auto& z : conn.query(
           "SELECT v.id, v.document_id, v.buchung_id, v.text, b.buchungsdatum, b.gegenpartei, b.betrag_cents, "
           "COALESCE(NULLIF(b.waehrung, ''), 'EUR'), d.file_name, e.document_type, e.supplier, e.customer FROM "
           "ereignisse v JOIN buchungen b ON b.id = v.buchung_id AND b.document_id = v.document_id JOIN documents d "
           "ON d.id = v.document_id LEFT JOIN extractions e ON e.document_id = v.document_id WHERE v.art = ? AND "
           "v.gesehen IS NULL ORDER BY b.buchungsdatum, v.id",
           {std::string(AUTO_ZUGEORDNET)})) {
    auto t = [](const Wert& w) { return w.is_null() ? Json(nullptr) : Json(w.as_text()); };
    r.push_back(Json{{"id", z[0].as_int()},          {"document_id", z[1].as_int()}, {"buchung_id", z[2].as_int()},
                     {"text", z[3].as_text()},       {"datum", z[4].as_text()},      {"gegenpartei", t(z[5])},
                     {"betrag_cents", z[6].as_int()}, {"waehrung", z[7].as_text()},   {"datei", z[8].as_text()},
                     {"document_type", t(z[9])},     {"supplier", t(z[10])},         {"customer", t(z[11])}});
  }
  return r;
}

// Marks all new assignments as seen and returns how many there were. They then disappear from
// neu_zugeordnet and so can no longer be lifted in bulk, only one by one.
int ausblenden(db::Connection& conn) {
  return db::in_transaktion(conn, [&] {
    conn.execute("UPDATE ereignisse SET gesehen = ? WHERE art = ? AND gesehen IS NULL",
                 {util::lokale_zeit("%Y-%m-%d %H:%M:%S"), std::string(AUTO_ZUGEORDNET)});
    return conn.changes();
  });
}

// Runs both matchings for freshly imported bookings. The result starts with the default counters,
// so the caller gets a usable object even for an empty list or after an error, and a failure in
// the first step does not prevent the second.
Json nach_buchungen(db::Connection& conn, const config::Settings& settings, const zahlungen::Folgen& folgen,
                    const std::vector<std::int64_t>& ids) {
  Json r = zahlungen::ImportZahlen{}.als_json();
  if (ids.empty()) return r;
  try {
    r = zahlungen::nach_import(conn, settings, folgen, ids, aufgehobene_paare(conn)).als_json();
  } catch (const std::exception& e) {
    log()->warn("Zahlungsabgleich nach Import übersprungen: {}", e.what());
  }
  try {
    // Comes second, so bookings assigned by the payment matching are no longer candidates. Both
    // counters below are set only when this step succeeds.
    auto [treffer, zweifel] = abgleichen_mit_zweifeln(conn, &settings, folgen, ids);
    r["belege"] = treffer.size();
    r["mehrdeutig"] = zweifel;
  } catch (const std::exception& e) {
    log()->warn("Belegabgleich nach Import übersprungen: {}", e.what());
  }
  return r;
}

}  // namespace fendrel::bankabgleich
