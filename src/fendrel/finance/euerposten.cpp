/*
 * Books expense documents under one item each and keeps that choice in step with supplier rules,
 * asset rows and the journal. In this code setzen is the one place that writes an item:
 * regel_anwenden goes through it too, so a rule's choice gets the same check, asset clean-up and
 * journal entry as a person's. The source stored beside the item decides who may change it later,
 * because a rule gives way to an item set by hand. Rules are found through the key from
 * lieferant_schluessel, both when they are created and when they are applied.
 */
#include "fendrel/finance/euerposten.hpp"

#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/finance/afa.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::euerposten {

namespace {

using db::Wert;

bool tabellen_da(db::Connection& conn) { return conn.table_exists("euer_posten"); }
// The column is tested apart from the table because a database may have the table without it. The
// short circuit keeps the column query away from a missing table.
bool quelle_da(db::Connection& conn) { return tabellen_da(conn) && conn.column_exists("euer_posten", "quelle"); }

// No value means that the document has no extraction row, which callers can tell apart from a row
// with an empty supplier.
std::optional<std::string> lieferant_von(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one("SELECT supplier FROM extractions WHERE document_id = ?", {document_id});
  if (!z) return std::nullopt;
  return (*z)[0].as_text();
}

}  // namespace

// Built on first use and unchanged afterwards, so the pointers finden returns into it stay valid
// while the program runs.
const std::vector<Posten>& alle() {
  // Nothing sorts this list, so a new entry has to be placed by its number. The trailing true
  // marks acquisitions, which regel_anwenden refuses to assign.
  static const std::vector<Posten> katalog = {
      {"wareneinkauf", i18n::vormerken("Wareneinkauf"), 10},
      {"fremdleistungen", i18n::vormerken("Fremdleistungen"), 20},
      {"personal", i18n::vormerken("Personal"), 30},
      {"raum", i18n::vormerken("Miete und Raum"), 40},
      {"telekommunikation", i18n::vormerken("Telekommunikation"), 50},
      {"reise", i18n::vormerken("Reise"), 70},
      {"fortbildung", i18n::vormerken("Fortbildung"), 100},
      {"beratung", i18n::vormerken("Rechts- und Steuerberatung, Buchführung"), 102},
      {"leasing", i18n::vormerken("Miete und Leasing beweglicher Güter"), 104},
      {"versicherungen", i18n::vormerken("Versicherungen und Beiträge"), 110},
      {"edv", i18n::vormerken("Laufende EDV-Kosten"), 112},
      {"arbeitsmittel", i18n::vormerken("Arbeitsmittel und Werkzeug"), 114},
      {"werbung", i18n::vormerken("Werbung"), 120},
      {"schuldzinsen", i18n::vormerken("Schuldzinsen"), 125},
      {"sonstiges", i18n::vormerken("Sonstiges"), 130},
      {"geschenke", i18n::vormerken("Geschenke"), 132},
      {"bewirtung", i18n::vormerken("Bewirtung"), 134},
      {"arbeitszimmer", i18n::vormerken("Arbeitszimmer und Homeoffice"), 136},
      {"fahrzeug", i18n::vormerken("Fahrzeug"), 137},
      {"fahrtkosten", i18n::vormerken("Fahrtkosten mit Bahn, Flug und Taxi"), 138},
      {"gwg", i18n::vormerken("GWG"), 140, true},
      {"anlage", i18n::vormerken("Anlagevermögen"), 150, true},
  };
  return katalog;
}

// An empty identifier matches no entry and yields nullptr, which is why setzen tests for empty
// before it asks here.
const Posten* finden(std::string_view kennung) {
  for (const auto& p : alle())
    if (p.kennung == kennung) return &p;
  return nullptr;
}

std::string name(std::string_view kennung) {
  if (const auto* p = finden(kennung)) return i18n::gettext(p->name);
  return std::string(kennung);
}

