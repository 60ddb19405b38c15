#pragma once
// Straight-line depreciation month by month, on integer cents and dates only:
// the first year gets one twelfth of the annual rate for every month from the
// acquisition month to December. Besides it the low-value limit and the table
// of suggested useful lives. The person decides whether something is an asset
// and how many years apply; this module only suggests and computes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::afa {

inline constexpr std::int64_t GWG_GRENZE_CENTS = 80000;  // 800,00 € net
inline constexpr std::string_view GWG_GRENZE_STAND = "2026";

struct Vorschlag {
  std::string_view name;  // German, translated when shown
  int jahre;
  std::string_view hinweis;  // German, "" when none
};

// The whole useful-life table in its maintained order.
const std::vector<Vorschlag>& vorschlaege();
// Rows whose name contains the trimmed text (Unicode case folding); an empty
// text matches every row; at most `limit`, in table order.
std::vector<Vorschlag> suche(std::string_view text, std::size_t limit = 6);

// The acquisition date is "YYYY-MM-DD" (only year and month matter).
// Depreciation of the calendar year `jahr`.
std::int64_t jahreswert(std::int64_t kosten_cents, std::string_view anschaffung, int jahre, int jahr);
// Remaining book value on 31 December of `jahr` (the full cost before the acquisition year).
std::int64_t restwert(std::int64_t kosten_cents, std::string_view anschaffung, int jahre, int jahr);
// How many months of use fall into `jahr`.
int monate_im_jahr(std::string_view anschaffung, int jahre, int jahr);
// The year of the last rate.
int letztes_jahr(std::string_view anschaffung, int jahre);
// Cost above 0 and at most the low-value limit (information only).
bool ist_gwg(std::int64_t kosten_cents);

}  // namespace fendrel::afa
