/*
 * Checks how sender profiles are taken from the settings and turned into what an invoice needs:
 * number templates, the party with its bank details, the tax status and a stored logo. Profiles
 * entered by the user take precedence over those derived from older flat fields or the user's own
 * name. Gaps come back as lists of German sentences in a fixed order, while an unconfirmed tax
 * status or an unusable logo raises an error.
 */
#include "fendrel/rechnungen/absender.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

#include "fendrel/ocr/bildcodec.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/util/fs.hpp"
#include "support/fehlertext.hpp"
#include "support/tempdir.hpp"

namespace fendrel::rechnungen::absender {
namespace {

namespace fs = std::filesystem;

// A company profile with everything required of it except a bank account, which the check points
// below rely on. The kind is left at its default.
AbsenderProfil firma(const std::string& kennung, const std::string& name) {
  AbsenderProfil p;
  p.set_kennung(kennung);
  p.set_name(name);
  p.set_strasse("Am Kanal 3");
  p.set_plz("04109");
  p.set_ort("Leipzig");
  p.set_steuernummer("232/118/04321");
  p.set_steuerstatus_bestaetigt(true);
  return p;
}

// Keeps the order of profile, since the tests also check which profile comes first.
std::vector<std::string> kennungen(const config::Settings& s) {
  std::vector<std::string> out;
  for (const auto& p : profile(s)) out.push_back(p.kennung());
  return out;
}

using test::fehlertext;

TEST(Absender, ProfilesFromTheSettings) {
  config::Settings s;
  // Empty settings still yield one usable sender, the private one, so standard has something to
  // return.
  EXPECT_EQ(kennungen(s), std::vector<std::string>{"privat"});
  EXPECT_EQ(standard(s).art(), "privat");
  EXPECT_EQ(vorlage(standard(s), "rechnung", s), "PRIVAT-RE-{jahr}-{nummer:06}");
  s.company.set_names({"Jona Weidlich", "J. W."});
  EXPECT_EQ(standard(s).name(), "Jona Weidlich");

  // Flat fields of the first version become the company profile in front.
  s.rechnungen.set_name("Fennwerk GmbH");
  s.rechnungen.set_vorlage("F-{nummer}");
  EXPECT_EQ(kennungen(s), (std::vector<std::string>{"standard", "privat"}));
  // An empty id means the standard profile; an unknown id throws instead of falling back to it.
  EXPECT_EQ(holen(s, "").kennung(), "standard");
  EXPECT_FALSE(holen(s, "standard").steuerstatus_bestaetigt());  // no tax status chosen yet
  // The flat template applies to invoices only; offers keep the built-in one.
  EXPECT_EQ(vorlage(holen(s, "standard"), "rechnung", s), "F-{nummer}");
  EXPECT_EQ(vorlage(holen(s, "standard"), "angebot", s), "AN-{jahr}-{nummer:06}");
  EXPECT_THROW(holen(s, "unbekannt"), Unbekannt);

  // Configured profiles suppress the automatic ones.
  AbsenderProfil privat;
  privat.set_kennung("ich");
  privat.set_art("privat");
  // The flat name is still set at this point, yet neither the automatic 'standard' nor 'privat'
  // profile is added to the three.
  s.rechnungen.set_profile({firma("standard", "Fennwerk GmbH"), firma("atelier-nord", "Atelier Nord"), privat});
  EXPECT_EQ(kennungen(s), (std::vector<std::string>{"standard", "atelier-nord", "ich"}));
  const auto atelier = holen(s, "atelier-nord");
  // A company that is not the standard gets the first six characters of its id in capitals as a
  // prefix, here ATELIE from atelier-nord, so that its numbers differ from those of the standard
  // profile.
  EXPECT_EQ(vorlage(atelier, "rechnung", s), "ATELIE-RE-{jahr}-{nummer:06}");
  EXPECT_EQ(vorlage(atelier, "storno", s), "ATELIE-ST-{jahr}-{nummer:06}");
  EXPECT_EQ(reihe(atelier, "angebot"), "atelier-nord:angebot");
  // The prefix depends on the settings and not on the profile: the same atelier object loses it as
  // soon as it is the standard. The flat template F-{nummer} does not pass to it either.
  s.rechnungen.set_standard("atelier-nord");
  EXPECT_EQ(standard(s).kennung(), "atelier-nord");
  EXPECT_EQ(vorlage(atelier, "rechnung", s), "RE-{jahr}-{nummer:06}");
  // After a new circle every template carries it.
  EXPECT_EQ(vorlage(atelier, "rechnung", s, "k"), "{kreis}-RE-{jahr}-{nummer:06}");
  auto eigen = atelier;
  // This template already contains {kreis}, so nothing is put in front; otherwise the circle would
  // appear twice.
  eigen.set_vorlage_rechnung("{kreis}/A{nummer}");
  EXPECT_EQ(vorlage(eigen, "rechnung", s, "k"), "{kreis}/A{nummer}");
}

TEST(Absender, SharedTemplatesAreReported) {
  config::Settings s;
  auto a = firma("a", "Alpha"), b = firma("b", "Beta");
  a.set_vorlage_rechnung("X-{nummer}");
  b.set_vorlage_rechnung("X-{nummer}");
  a.set_vorlage_angebot("Y-{nummer}");
  b.set_vorlage_angebot("Y-{nummer}");
  s.rechnungen.set_profile({a, b});
  // One sentence for each shared template, invoices before offers. The cancellation templates were
  // left alone and are not reported.
  EXPECT_EQ(doppelte_vorlagen(s), (std::vector<std::string>{"Alpha und Beta teilen sich die Nummernvorlage X-{nummer}.",
                                                            "Alpha und Beta teilen sich die Nummernvorlage Y-{nummer}."}));
}

TEST(Absender, MissingDataAndCheckPoints) {
  config::Settings s;
  AbsenderProfil leer;
  // A country written out in German is accepted, so no message about the country appears, and the
  // VAT number is demanded as for a seller outside Germany. The empty IBAN is not reported either:
  // a missing one is allowed, a wrong one is not.
  leer.set_land("Zypern");
  EXPECT_EQ(fehlende_angaben(leer, &s),
            (std::vector<std::string>{"Name oder Firma fehlt.", "Die Anschrift ist unvollständig.",
                                      "Auf jeder Rechnung muss die USt-IdNr des Ausstellers stehen (Art. 226 Nr. 3 "
                                      "MwStSystRL).",
                                      "Der Steuerstatus ist noch nicht bestätigt."}));
  // An unknown country adds its own message and is still held to the rule for sellers outside
  // Germany.
  leer.set_land("Atlantis");
  leer.set_iban("DE00 1234");
  EXPECT_EQ(fehlende_angaben(leer, nullptr),
            (std::vector<std::string>{"Name oder Firma fehlt.", "Die Anschrift ist unvollständig.",
                                      "Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY.",
                                      "Auf jeder Rechnung muss die USt-IdNr des Ausstellers stehen (Art. 226 Nr. 3 "
                                      "MwStSystRL).",
                                      "Der Steuerstatus ist noch nicht bestätigt.", "Die IBAN ist ungültig."}));
  // Without a country the German rule applies, where a tax number would do as well. Index 1 is
  // right because the name is set and the incomplete address comes first.
  AbsenderProfil de;
  de.set_name("X");
  EXPECT_EQ(fehlende_angaben(de, nullptr)[1],
            "Auf jeder Rechnung muss die Steuernummer oder die USt-IdNr stehen (§ 14 Abs. 4 Nr. 2 UStG, für "
            "Kleinunternehmer § 34a UStDV).");

  // Choosing a tax status in the settings confirms a profile that follows them.
  auto f = firma("f", "Fennwerk");
  // Takes back the confirmation that firma sets, so only the status chosen in the settings can
  // confirm the profile. Passing nullptr removes that source and the answer is no again.
  f.set_steuerstatus_bestaetigt(false);
  EXPECT_FALSE(steuerstatus_bestaetigt(f, &s));
  s.profil.set_steuerstatus("regelbesteuerung");
  EXPECT_TRUE(steuerstatus_bestaetigt(f, &s));
  EXPECT_FALSE(steuerstatus_bestaetigt(f, nullptr));

  const auto punkte = pruefpunkte(f, &s);
  ASSERT_EQ(punkte.size(), 5u);
  // The first four points pass thanks to the data from firma and the status set above; the missing
  // IBAN fails the fifth, which also names the place in the settings to go to.
  EXPECT_TRUE(punkte[0].ok && punkte[1].ok && punkte[2].ok && punkte[3].ok);
  EXPECT_FALSE(punkte[4].ok);
  EXPECT_EQ(punkte[4].grund, "Noch keine IBAN eingetragen.");
  EXPECT_EQ(punkte[4].ziel, "bankverbindung");
  AbsenderProfil privat;
  privat.set_art("privat");
  EXPECT_EQ(pruefpunkte(privat, &s).size(), 1u);
  // A private sender needs neither an address nor a tax number nor a confirmed status, only a
  // name.
  EXPECT_EQ(fehlende_angaben(privat, &s), std::vector<std::string>{"Name oder Firma fehlt."});
}

TEST(Absender, TaxTreatmentIsConfirmedNeverDerived) {
  config::Settings s;
  const Datum tag{2026, 10, 1};
  auto f = firma("f", "Fennwerk");
  f.set_steuerstatus_bestaetigt(false);
  // A VAT number might suggest a regular taxpayer, but nothing is concluded from it: without
  // confirmation the call fails.
  f.set_ust_id("DE812345673");
  EXPECT_EQ(fehlertext([&] { status_fuer(f, s, tag, tag, tag); }),
            "Bestätigen Sie zuerst den Steuerstatus des Absenders in den Einstellungen.");
  f.set_steuerstatus_bestaetigt(true);
  f.set_steuerstatus("kleinunternehmer");
  EXPECT_EQ(status_fuer(f, s, tag, tag, tag), Steuerstatus::kleinunternehmer);
  // This value makes the profile follow the history in the settings. A confirmed profile is still
  // refused while that history is empty, as no status can be found for the dates.
  f.set_steuerstatus("einstellungen");
  EXPECT_THROW(status_fuer(f, s, tag, tag, tag), stand::Gesperrt);  // no history to follow
  // The entry starts on 1 January 2025 and therefore covers 1 October 2026.
  s.profil.set_steuerstatus_verlauf({config::SteuerstatusEintrag(Datum{2025, 1, 1}, "regelbesteuerung")});
  EXPECT_EQ(status_fuer(f, s, tag, tag, tag), Steuerstatus::regel);
  AbsenderProfil privat;
  privat.set_art("privat");
  // Private senders ignore the history, which would give the regular status here, and need no
  // confirmation.
  EXPECT_EQ(status_fuer(privat, s, tag, tag, tag), Steuerstatus::privat);
}

TEST(Absender, PartyIdsAndForms) {
  auto f = firma("f", "Fennwerk");
  f.set_land("Österreich");
  f.set_iban("de89 3704 0044 0532 0130 00");
  f.set_bic("cobadeffxxx");
  f.set_akzent("#12ab");
  f.set_registernummer("HRB 1");
  // Normalises what was typed: the country becomes a code, IBAN and BIC lose their spaces and are
  // put in capitals. The accent colour has four digits instead of six and is dropped rather than
  // passed on. With no account holder given, the name takes that place.
  const Partei p = partei(f);
  EXPECT_EQ(p.land, "AT");
  EXPECT_EQ(p.iban, "DE89370400440532013000");
  EXPECT_EQ(p.bic, "COBADEFFXXX");
  EXPECT_EQ(p.akzent, "");
  EXPECT_EQ(p.kontoinhaber, "Fennwerk");
  EXPECT_EQ(p.register_, "HRB 1");

  EXPECT_TRUE(iban_gueltig("DE89 3704 0044 0532 0130 00"));
  EXPECT_FALSE(iban_gueltig("DE89 3704 0044 0532 0130 01"));
  EXPECT_FALSE(iban_gueltig("DE89 3704 0044 0532 0130"));  // check digits aside, too short for Germany
  EXPECT_FALSE(iban_gueltig(""));
  // An empty BIC is fine because the field is optional; an empty IBAN above is not a valid one, so
  // callers have to treat a missing IBAN separately.
  EXPECT_TRUE(bic_gueltig(""));
  EXPECT_TRUE(bic_gueltig("COBA DE FF"));
  // The fifth character belongs to the country code and must be a letter.
  EXPECT_FALSE(bic_gueltig("COBA1EFF"));
  EXPECT_TRUE(akzent_gueltig("#A0b1C2"));
  EXPECT_FALSE(akzent_gueltig("A0b1C2"));

  // Runs of characters other than plain letters and digits shrink to one hyphen: the umlaut gives
  // one, and so does the ampersand with its spaces.
  EXPECT_EQ(kennung_aus("Müller & Söhne GmbH", {}), "m-ller-s-hne-gmbh");
  // 'standard' is reserved even when no id is taken yet, so a typed name cannot collide with the
  // automatic profile. An empty name falls back to 'absender' and is numbered in the same way.
  EXPECT_EQ(kennung_aus("Standard", {}), "standard-2");
  EXPECT_EQ(kennung_aus("", {"absender"}), "absender-2");
  EXPECT_EQ(kennung_aus("  --Atelier--  ", {}), "atelier");
}

// A WebP logo with transparency is stored like a PNG one: opaque, as PNG.
TEST(Absender, WebpLogoIsStoredAsOpaquePng) {
  test::TempDir daten;
  // OpenCV orders the channels blue, green, red, alpha. The invisible half is red on purpose: if
  // the alpha channel were merely dropped, red would show up where white is expected.
  cv::Mat bild(300, 800, CV_8UC4, cv::Scalar(0, 0, 255, 0));           // transparent red
  bild(cv::Rect(0, 0, 400, 300)).setTo(cv::Scalar(0, 128, 0, 255));  // left half opaque green
  std::vector<std::uint8_t> kodiert;
  // Lossless matters because the pixels are compared exactly below.
  ASSERT_TRUE(cv::imencode(".webp", bild, kodiert, {cv::IMWRITE_WEBP_QUALITY, 101}));  // lossless
  const std::string pfad = logo_ablegen(daten.path(), std::string(kodiert.begin(), kodiert.end()));
  EXPECT_EQ(pfad.substr(pfad.size() - 4), ".png");
  const cv::Mat gespeichert = ocr::bildcodec::lesen(daten.path() / pfad);
  ASSERT_EQ(gespeichert.channels(), 3);
  // At 800 pixels wide the logo keeps its size; only larger ones are reduced, as the next test
  // shows.
  EXPECT_EQ(gespeichert.size(), cv::Size(800, 300));
  EXPECT_EQ(gespeichert.at<cv::Vec3b>(150, 700), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(gespeichert.at<cv::Vec3b>(150, 100), cv::Vec3b(0, 128, 0));
}

TEST(Absender, LogoIsStoredOpaqueAndSmall) {
  test::TempDir daten;
  cv::Mat bild(1000, 3000, CV_8UC4, cv::Scalar(0, 0, 255, 0));  // transparent red
  bild(cv::Rect(0, 0, 1500, 1000)).setTo(cv::Scalar(255, 0, 0, 255));  // left half opaque blue
  const auto kodiert = ocr::bildcodec::png(bild);
  const std::string bytes(kodiert.begin(), kodiert.end());
  const std::string pfad = logo_ablegen(daten.path(), bytes);
  EXPECT_EQ(pfad.rfind("absender/logo-", 0), 0u);
  const cv::Mat gespeichert = ocr::bildcodec::lesen(daten.path() / pfad);
  ASSERT_EQ(gespeichert.channels(), 3);
  // 3000 by 1000 shrinks by the factor 0.4 to 1200 by 400, so the proportions are kept. The colour
  // edge moves to column 600, and both probes lie far enough from it not to meet blended pixels.
  EXPECT_EQ(gespeichert.cols, 1200);
  EXPECT_EQ(gespeichert.rows, 400);
  EXPECT_EQ(gespeichert.at<cv::Vec3b>(200, 1100), cv::Vec3b(255, 255, 255));  // transparency on white
  EXPECT_EQ(gespeichert.at<cv::Vec3b>(200, 100), cv::Vec3b(255, 0, 0));

  // The same upload again: the same path, written once.
  const auto stand = util::dateistand(daten.path() / pfad);
  EXPECT_EQ(logo_ablegen(daten.path(), bytes), pfad);
  // An equal path alone would not reveal a rewrite; the unchanged file state does.
  EXPECT_EQ(util::dateistand(daten.path() / pfad), stand);

  EXPECT_EQ(fehlertext([&] { logo_ablegen(daten.path(), "GIF89a\x01\x00\x01\x00"); }),
            "Das Logo muss PNG, JPEG oder WebP sein.");
  // The length is given because the header contains zero bytes, at which a plain literal would
  // end. The bytes pass as WebP but hold no image, so the decoder's failure is reported, not the
  // format.
  EXPECT_EQ(fehlertext([&] { logo_ablegen(daten.path(), std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)); }),
            "Die Datei ist kein lesbares Bild.");
  EXPECT_EQ(fehlertext([&] { logo_ablegen(daten.path(), "nur Text"); }), "Die Datei ist kein lesbares Bild.");
  EXPECT_EQ(fehlertext([&] { logo_ablegen(daten.path(), "\x89PNG\r\n\x1a\n kaputt"); }),
            "Die Datei ist kein lesbares Bild.");
  // One byte over the limit. The content is no image either, so the message shows that the size is
  // checked first.
  EXPECT_EQ(fehlertext([&] { logo_ablegen(daten.path(), std::string(LOGO_HOECHSTENS + 1, 'x')); }),
            "Das Logo ist größer als 5 MB.");
  // Only the one accepted logo is there: the repeated upload and the five refused ones left no
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(daten.path() / "absender"), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace fendrel::rechnungen::absender
