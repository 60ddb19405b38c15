// The finance state of documents, bank lines and accounts: which objects are
// connected, what each object's state holds, which states are refused.
#include "fendrel/federation/finanzzustand.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::finanzzustand {
namespace {

using util::Json;

// Account keys are IBANs, and a line's key is the IBAN, a hash sign and the line hash. Both
// constants therefore reappear inside the expected keys below.
const std::string FIRMA = "DE02120300000000202051";
const std::string PRIVAT = "DE89370400440532013000";
// Parentheses matter here: they give 32 times the letter c, while braces would make a string of
// two characters.
const std::string PERSON(32, 'c');

// Different letters give different documents, so a test can name a document's global key without
// reading it back from the database.
std::string sha(char c) { return std::string(64, c); }
std::string zeile(char c) { return std::string(32, c); }

// Returns the sentence of a refused relation, or an empty string when f runs through. Any other
// exception passes on and fails the test, so a database error cannot be mistaken for a refusal.
std::string meldung(const std::function<void()>& f) {
  try {
    f();
  } catch (const finanzrelationen::Relationskonflikt& e) {
    return e.what();
  }
  return "";
}

// Gives each test a freshly migrated database in its own directory, with a transaction open from
// the start. The helpers insert rows with plain SQL and return local row ids; the tests then
// compare these with the sets and global keys that the code under test derives.
class Finanzzustand : public ::testing::Test {
 protected:
  Finanzzustand() : conn(db::connect(dir / "fendrel.sqlite")) {
    migrationsdienste::migrate(conn);
    // SQLite does not nest transactions, so one is opened only when the migration has left none.
    if (!conn.in_transaction()) conn.begin(true);
  }
  ~Finanzzustand() override {
    // A test may have ended the transaction itself, and ROLLBACK outside a transaction is an error
    // in SQLite.
    if (conn.in_transaction()) conn.execute("ROLLBACK");
  }

  // Inserts a document and, unless betrag is empty, its extraction. The amount is text so that the
  // empty string can mean "no extraction", in which case typ is not used. "11900" stands for
  // 119.00 EUR, as the column counts cents.
  std::int64_t beleg(char c, const std::string& betrag = "11900", const std::string& typ = "INCOMING_INVOICE") {
    conn.execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, kategorie, "
        "kategorie_quelle, kategorie_grund) VALUES (?, 'a.pdf', 'a.pdf', 'a.pdf', 1, 'x', 'BELEG', 'AUTO', 'modell')",
        {sha(c)});
    // The id has to be read before the extraction is inserted, because that insert would replace
    // the last row id.
    auto id = conn.scalar("SELECT last_insert_rowid()").as_int();
    if (!betrag.empty())
      conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, currency) "
                   "VALUES (?, ?, 0.9, ?, 'EUR')",
                   {static_cast<long long>(id), typ, std::stoll(betrag)});
    return id;
  }
  // With mit_person the account belongs to the one person of the test. person() runs while the
  // arguments are built, before the account is inserted, so the row id read afterwards is the
  // account's.
  std::int64_t konto(const std::string& iban, const std::string& art, bool mit_person = false) {
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art, person_id) VALUES (?, 'Bank', 'Konto', ?, ?)",
                 {iban, art, mit_person ? db::Wert(static_cast<long long>(person())) : db::Wert()});
    return conn.scalar("SELECT last_insert_rowid()").as_int();
  }
  // Finds the person by global id and inserts it only the first time. Accounts and outlays of one
  // test therefore share the same owner, which the refund checks compare.
  std::int64_t person() {
    if (auto p = conn.scalar("SELECT id FROM personen WHERE global_id = ?", {PERSON}); !p.is_null()) return p.as_int();
    conn.execute("INSERT INTO personen (name, global_id) VALUES ('Alex', ?)", {PERSON});
    return conn.scalar("SELECT last_insert_rowid()").as_int();
  }
  // A given document is linked directly through document_id and marked as assigned by hand;
  // without one both columns stay NULL. No row in zahlungsanteile is written, so a test that needs
  // shares adds them itself.
  std::int64_t buchung(std::int64_t konto_id, char c, long long cents, std::optional<std::int64_t> doc = {}) {
    conn.execute(
        "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id, zuordnung, zweck) "
        "VALUES (?, '2024-03-05', ?, ?, ?, ?, 'Rechnung 7')",
        {static_cast<long long>(konto_id), cents, zeile(c), doc ? db::Wert(static_cast<long long>(*doc)) : db::Wert(),
         doc ? db::Wert("hand") : db::Wert()});
    return conn.scalar("SELECT last_insert_rowid()").as_int();
  }

  // dir must stay declared before conn: the connection is opened inside it, and members are
  // destroyed in reverse order, so the connection goes before the directory.
  test::TempDir dir;
  db::Connection conn;
};

