// The invoice page's state over a varied register: every row view must say
// what the row's own reads say (its credits, its payment state and open
// item, its file name, who cancelled it, what it refers to), however many
// rows are read together.
#include "fendrel/run/rechnungsseite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "fendrel/core/datenstand.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/rechnungen/ablage.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/stellen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/run/rechnungsdienste.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/rechnung_abbild.hpp"
#include "support/stellen_muster.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::rechnungsseite {
namespace {

namespace ablage = rechnungen::ablage;
namespace ausstellen = rechnungen::ausstellen;
using util::Json;

// The page state as the route answers it, read back.
Json lesen(db::Connection& conn, const config::Settings& s) { return util::loads(antwort(conn, s)); }

class Rechnungsseite : public ::testing::Test {
 protected:
  Rechnungsseite() : s(test::stellen_einstellungen(dir.path() / "daten")) {
    s.ensure_dirs();
    conn.emplace(db::connect(s.db_path()));
    migrationsdienste::migrate(*conn);
    rechnungen::nummern::einrichten(*conn);
    dienste = rechnungsdienste::standard(s, test::abbild);
    konto = anlegen("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES ('DE89370400440532013000', 'Bank', "
                    "'Giro', 'FIRMA')");
  }

  std::int64_t anlegen(const std::string& sql, const std::vector<db::Wert>& werte = {}) {
    conn->execute(sql, werte);
    const auto id = conn->last_insert_rowid();
    conn->commit();
    return id;
  }

  std::int64_t entwurf(const std::string& kennung, const Json& daten, const std::string& art = "rechnung",
                       const std::string& absender = "standard") {
    return ablage::entwurf_anlegen(*conn, kennung, util::dumps(daten), art, absender);
  }
  static Json daten(const std::string& kunde, int zeilen = 1, const std::string& datum = "2026-10-01") {
    return Json::parse(test::entwurf_json(kunde, zeilen, datum));
  }
  // Issued: the row and its outgoing document.
  std::pair<std::int64_t, std::int64_t> gestellt(const std::string& kennung, const Json& d,
                                                 const std::string& art = "rechnung") {
    const auto id = entwurf(kennung, d, art);
    ausstellen::stellen(*conn, s, id, dienste, std::nullopt,
                        ablage::entwurfsbasis(util::dumps(d), art, "standard"));
    return {id, ablage::lies(*conn, id).document_id.value_or(0)};
  }
  void bezahlt(std::int64_t document_id, std::int64_t cents) {
    anlegen("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) VALUES "
            "(?, '2026-10-20', ?, ?, ?)",
            {konto, cents, "h" + std::to_string(++buchungen), document_id});
  }
  void anteil(std::int64_t document_id, std::int64_t cents) {
    const auto b = anlegen("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) VALUES "
                           "(?, '2026-10-21', 50000, ?)",
                           {konto, "h" + std::to_string(++buchungen)});
    anlegen("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, ?)",
            {b, document_id, cents});
  }

  // The row view's keys that draw on other rows and on finance, as the
  // row's own reads give them.
  Json einzeln(const Json& zeile) {
    const auto id = zeile["id"].get<std::int64_t>();
    const auto z = ablage::lies(*conn, id);
    const bool eingefroren = z.stand && !z.stand->empty();
    std::string gut, offen, status, durch, bezug;
    if (eingefroren) {
      const auto r = rechnungen::stand::auftauen(*z.stand);
      if (r.felder().offen) offen = rechnungen::stand::dezimal_text(*r.felder().offen);
      bezug = !r.felder().bezug_nummer.empty() ? r.felder().bezug_nummer : r.felder().storno_von_nummer;
      if (z.art == "rechnung") {
        gut = rechnungen::stand::dezimal_text(ablage::gutgeschrieben(*conn, id));
        if (z.status == ablage::STORNIERT) offen.clear();
        if (z.document_id && z.status == ablage::GESTELLT)
          if (auto p = dienste.posten(*conn, *z.document_id, *config::Datum::parse(util::heute_iso())))
            offen = rechnungen::stand::dezimal_text(p->offen);
      }
    }
    if (z.art == "rechnung" && z.document_id && (z.status == ablage::GESTELLT || z.status == ablage::STORNIERT))
      status = ablage::zahlungsstatus(*conn, id, [&](std::int64_t d) { return zahlungen::gezahlt(*conn, d); })
                   .value_or("");
    for (const auto& r : conn->query("SELECT COALESCE(nummer, '') FROM rechnungen WHERE storno_von = ? ORDER BY id "
                                     "LIMIT 1",
                                     {id}))
      durch = r[0].as_text();
    if (z.bezug && bezug.empty()) bezug = ablage::lies(*conn, *z.bezug).nummer.value_or("");
    return Json{{"gutgeschrieben", gut},
                {"offen", offen},
                {"zahlungsstatus", status},
                {"storniert_durch", durch},
                {"bezug_nummer", bezug},
                {"pdf_name", ausstellen::dateiname_fuer(*conn, id, dienste)},
                {"hat_datei", !z.datei.empty() || z.document_id.has_value()}};
  }

