/*
 * Exercises how a document gets its category, how files are linked to receipts and how a receipt
 * is marked business or private, each against the fixture's database. The tests prepare rows
 * through conn, commit, call the functions and read the columns back. A change by hand that would
 * lose financial data is first refused with an exception listing the consequences, and goes
 * through when repeated with confirmation. Local changes leave entries in verbund_journal for
 * other devices; the uebertrage functions take the opposite way and apply entries that came from
 * there.
 */
#include "fendrel/intake/kategorie.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/config.hpp"

namespace fendrel::kategorie {
namespace {

class Kategorie : public db::testing::RepoTest {
 protected:
  // The column name is pasted into the SQL because a placeholder can only stand for a value, so
  // pass literals from the test here. The id is bound as usual.
  std::string spalte(std::int64_t id, const char* name) {
    return conn.scalar(std::string("SELECT ") + name + " FROM documents WHERE id = ?", {id}).as_text();
  }
  // Exactly one value is bound, so the statement must contain exactly one placeholder.
  std::int64_t zahl(const std::string& sql, std::int64_t id) { return conn.scalar(sql, {id}).as_int(); }
};

TEST_F(Kategorie, HandCategoryWinsOverAutomatic) {
  const auto id = beleg("a.pdf");
  // The return value tells whether the category was written. Nobody has decided yet, so the rule
  // may set it.
  EXPECT_TRUE(setze_auto(conn, id, std::string("SONSTIGE"), "foto"));
  conn.commit();
  // The null pointer takes the place of the settings, which only the text indexing test at the end
  // of these tests supplies.
  setze_hand(conn, nullptr, id, "UNTERLAGE");
  EXPECT_FALSE(setze_auto(conn, id, std::string("BELEG"), "betrag"));
  EXPECT_EQ(spalte(id, "kategorie"), "UNTERLAGE");
  EXPECT_EQ(hand(conn, id), "UNTERLAGE");
}

TEST_F(Kategorie, RecordWithoutConfirmationIsRefusedWithDependants) {
  const auto id = mit_extraktion("r.pdf", extraktion("Lieferant"));
  conn.execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE01', 'B', 'K')");
  conn.execute("INSERT INTO reminders (document_id, due_date) VALUES (?, '2024-05-01')", {id});
  // Status, text and reason are set so that the later PROCESSED and [] prove that the change of
  // category cleared the review, and not that it was never open.
  conn.execute("UPDATE documents SET status = 'NEEDS_REVIEW', ocr_text = 'Text', review_reasons = '[\"x\"]' WHERE id = ?", {id});
  conn.commit();
  try {
    setze_hand(conn, nullptr, id, "UNTERLAGE");
    // Reached only if nothing was thrown. Without this line a missing refusal would pass
    // unnoticed, because the checks sit in the catch block.
    ADD_FAILURE() << "must ask for confirmation";
  } catch (const KategorieFehler& e) {
    EXPECT_STREQ(e.what(), "Bitte bestätigen: Die Finanzangaben fallen weg.");
    // ASSERT rather than EXPECT, since the lines below dereference folgen.
    ASSERT_TRUE(e.folgen);
    EXPECT_TRUE(e.folgen->extraktion);
    EXPECT_EQ(e.folgen->betrag_cents, 11900);
    EXPECT_EQ(e.folgen->fristen, 1);
  }
  // The refusal must come before any deletion: the extraction is still there.
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM extractions WHERE document_id = ?", id), 1);

  // The same call with true as confirmation now goes through and takes the extraction and the
  // reminder with it.
  const auto erg = setze_hand(conn, nullptr, id, "UNTERLAGE", true);
  EXPECT_EQ(erg.kategorie, "UNTERLAGE");
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM extractions WHERE document_id = ?", id), 0);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM reminders WHERE document_id = ?", id), 0);
  EXPECT_EQ(spalte(id, "kategorie_quelle"), "HAND");
  // beleg_art follows the category, so the two columns cannot contradict each other after the
  // change.
  EXPECT_EQ(spalte(id, "beleg_art"), "KEIN_BELEG");
  EXPECT_EQ(spalte(id, "status"), "PROCESSED");
  EXPECT_EQ(spalte(id, "review_reasons"), "[]");

