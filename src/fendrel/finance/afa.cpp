/*
 * Computes depreciation from one cumulative figure: the cost written off up to the end of a given
 * year. The amount for a year is the difference between two such figures and the book value is the
 * cost minus one of them, so rounding errors do not add up over the years. Nothing is stored apart
 * from the fixed table of suggestions, which the search filters.
 */
#include "fendrel/finance/afa.hpp"

#include <algorithm>
#include <stdexcept>

#include "fendrel/util/text.hpp"

namespace fendrel::afa {

namespace {

constexpr std::string_view SEIT_2021 = "oder 1 Jahr seit 2021";

struct JahrMonat {
  int jahr, monat;
};

// Reads fixed positions: "2024-03-15" gives 2024 and 3. The month must be 1 to 12, as the month
// count builds on it. Text that is not numeric makes std::stoi throw.
JahrMonat zerlegen(std::string_view datum) {
  if (datum.size() < 7) throw std::invalid_argument("Anschaffungsdatum unlesbar");
  return {std::stoi(std::string(datum.substr(0, 4))), std::stoi(std::string(datum.substr(5, 2)))};
}

// Months of use up to 31 December of `jahr`; the acquisition month counts in full.
std::int64_t monate_bis(JahrMonat a, int jahr) {
  if (jahr < a.jahr) return 0;
  // Bought in March 2024: 13 - 3 = 10 months by the end of 2024, and 22 by the end of 2025.
  return static_cast<std::int64_t>(jahr - a.jahr) * 12 + (13 - a.monat);
}

// Cumulative depreciation up to 31 December of `jahr`: cost × m ÷ N to the
// nearest cent, halves upward, with m capped at N.
std::int64_t kumuliert(std::int64_t kosten, JahrMonat a, int jahre, int jahr) {
  // Also keeps the divisor below from being zero.
  if (jahre < 1 || kosten <= 0) return 0;
  const std::int64_t n = static_cast<std::int64_t>(jahre) * 12;
  const std::int64_t m = std::min(monate_bis(a, jahr), n);
  // Adding n before dividing by 2n rounds to the nearest cent: 100000 cents over 36 months, after
  // 10 months, gives 2000036 / 72 = 27778. The 128-bit type keeps the product from overflowing.
  const __int128 z = static_cast<__int128>(kosten) * m * 2 + n;
  return static_cast<std::int64_t>(z / (2 * n));
}

}  // namespace

const std::vector<Vorschlag>& vorschlaege() {
  static const std::vector<Vorschlag> tabelle = {
      {"Computer, Notebook", 3, SEIT_2021},
      {"Monitor, Drucker, Scanner", 3, SEIT_2021},
      {"Software", 3, SEIT_2021},
      {"Server, Netzwerk", 3, SEIT_2021},
      {"Smartphone, Tablet", 5, ""},
      {"Telefonanlage", 10, ""},
      {"Kamera, Foto und Video", 7, ""},
      {"Beamer, Fernseher, Bildschirm groß", 7, ""},
      {"Schreibtisch, Büromöbel", 13, ""},
      {"Bürostuhl", 13, ""},
      {"Regal, Schrank, Ladeneinrichtung", 13, ""},
      {"Pkw", 6, ""},
      {"Lkw, Transporter", 9, ""},
      {"Motorrad, Roller", 7, ""},
      {"Fahrrad, E-Bike, Lastenrad", 7, ""},
      {"Anhänger", 11, ""},
      {"Werkzeug, Elektrowerkzeug", 7, ""},
      {"Maschine, Werkbank", 10, ""},
      {"Kaffeemaschine, Gastronomiegerät", 5, ""},
      {"Kühlschrank, Gefrierschrank", 10, ""},
      {"Kasse, Kassensystem", 6, ""},
      {"Klimagerät, Heizgerät mobil", 11, ""},
      {"Musikinstrument, Tontechnik", 10, ""},
      {"Container, Bauwagen", 10, ""},
      {"Sonstiges Gerät", 5, ""},
  };
  return tabelle;
}

std::vector<Vorschlag> suche(std::string_view text, std::size_t limit) {
  const auto nadel = util::casefold(util::strip(text));
  std::vector<Vorschlag> out;
  for (const auto& v : vorschlaege()) {
    if (out.size() >= limit) break;
    if (nadel.empty() || util::casefold(v.name).find(nadel) != std::string::npos) out.push_back(v);
  }
  return out;
}

// For 100000 cents, March 2024 and 3 years, the amounts are 27778, 33333, 33333 and 5556, which
// add up to exactly the cost.
std::int64_t jahreswert(std::int64_t kosten, std::string_view anschaffung, int jahre, int jahr) {
  auto a = zerlegen(anschaffung);
  return kumuliert(kosten, a, jahre, jahr) - kumuliert(kosten, a, jahre, jahr - 1);
}

std::int64_t restwert(std::int64_t kosten, std::string_view anschaffung, int jahre, int jahr) {
  return kosten - kumuliert(kosten, zerlegen(anschaffung), jahre, jahr);
}

int monate_im_jahr(std::string_view anschaffung, int jahre, int jahr) {
  auto a = zerlegen(anschaffung);
  const std::int64_t n = static_cast<std::int64_t>(std::max(jahre, 0)) * 12;
  // Both counts are capped at the full term, so years after its end give 0.
  return static_cast<int>(std::min(monate_bis(a, jahr), n) - std::min(monate_bis(a, jahr - 1), n));
}

int letztes_jahr(std::string_view anschaffung, int jahre) {
  auto a = zerlegen(anschaffung);
  if (jahre < 1) return a.jahr;
  // Counts from January of the acquisition year to the last month of use. For 3 years, a start in
  // March gives (2 + 36 - 1) / 12 = 3 years later, a start in January 2 years later.
  return a.jahr + (a.monat - 1 + jahre * 12 - 1) / 12;
}

bool ist_gwg(std::int64_t kosten) { return kosten > 0 && kosten <= GWG_GRENZE_CENTS; }

}  // namespace fendrel::afa
