/*
 * Reads the text of bank statements, finds the account each belongs to, stores statement and
 * bookings, and takes statements out again. A text becomes a bank::Auszug, is matched to an
 * account row, has its period widened to its bookings and is written in one transaction, after
 * which the follow-up steps run on the new booking ids. Those steps, and optionally the writing
 * and removing, come in as callbacks in Schritte; an empty callback means the step is skipped or a
 * direct version here does the work. The table auszug_nacharbeit links the runs: marks are set
 * with the bookings, deleted after the steps, and leftovers are caught up before the next import.
 * Removal releases the payments first, then deletes the statement.
 */
#include "fendrel/finance/kontoauszug.hpp"

#include <algorithm>
#include <map>

#include "fendrel/bank/modelle.hpp"
#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"

namespace fendrel::kontoauszug {

namespace {

auto log() { return logging_setup::get_logger("kontoauszug"); }

// Names a statement for messages and for grouping: IBAN first, then account number, then the given
// fallback. An empty string counts as absent.
std::string kennung(const bank::Auszug& a, const std::string& sonst) {
  if (a.iban && !a.iban->empty()) return *a.iban;
  if (a.kontonummer && !a.kontonummer->empty()) return *a.kontonummer;
  return sonst;
}

std::string verbunden(const std::vector<std::string>& teile) {
  std::string out;
  for (const auto& t : teile) out += (out.empty() ? "" : " · ") + t;
  return out;
}

// An IBAN that was read but is not registered does not end the search; the account number is still
// tried. Without either there is no match.
std::optional<db::Zeile> konto_direkt(db::Connection& conn, const bank::Auszug& a) {
  if (a.iban)
    if (auto k = db::konto_per_iban(conn, *a.iban)) return k;
  if (a.kontonummer) return db::konto_per_kontonummer(conn, *a.kontonummer);
  return std::nullopt;
}

// Equal length and at most one differing place, or one character more in
// the longer one.
bool abstand_eins(const std::string& a, const std::string& b) {
  // Same length: counts the differing places, so a single misread character passes and two do not.
  // Identical strings pass too.
  if (a.size() == b.size()) {
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n <= 1;
  }
  const std::string& lang = a.size() > b.size() ? a : b;
  const std::string& kurz = a.size() > b.size() ? b : a;
  if (lang.size() != kurz.size() + 1) return false;
  // Walks to the first difference, skips that one character in the longer string and compares the
  // rest. "DE123" and "DE13" differ at index 3; from there "3" equals "3", so they match. If the
  // extra character is the last one, both rests are empty and equal.
  std::size_t i = 0;
  while (i < kurz.size() && lang[i] == kurz[i]) ++i;
  return lang.compare(i + 1, std::string::npos, kurz, i, std::string::npos) == 0;
}

std::string datum_text(const bank::Datum& d) {
  return datumstext::punktdatum(d);
}

// A bank books a reversal on the day of the original line, which may lie
// before the printed period; the statement is no less real for it. The period
// grows to the bookings' dates, noted on the statement; the widening depends
// on the file alone, so every device that reads it stores the same period.
void zeitraum_auf_buchungen(bank::Auszug& a) {
  // With no bookings there is nothing to widen to, and with neither bound printed there is no
  // printed period to contradict; the statement stays as it was read.
  if (a.buchungen.empty() || (!a.von && !a.bis)) return;
  auto lo = a.buchungen.front().buchungsdatum, hi = lo;
  for (const auto& b : a.buchungen) {
    lo = std::min(lo, b.buchungsdatum);
    hi = std::max(hi, b.buchungsdatum);
  }
  // A missing bound is replaced by the bookings' own extreme, so only a bound that was really
  // printed can trigger the widening.
  const auto von = a.von.value_or(lo), bis = a.bis.value_or(hi);
  if (lo >= von && hi <= bis) return;
  // The period only ever grows. Printed 01.03. to 31.03. with bookings from 27.02. to 30.03.
  // becomes 27.02. to 31.03.
  const auto neu_von = std::min(von, lo), neu_bis = std::max(bis, hi);
  a.hinweise.push_back("Buchungen liegen außerhalb des angegebenen Zeitraums " + datum_text(von) + " bis " +
                       datum_text(bis) + "; der Auszug gilt für " + datum_text(neu_von) + " bis " +
                       datum_text(neu_bis) + ".");
  a.von = neu_von;
  a.bis = neu_bis;
}

// Runs one follow-up step and turns whatever it throws into a warning, so the steps after it still
// run. The sentence must hold one {} for the reason; it is passed at run time, hence fmt::runtime.
template <class F>
void geschuetzt(const char* satz, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log()->warn(fmt::runtime(satz), e.what());
  } catch (...) {
    log()->warn(fmt::runtime(satz), "unbekannter Fehler");
  }
}

}  // namespace

