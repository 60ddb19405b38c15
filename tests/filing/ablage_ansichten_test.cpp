// Store views, the hand-over preview they show and the layout-migration
// preview, over a small stock in a real database and data folder.
#include "fendrel/filing/ablage_ansichten.hpp"

#include <gtest/gtest.h>

#include "fendrel/filing/ablage_umzug.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/handover/uebergabe.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Builds a small stock of documents in a real database and data folder and checks what the store
// views, the booking period and the preview of the layout migration say about it. The fixture
// gives each test a freshly migrated database; beleg writes a file with its row, extraktion adds
// the values read from it, and plain UPDATE statements bring a document into the special state a
// case needs. Answers come back as JSON and are mostly compared by document id, through ids or a
// map keyed by id.
long long ll(std::int64_t v) { return static_cast<long long>(v); }

// Members are destroyed in reverse order, so the connection closes before the temporary folder
// object goes. Keep conn declared after dir.
class Ansichten : public ::testing::Test {
 protected:
  test::TempDir dir;
  config::Settings s;
  std::optional<db::Connection> conn;

  // The order counts: the folders have to exist before the database is opened in them, and the
  // schema has to be there before a test inserts anything.
  void SetUp() override {
    s.data_dir = dir.path();
    s.ensure_dirs();
    conn.emplace(db::connect(s));
    fendrel::migrationsdienste::migrate(*conn);
  }
  // Valid only after SetUp has filled conn; dereferencing the empty optional would be undefined.
  db::Connection& c() { return *conn; }

  // Stores a file and its documents row and returns the new id. The sha256, size, time and
  // original path in the row are made up and not taken from the file, so a test must not rely on
  // them matching it.
  std::int64_t beleg(const std::string& stored, const std::string& status = "PROCESSED") {
    // Static, so it runs on across the tests of one process. It keeps contents and sha256 values
    // distinct, but a test cannot predict its value.
    static int n = 0;
    fs::path p = s.data_dir / stored;
    fs::create_directories(p.parent_path());
    // The increment happens here, before the row is built, so file and row carry the same number:
    // content ending in 3 goes with sha3.
    util::write_atomic(p, "inhalt " + stored + std::to_string(++n));
    c().execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status, ocr_text) "
        "VALUES (?, ?, ?, ?, 10, '2026-08-01T10:00:00', ?, ?)",
        {"sha" + std::to_string(n), p.filename().string(), stored, "/quelle/" + p.filename().string(), status,
         std::string(60, 'x')});
    // Read straight after the insert, because another insert on this connection would replace it.
    auto id = c().last_insert_rowid();
    c().commit();
    return id;
  }
  // Values left out are stored as NULL: no date, no amount, no customer or no IBAN. Amounts are in
  // cents, so 10000 means 100.00. The supplier is always 'Lieferant', which is why that word turns
  // up in the expected file names.
  void extraktion(std::int64_t id, const std::string& typ, std::optional<std::string> datum,
                  std::optional<long long> brutto = {}, std::optional<std::string> kunde = {},
                  std::optional<std::string> iban = {}) {
    c().execute(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, gross_amount_cents, "
        "customer, supplier, iban) VALUES (?, ?, 0.9, ?, ?, ?, 'Lieferant', ?)",
        {ll(id), typ, db::Wert(datum), db::Wert(brutto), db::Wert(kunde), db::Wert(iban)});
    c().commit();
  }
  // Keeps the order of the answer, so comparing with a vector checks the sorting as well as the
  // membership.
  std::vector<std::int64_t> ids(const Json& dokumente) {
    std::vector<std::int64_t> out;
    for (const auto& d : dokumente) out.push_back(d["id"].get<std::int64_t>());
    return out;
  }
};

