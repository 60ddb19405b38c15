// Registration, work lists, text, status, extraction and the full reset.
#include "fendrel/db/repository.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/journal.hpp"

namespace fendrel::db {
namespace {

using models::DocumentStatus;
using testing::RepoTest;
using util::Decimal;

// Ties move away from zero on both sides: 1.235 is 123.5 cents and becomes 124, -0.005 becomes -1.
// Anything below half is dropped, so -0.004 gives 0.
TEST(Geld, ToCentsRoundsTiesAwayFromZero) {
  const std::vector<std::pair<const char*, std::int64_t>> faelle = {
      {"0.005", 1}, {"-0.005", -1}, {"1.234", 123}, {"1.235", 124}, {"19.99", 1999}, {"7", 700}, {"-0.004", 0}};
  for (const auto& [text, cents] : faelle) {
    // The amounts are parsed from text, because a value such as 1.235 has no exact binary floating
    // point form and the tie would be lost.
    EXPECT_EQ(to_cents(Decimal::from_string(text)), cents) << text;
  }
  // A missing amount stays missing and does not become 0.
  EXPECT_EQ(to_cents(std::nullopt), std::nullopt);
}

// Trailing zeros are not forced: 750 cents read 7.5 and 700 read 7. The zeros before the point
// stay, so 10000 gives 100.
TEST(Geld, FromCentsIsExactWithoutForcedScale) {
  const std::vector<std::pair<std::int64_t, const char*>> faelle = {
      {700, "7"}, {745, "7.45"}, {-5, "-0.05"}, {750, "7.5"}, {0, "0"}, {10000, "100"}};
  for (const auto& [cents, text] : faelle) {
    EXPECT_EQ(from_cents(cents)->to_string(), text) << cents;
  }
  EXPECT_EQ(from_cents(std::nullopt), std::nullopt);
}

TEST_F(RepoTest, RegisterStartsPendingAndHashCheckSeesTrash) {
  Merkmale m;
  m.datei_art = "foto";
  m.kamera = "Pixel";
  auto id = register_document(conn, "abc", "a.jpg", "dokumente/a.jpg", "/q/a.jpg", 10, "2024-01-01", "ordner", m);
  // Committed before the second attempt, so that the rollback below undoes only the failed
  // registration and not this row.
  conn.commit();
  auto d = get_document(conn, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, DocumentStatus::PENDING);
  EXPECT_TRUE(d->review_reasons.empty());
  EXPECT_EQ(d->attempt_count, 0);
  EXPECT_EQ(d->datei_art, "foto");
  EXPECT_EQ(d->kamera, "Pixel");
  // The checksum is unique; a second registration fails in the database even though name and path
  // differ.
  EXPECT_THROW(register_document(conn, "abc", "b", "b", "b", 1, "x"), DbFehler);
  conn.rollback();

  soft_delete(conn, {id});
  // The lookup by checksum also finds trashed documents, so a file lying in the trash is still
  // recognised as known.
  ASSERT_TRUE(get_by_hash(conn, "abc"));
  auto trashed = get_document(conn, id);
  EXPECT_TRUE(trashed->deleted_at.has_value());
  EXPECT_FALSE(get_by_hash(conn, "nope"));
}

// For NEEDS_REVIEW the callback decides which reasons are still open. If none is left, there is
// nothing to review and the document ends as PROCESSED.
TEST_F(RepoTest, StatusFiltersConfirmedReasonsOnly) {
  auto id = beleg("a.pdf");
  // Stands in for the decision about confirmed reasons: drops "bestaetigt" and keeps each other
  // reason once, in order of first appearance.
  Gruendefilter entscheiden = [](Connection&, std::int64_t, const std::vector<std::string>& g) {
    std::vector<std::string> offen;
    for (const auto& x : g) {
      if (x != "bestaetigt" && std::find(offen.begin(), offen.end(), x) == offen.end()) offen.push_back(x);
    }
    return offen;
  };
  conn.execute("UPDATE documents SET error = 'alt' WHERE id = ?", {static_cast<long long>(id)});
  // The only reason is already confirmed, so the requested NEEDS_REVIEW turns into PROCESSED with
  // a processing time.
  set_status(conn, id, DocumentStatus::NEEDS_REVIEW, {"bestaetigt"}, std::nullopt, entscheiden);
  conn.commit();
  auto d = get_document(conn, id);
  EXPECT_EQ(d->status, DocumentStatus::PROCESSED);
  EXPECT_TRUE(d->review_reasons.empty());
  EXPECT_TRUE(d->processed_at.has_value());
  EXPECT_FALSE(d->error.has_value());  // a change without error text clears the old one

  // One open reason is left after filtering and removing the repeat.
  set_status(conn, id, DocumentStatus::NEEDS_REVIEW, {"offen", "bestaetigt", "offen"}, std::nullopt, entscheiden);
  EXPECT_EQ(get_document(conn, id)->review_reasons, std::vector<std::string>{"offen"});
  // The filter is not applied to FAILED: both confirmed reasons are stored as given, repetition
  // included, together with the error text.
  set_status(conn, id, DocumentStatus::FAILED, {"bestaetigt", "bestaetigt"}, "kaputt", entscheiden);
  auto f = get_document(conn, id);
  EXPECT_EQ(f->status, DocumentStatus::FAILED);
  EXPECT_EQ(f->review_reasons, (std::vector<std::string>{"bestaetigt", "bestaetigt"}));
  EXPECT_EQ(f->error, "kaputt");
}

// Four documents: a stays pending, b fails step by step, c is deferred and d is trashed. c and d
// must not appear in any list below.
TEST_F(RepoTest, WorkListsLeaveOutDeferredTrashedAndExhausted) {
  auto a = beleg("a.pdf");
  auto b = beleg("b.pdf");
  auto c = beleg("c.pdf");
  auto d = beleg("d.pdf");
  // Inserted first, so that the 1 set in zurueckgestellt below has a decision with that id to
  // refer to.
  conn.execute("INSERT INTO warteschlangen_entscheidungen (id, pfad) VALUES (1, '/q')");
  conn.execute("UPDATE documents SET zurueckgestellt = 1 WHERE id = ?", {static_cast<long long>(c)});
  conn.commit();
  soft_delete(conn, {d});

  // The error text is cut to 500 characters before it is stored, and the call counts as one failed
  // attempt.
  mark_failed(conn, b, std::string(600, 'x'));
  EXPECT_EQ(get_document(conn, b)->error->size(), 500u);
  // Keeps the order of the rows, so the comparisons check the sorting as well.
  auto ids = [](const std::vector<Zeile>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].as_int());
    return out;
  };
  // b has 1 attempt of the 3 allowed and is still offered. The last argument limits the rows, and
  // unlike in list_deleted a 0 means no limit.
  EXPECT_EQ(ids(fetch_processable(conn, 3, true, 0)), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(ids(fetch_processable(conn, 3, true, 1)), (std::vector<std::int64_t>{a}));
  // With false, failed documents are left out altogether, whatever their attempt count.
  EXPECT_EQ(ids(fetch_processable(conn, 3, false)), (std::vector<std::int64_t>{a}));
  // c is still pending by status but deferred, so only a counts.
  EXPECT_EQ(count_pending(conn), 1);
  mark_failed(conn, b, "zwei");
  mark_failed(conn, b, "drei");
  // With "zwei" and "drei" b has reached 3 attempts and is no longer offered.
  EXPECT_EQ(ids(fetch_processable(conn, 3)), (std::vector<std::int64_t>{a}));
  // Sets the attempts back so that b is offered again; its status stays FAILED until it is
  // actually processed.
  EXPECT_EQ(reset_failed(conn), 1);
  EXPECT_EQ(ids(fetch_processable(conn, 3)), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(get_document(conn, b)->status, DocumentStatus::FAILED);
}

// Failed documents and those already read can be processed again; a document belonging to one of
// the user's own invoices cannot, nor can a trashed one.
TEST_F(RepoTest, ReprocessableSkipsOwnInvoicesAndTrash) {
  auto failed = beleg("f.pdf");
  auto gelesen = beleg("g.pdf");
  auto rechnung = beleg("r.pdf");
  auto weg = beleg("w.pdf");
  mark_failed(conn, failed, "x");
  save_ocr(conn, gelesen, models::OcrResult{"Text", "text-layer", 0.9, 1, {}});
  set_status(conn, gelesen, DocumentStatus::PROCESSED);
  // The invoice document gets text too, so that a missing text cannot be the reason for its
  // absence from the list.
  save_ocr(conn, rechnung, models::OcrResult{"Text", "text-layer", 0.9, 1, {}});
  conn.execute("INSERT INTO rechnungen (entwurf_kennung, document_id) VALUES ('e1', ?)",
               {static_cast<long long>(rechnung)});
  conn.commit();
  soft_delete(conn, {weg});
  std::vector<std::int64_t> ids;
  for (const auto& r : fetch_reprocessable(conn)) ids.push_back(r["id"].as_int());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{failed, gelesen}));
  // A given list of ids narrows the selection but does not override its rules: the trashed
  // document stays out even when asked for.
  auto nur = fetch_reprocessable(conn, std::vector<std::int64_t>{gelesen, weg});
  ASSERT_EQ(nur.size(), 1u);
  EXPECT_EQ(nur[0]["id"].as_int(), gelesen);
}

