/*
 * Connects the direction rules to the database: gathers text, pages, model values, hand
 * corrections and bank evidence, has richtung::entscheiden judge them, and writes the result back
 * to decision, extraction and review reasons. During processing im_lauf builds the model and
 * e-invoice input and bestimmen adjusts the extraction in memory. For stored documents aus_bestand
 * rebuilds the same input; neu_bewerten saves its result, while pruefen_bestand turns it into
 * findings that anwenden and selbst_korrigieren carry out. Type changes go through finanzschritt
 * and are logged in richtungskorrekturen, from which zuruecknehmen restores the old type.
 */
#include "fendrel/intake/richtung_ablauf.hpp"

#include <algorithm>
#include <set>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/llm/extract.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/intake/pruefstand.hpp"

namespace fendrel::richtung_ablauf {

// An empty e deletes the row, so that laden afterwards finds no decision. Otherwise the whole
// decision goes into daten as JSON; version, uebernahme and vorschlag are stored a second time as
// columns, but laden reads only daten, so a change made to the columns alone has no effect on a
// later evaluation.
void speichern(db::Connection& conn, std::int64_t document_id, const std::optional<richtung::Entscheidung>& e) {
  if (!e) {
    conn.execute("DELETE FROM richtungsentscheidungen WHERE document_id = ?", {document_id});
    return;
  }
  util::JsonStyle stil;
  stil.ensure_ascii = false;
  conn.execute(
      "INSERT OR REPLACE INTO richtungsentscheidungen (document_id, version, uebernahme, vorschlag, daten, erstellt) "
      "VALUES (?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
      {document_id, e->version, e->uebernahme, db::Wert(e->vorschlag), util::dumps(e->als_json(), stil)});
}

// A missing row, broken JSON, JSON that is no object and an exception from aus_json all give the
// same empty result. Callers therefore treat an unreadable decision like none: aus_bestand falls
// back to modellwerte, and neu_bewerten leaves a document alone that has no invoice type.
std::optional<richtung::Entscheidung> laden(db::Connection& conn, std::int64_t document_id) {
  auto zeile = conn.query_one("SELECT daten FROM richtungsentscheidungen WHERE document_id = ?", {document_id});
  if (!zeile) return std::nullopt;
  try {
    auto j = util::Json::parse((*zeile)["daten"].as_text());
    if (!j.is_object()) return std::nullopt;
    return richtung::Entscheidung::aus_json(j);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes the page offsets as the JSON array stored with the document. Elements that are not
// integers are skipped, which joins the pages on both sides of the skipped boundary.
std::vector<std::string> seiten_aus(std::string_view text, const std::optional<std::string>& offsets_json) {
  std::vector<std::int64_t> offsets;
  if (offsets_json) {
    try {
      auto j = util::Json::parse(*offsets_json);
      if (j.is_array())
        for (const auto& x : j)
          if (x.is_number_integer()) offsets.push_back(x.get<std::int64_t>());
    } catch (const std::exception&) {
      // Unreadable offsets count as none, so the whole text becomes one page instead of failing
      // the decision.
      offsets.clear();
    }
  }
  return seiten_aus(text, offsets);
}

// Cuts the text at offsets counted in code points, not bytes, hence the detour over UTF-32;
// cutting the UTF-8 bytes would shift every boundary after an umlaut. Each page runs to the next
// offset, the last one to the end. With 10 characters and offsets 0, 4, -3 the pages are 0 to 4, 4
// to 7 and 7 to 10. Fewer than two offsets mean a single page with the full text.
std::vector<std::string> seiten_aus(std::string_view text, const std::vector<std::int64_t>& offsets) {
  if (offsets.size() < 2) return {std::string(text)};
  const std::u32string u = util::to_u32(text);
  const auto n = static_cast<std::int64_t>(u.size());
  // Negative indices count from the end; clamp to the text, an empty slice when start >= end
  auto klemme = [&](std::int64_t i) { return i < 0 ? std::max<std::int64_t>(0, n + i) : std::min(i, n); };
  std::vector<std::string> out;
  for (size_t k = 0; k < offsets.size(); ++k) {
    const std::int64_t a = klemme(offsets[k]);
    const std::int64_t b = k + 1 < offsets.size() ? klemme(offsets[k + 1]) : n;
    // An empty or reversed range still adds an empty page, so that the position in the result
    // keeps matching the position in offsets.
    out.push_back(b > a ? util::from_u32(u.substr(static_cast<size_t>(a), static_cast<size_t>(b - a))) : std::string());
  }
  return out;
}

// Later corrections overwrite earlier ones through the sort order, so the map holds the latest
// hand value per field. A missing key means the field was not corrected; a key without a value
// means it was corrected to nothing. Callers test with count or contains and rely on that
// difference. Corrections of line items are left out.
std::map<std::string, std::optional<std::string>> hand_werte(db::Connection& conn, std::int64_t document_id) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& z : conn.query(
           "SELECT field_name, corrected_value FROM corrections WHERE document_id = ? AND scope = 'extraction' "
           "AND line_position IS NULL AND field_name IN ('supplier', 'customer', 'document_type') "
           "ORDER BY corrected_at, id",
           {document_id}))
    out[z["field_name"].as_text()] = z["corrected_value"].opt_text();
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> modellwerte(
    db::Connection& conn, std::int64_t document_id, const std::optional<std::string>& supplier_jetzt,
    const std::optional<std::string>& customer_jetzt) {
  std::optional<std::string> supplier = supplier_jetzt, customer = customer_jetzt;
  for (const auto& z : conn.query(
           "SELECT field_name, previous_value FROM corrections WHERE document_id = ? AND scope = 'extraction' "
           "AND line_position IS NULL AND field_name IN ('supplier', 'customer') ORDER BY corrected_at, id",
           {document_id})) {
    if (z["field_name"].as_text() == "supplier") supplier = z["previous_value"].opt_text();
    else customer = z["previous_value"].opt_text();
  }
  return {supplier, customer};
}

// Changes extraction in place, both the type and possibly the party names, but stores nothing; the
// caller has to save the extraction and pass the returned decision to speichern. Without a given
// ident the own identity is loaded from settings and database.
richtung::Entscheidung bestimmen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                                 const std::string& ocr_text, const std::optional<std::string>& seiten_offsets,
                                 models::Extraction& extraction, const ModellEingaben& modell,
                                 const std::optional<identitaet::Identitaet>& ident) {
  const identitaet::Identitaet id = ident ? *ident : identitaet::laden(settings, &conn);
  richtung::Eingaben ein;
  ein.text = normalize::clean_ocr_text(ocr_text);
  // Pages are cut from the raw text and cleaned afterwards. The offsets refer to the raw text, and
  // cleaning first could move the boundaries.
  for (const auto& seite : seiten_aus(ocr_text, seiten_offsets)) ein.seiten.push_back(normalize::clean_ocr_text(seite));
  // Names passed by the caller take precedence; the extraction's names stand in only where the
  // caller gave none.
  ein.modell_aussteller = modell.aussteller ? modell.aussteller : extraction.supplier;
  ein.modell_empfaenger = modell.empfaenger ? modell.empfaenger : extraction.customer;
  // Any other direction value is dropped and leaves modell_richtung empty, so the model then casts
  // no direction of its own.
  if (modell.richtung == std::optional<std::string>("incoming") || modell.richtung == std::optional<std::string>("outgoing"))
    ein.modell_richtung = modell.richtung;
  ein.modell_lesen = modell.lesen;
  ein.xml = modell.xml;
  util::Json hand = util::Json::object();
  for (const auto& [feld, wert] : hand_werte(conn, document_id)) hand[feld] = wert ? util::Json(*wert) : util::Json(nullptr);
  ein.hand = hand.empty() ? util::Json(nullptr) : hand;
  // Has to run before the swap below, because the bank evidence is checked against supplier and
  // customer as the extraction holds them now.
  ein.bank = bankevidenz(conn, settings, id, document_id, extraction);
  auto d = richtung::entscheiden(id, ein);
  // A type name unknown to the models leaves the extraction's type as it was.
  if (auto t = models::document_type_from(d.document_type())) extraction.document_type = *t;
  // The names follow the swapped roles only while they come from the model. Once a person
  // corrected either party, or an e-invoice supplied structured data, supplier and customer stay
  // where they are, since swapping would move a confirmed name to the wrong side.
  if (d.rollen_getauscht && !hand.contains("supplier") && !hand.contains("customer") && !modell.xml.is_object())
    std::swap(extraction.supplier, extraction.customer);
  return d;
}

namespace {

auto log() { return logging_setup::get_logger("richtung_ablauf"); }

bool ist_rechnungstyp(std::string_view typ) {
  return std::find(RECHNUNGSTYPEN.begin(), RECHNUNGSTYPEN.end(), typ) != RECHNUNGSTYPEN.end();
}

// One transaction; inside a finance action when the finance relations are
// set up, so that a changed type travels as one financial change.
template <class F>
void finanzschritt(db::Connection& conn, std::int64_t document_id, F&& arbeit) {
  // The work runs on the connection c that is handed in, and commit is reached only when arbeit
  // returns without an exception. Everything that belongs to one change must therefore happen
  // inside the callback and through c.
  finanzrelationen::atomar(conn, finanzrelationen::Objekte{{document_id}, {}, {}}, [&](db::Connection& c) {
    db::Transaktion tx(c, true);
    arbeit(c);
    tx.commit();
  });
}

// The page offsets stay the raw JSON text here; seiten_aus parses them.
struct Gelesen {
  std::string text;
  std::optional<std::string> seiten;
};

// An unknown document gives an empty text without pages rather than an error.
Gelesen gespeicherter_text(db::Connection& conn, std::int64_t document_id) {
  Gelesen g;
  auto z = conn.query_one("SELECT ocr_text, ocr_seiten FROM documents WHERE id = ?", {document_id});
  if (z) {
    g.text = (*z)["ocr_text"].as_text();
    g.seiten = (*z)["ocr_seiten"].opt_text();
  }
  return g;
}

// With mit_typ false a hand-set type is left out, so that the rules judge without it. If nothing
// remains, for example when only the type was corrected, the result is null and not an empty
// object, which is the form Eingaben expects for no hand values.
util::Json hand_json(const std::map<std::string, std::optional<std::string>>& hand, bool mit_typ) {
  util::Json j = util::Json::object();
  for (const auto& [feld, wert] : hand) {
    if (feld == "document_type" && !mit_typ) continue;
    j[feld] = wert ? util::Json(*wert) : util::Json(nullptr);
  }
  return j.empty() ? util::Json(nullptr) : j;
}

// The decision again from what is stored: text and pages, the model inputs
// of the stored decision (or the model values and no direction), fresh bank
// evidence and the given hand values. No e-invoice evidence.
richtung::Entscheidung aus_bestand(db::Connection& conn, const config::Settings& settings,
                                   const identitaet::Identitaet& ident, const models::ExtractionRecord& ex,
                                   const util::Json& hand, const Bankfrage& frage = {}) {
  const std::int64_t id = ex.document_id;
  const auto gelesen = gespeicherter_text(conn, id);
  richtung::Eingaben ein;
  ein.text = normalize::clean_ocr_text(gelesen.text);
  for (const auto& seite : seiten_aus(gelesen.text, gelesen.seiten)) ein.seiten.push_back(normalize::clean_ocr_text(seite));
  // The stored decision is preferred because ex may already carry swapped or hand-corrected names.
  // Feeding those back as the model's reading would let the result of an earlier decision count as
  // evidence for the next one.
  if (auto alt = laden(conn, id)) {
    ein.modell_aussteller = alt->modell_aussteller;
    ein.modell_empfaenger = alt->modell_empfaenger;
    ein.modell_richtung = alt->modell_richtung;
    ein.modell_lesen = alt->modell_lesen;
  } else {
    auto [sup, cus] = modellwerte(conn, id, ex.supplier, ex.customer);
    ein.modell_aussteller = sup;
    ein.modell_empfaenger = cus;
  }
  ein.hand = hand;
  // Unlike the model inputs above, the bank evidence uses the current names in ex, including hand
  // corrections.
  ein.bank = bankevidenz(conn, settings, ident, id, ex, frage);
  return richtung::entscheiden(ident, ein);
}

// Built once from the table of reason texts. These codes tell richtungsgruende_ersetzen which
// review reasons belong to the direction and may be removed; a code missing from that table would
// be kept as a foreign reason.
const std::set<std::string>& richtungscodes() {
  static const std::set<std::string> codes = [] {
    std::set<std::string> s;
    for (const auto& [code, text] : richtung::gruende_texte()) s.insert(code);
    return s;
  }();
  return codes;
}

// A given callback replaces both default steps. By default the direction is evaluated again first
// and the document is filed afterwards, so filing sees the updated state. A failed evaluation is
// only logged and filing still takes place, whereas an exception from filing reaches the caller.
void nachwirken(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                const Nachwirkung& nachwirkung) {
  if (nachwirkung) {
    nachwirkung(conn, settings, document_id);
    return;
  }
  try {
    neu_bewerten(conn, settings, document_id);
  } catch (const std::exception& e) {
    log()->warn("Richtung nicht neu bewertet id={}: {}", document_id, e.what());
  }
  filing::file_document(conn, settings, document_id);
}

// The bookings the payments find for an invoice, as direction evidence.
std::vector<richtung::Evidenz> gespeicherte_belege(db::Connection& conn, const config::Settings& settings,
                                                   const Rechnungsangaben& r) {
  zahlungen::Rechnungsangaben a;
  a.nummer = r.nummer;
  a.brutto = r.brutto;
  a.waehrung = r.waehrung;
  a.iban = r.iban;
  a.datum = r.datum;
  a.parteien = r.namen;
  if (r.document_id) a.document_id = r.document_id;
  std::vector<richtung::Evidenz> belege;
  for (const auto& j : zahlungen::richtungsbelege(conn, settings, a)) belege.push_back(richtung::evidenz_aus_json(j));
  return belege;
}

}  // namespace

// Asks for bookings that fit the invoice and marks each one with whether its counterparty is the
// document's other side. Without a gross amount no search is made. A given frage replaces the
// search in the stored payments.
std::vector<richtung::Evidenz> bankevidenz(db::Connection& conn, const config::Settings& settings,
                                           const identitaet::Identitaet& ident, std::int64_t document_id,
                                           const models::Extraction& extraction, const Bankfrage& frage) {
  if (!extraction.gross_amount) return {};
  Rechnungsangaben r;
  r.document_id = document_id;
  r.nummer = extraction.invoice_number;
  r.brutto = *extraction.gross_amount;
  r.waehrung = extraction.currency.empty() ? "EUR" : extraction.currency;
  r.iban = extraction.iban;
  if (extraction.document_date) r.datum = models::iso_date(*extraction.document_date);
  // Names that match the own identity are left out, because the counterparty of a booking is the
  // other party. If the supplier is the own company, only the customer's name remains; if both are
  // foreign, both are searched.
  for (const auto& kandidat : {extraction.supplier, extraction.customer})
    if (kandidat && !util::strip(*kandidat).empty() && !ident.name_treffer(kandidat).stufe) r.namen.push_back(*kandidat);
  std::vector<richtung::Evidenz> belege;
  try {
    belege = frage ? frage(conn, settings, r) : gespeicherte_belege(conn, settings, r);
  } catch (const std::exception& e) {
    // Bank evidence is optional: a failing search costs only this evidence, and the decision goes
    // on with the other sources.
    log()->warn("Bankevidenz übersprungen id={}: {}", document_id, e.what());
    return {};
  }
  for (auto& b : belege) {
    // the document's other side for the booking's role must be among the
    // names the booking's counterparty matched
    const auto& seite = b.rolle == richtung::EMPFAENGER ? extraction.supplier : extraction.customer;
    // The comparison is exact, including case and spaces. For a booking with role empfaenger and
    // supplier "A", namen holding "A" and "B" gives true, while "B" alone gives false even if "B"
    // is the document's customer.
    bool passt = false;
    if (seite && !seite->empty() && b.verweis.is_object() && b.verweis.contains("namen") &&
        b.verweis["namen"].is_array())
      for (const auto& n : b.verweis["namen"])
        passt = passt || (n.is_string() && n.get<std::string>() == *seite);
    // Anything other than an object is replaced by an empty one, so that the result can be
    // attached to every piece of evidence.
    if (!b.verweis.is_object()) b.verweis = util::Json::object();
    b.verweis["gegenpartei_passt"] = passt;
  }
  return belege;
}

// Swaps the direction reasons for neue and leaves the others in their order; an empty neue just
// removes them. The status follows from what remains: with no reason left the document becomes
// PROCESSED, otherwise NEEDS_REVIEW. Documents in any other status are not touched, so a direction
// result cannot pull them out of it.
void richtungsgruende_ersetzen(db::Connection& conn, std::int64_t document_id, const std::vector<std::string>& neue) {
  auto doc = db::get_document(conn, document_id);
  if (!doc) return;
  if (doc->status != models::DocumentStatus::NEEDS_REVIEW && doc->status != models::DocumentStatus::PROCESSED) return;
  std::vector<std::string> gruende;
  for (const auto& g : doc->review_reasons)
    if (!richtungscodes().count(g)) gruende.push_back(g);
  // Checks against the list as it grows, so a code repeated within neue is also added only once.
  for (const auto& g : neue)
    if (std::find(gruende.begin(), gruende.end(), g) == gruende.end()) gruende.push_back(g);
  db::set_status(conn, document_id,
                 gruende.empty() ? models::DocumentStatus::PROCESSED : models::DocumentStatus::NEEDS_REVIEW, gruende,
                 std::nullopt, pruefstand::entscheiden);
}

// Evaluates one document again, saves the decision and renews its direction reasons. It returns
// nothing if the extraction or document is missing, or if the type is no invoice and there is no
// stored decision or the type was set by hand. A result that differs from the current type does
// not by itself change the type; that is left to anwenden.
std::optional<richtung::Entscheidung> neu_bewerten(db::Connection& conn, const config::Settings& settings,
                                                   std::int64_t document_id) {
  auto ex = db::get_extraction(conn, document_id);
  if (!ex || !db::get_document(conn, document_id)) return std::nullopt;
  const std::string typ(ex->document_type.value());
  const auto hand = hand_werte(conn, document_id);
  const bool hand_typ = hand.count("document_type") > 0;
  const bool hand_partei = hand.count("supplier") > 0 || hand.count("customer") > 0;
  // A non-invoice without a stored decision is none of this function's business. If a person set
  // that type, the old decision and its reasons are removed, as they no longer apply. With a
  // stored decision but no hand-set type the evaluation continues below.
  if (!ist_rechnungstyp(typ)) {
    if (!laden(conn, document_id)) return std::nullopt;
    if (hand_typ) {
      finanzschritt(conn, document_id, [&](db::Connection& c) {
        speichern(c, document_id, std::nullopt);
        richtungsgruende_ersetzen(c, document_id, {});
      });
      return std::nullopt;
    }
  }
  const auto ident = identitaet::laden(settings, &conn);
  auto d = aus_bestand(conn, settings, ident, *ex, hand_json(hand, true));
  finanzschritt(conn, document_id, [&](db::Connection& c) {
    speichern(c, document_id, d);
    // The type follows the new decision only when a person corrected a party and left the type
    // alone, since the correction may have turned the direction around. A hand-set type is not
    // overwritten.
    if (hand_partei && !hand_typ && d.document_type() != typ)
      db::update_extraction_field(c, document_id, "document_type", d.document_type());
    // When a hand-set type reverses the roles, the names move with it. They are taken from the
    // model values, not swapped within the extraction, so a second run writes the same names
    // instead of turning them back. Both must exist, otherwise one side would be overwritten with
    // nothing.
    if (hand_typ && d.rollen_getauscht && !hand_partei && d.modell_aussteller && d.modell_empfaenger) {
      db::update_extraction_field(c, document_id, "supplier", d.modell_empfaenger);
      db::update_extraction_field(c, document_id, "customer", d.modell_aussteller);
    }
    richtungsgruende_ersetzen(c, document_id, richtung::pruefgruende(d));
  });
  return d;
}

util::Json Befund::als_dict() const {
  util::Json j = util::Json::object();
  j["document_id"] = document_id;
  j["datei"] = datei;
  j["typ_jetzt"] = typ_jetzt;
  j["typ_vorschlag"] = typ_vorschlag;
  j["uebernahme"] = uebernahme;
  j["von_hand"] = von_hand;
  j["gruende"] = gruende;
  j["evidenz"] = evidenz;
  j["buchungen"] = buchungen;
  j["anwendbar"] = anwendbar;
  j["hinweise"] = hinweise;
  return j;
}

// Decides each stored invoice again and reports only those that need attention. Without ids all
// invoices are examined, while an empty list selects none. Deleted documents are skipped.
std::vector<Befund> pruefen_bestand(db::Connection& conn, const config::Settings& settings,
                                    const std::optional<std::vector<std::int64_t>>& ids, const Bankfrage& frage) {
  const auto ident = identitaet::laden(settings, &conn);
  std::set<std::int64_t> nur;
  if (ids) nur.insert(ids->begin(), ids->end());
  std::vector<Befund> befunde;
  for (const auto& z : conn.query(
           "SELECT d.id, d.file_name FROM documents d JOIN extractions e ON e.document_id = d.id "
           "WHERE d.deleted_at IS NULL AND e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE', "
           "'INVOICE_UNRESOLVED') ORDER BY d.id")) {
    const std::int64_t id = z["id"].as_int();
    if (ids && !nur.count(id)) continue;
    auto ex = db::get_extraction(conn, id);
    if (!ex) continue;
    const auto hand = hand_werte(conn, id);
    // the hand type is left out so that the rules may propose against it
    auto d = aus_bestand(conn, settings, ident, *ex, hand_json(hand, false), frage);
    Befund b;
    b.document_id = id;
    b.datei = z["file_name"].as_text();
    b.typ_jetzt = std::string(ex->document_type.value());
    b.typ_vorschlag = richtung::typ_fuer(d.vorschlag);
    b.uebernahme = d.uebernahme;
    b.von_hand = hand.count("document_type") > 0;
    // A clear decision that confirms the current type is no finding. A decision that is not
    // automatic stays one even when its proposal equals the current type, because it still has
    // open reasons.
    if (d.uebernahme == richtung::AUTOMATISCH && d.document_type() == b.typ_jetzt) continue;
    // A type set by hand is reported only where the rules propose something else. With
    // INCOMING_INVOICE by hand and the proposal ausgang, the finding remains, but anwendbar is
    // false.
    if (b.von_hand && b.typ_vorschlag == b.typ_jetzt) continue;
    if (d.uebernahme != richtung::AUTOMATISCH) b.gruende = richtung::pruefgruende(d);
    for (const auto& e : d.evidenz) {
      b.evidenz.push_back(util::Json{{"quelle", e.quelle}, {"signal", e.signal}, {"rolle", e.rolle},
                                     {"staerke", e.staerke}, {"fundstelle", e.fundstelle},
                                     {"seite", e.seite ? util::Json(*e.seite) : util::Json(nullptr)}});
      // Only bank evidence with an integer booking id is collected; the list goes into the
      // correction log.
      if (e.quelle == richtung::BANK && e.verweis.is_object() && e.verweis.contains("buchung_id") &&
          e.verweis["buchung_id"].is_number_integer())
        b.buchungen.push_back(e.verweis["buchung_id"].get<std::int64_t>());
    }
    // Applicable means a change that needs no person: clear by the rules, different from the
    // current type and not against a hand-set one.
    b.anwendbar = !b.von_hand && d.uebernahme == richtung::AUTOMATISCH && b.typ_vorschlag != b.typ_jetzt;
    b.hinweise = d.hinweise;
    befunde.push_back(std::move(b));
  }
  return befunde;
}

// Runs pruefen_bestand again instead of taking over older findings, so a document that was
// corrected in the meantime is judged by its present state. Ids without a finding get no entry in
// the result; unchanged findings get one with the reason.
std::vector<util::Json> anwenden(db::Connection& conn, const config::Settings& settings,
                                 const std::vector<std::int64_t>& ids, bool erzwingen_offen, const std::string& anlass,
                                 const Nachwirkung& nachwirkung) {
  std::vector<util::Json> ergebnisse;
  for (const auto& b : pruefen_bestand(conn, settings, ids)) {
    if (b.von_hand) {
      ergebnisse.push_back({{"document_id", b.document_id}, {"geaendert", false}, {"grund", "von Hand"}});
      continue;
    }
    std::string neu, regel;
    if (b.anwendbar) {
      neu = b.typ_vorschlag;
      // For an unclear INCOMING_INVOICE, erzwingen_offen sets INVOICE_UNRESOLVED under the rule
      // offen_bis_entschieden. A document that is already open falls through to the unchanged
      // entry, so no correction without effect is logged.
      regel = "eindeutig";
    } else if (erzwingen_offen && b.typ_jetzt != richtung::OFFEN_TYP) {
      // contradictory documents leave sums and matching until a person decides
      neu = richtung::OFFEN_TYP;
      regel = "offen_bis_entschieden";
    } else {
      ergebnisse.push_back({{"document_id", b.document_id}, {"geaendert", false}, {"grund", b.uebernahme}});
      continue;
    }
    util::JsonStyle stil;
    stil.ensure_ascii = false;
    // The new type and its log row are written in the same step. zuruecknehmen depends on the old
    // type in that row, so one must not be saved without the other.
    finanzschritt(conn, b.document_id, [&](db::Connection& c) {
      db::update_extraction_field(c, b.document_id, "document_type", neu);
      c.execute(
          "INSERT INTO richtungskorrekturen (document_id, alt, neu, anlass, regel, version, evidenz, buchungen) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {b.document_id, b.typ_jetzt, neu, anlass, regel, std::string(richtung::REGELVERSION),
           util::dumps(b.evidenz, stil), util::dumps(util::Json(b.buchungen))});
    });
    // Runs after the type change is committed, because evaluation and filing read the document
    // from the database.
    nachwirken(conn, settings, b.document_id, nachwirkung);
    // Only a settled direction is reported as activity; setting a document to open is not.
    if (neu != richtung::OFFEN_TYP) {
      const bool bank_name = std::find(b.hinweise.begin(), b.hinweise.end(), "bank_name_bestaetigt") != b.hinweise.end();
      aktivitaet::eintragen(aktivitaet::logs_ordner(settings.data_dir), "richtung",
                            util::Json{{"datei", b.datei}, {"neu", neu}, {"bank_name", bank_name}});
    }
    ergebnisse.push_back({{"document_id", b.document_id}, {"geaendert", true}, {"alt", b.typ_jetzt}, {"neu", neu}});
  }
  return ergebnisse;
}

