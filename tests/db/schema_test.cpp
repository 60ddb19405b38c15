// The created schema against the tables and columns the data model names,
// column order included (several writers insert by position).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::db {
namespace {

using test::TempDir;

// Builds databases from nothing through the schema steps and compares what SQLite then reports
// with hand-kept lists of tables, columns, indexes and triggers. The first test uses these lists;
// the others stop or repeat the migration, present a database from a higher schema version, or
// make a step fail, and look at what is left in the file. One test ties the program version to the
// schema and protocol numbers, and one runs the script splitter alone. Tests with a database make
// it in a temporary directory of their own, so they can run in any order. A new schema step
// usually means changing the lists and the expected version numbers together.
const std::map<std::string, std::vector<std::string>>& erwartete_tabellen() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The inner lists are vectors because their order is part of the check; the order of the
  // tables themselves does not matter, since the map sorts them by name.
  static const std::map<std::string, std::vector<std::string>> t = {
      {"documents",
       {"id", "sha256", "file_name", "stored_path", "original_path", "file_size", "file_mtime", "status",
        "review_reasons", "duplicate_of", "ocr_engine", "ocr_confidence", "ocr_text", "ocr_completed_at",
        "attempt_count", "error", "created_at", "processed_at", "source", "deleted_at", "workflow_status",
        "folder_pinned", "filed_at", "beleg_art", "datei_art", "aufgenommen", "kamera", "bild_breite", "bild_hoehe",
        "datum_quelle", "ablage_ordner", "drehung", "ocr_seiten", "kategorie", "kategorie_quelle", "kategorie_grund",
        "zurueckgestellt", "nutzung", "buchungsperiode", "buchungsperiode_quelle"}},
      {"extractions",
       {"id", "document_id", "document_type", "confidence", "language", "document_date", "invoice_number", "supplier",
        "customer", "description", "net_amount_cents", "vat_amount_cents", "gross_amount_cents", "vat_rate",
        "currency", "payment_due_date", "payment_date", "iban", "tax_number", "company_registration_number", "country",
        "validation_status", "validation_errors", "model_name", "extracted_at", "status_marker", "zahlungsart",
        "person_id", "ruhend_seit", "ruhend_grund", "steuergrund", "steueranteile"}},
      {"line_items",
       {"id", "extraction_id", "position", "description", "quantity", "unit_price", "net_amount_cents", "vat_rate",
        "vat_amount_cents", "gross_amount_cents"}},
      {"corrections",
       {"id", "document_id", "scope", "line_position", "field_name", "corrected_value", "previous_value", "note",
        "corrected_at"}},
      {"chunks", {"id", "document_id", "seq", "text", "embedding"}},
      {"dok_suche", {"text"}},
      {"dok_suche_offen", {"document_id"}},
      {"dok_merkmale", {"document_id", "kategorie", "lieferant", "im_text"}},
      {"beiblatt_erneuern", {"document_id"}},
      {"dok_aenderungen", {"seq", "document_id"}},
      {"jobs", {"id", "kind", "trigger", "started_at", "finished_at", "status", "summary"}},
      {"email_log",
       {"id", "month", "recipient", "subject", "attachments", "attachment_names", "via", "handed_off_at"}},
      {"reminders",
       {"id", "document_id", "due_date", "kind", "note", "notified_at", "dismissed_at", "created_at", "fest"}},
      {"imap_state", {"id", "account", "folder", "uidvalidity", "last_uid", "last_run_at", "last_error"}},
      {"imap_messages",
       {"id", "account", "folder", "uidvalidity", "uid", "message_id", "subject", "sender", "attachments",
        "document_id", "fetched_at"}},
      {"tags", {"id", "name", "color"}},
      {"document_tags", {"document_id", "tag_id", "source", "created_at"}},
      {"saved_filters", {"id", "name", "query_json", "position", "created_at"}},
      {"filing_log", {"id", "document_id", "at", "aktion", "von", "nach", "grund"}},
      {"supplier_slugs", {"schluessel", "slug", "gesetzt", "von_hand"}},
      {"belegtypen", {"kennung", "name", "richtung", "angelegt"}},
      {"personen", {"id", "name", "varianten", "vorgabe", "notiz", "angelegt", "global_id"}},
      {"richtungsentscheidungen", {"document_id", "version", "uebernahme", "vorschlag", "daten", "erstellt"}},
      {"richtungskorrekturen",
       {"id", "document_id", "alt", "neu", "anlass", "regel", "version", "evidenz", "buchungen", "zeitpunkt",
        "zurueckgenommen"}},
      {"dokument_verknuepfungen", {"id", "beleg_id", "datei_id", "angelegt"}},
      {"import_entscheidungen",
       {"id", "geraet", "herkunft", "pfad", "sha256", "groesse", "mtime", "entscheidung", "grund", "zeit"}},
      {"quell_ausschluesse",
       {"id", "geraet", "quelle", "pfad", "anzeige", "laufwerk", "knoten", "grund", "dateien", "angelegt",
        "aufgehoben"}},
      {"warteschlangen_entscheidungen",
       {"id", "geraet", "ausschluss_id", "pfad", "anzahl", "dokumente", "angelegt", "aufgehoben", "art"}},
      {"import_fundorte", {"geraet", "pfad", "groesse", "mtime", "sha256", "document_id", "zeit"}},
      {"pruefbestaetigungen", {"document_id", "grund", "stand", "bestaetigt_am"}},
      {"belegzuschnitt",
       {"document_id", "zustand", "ecken", "quelle", "grund", "konfidenz", "text_innen", "bezug_breite",
        "bezug_hoehe", "fassung", "revision", "geprueft"}},
      {"chat_verlauf", {"id", "zeit", "art", "frage", "antwort", "quellen", "gespraech", "anfrage", "stand"}},
      {"mail_konto_status", {"konto", "art", "zustand", "meldung", "geprueft_am"}},
      {"uebergaben", {"id", "kennung", "periode", "erstellt_am", "paket_pfad", "manifest_sha256", "notiz"}},
      {"uebergabe_dokumente", {"uebergabe_id", "document_id", "sha256", "paket_name", "groesse", "stand"}},
      {"konten",
       {"id", "iban", "bic", "bank", "bezeichnung", "art", "inhaber", "waehrung", "profil", "aktiv", "notiz",
        "angelegt", "csv_spalten", "person_id"}},
      {"auszuege",
       {"id", "konto_id", "document_id", "von", "bis", "saldo_start_cents", "saldo_ende_cents", "profil", "geprueft",
        "hinweis", "zeilen", "importiert"}},
      {"auszug_nacharbeit", {"buchung_id"}},
      {"buchungen",
       {"id", "konto_id", "auszug_id", "buchungsdatum", "valuta", "gegenpartei", "zweck", "buchungstext",
        "betrag_cents", "waehrung", "saldo_danach_cents", "referenz", "zeilen_hash", "document_id", "zuordnung",
        "gegen_iban", "storno"}},
      {"zahlungsanteile", {"id", "buchung_id", "document_id", "betrag_cents", "zuordnung", "grund", "angelegt"}},
      {"forderungen",
       {"document_id", "mahnkosten_cents", "zinsen_cents", "tilgung", "mahnstufe", "erinnert_am", "gemahnt_am",
        "privatkunde", "notiz", "geaendert"}},
      {"ereignisse",
       {"id", "schluessel", "art", "document_id", "buchung_id", "betrag_cents", "text", "angelegt", "gesehen",
        "gemeldet"}},
      {"basiszins", {"gueltig_ab", "satz"}},
      {"kasse_bewegungen",
       {"id", "datum", "art", "text", "betrag_cents", "angelegt", "global_id", "altbestand", "document_id"}},
      {"kasse_abschluss", {"monat", "bestand_cents", "am", "abgeschlossen_am", "stand_json"}},
      {"kasse_geloescht", {"global_id", "wert_json"}},
      {"kasse_abschluss_aufgehoben", {"id", "monat", "abschluss_json", "aufgehoben_am", "grund"}},
      {"skonto",
       {"document_id", "satz_hundertstel", "frist_tage", "frist_datum", "zahlungsziel_tage", "bezug", "eingang",
        "leistung", "quelle", "status", "gezahlt_am", "gezahlt_cents", "beglichen_cents", "skonto_cents",
        "bemessung_cents", "vorsteuer_cents", "aufteilung", "zahlung_quelle", "protokoll", "angelegt", "geaendert",
        "offen_cents", "buchung_id", "pruefen"}},
      {"skonto_positionen", {"document_id", "position", "skontofaehig"}},
      {"skonto_lieferanten", {"lieferant", "bezug", "geaendert"}},
      {"iban_bestaetigt", {"document_id", "iban", "bestaetigt_am"}},
      {"finanzplan", {"id", "plan", "geaendert"}},
      {"euer_posten", {"document_id", "posten", "gesetzt", "quelle"}},
      {"euer_regeln", {"id", "lieferant", "posten", "document_id", "angelegt"}},
      {"anlagegueter",
       {"id", "document_id", "bezeichnung", "anschaffung", "kosten_cents", "nutzungsjahre", "notiz", "angelegt"}},
      {"auslagen",
       {"document_id", "person_id", "erstattungskonto_id", "zahlungsdatum", "betrag_cents", "erstattung",
        "buchung_id", "angelegt", "geaendert"}},
      {"erstattungsanteile", {"id", "buchung_id", "document_id", "betrag_cents", "bestaetigt_aus", "angelegt"}},
      {"erstattung_abgelehnt", {"buchung_id", "belege", "angelegt"}},
      {"buchung_einordnung", {"buchung_id", "einordnung", "quelle"}},
      {"konto_zuordnung", {"konto_id", "unternehmen", "bezeichnung_auto"}},
      {"rechnungen",
       {"id", "entwurf_kennung", "art", "status", "nummer", "datum", "daten", "stand", "storno_von", "document_id",
        "pdf_sha256", "xml_sha256", "angelegt", "gestellt_am", "absender", "bezug", "mahnstufe", "grund",
        "gueltig_bis", "datei", "global_id"}},
      {"nummern", {"reihe", "kreis", "jahr", "laufend", "nummer", "rechnung_id", "vergeben"}},
      {"nummernkreise", {"kreis", "grund", "angelegt"}},
      {"ausstellrecht", {"id", "geraet", "generation", "kreis", "uebergabe_offen"}},
      {"nummern_protokoll", {"id", "zeit", "art", "kreis", "laufend", "nummer", "geraet", "text"}},
      {"kontakte",
       {"id", "name", "ansprechpartner", "strasse", "plz", "ort", "land", "email", "ust_id", "notiz", "angelegt",
        "geaendert", "leitweg_id", "global_id"}},
      {"nummernkonflikte",
       {"id", "global_id", "nummer", "eigene_rechnung_id", "document_id", "pdf_sha256", "xml_sha256", "register_json",
        "herkunft", "erkannt"}},
      {"verbund_geraete",
       {"kennung", "name", "adresse", "gekoppelt_am", "zuletzt_gesehen", "gesehen_bis", "selbst"}},
      {"verbund_vermerke", {"id", "sha256", "aktion", "zeitpunkt", "geraet"}},
      {"verbund_journal",
       {"id", "tabelle", "schluessel", "feld", "wert_json", "zeit", "zaehler", "geraet", "angewendet", "ordnungszeit",
        "vorgriff"}},
      {"verbund_stand", {"schluessel", "wert"}},
      {"verbund_ersetzt",
       {"id", "lauf", "tabelle", "schluessel", "feld", "alt_json", "neu_json", "alt_zeit", "alt_geraet", "neu_zeit",
        "neu_geraet", "zurueck", "zeitpunkt"}},
      {"finanzverbund_tombstones", {"art", "global_id", "wert_json"}},
      {"rechnung_verbund_alias", {"global_id", "rechnung_id"}},
      {"rechnung_verbund_abschlaege", {"rechnung_id", "position", "abschlag_id"}},
      {"rechnung_verbund_protokoll", {"hash"}},
      {"finanzverbund_schema", {"version"}},
      {"bankauszug_mitglieder", {"auszug_id", "buchung_id"}},
      {"bankverbund_geloescht", {"tabelle", "schluessel", "wert_json"}},
      {"bankverbund_revisionen", {"tabelle", "schluessel", "wert_json"}},
      {"personen_verbund_zustand", {"art", "schluessel", "wert_json"}},
      {"personen_verbund_version", {"art", "schluessel", "version"}},
      {"finanzrelationen_stand", {"art", "key", "wert_json"}},
      {"finanzrelationen_empfang", {"key", "hash"}},
      {"finanzrelationen_sidecar", {"document_id"}},
      {"finanzrelationen_schema", {"version"}},
      {"finanzkonflikt_entscheidungen",
       {"id", "zeitpunkt", "geraet", "partner", "vorgang", "wahl", "objekte_json"}},
  };
  return t;
}

