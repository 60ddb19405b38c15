/*
 * Checks how settings are read from config.toml, corrected, changed and written back. Most tests
 * put a text in place with write_config, let load_settings parse it, and look at the getters or,
 * after save_settings, at the text of the new file. Two kinds of bad value are kept apart: some
 * are quietly corrected, others raise a ConfigError that names the field. Environment variables,
 * save listeners and settings kept between reads are state of the whole process, so the fixture
 * gives each test its own folders and sets the variables and listeners to a known start.
 */
#include "fendrel/core/config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <toml++/toml.h>

#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

using namespace fendrel::config;
using fendrel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets (or unsets) environment variables for one test and restores them.
class EnvGuard {
 public:
  // The old value has to be recorded before it is overwritten.
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // The value is copied at once, because a later setenv may invalidate the pointer from getenv.
  // nullopt records that the variable was not set, which differs from an empty value.
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths with "~" and the default data folder depend on HOME, so it points to a temporary
    // folder instead of the user's own.
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
    // A variable set in the developer's shell would override the file and change the expected
    // values.
    for (const char* v : {"FENDREL_DATA_DIR", "FENDREL_LLM_BASE_URL", "FENDREL_LLM_MODEL",
                          "FENDREL_NETZ_ERLAUBTE_NAMEN"})
      env.unset(v);
    // Listeners are registered for the whole process; one left by another test would run at the
    // saves of this one.
    nach_dem_speichern_leeren();
  }
  void TearDown() override { nach_dem_speichern_leeren(); }
  void write_config(const std::string& text) {
    fs::create_directories(data.path());
    fendrel::util::write_atomic(data.path() / "config.toml", text);
  }
  std::string read_config() { return fendrel::util::read_file(data.path() / "config.toml"); }

  TempDir home;
  TempDir data;
  EnvGuard env;
};

}  // namespace

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  Settings s = load_settings(data.path());
  EXPECT_EQ(s.data_dir, data.path());
  // Loading only supplies defaults; it must not create the file.
  EXPECT_FALSE(config_exists(data.path()));
  EXPECT_EQ(s.ocr.dpi(), 300);
  EXPECT_EQ(s.llm.base_url(), "http://127.0.0.1:11434");
  EXPECT_EQ(s.llm.model(), "qwen3:4b");
  EXPECT_EQ(s.email.closing(), "Viele Grüße");
  EXPECT_EQ(s.validation.min_date(), (Datum{2015, 1, 1}));
  EXPECT_EQ(s.validation.known_vat_rates().size(), 8u);
  EXPECT_EQ(s.mail.accounts().size(), 0u);
  EXPECT_EQ(s.storage.inbox_folder(), "_eingang");
  EXPECT_FALSE(s.erfassung.erfassung_ab().has_value());
}

