// Candidates for a booking, the one assignment and the one release, return
// debits and the matching of freshly imported bookings to invoices.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/skonto_zahlung.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zahlungen {

using db::Wert;
using util::Json;

namespace {

auto log() { return logging_setup::get_logger("zahlungen"); }

// Half a cent rounds up, so 0.125 becomes 0.13. Amounts pass through here before they are compared
// or stored as cents.
Decimal cent(const Decimal& d) { return d.quantize(2, util::Rounding::half_up); }

// Six digits of microseconds of the current second.
std::string mikros() {
  const auto jetzt = std::chrono::system_clock::now().time_since_epoch();
  // The remainder drops the full seconds and leaves 0 to 999999. loesen() appends the digits to a
  // time stamp so that two releases within one second still get different event keys.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(jetzt).count() % 1000000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(us));
  return buf;
}

// One bank booking as stored. `cents` keeps its sign, which decides the direction in
// richtung_fuer(); betrag() drops it, so scoring and assignment work with positive amounts only.
struct Buchung {
  std::int64_t id = 0, konto_id = 0, cents = 0;
  std::string datum, waehrung, gegenpartei, zweck, buchungstext, referenz, gegen_iban, zeilen_hash;
  bool storno = false;
  std::optional<std::int64_t> document_id;
  Decimal betrag() const { return Decimal::from_cents(std::abs(cents)); }
};

// The column order is a contract with buchung_lesen(), which reads by position: a column added in
// the middle shifts all that follow. An empty or missing currency reads as EUR, so the currency
// comparisons further down have a value on the booking's side.
const char* const BUCHUNG_SQL =
    "SELECT id, konto_id, buchungsdatum, betrag_cents, COALESCE(NULLIF(waehrung, ''), 'EUR'), "
    "COALESCE(gegenpartei, ''), COALESCE(zweck, ''), COALESCE(buchungstext, ''), COALESCE(referenz, ''), "
    "COALESCE(gegen_iban, ''), storno, zeilen_hash, document_id FROM buchungen WHERE id = ?";

// Gives none for an unknown id, and the callers treat that as nothing to do. The text columns that
// may be null were already turned into empty strings by the query.
std::optional<Buchung> buchung_lesen(db::Connection& conn, std::int64_t id) {
  auto z = conn.query_one(BUCHUNG_SQL, {id});
  if (!z) return std::nullopt;
  Buchung b;
  b.id = (*z)[0].as_int();
  b.konto_id = (*z)[1].as_int();
  b.datum = (*z)[2].as_text();
  b.cents = (*z)[3].as_int();
  b.waehrung = (*z)[4].as_text();
  b.gegenpartei = (*z)[5].as_text();
  b.zweck = (*z)[6].as_text();
  b.buchungstext = (*z)[7].as_text();
  b.referenz = (*z)[8].as_text();
  b.gegen_iban = (*z)[9].as_text();
  b.storno = (*z)[10].as_int() != 0;
  b.zeilen_hash = (*z)[11].as_text();
  b.document_id = (*z)[12].opt_int();
  return b;
}

// Lower-case ASCII and the German umlauts as their UTF-8 bytes.
std::string klein(std::string_view s) {
  std::string r(s);
  for (std::size_t i = 0; i < r.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(r[i]);
    if (c >= 'A' && c <= 'Z') r[i] = static_cast<char>(c + 32);
    // An umlaut is two bytes in UTF-8, 0xC3 and a second one. Lower case lies 0x20 above upper
    // case there too: Ä is C3 84, ä is C3 A4. Other letters behind 0xC3 stay as they are.
    if (c == 0xC3 && i + 1 < r.size()) {
      unsigned char n = static_cast<unsigned char>(r[i + 1]);
      if (n == 0x84 || n == 0x96 || n == 0x9C) r[i + 1] = static_cast<char>(n + 0x20);  // Ä Ö Ü
      // Steps over the second byte, which belongs to the letter just handled.
      ++i;
    }
  }
  return r;
}

// Splits text into its distinct lower-case words of at least three characters; everything that is
// not a letter, digit, umlaut or ß separates. "Müller & Co. GmbH" gives {müller, gmbh}: "co" is
// too short to tell parties apart.
std::set<std::string> wortmenge(std::string_view text) {
  const std::string t = klein(text);
  std::set<std::string> menge;
  std::string wort;
  // Counted apart from the bytes, because an umlaut takes two of them: "für" has four bytes but
  // three characters, "öl" three bytes but only two characters.
  std::size_t zeichen = 0;
  auto fertig = [&] {
    if (zeichen >= 3) menge.insert(wort);
    wort.clear();
    zeichen = 0;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      wort += static_cast<char>(c);
      ++zeichen;
    } else if (c == 0xC3 && i + 1 < t.size() &&
               (t[i + 1] == '\xA4' || t[i + 1] == '\xB6' || t[i + 1] == '\xBC' || t[i + 1] == '\x9F')) {
      // Takes both bytes of the umlaut as one character; the extra step of `i` keeps the second
      // byte from being read as a separator.
      wort += t.substr(i, 2);
      ++zeichen;
      ++i;
    } else {
      fertig();
    }
  }
  // The last word has no separator behind it and would be lost without this call.
  fertig();
  return menge;
}

// Shared words divided by the size of the smaller set, so a short name inside a longer text still
// counts fully: "Meier Bau" against "Meier Bau GmbH Köln" gives 2/2 = 1. A side without usable
// words gives 0, which also avoids the division by zero.
double aehnlich(std::string_view a, std::string_view b) {
  const auto x = wortmenge(a), y = wortmenge(b);
  if (x.empty() || y.empty()) return 0;
  std::size_t gemeinsam = 0;
  for (const auto& w : x) gemeinsam += y.count(w);
  return static_cast<double>(gemeinsam) / static_cast<double>(std::min(x.size(), y.size()));
}

// Reduces a text to lower-case ASCII letters and digits, so different spellings of an invoice
// number meet: "RE-2024/017" and "re 2024 017" both become "re2024017".
std::string knapp(std::string_view s) {
  std::string r;
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') r += static_cast<char>(c + 32);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) r += static_cast<char>(c);
  }
  return r;
}

// Looks for the invoice number inside each text on its own, so a match cannot be pieced together
// from the end of one field and the start of the next.
bool referenz_drin(const std::optional<std::string>& nummer, std::initializer_list<std::string_view> texte) {
  if (!nummer) return false;
  const auto n = knapp(*nummer);
  // Very short numbers turn up by chance in dates and other references. "R-12" shrinks to "r12"
  // and is refused, "RE-12" shrinks to "re12" and is searched.
  if (n.size() < 4) return false;
  for (auto t : texte)
    if (!t.empty() && knapp(t).find(n) != std::string::npos) return true;
  return false;
}

// Drops blanks and raises letters. The known IBANs are stored in this form, so a lookup in those
// sets has to normalise its side as well.
std::string iban_norm(std::string_view s) {
  std::string r;
  for (unsigned char c : s)
    if (!std::isspace(c)) r += static_cast<char>(std::toupper(c));
  return r;
}

