/*
 * Exercises the revisions that devices exchange for documents and account lines, and the scope
 * under which their rows are written. The scope test goes through real SQLite files and checks the
 * outcome by reading the row back after each run. The chain tests work on JSON values alone: kette
 * builds records by hand for validation, while naechste_revision builds heads that are compared
 * with received records. The last test joins both sides, storing heads in finanzrelationen_stand,
 * taking in manifests and counting what still waits for a decision.
 */
#include "fendrel/federation/finanzrelationen.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fendrel/db/migrations.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::finanzrelationen {
namespace {

// The row is read again after each run of atomar, so the expected PAID shows both that the first
// run was committed and that the failed second one left nothing behind.
TEST(Vorgang, CommitsOnceMutesJournalAndRollsBackOnFailure) {
  test::TempDir dir;
  auto conn = db::connect(dir / "fendrel.sqlite");
  fendrel::migrationsdienste::migrate(conn);
  ASSERT_TRUE(bereit(conn));
  conn.execute(
      "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime) "
      "VALUES (1, 's', 'a', 'a', 'a', 1, 'x')");
  // Ends the transaction of the setup insert, so that the later in_transaction checks speak of the
  // scope alone.
  conn.commit();

  // The 1 is the id of the document inserted above.
  atomar(conn, {{1}, {}, {}}, [](db::Connection& c) {
    EXPECT_TRUE(journal::ist_stumm());
    c.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = 1");
    c.commit();  // commits nothing inside the scope
    EXPECT_TRUE(c.in_transaction());
    // EXPECT_THROW catches the conflict inside the callback, so the callback returns normally and
    // PAID is still committed. A refused rollback does not spoil the scope by itself.
    EXPECT_THROW(c.rollback(), Relationskonflikt);
  });
  EXPECT_FALSE(journal::ist_stumm());
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.scalar("SELECT workflow_status FROM documents WHERE id = 1").as_text(), "PAID");

  // The callback's own exception type must come through atomar unchanged, after DONE has been
  // undone.
  EXPECT_THROW(atomar(conn, {{1}, {}, {}},
                      [](db::Connection& c) {
                        c.execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = 1");
                        throw std::runtime_error("Abbruch");
                      }),
               std::runtime_error);
  EXPECT_EQ(conn.scalar("SELECT workflow_status FROM documents WHERE id = 1").as_text(), "PAID");

  // a swallowed database error still fails the scope
  EXPECT_THROW(atomar(conn, {{1}, {}, {}},
                      [](db::Connection& c) {
                        // The callback returns normally here, so the failure cannot reach atomar
                        // as an exception from it. The scope has to remember the failed statement
                        // and raise it at the end.
                        try {
                          c.execute("INSERT INTO nirgends VALUES (1)");
                        } catch (const db::DbFehler&) {
                        }
                      }),
               db::DbFehler);
  EXPECT_FALSE(conn.in_transaction());

  // a scope on another connection of the same thread is refused
  auto andere = db::connect(dir / "fendrel.sqlite");
  Vorgang v(conn);
  // The braces matter: with parentheses the statement would declare a new variable named andere
  // instead of opening a scope on that connection.
  EXPECT_THROW(Vorgang{andere}, Relationskonflikt);
  // Without atomar the scope is ended by hand. It is declared after both connections and therefore
  // destroyed before them.
  v.abschliessen();
}


// A chain of revision records as a device builds it: each on top of the one
// before, each with the whole earlier chain as its history.
util::Json kette(const std::vector<std::pair<util::Json, util::Json>>& schritte, const std::string& art = "beleg",
                 const std::string& key = std::string(64, 'a')) {
  // A null basis marks the first record, and the empty history goes with it. With no steps at all,
  // the record is returned as default constructed.
  util::Json geschichte = util::Json::array(), basis = nullptr, record;
  for (const auto& [entscheidung, wert] : schritte) {
    record = {{"art", art},       {"key", key},
              {"wert", wert},     {"basis", basis},
              {"entscheidung", entscheidung}, {"revision", revision(art, key, basis, entscheidung, wert)},
              {"geschichte", geschichte}};
    // History entries are stored flat, without their own history. Otherwise each record would
    // repeat the whole chain nested inside every entry. The entry is added only after the record
    // was built, so a record never lists itself: two steps give a head with one history entry,
    // whose revision is the head's basis.
    util::Json ohne = record;
    ohne.erase("geschichte");
    geschichte.push_back(ohne);
    basis = record["revision"];
  }
  return record;
}

