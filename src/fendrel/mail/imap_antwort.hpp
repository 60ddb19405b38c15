#pragma once
// Reading what an IMAP server answers, apart from the connection it comes
// over: lines, the literals they announce, and the values the client takes
// from them (the UIDs of a search, the messages of a fetch, a number after
// its key). The TLS client and the fuzz target read through the same code.
#include <cstdint>
#include <functional>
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

class Antwortleser {
 public:
  // Appends at least one byte to the buffer, or throws when no more come.
  using Quelle = std::function<void(std::string& puffer)>;
  explicit Antwortleser(Quelle quelle) : quelle_(std::move(quelle)) {}

  std::string zeile();             // up to CRLF, without it
  std::string bytes(std::size_t n);
  Antwort antwort();               // a line and the literals it announces

 private:
  Quelle quelle_;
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