// Scores one open item against one booking amount, or gives none when they cannot belong together.
// Number 1.0, IBAN 0.6 and name 0.3 add up with the fit of the amount (0.05 to 0.5) and nearness
// in time (up to 0.1). IBAN plus exact amount reaches at least 1.1; IBAN plus a part payment
// without the name stays at 0.8 or less, below SCHWELLE. `betrag` is passed separately because
// part of the booking may already be used up.
std::optional<Kandidat> bewerte(const config::Settings& settings, const Posten& p, const Buchung& b,
                                const Decimal& betrag, const std::set<std::string>& ibans) {
  if (b.waehrung != p.waehrung || !(betrag > Decimal(0)) || !(p.offen() > Decimal(0))) return std::nullopt;
  double punkte = 0;
  std::vector<std::string> gruende;
  const bool nummer = referenz_drin(p.nummer, {b.zweck, b.referenz, b.buchungstext});
  if (nummer) {
    punkte += 1.0;
    gruende.push_back(i18n::gettext("Rechnungsnummer im Zweck"));
  }
  const bool iban = !b.gegen_iban.empty() && ibans.count(iban_norm(b.gegen_iban));
  if (iban) {
    punkte += 0.6;
    gruende.push_back(i18n::gettext("IBAN bekannt"));
  }
  // The party may stand in the counterparty field or only in the purpose, so the better of both
  // counts. Half of the shorter side's words must agree.
  const bool name = std::max(aehnlich(p.partei, b.gegenpartei), aehnlich(p.partei, b.zweck)) >= 0.5;
  if (name) {
    punkte += 0.3;
    gruende.push_back(i18n::gettext("Name passt"));
  }
  const Decimal offen = p.offen();
  const Decimal t = toleranz(settings, offen);
  // The tolerance is taken from the open amount, not from the booking, and applies in both
  // directions.
  const Decimal d = (betrag - offen).abs();
  std::string art;
  if (betrag == offen) {
    art = "voll";
    punkte += 0.5;
    gruende.push_back(i18n::gettext("Betrag exakt"));
  } else if (d <= t) {
    // Checked before the smaller and larger cases, so a few cents too little or too much still
    // count as a full payment instead of a part payment or an overpayment.
    art = "voll";
    punkte += 0.4;
    gruende.push_back(i18n::formatieren(i18n::gettext("Betrag bis auf %(abstand)s genau"),
                                        Json{{"abstand", geldtext(d, p.waehrung)}}));
  } else if (betrag < offen) {
    // A smaller amount fits almost any larger invoice, so it needs the number or the IBAN; a
    // matching name is not enough.
    if (!nummer && !iban) return std::nullopt;
    art = "teil";
    punkte += 0.1;
    // zuordnen() rebuilds this very sentence to find and replace it once a discount has settled
    // the invoice. Wording and amount format must stay the same in both places.
    gruende.push_back(i18n::formatieren(i18n::gettext("Teilzahlung, es fehlen %(rest)s"),
                                        Json{{"rest", geldtext(offen - betrag, p.waehrung)}}));
  } else if (nummer || iban) {
    // With number or IBAN an overpayment of any size is offered as a candidate; nach_import() sets
    // its own limit before it assigns one without a person.
    art = "ueber";
    punkte += 0.1;
    gruende.push_back(i18n::formatieren(i18n::gettext("Überzahlung um %(zuviel)s"),
                                        Json{{"zuviel", geldtext(betrag - offen, p.waehrung)}}));
  } else if (name && (betrag - offen) * Decimal(10) <= offen) {
    // With only the name, at most a tenth too much is accepted. For 50.00 open, 55.00 passes (5.00
    // * 10 <= 50.00) and 55.01 does not.
    art = "ueber";
    punkte += 0.05;
    gruende.push_back(i18n::formatieren(i18n::gettext("Trinkgeld oder Aufschlag? %(zuviel)s über dem Beleg"),
                                        Json{{"zuviel", geldtext(betrag - offen, p.waehrung)}}));
  } else {
    return std::nullopt;
  }
  if (p.datum) {
    // A booking date that cannot be read is replaced by the item's current day, so the candidate
    // is still scored.
    const auto tag = iso_tag(b.datum).value_or(p.heute);
    const double tage = std::abs(static_cast<double>(tage_zwischen(*p.datum, tag)));
    // Falls evenly from 0.1 on the invoice day to 0 at 90 days: 45 days give 0.05. The distance is
    // absolute, so a booking before the invoice date is treated like one after it.
    punkte += 0.1 * std::max(0.0, 1.0 - tage / 90.0);
  }
  // Without number or IBAN the score is held at 0.84, just under SCHWELLE. Name, exact amount and
  // same day would add up to 0.9 and be assigned automatically; this way they remain a proposal.
  if (!nummer && !iban) punkte = std::min(punkte, SCHWELLE - 0.01);
  Kandidat k;
  k.document_id = p.document_id;
  // Three decimals are enough for sorting and display, and a score capped at 0.84 is not lifted to
  // the threshold by the rounding.
  k.punkte = std::round(punkte * 1000.0) / 1000.0;
  for (std::size_t i = 0; i < gruende.size(); ++i) k.grund += (i ? ", " : "") + gruende[i];
  k.art = art;
  k.betrag = betrag;
  k.nummer = p.nummer;
  k.partei = p.partei;
  k.offen = offen;
  return k;
}

// Money coming in pays an outgoing invoice, money going out an incoming one. An amount of zero
// falls on the second side, where bewerte() refuses it.
std::string richtung_fuer(const Buchung& b) { return b.cents > 0 ? std::string(AUS) : std::string(EIN); }

}  // namespace

// The smaller of a percentage and a fixed sum. With 1 percent and 5 euros, 300.00 allows 3.00,
// while 2000.00 allows 5.00 instead of 20.00. These two values also stand in when a setting cannot
// be parsed.
Decimal toleranz(const config::Settings& settings, const Decimal& betrag) {
  const Decimal prozent = Decimal::parse(std::to_string(settings.zahlungen.toleranz_prozent())).value_or(Decimal(1));
  const Decimal euro = Decimal::parse(std::to_string(settings.zahlungen.toleranz_euro())).value_or(Decimal(5));
  const Decimal anteil = Decimal::divide(betrag * prozent, Decimal(100), 10);
  return cent(std::min(anteil, euro));
}

// ---- the stock ---------------------------------------------------------------------

Bestand::Bestand(db::Connection& conn, const config::Settings& settings)
    : conn_(conn), settings_(settings), posten_(offene_posten(conn, settings)) {}

// The pointers lead into `posten_` and hold only until the next aktualisieren(), which may erase,
// append or overwrite items. Use them up before any assignment.
std::vector<const Posten*> Bestand::offene(std::string_view richtung) const {
  std::vector<const Posten*> r;
  for (const auto& p : posten_)
    if (p.richtung == richtung && p.offen() > Decimal(0)) r.push_back(&p);
  return r;
}

// For an item in the stock the answer comes from the grouped party query; any other document is
// looked up alone. Both share one cache, so the second call for a document costs no query.
const std::set<std::string>& Bestand::ibans(std::int64_t document_id) {
  auto p = std::find_if(posten_.begin(), posten_.end(), [&](const Posten& x) { return x.document_id == document_id; });
  if (p != posten_.end()) return ibans(*p);
  auto it = ibans_.find(document_id);
  if (it == ibans_.end()) it = ibans_.emplace(document_id, bekannte_ibans(conn_, document_id)).first;
  return it->second;
}

