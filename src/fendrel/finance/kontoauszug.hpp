#pragma once
// Importing a bank statement from text into the user's register: the account
// is the one the statement names (by IBAN or account number), never a guess;
// bookings already stored are not stored again, so overlapping statements
// double nothing. Also the bulk import of every waiting bank document, an
// account made from a statement and taking a statement back out.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/bank/leser.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::kontoauszug {

// What the writer of one statement reports.
struct Geschrieben {
  std::int64_t neu = 0;
  std::int64_t bekannt = 0;
  std::vector<std::int64_t> neue_ids;
  // notes the writer added to the stored statement
  std::vector<std::string> hinweise;
};

// The steps around an import that higher layers own, handed in as a value
// (the composed one lives in run/auszugsschritte). An empty slot is skipped;
// an empty `schreiben` writes the tables directly.
struct Schritte {
  // Stores statement and bookings (the bank federation's writer); `hashes`
  // are the row hashes of the bookings in order.
  std::function<Geschrieben(db::Connection&, const bank::Auszug&, const db::Zeile& konto,
                            std::optional<std::int64_t> document_id, const std::vector<std::string>& hashes)>
      schreiben;
  // Removes a statement with the bank federation and returns its extent;
  // releases the payments of its bookings through `loesen`.
  std::function<db::Umfang(db::Connection&, const config::Settings&, std::int64_t auszug_id)> entfernen;
  // After an import, in this order; each failure is logged and skipped.
  std::function<void(db::Connection&, const std::vector<std::int64_t>& neue_ids)> geldtransit;
  // Counts {zugeordnet, sammel, ruecklastschrift, offen}.
  std::function<util::Json(db::Connection&, const config::Settings&, const std::vector<std::int64_t>& neue_ids)>
      zahlungen;
  // Number of receipts matched; none given: all free bookings.
  std::function<std::int64_t(db::Connection&, const config::Settings&,
                             const std::optional<std::vector<std::int64_t>>& buchungen)>
      abgleichen;
  std::function<void(db::Connection&, const config::Settings&)> richtung;
  std::function<void(db::Connection&, const config::Settings&, std::int64_t document_id)> neu_pruefen;
  // Releasing one payment of a booking (with its effects on payment state,
  // discount and history) when a statement goes.
  std::function<void(db::Connection&, const config::Settings&, std::int64_t buchung_id, std::int64_t document_id)>
      loesen;
  // After-care for documents whose automatic matches went with a statement.
  std::function<void(db::Connection&, const config::Settings&, const std::vector<std::int64_t>& dokumente)>
      nach_entfernen;
  // The two-way unique matching: (matches made, bookings left ambiguous).
  std::function<std::pair<std::int64_t, std::int64_t>(db::Connection&, const config::Settings&,
                                                      const std::optional<std::set<std::int64_t>>& erlaubt)>
      abgleichen_mit_zweifeln;
  // The direction of a document type: "EINNAHME", "AUSGABE" or "KEINE".
  std::function<std::string(db::Connection&, const std::string& typ)> richtung_von;
  // The amount payable after discount while the document's discount
  // agreement is open (cents, unsigned); none without one.
  std::function<std::optional<std::int64_t>(db::Connection&, std::int64_t document_id)> skonto_zahlbetrag;
  // Money as text for people ("4,00 €"), for the reasons of candidates.
  std::function<std::string(std::int64_t cents, const std::string& waehrung)> geldtext;
};

struct ImportErgebnis {
  std::string konto;
  std::string profil;
  std::int64_t neu = 0;
  std::int64_t schon_da = 0;
  bool geprueft = false;
  std::vector<std::string> hinweise;
  std::string von, bis;
  // counts of the payment follow-ups (zugeordnet, sammel, ruecklastschrift, offen); none while they are not there
  std::optional<util::Json> zahlungen;
  std::int64_t konto_id = 0;
  std::vector<std::int64_t> neue_ids;
};