// The lines form a chain: the split line joins teil and rechnung, the direct line hangs on
// rechnung, and the third line shares nothing with them but the account.
TEST_F(Finanzzustand, ClosedSetFollowsMoneyButAnAccountReachedOnTheWayBringsNoFurtherLines) {
  const auto k = konto(FIRMA, "FIRMA");
  const auto rechnung = beleg('a'), teil = beleg('b'), fern = beleg('d');
  // Inserted to show that it stays out of both sets; counted by mistake, it would make the second
  // set eight objects instead of seven.
  beleg('e');  // unconnected
  const auto direkt = buchung(k, '1', -11900, rechnung);
  const auto geteilt = buchung(k, '2', -5000);
  buchung(k, '3', -7000, fern);
  // The two shares, -2000 and -3000, use up the split line of -5000 exactly.
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, -2000), (?, ?, -3000)",
               {static_cast<long long>(geteilt), static_cast<long long>(rechnung), static_cast<long long>(geteilt),
                static_cast<long long>(teil)});

  // From teil the path leads over the split line to rechnung and from there to the direct line.
  // The account is reached through these lines, but its third line and the document fern are not
  // pulled in, as otherwise one payment would drag in the whole account.
  const auto m = abschluss(conn, Menge{{teil}, {}, {}});
  EXPECT_EQ(m.belege, (std::set<std::int64_t>{rechnung, teil}));
  EXPECT_EQ(m.buchungen, (std::set<std::int64_t>{direkt, geteilt}));
  EXPECT_EQ(m.konten, (std::set<std::int64_t>{k}));

  // a named account brings all its lines and, through them, their documents
  const auto voll = abschluss(conn, Menge{{}, {}, {k}});
  // Three documents, three lines and the account make seven.
  EXPECT_EQ(voll.groesse(), 7u);
  EXPECT_TRUE(voll.belege.count(fern));
}

// Pins the limit from both sides. The account counts as an object too, so 999 lines fill the set
// to 1000 and one more line breaks it.
TEST_F(Finanzzustand, ClosedSetOfAThousandObjectsIsAcceptedOneMoreIsRefused) {
  const auto k = konto(FIRMA, "FIRMA");
  // The loop number, written as 32 hex digits, gives each line its own hash.
  for (int i = 0; i < 999; ++i)
    conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) VALUES (?, '2024-01-01', "
                 "1, printf('%032x', ?))",
                 {static_cast<long long>(k), i});
  EXPECT_EQ(abschluss(conn, Menge{{}, {}, {k}}).groesse(), MAX_OBJEKTE);
  // This hash cannot meet one from the loop, whose highest number is 998.
  conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) VALUES (?, '2024-01-01', "
               "1, 'ffffffffffffffffffffffffffffffff')",
               {static_cast<long long>(k)});
  // The set is refused as a whole; a shortened one would tear connected money facts apart.
  EXPECT_EQ(meldung([&] { abschluss(conn, Menge{{}, {}, {k}}); }), "Relationsverbund überschreitet die atomare Grenze.");
}

