// Discovery frames, the find list, and a live worker that talks only to the
// test's own sockets on 127.0.0.1 (never multicast or broadcast).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fendrel/federation/verbund.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "support/freier_port.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel {
namespace {

using namespace std::chrono_literals;
namespace r = verbund_rundruf;

// gilt says whether deute accepts the frame at all, bereit whether the find has a usable address.
// They are separate because a bad port leaves a valid find that is merely not ready.
TEST(Rundruf, FramesAreReadByTheirRules) {
  struct Fall {
    const char* name;
    std::string daten;
    bool gilt;
    bool bereit;
  };
  const std::string gut = R"({"fendrel":1,"kennung":"abcdefghijkl","name":"Desktop","version":"1.0","port":8443,"bereit":true})";
  std::string gross = R"({"fendrel":1,"kennung":"abcdefghijkl","name":")";
  // The text so far is 46 bytes and the closing quote and brace take 2, so 976 x characters bring
  // it to exactly 1024. The next row adds one space, which JSON allows, so only the length can
  // make it fail.
  gross += std::string(1024 - gross.size() - 2, 'x') + "\"}";
  ASSERT_EQ(gross.size(), 1024u);
  const std::vector<Fall> faelle = {
      {"gut", gut, true, true},
      {"1024 Bytes", gross, true, false},
      {"1025 Bytes", gross + " ", false, false},
      {"Protokoll 2", R"({"fendrel":2,"kennung":"abcdefghijkl"})", false, false},
      {"Kennung zu kurz", R"({"fendrel":1,"kennung":"abc"})", false, false},
      {"Liste", R"([1,2])", false, false},
      {"kein JSON", "{", false, false},
      {"Port 0", R"({"fendrel":1,"kennung":"abcdefghijkl","port":0,"bereit":true})", true, false},
      {"Port als Text", R"({"fendrel":1,"kennung":"abcdefghijkl","port":"8443","bereit":true})", true, false},
      {"Port als Wahrheitswert", R"({"fendrel":1,"kennung":"abcdefghijkl","port":true,"bereit":true})", true, false},
      {"ungültiges UTF-8", "{\"fendrel\":1,\"kennung\":\"abcd\xff\"}", false, false},
  };
  for (const auto& f : faelle) {
    auto fund = r::deute(f.daten, "10.0.0.7");
    EXPECT_EQ(fund.has_value(), f.gilt) << f.name;
    if (fund) {
      EXPECT_EQ(fund->bereit, f.bereit) << f.name;
      EXPECT_EQ(fund->ziel().empty(), !f.bereit) << f.name;
    }
  }
  // An empty name falls back to "fendrel", and an IPv6 sender is put in square brackets so that
  // its colons are not taken for the port separator.
  auto f = r::deute(R"({"fendrel":1,"kennung":"abcdefghijkl","name":"","port":8443,"bereit":true})", "fe80::1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "fendrel");
  EXPECT_EQ(f->ziel(), "https://[fe80::1]:8443");
}

TEST(Rundruf, FindsExpireAfterNinetySecondsAndSortByName) {
  r::Fundliste liste;
  const auto t = std::chrono::steady_clock::now();
  auto a = *r::deute(R"({"fendrel":1,"kennung":"aaaaaaaa","name":"zimmer"})", "10.0.0.2", t);
  // The third argument is the time of the sighting, so a find can be aged without waiting. 91
  // seconds is one past the limit, which keeps this entry out of alle(t).
  auto b = *r::deute(R"({"fendrel":1,"kennung":"bbbbbbbb","name":"Büro"})", "10.0.0.3", t - 91s);
  liste.merke(a);
  liste.merke(b);
  auto alle = liste.alle(t);
  ASSERT_EQ(alle.size(), 1u);
  EXPECT_EQ(alle[0].kennung, "aaaaaaaa");
  // The same kennung with a sighting 30 seconds old brings the device back into the list, and Büro
  // now sorts ahead of zimmer.
  b.gesehen = t - 30s;
  liste.merke(b);
  alle = liste.alle(t);
  ASSERT_EQ(alle.size(), 2u);
  EXPECT_EQ(alle[0].name, "Büro");
}

TEST(Rundruf, TargetsFromTheEnvironment) {
  // Five entries give two results: one has no colon, one no host, one a port that is not a number.
  // A bad entry is dropped alone and does not end the reading.
  auto z = r::ziele_lesen("127.0.0.1:9000, ohneport, :9001, host:abc, 10.0.0.2:9002");
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z[0].host, "127.0.0.1");
  EXPECT_EQ(z[0].port, 9000);
  EXPECT_EQ(z[1].port, 9002);
}

