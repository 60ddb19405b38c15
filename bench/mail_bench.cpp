// The mail intake against a real Dovecot on loopback: 2,000 messages, of
// which 500 carry a PDF, taken in by one sync into a fresh database.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "fendrel/core/secrets.hpp"
#include "fendrel/mail/abruf.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/mailnachricht.hpp"
#include "support/mailserver.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace {

using namespace fendrel;

// Fills one mail server with 2,000 messages, then times syncs of that whole mailbox. The server
// and its messages are made once, but each iteration gets its own temporary folder, settings and
// migrated database, so the second sync finds nothing stored by the first. That preparation runs
// while the clock is paused.
void BM_MailSync2000(benchmark::State& state) {
  if (!test::TestDovecot::da()) {
    state.SkipWithError("dovecot is not installed");
    return;
  }
  test::TestDovecot server;
  for (int i = 0; i < 2000; ++i) {
    std::vector<test::TestAnhang> anhaenge;
    // Hits 0, 4, 8 and so on up to 1996, which makes 500 messages with an attachment.
    if (i % 4 == 0)
      anhaenge.push_back({"Rechnung-" + std::to_string(i) + ".pdf", "application/pdf",
                          test::test_pdf("Rechnung " + std::to_string(i)), ""});
    server.ablegen(test::test_mail("Nachricht " + std::to_string(i), "lieferant@example.org", anhaenge,
                                   "m" + std::to_string(i) + "@example.org"));
  }
  test::Umgebungsvariable zert("SSL_CERT_FILE", server.zertifikat().string());
  // The key ends in the account name set below; the two must agree for the sync to find the
  // password.
  test::Umgebungsvariable pw(secrets::env_var_name("imap:Bench").c_str(), server.passwort());
  int neu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir;
    auto settings = config::load_settings(dir.path());
    settings.data_dir = dir.path();
    settings.ensure_dirs();
    auto mail = settings.mail;
    config::MailAccount a;
    a.set_name("Bench");
    a.set_host("127.0.0.1");
    a.set_port(server.port());
    a.set_user(server.user());
    mail.set_accounts({a});
    mail.set_enabled(true);
    // Equal to the number of messages stored, so the limit does not cut the single sync short.
    mail.set_max_messages_per_run(2000);
    settings.mail = mail;
    auto conn = db::connect(settings.db_path());
    migrationsdienste::migrate(conn);
    state.ResumeTiming();
    auto s = mail::sync(conn, settings);
    neu = s.documents_new;
    if (!s.errors.empty()) state.SkipWithError(s.errors.front().c_str());
  }
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  state.counters["documents_new"] = neu;
  // Linux gives ru_maxrss in KiB, and it is the peak of the process so far, message building
  // included.
  state.counters["peak_MB"] = static_cast<double>(r.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_MailSync2000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