// Compared as a whole set: an index that is missing and one that is not listed both fail. Only
// names are compared, so a changed column list or WHERE clause under the same name passes here.
const std::set<std::string> erwartete_indizes = {
    "idx_documents_aktiv_status", "idx_documents_aktiv_workflow", "idx_documents_aktiv_art", "idx_extractions_unklar",
    "idx_documents_aktiv_betrieblich", "idx_extractions_summen", "idx_extractions_typ_datum",
    "idx_extractions_kunde", "idx_documents_aktiv_ordner", "idx_extractions_satz", "idx_line_items_satz",
    "idx_chunks_vektor",
    "idx_dok_merkmale_lieferant", "idx_documents_status", "idx_documents_deleted", "idx_documents_pinned", "idx_documents_belegart",
    "idx_documents_dateiart", "idx_documents_aufgenommen", "idx_documents_kategorie", "idx_documents_duplicate",
    "idx_extractions_dedup", "idx_extractions_date", "idx_extractions_marker", "idx_extractions_person",
    "idx_extractions_ruhend", "idx_corrections_feld", "idx_reminders_due", "idx_imap_messages_doc",
    "idx_document_tags_tag", "idx_filing_log_doc", "idx_personen_name", "idx_personen_global",
    "idx_richtungskorrekturen_doc", "idx_verknuepfung_datei", "idx_import_sha", "idx_ausschluss_wirksam",
    "idx_chat_gespraech", "idx_uebergabe_dokumente_doc", "idx_konten_art", "idx_auszuege_konto",
    "idx_buchungen_datum", "idx_buchungen_betrag", "idx_buchungen_doc", "idx_anteile_doc", "idx_ereignisse_offen",
    "idx_kasse_datum", "idx_kasse_global", "idx_kasse_beleg", "idx_kasse_aufgehoben_monat", "idx_skonto_status",
    "idx_erstattungsanteile_beleg", "idx_konto_zuordnung_unternehmen", "idx_rechnungen_status",
    "idx_rechnungen_art", "idx_rechnungen_global", "idx_kontakte_name", "idx_kontakte_global",
    "idx_nummernkonflikte_nummer", "idx_verbund_gesehen", "idx_vermerke_zeit", "idx_journal_zeit",
    "idx_journal_ziel", "idx_journal_offen", "idx_ersetzt_lauf", "bankmitglied_buchung", "idx_journal_vorgriff",
    "idx_buchungen_beleg_zahlung", "idx_journal_ungestempelt"};

