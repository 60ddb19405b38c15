// The chat routes over a live server: the conversation ids, questions the
// parser answers without any model, the CSV of an answer and its refusal
// once the documents changed, and a command that is only proposed until the
// person confirms it, then changes exactly the proposed documents and
// journals the change as the page would for the user's other devices.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "api/finanz_server.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/suchtext.hpp"
#include "fendrel/util/hash.hpp"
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
  // One more processed business document, beside those of the set-up.
  std::int64_t beleg(db::Connection& c, const std::string& typ, const std::string& datum, std::int64_t brutto,
                     const std::string& partei) {
    const auto n = "x" + std::to_string(++weitere);
    c.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
              "VALUES (?, ?, ?, ?, 100, '2026-01-01T00:00:00', 'PROCESSED')",
              {"sha" + n, n + ".pdf", "dokumente/" + n + ".pdf", "/quelle/" + n + ".pdf"});
    const auto id = c.last_insert_rowid();
    c.execute("INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, customer, "
              "gross_amount_cents, vat_amount_cents, net_amount_cents) VALUES (?, ?, 0.9, ?, ?, ?, ?, 0, ?)",
              {id, typ, datum, typ == "OUTGOING_INVOICE" ? db::Wert("Meine Firma") : db::Wert(partei),
               typ == "OUTGOING_INVOICE" ? db::Wert(partei) : db::Wert(), brutto, brutto});
    return id;
  }
  // The question asked twice: with the changed documents still marked for
  // refolding (compared on their rows) and after their search texts are
  // written again (the index decides); the same first line and sources both times.
  void beidseits_fragen(const std::string& frage, const std::string& erwartet, const std::set<std::int64_t>& ids) {
    for (const bool neu_gefaltet : {false, true}) {
      if (neu_gefaltet) {
        auto c = conn();
        while (db::suchtext_nachziehen(c)) {
        }
        ASSERT_TRUE(c.scalar("SELECT 1 FROM dok_suche_offen LIMIT 1").is_null());
      }
      auto a = post_json("/chat/fragen", {{"frage", frage}});
      const auto t = a["text"].get<std::string>();
      EXPECT_NE(t.substr(0, t.find('\n')).find(erwartet), std::string::npos) << neu_gefaltet << "\n" << t;
      std::set<std::int64_t> quellen;
      for (const auto& q : a["quellen"]) quellen.insert(q["id"].get<std::int64_t>());
      EXPECT_EQ(quellen, ids) << neu_gefaltet << "\n" << t;
    }
  }
  std::int64_t maerz1 = 0, maerz2 = 0, april = 0, andere = 0;
  int weitere = 0;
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

// A command over the unpaid documents acts on those that still owe: a bill
// the statement paid, one paid too much and a supplier's credit note are
// none, though no payment date was ever written on them.
TEST_F(Chat, ACommandOverUnpaidDocumentsLeavesOutWhatOwesNothing) {
  {
    auto c = conn();
    test::Finanzdaten f(c);
    const auto konto = f.konto("DE02120300000000202051");
    // 119,00 paid whole by a share; 60,00 paid on 59,50
    f.anteil(f.buchung(konto, "2026-03-10", -11900), maerz1, 11900);
    f.anteil(f.buchung(konto, "2026-03-25", -6000), maerz2, 6000);
    beleg(c, "INCOMING_INVOICE", "2026-03-28", -1000, "Muster GmbH");  // a credit note of 10,00
    c.commit();
  }
  test::FakeOllama fake;
  fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  test::FakeRule r;
  r.endpoint = "";
  r.match = "unbezahlten Rechnungen";
  r.response = R"({"aktion":"status","ids":[],"lieferant":"Muster GmbH","jahr":2026,"monat":null,"typ":"Rechnungen",)"
               R"("bearbeitung":null,"nur_unbezahlt":true,"min_betrag":null,"suchtext":null,"ordner":null,)"
               R"("wert":"erledigt"})";
  fake.add_rule(r);
  fake.start();
  modelldienst(fake.base_url());
  auto v = post_json("/chat/fragen", {{"frage", "Setze alle unbezahlten Rechnungen von Muster GmbH auf erledigt"}});
  EXPECT_EQ(v["art"], "vorschlag") << v.dump();
  // the April bill of 23,80 alone still owes
  EXPECT_EQ(v["ids"], Json({april})) << v.dump();
  EXPECT_EQ(v["weitere"], 0);
}

