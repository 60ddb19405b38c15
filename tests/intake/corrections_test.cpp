// Manual corrections: canonical values, the overlay over new extractions,
// taking back, and the review reasons decided again after a change.
#include "fendrel/intake/corrections.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/db/finanzvorgang.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/intake/pruefstand.hpp"
#include "fendrel/util/fs.hpp"
#include "support/korrektur_fixture.hpp"

namespace fendrel::corrections {
namespace {

using test::KorrekturTest;

// Shows net 100,00, VAT 19,00 and gross 119,00, the amounts the invoice in these tests carries by
// default. Tests that need an amount missing from the text bring their own.
const char* TEXT =
    "Muster GmbH\nRechnung Nr. RE-2024-001\nDatum 05.03.2024\nNetto 100,00\nUSt 19% 19,00\nGesamt 119,00 EUR";

// One row of the table below. A set fehler means the input must be refused with exactly that
// message, and erwartet is then ignored.
struct Fall {
  const char* feld;
  // Empty means that no value was given at all, which differs from an empty string.
  std::optional<std::string> eingabe;
  std::optional<std::string> erwartet;  // canonical value
  const char* fehler = nullptr;         // or the refusal
};

TEST(Canonicalize, ValuesAndRefusals) {
  // Kept in a named string because the row stores a bare pointer to it, which must stay valid
  // while the table is used.
  const std::string typen =
      "Ungültiger Typ (erlaubt: INCOMING_INVOICE, OUTGOING_INVOICE, INVOICE_UNRESOLVED, RECEIPT, EXPENSE, "
      "BANK_DOCUMENT, OTHER oder ein eigener Belegtyp aus den Einstellungen)";
  // In "1.190,00" the dot groups thousands and the comma starts the decimals, so it becomes
  // 1190.00. "0,005" is rounded up to 0.01. Blanks around a value are dropped, also in the
  // refusal, but the double blank inside the supplier name stays. A supplier of blanks alone
  // becomes no value. In the accepted VAT share the numbers fit: 19 percent of 2000 is 380, and
  // the sum is 2380.
  const std::vector<Fall> faelle = {
      {"gross_amount", "1.190,00", "1190.00"},
      {"net_amount", " 12 ", "12.00"},
      {"vat_amount", "0,005", "0.01"},
      {"gross_amount", " zwölf ", std::nullopt, "Kein gültiger Betrag: 'zwölf'"},
      {"zahlungsart", "Bar", "bar"},
      {"zahlungsart", "Scheck", std::nullopt, "Keine Zahlungsart: 'Scheck'"},
      {"document_date", "05.03.2024", "2024-03-05"},
      {"payment_due_date", "31.02.2024", std::nullopt, "Kein gültiges Datum: '31.02.2024'"},
      {"vat_rate", "19 %", "19"},
      {"vat_rate", "viel", std::nullopt, "Kein gültiger USt-Satz: 'viel'"},
      {"currency", "chf", "CHF"},
      {"document_type", "receipt", "RECEIPT"},
      {"document_type", "Quittung", std::nullopt, typen.c_str()},
      {"document_type", "eigen_reise", "EIGEN_REISE"},  // no connection: replayed from another device
      {"supplier", "  Muster  GmbH ", "Muster  GmbH"},
      {"supplier", "   ", std::nullopt},
      {"iban", std::nullopt, std::nullopt},
      {"steueranteile", "{}", std::nullopt, "Keine Steueranteile: '{}'"},
      {"steueranteile", "kein json", std::nullopt, "Keine Steueranteile: 'kein json'"},
      {"steueranteile", R"([{"satz": "19", "netto": 2000, "ust": 380, "brutto": 2380}])",
       R"([{"satz": "19", "netto": 2000, "ust": 380, "brutto": 2380}])"},
      {"quantity", "2", std::nullopt, "Feld nicht korrigierbar: quantity"},
      {"erfunden", "", std::nullopt, "Feld nicht korrigierbar: erfunden"},
  };
  for (const auto& f : faelle) {
    // Adds field and input to a failure message, since all rows share the same checks.
    SCOPED_TRACE(std::string(f.feld) + " " + f.eingabe.value_or("<none>"));
    if (f.fehler) {
      try {
        canonicalize(f.feld, f.eingabe);
        // Reached when nothing was thrown. The catch below does not swallow it, because the macro
        // records a failure without throwing.
        ADD_FAILURE() << "not refused";
      } catch (const CorrectionError& e) {
        EXPECT_EQ(std::string(e.what()), f.fehler);
      }
    } else {
      EXPECT_EQ(canonicalize(f.feld, f.eingabe), f.erwartet);
    }
  }
}

TEST(Canonicalize, VatSharesThatDoNotAddUpAreRefusedWithTheCheckMessage) {
  // Net and VAT do add up to the gross amount here, 2000 + 10 = 2010. What does not fit is the
  // rate: 19 percent of 2000 would be 380.
  EXPECT_THROW(canonicalize("steueranteile", R"([{"satz": "19", "netto": 2000, "ust": 10, "brutto": 2010}])"),
               CorrectionError);
}

TEST_F(KorrekturTest, OwnTypeOnlyWhenItExists) {
  // With a connection the type must exist in the database. The table above accepts the same input
  // because it passes none.
  EXPECT_THROW(canonicalize("document_type", "eigen_reise", &conn), CorrectionError);
  belegtypen::anlegen(conn, "Reise");
  EXPECT_EQ(canonicalize("document_type", "eigen_reise", &conn), "EIGEN_REISE");
}

TEST_F(KorrekturTest, CorrectionIsStoredCanonicallyAndTakenBackToTheModelsValue) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung());

