// Expenses paid privately: status and open amounts, reimbursement shares,
// exact-fit suggestions and the refusals with their sentences.
#include "fendrel/finance/auslagen.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db/repo_fixture.hpp"

namespace fendrel::auslagen {
namespace {

using util::Json;

// Sets up two people, a business account and Eva's private account. Refunds run from the first
// account to the second, so most tests need only an expense and a booking.
class AuslagenTest : public db::testing::RepoTest {
 public:
  AuslagenTest() {
    // The lower-case bernd is deliberate: plain byte order would put Eva first, while sorting
    // without case puts bernd first.
    conn.execute("INSERT INTO personen (name) VALUES ('Eva'), ('bernd')");
    eva = conn.scalar("SELECT id FROM personen WHERE name = 'Eva'").as_int();
    bernd = conn.scalar("SELECT id FROM personen WHERE name = 'bernd'").as_int();
    firma = konto("DE02120300000000202051", "FIRMA", "Geschäftskonto");
    // The IBAN is stored with spaces, while bookings carry it without them. Suggestions work only
    // if both forms count as the same account.
    privat = konto("DE89 3704 0044 0532 0130 00", "PRIVAT", "Evas Giro");
    conn.execute("UPDATE konten SET person_id = ? WHERE id = ?", {eva, privat});
    conn.commit();
  }
  // Does not commit; the caller has to do so once the owner is set.
  std::int64_t konto(const std::string& iban, const std::string& art, const std::string& name) {
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES (?, 'Bank', ?, ?)", {iban, name, art});
    return conn.last_insert_rowid();
  }
  // A negative amount is money leaving the account. The default counterparty IBAN is Eva's
  // account, which makes an outflow from `firma` look like a refund to her.
  std::int64_t buchung(std::int64_t konto_id, const std::string& datum, std::int64_t cents,
                       const std::string& iban = "DE89370400440532013000", const std::string& waehrung = "EUR") {
    conn.execute(
        "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, gegen_iban, gegenpartei, waehrung) "
        "VALUES (?, ?, ?, ?, ?, 'Eva', ?)",
        {konto_id, datum, cents, "h" + std::to_string(++zaehler), iban, waehrung});
    conn.commit();
    return conn.last_insert_rowid();
  }
  // Records an expense paid by Eva, with her account for the refund. The extraction's date and
  // amount differ from the payment, so a mix-up of the two would show in the results.
  std::int64_t auslage(const std::string& lieferant, std::int64_t cents, const std::string& gezahlt = "2024-03-01",
                       const std::string& waehrung = "EUR") {
    auto e = extraktion(lieferant, "2024-02-28", "1.00");
    e.currency = waehrung;
    auto doc = mit_extraktion(lieferant + ".pdf", e);
    erfassen(conn, doc, eva, gezahlt, cents, "vorgesehen", privat);
    return doc;
  }
  // The options of the booking's suggestion as sorted document lists.
  std::vector<std::vector<std::int64_t>> optionen(std::int64_t buchung_id) {
    // Keeps the options in the order in which vorschlaege() lists them, because the tests compare
    // that order too. A booking that is not offered gives an empty list.
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& v : vorschlaege(conn))
      if (v["buchung"]["id"] == buchung_id)
        for (const auto& m : v["moeglichkeiten"]) out.push_back(m["belege"].get<std::vector<std::int64_t>>());
    return out;
  }
  std::int64_t eva = 0, bernd = 0, firma = 0, privat = 0;
  int zaehler = 0;
};

TEST_F(AuslagenTest, StatusFollowsSharesAndSumsPerPerson) {
  auto doc = auslage("Baumarkt", 5000);
  auto a = *holen(conn, doc);
  EXPECT_EQ(a.status, "offen");
  EXPECT_EQ(a.offen_cents, 5000);
  EXPECT_EQ(a.to_json()["status_name"], "Offen");
  auto b1 = buchung(firma, "2024-03-10", -3000);
  auto b2 = buchung(firma, "2024-03-11", -2000);
  // The booking could cover 3000, but only the 2000 given here is assigned, so the status is
  // partial with 3000 open.
  zuordnen(conn, b1, {{doc, 2000}});
  EXPECT_EQ(holen(conn, doc)->status, "teilweise");
  EXPECT_EQ(holen(conn, doc)->offen_cents, 3000);
  // A new amount for the same booking replaces its share.
  zuordnen(conn, b1, {{doc, 3000}});
  EXPECT_EQ(holen(conn, doc)->erstattet_cents, 3000);
  // After the 3000 from b1 only 2000 is open, and b2 itself holds no more than 2000, so one cent
  // above is refused.
  EXPECT_THROW(zuordnen(conn, b2, {{doc, 2001}}), AuslageFehler);
  zuordnen(conn, b2, {{doc, 2000}});
  a = *holen(conn, doc);
  EXPECT_EQ(a.status, "erstattet");
  EXPECT_EQ(a.offen_cents, 0);
  EXPECT_EQ(anteile(conn, doc).size(), 2u);
  EXPECT_EQ(anteile(conn, doc)[0]["konto"], "Geschäftskonto");

  auto ohne = mit_extraktion("Kaffee.pdf", extraktion("Kaffee"));
  // German day-first dates are accepted and stored in ISO form, so 3.2.2024 becomes 2024-02-03.
  erfassen(conn, ohne, bernd, "3.2.2024", 700, "nicht_vorgesehen");
  EXPECT_EQ(holen(conn, ohne)->zahlungsdatum, "2024-02-03");
  EXPECT_EQ(holen(conn, ohne)->status, "keine_erstattung");
  EXPECT_EQ(holen(conn, ohne)->offen_cents, 0);
  auto offen = auslage("Tanke", 1234);
  // Baumarkt is fully repaid and Kaffee is not to be reimbursed, so Tanke's 1234 is the whole sum
  // and the only one counted. bernd is still listed, although nothing is open for him.
  auto summen = noch_zu_erstatten(liste(conn));
  EXPECT_EQ(summen["gesamt_cents"], 1234);
  EXPECT_EQ(summen["anzahl"], 1);
  ASSERT_EQ(summen["personen"].size(), 2u);
  EXPECT_EQ(summen["personen"][0]["person"], "bernd");  // sorted by the lower-cased name
  EXPECT_EQ(summen["personen"][1]["offen_cents"], 1234);
  EXPECT_EQ(liste(conn, eva, "noch_offen").size(), 1u);
  // The date filter goes by the day of payment: Kaffee was paid on 2024-02-03, the other two on
  // 2024-03-01.
  EXPECT_EQ(liste(conn, std::nullopt, "", "2024-02-01", "2024-02-28").size(), 1u);
  (void)offen;

  // Lifting removes the shares and frees the bookings.
  EXPECT_EQ(aufheben(conn, doc), 2);
  EXPECT_FALSE(holen(conn, doc));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM erstattungsanteile").as_int(), 0);
}

TEST_F(AuslagenTest, SuggestionsOfferExactFitsOnlyAndRejectionsStayUntilAShareIsRemoved) {
  // The declarations run left to right, so a30 gets the lowest id. The expected pair {a30, a50}
  // relies on that order.
  auto a30 = auslage("A", 3000), a50 = auslage("B", 5000), a80 = auslage("C", 8000);
  auslage("Später", 8000, "2024-04-01");
  auslage("Dollar", 8000, "2024-03-01", "USD");
  // For this booking of 8000 on 2024-03-15, the expense paid in April is too late and the one in
  // dollars has the wrong currency. C fits alone and A with B, as 3000 + 5000 = 8000. The IBAN is
  // in lower case to show that case does not matter.
  auto b = buchung(firma, "2024-03-15", -8000, "de89370400440532013000");
  using O = std::vector<std::vector<std::int64_t>>;
  EXPECT_EQ(optionen(b), (O{{a80}, {a30, a50}}));
  EXPECT_FALSE(vorschlaege(conn)[0]["weitere"].get<bool>());

  // A rejection applies to the set of documents; the order in which they are given makes no
  // difference.
  vorschlag_ablehnen(conn, b, {a50, a30});
  vorschlag_ablehnen(conn, b, {a30, a50});  // again: nothing changes
  EXPECT_EQ(optionen(b), (O{{a80}}));
  // A rejected combination can no longer be confirmed, even though its amounts still fit.
  EXPECT_THROW(vorschlag_bestaetigen(conn, b, {a30, a50}), AuslageFehler);
  vorschlag_bestaetigen(conn, b, {a80});
  EXPECT_EQ(holen(conn, a80)->status, "erstattet");
  EXPECT_EQ(anteile(conn, a80)[0]["bestaetigt_aus"], "vorschlag");
  EXPECT_TRUE(optionen(b).empty());  // a booking with a share is no longer offered

  // Removing the share clears the rejections of its booking.
  anteil_entfernen(conn, anteile(conn, a80)[0]["id"].get<std::int64_t>());
  // The rejected pair is back as well, so the removal did more than free the booking.
  EXPECT_EQ(optionen(b), (O{{a80}, {a30, a50}}));

  // Without an owner the account suggests nothing, and expenses lose it as refund account.
  konto_person(conn, privat, std::nullopt);
  EXPECT_TRUE(vorschlaege(conn).empty());
  EXPECT_FALSE(holen(conn, a30)->erstattungskonto_id);
}

TEST_F(AuslagenTest, RefusalsCarryTheirSentences) {
  auto doc = auslage("Laden", 5000);
  auto privat_doc = mit_extraktion("p.pdf", extraktion("Privat"));
  conn.execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {privat_doc});
  auto ausgang = mit_extraktion("r.pdf", extraktion("Kunde"));
  conn.execute("UPDATE extractions SET document_type = 'OUTGOING_INVOICE' WHERE document_id = ?", {ausgang});
  auto frei = mit_extraktion("f.pdf", extraktion("Frei"));
  auto fremd = konto("DE44500105175407324931", "PRIVAT", "Bernds Konto");
  conn.execute("UPDATE konten SET person_id = ? WHERE id = ?", {bernd, fremd});
  conn.commit();
  // Three bookings differ in one respect each: an outflow from the business account, the same from
  // a private account, and an inflow to the business account. Only the first can be a
  // reimbursement.
  auto b = buchung(firma, "2024-03-15", -1000);
  auto privat_b = buchung(privat, "2024-03-15", -1000);
  auto rein = buchung(firma, "2024-03-15", 1000);
  // This share uses up the booking and leaves 4000 of the 5000 open. The cases about existing
  // shares and exceeded amounts below build on it.
  zuordnen(conn, b, {{doc, 1000}});