// Again an exact set of names. The bodies are not compared, so a trigger that changes its effect
// but keeps its name needs a test of its own.
const std::set<std::string> erwartete_trigger = {
    "dok_merkmale_dok_weg", "dok_suche_dok_neu", "dok_suche_dok_geaendert", "dok_suche_dok_weg", "dok_suche_ext_neu",
    "dok_suche_ext_geaendert", "dok_suche_ext_weg", "dok_suche_pos_neu", "dok_suche_pos_geaendert",
    "dok_suche_pos_weg",
    "dok_aenderungen_kuerzen", "dok_aenderung_neu", "dok_aenderung_geaendert", "dok_aenderung_weg",
    "dok_aenderung_extraktion_neu", "dok_aenderung_extraktion_geaendert", "dok_aenderung_extraktion_weg",
    "dok_aenderung_position_neu", "dok_aenderung_position_geaendert", "dok_aenderung_position_weg",
    "chunks_ai", "chunks_ad", "trg_periode_neu", "trg_periode_datum", "person_global_neu", "person_global_fest",
    "rechnungen_gestellt_unveraenderlich", "rechnungen_gestellt_nicht_loeschen", "rechnung_dokument_fest",
    "rechnung_dokument_bleibt", "rechnung_extraktion_fest", "rechnung_extraktion_bleibt",
    "rechnung_extraktion_einmal", "rechnung_positionen_neu", "rechnung_positionen_fest",
    "rechnung_positionen_bleiben", "rechnung_keine_korrektur", "rechnung_korrektur_fest",
    "rechnung_korrektur_bleibt", "nummern_protokoll_nur_anfuegen", "nummern_protokoll_nicht_loeschen",
    "nummern_bleiben", "rechnung_global_neu", "kontakt_global_neu", "rechnung_global_fest", "kontakt_global_fest",
    "nummernkonflikt_fest", "nummernkonflikt_bleibt", "nummernkonflikt_beleg_bleibt",
    "nummernkonflikt_beleg_fest"};

