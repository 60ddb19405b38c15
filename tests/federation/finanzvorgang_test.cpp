// One finance action on a real database: what it records before and after
// the work, which revisions it writes, the one manifest it journals, and what
// it refuses and rolls back (files beside the documents included).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::finanzrelationen {
namespace {

using util::Json;

// Runs single finance actions on a real database and reads back what they leave. An action names
// the objects it starts from, records their connected set and does the work; if something changed,
// it journals one manifest for that set and stores the heads, while a refusal undoes rows, heads
// and files together. manifeste and zeilen read the journal, koepfe and kopf the stored heads, and
// meldung the sentence of a refusal. Objects have to be named before the work that connects them,
// since one without a recorded starting state is refused.
const std::string IBAN = "DE02120300000000202051";

// Through l2 an action on a also takes in b, l2 and the account, but not l1, which merely shares
// the account. c has no payment and stands alone. The set sizes expected in the tests follow from
// this.
class Finanzvorgang : public ::testing::Test {
 protected:
  Finanzvorgang() : conn(db::connect(dir / "fendrel.sqlite")) {
    migrationsdienste::migrate(conn);
    s.data_dir = dir.path();
    // The id is set to 1 because buchung writes konto_id 1 for its lines.
    conn.execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, ?, 'Bank', 'Giro')", {IBAN});
    a = beleg("a");
    b = beleg("b");
    c = beleg("c");
    l1 = buchung("1", -11900);
    // The two shares of 50,00 use up this line's 100,00 exactly; l1 with 119,00 is still free.
    l2 = buchung("2", -10000);
    // b and a are already paid in part by the same line
    conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, -5000), (?, ?, -5000)",
                 {static_cast<long long>(l2), static_cast<long long>(a), static_cast<long long>(l2),
                  static_cast<long long>(b)});
    conn.commit();
  }

  std::int64_t beleg(const std::string& name) {
    conn.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime) "
                 "VALUES (?, ?, ?, ?, 1, 'x')",
                 {"sha-" + name, name + ".pdf", "dokumente/" + name + ".pdf", "/q/" + name + ".pdf"});
    // Read before the next insert: afterwards last_insert_rowid would give the id of the
    // extraction.
    const auto id = conn.scalar("SELECT last_insert_rowid()").as_int();
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents) "
                 "VALUES (?, 'INCOMING_INVOICE', 0.9, 21900)",
                 {static_cast<long long>(id)});
    return id;
  }
  std::int64_t buchung(const std::string& hash, long long cents) {
    conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) VALUES (1, '2024-03-05', "
                 "?, ?)",
                 {cents, hash});
    return conn.scalar("SELECT last_insert_rowid()").as_int();
  }

  std::vector<Json> manifeste() {
    std::vector<Json> out;
    for (const auto& z : conn.query("SELECT wert_json FROM verbund_journal WHERE tabelle = 'finanzrelation' AND "
                                    "feld = 'zustand' ORDER BY id"))
      out.push_back(util::loads(z[0].as_text()));
    return out;
  }
  // Counts the whole journal and not just manifests, so an unexpected row of another kind shows up
  // too.
  std::int64_t zeilen() { return conn.scalar("SELECT COUNT(*) FROM verbund_journal").as_int(); }
  std::int64_t koepfe() { return conn.scalar("SELECT COUNT(*) FROM finanzrelationen_stand").as_int(); }
  std::string status(std::int64_t id) {
    return conn.scalar("SELECT workflow_status FROM documents WHERE id = ?", {static_cast<long long>(id)}).as_text();
  }
  static std::map<std::string, Json> nach_key(const Json& manifest) {
    std::map<std::string, Json> out;
    for (const auto& r : manifest["objekte"]) out[r["key"].get<std::string>()] = r;
    return out;
  }
  // An empty string means that f went through. Only Relationskonflikt is caught; other exceptions
  // reach the test.
  static std::string meldung(const std::function<void()>& f) {
    try {
      f();
    } catch (const Relationskonflikt& e) {
      return e.what();
    }
    return "";
  }

  // Declared before conn because conn opens its file in this folder; members are destroyed in
  // reverse, so the connection goes first.
  test::TempDir dir;
  db::Connection conn;
  config::Settings s;
  std::int64_t a = 0, b = 0, c = 0, l1 = 0, l2 = 0;
};

