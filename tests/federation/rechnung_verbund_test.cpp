// Contacts and issued invoices between two data folders: A's journal is
// received and applied on B. Each device has its own device store, so both
// issue from their own number series, as two devices would.
#include "fendrel/rechnungen/verbund.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "fendrel/core/journal.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/rechnungen/kontakte.hpp"
#include "fendrel/rechnungen/nummernkonflikte.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/verbund_pfade.hpp"
#include "fendrel/run/rechnungsseite.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "support/stellen_muster.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::rechnungen::verbund {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Name of the environment variable that hands the database path to the child process of the kill
// test. When it is unset, the child's test skips itself.
constexpr const char* KIND = "FENDREL_RECHNUNGSVERBUND_KIND";

// One device: its data folder, database and device store.
struct Geraet {
  // The database is migrated and named before the issuing right is set up, since that step writes
  // into its tables. The variable points to this device's own store, because two devices in one
  // process would otherwise share one and draw from the same series.
  Geraet(const fs::path& wurzel, const std::string& kennung)
      : speicher((wurzel / "geraet").string()),
        s(test::xrechnung_einstellungen(wurzel / "daten")),
        conn(db::connect(wurzel / "daten" / "fendrel.sqlite")) {
    migrationsdienste::migrate(conn);
    journal::setze_geraet(conn, kennung);
    test::Umgebungsvariable hier("FENDREL_GERAETESPEICHER", speicher);
    nummern::einrichten(conn);
  }
  std::int64_t stellen(const std::string& kennung, const std::string& kunde) {
    return stellen_entwurf(kennung, test::entwurf_json(kunde));
  }
  // Saves a draft and issues it under a fixed date, so the numbers can be foretold: the first
  // invoice of a device is RE-2026-0001. The result is the row id in this device's database and
  // means nothing on the other one.
  std::int64_t stellen_entwurf(const std::string& kennung, const std::string& entwurf) {
    test::Umgebungsvariable hier("FENDREL_GERAETESPEICHER", speicher);
    const auto id = ablage::entwurf_speichern(conn, kennung, entwurf, "rechnung", "", std::nullopt).first;
    ausstellen::stellen(conn, s, id, test::stellen_dienste(), Datum{2026, 10, 1});
    return id;
  }
  // Cancels the whole invoice and returns the row id of the cancellation document, not of the
  // invoice. The key is built from the id, for example "st-1", so cancellations of different
  // invoices get different keys.
  std::int64_t stornieren(std::int64_t id) {
    test::Umgebungsvariable hier("FENDREL_GERAETESPEICHER", speicher);
    const auto e = ausstellen::stornieren(conn, s, id, "st-" + std::to_string(id), test::stellen_dienste(), "Irrtum",
                                          Datum{2026, 10, 2});
    return e.rechnung_id;
  }
  // Gives the whole journal from the start, not just what is new. Offering it repeatedly is
  // intended: the receiver has to recognise entries it already knows.
  Json seite() {
    Json out = Json::array();
    for (const auto& e : journal::seite(conn, 0, 100000)) out.push_back(e.to_json());
    return out;
  }
  std::int64_t zahl(const std::string& sql, const std::vector<db::Wert>& p = {}) { return conn.scalar(sql, p).as_int(); }
  // Joins name and content hash of the files in the device store. Equal strings before and after
  // show that receiving an invoice left the device's own number series alone.
  std::string speicherstand() {
    std::string t;
    for (const auto& e : fs::directory_iterator(speicher))
      if (e.is_regular_file()) t += e.path().filename().string() + util::sha256_file_hex(e.path());
    return t;
  }

  // The three members are initialised in this order, whatever the constructor's list says: store
  // path, settings, then the connection into the data folder.
  std::string speicher;
  config::Settings s;
  db::Connection conn;
};

// Device A issues and B receives. Documents and journal entries travel by separate calls, so a
// test decides which arrives first, as the two transports may in practice.
class RechnungVerbund : public ::testing::Test {
 public:
  RechnungVerbund() : a(tmp / "a", "a0000000000000000000000000000000"), b(tmp / "b", "b0000000000000000000000000000000") {}

  // The document transport: A's outgoing documents as received files on B.
  void belege_bringen() {
    // Only documents with source 'rechnung' are carried, those made by issuing. A hash B already
    // has is skipped, so the call can be repeated after each new invoice.
    for (const auto& z : a.conn.query("SELECT sha256, stored_path, file_name FROM documents WHERE source = 'rechnung'")) {
      const std::string sha = z[0].as_text();
      if (!b.conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {sha}).is_null()) continue;
      const std::string ziel = "dokumente/empfangen/" + z[2].as_text();
      fs::create_directories((b.s.data_dir / ziel).parent_path());
      fs::copy_file(a.s.data_dir / z[1].as_text(), b.s.data_dir / ziel, fs::copy_options::overwrite_existing);
      // B registers the file as an ordinary received document without any extraction. What later
      // stands in its extraction therefore comes from the register or from a reading the test puts
      // there.
      db::register_document(b.conn, sha, z[2].as_text(), ziel, "/empfangen/" + z[2].as_text(), 100,
                            "2026-10-01T00:00:00");
      b.conn.commit();
    }
  }
  Json anwenden() {
    verbund_angleich::nimm_auf(b.conn, a.seite());
    // Contacts and invoices are applied by the receivers passed in here. Without them their
    // entries would have nobody to take them.
    return verbund_angleich::wende_an(b.conn, b.s, std::nullopt, verdrahtung::verbundempfaenger());
  }
  // Counts entries of one kind that B holds but has not applied. Waiting is the normal answer to a
  // conflict or a missing piece, not an error.
  std::int64_t wartend(const std::string& art) {
    return b.zahl("SELECT count(*) FROM verbund_journal WHERE angewendet = 0 AND tabelle = ?", {art});
  }

  // Declared before the devices because their constructors create folders and databases inside it,
  // and because it must be removed after their connections have closed.
  test::TempDir tmp;
  Geraet a, b;
};

