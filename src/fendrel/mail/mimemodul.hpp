#pragma once
// The mail module `fendrel_mime`: GMime (with GLib, GIO and GPGME behind it)
// lives in a shared library of our own beside the program, opened at the
// first message read or written. Linked into the program those libraries
// would be loaded and bound at every start, also of `--version`.
//
// Program and module meet in this header only: a table of functions over
// standard and plain types, fetched through one unmangled entry. The module
// hands over what GMime read, byte for byte; cleaning the text, decoding
// file names and everything else of ours stays in the program
// (mail/mime, mail/ansicht).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::mail {

// One file to attach to an outgoing message.
struct Ausgehend {
  std::string name;  // file name as shown to the recipient
  std::string inhalt;
  std::string mime;  // "application/octet-stream" when empty
};

namespace mimemodul {

struct Zeitpunkt {
  int jahr = 0, monat = 0, tag = 0, stunde = 0, minute = 0, sekunde = 0;
  int versatz_minuten = 0;
};

// A part that counts as an attachment (it carries a file name, is marked as
// attachment, or is embedded by Content-ID without being body text).
struct RohAnhang {
  std::optional<std::string> dateiname;  // as GMime decoded it
  // The raw headers the file name may also stand in.
  std::optional<std::string> disposition_kopf, typ_kopf;
  std::string inhalt;  // decoded bytes
  std::optional<std::string> mime;
  std::optional<std::string> content_id;
};

struct RohNachricht {
  std::optional<std::string> betreff;
  std::optional<std::string> von;  // the From list as one text, when it has an entry
  std::optional<Zeitpunkt> datum;
  std::optional<std::string> message_id;
  std::vector<RohAnhang> anhaenge;  // forwarded messages' own attachments included
};

struct RohAdresse {
  std::optional<std::string> name;
  std::optional<std::string> adresse;  // only for a mailbox (not a group)
};

struct RohBild {
  std::string content_id;  // as the header has it
  std::optional<std::string> mime;
  std::string daten;
};

// What the message view needs beyond `RohNachricht`.
struct RohAnsicht {
  std::optional<RohAdresse> von;   // the first From entry
  std::vector<RohAdresse> an;      // the To, then the Cc mailboxes
  std::string text, html;          // the first body part of each type, not an attachment
  std::vector<RohBild> bilder;     // image parts with a Content-ID, in message order; only with html
};

struct Brief {
  std::string von, an, betreff, text, message_id;
  std::vector<Ausgehend> anhaenge;
};

// Counted up with every change of the table; the program refuses a module
// that states another number.
inline constexpr int SCHNITTSTELLE = 1;

struct Funktionen {
  int schnittstelle = SCHNITTSTELLE;
  // Nothing when the bytes are no message at all.
  std::optional<RohNachricht> (*lesen)(std::string_view roh);
  std::optional<RohAnsicht> (*ansicht)(std::string_view roh);
  // A complete RFC 5322 message with CRLF line ends.
  std::string (*bauen)(const Brief& brief);
};

// The module's one exported symbol.
#define FENDREL_MIME_EINSTIEG "fendrel_mime_funktionen"
using Einstieg = const Funktionen* (*)();

// Program side: the module's functions, opened at the first call from the
// program's own folder (or the build tree). Throws MailError naming the
// paths when the module is missing or does not fit.
const Funktionen& funktionen();

}  // namespace mimemodul
}  // namespace fendrel::mail
