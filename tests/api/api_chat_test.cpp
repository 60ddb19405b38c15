// The chat routes over a live server: the conversation ids, questions the
// parser answers without any model, the CSV of an answer and its refusal
// once the documents changed, and a command that is only proposed until the
// person confirms it, then changes exactly the proposed documents and
// journals the change as the page would for the user's other devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "api/finanz_server.hpp"
#include "fendrel/core/journal.hpp"
#include "support/fake_ollama.hpp"
#include "support/finanzdaten.hpp"
#include "support/freier_port.hpp"

namespace fendrel::api {
namespace {

using util::Json;
using web::testing::PlanServer;

class Chat : public PlanServer {
 protected:
  // The model service: none listening unless a test starts the fake.
  void modelldienst(const std::string& url) {
    util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n[llm]\nbase_url = \"" + url +
                                                "\"\ntimeout_seconds = 10\n[company]\nnames = [\"Meine Firma\"]\n");
  }
  void SetUp() override {
    modelldienst("http://127.0.0.1:" + std::to_string(test::freier_port()));
    auto c = conn();
    test::Finanzdaten f(c);
    maerz1 = f.beleg("INCOMING_INVOICE", "2026-03-05", 11900, 1900, "Muster GmbH");
    maerz2 = f.beleg("INCOMING_INVOICE", "2026-03-20", 5950, 950, "Muster GmbH");
    april = f.beleg("INCOMING_INVOICE", "2026-04-02", 2380, 380, "Muster GmbH");
    andere = f.beleg("INCOMING_INVOICE", "2026-03-07", 1000, 0, "Zeta AG");
    c.commit();
  }
  Json post_json(const std::string& pfad, const Json& body, long status = 200) {
    auto a = post(pfad, body.dump());
    EXPECT_EQ(a.status, status) << pfad << " " << a.body;
    return Json::parse(a.body);
  }
  std::string workflow(std::int64_t id) {
    return conn().scalar("SELECT COALESCE(workflow_status, 'OPEN') FROM documents WHERE id = ?", {id}).as_text();
  }
  void aendern(const std::string& sql, std::int64_t id) {
    auto c = conn();
    c.execute(sql, {id});
    c.commit();
  }
  std::int64_t maerz1 = 0, maerz2 = 0, april = 0, andere = 0;
};

const std::string KENNUNG = "0123456789abcdef0123456789abcdef";

TEST_F(Chat, ConversationIdsAreCheckedAndHistoriesKeptApart) {
  for (const std::string& falsch : {std::string(), KENNUNG.substr(1), KENNUNG.substr(0, 31) + "g"}) {
    auto v = Json::parse(get("/chat?gespraech=" + falsch).body);
    const auto neu = v["gespraech"].get<std::string>();
    EXPECT_EQ(neu.size(), 32u);
    EXPECT_NE(neu, falsch);
    EXPECT_EQ(v["verlauf"], Json::array());
    EXPECT_EQ(v["beispiele"].size(), 6u);
  }
  std::string gross = KENNUNG;
  for (auto& ch : gross) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Json::parse(get("/chat?gespraech=" + gross).body)["gespraech"], KENNUNG);

  // A question answered in one conversation is not seen in another; clearing
  // one leaves the other.
  const std::string andere_kennung(32, 'a');
  for (const auto& k : {KENNUNG, andere_kennung})
    post_json("/chat/fragen", {{"frage", "Wie viel habe ich 2026 bei Muster ausgegeben?"}, {"gespraech", k}});
  EXPECT_EQ(Json::parse(get("/chat?gespraech=" + KENNUNG).body)["verlauf"].size(), 1u);
  auto leer = post_json("/chat/leeren", {{"gespraech", KENNUNG}});
  EXPECT_EQ(leer["verlauf"], Json::array());
  EXPECT_EQ(Json::parse(get("/chat?gespraech=" + andere_kennung).body)["verlauf"].size(), 1u);
  post_json("/chat/leeren", Json::object());
  EXPECT_EQ(Json::parse(get("/chat?gespraech=" + andere_kennung).body)["verlauf"], Json::array());

  // Blanks only: refused, nothing stored.
  EXPECT_EQ(post("/chat/fragen", Json{{"frage", "   "}, {"gespraech", KENNUNG}}.dump()).status, 422);
  // Longer than 4000 characters (ä is one character, two bytes): refused with its sentence, nothing stored.
  auto lang = post("/chat/fragen", Json{{"frage", std::string(3999, 'a') + "ää"}, {"gespraech", KENNUNG}}.dump());
  EXPECT_EQ(lang.status, 422);
  EXPECT_NE(lang.body.find("Die Frage ist zu lang. Bitte fassen Sie sie in höchstens 4000 Zeichen."), std::string::npos)
      << lang.body;
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM chat_verlauf").as_int(), 0);
}

