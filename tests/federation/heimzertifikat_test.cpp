// The home certificate against a stand-in of the vendor's service on
// 127.0.0.1 that signs the request with a CA of its own.
#include "fendrel/federation/heimzertifikat.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fendrel/federation/netz.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/json_dienst.hpp"
#include "support/tempdir.hpp"

namespace fendrel::heimzertifikat {
namespace {

// Decodes unpadded base64url. The two special characters are mapped back to the standard alphabet
// and the padding is restored, because EVP_DecodeBlock works on full groups of four characters.
// "QQ" becomes "QQ==", decodes to three bytes and is cut to the single byte "A".
std::string b64url_lesen(std::string t) {
  for (auto& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (t.size() % 4) t += '=';
  std::string out(t.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(t.data()),
                          static_cast<int>(t.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so one byte per equals sign has to come off the
  // end. The size test keeps empty input from being indexed.
  std::size_t pad = t.size() >= 2 ? (t[t.size() - 1] == '=') + (t[t.size() - 2] == '=') : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Signs the request for `tage` days with the names it asks for (or `namen` when set).
std::string signieren(const std::string& csr_der, long tage, const std::vector<std::string>& namen = {}) {
  // d2i_X509_REQ moves the pointer it is given, so it gets a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size()));
  // The CA key is new on each call and is thrown away afterwards.
  EVP_PKEY* ca = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions such as the alternative
  // names require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  // The extra hour keeps the count of whole days at tage while the test runs: 90 days and nearly
  // an hour still count as 90. It also means that tage 0 gives a certificate with an hour left.
  X509_gmtime_adj(X509_getm_notAfter(x), tage * 86400 + 3600);
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  X509_set_pubkey(x, pub);
  X509_set_subject_name(x, X509_REQ_get_subject_name(req));
  // The issuer carries the subject's name although a different key signs.
  X509_set_issuer_name(x, X509_REQ_get_subject_name(req));
  std::string alt;
  if (namen.empty()) {
    // Takes over the extensions of the request, and with them the names it asks for. X509_add_ext
    // copies, so the stack and its elements are freed here.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) X509_add_ext(x, sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  } else {
    // Builds the list form OpenSSL reads, for instance "DNS:a,DNS:b".
    for (const auto& n : namen) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x, ca, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* d = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  long len = BIO_get_mem_data(bio, &d);
  std::string pem(d, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(ca);
  X509_REQ_free(req);
  return pem;
}

// The stand-in of the certificate service: what it answers is set per test.
struct Dienst : test::JsonDienst {
  Dienst() : test::JsonDienst("api/zertifikat") {}
};

// freigabe is the switch for sharing on the network, and dienst is the base address of the service
// to ask.
config::Settings einstellungen(const fs::path& dir, const std::string& dienst, bool freigabe = true) {
  return config::parse_settings(std::string("[netz]\nfreigabe = ") + (freigabe ? "true" : "false") +
                                    "\n[connect]\ndienst = \"" + dienst + "\"\n",
                                dir);
}

TEST(Heimzertifikat, InstallationIdAndNames) {
  test::TempDir dir;
  const auto id = kennung(dir.path());
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is made once and then read from heimname.txt, so names already given out stay valid.
  EXPECT_EQ(kennung(dir.path()), id);
  EXPECT_EQ(util::read_file(dir / "heimname.txt"), id + "\n");
  // The address becomes a single label with hyphens, since a wildcard certificate covers exactly
  // one label.
  EXPECT_EQ(name_fuer("10.0.0.7", dir.path()), "10-0-0-7." + id + "." + std::string(ZONE));
  EXPECT_EQ(wildcard(dir.path()), "*." + id + "." + std::string(ZONE));
  // One digit short, capital letters, and one character too many with a letter outside hex. Each
  // must be replaced by a new id instead of being used.
  for (const std::string schlecht : {"0123456789abcde", "0123456789ABCDEF", "0123456789abcdefg"}) {
    util::write_atomic(dir / "heimname.txt", schlecht + "\n");
    EXPECT_NE(kennung(dir.path()), schlecht);
  }
}

// Runs one successful fetch first and then a row of failures against the same directory, so the
// later steps rely on the files written by the first.
TEST(Heimzertifikat, FetchWritesKeyAndChainOnlyForACertificate) {
  test::TempDir dir;
  Dienst d;
  d.antwort = [](const util::Json& a) {
    return web::Response::json({{"zertifikat", signieren(b64url_lesen(a["csr"].get<std::string>()), 90)}});
  };
  auto s = einstellungen(dir.path(), d.basis());
  auto e = hole(s, dir.path());
  EXPECT_TRUE(e.geholt);
  EXPECT_EQ(e.grund, "");
  EXPECT_EQ(d.letzte["kennung"], kennung(dir.path()));
  // The request travels as base64url without padding.
  EXPECT_EQ(d.letzte["csr"].get<std::string>().find('='), std::string::npos);
  EXPECT_EQ(d.letzte["user_agent"].get<std::string>().rfind("fendrel/", 0), 0u);
  auto l = lage(dir.path());
  EXPECT_TRUE(l.vorhanden);
  EXPECT_EQ(l.namen, std::vector<std::string>{wildcard(dir.path())});
  EXPECT_EQ(l.tage_uebrig, 90);
  EXPECT_FALSE(l.faellig());
  // The private key must be closed to group and others.
  EXPECT_EQ(fs::status(dir / "heim.key").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  // The server presents it, and the display names are the home-network names.
  EXPECT_EQ(netz::tls_paare(dir.path()).first, dir / "heim.crt");
  for (const auto& url : netz::adressen_fuer_anzeige(8000, true, dir.path()))
    EXPECT_NE(url.find("." + kennung(dir.path()) + "."), std::string::npos) << url;

  // Refusals and nonsense leave the files as they were.
  const auto vorher = util::read_file(dir / "heim.crt") + util::read_file(dir / "heim.key");
  struct Fall {
    int status;
    std::string body, grund;
  };
  // A refusal in the service's own words is passed on. An answer that is no JSON object counts as
  // a refusal too, even with status 200, while an object without a usable certificate counts as
  // unintelligible.
  const std::vector<Fall> faelle = {
      {403, R"({"fehler": "Diese Kennung ist gesperrt."})", "Diese Kennung ist gesperrt."},
      {500, "kaputt", "Der fendrel-Dienst hat den Antrag abgelehnt."},
      {200, "[1, 2]", "Der fendrel-Dienst hat den Antrag abgelehnt."},
      {200, R"({"zertifikat": "kein PEM"})", "Der fendrel-Dienst hat unverständlich geantwortet."},
      {200, R"({})", "Der fendrel-Dienst hat unverständlich geantwortet."},
  };
  for (const auto& f : faelle) {
    d.antwort = [&f](const util::Json&) { return web::Response::text(f.body, f.status, "application/json"); };
    e = hole(s, dir.path());
    EXPECT_FALSE(e.geholt);
    EXPECT_EQ(e.grund, f.grund) << f.body;
    EXPECT_EQ(util::read_file(dir / "heim.crt") + util::read_file(dir / "heim.key"), vorher);
  }
  // No service at all.
  auto ohne = einstellungen(dir.path(), "http://127.0.0.1:1");
  // Nothing is expected to listen on this port, so the connection itself fails.
  e = hole(ohne, dir.path());
  EXPECT_FALSE(e.geholt);
  EXPECT_EQ(e.grund, "Der fendrel-Dienst ist gerade nicht erreichbar. Sobald dieser Rechner wieder online ist, "
                     "versucht fendrel es von selbst.");
}

TEST(Heimzertifikat, RenewalOnlyWithSharingAndWhenDue) {
  struct Fall {
    bool freigabe;
    long tage;  // days of the certificate in place, -1: none
    bool ruft;
  };
  // The last two cases fix the threshold: 31 days left cause no call, 30 days do. Without sharing
  // the service is not called even when there is no certificate.
  const std::vector<Fall> faelle = {{false, -1, false}, {true, -1, true}, {true, 31, false}, {true, 30, true}};
  for (const auto& f : faelle) {
    test::TempDir dir;
    Dienst d;
    long tage = f.tage;
    // tage is captured by reference, so the certificate in place gets the days of the case and a
    // renewed one gets 90.
    d.antwort = [&tage](const util::Json& a) {
      return web::Response::json({{"zertifikat", signieren(b64url_lesen(a["csr"].get<std::string>()), tage)}});
    };
    auto s = einstellungen(dir.path(), d.basis(), f.freigabe);
    if (f.tage >= 0) {
      ASSERT_TRUE(hole(s, dir.path()).geholt);
    }
    // The setup fetch has already counted as a call, so only the difference is compared.
    const int vorher = d.aufrufe;
    tage = 90;
    auto e = sorge_dafuer(s, dir.path());
    EXPECT_EQ(d.aufrufe - vorher, f.ruft ? 1 : 0) << f.freigabe << " " << f.tage;
    // With 31 days left geholt is true although nothing was called, so it also reports that a good
    // certificate is already in place.
    EXPECT_EQ(e.geholt, f.freigabe);
  }
}

TEST(Heimzertifikat, ForeignOrExpiredCertificateIsNotPresented) {
  struct Fall {
    long tage;
    bool fremd;
  };
  // The first certificate still has about an hour but no full day, the second has expired, and the
  // third is in date but made out to another name.
  for (const auto& f : std::vector<Fall>{{0, false}, {-5, false}, {90, true}}) {
    test::TempDir dir;
    Dienst d;
    d.antwort = [&f](const util::Json& a) {
      return web::Response::json({{"zertifikat", signieren(b64url_lesen(a["csr"].get<std::string>()), f.tage,
                                                           f.fremd ? std::vector<std::string>{"*.anderer.example"}
                                                                   : std::vector<std::string>{})}});
    };
    // Fetching succeeds in each case, so it is the choice of the TLS pair that has to turn the
    // certificate down and fall back to the other file.
    ASSERT_TRUE(hole(einstellungen(dir.path(), d.basis()), dir.path()).geholt);
    EXPECT_EQ(netz::tls_paare(dir.path()).first, dir / "fendrel-zertifikat.pem") << f.tage;
  }
}

}  // namespace
}  // namespace fendrel::heimzertifikat
