// Network folders: reading typed addresses, finding mounted shares in real
// folders, mounting through an argument vector, and the mount table.
#include "fendrel/filing/netzordner.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/config.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using netzordner::Plattform;

// deute splits typed text into scheme, server, share and subfolder, or fills fehler. The rows
// below hold the accepted spellings first, then the rejected ones, then plain local paths, which
// are neither an error nor a network address.
TEST(Netzordner, ReadingAddresses) {
  struct Fall {
    std::string eingabe, schema, server, freigabe, unterordner;
  };
  // The second row carries most of the normalising: outer blanks go, SMB and NAS become lower
  // case, the port 445 is dropped, %20 turns into a blank and the last slash disappears. The share
  // keeps its case. In the backslash form the server keeps its case too, so NAS stays NAS there.
  const std::vector<Fall> faelle = {
      {"smb://nas/Belege/2026", "smb", "nas", "Belege", "2026"},
      {"  SMB://NAS:445/Belege/Jahr%202026/Q1/ ", "smb", "nas", "Belege", "Jahr 2026/Q1"},
      {"afp://user@fileserver/Scans", "afp", "fileserver", "Scans", ""},
      {"//nas/Belege", "smb", "nas", "Belege", ""},
      {"\\\\NAS\\Belege\\2026\\März", "smb", "NAS", "Belege", "2026/März"},
  };
  for (const auto& f : faelle) {
    auto a = netzordner::deute(f.eingabe);
    EXPECT_EQ(a.fehler, "") << f.eingabe;
    EXPECT_TRUE(a.netz()) << f.eingabe;
    EXPECT_EQ(a.schema, f.schema) << f.eingabe;
    EXPECT_EQ(a.server, f.server) << f.eingabe;
    EXPECT_EQ(a.freigabe, f.freigabe) << f.eingabe;
    EXPECT_EQ(a.unterordner, f.unterordner) << f.eingabe;
  }
  // One parsed address gives three spellings. wurzel_url stops at the share, url adds the
  // subfolder, and unc writes the whole path with backslashes.
  auto a = netzordner::deute("smb://nas/Belege/2026");
  EXPECT_EQ(a.wurzel_url(), "smb://nas/Belege");
  EXPECT_EQ(a.url(), "smb://nas/Belege/2026");
  EXPECT_EQ(a.unc(), "\\\\nas\\Belege\\2026");

  struct Fehler {
    std::string eingabe, fehler;
  };
  // The example inside the message follows the style that was typed: a backslash address without a
  // share gets a backslash example back. A missing server and a missing share lead to the same
  // message.
  const std::vector<Fehler> abgelehnt = {
      {"   ", "Bitte einen Pfad oder eine Adresse eintippen."},
      {"ftp://nas/Belege", "„ftp://“ kennt fendrel nicht. Für eine NAS oder Freigabe smb://gerät/freigabe, sonst ein Pfad."},
      {"smb://nas", "Zur Adresse gehören Gerät und Freigabe: smb://nas/Belege"},
      {"smb:///Belege", "Zur Adresse gehören Gerät und Freigabe: smb://nas/Belege"},
      {"\\\\NAS", "Zur Adresse gehören Gerät und Freigabe: \\\\NAS\\Belege"},
  };
  for (const auto& f : abgelehnt) {
    auto r = netzordner::deute(f.eingabe);
    EXPECT_EQ(r.fehler, f.fehler) << f.eingabe;
    EXPECT_FALSE(r.netz()) << f.eingabe;
  }
  // The scheme is still filled in when the address is rejected for its missing share.
  EXPECT_EQ(netzordner::deute("smb://nas").schema, "smb");

  // Blanks and quotes around a local path are stripped, while the blank inside the name stays.
  auto lokal = netzordner::deute(" \"/home/anna/Belege 2026\" ");
  EXPECT_FALSE(lokal.netz());
  EXPECT_EQ(lokal.pfad, fs::path("/home/anna/Belege 2026"));
  EXPECT_EQ(netzordner::deute("~/Belege").pfad, config::home_dir() / "Belege");
}

