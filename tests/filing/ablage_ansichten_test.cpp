// Store views and the layout-migration preview, over a small stock in a real
// database and data folder.
#include "fendrel/filing/ablage_ansichten.hpp"

#include <gtest/gtest.h>

#include "fendrel/filing/ablage_umzug.hpp"
#include "fendrel/util/fs.hpp"
#include "support/ablage_bestand.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using util::Json;

class Ansichten : public test::AblageBestand {};

TEST_F(Ansichten, TheViewsAnswerForASmallStock) {
  const auto [ausgang, ausgang_ohne, auszug, auszug_fremd, pruefen, neu, unterlage, doppelt, geloescht] =
      kleiner_bestand();

  EXPECT_EQ(ablage_ansichten::zaehler(c(), s),
            Json({{"eingang", 1}, {"zuordnung_pruefen", 2}, {"zugeordnet", 3}, {"nicht_zugeordnet", 1}}));
  EXPECT_EQ(ids(ablage_ansichten::ansicht(c(), s, "eingang")["dokumente"]), std::vector<std::int64_t>{neu});
  EXPECT_EQ(ids(ablage_ansichten::ansicht(c(), s, "zuordnung_pruefen")["dokumente"]),
            (std::vector<std::int64_t>{auszug_fremd, pruefen}));
  EXPECT_EQ(ids(ablage_ansichten::ansicht(c(), s, "nicht_zugeordnet")["dokumente"]),
            std::vector<std::int64_t>{unterlage});

  // a document to check has no period even with a stored booking period
  auto zeile = *ablage_ansichten::zustaende(c(), s, pruefen);
  EXPECT_TRUE(zeile["periode"].is_null());
  EXPECT_EQ(zeile["pruefung"], "offen");
  EXPECT_EQ(zeile["gruende"], Json({"einordnung_unklar"}));
  EXPECT_FALSE(ablage_ansichten::zustaende(c(), s, doppelt));
  EXPECT_FALSE(ablage_ansichten::zustaende(c(), s, geloescht));

  auto kunden = ablage_ansichten::ansicht(c(), s, "kunden");
  ASSERT_EQ(kunden["kunden"].size(), 2u);
  EXPECT_TRUE(kunden["kunden"][0]["kunde"].is_null());
  EXPECT_EQ(kunden["kunden"][1]["kunde"], "Kunde A");
  EXPECT_EQ(ids(kunden["kunden"][1]["dokumente"]), std::vector<std::int64_t>{ausgang});
  EXPECT_EQ(kunden["projekte"], Json::array());

  auto banken = ablage_ansichten::ansicht(c(), s, "banken");
  ASSERT_EQ(banken["konten"].size(), 1u);
  EXPECT_EQ(banken["konten"][0]["bezeichnung"], "Giro");
  EXPECT_EQ(ids(banken["konten"][0]["dokumente"]), std::vector<std::int64_t>{auszug});
  EXPECT_EQ(ids(banken["ohne_konto"]), std::vector<std::int64_t>{auszug_fremd});

  auto perioden = ablage_ansichten::ansicht(c(), s, "perioden")["perioden"];
  std::vector<std::string> p;
  for (const auto& e : perioden) p.push_back(e["periode"].get<std::string>());
  EXPECT_EQ(p, (std::vector<std::string>{"2026-08", "2026-07"}));
  EXPECT_EQ(perioden[0]["anzahl"], 2);

  auto alle = ablage_ansichten::ansicht(c(), s, "alle", {.art = "BANK_DOCUMENT"});
  EXPECT_EQ(alle["arten"], Json({{"OUTGOING_INVOICE", 2},
                                 {"BANK_DOCUMENT", 2},
                                 {"INCOMING_INVOICE", 1},
                                 {"OHNE", 1},
                                 {"UNTERLAGE", 1}}));
  EXPECT_EQ(ids(alle["dokumente"]), (std::vector<std::int64_t>{auszug, auszug_fremd}));

  try {
    ablage_ansichten::ansicht(c(), s, "papierkorb");
    FAIL();
  } catch (const ablage_ansichten::AnsichtFehler& e) {
    EXPECT_STREQ(e.what(), "Unbekannte Ansicht: papierkorb");
  }

  // the hand-overs a document went into
  uebergaben_eintragen(ausgang);
  EXPECT_EQ((*ablage_ansichten::zustaende(c(), s, ausgang))["uebergaben"], Json({"U0002"}));
}

