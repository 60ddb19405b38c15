/*
 * Recognises bank statements in CAMT.053 (XML) and MT940 (tagged text) and turns them into an
 * Auszug with its Buchung records. For CAMT, lies_camt gathers the Stmt elements, has lese_stmt
 * read them one by one, merges those of the same account and hangs further accounts under
 * `weitere` of the first. For MT940, mt_felder cuts the text into fields and lies_mt940 walks them
 * in order, because a field 86 completes the booking opened by the 61 before it. Both readers skip
 * entries without a usable amount or date and derive a missing period from the bookings.
 */
#include "fendrel/bank/formate.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <pugixml.hpp>

#include "fendrel/bank/leser_intern.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::bank {

namespace chr = std::chrono;
using util::Decimal;
using namespace intern;

namespace {

// Makes differently grouped spellings of an IBAN equal: "de12 3456" becomes "DE123456". lies_camt
// relies on this when it compares accounts.
std::string ohne_leerraum_gross(std::string_view s) {
  std::string out;
  for (const auto& teil : util::split_whitespace(s)) out += teil;
  return util::upper(out);
}

}  // namespace

// BkToCstmrStmt settles it alone. The name "camt.053" could also stand in ordinary text, so it
// counts only together with a <Document tag.
bool erkennt_camt(std::string_view text) {
  const std::string k = kopf(text, 4000);
  return enthaelt(k, "BkToCstmrStmt") || (enthaelt(k, "camt.053") && enthaelt(k, "<Document"));
}

bool erkennt_mt940(std::string_view text) {
  const std::string k = kopf(text, 3000);
  // A booking tag needs one more statement tag beside it, so a stray ":61:" in some other text
  // isn't enough.
  if (enthaelt(k, ":61:")) return enthaelt(k, ":20:") || enthaelt(k, ":25:") || enthaelt(k, ":60F:");
  // a statement without bookings still names its account and both balances
  return enthaelt(k, ":25:") && enthaelt(k, ":60F:") && enthaelt(k, ":62F:");
}

// ---------------------------------------------------------------- CAMT.053

namespace {

// Files beyond this size are refused before parsing; a year of daily
// statements of a busy account stays far below it.
constexpr size_t MAX_CAMT_BYTES = 256u * 1024 * 1024;

// Drops the namespace prefix, so "ns:Stmt" and "Stmt" match alike. The view points into the
// document's memory and must not outlive it.
std::string_view lokaler_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto p = name.rfind(':');
  return p == std::string_view::npos ? name : name.substr(p + 1);
}

// Returns the first match among the direct children, or a null node. pugixml answers queries on a
// null node with null or empty results, so lookups can be chained without a check at each step.
pugi::xml_node kind(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && lokaler_name(c) == name) return c;
  return {};
}

// "Acct/Id/IBAN": the first child of each name in turn; empty node when a step is missing.
pugi::xml_node pfad(pugi::xml_node n, std::string_view p) {
  // There is no going back: for "Acct/Id/IBAN" the first Id is taken, and if it has no IBAN, a
  // second Id isn't tried. Without a slash left, substr takes the whole remainder and the loop
  // ends.
  while (n && !p.empty()) {
    const auto s = p.find('/');
    n = kind(n, p.substr(0, s));
    if (s == std::string_view::npos) break;
    p = p.substr(s + 1);
  }
  return n;
}

// Calls f for the direct children of that name in document order. A return inside a callback
// therefore acts like continue: it skips one element, not the rest.
template <class F>
void kinder(const pugi::xml_node& n, std::string_view name, F f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && lokaler_name(c) == name) f(c);
}

// The element's own text before its first child element, trimmed; empty is absent.
std::optional<std::string> text_von(const pugi::xml_node& n) {
  if (!n) return std::nullopt;
  std::string t;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    // Stopping here keeps text that follows a child element out of the value. An element holding
    // only indentation before its first child reads as absent.
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) t += c.value();
  }
  return nicht_leer(util::strip(t));
}

std::optional<std::string> text_bei(const pugi::xml_node& n, std::string_view p) { return text_von(pfad(n, p)); }

// ISO date or date-time; the calendar date as written, without time-zone conversion.
std::optional<Datum> camt_datum(const std::optional<std::string>& t) {
  // "2024-03-05T23:30:00+02:00" gives 5 March 2024. Converting the zone could move a booking to
  // another day than the one the bank printed.
  if (!t || t->size() < 10) return std::nullopt;
  return iso_datum_lesen(std::string_view(*t).substr(0, 10));
}