// Returns the IBANs the item's party is known to use, from bookings already linked to any of its
// documents. The reference stays good while further documents are looked up, since map nodes do
// not move, but ends with aktualisieren().
const std::set<std::string>& Bestand::ibans(const Posten& posten) {
  const auto document_id = posten.document_id;
  const Posten* p = &posten;
  auto it = ibans_.find(document_id);
  if (it != ibans_.end()) return it->second;
  // one query for the whole stock instead of one per document
  if (!partei_ibans_) {
    // Filled before the query runs, so a stock without a single linked booking also counts as
    // loaded and is not queried again for each item.
    partei_ibans_.emplace();
    // The first half reads bookings linked whole, the second those linked through shares; UNION
    // removes the pairs found in both. The party is the customer for an outgoing invoice and the
    // supplier for everything else, matching the key used in the lookup below.
    for (const auto& z : conn_.query(
             "SELECT e.document_type, CASE e.document_type WHEN 'OUTGOING_INVOICE' THEN e.customer ELSE e.supplier "
             "END, b.gegen_iban FROM buchungen b JOIN extractions e ON e.document_id = b.document_id WHERE "
             "COALESCE(b.gegen_iban, '') <> '' UNION SELECT e.document_type, CASE e.document_type WHEN "
             "'OUTGOING_INVOICE' THEN e.customer ELSE e.supplier END, b.gegen_iban FROM zahlungsanteile a JOIN "
             "buchungen b ON b.id = a.buchung_id JOIN extractions e ON e.document_id = a.document_id WHERE "
             "COALESCE(b.gegen_iban, '') <> ''"))
      if (!z[1].as_text().empty())
        (*partei_ibans_)[{z[0].as_text() == "OUTGOING_INVOICE" ? "aus" : "ein", z[1].as_text()}].insert(
            iban_norm(z[2].as_text()));
  }
  // An incoming invoice brings its own IBAN, so even the first payment to a new supplier can be
  // recognised. For an outgoing invoice that field is not taken, only what the customer's earlier
  // bookings show.
  std::set<std::string> r;
  if (p->richtung == EIN)
    if (auto own = conn_.scalar("SELECT iban FROM extractions WHERE document_id = ?", {document_id}).opt_text();
        own && !own->empty())
      r.insert(iban_norm(*own));
  // Items whose party reads "unbekannt" have nothing in common, so they must not lend each other
  // IBANs.
  if (p->partei != "unbekannt")
    if (auto f = partei_ibans_->find({p->richtung, p->partei}); f != partei_ibans_->end())
      r.insert(f->second.begin(), f->second.end());
  return ibans_.emplace(document_id, std::move(r)).first->second;
}

// Brings the stock in line after a payment change: a paid or vanished item leaves, a changed one
// is replaced, and one that owes again, for example after a return debit, comes back. It must run
// after every assignment made while the stock is in use, otherwise the next booking is compared
// with an amount already paid.
void Bestand::aktualisieren(std::int64_t document_id) {
  auto neu = posten(conn_, settings_, document_id);
  auto it = std::find_if(posten_.begin(), posten_.end(), [&](const Posten& p) { return p.document_id == document_id; });
  if (!neu || neu->zustand() == "bezahlt") {
    if (it != posten_.end()) posten_.erase(it);
  } else if (it != posten_.end()) {
    *it = std::move(*neu);
  } else {
    posten_.push_back(std::move(*neu));
  }
  // A new link may teach a new IBAN for the party, which concerns all its other invoices too. Both
  // caches are dropped whole, so the next booking of the same import already profits from it.
  ibans_.clear();
  partei_ibans_.reset();
}

// The same set as Bestand::ibans() builds, for a single document and without loading the stock. An
// unknown document gives an empty set; a missing party leaves at most the invoice's own IBAN.
std::set<std::string> bekannte_ibans(db::Connection& conn, std::int64_t document_id) {
  std::set<std::string> r;
  auto ex = conn.query_one("SELECT document_type, iban, supplier, customer FROM extractions WHERE document_id = ?",
                           {document_id});
  if (!ex) return r;
  const auto typ = (*ex)[0].as_text();
  if (typ == "INCOMING_INVOICE" && !(*ex)[1].as_text().empty()) r.insert(iban_norm((*ex)[1].as_text()));
  const auto partei = typ == "OUTGOING_INVOICE" ? (*ex)[3].opt_text() : (*ex)[2].opt_text();
  if (!partei || partei->empty()) return r;
  // The column name is one of two fixed words and may therefore be joined into the SQL; the
  // party's name itself is bound as a parameter.
  const std::string spalte = typ == "OUTGOING_INVOICE" ? "customer" : "supplier";
  // Either side may be the large one: a party with thousands of documents in
  // a stock with few linked bookings, or a small party where most bookings
  // are linked. The database keeps no statistics, so the planner always
  // walks the party's documents; the links are counted (both from small
  // indexes) and the walk starts from the smaller side. The IBANs are the same.
  const auto verknuepft = conn.scalar("SELECT (SELECT COUNT(*) FROM buchungen WHERE document_id IS NOT NULL) + "
                                      "(SELECT COUNT(*) FROM zahlungsanteile)")
                              .as_int();
  // Counting stops one past the number of links, because only "more than that" matters. With 40
  // links, a party with 5000 documents counts 41 and the walk starts from the bookings; a party
  // with 12 counts 12 and the walk starts from its documents.
  const auto belege = conn.scalar("SELECT COUNT(*) FROM (SELECT 1 FROM extractions WHERE " + spalte +
                                      " = ?1 LIMIT ?2)",
                                  {*partei, verknuepft + 1})
                          .as_int();
  // From the bookings side only the linked ones are walked, through their index.
  const bool von_buchungen = belege > verknuepft;
  // SQLite keeps the written table order for CROSS JOIN, while a plain JOIN leaves the order to
  // the planner. INDEXED BY makes the statement fail if idx_buchungen_doc does not exist, so that
  // index cannot be dropped or renamed without changing this query.
  const std::string verbund = von_buchungen ? " CROSS JOIN " : " JOIN ";
  const std::string sql = "SELECT b.gegen_iban FROM buchungen b" +
                          std::string(von_buchungen ? " INDEXED BY idx_buchungen_doc" : "") + verbund +
                          "extractions e ON e.document_id = b.document_id WHERE b.document_id IS NOT NULL AND e." +
                          spalte +
                          " = ?1 AND COALESCE(b.gegen_iban, '') <> '' UNION SELECT b.gegen_iban FROM zahlungsanteile a" +
                          verbund + "buchungen b ON b.id = a.buchung_id" + verbund +
                          "extractions e ON e.document_id = a.document_id WHERE e." + spalte +
                          " = ?1 AND COALESCE(b.gegen_iban, '') <> ''";
  for (const auto& z : conn.query(sql, {*partei})) r.insert(iban_norm(z[0].as_text()));
  return r;
}

// Scores every open item of the booking's direction with the booking's whole amount, best first.
// Shares the booking already carries are not subtracted here; nach_import() calls this only for
// bookings without any.
std::vector<Kandidat> kandidaten(db::Connection& conn, const config::Settings& settings, std::int64_t buchung_id,
                                 Bestand* bestand) {
  auto b = buchung_lesen(conn, buchung_id);
  if (!b) return {};
  std::optional<Bestand> eigener;
  // Without a given stock one is loaded for this call alone. That reads all open items, so a loop
  // over many bookings should pass its own.
  if (!bestand) bestand = &eigener.emplace(conn, settings);
  std::vector<Kandidat> liste;
  // One shared empty set for bookings without a counterparty IBAN, which spares the IBAN lookup
  // for every item. It is a named object so that the choice below binds a reference and copies
  // nothing.
  static const std::set<std::string> keine;
  for (const Posten* p : bestand->offene(richtung_fuer(*b)))
    if (auto k = bewerte(settings, *p, *b, b->betrag(), b->gegen_iban.empty() ? keine : bestand->ibans(*p)))
      liste.push_back(*k);
  // Equal scores keep the order of the stock, so repeated calls list them alike.
  std::stable_sort(liste.begin(), liste.end(), [](const Kandidat& x, const Kandidat& y) { return x.punkte > y.punkte; });
  return liste;
}