// "Paid" and "unpaid" in a search are what the payment model says of an
// invoice: one a statement paid without a typed payment date is paid, an
// overpaid one too, a credit note is never unpaid. A document the model keeps
// no item for (a receipt) is paid by its payment date.
TEST_F(Chat, PaidAndUnpaidInASearchAreThePaymentModelsAnswer) {
  std::int64_t per_auszug = 0, ueberzahlt = 0, gutschrift = 0, storno = 0, quittung = 0, bon = 0;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    const auto konto = f.konto("DE02120300000000202051");
    per_auszug = beleg(c, "INCOMING_INVOICE", "2026-05-04", 5000, "Kranich GmbH");
    f.anteil(f.buchung(konto, "2026-05-10", -5000), per_auszug, 5000);
    ueberzahlt = beleg(c, "INCOMING_INVOICE", "2026-05-05", 3000, "Kranich GmbH");
    f.anteil(f.buchung(konto, "2026-05-11", -3500), ueberzahlt, 3500);
    gutschrift = beleg(c, "INCOMING_INVOICE", "2026-05-06", -1000, "Kranich GmbH");
    storno = beleg(c, "OUTGOING_INVOICE", "2026-05-07", 20000, "Kunde Eins");
    c.execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id, stand) VALUES "
              "('s1', 'storno', 'gestellt', 'N-s1', ?, ?)",
              {storno, Json{{"fassung", 1}, {"summen", {{"brutto", "200.00"}, {"zahlbetrag", "200.00"}}}}.dump()});
    quittung = beleg(c, "RECEIPT", "2026-05-08", 1200, "Kiosk Sonne");
    c.execute("UPDATE extractions SET payment_date = '2026-05-08' WHERE document_id = ?", {quittung});
    bon = beleg(c, "RECEIPT", "2026-05-09", 800, "Kiosk Sonne");
    c.commit();
  }
  struct Fall {
    std::string frage;
    std::set<std::int64_t> quellen;
    std::string anfang;  // the answer's first words, where they carry a figure
  };
  // 119,00 + 59,50 + 23,80 + 10,00 stay owed; Kranich's 50,00 + 30,00 - 10,00 are settled
  const std::string offen = "4 Belege (Rechnungen), zusammen 212,30 €";
  const std::vector<Fall> faelle = {
      {"Zeig mir alle bezahlten Belege", {per_auszug, ueberzahlt, gutschrift, storno, quittung}},
      {"Zeig mir alle bezahlten Belege von Kranich GmbH", {per_auszug, ueberzahlt, gutschrift}},
      // read as invoices: the open items' answer, and grouped the search itself
      {"Zeig mir alle unbezahlten Belege", {maerz1, maerz2, april, andere}},
      {"Unbezahlte Belege je Lieferant", {maerz1, maerz2, april, andere}, offen},
      {"Zeig mir alle unbezahlten Belege von Kranich GmbH", {}},
      {"Wie viel habe ich im Mai 2026 unbezahlt ausgegeben?", {bon}},
  };
  for (const auto& f : faelle) {
    const auto a = post_json("/chat/fragen", {{"frage", f.frage}});
    EXPECT_EQ(a["weg"], "fragen") << f.frage << "\n" << a.dump();
    std::set<std::int64_t> quellen;
    for (const auto& q : a["quellen"]) quellen.insert(q["id"].get<std::int64_t>());
    EXPECT_EQ(quellen, f.quellen) << f.frage << "\n" << a["text"];
    EXPECT_EQ(a["text"].get<std::string>().rfind(f.anfang, 0), 0u) << f.frage << "\n" << a["text"];
  }
}

// The unpaid invoices are the finance page's open items: a cancelled
// invoice and its cancellation, an invoice the bank statement paid (by a
// share or by the whole booking) and a correction's own row are none; a
// correction lowers its invoice's claim, dunning costs stay owed after the
// amount is paid.
TEST_F(Chat, UnpaidInvoicesAreTheOpenItemsOfTheFinancePage) {
  std::int64_t offen = 0, bezahlt = 0, storniert = 0, storno = 0, gekuerzt = 0, ganz = 0, gemahnt = 0;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    offen = beleg(c, "OUTGOING_INVOICE", "2026-02-01", 50000, "Kunde Eins");
    bezahlt = beleg(c, "OUTGOING_INVOICE", "2026-02-02", 30000, "Kunde Zwei");
    storniert = beleg(c, "OUTGOING_INVOICE", "2026-02-03", 20000, "Kunde Drei");
    storno = beleg(c, "OUTGOING_INVOICE", "2026-02-04", 20000, "Kunde Drei");
    gekuerzt = beleg(c, "OUTGOING_INVOICE", "2026-02-05", 40000, "Kunde Vier");
    const auto konto = f.konto("DE02120300000000202051");
    f.anteil(f.buchung(konto, "2026-02-20", 30000), bezahlt, 30000);
    ganz = beleg(c, "OUTGOING_INVOICE", "2026-02-06", 25000, "Kunde Fünf");
    gemahnt = beleg(c, "OUTGOING_INVOICE", "2026-02-07", 10000, "Kunde Sechs");
    f.buchung(konto, "2026-02-21", 25000, ganz);
    f.buchung(konto, "2026-02-22", 10000, gemahnt);
    c.execute("INSERT INTO forderungen (document_id, mahnkosten_cents, mahnstufe) VALUES (?, 500, 1)", {gemahnt});
    auto zeile = [&](const char* kennung, const char* art, const char* status, std::optional<std::int64_t> doc,
                     std::optional<std::int64_t> bezug, std::optional<std::int64_t> storno_von, const char* betrag) {
      c.execute("INSERT INTO rechnungen (entwurf_kennung, art, status, nummer, document_id, bezug, storno_von, stand) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {kennung, art, status, std::string("N-") + kennung, doc ? db::Wert(*doc) : db::Wert(),
                 bezug ? db::Wert(*bezug) : db::Wert(), storno_von ? db::Wert(*storno_von) : db::Wert(),
                 Json{{"fassung", 1}, {"summen", {{"brutto", betrag}, {"zahlbetrag", betrag}}}}.dump()});
      return c.last_insert_rowid();
    };
    const auto re_storniert = zeile("s1", "rechnung", "storniert", storniert, std::nullopt, std::nullopt, "200.00");
    zeile("s2", "storno", "gestellt", storno, std::nullopt, re_storniert, "200.00");
    const auto re_gekuerzt = zeile("k1", "rechnung", "gestellt", gekuerzt, std::nullopt, std::nullopt, "400.00");
    zeile("k2", "storno", "gestellt", std::nullopt, re_gekuerzt, std::nullopt, "100.00");
    c.commit();
  }
  auto a = post_json("/chat/fragen", {{"frage", "Welche Rechnungen sind noch nicht bezahlt?"}});
  EXPECT_EQ(a["weg"], "fragen") << a.dump();
  // The four incoming invoices of the stock are open too:
  // 119,00 + 59,50 + 23,80 + 10,00 + 500,00 + (400,00 - 100,00) + 5,00 dunning costs = 1.017,30 in seven.
  EXPECT_EQ(a["text"].get<std::string>().rfind("Offen: 1.017,30 € in 7 Belegen", 0), 0u) << a["text"];
  std::set<std::int64_t> quellen;
  for (const auto& q : a["quellen"]) quellen.insert(q["id"].get<std::int64_t>());
  EXPECT_EQ(quellen, (std::set<std::int64_t>{maerz1, maerz2, april, andere, offen, gekuerzt, gemahnt})) << a.dump();
  EXPECT_NE(a["text"].get<std::string>().find("300,00 €"), std::string::npos) << a["text"];
  for (auto id : {bezahlt, storniert, storno, ganz}) EXPECT_EQ(quellen.count(id), 0u) << id;
}

