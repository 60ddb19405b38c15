// What an IMAP server sends, however broken: lines without an end, literals
// announced longer than what comes, numbers of any length. Reading it ends
// when the bytes run out, never reads past them, and every value taken from
// it is a UID of zero or more; a fetched message is read like any mail.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fendrel/mail/imap_antwort.hpp"
#include "fendrel/mail/mime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel::mail;
  bool gegeben = false;
  Antwortleser leser([&](std::string& puffer) {
    if (gegeben) throw std::runtime_error("Verbindung beendet");
    gegeben = true;
    puffer.append(reinterpret_cast<const char*>(data), size);
  });
  std::vector<Antwort> antworten;
  std::size_t gelesen = 0;
  try {
    for (int i = 0; i < 10000; ++i) {
      antworten.push_back(leser.antwort());
      gelesen += antworten.back().text.size();
      for (const auto& l : antworten.back().literale) gelesen += l.size();
    }
  } catch (const std::runtime_error&) {
  }
  if (gelesen > size) std::abort();
  for (const auto& a : antworten)
    for (const char* k : {"UIDVALIDITY", "UIDNEXT", "UID"})
      if (zahl_nach(a.text, k) < 0) std::abort();
  for (auto uid : gesuchte_uids(antworten))
    if (uid < 0) std::abort();
  for (auto& [uid, roh] : abgerufene(antworten)) {
    if (uid < 0) std::abort();
    try {
      parse_message(roh, uid);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