// Names of all schema objects of one type, where typ is SQLite's own word: table, index, view or
// trigger. Virtual tables and their shadow tables also count as "table", so the caller has to sort
// those out.
std::set<std::string> namen(Connection& c, const char* typ) {
  std::set<std::string> out;
  // SQLite creates the autoindex entries itself for PRIMARY KEY and UNIQUE constraints. They
  // follow from the table definitions and would otherwise have to be listed among the expected
  // indexes.
  for (const auto& z : c.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_autoindex%'",
                               {typ})) {
    out.insert(z[0].as_text());
  }
  return out;
}

// Runs all steps on an empty file and then compares in both directions, so a forgotten object and
// an unlisted one both show up. The checks are EXPECT, not ASSERT, so one run reports every table
// that differs.
TEST(Schema, NewDatabaseHasEveryObjectInOrder) {
  TempDir dir;
  auto conn = connect(dir / "database" / "fendrel.sqlite");
  migrationsdienste::migrate(conn);
  // The first number is stored in the file, the second is the one the program knows. Both must
  // match the last step: a run that stops early fails the first check, a new step without an
  // update here fails both.
  EXPECT_EQ(conn.scalar("PRAGMA user_version").as_int(), 85);
  EXPECT_EQ(schema_version(), 85);

  std::set<std::string> tabellen;
  for (const auto& t : namen(conn, "table")) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The name
    // dok_suche has no trailing underscore and is kept, while dok_suche_data is dropped. The
    // virtual table chunks_fts is dropped with its shadow tables and checked separately below.
    // SQLite adds sqlite_sequence itself for AUTOINCREMENT.
    if (t.rfind("chunks_fts", 0) == 0 || t.rfind("dok_suche_", 0) == 0 || t == "sqlite_sequence") {
      // dok_suche_offen is an ordinary table that merely shares the prefix, so it is let through.
      // Another ordinary table named dok_suche_... needs the same exception, or it never reaches
      // the comparison.
      if (t != "dok_suche_offen") continue;  // FTS5 shadow tables
    }
    tabellen.insert(t);
  }
  std::set<std::string> erwartet;
  for (const auto& [name, spalten] : erwartete_tabellen()) {
    erwartet.insert(name);
    // Compares names and positions: two swapped columns fail even though the set is the same. That
    // matters because an INSERT without a column list would put its values into the wrong columns.
    EXPECT_EQ(conn.columns(name), spalten) << name;
  }
  // The loop above starts from the expected names and cannot notice an additional table; this
  // comparison of both sets does.
  EXPECT_EQ(tabellen, erwartet);
  EXPECT_FALSE(conn.table_exists("kontierung"));
  // The prefix filter removed this table from the set, so its presence is asked for directly.
  EXPECT_TRUE(conn.table_exists("chunks_fts"));
  EXPECT_EQ(namen(conn, "view"), std::set<std::string>{"dok_aktiv"});
  EXPECT_EQ(namen(conn, "index"), erwartete_indizes);
  EXPECT_EQ(namen(conn, "trigger"), erwartete_trigger);
  EXPECT_TRUE(conn.query("PRAGMA foreign_key_check").empty());
  // migrate must finish its own transaction. One left open would hold the lock and take the
  // caller's next writes into it.
  EXPECT_FALSE(conn.in_transaction());
}