// eingebunden looks for mounts in the folders given by Orte, so plain directories in a temporary
// folder can play the mounted shares.
TEST(Netzordner, FindingAMountedShare) {
  test::TempDir tmp;
  auto a = netzordner::deute("smb://NAS/Belege/2026");
  // the desktop's virtual file system names its mounts by server and share
  netzordner::Orte linux_orte{.gvfs = tmp / "gvfs", .weitere = {tmp / "mnt"}};
  EXPECT_FALSE(netzordner::eingebunden(a, linux_orte, Plattform::Linux));
  fs::create_directories(tmp / "gvfs" / "smb-share:server=nas,share=belege");
  // The typed NAS and Belege match the lower-case mount name. Only the mount folder was created,
  // so the subfolder 2026 is appended without having to exist.
  EXPECT_EQ(netzordner::eingebunden(a, linux_orte, Plattform::Linux),
            tmp / "gvfs" / "smb-share:server=nas,share=belege" / "2026");
  fs::create_directories(tmp / "mnt" / "Scans");
  // In the further folders the share name alone decides; the folder Scans says nothing about the
  // server.
  EXPECT_EQ(netzordner::eingebunden(netzordner::deute("//nas/Scans"), linux_orte, Plattform::Linux),
            tmp / "mnt" / "Scans");

  // macOS: a second mount of the same name gets a number appended
  netzordner::Orte mac{.volumes = tmp / "Volumes"};
  fs::create_directories(tmp / "Volumes" / "Belege-1");
  fs::create_directories(tmp / "Volumes" / "Belege-alt");
  // Belege-1 counts as a mount of Belege because a number follows the dash; Belege-alt lies beside
  // it and is not chosen.
  EXPECT_EQ(netzordner::eingebunden(a, mac, Plattform::MacOS), tmp / "Volumes" / "Belege-1" / "2026");
  fs::create_directories(tmp / "Volumes" / "Belege");
  // Once a folder with the exact name exists, it wins over the numbered one.
  EXPECT_EQ(netzordner::eingebunden(a, mac, Plattform::MacOS), tmp / "Volumes" / "Belege" / "2026");

  // Windows reaches a share directly by its UNC path, so an empty Orte is enough.
  EXPECT_EQ(netzordner::eingebunden(a, {}, Plattform::Windows), fs::path("\\\\nas\\Belege\\2026"));
  EXPECT_EQ(netzordner::eingebunden(netzordner::deute("/tmp/x"), {}, Plattform::Linux), fs::path("/tmp/x"));
}

TEST(Netzordner, MountingRunsGioWithTheRootAddressAsOneArgument) {
  test::TempDir tmp;
  auto a = netzordner::deute("smb://nas/Belege $(touch x)/2026");
  netzordner::Orte orte{.gvfs = tmp / "gvfs", .weitere = {}};
  std::vector<std::vector<std::string>> aufrufe;
  // Stands in for running the command: it records the arguments and creates the folder a real
  // mount would bring, which einbinden then finds. The command's own limit of 60 seconds is
  // separate from the 20 seconds passed in as the wait.
  auto ausfuehren = [&](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    aufrufe.push_back(argv);
    EXPECT_EQ(limit, std::chrono::seconds(60));
    fs::create_directories(tmp / "gvfs" / "smb-share:server=nas,share=belege $(touch x)" / "2026");
    return prozess::Ergebnis{};
  };
  auto pfad = netzordner::einbinden(a, std::chrono::seconds(20), orte, Plattform::Linux, ausfuehren);
  ASSERT_EQ(aufrufe.size(), 1u);
  // The blank and the $(touch x) stay inside one argument, so no shell can split or run them. The
  // subfolder 2026 is left out because a share is mounted at its root.
  EXPECT_EQ(aufrufe[0], (std::vector<std::string>{"gio", "mount", "smb://nas/Belege $(touch x)"}));
  ASSERT_TRUE(pfad);
  EXPECT_TRUE(fs::is_directory(*pfad));
  // already mounted: no command at all
  EXPECT_EQ(netzordner::einbinden(a, std::chrono::seconds(20), orte, Plattform::Linux, ausfuehren), pfad);
  EXPECT_EQ(aufrufe.size(), 1u);

  // a command that cannot run gives nothing at once
  auto kaputt = [](const std::vector<std::string>& argv, std::chrono::milliseconds) -> prozess::Ergebnis {
    // einbinden must catch this and turn it into an empty result.
    throw prozess::StartFehler(argv[0], ENOENT);
  };
  // A different share is needed here: the one above is already mounted and would be returned
  // without calling the command.
  EXPECT_FALSE(netzordner::einbinden(netzordner::deute("smb://nas/Anderes"), std::chrono::seconds(20), orte,
                                     Plattform::Linux, kaputt));
  // a share that never appears gives nothing after the wait
  auto nichts = [](const std::vector<std::string>&, std::chrono::milliseconds) { return prozess::Ergebnis{}; };
  EXPECT_FALSE(netzordner::einbinden(netzordner::deute("smb://nas/Anderes"), std::chrono::milliseconds(600), orte,
                                     Plattform::Linux, nichts));
}

