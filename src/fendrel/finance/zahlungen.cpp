// The open item of an invoice, computed from the stored payment facts.
#include "fendrel/core/datumstext.hpp"
#include "fendrel/finance/zahlungen.hpp"

#include <algorithm>
#include <chrono>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/zahlformat.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/finance/ohne_richtung.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zahlungen {

using db::Wert;
using util::Json;
namespace chr = std::chrono;

namespace {

const std::string_view AUTO_PAID_NOTE = "automatisch beim Status „Bezahlt“ gesetzt";

Decimal cent(const Decimal& d) { return d.quantize(2, util::Rounding::half_up); }
Decimal max0(const Decimal& d) { return d < Decimal(0) ? Decimal(0) : d; }

std::optional<std::string> richtung_von(std::string_view typ) {
  if (typ == "OUTGOING_INVOICE") return std::string(AUS);
  if (typ == "INCOMING_INVOICE") return std::string(EIN);
  return std::nullopt;
}

Json tag_json(const std::optional<Datum>& d) { return d ? Json(iso(*d)) : Json(nullptr); }
Json dec_json(const std::optional<Decimal>& d) { return d ? Json(d->to_cents()) : Json(nullptr); }

}  // namespace

// ---- days ------------------------------------------------------------------

std::optional<Datum> iso_tag(const std::optional<std::string>& text) {
  if (!text || text->size() < 10) return std::nullopt;
  return models::parse_iso_date(std::string_view(*text).substr(0, 10));
}
std::string iso(const Datum& d) { return models::iso_date(d); }
Datum plus_tage(const Datum& d, std::int64_t n) { return Datum{chr::sys_days(d) + chr::days(n)}; }
std::int64_t tage_zwischen(const Datum& von, const Datum& bis) {
  return (chr::sys_days(bis) - chr::sys_days(von)).count();
}
Datum heute() { return *models::parse_iso_date(util::heute_iso()); }

std::string datumtext(const std::optional<Datum>& d) {
  return d ? datumstext::punktdatum(*d) : "";
}

std::string geldtext(const std::optional<Decimal>& betrag, std::string_view waehrung) {
  const std::int64_t c = betrag ? betrag->to_cents(util::Rounding::half_up) : 0;
  const std::uint64_t a = c < 0 ? static_cast<std::uint64_t>(-c) : static_cast<std::uint64_t>(c);
  char rest[4];
  std::snprintf(rest, sizeof rest, "%02u", static_cast<unsigned>(a % 100));
  // the number in the page's language, "1.234,56 €" in German, "€1,234.56" in English
  const std::string zahl = i18n::zahl_in_sprache(std::to_string(a / 100) + "." + rest);
  std::string w = waehrung.empty() || waehrung == "EUR" ? "€" : std::string(waehrung);
  if (i18n::zahlformat().zeichen_vorn) return (c < 0 ? "-" : "") + (w == "€" ? w : w + " ") + zahl;
  return (c < 0 ? "-" : "") + zahl + " " + w;
}

// ---- the finance action ------------------------------------------------------------

bool im_vorgang(db::Connection& conn) { return conn.commit_sperre_ > 0; }

void vorgang(db::Connection& conn, const Objekte& o, const std::function<void(db::Connection&)>& arbeit) {
  db::Finanzobjekte fo{o.belege, o.buchungen, {}};
  fo.settings = o.settings;
  fo.automatisch = o.automatisch;
  if (im_vorgang(conn)) db::vorgang_benennen(conn, fo);  // the running action records them too
  if (im_vorgang(conn) || !db::finanzvorgang().bereit(conn) || !db::finanzobjekte_da(conn, fo)) {
    db::in_transaktion(conn, [&] { arbeit(conn); });
    return;
  }
  db::im_vorgang(conn, db::finanzvorgang(), [&](db::Connection& c) { arbeit(c); }, fo);
}

// ---- records ------------------------------------------------------------------

Json Anteil::als_json() const {
  return Json{{"id", id},
              {"buchung_id", buchung_id},
              {"betrag", betrag.to_cents()},
              {"zuordnung", zuordnung},
              {"grund", grund},
              {"datum", datum},
              {"konto", konto},
              {"gegenpartei", gegenpartei ? Json(*gegenpartei) : Json(nullptr)},
              {"voll", voll},
              {"kasse", kasse ? Json(*kasse) : Json(nullptr)}};
}

Decimal Posten::forderung() const { return brutto - skonto + mahnkosten + zinsen; }
Decimal Posten::offen() const { return max0(cent(forderung() - gezahlt)); }
Decimal Posten::ueberzahlt() const { return max0(cent(gezahlt - forderung())); }
std::int64_t Posten::tage() const { return tage_zwischen(faellig, heute); }
std::string Posten::zustand() const {
  if (ueberzahlt() > Decimal(0)) return "ueberzahlt";
  if (offen() == Decimal(0)) return "bezahlt";
  if (gezahlt > Decimal(0)) return "teil";
  if (ruhend_seit) return "ruhend";
  return "offen";
}
std::map<std::string, Decimal> Posten::aufteilung() const { return tilgen(gezahlt, mahnkosten, zinsen, tilgung); }
Decimal Posten::hauptforderung_offen() const { return max0(cent(brutto - skonto - aufteilung()["haupt"])); }