// The amount comes without direction; the callers take the sign from the CdtDbtInd that stands
// beside Amt.
std::optional<Decimal> camt_betrag(const pugi::xml_node& amt) {
  const auto t = text_von(amt);
  if (!t) return std::nullopt;
  return betrag_im_rahmen(Decimal::parse(*t));
}

// If either end is missing, both are replaced by the earliest and latest booking date, so the two
// ends come from one source. Without bookings the period stays as it is.
void vervollstaendige_zeitraum_beide(Auszug& a) {
  if ((a.von && a.bis) || a.buchungen.empty()) return;
  Datum lo = a.buchungen.front().buchungsdatum, hi = lo;
  for (const auto& b : a.buchungen) {
    lo = std::min(lo, b.buchungsdatum);
    hi = std::max(hi, b.buchungsdatum);
  }
  a.von = lo;
  a.bis = hi;
}

// Turns one Ntry into one booking, even if it bundles several transactions: the entry's amount
// stands and the details add text. `gueltig` turns true only at the end; while it is false the
// returned booking is unfinished and must be dropped.
Buchung lese_eintrag(const pugi::xml_node& ntry, const Decimal& betrag_roh, const std::string& waehrung_stmt,
                     bool& gueltig) {
  gueltig = false;
  Buchung b;
  // A missing indicator counts as credit. With DBIT an amount of 12.50 becomes -12.50.
  const bool soll = text_bei(ntry, "CdtDbtInd").value_or("") == "DBIT";
  const bool storno = util::lower(text_bei(ntry, "RvslInd").value_or("")) == "true";
  Decimal betrag = betrag_roh;
  if (soll) betrag = -betrag;
  if (storno) betrag = -betrag;

  const pugi::xml_node amt = kind(ntry, "Amt");
  std::string waehrung = waehrung_stmt;
  // The entry's own currency takes precedence over the statement's; an absent or empty attribute
  // leaves the statement's in place.
  if (const char* ccy = amt.attribute("Ccy").value(); ccy && *ccy) waehrung = ccy;

  std::optional<Datum> gebucht = camt_datum(text_bei(ntry, "BookgDt/Dt"));
  if (!gebucht) gebucht = camt_datum(text_bei(ntry, "BookgDt/DtTm"));
  std::optional<Datum> valuta = camt_datum(text_bei(ntry, "ValDt/Dt"));
  if (!valuta) valuta = camt_datum(text_bei(ntry, "ValDt/DtTm"));
  // The value date stands in for a missing booking date. With neither, the entry is given up,
  // since a booking needs a date and the period is computed from it.
  if (!gebucht) gebucht = valuta;
  if (!gebucht) return b;

  // The counterparty is the debtor of money that came in, the creditor of money that went out.
  const std::string rolle = soll ? "Cdtr" : "Dbtr";
  const std::string rolle_konto = soll ? "CdtrAcct" : "DbtrAcct";
  std::vector<std::string> zweck_teile;
  std::optional<std::string> referenz, name, iban;
  kinder(ntry, "NtryDtls", [&](const pugi::xml_node& details) {
    kinder(details, "TxDtls", [&](const pugi::xml_node& tx) {
      kinder(tx, "RmtInf", [&](const pugi::xml_node& rmt) {
        kinder(rmt, "Ustrd", [&](const pugi::xml_node& u) {
          if (auto t = text_von(u)) zweck_teile.push_back(*t);
        });
      });
      // The first real end-to-end reference becomes the booking's reference; later ones go into
      // the purpose unless already there. References A1, A2, A2 give the reference A1 and one "A2"
      // in the purpose. The two excluded words mean that no reference was given.
      if (auto e2e = text_bei(tx, "Refs/EndToEndId"); e2e && *e2e != "NOTPROVIDED" && *e2e != "NONREF") {
        if (!referenz)
          referenz = e2e;
        else if (std::find(zweck_teile.begin(), zweck_teile.end(), *e2e) == zweck_teile.end())
          zweck_teile.push_back(*e2e);
      }
      // Name and IBAN are read from the same transaction until one has a name, so a bundled entry
      // doesn't pair one party's name with another's account. The name may stand directly under
      // the role or inside a Pty element.
      if (!name) {
        const pugi::xml_node parteien = kind(tx, "RltdPties");
        name = text_bei(parteien, rolle + "/Nm");
        if (!name) name = text_bei(parteien, rolle + "/Pty/Nm");
        iban = text_bei(parteien, rolle_konto + "/Id/IBAN");
      }
      if (auto grund = text_bei(tx, "RtrInf/Rsn/Cd")) zweck_teile.push_back("Rücklastschrift " + *grund);
    });
  });

  const auto zusatz = text_bei(ntry, "AddtlNtryInf");
  // The bank's own code is preferred as booking text, with the additional entry information as
  // fallback. The same information also serves as purpose below when the transactions supplied
  // none.
  std::optional<std::string> buchungstext = text_bei(ntry, "BkTxCd/Prtry/Cd");
  if (!buchungstext) buchungstext = zusatz;

  b.buchungsdatum = *gebucht;
  b.valuta = valuta;
  b.betrag = betrag;
  b.gegenpartei = name;
  if (zweck_teile.empty()) {
    b.zweck = zusatz;
  } else {
    std::string z;
    for (const auto& t : zweck_teile) {
      if (!z.empty()) z += ' ';
      z += t;
    }
    b.zweck = z;
  }
  b.buchungstext = buchungstext;
  b.waehrung = util::truncate_cp(util::upper(waehrung), 3);
  b.referenz = referenz;
  if (iban) b.gegen_iban = nicht_leer(ohne_leerraum_gross(*iban));
  b.storno = storno;
  gueltig = true;
  return b;
}

}  // namespace

