#include <gtest/gtest.h>

#include <sys/stat.h>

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