TEST_F(Ansichten, TheViewsAnswerForASmallStock) {
  c().execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE02120300000000202051', 'Bank', 'Giro')");
  auto ausgang = beleg("dokumente/Eingang/re1.pdf");
  extraktion(ausgang, "OUTGOING_INVOICE", "2026-08-10", 10000, "Kunde A");
  // Has no customer, which gives the group with a null name in the customers view.
  auto ausgang_ohne = beleg("dokumente/Eingang/re2.pdf");
  extraktion(ausgang_ohne, "OUTGOING_INVOICE", "2026-07-03", 5000);
  // The IBAN is in lower case with blanks while the account holds it compact in capitals. The
  // document must still land under that account, so the comparison has to ignore both.
  auto auszug = beleg("dokumente/Eingang/auszug.pdf");
  extraktion(auszug, "BANK_DOCUMENT", "2026-08-31", {}, {}, "de02 1203 0000 0000 2020 51");
  // DE99 belongs to no stored account. That alone sends the statement to zuordnung_pruefen,
  // although its status is PROCESSED.
  auto auszug_fremd = beleg("dokumente/Eingang/auszug2.pdf");
  extraktion(auszug_fremd, "BANK_DOCUMENT", "2026-08-31", {}, {}, "DE99");
  auto pruefen = beleg("dokumente/Eingang/unklar.pdf", "NEEDS_REVIEW");
  extraktion(pruefen, "INCOMING_INVOICE", "2026-06-01", 1190);
  c().execute("UPDATE documents SET review_reasons = '[\"einordnung_unklar\"]' WHERE id = ?", {ll(pruefen)});
  // Gets no extraction, so it counts under OHNE in the list of types further down.
  auto neu = beleg("dokumente/Eingang/neu.pdf", "PENDING");
  auto unterlage = beleg("dokumente/Eingang/vertrag.pdf");
  c().execute("UPDATE documents SET kategorie = 'UNTERLAGE' WHERE id = ?", {ll(unterlage)});
  auto doppelt = beleg("dokumente/Eingang/re1_kopie.pdf");
  c().execute("UPDATE documents SET duplicate_of = ? WHERE id = ?", {ll(ausgang), ll(doppelt)});
  auto geloescht = beleg("dokumente/Eingang/weg.pdf");
  c().execute("UPDATE documents SET deleted_at = datetime('now') WHERE id = ?", {ll(geloescht)});
  c().commit();

  // Nine documents exist, but the duplicate and the deleted one are left out, so the counts add up
  // to 1 + 2 + 3 + 1 = 7. The three assigned ones are the two outgoing invoices and the statement
  // of the known account.
  EXPECT_EQ(ablage_ansichten::zaehler(c(), s),
            Json({{"eingang", 1}, {"zuordnung_pruefen", 2}, {"zugeordnet", 3}, {"nicht_zugeordnet", 1}}));
  EXPECT_EQ(ids(ablage_ansichten::ansicht(c(), s, "eingang")["dokumente"]), std::vector<std::int64_t>{neu});
  EXPECT_EQ(ids(ablage_ansichten::ansicht(c(), s, "zuordnung_pruefen")["dokumente"]),
            (std::vector<std::int64_t>{auszug_fremd, pruefen}));
  EXPECT_EQ(ids(ablage_ansichten::ansicht(c(), s, "nicht_zugeordnet")["dokumente"]),
            std::vector<std::int64_t>{unterlage});

  // a document to check has no period even with a stored booking period
  auto zeile = *ablage_ansichten::zustaende(c(), s, pruefen);
  EXPECT_TRUE(zeile["periode"].is_null());
  EXPECT_EQ(zeile["pruefung"], "offen");
  EXPECT_EQ(zeile["gruende"], Json({"einordnung_unklar"}));
  // A duplicate or deleted document gives an empty optional, not a row with empty fields, so
  // callers have to test the result before using it.
  EXPECT_FALSE(ablage_ansichten::zustaende(c(), s, doppelt));
  EXPECT_FALSE(ablage_ansichten::zustaende(c(), s, geloescht));

  auto kunden = ablage_ansichten::ansicht(c(), s, "kunden");
  // Asserted, because the lines below index into the list. The group without a customer comes
  // first.
  ASSERT_EQ(kunden["kunden"].size(), 2u);
  EXPECT_TRUE(kunden["kunden"][0]["kunde"].is_null());
  EXPECT_EQ(kunden["kunden"][1]["kunde"], "Kunde A");
  EXPECT_EQ(ids(kunden["kunden"][1]["dokumente"]), std::vector<std::int64_t>{ausgang});
  EXPECT_EQ(kunden["projekte"], Json::array());

  auto banken = ablage_ansichten::ansicht(c(), s, "banken");
  ASSERT_EQ(banken["konten"].size(), 1u);
  EXPECT_EQ(banken["konten"][0]["bezeichnung"], "Giro");
  EXPECT_EQ(ids(banken["konten"][0]["dokumente"]), std::vector<std::int64_t>{auszug});
  EXPECT_EQ(ids(banken["ohne_konto"]), std::vector<std::int64_t>{auszug_fremd});

  // August holds the first outgoing invoice and the matched statement, July the second invoice.
  // The unmatched statement of August and the June invoice are missing because they still need
  // checking.
  auto perioden = ablage_ansichten::ansicht(c(), s, "perioden")["perioden"];
  std::vector<std::string> p;
  for (const auto& e : perioden) p.push_back(e["periode"].get<std::string>());
  EXPECT_EQ(p, (std::vector<std::string>{"2026-08", "2026-07"}));
  EXPECT_EQ(perioden[0]["anzahl"], 2);

  auto alle = ablage_ansichten::ansicht(c(), s, "alle", {.art = "BANK_DOCUMENT"});
  // The filter narrows the documents but not the counts by type, which still cover all seven
  // documents.
  EXPECT_EQ(alle["arten"], Json({{"OUTGOING_INVOICE", 2},
                                 {"BANK_DOCUMENT", 2},
                                 {"INCOMING_INVOICE", 1},
                                 {"OHNE", 1},
                                 {"UNTERLAGE", 1}}));
  EXPECT_EQ(ids(alle["dokumente"]), (std::vector<std::int64_t>{auszug, auszug_fremd}));

  try {
    ablage_ansichten::ansicht(c(), s, "papierkorb");
    FAIL();
  } catch (const ablage_ansichten::AnsichtFehler& e) {
    EXPECT_STREQ(e.what(), "Unbekannte Ansicht: papierkorb");
  }

  // hand-overs: the packages newest first, then the months sent by mail
  c().execute("INSERT INTO uebergaben (id, kennung, periode, erstellt_am, paket_pfad) VALUES "
              "(1, 'U0001', '2026-07', '2026-08-05 10:00:00', 'uebergaben/2026/2026-07_U0001'), "
              "(2, 'U0002', '2026-08', '2026-09-05 10:00:00', 'uebergaben/2026/2026-08_U0002')");
  c().execute("INSERT INTO uebergabe_dokumente (uebergabe_id, document_id, sha256, paket_name, groesse) "
              "VALUES (2, ?, 'x', '40_Ausgangsrechnungen/re1.pdf', 10)",
              {ll(ausgang)});
  // June was sent twice and must appear once, with the later time. Two packages and two months
  // make the four entries expected below.
  c().execute("INSERT INTO email_log (month, handed_off_at) VALUES ('2026-05', '2026-06-02 09:00:00'), "
              "('2026-06', '2026-07-02 09:00:00'), ('2026-06', '2026-07-03 09:00:00')");
  c().commit();
  auto liste = ablage_ansichten::ansicht(c(), s, "uebergaben")["uebergaben"];
  ASSERT_EQ(liste.size(), 4u);
  EXPECT_EQ(liste[0]["kennung"], "U0002");
  EXPECT_EQ(liste[0]["dokumente"], 1);
  EXPECT_EQ(liste[2]["art"], "mail_monat");
  EXPECT_EQ(liste[2]["periode"], "2026-06");
  EXPECT_EQ(liste[2]["erstellt_am"], "2026-07-03 09:00:00");
  EXPECT_EQ((*ablage_ansichten::zustaende(c(), s, ausgang))["uebergaben"], Json({"U0002"}));

  // a letter of a type of the user's own without financial effect never goes to the accountant
  c().execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_BRIEF', 'Brief', 'KEINE')");
  c().commit();
  // Both letters are dated in August, one processed and one to check, so only the direction KEINE
  // of their type can keep them out. They must be missing from the documents and from the list of
  // those left out.
  extraktion(beleg("dokumente/Eingang/brief.pdf"), "EIGEN_BRIEF", "2026-08-12");
  extraktion(beleg("dokumente/Eingang/brief2.pdf", "NEEDS_REVIEW"), "EIGEN_BRIEF", "2026-08-13");

  auto vorschau = ablage_ansichten::ansicht(c(), s, "uebergabe_vorbereiten", {.periode = "2026-08"});
  // The July invoice is outside the period. The August invoice is listed although package U0002
  // already names it; the row in that package carries a different sha256.
  ASSERT_EQ(ids(vorschau["dokumente"]), (std::vector<std::int64_t>{ausgang, auszug}));
  // package names follow the grammar of filed names, unique within their folder
  EXPECT_EQ(vorschau["dokumente"][0]["paket_pfad"], "40_Ausgangsrechnungen/AUSGANG_2026-08-10_Kunde-A_100.00EUR.pdf");
  // In the name above, 10000 cents became 100.00EUR and the blank in the customer a hyphen. The
  // statement has no amount, so its name is only date and supplier.
  EXPECT_EQ(vorschau["dokumente"][1]["paket_pfad"], "90_Zur_Pruefung/2026-08-31_Lieferant.pdf");
  EXPECT_EQ(vorschau["dokumente"][0]["original"], "dokumente/Eingang/re1.pdf");
  // the documents to check first, then what the period leaves out (an undated pending one, a duplicate)
  EXPECT_EQ(ids(vorschau["nicht_dabei"]), (std::vector<std::int64_t>{auszug_fremd, neu, doppelt}));
  EXPECT_EQ(vorschau["nicht_dabei"][1]["grund"], "noch nicht verarbeitet");
  EXPECT_EQ(vorschau["nicht_dabei"][2]["grund"], "mögliches Duplikat");
  EXPECT_EQ(vorschau["nicht_dabei"][0]["grund"], "zuordnung_pruefen");
  EXPECT_EQ(vorschau["nicht_dabei"][0]["datei"], "2026-08-31_Lieferant_#" + std::to_string(auszug_fremd) + ".pdf");
  // A malformed period is refused with the error type of the hand-over, not with AnsichtFehler as
  // for an unknown view.
  EXPECT_THROW(ablage_ansichten::ansicht(c(), s, "uebergabe_vorbereiten", {.periode = "26-08"}),
               uebergabe::UebergabeFehler);
}

