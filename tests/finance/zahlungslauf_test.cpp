// The daily report of payment events: channels, recipient fallbacks and
// when events count as reported.
#include "fendrel/finance/zahlungslauf.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::zahlungslauf {
namespace {

class TagesmeldungTest : public db::testing::RepoTest {
 public:
  void ereignis(const std::string& schluessel, const std::string& art, const std::string& text) {
    conn.execute("INSERT INTO ereignisse (schluessel, art, text) VALUES (?, ?, ?)", {schluessel, art, text});
    conn.commit();
  }
  std::int64_t offen() { return conn.scalar("SELECT COUNT(*) FROM ereignisse WHERE gemeldet IS NULL").as_int(); }
};

TEST_F(TagesmeldungTest, ChannelsDecideWhetherEventsCountAsReported) {
  struct Fall {
    const char* was;
    bool desktop_an, mail_an, desktop_geht, mail_geht;
    std::string an, from;
    bool desktop, mail;
    std::string fehler;
    bool gemeldet;
  };
  const std::vector<Fall> faelle = {
      {"both channels off", false, false, true, true, "", "", false, false, "", true},
      {"desktop shown", true, false, true, true, "", "", true, false, "", true},
      {"desktop failed", true, false, false, true, "", "", false, false, "", false},
      {"mail to the sender address", false, true, true, true, "", " chef@example.org ", false, true, "", true},
      {"no recipient", false, true, true, true, " ", "", false, false, "Kein Empfänger für die Tagesmeldung.", false},
      {"mail failed, desktop shown", true, true, true, false, "a@b.de", "", true, false, "Verbindung abgelehnt", true},
      {"every channel failed", true, true, false, false, "a@b.de", "", false, false, "Verbindung abgelehnt", false},
  };
  for (const auto& f : faelle) {
    conn.execute("DELETE FROM ereignisse");
    conn.commit();
    ereignis("faellig_eingang|1", "faellig_eingang", "Stadtwerke: seit 20 Tagen fällig");
    ereignis("x|2", "eigene_art", "Zweite Meldung");
    config::Settings s;
    s.zahlungen.set_meldung_desktop(f.desktop_an);
    s.zahlungen.set_meldung_mail(f.mail_an);
    s.zahlungen.set_meldung_an(f.an);
    s.email.set_smtp_from(f.from);
    std::string titel, text, an, betreff, body;
    auto r = tagesmeldung(
        conn, s,
        [&](const std::string& x, const std::string& y, const std::string& z) {
          if (!f.mail_geht) throw std::runtime_error("Verbindung abgelehnt");
          an = x, betreff = y, body = z;
        },
        [&](const std::string& x, const std::string& y) {
          titel = x, text = y;
          return f.desktop_geht;
        });
    EXPECT_EQ(r.ereignisse, 2) << f.was;
    EXPECT_EQ(r.desktop, f.desktop) << f.was;
    EXPECT_EQ(r.mail, f.mail) << f.was;
    EXPECT_EQ(r.fehler, f.fehler) << f.was;
    EXPECT_EQ(offen(), f.gemeldet ? 0 : 2) << f.was;
    if (f.desktop) {
      EXPECT_EQ(titel, "fendrel: 2 Meldungen zu Zahlungen");
      EXPECT_EQ(text, "Eingangsrechnung überfällig: Stadtwerke: seit 20 Tagen fällig\neigene_art: Zweite Meldung");
    }
    if (f.mail) {
      EXPECT_EQ(an, "chef@example.org");
      EXPECT_EQ(betreff, "fendrel: 2 Meldungen zu Zahlungen");
      EXPECT_EQ(body,
                "Guten Tag,\n\nfendrel hat zu Zahlungen Folgendes gemerkt:\n\n"
                "- Eingangsrechnung überfällig: Stadtwerke: seit 20 Tagen fällig\n- eigene_art: Zweite Meldung\n\n"
                "Die Einzelheiten stehen in fendrel unter Übersicht und Finanzen.\n");
    }
  }
  // Reported events are not reported again; without a sender the mail is unavailable.
  config::Settings s;
  s.zahlungen.set_meldung_desktop(false);
  s.zahlungen.set_meldung_mail(true);
  s.zahlungen.set_meldung_an("a@b.de");
  auto r = tagesmeldung(conn, s);
  EXPECT_EQ(r.fehler, "Der Mailversand ist in diesem Bau nicht verfügbar.");
  conn.execute("UPDATE ereignisse SET gemeldet = '2024-01-01 08:00:00'");
  conn.commit();
  EXPECT_EQ(tagesmeldung(conn, s).ereignisse, 0);
}

}  // namespace
}  // namespace fendrel::zahlungslauf
