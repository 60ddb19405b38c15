#pragma once
// Discount agreements: one per invoice, with where its terms came from (the
// document text, a person, or "no discount"), the reference date the period
// counts from and the lines a person excluded. From the agreement and the
// invoice's extraction comes the evaluation every other part reads (lines,
// deduction per VAT rate, deadline, annual rate); the deadline is mirrored as
// a reminder of kind "skonto" while the agreement is open and has amounts.
// Decisions are kept as dated protocol lines on the row.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/skonto.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::skonto {

inline constexpr std::string_view KIND_FRIST = "skonto";
inline constexpr int BANKVORLAUF_TAGE = 2;
inline constexpr std::string_view REGION = "DE";
inline constexpr int WARNUNG_TAGE = 3;
inline constexpr std::int64_t ZAHLUNGSZIEL_ANNAHME_TAGE = 30;

// Kinds of reference date with their labels, in form order.
inline constexpr std::pair<std::string_view, const char*> BEZUEGE[] = {
    {"eingang", "Rechnungseingang"}, {"rechnung", "Rechnungsdatum"}, {"leistung", "Leistungsdatum"}};
bool ist_bezug(std::string_view kind);

// A loaded agreement row.
struct Vereinbarung {
  std::int64_t document_id = 0;
  util::Decimal satz;
  std::optional<std::int64_t> frist_tage;
  std::optional<std::string> frist_datum;
  std::optional<std::int64_t> zahlungsziel_tage;
  std::optional<std::string> bezug, eingang, leistung;
  std::string quelle = "text";
  std::string status = "offen";
  std::optional<std::string> gezahlt_am;
  std::optional<util::Decimal> gezahlt, beglichen, skonto, bemessung, vorsteuer, offen;
  util::Json aufteilung = util::Json::array();
  std::optional<std::string> zahlung_quelle;
  std::vector<std::string> protokoll;
  std::string angelegt, geaendert;
  std::optional<std::int64_t> buchung_id;
  std::optional<std::string> pruefen;

  Bedingung bedingung() const;
  bool erledigt() const { return status != "offen"; }
};

// The complete evaluation of one invoice.
struct Lage {
  Vereinbarung vereinbarung;
  std::string richtung;  // "gewaehrt" or "erhalten"
  std::vector<Position> positionen;
  std::optional<Ergebnis> ergebnis;
  std::optional<Frist> frist;
  std::optional<util::Decimal> jahreszins;
  std::string bezug, bezug_quelle;
  std::optional<Datum> eingang, rechnungsdatum;
  Datum heute{};
  bool aus_positionen = false;
  const std::string& status() const { return vereinbarung.status; }
  bool verfallen() const { return status() == "offen" && frist && frist->verstrichen; }
};

// "gewaehrt" for an outgoing invoice, else "erhalten".
std::string richtung_von(std::string_view document_type);

// ---- storage ------------------------------------------------------------------------

std::optional<Vereinbarung> lade(db::Connection& conn, std::int64_t document_id);
struct Herkunft {
  std::string quelle = "text";
  std::optional<std::string> bezug, eingang, leistung;
};
// Writes the terms; a "keine" agreement becomes "offen", a payment state stays.
void speichere(db::Connection& conn, std::int64_t document_id, const Bedingung& b, const Herkunft& h = {});
void entfernen(db::Connection& conn, std::int64_t document_id);
void keine_vereinbarung(db::Connection& conn, std::int64_t document_id);
void protokollieren(db::Connection& conn, std::int64_t document_id, const std::string& text);
std::map<std::int64_t, bool> festlegungen(db::Connection& conn, std::int64_t document_id);
void position_setzen(db::Connection& conn, std::int64_t document_id, std::int64_t position, bool skontofaehig);
std::optional<std::string> lieferant_bezug(db::Connection& conn, std::string_view lieferant);
void lieferant_bezug_merken(db::Connection& conn, std::string_view lieferant, std::string_view kind);

// ---- from the text ----------------------------------------------------------------------

// True when the agreement was written; an agreement a person made is never touched.
bool aus_text_uebernehmen(db::Connection& conn, std::int64_t document_id, std::string_view text);
// Agreements for stored invoices without one; the number written.
std::int64_t nachtragen(db::Connection& conn);

// ---- evaluation ---------------------------------------------------------------------------

// False for down payments, transit items, outlays and deposits.
bool skontofaehig_von_sich_aus(std::string_view beschreibung);
// The invoice's lines as the discount sees them (line decisions applied), and
// whether they come from its line items; empty without a gross amount.
std::pair<std::vector<Position>, bool> positionen_von(db::Connection& conn, std::int64_t document_id);
std::optional<Lage> lage(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                         std::optional<Datum> heute = std::nullopt);
// The discount block of the receipt page; null without evaluation.
util::Json anzeige(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                   std::optional<Datum> heute = std::nullopt);
// The payable amount of an open agreement with a deduction, for searches.
std::optional<util::Decimal> zahlbetrag(db::Connection& conn, std::int64_t document_id);
std::vector<util::Decimal> skonto_betraege(db::Connection& conn, std::int64_t document_id,
                                           const config::Settings& settings);
// Open agreements of active business documents, with the file name, by document.
std::vector<db::Zeile> offene(db::Connection& conn);

// ---- deadline mirror ----------------------------------------------------------------------

void frist_synchronisieren(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                           std::optional<Datum> heute = std::nullopt);

// "dd.mm.yyyy HH:MM · text"
std::string protokollzeile(const std::string& text);

}  // namespace fendrel::skonto
