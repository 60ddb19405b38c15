// The month's items and bank lines with their status.
#include "fendrel/handover/monatspaket.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/core/typlabels.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/zahlungsart.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::monatspaket {

namespace fs = std::filesystem;
using i18n::formatieren;
using i18n::gettext;
using util::Json;

// Pairs each status that bewegungen sets with its label. vormerken only marks the text for the
// message catalogue, so whoever shows a label still has to translate it. A new status in
// bewegungen needs an entry here.
const std::vector<std::pair<std::string, std::string>>& STATUS_LABELS() {
  static const std::vector<std::pair<std::string, std::string>> s = {
      {"belegt", std::string(i18n::vormerken("belegt"))},
      {"vorperiode", std::string(i18n::vormerken("Vorperiode"))},
      {"folgeperiode", std::string(i18n::vormerken("Folgeperiode"))},
      {"gebuehr", std::string(i18n::vormerken("Gebühr"))},
      {"behoerde", std::string(i18n::vormerken("Behörde"))},
      {"umbuchung", std::string(i18n::vormerken("Umbuchung"))},
      {"beleg_fehlt", std::string(i18n::vormerken("Beleg fehlt"))},
      {"unklar", std::string(i18n::vormerken("unklar"))},
      {"privatkonto", std::string(i18n::vormerken("Privatkonto"))},
      {"privat", std::string(i18n::vormerken("privat"))},
      {"erstattung", std::string(i18n::vormerken("Erstattung"))}};
  return s;
}

// Accepts exactly seven characters with a month from 01 to 12: "2026-3" and "2026-13" fail. The
// substr and stoi calls in naechster_monat rely on this check, and build_export uses it before the
// month enters a file name.
bool ist_monat(const std::string& m) {
  if (m.size() != 7 || m[4] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6})
    if (m[i] < '0' || m[i] > '9') return false;
  const int monat = (m[5] - '0') * 10 + (m[6] - '0');
  return monat >= 1 && monat <= 12;
}

// The part of a reimbursement line that no reimbursed document covers: a line of -12000 cents with
// 10000 reimbursed leaves 2000. More shares than the line holds give 0, not a negative rest.
std::int64_t Bewegung::erstattungsrest() const {
  if (status != "erstattung") return 0;
  const std::int64_t b = betrag < 0 ? -betrag : betrag;
  return std::max<std::int64_t>(0, b - erstattung);
}

// An unset amount gives an empty text, an empty currency counts as EUR. German goes through the
// reports' formatter, every other language gets the form "1,234.56 EUR".
std::string betrag(std::optional<std::int64_t> cents, const std::string& waehrung) {
  if (!cents) return "";
  const std::string code = waehrung.empty() ? "EUR" : waehrung;
  if (i18n::aktuell() == "de") return reports::fmt_cents(cents, code);
  const std::int64_t v = *cents;
  // Negating in unsigned arithmetic stays defined even for the smallest 64-bit value, whose
  // positive counterpart does not fit the signed type.
  const unsigned long long a = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string ganz = std::to_string(a / 100);
  // Works from the right so that earlier insertions do not shift later positions: "1234567"
  // becomes "1234,567" at position 4 and "1,234,567" at position 1. The counter is signed because
  // it may drop below zero.
  for (int i = static_cast<int>(ganz.size()) - 3; i > 0; i -= 3) ganz.insert(static_cast<std::size_t>(i), ",");
  char rest[8];
  std::snprintf(rest, sizeof rest, "%02llu", a % 100);
  return std::string(v < 0 ? "-" : "") + ganz + "." + rest + " " + code;
}

std::string tag(const std::string& datum) {
  return datumstext::punktdatum(datum);
}

// The name in the package: the stored name when it follows the grammar of
// filed names, else one built from the document's values, else the date
// with the id.
std::string paketname(std::int64_t id, const std::string& datei, const std::string& datum, const std::string& typ,
                      const std::string& partei, const std::string& nummer, const std::optional<std::int64_t>& brutto,
                      const std::string& waehrung) {
  const std::string start = datei.empty() ? "beleg_" + std::to_string(id) : datei;
  std::string endung = belegname::endung_von(start);
  if (endung.empty()) endung = "pdf";
  if (belegname::ist_gueltig(start)) return start;
  // An exception while building the name is not passed on; the document then gets the last form,
  // with date and id.
  try {
    belegname::Angaben a;
    a.datum = datum.empty() ? std::nullopt : models::parse_iso_date(datum);
    a.aussteller = belegname::slug(partei);
    a.endung = endung;
    // Only an outgoing invoice counts as outgoing; every other type, unknown ones included, is
    // filed as incoming.
    a.richtung = typ == "OUTGOING_INVOICE" ? "outgoing" : "incoming";
    if (!nummer.empty()) a.nummer = nummer;
    if (brutto) a.betrag = util::Decimal::from_cents(*brutto).to_string();
    a.waehrung = waehrung.empty() ? "EUR" : waehrung;
    // Date and issuer are the least a built name needs; number and amount may be absent.
    if (a.datum && !a.aussteller.empty()) return belegname::baue(a);
  } catch (const std::exception&) {
  }
  // For example "2026-03-05_Beleg-42.pdf". The id makes it traceable to the document even when
  // nothing else is known.
  return datum + "_Beleg-" + std::to_string(id) + "." + endung;
}

