/*
 * Stores small sets of documents and compares the figures and source rows that each reading of a
 * question yields, without a real model. The first fixture covers business figures: VAT, expenses,
 * income, top suppliers, unpaid invoices, and the block of verified values built for text
 * passages. The second covers the file search by capture day and the answer built on it. Documents
 * are written and committed through the fixture's connection first; then a filled intent goes to
 * the query functions, which return labelled figures in a fixed order together with the rows
 * behind them.
 */
#include "fendrel/questions/kennzahlen.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fendrel/llm/client.hpp"
#include "fendrel/questions/qa_sql.hpp"
#include "fragen_bestand.hpp"

namespace fendrel::fragen {
namespace {

// For looking up one figure by its label. A label that is absent reads as an empty string through
// operator[], so the comparison fails instead of throwing.
std::map<std::string, std::string> als_map(const Fakten& f) { return {f.begin(), f.end()}; }

// Keeps the order of the figures, which a map would lose, so that tests can check the order
// without the values.
std::vector<std::string> labels(const Fakten& f) {
  std::vector<std::string> out;
  for (const auto& [l, w] : f) out.push_back(l);
  return out;
}

models::QaIntent intent(const std::string& art) {
  models::QaIntent i;
  i.intent = art;
  return i;
}

class Figuren : public testing::FragenBestand {
 protected:
  // Stores a document through beleg, then sets its use and, if given, its VAT. The VAT is text in
  // cents, so "1900" means 19,00 €; with null the VAT stays as beleg left it. Rows changed by a
  // test itself afterwards need a commit of their own.
  std::int64_t dok(testing::Beleg b, const std::string& nutzung = "betrieblich", const char* vat = nullptr) {
    auto id = beleg(b);
    conn.execute("UPDATE documents SET nutzung = ? WHERE id = ?", {nutzung, id});
    if (vat) conn.execute("UPDATE extractions SET vat_amount_cents = ? WHERE document_id = ?", {std::stoll(vat), id});
    conn.commit();
    return id;
  }
};

// VAT owed is the output tax less both kinds of input tax: 19,00 - 5,00 - 0,70 = 13,30 €. The
// private receipt and the April invoice stay out, which leaves three documents.
TEST_F(Figuren, VatSummaryLabelsEachCurrencyOnlyWhenThereAreSeveral) {
  using models::DocumentType;
  dok({.name = "aus.pdf", .supplier = "Ich", .datum = "2026-03-02", .typ = DocumentType::OUTGOING_INVOICE}, "betrieblich",
      "1900");
  dok({.name = "ein.pdf", .supplier = "Lieferant", .datum = "2026-03-03"}, "betrieblich", "500");
  dok({.name = "bon.pdf", .supplier = "Bäcker", .datum = "2026-03-04", .typ = DocumentType::RECEIPT}, "betrieblich",
      "70");
  dok({.name = "privat.pdf", .supplier = "Kino", .datum = "2026-03-04", .typ = DocumentType::RECEIPT}, "privat", "999");
  dok({.name = "april.pdf", .supplier = "Lieferant", .datum = "2026-04-01"}, "betrieblich", "800");

  auto i = intent("vat_summary");
  i.year = 2026;
  i.month = 3;
  auto k = run_canned(conn, i);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->fakten, (Fakten{{"Ausgangsumsatzsteuer", "19,00 €"},
                               {"Vorsteuer (Eingangsrechnungen)", "5,00 €"},
                               {"Vorsteuer (Belege)", "0,70 €"},
                               {"USt-Differenz", "13,30 €"},
                               {"Analysierte Dokumente", "3"}}));

