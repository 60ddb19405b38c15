/*
 * Checks when a document may carry a machine-readable XML part and which German sentence explains
 * its absence. The tests widen step by step: first the bare rule on seller identifiers and tax
 * category, then complete invoices of several kinds, then the stricter demands of an XRechnung.
 * They share a valid sample invoice that each case alters in a lambda before asking for the
 * verdict and the reason.
 */
#include "fendrel/rechnungen/abbildung.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "muster.hpp"

namespace fendrel::rechnungen::abbildung {
namespace {

using muster::d;

const std::string OHNE = "Ohne USt-IdNr oder Registernummer entsteht die Rechnung als PDF ohne E-Rechnungsteil.";
const std::string BR_O_02 =
    "Bei nicht steuerbaren Umsätzen darf die USt-IdNr nicht im E-Rechnungsteil stehen (BR-O-02); ohne "
    "Registernummer entsteht die Rechnung als PDF ohne E-Rechnungsteil.";

// Replaces all three identifiers of the sample seller, so a table row depends on nothing the
// sample happens to contain.
Partei aussteller(std::string ust_id, std::string steuernummer, std::string register_) {
  Partei p = muster::einzelunternehmer();
  p.ust_id = std::move(ust_id);
  p.steuernummer = std::move(steuernummer);
  p.register_ = std::move(register_);
  return p;
}

TEST(EInvoice, SellerIdentifiersDecideThePart) {
  struct Fall {
    std::string name;
    Partei a;
    std::string kategorie;
    std::string grund;  // empty: the part is produced
  };
  // Category O turns the usual rule round: a VAT number alone, enough for E, does not help there,
  // while a register number works for both S and O. Two spaces count as no VAT number.
  const std::vector<Fall> faelle = {
      {"tax number only", aussteller("", "214/5123/4567", ""), "S", OHNE},
      {"blank VAT number", aussteller("  ", "", ""), "S", OHNE},
      {"register only", aussteller("", "", "HRB 1"), "S", ""},
      {"register only, not taxable", aussteller("", "", "HRB 1"), "O", ""},
      {"VAT number only, not taxable", aussteller("DE812345673", "", ""), "O", BR_O_02},
      {"small business with a VAT number", aussteller("DE812345673", "", ""), "E", ""},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(xml_moeglich(f.a, f.kategorie), f.grund.empty()) << f.name;
    // An absent reason becomes the empty string, which ties both functions together: XML is
    // possible exactly when no reason is given.
    EXPECT_EQ(grund_ohne_xml(f.a, f.kategorie).value_or(""), f.grund) << f.name;
  }
}

// The change runs on the plain fields before the Rechnung is constructed, so the constructor sees
// the final combination and never a half-altered one.
Rechnung rechnung(const std::function<void(Felder&)>& aendern) {
  Felder f = muster::grund("A", muster::einzelunternehmer(), Steuerstatus::regel, muster::standardsatz());
  aendern(f);
  return Rechnung(std::move(f));
}

TEST(EInvoice, KindStatusAndRecipientCount) {
  EXPECT_TRUE(e_rechnung_moeglich(rechnung([](Felder&) {})));
  EXPECT_EQ(fehlende_fuer_xml(rechnung([](Felder&) {})), "");

  const auto ohne_id = rechnung([](Felder& f) { f.aussteller.ust_id.clear(); });
  EXPECT_FALSE(e_rechnung_moeglich(ohne_id));
  EXPECT_EQ(fehlende_fuer_xml(ohne_id), OHNE);

  // The seller keeps the VAT number here, so the only obstacle left is the empty recipient, and
  // the reason names that instead of the identifiers.
  const auto kleinbetrag = rechnung([](Felder& f) {
    f.kleinbetrag = true;
    f.empfaenger = Partei{};
    f.positionen = {{.bezeichnung = "Kaffee", .menge = 1, .einzelpreis = d("10.00")}};
  });
  EXPECT_FALSE(e_rechnung_moeglich(kleinbetrag));
  EXPECT_EQ(fehlende_fuer_xml(kleinbetrag), "Ohne Namen des Empfängers entsteht die Kleinbetragsrechnung als PDF.");

  // Offers and reminders get no XML, but that is no shortcoming to report. Clearing the VAT number
  // proves it: an invoice would answer with OHNE, these kinds answer with an empty text.
  for (Art art : {Art::angebot, Art::mahnung}) {
    const auto r = rechnung([&](Felder& f) {
      f.art = art;
      f.aussteller.ust_id.clear();
      if (art == Art::angebot) f.gueltig_bis = muster::tag(2026, 11, 1);
      if (art == Art::mahnung) {
        f.bezug_nummer = "RE-1";
        f.bezug_datum = muster::tag(2026, 9, 1);
        f.mahnstufe = 1;
        f.offen = d("10.00");
      }
    });
    EXPECT_FALSE(e_rechnung_moeglich(r));
    EXPECT_EQ(fehlende_fuer_xml(r), "");
  }
}

TEST(EInvoice, XRechnungNeedsMoreThanTheNorm) {
  const auto voll = rechnung([](Felder& f) {
    f.empfaenger.leitweg_id = "991-12345-06";
    f.empfaenger.email = "rechnung@amt.example";
    f.aussteller.telefon = "0221 1234";
    f.aussteller.email = "jona@example.org";
    f.aussteller.iban = "DE89370400440532013000";
  });
  EXPECT_TRUE(fehlende_fuer_xrechnung(voll).empty());
  EXPECT_TRUE(fehlende_fuer_xrechnung(rechnung([](Felder&) {})).empty());  // no XRechnung at all

  // mit derives a changed invoice and leaves voll as it was, so the next case starts from the
  // complete one again.
  const auto ohne_kontakt = voll.mit([](Felder& f) {
    f.aussteller.telefon.clear();
    f.aussteller.email.clear();
  });
  EXPECT_EQ(fehlende_fuer_xrechnung(ohne_kontakt),
            (std::vector<std::string>{"Die XRechnung braucht die Telefonnummer des Absenders.",
                                      "Die XRechnung braucht die E-Mail-Adresse des Absenders."}));

  // The rates go to 0 along with the status because a private person charges no VAT. The removed
  // VAT number gets no message of its own; the comparison covers the whole list, including its
  // order.
  const auto privat = voll.mit([](Felder& f) {
    f.status = Steuerstatus::privat;
    f.aussteller.ust_id.clear();
    f.aussteller.iban.clear();
    for (auto& p : f.positionen) p.satz = 0;
  });
  EXPECT_EQ(fehlende_fuer_xrechnung(privat),
            (std::vector<std::string>{"Eine Privatperson stellt keine XRechnung aus.",
                                      "Die XRechnung braucht die IBAN des Absenders."}));
}

}  // namespace
}  // namespace fendrel::rechnungen::abbildung
