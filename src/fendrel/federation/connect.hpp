#pragma once
// Pairing with the vendor's connect service: a code redeemed once gives a mail
// box with its servers, an optional phone tunnel and the paid-until date. The
// passwords and the tunnel token go to the credential store; the settings keep
// only names, servers and dates.
#include <cstdint>
#include <string>
#include <string_view>

#include "fendrel/core/config.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::connect {

inline constexpr std::string_view KONTO = "Connect";
inline constexpr std::string_view REGEL = "Connect: alle Belege";
inline constexpr std::string_view PFAD = "/api/connect/koppeln";
// The service's mail server when its answer names none.
inline constexpr std::string_view MAILSERVER = "mail.connect.fendrel.example";
inline constexpr double ZEITLIMIT_SEKUNDEN = 20;

// A refusal of the code or of the service: one sentence for the user.
class ConnectFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

struct Server {
  std::string host;
  std::int64_t port = 0;
  std::string verschluesselung;
};

// What the service hands over for a redeemed code.
struct Zugang {
  std::string kennung;
  std::string adresse;
  std::string passwort;
  Server imap;                 // host filled in, port 993 unless given
  std::optional<Server> smtp;  // port 587 and "starttls" unless given
  std::string tunnel_host;
  std::string tunnel_token;
  std::string bezahlt_bis;  // first 10 characters as reported
};

// The code trimmed, inner runs of blanks made one blank.
std::string code_bereinigen(std::string_view code);

// Posts the code once to `<connect.dienst>/api/connect/koppeln`. Throws
// ConnectFehler, or SecretsLocked before posting when no password could be
// stored (a code is good only once).
Zugang einloesen(const config::Settings& s, std::string_view code);

// Enters the access data: stores the secrets first, then changes `s` (the
// caller saves it).
void eintragen(config::Settings& s, const Zugang& z);

// Both of the above against the service named in `s`.
void koppeln(config::Settings& s, std::string_view code);

// Removes everything pairing entered, secrets included; nothing is sent to the service.
void trennen(config::Settings& s);

util::Json lage(const config::Settings& s);

}  // namespace fendrel::connect
