/*
 * Checks how settings and a data folder together decide which address a server listens on, and how
 * the folder's password, sessions and certificates are created, judged and replaced. Apart from
 * the two tests of the current binding, the tests work on fresh temporary folders: they prepare
 * files through the functions under test or by hand, call again and read the result back from the
 * same folder. The current binding is one value shared by the whole process through aktuell_setzen
 * and aktuell, so the tests that touch it clear it first and last.
 */
#include "fendrel/federation/netz.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include "fendrel/core/config.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/federation/zugang.hpp"
#include "support/tempdir.hpp"
#include "support/zertifikat.hpp"

namespace fendrel::netz {

namespace {

const std::string OHNE_PASSWORT = "Freigabe ist eingeschaltet, aber kein Passwort gesetzt.";
const std::string OHNE_ZERTIFIKAT = "Freigabe ist eingeschaltet, aber kein Zertifikat vorhanden.";

TEST(Netz, ListeningBeyondThisComputerNeedsSharingPasswordAndCertificate) {
  struct Fall {
    bool freigabe, passwort, zertifikat;
    std::string host;
    std::vector<std::string> hinweise;
  };
  // With sharing off, a password and a certificate change nothing and give no hints. With sharing
  // on, the open address appears only in the last row, where both are there. The hints are
  // compared as a vector, so their order counts: password first, then certificate.
  const std::vector<Fall> faelle = {
      {false, true, true, "127.0.0.1", {}},
      {true, false, false, "127.0.0.1", {OHNE_PASSWORT, OHNE_ZERTIFIKAT}},
      {true, true, false, "127.0.0.1", {OHNE_ZERTIFIKAT}},
      {true, false, true, "127.0.0.1", {OHNE_PASSWORT}},
      {true, true, true, "0.0.0.0", {}},
  };
  for (const auto& f : faelle) {
    test::TempDir dir;
    if (f.passwort) zugang::setze_passwort(dir.path(), "lang genug 123");
    if (f.zertifikat) test::zertifikat_schreiben(dir.path());
    // An empty text leaves freigabe at its default, so the first row also checks that sharing is
    // off unless the settings turn it on.
    auto s = config::parse_settings(f.freigabe ? "[netz]\nfreigabe = true\n" : "", dir.path());
    auto b = bindung(s, dir.path());
    EXPECT_EQ(b.host, f.host);
    EXPECT_EQ(b.tls, f.host == "0.0.0.0");
    EXPECT_EQ(b.hinweise, f.hinweise);
    EXPECT_EQ(b.frei(), f.host != "127.0.0.1");
    EXPECT_EQ(b.schema(), b.tls ? "https" : "http");
  }
  // A certificate file that does not read counts as missing.
  test::TempDir dir;
  zugang::setze_passwort(dir.path(), "lang genug 123");
  // Both files exist but hold no PEM, so a mere check for their presence would pass here. The
  // password is set, which leaves the certificate hint as the only one expected.
  util::write_atomic(dir / "fendrel-zertifikat.pem", "kein Zertifikat");
  util::write_atomic(dir / "fendrel-zertifikat.schluessel", "kein Schlüssel");
  auto b = bindung(config::parse_settings("[netz]\nfreigabe = true\n", dir.path()), dir.path());
  EXPECT_EQ(b.hinweise, std::vector<std::string>{OHNE_ZERTIFIKAT});
}

TEST(Netz, CurrentBindingIsReplacedAsAWhole) {
  aktuell_setzen(std::nullopt);
  EXPECT_EQ(aktuell(), nullptr);
  Bindung b;
  b.port = 8001;
  // Publishes the state of b at this moment. The later change of b.fenster_port must reach neither
  // this value nor the pointer in alt, which stays usable after the next aktuell_setzen.
  aktuell_setzen(b);
  auto alt = aktuell();
  b.fenster_port = 8001;
  aktuell_setzen(b);
  EXPECT_FALSE(alt->fenster_port);  // a reader keeps the value it took
  EXPECT_EQ(aktuell()->fenster_port, 8001);
  aktuell_setzen(std::nullopt);
}

TEST(Zugang, SessionsAreSignedListedAndExpire) {
  test::TempDir dir;
  EXPECT_FALSE(zugang::zustand(dir.path()).passwort_gesetzt);
  // Nine characters with the blanks around it but four without them, so padding must not carry a
  // short password over the limit.
  EXPECT_THROW(zugang::setze_passwort(dir.path(), "  kurz   "), zugang::ZugangFehler);
  zugang::setze_passwort(dir.path(), "lang genug 123");
  EXPECT_TRUE(zugang::zustand(dir.path()).passwort_gesetzt);
  // The access file is the owner's alone.
  auto rechte = std::filesystem::status(zugang::datei(dir.path())).permissions();
  // Masks out the owner's bits, so the check fails as soon as group or others hold a single right,
  // whatever the owner may do.
  EXPECT_EQ(rechte & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  auto keks = zugang::erzeuge_sitzung(dir.path(), "Firefox");
  EXPECT_TRUE(zugang::sitzung_gueltig(dir.path(), keks));
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), std::nullopt));
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), "ohne-punkt"));
  // The same body with another end is not signed.
  auto punkt = keks.find('.');
  auto doppel = keks.find(':');
  // The cookie reads id:end.signature. Everything up to the colon and everything from the dot on
  // is kept, so "abc:17.f0" would become "abc:99999999999.f0": a later end under the old
  // signature.
  auto verlaengert = keks.substr(0, doppel + 1) + "99999999999" + keks.substr(punkt);
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), verlaengert));
  // Signed but expired, or no longer listed.
  auto j = util::Json::parse(util::read_file(zugang::datei(dir.path())));
  auto geheimnis = zugang::sitzungsgeheimnis(dir.path());
  auto id = keks.substr(0, doppel);
  auto alt = id + ":1000";
  // The HMAC covers "id:end" without the dot. With a correct signature and an id that is still
  // listed, the past end is the only reason left to refuse, so this must run before the id is
  // erased.
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), alt + "." + util::hmac_sha256_hex(geheimnis, alt)));
  j["sitzungen"].erase(id);
  util::write_atomic(zugang::datei(dir.path()), j.dump(2));
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), keks));
}

