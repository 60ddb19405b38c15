/*
 * Checks how an invoice is frozen into canonical JSON text and read back, so that an issued
 * document can be rebuilt later. Freezing must be repeatable, thawing must give an equal invoice,
 * fill in defaults for fields that older texts lack, and refuse damaged ones. Two neighbouring
 * pieces are covered as well: choosing the tax treatment from a dated history of statuses, and the
 * preview that adds an invoice to the recorded income of a small business.
 */
#include "fendrel/rechnungen/stand.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "muster.hpp"

namespace fendrel::rechnungen::stand {
namespace {

using muster::d;
using muster::tag;
using util::Json;

// Begins with a blank because it is appended directly to the refusal sentences.
const std::string RAT = " Die Behandlung klären Sie bitte mit Ihrer Steuerberatung.";

TEST(Steuerbehandlung, HistoryDecidesOrRefuses) {
  // An entry holds from its own date onwards, so with this history 1 July 2026 already counts as
  // regular taxation.
  const Verlauf wechsel = {{tag(2025, 1, 1), "kleinunternehmer"}, {tag(2026, 7, 1), "regelbesteuerung"}};
  struct Fall {
    std::string name;
    Verlauf verlauf;
    Datum rechnung, leistung, heute;
    std::string ergebnis;  // "kleinunternehmer", "regel" or the refusal
  };
  // The invoice day, the supply day and today are all weighed against the changes. An invoice of
  // 20 June is refused when today is 1 September, because the change of 1 July lies in between,
  // but it passes when today is 25 June. A supply on 28 June invoiced on 5 July straddles the same
  // change and is refused too.
  const std::vector<Fall> faelle = {
      {"no history", {}, tag(2026, 6, 20), tag(2026, 6, 10), tag(2026, 6, 25),
       "Bitte wählen Sie zuerst Ihren Steuerstatus in den Einstellungen."},
      {"back-dated across a change", wechsel, tag(2026, 6, 20), tag(2026, 6, 10), tag(2026, 9, 1),
       "Das Rechnungsdatum liegt vor einem Wechsel Ihres Steuerstatus." + RAT},
      {"the change still ahead", wechsel, tag(2026, 6, 20), tag(2026, 6, 10), tag(2026, 6, 25), "kleinunternehmer"},
      {"change between supply and invoice", wechsel, tag(2026, 7, 5), tag(2026, 6, 28), tag(2026, 7, 5),
       "Zwischen Leistungs- und Rechnungsdatum hat Ihr Steuerstatus gewechselt." + RAT},
      {"supply before the first entry", wechsel, tag(2025, 1, 10), tag(2024, 12, 20), tag(2025, 1, 10),
       "Das Datum liegt vor dem ersten Eintrag Ihres Steuerstatus." + RAT},
      {"invoice before the first entry", wechsel, tag(2024, 12, 31), tag(2025, 1, 2), tag(2025, 1, 10),
       "Das Datum liegt vor dem ersten Eintrag Ihres Steuerstatus." + RAT},
      {"after the change", wechsel, tag(2026, 7, 10), tag(2026, 7, 1), tag(2026, 9, 1), "regel"},
      {"an entry in the future does not block today", {{tag(2025, 1, 1), "regelbesteuerung"}, {tag(2027, 1, 1), "kleinunternehmer"}},
       tag(2026, 10, 1), tag(2026, 9, 30), tag(2026, 10, 1), "regel"},
      {"a change dated the invoice day itself", wechsel, tag(2026, 7, 1), tag(2026, 7, 1), tag(2026, 9, 1), "regel"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A result and a refusal are compared with the same expected text, so a case that goes the
    // wrong way fails on the text without a separate flag.
    try {
      Steuerstatus s = steuerbehandlung(f.verlauf, f.rechnung, f.leistung, f.heute);
      EXPECT_EQ(text_von(s), f.ergebnis);
    } catch (const Gesperrt& e) {
      EXPECT_EQ(e.what(), f.ergebnis);
      EXPECT_EQ(e.fehlerart(), Fehlerart::ungueltig);
    }
  }
}

Felder kleine_rechnung() {
  // The figures force rounding: 1.5 times 66.67 is 100.005, which becomes 100.01. With 7.00 and
  // 19.00 tax the invoice comes to 226.01 gross.
  Felder f = muster::grund("K", muster::einzelunternehmer(), Steuerstatus::regel,
                           {{.bezeichnung = "Prüfung", .menge = d("1.5"), .einzelpreis = d("66.67"), .satz = 7},
                            {.bezeichnung = "Übersetzung", .menge = 1, .einzelpreis = d("100"), .satz = 19}});
  f.empfaenger.name = "Müller & Söhne";
  return f;
}

TEST(Einfrieren, CanonicalTextWithExactDecimals) {
  const std::string t = einfrieren(Rechnung(kleine_rechnung()));
  // sorted keys at every level, no whitespace, UTF-8 unescaped
  EXPECT_EQ(t, kanonisch(util::loads(t)));
  EXPECT_EQ(t.find("\\u"), std::string::npos);
  EXPECT_NE(t.find("\"name\":\"Müller & Söhne\""), std::string::npos);
  // Finding the text at position 0 amounts to a test of how it starts; "behandlung" comes first
  // because the keys are sorted.
  EXPECT_EQ(t.rfind("{\"behandlung\":{\"befreiungscode\":\"\",\"gruppen\":[", 0), 0u);
  // decimals keep the text they were entered or computed with
  EXPECT_NE(t.find("{\"bezeichnung\":\"Prüfung\",\"einheit\":\"C62\",\"einzelpreis\":\"66.67\",\"menge\":\"1.5\","
                   "\"rabatt\":\"0\",\"satz\":\"7\"}"),
            std::string::npos);
  // An entered 100 stays "100", while the computed base of the same position is written as
  // "100.00" below.
  EXPECT_NE(t.find("\"einzelpreis\":\"100\""), std::string::npos);
  // The groups run from the higher rate to the lower, although the 7 % position was entered first.
  EXPECT_NE(t.find("\"gruppen\":[{\"basis\":\"100.00\",\"kategorie\":\"S\",\"satz\":\"19\",\"steuer\":\"19.00\"},"
                   "{\"basis\":\"100.01\",\"kategorie\":\"S\",\"satz\":\"7\",\"steuer\":\"7.00\"}],\"hinweis\":\"\","
                   "\"kategorie\":\"S\"}"),
            std::string::npos);
  EXPECT_NE(t.find("\"summen\":{\"basis\":\"200.01\",\"brutto\":\"226.01\",\"netto\":\"200.01\",\"steuer\":\"26.00\","
                   "\"zahlbetrag\":\"226.01\"}}"),
            std::string::npos);
  // A missing date or rate is null, whereas a missing text is an empty string.
  EXPECT_NE(t.find("\"bezug_datum\":null,\"bezug_nummer\":\"\""), std::string::npos);
  EXPECT_NE(t.find("\"kurs\":null,\"kurs_datum\":null"), std::string::npos);
  EXPECT_NE(t.find("\"kleinbetrag\":false"), std::string::npos);
  EXPECT_NE(t.find("\"mahnstufe\":0"), std::string::npos);
  EXPECT_NE(t.find("\"datum\":\"2026-10-01\""), std::string::npos);

  Json stand = util::loads(t);
  EXPECT_EQ(stand.size(), 4u);
  EXPECT_EQ(stand["fassung"], 1);
  // A field added to the invoice changes this count. Texts frozen earlier will not contain it, so
  // thawing then needs a default, as tested further down.
  EXPECT_EQ(stand["rechnung"].size(), 35u);  // one key per field
  EXPECT_EQ(stand["rechnung"]["aussteller"].size(), 22u);
}

TEST(Einfrieren, EveryReferenceInvoiceFreezesStablyAndThawsToItself) {
  for (const auto& [name, r] : muster::FAELLE()) {
    SCOPED_TRACE(name);
    const std::string eins = einfrieren(r), zwei = einfrieren(r);
    EXPECT_EQ(eins, zwei);
    Rechnung zurueck = auftauen(eins);
    EXPECT_TRUE(zurueck == r);
    EXPECT_EQ(einfrieren(zurueck), eins);
    // The sums are recomputed from the thawed fields, so equal gross amounts show that nothing
    // needed for the calculation was lost.
    EXPECT_EQ(zurueck.brutto().to_string(), r.brutto().to_string());
  }
  // the fixed taxes, allowances and interim invoices travel too
  const std::string t = einfrieren(muster::FAELLE().at("teilstorno-rest"));
  // Fixed taxes are stored as a list of pairs of rate and amount, with the decimals as text.
  EXPECT_NE(t.find("\"steuer_fest\":[[\"19\",\"21.82\"],[\"7\",\"3.48\"]]"), std::string::npos);
  EXPECT_NE(einfrieren(muster::FAELLE().at("schluss")).find("\"gruppen\":[[\"19\",\"1800.00\",\"342.00\"]]"),
            std::string::npos);
}

TEST(Auftauen, AnOlderStateWithoutLaterFieldsReadsWithDefaults) {
  Rechnung r(kleine_rechnung());
  Json stand = als_json(r);
  Json& re = stand["rechnung"];
  // Simulates an older text by removing keys from a current one. The invoice uses the default for
  // each of these fields, which is why the thawed copy can still equal it.
  for (auto k : {"rechnungsart", "nachlaesse", "steuer_fest", "vorrechnungen", "korrektur", "kleinbetrag",
                 "leistung_von", "skonto_tage", "mahnstufe", "sprache", "steuerfall", "art", "kurs"})
    re.erase(k);
  re["positionen"][0].erase("rabatt");
  // An empty text stands for no discount and, on the next line, for no date, just like a missing
  // key.
  re["positionen"][1]["rabatt"] = "";
  re["gueltig_bis"] = "";
  Rechnung alt = auftauen(kanonisch(stand));
  EXPECT_TRUE(alt == r);
  EXPECT_EQ(alt.felder().rechnungsart, Rechnungsart::normal);
  EXPECT_TRUE(alt.felder().nachlaesse.empty());
  EXPECT_TRUE(alt.felder().steuer_fest.empty());
  // behandlung and summen are never read back: the document computes them again
  stand = als_json(r);
  // A wrong total is planted on purpose: thawing must ignore it and arrive at 226.01 again.
  stand["summen"]["brutto"] = "1.00";
  stand.erase("behandlung");
  EXPECT_EQ(auftauen(kanonisch(stand)).brutto().to_string(), "226.01");
}

TEST(Auftauen, DamagedStatesAreRefused) {
  const Json gut = als_json(Rechnung(kleine_rechnung()));
  struct Fall {
    std::string name;
    std::function<void(Json&)> aendern;
  };
  // Each change spoils one thing in a good state. The quantity 1.5 is refused as a JSON number
  // although "1.5" as text is fine, since decimals travel as text. A list of allowances may be
  // missing altogether, but an entry that is present needs its keys.
  const std::vector<Fall> faelle = {
      {"missing number", [](Json& s) { s["rechnung"].erase("nummer"); }},
      {"missing recipient", [](Json& s) { s["rechnung"].erase("empfaenger"); }},
      {"unknown party key", [](Json& s) { s["rechnung"]["aussteller"]["fax"] = "1"; }},
      {"invalid date", [](Json& s) { s["rechnung"]["datum"] = "2026-02-30"; }},
      {"invalid number", [](Json& s) { s["rechnung"]["positionen"][0]["menge"] = "anderthalb"; }},
      {"float number", [](Json& s) { s["rechnung"]["positionen"][0]["menge"] = 1.5; }},
      {"missing unit", [](Json& s) { s["rechnung"]["positionen"][0].erase("einheit"); }},
      {"unknown status", [](Json& s) { s["rechnung"]["status"] = "befreit"; }},
      {"allowance without reason key", [](Json& s) { s["rechnung"]["nachlaesse"] = Json::array({{{"zuschlag", false}, {"satz", "19"}}}); }},
      {"no rechnung", [](Json& s) { s.erase("rechnung"); }},
      {"positions not a list", [](Json& s) { s["rechnung"]["positionen"] = "keine"; }},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Json s = gut;
    f.aendern(s);
    EXPECT_THROW(auftauen(kanonisch(s)), StandFehler);
  }
  // Text that breaks off, and valid JSON that is not an object, count as damage too.
  EXPECT_THROW(auftauen("{\"fassung\":1,"), StandFehler);
  EXPECT_THROW(auftauen("[]"), StandFehler);
  // a state that parses but fails the model's checks
  Json s = gut;
  // Here the text can be read, but the invoice model refuses an invoice without positions. The
  // exception type therefore differs from that for damaged text.
  s["rechnung"]["positionen"] = Json::array();
  EXPECT_THROW(auftauen(kanonisch(s)), Ungueltig);
  s = gut;
  s["rechnung"]["steuerfall"] = "export";
  try {
    auftauen(kanonisch(s));
    ADD_FAILURE();
  } catch (const Ungueltig& e) {
    EXPECT_STREQ(e.what(), "Diese steuerliche Behandlung gibt es nicht.");
  }
}

TEST(GrenzVorschau, AddsTheInvoiceInCentsAndNeverBlocks) {
  Felder f = muster::grund("KU", muster::einzelunternehmer(), Steuerstatus::kleinunternehmer,
                           muster::kleinunternehmersatz());
  Rechnung r(f);
  // Starts at a value no invoice here can produce, so a callback that was not called would be
  // noticed.
  std::int64_t gefragt = -1;
  Vorschau mit = grenz_vorschau(
      r,
      [&](std::int64_t cents) {
        gefragt = cents;
        return std::vector<std::string>{"erster", "zweiter"};
      },
      "kein Rat");
  // The callback receives the amount in cents: 440.00 euros arrive as 44000.
  EXPECT_EQ(gefragt, 44000);
  EXPECT_EQ(mit.titel, "Vorschau");
  EXPECT_EQ(mit.satz, "Erfasste Einnahmen plus diese Rechnung. Das ist keine Prüfung des Gesamtumsatzes nach § 19 UStG.");
  EXPECT_EQ(mit.befunde, (std::vector<std::string>{"erster", "zweiter"}));
  EXPECT_EQ(mit.kein_rat, "kein Rat");
  Vorschau ohne = grenz_vorschau(r, [](std::int64_t) { return std::vector<std::string>{}; }, "kein Rat");
  EXPECT_TRUE(ohne.befunde.empty());
  // Without findings the disclaimer that was passed in is dropped as well.
  EXPECT_EQ(ohne.kein_rat, "");
}

}  // namespace
}  // namespace fendrel::rechnungen::stand
