// The device group: identity file and secret, the key exchange, pairing
// codes and join requests, pinned TLS, and a pull between two live servers.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <functional>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/spake2.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/federation/verbund_gast.hpp"
#include "fendrel/federation/verbund_lauf.hpp"
#include "fendrel/federation/x509.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"
#include "support/stellen_muster.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;

// Gives the credential store a master password for as long as the object lives. Tests that create
// or read a group secret need it, because geheimnis throws when there is no safe place to keep
// one.
struct Hauptpasswort {
  test::Umgebungsvariable pw{"FENDREL_MASTER_PASSWORD", "test-hauptpasswort"};
};

// ---- identity and secret ----------------------------------------------------------------

TEST(VerbundSelbst, IdentityIsMadeOnceAndNameSurvives) {
  Hauptpasswort hp;
  test::TempDir d;
  const auto a = verbund::selbst(d.path());
  EXPECT_EQ(a.kennung.size(), 12u);
  EXPECT_FALSE(a.name.empty());
  // The raw bytes are kept, not the parsed values, so that even a rewrite with equal content but
  // another layout would show.
  const auto stand = util::read_file(d / "verbund.json");
  EXPECT_EQ(verbund::selbst(d.path()).kennung, a.kennung);
  EXPECT_EQ(util::read_file(d / "verbund.json"), stand);  // the second read writes nothing

  test::TempDir e;
  // A file with a name but no kennung is completed, not replaced: the missing id is added while
  // the name and the foreign key stay.
  util::write_atomic(e / "verbund.json", R"({"name": "Büro", "eigen": 7})");
  const auto b = verbund::selbst(e.path());
  EXPECT_EQ(b.name, "Büro");
  EXPECT_EQ(b.kennung.size(), 12u);
  EXPECT_EQ(util::loads(util::read_file(e / "verbund.json"))["eigen"], 7);  // unknown keys survive

  // A name of nothing but spaces is ignored and the old one stays; the next call shows that other
  // names are trimmed before they are stored.
  verbund::benenne(e.path(), "   ");
  EXPECT_EQ(verbund::selbst(e.path()).name, "Büro");
  verbund::benenne(e.path(), "  Laptop ");
  EXPECT_EQ(verbund::selbst(e.path()).name, "Laptop");
}

TEST(VerbundSelbst, AnUnreadableFileStopsFederationInsteadOfANewIdentity) {
  test::TempDir d;
  // The first text is not JSON at all, the second is valid JSON but not an object. Both have to
  // throw, since treating either as an empty file would give the device a new id and cut it off
  // from its partners.
  for (const char* inhalt : {"{kaputt", "[1, 2]"}) {
    util::write_atomic(d / "verbund.json", inhalt);
    EXPECT_THROW(verbund::selbst(d.path()), verbund::VerbundFehler) << inhalt;
    EXPECT_THROW(verbund::geheimnis(d.path()), verbund::VerbundFehler) << inhalt;
    EXPECT_EQ(util::read_file(d / "verbund.json"), inhalt);  // never rewritten
  }
  fs::remove(d / "verbund.json");
  // A directory in the file's place separates "cannot be read" from "does not exist": only a
  // missing file may lead to a new identity.
  fs::create_directory(d / "verbund.json");  // reading fails with an I/O error
  EXPECT_THROW(verbund::selbst(d.path()), verbund::VerbundFehler);
}

TEST(VerbundSelbst, TheGroupSecretLivesInTheCredentialStoreNotInTheFile) {
  Hauptpasswort hp;
  test::TempDir d;
  EXPECT_FALSE(verbund::selbst(d.path()).im_verbund());
  // The first call creates the secret and later calls return the same one. That is why
  // im_verbund() is checked before it.
  const auto g = verbund::geheimnis(d.path());
  EXPECT_EQ(g.size(), 43u);
  EXPECT_EQ(verbund::geheimnis(d.path()), g);
  EXPECT_EQ(util::read_file(d / "verbund.json").find(g), std::string::npos);
  EXPECT_EQ(secrets::get_secret(d.path(), verbund::GEHEIMNIS_NAME), g);
  EXPECT_TRUE(verbund::geheimnis_stimmt(d.path(), g));
  // A value that merely starts with the secret is refused, and so is an empty one.
  EXPECT_FALSE(verbund::geheimnis_stimmt(d.path(), g + "x"));
  EXPECT_FALSE(verbund::geheimnis_stimmt(d.path(), ""));

  // A secret an older file held in the clear moves into the store.
  test::TempDir alt;
  util::write_atomic(alt / "verbund.json", R"({"kennung": "abcdefghijkl", "name": "Alt", "geheimnis": "klartext"})");
  // Reading the identity is enough to trigger the move: the caller still gets the old secret,
  // while the file loses it in the same call.
  EXPECT_EQ(verbund::selbst(alt.path()).geheimnis, "klartext");
  EXPECT_EQ(util::read_file(alt / "verbund.json").find("klartext"), std::string::npos);

  // Without any safe place the secret is refused, not written in the clear.
  test::TempDir ohne;
  // This overrides the password set by hp for the rest of the test, so the store has nothing to
  // protect a new secret with.
  test::Umgebungsvariable kein("FENDREL_MASTER_PASSWORD", nullptr);
  EXPECT_THROW(verbund::geheimnis(ohne.path()), verbund::VerbundFehler);
}