Json Posten::als_json() const {
  Json an = Json::array();
  for (const auto& a : anteile) an.push_back(a.als_json());
  const auto auf = aufteilung();
  return Json{{"document_id", document_id},
              {"richtung", richtung},
              {"zustand", zustand()},
              {"partei", partei},
              {"nummer", nummer ? Json(*nummer) : Json(nullptr)},
              {"datum", tag_json(datum)},
              {"faellig", iso(faellig)},
              {"faellig_aus_rechnung", faellig_aus_rechnung},
              {"tage", tage()},
              {"brutto", brutto.to_cents()},
              {"waehrung", waehrung},
              {"skonto", skonto.to_cents()},
              {"mahnkosten", mahnkosten.to_cents()},
              {"zinsen", zinsen.to_cents()},
              {"forderung", forderung().to_cents()},
              {"gezahlt", gezahlt.to_cents()},
              {"offen", offen().to_cents()},
              {"ueberzahlt", ueberzahlt().to_cents()},
              {"auf_kosten", auf.at("kosten").to_cents()},
              {"auf_zinsen", auf.at("zinsen").to_cents()},
              {"auf_haupt", auf.at("haupt").to_cents()},
              {"tilgung", tilgung},
              {"privatkunde", privatkunde},
              {"ruht", ruht()},
              {"ruhend_grund", ruhend_grund},
              {"mahnstufe", mahnstufe},
              {"erinnert_am", tag_json(erinnert_am)},
              {"verzugszinsen", dec_json(verzugszinsen)},
              {"basiszins_ab", tag_json(basiszins_ab)},
              {"basiszins_satz", basiszins_satz ? Json(basiszins_satz->to_string()) : Json(nullptr)},
              {"basiszins_von", tag_json(basiszins_von)},
              {"verjaehrt_am", tag_json(verjaehrt_am)},
              {"land", land},
              {"offen_bank", offen_bank.to_cents()},
              {"anteile", an}};
}

std::string wer(const Posten& p) {
  if (p.nummer && !p.nummer->empty()) return p.partei + " " + *p.nummer;
  return p.partei;
}

// ---- payments ------------------------------------------------------------------------

namespace {

// The ids as one JSON array text, for `IN (SELECT value FROM json_each(?))`:
// one statement for any number of documents.
std::string id_liste(const std::vector<std::int64_t>& ids) {
  Json a = Json::array();
  for (auto id : ids) a.push_back(id);
  return a.dump();
}

constexpr const char* IN_IDS = " IN (SELECT value FROM json_each(?))";

// The documents a read of the payment tables is for. For a few the
// statement looks each one up by its index, given as one JSON list; for many
// (the open items of a whole stock) most lookups find nothing and cost more
// than one pass over the payment table, and SQLite's own list of the ids
// costs more again to build than the pass: the statement then reads every
// row and `hat` keeps those of the documents asked for.
class Belegwahl {
 public:
  static constexpr std::size_t VIELE = 1000;
  explicit Belegwahl(const std::vector<std::int64_t>& ids) : viele_(ids.size() > VIELE) {
    if (viele_) {
      sortiert_ = ids;
      std::sort(sortiert_.begin(), sortiert_.end());
    } else {
      liste_ = id_liste(ids);
    }
  }
  // The condition on the document id column.
  std::string in(std::string_view spalte) const { return viele_ ? "1" : std::string(spalte) + IN_IDS; }
  // The statement's values: `davor`, then the list when it has one.
  std::vector<Wert> werte(std::vector<Wert> davor = {}) const {
    if (!viele_) davor.emplace_back(liste_);
    return davor;
  }
  bool hat(std::int64_t id) const { return !viele_ || std::binary_search(sortiert_.begin(), sortiert_.end(), id); }