// The unpaid answer over more invoices than an answer shows: its follow-up
// suggestions look at the 400 newest (undated last), its note counts the
// invoice without an amount, which stays among the open ones as unknown.
TEST_F(Chat, UnpaidInvoicesBeyondTheShownRowsKeepNoteAndSuggestions) {
  std::int64_t ohne = 0;
  {
    auto c = conn();
    for (int i = 0; i < 399; ++i)
      beleg(c, "OUTGOING_INVOICE", "2026-06-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(1 + i % 28),
            10000, "Kunde Eins");
    ohne = beleg(c, "OUTGOING_INVOICE", "2026-06-15", 0, "Kunde Eins");
    c.execute("UPDATE extractions SET gross_amount_cents = NULL, net_amount_cents = NULL WHERE document_id = ?",
              {ohne});
    // Older and undated: beyond the 400 newest, with other months and parties.
    beleg(c, "OUTGOING_INVOICE", "2025-01-10", 10000, "Kunde Zwei");
    const auto undatiert = beleg(c, "OUTGOING_INVOICE", "2026-06-01", 10000, "Kunde Drei");
    c.execute("UPDATE extractions SET document_date = NULL WHERE document_id = ?", {undatiert});
    c.commit();
  }
  auto a = post_json("/chat/fragen", {{"frage", "Welche Rechnungen sind noch nicht bezahlt?"}});
  const auto text = a["text"].get<std::string>();
  // 401 outgoing at 100,00 € = 40.100,00 €, and the stock's four incoming
  // 119,00 + 59,50 + 23,80 + 10,00 = 212,30 €: 40.312,30 € in 406 with the
  // one of unknown amount.
  EXPECT_EQ(text.rfind("Offen: 40.312,30 € in 406 Belegen", 0), 0u) << text;
  EXPECT_NE(text.find("1 Beleg dazu hat keinen erkannten Betrag."), std::string::npos) << text;
  std::set<std::int64_t> quellen;
  for (const auto& q : a["quellen"]) quellen.insert(q["id"].get<std::int64_t>());
  EXPECT_EQ(quellen.size(), 406u);
  EXPECT_EQ(quellen.count(ohne), 1u);
  std::set<std::string> vorschlaege;
  for (const auto& v : a["vorschlaege"]) vorschlaege.insert(v.get<std::string>());
  EXPECT_EQ(vorschlaege.count("je Monat"), 0u) << a["vorschlaege"];
  EXPECT_EQ(vorschlaege.count("je Lieferant"), 0u) << a["vorschlaege"];
  EXPECT_EQ(vorschlaege.count("und der größte?"), 1u) << a["vorschlaege"];
}

// The open items stand by printed due date, undated last; on one due date
// in the hit order: the newer invoice first, an undated one after the dated,
// the later entered first on the same day. An invoice without amount takes
// its place among them by its due date.
TEST_F(Chat, UnpaidInvoicesStandByDueDateThenInHitOrder) {
  std::int64_t frueh = 0, spaet = 0, spaet2 = 0, undatiert = 0, ohne = 0, juli = 0;
  {
    auto c = conn();
    auto faellig = [&](std::int64_t id, const char* tag) {
      c.execute("UPDATE extractions SET payment_due_date = ? WHERE document_id = ?", {std::string(tag), id});
    };
    frueh = beleg(c, "OUTGOING_INVOICE", "2026-05-01", 10000, "Kunde Eins");
    spaet = beleg(c, "OUTGOING_INVOICE", "2026-05-10", 20000, "Kunde Zwei");
    spaet2 = beleg(c, "OUTGOING_INVOICE", "2026-05-10", 30000, "Kunde Drei");
    undatiert = beleg(c, "OUTGOING_INVOICE", "2026-05-20", 40000, "Kunde Vier");
    c.execute("UPDATE extractions SET document_date = NULL WHERE document_id = ?", {undatiert});
    ohne = beleg(c, "OUTGOING_INVOICE", "2026-05-05", 0, "Kunde Fünf");
    c.execute("UPDATE extractions SET gross_amount_cents = NULL, net_amount_cents = NULL WHERE document_id = ?",
              {ohne});
    juli = beleg(c, "OUTGOING_INVOICE", "2026-01-01", 5000, "Kunde Sechs");
    for (auto id : {frueh, spaet, spaet2, undatiert}) faellig(id, "2026-06-30");
    faellig(ohne, "2026-06-15");
    faellig(juli, "2026-07-31");
    c.commit();
  }
  auto a = post_json("/chat/fragen", {{"frage", "Welche Rechnungen sind noch nicht bezahlt?"}});
  // 100,00 + 200,00 + 300,00 + 400,00 + 50,00 and the stock's four incoming
  // 119,00 + 59,50 + 23,80 + 10,00 = 1.262,30 €, with the one of unknown amount in 10.
  EXPECT_EQ(a["text"].get<std::string>().rfind("Offen: 1.262,30 € in 10 Belegen", 0), 0u) << a["text"];
  std::vector<std::int64_t> folge;
  for (const auto& q : a["quellen"]) folge.push_back(q["id"].get<std::int64_t>());
  // The stock's invoices have no due date: last, newest first.
  EXPECT_EQ(folge, (std::vector<std::int64_t>{ohne, spaet2, spaet, frueh, undatiert, juli, april, maerz2, andere,
                                               maerz1}))
      << a.dump();
}