// The writer used when Schritte brings none. The caller must have made sure that the statement has
// a period, which is dereferenced unchecked, and that there is one hash per booking in the same
// order.
Geschrieben schreibe_direkt(db::Connection& conn, const bank::Auszug& a, const db::Zeile& konto,
                             std::optional<std::int64_t> document_id, const std::vector<std::string>& hashes) {
  const auto zeitraum = a.zeitraum();
  db::AuszugDaten d;
  d.konto_id = konto["id"].as_int();
  d.document_id = document_id;
  d.von = bank::iso_datum(zeitraum->first);
  d.bis = bank::iso_datum(zeitraum->second);
  d.profil = a.profil;
  d.saldo_start_cents = db::to_cents(a.saldo_start);
  d.saldo_ende_cents = db::to_cents(a.saldo_ende);
  // Same argument as in speichere, so the stored flag and the one reported to the caller agree.
  d.geprueft = a.saldo_geht_auf(util::Decimal::from_parts(2, 2));
  if (!a.hinweise.empty()) d.hinweis = verbunden(a.hinweise);
  // Counts every line read, including those the account already holds, so it can be higher than
  // the number of new bookings.
  d.zeilen = static_cast<std::int64_t>(a.buchungen.size());
  std::int64_t auszug_id = 0;
  // The statement goes first because each booking is stored with its id.
  db::in_transaktion(conn, [&] { auszug_id = db::auszug_speichern(conn, d); });
  Geschrieben g;
  db::in_transaktion(conn, [&] {
    for (std::size_t i = 0; i < a.buchungen.size(); ++i) {
      // No id means the account already had this line, for instance from an overlapping statement.
      // Ten lines with three known give neu 7 and bekannt 3.
      if (auto id = db::buchung_speichern(conn, d.konto_id, auszug_id, a.buchungen[i], hashes[i])) {
        ++g.neu;
        g.neue_ids.push_back(*id);
      } else {
        ++g.bekannt;
      }
    }
  });
  return g;
}