// For example, "  Foo \t BAR " becomes "foo bar". The result is stored in euer_regeln and later
// compared for equality, so a change to this normalisation would cut existing rules off from their
// suppliers.
std::string lieferant_schluessel(std::string_view lieferant) {
  const auto klein = util::lower(lieferant);
  std::string out;
  bool luecke = false;
  std::size_t i = 0;
  while (i < klein.size()) {
    // White space of any script separates words; decode one code point at a time.
    auto c = static_cast<unsigned char>(klein[i]);
    // The lead byte gives the length of the UTF-8 sequence: 0xC3, the first byte of "ü", shifted
    // right by 5 is 6, hence two bytes. Whatever fits none of the first three patterns is taken as
    // four.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    // A sequence cut off at the end of the text is shortened to what is left, so the index ends
    // exactly on the size.
    n = std::min(n, klein.size() - i);
    auto stueck = std::string_view(klein).substr(i, n);
    // A piece that strip reduces to nothing is white space. It is only remembered here, not
    // written.
    if (util::strip(stueck).empty()) {
      luecke = true;
    } else {
      // The blank is written when the next visible character arrives, so a run yields one blank
      // and none appears at either end.
      if (luecke && !out.empty()) out += ' ';
      luecke = false;
      out += stueck;
    }
    i += n;
  }
  return out;
}

// Fixed types are decided without the database. Types with the prefix "EIGEN_" take their
// direction from belegtypen and count as no expense when that table is missing.
bool ist_ausgabetyp(db::Connection& conn, std::string_view typ) {
  if (typ == "INCOMING_INVOICE" || typ == "RECEIPT" || typ == "EXPENSE") return true;
  if (typ.rfind("EIGEN_", 0) != 0 || !conn.table_exists("belegtypen")) return false;
  return conn.scalar("SELECT richtung FROM belegtypen WHERE kennung = ?", {std::string(typ)}).as_text() == "AUSGABE";
}

bool zeigen(db::Connection& conn, std::int64_t document_id) {
  auto z = conn.query_one("SELECT document_type FROM extractions WHERE document_id = ?", {document_id});
  if (!z || (*z)[0].is_null()) return false;
  return ist_ausgabetyp(conn, (*z)[0].as_text());
}

std::string lesen(db::Connection& conn, std::int64_t document_id) {
  if (!tabellen_da(conn)) return "";
  return conn.scalar("SELECT posten FROM euer_posten WHERE document_id = ?", {document_id}).as_text();
}

std::string quelle(db::Connection& conn, std::int64_t document_id) {
  if (!tabellen_da(conn)) return "";
  // Without the column, an existing row is reported as set by hand, while a missing row still
  // gives the empty text.
  if (!quelle_da(conn))
    return conn.scalar("SELECT 'hand' FROM euer_posten WHERE document_id = ?", {document_id}).as_text();
  auto z = conn.query_one("SELECT quelle FROM euer_posten WHERE document_id = ?", {document_id});
  if (!z) return "";
  auto q = (*z)[0].as_text();
  // An empty source on an existing row also counts as "hand". That reserves "" for documents
  // without an item, a distinction regel_anwenden relies on.
  return q.empty() ? std::string(HAND) : q;
}

// The identifier is checked before the transaction opens, so an unknown one throws with nothing
// changed. Asset removal, item and journal entry then share one transaction.
void setzen(db::Connection& conn, std::int64_t document_id, std::string_view kennung_roh, std::string_view q) {
  const auto kennung = util::strip(kennung_roh);
  if (!kennung.empty() && !finden(kennung)) throw PostenFehler(i18n::gettext("Diesen Posten gibt es nicht."));
  db::in_transaktion(conn, [&] {
    // Clearing the item passes this test as well, so it removes the asset too.
    if (kennung != ANLAGE && conn.table_exists("anlagegueter"))
      conn.execute("DELETE FROM anlagegueter WHERE document_id = ?", {document_id});
    if (kennung.empty()) {
      conn.execute("DELETE FROM euer_posten WHERE document_id = ?", {document_id});
    } else {
      const auto jetzt = util::lokale_zeit("%Y-%m-%d %H:%M:%S");
      // Where the column is missing, the item is stored without its source.
      if (quelle_da(conn))
        conn.execute(
            "INSERT INTO euer_posten (document_id, posten, quelle, gesetzt) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(document_id) DO UPDATE SET posten = excluded.posten, quelle = excluded.quelle, "
            "gesetzt = excluded.gesetzt",
            {document_id, kennung, std::string(q), jetzt});
      else
        conn.execute(
            "INSERT INTO euer_posten (document_id, posten, gesetzt) VALUES (?, ?, ?) "
            "ON CONFLICT(document_id) DO UPDATE SET posten = excluded.posten, gesetzt = excluded.gesetzt",
            {document_id, kennung, jetzt});
    }
    // The state is read after the writes above, so the journal records the new situation and not
    // the old one.
    journal::schreibe_posten_zustand(conn, document_id, anlagen::posten_zustand(conn, document_id));
  });
}