// A name already taken gets the document's id before its extension: "rechnung.pdf" of document 42
// becomes "rechnung_#42.pdf". The set is updated here, so callers must pass the same set for all
// names that share a folder.
std::string eindeutig(std::string name, std::int64_t id, std::set<std::string>& vergeben) {
  if (vergeben.count(name)) {
    const auto punkt = name.rfind('.');
    const std::string zusatz = "_#" + std::to_string(id);
    name = punkt == std::string::npos ? name + zusatz : name.substr(0, punkt) + zusatz + name.substr(punkt);
  }
  vergeben.insert(name);
  return name;
}

namespace {

// The payment method of the first bank line that pays the document, linked
// whole or by a share: a card or direct debit where the line's text says so,
// a transfer otherwise; nothing without such a line.
std::optional<std::string> bank_zahlungsart(db::Connection& conn, std::int64_t document_id) {
  // The id is bound twice, once for the direct link and once for the shares. Shares of zero or
  // less do not count as payment, and the earliest line by date and then id decides.
  const auto z = conn.query_one(
      "SELECT COALESCE(b.gegenpartei, '') || ' ' || COALESCE(b.zweck, '') || ' ' || COALESCE(b.buchungstext, '') "
      "FROM buchungen b WHERE b.document_id = ? OR b.id IN (SELECT a.buchung_id FROM zahlungsanteile a WHERE "
      "a.document_id = ? AND a.betrag_cents > 0) ORDER BY b.buchungsdatum, b.id LIMIT 1",
      {document_id, document_id});
  // No paying line means no statement about the method, so the caller keeps what the document
  // itself says.
  if (!z) return std::nullopt;
  const auto art = zahlungsart::erkenne((*z)[0].as_text());
  if (art == zahlungsart::KARTE || art == zahlungsart::LASTSCHRIFT) return art;
  return std::string(zahlungsart::UEBERWEISUNG);
}

// A type without a label is shown by its identifier.
std::string typ_label(const std::string& typ) {
  if (auto l = typlabels::type_label(typ)) return std::string(*l);
  return typ;
}

// The same type rule as in the document export, for a query that names its extractions table "e".
// It appends its values to werte, so its place in the SQL must match the order in which values are
// added.
std::string typ_bedingung(db::Connection& conn, std::vector<db::Wert>& werte) {
  std::string in;
  for (const auto& k : belegexport::eigene_ohne_finanzwirkung(conn)) {
    in += in.empty() ? "?" : ", ?";
    werte.emplace_back(k);
  }
  return "(COALESCE(e.document_type, '') = '' OR e.document_type NOT IN (" + in + "))";
}

// Expects a month that ist_monat has accepted. "2026-12" gives "2027-01", "2026-03" gives
// "2026-04".
std::string naechster_monat(const std::string& monat) {
  int j = std::stoi(monat.substr(0, 4)), m = std::stoi(monat.substr(5, 2)) + 1;
  if (m == 13) {
    m = 1;
    ++j;
  }
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d", j, m);
  return b;
}

}  // namespace