namespace {

// Asked before each use of the table, so a database without it imports normally, just without
// marks.
bool nacharbeit_da(db::Connection& conn) { return conn.table_exists("auszug_nacharbeit"); }

// Deletes by booking id, so marks left by another, interrupted import survive.
void nacharbeit_erledigt(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  db::in_transaktion(conn, [&] {
    for (const auto id : ids) conn.execute("DELETE FROM auszug_nacharbeit WHERE buchung_id = ?", {id});
  });
}

// The steps after new bookings, in their order; each failure is logged and
// skipped, none undoes the bookings. Returns the payment monitoring's counts.
std::optional<util::Json> folgeschritte(db::Connection& conn, const config::Settings* settings,
                                        const Schritte& schritte, const std::vector<std::int64_t>& ids) {
  std::optional<util::Json> zahlungen;
  // Without new bookings no step runs at all, not even the direction check, which takes no ids.
  if (ids.empty()) return zahlungen;
  // The one step that works without settings; the others need them and are skipped when the
  // pointer is null.
  if (schritte.geldtransit)
    geschuetzt("Geldtransit nach Import nicht eingeordnet: {}", [&] { schritte.geldtransit(conn, ids); });
  if (settings && schritte.zahlungen)
    geschuetzt("Zahlungsüberwachung nach Import übersprungen: {}",
               [&] { zahlungen = schritte.zahlungen(conn, *settings, ids); });
  if (settings && schritte.abgleichen)
    geschuetzt("Bankabgleich nach Import übersprungen: {}", [&] {
      // The matches found here are added to the count from the payment step: 2 there and 3 here
      // give 5. If that step did not run, failed or returned no object, there is nothing to add to
      // and the result stays as it is.
      const auto n = schritte.abgleichen(conn, *settings, ids);
      if (zahlungen && zahlungen->is_object())
        (*zahlungen)["zugeordnet"] = zahlungen->value("zugeordnet", std::int64_t{0}) + n;
    });
  if (settings && schritte.richtung)
    geschuetzt("Richtung nach Import nicht geprüft: {}", [&] { schritte.richtung(conn, *settings); });
  return zahlungen;
}

// Stores one read statement into one account and runs the follow-up steps.
ImportErgebnis speichere(db::Connection& conn, bank::Auszug a, const db::Zeile& konto,
                         std::optional<std::int64_t> document_id, const config::Settings* settings,
                         const Schritte& schritte) {
  // The profile's standing note is added once, even if the reader has already put it on the
  // statement.
  if (auto satz = bank::feld_hinweis(a.profil))
    if (std::find(a.hinweise.begin(), a.hinweise.end(), *satz) == a.hinweise.end()) a.hinweise.push_back(*satz);
  // Must run before the period is read and the notes are copied below; otherwise the narrower
  // printed period would be stored and the note about the widening lost from the result.
  zeitraum_auf_buchungen(a);
  const auto zeitraum = a.zeitraum();
  // Thrown before anything is written, so a statement without a period leaves no trace in the
  // database.
  if (!zeitraum) throw bank::LeseFehler("Auszug ohne erkennbaren Zeitraum.");
  ImportErgebnis r;
  r.konto = konto["bezeichnung"].as_text();
  r.konto_id = konto["id"].as_int();
  r.profil = a.profil;
  r.geprueft = a.saldo_geht_auf(util::Decimal::from_parts(2, 2));
  r.hinweise = a.hinweise;
  r.von = bank::iso_datum(zeitraum->first);
  r.bis = bank::iso_datum(zeitraum->second);
  // Computed once, before the writer is chosen, so an injected writer gets the same hashes as
  // schreibe_direkt. The account's IBAN goes into them, not the one read from the statement.
  const auto hashes = bank::zeilen_hashes(a.buchungen, konto["iban"].as_text());
  // The new bookings are marked for their follow-up steps in the transaction
  // that stores them: killed before the steps ran, the next start or import
  // still finds them (a re-import would only say "0 new").
  const bool vormerken = settings && nacharbeit_da(conn);
  // Writing and marking share this transaction: either both the bookings and their marks are there
  // or neither.
  const Geschrieben g = db::in_transaktion(conn, [&] {
    Geschrieben w = schritte.schreiben ? schritte.schreiben(conn, a, konto, document_id, hashes)
                                       : schreibe_direkt(conn, a, konto, document_id, hashes);
    // OR IGNORE lets a mark that already exists stand instead of failing the import.
    if (vormerken)
      for (const auto id : w.neue_ids)
        conn.execute("INSERT OR IGNORE INTO auszug_nacharbeit (buchung_id) VALUES (?)", {id});
    return w;
  });
  r.neu = g.neu;
  r.schon_da = g.bekannt;
  r.neue_ids = g.neue_ids;
  r.hinweise.insert(r.hinweise.end(), g.hinweise.begin(), g.hinweise.end());

  const bool neu = r.neu > 0;
  // Logged after the storing transaction and only for new bookings, so reading the same statement
  // again adds no entry.
  if (settings && neu)
    aktivitaet::eintragen(aktivitaet::logs_ordner(settings->data_dir), "auszug",
                          util::Json{{"neu", r.neu}, {"konto", r.konto}});
  r.zahlungen = folgeschritte(conn, settings, schritte, r.neue_ids);
  // The marks go even when a step failed, since folgeschritte logs failures and carries on. What
  // leaves them behind is an interruption before this line.
  if (vormerken) nacharbeit_erledigt(conn, r.neue_ids);
  // Tied to the document, not to new bookings: it runs as well when every line was already known.
  if (settings && document_id && schritte.neu_pruefen)
    geschuetzt("Prüfstatus nach Auszugsimport nicht neu gerechnet: {}",
               [&] { schritte.neu_pruefen(conn, *settings, *document_id); });
  return r;
}

// One text can hold statements of several accounts. The first goes to the given account, each
// further one to the account it names itself, and the results are added up in one report.
ImportErgebnis importiere(db::Connection& conn, bank::Auszug a, const db::Zeile& konto,
                          std::optional<std::int64_t> document_id, const config::Settings* settings,
                          const Schritte& schritte) {
  // Taken out before the statement is moved on, so speichere handles exactly one statement.
  auto weitere = std::move(a.weitere);
  // A moved-from vector has no guaranteed content; clearing makes it definitely empty.
  a.weitere.clear();
  ImportErgebnis r = speichere(conn, std::move(a), konto, document_id, settings, schritte);
  for (auto& w : weitere) {
    // Further statements match by their own IBAN or account number only; the file name and
    // near-miss IBANs are not consulted here.
    auto k = konto_direkt(conn, w);
    if (!k) {
      r.hinweise.push_back("Weiterer Auszug für " + kennung(w, "unbekanntes Konto") +
                           " gefunden, aber kein passendes Konto angelegt; " + std::to_string(w.buchungen.size()) +
                           " Buchung(en) nicht gespeichert.");
      // Part of the text was not stored, so the import as a whole no longer counts as checked.
      r.geprueft = false;
      continue;
    }
    // Passed without a document id: only the first statement carries the link to the document, and
    // the document's status is recomputed for that one alone.
    auto rw = speichere(conn, std::move(w), *k, std::nullopt, settings, schritte);
    r.neu += rw.neu;
    r.schon_da += rw.schon_da;
    r.neue_ids.insert(r.neue_ids.end(), rw.neue_ids.begin(), rw.neue_ids.end());
    r.hinweise.insert(r.hinweise.end(), rw.hinweise.begin(), rw.hinweise.end());
    // One statement whose balances do not add up is enough to make the whole import unchecked.
    r.geprueft = r.geprueft && rw.geprueft;
  }
  // the label may carry a person's name: the account's id only
  log()->info("auszug importiert konto={} profil={} neu={} bekannt={} geprueft={} weitere={}", r.konto_id, r.profil,
              r.neu, r.schon_da, r.geprueft ? "True" : "False", weitere.size());
  return r;
}

std::string iban_norm(const std::string& iban) { return db::konto_iban_norm(iban); }

}  // namespace