TEST_F(Ansichten, PaymentStateOfADocument) {
  auto d = beleg("dokumente/Eingang/r.pdf");
  extraktion(d, "INCOMING_INVOICE", "2026-08-01", 10000);
  auto ohne = beleg("dokumente/Eingang/ohne.pdf");
  extraktion(ohne, "INCOMING_INVOICE", "2026-08-01");
  c().execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE00', 'Bank', 'Giro')");
  // The booking is negative, as money going out, while the shares below are positive. It matches
  // the invoice amount exactly, yet without a share the invoice stays open.
  c().execute("INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash) "
              "VALUES (1, 1, '2026-08-02', -10000, 'h1')");
  c().commit();
  struct Fall {
    std::optional<long long> anteil;
    std::string zahlung;
  };
  // Measured against 10000 cents: no share is open, 4000 is partly paid, 10000 is paid.
  for (const auto& f : std::vector<Fall>{{std::nullopt, "offen"}, {4000, "teilweise"}, {10000, "bezahlt"}}) {
    // Clears the share of the case before; otherwise the last case would add up to 14000 instead
    // of 10000.
    c().execute("DELETE FROM zahlungsanteile");
    if (f.anteil)
      c().execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (1, ?, ?)",
                  {ll(d), *f.anteil});
    c().commit();
    EXPECT_EQ((*ablage_ansichten::zustaende(c(), s, d))["zahlung"], f.zahlung);
  }
  // With no gross amount there is nothing to measure a payment against, so the state is one of its
  // own and not "offen".
  EXPECT_EQ((*ablage_ansichten::zustaende(c(), s, ohne))["zahlung"], "ohne_betrag");
}