TEST(VerbundSelbst, LeavingKeepsTheIdAndDropsSecretPinsAndPartners) {
  Hauptpasswort hp;
  test::TempDir d;
  auto conn = db::connect(d / "db.sqlite");
  migrationsdienste::migrate(conn);
  const auto id = verbund::selbst(d.path()).kennung;
  const auto g = verbund::geheimnis(d.path());
  verbund::merke_geraet(conn, "partner1", "Laptop", "https://10.0.0.2:8000");
  // The id decides which row is meant, so this call updates the name of the existing partner and
  // adds no second row.
  verbund::merke_geraet(conn, "partner1", "Laptop neu");  // an empty address keeps the stored one
  ASSERT_EQ(verbund::geraete(conn).size(), 1u);
  EXPECT_EQ(verbund::geraete(conn)[0].name, "Laptop neu");
  EXPECT_EQ(verbund::geraete(conn)[0].adresse, "https://10.0.0.2:8000");
  verbund::merke_stelle(d.path(), "partner1", "PEM", std::string());
  verbund::verlassen(d.path(), conn);
  // The state is taken before the last check on purpose, because geheimnis creates a new secret
  // when none is left and the device would then count as being in a group again.
  const auto s = verbund::selbst(d.path());
  EXPECT_EQ(s.kennung, id);
  EXPECT_FALSE(s.im_verbund());
  EXPECT_TRUE(verbund::geraete(conn).empty());
  EXPECT_FALSE(verbund::stelle_von(d.path(), "partner1"));
  // A fresh secret differs from the old one, so the former partners cannot be answered with what
  // they still hold.
  EXPECT_NE(verbund::geheimnis(d.path()), g);
}

// ---- the key exchange -------------------------------------------------------------------

TEST(Spake2, SameCodeSameKeyOtherCodeOtherKey) {
  struct Fall {
    const char* gast;
    const char* gastgeber;
    bool gleich;
  };
  for (const auto& f : {Fall{"123456", "123456", true}, Fall{"123456", "123457", false}, Fall{"", "000000", false}}) {
    spake2::Austausch a(spake2::Seite::a, f.gast, "A", "B");
    spake2::Austausch b(spake2::Seite::b, f.gastgeber, "A", "B");
    // Each side finishes with the other's message. Both get a key even when the codes differ, as
    // with 123456 and 123457, so a wrong code shows only when the keys, or proofs made from them,
    // are compared.
    auto ka = a.abschliessen(b.nachricht());
    auto kb = b.abschliessen(a.nachricht());
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(*ka == *kb, f.gleich) << f.gast << "/" << f.gastgeber;
  }
  spake2::Austausch a(spake2::Seite::a, "1", "A", "B");
  // Too short to be a message at all. This and the next two inputs must yield no key instead of
  // one that could be predicted.
  EXPECT_FALSE(a.abschliessen("kurz"));
  EXPECT_FALSE(a.abschliessen(std::string(32, '\0')));  // the neutral element
  EXPECT_FALSE(a.abschliessen(std::string(32, '\xff')));  // no group element
}

// ---- pairing codes and join requests ------------------------------------------------------

