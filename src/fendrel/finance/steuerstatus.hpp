#pragma once
// The two turnover limits of the small-business rule compared with the
// recorded income: findings with a legal consequence and the same disclaimer
// under each. Only reads; it never changes the tax status. Acknowledged
// findings are kept by key with the other dismissed hints in the settings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::steuerstatus {

inline constexpr int VORWARNUNG_PROZENT = 80;
inline constexpr const char* VORJAHR = "vorjahr";
inline constexpr const char* JAHR = "jahr";
inline constexpr const char* VORWARNUNG = "vorwarnung";
inline constexpr const char* UEBERSCHRITTEN = "ueberschritten";
inline constexpr const char* PRAEFIX = "steuergrenze-";

class GrenzFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

struct Befund {
  int jahr = 0;
  std::string grenze, stufe;
  std::int64_t umsatz_cents = 0, grenze_cents = 0;
  std::string wirkung_ab, text;
  std::int64_t vorschau_cents = 0;
  std::string schluessel() const;
};

// The previous-year limit for the status year, the current-year limit of a year.
std::optional<std::int64_t> vorjahresgrenze(int statusjahr);
std::optional<std::int64_t> jahresgrenze(int jahr);
std::string kein_rat();

// A payment as the limits count it: date and net cents.
struct Zahlung {
  std::string datum;
  std::int64_t netto_cents = 0;
};
// The findings from given figures (pure): payments of this and last year,
// the preview and an extra amount (an invoice not yet issued).
std::vector<Befund> befunde_aus(const std::vector<Zahlung>& dieses_jahr, const std::vector<Zahlung>& vorjahr,
                                std::int64_t vorschau_cents, const std::string& heute, std::int64_t extra_cents = 0);
// All findings from the recorded income, unfiltered.
std::vector<Befund> befunde(db::Connection& conn, const std::string& heute, std::int64_t extra_cents = 0);
// The findings the user should see.
std::vector<Befund> pruefe(db::Connection& conn, const config::Settings& settings, const std::string& heute,
                           std::int64_t extra_cents = 0);
// {"befunde": [{schluessel, grenze, stufe, text, vorschau_cents}], "satz": kein_rat or ""}.
util::Json fuer_anzeige(db::Connection& conn, const config::Settings& settings, const std::string& heute);
// Whether a key names a threshold hint: the prefix, then lower-case letters,
// digits and dashes, at most 64 characters.
bool ist_grenzschluessel(std::string_view schluessel);
void quittieren(const std::filesystem::path& data_dir, const std::string& schluessel, bool nie_wieder = false);
void wieder_anzeigen(config::Settings& settings);

// The tax reason stored with a document's extraction, or nothing.
std::optional<std::string> steuergrund(db::Connection& conn, std::int64_t document_id);
// The note for a small business that receives a reverse-charge invoice: it
// owes that VAT all the same. Empty for a regularly taxed firm and for any
// other reason. A note, never a calculation.
std::string reverse_charge_hinweis(const config::Settings& settings, const std::optional<std::string>& steuergrund);

}  // namespace fendrel::steuerstatus