TEST_F(RechnungVerbund, ContactsTravelAsVersionedStatesAndNeverOverwriteAnIndependentChange) {
  const auto k = kontakte::anlegen(a.conn, {{"name", "Kontorhaus Brandt"}, {"ort", "Hamburg"}});
  anwenden();
  auto auf_b = kontakte::finden(b.conn, "Kontorhaus Brandt");
  ASSERT_TRUE(auf_b);
  EXPECT_EQ(auf_b->ort, "Hamburg");
  // The global_id has to match exactly, since later changes and deletions find the contact by it
  // and not by its name.
  EXPECT_EQ(b.conn.scalar("SELECT global_id FROM kontakte WHERE id = ?", {auf_b->id}),
            a.conn.scalar("SELECT global_id FROM kontakte WHERE id = ?", {k.id}));
  // A change on A whose base is B's state arrives; receiving journals nothing of its own.
  kontakte::aendern(a.conn, k.id, {{"name", "Kontorhaus Brandt"}, {"ort", "Bremen"}});
  anwenden();
  EXPECT_EQ(kontakte::finden(b.conn, "Kontorhaus Brandt")->ort, "Bremen");
  EXPECT_EQ(b.zahl("SELECT count(*) FROM verbund_journal WHERE tabelle = 'kontakt' AND geraet = "
                   "'b0000000000000000000000000000000'"),
            0);

  // Changed on both: each keeps its own, A's entry waits on B.
  kontakte::aendern(b.conn, auf_b->id, {{"name", "Kontorhaus Brandt"}, {"ort", "Kiel"}});
  kontakte::aendern(a.conn, k.id, {{"name", "Kontorhaus Brandt"}, {"ort", "Lübeck"}});
  // Both changes start from the Bremen state. A's entry names that as its basis while B already
  // stands at Kiel, so it does not continue B's state.
  anwenden();
  EXPECT_EQ(kontakte::finden(b.conn, "Kontorhaus Brandt")->ort, "Kiel");
  EXPECT_EQ(wartend("kontakt"), 1);

  // A new contact whose name exists here under another id waits; a deletion
  // leaves a tombstone and the contact never comes back.
  kontakte::anlegen(b.conn, {{"name", "Werft Nord"}});
  // Differs from B's contact only in capitals, so the clash must be found without regard to case.
  kontakte::anlegen(a.conn, {{"name", "WERFT NORD"}});
  const auto weg = kontakte::anlegen(a.conn, {{"name", "Lotsenhaus"}});
  anwenden();
  ASSERT_TRUE(kontakte::finden(b.conn, "Lotsenhaus"));
  kontakte::loeschen(a.conn, weg.id);
  anwenden();
  EXPECT_FALSE(kontakte::finden(b.conn, "Lotsenhaus"));
  // One entry is A's change to Lübeck, the other its WERFT NORD. The deletion of Lotsenhaus has
  // been applied and is not among them.
  EXPECT_EQ(wartend("kontakt"), 2);  // the independent change and the clashing name
  EXPECT_EQ(b.zahl("SELECT count(*) FROM finanzverbund_tombstones WHERE art = 'kontakt'"), 1);
}

TEST_F(RechnungVerbund, ReceivedContactsAreCheckedLikeLocalWrites) {
  struct Fall {
    const char* was;
    Json daten;
    bool schluessel_passt;
  };
  // Starts from values that kontakte::werte has already normalised and overlays the change, so the
  // changed field is the only thing that can be wrong.
  auto daten = [](Json aenderung) {
    Json d = kontakte::werte({{"name", "Muster"}});
    d.update(aenderung);
    return d;
  };
  const std::vector<Fall> faelle = {
      {"no name", daten({{"name", ""}}), true},
      {"unknown country", daten({{"land", "ZZZ"}}), true},
      {"not normalised", daten({{"ort", "  Kiel "}}), true},
      {"key of another contact", daten(Json::object()), false},
  };
  for (const auto& f : faelle) {
    const std::string gid = "c" + std::string(31, '1');
    // In the last case the data are valid but global_id ends in other digits than the key.
    // Accepting it would let an entry for one contact write to another.
    const Json wert = {{"global_id", f.schluessel_passt ? gid : "c" + std::string(31, '2')},
                       {"basis", nullptr},
                       {"daten", f.daten},
                       {"geloescht", false}};
    EXPECT_FALSE(uebertrage(b.conn, b.s, "kontakt", gid, wert, "a")) << f.was;
    EXPECT_EQ(b.zahl("SELECT count(*) FROM kontakte"), 0) << f.was;
  }
}

