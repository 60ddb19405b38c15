/*
 * Runs issuing, cancelling, correcting and dunning from end to end against a real database and
 * data folder. A draft receives a number, is frozen, gets its files and, for invoices, an outgoing
 * document, while its row moves from entwurf through wird_gestellt to gestellt. Several tests
 * disturb this path with refused data, exceptions, parallel threads or a killed process and then
 * complete it through wiederanlauf. Many scenarios finish with pruefe_bestand, which compares
 * rows, numbers, files, hashes and documents with one another.
 */
#include "fendrel/rechnungen/stellen.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/db/repository.hpp"
#include "fendrel/rechnungen/cii.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "support/fehlertext.hpp"
#include "support/stellen_muster.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// process inherits the environment.
extern char** environ;

namespace fendrel::rechnungen::ausstellen {
namespace {

namespace fs = std::filesystem;
using test::fehlertext;

class StellenTest : public ::testing::Test {
 protected:
  // The schema has to exist before the number series can be set up in it, and both are needed
  // before the first document can be issued.
  StellenTest()
      : speicher_("FENDREL_GERAETESPEICHER", (tmp_ / "geraet").string()),
        s_(test::stellen_einstellungen(tmp_ / "daten")), conn_(db::connect(db_pfad())) {
    migrationsdienste::migrate(conn_);
    nummern::einrichten(conn_);
    dienste_ = test::stellen_dienste();
  }
  // Also used by the threads of the double-click test, which open connections of their own to the
  // same file.
  fs::path db_pfad() const { return tmp_ / "daten" / "fendrel.sqlite"; }
  std::int64_t zahl(const std::string& sql) { return conn_.scalar(sql).as_int(); }
  // Saves a new draft under a client id and returns its row id. No earlier base is passed, so it
  // does not suit changing a draft that already exists.
  std::int64_t entwurf(const std::string& kennung, const std::string& daten = test::entwurf_json(),
                       const std::string& art = "rechnung") {
    return ablage::entwurf_speichern(conn_, kennung, daten, art, "", std::nullopt).first;
  }
  // Every row is a draft without number, or issued with its number, one
  // file whose hash is recorded and, for invoices, one outgoing document.
  void pruefe_bestand() {
    // Collects the numbers seen so far; a failed insert reveals a number held by two rows.
    std::set<std::string> nummern_gesehen;
    for (const auto& r : conn_.query("SELECT id, status, nummer, datei, pdf_sha256, document_id, art FROM rechnungen")) {
      const std::string status = r[1].as_text();
      if (status == "entwurf") {
        EXPECT_TRUE(r[2].is_null()) << "draft with a number";
        EXPECT_EQ(zahl("SELECT count(*) FROM nummern WHERE rechnung_id = " + std::to_string(r[0].as_int())), 0);
        continue;
      }
      // A row still in wird_gestellt fails here, so after an interruption the check may run only
      // once wiederanlauf has completed the row.
      ASSERT_TRUE(status == "gestellt" || status == "storniert") << "row " << r[0].as_int() << " " << status;
      const std::string nummer = r[2].as_text();
      EXPECT_TRUE(nummern_gesehen.insert(nummer).second) << nummer;
      const fs::path datei = s_.data_dir / r[3].as_text();
      ASSERT_TRUE(fs::exists(datei)) << datei;
      // Hashes the file on disk again, so a file that was changed or written in part after its
      // hash was recorded is noticed.
      EXPECT_EQ(util::sha256_file_hex(datei), r[4].as_text());
      // The row, the document and the extraction must agree on the hash and the number.
      // Cancellations are covered by the total at the end, while offers have no outgoing document
      // at all.
      if (r[6].as_text() == "rechnung") {
        ASSERT_FALSE(r[5].is_null());
        EXPECT_EQ(zahl("SELECT count(*) FROM documents d JOIN extractions e ON e.document_id = d.id WHERE d.id = " +
                       std::to_string(r[5].as_int()) + " AND d.sha256 = '" + r[4].as_text() +
                       "' AND e.invoice_number = '" + nummer + "'"),
                  1);
      }
      // Issuing is logged exactly once per number, even if it was interrupted or requested twice.
      EXPECT_EQ(zahl("SELECT count(*) FROM nummern_protokoll WHERE art = 'gestellt' AND nummer = '" + nummer + "'"), 1);
    }
    // never two documents for one number
    EXPECT_EQ(zahl("SELECT count(*) FROM documents WHERE source = 'rechnung'"),
              zahl("SELECT count(*) FROM rechnungen WHERE status IN ('gestellt', 'storniert') AND art IN ('rechnung', 'storno')"));
  }

