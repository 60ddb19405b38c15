// Finance relations between two instances of the real program in two network
// namespaces: a payment matched on one device arrives on the other, and a
// bank line matched to different invoices on both is shown as a conflict on
// both, decided on one, and ends the same on both. Skips where namespaces
// cannot be made (not root, no `ip`).
#include "federation/finanzgeraete.hpp"
#include "federation/verbund_instanzen.hpp"

#include <map>
#include <memory>
#include <set>
#include <thread>

#include "fendrel/federation/verbund.hpp"

namespace fendrel {
namespace {

using namespace test::verbund_ende;
using FinanzrelationenEndeZuEnde = Namensraumtest;
using util::Json;
namespace fr = finanzrelationen;

const std::string ZWEITE_ZEILE = std::string(32, 'c');

// The same stock on both devices: three invoices, one account, two lines.
// Waits until the pulls that pairing starts by itself (the guest's at once,
// the host's after three seconds) are over: a run by hand waits for a running one.
void nach_den_ersten_abgleichen(std::initializer_list<Instanz*> geraete) {
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (auto* i : geraete) abgleichen(*i);
}

struct Bestand {
  std::unique_ptr<test::Finanzgeraet> g;
  std::map<std::string, std::int64_t> belege;
  std::int64_t zweite = 0;