 private:
  std::string liste_;
  std::vector<std::int64_t> sortiert_;
  bool viele_;
};

// The rows behind a document's payments: its payment shares, the bookings
// linked to it whole, and its cash income, each in date order.
struct Zahlrohdaten {
  std::vector<db::Zeile> teile, voll, kasse;
};

// `voll`, when given, chooses the documents whose whole bookings are read
// (those known to have any), instead of `w`.
std::map<std::int64_t, Zahlrohdaten> zahlrohdaten(db::Connection& conn, const Belegwahl& w,
                                                  const Belegwahl* voll = nullptr) {
  std::map<std::int64_t, Zahlrohdaten> out;
  // the document id last, so the columns before it are the same for every reader
  for (auto& z : conn.query(
           std::string("SELECT a.id, a.buchung_id, a.betrag_cents, a.zuordnung, a.grund, b.buchungsdatum, "
                       "k.bezeichnung, b.gegenpartei, b.betrag_cents AS bb, a.document_id FROM zahlungsanteile a "
                       "JOIN buchungen b ON b.id = a.buchung_id LEFT JOIN konten k ON k.id = b.konto_id "
                       "WHERE ") +
               w.in("a.document_id") + " ORDER BY a.document_id, b.buchungsdatum, a.id",
           w.werte()))
    if (w.hat(z[9].as_int())) out[z[9].as_int()].teile.push_back(std::move(z));
  for (auto& z : conn.query(std::string("SELECT b.id, b.betrag_cents, b.zuordnung, b.buchungsdatum, k.bezeichnung, "
                                        "b.gegenpartei, b.document_id FROM buchungen b LEFT JOIN konten k ON "
                                        "k.id = b.konto_id WHERE ") +
                                (voll ? *voll : w).in("b.document_id") +
                                " ORDER BY b.document_id, b.buchungsdatum, b.id",
                            (voll ? *voll : w).werte()))
    if ((voll ? *voll : w).hat(z[6].as_int())) out[z[6].as_int()].voll.push_back(std::move(z));
  if (conn.column_exists("kasse_bewegungen", "document_id"))
    for (auto& z : conn.query(std::string("SELECT id, datum, betrag_cents, document_id FROM kasse_bewegungen WHERE "
                                          "art = 'einnahme' AND ") +
                                  w.in("document_id") + " ORDER BY document_id, datum, id",
                              w.werte()))
      if (w.hat(z[3].as_int())) out[z[3].as_int()].kasse.push_back(std::move(z));
  return out;
}

// Whole bookings first (those that also carry a share count as shares),
// then the shares, then cash income.
std::vector<Anteil> anteile_aus(const Zahlrohdaten& r, std::string_view richtung) {
  std::vector<Anteil> liste;
  std::set<std::int64_t> mit_anteil;
  for (const auto& z : r.teile) mit_anteil.insert(z[1].as_int());
  for (const auto& z : r.voll) {
    if (mit_anteil.count(z[0].as_int())) continue;
    Anteil a;
    a.buchung_id = z[0].as_int();
    const auto c = z[1].as_int();
    const bool falsch = (richtung == AUS && c < 0) || (richtung == EIN && c > 0);
    a.betrag = Decimal::from_cents(falsch ? -std::abs(c) : std::abs(c));
    a.zuordnung = z[2].opt_text().value_or("hand");
    a.datum = z[3].as_text();
    a.konto = z[4].as_text();
    a.gegenpartei = z[5].opt_text();
    a.voll = true;
    liste.push_back(std::move(a));
  }
  for (const auto& z : r.teile) {
    Anteil a;
    a.id = z[0].as_int();
    a.buchung_id = z[1].as_int();
    a.betrag = Decimal::from_cents(z[2].as_int());
    a.zuordnung = z[3].as_text();
    a.grund = z[4].as_text();
    a.datum = z[5].as_text();
    a.konto = z[6].as_text();
    a.gegenpartei = z[7].opt_text();
    a.voll = std::abs(z[2].as_int()) == std::abs(z[8].as_int());
    liste.push_back(std::move(a));
  }
  for (const auto& z : r.kasse) {
    Anteil a;
    a.betrag = Decimal::from_cents(z[2].as_int());
    a.zuordnung = "hand";
    a.datum = z[1].as_text();
    a.konto = i18n::gettext("Kasse");
    a.kasse = z[0].as_int();
    liste.push_back(std::move(a));
  }
  return liste;
}

std::vector<Anteil> anteile_fuer(db::Connection& conn, std::int64_t document_id, std::string_view richtung) {
  auto roh = zahlrohdaten(conn, Belegwahl({document_id}));
  return anteile_aus(roh[document_id], richtung);
}

// A confirmed private expense of an incoming invoice with the booking it
// names: the amount paid privately and, when that booking is a debit of a
// private account in the invoice's currency, the booking's id.
struct Auslage {
  std::int64_t betrag_cents = 0;
  std::optional<std::int64_t> private_buchung;
};

// The private expenses of the documents (business use only) in one read.
std::map<std::int64_t, Auslage> auslagen_zu(db::Connection& conn, const Belegwahl& w) {
  std::map<std::int64_t, Auslage> out;
  if (!conn.table_exists("auslagen")) return out;
  // CROSS JOIN keeps the expenses, few, as the outer loop over the documents.
  for (const auto& z : conn.query(
           std::string("SELECT a.document_id, a.betrag_cents, a.buchung_id, b.betrag_cents, b.waehrung, k.art, "
                       "k.id, e.currency FROM auslagen a CROSS JOIN documents d ON d.id = a.document_id "
                       "LEFT JOIN extractions e ON e.document_id = a.document_id "
                       "LEFT JOIN buchungen b ON b.id = a.buchung_id LEFT JOIN konten k ON k.id = b.konto_id "
                       "WHERE d.nutzung = 'betrieblich' AND ") +
               w.in("a.document_id"),
           w.werte())) {
    if (!w.hat(z[0].as_int())) continue;
    Auslage x;
    x.betrag_cents = z[1].as_int();
    if (!z[2].is_null() && !z[6].is_null() && z[5].as_text() == "PRIVAT" && z[3].as_int() < 0) {
      const auto w = z[4].as_text(), we = z[7].as_text();
      if ((w.empty() ? "EUR" : w) == (we.empty() ? "EUR" : we)) x.private_buchung = z[2].as_int();
    }
    out.emplace(z[0].as_int(), x);
  }
  return out;
}

// The paid amount with a confirmed private expense counted once.
Decimal gezahlt_mit_auslage(std::string_view typ, std::optional<std::int64_t> brutto_cents,
                            const std::vector<Anteil>& liste, const Auslage* aus) {
  std::int64_t b = 0;
  for (const auto& a : liste) b += a.betrag.to_cents();
  if (typ != "INCOMING_INVOICE" || !aus || !brutto_cents || *brutto_cents <= 0) return Decimal::from_cents(b);
  const std::int64_t p = std::max<std::int64_t>(0, aus->betrag_cents);
  std::int64_t c = 0;
  if (aus->private_buchung) {
    std::int64_t s = 0;
    for (const auto& a : liste)
      if (a.buchung_id == *aus->private_buchung) s += a.betrag.to_cents();
    c = std::max<std::int64_t>(0, s);
  }
  return Decimal::from_cents(b - std::min(p, c) + std::min(p, *brutto_cents));
}

// The extraction columns the open item reads, the document id last.
#define FENDREL_EX_SPALTEN                                                                               \
  "e.document_type, e.gross_amount_cents, e.currency, e.document_date, e.payment_due_date, e.invoice_number, " \
  "e.supplier, e.customer, e.ruhend_seit, e.ruhend_grund, e.document_id"
const char* const EX_SPALTEN = FENDREL_EX_SPALTEN;
const char* const EX_SQL = "SELECT " FENDREL_EX_SPALTEN " FROM extractions e WHERE e.document_id";
#undef FENDREL_EX_SPALTEN

const char* const FORDERUNG_SQL =
    "SELECT mahnkosten_cents, zinsen_cents, tilgung, mahnstufe, erinnert_am, gemahnt_am, privatkunde, notiz, "
    "geaendert, document_id FROM forderungen WHERE ";

Json forderung_aus(std::int64_t document_id, const db::Zeile* z) {
  if (!z)
    return Json{{"mahnkosten_cents", 0}, {"zinsen_cents", 0},  {"tilgung", "gesetzlich"}, {"mahnstufe", 0},
                {"erinnert_am", nullptr}, {"gemahnt_am", nullptr}, {"privatkunde", 0},         {"notiz", ""}};
  auto t = [](const Wert& w) { return w.is_null() ? Json(nullptr) : Json(w.as_text()); };
  return Json{{"document_id", document_id},     {"mahnkosten_cents", (*z)[0].as_int()}, {"zinsen_cents", (*z)[1].as_int()},
              {"tilgung", (*z)[2].as_text()},   {"mahnstufe", (*z)[3].as_int()},        {"erinnert_am", t((*z)[4])},
              {"gemahnt_am", t((*z)[5])},       {"privatkunde", (*z)[6].as_int()},      {"notiz", (*z)[7].as_text()},
              {"geaendert", t((*z)[8])}};
}

}  // namespace

