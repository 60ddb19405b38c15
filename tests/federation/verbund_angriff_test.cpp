// A stranger on the home network, in a network namespace of its own, against
// a real instance with sharing on: join requests open no code and replace
// none, pairing guesses are counted and refused, and bodies deep or large
// are refused before the pairing code looks at them while the server stays up.
#include "federation/verbund_instanzen.hpp"

#include "fendrel/federation/spake2.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel {
namespace {

using namespace test::verbund_ende;
using VerbundAngriff = Namensraumtest;
using namespace std::chrono_literals;

// Whether a UDP socket of the namespace is bound to `port`.
bool udp_gebunden(const std::string& ns, int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  return in_netz(ns, [&] {
    const auto tabelle = util::try_read_file("/proc/thread-self/net/udp").value_or("");
    std::size_t zeile = tabelle.find('\n');
    while (zeile != std::string::npos && zeile + 1 < tabelle.size()) {
      const auto ende = tabelle.find('\n', zeile + 1);
      const auto z = tabelle.substr(zeile + 1, ende == std::string::npos ? std::string::npos : ende - zeile - 1);
      // "  sl: local_address rem_address ...": the port ends the first address
      const auto a = z.find(": ");
      if (a != std::string::npos && z.substr(a + 2).find(hex) == 8) return true;
      zeile = ende;
    }
    return false;
  });
}

TEST_F(VerbundAngriff, AStrangerCannotOpenReplaceOrOutguessThePairingCode) {
  if (!paar_aufbauen()) return;
  Instanz& host = paar().erster;
  Instanz& fremder = paar().zweiter;
  host.starten(fremder.ip);
  ASSERT_TRUE(host.bereit());
  host.anmelden();
  // What the stranger sends, from its own namespace, to the host's TLS port.
  auto von_fremd = [&](const std::string& pfad, const std::string& body) {
    test::HttpAnfrage a;
    a.method = "POST";
    a.url = host.url(pfad);
    a.body = body;
    a.zertifikat_egal = true;
    a.headers = {"Content-Type: application/json"};
    return in_netz(fremder.ns, [&] { return test::http(a); });
  };
  auto offene = [&] { return util::loads(host.anfrage("GET", "/api/verbund/offene-anfrage").body)["anfrage"]; };

  // A join request opens no code: the host's page shows the request without digits.
  auto r = von_fremd("/verbund/anfrage", R"({"kennung": "fremd-1", "name": "Drucker"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(offene()["name"], "Drucker");
  EXPECT_TRUE(offene()["ziffern"].is_null());
  spake2::Austausch rate(spake2::Seite::a, "123456", verbund::PAKE_GAST, verbund::PAKE_GASTGEBER);
  const auto start = util::Json{{"pake", util::to_hex(rate.nachricht())}, {"kennung", "fremd-1"}}.dump();
  // Without a code the start is answered as any other, with a proof no code fits.
  auto ohne = von_fremd("/verbund/koppeln/start", start);
  ASSERT_EQ(ohne.status, 200) << ohne.body;
  std::string pake;
  const auto hex = util::loads(ohne.body)["pake"].get<std::string>();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    pake.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_FALSE(verbund::gast_beweis_pruefen(rate.abschliessen(pake).value_or(""), util::loads(ohne.body), "fremd-1"))
      << "no code to guess";

  // The owner opens a code; further requests leave it as it is.
  const auto code = util::loads(host.anfrage("POST", "/api/verbund/code").body)["code"]["ziffern"].get<std::string>();
  for (int i = 2; i <= 3; ++i)
    EXPECT_EQ(von_fremd("/verbund/anfrage", util::Json{{"kennung", "fremd-" + std::to_string(i)}}.dump()).status, 202);
  EXPECT_EQ(offene()["ziffern"], code);

  // Guesses: a handful a minute from one sender (the start without a code
  // counted too), then 429 before anything is tried.
  int angenommen = 0, zu_viele = 0;
  for (int i = 0; i < 3 * verbund::KOPPLUNG_JE_ABSENDER; ++i) {
    const auto a = von_fremd("/verbund/koppeln/start", start);
    if (a.status == 429) ++zu_viele;
    else ++angenommen;
  }
  EXPECT_EQ(angenommen, verbund::KOPPLUNG_JE_ABSENDER - 1);
  EXPECT_EQ(zu_viele, 2 * verbund::KOPPLUNG_JE_ABSENDER + 1);
  // The third counted guess was the code's last: it is gone, not guessable on.
  EXPECT_TRUE(offene()["ziffern"].is_null());

  // Nested 100,000 deep and larger than any pairing body: refused, and the server lives on.
  const std::string tief = std::string(100000, '[') + std::string(100000, ']');
  for (const char* pfad : {"/verbund/anfrage", "/verbund/koppeln/ende"}) {
    EXPECT_LT(von_fremd(pfad, tief).status, 500) << pfad;
    EXPECT_EQ(von_fremd(pfad, std::string(2 * 1024 * 1024, ' ')).status, 413) << pfad;
  }
  EXPECT_EQ(host.anfrage("GET", "/gesundheit").status, 200);

  // Discovery listens on the host, which shares; a device with sharing off has no UDP port open.
  EXPECT_TRUE(udp_gebunden(host.ns, 8717));
  util::write_atomic(fremder.dir / "config.toml", "[netz]\nfreigabe = false\nport = 8443\n");
  fremder.starten(host.ip);
  bool laeuft = false;
  for (int i = 0; i < 150 && !laeuft; ++i) {
    laeuft = util::try_read_file(fremder.dir / "ausgabe.txt").value_or("").find("Web-Oberfläche:") != std::string::npos;
    if (!laeuft) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(laeuft) << util::try_read_file(fremder.dir / "ausgabe.txt").value_or("");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(udp_gebunden(fremder.ns, 8717));
}

}  // namespace
}  // namespace fendrel