// Looks for two to four open items that one booking pays together and returns the first group
// whose sum fits, smaller groups first. An empty answer means no group; a single item is left to
// kandidaten().
std::vector<Kandidat> sammelzahlung(db::Connection& conn, const config::Settings& settings, std::int64_t buchung_id,
                                    Bestand* bestand) {
  auto b = buchung_lesen(conn, buchung_id);
  if (!b) return {};
  std::optional<Bestand> eigener;
  if (!bestand) bestand = &eigener.emplace(conn, settings);
  const Decimal betrag = b->betrag();
  // Keeps the two strong features beside the item, since they are needed again for the group check
  // and for the reason text.
  struct Glied {
    const Posten* p;
    bool nummer, iban;
  };
  std::vector<Glied> glieder;
  for (const Posten* p : bestand->offene(richtung_fuer(*b))) {
    if (p->waehrung != b->waehrung) continue;
    const bool nummer = referenz_drin(p->nummer, {b->zweck, b->referenz});
    const bool iban = !b->gegen_iban.empty() && bestand->ibans(*p).count(iban_norm(b->gegen_iban)) > 0;
    const bool name = std::max(aehnlich(p->partei, b->gegenpartei), aehnlich(p->partei, b->zweck)) >= 0.5;
    if (nummer || iban || name) glieder.push_back({p, nummer, iban});
    // Twelve members bound the search: 66 pairs, 220 triples and 495 groups of four, 781 sums at
    // most. Items beyond that, in stock order, are not looked at.
    if (glieder.size() == 12) break;
  }
  if (glieder.size() < 2) return {};
  const std::size_t n = glieder.size();
  for (std::size_t groesse = 2; groesse <= 4 && groesse <= n; ++groesse) {
    std::vector<std::size_t> idx(groesse);
    // Begins with the first members, 0, 1 and so on; the indices stay in ascending order, so no
    // group is tried twice.
    for (std::size_t i = 0; i < groesse; ++i) idx[i] = i;
    while (true) {
      Decimal summe(0);
      std::set<std::string> parteien;
      bool anker = false;
      for (auto i : idx) {
        summe += glieder[i].p->offen();
        parteien.insert(glieder[i].p->partei);
        anker = anker || glieder[i].nummer || glieder[i].iban;
      }
      // Invoices of one party may be grouped on the sum alone. Once several parties are mixed, at
      // least one member must be named by number or IBAN, because sums of unrelated invoices meet
      // an amount by chance.
      if ((summe - betrag).abs() <= toleranz(settings, summe) && (parteien.size() <= 1 || anker)) {
        std::vector<Kandidat> gruppe;
        Decimal rest = betrag;
        for (std::size_t j = 0; j < idx.size(); ++j) {
          const auto& g = glieder[idx[j]];
          Kandidat k;
          k.document_id = g.p->document_id;
          // A group is not scored in steps: it fits or it does not, and the fixed value lies above
          // SCHWELLE.
          k.punkte = 1.0;
          k.art = "voll";
          // All but the last member get their open amount and the last takes what remains, so the
          // shares add up to the booking exactly. Open 100.00 and 50.00 with 149.50 booked, inside
          // a tolerance of 1.50, give 100.00 and 49.50. zuordnen() would refuse a share beyond the
          // booking's amount.
          k.betrag = cent(j + 1 < idx.size() ? g.p->offen() : rest);
          rest -= k.betrag;
          k.grund = i18n::gettext("Sammelzahlung");
          if (g.nummer) k.grund += ", " + i18n::gettext("Rechnungsnummer im Zweck");
          if (g.iban) k.grund += ", " + i18n::gettext("IBAN bekannt");
          k.nummer = g.p->nummer;
          k.partei = g.p->partei;
          k.offen = g.p->offen();
          gruppe.push_back(std::move(k));
        }
        return gruppe;
      }
      // next combination in lexicographic order
      std::size_t i = groesse;
      while (i > 0 && idx[i - 1] == n - groesse + (i - 1)) --i;
      // Every index already stands at its highest place, so this size is exhausted and the next
      // larger one follows.
      if (i == 0) break;
      // Raises the rightmost index that still can move and lines up those behind it. With four
      // members and pairs, {0,3} becomes {1,2}, and the round ends after {2,3}.
      ++idx[i - 1];
      for (std::size_t j = i; j < groesse; ++j) idx[j] = idx[j - 1] + 1;
    }
  }
  return {};
}

// The choices a person has when the amounts differ: for 100.00 open, 97.00 free offers a reduction
// or a part payment, 120.00 free leaves a rest on the booking, and 100.00 needs no decision.
std::vector<std::string> entscheidungen(const Decimal& offen, const Decimal& frei) {
  // Both sides are rounded first, so a difference below one cent asks no question.
  const Decimal o = cent(offen), f = cent(frei);
  if (o == f) return {};
  if (f < o) return {"nachlass", "teilzahlung"};
  return {"rest_buchung"};
}

// What the booking can still give to this document. Its own share is left out of the sum because
// zuordnen() replaces it instead of adding to it: 500.00 booked and 300.00 on another invoice
// leave 200.00, whatever this document holds. Unknown bookings give 0, and the result does not
// fall below 0.
Decimal buchungsrest(db::Connection& conn, std::int64_t buchung_id, std::int64_t document_id) {
  auto b = conn.scalar("SELECT betrag_cents FROM buchungen WHERE id = ?", {buchung_id});
  if (b.is_null()) return Decimal(0);
  const auto andere =
      conn.scalar("SELECT COALESCE(SUM(abs(betrag_cents)), 0) FROM zahlungsanteile WHERE buchung_id = ? AND "
                  "document_id <> ?",
                  {buchung_id, document_id})
          .as_int();
  return Decimal::from_cents(std::max<std::int64_t>(0, std::abs(b.as_int()) - andere));
}

