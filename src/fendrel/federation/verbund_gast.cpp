/*
 * Carries the guest's side of pairing over HTTPS. Joining by address and code takes two posts: the
 * first runs the SPAKE2 exchange and yields a proof from the host, the second is pinned to the
 * authority which that proof covered and brings back the group secret. Only then are secret,
 * authority and device stored, so a refused or broken attempt leaves no trace of the host. The
 * other path asks a device found by broadcast to take a join request, then looks up that request
 * by its session. Pairing and asking report refusals as KopplungFehler, while the lookup answers
 * "unbekannt" when a transfer fails.
 */
#include "fendrel/federation/verbund_gast.hpp"

#include <sodium.h>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/spake2.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::verbund_gast {

namespace {


auto log() { return logging_setup::get_logger("verbund"); }

// Why a transfer failed, in the page's language: the transfer library's own
// words are English and name its internals; they go to the log only.
std::string grund_von(const std::exception& e) {
  // An exception of another type passes its own text through and is not logged here.
  const auto* h = dynamic_cast<const util::http::HttpFehler*>(&e);
  if (!h) return e.what();
  log()->info("Übertragung gescheitert: {}", e.what());
  switch (h->grund()) {
    case util::http::HttpFehler::Grund::zeitablauf: return i18n::gettext("keine Antwort in der Wartezeit");
    case util::http::HttpFehler::Grund::verbindung: return i18n::gettext("keine Verbindung");
    case util::http::HttpFehler::Grund::zertifikat: return i18n::gettext("Zertifikat nicht anerkannt");
    case util::http::HttpFehler::Grund::zu_gross: return i18n::gettext("Antwort zu groß");
    case util::http::HttpFehler::Grund::abgebrochen: return i18n::gettext("Übertragung abgebrochen");
    case util::http::HttpFehler::Grund::andere: break;
  }
  return i18n::gettext("Übertragungsfehler");
}

// Replaces each marker in the sentence. The search goes on behind the inserted value, so a value
// that itself contains the marker is not expanded again and the loop ends.
std::string ersetze(std::string satz, const std::string& platz, const std::string& wert) {
  const auto marke = "%(" + platz + ")s";
  for (auto p = satz.find(marke); p != std::string::npos; p = satz.find(marke, p + wert.size()))
    satz.replace(p, marke.size(), wert);
  return satz;
}

// A missing key and a value that is no string both give "", so callers need to test for emptiness
// only and a null from the other side counts as absent.
std::string text_von(const util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives "" for odd or foreign digits. The buffer has one byte more than needed, so it is never
// empty: 64 digits get 33 bytes, n becomes 32 and the resize cuts the spare one off.
std::string hex_lesen(const std::string& hex) {
  std::string out(hex.size() / 2 + 1, '\0');
  std::size_t n = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, &n,
                     nullptr) != 0)
    return "";
  out.resize(n);
  return out;
}

// Turns a body that does not parse, or is an array or a bare value, into {}. The callers can then
// decide by the status and let text_von report the fields as missing.
util::Json json_oder_leer(const std::string& body) {
  try {
    auto j = util::loads(body);
    return j.is_object() ? j : util::Json::object();
  } catch (const std::exception&) {
    return util::Json::object();
  }
}

// The host's own words win; the general sentence stands in when the answer has no "fehler" text.
std::string abgelehnt(const util::Json& j) {
  auto f = text_von(j, "fehler");
  return f.empty() ? i18n::gettext("Die Kopplung wurde abgelehnt.") : f;
}

// Both steps of beitreten and the request in anfragen are built here and so share the limit to
// https and the proxy exception for all hosts. Certificate checking is left to the caller, who
// must either pin an authority or switch the check off.
util::http::Anfrage post(const std::string& url, const util::Json& body, double sekunden) {
  util::http::Anfrage a;
  a.url = url;
  a.body = util::dumps(body, {false, false, true});
  a.kopfzeilen = {"Content-Type: application/json"};
  a.zeitlimit_sekunden = sekunden;
  a.protokolle = "https";
  a.ohne_proxy = "*";
  return a;
}

// Keeps two cases apart for the person: a device that is not heard at all, and one that is heard
// but names no address. What it returns has a target that is not empty, so the caller can build a
// URL from it directly.
verbund_rundruf::Fund bereiter_fund(const std::string& kennung) {
  auto f = verbund_rundruf::fund(kennung);
  if (!f) throw KopplungFehler(i18n::gettext("Dieser Rechner meldet sich gerade nicht im Netzwerk. Ist fendrel dort geöffnet?"));
  if (f->ziel().empty())
    throw KopplungFehler(ersetze(i18n::gettext("fendrel auf %(name)s ist im Heimnetz noch nicht erreichbar. Am %(name)s unter Verbund die Erreichbarkeit einschalten."), "name", f->name));
  return *f;
}

}  // namespace

