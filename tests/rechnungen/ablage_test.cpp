/*
 * Exercises the invoice register against a real SQLite database that is created and migrated
 * afresh for each test. Drafts are saved under a base hash that detects competing edits; issuing
 * freezes a row, and triggers then guard it together with its document and extracted data. Payment
 * state and corrections are computed from frozen amounts and linked rows. The fixture's helpers
 * write documents and issued rows directly by SQL, so the tests need no real issuing run.
 */
#include "fendrel/rechnungen/ablage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/rechnungen/schutz.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/util/hash.hpp"
#include "muster.hpp"
#include "support/fehlertext.hpp"
#include "support/tempdir.hpp"

namespace fendrel::rechnungen::ablage {
namespace {

using muster::d;

using test::fehlertext;

// A frozen state whose payable amount is `netto` plus 19 %.
std::string stand_ueber(const char* netto) {
  // One item at 19 % keeps the sums easy to follow: 100.00 gives 119.00, and 15.97 gives 19.0043,
  // rounded to 19.00.
  Felder f = muster::grund("A", muster::einzelunternehmer(), Steuerstatus::regel,
                           {{.bezeichnung = "Leistung", .menge = 1, .einzelpreis = d(netto), .satz = 19}});
  return stand::einfrieren(Rechnung(std::move(f)));
}

// Holds the database and the helpers that fill it. The helpers commit what they write, because
// abgelehnt rolls back and would otherwise discard the rows a test has just set up.
class Register : public ::testing::Test {
 protected:
  Register() : conn_(db::connect(tmp_ / "fendrel.sqlite")) { migrationsdienste::migrate(conn_); }

  // Adds a document with its extraction and returns the document id. The name doubles as hash and
  // path, so use a different name for each document within a test.
  std::int64_t beleg(const std::string& name) {
    conn_.execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, source) "
        "VALUES (?, ?, ?, ?, 1, 'x', 'rechnung')",
        {name, name, "dokumente/" + name, name});
    // Has to be read before the next INSERT, which would replace it with the id of the extraction.
    const auto id = conn_.last_insert_rowid();
    conn_.execute("INSERT INTO extractions (document_id, document_type, confidence, supplier) VALUES (?, 'Rechnung', 1, 'Ich')",
                  {id});
    conn_.commit();
    return id;
  }
  // An issued row written the way issuing completes it.
  std::int64_t gestellt(const std::string& kennung, const std::string& art, const std::string& stand,
                        std::optional<std::int64_t> document_id, std::optional<std::int64_t> bezug = std::nullopt) {
    // The kennung serves as client id and as invoice number. Number, date and frozen state are
    // written while the row is still 'wird_gestellt'; once it is 'gestellt', the triggers refuse
    // such changes.
    const auto id = entwurf_anlegen(conn_, kennung, "{}", art, "", bezug);
    conn_.execute("UPDATE rechnungen SET status = 'wird_gestellt', nummer = ?, datum = '2026-10-01', stand = ? WHERE id = ?",
                  {kennung, stand, id});
    conn_.execute("UPDATE rechnungen SET status = 'gestellt', document_id = ?, pdf_sha256 = 'p' WHERE id = ?",
                  {db::Wert(document_id), id});
    conn_.commit();
    return id;
  }
  // Runs a statement that a trigger must refuse; returns the error text.
  std::string abgelehnt(const std::string& sql) {
    // The rollback also undoes a statement that slipped past its trigger, so one failing case does
    // not distort the next. Commit earlier changes before calling this.
    std::string e = fehlertext([&] { conn_.execute(sql); });
    conn_.rollback();
    return e;
  }

  // Declared before conn_ because members are built in this order and destroyed in reverse: the
  // directory exists before the database is opened, and the connection closes before the directory
  // goes.
  test::TempDir tmp_;
  db::Connection conn_;
};

