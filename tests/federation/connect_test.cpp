// Pairing against a stand-in of the vendor's connect service on 127.0.0.1.
#include "fendrel/federation/connect.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "fendrel/core/secrets.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/json_dienst.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::connect {
namespace {

using util::Json;

// A loopback port held bound but not listening: every connection is refused.
class Geschlossen {
 public:
  Geschlossen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, so bind picks a free port and parallel runs don't
    // collide on a fixed one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // getsockname takes the buffer size in n and overwrites a with the bound address, which is
    // where the chosen port first becomes known. It arrives in network byte order, hence ntohs
    // below.
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  // The port stays reserved until here. The object therefore has to outlive each attempt against
  // it, or another process could take the port and answer.
  ~Geschlossen() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A complete answer that also mixes the accepted forms: imap is an object with host and port, smtp
// a bare host name. The password holds dollar signs, a blank and quotes, so comparing it
// afterwards shows that it was stored without being altered. Tests erase or replace single fields
// to build incomplete answers.
Json volle_antwort() {
  return {{"kennung", "c-4711"},
          {"adresse", "belege-4711@connect.example"},
          {"passwort", "pa$$ \"wort\""},
          {"imap", {{"host", "imap.connect.example"}, {"port", 1993}}},
          {"smtp", "smtp.connect.example"},
          {"tunnel", {{"host", "t4711.tunnel.example"}, {"token", "tok-geheim"}}},
          {"bezahlt_bis", "2027-06-30T23:59:59Z"}};
}

// One directory holds the secrets of a whole test. Settings parsed several times within a test
// therefore see the same stored secrets, while the settings themselves start afresh with each call
// of einstellungen.
class Connect : public ::testing::Test {
 protected:
  // The text of extra lands behind the [connect] section, so keys in it without a header of their
  // own would count as part of [connect].
  config::Settings einstellungen(const std::string& extra = "") {
    return config::parse_settings("[connect]\ndienst = \"" + dienst_.basis() + "\"\n" + extra, dir_.path());
  }
  std::optional<std::string> geheimnis(const std::string& name) { return secrets::get_secret(dir_.path(), name); }