std::optional<int> eigener_tls_port(int konfiguriert) {
  auto b = netz::aktuell();
  if (!b) return konfiguriert;
  if (!b->tls) return std::nullopt;
  // A decision for TLS that carries no port yet falls back to the configured one.
  return b->port ? b->port : std::optional<int>(konfiguriert);
}

// The order of the steps carries the trust. The first post cannot check a certificate, but the
// host's proof, keyed by the exchange, covers session, authority, home name and both identities.
// Once it holds, the authority can be pinned for the second post, which returns the group secret.
// Moving the proof check behind that post would hand trust to an authority nobody has vouched for.
std::string beitreten(db::Connection& conn, const std::filesystem::path& data_dir, const std::string& adresse_roh,
                      const std::string& code_roh, std::optional<int> eigener_port) {
  auto adresse = util::strip(adresse_roh);
  while (!adresse.empty() && adresse.back() == '/') adresse.pop_back();
  if (adresse.empty()) throw KopplungFehler(i18n::gettext("Die Adresse fehlt."));
  if (adresse.rfind("http://", 0) == 0)
    throw KopplungFehler(i18n::gettext("Bitte die Adresse mit https:// angeben; der Verbund spricht nur verschlüsselt."));
  if (adresse.rfind("https://", 0) != 0) adresse = "https://" + adresse;
  std::string code = util::strip(code_roh);
  for (auto& c : code)
    if (static_cast<unsigned char>(c) > 0x7f) c = '?';

  const auto ich = verbund::selbst(data_dir);
  // The guest is side a and the host side b, and both pass the two role names in the same order. A
  // difference in either would give the sides different keys even with the right code.
  spake2::Austausch austausch(spake2::Seite::a, code, verbund::PAKE_GAST, verbund::PAKE_GASTGEBER);
  auto start = post(adresse + "/verbund/koppeln/start",
                    {{"pake", util::to_hex(austausch.nachricht())}, {"kennung", ich.kennung}, {"name", ich.name}}, 15);
  // The host's authority becomes known only from this answer, which carries nothing secret.
  start.ohne_zertifikatspruefung = true;
  util::http::Antwort a1;
  try {
    a1 = util::http::senden(start);
  } catch (const std::exception& e) {
    throw KopplungFehler(ersetze(ersetze(i18n::gettext("%(ziel)s ist nicht erreichbar (%(grund)s)."), "ziel", adresse),
                                 "grund", grund_von(e)));
  }
  // Read before the status is tested, because a refusal carries its reason in the body.
  const auto antwort = json_oder_leer(a1.body);
  if (a1.status != 200) throw KopplungFehler(abgelehnt(antwort));
  const auto stelle = text_von(antwort, "stelle");
  if (stelle.empty())
    throw KopplungFehler(ersetze(i18n::gettext("%(ziel)s nennt keine Zertifizierungsstelle. Bitte fendrel dort aktualisieren und die Heimnetz-Freigabe einschalten, dann neu koppeln."), "ziel", adresse));
  // Null and empty both become "no home name". The host's proof uses "" for a missing one and the
  // check reads null as "", so the two sides still agree on the proven text.
  std::optional<std::string> heimname;
  if (auto h = text_von(antwort, "heimname"); !h.empty()) heimname = h;
  // The key is tested first, since a malformed message yields none to dereference. A wrong code
  // and a wrong device look alike from here and share one sentence.
  auto schluessel = austausch.abschliessen(hex_lesen(text_von(antwort, "pake")));
  if (!schluessel || !verbund::gast_beweis_pruefen(*schluessel, antwort, ich.kennung))
    throw KopplungFehler(ersetze(i18n::gettext("Der Code stimmt nicht, oder unter %(ziel)s antwortet nicht das Gerät, das ihn zeigt. Nicht gekoppelt."), "ziel", adresse));

  // The host finds the exchange by this session and discards it on the first end call, whatever
  // the outcome. A failed end therefore cannot be repeated; the guest has to start again.
  const auto sitzung = text_von(antwort, "sitzung");
  util::Json ende = util::Json::object();
  ende["sitzung"] = sitzung;
  ende["kennung"] = ich.kennung;
  ende["beweis"] = verbund::gast_beweis(*schluessel, sitzung, ich.kennung);
  // Null stands for what this device does not have: its authority, its home name, or a port that
  // speaks TLS.
  auto eigene = verbund::eigene_stelle(data_dir);
  ende["stelle"] = eigene ? util::Json(*eigene) : util::Json(nullptr);
  auto eigener_heim = verbund::eigener_heimname(data_dir);
  ende["heimname"] = eigener_heim ? util::Json(*eigener_heim) : util::Json(nullptr);
  ende["port"] = eigener_port ? util::Json(*eigener_port) : util::Json(nullptr);
  auto a2_anfrage = post(adresse + "/verbund/koppeln/ende", ende, 15);
  // The callback holds copies of authority and home name, so it does not depend on the locals
  // here. Public roots are admitted only when the host named a home name.
  util::http::Anfrage::Stellenpruefung p;
  p.stelle_pem = stelle;
  p.oeffentliche_wurzeln = heimname.has_value();
  p.blatt_passt = [stelle, heimname](std::string_view der) { return verbund::zertifikat_passt(der, stelle, heimname); };
  p.uhr_spielraum_sekunden = verbund_angleich::UHR_SPIELRAUM;
  a2_anfrage.gepinnte_stelle = std::move(p);
  util::http::Antwort a2;
  try {
    a2 = util::http::senden(a2_anfrage);
  } catch (const std::exception& e) {
    throw KopplungFehler(ersetze(ersetze(i18n::gettext("Das Zertifikat unter %(ziel)s passt nicht zum Gerät, das den Code gezeigt hat. Nicht gekoppelt (%(grund)s)."), "ziel", adresse), "grund", grund_von(e)));
  }
  const auto schluss = json_oder_leer(a2.body);
  if (a2.status != 200) throw KopplungFehler(abgelehnt(schluss));
  const auto geheimnis = text_von(schluss, "geheimnis");
  // A 200 without a secret counts as a refusal, so an empty secret never replaces the stored one.
  if (geheimnis.empty()) throw KopplungFehler(i18n::gettext("Die Kopplung wurde abgelehnt."));
  // The identity comes from the first answer, where the host's proof covered it, and not from the
  // final one.
  const auto host = text_von(antwort, "kennung");
  const auto name = text_von(antwort, "name");
  // The device is entered last. If storing the secret or the pin throws, the list gains no partner
  // without a pin, which gleiche_ab could not pull from.
  verbund::setze_geheimnis(data_dir, geheimnis);
  verbund::merke_stelle(data_dir, host, stelle, heimname);
  verbund::merke_geraet(conn, host, name, adresse);
  log()->info("Als Gast gekoppelt mit {}", name);
  return ersetze(i18n::gettext("Verbunden mit %(name)s."), "name", name);
}

