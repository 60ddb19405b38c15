/*
 * Exercises the document store on real temporary directories: how names and folders are rewritten,
 * how a file or a byte buffer lands once under a path built from its hash, and how that path,
 * relative to the data directory, is turned back into a full one. Further tests cover owner-only
 * file rights, the PDFium lock, the removal of leftover temporary copies and the error raised on a
 * full disk. Tests that touch the disk build their own temporary directory, so no files pass from
 * one to the next.
 */
#include "fendrel/core/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fendrel/core/pdfium_sperre.hpp"
#include "fendrel/core/rechte.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "support/tempdir.hpp"

using namespace fendrel::store;
namespace fs = std::filesystem;
using fendrel::util::read_file;
using fendrel::util::write_atomic;

namespace {
// Counts regular files at every depth and ignores directories, so a temporary file left in some
// subfolder would change the number.
int dateien_unter(const fs::path& p) {
  int n = 0;
  for (auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) ++n;
  return n;
}
}  // namespace

// Forbidden and control characters become one underscore each. The limit of 120 characters
// includes a short extension: 126 a's plus ".png" make 130, so the stem shrinks to 116 and the
// extension's 4 characters fill it up again.
TEST(SafeName, Table) {
  const std::string a130(126, 'a');
  const std::string b(130, 'b');
  struct Fall {
    std::string ein, aus;
  };
  const Fall faelle[] = {
      {"Rechnung: März?.pdf", "Rechnung_ März_.pdf"},
      {"a<b>c\"d|e*f'g`h$i;j&k\\l/m.pdf", "a_b_c_d_e_f_g_h_i_j_k_l_m.pdf"},
      {std::string("tab\there\x01.png"), "tab_here_.png"},
      {a130 + ".png", std::string(116, 'a') + ".png"},  // 130 chars, extension kept
      {b.substr(0, 117) + ".verylongext1",
       b.substr(0, 117) + ".ve"},  // 12-char extension: plain cut
      {std::string(119, 'x') + "ä",
       std::string(119, 'x') + "ä"},  // 120 characters, 121 bytes: fits
      {std::string(200, 'y'), std::string(120, 'y')},
      {std::string(117, 'u') + "ü.pdf", std::string(116, 'u') + ".pdf"},  // 122 characters
      {std::string(115, 'u') + "üü.pdf", std::string(115, 'u') + "ü.pdf"},
      {std::string(130, 'z') + ".", std::string(120, 'z')},
  };
  for (const auto& f : faelle) EXPECT_EQ(safe_name(f.ein), f.aus) << f.ein;
  // lengths are characters: a name of 130 umlauts is cut to 120 umlauts, never inside one
  std::string umlaute;
  for (int i = 0; i < 130; ++i) umlaute += "ö";
  // Each ö takes two bytes in UTF-8, so 120 kept characters give 240 bytes; a limit counted in
  // bytes would give about half.
  EXPECT_EQ(safe_name(umlaute).size(), 240u);
}

// The result is a relative path without dot components: "." and ".." each turn into "_", while
// empty components and a leading slash vanish. A backslash is replaced rather than treated as a
// separator, so "a\..\b" stays one component.
TEST(SafeFolder, NeverLeavesTheStore) {
  EXPECT_EQ(safe_folder("_eingang"), fs::path("_eingang"));
  EXPECT_EQ(safe_folder(" mail / 2025 "), fs::path("mail/2025"));
  EXPECT_EQ(safe_folder(""), fs::path());
  EXPECT_EQ(safe_folder("../../etc"), fs::path("_/_/etc"));
  EXPECT_EQ(safe_folder("/etc//passwd"), fs::path("etc/passwd"));
  EXPECT_EQ(safe_folder("a/./b"), fs::path("a/_/b"));
  EXPECT_EQ(safe_folder("a\\..\\b"), fs::path("a_.._b"));
}