std::vector<Regel> regeln(db::Connection& conn) {
  std::vector<Regel> out;
  if (!conn.table_exists("euer_regeln")) return out;
  for (const auto& z : conn.query("SELECT id, lieferant, posten, angelegt FROM euer_regeln ORDER BY lieferant"))
    out.push_back({z[0].as_int(), z[1].as_text(), z[2].as_text(), name(z[2].as_text()), z[3].as_text()});
  return out;
}

// A supplier whose key is empty matches no rule. The lookup needs no case handling in SQL because
// regel_anlegen stored the same normalised key.
std::optional<Regel> regel_fuer(db::Connection& conn, std::string_view lieferant) {
  const auto key = lieferant_schluessel(lieferant);
  if (key.empty() || !conn.table_exists("euer_regeln")) return std::nullopt;
  auto z = conn.query_one("SELECT id, lieferant, posten, angelegt FROM euer_regeln WHERE lieferant = ?", {key});
  if (!z) return std::nullopt;
  return Regel{(*z)[0].as_int(), (*z)[1].as_text(), (*z)[2].as_text(), name((*z)[2].as_text()), (*z)[3].as_text()};
}

// Both halves of the rule come from the document itself: the supplier from its extraction, the
// item from its current booking. A second rule for the same supplier replaces the first.
std::int64_t regel_anlegen(db::Connection& conn, std::int64_t document_id) {
  const auto key = lieferant_schluessel(lieferant_von(conn, document_id).value_or(""));
  const auto posten = lesen(conn, document_id);
  if (posten.empty() || key.empty())
    throw PostenFehler(i18n::gettext("Für eine Regel braucht der Beleg Lieferant und Posten."));
  if (posten == GWG || posten == ANLAGE)
    throw PostenFehler(i18n::gettext("GWG und Anlagevermögen sind Entscheidungen je Gegenstand, keine Regel."));
  return db::in_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO euer_regeln (lieferant, posten, document_id, angelegt) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(lieferant) DO UPDATE SET posten = excluded.posten, document_id = excluded.document_id, "
        "angelegt = excluded.angelegt",
        {key, posten, document_id, util::lokale_zeit("%Y-%m-%d %H:%M:%S")});
    // The id is read back by key because the insert may have turned into an update. An update
    // keeps the row's id, so sources of the form "regel:<id>" still point to the rule.
    return conn.scalar("SELECT id FROM euer_regeln WHERE lieferant = ?", {key}).as_int();
  });
}

// Items the rule has set stay as they are. They are cleared when regel_anwenden next runs for such
// a document and finds no rule.
void regel_loeschen(db::Connection& conn, std::int64_t regel_id) {
  if (!conn.table_exists("euer_regeln")) return;
  db::in_transaktion(conn, [&] { conn.execute("DELETE FROM euer_regeln WHERE id = ?", {regel_id}); });
}

