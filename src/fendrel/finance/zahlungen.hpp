#pragma once
// Payments of invoices: what every outgoing invoice (a claim) and incoming
// invoice (a liability) demands, what was paid and what is still open. The
// answer is computed on every read from the stored payment facts (payment
// shares, 1:1 links of whole bookings, cash income, confirmed private
// expenses, a payment date typed by hand) and never stored. On top of it:
// candidates for a booking with points and reasons, the one assignment and
// the one release, return debits, the matching after an import, late-payment
// interest over the base-rate table, dunning levels and payment events.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::zahlungen {

using util::Decimal;
using Datum = models::Date;

// A refused payment action; the one sentence is shown to people.
class PostenFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

inline constexpr std::string_view AUS = "aus";
inline constexpr std::string_view EIN = "ein";
inline constexpr std::string_view STICHTAG = "stichtag";
inline constexpr std::string_view FRIST = "frist";
inline constexpr std::string_view VON_HAND = "hand";
inline constexpr std::string_view GEWECKT = "wach";
inline constexpr double SCHWELLE = 0.85;

// Event kinds.
inline constexpr std::string_view EINGANG_VOLL = "eingang_voll";
inline constexpr std::string_view EINGANG_TEIL = "eingang_teil";
inline constexpr std::string_view UEBERZAHLUNG = "ueberzahlung";
inline constexpr std::string_view ZAHLUNG_AUSGANG = "zahlung_ausgang";
inline constexpr std::string_view RUECKLASTSCHRIFT = "ruecklastschrift";
inline constexpr std::string_view ERINNERUNG = "erinnerung";
inline constexpr std::string_view GELOEST = "geloest";

// ---- the open item --------------------------------------------------------------

struct Anteil {
  std::int64_t id = 0;          // share row; 0 for a whole booking or a cash entry
  std::int64_t buchung_id = 0;  // 0 for a cash entry
  Decimal betrag;               // signed: negative for a reversal
  std::string zuordnung;        // "auto" or "hand"
  std::string grund;
  std::string datum;
  std::string konto;
  std::optional<std::string> gegenpartei;
  bool voll = false;
  std::optional<std::int64_t> kasse;
  util::Json als_json() const;
};

struct Posten {
  std::int64_t document_id = 0;
  std::string richtung;  // "aus" or "ein"
  std::string partei;
  std::optional<std::string> nummer;
  std::optional<Datum> datum;
  Datum faellig{};
  bool faellig_aus_rechnung = false;
  Decimal brutto, skonto, mahnkosten, zinsen, gezahlt;
  // What issued corrections and cancellations took off the invoice's own
  // amount; `brutto` is the amount after them.
  Decimal gutgeschrieben;
  std::vector<Anteil> anteile;
  std::string tilgung = "gesetzlich";
  bool privatkunde = false;
  int mahnstufe = 0;
  std::optional<Datum> erinnert_am;
  Datum heute{};
  std::string land = "DE";
  std::optional<Decimal> verzugszinsen = Decimal(0);  // none: not computable
  std::optional<Datum> basiszins_ab;
  std::optional<Decimal> basiszins_satz;
  std::optional<Datum> basiszins_von;
  std::optional<Datum> verjaehrt_am;
  std::string hinweis;
  std::optional<Datum> ruhend_seit;
  std::string ruhend_grund;
  std::string waehrung = "EUR";
  Decimal offen_bank;

  Decimal forderung() const;
  Decimal offen() const;
  Decimal ueberzahlt() const;
  std::int64_t tage() const;
  std::string zustand() const;
  bool ruht() const { return zustand() == "ruhend"; }
  std::map<std::string, Decimal> aufteilung() const;
  Decimal hauptforderung_offen() const;
  // The record for pages and answers: amounts in cents, dates ISO.
  util::Json als_json() const;
};

Datum heute();
// The party and the invoice number, or the party alone.
std::string wer(const Posten& p);

std::optional<Posten> posten(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                             std::optional<Datum> heute = std::nullopt);
struct Auswahl {
  std::optional<Datum> heute;
  std::optional<std::string> richtung;
  bool mit_ruhenden = false;
  std::optional<std::string> ab;  // capture limit (ISO date)
  // Only the documents meeting this condition (a question's hits), over the
  // active document `d` and its extraction `e`; the condition is built from
  // fixed pieces with its values bound. None: every invoice.
  struct Bedingung {
    std::string sql;
    std::vector<db::Wert> params;
  };
  std::optional<Bedingung> nur;
  // Only these documents (a question's hits, known by id): cheaper than a
  // condition evaluated over every invoice again. Both may be given.
  std::optional<std::vector<std::int64_t>> nur_ids;
  // Late-payment interest computed for each item; an answer that shows only
  // what is owed and paid leaves it out (the amounts open do not depend on it).
  bool zinsen = true;
};
std::vector<Posten> offene_posten(db::Connection& conn, const config::Settings& settings, const Auswahl& a = {});
// The invoice's fields as stored, read with its open item: an answer that
// shows each open invoice beside its item needs no second read of them.
struct Belegangaben {
  std::string datei, typ, faellig, lieferant, kunde;
  std::optional<std::string> datum;
};
// Each item of offene_posten(), in the same order, handed to `je` with its
// invoice's fields (which it may take): an answer that keeps a few values of
// each neither copies nor moves the items.
void offene_belege(db::Connection& conn, const config::Settings& settings, const Auswahl& a,
                   const std::function<void(const Posten&, Belegangaben&)>& je);
