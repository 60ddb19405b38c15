// Mail accounts beyond their settings: the shown state per function and its
// ranking, the one-time take-over of the older SMTP access, mirroring the
// send account, the form checks, and the SMTP check against the recording
// server with its readable sentences.
#include "fendrel/mail/konten.hpp"

#include <gtest/gtest.h>

#include "support/mailserver.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::mail {
namespace {

// Leaves out the host of an account that does not receive, and sets the SMTP user only along with
// an SMTP host. An account with versand on but no smtp_host is therefore switched on for sending
// yet not ready, which the mirroring test relies on.
config::MailAccount konto(const std::string& name, const std::string& user, bool empfang = true, bool versand = false,
                          const std::string& smtp_host = "") {
  config::MailAccount k;
  k.set_name(name);
  k.set_host(empfang ? "imap.example.org" : "");
  k.set_user(user);
  k.set_empfang(empfang);
  k.set_versand(versand);
  k.set_smtp_host(smtp_host);
  if (!smtp_host.empty()) k.set_smtp_user(user);
  return k;
}

// The mail part is copied, changed and assigned back as a whole; changes to the copy m alone would
// not reach s.
config::Settings mit_konten(std::vector<config::MailAccount> konten) {
  config::Settings s;
  auto m = s.mail;
  m.set_accounts(std::move(konten));
  s.mail = m;
  return s;
}

// Checks how a function's state is put together: incomplete settings come before access, and
// access decides whether the stored row counts. A fetch error handed in gives "fehler" with its
// own text.
TEST(MailKonten, FunctionStatesFollowSettingsAccessAndTheStoredRow) {
  // Keyed by account name and function, so receiving and sending of the same account keep separate
  // rows with state, message and time.
  std::map<std::pair<std::string, std::string>, KontoStatus> stati;
  stati[{"A", "empfang"}] = {"ok", std::nullopt, "2026-03-01 10:00:00"};
  stati[{"A", "versand"}] = {"fehler", "Serverantwort: 535", "2026-03-01 10:00:01"};
  stati[{"G", "empfang"}] = {"getrennt", std::nullopt, "2026-03-02 09:00:00"};
  const auto a = konto("A", "a@example.org", true, true, "smtp.example.org");
  auto google = konto("G", "g@gmail.com");
  google.set_auth("google");
  // Without a user the account is incomplete for both functions, even when access is reported as
  // present.
  const auto halb = konto("H", "");
  // k points at the accounts declared above, so they must outlive the table. Changing one of them
  // would also change its cases.
  struct Fall {
    const config::MailAccount* k;
    std::string_view art;
    bool zugang;
    std::optional<std::string> abruffehler;
    std::string zustand, meldung;
  };
  // Account A has "ok" stored for receiving, yet shows "ohne_zugang" once its access is gone. For
  // G the stored "getrennt" holds only while access is missing; with access back it becomes
  // "ungeprueft" until something newer is known.
  const std::vector<Fall> faelle = {
      {&a, EMPFANG, true, {}, "verbunden", ""},
      {&a, VERSAND, true, {}, "fehler", "Serverantwort: 535"},
      {&a, EMPFANG, false, {}, "ohne_zugang", ""},
      {&halb, EMPFANG, true, {}, "unvollstaendig", ""},
      {&halb, VERSAND, true, {}, "unvollstaendig", ""},
      {&google, EMPFANG, false, {}, "getrennt", ""},
      {&google, EMPFANG, true, {}, "ungeprueft", ""},
      {&google, EMPFANG, true, "Ordner INBOX: Zeitüberschreitung", "fehler", "Ordner INBOX: Zeitüberschreitung"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.k->name() + " " + std::string(f.art));
    const auto z = funktionszustand(stati, *f.k, f.art, f.zugang, f.abruffehler);
    EXPECT_EQ(z.zustand, f.zustand);
    EXPECT_EQ(z.meldung, f.meldung);
  }
  google.set_empfang(true);
  auto ohne = stati;
  // The stored "getrennt" is what marks a disconnected Google account. Without that row, missing
  // access means the login has to be renewed.
  ohne.erase({"G", "empfang"});
  EXPECT_EQ(funktionszustand(ohne, google, EMPFANG, false).zustand, "erneut_anmelden");
  EXPECT_EQ(funktionszustand(stati, a, EMPFANG, true).geprueft_am, "2026-03-01 10:00:00");

  // The order of the list does not matter: "fehler" wins from second place, "erneut_anmelden" from
  // last. With no states at all the answer is "unvollstaendig", not "verbunden".
  EXPECT_EQ(schlechtester({"verbunden", "fehler"}), "fehler");
  EXPECT_EQ(schlechtester({"ungeprueft", "getrennt"}), "getrennt");
  EXPECT_EQ(schlechtester({"unvollstaendig", "ohne_zugang", "erneut_anmelden"}), "erneut_anmelden");
  EXPECT_EQ(schlechtester({}), "unvollstaendig");
}

TEST(MailKonten, TakeOverRunsOnceAndJoinsTheMatchingAccount) {
  // Builds settings with the older SMTP access filled in. The host has blanks around it, and the
  // sender carries a quoted name and an address spelled differently from the user, so trimming,
  // splitting and comparing are all put to use.
  auto alt = [](std::vector<config::MailAccount> konten) {
    auto s = mit_konten(std::move(konten));
    auto e = s.email;
    e.set_smtp_host(" smtp.example.org ");
    e.set_smtp_port(465);
    e.set_smtp_user("buero@example.org");
    e.set_smtp_from("\"Muster, Anna\" <Buero@Example.org>");
    e.set_smtp_verschluesselung("ssl");
    s.email = e;
    return s;
  };
  // A receiving account whose user is the old address in other letter case.
  auto eigen = konto("Posteingang", "BUERO@example.org");
  // Differs from the old sender's "Muster, Anna", so the check below can tell a kept name from an
  // overwritten one.
  eigen.set_anzeigename("Büro");
  auto s = alt({konto("Privat", "ich@example.org"), eigen});
  EXPECT_TRUE(uebernehmen(s));
  ASSERT_EQ(s.mail.accounts().size(), 2u);
  const auto& k = s.mail.accounts()[1];
  EXPECT_TRUE(k.versand());
  EXPECT_EQ(k.smtp_host(), "smtp.example.org");
  EXPECT_EQ(k.smtp_port(), 465);
  EXPECT_EQ(k.smtp_verschluesselung(), "ssl");
  EXPECT_EQ(k.anzeigename(), "Büro") << "its own display name stays";
  // The address takes the spelling of the old sender, not that of the account's user.
  EXPECT_EQ(k.adresse(), "Buero@Example.org");
  EXPECT_EQ(k.smtp_secret_name(), s.email.smtp_secret_name()) << "the credential is found where it was";
  EXPECT_EQ(s.mail.versand_konto(), "Posteingang");
  EXPECT_TRUE(s.mail.konten_uebernommen());
  EXPECT_FALSE(uebernehmen(s)) << "once only";

  // No matching account: a send-only account named after the address.
  s = alt({konto("Buero@example.org", "x@example.org")});
  // The existing account has the address as its name but another user, so it is not a match. Its
  // name is still taken, in whatever letter case, and the new account gets " (2)".
  EXPECT_TRUE(uebernehmen(s));
  ASSERT_EQ(s.mail.accounts().size(), 2u);
  const auto& neu = s.mail.accounts()[1];
  EXPECT_EQ(neu.name(), "Buero@Example.org (2)");
  EXPECT_FALSE(neu.empfang());
  EXPECT_EQ(neu.anzeigename(), "Muster, Anna");
  EXPECT_EQ(s.mail.versand_konto(), neu.name());

  // A blank old host, or an account that already sends: only the flag.
  for (auto t : {alt({konto("A", "a@example.org", true, true, "smtp.a.org")}), mit_konten({konto("A", "a@x.org")})}) {
    // True here reports that the settings changed, and setting the flag is such a change. Accounts
    // and send account stay as they were.
    EXPECT_TRUE(uebernehmen(t));
    EXPECT_TRUE(t.mail.konten_uebernommen());
    EXPECT_EQ(t.mail.accounts().size(), 1u);
    EXPECT_EQ(t.mail.versand_konto(), "");
  }
}

TEST(MailKonten, MirroringPicksTheChosenReadySenderElseTheFirst) {
  auto a = konto("A", "a@example.org", true, true, "smtp.a.org");
  a.set_anzeigename("Anna Muster");
  a.set_smtp_port(2525);
  auto b = konto("B", "b@example.org", false, true, "smtp.b.org");
  auto g = konto("G", "g@gmail.com", true, true);
  g.set_auth("google");
  g.set_google_versand(true);
  // "Leer" has sending switched on but no SMTP host, and B would be ready too. The first ready
  // account in list order has to be found, past an unready one.
  auto s = mit_konten({konto("Leer", "l@example.org", true, true), a, b, g});
  auto m = s.mail;
  m.set_versand_konto("Leer");  // no longer ready to send
  s.mail = m;
  versand_spiegeln(s);
  EXPECT_EQ(s.mail.versand_konto(), "A");
  EXPECT_EQ(s.email.smtp_host(), "smtp.a.org");
  EXPECT_EQ(s.email.smtp_port(), 2525);
  EXPECT_EQ(s.email.smtp_user(), "a@example.org");
  // With a display name the sender is "name <address>"; G has none further down and is given as
  // the bare address.
  EXPECT_EQ(s.email.smtp_from(), "Anna Muster <a@example.org>");

  m = s.mail;
  m.set_versand_konto("G");
  s.mail = m;
  // Runs on settings that still hold A's SMTP values. They have to be emptied when a Google
  // account takes over, or both ways of sending would be filled in at once.
  versand_spiegeln(s);
  EXPECT_EQ(s.email.google_konto(), "G");
  EXPECT_EQ(s.email.smtp_host(), "");
  EXPECT_EQ(s.email.smtp_user(), "");
  EXPECT_EQ(s.email.smtp_from(), "g@gmail.com");

  s = mit_konten({konto("Leer", "l@example.org", true, true)});
  versand_spiegeln(s);
  EXPECT_EQ(s.mail.versand_konto(), "");
  // The joined text is empty only if all four fields are, so nothing may be left over when no
  // account is ready.
  EXPECT_EQ(s.email.smtp_host() + s.email.smtp_user() + s.email.smtp_from() + s.email.google_konto(), "");
}

TEST(MailKonten, FormValuesAndUniqueNames) {
  for (const std::string gut : {"imap.example.org", "127.0.0.1", "mail-1.example.de", "x"})
    EXPECT_TRUE(gueltiger_servername(gut)) << gut;
  // In order: empty, a blank inside, a leading dot, an empty part between dots, a hyphen at the
  // end, a slash, a letter outside ASCII.
  for (const std::string schlecht : {"", "imap example.org", ".imap.org", "imap..org", "imap.org-", "a/b", "ü.de"})
    EXPECT_FALSE(gueltiger_servername(schlecht)) << schlecht;
  // An empty field means the default passed in. Anything else must be a port number from 1 up, and
  // a value too large, even one of 20 digits, gives no result instead of the default.
  EXPECT_EQ(port_lesen("", 993), 993);
  EXPECT_EQ(port_lesen(" 465 ", 587), 465);
  for (const std::string schlecht : {"0", "70000", "abc", "-1", "99999999999999999999"})
    EXPECT_FALSE(port_lesen(schlecht, 993)) << schlecht;
  EXPECT_EQ(ordner_lesen(" INBOX, Rechnungen ,,"), (std::vector<std::string>{"INBOX", "Rechnungen"}));
  // Empty entries are dropped, and if none remain the list falls back to INBOX, so it does not
  // come back empty.
  EXPECT_EQ(ordner_lesen(" , "), (std::vector<std::string>{"INBOX"}));

  const auto s = mit_konten({konto("Konto", "a@x.org"), konto("konto (2)", "b@x.org")});
  // Names are compared without regard to letter case: "KONTO" meets "Konto" and "KONTO (2)" meets
  // "konto (2)", so 3 is the first free number. The wanted spelling is kept.
  EXPECT_EQ(eindeutiger_name(s, "KONTO"), "KONTO (3)");
  EXPECT_EQ(eindeutiger_name(mit_konten({}), "  "), "Konto");
}

TEST(MailKonten, SmtpCheckLogsInWithoutSendingAndSaysWhatFailed) {
  auto k = konto("A", "sender@example.org", false, true, "127.0.0.1");
  // The inner catch checks the sentence and throws again, so that the outer check still sees the
  // exception. Without the outer one, a call that threw nothing would pass unnoticed.
  EXPECT_THROW(
      {
        try {
          smtp_pruefen(k, std::nullopt);
        } catch (const SmtpFehler& e) {
          EXPECT_STREQ(e.what(), "Für den Versand ist noch kein Passwort hinterlegt.");
          throw;
        }
      },
      SmtpFehler);
  k.set_smtp_verschluesselung("keine");
  try {
    smtp_pruefen(k, "geheim");
    ADD_FAILURE() << "a password over a plain connection";
  } catch (const SmtpFehler& e) {
    EXPECT_NE(std::string(e.what()).find("Ohne Verschlüsselung"), std::string::npos);
  }
  // Works on a copy, because k keeps its host for the checks against the test server below.
  auto ohne_host = k;
  ohne_host.set_smtp_host("");
  EXPECT_THROW(smtp_pruefen(ohne_host, "x"), SmtpFehler);

  // Sentences by cause; the password never appears.
  using G = util::http::SmtpFehler::Grund;
  struct Fall {
    std::string host;
    G grund;
    std::string roh, satz;
  };
  // The sentence depends on the cause, the host and, for G::andere, the raw text: "SSL certificate
  // problem" leads to advice on port and encryption, while "550 nein" is passed on as it is. The
  // accounts set no port, so the 587 in the unreachable case is the default.
  const std::vector<Fall> faelle = {
      {"smtp.office365.com", G::login, "535 5.7.139",
       "Microsoft 365 und die Mail-Dienste von Microsoft (Outlook.com, Hotmail) erlauben den Versand mit Passwort oft "
       "nicht mehr, und die Anmeldung über Microsoft unterstützt fendrel noch nicht. Serverantwort: 535 5.7.139"},
      {"smtp.gmail.com", G::login, "535",
       "Der Mailserver smtp.gmail.com lehnt Benutzer oder Passwort ab. Viele Anbieter verlangen ein eigenes "
       "App-Passwort. Google verlangt dafür ein App-Passwort, das es nur mit Bestätigung in zwei Schritten gibt."},
      {"mail.example.org", G::kein_starttls, "",
       "mail.example.org bietet keine verschlüsselte Verbindung per STARTTLS an. Prüfen Sie Port und "
       "Verschlüsselung: meist 587 mit STARTTLS oder 465 mit SSL."},
      {"mail.example.org", G::andere, "SSL certificate problem",
       "Die sichere Verbindung zu mail.example.org ließ sich nicht aufbauen. Passt die Verschlüsselung zum Port (587 "
       "STARTTLS, 465 SSL)? Serverantwort: SSL certificate problem"},
      {"mail.example.org", G::netz, "Connection refused",
       "mail.example.org:587 ist nicht erreichbar. Servername, Port und Internetverbindung prüfen."},
      {"mail.example.org", G::andere, "550 nein", "Versand über mail.example.org fehlgeschlagen: 550 nein"},
  };
  for (const auto& f : faelle) {
    auto a = konto("A", "a@example.org", false, true, f.host);
    EXPECT_EQ(smtp_freundlich(a, util::http::SmtpFehler(f.grund, f.roh)), f.satz);
  }

  test::TestSmtp smtp("starttls", "sender@example.org", "smtp-geheim");
  test::Umgebungsvariable zert("SSL_CERT_FILE", smtp.zertifikat().string());
  // Replaces the "keine" set earlier, and the port follows the running server. The user from
  // konto() is the one the server was given, so in the two checks below only the password differs.
  k.set_smtp_verschluesselung("starttls");
  k.set_smtp_port(smtp.port());
  EXPECT_NO_THROW(smtp_pruefen(k, "smtp-geheim"));
  try {
    smtp_pruefen(k, "falsch-geheim");
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const SmtpFehler& e) {
    EXPECT_EQ(std::string(e.what()),
              "Der Mailserver 127.0.0.1 lehnt Benutzer oder Passwort ab. Viele Anbieter verlangen ein eigenes "
              "App-Passwort.");
  }
  EXPECT_TRUE(smtp.nachrichten().empty()) << "a check sends nothing";
}

}  // namespace
}  // namespace fendrel::mail