TEST(Store, FileLandsOnceUnderItsHash) {
  fendrel::test::TempDir data, quelle;
  fs::path src = quelle / "Rechnung 2025-03.pdf";
  write_atomic(src, "%PDF-1.4 inhalt");
  ::chmod(src.c_str(), 0640);
  // Backdated by two days so that a preserved time can be told from the time of the copy itself.
  auto alt = fs::last_write_time(src) - std::chrono::hours(48);
  fs::last_write_time(src, alt);
  std::string sha = file_sha256(src);
  EXPECT_EQ(sha, fendrel::util::sha256_hex("%PDF-1.4 inhalt"));

  std::string p1 = store_document(data.path(), src, sha);
  // The path is relative to the data directory; the first 8 hex digits of the hash prefix the
  // original name.
  EXPECT_EQ(p1, "dokumente/_eingang/" + sha.substr(0, 8) + "_Rechnung 2025-03.pdf");
  fs::path ziel = resolve_stored(data.path(), p1);
  EXPECT_EQ(read_file(ziel), "%PDF-1.4 inhalt");
  EXPECT_EQ(fs::last_write_time(ziel), alt);
  // the time stays, the rights become the owner's alone
  EXPECT_EQ(fs::status(ziel).permissions() & fs::perms::all, fs::perms(0600));

  // a second store of the same original copies nothing and returns the same path
  write_atomic(ziel, "unverändert");  // marker: a copy would overwrite it
  // The marker no longer matches the hash, yet the path comes back: an existing target is kept as
  // it is, without its content being replaced.
  EXPECT_EQ(store_document(data.path(), src, sha), p1);
  EXPECT_EQ(read_file(ziel), "unverändert");
  EXPECT_EQ(dateien_unter(data.path()), 1);  // no temporary file left

  // bytes of the same hash and name give the same path
  auto g = store_bytes(data.path(), "%PDF-1.4 inhalt", "Rechnung 2025-03.pdf");
  EXPECT_EQ(g.stored_path, p1);
  EXPECT_EQ(g.sha256, sha);
  EXPECT_EQ(dateien_unter(data.path()), 1);
}

TEST(Store, BytesInNestedAndHostileFolders) {
  fendrel::test::TempDir data;
  // With no hash passed in, the one in the result is computed from the bytes.
  auto g = store_bytes(data.path(), "anhang", "Beleg.pdf", std::nullopt, "mail/2025");
  EXPECT_EQ(g.stored_path, "dokumente/mail/2025/" + g.sha256.substr(0, 8) + "_Beleg.pdf");
  EXPECT_EQ(read_file(data / g.stored_path), "anhang");

  auto flach = store_bytes(data.path(), "x", "x.png", std::nullopt, "");
  EXPECT_EQ(flach.stored_path, "dokumente/" + flach.sha256.substr(0, 8) + "_x.png");

  // Slashes in the name become underscores, giving ".._.._y.png", and each ".." of the folder
  // becomes "_", so three levels up end three levels down.
  auto boese = store_bytes(data.path(), "y", "../../y.png", std::nullopt, "../../..");
  EXPECT_EQ(boese.stored_path, "dokumente/_/_/_/" + boese.sha256.substr(0, 8) + "_.._.._y.png");
  EXPECT_FALSE(ist_ausserhalb(data.path(), boese.stored_path));

  // A hash supplied by the caller must look like one, because its beginning becomes part of the
  // path.
  EXPECT_THROW(store_bytes(data.path(), "z", "z.pdf", std::string("../../etc")), StoreError);
  EXPECT_THROW(store_bytes(data.path(), "z", "z.pdf", std::string("abc")), StoreError);
}

TEST(Store, ResolveStoredAndOutside) {
  fendrel::test::TempDir data, fremd;
  const fs::path d = data.path();
  EXPECT_EQ(resolve_stored(d, "dokumente/_eingang/a.pdf"), d / "dokumente/_eingang/a.pdf");
  // Resolution works on the path text: neither x nor a.pdf exists here.
  EXPECT_EQ(resolve_stored(d, "dokumente/x/../a.pdf"), d / "dokumente/a.pdf");
  fs::path absolut = fremd / "eigene.pdf";
  EXPECT_EQ(resolve_stored(d, absolut.string()), absolut);
  // Each of these climbs above the data directory; "a/../../b" enters one level and leaves two.
  for (const char* flucht : {"../x.pdf", "dokumente/../../x.pdf", "..", "a/../../b"})
    EXPECT_THROW(resolve_stored(d, flucht), StoreError) << flucht;

  EXPECT_FALSE(ist_ausserhalb(d, "dokumente/_eingang/a.pdf"));
  EXPECT_TRUE(ist_ausserhalb(d, absolut.string()));
  // An absolute path counts as inside when it points below the data directory. An escaping
  // relative path is reported as outside here, whereas resolve_stored throws on it.
  EXPECT_FALSE(ist_ausserhalb(d, (d / "dokumente/b.pdf").string()));
  EXPECT_TRUE(ist_ausserhalb(d, "../x.pdf"));
  // a symbolic link inside the store that points elsewhere belongs to the user
  fs::create_directories(d / "dokumente");
  write_atomic(absolut, "x");
  fs::create_symlink(absolut, d / "dokumente" / "link.pdf");
  // The text of this path lies inside the store, so the answer depends on following the link.
  EXPECT_TRUE(ist_ausserhalb(d, "dokumente/link.pdf"));
}

TEST(Rechte, OwnerOnly) {
  fendrel::test::TempDir dir;
  fs::path p = dir / "geheim.zip";
  write_atomic(p, "x");
  ::chmod(p.c_str(), 0666);
  EXPECT_TRUE(fendrel::rechte::nur_fuer_mich(p));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing file is reported by the return value, not by an exception.
  EXPECT_FALSE(fendrel::rechte::nur_fuer_mich(dir / "fehlt.zip"));
}