  struct Fall {
    const char* was;
    // The actions capture the ids by reference and run only in the loop below, so those variables
    // must stay alive and unchanged until then.
    std::function<void()> tun;
    std::string satz;
  };
  // A new amount replaces the booking's own share, so the limit for `doc` is 5000 and not the 4000
  // still open. 5001 is also more than the booking holds, yet the sentence names the expense, so
  // that limit is checked first; 1001 exceeds only the booking. Lowering the expense to 900 fails
  // because 1000 is already repaid. `frei` must stay unrecorded throughout, since a later case
  // needs it to be no expense.
  const std::vector<Fall> faelle = {
      {"missing document", [&] { erfassen(conn, 9999, eva, "2024-03-01", 100, "vorgesehen"); },
       "Diese Datei gibt es nicht oder sie liegt im Papierkorb."},
      {"private document", [&] { erfassen(conn, privat_doc, eva, "2024-03-01", 100, "vorgesehen"); },
       "Ein privater Beleg ist keine Auslage. Stellen Sie die Nutzung auf betrieblich."},
      {"outgoing invoice", [&] { erfassen(conn, ausgang, eva, "2024-03-01", 100, "vorgesehen"); },
       "Eine Ausgangsrechnung ist keine Auslage."},
      {"no person", [&] { erfassen(conn, frei, std::nullopt, "2024-03-01", 100, "vorgesehen"); },
       "Bitte wählen Sie aus, wer die Ausgabe ausgelegt hat."},
      {"reimbursement value", [&] { erfassen(conn, frei, eva, "2024-03-01", 100, "ja"); },
       "Bitte geben Sie an, ob eine Erstattung vorgesehen ist."},
      {"amount", [&] { erfassen(conn, frei, eva, "2024-03-01", 0, "vorgesehen"); },
       "Bitte geben Sie den ausgelegten Betrag an."},
      {"no such day", [&] { erfassen(conn, frei, eva, "2026-02-30", 100, "vorgesehen"); },
       "Bitte geben Sie das Zahlungsdatum an."},
      {"two-digit year", [&] { erfassen(conn, frei, eva, "3.2.26", 100, "vorgesehen"); },
       "Bitte geben Sie das Zahlungsdatum an."},
      {"another's account", [&] { erfassen(conn, frei, eva, "2024-03-01", 100, "vorgesehen", fremd); },
       "Das Erstattungskonto muss ein Privatkonto der gewählten Person sein."},
      {"private payment on the business account", [&] { erfassen(conn, frei, eva, "2024-03-01", 100, "vorgesehen", std::nullopt, b); },
       "Die private Zahlung muss auf einem Privatkonto stehen."},
      {"not planned with shares", [&] { erfassen(conn, doc, eva, "2024-03-01", 5000, "nicht_vorgesehen"); },
       "Es sind schon Erstattungen zugeordnet. Entfernen Sie diese zuerst."},
      {"below the reimbursed sum", [&] { erfassen(conn, doc, eva, "2024-03-01", 900, "vorgesehen"); },
       "Es ist schon mehr erstattet als dieser Betrag. Entfernen Sie zuerst Erstattungen."},
      {"owner of a business account", [&] { konto_person(conn, firma, eva); }, "Nur ein Privatkonto gehört einer Person."},
      {"no such account", [&] { konto_person(conn, 9999, eva); }, "Dieses Konto gibt es nicht."},
      {"no such person", [&] { konto_person(conn, privat, 9999); }, "Diese Person gibt es nicht."},
      {"origin", [&] { zuordnen(conn, b, {{doc, 1}}, "auto"); }, "Unbekannte Herkunft der Zuordnung."},
      {"nothing chosen", [&] { zuordnen(conn, b, {}); }, "Bitte wählen Sie mindestens eine Auslage."},
      {"no such booking", [&] { zuordnen(conn, 9999, {{doc, 1}}); }, "Diese Buchung gibt es nicht."},
      {"inflow", [&] { zuordnen(conn, rein, {{doc, 1}}); }, "Eine Erstattung ist ein Abgang von einem Firmenkonto."},
      {"private account booking", [&] { zuordnen(conn, privat_b, {{doc, 1}}); },
       "Eine Erstattung ist ein Abgang von einem Firmenkonto."},
      {"no expense", [&] { zuordnen(conn, b, {{frei, 1}}); }, "Dieser Beleg ist keine Auslage."},
      {"zero share", [&] { zuordnen(conn, b, {{doc, 0}}); }, "Ein Erstattungsbetrag muss größer als null sein."},
      {"more than open", [&] { zuordnen(conn, b, {{doc, 5001}}); }, "Das ist mehr, als für Laden noch offen ist."},
      {"more than the booking", [&] { zuordnen(conn, b, {{doc, 1001}}); }, "Das ist mehr, als die Buchung hergibt."},
      {"share gone", [&] { anteil_entfernen(conn, 9999); }, "Diese Zuordnung gibt es nicht mehr."},
      {"empty rejection", [&] { vorschlag_ablehnen(conn, b, {}); }, "Bitte wählen Sie eine Möglichkeit."},
  };
  // Taken before the loop so that a refusal that still wrote an expense would show up in the
  // count.
  const auto vorher = conn.scalar("SELECT COUNT(*) FROM auslagen").as_int();
  for (const auto& f : faelle) {
    try {
      f.tun();
      ADD_FAILURE() << f.was << ": no refusal";
    } catch (const AuslageFehler& e) {
      // The label `was` names the failing case, as several cases share the same sentence.
      EXPECT_EQ(e.what(), f.satz) << f.was;
    }
  }
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM auslagen").as_int(), vorher);
  // The failed assignments must not have touched the existing share of 1000.
  EXPECT_EQ(holen(conn, doc)->erstattet_cents, 1000);
  // Reimbursement not planned: the supplier, or the document id when it has none.
  erfassen(conn, frei, eva, "2024-03-01", 100, "nicht_vorgesehen");
  // Removing the supplier takes away the name the sentence would use, so the document id has to
  // stand in for it.
  conn.execute("UPDATE extractions SET supplier = NULL WHERE document_id = ?", {frei});
  conn.commit();
  try {
    zuordnen(conn, b, {{frei, 1}});
    ADD_FAILURE();
  } catch (const AuslageFehler& e) {
    EXPECT_EQ(e.what(), "Für " + std::to_string(frei) + " ist keine Erstattung vorgesehen.");
  }
}

}  // namespace
}  // namespace fendrel::auslagen
