/*
 * Applies an exclusion to documents that are already in the database: waiting ones are set aside,
 * finished ones go to the trash, protected ones stay. klassifizieren sorts the documents of the
 * excluded area into classes, and both the preview and the writing functions start from it.
 * Setting aside and trashing test status and protection again in SQL, then record what they took
 * in a row of warteschlangen_entscheidungen. entscheidung_aufheben uses that row and its id to
 * bring the documents back. aufraeumen does both for one exclusion, nachholen repeats it for the
 * active ones, and wieder_aufnehmen withdraws the exclusion and undoes its open decisions.
 */
#include "fendrel/filing/quellumfang_aufraeumen.hpp"

#include <algorithm>
#include <set>

#include "fendrel/core/config.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::quellumfang {

namespace {

using util::Json;
using Ids = std::vector<std::int64_t>;

// Ids bound in one IN list at most, which keeps the number of placeholders per statement bounded:
// 1200 ids go out as 500, 500 and 200.
constexpr std::size_t SCHRITT = 500;
// Caps the entry lists of the preview; counts and id arrays next to them stay complete.
constexpr std::size_t ZEIGEN = 50;

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("quellumfang");
  return l;
}

// std::int64_t is plain long on 64-bit Linux, so the cast gives bound values and log arguments one
// integer type on every platform.
long long ll(std::int64_t v) { return static_cast<long long>(v); }

// When the device cannot be determined the result is an empty text instead of an exception, so
// writing or listing decisions does not fail on it.
std::string geraet_von(db::Connection& conn) {
  try {
    return journal::geraet(conn);
  } catch (const std::exception&) {
    return {};
  }
}

// One flag per protection reason, in the order of GESCHUETZT, for the document alias d.
const std::vector<std::string>& schutz_ausdruecke() {
  // COALESCE keeps a missing column value from turning the OR of all reasons into NULL: NOT NULL
  // is NULL again, and the writing statements would silently skip an unprotected document. A new
  // reason needs its text at the same index in GESCHUETZT.
  static const std::vector<std::string> a = {
      "EXISTS (SELECT 1 FROM corrections c WHERE c.document_id = d.id)",
      "COALESCE(d.kategorie_quelle, '') = 'HAND'",
      "EXISTS (SELECT 1 FROM document_tags t WHERE t.document_id = d.id AND t.source = 'manuell')",
      "EXISTS (SELECT 1 FROM rechnungen r WHERE r.document_id = d.id)",
      "(EXISTS (SELECT 1 FROM buchungen b WHERE b.document_id = d.id) OR "
      "EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.document_id = d.id))",
      "COALESCE(d.workflow_status, 'OPEN') <> 'OPEN'",
      "COALESCE(d.folder_pinned, 0) = 1",
      "EXISTS (SELECT 1 FROM dokument_verknuepfungen v WHERE v.beleg_id = d.id OR v.datei_id = d.id)",
  };
  return a;
}

// The outer parentheses let callers put NOT in front of the whole OR chain. The expressions name
// the alias d, so the surrounding statement has to use it too, even an UPDATE.
std::string geschuetzt_sql() {
  std::string s = "(";
  bool erst = true;
  for (const auto& a : schutz_ausdruecke()) {
    if (!erst) s += " OR ";
    s += a;
    erst = false;
  }
  return s + ")";
}

// bereich_sql appends its own "/", so a separator left at the end would be doubled and match
// nothing below the folder. "/q/alt//" becomes "/q/alt"; a lone "/" is kept.
std::string ohne_endtrenner(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Original paths are stored as found, not resolved: the area is matched by
// the display path and by the key. Compared by prefix, not LIKE, so "%" and
// "_" in folder names mean themselves.
std::string bereich_sql() {
  // Numbered parameters let each path be bound once and used three times. With "/q/alt" (6
  // characters) the first 7 characters are compared with "/q/alt/": "/q/alt/x.pdf" matches,
  // "/q/alt2/x.pdf" does not.
  return "(d.original_path = ?1 OR substr(d.original_path, 1, length(?1) + 1) = ?1 || '/' OR "
         "d.original_path = ?2 OR substr(d.original_path, 1, length(?2) + 1) = ?2 || '/')";
}

// Searches withdrawn exclusions too, so the documents of one can still be looked up by its id. An
// id that is not among this device's exclusions throws.
Ausschluss laden(db::Connection& conn, std::int64_t id) {
  for (auto& a : ausschluesse(&conn, true))
    if (a.id == id) return a;
  throw AusschlussUnbekannt(id);
}

// gruende is filled for protected documents only and is left out of to_json; liste adds it where
// the reasons are wanted.
struct Eintrag {
  std::int64_t id = 0;
  std::string datei, pfad, status;
  std::vector<std::string> gruende;
  Json to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["datei"] = datei;
    j["pfad"] = pfad;
    j["status"] = status;
    return j;
  }
};