// A UDP socket of the test on 127.0.0.1.
struct Lauscher {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  Lauscher() {
    // sin_port stays 0, so the kernel picks a free port; getsockname then writes the chosen one
    // back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // Without this limit a frame that does not come would block recv for good; with it empfange
    // returns nullopt after three seconds.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Lauscher() { ::close(fd); }
  std::optional<std::string> empfange() {
    char buf[2048];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  void sende(int ziel, const std::string& daten) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ziel));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, daten.data(), daten.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

TEST(Rundruf, ALiveWorkerAnnouncesFindsAndAnswersQuestionsOnlyToItsTargets) {
  test::TempDir d;
  Lauscher lauscher;
  // The worker's port has to be known beforehand, since the test sends its own frames there.
  const int port = test::freier_port();
  // The entry "kaputt" has no port and must not stop the valid target before it from being used.
  test::Umgebungsvariable ziele("FENDREL_RUNDRUF_ZIELE", "127.0.0.1:" + std::to_string(lauscher.port) + ",kaputt");
  test::Umgebungsvariable p("FENDREL_RUNDRUF_PORT", std::to_string(port));
  test::Umgebungsvariable aus("FENDREL_RUNDRUF_AUS", nullptr);
  ASSERT_TRUE(r::starte(d.path()));
  EXPECT_FALSE(r::allein_im_netz());
  auto erste = lauscher.empfange();
  ASSERT_TRUE(erste);
  const auto eigen = util::loads(*erste);
  EXPECT_EQ(eigen["kennung"], verbund::selbst(d.path()).kennung);
  EXPECT_FALSE(eigen.contains("frage"));

  // Its own frame coming back is no find; another device's is.
  lauscher.sende(port, *erste);
  lauscher.sende(port, R"({"fendrel":1,"kennung":"fremdgeraet","name":"Laptop","frage":true})");
  auto antwort = lauscher.empfange();
  ASSERT_TRUE(antwort) << "a question is answered at once";
  EXPECT_FALSE(util::loads(*antwort).contains("frage"));
  // A second question within two seconds gets no answer.
  lauscher.sende(port, R"({"fendrel":1,"kennung":"fremdgeraet","name":"Laptop","frage":true})");
  // 800 ms keeps the wait for silence well inside the two seconds in which a repeated question
  // goes unanswered.
  timeval kurz{0, 800000};
  ::setsockopt(lauscher.fd, SOL_SOCKET, SO_RCVTIMEO, &kurz, sizeof kurz);
  EXPECT_FALSE(lauscher.empfange());
  // The worker takes in frames on its own schedule, so the test polls for up to 50 times 20 ms,
  // one second, before it judges the list.
  for (int i = 0; i < 50 && r::funde().empty(); ++i) std::this_thread::sleep_for(20ms);
  auto funde = r::funde();
  ASSERT_EQ(funde.size(), 1u);
  EXPECT_EQ(funde[0].kennung, "fremdgeraet");
  EXPECT_EQ(funde[0].adresse, "127.0.0.1");
  ASSERT_TRUE(r::fund("fremdgeraet"));

  // Asking sends a question frame at the next pass.
  r::suchen();
  // The longer limit returns because the question goes out only at the worker's next pass.
  timeval lang{3, 0};
  ::setsockopt(lauscher.fd, SOL_SOCKET, SO_RCVTIMEO, &lang, sizeof lang);
  auto frage = lauscher.empfange();
  ASSERT_TRUE(frage);
  EXPECT_EQ(util::loads(*frage)["frage"], true);
  r::stoppe();
  EXPECT_FALSE(r::laeuft());
  EXPECT_FALSE(r::allein_im_netz());
}

TEST(Rundruf, SwitchedOffOrPortTakenItStaysSilent) {
  test::TempDir d;
  {
    test::Umgebungsvariable aus("FENDREL_RUNDRUF_AUS", "1");
    EXPECT_FALSE(r::starte(d.path()));
  }
  Lauscher belegt;  // a port already bound without address reuse
  test::Umgebungsvariable aus("FENDREL_RUNDRUF_AUS", nullptr);
  test::Umgebungsvariable ziele("FENDREL_RUNDRUF_ZIELE", "127.0.0.1:1");
  // The worker is given the port that belegt holds, so it cannot bind it and starte has to report
  // false.
  test::Umgebungsvariable p("FENDREL_RUNDRUF_PORT", std::to_string(belegt.port));
  EXPECT_FALSE(r::starte(d.path()));
  EXPECT_FALSE(r::laeuft());
}

}  // namespace
}  // namespace fendrel
