/*
 * Checks both ends of sharing, the multipart body built for an upload and the sentence made from
 * its answer, and then the two secrets kept in a data folder. The shared key and the local token
 * are each written by one call and read back by another from the same folder. Those tests each
 * open their own TempDir, so no stored secret carries over between them.
 */
#include "fendrel/filing/teilen.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::teilen {
namespace {

using util::Json;

TEST(Teilen, FormBodyIsExactAndNamesCannotBreakTheHeader) {
  // The quote becomes an apostrophe and CR and LF one space each, hence the two blanks before
  // c.pdf; the name can neither close its quotes nor start a new header line. An empty file still
  // gets its own part.
  auto body = formular({{"a\"b\r\nc.pdf", "%PDF"}, {"x.png", ""}}, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(body,
            "--0123456789abcdef0123456789abcdef\r\n"
            "Content-Disposition: form-data; name=\"dateien\"; filename=\"a'b  c.pdf\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "%PDF\r\n"
            "--0123456789abcdef0123456789abcdef\r\n"
            "Content-Disposition: form-data; name=\"dateien\"; filename=\"x.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "\r\n"
            "--0123456789abcdef0123456789abcdef--\r\n");
  auto g = neue_grenze();
  EXPECT_EQ(g.size(), 32u);
  EXPECT_EQ(g.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Teilen, AnswerBecomesOneSentence) {
  struct Fall {
    Json antwort;
    std::string satz;
    bool angekommen;
  };
  // Whether anything arrived depends on `angenommen` having entries, not on there being a message.
  // `meldung` and `fehler` are joined by one space, and an empty one adds none.
  const std::vector<Fall> faelle = {
      {{{"angenommen", {"a.pdf"}}, {"meldung", "1 Beleg übernommen."}, {"fehler", ""}}, "1 Beleg übernommen.", true},
      {{{"angenommen", Json::array()}, {"meldung", "1 war schon da."}, {"fehler", "Nicht angenommen: x"}},
       "1 war schon da. Nicht angenommen: x", false},
      {{{"detail", "HTTP 502"}}, "HTTP 502", false},
      {Json::object(), "Keine Datei ausgewählt.", false},
  };
  for (const auto& f : faelle) {
    auto [satz, angekommen] = text(f.antwort);
    EXPECT_EQ(satz, f.satz);
    EXPECT_EQ(angekommen, f.angekommen);
  }
}

TEST(Teilen, KeyIsStoredHashedAndReplacedAtOnce) {
  test::TempDir dir;
  EXPECT_FALSE(lage(dir.path()).vorhanden);
  auto k = neuer_schluessel(dir.path());
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  auto datei = util::read_file(dir / "teilen.json");
  EXPECT_EQ(datei.find(k), std::string::npos);
  auto l = lage(dir.path());
  EXPECT_TRUE(l.vorhanden);
  EXPECT_EQ(l.erstellt.size(), 19u);
  EXPECT_TRUE(gueltig(dir.path(), "\t" + k + " "));
  EXPECT_FALSE(gueltig(dir.path(), ""));
  EXPECT_FALSE(gueltig(dir.path(), std::nullopt));
  // The same key was accepted just before, so the refusal comes from the unreadable file alone.
  util::write_atomic(dir / "teilen.json", "[kein objekt]");
  EXPECT_FALSE(gueltig(dir.path(), k));
}

TEST(Teilen, LocalTokenIsOwnerOnlyAndFreshPerApplication) {
  test::TempDir dir;
  auto a = token_erneuern(dir.path());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "lokal.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(token_lesen(dir.path()), a);
  EXPECT_NE(token_erneuern(dir.path()), a);
  // Two empty strings do not match, unlike with ==, so an empty token on both sides grants
  // nothing.
  EXPECT_FALSE(gleich("", ""));
  EXPECT_FALSE(gleich("abc", "abd"));
  EXPECT_FALSE(gleich("abc", "ab"));
  EXPECT_TRUE(gleich("abc", "abc"));
}

}  // namespace
}  // namespace fendrel::teilen