// Reads one statement on its own; grouping by account is left to lies_camt. IBAN and other account
// number are both kept, and a missing account currency is taken as EUR.
Auszug lese_stmt(const pugi::xml_node& stmt) {
  Auszug a;
  a.profil = "camt053";
  if (auto iban = text_bei(stmt, "Acct/Id/IBAN")) a.iban = nicht_leer(ohne_leerraum_gross(*iban));
  a.kontonummer = text_bei(stmt, "Acct/Id/Othr/Id");
  a.waehrung = util::upper(text_bei(stmt, "Acct/Ccy").value_or("EUR"));
  a.von = camt_datum(text_bei(stmt, "FrToDt/FrDtTm"));
  a.bis = camt_datum(text_bei(stmt, "FrToDt/ToDtTm"));

  kinder(stmt, "Bal", [&](const pugi::xml_node& bal) {
    const auto code = text_bei(bal, "Tp/CdOrPrtry/Cd");
    auto betrag = camt_betrag(kind(bal, "Amt"));
    if (!betrag) return;
    // Amt has no sign here either, so an overdrawn balance of 80.00 marked DBIT becomes -80.00.
    // Balances with codes other than the three below are ignored.
    if (text_bei(bal, "CdtDbtInd").value_or("") == "DBIT") *betrag = -*betrag;
    // a bank that carries the previous closing balance over marks it PRCD
    if (code == "OPBD" || code == "PRCD") a.saldo_start = betrag;
    if (code == "CLBD") a.saldo_ende = betrag;
  });

  // The limit is checked before an entry is read, so an oversized statement ends with an error
  // instead of filling memory. An entry without a usable amount is passed over.
  kinder(stmt, "Ntry", [&](const pugi::xml_node& ntry) {
    if (a.buchungen.size() >= MAX_BUCHUNGEN)
      throw LeseFehler("CAMT.053 hat mehr als " + std::to_string(MAX_BUCHUNGEN) +
                       " Buchungen in einem Statement; das ist kein echter Auszug.");
    const auto betrag = camt_betrag(kind(ntry, "Amt"));
    if (!betrag) return;
    bool gueltig = false;
    Buchung b = lese_eintrag(ntry, *betrag, a.waehrung, gueltig);
    if (gueltig) a.buchungen.push_back(std::move(b));
  });

  // Has to follow the entries, whose dates it uses.
  vervollstaendige_zeitraum_beide(a);
  return a;
}

