/*
 * Fetches Tesseract language files into the data folder's tessdata directory and admits them only
 * after a digest check. laden downloads to a side file through the exchangeable Abruf, hashes it
 * and renames it to its final name, so a broken transfer does not take the place of a good file.
 * vorhanden and entfernen work directly on that directory, with no separate index to keep in step.
 * einsatzbereit then fills the directory with the bundled files, since Tesseract is to read from
 * one folder.
 */
#include "fendrel/ocr/sprachdaten.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <set>

#include "fendrel/util/hash.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/http.hpp"

namespace fendrel::ocr {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  static logging_setup::Logger l = logging_setup::get_logger("ocr.sprachdaten");
  return l;
}
}  // namespace

namespace fs = std::filesystem;

std::string sprachdaten_basisadresse() {
  // The closing slash is needed because laden appends the file name directly.
  return std::string("https://github.com/tesseract-ocr/tessdata_fast/raw/") + FASSUNG + "/";
}

const std::map<std::string, std::string>& pruefsummen() {
  static const std::map<std::string, std::string> summen = {
      {"deu", "19d219bbb6672c869d20a9636c6816a81eb9a71796cb93ebe0cb1530e2cdb22d"},
      {"pol", "c4476cdbc0e33d898d32345122b7be1cbf85ace15f920f06c7714756e1ef79b2"},
      {"ell", "4fba8a0b461038d51f1c20d043d4f2ac38c4e778f1b90830847f7bd8fa3ba726"},
      {"eng", "7d4322bd2a7749724879683fc3912cb542f19906c83bcc1a52132556427170b2"},
      {"osd", "9cf5d576fcc47564f11265841e5ca839001e7e6f38ff7f7aacf46d15a96b00ff"},
      {"spa", "6f2e04d02774a18f01bed44b1111f2cd7f3ba7ac9dc4373cd3f898a40ea6b464"},
      {"fra", "ced037562e8c80c13122dece28dd477d399af80911a28791a66a63ac1e3445ca"},
      {"ita", "b8f89e1e785118dac4d51ae042c029a64edb5c3ee42ef73027a6d412748d8827"},
      {"rus", "e16e5e036cce1d9ec2b00063cf8b54472625b9e14d893a169e2b0dedeb4df225"},
      {"tur", "7393381111e1152420fc4092cb44eef4237580d21b92bf30d7d221aad192c6b7"},
  };
  return summen;
}

