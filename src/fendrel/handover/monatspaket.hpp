#pragma once
// The monthly package for the accountant: one ZIP that an accounting office
// works through in the order it books (bank, then cash, then what is open).
// What goes in comes from the database only: the month's documents (items)
// with their folder, package name and open state, every bank line of the
// month with a status against the package, a cross-check of the company
// accounts that goes two ways to the period's expense, the review list, and
// for months already handed over the corrections (addendum) and documents
// that arrived late, each exactly once. Hand-overs are rows of `email_log`;
// building records none.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/euer_geschaeft.hpp"
#include "fendrel/handover/export.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::monatspaket {

// Nothing to pack, or a month that is not YYYY-MM; one untranslated sentence.
class PaketFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

inline constexpr const char* ORDNER_KASSE = "10_Kasse";
inline constexpr const char* ORDNER_BANK = "20_Bank";
inline constexpr const char* OHNE_ZUORDNUNG = "ohne_Zuordnung";
inline constexpr const char* ORDNER_AUSZUEGE = "30_Kontoauszuege";
inline constexpr const char* ORDNER_AUSGANG = "40_Ausgangsrechnungen";
inline constexpr const char* ORDNER_ZAHLUNGSBELEGE = "60_Zahlungsbelege";
inline constexpr const char* ORDNER_AUSLAGEN = "70_Privat_ausgelegt";
inline constexpr const char* ORDNER_PRUEFUNG = "90_Zur_Pruefung";
inline constexpr const char* DATEI_NACHTRAG = "02_Nachtrag.csv";
inline constexpr const char* ORDNER_NACHZUEGLER = "03_Nachzuegler";

// The labels of the bank-line statuses, registered for translation.
const std::vector<std::pair<std::string, std::string>>& STATUS_LABELS();

// Four digits, "-" and a month 01 to 12, nothing else: the month becomes
// part of file and folder names.
bool ist_monat(const std::string& monat);

struct Posten {
  std::int64_t id = 0;
  std::string ordner, name;
  std::filesystem::path quelle;
  std::string datum, typ, partei, belegnummer;
  std::optional<std::int64_t> netto, ust, brutto;
  std::string waehrung = "EUR";
  std::string zahlungsart = "unbekannt";
  std::string buchung;
  bool offen = false;
  std::optional<std::int64_t> skonto, zahlbetrag;
  std::string typ_kennung;
  std::string ausgelegt;
  std::optional<std::int64_t> auslagenbetrag, erstattet, erstattungsrest;
  std::string erstattungsstatus;
  std::optional<std::int64_t> lieferantenrest;
  // the XRechnung XML of an issued invoice, packed beside its view PDF
  std::filesystem::path xml;
  bool reverse_charge = false;  // the recipient owes the VAT (§ 13b UStG)
  bool storniert = false;       // a cancelled invoice or a cancellation: nothing to pay

  bool zahlungsbeleg() const { return ordner == ORDNER_ZAHLUNGSBELEGE; }
  bool auslage() const { return ordner == ORDNER_AUSLAGEN; }
};

using Ausgeschlossen = belegexport::Ausgeschlossen;  // id, datei, grund (untranslated)

struct Sammlung {
  std::vector<Posten> posten;
  std::vector<Ausgeschlossen> ausgeschlossen;
  std::vector<std::string> fehlend;
};

struct Bewegung {
  std::int64_t buchung_id = 0;
  std::string konto, konto_art, datum, valuta, gegenpartei, zweck;
  std::int64_t betrag = 0;
  std::optional<std::int64_t> saldo_danach;
  std::string status, hinweis;
  std::optional<std::int64_t> document_id;
  std::int64_t aufschlag = 0, abzug = 0, anteile = 0, erstattung = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> beleganteile;  // document id, cents

  std::int64_t erstattungsrest() const;
  bool firma() const { return konto_art == "FIRMA"; }
};

struct Gegenprobe {
  std::int64_t soll_auszug = 0, vorperiode = 0, umbuchung = 0, ausserhalb = 0, belegt = 0, fremdwaehrung = 0,
               sammelzahlung = 0, gebuehr = 0, behoerde = 0, beleg_fehlt = 0, unklar = 0, aufschlag = 0, abzug = 0;
  std::vector<std::string> erklaerung;  // in the package language
  std::int64_t erstattung = 0;

  std::int64_t links() const;
  std::int64_t rechts() const;
  std::int64_t differenz() const { return links() - rechts(); }
  bool geht_auf() const { return differenz() == 0; }
};

// The package's amount text in the current language: German "1.234,56 €",
// otherwise "1,234.56 EUR"; empty for no amount.
std::string betrag(std::optional<std::int64_t> cents, const std::string& waehrung = "EUR");
// "YYYY-MM-DD…" → "dd.mm.YYYY"; an unreadable date stays as it is.
std::string tag(const std::string& datum);

// The name in the package: the stored name when it follows the grammar of
// filed names, else one built from the document's values, else the date,
// "_Beleg-" and the id.
std::string paketname(std::int64_t id, const std::string& datei, const std::string& datum, const std::string& typ,
                      const std::string& partei, const std::string& nummer, const std::optional<std::int64_t>& brutto,
                      const std::string& waehrung);