std::optional<std::string> iban_aus_name(const std::string& dateiname) {
  // Matches 14 to 34 characters. Spaces, underscores and dots end a candidate, so an IBAN written
  // in groups of four is not found in a file name.
  static const util::Regex re(R"([A-Z]{2}[0-9]{2}[A-Z0-9]{10,30})");
  // The pattern knows capitals only; upper-casing lets lower-case file names match too.
  const std::string gross = util::upper(dateiname);
  for (const auto& m : re.finditer(gross))
    if (normalize::iban_gueltig(m.str())) return m.str();
  return std::nullopt;
}

// Tries the ways to an account from the surest to the weakest: what the statement says, a valid
// IBAN in the file name, then an IBAN one character off. The second value is a note on how the
// account was found, empty for a direct match or none.
std::pair<std::optional<db::Zeile>, std::string> konto_zum_auszug(db::Connection& conn, const bank::Auszug& a,
                                                                  const std::optional<std::string>& dateiname) {
  if (auto k = konto_direkt(conn, a)) return {k, ""};
  if (dateiname)
    if (auto aus_name = iban_aus_name(*dateiname))
      if (auto k = db::konto_per_iban(conn, *aus_name))
        return {k, "Konto über die IBAN im Dateinamen gefunden (" + *aus_name + ")."};
  // Only an IBAN with a wrong check digit may be corrected. A valid but unregistered one belongs
  // to another account and must not be booked to a similar one.
  if (a.iban && !a.iban->empty() && !normalize::iban_gueltig(*a.iban)) {
    const std::string gelesen = iban_norm(*a.iban);
    std::optional<db::Zeile> treffer;
    int n = 0;
    for (const auto& k : conn.query("SELECT * FROM konten ORDER BY id"))
      if (abstand_eins(gelesen, k["iban"].as_text())) {
        ++n;
        treffer = k;
      }
    // Exactly one candidate is required. With two, the misread IBAN could mean either, and treffer
    // would merely hold the later one.
    if (n == 1)
      return {treffer, "Die gelesene IBAN " + gelesen + " hat keine gültige Prüfziffer; sie weicht um eine Stelle von " +
                           (*treffer)["iban"].as_text() + " ab und wurde diesem Konto zugeordnet."};
  }
  return {std::nullopt, ""};
}

// Finishes the steps an interrupted import left open and returns how many bookings it covered.
// Returns 0 without the table or without usable marks.
std::int64_t nacharbeit_nachholen(db::Connection& conn, const config::Settings& settings, const Schritte& schritte) {
  if (!nacharbeit_da(conn)) return 0;
  std::vector<std::int64_t> ids;
  // a booking gone meanwhile took its mark along (ON DELETE CASCADE); the join keeps stray marks out
  for (const auto& z : conn.query("SELECT n.buchung_id FROM auszug_nacharbeit n JOIN buchungen b ON b.id = "
                                  "n.buchung_id ORDER BY n.buchung_id"))
    ids.push_back(z[0].as_int());
  // Nothing joined to a booking, so whatever is still in the table is stray and can be emptied
  // completely.
  if (ids.empty()) {
    db::in_transaktion(conn, [&] { conn.execute("DELETE FROM auszug_nacharbeit"); });
    return 0;
  }
  log()->info("Nacharbeit nach abgebrochenem Auszugsimport: {} Buchungen", ids.size());
  folgeschritte(conn, &settings, schritte, ids);
  nacharbeit_erledigt(conn, ids);
  return static_cast<std::int64_t>(ids.size());
}

