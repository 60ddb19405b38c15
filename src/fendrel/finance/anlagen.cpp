/*
 * Stores assets in the table anlagegueter and keeps the posten of a linked document in step with
 * them. Input is checked and normalised before it is written, and the asset and the posten change
 * inside one transaction so that they cannot drift apart. Yearly figures are not stored; they are
 * computed from cost, date and useful life on request. A second way in takes a state as JSON,
 * compares it with the current one and reports what was there before.
 */
#include "fendrel/finance/anlagen.hpp"

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/finance/afa.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::anlagen {

namespace {

// The order is binding: aus_zeile reads the columns by position.
constexpr const char* SPALTEN = "id, document_id, bezeichnung, anschaffung, kosten_cents, nutzungsjahre, notiz";

Anlagegut aus_zeile(const db::Zeile& z) {
  Anlagegut a;
  a.id = z[0].as_int();
  // NULL means an asset without a document; the field then stays empty.
  if (!z[1].is_null()) a.document_id = z[1].as_int();
  a.bezeichnung = z[2].as_text();
  a.anschaffung = z[3].as_text();
  a.kosten_cents = z[4].as_int();
  a.nutzungsjahre = static_cast<int>(z[5].as_int());
  a.notiz = z[6].as_text();
  return a;
}

// The read functions ask this first and return an empty result when the table does not exist yet.
bool da(db::Connection& conn) { return conn.table_exists("anlagegueter"); }

struct Geprueft {
  std::string bezeichnung, anschaffung, notiz;
};

// The four checks every asset passes, in this order; the stored forms.
Geprueft pruefen(const std::string& bezeichnung, const std::string& anschaffung, std::int64_t kosten,
                 std::int64_t jahre, const std::string& notiz) {
  Geprueft g{util::strip(bezeichnung), "", util::strip(notiz)};
  if (g.bezeichnung.empty()) throw AnlageFehler(i18n::gettext("Bitte sagen Sie, was Sie gekauft haben."));
  auto datum = models::parse_iso_date(util::strip(anschaffung));
  if (!datum) throw AnlageFehler(i18n::gettext("Das Anschaffungsdatum fehlt oder ist kein Datum."));
  // Stored in ISO form because the depreciation code reads year and month from fixed positions.
  g.anschaffung = models::iso_date(*datum);
  if (kosten <= 0) throw AnlageFehler(i18n::gettext("Der Betrag muss größer als null sein."));
  // Checked while still 64 bits wide, so the later narrowing to int in aus_zeile loses nothing.
  if (jahre < 1 || jahre > 100) throw AnlageFehler(i18n::gettext("Die Nutzungsjahre liegen zwischen 1 und 100."));
  return g;
}

// These five keys are exactly the ones uebertrage_posten demands of an asset. The row id and the
// document id are left out.
util::Json anlage_json(const Anlagegut& a) {
  return {{"bezeichnung", a.bezeichnung},
          {"anschaffung", a.anschaffung},
          {"kosten_cents", a.kosten_cents},
          {"nutzungsjahre", a.nutzungsjahre},
          {"notiz", a.notiz}};
}

}  // namespace

std::int64_t Anlagegut::jahreswert(int jahr) const {
  return afa::jahreswert(kosten_cents, anschaffung, nutzungsjahre, jahr);
}
std::int64_t Anlagegut::restwert(int jahr) const { return afa::restwert(kosten_cents, anschaffung, nutzungsjahre, jahr); }
int Anlagegut::monate(int jahr) const { return afa::monate_im_jahr(anschaffung, nutzungsjahre, jahr); }
int Anlagegut::letztes_jahr() const { return afa::letztes_jahr(anschaffung, nutzungsjahre); }

std::int64_t Jahresstand::abschreibung_cents() const {
  std::int64_t s = 0;
  for (const auto& g : gueter) s += g.jahreswert(jahr);
  return s;
}
// An asset bought after `jahr` counts here with its full cost, since nothing has been written off
// yet.
std::int64_t Jahresstand::restwert_cents() const {
  std::int64_t s = 0;
  for (const auto& g : gueter) s += g.restwert(jahr);
  return s;
}
std::int64_t Jahresstand::kosten_cents() const {
  std::int64_t s = 0;
  for (const auto& g : gueter) s += g.kosten_cents;
  return s;
}
std::vector<Anlagegut> Jahresstand::mit_wert() const {
  std::vector<Anlagegut> out;
  for (const auto& g : gueter)
    if (g.jahreswert(jahr) > 0) out.push_back(g);
  return out;
}

std::vector<Anlagegut> alle(db::Connection& conn) {
  std::vector<Anlagegut> out;
  if (!da(conn)) return out;
  // Newest acquisition first; the id settles the order within one day.
  for (const auto& z : conn.query(std::string("SELECT ") + SPALTEN +
                                  " FROM anlagegueter ORDER BY anschaffung DESC, id DESC"))
    out.push_back(aus_zeile(z));
  return out;
}

std::optional<Anlagegut> holen(db::Connection& conn, std::int64_t id) {
  if (!da(conn)) return std::nullopt;
  auto z = conn.query_one(std::string("SELECT ") + SPALTEN + " FROM anlagegueter WHERE id = ?", {id});
  if (!z) return std::nullopt;
  return aus_zeile(*z);
}

// One row at most can match: the upsert in uebertrage_posten relies on document_id being unique.
std::optional<Anlagegut> fuer_beleg(db::Connection& conn, std::int64_t document_id) {
  if (!da(conn)) return std::nullopt;
  auto z = conn.query_one(std::string("SELECT ") + SPALTEN + " FROM anlagegueter WHERE document_id = ?", {document_id});
  if (!z) return std::nullopt;
  return aus_zeile(*z);
}

std::int64_t anlegen(db::Connection& conn, std::optional<std::int64_t> document_id, const std::string& bezeichnung,
                     const std::string& anschaffung, std::int64_t kosten, std::int64_t jahre,
                     const std::string& notiz) {
  // Checked before the lookup, so bad input throws before anything is read or written.
  auto g = pruefen(bezeichnung, anschaffung, kosten, jahre, notiz);
  if (document_id) {
    // A document has one asset. A second call for the same document updates the existing row and
    // returns its id instead of inserting another.
    if (auto vorhanden = fuer_beleg(conn, *document_id)) {
      aendern(conn, vorhanden->id, bezeichnung, anschaffung, kosten, jahre, notiz);
      return vorhanden->id;
    }
  }
  return db::in_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO anlagegueter (document_id, bezeichnung, anschaffung, kosten_cents, nutzungsjahre, notiz) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {document_id ? db::Wert(*document_id) : db::Wert(nullptr), g.bezeichnung, g.anschaffung, kosten, jahre,
         g.notiz});
    // Read straight after the INSERT, because a later insert on the same connection would change
    // the value.
    const auto id = conn.last_insert_rowid();
    if (document_id) euerposten::setzen(conn, *document_id, euerposten::ANLAGE);
    return id;
  });
}

