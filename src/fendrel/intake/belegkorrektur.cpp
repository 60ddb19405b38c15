/*
 * Applies corrections made by a person to a document and brings everything that depends on them up
 * to date. Changes to values and direction run inside one finance action with a transaction: store
 * the corrections, decide the document again, mirror the payment state, commit, close the action.
 * Work that must follow the commit goes through nach_dem_commit. Confirming review reasons takes a
 * transaction of its own, works on the reasons that remain after a direction choice and is written
 * to the journal afterwards.
 */
#include "fendrel/intake/belegkorrektur.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::belegkorrektur {

using db::Connection;

namespace {

auto log() { return logging_setup::get_logger("belegkorrektur"); }

// The labels are only marked for translation here; beschriftung translates them at lookup, so the
// language in force at that moment applies.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> BESCHRIFTUNGEN = {{
    {"document_type", i18n::vormerken("Belegtyp")},
    {"document_date", i18n::vormerken("Belegdatum")},
    {"invoice_number", i18n::vormerken("Rechnungsnummer")},
    {"description", i18n::vormerken("Beschreibung")},
    {"supplier", i18n::vormerken("Lieferant")},
    {"customer", i18n::vormerken("Empfänger")},
    {"country", i18n::vormerken("Land")},
    {"net_amount", i18n::vormerken("Netto")},
    {"vat_amount", i18n::vormerken("USt")},
    {"gross_amount", i18n::vormerken("Brutto")},
    {"vat_rate", i18n::vormerken("USt-Satz")},
    {"currency", i18n::vormerken("Währung")},
    {"payment_due_date", i18n::vormerken("Fällig am")},
    {"payment_date", i18n::vormerken("Bezahlt am")},
    {"zahlungsart", i18n::vormerken("Zahlungsart")},
    {"iban", i18n::vormerken("IBAN")},
    {"tax_number", i18n::vormerken("Steuernummer")},
    {"company_registration_number", i18n::vormerken("Handelsregisternummer")},
}};

constexpr std::array<std::string_view, 3> BETRAEGE = {"net_amount", "vat_amount", "gross_amount"};

bool ist_richtungsgrund(const std::string& g) { return g.rfind("richtung_", 0) == 0; }