TEST_F(Ansichten, SettingTheBookingPeriodByHand) {
  auto d = beleg("dokumente/Eingang/r.pdf");
  extraktion(d, "INCOMING_INVOICE", "2026-08-01", 100);
  auto undatiert = beleg("dokumente/Eingang/u.pdf");
  extraktion(undatiert, "INCOMING_INVOICE", std::nullopt, 100);
  // Reads period and source back from the table. The row is dereferenced unchecked, so the id has
  // to exist.
  auto periode = [&](std::int64_t id) {
    auto z = c().query_one("SELECT buchungsperiode, buchungsperiode_quelle FROM documents WHERE id = ?", {ll(id)});
    return std::make_pair((*z)[0].opt_text(), (*z)[1].opt_text());
  };
  // The text has the right shape but there is no month 13, so a check of the digits alone would
  // let it through.
  try {
    ablage_ansichten::periode_setzen(c(), d, "2026-13");
    FAIL();
  } catch (const ablage_ansichten::AnsichtFehler& e) {
    EXPECT_STREQ(e.what(), "Keine Periode im Format JJJJ-MM: '2026-13'");
  }
  ablage_ansichten::periode_setzen(c(), d, "2026-09");
  EXPECT_EQ(periode(d), std::make_pair(std::optional<std::string>("2026-09"), std::optional<std::string>("hand")));
  // Taking the manual choice back derives the period from the document date again: 2026-08-01
  // gives 2026-08, and the source returns to "beleg".
  ablage_ansichten::periode_setzen(c(), d, std::nullopt);
  EXPECT_EQ(periode(d), std::make_pair(std::optional<std::string>("2026-08"), std::optional<std::string>("beleg")));
  // Set by hand first, so that the reset has something to clear. With no document date to fall
  // back on, the period ends up NULL.
  ablage_ansichten::periode_setzen(c(), undatiert, "2026-01");
  ablage_ansichten::periode_setzen(c(), undatiert, std::nullopt);
  EXPECT_EQ(periode(undatiert), std::make_pair(std::optional<std::string>(), std::optional<std::string>("beleg")));

  // Marks the document as an invoice issued here. 2026-10 is a valid period, so the refusal can
  // only come from this source.
  c().execute("UPDATE documents SET source = 'rechnung' WHERE id = ?", {ll(d)});
  c().commit();
  EXPECT_THROW(ablage_ansichten::periode_setzen(c(), d, "2026-10"), ablage_ansichten::AnsichtFehler);
}