// The name made unique within one folder with "_#<id>" before the last dot.
std::string eindeutig(std::string name, std::int64_t id, std::set<std::string>& vergeben);
// The kind column: a fixed type's label translated, a user type as stored.
std::string art_text(const Posten& p);

// Items in order of document date, then id; excluded documents; names of
// documents whose stored file is missing. Throws PaketFehler for a month
// that is not YYYY-MM. With a business chosen, only its documents.
Sammlung sammle(db::Connection& conn, const config::Settings& settings, const std::string& monat,
                const geschaeft::Auswahl& wahl = {});
// Every bank line of the month (company and private accounts) with its
// status, in order of account name, booking date, id; with a business
// chosen, the lines of its accounts.
std::vector<Bewegung> bewegungen(db::Connection& conn, const std::string& monat, const std::vector<Posten>& posten,
                                 const geschaeft::Auswahl& wahl = {});

// Pure arithmetic over the package; nothing without a company debit.
std::optional<Gegenprobe> gegenprobe(const std::vector<Posten>& posten, const std::vector<Bewegung>& bewegungen,
                                     const std::string& waehrung = "EUR");
// The text of "90_Zur_Pruefung/Liste.txt".
std::string pruefliste(const std::vector<Posten>& posten, const std::vector<Ausgeschlossen>& ausgeschlossen,
                       const std::vector<std::string>& fehlend, const std::vector<Bewegung>& bewegungen,
                       const std::optional<Gegenprobe>& gp);

// ---- hand-overs (rows of email_log) ---------------------------------------

struct Uebergabe {
  std::string monat, am, an;
};
// The latest hand-over of the month of the document's date.
std::optional<Uebergabe> uebergabe(db::Connection& conn, std::int64_t document_id);
// Every handed-over month with the date and recipient of its latest row.
std::map<std::string, Uebergabe> uebergebene_monate(db::Connection& conn);

struct NachtragZeile {
  std::string monat, wann;
  std::int64_t document_id = 0;
  std::string datei, feld;
  std::optional<std::string> vorher, nachher;
  std::string geraet;
};
// A coded value made readable (document type → its name, payment method →
// its label); the caller that knows the document types supplies it.
using Klartext = std::function<util::Json(db::Connection&, const std::string& feld, const util::Json& wert)>;
// Corrections to handed-over months made after the latest hand-over of any
// month, ordered by month, then time.
std::vector<NachtragZeile> nachtrag(db::Connection& conn, const Klartext& klartext = {});

struct Nachzuegler {
  std::string monat, uebergeben_am;
  std::int64_t document_id = 0;
  std::string datei, stored_path, verarbeitet, typ, datum, nummer, lieferant, kunde;
  std::optional<std::int64_t> brutto;
  std::string waehrung;
};
// Documents of handed-over months processed after the latest hand-over of
// any month; ordered by month, document date, id.
std::vector<Nachzuegler> nachzuegler(db::Connection& conn);
// The calendar month before the day ("YYYY-MM-DD"; default today, local).
std::string vormonat(const std::optional<std::string>& heute = std::nullopt);

// ---- the package --------------------------------------------------------

struct Paket {
  std::filesystem::path pfad;
  std::string monat;
  std::vector<Posten> posten;
  std::vector<Ausgeschlossen> ausgeschlossen;
  std::vector<std::string> fehlend;
  std::vector<std::string> konten;
  int kassenbuch_zeilen = 0;
  bool passwort = false;
  int nachtrag_zeilen = 0;
  int nachzuegler = 0;
  std::vector<Bewegung> bewegungen;
  std::optional<Gegenprobe> gegenprobe;
  std::string sprache;

  // The points for the accountant, in the package language.
  std::vector<std::string> punkte() const;
  // Items per top-level folder ("20_Bank" for all bank subfolders).
  std::map<std::string, int> zaehler() const;
  // Size of the archive in bytes, 0 when it cannot be read.
  std::uintmax_t groesse() const;
};

struct Optionen {
  std::optional<std::filesystem::path> ziel;  // default: output/export of the data folder
  std::optional<std::string> passwort;        // WinZip AES-256 for every entry
  bool ersetzen = false;                      // replace buchhaltung_<month>.zip instead of a new name
  Klartext klartext;                          // for the addendum's values
  // A sender profile's id: the package of that business alone, named
  // buchhaltung_<month>_<id>.zip; empty: every business together.
  std::string profil;
};

// Builds, writes and checks the month's archive in the accountant's
// language (settings email.sprache). Throws PaketFehler when there is
// nothing to pack, belegexport::ExportError when the archive fails its
// check. This is the one entry point for callers that send the package:
// the result's `pfad` and `groesse()` are the archive and its size.
Paket baue(db::Connection& conn, const config::Settings& settings, const std::string& monat,
           const Optionen& optionen = {});

// The one sentence on the cross-check for the package mail, or nothing.
std::optional<std::string> gegenprobe_zeile(const Paket& paket);

}  // namespace fendrel::monatspaket