TEST(PdfiumSperre, ReentrantAndExclusive) {
  auto a = fendrel::pdfium_sperre::halten();
  auto b = fendrel::pdfium_sperre::halten();  // same thread again: no deadlock
  // Starts as true so that the test fails unless the other thread really tried and was refused.
  // The attempt needs a second thread, since the holder may take the lock again.
  bool anderer_bekam_sie = true;
  std::thread([&] {
    anderer_bekam_sie = fendrel::pdfium_sperre::PDFIUM_SPERRE().try_lock();
  }).join();
  EXPECT_FALSE(anderer_bekam_sie);
}

namespace fendrel::store {
namespace {

TEST(Store, StaleTemporaryCopiesOfAKilledRunGoAndNothingElse) {
  test::TempDir dir;
  const auto eingang = dir / "dokumente" / "_eingang";
  std::filesystem::create_directories(eingang);
  const auto alt = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // A copy carrying the running process's own number must survive even when it is old, as it may
  // still be in use.
  const std::string eigen = std::to_string(::getpid());
  struct Fall {
    std::string name;
    bool alt, bleibt;
  };
  const std::vector<Fall> faelle = {
      {"1a2b3c4d_beleg.pdf.4242-0.tmp", true, false},            // a store copy of a killed process
      {"1a2b3c4d_beleg.md.tmp-4242-3-9f0a1b", true, false},      // an atomic write of it
      {"1a2b3c4d_beleg.pdf.4242-0.tmp", false, true},            // still being written
      {"1a2b3c4d_beleg.pdf." + eigen + "-7.tmp", true, true},    // one of this process
      {"notizen.tmp", true, true},                                // not our pattern
      {"1a2b3c4d_beleg.pdf", true, true},                         // a document
      {"bericht.x-1.tmp", true, true},                            // no number before the dash
  };
  int n = 0;
  for (const auto& f : faelle) {
    // One folder per case, because two cases share the same file name and differ only in age.
    auto ordner = eingang / std::to_string(n++);
    std::filesystem::create_directories(ordner);
    util::write_atomic(ordner / f.name, "inhalt");
    if (f.alt) std::filesystem::last_write_time(ordner / f.name, alt);
  }
  // The cutoff is one minute ago: files backdated by an hour fall before it, freshly written ones
  // after it. Two removals match the two cases with bleibt false.
  EXPECT_EQ(verwaiste_kopien_entfernen(dir.path(), std::filesystem::file_time_type::clock::now() -
                                                       std::chrono::minutes(1)),
            2);
  n = 0;
  for (const auto& f : faelle)
    EXPECT_EQ(std::filesystem::exists(eingang / std::to_string(n++) / f.name), f.bleibt) << f.name;
}

// A full disk is our own failure: told apart from a source that cannot be read.
TEST(Store, AFullDiskIsAWriteFailureOfTheStore) {
  test::TempDir dir;
  const auto daten = dir / "klein";
  std::filesystem::create_directories(daten);
  // The user check comes first, so mount is attempted only as root; a failed mount also skips the
  // test.
  if (::getuid() != 0 || std::system(("mount -t tmpfs -o size=1m tmpfs '" + daten.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no small tmpfs to fill";
  // Declared after dir and therefore destroyed before it, so the tmpfs is unmounted before the
  // temporary directory goes, on every way out of the test.
  struct Aushaengen {
    std::filesystem::path p;
    ~Aushaengen() { std::system(("umount '" + p.string() + "'").c_str()); }
  } aushaengen{daten};
  const auto gross = dir / "gross.pdf";
  // The source lies outside the small mount, so writing its 2 MiB succeeds and only the copy into
  // the 1 MiB tmpfs runs out of space.
  util::write_atomic(gross, std::string(2 * 1024 * 1024, 'x'));
  try {
    store_document(daten, gross, util::sha256_hex(util::read_file(gross)));
    ADD_FAILURE() << "stored on a full disk";
  } catch (const SchreibFehler& e) {
    EXPECT_EQ(e.nummer(), ENOSPC);
  }
  // Nothing half written stays behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(daten))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  // A source that cannot be read is no write failure.
  try {
    // 64 hex digits form a well-shaped SHA-256, so the failure comes from the missing source and
    // not from the hash check.
    store_document(daten, dir / "fehlt.pdf", std::string(64, 'a'));
    ADD_FAILURE() << "stored a missing file";
  } catch (const SchreibFehler&) {
    // Handlers are tried in order, so this one must stand before StoreError to catch a
    // SchreibFehler that is also a StoreError.
    ADD_FAILURE() << "a missing source counted as a full disk";
  } catch (const StoreError&) {
  }
}

}  // namespace
}  // namespace fendrel::store