TEST_F(Ansichten, TheMigrationPreviewMovesNothingAndNamesConflicts) {
  auto richtig = beleg("dokumente/Eingang/x.pdf", "PENDING");
  auto a = beleg("dokumente/_eingang/rechnung.pdf");
  extraktion(a, "INCOMING_INVOICE", "2026-08-01", 100);
  // Same file name as the one before but in another folder. They do not clash today, but both
  // dates fall in August 2026 and lead to the same target.
  auto b = beleg("dokumente/_unklar/rechnung.pdf");
  extraktion(b, "INCOMING_INVOICE", "2026-08-20", 200);
  auto kopie = beleg("dokumente/_eingang/kopie.pdf");
  c().execute("UPDATE documents SET duplicate_of = ?, workflow_status = 'SUBMITTED' WHERE id = ?", {ll(a), ll(kopie)});
  // The row stays while its file is removed, so the preview has to notice the gap on disk.
  auto fehlt = beleg("dokumente/_eingang/fehlt.pdf", "PENDING");
  fs::remove(s.data_dir / "dokumente/_eingang/fehlt.pdf");
  // February is logged twice and out of order; the preview has to name each month once, in
  // ascending order.
  c().execute("INSERT INTO email_log (month) VALUES ('2026-02'), ('2026-01'), ('2026-02')");
  c().commit();
  util::write_atomic(s.data_dir / "dokumente/_unklar/fremd.pdf", "nicht verwaltet");
  // Has no row either, but lies beside the managed rechnung.pdf with the same stem, so it must not
  // appear among the files without an entry.
  util::write_atomic(s.data_dir / "dokumente/_unklar/rechnung.md", "beiblatt");

  auto vorher = util::read_file(s.data_dir / "dokumente/_eingang/rechnung.pdf");
  auto v = ablage_umzug::vorschau(c(), s);
  EXPECT_TRUE(v["freigabe_noetig"]);
  EXPECT_EQ(v["dokumente"], 5);
  // Keyed by id, so the test does not depend on the order of the entries. An id missing from the
  // preview gives a null value, and the comparison fails.
  std::map<std::int64_t, Json> nach_id;
  for (const auto& e : v["eintraege"]) nach_id[e["id"].get<std::int64_t>()] = e;
  EXPECT_EQ(nach_id[richtig]["hinweise"], Json({"liegt schon richtig"}));
  const std::string ziel = "dokumente/Finanzen/Eingangsbelege/2026/08_August/rechnung.pdf";
  EXPECT_EQ(nach_id[a]["neu"], ziel);
  EXPECT_EQ(nach_id[b]["neu"], ziel);
  EXPECT_EQ(nach_id[a]["hinweise"], Json({"mehrere Dokumente hätten dasselbe Ziel"}));
  EXPECT_EQ(nach_id[kopie]["hinweise"], Json({"Duplikat, bleibt beim Original"}));
  EXPECT_EQ(nach_id[fehlt]["hinweise"].front(), "Datei fehlt am gespeicherten Ort");
  EXPECT_EQ(ids(v["konflikte"]), (std::vector<std::int64_t>{a, b, fehlt}));
  // Five documents less the one already in place and the duplicate that stays with its original.
  // Conflicting entries still count as moves.
  EXPECT_EQ(v["bewegungen"], 3);

  std::map<std::string, Json> offen;
  for (const auto& u : v["ungeklaert"]) offen[u["was"].get<std::string>()] = u;
  EXPECT_EQ(offen["Monatspakete per Mail"]["monate"], Json({"2026-01", "2026-02"}));
  EXPECT_EQ(offen["workflow_status = SUBMITTED"]["anzahl"], 1);
  EXPECT_EQ(offen["Dateien ohne Datenbankeintrag"]["beispiele"], Json({"dokumente/_unklar/fremd.pdf"}));
  // read-only: every file stays where it was
  EXPECT_EQ(util::read_file(s.data_dir / "dokumente/_eingang/rechnung.pdf"), vorher);
  EXPECT_FALSE(fs::exists(s.data_dir / ziel));
}