// The largest and smallest amounts among all hits of a year: on one amount
// the later entered first, a document without amount never among them.
TEST_F(Chat, LargestAndSmallestAmountsBreakTiesByTheLaterDocument) {
  std::int64_t klein = 0, mitte = 0, gleich1 = 0, gleich2 = 0, gross = 0;
  {
    auto c = conn();
    klein = beleg(c, "RECEIPT", "2025-02-01", 150, "Kiosk Sonne");
    gleich1 = beleg(c, "RECEIPT", "2025-03-01", 9000, "Kiosk Sonne");
    mitte = beleg(c, "RECEIPT", "2025-04-01", 5000, "Kiosk Sonne");
    gleich2 = beleg(c, "RECEIPT", "2025-05-01", 9000, "Kiosk Sonne");
    gross = beleg(c, "RECEIPT", "2025-06-01", 25000, "Kiosk Sonne");
    const auto ohne = beleg(c, "RECEIPT", "2025-07-01", 0, "Kiosk Sonne");
    c.execute("UPDATE extractions SET gross_amount_cents = NULL, net_amount_cents = NULL WHERE document_id = ?",
              {ohne});
    c.commit();
  }
  struct Fall {
    const char* frage;
    std::vector<std::int64_t> quellen;
    const char* schluss;
  };
  // 1,50 + 90,00 + 50,00 + 90,00 + 250,00 = 481,50 € over the five with an amount.
  const char* alle = "Unter 5 Belegen, zusammen 481,50 €.";
  const Fall faelle[] = {
      {"Die drei teuersten Belege 2025", {gross, gleich2, gleich1}, alle},
      {"Die zwei günstigsten Belege 2025", {klein, mitte}, alle},
      {"Kleinster Beleg 2025?", {klein}, alle},
      {"Smallest document 2025?", {klein}, alle},
      {"Najmniejszy dokument 2025?", {klein}, alle},
      {"Najdroższy dokument 2025?", {gross}, alle},
      // February holds only the 1,50 €.
      {"Teuerster Beleg im Februar 2025?", {klein}, "Unter 1 Beleg, zusammen 1,50 €."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.frage);
    auto a = post_json("/chat/fragen", {{"frage", f.frage}});
    EXPECT_EQ(a["weg"], "fragen") << a.dump();
    std::vector<std::int64_t> quellen;
    for (const auto& q : a["quellen"]) quellen.push_back(q["id"].get<std::int64_t>());
    EXPECT_EQ(quellen, f.quellen) << a.dump();
    EXPECT_NE(a["text"].get<std::string>().find(f.schluss), std::string::npos) << a["text"];
  }
}

// A file question the model reads into a record that fails its checks (here
// without the intent): the person gets the sentence for an unusable model
// answer, not a failed request.
TEST_F(Chat, AModelReadingThatFailsItsChecksIsASentenceNotAFailure) {
  test::FakeOllama fake;
  fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  fake.set_default_response(R"({"thema":"inhalt","operation":"liste","woerter":[]})");
  fake.start();
  modelldienst(fake.base_url());
  auto a = post_json("/chat/fragen", {{"frage", "Zeig mir alle Fotos vom Juni 2023"}});
  EXPECT_EQ(a["art"], "antwort") << a.dump();
  EXPECT_EQ(a["text"],
            "Das lokale KI-Modell hat keine verwertbare Antwort geliefert. Die Frage anders formulieren oder ein "
            "anderes Antwortmodell wählen.")
      << a.dump();
  EXPECT_EQ(a["fehler"], "ungueltig");
}

// "zum ersten Mal" is the earliest of all hits, also beyond the rows
// fetched for showing.
TEST_F(Chat, FirstTimeIsTheEarliestOfAllHits) {
  std::int64_t erster = 0;
  {
    auto c = conn();
    for (int i = 449; i >= 0; --i) {
      char datum[11];
      std::snprintf(datum, sizeof datum, "%04d-%02d-%02d", 2024 + i / 336, 1 + (i / 28) % 12, 1 + i % 28);
      const auto id = beleg(c, "RECEIPT", datum, 500 + i, "Kiosk Sonne");
      if (i == 0) erster = id;
    }
    c.commit();
  }
  auto a = post_json("/chat/fragen", {{"frage", "Wann war ich zum ersten Mal bei Kiosk Sonne?"}});
  EXPECT_EQ(a["weg"], "fragen") << a.dump();
  ASSERT_EQ(a["quellen"].size(), 1u) << a.dump();
  EXPECT_EQ(a["quellen"][0]["id"], erster);
  EXPECT_NE(a["text"].get<std::string>().find("01.01.2024"), std::string::npos) << a["text"];
  EXPECT_NE(a["text"].get<std::string>().find("Insgesamt 450 Belege"), std::string::npos) << a["text"];
}

// "zum ersten Mal" is the earliest dated hit in the stored dates' own order,
// the lower id on the same date; only when no hit has a date, the lowest id.
TEST_F(Chat, FirstTimeIsTheEarliestDatedHitAndTheLowerIdOnTheSameDate) {
  struct Fall {
    const char* laden;
    std::vector<std::optional<std::string>> daten;  // in the order of insertion (rising ids)
    std::size_t erster;                             // index of the expected source
  };
  const std::vector<Fall> faelle = {
      // Two hits on the earliest day: the lower id, not the one read last.
      {"Bäckerei Anker", {"2025-03-01", "2024-05-02", std::nullopt, "2024-05-02", "2026-01-01"}, 1},
      // Undated hits come after every dated one, whatever their ids.
      {"Café Linde", {std::nullopt, std::nullopt, "2026-12-31", std::nullopt}, 2},
      // A shorter stored date sorts before a longer one with the same start.
      {"Hofladen Birke", {"2024-05-02", "2024-05", "2024-05-01"}, 1},
      {"Weinhaus Ulme", {std::nullopt, std::nullopt, std::nullopt}, 0},
  };
  std::vector<std::vector<std::int64_t>> ids(faelle.size());
  {
    auto c = conn();
    for (std::size_t f = 0; f < faelle.size(); ++f)
      for (const auto& d : faelle[f].daten) {
        const auto id = beleg(c, "RECEIPT", d.value_or("2020-01-01"), 500, faelle[f].laden);
        if (!d) c.execute("UPDATE extractions SET document_date = NULL WHERE document_id = ?", {id});
        ids[f].push_back(id);
      }
    c.commit();
  }
  for (std::size_t f = 0; f < faelle.size(); ++f) {
    const auto frage = std::string("Wann war ich zum ersten Mal bei ") + faelle[f].laden + "?";
    auto a = post_json("/chat/fragen", {{"frage", frage}});
    EXPECT_EQ(a["weg"], "fragen") << frage << a.dump();
    ASSERT_EQ(a["quellen"].size(), 1u) << frage << a.dump();
    EXPECT_EQ(a["quellen"][0]["id"], ids[f][faelle[f].erster]) << frage << a.dump();
  }
}

