#pragma once
// Stored direction decisions of documents and the stored inputs they are
// made again from (page texts, hand values, model values).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/intake/richtung.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::db {
class Connection;
}
namespace fendrel::config {
struct Settings;
}
namespace fendrel::models {
struct Extraction;
struct ExtractionRecord;
struct LlmClassification;
}

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::richtung_ablauf {

inline const std::vector<std::string> RECHNUNGSTYPEN = {"INCOMING_INVOICE", "OUTGOING_INVOICE", "INVOICE_UNRESOLVED"};

// Writes the decision of a document (replacing any earlier one) or, with
// none, deletes it. Opens no transaction of its own: the caller runs it inside
// the document's own transaction.
void speichern(db::Connection& conn, std::int64_t document_id, const std::optional<richtung::Entscheidung>& e);
// The stored decision, or none (also when the stored JSON is unreadable).
std::optional<richtung::Entscheidung> laden(db::Connection& conn, std::int64_t document_id);

// Page texts from the recognised text and the JSON list of code-point
// offsets where pages begin; fewer than two offsets (or unreadable JSON):
// the whole text is one page.
std::vector<std::string> seiten_aus(std::string_view text, const std::optional<std::string>& offsets_json);
std::vector<std::string> seiten_aus(std::string_view text, const std::vector<std::int64_t>& offsets);

// Hand-corrected supplier, customer and document_type (scope extraction),
// the later correction winning for a field.
std::map<std::string, std::optional<std::string>> hand_werte(db::Connection& conn, std::int64_t document_id);

// Supplier and customer as the model read them: the value a correction of
// that field replaced, else the current value handed in.
std::pair<std::optional<std::string>, std::optional<std::string>> modellwerte(
    db::Connection& conn, std::int64_t document_id, const std::optional<std::string>& supplier_jetzt,
    const std::optional<std::string>& customer_jetzt);

struct ModellEingaben {
  std::optional<std::string> richtung;  // incoming / outgoing (anything else: none)
  std::optional<std::string> aussteller, empfaenger;  // raw model parties; none: the extraction's
  util::Json lesen;  // reading places or null
  util::Json xml;    // e-invoice parties {aussteller, empfaenger, ustid} or null
};

// Decides the direction of a freshly read document: the extraction gets the
// decision's type and, where the model swapped the parties (and no hand
// correction or e-invoice names them), swapped supplier and customer.
// `ident` none: loaded.
richtung::Entscheidung bestimmen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                                 const std::string& ocr_text, const std::optional<std::string>& seiten_offsets,
                                 models::Extraction& extraction, const ModellEingaben& modell,
                                 const std::optional<identitaet::Identitaet>& ident = std::nullopt);

// ---- services of the payments module --------------------------------------

// What the payments are asked about an invoice when looking for bookings
// that fit it regardless of direction.
struct Rechnungsangaben {
  std::optional<std::string> nummer;
  util::Decimal brutto;
  std::string waehrung = "EUR";
  std::optional<std::string> iban;
  std::optional<std::string> datum;  // ISO
  std::vector<std::string> namen;    // the other-side candidates
  std::int64_t document_id = 0;
};

// Bank bookings that fit the invoice as direction evidence, for tests that
// replace the payments. Empty: the stored bookings (`zahlungen::richtungsbelege`).
using Bankfrage =
    std::function<std::vector<richtung::Evidenz>(db::Connection&, const config::Settings&, const Rechnungsangaben&)>;

// Bank evidence for a stored or fresh extraction; failures only drop it.
std::vector<richtung::Evidenz> bankevidenz(db::Connection& conn, const config::Settings& settings,
                                           const identitaet::Identitaet& ident, std::int64_t document_id,
                                           const models::Extraction& extraction, const Bankfrage& frage = {});

// ---- after a correction, and over the whole stock ----------------------------

// Decides the direction of a stored document again after a changed value.
// A hand direction stays; hand-corrected parties lead to the direction that
// follows from them; otherwise only the direction reasons are replaced.
// nullopt when there is nothing to decide.
std::optional<richtung::Entscheidung> neu_bewerten(db::Connection& conn, const config::Settings& settings,
                                                   std::int64_t document_id);

// Replaces the direction codes among the review reasons of a NEEDS_REVIEW or
// PROCESSED document; the status follows the remaining reasons. No
// transaction of its own.
void richtungsgruende_ersetzen(db::Connection& conn, std::int64_t document_id, const std::vector<std::string>& neue);

struct Befund {
  std::int64_t document_id = 0;
  std::string datei;
  std::string typ_jetzt;
  std::string typ_vorschlag;
  std::string uebernahme;
  bool von_hand = false;
  std::vector<std::string> gruende;
  util::Json evidenz = util::Json::array();
  std::vector<std::int64_t> buchungen;
  bool anwendbar = false;
  std::vector<std::string> hinweise;
  util::Json als_dict() const;
};

// Read-only check of every invoice (or of the given ids) from stored text.
std::vector<Befund> pruefen_bestand(db::Connection& conn, const config::Settings& settings,
                                    const std::optional<std::vector<std::int64_t>>& ids = std::nullopt,
                                    const Bankfrage& frage = {});

inline constexpr const char* ANLASS_BESTAND = "bestandspruefung";
inline constexpr const char* ANLASS_SELBST = "selbst";
inline constexpr const char* ANLASS_BANK = "bankabgleich";

// What follows a changed direction of a document (decide again, revalidate,
// file, sidecars, automations), given by the caller that owns those steps
// (`corrections::nachwirkungen`). Empty: neu_bewerten and automatic filing.
using Nachwirkung = std::function<void(db::Connection&, const config::Settings&, std::int64_t document_id)>;

// Applies the findings for the ids; one result object per finding
// ({document_id, geaendert, grund} or {document_id, geaendert, alt, neu}).
// A Relationskonflikt ends the call; documents changed before stay changed.
std::vector<util::Json> anwenden(db::Connection& conn, const config::Settings& settings,
                                 const std::vector<std::int64_t>& ids, bool erzwingen_offen = false,
                                 const std::string& anlass = ANLASS_BESTAND, const Nachwirkung& nachwirkung = {});
// Applies what the rules decide clearly, never against a hand direction and
// never a correction someone withdrew.
std::vector<util::Json> selbst_korrigieren(db::Connection& conn, const config::Settings& settings,
                                           bool nur_offene = false, const Nachwirkung& nachwirkung = {});
// Withdraws a stored correction: the type goes back; true when one was withdrawn.
bool zuruecknehmen(db::Connection& conn, const config::Settings& settings, std::int64_t korrektur_id,
                   const Nachwirkung& nachwirkung = {});

// The road's direction step for a freshly read document: the decision for an
// invoice (also credit notes, cancellations and self-billing the model read
// as something else), nothing for other documents. The extraction takes the
// decision's type and parties; the road stores the decision with `speichern`
// in its end transaction, which deletes an earlier one when there is none.
// With a client and `processing.parteien_lesen` on, the model is asked for
// the party names first.
std::optional<richtung::Entscheidung> im_lauf(db::Connection& conn, const config::Settings& settings,
                                              std::int64_t document_id, models::Extraction& extraction,
                                              const std::string& roher_text, const std::vector<std::int64_t>& seiten,
                                              const models::LlmClassification& klasse,
                                              llm::LLMClient* client = nullptr);

}  // namespace fendrel::richtung_ablauf