void aendern(db::Connection& conn, std::int64_t id, const std::string& bezeichnung, const std::string& anschaffung,
             std::int64_t kosten, std::int64_t jahre, const std::string& notiz) {
  auto g = pruefen(bezeichnung, anschaffung, kosten, jahre, notiz);
  db::in_transaktion(conn, [&] {
    conn.execute(
        "UPDATE anlagegueter SET bezeichnung = ?, anschaffung = ?, kosten_cents = ?, nutzungsjahre = ?, notiz = ? "
        "WHERE id = ?",
        {g.bezeichnung, g.anschaffung, kosten, jahre, g.notiz, id});
    // Must follow the UPDATE directly, since the count refers to the latest statement. Zero means
    // that no row has this id.
    if (conn.changes() == 0) throw AnlageFehler(i18n::gettext("Dieses Anlagegut gibt es nicht."));
    // The link to the document is not among the updated columns, so it is read from the row.
    auto doc = conn.scalar("SELECT document_id FROM anlagegueter WHERE id = ?", {id});
    if (!doc.is_null()) euerposten::setzen(conn, doc.as_int(), euerposten::ANLAGE);
  });
}

void loeschen(db::Connection& conn, std::int64_t id) {
  if (!da(conn)) return;
  db::in_transaktion(conn, [&] {
    // Read before the DELETE, because the link disappears with the row.
    auto doc = conn.scalar("SELECT document_id FROM anlagegueter WHERE id = ?", {id});
    conn.execute("DELETE FROM anlagegueter WHERE id = ?", {id});
    if (doc.is_null()) return;
    const auto posten = euerposten::lesen(conn, doc.as_int());
    // The posten is cleared if it is still ANLAGE; another value chosen in the meantime stays. The
    // recorded source is kept as well, with HAND standing in when there is none.
    euerposten::setzen(conn, doc.as_int(), posten == euerposten::ANLAGE ? "" : posten,
                       euerposten::quelle(conn, doc.as_int()).empty() ? std::string(euerposten::HAND)
                                                                       : euerposten::quelle(conn, doc.as_int()));
  });
}

util::Json posten_zustand(db::Connection& conn, std::int64_t document_id) {
  util::Json z = {{"posten", euerposten::lesen(conn, document_id)}, {"anlage", nullptr}};
  if (auto a = fuer_beleg(conn, document_id)) z["anlage"] = anlage_json(*a);
  return z;
}