TEST_F(RechnungVerbund, AnIssuedInvoiceArrivesIssuedWithItsNumberWithoutTakingOne) {
  // Stays a draft on purpose. It gives the later count of drafts on B a meaning, because A really
  // has one that must not travel.
  const auto entwurf =
      ablage::entwurf_speichern(a.conn, "nur-entwurf", test::entwurf_json("Entwurf GmbH"), "rechnung", "", std::nullopt);
  (void)entwurf;
  const auto id = a.stellen("k1", "Kontorhaus Brandt");
  const auto nummer = a.conn.scalar("SELECT nummer FROM rechnungen WHERE id = ?", {id}).as_text();
  const auto gid = a.conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {id}).as_text();
  const auto speicher_vorher = b.speicherstand();
  // Taken before anything arrives, so the check further down measures the difference and does not
  // depend on rows the setup may have made.
  const auto nummern_vorher = b.zahl("SELECT count(*) FROM nummern");

  // Before its document arrived the register waits, and nothing of it is here.
  anwenden();
  EXPECT_EQ(wartend("rechnung"), 1);
  EXPECT_EQ(b.zahl("SELECT count(*) FROM rechnungen"), 0);

  belege_bringen();
  // No new page is taken in: the entry already lies in B's journal and becomes applicable just
  // because its document is there now.
  verbund_angleich::wende_an(b.conn, b.s, std::nullopt, verdrahtung::verbundempfaenger());
  EXPECT_EQ(wartend("rechnung"), 0);
  auto z = b.conn.query_one("SELECT status, nummer, stand, document_id, entwurf_kennung FROM rechnungen WHERE global_id = ?",
                            {gid});
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[0].as_text(), "gestellt");
  EXPECT_EQ((*z)[1].as_text(), nummer);
  // The frozen state must be identical text, not merely equal in meaning, since the received row
  // is compared with it again whenever the group is offered.
  EXPECT_EQ((*z)[2], a.conn.scalar("SELECT stand FROM rechnungen WHERE id = ?", {id}));
  // A received row has no draft key of its own, so it gets one made from the global_id. The prefix
  // keeps it apart from the keys of local drafts.
  EXPECT_EQ((*z)[4].as_text(), "verbund:" + gid);
  EXPECT_EQ(b.conn.scalar("SELECT invoice_number FROM extractions WHERE document_id = ?", {(*z)[3]}).as_text(), nummer);
  // the number row and the issue protocol of A, and B's own series untouched
  EXPECT_EQ(b.zahl("SELECT count(*) FROM nummern") - nummern_vorher, 1);
  // The time of assignment is A's, copied with the row. A fresh time here would mean that B had
  // assigned the number itself.
  EXPECT_EQ(b.conn.scalar("SELECT vergeben FROM nummern WHERE nummer = ?", {nummer}),
            a.conn.scalar("SELECT vergeben FROM nummern WHERE nummer = ?", {nummer}));
  EXPECT_EQ(b.zahl("SELECT count(*) FROM nummern_protokoll WHERE nummer = ? AND art IN ('vergabe','gestellt')", {nummer}),
            2);
  EXPECT_EQ(b.speicherstand(), speicher_vorher);
  // no draft travelled, and the received row is as frozen as an own one
  EXPECT_EQ(b.zahl("SELECT count(*) FROM rechnungen WHERE status = 'entwurf'"), 0);
  // The refusal comes from the database, so it also holds for code that writes past the issuing
  // functions.
  EXPECT_THROW(b.conn.execute("UPDATE rechnungen SET stand = '{}' WHERE global_id = ?", {gid}), db::DbFehler);
  EXPECT_THROW(b.conn.execute("DELETE FROM rechnungen WHERE global_id = ?", {gid}), db::DbFehler);
  // Ends whatever transaction the two refused statements left behind, before B issues an invoice
  // of its own on the same connection.
  b.conn.rollback();

  // B's own series never hands out the received number again.
  const auto eigen = b.stellen("b1", "Werft Nord");
  // B's series would also begin with RE-2026-0001, as the conflict test shows. The received row
  // must make it move on to another number.
  EXPECT_NE(b.conn.scalar("SELECT nummer FROM rechnungen WHERE id = ?", {eigen}).as_text(), nummer);
}

TEST_F(RechnungVerbund, AFullCancellationReceivedWithItsOriginalCancelsItThere) {
  const auto id = a.stellen("k1", "Kontorhaus Brandt");
  belege_bringen();
  anwenden();
  const auto gid = a.conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {id}).as_text();
  ASSERT_EQ(b.conn.scalar("SELECT status FROM rechnungen WHERE global_id = ?", {gid}).as_text(), "gestellt");
  const auto storno = a.stornieren(id);
  // The cancellation is a document of its own and needs its file too. The original's file is
  // recognised by its hash and not copied again.
  belege_bringen();
  anwenden();
  EXPECT_EQ(wartend("rechnung"), 0);
  EXPECT_EQ(b.conn.scalar("SELECT status FROM rechnungen WHERE global_id = ?", {gid}).as_text(), "storniert");
  // storno_von holds a local row id, so A's value would be useless here. The join shows that B
  // resolved it to its own row of the same original.
  auto s = b.conn.query_one("SELECT r.status, o.global_id FROM rechnungen r JOIN rechnungen o ON o.id = r.storno_von "
                            "WHERE r.global_id = ?",
                            {a.conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {storno})});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0].as_text(), "gestellt");
  EXPECT_EQ((*s)[1].as_text(), gid);
}