std::vector<Anteil> anteile(db::Connection& conn, std::int64_t document_id) {
  auto ex = conn.query_one("SELECT document_type FROM extractions WHERE document_id = ?", {document_id});
  if (!ex) return {};
  return anteile_fuer(conn, document_id, richtung_von((*ex)[0].as_text()).value_or(std::string(AUS)));
}

Decimal gezahlt(db::Connection& conn, std::int64_t document_id) {
  auto ex = conn.query_one("SELECT document_type, gross_amount_cents, currency FROM extractions WHERE document_id = ?",
                           {document_id});
  if (!ex) return Decimal(0);
  const auto typ = (*ex)[0].as_text();
  auto liste = anteile_fuer(conn, document_id, richtung_von(typ).value_or(std::string(AUS)));
  if (typ != "INCOMING_INVOICE") return gezahlt_mit_auslage(typ, (*ex)[1].opt_int(), liste, nullptr);
  const auto aus = auslagen_zu(conn, Belegwahl({document_id}));
  const auto it = aus.find(document_id);
  return gezahlt_mit_auslage(typ, (*ex)[1].opt_int(), liste, it != aus.end() ? &it->second : nullptr);
}

Json forderung(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one(std::string(FORDERUNG_SQL) + "document_id = ?", {document_id});
  return forderung_aus(document_id, z ? &*z : nullptr);
}

void forderung_setzen(db::Connection& conn, std::int64_t document_id, const Json& felder) {
  static const std::set<std::string> ERLAUBT = {"notiz",       "tilgung",      "mahnstufe",    "gemahnt_am",
                                                "erinnert_am", "privatkunde",  "zinsen_cents", "mahnkosten_cents"};
  std::vector<std::pair<std::string, Wert>> setzen;
  if (felder.is_object())
    for (auto it = felder.begin(); it != felder.end(); ++it) {
      if (!ERLAUBT.count(it.key())) continue;
      const auto& v = it.value();
      Wert w;
      if (v.is_boolean()) w = Wert(v.get<bool>() ? 1 : 0);
      else if (v.is_number_integer()) w = Wert(v.get<std::int64_t>());
      else if (v.is_string()) w = Wert(v.get<std::string>());
      setzen.emplace_back(it.key(), w);
    }
  if (setzen.empty()) return;
  vorgang(conn, {{document_id}, {}}, [&](db::Connection& c) {
    c.execute("INSERT OR IGNORE INTO forderungen (document_id) VALUES (?)", {document_id});
    std::string sql = "UPDATE forderungen SET geaendert = ?";
    std::vector<Wert> params{util::lokale_zeit("%Y-%m-%d %H:%M:%S")};
    for (auto& [k, w] : setzen) {
      sql += ", " + k + " = ?";
      params.push_back(w);
    }
    sql += " WHERE document_id = ?";
    params.push_back(document_id);
    c.execute(sql, params);
  });
}

Decimal buchungsbetrag(db::Connection& conn, std::int64_t buchung_id) {
  auto c = conn.scalar("SELECT betrag_cents FROM buchungen WHERE id = ?", {buchung_id});
  if (c.is_null()) return Decimal(0);
  return Decimal::from_cents(std::abs(c.as_int()));
}

void ruhen_lassen(db::Connection& conn, std::int64_t document_id, std::string_view grund) {
  db::in_transaktion(conn, [&] {
    conn.execute("UPDATE extractions SET ruhend_seit = ?, ruhend_grund = ? WHERE document_id = ?",
                 {util::heute_iso(), std::string(grund), document_id});
  });
}

void wecken(db::Connection& conn, std::int64_t document_id, bool von_hand) {
  db::in_transaktion(conn, [&] {
    conn.execute("UPDATE extractions SET ruhend_seit = NULL, ruhend_grund = ? WHERE document_id = ?",
                 {von_hand ? Wert(std::string(GEWECKT)) : Wert(), document_id});
  });
}

std::map<std::string, Decimal> tilgen(const Decimal& zahlung, const Decimal& kosten, const Decimal& zinsen,
                                      std::string_view tilgung) {
  Decimal rest = max0(zahlung);
  std::map<std::string, Decimal> teile{{"kosten", Decimal(0)}, {"zinsen", Decimal(0)}, {"haupt", Decimal(0)}};
  const std::vector<std::string> folge = tilgung == "hauptforderung"
                                             ? std::vector<std::string>{"haupt", "kosten", "zinsen"}
                                             : std::vector<std::string>{"kosten", "zinsen", "haupt"};
  for (const auto& teil : folge) {
    Decimal nimmt = rest;
    if (teil == "kosten") nimmt = std::min(rest, max0(kosten));
    if (teil == "zinsen") nimmt = std::min(rest, max0(zinsen));
    teile[teil] = cent(nimmt);
    rest = rest - teile[teil];
  }
  return teile;
}

// ---- the open item ---------------------------------------------------------------------

// What the open item reads of each document, keyed by document id.
struct Postenvorrat::Daten {
  std::map<std::int64_t, db::Zeile> ex;
  bool rechnungen = false;
  std::set<std::int64_t> storno, storniert;
  // The gross sum of the issued partial cancellations and credit notes of the
  // invoice behind the document, each with the payable amount of its frozen state.
  std::map<std::int64_t, Decimal> gutgeschrieben;
  std::map<std::int64_t, db::Zeile> forderung;
  std::map<std::int64_t, std::int64_t> skonto;  // cents of a discount taken
  std::map<std::int64_t, Zahlrohdaten> zahlungen;
  std::set<std::int64_t> von_hand_bezahlt;  // a payment date typed by hand
  std::map<std::int64_t, Auslage> auslagen;
  Basiszinstafel basiszins;

  const Auslage* auslage(std::int64_t document_id) const {
    const auto it = auslagen.find(document_id);
    return it != auslagen.end() ? &it->second : nullptr;
  }
};

Postenvorrat::Postenvorrat(db::Connection& conn, const std::vector<std::int64_t>& document_ids)
    : Postenvorrat(conn, conn.query(std::string(EX_SQL) + IN_IDS, {id_liste(document_ids)})) {}