// The opposite view of kandidaten(): starts from an invoice and lists bookings that could pay it,
// with the data a person needs to choose. Nothing is written. A document without an open amount
// gives an empty list.
std::vector<Json> kandidaten_fuer_beleg(db::Connection& conn, const config::Settings& settings,
                                        std::int64_t document_id, int limit) {
  auto p = posten(conn, settings, document_id);
  if (!p || !(p->offen() > Decimal(0))) return {};
  const auto ibans = bekannte_ibans(conn, document_id);
  // Only bookings whose money moves in the invoice's direction are read. The condition is one of
  // two fixed texts, so joining it into the SQL brings in no foreign input.
  const char* vorzeichen = p->richtung == AUS ? "b.betrag_cents > 0" : "b.betrag_cents < 0";
  // Left out are bookings linked whole, those already holding a share of this document and those
  // whose amount is used up. The 400 newest are scored; `limit` applies only after the sorting, so
  // it keeps the best and not simply the latest.
  const std::string sql =
      std::string("SELECT b.id, COALESCE((SELECT SUM(abs(a.betrag_cents)) FROM zahlungsanteile a WHERE a.buchung_id "
                  "= b.id), 0) AS belegt, k.bezeichnung FROM buchungen b LEFT JOIN konten k ON k.id = b.konto_id "
                  "WHERE b.document_id IS NULL AND ") +
      vorzeichen +
      " AND NOT EXISTS (SELECT 1 FROM zahlungsanteile a WHERE a.buchung_id = b.id AND a.document_id = ?1) "
      "AND abs(b.betrag_cents) > COALESCE((SELECT SUM(abs(a.betrag_cents)) FROM zahlungsanteile a WHERE "
      "a.buchung_id = b.id), 0) ORDER BY b.buchungsdatum DESC, b.id DESC LIMIT 400";
  // Carries the score beside the finished record, so the sorting need not read it back from the
  // JSON.
  struct Eintrag {
    Json j;
    double punkte;
  };
  std::vector<Eintrag> liste;
  // The discount situation, looked at once and only when a booking is smaller.
  std::optional<std::optional<skonto::Lage>> skontolage;
  // Two empties with different meanings: the outer one says the discount has not been looked up
  // yet, the inner one that there is none. The lookup thus happens at most once per call, also
  // when its answer is none.
  auto skontohinweis = [&](std::int64_t buchung, const Decimal& frei) -> Json {
    if (!skontolage) skontolage = skonto::lage(conn, document_id, settings);
    if (!*skontolage) return nullptr;
    const auto& l = **skontolage;
    auto zeile = conn.query_one("SELECT buchungsdatum, valuta FROM buchungen WHERE id = ?", {buchung});
    if (!zeile) return nullptr;
    // The booking's free amount and its payment day together decide the kind; any kind other than
    // a discount in time or a late one gives no hint.
    const auto f = skonto::einordnen(l, frei, skonto::zahlungstag(*zeile, l.richtung));
    if (f.art != "skonto" && f.art != "skonto_spaet") return nullptr;
    return Json{{"satz", skonto::prozent_text(l.vereinbarung.satz)},
                {"frist", l.frist ? Json(models::iso_date(l.frist->ende)) : Json(nullptr)},
                {"fristgerecht", f.art == "skonto"}};
  };
  for (const auto& z : conn.query(sql, {document_id})) {
    const auto id = z[0].as_int();
    if (db::buchung_ist_erstattung(conn, id)) continue;
    auto b = buchung_lesen(conn, id);
    if (!b) continue;
    // Only the unused part is offered and scored. A booking of 500.00 with 300.00 on other
    // invoices is compared as 200.00, so it can be an exact match for an invoice of 200.00.
    const Decimal frei = Decimal::from_cents(std::abs(b->cents) - z[1].as_int());
    auto k = bewerte(settings, *p, *b, frei, ibans);
    if (!k || k->punkte < 0.3) continue;
    Json e{{"buchung_id", id},
           {"datum", b->datum},
           {"betrag", (b->cents < 0 ? -frei : frei).to_cents()},
           {"waehrung", b->waehrung},
           {"gegenpartei", b->gegenpartei},
           {"zweck", b->zweck},
           {"konto", z[2].as_text()},
           {"punkte", k->punkte},
           {"grund", k->grund},
           {"art", k->art},
           {"differenz", cent(p->offen() - frei).to_cents()},
           {"entscheidungen", entscheidungen(p->offen(), frei)},
           {"skonto", nullptr}};
    // Only a booking smaller than the open amount can be short by a discount, so the lookup is
    // skipped for the others and the field stays null.
    const auto passend = entscheidungen(p->offen(), frei);
    if (std::find(passend.begin(), passend.end(), "nachlass") != passend.end()) e["skonto"] = skontohinweis(id, frei);
    liste.push_back({std::move(e), k->punkte});
  }
  // Equal scores stay in the order of the query, newest booking first.
  std::stable_sort(liste.begin(), liste.end(), [](const Eintrag& x, const Eintrag& y) { return x.punkte > y.punkte; });
  std::vector<Json> r;
  for (auto& e : liste) {
    if (static_cast<int>(r.size()) >= limit) break;
    r.push_back(std::move(e.j));
  }
  return r;
}

// ---- workflow mirror ------------------------------------------------------------------

namespace {

// The note of the payment date the status "Bezahlt" records by itself.
const std::string_view AUTO_PAID_NOTE = "automatisch beim Status „Bezahlt“ gesetzt";

}  // namespace

// Moves the status only between OPEN and PAID; any other status is left as it is. The item is
// returned as it was passed in or read at the start and is not read again after the status has
// changed.
std::optional<Posten> bezahltstatus_angleichen(db::Connection& conn, const config::Settings& settings,
                                               const Folgen& folgen, std::int64_t document_id, std::optional<Posten> p,
                                               const std::optional<std::string>& am) {
  if (!p) p = posten(conn, settings, document_id);
  auto status = conn.scalar("SELECT workflow_status FROM documents WHERE id = ?", {document_id}).opt_text();
  if (!p || !status) return p;
  std::optional<models::WorkflowStatus> ziel;
  // Nothing open is not enough: some money must have been paid, so an invoice that owes nothing
  // from the outset is not marked as paid.
  const bool voll = p->offen() == Decimal(0) && p->gezahlt > Decimal(0);
  if (voll && *status == "OPEN") ziel = models::WorkflowStatus::PAID;
  else if (!voll && *status == "PAID") ziel = models::WorkflowStatus::OPEN;
  // Set to "Bezahlt" by hand before the booking came: the automatic payment
  // date gives way to the booking's day.
  else if (voll && *status == "PAID" && am &&
           !conn.scalar("SELECT 1 FROM corrections WHERE document_id = ? AND scope = 'extraction' AND field_name = "
                        "'payment_date' AND note = ? AND COALESCE(corrected_value, '') <> ?",
                        {document_id, std::string(AUTO_PAID_NOTE), *am})
                .is_null())
    ziel = models::WorkflowStatus::PAID;
  // Without a status function, or with nothing to change, the payment itself stands and only the
  // status is left alone.
  if (!ziel || !folgen.status_setzen) return p;
  try {
    folgen.status_setzen(conn, settings, document_id, *ziel, am);
  } catch (const std::exception& e) {
    // Inside a finance action a refused status must reach the caller, so that payment and status
    // are not kept apart. Outside one the payment is already stored and the failure is only
    // logged.
    if (im_vorgang(conn)) throw;
    log()->warn("Belegstatus nach Zahlung nicht gesetzt: {}", e.what());
  }
  return p;
}

// ---- assignment --------------------------------------------------------------------------