TEST_F(RechnungVerbund, PartialCancellationsAndCreditNotesFollowTheirOriginal) {
  const auto id = a.stellen("k1", "Kontorhaus Brandt");
  const auto gid = a.conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {id}).as_text();
  {
    // The corrections are called directly and not through a method of Geraet, so A's device store
    // has to be set here.
    test::Umgebungsvariable hier("FENDREL_GERAETESPEICHER", a.speicher);
    ausstellen::korrigieren(a.conn, a.s, id, "gut", "gutschrift",
                            Json::array({{{"bezeichnung", "Nachlass"}, {"menge", "1"}, {"einzelpreis", "20"}}}),
                            test::stellen_dienste(), "Mangel", Datum{2026, 10, 3});
    // Credits half of the first position: index 0 with quantity 0.5. Together with the credit note
    // this gives the original two corrections.
    ausstellen::korrigieren(a.conn, a.s, id, "teil", "teil", Json::array({{{"index", 0}, {"menge", "0.5"}}}),
                            test::stellen_dienste(), "", Datum{2026, 10, 4});
  }
  belege_bringen();
  anwenden();
  EXPECT_EQ(wartend("rechnung"), 0);
  const auto hier = b.conn.scalar("SELECT id FROM rechnungen WHERE global_id = ?", {gid});
  ASSERT_FALSE(hier.is_null());
  EXPECT_EQ(b.conn.scalar("SELECT status FROM rechnungen WHERE id = ?", {hier}).as_text(), "gestellt");
  // Both corrections point to the original through bezug and leave storno_von empty. Only a full
  // cancellation fills it and turns the original to 'storniert'; here it stays 'gestellt'.
  EXPECT_EQ(b.zahl("SELECT count(*) FROM rechnungen WHERE art = 'storno' AND storno_von IS NULL AND bezug = ?", {hier}),
            2);
  EXPECT_EQ(ablage::gutgeschrieben(b.conn, hier.as_int()), ablage::gutgeschrieben(a.conn, id));
  // The same group offered again with one correction's amount changed waits.
  auto seite = a.seite();
  Json letzte;
  // Runs through to the end, so letzte is the newest register entry, the one that holds the
  // original together with both corrections.
  for (const auto& e : seite)
    if (e["tabelle"] == "rechnung") letzte = e;
  // Alters the grund of the corrections and leaves the original as it is. B already has these
  // members with other content, and an issued document must not be rewritten by a later entry.
  for (auto& o : letzte["wert"]["objekte"])
    if (o["global_id"] != gid) o["daten"]["grund"] = "anders";
  // The far time makes this a newer entry than those B has, so it is really examined and not
  // passed over as old.
  letzte["zeit"] = "2099-01-01T00:00:00.000";
  verbund_angleich::nimm_auf(b.conn, Json::array({letzte}));
  verbund_angleich::wende_an(b.conn, b.s, std::nullopt, verdrahtung::verbundempfaenger());
  EXPECT_EQ(wartend("rechnung"), 1);
}

TEST_F(RechnungVerbund, TheSameNumberForAnotherDocumentIsANumberConflictRecordedOnce) {
  a.stellen("k1", "Kontorhaus Brandt");
  const auto eigen = b.stellen("b1", "Werft Nord");  // its own series also gives RE-2026-0001
  belege_bringen();
  anwenden();
  // The entry is still unapplied and therefore tried again. The conflict must be recognised as the
  // known one, or each pull would add another record.
  anwenden();  // offered again: still waiting, recorded once
  EXPECT_EQ(wartend("rechnung"), 1);
  EXPECT_EQ(nummernkonflikte::anzahl(b.conn), 1);
  const auto liste = nummernkonflikte::liste(b.conn);
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["nummer"], "RE-2026-0001");
  EXPECT_EQ(liste[0]["eigen"]["rechnung_id"], eigen);
  EXPECT_EQ(liste[0]["fremd"]["herkunft"], "a0000000000000000000000000000000");
  EXPECT_EQ(liste[0]["fremd"]["empfaenger"], "Kontorhaus Brandt");
  EXPECT_FALSE(nummernkonflikte::hinweis(b.conn).empty());
  // both originals stay: B's own invoice unchanged, the foreign one not in the register
  EXPECT_EQ(b.zahl("SELECT count(*) FROM rechnungen"), 1);
  // The protocol is checked as well as the list, since a repeated entry there would not show in
  // the number of conflicts.
  EXPECT_EQ(b.zahl("SELECT count(*) FROM nummern_protokoll WHERE art = 'nummernkonflikt'"), 1);
}

