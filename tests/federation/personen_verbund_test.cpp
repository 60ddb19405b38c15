// Persons between two data folders: what one device decides about persons,
// the default person and assignments arrives on the other as whole states,
// applied only when they continue the state held there.
#include "fendrel/federation/personen_verbund.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/journal.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::personen_verbund {
namespace {

using util::Json;
namespace pe = fendrel::personen;

// Holds two databases that stand for two devices. Tests change one, carry its journal over with
// sync and look at the other. Rows are matched by sha256 or global_id, since the numeric ids
// belong to each database alone.
class Personenabgleich : public ::testing::Test {
 protected:
  // Stands before the connections because members are built in this order and destroyed in
  // reverse: the folder must exist when the databases are opened and go away after they are
  // closed.
  test::TempDir dir;
  db::Connection a = db::connect(dir / "a.sqlite");
  db::Connection b = db::connect(dir / "b.sqlite");
  config::Settings s;

  void SetUp() override {
    for (auto* c : {&a, &b}) {
      migrationsdienste::migrate(*c);
      c->commit();
    }
    // The two names must differ, because sync picks out the sender's own entries by comparing the
    // device in the entry with the device of the journal.
    journal::setze_geraet(a, "geraet-a");
    journal::setze_geraet(b, "geraet-b");
  }
  // The extractions row is needed as well as the document: the assigned person is stored in
  // extractions.person_id, and person_von starts its join there.
  static std::int64_t beleg(db::Connection& c, const std::string& sha) {
    auto id = db::register_document(c, sha, sha + ".pdf", "dokumente/" + sha, "/q/" + sha, 1, "2024-01-01T00:00:00");
    c.execute("INSERT INTO extractions (document_id, document_type, confidence) VALUES (?, 'RECEIPT', 0.9)", {id});
    c.commit();
    return id;
  }
  // Every journal entry of `von` not yet sent, handed to `nach` and applied.
  Json sync(db::Connection& von, db::Connection& nach) {
    Json seite = Json::array();
    // Entries that `von` received from elsewhere are left out, so a sync in the other direction
    // would not hand a device its own decisions back.
    for (const auto& e : journal::seite(von, 0, 100000))
      if (e.geraet == journal::geraet(von)) seite.push_back(e.to_json());
    // Taking in and applying are two steps. An entry that cannot be applied yet stays in the
    // journal of `nach` with angewendet = 0, and a later wende_an tries it again.
    verbund_angleich::nimm_auf(nach, seite);
    return verbund_angleich::wende_an(nach, s, std::nullopt, {});
  }
  static std::string gid(db::Connection& c, const std::string& name) {
    return c.scalar("SELECT global_id FROM personen WHERE name = ?", {name}).as_text();
  }
  // The LEFT JOIN keeps the row of a document without a person, so a missing assignment comes back
  // as nullopt instead of dropping the document from the result.
  static std::optional<std::string> person_von(db::Connection& c, const std::string& sha) {
    return c.scalar("SELECT p.name FROM extractions e JOIN documents d ON d.id = e.document_id LEFT JOIN personen p "
                    "ON p.id = e.person_id WHERE d.sha256 = ?",
                    {sha})
        .opt_text();
  }
  static std::optional<std::string> vorgabe(db::Connection& c) {
    return c.scalar("SELECT name FROM personen WHERE vorgabe = 1").opt_text();
  }
  static std::int64_t wartend(db::Connection& c) {
    return c.scalar("SELECT count(*) FROM verbund_journal WHERE angewendet = 0").as_int();
  }
};

TEST_F(Personenabgleich, PersonsDefaultAndAssignmentsArriveWholeAndOnce) {
  beleg(a, "sha-1");
  beleg(b, "sha-1");
  auto lena = pe::anlegen(a, "Lena Beispiel", {"L. Beispiel"}, true, "Tochter");
  // Takes the numeric document id of A. What arrives on B is found by the shared hash 'sha-1', for
  // which beleg made a document on both sides.
  pe::setzen(a, a.scalar("SELECT id FROM documents WHERE sha256 = 'sha-1'").as_int(), lena.id, pe::VON_HAND);

  auto bilanz = sync(a, b);
  EXPECT_EQ(wartend(b), 0) << bilanz.dump();
  EXPECT_EQ(gid(b, "Lena Beispiel"), gid(a, "Lena Beispiel"));
  EXPECT_EQ(b.scalar("SELECT varianten || '|' || notiz FROM personen").as_text(), "L. Beispiel|Tochter");
  EXPECT_EQ(vorgabe(b), "Lena Beispiel");
  EXPECT_EQ(person_von(b, "sha-1"), "Lena Beispiel");
  // the received decision is not sent back as B's own
  EXPECT_EQ(b.scalar("SELECT count(*) FROM verbund_journal WHERE geraet = 'geraet-b'").as_int(), 0);

  // the same page again changes nothing
  b.execute("UPDATE verbund_journal SET angewendet = 0");
  b.commit();
  // All entries on B were set back to unapplied, so this run goes through them again. The tally
  // must show nothing added and nothing may be left waiting.
  bilanz = sync(a, b);
  EXPECT_EQ(bilanz["ergänzt"], 0) << bilanz.dump();
  EXPECT_EQ(wartend(b), 0);

  // a change on A is a successor on B; a deletion clears the assignment there
  pe::aendern(a, lena.id, std::string("Lena B. Beispiel"));
  // The renamed state names the state B already holds as its basis, so it continues it and is
  // applied. The assignment refers to the person and not to the name, so it follows without an
  // entry of its own.
  sync(a, b);
  EXPECT_EQ(person_von(b, "sha-1"), "Lena B. Beispiel");
  pe::loeschen(a, lena.id);
  sync(a, b);
  EXPECT_EQ(wartend(b), 0);
  EXPECT_EQ(b.scalar("SELECT count(*) FROM personen").as_int(), 0);
  EXPECT_EQ(person_von(b, "sha-1"), std::nullopt);
  EXPECT_EQ(vorgabe(b), std::nullopt);
}

TEST_F(Personenabgleich, WhatDoesNotContinueTheLocalStateWaits) {
  auto lena = pe::anlegen(a, "Lena Beispiel");
  sync(a, b);
  // Translates the shared global_id into B's own row id, because pe::aendern works on local ids.
  const auto id_b = *lokal(b, gid(a, "Lena Beispiel"));

  // both change the same person on the same base: B keeps its own, A's waits
  pe::aendern(b, id_b, std::string("Lena (B)"));
  pe::aendern(a, lena.id, std::string("Lena (A)"));
  // A's new state builds on the common one, but B has moved on from there by its own change.
  // Applying it would silently drop "Lena (B)".
  sync(a, b);
  EXPECT_EQ(b.scalar("SELECT name FROM personen").as_text(), "Lena (B)");
  EXPECT_EQ(wartend(b), 1);
  sync(a, b);  // and keeps waiting
  EXPECT_EQ(wartend(b), 1);

  // a person whose name another local person has waits
  pe::anlegen(a, "Otto");
  pe::anlegen(b, "Otto");
  sync(a, b);
  // Two entries wait now: A's rename from above and A's Otto, who has another global_id than B's
  // Otto. Merging them by name would join two persons who may be different.
  EXPECT_EQ(wartend(b), 2);
  EXPECT_EQ(b.scalar("SELECT count(*) FROM personen WHERE name = 'Otto'").as_int(), 1);
}

TEST_F(Personenabgleich, AnAssignmentWaitsForItsPersonAndDeletionsStayFinal) {
  const auto lena_gid = std::string(32, 'a');
  // Builds a version of 32 equal characters, so the steps of a history can be told apart by one
  // character: '2' is the person's first state, '3' its deletion, '5' a later attempt.
  const auto ver = [](char c) { return std::string(32, c); };
  auto daten = [&](bool geloescht, const std::string& name = "Lena") {
    return Json{{"global_id", lena_gid}, {"name", name},       {"varianten", ""},
                {"notiz", ""},           {"angelegt", "2024-01-01T00:00:00"}, {"geloescht", geloescht}};
  };
  // basis is the version this state continues, null for a first one. The receiver compares it with
  // the version it holds to decide between applying and waiting.
  auto zustand = [](const std::string& version, const Json& basis, const Json& d) {
    return Json{{"format", 1}, {"version", version}, {"basis", basis}, {"daten", d}};
  };
  // Imitates the journal row of a third device. The time is the same in all of them, so the
  // counter n keeps the entries apart and in order.
  auto eintrag = [](const std::string& tabelle, const std::string& schluessel, const Json& wert, int n) {
    return Json{{"tabelle", tabelle},           {"schluessel", schluessel}, {"feld", "zustand"}, {"wert", wert},
                {"zeit", "2024-05-01T10:00:00.000"}, {"zaehler", n},          {"geraet", "geraet-c"}};
  };
  beleg(b, "sha-1");
  auto anwenden = [&](const Json& e) {
    verbund_angleich::nimm_auf(b, Json::array({e}));
    return verbund_angleich::wende_an(b, s, std::nullopt, {});
  };

  // the assignment first: it waits until the person has arrived
  anwenden(eintrag("person_beleg", "sha-1",
                   zustand(ver('1'), nullptr, {{"person", daten(false)}, {"quelle", "hand"}}), 1));
  EXPECT_EQ(wartend(b), 1);
  // One run applies both: the person arrives, and the assignment that waited for it becomes
  // applicable without being sent again.
  anwenden(eintrag("person", lena_gid, zustand(ver('2'), nullptr, daten(false)), 2));
  EXPECT_EQ(wartend(b), 0);
  EXPECT_EQ(person_von(b, "sha-1"), "Lena");

  // a default naming a person deleted here leaves the household without one
  anwenden(eintrag("person", lena_gid, zustand(ver('3'), ver('2'), daten(true)), 3));
  EXPECT_EQ(b.scalar("SELECT count(*) FROM personen").as_int(), 0);
  // The default is taken as applied even though its person is gone. Left waiting, it could never
  // be settled, since a deleted person does not return.
  anwenden(eintrag("person_vorgabe", "vorgabe", zustand(ver('4'), nullptr, {{"person", daten(false)}}), 4));
  EXPECT_EQ(wartend(b), 0);
  EXPECT_EQ(vorgabe(b), std::nullopt);
  // later states of a deleted person change nothing
  anwenden(eintrag("person", lena_gid, zustand(ver('5'), ver('3'), daten(false, "Lena neu")), 5));
  // The late state correctly continues version '3', so it is the deletion and not a wrong basis
  // that keeps "Lena neu" out.
  EXPECT_EQ(wartend(b), 0);
  EXPECT_EQ(b.scalar("SELECT count(*) FROM personen").as_int(), 0);

  // a deletion of a person never seen here is kept as its state
  const auto fremd = std::string(32, 'b');
  Json weg = daten(true);
  weg["global_id"] = fremd;
  // Version '9' is unknown here, yet the deletion does not wait for it. Keeping it as state stops
  // an earlier state that arrives later from creating the person.
  anwenden(eintrag("person", fremd, zustand(ver('6'), ver('9'), weg), 6));
  EXPECT_EQ(wartend(b), 0);
  EXPECT_TRUE(geloescht(b, fremd));
}

TEST_F(Personenabgleich, MalformedStatesWaitAndChangeNothing) {
  const auto g = std::string(32, 'c');
  const Json gut = {{"global_id", g}, {"name", "Lena"},   {"varianten", "L."},
                    {"notiz", ""},    {"angelegt", "2024"}, {"geloescht", false}};
  // Copies the good data and replaces one field, so a refusal can be traced to that field.
  auto mit = [&](const char* feld, const Json& wert) {
    Json d = gut;
    d[feld] = wert;
    return d;
  };
  struct Fall {
    const char* name;
    std::string art, schluessel;
    Json wert;
  };
  const auto v = std::string(32, 'd');
  const Fall faelle[] = {
      {"format 2", "person", g, {{"format", 2}, {"version", v}, {"basis", nullptr}, {"daten", gut}}},
      {"version in capitals", "person", g,
       {{"format", 1}, {"version", std::string(32, 'D')}, {"basis", nullptr}, {"daten", gut}}},
      {"data not an object", "person", g, {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", "x"}}},
      {"deletion flag a number", "person", g,
       {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", mit("geloescht", 0)}}},
      {"doubled blank in the name", "person", g,
       {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", mit("name", "Lena  B")}}},
      {"variants not normalised", "person", g,
       {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", mit("varianten", "a\n\nb")}}},
      {"another person's key", "person", std::string(32, 'e'),
       {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", gut}}},
      {"default under another key", "person_vorgabe", "x",
       {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", {{"person", nullptr}}}}},
      {"unknown assignment source", "person_beleg", "sha-1",
       {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", {{"person", nullptr}, {"quelle", "x"}}}}},
      {"assignment of a missing document", "person_beleg", "sha-fehlt",
       {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", {{"person", nullptr}, {"quelle", "hand"}}}}},
      {"name missing", "person", g, {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", Json{{"geloescht", false}}}}},
  };
  // The document exists so that the unknown source is refused for its source. Without it that case
  // would fail like the one with the missing document and prove nothing.
  beleg(b, "sha-1");
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(uebertrage(b, f.art, f.schluessel, f.wert), std::nullopt);
    // A refusal must also close its transaction. One left open would take the next case's writes
    // into it and could hold a lock on the database.
    EXPECT_FALSE(b.in_transaction());
    EXPECT_EQ(b.scalar("SELECT count(*) FROM personen").as_int(), 0);
    EXPECT_EQ(b.scalar("SELECT count(*) FROM personen_verbund_zustand").as_int(), 0);
  }
  // the well-formed one is taken
  EXPECT_EQ(uebertrage(b, "person", g, {{"format", 1}, {"version", v}, {"basis", nullptr}, {"daten", gut}}),
            std::make_pair(Json(nullptr), true));
}

}  // namespace
}  // namespace fendrel::personen_verbund