// A document lands in at most one of the four lists. verarbeitet counts all finished documents,
// those in aussortierbar and the protected ones alike; mit_betrag counts the part of aussortierbar
// with an extracted gross amount. Documents already set aside are only counted.
struct Klassen {
  Ausschluss ausschluss;
  std::vector<Eintrag> nehmbar, geschuetzt, aussortierbar, laeuft;
  std::int64_t verarbeitet = 0, zurueckgestellt = 0, mit_betrag = 0;
};

// The order of the tests decides the class: finished first, then already set aside, then
// protected, then running; what is left can be set aside. It only reads, so the result may be
// outdated by the time a caller writes.
Klassen klassifizieren(db::Connection& conn, std::int64_t ausschluss_id, const std::string& laufend) {
  Klassen k;
  k.ausschluss = laden(conn, ausschluss_id);
  std::string sql =
      "SELECT d.id, d.file_name, d.original_path, d.status, d.zurueckgestellt IS NOT NULL, "
      "EXISTS (SELECT 1 FROM extractions e WHERE e.document_id = d.id AND e.gross_amount_cents IS NOT NULL)";
  // Six fixed columns come first, so protection flag i is read back from column 6 + i. Another
  // fixed column would shift that offset.
  for (const auto& a : schutz_ausdruecke()) sql += ", " + a;
  sql += " FROM dok_aktiv d WHERE " + bereich_sql() + " ORDER BY d.id";
  // The key stands in for an empty display path: with an empty ?1 the prefix test would compare
  // against a bare "/" and match every absolute path.
  auto anzeige = ohne_endtrenner(k.ausschluss.anzeige.empty() ? k.ausschluss.pfad : k.ausschluss.anzeige);
  auto schluessel = ohne_endtrenner(k.ausschluss.pfad);
  auto st = conn.prepare(sql);
  st.bind(1, anzeige).bind(2, schluessel);
  while (st.step()) {
    Eintrag e;
    e.id = st.get_int(0);
    e.datei = st.get_text(1);
    e.pfad = st.get_text(2);
    e.status = st.get_text(3);
    bool gehalten = st.get_int(4) != 0;
    bool betrag = st.get_int(5) != 0;
    for (std::size_t i = 0; i < schutz_ausdruecke().size(); ++i)
      if (st.get_int(6 + static_cast<int>(i)) != 0) e.gruende.emplace_back(GESCHUETZT[i]);
    bool fertig = e.status == "PROCESSED" || e.status == "NEEDS_REVIEW";
    if (fertig) {
      // Counted before protection is looked at. With 10 finished documents of which 3 are
      // protected, verarbeitet is 10 and aussortierbar holds 7; the 3 appear in no list.
      ++k.verarbeitet;
      if (e.gruende.empty()) {
        if (betrag) ++k.mit_betrag;
        k.aussortierbar.push_back(std::move(e));
      }
    } else if (gehalten) {
      ++k.zurueckgestellt;
    } else if (!e.gruende.empty()) {
      k.geschuetzt.push_back(std::move(e));
    } else if (!laufend.empty() && e.datei == laufend) {
      // The running file is known by its name alone, so every waiting, unprotected file of that
      // name in the area is left alone, whatever its subfolder. An empty laufend matches none.
      k.laeuft.push_back(std::move(e));
    } else {
      k.nehmbar.push_back(std::move(e));
    }
  }
  return k;
}

// Cuts the list at grenze without saying so; callers report the full size separately.
Json liste(const std::vector<Eintrag>& v, bool mit_gruenden, std::size_t grenze) {
  Json out = Json::array();
  for (std::size_t i = 0; i < v.size() && i < grenze; ++i) {
    Json j = v[i].to_json();
    if (mit_gruenden) j["gruende"] = v[i].gruende;
    out.push_back(std::move(j));
  }
  return out;
}

Ids ids_von(const std::vector<Eintrag>& v) {
  Ids out;
  for (const auto& e : v) out.push_back(e.id);
  return out;
}

