/*
 * Runs real child processes through ausfuehren, which waits for the end and returns code and
 * output, and through starten, which hands back a running Prozess. Both report death by a signal
 * as a negative code, and both enforce a time limit by killing the child and throwing
 * Zeitueberschreitung. The children are ordinary Unix tools such as sh and sleep, which have to be
 * installed.
 */
#include "fendrel/core/prozess.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tempdir.hpp"

using namespace fendrel::prozess;
using namespace std::chrono_literals;

TEST(Ausfuehren, ArgumentsArriveLiterallyWithoutAShell) {
  const std::string boese = "a b \"c\" 'd' $HOME `id` ; echo x | cat > /tmp/nie";
  // printf repeats its format for each remaining argument, so each one comes back on its own line;
  // a shell in between would have expanded the dollar sign and the backquotes.
  auto e = ausfuehren({"printf", "%s\\n", "mit leer", boese, "*"}, {5000ms});
  EXPECT_EQ(e.returncode, 0);
  EXPECT_EQ(e.stdout_text, "mit leer\n" + boese + "\n*\n");
  EXPECT_EQ(e.stderr_text, "");
}

TEST(Ausfuehren, ReturnCodesStderrAndLargeOutput) {
  auto e = ausfuehren({"sh", "-c", "echo fehler >&2; exit 3"});
  EXPECT_EQ(e.returncode, 3);
  EXPECT_EQ(e.stderr_text, "fehler\n");
  // more than a pipe holds on both streams at once: read while the child runs
  auto gross =
      ausfuehren({"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}, {20000ms});
  EXPECT_EQ(gross.stdout_text.size(), 300000u);
  EXPECT_EQ(gross.stderr_text.size(), 200000u);
  auto signal = ausfuehren({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(signal.returncode, -15);
}

TEST(Ausfuehren, TimeLimitKillsTheChild) {
  try {
    // exec lets sleep take over the shell's process, so killing that one child also closes the
    // pipe. Output written before the limit travels in the exception.
    ausfuehren({"sh", "-c", "echo begonnen; exec sleep 30"}, {300ms});
    FAIL() << "no time limit";
  } catch (const Zeitueberschreitung& z) {
    EXPECT_EQ(z.stdout_text, "begonnen\n");
    EXPECT_EQ(z.limit, 300ms);
  }
  // also when the output is not captured
  Optionen ohne{300ms, Ausgabe::verwerfen, Ausgabe::verwerfen, std::nullopt};
  EXPECT_THROW(ausfuehren({"sleep", "30"}, ohne), Zeitueberschreitung);
}

// Without captured output the limit is kept by waiting for the child itself:
// its end comes through at once with its code, a child past the limit is
// killed about when the limit passes.
TEST(Ausfuehren, AnUncapturedChildIsWaitedForUpToItsLimit) {
  Optionen ohne{20000ms, Ausgabe::verwerfen, Ausgabe::verwerfen, std::nullopt};
  auto beginn = std::chrono::steady_clock::now();
  EXPECT_EQ(ausfuehren({"sh", "-c", "sleep 0.05; exit 7"}, ohne).returncode, 7);
  EXPECT_EQ(ausfuehren({"sh", "-c", "kill -TERM $$"}, ohne).returncode, -15);
  // Far below the 20 s limit, so the limit was not simply waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - beginn, 5s);
  ohne.zeitlimit = 200ms;
  beginn = std::chrono::steady_clock::now();
  EXPECT_THROW(ausfuehren({"sleep", "30"}, ohne), Zeitueberschreitung);
  auto dauer = std::chrono::steady_clock::now() - beginn;
  EXPECT_GE(dauer, 200ms);
  EXPECT_LT(dauer, 10s);
}

TEST(Ausfuehren, MissingProgramAndWorkingFolder) {
  try {
    ausfuehren({"fendrel-gibt-es-nicht"});
    FAIL();
  } catch (const StartFehler& f) {
    EXPECT_EQ(f.fehlernummer(), ENOENT);
  }
  EXPECT_THROW(ausfuehren({}), ProzessFehler);
  fendrel::test::TempDir dir;
  Optionen o;
  o.arbeitsordner = dir.path();
  auto e = ausfuehren({"pwd"}, o);
  // The newline that pwd adds is cut off, and canonical resolves links in the temporary path.
  EXPECT_EQ(std::filesystem::path(e.stdout_text.substr(0, e.stdout_text.size() - 1)),
            std::filesystem::canonical(dir.path()));
}

TEST(Starten, RunsInTheBackground) {
  Prozess p = starten({"sleep", "30"});
  EXPECT_GT(p.pid(), 0);
  EXPECT_EQ(p.stdout_fd(), -1);
  EXPECT_FALSE(p.abfragen().has_value());
  EXPECT_THROW(p.warten(50ms), Zeitueberschreitung);  // killed when the limit passes
  Prozess q = starten({"sh", "-c", "exit 4"});
  EXPECT_EQ(q.warten(), 4);
  Prozess r = starten({"sleep", "30"});
  r.beenden();
  // warten still fetches the code after beenden: minus 15, for SIGTERM.
  EXPECT_EQ(r.warten(), -15);
}

TEST(OhneFenster, CreationFlags) {
  struct Fall {
    std::optional<unsigned> ein;
    Plattform plattform;
    std::optional<unsigned> aus;
  };
  // On Windows 0x08000000 is combined by OR, so 0x200 becomes 0x08000200, and a missing value
  // counts as 0. The values 0x10 and 0x8 stay as they are. On other platforms nothing changes, and
  // a missing value stays missing.
  const Fall faelle[] = {
      {0x10, Plattform::windows, 0x10},
      {0x8, Plattform::windows, 0x8},
      {0, Plattform::windows, 0x08000000},
      {std::nullopt, Plattform::windows, 0x08000000},
      {0x200, Plattform::windows, 0x08000200},
      {0x200, Plattform::andere, 0x200},
      {std::nullopt, Plattform::andere, std::nullopt},
  };
  for (const auto& f : faelle) EXPECT_EQ(ohne_fenster({f.ein}, f.plattform).creationflags, f.aus);
}
