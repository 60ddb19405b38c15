#pragma once
// Sending mail: above all the monthly package for the accountant, over the
// SMTP way that the default send account mirrors into the `email` section.
// Nothing is sent without explicit settings, and a password never crosses a
// plain connection.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::mail {

inline constexpr std::uintmax_t GRENZE_BYTES = 20ull * 1024 * 1024;

class VersandFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};

struct VersandErgebnis {
  std::string an, betreff;
  std::vector<std::string> anhaenge;
  std::uintmax_t bytes = 0;
  std::string hinweis;
};

// The monthly package as far as the mail needs it; the ZIP is built elsewhere.
struct Monatspaket {
  std::string monat;  // YYYY-MM
  std::filesystem::path pfad;
  std::uintmax_t groesse = 0;
  std::map<std::string, int> ordner;  // items per top folder
  std::vector<std::string> konten;
  int ausgeschlossen = 0;
  int nachtrag_zeilen = 0;
  int nachzuegler = 0;
  std::vector<std::string> punkte;
  std::string abgleich;  // the cross-check line, or empty
};

// (ready, sentence); the sentence is "bereit" when ready. Never throws.
std::pair<bool, std::string> bereit(const config::Settings& settings,
                                    const std::optional<std::string>& passwort = std::nullopt);
VersandErgebnis sende(const config::Settings& settings, const std::string& an, const std::string& betreff,
                      const std::string& text, const std::vector<std::filesystem::path>& anhaenge = {});
std::string paket_text(const config::Settings& settings, const Monatspaket& paket, bool mit_anhang);
// A short test mail to the accountant's address over the same way as the
// package; nothing is recorded as handed over. Throws VersandFehler.
VersandErgebnis probe(const config::Settings& settings);
// Sends the package and records the hand-over in `email_log`.
VersandErgebnis sende_monatspaket(db::Connection& conn, const config::Settings& settings, const Monatspaket& paket);

}  // namespace fendrel::mail
