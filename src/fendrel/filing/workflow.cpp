/*
 * Sets the processing status of documents and keeps their payment dates in step with it. Issued
 * invoices are handled apart: they become paid only when their payments cover them, and they get
 * no date here. For other documents, marking as paid enters a date as a correction with an
 * automatic note, and reopening removes just the dates that carry this note. Check, status and
 * dates run in one transaction, so a refusal changes nothing; the notes returned tell the person
 * what happened to each date.
 */
#include "fendrel/filing/workflow.hpp"

#include <algorithm>
#include <ctime>

#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::workflow {

namespace {

// Records the payment date as a correction.
void korrigieren(db::Connection& conn, std::int64_t id, const std::string& field, const std::string& value,
                          const std::string& note) {
  // The old value has to be read before the two writes below, since the correction stores it
  // beside the new one.
  const auto vorher = db::get_extraction(conn, id);
  std::optional<std::string> alt;
  if (vorher && vorher->payment_date) alt = models::iso_date(*vorher->payment_date);
  db::upsert_correction(conn, id, field, value, alt, "extraction", std::nullopt, note);
  db::update_extraction_field(conn, id, field, value);
}

// Either sign is enough: the document's source, or a row in rechnungen that refers to it.
bool ist_ausgestellt(db::Connection& conn, std::int64_t id) {
  return conn
             .scalar(
                 "SELECT (SELECT source FROM documents WHERE id = ?1) = 'rechnung' "
                 "OR EXISTS (SELECT 1 FROM rechnungen WHERE document_id = ?1)",
                 {id})
             .as_int() != 0;
}

std::optional<Posten> zahlungsposten(db::Connection& conn, std::int64_t id) {
  static const config::Settings standard;
  auto p = zahlungen::posten(conn, standard, id);
  if (!p) return std::nullopt;
  return Posten{p->gezahlt, p->offen()};
}

}  // namespace

// Writes an amount the German way, rounded half up to two places: -1234567.5 becomes
// "-1.234.567,50 €". The sign is taken off first so that it does not count as a digit in the
// grouping.
std::string geldtext(const util::Decimal& betrag) {
  std::string roh = betrag.quantize(2, util::Rounding::half_up).to_string();
  bool negativ = !roh.empty() && roh[0] == '-';
  if (negativ) roh.erase(0, 1);
  const auto punkt = roh.find('.');
  std::string ganz = roh.substr(0, punkt);
  const std::string rest = punkt == std::string::npos ? "00" : roh.substr(punkt + 1);
  std::string mit;
  for (std::size_t i = 0; i < ganz.size(); ++i) {
    // A dot goes in wherever the number of digits still to come is a multiple of three: with
    // "1234567" before the 2 (six left) and before the 5 (three left). No dot goes before the
    // first digit.
    if (i > 0 && (ganz.size() - i) % 3 == 0) mit += '.';
    mit += ganz[i];
  }
  return (negativ ? "-" : "") + mit + "," + rest + " €";
}

std::pair<int, std::vector<std::string>> set_status(db::Connection& conn, const config::Settings& settings,
                                                    const std::vector<std::int64_t>& ids, std::string_view status,
                                                    const std::optional<std::string>& zahldatum,
                                                    const Postenfrage& posten) {
  const auto st = models::workflow_status_from(status);
  // An unknown name is refused before the database is touched.
  if (!st) throw std::invalid_argument("unbekannter Status: " + std::string(status));
  return set_status(conn, settings, ids, *st, zahldatum, posten);
}