TEST_F(Chat, TheParserAnswersWithoutAModelAndTheCsvFollowsItsDocuments) {
  // No model service listens: the parser's answer needs none.
  auto a = post_json("/chat/fragen", {{"frage", "Wie viel habe ich im März 2026 bei Muster ausgegeben?"},
                                      {"gespraech", KENNUNG}});
  EXPECT_EQ(a["art"], "antwort");
  EXPECT_EQ(a["weg"], "fragen") << a.dump();
  EXPECT_EQ(a["gespraech"], KENNUNG);
  ASSERT_EQ(a["quellen"].size(), 2u) << a.dump();
  EXPECT_EQ(a["quellen"][0]["kategorie"], "");
  EXPECT_NE(a["html"].get<std::string>().find("<p class=\"deutung\">"), std::string::npos) << a["html"];
  const auto id = a["id"].get<std::int64_t>();

  // The follow-up inherits the party from this conversation's last request.
  auto folge = post_json("/chat/fragen", {{"frage", "Und im April 2026?"}, {"gespraech", KENNUNG}});
  EXPECT_EQ(folge["quellen"].size(), 1u) << folge.dump();

  auto csv = get("/chat/" + std::to_string(id) + "/csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBFNr.;Datum;Belegart;Rechnungsnummer;Lieferant;Kunde;Netto;USt;Brutto;Waehrung;"
                           "Faellig;Bezahlt;Datei\r\n",
                           0),
            0u)
      << csv.body;
  EXPECT_NE(csv.body.find(";Eingangsrechnungen;;Muster GmbH;;100,00;19,00;119,00;EUR;;;"), std::string::npos)
      << csv.body;
  const auto kopf = [&] {
    for (const auto& [k, v] : csv.headers)
      if (k == "content-disposition") return v;
    return std::string();
  }();
  // The short form is cut to 48 characters.
  EXPECT_EQ(kopf, "attachment; filename=\"fendrel-Wie-viel-habe-ich-im-März-2026-bei-Muster-ausgeg-" +
                      std::to_string(id) + ".csv\"");

  // A change to a document outside the answer does not matter; one to a source does.
  aendern("UPDATE extractions SET gross_amount_cents = 1 WHERE document_id = ?", andere);
  EXPECT_EQ(get("/chat/" + std::to_string(id) + "/csv").status, 200);
  aendern("UPDATE documents SET deleted_at = '2026-05-01 10:00:00' WHERE id = ?", maerz2);
  auto alt = get("/chat/" + std::to_string(id) + "/csv");
  EXPECT_EQ(alt.status, 409);
  EXPECT_EQ(Json::parse(alt.body)["detail"],
            "Die Belege dieser Antwort wurden seither geändert. Bitte die Frage neu stellen, damit Antwort und Datei "
            "zusammenpassen.");
  auto weg = get("/chat/99999/csv");
  EXPECT_EQ(weg.status, 404);
  EXPECT_EQ(Json::parse(weg.body)["detail"], "Diesen Eintrag gibt es im Verlauf nicht mehr.");
}

TEST_F(Chat, ACommandIsProposedAndActsOnlyWhenConfirmed) {
  test::FakeOllama fake;
  fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  test::FakeRule r;
  r.endpoint = "";
  r.match = "Setze alle Rechnungen";
  r.response = R"({"aktion":"status","ids":[],"lieferant":"Muster GmbH","jahr":2026,"monat":3,"typ":"Rechnungen",)"
               R"("bearbeitung":null,"nur_unbezahlt":false,"min_betrag":null,"suchtext":null,"ordner":null,)"
               R"("wert":"bezahlt"})";
  fake.add_rule(r);
  fake.start();
  modelldienst(fake.base_url());
  const std::string befehl = "Setze alle Rechnungen von Muster GmbH aus März 2026 auf bezahlt";

  auto v = post_json("/chat/fragen", {{"frage", befehl}, {"gespraech", KENNUNG}});
  EXPECT_EQ(v["art"], "vorschlag") << v.dump();
  EXPECT_EQ(v["ausfuehrbar"], true);
  EXPECT_EQ(v["aktion"], "status");
  EXPECT_EQ(v["ids"], Json({maerz2, maerz1}));  // in the document list's order
  EXPECT_EQ(v["weitere"], 0);
  EXPECT_EQ(v["dokumente"][0]["partei"], "Muster GmbH");
  EXPECT_EQ(v["dokumente"][0]["brutto"], 5950);
  EXPECT_NE(v["beschreibung"].get<std::string>().find("auf „Bezahlt“ setzen"), std::string::npos) << v["beschreibung"];
  // The proposal changed nothing and is not in the history.
  EXPECT_EQ(workflow(maerz1), "OPEN");
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM chat_verlauf").as_int(), 0);

  // Confirmed: exactly the sent ids that are whole numbers.
  auto e = post_json("/chat/ausfuehren", {{"aktion", v["aktion"]},
                                          {"wert", v["wert"]},
                                          {"ids", Json::array({std::to_string(maerz1), "x", maerz2, "-1"})},
                                          {"frage", befehl},
                                          {"gespraech", KENNUNG}});
  EXPECT_EQ(e["meldung"], "2 Belege umgestellt.") << e.dump();
  EXPECT_EQ(e["leer"], false);
  EXPECT_EQ(workflow(maerz1), "PAID");
  EXPECT_EQ(workflow(maerz2), "PAID");
  EXPECT_EQ(workflow(april), "OPEN");
  EXPECT_EQ(workflow(andere), "OPEN");
  auto h = Json::parse(get("/chat?gespraech=" + KENNUNG).body)["verlauf"];
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["art"], "befehl");
  EXPECT_EQ(h[0]["frage"], befehl);

  // An action the execution does not know: one sentence, nothing stored.
  auto u = post_json("/chat/ausfuehren", {{"aktion", "zaubern"}, {"ids", Json::array({maerz1})}});
  EXPECT_EQ(u, Json({{"meldung", ""}, {"fehler", Json::array({"Unbekannte Aktion: zaubern"})}, {"leer", false}}));
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM chat_verlauf").as_int(), 1);
  // A target value the preview never sent is refused in `fehler`, not as a failed request.
  auto w = post_json("/chat/ausfuehren", {{"aktion", "frist"}, {"wert", "irgendwann"}, {"ids", Json::array({april})}});
  EXPECT_EQ(w["meldung"], "");
  EXPECT_EQ(w["fehler"].size(), 1u) << w.dump();
  EXPECT_EQ(conn().scalar("SELECT count(*) FROM reminders WHERE document_id = ?", {april}).as_int(), 0);
}

