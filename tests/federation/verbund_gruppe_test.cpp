// Three instances of the real program, each in a network namespace of its
// own on one bridge: what one device of the group does reaches every other,
// and a device removed on one is refused by all. Skips where namespaces
// cannot be made (not root, no `ip`, no bridge).
#include "federation/verbund_instanzen.hpp"

#include "fendrel/core/secrets.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "support/umgebungsvariable.hpp"

#include <atomic>
#include <thread>

namespace fendrel {
namespace {

using namespace test::verbund_ende;
using VerbundGruppe = Namensraumtest;
using util::Json;

// A peer call from `ns` with the secret a device holds, as that device would make it.
long mit_geheimnis(const std::string& ns, const std::string& url, const std::string& geheimnis,
                   const std::optional<Json>& body = std::nullopt, const std::string& als = "") {
  return in_netz(ns, [&] {
    util::http::Anfrage a;
    a.url = url;
    a.ohne_zertifikatspruefung = true;
    a.kopfzeilen = {std::string(verbund::KOPF_GEHEIMNIS) + ": " + geheimnis};
    if (!als.empty()) a.kopfzeilen.push_back(std::string(verbund::KOPF_KENNUNG) + ": " + als);
    if (body) {
      a.body = body->dump();
      a.kopfzeilen.push_back("Content-Type: application/json");
    }
    return util::http::senden(a).status;
  });
}

// Read fresh from the device's credential store (the process caches what it read).
std::string geheimnis_von(const Instanz& i) {
  return secrets::get_secret(i.dir.path(), verbund::GEHEIMNIS_NAME).value_or("");
}

void anhalten(Instanz& i) {
  ::kill(i.pid, SIGKILL);
  ::waitpid(i.pid, nullptr, 0);
  i.pid = -1;
}

TEST_F(VerbundGruppe, ARemovedDeviceIsRefusedByEveryMemberAndTheOthersKeepSyncingWithoutPairingAgain) {
  if (!gruppe_aufbauen(3)) return;
  // The test reads the devices' secrets from their credential stores.
  test::Umgebungsvariable hauptpasswort("FENDREL_MASTER_PASSWORD", HAUPTPASSWORT);
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& e = gruppe()[2];
  const auto sha = beleg_ablegen(a.dir.path(), "vorher.pdf", "%PDF-1.4\n% vorher\n%%EOF\n");
  gruppe().starten();
  koppeln(a, b);
  koppeln(a, e);
  koppeln(b, e);
  abgleichen(b);
  const auto a_id = verbund::selbst(a.dir.path()).kennung;
  const auto e_id = verbund::selbst(e.dir.path()).kennung;
  const auto alt = geheimnis_von(e);
  ASSERT_EQ(mit_geheimnis(e.ns, b.url("/verbund/pruefsummen"), alt), 200);

  // Knowing the group secret is not enough to hand a new one on: the member
  // named as sender must answer to it, and A does not know this one.
  const std::string falsch(43, 'x');
  EXPECT_EQ(mit_geheimnis(e.ns, b.url("/verbund/geheimnis"), alt, Json{{"geheimnis", falsch}, {"entfernt", Json::array()}},
                          a_id),
            409);
  EXPECT_EQ(mit_geheimnis(e.ns, b.url("/verbund/pruefsummen"), alt), 200) << "B kept the group's secret";

  // A removes E: B is told at once and keeps syncing with A.
  auto r = a.anfrage("POST", "/api/verbund/entkoppeln", Json{{"kennung", e_id}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(util::loads(r.body)["meldung"].get<std::string>().find("weitergegeben"), std::string::npos) << r.body;
  for (Instanz* i : {&a, &b})
    for (const auto& pfad : {std::string("/verbund/pruefsummen"), std::string("/verbund/journal"),
                             "/verbund/beleg/" + sha, std::string("/verbund/hallo")})
      EXPECT_EQ(mit_geheimnis(e.ns, i->url(pfad), alt), 403) << i->ip << pfad;
  // B forgot E as a partner too.
  const auto seite_b = util::loads(b.anfrage("GET", "/api/verbund").body);
  for (const auto& p : seite_b["partner"]) EXPECT_NE(p["kennung"], e_id);
  const auto neu = beleg_ablegen(a.dir.path(), "nachher.pdf", "%PDF-1.4\n% nachher\n%%EOF\n");
  abgleichen(b);
  abgleichen(a);
  {
    auto conn = db::connect(config::load_settings(b.dir.path()).db_path());
    EXPECT_TRUE(db::get_by_hash(conn, neu)) << "B pulled from A after the removal";
  }

  // A second removal while B is down: B gets the new secret at A's next run.
  anhalten(b);
  const auto vor_b = geheimnis_von(b);
  // A pairs with a device that is no partner of B and removes it again.
  koppeln(a, e);
  r = a.anfrage("POST", "/api/verbund/entkoppeln", Json{{"kennung", e_id}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(util::loads(r.body)["meldung"].get<std::string>().find("beim nächsten Abgleich"), std::string::npos)
      << r.body;
  b.starten(a.ip);
  ASSERT_TRUE(b.bereit());
  b.anmelden();
  abgleichen(a);
  EXPECT_EQ(mit_geheimnis(e.ns, b.url("/verbund/hallo"), vor_b), 403);
  abgleichen(b);
  EXPECT_EQ(geheimnis_von(b), geheimnis_von(a));
}


// C joined through B and is no partner of A. A removal on A reaches C through
// B before A's page says it is done, so no member answers the removed D's
// secret any more; D, at its next pull, says that it was removed and no
// longer lists A. A member out of reach is named, and gets the new secret at
// its partner's next pull.
TEST_F(VerbundGruppe, ARemovalReachesEveryMemberBeforeItIsDoneAndTheRemovedDeviceIsTold) {
  if (!gruppe_aufbauen(4)) return;
  test::Umgebungsvariable hauptpasswort("FENDREL_MASTER_PASSWORD", HAUPTPASSWORT);
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& c = gruppe()[2];
  Instanz& d = gruppe()[3];
  for (auto [i, name] : std::vector<std::pair<Instanz*, const char*>>{
           {&a, "Desktop-A"}, {&b, "Laptop-B"}, {&c, "Telefon-C"}, {&d, "Geraet-D"}})
    verbund::benenne(i->dir.path(), name);
  gruppe().starten();
  koppeln(a, b);
  koppeln(b, c);
  koppeln(a, d);
  const auto d_id = verbund::selbst(d.dir.path()).kennung;
  const auto alt = geheimnis_von(d);
  ASSERT_EQ(mit_geheimnis(d.ns, c.url("/verbund/journal"), alt, std::nullopt, d_id), 200);

  auto r = a.anfrage("POST", "/api/verbund/entkoppeln", Json{{"kennung", d_id}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(util::loads(r.body)["meldung"].get<std::string>().find("weitergegeben"), std::string::npos) << r.body;
  for (Instanz* i : {&a, &b, &c}) {
    EXPECT_EQ(mit_geheimnis(d.ns, i->url("/verbund/journal"), alt, std::nullopt, d_id), 403) << i->ip;
    EXPECT_EQ(geheimnis_von(*i), geheimnis_von(a)) << i->ip;
  }

  // D's next pull (this one, or a scheduled one just before it): told, and
  // A is no partner of D any more.
  ASSERT_EQ(d.anfrage("POST", "/verbund/abgleichen").status, 303);
  const auto seite = util::loads(d.anfrage("GET", "/api/verbund").body);
  EXPECT_TRUE(seite["partner"].empty()) << seite["partner"].dump();
  const auto meldungen = seite["letzter_lauf"].value("meldungen", Json::array()).dump();
  EXPECT_NE(meldungen.find("„Desktop-A“ hat dieses Gerät aus dem Verbund entfernt."), std::string::npos)
      << seite["letzter_lauf"].dump();

  // C is down: A's page names it, and C takes the secret from B once it is back.
  anhalten(c);
  koppeln(a, d);
  r = a.anfrage("POST", "/api/verbund/entkoppeln", Json{{"kennung", d_id}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(util::loads(r.body)["meldung"].get<std::string>().find("noch nicht erreicht: Telefon-C."),
            std::string::npos)
      << r.body;
  EXPECT_EQ(geheimnis_von(b), geheimnis_von(a));
  c.starten(b.ip);
  ASSERT_TRUE(c.bereit());
  c.anmelden();
  abgleichen(b);
  EXPECT_EQ(geheimnis_von(c), geheimnis_von(a));
}

// A and B give one document different categories; C, paired with B only,
// holds B's. A keeps its own: the decision reaches B, and C through B, and
// every device ends on A's category with no conflict open and nothing left
// waiting.
TEST_F(VerbundGruppe, AConflictDecisionReachesADeviceThatIsNoPartnerOfTheDecider) {
  if (!gruppe_aufbauen(3)) return;
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& c = gruppe()[2];
  std::string sha;
  for (Instanz* i : {&a, &b, &c}) sha = beleg_ablegen(i->dir.path(), "vertrag.pdf", "%PDF-1.4\n% vertrag\n%%EOF\n");
  gruppe().starten();
  koppeln(a, b);
  koppeln(b, c);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  auto id_bei = [&](Instanz& i) {
    auto conn = db::connect(config::load_settings(i.dir.path()).db_path());
    return conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {sha}).as_int();
  };
  auto kategorie = [&](Instanz& i) {
    auto conn = db::connect(config::load_settings(i.dir.path()).db_path());
    return conn.scalar("SELECT kategorie FROM documents WHERE sha256 = ?", {sha}).opt_text().value_or("");
  };
  auto konflikte = [](Instanz& i) { return util::loads(i.anfrage("GET", "/api/verbund/konflikte").body)["konflikte"]; };
  for (auto [i, k] : std::vector<std::pair<Instanz*, const char*>>{{&a, "UNTERLAGE"}, {&b, "SONSTIGE"}}) {
    auto r = i->anfrage("POST", "/api/belege/" + std::to_string(id_bei(*i)) + "/kategorie", Json{{"kategorie", k}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  abgleichen(c);
  ASSERT_EQ(kategorie(c), "SONSTIGE");
  abgleichen(a);
  abgleichen(b);
  abgleichen(c);
  const auto hier = konflikte(a);
  ASSERT_EQ(hier.size(), 1u) << hier.dump();

  auto r = a.anfrage("POST", "/api/verbund/konflikte/entscheiden",
                     Json{{"id", std::to_string(hier[0]["id"].get<std::int64_t>())}, {"wahl", "eigen"},
                          {"token", hier[0]["token"]}}
                         .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  abgleichen(b);
  abgleichen(c);
  for (Instanz* i : {&a, &b, &c}) {
    SCOPED_TRACE(i->ip);
    EXPECT_EQ(kategorie(*i), "UNTERLAGE");
    EXPECT_TRUE(konflikte(*i).empty()) << konflikte(*i).dump();
    auto conn = db::connect(config::load_settings(i->dir.path()).db_path());
    EXPECT_EQ(conn.scalar("SELECT group_concat(tabelle || '.' || feld) FROM verbund_journal WHERE angewendet = 0")
                  .opt_text()
                  .value_or(""),
              "");
  }
}

// Category, state, tag and EÜR item that A set before it was paired reach B,
// and C through B, and A's sidecar files say what A decided (a partner and a
// reimport rebuild from them).
TEST_F(VerbundGruppe, DecisionsAboutDocumentsMadeBeforePairingArriveOnEveryDevice) {
  if (!gruppe_aufbauen(3)) return;
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& c = gruppe()[2];
  std::vector<std::string> shas;
  for (const char* name : {"mietvertrag", "police", "rechnung"})
    shas.push_back(beleg_ablegen(a.dir.path(), std::string(name) + ".pdf",
                                 std::string("%PDF-1.4\n% ") + name + "\n%%EOF\n"));
  gruppe().starten();
  auto id_bei = [&](Instanz& i, const std::string& sha) {
    auto conn = db::connect(config::load_settings(i.dir.path()).db_path());
    return conn.scalar("SELECT id FROM documents WHERE sha256 = ?", {sha}).as_int();
  };
  for (int k : {0, 1}) {
    auto r = a.anfrage("POST", "/api/belege/" + std::to_string(id_bei(a, shas[k])) + "/kategorie",
                       Json{{"kategorie", "UNTERLAGE"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string rechnung = "/api/belege/" + std::to_string(id_bei(a, shas[2]));
  for (const auto& [pfad, body] : std::vector<std::pair<std::string, Json>>{
           {"/bearbeitung", Json{{"wert", "PAID"}}},
           {"/schlagwort", Json{{"name", "Steuer 2026"}}},
           {"/posten", Json{{"posten", "arbeitsmittel"}}}}) {
    auto r = a.anfrage("POST", rechnung + pfad, body.dump());
    ASSERT_EQ(r.status, 200) << pfad << r.body;
  }

  koppeln(a, b);
  koppeln(b, c);
  abgleichen(b);
  abgleichen(c);
  for (Instanz* i : {&a, &b, &c}) {
    SCOPED_TRACE(i->ip);
    const auto settings = config::load_settings(i->dir.path());
    auto conn = db::connect(settings.db_path());
    auto spalte = [&](const char* name, const std::string& sha) {
      return conn.scalar(std::string("SELECT ") + name + " FROM documents WHERE sha256 = ?", {sha})
          .opt_text()
          .value_or("(fehlt)");
    };
    for (int k : {0, 1}) EXPECT_EQ(spalte("kategorie", shas[k]), "UNTERLAGE") << k;
    EXPECT_EQ(spalte("workflow_status", shas[2]), "PAID");
    EXPECT_EQ(conn.scalar("SELECT group_concat(t.name) FROM document_tags dt JOIN tags t ON t.id = dt.tag_id JOIN "
                          "documents d ON d.id = dt.document_id WHERE d.sha256 = ?",
                          {shas[2]})
                  .opt_text()
                  .value_or(""),
              "Steuer 2026");
    EXPECT_EQ(conn.scalar("SELECT p.posten FROM euer_posten p JOIN documents d ON d.id = p.document_id WHERE "
                          "d.sha256 = ?",
                          {shas[2]})
                  .opt_text()
                  .value_or(""),
              "arbeitsmittel");
    EXPECT_EQ(conn.scalar("SELECT group_concat(tabelle || '.' || feld) FROM verbund_journal WHERE angewendet = 0")
                  .opt_text()
                  .value_or(""),
              "");
    if (i == &a) {
      const auto md = util::try_read_file(filing::sidecar_pfade(settings, spalte("stored_path", shas[2])).first).value_or("");
      EXPECT_NE(md.find("bearbeitung = \"PAID\""), std::string::npos) << md;
    }
  }
}

// What the invoice page says about issuing on this device.
Json ausstellen(Instanz& i) { return util::loads(i.anfrage("GET", "/api/rechnungen").body)["ausstellrecht"]; }

TEST_F(VerbundGruppe, OneDeviceOfTheGroupHoldsTheIssuingRightAndTheOthersNameIt) {
  if (!gruppe_aufbauen(3)) return;
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& c = gruppe()[2];
  gruppe().starten();
  koppeln(a, b);
  koppeln(a, c);
  a.anfrage("POST", "/api/verbund/name", Json{{"name", "Büro"}}.dump());
  b.anfrage("POST", "/api/verbund/name", Json{{"name", "Laptop"}}.dump());
  c.anfrage("POST", "/api/verbund/name", Json{{"name", "Zweitbüro"}}.dump());

  // A and C press the button at the same moment: at most one gets the right.
  std::vector<long> status(2);
  {
    std::thread x([&] { status[0] = a.anfrage("POST", "/api/rechnungen/ausstellrecht/einrichten", "{}").status; });
    std::thread y([&] { status[1] = c.anfrage("POST", "/api/rechnungen/ausstellrecht/einrichten", "{}").status; });
    x.join();
    y.join();
  }
  int frei = 0;
  for (Instanz* i : {&a, &b, &c}) frei += ausstellen(*i).value("frei", false) ? 1 : 0;
  EXPECT_LE(frei, 1) << status[0] << " " << status[1];
  EXPECT_EQ(frei, (status[0] == 200) + (status[1] == 200));

  // Whoever lost (or both) tries once more; then exactly one holds it, and
  // the second device cannot set it up for itself, with or without a pull.
  Instanz* inhaber = status[0] == 200 ? &a : status[1] == 200 ? &c : nullptr;
  if (!inhaber) {
    auto r = a.anfrage("POST", "/api/rechnungen/ausstellrecht/einrichten", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    inhaber = &a;
  }
  const std::string name = inhaber == &a ? "Büro" : "Zweitbüro";
  auto r = b.anfrage("POST", "/api/rechnungen/ausstellrecht/einrichten", "{}");
  EXPECT_EQ(r.status, 422) << r.body;
  abgleichen(b);
  abgleichen(inhaber == &a ? c : a);
  for (Instanz* i : {&a, &b, &c}) {
    const auto lage = ausstellen(*i);
    if (i == inhaber) {
      EXPECT_TRUE(lage["frei"].get<bool>()) << i->ip << lage.dump();
    } else {
      EXPECT_FALSE(lage["frei"].get<bool>()) << i->ip;
      EXPECT_EQ(lage["grund"], "Rechnungen stellt das Gerät „" + name + "“ aus.") << i->ip << lage.dump();
    }
  }

  // With the holder out of reach, a device that lacks the right still refuses.
  anhalten(*inhaber);
  r = b.anfrage("POST", "/api/rechnungen/ausstellrecht/einrichten", "{}");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_FALSE(ausstellen(b)["frei"].get<bool>());
}


TEST_F(VerbundGruppe, TwoDevicesThatSetTheRightUpApartIssueNothingUntilOneTakesItAndThenOnlyThatOne) {
  if (!gruppe_aufbauen(3)) return;
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& c = gruppe()[2];
  gruppe().starten();
  a.anfrage("POST", "/api/verbund/name", Json{{"name", "Büro"}}.dump());
  b.anfrage("POST", "/api/verbund/name", Json{{"name", "Laptop"}}.dump());
  // Not paired yet: each sets the right up for itself, as it may.
  for (Instanz* i : {&a, &b}) {
    auto r = i->anfrage("POST", "/api/rechnungen/ausstellrecht/einrichten", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(ausstellen(*i)["frei"].get<bool>());
  }
  // B pairs with A, C only with B. One pull of A is enough for both to stop.
  koppeln(a, b);
  koppeln(b, c);
  abgleichen(a);
  const std::string zwei = "Zwei Geräte halten das Ausstellrecht für Rechnungen: dieses und „";
  for (auto [i, anderes] : {std::pair{&a, "Laptop"}, std::pair{&b, "Büro"}}) {
    const auto lage = ausstellen(*i);
    EXPECT_FALSE(lage["frei"].get<bool>()) << i->ip << lage.dump();
    EXPECT_EQ(lage["grund"].get<std::string>().rfind(zwei + anderes + "“.", 0), 0u) << i->ip << lage.dump();
  }
  // A is chosen to keep it: its right ends on B, also after pulls both ways
  // and on C, which knows A only through B.
  auto r = a.anfrage("POST", "/api/rechnungen/ausstellrecht/ersetzen",
                     Json{{"bestaetigung", std::string(rechnungen::nummern::BESTAETIGUNG)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  for (int runde = 0; runde < 2; ++runde)
    for (Instanz* i : {&b, &a, &c}) abgleichen(*i);
  EXPECT_TRUE(ausstellen(a)["frei"].get<bool>()) << ausstellen(a).dump();
  for (Instanz* i : {&b, &c}) {
    const auto lage = ausstellen(*i);
    EXPECT_FALSE(lage["frei"].get<bool>()) << i->ip;
    EXPECT_EQ(lage["grund"], "Rechnungen stellt das Gerät „Büro“ aus.") << i->ip << lage.dump();
  }
}

TEST_F(VerbundGruppe, APartnerThatDoesNotAnswerHoldsUpNoOtherOfThePull) {
  if (!gruppe_aufbauen(3)) return;
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  Instanz& c = gruppe()[2];
  using namespace std::chrono_literals;
  // C comes first in A's list of partners, B after it.
  verbund::benenne(c.dir.path(), "Alpha");
  verbund::benenne(b.dir.path(), "Beta");
  const auto sha = beleg_ablegen(b.dir.path(), "beta.pdf", "%PDF-1.4\n% von Beta\n%%EOF\n");
  gruppe().starten();
  koppeln(a, c);
  koppeln(a, b);
  // C still takes connections but answers nothing: each request to it
  // waits for its time limit.
  ASSERT_EQ(::kill(c.pid, SIGSTOP), 0);
  std::atomic<bool> fertig{false};
  std::string ort;
  std::thread lauf([&] {
    try {
      ort = a.anfrage("POST", "/verbund/abgleichen").header("location");
    } catch (const std::exception& e) {
      ort = e.what();
    }
    fertig = true;
  });
  const auto protokoll = config::load_settings(a.dir.path()).logs_dir() / "processing.log";
  bool da = false, c_schon_aufgegeben = false;
  while (!fertig && !da) {
    auto conn = db::connect(config::load_settings(a.dir.path()).db_path());
    if (db::get_by_hash(conn, sha)) {
      da = true;
      c_schon_aufgegeben = util::try_read_file(protokoll).value_or("").find("Alpha nicht erreichbar") != std::string::npos;
    }
    std::this_thread::sleep_for(50ms);
  }
  lauf.join();
  ::kill(c.pid, SIGCONT);
  // B's document came while A still waited for C, and the run names C.
  EXPECT_TRUE(da) << ort;
  EXPECT_FALSE(c_schon_aufgegeben);
  EXPECT_NE(ort.find("Alpha"), std::string::npos) << ort;
}

TEST_F(VerbundGruppe, ALargeDocumentArrivesOverASlowLink) {
  if (!gruppe_aufbauen(2)) return;
  Instanz& a = gruppe()[0];
  Instanz& b = gruppe()[1];
  // 5 MB travel as about 6.7 MB of base64: over 2 Mbit/s some 27 s, longer than
  // any fixed limit of one request.
  std::string inhalt = "%PDF-1.4\n% gross\n";
  const auto zufall = util::random_bytes(5u << 20);
  inhalt += zufall;
  inhalt += "\n%%EOF\n";
  const auto sha = beleg_ablegen(a.dir.path(), "gross.pdf", inhalt);
  gruppe().starten();
  const auto schnittstelle = "fvg0x" + std::to_string(::getpid());
  if (ausfuehren({"ip", "netns", "exec", a.ns, "tc", "qdisc", "add", "dev", schnittstelle, "root", "tbf", "rate",
                  "2mbit", "burst", "32kbit", "latency", "400ms"}) != 0)
    GTEST_SKIP() << "tc cannot shape the link here";
  // The pull that pairing starts brings it.
  koppeln(a, b);
  auto conn = db::connect(config::load_settings(b.dir.path()).db_path());
  bool da = false;
  for (int i = 0; i < 120 && !da; ++i) {
    da = db::get_by_hash(conn, sha).has_value();
    if (!da) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(da) << util::try_read_file(b.dir / "ausgabe.txt").value_or("");
  abgleichen(b);
}

}  // namespace
}  // namespace fendrel
