/*
 * Applies a person's change to one extracted value and carries its consequences through the
 * document. A value passes canonicalize, is stored together with a correction row holding the
 * previous value, and is journalled after the transaction. nachwirkungen then works in two stages:
 * inside a finance action it decides direction, validation, review reasons and discount deadline
 * again; once that has closed, it files the document, updates the sidecar and runs the bank
 * matching. record_correction does not start these follow-ups, so its caller has to. A
 * commit_sperre_ above zero on the connection marks a running finance action.
 */
#include "fendrel/intake/corrections.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>

#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/finanzaufrufe.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungsart.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"
#include "fendrel/intake/sidecar.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/values/steueranteile.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/validation.hpp"
#include "fendrel/values/verify.hpp"

namespace fendrel::corrections {

using db::Connection;
using db::Wert;
using models::DocumentStatus;
using util::Json;

namespace {

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("corrections");
  return l;
}

Wert W(std::int64_t v) { return Wert(static_cast<long long>(v)); }

// Payment kinds with their labels (translated where they are shown).

// Reasons that are decided again from the current data after every change.
constexpr std::array<std::string_view, 4> NEU_ENTSCHIEDEN = {"validation_warning", "bon_oder_rechnung",
                                                            "verification_failed", "iban_pruefziffer"};

bool ist_feld(const std::vector<std::pair<std::string, std::string>>& tabelle, const std::string& feld) {
  return std::any_of(tabelle.begin(), tabelle.end(), [&](const auto& p) { return p.first == feld; });
}

// Throws for a field that is not in the table. current_value pastes the result into its SQL text,
// so column names must come from this table and not from the caller's string. The reference points
// into the table, which therefore has to outlive the call.
const std::string& spalte(const std::string& feld) {
  for (const auto& [f, s] : db::CORRECTABLE_FIELDS())
    if (f == feld) return s;
  throw CorrectionError("Feld nicht korrigierbar: " + feld);
}

bool ist_datumsfeld(const std::string& f) {
  return f == "payment_date" || f == "document_date" || f == "payment_due_date";
}

std::string zitiert(const std::string& eingabe) { return "'" + eingabe + "'"; }

std::string geld(std::int64_t cents) { return util::Decimal::from_cents(cents).to_string(); }

bool dokument_da(Connection& conn, std::int64_t id) {
  return !conn.scalar("SELECT 1 FROM documents WHERE id = ?", {W(id)}).is_null();
}

// An emptied field is journalled as an explicit null, which keeps it distinct from a text value.
Json journalwert(const std::optional<std::string>& wert) { return wert ? Json(*wert) : Json(nullptr); }

// The frame of a header-field change: one finance action of the document for
// the payment date and, when the change is this device's own, for the fields
// of the financial basis; there it is journalled as an explicit local
// decision although the finance action mutes the journal. A connection that
// belongs to a finance action records every change as a local decision.
template <class F>
auto im_rahmen(Connection& conn, std::int64_t id, const std::string& feld, F&& arbeit) -> decltype(arbeit(conn)) {
  const bool streng = conn.commit_sperre_ > 0;
  const bool basis = ist_finanzbasis(feld);
  // payment_date takes the finance action whenever the document exists. A basis field such as
  // currency takes it when the journal is not muted or the connection is already in a finance
  // action; with a muted journal and commit_sperre_ at 0 it falls through to the plain call below.
  if (dokument_da(conn, id) && (feld == "payment_date" || (basis && (!journal::ist_stumm() || streng)))) {
    finanzrelationen::Vorgang v(conn, {{id}, {}, {}});
    // The inner lambda limits the life of lokal: the explicit decision covers the work itself and
    // has ended before abschliessen runs. The work must use v.conn(), the connection of the
    // action. If it throws, abschliessen is not reached.
    auto ergebnis = [&] {
      std::optional<journal::Entscheidung> lokal;
      if (basis) lokal.emplace();
      return arbeit(v.conn());
    }();
    v.abschliessen();
    return ergebnis;
  }
  std::optional<journal::Entscheidung> lokal;
  if (streng) lokal.emplace();
  return arbeit(conn);
}

bool hat_korrektur(Connection& conn, std::int64_t id, const std::string& feld) {
  return db::get_correction(conn, id, feld).has_value();
}

// Whether a core value the model reported is still missing from the text
// without a person having set it: the reason asks about the model, and a
// value set by hand has been looked at.
bool verifikation_offen(Connection& conn, std::int64_t id, const models::ExtractionRecord& ex) {
  auto text = normalize::clean_ocr_text(db::get_ocr_text(conn, id).value_or(""));
  auto ergebnis = verify::verify_extraction(ex, text);
  if (!ergebnis.hard_fail) return false;
  // A check that is absent from the result does not count as missing; only one that ran and came
  // out false does.
  auto fehlt = [&](const char* check) {
    auto it = ergebnis.checks.find(check);
    return it != ergebnis.checks.end() && !it->second;
  };
  // For the gross amount a matching payment share from the bank also settles the question, even if
  // the text does not show the figure. The invoice number has no such substitute, so only a
  // correction by hand settles it.
  if (fehlt("gross_amount") && !hat_korrektur(conn, id, "gross_amount") && !bankevidenz_betrag(conn, id, ex))
    return true;
  return fehlt("invoice_number") && !hat_korrektur(conn, id, "invoice_number");
}

// Builds the new list of review reasons. Reasons outside NEU_ENTSCHIEDEN are carried over
// unchanged; the four inside it are dropped first and come back only if their condition still
// holds. validation_warning can appear here for the first time, while the other three are kept
// only if they were raised or confirmed before.
std::vector<std::string> gruende_neu(Connection& conn, std::int64_t id, const models::DocumentRecord& doc,
                                     const models::ExtractionRecord& ex, const models::ValidationReport& bericht) {
  auto ist_neu = [](const std::string& g) {
    return std::find(NEU_ENTSCHIEDEN.begin(), NEU_ENTSCHIEDEN.end(), g) != NEU_ENTSCHIEDEN.end();
  };
  // Confirmed reasons are added to the open ones so that they are decided again too. Otherwise a
  // confirmation would outlive its cause.
  std::set<std::string> angesehen(doc.review_reasons.begin(), doc.review_reasons.end());
  for (const auto& g : pruefstand::bestaetigte(conn, id)) angesehen.insert(g);

  std::vector<std::string> gruende;
  for (const auto& g : doc.review_reasons)
    if (!ist_neu(g)) gruende.push_back(g);
  std::vector<std::string> vorbei;
  // A reason that holds is listed. One that no longer holds is noted in vorbei if it was open or
  // confirmed before, and is ignored if it never came up.
  auto entscheide = [&](const std::string& g, bool gilt) {
    if (gilt)
      gruende.push_back(g);
    else if (angesehen.count(g))
      vorbei.push_back(g);
  };
  entscheide("validation_warning", bericht.status == "WARNING");
  // Setting the document type by hand answers this question, whichever type was chosen.
  const bool angesehen_bon = angesehen.count("bon_oder_rechnung") > 0;
  entscheide("bon_oder_rechnung", angesehen_bon && !hat_korrektur(conn, id, "document_type"));
  entscheide("verification_failed", angesehen.count("verification_failed") && verifikation_offen(conn, id, ex));
  entscheide("iban_pruefziffer", angesehen.count("iban_pruefziffer") && ex.iban && !ex.iban->empty() &&
                                     !verify::iban_checksum_ok(*ex.iban));
  // The cause is gone; a confirmation given for other data means nothing now.
  pruefstand::verfallen(conn, id, vorbei);
  return gruende;
}

// An empty slot in Folgeschritte means the standard step. beiblaetter, neu_entscheiden and
// automatik_nach_beleg choose between replacement and standard in the same way.
void ablegen(Connection& conn, const config::Settings& settings, std::int64_t id, const Folgeschritte& ersatz) {
  if (ersatz.ablegen)
    ersatz.ablegen(conn, settings, id);
  else
    filing::file_document(conn, settings, id);
}

}  // namespace