// Imports one text. Throws bank::LeseFehler when no account fits, since accounts are never created
// here.
ImportErgebnis importiere_text(db::Connection& conn, const std::string& text, std::optional<std::int64_t> document_id,
                               std::optional<std::int64_t> konto_id, const std::optional<std::string>& profil,
                               const std::optional<bank::Spaltenzuordnung>& spalten, const config::Settings* settings,
                               const Schritte& schritte) {
  // Comes first, so older bookings get their steps even if the new text turns out unreadable.
  if (settings) nacharbeit_nachholen(conn, *settings, schritte);
  bank::Spaltenzuordnung karte;
  // A column map handed in wins over the one stored for the account; with neither, the reader gets
  // an empty map.
  if (spalten) {
    karte = *spalten;
  } else if (konto_id) {
    if (auto j = db::konto_spalten(conn, *konto_id)) karte = bank::spalten_aus_json(*j);
  }
  bank::Auszug a = bank::lies_auszug(text, profil, karte);
  std::optional<db::Zeile> konto;
  // A given account is taken as it is, without comparing it with the IBAN in the text. An id that
  // does not exist ends in the same error as a failed search.
  if (konto_id)
    konto = conn.query_one("SELECT * FROM konten WHERE id = ?", {*konto_id});
  else
    konto = konto_direkt(conn, a);
  if (!konto)
    throw bank::LeseFehler("Kein Konto zu " + kennung(a, "(nichts gefunden)") +
                           ". Erst unter Konten anlegen, denn welches Konto Ihnen gehört, kann fendrel nicht erraten.");
  return importiere(conn, std::move(a), *konto, document_id, settings, schritte);
}

// Bank documents with recognised text that no statement refers to yet, newest first. A document
// drops out once its statement is stored, so repeated bulk runs only meet the remaining ones.
std::vector<db::Zeile> offene_bankbelege(db::Connection& conn, std::optional<std::int64_t> grenze) {
  std::string sql =
      "SELECT d.id, d.file_name, d.ocr_text, e.document_date FROM dok_aktiv d "
      "JOIN extractions e ON e.document_id = d.id WHERE e.document_type = 'BANK_DOCUMENT' "
      "AND d.ocr_text IS NOT NULL AND COALESCE(d.beleg_art, '') <> 'KEIN_BELEG' "
      "AND NOT EXISTS (SELECT 1 FROM auszuege a WHERE a.document_id = d.id) "
      "ORDER BY e.document_date DESC, d.id DESC";
  // SQLite reads a negative LIMIT as no limit; raising it to 0 makes a negative value return
  // nothing instead.
  if (grenze) sql += " LIMIT " + std::to_string(std::max<std::int64_t>(0, *grenze));
  return conn.query(sql);
}

// Sums new bookings only; lines that were already known are left out.
std::int64_t SammelBericht::buchungen() const {
  std::int64_t n = 0;
  for (const auto& p : eingelesen) n += p.neu;
  return n;
}

// Counts waiting documents, not groups: two groups with 3 and 1 documents give 4.
std::int64_t SammelBericht::wartend() const {
  std::int64_t n = 0;
  for (const auto& o : ohne_konto) n += static_cast<std::int64_t>(o.belege.size());
  return n;
}

namespace {

// Shows only the last four characters, so no full IBAN reaches the activity log. Shorter values
// appear whole, an empty one as "?".
std::string iban_kurz(const std::string& iban) {
  if (iban.empty()) return "?";
  const auto u = util::to_u32(iban);
  return "…" + util::from_u32(u.substr(u.size() >= 4 ? u.size() - 4 : 0));
}

// Logs each waiting account once across runs by first collecting the shortened IBANs of earlier
// entries.
void wartende_vermerken(const config::Settings& settings, const std::vector<OhneKonto>& gruppen) {
  const auto ordner = aktivitaet::logs_ordner(settings.data_dir);
  std::set<std::string> schon;
  for (const auto& e : aktivitaet::roh(ordner, 1000)) {
    if (e.value("art", "") != "auszug_wartet") continue;
    // The IBAN may sit under either of these objects or at the top level of an entry; all three
    // places are checked, otherwise known accounts would be reported again.
    for (const char* feld : {"werte", "daten"})
      if (e.contains(feld) && e[feld].is_object() && e[feld].contains("iban") && e[feld]["iban"].is_string())
        schon.insert(e[feld]["iban"].get<std::string>());
    if (e.contains("iban") && e["iban"].is_string()) schon.insert(e["iban"].get<std::string>());
  }
  for (const auto& g : gruppen) {
    const std::string kurz = iban_kurz(g.iban);
    // insert both tests and remembers, so two groups with the same last four characters produce a
    // single entry.
    if (schon.insert(kurz).second) aktivitaet::eintragen(ordner, "auszug_wartet", util::Json{{"iban", kurz}});
  }
}

}  // namespace