Decimal gezahlt(db::Connection& conn, std::int64_t document_id);

// The payment facts of many documents read together, one pass over each
// table instead of a dozen reads per document: for a page that shows the
// open item of every invoice. Its answers are those of posten() and
// gezahlt() at the data state it was read at.
class Postenvorrat {
 public:
  Postenvorrat(db::Connection& conn, const std::vector<std::int64_t>& document_ids);
  // The extraction rows already read, with the columns and in the order of
  // the open item's own read (the document id last).
  // `mit_buchung`, when given, holds (sorted) those among them that have any
  // booking linked whole; the bookings of the others are not looked for.
  Postenvorrat(db::Connection& conn, std::vector<db::Zeile> extraktionen,
               const std::vector<std::int64_t>* mit_buchung = nullptr);
  ~Postenvorrat();
  Postenvorrat(const Postenvorrat&) = delete;
  Postenvorrat& operator=(const Postenvorrat&) = delete;
  std::optional<Posten> posten(const config::Settings& settings, std::int64_t document_id,
                               std::optional<Datum> heute = std::nullopt, bool zinsen = true) const;
  Decimal gezahlt(std::int64_t document_id) const;
  std::vector<Anteil> anteile(std::int64_t document_id) const;
  // Every value read for the document, in a fixed order: equal values give
  // equal answers of posten() and gezahlt() for the same settings, day and
  // base-rate table, so a page can keep what it wrote from them.
  std::vector<db::Wert> eingaben(std::int64_t document_id) const;
  // The base-rate table as read (valid from, rate), which every item's interest draws on.
  const std::vector<std::pair<std::string, std::string>>& basiszins() const;

  struct Daten;

 private:
  std::unique_ptr<Daten> d_;
};

// Whether a document still owes anything: the one answer every deadline list,
// card, counter and figure of open invoices asks. An invoice whose open item
// is paid (or overpaid) owes nothing, whatever its workflow status says: a
// payment matched from a statement while the document still waited in review
// settles it as much as one assigned after the review. A correction or
// cancellation the user issued (a credit note) owes nothing either, nor does
// an invoice whose amount is zero or negative, nor one whose direction is
// still undecided but whose payments cover its amount. Of the given
// documents, those that owe nothing; documents of another kind (receipts,
// bank documents) are never among them.
std::set<std::int64_t> beglichen(db::Connection& conn, const config::Settings& settings,
                                 const std::vector<std::int64_t>& document_ids);
// The same answer for one open item.
bool beglichen(const Posten& p);

std::vector<Anteil> anteile(db::Connection& conn, std::int64_t document_id);

// The claim settings a person made; defaults without a row.
util::Json forderung(db::Connection& conn, std::int64_t document_id);
// Allowed fields only (notiz, tilgung, mahnstufe, gemahnt_am, erinnert_am,
// privatkunde, zinsen_cents, mahnkosten_cents); nothing when none remains.
void forderung_setzen(db::Connection& conn, std::int64_t document_id, const util::Json& felder);
Decimal buchungsbetrag(db::Connection& conn, std::int64_t buchung_id);
void ruhen_lassen(db::Connection& conn, std::int64_t document_id, std::string_view grund = VON_HAND);
void wecken(db::Connection& conn, std::int64_t document_id, bool von_hand = true);
// Where a payment goes: keys "kosten", "zinsen", "haupt".
std::map<std::string, Decimal> tilgen(const Decimal& zahlung, const Decimal& kosten, const Decimal& zinsen,
                                      std::string_view tilgung = "gesetzlich");
// "1.234,50 €"; other currencies by their code.
std::string geldtext(const std::optional<Decimal>& betrag, std::string_view waehrung = "EUR");
// 05.03.2026; empty for none.
std::string datumtext(const std::optional<Datum>& d);

// ---- base rate, interest, dunning, events ------------------------------------------------