namespace {

// Writes the one event that fits the state after the assignment. `p` is the item read again
// afterwards, `vorher` the amount open before it, so the text can say what remains out of how
// much.
void ereignis_nach_zuordnung(db::Connection& conn, const Posten& p, const Buchung& b, const Decimal& betrag,
                             const Decimal& vorher, const std::string& grund) {
  const Json werte{{"wer", wer(p)},
                   {"betrag", geldtext(betrag, p.waehrung)},
                   {"datum", datumtext(iso_tag(b.datum))},
                   {"offen", geldtext(p.offen(), p.waehrung)},
                   {"vorher", geldtext(vorher, p.waehrung)},
                   {"zuviel", geldtext(p.ueberzahlt(), p.waehrung)}};
  auto f = [&](const char* t) { return i18n::formatieren(i18n::gettext(t), werte); };
  std::string art, text;
  // For a liability there is one kind, whether paid in part or in full; the rest, if any, goes
  // into the text. For a claim the kind itself tells part, full and too much apart.
  if (p.richtung == EIN) {
    art = ZAHLUNG_AUSGANG;
    text = f("%(wer)s: %(betrag)s bezahlt am %(datum)s.");
    if (p.offen() > Decimal(0)) text += " " + f("Offen bleiben %(offen)s.");
  } else if (p.ueberzahlt() > Decimal(0)) {
    art = UEBERZAHLUNG;
    text = f("%(wer)s: %(betrag)s eingegangen, %(zuviel)s zu viel.");
  } else if (p.offen() > Decimal(0)) {
    art = EINGANG_TEIL;
    text = f("%(wer)s: Teilzahlung %(betrag)s eingegangen, offen bleiben %(offen)s von %(vorher)s.");
  } else {
    art = EINGANG_VOLL;
    text = f("%(wer)s: %(betrag)s eingegangen, Rechnung bezahlt.");
  }
  if (!grund.empty()) text += " (" + grund + ")";
  Ereignis e;
  e.art = art;
  // The key has no time in it: assigning the same booking to the same invoice again, with the same
  // outcome, writes no second event. A changed amount that turns a part payment into a full one
  // has another kind and is reported.
  e.schluessel = art + "|" + std::to_string(p.document_id) + "|" + std::to_string(b.id);
  e.text = text;
  e.document_id = p.document_id;
  e.buchung_id = b.id;
  e.betrag = betrag;
  ereignis(conn, e);
}

}  // namespace

// The one way a payment reaches an invoice. It checks, writes the share, links the booking whole
// where it belongs to this document alone, lets the discount follow, and only then reads the item
// again for event and status. The later steps rely on the earlier writes, so their order matters.
// An unknown booking or document gives none; a broken rule throws PostenFehler before the share is
// written.
std::optional<Posten> zuordnen(db::Connection& conn, const config::Settings& settings, const Folgen& folgen,
                               std::int64_t buchung_id, std::int64_t document_id, const Decimal& betrag_roh,
                               const Zuordnen& z) {
  std::optional<Posten> ergebnis;
  auto arbeit = [&](db::Connection& c) {
    auto b = buchung_lesen(c, buchung_id);
    const bool beleg_da = !c.scalar("SELECT 1 FROM documents WHERE id = ?", {document_id}).is_null();
    if (!b || !beleg_da) return;
    // Must be read before the write: the open amount of this moment is needed for the event and
    // for the discount text.
    auto vorher_p = posten(c, settings, document_id);
    std::optional<std::string> waehrung;
    if (vorher_p) {
      waehrung = vorher_p->waehrung;
    } else if (auto w = c.query_one("SELECT currency FROM extractions WHERE document_id = ?", {document_id})) {
      waehrung = (*w)[0].as_text().empty() ? "EUR" : (*w)[0].as_text();
    }
    // A document without an open item is checked by its extracted currency; one without an
    // extraction has no currency to compare and passes.
    if (waehrung && *waehrung != b->waehrung)
      throw PostenFehler(i18n::gettext("Buchung und Rechnung haben unterschiedliche Währungen."));
    if (b->document_id && *b->document_id != document_id)
      throw PostenFehler(i18n::gettext("Die Buchung hängt schon an einem anderen Beleg."));
    const Decimal betrag = cent(betrag_roh);
    if (!(betrag > Decimal(0))) throw PostenFehler(i18n::gettext("Der Betrag muss über null liegen."));
    const std::int64_t ganz = std::abs(b->cents);
    const Decimal vorher = vorher_p ? vorher_p->offen() : Decimal(0);
    {
      // The check of the free amount and the insert belong in one transaction, so that no other
      // share can take the same money in between.
      db::Transaktion tx(c, true);
      if (db::buchung_ist_erstattung(c, buchung_id))
        throw PostenFehler(i18n::gettext("Es sind schon Erstattungen zugeordnet. Entfernen Sie diese zuerst."));
      const auto andere = c.scalar("SELECT COALESCE(SUM(abs(betrag_cents)), 0) FROM zahlungsanteile WHERE "
                                   "buchung_id = ? AND document_id <> ?",
                                   {buchung_id, document_id})
                              .as_int();
      // Compared in whole cents against what other documents leave. With 500.00 booked and 300.00
      // elsewhere, 200.00 is accepted and 200.01 refused. This document's earlier share does not
      // count, because the insert replaces it.
      if (betrag.to_cents() > ganz - andere)
        throw PostenFehler(i18n::gettext("Der Anteil übersteigt den noch verfügbaren Betrag dieser Buchung."));
      // One row per booking and document: a second assignment overwrites amount, origin and
      // reason. Assigning 100.00 and later 80.00 leaves 80.00, not 180.00.
      c.execute(
          "INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents, zuordnung, grund) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(buchung_id, document_id) DO UPDATE SET betrag_cents = excluded.betrag_cents, zuordnung = "
          "excluded.zuordnung, grund = excluded.grund",
          {buchung_id, document_id, betrag.to_cents(), z.wie, z.grund});
      tx.commit();
    }
    std::optional<std::string> ersetzt;
    {
      db::Transaktion tx(c);
      // A booking that now pays an invoice loses its former classification. The old name is kept
      // so the event can tell what was replaced.
      ersetzt = db::einordnung_ersetzen(c, buchung_id);
      tx.commit();
    }
    // Asks whether any other document holds a share of this booking; only then may the whole
    // amount stand for this one.
    const bool allein = c.scalar("SELECT COUNT(*) FROM zahlungsanteile WHERE buchung_id = ? AND document_id <> ?",
                                 {buchung_id, document_id})
                            .as_int() == 0;
    std::optional<std::string> hinweis;
    if (betrag.to_cents() == ganz && allein) {
      // An existing link to this document is left alone, so repeating the assignment does not
      // write it again.
      if (b->document_id != document_id) db::buchung_zuordnen(c, buchung_id, document_id, z.wie);
      if (z.skonto) hinweis = skonto::bei_buchung(c, settings, folgen, document_id, buchung_id);
    } else if (b->document_id == document_id) {
      // The booking was linked whole to this document but now covers it only in part or shares it
      // with others. The link would still claim the full amount, so it goes, and the discount is
      // judged again without a booking.
      db::buchung_zuordnen(c, buchung_id, std::nullopt, "hand");
      hinweis = skonto::bei_buchung(c, settings, folgen, document_id, std::nullopt);
    }
    auto p = posten(c, settings, document_id);
    // The share stays stored for a document that has no open item; there is just no event, no
    // status change and no returned item.
    if (!p) return;
    p->hinweis = hinweis.value_or("");
    std::string grund = z.grund;
    // The candidate was scored against the gross amount and called the
    // booking a partial payment; the discount it drew has settled the invoice.
    if (p->skonto > Decimal(0) && p->offen() == Decimal(0) && vorher > betrag) {
      // Example: 100.00 open, 98.00 paid, 2.00 discount. The reason still says that 2,00 € are
      // missing; building the sentence again from the same difference finds exactly that part and
      // leaves the other reasons standing.
      const std::string teil = i18n::formatieren(i18n::gettext("Teilzahlung, es fehlen %(rest)s"),
                                                 Json{{"rest", geldtext(vorher - betrag, p->waehrung)}});
      if (const auto pos = grund.find(teil); pos != std::string::npos)
        grund.replace(pos, teil.size(), i18n::gettext("Betrag abzüglich Skonto"));
    }
    if (ersetzt) {
      if (!grund.empty()) grund += " · ";
      grund += i18n::formatieren(i18n::gettext("Die bisherige Einordnung „%(alt)s“ der Buchung ist damit ersetzt."),
                                 Json{{"alt", *ersetzt}});
    }
    if (z.melden) ereignis_nach_zuordnung(c, *p, *b, betrag, vorher, grund);
    // The first ten characters of the booking date are the ISO day, which is handed on as the day
    // of payment.
    ergebnis = bezahltstatus_angleichen(c, settings, folgen, document_id, p, b->datum.substr(0, 10));
  };
  vorgang(conn, {{document_id}, {buchung_id}}, arbeit);
  return ergebnis;
}