namespace {

// What the XML parser found, in the reader's words.
std::string xml_befund(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_out_of_memory: return i18n::gettext("zu wenig Speicher");
    case pugi::status_unrecognized_tag: return i18n::gettext("ein Element-Tag ist fehlerhaft");
    case pugi::status_bad_pi:
      return i18n::gettext("eine Verarbeitungsanweisung oder die XML-Deklaration ist fehlerhaft");
    case pugi::status_bad_comment: return i18n::gettext("ein Kommentar ist fehlerhaft");
    case pugi::status_bad_cdata: return i18n::gettext("ein CDATA-Abschnitt ist fehlerhaft");
    case pugi::status_bad_doctype: return i18n::gettext("die Dokumenttyp-Angabe ist fehlerhaft");
    case pugi::status_bad_pcdata: return i18n::gettext("ein Text zwischen den Elementen ist fehlerhaft");
    case pugi::status_bad_start_element: return i18n::gettext("ein öffnendes Element-Tag ist fehlerhaft");
    case pugi::status_bad_attribute: return i18n::gettext("ein Attribut ist fehlerhaft");
    case pugi::status_bad_end_element: return i18n::gettext("ein schließendes Element-Tag ist fehlerhaft");
    case pugi::status_end_element_mismatch: return i18n::gettext("ein Element wird nicht oder falsch geschlossen");
    case pugi::status_no_document_element: return i18n::gettext("die Datei enthält kein XML-Element");
    default: return i18n::gettext("die Datei ist kein lesbares XML");
  }
}

}  // namespace

Auszug lies_camt(std::string_view text) {
  // Checked before parsing, because load_buffer makes its own copy of the text and builds a tree
  // on top of it.
  if (text.size() > MAX_CAMT_BYTES)
    throw LeseFehler("CAMT.053 ließ sich nicht lesen: Datei größer als " +
                     std::to_string(MAX_CAMT_BYTES / (1024 * 1024)) + " MB");
  pugi::xml_document doc;
  // The text is UTF-8 whatever the declaration says; entities of a DTD are never expanded.
  const pugi::xml_parse_result r =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r)
    throw LeseFehler(
        i18n::formatieren(i18n::gettext("CAMT.053 ließ sich nicht lesen: %(befund)s (Zeichen %(stelle)s)"),
                          {{"befund", xml_befund(r.status)}, {"stelle", std::to_string(r.offset)}}));

  // Every Stmt element in document order, without recursion.
  std::vector<pugi::xml_node> stmts;
  // Walks the tree depth first without recursion, so deep nesting can't exhaust the call stack:
  // down to the first child if there is one, else on to the next sibling.
  for (pugi::xml_node n = doc.first_child(); n;) {
    if (n.type() == pugi::node_element && lokaler_name(n) == "Stmt") stmts.push_back(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    // At the end of a branch it climbs to the nearest ancestor with a next sibling. On reaching
    // the document the node becomes null, which ends both loops.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == doc) n = pugi::xml_node();
    }
    if (n) n = n.next_sibling();
  }
  if (stmts.empty()) throw LeseFehler("CAMT.053 ohne Stmt-Element.");

  // The two lists run in parallel: the key at index i belongs to the group at index i. The groups
  // keep the order in which their accounts first appear.
  std::vector<std::string> schluessel;
  std::vector<Auszug> gruppen;
  for (const auto& stmt : stmts) {
    Auszug a = lese_stmt(stmt);
    std::string key;
    if (a.iban) {
      key = *a.iban;
    } else if (a.kontonummer) {
      // The prefix keeps an account number from being taken for an IBAN with the same characters.
      key = "kto:" + *a.kontonummer;
    } else {
      // The number of groups makes the key unique, since the statement adds a group itself: with
      // two groups present it is "unbekannt:2", and the next such statement gets a higher number.
      // Two unknown accounts are thus not merged. Their balances are dropped because the statement
      // counts as unchecked.
      key = "unbekannt:" + std::to_string(gruppen.size());
      a.hinweise.push_back("Kein Konto in diesem Statement erkennbar; als eigener, ungeprüfter Auszug behandelt.");
      a.saldo_start.reset();
      a.saldo_ende.reset();
    }
    const auto it = std::find(schluessel.begin(), schluessel.end(), key);
    if (it == schluessel.end()) {
      schluessel.push_back(key);
      gruppen.push_back(std::move(a));
      continue;
    }
    // Further statements of an account extend its first one: the opening balance stays, the
    // closing balance moves on. Daily statements from 100 to 120 and from 120 to 90 become one
    // from 100 to 90. This relies on them standing in time order in the file.
    Auszug& g = gruppen[static_cast<size_t>(it - schluessel.begin())];
    for (auto& b : a.buchungen) g.buchungen.push_back(std::move(b));
    g.saldo_ende = a.saldo_ende;
    // The merged period is the span from the earliest start to the latest end; a statement without
    // a date leaves it alone.
    if (a.von) g.von = g.von ? std::min(*g.von, *a.von) : *a.von;
    if (a.bis) g.bis = g.bis ? std::max(*g.bis, *a.bis) : *a.bis;
    for (auto& h : a.hinweise) g.hinweise.push_back(std::move(h));
    if (!g.bank) g.bank = a.bank;
    if (!g.inhaber) g.inhaber = a.inhaber;
  }

  // There is at least one group, because a file without Stmt was refused above. With three
  // accounts the first is the result and the other two stand in `weitere`.
  Auszug erster = std::move(gruppen.front());
  for (size_t i = 1; i < gruppen.size(); ++i) erster.weitere.push_back(std::move(gruppen[i]));
  return erster;
}