  // One document in a second currency makes the labels of both currencies carry their code. There
  // is no PLN output tax, so the difference is 0 - 23,00 = -23,00 zł. The document count stays a
  // single figure without a currency.
  dok({.name = "pln.pdf", .supplier = "Orlen", .datum = "2026-03-09", .currency = "PLN"}, "betrieblich", "2300");
  k = run_canned(conn, i);
  EXPECT_EQ(labels(k->fakten),
            (std::vector<std::string>{"Ausgangsumsatzsteuer (EUR)", "Vorsteuer (Eingangsrechnungen) (EUR)",
                                      "Vorsteuer (Belege) (EUR)", "USt-Differenz (EUR)", "Ausgangsumsatzsteuer (PLN)",
                                      "Vorsteuer (Eingangsrechnungen) (PLN)", "Vorsteuer (Belege) (PLN)",
                                      "USt-Differenz (PLN)", "Analysierte Dokumente"}));
  EXPECT_EQ(als_map(k->fakten)["USt-Differenz (PLN)"], "-23,00 zł");
}

TEST_F(Figuren, QueriesCountOnlyWhatTheirFiltersAdmit) {
  using models::DocumentType;
  dok({.name = "a.pdf", .supplier = "Hornbach Baumarkt", .datum = "2026-02-01", .brutto = "100.00"});
  dok({.name = "b.pdf", .supplier = "hornbach", .datum = "2026-05-01", .brutto = "50.00", .currency = "PLN"});
  dok({.name = "c.pdf", .supplier = "Obi", .datum = "2026-05-02", .brutto = "10.00"});
  dok({.name = "p.pdf", .supplier = "Hornbach", .datum = "2026-05-03", .brutto = "7.00"}, "privat");
  // This and the next document would each add 100,00 € to the expenses if the filters on
  // duplicates and deleted documents failed.
  auto dup = dok({.name = "d.pdf", .supplier = "Hornbach", .datum = "2026-05-04", .brutto = "100.00"});
  conn.execute("UPDATE documents SET duplicate_of = 1 WHERE id = ?", {dup});
  auto geloescht = dok({.name = "t.pdf", .supplier = "Hornbach", .datum = "2026-05-05", .brutto = "100.00"});
  conn.execute("UPDATE documents SET deleted_at = '2026-06-01' WHERE id = ?", {geloescht});
  dok({.name = "r.pdf", .datum = "2026-05-06", .brutto = "500.00", .customer = "Kunde AG",
       .typ = DocumentType::OUTGOING_INVOICE});
  conn.commit();

  // The supplier filter ignores case and matches part of a name, so "HORNBACH" finds both
  // "Hornbach Baumarkt" and "hornbach". Of the five matching documents the private, the duplicate
  // and the deleted one drop out, leaving 100,00 € and 50,00 zł. Currencies are summed apart, and
  // missing net and VAT amounts come out as zero.
  auto aus = intent("expenses");
  aus.supplier = "HORNBACH";
  auto k = run_canned(conn, aus);
  EXPECT_EQ(k->fakten, (Fakten{{"Ausgaben (Brutto)", "100,00 € + 50,00 zł"},
                               {"Netto", "0,00 € + 0,00 zł"},
                               {"USt", "0,00 € + 0,00 zł"},
                               {"Anzahl Dokumente", "2"}}));
  EXPECT_EQ(quellen_von(k->rows).front().second, "a.pdf");  // by document date

  // The only outgoing invoice is dated 6 May, so it falls into the second quarter; the first
  // quarter still gives an answer, with a count of 0.
  auto ein = intent("income");
  ein.year = 2026;
  ein.quarter = 2;
  EXPECT_EQ(als_map(run_canned(conn, ein)->fakten)["Umsatz (Brutto)"], "500,00 €");
  ein.quarter = 1;
  EXPECT_EQ(als_map(run_canned(conn, ein)->fakten)["Anzahl Dokumente"], "0");

  // Any use, with a minimum amount written with a comma.
  auto such = intent("document_search");
  // The minimum is inclusive: the private 7,00 € document stays in. That makes 100,00 + 7,00 =
  // 107,00 € plus 50,00 zł in three documents, one of them private.
  such.supplier = "hornbach";
  such.min_amount = "7,00";
  EXPECT_EQ(run_canned(conn, such)->fakten, (Fakten{{"Gefundene Dokumente", "3"},
                                                    {"Summe (Brutto)", "107,00 € + 50,00 zł"},
                                                    {"Davon privat", "1"}}));
  such.min_amount = "viel";  // unreadable: no minimum
  // The supplier alone would still match, so the 0 comes from the type: none of its documents was
  // stored as a receipt.
  such.document_type = "RECEIPT";
  EXPECT_EQ(als_map(run_canned(conn, such)->fakten)["Gefundene Dokumente"], "0");

  // Totals are grouped by the name as written and by currency, so the two Hornbach spellings stay
  // apart. Amounts are not converted: 100, 50 and 10 stand here in falling order whatever their
  // currency. This query gives figures only and names no source rows.
  auto top = intent("top_suppliers");
  top.year = 2026;
  k = run_canned(conn, top);
  EXPECT_TRUE(k->rows.empty());
  EXPECT_EQ(k->fakten, (Fakten{{"Hornbach Baumarkt (EUR)", "100,00 € (1 Belege)"},
                               {"hornbach (PLN)", "50,00 zł (1 Belege)"},
                               {"Obi (EUR)", "10,00 € (1 Belege)"}}));

  // An intent without a prepared query gives an empty result instead of an error, so the caller
  // has to test it before use.
  EXPECT_FALSE(run_canned(conn, intent("belege")));

  // Business documents of the types: all of them, and those that count.
  auto deckung = abdeckung(conn, intent("expenses"));
  ASSERT_TRUE(deckung);
  // Four business invoices are on stock: a, b, c and the duplicate d. The duplicate does not count
  // towards the figures, hence 3 of 4. The private, the deleted and the outgoing one are in
  // neither number.
  EXPECT_EQ(*deckung, std::make_pair(std::int64_t{3}, std::int64_t{4}));
  // No coverage is given for a search over any use, nor for a period that holds no document at
  // all.
  EXPECT_FALSE(abdeckung(conn, intent("document_search")));
  auto leer = intent("income");
  leer.year = 2019;
  EXPECT_FALSE(abdeckung(conn, leer));
}

TEST_F(Figuren, UnpaidInvoicesComeByDueDateWithoutDueDateLast) {
  auto ohne = dok({.name = "ohne.pdf", .supplier = "A", .brutto = "1.00"});
  auto spaet = dok({.name = "spaet.pdf", .supplier = "B", .brutto = "2.00"});
  auto frueh = dok({.name = "frueh.pdf", .supplier = "C", .brutto = "3.00"});
  auto bezahlt = dok({.name = "bezahlt.pdf", .supplier = "D", .brutto = "4.00"});
  // The due dates run against the order of insertion, so a result sorted by id would fail the
  // check at the end.
  conn.execute("UPDATE extractions SET payment_due_date = '2026-09-01' WHERE document_id = ?", {spaet});
  conn.execute("UPDATE extractions SET payment_due_date = '2026-04-01' WHERE document_id = ?", {frueh});
  // paid as the payment model knows it: a payment date typed by hand
  conn.execute("UPDATE extractions SET payment_date = '2026-03-09' WHERE document_id = ?", {bezahlt});
  conn.execute("INSERT INTO corrections (document_id, scope, field_name, corrected_value) VALUES (?, 'extraction', "
               "'payment_date', '2026-03-09')",
               {bezahlt});
  // an invoice paid in full by a booking linked to it, with no payment date at all
  auto gebucht = dok({.name = "gebucht.pdf", .supplier = "E", .brutto = "5.00"});
  // The booking needs an account. last_insert_rowid() in the next statement refers to this row, so
  // no other insert may come between the two on this connection.
  conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES ('DE89370400440532013000', 'Bank', 'Giro', "
               "'FIRMA')");
  // The booking of -500 cents covers the 5,00 € invoice in full, which makes it paid although its
  // payment date is empty.
  conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) VALUES "
               "(last_insert_rowid(), '2026-03-10', -500, 'h1', ?)",
               {gebucht});
  conn.commit();
  // Open are A, B and C: 1,00 + 2,00 + 3,00 = 6,00 €. D is settled by its date and E by its
  // booking.
  auto k = run_canned(conn, intent("unpaid_invoices"));
  EXPECT_EQ(k->fakten, (Fakten{{"Offene Rechnungen", "3"}, {"Offener Gesamtbetrag (Brutto)", "6,00 €"}}));
  std::vector<std::int64_t> ids;
  for (const auto& [id, name] : quellen_von(k->rows)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{frueh, spaet, ohne}));
}

