// The category after the model when the text names no finance document.
#include "fendrel/intake/belegart.hpp"

#include <gtest/gtest.h>

namespace fendrel::belegart {
namespace {

TEST(NachDemModell, OtherWithoutCurrencyIsAPaperAndASureBelegStays) {
  EXPECT_EQ(nach_dem_modell("Gesamtbetrag zwölf", "other", std::nullopt),
            (Einordnung{std::string("UNTERLAGE"), "modell_unterlage", false, false}));
  EXPECT_EQ(nach_dem_modell("Gesamtbetrag zwölf", "other", std::string("BELEG")).grund, "modell");
  auto widerspruch = nach_dem_modell("Gesamtbetrag 12,00 EUR", "other", std::nullopt);
  EXPECT_EQ(widerspruch.kategorie, "BELEG");
  EXPECT_TRUE(widerspruch.pruefen);
  EXPECT_FALSE(grund_text("modell_unterlage").empty());
  EXPECT_TRUE(grund_text("modell").empty());
}

}  // namespace
}  // namespace fendrel::belegart