// Builds one supplier invoice paid from the business account with a discount, and one outlay paid
// privately and refunded by the business. The states read from these rows must name other objects
// by global key, since row ids mean nothing in another database.
TEST_F(Finanzzustand, StatesCarryEveryFactUnderGlobalKeysAndNoLocalIds) {
  const auto firma = konto(FIRMA, "FIRMA");
  const auto privat = konto(PRIVAT, "PRIVAT", true);
  const auto rechnung = beleg('a');
  const auto auslage = beleg('b', "5000");
  const auto zahlung = buchung(firma, '1', -11900, rechnung);
  const auto privatzahlung = buchung(privat, '2', -5000);
  const auto erstattung = buchung(firma, '3', -5000);
  // The parameter lists take long long, so the ids are converted once here.
  const long long r = rechnung, a = auslage;
  conn.execute("UPDATE extractions SET payment_date = '2024-03-05' WHERE document_id = ?", {r});
  conn.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {r});
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents, zuordnung, grund) VALUES "
               "(?, ?, -11900, 'hand', 'voll')",
               {static_cast<long long>(zahlung), r});
  // The amounts fit together: 2 percent of 11900 is 238, which splits into 200 net and 38 input
  // tax. The consistency check at the end of the test depends on this sum.
  conn.execute("INSERT INTO skonto (document_id, satz_hundertstel, status, skonto_cents, bemessung_cents, "
               "vorsteuer_cents, buchung_id) VALUES (?, 200, 'gezogen', 238, 200, 38, ?)",
               {r, static_cast<long long>(zahlung)});
  // Position 2 is inserted before position 1 on purpose, so that the expected order below proves
  // sorting and not mere insertion order.
  conn.execute("INSERT INTO skonto_positionen (document_id, position, skontofaehig) VALUES (?, 2, 1), (?, 1, 0)", {r, r});
  // Three kinds of reminder, of which the custom one must not appear in the state.
  conn.execute("INSERT INTO reminders (document_id, due_date, kind, note) VALUES (?, '2024-04-01', 'payment', 'fällig'), "
               "(?, '2024-03-10', 'skonto', NULL), (?, '2024-02-01', 'custom', 'nicht finanziell')",
               {r, r, r});
  conn.execute("INSERT INTO corrections (document_id, scope, field_name, corrected_value, note) VALUES "
               "(?, 'extraction', 'payment_date', '2024-03-05', 'Kontoauszug')",
               {r});
  // buchung_id here is the private line that paid the supplier. The refund from the business
  // account is recorded apart from it, as a share in erstattungsanteile.
  conn.execute("INSERT INTO auslagen (document_id, person_id, erstattungskonto_id, zahlungsdatum, betrag_cents, "
               "erstattung, buchung_id) VALUES (?, ?, ?, '2024-03-01', 5000, 'vorgesehen', ?)",
               {a, static_cast<long long>(person()), static_cast<long long>(privat),
                static_cast<long long>(privatzahlung)});
  // Refund shares are positive although their bank line is negative: 5000 here against -5000 on
  // the line. Payment shares carry the sign of the line instead.
  conn.execute("INSERT INTO erstattungsanteile (buchung_id, document_id, betrag_cents, bestaetigt_aus) VALUES "
               "(?, ?, 5000, 'hand')",
               {static_cast<long long>(erstattung), a});

  // Both documents have lines on the business account, yet starting from the invoice must not
  // bring in the outlay.
  const auto menge = abschluss(conn, Menge{{rechnung}, {}, {}});
  EXPECT_EQ(menge.belege, (std::set<std::int64_t>{rechnung}));
  const auto z = zustaende(conn, abschluss(conn, Menge{{rechnung, auslage}, {}, {}}));
  // Two documents, three lines and two accounts.
  ASSERT_EQ(z.size(), 7u);

  // The whole object is compared, so an extra field such as the bank, the label or a row id would
  // fail the test.
  EXPECT_EQ(z.at({"konto", PRIVAT}), (Json{{"art", "PRIVAT"}, {"person", PERSON}, {"waehrung", "EUR"}}));
  const auto& l = z.at({"buchung", FIRMA + "#" + zeile('1')});
  EXPECT_EQ(l["konto"], FIRMA);
  EXPECT_EQ(l["beleg"], sha('a'));
  EXPECT_EQ(l["zuordnung"], "hand");
  EXPECT_TRUE(l["bankrevision"].is_null());
  // The number of original bank fields is pinned, so a field added to or dropped from the state
  // shows up here.
  EXPECT_EQ(l["original"].size(), 12u);
  EXPECT_EQ(l["original"]["betrag_cents"], -11900);
  // Comparing the complete array also proves that the share carries no buchung_id or document_id;
  // the document is named by its hash.
  EXPECT_EQ(l["zahlungen"],
            Json::parse(R"([{"beleg":")" + sha('a') + R"(","betrag_cents":-11900,"grund":"voll","zuordnung":"hand"}])"));
  EXPECT_EQ(z.at({"buchung", FIRMA + "#" + zeile('3')})["erstattungen"],
            Json::parse(R"([{"beleg":")" + sha('b') + R"(","bestaetigt_aus":"hand","betrag_cents":5000}])"));

  const auto& d = z.at({"beleg", sha('a')});
  EXPECT_EQ(d["kategorie"], (Json{{"beleg_art", nullptr}, {"kategorie", "BELEG"}, {"kategorie_grund", "modell"},
                                  {"kategorie_quelle", "AUTO"}}));
  EXPECT_EQ(d["grundlage"]["gross_amount_cents"], 11900);
  EXPECT_EQ(d["status"], "PAID");
  EXPECT_EQ(d["zahldatum"], "2024-03-05");
  // The correction made by hand is kept beside the payment date itself, so the state holds both
  // the value and the decision behind it with its note.
  EXPECT_EQ(d["zahldatum_entscheidung"], (Json{{"corrected_value", "2024-03-05"}, {"note", "Kontoauszug"}}));
  // The stored row id of the discount line has been replaced by the global line key, and the two
  // local columns must be gone.
  EXPECT_EQ(d["skonto"]["buchung"], FIRMA + "#" + zeile('1'));
  EXPECT_FALSE(d["skonto"].contains("buchung_id"));
  EXPECT_FALSE(d["skonto"].contains("document_id"));
  // Sorted by position, although the rows were inserted the other way round.
  EXPECT_EQ(d["skonto_positionen"], Json::parse(R"([{"position":1,"skontofaehig":0},{"position":2,"skontofaehig":1}])"));
  ASSERT_EQ(d["fristen"].size(), 2u);  // the custom reminder is no deadline of money
  // The payment reminder comes first although its date is later than that of the discount
  // reminder, so the order does not follow the due date.
  EXPECT_EQ(d["fristen"][0]["kind"], "payment");
  // No row was inserted into forderungen, so these are the values a document has by default.
  EXPECT_EQ(d["forderungsbasis"],
            (Json{{"mahnkosten_cents", 0}, {"privatkunde", 0}, {"tilgung", "gesetzlich"}, {"zinsen_cents", 0}}));
  // The invoice is tied to this line twice, directly and by a share, but the line is listed once.
  EXPECT_EQ(d["buchungen"], Json::array({FIRMA + "#" + zeile('1')}));
  EXPECT_TRUE(d["auslage"].is_null());

  const auto& o = z.at({"beleg", sha('b')})["auslage"];
  EXPECT_EQ(o, (Json{{"betrag_cents", 5000}, {"buchung", PRIVAT + "#" + zeile('2')}, {"erstattung", "vorgesehen"},
                     {"konto", PRIVAT}, {"person", PERSON}, {"zahlungsdatum", "2024-03-01"}}));
  // An outlay lists both the refund and the private payment, in the order of their keys: DE02
  // sorts before DE89.
  EXPECT_EQ(z.at({"beleg", sha('b')})["buchungen"],
            Json::array({FIRMA + "#" + zeile('3'), PRIVAT + "#" + zeile('2')}));

  // States read from consistent rows must pass the same check that the hand-built states go
  // through below.
  EXPECT_NO_THROW(pruefe_wirtschaft(z));
  EXPECT_EQ(beleg_key(conn, rechnung), sha('a'));
  EXPECT_EQ(buchung_key(conn, zahlung), FIRMA + "#" + zeile('1'));
  EXPECT_EQ(konto_key(conn, privat), PRIVAT);
  // An unknown id gives an empty key and no exception, so a caller has to test for it; zustaende,
  // by contrast, refuses unknown ids.
  EXPECT_EQ(beleg_key(conn, 999), "");

  EXPECT_EQ(meldung([&] { zustaende(conn, Menge{{999}, {}, {}}); }), "Fehlende Abhängigkeit: documents.");
  EXPECT_EQ(meldung([&] { zustaende(conn, Menge{{}, {999}, {}}); }), "Fehlende Abhängigkeit: buchungen.");
}