  // The order of these members matters: the folder comes first, then the environment variable
  // pointing into it, then the settings and the connection. Destruction runs backwards, so the
  // folder goes last.
  test::TempDir tmp_;
  test::Umgebungsvariable speicher_;
  config::Settings s_;
  db::Connection conn_;
  Dienste dienste_;
};

TEST_F(StellenTest, IssuesOnceWithNumberFileAndOutgoingDocument) {
  const auto id = entwurf("k1");
  // A fixed day makes the year in the number and in the folder name predictable.
  const Datum heute{2026, 10, 1};
  const Ergebnis e = stellen(conn_, s_, id, dienste_, heute);
  EXPECT_EQ(e.nummer, "RE-2026-0001");
  ASSERT_TRUE(e.document_id);
  EXPECT_FALSE(e.mit_xml);
  EXPECT_EQ(stellen(conn_, s_, id, dienste_, heute), e);  // a repeated request: the same document

  const auto z = ablage::lies(conn_, id);
  EXPECT_EQ(z.status, "gestellt");
  // The path is relative to the data folder and built from the year and the number.
  EXPECT_EQ(z.datei, "dokumente/Rechnungen_Ausgang/2026/RE-2026-0001.pdf");
  EXPECT_EQ(dateiname_fuer(conn_, id), "RE-2026-0001.pdf");
  auto doc = db::get_document(conn_, *e.document_id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->stored_path, z.datei);
  EXPECT_EQ(doc->original_path, "fendrel:rechnung:RE-2026-0001");
  auto ex = db::get_extraction(conn_, *e.document_id);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->document_type, models::DocType(models::DocumentType::OUTGOING_INVOICE));
  // One position of 100.00 with 19 % tax gives 119.00.
  EXPECT_EQ(ex->gross_amount, Decimal::from_string("119.00"));
  EXPECT_EQ(ex->vat_rate, "19");
  EXPECT_EQ(ex->supplier, "Fennwerk GmbH");
  EXPECT_EQ(ex->tax_number, "DE812345673");
  EXPECT_EQ(conn_.scalar("SELECT status FROM documents WHERE id = ?", {*e.document_id}).as_text(), "PROCESSED");
  // The text stored for the document is made up of the title with the number, the recipient and
  // the position.
  EXPECT_EQ(conn_.scalar("SELECT text FROM chunks WHERE document_id = ?", {*e.document_id}).as_text(),
            "Rechnung RE-2026-0001\nKontorhaus Brandt\nBeratung 1");
  // The log entry contains the hash of the PDF, which ties the number to one particular file.
  EXPECT_EQ(conn_.scalar("SELECT text FROM nummern_protokoll WHERE art = 'gestellt'").as_text(),
            "rechnung/normal sha256:" + *z.pdf_sha256);
  // An offer: its own series, a file under Angebote, no outgoing document.
  const auto a = entwurf("a1", test::entwurf_json(), "angebot");
  const Ergebnis ea = stellen(conn_, s_, a, dienste_, heute);
  EXPECT_EQ(ea.nummer, "AN-2026-0001");
  EXPECT_FALSE(ea.document_id);
  EXPECT_EQ(ablage::lies(conn_, a).datei, "dokumente/Angebote/2026/AN-2026-0001.pdf");
  // The offer runs for 30 days from 1 October.
  EXPECT_EQ(ablage::lies(conn_, a).gueltig_bis, "2026-10-31");
  pruefe_bestand();
  // the triggers hold the issued content
  EXPECT_ANY_THROW(conn_.execute("UPDATE rechnungen SET daten = '{}' WHERE id = ?", {id}));
}

TEST_F(StellenTest, RefusalsLeaveNoNumberBehind) {
  util::Json ohne_name = util::Json::parse(test::entwurf_json());
  // A name consisting of a blank counts as missing.
  ohne_name["empfaenger"]["name"] = " ";
  util::Json ohne_datum = util::Json::parse(test::entwurf_json());
  ohne_datum.erase("datum");
  util::Json menge_falsch = util::Json::parse(test::entwurf_json());
  menge_falsch["positionen"][0]["menge"] = "zwei";
  util::Json land_falsch = util::Json::parse(test::entwurf_json());
  land_falsch["empfaenger"]["land"] = "Atlantis";
  util::Json waehrung = util::Json::parse(test::entwurf_json());
  waehrung["waehrung"] = "xyz";
  struct Fall {
    std::string daten, satz;
  };
  // Saving accepts all of these drafts, even one that is a JSON list, because the content is
  // checked when the document is issued. The expected sentences are those the user gets to read.
  for (const Fall& f : std::vector<Fall>{
           {util::dumps(ohne_name), "Der Empfänger braucht einen Namen."},
           {util::dumps(ohne_datum), "Die Rechnung ist unvollständig."},
           {util::dumps(menge_falsch), "Position 1: Die Menge ist keine Zahl."},
           {"[1, 2]", "Die Rechnung ist unvollständig."},
           {util::dumps(land_falsch), "Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY."},
           {util::dumps(waehrung), "Diese Währung bietet fendrel nicht an."},
       }) {
    // The row count goes into the client id, so each case gets a draft of its own.
    const auto id = entwurf("f" + std::to_string(zahl("SELECT count(*) FROM rechnungen")), f.daten);
    EXPECT_EQ(fehlertext([&] { stellen(conn_, s_, id, dienste_, Datum{2026, 10, 1}); }), f.satz) << f.daten;
  }
  // A tax status that cannot be decided refuses before the number.
  auto offen = s_;
  // The profile is changed in a copy of the settings. The same draft can therefore be issued with
  // the original settings at the end of the test.
  auto p = offen.rechnungen.profile();
  p[0].set_steuerstatus("einstellungen");
  p[0].set_steuerstatus_bestaetigt(false);
  offen.rechnungen.set_profile(p);
  const auto id = entwurf("steuer");
  EXPECT_EQ(fehlertext([&] { stellen(conn_, offen, id, dienste_, Datum{2026, 10, 1}); }),
            "Bestätigen Sie zuerst den Steuerstatus des Absenders in den Einstellungen.");
  // The base of an older draft state is a conflict.
  EXPECT_THROW(stellen(conn_, s_, id, dienste_, Datum{2026, 10, 1}, std::string("alt")), Konflikt);
  // None of the refusals may have used up a number, and the log still holds nothing but the
  // entries from setting up the series.
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern"), 0);
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern_protokoll WHERE art <> 'einrichtung'"), 0);
  EXPECT_EQ(zahl("SELECT count(*) FROM rechnungen WHERE status <> 'entwurf'"), 0);
  // The right base issues.
  const auto basis = ablage::entwurfsbasis(test::entwurf_json(), "rechnung", "");
  // After all those refusals the first number is still free.
  EXPECT_EQ(stellen(conn_, s_, id, dienste_, Datum{2026, 10, 1}, basis).nummer, "RE-2026-0001");
}

// An e-invoice part the schema refuses (here a control character pasted into
// a line) is refused while the number can still be given back: the row stays
// a draft to correct, no number or gap is left, and the corrected draft takes
// the first number.
TEST_F(StellenTest, AnEInvoicePartTheSchemaRefusesLeavesADraftAndNoNumber) {
  util::Json j = util::Json::parse(test::entwurf_json());
  // XML does not allow this character, whereas JSON can carry it in escaped form. The draft is
  // therefore saved without complaint and the problem appears only when the XML is checked.
  j["positionen"][0]["bezeichnung"] = std::string("Beratung\x01");
  const std::string falsch = util::dumps(j);
  const auto id = entwurf("schema", falsch);
  for (int versuch = 0; versuch < 2; ++versuch) {  // a repeated click is refused the same way
    try {
      stellen(conn_, s_, id, dienste_, Datum{2026, 10, 1});
      FAIL() << "issued";
    } catch (const cii::SchemaFehler& e) {
      EXPECT_EQ(e.fehlerart(), Fehlerart::ungueltig);
      // The beginning of the message is compared and no more, since the rest describes the
      // particular problem.
      EXPECT_EQ(std::string(e.what()).rfind("Der E-Rechnungsteil ist kein wohlgeformtes XML: ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(ablage::lies(conn_, id).status, "entwurf");
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern"), 0);
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern_protokoll WHERE art <> 'einrichtung'"), 0);
  j["positionen"][0]["bezeichnung"] = "Beratung";
  // Two bases are in play: saving names the faulty text it replaces, while issuing names the
  // corrected text it expects to find. Mixing them up would be reported as a conflict.
  const auto basis = ablage::entwurfsbasis(util::dumps(j), "rechnung", "");
  ablage::entwurf_speichern(conn_, "schema", util::dumps(j), "rechnung", "",
                            ablage::entwurfsbasis(falsch, "rechnung", ""));
  EXPECT_EQ(stellen(conn_, s_, id, dienste_, Datum{2026, 10, 1}, basis).nummer, "RE-2026-0001");
  pruefe_bestand();
}

// A stop at each stage leaves a row that the next start completes with the
// same number, rendering only a file that is missing.
TEST_F(StellenTest, InterruptedIssueCompletesAtTheNextStart) {
  // Not derived from std::exception, so a handler for ordinary errors cannot mistake the simulated
  // stop for one.
  struct Abbruch {};
  for (const std::string halt : {"eingefroren", "dateien", "beleg"}) {
    const auto id = entwurf("halt-" + halt);
    // The hook goes into a copy, so the restart below runs with the unchanged services and is not
    // stopped again.
    Dienste d = dienste_;
    d.schritt = [&](std::string_view name) {
      if (name == halt) throw Abbruch{};
    };
    EXPECT_THROW(stellen(conn_, s_, id, d, Datum{2026, 10, 1}), Abbruch);
    const auto z = ablage::lies(conn_, id);
    // Once frozen, the row is neither a draft nor issued. This status is how the restart
    // recognises it.
    EXPECT_EQ(z.status, "wird_gestellt") << halt;
    // Remembers the number of renderings so far, so that those made by the restart can be counted
    // on their own.
    const int gerendert = test::abbild_zaehler;
    const auto ids = wiederanlauf(conn_, s_, dienste_);
    EXPECT_EQ(ids, std::vector<std::int64_t>{id});
    const auto fertig = ablage::lies(conn_, id);
    EXPECT_EQ(fertig.status, "gestellt");
    EXPECT_EQ(fertig.nummer, z.nummer);
    EXPECT_EQ(fertig.stand, z.stand);
    // After the stop at "eingefroren" no PDF exists yet and one has to be rendered. After
    // "dateien" or "beleg" it is already there and must be reused, which gives 0.
    EXPECT_EQ(test::abbild_zaehler - gerendert, halt == "eingefroren" ? 1 : 0) << halt;
  }
  // A further restart finds nothing left to do.
  EXPECT_TRUE(wiederanlauf(conn_, s_, dienste_).empty());
  pruefe_bestand();
}

TEST_F(StellenTest, DoubleClickIssuesOnce) {
  for (int runde = 0; runde < 5; ++runde) {
    const auto id = entwurf("doppel" + std::to_string(runde));
    // Each thread writes only to the element with its own index, and the results are read after
    // join, so no lock is needed.
    std::vector<Ergebnis> ergebnisse(2);
    std::vector<std::string> fehler(2);
    std::vector<std::thread> faeden;
    for (int i = 0; i < 2; ++i)
      faeden.emplace_back([&, i] {
        // An exception that left the thread function would end the whole test program, so its text
        // is kept and compared afterwards.
        try {
          // Two connections stand for two requests that arrive at the same time; they meet in the
          // database and not in a shared object.
          auto conn = db::connect(db_pfad());
          ergebnisse[i] = stellen(conn, s_, id, dienste_, Datum{2026, 10, 1});
        } catch (const std::exception& e) {
          fehler[i] = e.what();
        }
      });
    for (auto& f : faeden) f.join();
    // The slower click must not see an error such as a locked database. It gets the same result as
    // the faster one.
    EXPECT_EQ(fehler, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(ergebnisse[0], ergebnisse[1]);
  }
  // Ten clicks in five rounds use five numbers, and the next check makes sure that none was given
  // up as a gap.
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern"), 5);
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern_protokoll WHERE art = 'luecke'"), 0);
  pruefe_bestand();
}

// A real process killed at each stage with random delays: after the next
// start every row is a draft or issued exactly once.
TEST_F(StellenTest, KilledProcessLeavesDraftOrOneIssuedDocument) {
  const fs::path exe = fs::path(FENDREL_TEST_BINARY_DIR) / "tests" / "stellen_kind";
  // The child prints these names as it reaches each stage. With 20 runs over 6 stages, each one is
  // the target at least three times.
  const std::vector<std::string> stufen = {"nummer", "eingefroren", "xml", "dateien", "beleg", "gestellt"};
  std::mt19937 zufall(std::random_device{}());
  std::set<std::string> getroffen;
  for (int lauf = 0; lauf < 20; ++lauf) {
    const auto id = entwurf("kill" + std::to_string(lauf), test::entwurf_json("Kunde " + std::to_string(lauf)));
    const std::string ziel = stufen[lauf % stufen.size()];
    // Carries the child's standard output to this process, which waits for the name of the target
    // stage.
    int rohr[2];
    ASSERT_EQ(::pipe(rohr), 0);
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    // In the child, the write end becomes standard output and the read end is closed.
    posix_spawn_file_actions_adddup2(&aktionen, rohr[1], 1);
    posix_spawn_file_actions_addclose(&aktionen, rohr[0]);
    // posix_spawn wants pointers to writable characters, so the arguments are kept in named
    // strings that outlive the call.
    std::string a0 = exe.string(), a1 = (tmp_ / "daten").string(), a2 = (tmp_ / "geraet").string(),
                a3 = std::to_string(id), a4 = "3000";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &aktionen, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&aktionen);
    ::close(rohr[1]);
    // The parent's own write end has just been closed. If it were still open, fgets would wait
    // forever after the child had exited.
    FILE* aus = ::fdopen(rohr[0], "r");
    char zeile[256];
    while (std::fgets(zeile, sizeof zeile, aus)) {
      std::string t(zeile);
      if (!t.empty() && t.back() == '\n') t.pop_back();
      // The kill follows after 0 to 3000 microseconds, so it lands at varying points shortly after
      // the stage was reported and not only at its border.
      if (t == ziel) {
        ::usleep(std::uniform_int_distribution<int>(0, 3000)(zufall));
        ::kill(pid, SIGKILL);
        getroffen.insert(ziel);
        break;
      }
    }
    std::fclose(aus);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child may finish before the signal arrives, so a normal exit with code 0 is accepted as
    // well. Any other exit code means it failed by itself.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << ziel;
    // the next start, then a new click on every draft
    wiederanlauf(conn_, s_, dienste_);
    pruefe_bestand();
    // Odd runs click again, which either issues a remaining draft or returns the document that the
    // restart completed. Even runs leave the row as the restart left it, so drafts stay in the
    // data for later checks.
    if (lauf % 2 == 1) {
      const Ergebnis e = stellen(conn_, s_, id, dienste_, Datum{2026, 10, 1});
      EXPECT_EQ(e.nummer, ablage::lies(conn_, id).nummer.value_or(""));
    }
  }
  // Makes sure the kill was sent at every stage at least once; otherwise the test could pass
  // without having tried them all.
  EXPECT_EQ(getroffen.size(), stufen.size());
  pruefe_bestand();
  // the numbers run without a hole: a killed process never used one up
  const auto n = zahl("SELECT count(*) FROM nummern");
  // As many numbers as rows that carry one means that no number was taken without a document.
  EXPECT_EQ(zahl("SELECT count(*) FROM rechnungen WHERE nummer IS NOT NULL"), n);
}

TEST_F(StellenTest, FullCancellationIsItsOwnOutgoingDocument) {
  const Datum heute{2026, 10, 5};
  const auto id = entwurf("r");
  const Ergebnis r = stellen(conn_, s_, id, dienste_, Datum{2026, 10, 1});
  // Read before the cancellation, to be compared with the same file afterwards.
  const std::string bytes = util::read_file(s_.data_dir / ablage::lies(conn_, id).datei);
  // Without a client id a repetition could not be recognised, so an empty one is refused.
  EXPECT_EQ(fehlertext([&] { stornieren(conn_, s_, id, "", dienste_); }), "Die Rechnung ist unvollständig.");

  // The reason is given with surrounding blanks; they must be gone in the frozen state below.
  const Ergebnis st = stornieren(conn_, s_, id, "storno-1", dienste_, "  Falscher Empfänger ", heute);
  EXPECT_EQ(st.nummer, "ST-2026-0001");
  ASSERT_TRUE(st.document_id);
  EXPECT_NE(st.document_id, r.document_id);
  // The known client id returns the first result, although the invoice is already cancelled by now
  // and the reason is a different one.
  EXPECT_EQ(stornieren(conn_, s_, id, "storno-1", dienste_, "", heute), st);  // a repetition
  EXPECT_EQ(ablage::lies(conn_, id).status, "storniert");
  EXPECT_EQ(util::read_file(s_.data_dir / ablage::lies(conn_, id).datei), bytes);  // the invoice's file stays
  const auto ex = db::get_extraction(conn_, *st.document_id);
  // The cancellation enters the books with a negative amount and so offsets the 119.00 of the
  // invoice.
  EXPECT_EQ(ex->gross_amount, Decimal(-119));
  EXPECT_EQ(ex->document_type, models::DocType(models::DocumentType::OUTGOING_INVOICE));
  const Rechnung frozen = stand::auftauen(*ablage::lies(conn_, st.rechnung_id).stand);
  EXPECT_EQ(frozen.felder().storno_von_nummer, "RE-2026-0001");
  EXPECT_EQ(frozen.felder().storno_grund, "Falscher Empfänger");
  // a second cancellation under a new client id, and one of a draft, are refused without a number
  EXPECT_EQ(fehlertext([&] { stornieren(conn_, s_, id, "storno-2", dienste_, "", heute); }),
            "Storniert werden kann nur eine gestellte Rechnung.");
  const auto offen = entwurf("noch-entwurf");
  EXPECT_EQ(fehlertext([&] { stornieren(conn_, s_, offen, "storno-3", dienste_, "", heute); }),
            "Storniert werden kann nur eine gestellte Rechnung.");
  // The two refused attempts took no number from the series for cancellations.
  EXPECT_EQ(zahl("SELECT count(*) FROM nummern WHERE reihe = 'standard:storno'"), 1);
  pruefe_bestand();
}

// Every document rounds for itself; the last partial cancellation closes
// the invoice to the cent, also after a credit note over an amount.
TEST_F(StellenTest, CorrectionsCloseTheInvoiceToTheCent) {
  const Datum heute{2026, 10, 5};
  // Issues an invoice whose positions all share one quantity and price, and returns its row id.
  auto rechnung = [&](const std::string& kennung, const std::string& menge, const std::string& preis, int zeilen = 1) {
    util::Json j = util::Json::parse(test::entwurf_json("Kunde", zeilen));
    for (auto& p : j["positionen"]) {
      p["bezeichnung"] = "Teil";
      p["menge"] = menge;
      p["einzelpreis"] = preis;
    }
    const auto id = entwurf(kennung, util::dumps(j));
    stellen(conn_, s_, id, dienste_, Datum{2026, 10, 1});
    return id;
  };
  // Returns the whole thawed correction, from which the callers pick the figure they need.
  auto brutto = [&](const Ergebnis& e) { return stand::auftauen(*ablage::lies(conn_, e.rechnung_id).stand); };
  // Takes back one unit of the first position; the index counts from 0 in the invoice's own list.
  const util::Json eins = util::Json::array({{{"index", 0}, {"menge", "1"}}});

  const auto klein = rechnung("klein", "3", "0.35");  // net 1.05, VAT 0.20, gross 1.25
  std::vector<std::string> summen;
  for (int i = 0; i < 3; ++i)
    summen.push_back(brutto(korrigieren(conn_, s_, klein, "teil-" + std::to_string(i), "teil", eins, dienste_, "", heute))
                         .zahlbetrag()
                         .to_string());
  // One unit is 0.35 net plus 0.07 tax, so 0.42. Three times that would be 1.26, one cent more
  // than the invoice. The last part therefore takes what is left: 1.25 less 0.84 is 0.41.
  EXPECT_EQ(summen, (std::vector<std::string>{"0.42", "0.42", "0.41"}));
  // The client id is already known, so this returns the last part instead of creating a fourth.
  // Its tax is also what remains: 0.20 less twice 0.07.
  EXPECT_EQ(brutto(korrigieren(conn_, s_, klein, "teil-2", "teil", eins, dienste_)).steuer().to_string(), "0.06");
  EXPECT_EQ(korrektur_rahmen(conn_, klein).rest, Decimal(0));
  // A new client id is a new request, and no quantity is left for it.
  EXPECT_EQ(fehlertext([&] { korrigieren(conn_, s_, klein, "teil-3", "teil", eins, dienste_, "", heute); }),
            "Ein Teilstorno nimmt höchstens die Menge zurück, die noch nicht storniert ist.");

  const auto gross = rechnung("gross", "10", "10.00");  // gross 119.00
  const util::Json gutschrift = util::Json::array({{{"bezeichnung", "Nachlass"}, {"menge", "1"}, {"einzelpreis", "20"}}});
  // The credit note states positive figures: 20.00 net plus 3.80 tax.
  EXPECT_EQ(brutto(korrigieren(conn_, s_, gross, "gut", "gutschrift", gutschrift, dienste_, "Mangel", heute))
                .zahlbetrag()
                .to_string(),
            "23.80");
  // An empty quantity means everything that is still open. All ten units are taken back and the
  // 20.00 already credited is deducted as an allowance: 80.00 net plus 15.20 tax is 95.20.
  // Together with the 23.80 that closes the invoice at 119.00.
  const Rechnung rest = brutto(korrigieren(conn_, s_, gross, "rest", "teil",
                                           util::Json::array({{{"index", 0}, {"menge", ""}}}), dienste_, "", heute));
  EXPECT_EQ(rest.zahlbetrag().to_string(), "95.20");
  ASSERT_EQ(rest.felder().nachlaesse.size(), 1u);
  EXPECT_EQ(rest.felder().nachlaesse[0].grund, "Bereits gutgeschrieben");
  EXPECT_EQ(rest.felder().nachlaesse[0].betrag, Decimal(20));
  EXPECT_EQ(rest.steuer().to_string(), "15.20");

  // refusals leave no row: above the rest, beyond the quantity, a cancelled invoice
  const auto zwei = rechnung("zwei", "1", "50.00", 2);
  // Takes back the first of two positions of 50.00 each, which leaves 50.00 net for the cases
  // below.
  korrigieren(conn_, s_, zwei, "z0", "teil", eins, dienste_, "", heute);
  const auto zeilen_vorher = zahl("SELECT count(*) FROM rechnungen");
  struct Fall {
    std::string art;
    util::Json zeilen;
    std::string satz;
  };
  // With 50.00 left, a credit of 60 is too high. Position 0 is used up, position 1 has a quantity
  // of 1, and index 5 does not exist. An empty list and an unknown kind are refused as well.
  for (const Fall& f : std::vector<Fall>{
           {"gutschrift", util::Json::array({{{"bezeichnung", "x"}, {"menge", "1"}, {"einzelpreis", "60"}}}),
            "Die Korrektur ist höher als der Betrag, der noch nicht gutgeschrieben ist."},
           {"teil", eins, "Ein Teilstorno nimmt höchstens die Menge zurück, die noch nicht storniert ist."},
           {"teil", util::Json::array({{{"index", 1}, {"menge", "2"}}}),
            "Ein Teilstorno nimmt höchstens die Menge der Rechnung zurück."},
           {"teil", util::Json::array({{{"index", 5}}}), "Die Korrektur ist unvollständig."},
           {"teil", util::Json::array(), "Eine Korrektur braucht mindestens eine Position."},
           {"rabatt", eins, "Diese Korrektur gibt es nicht."},
       })
    EXPECT_EQ(fehlertext([&] { korrigieren(conn_, s_, zwei, "neu", f.art, f.zeilen, dienste_, "", heute); }), f.satz)
        << f.zeilen.dump();
  // The count was taken before the refusals, so it shows that they left no half-made correction
  // behind.
  EXPECT_EQ(zahl("SELECT count(*) FROM rechnungen"), zeilen_vorher);
  // a full cancellation after a partial one is refused
  EXPECT_EQ(fehlertext([&] { stornieren(conn_, s_, zwei, "voll", dienste_, "", heute); }),
            "Zu dieser Rechnung gibt es schon ein Teilstorno oder eine Rechnungskorrektur (Entgeltminderung). "
            "Korrigieren Sie den Rest mit einem Teilstorno.");
  pruefe_bestand();
}

TEST_F(StellenTest, FinalInvoiceDeductsItsFreeInterimInvoice) {
  // Leaves the key abschlaege out when null is passed, which makes the interim invoice an ordinary
  // draft without deductions.
  auto entwurf_mit = [&](const std::string& kennung, const std::string& art, const std::string& preis,
                         const util::Json& abschlaege) {
    util::Json j = util::Json::parse(test::entwurf_json());
    j["rechnungsart"] = art;
    j["positionen"][0]["einzelpreis"] = preis;
    if (!abschlaege.is_null()) j["abschlaege"] = abschlaege;
    return entwurf(kennung, util::dumps(j));
  };
  const Datum heute{2026, 10, 1};
  const auto abschlag = entwurf_mit("abschlag", "abschlag", "500", nullptr);  // 595.00 gross
  stellen(conn_, s_, abschlag, dienste_, heute);
  ASSERT_EQ(abschlaege_frei(conn_).size(), 1u);
  // The final invoice refers to the interim invoice by its row id.
  const auto schluss = entwurf_mit("schluss", "schluss", "1000", util::Json::array({abschlag}));
  const Ergebnis e = stellen(conn_, s_, schluss, dienste_, heute);
  const auto ex = db::get_extraction(conn_, *e.document_id);
  // 1190.00 gross less the 595.00 already billed. The outgoing document records only the
  // remainder, so the two documents together add up to the full price.
  EXPECT_EQ(ex->gross_amount, Decimal(595));
  EXPECT_EQ(ex->net_amount, Decimal(500));
  EXPECT_EQ(ex->vat_amount, Decimal(95));
  // Issuing the final invoice ties up the interim invoice, which is why the second attempt below
  // is refused.
  EXPECT_TRUE(abschlaege_frei(conn_).empty());

  const auto zweite = entwurf_mit("schluss-2", "schluss", "1000", util::Json::array({abschlag}));
  EXPECT_EQ(fehlertext([&] { stellen(conn_, s_, zweite, dienste_, heute); }),
            "Diese Abschlagsrechnung lässt sich nicht abziehen: Sie ist storniert, gehört zu einem anderen Absender "
            "oder steht schon in einer Schlussrechnung.");
  // Cancelling the interim invoice now would leave the final invoice deducting something that no
  // longer exists. The order has to be final invoice first, then interim invoice.
  EXPECT_EQ(fehlertext([&] { stornieren(conn_, s_, abschlag, "st-a", dienste_, "", heute); }),
            "Diese Abschlagsrechnung zieht eine Schlussrechnung ab. Stornieren Sie zuerst die Schlussrechnung.");
  // once the final invoice is cancelled, the interim invoice is free again and can be cancelled
  stornieren(conn_, s_, schluss, "st-s", dienste_, "", heute);
  EXPECT_EQ(abschlaege_frei(conn_).size(), 1u);
  // This is the status of the new cancellation document, which is itself issued. The interim
  // invoice it cancels is checked in the next statement.
  EXPECT_EQ(ablage::lies(conn_, stornieren(conn_, s_, abschlag, "st-a2", dienste_, "", heute).rechnung_id).status,
            "gestellt");
  EXPECT_EQ(ablage::lies(conn_, abschlag).status, "storniert");
  pruefe_bestand();
}

TEST_F(StellenTest, OfferBecomesOneInvoiceDraft) {
  // The umlaut in the name shows further down that the text passes unchanged from the offer into
  // the new draft.
  const auto a = entwurf("angebot", test::entwurf_json("Kundin Ö"), "angebot");
  EXPECT_EQ(fehlertext([&] { aus_angebot(conn_, s_, a); }), "Übernommen werden kann nur ein gestelltes Angebot.");
  stellen(conn_, s_, a, dienste_, Datum{2026, 10, 1});
  const auto d = aus_angebot(conn_, s_, a);
  // Taking the offer over a second time leads back to the same draft, so a double click does not
  // create two invoices.
  EXPECT_EQ(aus_angebot(conn_, s_, a), d);
  const auto z = ablage::lies(conn_, d);
  EXPECT_EQ(z.art, "rechnung");
  EXPECT_EQ(z.status, "entwurf");
  // The draft points back to the row of the offer; its data also records the offer's number.
  EXPECT_EQ(z.bezug, a);
  const auto daten = util::Json::parse(conn_.scalar("SELECT daten FROM rechnungen WHERE id = ?", {d}).as_text());
  EXPECT_EQ(daten["aus_angebot"], "AN-2026-0001");
  EXPECT_EQ(daten["empfaenger"]["name"], "Kundin Ö");
  EXPECT_EQ(daten["positionen"][0]["einzelpreis"], "100.00");
  // No day is passed here, so the year in the number is left open and only the prefix is compared.
  EXPECT_EQ(stellen(conn_, s_, d, dienste_).nummer.rfind("RE-", 0), 0u);
}

TEST_F(StellenTest, DunningLettersAtThreeLevelsWithFeesAndDeadline) {
  util::Json j = util::Json::parse(test::entwurf_json("Kunde", 1, "2026-02-15"));
  j["zahlungsziel_tage"] = 14;  // due 2026-03-01
  const auto id = entwurf("faellig", util::dumps(j));
  stellen(conn_, s_, id, dienste_, Datum{2026, 2, 15});
  OffenerPosten posten{Decimal::from_string("119"), Decimal(0), Decimal::from_string("5"), Decimal(0)};
  std::vector<std::int64_t> vermerkt;
  // Holds the item by reference, so setting its open amount to 0 further down is seen by the next
  // call.
  dienste_.posten = [&](db::Connection&, std::int64_t, const Datum&) { return std::optional(posten); };
  // Records which levels were reported, to show later that a repeated request does not report
  // again.
  dienste_.gemahnt = [&](db::Connection&, std::int64_t, const Datum&, std::int64_t stufe) { vermerkt.push_back(stufe); };
  const Datum heute{2026, 4, 10};

  struct Frist {
    std::int64_t karenz;
    std::string bis;
  };
  // The deadline follows the grace period but is at least seven days: from 10 April, 14 days lead
  // to 24 April, while 3 and 0 both lead to 17 April.
  for (const Frist& f : std::vector<Frist>{{14, "2026-04-24"}, {3, "2026-04-17"}, {0, "2026-04-17"}}) {
    s_.zahlungen.set_karenz_tage(f.karenz);
    EXPECT_EQ(mahnung_vorbereiten(conn_, s_, id, dienste_, heute).felder().faellig.iso(), f.bis) << f.karenz;
  }
  for (int stufe = 1; stufe <= 3; ++stufe) {
    // The level is not passed in but follows from the letters already issued. On the third letter
    // an additional announcement is given, which must appear as a paragraph of its own after the
    // trimmed text.
    const Ergebnis m = mahnen(conn_, s_, id, "mahnung-" + std::to_string(stufe), dienste_, " Bitte zahlen. ",
                              stufe == 3 ? "Danach beauftragen wir ein Inkasso." : "", heute);
    EXPECT_FALSE(m.document_id);
    EXPECT_EQ(m.nummer, "RE-2026-0001");  // the invoice's number
    const auto z = ablage::lies(conn_, m.rechnung_id);
    EXPECT_EQ(z.mahnstufe, stufe);
    // The letters carry the invoice's number, so the level and the row id are what keep their file
    // names apart.
    EXPECT_EQ(z.datei, "dokumente/Mahnungen/2026/RE-2026-0001_mahnung-" + std::to_string(stufe) + "_" +
                           std::to_string(m.rechnung_id) + ".pdf");
    const Rechnung brief = stand::auftauen(*z.stand);
    EXPECT_EQ(brief.felder().mahnkosten, Decimal::from_string("5.00"));
    // Interest that is not charged is left empty and not stored as 0.
    EXPECT_FALSE(brief.felder().zinsen);
    if (stufe == 3) {
      EXPECT_EQ(brief.felder().text, "Bitte zahlen.\n\nDanach beauftragen wir ein Inkasso.");
    }
    // The known client id returns the existing letter, even though the text is now empty, and does
    // not raise the level.
    EXPECT_EQ(mahnen(conn_, s_, id, "mahnung-" + std::to_string(stufe), dienste_, "", "", heute), m);
  }
  EXPECT_EQ(vermerkt, (std::vector<std::int64_t>{1, 2, 3}));
  // The sentence speaks of the second Mahnung after three letters because the first level is a
  // reminder.
  EXPECT_EQ(fehlertext([&] { mahnen(conn_, s_, id, "mahnung-4", dienste_, "", "", heute); }),
            "Zu dieser Rechnung gibt es bereits die 2. Mahnung; eine weitere stellt fendrel nicht.");
  posten.offen = Decimal(0);
  EXPECT_EQ(fehlertext([&] { mahnung_vorbereiten(conn_, s_, id, dienste_, heute); }),
            "Die Rechnung ist bezahlt; es gibt nichts zu mahnen.");
  // Without a source for open items there is nothing to dun, which has a message of its own,
  // different from that for a paid invoice.
  dienste_.posten = {};
  EXPECT_EQ(fehlertext([&] { mahnung_vorbereiten(conn_, s_, id, dienste_, heute); }),
            "Zu dieser Rechnung gibt es keinen offenen Posten.");
  EXPECT_EQ(zahl("SELECT count(*) FROM documents"), 1);  // dunning letters are no outgoing documents
}

TEST(StellenHilfen, SafeNamesAndExtractionFigures) {
  EXPECT_EQ(sicherer_name("RE/2026/7"), "RE_2026_7");
  // A run of unsuitable characters becomes a single underscore, while dots and hyphens stay.
  EXPECT_EQ(sicherer_name("A  B//C.d-e"), "A_B_C.d-e");
  // Overlong names are cut to 180 characters.
  EXPECT_EQ(sicherer_name(std::string(300, 'x')).size(), 180u);

  Felder f;
  f.nummer = "RE-1";
  f.datum = f.leistungsdatum = f.faellig = Datum{2026, 3, 1};
  // Only a tax number is given and no VAT id, so the extraction has to fall back on it.
  f.aussteller = {.name = "Fennwerk GmbH", .strasse = "Am Kanal 3", .plz = "04109", .ort = "Leipzig",
                  .steuernummer = "232/118/04321"};
  f.empfaenger = {.name = "Kunde", .strasse = "Weg 1", .plz = "20457", .ort = "Hamburg"};
  f.positionen = {{.bezeichnung = "Dienst", .menge = 1, .einzelpreis = Decimal::from_string("100.00"), .satz = 7}};
  const Rechnung r(f);
  auto e = extraktion(r);
  EXPECT_EQ(e.vat_rate, "7");
  EXPECT_EQ(e.gross_amount->to_string(), "107.00");
  EXPECT_EQ(e.tax_number, "232/118/04321");
  // The extraction of a cancellation turns all three amounts negative.
  const auto st = extraktion(storno(r, "ST-1", Datum{2026, 3, 5}));
  EXPECT_EQ(st.net_amount->to_string(), "-100.00");
  EXPECT_EQ(st.vat_amount->to_string(), "-7.00");
  EXPECT_EQ(st.gross_amount->to_string(), "-107.00");
  // With 7 % and 19 % on one invoice no single rate describes it, so the field stays empty.
  f.positionen.push_back({.bezeichnung = "Buch", .menge = 1, .einzelpreis = 10, .satz = 19});
  EXPECT_FALSE(extraktion(Rechnung(f)).vat_rate);
}

}  // namespace
}  // namespace fendrel::rechnungen::ausstellen
