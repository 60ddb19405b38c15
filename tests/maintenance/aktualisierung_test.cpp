/*
 * Tests the way of an update feed from the server to the hint shown to the user: fetching,
 * checking the signature, caching, comparing versions and deciding whether a download is allowed.
 * Schluessel signs a feed, FeedServer delivers it, and FeedPruefung joins the two through the
 * settings. The cache lies in the test's own folder and carries results from one call to the next,
 * so the order of calls within a test matters. Time is passed in as a number, which lets the tests
 * cross hours and days without waiting.
 */
#include "fendrel/maintenance/aktualisierung.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fendrel/maintenance/aktualisieren.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/tempdir.hpp"

namespace fendrel::aktualisierung {
namespace {

using util::Json;

// An Ed25519 key made for the test: signs feeds, gives its public half in base64.
class Schluessel {
 public:
  // Each object makes its own key pair, so no private key has to be stored with the tests. The
  // context is needed only for the generation; key_ stays until the destructor frees it.
  Schluessel() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Schluessel() { EVP_PKEY_free(key_); }
  // n goes in as the size of the buffer and comes back as the length written. The settings expect
  // these raw 32 bytes in base64, not a PEM text.
  std::string oeffentlich() const {
    unsigned char roh[32];
    size_t n = sizeof roh;
    EVP_PKEY_get_raw_public_key(key_, roh, &n);
    return util::base64(std::string_view(reinterpret_cast<char*>(roh), n));
  }
  // Signs the canonical form and not the text that is sent, so a feed can be laid out anew without
  // losing its signature. The caller passes the feed while it has no signatur field yet.
  std::string signiere(const Json& feed) const {
    std::string daten = kanonisch(feed);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named here and the data is signed in a single
    // call without update steps.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(daten.data()), daten.size());
    EVP_MD_CTX_free(md);
    return util::base64(std::string_view(reinterpret_cast<char*>(sig), n));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Serves whatever text the test puts in `feed` and counts the requests.
class FeedServer {
 public:
  // The handler runs on the server's thread while the test changes the feed, so feed_ and agent_
  // are touched only under m_. The counter is atomic and needs no lock.
  FeedServer() {
    server_.Get("/feed/aktuell.json", [this](const httplib::Request& req, httplib::Response& res) {
      ++abrufe;
      std::lock_guard lock(m_);
      agent_ = req.get_header_value("User-Agent");
      // An empty text plays the part of a server that is out of order.
      if (feed_.empty()) {
        res.status = 503;
        return;
      }
      res.set_content(feed_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    faden_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread must have ended before the members go: the handler uses m_ and feed_, which are
  // destroyed before faden_.
  ~FeedServer() {
    server_.stop();
    faden_.join();
  }
  void setze(std::string text) {
    std::lock_guard lock(m_);
    feed_ = std::move(text);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed/aktuell.json"; }
  // Returns a copy made under the lock, as the next request may replace agent_.
  std::string agent() {
    std::lock_guard lock(m_);
    return agent_;
  }
  std::atomic<int> abrufe{0};

 private:
  httplib::Server server_;
  std::thread faden_;
  int port_ = 0;
  std::mutex m_;
  std::string feed_, agent_;
};

Json feed(const std::string& version, const std::string& notizen = "Neu") {
  return Json{{"version", version},
              {"veroeffentlicht", "2026-12-01"},
              {"notizen", notizen},
              {"url_mac", "https://updates.example/fendrel-" + version + ".dmg"},
              {"sha256_mac", std::string(64, 'a')},
              {"url_win", "https://updates.example/fendrel-" + version + ".exe"}};
}

TEST(Aktualisierung, VersionNumbersDecideNotDates) {
  struct Fall {
    const char* feed;
    const char* laufend;
    bool neuer;
  };
  // Parts are compared as numbers, so 0.1.10 is above 0.1.9 although it sorts lower as text. With
  // an equal start the longer number wins: 0.2.0 is newer than 0.2. A suffix such as b or rc1
  // makes a version neither newer nor older, and blanks around it do not count.
  const Fall faelle[] = {
      {"0.1.10", "0.1.9", true}, {"0.2.0", "0.2", true},  {"0.1.6b", "0.1.6", false},
      {"0.1.6", "0.1.6b", false}, {"1.0rc1", "1.0", false}, {" 2.0 ", "1.9.9", true},
      {"0.1.9", "0.1.10", false},
  };
  for (const auto& f : faelle) {
    Version v;
    v.version = f.feed;
    EXPECT_EQ(v.ist_neuer_als(f.laufend), f.neuer) << f.feed << " vs " << f.laufend;
  }
}

TEST(Aktualisierung, CanonicalFormIgnoresLayout) {
  // The two texts differ in key order, spaces and line breaks only. The canonical form sorts the
  // keys at both levels, keeps the order of the array, drops the spaces and leaves the umlaut
  // unescaped.
  Json a = Json::parse(R"({"b": 1, "a": {"y": "ä\n", "x": [1, 2]}})");
  Json b = Json::parse("{\n  \"a\": {\"x\": [1,2], \"y\": \"ä\\n\"},\n  \"b\": 1\n}");
  EXPECT_EQ(kanonisch(a), kanonisch(b));
  EXPECT_EQ(kanonisch(a), "{\"a\":{\"x\":[1,2],\"y\":\"ä\\n\"},\"b\":1}");
}

class FeedPruefung : public ::testing::Test {
 protected:
  // The feed address is known only once the server has its port, and the key is new for each test,
  // so both are entered here.
  void SetUp() override {
    settings.data_dir = dir.path();
    settings.updates.set_feed_url(server.url());
    settings.updates.set_pruefschluessel({schluessel.oeffentlich()});
  }
  void signiert_bereitstellen(Json f) {
    // The right side of an assignment is evaluated first, so the feed is signed before the
    // signatur field exists in it.
    f["signatur"] = schluessel.signiere(f);
    server.setze(util::dumps(f));
  }
  test::TempDir dir;
  FeedServer server;
  Schluessel schluessel;
  config::Settings settings;
  // Fixed starting time; later calls are given as distances from it.
  const std::time_t t0 = 1'800'000'000;
};

TEST_F(FeedPruefung, SignedNewerFeedGivesHintForgedOneKeepsTheCache) {
  signiert_bereitstellen(feed("9.1.0"));
  auto h = hinweis(dir.path(), settings, "0.1.0", t0);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->version.signiert);
  EXPECT_EQ(h->text(), "Version 9.1.0 ist da.");
  // The request names the program only and does not tell which version is running.
  EXPECT_EQ(server.agent(), "fendrel");

  // One changed character after signing: rejected, the cached version stays, only the time moves.
  Json gefaelscht = feed("9.2.0");
  gefaelscht["signatur"] = schluessel.signiere(gefaelscht);
  gefaelscht["notizen"] = "Neu!";
  server.setze(util::dumps(gefaelscht));
  // The true forces a fetch after just 10 seconds, when the cache would otherwise still answer.
  auto danach = pruefe(dir.path(), settings, t0 + 10, true);
  ASSERT_TRUE(danach);
  EXPECT_EQ(danach->version, "9.1.0");
  EXPECT_EQ(zuletzt_geprueft(dir.path()), util::lokale_zeit_iso(t0 + 10));

  // Directly: a forged feed alone gives nothing at all, not even an unsigned hint.
  EXPECT_FALSE(deute(gefaelscht, settings.updates.pruefschluessel()));
}

TEST_F(FeedPruefung, ReorderedSignedFeedVerifiesAndStaleOneGivesNoHint) {
  Json f = feed("0.0.9");
  f["signatur"] = schluessel.signiere(f);
  // Sent with sorted keys and an indent of 4, a text quite unlike the compact form that was
  // signed.
  server.setze(util::dumps(f, {.sort_keys = true, .indent = 4}));
  auto v = pruefe(dir.path(), settings, t0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->signiert);
  // The signature is valid, but 0.0.9 is older than the running 0.1.0.
  EXPECT_FALSE(hinweis(dir.path(), settings, "0.1.0", t0 + 1));
}

TEST_F(FeedPruefung, UnsignedFeedHintsButIsNotDownloaded) {
  server.setze(util::dumps(feed("9.0.0")));
  auto h = hinweis(dir.path(), settings, "0.1.0", t0);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->version.signiert);
  // darf_laden returns the reason against a download, so a signature is not needed for the hint
  // but is for the file.
  EXPECT_EQ(aktualisieren::darf_laden(h->version, settings),
            "Der Feed ist nicht signiert, fendrel lädt nur beglaubigte Fassungen.");
}

TEST_F(FeedPruefung, UnusableFeedsAreDiscarded) {
  // In turn: a date not in ISO form, a version of blanks only, an array instead of an object, and
  // text that is no JSON. The forced check makes sure each one is really fetched, as the time
  // stays at t0.
  for (const char* text : {R"({"version": "9.0.0", "veroeffentlicht": "01.12.2026"})",
                           R"({"version": "  ", "veroeffentlicht": "2026-12-01"})", R"(["9.0.0"])", "kein json"}) {
    server.setze(text);
    EXPECT_FALSE(pruefe(dir.path(), settings, t0, true)) << text;
  }
}

TEST_F(FeedPruefung, IntervalsOfflineAndSwitchedOff) {
  signiert_bereitstellen(feed("9.1.0"));
  ASSERT_TRUE(pruefe(dir.path(), settings, t0));
  EXPECT_EQ(server.abrufe, 1);
  // A page view 23 hours later reads only the cache; the background job after 55 minutes fetches.
  EXPECT_TRUE(pruefe(dir.path(), settings, t0 + 23 * 3600));
  EXPECT_EQ(server.abrufe, 1);
  // The distance counts from the fetch at t0, because the page view in between only read the
  // cache. This fetch moves the starting point to t0 plus 55 minutes.
  EXPECT_TRUE(pruefe(dir.path(), settings, t0 + 55 * 60, false, ABSTAND_HINTERGRUND));
  EXPECT_EQ(server.abrufe, 2);
  // Offline: the hint stays.
  server.setze("");
  EXPECT_TRUE(hinweis(dir.path(), settings, "0.1.0", t0 + 2 * 86400));
  // Two days later the interval is over, so a request was made and failed; the hint came from the
  // cached version.
  EXPECT_EQ(server.abrufe, 3);

  // Checking switched off: nothing, the cache is left alone, `bekannt` still answers.
  auto vorher = util::read_file(dir / "aktualisierung.json");
  settings.updates.set_pruefen(false);
  // The switch outranks even a forced check.
  EXPECT_FALSE(pruefe(dir.path(), settings, t0 + 9 * 86400, true));
  EXPECT_FALSE(hinweis(dir.path(), settings, "0.1.0", t0 + 9 * 86400));
  EXPECT_EQ(server.abrufe, 3);
  EXPECT_EQ(util::read_file(dir / "aktualisierung.json"), vorher);
  ASSERT_TRUE(bekannt(dir.path()));
  EXPECT_EQ(bekannt(dir.path())->version, "9.1.0");
}

TEST(Aktualisierung, DownloadCheckAndFileName) {
  config::Settings s;
  // Capital letters in the scheme and in the digest are accepted. For the file name the query is
  // cut off and the percent sign replaced, not decoded: setup%20x.exe becomes setup_20x.exe.
  Version v{"1.2.0", "2026-12-01", "", "HTTPS://updates.example/setup%20x.exe?token=1", std::string(64, 'A'), true};
  EXPECT_EQ(aktualisieren::darf_laden(v, s), std::nullopt);
  EXPECT_EQ(aktualisieren::dateiname(v), "setup_20x.exe");
  Version ohne_name = v;
  // An address ending in a slash holds no name, so one is built from the version, with the blank
  // turned into an underscore.
  ohne_name.url = "https://updates.example/dl/";
  ohne_name.version = "1.2 beta";
  EXPECT_EQ(aktualisieren::dateiname(ohne_name), "fendrel-1.2_beta");
  struct Fall {
    std::string url, sha;
    bool signiert;
    std::string grund;
  };
  // Each case spoils one condition and keeps the others valid, so the reason returned can be
  // traced to it. A digest of the wrong length counts as none.
  const Fall faelle[] = {
      {"", std::string(64, 'a'), true, "Der Feed nennt keine Datei für dieses System."},
      {"http://updates.example/x.dmg", std::string(64, 'a'), true,
       "Die Datei liegt nicht hinter HTTPS, fendrel lädt so nichts."},
      {"https://updates.example/x.dmg", "abc", true, "Der Feed nennt keine Prüfsumme, ohne sie lädt fendrel nichts."},
      {"https://updates.example/x.dmg", std::string(64, 'a'), false,
       "Der Feed ist nicht signiert, fendrel lädt nur beglaubigte Fassungen."},
  };
  for (const auto& f : faelle) {
    Version w{"1.2.0", "2026-12-01", "", f.url, f.sha, f.signiert};
    EXPECT_EQ(aktualisieren::darf_laden(w, s), f.grund) << f.url;
  }
}

}  // namespace
}  // namespace fendrel::aktualisierung
