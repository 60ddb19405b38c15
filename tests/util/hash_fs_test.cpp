#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "support/tempdir.hpp"

using namespace fendrel::util;

// FIPS 180-2 and RFC 4231 vectors; a hash must come out the same whether the
// data arrives whole or in pieces that cut across its 64-byte blocks.
TEST(Hash, Sha256KnownVectors) {
  const std::pair<std::string, const char*> faelle[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [daten, hex] : faelle) {
    EXPECT_EQ(sha256_hex(daten), hex) << daten.size();
    for (std::size_t stueck : {1u, 7u, 63u, 64u, 65u, 4096u}) {
      Sha256 h;
      for (std::size_t i = 0; i < daten.size(); i += stueck) h.update(std::string_view(daten).substr(i, stueck));
      EXPECT_EQ(h.hex(), hex) << daten.size() << " in pieces of " << stueck;
    }
  }
}

TEST(Hash, HmacSha256KnownVectors) {
  const std::string block_lang(131, '\xaa');
  const std::tuple<std::string, std::string, const char*> faelle[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // a key longer than a block is hashed first; one of exactly a block is not
      {block_lang, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(64, 'k'), "x", "f91c4c403625fb06910ef93999265bbd2d62baeaec6ff36455498cc124fe3e66"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
  };
  for (const auto& [schluessel, daten, hex] : faelle) EXPECT_EQ(hmac_sha256_hex(schluessel, daten), hex) << daten;
}

TEST(Hash, Base64FormsAndSecretComparison) {
  // RFC 4648 vectors; the URL form swaps the two symbols and drops padding.
  const std::pair<const char*, const char*> faelle[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [roh, b64] : faelle) EXPECT_EQ(base64(roh), b64) << roh;
  EXPECT_EQ(base64(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64_url(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64_url("f"), "Zg");
  EXPECT_EQ(base64_url("fo"), "Zm8");
  EXPECT_EQ(random_bytes(24).size(), 24u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
  EXPECT_TRUE(equal_constant_time("geheim", "geheim"));
  EXPECT_FALSE(equal_constant_time("geheim", "geheiM"));
  EXPECT_FALSE(equal_constant_time("geheim", "geheim2"));
  EXPECT_TRUE(equal_constant_time("", ""));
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
