#pragma once
// Filing: where a document belongs in the store <data>/dokumente and under
// which name, and the one mover of stored documents.
//
// The store's folders are the real directories (no folder table). A store
// has the layout `klassisch` or `unterlagen`; the folder rule is the named
// standard scheme (which also renames files by the file-name grammar) or a
// template of {blocks}. In the database-only mode (`nur_datenbank`) files
// stay where they are and only `ablage_ordner` records their folder.
//
// Hand work wins: a document a person moved is pinned and automatic filing
// never touches it again. Every move and rename is written to the filing
// log; a database failure after a file moved puts the file back.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::filing {

namespace fs = std::filesystem;
using models::Date;

// A refusal meant for the person (pages show it, the command line prints it).
class FilingError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};
// An issued invoice's file stays byte for byte where issuing put it.
class RechnungBleibt : public FilingError {
 public:
  using FilingError::FilingError;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};

// ---- fixed names -----------------------------------------------------------------

inline constexpr std::string_view KLASSISCH = "klassisch";
inline constexpr std::string_view UNTERLAGEN = "unterlagen";
inline constexpr std::string_view MARKER_DATEI = ".fendrel-ablage";
inline constexpr std::string_view PAPIERKORB = "_zum_loeschen";
inline constexpr std::string_view WURZEL = "(Wurzel)";
inline constexpr std::string_view UNBEKANNT = "Unbekannt";
inline constexpr std::size_t MAX_SEGMENT = 60;

inline constexpr std::string_view BUCHHALTUNG = "10_Buchhaltung";
inline constexpr std::string_view KLASSISCH_EINGANG = "_eingang";
inline constexpr std::array<std::string_view, 5> RESTORDNER = {"_unklar", "_nicht_lesbar", "_kein_beleg",
                                                               "_unterlagen", "_sonstige"};
inline constexpr std::array<std::string_view, 7> ALTE_ORDNER = {
    "10_Buchhaltung", "_eingang", "_unklar", "_nicht_lesbar", "_kein_beleg", "_unterlagen", "_sonstige"};
inline constexpr std::array<std::string_view, 13> GERUEST = {
    "Eingang",         "Nicht zugeordnet",     "Finanzen/Eingangsbelege", "Finanzen/Ausgangsrechnungen",
    "Finanzen/Banken", "Finanzen/Steuerunterlagen", "Finanzen/Lohn",    "Finanzen/Übergaben",
    "Unternehmen",     "Kunden",               "Projekte",                "Privat",
    "Vorlagen"};
inline constexpr std::string_view NICHT_ZUGEORDNET = "Nicht zugeordnet";

// Assignment states of the layout `unterlagen`.
inline constexpr std::string_view STAND_EINGANG = "eingang";
inline constexpr std::string_view STAND_PRUEFEN = "zuordnung_pruefen";
inline constexpr std::string_view STAND_ZUGEORDNET = "zugeordnet";
inline constexpr std::string_view STAND_NICHT_ZUGEORDNET = "nicht_zugeordnet";

// Type folder labels of the template block {typ}.
inline constexpr std::array<std::pair<models::DocumentType, std::string_view>, 7> FOLDER_TYPE_LABELS = {{
    {models::DocumentType::INCOMING_INVOICE, "Eingangsrechnungen"},
    {models::DocumentType::OUTGOING_INVOICE, "Ausgangsrechnungen"},
    {models::DocumentType::INVOICE_UNRESOLVED, "Rechnungen_Richtung_offen"},
    {models::DocumentType::RECEIPT, "Quittungen"},
    {models::DocumentType::EXPENSE, "Ausgabenbelege"},
    {models::DocumentType::BANK_DOCUMENT, "Bankdokumente"},
    {models::DocumentType::OTHER, "Sonstiges"},
}};

// ---- layout and folders ---------------------------------------------------------------

fs::path store_root(const config::Settings& settings);
// `klassisch` or `unterlagen`; with a connection an undecided store is
// decided and the marker file written.
std::string struktur(const config::Settings& settings, db::Connection* conn = nullptr);
bool ist_unterlagen(const config::Settings& settings, db::Connection* conn = nullptr);
bool ist_standard(const config::Settings& settings);
bool nur_datenbank(const config::Settings& settings);
// The inbox folder relative to the store root.
std::string eingang(const config::Settings& settings, db::Connection* conn = nullptr);
// Creates the thirteen skeleton folders of the layout `unterlagen`.
void geruest_anlegen(const config::Settings& settings);