  // The return value is the canonical text, while the column holds cents: "1.190,00" becomes
  // "1190.00" and 119000.
  EXPECT_EQ(record_correction(conn, id, "gross_amount", "1.190,00"), "1190.00");
  EXPECT_EQ(spalte(id, "gross_amount_cents").as_int(), 119000);
  EXPECT_EQ(current_value(conn, id, "gross_amount"), "1190.00");
  // One correction of an amount is enough for the head of the document to count as confirmed.
  // Taking it back further down removes that again.
  EXPECT_TRUE(kopf_bestaetigt(conn, id));

  // A second correction keeps the model's value as the previous one.
  EXPECT_EQ(record_correction(conn, id, "gross_amount", "1200", "zweiter Blick"), "1200.00");
  auto zeile = db::get_correction(conn, id, "gross_amount");
  ASSERT_TRUE(zeile);
  EXPECT_EQ((*zeile)["corrected_value"].as_text(), "1200.00");
  // Still 119.00 and not 1190.00. If the first correction were kept as the previous value, taking
  // back would restore the user's own earlier input.
  EXPECT_EQ((*zeile)["previous_value"].as_text(), "119.00");
  EXPECT_EQ((*zeile)["note"].as_text(), "zweiter Blick");

  // Each decision travels as a journal entry keyed by the checksum.
  auto eintrag = journal::stand(conn, "korrektur", "sha-a.pdf", "gross_amount");
  ASSERT_TRUE(eintrag);
  EXPECT_EQ(eintrag->wert, util::Json("1200.00"));

  // Returns whether there was something to take back, and the value that holds afterwards.
  auto [zurueck, wert] = zuruecknehmen(conn, id, "gross_amount", &settings);
  EXPECT_TRUE(zurueck);
  EXPECT_EQ(wert, "119.00");
  EXPECT_EQ(spalte(id, "gross_amount_cents").as_int(), 11900);
  EXPECT_FALSE(db::get_correction(conn, id, "gross_amount"));
  EXPECT_FALSE(kopf_bestaetigt(conn, id));
  // Taking back is a decision of its own: the entry is not removed but now carries the model's
  // value.
  EXPECT_EQ(journal::stand(conn, "korrektur", "sha-a.pdf", "gross_amount")->wert, util::Json("119.00"));
  // The call has to finish its own transaction, so the caller is not left with one open.
  EXPECT_FALSE(conn.in_transaction());

  // Nothing to take back: nothing changes.
  auto [nichts, ohne] = zuruecknehmen(conn, id, "supplier", &settings);
  EXPECT_FALSE(nichts);
  EXPECT_FALSE(ohne);
  EXPECT_EQ(spalte(id, "supplier").as_text(), "Muster GmbH");
}