// What partner devices pull about one document: the journal's entries
// after `nach` (by key or inside a finance action's record) as table and
// field, then its deletion notes.
std::vector<std::string> eintraege_fuer(db::Connection& c, std::int64_t nach, const std::string& sha) {
  std::vector<std::string> out;
  for (const auto& e : journal::seite(c, nach, 2000))
    if (e.schluessel.find(sha) != std::string::npos || (e.wert && e.wert->dump().find(sha) != std::string::npos))
      out.push_back(e.tabelle + "/" + e.feld);
  for (const auto& z : c.query("SELECT aktion FROM verbund_vermerke WHERE sha256 = ? ORDER BY id", {sha}))
    out.push_back("vermerk/" + z[0].as_text());
  return out;
}

TEST_F(Chat, AConfirmedCommandReachesThePartnersJournalLikeTheSameChangeOnItsPage) {
  struct Fall {
    const char* aktion;
    const char* wert;
    std::string seite;                                 // the page route of the same change
    std::function<Json(std::int64_t)> seitenkoerper;  // its body for one document
  };
  const std::vector<Fall> faelle = {
      {"status", "PAID", "/belege/{id}/bearbeitung", [](std::int64_t) { return Json{{"wert", "bezahlt"}}; }},
      {"schlagwort", "Reise", "/belege/{id}/schlagwort", [](std::int64_t) { return Json{{"name", "reise"}}; }},
      {"verschieben", "Archiv", "/belege/verschieben",
       [](std::int64_t id) { return Json{{"ids", Json::array({id})}, {"ziel", ""}, {"neuer_ordner", "Archiv"}}; }},
      {"loeschen", nullptr, "/belege/sammelaktion",
       [](std::int64_t id) { return Json{{"aktion", "loeschen"}, {"ids", Json::array({id})}}; }},
  };
  auto c = conn();
  int n = 0;
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.aktion);
    // Two like documents with their files: one changed by chat, one on its
    // page. Without a financial effect, so that the status travels as a
    // document entry of its own.
    std::int64_t ids[2];
    for (auto& id : ids) {
      const auto name = "bahn" + std::to_string(++n);
      c.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
                "VALUES (?, ?, ?, ?, 100, '2026-01-01T00:00:00', 'PROCESSED')",
                {"sha-" + name, name + ".pdf", "dokumente/" + name + ".pdf", "/quelle/" + name + ".pdf"});
      id = c.last_insert_rowid();
      c.execute("INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, "
                "gross_amount_cents) VALUES (?, 'OTHER', 0.9, '2026-05-05', 'Bahn', 1190)",
                {id});
      std::filesystem::create_directories(dir / "dokumente");
      util::write_atomic(dir / "dokumente" / (name + ".pdf"), "%PDF-1.4 " + name);
    }
    c.commit();
    const auto sha = [&](std::int64_t id) { return c.scalar("SELECT sha256 FROM documents WHERE id = ?", {id}).as_text(); };
    const auto nach = c.scalar("SELECT COALESCE(MAX(id), 0) FROM verbund_journal").as_int();

    Json bestaetigt{{"aktion", fall.aktion}, {"ids", Json::array({ids[0]})}};
    if (fall.wert) bestaetigt["wert"] = fall.wert;
    auto e = post_json("/chat/ausfuehren", bestaetigt);
    EXPECT_FALSE(e["meldung"].get<std::string>().empty()) << e.dump();

    auto pfad = fall.seite;
    if (auto p = pfad.find("{id}"); p != std::string::npos) pfad.replace(p, 4, std::to_string(ids[1]));
    post_json(pfad, fall.seitenkoerper(ids[1]));

    const auto chat = eintraege_fuer(c, nach, sha(ids[0]));
    EXPECT_FALSE(chat.empty());
    EXPECT_EQ(chat, eintraege_fuer(c, nach, sha(ids[1])));
  }
}

}  // namespace
}  // namespace fendrel::api