std::vector<db::Zeile> basiszins_liste(db::Connection& conn);
void basiszins_setzen(db::Connection& conn, const Datum& tag, const Decimal& satz);
void basiszins_entfernen(db::Connection& conn, const Datum& tag);
// The table read once, (valid from, rate) as stored, in date order: for
// reading the rates of many days without a query each.
using Basiszinstafel = std::vector<std::pair<std::string, std::string>>;
Basiszinstafel basiszins_tafel(db::Connection& conn);
std::optional<std::pair<Datum, Decimal>> basiszins_satz_am(const Basiszinstafel& tafel, const Datum& tag);
std::optional<std::pair<Datum, Decimal>> basiszins_satz_am(db::Connection& conn, const Datum& tag);
std::optional<Decimal> basiszins_am(db::Connection& conn, const Datum& tag);
Datum halbjahr_beginn(const Datum& tag);
std::string satztext(const Decimal& satz);
struct BasiszinsLage {
  std::optional<Datum> juengster_ab, deckt_ab;
  bool veraltet = false;
  std::string hinweis(bool mit_weg = true) const;
  util::Json als_dict(bool mit_weg = true) const;
};
BasiszinsLage basiszins_lage(db::Connection& conn, std::optional<Datum> stichtag = std::nullopt);
// Interest from the first to the last day (both inclusive); none: not computable.
std::optional<Decimal> verzugszinsen(db::Connection& conn, const config::Settings& settings, const Decimal& betrag,
                                     const Datum& erster, const Datum& letzter, bool privatkunde = false);
std::optional<Decimal> verzugszinsen(const Basiszinstafel& tafel, const config::Settings& settings,
                                     const Decimal& betrag, const Datum& erster, const Datum& letzter,
                                     bool privatkunde = false);
int stufe(std::int64_t tage_ueber, const config::Settings& settings);
int wirtschaftsjahr(const Datum& buchung, const std::optional<Datum>& faellig, bool regelmaessig = false);

struct Ereignis {
  std::string art, schluessel, text;
  std::optional<std::int64_t> document_id, buchung_id;
  std::optional<Decimal> betrag;
};
// True when the event was new (the key decides).
bool ereignis(db::Connection& conn, const Ereignis& e);
std::vector<util::Json> ereignisse(db::Connection& conn, bool nur_neue = true, int limit = 50,
                                   std::optional<std::int64_t> document_id = std::nullopt,
                                   const std::optional<std::string>& ab = std::nullopt);
int gesehen(db::Connection& conn, std::optional<std::int64_t> ereignis_id = std::nullopt);
int zaehler(db::Connection& conn, const std::optional<std::string>& ab = std::nullopt);
std::string art_text(std::string_view art);
std::string zinstext(const Posten& p);
// (subject, body) of a payment reminder; PostenFehler for anything but an outgoing invoice.
std::pair<std::string, std::string> erinnerung_text(db::Connection& conn, const config::Settings& settings,
                                                    std::int64_t document_id);

// The reminder as an unsent draft (.md, .txt, .eml with the document attached)
// under output/emails; records the reminder day, raises the level to at least
// 1 and writes one event per document and day. {betreff, text, dateien, entwurf}.
util::Json erinnerung_entwurf(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);

// ---- candidates --------------------------------------------------------------------------

struct Kandidat {
  std::int64_t document_id = 0;
  double punkte = 0;
  std::string grund;
  std::string art;  // "voll", "teil", "ueber"
  Decimal betrag;
  std::optional<std::string> nummer;
  std::string partei;
  Decimal offen;
};

Decimal toleranz(const config::Settings& settings, const Decimal& betrag);

// The open items loaded once for a whole import.
class Bestand {
 public:
  Bestand(db::Connection& conn, const config::Settings& settings);
  std::vector<const Posten*> offene(std::string_view richtung) const;
  const std::set<std::string>& ibans(std::int64_t document_id);
  const std::set<std::string>& ibans(const Posten& p);
  void aktualisieren(std::int64_t document_id);

 private:
  db::Connection& conn_;
  const config::Settings& settings_;
  std::vector<Posten> posten_;
  std::map<std::int64_t, std::set<std::string>> ibans_;
  // (direction, party) -> counterparty IBANs of every booking paying a document of that party
  std::optional<std::map<std::pair<std::string, std::string>, std::set<std::string>>> partei_ibans_;
};

std::set<std::string> bekannte_ibans(db::Connection& conn, std::int64_t document_id);
std::vector<Kandidat> kandidaten(db::Connection& conn, const config::Settings& settings, std::int64_t buchung_id,
                                 Bestand* bestand = nullptr);
std::vector<Kandidat> sammelzahlung(db::Connection& conn, const config::Settings& settings, std::int64_t buchung_id,
                                    Bestand* bestand = nullptr);
std::vector<util::Json> kandidaten_fuer_beleg(db::Connection& conn, const config::Settings& settings,
                                              std::int64_t document_id, int limit = 5);