// payment_date is deliberately not part of this set: im_rahmen tests for it separately, because it
// needs the finance action under other conditions than these fields.
bool ist_finanzbasis(const std::string& f) {
  return f == "currency" || f == "vat_rate" || f == "net_amount" || f == "vat_amount" || f == "gross_amount" ||
         f == "document_type";
}

bool ist_zahlungsart(const std::string& code) {
  return zahlungsart::gueltig(code);
}

// Turns input into the one form that is stored, or throws CorrectionError with a message that
// quotes the input. The field is checked before the value, so an unknown field is refused even
// with blank input. Blank or missing input gives nullopt, which empties the field. Callers run
// this before they open a transaction, so a refusal leaves the data untouched.
std::optional<std::string> canonicalize(const std::string& field, const std::optional<std::string>& value,
                                        Connection* conn) {
  if (!ist_feld(db::CORRECTABLE_FIELDS(), field)) throw CorrectionError("Feld nicht korrigierbar: " + field);
  const std::string eingabe = value ? util::strip(*value) : std::string();
  if (eingabe.empty()) return std::nullopt;

  if (db::ist_geldfeld(field)) {
    auto betrag = normalize::parse_amount(eingabe);
    if (!betrag) throw CorrectionError("Kein gültiger Betrag: " + zitiert(eingabe));
    // Two decimals, with halves rounded up: a parsed amount of 12.345 is stored as 12.35.
    return betrag->quantize(2, util::Rounding::half_up).to_string();
  }
  if (field == "zahlungsart") {
    auto art = util::lower(eingabe);
    if (!ist_zahlungsart(art)) throw CorrectionError("Keine Zahlungsart: " + zitiert(eingabe));
    return art;
  }
  if (ist_datumsfeld(field)) {
    auto datum = normalize::parse_date_string(eingabe);
    if (!datum) throw CorrectionError("Kein gültiges Datum: " + zitiert(eingabe));
    return models::iso_date(*datum);
  }
  if (field == "steueranteile") {
    Json liste;
    try {
      liste = util::loads(eingabe);
    } catch (const std::exception&) {
      throw CorrectionError("Keine Steueranteile: " + zitiert(eingabe));
    }
    if (!liste.is_array()) throw CorrectionError("Keine Steueranteile: " + zitiert(eingabe));
    // AnteilFehler is translated so that callers have one error type to handle for refused input;
    // its own message is kept.
    try {
      return steueranteile::als_json(steueranteile::pruefe(liste));
    } catch (const steueranteile::AnteilFehler& e) {
      throw CorrectionError(e.what());
    }
  }
  if (field == "vat_rate") {
    auto satz = normalize::parse_vat_rate(eingabe);
    if (!satz) throw CorrectionError("Kein gültiger USt-Satz: " + zitiert(eingabe));
    return satz;
  }
  if (field == "document_type") {
    auto typ = util::upper(eingabe);
    // The built-in types need no database. A user's own type must have the form of a type code
    // and, when a connection is given, must also exist; without a connection the form alone
    // decides.
    if (models::document_type_from(typ)) return typ;
    if (models::ist_typkennung(typ) && (!conn || belegtypen::existiert(*conn, typ))) return typ;
    std::string erlaubt;
    for (auto t : models::ALL_DOCUMENT_TYPES) erlaubt += (erlaubt.empty() ? "" : ", ") + std::string(models::to_string(t));
    throw CorrectionError("Ungültiger Typ (erlaubt: " + erlaubt + " oder ein eigener Belegtyp aus den Einstellungen)");
  }
  if (field == "currency") return util::upper(eingabe);
  return eingabe;
}