// A correction replayed from another device arrives with the journal muted
// and must not travel back as a decision of this device.
TEST_F(KorrekturTest, MutedJournalRecordsNoDecision) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung());
  {
    // Mutes the journal until the end of this block. Both corrections must lie inside it, and the
    // check of ist_stumm below shows that the muting ends with the scope.
    journal::Stumm stumm;
    record_correction(conn, id, "supplier", "Von drüben GmbH");
    record_correction(conn, id, "gross_amount", "120,00");
  }
  // Muting affects the journal alone: the corrected values still reach the document.
  EXPECT_EQ(spalte(id, "gross_amount_cents").as_int(), 12000);
  EXPECT_EQ(spalte(id, "supplier").as_text(), "Von drüben GmbH");
  EXPECT_FALSE(journal::stand(conn, "korrektur", "sha-a.pdf", "supplier"));
  EXPECT_FALSE(journal::stand(conn, "korrektur", "sha-a.pdf", "gross_amount"));
  EXPECT_FALSE(journal::ist_stumm());
  EXPECT_FALSE(conn.in_transaction());
}

// A correction whose journal row cannot be written would be turned back by
// the user's other devices without a trace: it stays, and the log says which
// document and field lost their entry. (Fields of the financial basis travel
// inside the finance action, which fails as a whole instead.)
TEST_F(KorrekturTest, LostJournalEntryIsLoggedWithDocumentAndField) {
  // Removes an existing handler first, so that the log goes to this test's own directory.
  logging_setup::handler_entfernen();
  logging_setup::setup_logging(dir / "logs");
  auto id = beleg("a.pdf", TEXT);
  // The single line item of 11900 cents is needed below, where the description of position 1 is
  // corrected.
  speichern(id, rechnung("Muster GmbH", "RE-2024-001", {11900}));
  // Lets every insert into the journal table fail with a known message. The same words must turn
  // up in the log, which shows that the cause is passed on.
  conn.execute(
      "CREATE TRIGGER journal_voll BEFORE INSERT ON verbund_journal BEGIN SELECT RAISE(ABORT, 'Platte voll'); END");
  conn.commit();
  EXPECT_EQ(record_correction(conn, id, "supplier", "Muster Handels GmbH"), "Muster Handels GmbH");
  EXPECT_EQ(record_correction(conn, id, "invoice_number", "RE-2024-01"), "RE-2024-01");
  EXPECT_EQ(record_line_correction(conn, id, 1, "description", "Beratung"), "Beratung");
  // Taking back writes to the journal as well, so it meets the same failure and must still
  // succeed.
  EXPECT_TRUE(zuruecknehmen(conn, id, "invoice_number").first);
  // The handler is detached before the log file is read below.
  logging_setup::handler_entfernen();
  EXPECT_EQ(spalte(id, "supplier").as_text(), "Muster Handels GmbH");
  EXPECT_EQ(spalte(id, "invoice_number").as_text(), "RE-2024-001");
  // Of three corrections two are left, the supplier and the line description. The one for the
  // invoice number was taken back.
  EXPECT_EQ(db::list_corrections(conn, id).size(), 2u);
  EXPECT_FALSE(conn.in_transaction());
  auto log = util::read_file(dir / "logs" / "processing.log");
  // Four journal writes were lost, but the invoice number was affected twice, so three names cover
  // them. The search proves at least one line for each name. Line items appear with their
  // position, as in "position 1 description".
  for (const std::string feld : {"supplier", "position 1 description", "invoice_number"}) {
    EXPECT_NE(log.find("WARNING fendrel.journal: Journaleintrag für Beleg " + std::to_string(id) +
                       " übersprungen (Feld " + feld + "): Platte voll"),
              std::string::npos)
        << feld << "\n" << log;
  }
}