class Kopplung : public ::testing::Test {
 protected:
  // Pairing codes, requests and attempt counts belong to the process, not to an object, so each
  // test starts from a reset. The clock is replaced by one that reads t_, which lets tests pass
  // hours without sleeping.
  void SetUp() override {
    verbund::kopplung_zuruecksetzen();
    verbund::uhr_setzen([this] { return t_; });
  }
  void TearDown() override {
    // The installed clock refers to this fixture through its captured pointer, so it has to be
    // taken out before the fixture is destroyed.
    verbund::uhr_setzen(nullptr);
    verbund::kopplung_zuruecksetzen();
  }
  void spaeter(int sekunden) { t_ += std::chrono::seconds(sekunden); }
  // One start as a guest typing `code`; the key when the host's proof fits.
  std::optional<std::pair<util::Json, std::string>> starte(const std::string& code, const std::string& gast = "gast-1") {
    // The guest is side a and names both roles in the same way as the host does; a key only
    // matches when code and names agree.
    spake2::Austausch a(spake2::Seite::a, code, verbund::PAKE_GAST, verbund::PAKE_GASTGEBER);
    verbund::Selbst ich{"gastgeber-1", "Desktop", std::nullopt};
    auto antwort = verbund::kopplung_beginnen(a.nachricht(), gast, "Laptop", "PEM", std::nullopt, ich);
    if (!antwort) return std::nullopt;
    std::string pake;
    const auto hex = (*antwort)["pake"].get<std::string>();
    // The host's message travels as hex text. Two digits make one byte, so "0a" becomes the single
    // byte 10.
    for (std::size_t i = 0; i < hex.size(); i += 2) pake.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    auto k = a.abschliessen(pake);
    // A failed exchange is passed on as an empty key. That way starte returns nothing only when
    // the host itself gave no answer, and a bad key is left for the proof check to reject.
    return std::make_pair(*antwort, k.value_or(""));
  }
  // Whether a start with `code` gets an answer whose proof fits it: with no
  // open code the host answers too, with a proof no code fits.
  bool passt(const std::string& code) {
    // With an open code this is a real start and uses up one of its attempts, so the order of such
    // calls within a test matters.
    auto r = starte(code);
    return r && verbund::gast_beweis_pruefen(r->second, r->first, "gast-1");
  }
  verbund::Uhr::time_point t_ = verbund::Uhr::now();
};

TEST_F(Kopplung, TwoWrongStartsLeaveTheCodeTheThirdIsTheLast) {
  const auto code = verbund::code_erzeugen().ziffern;
  ASSERT_EQ(code.size(), 6u);
  for (int i = 0; i < 2; ++i) {
    // The guess must differ from the drawn code: "000000" serves unless the code happens to be
    // just that, and then "111111" is taken.
    auto r = starte(code == "000000" ? "111111" : "000000");
    ASSERT_TRUE(r);  // the host cannot tell; the guest's check fails
    EXPECT_FALSE(verbund::gast_beweis_pruefen(r->second, r->first, "gast-1"));
  }
  auto r = starte(code);
  ASSERT_TRUE(r);
  EXPECT_TRUE(verbund::gast_beweis_pruefen(r->second, r->first, "gast-1"));
  EXPECT_FALSE(passt(code)) << "a fourth start finds no code";

  // The host proof binds the authority it names.
  auto verfaelscht = r->first;
  verfaelscht["stelle"] = "ANDERE";
  EXPECT_FALSE(verbund::gast_beweis_pruefen(r->second, verfaelscht, "gast-1"));

  // The code is used up by now, but the exchange begun with its third start lives on under its own
  // session id and can still be completed, once.
  const auto sitzung = r->first["sitzung"].get<std::string>();
  const auto beweis = verbund::gast_beweis(r->second, sitzung, "gast-1");
  EXPECT_TRUE(verbund::kopplung_abschliessen(sitzung, "gast-1", beweis));
  EXPECT_FALSE(verbund::kopplung_abschliessen(sitzung, "gast-1", beweis)) << "used once";
}

