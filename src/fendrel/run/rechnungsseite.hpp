#pragma once
// The invoice page's state and the draft check, composed from the register,
// the sender profiles, the numbering and the open items of finance. The page
// reads it whole after every change; its rows are read for all rows at once
// and kept, already written as JSON text, for the data state they were read at.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::rechnungsseite {

// Every row, counters, sender profiles, issuing right and address book, as
// the answer's JSON text; `eigen`'s keys (a write's own answer) come first.
std::string antwort(db::Connection& conn, const config::Settings& s, util::Json eigen = util::Json::object());

// Whether a draft text would make a document now, with its figures; changes
// nothing and reserves no number.
util::Json pruefen(db::Connection& conn, const config::Settings& s, std::string_view daten, std::string_view art,
                   std::string_view absender);
util::Json pruefen_gespeichert(db::Connection& conn, const config::Settings& s, std::int64_t id);

// Per sender profile and kind with a series: template, next and last
// number, whether the current circle has numbers; the circle, the year and
// whether only a restored backup blocks issuing.
util::Json nummernstand(db::Connection& conn, const config::Settings& s);

// The bytes of a row's PDF: the stored file of an issued document, a marked
// preview for a draft.
std::string pdf(db::Connection& conn, const config::Settings& s, std::int64_t id);
// The stored XML of a row and its file name; Abgewiesen when there is none.
std::pair<std::string, std::string> xml(db::Connection& conn, const config::Settings& s, std::int64_t id);

// --- previews and files ----------------------------------------------------
inline constexpr int VORSCHAU_DPI = 110;
// What a partial cancellation or credit note of an issued invoice starts from.
util::Json korrektur_vorschau(db::Connection& conn, std::int64_t id);
// The next dunning letter's figures, deadline and suggested texts in the document language.
util::Json mahnung_vorschau(db::Connection& conn, const config::Settings& s, std::int64_t id);
// The cached picture of page 1 in `vorschau` (named after the PDF's content),
// made when missing; nothing for a draft that does not make a document yet.
std::optional<std::filesystem::path> bild(db::Connection& conn, const config::Settings& s, std::int64_t id);
// Every issued document with its XML, the list, the number conflicts and the
// tax audit's files as one ZIP; the export is recorded in the numbering protocol.
std::string exportieren(db::Connection& conn, const config::Settings& s);
void konflikte_exportieren(db::Connection& conn, const config::Settings& s,
                           std::vector<std::pair<std::string, std::string>>& eintraege);
// The page state's fixed lists.
util::Json steuerfaelle();
util::Json laender_liste();
util::Json einheiten();

// --- sender profiles, issuing right, number state ---------------------------
// These change the settings object in memory; the caller saves it. Every
// refusal (rechnungen::Ungueltig with the user's sentence) comes before any
// change.

// Saves a profile from a page's input and returns its key (made from the
// name for a new profile, never changed by a rename).
std::string profil_speichern(config::Settings& s, const util::Json& w);
// Refused while the profile has documents beyond drafts; the company's bank
// accounts lose their assignment.
void profil_loeschen(db::Connection& conn, config::Settings& s, const std::string& kennung);
void profil_standard(config::Settings& s, const std::string& kennung);
// An empty path removes the logo (its file stays: issued documents show it).
void profil_logo(config::Settings& s, const std::string& kennung, const std::string& pfad);

// einrichten, uebernehmen, uebergeben (`ziel`), ersetzen (`bestaetigung`), neuer-kreis.
// "einrichten" asks every paired device first (one device of the group issues).
void ausstellrecht_aktion(db::Connection& conn, const std::filesystem::path& data_dir, std::string_view aktion,
                          const util::Json& w);
// A single new installation may issue at once: without this first right
// nothing could ever be issued from the page. Set up when a sender profile or
// an account is saved and once after the start, when no right and no number
// exist yet, no other device belongs to the folder and the discovery heard
// nobody; never by a read of the page.
void erstes_ausstellrecht(db::Connection& conn);
// Adopts the last numbers of series counted elsewhere (`angaben`: objects with
// `kennung`, `art`, `nummer` or `keine`); returns whether a restore block was lifted.
bool nummernstand_uebernehmen(db::Connection& conn, const config::Settings& s, const util::Json& w);

}  // namespace fendrel::rechnungsseite