// Whatever this device's own reading made of the partner's document before
// its register came (nothing yet, a copy of the own invoice with the same
// number, a failed reading) or after the conflict was recorded (failed, as
// a reading refused by the conflict's guard left it), the conflict keeps it
// as the issued original it is: read as its frozen state says, processed,
// no copy, and guarded.
TEST(RechnungVerbundKonflikt, TheForeignDocumentOfANumberConflictIsKeptAsADocumentOfItsOwn) {
  enum class Vorher { ungelesen, als_kopie, fehlgeschlagen, danach_fehlgeschlagen };
  for (const auto vorher :
       {Vorher::ungelesen, Vorher::als_kopie, Vorher::fehlgeschlagen, Vorher::danach_fehlgeschlagen}) {
    SCOPED_TRACE(static_cast<int>(vorher));
    test::TempDir tmp;
    Geraet a(tmp / "a", "a0000000000000000000000000000000"), b(tmp / "b", "b0000000000000000000000000000000");
    a.stellen("k1", "Kontorhaus Brandt");
    const auto eigen = b.stellen("b1", "Werft Nord");
    const auto eigener_beleg = b.conn.scalar("SELECT document_id FROM rechnungen WHERE id = ?", {eigen}).as_int();
    // Needs no condition on the invoice because A has issued exactly one in this pass.
    const auto sha = a.conn.scalar("SELECT d.sha256 FROM documents d JOIN rechnungen r ON r.document_id = d.id");
    {
      const auto z = a.conn.query_one("SELECT stored_path, file_name FROM documents WHERE sha256 = ?", {sha});
      const std::string ziel = "dokumente/empfangen/" + (*z)[1].as_text();
      fs::create_directories((b.s.data_dir / ziel).parent_path());
      fs::copy_file(a.s.data_dir / (*z)[0].as_text(), b.s.data_dir / ziel);
      db::register_document(b.conn, sha.as_text(), (*z)[1].as_text(), ziel, "/empfangen/" + (*z)[1].as_text(), 100,
                            "2026-10-01T00:00:00");
      b.conn.commit();
    }
    const auto fremd = b.conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {sha}).as_int();
    if (vorher == Vorher::als_kopie) {
      // the same supplier and number as the own invoice: the reading's duplicate check points at it
      b.conn.execute("UPDATE documents SET duplicate_of = ?, status = 'NEEDS_REVIEW' WHERE id = ?",
                     {eigener_beleg, fremd});
      // Committed at once so that applying the register meets the document as a finished reading
      // would have left it.
      b.conn.commit();
    } else if (vorher == Vorher::fehlgeschlagen) {
      db::mark_failed(b.conn, fremd, "Lesefehler");
    } else {
      verbund_angleich::nimm_auf(b.conn, a.seite());
      verbund_angleich::wende_an(b.conn, b.s, std::nullopt, verdrahtung::verbundempfaenger());
      ASSERT_EQ(nummernkonflikte::anzahl(b.conn), 1);
      db::mark_failed(b.conn, fremd, "DbFehler: Nummernkonflikt bleibt erhalten");
    }
    // The first pass has to bring the document into its final state, the second must find nothing
    // more to change and record no second conflict.
    for (int lauf = 0; lauf < 2; ++lauf) {
      verbund_angleich::nimm_auf(b.conn, a.seite());
      verbund_angleich::wende_an(b.conn, b.s, std::nullopt, verdrahtung::verbundempfaenger());
    }
    EXPECT_EQ(nummernkonflikte::anzahl(b.conn), 1);
    const auto liste = nummernkonflikte::liste(b.conn);
    ASSERT_EQ(liste.size(), 1u);
    // The conflict refers to the document by B's own id, which the invoice page needs to open it.
    EXPECT_EQ(liste[0]["fremd"]["dokument_id"], fremd);
    auto d = b.conn.query_one("SELECT status, duplicate_of, source, error FROM documents WHERE id = ?", {fremd});
    EXPECT_EQ((*d)[0].as_text(), "PROCESSED");
    EXPECT_TRUE((*d)[1].is_null());
    EXPECT_EQ((*d)[2].as_text(), "rechnung");
    EXPECT_TRUE((*d)[3].is_null());
    const auto ex = db::get_extraction(b.conn, fremd);
    ASSERT_TRUE(ex);
    // No reading was stored for this document in the test, so the number can only come from the
    // frozen state that arrived with the register.
    EXPECT_EQ(ex->invoice_number, std::optional<std::string>("RE-2026-0001"));
    EXPECT_TRUE(nummernkonflikte::beleg_festgehalten(b.conn, fremd));
    // The guard covers the foreign document alone. The own one is already held by its issued
    // invoice.
    EXPECT_FALSE(nummernkonflikte::beleg_festgehalten(b.conn, eigener_beleg));
    // the own invoice and its document are untouched
    EXPECT_EQ(b.conn.scalar("SELECT status FROM rechnungen WHERE id = ?", {eigen}).as_text(), "gestellt");
    EXPECT_EQ(b.zahl("SELECT count(*) FROM rechnungen"), 1);
  }
}