  test::TempDir dir;
  test::Umgebungsvariable speicher{"FENDREL_GERAETESPEICHER", (dir.path() / "geraet").string()};
  config::Settings s;
  std::optional<db::Connection> conn;
  ausstellen::Dienste dienste;
  std::int64_t konto = 0;
  int buchungen = 0;
};

TEST_F(Rechnungsseite, EveryRowSaysWhatItsOwnReadsSay) {
  // drafts: an invoice, an offer, one of a sender profile that is gone
  entwurf("e1", daten("Entwurf Kunde"));
  entwurf("e2", daten("Angebot Kunde"), "angebot");
  entwurf("e3", daten("Verwaist"), "rechnung", "weg");
  const auto offen_id = gestellt("r-offen", daten("Offen AG", 2)).first;
  const auto [voll_id, voll_doc] = gestellt("r-voll", daten("Bezahlt AG"));
  bezahlt(voll_doc, 11900);
  const auto [teil_id, teil_doc] = gestellt("r-teil", daten("Teilweise AG", 3));
  anteil(teil_doc, 5000);
  const auto [ueber_id, ueber_doc] = gestellt("r-ueber", daten("Ueberzahlt AG"));
  bezahlt(ueber_doc, 20000);
  // dunning fees and interest set by hand
  const auto [kosten_id, kosten_doc] = gestellt("r-kosten", daten("Kosten AG"));
  anlegen("INSERT INTO forderungen (document_id, mahnkosten_cents, zinsen_cents) VALUES (?, 500, 120)", {kosten_doc});
  // a partial cancellation and a credit note of one invoice, paid for the rest
  const auto [korr_id, korr_doc] = gestellt("r-korr", daten("Korrektur AG", 3));
  ausstellen::korrigieren(*conn, s, korr_id, "k-teil", "teil", Json::array({{{"index", 0}, {"menge", "1"}}}), dienste,
                          "eine Position zurück");
  ausstellen::korrigieren(*conn, s, korr_id, "k-gut", "gutschrift",
                          Json::array({{{"bezeichnung", "Nachlass"}, {"menge", "1"}, {"einzelpreis", "10,00"}}}),
                          dienste, "Kulanz");
  bezahlt(korr_doc, 35700 - 11900 - 1190);
  // cancelled whole, and dunned twice
  const auto storno_id = gestellt("r-storno", daten("Storno AG")).first;
  const auto storno_nummer = ausstellen::stornieren(*conn, s, storno_id, "st-1", dienste, "falscher Kunde").nummer;
  const auto mahn_id = gestellt("r-mahn", daten("Mahnung AG")).first;
  ausstellen::mahnen(*conn, s, mahn_id, "m-1", dienste);
  ausstellen::mahnen(*conn, s, mahn_id, "m-2", dienste);
  // an interim invoice deducted by a final one, and an offer turned into an invoice
  Json abschlag = daten("Bau AG", 2);
  abschlag["rechnungsart"] = "abschlag";
  const auto abschlag_id = gestellt("r-abschlag", abschlag).first;
  Json schluss = daten("Bau AG", 5, "2026-11-01");
  schluss["rechnungsart"] = "schluss";
  schluss["abschlaege"] = Json::array({abschlag_id});
  const auto [schluss_id, schluss_doc] = gestellt("r-schluss", schluss);
  bezahlt(schluss_doc, 59500 - 23800);  // what is left after the interim invoice
  const auto angebot_id = gestellt("a-1", daten("Angebot AG"), "angebot").first;
  const auto aus_angebot = ausstellen::aus_angebot(*conn, s, angebot_id);

  const Json stand = lesen(*conn, s);
  std::map<std::int64_t, Json> nach_id;
  std::set<std::string> arten, dokumentstatus, zahlungsstatus;
  for (const auto& z : stand["rechnungen"]) {
    nach_id[z["id"].get<std::int64_t>()] = z;
    arten.insert(z["art"].get<std::string>());
    dokumentstatus.insert(z["dokumentstatus"].get<std::string>());
    zahlungsstatus.insert(z["zahlungsstatus"].get<std::string>());
    const Json eigen = einzeln(z);
    for (const auto& [schluessel, wert] : eigen.items()) EXPECT_EQ(z[schluessel], wert) << z["id"] << " " << schluessel;
  }
  ASSERT_EQ(nach_id.size(), conn->scalar("SELECT count(*) FROM rechnungen").as_int());
  // the register really holds every kind of row the comparison is meant to cover
  EXPECT_EQ(arten, (std::set<std::string>{"rechnung", "storno", "angebot", "mahnung"}));
  EXPECT_EQ(dokumentstatus, (std::set<std::string>{"entwurf", "gestellt", "storniert"}));
  EXPECT_EQ(zahlungsstatus, (std::set<std::string>{"", "offen", "teilweise", "bezahlt", "ueberzahlt"}));

  // and what the rows say is right, not only alike
  struct Fall {
    std::int64_t id;
    std::string zahlungsstatus, gutgeschrieben, storniert_durch;
  };
  const std::vector<Fall> faelle = {
      {offen_id, "offen", "0", ""},
      {voll_id, "bezahlt", "0", ""},
      {teil_id, "teilweise", "0", ""},
      {ueber_id, "ueberzahlt", "0", ""},
      {kosten_id, "offen", "0", ""},
      {korr_id, "bezahlt", "130.90", ""},
      {storno_id, "", "0", storno_nummer},  // a cancelled invoice owes nothing
      {mahn_id, "offen", "0", ""},
      {schluss_id, "bezahlt", "0", ""},
      {angebot_id, "", "", ""},
      {aus_angebot, "", "", ""},
  };
  for (const auto& f : faelle) {
    const Json& z = nach_id.at(f.id);
    EXPECT_EQ(z["zahlungsstatus"], f.zahlungsstatus) << f.id;
    EXPECT_EQ(z["gutgeschrieben"], f.gutgeschrieben) << f.id;
    EXPECT_EQ(z["storniert_durch"], f.storniert_durch) << f.id;
  }
  EXPECT_EQ(nach_id.at(voll_id)["offen"], "0.00");
  EXPECT_EQ(nach_id.at(aus_angebot)["bezug_nummer"], ablage::lies(*conn, angebot_id).nummer.value_or("?"));
  EXPECT_EQ(stand["zaehler"], Json({{"entwuerfe", 4}, {"rechnungen", 13}, {"angebote", 1}, {"mahnungen", 2}}));
}

// The rows are kept between reads for the data state they were read at: a
// commit from another connection, a change not yet committed on the reading
// connection and changed settings each show at the next read.
TEST_F(Rechnungsseite, KeptRowsNeverOutliveAChange) {
  const auto [id, doc] = gestellt("r-1", daten("Kunde AG"));
  const auto entwurf_id = entwurf("e1", daten("Entwurf AG"));
  const auto zeile_von = [](const Json& stand, std::int64_t rid) {
    for (const auto& z : stand["rechnungen"])
      if (z["id"] == rid) return z;
    return Json();
  };
  for (int i = 0; i < 2; ++i) ASSERT_EQ(zeile_von(lesen(*conn, s), id)["zahlungsstatus"], "offen");
  {
    auto andere = db::connect(s.db_path());
    andere.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) VALUES "
                   "(?, '2026-10-20', 11900, 'anders', ?)",
                   {konto, doc});
    andere.commit();
  }
  EXPECT_EQ(zeile_von(lesen(*conn, s), id)["zahlungsstatus"], "bezahlt");

  conn->execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) VALUES "
                "(?, '2026-10-21', 5000, 'offen', ?)",
                {konto, doc});
  ASSERT_TRUE(conn->in_transaction());
  EXPECT_EQ(zeile_von(lesen(*conn, s), id)["zahlungsstatus"], "ueberzahlt");
  conn->rollback();
  EXPECT_EQ(zeile_von(lesen(*conn, s), id)["zahlungsstatus"], "bezahlt");

  auto profile = s.rechnungen.profile();
  profile[0].set_name("Umbenannt GmbH");
  s.rechnungen.set_profile(profile);
  EXPECT_EQ(zeile_von(lesen(*conn, s), entwurf_id)["absender_name"], "Umbenannt GmbH");
  EXPECT_EQ(zeile_von(lesen(*conn, s), id)["absender_name"], "Fennwerk GmbH") << "an issued row keeps its frozen name";
}

