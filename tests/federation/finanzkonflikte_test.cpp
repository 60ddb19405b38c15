// A partner's waiting finance manifest is settled by the next apply run once
// every revision it carries is known here, also one that a decision
// discarded; anything else keeps waiting.
#include "fendrel/federation/finanzkonflikte.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/journal.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::finanzkonflikte {
namespace {

using util::Json;
namespace fr = finanzrelationen;

TEST(Finanzkonflikte, KnownManifestsAreSettledAndTheRestWaits) {
  test::TempDir dir;
  auto conn = db::connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(conn);
  conn.commit();
  ASSERT_TRUE(fr::bereit(conn));
  const std::string key(64, 'a');
  Json offen = {{"status", "OPEN"}, {"nutzung", "betrieblich"}};
  Json bezahlt = {{"status", "PAID"}, {"nutzung", "betrieblich"}};
  Json erledigt = {{"status", "DONE"}, {"nutzung", "betrieblich"}};
  const auto start = fr::naechste_revision("beleg", key, offen, nullptr, false);
  const auto eins = fr::naechste_revision("beleg", key, bezahlt, start, false);
  auto kopf = fr::naechste_revision("beleg", key, erledigt, eins, false);
  const auto verworfen = fr::naechste_revision("beleg", key, erledigt, start, false);
  kopf["verworfen"] = Json::array({verworfen["revision"]});
  conn.execute("INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES ('beleg', ?, ?)",
               {key, journal::json_text(kopf)});
  conn.commit();

  const auto unbekannt = fr::naechste_revision("beleg", key, offen, kopf, false);
  struct Fall {
    const char* name;
    Json wert;
    bool erledigt;
  };
  auto manifest = [](const Json& r) { return Json{{"format", 1}, {"objekte", Json::array({r})}}; };
  const Fall faelle[] = {
      {"an older revision of the head's chain", manifest(eins), true},
      {"a revision a decision here discarded", manifest(verworfen), true},
      {"a revision not known here", manifest(unbekannt), false},
      {"a manifest without objects", Json{{"format", 1}, {"objekte", Json::array()}}, false},
      {"not a manifest", "kaputt", false},
  };
  Json seite = Json::array();
  int n = 0;
  for (const auto& f : faelle)
    seite.push_back({{"tabelle", "finanzrelation"}, {"schluessel", std::string(32, 'a' + n)}, {"feld", "zustand"},
                     {"wert", f.wert}, {"zeit", "2024-05-01T10:00:00.000"}, {"zaehler", ++n}, {"geraet", "geraet-c"}});
  verbund_angleich::nimm_auf(conn, seite);
  config::Settings s;
  verbund_angleich::wende_an(conn, s, std::nullopt, {});
  n = 0;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    const auto schluessel = std::string(32, 'a' + n++);
    EXPECT_EQ(conn.scalar("SELECT angewendet FROM verbund_journal WHERE schluessel = ?", {schluessel}).as_int(),
              f.erledigt ? 1 : 0);
    const auto hash = conn.scalar("SELECT hash FROM finanzrelationen_empfang WHERE key = ?", {schluessel}).opt_text();
    EXPECT_EQ(hash.has_value(), f.erledigt);
    if (hash) EXPECT_EQ(*hash, fr::kanonischer_hash(f.wert));
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(entscheidungen(conn), Json::array());
}

}  // namespace
}  // namespace fendrel::finanzkonflikte