// ------------------------------------------------------------------ MT940

namespace {

// One tagged field: the tag without its colons, such as "60F", and its content with line breaks
// kept as '\n'.
struct Feld {
  std::string tag;
  std::string inhalt;
};

bool ist_ziffer(char c) { return c >= '0' && c <= '9'; }
bool ist_gross(char c) { return c >= 'A' && c <= 'Z'; }

// Length of a tag like ":25:" or ":60F:" at the start of the line, else 0.
size_t tag_laenge(std::string_view z) {
  // ":25:" gives 4, ":60F:" gives 5. Text that merely begins with a colon gives 0 and so counts as
  // a continuation line.
  if (z.size() < 4 || z[0] != ':' || !ist_ziffer(z[1]) || !ist_ziffer(z[2])) return 0;
  if (z[3] == ':') return 4;
  if (z.size() >= 5 && ist_gross(z[3]) && z[4] == ':') return 5;
  return 0;
}

// Removes line breaks at both ends but leaves blanks, and empties a text made of line breaks
// alone.
void ohne_zeilenumbruch_raender(std::string& s) {
  const auto a = s.find_first_not_of('\n');
  if (a == std::string::npos) {
    s.clear();
    return;
  }
  const auto b = s.find_last_not_of('\n');
  s = s.substr(a, b - a + 1);
}

std::vector<Feld> mt_felder(std::string_view roh) {
  std::string text;
  text.reserve(roh.size());
  for (size_t i = 0; i < roh.size(); ++i) {
    if (roh[i] == '\r') {
      text += '\n';
      // "\r\n" and a lone "\r" both become one '\n', so the splitting below needs to know just one
      // line ending.
      if (i + 1 < roh.size() && roh[i + 1] == '\n') ++i;
    } else {
      text += roh[i];
    }
  }
  std::vector<Feld> felder;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t ende = text.find('\n', pos);
    if (ende == std::string::npos) ende = text.size();
    const std::string_view zeile(text.data() + pos, ende - pos);
    // For ":60F:C240131" the length is 5, so the tag is "60F" and the content "C240131". A line
    // without a tag is added to the field before it; lines ahead of the first tag, such as a
    // header, are dropped.
    if (const size_t n = tag_laenge(zeile)) {
      felder.push_back({std::string(zeile.substr(1, n - 2)), std::string(zeile.substr(n))});
    } else if (!felder.empty()) {
      felder.back().inhalt += '\n';
      felder.back().inhalt.append(zeile);
    }
    pos = ende + 1;
  }
  for (auto& f : felder) {
    ohne_zeilenumbruch_raender(f.inhalt);
    // A line beginning with "-" ends the message.
    if (!f.inhalt.empty() && f.inhalt[0] == '-') f.inhalt.clear();
    // Cuts the field at the first line that starts with "-". The second trim then removes blank
    // lines that stood before it.
    if (const auto p = f.inhalt.find("\n-"); p != std::string::npos) f.inhalt.resize(p);
    ohne_zeilenumbruch_raender(f.inhalt);
  }
  return felder;
}

// YYMMDD; 00-68 are 2000-2068, 69-99 are 1969-1999.
std::optional<Datum> mt_datum(std::string_view s, bool* geklemmt = nullptr) {
  // Requires exactly six digits, so the arithmetic below works on plain digits. 240131 is 31
  // January 2024; 990131 is 31 January 1999.
  if (s.size() != 6 || !std::all_of(s.begin(), s.end(), ist_ziffer)) return std::nullopt;
  const int jj = (s[0] - '0') * 10 + (s[1] - '0');
  const unsigned mm = static_cast<unsigned>((s[2] - '0') * 10 + (s[3] - '0'));
  const unsigned tt = static_cast<unsigned>((s[4] - '0') * 10 + (s[5] - '0'));
  const chr::year jahr{jj <= 68 ? 2000 + jj : 1900 + jj};
  const Datum d{jahr, chr::month{mm}, chr::day{tt}};
  if (d.ok()) return d;
  // Some banks write a day the month does not have (30 February): with a
  // caller that wants it, the month's last day stands in.
  if (!geklemmt || mm < 1 || mm > 12 || tt < 1 || tt > 31) return std::nullopt;
  *geklemmt = true;
  // 230230 becomes 28 February 2023. The flag is written only in this case, so the caller has to
  // set it to false beforehand.
  return Datum{chr::year_month_day_last{jahr, chr::month_day_last{chr::month{mm}}}};
}

