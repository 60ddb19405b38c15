/*
 * Checks how a readable partner name is taken from the raw texts of a bank booking. ist_kennung
 * tells a bank identifier from a name, ohne_kennung drops identifiers at the front of a text, and
 * name tries counterparty, booking text and purpose in that order. When there are only
 * identifiers, name falls back to the first text that is not blank, and without one it gives an
 * empty string.
 */
#include "fendrel/finance/bankname.hpp"

#include <gtest/gtest.h>

namespace fendrel::bankname {
namespace {

using O = std::optional<std::string_view>;

TEST(Bankname, Identifiers) {
  struct Fall {
    O text;
    bool kennung;
  };
  const Fall faelle[] = {
      {"AB12CD34EF", true},     {" 2024/11-07.X_9 ", true}, {"ABCDEF", false},   {"AB12 CD34", false},
      {"ab12", false},          {"ÄB12", false},            {"", false},         {std::nullopt, false},
      {"12345678901234", true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(std::string(f.text.value_or("<none>")));
    EXPECT_EQ(ist_kennung(f.text), f.kennung);
  }
  // Both leading tokens, TRF/123/X and 12AB, are dropped, and the runs of blanks shrink to one.
  EXPECT_EQ(ohne_kennung("TRF/123/X  12AB  Acme   Trading Ltd"), "Acme Trading Ltd");
  EXPECT_EQ(ohne_kennung("TRF/123 9"), "");
  EXPECT_EQ(ohne_kennung(std::nullopt), "");
}

TEST(Bankname, NamePicksTheFirstRealName) {
  struct Fall {
    O gegenpartei, buchungstext, zweck;
    std::string name;
  };
  const Fall faelle[] = {
      {"CY12345ABC", "TRF98765 Acme Trading Ltd", "x", "Acme Trading Ltd"},
      {" Müller GmbH ", "TRF98765 Acme Trading Ltd", {}, "Müller GmbH"},
      {"AB12 CD34", "Acme", {}, "AB12 CD34"},  // two tokens are no identifier
      {"CY123", "TRF/1/2", "99887766", "CY123"},
      {"CY123", "TRF/1/2", "miete 2024 januar", "miete 2024 januar"},
      {{}, "   ", "4711", "4711"},
      {{}, {}, {}, ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(name(f.gegenpartei, f.buchungstext, f.zweck), f.name);
  }
}

}  // namespace
}  // namespace fendrel::bankname