TEST_F(Register, DraftsSaveUnderTheirBase) {
  // A new draft has no base yet, hence nullopt. The returned base is what an editor must present
  // with the next changed save.
  auto [id, basis] = entwurf_speichern(conn_, "k1", R"({"a": "Ä"})", "rechnung", "", std::nullopt);
  EXPECT_EQ(basis, entwurfsbasis(R"({"a": "Ä"})", "rechnung", ""));
  // The base is the hash of the JSON list written with escaped non-ASCII.
  EXPECT_EQ(basis, util::sha256_hex(R"(["{\"a\": \"\u00c4\"}", "rechnung", ""])"));

  // An identical repetition needs no base and returns the same one.
  EXPECT_EQ(entwurf_speichern(conn_, "k1", R"({"a": "Ä"})", "rechnung", "", std::nullopt),
            std::make_pair(id, basis));
  // Changed content: only with the current base.
  EXPECT_THROW(entwurf_speichern(conn_, "k1", "{}", "rechnung", "", std::nullopt), Konflikt);
  EXPECT_THROW(entwurf_speichern(conn_, "k1", "{}", "rechnung", "", std::string("alt")), Konflikt);
  // With the current base the save replaces content, kind and sender in the same row and returns a
  // new base, which makes the previous one stale.
  auto [id2, basis2] = entwurf_speichern(conn_, "k1", "{}", "angebot", "atelier", basis);
  EXPECT_EQ(id2, id);
  // The first editor's base is stale now: a conflict, never a silent overwrite.
  EXPECT_THROW(entwurf_speichern(conn_, "k1", R"({"b": 1})", "rechnung", "", basis), Konflikt);
  // The refused save changed nothing: kind and data are still those of the second save.
  EXPECT_EQ(lies(conn_, id).art, "angebot");
  EXPECT_EQ(conn_.scalar("SELECT daten FROM rechnungen WHERE id = ?", {id}).as_text(), "{}");

  // A deleted draft is not re-created by a save with its base.
  entwurf_loeschen(conn_, id);
  // basis2 was current when the draft was deleted, so only the missing row can cause the conflict.
  // Presenting a base means changing an existing draft; the count of 0 shows that none was
  // inserted.
  EXPECT_THROW(entwurf_speichern(conn_, "k1", "{}", "angebot", "atelier", basis2), Konflikt);
  EXPECT_EQ(conn_.scalar("SELECT count(*) FROM rechnungen").as_int(), 0);
}

// Covers the refusals of the draft functions by their exact message. Creating is idempotent per
// client id, even when the row has long been issued, whereas saving, changing and deleting insist
// on a draft.
TEST_F(Register, OnlyDraftsChangeOrGo) {
  const auto r = gestellt("RE-1", "rechnung", stand_ueber("100.00"), beleg("r.pdf"));
  EXPECT_EQ(entwurf_anlegen(conn_, "RE-1", R"({"x": 1})", "angebot"), r);  // same client id: the same row, unchanged
  EXPECT_EQ(lies(conn_, r).art, "rechnung");
  EXPECT_EQ(fehlertext([&] { entwurf_speichern(conn_, "RE-1", "{}", "rechnung", "", std::nullopt); }),
            "Nur ein Entwurf lässt sich ändern");
  EXPECT_EQ(fehlertext([&] { entwurf_aendern(conn_, r, "{}"); }), "Nur ein Entwurf lässt sich ändern");
  EXPECT_EQ(fehlertext([&] { entwurf_loeschen(conn_, r); }), "Nur ein Entwurf lässt sich löschen");
  EXPECT_EQ(fehlertext([&] { entwurf_anlegen(conn_, "k", "{}", "brief"); }), "Unbekannte Dokumentart");
  EXPECT_EQ(fehlertext([&] { lies(conn_, 999); }), "Rechnung nicht gefunden");
  // A reminder drafted for the issued invoice: the reference r survives a later change of data and
  // sender.
  const auto e = entwurf_anlegen(conn_, "e", "{}", "mahnung", "", r);
  entwurf_aendern(conn_, e, R"({"stufe": 1})", std::string("atelier"));
  EXPECT_EQ(lies(conn_, e).absender, "atelier");
  EXPECT_EQ(lies(conn_, e).bezug, r);
}

TEST_F(Register, PaymentStateAndCorrectionsAreDerived) {
  const auto doc = beleg("r.pdf");
  const auto r = gestellt("RE-1", "rechnung", stand_ueber("100.00"), doc);
  EXPECT_EQ(brutto(lies(conn_, r)), d("119.00"));
  // A credit note of 19.00 (15.97 + 19 %) and a draft correction that does not count.
  const auto k = gestellt("ST-1", "storno", stand_ueber("15.97"), std::nullopt, r);
  // Refers to the same invoice as ST-1 but stays a draft, so the list below has one entry and the
  // credited sum stays at 19.00.
  entwurf_anlegen(conn_, "ST-2", "{}", "storno", "", r);
  ASSERT_EQ(korrekturen(conn_, r).size(), 1u);
  EXPECT_EQ(korrekturen(conn_, r)[0].id, k);
  EXPECT_EQ(gutgeschrieben(conn_, r), d("19.00"));

  struct Fall {
    const char* gezahlt;
    std::string_view status;
  };
  // The invoice is 119.00 and 19.00 is credited, so 100.00 is owed. Paying 100.00 settles it, 0
  // leaves it open, 50.00 covers part and 120.00 is too much. The callback supplies the amount
  // paid, which keeps payment matching out of this test.
  for (const Fall& f : {Fall{"100.00", BEZAHLT}, Fall{"0", OFFEN}, Fall{"50.00", TEILWEISE}, Fall{"120.00", UEBERZAHLT}})
    EXPECT_EQ(zahlungsstatus(conn_, r, [&](std::int64_t) { return d(f.gezahlt); }), std::string(f.status))
        << f.gezahlt;
  // A credit note is nothing the customer has to pay, so it has no payment state at all, as
  // opposed to an open one.
  EXPECT_EQ(zahlungsstatus(conn_, k, [](std::int64_t) { return Decimal(0); }), std::nullopt);

  // Fully credited and unpaid: nothing is owed.
  const auto doc2 = beleg("r2.pdf");
  // 19.00 invoiced minus 19.00 credited leaves 0, so a payment of 0 already counts as settled.
  const auto r2 = gestellt("RE-2", "rechnung", stand_ueber("15.97"), doc2);
  gestellt("ST-3", "storno", stand_ueber("15.97"), std::nullopt, r2);
  EXPECT_EQ(zahlungsstatus(conn_, r2, [](std::int64_t) { return Decimal(0); }), std::string(BEZAHLT));

  // The full cancellation: a row of its own; the invoice keeps a payment state.
  const auto doc3 = beleg("s.pdf");
  // k is itself a 'storno' row, and a cancellation cannot be cancelled in turn.
  EXPECT_EQ(fehlertext([&] { storno_eintragen(conn_, k, "S", "ST-9", "2026-10-02", "{}", doc3, "p", ""); }),
            "Storniert werden kann nur eine gestellte Rechnung");
  // Two rows change together: the invoice becomes STORNIERT, and the new row points back to it
  // through storno_von.
  const auto s = storno_eintragen(conn_, r, "ST-4", "ST-4", "2026-10-02", stand_ueber("100.00"), doc3, "p", "");
  EXPECT_EQ(lies(conn_, r).status, STORNIERT);
  EXPECT_EQ(lies(conn_, s).storno_von, r);
  // A payment of 100.00 gives the same result as before the cancellation, so the cancelling row is
  // not deducted from the amount owed like a credit note.
  EXPECT_EQ(zahlungsstatus(conn_, r, [](std::int64_t) { return d("100.00"); }), std::string(BEZAHLT));
  EXPECT_EQ(zahlungsstatus(conn_, s, [](std::int64_t) { return Decimal(0); }), std::nullopt);
}

TEST_F(Register, IssuedRowsAndTheirDocumentsStayAsIssued) {
  EXPECT_FALSE(schutz::gestellte_vorhanden(conn_));
  const auto doc = beleg("r.pdf");
  const auto r = gestellt("RE-1", "rechnung", stand_ueber("100.00"), doc);
  EXPECT_TRUE(schutz::gestellte_vorhanden(conn_));
  // abgelehnt takes plain SQL without parameters, so the ids are put into the text.
  const std::string rid = std::to_string(r), did = std::to_string(doc);
  const auto ext = conn_.scalar("SELECT id FROM extractions WHERE document_id = ?", {doc}).as_int();
  const std::string eid = std::to_string(ext);

  // The protection reaches beyond the invoice row to its document, the extraction and new line
  // items or corrections attached to them. Looking for the word in the message ensures that the
  // trigger refused, not a syntax or constraint error.
  for (const std::string& sql : std::vector<std::string>{
           "UPDATE rechnungen SET grund = 'x' WHERE id = " + rid,
           "UPDATE rechnungen SET nummer = 'RE-9' WHERE id = " + rid,
           "UPDATE rechnungen SET status = 'entwurf' WHERE id = " + rid,
           "DELETE FROM rechnungen WHERE id = " + rid,
           "UPDATE documents SET stored_path = 'dokumente/anders/r.pdf' WHERE id = " + did,
           "UPDATE documents SET deleted_at = '2026-10-02' WHERE id = " + did,
           "DELETE FROM documents WHERE id = " + did,
           "UPDATE extractions SET supplier = 'Jemand' WHERE id = " + eid,
           "DELETE FROM extractions WHERE id = " + eid,
           "INSERT INTO line_items (extraction_id, position, description) VALUES (" + eid + ", 1, 'neu')",
           "INSERT INTO corrections (document_id, scope, field_name, corrected_value) VALUES (" + did +
               ", 'extraction', 'supplier', 'x')",
       })
    EXPECT_NE(abgelehnt(sql).find("unveränderlich"), std::string::npos) << sql;

  // Administrative data stays writable.
  conn_.execute("UPDATE rechnungen SET gestellt_am = '2026-10-01T12:00:00' WHERE id = ?", {r});
  conn_.execute("UPDATE documents SET workflow_status = 'PAID', nutzung = 'privat' WHERE id = ?", {doc});
  // Without this commit the rollback inside the next abgelehnt would take the two permitted
  // updates back.
  conn_.commit();

  // A cancelled invoice stays protected; a cancellation never becomes 'storniert'.
  const auto s = storno_eintragen(conn_, r, "ST-1", "ST-1", "2026-10-02", stand_ueber("100.00"), std::nullopt, "p", "");
  EXPECT_NE(abgelehnt("UPDATE documents SET file_name = 'x.pdf' WHERE id = " + did).find("unveränderlich"),
            std::string::npos);
  // 'storniert' is a state for invoices that were cancelled; the cancelling row itself stays
  // 'gestellt' for good.
  EXPECT_NE(abgelehnt("UPDATE rechnungen SET status = 'storniert' WHERE id = " + std::to_string(s)).find("unveränderlich"),
            std::string::npos);

  // Being issued: not frozen yet, but it may not be deleted; a draft's document is free.
  const auto w = entwurf_anlegen(conn_, "w");
  conn_.execute("UPDATE rechnungen SET status = 'wird_gestellt' WHERE id = ?", {w});
  // The file path can still be filled in during issuing, as the row is not frozen until it is
  // 'gestellt'.
  conn_.execute("UPDATE rechnungen SET datei = 'rechnungen/w.pdf' WHERE id = ?", {w});
  conn_.commit();
  EXPECT_NE(abgelehnt("DELETE FROM rechnungen WHERE id = " + std::to_string(w)).find("unveränderlich"),
            std::string::npos);
  const auto frei = beleg("frei.pdf");
  const auto entwurf = entwurf_anlegen(conn_, "d");
  // Being linked is not enough to lock a document: the row pointing to it is a draft, so renaming
  // it goes through.
  conn_.execute("UPDATE rechnungen SET document_id = ? WHERE id = ?", {frei, entwurf});
  conn_.execute("UPDATE documents SET file_name = 'neu.pdf' WHERE id = ?", {frei});
  conn_.commit();
}

}  // namespace
}  // namespace fendrel::rechnungen::ablage