  test::TempDir dir_;
  // Secrets go to the encrypted file, opened with a master password set for the test.
  test::Umgebungsvariable pw_{"FENDREL_MASTER_PASSWORD", "test-hauptpasswort"};
  // aufrufe counts the requests and letzte keeps the body of the latest one, so tests can check
  // both what was sent and that nothing was sent.
  test::JsonDienst dienst_{"api/connect/koppeln"};  // what it answers is set per test
};

TEST_F(Connect, PairingEntersMailboxSecretsAndSendingAndDisconnectingRemovesThem) {
  dienst_.antwort = [](const Json&) { return web::Response::json(volle_antwort()); };
  // An account named "Connect" already exists with old data, next to one of the user's own.
  // Pairing has to replace the first and leave the second alone.
  auto s = einstellungen(
      "[[mail.accounts]]\nname = \"Connect\"\nhost = \"alt.example\"\nuser = \"alt\"\n"
      "[[mail.accounts]]\nname = \"Büro\"\nhost = \"imap.buero.example\"\nuser = \"ich\"\n");
  // Blanks at both ends are dropped and the run of blank, tab and blanks inside shrinks to one
  // blank, so "AB12 CD34" is what the service gets.
  koppeln(s, "  AB12 \t  CD34\n");

  EXPECT_EQ(dienst_.aufrufe, 1);
  EXPECT_EQ(dienst_.letzte["code"], "AB12 CD34");
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // check that doesn't depend on the version behind the slash.
  EXPECT_EQ(dienst_.letzte["user_agent"].get<std::string>().rfind("fendrel/", 0), 0u);

  const auto konten = s.mail.accounts();
  // Still two accounts, with the user's own now first: the old "Connect" entry was taken out and
  // the new one appended.
  ASSERT_EQ(konten.size(), 2u);
  EXPECT_EQ(konten[0].name(), "Büro");
  const auto& k = konten[1];
  EXPECT_EQ(k.name(), "Connect");
  EXPECT_EQ(k.host(), "imap.connect.example");
  EXPECT_EQ(k.port(), 1993);
  EXPECT_EQ(k.user(), "belege-4711@connect.example");
  EXPECT_EQ(k.folders(), std::vector<std::string>{"INBOX"});
  EXPECT_TRUE(k.ssl());
  ASSERT_EQ(s.mail.rules().size(), 1u);
  EXPECT_EQ(s.mail.rules()[0].name(), "Connect: alle Belege");
  EXPECT_EQ(s.mail.rules()[0].account(), "Connect");
  EXPECT_TRUE(s.mail.rules()[0].belege_erkennen());
  EXPECT_TRUE(s.mail.enabled());

  EXPECT_EQ(s.email.smtp_host(), "smtp.connect.example");
  // The answer names only a host for smtp, so port 587 and starttls are the defaults filled in by
  // pairing.
  EXPECT_EQ(s.email.smtp_port(), 587);
  EXPECT_EQ(s.email.smtp_verschluesselung(), "starttls");
  EXPECT_EQ(s.email.smtp_user(), "belege-4711@connect.example");
  EXPECT_EQ(s.email.smtp_from(), "belege-4711@connect.example");

  // The one password from the answer is kept under two names, one for fetching and one for
  // sending, and disconnecting has to remove both.
  EXPECT_EQ(geheimnis("imap:Connect"), "pa$$ \"wort\"");
  EXPECT_EQ(geheimnis(s.email.smtp_secret_name()), "pa$$ \"wort\"");
  EXPECT_EQ(geheimnis("connect:token"), "tok-geheim");

  // The end of the paid period is cut to its date: "2027-06-30T23:59:59Z" becomes "2027-06-30".
  auto l = lage(s);
  EXPECT_EQ(l, (Json{{"gekoppelt", true},
                     {"kennung", "c-4711"},
                     {"adresse", "belege-4711@connect.example"},
                     {"gekoppelt_am", util::heute_iso()},
                     {"bezahlt_bis", "2027-06-30"},
                     {"versand", true},
                     {"tunnel_host", "t4711.tunnel.example"},
                     {"dienst", dienst_.basis()},
                     {"postfach_aktiv", true}}));
  EXPECT_EQ(s.connect.imap_host(), "imap.connect.example");
  EXPECT_EQ(s.connect.smtp_host(), "smtp.connect.example");
  // Nothing secret in what the page or the settings file gets.
  EXPECT_EQ(l.dump().find("geheim"), std::string::npos);
  // A part of the password is enough to search for, since the quotes in it would be escaped in the
  // dump and the full text would not be found even if it were there.
  EXPECT_EQ(config::to_json(s).dump().find("pa$$"), std::string::npos);

  // Fetched before trennen, which empties the SMTP user and host. Afterwards the settings no
  // longer hold the address this name is built from.
  const auto smtp_name = s.email.smtp_secret_name();
  trennen(s);
  ASSERT_EQ(s.mail.accounts().size(), 1u);
  EXPECT_EQ(s.mail.accounts()[0].name(), "Büro");
  EXPECT_TRUE(s.mail.rules().empty());
  EXPECT_TRUE(s.mail.enabled());  // the other account still fetches
  EXPECT_EQ(s.email.smtp_host(), "");
  EXPECT_EQ(s.email.smtp_user(), "");
  EXPECT_EQ(s.email.smtp_from(), "");
  // The literals are wrapped in std::string because a braced list in a range-for needs elements of
  // one type, and smtp_name already is a std::string.
  for (const auto& name : {std::string("imap:Connect"), smtp_name, std::string("connect:token")})
    EXPECT_EQ(geheimnis(name), std::nullopt) << name;
  EXPECT_FALSE(lage(s)["gekoppelt"]);
  // The service address is a setting of its own and survives disconnecting, so pairing again needs
  // no new entry.
  EXPECT_EQ(s.connect.dienst(), dienst_.basis());
  EXPECT_EQ(s.connect.adresse(), "");

  s.mail.set_accounts({});
  // Switched on by hand, so that the false at the end can come only from disconnecting the last
  // account and not from the state before.
  s.mail.set_enabled(true);
  koppeln(s, "EF56");
  trennen(s);
  EXPECT_FALSE(s.mail.enabled());  // no account left to fetch from
}

// Which SMTP sending pairing enters, and the service's defaults for what its answer leaves out.
TEST_F(Connect, SendingIsTakenOnlyWhereNoneOrTheServicesWasSet) {
  // Each case gives the settings before pairing, the imap and smtp parts of the answer, and what
  // must stand in the settings afterwards. versand says whether the service's sending was taken
  // over.
  struct Fall {
    const char* name;
    std::string vorher;  // settings before pairing
    Json imap;           // null: left out of the answer
    Json smtp;
    std::string imap_host;
    std::int64_t imap_port;
    std::string smtp_host;  // expected afterwards
    std::int64_t smtp_port;
    std::string verschluesselung;
    bool versand;
  };
  const std::vector<Fall> faelle = {
      {"defaults", "", nullptr, {{"host", "smtp.c.example"}}, std::string(MAILSERVER), 993, "smtp.c.example", 587,
       "starttls", true},
      {"own server stays",
       "[email]\nsmtp_host = \"mail.eigen.example\"\nsmtp_port = 25\nsmtp_user = \"ich\"\n",
       "imap.c.example", "smtp.c.example", "imap.c.example", 993, "mail.eigen.example", 25, "starttls", false},
      {"service's server replaced",
       "[email]\nsmtp_host = \"smtp.alt.example\"\nsmtp_user = \"alt@c.example\"\n"
       "[connect]\nsmtp_host = \"smtp.alt.example\"\nversand_gesetzt = true\n",
       nullptr, {{"host", "smtp.neu.example"}, {"port", 465}, {"verschluesselung", "ssl"}}, std::string(MAILSERVER),
       993, "smtp.neu.example", 465, "ssl", true},
      {"no sending offered", "", nullptr, nullptr, std::string(MAILSERVER), 993, "", 587, "starttls", false},
  };
  // The cases share one directory and thus one store of secrets, so each has to leave it without
  // the sending password that the next case checks for.
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Json a = volle_antwort();
    // Both fields are erased first, so that a null in the table means a missing field and not one
    // present with the value null.
    a.erase("imap");
    a.erase("smtp");
    if (!f.imap.is_null()) a["imap"] = f.imap;
    if (!f.smtp.is_null()) a["smtp"] = f.smtp;
    dienst_.antwort = [a](const Json&) { return web::Response::json(a); };
    // The service section is read first, so a [connect] of the case must carry the address too.
    auto vorher = f.vorher;
    // "[connect]\n" is 10 characters long, so the address goes in as the first key right below the
    // header.
    if (auto pos = vorher.find("[connect]\n"); pos != std::string::npos)
      vorher.insert(pos + 10, "dienst = \"" + dienst_.basis() + "\"\n");
    // einstellungen writes a [connect] header itself. A case that brings its own is parsed
    // directly, since the section would otherwise appear twice.
    auto s = vorher.find("[connect]") != std::string::npos ? config::parse_settings(vorher, dir_.path())
                                                           : einstellungen(vorher);
    // Planted in each case as the password of an earlier sending. Only the case whose settings
    // mark smtp.alt.example as the service's server may lose it.
    secrets::set_secret(dir_.path(), "smtp:alt@c.example", "alt");
    koppeln(s, "CODE");
    ASSERT_EQ(s.mail.accounts().size(), 1u);
    EXPECT_EQ(s.mail.accounts()[0].host(), f.imap_host);
    EXPECT_EQ(s.mail.accounts()[0].port(), f.imap_port);
    EXPECT_EQ(s.email.smtp_host(), f.smtp_host);
    EXPECT_EQ(s.email.smtp_port(), f.smtp_port);
    EXPECT_EQ(s.email.smtp_verschluesselung(), f.verschluesselung);
    EXPECT_EQ(s.connect.versand_gesetzt(), f.versand);
    EXPECT_EQ(geheimnis(config::smtp_secret_name(volle_antwort()["adresse"].get<std::string>(), "")).has_value(),
              f.versand);
    // The previous sending of the service leaves no password behind.
    EXPECT_EQ(geheimnis("smtp:alt@c.example").has_value(), f.vorher.find("smtp.alt") == std::string::npos);

    // Pairing again keeps one rule, and disconnecting hands back an own server untouched.
    koppeln(s, "CODE");
    EXPECT_EQ(s.mail.rules().size(), 1u);
    trennen(s);
    // Sending taken from the service is cleared again, while the own server mail.eigen.example is
    // still entered. Where no sending was offered, the host was empty before and stays so.
    EXPECT_EQ(s.email.smtp_host(), f.versand ? "" : f.smtp_host);
    secrets::delete_secret(dir_.path(), "smtp:belege-4711@connect.example");
  }
}

TEST_F(Connect, RefusalsChangeNothing) {
  struct Fall {
    const char* name;
    std::function<web::Response()> antwort;  // null: the service is not reachable
    std::string satz;
  };
  // Builds an answer function that lacks one top-level field. The inner lambda copies the pointer,
  // which stays valid because the callers pass string literals.
  const auto unvollstaendig = [](const char* weg) {
    return [weg] {
      auto a = volle_antwort();
      a.erase(weg);
      return web::Response::json(a);
    };
  };
  // A sentence sent by the service wins over the built-in one, as with status 410. Status 200 with
  // ok false still counts as a refusal, and a 502 is reported like an unreachable service although
  // a reply came.
  const std::vector<Fall> faelle = {
      {"unreachable", nullptr, "fendrel Connect ist gerade nicht erreichbar. Bitte später erneut versuchen."},
      {"not json", [] { return web::Response::text("<html>Wartung</html>"); },
       "fendrel Connect hat unverständlich geantwortet. Bitte später erneut versuchen."},
      {"not an object", [] { return web::Response::json(Json::array({1, 2})); },
       "fendrel Connect hat unverständlich geantwortet."},
      {"service's own sentence", [] { return web::Response::json({{"text", "Der Code ist abgelaufen."}}, 410); },
       "Der Code ist abgelaufen."},
      {"refused without sentence", [] { return web::Response::json(Json::object(), 403); },
       "Der Kopplungscode wurde nicht angenommen."},
      {"refused with ok false", [] { return web::Response::json({{"ok", false}}); },
       "Der Kopplungscode wurde nicht angenommen."},
      {"gateway failure", [] { return web::Response::text("Bad Gateway", 502); },
       "fendrel Connect ist gerade nicht erreichbar. Bitte später erneut versuchen."},
      {"no password", unvollstaendig("passwort"), "Die Antwort von fendrel Connect war unvollständig."},
      {"no address", unvollstaendig("adresse"), "Die Antwort von fendrel Connect war unvollständig."},
      {"no id", unvollstaendig("kennung"), "Die Antwort von fendrel Connect war unvollständig."},
  };
  Geschlossen geschlossen;
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    dienst_.aufrufe = 0;
    // For the unreachable case f.antwort is empty and calling it would throw. That doesn't happen
    // because the address is switched to the closed port below.
    dienst_.antwort = [&f](const Json&) { return f.antwort(); };
    auto s = einstellungen("[email]\nsmtp_host = \"mail.eigen.example\"\n");
    if (!f.antwort) s.connect.set_dienst("http://127.0.0.1:" + std::to_string(geschlossen.port()));
    // Taken after the address may have been switched, so the comparison covers only what koppeln
    // itself changes.
    const auto vorher = config::to_json(s);
    try {
      koppeln(s, "CODE");
      ADD_FAILURE() << "no refusal";
    } catch (const ConnectFehler& e) {
      EXPECT_EQ(std::string(e.what()), f.satz);
    }
    // Exactly one request per refusal: a failed attempt isn't repeated, not even after the 502.
    EXPECT_EQ(dienst_.aufrufe, f.antwort ? 1 : 0);
    EXPECT_EQ(config::to_json(s), vorher);
    EXPECT_EQ(geheimnis("imap:Connect"), std::nullopt);
  }
}

TEST_F(Connect, NothingIsAskedWithoutACodeOrAPlaceForThePassword) {
  dienst_.antwort = [](const Json&) { return web::Response::json(volle_antwort()); };
  auto s = einstellungen();
  try {
    koppeln(s, " \t ");
    ADD_FAILURE() << "empty code accepted";
  } catch (const ConnectFehler& e) {
    EXPECT_STREQ(e.what(), "Bitte den Kopplungscode eingeben.");
  }
  // A code is good only once: without a master password it stays unspent.
  test::Umgebungsvariable ohne("FENDREL_MASTER_PASSWORD", nullptr);
  EXPECT_THROW(koppeln(s, "CODE"), secrets::SecretsLocked);
  // Covers both attempts above: the blank code and the locked store are each noticed before a
  // request goes out.
  EXPECT_EQ(dienst_.aufrufe, 0);
  EXPECT_TRUE(s.mail.accounts().empty());
}

}  // namespace
}  // namespace fendrel::connect