// Applies the clear findings without a person. With nur_offene only unresolved invoices are
// examined, otherwise all of them.
std::vector<util::Json> selbst_korrigieren(db::Connection& conn, const config::Settings& settings, bool nur_offene,
                                           const Nachwirkung& nachwirkung) {
  std::optional<std::vector<std::int64_t>> ids;
  if (nur_offene) {
    ids.emplace();
    for (const auto& z : conn.query(
             "SELECT d.id FROM documents d JOIN extractions e ON e.document_id = d.id "
             "WHERE d.deleted_at IS NULL AND e.document_type = 'INVOICE_UNRESOLVED' ORDER BY d.id"))
      ids->push_back(z[0].as_int());
    // Ends here when nothing is open, before identity and evidence are loaded.
    if (ids->empty()) return {};
  }
  // A correction that was taken back is not repeated for the same document and target type;
  // otherwise the next run would undo the person's choice. If document 7 was set to
  // OUTGOING_INVOICE and that was taken back, this proposal is skipped, but a later one for
  // INCOMING_INVOICE is still allowed.
  std::set<std::pair<std::int64_t, std::string>> zurueckgenommen;
  for (const auto& z : conn.query("SELECT document_id, neu FROM richtungskorrekturen WHERE zurueckgenommen IS NOT NULL"))
    zurueckgenommen.emplace(z[0].as_int(), z[1].as_text());
  std::vector<std::int64_t> klar;
  for (const auto& b : pruefen_bestand(conn, settings, ids))
    if (b.anwendbar && !zurueckgenommen.count({b.document_id, b.typ_vorschlag})) klar.push_back(b.document_id);
  if (klar.empty()) return {};
  std::vector<util::Json> ergebnisse;
  try {
    ergebnisse = anwenden(conn, settings, klar, false, ANLASS_SELBST, nachwirkung);
  } catch (const finanzrelationen::Relationskonflikt& e) {
    log()->warn("Richtung: Nachprüfung einzeln, weil {}", e.what());
    ergebnisse.clear();
    // After a conflict in the joint run each document is tried alone, so that a conflict holds
    // back only the document it concerns. Other exceptions are not caught and end the run.
    for (auto id : klar) {
      try {
        for (auto& r : anwenden(conn, settings, {id}, false, ANLASS_SELBST, nachwirkung))
          ergebnisse.push_back(std::move(r));
      } catch (const finanzrelationen::Relationskonflikt& e1) {
        log()->warn("Richtung für Beleg {} nicht selbst korrigiert: {}", id, e1.what());
      }
    }
  }
  log()->info("Richtung selbst korrigiert: {}", util::dumps(util::Json(ergebnisse)));
  return ergebnisse;
}