// A consistent set: an invoice paid in full by a business line, and an
// outlay paid privately and refunded from the business account.
Zustaende gueltig() {
  // The three lines are the invoice payment, the private payment of the outlay and its refund.
  const std::string l1 = FIRMA + "#" + zeile('1'), lp = PRIVAT + "#" + zeile('2'), lr = FIRMA + "#" + zeile('3');
  auto original = [](long long cents) {
    return Json{{"betrag_cents", cents}, {"waehrung", "EUR"}, {"buchungsdatum", "2024-03-05"}};
  };
  // Both documents start as paid invoices over 11900 and differ at first only in their lines; the
  // outlay's differences are set further down.
  auto beleg = [](const Json& buchungen) {
    return Json{{"kategorie", {{"kategorie", "BELEG"}}},
                {"grundlage", {{"document_type", "INCOMING_INVOICE"}, {"currency", "EUR"}, {"gross_amount_cents", 11900}}},
                {"nutzung", "betrieblich"},
                {"status", "PAID"},
                {"zahldatum", nullptr},
                {"zahldatum_entscheidung", nullptr},
                {"auslage", nullptr},
                {"skonto", nullptr},
                {"skonto_positionen", Json::array()},
                {"forderungsbasis", {{"mahnkosten_cents", 0}, {"zinsen_cents", 0}, {"tilgung", "gesetzlich"}, {"privatkunde", 0}}},
                {"fristen", Json::array({{{"due_date", "2024-04-01"}, {"kind", "payment"}, {"note", nullptr}, {"dismissed_at", nullptr}}})},
                {"buchungen", buchungen}};
  };
  Zustaende z;
  z[{"konto", FIRMA}] = {{"art", "FIRMA"}, {"waehrung", "EUR"}, {"person", nullptr}};
  z[{"konto", PRIVAT}] = {{"art", "PRIVAT"}, {"waehrung", "EUR"}, {"person", PERSON}};
  // The link is stored on both sides: the line names its document, and the document lists the line
  // in buchungen. Whoever changes one side must change the other, or the membership check refuses
  // the set.
  z[{"buchung", l1}] = {{"original", original(-11900)}, {"konto", FIRMA}, {"beleg", sha('a')}, {"zuordnung", "hand"},
                        {"zahlungen", Json::array({{{"beleg", sha('a')}, {"betrag_cents", -11900}, {"zuordnung", "hand"}, {"grund", ""}}})},
                        {"erstattungen", Json::array()}};
  z[{"buchung", lp}] = {{"original", original(-5000)}, {"konto", PRIVAT}, {"beleg", nullptr}, {"zuordnung", nullptr},
                        {"zahlungen", Json::array()}, {"erstattungen", Json::array()}};
  // The refund line has no direct document; its tie to the outlay is the share of 5000, which uses
  // up the line of -5000.
  z[{"buchung", lr}] = {{"original", original(-5000)}, {"konto", FIRMA}, {"beleg", nullptr}, {"zuordnung", nullptr},
                        {"zahlungen", Json::array()},
                        {"erstattungen", Json::array({{{"beleg", sha('b')}, {"betrag_cents", 5000}, {"bestaetigt_aus", "hand"}}})}};
  z[{"beleg", sha('a')}] = beleg(Json::array({l1}));
  auto b = beleg(Json::array({lr, lp}));
  b["status"] = "OPEN";
  // The outlay refers to the private line, and its person is the owner of the private account;
  // cases below break each of these ties.
  b["auslage"] = {{"zahlungsdatum", "2024-03-01"}, {"betrag_cents", 5000}, {"erstattung", "vorgesehen"},
                  {"person", PERSON}, {"konto", PRIVAT}, {"buchung", lp}};
  z[{"beleg", sha('b')}] = b;
  return z;
}