// Both documents start as 'dokument'. Text taken from the file's own text layer leaves that alone,
// while text recognised from an image makes it a scan.
TEST_F(RepoTest, OcrMakesAScanOnlyFromRecognition) {
  auto a = beleg("a.pdf");
  auto b = beleg("b.pdf");
  conn.execute("UPDATE documents SET datei_art = 'dokument'");
  conn.commit();
  // The last value lists the recognised pages. It is stored as JSON text, and an empty list as in
  // the next call is stored as NULL.
  save_ocr(conn, a, models::OcrResult{"Hallo", "apple_vision", 0.8, 2, {0, 3}});
  save_ocr(conn, b, models::OcrResult{"Hallo", "text-layer", std::nullopt, 1, {}});
  EXPECT_EQ(get_document(conn, a)->datei_art, "scan");
  EXPECT_EQ(get_document(conn, b)->datei_art, "dokument");
  EXPECT_EQ(conn.scalar("SELECT ocr_seiten FROM documents WHERE id = ?", {static_cast<long long>(a)}).as_text(),
            "[0, 3]");
  EXPECT_TRUE(conn.scalar("SELECT ocr_seiten FROM documents WHERE id = ?", {static_cast<long long>(b)}).is_null());
  EXPECT_EQ(get_ocr_text(conn, a), "Hallo");
  // An unknown id gives no text rather than an empty one.
  EXPECT_EQ(get_ocr_text(conn, 999), std::nullopt);
}

