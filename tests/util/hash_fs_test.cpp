#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "support/tempdir.hpp"

using namespace fendrel::util;

TEST(Hash, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Hash, Base64FormsAndSecretComparison) {
  // RFC 4648 vectors; the URL form swaps the two symbols and drops padding.
  const std::pair<const char*, const char*> faelle[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [roh, b64] : faelle) EXPECT_EQ(base64(roh), b64) << roh;
  EXPECT_EQ(base64(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64_url(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64_url("f"), "Zg");
  EXPECT_EQ(random_bytes(24).size(), 24u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
  EXPECT_TRUE(equal_constant_time("geheim", "geheim"));
  EXPECT_FALSE(equal_constant_time("geheim", "geheiM"));
  EXPECT_FALSE(equal_constant_time("geheim", "geheim2"));
}

TEST(Fs, AtomicWriteReplacesAndRestricts) {
  fendrel::test::TempDir dir;
  auto p = dir.path() / "config.toml";
  write_atomic(p, "a = 1\n");
  write_atomic(p, "a = 2\n", OwnerOnly::yes);
  EXPECT_EQ(read_file(p), "a = 2\n");
  EXPECT_EQ(sha256_file_hex(p), sha256_hex("a = 2\n"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // no temporary files left behind
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(try_read_file(dir.path() / "missing").has_value());
  EXPECT_THROW(write_atomic(dir.path() / "no" / "such" / "dir", "x"), FileError);
}

// A version may be kept only once it is old enough that a write within the
// same clock tick cannot hide behind an unchanged size and time.
TEST(Fs, AFileVersionIsKeptOnlyWhenOldAndUnchanged) {
  fendrel::test::TempDir dir;
  auto p = dir.path() / "config.toml";
  write_atomic(p, "a = 1\n");
  auto jung = dateistand(p);
  ASSERT_TRUE(jung.has_value());
  EXPECT_FALSE(dateistand_haltbar(p, *jung));

  const auto vorher = std::filesystem::last_write_time(p) - std::chrono::seconds(10);
  std::filesystem::last_write_time(p, vorher);
  auto alt = dateistand(p);
  ASSERT_TRUE(alt.has_value());
  EXPECT_TRUE(dateistand_haltbar(p, *alt));

  // the same size written in place, and the time put back: the change time tells
  std::ofstream(p, std::ios::binary | std::ios::in) << "a = 2\n";
  std::filesystem::last_write_time(p, vorher);
  EXPECT_FALSE(dateistand_haltbar(p, *alt));

  std::filesystem::remove(p);
  EXPECT_FALSE(dateistand_haltbar(p, *alt));
}