TEST_F(Finanzvorgang, LinkingOneLineJournalsTheWholeConnectedSetWithNewRevisionsOnlyForWhatChanged) {
  ASSERT_TRUE(bereit(conn));
  db::buchung_zuordnen(conn, l1, a, "hand");
  ASSERT_EQ(manifeste().size(), 1u);
  auto m = nach_key(manifeste()[0]);
  EXPECT_EQ(manifeste()[0]["format"], 1);
  // the line, the invoice, the line already paying it, the other document
  // of that line, and the account
  ASSERT_EQ(m.size(), 5u);
  for (const auto& [key, r] : m) EXPECT_NO_THROW(pruefe_kette(r)) << key;
  // A changed object without a head gets two revisions in one go: a neutral one for the state it
  // was met in and then the change, which names the first as its basis. That is why the history
  // has one link already.
  for (const std::string key : {IBAN + "#1", std::string("sha-a")}) {
    EXPECT_EQ(m[key]["geschichte"].size(), 1u) << key;  // the state before, then the change
    EXPECT_FALSE(m[key]["basis"].is_null()) << key;
    EXPECT_EQ(m[key]["entscheidung"].get<std::string>().size(), 32u) << key;
  }
  for (const std::string key : {IBAN + "#2", std::string("sha-b"), IBAN}) {
    EXPECT_TRUE(m[key]["geschichte"].empty()) << key;
    EXPECT_TRUE(m[key]["basis"].is_null()) << key;
  }
  EXPECT_TRUE(m[IBAN]["entscheidung"].is_null());  // a neutral first revision
  EXPECT_EQ(m[IBAN + "#1"]["wert"]["beleg"], "sha-a");
  EXPECT_EQ(m["sha-a"]["wert"]["buchungen"], Json::array({IBAN + "#1", IBAN + "#2"}));
  EXPECT_EQ(koepfe(), 5);
  EXPECT_EQ(kopf(conn, "beleg", "sha-a"), m["sha-a"]);

  // the next change succeeds the stored heads; the untouched objects keep theirs
  atomar(conn, Objekte{{b}, {}, {}}, [&](db::Connection& k) {
    k.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {static_cast<long long>(b)});
  });
  ASSERT_EQ(manifeste().size(), 2u);
  // b reaches l1 by way of l2 and a, so the manifest again carries all five objects although one
  // changed.
  auto n = nach_key(manifeste()[1]);
  EXPECT_EQ(n.size(), 5u);
  EXPECT_EQ(n["sha-b"]["basis"], m["sha-b"]["revision"]);
  EXPECT_EQ(n["sha-b"]["wert"]["status"], "PAID");
  // Equal as a whole, revision included: being carried along makes no new revision.
  EXPECT_EQ(n["sha-a"], m["sha-a"]);
  EXPECT_EQ(n[IBAN + "#1"], m[IBAN + "#1"]);

  // the program's own matching derives its decision from the content
  Objekte automatisch{{c}, {}, {}};
  automatisch.automatisch = true;
  atomar(conn, automatisch, [&](db::Connection& k) {
    k.execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = ?", {static_cast<long long>(c)});
  });
  const auto r = manifeste().back()["objekte"][0];
  ASSERT_EQ(r["key"], "sha-c");
  // The basis and what ohne_herkunft leaves of the content go into the hash, so two devices that
  // reach the same match from the same basis get the same decision; 32 characters are also the
  // length of a manual one.
  EXPECT_EQ(r["entscheidung"],
            kanonischer_hash(Json::array({"auto", "beleg", "sha-c", r["basis"], ohne_herkunft("beleg", r["wert"])}))
                .substr(0, 32));
}

TEST_F(Finanzvorgang, AnActionThatChangesNothingWritesNoManifestButKeepsTheHeadsItMet) {
  const auto vorher = zeilen();
  atomar(conn, Objekte{{a}, {}, {}}, [&](db::Connection& k) {
    k.execute("UPDATE documents SET workflow_status = 'OPEN' WHERE id = ?", {static_cast<long long>(a)});
  });
  EXPECT_EQ(zeilen(), vorher);
  EXPECT_EQ(koepfe(), 4);  // a, b, the line paying both, the account
  EXPECT_TRUE(kopf(conn, "buchung", IBAN + "#1").is_null());  // not connected
}