// Reads the statement and stores it with its new bookings. Throws
// bank::LeseFehler for unreadable text and when no account fits.
// `settings` none: the follow-up steps that need them are skipped.
ImportErgebnis importiere_text(db::Connection& conn, const std::string& text,
                               std::optional<std::int64_t> document_id = std::nullopt,
                               std::optional<std::int64_t> konto_id = std::nullopt,
                               const std::optional<std::string>& profil = std::nullopt,
                               const std::optional<bank::Spaltenzuordnung>& spalten = std::nullopt,
                               const config::Settings* settings = nullptr, const Schritte& schritte = {});

// Runs the follow-up steps of bookings whose import stopped before them (the
// process was killed after the bookings were stored); returns how many
// bookings it took up. Every import with settings does this first; so does
// the program at its start.
std::int64_t nacharbeit_nachholen(db::Connection& conn, const config::Settings& settings, const Schritte& schritte);

// The account of a read statement and a note on how it was found (empty
// when found directly by IBAN or account number).
std::pair<std::optional<db::Zeile>, std::string> konto_zum_auszug(db::Connection& conn, const bank::Auszug& a,
                                                                  const std::optional<std::string>& dateiname = {});
// The first IBAN with valid check digits in a file name.
std::optional<std::string> iban_aus_name(const std::string& dateiname);

// Bank documents no statement row references: {id, file_name, ocr_text, document_date}, newest first.
std::vector<db::Zeile> offene_bankbelege(db::Connection& conn, std::optional<std::int64_t> grenze = std::nullopt);

struct SammelPosten {
  std::int64_t document_id = 0;
  std::string dateiname;
  std::string profil;
  std::string konto;
  std::int64_t neu = 0;
  std::int64_t schon = 0;
  bool geprueft = true;
  std::string grund;
  std::optional<std::int64_t> doppelt_von;
};
struct OhneKonto {
  std::string iban, bank, inhaber, profil;
  std::vector<SammelPosten> belege;
  std::int64_t document_id() const { return belege.empty() ? 0 : belege.front().document_id; }
};
struct SammelBericht {
  std::vector<SammelPosten> eingelesen;
  std::vector<OhneKonto> ohne_konto;
  std::vector<SammelPosten> unbekannt, fehler;
  std::int64_t buchungen() const;
  std::int64_t gelesen() const { return static_cast<std::int64_t>(eingelesen.size()); }
  std::int64_t wartend() const;
};

// Reads every open bank document; one failing document never stops the others.
SammelBericht alle_einlesen(db::Connection& conn, const config::Settings* settings = nullptr,
                            std::optional<std::int64_t> grenze = std::nullopt, const Schritte& schritte = {});

// Creates (or updates by IBAN) the account a document's statement names;
// returns its id and label. Throws bank::LeseFehler.
// `schreiben` stores the account (the bank stock's writer, which journals
// it); absent: the row is written directly.
std::pair<std::int64_t, std::string> konto_aus_beleg(
    db::Connection& conn, std::int64_t document_id, const std::string& art = "FIRMA",
    const std::function<std::int64_t(db::Connection&, const db::KontoDaten&)>& schreiben = {});

// Takes a statement back out: its payments released, its bookings and row
// gone; documents, account and bank document stay. Unknown: zero counts.
db::Umfang auszug_entfernen(db::Connection& conn, const config::Settings& settings, std::int64_t auszug_id,
                            const Schritte& schritte = {});

// Automatic matching of receipts on the allowed bookings (none: all free
// bookings; an empty set: none). `mindestpunkte` is accepted and ignored:
// the matching's amount rules decide. Returns (matches, ambiguous).
std::pair<std::int64_t, std::int64_t> ordne_automatisch_zu(db::Connection& conn, const config::Settings& settings,
                                                           double mindestpunkte = 0.85,
                                                           const std::optional<std::set<std::int64_t>>& erlaubt = {},
                                                           const Schritte& schritte = {});