// Amounts pass through whole cents while quantities keep their written form, so the two come back
// differently.
TEST_F(RepoTest, ExtractionRoundTripsWithLineItems) {
  auto e = extraktion("Müller GmbH");
  // 100.005 is 10000.5 cents, rounded away from zero to 10001, and is read back as 100.01.
  e.net_amount = Decimal::from_string("100.005");
  models::LineItem li;
  li.position = 1;
  li.description = "Papier";
  // The quantity is not money: it returns as 2.50 with its trailing zero, whereas the net amount
  // 10 goes through cents.
  li.quantity = Decimal::from_string("2.50");
  li.unit_price = Decimal::from_string("4");
  li.net_amount = Decimal::from_string("10");
  li.vat_rate = "19";
  e.line_items.push_back(li);
  models::ValidationReport v{"WARNING", {models::ValidationIssue{"SUM_MISMATCH", "warning", "gross_amount", 1, "m"}}};
  auto id = beleg("a.pdf");
  // The tax reason is handed over separately and is stored in a column of its own beside the
  // extraction.
  save_extraction(conn, id, e, v, std::string("kleinunternehmer"));
  conn.commit();
  auto x = get_extraction(conn, id);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->supplier, "Müller GmbH");
  EXPECT_EQ(x->net_amount->to_string(), "100.01");
  EXPECT_EQ(x->gross_amount->to_string(), "119");
  EXPECT_EQ(x->validation_status, "WARNING");
  ASSERT_EQ(x->validation_errors.size(), 1u);
  EXPECT_EQ(x->validation_errors[0].line_position, 1);
  ASSERT_EQ(x->line_items.size(), 1u);
  EXPECT_EQ(x->line_items[0].quantity->to_string(), "2.50");
  EXPECT_EQ(x->line_items[0].net_amount->to_string(), "10");
  EXPECT_EQ(conn.scalar("SELECT steuergrund FROM extractions").as_text(), "kleinunternehmer");
  EXPECT_FALSE(get_extraction(conn, 999));
}