// Undoes an assignment in either form, share row or whole link, then brings discount, event and
// status into line. Releasing a pair that has no share deletes nothing, yet the following steps
// still run.
std::optional<Posten> loesen(db::Connection& conn, const config::Settings& settings, const Folgen& folgen,
                             std::int64_t buchung_id, std::int64_t document_id, bool melden) {
  std::optional<Posten> ergebnis;
  auto arbeit = [&](db::Connection& c) {
    // Read before the delete, since the event names the released amount. It is empty when the pair
    // had no share row, and the booking's own amount is used then.
    auto anteil = c.scalar("SELECT SUM(betrag_cents) FROM zahlungsanteile WHERE buchung_id = ? AND document_id = ?",
                           {buchung_id, document_id})
                      .opt_int();
    db::in_transaktion(c, [&] {
      c.execute("DELETE FROM zahlungsanteile WHERE buchung_id = ? AND document_id = ?", {buchung_id, document_id});
    });
    auto b = buchung_lesen(c, buchung_id);
    // Only a link to this very document is removed; one that leads to another document stays.
    if (b && b->document_id == document_id) db::buchung_zuordnen(c, buchung_id, std::nullopt, "hand");
    const auto hinweis = skonto::bei_buchung(c, settings, folgen, document_id, std::nullopt);
    auto p = posten(c, settings, document_id);
    if (!p) return;
    p->hinweis = hinweis.value_or("");
    const Decimal betrag = anteil ? Decimal::from_cents(std::abs(*anteil)) : buchungsbetrag(c, buchung_id);
    if (melden) {
      Ereignis e;
      e.art = GELOEST;
      // Time and microseconds make each release an event of its own, so assigning and releasing
      // the same pair twice is reported twice.
      e.schluessel = "geloest|" + std::to_string(document_id) + "|" + std::to_string(buchung_id) + "|" +
                     util::lokale_zeit("%Y%m%d%H%M%S") + mikros();
      e.text = i18n::formatieren(i18n::gettext("%(wer)s: Zuordnung von %(betrag)s gelöst."),
                                 Json{{"wer", wer(*p)}, {"betrag", geldtext(betrag, p->waehrung)}});
      e.document_id = document_id;
      // A booking that no longer exists is not referred to; the event then names only the
      // document.
      if (b) e.buchung_id = buchung_id;
      e.betrag = betrag;
      ereignis(c, e);
    }
    ergebnis = bezahltstatus_angleichen(c, settings, folgen, document_id, p);
  };
  vorgang(conn, {{document_id}, {buchung_id}}, arbeit);
  return ergebnis;
}

// ---- return debits --------------------------------------------------------------------------

namespace {

// Decides from the stored flag or the wording alone whether a booking may be a return debit. It is
// only the first sieve: zurueckgebucht() must also find a matching opposite booking.
bool nach_ruecklastschrift_klingt(const Buchung& b) {
  if (b.storno) return true;
  // The words below are lower case, so the text must be lowered too. Umlauts are listed in both
  // spellings, as banks write them either way.
  const std::string t = klein(b.zweck + " " + b.buchungstext + " " + b.gegenpartei);
  static const char* const TEILE[] = {"rücklastschrift", "ruecklastschrift", "rückbuchung",   "rueckbuchung",
                                      "rückgabe",        "rueckgabe",        "r-transaktion", "retoure",
                                      "storno",          "chargeback",       "zurückgebucht"};
  // These count inside longer words too, so "Rücklastschriftgebühr" is found.
  for (const char* w : TEILE)
    if (t.find(w) != std::string::npos) return true;
  const auto woerter = wortmenge(t);
  // These short words must stand alone: "return" counts, "returnable" does not.
  for (const char* w : {"return", "rvsl", "retour"})
    if (woerter.count(w)) return true;
  return false;
}

// Finds the earlier booking that this one takes back: same account, exactly the opposite amount,
// already assigned to a document and at most 120 days older. For a return on 2026-03-05 the search
// begins at 2025-11-05. Of several the latest wins; without one the booking is treated like any
// other.
std::optional<Buchung> zurueckgebucht(db::Connection& conn, const Buchung& b) {
  if (!nach_ruecklastschrift_klingt(b)) return std::nullopt;
  const Datum tag = iso_tag(b.datum).value_or(heute());
  // Dates are compared as text. The 0xFF byte behind the last day sorts after any time of day that
  // may follow the date, so bookings of that day are included.
  auto z = conn.scalar(
      "SELECT b.id FROM buchungen b WHERE b.konto_id = ? AND b.betrag_cents = ? AND b.id <> ? AND b.buchungsdatum "
      "BETWEEN ? AND ? AND (b.document_id IS NOT NULL OR EXISTS (SELECT 1 FROM zahlungsanteile a WHERE a.buchung_id "
      "= b.id)) ORDER BY b.buchungsdatum DESC, b.id DESC LIMIT 1",
      {b.konto_id, -b.cents, b.id, iso(plus_tage(tag, -120)), iso(tag) + "\xff"});
  if (z.is_null()) return std::nullopt;
  return buchung_lesen(conn, z.as_int());
}

// Takes back a payment by counter-entries: each document the old booking paid gets a negative
// share from the return, and the old shares stay as history. Returns the documents whose item was
// read again, so that nach_import() can refresh its stock.
std::vector<std::int64_t> ruecklastschrift_verbuchen(db::Connection& conn, const config::Settings& settings,
                                                     const Folgen& folgen, const Buchung& rueck, const Buchung& alt) {
  std::vector<std::int64_t> offen;
  vorgang(conn, {{}, {rueck.id, alt.id}}, [&](db::Connection& c) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ziele;
    for (const auto& z :
         c.query("SELECT document_id, betrag_cents FROM zahlungsanteile WHERE buchung_id = ? ORDER BY id", {alt.id}))
      ziele.emplace_back(z[0].as_int(), std::abs(z[1].as_int()));
    // A booking linked whole without share rows paid its one document with its full amount.
    if (ziele.empty() && alt.document_id) ziele.emplace_back(*alt.document_id, std::abs(alt.cents));
    const std::string grund = i18n::formatieren(i18n::gettext("Rücklastschrift zur Buchung vom %(datum)s"),
                                                Json{{"datum", datumtext(iso_tag(alt.datum))}});
    for (const auto& ziel : ziele) {
      const std::int64_t doc = ziel.first, cents = ziel.second;
      db::in_transaktion(c, [&] {
        // Example: the old booking paid 200.00 and 100.00 on two invoices, so the return enters
        // -200.00 and -100.00 and both are cancelled out. A second run overwrites the same rows
        // instead of doubling them.
        c.execute(
            "INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents, zuordnung, grund) VALUES (?, ?, ?, "
            "'auto', ?) ON CONFLICT(buchung_id, document_id) DO UPDATE SET betrag_cents = excluded.betrag_cents, "
            "zuordnung = 'auto', grund = excluded.grund",
            {rueck.id, doc, -cents, grund});
      });
      auto p = posten(c, settings, doc);
      if (!p) continue;
      Ereignis e;
      e.art = RUECKLASTSCHRIFT;
      e.schluessel = "ruecklastschrift|" + std::to_string(doc) + "|" + std::to_string(rueck.id);
      e.text = i18n::formatieren(
          i18n::gettext("%(wer)s: Rücklastschrift über %(betrag)s, die Rechnung ist wieder offen (%(offen)s)."),
          Json{{"wer", wer(*p)},
               {"betrag", geldtext(Decimal::from_cents(cents), p->waehrung)},
               {"offen", geldtext(p->offen(), p->waehrung)}});
      e.document_id = doc;
      e.buchung_id = rueck.id;
      e.betrag = Decimal::from_cents(cents);
      ereignis(c, e);
      // The discount rested on the payment that has just been withdrawn, so it is judged again
      // without a booking.
      skonto::bei_buchung(c, settings, folgen, doc, std::nullopt);
      auto status = c.scalar("SELECT workflow_status FROM documents WHERE id = ?", {doc}).opt_text();
      // Stricter than bezahltstatus_angleichen(): any status other than OPEN is set back, not only
      // PAID.
      if (status && *status != "OPEN" && folgen.status_setzen) {
        try {
          folgen.status_setzen(c, settings, doc, models::WorkflowStatus::OPEN, std::nullopt);
        } catch (const std::exception& ex) {
          if (im_vorgang(c)) throw;
          log()->warn("Belegstatus nach Zahlung nicht gesetzt: {}", ex.what());
        }
      }
      offen.push_back(doc);
    }
  });
  return offen;
}