// Collects the month's documents in one query and then settles file, party, folder, name and open
// state for each row. The order inside the loop matters, since the name depends on the folder and
// later steps override earlier ones. A month in a wrong format throws before the database is
// touched.
Sammlung sammle(db::Connection& conn, const config::Settings& settings, const std::string& monat,
                const geschaeft::Auswahl& wahl) {
  if (!ist_monat(monat)) throw PaketFehler("Kein Monat im Format JJJJ-MM: '" + monat + "'");
  Sammlung s;
  std::vector<db::Wert> werte;
  const std::string typ = typ_bedingung(conn, werte);
  // The type identifiers were bound first, the month follows, just as their placeholders follow
  // each other in the WHERE clause.
  werte.emplace_back(monat);
  // An issued invoice's state: cancelled or a cancellation, and whether it has an XRechnung XML.
  const bool rechnungen = conn.table_exists("rechnungen") && conn.column_exists("rechnungen", "xml_sha256");
  // Yields "s" for cancelled, "x" for an XML, "sx" for both. Without the table or column a
  // constant empty text takes its place, so that the column indexes below stay the same.
  const std::string rechnung_sql =
      rechnungen ? "(SELECT (CASE WHEN r.status = 'storniert' OR r.art = 'storno' THEN 's' ELSE '' END) || "
                   "(CASE WHEN COALESCE(r.xml_sha256, '') <> '' THEN 'x' ELSE '' END) FROM rechnungen r WHERE "
                   "r.document_id = d.id)"
                 : "''";
  // A booking period set on the document takes precedence over its date, so a document dated
  // "2026-02-27" with period "2026-03" belongs to March. Payment receipts are let in despite their
  // marker. The loop reads the columns by index, from 0 to 21.
  const auto zeilen = conn.query(
      "SELECT d.id, COALESCE(d.file_name, ''), COALESCE(d.stored_path, ''), COALESCE(e.document_type, ''), "
      "COALESCE(e.document_date, ''), COALESCE(e.customer, ''), COALESCE(e.supplier, ''), "
      "COALESCE(e.invoice_number, ''), e.net_amount_cents, e.vat_amount_cents, e.gross_amount_cents, "
      "COALESCE(e.currency, ''), COALESCE(e.zahlungsart, ''), COALESCE(e.status_marker, ''), "
      "COALESCE(d.workflow_status, ''), COALESCE(e.payment_date, ''), "
      "(SELECT k.bezeichnung || char(31) || b.buchungsdatum FROM buchungen b JOIN konten k ON k.id = b.konto_id "
      "  WHERE b.document_id = d.id ORDER BY b.buchungsdatum, b.id LIMIT 1), "
      "sk.status, sk.skonto_cents, sk.gezahlt_cents, " + reports::steuerfall_sql(conn) + ", " + rechnung_sql +
      " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id LEFT JOIN skonto sk ON sk.document_id = d.id "
      "WHERE d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND COALESCE(d.nutzung, 'betrieblich') = 'betrieblich' "
      "AND COALESCE(e.status_marker, '') IN ('', 'ZAHLUNGSBELEG') AND " + typ +
      " AND COALESCE(NULLIF(d.buchungsperiode, ''), substr(e.document_date, 1, 7)) = ? AND (" +
          geschaeft::beleg_sql(conn, wahl, "d.id") + ") ORDER BY e.document_date, d.id",
      werte);
  // Names in use, kept per folder: the same name may occur in two folders but not twice in one.
  std::map<std::string, std::set<std::string>> vergeben;
  for (const auto& z : zeilen) {
    Posten p;
    p.id = z[0].as_int();
    const std::string datei = z[1].as_text();
    const std::string stored = z[2].as_text();
    std::error_code ec;
    try {
      if (!stored.empty()) p.quelle = store::resolve_stored(settings.data_dir, stored);
    } catch (const std::exception&) {
      p.quelle.clear();
    }
    if (p.quelle.empty() || !fs::is_regular_file(p.quelle, ec)) {
      // A document without its file does not become an item. bewegungen therefore will not find it
      // among the items and has to explain a bank line linked to it in another way.
      s.fehlend.push_back(datei);
      continue;
    }
    p.typ_kennung = z[3].as_text();
    p.typ = typ_label(p.typ_kennung);
    p.datum = z[4].as_text();
    const bool ausgang = p.typ_kennung == "OUTGOING_INVOICE";
    // The other side is the customer for an outgoing invoice and the supplier for everything else.
    p.partei = ausgang ? z[5].as_text() : z[6].as_text();
    // The value before the replacement is kept for the file name, so that "unbekannt" is shown as
    // the party but never becomes the issuer in a name.
    const std::string partei_roh = p.partei;
    if (p.partei.empty()) p.partei = "unbekannt";
    p.belegnummer = z[7].as_text();
    p.netto = z[8].opt_int();
    p.ust = z[9].opt_int();
    p.brutto = z[10].opt_int();
    p.waehrung = z[11].as_text().empty() ? "EUR" : z[11].as_text();
    p.zahlungsart = z[12].as_text().empty() ? "unbekannt" : z[12].as_text();
    const std::string marker = z[13].as_text();
    const std::string workflow = z[14].as_text();
    const bool hat_zahldatum = !z[15].as_text().empty();
    std::string erste_buchung;
    if (auto b = z[16].opt_text()) {
      // The query joined account name and date with character 31, a control character not expected
      // in a name. "Girokonto" and "2026-03-05" become "Girokonto · 2026-03-05".
      const auto t = b->find('\x1f');
      erste_buchung = b->substr(0, t) + " · " + b->substr(t + 1);
    }
    const auto auslage = auslagen::holen(conn, p.id);
    std::optional<zahlungen::Posten> position;
    const bool rechnung = p.typ_kennung == "INCOMING_INVOICE" || ausgang;
    // The payment position is looked up only for invoices and for outlays; for other types it
    // stays unset, and they are not marked open below.
    if (rechnung || auslage) position = zahlungen::posten(conn, settings, p.id);
    if (auslage) {
      // An outlay may be paid in several parts, so every share booked on a business account is
      // listed, as in "Girokonto · 2026-03-05 (#17, 50.00 EUR)", separated by semicolons.
      std::string teile;
      for (const auto& b : conn.query(
               "SELECT k.bezeichnung, b.buchungsdatum, b.id, a.betrag_cents, k.waehrung FROM zahlungsanteile a "
               "JOIN buchungen b ON b.id = a.buchung_id JOIN konten k ON k.id = b.konto_id "
               "WHERE a.document_id = ? AND k.art = 'FIRMA' ORDER BY b.buchungsdatum, b.id",
               {p.id})) {
        if (!teile.empty()) teile += "; ";
        teile += b[0].as_text() + " · " + b[1].as_text() + " (#" + std::to_string(b[2].as_int()) + ", " +
                 betrag(b[3].as_int(), b[4].as_text()) + ")";
      }
      p.buchung = teile;
      p.ausgelegt = auslage->person + " · " + tag(auslage->zahlungsdatum);
      p.auslagenbetrag = auslage->betrag_cents;
      p.erstattet = auslage->erstattet_cents;
      p.erstattungsrest = auslage->offen_cents;
      p.erstattungsstatus = auslage->status;
      // What the supplier is still owed, separate from what the person who paid in advance is
      // still owed. Without a position it counts as settled.
      p.lieferantenrest = position ? position->hauptforderung_offen().to_cents() : 0;
    } else {
      p.buchung = erste_buchung;
    }
    // The first matching rule decides the folder. A payment receipt goes to its own folder even
    // when it is also an outlay, and an outlay goes before an outgoing invoice.
    if (marker == "ZAHLUNGSBELEG")
      p.ordner = ORDNER_ZAHLUNGSBELEGE;
    else if (auslage)
      p.ordner = ORDNER_AUSLAGEN;
    else if (ausgang)
      p.ordner = ORDNER_AUSGANG;
    else if (!p.buchung.empty()) {
      // Outlays were handled above, so the booking text here comes from column 16, and the part
      // before the separator is the account's name.
      const auto konto = z[16].as_text().substr(0, z[16].as_text().find('\x1f'));
      const auto slug = belegname::slug(konto);
      // One subfolder per account; a name that leaves no usable characters gives "Konto".
      p.ordner = std::string(ORDNER_BANK) + "/" + (slug.empty() ? std::string("Konto") : slug);
    } else if (p.zahlungsart == "bar")
      p.ordner = ORDNER_KASSE;
    else if (p.zahlungsart == "karte" || p.zahlungsart == "ueberweisung" || p.zahlungsart == "lastschrift")
      p.ordner = std::string(ORDNER_BANK) + "/" + OHNE_ZUORDNUNG;
    else
      p.ordner = ORDNER_PRUEFUNG;
    // Must come after the choice of folder, because the name only has to be unique within it.
    p.name = eindeutig(paketname(p.id, datei, p.datum, p.typ_kennung, partei_roh, p.belegnummer, p.brutto, p.waehrung),
                       p.id, vergeben[p.ordner]);
    // What is on the statement is bank: a document paid by a bank line has
    // the method that line shows, whatever its text suggested.
    if (!auslage && p.zahlungsart != "karte" && p.zahlungsart != "ueberweisung" && p.zahlungsart != "lastschrift")
      if (auto art = bank_zahlungsart(conn, p.id)) p.zahlungsart = *art;
    // An outlay is open while the supplier is still owed something. Any other invoice is open only
    // when an amount is left, no payment date is recorded and its workflow state is empty or
    // "OPEN".
    if (rechnung && position) {
      if (auslage)
        p.offen = !p.zahlungsbeleg() && p.lieferantenrest.value_or(0) > 0;
      else
        p.offen = !p.zahlungsbeleg() && !p.auslage() && position->offen().to_cents() > 0 && !hat_zahldatum &&
                  (workflow.empty() || workflow == "OPEN");
    }
    p.reverse_charge = z[20].as_text() == "13b";
    const std::string rechnung_stand = z[21].as_text();
    p.storniert = rechnung_stand.find('s') != std::string::npos;
    if (rechnung_stand.find('x') != std::string::npos) {
      // The XML is looked for beside the stored document under the same name: "rechnung.pdf" leads
      // to "rechnung.xml". The path is set only when that file exists.
      auto xml = p.quelle;
      xml.replace_extension(".xml");
      if (fs::is_regular_file(xml, ec)) p.xml = xml;
    }
    // Must follow the calculation above, which knows nothing of a cancellation.
    if (p.storniert) p.offen = false;
    const auto sk_status = z[17].opt_text();
    // Discount and paid amount are filled in only when a discount was really deducted; other
    // states and a discount of 0 leave both unset.
    if (sk_status && (*sk_status == "gezogen" || *sk_status == "unberechtigt") && z[18].opt_int().value_or(0) != 0) {
      p.skonto = z[18].opt_int();
      p.zahlbetrag = z[19].opt_int();
    }
    s.posten.push_back(std::move(p));
  }
  // The export's list contains payment receipts because they carry a marker, but this package
  // includes them. They are recognised by their reason, asked from the same function so that a
  // changed wording cannot break the comparison.
  for (auto& a : belegexport::collect_excluded(conn, monat))
    if (a.grund != belegexport::ausschlussgrund("ZAHLUNGSBELEG", false, "PROCESSED")) s.ausgeschlossen.push_back(a);
  return s;
}