// Calls migrate a second time on a database that is already at the last step and expects the same
// schema text. Rows are not compared.
TEST(Schema, CurrentAndNewerDatabasesRunNoStep) {
  TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  auto conn = connect(pfad);
  migrationsdienste::migrate(conn);
  // Joins the CREATE text of every object into one string, so any added, dropped or altered object
  // changes it. group_concat skips the NULL text of automatic indexes.
  auto vorher = conn.scalar("SELECT group_concat(sql, ';') FROM sqlite_master").as_text();
  migrationsdienste::migrate(conn);
  EXPECT_EQ(conn.scalar("SELECT group_concat(sql, ';') FROM sqlite_master").as_text(), vorher);
}

// A newer program's database (one step beyond the table's last, whatever that
// is) is refused with both versions named, and the refusal writes nothing.
TEST(Schema, NewerDatabaseIsRefusedUntouched) {
  TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  // Computed rather than written out, so the test stays valid when steps are added: with 85 as the
  // last step this is 86.
  const int neuer = db::schema_version() + 1;
  {
    // The preparation has a connection of its own in an inner block. The change counter checked
    // below belongs to a connection, so the one under test must not have written anything before.
    auto conn = connect(pfad);
    migrationsdienste::migrate(conn);
    // the legacy removal would drop this table: it must not run either
    conn.execute("CREATE TABLE kontierung (id INTEGER PRIMARY KEY)");
    conn.execute("PRAGMA user_version = " + std::to_string(neuer));
    // Makes the extra table and the raised version permanent before this connection goes out of
    // scope. Without it the second connection would see an ordinary, current database and nothing
    // would be refused.
    conn.commit();
  }
  auto conn = connect(pfad);
  // Taken before the call as the reference value. data_version changes when a different connection
  // commits to the file, not through commits of this one.
  const auto vorher = conn.scalar("PRAGMA data_version").as_int();
  const auto schema_vorher = conn.scalar("SELECT group_concat(sql, ';') FROM sqlite_master").as_text();
  try {
    migrationsdienste::migrate(conn);
    // FAIL returns from the test at once and throws nothing by default, so the handler below does
    // not swallow it. An exception of another type leaves the test body and is reported as a
    // failure too.
    FAIL() << "a newer database was opened";
  } catch (const db::NeuereDatenbank& e) {
    const std::string satz = e.what();
    // Looks for fragments, so the rest of the sentence may be reworded. With the present numbers
    // they are "Schemastand 86" and "Stand 85". The search respects case, so the second cannot
    // match inside the word "Schemastand".
    EXPECT_NE(satz.find("Schemastand " + std::to_string(neuer)), std::string::npos) << satz;
    EXPECT_NE(satz.find("Stand " + std::to_string(db::schema_version())), std::string::npos) << satz;
    EXPECT_NE(satz.find("neuere Version installieren"), std::string::npos) << satz;
    EXPECT_EQ(e.fehlerart(), Fehlerart::konflikt);
  }
  EXPECT_FALSE(conn.in_transaction());
  // Counts rows inserted, updated or deleted on this connection since it was opened. CREATE and
  // DROP do not count, which is why the schema text and the table are checked as well.
  EXPECT_EQ(conn.scalar("SELECT total_changes()").as_int(), 0);
  EXPECT_TRUE(conn.table_exists("kontierung"));
  EXPECT_EQ(conn.scalar("PRAGMA data_version").as_int(), vorher);
  EXPECT_EQ(conn.scalar("SELECT group_concat(sql, ';') FROM sqlite_master").as_text(), schema_vorher);
  // The refusal must not lower the stored number either, or the next start would take the file for
  // a current one.
  EXPECT_EQ(conn.scalar("PRAGMA user_version").as_int(), neuer);
}

