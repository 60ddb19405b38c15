#pragma once
// The one document of invoicing: invoice, cancellation or correction, offer
// and dunning letter. A `Rechnung` checks itself when it is built, so an
// invalid combination never exists, and it computes every amount: nothing
// else in the program rounds an invoice figure. Money, quantities, prices and
// rates are exact decimals kept with their scale; each amount is rounded to
// cents (ties away from zero) at exactly one step.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::rechnungen {

using config::Datum;
using util::Decimal;

// A refusal of the model; the message is the user's sentence (translated).
class Ungueltig : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

enum class Steuerstatus { regel, kleinunternehmer, privat };
enum class Art { rechnung, storno, angebot, mahnung };
enum class Steuerfall { inland, reverse_charge, ig_lieferung, nicht_steuerbar };
enum class Rechnungsart { normal, abschlag, schluss };
enum class Korrektur { voll, teil, gutschrift };

// The stored words of each kind, and back; an unknown word is refused with
// the kind's sentence where the model has one.
std::string_view text_von(Steuerstatus v);
std::string_view text_von(Art v);
std::string_view text_von(Steuerfall v);
std::string_view text_von(Rechnungsart v);
std::string_view text_von(Korrektur v);
std::optional<Steuerstatus> steuerstatus_aus(std::string_view t);
std::optional<Art> art_aus(std::string_view t);
Steuerfall steuerfall_aus(std::string_view t);      // Ungueltig
Rechnungsart rechnungsart_aus(std::string_view t);  // Ungueltig
Korrektur korrektur_aus(std::string_view t);        // Ungueltig
// A quantity, price, rate or discount as a person types it: German ("1.200,50",
// "4,5") or plain ("1200.50", "1,200.50"), blanks ignored; absent when it is no number.
std::optional<Decimal> eingabe_zahl(std::string_view eingabe);
// The same; Ungueltig when it is no number.
Decimal zahl_aus(std::string_view t);

inline const Decimal CENT = Decimal::from_parts(1, 2);
inline constexpr int STELLEN = 4;
inline constexpr int KLEINBETRAG_GRENZE = 250;
inline constexpr int SATZ_HOECHSTENS = 30;
const std::vector<Decimal>& SAETZE_REGEL();  // 19, 7
const std::vector<std::string_view>& WAEHRUNGEN();
struct Einheit {
  std::string_view code, name;
};
// UN/ECE Rec. 20 codes with the German short name of the unit picker.
const std::vector<Einheit>& EINHEITEN();
// The two fixed notes the invoice page shows (German; translate where shown).
extern const std::string_view HINWEIS_19;
extern const std::string_view HINWEIS_PRIVAT;
// BT-118 category per tax case, BT-121 exemption code (empty for inland).
std::string_view kategorie_von(Steuerfall f);
std::string_view befreiungscode_von(Steuerfall f);

// Commercial rounding to cents, ties away from zero: the one rounding of amounts.
Decimal runden(const Decimal& betrag);
// Digits after the point once trailing zeros are stripped (1.50000 has one).
int stellen(const Decimal& wert);

// Issuer or recipient exactly as printed.
struct Partei {
  // `register_` is the commercial register number ("register" in the frozen state).
  std::string name, strasse, plz, ort, land = "DE", ust_id, steuernummer, register_, kleinunternehmer_id, email,
      telefon, ansprechpartner, rechtsform, registergericht, kontoinhaber, iban, bic, bank, webseite, logo, akzent,
      leitweg_id;
  void pruefen() const;
  friend bool operator==(const Partei&, const Partei&) = default;
};

// Identical decimals: the same number with the same scale (1.5 is not 1.50).
bool genau_gleich(const Decimal& a, const Decimal& b);
bool genau_gleich(const std::optional<Decimal>& a, const std::optional<Decimal>& b);

struct Position {
  std::string bezeichnung;
  Decimal menge, einzelpreis;
  std::string einheit = "C62";
  Decimal satz = 19;
  Decimal rabatt = 0;
  void pruefen() const;
  Decimal grundbetrag() const;    // runden(menge × einzelpreis)
  Decimal rabatt_betrag() const;  // runden(grundbetrag × rabatt / 100)
  Decimal netto() const;          // grundbetrag − rabatt_betrag
  friend bool operator==(const Position& a, const Position& b);
};

// Document-level allowance or charge, tied to the positions of one rate.
struct Nachlass {
  bool zuschlag = false;
  std::string grund;
  Decimal satz = 19;
  std::optional<Decimal> prozent, betrag;
  void pruefen() const;
  // Its amount given the position sum of its rate.
  Decimal wert(const Decimal& positionssumme) const;
  friend bool operator==(const Nachlass& a, const Nachlass& b);
};

struct Gruppe {
  Decimal satz, basis, steuer;
  friend bool operator==(const Gruppe& a, const Gruppe& b);
};

// An issued interim invoice as a final invoice deducts it.
struct Vorrechnung {
  std::string nummer;
  Datum datum;
  std::vector<Gruppe> gruppen;
  Decimal netto() const;
  Decimal steuer() const;
  Decimal brutto() const;
  friend bool operator==(const Vorrechnung& a, const Vorrechnung& b);
};