namespace {

// Lower case with the German special letters spelt out, for word lists.
std::string normal(std::string t) {
  // The German letters are two bytes in UTF-8 and begin with 0xC3; the second byte tells them
  // apart. "Gebühr" becomes "gebuehr", which is how the word lists below are spelt.
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == 0xC3 && i + 1 < t.size()) {
      const auto d = static_cast<unsigned char>(t[i + 1]);
      const char* ersatz = nullptr;
      switch (d) {
        case 0xA4: case 0x84: ersatz = "ae"; break;
        case 0xB6: case 0x96: ersatz = "oe"; break;
        case 0xBC: case 0x9C: ersatz = "ue"; break;
        case 0x9F: ersatz = "ss"; break;
        default: break;
      }
      if (ersatz) {
        out += ersatz;
        // Skips the second byte of the letter just replaced; otherwise it would be copied as a
        // stray byte.
        ++i;
        continue;
      }
    }
    // Bytes from 0x80 up are copied unchanged so that other multi-byte letters stay intact.
    out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  }
  return out;
}

// Every byte of a non-ASCII letter counts as part of a word, so a match right next to such a
// letter is not taken for a bounded one.
bool wortzeichen(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}

// The word at any place, or bounded at its start and/or end.
bool enthaelt(const std::string& text, const std::string& wort, bool anfang, bool ende) {
  // After a hit that is not bounded the search goes on one character further. With both ends
  // bounded, "fee" is found in "card fee 2" but not in "coffee".
  for (auto p = text.find(wort); p != std::string::npos; p = text.find(wort, p + 1)) {
    const bool a = !anfang || p == 0 || !wortzeichen(text[p - 1]);
    const auto e = p + wort.size();
    const bool b = !ende || e == text.size() || !wortzeichen(text[e]);
    if (a && b) return true;
  }
  return false;
}