TEST_F(Kopplung, TheEndCallIsRefusedLateForAnotherGuestOrWithAWrongProof) {
  struct Fall {
    const char* name;
    // Seconds that pass between the start and the end call; 121 is past the time an exchange stays
    // open.
    int warten;
    std::string gast;
    bool beweis_falsch;
  };
  for (const auto& f : {Fall{"zu spät", 121, "gast-1", false}, Fall{"anderer Gast", 0, "gast-2", false},
                        Fall{"falscher Beweis", 0, "gast-1", true}}) {
    const auto code = verbund::code_erzeugen().ziffern;
    auto r = starte(code);
    ASSERT_TRUE(r) << f.name;
    spaeter(f.warten);
    const auto sitzung = r->first["sitzung"].get<std::string>();
    // The proof is made for the guest who makes the end call. For gast-2 it is therefore correct
    // in itself, and the refusal must come from the session having been started by gast-1.
    auto beweis = verbund::gast_beweis(r->second, sitzung, f.gast);
    // Only the first character changes, to another hex digit, so the proof keeps its length and
    // form and fails on its value alone.
    if (f.beweis_falsch) beweis[0] = beweis[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(verbund::kopplung_abschliessen(sitzung, f.gast, beweis)) << f.name;
    // The exchange is gone whatever the outcome.
    EXPECT_FALSE(verbund::kopplung_abschliessen(sitzung, "gast-1", verbund::gast_beweis(r->second, sitzung, "gast-1")))
        << f.name;
  }
  // This code is never used; after 600 seconds it has to disappear by age alone.
  verbund::code_erzeugen();
  spaeter(600);
  EXPECT_FALSE(verbund::offener_code());
  EXPECT_FALSE(passt("000000"));
}

TEST_F(Kopplung, AJoinRequestNeverOpensNorReplacesTheCodeAndAStrangersDoesNotBlockAnother) {
  EXPECT_THROW(
      try { verbund::anfrage_stellen("  ", "x"); } catch (const verbund::AnfrageAbgelehnt& e) {
        // The inner catch checks the reason and throws again, because EXPECT_THROW has to see the
        // exception itself. An id of blanks counts as no id.
        EXPECT_EQ(e.grund(), "ungueltig");
        throw;
      },
      verbund::AnfrageAbgelehnt);
  // Turns the outcome into a word that can be compared. An accepted call really leaves a request
  // in the table, which the count further down relies on.
  auto grund = [](const std::string& kennung) {
    try {
      verbund::anfrage_stellen(kennung, "");
      return std::string("angenommen");
    } catch (const verbund::AnfrageAbgelehnt& e) {
      return e.grund();
    }
  };
  // A stranger asks first: no code comes of it.
  const auto fremd = verbund::anfrage_stellen("fremd", "Fremd");
  // One second makes the stranger's request clearly older than the laptop's, so the order in which
  // they are shown is fixed.
  spaeter(1);
  EXPECT_FALSE(verbund::offener_code());
  EXPECT_FALSE(passt("000000")) << "a request gives no code to guess";
  // The owner opens a code; the expected device's request neither replaces it nor waits behind the stranger.
  const auto code = verbund::code_erzeugen().ziffern;
  const auto s1 = verbund::anfrage_stellen("geraet-a", "Laptop");
  EXPECT_NE(s1, fremd);
  EXPECT_EQ(verbund::anfrage_stellen("geraet-a", "Laptop"), s1);  // the same request again
  EXPECT_EQ(verbund::offener_code()->ziffern, code);
  EXPECT_EQ(verbund::anfrage_status(s1), "offen");
  auto offen = verbund::offene_anfrage();
  ASSERT_TRUE(offen);
  EXPECT_EQ(offen->name, "Fremd");  // the oldest first; declined, the next one shows
  EXPECT_EQ(offen->ziffern, code);
  // Declining affects one request and the code, nothing else: the laptop's request stays open and
  // moves up to be the one shown.
  EXPECT_TRUE(verbund::anfrage_ablehnen(fremd));
  EXPECT_FALSE(verbund::offener_code()) << "declining closes the code the stranger saw asked for";
  offen = verbund::offene_anfrage();
  ASSERT_TRUE(offen);
  EXPECT_EQ(offen->name, "Laptop");
  EXPECT_EQ(offen->ziffern, "") << "no code until the owner opens one";
  EXPECT_EQ(verbund::anfrage_status(fremd), "abgelehnt");
  EXPECT_EQ(verbund::anfrage_status(s1), "offen");
  // The declined id is locked for an hour: after 3599 seconds it is still refused, after 3600 it
  // may ask again.
  spaeter(3599);
  EXPECT_EQ(grund("fremd"), "gesperrt");
  spaeter(1);
  EXPECT_EQ(grund("fremd"), "angenommen");
  // Many strangers at once fill the table (the laptop's request is long forgotten); the next one is told to wait.
  EXPECT_EQ(verbund::anfrage_status(s1), "unbekannt");
  // Counting starts at 2 because the request just accepted for "fremd" already takes the first
  // place. With this loop the table holds exactly ANFRAGEN_OFFEN entries.
  for (int i = 2; i <= verbund::ANFRAGEN_OFFEN; ++i) EXPECT_EQ(grund("fremd-" + std::to_string(i)), "angenommen");
  EXPECT_EQ(grund("noch-einer"), "beschaeftigt");
}

TEST_F(Kopplung, PairingStartsAreCountedPerSenderAndOverallWithinAMinute) {
  for (int i = 0; i < verbund::KOPPLUNG_JE_ABSENDER; ++i) EXPECT_TRUE(verbund::kopplungsversuch_erlaubt("10.0.0.9"));
  EXPECT_FALSE(verbund::kopplungsversuch_erlaubt("10.0.0.9"));
  // Other senders still get theirs until all together reach the overall bound.
  int andere = 0;
  for (int i = 0; i < 50; ++i) andere += verbund::kopplungsversuch_erlaubt("10.0.1." + std::to_string(i)) ? 1 : 0;
  // The refused extra try above is not charged to the overall count; otherwise the other senders
  // would get one start fewer than this difference.
  EXPECT_EQ(andere, verbund::KOPPLUNG_INSGESAMT - verbund::KOPPLUNG_JE_ABSENDER);
  spaeter(verbund::VERSUCH_FENSTER_SEKUNDEN);
  EXPECT_TRUE(verbund::kopplungsversuch_erlaubt("10.0.0.9"));
  // A malformed message costs the shown code no attempt; a real guess does.
  const auto code = verbund::code_erzeugen().ziffern;
  verbund::Selbst ich{"gastgeber-1", "Desktop", std::nullopt};
  // Five broken messages are more than the code has attempts, so if they counted, the correct
  // start below would find no code.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(verbund::kopplung_beginnen("kaputt", "gast-1", "x", "PEM", std::nullopt, ich));
  // All attempts but one are spent on wrong guesses; the last goes to the right code.
  for (int i = 0; i < verbund::CODE_VERSUCHE - 1; ++i) ASSERT_TRUE(starte(code == "000000" ? "111111" : "000000"));
  auto r = starte(code);
  ASSERT_TRUE(r);
  EXPECT_TRUE(verbund::gast_beweis_pruefen(r->second, r->first, "gast-1"));
  EXPECT_FALSE(verbund::offener_code()) << "the third start is the code's last";
}

TEST_F(Kopplung, ARequestExpiresThenIsForgotten) {
  const auto s = verbund::anfrage_stellen("geraet-a", "Laptop");
  EXPECT_EQ(verbund::anfrage_status(s), "offen");
  // From 600 seconds on the request is reported as expired, and for another 600 the asking device
  // can still learn that. 600 + 599 = 1199 is the last second of this; at 1200 the id is unknown.
  spaeter(600);
  EXPECT_EQ(verbund::anfrage_status(s), "abgelaufen");
  spaeter(599);
  EXPECT_EQ(verbund::anfrage_status(s), "abgelaufen");
  spaeter(1);
  EXPECT_EQ(verbund::anfrage_status(s), "unbekannt");
}

TEST(VerbundStelle, GuestAddressesAndAuthorities) {
  struct Fall {
    std::string host;
    util::Json port;
    std::string adresse;
  };
  // The port may arrive as a number or as text, but has to lie between 1 and 65535. Anything else,
  // or an empty host, gives an empty address instead of an error.
  for (const auto& f : {Fall{"10.0.0.2", 8443, "https://10.0.0.2:8443"}, Fall{"fe80::1", "8443", "https://[fe80::1]:8443"},
                        Fall{"10.0.0.2", "0", ""}, Fall{"10.0.0.2", 65536, ""}, Fall{"10.0.0.2", "abc", ""},
                        Fall{"", 8443, ""}, Fall{"10.0.0.2", nullptr, ""}})
    EXPECT_EQ(verbund::gast_adresse(f.host, f.port), f.adresse) << f.host << " " << f.port.dump();
  // Neither a value that is no string nor the mere PEM frame around unreadable content passes as
  // an authority.
  EXPECT_FALSE(verbund::gueltige_stelle(util::Json(5)));
  EXPECT_FALSE(verbund::gueltige_stelle(util::Json("-----BEGIN CERTIFICATE-----\nkaputt\n-----END CERTIFICATE-----\n")));
}

// ---- certificates and pinned TLS ---------------------------------------------------------

TEST(VerbundTls, ANewAuthorityIsBoundToTheNamesAndAddressesItServes) {
  test::TempDir d;
  netz::erzeuge(d.path());
  auto ca = x509::lesen(d / "fendrel-stelle.pem");
  ASSERT_TRUE(ca);
  // OpenSSL hands back a newly allocated structure that the caller has to free, or null when the
  // certificate has no such extension; hence the check before it is used.
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_name_constraints, nullptr, nullptr));
  ASSERT_NE(nc, nullptr);
  EXPECT_GT(sk_GENERAL_SUBTREE_num(nc->permittedSubtrees), 8);
  NAME_CONSTRAINTS_free(nc);
  EXPECT_TRUE(netz::privat("192.168.1.4"));
  EXPECT_TRUE(netz::privat("172.20.0.1"));
  EXPECT_FALSE(netz::privat("172.32.0.1"));
  EXPECT_FALSE(netz::privat("8.8.8.8"));
}

