// What an IMAP server sends, however broken: lines without an end, literals
// announced longer than what comes or past any limit, numbers of any
// length, and all of it without end (the input is sent over and over, as a
// hostile server would). The reader's buffer never holds much more than its
// limit, no answer exceeds it, reading ends when the server stops or the
// limit is passed, and every value taken from it is a UID of zero or more;
// a fetched message is read like any mail.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fendrel/mail/imap_antwort.hpp"
#include "fendrel/mail/mime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel::mail;
  constexpr std::size_t GRENZE = 4096;
  constexpr std::size_t STUECK = 512;             // what one read of the connection brings
  constexpr std::size_t SENDET_HOECHSTENS = 64 * GRENZE;
  std::size_t pos = 0, gesendet = 0;
  Antwortleser leser(
      [&](std::string& puffer) {
        if (size == 0 || gesendet >= SENDET_HOECHSTENS) throw std::runtime_error("Verbindung beendet");
        const std::size_t n = std::min(STUECK, size - pos);
        puffer.append(reinterpret_cast<const char*>(data) + pos, n);
        pos = (pos + n) % size;
        gesendet += n;
        // The memory a reading holds: its limit and one read more.
        if (puffer.size() > GRENZE + STUECK) std::abort();
      },
      GRENZE);
  std::vector<Antwort> antworten;
  std::size_t gelesen = 0;
  try {
    for (int i = 0; i < 10000; ++i) {
      antworten.push_back(leser.antwort());
      std::size_t diese = antworten.back().text.size();
      for (const auto& l : antworten.back().literale) diese += l.size();
      if (diese > GRENZE) std::abort();
      gelesen += diese;
    }
  } catch (const AntwortZuGross&) {
  } catch (const std::runtime_error&) {
  }
  if (gelesen > gesendet) std::abort();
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
