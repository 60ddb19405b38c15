/*
 * Tests the rules that decide whether the own firm issued or received an invoice, without a
 * database or a model. Each test fills an Eingaben with text, model reading, bank evidence or a
 * hand value and passes it to entscheiden with an identity. The result holds a proposal, how far
 * it may be adopted, the reasons for a review and the evidence behind it. Two further tests cover
 * the recognition of the document kind and the way through JSON.
 */
#include "fendrel/intake/richtung.hpp"

#include <gtest/gtest.h>

namespace r = fendrel::richtung;
namespace id = fendrel::identitaet;
using fendrel::util::Json;

namespace {

// The own side for these tests. Its VAT id differs from the one in the law firm's head, which is
// why that one counts as foreign.
id::Identitaet muster() {
  id::Identitaet i;
  i.namen = {{"Muster GmbH", "firma", "Einstellungen"}};
  i.ust_ids = {"DE123456789"};
  i.ibans = {"DE02120300000000202051"};
  return i;
}

bool hat(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Finds a signal anywhere in the evidence, so tests do not depend on its order.
bool hat_signal(const r::Entscheidung& d, const std::string& s) {
  for (const auto& e : d.evidenz)
    if (e.signal == s) return true;
  return false;
}

// Everything but the number of days is already favourable: exact amount, matching counterparty,
// strong evidence. A different outcome can then come only from the days.
r::Evidenz bankevidenz(int tage) {
  r::Evidenz e;
  e.quelle = r::BANK;
  e.signal = "zahlung_aus";
  e.rolle = r::EMPFAENGER;
  e.staerke = r::STARK;
  e.verweis = Json{{"buchung_id", 7}, {"exakt", true}, {"tage", tage}, {"gegenpartei_passt", true}};
  return e;
}

}  // namespace

// The model has issuer and recipient reversed. With two signals in the text the rules overrule it;
// with one they still propose "eingang" but leave the decision to a person.
TEST(Richtung, LawFirmInvoiceReadSwapped) {
  const std::string kopf = "Kanzlei Recht Partner\nUSt-IdNr.: DE 999888777\n";
  const std::string rest =
      "\nTo: Muster GmbH\nHauptstraße 5\n\nRechnung Nr. 17\nHonorar 1.000,00\n\n"
      "Kanzlei Recht Partner, Managing Partner Dr. Kurz, Amtsgericht Wien\n";
  r::Eingaben ein;
  ein.modell_aussteller = "Muster GmbH";
  ein.modell_empfaenger = "Kanzlei Recht Partner";
  ein.modell_richtung = "outgoing";

  ein.text = kopf + rest;  // label plus the firm's foreign VAT id in the head
  auto d = r::entscheiden(muster(), ein);
  EXPECT_EQ(d.vorschlag, "eingang");
  EXPECT_EQ(d.uebernahme, "automatisch");
  EXPECT_TRUE(d.rollen_getauscht);
  EXPECT_TRUE(hat(d.hinweise, "modell_ueberstimmt_text"));
  EXPECT_TRUE(hat(d.hinweise, "modellrichtung_abweichend"));
  EXPECT_TRUE(hat_signal(d, "fremde_ustid_kopf"));
  EXPECT_EQ(d.document_type(), "INCOMING_INVOICE");
  EXPECT_EQ(d.aussteller, "Kanzlei Recht Partner");  // swapped back
  EXPECT_EQ(d.empfaenger, "Muster GmbH");

  // Without the VAT line the label stands alone against the model. The proposal stays, but the
  // type becomes INVOICE_UNRESOLVED until someone has looked at it.
  ein.text = "Kanzlei Recht Partner\n" + rest;  // only the label
  d = r::entscheiden(muster(), ein);
  EXPECT_EQ(d.vorschlag, "eingang");
  EXPECT_EQ(d.uebernahme, "pruefen");
  EXPECT_EQ(r::pruefgruende(d), std::vector<std::string>{"richtung_widerspruch"});
  EXPECT_EQ(d.document_type(), "INVOICE_UNRESOLVED");
}

TEST(Richtung, RuleTable) {
  // An empty optional in the inputs means that the model said nothing; in vorschlag it means that
  // no proposal is expected. The last field has a default, so only the rows without an identity
  // have to set it.
  struct Fall {
    const char* name;
    std::string text;
    std::optional<std::string> m_aus, m_emp, m_richtung;
    std::optional<std::string> vorschlag;
    std::string uebernahme;
    std::vector<std::string> gruende;
    bool leere_identitaet = false;
  };
  // In self-billing the customer writes the document, so "Von: Muster GmbH" leads to "eingang"
  // there. A label also reaches across one blank line to the name below it. "Muster Consulting
  // GmbH" is merely similar to the own name, which is enough for a proposal but not for automatic
  // adoption.
  const Fall faelle[] = {
      {"no identity, model direction", "Rechnung\n", std::nullopt, std::nullopt, "incoming", "eingang", "pruefen",
       {"richtung_identitaet_fehlt"}, true},
      {"no identity, no direction", "Rechnung\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ungeklaert",
       {"richtung_identitaet_fehlt"}, true},
      {"model recipient vs footer issuer", "Rechnung\nFoo AG\n\nGeschäftsführer der Muster GmbH: Hans\n", "Foo AG",
       "Muster GmbH", std::nullopt, "ausgang", "pruefen", {"richtung_widerspruch"}},
      {"both sides in the text", "Rechnung an: Muster GmbH\n\n\n\n\n\n\nHandelsregister Muster GmbH HRB 1\n",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ungeklaert", {"richtung_beide_seiten"}},
      {"credit note", "Gutschrift Nr. 4\nRechnung an: Muster GmbH\n", std::nullopt, std::nullopt, std::nullopt,
       "eingang", "pruefen", {"richtung_dokumentart"}},
      {"self-billing", "Selbstabrechnung\nVon: Muster GmbH\n", std::nullopt, std::nullopt, std::nullopt, "eingang",
       "pruefen", {"richtung_dokumentart"}},
      {"model name not in text", "Rechnung\nFoo AG\n", "Foo AG", "Muster GmbH", std::nullopt, std::nullopt,
       "ungeklaert", {"richtung_keine_partei"}},
      {"label, blank line, own firm", "Rechnung an:\n\nMuster GmbH\nWeg 1\n", std::nullopt, std::nullopt,
       std::nullopt, "eingang", "automatisch", {}},
      {"similar name only", "Rechnung an: Muster Consulting GmbH\n", std::nullopt, std::nullopt, std::nullopt,
       "eingang", "pruefen", {"richtung_nur_aehnlich"}},
      {"street beginning with An is no label", "An der Muster GmbH 5\n\nfoo\n", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "ungeklaert", {"richtung_keine_partei"}},
  };
  for (const auto& f : faelle) {
    r::Eingaben ein;
    ein.text = f.text;
    ein.modell_aussteller = f.m_aus;
    ein.modell_empfaenger = f.m_emp;
    ein.modell_richtung = f.m_richtung;
    auto d = r::entscheiden(f.leere_identitaet ? id::Identitaet{} : muster(), ein);
    EXPECT_EQ(d.vorschlag, f.vorschlag) << f.name;
    EXPECT_EQ(d.uebernahme, f.uebernahme) << f.name;
    EXPECT_EQ(d.gruende, f.gruende) << f.name;
  }
}

// A party name that does not occur in the document is recorded with the role "erwaehnt", which
// supports neither side. A name the model made up can therefore not decide the direction.
TEST(Richtung, ModelNameNotInTextGivesOnlyHint) {
  r::Eingaben ein;
  ein.text = "Rechnung\nFoo AG\n";
  ein.modell_empfaenger = "Muster GmbH";
  auto d = r::entscheiden(muster(), ein);
  ASSERT_EQ(d.evidenz.size(), 1u);
  EXPECT_EQ(d.evidenz[0].signal, "modell_empfaenger_nicht_im_text");
  EXPECT_EQ(d.evidenz[0].rolle, "erwaehnt");
}

// The text does not name the own firm, so the payment is the only evidence. Three days from the
// invoice it is enough for automatic adoption; at 50 days the case goes to review with
// "richtung_nur_bank".
TEST(Richtung, BankAloneNeedsR7) {
  r::Eingaben ein;
  ein.text = "KASSENBON\nBäckerei Korn\nSumme 4,20\n";
  ein.modell_aussteller = "Bäckerei Korn";
  ein.bank = {bankevidenz(3)};
  auto d = r::entscheiden(muster(), ein);
  EXPECT_EQ(d.uebernahme, "automatisch");
  EXPECT_EQ(d.vorschlag, "eingang");
  EXPECT_TRUE(hat(d.hinweise, "bank_name_bestaetigt"));
  ein.bank = {bankevidenz(50)};
  d = r::entscheiden(muster(), ein);
  EXPECT_EQ(d.uebernahme, "pruefen");
  EXPECT_EQ(d.gruende, std::vector<std::string>{"richtung_nur_bank"});
}

// The text points the other way, with a credit note issued by the own firm, yet the type set by
// hand decides and no review reason is added.
TEST(Richtung, HandDirectionWins) {
  r::Eingaben ein;
  ein.text = "Gutschrift\nVon: Muster GmbH\n";
  ein.hand = Json{{"document_type", "INCOMING_INVOICE"}};
  auto d = r::entscheiden(muster(), ein);
  EXPECT_EQ(d.uebernahme, "hand");
  EXPECT_EQ(d.richtung(), "eingang");
  EXPECT_TRUE(d.gruende.empty());  // no document-kind step after a hand direction
  EXPECT_TRUE(r::pruefgruende(d).empty());
}

// The kind depends on where a word stands. "Gutschrift" counts at the start of a line, even
// indented, but not in "Keine Gutschrift". "Angebot" must be a whole word, so "Angebotsannahme"
// does not count, and a later "Rechnung" outweighs it. Texts without another kind count as
// "rechnung".
TEST(Richtung, Dokumentart) {
  const std::pair<const char*, const char*> faelle[] = {
      {"Abrechnung per Gutschrift\n", "selbstabrechnung"},
      {"Gutschrift gem. § 14 Abs. 2 UStG", "selbstabrechnung"},
      {"Self billing invoice", "selbstabrechnung"},
      {"Stornorechnung zu Nr. 3", "storno"},
      {"Betreff\n  Gutschrift Nr. 2", "gutschrift"},
      {"Keine Gutschrift", "rechnung"},
      {"PRO FORMA invoice", "proforma"},
      {"Angebot Nr. 12\nfoo", "angebot"},
      {"Angebot Nr. 12\nRechnung folgt", "rechnung"},
      {"Angebotsannahme\n", "rechnung"},
  };
  for (const auto& [text, art] : faelle) EXPECT_EQ(r::dokumentart(text), art) << text;
}

TEST(Richtung, JsonRoundTripKeepsUmlauts) {
  r::Eingaben ein;
  ein.text = "Rechnung an: Muster GmbH\nGrüße\n";
  ein.modell_richtung = "incoming";
  auto d = r::entscheiden(muster(), ein);
  const Json j = d.als_json();
  EXPECT_EQ(j["evidenz"][0]["verweis"]["stufe"], "gleich");
  // An unknown page is written as null and not left out, so the key is there for readers of the
  // JSON.
  EXPECT_EQ(j["evidenz"][0]["seite"], nullptr);
  auto zurueck = r::Entscheidung::aus_json(j);
  // Compares the JSON of both sides, so a field that aus_json failed to read back would show up
  // here.
  EXPECT_EQ(zurueck.als_json(), j);
  EXPECT_NE(fendrel::util::dumps(j, {.ensure_ascii = false}).find("Muster GmbH"), std::string::npos);
}