// The verified values of passages' documents: each document once, in the
// order the passages name them, a document without values left out, and no
// block at all when none has values.
TEST_F(Figuren, TheVerifiedBlockOfPassagesNamesEachDocumentOnceUnderItsHeading) {
  const auto miete = dok({.name = "miete.pdf", .supplier = "Vermieter Huber", .brutto = "480.00"});
  const auto strom = dok({.name = "strom.pdf", .supplier = "Stadtwerke", .brutto = "61.50"});
  // Registered without an extraction, so there are no values the block could show for it.
  const auto ohne = db::register_document(conn, "sha-ohne", "ohne.pdf", "dokumente/ohne.pdf", "/q/ohne.pdf", 10,
                                          "2026-01-01T00:00:00");
  conn.commit();
  const std::string KOPF = "Geprüfte Angaben (gelten, wo ein Auszug widerspricht):\n\n";
  // strom is named first although miete has the lower id, so the order of the passages is told
  // apart from the order of ids. Both are repeated at the end to show that a second mention adds
  // nothing.
  const auto block = verified_block(conn, {strom, miete, ohne, strom, miete});
  ASSERT_EQ(block.rfind(KOPF, 0), 0u) << block;
  const auto m = block.find("[miete.pdf (#" + std::to_string(miete) + ")]");
  const auto st = block.find("[strom.pdf (#" + std::to_string(strom) + ")]");
  // Both positions must be real before substr(m - 2, 2) is reached, which would throw on npos.
  ASSERT_NE(st, std::string::npos) << block;
  ASSERT_NE(m, std::string::npos) << block;
  EXPECT_EQ(st, KOPF.size());
  EXPECT_LT(st, m);
  EXPECT_EQ(block.substr(m - 2, 2), "\n\n");  // blocks apart by one blank line
  EXPECT_EQ(block.find("[strom.pdf", st + 1), std::string::npos);
  EXPECT_EQ(block.find("ohne.pdf"), std::string::npos);
  EXPECT_NE(block.find("- Brutto: 480,00 €"), std::string::npos) << block;
  EXPECT_NE(block.find("- Brutto: 61,50 €"), std::string::npos) << block;
  EXPECT_EQ(verified_block(conn, {ohne}), "");
  EXPECT_EQ(verified_block(conn, {}), "");
}

