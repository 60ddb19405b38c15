#include "fendrel/ocr/pdfbild.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fendrel::ocr {
namespace {

namespace fs = std::filesystem;

// The libraries a 64-bit ELF file asks the loader for at its start
// (DT_NEEDED), read in place: the program with its debug information is
// hundreds of megabytes.
std::vector<std::string> benoetigt(const fs::path& datei) {
  std::ifstream in(datei, std::ios::binary);
  if (!in) throw std::runtime_error("nicht lesbar: " + datei.string());
  auto lesen = [&](std::uint64_t off, void* ziel, std::size_t len) {
    in.seekg(static_cast<std::streamoff>(off));
    if (!in.read(static_cast<char*>(ziel), static_cast<std::streamsize>(len)))
      throw std::runtime_error("ELF zu kurz: " + datei.string());
  };
  Elf64_Ehdr kopf;
  lesen(0, &kopf, sizeof kopf);
  if (std::memcmp(kopf.e_ident, ELFMAG, SELFMAG) != 0 || kopf.e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error("kein 64-Bit-ELF: " + datei.string());
  auto abschnitt = [&](std::size_t i) {
    Elf64_Shdr s;
    lesen(kopf.e_shoff + i * kopf.e_shentsize, &s, sizeof s);
    return s;
  };
  auto text = [&](std::uint64_t off) {
    in.seekg(static_cast<std::streamoff>(off));
    std::string s;
    std::getline(in, s, '\0');
    return s;
  };
  std::vector<std::string> namen;
  for (std::size_t i = 0; i < kopf.e_shnum; ++i) {
    const Elf64_Shdr dyn = abschnitt(i);
    if (dyn.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr str = abschnitt(dyn.sh_link);
    for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dyn.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      lesen(dyn.sh_offset + off, &d, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED) namen.push_back(text(str.sh_offset + d.d_un.d_val));
    }
  }
  return namen;
}

bool enthaelt(const std::vector<std::string>& namen, const std::string& anfang) {
  for (const auto& n : namen)
    if (n.rfind(anfang, 0) == 0) return true;
  return false;
}

// Each of these pulls dozens of libraries that the loader would map and bind
// at every start of the program, also for `--version`; they are opened at
// their first use instead, the first three inside the reading module and
// GMime inside the mail module.
TEST(Lesemodul, ProgramStartsWithoutTheLibrariesItOpensOnDemand) {
  const fs::path bau(FENDREL_TEST_BINARY_DIR);
  const auto programm = benoetigt(bau / "fendrel");
  ASSERT_TRUE(enthaelt(programm, "libc.so")) << "the reading of the program's library list is broken";
  const auto modul = benoetigt(bau / "fendrel_pdfbild.so");
  struct Fall {
    const char* bibliothek;
    bool im_modul;
  };
  const Fall faelle[] = {
      {"libpoppler-cpp", true}, {"libqpdf", true},   {"libexiv2", true},   {"libpoppler.", false},
      {"libheif", false},       {"libcairo", false}, {"libpango", false},  {"libcurl", false},
      {"libarchive", false},    {"libtiff", false},  {"libgmime", false}, {"libgpgme", false},
  };
  for (const auto& f : faelle) {
    EXPECT_FALSE(enthaelt(programm, f.bibliothek)) << f.bibliothek << " is linked into the program";
    if (f.im_modul) {
      EXPECT_TRUE(enthaelt(modul, f.bibliothek)) << f.bibliothek << " is missing from the module";
    }
  }
  EXPECT_TRUE(enthaelt(benoetigt(bau / "fendrel_mime.so"), "libgmime")) << "GMime is missing from the mail module";
#if defined(FENDREL_OPENCV_BRUECKE)
  EXPECT_FALSE(enthaelt(programm, "libopencv")) << "OpenCV is linked into the program instead of its bridge";
#endif
}

#if defined(FENDREL_BIBLIOTHEKEN_EINGEBAUT)
// The libraries the program carries inside itself must not be needed as
// shared ones beside: the start would map them again, and a part of spdlog
// missing from the program's own copy would bring in a second registry of
// loggers.
TEST(Programmstart, NeedsNoSharedCopyOfTheLibrariesItCarries) {
  const auto programm = benoetigt(fs::path(FENDREL_TEST_BINARY_DIR) / "fendrel");
  ASSERT_TRUE(enthaelt(programm, "libc.so")) << "the reading of the program's library list is broken";
  for (const char* b : {"libspdlog", "libfmt", "libtomlplusplus", "libsqlite3", "libicu", "libxml2", "libpcre2",
                        "libsodium", "libpugixml", "libcmark-gfm", "libpng", "libjpeg"})
    EXPECT_FALSE(enthaelt(programm, b)) << b << " is needed as a shared library";
}
#endif

// Program and module found each other and agree on the table: every entry
// the program calls is filled.
TEST(Lesemodul, OpensFromTheBuildTreeWithEveryFunction) {
  const auto& f = pdfbild::funktionen();
  EXPECT_EQ(f.schnittstelle, pdfbild::SCHNITTSTELLE);
  EXPECT_TRUE(f.seitentexte && f.seitenzahl && f.darstellen && f.seitenmass && f.textebene && f.anhaenge &&
              f.exif_orientierung && f.exif && f.fertigstellen);
  EXPECT_EQ(&pdfbild::funktionen(), &f);
}

}  // namespace
}  // namespace fendrel::ocr