// Gives "?, ?, ?" for 3. The text has to match the number of values bound by werte, so both are
// built from the same batch.
std::string platzhalter(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

std::vector<db::Wert> werte(const Ids& ids) {
  std::vector<db::Wert> w;
  for (auto id : ids) w.emplace_back(ll(id));
  return w;
}

// Text that does not parse gives an empty list and entries that are not integers are skipped, so a
// damaged decision row brings back nothing instead of stopping the caller.
Ids json_ids(const std::string& text) {
  Ids out;
  try {
    auto j = Json::parse(text);
    if (j.is_array())
      for (const auto& x : j)
        if (x.is_number_integer()) out.push_back(x.get<std::int64_t>());
  } catch (const std::exception&) {
  }
  return out;
}

std::string json_text(const Ids& ids) { return Json(ids).dump(); }

// The row starts with count 0 and an empty list because its id is needed before it is known which
// documents will be taken; the caller fills both in afterwards. The id is read directly after the
// insert, before another insert on this connection can replace it.
std::int64_t entscheidung_anlegen(db::Connection& conn, const Ausschluss& a, const std::string& art) {
  conn.execute(
      "INSERT INTO warteschlangen_entscheidungen (geraet, ausschluss_id, pfad, anzahl, dokumente, art) "
      "VALUES (?, ?, ?, 0, '[]', ?)",
      {geraet_von(conn), ll(a.id), a.anzeige.empty() ? a.pfad : a.anzeige, art});
  return conn.last_insert_rowid();
}

// Ids listed in the exclusion's trash decisions and in its undone decisions:
// a document a person brought back by hand is not taken again.
std::set<std::int64_t> frueher_genommen(db::Connection& conn, std::int64_t ausschluss_id) {
  // Set-aside decisions still in force are left out: their documents carry the mark and are
  // classified as held anyway. Once the mark is gone through an undo, the decision counts here.
  std::set<std::int64_t> out;
  for (const auto& z : conn.query(
           "SELECT dokumente FROM warteschlangen_entscheidungen WHERE ausschluss_id = ? AND "
           "(art = 'papierkorb' OR aufgehoben IS NOT NULL)",
           {ll(ausschluss_id)}))
    for (auto id : json_ids(z[0].as_text())) out.insert(id);
  return out;
}

}  // namespace

AusschlussUnbekannt::AusschlussUnbekannt(std::int64_t id)
    : Fehler("Ausschluss " + std::to_string(id) + " nicht gefunden") {}

// A preview that changes nothing. With 120 documents to set aside, nehmbar shows 50, while
// nehmbar_anzahl is 120 and nehmbar_ids holds all 120, so the caller can hand the complete list
// back as erwartet.
Json betroffene(db::Connection& conn, std::int64_t ausschluss_id, const std::string& laufend) {
  auto k = klassifizieren(conn, ausschluss_id, laufend);
  Json j = Json::object();
  j["ausschluss"] = k.ausschluss.to_json();
  j["nehmbar"] = liste(k.nehmbar, false, ZEIGEN);
  j["nehmbar_anzahl"] = k.nehmbar.size();
  j["nehmbar_ids"] = ids_von(k.nehmbar);
  j["geschuetzt"] = liste(k.geschuetzt, true, ZEIGEN);
  j["geschuetzt_anzahl"] = k.geschuetzt.size();
  j["verarbeitet_anzahl"] = k.verarbeitet;
  j["aussortierbar"] = liste(k.aussortierbar, false, ZEIGEN);
  j["aussortierbar_anzahl"] = k.aussortierbar.size();
  j["aussortierbar_ids"] = ids_von(k.aussortierbar);
  j["aussortierbar_mit_betrag"] = k.mit_betrag;
  j["zurueckgestellt_anzahl"] = k.zurueckgestellt;
  j["laeuft"] = liste(k.laeuft, false, k.laeuft.size());
  return j;
}

