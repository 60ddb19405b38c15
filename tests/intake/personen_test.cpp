/*
 * Checks how persons are recognised on documents, stored, assigned and deleted. Recognition is
 * tested on plain lists in memory, the rest on a freshly migrated database in a temporary
 * directory. There a document starts with an extraction that names a customer but no person.
 * nachtragen and zuordnen fill in the person by recognition, while setzen records one together
 * with its source, and a decision by hand outranks the automatic one. Changes are also kept as
 * versioned states and journal entries for other devices.
 */
#include "fendrel/intake/personen.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/personen_verbund.hpp"
#include "fendrel/llm/beispiele.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace pe = fendrel::personen;

namespace {

// Builds a person in memory only. The id is free to choose, since no database row stands behind
// it.
pe::Person person(std::int64_t id, const std::string& name, bool vorgabe = false,
                  std::vector<std::string> varianten = {}) {
  pe::Person p;
  p.id = id;
  p.name = name;
  p.vorgabe = vorgabe;
  p.varianten = std::move(varianten);
  return p;
}

}  // namespace

TEST(Personen, ErkenneTable) {
  // The order within the lists matters, because the first match wins: Max comes before Max
  // Beispiel and therefore takes a document addressed to Max Beispiel.
  const std::vector<pe::Person> mit_vorgabe = {person(1, "Zora", true), person(2, "Lena Beispiel"), person(3, "Ann")};
  const std::vector<pe::Person> ohne_vorgabe = {person(2, "Lena Beispiel")};
  const std::vector<pe::Person> max = {person(4, "Max"), person(5, "Max Beispiel")};
  struct Fall {
    const char* name;
    std::vector<pe::Person> personen;
    std::string typ;
    std::optional<std::string> supplier, customer;
    std::optional<std::int64_t> erwartet;
  };
  // Names match as parts of each other, without regard to case or spaces: Johann Xyz contains ann
  // and so goes to person 3. A customer of two blanks counts as missing and leads to the default
  // person, but a named stranger does not. For an outgoing invoice the supplier is compared, so
  // Studio Z falls to the default although the customer is Lena Beispiel.
  const Fall faelle[] = {
      {"written without a space", mit_vorgabe, "INCOMING_INVOICE", "X", "LENABEISPIEL", 2},
      {"with salutation and address", mit_vorgabe, "INCOMING_INVOICE", "X", "Frau Lena Beispiel, Hauptstr. 1", 2},
      {"short form inside a longer name", mit_vorgabe, "INCOMING_INVOICE", "X", "Johann Xyz", 3},
      {"receipt without customer: default", mit_vorgabe, "RECEIPT", "Bäcker", "  ", 1},
      {"receipt without default person", ohne_vorgabe, "RECEIPT", "Bäcker", std::nullopt, std::nullopt},
      {"stranger stays unassigned", mit_vorgabe, "INCOMING_INVOICE", "X", "Otto Fremd", std::nullopt},
      {"outgoing: supplier decides, else default", mit_vorgabe, "OUTGOING_INVOICE", "Studio Z", "Lena Beispiel", 1},
      {"outgoing: supplier matches", mit_vorgabe, "OUTGOING_INVOICE", "Lena Beispiel Design", "Otto", 2},
      {"first in list wins", max, "INCOMING_INVOICE", "X", "Max Beispiel", 4},
      {"no persons", {}, "RECEIPT", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& f : faelle) {
    // No match is turned into nullopt, so that it can be compared with the expected id directly.
    auto p = pe::erkenne(f.typ, f.supplier, f.customer, f.personen);
    EXPECT_EQ(p ? std::optional<std::int64_t>(p->id) : std::nullopt, f.erwartet) << f.name;
  }
  // Only plain letters and digits remain, in lower case. Umlauts are dropped and not rewritten, so
  // Jürgen becomes jrgen.
  EXPECT_EQ(fendrel::llm::norm_name("Jürgen-Ölf 2"), "jrgenlf2");
}

class PersonenDb : public ::testing::Test {
 protected:
  // Declared before conn on purpose to keep: members are destroyed in reverse order, so the
  // connection closes before the directory object goes away.
  fendrel::test::TempDir dir;
  fendrel::db::Connection conn = fendrel::db::connect(dir / "f.sqlite");
  void SetUp() override {
    fendrel::migrationsdienste::migrate(conn);
    conn.commit();
  }
  // Registers a document and gives it an extraction without a person, the state in which it counts
  // as undecided. Its hash is sha- plus the name, which later serves as a key for the recorded
  // state.
  std::int64_t beleg(const std::string& name, const std::string& typ, const std::string& customer) {
    auto id = fendrel::db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/q/" + name, 1,
                                             "2024-01-01T00:00:00");
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, customer) VALUES (?, ?, 0.9, ?)",
                 {id, typ, customer});
    conn.commit();
    return id;
  }
  // A NULL person_id comes back as nullopt, meaning nobody is assigned.
  std::optional<std::int64_t> person_von(std::int64_t doc) {
    return conn.scalar("SELECT person_id FROM extractions WHERE document_id = ?", {doc}).opt_int();
  }
};