void curl_abruf(const std::string& url, const fs::path& ziel) {
  FILE* f = std::fopen(ziel.c_str(), "wb");
  if (!f) throw std::runtime_error("Datei " + ziel.string() + " nicht schreibbar");
  util::http::Anfrage a;
  a.url = url;
  a.max_umleitungen = 5;
  a.umleitung_protokolle = "https";
  a.fehlerstatus_scheitert = true;
  a.verbindung_sekunden = 15;
  a.mindesttempo_bytes = 1024;
  a.mindesttempo_sekunden = 60;
  a.zeitlimit_sekunden = 900;
  a.max_antwort_bytes = 256u << 20;
  // A short write, as on a full disk, returns false to the sender instead of passing unnoticed.
  a.empfaenger = [f](std::string_view teil) { return std::fwrite(teil.data(), 1, teil.size(), f) == teil.size(); };
  try {
    util::http::senden(a);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  // fclose flushes what is still buffered, so a write error may show up only now and must count as
  // a failed fetch.
  if (std::fclose(f) != 0) throw std::runtime_error("Datei " + ziel.string() + " nicht geschrieben");
}

fs::path ordner(const fs::path& datenordner) { return datenordner / "tessdata"; }

std::vector<std::string> nachladbar() {
  std::vector<std::string> codes;
  for (const auto& [code, summe] : pruefsummen()) codes.push_back(code);
  return codes;
}

// Lists the codes sorted, taken from the file names. A missing folder sets ec and gives an empty
// list, not an exception.
std::vector<std::string> vorhanden(const fs::path& datenordner) {
  std::set<std::string> codes;
  std::error_code ec;
  for (auto it = fs::directory_iterator(ordner(datenordner), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".traineddata" && it->is_regular_file(ec))
      codes.insert(it->path().stem().string());
  }
  return {codes.begin(), codes.end()};
}

fs::path laden(const std::string& code, const fs::path& datenordner, const LadeOptionen& optionen) {
  const auto& summen = optionen.summen ? *optionen.summen : pruefsummen();
  auto soll_it = summen.find(code);
  if (soll_it == summen.end())
    throw NichtGeladen("Für " + code + " gibt es keine Prüfsumme, deshalb wird es nicht geladen.");
  const std::string& soll = soll_it->second;
  const fs::path dir = ordner(datenordner);
  std::error_code ordner_fehler, ec;
  fs::create_directories(dir, ordner_fehler);
  const fs::path ziel = dir / (code + ".traineddata");
  // The side file lies in the target's folder so that the later rename stays within one file
  // system. Its extension is ".halb", which keeps vorhanden from listing it.
  const fs::path halb = dir / (code + ".traineddata.halb");
  // A file that already has the right digest is returned without network access. One that differs
  // or cannot be read is fetched again.
  if (fs::is_regular_file(ziel, ec)) {
    try {
      if (util::sha256_file_hex(ziel) == soll) return ziel;
    } catch (const std::exception&) {
    }
  }
  protokoll()->info("Sprachpaket {} laden (tessdata {})", code, FASSUNG);
  try {
    // The folder error is held back until here so that a good file already present is still
    // accepted, and so that this failure too leaves as NichtGeladen.
    if (ordner_fehler)
      throw std::runtime_error("Ordner " + dir.string() + ": " + ordner_fehler.message());
    optionen.abruf(optionen.basisadresse + code + ".traineddata", halb);
  } catch (const std::exception& e) {
    fs::remove(halb, ec);
    throw NichtGeladen(code + ": nicht erreichbar (" + e.what() + ").");
  }
  std::string ist;
  try {
    ist = util::sha256_file_hex(halb);
  } catch (const std::exception& e) {
    fs::remove(halb, ec);
    throw NichtGeladen(code + ": nicht erreichbar (" + e.what() + ").");
  }
  // Must come before the rename: under the final name the file would be listed by vorhanden.
  if (ist != soll) {
    fs::remove(halb, ec);
    throw NichtGeladen(code + ": Prüfsumme stimmt nicht (" + ist.substr(0, 12) + "… statt " +
                       soll.substr(0, 12) + "…), Datei verworfen.");
  }
  fs::rename(halb, ziel, ec);
  if (ec) {
    fs::remove(halb, ec);
    throw NichtGeladen(code + ": nicht erreichbar (" + ec.message() + ").");
  }
  return ziel;
}

bool entfernen(const std::string& code, const fs::path& datenordner) {
  std::error_code ec;
  // False means either that there was no such file or that it could not be removed; the two are
  // not told apart.
  return fs::remove(ordner(datenordner) / (code + ".traineddata"), ec);
}

std::optional<fs::path> einsatzbereit(const fs::path& datenordner,
                                      const std::optional<fs::path>& mitgeliefert) {
  const fs::path dir = ordner(datenordner);
  // Without language files in the data folder nothing is linked or copied, and the caller gets no
  // folder.
  if (vorhanden(datenordner).empty()) return std::nullopt;
  std::error_code ec;
  if (mitgeliefert && fs::is_directory(*mitgeliefert, ec)) {
    for (auto it = fs::directory_iterator(*mitgeliefert, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const fs::path ziel = dir / it->path().filename();
      std::error_code e2;
      // What is already there wins, so a downloaded file is not replaced by the bundled one.
      // symlink_status does not follow links, so a dangling link counts as present too.
      if (fs::exists(fs::symlink_status(ziel, e2))) continue;
      if (it->is_directory(e2)) {
        fs::copy(it->path(), ziel, fs::copy_options::recursive, e2);
      } else {
        // A hard link costs no extra space but cannot cross file systems; the copy steps in when
        // it fails.
        fs::create_hard_link(it->path(), ziel, e2);
        if (e2) {
          e2.clear();
          fs::copy_file(it->path(), ziel, e2);
        }
      }
      // One file that cannot be taken over is only logged, and the rest still follow.
      if (e2)
        protokoll()->warn("Sprachdatei {} nicht übernommen: {}", it->path().filename().string(),
                     e2.message());
    }
  }
  return dir;
}

}  // namespace fendrel::ocr