// Works once per correction: an unknown id or one already taken back returns false and changes
// nothing.
bool zuruecknehmen(db::Connection& conn, const config::Settings& settings, std::int64_t korrektur_id,
                   const Nachwirkung& nachwirkung) {
  auto z = conn.query_one("SELECT document_id, alt, zurueckgenommen FROM richtungskorrekturen WHERE id = ?",
                          {korrektur_id});
  if (!z || !(*z)["zurueckgenommen"].is_null()) return false;
  const std::int64_t doc = (*z)["document_id"].as_int();
  const auto alt = (*z)["alt"].opt_text();
  finanzschritt(conn, doc, [&](db::Connection& c) {
    // Without a recorded old type the current one stays, but the correction is still marked as
    // taken back, which also keeps selbst_korrigieren from repeating it.
    if (alt) db::update_extraction_field(c, doc, "document_type", alt);
    c.execute("UPDATE richtungskorrekturen SET zurueckgenommen = datetime('now') WHERE id = ?", {korrektur_id});
  });
  // The evaluation that runs here by default alters the type only if a person corrected a party
  // and not the type, so the restored type otherwise stands.
  nachwirken(conn, settings, doc, nachwirkung);
  return true;
}

// Entry point during processing. Returns nothing for documents without a direction; otherwise ex
// is adjusted through bestimmen and the decision is returned unsaved, so the caller must store
// both.
std::optional<richtung::Entscheidung> im_lauf(db::Connection& conn, const config::Settings& settings,
                                              std::int64_t doc_id, models::Extraction& ex,
                                              const std::string& roher_text, const std::vector<std::int64_t>& seiten,
                                              const models::LlmClassification& klasse, llm::LLMClient* client) {
  bool rechnung = klasse.doc_type == "invoice";
  // Bank statements are excluded before the text is looked at, so a statement that mentions a
  // cancellation does not become an invoice.
  if (!rechnung && klasse.doc_type != "bank_statement") {
    // credit notes, cancellations and self-billing read as something else
    // by the model still carry a direction
    const auto art = richtung::dokumentart(normalize::clean_ocr_text(roher_text));
    rechnung = art == "gutschrift" || art == "storno" || art == "selbstabrechnung";
  }
  if (!rechnung) return std::nullopt;
  ModellEingaben m;
  m.richtung = klasse.direction;
  // The names as they stand in the recipient field, letterhead and footer,
  // asked only for a document whose direction is decided; without an
  // answer the decision runs on the other evidence.
  if (client && settings.processing.parteien_lesen())
    if (auto p = llm::lies_parteien(*client, normalize::clean_ocr_text(roher_text))) {
      auto wert = [](const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
      m.lesen = util::Json{{"empfaenger_feld", wert(p->empfaenger_feld)},
                           {"briefkopf", wert(p->briefkopf)},
                           {"fusszeile", wert(p->fusszeile)}};
    }
  if (ex.erechnung_profil) {
    // the e-invoice laid its parties over the extraction just before:
    // seller, buyer and the seller's VAT id are the structure's evidence
    auto aus_xml = [&](const char* feld, const std::optional<std::string>& wert) {
      // Only fields listed in erechnung_felder came from the e-invoice. With just "supplier"
      // listed, aussteller is filled while empfaenger and ustid stay null, so a name read by the
      // model does not pass as structural evidence.
      const auto& f = ex.erechnung_felder;
      return wert && std::find(f.begin(), f.end(), feld) != f.end() ? util::Json(*wert) : util::Json(nullptr);
    };
    // This is an object even when all three values are null, and bestimmen then leaves supplier
    // and customer unswapped.
    m.xml = util::Json{{"aussteller", aus_xml("supplier", ex.supplier)},
                       {"empfaenger", aus_xml("customer", ex.customer)},
                       {"ustid", aus_xml("tax_number", ex.tax_number)}};
  }
  // The offsets are turned into JSON text because bestimmen takes them in the form in which they
  // are stored with the document.
  util::Json offsets = util::Json::array();
  for (auto o : seiten) offsets.push_back(o);
  return bestimmen(conn, settings, doc_id, roher_text, util::dumps(offsets), ex, m);
}

}  // namespace fendrel::richtung_ablauf