// The neutral value: a first revision holding it passes without a decision, while the same value
// with status PAID needs one.
const util::Json OFFEN = {{"status", "OPEN"}, {"nutzung", "betrieblich"}, {"zahldatum", nullptr},
                          {"zahldatum_entscheidung", nullptr}, {"auslage", nullptr}, {"skonto", nullptr},
                          {"skonto_positionen", util::Json::array()}, {"buchungen", util::Json::array()},
                          {"forderungsbasis", {{"mahnkosten_cents", 0}, {"zinsen_cents", 0}, {"tilgung", "gesetzlich"},
                                               {"privatkunde", 0}}}};

TEST(Revisionskette, OnlyABoundedChainOfGlobalDecisionsPasses) {
  util::Json bezahlt = OFFEN;
  bezahlt["status"] = "PAID";
  const std::string id(32, '7');
  struct Fall {
    const char* name;
    util::Json record;
    const char* fehler;  // nullptr: passes
  };
  // Changes a valid chain of two records after its hashes were computed, so the stored revisions
  // or links no longer fit the content.
  auto verfaelscht = [&](auto aendern) {
    util::Json r = kette({{nullptr, OFFEN}, {id, bezahlt}});
    aendern(r);
    return r;
  };
  // kette hashes even a malformed decision correctly, so those cases can only fail on the decision
  // itself. The lengths 31 and 33 stand on either side of the accepted 32.
  std::vector<Fall> faelle = {
      {"neutral first revision, then a decision", kette({{nullptr, OFFEN}, {id, bezahlt}}), nullptr},
      {"first revision of a non-neutral value with a decision", kette({{id, bezahlt}}), nullptr},
      {"no decision after a basis", kette({{nullptr, OFFEN}, {nullptr, bezahlt}}),
       "Keine globale Finanzentscheidungskennung."},
      {"no decision on a non-neutral first value", kette({{nullptr, bezahlt}}),
       "Keine globale Finanzentscheidungskennung."},
      {"decision of 31 digits", kette({{std::string(31, '7'), bezahlt}}), "Keine globale Finanzentscheidungskennung."},
      {"decision of 33 digits", kette({{std::string(33, '7'), bezahlt}}), "Keine globale Finanzentscheidungskennung."},
      {"decision in capitals", kette({{std::string(32, 'A'), bezahlt}}), "Keine globale Finanzentscheidungskennung."},
      {"value changed after hashing", verfaelscht([](util::Json& r) { r["wert"]["status"] = "DONE"; }),
       "Ungültige Relationsrevision."},
      {"history member of another object", verfaelscht([](util::Json& r) { r["geschichte"][0]["key"] = "x"; }),
       "Ungültige Relationsrevision."},
      {"a link of the history left out", verfaelscht([](util::Json& r) { r["geschichte"] = util::Json::array(); }),
       "Ungültige Relationsrevision."},
  };
  util::Json lang = kette({{id, bezahlt}});
  // The <= pushes one entry more than MAX_GESCHICHTE. The entries are bare values and no records,
  // so the expected message also requires the length to be checked before the entries are.
  for (std::size_t i = 0; i <= MAX_GESCHICHTE; ++i) lang["geschichte"].push_back(OFFEN);
  faelle.push_back({"129 records of history", lang, "Keine begrenzte Revisionskette."});
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    if (!f.fehler) {
      EXPECT_NO_THROW(pruefe_kette(f.record));
      continue;
    }
    try {
      pruefe_kette(f.record);
      // ADD_FAILURE does not throw, so the loop goes on with the next case. Only Relationskonflikt
      // is caught; another exception type ends the test as a failure.
      ADD_FAILURE() << "passed";
    } catch (const Relationskonflikt& e) {
      EXPECT_STREQ(e.what(), f.fehler);
    }
  }
  // exactly 128 records of history still pass
  std::vector<std::pair<util::Json, util::Json>> schritte = {{nullptr, OFFEN}};
  // One neutral step plus 128 decisions make 129 records, and the last one carries the other 128
  // as history. All of them share one decision id, so an id may recur within a chain.
  for (int i = 0; i < 128; ++i) {
    util::Json w = bezahlt;
    w["zahldatum"] = std::to_string(i);
    schritte.emplace_back(id, w);
  }
  EXPECT_NO_THROW(pruefe_kette(kette(schritte)));
}

