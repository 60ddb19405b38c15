/*
 * Checks how the business profile inside config::Settings is derived and changed: plain mappings,
 * the dated history of the tax status, the wizard's answers and the country list. The functions
 * change the Settings object in place, and the tests then compare its fields. The current status,
 * its start date and the history describe the same fact, so they have to move together, and a
 * refused change may move none of them.
 */
#include "fendrel/core/profil.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fendrel/core/i18n.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::profil {
namespace {

Datum d(const char* iso) { return *Datum::parse(iso); }

// Stores the history through the plain setters, past the checks of steuerstatus_setzen, so the
// caller has to pass a status that matches the last entry.
config::Settings mit_verlauf(std::vector<std::pair<const char*, const char*>> eintraege, const char* status) {
  config::Settings s;
  std::vector<config::SteuerstatusEintrag> v;
  for (auto [ab, st] : eintraege) v.emplace_back(d(ab), st);
  s.profil.set_steuerstatus_verlauf(v);
  s.profil.set_steuerstatus(status);
  return s;
}

using Verlauf = std::vector<std::pair<Datum, std::string>>;

TEST(Profil, SimpleRules) {
  EXPECT_EQ(art_abbilden(" Privat "), "privat");
  EXPECT_EQ(art_abbilden("verein"), "geschaeftlich");
  EXPECT_EQ(art_abbilden(""), "geschaeftlich");
  EXPECT_EQ(garantie_vorgabe("es"), 36);
  EXPECT_EQ(garantie_vorgabe("DE"), 24);
  EXPECT_EQ(land_namen().size(), 13u);
  EXPECT_EQ(land_je_sprache("el"), "GR");
  EXPECT_EQ(land_je_sprache("en"), "DE");
  config::Settings s;
  // An undetermined status still counts as charging VAT. The first pair is spelled out because the
  // list's type is deduced from it.
  for (auto [st, ust] : {std::pair{"unbestimmt", true}, {"regelbesteuerung", true}, {"kleinunternehmer", false}}) {
    s.profil.set_steuerstatus(st);
    EXPECT_EQ(ust_rechnen(s), ust) << st;
  }
  s.profil.set_steuerstatus("unbestimmt");
  s.profil.set_art("privat");
  // A private profile needs no tax status; the same undetermined value counts as missing once the
  // kind is a business one.
  EXPECT_FALSE(steuerstatus_fehlt(s));
  s.profil.set_art("verein");
  EXPECT_TRUE(steuerstatus_fehlt(s));
}

TEST(Profil, HistoryFromOldStoreAndStatusAm) {
  config::Settings s;
  s.profil.set_steuerstatus("kleinunternehmer");
  s.profil.set_steuerstatus_seit("2023-05-01");
  // No history was stored, so verlauf makes one entry from the status and its start date. The
  // start day itself counts: 2023-04-30 has no status yet, 2023-05-01 has one.
  EXPECT_EQ(verlauf(s), (Verlauf{{d("2023-05-01"), "kleinunternehmer"}}));
  EXPECT_EQ(status_am(s, d("2023-04-30")), std::nullopt);
  EXPECT_EQ(status_am(s, d("2023-05-01")), "kleinunternehmer");
}

TEST(Profil, SwitchingTheStatus) {
  struct Fall {
    const char* status;
    const char* seit;
    Verlauf erwartet;
  };
  // Each case starts from a single entry of 2024-01-01. A new status from 2025-01-01 lies later
  // and is appended; from 2023-06-01, or from 2024-01-01 itself, it replaces that entry.
  const Fall faelle[] = {
      {"regelbesteuerung", "2025-01-01", {{d("2024-01-01"), "kleinunternehmer"}, {d("2025-01-01"), "regelbesteuerung"}}},
      {"regelbesteuerung", "2023-06-01", {{d("2023-06-01"), "regelbesteuerung"}}},
      {"regelbesteuerung", "2024-01-01", {{d("2024-01-01"), "regelbesteuerung"}}},
  };
  for (const auto& f : faelle) {
    auto s = mit_verlauf({{"2024-01-01", "kleinunternehmer"}}, "kleinunternehmer");
    steuerstatus_setzen(s, f.status, f.seit);
    EXPECT_EQ(verlauf(s), f.erwartet) << f.seit;
    EXPECT_EQ(s.profil.steuerstatus_seit(), f.seit);
    EXPECT_EQ(s.profil.steuerstatus(), f.status);
  }

  const std::vector<std::pair<const char*, const char*>> zwei{{"2024-01-01", "kleinunternehmer"},
                                                               {"2025-01-01", "regelbesteuerung"}};
  struct Fehler {
    const char* status;
    const char* seit;
    const char* text;
  };
  // The first case changes the status before the last entry of 2025-01-01. The second repeats the
  // last status, which would move that entry, but 2024-01-01 is not after the entry before it, so
  // the message names 01.01.2024. The third fails on the status although its date is late enough.
  for (const auto& f : {Fehler{"kleinunternehmer", "2024-06-01", "Ein Wechsel muss nach dem letzten Eintrag liegen, dem 01.01.2025."},
                        Fehler{"regelbesteuerung", "2024-01-01", "Ein Wechsel muss nach dem letzten Eintrag liegen, dem 01.01.2024."},
                        Fehler{"unbestimmt", "2026-01-01", "Bitte wählen Sie Ihren Steuerstatus."}}) {
    auto s = mit_verlauf(zwei, "regelbesteuerung");
    const auto vorher = s.profil;
    try {
      steuerstatus_setzen(s, f.status, f.seit);
      ADD_FAILURE() << f.seit;
    } catch (const ProfilError& e) {
      EXPECT_STREQ(e.what(), f.text);
    }
    EXPECT_EQ(s.profil, vorher);
  }
  auto s = mit_verlauf(zwei, "regelbesteuerung");
  // Repeating the last status corrects its start: the entry moves from 2025-01-01 to 2025-03-01
  // and none is added.
  steuerstatus_setzen(s, "regelbesteuerung", "2025-03-01");
  EXPECT_EQ(verlauf(s), (Verlauf{{d("2024-01-01"), "kleinunternehmer"}, {d("2025-03-01"), "regelbesteuerung"}}));
  // No usable date: today when the status changes.
  steuerstatus_setzen(s, "kleinunternehmer", "", d("2026-02-02"));
  EXPECT_EQ(verlauf(s).back(), (std::pair{d("2026-02-02"), std::string("kleinunternehmer")}));
}

TEST(Profil, WizardAnswers) {
  config::Settings s;
  util::Json antworten = {{"land", "es"},
                          {"company", "A GmbH, , B"},
                          {"vat_id", " DE123 "},
                          {"steuerberater", "stb@example.org"},
                          {"steuerstatus", "kleinunternehmer"},
                          {"steuerstatus_seit", "2024-03-01"}};
  anwenden(s, "praxis", antworten, d("2026-01-01"));
  EXPECT_EQ(s.profil.art(), "geschaeftlich");
  EXPECT_TRUE(s.profil.fertig());
  EXPECT_EQ(s.profil.land(), "ES");
  EXPECT_EQ(s.profil.garantie_monate(), 36);
  EXPECT_EQ(s.company.names(), (std::vector<std::string>{"A GmbH", "B"}));
  EXPECT_EQ(s.company.vat_id(), "DE123");
  EXPECT_EQ(s.email.to_address(), "stb@example.org");
  EXPECT_EQ(s.email.to_name(), "Buchhaltung");
  EXPECT_EQ(s.profil.steuerstatus(), "kleinunternehmer");
  EXPECT_EQ(s.profil.steuerstatus_seit(), "2024-03-01");
  // With a history the wizard never changes the status.
  auto h = mit_verlauf({{"2024-01-01", "kleinunternehmer"}}, "kleinunternehmer");
  // The status answer is dropped without an error, and the new kind is still applied.
  anwenden(h, "privat", {{"steuerstatus", "regelbesteuerung"}}, d("2026-01-01"));
  EXPECT_EQ(h.profil.steuerstatus(), "kleinunternehmer");
  EXPECT_EQ(h.profil.art(), "privat");
}

}  // namespace
}  // namespace fendrel::profil