Postenvorrat::Postenvorrat(db::Connection& conn, std::vector<db::Zeile> extraktionen,
                           const std::vector<std::int64_t>* mit_buchung)
    : d_(std::make_unique<Daten>()) {
  auto& d = *d_;
  std::vector<std::int64_t> document_ids;
  document_ids.reserve(extraktionen.size());
  for (auto& z : extraktionen) {
    document_ids.push_back(z[10].as_int());
    d.ex.emplace(z[10].as_int(), std::move(z));
  }
  const Belegwahl w(document_ids);
  d.rechnungen = conn.table_exists("rechnungen");
  if (d.rechnungen) {
    for (const auto& z : conn.query(std::string("SELECT document_id, art, status FROM rechnungen WHERE ") +
                                        w.in("document_id"),
                                    w.werte())) {
      if (!w.hat(z[0].as_int())) continue;
      if (z[1].as_text() == "storno") d.storno.insert(z[0].as_int());
      if (z[2].as_text() == "storniert") d.storniert.insert(z[0].as_int());
    }
    if (conn.column_exists("rechnungen", "bezug"))
      for (const auto& z : conn.query(
               std::string("SELECT r.document_id, k.stand FROM rechnungen r JOIN rechnungen k ON k.bezug = r.id "
                           "WHERE k.art = 'storno' AND k.storno_von IS NULL AND k.status IN ('wird_gestellt', "
                           "'gestellt') AND COALESCE(k.stand, '') <> '' AND ") +
                   w.in("r.document_id") + " ORDER BY k.id",
               w.werte())) {
        const auto doc = z[0].as_int();
        if (!w.hat(doc)) continue;
        auto& summe = d.gutgeschrieben.try_emplace(doc, Decimal(0)).first->second;
        try {
          const auto stand = Json::parse(z[1].as_text());
          const auto& betrag = stand.at("summen").at("zahlbetrag");
          summe = summe + (betrag.is_string() ? Decimal::from_string(betrag.get<std::string>())
                                              : Decimal::from_string(betrag.dump()));
        } catch (const std::exception& e) {
          logging_setup::get_logger("zahlungen")->warn("Korrektur zu Beleg {} nicht lesbar: {}", doc, e.what());
        }
      }
  }
  for (auto& z : conn.query(std::string(FORDERUNG_SQL) + w.in("document_id"), w.werte()))
    if (w.hat(z[9].as_int())) d.forderung.emplace(z[9].as_int(), std::move(z));
  if (conn.table_exists("skonto"))
    for (const auto& z :
         conn.query(std::string("SELECT document_id, status, skonto_cents FROM skonto WHERE ") + w.in("document_id"),
                    w.werte()))
      if (w.hat(z[0].as_int()) && z[1].as_text() == "gezogen" && z[2].as_int() != 0) d.skonto[z[0].as_int()] = z[2].as_int();
  if (mit_buchung) {
    const Belegwahl voll(*mit_buchung);
    d.zahlungen = zahlrohdaten(conn, w, &voll);
  } else {
    d.zahlungen = zahlrohdaten(conn, w);
  }
  for (const auto& z : conn.query(std::string("SELECT DISTINCT document_id FROM corrections WHERE scope = 'extraction' "
                                              "AND field_name = 'payment_date' AND COALESCE(corrected_value, '') <> '' "
                                              "AND (note IS NULL OR note <> ?) AND ") +
                                      w.in("document_id"),
                                  w.werte({std::string(AUTO_PAID_NOTE)})))
    if (w.hat(z[0].as_int())) d.von_hand_bezahlt.insert(z[0].as_int());
  d.auslagen = auslagen_zu(conn, w);
  d.basiszins = basiszins_tafel(conn);
}

Postenvorrat::~Postenvorrat() = default;

Decimal Postenvorrat::gezahlt(std::int64_t document_id) const {
  const auto ex = d_->ex.find(document_id);
  if (ex == d_->ex.end()) return Decimal(0);
  const auto typ = ex->second[0].as_text();
  const auto roh = d_->zahlungen.find(document_id);
  const auto liste = anteile_aus(roh != d_->zahlungen.end() ? roh->second : Zahlrohdaten{},
                                 richtung_von(typ).value_or(std::string(AUS)));
  return gezahlt_mit_auslage(typ, ex->second[1].opt_int(), liste, d_->auslage(document_id));
}