TEST_F(Finanzvorgang, RefusalsRollBackEverythingAndPutTheFilesBesideTheDocumentBack) {
  const auto md = dir / "dokumente" / "a.md";
  const auto ocr = dir / "dokumente" / "a.ocr.txt";
  std::filesystem::create_directories(md.parent_path());
  // Non-ASCII text, mixed line ends and a missing final newline show whether the bytes come back
  // exactly and not just the text.
  const std::string alt = "# a\n\xc3\xa4\r\nZeile ohne Ende";
  // a.md exists beforehand and must get its old content back, while a.ocr.txt does not and must be
  // gone again.
  util::write_atomic(md, alt);
  struct Fall {
    const char* was;
    std::function<void(db::Connection&)> arbeit;
    const char* satz;
  };
  const std::vector<Fall> faelle = {
      {"shares one cent over the line",
       [&](db::Connection& k) {
         // l1 is 119,00, so 11901 cents is one too many. l1 is not named in the action either, and
         // the expected sentence shows that the amounts are checked before that.
         k.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, -11901)",
                   {static_cast<long long>(l1), static_cast<long long>(a)});
       },
       "Zahlungsanteile übersteigen Bankoriginal."},
      {"an object the work connects without naming it",
       [&](db::Connection& k) {
         // Only a is named, and l1 was not connected to it when the starting states were recorded.
         k.execute("UPDATE buchungen SET document_id = ?, zuordnung = 'hand' WHERE id = ?",
                   {static_cast<long long>(a), static_cast<long long>(l1)});
       },
       "Finanzobjekt ohne erfassten Ausgangszustand."},
      {"an inner rollback",
       [&](db::Connection& k) {
         k.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {static_cast<long long>(a)});
         k.rollback();
       },
       "Innerer Rollback eines Finanzvorgangs."},
  };
  for (const auto& f : faelle) {
    Objekte o{{a}, {}, {}};
    o.settings = &s;
    const auto journal = zeilen();
    EXPECT_EQ(meldung([&] {
                atomar(conn, o, [&](db::Connection& k) {
                  util::write_atomic(md, "neu");
                  util::write_atomic(ocr, "neu");
                  f.arbeit(k);
                });
              }),
              f.satz)
        << f.was;
    EXPECT_EQ(util::read_file(md), alt) << f.was;
    EXPECT_FALSE(std::filesystem::exists(ocr)) << f.was;
    EXPECT_EQ(zeilen(), journal) << f.was;
    // Heads go as well: none is left even for the state in which the objects were met, unlike
    // after an action that changes nothing.
    EXPECT_EQ(koepfe(), 0) << f.was;
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM zahlungsanteile").as_int(), 2) << f.was;
    EXPECT_EQ(status(a), "OPEN") << f.was;
    EXPECT_FALSE(conn.in_transaction()) << f.was;
  }
}

TEST_F(Finanzvorgang, ANestedCallJoinsTheOuterManifestAndAnInnerCommitDoesNothing) {
  {
    // Until abschliessen is called nothing is committed or journaled, even though a nested action
    // and a commit run in between.
    Vorgang v(conn, Objekte{{c}, {}, {}});
    v.conn().execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {static_cast<long long>(c)});
    // The outer action named only c; the nested one brings in l1 and a itself, before changing
    // them, and so avoids the refusal for unrecorded objects.
    db::buchung_zuordnen(v.conn(), l1, a, "hand");  // an action of its own when called alone
    v.conn().commit();
    EXPECT_TRUE(conn.in_transaction());
    EXPECT_TRUE(manifeste().empty());
    v.abschliessen();
  }
  ASSERT_EQ(manifeste().size(), 1u);
  const auto m = nach_key(manifeste()[0]);
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m.at("sha-c").at("wert")["status"], "PAID");
  EXPECT_EQ(m.at(IBAN + "#1").at("wert")["beleg"], "sha-a");
}