TEST_F(KorrekturTest, RefusedValueWritesNothing) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung());
  // The value is refused before anything is stored, so there is no correction row, no changed
  // amount and no open transaction.
  EXPECT_THROW(record_correction(conn, id, "gross_amount", "viel"), CorrectionError);
  EXPECT_TRUE(db::list_corrections(conn, id).empty());
  EXPECT_EQ(spalte(id, "gross_amount_cents").as_int(), 11900);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(KorrekturTest, CorrectionsSurviveANewExtraction) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung());
  record_correction(conn, id, "supplier", "Muster Handels GmbH");
  record_correction(conn, id, "invoice_number", "-");  // the field has no value
  // An empty input is a correction too. It must stay recorded as "no value", otherwise the next
  // extraction would bring the model's number back.
  record_correction(conn, id, "invoice_number", "");
  record_correction(conn, id, "zahlungsart", "karte");

  // The model reads the document again with its old values.
  speichern(id, rechnung());
  db::set_zahlungsart(conn, id, "ueberweisung");  // the road writes the kind read from the text afterwards
  // Has to run after the payment kind was written, or "ueberweisung" would stay. At least three
  // values are put back: supplier, invoice number and payment kind.
  EXPECT_GE(apply_corrections(conn, id), 3);
  conn.commit();
  EXPECT_EQ(spalte(id, "supplier").as_text(), "Muster Handels GmbH");
  EXPECT_TRUE(spalte(id, "invoice_number").is_null());
  EXPECT_EQ(spalte(id, "zahlungsart").as_text(), "karte");
  // Two corrections in a row and a second reading have not replaced the model's first value.
  EXPECT_EQ((*db::get_correction(conn, id, "invoice_number"))["previous_value"].as_text(), "RE-2024-001");
}

TEST_F(KorrekturTest, LineItemCorrections) {
  auto id = beleg("a.pdf", TEXT);
  // The three lines add up to the invoice total: 5000 + 3000 + 3900 = 11900 cents.
  speichern(id, rechnung("Muster GmbH", "RE-2024-001", {5000, 3000, 3900}));

  // Positions count from 1 and the vector from 0, so position 3 is line_items[2].
  EXPECT_EQ(record_line_correction(conn, id, 3, "gross_amount", "40,00"), "40.00");
  EXPECT_EQ((*db::get_extraction(conn, id)).line_items[2].gross_amount, util::Decimal::from_string("40"));
  auto zeilen = db::list_corrections(conn, id);
  ASSERT_EQ(zeilen.size(), 1u);
  EXPECT_EQ(zeilen[0]["scope"].as_text(), "line_item");
  EXPECT_EQ(zeilen[0]["line_position"].as_int(), 3);
  EXPECT_EQ(zeilen[0]["previous_value"].as_text(), "39.00");
  // The journal key includes the position, which keeps a line's gross amount apart from that of
  // the whole document.
  EXPECT_TRUE(journal::stand(conn, "korrektur", "sha-a.pdf", "position 3 gross_amount"));

  try {
    record_line_correction(conn, id, 1, "quantity", "2");
    ADD_FAILURE();
  } catch (const CorrectionError& e) {
    EXPECT_STREQ(e.what(), "Feld nicht korrigierbar: quantity");
  }
  try {
    // The invoice has three lines, so position 4 is the first one out of range. It is refused and
    // not added as a new line.
    record_line_correction(conn, id, 4, "description", "Neu");
    ADD_FAILURE();
  } catch (const CorrectionError& e) {
    EXPECT_STREQ(e.what(), "Position 4 gibt es nicht.");
  }

  // A new extraction with two lines: nothing fails, the correction waits.
  speichern(id, rechnung("Muster GmbH", "RE-2024-001", {5000, 3000}));
  // The correction for position 3 is kept although that line is gone for now. Dropping it here
  // would lose the user's value for good.
  EXPECT_EQ(db::list_corrections(conn, id).size(), 1u);
  EXPECT_EQ((*db::get_extraction(conn, id)).line_items.size(), 2u);
  // A later extraction with the third line gets it back.
  speichern(id, rechnung("Muster GmbH", "RE-2024-001", {5000, 3000, 3900}));
  // The model's 3900 cents are replaced by the corrected 40.00 during saving, without a call to
  // apply_corrections in this test.
  EXPECT_EQ((*db::get_extraction(conn, id)).line_items[2].gross_amount, util::Decimal::from_string("40"));
}