// Two data folders, each with its own live TLS server of the real application.
class ZweiGeraete : public ::testing::Test {
 protected:
  struct Geraet {
    // Declared first and so destroyed last: the folder outlives the app and the server that work
    // in it.
    test::TempDir dir;
    std::unique_ptr<web::App> app;
    std::unique_ptr<web::HttpServer> server;
    std::thread faden;
    std::string adresse() const { return "https://127.0.0.1:" + std::to_string(server->port()); }
    config::Settings settings() const { return app->settings(); }
    // The server is told to stop before the join, since the thread only returns once bedienen
    // ends. Destroying a thread that is still joinable would terminate the whole program.
    ~Geraet() {
      if (server) server->stoppen();
      if (faden.joinable()) faden.join();
    }
  };

  void starten(Geraet& g) {
    // The key material has to exist before the server is built, because the options below point to
    // files this call creates.
    netz::erzeuge(g.dir.path());
    g.app = web::create_app(g.dir.path(), web::Ordner{g.dir / "static", g.dir / "lizenzen"});
    web::HttpServer::Optionen opt;
    opt.tls_zertifikat = g.dir / "fendrel-zertifikat.pem";
    opt.tls_schluessel = g.dir / "fendrel-zertifikat.schluessel";
    g.server = std::make_unique<web::HttpServer>([&g](web::Request& q) { return g.app->bearbeiten(q); }, opt);
    // Port 0 lets the system choose, so both devices can run side by side; adresse() asks the
    // server for the real port afterwards.
    ASSERT_TRUE(g.server->binden("127.0.0.1", 0));
    g.faden = std::thread([&g] { g.server->bedienen(); });
  }