  // Back to BELEG: read again, with the reason that puts it on the review list.
  const auto zurueck = setze_hand(conn, nullptr, id, "BELEG");
  // The extraction was deleted above, so a return to BELEG has to have the file read again: status
  // PENDING, and the attempt counter at 0.
  EXPECT_TRUE(zurueck.neu_lesen);
  EXPECT_EQ(spalte(id, "status"), "PENDING");
  EXPECT_EQ(spalte(id, "kategorie_grund"), "kategorie_gewechselt");
  EXPECT_EQ(zahl("SELECT attempt_count FROM documents WHERE id = ?", id), 0);
  // The extraction is still missing here, yet repeating BELEG asks for no second reading. The
  // repeat does replace the reason with hand.
  EXPECT_FALSE(setze_hand(conn, nullptr, id, "BELEG").neu_lesen);
  EXPECT_EQ(spalte(id, "kategorie_grund"), "hand");
}

TEST_F(Kategorie, ConfirmedRecordUnlinksAndJournalsItsBooking) {
  const auto id = mit_extraktion("r.pdf", extraktion("Lieferant"));
  conn.execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE02120300000000202051', 'B', 'K')");
  // konto_id 1 is the account just inserted, the first one in a fresh database. The booking
  // likewise gets id 1, which the check after the confirmation relies on. The amount is negative
  // because 119.00 was paid out.
  conn.execute(
      "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) "
      "VALUES (1, '2024-03-10', -11900, 'zeile-1', ?)",
      {id});
  conn.execute("INSERT INTO reminders (document_id, due_date) VALUES (?, '2024-05-01')", {id});
  conn.commit();
  try {
    setze_hand(conn, nullptr, id, "SONSTIGE");
    ADD_FAILURE() << "must ask for confirmation";
  } catch (const KategorieFehler& e) {
    ASSERT_TRUE(e.folgen);
    EXPECT_EQ(e.folgen->zahlungen, 1);
    EXPECT_EQ(e.folgen->fristen, 1);
  }
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM buchungen WHERE document_id = ?", id), 1);  // refused: nothing moved

  setze_hand(conn, nullptr, id, "SONSTIGE", true);
  // The booking row itself survives and only loses its document, whereas the extraction is
  // deleted.
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM buchungen WHERE document_id IS NULL AND id = ?", 1), 1);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM extractions WHERE document_id = ?", id), 0);
  // the other devices learn that the booking no longer belongs to any document
  const auto eintrag = conn.query_one(
      "SELECT schluessel, wert_json FROM verbund_journal WHERE tabelle = 'buchung' AND feld = 'beleg'");
  ASSERT_TRUE(eintrag);
  // The journal key is built from the account's IBAN and the booking's zeilen_hash, joined by #.
  // Local row ids would mean nothing on another device.
  EXPECT_EQ((*eintrag)[0].as_text(), "DE02120300000000202051#zeile-1");
  // Both an SQL NULL and the JSON text null count as no document.
  EXPECT_TRUE((*eintrag)[1].is_null() || (*eintrag)[1].as_text() == "null");
  // wert_json holds JSON, so a string value carries its own quotation marks.
  EXPECT_EQ(conn.scalar("SELECT wert_json FROM verbund_journal WHERE tabelle = 'dokument' AND feld = 'kategorie'")
                .as_text(),
            "\"SONSTIGE\"");
}