// Applies a received state to a document and returns the previous state and whether something
// changed. A plain string carries the posten alone; an object carries the posten and the asset.
// Validation is finished before the transaction starts, so a refused input leaves the data
// untouched.
std::pair<util::Json, bool> uebertrage_posten(db::Connection& conn, std::int64_t document_id,
                                              const util::Json& empfangen) {
  const auto jetzt = posten_zustand(conn, document_id);
  // Without an asset the previous state is reported as a plain string, otherwise as an object.
  // Both are shapes that `empfangen` may have.
  const util::Json vorher = jetzt["anlage"].is_null() ? util::Json(jetzt["posten"]) : jetzt;
  const auto abgelehnt = std::make_pair(vorher, false);

  std::string posten;
  util::Json anlage = nullptr;
  if (empfangen.is_string()) {
    posten = util::strip(empfangen.get<std::string>());
    // A bare ANLAGE says nothing about the asset's details, so the present ones are kept. With any
    // other string `anlage` stays null, which removes the asset below.
    if (posten == euerposten::ANLAGE) anlage = jetzt["anlage"];
  } else if (empfangen.is_object()) {
    if (empfangen.size() != 2 || !empfangen.contains("posten") || !empfangen.contains("anlage") ||
        !empfangen["posten"].is_string())
      return abgelehnt;
    posten = util::strip(empfangen["posten"].get<std::string>());
    anlage = empfangen["anlage"];
  } else {
    return abgelehnt;
  }
  // An empty posten is valid and clears the entry; an unknown one is refused.
  if (!posten.empty() && !euerposten::finden(posten)) return abgelehnt;
  if (!anlage.is_null()) {
    // Asset details are accepted together with ANLAGE only. Five entries plus the five names
    // checked below rule out additional keys.
    if (posten != euerposten::ANLAGE || !anlage.is_object() || anlage.size() != 5) return abgelehnt;
    for (const char* k : {"bezeichnung", "anschaffung", "notiz"})
      if (!anlage.contains(k) || !anlage[k].is_string()) return abgelehnt;
    for (const char* k : {"kosten_cents", "nutzungsjahre"})
      if (!anlage.contains(k) || !anlage[k].is_number_integer()) return abgelehnt;
    // The same checks as for direct entry, but here a failure becomes a refusal instead of an
    // exception.
    try {
      auto g = pruefen(anlage["bezeichnung"].get<std::string>(), anlage["anschaffung"].get<std::string>(),
                       anlage["kosten_cents"].get<std::int64_t>(), anlage["nutzungsjahre"].get<std::int64_t>(),
                       anlage["notiz"].get<std::string>());
      // The normalised forms replace the received ones, so that a difference in surrounding blanks
      // alone does not count as a change below.
      anlage["bezeichnung"] = g.bezeichnung;
      anlage["anschaffung"] = g.anschaffung;
      anlage["notiz"] = g.notiz;
    } catch (const AnlageFehler&) {
      return abgelehnt;
    }
  }
  const util::Json neu = {{"posten", posten}, {"anlage", anlage}};
  // An identical state also returns false, so false means "nothing changed" and not necessarily
  // "invalid".
  if (neu == jetzt) return abgelehnt;

  db::in_transaktion(conn, [&] {
    if (anlage.is_null()) {
      conn.execute("DELETE FROM anlagegueter WHERE document_id = ?", {document_id});
    } else {
      // Updating in place on conflict keeps the id of an existing asset.
      conn.execute(
          "INSERT INTO anlagegueter (document_id, bezeichnung, anschaffung, kosten_cents, nutzungsjahre, notiz) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(document_id) DO UPDATE SET bezeichnung = excluded.bezeichnung, "
          "anschaffung = excluded.anschaffung, kosten_cents = excluded.kosten_cents, "
          "nutzungsjahre = excluded.nutzungsjahre, notiz = excluded.notiz",
          {document_id, anlage["bezeichnung"].get<std::string>(), anlage["anschaffung"].get<std::string>(),
           anlage["kosten_cents"].get<std::int64_t>(), anlage["nutzungsjahre"].get<std::int64_t>(),
           anlage["notiz"].get<std::string>()});
    }
    euerposten::setzen(conn, document_id, posten);
  });
  return {vorher, true};
}

std::optional<std::int64_t> kosten_aus_beleg(db::Connection& conn, const config::Settings& settings,
                                             std::int64_t document_id) {
  auto z = conn.query_one("SELECT net_amount_cents, gross_amount_cents FROM extractions WHERE document_id = ?",
                          {document_id});
  if (!z) return std::nullopt;
  const std::int64_t netto = (*z)[0].is_null() ? 0 : (*z)[0].as_int();
  const std::int64_t brutto = (*z)[1].is_null() ? 0 : (*z)[1].as_int();
  // A Kleinunternehmer gets the gross amount, others the net amount. With 10000 net and 11900
  // gross that is 11900 or 10000; if the net amount is missing, it is 11900 for both. A missing
  // amount counts as 0, so a row with neither gives 0 and not an empty result.
  if (settings.profil.steuerstatus() == "kleinunternehmer" || netto == 0) return brutto != 0 ? brutto : netto;
  return netto;
}

// Loads the assets of all years; the methods of Jahresstand work out what falls into `jahr`.
Jahresstand jahresstand(db::Connection& conn, int jahr) { return Jahresstand{jahr, alle(conn)}; }

}  // namespace fendrel::anlagen