// erwartet limits the step to documents the caller has seen: one that joined the area since the
// preview is not taken. Without a value everything in nehmbar is a candidate, with an empty list
// nothing is. A decision row is written even when no document is taken.
Json zurueckstellen(db::Connection& conn, std::int64_t ausschluss_id, const std::optional<Ids>& erwartet,
                    const std::string& laufend) {
  auto k = klassifizieren(conn, ausschluss_id, laufend);
  Ids kandidaten;
  for (const auto& e : k.nehmbar)
    if (!erwartet || std::find(erwartet->begin(), erwartet->end(), e.id) != erwartet->end())
      kandidaten.push_back(e.id);
  Ids genommen;
  std::int64_t entscheidung = 0;
  {
    // Decision, marks and final list are committed together, so no document carries the id of a
    // decision that was never stored.
    db::Transaktion t(conn);
    entscheidung = entscheidung_anlegen(conn, k.ausschluss, "zurueckgestellt");
    // Checked again in the writing statement: a document processed,
    // protected or trashed since the preview is left alone.
    const std::string sql =
        "UPDATE documents AS d SET zurueckgestellt = ? WHERE d.id = ? AND d.zurueckgestellt IS NULL AND "
        "d.deleted_at IS NULL AND d.status IN ('PENDING', 'FAILED') AND NOT " +
        geschuetzt_sql();
    for (auto id : kandidaten) {
      conn.execute(sql, {ll(entscheidung), ll(id)});
      // changes() belongs to the statement just run, so it has to be read before the next one.
      // Documents the UPDATE refused stay out of the recorded list, and the count can be smaller
      // than the number of candidates.
      if (conn.changes() > 0) genommen.push_back(id);
    }
    conn.execute("UPDATE warteschlangen_entscheidungen SET anzahl = ?, dokumente = ? WHERE id = ?",
                 {static_cast<long long>(genommen.size()), json_text(genommen), ll(entscheidung)});
    t.commit();
  }
  log()->info("Warteschlange: {} Dateien aus {} zurückgestellt (Entscheidung {})", genommen.size(),
              k.ausschluss.anzeige, entscheidung);
  Json j = Json::object();
  j["entscheidung"] = entscheidung;
  j["anzahl"] = genommen.size();
  j["dokumente"] = genommen;
  return j;
}

// Here erwartet is required: finished documents go to the trash only when the caller names them.
// The work runs in batches, not in one transaction, because files are moved along the way.
Json aussortieren(db::Connection& conn, const config::Settings& settings, std::int64_t ausschluss_id,
                  const Ids& erwartet, const std::string& laufend) {
  auto k = klassifizieren(conn, ausschluss_id, laufend);
  Ids kandidaten;
  for (const auto& e : k.aussortierbar)
    if (std::find(erwartet.begin(), erwartet.end(), e.id) != erwartet.end()) kandidaten.push_back(e.id);
  std::int64_t entscheidung = 0;
  {
    // Committed before the first batch, so a row already exists into which the progress can be
    // written.
    db::Transaktion t(conn);
    entscheidung = entscheidung_anlegen(conn, k.ausschluss, "papierkorb");
    t.commit();
  }
  Ids genommen;
  std::vector<std::string> fehler;
  for (std::size_t start = 0; start < kandidaten.size(); start += SCHRITT) {
    Ids teil(kandidaten.begin() + static_cast<long>(start),
             kandidaten.begin() + static_cast<long>(std::min(kandidaten.size(), start + SCHRITT)));
    // Status and protection are read again for this batch, since earlier batches may have taken a
    // while and a document may have been corrected or trashed meanwhile.
    Ids noch;
    for (const auto& z : conn.query("SELECT d.id FROM documents d WHERE d.id IN (" + platzhalter(teil.size()) +
                                        ") AND d.deleted_at IS NULL AND d.status IN ('PROCESSED', 'NEEDS_REVIEW') "
                                        "AND NOT " + geschuetzt_sql() + " ORDER BY d.id",
                                    werte(teil)))
      noch.push_back(z[0].as_int());
    if (noch.empty()) continue;
    // A file that cannot be moved still counts: its row is in the trash and
    // the sentence names the file.
    auto [bewegt, saetze] = filing::in_papierkorb(conn, settings, noch);
    (void)bewegt;
    for (auto& s : saetze) fehler.push_back(std::move(s));
    genommen.insert(genommen.end(), noch.begin(), noch.end());
    db::Transaktion t(conn);
    // The row gets the whole list so far, not just this batch: after two full batches it holds
    // 1000 ids. If a later batch fails, the earlier ones are recorded and can be undone.
    conn.execute("UPDATE warteschlangen_entscheidungen SET anzahl = ?, dokumente = ? WHERE id = ?",
                 {static_cast<long long>(genommen.size()), json_text(genommen), ll(entscheidung)});
    t.commit();
  }
  log()->info("Aussortiert: {} verarbeitete Dateien aus {} in den Papierkorb (Entscheidung {})", genommen.size(),
              k.ausschluss.anzeige, entscheidung);
  // Only the returned messages are cut to 20; the count and the recorded ids are not affected.
  if (fehler.size() > 20) fehler.resize(20);
  Json j = Json::object();
  j["entscheidung"] = entscheidung;
  j["anzahl"] = genommen.size();
  j["dokumente"] = genommen;
  j["fehler"] = fehler;
  return j;
}