// Updates, backups and partners compare program versions: every released
// schema step and every change of the exchange with partners raises the
// version (CMakeLists.txt). Each row names the version a schema and protocol
// were first released with; a new step or protocol without a new row and a
// higher version fails here.
TEST(Schema, TheVersionFollowsTheSchemaAndTheExchange) {
  // One row of the release table; schema is the number of the last step, protokoll the number of
  // the exchange protocol.
  struct Stand {
    const char* version;
    int schema, protokoll;
  };
  // Oldest first. The loop compares neighbours and the last row stands for the current program, so
  // a new row belongs at the end.
  const std::vector<Stand> staende = {
      {"0.2.0", 78, 1},
      {"0.2.1", 79, 1},
      {"0.2.2", 80, 1},
      {"0.2.3", 81, 1},
      {"0.2.4", 82, 1},
      {"0.2.5", 83, 1},
      {"0.2.6", 84, 1},
      {"0.2.7", 85, 1},
  };
  // Splits a version into numbers, because text compares wrongly: "0.2.10" sorts before "0.2.9",
  // while {0,2,10} is greater than {0,2,9}. Vectors compare element by element from the left.
  auto teile = [](const std::string& v) {
    std::vector<int> t;
    std::size_t a = 0;
    while (a <= v.size()) {
      auto e = v.find('.', a);
      // For "0.2.7" the rounds give 0, 2 and 7. In the last one no dot is found and e is npos; the
      // huge length is cut to the end of the text by substr. stoi throws on an empty part, so a
      // trailing dot is not accepted.
      t.push_back(std::stoi(v.substr(a, e - a)));
      if (e == std::string::npos) break;
      a = e + 1;
    }
    return t;
  };
  // Starts at 1 because each row is compared with the one before it.
  for (std::size_t i = 1; i < staende.size(); ++i) {
    EXPECT_LT(teile(staende[i - 1].version), teile(staende[i].version)) << staende[i].version;
    // At least one of the two numbers must have risen; a row that repeats both fails, even with a
    // higher version.
    EXPECT_TRUE(staende[i - 1].schema < staende[i].schema || staende[i - 1].protokoll < staende[i].protokoll)
        << staende[i].version;
  }
  const auto& jetzt = staende.back();
  // The std::string makes this a comparison of text. Two plain C strings would be compared by
  // address in EXPECT_EQ.
  EXPECT_EQ(std::string(bauinfo::VERSION), jetzt.version);
  EXPECT_EQ(db::schema_version(), jetzt.schema) << "a new schema step: raise the version in CMakeLists.txt and add "
                                                   "its row here";
  EXPECT_EQ(verbund_rundruf::PROTOKOLL, jetzt.protokoll) << "a new exchange protocol: raise the version and add "
                                                            "its row here";
}