TEST(Wirtschaft, EveryEconomicFaultIsRefusedWithItsOwnSentence) {
  // The unchanged set must pass first, otherwise a case could be refused for a fault of the base
  // and not for its own change.
  ASSERT_NO_THROW(pruefe_wirtschaft(gueltig()));
  // The cases write through operator[], which would silently add an entry for a mistyped key;
  // hence the shared key constants.
  const Schluessel L1{"buchung", FIRMA + "#" + zeile('1')}, LP{"buchung", PRIVAT + "#" + zeile('2')},
      LR{"buchung", FIRMA + "#" + zeile('3')}, A{"beleg", sha('a')}, B{"beleg", sha('b')}, KP{"konto", PRIVAT};
  // was names the case in a failure report, aendern spoils a valid set, and satz is the exact
  // refusal expected.
  struct Fall {
    const char* was;
    std::function<void(Zustaende&)> aendern;
    const char* satz;
  };
  // Each change should trip its own check and no other first. The limit cases miss by the smallest
  // step: -11901 against a line of -11900, 5001 against 5000, an outlay of 4999 against a refund
  // of 5000, and a number one above the largest signed 64-bit value.
  const std::vector<Fall> faelle = {
      {"share with a local id", [&](Zustaende& z) { z[L1]["zahlungen"][0]["document_id"] = 7; },
       "Lokale IDs sind keine globalen Relationsbezüge."},
      {"outlay with a local id", [&](Zustaende& z) { z[B]["auslage"]["id"] = 7; },
       "Lokale IDs sind keine globalen Relationsbezüge."},
      {"reminder that is no deadline", [&](Zustaende& z) { z[A]["fristen"][0]["kind"] = "custom"; },
       "Keine finanzielle Frist."},
      {"line amount as text", [&](Zustaende& z) { z[L1]["original"]["betrag_cents"] = "-11900"; },
       "Keine originalen Centbeträge."},
      {"line amount beyond 64 bits", [&](Zustaende& z) { z[L1]["original"]["betrag_cents"] = 9223372036854775808ull; },
       "Keine originalen Centbeträge."},
      {"account of the line missing", [&](Zustaende& z) { z.erase({"konto", FIRMA}); }, "Kontobezug fehlt."},
      {"two shares for one document",
       [&](Zustaende& z) { z[L1]["zahlungen"].push_back(z[L1]["zahlungen"][0]); }, "Doppelte Anteile im Manifest."},
      {"refund on an incoming line", [&](Zustaende& z) { z[LR]["original"]["betrag_cents"] = 5000; },
       "Erstattung ist keine Lieferantenzahlung."},
      {"refund from a private account", [&](Zustaende& z) { z[LR]["konto"] = PRIVAT; },
       "Erstattung ist keine Lieferantenzahlung."},
      {"shares one cent over the line", [&](Zustaende& z) { z[L1]["zahlungen"][0]["betrag_cents"] = -11901; },
       "Zahlungsanteile übersteigen Bankoriginal."},
      {"refunds one cent over the line", [&](Zustaende& z) { z[LR]["erstattungen"][0]["betrag_cents"] = 5001; },
       "Erstattungen übersteigen Bankoriginal."},
      {"refund of zero", [&](Zustaende& z) { z[LR]["erstattungen"][0]["betrag_cents"] = 0; },
       "Keine originalen Centbeträge."},
      {"share in another currency", [&](Zustaende& z) { z[A]["grundlage"]["currency"] = "USD"; },
       "Beleg oder gleiche Währung fehlt."},
      {"share for a document without extraction", [&](Zustaende& z) { z[A]["grundlage"] = nullptr; },
       "Beleg oder gleiche Währung fehlt."},
      {"direct document without its share",
       [&](Zustaende& z) {
         // The second document also has to list the line, otherwise the membership check could
         // object. What remains is the intended contradiction: the line points directly at one
         // document while its share names the other.
         z[L1]["beleg"] = sha('b');
         z[B]["buchungen"] = Json::array({FIRMA + "#" + zeile('1'), FIRMA + "#" + zeile('3'), PRIVAT + "#" + zeile('2')});
       },
       "Direkte Zahlung und Anteile widersprechen sich."},
      {"refund without a claim", [&](Zustaende& z) { z[B]["auslage"]["erstattung"] = "nicht_vorgesehen"; },
       "Erstattung ohne Auslagenanspruch."},
      {"unknown category", [&](Zustaende& z) { z[A]["kategorie"]["kategorie"] = "RECHNUNG"; },
       "Unbekannte Dokumentkategorie."},
      {"a paper that is still paid", [&](Zustaende& z) { z[A]["kategorie"]["kategorie"] = "UNTERLAGE"; },
       "Nichtbeleg trägt noch eine Finanzrolle."},
      {"memberships that disagree", [&](Zustaende& z) { z[A]["buchungen"] = Json::array(); },
       "Beleg- und Buchungsmitgliedschaften widersprechen sich."},
      {"dunning costs as text", [&](Zustaende& z) { z[A]["forderungsbasis"]["mahnkosten_cents"] = "5"; },
       "Keine originalen Centbeträge."},
      {"outlay for private use", [&](Zustaende& z) { z[B]["nutzung"] = "privat"; },
       "Keine betriebliche Lieferantenauslage."},
      {"outlay for an outgoing invoice", [&](Zustaende& z) { z[B]["grundlage"]["document_type"] = "OUTGOING_INVOICE"; },
       "Keine betriebliche Lieferantenauslage."},
      {"refunds above the outlay", [&](Zustaende& z) { z[B]["auslage"]["betrag_cents"] = 4999; },
       "Erstattungsanspruch überschritten."},
      {"refund account of someone else", [&](Zustaende& z) { z[KP]["person"] = std::string(32, 'd'); },
       "Erstattungskonto gehört nicht der Person."},
      {"outlay paid by an incoming line", [&](Zustaende& z) { z[LP]["original"]["betrag_cents"] = 5000; },
       "Auslagenreferenz ist keine private Zahlung gleicher Währung."},
      {"unknown status", [&](Zustaende& z) { z[A]["status"] = "BEZAHLT"; }, "Unbekannter Belegzustand."},
      {"discount split that does not add up",
       [&](Zustaende& z) {
         // 200 and 37 make 237, one cent short of 238. The line is left null so that no missing
         // reference gets in the way.
         z[A]["skonto"] = {{"skonto_cents", 238}, {"bemessung_cents", 200}, {"vorsteuer_cents", 37}, {"buchung", nullptr}};
       },
       "Skonto- und Steueraufteilung widersprechen sich."},
      {"discount line outside the set",
       [&](Zustaende& z) { z[A]["skonto"] = {{"skonto_cents", 200}, {"buchung", FIRMA + "#" + zeile('9')}}; },
       "Skontobuchung fehlt."},
  };
  for (const auto& f : faelle) {
    // A new set for each case keeps one change from leaking into the next.
    auto z = gueltig();
    f.aendern(z);
    // If the spoiled set were accepted, meldung would return an empty string and the comparison
    // would fail.
    EXPECT_EQ(meldung([&] { pruefe_wirtschaft(z); }), f.satz) << f.was;
  }
}