TEST_F(RechnungVerbund, AChangedOriginalOrAForgedNumberProofWaits) {
  const auto id = a.stellen("k1", "Kontorhaus Brandt");
  belege_bringen();
  const auto gid = a.conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {id}).as_text();
  // Takes the genuine object as A would send it. The cases below work on copies, so the unspoiled
  // one is still there for the final check.
  const auto echt = register_objekt(a.conn, id);
  ASSERT_TRUE(echt);
  struct Fall {
    const char* was;
    std::function<void(Json&)> aendern;
  };
  // Each function spoils one thing, so no case can be refused for another's reason. The second
  // changes the number beside the frozen state but not inside it, which only a comparison of the
  // two can reveal.
  const std::vector<Fall> faelle = {
      {"other document hash", [](Json& o) { o["beleg_sha256"] = std::string(64, 'a'); }},
      {"number differs from the frozen state", [](Json& o) { o["daten"]["nummer"] = "RE-2026-0099"; }},
      {"no number row", [](Json& o) { o["nummer"] = nullptr; }},
      {"protocol of another number", [](Json& o) { o["protokoll"][0]["nummer"] = "RE-2026-0099"; }},
      {"a draft", [](Json& o) { o["status"] = "entwurf"; }},
      {"an offer", [](Json& o) { o["daten"]["art"] = "angebot"; }},
      {"missing member", [](Json& o) { o["refs"]["storno_von"] = std::string(32, 'f'); }},
  };
  for (const auto& f : faelle) {
    Json o = *echt;
    f.aendern(o);
    const Json wert = {{"wurzel", gid}, {"objekte", Json::array({o})}, {"fehlt", Json::array()}};
    EXPECT_FALSE(uebertrage(b.conn, b.s, "rechnung", gid, wert, "a")) << f.was;
    EXPECT_EQ(b.zahl("SELECT count(*) FROM rechnungen"), 0) << f.was;
    // A refused group must not leave a number behind either. A row here would block that number
    // for B without any invoice belonging to it.
    EXPECT_EQ(b.zahl("SELECT count(*) FROM nummern"), 0) << f.was;
  }
  const Json echt_wert = {{"wurzel", gid}, {"objekte", Json::array({*echt})}, {"fehlt", Json::array()}};
  // The object itself is genuine, but fehlt names a member the sender could not supply. An
  // incomplete group is not applied in part.
  EXPECT_FALSE(uebertrage(b.conn, b.s, "rechnung", gid,
                          {{"wurzel", gid}, {"objekte", Json::array({*echt})}, {"fehlt", Json::array({gid})}}, "a"));
  ASSERT_TRUE(uebertrage(b.conn, b.s, "rechnung", gid, echt_wert, "a"));
  // repeated: taken again without a second row
  ASSERT_TRUE(uebertrage(b.conn, b.s, "rechnung", gid, echt_wert, "a"));
  EXPECT_EQ(b.zahl("SELECT count(*) FROM rechnungen"), 1);
  // Two rows, one for the assignment and one for the issue. The second transfer succeeded but
  // added none, so a repeat is recognised and not written again.
  EXPECT_EQ(b.zahl("SELECT count(*) FROM nummern_protokoll WHERE art IN ('vergabe','gestellt')"), 2);
}

