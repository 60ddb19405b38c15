#include "fendrel/federation/zugang.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zugang {

namespace {

std::mutex& sperre() {
  static std::mutex m;
  return m;
}

std::string scrypt(std::string_view passwort, std::string_view salz) {
  std::string out(32, '\0');
  if (EVP_PBE_scrypt(passwort.data(), passwort.size(), reinterpret_cast<const unsigned char*>(salz.data()),
                     salz.size(), 32768, 8, 1, 96ull * 1024 * 1024, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1)
    throw std::runtime_error("scrypt failed");
  return out;
}

std::string ortszeit() { return util::lokale_zeit_iso(); }

long long jetzt() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

util::Json lesen(const fs::path& data_dir) {
  auto text = util::try_read_file(datei(data_dir));
  if (!text) return util::Json::object();
  try {
    auto j = util::Json::parse(*text);
    return j.is_object() ? j : util::Json::object();
  } catch (const std::exception&) {
    return util::Json::object();
  }
}

void schreiben(const fs::path& data_dir, const util::Json& j) {
  util::write_atomic(datei(data_dir), j.dump(2) + "\n", util::OwnerOnly::yes);
}

}  // namespace

fs::path datei(const fs::path& data_dir) { return data_dir / "zugang.json"; }

Zustand zustand(const fs::path& data_dir) {
  auto j = lesen(data_dir);
  Zustand z;
  z.passwort_gesetzt = j.contains("hash") && j["hash"].is_string() && !j["hash"].get<std::string>().empty();
  if (j.contains("gesetzt_am") && j["gesetzt_am"].is_string()) z.gesetzt_am = j["gesetzt_am"].get<std::string>();
  return z;
}

void setze_passwort(const fs::path& data_dir, std::string_view passwort) {
  auto pw = util::strip(std::string(passwort));
  if (util::codepoint_length(pw) < 8) throw ZugangFehler("Das Passwort braucht mindestens 8 Zeichen.");
  auto salz = util::random_bytes(16);
  util::Json j = util::Json::object();
  j["salz"] = util::base64(salz);
  j["hash"] = util::base64(scrypt(pw, salz));
  j["gesetzt_am"] = ortszeit();
  j["sitzungsgeheimnis"] = util::base64_url(util::random_bytes(32));
  j["fehlversuche"] = 0;
  std::lock_guard lock(sperre());
  schreiben(data_dir, j);
}

std::string erzeuge_sitzung(const fs::path& data_dir, std::string_view user_agent) {
  std::lock_guard lock(sperre());
  auto j = lesen(data_dir);
  if (!j.contains("sitzungsgeheimnis") || !j["sitzungsgeheimnis"].is_string() ||
      j["sitzungsgeheimnis"].get<std::string>().empty())
    j["sitzungsgeheimnis"] = util::base64_url(util::random_bytes(32));
  const auto geheimnis = j["sitzungsgeheimnis"].get<std::string>();
  const auto id = util::base64_url(util::random_bytes(9));
  const long long bis = jetzt() + SITZUNG_TAGE * 86400LL;
  const auto koerper = id + ":" + std::to_string(bis);
  if (!j.contains("sitzungen") || !j["sitzungen"].is_object()) j["sitzungen"] = util::Json::object();
  util::Json behalten = util::Json::object();
  for (auto& [k, v] : j["sitzungen"].items())
    if (v.is_object() && v.contains("bis") && v["bis"].is_number() && v["bis"].get<long long>() > jetzt())
      behalten[k] = v;
  behalten[id] = {{"seit", ortszeit()}, {"bis", bis}, {"geraet", user_agent.empty() ? "Unbekanntes Gerät" : "Gerät"}};
  j["sitzungen"] = behalten;
  schreiben(data_dir, j);
  return koerper + "." + util::hmac_sha256_hex(geheimnis, koerper);
}

namespace {
// The session id of a cookie whose signature holds, else nothing.
std::optional<std::string> signierte_id(const util::Json& j, const std::optional<std::string>& wert) {
  if (!wert) return std::nullopt;
  auto punkt = wert->find('.');
  if (punkt == std::string::npos) return std::nullopt;
  auto koerper = wert->substr(0, punkt);
  if (!j.contains("sitzungsgeheimnis") || !j["sitzungsgeheimnis"].is_string()) return std::nullopt;
  if (!util::equal_constant_time(wert->substr(punkt + 1),
                                 util::hmac_sha256_hex(j["sitzungsgeheimnis"].get<std::string>(), koerper)))
    return std::nullopt;
  auto doppel = koerper.find(':');
  if (doppel == std::string::npos) return std::nullopt;
  return koerper.substr(0, doppel);
}
}  // namespace

bool beende_sitzung(const fs::path& data_dir, const std::optional<std::string>& wert) {
  std::lock_guard lock(sperre());
  auto j = lesen(data_dir);
  auto id = signierte_id(j, wert);
  if (!id || !j.contains("sitzungen") || !j["sitzungen"].is_object() || !j["sitzungen"].contains(*id)) return false;
  j["sitzungen"].erase(*id);
  schreiben(data_dir, j);
  return true;
}

bool sitzung_gueltig(const fs::path& data_dir, const std::optional<std::string>& wert) {
  if (!wert) return false;
  auto punkt = wert->find('.');
  if (punkt == std::string::npos) return false;
  auto koerper = wert->substr(0, punkt);
  auto signatur = wert->substr(punkt + 1);
  auto j = lesen(data_dir);
  if (!j.contains("sitzungsgeheimnis") || !j["sitzungsgeheimnis"].is_string()) return false;
  if (!util::equal_constant_time(signatur, util::hmac_sha256_hex(j["sitzungsgeheimnis"].get<std::string>(), koerper)))
    return false;
  auto doppel = koerper.find(':');
  if (doppel == std::string::npos) return false;
  auto id = koerper.substr(0, doppel);
  auto ende_text = koerper.substr(doppel + 1);
  if (ende_text.empty() || ende_text.size() > 18) return false;
  for (char c : ende_text)
    if (c < '0' || c > '9') return false;
  if (std::stoll(ende_text) <= jetzt()) return false;
  return j.contains("sitzungen") && j["sitzungen"].is_object() && j["sitzungen"].contains(id);
}

}  // namespace fendrel::zugang