// Reads the open bank documents one by one and sorts each into one of four lists: imported,
// without account, unknown profile or error. A document that cannot be read does not stop the
// rest.
SammelBericht alle_einlesen(db::Connection& conn, const config::Settings* settings, std::optional<std::int64_t> grenze,
                            const Schritte& schritte) {
  if (settings) nacharbeit_nachholen(conn, *settings, schritte);
  SammelBericht bericht;
  std::vector<std::string> reihenfolge;
  std::map<std::string, OhneKonto> gruppen;
  for (const auto& z : offene_bankbelege(conn, grenze)) {
    SammelPosten p;
    p.document_id = z["id"].as_int();
    p.dateiname = z["file_name"].as_text();
    const std::string text = z["ocr_text"].as_text();
    const auto profil = bank::erkenne_profil(text);
    if (!profil) {
      bericht.unbekannt.push_back(std::move(p));
      continue;
    }
    p.profil = *profil;
    bank::Auszug a;
    try {
      a = bank::lies_auszug(text, profil);
    } catch (const std::exception& e) {
      p.grund = e.what();
      bericht.fehler.push_back(std::move(p));
      continue;
    }
    auto [konto, hinweis] = konto_zum_auszug(conn, a, p.dateiname);
    // Added before the import, so the way the account was found is stored with the statement.
    if (!hinweis.empty()) a.hinweise.push_back(hinweis);
    if (!konto) {
      // A misread IBAN is reported as an error. As a group without account it would invite the
      // user to create an account with a wrong number.
      if (a.iban && !a.iban->empty() && !normalize::iban_gueltig(*a.iban)) {
        p.grund = "Die gelesene IBAN " + *a.iban +
                  " ergibt keine gültige Prüfziffer. Wahrscheinlich hat die Texterkennung eine Ziffer verlesen.";
        bericht.fehler.push_back(std::move(p));
        continue;
      }
      // Without IBAN and account number the profile serves as key, so such statements of one
      // profile form a single group.
      const std::string schluessel = util::upper(kennung(a, *profil));
      auto it = gruppen.find(schluessel);
      if (it == gruppen.end()) {
        OhneKonto g;
        // The group's details come from its first document; later ones only add themselves to the
        // list.
        g.iban = a.iban.value_or("");
        g.bank = a.bank.value_or("");
        g.inhaber = a.inhaber.value_or("");
        g.profil = *profil;
        it = gruppen.emplace(schluessel, std::move(g)).first;
        // The map sorts by key, so the order of first appearance is kept separately.
        reihenfolge.push_back(schluessel);
      }
      it->second.belege.push_back(std::move(p));
      continue;
    }
    try {
      // The entry is moved into the report only after this returns, so the handlers below still
      // have its id and file name.
      auto r = importiere(conn, std::move(a), *konto, p.document_id, settings, schritte);
      p.konto = r.konto;
      p.neu = r.neu;
      p.schon = r.schon_da;
      p.geprueft = r.geprueft;
      bericht.eingelesen.push_back(std::move(p));
    } catch (const bank::DoppelterAuszug& e) {
      p.grund = e.what();
      p.doppelt_von = e.vorhanden;
      bericht.fehler.push_back(std::move(p));
    } catch (const bank::LeseFehler& e) {
      p.grund = e.what();
      bericht.fehler.push_back(std::move(p));
    }
  }
  for (const auto& s : reihenfolge) bericht.ohne_konto.push_back(std::move(gruppen[s]));
  // Largest group first. The sort is stable, so groups of equal size keep their order of
  // appearance: sizes 2, 5, 2 become 5, then the two in their old order.
  std::stable_sort(bericht.ohne_konto.begin(), bericht.ohne_konto.end(),
                   [](const OhneKonto& a, const OhneKonto& b) { return a.belege.size() > b.belege.size(); });
  if (settings && !bericht.ohne_konto.empty()) wartende_vermerken(*settings, bericht.ohne_konto);
  log()->info("Sammel-Import: {} gelesen, {} Buchungen, {} ohne Konto, {} unbekannt, {} Fehler", bericht.gelesen(),
              bericht.buchungen(), bericht.ohne_konto.size(), bericht.unbekannt.size(), bericht.fehler.size());
  return bericht;
}