// MT940 writes a decimal comma, so "1234,56" is parsed as 1234.56.
std::optional<Decimal> mt_betrag(std::string_view s) {
  std::string t(s);
  std::replace(t.begin(), t.end(), ',', '.');
  return betrag_im_rahmen(Decimal::parse(t));
}

// The amount is already signed: a debit balance is negative. The date may be missing although the
// amount was read.
struct Saldo {
  Decimal betrag;
  std::optional<Datum> datum;
  std::string waehrung;
};

// C or D, YYMMDD, currency, amount of digits and commas.
std::optional<Saldo> mt_saldo(std::string_view inhalt) {
  const std::string t = util::strip(inhalt);
  // The minimum length keeps the fixed positions below in range. In "C240131EUR1234,56" the date
  // starts at 1, the currency at 7 and the amount at 10.
  if (t.size() < 11 || (t[0] != 'C' && t[0] != 'D')) return std::nullopt;
  if (!std::all_of(t.begin() + 1, t.begin() + 7, ist_ziffer)) return std::nullopt;
  if (!std::all_of(t.begin() + 7, t.begin() + 10, ist_gross)) return std::nullopt;
  size_t e = 10;
  while (e < t.size() && (ist_ziffer(t[e]) || t[e] == ',')) ++e;
  // A mark, date and currency without a digit or comma after them are no balance.
  if (e == 10) return std::nullopt;
  Saldo s;
  s.betrag = mt_betrag(std::string_view(t).substr(10, e - 10)).value_or(Decimal{});
  if (t[0] == 'D') s.betrag = -s.betrag;
  s.datum = mt_datum(std::string_view(t).substr(1, 6));
  s.waehrung = t.substr(7, 3);
  return s;
}

// Two letters, two digits and 11 to 30 further characters, 15 to 34 in total. Like the patterns
// below it is compiled once, on first use.
const util::Regex& re_iban_mt() {
  static const util::Regex re(R"(\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b)");
  return re;
}

// Groups: value date, entry date, direction, optional letter, amount, type, rest.
// "2401310131DR12,50NTRFREF1//B2" splits into 240131, 0131, D, R, 12,50, NTRF and REF1//B2.
const util::Regex& re_61() {
  // The entry date may be blank (spaces); the transaction type is a letter
  // and up to three letters, digits or blanks, known to a list or not
  // ("NTRF", "S051", and banks that pad it: "S   ").
  static const util::Regex re(R"(([0-9]{6})([0-9]{4}| {1,4})?(RC|RD|C|D)([A-Z])?([0-9,]+)([A-Za-z][A-Za-z0-9 ]{0,3})(.*))",
                              util::re_dotall);
  return re;
}

const util::Regex& re_86_marker() {
  static const util::Regex re(R"((EREF|KREF|MREF|CRED|DEBT|SVWZ|ABWA|COAM|OAMT)\+)");
  return re;
}

}  // namespace

