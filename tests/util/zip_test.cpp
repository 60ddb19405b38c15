/*
 * Runs awkward archive entry names through zip_eintragsname and compares the relative path that
 * comes out.
 */
#include "fendrel/util/zip.hpp"

#include <gtest/gtest.h>

namespace fendrel {
namespace {

TEST(ZipEintragsname, NoNameLeavesTheFolderItIsUnpackedInto) {
  struct Fall {
    const char* roh;
    const char* name;
  };
  // Leading .. parts and slashes drop out, backslashes become slashes, control characters vanish,
  // and an empty result becomes datei.
  for (const auto& f : {Fall{"../../../../x.pdf", "x.pdf"}, Fall{"/etc/passwd", "etc/passwd"},
                        Fall{"belege/2026/./a.pdf", "belege/2026/a.pdf"}, Fall{"..\\..\\win\\y.pdf", "win/y.pdf"},
                        Fall{"C:\\boot.ini", "C_/boot.ini"}, Fall{"a\nb\x01.pdf", "ab.pdf"}, Fall{"..", "datei"},
                        Fall{"", "datei"}, Fall{"Rechnung März.pdf", "Rechnung März.pdf"}})
    EXPECT_EQ(util::zip_eintragsname(f.roh), f.name) << f.roh;
}

}  // namespace
}  // namespace fendrel