// Blank input means "no value", so emptying a field in a form clears it.
std::optional<std::string> als_wert(const std::string& text) {
  auto t = util::strip(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Canonical form for comparing; a value that does not canonicalise compares as typed.
std::optional<std::string> kanonisch(Connection& conn, const std::string& feld, const std::optional<std::string>& w) {
  try {
    return corrections::canonicalize(feld, w, &conn);
  } catch (const std::exception&) {
    return w;
  }
}

// Returns the new value in canonical form and puts the current one into jetzt, not yet canonical.
// jetzt stays empty when the row, the value or the field is missing.
std::optional<std::string> kanonisch_position(Connection& conn, std::int64_t id, std::int64_t position,
                                              const std::string& feld, const std::optional<std::string>& w,
                                              std::optional<std::string>* jetzt) {
  std::string spalte;
  for (const auto& [f, sp] : db::LINE_ITEM_FIELDS())
    if (f == feld) spalte = sp;
  if (spalte.empty()) return w;
  // The column name is joined into the statement because it cannot be a bound parameter. It comes
  // from the LINE_ITEM_FIELDS table, not from the input.
  auto z = conn.query_one("SELECT li." + spalte +
                              " FROM line_items li JOIN extractions e ON e.id = li.extraction_id "
                              "WHERE e.document_id = ? AND li.position = ?",
                          {static_cast<long long>(id), static_cast<long long>(position)});
  if (z && !(*z)[0].is_null()) {
    *jetzt = db::ist_geldfeld(feld) ? util::Decimal::from_cents((*z)[0].as_int()).to_string() : (*z)[0].as_text();
    if (jetzt->has_value() && (*jetzt)->empty()) jetzt->reset();
  }
  return kanonisch(conn, feld, w);
}

bool position_da(Connection& conn, std::int64_t id, std::int64_t position) {
  return !conn
              .scalar("SELECT 1 FROM line_items li JOIN extractions e ON e.id = li.extraction_id "
                      "WHERE e.document_id = ? AND li.position = ?",
                      {static_cast<long long>(id), static_cast<long long>(position)})
              .is_null();
}

std::string typ_von(Connection& conn, std::int64_t id) {
  auto v = conn.scalar("SELECT document_type FROM extractions WHERE document_id = ?", {static_cast<long long>(id)});
  return v.is_null() ? std::string() : v.as_text();
}

// Folds every direction other than income and expense into "KEINE", so a change between two types
// without a side is no change of side.
std::string seite(Connection& conn, const std::string& typ) {
  auto r = belegtypen::richtung_von(conn, typ);
  return r == "EINNAHME" || r == "AUSGABE" ? r : "KEINE";
}

// Reports that money already paid now counts on another side. The amount is given without sign: a
// change from EINNAHME to AUSGABE with -5000 cents paid yields 5000. Without a previous type or
// without the callback there is nothing to report.
std::optional<Seitenwechsel> seitenwechsel(Connection& conn, std::int64_t id, const std::string& alt,
                                           const std::string& neu, const Eingabe& eingabe) {
  if (alt.empty() || alt == neu || !eingabe.gezahlt_cents) return std::nullopt;
  auto von = seite(conn, alt), nach = seite(conn, neu);
  if (von == nach) return std::nullopt;
  auto cents = eingabe.gezahlt_cents(conn, id);
  if (cents < 0) cents = -cents;
  if (cents == 0) return std::nullopt;  // nothing paid, nothing moves
  return Seitenwechsel{von, nach, cents};
}

void muss_da_sein(Connection& conn, std::int64_t id) {
  if (!db::get_document(conn, id)) throw KorrekturFehler(i18n::gettext("Diesen Beleg gibt es nicht."));
}

// Stores one header value unless it equals the current one canonically.
bool speichere(Connection& conn, std::int64_t id, const std::string& feld, const std::string& text, Ergebnis& e) {
  const auto neu = als_wert(text);
  const auto jetzt = corrections::current_value(conn, id, feld);
  if (kanonisch(conn, feld, neu) == kanonisch(conn, feld, jetzt)) return false;
  try {
    e.gespeichert.emplace_back(feld, corrections::record_correction(conn, id, feld, neu));
    ++e.geaendert;
    return true;
  } catch (const corrections::CorrectionError& f) {
    e.abgelehnt.push_back({feld, std::nullopt, f.what()});
    return false;
  }
}

// The direction choice as corrections, without after-effects.
void richtung_eintragen(Connection& conn, std::int64_t id, const std::string& wahl) {
  if (wahl == "eingang" || wahl == "ausgang") {
    corrections::record_correction(conn, id, "document_type",
                                   wahl == "eingang" ? "INCOMING_INVOICE" : "OUTGOING_INVOICE");
    return;
  }
  if (wahl == "tauschen") {
    // Both names are read before either is written; otherwise the second write would put back the
    // value just stored.
    auto lieferant = corrections::current_value(conn, id, "supplier");
    auto kunde = corrections::current_value(conn, id, "customer");
    corrections::record_correction(conn, id, "supplier", kunde);
    corrections::record_correction(conn, id, "customer", lieferant);
    return;
  }
  throw KorrekturFehler(i18n::gettext("Unbekannte Wahl."));
}

// The workflow status follows the payments once the document has an open
// item: a payment matched while its direction was still open, or while its
// type or amount said something else, had nothing to mirror then. The day
// of the latest payment is the payment day.
void zahlstand_spiegeln(Connection& conn, const config::Settings& settings, std::int64_t id) {
  auto p = zahlungen::posten(conn, settings, id);
  if (!p) return;
  std::optional<std::string> am;
  // The dates are compared as text, which gives the right order for year-month-day. Without
  // payments the day stays empty.
  for (const auto& a : p->anteile) {
    const auto tag = a.datum.substr(0, 10);
    if (!tag.empty() && (!am || tag > *am)) am = tag;
  }
  zahlungen::bezahltstatus_angleichen(conn, settings, zahlungsfolgen::standard(), id, std::move(p), am);
}

// Runs `arbeit` and what it decides again in one finance action, then files.
template <class F>
void mit_nachwirkung(Connection& conn, const config::Settings& settings, std::int64_t id, F&& arbeit) {
  {
    finanzrelationen::Vorgang v(conn, {{id}, {}, {}});
    db::Transaktion tx(v.conn());
    arbeit(v.conn());
    corrections::neu_entscheiden(v.conn(), id, settings);
    zahlstand_spiegeln(v.conn(), settings, id);
    tx.commit();
    v.abschliessen();
  }
  nach_dem_commit(conn, settings, id);
}

}  // namespace

// A field without a label is shown under its own name.
std::string beschriftung(const std::string& feld) {
  for (const auto& [f, label] : BESCHRIFTUNGEN)
    if (f == feld) return i18n::gettext(label);
  return feld;
}

Ergebnis korrigieren(Connection& conn, const config::Settings& settings, std::int64_t id, const Eingabe& eingabe) {
  muss_da_sein(conn, id);
  Ergebnis e;
  std::string typ_vorher;
  {
    finanzrelationen::Vorgang v(conn, {{id}, {}, {}});
    auto& c = v.conn();
    db::Transaktion tx(c);
    // Read before the first change, as the comparison for seitenwechsel needs the old type.
    typ_vorher = typ_von(c, id);
    std::set<std::string> im_aufruf;
    for (const auto& [feld, wert] : eingabe.felder) {
      // Noted even if the value is refused or unchanged, so the confirmation of amounts below
      // leaves alone a field the caller has named.
      im_aufruf.insert(feld);
      try {
        corrections::canonicalize(feld, std::nullopt);  // an unknown field is refused
      } catch (const corrections::CorrectionError& f) {
        e.abgelehnt.push_back({feld, std::nullopt, f.what()});
        continue;
      }
      speichere(c, id, feld, wert, e);
    }
    // Confirming stores the current amount as a correction although it does not differ. speichere
    // would skip it as equal, hence the direct call. Amounts without a value have nothing to
    // confirm.
    if (eingabe.betraege_bestaetigt && db::get_extraction(c, id)) {
      for (auto b : BETRAEGE) {
        std::string feld(b);
        if (im_aufruf.count(feld)) continue;
        auto jetzt = corrections::current_value(c, id, feld);
        if (!jetzt) continue;
        try {
          e.gespeichert.emplace_back(feld, corrections::record_correction(c, id, feld, jetzt));
          ++e.geaendert;
        } catch (const corrections::CorrectionError& f) {
          e.abgelehnt.push_back({feld, std::nullopt, f.what()});
        }
      }
    }
    for (const auto& p : eingabe.positionen) {
      // A position that does not exist is passed over without an entry in abgelehnt.
      if (!position_da(c, id, p.position)) continue;
      for (const auto& [feld, text] : p.werte) {
        const auto neu = als_wert(text);
        std::optional<std::string> jetzt;
        auto neu_k = kanonisch_position(c, id, p.position, feld, neu, &jetzt);
        if (neu_k == kanonisch(c, feld, jetzt)) continue;
        try {
          corrections::record_line_correction(c, id, p.position, feld, neu);
          ++e.geaendert;
        } catch (const corrections::CorrectionError& f) {
          e.abgelehnt.push_back({feld, p.position, f.what()});
        }
      }
    }
    // Refused input alone changes nothing, so neither the decision nor the payment state is
    // touched.
    if (e.geaendert > 0) {
      corrections::neu_entscheiden(c, id, settings);
      zahlstand_spiegeln(c, settings, id);
    }
    // Asked before the commit but after the changes, so the callback sees the corrected state
    // through the action's connection.
    e.seitenwechsel = seitenwechsel(c, id, typ_vorher, typ_von(c, id), eingabe);
    tx.commit();
    v.abschliessen();
  }
  if (e.geaendert > 0) nach_dem_commit(conn, settings, id);
  return e;
}

bool richtung_offen(Connection& conn, std::int64_t id) { return typ_von(conn, id) == "INVOICE_UNRESOLVED"; }

void richtung_setzen(Connection& conn, const config::Settings& settings, std::int64_t id, const std::string& wahl) {
  muss_da_sein(conn, id);
  if (!db::get_extraction(conn, id)) throw KorrekturFehler(i18n::gettext("Dieser Beleg ist noch nicht ausgewertet."));
  // Checked before the finance action opens, so an unknown choice does not start one.
  if (wahl != "eingang" && wahl != "ausgang" && wahl != "tauschen")
    throw KorrekturFehler(i18n::gettext("Unbekannte Wahl."));
  mit_nachwirkung(conn, settings, id, [&](Connection& c) { richtung_eintragen(c, id, wahl); });
}

// Without grund all current reasons are confirmed, with it just that one. The direction choice is
// stored first in an action of its own, and the reasons are read afterwards. The return value is
// what still stands on the document at the end.
std::vector<std::string> geprueft(Connection& conn, const config::Settings& settings, std::int64_t id,
                                  const std::optional<std::string>& wahl_ein, const std::optional<std::string>& grund_ein) {
  muss_da_sein(conn, id);
  auto leer_ist_nichts = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s || util::strip(*s).empty()) return std::nullopt;
    return util::strip(*s);
  };
  const auto wahl = leer_ist_nichts(wahl_ein);
  const auto grund = leer_ist_nichts(grund_ein);
  // A single reason may be confirmed while the direction is open; confirming everything requires a
  // choice.
  if (!wahl && !grund && richtung_offen(conn, id))
    throw KorrekturFehler(i18n::gettext("Die Richtung ist offen. Bitte Eingang oder Ausgang wählen."));
  if (wahl && richtung_offen(conn, id)) {
    // Swapping the names is not accepted here, since it would leave the type unresolved. If the
    // direction is already settled, the choice is ignored.
    if (*wahl != "eingang" && *wahl != "ausgang") throw KorrekturFehler(i18n::gettext("Unbekannte Wahl."));
    mit_nachwirkung(conn, settings, id, [&](Connection& c) { richtung_eintragen(c, id, *wahl); });
  }
  // Read again because the choice above may have changed both the type and the reasons.
  const bool offen = richtung_offen(conn, id);
  const auto jetzt = db::get_document(conn, id)->review_reasons;
  if (grund && std::find(jetzt.begin(), jetzt.end(), *grund) == jetzt.end())
    throw KorrekturFehler(i18n::gettext("Dieser Prüfgrund steht nicht mehr am Beleg."));

  std::vector<std::string> bestaetigen;
  // While the direction is open, its reasons cannot be confirmed away and stay in rest.
  for (const auto& g : grund ? std::vector<std::string>{*grund} : jetzt)
    if (!(offen && ist_richtungsgrund(g))) bestaetigen.push_back(g);
  std::vector<std::string> rest;
  for (const auto& g : jetzt)
    if (std::find(bestaetigen.begin(), bestaetigen.end(), g) == bestaetigen.end()) rest.push_back(g);
  // An open direction must keep at least one reason. If probable_duplicate is the sole reason and
  // gets confirmed, rest would be empty and the document PROCESSED; with this entry it stays in
  // NEEDS_REVIEW.
  if (offen && std::none_of(rest.begin(), rest.end(), ist_richtungsgrund)) rest.push_back("richtung_widerspruch");

  {
    db::Transaktion tx(conn);
    pruefstand::bestaetigen(conn, id, bestaetigen);
    db::set_status(conn, id, rest.empty() ? models::DocumentStatus::PROCESSED : models::DocumentStatus::NEEDS_REVIEW,
                   rest, std::nullopt, pruefstand::entscheiden);
    // The duplicate mark goes when no reason is left or when exactly that reason was confirmed;
    // confirming a different one keeps it while others remain.
    if (rest.empty() || (grund && *grund == "probable_duplicate"))
      db::clear_duplicate(conn, id);
    tx.commit();
  }
  log()->info("Als geprüft markiert id={} bestätigt={}", id, bestaetigen.size());
  // The review travels as every confirmed reason with the data it was
  // confirmed for; a partner takes over the ones its own data matches.
  util::Json stand = util::Json::object();
  for (const auto& g : pruefstand::bestaetigte(conn, id)) stand[g] = pruefstand::stand(conn, id, g);
  journal::schreibe_belege(conn, {id}, "geprueft", stand);
  nach_dem_commit(conn, settings, id);
  // Loaded once more, since the steps after the commit may have changed the reasons.
  return db::get_document(conn, id)->review_reasons;
}

void nach_dem_commit(Connection& conn, const config::Settings& settings, std::int64_t id) {
  corrections::nach_commit(conn, id, settings);
}

}  // namespace fendrel::belegkorrektur
