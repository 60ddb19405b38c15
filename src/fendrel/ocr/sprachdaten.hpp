#pragma once
// Language data for Tesseract fetched once into the data folder. A file is
// kept only when its SHA-256 equals the built-in digest for its code.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::ocr {

// Release of the public language data that is fetched.
inline constexpr const char* FASSUNG = "4.1.0";
// Where the files of that release lie; `<code>.traineddata` is appended.
std::string sprachdaten_basisadresse();

class NichtGeladen : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};

// code -> expected SHA-256 (64 lowercase hex digits); only these can be fetched.
const std::map<std::string, std::string>& pruefsummen();

// Writes the resource at `url` to `ziel`, streaming; throws std::exception on
// any network or file failure.
using Abruf = std::function<void(const std::string& url, const std::filesystem::path& ziel)>;
// The default fetch through libcurl: follows redirects, gives up on a stalled
// transfer (under 1 KiB/s for 60 s) and after 15 minutes in all, and refuses
// more than 256 MiB.
void curl_abruf(const std::string& url, const std::filesystem::path& ziel);

std::filesystem::path ordner(const std::filesystem::path& datenordner);
std::vector<std::string> nachladbar();
std::vector<std::string> vorhanden(const std::filesystem::path& datenordner);

struct LadeOptionen {
  Abruf abruf = curl_abruf;
  std::string basisadresse = sprachdaten_basisadresse();
  const std::map<std::string, std::string>* summen = nullptr;  // nullptr: the built-in table
};
// Path of the kept file; raises NichtGeladen.
std::filesystem::path laden(const std::string& code, const std::filesystem::path& datenordner,
                            const LadeOptionen& optionen = {});
bool entfernen(const std::string& code, const std::filesystem::path& datenordner);
// The folder Tesseract must read, or nothing when nothing was downloaded.
std::optional<std::filesystem::path> einsatzbereit(
    const std::filesystem::path& datenordner,
    const std::optional<std::filesystem::path>& mitgeliefert);

}  // namespace fendrel::ocr
