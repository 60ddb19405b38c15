/*
 * Supplies the schema migration with the domain functions its steps need, so the database layer
 * calls them through one bundle of callbacks. The bundle is built once and shared; small adapters
 * translate between stored amounts and the types the tax, discount and cash rules work on. A full
 * migration first gives the registered hook a chance to act on an existing older database, then
 * runs the steps. The hook therefore has to be set before the first call of migrate.
 */
#include "fendrel/run/migrationsdienste.hpp"

#include <optional>
#include <string>

#include "fendrel/federation/finanzkonflikte.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/personen_verbund.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/finanzaufrufe.hpp"
#include "fendrel/finance/skonto_vereinbarung.hpp"
#include "fendrel/finance/zahlungsart.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/values/gesamtbetrag.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/finance/skonto.hpp"
#include "fendrel/values/steuerregel.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::migrationsdienste {

namespace {

using db::Betraege;
using util::Decimal;

// A missing amount stays missing and does not become zero, so the rules can tell \"not read\" from
// 0.00; `text` keeps the same distinction on the way back.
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
  // Starting from the earlier record carries over whatever the rules do not handle, such as the
  // document type, even where als_extraktion had to read it as OTHER.
  Betraege b = vorher;
  b.net = text(e.net_amount);
  b.vat = text(e.vat_amount);
  b.gross = text(e.gross_amount);
  b.vat_rate = e.vat_rate;
  return b;
}

// The repository's back-fills commit what they change; inside a schema step
// that would stamp part of the step's work apart from its version. The lock
// turns their commit into nothing, so the step and its stamp stay one
// transaction and a failure rolls back both.
template <class F>
auto im_schritt(db::Connection& conn, F&& f) -> decltype(f()) {
  // The guard lives until `f` has returned and its result is formed, so commits in the whole
  // back-fill are covered.
  db::CommitSperre sperre(conn, [] { throw db::MigrationFehler("Rücknahme mitten in einem Migrationsschritt"); });
  return f();
}

// Global ids of contacts and invoices, the contacts' journal states and the
// register of issued invoices.
void rechnungskennungen(db::Connection& conn) {
  for (const auto& z : conn.query("SELECT id FROM kontakte ORDER BY id")) {
    auto id = z[0].as_int();
    auto felder = rechnungen::verbund::kontakt(conn, id);
    // The id derives from a hash of the contact's fields rather than from chance, so equal fields
    // give the same id wherever the step runs.
    auto gid = rechnungen::verbund::uuid5_hex("fendrel:kontakt:" + rechnungen::verbund::hashwert(felder));
    conn.execute("UPDATE kontakte SET global_id = ? WHERE id = ?", {gid, z[0]});
    // Follows the update so that the contact already has its global id when its state is written.
    rechnungen::verbund::kontakt_schreiben(conn, id, std::nullopt, false);
  }
  for (const auto& z : conn.query("SELECT * FROM rechnungen ORDER BY id")) {
    conn.execute("UPDATE rechnungen SET global_id = ? WHERE id = ?", {rechnungen::verbund::altkennung(z), z["id"]});
  }
  // Runs last, when the invoices have their global ids. Invoices of another kind or status got an
  // id above but no register entry.
  for (const auto& z : conn.query(
           "SELECT id FROM rechnungen WHERE art IN ('rechnung','storno') AND status IN ('gestellt','storniert') "
           "ORDER BY id")) {
    rechnungen::verbund::register_schreiben(conn, z[0].as_int());
  }
}