std::pair<int, std::vector<std::string>> set_status(db::Connection& conn, const config::Settings& settings,
                                                    const std::vector<std::int64_t>& ids,
                                                    models::WorkflowStatus status,
                                                    const std::optional<std::string>& zahldatum,
                                                    const Postenfrage& posten) {
  // Ids without a document drop out silently and appear in neither the count nor the notes.
  std::vector<std::int64_t> da;
  for (auto id : ids)
    if (conn.scalar("SELECT 1 FROM documents WHERE id = ?", {id}).as_int() == 1) da.push_back(id);

  // The work is a lambda so that the same steps can run under either kind of transaction below; it
  // must use the connection passed in, not the outer one.
  auto arbeit = [&](db::Connection& c) {
    std::vector<std::int64_t> ausgestellt;
    for (auto id : da)
      if (ist_ausgestellt(c, id)) ausgestellt.push_back(id);
    auto ist_eigen = [&](std::int64_t id) {
      return std::find(ausgestellt.begin(), ausgestellt.end(), id) != ausgestellt.end();
    };

    // The check of issued invoices precedes every write.
    if (status == models::WorkflowStatus::PAID) {
      // One invoice that is not covered refuses the whole call, including the other documents in
      // it.
      for (auto id : ausgestellt) {
        const auto p = posten ? posten(c, id) : zahlungsposten(c, id);
        const bool offen_bleibt = p && p->offen > util::Decimal(0);
        // Refused if there is no payment record, nothing has been paid or something is still open.
        // For an invoice of 119 with 50 paid, 69 stays open and the text names "69,00 €"; with no
        // record, the sentence on the open amount is left out.
        if (!p || !(p->bezahlt > util::Decimal(0)) || offen_bleibt) {
          std::string text = i18n::gettext(
              "Bezahlt ist eine Rechnung, sobald ihr eine Zahlung zugeordnet ist. fendrel führt keine Zahlungen aus.");
          if (offen_bleibt)
            text += " " + i18n::formatieren(i18n::gettext("Offen bleiben %(offen)s."),
                                            util::Json{{"offen", geldtext(p->offen)}});
          throw WorkflowError(text);
        }
      }
    }

    const int geaendert = db::set_workflow_status(c, da, status);
    std::vector<std::string> notizen;

    if (status == models::WorkflowStatus::PAID) {
      // The caller's date goes before today's; an empty text counts as none given.
      const std::string stempel = zahldatum && !zahldatum->empty() ? *zahldatum : util::heute_iso();
      for (auto id : da) {
        if (ist_eigen(id)) continue;
        const auto ex = db::get_extraction(c, id);
        const std::string kopf = "#" + std::to_string(id);
        if (!ex) {
          notizen.push_back(kopf + ": noch keine Extraktion, kein Zahldatum gesetzt");
          continue;
        }
        // A date already there stays, unless it is the automatic one and the
        // caller names the day of the payment (the booking the mirror saw).
        if (ex->payment_date) {
          if (!zahldatum || zahldatum->empty() || models::iso_date(*ex->payment_date) == *zahldatum) continue;
          const auto k = db::get_correction(c, id, "payment_date");
          // The note is the only mark of an automatic date. If the correction is missing or has
          // another note, the date came from the document or from a person and stays.
          if (!k || (*k)["note"].opt_text() != std::string(AUTO_PAID_NOTE)) continue;
        }
        try {
          korrigieren(c, id, "payment_date", stempel, std::string(AUTO_PAID_NOTE));
          notizen.push_back(kopf + ": Zahldatum " + stempel + " als Korrektur eingetragen");
        } catch (const std::exception& e) {
          // A date that cannot be entered becomes a note; the status set above remains, and the
          // next documents get their turn.
          notizen.push_back(kopf + ": Zahldatum nicht setzbar (" + e.what() + ")");
        }
      }
    } else if (status == models::WorkflowStatus::OPEN) {
      for (auto id : da) {
        if (ist_eigen(id)) continue;
        const auto k = db::get_correction(c, id, "payment_date");
        if (!k || (*k)["note"].opt_text() != std::string(AUTO_PAID_NOTE)) continue;
        // Delete without the repository's own commit: the whole call is one change.
        c.execute("DELETE FROM corrections WHERE document_id = ? AND scope = 'extraction' AND field_name = 'payment_date'",
                  {id});
        // korrigieren wrote the date to two places, so besides the correction the field in the
        // extraction must be emptied too.
        db::update_extraction_field(c, id, "payment_date", std::nullopt);
        notizen.push_back("#" + std::to_string(id) + ": automatisch gesetztes Zahldatum entfernt");
      }
    }
    return std::pair{geaendert, notizen};
  };

  std::pair<int, std::vector<std::string>> ergebnis;
  // With the finance side ready, the change runs as a Vorgang that is told the affected documents
  // and works on its own connection; otherwise, or with no documents left, an ordinary transaction
  // does. Either way the closing call comes after the work, so an exception from the work skips
  // it.
  if (db::finanzvorgang().bereit(conn) && !da.empty()) {
    db::Finanzobjekte objekte{da, {}, {}};
    objekte.settings = &settings;
    db::Vorgang v(conn, db::finanzvorgang(), objekte);
    ergebnis = arbeit(v.conn());
    v.abschliessen();
  } else {
    db::Transaktion tx(conn);
    ergebnis = arbeit(conn);
    tx.commit();
  }
  logging_setup::get_logger("workflow")
      ->info("workflow status={} docs={}", models::to_string(status), ergebnis.first);
  return ergebnis;
}

}  // namespace fendrel::workflow