TEST_F(RechnungVerbund, AnXRechnungAppliesOnceItsXmlOriginalLiesBesideItsDocument) {
  const auto id = a.stellen_entwurf("x1", test::xrechnung_json());
  const auto za = a.conn.query_one("SELECT xml_sha256, datei, document_id, global_id FROM rechnungen WHERE id = ?", {id});
  const std::string xml_sha = (*za)[0].as_text(), gid = (*za)[3].as_text();
  ASSERT_FALSE(xml_sha.empty());
  const std::string pdf_sha = a.conn.scalar("SELECT sha256 FROM documents WHERE id = ?", {(*za)[2]}).as_text();
  const std::string original = util::read_file(xml_neben(a.s.data_dir / (*za)[1].as_text()));
  // The issuing device serves exactly that file with the document, and only with it.
  EXPECT_EQ(xml_original(a.conn, a.s, pdf_sha), original);
  // An unknown document hash gives no file, so the call cannot be used to fetch an XML without
  // naming its document.
  EXPECT_FALSE(xml_original(a.conn, a.s, std::string(64, '0')));

  // The PDF alone is not the invoice: the register waits.
  belege_bringen();
  anwenden();
  ASSERT_EQ(wartend("rechnung"), 1);
  // Read from B's journal and not from A, because xml_bedarf works on the waiting entry as it was
  // received.
  const Json wert = util::loads(
      b.conn.scalar("SELECT wert_json FROM verbund_journal WHERE tabelle = 'rechnung' AND angewendet = 0").as_text());
  // Lists the XML files the entry calls for and B lacks, each with the hash of its document and
  // its own. The second hash lets xml_ablegen check bytes from another device.
  const auto bedarf = xml_bedarf(b.conn, b.s, wert);
  ASSERT_EQ(bedarf.size(), 1u);
  EXPECT_EQ(bedarf[0].beleg_sha256, pdf_sha);
  EXPECT_EQ(bedarf[0].xml_sha256, xml_sha);
  const fs::path neben =
      xml_neben(b.s.data_dir / b.conn.scalar("SELECT stored_path FROM documents WHERE sha256 = ?", {pdf_sha}).as_text());

  // Forged bytes are refused before anything is written.
  EXPECT_THROW(xml_ablegen(b.conn, b.s, bedarf[0], "<rechnung nummer=\"RE-2026-0099\"/>"), Registerkonflikt);
  EXPECT_FALSE(fs::exists(neben));
  // A changed file there is never replaced, and the register waits on it.
  util::write_atomic(neben, original + " ");
  // The path is taken, so nothing more is requested, even though the extra blank gives the file
  // another hash. That keeps B from fetching the same file at every pull.
  EXPECT_TRUE(xml_bedarf(b.conn, b.s, wert).empty());
  // False means that nothing was written. The bytes are the right ones this time; the existing
  // file alone prevents it.
  EXPECT_FALSE(xml_ablegen(b.conn, b.s, bedarf[0], original));
  verbund_angleich::wende_an(b.conn, b.s, std::nullopt, verdrahtung::verbundempfaenger());
  EXPECT_EQ(wartend("rechnung"), 1);
  EXPECT_EQ(util::read_file(neben), original + " ");

  // The original beside the document lets it apply, where downloads and checks look for it.
  fs::remove(neben);
  EXPECT_TRUE(xml_ablegen(b.conn, b.s, bedarf[0], original));
  // The same bytes a second time are no error, but they are not stored again, so the caller can
  // tell a new file from one already there.
  EXPECT_FALSE(xml_ablegen(b.conn, b.s, bedarf[0], original));
  verbund_angleich::wende_an(b.conn, b.s, std::nullopt, verdrahtung::verbundempfaenger());
  EXPECT_EQ(wartend("rechnung"), 0);
  const auto zb = b.conn.query_one("SELECT id, status, xml_sha256 FROM rechnungen WHERE global_id = ?", {gid});
  ASSERT_TRUE(zb);
  EXPECT_EQ((*zb)[1].as_text(), "gestellt");
  EXPECT_EQ((*zb)[2].as_text(), xml_sha);
  EXPECT_EQ(rechnungsseite::xml(b.conn, b.s, (*zb)[0].as_int()).first, original);
  EXPECT_EQ(xml_original(b.conn, b.s, pdf_sha), original);  // and B passes it on
}

TEST_F(RechnungVerbund, AReceivedInvoiceReadHereBeforeItsRegisterTakesTheFrozenReading) {
  const auto gelesen = a.stellen("k1", "Kontorhaus Brandt");
  const auto korrigiert = a.stellen("k2", "Werft Nord");
  belege_bringen();
  // A processing run here reads both received PDFs before their registers arrive.
  auto lesen = [&](std::int64_t rechnung) {
    const auto sha = a.conn.scalar("SELECT d.sha256 FROM documents d JOIN rechnungen r ON r.document_id = d.id WHERE "
                                   "r.id = ?",
                                   {rechnung});
    const auto dok = b.conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {sha}).as_int();
    // The reading is wrong on purpose: another type, "RE 2026 1" as number, 190.00 as gross amount
    // and a warning. If any of it survived the register, the comparisons below would show it.
    models::Extraction ex;
    ex.document_type = models::DocumentType::INCOMING_INVOICE;
    ex.confidence = 0.6;
    ex.invoice_number = "RE 2026 1";
    ex.supplier = "Fennwerk";
    ex.gross_amount = Decimal::from_string("190.00");
    ex.model_name = "lesemodell";
    models::ValidationReport w;
    w.status = "WARNING";
    db::save_extraction(b.conn, dok, ex, w);
    db::set_status(b.conn, dok, models::DocumentStatus::NEEDS_REVIEW, {"low_confidence"});
    b.conn.commit();
    return dok;
  };
  const auto dok = lesen(gelesen), dok_korrigiert = lesen(korrigiert);
  // A person's correction of the reading is a decision about the document.
  db::upsert_correction(b.conn, dok_korrigiert, "gross_amount", "119.00", "190.00");
  b.conn.commit();

  anwenden();
  EXPECT_EQ(wartend("rechnung"), 1);
  const auto gid = a.conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {gelesen});
  EXPECT_EQ(b.conn.scalar("SELECT status FROM rechnungen WHERE global_id = ?", {gid}).as_text(), "gestellt");
  // What B should hold is read from A's extraction and not written out, so the test does not
  // depend on the amounts of the sample invoice.
  const auto soll = db::get_extraction(
      a.conn, a.conn.scalar("SELECT document_id FROM rechnungen WHERE id = ?", {gelesen}).as_int());
  const auto ist = db::get_extraction(b.conn, dok);
  ASSERT_TRUE(soll && ist);
  EXPECT_EQ(ist->to_json()["document_type"], soll->to_json()["document_type"]);
  EXPECT_EQ(ist->invoice_number, soll->invoice_number);
  EXPECT_EQ(ist->document_date, soll->document_date);
  EXPECT_EQ(ist->net_amount, soll->net_amount);
  EXPECT_EQ(ist->gross_amount, soll->gross_amount);
  EXPECT_EQ(ist->validation_status, "OK");
  auto d = b.conn.query_one("SELECT source, status, review_reasons FROM documents WHERE id = ?", {dok});
  // Until now the document was an ordinary received one. Taking the register in makes it an issued
  // one, with its review reasons cleared.
  EXPECT_EQ((*d)[0].as_text(), "rechnung");
  EXPECT_EQ((*d)[1].as_text(), "PROCESSED");
  EXPECT_EQ((*d)[2].as_text(), "[]");
  // The corrected one keeps its correction and its register waits.
  const auto gid_korrigiert = a.conn.scalar("SELECT global_id FROM rechnungen WHERE id = ?", {korrigiert});
  EXPECT_TRUE(b.conn.scalar("SELECT id FROM rechnungen WHERE global_id = ?", {gid_korrigiert}).is_null());
  EXPECT_EQ(b.zahl("SELECT count(*) FROM corrections WHERE document_id = ?", {dok_korrigiert}), 1);
}

