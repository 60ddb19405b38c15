/*
 * Exercises how a bank account is tied to its owner, which is either a company profile or a
 * person. The fixture keeps the profiles in the settings and the accounts in the test database,
 * and both are handed to the functions under test. One test covers assigning an owner and the
 * refusals. The other links accounts to a profile, renames it and removes the link, so its steps
 * depend on their order.
 */
#include "fendrel/finance/kontozuordnung.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/shell/verdrahtung.hpp"

namespace fendrel::kontozuordnung {
namespace {

using util::Json;

class Kontozuordnung : public db::testing::RepoTest {
 protected:
  // Both profiles carry the same IBAN and differ in its spacing and case, so an IBAN lookup finds
  // two candidates. Saving at the end puts the two profiles on disk, the starting point for the
  // later reload.
  Kontozuordnung() {
    s.data_dir = dir / "daten";
    s.ensure_dirs();
    config::AbsenderProfil p;
    p.set_kennung("muster");
    p.set_name("Muster");
    p.set_rechtsform("GmbH");
    p.set_iban("de89 3704 0044 0532 0130 00");
    config::AbsenderProfil privat;
    privat.set_kennung("ich");
    privat.set_name("Ich");
    privat.set_art("privat");
    privat.set_iban("DE89370400440532013000");
    s.rechnungen.set_profile({p, privat});
    config::save_settings(s);
  }
  std::int64_t konto(const std::string& art, const std::string& name = "Getippt") {
    db::KontoDaten k;
    // The counter keeps IBANs distinct within a test: the first account gets
    // DE02120300000000202051, the second ends in 52.
    k.iban = "DE0212030000000020205" + std::to_string(++n);
    k.bank = "Bank";
    k.bezeichnung = name;
    k.art = art;
    std::int64_t id = 0;
    db::in_transaktion(conn, [&] { id = db::konto_anlegen(conn, k); });
    return id;
  }
  std::string label(std::int64_t id) {
    return conn.scalar("SELECT bezeichnung FROM konten WHERE id = ?", {id}).as_text();
  }
  config::Settings s;
  const Personen personen = verdrahtung::kontopersonen();
  int n = 0;
};

TEST_F(Kontozuordnung, ResolvingOwnersAndTheirRefusals) {
  const auto k = konto("FIRMA");
  struct Fall {
    Json owner;
    std::string satz;
  };
  const Fall faelle[] = {
      {"text", "Diese Zuordnung verstehe ich nicht."},
      {{{"typ", "verein"}, {"name", "X"}}, "Diese Zuordnung verstehe ich nicht."},
      {{{"typ", "unternehmen"}, {"ref", "fehlt"}}, "Dieses Unternehmen gibt es nicht."},
      {{{"typ", "person"}, {"ref", "abc"}}, "Diese Person gibt es nicht."},
      {{{"typ", "person"}, {"name", "   "}}, "Bitte einen Namen eintragen."},
      {{{"typ", "person"}, {"name", std::string(121, 'x')}}, "Der Name ist zu lang, höchstens 120 Zeichen."},
  };
  for (const auto& f : faelle) {
    // A call that returns normally reaches ADD_FAILURE, so a missing refusal cannot pass
    // unnoticed.
    try {
      setzen(conn, s, k, f.owner, personen);
      ADD_FAILURE() << f.owner.dump();
    } catch (const ZuordnungFehler& e) {
      EXPECT_EQ(e.what(), f.satz);
    }
  }
  // 120 characters is the longest accepted name; the table above has 121 refused.
  EXPECT_EQ(setzen(conn, s, k, {{"typ", "person"}, {"name", std::string(120, 'y')}}, personen), std::string(120, 'y'));
  // a typed name in another letter case reuses the company; several spaces count as one
  EXPECT_EQ(setzen(conn, s, k, {{"typ", "unternehmen"}, {"name", "muster   gmbh"}}, personen), "Muster GmbH");
  EXPECT_EQ(s.rechnungen.profile().size(), 2u);
  EXPECT_EQ(setzen(conn, s, k, {{"typ", "unternehmen"}, {"name", "Neue AG"}}, personen), "Neue AG");
  // Reloading from the data directory proves the third profile reached the disk and not just the
  // settings in memory.
  EXPECT_EQ(config::load_settings(s.data_dir).rechnungen.profile().size(), 3u) << "a new company profile is saved";
  // A null owner clears the assignment and yields no name, yet an unknown account is still
  // refused.
  EXPECT_EQ(setzen(conn, s, k, nullptr, personen), std::nullopt);
  EXPECT_THROW(setzen(conn, s, 999, nullptr, personen), ZuordnungFehler);
}

TEST_F(Kontozuordnung, DerivedLabelsFollowTheOwnersName) {
  const auto auto_konto = konto("FIRMA");
  const auto getippt = konto("FIRMA", "Mein Name");
  db::KontoZuordnung z;
  z.unternehmen = "muster";
  z.bezeichnung_auto = true;
  db::konto_zuordnung_schreiben(conn, auto_konto, z);
  // The two accounts share an owner and differ in this flag, so the count of 1 below is the
  // automatic label alone.
  z.bezeichnung_auto = false;
  db::konto_zuordnung_schreiben(conn, getippt, z);
  EXPECT_EQ(nachziehen(conn, s, personen), 1);
  EXPECT_EQ(label(auto_konto), "Firmenkonto Muster GmbH");
  auto profile = s.rechnungen.profile();
  profile[0].set_name("Umbenannt");
  // The rename is not saved to disk, so nachziehen has to work from the settings passed in.
  s.rechnungen.set_profile(profile);
  EXPECT_EQ(nachziehen(conn, s, personen), 1);
  EXPECT_EQ(label(auto_konto), "Firmenkonto Umbenannt GmbH");
  EXPECT_EQ(label(getippt), "Mein Name");
  EXPECT_EQ(nachziehen(conn, s, personen), 0);

  // the profile goes: no owner, labels stay, a new profile of that identifier owns nothing
  unternehmen_loesen(conn, "muster");
  // The profile is still in the settings here, so the null owner comes from the link removed on
  // the account, not from a missing name.
  const auto n = namen(conn, s, personen);
  EXPECT_TRUE(gehoert_zu(*konto_mit_zuordnung(conn, auto_konto), n).is_null());
  EXPECT_EQ(label(auto_konto), "Firmenkonto Umbenannt GmbH");

  // a row with company and person shows the company
  db::Zeile beide({"unternehmen", "person_id"}, {db::Wert(std::string("x")), db::Wert(std::int64_t{7})});
  // Names are supplied for both keys, so the company wins by precedence and not because the person
  // is unresolvable.
  EXPECT_EQ(gehoert_zu(beide, Namen{{{"x", "Firma X"}}, {{7, "Eva"}}})["typ"], "unternehmen");
  // the IBAN suggestion ignores spaces and case and proposes company profiles only
  EXPECT_EQ(iban_vorschlag(s, "DE89370400440532013000")["ref"], "muster");
  EXPECT_TRUE(iban_vorschlag(s, "").is_null());
  // This is the IBAN of the first account created above; suggestions come from profiles, so an
  // existing account with that number yields none.
  EXPECT_TRUE(iban_vorschlag(s, "DE02120300000000202051").is_null());
}

}  // namespace
}  // namespace fendrel::kontozuordnung