// Creates an account from what a stored statement says about itself and returns its id and label.
// Throws bank::LeseFehler when the profile or a valid IBAN is missing, before anything is written.
std::pair<std::int64_t, std::string> konto_aus_beleg(
    db::Connection& conn, std::int64_t document_id, const std::string& art,
    const std::function<std::int64_t(db::Connection&, const db::KontoDaten&)>& schreiben) {
  auto doc = conn.query_one("SELECT file_name, ocr_text FROM documents WHERE id = ?", {document_id});
  // A document that does not exist is treated like one without text.
  const std::string text = doc ? (*doc)["ocr_text"].as_text() : "";
  const auto profil = bank::erkenne_profil(text);
  if (!profil) throw bank::LeseFehler("Aus diesem Beleg lässt sich kein Konto ableiten.");
  const bank::Auszug a = bank::lies_auszug(text, profil);
  // An empty IBAN is turned into none, so that the file name gets its turn.
  std::optional<std::string> iban = a.iban && !a.iban->empty() ? a.iban : std::nullopt;
  if (!iban && doc) iban = iban_aus_name((*doc)["file_name"].as_text());
  if (!iban) throw bank::LeseFehler("Der Auszug nennt keine IBAN; bitte das Konto von Hand anlegen.");
  if (!normalize::iban_gueltig(*iban))
    throw bank::LeseFehler("Die gelesene IBAN " + *iban +
                           " ergibt keine gültige Prüfziffer. Bitte das Konto von Hand anlegen und die IBAN vom "
                           "Auszug abtippen.");
  const std::string inhaber = util::strip(a.inhaber.value_or(""));
  const std::string bank = util::strip(a.bank.value_or(""));
  // Holder H and bank B give "H (B)"; with only one of them that one stands alone, with neither it
  // is "Konto".
  std::string name = !inhaber.empty() && !bank.empty() ? inhaber + " (" + bank + ")"
                     : !inhaber.empty()                ? inhaber
                     : !bank.empty()                   ? bank
                                                       : "Konto";
  const auto u = util::to_u32(name);
  // Cut by characters, not bytes, so an umlaut at the limit is not split.
  if (u.size() > 80) name = util::from_u32(u.substr(0, 80));
  db::KontoDaten k;
  k.iban = *iban;
  k.bank = bank;
  k.bezeichnung = name;
  k.art = art;
  if (!inhaber.empty()) k.inhaber = inhaber;
  k.waehrung = a.waehrung.empty() ? "EUR" : a.waehrung;
  k.profil = *profil;
  k.notiz = "Aus einem Auszug angelegt.";
  std::int64_t id = 0;
  // konto_anlegen leaves the commit to its caller, hence the transaction in the direct case; an
  // injected writer has to see to its own.
  if (schreiben)
    id = schreiben(conn, k);
  else
    db::in_transaktion(conn, [&] { id = db::konto_anlegen(conn, k); });
  return {id, name};
}

// Undoes one payment in both forms it can have, as a share and as the booking's direct link. The
// condition on document_id spares a link to another document: releasing booking 7 from document 4
// leaves its direct link to document 3.
void zahlung_loesen(db::Connection& conn, std::int64_t buchung, std::int64_t beleg) {
  db::in_transaktion(conn, [&] {
    conn.execute("DELETE FROM zahlungsanteile WHERE buchung_id = ? AND document_id = ?", {buchung, beleg});
    conn.execute("UPDATE buchungen SET document_id = NULL, zuordnung = NULL WHERE id = ? AND document_id = ?",
                 {buchung, beleg});
  });
}

namespace {
// Subquery for the bookings of a statement, including members listed in the extra table where it
// exists. The numbered ?1 lets a query contain the text twice and still bind the id once.
std::string mitglieder_sql(db::Connection& conn) {
  return conn.table_exists("bankauszug_mitglieder")
             ? "SELECT id FROM buchungen WHERE auszug_id = ?1 UNION "
               "SELECT buchung_id FROM bankauszug_mitglieder WHERE auszug_id = ?1"
             : "SELECT id FROM buchungen WHERE auszug_id = ?1";
}
}  // namespace

db::Umfang entferne_direkt(db::Connection& conn, const config::Settings& settings, std::int64_t auszug_id,
                           const Schritte& schritte) {
  // Counted before the removal, because afterwards there is nothing left to count. An unknown
  // statement gives zeros.
  const auto umfang = db::auszug_umfang(conn, auszug_id);
  if (!umfang) return {};
  const std::string m = mitglieder_sql(conn);
  // every payment goes through the release, never by deleting the links
  for (const auto& z : conn.query("SELECT id, document_id FROM buchungen WHERE id IN (" + m +
                                      ") AND document_id IS NOT NULL UNION SELECT buchung_id, document_id FROM "
                                      "zahlungsanteile WHERE buchung_id IN (" + m + ") ORDER BY 1, 2",
                                  {auszug_id})) {
    // Read by position, as the rows come from a UNION. It also merges duplicates, so a pair linked
    // both directly and by a share is released once.
    const auto buchung = z[0].as_int(), beleg = z[1].as_int();
    if (schritte.loesen)
      schritte.loesen(conn, settings, buchung, beleg);
    else
      zahlung_loesen(conn, buchung, beleg);
  }
  // Only after every release, since these need the bookings to be there still.
  db::auszug_entfernen(conn, auszug_id);
  log()->info("auszug entfernt id={} buchungen={} belege={}", auszug_id, umfang->buchungen, umfang->belege);
  return *umfang;
}