// The receiving process of the kill test: applies B's waiting entries.
TEST(RechnungVerbundKind, WendetAn) {
  // The parent has already put the entries into B's journal, so this process only applies them,
  // through a connection of its own that dies with it.
  const char* pfad = std::getenv(KIND);
  if (!pfad) GTEST_SKIP() << "only run as the child of the kill test";
  auto c = db::connect(pfad);
  config::Settings s;
  s.data_dir = fs::path(pfad).parent_path();
  verbund_angleich::wende_an(c, s, std::nullopt, verdrahtung::verbundempfaenger());
}

TEST_F(RechnungVerbund, AReceiverKilledWhileApplyingInvoicesLeavesEachAppliedOrWaiting) {
  constexpr int RECHNUNGEN = 40, LAEUFE = 20;
  for (int i = 0; i < RECHNUNGEN; ++i) a.stellen("k" + std::to_string(i), "Kunde " + std::to_string(i));
  belege_bringen();
  verbund_angleich::nimm_auf(b.conn, a.seite());
  ASSERT_EQ(wartend("rechnung"), RECHNUNGEN);
  const std::string pfad = (b.s.data_dir / "fendrel.sqlite").string();
  // Compares journal and register for each entry: applied must mean that the invoice is there,
  // issued and with exactly one number row, and waiting must mean that it is absent. Any other mix
  // would show that a kill tore a transaction apart.
  auto pruefen = [&] {
    for (const auto& z :
         b.conn.query("SELECT schluessel, angewendet FROM verbund_journal WHERE tabelle = 'rechnung'")) {
      const bool angewendet = z[1].as_int() == 1;
      const auto zeile = b.conn.query_one(
          "SELECT (SELECT count(*) FROM nummern n WHERE n.rechnung_id = r.id), r.status FROM rechnungen r WHERE "
          "r.global_id = ?",
          {z[0]});
      ASSERT_EQ(angewendet, zeile.has_value()) << z[0].as_text();
      if (zeile) {
        ASSERT_EQ((*zeile)[0].as_int(), 1);
        ASSERT_EQ((*zeile)[1].as_text(), "gestellt");
      }
    }
  };
  int mitten_drin = 0;
  for (int lauf = 0; lauf < LAEUFE && wartend("rechnung") > 0; ++lauf) {
    const auto vorher = RECHNUNGEN - wartend("rechnung");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv(KIND, pfad.c_str(), 1);
      // Starts this same test program anew with just the child's test. The exec replaces the
      // copied process, so the child does not go on using the parent's open database connection.
      execl("/proc/self/exe", "kind", "--gtest_filter=RechnungVerbundKind.WendetAn", static_cast<char*>(nullptr));
      // Reached only when the exec fails. Leaving with _exit skips destructors and exit handlers,
      // which would otherwise remove the parent's temporary folder.
      _exit(127);
    }
    // The kill comes after one or two more applied invoices, in turn. With 3 applied before an
    // even run the target is 4, before an odd one 5, so the child is hit at different points.
    const auto ziel = vorher + 1 + lauf % 2;
    int status = 0;
    bool fertig = false;
    while (!fertig) {
      // WNOHANG returns 0 while the child is still running, so the loop can watch its end and its
      // progress together.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        fertig = true;
        break;
      }
      // The parent sees only what the child has committed, so the count grows by finished invoices
      // and the kill falls into the work on a following one.
      if (RECHNUNGEN - wartend("rechnung") >= ziel) break;
      std::this_thread::yield();
    }
    if (!fertig) {
      kill(pid, SIGKILL);
      // Waits until the killed process is really gone. Only then are its locks released and is the
      // state that pruefen reads final.
      waitpid(pid, &status, 0);
      ++mitten_drin;
    }
    pruefen();
  }
  // If the child had finished by itself in every run, nothing would have been interrupted and the
  // checks above would prove nothing.
  EXPECT_GT(mitten_drin, 0);
  // Applies the rest in this process. What the kills left waiting must still be usable, and all 40
  // invoices must arrive in the end.
  verbund_angleich::wende_an(b.conn, b.s, std::nullopt, verdrahtung::verbundempfaenger());
  EXPECT_EQ(wartend("rechnung"), 0);
  pruefen();
  EXPECT_EQ(b.zahl("SELECT count(*) FROM rechnungen WHERE status = 'gestellt'"), RECHNUNGEN);
}

}  // namespace
}  // namespace fendrel::rechnungen::verbund
