#pragma once
// Cash book: a running balance across all months, opening and closing balance
// per month, and closings that freeze a month for good. A correction to a
// closed month is a new movement in an open month.
//
// The book is fed from hand movements (deposits, withdrawals, cash income)
// and from processed cash receipts, which are derived on every read and
// never stored. The helpers the schema steps call must work on a schema that
// still lacks later columns and tables: they are looked up before they are
// used.
//
// Every writer takes the database write lock first (a no-op update of the
// journal counter) and journals the whole new state in the same transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::kasse {

// A refusal of the cash book with one German sentence (not translated).
class KasseFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

inline constexpr const char* kNichtVorbei =
    "Ein Monat lässt sich erst abschließen, wenn er vorbei ist. Bis dahin kommen noch Bewegungen dazu.";
inline constexpr const char* kGesperrt = "Der Monat ist abgeschlossen, die Bewegung bleibt stehen.";
inline constexpr const char* kUnplausibel = "Der Kassenabschluss stimmt nicht mit seinen Bewegungen überein.";
inline constexpr const char* kOhneGrund = "Bitte einen Grund nennen. Er steht im Protokoll der Kasse.";
inline constexpr const char* kNichtAbgeschlossen = "Dieser Monat ist nicht abgeschlossen.";
inline constexpr const char* kNichtVorzeitig =
    "Nur ein Abschluss vor Monatsende lässt sich zurücknehmen. Eine Korrektur ist eine neue Bewegung im laufenden "
    "Monat.";
inline constexpr const char* kSpaeterAbgeschlossen = "Ein späterer Monat ist schon abgeschlossen und baut auf diesem auf.";
inline constexpr const char* kBetragNull = "Der Betrag muss größer als null sein.";
inline constexpr const char* kNurEinnahme = "Nur eine Bareinnahme kann eine Rechnung bezahlen.";
inline constexpr const char* kNurAusgangsrechnung = "Bar erhalten geht nur an einer Ausgangsrechnung.";

// The kinds of movement in their order: key and label.
struct Art {
  const char* kennung;
  const char* name;
  bool erhoeht;  // raises the balance
};
const std::vector<Art>& ARTEN();
// The label of a kind, or the key itself for an unknown one.
std::string art_name(const std::string& art);
bool ist_art(const std::string& art);
// +1 for a kind that raises the balance, -1 otherwise.
std::int64_t vorzeichen(const std::string& art);

// One line of the cash book with the running balance after it.
struct Zeile {
  std::string datum, art, text;
  std::int64_t betrag_cents = 0;
  std::int64_t bestand_cents = 0;
  std::optional<std::int64_t> document_id;  // receipt rows
  std::optional<std::int64_t> bewegung_id;  // hand rows
  std::string beleg;                        // receipt reference
  std::optional<std::int64_t> einnahme() const;
  std::optional<std::int64_t> ausgabe() const;
};

// A phase in which the balance ran below zero.
struct Unterdeckung {
  std::string seit, text;
  std::int64_t tiefster_cents = 0;
  std::string tiefster_am;
  std::optional<std::string> bis;
};

bool abgeschlossen(db::Connection& conn, const std::string& monat);
// Whether `heute` (default: the local date) is on or after the next month's first day.
bool monat_vorbei(const std::string& monat, const std::optional<std::string>& heute = std::nullopt);
// Closes an ended month; returns its end balance (the stored one when it was closed already).
std::int64_t abschliessen(db::Connection& conn, const std::string& monat,
                          const std::optional<std::string>& heute = std::nullopt);
bool vorzeitig(db::Connection& conn, const std::string& monat);
bool oeffnen_moeglich(db::Connection& conn, const std::string& monat);
void wieder_oeffnen(db::Connection& conn, const std::string& monat, const std::string& grund);
// The month's reopening log, oldest first: abgeschlossen_am, bestand_cents, aufgehoben_am, grund.
util::Json aufhebungen(db::Connection& conn, const std::string& monat);

// An amount of money typed by a person ("12,50", "0,125"), in whole cents:
// a half cent goes away from zero, as everywhere money is rounded to cents
// here (a hand movement and the cash payment of an invoice alike). None when
// it cannot be read or does not fit.
std::optional<std::int64_t> eingabe_cents(std::string_view text);

// Adds a hand movement; `datum` is an ISO date (else std::invalid_argument). Returns its local id.
std::int64_t eintragen(db::Connection& conn, const std::string& datum, const std::string& art, std::int64_t betrag_cents,
                       const std::string& text = "", std::optional<std::int64_t> document_id = std::nullopt);
// Cash received for an outgoing invoice; returns the movement id.
std::int64_t bar_erhalten(db::Connection& conn, std::int64_t document_id, const std::string& datum,
                          std::int64_t betrag_cents);
// Deletes a hand movement of an open month; an unknown id does nothing.
void loeschen(db::Connection& conn, std::int64_t bewegung_id);

// Cash receipts that reached a closed month after its closing (balance 0).
std::vector<Zeile> nachzuegler(db::Connection& conn);
std::int64_t anfangsbestand(db::Connection& conn, const std::string& monat);
std::vector<Zeile> kassenbuch(db::Connection& conn, const std::string& monat);
std::int64_t endbestand(db::Connection& conn, const std::string& monat);
std::optional<Unterdeckung> unterdeckung(db::Connection& conn, const std::string& monat);

// The global lines dated in [von, bis) ("" = from the beginning) in book
// order, device-independent (typ, schluessel, datum, art, text, betrag_cents, beleg).
util::Json globale_zeilen(db::Connection& conn, const std::string& von, const std::string& bis);
// The `basis` of a month's closing state as this device sees it (null without an earlier closing).
util::Json basis(db::Connection& conn, const std::string& monat);
// Takes the database write lock as every writer of the book does first.
void schreibsperre(db::Connection& conn);
// Whether a movement dated in `monat` is locked by a closing of it or of a later month.
bool gesperrt(db::Connection& conn, const std::string& monat);

// First day of the month and first day of the next ("YYYY-MM-01"); a month
// whose parts are no numbers or whose month is outside 1..12 throws
// std::invalid_argument.
std::pair<std::string, std::string> monatsgrenzen(const std::string& monat);

// The movement as it travels between devices: global_id, datum, art, text,
// betrag_cents, angelegt, altbestand and, where linked, beleg (the SHA-256);
// nullopt for an unknown id.
std::optional<util::Json> bewegung(db::Connection& conn, std::int64_t id);

// The month's closing balance in cents over every line since the beginning,
// without using stored closing balances; late receipts of closed months do
// not count. 0 when there is nothing.
std::int64_t endbestand_voll(db::Connection& conn, const std::string& monat);

// The full state of a closed month, fields in the order they are stored:
// monat, bestand_cents, abgeschlossen_am, anfang_cents, basis, grundlage,
// zeilen, bewegungen, geloescht. nullopt when the month is not closed.
std::optional<util::Json> abschluss_zustand(db::Connection& conn, const std::string& monat);

// Whether a closing state adds up: its balance is its opening balance plus
// the signed amounts of its lines.
bool abschluss_plausibel(const util::Json& zustand);

// The text form of a state in which it is stored (non-ASCII kept, field order
// kept) and the canonical form its digest is taken of (keys sorted).
std::string als_text(const util::Json& zustand);
std::string kanonisch(const util::Json& zustand);

}  // namespace fendrel::kasse