// A hand-written file with values outside their ranges loads corrected.
TEST_F(ConfigTest, HandWrittenValuesAreClampedOnLoad) {
  struct Case {
    std::string toml;
    std::function<std::string(const Settings&)> get;
    std::string expected;
  };
  // std::to_string prints a floating-point number with six decimals, hence expected texts such as
  // "1.000000".
  auto str = [](auto v) { return std::to_string(v); };
  // Numbers go to the nearest bound: 500 days become 365, 0 becomes 1. Unusable texts fall back to
  // the default, and times are padded, so "9:7" gives "09:07", but backup_time stays "3:0".
  // ausbleiben_tage is never below karenz_tage: 30 and 14 give 30/30. The inbox folder loses its
  // outer slashes, while an empty or ".." part inside it brings back the default. enabled = false
  // takes effect only together with vorgabe_an = true.
  const std::vector<Case> cases = {
      {"[zahlungen]\nfaelligkeit_tage = 500", [&](auto& s) { return str(s.zahlungen.faelligkeit_tage()); }, "365"},
      {"[zahlungen]\nfaelligkeit_tage = 0", [&](auto& s) { return str(s.zahlungen.faelligkeit_tage()); }, "1"},
      {"[zahlungen]\nkarenz_tage = 30\nausbleiben_tage = 14",
       [&](auto& s) { return str(s.zahlungen.karenz_tage()) + "/" + str(s.zahlungen.ausbleiben_tage()); }, "30/30"},
      {"[zahlungen]\ntoleranz_euro = -3.5", [&](auto& s) { return str(s.zahlungen.toleranz_euro()); }, "0.000000"},
      {"[zahlungen]\nmeldung_uhrzeit = \" 9:7 \"", [](auto& s) { return s.zahlungen.meldung_uhrzeit(); }, "09:07"},
      {"[email]\nuhrzeit = \"7:5\"", [](auto& s) { return s.email.uhrzeit(); }, "07:05"},
      {"[email]\nuhrzeit = \"25:00\"", [](auto& s) { return s.email.uhrzeit(); }, "07:00"},
      {"[email]\nuhrzeit = \"7.30\"", [](auto& s) { return s.email.uhrzeit(); }, "07:00"},
      {"[email]\nuhrzeit = \"abc\"", [](auto& s) { return s.email.uhrzeit(); }, "07:00"},
      {"[email]\nuhrzeit = \"7:60\"", [](auto& s) { return s.email.uhrzeit(); }, "07:00"},
      {"[email]\nsprache = \"xx\"", [](auto& s) { return s.email.sprache(); }, "de"},
      {"[email]\nsmtp_port = 70000", [&](auto& s) { return str(s.email.smtp_port()); }, "65535"},
      {"[profil]\nart = \"selbststaendig\"", [](auto& s) { return s.profil.art(); }, "geschaeftlich"},
      {"[profil]\nart = \"Privat \"", [](auto& s) { return s.profil.art(); }, "privat"},
      {"[profil]\nart = 3", [](auto& s) { return s.profil.art(); }, "geschaeftlich"},
      {"[profil]\nsteuerstatus = \"egal\"", [](auto& s) { return s.profil.steuerstatus(); }, "unbestimmt"},
      {"[profil]\nsteuerstatus_seit = \"2024-02-30\"", [](auto& s) { return s.profil.steuerstatus_seit(); }, ""},
      {"[profil]\nsteuerstatus_seit = \"2024-02-29\"", [](auto& s) { return s.profil.steuerstatus_seit(); },
       "2024-02-29"},
      {"[skonto]\nregion = \"DE-XX\"", [](auto& s) { return s.skonto.region(); }, "DE"},
      {"[skonto]\nbankvorlauf_tage = \"12\"", [&](auto& s) { return str(s.skonto.bankvorlauf_tage()); }, "10"},
      {"[ocr]\ndpi = 10", [&](auto& s) { return str(s.ocr.dpi()); }, "72"},
      {"[ocr]\ndpi = 300.0", [&](auto& s) { return str(s.ocr.dpi()); }, "300"},
      {"[llm]\nconfidence_threshold = 1.5", [&](auto& s) { return str(s.llm.confidence_threshold()); }, "1.000000"},
      {"[llm]\nnum_ctx = 1", [&](auto& s) { return str(s.llm.num_ctx()); }, "2048"},
      {"[oberflaeche]\nsprache = \"xx\"", [](auto& s) { return s.oberflaeche.sprache(); }, "de"},
      {"[oberflaeche]\nsprache = \"zh-Hans\"", [](auto& s) { return s.oberflaeche.sprache(); }, "zh-Hans"},
      {"[storage]\nscheme = \" ZELK \"", [](auto& s) { return s.storage.scheme(); }, "standard"},
      {"[storage]\ninbox_folder = \"..\"", [](auto& s) { return s.storage.inbox_folder(); }, "_eingang"},
      {"[storage]\ninbox_folder = \"/etc\"", [](auto& s) { return s.storage.inbox_folder(); }, "etc"},
      {"[storage]\ninbox_folder = \" /Post/ \"", [](auto& s) { return s.storage.inbox_folder(); }, "Post"},
      {"[storage]\ninbox_folder = \"Post/Neu/\"", [](auto& s) { return s.storage.inbox_folder(); }, "Post/Neu"},
      {"[storage]\ninbox_folder = \"Post//Neu\"", [](auto& s) { return s.storage.inbox_folder(); }, "_eingang"},
      {"[storage]\ninbox_folder = \"Post/~x/..\"", [](auto& s) { return s.storage.inbox_folder(); }, "_eingang"},
      {"[storage]\ninbox_folder = \"a/../../b\"", [](auto& s) { return s.storage.inbox_folder(); }, "_eingang"},
      {"[storage]\ninbox_folder = \"Neu\"", [](auto& s) { return s.storage.inbox_folder(); }, "Neu"},
      {"[backup]\nkeep = 0", [&](auto& s) { return str(s.backup.keep()); }, "1"},
      {"[scheduler]\nenabled = false", [](auto& s) { return std::string(s.scheduler.enabled() ? "an" : "aus"); },
       "an"},
      {"[scheduler]\nenabled = false\nvorgabe_an = true",
       [](auto& s) { return std::string(s.scheduler.enabled() ? "an" : "aus"); }, "aus"},
      {"[scheduler]\nbackup_time = \"3:0\"", [](auto& s) { return s.scheduler.backup_time(); }, "3:0"},
      {"[[mail.accounts]]\nname = \"a\"\nhost = \"h\"\nuser = \"u\"\nsmtp_verschluesselung = \"tls\"",
       [](auto& s) { return s.mail.accounts().at(0).smtp_verschluesselung(); }, "starttls"},
  };
  for (const auto& c : cases) {
    // Names the text of the current case in a failure message, since all cases share the same
    // line.
    SCOPED_TRACE(c.toml);
    write_config(c.toml + "\n");
    Settings s = load_settings(data.path());
    EXPECT_EQ(c.get(s), c.expected);
  }
}