// Files the move would meet or must leave alone, and old states that have no
// clear meaning in the new order.
TEST_F(Ansichten, TheMigrationPreviewNamesOccupiedTargetsPinnedFilesAndOldStates) {
  const std::string ziel_ordner = "dokumente/Finanzen/Eingangsbelege/2026/08_August/";
  auto schreiben = [](const fs::path& p, const std::string& inhalt) {
    fs::create_directories(p.parent_path());
    util::write_atomic(p, inhalt);
  };
  // Its target already holds a file with other content, written two lines below. The preview must
  // report this instead of planning to replace it.
  auto besetzt = beleg("dokumente/_eingang/strom.pdf");
  extraktion(besetzt, "INCOMING_INVOICE", "2026-08-01", 100);
  schreiben(s.data_dir / (ziel_ordner + "strom.pdf"), "eine andere Datei");
  auto angeheftet = beleg("dokumente/Privat/miete.pdf");
  extraktion(angeheftet, "INCOMING_INVOICE", "2026-08-03", 100);
  auto gestellt = beleg("dokumente/Rechnungen/RE-1.pdf");
  test::TempDir anderswo;
  schreiben(anderswo / "fern.pdf", "fern");
  auto draussen = beleg("dokumente/_eingang/fern.pdf");
  // The pin marks the folder as chosen by hand, so the target becomes a conflict for a person to
  // confirm.
  c().execute("UPDATE documents SET folder_pinned = 1 WHERE id = ?", {ll(angeheftet)});
  c().execute("UPDATE documents SET source = 'rechnung', workflow_status = 'DONE' WHERE id = ?", {ll(gestellt)});
  // beleg can only store inside the data folder, so the row is pointed at the absolute path
  // outside it afterwards.
  c().execute("UPDATE documents SET stored_path = ? WHERE id = ?", {(anderswo / "fern.pdf").string(), ll(draussen)});
  c().commit();

  // a source whose intake put files away, old hand-overs and the memory file
  auto quelle = anderswo / "quelle";
  schreiben(quelle / "_erledigt" / "a.pdf", "a");
  // One level deeper than the other file; the expected count of 2 shows that subfolders are
  // searched too.
  schreiben(quelle / "_erledigt" / "2025" / "b.pdf", "b");
  // Has to be set before the preview runs, because the search for _erledigt starts from the
  // configured source folders.
  s.paths.set_inbox({quelle.string()});
  const auto root = s.data_dir / "dokumente";
  // Created with February first, while the preview is expected to list the folders in ascending
  // order.
  fs::create_directories(root / "10_Buchhaltung" / "13_Abgaben_Buchhaltung" / "2026-02");
  fs::create_directories(root / "10_Buchhaltung" / "13_Abgaben_Buchhaltung" / "2026-01");
  schreiben(root / "10_Buchhaltung" / "11_Belege_Eingang" / "_ZUORDNUNGSREGEL.md", "# Regeln");

  auto v = ablage_umzug::vorschau(c(), s);
  std::map<std::int64_t, Json> nach_id;
  for (const auto& e : v["eintraege"]) nach_id[e["id"].get<std::int64_t>()] = e;
  EXPECT_EQ(nach_id[besetzt]["neu"], ziel_ordner + "strom.pdf");
  EXPECT_EQ(nach_id[besetzt]["hinweise"], Json({"am Ziel liegt schon eine andere Datei"}));
  EXPECT_EQ(nach_id[angeheftet]["hinweise"].front(),
            "von Hand abgelegt: Ziel bitte bestätigen, die alte Wahl hat Vorrang");
  EXPECT_EQ(nach_id[gestellt]["hinweise"], Json({"gestellte Rechnung: bleibt bytegleich am Ort (Teil C, C7)"}));
  // A null target means no move is planned at all, unlike a target equal to the present place.
  EXPECT_TRUE(nach_id[gestellt]["neu"].is_null());
  EXPECT_EQ(nach_id[draussen]["hinweise"], Json({"liegt außerhalb des Datenordners, bleibt unverändert"}));
  // Only the two entries that need a decision are conflicts. The issued invoice and the file
  // outside the data folder carry a note, but they stay where they are.
  EXPECT_EQ(ids(v["konflikte"]), (std::vector<std::int64_t>{besetzt, angeheftet}));

  std::map<std::string, Json> offen;
  for (const auto& u : v["ungeklaert"]) offen[u["was"].get<std::string>()] = u;
  EXPECT_EQ(offen["_erledigt in Quellordnern"]["anzahl"], 2);
  EXPECT_EQ(offen["10_Buchhaltung/13_Abgaben_Buchhaltung"]["ordner"], Json({"2026-01", "2026-02"}));
  EXPECT_EQ(offen["_ZUORDNUNGSREGEL.md"]["anzahl"], 1);
  EXPECT_EQ(offen["workflow_status = DONE"]["bedeutung"],
            "Arbeitsstand „erledigt“: unklar, ob übergeben, bezahlt oder geprüft gemeint war. Wird nicht als "
            "Übergabe gezählt.");
  // the file at the target is not touched
  EXPECT_EQ(util::read_file(s.data_dir / (ziel_ordner + "strom.pdf")), "eine andere Datei");
}

}  // namespace
}  // namespace fendrel