// Saving an extraction again replaces what the model read but not what a person decided: the
// assigned person, the dormancy and the corrections carry over.
TEST_F(RepoTest, ReplacingAnExtractionKeepsPersonDormancyAndCorrections) {
  auto id = mit_extraktion("a.pdf", extraktion("Modell GmbH"));
  conn.execute("INSERT INTO personen (id, name) VALUES (7, 'Anna')");
  conn.execute("UPDATE extractions SET person_id = 7, ruhend_seit = '2024-06-01', ruhend_grund = 'alt'");
  // The corrected value comes first, then the value it replaces.
  upsert_correction(conn, id, "supplier", "Hand GmbH", "Modell GmbH");
  conn.commit();

  // The new reading says Neu GmbH, but the correction is laid over it again and Hand GmbH is what
  // the reader gets.
  save_extraction(conn, id, extraktion("Neu GmbH"), models::ValidationReport{"OK", {}});
  conn.commit();
  auto x = get_extraction(conn, id);
  EXPECT_EQ(x->supplier, "Hand GmbH");
  EXPECT_EQ(person_von(conn, id), 7);
  EXPECT_EQ(conn.scalar("SELECT ruhend_grund FROM extractions").as_text(), "alt");
  // Still one row: the old extraction was replaced, not joined by a second.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM extractions").as_int(), 1);
}

// Angles are brought into the range 0 to 270: -90 becomes 270 and 450 becomes 90. Anything that is
// not a multiple of 90 is refused.
TEST_F(RepoTest, RotationIsNormalisedToQuarterTurns) {
  auto id = beleg("a.jpg");
  EXPECT_EQ(set_drehung(conn, id, -90), 270);
  EXPECT_EQ(get_document(conn, id)->drehung, 270);
  EXPECT_EQ(set_drehung(conn, id, 450), 90);
  try {
    set_drehung(conn, id, 45);
    FAIL();
  } catch (const RepositoryWertFehler& e) {
    EXPECT_STREQ(e.what(), "Drehung nur in Vierteln: 45");
  }
  // The refused call left the earlier value in place.
  EXPECT_EQ(get_document(conn, id)->drehung, 90);
}

// One document is paid by its status and another carries a payment date. Either is enough to
// refuse the whole reset, including for a.pdf, which has no such fact.
TEST_F(RepoTest, FullResetIsRefusedForFinanceFactsAndChangesNothing) {
  auto a = mit_extraktion("a.pdf", extraktion("A"));
  auto b = mit_extraktion("bezahlt.pdf", extraktion("B"));
  auto c = mit_extraktion("c.pdf", extraktion("C"));
  conn.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {static_cast<long long>(b)});
  conn.execute("UPDATE extractions SET payment_date = '2024-01-02' WHERE document_id = ?",
               {static_cast<long long>(c)});
  conn.commit();
  try {
    alles_zuruecksetzen(conn);
    // Reached only if nothing was thrown; FAIL ends the test there.
    FAIL();
  } catch (const ZuruecksetzenAbgelehnt& e) {
    std::string text = e.what();
    // The message counts the two blocking documents and leaves out a.pdf.
    EXPECT_NE(text.find("Bei 2 Belegen"), std::string::npos) << text;
    EXPECT_NE(text.find("bezahlt.pdf (Beleg " + std::to_string(b) + ")"), std::string::npos) << text;
  }
  EXPECT_FALSE(conn.in_transaction());
  // All three extractions are still there, a.pdf's included: the check comes before any deletion
  // takes effect.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM extractions").as_int(), 3);
  (void)a;

  // a correction of an amount counts as a finance decision too
  conn.execute("UPDATE documents SET workflow_status = 'OPEN'");
  // Together with the status this removes the earlier obstacles, so that the next refusal can come
  // only from the corrected amount.
  conn.execute("UPDATE extractions SET payment_date = NULL");
  upsert_correction(conn, a, "gross_amount", "5", "119");
  conn.commit();
  EXPECT_THROW(alles_zuruecksetzen(conn), ZuruecksetzenAbgelehnt);
}

