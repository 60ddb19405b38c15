// Receiving contacts and issued registers from another device. Every step
// either takes the object over exactly or refuses with a fixed reason, and
// the caller's savepoint makes a refusal change nothing. Issued rows are
// inserted as issued (the protection triggers guard updates and deletions,
// never the first insert), with the partner's number row and protocol, so
// no number of this device's series is taken.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/ocr/erechnung.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/kontakte.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/rechnungen/verbund_pfade.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::rechnungen::verbund {

namespace fs = std::filesystem;
using util::Json;

namespace {

auto log() { return logging_setup::get_logger("rechnungen.verbund"); }

// Refuses the object by throwing a fixed reason, which uebertrage catches, rolls back and logs, so
// the entry waits. Being noreturn, it lets callers go on using a value they have just checked,
// without an else branch.
[[noreturn]] void nein(const char* grund) { throw Registerkonflikt(grund); }

// Folds a missing key, a non-string value and a non-object into the empty string, so callers test
// for empty to mean missing. The contains check comes first because reading an absent key through
// operator[] on a const Json is undefined.
std::string text(const Json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}
// Maps JSON to a bindable value: null becomes SQL NULL, integers and strings keep their type, and
// everything else, such as an object or a boolean, is stored as its JSON text.
db::Wert wert_aus(const Json& j) {
  if (j.is_null()) return db::Wert();
  if (j.is_number_integer()) return db::Wert(j.get<std::int64_t>());
  if (j.is_string()) return db::Wert(j.get<std::string>());
  return db::Wert(util::dumps(j));
}

// ---- contacts ---------------------------------------------------------------

bool kontakt_empfangen(db::Connection& conn, const std::string& schluessel, const Json& wert) {
  // The journal key and the identity inside the value must agree; otherwise a state could be
  // applied to a different contact than the one it was filed under.
  if (!wert.is_object() || text(wert, "global_id") != schluessel || !wert.contains("daten"))
    nein("Kontaktidentität oder Daten");
  const Json& daten = wert["daten"];
  try {
    // The fields are accepted only if kontakte::werte returns them unchanged, because they are
    // stored exactly as received and later compared and hashed as such. The refusal thrown here is
    // a Registerkonflikt, so the KontaktFehler handler below does not intercept it.
    if (kontakte::werte(daten) != daten) nein("Kontaktidentität oder Daten");
  } catch (const kontakte::KontaktFehler&) {
    nein("Kontaktidentität oder Daten");
  }
  const bool geloescht = wert.value("geloescht", false);
  // Deletion is final: once a tombstone exists, any later state for this id, including a repeated
  // deletion, counts as handled without change. Without this a delayed older state would bring the
  // contact back.
  if (conn.scalar("SELECT 1 FROM finanzverbund_tombstones WHERE art = 'kontakt' AND global_id = ?", {schluessel})
          .is_null() == false)
    return false;
  const auto id = conn.scalar("SELECT id FROM kontakte WHERE global_id = ?", {schluessel});
  if (!id.is_null()) {
    const Json hier = kontakt(conn, id.as_int());
    if (!geloescht && hier == daten) return false;
    // The sender names the hash of the state it started from. It must equal the hash of the
    // contact as it stands here, or both sides have changed it and taking the new state would lose
    // the local edit. A missing basis is refused too, and deletions are held to the same rule. A
    // contact not yet known here needs no basis.
    const Json& basis = wert.contains("basis") ? wert["basis"] : Json(nullptr);
    if (!basis.is_string() || basis.get<std::string>() != hashwert(hier)) nein("Kontakt wurde unabhängig geaendert");
  }
  if (geloescht) {
    // The tombstone is written even when the contact was never here, so that a state arriving
    // after its own deletion is ignored by the check above.
    conn.execute("INSERT OR REPLACE INTO finanzverbund_tombstones (art, global_id, wert_json) VALUES ('kontakt', ?, ?)",
                 {schluessel, journal::json_text(wert)});
    if (!id.is_null()) conn.execute("DELETE FROM kontakte WHERE id = ?", {id});
    return true;
  }
  std::vector<db::Wert> p;
  // The values are bound by position, so the order of kontakte::FELDER must match the column lists
  // of both statements below; a changed field list means changing both. A value that is not a
  // string throws a JSON exception, which leaves the entry waiting.
  for (auto f : kontakte::FELDER) p.emplace_back(daten[std::string(f)].get<std::string>());
  if (!id.is_null()) {
    p.emplace_back(util::lokale_zeit("%Y-%m-%d %H:%M:%S"));
    p.emplace_back(id);
    conn.execute("UPDATE kontakte SET name = ?, ansprechpartner = ?, strasse = ?, plz = ?, ort = ?, land = ?, "
                 "email = ?, ust_id = ?, notiz = ?, leitweg_id = ?, geaendert = ? WHERE id = ?",
                 p);
  } else {
    // A different contact of the same name here violates the unique name: the entry waits.
    p.emplace_back(schluessel);
    conn.execute("INSERT INTO kontakte (name, ansprechpartner, strasse, plz, ort, land, email, ust_id, notiz, "
                 "leitweg_id, global_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 p);
  }
  return true;
}

// ---- registers --------------------------------------------------------------

// What must be equal on every device: the register fields without the
// local draft key and the local times.
Json original(const Json& daten) {
  Json o = daten;
  o.erase("entwurf_kennung");
  o.erase("angelegt");
  o.erase("gestellt_am");
  return o;
}

// Thaws the frozen invoice state and turns every failure into the one fixed reason, so a damaged
// state makes the entry wait. The object must already be known to contain "daten".
Rechnung stand_von(const Json& obj) {
  try {
    return stand::auftauen(text(obj["daten"], "stand"));
  } catch (const std::exception&) {
    nein("Kein vollständiges Ausgangsoriginal");
  }
}

// Gives the frozen state as plain JSON for comparing single fields. Unparsable text yields an
// empty object instead of an exception, so its fields read as null in the comparisons.
Json stand_json(const std::string& t) {
  try {
    return Json::parse(t);
  } catch (const Json::exception&) {
    return Json::object();
  }
}

// The local document row behind a received object; the id and path become document_id and datei of
// the inserted invoice row.
struct Beleg {
  std::int64_t id = 0;
  std::string pfad;
};

// Proves that the outgoing document of a received object lies here byte for byte, then brings its
// document row in line with the frozen state. It does write (copy mark, extraction, source,
// status), so it must run inside a savepoint. The register path calls it for each object of a
// group, and uebertrage calls it once more for the document of a number conflict.
Beleg beleg_pruefen(db::Connection& conn, const config::Settings& s, const Json& obj) {
  const Json& d = obj["daten"];
  const std::string status = text(obj, "status"), art = text(d, "art");
  if ((status != "gestellt" && status != "storniert") || (art != "rechnung" && art != "storno"))
    nein("Kein vollständiges Ausgangsoriginal");
  const Rechnung r = stand_von(obj);
  const std::string sha = text(obj, "beleg_sha256");
  // The outer fields must repeat what the frozen state says: cancellation or not, number and date.
  // The document hash must appear identically in the object and in its register fields, so that
  // the file checked below is the one the register names.
  if ((art == "storno") != r.ist_storno() || text(d, "nummer") != r.felder().nummer ||
      text(d, "datum") != r.felder().datum.iso() || sha.empty() || sha != text(d, "pdf_sha256"))
    nein("Kein vollständiges Ausgangsoriginal");
  // A document deleted here counts as absent, so the register waits instead of pointing at a
  // deleted document.
  auto z = conn.query_one("SELECT id, stored_path, deleted_at, duplicate_of FROM documents WHERE sha256 = ?", {sha});
  if (!z || !(*z)[2].is_null()) nein("Originalbeleg fehlt");
  const std::int64_t id = (*z)[0].as_int();
  if (!(*z)[3].is_null()) {
    // This device's reading took the partner's invoice for a copy of its own
    // outgoing document under the same number: it is another document, the
    // number clash the receipt below records, and stays a document of its own.
    const bool gleiche_nummer =
        !conn.scalar("SELECT 1 FROM rechnungen WHERE document_id = ? AND nummer = ?", {(*z)[3], text(d, "nummer")})
             .is_null();
    if (!gleiche_nummer) nein("Originalbeleg fehlt");
    conn.execute("UPDATE documents SET duplicate_of = NULL WHERE id = ?", {id});
  }
  const std::string gespeichert = (*z)[1].as_text();
  const auto voll = im_datenordner(s.data_dir, gespeichert);
  if (!voll) nein("Originalpfad");
  std::error_code ec;
  // The file is hashed again from disk; the hash in the document row only says what was once
  // stored, not what lies there now.
  if (!fs::is_regular_file(*voll, ec) || util::sha256_file_hex(*voll) != sha) nein("Originaldatei fehlt oder weicht ab");
  if (!text(d, "xml_sha256").empty()) {
    // An XRechnung's e-invoice is the file beside its visible PDF; any other
    // e-invoice is embedded in the PDF.
    std::optional<std::string> xml;
    if (r.ist_xrechnung()) {
      const fs::path neben = xml_neben(*voll);
      if (fs::is_regular_file(neben, ec)) xml = util::try_read_file(neben);
    } else {
      xml = ocr::pdf_anhang_xml(*voll);
    }
    // The XML must match the register's hash exactly. For an XRechnung whose neighbouring file has
    // not arrived yet, this is the refusal that keeps the register waiting; a later attempt
    // succeeds once that file lies beside the PDF.
    if (!xml || util::sha256_hex(*xml) != d["xml_sha256"].get<std::string>()) nein("XML-Original fehlt");
  }
  // Manual corrections to the document's content would contradict the frozen state, and replacing
  // them silently would lose local work, so the entry waits.
  if (conn.scalar("SELECT count(*) FROM corrections WHERE document_id = ?", {id}).as_int() > 0)
    nein("Originalbeleg enthält lokale Inhaltskorrekturen");
  const models::Extraction soll = ausstellen::extraktion(r);
  // Only an invoice issued or taken over here makes the stored extraction a
  // record of the frozen state; otherwise it is this device's own reading of
  // the very file the register names (its bytes are checked above), and the
  // frozen state, from which every later reading of an issued invoice comes,
  // replaces it.
  const bool geschuetzt = !conn.scalar("SELECT 1 FROM rechnungen WHERE document_id = ?", {id}).is_null();
  models::ValidationReport ok;
  ok.status = "OK";
  if (auto ist = db::get_extraction(conn, id)) {
    // Only type, number, date, net, VAT, gross and currency decide whether the stored reading
    // agrees. Differences in other extracted fields neither refuse the register nor cause the
    // extraction to be replaced.
    const bool gleich = soll.to_json()["document_type"] == ist->to_json()["document_type"] &&
                        soll.invoice_number == ist->invoice_number && soll.document_date == ist->document_date &&
                        soll.net_amount == ist->net_amount && soll.vat_amount == ist->vat_amount &&
                        soll.gross_amount == ist->gross_amount && soll.currency == ist->currency;
    if (!gleich) {
      if (geschuetzt) nein("Abweichender Originalbetrag oder Rechnungsinhalt");
      log()->info("Beleg {} wird Ausgangsoriginal: die hiesige Lesung weicht dem gestellten Stand", id);
      db::save_extraction(conn, id, soll, ok);
    }
  } else {
    if (geschuetzt) nein("Geschütztes Original ohne Extraktion");
    db::save_extraction(conn, id, soll, ok);
  }
  // IS NOT also matches a null source, which a plain inequality would skip, and rows that already
  // carry the value are left untouched.
  conn.execute("UPDATE documents SET source = 'rechnung' WHERE id = ? AND source IS NOT 'rechnung'", {id});
  if (conn.scalar("SELECT status FROM documents WHERE id = ?", {id}).as_text() != "PROCESSED")
    db::set_status(conn, id, models::DocumentStatus::PROCESSED);
  return {id, gespeichert};
}

// Finds the local row for a global id, first by the row's own identity, then by an alias recorded
// when the same invoice was recognised here under a different id. Nothing means the invoice is not
// known here under either.
std::optional<std::int64_t> lokal(db::Connection& conn, const std::string& gid) {
  auto id = conn.scalar("SELECT id FROM rechnungen WHERE global_id = ?", {gid});
  if (!id.is_null()) return id.as_int();
  id = conn.scalar("SELECT rechnung_id FROM rechnung_verbund_alias WHERE global_id = ?", {gid});
  if (!id.is_null()) return id.as_int();
  return std::nullopt;
}

// The local side of the comparison with a received object, in the same field layout. The row must
// exist, because the fallback reads it without a check.
Json lokale_daten(db::Connection& conn, std::int64_t id) {
  auto o = register_objekt(conn, id);
  if (o) return (*o)["daten"];
  // A local row that carries no register (a draft, an offer): its fields as they are.
  auto z = conn.query_one("SELECT * FROM rechnungen WHERE id = ?", {id});
  // Every register field is set, with null where the column is null, so a draft or offer can be
  // compared with a received register and simply comes out different.
  Json d = Json::object();
  for (const char* f : REGISTERFELDER)
    d[f] = (*z)[f].is_null() ? Json(nullptr) : std::string(f) == "mahnstufe" ? Json((*z)[f].as_int()) : Json((*z)[f].as_text());
  return d;
}

// Takes over the number row and the issue protocol for an invoice whose row already exists
// locally. Existing entries have to match and missing ones are added as received, so a repeated
// receipt adds nothing.
void nummer_pruefen(db::Connection& conn, std::int64_t id, const Json& obj) {
  const Json n = obj.value("nummer", Json(nullptr));
  const std::string nummer = text(obj["daten"], "nummer");
  if (!n.is_object() || text(n, "nummer") != nummer || !n.contains("laufend") || !n["laufend"].is_number_integer())
    nein("Originaler Nummernnachweis fehlt");
  if (auto z = conn.query_one("SELECT reihe, kreis, jahr, laufend, nummer, vergeben, rechnung_id FROM nummern WHERE "
                              "nummer = ?",
                              {nummer})) {
    // A number held here by another invoice is a number conflict and is recorded as such by
    // uebertrage. If the same invoice holds it, series, circle, year, running number and time of
    // issue must all agree; a mismatch there only makes the entry wait.
    if ((*z)[6].is_null() || (*z)[6].as_int() != id) throw Nummernkonflikt(obj, (*z)[6].is_null() ? id : (*z)[6].as_int());
    if ((*z)[0].as_text() != text(n, "reihe") || (*z)[1].as_text() != text(n, "kreis") ||
        (*z)[2].as_int() != n.value("jahr", Json(0)).get<std::int64_t>() ||
        (*z)[3].as_int() != n["laufend"].get<std::int64_t>() || (*z)[5].as_text() != text(n, "vergeben"))
      nein("Abweichende Nummernvergabe");
  } else {
    if (!n.contains("jahr") || !n["jahr"].is_number_integer()) nein("Originaler Nummernnachweis fehlt");
    conn.execute("INSERT INTO nummern (reihe, kreis, jahr, laufend, nummer, rechnung_id, vergeben) VALUES (?, ?, ?, ?, "
                 "?, ?, ?)",
                 {text(n, "reihe"), text(n, "kreis"), n["jahr"].get<std::int64_t>(), n["laufend"].get<std::int64_t>(),
                  nummer, id, text(n, "vergeben")});
  }
  const Json& prot = obj.contains("protokoll") ? obj["protokoll"] : Json(nullptr);
  if (!prot.is_array()) nein("Kein originaler Ausstellnachweis");
  // All protocol entries are checked before any is written: each must be an allocation or an issue
  // and must name this very invoice number.
  for (const auto& p : prot) {
    const std::string art = text(p, "art");
    if ((art != "vergabe" && art != "gestellt") || text(p, "nummer") != nummer) nein("Kein originaler Ausstellnachweis");
  }
  for (const auto& p : prot) {
    const std::string h = hashwert(p);
    // The hash table remembers which protocol entries were taken over, so receiving the same
    // register again skips them.
    if (!conn.scalar("SELECT 1 FROM rechnung_verbund_protokoll WHERE hash = ?", {h}).is_null()) continue;
    const db::Wert laufend = p.contains("laufend") ? wert_aus(p["laufend"]) : db::Wert();
    // The entry may already stand in the protocol without a remembered hash; then only the hash is
    // added and no second row appears. "laufend IS ?" is needed because a null running number
    // would never match with an equals sign.
    const bool da = !conn.scalar("SELECT 1 FROM nummern_protokoll WHERE zeit = ? AND art = ? AND kreis = ? AND "
                                 "laufend IS ? AND nummer = ? AND geraet = ? AND text = ?",
                                 {text(p, "zeit"), text(p, "art"), text(p, "kreis"), laufend, text(p, "nummer"),
                                  text(p, "geraet"), text(p, "text")})
                         .is_null();
    if (!da)
      conn.execute("INSERT INTO nummern_protokoll (zeit, art, kreis, laufend, nummer, geraet, text) VALUES (?, ?, ?, ?, "
                   "?, ?, ?)",
                   {text(p, "zeit"), text(p, "art"), text(p, "kreis"), laufend, text(p, "nummer"), text(p, "geraet"),
                    text(p, "text")});
    conn.execute("INSERT INTO rechnung_verbund_protokoll (hash) VALUES (?)", {h});
  }
}

// A bezug to a row without a register of its own (an offer) is not carried.
std::optional<std::int64_t> register_bezug(db::Connection& conn, const db::Wert& id) {
  if (id.is_null()) return std::nullopt;
  auto art = conn.scalar("SELECT art FROM rechnungen WHERE id = ?", {id});
  if (art.is_null() || (art.as_text() != "rechnung" && art.as_text() != "storno")) return std::nullopt;
  return id.as_int();
}

// Checks a cancellation or partial correction against the invoice it corrects; other objects pass
// at once. The target is looked up through lokal, so this has to run after all rows of the group
// have been inserted.
void korrektur_pruefen(db::Connection& conn, std::int64_t id, const Json& obj, const std::set<std::string>& gruppe) {
  const Rechnung r = stand_von(obj);
  if (!r.ist_storno()) return;
  const Json& refs = obj["refs"];
  const std::string storno_von = text(refs, "storno_von"), bezug = text(refs, "bezug");
  const std::string ziel = !storno_von.empty() ? storno_von : bezug;
  // The corrected invoice must travel in the same group; being present on this device alone is not
  // enough.
  if (ziel.empty() || !gruppe.count(ziel)) nein("Korrekturoriginal fehlt");
  const auto ort = lokal(conn, ziel);
  if (!ort) nein("Korrekturoriginal fehlt");
  const auto z = ablage::lies(conn, *ort);
  const bool voll = r.felder().korrektur == Korrektur::voll;
  // A full cancellation names its invoice in storno_von. A partial correction leaves that empty
  // and uses bezug, and register_pruefen tells the two apart by the same columns.
  const bool passt_art = voll ? !storno_von.empty() : (storno_von.empty() && !bezug.empty());
  if (z.art != "rechnung" || !z.stand || !passt_art) nein("Korrekturbezug oder Originalbetrag weicht ab");
  const Json a = stand_json(*z.stand), k = stand_json(text(obj["daten"], "stand"));
  bool gleich = k.value("storno_von_nummer", Json(nullptr)) == a.value("nummer", Json(nullptr)) &&
                k.value("storno_von_datum", Json(nullptr)) == a.value("datum", Json(nullptr));
  // Issuer, recipient, currency and tax case must be equal for each correction. A full
  // cancellation must also repeat the line items, discounts and deducted down payments, while a
  // partial one may differ there. A field absent on both sides compares as null and counts as
  // equal.
  for (const char* f : {"aussteller", "empfaenger", "waehrung", "steuerfall"})
    gleich = gleich && k.value(f, Json(nullptr)) == a.value(f, Json(nullptr));
  if (voll)
    for (const char* f : {"positionen", "nachlaesse", "vorrechnungen"})
      gleich = gleich && k.value(f, Json(nullptr)) == a.value(f, Json(nullptr));
  if (!gleich) nein("Korrekturbezug oder Originalbetrag weicht ab");
  (void)id;
}

// Checks the deducted down payments one by one against the invoices they refer to and stores the
// links. The list is positional: entry i of "abschlaege" belongs to entry i of vorrechnungen in
// the frozen state, so both must have the same length.
void abschlaege_pruefen(db::Connection& conn, std::int64_t id, const Json& obj) {
  const Rechnung r = stand_von(obj);
  const Json& ab = obj.contains("abschlaege") ? obj["abschlaege"] : Json(nullptr);
  if (!ab.is_array() || ab.size() != r.felder().vorrechnungen.size()) nein("Abschlagsbezüge unvollständig");
  const auto selbst = ablage::lies(conn, id);
  for (std::size_t i = 0; i < ab.size(); ++i) {
    const auto aid = ab[i].is_string() ? lokal(conn, ab[i].get<std::string>()) : std::nullopt;
    if (!aid) nein("Abweichendes Abschlagsoriginal");
    const auto a = ablage::lies(conn, *aid);
    if (!a.stand) nein("Abweichendes Abschlagsoriginal");
    const Rechnung ar = stand::auftauen(*a.stand);
    const auto& af = ar.felder();
    // The deduction rebuilt from the local down payment must equal the one frozen in the invoice,
    // with the same recipient, currency and sender. While the deducting invoice is still issued,
    // its down payments must be issued too. If it is cancelled, or is itself a cancellation, a
    // cancelled down payment is accepted.
    const bool ok = ausstellen::vorrechnung_aus(a) == r.felder().vorrechnungen[i] &&
                    af.rechnungsart == Rechnungsart::abschlag &&
                    stand_json(*a.stand).value("empfaenger", Json(nullptr)) ==
                        stand_json(text(obj["daten"], "stand")).value("empfaenger", Json(nullptr)) &&
                    af.waehrung == r.felder().waehrung && a.absender == selbst.absender &&
                    (selbst.status != "gestellt" || r.ist_storno() || a.status == "gestellt");
    if (!ok) nein("Abweichendes Abschlagsoriginal");
    // A repeated receipt finds the link already stored; OR IGNORE lets it pass without an error.
    conn.execute("INSERT OR IGNORE INTO rechnung_verbund_abschlaege (rechnung_id, position, abschlag_id) VALUES (?, ?, ?)",
                 {id, static_cast<std::int64_t>(i), *aid});
  }
}

// The whole register must stay consistent after the receipt.
void register_pruefen(db::Connection& conn) {
  std::map<std::string, int> abgezogen;
  // A down payment number may be deducted by one issued invoice only. Cancelled invoices are left
  // out of the count, so after a cancellation the same down payment can be deducted again in a new
  // invoice.
  for (const auto& z : conn.query("SELECT stand FROM rechnungen WHERE art = 'rechnung' AND status = 'gestellt' AND "
                                  "stand IS NOT NULL")) {
    const Json j = stand_json(z[0].as_text());
    if (j.contains("vorrechnungen") && j["vorrechnungen"].is_array())
      for (const auto& v : j["vorrechnungen"])
        if (++abgezogen[text(v, "nummer")] > 1) nein("Abschlag doppelt verwendet");
  }
  if (!conn.scalar("SELECT 1 FROM rechnungen r WHERE r.art = 'rechnung' AND EXISTS (SELECT 1 FROM rechnungen v WHERE "
                   "v.storno_von = r.id AND v.status IN ('gestellt','storniert')) AND EXISTS (SELECT 1 FROM rechnungen t "
                   "WHERE t.art = 'storno' AND t.storno_von IS NULL AND t.bezug = r.id AND t.status IN "
                   "('gestellt','storniert'))")
           .is_null())
    nein("Vollstorno und Teilkorrektur schließen sich aus");
  for (const auto& z : conn.query("SELECT DISTINCT bezug FROM rechnungen WHERE art = 'storno' AND storno_von IS NULL AND "
                                  "bezug IS NOT NULL AND status IN ('gestellt','storniert')")) {
    // The credited total may reach the gross amount but not exceed it: with an original of 119.00,
    // credits of 100.00 and 19.00 pass, while 100.00 and 19.01 are refused.
    const auto original = ablage::lies(conn, z[0].as_int());
    if (original.art == "rechnung" && original.stand &&
        ablage::gutgeschrieben(conn, original.id) > ablage::brutto(original))
      nein("Korrekturen überschreiten Originalbetrag");
  }
}

// Takes over a whole register group or throws. The order is fixed: structure, documents, matching
// with local rows, inserting new rows, then references, numbers, statuses and corrections, and
// finally the register as a whole. Writes happen along the way, so the caller's savepoint is what
// undoes a partial receipt.
void register_empfangen(db::Connection& conn, const config::Settings& s, const std::string& schluessel,
                        const Json& wert) {
  // "fehlt" must be present and empty: a group whose sender lists missing parts is not taken over
  // in pieces but waits.
  if (!wert.is_object() || text(wert, "wurzel") != schluessel || !wert.contains("fehlt") || !wert["fehlt"].is_array() ||
      !wert["fehlt"].empty() || !wert.contains("objekte") || !wert["objekte"].is_array())
    nein("Registerabhängigkeit fehlt");
  std::map<std::string, Json> objekte;
  for (const auto& o : wert["objekte"]) {
    const std::string g = text(o, "global_id");
    // This check establishes that every object has an identity, "daten" and "refs", which the
    // helpers below then use without testing again. A second object with the same id makes emplace
    // fail and is refused.
    if (g.empty() || !o.contains("daten") || !o["daten"].is_object() || !o.contains("refs") || !o["refs"].is_object() ||
        !objekte.emplace(g, o).second)
      nein("Doppelte Registeridentität");
  }
  if (!objekte.count(schluessel)) nein("Doppelte Registeridentität");
  std::set<std::string> gruppe;
  for (const auto& [g, _] : objekte) gruppe.insert(g);

  std::map<std::string, Beleg> belege;
  // All documents are checked before any row of the group is inserted. beleg_pruefen protects the
  // stored extraction as soon as an invoice row points at the document, so running it after the
  // inserts would refuse first-time receipts whose local reading differs.
  for (const auto& [g, o] : objekte) belege[g] = beleg_pruefen(conn, s, o);

  std::map<std::string, std::int64_t> ids;
  for (const auto& [g, o] : objekte) {
    if (auto id = lokal(conn, g)) {
      // An issued invoice does not change, so a known one must match the received fields exactly,
      // apart from the draft key and local times that original() removes.
      if (original(lokale_daten(conn, *id)) != original(o["daten"])) nein("Unveränderliches Original weicht ab");
      ids[g] = *id;
      continue;
    }
    // The global id is unknown, but the same invoice may be here under another identity, so it is
    // searched by number or by document. Two hits mean that the number points to one row and the
    // document to another, and no choice between them is made.
    const auto kandidaten = conn.query("SELECT id, nummer, document_id FROM rechnungen WHERE nummer = ? OR "
                                       "(document_id IS NOT NULL AND document_id = ?)",
                                       {text(o["daten"], "nummer"), belege[g].id});
    if (kandidaten.size() > 1) nein("Mehrdeutiges Original");
    if (kandidaten.size() == 1) {
      const std::int64_t hier = kandidaten[0][0].as_int();
      // The contents differ. With the same number on a different document, two devices issued
      // different invoices under one number, which is a number conflict. Otherwise, for example
      // when the same document carries another number here, the entry just waits.
      if (original(lokale_daten(conn, hier)) != original(o["daten"])) {
        const bool gleiche_nummer = kandidaten[0][1].as_text() == text(o["daten"], "nummer");
        const bool anderer_beleg = kandidaten[0][2].is_null() || kandidaten[0][2].as_int() != belege[g].id;
        if (gleiche_nummer && anderer_beleg) throw Nummernkonflikt(o, hier);
        nein("Nummernkollision oder abweichendes Original");
      }
      // Same invoice under two identities: no second row is inserted, and the alias lets lokal
      // resolve the partner's id from now on, including references from other objects.
      conn.execute("INSERT INTO rechnung_verbund_alias (global_id, rechnung_id) VALUES (?, ?)", {g, hier});
      ids[g] = hier;
    }
  }

  // Insert what is new here once everything it references is here.
  auto aufgeloest = [&](const Json& ref) -> std::optional<std::optional<std::int64_t>> {
    if (ref.is_null()) return std::optional<std::int64_t>();
    if (!ref.is_string()) return std::nullopt;
    if (auto it = ids.find(ref.get<std::string>()); it != ids.end()) return std::optional<std::int64_t>(it->second);
    if (auto id = lokal(conn, ref.get<std::string>())) return std::optional<std::int64_t>(*id);
    return std::nullopt;
  };
  std::vector<std::string> neu;
  for (const auto& [g, _] : objekte)
    if (!ids.count(g)) neu.push_back(g);
  // Inserts in order of dependency, whatever order the ids sort in. If cancellation "a1" refers to
  // invoice "f9" and both are new, the first pass defers a1 and inserts f9, and the second inserts
  // a1.
  while (!neu.empty()) {
    std::vector<std::string> rest;
    for (const auto& g : neu) {
      const Json& o = objekte[g];
      auto storno = aufgeloest(o["refs"].value("storno_von", Json(nullptr)));
      auto bezug = aufgeloest(o["refs"].value("bezug", Json(nullptr)));
      // An absent storno_von or bezug is fine, but each down payment must resolve to an actual
      // row, hence the additional has_value.
      bool alle = storno && bezug;
      for (const auto& a : o.value("abschlaege", Json::array()))
        alle = alle && aufgeloest(a) && aufgeloest(a)->has_value();
      if (!alle) {
        rest.push_back(g);
        continue;
      }
      const Json& d = o["daten"];
      // Every row starts as issued, even if the received status is cancelled; that status is set
      // further down once the cancelling row is known to be here. The draft key is derived from
      // the global id, and because it is local, original() leaves it out of comparisons. A missing
      // creation time becomes the time of receipt.
      conn.execute(
          "INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, datum, daten, stand, storno_von, document_id, "
          "pdf_sha256, xml_sha256, angelegt, gestellt_am, absender, bezug, mahnstufe, grund, gueltig_bis, datei, "
          "global_id) VALUES (?, ?, 'gestellt', ?, ?, ?, ?, ?, ?, ?, ?, coalesce(?, datetime('now','localtime')), ?, "
          "coalesce(?, ''), ?, coalesce(?, 0), coalesce(?, ''), ?, ?, ?)",
          {"verbund:" + g, wert_aus(d["art"]), wert_aus(d["nummer"]), wert_aus(d["datum"]),
           wert_aus(d.value("daten", Json("{}"))), wert_aus(d["stand"]), db::Wert(*storno), belege[g].id,
           wert_aus(d["pdf_sha256"]), wert_aus(d.value("xml_sha256", Json(nullptr))),
           wert_aus(d.value("angelegt", Json(nullptr))), wert_aus(d.value("gestellt_am", Json(nullptr))),
           wert_aus(d.value("absender", Json(nullptr))), db::Wert(*bezug), wert_aus(d.value("mahnstufe", Json(nullptr))),
           wert_aus(d.value("grund", Json(nullptr))), wert_aus(d.value("gueltig_bis", Json(nullptr))), belege[g].pfad,
           g});
      ids[g] = conn.last_insert_rowid();
    }
    // A pass that inserted nothing cannot make progress later either: the remaining objects refer
    // to each other or to something absent. This check is also what ends the loop.
    if (rest.size() == neu.size()) nein("Zyklischer oder fehlender Registerbezug");
    neu = std::move(rest);
  }

  for (const auto& [g, o] : objekte) {
    const std::int64_t id = ids[g];
    // References are checked for rows that were already here as well as for new ones.
    // register_bezug turns a local link to an offer into none, so an invoice made from an offer
    // here still matches a partner's object without a bezug.
    const auto z = conn.query_one("SELECT storno_von, bezug, status FROM rechnungen WHERE id = ?", {id});
    const auto storno = aufgeloest(o["refs"].value("storno_von", Json(nullptr)));
    const auto bezug = aufgeloest(o["refs"].value("bezug", Json(nullptr)));
    const std::optional<std::int64_t> hier_storno =
        (*z)[0].is_null() ? std::nullopt : std::optional<std::int64_t>((*z)[0].as_int());
    if (!storno || !bezug || *storno != hier_storno || *bezug != register_bezug(conn, (*z)[1]))
      nein("Abweichender Originalbezug");
    nummer_pruefen(conn, id, o);
    // A cancelled status is believed only if an issued cancellation of this invoice is here. The
    // change goes one way: receiving an older "gestellt" does not reopen an invoice already
    // cancelled here. It must come before abschlaege_pruefen, which reads the row's status to
    // decide whether cancelled down payments are acceptable.
    if (text(o, "status") == "storniert") {
      if (conn.scalar("SELECT 1 FROM rechnungen WHERE storno_von = ? AND art = 'storno' AND status = 'gestellt'", {id})
              .is_null())
        nein("Stornooriginal fehlt");
      conn.execute("UPDATE rechnungen SET status = 'storniert' WHERE id = ? AND status = 'gestellt'", {id});
    }
    korrektur_pruefen(conn, id, o, gruppe);
    abschlaege_pruefen(conn, id, o);
  }
  register_pruefen(conn);
}

}  // namespace

// Runs one receipt in its own savepoint and turns a refusal into an empty result. The transaction
// is committed in either case, because a refusal may still leave a recorded number conflict
// behind. A register that was applied always reports a change, even if all its objects were known;
// a contact reports whether it really changed.
std::optional<std::pair<Json, bool>> uebertrage(db::Connection& conn, const config::Settings& settings,
                                                const std::string& art, const std::string& schluessel,
                                                const Json& wert, const std::string& herkunft) {
  if (!bereit(conn) || (art != "kontakt" && art != "rechnung")) return std::nullopt;
  db::Transaktion tx(conn, false);
  std::optional<std::pair<Json, bool>> ergebnis;
  {
    db::Savepoint sp(conn, "register_empfang");
    try {
      journal::Stumm stumm;
      bool geaendert = true;
      if (art == "kontakt")
        geaendert = kontakt_empfangen(conn, schluessel, wert);
      else
        register_empfangen(conn, settings, schluessel, wert);
      sp.release();
      ergebnis = std::make_pair(Json(nullptr), geaendert);
    } catch (const Nummernkonflikt& k) {
      sp.rollback();
      db::Savepoint konflikt(conn, "nummernkonflikt");
      try {
        // The partner's document is kept as the issued original it is: its
        // frozen state's reading, processed, never a copy of the own one, so
        // no later reading of this device touches what the conflict guards.
        {
          // Its own savepoint separates the document from the conflict record: if the document
          // cannot be prepared, only that part is undone and the conflict is still recorded.
          db::Savepoint beleg(conn, "nummernkonflikt_beleg");
          try {
            beleg_pruefen(conn, settings, k.obj);
            beleg.release();
          } catch (const std::exception& e) {
            beleg.rollback();
            log()->info("Beleg des Nummernkonflikts {} bleibt, wie er ist: {}", text(k.obj, "global_id"), e.what());
          }
        }
        nummernkonflikte::erfassen(conn, k.obj, k.eigene_rechnung_id, herkunft);
        konflikt.release();
      } catch (const std::exception& e) {
        konflikt.rollback();
        log()->warn("Nummernkonflikt {} nicht festgehalten: {}", text(k.obj, "global_id"), e.what());
      }
    } catch (const Registerkonflikt& e) {
      sp.rollback();
      log()->info("Register {} wartet: {}", schluessel, e.what());
    } catch (const db::DbFehler& e) {
      sp.rollback();
      log()->info("Register {} wartet: {}", schluessel, e.what());
    } catch (const Json::exception& e) {
      sp.rollback();
      log()->info("Register {} wartet: {}", schluessel, e.what());
    } catch (const fs::filesystem_error& e) {
      sp.rollback();
      log()->info("Register {} wartet: {}", schluessel, e.what());
    } catch (const Fehler& e) {
      sp.rollback();
      log()->info("Register {} wartet: {}", schluessel, e.what());
    }
  }
  tx.commit();
  return ergebnis;
}

std::vector<std::string> steuer_fest_noetig(const std::vector<journal::Journaleintrag>& seite) {
  std::set<std::string> nummern;
  auto pruefen = [&](const Json& obj) {
    if (!obj.is_object() || !obj.contains("daten") || !obj["daten"].is_object()) return;
    const auto& daten = obj["daten"];
    const std::string t = text(daten, "stand");
    // A cheap text search first, so that states without fixed tax amounts are not thawed at all.
    if (t.find("steuer_fest") == std::string::npos) return;
    try {
      // Held by name: the groups are a reference into the thawed invoice.
      const auto rechnung = stand::auftauen(t);
      for (const auto& g : rechnung.steuergruppen()) {
        const auto produkt = g.basis * g.satz;  // base × rate, then / 100 and rounded as the invoice rounds
        // Raising the scale by two divides by 100 without a rounding step of its own. Base 10.03
        // at rate 19 gives 190.57, read as 1.9057 and rounded to 1.91; a fixed tax of 1.90 would
        // put the invoice's number on the list. One deviating group is enough, so the check stops
        // there.
        if (g.steuer != runden(util::Decimal::from_parts(produkt.coefficient(), produkt.scale() + 2))) {
          nummern.insert(text(daten, "nummer"));
          return;
        }
      }
    } catch (const std::exception&) {
    }
  };
  // An entry of kind rechnung carries the register group of an invoice.
  for (const auto& e : seite) {
    if (e.tabelle != "rechnung" || !e.wert || !e.wert->is_object()) continue;
    if (e.wert->contains("objekte") && (*e.wert)["objekte"].is_array())
      for (const auto& o : (*e.wert)["objekte"]) pruefen(o);
  }
  // The set has removed duplicates, so a number found in several entries of the page appears once,
  // in sorted order. States that could not be thawed are left out.
  return {nummern.begin(), nummern.end()};
}

}  // namespace fendrel::rechnungen::verbund
