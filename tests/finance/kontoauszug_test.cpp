#include "fendrel/finance/kontoauszug.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/konten.hpp"
#include "fendrel/run/pipeline.hpp"

namespace fendrel::kontoauszug {
namespace {

// An MT940 statement of one account: opening 1000,00, two bookings, closing
// balance as given (1200,00 adds up).
std::string mt940(const std::string& konto, const std::string& schluss = "1200,00") {
  return ":20:STARTUMSE\n:25:" + konto +
         "\n:60F:C240101EUR1000,00\n"
         ":61:2401050105D50,00NDDTNONREF\n:86:105?20SVWZ+Miete Januar?32Vermieter GmbH\n"
         ":61:2401200120C250,00NTRFNONREF\n:86:166?20SVWZ+Rechnung 12?32Kunde AG\n"
         ":62F:C240120EUR" + schluss + "\n-\n";
}

class Auszugsimport : public db::testing::RepoTest {
 protected:
  Auszugsimport() { s.data_dir = dir / "daten"; }
  std::int64_t konto(const std::string& iban) {
    db::KontoDaten k;
    k.iban = iban;
    k.bank = "Bank";
    k.bezeichnung = "Giro";
    auto id = db::konto_anlegen(conn, k);
    conn.commit();
    return id;
  }
  config::Settings s;
};

TEST_F(Auszugsimport, StoresNewBookingsOnceIntoTheNamedAccount) {
  const auto k = konto("DE89 3704 0044 0532 0130 00");
  const auto doc = beleg("auszug.pdf");
  auto r = importiere_text(conn, mt940("DE89370400440532013000"), doc, std::nullopt, std::nullopt, std::nullopt, &s);
  EXPECT_EQ(r.konto, "Giro");
  EXPECT_EQ(r.profil, "mt940");
  EXPECT_EQ(r.neu, 2);
  EXPECT_EQ(r.schon_da, 0);
  EXPECT_TRUE(r.geprueft);
  EXPECT_EQ(r.von, "2024-01-01");
  EXPECT_EQ(r.bis, "2024-01-20");
  auto a = db::auszuege(conn, k);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["document_id"].as_int(), doc);
  EXPECT_EQ(a[0]["buchungen"].as_int(), 2);
  EXPECT_EQ(a[0]["saldo_ende_cents"].as_int(), 120000);
  EXPECT_EQ(aktivitaet::roh(aktivitaet::logs_ordner(s.data_dir)).size(), 1u);

  r = importiere_text(conn, mt940("DE89370400440532013000"), doc, std::nullopt, std::nullopt, std::nullopt, &s);
  EXPECT_EQ(r.neu, 0);
  EXPECT_EQ(r.schon_da, 2);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM buchungen").as_int(), 2);
  // the account number alone finds the account too
  r = importiere_text(conn, mt940("37040044/0532013000"));
  EXPECT_EQ(r.konto, "Giro");
}

TEST_F(Auszugsimport, NoAccountIsNeverGuessed) {
  konto("DE02120300000000202051");
  for (const auto& [text, satz] : std::vector<std::pair<std::string, std::string>>{
           {mt940("DE89370400440532013000"),
            "Kein Konto zu DE89370400440532013000. Erst unter Konten anlegen, denn welches Konto Ihnen gehört, kann "
            "fendrel nicht erraten."},
           {"kein Auszug", ""}}) {
    try {
      importiere_text(conn, text);
      ADD_FAILURE() << text;
    } catch (const bank::LeseFehler& e) {
      if (!satz.empty()) EXPECT_EQ(e.what(), satz);
    }
  }
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM auszuege").as_int(), 0);
}

TEST_F(Auszugsimport, RoadNotesNewBookingsAndSkipsUnreadableStatements) {
  konto("DE89370400440532013000");
  std::vector<std::string> notes;
  auszug_schritt(conn, s, beleg("a.pdf"), mt940("DE89370400440532013000", "1300,00"), notes);
  EXPECT_EQ(notes,
            std::vector<std::string>{"Giro: 2 Buchungen aus dem Auszug 2024-01-01 bis 2024-01-20 (ohne Rechenprobe)"});
  auszug_schritt(conn, s, beleg("b.pdf"), "Kontoauszug ohne Buchungen", notes);
  EXPECT_EQ(notes.size(), 1u);
}

}  // namespace
}  // namespace fendrel::kontoauszug
