#pragma once
// Reading what an IMAP server answers, apart from the connection it comes
// over: lines, the literals they announce, and the values the client takes
// from them (the UIDs of a search, the messages of a fetch, a number after
// its key). The TLS client and the fuzz target read through the same code.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::mail {

// One answer of the server: its text, with each literal cut out and kept
// (a byte 0x01 marks where it stood).
struct Antwort {
  std::string text;
  std::vector<std::string> literale;
};

// The largest message a fetch takes: a literal announced larger, a line
// longer or one answer larger than this is refused before it is read.
inline constexpr std::size_t MAX_NACHRICHT_BYTES = 64u * 1024u * 1024u;

// An answer past the reader's limit; what the server sends after it is not
// read.
class AntwortZuGross : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Antwortleser {
 public:
  // Appends at least one byte to the buffer, or throws when no more come.
  using Quelle = std::function<void(std::string& puffer)>;
  // A line, a literal and one whole answer hold at most `grenze` bytes
  // (else AntwortZuGross); the buffer never grows much beyond that.
  explicit Antwortleser(Quelle quelle, std::size_t grenze = MAX_NACHRICHT_BYTES)
      : quelle_(std::move(quelle)), grenze_(grenze) {}

  std::string zeile();             // up to CRLF, without it
  std::string bytes(std::size_t n);
  Antwort antwort();               // a line and the literals it announces
  std::size_t grenze() const { return grenze_; }

 private:
  Quelle quelle_;
  std::size_t grenze_;
  std::string puffer_;
};

// The number after "<schluessel> " in an answer (any case), or 0; a number
// of more than 18 digits counts as none.
std::int64_t zahl_nach(const std::string& text, std::string_view schluessel);
// The UIDs of the "* SEARCH" answers.
std::vector<std::int64_t> gesuchte_uids(const std::vector<Antwort>& antworten);
// UID and raw bytes of each message of the "* n FETCH" answers, in order;
// the literals are moved out of the answers.
std::vector<std::pair<std::int64_t, std::string>> abgerufene(std::vector<Antwort>& antworten);

}  // namespace fendrel::mail