struct Steuergruppe {
  std::string kategorie;
  Decimal satz, basis, steuer;
};

struct Steuerfest {
  Decimal satz, steuer;
  friend bool operator==(const Steuerfest& a, const Steuerfest& b);
};

// The fields of a document, in their fixed order. Fill them, then build a
// `Rechnung`; `Rechnung::mit` changes some on a copy.
struct Felder {
  std::string nummer;
  Datum datum, leistungsdatum, faellig;
  Partei aussteller, empfaenger;
  Steuerstatus status = Steuerstatus::regel;
  std::vector<Position> positionen;
  std::string waehrung = "EUR";
  std::string storno_von_nummer;
  std::optional<Datum> storno_von_datum;
  Art art = Art::rechnung;
  std::optional<Datum> gueltig_bis;
  std::string bezug_nummer;
  std::optional<Datum> bezug_datum;
  std::optional<Decimal> offen, gezahlt, mahnkosten, zinsen;
  std::int64_t mahnstufe = 0;
  std::string text;
  std::string storno_grund;
  std::string sprache = "de";
  Steuerfall steuerfall = Steuerfall::inland;
  Rechnungsart rechnungsart = Rechnungsart::normal;
  std::vector<Vorrechnung> vorrechnungen;
  Korrektur korrektur = Korrektur::voll;
  std::vector<Nachlass> nachlaesse;
  std::optional<Decimal> skonto_prozent;
  std::optional<std::int64_t> skonto_tage;
  std::optional<Decimal> kurs;
  std::optional<Datum> kurs_datum;
  bool kleinbetrag = false;
  std::optional<Datum> leistung_von;
  std::vector<Steuerfest> steuer_fest;
  friend bool operator==(const Felder& a, const Felder& b);
};

// An allowance or charge (by its index in `nachlaesse`), its effective rate and amount.
struct Nachlasswert {
  std::size_t index;
  Decimal satz, betrag;
};

class Rechnung {
 public:
  // Runs every check in its fixed order; the first failing one throws Ungueltig.
  explicit Rechnung(Felder felder);

  const Felder& felder() const { return f_; }
  // A copy with some fields changed, checked again.
  Rechnung mit(const std::function<void(Felder&)>& aendern) const;

  bool ist_storno() const;
  bool ohne_steuer() const;
  std::string_view kategorie() const;
  std::string_view befreiungscode() const;
  // The printed tax note in the document language, or empty.
  std::string steuerhinweis() const;
  // Effective rate of a line, an allowance or a charge (0 without VAT).
  Decimal wirksamer_satz(const Decimal& satz) const;
  // Per effective rate, the sum of the line nets, rates in order of their first line.
  const std::vector<std::pair<Decimal, Decimal>>& positionssummen() const { return summen_; }
  const std::vector<Nachlasswert>& nachlass_werte() const { return werte_; }
  // Per rate (order of positionssummen) the basis after allowances and charges.
  const std::vector<std::pair<Decimal, Decimal>>& satzbasen() const { return basen_; }
  // One group per rate, highest rate first; tax computed once per group.
  const std::vector<Steuergruppe>& steuergruppen() const { return gruppen_; }
  const Decimal& netto() const { return netto_; }
  const Decimal& rabatte() const { return rabatte_; }
  const Decimal& zuschlaege() const { return zuschlaege_; }
  const Decimal& basis() const { return basis_; }
  const Decimal& steuer() const { return steuer_; }
  const Decimal& brutto() const { return brutto_; }
  const Decimal& vorab_netto() const { return vorab_netto_; }
  const Decimal& vorab_steuer() const { return vorab_steuer_; }
  const Decimal& vorab_brutto() const { return vorab_brutto_; }
  const Decimal& zahlbetrag() const { return zahlbetrag_; }
  // The amount in euro: itself for EUR or without a rate, else runden(amount / kurs).
  Decimal in_euro(const Decimal& betrag) const;
  // Each group's tax converted and rounded, then summed.
  Decimal steuer_eur() const;
  Decimal brutto_eur() const;
  std::string_view typcode() const;
  bool ist_xrechnung() const;
  std::optional<Datum> skonto_bis() const;
  std::optional<Decimal> skonto_betrag() const;

  friend bool operator==(const Rechnung& a, const Rechnung& b) { return a.f_ == b.f_; }

 private:
  void rechnen();
  void pruefen() const;

  Felder f_;
  std::vector<std::pair<Decimal, Decimal>> summen_, basen_;
  std::vector<Nachlasswert> werte_;
  std::vector<Steuergruppe> gruppen_;
  Decimal netto_, rabatte_, zuschlaege_, basis_, steuer_, brutto_, vorab_netto_, vorab_steuer_, vorab_brutto_,
      zahlbetrag_;
};

// The full cancellation of an issued invoice: a copy with its own number and
// date, due that day, referring to the invoice; nothing else re-evaluated.
Rechnung storno(const Rechnung& rechnung, std::string nummer, Datum datum);

// Calendar arithmetic the model needs (skonto deadline).
Datum plus_tage(const Datum& tag, std::int64_t tage);

}  // namespace fendrel::rechnungen