  // Puts a document on a device without an upload: bytes into the store, a row in the database,
  // and recognised text beside the file. The hash is returned because it is the same on both
  // devices, unlike a row id.
  std::string beleg(Geraet& g, const std::string& name, const std::string& inhalt) {
    auto s = g.settings();
    auto conn = g.app->db(s);
    const auto sha = util::sha256_hex(inhalt);
    auto gespeichert = store::store_bytes(s.data_dir, inhalt, name, sha);
    db::register_document(conn, sha, name, gespeichert.stored_path, name, static_cast<std::int64_t>(inhalt.size()),
                          "2026-01-01T00:00:00");
    // The live server reads through connections of its own and would not see the row before the
    // commit.
    conn.commit();
    const auto [md, ocr] = filing::sidecar_pfade(s, gespeichert.stored_path);
    util::write_atomic(ocr, "Text von " + name);
    return sha;
  }

  void SetUp() override {
    verbund::kopplung_zuruecksetzen();
    starten(host_);
    starten(gast_);
  }
  void TearDown() override { verbund::kopplung_zuruecksetzen(); }

  // Declared ahead of the devices so that the password is set before their servers start and stays
  // until their threads have ended.
  Hauptpasswort hp_;
  Geraet host_, gast_;
};

std::string pdf(const std::string& text) { return "%PDF-1.4\n% " + text + "\n%%EOF\n"; }

