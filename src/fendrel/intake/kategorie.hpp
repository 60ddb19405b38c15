#pragma once
// What a document's category does and how it changes, and the links between
// a finance document and records or other files. A category set by hand
// (source HAND) is never overwritten by automation.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::kategorie {

inline const std::vector<std::string> KATEGORIEN = {"BELEG", "UNTERLAGE", "SONSTIGE"};

// What hangs on a document's finance role.
struct Abhaengigkeiten {
  bool extraktion = false;
  std::optional<std::int64_t> betrag_cents;
  std::optional<std::string> waehrung;
  std::int64_t zahlungen = 0;  // payment shares + linked bookings
  std::int64_t fristen = 0;
  std::int64_t skonto = 0;
  std::int64_t forderung = 0;
  std::int64_t rechnung = 0;   // issued invoices
  bool vorhanden() const { return extraktion || zahlungen || fristen || skonto || forderung; }
  util::Json to_json() const;
};

class KategorieFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return art; }
  KategorieFehler(const std::string& text, std::optional<Abhaengigkeiten> folgen = std::nullopt,
                  Fehlerart art = Fehlerart::ungueltig)
      : Fehler(text), folgen(std::move(folgen)), art(art) {}
  std::optional<Abhaengigkeiten> folgen;
  // konflikt where the document's state forbids the change (an issued invoice)
  Fehlerart art;
};

struct Ergebnis {
  std::string kategorie;
  Abhaengigkeiten folgen;
  bool neu_lesen = false;
};

// Sets the automatic category unless a person decided; whether a row changed.
// Inside the caller's transaction.
bool setze_auto(db::Connection& conn, std::int64_t document_id, const std::optional<std::string>& kategorie,
                const std::string& grund);
// The category a person chose: HAND category, else BELEG for the older hand value BELEG.
std::optional<std::string> hand(const models::DocumentRecord& doc);
std::optional<std::string> hand(db::Connection& conn, std::int64_t document_id);
Abhaengigkeiten abhaengigkeiten(db::Connection& conn, std::int64_t document_id);
// Replaces the text-only search index step (`rag::suchindex_schritt` without
// a model) for tests: (connection, document id, cleaned text).
using Textindex = std::function<void(db::Connection&, std::int64_t document_id, const std::string& text)>;

Ergebnis setze_hand(db::Connection& conn, const config::Settings* settings, std::int64_t document_id,
                    const std::string& kategorie, bool bestaetigt = false, const Textindex& textindex = {});

// Files the document and indexes its text (without embeddings) when it has
// no search chunks yet; never throws. Called after a hand category once no
// transaction is open (a file move never belongs inside one).
void nachziehen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                const Textindex& textindex = {});

// One disputable case of the stock.
struct Fall {
  std::int64_t id = 0;
  std::string name;
  std::string gruppe;  // hand_kein_beleg, sonstiges_mit_betrag, sonstiges_ohne_betrag, pruefliste_ohne_zahlen
  std::optional<std::string> vorschlag;
  std::string grund;
  std::optional<std::int64_t> betrag_cents;
  util::Json to_json() const;
};
// Read-only: documents without category that a person once marked as no
// finance document, whose type is OTHER, or that wait for review for lack of
// numbers or text; with today's decision before the model.
std::vector<Fall> vorschau(db::Connection& conn, int grenze = 500);

void verknuepfe(db::Connection& conn, std::int64_t beleg_id, std::int64_t datei_id);
bool loese(db::Connection& conn, std::int64_t beleg_id, std::int64_t datei_id);
struct Partner {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> kategorie, datei_art;
  std::string rolle;  // "datei" or "beleg"
  bool im_papierkorb = false;
};
std::vector<Partner> verknuepfungen(db::Connection& conn, std::int64_t document_id);

// Another device's link entry (key "<sha256 of finance document>|<sha256 of file>").
// nullopt: a document is not here yet and the entry waits; otherwise
// (previous state or nothing for a bad key, whether it changed). Journals nothing.
std::optional<std::pair<std::optional<bool>, bool>> uebertrage_verknuepfung(db::Connection& conn,
                                                                             const std::string& schluessel,
                                                                             bool besteht);
// Another device's category entry: (previous hand category, whether it changed);
// nullopt while the federation carries categories as finance objects (the entry waits).
// `als_finanzobjekt`: the federation's single-event lock for "kategorie".
std::optional<std::pair<std::optional<std::string>, bool>> uebertrage_kategorie(
    db::Connection& conn, std::int64_t document_id, const util::Json& wert, bool als_finanzobjekt = false);

}  // namespace fendrel::kategorie

namespace fendrel::belegnutzung {

inline constexpr const char* BETRIEBLICH = "betrieblich";
inline constexpr const char* PRIVAT = "privat";

class NutzungFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

std::string lesen(db::Connection& conn, std::int64_t document_id);
bool ist_eigene_rechnung(db::Connection& conn, std::int64_t document_id);
// Sets the use by hand; returns the previous use.
std::string setzen(db::Connection& conn, std::int64_t document_id, const std::string& nutzung);
// Another device's use: (previous, whether it changed); journals nothing.
std::pair<std::string, bool> uebertrage(db::Connection& conn, std::int64_t document_id, const std::string& nutzung);

}  // namespace fendrel::belegnutzung