// Splits the content of field 86 into purpose, name, IBAN and reference. Without a '?' it has no
// subfields, and the whole text becomes the purpose.
Mt86 mt_86(std::string_view inhalt) {
  Mt86 out;
  if (inhalt.find('?') == std::string_view::npos) {
    out.zweck = nicht_leer(leerraum_zusammen(inhalt));
    return out;
  }
  std::string zweck_roh, name_roh;
  std::optional<std::string> iban;
  bool erster = true;
  size_t pos = 0;
  while (true) {
    const size_t q = inhalt.find('?', pos);
    const std::string_view teil = inhalt.substr(pos, q == std::string_view::npos ? std::string_view::npos : q - pos);
    // What stands before the first '?' carries no subfield number and is skipped.
    if (!erster) {
      std::string t;
      for (char c : teil)
        if (c != '\n') t += c;
      // Line breaks were removed first, since one can fall inside a number or a word. The first
      // two characters are the subfield number, the rest its value.
      const std::string nr = t.substr(0, std::min<size_t>(2, t.size()));
      const std::string wert = util::strip(t.size() > 2 ? std::string_view(t).substr(2) : std::string_view());
      if (nr.size() == 2 && ist_ziffer(nr[0]) && ist_ziffer(nr[1])) {
        const int n = (nr[0] - '0') * 10 + (nr[1] - '0');
        if ((n >= 20 && n <= 29) || (n >= 60 && n <= 63))
          zweck_roh += wert;
        else if (n == 31)
          iban = nicht_leer(ohne_leerraum_gross(wert));
        else if (n == 32 || n == 33)
          name_roh += wert;
      }
    }
    erster = false;
    if (q == std::string_view::npos) break;
    pos = q + 1;
  }

  std::string zweck = zweck_roh;
  // Searched in the joined text, so a marker split over two subfields is still found.
  // "EREF+A17SVWZ+Miete Mai" gives the reference A17 and the purpose "Miete Mai".
  const auto marker = re_86_marker().finditer(zweck_roh);
  if (!marker.empty()) {
    std::map<std::string, std::string> werte;
    for (size_t i = 0; i < marker.size(); ++i) {
      const size_t von = marker[i].end();
      // A value runs up to the next marker or the end of the text; if a marker occurs twice, its
      // values are joined.
      const size_t bis = i + 1 < marker.size() ? marker[i + 1].start() : zweck_roh.size();
      werte[marker[i].str(1)] += zweck_roh.substr(von, bis - von);
    }
    for (auto& [k, v] : werte) v = util::strip(v);
    // Without a filled SVWZ the purpose stays the full joined text, markers included, so nothing
    // the bank wrote is lost.
    if (auto it = werte.find("SVWZ"); it != werte.end() && !it->second.empty()) zweck = it->second;
    if (auto it = werte.find("EREF");
        it != werte.end() && !it->second.empty() && it->second != "NOTPROVIDED" && it->second != "NONREF")
      out.referenz = it->second;
  }
  out.zweck = nicht_leer(leerraum_zusammen(zweck));
  out.name = nicht_leer(leerraum_zusammen(name_roh));
  out.iban = iban;
  return out;
}