std::vector<std::string> entscheidungen(const Decimal& offen, const Decimal& frei);
Decimal buchungsrest(db::Connection& conn, std::int64_t buchung_id, std::int64_t document_id);

// ---- the finance action and what a payment change sets off above ----------------------

// The documents and bookings a write changes.
struct Objekte {
  std::vector<std::int64_t> belege, buchungen;
  // the settings when known (files beside the documents are kept for a rollback)
  const config::Settings* settings = nullptr;
  // the program's own matching of bank lines
  bool automatisch = false;
};

// Runs `arbeit` as one finance action over the named objects once the shared
// finance state exists and every object does; otherwise, and inside an open
// finance action, as one immediate transaction (joining an open one).
void vorgang(db::Connection& conn, const Objekte& o, const std::function<void(db::Connection&)>& arbeit);
// Inside a finance action (its commits are suspended).
bool im_vorgang(db::Connection& conn);

// What a payment change sets off in the modules above finance. Their owners
// compose the real ones (`zahlungsfolgen::standard()`), which every caller
// outside tests passes; an empty member is left out.
struct Folgen {
  // Sets the workflow status (with the payment day for PAID); throws on refusal.
  std::function<void(db::Connection&, const config::Settings&, std::int64_t, models::WorkflowStatus,
                     const std::optional<std::string>&)>
      status_setzen;
  // Decides the review reasons again after new bank evidence.
  std::function<void(db::Connection&, const config::Settings&, std::int64_t)> pruefgruende;
  // What follows a changed document (decide again, revalidate, file, match).
  std::function<void(db::Connection&, const config::Settings&, std::int64_t)> nachwirkungen;
  // Settles an open direction through new bank evidence; the new type or none.
  std::function<std::optional<std::string>(db::Connection&, const config::Settings&, std::int64_t)>
      richtung_klaeren;
  // Takes back direction corrections of the document made by matching.
  std::function<void(db::Connection&, const config::Settings&, std::int64_t)> richtung_zuruecknehmen;
};

// ---- assignment and release ------------------------------------------------------------

struct Zuordnen {
  std::string wie = "hand";
  std::string grund;
  bool melden = true;
  bool skonto = true;
};
std::optional<Posten> zuordnen(db::Connection& conn, const config::Settings& settings, const Folgen& folgen,
                               std::int64_t buchung_id, std::int64_t document_id, const Decimal& betrag,
                               const Zuordnen& z = {});
std::optional<Posten> loesen(db::Connection& conn, const config::Settings& settings, const Folgen& folgen,
                             std::int64_t buchung_id, std::int64_t document_id, bool melden = true);
// (booking row hash, document id) pairs that automatic matching must leave alone.
using Paare = std::set<std::pair<std::string, std::int64_t>>;
struct ImportZahlen {
  std::int64_t zugeordnet = 0, sammel = 0, ruecklastschrift = 0, offen = 0;
  util::Json als_json() const;
};
ImportZahlen nach_import(db::Connection& conn, const config::Settings& settings, const Folgen& folgen,
                         const std::vector<std::int64_t>& buchung_ids, const std::optional<Paare>& aufgehoben = {});
// The workflow status follows the payment state (through folgen.status_setzen).
std::optional<Posten> bezahltstatus_angleichen(db::Connection& conn, const config::Settings& settings,
                                               const Folgen& folgen, std::int64_t document_id,
                                               std::optional<Posten> p = std::nullopt,
                                               const std::optional<std::string>& am = std::nullopt);
std::vector<std::int64_t> unzugeordnete(db::Connection& conn, int tage = 400);

// ---- bank evidence for the direction of an invoice -------------------------------------

struct Rechnungsangaben {
  std::optional<std::string> nummer;
  Decimal brutto;
  std::string waehrung = "EUR";
  std::optional<std::string> iban;
  std::optional<std::string> datum;  // ISO
  std::vector<std::string> parteien;  // the other-side names
  std::optional<std::int64_t> document_id;
};
// Bookings that fit the invoice whatever its direction, as direction evidence
// objects {quelle, signal, rolle, staerke, fundstelle, verweis}. Strong only
// with two independent features and no limit; strong pieces pointing both
// ways all become hints. A transfer between own accounts is no evidence.
std::vector<util::Json> richtungsbelege(db::Connection& conn, const config::Settings& settings,
                                        const Rechnungsangaben& r);

// Day helpers shared by the payment modules.
std::optional<Datum> iso_tag(const std::optional<std::string>& text);
std::string iso(const Datum& d);
Datum plus_tage(const Datum& d, std::int64_t n);
std::int64_t tage_zwischen(const Datum& von, const Datum& bis);

}  // namespace fendrel::zahlungen