// The document gets one fact of each kind first: a direct line, a share of another line, a
// discount, a reminder, claim costs and a paid status.
TEST_F(Finanzzustand, RemovingAFinanceRoleClearsItsFactsButRefusesInvoicesAndOutlays) {
  const auto k = konto(FIRMA, "FIRMA");
  const auto d = beleg('a');
  const long long dd = d;
  const auto direkt = buchung(k, '1', -11900, d);
  const auto geteilt = buchung(k, '2', -100);
  conn.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, -100)",
               {static_cast<long long>(geteilt), dd});
  conn.execute("INSERT INTO skonto (document_id, satz_hundertstel) VALUES (?, 200)", {dd});
  conn.execute("INSERT INTO reminders (document_id, due_date, kind) VALUES (?, '2024-04-01', 'payment')", {dd});
  conn.execute("INSERT INTO forderungen (document_id, mahnkosten_cents) VALUES (?, 500)", {dd});
  // The category changes before the role is removed. A document of this category that still has
  // payments is refused by the check, so the removal has to make the set consistent again.
  conn.execute("UPDATE documents SET workflow_status = 'PAID', kategorie = 'UNTERLAGE' WHERE id = ?", {dd});

  // The result names just the line that was assigned directly; the line tied by a share is not
  // reported.
  EXPECT_EQ(rolle_entfernen(conn, d), std::vector<std::int64_t>{direkt});
  // Both lines are named explicitly, since once the links are gone the document no longer leads to
  // them.
  const auto menge = abschluss(conn, Menge{{d}, {direkt, geteilt}, {}});
  EXPECT_NO_THROW(pruefe_wirtschaft(zustaende(conn, menge)));
  // Read without abschluss, so the map holds this one document and begin() is sure to be it.
  const auto z = zustaende(conn, Menge{{d}, {}, {}});
  EXPECT_TRUE(finanzrelationen::neutral("beleg", z.begin()->second));
  // beleg() stored an extraction, but the state must no longer show one.
  EXPECT_TRUE(z.begin()->second["grundlage"].is_null());

  // Even an outlay with no refund foreseen blocks the removal, and no bank line is needed for
  // that.
  const auto auslage = beleg('b', "5000");
  conn.execute("INSERT INTO auslagen (document_id, person_id, zahlungsdatum, betrag_cents, erstattung) VALUES "
               "(?, ?, '2024-03-01', 5000, 'nicht_vorgesehen')",
               {static_cast<long long>(auslage), static_cast<long long>(person())});
  EXPECT_EQ(meldung([&] { rolle_entfernen(conn, auslage); }),
            "Auslage oder Erstattung muss vor der Umdeutung ausdrücklich geklärt werden.");
  // The empty amount means that no extraction is written, so the refusal below rests on the source
  // column and not on the document type.
  const auto eigene = beleg('e', "", "OUTGOING_INVOICE");
  conn.execute("UPDATE documents SET source = 'rechnung' WHERE id = ?", {static_cast<long long>(eigene)});
  EXPECT_EQ(meldung([&] { pruefe_entfernung(conn, eigene); }), "Eine gestellte Rechnung bleibt ein Finanzbeleg.");
}

}  // namespace
}  // namespace fendrel::finanzzustand
