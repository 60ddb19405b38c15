#include "fendrel/db/wertordnung.hpp"

namespace fendrel::db {

int sqlite_vergleich(const Wert& a, const Wert& b) {
  auto rang = [](Wert::Art art) {
    switch (art) {
      case Wert::Art::null: return 0;
      case Wert::Art::integer:
      case Wert::Art::real: return 1;
      case Wert::Art::text: return 2;
      case Wert::Art::blob: return 3;
    }
    return 3;
  };
  const int ra = rang(a.art()), rb = rang(b.art());
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    if (a.art() == Wert::Art::integer && b.art() == Wert::Art::integer)
      return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
    const auto x = static_cast<long double>(a.art() == Wert::Art::integer ? a.as_int() : a.as_double());
    const auto y = static_cast<long double>(b.art() == Wert::Art::integer ? b.as_int() : b.as_double());
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const int c = a.bytes().compare(b.bytes());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace fendrel::db
