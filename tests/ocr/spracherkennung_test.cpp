#include "fendrel/ocr/spracherkennung.hpp"

#include <gtest/gtest.h>

#include "fendrel/ocr/sprachen.hpp"

namespace fendrel::ocr {
namespace {

TEST(Spracherkennung, TableOfCases) {
  struct Fall {
    const char* text;
    std::optional<std::string> sprache;
    double treffer;
  };
  std::string kyrillisch;
  for (int i = 0; i < 40; ++i) kyrillisch += "б";
  const std::vector<Fall> faelle = {
      {"Haus Baum Katze", std::nullopt, 0},
      {"Rechnung Datum Betrag", "de", 3},
      {"Facture Date Total", std::nullopt, 3},  // fr 1 + 1/2 + 1/3 of 3 points
      {"Straße Straße Straße", "de", 3},        // through "strasse"; ß itself adds nothing
      {"", std::nullopt, 0},
      {"12345 67890", std::nullopt, 0},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    Befund b = erkenne(std::string_view(f.text));
    EXPECT_EQ(b.sprache, f.sprache);
    EXPECT_DOUBLE_EQ(b.treffer, f.treffer);
  }
  Befund fr = erkenne(std::string_view("Facture Date Total"));
  ASSERT_FALSE(fr.anteile.empty());
  EXPECT_EQ(fr.anteile[0].first, "fr");
  EXPECT_DOUBLE_EQ(fr.anteile[0].second, 0.611);  // 1.83 points: too few to be sure
  Befund ru = erkenne(kyrillisch);
  EXPECT_EQ(ru.sprache, "ru");
  EXPECT_DOUBLE_EQ(ru.treffer, 10);
  EXPECT_FALSE(erkenne(std::nullopt).sicher());
}

TEST(Spracherkennung, SharesOrderAndMixedDocuments) {
  Befund b = erkenne(std::string_view("Rechnung Rechnung Rechnung Rechnung invoice invoice la"));
  ASSERT_EQ(b.anteile.size(), 5u);
  EXPECT_EQ(b.anteile[0].first, "de");
  EXPECT_DOUBLE_EQ(b.anteile[0].second, 0.571);  // 4 of 7 points
  EXPECT_EQ(b.anteile[1].first, "en");
  EXPECT_DOUBLE_EQ(b.anteile[1].second, 0.286);
  // "la" gives fr, es and it a third each; equal points keep the order of first points.
  EXPECT_EQ(b.anteile[2].first, "fr");
  EXPECT_EQ(b.anteile[3].first, "es");
  EXPECT_EQ(b.anteile[4].first, "it");
  EXPECT_TRUE(b.sicher());
  EXPECT_EQ(b.sprachen(), (std::vector<std::string>{"de", "en"}));
  EXPECT_TRUE(b.mehrsprachig());

  auto seiten = erkenne_seiten({"Sehr geehrte Damen, anbei die Rechnung mit der Bitte um Zahlung",
                                "Faktura nabywca sprzedawca kwota brutto razem do zapłaty"});
  EXPECT_EQ(seiten[0].sprache, "de");
  EXPECT_EQ(seiten[1].sprache, "pl");
  EXPECT_EQ(dokumentsprache("the invoice total is due within days"), "en");
}

TEST(Spracherkennung, ManyLettersWithoutLanguage) {
  // Greek read as Latin letters by an engine that does not know the script.
  EXPECT_TRUE(
      viel_text_ohne_sprache("Tmxoypyo Kaxaothua Apiotepa Tiuodoyio Oiaxeipiotns Eniotpopn"));
  EXPECT_FALSE(viel_text_ohne_sprache("Tmxoypyo Kaxaothua"));
  EXPECT_FALSE(
      viel_text_ohne_sprache("Rechnung Datum Betrag Gesamtbetrag Umsatzsteuer zahlbar innerhalb"));
}

TEST(Sprachen, AutomaticListAndOffer) {
  const std::set<std::string> installiert = {"deu", "eng", "osd", "pol"};
  EXPECT_EQ(automatisch({}, installiert), (std::vector<std::string>{"deu", "eng", "pol"}));
  EXPECT_EQ(automatisch(sprachliste("pol+deu"), installiert),
            (std::vector<std::string>{"pol", "deu", "eng"}));
  EXPECT_EQ(automatisch({"xyz"}, std::nullopt), (std::vector<std::string>{"deu", "eng"}));
  EXPECT_EQ(automatisch({"pol", "xyz"}, std::nullopt), (std::vector<std::string>{"pol"}));
  EXPECT_EQ(automatisch({}, std::set<std::string>{}), (std::vector<std::string>{"deu", "eng"}));
  EXPECT_EQ(sprachliste("+deu++eng+"), (std::vector<std::string>{"deu", "eng"}));
  EXPECT_EQ(code_fuer("el"), "ell");
  EXPECT_EQ(code_fuer("xx"), std::nullopt);

  // A Mac with Vision and without Tesseract: all but Greek readable, Greek not fetchable.
  const std::set<std::string> vision = {"deu", "eng", "pol", "spa", "fra", "ita", "rus", "tur"};
  auto mac = angebot(lesbar(vision, std::set<std::string>{}), false, {"deu", "ell"});
  ASSERT_EQ(mac.size(), 9u);
  EXPECT_EQ(mac[8].kennung, "ell");
  EXPECT_FALSE(mac[8].lesbar);
  EXPECT_FALSE(mac[8].nachladbar);
  EXPECT_TRUE(mac[0].lesbar);
  // Tesseract with deu only: Greek is fetchable; a failed measurement makes all readable.
  auto linux = angebot(lesbar({}, std::set<std::string>{"deu"}), true, {"deu", "ell"});
  EXPECT_TRUE(linux[0].lesbar);
  EXPECT_TRUE(linux[8].nachladbar);
  EXPECT_FALSE(linux[3].nachladbar);  // tur has no digest in this call
  EXPECT_EQ(lesbar({}, std::nullopt).size(), 9u);
}

}  // namespace
}  // namespace fendrel::ocr