class Dateisuche : public testing::FragenBestand {
 protected:
  // Stores a file of the given kind. A null capture time is written as NULL and makes the file
  // undated; it then gets no camera either. The source of the date is NULL unless given, and
  // "dateiname" marks a date taken from the file name.
  std::int64_t datei(const std::string& name, const char* art, const char* aufgenommen,
                     const char* quelle = nullptr) {
    auto id = db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/quelle/" + name, 100,
                                    "2026-01-01T00:00:00");
    conn.execute("UPDATE documents SET datei_art = ?, aufgenommen = ?, datum_quelle = ?, kamera = ? WHERE id = ?",
                 {art, aufgenommen, quelle, aufgenommen ? "Pixel 8" : nullptr, id});
    conn.commit();
    return id;
  }
  // A reading for one day. The kind is a list separated by commas, as a model may return it, and a
  // file matches if its kind is one of them.
  models::QaIntent fotos_vom(const char* tag) {
    auto i = intent("datei_suche");
    i.datei_art = "foto, unbekannt";
    i.datum = tag;
    return i;
  }
};

TEST_F(Dateisuche, ADayFindsItsPhotosAndCountsTheUndatedOnesInsteadOfHidingThem) {
  // The later photo is stored first, so that the order by capture time differs from the order by
  // id.
  auto spaet = datei("b.jpg", "foto", "2025-07-14T18:00:00");
  auto frueh = datei("a.jpg", "foto", "2025-07-14T09:30:00", "dateiname");
  datei("anderer_tag.jpg", "foto", "2025-07-15T09:00:00");
  datei("bildschirm.png", "screenshot", "2025-07-14T10:00:00");
  for (int i = 0; i < 5; ++i) datei("ohne" + std::to_string(i) + ".jpg", "foto", nullptr);
  datei("scan_ohne.pdf", "scan", nullptr);
  auto weg = datei("geloescht.jpg", "foto", nullptr);
  conn.execute("UPDATE documents SET deleted_at = '2026-01-02' WHERE id = ?", {weg});
  conn.commit();

  // Two photos are from that day, one of them dated by its name. The photo of 15 July and the
  // screenshot are ruled out by day and kind. The undated count follows the same kind filter and
  // skips deleted files: five photos, without the scan and the deleted one.
  auto k = datei_suche(conn, fotos_vom("2025-07-14"));
  EXPECT_EQ(k.fakten,
            (Fakten{{"Gefunden", "2 Fotos"},
                    {"Datiert nach dem Dateinamen",
                     "1 davon, weil im Bild selbst kein Datum steht. Der Name stammt vom speichernden Gerät"},
                    {"Nicht datierbar", "5 weitere Fotos tragen kein Aufnahmedatum und lassen sich keinem Tag zuordnen"}}));
  std::vector<std::int64_t> ids;
  for (const auto& [id, name] : quellen_von(k.rows)) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{frueh, spaet}));  // by capture time
  EXPECT_NE(fact_block(k.fakten, k.rows).find("aufgenommen 2025-07-14 Pixel 8"), std::string::npos);

  // One undated scan, any period of a year: singular wording.
  auto scans = intent("datei_suche");
  scans.datei_art = "scan";
  scans.year = 2025;
  EXPECT_EQ(datei_suche(conn, scans).fakten,
            (Fakten{{"Gefunden", "0 Scans"},
                    {"Nicht datierbar", "1 weitere Scan trägt kein Aufnahmedatum und lässt sich keinem Tag zuordnen"}}));

  // No period: the undated files are part of the rows, not a separate count.
  auto alle = intent("datei_suche");
  k = datei_suche(conn, alle);
  EXPECT_EQ(labels(k.fakten), (std::vector<std::string>{"Gefunden", "Datiert nach dem Dateinamen"}));
  // Two photos of 14 July, one of 15 July, the screenshot, five undated photos and the undated
  // scan make 10; the deleted photo stays out.
  EXPECT_EQ(k.fakten.front().second, "10 Dateien");
  EXPECT_NE(fact_block(k.fakten, k.rows).find("ohne Aufnahmedatum"), std::string::npos);
}