// The same rules hold for every assignment, not only for loading.
TEST_F(ConfigTest, SettersApplyTheRules) {
  Settings s = load_settings(data.path());
  s.ocr.set_dpi(1000);
  EXPECT_EQ(s.ocr.dpi(), 600);
  // The two values are tied: setting karenz_tage to 20 lifts ausbleiben_tage to 20, and the later
  // attempt to set it to 5 is lifted to 20 again.
  s.zahlungen.set_karenz_tage(20);
  EXPECT_EQ(s.zahlungen.karenz_tage(), 20);
  EXPECT_EQ(s.zahlungen.ausbleiben_tage(), 20);
  s.zahlungen.set_ausbleiben_tage(5);
  EXPECT_EQ(s.zahlungen.ausbleiben_tage(), 20);
  s.email.set_uhrzeit("7:5");
  EXPECT_EQ(s.email.uhrzeit(), "07:05");
  s.email.set_sprache("klingonisch");
  EXPECT_EQ(s.email.sprache(), "de");
  s.profil.set_art(" PRIVAT");
  EXPECT_EQ(s.profil.art(), "privat");
  s.storage.set_inbox_folder("../../etc");
  EXPECT_EQ(s.storage.inbox_folder(), "_eingang");
  // "~" is expanded on assignment, against the fixture's HOME; an absolute path stays as it is.
  s.paths.set_inbox({"~/Belege", "/abs"});
  EXPECT_EQ(s.paths.inbox().at(0), (home.path() / "Belege").string());
  EXPECT_EQ(s.paths.inbox().at(1), "/abs");
  // The entries are given out of order. The one with "unbestimmt" is dropped and the rest sorted
  // by date, so 2023 comes first.
  s.profil.set_steuerstatus_verlauf({SteuerstatusEintrag({2025, 1, 1}, "regelbesteuerung"),
                                     SteuerstatusEintrag({2023, 1, 1}, "kleinunternehmer"),
                                     SteuerstatusEintrag({2024, 1, 1}, "unbestimmt")});
  ASSERT_EQ(s.profil.steuerstatus_verlauf().size(), 2u);
  EXPECT_EQ(s.profil.steuerstatus_verlauf()[0].ab(), (Datum{2023, 1, 1}));
  // A strict choice throws instead of falling back, and the value held before stays in place.
  EXPECT_THROW(s.paths.set_ablage_modus("irgendwo"), ConfigError);
  EXPECT_EQ(s.paths.ablage_modus(), "einsortieren");
  EXPECT_NO_THROW(s.storage.set_struktur("klassisch"));
}