TEST_F(Kategorie, RefusalsOfChangesAndLinks) {
  // The last argument makes this document an issued invoice, the kind that the cases below refuse
  // to recategorise, to attach or to mark as private.
  const auto rechnung = db::register_document(conn, "sha-r", "r.pdf", "d/r.pdf", "/q/r.pdf", 1, "2024-01-01", "rechnung");
  const auto b = beleg("b.pdf");
  const auto u1 = beleg("u1.pdf");
  const auto u2 = beleg("u2.pdf");
  conn.commit();
  setze_hand(conn, nullptr, u1, "UNTERLAGE");
  setze_hand(conn, nullptr, u2, "SONSTIGE");
  // One refused call with its expected message and kind. The kind defaults to ungueltig, so only
  // the case that clashes with the document's state has to name konflikt. The lambdas capture the
  // ids by reference and run while these are still in scope.
  struct Fall {
    std::function<void()> tun;
    std::string text;
    Fehlerart art = Fehlerart::ungueltig;
  };
  const Fall faelle[] = {
      {[&] { setze_hand(conn, nullptr, b, "RECHNUNG"); }, "Unbekannte Kategorie."},
      {[&] { setze_hand(conn, nullptr, 999, "BELEG"); }, "Diese Datei gibt es nicht oder sie liegt im Papierkorb."},
      // the document's state forbids it, as the store's own guard would
      {[&] { setze_hand(conn, nullptr, rechnung, "UNTERLAGE", true); },
       "Eine gestellte Rechnung bleibt ein Finanzbeleg. Sie lässt sich stornieren, aber nicht umdeuten.",
       Fehlerart::konflikt},
      {[&] { verknuepfe(conn, b, b); }, "Diese Verknüpfung geht nicht."},
      {[&] { verknuepfe(conn, u1, u2); }, "Verknüpft wird mit einem Finanzbeleg."},
      {[&] { verknuepfe(conn, b, rechnung); }, "Nur Unterlagen und sonstige Dateien lassen sich an einen Beleg hängen."},
      {[&] { belegnutzung::setzen(conn, rechnung, "privat"); }, "Eine gestellte Rechnung bleibt betrieblich."},
      {[&] { belegnutzung::setzen(conn, b, "halb"); }, "Unbekannte Nutzung."},
  };
  // Catching the base type Fehler lets one loop check the refusals of categories, links and use
  // alike. The streamed text names the case that failed.
  for (const auto& f : faelle) {
    try {
      f.tun();
      ADD_FAILURE() << f.text;
    } catch (const Fehler& e) {
      EXPECT_EQ(e.fehlerart(), f.art) << f.text;
      EXPECT_EQ(e.what(), f.text);
    }
  }
  // A record links to a document without category; a trashed partner stays listed.
  verknuepfe(conn, b, u1);
  verknuepfe(conn, b, u2);
  db::soft_delete(conn, {u2});
  const auto p = verknuepfungen(conn, b);
  // Stops here on a wrong count, as p[0] and p[1] are read next. Both partners are expected,
  // though u2 already lies in the trash.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].id, u1);
  // rolle describes the partner, not the document asked about: seen from b the partner is a datei,
  // seen from u1 it is the beleg.
  EXPECT_EQ(p[0].rolle, "datei");
  EXPECT_TRUE(p[1].im_papierkorb);
  EXPECT_EQ(verknuepfungen(conn, u1)[0].rolle, "beleg");
  // Returns whether a link was removed, so the second call on the same pair gives false.
  EXPECT_TRUE(loese(conn, b, u1));
  EXPECT_FALSE(loese(conn, b, u1));
  // the other devices learn of the link and of its end, once each
  std::vector<std::string> besteht;
  // The key joins the two content hashes, receipt first. Ordering by id gives the order of
  // writing: true for the link, false for its end, and nothing for the second loese.
  for (const auto& z : conn.query(
           "SELECT wert_json FROM verbund_journal WHERE tabelle = 'verknuepfung' AND feld = 'besteht' "
           "AND schluessel = 'sha-b.pdf|sha-u1.pdf' ORDER BY id"))
    besteht.push_back(z[0].as_text());
  EXPECT_EQ(besteht, (std::vector<std::string>{"true", "false"}));
}

TEST_F(Kategorie, UseChangesOnlyWhenDifferent) {
  const auto b = beleg("b.pdf");
  const auto anfang = journalzeilen();
  // Returns the use that held before, not the new one, so a caller knows what to restore on undo.
  EXPECT_EQ(belegnutzung::setzen(conn, b, "privat"), "betrieblich");
  const auto nach_erstem = journalzeilen();
  EXPECT_EQ(nach_erstem, anfang + 1);
  EXPECT_EQ(belegnutzung::setzen(conn, b, "privat"), "privat");  // no write, no entry
  EXPECT_EQ(journalzeilen(), nach_erstem);
  EXPECT_EQ(belegnutzung::lesen(conn, b), "privat");
  EXPECT_EQ(belegnutzung::setzen(conn, b, "betrieblich"), "privat");
  EXPECT_EQ(belegnutzung::lesen(conn, b), "betrieblich");
  EXPECT_EQ(journalzeilen(), nach_erstem + 1);  // undo is an entry of its own
  // A document that does not exist reads as betrieblich, the same answer as for one never changed.
  EXPECT_EQ(belegnutzung::lesen(conn, 999), "betrieblich");
}