// Compared with text that went through normal(), so entries must be lower case with "ae", "oe",
// "ue" and "ss"; an entry with an umlaut would never match.
const std::vector<std::string> STARKE_GEBUEHR = {
    "kontofuehrung", "kontogebuehr", "entgeltabschluss", "rechnungsabschluss", "abschlussposten", "kartenpreis",
    "kartengebuehr", "jahresgebuehr", "jahrespreis", "bankgebuehr", "sollzinsen", "account fee",
    "account maintenance fee", "card fee", "monthly fee", "service charge"};
// These names match anywhere, also inside longer words, and need the same spelling as the list
// above.
const std::vector<std::string> BEHOERDE_IRGENDWO = {
    "finanzamt", "steuerkasse", "steuerverwaltung", "bundeskasse", "landeskasse", "stadtkasse", "krankenkasse",
    "rentenversicherung", "sozialversicherung", "social insurance", "berufsgenossenschaft", "knappschaft", "minijob",
    "tax department", "tax office"};

// A strong word is enough by itself. The weaker words count only when the other party's name
// resembles the account's bank, since "charge" or "zinsen" may also stand in a payment to anybody
// else. The text must already be normalised; the two names are normalised here.
bool ist_gebuehr(const std::string& text, const std::string& gegenpartei, const std::string& bank) {
  for (const auto& w : STARKE_GEBUEHR)
    if (text.find(w) != std::string::npos) return true;
  if (bank.empty() || kontoauszug::aehnlich(normal(gegenpartei), normal(bank)) < 0.5) return false;
  for (const char* w : {"gebuehr", "entgelt", "abschluss", "zinsen", "charge"})
    if (text.find(w) != std::string::npos) return true;
  // As a part of words "fee" is too common, so it must stand alone.
  return enthaelt(text, "fee", true, true);
}

