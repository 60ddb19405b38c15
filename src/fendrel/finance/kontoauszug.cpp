#include "fendrel/finance/kontoauszug.hpp"

#include "fendrel/finance/bankabgleich.hpp"

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/bank/modelle.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/intake/corrections.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/konten.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/intake/richtung_ablauf.hpp"

namespace fendrel::kontoauszug {

namespace {

auto log() { return logging_setup::get_logger("kontoauszug"); }

std::optional<db::Zeile> konto_zum_auszug(db::Connection& conn, const bank::Auszug& a) {
  if (a.iban)
    if (auto k = db::konto_per_iban(conn, *a.iban)) return k;
  if (a.kontonummer) return db::konto_per_kontonummer(conn, *a.kontonummer);
  return std::nullopt;
}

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

// Stores one read statement into one account.
ImportErgebnis speichere(db::Connection& conn, bank::Auszug a, const db::Zeile& konto,
                         std::optional<std::int64_t> document_id, const config::Settings* settings) {
  if (auto satz = bank::feld_hinweis(a.profil))
    if (std::find(a.hinweise.begin(), a.hinweise.end(), *satz) == a.hinweise.end()) a.hinweise.push_back(*satz);
  const auto zeitraum = a.zeitraum();
  if (!zeitraum) throw bank::LeseFehler("Auszug ohne erkennbaren Zeitraum.");
  ImportErgebnis r;
  r.konto = konto["bezeichnung"].as_text();
  r.profil = a.profil;
  r.geprueft = a.saldo_geht_auf(util::Decimal::from_parts(2, 2));
  r.hinweise = a.hinweise;
  r.von = bank::iso_datum(zeitraum->first);
  r.bis = bank::iso_datum(zeitraum->second);
  const std::int64_t konto_id = konto["id"].as_int();
  const std::string iban = konto["iban"].as_text();
  db::AuszugDaten d;
  d.konto_id = konto_id;
  d.document_id = document_id;
  d.von = r.von;
  d.bis = r.bis;
  d.profil = a.profil;
  d.saldo_start_cents = db::to_cents(a.saldo_start);
  d.saldo_ende_cents = db::to_cents(a.saldo_ende);
  d.geprueft = r.geprueft;
  if (!a.hinweise.empty()) d.hinweis = verbunden(a.hinweise);
  d.zeilen = static_cast<std::int64_t>(a.buchungen.size());
  std::vector<std::int64_t> neue;
  {
    db::Transaktion tx(conn, true);
    const auto auszug_id = db::auszug_speichern(conn, d);
    for (const auto& b : a.buchungen) {
      if (auto neu_id = db::buchung_speichern(conn, konto_id, auszug_id, b, b.hash(iban))) {
        ++r.neu;
        neue.push_back(*neu_id);
      } else
        ++r.schon_da;
    }
    tx.commit();
  }
  if (settings && r.neu > 0) {
    aktivitaet::eintragen(aktivitaet::logs_ordner(settings->data_dir), "auszug",
                          util::Json{{"neu", r.neu}, {"konto", r.konto}});
    // invoices and receipts that the new bookings pay; never fails the import
    r.zahlungen = bankabgleich::nach_buchungen(conn, *settings, neue);
    try {
      // only a payment makes some invoices clear
      richtung_ablauf::selbst_korrigieren(conn, *settings);
    } catch (const std::exception& e) {
      log()->warn("Richtung nach Import nicht geprüft: {}", e.what());
    }
  }
  if (settings && document_id) {
    try {
      corrections::revalidate_and_update_status(conn, *document_id, *settings);
    } catch (const std::exception& e) {
      log()->warn("Prüfstatus nach Auszugsimport nicht neu gerechnet: {}", e.what());
    }
  }
  return r;
}

}  // namespace

ImportErgebnis importiere_text(db::Connection& conn, const std::string& text, std::optional<std::int64_t> document_id,
                               std::optional<std::int64_t> konto_id, const std::optional<std::string>& profil,
                               const std::optional<bank::Spaltenzuordnung>& spalten,
                               const config::Settings* settings) {
  bank::Spaltenzuordnung karte;
  if (spalten) {
    karte = *spalten;
  } else if (konto_id) {
    if (auto j = db::konto_spalten(conn, *konto_id)) karte = bank::spalten_aus_json(*j);
  }
  bank::Auszug a = bank::lies_auszug(text, profil, karte);
  std::optional<db::Zeile> konto;
  if (konto_id)
    konto = conn.query_one("SELECT * FROM konten WHERE id = ?", {*konto_id});
  else
    konto = konto_zum_auszug(conn, a);
  if (!konto)
    throw bank::LeseFehler("Kein Konto zu " + kennung(a, "(nichts gefunden)") +
                           ". Erst unter Konten anlegen, denn welches Konto Ihnen gehört, kann fendrel nicht erraten.");
  auto weitere = std::move(a.weitere);
  a.weitere.clear();
  ImportErgebnis r = speichere(conn, std::move(a), *konto, document_id, settings);
  for (auto& w : weitere) {
    auto k = konto_zum_auszug(conn, w);
    if (!k) {
      r.hinweise.push_back("Weiterer Auszug für " + kennung(w, "unbekanntes Konto") +
                           " gefunden, aber kein passendes Konto angelegt; " + std::to_string(w.buchungen.size()) +
                           " Buchung(en) nicht gespeichert.");
      r.geprueft = false;
      continue;
    }
    auto rw = speichere(conn, std::move(w), *k, std::nullopt, settings);
    r.neu += rw.neu;
    r.schon_da += rw.schon_da;
    r.hinweise.insert(r.hinweise.end(), rw.hinweise.begin(), rw.hinweise.end());
    r.geprueft = r.geprueft && rw.geprueft;
  }
  log()->info("auszug importiert konto={} profil={} neu={} bekannt={} geprueft={} weitere={}", r.konto, r.profil,
              r.neu, r.schon_da, r.geprueft ? "True" : "False", weitere.size());
  return r;
}

void auszug_schritt(db::Connection& conn, const config::Settings& settings, std::int64_t doc_id,
                    const std::string& text, std::vector<std::string>& notes) {
  ImportErgebnis r;
  try {
    r = importiere_text(conn, text, doc_id, std::nullopt, std::nullopt, std::nullopt, &settings);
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
    auto zahl = [&](const char* k) {
      return r.zahlungen->contains(k) && (*r.zahlungen)[k].is_number_integer() ? (*r.zahlungen)[k].get<std::int64_t>()
                                                                               : 0;
    };
    const auto zugeordnet = zahl("zugeordnet"), sammel = zahl("sammel"), rueck = zahl("ruecklastschrift");
    if (zugeordnet > 0 || sammel > 0 || rueck > 0) {
      std::string note = "Zahlungen: " + std::to_string(zugeordnet) + " Rechnungen zugeordnet";
      if (sammel > 0) note += ", " + std::to_string(sammel) + " Sammelzahlungen";
      if (rueck > 0) note += ", " + std::to_string(rueck) + " Rücklastschriften";
      notes.push_back(note);
    }
  }
}

}  // namespace fendrel::kontoauszug