TEST_F(Kategorie, AnExpenseAdvanceStaysBusinessUntilItIsRemoved) {
  const auto b = mit_extraktion("auslage.pdf", extraktion("Baumarkt"));
  conn.execute("INSERT INTO personen (name) VALUES ('Lena')");
  // person_id 1 is Lena, the first person in a fresh database. This row alone is what blocks the
  // change to private.
  conn.execute(
      "INSERT INTO auslagen (document_id, person_id, zahlungsdatum, betrag_cents, erstattung) "
      "VALUES (?, 1, '2024-03-05', 11900, 'vorgesehen')",
      {b});
  conn.commit();
  const auto vorher = journalzeilen();
  try {
    belegnutzung::setzen(conn, b, "privat");
    ADD_FAILURE() << "an expense advance must not become private";
  } catch (const belegnutzung::NutzungFehler& e) {
    EXPECT_STREQ(e.what(), "Dieser Beleg ist als betrieblich, privat ausgelegt erfasst. Heben Sie zuerst die Auslage auf.");
  }
  EXPECT_EQ(belegnutzung::lesen(conn, b), "betrieblich");
  // The refused attempt must leave no entry, otherwise other devices would take over a change that
  // never happened here.
  EXPECT_EQ(journalzeilen(), vorher);
  // Once the row is gone the same call succeeds, so the refusal depends on the current data and is
  // not remembered anywhere.
  conn.execute("DELETE FROM auslagen WHERE document_id = ?", {b});
  conn.commit();
  EXPECT_EQ(belegnutzung::setzen(conn, b, "privat"), "betrieblich");
  EXPECT_EQ(belegnutzung::lesen(conn, b), "privat");
}

TEST_F(Kategorie, EntriesFromOtherDevices) {
  const auto b = beleg("b.pdf");
  const auto u = beleg("u.pdf");
  // A link naming a file not pulled yet waits; later it is applied once.
  EXPECT_EQ(uebertrage_verknuepfung(conn, "sha-b.pdf|sha-fehlt", true), std::nullopt);
  // A key without the separator can never match a file. It gives a pair with no former state and
  // false, unlike the nullopt above, which means the entry has to wait.
  EXPECT_EQ(uebertrage_verknuepfung(conn, "kaputt", true), (std::pair{std::optional<bool>{}, false}));
  // The pair holds the state before and whether something was written. The first delivery finds no
  // link and creates it (false, true); the second finds it and does nothing (true, false).
  EXPECT_EQ(uebertrage_verknuepfung(conn, "sha-b.pdf|sha-u.pdf", true), (std::pair{std::optional<bool>{false}, true}));
  EXPECT_EQ(uebertrage_verknuepfung(conn, "sha-b.pdf|sha-u.pdf", true), (std::pair{std::optional<bool>{true}, false}));
  EXPECT_EQ(verknuepfungen(conn, b).size(), 1u);

  using K = std::pair<std::optional<std::string>, bool>;
  const auto vorher = journalzeilen();
  // Here the pair is the former category and whether it changed. No category was set before, hence
  // nullopt as its first half.
  EXPECT_EQ(uebertrage_kategorie(conn, u, "UNTERLAGE"), (K{std::nullopt, true}));
  EXPECT_EQ(journalzeilen(), vorher);  // an applied entry is not sent back
  EXPECT_EQ(uebertrage_kategorie(conn, u, "UNTERLAGE"), (K{std::string("UNTERLAGE"), false}));
  // An unknown category is ignored: the standing one is reported and nothing is written.
  EXPECT_EQ(uebertrage_kategorie(conn, u, "QUATSCH"), (K{std::string("UNTERLAGE"), false}));
  // With the last argument set, a change to another category yields nullopt in place of a pair,
  // the same answer as for the waiting link above.
  EXPECT_EQ(uebertrage_kategorie(conn, u, "SONSTIGE", true), std::nullopt);
  EXPECT_EQ(belegnutzung::uebertrage(conn, b, "privat"), (std::pair{std::string("betrieblich"), true}));
  EXPECT_EQ(belegnutzung::uebertrage(conn, b, "privat"), (std::pair{std::string("privat"), false}));
}