TEST_F(Ansichten, PaymentStateOfADocument) {
  auto d = beleg("dokumente/Eingang/r.pdf");
  extraktion(d, "INCOMING_INVOICE", "2026-08-01", 10000);
  auto ohne = beleg("dokumente/Eingang/ohne.pdf");
  extraktion(ohne, "INCOMING_INVOICE", "2026-08-01");
  c().execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE00', 'Bank', 'Giro')");
  c().execute("INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash) "
              "VALUES (1, 1, '2026-08-02', -10000, 'h1')");
  c().commit();
  struct Fall {
    std::optional<long long> anteil;
    std::string zahlung;
  };
  for (const auto& f : std::vector<Fall>{{std::nullopt, "offen"}, {4000, "teilweise"}, {10000, "bezahlt"}}) {
    c().execute("DELETE FROM zahlungsanteile");
    if (f.anteil)
      c().execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (1, ?, ?)",
                  {ll(d), *f.anteil});
    c().commit();
    EXPECT_EQ((*ablage_ansichten::zustaende(c(), s, d))["zahlung"], f.zahlung);
  }
  EXPECT_EQ((*ablage_ansichten::zustaende(c(), s, ohne))["zahlung"], "ohne_betrag");
}

TEST_F(Ansichten, SettingTheBookingPeriodByHand) {
  auto d = beleg("dokumente/Eingang/r.pdf");
  extraktion(d, "INCOMING_INVOICE", "2026-08-01", 100);
  auto undatiert = beleg("dokumente/Eingang/u.pdf");
  extraktion(undatiert, "INCOMING_INVOICE", std::nullopt, 100);
  auto periode = [&](std::int64_t id) {
    auto z = c().query_one("SELECT buchungsperiode, buchungsperiode_quelle FROM documents WHERE id = ?", {ll(id)});
    return std::make_pair((*z)[0].opt_text(), (*z)[1].opt_text());
  };
  try {
    ablage_ansichten::periode_setzen(c(), d, "2026-13");
    FAIL();
  } catch (const ablage_ansichten::AnsichtFehler& e) {
    EXPECT_STREQ(e.what(), "Keine Periode im Format JJJJ-MM: '2026-13'");
  }
  ablage_ansichten::periode_setzen(c(), d, "2026-09");
  EXPECT_EQ(periode(d), std::make_pair(std::optional<std::string>("2026-09"), std::optional<std::string>("hand")));
  ablage_ansichten::periode_setzen(c(), d, std::nullopt);
  EXPECT_EQ(periode(d), std::make_pair(std::optional<std::string>("2026-08"), std::optional<std::string>("beleg")));
  ablage_ansichten::periode_setzen(c(), undatiert, "2026-01");
  ablage_ansichten::periode_setzen(c(), undatiert, std::nullopt);
  EXPECT_EQ(periode(undatiert), std::make_pair(std::optional<std::string>(), std::optional<std::string>("beleg")));

  c().execute("UPDATE documents SET source = 'rechnung' WHERE id = ?", {ll(d)});
  c().commit();
  EXPECT_THROW(ablage_ansichten::periode_setzen(c(), d, "2026-10"), ablage_ansichten::AnsichtFehler);
}