TEST_F(Dateisuche, TheRowsStopAtThreeHundred) {
  // One file more than the limit. The figure "Gefunden" shows 300 as well, so it counts the rows
  // kept, not all matches.
  for (int i = 0; i < 301; ++i) datei("f" + std::to_string(i) + ".jpg", "foto", "2025-07-14T09:00:00");
  auto k = datei_suche(conn, fotos_vom("2025-07-14"));
  EXPECT_EQ(k.rows.size(), DATEIEN_HOECHSTENS);
  EXPECT_EQ(k.fakten.front().second, "300 Fotos");
}

// A client that answers every structured call with one reading, or fails.
class Lesung : public llm::LLMClient {
 public:
  // Left empty, the next structured call fails as if the model could not be reached.
  std::optional<util::Json> antwort;
  int aufrufe = 0;
  // The reading passes through the spec's validation like a real reply, so the tests get the
  // record in the form that callers work with.
  util::Json complete_structured(const std::string&, const std::string&, const llm::RecordSpec& spec) override {
    ++aufrufe;
    if (!antwort) throw llm::LlmError("weg", llm::Art::nicht_erreichbar);
    return spec.validate(*antwort);
  }
  // A file answer needs only the structured call; reaching either of these two would surface as an
  // LlmError.
  std::string complete_text(const std::string&, const std::string&) override { throw llm::LlmError("weg"); }
  std::vector<std::vector<double>> embed(const std::vector<std::string>&) override { throw llm::LlmError("weg"); }
  std::pair<bool, std::string> healthy() override { return {false, ""}; }
};

TEST_F(Dateisuche, TheFileAnswerTakesOnlyAFileReadingAndOtherwiseTheHitList) {
  auto id = datei("urlaub.jpg", "foto", "2025-07-14T09:00:00");
  models::QaAnswer liste;
  liste.weg = "belegsuche";
  int gefragt = 0;
  // Stands in for the document search and counts its calls. It is handed over as a function, so
  // the search runs only when its list is needed.
  auto trefferliste = [&] {
    ++gefragt;
    return liste;
  };
  Lesung modell;
  modell.antwort = util::Json{{"intent", "datei_suche"}, {"datei_art", "foto"}, {"datum", "2025-07-14"}};
  // The fifth argument says whether the document search has hits. It matters when the model fails,
  // as the last two calls show.
  auto a = datei_antwort(conn, modell, "Fotos vom 14. Juli 2025", "2026-03-01", false, trefferliste);
  EXPECT_EQ(a.weg, "dateien");
  EXPECT_EQ(a.text, "Gefunden: 1 Foto\n\nQuellen:\n- urlaub.jpg (#" + std::to_string(id) + ")");
  EXPECT_EQ(a.source_documents, (std::vector<std::pair<std::int64_t, std::string>>{{id, "urlaub.jpg"}}));
  EXPECT_EQ(gefragt, 0);

  // Any valid reading other than a file search falls back to the hit list, even though the flag
  // says there are no hits.
  modell.antwort = util::Json{{"intent", "belege"}};
  EXPECT_EQ(datei_antwort(conn, modell, "Fotos?", "2026-03-01", false, trefferliste).weg, "belegsuche");

  modell.antwort.reset();  // the model fails: the hits stand, without hits the failure goes on
  EXPECT_EQ(datei_antwort(conn, modell, "Fotos?", "2026-03-01", true, trefferliste).weg, "belegsuche");
  EXPECT_THROW(datei_antwort(conn, modell, "Fotos?", "2026-03-01", false, trefferliste), llm::LlmError);
  // One call for the reading "belege" and one for the failure with hits. The file answer and the
  // failure that was passed on did not ask for the list.
  EXPECT_EQ(gefragt, 2);
}

}  // namespace
}  // namespace fendrel::fragen