TEST_F(ZweiGeraete, PairWithTheCodeThenPullDocumentsNotesAndNothingTwice) {
  const auto a = beleg(host_, "rechnung-a.pdf", pdf("a"));
  const auto b = beleg(host_, "rechnung-b.pdf", pdf("b"));
  auto gs = gast_.settings();
  auto gconn = gast_.app->db(gs);

  // A wrong code pairs nothing and stores nothing.
  const auto code = verbund::code_erzeugen().ziffern;
  EXPECT_THROW(verbund_gast::beitreten(gconn, gast_.dir.path(), host_.adresse(), code == "000000" ? "999999" : "000000",
                                       gast_.server->port()),
               verbund_gast::KopplungFehler);
  EXPECT_FALSE(verbund::selbst(gast_.dir.path()).im_verbund());
  EXPECT_TRUE(verbund::geraete(gconn).empty());

  // The wrong try used only one of the code's attempts, so the same code still works. The guest
  // passes its own port so that the host can store an address to call back.
  const auto satz = verbund_gast::beitreten(gconn, gast_.dir.path(), host_.adresse(), code, gast_.server->port());
  EXPECT_NE(satz.find("Verbunden mit"), std::string::npos);
  EXPECT_EQ(verbund::geheimnis(gast_.dir.path()), verbund::geheimnis(host_.dir.path()));
  ASSERT_EQ(verbund::geraete(gconn).size(), 1u);
  {
    auto hs = host_.settings();
    auto hconn = host_.app->db(hs);
    ASSERT_EQ(verbund::geraete(hconn).size(), 1u);
    EXPECT_EQ(verbund::geraete(hconn)[0].adresse, gast_.adresse());  // pinned with the guest's port
    EXPECT_TRUE(verbund::stelle_von(host_.dir.path(), verbund::selbst(gast_.dir.path()).kennung));
  }

  auto runde = [&] { return verbund_lauf::gleiche_ab_mit_allen(gconn, gs, verdrahtung::verbunddienste()); };
  auto r1 = runde();
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_TRUE(r1[0].fehler.empty()) << r1[0].to_json().dump();
  EXPECT_EQ(r1[0].uebernommen, 2) << r1[0].to_json().dump();
  ASSERT_TRUE(db::get_by_hash(gconn, a));
  ASSERT_TRUE(db::get_by_hash(gconn, b));
  const auto gespeichert = (*db::get_by_hash(gconn, a))["stored_path"].as_text();
  // The recognised text travels with the document, so the guest need not produce it again.
  EXPECT_EQ(util::read_file(filing::sidecar_pfade(gs, gespeichert).second), "Text von rechnung-a.pdf");

  auto r2 = runde();
  EXPECT_EQ(r2[0].uebernommen, 0);
  EXPECT_EQ(r2[0].schon_da, 2);

  // A document trashed on the host goes to the trash here after the next pull.
  {
    auto hs = host_.settings();
    auto hconn = host_.app->db(hs);
    // Row ids differ between devices, so the document is looked up by its hash in the host's own
    // database.
    filing::in_papierkorb(hconn, hs, {(*db::get_by_hash(hconn, a))["id"].as_int()});
  }
  auto r3 = runde();
  EXPECT_EQ(r3[0].vermerke["gelöscht"], 1) << r3[0].to_json().dump();
  // The guest's row remains and is only marked as deleted; the next round finds nothing left to do
  // and counts no second deletion.
  EXPECT_FALSE((*db::get_by_hash(gconn, a))["deleted_at"].is_null());
  EXPECT_EQ(runde()[0].vermerke["gelöscht"], 0);
}

TEST_F(ZweiGeraete, AnXRechnungsXmlOriginalIsTakenOnlyWithTheBytesItsRegisterNames) {
  // The host issues an XRechnung: a visible PDF and its e-invoice beside it.
  const auto hs = test::xrechnung_einstellungen(host_.dir.path());
  fs::path xml;
  std::string xml_sha, pdf_sha;
  {
    // Set only while the invoice is issued, and kept inside the host's temporary folder.
    test::Umgebungsvariable speicher("FENDREL_GERAETESPEICHER", (host_.dir / "geraet").string());
    auto hconn = host_.app->db(hs);
    verbund::stemple(hconn, host_.dir.path());
    rechnungen::nummern::einrichten(hconn);
    const auto id = rechnungen::ablage::entwurf_speichern(hconn, "x1", test::xrechnung_json(), "rechnung", "",
                                                          std::nullopt)
                        .first;
    rechnungen::ausstellen::stellen(hconn, hs, id, test::stellen_dienste(), rechnungen::Datum{2026, 10, 1});
    auto z = hconn.query_one("SELECT datei, xml_sha256 FROM rechnungen WHERE id = ?", {id});
    // The register names the visible PDF; the e-invoice lies beside it under the same name with
    // another extension.
    xml = host_.dir / (*z)[0].as_text();
    xml.replace_extension(".xml");
    xml_sha = (*z)[1].as_text();
    pdf_sha = hconn.scalar("SELECT d.sha256 FROM documents d JOIN rechnungen r ON r.document_id = d.id WHERE r.id = ?",
                           {id})
                  .as_text();
  }
  const std::string original = util::read_file(xml);
  auto gs = gast_.settings();
  auto gconn = gast_.app->db(gs);
  verbund_gast::beitreten(gconn, gast_.dir.path(), host_.adresse(), verbund::code_erzeugen().ziffern,
                          gast_.server->port());
  auto runde = [&] { return verbund_lauf::gleiche_ab_mit_allen(gconn, gs, verdrahtung::verbunddienste()).at(0); };
  // Counts invoice entries the guest has received but not yet applied. One stays waiting for as
  // long as its XML has not arrived with the right bytes.
  auto wartet = [&] {
    return gconn.scalar("SELECT count(*) FROM verbund_journal WHERE tabelle = 'rechnung' AND angewendet = 0").as_int();
  };
  // Where the XML would lie beside the guest's copy of the PDF. The lookup is used unchecked, so
  // call this only once the document is known to be there.
  auto hier = [&] {
    fs::path x = gast_.dir / (*db::get_by_hash(gconn, pdf_sha))["stored_path"].as_text();
    x.replace_extension(".xml");
    return x;
  };

  struct Fall {
    const char* was;
    std::function<void()> beim_host;
    bool genommen, gemeldet;
  };
  // The rows build on each other and must keep their order: the first moves the original aside,
  // the second puts an altered file in its place, the third moves the original back over it.
  const std::vector<Fall> faelle = {
      // A partner without the file (an older version) sends the PDF alone.
      {"no XML at the host", [&] { fs::rename(xml, xml.string() + ".weg"); }, false, false},
      {"a changed XML at the host", [&] { util::write_atomic(xml, original + "<!-- geändert -->"); }, false, true},
      // Asked for again with its document once it is there.
      {"the original back", [&] { fs::rename(xml.string() + ".weg", xml); }, true, false},
  };
  for (const auto& f : faelle) {
    f.beim_host();
    const auto b = runde();
    // A missing or altered XML is not an error of the round: the PDF arrives all the same and the
    // invoice entry waits.
    EXPECT_TRUE(b.fehler.empty()) << f.was << b.to_json().dump();
    ASSERT_TRUE(db::get_by_hash(gconn, pdf_sha)) << f.was;
    EXPECT_EQ(wartet(), f.genommen ? 0 : 1) << f.was;
    // An empty optional means that no file exists, so this also proves that rejected bytes are not
    // left behind on the guest.
    EXPECT_EQ(util::try_read_file(hier()), f.genommen ? std::optional<std::string>(original) : std::nullopt) << f.was;
    EXPECT_EQ(b.to_json().dump().find("Prüfsumme weicht ab") != std::string::npos, f.gemeldet)
        << f.was << b.to_json().dump();
  }
  EXPECT_EQ(gconn.scalar("SELECT xml_sha256 FROM rechnungen WHERE status = 'gestellt'").as_text(), xml_sha);
}