TEST_F(Finanzvorgang, RestorationMustRebuildTheRecordedStateAndWritesNothing) {
  atomar(conn, Objekte{{a}, {}, {}}, [&](db::Connection& k) {
    k.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {static_cast<long long>(a)});
  });
  const auto journal = zeilen();
  const auto kopf_a = kopf(conn, "beleg", "sha-a");
  Objekte wieder{{a}, {}, {}};
  // A restoration rebuilds rows for which a head exists; the result has to match that head, and no
  // revision is written.
  wieder.wiederherstellung = true;
  // Passes through OPEN before reaching st; only the state at the end of the action is compared.
  auto neu_lesen = [&](const std::string& st) {
    atomar(conn, wieder, [&](db::Connection& k) {
      k.execute("UPDATE documents SET workflow_status = 'OPEN' WHERE id = ?", {static_cast<long long>(a)});
      k.execute("UPDATE documents SET workflow_status = ? WHERE id = ?", {st, static_cast<long long>(a)});
    });
  };
  neu_lesen("PAID");
  EXPECT_EQ(zeilen(), journal);
  EXPECT_EQ(kopf(conn, "beleg", "sha-a"), kopf_a);
  EXPECT_EQ(meldung([&] { neu_lesen("DONE"); }), "Wiederherstellung widerspricht Finanzrevision.");
  EXPECT_EQ(status(a), "PAID");
  EXPECT_EQ(zeilen(), journal);
}

TEST_F(Finanzvorgang, AChangeMadeOutsideThePathIsRefusedByTheNextAction) {
  atomar(conn, Objekte{{a}, {}, {}}, [&](db::Connection& k) {
    k.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {static_cast<long long>(a)});
  });
  conn.execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {static_cast<long long>(a)});
  conn.commit();
  const auto journal = zeilen();
  // The action names b, but a belongs to the same set through l2, and a's row no longer matches
  // its stored head, so b cannot change either.
  EXPECT_EQ(meldung([&] {
              atomar(conn, Objekte{{b}, {}, {}}, [&](db::Connection& k) {
                k.execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = ?", {static_cast<long long>(b)});
              });
            }),
            "Lokaler Finanzzustand wurde außerhalb des Relationspfads geändert.");
  EXPECT_EQ(status(b), "OPEN");
  EXPECT_EQ(zeilen(), journal);
  // brought back, the path works again
  conn.execute("UPDATE documents SET nutzung = 'betrieblich' WHERE id = ?", {static_cast<long long>(a)});
  conn.commit();
  atomar(conn, Objekte{{b}, {}, {}}, [&](db::Connection& k) {
    k.execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = ?", {static_cast<long long>(b)});
  });
  EXPECT_EQ(status(b), "DONE");
}