// True when the booking has no share row, whatever its sign.
bool vorzeichen_frei(db::Connection& conn, std::int64_t id) {
  return conn.scalar("SELECT 1 FROM zahlungsanteile WHERE buchung_id = ? LIMIT 1", {id}).is_null();
}

void nachwirkungen_nach_auto(db::Connection& conn, const config::Settings& settings, const Folgen& folgen,
                             std::int64_t document_id) {
  auto gruende = conn.scalar("SELECT review_reasons FROM documents WHERE id = ?", {document_id}).as_text();
  // The quotation marks belong to the search, so only the complete reason in the stored list
  // matches and not a longer one containing it. Documents without this reason need no new decision
  // after a payment.
  if (gruende.find("\"verification_failed\"") == std::string::npos || !folgen.pruefgruende) return;
  try {
    folgen.pruefgruende(conn, settings, document_id);
  } catch (const std::exception& e) {
    if (im_vorgang(conn)) throw;
    log()->warn("Prüfgründe nach Zuordnung an {} nicht neu bewertet: {}", document_id, e.what());
  }
}

}  // namespace

Json ImportZahlen::als_json() const {
  return Json{{"zugeordnet", zugeordnet}, {"sammel", sammel}, {"ruecklastschrift", ruecklastschrift}, {"offen", offen}};
}

// Takes each imported booking through the same order: skip what is already settled, return debit,
// one clear candidate, group payment, otherwise count it as open. Skipped bookings appear in no
// counter. All of it runs as one finance action marked as automatic.
ImportZahlen nach_import(db::Connection& conn, const config::Settings& settings, const Folgen& folgen,
                         const std::vector<std::int64_t>& buchung_ids, const std::optional<Paare>& aufgehoben) {
  ImportZahlen zahlen;
  if (buchung_ids.empty()) return zahlen;
  vorgang(conn, {{}, buchung_ids, &settings, true}, [&](db::Connection& c) {
    // Loaded once for the whole import and updated after each assignment, so an invoice paid by
    // one booking is no longer offered to the next.
    Bestand bestand(c, settings);
    // without a given set: every pair a person released or undid
    const Paare aus = aufgehoben ? *aufgehoben : bankabgleich::aufgehobene_paare(c);
    for (const auto id : buchung_ids) {
      // Read inside the loop, because handling an earlier booking of the same list may have
      // changed this one.
      auto b = buchung_lesen(c, id);
      if (!b || b->document_id || !vorzeichen_frei(c, id) || db::buchung_ist_erstattung(c, id) ||
          db::buchung_eingeordnet(c, id))
        continue;
      // Must come before the candidates: the return of a customer's payment is money going out and
      // could otherwise be taken for the payment of an incoming invoice of the same amount.
      if (auto alt = zurueckgebucht(c, *b)) {
        for (auto doc : ruecklastschrift_verbuchen(c, settings, folgen, *b, *alt)) bestand.aktualisieren(doc);
        ++zahlen.ruecklastschrift;
        continue;
      }
      // Candidates at or above SCHWELLE, without the pairs a person took apart. The pair is known
      // by the row hash, not by the booking's id.
      std::vector<Kandidat> gute;
      for (auto& k : kandidaten(c, settings, id, &bestand))
        if (k.punkte >= SCHWELLE && !aus.count({b->zeilen_hash, k.document_id})) gute.push_back(std::move(k));
      // Only a single good candidate is assigned; with two the choice is unclear. An overpayment
      // may be at most a tenth: for 100.00 open, 110.00 is assigned and 110.01 is not. What fails
      // here still gets the group search.
      if (gute.size() == 1 && (gute[0].art != "ueber" || (b->betrag() - gute[0].offen) * Decimal(10) <= gute[0].offen)) {
        // The whole booking goes to the invoice even when it is more than the open amount, so the
        // excess shows up there as overpaid.
        zuordnen(c, settings, folgen, id, gute[0].document_id, b->betrag(), {"auto", gute[0].grund, true, true});
        bestand.aktualisieren(gute[0].document_id);
        nachwirkungen_nach_auto(c, settings, folgen, gute[0].document_id);
        ++zahlen.zugeordnet;
        continue;
      }
      auto gruppe = sammelzahlung(c, settings, id, &bestand);
      // a group with a pair a person undid is dropped whole
      if (std::any_of(gruppe.begin(), gruppe.end(),
                      [&](const auto& k) { return aus.count({b->zeilen_hash, k.document_id}) > 0; }))
        gruppe.clear();
      if (gruppe.empty()) {
        ++zahlen.offen;
        continue;
      }
      // The group holds copied values and no pointers into the stock, so the stock may be updated
      // while the loop runs.
      for (const auto& k : gruppe) {
        zuordnen(c, settings, folgen, id, k.document_id, k.betrag, {"auto", k.grund, true, true});
        bestand.aktualisieren(k.document_id);
        nachwirkungen_nach_auto(c, settings, folgen, k.document_id);
      }
      // Counts the booking once, however many invoices it paid.
      ++zahlen.sammel;
    }
  });
  return zahlen;
}

// Bookings of the last `tage` days with neither a whole link nor a share, oldest first. Refunds
// are sorted out afterwards one by one, as the query does not know them.
std::vector<std::int64_t> unzugeordnete(db::Connection& conn, int tage) {
  std::vector<std::int64_t> ids;
  for (const auto& z : conn.query(
           "SELECT b.id FROM buchungen b WHERE b.document_id IS NULL AND NOT EXISTS (SELECT 1 FROM zahlungsanteile a "
           "WHERE a.buchung_id = b.id) AND b.buchungsdatum >= ? ORDER BY b.buchungsdatum, b.id",
           {iso(plus_tage(heute(), -tage))}))
    if (!db::buchung_ist_erstattung(conn, z[0].as_int())) ids.push_back(z[0].as_int());
  return ids;
}

}  // namespace fendrel::zahlungen