// Cuts a PEM text into its certificate blocks in file order. A block ends with its END line but
// without the newline after it, which is why comparisons with whole files add "\n".
std::vector<std::string> pem_bloecke(const std::string& text) {
  std::vector<std::string> bloecke;
  const std::string ende = "-----END CERTIFICATE-----";
  for (std::size_t i = 0; (i = text.find("-----BEGIN CERTIFICATE-----", i)) != std::string::npos;) {
    auto j = text.find(ende, i) + ende.size();
    bloecke.push_back(text.substr(i, j - i));
    i = j;
  }
  return bloecke;
}

// The memory BIO reads the caller's string in place, so pem has to live until the parse is done.
// The returned certificate is independent of it and must be released with X509_free.
X509* x509_aus(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

TEST(Netz, HostCertificateUnderOwnAuthorityThatOutlivesRenewals) {
  test::TempDir dir;
  EXPECT_FALSE(lage(dir.path()).vorhanden);
  EXPECT_EQ(stelle_der(dir.path()), "");
  EXPECT_EQ(spki_hash(dir.path()), "");
  auto l = erzeuge(dir.path());
  EXPECT_TRUE(l.vorhanden);
  EXPECT_TRUE(l.stelle_vorhanden);
  EXPECT_EQ(l.namen.front(), "localhost");
  // The host certificate has to expire before its authority, or the chain would break while the
  // host part still looked valid.
  EXPECT_LT(l.gueltig_bis, l.stelle_gueltig_bis);
  for (const char* schluessel : {"fendrel-stelle.schluessel", "fendrel-zertifikat.schluessel"})
    EXPECT_EQ(std::filesystem::status(dir / schluessel).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  // The chain: host first, signed by the authority, which is a CA; the host is not.
  auto kette = pem_bloecke(util::read_file(dir / "fendrel-zertifikat.pem"));
  ASSERT_EQ(kette.size(), 2u);
  X509* host = x509_aus(kette[0]);
  X509* stelle = x509_aus(kette[1]);
  EXPECT_EQ(X509_check_issued(stelle, host), X509_V_OK);
  EXPECT_EQ(X509_check_ca(stelle), 1);
  EXPECT_EQ(X509_check_ca(host), 0);
  EXPECT_EQ(X509_check_ip_asc(host, "127.0.0.1", 0), 1);
  X509_free(host);
  X509_free(stelle);
  const auto hash = spki_hash(dir.path());
  // Base64 turns 32 bytes into 44 characters: thirty bytes give forty, the last two give three
  // more and one '=' as padding.
  EXPECT_EQ(hash.size(), 44u);
  EXPECT_EQ(hash.back(), '=');
  EXPECT_EQ(util::read_file(dir / "fendrel-stelle.pem"), kette[1] + "\n");
  EXPECT_FALSE(stelle_der(dir.path()).empty());

  // A renewal keeps the authority and gives a new host key.
  const auto der = stelle_der(dir.path());
  erzeuge(dir.path());
  EXPECT_EQ(stelle_der(dir.path()), der);
  EXPECT_NE(spki_hash(dir.path()), hash);

  // An authority with 700 days left is replaced.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* kurz = X509_new();
  X509_set_version(kurz, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(kurz), 3);
  X509_gmtime_adj(X509_getm_notBefore(kurz), -3600);
  // The offset is in seconds: 700 * 86400 = 60480000. Signing comes after all fields are set,
  // because the signature covers them.
  X509_gmtime_adj(X509_getm_notAfter(kurz), 700L * 86400);
  X509_set_pubkey(kurz, key);
  X509_set_issuer_name(kurz, X509_get_subject_name(kurz));
  X509_sign(kurz, key, EVP_sha256());
  FILE* f = std::fopen((dir / "fendrel-stelle.pem").c_str(), "wb");
  PEM_write_X509(f, kurz);
  std::fclose(f);
  f = std::fopen((dir / "fendrel-stelle.schluessel").c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(kurz);
  EVP_PKEY_free(key);
  // Read after the handmade authority was written, so alt is that one and the next comparison
  // shows that erzeuge replaced it.
  const auto alt = stelle_der(dir.path());
  erzeuge(dir.path());
  EXPECT_NE(stelle_der(dir.path()), alt);
  EXPECT_EQ(pem_bloecke(util::read_file(dir / "fendrel-zertifikat.pem"))[1] + "\n",
            util::read_file(dir / "fendrel-stelle.pem"));
}

TEST(Netz, OldCertificateWithoutAuthorityIsReplacedOnce) {
  test::TempDir dir;
  EXPECT_FALSE(erneuere_ohne_stelle(dir.path()));  // nothing there
  test::zertifikat_schreiben(dir.path());
  EXPECT_TRUE(erneuere_ohne_stelle(dir.path()));
  EXPECT_TRUE(lage(dir.path()).stelle_vorhanden);
  EXPECT_EQ(pem_bloecke(util::read_file(dir / "fendrel-zertifikat.pem")).size(), 2u);
  // The first call left a chain with an authority, so a second one finds nothing to do and keeps
  // the new certificate.
  EXPECT_FALSE(erneuere_ohne_stelle(dir.path()));
}

TEST(Netz, RestartNeededWhileSharingIsOnButTheServerListensHereOnly) {
  auto an = config::parse_settings("[netz]\nfreigabe = true\n", "/tmp");
  auto aus = config::parse_settings("", "/tmp");
  aktuell_setzen(std::nullopt);
  EXPECT_TRUE(neustart_noetig(an));
  EXPECT_FALSE(neustart_noetig(aus));
  // A binding to this computer alone counts like no binding at all while sharing is wanted.
  aktuell_setzen(nur_hier());
  EXPECT_TRUE(neustart_noetig(an));
  Bindung frei;
  frei.host = "0.0.0.0";
  frei.tls = true;
  aktuell_setzen(frei);
  EXPECT_FALSE(neustart_noetig(an));
  aktuell_setzen(std::nullopt);
}

}  // namespace
}  // namespace fendrel::netz