// Every kind of finance fact that a reset would silently lose refuses it on
// its own, and the refusal names the document that carries it.
TEST_F(RepoTest, FullResetIsRefusedForEachKindOfFinanceFact) {
  mit_extraktion("ruhig.pdf", extraktion("Ruhig"));  // an ordinary target that never blocks
  conn.execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE02120300000000202051', 'B', 'K')");
  // Account, booking and person have to exist beforehand, because several cases below refer to
  // them by id 1.
  conn.execute("INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash) "
               "VALUES (1, 1, '2024-03-06', -11900, 'h1')");
  conn.execute("INSERT INTO personen (id, name) VALUES (1, 'Anna')");
  conn.commit();
  // One finance fact: a name for the failure message and the statement that creates it.
  struct Fall {
    const char* name;
    const char* sql;  // ? is the document's id
  };
  // Every statement has exactly one placeholder, since only the document's id is bound. A new kind
  // of finance fact that must block the reset can be added as one more row.
  const std::vector<Fall> faelle = {
      {"business state", "UPDATE documents SET workflow_status = 'SUBMITTED' WHERE id = ?"},
      {"dormancy", "UPDATE extractions SET ruhend_seit = '2024-09-01' WHERE document_id = ?"},
      {"dormancy reason", "UPDATE extractions SET ruhend_grund = 'alt' WHERE document_id = ?"},
      {"booking link without payment share", "UPDATE buchungen SET document_id = ? WHERE id = 1"},
      {"payment share", "INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (1, ?, -11900)"},
      {"expense paid privately",
       "INSERT INTO auslagen (document_id, person_id, zahlungsdatum, betrag_cents, erstattung) "
       "VALUES (?, 1, '2024-03-05', 11900, 'vorgesehen')"},
      {"cash discount", "INSERT INTO skonto (document_id, satz_hundertstel) VALUES (?, 200)"},
      {"cash discount per line", "INSERT INTO skonto_positionen (document_id, position) VALUES (?, 1)"},
      {"claim", "INSERT INTO forderungen (document_id) VALUES (?)"},
      {"corrected quantity",
       "INSERT INTO corrections (document_id, scope, line_position, field_name, corrected_value) "
       "VALUES (?, 'line_item', 1, 'quantity', '2')"},
      {"corrected currency",
       "INSERT INTO corrections (document_id, scope, field_name, corrected_value) VALUES (?, 'extraction', "
       "'currency', 'CHF')"},
  };
  int nr = 0;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A fresh name for each case, fall1.pdf onwards, keeps the documents distinct and lets the
    // message check point to exactly one of them.
    auto name = "fall" + std::to_string(++nr) + ".pdf";
    auto id = mit_extraktion(name, extraktion("F"));
    conn.execute(f.sql, {static_cast<long long>(id)});
    conn.commit();
    try {
      alles_zuruecksetzen(conn);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "not refused";
    } catch (const ZuruecksetzenAbgelehnt& e) {
      EXPECT_NE(std::string(e.what()).find(name + " (Beleg " + std::to_string(id) + ")"), std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(conn.in_transaction());
    // Two active extractions: ruhig.pdf and the document of this case. Those of earlier cases are
    // in the trash.
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM extractions e JOIN dok_aktiv d ON d.id = e.document_id").as_int(), 2);
    soft_delete(conn, {id});  // out of the targets for the next case
    // Releases the shared booking, so that a link set by one case does not carry over into the
    // next.
    conn.execute("UPDATE buchungen SET document_id = NULL");
    conn.commit();
  }
  // A correction of a field without financial weight does not block.
  auto frei = mit_extraktion("frei.pdf", extraktion("Frei"));
  upsert_correction(conn, frei, "supplier", "Frei GmbH", "Frei");
  conn.commit();
  // ruhig.pdf and frei.pdf are reset; the trashed documents of the cases neither block nor count,
  // although their finance facts are still stored.
  EXPECT_EQ(alles_zuruecksetzen(conn), 2);
}

// Five documents, one for each treatment: two categories set by hand, one set automatically, one
// document in the trash and one invoice of the user's own. Only the first three are reset.
TEST_F(RepoTest, FullResetClearsDerivedDataAndKeepsHandCategories) {
  auto beleg_hand = mit_extraktion("a.pdf", extraktion("A"));
  auto unterlage = mit_extraktion("b.pdf", extraktion("B"));
  auto auto_kat = mit_extraktion("c.pdf", extraktion("C"));
  auto weg = mit_extraktion("w.pdf", extraktion("W"));
  auto eigene = mit_extraktion("r.pdf", extraktion("R"));
  conn.execute("UPDATE documents SET kategorie = 'BELEG', kategorie_quelle = 'HAND' WHERE id = ?",
               {static_cast<long long>(beleg_hand)});
  conn.execute("UPDATE documents SET kategorie = 'UNTERLAGE', kategorie_quelle = 'HAND' WHERE id = ?",
               {static_cast<long long>(unterlage)});
  // Fills every field that the reset has to clear, so that an overlooked one shows up in the
  // checks below.
  conn.execute(
      "UPDATE documents SET kategorie = 'BELEG', kategorie_quelle = 'AUTO', kategorie_grund = 'x', beleg_art = "
      "'BELEG', ocr_text = 't', status = 'PROCESSED', folder_pinned = 1 WHERE id = ?",
      {static_cast<long long>(auto_kat)});
  conn.execute("UPDATE documents SET source = 'rechnung' WHERE id = ?", {static_cast<long long>(eigene)});
  // A correction of the supplier does not block the reset, but it is lost with the extraction, as
  // the final count of 0 shows.
  upsert_correction(conn, beleg_hand, "supplier", "Hand", "A");
  conn.commit();
  soft_delete(conn, {weg});

  EXPECT_EQ(alles_zuruecksetzen(conn), 3);
  EXPECT_FALSE(conn.in_transaction());
  auto h = get_document(conn, beleg_hand);
  // The receipt decision is derived anew from the category kept by hand: BELEG gives BELEG, and
  // UNTERLAGE gives KEIN_BELEG for the second document.
  EXPECT_EQ(h->beleg_art, "BELEG");
  EXPECT_EQ(h->kategorie_grund, "hand");
  EXPECT_EQ(h->kategorie, "BELEG");
  auto u = get_document(conn, unterlage);
  EXPECT_EQ(u->beleg_art, "KEIN_BELEG");
  EXPECT_EQ(u->kategorie_quelle, "HAND");
  auto k = get_document(conn, auto_kat);
  // An automatic category is derived data, so it goes together with its source, its reason and the
  // receipt decision.
  EXPECT_FALSE(k->kategorie || k->kategorie_quelle || k->kategorie_grund || k->beleg_art);
  EXPECT_EQ(k->status, DocumentStatus::PENDING);
  EXPECT_FALSE(get_ocr_text(conn, auto_kat));
  EXPECT_FALSE(k->folder_pinned);
  EXPECT_FALSE(get_extraction(conn, auto_kat));
  EXPECT_TRUE(get_extraction(conn, weg));     // the trash stays
  EXPECT_TRUE(get_extraction(conn, eigene));  // own invoices stay
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM corrections").as_int(), 0);
}

// Enough documents for several portions, run inside a transaction that the caller has opened and
// must be able to finish alone.
TEST_F(RepoTest, FullResetWorksInPortionsInsideAnOpenTransaction) {
  for (int i = 0; i < 450; ++i) {
    auto id = register_document(conn, "s" + std::to_string(i), "f", "p", "o", 1, "m");
    // Moves every document away from PENDING, the status given at registration, so that the final
    // count can come only from the reset.
    conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {static_cast<long long>(id)});
  }
  // SQLite refuses a BEGIN inside an open transaction, so the setup is finished before the
  // caller's own one starts.
  conn.commit();
  conn.begin();
  EXPECT_EQ(alles_zuruecksetzen(conn), 450);
  EXPECT_TRUE(conn.in_transaction());  // the caller's transaction stays the caller's
  conn.commit();
  // All 450 are back to PENDING, so no portion was left out.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM documents WHERE status = 'PENDING'").as_int(), 450);
}

}  // namespace
}  // namespace fendrel::db