  void anlegen(Instanz& i) {
    std::map<std::string, std::string> shas;
    for (const char* name : {"eins", "zwei", "drei"})
      shas[name] = beleg_ablegen(i.dir.path(), std::string(name) + ".pdf", std::string("%PDF-1.4\n% ") + name + "\n%%EOF\n");
    g = std::make_unique<test::Finanzgeraet>(config::load_settings(i.dir.path()).db_path(),
                                             verbund::selbst(i.dir.path()).kennung);
    auto& c = g->conn;
    for (const auto& [name, sha] : shas) {
      const auto id = c.scalar("SELECT id FROM documents WHERE sha256 = ?", {sha}).as_int();
      belege[name] = id;
      c.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {id});
      c.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, currency, "
                "invoice_number) VALUES (?, 'INCOMING_INVOICE', 0.9, 10000, 'EUR', ?)",
                {id, "RE-" + name});
    }
    c.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES (?, 'Bank', 'Firma', 'FIRMA')", {test::IBAN});
    g->konto = c.last_insert_rowid();
    for (const auto& zeile : {test::ZEILE, ZWEITE_ZEILE}) {
      c.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, gegenpartei) "
                "VALUES (?, '2026-01-05', -10000, ?, 'Lieferant')",
                {g->konto, zeile});
      (zeile == test::ZEILE ? g->buchung : zweite) = c.last_insert_rowid();
    }
    g->dok = belege["eins"];
    c.commit();
    auto m = g->alles();
    for (const auto& [_, id] : belege) m.belege.insert(id);
    m.buchungen.insert(zweite);
    g->bestand(m);
  }

  // A person links the line to the invoice on the document's page: the
  // program's own finance action records and journals it.
  void zahlen(Instanz& i, std::int64_t buchung, const std::string& beleg) {
    const auto r = i.anfrage("POST", "/api/belege/" + std::to_string(belege[beleg]) + "/zahlung/zuordnen",
                             Json{{"buchung_id", buchung}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  void loesen(Instanz& i, std::int64_t buchung, const std::string& beleg) {
    const auto r = i.anfrage("POST", "/api/belege/" + std::to_string(belege[beleg]) + "/zahlung/loesen",
                             Json{{"buchung_id", buchung}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(FinanzrelationenEndeZuEnde, APaymentArrivesAndAConflictIsDecidedOnOneDeviceAndConverges) {
  if (!paar_aufbauen()) return;
  Instanz& erster = paar().erster;
  Instanz& zweiter = paar().zweiter;
  Bestand a, b;
  a.anlegen(erster);
  b.anlegen(zweiter);
  ASSERT_TRUE(beide_starten(erster, zweiter));

  const auto code = util::loads(erster.anfrage("POST", "/api/verbund/code").body)["code"]["ziffern"].get<std::string>();
  auto r = zweiter.anfrage("POST", "/api/verbund/beitreten",
                           Json{{"adresse", "https://" + erster.ip + ":8443"}, {"code", code}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto konflikte = [&](Instanz& i) { return util::loads(i.anfrage("GET", "/api/verbund/konflikte").body); };
  auto kopf = [](Bestand& x, const std::string& art, const std::string& key) {
    return fr::kanonisch(fr::kopf(x.g->conn, art, key));
  };

  // a payment matched on the first device appears on the second
  a.zahlen(erster, a.g->buchung, "eins");
  abgleichen(zweiter);
  auto& bc = b.g->conn;
  EXPECT_EQ(bc.scalar("SELECT document_id FROM buchungen WHERE id = ?", {b.g->buchung}).as_int(), b.belege["eins"]);
  EXPECT_EQ(bc.scalar("SELECT workflow_status FROM documents WHERE id = ?", {b.belege["eins"]}).as_text(), "PAID");
  EXPECT_EQ(kopf(a, "buchung", test::BUCHUNG), kopf(b, "buchung", test::BUCHUNG));

  // the second line paid "zwei" there and "drei" here: a conflict on both
  const std::string zweite_zeile = test::IBAN + "#" + ZWEITE_ZEILE;
  a.zahlen(erster, a.zweite, "zwei");
  b.zahlen(zweiter, b.zweite, "drei");
  abgleichen(zweiter);
  abgleichen(erster);
  const auto dort = konflikte(erster);
  const auto hier = konflikte(zweiter);
  ASSERT_EQ(dort["konflikte"].size(), 1u) << dort.dump();
  ASSERT_EQ(hier["konflikte"].size(), 1u) << hier.dump();
  EXPECT_EQ(hier["ich"], verbund::selbst(zweiter.dir.path()).name);

  // decided on the second device, the first takes the decision over
  const auto k = hier["konflikte"][0];
  r = zweiter.anfrage("POST", "/api/verbund/konflikte/entscheiden",
                      Json{{"id", std::to_string(k["id"].get<std::int64_t>())}, {"wahl", "eigen"}, {"token", k["token"]}}
                          .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(util::loads(r.body)["konflikte"].empty());
  abgleichen(erster);
  abgleichen(zweiter);
  EXPECT_TRUE(konflikte(erster)["konflikte"].empty());
  EXPECT_TRUE(konflikte(zweiter)["konflikte"].empty());
  EXPECT_EQ(a.g->conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {a.zweite}).as_int(), a.belege["drei"]);
  EXPECT_EQ(kopf(a, "buchung", zweite_zeile), kopf(b, "buchung", zweite_zeile));
  for (const auto& x : {&a, &b})
    EXPECT_EQ(x->g->conn.scalar("SELECT count(*) FROM verbund_journal WHERE tabelle = 'finanzrelation' AND "
                                "angewendet = 0")
                  .as_int(),
              0);
}


// Four devices. C takes over A's payment before A and B decide their
// conflict; A keeps its own version, which discards the revision C holds.
// B and C, and E joining the group only afterwards, all end on the decided
// state with nothing left waiting and no conflict shown.
TEST_F(FinanzrelationenEndeZuEnde, ADecisionReachesEveryDeviceAlsoOneHoldingTheDiscardedVersionAndALaterOne) {
  if (!gruppe_aufbauen(4)) return;
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& c = gruppe()[2];
  Instanz& e = gruppe()[3];
  Bestand x[4];
  for (int i = 0; i < 4; ++i) x[i].anlegen(gruppe()[i]);
  gruppe().starten();
  // C and, later, E are paired with A only: what B does reaches them through A.
  koppeln(a, b);
  koppeln(a, c);
  // Pairing starts a pull of its own on both sides (the host's a few seconds
  // later); they end before the steps below, which need to know who has what.
  nach_den_ersten_abgleichen({&a, &b, &c});
  auto konflikte = [](Instanz& i) { return util::loads(i.anfrage("GET", "/api/verbund/konflikte").body)["konflikte"]; };
  auto beleg_der_zeile = [](Bestand& y) {
    return y.g->conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {y.zweite});
  };

  // A pays "zwei" with the second line, then B pays "drei" with it; C takes
  // A's version before A has B's.
  x[0].zahlen(a, x[0].zweite, "zwei");
  x[1].zahlen(b, x[1].zweite, "drei");
  abgleichen(c);
  ASSERT_EQ(beleg_der_zeile(x[2]).as_int(), x[2].belege["zwei"]);
  abgleichen(a);
  abgleichen(b);
  const auto hier = konflikte(a);
  ASSERT_EQ(hier.size(), 1u) << hier.dump();
  ASSERT_EQ(konflikte(b).size(), 1u);

  // A keeps its own version ("zwei").
  auto r = a.anfrage("POST", "/api/verbund/konflikte/entscheiden",
                     Json{{"id", std::to_string(hier[0]["id"].get<std::int64_t>())}, {"wahl", "eigen"},
                          {"token", hier[0]["token"]}}
                         .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  abgleichen(b);
  abgleichen(c);
  koppeln(a, e);
  abgleichen(e);
  for (Instanz* i : {&b, &c, &e, &a}) abgleichen(*i);

  const std::string zweite_zeile = test::IBAN + "#" + ZWEITE_ZEILE;
  const auto entschieden = fr::kanonisch(fr::kopf(x[0].g->conn, "buchung", zweite_zeile));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(gruppe()[i].ip);
    auto& y = x[i];
    EXPECT_EQ(beleg_der_zeile(y).as_int(), y.belege["zwei"]);
    EXPECT_EQ(y.g->conn.scalar("SELECT count(*) FROM zahlungsanteile WHERE document_id = ?", {y.belege["drei"]}).as_int(),
              0);
    EXPECT_EQ(y.g->conn.scalar("SELECT workflow_status FROM documents WHERE id = ?", {y.belege["zwei"]}).as_text(),
              "PAID");
    EXPECT_EQ(y.g->conn.scalar("SELECT workflow_status FROM documents WHERE id = ?", {y.belege["drei"]}).as_text(),
              "OPEN");
    EXPECT_EQ(fr::kanonisch(fr::kopf(y.g->conn, "buchung", zweite_zeile)), entschieden);
    EXPECT_TRUE(konflikte(gruppe()[i]).empty()) << konflikte(gruppe()[i]).dump();
    EXPECT_EQ(y.g->conn.scalar("SELECT count(*) FROM verbund_journal WHERE tabelle = 'finanzrelation' AND "
                               "angewendet = 0")
                  .as_int(),
              0);
    EXPECT_EQ(y.g->conn.scalar("SELECT group_concat(tabelle || '.' || feld) FROM verbund_journal WHERE angewendet = 0")
                  .opt_text()
                  .value_or(""),
              "");
  }
}

// Three devices, B and C paired with A only. A line that A assigned before
// pairing, then released, then assigned to another invoice, shows the same
// assignment on B and C after their pulls, also when C is killed in the
// middle of the pull that brings the re-assignment. An assignment that comes
// in the per-line form alone (as a device of an older version writes it)
// changes nothing and is listed as waiting with its reason.
TEST_F(FinanzrelationenEndeZuEnde, ABankLineAssignedReleasedAndReassignedOnOneDeviceShowsTheSameOnEveryDevice) {
  if (!gruppe_aufbauen(3)) return;
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& c = gruppe()[2];
  Bestand x[3];
  for (int i = 0; i < 3; ++i) x[i].anlegen(gruppe()[i]);
  gruppe().starten();
  const std::string erste_zeile = test::BUCHUNG;
  const std::string zweite_zeile = test::IBAN + "#" + ZWEITE_ZEILE;

  // What each device shows for the first line: the invoice it pays, the
  // amount of its payment shares in cents, and the states of the invoices.
  struct Sicht {
    std::string beleg;
    std::int64_t anteile;
    std::string eins, zwei;
  };
  auto sicht = [](Bestand& y) {
    auto& k = y.g->conn;
    std::string beleg;
    for (const auto& [name, id] : y.belege)
      if (k.scalar("SELECT document_id FROM buchungen WHERE id = ?", {y.g->buchung}).opt_int() == id) beleg = name;
    return Sicht{beleg,
                 k.scalar("SELECT COALESCE(SUM(abs(betrag_cents)), 0) FROM zahlungsanteile WHERE buchung_id = ?",
                          {y.g->buchung})
                     .as_int(),
                 k.scalar("SELECT workflow_status FROM documents WHERE id = ?", {y.belege["eins"]}).as_text(),
                 k.scalar("SELECT workflow_status FROM documents WHERE id = ?", {y.belege["zwei"]}).as_text()};
  };
  auto nichts_wartet = [&](int i) {
    SCOPED_TRACE(gruppe()[i].ip);
    EXPECT_EQ(x[i].g->conn.scalar("SELECT group_concat(tabelle || '.' || feld) FROM verbund_journal WHERE angewendet = 0")
                  .opt_text()
                  .value_or(""),
              "");
    EXPECT_EQ(fr::kanonisch(fr::kopf(x[i].g->conn, "buchung", erste_zeile)),
              fr::kanonisch(fr::kopf(x[0].g->conn, "buchung", erste_zeile)));
  };
  auto pruefen = [&](const std::string& beleg, std::int64_t anteile, const std::string& eins, const std::string& zwei) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(gruppe()[i].ip);
      const auto s = sicht(x[i]);
      EXPECT_EQ(s.beleg, beleg);
      EXPECT_EQ(s.anteile, anteile);
      EXPECT_EQ(s.eins, eins);
      EXPECT_EQ(s.zwei, zwei);
      nichts_wartet(i);
    }
  };

  // The line of -100,00 € pays the invoice "eins" of 100,00 € in full
  // (10000 cents), assigned on A before any device is paired.
  x[0].zahlen(a, x[0].g->buchung, "eins");
  koppeln(a, b);
  koppeln(a, c);
  abgleichen(b);
  abgleichen(c);
  pruefen("eins", 10000, "PAID", "OPEN");

  // released on A: no share is left, the invoice is open again everywhere
  x[0].loesen(a, x[0].g->buchung, "eins");
  abgleichen(b);
  abgleichen(c);
  pruefen("", 0, "OPEN", "OPEN");

  // Re-assigned on A, to "zwei" and back to "eins" and to "zwei" again; C is
  // killed while its pull runs (a pull takes some tens of milliseconds, so at
  // a different point each time) and pulls again after its restart.
  const std::string vorher[] = {"", "zwei", "eins"};
  const std::string ziel[] = {"zwei", "eins", "zwei"};
  const int nach_ms[] = {5, 20, 40};
  for (int runde = 0; runde < 3; ++runde) {
    SCOPED_TRACE(nach_ms[runde]);
    if (!vorher[runde].empty()) x[0].loesen(a, x[0].g->buchung, vorher[runde]);
    x[0].zahlen(a, x[0].g->buchung, ziel[runde]);
    abgleichen(b);
    std::thread zug([&] {
      try {
        (void)c.anfrage("POST", "/verbund/abgleichen");
      } catch (const std::exception&) {
        // the answer is cut off by the kill
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(nach_ms[runde]));
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    c.pid = -1;
    zug.join();
    c.starten(a.ip);
    ASSERT_TRUE(c.bereit()) << util::try_read_file(c.dir / "ausgabe.txt").value_or("");
    c.anmelden();
    abgleichen(c);
    const bool zwei = ziel[runde] == "zwei";
    pruefen(ziel[runde], 10000, zwei ? "OPEN" : "PAID", zwei ? "PAID" : "OPEN");
  }

  // The per-line form alone: A's journal gets the second line on "drei"
  // without the line's finance state. B leaves the line as it is and lists
  // the entry as waiting, with why.
  ASSERT_TRUE(journal::schreibe(x[0].g->conn, "buchung", zweite_zeile, "beleg",
                                Json(x[0].g->conn.scalar("SELECT sha256 FROM documents WHERE id = ?",
                                                         {x[0].belege["drei"]})
                                         .as_text())));
  x[0].g->conn.commit();
  abgleichen(b);
  EXPECT_TRUE(x[1].g->conn.scalar("SELECT document_id FROM buchungen WHERE id = ?", {x[1].zweite}).is_null());
  const auto lage = util::loads(b.anfrage("GET", "/api/verbund/lage").body);
  bool gelistet = false;
  for (const auto& w : lage["wartend"])
    if (w["art"] == "Zuordnungen von Kontobewegungen" && w["anzahl"] == 1 &&
        w["grund"].get<std::string>().find("ältere") != std::string::npos)
      gelistet = true;
  EXPECT_TRUE(gelistet) << lage["wartend"].dump();
}

}  // namespace
}  // namespace fendrel

namespace fendrel {
namespace {

using namespace test::verbund_ende;
using util::Json;
namespace fr = finanzrelationen;

// A rent invoice of 50,00 € (5000 cents) from the landlord, read as it is
// when its reading is done, and a business account on `i`; the invoice's id.
std::int64_t miete_ablegen(Instanz& i, const std::string& iban, bool konto, std::string& sha) {
  sha = beleg_ablegen(i.dir.path(), "miete.pdf", "%PDF-1.4\n% Miete Januar\n%%EOF\n");
  auto conn = db::connect(config::load_settings(i.dir.path()).db_path());
  const auto id = conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {sha}).as_int();
  conn.execute("UPDATE documents SET status = 'PROCESSED', kategorie = 'BELEG' WHERE id = ?", {id});
  conn.execute("INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, currency, "
               "supplier, invoice_number, document_date) VALUES (?, 'INCOMING_INVOICE', 0.9, 5000, 'EUR', "
               "'Vermieter GmbH', 'R-1', '2024-01-02')",
               {id});
  if (konto)
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES (?, 'Bank', 'Firma', 'FIRMA')", {iban});
  conn.commit();
  return id;
}

// January's statement uploaded on the accounts page of `i` (consent given
// first): rent of 50,00 € to the landlord and an income of 250,00 €.
void auszug_hochladen(Instanz& i, const std::string& iban) {
  ASSERT_EQ(i.anfrage("POST", "/api/datenschutz/zustimmung", Json{{"zustimmen", true}}.dump()).status, 200);
  const std::string auszug = ":20:STARTUMSE\n:25:" + iban + "\n:60F:C240101EUR1000,00\n:61:2401050105D50,00NDDTNONREF\n"
                             ":86:105?20SVWZ+Miete Januar?32Vermieter GmbH\n:61:2401200120C250,00NTRFNONREF\n"
                             ":86:166?20SVWZ+Rechnung 12?32Kunde AG\n:62F:C240120EUR1200,00\n-\n";
  const std::string grenze = "----fendrelgrenze";
  test::HttpAnfrage hoch;
  hoch.method = "POST";
  hoch.url = i.url("/api/konten/datei");
  hoch.zertifikat_egal = true;
  hoch.body = "--" + grenze + "\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"januar.sta\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" + auszug + "\r\n--" + grenze + "--\r\n";
  hoch.headers = {"Content-Type: multipart/form-data; boundary=" + grenze, "Cookie: " + i.keks};
  const auto r = in_netz(i.ns, [&] { return test::http(hoch); });
  ASSERT_EQ(r.status, 200) << r.body;
}

// The rent line's payment on `i`: the document it pays, the share in cents
// and that document's state; empty when the line pays nothing.
struct Zahlung {
  std::string beleg;
  std::int64_t cents;
  std::string zustand;
};
Zahlung mietzahlung(Instanz& i) {
  auto conn = db::connect(config::load_settings(i.dir.path()).db_path());
  auto z = conn.query_one("SELECT d.sha256, abs(z.betrag_cents), d.workflow_status FROM zahlungsanteile z JOIN "
                          "documents d ON d.id = z.document_id JOIN buchungen b ON b.id = z.buchung_id WHERE "
                          "b.betrag_cents = -5000");
  return z ? Zahlung{(*z)[0].as_text(), (*z)[1].as_int(), (*z)[2].as_text()} : Zahlung{"", 0, ""};
}

// A statement read on A pays an invoice by itself; D pairs with A only
// afterwards. The invoice reaches D with its sidecar, which already says it
// is paid, before the line that pays it: after D's first pull the line pays
// the invoice on D too, with the same share and finance state as on A.
TEST_F(FinanzrelationenEndeZuEnde, ADeviceJoiningLaterGetsThePaymentAStatementMadeBeforehand) {
  if (!paar_aufbauen()) return;
  Instanz& a = paar().erster;
  Instanz& d = paar().zweiter;
  const std::string iban = "DE89370400440532013000";
  std::string sha;
  miete_ablegen(a, iban, true, sha);
  ASSERT_TRUE(beide_starten(a, d));

  auszug_hochladen(a, iban);

  // 50,00 € are 5000 cents, paid by the line of -50,00 €.
  const auto hier = mietzahlung(a);
  ASSERT_EQ(hier.beleg, sha) << "the statement did not pay the invoice on A";
  ASSERT_EQ(hier.cents, 5000);

  koppeln(a, d);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  abgleichen(d);
  const auto dort = mietzahlung(d);
  EXPECT_EQ(dort.beleg, sha);
  EXPECT_EQ(dort.cents, 5000);
  EXPECT_EQ(dort.zustand, hier.zustand);
  auto conn_a = db::connect(config::load_settings(a.dir.path()).db_path());
  auto conn_d = db::connect(config::load_settings(d.dir.path()).db_path());
  EXPECT_EQ(fr::kanonisch(fr::kopf(conn_d, "beleg", sha)), fr::kanonisch(fr::kopf(conn_a, "beleg", sha)));
  EXPECT_EQ(conn_d.scalar("SELECT group_concat(tabelle || '.' || feld) FROM verbund_journal WHERE angewendet = 0")
                .opt_text()
                .value_or(""),
            "");
}

}  // namespace
}  // namespace fendrel

namespace fendrel {
namespace {

using namespace test::verbund_ende;
using util::Json;
namespace fr = finanzrelationen;

// B makes an invoice a paper while A's statement pays the same invoice
// automatically. Whatever waits afterwards on either device is a conflict
// the devices page lists; once B keeps its paper, both devices show it as a
// paper that nothing pays, and nothing waits.
TEST_F(FinanzrelationenEndeZuEnde, APaperOnOneDeviceAgainstAPaymentOnTheOtherIsAConflictNotASilentWait) {
  if (!paar_aufbauen()) return;
  Instanz& a = paar().erster;
  Instanz& b = paar().zweiter;
  const std::string iban = "DE89370400440532013000";
  std::string sha;
  // Both read the same invoice; only A has the account.
  const auto id_b = miete_ablegen(b, iban, false, sha);
  miete_ablegen(a, iban, true, sha);
  ASSERT_TRUE(beide_starten(a, b));
  koppeln(a, b);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  abgleichen(a);

  auto r = b.anfrage("POST", "/api/belege/" + std::to_string(id_b) + "/kategorie", Json{{"kategorie", "SONSTIGE"}, {"bestaetigt", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auszug_hochladen(a, iban);
  ASSERT_EQ(mietzahlung(a).beleg, sha) << "the statement did not pay the invoice on A";
  abgleichen(a);
  abgleichen(b);

  auto konflikte = [](Instanz& i) { return util::loads(i.anfrage("GET", "/api/verbund/konflikte").body)["konflikte"]; };
  auto wartend = [](Instanz& i) {
    auto conn = db::connect(config::load_settings(i.dir.path()).db_path());
    std::set<std::int64_t> ids;
    for (const auto& z : conn.query("SELECT id FROM verbund_journal WHERE angewendet = 0")) ids.insert(z[0].as_int());
    return ids;
  };
  Json liste;
  for (Instanz* i : {&a, &b}) {
    SCOPED_TRACE(i->ip);
    const auto k = konflikte(*i);
    std::set<std::int64_t> gelistet;
    for (const auto& x : k) gelistet.insert(x["id"].get<std::int64_t>());
    EXPECT_EQ(wartend(*i), gelistet) << k.dump();
    if (i == &b) liste = k;
  }
  ASSERT_EQ(liste.size(), 1u) << "B does not list A's payment as a conflict";

  // B keeps its paper: the line pays nothing on either device.
  r = b.anfrage("POST", "/api/verbund/konflikte/entscheiden",
                Json{{"id", std::to_string(liste[0]["id"].get<std::int64_t>())}, {"wahl", "eigen"},
                     {"token", liste[0]["token"]}}
                    .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  for (int runde = 0; runde < 2; ++runde)
    for (Instanz* i : {&a, &b}) abgleichen(*i);
  auto kategorie = [&](Instanz& i) {
    auto conn = db::connect(config::load_settings(i.dir.path()).db_path());
    return conn.scalar("SELECT kategorie FROM documents WHERE sha256 = ?", {sha}).opt_text().value_or("");
  };
  for (Instanz* i : {&a, &b}) {
    SCOPED_TRACE(i->ip);
    EXPECT_EQ(kategorie(*i), "SONSTIGE");
    EXPECT_EQ(mietzahlung(*i).cents, 0);
  }
  for (Instanz* i : {&a, &b}) {
    SCOPED_TRACE(i->ip);
    EXPECT_TRUE(konflikte(*i).empty()) << konflikte(*i).dump();
    EXPECT_TRUE(wartend(*i).empty());
  }
}

}  // namespace
}  // namespace fendrel