// A sum over more hits than an answer shows counts and names every hit, in
// each currency apart.
TEST_F(Chat, ASumOverManyHitsCountsAndNamesEveryOne) {
  std::set<std::int64_t> erwartet;
  {
    auto c = conn();
    for (int i = 0; i < 450; ++i) {
      char datum[11];
      std::snprintf(datum, sizeof datum, "2025-%02d-%02d", 1 + i % 12, 1 + i % 28);
      erwartet.insert(beleg(c, "RECEIPT", datum, 500 + i, "Kiosk Sonne"));
    }
    const auto zloty = beleg(c, "RECEIPT", "2025-06-01", 4000, "Kiosk Sonne");
    c.execute("UPDATE extractions SET currency = 'PLN' WHERE document_id = ?", {zloty});
    erwartet.insert(zloty);
    beleg(c, "RECEIPT", "2024-12-31", 99999, "Kiosk Sonne");  // outside the year
    c.commit();
  }
  auto a = post_json("/chat/fragen", {{"frage", "Wie viel habe ich 2025 bei Kiosk Sonne ausgegeben?"}});
  const auto text = a["text"].get<std::string>();
  // 450 · 5,00 € + (0 + 1 + … + 449) ct = 2.250,00 € + 449 · 450 / 2 ct = 2.250,00 € + 1.010,25 €
  // the first 1 January, the last day 28 of a December (i = 83)
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Kiosk Sonne: 3.260,25 € + 40,00 zł in 451 Belegen, 01.01.2025 bis 28.12.2025.")
      << text;
  std::set<std::int64_t> quellen;
  for (const auto& q : a["quellen"]) quellen.insert(q["id"].get<std::int64_t>());
  EXPECT_EQ(quellen, erwartet) << a["quellen"].size();
}

// Each source carries its document's name and category, in the answer and
// in both lists of the history, also where one document is a source of
// entries in both lists; names with quotes, backslashes, controls and
// non-ASCII characters come back as they are stored.
TEST_F(Chat, SourcesKeepTheirNamesAndCategoriesInTheAnswerAndInBothHistoryLists) {
  const std::string seltsam = "Bäckerei \"Zöpfe\" \\ 東京\t\x01.pdf";
  {
    auto c = conn();
    c.execute("UPDATE documents SET kategorie = 'BELEG', file_name = ? WHERE id = ?", {seltsam, maerz1});
    c.execute("UPDATE documents SET kategorie = 'SONSTIGE' WHERE id = ?", {april});
    c.commit();
  }
  const std::map<std::int64_t, Json> erwartet = {
      {maerz1, {{"id", maerz1}, {"name", seltsam}, {"kategorie", "BELEG"}, {"kategorie_name", "Finanzbeleg"}}},
      {maerz2, {{"id", maerz2}, {"name", "beleg2.pdf"}, {"kategorie", ""}, {"kategorie_name", ""}}},
      {april,
       {{"id", april}, {"name", "beleg3.pdf"}, {"kategorie", "SONSTIGE"}, {"kategorie_name", "Sonstige Datei"}}},
  };
  // In the conversation the two of March; outside it (the earlier list) all three.
  auto eigene = post_json("/chat/fragen", {{"frage", "Wie viel habe ich im März 2026 bei Muster ausgegeben?"},
                                           {"gespraech", KENNUNG}});
  auto frueher = post_json("/chat/fragen", {{"frage", "Wie viel habe ich 2026 bei Muster ausgegeben?"}});
  for (const auto& [a, ids] : {std::pair{&eigene, std::set<std::int64_t>{maerz1, maerz2}},
                               std::pair{&frueher, std::set<std::int64_t>{maerz1, maerz2, april}}}) {
    std::set<std::int64_t> gesehen;
    for (const auto& q : (*a)["quellen"]) {
      const auto id = q["id"].get<std::int64_t>();
      gesehen.insert(id);
      ASSERT_TRUE(erwartet.count(id)) << q;
      EXPECT_EQ(q, erwartet.at(id));
    }
    EXPECT_EQ(gesehen, ids) << a->dump();
  }
  auto v = Json::parse(get("/chat?gespraech=" + KENNUNG).body);
  ASSERT_EQ(v["verlauf"].size(), 1u) << v.dump();
  ASSERT_EQ(v["frueher"].size(), 1u) << v.dump();
  EXPECT_EQ(v["verlauf"][0]["quellen"], eigene["quellen"]);
  EXPECT_EQ(v["frueher"][0]["quellen"], frueher["quellen"]);
}

// An answer's stored fingerprint is the digest of its documents' rows as
// answers have always stored it (each row a JSON object of its columns, one a
// line, by id within each piece of 500 sources, then their number): older
// answers keep their CSV as long as their documents stay as they were.
TEST_F(Chat, TheStoredFingerprintDigestsTheSourcesRowsAsEarlierAnswersDid) {
  {
    auto c = conn();
    for (int i = 0; i < 620; ++i) {
      char datum[11];
      std::snprintf(datum, sizeof datum, "2025-%02d-%02d", 1 + i % 12, 1 + i % 28);
      const auto id = beleg(c, "RECEIPT", datum, i % 7 ? 500 + i : -250, "Kiosk Sonne");
      if (i % 5 == 0)
        c.execute("UPDATE extractions SET currency = '', payment_date = '2025-12-31', vat_amount_cents = NULL WHERE "
                  "document_id = ?",
                  {id});
      if (i % 9 == 0)
        c.execute("UPDATE extractions SET customer = 'Bäckerei \"Zöpfe\" \\ 東京' WHERE document_id = ?", {id});
    }
    c.commit();
  }
  // Many sources (most of the stock) and a few.
  for (const auto& [frage, anzahl] : std::vector<std::pair<std::string, std::size_t>>{
           {"Wie viel habe ich 2025 bei Kiosk Sonne ausgegeben?", 620},
           {"Wie viel habe ich im März 2026 bei Muster ausgegeben?", 2}}) {
    auto a = post_json("/chat/fragen", {{"frage", frage}});
    ASSERT_EQ(a["quellen"].size(), anzahl) << a["text"];
    std::vector<std::int64_t> ids;
    for (const auto& q : a["quellen"]) ids.push_back(q["id"].get<std::int64_t>());
    auto c = conn();
    std::string daten;
    for (std::size_t i = 0; i < ids.size(); i += 500) {
      std::string liste;
      for (std::size_t j = i; j < ids.size() && j < i + 500; ++j)
        liste += (liste.empty() ? "" : ",") + std::to_string(ids[j]);
      for (const auto& z : c.query(
               "SELECT d.id, d.status, d.deleted_at, d.duplicate_of, e.document_type, e.document_date, e.supplier, "
               "e.customer, e.gross_amount_cents, e.net_amount_cents, e.vat_amount_cents, e.currency, e.payment_date "
               "FROM documents d LEFT JOIN extractions e ON e.document_id = d.id WHERE d.id IN (" + liste +
               ") ORDER BY d.id"))
        daten += util::dumps(db::als_json(z)) + "\n";
    }
    daten += std::to_string(anzahl);
    const auto id = a["id"].get<std::int64_t>();
    EXPECT_EQ(c.scalar("SELECT stand FROM chat_verlauf WHERE id = ?", {id}).as_text(),
              util::sha256_hex(daten).substr(0, 24))
        << frage;
    EXPECT_EQ(get("/chat/" + std::to_string(id) + "/csv").status, 200) << frage;
  }
}