TEST_F(PersonenDb, NameChecksAndNote) {
  // Names and variants are trimmed and inner runs of blanks reduced to one; a variant of blanks
  // only is dropped. The note of 300 characters is cut to 200 without complaint, whereas a name
  // that is too long is refused.
  auto p = pe::anlegen(conn, "  Lena   Beispiel ", {"L. Beispiel", " ", "Lena  B."}, true, std::string(300, 'n'));
  EXPECT_EQ(p.name, "Lena Beispiel");
  EXPECT_EQ(p.varianten, (std::vector<std::string>{"L. Beispiel", "Lena B."}));
  EXPECT_TRUE(p.vorgabe);
  EXPECT_EQ(p.notiz.size(), 200u);
  // Returns the message of the refusal, or an empty string if there was none. Other exceptions
  // pass through and fail the test.
  auto fehler = [&](auto f) -> std::string {
    try {
      f();
    } catch (const pe::PersonFehler& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(fehler([&] { pe::anlegen(conn, "   "); }), "Die Person braucht einen Namen.");
  EXPECT_EQ(fehler([&] { pe::anlegen(conn, std::string(121, 'a')); }), "Der Name ist zu lang, höchstens 120 Zeichen.");
  EXPECT_EQ(fehler([&] { pe::anlegen(conn, "Lena Beispiel"); }), "„Lena Beispiel“ gibt es schon.");
  EXPECT_EQ(fehler([&] { pe::aendern(conn, 999, std::string("X")); }), "Diese Person gibt es nicht.");
  // Exactly 120 characters are still allowed; the 121 above are one too many.
  EXPECT_NO_THROW(pe::anlegen(conn, std::string(120, 'a')));
  EXPECT_FALSE(conn.in_transaction());  // the failed ones rolled back and closed their transaction
  // Lena Beispiel and the name of 120 letters. None of the refused calls left a row.
  EXPECT_EQ(pe::alle(conn).size(), 2u);
}

TEST_F(PersonenDb, AssignKeepDeleteAndCount) {
  fendrel::personen_verbund::migration(conn);
  conn.commit();
  auto haupt = pe::anlegen(conn, "Haupt", {}, true);
  auto lena = pe::anlegen(conn, "Lena Beispiel");
  auto bon = beleg("bon.pdf", "RECEIPT", "");
  auto rechnung = beleg("r.pdf", "INCOMING_INVOICE", "LENABEISPIEL");
  auto fremd = beleg("f.pdf", "INCOMING_INVOICE", "Otto Fremd");
  // Returns the number of documents assigned: the receipt without a customer goes to the default
  // person, the invoice to Lena. Otto Fremd matches nobody and is not pushed onto the default.
  EXPECT_EQ(pe::nachtragen(conn), 2);
  EXPECT_EQ(person_von(bon), haupt.id);
  EXPECT_EQ(person_von(rechnung), lena.id);
  EXPECT_EQ(person_von(fremd), std::nullopt);
  // Lists the customer names left over, each with its number of documents.
  EXPECT_EQ(pe::ohne_zuordnung(conn), (std::vector<std::pair<std::string, int>>{{"Otto Fremd", 1}}));

  pe::setzen(conn, fremd, haupt.id, pe::VON_HAND);
  pe::setzen(conn, fremd, lena.id, pe::AUTOMATISCH);  // never changes a decided document
  // Recognition would find nobody for Otto Fremd, so this result can only come from the decision
  // made by hand.
  EXPECT_EQ(pe::zuordnen(conn, fremd)->id, haupt.id);
  EXPECT_EQ(person_von(fremd), haupt.id);

  auto zahl = pe::zaehlen(conn);
  // The receipt and the document assigned by hand make 2 for Haupt; Lena has the one invoice.
  EXPECT_EQ(zahl[haupt.id], 2);
  EXPECT_EQ(zahl[lena.id], 1);

  // Returns how many documents lost their person, here the same 2 as counted before. The default
  // disappears along with the person who held it.
  EXPECT_EQ(pe::loeschen(conn, haupt.id), 2);
  EXPECT_FALSE(pe::vorgabe(conn));
  EXPECT_EQ(person_von(bon), std::nullopt);
  EXPECT_THROW(pe::setzen(conn, bon, 999), pe::PersonFehler);
  // The source is checked even when nobody is assigned: x is not a known one.
  EXPECT_THROW(pe::setzen(conn, bon, std::nullopt, "x"), pe::PersonFehler);

  // A person still holding an account or an expense advance stays, with its documents.
  conn.execute("INSERT INTO konten (iban, bank, bezeichnung, person_id) VALUES ('DE01', 'B', 'K', ?)", {lena.id});
  conn.commit();
  try {
    pe::loeschen(conn, lena.id);
    ADD_FAILURE() << "a person with an account must not be deleted";
  } catch (const pe::PersonFehler& e) {
    EXPECT_STREQ(e.what(), "Dieser Person ist noch ein Konto zugeordnet.");
  }
  // The refusal has to close its transaction too, or the statements that follow would run inside
  // it.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(person_von(rechnung), lena.id);
  // The account is released first, so that the expense advance inserted next is the only thing
  // left to prevent the deletion.
  conn.execute("UPDATE konten SET person_id = NULL");
  conn.execute(
      "INSERT INTO auslagen (document_id, person_id, zahlungsdatum, betrag_cents, erstattung) "
      "VALUES (?, ?, '2024-03-05', 500, 'vorgesehen')",
      {rechnung, lena.id});
  conn.commit();
  EXPECT_THROW(pe::loeschen(conn, lena.id), pe::PersonFehler);
  EXPECT_EQ(pe::alle(conn).size(), 1u);
}

TEST_F(PersonenDb, ChangesAreRecordedForTheOtherDevices) {
  // The head of an object: {format 1, version, basis, daten}.
  auto zustand = [&](const std::string& art, const std::string& schluessel) -> fendrel::util::Json {
    auto t = conn.scalar("SELECT wert_json FROM personen_verbund_zustand WHERE art = ? AND schluessel = ?",
                         {art, schluessel})
                 .opt_text();
    return t ? fendrel::util::Json::parse(*t) : fendrel::util::Json(nullptr);
  };
  // Counts the journal entries of one kind, to show how often a change was recorded.
  auto journal = [&](const std::string& art) {
    return conn.scalar("SELECT COUNT(*) FROM verbund_journal WHERE tabelle = ?", {art}).as_int();
  };
  auto lena = pe::anlegen(conn, "Lena Beispiel", {}, true);
  // States are filed under the global id, since the local row id may differ on another device.
  const auto gid = conn.scalar("SELECT global_id FROM personen WHERE id = ?", {lena.id}).as_text();
  const auto erst = zustand("person", gid);
  EXPECT_EQ(erst["format"], 1);
  // The first state has nothing before it, hence no basis.
  EXPECT_EQ(erst["basis"], nullptr);
  EXPECT_EQ(erst["daten"]["name"], "Lena Beispiel");
  // The default is an object of its own under a fixed key and points to the person by global id.
  // Changing it therefore does not touch the person's state.
  EXPECT_EQ(zustand("person_vorgabe", "vorgabe")["daten"]["person"]["global_id"], gid);
  pe::aendern(conn, lena.id, std::string("Lena B. Beispiel"));
  const auto zweit = zustand("person", gid);
  EXPECT_EQ(zweit["daten"]["name"], "Lena B. Beispiel");
  EXPECT_EQ(zweit["basis"], erst["version"]);  // each state continues the one before
  EXPECT_NE(zweit["version"], erst["version"]);
  // One entry for creating and one for renaming. The default is recorded under its own kind and
  // does not count here.
  EXPECT_EQ(journal("person"), 2);

  // an automatic assignment to nobody leaves an undecided document undecided
  const auto fremd = beleg("f.pdf", "INCOMING_INVOICE", "Otto Fremd");
  pe::setzen(conn, fremd, std::nullopt, pe::AUTOMATISCH);
  EXPECT_FALSE(pe::entschieden(conn, fremd));
  EXPECT_EQ(journal("person_beleg"), 0);
  pe::setzen(conn, fremd, lena.id, pe::VON_HAND);
  EXPECT_TRUE(pe::entschieden(conn, fremd));
  // The document is identified by its content hash and the person by global id, so the entry holds
  // no local ids.
  EXPECT_EQ(zustand("person_beleg", "sha-f.pdf")["daten"]["person"]["global_id"], gid);
  EXPECT_EQ(zustand("person_beleg", "sha-f.pdf")["daten"]["quelle"], "hand");
  EXPECT_EQ(journal("person_beleg"), 1);

  EXPECT_EQ(pe::loeschen(conn, lena.id), 1);
  // The state outlives the deleted row and is marked geloescht, which is how other devices learn
  // of the deletion. The default and the document now point to nobody.
  EXPECT_EQ(zustand("person", gid)["daten"]["geloescht"], true);
  EXPECT_EQ(zustand("person_vorgabe", "vorgabe")["daten"]["person"], nullptr);
  EXPECT_EQ(zustand("person_beleg", "sha-f.pdf")["daten"]["person"], nullptr);
}

TEST_F(PersonenDb, ANewExtractionKeepsTheRecordedPerson) {
  auto lena = pe::anlegen(conn, "Lena Beispiel");
  const auto id = beleg("r.pdf", "INCOMING_INVOICE", "Otto Fremd");
  pe::setzen(conn, id, lena.id, pe::VON_HAND);
  // the document lost its extraction (it was a record for a while) and is read again
  conn.execute("DELETE FROM extractions WHERE document_id = ?", {id});
  fendrel::models::Extraction ex;
  ex.document_type = fendrel::models::DocumentType::INCOMING_INVOICE;
  ex.customer = "Otto Fremd";
  // The last argument is called while saving and puts the recorded person into the new row. The
  // customer is still Otto Fremd, so recognition could not have found Lena.
  fendrel::db::save_extraction(conn, id, ex, fendrel::models::ValidationReport{"OK", {}}, std::nullopt,
                               fendrel::personen_verbund::bewahren);
  conn.commit();
  EXPECT_EQ(person_von(id), lena.id);
  EXPECT_EQ(pe::zuordnen(conn, id)->id, lena.id);  // decided: recognition leaves it alone
}