// No value means that no item was newly set, which includes the case where an outdated one was
// cleared.
std::optional<std::string> regel_anwenden(db::Connection& conn, std::int64_t document_id) {
  // Without the source column a rule's item could not be told from a person's, so rules do nothing
  // there.
  if (!quelle_da(conn) || !conn.table_exists("euer_regeln")) return std::nullopt;
  auto lieferant = lieferant_von(conn, document_id);
  if (!lieferant || !zeigen(conn, document_id)) return std::nullopt;
  const auto q = quelle(conn, document_id);
  if (q == HAND) return std::nullopt;
  auto regel = regel_fuer(conn, *lieferant);
  if (!regel) {
    // The prefix matches any rule id. An item left by a deleted rule, or by the rule of a former
    // supplier, is therefore taken back.
    if (q.rfind(REGEL, 0) == 0) setzen(conn, document_id, "");
    return std::nullopt;
  }
  const auto* p = finden(regel->posten);
  // Tested before setzen, which would throw on an item outside the catalogue.
  if (!p || p->anschaffung) return std::nullopt;
  const auto eigene = std::string(REGEL) + std::to_string(regel->id);
  // Both item and source must match. If a document moves from rule 4 to rule 7 with the same item,
  // it is written again so that its source names rule 7; a plain repeat causes no write and no
  // journal entry.
  if (lesen(conn, document_id) == regel->posten && q == eigene) return std::nullopt;
  setzen(conn, document_id, regel->posten, eigene);
  return regel->posten;
}

// Compares in SQL with lower and trim instead of the supplier key, so runs of blanks inside a name
// have to match exactly. The time stamp sorts correctly as text, and equal stamps are settled by
// the higher document id.
std::string vorschlag(db::Connection& conn, std::int64_t document_id, std::string_view lieferant) {
  if (!tabellen_da(conn) || util::strip(lieferant).empty()) return "";
  return conn
      .scalar(
          // the items lead (CROSS JOIN keeps that order): at most one per
          // document, where the supplier's text narrows no index of extractions
          "SELECT p.posten FROM euer_posten p CROSS JOIN extractions e ON e.document_id = p.document_id "
          "WHERE p.document_id != ? AND lower(trim(e.supplier)) = lower(trim(?)) "
          "ORDER BY p.gesetzt DESC, p.document_id DESC LIMIT 1",
          {document_id, std::string(lieferant)})
      .as_text();
}

// Items that no document carries are absent from the map, not listed with zero.
std::map<std::string, std::int64_t> haeufig(db::Connection& conn) {
  std::map<std::string, std::int64_t> out;
  if (!tabellen_da(conn)) return out;
  for (const auto& z : conn.query("SELECT posten, COUNT(*) FROM euer_posten GROUP BY posten"))
    out[z[0].as_text()] = z[1].as_int();
  return out;
}

util::Json info() {
  // The limit is held in cents and divided as an integer, so 12345 would be shown as 123.
  util::Json werte = {{"grenze", i18n::formatieren(i18n::gettext("%(betrag)s Euro netto"),
                                                   {{"betrag", std::to_string(afa::GWG_GRENZE_CENTS / 100)}})},
                      {"stand", std::string(afa::GWG_GRENZE_STAND)}};
  // Translates the template first and fills the placeholders afterwards, so a translation has to
  // keep the names grenze and stand.
  auto satz = [&](const char* t) { return i18n::formatieren(i18n::gettext(t), werte); };
  return {
      {"gwg",
       {satz("Geringwertiges Wirtschaftsgut: ein Gegenstand, den Sie länger als ein Jahr nutzen und der bis "
             "%(grenze)s kostet. Er zählt im Jahr der Zahlung voll als Ausgabe."),
        satz("Die Grenze gilt netto, auch wenn Sie keine Vorsteuer ziehen."),
        satz("Ob ein Beleg ein GWG ist, legen Sie fest. fendrel berät nicht in Steuerfragen. Stand %(stand)s, "
             "§ 6 Abs. 2 EStG.")}},
      {"anlage",
       {satz("Ein Gegenstand über %(grenze)s, den Sie länger als ein Jahr nutzen: Computer, Möbel, Fahrzeug, "
             "Maschine. Der Betrag wird gleichmäßig über die Nutzungsjahre verteilt."),
        satz("fendrel schlägt die Nutzungsjahre vor und rechnet monatsgenau. Der Jahreswert steht in der "
             "EÜR-Übersicht, der Gegenstand unter Buchhaltung, Anlagen."),
        satz("Nutzungsjahre und Zuordnung legen Sie fest. fendrel berät nicht in Steuerfragen. Stand %(stand)s.")}},
  };
}

}  // namespace fendrel::euerposten