// The figures over the whole stock name every hit as a source, newest first
// and the undated last: the VAT owed, the expenses by supplier (a supplier in
// two currencies is one row), and the largest amount where no hit has one.
TEST_F(Chat, FigureAnswersNameEveryHitNewestFirst) {
  std::int64_t ausgang = 0, sonne = 0, sonne_zl = 0, mond1 = 0, mond2 = 0;
  {
    auto c = conn();
    ausgang = beleg(c, "OUTGOING_INVOICE", "2026-05-01", 23800, "Kunde Eins");
    c.execute("UPDATE extractions SET vat_amount_cents = 3800, net_amount_cents = 20000 WHERE document_id = ?",
              {ausgang});
    sonne = beleg(c, "RECEIPT", "2026-01-01", 1500, "Kiosk Sonne");
    c.execute("UPDATE extractions SET document_date = NULL, vat_amount_cents = 80 WHERE document_id = ?", {sonne});
    sonne_zl = beleg(c, "RECEIPT", "2025-08-01", 2000, "Kiosk Sonne");
    c.execute("UPDATE extractions SET currency = 'PLN', vat_amount_cents = 319 WHERE document_id = ?", {sonne_zl});
    mond1 = beleg(c, "RECEIPT", "2024-01-10", 0, "Kiosk Mond");
    mond2 = beleg(c, "RECEIPT", "2024-02-01", 0, "Kiosk Mond");
    for (auto id : {mond1, mond2})
      c.execute("UPDATE extractions SET gross_amount_cents = NULL, net_amount_cents = NULL, vat_amount_cents = NULL "
                "WHERE document_id = ?",
                {id});
    c.commit();
  }
  struct Fall {
    const char* frage;
    std::vector<std::string> zeilen;
    std::vector<std::int64_t> quellen;
  };
  const Fall faelle[] = {
      // Output VAT 38,00 €; input VAT 19,00 + 9,50 + 3,80 + 0,00 + 0,80 = 33,10 €;
      // 38,00 - 33,10 = 4,90 €; the zloty receipt's 3,19 zł stand apart.
      {"Wie hoch ist meine Zahllast?",
       {"- Ausgangs-USt (Einnahmen): 38,00 €\n", "- Vorsteuer (Ausgaben): 33,10 € + 3,19 zł\n",
        "- Differenz (Ausgang minus Vorsteuer): 4,90 €"},
       {ausgang, april, maerz2, andere, maerz1, sonne_zl, mond2, mond1, sonne}},
      // Muster GmbH 119,00 + 59,50 + 23,80 = 202,30 €; Kiosk Sonne 15,00 € and
      // 20,00 zł; in euro 202,30 + 10,00 + 15,00 = 227,30 €; Kiosk Mond has none.
      {"Ausgaben nach Lieferant",
       {"8 Belege (Ausgaben), zusammen 227,30 € + 20,00 zł, je Lieferant:",
        "| Muster GmbH | 3 | 202,30 € |\n| Kiosk Sonne | 2 | 20,00 zł + 15,00 € |\n| Zeta AG | 1 | 10,00 € |\n"
        "| Kiosk Mond | 2 | ohne Betrag |"},
       {april, maerz2, andere, maerz1, sonne_zl, mond2, mond1, sonne}},
      {"Teuerster Beleg 2024?", {"aber ohne erkannten Betrag."}, {mond2, mond1}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.frage);
    auto a = post_json("/chat/fragen", {{"frage", f.frage}});
    const auto text = a["text"].get<std::string>();
    for (const auto& z : f.zeilen) EXPECT_NE(text.find(z), std::string::npos) << z << "\n" << text;
    std::vector<std::int64_t> quellen;
    for (const auto& q : a["quellen"]) quellen.push_back(q["id"].get<std::int64_t>());
    EXPECT_EQ(quellen, f.quellen) << a.dump();
  }
}