std::string bankordner(std::string_view konto);
std::string uebergabe_ordner(std::string_view periode, std::string_view uebergabe_id);
std::string monatsordner(unsigned monat);  // "08_August"
// From 2000-01-01 up to today plus 400 days; a missing date never is.
bool datum_plausibel(const std::optional<Date>& datum, std::optional<Date> heute = std::nullopt);
// One path component: safe characters, white space collapsed, at most
// MAX_SEGMENT characters, "Unbekannt" when nothing is left.
std::string segment(std::string_view text);

// ---- where a document belongs ------------------------------------------------------------

struct Zuordnung {
  std::string stand;
  std::optional<std::string> ordner;
  std::vector<std::string> gruende;
};
// Layout `unterlagen`: state, target folder and reasons.
Zuordnung zuordnung(const models::DocumentRecord& doc, const models::ExtractionRecord* ext,
                    const std::optional<std::string>& konto, bool text_vorhanden);
// Situations of a document without any model.
inline constexpr std::array<std::string_view, 5> SITUATIONEN = {"einsortierbar", "noch_nicht_gelesen",
                                                                 "nicht_lesbar", "kein_beleg", "unklar"};
std::string_view beschriftung(std::string_view situation);
std::string_view erklaerung(std::string_view situation);  // empty for "einsortierbar"

// The situation of a document without any model, the first rule that applies
// deciding; `heute` bounds a plausible date (the day of the system clock when
// not given).
std::string sichte(const models::DocumentRecord& doc, const models::ExtractionRecord* extraktion, bool hat_text,
                   std::optional<models::Date> heute = std::nullopt);
// The same on the local calendar day.
std::string situation(const models::DocumentRecord& doc, const models::ExtractionRecord* ext, bool text_vorhanden);
// Target folder relative to the store root ("" is the root).
std::string scheme_folder(const config::Settings& settings, const models::DocumentRecord& doc,
                          const models::ExtractionRecord* ext, const std::optional<std::string>& konto,
                          bool text_vorhanden, db::Connection* conn = nullptr);
// The dated folder of the klassisch standard scheme, or nullopt without an
// extraction or a plausible date.
std::optional<std::string> klassischer_standardordner(const models::ExtractionRecord* ext,
                                                      const std::optional<std::string>& konto);
// The target file name under the standard scheme, or nullopt (keeps its name).
std::optional<std::string> zielname(db::Connection& conn, const models::DocumentRecord& doc,
                                    const models::ExtractionRecord* ext);
// The issuer's slug, stored at first use and kept afterwards.
std::string stabiler_slug(db::Connection& conn, const std::string& aussteller);
// The folder a document is in (or, database-only, would be in).
std::string folder_of(const models::DocumentRecord& doc);
std::string folder_of(std::string_view stored_path, const std::optional<std::string>& ablage_ordner);
// Active documents per folder.
std::map<std::string, std::int64_t> counts_by_folder(db::Connection& conn);
// The folder counts of counts_by_folder and the kinds of db::arten_mit_zahl
// at the connection's current state. The counts of the last state read are
// kept per document and carried forward by reading again only the documents
// the change journal names since; the whole stock is read when it cannot say.
struct Bestandszahlen {
  std::map<std::string, std::int64_t> ordner;
  std::vector<db::Zeile> arten;
};
Bestandszahlen bestandszahlen(db::Connection& conn);
// An example path of the scheme in force.
std::string scheme_preview(const config::Settings& settings);

// The account name of a bank document (by IBAN, else by an imported statement).
std::optional<std::string> kontoname(db::Connection& conn, std::int64_t document_id,
                                     const models::ExtractionRecord* ext);
// Whether the stored recognised text has at least 40 characters.
bool text_vorhanden(db::Connection& conn, std::int64_t document_id);

// Reading documents and extractions for filing.
std::optional<models::DocumentRecord> lade_beleg(db::Connection& conn, std::int64_t document_id);
std::optional<models::ExtractionRecord> lade_extraktion(db::Connection& conn, std::int64_t document_id);

// Whether a stored path names a file outside the data folder (by its path).
bool liegt_ausserhalb(const fs::path& data_dir, std::string_view stored_path);

