#pragma once
// The income-surplus statement (EÜR) of one calendar year as a working
// overview beside the tax portal: income per document type and expenses per
// EÜR item, counted by payment date from the one payment set, and beside the
// sums, never inside them, what would otherwise distort them silently: money
// without a counting document, payments for fixed assets, private documents
// and outlays, and documents without payment.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/euer_geschaeft.hpp"

namespace fendrel::euer {

struct Posten {
  std::string schluessel, name;
  std::int64_t cents = 0, anzahl = 0, ust_cents = 0;
};

struct Bericht {
  std::string von, bis;
  std::vector<Posten> einnahmen, ausgaben, ohne_beleg, privat_und_auslagen;
  std::optional<Posten> anlagen_zahlungen;
  std::int64_t offene_belege = 0, offene_cents = 0;
  // VAT payments of the first ten days of the next January counted in this year
  std::int64_t finanzamt_vorjahr = 0;
  // Income and expenses per month of payment ("YYYY-MM"), from the same
  // items as the lines; depreciation has no month and stands in no month.
  struct Monat {
    std::string monat;
    std::int64_t ein = 0, aus = 0;
  };
  std::vector<Monat> monate;
  bool auslagen_als_ausgabe = false;

  std::int64_t einnahmen_cents() const;
  std::int64_t ausgaben_cents() const;
  std::int64_t ueberschuss_cents() const { return einnahmen_cents() - ausgaben_cents(); }
  std::int64_t ust_einnahmen_cents() const;
  std::int64_t ust_ausgaben_cents() const;
  bool leer() const;
  // The line of a block by key, or nothing.
  const Posten* zeile(const std::string& schluessel) const;
};

// The overview of a year. A data set without bank tables gives a valid
// overview with only cash-book lines and depreciation. With `wahl` only the
// chosen business counts, under its own tax status; `fremd`, when given, is
// geschaeft::fremde of that choice, read already by the caller.
Bericht bericht(db::Connection& conn, int jahr, const config::Settings* settings = nullptr,
                const geschaeft::Auswahl* wahl = nullptr, const geschaeft::Fremde* fremd = nullptr);

// One item a line of the overview adds up: a document's payments of the
// year, a booking (or its rest beside its shares), a cash-book movement or an
// asset's depreciation; `document_id` is the document an item concerns, if any.
struct Einzelposten {
  enum class Art { beleg, buchung, kasse, anlage };
  std::string schluessel;
  Art art = Art::beleg;
  std::int64_t id = 0;
  std::optional<std::int64_t> document_id;
  std::int64_t cents = 0, ust_cents = 0;
  std::string monat;  // of the payment, "" for depreciation
};
// The line `schluessel` of the year (none when the year has no such line)
// with the items behind it, from the same rows the overview adds up, so that
// the items' sums are the line's figures.
struct Dahinter {
  std::optional<Posten> zeile;
  std::vector<Einzelposten> posten;
};
Dahinter dahinter(db::Connection& conn, int jahr, const std::string& schluessel,
                  const config::Settings* settings = nullptr, const geschaeft::Auswahl* wahl = nullptr);

// The caveat sentences that travel with the figures; `modus` is "ust" or
// "kleinunternehmer".
std::vector<std::string> hinweise(const Bericht& b, const std::string& modus = "ust");
// The sentence that flags sender profiles with different tax statuses (one
// person has one tax status for all its businesses), or "".
std::string profile_widerspruch(const config::Settings& settings);
// How the overview is used beside the tax portal: three sentences.
std::vector<std::string> elster_hinweis();

// The cents that flowed onto a document through the bank (its payment
// shares and whole bank lines), without sign; 0 without the bank tables.
std::int64_t gezahlt_cents(db::Connection& conn, std::int64_t document_id);

}  // namespace fendrel::euer