TEST_F(Finanzvorgang, AStatementRemovalCarriesItsResolvedPaymentsAsPackages) {
  db::buchung_zuordnen(conn, l1, a, "hand");
  conn.execute("INSERT INTO auszuege (id, konto_id, von, bis, profil, zeilen) VALUES (7, 1, '2024-03-01', "
               "'2024-03-31', 'mt940', 1)");
  conn.execute("INSERT INTO bankauszug_mitglieder (auszug_id, buchung_id) VALUES (7, ?)", {static_cast<long long>(l1)});
  conn.commit();
  const auto manifeste_vorher = manifeste().size();
  // The callback gets the paid line and its document and has to release both before the line goes.
  const auto u = finanzverbund::lokal_entfernen(conn, 7, [&](std::int64_t buchung, std::int64_t doc) {
    // Mutes the journal while the action runs. Its manifest is collected as a package, which the
    // statement's deletion then carries, so released payment and removal travel together.
    journal::Stumm stumm;  // resolved on behalf of the removal
    atomar(conn, Objekte{{doc}, {buchung}, {}}, [&](db::Connection& k) {
      k.execute("UPDATE buchungen SET document_id = NULL, zuordnung = NULL WHERE id = ?",
                {static_cast<long long>(buchung)});
      k.execute("UPDATE documents SET workflow_status = 'OPEN' WHERE id = ?", {static_cast<long long>(doc)});
    });
    EXPECT_EQ(bankpaket(conn).size(), 1u);
  });
  EXPECT_EQ(u.buchungen, 1);
  EXPECT_EQ(manifeste().size(), manifeste_vorher);  // no row of its own
  const auto loeschung = util::loads(
      conn.scalar("SELECT wert_json FROM verbund_journal WHERE tabelle = 'bankauszug' ORDER BY id DESC LIMIT 1").as_text());
  ASSERT_TRUE(loeschung.value("geloescht", false));
  ASSERT_EQ(loeschung["finanzrelationen"].size(), 1u);
  const auto paket = loeschung["finanzrelationen"][0];
  EXPECT_EQ(paket["key"].get<std::string>().size(), 32u);
  const auto m = nach_key(paket["wert"]);
  // The package holds the released state of both ends: l1 without a document, and a paid only by
  // l2.
  EXPECT_TRUE(m.at(IBAN + "#1").at("wert")["beleg"].is_null());
  EXPECT_EQ(m.at("sha-a").at("wert")["buchungen"], Json::array({IBAN + "#2"}));
  EXPECT_TRUE(bankpaket(conn).empty());

  // a bank action needs an open transaction of its own and holds nothing it did not journal
  EXPECT_EQ(meldung([&] { Bankaktion ohne(conn); }), "Bankaktion braucht eine eigene offene Banktransaktion.");
  conn.begin(true);
  {
    Bankaktion aktion(conn);
    EXPECT_EQ(meldung([&] { Bankaktion zweite(conn); }), "Bankaktion braucht eine eigene offene Banktransaktion.");
    atomar(conn, Objekte{{b}, {}, {}}, [&](db::Connection& k) {
      k.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {static_cast<long long>(b)});
    });
    // b's manifest was packed but put into no bank event, so finishing is refused; otherwise the
    // change would be committed without a journaled manifest.
    EXPECT_EQ(meldung([&] { aktion.abschliessen(); }), "Lösemanifeste fehlen im atomaren Bankereignis.");
  }
  // The test began this transaction itself, so it also has to end it; b's PAID goes with it.
  conn.execute("ROLLBACK");
}

TEST_F(Finanzvorgang, APaperKeepsNoFinanceRoleUnlessItIsRemovedInTheSameAction) {
  // Turns a into a paper that still has a discount row and its share of l2. With rolle_weg both
  // are removed inside the same action, so its final state is acceptable.
  auto zur_unterlage = [&](bool rolle_weg) {
    atomar(conn, Objekte{{a}, {}, {}}, [&](db::Connection& k) {
      k.execute("INSERT OR IGNORE INTO skonto (document_id, satz_hundertstel) VALUES (?, 200)",
                {static_cast<long long>(a)});
      k.execute("UPDATE documents SET kategorie = 'UNTERLAGE' WHERE id = ?", {static_cast<long long>(a)});
      if (rolle_weg) EXPECT_TRUE(finanzrolle_entfernen(k, a).empty());
    });
  };
  EXPECT_EQ(meldung([&] { zur_unterlage(false); }), "Nichtbeleg trägt noch eine Finanzrolle.");
  // Refused outside an action, where no revision would record the removal.
  EXPECT_EQ(meldung([&] { finanzrolle_entfernen(conn, a); }), "Finanzrolle entfernen braucht einen gekoppelten Vorgang.");
  EXPECT_FALSE(einzelereignis_sperren(conn, a, "payment_date"));  // no head yet
  zur_unterlage(true);
  const auto m = nach_key(manifeste().back());
  EXPECT_TRUE(neutral("beleg", m.at("sha-a").at("wert")));
  EXPECT_EQ(m.at(IBAN + "#2").at("wert")["zahlungen"].size(), 1u);  // only b's share is left

  struct Fall {
    const char* feld;
    bool wartet;
  };
  // a has a head now, so fields that belong to its finance state are held back as single events;
  // supplier and document_type are not among them.
  for (const auto& f : std::vector<Fall>{{"kategorie", true},
                                         {"payment_date", true},
                                         {"workflow_status", true},
                                         {"nutzung", true},
                                         {"supplier", false},
                                         {"document_type", false}})
    EXPECT_EQ(einzelereignis_sperren(conn, a, f.feld), f.wartet) << f.feld;
  EXPECT_FALSE(einzelereignis_sperren(conn, c, "payment_date"));  // c has no head
  // The category is held back even without a head, unlike payment_date.
  EXPECT_TRUE(einzelereignis_sperren(conn, c, "kategorie"));
}

}  // namespace
}  // namespace fendrel::finanzrelationen