// Asks the found device to take a join request; 202 is the one status that counts as accepted. The
// returned session is what anfrage_lage needs later. If the answer names none it stays empty, and
// anfrage_lage then says "unbekannt" without sending anything.
Anfrage anfragen(const std::filesystem::path& data_dir, const std::string& kennung) {
  const auto f = bereiter_fund(kennung);
  const auto ich = verbund::selbst(data_dir);
  auto a = post(f.ziel() + "/verbund/anfrage", {{"kennung", ich.kennung}, {"name", ich.name}}, 10);
  a.ohne_zertifikatspruefung = true;  // neither code nor secret travels here
  util::http::Antwort antwort;
  try {
    antwort = util::http::senden(a);
  } catch (const std::exception& e) {
    throw KopplungFehler(ersetze(ersetze(i18n::gettext("%(name)s ist nicht erreichbar (%(grund)s)."), "name", f.name), "grund", grund_von(e)));
  }
  const auto j = json_oder_leer(antwort.body);
  if (antwort.status != 202) {
    // The other device sends a fixed word, not a sentence. Known words are put in the page's
    // language, and an unknown or missing one gets the general refusal, so a raw word never
    // reaches the page.
    const auto grund = text_von(j, "fehler");
    std::string satz;
    if (grund == "nicht_bereit")
      satz = i18n::gettext("fendrel auf %(name)s ist im Heimnetz noch nicht erreichbar. Am %(name)s unter Verbund die Erreichbarkeit einschalten.");
    else if (grund == "gesperrt")
      satz = i18n::gettext("%(name)s hat die Anfrage abgelehnt. In einer Stunde geht es wieder.");
    else if (grund == "zu_oft")
      satz = i18n::gettext("%(name)s nimmt gerade keine weiteren Anfragen an. Bitte in einer Minute noch einmal.");
    else if (grund == "beschaeftigt")
      satz = i18n::gettext("An %(name)s wartet gerade schon ein anderes Gerät. Bitte gleich noch einmal.");
    else
      satz = i18n::gettext("%(name)s hat die Anfrage nicht angenommen.");
    throw KopplungFehler(ersetze(satz, "name", f.name));
  }
  return {text_von(j, "sitzung"), f.name, f.kennung};
}

// The session becomes part of the URL path, so it must consist of the base64url characters that
// sessions are made of; a "/" or "?" would change which address is asked. The HTTP status is not
// looked at: a "status" text in the body decides.
std::string anfrage_lage(const std::string& kennung, const std::string& sitzung) {
  auto f = verbund_rundruf::fund(kennung);
  if (!f || f->ziel().empty() || sitzung.empty() ||
      sitzung.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
    return "unbekannt";
  util::http::Anfrage a;
  a.url = f->ziel() + "/verbund/anfrage/" + sitzung;
  a.zeitlimit_sekunden = 5;
  a.protokolle = "https";
  a.ohne_proxy = "*";
  a.ohne_zertifikatspruefung = true;
  try {
    auto antwort = util::http::senden(a);
    auto s = text_von(json_oder_leer(antwort.body), "status");
    return s.empty() ? "unbekannt" : s;
  } catch (const std::exception&) {
    return "unbekannt";
  }
}

}  // namespace fendrel::verbund_gast