// A category sum over the kinds kept with each document: every change to a
// document (its texts, its supplier, a new one, one binned, deleted or found
// a duplicate) is seen by the next question, before the search text is
// refolded (the changed rows compared) and after it (the kept kinds read).
// A supplier is usual for rent once at least half of its counted documents
// show a feature in their own texts; a document of a usual supplier counts
// without one.
TEST_F(Chat, ACategorySumSeesEveryChangeBeforeAndAfterRefolding) {
  std::int64_t miete1 = 0, miete2 = 0, schluessel = 0, nebenkosten = 0, farbe = 0, pinsel = 0;
  auto text = [](db::Connection& c, std::int64_t id, const std::string& ocr, const std::string& beschreibung) {
    c.execute("UPDATE documents SET ocr_text = ? WHERE id = ?", {ocr, id});
    c.execute("UPDATE extractions SET description = ? WHERE document_id = ?", {beschreibung, id});
  };
  {
    auto c = conn();
    miete1 = beleg(c, "INCOMING_INVOICE", "2026-01-03", 50000, "Hausverwaltung Ost");
    text(c, miete1, "Büro Januar", "MIETE Januar");
    miete2 = beleg(c, "INCOMING_INVOICE", "2026-02-03", 50000, "Hausverwaltung Ost");
    text(c, miete2, "Mietvertrag Nr. 7, Februar", "");
    schluessel = beleg(c, "INCOMING_INVOICE", "2026-02-10", 8000, "Hausverwaltung Ost");
    text(c, schluessel, "Schlüsseldienst", "");
    nebenkosten = beleg(c, "RECEIPT", "2026-03-01", 12000, "Baumarkt West");
    text(c, nebenkosten, "", "");
    c.execute("INSERT INTO line_items (extraction_id, position, description, gross_amount_cents) SELECT id, 1, "
              "'Nebenkostenabrechnung 2025', 12000 FROM extractions WHERE document_id = ?",
              {nebenkosten});
    farbe = beleg(c, "RECEIPT", "2026-03-02", 3000, "Baumarkt West");
    text(c, farbe, "Farbe weiß", "");
    pinsel = beleg(c, "RECEIPT", "2026-03-03", 1000, "Baumarkt West");
    text(c, pinsel, "Pinsel", "");
    // Outside the year, yet counted for the usual suppliers.
    const auto alt = beleg(c, "RECEIPT", "2025-12-30", 999, "Baumarkt West");
    text(c, alt, "Lack", "");
    c.commit();
  }
  auto frage = [&](const std::string& erwartet, const std::set<std::int64_t>& ids) {
    beidseits_fragen("Was habe ich 2026 für Miete ausgegeben?", erwartet, ids);
  };
  // The agency 2 of 3 (usual: its key service counts), the DIY store 1 of 4
  // (only its service charges count): 500,00 + 500,00 + 80,00 + 120,00
  frage("1.200,00 € in 4 Belegen", {miete1, miete2, schluessel, nebenkosten});

  // The brush binned: the store 1 of 3, still not usual.
  {
    auto c = conn();
    db::soft_delete(c, {pinsel});
    c.commit();
  }
  frage("1.200,00 € in 4 Belegen", {miete1, miete2, schluessel, nebenkosten});
  // The old varnish deleted: 1 of 2, usual: the paint counts, 1.200,00 + 30,00
  {
    auto c = conn();
    c.execute("DELETE FROM documents WHERE id = (SELECT document_id FROM extractions WHERE supplier = 'Baumarkt "
              "West' AND document_date = '2025-12-30')");
    c.commit();
  }
  frage("1.230,00 € in 5 Belegen", {miete1, miete2, schluessel, nebenkosten, farbe});
  // The service charges corrected to the agency's: the store 0 of 1, the
  // agency 3 of 4: 500,00 + 500,00 + 80,00 + 120,00
  {
    auto c = conn();
    c.execute("UPDATE extractions SET supplier = 'Hausverwaltung Ost' WHERE document_id = ?", {nebenkosten});
    c.commit();
  }
  frage("1.200,00 € in 4 Belegen", {miete1, miete2, schluessel, nebenkosten});
  // February's rent found a duplicate of January's and January's text
  // corrected away: the agency 1 of 3 (the service charges), not usual:
  // only the service charges, 120,00
  {
    auto c = conn();
    c.execute("UPDATE documents SET duplicate_of = ? WHERE id = ?", {miete1, miete2});
    text(c, miete1, "Büro Januar", "Hausmeister");
    c.commit();
  }
  frage("120,00 € in 1 Beleg", {nebenkosten});
  // A new document of the store with its rent in the recognised text: the
  // store 1 of 2, usual again: 120,00 + 30,00 + 45,50
  std::int64_t lager = 0;
  {
    auto c = conn();
    lager = beleg(c, "RECEIPT", "2026-05-01", 4550, "Baumarkt West");
    text(c, lager, "Lagerfläche: Pacht Mai", "");
    c.commit();
  }
  frage("195,50 € in 3 Belegen", {nebenkosten, farbe, lager});

  // Private rent is left out and named: the flat of 2026 only, not the one
  // in the bin nor the one of 2025.
  {
    auto c = conn();
    const std::vector<std::pair<std::string, bool>> wohnungen = {
        {"2026-06-01", false}, {"2026-07-01", true}, {"2025-06-01", false}};
    for (const auto& [datum, weg] : wohnungen) {
      const auto wohnung = beleg(c, "RECEIPT", datum, 70000, "Vermieter Privat");
      text(c, wohnung, "Miete Wohnung", "");
      c.execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {wohnung});
      c.commit();
      if (weg) db::soft_delete(c, {wohnung});
    }
    c.commit();
  }
  frage("195,50 € in 3 Belegen", {nebenkosten, farbe, lager});
  const auto t = post_json("/chat/fragen", {{"frage", "Was habe ich 2026 für Miete ausgegeben?"}})["text"].get<std::string>();
  EXPECT_NE(t.find("\n1 privater Beleg passt auch, zählt hier aber nicht mit."), std::string::npos) << t;
}

