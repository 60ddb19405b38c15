/*
 * Plugs the program's rules into the service table that the database migrations call. The
 * migration side works with amounts as optional text, the rules with models::Extraction and
 * Decimal, so two helpers convert in each direction around every rule call. A rule that changes
 * nothing is reported as nullopt.
 */
#include "fendrel/migrationsdienste.hpp"

#include <optional>
#include <string>

#include "fendrel/belegname.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/gesamtbetrag.hpp"
#include "fendrel/models.hpp"
#include "fendrel/normalize.hpp"
#include "fendrel/steuerregel.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::migrationsdienste {

namespace {

using db::Betraege;
using util::Decimal;

// A missing amount stays missing and does not become zero, so the rules can tell the two apart.
std::optional<Decimal> betrag(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Decimal::from_string(*text);  // stored cents always give valid text
}

std::optional<std::string> text(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->to_string();
}

// Stored extractions carry a type the program wrote itself; an unknown one
// (a user type deleted since) is read as OTHER so that the rules still run.
models::Extraction als_extraktion(const Betraege& b) {
  models::Extraction e;
  try {
    e.document_type = models::typkennung(b.document_type);
  } catch (const models::ModelError&) {
    e.document_type = models::DocumentType::OTHER;
  }
  e.net_amount = betrag(b.net);
  e.vat_amount = betrag(b.vat);
  e.gross_amount = betrag(b.gross);
  e.vat_rate = b.vat_rate;
  return e;
}

Betraege als_betraege(const models::Extraction& e, const Betraege& vorher) {
  // Starts from the earlier record so that whatever an Extraction does not carry back survives;
  // only the three amounts and the rate are replaced.
  Betraege b = vorher;
  b.net = text(e.net_amount);
  b.vat = text(e.vat_amount);
  b.gross = text(e.gross_amount);
  b.vat_rate = e.vat_rate;
  return b;
}

}  // namespace

void einrichten() {
  // Bound by reference, so the assignments fill the table itself. Calling this again just sets the
  // same four entries anew.
  auto& d = db::schrittdienste();
  d.platzhalter_saeubern = [](db::Connection& conn) {
    return db::platzhalter_saeubern(conn, [](const std::string& s) { return normalize::ist_platzhalter(std::string_view(s)); });
  };
  d.marker_nachtragen = [](db::Connection& conn) {
    return db::marker_nachtragen(conn, [](const std::string& t) { return belegname::marker_im_text(t); });
  };
  d.steuerregel = [](const Betraege& b, const std::string& ocr) -> std::optional<db::Steuerergebnis> {
    auto [neu, grund] = steuerregel::anwenden(als_extraktion(b), ocr);
    // Without a reason no rule applied, and the converted amounts are dropped instead of being
    // handed back as a change.
    if (!grund) return std::nullopt;
    return db::Steuerergebnis{*grund, als_betraege(neu, b)};
  };
  d.gesamtbetrag_korrigieren = [](const Betraege& b, const std::string& ocr) -> std::optional<Betraege> {
    auto [neu, geaendert] = gesamtbetrag::korrigieren(als_extraktion(b), ocr);
    if (!geaendert) return std::nullopt;
    return als_betraege(neu, b);
  };
}

}  // namespace fendrel::migrationsdienste