TEST_F(ZweiGeraete, WithoutTheSecretOrWithAnotherPinNothingIsServed) {
  beleg(host_, "rechnung-a.pdf", pdf("a"));
  const auto hs = host_.settings();
  verbund::geheimnis(host_.dir.path());
  // A device that never paired: refused before anything is read.
  util::http::Anfrage ohne;
  ohne.url = host_.adresse() + "/verbund/pruefsummen";
  // The check is switched off so that the connection is made and the 403 comes from the
  // application, not from a failed handshake.
  ohne.ohne_zertifikatspruefung = true;
  EXPECT_EQ(util::http::senden(ohne).status, 403);

  // A partner row whose pin is another authority: the TLS handshake is refused.
  test::TempDir fremd;
  netz::erzeuge(fremd.path());
  auto gs = gast_.settings();
  auto gconn = gast_.app->db(gs);
  const auto host_id = verbund::selbst(host_.dir.path()).kennung;
  // The guest gets the correct secret here, so the foreign pin is the only thing that can make the
  // pull fail.
  verbund::setze_geheimnis(gast_.dir.path(), verbund::geheimnis(host_.dir.path()));
  verbund::merke_geraet(gconn, host_id, "Desktop", host_.adresse());
  verbund::merke_stelle(gast_.dir.path(), host_id, util::read_file(fremd / "fendrel-stelle.pem"), std::nullopt);
  auto r = verbund_lauf::gleiche_ab_mit_allen(gconn, gs, verdrahtung::verbunddienste());
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].fehler.size(), 1u);
  EXPECT_EQ(r[0].fehler[0], "Desktop: Zertifikat passt nicht zur Kopplung, bitte neu koppeln");
  EXPECT_EQ(r[0].uebernommen, 0);

  // The right pin but a rotated secret: the partner answers 403.
  verbund::merke_stelle(gast_.dir.path(), host_id, util::read_file(host_.dir / "fendrel-stelle.pem"), std::nullopt);
  // Now the pin fits and the secret does not. The handshake succeeds, and the refusal is reported
  // in other words than a wrong certificate.
  verbund::setze_geheimnis(gast_.dir.path(), "falsch");
  r = verbund_lauf::gleiche_ab_mit_allen(gconn, gs, verdrahtung::verbunddienste());
  EXPECT_EQ(r[0].fehler.at(0), "Desktop ist nicht erreichbar");
}

}  // namespace
}  // namespace fendrel