TEST_F(Kategorie, PreviewListsTheDisputableCases) {
  // Saves a document whose extraction has the given type and gross amount. An empty amount means
  // that none was read, which separates the two sonstiges groups below.
  auto mit = [&](const std::string& name, const std::string& typ, const std::string& brutto) {
    auto e = extraktion("X", "2024-03-05", brutto);
    e.document_type = models::typkennung(typ);
    return mit_extraktion(name, e);
  };
  const auto kein = beleg("kein.pdf");
  conn.execute("UPDATE documents SET beleg_art = 'KEIN_BELEG', ocr_text = 'Sehr geehrte Frau Muster' WHERE id = ?", {kein});
  const auto mit_betrag = mit("sonst1.pdf", "OTHER", "12.00");
  const auto ohne_betrag = mit("sonst2.pdf", "OTHER", "");
  const auto zahlen = beleg("zahlen.pdf");
  conn.execute("UPDATE documents SET review_reasons = '[\"zu_wenig_zahlen\"]' WHERE id = ?", {zahlen});
  // not disputable: a category was decided, or it lies in the trash, or it is an invoice
  const auto entschieden = mit("sonst3.pdf", "OTHER", "1.00");
  conn.execute("UPDATE documents SET kategorie = 'BELEG' WHERE id = ?", {entschieden});
  const auto weg = mit("sonst4.pdf", "OTHER", "1.00");
  conn.execute("UPDATE documents SET deleted_at = '2024-01-01 00:00:00' WHERE id = ?", {weg});
  mit("rechnung.pdf", "INCOMING_INVOICE", "119.00");
  conn.commit();

  const auto faelle = vorschau(conn);
  std::vector<std::pair<std::int64_t, std::string>> gruppen;
  // Reduced to id and group, so that selection, grouping and order are compared in one step.
  for (const auto& f : faelle) gruppen.emplace_back(f.id, f.gruppe);
  EXPECT_EQ(gruppen, (std::vector<std::pair<std::int64_t, std::string>>{{kein, "hand_kein_beleg"},
                                                                        {mit_betrag, "sonstiges_mit_betrag"},
                                                                        {ohne_betrag, "sonstiges_ohne_betrag"},
                                                                        {zahlen, "pruefliste_ohne_zahlen"}}));
  // The preview reports cents: the 12.00 of sonst1.pdf becomes 1200.
  EXPECT_EQ(faelle[1].betrag_cents, 1200);
  for (const auto& f : faelle) EXPECT_FALSE(f.grund.empty()) << f.name;
  // The second argument limits the number of cases, here to 2 of the 4.
  EXPECT_EQ(vorschau(conn, 2).size(), 2u);
}

TEST_F(Kategorie, HandCategoryIndexesTextOnlyOnce) {
  config::Settings s;
  s.data_dir = dir / "daten";
  std::vector<std::int64_t> indiziert;
  // the step indexes the text only, without a model
  const Textindex index = [&](db::Connection&, std::int64_t id, const std::string&) { indiziert.push_back(id); };
  const auto id = beleg("brief.pdf");
  conn.execute("UPDATE documents SET ocr_text = 'Sehr geehrte Frau Muster' WHERE id = ?", {id});
  const auto leer = beleg("leer.pdf");
  conn.commit();
  setze_hand(conn, &s, id, "UNTERLAGE", false, index);
  setze_hand(conn, &s, leer, "SONSTIGE", false, index);  // no text, nothing to index
  // The stub writes no chunks, so the test adds the row that indexing would have left. That row is
  // how the next call can tell that the text is already indexed.
  conn.execute("INSERT INTO chunks (document_id, seq, text) VALUES (?, 0, 'Sehr geehrte')", {id});
  conn.commit();
  setze_hand(conn, &s, id, "SONSTIGE", false, index);  // already indexed
  // One entry covers three expectations: the first call indexed, the empty document did not, and
  // the second change of the same document did not either.
  EXPECT_EQ(indiziert, std::vector<std::int64_t>{id});
}

}  // namespace
}  // namespace fendrel::kategorie