TEST_F(Ansichten, TheMigrationPreviewMovesNothingAndNamesConflicts) {
  auto richtig = beleg("dokumente/Eingang/x.pdf", "PENDING");
  auto a = beleg("dokumente/_eingang/rechnung.pdf");
  extraktion(a, "INCOMING_INVOICE", "2026-08-01", 100);
  auto b = beleg("dokumente/_unklar/rechnung.pdf");
  extraktion(b, "INCOMING_INVOICE", "2026-08-20", 200);
  auto kopie = beleg("dokumente/_eingang/kopie.pdf");
  c().execute("UPDATE documents SET duplicate_of = ?, workflow_status = 'SUBMITTED' WHERE id = ?", {ll(a), ll(kopie)});
  auto fehlt = beleg("dokumente/_eingang/fehlt.pdf", "PENDING");
  fs::remove(s.data_dir / "dokumente/_eingang/fehlt.pdf");
  c().execute("INSERT INTO email_log (month) VALUES ('2026-02'), ('2026-01'), ('2026-02')");
  c().commit();
  util::write_atomic(s.data_dir / "dokumente/_unklar/fremd.pdf", "nicht verwaltet");
  util::write_atomic(s.data_dir / "dokumente/_unklar/rechnung.md", "beiblatt");

  auto vorher = util::read_file(s.data_dir / "dokumente/_eingang/rechnung.pdf");
  auto v = ablage_umzug::vorschau(c(), s);
  EXPECT_TRUE(v["freigabe_noetig"]);
  EXPECT_EQ(v["dokumente"], 5);
  std::map<std::int64_t, Json> nach_id;
  for (const auto& e : v["eintraege"]) nach_id[e["id"].get<std::int64_t>()] = e;
  EXPECT_EQ(nach_id[richtig]["hinweise"], Json({"liegt schon richtig"}));
  const std::string ziel = "dokumente/Finanzen/Eingangsbelege/2026/08_August/rechnung.pdf";
  EXPECT_EQ(nach_id[a]["neu"], ziel);
  EXPECT_EQ(nach_id[b]["neu"], ziel);
  EXPECT_EQ(nach_id[a]["hinweise"], Json({"mehrere Dokumente hätten dasselbe Ziel"}));
  EXPECT_EQ(nach_id[kopie]["hinweise"], Json({"Duplikat, bleibt beim Original"}));
  EXPECT_EQ(nach_id[fehlt]["hinweise"].front(), "Datei fehlt am gespeicherten Ort");
  EXPECT_EQ(ids(v["konflikte"]), (std::vector<std::int64_t>{a, b, fehlt}));
  EXPECT_EQ(v["bewegungen"], 3);

  std::map<std::string, Json> offen;
  for (const auto& u : v["ungeklaert"]) offen[u["was"].get<std::string>()] = u;
  EXPECT_EQ(offen["Monatspakete per Mail"]["monate"], Json({"2026-01", "2026-02"}));
  EXPECT_EQ(offen["workflow_status = SUBMITTED"]["anzahl"], 1);
  EXPECT_EQ(offen["Dateien ohne Datenbankeintrag"]["beispiele"], Json({"dokumente/_unklar/fremd.pdf"}));
  // read-only: every file stays where it was
  EXPECT_EQ(util::read_file(s.data_dir / "dokumente/_eingang/rechnung.pdf"), vorher);
  EXPECT_FALSE(fs::exists(s.data_dir / ziel));
}


