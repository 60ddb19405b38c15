/*
 * Keeps one discount agreement per document in the table skonto and works out what it means for
 * the invoice. Terms come in through speichere, and lade reads the row back. lage joins it with
 * the document, its extraction and the supplier's usual reference and runs berechne and frist;
 * anzeige turns that into JSON, and frist_synchronisieren copies the transfer day into the
 * reminders. lage stores nothing it works out, so a change of terms, lines or reference needs
 * frist_synchronisieren afterwards to bring the reminder in step.
 */
#include "fendrel/finance/skonto_vereinbarung.hpp"

#include <algorithm>

#include "fendrel/core/models.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/values/normalize.hpp"

namespace fendrel::skonto {

using util::Decimal;
using util::Json;

namespace {

// NULL stays nothing and is kept apart from 0: no payment recorded is not a payment of 0.00.
std::optional<Decimal> geld(const db::Wert& w) {
  if (w.is_null()) return std::nullopt;
  return Decimal::from_cents(w.as_int());
}

std::optional<std::string> text_oder_nichts(const db::Wert& w) {
  if (w.is_null() || w.as_text().empty()) return std::nullopt;
  return w.as_text();
}

Datum heute_lokal() {
  return models::parse_iso_date(util::heute_iso()).value_or(Datum{});
}

std::optional<Datum> tag(const std::optional<std::string>& t) {
  // Only the first ten characters count, so a time after the date does not matter; a shorter text
  // gives nothing.
  if (!t || t->size() < 10) return std::nullopt;
  return models::parse_iso_date(t->substr(0, 10));
}

Json iso_oder_null(const std::optional<Datum>& d) { return d ? Json(models::iso_date(*d)) : Json(nullptr); }

Json cents_oder_null(const std::optional<Decimal>& d) { return d ? Json(d->to_cents()) : Json(nullptr); }

// A discount, its positions and its deadline are part of the document's
// finance state, so a change of them is one finance action on the document.
void schreiben(db::Connection& conn, std::int64_t document_id, const std::function<void()>& arbeit) {
  db::finanz_schreiben(conn, db::Finanzobjekte{{document_id}, {}, {}}, arbeit);
}

void schreiben(db::Connection& conn, const std::function<void()>& arbeit) { db::in_transaktion(conn, arbeit); }

}  // namespace

bool ist_bezug(std::string_view kind) {
  return std::any_of(std::begin(BEZUEGE), std::end(BEZUEGE), [&](const auto& b) { return b.first == kind; });
}

std::string richtung_von(std::string_view typ) { return typ == "OUTGOING_INVOICE" ? "gewaehrt" : "erhalten"; }

Bedingung Vereinbarung::bedingung() const { return Bedingung{satz, frist_tage, frist_datum, zahlungsziel_tage}; }

// One entry is one line: protokollieren joins entries with a line break and lade splits there, so
// a text with a line break in it would come back as several entries.
std::string protokollzeile(const std::string& text) { return util::lokale_zeit("%d.%m.%Y %H:%M") + " · " + text; }

// ---- storage ------------------------------------------------------------------------

std::optional<Vereinbarung> lade(db::Connection& conn, std::int64_t id) {
  auto r = conn.query_one("SELECT * FROM skonto WHERE document_id = ?", {id});
  if (!r) return std::nullopt;
  const auto& z = *r;
  Vereinbarung v;
  v.document_id = id;
  v.satz = Decimal::divide(Decimal(z["satz_hundertstel"].as_int()), Decimal(100), 2);
  v.frist_tage = z["frist_tage"].opt_int();
  v.frist_datum = text_oder_nichts(z["frist_datum"]);
  v.zahlungsziel_tage = z["zahlungsziel_tage"].opt_int();
  v.bezug = text_oder_nichts(z["bezug"]);
  v.eingang = text_oder_nichts(z["eingang"]);
  v.leistung = text_oder_nichts(z["leistung"]);
  v.quelle = z["quelle"].as_text();
  v.status = z["status"].as_text();
  v.gezahlt_am = text_oder_nichts(z["gezahlt_am"]);
  v.gezahlt = geld(z["gezahlt_cents"]);
  v.beglichen = geld(z["beglichen_cents"]);
  v.skonto = geld(z["skonto_cents"]);
  v.bemessung = geld(z["bemessung_cents"]);
  v.vorsteuer = geld(z["vorsteuer_cents"]);
  if (z.has("offen_cents")) v.offen = geld(z["offen_cents"]);
  if (z.has("buchung_id")) v.buchung_id = z["buchung_id"].opt_int();
  if (z.has("pruefen")) v.pruefen = text_oder_nichts(z["pruefen"]);
  try {
    v.aufteilung = Json::parse(z["aufteilung"].as_text().empty() ? "[]" : z["aufteilung"].as_text());
  } catch (const std::exception&) {
    v.aufteilung = Json::array();
  }
  v.zahlung_quelle = text_oder_nichts(z["zahlung_quelle"]);
  {
    const std::string p = z["protokoll"].as_text();
    std::size_t a = 0;
    // The last line has no line break after it, so the end of the text closes it; then a moves
    // past the size and the loop ends. Blank lines are dropped.
    while (a <= p.size()) {
      auto e = p.find('\n', a);
      if (e == std::string::npos) e = p.size();
      auto zeile = p.substr(a, e - a);
      if (!util::strip(zeile).empty()) v.protokoll.push_back(zeile);
      a = e + 1;
    }
  }
  v.angelegt = z["angelegt"].as_text();
  v.geaendert = z["geaendert"].as_text();
  return v;
}

// Inserts the terms or replaces those of an existing row. The update leaves payment fields and log
// alone and lifts only the status 'keine' back to 'offen'; any other status stays as it is. bezug,
// eingang and leistung are overwritten even with nothing, so a caller that wants to keep them has
// to pass them in h.
void speichere(db::Connection& conn, std::int64_t id, const Bedingung& b, const Herkunft& h) {
  schreiben(conn, id, [&] {
    conn.execute(
        "INSERT INTO skonto (document_id, satz_hundertstel, frist_tage, frist_datum, zahlungsziel_tage, bezug, eingang, "
        "leistung, quelle, status, geaendert) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'offen', datetime('now','localtime')) "
        "ON CONFLICT(document_id) DO UPDATE SET satz_hundertstel = excluded.satz_hundertstel, frist_tage = "
        "excluded.frist_tage, frist_datum = excluded.frist_datum, zahlungsziel_tage = excluded.zahlungsziel_tage, "
        "bezug = excluded.bezug, eingang = excluded.eingang, leistung = excluded.leistung, quelle = excluded.quelle, "
        "status = CASE WHEN skonto.status = 'keine' THEN 'offen' ELSE skonto.status END, geaendert = "
        "excluded.geaendert",
        {id, static_cast<long long>(hundertstel(b.satz)), db::Wert(b.frist_tage), db::Wert(b.frist_datum),
         db::Wert(b.zahlungsziel_tage), db::Wert(h.bezug), db::Wert(h.eingang), db::Wert(h.leistung), h.quelle});
  });
}

// Also drops the choices made per line, which keine_vereinbarung keeps; all three deletions are
// one finance action.
void entfernen(db::Connection& conn, std::int64_t id) {
  schreiben(conn, id, [&] {
    conn.execute("DELETE FROM skonto WHERE document_id = ?", {id});
    conn.execute("DELETE FROM skonto_positionen WHERE document_id = ?", {id});
    conn.execute("DELETE FROM reminders WHERE document_id = ? AND kind = ?", {id, std::string(KIND_FRIST)});
  });
}

// The row stays as a marker: with the source 'keine' aus_text_uebernehmen leaves the document
// alone, and nachtragen skips it because a row exists. Deleting it instead would let the next
// reading of the text bring the terms back.
void keine_vereinbarung(db::Connection& conn, std::int64_t id) {
  schreiben(conn, id, [&] {
    conn.execute(
        "INSERT INTO skonto (document_id, satz_hundertstel, quelle, status, geaendert) VALUES (?, 0, 'keine', "
        "'keine', datetime('now','localtime')) ON CONFLICT(document_id) DO UPDATE SET satz_hundertstel = 0, "
        "frist_tage = NULL, frist_datum = NULL, quelle = 'keine', status = 'keine', geaendert = excluded.geaendert",
        {id});
    conn.execute("DELETE FROM reminders WHERE document_id = ? AND kind = ?", {id, std::string(KIND_FRIST)});
    // Comes after the insert, since the log lives in the row and protokollieren only updates.
    protokollieren(conn, id, "Keine Skontovereinbarung, von Hand festgelegt.");
  });
}

// Appends with char(10), the first entry without one before it. Without a row for the document the
// update hits nothing and no entry is kept.
void protokollieren(db::Connection& conn, std::int64_t id, const std::string& text) {
  schreiben(conn, id, [&] {
    conn.execute(
        "UPDATE skonto SET protokoll = CASE WHEN protokoll = '' THEN ? ELSE protokoll || char(10) || ? END, "
        "geaendert = datetime('now','localtime') WHERE document_id = ?",
        {protokollzeile(text), protokollzeile(text), id});
  });
}

// Holds only lines with a stored choice; a line missing from the map is left to the default in
// zeilen.
std::map<std::int64_t, bool> festlegungen(db::Connection& conn, std::int64_t id) {
  std::map<std::int64_t, bool> m;
  for (const auto& z : conn.query("SELECT position, skontofaehig FROM skonto_positionen WHERE document_id = ?", {id}))
    m[z[0].as_int()] = z[1].as_int() != 0;
  return m;
}

// The choice is kept apart from the agreement and outlives a change of terms through speichere. It
// alters the discount amount, which the reminder's note contains, so frist_synchronisieren belongs
// after it.
void position_setzen(db::Connection& conn, std::int64_t id, std::int64_t position, bool faehig) {
  schreiben(conn, id, [&] {
    conn.execute(
        "INSERT INTO skonto_positionen (document_id, position, skontofaehig) VALUES (?, ?, ?) "
        "ON CONFLICT(document_id, position) DO UPDATE SET skontofaehig = excluded.skontofaehig",
        {id, position, faehig ? 1 : 0});
  });
}

namespace {
// Case and outer blanks do not matter, so " Nord " and "nord" share one entry.
std::string lieferantenschluessel(std::string_view lieferant) { return util::lower(util::strip(lieferant)); }
}  // namespace

std::optional<std::string> lieferant_bezug(db::Connection& conn, std::string_view lieferant) {
  const auto k = lieferantenschluessel(lieferant);
  if (k.empty()) return std::nullopt;
  auto w = conn.scalar("SELECT bezug FROM skonto_lieferanten WHERE lieferant = ?", {k});
  return text_oder_nichts(w);
}

// An empty kind forgets the supplier's entry. The kind is not checked here; with a key lage does
// not know, the invoice date is used.
void lieferant_bezug_merken(db::Connection& conn, std::string_view lieferant, std::string_view kind) {
  const auto k = lieferantenschluessel(lieferant);
  if (k.empty()) return;
  schreiben(conn, [&] {
    if (kind.empty()) {
      conn.execute("DELETE FROM skonto_lieferanten WHERE lieferant = ?", {k});
      return;
    }
    conn.execute(
        "INSERT INTO skonto_lieferanten (lieferant, bezug, geaendert) VALUES (?, ?, datetime('now','localtime')) "
        "ON CONFLICT(lieferant) DO UPDATE SET bezug = excluded.bezug, geaendert = excluded.geaendert",
        {k, std::string(kind)});
  });
}

// ---- from the text ----------------------------------------------------------------------

bool aus_text_uebernehmen(db::Connection& conn, std::int64_t id, std::string_view text) {
  auto v = lade(conn, id);
  // Terms with another source, such as 'keine', stay untouched, whatever the text says.
  if (v && v->quelle != "text") return false;
  auto b = erkenne(text);
  if (!b) {
    // The text no longer states terms: an open agreement goes, one with another status is kept.
    if (v && v->status == "offen") entfernen(conn, id);
    return false;
  }
  // Unchanged terms are not written again, so a repeated call returns false. Otherwise bezug,
  // eingang and leistung are handed on, because speichere would clear them.
  if (v && v->bedingung() == *b) return false;
  speichere(conn, id, *b, Herkunft{"text", v ? v->bezug : std::nullopt, v ? v->eingang : std::nullopt,
                                   v ? v->leistung : std::nullopt});
  return true;
}

// Fills in invoices that have no row at all, deleted documents left out. Documents it wrote are
// skipped on the next run, while those without recognised terms are read again. Returns how many
// it wrote.
std::int64_t nachtragen(db::Connection& conn) {
  auto zeilen = conn.query(
      "SELECT d.id, d.ocr_text FROM documents d JOIN extractions e ON e.document_id = d.id "
      "WHERE d.deleted_at IS NULL AND e.document_type IN ('INCOMING_INVOICE','OUTGOING_INVOICE') "
      "AND NOT EXISTS (SELECT 1 FROM skonto s WHERE s.document_id = d.id) ORDER BY d.id");
  std::int64_t n = 0;
  for (const auto& z : zeilen) {
    auto b = erkenne(z["ocr_text"].as_text());
    if (!b) continue;
    speichere(conn, z["id"].as_int(), *b);
    ++n;
  }
  return n;
}

// ---- evaluation ---------------------------------------------------------------------------

bool skontofaehig_von_sich_aus(std::string_view beschreibung) {
  // Advance payments, passed-on costs and deposits take no discount. The words are found inside
  // longer ones too, so "Abschlagszahlung" matches through "abschlag".
  static const util::Regex NICHT(
      "anzahlung|abschlag|akonto|à-conto|a-conto|bereits (?:gezahlt|bezahlt|geleistet)|durchlaufende?r? posten|"
      "auslage|fremdleistung|verauslagt|pfand",
      util::re_icase);
  try {
    return !NICHT.search(beschreibung).has_value();
  } catch (const util::RegexError&) {
    return true;
  }
}

namespace {

std::string rechnungssatz(const models::Extraction& x) {
  // The stated rate comes first; otherwise it is worked out from the amounts and rounded to a
  // whole percent: 19.03 of VAT on 100.15 net gives 19. Zero amounts give no rate, which also
  // keeps a zero net out of the division.
  std::string s = x.vat_rate ? satz_text(*x.vat_rate) : "";
  if (s.empty() && x.net_amount && x.vat_amount && !x.net_amount->is_zero() && !x.vat_amount->is_zero())
    s = std::to_string(Decimal::divide(*x.vat_amount * Decimal(100), *x.net_amount, 0, util::Rounding::half_even)
                           .to_int());
  return s;
}

// The invoice's lines and whether they come from its line items.
std::pair<std::vector<Position>, bool> zeilen(const models::Extraction& x, const std::map<std::int64_t, bool>& hand) {
  // Uses the line items if every one has a gross amount and their sum fits the invoice, else one
  // line for the whole invoice.
  const std::string satz = rechnungssatz(x);
  std::vector<Position> liste;
  bool brauchbar = !x.line_items.empty();
  for (const auto& li : x.line_items) {
    Position p;
    p.position = li.position;
    p.beschreibung = li.description;
    p.ust_satz = li.vat_rate ? satz_text(*li.vat_rate) : "";
    if (p.ust_satz.empty()) p.ust_satz = satz;
    std::optional<Decimal> brutto = li.gross_amount;
    // A missing gross is built up from the net: plus the VAT amount, or plus the rate's share, so
    // 100.00 at 19 % gives 119.00. If neither is known the whole list is given up, because a
    // partial one would not add up to the invoice.
    if (!brutto && li.net_amount) {
      if (li.vat_amount) brutto = *li.net_amount + *li.vat_amount;
      else if (!p.ust_satz.empty())
        if (auto r = Decimal::parse(p.ust_satz))
          brutto = cent(*li.net_amount + Decimal::divide(*li.net_amount * *r, Decimal(100), 20));
    }
    if (!brutto) {
      brauchbar = false;
      break;
    }
    p.brutto = *brutto;
    auto h = hand.find(p.position);
    p.skontofaehig = h != hand.end() ? h->second : skontofaehig_von_sich_aus(li.description.value_or(""));
    liste.push_back(std::move(p));
  }
  if (brauchbar && x.gross_amount) {
    Decimal summe(0);
    for (const auto& p : liste) summe += cent(p.brutto);
    // Two cents of rounding are accepted: lines of 59.50 and 59.52 fit an invoice of 119.00, a sum
    // of 119.03 does not.
    if ((summe - *x.gross_amount).abs() <= Decimal::from_cents(2)) return {liste, true};
  }
  if (!x.gross_amount) return {{}, false};
  Position eine;
  eine.position = 1;
  eine.beschreibung = x.description;
  eine.brutto = cent(*x.gross_amount);
  eine.ust_satz = satz;
  auto h = hand.find(1);
  eine.skontofaehig = h == hand.end() || h->second;
  return {{eine}, false};
}

}  // namespace

std::pair<std::vector<Position>, bool> positionen_von(db::Connection& conn, std::int64_t id) {
  auto x = db::get_extraction(conn, id);
  if (!x) return {{}, false};
  return zeilen(*x, festlegungen(conn, id));
}

std::optional<Lage> lage(db::Connection& conn, std::int64_t id, const config::Settings& settings,
                         std::optional<Datum> heute) {
  auto v = lade(conn, id);
  if (!v) return std::nullopt;
  auto doc = db::get_document(conn, id);
  auto x = db::get_extraction(conn, id);
  if (!doc || !x) return std::nullopt;
  Lage l;
  l.heute = heute.value_or(heute_lokal());
  l.richtung = richtung_von(x->document_type.value());
  // The reference is taken from the agreement, then from the supplier's entry, then it is the
  // invoice date; bezug_quelle records which one it was.
  if (v->bezug) {
    l.bezug = *v->bezug;
    l.bezug_quelle = "beleg";
  } else if (auto k = x->supplier ? lieferant_bezug(conn, *x->supplier) : std::nullopt) {
    l.bezug = *k;
    l.bezug_quelle = "lieferant";
  } else {
    l.bezug = "rechnung";
    l.bezug_quelle = "vorgabe";
  }
  l.eingang = tag(v->eingang);
  // Without a stored receipt date, the day the document was created stands for it.
  if (!l.eingang && doc->created_at) l.eingang = doc->created_at->date;
  l.rechnungsdatum = x->document_date;
  std::optional<Datum> bezugsdatum;
  if (l.bezug == "eingang") bezugsdatum = l.eingang;
  else if (l.bezug == "leistung") bezugsdatum = tag(v->leistung) ? tag(v->leistung) : l.rechnungsdatum;
  else if (l.bezug == "rechnung") bezugsdatum = l.rechnungsdatum;
  // Any reference without a date of its own falls back to the invoice date.
  if (!bezugsdatum) bezugsdatum = l.rechnungsdatum;

  // With the status 'keine' only the reference data is filled; lines, result, deadline and annual
  // rate stay empty.
  const bool keine = v->status == "keine";
  if (!keine) {
    auto [pos, aus] = zeilen(*x, festlegungen(conn, id));
    l.positionen = std::move(pos);
    l.aus_positionen = aus;
    if (!l.positionen.empty()) l.ergebnis = berechne(v->satz, l.positionen);
    if (bezugsdatum || v->frist_datum) {
      FristAngaben a;
      a.bezug = l.bezug;
      a.bezugsdatum = bezugsdatum;
      a.heute = l.heute;
      a.vorlauf = BANKVORLAUF_TAGE;
      a.region = std::string(REGION);
      a.warn_tage = WARNUNG_TAGE;
      l.frist = frist(v->bedingung(), a);
    }
    // This target serves the annual rate alone and is not stored. It comes from the agreement,
    // else from the due date (30 days after the reference gives 30), else from the settings if
    // above 0, else from the assumed default.
    std::optional<std::int64_t> ziel = v->zahlungsziel_tage;
    auto tage = [](const Datum& a, const Datum& b) {
      return (std::chrono::sys_days(b) - std::chrono::sys_days(a)).count();
    };
    if (!ziel && x->payment_due_date && bezugsdatum) ziel = tage(*bezugsdatum, *x->payment_due_date);
    if (!ziel) {
      const auto f = settings.zahlungen.faelligkeit_tage();
      ziel = f > 0 ? f : ZAHLUNGSZIEL_ANNAHME_TAGE;
    }
    std::optional<std::int64_t> periode = v->frist_tage;
    if (!periode && v->frist_datum && bezugsdatum)
      if (auto fd = tag(v->frist_datum)) periode = tage(*bezugsdatum, *fd);
    l.jahreszins = jahreszins(v->satz, ziel, periode);
  }
  // Last, because v is read up to here and must not be used after the move.
  l.vereinbarung = std::move(*v);
  return l;
}

Json anzeige(db::Connection& conn, std::int64_t id, const config::Settings& settings, std::optional<Datum> heute) {
  auto l = lage(conn, id, settings, heute);
  if (!l) return nullptr;
  const auto& v = l->vereinbarung;
  Json j;
  j["status"] = v.status;
  j["verfallen"] = l->verfallen();
  j["richtung"] = l->richtung;
  j["quelle"] = v.quelle;
  j["warnen"] = l->frist && l->frist->warnen && v.status == "offen";
  j["satz"] = prozent_text(v.satz);
  j["frist_tage"] = v.frist_tage ? Json(*v.frist_tage) : Json(nullptr);
  j["frist_datum"] = v.frist_datum ? Json(*v.frist_datum) : Json(nullptr);
  j["zahlungsziel_tage"] = v.zahlungsziel_tage ? Json(*v.zahlungsziel_tage) : Json(nullptr);
  j["bezug"] = l->bezug;
  j["bezug_quelle"] = l->bezug_quelle;
  std::string name = l->bezug;
  for (const auto& [k, n] : BEZUEGE)
    if (k == l->bezug) name = n;
  j["bezug_name"] = name;
  j["bezug_beleg"] = v.bezug ? Json(*v.bezug) : Json(nullptr);
  j["eingang"] = iso_oder_null(l->eingang);
  j["leistung"] = v.leistung ? Json(*v.leistung) : Json(nullptr);
  if (l->frist) {
    const auto& f = *l->frist;
    j["frist"] = Json{{"bezugsdatum", models::iso_date(f.bezugsdatum)},
                      {"ende", models::iso_date(f.ende)},
                      {"eingang_bis", models::iso_date(f.eingang_bis)},
                      {"ueberweisen_bis", models::iso_date(f.ueberweisen_bis)},
                      {"vorlauf", f.vorlauf},
                      {"resttage", f.resttage},
                      {"verschoben", f.verschoben()},
                      {"zahlungsziel", iso_oder_null(f.zahlungsziel)}};
  } else {
    j["frist"] = nullptr;
  }
  j["jahreszins"] = l->jahreszins ? Json(prozent_text(*l->jahreszins)) : Json(nullptr);
  if (l->ergebnis) {
    const auto& e = *l->ergebnis;
    Json anteile = Json::array();
    for (const auto& a : e.anteile)
      anteile.push_back(Json{{"satz", a.ust_satz},
                             {"brutto", a.brutto.to_cents()},
                             {"skonto", a.skonto.to_cents()},
                             {"netto", a.netto.to_cents()},
                             {"ust", a.ust.to_cents()}});
    std::string eingabe = cent(e.zahlbetrag).to_string();
    std::replace(eingabe.begin(), eingabe.end(), '.', ',');
    j["ergebnis"] = Json{{"brutto", e.brutto.to_cents()},
                         {"skontofaehig", e.skontofaehig.to_cents()},
                         {"nicht_skontofaehig", e.nicht_skontofaehig.to_cents()},
                         {"skonto", e.skonto.to_cents()},
                         {"zahlbetrag", e.zahlbetrag.to_cents()},
                         {"zahlbetrag_eingabe", eingabe},
                         {"bemessung", e.bemessung.to_cents()},
                         {"vorsteuer", e.vorsteuer.to_cents()},
                         {"anteile", anteile}};
  } else {
    j["ergebnis"] = nullptr;
  }
  Json positionen = Json::array();
  // The substitute line for the whole invoice is not listed, since it is no line item of the
  // document.
  if (l->aus_positionen)
    for (const auto& p : l->positionen)
      positionen.push_back(Json{{"position", p.position},
                                {"text", p.beschreibung.value_or("")},
                                {"brutto", cent(p.brutto).to_cents()},
                                {"satz", p.ust_satz},
                                {"skontofaehig", p.skontofaehig}});
  j["positionen"] = positionen;
  j["gezahlt_am"] = v.gezahlt_am ? Json(*v.gezahlt_am) : Json(nullptr);
  j["gezahlt"] = cents_oder_null(v.gezahlt);
  j["beglichen"] = cents_oder_null(v.beglichen);
  j["skonto_gezogen"] = cents_oder_null(v.skonto);
  j["offen"] = cents_oder_null(v.offen);
  j["buchung_id"] = v.buchung_id ? Json(*v.buchung_id) : Json(nullptr);
  j["pruefen"] = v.pruefen ? Json(*v.pruefen) : Json(nullptr);
  // Still open after a partial payment: a gross of 1000.00 with 500.00 settled gives 50000 cents.
  j["rest"] = v.beglichen && l->ergebnis ? Json((l->ergebnis->brutto - *v.beglichen).to_cents()) : Json(nullptr);
  // What is left of a credit note of 100.00, in cents: 9700 at 3 %. A rate of 0 gives null.
  j["gutschrift"] =
      v.satz.is_zero() ? Json(nullptr) : Json(gutschrift_kuerzen(v.satz, Decimal(100)).to_cents());
  Json protokoll = Json::array();
  for (auto it = v.protokoll.rbegin(); it != v.protokoll.rend(); ++it) protokoll.push_back(*it);
  j["protokoll"] = protokoll;
  j["heute"] = models::iso_date(l->heute);
  return j;
}

std::optional<Decimal> zahlbetrag(db::Connection& conn, std::int64_t id) {
  auto v = lade(conn, id);
  // Only an open agreement gives an amount. The deadline is not looked at, so the amount is also
  // given after the period has ended.
  if (!v || v->status != "offen") return std::nullopt;
  auto x = db::get_extraction(conn, id);
  if (!x) return std::nullopt;
  auto [pos, aus] = zeilen(*x, festlegungen(conn, id));
  if (pos.empty()) return std::nullopt;
  auto e = berechne(v->satz, pos);
  // If no line is discountable the amount would just be the full gross, so nothing is returned.
  if (!(e.skonto > Decimal(0))) return std::nullopt;
  return e.zahlbetrag;
}

std::vector<Decimal> skonto_betraege(db::Connection& conn, std::int64_t id, const config::Settings&) {
  if (auto z = zahlbetrag(conn, id)) return {*z};
  return {};
}

std::vector<db::Zeile> offene(db::Connection& conn) {
  // A document without a usage counts as 'betrieblich'; deleted documents are left out.
  return conn.query(
      "SELECT s.*, d.file_name FROM skonto s JOIN documents d ON d.id = s.document_id WHERE s.status = 'offen' AND "
      "d.deleted_at IS NULL AND COALESCE(d.nutzung, 'betrieblich') = 'betrieblich' ORDER BY s.document_id");
}

// ---- deadline mirror ----------------------------------------------------------------------

void frist_synchronisieren(db::Connection& conn, std::int64_t id, const config::Settings& settings,
                           std::optional<Datum> heute) {
  std::optional<Lage> l;
  schreiben(conn, id, [&] {
    l = lage(conn, id, settings, heute);
    // The old reminder goes first, whatever follows: a moved deadline has another due date and
    // would otherwise leave a second entry, as the insert's conflict rule covers the same date
    // only. An agreement that is not open, has expired or lacks a deadline or result ends here
    // without a reminder. Between the transfer day and the end of the period one is still written,
    // already past its due date.
    conn.execute("DELETE FROM reminders WHERE document_id = ? AND kind = ?", {id, std::string(KIND_FRIST)});
    if (!l || l->status() != "offen" || !l->frist || l->frist->verstrichen || !l->ergebnis) return;
    const auto& f = *l->frist;
    const std::string notiz = "Skonto " + prozent_text(l->vereinbarung.satz) + " %, " + geld_text(l->ergebnis->skonto) +
                              ": überweisen bis " + datum_text(f.ueberweisen_bis) + ", beim Empfänger bis " +
                              datum_text(f.ende);
    // Written on the caller's transaction: the road mirrors inside its own.
    conn.execute(
        "INSERT INTO reminders (document_id, due_date, kind, note) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(document_id, kind, due_date) DO UPDATE SET note = excluded.note",
        {id, models::iso_date(f.ueberweisen_bis), std::string(KIND_FRIST), notiz});
  });
}

}  // namespace fendrel::skonto