std::vector<db::Wert> Postenvorrat::eingaben(std::int64_t document_id) const {
  const auto& d = *d_;
  std::vector<db::Wert> out;
  // Each part is led by its size, so values cannot slide from one part into the next.
  const auto zeile = [&](const db::Zeile* z) {
    out.emplace_back(z ? static_cast<std::int64_t>(z->size()) : -1);
    if (z)
      for (std::size_t i = 0; i < z->size(); ++i) out.push_back((*z)[i]);
  };
  const auto zeilen = [&](const std::vector<db::Zeile>& liste) {
    out.emplace_back(static_cast<std::int64_t>(liste.size()));
    for (const auto& z : liste) zeile(&z);
  };
  const auto ex = d.ex.find(document_id);
  zeile(ex != d.ex.end() ? &ex->second : nullptr);
  out.emplace_back(d.rechnungen);
  out.emplace_back(d.storno.count(document_id) > 0);
  out.emplace_back(d.storniert.count(document_id) > 0);
  const auto gut = d.gutgeschrieben.find(document_id);
  out.emplace_back(gut != d.gutgeschrieben.end() ? db::Wert(gut->second.to_string()) : db::Wert());
  const auto fo = d.forderung.find(document_id);
  zeile(fo != d.forderung.end() ? &fo->second : nullptr);
  const auto sk = d.skonto.find(document_id);
  out.emplace_back(sk != d.skonto.end() ? db::Wert(sk->second) : db::Wert());
  const auto roh = d.zahlungen.find(document_id);
  const Zahlrohdaten leer;
  const auto& z = roh != d.zahlungen.end() ? roh->second : leer;
  zeilen(z.teile);
  zeilen(z.voll);
  zeilen(z.kasse);
  out.emplace_back(d.von_hand_bezahlt.count(document_id) > 0);
  if (const auto* a = d.auslage(document_id)) {
    out.emplace_back(a->betrag_cents);
    out.emplace_back(db::Wert(a->private_buchung));
  } else {
    out.emplace_back();
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& Postenvorrat::basiszins() const { return d_->basiszins; }

std::vector<Anteil> Postenvorrat::anteile(std::int64_t document_id) const {
  const auto ex = d_->ex.find(document_id);
  if (ex == d_->ex.end()) return {};
  const auto roh = d_->zahlungen.find(document_id);
  return anteile_aus(roh != d_->zahlungen.end() ? roh->second : Zahlrohdaten{},
                     richtung_von(ex->second[0].as_text()).value_or(std::string(AUS)));
}

namespace {

// Late-payment interest from `erster` to today, period by period on the
// principal open in each: a payment lowers the principal from its day on, so
// a partly paid invoice bears interest on the full amount only until then.
// Payments not dated among the shares count from the start.
std::optional<Decimal> zinsen_gestaffelt(const Basiszinstafel& tafel, const config::Settings& settings,
                                         const Posten& p, const Datum& erster) {
  std::vector<std::pair<Datum, Decimal>> eingaenge;
  Decimal datiert(0);
  for (const auto& a : p.anteile)
    if (auto tag = iso_tag(std::optional<std::string>(a.datum))) {
      eingaenge.emplace_back(*tag, a.betrag);
      datiert += a.betrag;
    }
  std::stable_sort(eingaenge.begin(), eingaenge.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  auto haupt = [&](const Decimal& bezahlt) {
    return max0(cent(p.brutto - p.skonto - tilgen(bezahlt, p.mahnkosten, p.zinsen, p.tilgung)["haupt"]));
  };
  Decimal bezahlt = p.gezahlt - datiert;
  std::size_t i = 0;
  while (i < eingaenge.size() && eingaenge[i].first <= erster) bezahlt += eingaenge[i++].second;
  Decimal summe(0);
  Datum tag = erster;
  while (tag <= p.heute) {
    Datum ende = p.heute;
    if (i < eingaenge.size()) ende = std::min(p.heute, plus_tage(eingaenge[i].first, -1));
    const auto teil = verzugszinsen(tafel, settings, haupt(bezahlt), tag, ende, p.privatkunde);
    if (!teil) return std::nullopt;
    summe += *teil;
    tag = plus_tage(ende, 1);
    while (i < eingaenge.size() && eingaenge[i].first <= tag) bezahlt += eingaenge[i++].second;
  }
  return summe;
}

}  // namespace

std::optional<Posten> Postenvorrat::posten(const config::Settings& settings, std::int64_t document_id,
                                           std::optional<Datum> stichtag, bool zinsen) const {
  const auto& d = *d_;
  const auto gefunden = d.ex.find(document_id);
  if (gefunden == d.ex.end() || gefunden->second[1].is_null()) return std::nullopt;
  const auto& ex = gefunden->second;
  const auto typ = ex[0].as_text();
  auto richtung = richtung_von(typ);
  if (!richtung) return std::nullopt;
  Posten p;
  p.document_id = document_id;
  p.richtung = *richtung;
  // Today is read from the clock only when needed: a list computes thousands of items.
  p.heute = stichtag ? *stichtag : heute();
  p.brutto = Decimal::from_cents(ex[1].as_int());
  if (d.rechnungen) {
    if (d.storno.count(document_id)) return std::nullopt;
    const Decimal eigen = p.brutto;
    if (d.storniert.count(document_id))
      p.brutto = Decimal(0);
    else if (auto g = d.gutgeschrieben.find(document_id); g != d.gutgeschrieben.end())
      p.brutto = p.brutto - g->second;
    p.gutgeschrieben = eigen - p.brutto;
  }
  p.datum = iso_tag(ex[3].opt_text());
  if (auto f = iso_tag(ex[4].opt_text())) {
    p.faellig = *f;
    p.faellig_aus_rechnung = true;
  } else {
    p.faellig = plus_tage(p.datum ? *p.datum : heute(), settings.zahlungen.faelligkeit_tage());
  }
  const auto fz = d.forderung.find(document_id);
  if (auto sk = d.skonto.find(document_id); sk != d.skonto.end()) p.skonto = Decimal::from_cents(sk->second);
  const auto roh = d.zahlungen.find(document_id);
  p.anteile = anteile_aus(roh != d.zahlungen.end() ? roh->second : Zahlrohdaten{}, p.richtung);
  p.waehrung = ex[2].as_text().empty() ? "EUR" : ex[2].as_text();
  p.gezahlt = gezahlt_mit_auslage(typ, ex[1].opt_int(), p.anteile, d.auslage(document_id));
  auto partei = p.richtung == AUS ? ex[7].opt_text() : ex[6].opt_text();
  p.partei = partei && !partei->empty() ? *partei : "unbekannt";
  p.nummer = ex[5].opt_text();
  // The claim settings straight from their row (columns of FORDERUNG_SQL); the defaults without one.
  if (fz != d.forderung.end()) {
    const auto& fo = fz->second;
    p.mahnkosten = Decimal::from_cents(fo[0].as_int());
    p.zinsen = Decimal::from_cents(fo[1].as_int());
    if (fo[2].as_text() == "hauptforderung") p.tilgung = "hauptforderung";
    p.privatkunde = fo[6].as_int() != 0;
    p.mahnstufe = static_cast<int>(fo[3].as_int());
    if (!fo[4].is_null()) p.erinnert_am = iso_tag(fo[4].as_text());
  } else {
    p.mahnkosten = Decimal::from_cents(0);
    p.zinsen = Decimal::from_cents(0);
  }
  p.land = settings.zahlungen.land();
  p.offen_bank = p.offen();
  if (p.gezahlt < p.forderung() && d.von_hand_bezahlt.count(document_id)) p.gezahlt = p.forderung();
  p.ruhend_seit = iso_tag(ex[8].opt_text());
  p.ruhend_grund = ex[9].as_text();
  if (p.richtung == AUS && p.land == "DE" && zinsen) {
    const auto haupt = p.hauptforderung_offen();
    if (haupt > Decimal(0) && p.tage() > 0) {
      const auto erster = plus_tage(p.faellig, 1);
      p.verzugszinsen = zinsen_gestaffelt(d.basiszins, settings, p, erster);
      if (p.verzugszinsen) {
        auto von = basiszins_satz_am(d.basiszins, erster);
        auto jetzt = basiszins_satz_am(d.basiszins, p.heute);
        if (von && jetzt) {
          p.basiszins_von = von->first;
          p.basiszins_ab = jetzt->first;
          p.basiszins_satz = jetzt->second;
        }
      }
    }
    if (p.datum) p.verjaehrt_am = Datum{p.datum->year() + chr::years(3), chr::December, chr::day(31)};
  }
  return p;
}

std::optional<Posten> posten(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                             std::optional<Datum> stichtag) {
  return Postenvorrat(conn, std::vector<std::int64_t>{document_id}).posten(settings, document_id, stichtag);
}

std::int64_t gezahlt_ohne_richtung(db::Connection& conn, std::int64_t document_id) {
  auto summe = [&](std::string_view richtung) {
    std::int64_t c = 0;
    for (const auto& a : anteile_fuer(conn, document_id, richtung)) c += a.betrag.to_cents();
    return c;
  };
  return std::max(summe(AUS), summe(EIN));
}

bool beglichen(const Posten& p) {
  const auto zu = p.zustand();
  return zu == "bezahlt" || zu == "ueberzahlt";
}

std::set<std::int64_t> beglichen(db::Connection& conn, const config::Settings& settings,
                                 const std::vector<std::int64_t>& document_ids) {
  std::set<std::int64_t> out;
  if (document_ids.empty()) return out;
  const Postenvorrat vorrat(conn, document_ids);
  for (const auto id : document_ids) {
    // interest is left out: what is owed and paid does not depend on it
    auto p = vorrat.posten(settings, id, std::nullopt, false);
    if (p && beglichen(*p)) out.insert(id);
  }
  // An invoice whose direction is still undecided has no item yet; its
  // payments settle it all the same when, counted in the one direction or
  // the other, they cover its amount.
  for (const auto& z : conn.query(std::string("SELECT document_id, gross_amount_cents FROM extractions WHERE "
                                              "document_type = 'INVOICE_UNRESOLVED' AND gross_amount_cents IS NOT "
                                              "NULL AND document_id") + IN_IDS,
                                  {id_liste(document_ids)})) {
    const auto id = z[0].as_int();
    const auto brutto = z[1].as_int();
    if (brutto <= 0 || gezahlt_ohne_richtung(conn, id) >= brutto) out.insert(id);
  }
  // A correction or cancellation the user issued has no item: a credit note owes nothing.
  if (conn.table_exists("rechnungen"))
    for (const auto& z : conn.query(std::string("SELECT document_id FROM rechnungen WHERE art = 'storno' AND "
                                                "document_id") + IN_IDS,
                                    {id_liste(document_ids)}))
      out.insert(z[0].as_int());
  return out;
}

namespace {

// Most invoices of a kept stock are paid by bank bookings linked to them
// whole that add up to their amount, with nothing else about them: no payment
// share, cash income, private outlay, discount, dunning costs or interest, no
// entry in the invoice register. Such an invoice is paid on any day (claim
// and paid amount are both its gross amount), so the choice leaves it out
// before reading its fields and payment facts and computing its item. Every
// other invoice is computed in full, so the list is the same.
//
// The test is made here over three narrow reads, each in document order and
// merged: the invoices' type and amount from the covering index, the sum of
// each document's whole bookings from theirs, and the documents with any
// other payment fact. Asked in SQL per invoice (a correlated sum and a list
// lookup over every row) it cost several times as much.
struct Kandidaten {
  std::vector<std::int64_t> ids;          // in document order
  std::vector<std::int64_t> extraktionen;  // the row of each one's extraction, the same order
  std::vector<std::int64_t> mit_buchung;  // those with a whole booking, in document order
};

Kandidaten nicht_ohne_weiteres_bezahlt(db::Connection& conn, const std::optional<std::vector<std::int64_t>>& nur) {
  std::vector<std::int64_t> gewaehlt;
  if (nur) {
    gewaehlt = *nur;
    std::sort(gewaehlt.begin(), gewaehlt.end());
    gewaehlt.erase(std::unique(gewaehlt.begin(), gewaehlt.end()), gewaehlt.end());
    if (gewaehlt.empty()) return {};
  }
  // A few documents are looked up by id; for many, one pass over the index
  // keeps those in the list at less cost than a lookup each.
  const bool wenige = nur && gewaehlt.size() <= Belegwahl::VIELE;
  const std::string liste = wenige ? id_liste(gewaehlt) : std::string();
  std::vector<std::int64_t> besonders;
  {
    auto st = conn.prepare(
        "SELECT document_id FROM zahlungsanteile WHERE document_id IS NOT NULL "
        "UNION ALL SELECT document_id FROM forderungen WHERE COALESCE(mahnkosten_cents, 0) <> 0 "
        "OR COALESCE(zinsen_cents, 0) <> 0 "
        "UNION ALL SELECT document_id FROM kasse_bewegungen WHERE document_id IS NOT NULL "
        "UNION ALL SELECT document_id FROM auslagen WHERE document_id IS NOT NULL "
        "UNION ALL SELECT document_id FROM skonto WHERE document_id IS NOT NULL "
        "UNION ALL SELECT document_id FROM rechnungen WHERE document_id IS NOT NULL");
    while (st.step()) besonders.push_back(st.get_int(0));
    std::sort(besonders.begin(), besonders.end());
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> gebucht;  // document, sum of its whole bookings
  {
    // Summed here as the index hands them over in document order: SQLite's
    // grouping costs three times the reading.
    auto st = conn.prepare(std::string("SELECT document_id, betrag_cents FROM buchungen WHERE ") +
                           (wenige ? "document_id" + std::string(IN_IDS) : "document_id IS NOT NULL") +
                           " ORDER BY document_id");
    if (wenige) st.bind(1, Wert(liste));
    while (st.step()) {
      const auto id = st.get_int(0);
      if (gebucht.empty() || gebucht.back().first != id) gebucht.emplace_back(id, 0);
      gebucht.back().second += st.get_int(1);
    }
  }
  Kandidaten out;
  auto st = conn.prepare(std::string("SELECT e.document_id, e.document_type = 'OUTGOING_INVOICE', "
                                     "e.gross_amount_cents, e.id FROM extractions e WHERE ") +
                         (wenige ? "e.document_id" + std::string(IN_IDS) + " AND " : "") +
                         "+e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE') AND "
                         "e.gross_amount_cents IS NOT NULL ORDER BY e.document_id");
  if (wenige) st.bind(1, Wert(liste));
  std::size_t g = 0, b = 0, n = 0;
  while (st.step()) {
    const auto id = st.get_int(0);
    if (nur && !wenige) {
      while (n < gewaehlt.size() && gewaehlt[n] < id) ++n;
      if (n == gewaehlt.size()) break;
      if (gewaehlt[n] != id) continue;
    }
    while (g < gebucht.size() && gebucht[g].first < id) ++g;
    while (b < besonders.size() && besonders[b] < id) ++b;
    const bool mit_buchung = g < gebucht.size() && gebucht[g].first == id;
    const std::int64_t summe = mit_buchung ? gebucht[g].second : 0;
    // A whole booking of the wrong sign counts against the invoice, as in its item.
    const bool bezahlt = st.get_int(2) == (st.get_int(1) ? summe : -summe) &&
                         !(b < besonders.size() && besonders[b] == id);
    if (bezahlt) continue;
    out.ids.push_back(id);
    out.extraktionen.push_back(st.get_int(3));
    if (mit_buchung) out.mit_buchung.push_back(id);
  }
  return out;
}

// The open items of the choice, and their due-date order; with `felder`,
// each with the stored fields of its invoice (the file name read beside the
// open item's columns, the rest taken from them).
struct Gewaehlt {
  std::vector<Posten> liste;
  std::vector<Belegangaben> angaben;
  std::vector<std::size_t> stelle;  // of each item's fields
  std::vector<std::size_t> folge;   // the items in due-date order
};

Gewaehlt offene_auswahl(db::Connection& conn, const config::Settings& settings, const Auswahl& a, bool felder) {
  Gewaehlt g;
  // The extraction columns of the open item are read with the invoice's
  // fields, and the store takes these rows instead of reading them again.
  const auto kandidaten = nicht_ohne_weiteres_bezahlt(conn, a.nur_ids);
  if (kandidaten.ids.empty()) return g;
  // The candidates lead, each reached through its extraction's row: the
  // other conditions may name indexed columns, through which SQLite would
  // walk every invoice again.
  std::string sql = std::string("SELECT ") + EX_SPALTEN + (felder ? ", d.file_name" : "") +
      " FROM json_each(?) k CROSS JOIN extractions e ON e.id = k.value CROSS JOIN dok_aktiv d ON "
      "d.id = e.document_id WHERE e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE') "
      "AND e.gross_amount_cents IS NOT NULL AND d.duplicate_of IS NULL AND d.nutzung = 'betrieblich' "
      "AND e.status_marker IS NULL";
  std::vector<Wert> params{Wert(id_liste(kandidaten.extraktionen))};
  if (a.ab) {
    sql += " AND (e.document_date IS NULL OR e.document_date >= ?)";
    params.push_back(*a.ab);
  }
  if (a.nur) {
    sql += " AND (" + a.nur->sql + ")";
    params.insert(params.end(), a.nur->params.begin(), a.nur->params.end());
  }
  auto zeilen = conn.query(sql, params);
  std::vector<std::int64_t> ids;
  ids.reserve(zeilen.size());
  // The fields are taken before the rows go to the store, each beside its id.
  auto& angaben = g.angaben;
  if (felder) angaben.reserve(zeilen.size());
  for (const auto& z : zeilen) {
    ids.push_back(z[10].as_int());
    if (felder)
      angaben.push_back(Belegangaben{z[11].as_text(), z[0].as_text(), z[4].as_text(), z[6].as_text(), z[7].as_text(),
                                     z[3].opt_text()});
  }
  // One read of the payment facts of all of them, not one per invoice.
  const Postenvorrat vorrat(conn, std::move(zeilen), &kandidaten.mit_buchung);
  const auto stichtag = a.heute ? *a.heute : heute();
  auto& liste = g.liste;
  auto& stelle = g.stelle;
  liste.reserve(ids.size());
  stelle.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto p = vorrat.posten(settings, ids[i], stichtag, a.zinsen);
    if (!p || (a.richtung && p->richtung != *a.richtung)) continue;
    const auto zu = p->zustand();
    if (zu == "bezahlt" || (zu == "ruhend" && !a.mit_ruhenden)) continue;
    // A credit note (or an invoice of nothing) that no payment touched owes
    // nothing and has nothing to pay back: no item, not an overpaid one.
    if (p->forderung() <= Decimal(0) && p->gezahlt == Decimal(0)) continue;
    liste.push_back(std::move(*p));
    stelle.push_back(i);
  }
  // Sorted by reference: an item is large.
  auto& folge = g.folge;
  folge.resize(liste.size());
  for (std::size_t i = 0; i < folge.size(); ++i) folge[i] = i;
  std::sort(folge.begin(), folge.end(), [&](std::size_t a, std::size_t b) {
    const auto &x = liste[a], &y = liste[b];
    if (x.faellig != y.faellig) return x.faellig < y.faellig;
    return x.document_id < y.document_id;
  });
  return g;
}

}  // namespace

std::vector<Posten> offene_posten(db::Connection& conn, const config::Settings& settings, const Auswahl& a) {
  auto g = offene_auswahl(conn, settings, a, false);
  std::vector<Posten> out;
  out.reserve(g.folge.size());
  for (const auto i : g.folge) out.push_back(std::move(g.liste[i]));
  return out;
}

void offene_belege(db::Connection& conn, const config::Settings& settings, const Auswahl& a,
                   const std::function<void(const Posten&, Belegangaben&)>& je) {
  auto g = offene_auswahl(conn, settings, a, true);
  for (const auto i : g.folge) je(g.liste[i], g.angaben[g.stelle[i]]);
}

}  // namespace fendrel::zahlungen