TEST(Revisionskette, TheSameStateHashesAlikeOnEveryDeviceAndKnownRevisionsIncludeDiscardedOnes) {
  // key order in memory and non-ASCII text do not change the revision
  const auto a = util::loads(R"({"b":"Grüße\u0001","a":[1,{"y":null,"x":true}]})");
  const auto b = util::loads(R"({"a":[1,{"x":true,"y":null}],"b":"Grüße\u0001"})");
  // The canonical text sorts keys at every depth, puts no spaces between tokens, keeps umlauts as
  // they are and escapes control characters. Changing any of this would change the revisions
  // computed from it.
  EXPECT_EQ(kanonisch(a), "{\"a\":[1,{\"x\":true,\"y\":null}],\"b\":\"Grüße\\u0001\"}");
  EXPECT_EQ(revision("beleg", "k", nullptr, nullptr, a), revision("beleg", "k", nullptr, nullptr, b));

  util::Json kopf = kette({{nullptr, OFFEN}, {std::string(32, '1'), OFFEN}});
  const std::string erste = kopf["geschichte"][0]["revision"];
  // The list is added after hashing. revision takes no such argument, so the entry keeps its
  // revision while bekannt can still find the discarded one.
  kopf["geschichte"][0]["verworfen"] = util::Json::array({std::string(64, 'd')});
  struct Fall {
    const char* name;
    util::Json kopf;
    std::string revision;
    bool bekannt;
  };
  const Fall faelle[] = {
      {"the head's own", kopf, kopf["revision"], true},
      {"one of its history", kopf, erste, true},
      {"discarded by a decision in the history", kopf, std::string(64, 'd'), true},
      {"any other", kopf, std::string(64, 'e'), false},
      {"without a head", nullptr, erste, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(bekannt(f.kopf, f.revision), f.bekannt);
  }
}


TEST(Revisionskette, ReceivedRecordsStandAgainstTheOwnHead) {
  const std::string key(64, 'a');
  // Two readings of one document that differ only in the reason for the category. Both still count
  // as neutral.
  util::Json gelesen_a = OFFEN, gelesen_b = OFFEN;
  gelesen_a["kategorie"] = {{"kategorie", "BELEG"}, {"kategorie_grund", "modell"}};
  gelesen_b["kategorie"] = {{"kategorie", "BELEG"}, {"kategorie_grund", "wiederhergestellt"}};
  // Takes the value by copy, so the readings stay unchanged for the later revisions.
  auto mit = [](util::Json w, const char* f, const util::Json& v) {
    w[f] = v;
    return w;
  };
  // A read the document, B received it and read its own first revision
  const auto start_a = naechste_revision("beleg", key, gelesen_a, nullptr, false);
  const auto start_b = naechste_revision("beleg", key, gelesen_b, nullptr, false);
  EXPECT_EQ(start_a["entscheidung"], nullptr);  // neutral first revisions carry no decision
  const auto a_bezahlt = naechste_revision("beleg", key, mit(gelesen_a, "status", "PAID"), start_a, false);
  // Built on start_a like a_bezahlt, which forks the chain: neither record appears in the other's
  // history.
  const auto b_erledigt = naechste_revision("beleg", key, mit(gelesen_a, "status", "DONE"), start_a, false);
  const auto a_weiter = naechste_revision("beleg", key, mit(gelesen_a, "status", "SUBMITTED"), a_bezahlt, false);
  // Rests on B's own first revision, so it shares no record with A's chain. It is still expected
  // as a conflict and not as foreign, because both chains begin with a neutral reading of the same
  // document.
  const auto b_auf_eigenem = naechste_revision("beleg", key, mit(gelesen_b, "status", "DONE"), start_b, false);
  const auto fremd = naechste_revision("beleg", key, mit(OFFEN, "status", "DONE"),
                                       naechste_revision("beleg", key, mit(OFFEN, "nutzung", "privat"), nullptr, false),
                                       false);
  struct Fall {
    const char* name;
    util::Json kopf, record;
    Lage lage;
  };
  // The comparison has a direction. With a_weiter as head, a_bezahlt lies in its history and
  // brings nothing new; with the two swapped, the received record continues the head.
  const Fall faelle[] = {
      {"no head here", nullptr, a_bezahlt, Lage::fehlt},
      {"the head itself", a_bezahlt, a_bezahlt, Lage::gleich},
      {"an older one of the head's chain", a_weiter, a_bezahlt, Lage::gleich},
      {"a successor of the head", a_bezahlt, a_weiter, Lage::nachfolger},
      {"two decisions on the same base", b_erledigt, a_bezahlt, Lage::konflikt},
      {"decisions on two readings of one document", b_auf_eigenem, a_bezahlt, Lage::konflikt},
      {"a chain that shares nothing", a_bezahlt, fremd, Lage::fremd},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_NO_THROW(pruefe_kette(f.record));
    EXPECT_EQ(lage(f.kopf, f.record), f.lage);
  }
  // start_b is a first revision and a_bezahlt goes back to start_a, the other reading of the
  // document, so the two roots count as the same.
  EXPECT_TRUE(gleiche_wurzel(start_b, a_bezahlt));
  EXPECT_FALSE(gleiche_wurzel(a_bezahlt, a_weiter));  // the head is no first revision
}

TEST(Revisionskette, AnAutomaticChangeIsTheSameRevisionOnEveryDevice) {
  const std::string key(64, 'a');
  util::Json gelesen = OFFEN;
  gelesen["kategorie"] = {{"kategorie", "BELEG"}, {"kategorie_grund", "modell"}};
  const auto start = naechste_revision("beleg", key, gelesen, nullptr, false);
  util::Json zugeordnet = OFFEN;
  zugeordnet["buchungen"] = util::Json::array({"DE02#" + std::string(32, 'c')});
  util::Json hier = zugeordnet, dort = zugeordnet;
  hier["kategorie"] = {{"kategorie", "BELEG"}, {"kategorie_grund", "modell"}};
  dort["kategorie"] = {{"kategorie", "BELEG"}, {"kategorie_grund", "wiederhergestellt"}};
  // The last argument marks the change as automatic. Its decision id must then follow from the
  // input, since two devices that cannot ask each other have to arrive at the same one.
  const auto a = naechste_revision("beleg", key, hier, start, true), b = naechste_revision("beleg", key, dort, start, true);
  EXPECT_EQ(a["entscheidung"], b["entscheidung"]);  // the reason of the category does not count
  // Repeating the call with equal input must give an equal revision, so nothing random or
  // dependent on time may enter an automatic one.
  const auto c = naechste_revision("beleg", key, hier, start, true);
  EXPECT_EQ(a["revision"], c["revision"]);
  // by hand, each decision is its own
  EXPECT_NE(naechste_revision("beleg", key, hier, start, false)["revision"],
            naechste_revision("beleg", key, hier, start, false)["revision"]);

  // a head with 128 records of history takes no further revision
  util::Json kopf = start;
  // start has no history and each round adds one entry, so the head ends exactly at the limit. The
  // changing zahldatum gives each round a value of its own.
  for (std::size_t i = 0; i < MAX_GESCHICHTE; ++i) {
    util::Json w = OFFEN;
    w["zahldatum"] = std::to_string(i);
    kopf = naechste_revision("beleg", key, w, kopf, false);
  }
  EXPECT_EQ(kopf["geschichte"].size(), MAX_GESCHICHTE);
  try {
    // The limit already applies when a revision is made, so a device cannot produce a chain that
    // pruefe_kette would reject elsewhere for its length.
    naechste_revision("beleg", key, OFFEN, kopf, false);
    ADD_FAILURE() << "129 records of history";
  } catch (const Relationskonflikt& e) {
    EXPECT_STREQ(e.what(), "Relationsgeschichte braucht eine geprüfte neue Basis.");
  }
}


TEST(Revisionskette, WaitingChangesCountDocumentsAndLinesButNotTheSameAutomaticMatch) {
  test::TempDir dir;
  auto conn = db::connect(dir / "fendrel.sqlite");
  fendrel::migrationsdienste::migrate(conn);
  conn.commit();
  // Writes a record directly as the stored head, without a scope or a check. OR REPLACE lets a
  // later call exchange the head of the same object.
  auto stand = [&](const util::Json& r) {
    conn.execute("INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES (?, ?, ?)",
                 {r["art"].get<std::string>(), r["key"].get<std::string>(), journal::json_text(r)});
  };
  const std::string d1(64, '1'), d3(64, '3'), l1 = "DE02#" + std::string(32, '1'), l2 = "DE02#" + std::string(32, '2');
  const util::Json leer_buchung = {{"beleg", nullptr}, {"zahlungen", util::Json::array()},
                                   {"erstattungen", util::Json::array()}};
  util::Json bezahlt = OFFEN, zahlt = leer_buchung;
  bezahlt["status"] = "PAID";
  zahlt["beleg"] = d1;
  const auto b1 = naechste_revision("beleg", d1, OFFEN, nullptr, false);
  const auto z1 = naechste_revision("buchung", l1, leer_buchung, nullptr, false);
  stand(b1);
  stand(z1);
  // the same automatic match on both devices, told apart only by the category's reason
  const auto b3 = naechste_revision("beleg", d3, OFFEN, nullptr, false);
  util::Json hier = OFFEN, dort = OFFEN;
  hier["kategorie"] = {{"kategorie", "BELEG"}, {"kategorie_grund", "modell"}};
  dort["kategorie"] = {{"kategorie", "BELEG"}, {"kategorie_grund", "wiederhergestellt"}};
  hier["buchungen"] = dort["buchungen"] = util::Json::array({l2});
  // Both records rest on b3 and carry the same decision, but their values differ in the category's
  // reason and so do their revisions.
  const auto eigen3 = naechste_revision("beleg", d3, hier, b3, true), fremd3 = naechste_revision("beleg", d3, dort, b3, true);
  stand(eigen3);
  conn.commit();

  auto manifest = [](std::vector<util::Json> r) { return util::Json{{"format", 1}, {"objekte", r}}; };
  util::Json zahlt2 = leer_buchung;
  zahlt2["beleg"] = std::string(64, '9');
  // The expected total is 2: one for the document with its line, one for the line in the second
  // manifest, whose account adds nothing, and none for the last two. There, b1 is already the
  // stored head and the empty line is a first revision without a decision.
  const util::Json manifeste[] = {
      // a document and the line that pays it: one change
      manifest({naechste_revision("beleg", d1, bezahlt, b1, false), naechste_revision("buchung", l1, zahlt, z1, false)}),
      // a line paying a document of another manifest, and an account: the line counts
      manifest({naechste_revision("buchung", l2, zahlt2, nullptr, false),
                naechste_revision("konto", "DE02", {{"person", std::string(32, 'p')}}, nullptr, false)}),
      // the same automatic decision, and revisions known or without decision
      manifest({fremd3}),
      manifest({b1, naechste_revision("buchung", std::string("DE02#") + std::string(32, '5'), leer_buchung, nullptr, false)}),
  };
  util::Json seite = util::Json::array();
  int n = 0;
  // Braced lists are evaluated from left to right, so 'a' + n is read before ++n: the first entry
  // gets a key of a's and counter 1, the second b's and 2. Each manifest thus has a key of its own
  // and does not replace another.
  for (const auto& m : manifeste)
    seite.push_back({{"tabelle", "finanzrelation"}, {"schluessel", std::string(32, 'a' + n)}, {"feld", "zustand"},
                     {"wert", m}, {"zeit", "2024-05-01T10:00:00.000"}, {"zaehler", ++n}, {"geraet", "geraet-c"}});
  verbund_angleich::nimm_auf(conn, seite);
  EXPECT_EQ(wartende_aenderungen(conn), 2);

  // both devices keep the same side of the same automatic decision
  const auto hier_sicht = dieselbe_automatik(conn, util::Json::array({fremd3}));
  ASSERT_TRUE(hier_sicht.has_value());
  // Exchanges the stored head, so the same database now plays the other device, which holds fremd3
  // and receives eigen3.
  stand(fremd3);
  const auto dort_sicht = dieselbe_automatik(conn, util::Json::array({eigen3}));
  ASSERT_TRUE(dort_sicht.has_value());
  EXPECT_NE(*hier_sicht, *dort_sicht);
  // The answer is true when the received revision sorts before the own one. If fremd3 is the
  // smaller, the first device gets true and takes it, while the second gets false and keeps it, so
  // both end with fremd3. Comparing the strings needs no exchange between the devices.
  EXPECT_EQ(*hier_sicht, fremd3["revision"].get<std::string>() < eigen3["revision"].get<std::string>());
  // a decision by hand on the same base is no automatic one
  EXPECT_FALSE(dieselbe_automatik(conn, util::Json::array({naechste_revision("beleg", d3, hier, b3, false)})));
}

}  // namespace
}  // namespace fendrel::finanzrelationen