db::Umfang auszug_entfernen(db::Connection& conn, const config::Settings& settings, std::int64_t auszug_id,
                            const Schritte& schritte) {
  if (!db::auszug_umfang(conn, auszug_id)) return {};
  // Collected before the removal, which clears the links and the 'auto' marks this query depends
  // on.
  std::vector<std::int64_t> automatisch;
  for (const auto& z : conn.query("SELECT DISTINCT document_id FROM buchungen WHERE id IN (" + mitglieder_sql(conn) +
                                      ") AND document_id IS NOT NULL AND zuordnung = 'auto' ORDER BY document_id",
                                  {auszug_id}))
    automatisch.push_back(z[0].as_int());
  const db::Umfang ergebnis = schritte.entfernen ? schritte.entfernen(conn, settings, auszug_id)
                                                 : entferne_direkt(conn, settings, auszug_id, schritte);
  // Gets only documents that had been linked automatically. A failure here is logged; the removal
  // stands and its numbers are still returned.
  if (schritte.nach_entfernen && !automatisch.empty())
    geschuetzt("Nachsorge nach Auszugsentfernung übersprungen: {}",
               [&] { schritte.nach_entfernen(conn, settings, automatisch); });
  return ergebnis;
}

// Hands over to the matching callback; the unnamed number is ignored.
std::pair<std::int64_t, std::int64_t> ordne_automatisch_zu(db::Connection& conn, const config::Settings& settings,
                                                           double, const std::optional<std::set<std::int64_t>>& erlaubt,
                                                           const Schritte& schritte) {
  // An empty set means no booking is allowed and ends here, while no set at all is passed on as
  // such.
  if (erlaubt && erlaubt->empty()) return {0, 0};
  if (!schritte.abgleichen_mit_zweifeln) return {0, 0};
  return schritte.abgleichen_mit_zweifeln(conn, settings, erlaubt);
}

// Imports a document's text as one step of its processing. Exceptions from the import are logged
// and end the step, and the outcome reaches the caller only as sentences in notes.
void auszug_schritt(db::Connection& conn, const config::Settings& settings, std::int64_t doc_id,
                    const std::string& text, std::vector<std::string>& notes, const Schritte& schritte) {
  ImportErgebnis r;
  try {
    r = importiere_text(conn, text, doc_id, std::nullopt, std::nullopt, std::nullopt, &settings, schritte);
  } catch (const bank::LeseFehler& e) {
    // the sentence may name the statement's IBAN: only at debug level
    log()->info("Auszug nicht eingelesen id={}", doc_id);
    log()->debug("Auszug nicht eingelesen id={}: {}", doc_id, e.what());
    return;
  } catch (const std::exception& e) {
    log()->warn("Auszug nicht eingelesen id={}: {}", doc_id, e.what());
    return;
  }
  if (r.neu > 0) {
    std::string note = r.konto + ": " + std::to_string(r.neu) + " Buchungen aus dem Auszug " + r.von + " bis " + r.bis;
    if (!r.geprueft) note += " (ohne Rechenprobe)";
    notes.push_back(note);
  }
  if (r.zahlungen) {
    // A count that is missing or not an integer is read as 0, so the note can be built from
    // whatever the payment step returned.
    auto zahl = [&](const char* k) {
      return r.zahlungen->contains(k) && (*r.zahlungen)[k].is_number_integer() ? (*r.zahlungen)[k].get<std::int64_t>()
                                                                               : 0;
    };
    const auto zugeordnet = zahl("zugeordnet"), sammel = zahl("sammel"), rueck = zahl("ruecklastschrift");
    // Without a single hit there is no note, rather than one full of zeros.
    if (zugeordnet > 0 || sammel > 0 || rueck > 0) {
      std::string note = "Zahlungen: " + std::to_string(zugeordnet) + " Rechnungen zugeordnet";
      if (sammel > 0) note += ", " + std::to_string(sammel) + " Sammelzahlungen";
      if (rueck > 0) note += ", " + std::to_string(rueck) + " Rücklastschriften";
      notes.push_back(note);
    }
  }
}

}  // namespace fendrel::kontoauszug