// Reads the text as one statement, even if it holds several messages. Fields that can't be read
// are skipped, so a text without usable fields gives an empty statement and no error.
Auszug lies_mt940(std::string_view text) {
  Auszug a;
  a.profil = "mt940";
  std::optional<size_t> offen;  // index of the booking a following field 86 belongs to

  for (const Feld& f : mt_felder(text)) {
    const std::string& tag = f.tag;
    if (tag == "25") {
      const std::string zeile = f.inhalt.substr(0, f.inhalt.find('\n'));
      std::string kompakt;
      for (char c : zeile)
        if (c != ' ') kompakt += c;
      // The IBAN is searched with blanks removed, as it may be written in groups. Otherwise the
      // part after the last slash is the account number: "12345678/0012345" gives "0012345".
      if (auto m = re_iban_mt().search(kompakt)) {
        a.iban = m->str();
      } else {
        const auto s = zeile.rfind('/');
        a.kontonummer = nicht_leer(util::strip(s == std::string::npos ? zeile : zeile.substr(s + 1)));
      }
    } else if (tag == "60F" || tag == "60M") {
      // The first readable opening balance stays, while closing balances below overwrite each
      // other, so a statement spread over several pages runs from its first to its last balance.
      // The currency read here is copied into the bookings that follow.
      if (a.saldo_start) continue;
      if (auto s = mt_saldo(f.inhalt)) {
        a.saldo_start = s->betrag;
        a.waehrung = s->waehrung;
        if (!a.von) a.von = s->datum;
      }
    } else if (tag == "62F" || tag == "62M") {
      if (auto s = mt_saldo(f.inhalt)) {
        a.saldo_ende = s->betrag;
        a.bis = s->datum;
      }
    } else if (tag == "61") {
      // Cleared before the checks that may skip this line. Otherwise the 86 of a skipped booking
      // would overwrite details of the one before it.
      offen.reset();
      if (a.buchungen.size() >= MAX_BUCHUNGEN)
        throw LeseFehler("MT940 hat mehr als " + std::to_string(MAX_BUCHUNGEN) +
                         " Buchungen; das ist kein echter Auszug.");
      // A second line of the field is joined on and ends up in the last group of the pattern.
      std::string zeile;
      for (char c : util::strip(f.inhalt))
        if (c != '\n') zeile += c;
      const auto m = re_61().fullmatch(zeile);
      if (!m) continue;
      bool geklemmt = false;
      const auto valuta = mt_datum(m->group(1), &geklemmt);
      auto betrag = mt_betrag(m->group(5));
      if (!valuta || !betrag) continue;
      if (geklemmt)
        a.hinweise.push_back("Buchung mit unmöglichem Datum " + std::string(m->group(1)) +
                             " auf den Monatsletzten gelegt (" + iso_datum(*valuta) + ").");
      const std::string_view richtung = m->group(3);
      // A reversed credit (RC) takes money away like a debit, so 50,00 becomes -50.00; a reversed
      // debit (RD) stays positive.
      if (richtung == "D" || richtung == "RC") betrag = -*betrag;

      Datum gebucht = *valuta;
      // The entry date has month and day but no year, so the value date's year is tried first. A
      // blank or impossible entry date leaves the value date in place.
      if (m->matched(2) && m->group(2).find(' ') == std::string_view::npos) {
        const std::string_view mmtt = m->group(2);
        const Datum d{valuta->year(), chr::month{static_cast<unsigned>((mmtt[0] - '0') * 10 + (mmtt[1] - '0'))},
                      chr::day{static_cast<unsigned>((mmtt[2] - '0') * 10 + (mmtt[3] - '0'))}};
        if (d.ok()) {
          gebucht = d;
          // A gap of more than 180 days means the year was wrong. Value date 30 December 2023 with
          // entry date 0102 first gives 2 January 2023, 362 days earlier, and is moved to 2
          // January 2024.
          const auto abstand = (chr::sys_days{gebucht} - chr::sys_days{*valuta}).count();
          // The booking date lies in the neighbouring year when value and booking date straddle New Year.
          std::optional<Datum> verschoben;
          if (abstand > 180) verschoben = Datum{gebucht.year() - chr::years{1}, gebucht.month(), gebucht.day()};
          if (abstand < -180) verschoben = Datum{gebucht.year() + chr::years{1}, gebucht.month(), gebucht.day()};
          // A 29 February moved into a year without it: the value date is the best we know.
          if (verschoben) gebucht = verschoben->ok() ? *verschoben : *valuta;
        }
      }

      Buchung b;
      b.buchungsdatum = gebucht;
      b.valuta = valuta;
      b.betrag = *betrag;
      const std::string_view rest = m->group(7);
      // The part before "//" is the customer's reference, the part after it the bank's: "REF1//B2"
      // gives "REF1".
      b.referenz = nicht_leer(util::strip(rest.substr(0, rest.find("//"))));
      if (b.referenz == "NONREF") b.referenz.reset();
      b.buchungstext = util::strip(m->group(6));
      // The purpose is set in advance so that a following field 86 is appended to it, as in
      // "Rücklastschrift Miete Mai".
      if (richtung == "RC" || richtung == "RD") {
        b.storno = true;
        b.zweck = "Rücklastschrift";
      }
      b.waehrung = a.waehrung;
      a.buchungen.push_back(std::move(b));
      // An index and not a pointer, because the vector may move its elements when it grows.
      offen = a.buchungen.size() - 1;
    } else if (tag == "86") {
      // An 86 that doesn't follow an accepted booking, such as one after the closing balance, has
      // nothing to describe and is ignored.
      if (!offen) continue;
      Buchung& b = a.buchungen[*offen];
      const Mt86 teile = mt_86(f.inhalt);
      b.gegenpartei = teile.name;
      if (b.zweck && teile.zweck)
        b.zweck = *b.zweck + " " + *teile.zweck;
      else if (teile.zweck)
        b.zweck = teile.zweck;
      b.gegen_iban = teile.iban;
      // The end-to-end reference replaces the one from field 61, which stays if there is none.
      if (teile.referenz) b.referenz = teile.referenz;
      offen.reset();
    }
  }

  // Fills just the missing end, so a date taken from a balance is kept, unlike in the CAMT reader.
  if (!a.buchungen.empty() && (!a.von || !a.bis)) {
    Datum lo = a.buchungen.front().buchungsdatum, hi = lo;
    for (const auto& b : a.buchungen) {
      lo = std::min(lo, b.buchungsdatum);
      hi = std::max(hi, b.buchungsdatum);
    }
    if (!a.von) a.von = lo;
    if (!a.bis) a.bis = hi;
  }
  return a;
}

}  // namespace fendrel::bank
