// The situation of a stored document, decided without any model, and the
// category after the model when the text names no finance document.
#include "fendrel/intake/belegart.hpp"

#include <gtest/gtest.h>

namespace fendrel::belegart {
namespace {

using namespace std::chrono;
using models::DocumentStatus;

TEST(Sichte, FirstRuleThatAppliesDecides) {
  const models::Date heute{year{2026}, month{12}, day{17}};
  struct Fall {
    const char* name;
    std::optional<std::string> kategorie;
    std::optional<std::string> beleg_art;
    DocumentStatus status;
    bool mit_extraktion;
    std::optional<models::Date> datum;
    models::DocType typ;
    bool mit_betrag;
    bool hat_text;
    const char* erwartet;
  };
  const models::Date gut{year{2024}, month{3}, day{5}};
  const auto I = models::DocumentType::INCOMING_INVOICE;
  const auto O = models::DocumentType::OTHER;
  const auto P = DocumentStatus::PENDING;
  const auto R = DocumentStatus::NEEDS_REVIEW;
  const std::vector<Fall> faelle = {
      {"unterlage wins over a dated extraction", "UNTERLAGE", {}, R, true, gut, I, true, true, "kein_beleg"},
      {"sonstige", "SONSTIGE", {}, R, false, {}, O, false, false, "kein_beleg"},
      {"older hand value KEIN_BELEG", {}, "KEIN_BELEG", R, true, gut, I, true, true, "kein_beleg"},
      {"plausible date", "BELEG", {}, R, true, gut, I, true, true, "einsortierbar"},
      {"hand BELEG with a plausible date", {}, "BELEG", R, true, gut, I, true, true, "einsortierbar"},
      {"hand BELEG without date", {}, "BELEG", R, true, {}, I, true, true, "unklar"},
      {"date before 2000", "BELEG", {}, R, true, models::Date{year{1999}, month{12}, day{31}}, I, true, true,
       "unklar"},
      {"date 400 days ahead is still in", "BELEG", {}, R, true,
       models::Date{sys_days{heute} + days{400}}, I, true, true, "einsortierbar"},
      {"date 401 days ahead", "BELEG", {}, R, true, models::Date{sys_days{heute} + days{401}}, I, true, true,
       "unklar"},
      {"waiting without extraction and without text", {}, {}, P, false, {}, O, false, false,
       "noch_nicht_gelesen"},
      {"read, no text", {}, {}, R, false, {}, O, false, false, "nicht_lesbar"},
      {"text but no extraction", {}, {}, R, false, {}, O, false, true, "unklar"},
      {"OTHER without gross amount", {}, {}, R, true, {}, O, false, true, "kein_beleg"},
      {"OTHER with gross amount", {}, {}, R, true, {}, O, true, true, "unklar"},
  };
  for (const auto& f : faelle) {
    models::DocumentRecord doc;
    doc.kategorie = f.kategorie;
    doc.beleg_art = f.beleg_art;
    doc.status = f.status;
    models::ExtractionRecord ex;
    ex.document_date = f.datum;
    ex.document_type = f.typ;
    if (f.mit_betrag) ex.gross_amount = util::Decimal::from_cents(1190);
    EXPECT_EQ(sichte(doc, f.mit_extraktion ? &ex : nullptr, f.hat_text, heute), f.erwartet) << f.name;
  }
  for (auto s : SITUATIONEN) {
    EXPECT_FALSE(beschriftung(s).empty()) << s;
    EXPECT_EQ(erklaerung(s).empty(), s == "einsortierbar") << s;
  }
}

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
