/*
 * Exercises the supplier name logic in three steps: deciding whether a stored supplier is
 * implausible, finding a company name in the document text, and combining both in pruefen. The
 * extractions come from with_item, which pairs one supplier with one line item, since a supplier
 * that merely repeats an item description counts as misread.
 */
#include "fendrel/values/firmenname.hpp"

#include <gtest/gtest.h>

namespace fendrel::firmenname {
namespace {

models::Extraction with_item(std::optional<std::string> supplier, const char* description) {
  models::Extraction e;
  e.document_type = models::DocumentType::RECEIPT;
  e.supplier = std::move(supplier);
  models::LineItem item;
  item.position = 1;
  item.description = description;
  e.line_items.push_back(item);
  return e;
}

TEST(Firmenname, Unglaubwuerdig) {
  EXPECT_TRUE(unglaubwuerdig(with_item(std::nullopt, "Kaffee")));
  EXPECT_TRUE(unglaubwuerdig(with_item("  ", "Kaffee")));
  EXPECT_TRUE(unglaubwuerdig(with_item("X", "Kaffee")));
  EXPECT_TRUE(unglaubwuerdig(with_item("Kaffee", "kaffee")));
  // Case is ignored, and a longer supplier is already implausible when the description merely
  // starts with it.
  EXPECT_TRUE(unglaubwuerdig(with_item("Espresso", "Espresso doppio 2x")));
  EXPECT_FALSE(unglaubwuerdig(with_item("Bio", "Bio Milch")));  // short names need equality
  EXPECT_FALSE(unglaubwuerdig(with_item("Muster Handel", "Kaffee")));
}

TEST(Firmenname, AusText) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Each hit ends at its legal form, so the address behind it is cut off, as are labels such as
  // "Rechnung von" before it. A final dot goes too: "Beispiel Ltd." gives "Beispiel Ltd". The
  // addressee after "Rechnung an" and the bank on an IBAN line are no issuers.
  const Case cases[] = {
      {"Muster Handel GmbH · Hauptstraße 1\nKaffee 3,50", "Muster Handel GmbH"},
      {"Rechnung: Muster Handel GmbH\nPosten", "Muster Handel GmbH"},
      {"Rechnung von Muster Handel GmbH", "Muster Handel GmbH"},
      {"Rechnung an Muster Handel GmbH\nPosten", std::nullopt},
      {"Bankverbindung\nIBAN DE12 Muster Bank AG", std::nullopt},
      {"Kaffee\n\nDanke\nBeispiel Ltd.", "Beispiel Ltd"},
      {"Hauptstr. 5, Alpha Beta GmbH & Co. KG", "Alpha Beta GmbH & Co. KG"},
      {"Nowak Handel sp. z o.o.", "Nowak Handel sp. z o.o"},
      {"Foo UG (haftungsbeschränkt) | Weg 2", "Foo UG (haftungsbeschränkt)"},
      {"X. AG", std::nullopt},  // too short once reduced
      {"Muster ag", std::nullopt},  // short legal forms are case-sensitive
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(aus_text(c.text, {}), c.expected) << c.text;
}

TEST(Firmenname, OwnCompanySkipped) {
  const char* text = "Meine Firma GmbH\nLieferant: Andere Werke AG\nPosten";
  EXPECT_EQ(aus_text(text, {}), "Meine Firma GmbH");
  // The own name is given without its legal form and still excludes "Meine Firma GmbH", so the
  // search moves on to the next line.
  EXPECT_EQ(aus_text(text, {"Meine Firma"}), "Andere Werke AG");
  // A name that reduces to nothing excludes nothing.
  EXPECT_EQ(aus_text(text, {"Ωμέγα"}), "Meine Firma GmbH");
}

TEST(Firmenname, Pruefen) {
  const char* text = "Muster Handel GmbH · Hauptstraße 1\nKaffee 3,50";
  // The supplier equals the item description, so it is implausible and the text may replace it.
  auto [fixed, changed] = pruefen(with_item("Kaffee", "Kaffee"), text, {});
  EXPECT_TRUE(changed);
  EXPECT_EQ(fixed.supplier, "Muster Handel GmbH");

  // A plausible supplier is never replaced.
  auto [kept, c2] = pruefen(with_item("Ganz Anderer Laden", "Kaffee"), text, {});
  EXPECT_FALSE(c2);
  EXPECT_EQ(kept.supplier, "Ganz Anderer Laden");

  // The issuer of an outgoing invoice is the user.
  auto outgoing = with_item(std::nullopt, "Beratung");
  outgoing.document_type = models::DocumentType::OUTGOING_INVOICE;
  auto [out, c3] = pruefen(outgoing, text, {});
  EXPECT_FALSE(c3);
  EXPECT_EQ(out.supplier, std::nullopt);

  // Nothing in the text: no change.
  auto [none, c4] = pruefen(with_item(std::nullopt, "Kaffee"), "Kaffee 3,50", {});
  EXPECT_FALSE(c4);
}

}  // namespace
}  // namespace fendrel::firmenname