// Returns how many documents came back, 0 for an unknown id. Trashed documents are found through
// the stored id list, set-aside ones through the mark on the document. With settings the restore
// goes through filing, without them through db::restore.
std::int64_t entscheidung_aufheben(db::Connection& conn, std::int64_t entscheidung_id,
                                   const config::Settings* settings) {
  auto z = conn.query_one("SELECT art, dokumente FROM warteschlangen_entscheidungen WHERE id = ?",
                          {ll(entscheidung_id)});
  if (!z) return 0;
  std::int64_t zurueck = 0;
  if ((*z)[0].as_text() == "papierkorb") {
    auto ids = json_ids((*z)[1].as_text());
    for (std::size_t start = 0; start < ids.size(); start += SCHRITT) {
      Ids teil(ids.begin() + static_cast<long>(start),
               ids.begin() + static_cast<long>(std::min(ids.size(), start + SCHRITT)));
      // Only documents still in the trash are restored, so one brought back by hand is neither
      // touched nor counted again.
      Ids im_korb;
      for (const auto& r : conn.query("SELECT id FROM documents WHERE deleted_at IS NOT NULL AND id IN (" +
                                          platzhalter(teil.size()) + ") ORDER BY id",
                                      werte(teil)))
        im_korb.push_back(r[0].as_int());
      if (im_korb.empty()) continue;
      zurueck += settings ? filing::wiederherstellen(conn, *settings, im_korb) : db::restore(conn, im_korb);
    }
  }
  {
    db::Transaktion t(conn);
    // The mark is the decision's id, so documents set aside by another decision stay held.
    conn.execute("UPDATE documents SET zurueckgestellt = NULL WHERE zurueckgestellt = ?", {ll(entscheidung_id)});
    zurueck += conn.changes();
    // The condition on aufgehoben keeps the time of the first undo when the call is repeated.
    conn.execute(
        "UPDATE warteschlangen_entscheidungen SET aufgehoben = datetime('now') WHERE id = ? AND aufgehoben IS NULL",
        {ll(entscheidung_id)});
    t.commit();
  }
  log()->info("Warteschlangenentscheidung {} aufgehoben, {} Dateien zurück", entscheidung_id, zurueck);
  return zurueck;
}

// Lists this device's decisions, newest first; a database without the table gives an empty array.
Json entscheidungen(db::Connection& conn) {
  Json out = Json::array();
  if (!conn.table_exists("warteschlangen_entscheidungen")) return out;
  for (const auto& z : conn.query(
           "SELECT id, ausschluss_id, pfad, anzahl, angelegt, aufgehoben, art, dokumente FROM "
           "warteschlangen_entscheidungen WHERE geraet = ? ORDER BY angelegt DESC, id DESC",
           {geraet_von(conn)})) {
    Json j = Json::object();
    j["id"] = z[0].as_int();
    j["ausschluss_id"] = z[1].is_null() ? Json(nullptr) : Json(z[1].as_int());
    j["pfad"] = z[2].as_text();
    j["anzahl"] = z[3].as_int();
    j["angelegt"] = z[4].as_text();
    j["aufgehoben"] = z[5].is_null() ? Json(nullptr) : Json(z[5].as_text());
    j["art"] = z[6].as_text();
    // How many documents the decision still holds back, as opposed to anzahl, which records how
    // many it took. If 30 were trashed and 4 restored by hand, anzahl stays 30 and noch is 26.
    std::int64_t noch = 0;
    if (z[6].as_text() == "papierkorb") {
      auto ids = json_ids(z[7].as_text());
      for (std::size_t start = 0; start < ids.size(); start += SCHRITT) {
        Ids teil(ids.begin() + static_cast<long>(start),
                 ids.begin() + static_cast<long>(std::min(ids.size(), start + SCHRITT)));
        noch += conn.scalar("SELECT COUNT(*) FROM documents WHERE deleted_at IS NOT NULL AND id IN (" +
                                platzhalter(teil.size()) + ")",
                            werte(teil))
                    .as_int();
      }
    } else {
      noch = conn.scalar("SELECT COUNT(*) FROM documents WHERE zurueckgestellt = ?", {z[0].as_int()}).as_int();
    }
    j["noch"] = noch;
    out.push_back(std::move(j));
  }
  return out;
}