db::Schrittdienste zusammenstellen() {
  db::Schrittdienste d;
  d.platzhalter_saeubern = [](db::Connection& conn) {
    return im_schritt(conn, [&] {
      return db::platzhalter_saeubern(conn,
                                      [](const std::string& s) { return normalize::ist_platzhalter(std::string_view(s)); });
    });
  };
  d.marker_nachtragen = [](db::Connection& conn) {
    return im_schritt(conn, [&] {
      return db::marker_nachtragen(conn, [](const std::string& t) { return belegname::marker_im_text(t); });
    });
  };
  d.zahlungsart_nachtragen = [](db::Connection& conn) {
    im_schritt(conn, [&] {
      db::zahlungsart_nachtragen(conn, [](const std::string& text, const std::string& typ,
                                          const std::optional<std::string>& iban) {
        // An empty text is passed on as absent, so the recognition does not treat it as a text
        // that was read.
        return zahlungsart::erkenne(text.empty() ? std::nullopt : std::optional<std::string>(text), typ,
                                                   iban);
      });
    });
  };
  d.skonto_nachtragen = [](db::Connection& conn) { return skonto::nachtragen(conn); };
  d.skonto_erkenne = [](const std::string& text) -> std::optional<db::SkontoLesung> {
    auto b = skonto::erkenne(text);
    if (!b) return std::nullopt;
    return db::SkontoLesung{b->satz.to_string(), b->frist_tage, b->frist_datum, b->zahlungsziel_tage};
  };
  d.endbestand_voll = [](db::Connection& conn, const std::string& monat) { return kasse::endbestand_voll(conn, monat); };
  d.abschluss_zustand = [](db::Connection& conn, const std::string& monat) {
    auto z = kasse::abschluss_zustand(conn, monat);
    // A month without a state becomes the JSON text \"null\", which util::loads can parse again in
    // abschluss_plausibel.
    return z ? kasse::als_text(*z) : std::string("null");
  };
  d.abschluss_plausibel = [](const std::string& zustand) {
    try {
      return kasse::abschluss_plausibel(util::loads(zustand));
    } catch (const std::exception&) {
      // A stored state that cannot be parsed or evaluated counts as implausible and does not abort
      // the migration.
      return false;
    }
  };
  d.steuerregel = [](const Betraege& b, const std::string& ocr) -> std::optional<db::Steuerergebnis> {
    auto [neu, grund] = steuerregel::anwenden(als_extraktion(b), ocr);
    // The reason doubles as the sign of a change: without one the rule did not apply, and the
    // empty result leaves the stored amounts alone.
    if (!grund) return std::nullopt;
    return db::Steuerergebnis{*grund, als_betraege(neu, b)};
  };
  d.gesamtbetrag_korrigieren = [](const Betraege& b, const std::string& ocr) -> std::optional<Betraege> {
    auto [neu, geaendert] = gesamtbetrag::korrigieren(als_extraktion(b), ocr);
    if (!geaendert) return std::nullopt;
    return als_betraege(neu, b);
  };
  d.kasse_bewegung = [](db::Connection& conn, std::int64_t id) { return kasse::bewegung(conn, id); };
  d.rechnungskennungen = rechnungskennungen;
  d.finanzverbund = finanzverbund::migration;
  d.personen_verbund = personen_verbund::migration;
  d.finanzrelationen = finanzrelationen::migration;
  d.nummernkonflikte = rechnungen::nummernkonflikte::migration;
  d.finanzkonflikte = finanzkonflikte::migration;
  return d;
}

}  // namespace

// The bundle is a function-local static, built on the first call and valid until the process ends,
// so the returned reference may be kept. The frame installation below runs at each call.
const db::Schrittdienste& dienste() {
  static const db::Schrittdienste d = zusammenstellen();
  // Whoever migrates a write connection with the full program's steps also
  // writes finance facts: every finance action then records its frame.
  finanzrelationen::rahmen_installieren();
  return d;
}

namespace {
// Created on first use, so setting the hook does not depend on the order in which static objects
// are initialised.
VorUpgrade& vor_upgrade() {
  static VorUpgrade v;
  return v;
}
}  // namespace

void vor_upgrade_setzen(VorUpgrade vorher) { vor_upgrade() = std::move(vorher); }

void migrate(db::Connection& conn) {
  if (const auto& vorher = vor_upgrade()) {
    const int von = static_cast<int>(conn.scalar("PRAGMA user_version").as_int());
    // SQLite reports user_version 0 for a new database, which has nothing to preserve, and a
    // current one needs no upgrade. With schema version 9, a database at 7 calls the hook with 7
    // and 9, while 0 and 9 skip it. An exception from the hook leaves before a step has run.
    if (von > 0 && von < db::schema_version()) vorher(conn, von, db::schema_version());
  }
  db::migrate(conn, dienste());
}

// Migrates up to the given version and does not call the hook.
void migrate(db::Connection& conn, int bis) { db::migrate(conn, dienste(), bis); }

}  // namespace fendrel::migrationsdienste