// After a change the page writes again only the rows whose inputs changed
// and keeps the rest. Each change below goes through the writer a user
// reaches, and the answer must equal, byte for byte, the one read with
// nothing kept (a newly opened database keeps nothing). The rows the change
// touched must show it, and the rows it did not touch must stay as they were.
TEST_F(Rechnungsseite, AfterEveryChangeTheKeptRowsAnswerWhatAFreshReadAnswers) {
  // Plain variables, not structured bindings: the cases' lambdas capture them.
  std::int64_t a_id = 0, a_doc = 0, b_id = 0, b_doc = 0, c_id = 0;
  std::tie(a_id, a_doc) = gestellt("r-a", daten("Alpha AG"));    // 119,00
  std::tie(b_id, b_doc) = gestellt("r-b", daten("Beta AG", 2));  // 2 × 119,00 = 238,00
  c_id = gestellt("r-c", daten("Gamma AG", 3)).first;            // 357,00
  const auto e_id = entwurf("e-1", daten("Entwurf AG"));
  const auto zeile_von = [](const Json& stand, std::int64_t rid) {
    for (const auto& z : stand["rechnungen"])
      if (z["id"] == rid) return z;
    return Json();
  };
  const auto frisch = [&] {
    datenstand::schliessen();
    return antwort(*conn, s);
  };
  (void)antwort(*conn, s);
  Json vorher = util::loads(antwort(*conn, s));

  struct Fall {
    std::string name;
    std::function<void()> aendern;
    std::int64_t zeile;
    std::string schluessel, wert;
  };
  const std::vector<Fall> faelle = {
      {"draft saved", [&] { ablage::entwurf_aendern(*conn, e_id, util::dumps(daten("Entwurf Zwei AG"))); }, e_id,
       "kunde", "Entwurf Zwei AG"},
      {"booking linked whole", [&] { bezahlt(a_doc, 11900); }, a_id, "zahlungsstatus", "bezahlt"},
      {"share of a booking", [&] { anteil(b_doc, 5000); }, b_id, "offen", "188.00"},  // 238,00 − 50,00
      {"dunning fees set", [&] { zahlungen::forderung_setzen(*conn, b_doc, Json{{"mahnkosten_cents", 500}}); }, b_id,
       "offen", "193.00"},  // 188,00 + 5,00
      {"partial cancellation",
       [&] {
         ausstellen::korrigieren(*conn, s, c_id, "k-1", "teil", Json::array({{{"index", 0}, {"menge", "1"}}}),
                                 dienste, "eine Position zurück");
       },
       c_id, "gutgeschrieben", "119.00"},
      {"cancelled whole", [&] { ausstellen::stornieren(*conn, s, a_id, "st-1", dienste, "falscher Kunde"); }, a_id,
       "dokumentstatus", "storniert"},
      {"new invoice issued", [&] { gestellt("r-d", daten("Delta AG")); }, b_id, "offen", "193.00"},
      {"draft deleted", [&] { ablage::entwurf_loeschen(*conn, e_id); }, c_id, "gutgeschrieben", "119.00"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    f.aendern();
    const std::string behalten = antwort(*conn, s);
    const Json jetzt = util::loads(behalten);
    EXPECT_EQ(behalten, frisch());
    if (f.name != "draft deleted") EXPECT_EQ(zeile_von(jetzt, f.zeile)[f.schluessel], f.wert);
    for (const auto& z : vorher["rechnungen"])
      if (z["id"] != f.zeile && !zeile_von(jetzt, z["id"].get<std::int64_t>()).is_null() && f.name == "draft saved")
        EXPECT_EQ(zeile_von(jetzt, z["id"].get<std::int64_t>()), z) << "a draft's edit touches no other row";
    vorher = jetzt;
  }
  EXPECT_TRUE(zeile_von(vorher, e_id).is_null());
}

}  // namespace
}  // namespace fendrel::rechnungsseite
