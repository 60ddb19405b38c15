/*
 * Recognises bank statement files in steps of rising cost: extension, size, reading, decoding and
 * finally the detectors. A file that drops out at one step yields no text, so later steps can rely
 * on the earlier ones.
 */
#include "fendrel/intake/auszugsdatei.hpp"

#include <fstream>
#include <sstream>

#include "fendrel/bank/formate.hpp"
#include "fendrel/bank/leser.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::auszugsdatei {

namespace fs = std::filesystem;

bool endung_passt(const fs::path& pfad) {
  const std::string e = util::lower(pfad.extension().string());
  return e == ".xml" || e == ".sta" || e == ".mt940";
}

// CAMT is tried before MT940, so a text that both detectors accept counts as camt053.
std::optional<std::string> profil(const std::string& text) {
  // a detector that fails counts as no
  try {
    if (bank::erkennt_camt(text)) return std::string("camt053");
    if (bank::erkennt_mt940(text)) return std::string("mt940");
  } catch (const std::exception& e) {
    logging_setup::get_logger("intake")->warn("Auszugserkennung fehlgeschlagen: {}", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> text(const fs::path& pfad) {
  if (!endung_passt(pfad)) return std::nullopt;
  std::error_code ec;
  const auto groesse = fs::file_size(pfad, ec);
  // Checked before reading, so that an oversized file is never loaded into memory; MAX_BYTES
  // itself is still allowed.
  if (ec || groesse == 0 || groesse > MAX_BYTES) return std::nullopt;
  std::ifstream in(pfad, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream roh;
  roh << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string t = bank::text_aus_bytes(roh.str());
  if (!profil(t)) return std::nullopt;
  return t;
}

}  // namespace fendrel::auszugsdatei