TEST(Profil, CountryChoiceForTheSeat) {
  struct Fall {
    const char* sprache;
    const char* zypern;   // named from the invoice list in the interface language
    const char* russland; // not an invoice country, kept through the translated names
  };
  for (const auto& f : {Fall{"de", "Zypern", "Russland"}, Fall{"en", "Cyprus", nullptr}}) {
    // The names follow the language set here, so the list has to be built while the guard lives.
    fendrel::i18n::SpracheGuard sprache(f.sprache);
    const auto liste = fendrel::profil::laender_auswahl();
    ASSERT_EQ(liste.size(), 74u) << f.sprache;
    EXPECT_EQ(liste[0]["kennung"], "DE");
    std::map<std::string, std::string> namen;
    for (const auto& e : liste) namen[e["kennung"].get<std::string>()] = e["name"].get<std::string>();
    EXPECT_EQ(namen["CY"], f.zypern);
    if (f.russland) {
      EXPECT_EQ(namen["RU"], f.russland);
    }
    // Germany is pinned to index 0 outside the alphabet, so the first pair compared is 1 and 2.
    for (std::size_t i = 2; i < liste.size(); ++i)
      EXPECT_LE(fendrel::util::casefold(liste[i - 1]["name"].get<std::string>()),
                fendrel::util::casefold(liste[i]["name"].get<std::string>()));
  }
  const auto vorlagen = fendrel::profil::fuer_vorlagen(fendrel::config::Settings{});
  EXPECT_EQ(vorlagen["arten"][0]["kennung"], "privat");
  EXPECT_EQ(vorlagen["arten"][1]["name"], "Geschäftlich");
  EXPECT_EQ(vorlagen["laender"].size(), 74u);
}
