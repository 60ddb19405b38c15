// The shipped catalogues against the program's own texts: every language the
// wizard and the settings offer must hold every message id with the
// placeholders of the German text. A language whose catalogue is not in this
// tree yet is named and left out; English and Polish are always there.
#include <gtest/gtest.h>

#include <iostream>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/katalog.hpp"

namespace fendrel::katalog {
namespace {

TEST(AngeboteneKataloge, HoldEveryTextWithItsPlaceholders) {
  const auto q = standard_quellen();
  std::vector<std::string> da;
  for (const auto& s : i18n::SPRACHEN()) {
    const std::string id(s.id);
    if (id == "de") continue;
    if (!fs::exists(q.locale / id / "LC_MESSAGES" / "fendrel.po")) {
      std::cout << "Katalog " << id << " fehlt in diesem Baum, nicht geprüft.\n";
      continue;
    }
    da.push_back(id);
  }
  for (const char* muss : {"en", "pl"})
    EXPECT_NE(std::find(da.begin(), da.end(), muss), da.end()) << muss << " fehlt";
  const auto probleme = pruefen(q, da);
  std::string liste;
  for (std::size_t i = 0; i < probleme.size() && i < 40; ++i) liste += probleme[i] + "\n";
  EXPECT_TRUE(probleme.empty()) << probleme.size() << " Probleme, die ersten:\n" << liste;
}

}  // namespace
}  // namespace fendrel::katalog
