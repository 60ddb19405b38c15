// Loading and saving config.toml with a realistic amount of content.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "fendrel/core/config.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel::config;

// Starts from the settings loaded for `dir`, because save_settings takes no folder of its own.
// Nothing is written here; the caller decides whether to save.
Settings filled(const std::filesystem::path& dir) {
  Settings s = load_settings(dir);
  std::vector<MailAccount> accounts;
  for (int i = 0; i < 5; ++i) {
    MailAccount a;
    a.set_name("Konto " + std::to_string(i));
    a.set_host("imap" + std::to_string(i) + ".example.de");
    a.set_user("nutzer" + std::to_string(i) + "@example.de");
    a.set_folders({"INBOX", "Rechnungen", "Belege"});
    accounts.push_back(a);
  }
  // The lists are built locally and handed over whole, five accounts with three folders each here.
  s.mail.set_accounts(accounts);
  std::vector<MailRule> rules(10);
  for (size_t i = 0; i < rules.size(); ++i) rules[i].set_subject_contains("Rechnung " + std::to_string(i));
  s.mail.set_rules(rules);
  std::vector<AbsenderProfil> profile(3);
  // The quotation marks inside the name need escaping in a basic TOML string, and the umlauts are
  // multi-byte in UTF-8.
  for (auto& p : profile) p.set_name("Müller & Söhne \"Handwerk\"");
  s.rechnungen.set_profile(profile);
  s.company.set_names({"Müller", "Müller & Söhne", "M. Müller"});
  return s;
}

void BM_LoadSettings(benchmark::State& state) {
  ::unsetenv("FENDREL_LLM_MODEL");
  fendrel::test::TempDir dir;
  // Saved once before the loop, so only loading is timed.
  save_settings(filled(dir.path()));
  for (auto _ : state) benchmark::DoNotOptimize(load_settings(dir.path()));
}
BENCHMARK(BM_LoadSettings);

void BM_SaveSettings(benchmark::State& state) {
  fendrel::test::TempDir dir;
  Settings s = filled(dir.path());
  // Each pass saves the same unchanged settings to the same folder.
  for (auto _ : state) benchmark::DoNotOptimize(save_settings(s));
}
BENCHMARK(BM_SaveSettings);

void BM_ToToml(benchmark::State& state) {
  // The folder is needed only by filled(); the loop works on the settings in memory.
  fendrel::test::TempDir dir;
  Settings s = filled(dir.path());
  for (auto _ : state) benchmark::DoNotOptimize(to_toml(s));
}
BENCHMARK(BM_ToToml);

}  // namespace