// Where sidecars of files kept outside the data folder lie, below it.
inline constexpr std::string_view SIDECAR_ORDNER_AUSSERHALB = "beiblaetter";
// The two sidecar files of a stored path (Markdown, text): next to a file
// inside the data folder (<stem>.md, <stem>.ocr.txt); for a file kept outside
// it, in <data>/beiblaetter under <8 hex digits of the SHA-256 of the stored
// path>_<stem>, so that nothing is written into folders the program does not
// own and two equal names from different folders do not collide.
std::pair<fs::path, fs::path> sidecar_pfade(const config::Settings& settings, std::string_view stored_path);

// ---- moves ---------------------------------------------------------------------------------

// One planned move.
struct Move {
  std::int64_t document_id = 0;
  std::string file_name;
  std::string von;   // current folder, "(Wurzel)" for the root
  std::string nach;  // target folder, "" for the root
  std::string grund;
  std::optional<std::string> neuer_name;
  bool changes() const;
};

struct Verschoben {
  int verschoben = 0;
  std::vector<std::string> fehler;  // sentences, prefixed with the file name or "#id"
  int schon_da = 0;                 // already in the target folder
};

struct MoveOptionen {
  bool pin = true;
  std::optional<std::string> neuer_name;
  std::string grund;
};

// Batch move into one folder (validated first; a refusal fails the call).
Verschoben move_documents(db::Connection& conn, const config::Settings& settings,
                          const std::vector<std::int64_t>& ids, const std::string& ziel,
                          const MoveOptionen& optionen = {});
// Manual move and rename from the detail view; returns the new stored path.
std::string datei_umlegen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                          const std::string& ordner, const std::string& name);
// Automatic filing; the new folder, or nullopt when nothing moved. Never
// throws for a refused or failed move.
std::optional<std::string> file_document(db::Connection& conn, const config::Settings& settings,
                                         std::int64_t document_id);
// The previewable plan of the scheme in force; changes nothing.
std::vector<Move> plan_moves(db::Connection& conn, const config::Settings& settings,
                             const std::optional<std::vector<std::int64_t>>& ids = std::nullopt);
// Runs a plan (unpinned, reason "Ablageschema").
std::pair<int, std::vector<std::string>> apply_moves(db::Connection& conn, const config::Settings& settings,
                                                     const std::vector<Move>& moves);

// The trash folder: files first, then the database mark. Both operations
// end with the documents' sidecars rewritten by the writer set below, since
// the sidecar records the mark.
std::pair<int, std::vector<std::string>> in_papierkorb(db::Connection& conn, const config::Settings& settings,
                                                       const std::vector<std::int64_t>& ids);
// Removes the mark and files the documents again; the number restored.
int wiederherstellen(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids);
// The sidecar writer lives above filing; the sidecar module sets itself
// here once it is part of the program.
using Beiblattschreiber =
    std::function<void(db::Connection&, const config::Settings&, const std::vector<std::int64_t>&)>;
void beiblattschreiber_setzen(Beiblattschreiber schreiber);

// Replays another device's placement (journal field "ablage"); what the move
// reports (nothing when the document is already placed so).
Verschoben ablage_uebernehmen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                        const util::Json& wert);

// ---- folder tree ------------------------------------------------------------------------

struct FolderNode {
  std::string path;  // relative to the store root, "" for the root
  std::string name;
  std::int64_t count = 0;
  std::int64_t total = 0;
  std::vector<FolderNode> children;
  int depth() const;
};

// Without counts (mit_zahlen false) the stock is not counted; folders known
// only to the database are still listed in the database-only filing mode.
FolderNode folder_tree(db::Connection& conn, const config::Settings& settings, bool mit_zahlen = true);
// The same with the counts of counts_by_folder read beforehand.
FolderNode folder_tree(db::Connection& conn, const config::Settings& settings,
                       const std::map<std::string, std::int64_t>& zahlen);
std::vector<const FolderNode*> flatten(const FolderNode& node);
// The normalised folder ("" is the root); never leaves the store.
std::string validate_folder(const config::Settings& settings, const std::string& folder);
std::string create_folder(const config::Settings& settings, const std::string& folder);
void delete_folder(const config::Settings& settings, const std::string& folder);

}  // namespace fendrel::filing