// Gives the stored value as text, the form in which corrections keep their previous value. Money
// columns hold cents and are converted to a decimal string. A missing row, a NULL and an empty
// text all come back as nullopt, so a caller cannot tell them apart.
std::optional<std::string> current_value(Connection& conn, std::int64_t document_id, const std::string& field) {
  if (field == "steueranteile") return db::steueranteile_von(conn, document_id);
  const auto& s = spalte(field);
  auto z = conn.query_one("SELECT " + s + " FROM extractions WHERE document_id = ?", {W(document_id)});
  if (!z || (*z)[0].is_null()) return std::nullopt;
  if (db::ist_geldfeld(field)) return geld((*z)[0].as_int());
  auto text = (*z)[0].as_text();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> record_correction(Connection& conn, std::int64_t document_id, const std::string& field,
                                             const std::optional<std::string>& value,
                                             const std::optional<std::string>& note) {
  // Refusals write nothing.
  const auto wert = canonicalize(field, value, &conn);
  return im_rahmen(conn, document_id, field, [&](Connection& c) {
    // Has to be read before the update below, or the correction row would record the new value as
    // the previous one.
    auto vorher = current_value(c, document_id, field);
    {
      db::Transaktion tx(c);
      // The previous value is kept from the first correction on.
      db::upsert_correction(c, document_id, field, wert, vorher, "extraction", std::nullopt, note);
      db::update_extraction_field(c, document_id, field, wert);
      tx.commit();
    }
    // Stands after the commit, so a transaction that throws leaves no journal entry for a change
    // that was not made.
    journal::schreibe_belege(c, {document_id}, field, journalwert(wert), "korrektur");
    log()->info("Korrektur id={} feld={}", document_id, field);
    return wert;
  });
}

std::optional<std::string> record_line_correction(Connection& conn, std::int64_t document_id, std::int64_t position,
                                                  const std::string& field, const std::optional<std::string>& value) {
  if (!ist_feld(db::LINE_ITEM_FIELDS(), field)) throw CorrectionError("Feld nicht korrigierbar: " + field);
  const auto wert = canonicalize(field, value, &conn);
  std::string s;
  for (const auto& [f, sp] : db::LINE_ITEM_FIELDS())
    if (f == field) s = sp;
  // Positions count within one document's extraction, hence the join. This query also proves that
  // the line exists: an unknown position throws before the transaction starts.
  auto z = conn.query_one("SELECT li." + s +
                              " FROM line_items li JOIN extractions e ON e.id = li.extraction_id "
                              "WHERE e.document_id = ? AND li.position = ?",
                          {W(document_id), W(position)});
  if (!z) throw CorrectionError("Position " + std::to_string(position) + " gibt es nicht.");
  std::optional<std::string> vorher;
  if (!(*z)[0].is_null()) vorher = db::ist_geldfeld(field) ? geld((*z)[0].as_int()) : (*z)[0].as_text();
  {
    db::Transaktion tx(conn);
    db::upsert_correction(conn, document_id, field, wert, vorher, "line_item", position);
    db::update_line_item_field(conn, document_id, position, field, wert);
    tx.commit();
  }
  // The position becomes part of the journalled field name, for example "position 3 " followed by
  // the field, which keeps equal fields of different lines apart.
  journal::schreibe_belege(conn, {document_id}, "position " + std::to_string(position) + " " + field,
                           journalwert(wert), "korrektur");
  log()->info("Korrektur id={} position={} feld={}", document_id, position, field);
  return wert;
}

// Puts back the previous value and removes the correction row in one transaction. The flag is
// needed to read the result: {false, nullopt} means there was no correction and nothing was
// written, while {true, nullopt} means the field was restored to empty.
std::pair<bool, std::optional<std::string>> zuruecknehmen(Connection& conn, std::int64_t document_id,
                                                          const std::string& field,
                                                          const config::Settings* settings) {
  auto ergebnis = im_rahmen(conn, document_id, field, [&](Connection& c) -> std::pair<bool, std::optional<std::string>> {
    auto zeile = db::get_correction(c, document_id, field);
    if (!zeile) return {false, std::nullopt};
    auto vorher = (*zeile)["previous_value"].opt_text();
    db::Transaktion tx(c);
    db::update_extraction_field(c, document_id, field, vorher);
    // commits the restored field together with the deleted row
    db::delete_correction(c, document_id, field);
    tx.commit();
    journal::schreibe_belege(c, {document_id}, field, journalwert(vorher), "korrektur");
    log()->info("Korrektur zurückgenommen id={} feld={}", document_id, field);
    return {true, vorher};
  });
  // Runs after im_rahmen has returned, because the automations at the end of nachwirkungen do
  // nothing inside a finance action. With null settings the caller has to trigger the follow-ups
  // itself.
  if (ergebnis.first && settings) nachwirkungen(conn, document_id, *settings);
  return ergebnis;
}

int apply_corrections(Connection& conn, std::int64_t document_id) {
  return db::apply_corrections_standard(conn, document_id);
}

// Checks the current data again and derives review reasons and status from the result. Without an
// extraction or a document it returns silently. The report and the status share one transaction,
// so a new report is not stored beside reasons that belong to the old one.
void revalidieren(Connection& conn, std::int64_t document_id, const config::Settings& settings) {
  auto ex = db::get_extraction(conn, document_id);
  auto doc = db::get_document(conn, document_id);
  if (!ex || !doc) return;
  auto bericht =
      validation::validate_extraction(*ex, settings.validation, std::nullopt, kopf_bestaetigt(conn, document_id));
  db::Transaktion tx(conn);
  db::update_validation(conn, document_id, bericht);
  auto gruende = gruende_neu(conn, document_id, *doc, *ex, bericht);
  // Documents in any other status keep it; for them just the validation report is renewed.
  if (doc->status == DocumentStatus::NEEDS_REVIEW || doc->status == DocumentStatus::PROCESSED) {
    // The status setter lets a confirmed reason through only when its data changed.
    db::set_status(conn, document_id, gruende.empty() ? DocumentStatus::PROCESSED : DocumentStatus::NEEDS_REVIEW,
                   gruende, std::nullopt, pruefstand::entscheiden);
  }
  tx.commit();
  // The payment deadline belongs to the document's finance state, which
  // changes only inside a finance action.
  db::finanz_schreiben(conn, db::Finanzobjekte{{document_id}, {}, {}},
                       [&] { finanzaufrufe::reminders::sync_from_extraction(conn, document_id); });
}

namespace {
using sidecar::beleg_sperre;

// Failures are logged and swallowed: the values are already stored, and a sidecar that cannot be
// written must not stop the steps that follow. The lock is held per document while the sidecar is
// updated.
void beiblaetter(Connection& conn, std::int64_t document_id, const config::Settings& settings,
                 const Folgeschritte& ersatz = {}) {
  auto sperre = beleg_sperre(document_id);
  try {
    if (ersatz.beiblaetter)
      ersatz.beiblaetter(conn, settings, document_id);
    else
      sidecar::update_sidecar(conn, settings, document_id);
  } catch (const std::exception& e) {
    log()->warn("sidecar skipped id={}: {}", document_id, e.what());
  }
}
}  // namespace

// The small follow-up: it neither decides the direction or discount deadline again nor files the
// document or matches payments. Use nachwirkungen when those depend on the change.
void revalidate_and_update_status(Connection& conn, std::int64_t document_id, const config::Settings& settings) {
  revalidieren(conn, document_id, settings);
  beiblaetter(conn, document_id, settings);
}

// The part of the follow-ups that nachwirkungen runs inside its finance action. An error in the
// direction step is only logged and the old direction stands for the rest; an error in validation
// or in the discount deadline goes up to the caller.
void neu_entscheiden(Connection& conn, std::int64_t document_id, const config::Settings& settings,
                     const Folgeschritte& ersatz) {
  try {
    if (ersatz.richtung)
      ersatz.richtung(conn, settings, document_id);
    else
      richtung_ablauf::neu_bewerten(conn, settings, document_id);
  } catch (const std::exception& e) {
    log()->warn("Richtung nicht neu bewertet: {}", e.what());
  }
  // Validation first: the discount deadline uses the new values.
  revalidieren(conn, document_id, settings);
  db::Transaktion tx(conn);
  skonto::frist_synchronisieren(conn, document_id, settings);
  tx.commit();
}

// Files first, then updates the sidecar, then starts the automations. A failed filing is logged
// and does not hold up the other two. The document's lock is kept through all three, and
// beiblaetter takes the same lock again, so it has to be one that a thread may hold twice.
void nach_commit(Connection& conn, std::int64_t document_id, const config::Settings& settings,
                 const Folgeschritte& ersatz) {
  auto sperre = beleg_sperre(document_id);
  try {
    ablegen(conn, settings, document_id, ersatz);
  } catch (const std::exception& e) {
    log()->warn("Einsortieren übersprungen: {}", e.what());
  }
  beiblaetter(conn, document_id, settings, ersatz);
  automatik_nach_beleg(conn, document_id, settings, ersatz);
}

void nachwirkungen(Connection& conn, std::int64_t document_id, const config::Settings& settings,
                   const Folgeschritte& ersatz) {
  {
    // The inner block ends the finance action before nach_commit starts. Without it commit_sperre_
    // would still be set and automatik_nach_beleg would return without doing anything. If
    // neu_entscheiden throws, neither abschliessen nor nach_commit is reached.
    finanzrelationen::Vorgang v(conn, {{document_id}, {}, {}});
    neu_entscheiden(v.conn(), document_id, settings, ersatz);
    v.abschliessen();
  }
  nach_commit(conn, document_id, settings, ersatz);
}

void nach_richtungswechsel(Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  nachwirkungen(conn, document_id, settings);
}

// The bookkeeping rule has its own catch so that its failure does not prevent the bank matching.
// Errors of the matching itself are passed on; automatik_nach_beleg catches them.
void nach_beleg(Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  try {
    euerposten::regel_anwenden(conn, document_id);
  } catch (const std::exception& e) {
    logging_setup::get_logger("euerposten")->warn("EÜR-Regel nicht angewendet id={}: {}", document_id, e.what());
  }
  bankabgleich::nach_beleg(conn, &settings, zahlungsfolgen::standard(), document_id);
}

void automatik_nach_beleg(Connection& conn, std::int64_t document_id, const config::Settings& settings,
                          const Folgeschritte& ersatz) {
  // Never inside a finance action: the automations open their own.
  if (conn.commit_sperre_ > 0) return;
  try {
    if (ersatz.nach_beleg)
      ersatz.nach_beleg(conn, settings, document_id);
    else
      nach_beleg(conn, settings, document_id);
  } catch (const std::exception& e) {
    // A step that threw may have left its transaction open, which would swallow later writes on
    // this connection. A transaction that belongs to a finance action is not rolled back here.
    if (conn.in_transaction() && conn.commit_sperre_ == 0) conn.rollback();
    log()->warn("Abgleich nach Beleg übersprungen: {}", e.what());
  }
}

// True once a person has corrected at least one of the three header amounts. The scope and the
// empty line position keep out corrections of line items, whose fields can bear the same names.
// revalidieren passes the answer to the validation.
bool kopf_bestaetigt(Connection& conn, std::int64_t document_id) {
  return !conn
              .scalar(
                  "SELECT 1 FROM corrections WHERE document_id = ? AND scope = 'extraction' AND line_position IS NULL "
                  "AND field_name IN ('net_amount', 'vat_amount', 'gross_amount')",
                  {W(document_id)})
              .is_null();
}

// Looks for a single payment share of this document that equals the gross amount, ignoring the
// sign on both sides: a gross amount of -119.00 is -11900 cents and matches a share of 11900 or
// -11900. Several shares that merely add up to it do not count. A missing or zero amount is no
// evidence, nor is a database without the table.
bool bankevidenz_betrag(Connection& conn, std::int64_t document_id, const models::Extraction& extraction) {
  auto brutto = db::to_cents(extraction.gross_amount);
  if (!brutto || *brutto == 0 || !conn.table_exists("zahlungsanteile")) return false;
  return !conn
              .scalar("SELECT 1 FROM zahlungsanteile WHERE document_id = ? AND abs(betrag_cents) = ?",
                      {W(document_id), W(*brutto < 0 ? -*brutto : *brutto)})
              .is_null();
}

// Translates a stored code for display. Non-text values, other fields and payment codes that are
// not valid come back unchanged, so old or foreign data still shows something.
Json klartext(Connection& conn, const std::string& field, const Json& value) {
  if (!value.is_string()) return value;
  const auto text = value.get<std::string>();
  if (field == "document_type") return belegtypen::name_fuer(conn, text);
  if (field == "zahlungsart") {
    if (zahlungsart::gueltig(text)) return i18n::gettext(zahlungsart::beschriftung(text));
  }
  return value;
}

}  // namespace fendrel::corrections