TEST(Netzordner, HintsPerSystem) {
  auto a = netzordner::deute("smb://nas/Belege/2026");
  EXPECT_EQ(netzordner::hinweis_nicht_verbunden(a, Plattform::Linux),
            "smb://nas/Belege ließ sich nicht einbinden. Im Dateimanager mit dem Server verbinden und anmelden, "
            "danach hier noch einmal. Ist das Gerät an und im selben Netz?");
  // Windows names the full path with its subfolder, whereas the other two systems name only the
  // share's root address, the part that gets mounted.
  EXPECT_EQ(netzordner::hinweis_nicht_verbunden(a, Plattform::Windows),
            "\\\\nas\\Belege\\2026 ist nicht erreichbar. Im Explorer einmal \\\\nas\\Belege\\2026 öffnen und anmelden "
            "(„Anmeldedaten speichern“ ankreuzen), danach hier noch einmal. Ist das Gerät an und im selben Netz?");
  EXPECT_EQ(netzordner::hinweis_nicht_verbunden(a, Plattform::MacOS),
            "smb://nas/Belege ließ sich nicht einbinden. Im Finder: Gehe zu → Mit Server verbinden … (⌘K), dort "
            "smb://nas/Belege eintragen und anmelden, danach hier noch einmal. Ist das Gerät an und im selben Netz?");
}

TEST(Netzordner, NetworkPathsFromTheMountTable) {
  std::vector<netzordner::Partition> teile = {
      {"/dev/sda1", "/", "ext4", "rw,relatime"},
      {"//nas/belege", "/mnt/nas", "cifs", "rw"},
      {"/dev/sdb1", "/mnt/nas/lokal", "ext4", "rw"},
      {"nas:/export", "/srv/fern", "fuse.foo", "rw,remote"},
      {"//nas/belege", "/mnt/nas", "cifs", "rw"},  // the same mount listed twice
      {"map", "/Volumes/Belege", "smbfs", "nodev"},
  };
  struct Fall {
    std::string pfad;
    bool netz;
  };
  // The deepest mount point decides: /mnt/nas/lokal/x lies under both the cifs share and the ext4
  // disk inside it, and counts as local. Mount points match whole path components, so /mnt/nasx
  // falls through to the root disk. Paths starting with two slashes or backslashes are network
  // paths without any table entry.
  const std::vector<Fall> faelle = {
      {"/mnt/nas/2026/a.pdf", true},  {"/mnt/nas", true},        {"/mnt/nas/lokal/x", false},
      {"/mnt/nasx/y", false},         {"/srv/fern/a", true},     {"/home/anna", false},
      {"//nas/Belege", true},         {"\\\\NAS\\Belege", true}, {"/Volumes/Belege/2026", true},
  };
  for (const auto& f : faelle) EXPECT_EQ(netzordner::ist_netzwerk(f.pfad, teile), f.netz) << f.pfad;
  // Without a readable table a path counts as local.
  EXPECT_FALSE(netzordner::ist_netzwerk("/mnt/nas/a", std::nullopt));
  // the real table of this machine can be read
  ASSERT_TRUE(netzordner::partitionen());
  EXPECT_FALSE(netzordner::partitionen()->empty());

  test::TempDir tmp;
  fs::create_directories(tmp / "Volumes" / "Fotos");
  fs::create_directories(tmp / "Volumes" / "belege");
  fs::create_directories(tmp / "Volumes" / ".versteckt");
  // On macOS the startup disk shows up in /Volumes as a link to the root; such a link must stay
  // out of the list.
  fs::create_directory_symlink("/", tmp / "Volumes" / "Macintosh HD");
  auto ziele = netzordner::netzlaufwerke(teile, netzordner::Orte{.volumes = tmp / "Volumes"}, Plattform::MacOS);
  std::vector<std::string> namen;
  for (const auto& z : ziele) namen.push_back(z.name);
  // Network mounts come first in table order, named after the last part of their mount point, with
  // the doubled nas row listed once. The folders under Volumes follow, sorted without regard to
  // case, since byte order would put Fotos before belege. Hidden folders are missing.
  EXPECT_EQ(namen, (std::vector<std::string>{"nas (Netzwerk)", "fern (Netzwerk)", "Belege (Netzwerk)", "belege",
                                             "Fotos"}));
}

}  // namespace
}  // namespace fendrel