// ---------------------------------------------- reasons decided again ----

TEST_F(KorrekturTest, CorrectedTypeSettlesReceiptOrInvoiceForGood) {
  auto id = beleg("a.pdf", TEXT);
  // Starts with two reasons, of which the corrected type answers one. The low confidence has
  // nothing to do with the type and must stay.
  speichern(id, rechnung(), {"bon_oder_rechnung", "low_confidence"});
  record_correction(conn, id, "document_type", "RECEIPT");
  revalidate_and_update_status(conn, id, settings);
  EXPECT_EQ(gruende(id), std::vector<std::string>{"low_confidence"});
  // A second pass starts from the reasons the first one left, and must not bring the settled
  // question back.
  revalidate_and_update_status(conn, id, settings);
  EXPECT_EQ(gruende(id), std::vector<std::string>{"low_confidence"});
  EXPECT_EQ(status(id), "NEEDS_REVIEW");
}

TEST_F(KorrekturTest, BookingThatPaysTheGrossAmountAnswersTheVerification) {
  // The text does not show the gross amount the model read.
  auto id = beleg("a.pdf", "Muster GmbH\nRechnung Nr. RE-2024-001\nNetto 100,00\nUSt 19,00");
  speichern(id, rechnung(), {"verification_failed"});
  // Without other evidence the reason survives the check, so its disappearance further down comes
  // from the booking.
  revalidate_and_update_status(conn, id, settings);
  EXPECT_EQ(gruende(id), std::vector<std::string>{"verification_failed"});

  // The account comes first because the booking refers to it by konto_id 1.
  conn.execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE02120300000000202051', 'B', 'Giro')");
  conn.execute(
      "INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash) VALUES (1, 1, '2024-03-10', "
      "-11900, 'h1')");
  conn.commit();
  // linked as the payment writer links it, inside a finance action
  db::finanz_schreiben(conn, db::Finanzobjekte{{id}, {1}, {}}, [&] {
    // The share is negative because money left the account. Its amount of 11900 cents equals the
    // gross amount of 119.00.
    conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (1, ?, -11900)",
                 {static_cast<long long>(id)});
  });
  EXPECT_TRUE(bankevidenz_betrag(conn, id, *db::get_extraction(conn, id)));
  // The description has no bearing on the amounts, so the reason is not cleared by a corrected
  // number.
  record_correction(conn, id, "description", "Beratung");
  revalidate_and_update_status(conn, id, settings);
  EXPECT_TRUE(gruende(id).empty());
  EXPECT_EQ(status(id), "PROCESSED");
}

TEST_F(KorrekturTest, ConfirmedWarningComesBackWhenTheAmountsChangeAndStillDoNotAddUp) {
  auto id = beleg("a.pdf", TEXT);
  auto e = rechnung();
  e.gross_amount = util::Decimal::from_string("120.00");  // 100 + 19 is not 120
  speichern(id, e, {"validation_warning"});
  revalidate_and_update_status(conn, id, settings);
  ASSERT_EQ(gruende(id), std::vector<std::string>{"validation_warning"});

  // The confirmation is stored first, because set_status below asks for it. It still passes the
  // warning as a reason, and entscheiden leaves it out as confirmed, so the document ends as
  // PROCESSED.
  pruefstand::bestaetigen(conn, id, {"validation_warning"});
  db::set_status(conn, id, models::DocumentStatus::NEEDS_REVIEW, {"validation_warning"}, std::nullopt,
                 pruefstand::entscheiden);
  conn.commit();
  EXPECT_EQ(status(id), "PROCESSED");

  // An unrelated field: the confirmation still holds.
  record_correction(conn, id, "supplier", "Muster Handels GmbH");
  revalidate_and_update_status(conn, id, settings);
  EXPECT_EQ(status(id), "PROCESSED");
  EXPECT_TRUE(gruende(id).empty());

  // The net amount changes and the sums still do not add up.
  record_correction(conn, id, "net_amount", "99,00");
  revalidate_and_update_status(conn, id, settings);
  EXPECT_EQ(gruende(id), std::vector<std::string>{"validation_warning"});
  EXPECT_EQ(status(id), "NEEDS_REVIEW");
  EXPECT_TRUE(pruefstand::bestaetigte(conn, id).empty());
}