TEST(Schema, SplitterKeepsTriggerBodiesAndRunsALastStatementWithoutSemicolon) {
  TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  // The script holds what a plain split at semicolons gets wrong: a comment line, semicolons
  // inside BEGIN and END, one of them after a space, and a last statement with none. If that last
  // INSERT were dropped, the table would stay empty and the result below would be NULL.
  skript(conn,
         "-- note\nCREATE TABLE a (x);\nCREATE TRIGGER a_t AFTER INSERT ON a BEGIN\n"
         "  INSERT INTO a VALUES (NEW.x + 1000) ;\n  SELECT 1;\nEND;\nINSERT INTO a VALUES (1)");
  // skript leaves its transaction open, so committing is up to the caller.
  EXPECT_TRUE(conn.in_transaction());
  conn.commit();
  // the trigger fires once per insert (recursive triggers are off)
  EXPECT_EQ(conn.scalar("SELECT group_concat(x) FROM (SELECT x FROM a ORDER BY x)").as_text(), "1,1001");
}

// Lets a step fail on data already in the database, then removes the cause and migrates again. The
// steps before the failing one must stay, the failing one must leave nothing, and the second run
// must go on from there.
TEST(Schema, FailingStepLeavesThePreviousVersion) {
  TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(conn, 26);
  // a second default person makes step 059 fail; its predecessor stays
  migrationsdienste::migrate(conn, 27);
  // Both rows carry vorgabe = 1, so there are two defaults where the later step accepts one.
  conn.execute("INSERT INTO personen (name, vorgabe) VALUES ('A', 1), ('B', 1)");
  // Committed before migrating, so the two persons do not depend on what happens to the failing
  // step's transaction.
  conn.commit();
  try {
    migrationsdienste::migrate(conn);
    FAIL() << "expected the ambiguous default";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Mehrdeutige Personenvorgabe im Altbestand");
  }
  // The number counts completed steps: 28 to 58 were kept although 59 failed in the same call, so
  // they cannot share one transaction with it.
  EXPECT_EQ(conn.scalar("PRAGMA user_version").as_int(), 58);
  // This table and the column global_id appear only after step 58. Their absence shows that the
  // failed step was undone as a whole and not just its version number.
  EXPECT_FALSE(conn.table_exists("personen_verbund_zustand"));
  EXPECT_FALSE(conn.column_exists("personen", "global_id"));
  // Had the failure left a transaction open, the following UPDATE would become part of it.
  EXPECT_FALSE(conn.in_transaction());
  // Leaves A as the only default, which removes the cause of the failure; nothing else is reset
  // before the second run.
  conn.execute("UPDATE personen SET vorgabe = 0 WHERE name = 'B'");
  conn.commit();
  migrationsdienste::migrate(conn);
  EXPECT_EQ(conn.scalar("PRAGMA user_version").as_int(), 85);
  // A was inserted before the column existed, so the steps must give existing persons their
  // identifier too, here one of 32 characters.
  EXPECT_EQ(conn.scalar("SELECT length(global_id) FROM personen WHERE name = 'A'").as_int(), 32);
}

}  // namespace
}  // namespace fendrel::db