bool ist_behoerde(const std::string& text) {
  for (const auto& w : BEHOERDE_IRGENDWO)
    if (text.find(w) != std::string::npos) return true;
  // Bounded only at the end: "hauptzoll" contains a match for "zoll", "zollstock" does not.
  for (const char* w : {"zoll", "zollamt", "hauptzoll", "hauptzollamt"})
    if (enthaelt(text, w, false, true)) return true;
  // Short abbreviations must stand alone, or they would match inside ordinary words.
  for (const char* w : {"ihk", "hwk", "hmrc"})
    if (enthaelt(text, w, true, true)) return true;
  return false;
}

// Makes IBANs comparable however they were typed: "de12 3456" becomes "DE123456".
std::string iban_normal(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Gives every bank line of the month one status and a hint, by the first rule that fits:
// reimbursement, private document, document in the package, shares, document elsewhere, private
// account, own transfer, fee, authority, and last a missing document. The items should be those
// sammle returned for the same month, since a linked document counts as packed only when it is
// among them.
std::vector<Bewegung> bewegungen(db::Connection& conn, const std::string& monat, const std::vector<Posten>& posten,
                                 const geschaeft::Auswahl& wahl) {
  if (!ist_monat(monat)) throw PaketFehler("Kein Monat im Format JJJJ-MM: '" + monat + "'");
  // Holds pointers into the caller's vector, which must not change during the call.
  std::map<std::int64_t, const Posten*> im_paket;
  for (const auto& p : posten) im_paket[p.id] = &p;
  std::map<std::string, std::string> eigene;  // IBAN -> kind of the own account
  // Both sides of the comparison pass through iban_normal. A line with an empty IBAN is never
  // looked up, so it cannot match an account that has none either.
  for (const auto& r : conn.query("SELECT iban, art FROM konten")) eigene[iban_normal(r[0].as_text())] = r[1].as_text();
  std::map<std::string, std::string> uebergaben;  // month → latest hand-over time
  for (const auto& r : conn.query("SELECT month, MAX(handed_off_at) FROM email_log GROUP BY month"))
    uebergaben[r[0].as_text()] = r[1].as_text();

  // A statement that gives its opening balance and whose lines add up to its
  // closing balance tells the balance after each of its lines, in their order.
  const std::string saldo_aus_auszug =
      "(SELECT a.saldo_start_cents + (SELECT SUM(x.betrag_cents) FROM buchungen x WHERE x.auszug_id = a.id AND "
      "x.id <= b.id) FROM auszuege a WHERE a.id = b.auszug_id AND a.saldo_start_cents IS NOT NULL AND "
      "a.saldo_ende_cents = a.saldo_start_cents + (SELECT SUM(y.betrag_cents) FROM buchungen y WHERE y.auszug_id = "
      "a.id))";
  // The range is half open, from "2026-03-01" to before "2026-04-01", so a date with a time on the
  // last day still falls in. The documents table is joined directly so that a deleted document
  // still linked to a line can be recognised.
  const auto zeilen = conn.query(
      "SELECT b.id, k.bezeichnung, COALESCE(k.art, ''), b.buchungsdatum, COALESCE(b.valuta, ''), "
      "COALESCE(b.gegenpartei, ''), COALESCE(NULLIF(b.zweck, ''), NULLIF(b.buchungstext, ''), ''), b.betrag_cents, "
      "COALESCE(b.saldo_danach_cents, " + saldo_aus_auszug + "), b.document_id, COALESCE(d.file_name, ''), "
      "COALESCE(d.status, ''), "
      "d.duplicate_of IS NOT NULL, d.deleted_at IS NOT NULL, COALESCE(d.nutzung, 'betrieblich'), "
      "COALESCE(e.document_date, ''), COALESCE(e.status_marker, ''), COALESCE(k.bank, ''), "
      "COALESCE(NULLIF(k.waehrung, ''), 'EUR'), COALESCE(b.buchungstext, ''), COALESCE(b.gegen_iban, ''), "
      "(SELECT group_concat(name, ',') FROM (SELECT DISTINCT p.name FROM erstattungsanteile ea "
      "   JOIN auslagen a ON a.document_id = ea.document_id JOIN personen p ON p.id = a.person_id "
      "   WHERE ea.buchung_id = b.id ORDER BY p.name)), "
      "(SELECT COALESCE(SUM(ea.betrag_cents), 0) FROM erstattungsanteile ea WHERE ea.buchung_id = b.id) "
      "FROM buchungen b JOIN konten k ON k.id = b.konto_id "
      "LEFT JOIN documents d ON d.id = b.document_id LEFT JOIN extractions e ON e.document_id = b.document_id "
      "WHERE b.buchungsdatum >= ? AND b.buchungsdatum < ? AND (" + geschaeft::konto_sql(conn, wahl, "b.konto_id") +
          ") ORDER BY k.bezeichnung, b.buchungsdatum, b.id",
      {monat + "-01", naechster_monat(monat) + "-01"});
  std::vector<Bewegung> out;
  for (const auto& z : zeilen) {
    Bewegung w;
    w.buchung_id = z[0].as_int();
    w.konto = z[1].as_text();
    w.konto_art = z[2].as_text();
    w.datum = z[3].as_text().substr(0, 10);
    w.valuta = z[4].as_text();
    w.gegenpartei = z[5].as_text();
    w.zweck = z[6].as_text();
    w.betrag = z[7].as_int();
    w.saldo_danach = z[8].opt_int();
    w.document_id = z[9].opt_int();
    const std::string kontowaehrung = z[18].as_text();
    // Amounts paid out are negative on the statement; comparisons with document amounts need the
    // value without its sign.
    const std::int64_t absolut = w.betrag < 0 ? -w.betrag : w.betrag;
    // The line's shares; the one share over the whole line for its own
    // document is the assignment itself, not a collective payment.
    std::vector<std::pair<std::int64_t, std::int64_t>> anteile;
    for (const auto& a : conn.query(
             "SELECT document_id, betrag_cents FROM zahlungsanteile WHERE buchung_id = ? ORDER BY document_id",
             {w.buchung_id}))
      anteile.emplace_back(a[0].as_int(), a[1].as_int());
    w.anteile = static_cast<std::int64_t>(anteile.size());
    // A share may be stored with or without the line's sign: for a line of -11900 both 11900 and
    // -11900 count as the whole amount.
    if (anteile.size() == 1 && w.document_id && anteile[0].first == *w.document_id &&
        (anteile[0].second == absolut || anteile[0].second == w.betrag))
      w.anteile = 0;
    // Keeps all shares, including the single one that was just not counted as a collective
    // payment.
    w.beleganteile = anteile;
    if (w.document_id && std::none_of(anteile.begin(), anteile.end(),
                                      [&](const auto& a) { return a.first == *w.document_id; })) {
      // A document linked directly but without a share is entered with the full amount of the
      // line. Sorting afterwards restores the order by document id that the query gave.
      w.beleganteile.emplace_back(*w.document_id, absolut);
      std::sort(w.beleganteile.begin(), w.beleganteile.end());
    }
    w.erstattung = z[22].as_int();
    const std::string personen = z[21].is_null() ? "" : z[21].as_text();

    const bool hat_beleg = w.document_id.has_value();
    const bool geloescht = z[13].as_int() != 0;
    const std::string nutzung = z[14].as_text();
    const std::string belegdatum = z[15].as_text();
    const auto paket = hat_beleg ? im_paket.find(*w.document_id) : im_paket.end();
    // Checked first because a reimbursement pays a person, not a supplier; a linked document must
    // not hide that.
    if (w.erstattung != 0) {
      w.status = "erstattung";
      w.hinweis = formatieren(gettext("Erstattung von Auslagen an %(person)s"), Json{{"person", personen}});
      std::string teile;
      for (const auto& t : conn.query("SELECT document_id, betrag_cents FROM erstattungsanteile WHERE buchung_id = ? "
                                      "ORDER BY document_id",
                                      {w.buchung_id})) {
        if (!teile.empty()) teile += ", ";
        teile += "#" + std::to_string(t[0].as_int()) + ": " + betrag(t[1].as_int(), kontowaehrung);
      }
      // The hint ends with the part not covered by a reimbursement: a line over 300.00 with 250.00
      // reimbursed shows 50.00 as lacking a document.
      w.hinweis += ": " + betrag(w.erstattung, kontowaehrung) + "; " + teile + "; " + gettext("Beleg fehlt") + ": " +
                   betrag(std::max<std::int64_t>(0, absolut - w.erstattung), kontowaehrung);
    } else if (hat_beleg && nutzung == "privat" && !geloescht) {
      // A private document in the bin does not get here, because the bin is the more useful hint
      // further down.
      w.status = "privat";
      w.hinweis = gettext("Privater Beleg, nicht im Paket");
    } else if (paket != im_paket.end()) {
      const Posten& p = *paket->second;
      w.status = "belegt";
      w.hinweis = p.name;
      if (!p.brutto)
        w.hinweis += ", " + gettext("Beleg ohne Betrag");
      else if (p.waehrung != kontowaehrung)
        w.hinweis += ", " + formatieren(gettext("Fremdwährung %(betrag)s"), Json{{"betrag", betrag(p.brutto, p.waehrung)}});
      else {
        // The two differences are computed only within one currency, and at most one is above
        // zero. Against a gross amount of 100.00, a line of 105.00 gives a surcharge of 5.00, and
        // a line of 98.00 a deduction of 2.00.
        w.aufschlag = std::max<std::int64_t>(0, absolut - *p.brutto);
        w.abzug = std::max<std::int64_t>(0, *p.brutto - absolut);
      }
    } else if (w.anteile > 0) {
      // Reached when the directly linked document, if there is one, is not in the package; the
      // shares are then enough to count the line as documented.
      w.status = "belegt";
      w.hinweis = formatieren(i18n::ngettext("Sammel- oder Teilzahlung, %(n)s Beleg",
                                             "Sammel- oder Teilzahlung, %(n)s Belege",
                                             static_cast<unsigned long>(w.anteile)),
                              Json{{"n", w.anteile}});
    } else if (hat_beleg) {
      // Year and month in fixed width compare correctly as text: "2025-12" sorts before "2026-03".
      // A shorter date counts as undated.
      const std::string belegmonat = belegdatum.size() >= 7 ? belegdatum.substr(0, 7) : "";
      if (geloescht) {
        w.status = "unklar";
        w.hinweis = gettext("Beleg liegt im Papierkorb");
      } else if (!belegmonat.empty() && belegmonat < monat) {
        w.status = "vorperiode";
        // The hand-over log decides the wording: with an entry for the document's month the hint
        // names the day of the latest hand-over, without one it says that the document has not
        // been handed over yet.
        auto u = uebergaben.find(belegmonat);
        w.hinweis = u != uebergaben.end()
                        ? formatieren(gettext("Beleg liegt im Paket %(monat)s vom %(tag)s"),
                                      Json{{"monat", belegmonat}, {"tag", tag(u->second)}})
                        : formatieren(gettext("Beleg gehört zu %(monat)s, noch nicht übergeben"),
                                      Json{{"monat", belegmonat}});
      } else if (!belegmonat.empty() && belegmonat > monat) {
        w.status = "folgeperiode";
        w.hinweis = formatieren(gettext("Beleg kommt im Paket %(monat)s"), Json{{"monat", belegmonat}});
      } else {
        // The document is undated or from this very month and still not in the package, so the
        // hint looks for the reason, beginning with marker, duplicate and status.
        w.status = "unklar";
        const std::string marker = z[16].as_text();
        const bool duplikat = z[12].as_int() != 0;
        const std::string status = z[11].as_text();
        if (!marker.empty() || duplikat || status != "PROCESSED")
          w.hinweis = gettext(belegexport::ausschlussgrund(marker, duplikat, status));
        else if (belegdatum.empty())
          w.hinweis = gettext("Beleg ohne Datum");
        else
          w.hinweis = gettext("Datei fehlt im Datenordner");
      }
    } else if (!w.firma()) {
      // A line on an account that is not the business's needs no document, so it is not tested for
      // fees or authorities either.
      w.status = "privatkonto";
    } else if (auto eigen = z[20].as_text().empty() ? eigene.end() : eigene.find(iban_normal(z[20].as_text()));
               eigen != eigene.end()) {
      // Money to or from the own private account is a withdrawal or a
      // deposit, not a transfer between business accounts.
      w.status = "umbuchung";
      // The kind of the other account decides first, then the sign: money leaving for the private
      // account is a withdrawal, money coming from it a deposit.
      w.hinweis = eigen->second != "PRIVAT" ? gettext("Umbuchung auf ein eigenes Konto")
                  : w.betrag < 0            ? gettext("Privatentnahme")
                                            : gettext("Privateinlage");
    } else {
      // The spaces between the fields keep the last word of one from merging with the first of the
      // next, which the bounded searches depend on.
      const std::string text = normal(w.gegenpartei + " " + z[6].as_text() + " " + z[19].as_text());
      // Only money going out can be a fee. The test comes before the one for authorities, so a
      // line that fits both is a fee.
      if (w.betrag < 0 && ist_gebuehr(text, w.gegenpartei, z[17].as_text())) {
        w.status = "gebuehr";
        w.hinweis = gettext("Gebühr, der Auszug ist der Beleg");
      } else if (ist_behoerde(text)) {
        w.status = "behoerde";
        w.hinweis = w.betrag < 0 ? gettext("Behörde, Bescheid statt Rechnung")
                                 : gettext("Erstattung einer Behörde, Bescheid statt Rechnung");
      } else {
        // Nothing explained the line, so it is reported as lacking a document; the sign tells an
        // expense from an incoming payment without an outgoing invoice.
        w.status = "beleg_fehlt";
        w.hinweis = w.betrag < 0 ? gettext("Ausgabe ohne Beleg") : gettext("Eingang ohne Ausgangsrechnung");
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace fendrel::monatspaket