// The plain writers used when no bank federation writer is given: the
// statement row upserted, then all bookings in one transaction; the removal
// releases every payment through `schritte.loesen` (else `zahlung_loesen`)
// and deletes bookings and statement.
Geschrieben schreibe_direkt(db::Connection& conn, const bank::Auszug& a, const db::Zeile& konto,
                            std::optional<std::int64_t> document_id, const std::vector<std::string>& hashes);
db::Umfang entferne_direkt(db::Connection& conn, const config::Settings& settings, std::int64_t auszug_id,
                           const Schritte& schritte);
// Releases the payment of one booking to one document: the one-to-one link
// and the document's share rows on that booking.
void zahlung_loesen(db::Connection& conn, std::int64_t buchung_id, std::int64_t document_id);

// ---- booking search and statement coverage -------------------------------------

inline constexpr int FENSTER_TAGE = 45;
inline constexpr double SCHWELLE = 0.85;
inline constexpr std::size_t KOMBINATION_HOECHSTENS = 3;
inline constexpr std::size_t KOMBINATION_BUCHUNGEN = 60;

inline constexpr const char* BESTAETIGT = "im_kontoauszug_bestaetigt";
inline constexpr const char* PRIVAT_BEZAHLT = "privat_bezahlt";
inline constexpr const char* NICHT_GEFUNDEN = "nicht_betrieblich";
inline constexpr const char* KEIN_AUSZUG = "kein_auszug";
inline constexpr const char* UNKLAR = "unklar";

struct Treffer {
  std::int64_t buchung_id = 0;
  std::string konto, konto_art, buchungsdatum;
  std::int64_t betrag_cents = 0;
  std::optional<std::string> gegenpartei;
  double punkte = 0;
  std::string grund;
  std::string waehrung = "EUR";
};
struct Kombination {
  std::string konto, konto_art;
  std::vector<Treffer> buchungen;
  std::string grund;
};

// The best candidate bookings that may pay the document, best first.
std::vector<Treffer> finde_buchungen(db::Connection& conn, std::int64_t document_id, std::size_t limit = 5,
                                     const Schritte& schritte = {});
// Two or three free bookings of one account that give the amount exactly.
std::vector<Kombination> finde_kombinationen(db::Connection& conn, std::int64_t document_id, std::size_t limit = 3,
                                             const Schritte& schritte = {});
// The state of a document against the statements and its reason sentence.
// `heute` ISO date (default: the local date).
std::pair<std::string, std::string> kontocheck(db::Connection& conn, std::int64_t document_id,
                                               const std::optional<std::string>& heute = std::nullopt);

using Bereich = std::pair<std::string, std::string>;  // ISO start and end
struct KontoBereiche {
  std::string konto;
  std::vector<Bereich> bereiche;
};
// Sorted and joined: a period starting on or before the day after the
// current end extends it.
std::vector<Bereich> bereiche_verbinden(std::vector<Bereich> bereiche);
// Per account id, the joined periods of its verified statements (of one kind, or all).
std::map<std::int64_t, KontoBereiche> gepruefte_bereiche(db::Connection& conn,
                                                          const std::optional<std::string>& art = std::nullopt);
// The labels of the accounts one of whose joined periods covers [von, bis].
std::vector<std::string> konten_die_luecklos_decken(db::Connection& conn, const std::string& von,
                                                    const std::string& bis, const std::optional<std::string>& art = "FIRMA");
// The last day verified company statements reach without gap from `datum`; none when the date is not covered.
std::optional<std::string> abgedeckt_bis(db::Connection& conn, const std::string& datum);
// Lower-cased words of three or more a-z/0-9 characters, and their overlap
// relative to the smaller set.
std::set<std::string> wortmenge(const std::optional<std::string>& text);
double aehnlich(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The road's step after the commit of a bank document: its bookings into the
// account, with a note for the run's summary in `notes`; a statement that
// cannot be read is logged and skipped.
void auszug_schritt(db::Connection& conn, const config::Settings& settings, std::int64_t doc_id,
                    const std::string& text, std::vector<std::string>& notes, const Schritte& schritte = {});

}  // namespace fendrel::kontoauszug
