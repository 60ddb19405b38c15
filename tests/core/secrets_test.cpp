/*
 * Pins where credentials are kept and in which order they are found: an environment variable wins
 * over the encrypted file, and a trusted credential store is asked before that file. The file is a
 * zip archive opened with a master password, which comes from the environment, from
 * hauptpasswort_setzen or from a prompt. The installed store, the held password, the prompt and
 * the environment are shared by the whole process, so the tests set them through scoped guards or
 * reset them by hand. The last part repeats the store checks against a real keyring daemon on a
 * private bus.
 */
#include "fendrel/core/secrets.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <map>
#include <sstream>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secret_service.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::secrets {
namespace {

using Env = test::Umgebungsvariable;

TEST(Secrets, NamesAndEnvVariables) {
  // No session bus: no credential store, as on a server.
  Env bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  Env laufzeit("XDG_RUNTIME_DIR", nullptr);
  // The name is put in upper case, and characters such as the colon and the dot become
  // underscores.
  EXPECT_EQ(env_var_name("imap:Connect"), "FENDREL_SECRET_IMAP_CONNECT");
  EXPECT_EQ(env_var_name("smtp:mail.buero"), "FENDREL_SECRET_SMTP_MAIL_BUERO");
  // With an empty user the host names the secret instead.
  EXPECT_EQ(smtp_secret_name("", "mailhost"), "smtp:mailhost");
  EXPECT_FALSE(keyring_info().available);
  EXPECT_FALSE(keyring_info().trusted);
  EXPECT_EQ(keyring_info().backend, "keins");
}

TEST(Secrets, EncryptedFileRoundTripWrongPasswordAndEnvWins) {
  test::TempDir tmp;
  const auto dir = tmp / "daten";
  // Cleared for the whole test, because a value set outside would win over the file under test.
  Env env_var("FENDREL_SECRET_IMAP_POST", nullptr);
  {
    Env mp("FENDREL_MASTER_PASSWORD", nullptr);
    EXPECT_EQ(get_secret(dir, "imap:post"), std::nullopt);  // no file: nothing
    // Writing needs a master password even before a file exists, while reading without a file just
    // finds nothing.
    EXPECT_THROW(set_secret(dir, "imap:post", "x", true), SecretsLocked);
  }
  {
    Env mp("FENDREL_MASTER_PASSWORD", "richtig-Üä");
    // The last argument set to true asks for the file, even where a trusted store would be
    // available.
    EXPECT_EQ(set_secret(dir, "imap:post", "geheim-Pässwort", true), "datei");
    EXPECT_EQ(set_secret(dir, "smtp:ich", "zweites", false), "datei");  // untrusted store: file
    EXPECT_EQ(get_secret(dir, "imap:post"), "geheim-Pässwort");
    EXPECT_EQ(get_secret(dir, "smtp:ich"), "zweites");
    EXPECT_EQ(get_secret(dir, "imap:fehlt"), std::nullopt);
    EXPECT_EQ(secret_locations(dir, "imap:post"), std::vector<std::string>{"verschlüsselte Datei"});
  }
  // The archive is AES-256 encrypted with exactly one entry.
  int err = 0;
  zip_t* za = zip_open(secrets_file(dir).c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  EXPECT_EQ(zip_get_num_entries(za, 0), 1);
  zip_stat_t st;
  // The entry's name and methods can be read without the password, since zip encryption covers
  // only the contents.
  ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
  EXPECT_STREQ(st.name, "zugangsdaten.json");
  EXPECT_EQ(st.encryption_method, ZIP_EM_AES_256);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  // Closes the archive and frees the handle without writing anything back.
  zip_discard(za);
  EXPECT_EQ(util::read_file(secrets_file(dir)).find("geheim"), std::string::npos);
  EXPECT_EQ(fs::status(secrets_file(dir)).permissions() & fs::perms::group_all, fs::perms::none);
  {
    Env mp("FENDREL_MASTER_PASSWORD", nullptr);
    // Now that a file exists, a missing password is an error and no longer an empty result, so a
    // locked secret is not mistaken for one that was never stored.
    try {
      get_secret(dir, "imap:post");
      ADD_FAILURE() << "locked file must raise";
    } catch (const SecretsLocked& e) {
      EXPECT_STREQ(e.what(), "zugangsdaten.zip ist verschlüsselt. Hauptpasswort in FENDREL_MASTER_PASSWORD setzen.");
    }
  }
  {
    Env mp("FENDREL_MASTER_PASSWORD", "falsch");
    // A wrong password makes reading find nothing, but writing has to fail: the entries already in
    // the file could not be carried over. The deletion block further down finds both values still
    // there.
    EXPECT_EQ(get_secret(dir, "imap:post"), std::nullopt);
    try {
      set_secret(dir, "imap:post", "neu", true);
      ADD_FAILURE() << "writing with a wrong password must fail";
    } catch (const SecretsError& e) {
      // rfind with position 0 tests for a prefix; the detail after the colon is left open.
      EXPECT_EQ(std::string(e.what()).rfind("Hauptpasswort falsch oder Datei beschädigt: ", 0), 0u) << e.what();
    }
  }
  {
    Env mp("FENDREL_MASTER_PASSWORD", "richtig-Üä");
    Env ev("FENDREL_SECRET_IMAP_POST", "aus-der-umgebung");
    EXPECT_EQ(get_secret(dir, "imap:post"), "aus-der-umgebung");
    // Places are listed in the order in which they are searched.
    EXPECT_EQ(secret_locations(dir, "imap:post"),
              (std::vector<std::string>{"Umgebungsvariable", "verschlüsselte Datei"}));
  }
  {
    Env mp("FENDREL_MASTER_PASSWORD", "richtig-Üä");
    EXPECT_TRUE(delete_secret(dir, "imap:post"));
    // The result tells whether anything was removed, so a second call gives false. The other entry
    // in the same file has to survive.
    EXPECT_FALSE(delete_secret(dir, "imap:post"));
    EXPECT_EQ(get_secret(dir, "imap:post"), std::nullopt);
    EXPECT_EQ(get_secret(dir, "smtp:ich"), "zweites");
  }
  // A damaged file reads as nothing.
  util::write_atomic(secrets_file(dir), "kein zip");
  Env mp("FENDREL_MASTER_PASSWORD", "richtig-Üä");
  // Even the right password reads nothing here, and writing refuses to replace the damaged file
  // with a new one.
  EXPECT_EQ(get_secret(dir, "smtp:ich"), std::nullopt);
  EXPECT_THROW(set_secret(dir, "smtp:ich", "x", true), SecretsError);
}

// A credential store in memory: trusted (the operating system's) or not, and
// one that can refuse removals.
class Speicher final : public Schluesselbund {
 public:
  explicit Speicher(bool vertraut) : vertraut_(vertraut) {}
  // Both variants are available; they differ in the trusted flag, which decides whether set_secret
  // may write to the store.
  KeyringInfo info() const override {
    if (vertraut_) return {true, "test.os", true, "Systemschlüsselbund"};
    return {true, "test.klartext", false, "Backend ist kein Systemschlüsselbund, Passwörter liegen evtl. ungeschützt"};
  }
  std::optional<std::string> lesen(std::string_view service, std::string_view name) override {
    // Checked inside the fake, so each read or write that passes another service name fails the
    // test that caused it.
    EXPECT_EQ(service, "fendrel");
    auto it = werte.find(std::string(name));
    if (it == werte.end()) return std::nullopt;
    return it->second;
  }
  void schreiben(std::string_view service, std::string_view name, std::string_view value) override {
    EXPECT_EQ(service, "fendrel");
    werte[std::string(name)] = std::string(value);
  }
  void entfernen(std::string_view, std::string_view name) override {
    // A refusal is tested first, so the value stays in the map and can still be read afterwards.
    // Removing an unknown name throws the same error.
    if (verweigern || !werte.erase(std::string(name))) throw SecretsError("nicht entfernt");
  }
  std::map<std::string, std::string> werte;
  bool verweigern = false;

 private:
  bool vertraut_;
};

// Installs a store for the whole process by raw pointer and does not own it. Declare the guard
// after the store, so that it is withdrawn before the store is destroyed. The destructor installs
// none; it does not bring back an earlier store.
struct StoreGuard {
  explicit StoreGuard(Schluesselbund* s) { schluesselbund_setzen(s); }
  ~StoreGuard() { schluesselbund_setzen(nullptr); }
};

TEST(Secrets, TrustedStoreComesBeforeTheFile) {
  test::TempDir tmp;
  const auto dir = tmp / "daten";
  Env ev("FENDREL_SECRET_IMAP_POST", nullptr);
  Env mp("FENDREL_MASTER_PASSWORD", "pw");
  Speicher os(true);
  StoreGuard guard(&os);
  EXPECT_TRUE(keyring_info().trusted);

  // Leaves an older copy in the file on purpose, so that the next steps can tell the two places
  // apart.
  EXPECT_EQ(set_secret(dir, "imap:post", "alt", true), "datei");
  EXPECT_EQ(set_secret(dir, "imap:post", "neu", false), "schluesselbund");
  EXPECT_EQ(get_secret(dir, "imap:post"), "neu");  // the store's value first; the file keeps the older copy
  EXPECT_EQ(secret_locations(dir, "imap:post"), (std::vector<std::string>{"Schlüsselbund", "verschlüsselte Datei"}));

  // Strict removal reports a store that refuses; normal removal only reports what went.
  os.verweigern = true;
  // When strict removal fails, the copy in the file stays, as the next call shows by still finding
  // it there.
  try {
    delete_secret(dir, "imap:post", true);
    ADD_FAILURE() << "strict removal must report the store's refusal";
  } catch (const SecretsError& e) {
    EXPECT_STREQ(e.what(), "Schlüsselbundeintrag konnte nicht entfernt werden.");
  }
  EXPECT_TRUE(delete_secret(dir, "imap:post"));  // from the file
  // Normal removal passed over the refusal, so the store's value is still found.
  EXPECT_EQ(get_secret(dir, "imap:post"), "neu");
  os.verweigern = false;
  EXPECT_TRUE(delete_secret(dir, "imap:post", true));
  // The fake throws for an unknown name too, so delete_secret has to tell an absent entry from a
  // refused one.
  EXPECT_FALSE(delete_secret(dir, "imap:post", true));  // nothing left: nothing fails
  EXPECT_EQ(get_secret(dir, "imap:post"), std::nullopt);

  // A store that is not the operating system's is never written to.
  Speicher klartext(false);
  // Takes the place of the trusted store; when the test ends, both guards simply leave none
  // installed.
  StoreGuard guard2(&klartext);
  EXPECT_EQ(set_secret(dir, "smtp:ich", "x", false), "datei");
  EXPECT_TRUE(klartext.werte.empty());
}

TEST(Secrets, AlleNamenFromSettings) {
  config::Settings s;
  config::MailAccount post;
  post.set_name("Post");
  post.set_host("imap.example");
  post.set_user("post@example");
  post.set_versand(true);
  post.set_smtp_user("ich");
  s.mail.set_accounts({post});
  // The same SMTP user as in the account above, so both lead to smtp:ich, which may appear only
  // once.
  s.email.set_smtp_user("ich");
  EXPECT_EQ(alle_namen(s), (std::vector<std::string>{"imap:Post", "smtp:ich"}));
  // The token's name is listed only once an identifier is set.
  s.connect.set_kennung("abc");
  EXPECT_EQ(alle_namen(s), (std::vector<std::string>{"imap:Post", "smtp:ich", "connect:token"}));
}

TEST(Secrets, NoSecretInAnyLogLine) {
  test::TempDir tmp;
  const auto dir = tmp / "daten";
  // Removes handlers left by earlier tests, so that the lines go to this test's folder.
  logging_setup::handler_entfernen();
  logging_setup::setup_logging(tmp / "logs", /*verbose=*/true);
  const std::string geheim = "S3cr3t-Wert-4711";
  {
    Env mp("FENDREL_MASTER_PASSWORD", "meister-pw");
    set_secret(dir, "imap:post", geheim, false);
    EXPECT_EQ(get_secret(dir, "imap:post"), geheim);
    secret_locations(dir, "imap:post");
    // Covers the path where the value comes from the environment and not from the file.
    Env ev("FENDREL_SECRET_SMTP_ICH", "Umgebungs-Geheimnis-0815");
    EXPECT_EQ(get_secret(dir, "smtp:ich"), "Umgebungs-Geheimnis-0815");
    secret_locations(dir, "smtp:ich");
  }
  {
    Env mp("FENDREL_MASTER_PASSWORD", "anders");  // warning path
    EXPECT_EQ(get_secret(dir, "imap:post"), std::nullopt);
  }
  {
    Env mp("FENDREL_MASTER_PASSWORD", "meister-pw");
    config::Settings s;
    config::MailAccount post;
    // Named like the stored secret, so that delete_all_secrets reaches imap:post through the
    // settings.
    post.set_name("post");
    post.set_host("h");
    post.set_user("u");
    s.mail.set_accounts({post});
    delete_all_secrets(dir, s, false);
  }
  // Buffered lines have to be on disk before the file is read.
  logging_setup::get_logger("secrets")->flush();
  logging_setup::handler_entfernen();
  const std::string log = util::read_file(tmp / "logs" / "processing.log");
  // Proves that the warning was really logged; with an empty log the searches below would pass
  // without showing anything.
  EXPECT_NE(log.find("secrets file unreadable"), std::string::npos) << log;
  EXPECT_EQ(log.find(geheim), std::string::npos) << log;
  EXPECT_EQ(log.find("meister-pw"), std::string::npos) << log;
  EXPECT_EQ(log.find("Umgebungs-Geheimnis"), std::string::npos) << log;
}


// The master password given to the running program: checked against the
// file, held in memory only, changed with the file re-encrypted, and
// forgotten together with the file; the environment variable still wins.
TEST(Secrets, MasterPasswordHeldForTheRunningProgram) {
  test::TempDir tmp;
  const auto dir = tmp / "daten";
  Env mp("FENDREL_MASTER_PASSWORD", nullptr);
  // Drops a password that an earlier test may have left in the process.
  hauptpasswort_vergessen(dir);
  EXPECT_FALSE(hauptpasswort_lage(dir).gesetzt);
  // No file exists yet, so there is nothing to check the password against and it is accepted.
  hauptpasswort_setzen(dir, "erstes-Ü");
  EXPECT_EQ(set_secret(dir, "imap:post", "postgeheim", true), "datei");
  EXPECT_EQ(get_secret(dir, "imap:post"), "postgeheim");
  const auto roh = util::try_read_file(secrets_file(dir));
  ASSERT_TRUE(roh);
  EXPECT_EQ(roh->find("erstes"), std::string::npos);
  EXPECT_EQ(roh->find("postgeheim"), std::string::npos);

  // A wrong password does not replace the right one.
  EXPECT_THROW(hauptpasswort_setzen(dir, "falsch"), SecretsError);
  EXPECT_EQ(master_password(), "erstes-Ü");
  // Changing needs the current password; with a wrong one the file and the held password stay as
  // they were.
  EXPECT_THROW(hauptpasswort_aendern(dir, "falsch", "zweites"), SecretsError);
  hauptpasswort_aendern(dir, "erstes-Ü", "zweites");
  EXPECT_EQ(get_secret(dir, "imap:post"), "postgeheim");
  {
    Env mp2("FENDREL_MASTER_PASSWORD", "zweites");  // the file opens with the new one only
    EXPECT_EQ(get_secret(dir, "imap:post"), "postgeheim");
  }
  {
    Env mp2("FENDREL_MASTER_PASSWORD", "erstes-Ü");
    // The held password would open the file, but the variable wins and there is no second try with
    // the held one.
    EXPECT_EQ(get_secret(dir, "imap:post"), std::nullopt);
    EXPECT_TRUE(hauptpasswort_lage(dir).aus_umgebung);
  }
  // Returns the names of the secrets that are lost with the file, so that the caller can report
  // them.
  EXPECT_EQ(hauptpasswort_vergessen(dir), std::vector<std::string>{"imap:post"});
  EXPECT_FALSE(fs::exists(secrets_file(dir)));
  EXPECT_EQ(master_password(), std::nullopt);
  EXPECT_THROW(set_secret(dir, "imap:post", "x", true), SecretsLocked);
}

// The command line's prompt: asked once when the file is needed, with
// `neu` when no file exists yet; what it gives is then held.
TEST(Secrets, ThePromptIsAskedOnceWhenTheFileIsNeeded) {
  test::TempDir tmp;
  const auto dir = tmp / "daten";
  Env mp("FENDREL_MASTER_PASSWORD", nullptr);
  hauptpasswort_vergessen(dir);
  std::vector<bool> gefragt;
  std::string antwort = "am-terminal";
  // The callback refers to local variables, so it has to be taken out again before this test
  // returns.
  hauptpasswortfrage_setzen([&](bool neu) -> std::optional<std::string> {
    gefragt.push_back(neu);
    return antwort;
  });
  EXPECT_EQ(get_secret(dir, "imap:post"), std::nullopt);  // no file: nobody is asked
  EXPECT_EQ(set_secret(dir, "imap:post", "wert", true), "datei");
  EXPECT_EQ(get_secret(dir, "imap:post"), "wert");
  // One question for both calls, asked with true because no file existed when the first value was
  // written.
  EXPECT_EQ(gefragt, std::vector<bool>{true});
  EXPECT_EQ(master_password(), "am-terminal");
  hauptpasswort_vergessen(dir);
  hauptpasswortfrage_setzen({});
}

// The desktop's Secret Service in a private session bus with its own
// keyring daemon: credentials go there, not into the file.
class SecretServiceSitzung : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why pid_ starts at -1.
    for (const char* p : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"})
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps)";
    const auto bus = tmp_.path() / "bus";
    adresse_ = "unix:path=" + bus.string();
    fs::create_directories(tmp_.path() / "heim");
    fs::create_directories(tmp_.path() / "lauf");
    // The runtime folder is expected to be accessible to its owner only.
    fs::permissions(tmp_.path() / "lauf", fs::perms::owner_all);
    // Set before the fork, so that the daemons and this process share the same bus and the same
    // empty home folder.
    env_.emplace_back(std::make_unique<Env>("DBUS_SESSION_BUS_ADDRESS", adresse_));
    env_.emplace_back(std::make_unique<Env>("XDG_RUNTIME_DIR", (tmp_.path() / "lauf").string()));
    env_.emplace_back(std::make_unique<Env>("HOME", (tmp_.path() / "heim").string()));
    env_.emplace_back(std::make_unique<Env>("XDG_DATA_HOME", (tmp_.path() / "heim" / "daten").string()));
    // The loop waits for the bus socket, because the keyring daemon needs the bus to register. It
    // reads its unlock password from standard input, and printf adds no newline that would become
    // part of it. The final wait keeps the shell alive as the parent of both.
    const std::string skript = "dbus-daemon --session --nofork --address='" + adresse_ +
                               "' & while [ ! -S '" + bus.string() +
                               "' ]; do sleep 0.05; done; printf %s schluesselbund | gnome-keyring-daemon "
                               "--foreground --unlock --components=secrets & wait";
    // Parent and child both call setpgid, so the group exists whichever runs first. If the shell
    // cannot be started, _exit leaves without running the test program's own exit handlers.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Both output streams go to this file, which the skip message quotes when no service comes
      // up.
      std::FILE* o = std::freopen((tmp_.path() / "ausgabe.txt").c_str(), "w", stdout);
      (void)o;
      ::dup2(::fileno(stdout), 2);
      ::execl("/bin/sh", "sh", "-c", skript.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // The daemon answers before its collection takes writes: wait until a
    // probe item can be stored and removed again.
    for (int i = 0; i < 200; ++i) {
      // A new object each round, since an earlier one may have been created before the bus was
      // there.
      auto s = secret_service();
      if (s->info().available) {
        try {
          s->schreiben(SERVICE, "probe", "1");
          s->entfernen(SERVICE, "probe");
          return;
        } catch (const SecretsError&) {
        }
      }
      // 200 rounds of 50 ms give the service about ten seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    GTEST_SKIP() << "no Secret Service came up: " << util::try_read_file(tmp_.path() / "ausgabe.txt").value_or("");
  }
  void TearDown() override {
    schluesselbund_setzen(nullptr);
    // The negative number signals the whole group, so both daemons end along with the shell;
    // waitpid then collects the shell.
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  test::TempDir tmp_;
  std::string adresse_;
  // Declared after tmp_ and so destroyed before it: the variables are restored while the folders
  // they name still exist.
  std::vector<std::unique_ptr<Env>> env_;
  pid_t pid_ = -1;
};

TEST_F(SecretServiceSitzung, CredentialsGoToTheKeyringNotTheFile) {
  auto store = secret_service();
  // Only the raw pointer is installed, so store has to outlive the calls below; TearDown withdraws
  // it.
  schluesselbund_setzen(store.get());
  Env mp("FENDREL_MASTER_PASSWORD", nullptr);
  const auto dir = tmp_ / "daten";
  const auto info = keyring_info();
  EXPECT_TRUE(info.available);
  EXPECT_TRUE(info.trusted);
  EXPECT_EQ(info.detail, "Systemschlüsselbund");
  // No master password is needed with a credential store.
  ASSERT_EQ(set_secret(dir, "imap:Post", "post-Ü-geheim"), "schluesselbund");
  EXPECT_FALSE(fs::exists(secrets_file(dir)));
  // A second store reads what the daemon keeps, not what this one remembers.
  EXPECT_EQ(secret_service()->lesen(SERVICE, "imap:Post"), "post-Ü-geheim");
  EXPECT_EQ(get_secret(dir, "imap:Post"), "post-Ü-geheim");
  EXPECT_EQ(secret_locations(dir, "imap:Post"), std::vector<std::string>{"Schlüsselbund"});
  EXPECT_EQ(get_secret(dir, "imap:Andere"), std::nullopt);
  EXPECT_TRUE(delete_secret(dir, "imap:Post", true));
  EXPECT_EQ(get_secret(dir, "imap:Post"), std::nullopt);
  // The store itself throws for an entry that is already gone, the behaviour the fake above
  // copies.
  EXPECT_THROW(store->entfernen(SERVICE, "imap:Post"), SecretsError);
}

}  // namespace
}  // namespace fendrel::secrets