TEST_F(ConfigTest, WrongTypesAndStrictChoicesFailNamingTheField) {
  struct Case {
    std::string toml;
    std::string field;
  };
  // Counterparts to the corrected values: dpi = 300.0 is taken as a whole number, 1.5 is an error.
  // List positions in the field name count from 0, so the 3 after "EUR" is currencies[1]. A syntax
  // error belongs to no field and names the file.
  const std::vector<Case> cases = {
      {"[ocr]\ndpi = \"abc\"", "ocr.dpi"},
      {"[ocr]\ndpi = 1.5", "ocr.dpi"},
      {"[ocr]\nlanguages = 5", "ocr.languages"},
      {"[zahlungen]\nmeldung_desktop = \"vielleicht\"", "zahlungen.meldung_desktop"},
      {"[validation]\nmin_date = \"gestern\"", "validation.min_date"},
      {"[validation]\ncurrencies = [\"EUR\", 3]", "validation.currencies[1]"},
      {"[paths]\nablage_modus = \"xx\"", "paths.ablage_modus"},
      {"[paths]\nnach_aufnahme = \"wegwerfen\"", "paths.nach_aufnahme"},
      {"[storage]\nstruktur = \"flach\"", "storage.struktur"},
      {"[[mail.accounts]]\nname = \"a\"\nhost = \"h\"\nuser = \"u\"\nauth = \"oauth\"", "mail.accounts[0].auth"},
      {"[[mail.accounts]]\nname = \"a\"\nuser = \"u\"", "mail.accounts[0].host"},
      {"ocr = 3", "ocr"},
      {"[ocr\ndpi = 3", "config.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    write_config(c.toml + "\n");
    try {
      load_settings(data.path());
      // ADD_FAILURE notes the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const ConfigError& e) {
      // Only the field name has to appear; the wording of the message stays free.
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
}

TEST_F(ConfigTest, TaxHistoryKeepsOnlyValidEntriesSorted) {
  // Each entry is bad in a different way: month 13, a status that is not kept, and a text instead
  // of a table. They are dropped singly and loading still succeeds.
  write_config(R"([profil]
steuerstatus_verlauf = [
  {ab = "2025-13-01", status = "kleinunternehmer"},
  {ab = "2024-01-01", status = "unbestimmt"},
  "kein Eintrag",
]
)");
  EXPECT_TRUE(load_settings(data.path()).profil.steuerstatus_verlauf().empty());
  // The dates stand in reverse order, one as text and one as a TOML date. Both forms are accepted,
  // and the result is sorted.
  write_config(R"([[profil.steuerstatus_verlauf]]
ab = "2026-01-01"
status = "regelbesteuerung"

[[profil.steuerstatus_verlauf]]
ab = 2023-07-01
status = "kleinunternehmer"
)");
  auto v = load_settings(data.path()).profil.steuerstatus_verlauf();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].ab().iso(), "2023-07-01");
  EXPECT_EQ(v[1].status(), "regelbesteuerung");
  // Even a value that is no list at all counts as an empty history, not as an error.
  write_config("[profil]\nsteuerstatus_verlauf = \"nichts\"\n");
  EXPECT_TRUE(load_settings(data.path()).profil.steuerstatus_verlauf().empty());
}

TEST_F(ConfigTest, SaveWritesSectionsInRecordOrderAndDropsUnknownKeys) {
  // "from" is accepted when reading but written as from_address. The rule has no date, which is
  // needed for the check on "since" below.
  write_config(R"(# mein Kommentar
[unbekannt]
x = 1

[ocr]
dpi = 400
zauber = true

[[mail.rules]]
name = "Post"
from = "a@b.de"
)");
  Settings s = load_settings(data.path());
  save_settings(s);
  std::string text = read_config();
  EXPECT_EQ(text.find("unbekannt"), std::string::npos);
  EXPECT_EQ(text.find("zauber"), std::string::npos);
  EXPECT_NE(text.find("dpi = 400\n"), std::string::npos);
  EXPECT_NE(text.find("from_address = \"a@b.de\""), std::string::npos);
  // TOML has no null, so an optional value that is not set is left out rather than written empty.
  EXPECT_EQ(text.find("since"), std::string::npos);
  EXPECT_EQ(text.find("erfassung_ab"), std::string::npos);
  EXPECT_EQ(text.find("data_dir"), std::string::npos);

  const std::vector<std::string> order = {
      "[oberflaeche]", "[datenschutz]", "[erfassung]", "[skonto]",  "[zahlungen]", "[profil]",
      "[connect]",     "[rechnungen]",  "[paths]",     "[ocr]",     "[llm]",       "[validation]",
      "[netz]",        "[updates]",     "[company]",   "[finanzplan]", "[email]",  "[processing]",
      "[backup]",      "[scheduler]",   "[mail]",      "[[mail.rules]]", "[storage]"};
  size_t last = 0;
  for (const auto& h : order) {
    // The line breaks on both sides make sure a whole header line is found. The first section has
    // no line break before it, so it is looked for at position 0 alone.
    auto pos = text.find("\n" + h + "\n");
    if (h == "[oberflaeche]") pos = text.rfind(h + "\n", 0);
    ASSERT_NE(pos, std::string::npos) << h;
    // Equality is allowed because the first header stands at 0, where last also begins.
    EXPECT_GE(pos, last) << h;
    last = pos;
  }
  // Plain keys before the array of tables; an empty list of tables as [].
  auto mail = text.find("[mail]\n");
  // In TOML a key after [[mail.rules]] would belong to that rule, so a plain key of [mail] written
  // later would change its meaning.
  EXPECT_LT(text.find("max_messages_per_run", mail), text.find("[[mail.rules]]"));
  EXPECT_NE(text.find("accounts = []", mail), std::string::npos);
  EXPECT_EQ(::access((data.path() / "config.toml").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat((data.path() / "config.toml").c_str(), &st), 0);
  // The file must be readable and writable for its owner alone; the mask removes the file type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, SaveAndLoadRoundTripKeepsEveryValue) {
  Settings s = load_settings(data.path());
  // Quotes, a backslash, a line break, a tab, a control character and characters of two and four
  // bytes each test the escaping. The space after \x01 ends the hex escape.
  s.email.set_greeting("Sehr geehrte \"Damen\"\\Herren,\n\tzweite Zeile \x01 ü 😀");
  s.company.set_names({"Müller & Söhne", "a\"b"});
  s.erfassung.set_erfassung_ab(Datum{2024, 3, 1});
  s.zahlungen.set_toleranz_prozent(2.5);
  // 0.1 has no exact binary form, so the comparison below holds only if enough digits are written.
  s.llm.set_confidence_threshold(0.1);
  MailAccount acc;
  acc.set_name("Büro");
  acc.set_host("imap.example");
  acc.set_user("ich@example.de");
  acc.set_folders({"INBOX", "Rechnungen"});
  s.mail.set_accounts({acc});
  MailRule rule;
  rule.set_name("r");
  rule.set_since(Datum{2025, 1, 31});
  s.mail.set_rules({rule});
  AbsenderProfil p;
  p.set_kennung("haupt");
  s.rechnungen.set_profile({p, p});
  s.profil.set_steuerstatus_verlauf({SteuerstatusEintrag({2023, 1, 1}, "kleinunternehmer")});
  save_settings(s);
  Settings t = load_settings(data.path());
  EXPECT_EQ(t.email, s.email);
  EXPECT_EQ(t.company, s.company);
  EXPECT_EQ(t.erfassung, s.erfassung);
  EXPECT_EQ(t.zahlungen, s.zahlungen);
  EXPECT_EQ(t.llm, s.llm);
  EXPECT_EQ(t.mail, s.mail);
  EXPECT_EQ(t.rechnungen, s.rechnungen);
  EXPECT_EQ(t.profil, s.profil);
  EXPECT_EQ(t.validation, s.validation);
  EXPECT_EQ(t.paths, s.paths);
  // Invalid UTF-8 in a value still gives a readable file.
  s.company.set_vat_id(std::string("DE\xff\xfe"));
  save_settings(s);
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(load_settings(data.path()).company.vat_id(), "DE\xEF\xBF\xBD\xEF\xBF\xBD");
}

// An override from the environment is used while it is set, but never
// written into the file by a later save.
TEST_F(ConfigTest, EnvironmentOverridesAreNotPersisted) {
  write_config("[llm]\nmodel = \"mein-modell\"\n\n[netz]\nerlaubte_namen = [\"nas\"]\n");
  env.set("FENDREL_LLM_MODEL", "env-modell");
  env.set("FENDREL_LLM_BASE_URL", "http://10.0.0.5:11434");
  env.set("FENDREL_NETZ_ERLAUBTE_NAMEN", " a , ,b ");
  Settings s = load_settings(data.path());
  EXPECT_EQ(s.llm.model(), "env-modell");
  EXPECT_EQ(s.llm.base_url(), "http://10.0.0.5:11434");
  // The list is split at commas, each part is trimmed and empty parts are dropped, so " a , ,b "
  // gives two names.
  EXPECT_EQ(s.netz.erlaubte_namen(), (std::vector<std::string>{"a", "b"}));
  // Changes a field that is not overridden, so the save has a reason of its own. The overridden
  // fields must then show what the file said, or the default for base_url, which the file did not
  // contain.
  s.ocr.set_dpi(200);
  save_settings(s);
  std::string text = read_config();
  EXPECT_NE(text.find("model = \"mein-modell\""), std::string::npos);
  EXPECT_NE(text.find("base_url = \"http://127.0.0.1:11434\""), std::string::npos);
  EXPECT_NE(text.find("erlaubte_namen = [\"nas\"]"), std::string::npos);
  EXPECT_EQ(text.find("env-modell"), std::string::npos);
  EXPECT_NE(text.find("dpi = 200"), std::string::npos);

  // A value changed on purpose after loading is saved.
  Settings u = load_settings(data.path());
  // The field still holds the override at this point. Since the new value differs from it, the
  // save has to treat it as a real change.
  u.llm.set_model("neu-gewaehlt");
  save_settings(u);
  // While the variable is set it would hide the saved value at the next load.
  env.unset("FENDREL_LLM_MODEL");
  EXPECT_EQ(load_settings(data.path()).llm.model(), "neu-gewaehlt");
}

// Eight threads append five names each. The 40 names survive only if update_settings keeps
// reading, changing and writing together as one step; otherwise two threads could start from the
// same list and one change would be lost.
TEST_F(ConfigTest, ConcurrentUpdatesKeepEveryChange) {
  save_settings(load_settings(data.path()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        update_settings(data.path(), [&](Settings& s) {
          auto names = s.company.names();
          names.push_back(std::to_string(t) + "-" + std::to_string(i));
          s.company.set_names(names);
        });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_settings(data.path()).company.names().size(), 40u);
}

TEST_F(ConfigTest, ListenersAreToldAfterSaveAndFailuresIgnored) {
  // The listeners hold a reference to this local vector, so they must not outlive the test;
  // TearDown removes them.
  std::vector<std::string> calls;
  nach_dem_speichern([&](const Settings&) {
    calls.push_back("eins");
    // The failing listener is registered first on purpose: neither the save nor the second
    // listener may suffer from it.
    throw std::runtime_error("kaputt");
  });
  nach_dem_speichern([&](const Settings& s) {
    // The file is complete when listeners run.
    calls.push_back(std::to_string(load_settings(s.data_dir).ocr.dpi()));
  });
  Settings s = load_settings(data.path());
  s.ocr.set_dpi(150);
  EXPECT_EQ(save_settings(s), data.path() / "config.toml");
  EXPECT_EQ(calls, (std::vector<std::string>{"eins", "150"}));
  // update_settings saves as well and so has to tell the listeners, who then read 151.
  update_settings(data.path(), [](Settings& x) { x.ocr.set_dpi(151); });
  EXPECT_EQ(calls.back(), "151");
}

// Loading itself rewrites the file here, without a save. The old tables and the key kontenrahmen
// go, while comments, order and even the unknown table stay as written, unlike after
// save_settings.
TEST_F(ConfigTest, LegacyTablesAreRemovedLineByLine) {
  const std::string before = R"(# Kopf
[datev]
berater = 1
[datev.extra]
y = 2
[skonto]
kontenrahmen = "SKR03"
bezug = "rechnung"
[fremd] # bleibt
z = 3
)";
  // [datev] goes together with its subtable, up to the next header that does not belong to it. In
  // [skonto] only the one old key is removed.
  write_config(before);
  Settings s = load_settings(data.path());
  EXPECT_EQ(s.skonto.bezug(), "rechnung");
  EXPECT_EQ(read_config(), "# Kopf\n[skonto]\nbezug = \"rechnung\"\n[fremd] # bleibt\nz = 3\n");

  // A value spread over several lines would be cut: the file stays as it is.
  const std::string multi = "[skonto]\nkontenrahmen = [\n  \"a\",\n  \"b\",\n]\nbezug = \"eingang\"\n";
  write_config(multi);
  load_settings(data.path());
  EXPECT_EQ(read_config(), multi);
}

TEST_F(ConfigTest, DerivedPathsAndEnsureDirs) {
  // The folder does not exist yet: the paths are only computed from data_dir, and ensure_dirs
  // creates them later.
  Settings s = load_settings(data.path() / "neu");
  EXPECT_EQ(s.db_path(), data.path() / "neu" / "database" / "fendrel.sqlite");
  EXPECT_EQ(s.backups_dir(), data.path() / "neu" / "backups");
  s.ensure_dirs();
  for (const auto& p : {s.data_dir, s.db_path().parent_path(), s.store_dir(), s.reports_dir(), s.emails_dir(),
                        s.logs_dir(), s.backups_dir()})
    EXPECT_TRUE(fs::is_directory(p)) << p;
  s.ensure_dirs();  // existing folders are fine
  // A target folder of its own replaces the one under the data folder, with "~" expanded.
  s.backup.set_target_dir("~/Sicherung");
  EXPECT_EQ(s.backups_dir(), home.path() / "Sicherung");
}

TEST_F(ConfigTest, SectionProperties) {
  Settings s;
  // Only names in braces count as blocks, so "{x-y}" and "{}" are passed over.
  s.storage.set_scheme("{jahr}/{lieferant}_{datum} {x-y} {}");
  EXPECT_EQ(s.storage.blocks(), (std::vector<std::string>{"jahr", "lieferant", "datum"}));
  s.ocr.set_languages("deu++eng+");
  EXPECT_EQ(s.ocr.language_list(), (std::vector<std::string>{"deu", "eng"}));
  // An embedding model cannot chat, so naming one falls back to the main model. The name is
  // trimmed before it is judged.
  s.llm.set_chat_model(" nomic-embed-text ");
  EXPECT_EQ(s.llm.effective_chat_model(), "qwen3:4b");
  s.llm.set_chat_model(" llama3 ");
  EXPECT_EQ(s.llm.effective_chat_model(), "llama3");
  // The model is recognised by its name even with a publisher before the slash.
  EXPECT_TRUE(ist_einbettungsmodell("BAAI/bge-m3"));
  EXPECT_TRUE(ist_einbettungsmodell("multilingual-e5"));
  EXPECT_FALSE(ist_einbettungsmodell("qwen3:4b"));
  EXPECT_EQ(recommend_model(2.0), (std::pair<std::string, std::string>{"qwen3:4b", "2,5 GB"}));
  EXPECT_EQ(supported_extensions().size(), 16u);
  EXPECT_EQ(s.email.smtp_secret_name(), "smtp:");
  s.email.set_smtp_host("mailhost");
  EXPECT_EQ(s.email.smtp_secret_name(), "smtp:mailhost");
  MailAccount a;
  a.set_name("Connect");
  a.set_auth("google");
  a.set_smtp_user(" ich@x.de ");
  // With google sign-in the key is built from the method and the account name, not from the host
  // as for SMTP above.
  EXPECT_EQ(a.secret_name(), "oauth:google:Connect");
  EXPECT_EQ(a.adresse_wirksam(), "ich@x.de");
}

// An explicit folder comes before the variable, and the variable before the default below HOME.
// The last line checks this while the variable is still set.
TEST_F(ConfigTest, ResolveDataDir) {
  EXPECT_EQ(resolve_data_dir(), home.path() / "fendrel-daten");
  env.set("FENDREL_DATA_DIR", "~/anders");
  EXPECT_EQ(resolve_data_dir(), home.path() / "anders");
  EXPECT_EQ(resolve_data_dir(std::string("/explizit")), fs::path("/explizit"));
}

TEST_F(ConfigTest, JsonFormRoundTripsThroughTheSameRules) {
  Settings s = load_settings(data.path());
  s.erfassung.set_erfassung_ab(Datum{2024, 5, 1});
  MailRule rule;
  rule.set_name("r");
  s.mail.set_rules({rule});
  auto j = to_json(s);
  EXPECT_EQ(j.begin().key(), "oberflaeche");
  EXPECT_EQ(j["erfassung"]["erfassung_ab"], "2024-05-01");
  // JSON can express a missing date as null, whereas the TOML form leaves the key out.
  EXPECT_TRUE(j["mail"]["rules"][0]["since"].is_null());
  Settings t = settings_from_json(j, data.path());
  // Comparing the TOML texts covers every saved field at once.
  EXPECT_EQ(to_toml(t), to_toml(s));
  // JSON input passes the same rules as the file: 5000 is brought down to 600, while an unknown
  // ablage_modus throws.
  j["ocr"]["dpi"] = 5000;
  EXPECT_EQ(settings_from_json(j, data.path()).ocr.dpi(), 600);
  j["paths"]["ablage_modus"] = "xx";
  EXPECT_THROW(settings_from_json(j, data.path()), ConfigError);
}

// The settings are kept between reads while nothing changed; every kind of
// change must still be seen at the next read.
TEST_F(ConfigTest, KeptSettingsFollowEveryChangeOfTheFileAndTheEnvironment) {
  // Sets the access and modification times of the file to a fixed old value. The change time
  // cannot be set this way; the system moves it to the present.
  auto alt_datieren = [&] {
    struct timespec zeiten[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (data.path() / "config.toml").c_str(), zeiten, 0), 0);
  };
  write_config("[llm]\nmodel = \"aaaa\"\n");
  alt_datieren();
  EXPECT_EQ(load_settings(data.path()).llm.model(), "aaaa");
  // The second read, with nothing changed, must give the same answer as the first.
  EXPECT_EQ(load_settings(data.path()).llm.model(), "aaaa");

  {  // rewritten in place, same size, the old time set back: the change time tells
    // Writes into the existing file instead of replacing it, and "bbbb" is as long as "aaaa". Size
    // and modification time therefore look unchanged after the next call.
    std::ofstream out(data.path() / "config.toml", std::ios::binary | std::ios::trunc);
    out << "[llm]\nmodel = \"bbbb\"\n";
  }
  alt_datieren();
  EXPECT_EQ(load_settings(data.path()).llm.model(), "bbbb");

  // The file stays untouched here, so the kept settings must also depend on the variables, both
  // when one is set and when it is removed.
  env.set("FENDREL_LLM_MODEL", "cccc");
  EXPECT_EQ(load_settings(data.path()).llm.model(), "cccc");
  env.unset("FENDREL_LLM_MODEL");
  EXPECT_EQ(load_settings(data.path()).llm.model(), "bbbb");

  write_config("[llm]\nmodel = \"dddd\"\n");
  EXPECT_EQ(load_settings(data.path()).llm.model(), "dddd");
  fs::remove(data.path() / "config.toml");
  // Once the file is gone the default must come back, not the settings last read.
  EXPECT_EQ(load_settings(data.path()).llm.model(), "qwen3:4b");
}