// A searched word counts where it stands in the five places (here the
// description and recognised text; a supplier's name would make it a party, a
// line item with an amount a sum of items), whatever its case and inside a
// longer word, and nowhere else: the
// search index also holds the file name, the path, the invoice number and the
// camera, which are no hit.
TEST_F(Chat, AWordIsAHitInItsFivePlacesOnlyBeforeAndAfterRefolding) {
  std::int64_t im_text = 0, beschreibung = 0, auch_im_namen = 0, nur_name = 0;
  {
    auto c = conn();
    struct Fall {
      std::int64_t* id;
      std::int64_t brutto;
      const char* lieferant;
      const char* ocr;
      const char* beschreibung;
      const char* datei;  // also the folder of its path
      const char* nummer;
      const char* kamera;
    };
    std::int64_t nur_nummer = 0, nur_kamera = 0;
    const Fall faelle[] = {
        {&im_text, 300, "Café Rot", "Summe 12,00 Trinkgeld 3,00", "", nullptr, nullptr, nullptr},
        {&beschreibung, 500, "Salon Kamm", "", "TRINKGELD für den Friseur", nullptr, nullptr, nullptr},
        {&auch_im_namen, 250, "Bar Blau", "Trinkgeld 2,50", "", "trinkgeld", nullptr, nullptr},
        {&nur_name, 700, "Bar Grün", "Getränke", "", "Trinkgeld", nullptr, nullptr},
        {&nur_nummer, 800, "Bar Gelb", "Getränke", "", nullptr, "TRINKGELD-7", nullptr},
        {&nur_kamera, 900, "Bar Rosa", "Getränke", "", nullptr, nullptr, "Trinkgeld-Kamera"},
    };
    for (const auto& f : faelle) {
      *f.id = beleg(c, "RECEIPT", "2026-02-01", f.brutto, f.lieferant);
      c.execute("UPDATE documents SET ocr_text = ?, kamera = ? WHERE id = ?",
                {f.ocr, f.kamera ? db::Wert(f.kamera) : db::Wert(), *f.id});
      if (f.datei)
        c.execute("UPDATE documents SET file_name = ? || '.pdf', stored_path = 'dokumente/' || ? || '/x.pdf' WHERE id = ?",
                  {f.datei, f.datei, *f.id});
      c.execute("UPDATE extractions SET description = ?, invoice_number = ? WHERE document_id = ?",
                {f.beschreibung, f.nummer ? db::Wert(f.nummer) : db::Wert(), *f.id});
    }
    c.commit();
  }
  // 3,00 + 5,00 + 2,50 = 10,50
  beidseits_fragen("Wieviel Trinkgeld habe ich bezahlt?", "10,50 € in 3 Belegen",
                   {im_text, beschreibung, auch_im_namen});
  // The tip corrected out of the café's text, and one put into the text of
  // the bar named after it: 5,00 + 2,50 + 7,00 = 14,50
  {
    auto c = conn();
    c.execute("UPDATE documents SET ocr_text = 'Summe 12,00' WHERE id = ?", {im_text});
    c.execute("UPDATE documents SET ocr_text = 'Getränke, Trinkgeld 1,00' WHERE id = ?", {nur_name});
    c.commit();
  }
  beidseits_fragen("Wieviel Trinkgeld habe ich bezahlt?", "14,50 € in 3 Belegen",
                   {beschreibung, auch_im_namen, nur_name});
}

// The server answers each request on a connection of its own and keeps the
// known parties between them: a party another connection adds or renames
// shows in the next answer.
TEST_F(Chat, APartyAddedOrRenamedElsewhereShowsInTheNextAnswer) {
  const auto frage = [&](const std::string& f, const std::string& erwartet, const std::set<std::int64_t>& ids) {
    auto a = post_json("/chat/fragen", {{"frage", f}});
    const auto t = a["text"].get<std::string>();
    EXPECT_NE(t.find(erwartet), std::string::npos) << f << "\n" << t;
    std::set<std::int64_t> quellen;
    for (const auto& q : a["quellen"]) quellen.insert(q["id"].get<std::int64_t>());
    EXPECT_EQ(quellen, ids) << f << "\n" << t;
  };
  frage("Wie viel habe ich 2026 bei Zeta ausgegeben?", "10,00 € in 1 Beleg", {andere});
  std::int64_t sued = 0;
  {
    auto c = conn();
    sued = beleg(c, "INCOMING_INVOICE", "2026-03-09", 5000, "Zeta Süd AG");
    c.commit();
  }
  frage("Wie viel habe ich 2026 bei Zeta ausgegeben?", "Zu „zeta“ passen mehrere Firmen: Zeta AG, Zeta Süd AG.", {});
  {
    auto c = conn();
    db::update_extraction_field(c, sued, "supplier", "Omega AG");
    c.commit();
  }
  frage("Wie viel habe ich 2026 bei Zeta ausgegeben?", "10,00 € in 1 Beleg", {andere});
  frage("Wie viel habe ich 2026 bei Omega ausgegeben?", "50,00 € in 1 Beleg", {sued});
}

// A command names a party as people do: "Kranich" is "Druckerei Kranich
// GmbH", as the question parser reads it.
TEST_F(Chat, ACommandFindsThePartyByItsUsualName) {
  std::int64_t kranich = 0;
  {
    auto c = conn();
    kranich = beleg(c, "INCOMING_INVOICE", "2026-05-02", 4760, "Druckerei Kranich GmbH");
    c.commit();
  }
  test::FakeOllama fake;
  fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  test::FakeRule r;
  r.endpoint = "";
  r.match = "Kranich";
  r.response = R"({"aktion":"status","ids":[],"lieferant":"Kranich","jahr":null,"monat":null,"typ":"Rechnungen",)"
               R"("bearbeitung":null,"nur_unbezahlt":false,"min_betrag":null,"suchtext":null,"ordner":null,)"
               R"("wert":"bezahlt"})";
  fake.add_rule(r);
  fake.start();
  modelldienst(fake.base_url());
  auto v = post_json("/chat/fragen", {{"frage", "Markiere die Rechnungen von Kranich als bezahlt"}});
  EXPECT_EQ(v["art"], "vorschlag") << v.dump();
  EXPECT_EQ(v["ausfuehrbar"], true) << v.dump();
  EXPECT_EQ(v["ids"], Json::array({kranich}));
}

// A command while the model service is down: the sentence of the model
// service and what to do, not a word search of the command's words.
TEST_F(Chat, ACommandWithoutTheModelServiceSaysSo) {
  auto a = post_json("/chat/fragen", {{"frage", "Markiere alle unbezahlten Rechnungen aus 2026 als eingereicht"}});
  EXPECT_EQ(a["art"], "antwort") << a.dump();
  EXPECT_EQ(a["fehler"], "nicht_erreichbar") << a.dump();
  EXPECT_EQ(a["text"],
            "Das lokale KI-Modell ist nicht erreichbar. Fragen, die fendrel ohne Modell versteht, gehen weiter. "
            "Einrichten lässt es sich unter Einstellungen, Modelle.");
  EXPECT_EQ(a["quellen"], Json::array());
  EXPECT_EQ(workflow(maerz1), "OPEN");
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
