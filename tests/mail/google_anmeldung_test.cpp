// Google sign-in against the fake Google on 127.0.0.1: the whole loopback
// flow with PKCE, what it enters, what a failure leaves behind (nothing),
// and the operation's life from start to removal.
#include "fendrel/mail/google_anmeldung.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fendrel/util/fs.hpp"
#include "mail/google_umgebung.hpp"

namespace fendrel::mail::google {
namespace {

namespace fs = std::filesystem;
using test::GoogleUmgebung;

const std::string REDIRECT = "http://127.0.0.1:8765/api/postfach/google/callback";

class GoogleAnmeldung : public ::testing::Test {
 protected:
  // Running sign-ins are kept outside the fixture, so they are cleared on both sides of a test.
  // Otherwise one test could meet the numbers and states of another.
  void SetUp() override { vorgaenge_leeren(); }
  void TearDown() override {
    // The clock set by a test may refer to its local variables, which no longer exist at this
    // point, so the real clock is put back first.
    uhr_setzen({});
    vorgaenge_leeren();
  }

  // Start, let the fake "browser" consent, and return (number, state, code or error).
  struct Rueckkehr {
    // The number is for asking after the operation's status, the state for completing or refusing
    // it.
    std::string nummer, state;
    std::map<std::string, std::string> abfrage;
  };
  // Runs the flow up to Google's redirect and stops before the code is exchanged. Tests can
  // therefore change the settings or the fake between consent and completion, and a refusal comes
  // back as an "error" entry in abfrage.
  Rueckkehr anmelden(const config::Settings& s, const std::string& eingabe, bool versand) {
    auto v = start(s, eingabe, REDIRECT, versand);
    const auto ziel = u_.google.zustimmen(autorisierungs_url(s, v));
    EXPECT_EQ(ziel.rfind(REDIRECT + "?", 0), 0u) << ziel;
    auto q = GoogleUmgebung::abfrage(ziel);
    // The state has to come back unchanged, as it is the only link between the redirect and the
    // operation that was started.
    EXPECT_EQ(q["state"], v.state);
    return {v.nummer, v.state, q};
  }
  // Completes the sign-in. A return without a code is passed on as an empty value, so that finish
  // itself has to deal with it.
  config::MailAccount fertig(const config::Settings& s, const Rueckkehr& r) {
    return finish(s, r.state, r.abfrage.count("code") ? std::optional(r.abfrage.at("code")) : std::nullopt);
  }
  // Reads the whole file as text; a file that cannot be opened gives an empty string.
  static std::string text_der(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  GoogleUmgebung u_;
};

TEST_F(GoogleAnmeldung, ClientPairComesFromOneSourceOnly) {
  auto s = u_.einstellungen();
  {
    // This build carries no client of its own: nothing is set up without the environment's secret.
    test::Umgebungsvariable ohne("FENDREL_GOOGLE_CLIENT_SECRET", nullptr);
    // The variable is taken away for this block only and comes back at its end. Without a secret
    // the status, the start of a sign-in and the token exchange all have to refuse.
    EXPECT_FALSE(verfuegbar(s));
    EXPECT_EQ(status(s)["zustand"], "nicht_eingerichtet");
    EXPECT_EQ(status(s)["technisch"], false);
    try {
      start(s, "ich@gmail.example", REDIRECT, false);
      FAIL();
    } catch (const GoogleFehler& e) {
      EXPECT_STREQ(e.what(), "Die Google-Verbindung ist in diesem Build nicht eingerichtet.");
    }
    EXPECT_THROW(access_token(s, "1//x"), GoogleFehler);
  }
  // The environment's secret without an id goes with the default id.
  test::Umgebungsvariable ohne_id("FENDREL_GOOGLE_CLIENT_ID", nullptr);
  test::Umgebungsvariable geheim("FENDREL_GOOGLE_CLIENT_SECRET", "  dev-geheim ");
  // The spaces around the secret are trimmed, and the missing id is filled in from
  // DEFAULT_CLIENT_ID.
  EXPECT_EQ(client_konfiguration(s), std::make_pair(std::string(DEFAULT_CLIENT_ID), std::string("dev-geheim")));
  test::Umgebungsvariable id("FENDREL_GOOGLE_CLIENT_ID", "dev-id");
  EXPECT_EQ(client_konfiguration(s).first, "dev-id");
  EXPECT_TRUE(verfuegbar(s));
  EXPECT_EQ(status(s)["zustand"], "unbekannt");  // no approval file for this client
}

TEST_F(GoogleAnmeldung, ApprovalFileBelongsToOneClient) {
  const auto datei = u_.dir / "google_freigabe.toml";
  struct Fall {
    std::string inhalt, zustand;
  };
  // The client id is compared first, so a file for "andere" says nothing about "c". Then the
  // audience decides: with "test" the state is testbetrieb even though the verification was
  // submitted. Only in production does the verification count, where an unknown word gives
  // ungeprueft. An unknown audience or broken TOML ends as unbekannt.
  const std::vector<Fall> faelle = {
      {"client_id = \"c\"\nzielgruppe = \"test\"\nscope_verifizierung = \"eingereicht\"\n", "testbetrieb"},
      {"client_id = \"c\"\nzielgruppe = \"produktion\"\nscope_verifizierung = \"abgeschlossen\"\n", "offen"},
      {"client_id = \"c\"\nzielgruppe = \"produktion\"\nscope_verifizierung = \"eingereicht\"\n", "pruefung"},
      {"client_id = \"c\"\nzielgruppe = \"produktion\"\nscope_verifizierung = \"was\"\n", "ungeprueft"},
      {"client_id = \"andere\"\nzielgruppe = \"produktion\"\nscope_verifizierung = \"eingereicht\"\n", "unbekannt"},
      {"client_id = \"c\"\nzielgruppe = \"irgendwas\"\n", "unbekannt"},
      {"kein [toml", "unbekannt"},
  };
  for (const auto& f : faelle) {
    util::write_atomic(datei, f.inhalt);
    EXPECT_EQ(freigabe_aus(datei, "c").zustand(), f.zustand) << f.inhalt;
  }
  // A missing file is treated like an unreadable one and raises no error.
  EXPECT_EQ(freigabe_aus(u_.dir / "fehlt.toml", "c").zustand(), "unbekannt");
}

TEST_F(GoogleAnmeldung, SignInEntersAccountRuleAndSendingAndKeepsTheTokenOnlyInTheStore) {
  auto s = u_.einstellungen();
  // The address is typed with spaces around it; the account name and the "abweichend" value below
  // show that they do not count.
  const auto r = anmelden(s, " ich@gmail.example ", true);
  // PKCE and the parameters Google needs for a refresh token.
  const auto url = GoogleUmgebung::abfrage(autorisierungs_url(s, start(s, "x@y.z", REDIRECT, true)));
  EXPECT_EQ(url.at("code_challenge_method"), "S256");
  EXPECT_EQ(url.at("access_type"), "offline");
  EXPECT_EQ(url.at("prompt"), "consent");
  // Sending was asked for, so both scopes are requested, separated by a space.
  EXPECT_EQ(url.at("scope"), std::string(SCOPE_LESEN) + " " + std::string(SCOPE_SENDEN));
  // A SHA-256 hash has 32 bytes, which are 43 characters in base64url without padding.
  EXPECT_EQ(url.at("code_challenge").size(), 43u);

  const auto konto = fertig(s, r);
  EXPECT_EQ(konto.name(), "ich@gmail.example");
  EXPECT_EQ(konto.auth(), "google");
  EXPECT_EQ(konto.port(), 443);
  EXPECT_TRUE(konto.google_versand());
  EXPECT_TRUE(konto.versand());

  const auto status = vorgang_status(r.nummer);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ergebnis"], "erfolg");
  EXPECT_EQ((*status)["meldung"], "ich@gmail.example ist mit fendrel verbunden.");
  EXPECT_EQ((*status)["email"], "ich@gmail.example");
  EXPECT_EQ((*status)["abweichend"], false);

  // Loaded anew from disk, so the checks cover what was saved and not just the account that finish
  // returned.
  const auto gespeichert = u_.geladen();
  ASSERT_EQ(gespeichert.mail.accounts().size(), 1u);
  EXPECT_TRUE(gespeichert.mail.enabled());
  // Sending is entered in two places, the mail section and the email section, and both must name
  // the same account.
  EXPECT_EQ(gespeichert.mail.versand_konto(), "ich@gmail.example");
  EXPECT_EQ(gespeichert.email.google_konto(), "ich@gmail.example");
  ASSERT_EQ(gespeichert.mail.rules().size(), 1u);
  // No rule existed before, so a general one is created and bound to the new account. Without it
  // the account would have no rule to take attachments by.
  EXPECT_EQ(gespeichert.mail.rules()[0].name(), "Alle unterstützten Anhänge");
  EXPECT_EQ(gespeichert.mail.rules()[0].account(), "ich@gmail.example");

  const auto token = u_.geheimnis("oauth:google:ich@gmail.example");
  ASSERT_TRUE(token);
  EXPECT_TRUE(u_.google.gueltig(*token));
  // The refresh token belongs in the secret store and must not show up in the settings file.
  EXPECT_EQ(text_der(u_.dir / "config.toml").find(*token), std::string::npos);
  EXPECT_FALSE(access_token(s, *token).empty());

  // The same return again (a reload of the callback page) is refused.
  try {
    // The first completion used up the state, so a second one is refused even with the same code.
    fertig(gespeichert, r);
    FAIL();
  } catch (const GoogleFehler& e) {
    EXPECT_STREQ(e.what(), "Diese Google-Anmeldung ist bereits abgeschlossen. Bitte neu beginnen.");
  }
}

TEST_F(GoogleAnmeldung, AnotherAccountChosenAndOnlyReadingGranted) {
  auto s = u_.einstellungen();
  // The fake consents with another address than the one typed in, as happens when a different
  // account is picked in the browser.
  u_.google.konto = "Anders@Gmail.example";
  // Sending is requested below, but the fake grants reading alone.
  u_.google.nur_lesen = true;
  const auto r = anmelden(s, "ich@gmail.example", true);
  const auto konto = fertig(s, r);
  // The account is named after the address Google confirmed, in Google's spelling, and not after
  // the one entered.
  EXPECT_EQ(konto.name(), "Anders@Gmail.example");
  // What counts is the granted scope, not the requested one.
  EXPECT_FALSE(konto.google_versand());
  EXPECT_FALSE(konto.versand());
  const auto st = *vorgang_status(r.nummer);
  // Both deviations end up in one message, but the sign-in still succeeds, since collecting mail
  // works without the send scope.
  EXPECT_EQ(st["abweichend"], true);
  EXPECT_EQ(st["meldung"],
            "Verbunden ist Anders@Gmail.example. Sie hatten ich@gmail.example eingegeben, bei Google aber dieses Konto "
            "gewählt. Den Versand hat Google nicht freigegeben; abgeholt wird trotzdem. Für den Versand erneut "
            "verbinden und den Haken bei „E-Mails senden“ setzen.");
  const auto gespeichert = u_.geladen();
  // Without the send scope neither section may name the account for sending.
  EXPECT_EQ(gespeichert.mail.versand_konto(), "");
  EXPECT_EQ(gespeichert.email.google_konto(), "");
}

TEST_F(GoogleAnmeldung, ReconnectingKeepsNameFoldersAndRulesAndReplacesTheToken) {
  auto s = u_.einstellungen(
      "[mail]\nenabled = false\n[[mail.accounts]]\nname = \"Privat\"\nhost = \"gmail.googleapis.com\"\nport = 443\n"
      "user = \"ich@gmail.example\"\nauth = \"google\"\nfolders = [\"INBOX\", \"Rechnungen\"]\n"
      "[[mail.rules]]\nname = \"Nur Amazon\"\naccount = \"Privat\"\nfrom = \"amazon\"\n");
  // An older token under the same key, so the end of the test can tell whether it was replaced.
  secrets::set_secret(u_.dir.path(), "oauth:google:Privat", "1//alt");
  // The typed address differs in case from the stored user, and still the existing account is
  // found. It keeps the name "Privat", and so the key of its secret stays the same.
  const auto konto = fertig(s, anmelden(s, "ICH@gmail.example", false));
  EXPECT_EQ(konto.name(), "Privat");
  EXPECT_EQ(konto.folders(), (std::vector<std::string>{"INBOX", "Rechnungen"}));
  const auto gespeichert = u_.geladen();
  // An account that already has a rule gets no general one in addition; that would take in mail
  // which the user's own rule leaves out.
  ASSERT_EQ(gespeichert.mail.rules().size(), 1u);
  EXPECT_EQ(gespeichert.mail.rules()[0].name(), "Nur Amazon");
  const auto token = u_.geheimnis("oauth:google:Privat");
  ASSERT_TRUE(token);
  EXPECT_NE(*token, "1//alt");
  EXPECT_TRUE(u_.google.gueltig(*token));
}

TEST_F(GoogleAnmeldung, AFailedCompletionLeavesNothingBehind) {
  // A password account that already has the name the new Google account would get. Overwriting it
  // would destroy its settings, so the sign-in has to fail.
  const std::string passwortkonto =
      "[[mail.accounts]]\nname = \"ich@gmail.example\"\nhost = \"imap.example\"\nuser = \"ich\"\n";
  const std::string satz =
      "Es gibt schon ein E-Mail-Konto mit dem Namen ich@gmail.example. Bitte jenes Konto umbenennen oder entfernen.";
  struct Fall {
    std::string name, toml;
    // True when the settings hold no Google account yet. In the second case one is already
    // connected, and no revocation is sent.
    bool widerrufen;  // the unused grant is taken back
  };
  const std::vector<Fall> faelle = {
      {"only a password account", passwortkonto, true},
      {"another Google account works", passwortkonto +
                                           "[[mail.accounts]]\nname = \"Alt\"\nhost = \"gmail.googleapis.com\"\n"
                                           "user = \"alt@gmail.example\"\nauth = \"google\"\n",
       false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    auto s = u_.einstellungen(f.toml);
    // Kept as text, so the later comparison notices any change to the file, even in its
    // formatting.
    const auto vorher = text_der(u_.dir / "config.toml");
    // The requests of the case before are dropped, because /revoke is counted per case.
    u_.google.anfragen_leeren();
    const auto r = anmelden(s, "ich@gmail.example", true);
    try {
      fertig(s, r);
      FAIL();
    } catch (const GoogleFehler& e) {
      EXPECT_EQ(e.what(), satz);
    }
    EXPECT_EQ((*vorgang_status(r.nummer))["ergebnis"], "fehler");
    EXPECT_EQ((*vorgang_status(r.nummer))["meldung"], satz);
    EXPECT_EQ(text_der(u_.dir / "config.toml"), vorher);
    // The token must not stay behind under the name of an account that was never entered.
    EXPECT_FALSE(u_.geheimnis("oauth:google:ich@gmail.example"));
    EXPECT_EQ(u_.google.zahl("/revoke"), f.widerrufen ? 1 : 0);
  }
}

TEST_F(GoogleAnmeldung, ASaveThatFailsPutsThePreviousTokenBack) {
  auto s = u_.einstellungen(
      "[[mail.accounts]]\nname = \"ich@gmail.example\"\nhost = \"gmail.googleapis.com\"\nuser = \"ich@gmail.example\"\n"
      "auth = \"google\"\n");
  // The token in use before; it has to survive a reconnect that fails.
  secrets::set_secret(u_.dir.path(), "oauth:google:ich@gmail.example", "1//alt");
  const auto r = anmelden(s, "ich@gmail.example", false);
  // The settings file cannot be read back any more: saving fails after the token was stored.
  fs::remove(u_.dir / "config.toml");
  // A directory in place of the settings file makes reading and writing fail, whatever rights the
  // test runs with.
  fs::create_directory(u_.dir / "config.toml");
  // The kind of exception is left open, as it comes from the file access and not from the sign-in.
  EXPECT_ANY_THROW(fertig(s, r));
  // Completion stores the new token before it saves the settings. If saving fails, the old token
  // has to be put back, or the unchanged account would be left with a token from a sign-in that
  // did not succeed.
  EXPECT_EQ(u_.geheimnis("oauth:google:ich@gmail.example").value_or(""), "1//alt");
  EXPECT_EQ((*vorgang_status(r.nummer))["ergebnis"], "fehler");
}

TEST_F(GoogleAnmeldung, RefusalsOfGoogleBecomeSentences) {
  auto s = u_.einstellungen();
  struct Fall {
    std::string code, satz;
  };
  for (const auto& f : std::vector<Fall>{
           {"access_denied",
            "Die Google-Anmeldung wurde abgebrochen oder nicht erlaubt. Bitte versuchen Sie es erneut und erlauben Sie "
            "die gewünschten Zugriffe, wenn Sie Ihr Google-Konto mit fendrel verbinden möchten."},
           {"org_internal", "Dieses Google-Konto gehört zu einer Organisation, die nur eigene Apps zulässt."},
           {"seltsam", "Google hat die Anmeldung nicht abgeschlossen (seltsam)."}}) {
    // Makes the fake redirect with this error in place of a code.
    u_.google.verweigern = f.code;
    const auto r = anmelden(s, "ich@gmail.example", false);
    EXPECT_EQ(r.abfrage.at("error"), f.code);
    // ablehnen both returns the sentence and closes the operation with it. A code without a
    // sentence of its own, such as "seltsam", appears in brackets in the general one.
    EXPECT_EQ(ablehnen(r.state, r.abfrage.at("error")), f.satz);
    EXPECT_EQ((*vorgang_status(r.nummer))["ergebnis"], "fehler");
  }
  // Must be cleared, or the sign-ins below would still be refused and never reach the cases they
  // are meant for.
  u_.google.verweigern.clear();
  // Without a code, and without a lasting grant.
  auto r = anmelden(s, "ich@gmail.example", false);
  EXPECT_THROW(finish(s, r.state, std::nullopt), GoogleFehler);
  EXPECT_EQ((*vorgang_status(r.nummer))["meldung"], "Google hat keinen Anmeldecode geliefert.");
  // The exchange now succeeds but brings no refresh token. Access would end with the first access
  // token, so this counts as a failure.
  u_.google.ohne_refresh_token = true;
  r = anmelden(s, "ich@gmail.example", false);
  EXPECT_THROW(fertig(s, r), GoogleFehler);
  EXPECT_EQ((*vorgang_status(r.nummer))["meldung"],
            "Google hat keine dauerhafte Berechtigung geliefert. Bitte neu verbinden.");
  // None of the failures above may have entered an account.
  EXPECT_TRUE(u_.geladen().mail.accounts().empty());
  // A state nobody started, and an address without "@".
  EXPECT_THROW(finish(s, "erfunden", "code"), GoogleFehler);
  EXPECT_THROW(start(s, "ich", REDIRECT, false), GoogleFehler);
}

TEST_F(GoogleAnmeldung, OperationsExpireCancelAndAreRemoved) {
  auto s = u_.einstellungen();
  double t = 1'000'000;
  // The clock reads t by reference, so adding to t lets time pass without waiting.
  uhr_setzen([&] { return t; });
  const auto offen = start(s, "ich@gmail.example", REDIRECT, false);
  const auto abgebrochen = start(s, "ich@gmail.example", REDIRECT, false);
  EXPECT_TRUE(abbrechen(abgebrochen.nummer));
  // The second call finds nothing left to cancel and says so with false.
  EXPECT_FALSE(abbrechen(abgebrochen.nummer));
  EXPECT_EQ((*vorgang_status(abgebrochen.nummer))["meldung"], "Die Google-Anmeldung wurde abgebrochen.");
  // A late return from the browser must not revive a cancelled sign-in.
  EXPECT_THROW(finish(s, abgebrochen.state, "code"), GoogleFehler);

  // 700 seconds are past the time allowed for signing in, but the operation is still known and can
  // report that it expired.
  t += 700;
  const auto st = vorgang_status(offen.nummer);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["ergebnis"], "abgelaufen");
  EXPECT_EQ((*st)["meldung"], "Die Google-Anmeldung ist abgelaufen. Bitte neu beginnen.");
  try {
    finish(s, offen.state, "code");
    FAIL();
  } catch (const GoogleFehler& e) {
    EXPECT_STREQ(e.what(), "Diese Google-Anmeldung ist bereits abgeschlossen. Bitte neu beginnen.");
  }
  // 1300 seconds after the start the operation is removed altogether. The same state is therefore
  // no longer called completed but unknown.
  t += 600;
  EXPECT_FALSE(vorgang_status(offen.nummer));
  try {
    finish(s, offen.state, "code");
    FAIL();
  } catch (const GoogleFehler& e) {
    EXPECT_STREQ(e.what(), "Diese Google-Anmeldung ist unbekannt oder abgelaufen. Bitte neu beginnen.");
  }
}

TEST_F(GoogleAnmeldung, RefreshAndRevocation) {
  auto s = u_.einstellungen();
  const auto token = u_.google.refresh_token_ausstellen("ich@gmail.example");
  EXPECT_FALSE(access_token(s, token).empty());
  EXPECT_TRUE(revoke(s, token));
  // Checked with the fake itself, since a result of true could also come from a token it did not
  // know.
  EXPECT_FALSE(u_.google.gueltig(token));
  // A token Google no longer knows counts as revoked.
  EXPECT_TRUE(revoke(s, token));
  try {
    access_token(s, token);
    FAIL();
  } catch (const GoogleZugriffWiderrufen& e) {
    EXPECT_STREQ(e.what(), "Google hat die Berechtigung nicht mehr anerkannt (Token has been expired or revoked.).");
  }
  // A pair Google does not know.
  try {
    // The wrong secret holds inside this try block only. It must not be reported as a withdrawn
    // grant, because that would send the user to sign in again, which cannot cure a wrong client.
    test::Umgebungsvariable falsch("FENDREL_GOOGLE_CLIENT_SECRET", "falsch");
    access_token(s, u_.google.refresh_token_ausstellen("ich@gmail.example"));
    FAIL();
  } catch (const GoogleZugriffWiderrufen&) {
    FAIL() << "a wrong client is no revoked grant";
  } catch (const GoogleFehler& e) {
    EXPECT_STREQ(e.what(), "Google hat den Token-Austausch abgelehnt: Unauthorized");
  }
  // Nobody answers.
  test::Umgebungsvariable weg("FENDREL_GOOGLE_TOKEN", "http://127.0.0.1:1");
  // revoke reports an unreachable Google as false, while access_token throws for the same cause.
  EXPECT_FALSE(revoke(s, token));
  try {
    access_token(s, token);
    FAIL();
  } catch (const GoogleFehler& e) {
    // Compared up to the colon only, as the connection error behind it depends on the system.
    EXPECT_EQ(std::string(e.what()).rfind("Google ist nicht erreichbar: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace fendrel::mail::google