// Works without a preview: its own classification supplies the expected ids for both steps.
// Documents an earlier decision took and that have since come back are left alone, which makes
// repeated calls harmless to a person's choice.
Json aufraeumen(db::Connection& conn, const config::Settings& settings, std::int64_t ausschluss_id,
                const std::string& laufend) {
  auto k = klassifizieren(conn, ausschluss_id, laufend);
  auto frueher = frueher_genommen(conn, ausschluss_id);
  Ids nehmbar, entfernbar;
  std::int64_t zurueckgeholt = 0;
  // Sends documents not taken before to ziel and counts the others.
  auto teilen = [&](const std::vector<Eintrag>& v, Ids& ziel) {
    for (const auto& e : v) {
      if (frueher.count(e.id))
        ++zurueckgeholt;
      else
        ziel.push_back(e.id);
    }
  };
  teilen(k.nehmbar, nehmbar);
  teilen(k.aussortierbar, entfernbar);
  std::int64_t gehalten = 0, korb = 0;
  Json fehler = Json::array();
  // The filtered list is passed on because the called function classifies again and would
  // otherwise take the returned documents too. Skipping empty lists avoids a decision row without
  // documents on every repeat.
  if (!nehmbar.empty()) gehalten = zurueckstellen(conn, ausschluss_id, nehmbar, laufend)["anzahl"].get<std::int64_t>();
  if (!entfernbar.empty()) {
    auto r = aussortieren(conn, settings, ausschluss_id, entfernbar, laufend);
    korb = r["anzahl"].get<std::int64_t>();
    fehler = r["fehler"];
  }
  std::int64_t bleiben = static_cast<std::int64_t>(k.geschuetzt.size()) + k.verarbeitet -
                         static_cast<std::int64_t>(entfernbar.size()) + zurueckgeholt;
  if (gehalten || korb)
    log()->info("Ausschluss {} aufgeräumt: {} zurückgestellt, {} in den Papierkorb, {} bleiben", ausschluss_id,
                gehalten, korb, bleiben);
  Json j = Json::object();
  j["ausschluss"] = laden(conn, ausschluss_id).to_json();
  j["zurueckgestellt"] = gehalten;
  j["papierkorb"] = korb;
  j["bleiben"] = bleiben;
  j["laeuft"] = k.laeuft.size();
  j["fehler"] = fehler;
  return j;
}

// The exclusion is withdrawn before its documents are released, because nachholen goes through
// active exclusions and could otherwise take them again. Decisions already undone are skipped; an
// unknown id gives no value.
std::optional<Json> wieder_aufnehmen(db::Connection& conn, const config::Settings* settings,
                                     std::int64_t ausschluss_id) {
  auto a = aufheben(conn, ausschluss_id);
  if (!a) return std::nullopt;
  std::int64_t zurueck = 0;
  for (const auto& z : conn.query(
           "SELECT id FROM warteschlangen_entscheidungen WHERE ausschluss_id = ? AND aufgehoben IS NULL ORDER BY id",
           {ll(ausschluss_id)}))
    zurueck += entscheidung_aufheben(conn, z[0].as_int(), settings);
  log()->info("Ausschluss {} aufgehoben, {} Dateien zurück", ausschluss_id, zurueck);
  Json j = Json::object();
  j["ausschluss"] = a->to_json();
  j["zurueck"] = zurueck;
  return j;
}

// Runs aufraeumen again for the active exclusions, catching documents that became eligible since,
// such as a running file that has finished. Only results that moved something are returned.
std::vector<Json> nachholen(db::Connection& conn, const config::Settings& settings, const std::string& laufend) {
  std::vector<Json> out;
  for (const auto& a : ausschluesse(&conn)) {
    try {
      auto r = aufraeumen(conn, settings, a.id, laufend);
      auto gehalten = r["zurueckgestellt"].get<std::int64_t>();
      auto korb = r["papierkorb"].get<std::int64_t>();
      if (gehalten || korb) {
        log()->info("Nachgeholt für Ausschluss {}: {} zurückgestellt, {} in den Papierkorb", a.id, gehalten, korb);
        out.push_back(std::move(r));
      }
    } catch (const db::DbFehler& e) {
      // An open transaction left by the failure would otherwise carry over into the next
      // exclusion. Only database errors are handled this way; other exceptions end the loop.
      if (conn.in_transaction()) conn.rollback();
      log()->warn("Ausschluss {} nicht nachgeholt: {}", a.id, e.what());
    }
  }
  return out;
}

}  // namespace fendrel::quellumfang