TEST_F(KorrekturTest, InvalidIbanIsAskedAgainOnlyWhileItStaysInvalid) {
  auto id = beleg("a.pdf", TEXT);
  auto e = rechnung();
  // Differs from the valid number below in the two check digits alone, 00 instead of 02, so
  // nothing but the checksum can fail.
  e.iban = "DE00120300000000202051";
  speichern(id, e, {"iban_pruefziffer"});
  // The first pass keeps the reason because the number is still invalid. Without this check the
  // test could not tell a real answer from a reason that is dropped on every pass.
  revalidate_and_update_status(conn, id, settings);
  EXPECT_EQ(gruende(id), std::vector<std::string>{"iban_pruefziffer"});
  record_correction(conn, id, "iban", "DE02120300000000202051");
  revalidate_and_update_status(conn, id, settings);
  EXPECT_TRUE(gruende(id).empty());
}

TEST_F(KorrekturTest, AfterEffectsRunFilingAndAutomationsThroughTheirSteps) {
  auto id = beleg("a.pdf", TEXT);
  speichern(id, rechnung(), {"validation_warning"});
  // Collects the names of the steps in the order they run. The lambdas hold a reference to it, so
  // it has to outlive the call to nachwirkungen.
  std::vector<std::string> schritte;
  Folgeschritte ersatz;
  // The first step throws on purpose. The later steps must still run, and the exception must not
  // reach the caller.
  ersatz.richtung = [&](db::Connection&, const config::Settings&, std::int64_t) {
    schritte.push_back("richtung");
    throw std::runtime_error("kaputt");  // logged, never undoes the correction
  };
  ersatz.ablegen = [&](db::Connection&, const config::Settings&, std::int64_t) { schritte.push_back("ablegen"); };
  ersatz.nach_beleg = [&](db::Connection&, const config::Settings&, std::int64_t) {
    schritte.push_back("nach_beleg");
  };
  ersatz.beiblaetter = [&](db::Connection&, const config::Settings&, std::int64_t) {
    schritte.push_back("sidecars");
  };
  record_correction(conn, id, "gross_amount", "119,00");
  nachwirkungen(conn, id, settings, ersatz);
  // The running order differs from the order in which the steps are assigned above: the sidecars
  // are written after filing and before nach_beleg.
  EXPECT_EQ(schritte, (std::vector<std::string>{"richtung", "ablegen", "sidecars", "nach_beleg"}));
  // The warning set at the start is gone, since 100 + 19 = 119 adds up. The status is therefore
  // decided again within nachwirkungen, as the test makes no call for it.
  EXPECT_EQ(status(id), "PROCESSED");
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(KorrekturTest, Labels) {
  EXPECT_EQ(klartext(conn, "zahlungsart", "ueberweisung"), "Überweisung");
  EXPECT_EQ(klartext(conn, "document_type", "RECEIPT"), "Quittungen/Bons");
  belegtypen::anlegen(conn, "Reise");
  // The label of a user's own type depends on the database, which is why klartext needs the
  // connection.
  EXPECT_EQ(klartext(conn, "document_type", "EIGEN_REISE"), "Reise");
  // Fields without a list of labels return their value unchanged, and a missing value stays
  // missing.
  EXPECT_EQ(klartext(conn, "supplier", "Muster"), "Muster");
  EXPECT_EQ(klartext(conn, "zahlungsart", nullptr), nullptr);
}

// ------------------------------------------------------------ the road ----

util::Json antwort(const std::string& nummer) {
  // The amounts are consistent, 100 + 19 = 119, so a document read with this answer has no
  // arithmetic warning of its own.
  return {{"document_date", "05.03.2024"}, {"invoice_number", nummer}, {"supplier", "Muster GmbH"},
          {"customer", "Anna Beispiel"}, {"description", "Beratung"}, {"net_amount", "100,00"},
          {"vat_amount", "19,00"}, {"gross_amount", "119,00"}, {"vat_rate", "19%"}, {"currency", "EUR"},
          {"payment_due_date", nullptr}, {"payment_date", nullptr}, {"iban", nullptr}, {"tax_number", nullptr},
          {"company_registration_number", nullptr}, {"country", "DE"}, {"line_items", util::Json::array()}};
}

std::vector<std::vector<std::string>> seite(const std::string& nummer, const std::string& fuss = "") {
  // The printed amounts repeat those of the model's answer, and the invoice number is passed in so
  // that text and answer can agree.
  std::vector<std::string> zeilen = {"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. " + nummer,
                                     "Rechnungsdatum: 05.03.2024", "An: Anna Beispiel", "Nettobetrag 100,00 EUR",
                                     "USt 19% 19,00 EUR", "Gesamtbetrag 119,00 EUR"};
  if (!fuss.empty()) zeilen.push_back(fuss);
  // The outer list holds pages, so this is a document of one page.
  return {zeilen};
}

using test::StrasseTest;

TEST_F(StrasseTest, CorrectionSurvivesReadingTheDocumentAgain) {
  // The answer is registered before the first run, and the second and third runs get the same one.
  antworten(antwort("RE-2024-001"));
  test::pdf_mit_text(quelle / "rechnung.pdf", seite("RE-2024-001"));
  lauf();
  auto id = dokument("rechnung.pdf")["id"].as_int();
  // Establishes that the document was finished, so the later NEEDS_REVIEW can be put down to the
  // correction.
  ASSERT_EQ(dokument("rechnung.pdf")["status"].as_text(), "PROCESSED");

  EXPECT_EQ(record_correction(*conn, id, "gross_amount", "1.190,00"), "1190.00");
  record_correction(*conn, id, "supplier", "Muster Handels GmbH");
  revalidate_and_update_status(*conn, id, settings);
  EXPECT_EQ(dokument("rechnung.pdf")["status"].as_text(), "NEEDS_REVIEW");  // 100 + 19 is not 1190

  // The model reads the document again and answers 119,00 as before.
  auto zweiter = lauf(true);
  EXPECT_EQ(zweiter.total_handled(), 1);
  auto ex = db::get_extraction(*conn, id);
  ASSERT_TRUE(ex);
  EXPECT_EQ(db::to_cents(ex->gross_amount), 119000);
  EXPECT_EQ(ex->supplier, "Muster Handels GmbH");
  // The arithmetic is judged on the corrected values.
  auto z = dokument("rechnung.pdf");
  // Judged on the model's own values, 100 + 19 = 119 would pass. The warning shows that the
  // corrections were laid over the extraction before the check.
  EXPECT_NE(z["review_reasons"].as_text().find("validation_warning"), std::string::npos) << z["review_reasons"].as_text();
  EXPECT_EQ(ex->validation_status, "WARNING");

  // Taken back, the next reading shows the model's amount again.
  EXPECT_TRUE(zuruecknehmen(*conn, id, "gross_amount", &settings).first);
  lauf(true);
  EXPECT_EQ(db::to_cents(db::get_extraction(*conn, id)->gross_amount), 11900);
  EXPECT_EQ(dokument("rechnung.pdf")["review_reasons"].as_text().find("validation_warning"), std::string::npos);
}

// A finished document takes its supplier's EÜR rule.
class NachBeleg : public db::testing::RepoTest {};

TEST_F(NachBeleg, FinishedDocumentTakesItsSuppliersRule) {
  // The two suppliers differ in case alone, and the rule made from the first must still fit the
  // second.
  auto muster = mit_extraktion("a.pdf", extraktion("Hoster GmbH"));
  auto neu = mit_extraktion("b.pdf", extraktion("hoster gmbh"));
  euerposten::setzen(conn, muster, "edv");
  // The call gets only the document, so the item "edv" must be set on it first for the rule to
  // take over.
  euerposten::regel_anlegen(conn, muster);
  nach_beleg(conn, config::Settings{}, neu);
  EXPECT_EQ(euerposten::lesen(conn, neu), "edv");
  // The prefix tells that the item came from a rule and was not set on this document by hand.
  EXPECT_EQ(euerposten::quelle(conn, neu).rfind("regel:", 0), 0u);
}

}  // namespace
}  // namespace fendrel::corrections
