#pragma once
// Issuing: a draft becomes an issued document exactly once. Issuing is a
// sequence of stages, each of which may be repeated on its own: the number is
// reserved and the state frozen in one transaction, then the files are
// rendered and stored, the outgoing document is registered (invoices and
// cancellations only), and the row is marked issued. A process that dies
// anywhere leaves either a draft (nothing written) or a row in
// 'wird_gestellt' that the next call or the next start completes with the
// same number and content; an existing file and an existing document with the
// same hash are reused, never made twice.
//
// Rendering and the finance bookkeeping around an issued invoice belong to
// other modules: the caller passes them in as `Dienste`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/util/json.hpp"

// (The namespace is not `stellen`: the model already names its decimal
// places so.)
namespace fendrel::rechnungen::ausstellen {

using ablage::Abgewiesen;
using ablage::Konflikt;

// Completion was asked of a row that is still a draft: it has no number and
// no frozen state yet, so it has to be issued first.
class NochEntwurf : public Fehler {
 public:
  NochEntwurf();
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};

// The files of an issued document: the PDF and, where the document has one,
// its e-invoice XML (embedded in the PDF/A-3, or beside it for an XRechnung).
struct Ausgabe {
  std::string pdf;
  std::optional<std::string> xml;
};
// Frozen document in, files' bytes out; the data folder is only for the logo.
// Must give the same bytes for the same document.
using Erzeuger = std::function<Ausgabe(const Rechnung&, const std::optional<std::filesystem::path>& datenordner)>;

// The open item of an issued invoice as a dunning letter states it.
struct OffenerPosten {
  Decimal offen, gezahlt, mahnkosten, zinsen;
  // The item's due date (a deadline moved by hand included); absent: the invoice's.
  std::optional<Datum> faellig;
};

struct Dienste {
  Erzeuger erzeuge;
  // Whether the store follows the standard scheme with the layout "unterlagen".
  std::function<bool(db::Connection&)> unterlagen;
  // Records the cash-discount agreement of an issued invoice's outgoing
  // document; runs inside the registering transaction.
  std::function<void(db::Connection&, std::int64_t document_id, const Rechnung&)> skonto;
  // The open item of an outgoing document right now, nothing without one.
  std::function<std::optional<OffenerPosten>(db::Connection&, std::int64_t document_id, const Datum& heute)> posten;
  // Records a dunning letter's level and date at the invoice's claim.
  std::function<void(db::Connection&, std::int64_t document_id, const Datum& datum, std::int64_t stufe)> gemahnt;
  // Called as each stage is reached (the stage's name); lets tests stop a
  // process at a known point.
  std::function<void(std::string_view schritt)> schritt;
};

struct Ergebnis {
  std::int64_t rechnung_id = 0;
  std::string nummer;
  std::optional<std::int64_t> document_id;
  bool mit_xml = false;
  friend bool operator==(const Ergebnis&, const Ergebnis&) = default;
};

inline constexpr std::string_view ORDNER = "Rechnungen_Ausgang";
inline constexpr std::string_view VORLAEUFIG = "vorläufig";
// Storage folder per kind of document, and the word of a draft's file name.
std::string_view ordner_je_art(std::string_view art);
std::string_view entwurf_art(std::string_view art);

Steuerstatus steuerstatus_fuer(const config::Settings& s, std::string_view absender, const Datum& datum,
                               const Datum& leistungsdatum, const Datum& heute);
Rechnung entwurf_lesen(std::string_view daten, const config::Settings& s, const std::string& nummer,
                       Steuerstatus status, std::string_view art = "rechnung", std::string_view absender = "",
                       db::Connection* conn = nullptr);
std::string nummer_vorschlag(db::Connection& conn, const config::Settings& s, std::string_view art,
                             std::string_view absender, int jahr);

Vorrechnung vorrechnung_aus(const ablage::Zeile& z);
std::vector<ablage::Zeile> abschlaege_frei(db::Connection& conn, std::string_view absender = "",
                                           std::optional<std::int64_t> ignorieren = std::nullopt);
// The same over rows already read with their frozen states thawed beside them.
std::vector<ablage::Zeile> abschlaege_frei(const std::vector<ablage::Zeile>& zeilen,
                                           const std::vector<std::optional<Rechnung>>& aufgetaut,
                                           std::string_view absender = "",
                                           std::optional<std::int64_t> ignorieren = std::nullopt);

// The file name made safe: runs of other characters than A-Z a-z 0-9 . _ -
// become one "_", at most 180 characters.
std::string sicherer_name(std::string_view name);
std::string dateiname_fuer(db::Connection& conn, std::int64_t rechnung_id, const Dienste& dienste = {});
// The same for a row already read, with the stored path of its outgoing
// document ("" when it has none).
std::string dateiname_fuer(db::Connection& conn, const ablage::Zeile& z, const std::string& ablagepfad,
                           const Dienste& dienste = {});

// The extraction of the outgoing document of an issued document.
models::Extraction extraktion(const Rechnung& r);

Ergebnis stellen(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id, const Dienste& dienste,
                 const std::optional<Datum>& heute = std::nullopt,
                 const std::optional<std::string>& basis = std::nullopt);
// Completes every row left in 'wird_gestellt'; their ids.
std::vector<std::int64_t> wiederanlauf(db::Connection& conn, const config::Settings& s, const Dienste& dienste);

// Completion of a frozen row (repeatable); used by the documents that follow
// an invoice as well.
Ergebnis abschliessen(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id,
                      const Dienste& dienste);

// --- the documents that follow an issued invoice or offer ---------------------

inline constexpr std::int64_t MAHNSTUFE_LETZTE = 3;

// The full cancellation under the client id the page made for the action;
// a repetition returns the same cancellation.
Ergebnis stornieren(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id,
                    std::string_view kennung, const Dienste& dienste, std::string_view grund = "",
                    const std::optional<Datum>& heute = std::nullopt);
// Partial cancellations (kind "teil") and credit notes ("gutschrift").
struct Rahmen {
  ablage::Zeile zeile;
  Rechnung dokument;
  Decimal rest;  // what can still be credited
};
Rahmen korrektur_rahmen(db::Connection& conn, std::int64_t rechnung_id);
// Per invoice line, the quantity a partial cancellation can still take back.
std::vector<Decimal> offene_mengen(db::Connection& conn, std::int64_t rechnung_id, const Rechnung& rechnung);
// Input lines: for "teil" objects {index, menge}; for "gutschrift" free lines in the draft's form.
Rechnung korrektur_entwerfen(const Rechnung& rechnung, const std::string& nummer, const Datum& datum,
                             std::string_view art, const util::Json& zeilen, const std::string& grund,
                             const std::optional<std::vector<Decimal>>& offen = std::nullopt);
// The correction adjusted so that the invoice closes to the cent.
Rechnung rest_schliessen(db::Connection& conn, std::int64_t rechnung_id, const Rechnung& rechnung,
                         const Rechnung& korrektur);
Ergebnis korrigieren(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id,
                     std::string_view kennung, std::string_view art, const util::Json& zeilen,
                     const Dienste& dienste, std::string_view grund = "",
                     const std::optional<Datum>& heute = std::nullopt);
// The invoice draft made from an issued offer (the same draft on every call).
std::int64_t aus_angebot(db::Connection& conn, const config::Settings& s, std::int64_t angebot_id);
std::int64_t mahnstufe_naechste(db::Connection& conn, std::int64_t rechnung_id);
Rechnung mahnung_vorbereiten(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id,
                             const Dienste& dienste, const std::optional<Datum>& heute = std::nullopt);
// A payment reminder (level 1) or dunning letter (2, 3); nothing is sent.
Ergebnis mahnen(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id, std::string_view kennung,
                const Dienste& dienste, std::string_view text = "", std::string_view rechtliches = "",
                const std::optional<Datum>& heute = std::nullopt);

}  // namespace fendrel::rechnungen::ausstellen