// Files the move would meet or must leave alone, and old states that have no
// clear meaning in the new order.
TEST_F(Ansichten, TheMigrationPreviewNamesOccupiedTargetsPinnedFilesAndOldStates) {
  const std::string ziel_ordner = "dokumente/Finanzen/Eingangsbelege/2026/08_August/";
  auto schreiben = [](const fs::path& p, const std::string& inhalt) {
    fs::create_directories(p.parent_path());
    util::write_atomic(p, inhalt);
  };
  auto besetzt = beleg("dokumente/_eingang/strom.pdf");
  extraktion(besetzt, "INCOMING_INVOICE", "2026-08-01", 100);
  schreiben(s.data_dir / (ziel_ordner + "strom.pdf"), "eine andere Datei");
  auto angeheftet = beleg("dokumente/Privat/miete.pdf");
  extraktion(angeheftet, "INCOMING_INVOICE", "2026-08-03", 100);
  auto gestellt = beleg("dokumente/Rechnungen/RE-1.pdf");
  test::TempDir anderswo;
  schreiben(anderswo / "fern.pdf", "fern");
  auto draussen = beleg("dokumente/_eingang/fern.pdf");
  c().execute("UPDATE documents SET folder_pinned = 1 WHERE id = ?", {ll(angeheftet)});
  c().execute("UPDATE documents SET source = 'rechnung', workflow_status = 'DONE' WHERE id = ?", {ll(gestellt)});
  c().execute("UPDATE documents SET stored_path = ? WHERE id = ?", {(anderswo / "fern.pdf").string(), ll(draussen)});
  c().commit();

  // a source whose intake put files away, old hand-overs and the memory file
  auto quelle = anderswo / "quelle";
  schreiben(quelle / "_erledigt" / "a.pdf", "a");
  schreiben(quelle / "_erledigt" / "2025" / "b.pdf", "b");
  s.paths.set_inbox({quelle.string()});
  const auto root = s.data_dir / "dokumente";
  fs::create_directories(root / "10_Buchhaltung" / "13_Abgaben_Buchhaltung" / "2026-02");
  fs::create_directories(root / "10_Buchhaltung" / "13_Abgaben_Buchhaltung" / "2026-01");
  schreiben(root / "10_Buchhaltung" / "11_Belege_Eingang" / "_ZUORDNUNGSREGEL.md", "# Regeln");

  auto v = ablage_umzug::vorschau(c(), s);
  std::map<std::int64_t, Json> nach_id;
  for (const auto& e : v["eintraege"]) nach_id[e["id"].get<std::int64_t>()] = e;
  EXPECT_EQ(nach_id[besetzt]["neu"], ziel_ordner + "strom.pdf");
  EXPECT_EQ(nach_id[besetzt]["hinweise"], Json({"am Ziel liegt schon eine andere Datei"}));
  EXPECT_EQ(nach_id[angeheftet]["hinweise"].front(),
            "von Hand abgelegt: Ziel bitte bestätigen, die alte Wahl hat Vorrang");
  EXPECT_EQ(nach_id[gestellt]["hinweise"], Json({"gestellte Rechnung: bleibt bytegleich am Ort (Teil C, C7)"}));
  EXPECT_TRUE(nach_id[gestellt]["neu"].is_null());
  EXPECT_EQ(nach_id[draussen]["hinweise"], Json({"liegt außerhalb des Datenordners, bleibt unverändert"}));
  EXPECT_EQ(ids(v["konflikte"]), (std::vector<std::int64_t>{besetzt, angeheftet}));

  std::map<std::string, Json> offen;
  for (const auto& u : v["ungeklaert"]) offen[u["was"].get<std::string>()] = u;
  EXPECT_EQ(offen["_erledigt in Quellordnern"]["anzahl"], 2);
  EXPECT_EQ(offen["10_Buchhaltung/13_Abgaben_Buchhaltung"]["ordner"], Json({"2026-01", "2026-02"}));
  EXPECT_EQ(offen["_ZUORDNUNGSREGEL.md"]["anzahl"], 1);
  EXPECT_EQ(offen["workflow_status = DONE"]["bedeutung"],
            "Arbeitsstand „erledigt“: unklar, ob übergeben, bezahlt oder geprüft gemeint war. Wird nicht als "
            "Übergabe gezählt.");
  // the file at the target is not touched
  EXPECT_EQ(util::read_file(s.data_dir / (ziel_ordner + "strom.pdf")), "eine andere Datei");
}

}  // namespace
}  // namespace fendrel
