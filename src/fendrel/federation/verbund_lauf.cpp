/*
 * Pulls what paired devices have to offer into this one, hands a renewed group secret round, and
 * settles which device may issue invoices. A full run asks the partners for a first answer side by
 * side, then pulls them one at a time on the caller's database connection, in the order the
 * answers come in. A pull goes from secret to clock, issuing right, notes, documents, journal and
 * XML originals, and ends with the apply callback. Requests go through a connection pinned to the
 * partner's stored authority. Progress is shared with readers under one lock, and an atomic flag
 * tells other threads that a claim to the issuing right is under way.
 */
#include "fendrel/federation/verbund_lauf.hpp"

#include <sodium.h>

#include <atomic>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"

namespace fendrel::verbund_lauf {

namespace {

auto log() { return logging_setup::get_logger("verbund.lauf"); }

// Must be held for any access to lage_wert(), reading included.
std::mutex& lage_sperre() {
  static std::mutex m;
  return m;
}
// Empty while no run has anything to show; gleiche_ab_mit_allen empties it again when it ends.
std::optional<Lage>& lage_wert() {
  static std::optional<Lage> l;
  return l;
}
// Calls f with the lock held, so f must not call lage() or lage_setzen itself: the mutex is not
// recursive and would block. A missing value is created first, which lets a single pull report its
// counts outside a full run.
void lage_setzen(const std::function<void(Lage&)>& f) {
  std::lock_guard lock(lage_sperre());
  if (!lage_wert()) lage_wert() = Lage{};
  f(*lage_wert());
}

std::string text_von(const util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps a missing text apart from an empty one, which text_von does not: a document without a
// sidecar differs from one whose sidecar is "".
std::optional<std::string> text_oder_nichts(const util::Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Decoded data is never longer than its text, so a buffer of the text's size is enough: "QUJD"
// reserves 4 bytes, n becomes 3 and the resize trims the rest. Line breaks are skipped; another
// foreign character or wrong padding throws. An empty text gives empty content.
std::string base64_lesen(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("Inhalt ist kein Base64");
  out.resize(n);
  return out;
}

// A failure of the connection or of a status: the partner is unreachable.
class Unerreichbar : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Holds base address, headers and pin for one partner and sends its requests over one session.
// Threads do not share an object: each hand-over and each early question builds its own.
class Verbindung {
 public:
  Verbindung(std::string basis, std::vector<std::string> kopf, verbund::Stelle stelle)
      : basis_(std::move(basis)), kopf_(std::move(kopf)), stelle_(std::move(stelle)) {}

  util::http::Antwort get(const std::string& pfad) { return senden(pfad, std::nullopt); }
  // A document may take long on a slow link: it ends only when it stalls, not after a fixed time.
  util::http::Antwort get_gross(const std::string& pfad) { return senden(pfad, std::nullopt, true); }
  util::http::Antwort post(const std::string& pfad, const util::Json& body) {
    return senden(pfad, util::dumps(body));
  }
  // Callers may change it between requests. For large downloads it bounds the connecting and the
  // time below the minimum rate, not the whole transfer.
  double zeitgrenze = ZEITGRENZE;

 private:
  util::http::Antwort senden(const std::string& pfad, std::optional<std::string> body, bool gross = false) {
    util::http::Anfrage a;
    a.url = basis_ + pfad;
    a.kopfzeilen = kopf_;
    if (body) {
      a.body = std::move(body);
      a.kopfzeilen.push_back("Content-Type: application/json");
    }
    a.zeitlimit_sekunden = zeitgrenze;
    // The usual limit moves to connecting and to the minimum-rate window, and GROSS_ZEITGRENZE
    // takes its place as the total. A slow but steady download is thus not cut off at the ordinary
    // limit.
    if (gross) {
      a.verbindung_sekunden = zeitgrenze;
      a.zeitlimit_sekunden = GROSS_ZEITGRENZE;
      a.mindesttempo_bytes = MINDESTTEMPO;
      a.mindesttempo_sekunden = static_cast<long>(zeitgrenze);
    }
    a.protokolle = "https";
    a.ohne_proxy = "*";
    util::http::Anfrage::Stellenpruefung p;
    p.stelle_pem = stelle_.stelle;
    p.oeffentliche_wurzeln = stelle_.heimname.has_value();
    // The callback gets a copy of its own, so it refers neither to this object nor to a local. It
    // is set whether or not public roots are admitted.
    const auto stelle = stelle_;
    p.blatt_passt = [stelle](std::string_view der) {
      return verbund::zertifikat_passt(der, stelle.stelle, stelle.heimname);
    };
    p.uhr_spielraum_sekunden = verbund_angleich::UHR_SPIELRAUM;
    a.gepinnte_stelle = std::move(p);
    return sitzung_.senden(a);
  }

  std::string basis_;
  std::vector<std::string> kopf_;
  verbund::Stelle stelle_;
  util::http::Sitzung sitzung_;
};

// An unreadable body counts like a failed connection. The result may be any kind of JSON value, so
// callers test its shape before they rely on it.
util::Json json_von(const util::http::Antwort& a) {
  try {
    return util::loads(a.body);
  } catch (const std::exception&) {
    throw Unerreichbar("Antwort ist kein JSON");
  }
}

bool ok(long status) { return status >= 200 && status < 300; }

// Fetches the partner's journal page by page from the stored position and returns how many entries
// were taken in. The position moves after a page has been taken in, so a break in between repeats
// that page in the next run and loses none.
int hole_journal(db::Connection& conn, Verbindung& v, const std::string& partner, std::int64_t versatz) {
  int geholt = 0;
  auto nach = verbund_angleich::gesehen_bis(conn, partner);
  // Checks that the partner's journal is still the one the position belongs to, by asking again
  // for the last entry seen. With position 120 the request says nach=119 and grenze=1, which
  // should bring back entry 120. If it does not match, reading starts from the beginning; an
  // answer other than 200 leaves the position alone.
  if (nach > 0) {
    auto probe = v.get("/verbund/journal?nach=" + std::to_string(nach - 1) + "&grenze=1");
    if (probe.status == 200) {
      auto j = json_von(probe);
      std::optional<util::Json> erster;
      if (j.contains("eintraege") && j["eintraege"].is_array() && !j["eintraege"].empty()) erster = j["eintraege"][0];
      if (!verbund_angleich::zeile_passt(conn, partner, erster)) {
        log()->warn("Journal des Partners passt nicht mehr zum Stand (zurückgespielte Sicherung?), von vorn");
        verbund_angleich::zeiger_von_vorn(conn, partner);
      }
    }
  }
  // At most SEITEN pages are read per run; what lies beyond waits for the next one.
  for (int i = 0; i < SEITEN; ++i) {
    // Read afresh for each page, because the check above may have reset it and the previous page
    // has moved it.
    nach = verbund_angleich::gesehen_bis(conn, partner);
    auto a = v.get("/verbund/journal?nach=" + std::to_string(nach) + "&grenze=" + std::to_string(SEITE));
    // A partner that does not know this path has no journal to give; that ends the reading without
    // an error, unlike other failed statuses.
    if (a.status == 404) break;
    if (!ok(a.status)) throw Unerreichbar("HTTP " + std::to_string(a.status));
    auto j = json_von(a);
    auto e = j.find("eintraege");
    if (e == j.end() || !e->is_array() || e->empty()) break;
    geholt += verbund_angleich::nimm_auf(conn, *e, versatz);
    // The position follows the highest id on the page, wherever it stands: ids 7, 9, 8 give 9.
    // Entries without a whole-number id are passed over. The entry itself goes along with its id.
    const util::Json* groesster = nullptr;
    for (const auto& x : *e)
      if (x.is_object() && x.contains("id") && x["id"].is_number_integer() &&
          (!groesster || x["id"].get<std::int64_t>() > (*groesster)["id"].get<std::int64_t>()))
        groesster = &x;
    if (groesster) verbund_angleich::setze_gesehen_bis(conn, partner, (*groesster)["id"].get<std::int64_t>(), *groesster);
    // A page that is not full is the last one, which saves a request for an empty page.
    if (static_cast<int>(e->size()) < SEITE) break;
  }
  return geholt;
}

// The typed reason is tested first, then the message text for exceptions of other types. The loops
// over single documents rethrow on true, because a certificate mismatch concerns the partner as a
// whole and not one document.
bool zertifikatsfehler(const std::exception& e) {
  if (auto* h = dynamic_cast<const util::http::HttpFehler*>(&e); h && h->grund() == util::http::HttpFehler::Grund::zertifikat)
    return true;
  const std::string t = e.what();
  return t.find("CERTIFICATE_VERIFY_FAILED") != std::string::npos || t.find("passt nicht zur Kopplung") != std::string::npos;
}

// Seconds until the partner's certificate becomes valid by this device's
// clock, when that is why it was refused.
std::optional<long long> uhr_vorn(const std::exception& e) {
  auto* h = dynamic_cast<const util::http::HttpFehler*>(&e);
  // A distance of zero or less is no certificate from the future; it stays an ordinary mismatch.
  if (!h || h->grund() != util::http::HttpFehler::Grund::zertifikat || !h->uhrabstand() || *h->uhrabstand() <= 0)
    return std::nullopt;
  return h->uhrabstand();
}

// XML originals that came with this run's documents, by their own hash; past
// the limit a register's original is asked for again instead of kept.
struct XmlVorrat {
  // 32 MiB, that is 33554432 bytes, counted over the contents without their keys.
  static constexpr std::size_t GRENZE = 32u << 20;
  std::map<std::string, std::string> inhalte;
  std::size_t groesse = 0;

  // The `xml_original` of a document answer, when it is what it says it is.
  static std::optional<std::string> aus(const util::Json& antwort) {
    // Has three outcomes: nothing when the answer carries no original, an exception when its
    // Base64 or its checksum is broken, otherwise the content.
    auto x = antwort.find("xml_original");
    if (x == antwort.end() || !x->is_object()) return std::nullopt;
    auto inhalt = base64_lesen(text_von(*x, "inhalt"));
    if (util::sha256_hex(inhalt) != text_von(*x, "sha256")) throw std::runtime_error("XML-Original: Prüfsumme weicht ab");
    return inhalt;
  }
  // A broken one is not kept: asked for again, it is reported then.
  void merken(const util::Json& antwort) {
    std::optional<std::string> inhalt;
    try {
      inhalt = aus(antwort);
    } catch (const std::exception&) {
      return;
    }
    // An original that would pass the limit is left out, but a smaller one later may still fit:
    // with 30 MiB held, one of 3 MiB is skipped and one of 1 MiB kept.
    if (!inhalt || groesse + inhalt->size() > GRENZE) return;
    // An original that comes twice is counted twice and kept once, so the sum is an upper bound.
    // The hash below is computed before the text is moved into the map.
    groesse += inhalt->size();
    inhalte.emplace(util::sha256_hex(*inhalt), std::move(*inhalt));
  }
};

// Waiting XRechnung registers whose outgoing document is here need their XML
// original beside it before they can apply: from this run's documents, else
// with the document once more from this partner. A partner that has none
// leaves it to the next run or another partner.
void hole_xml_originale(db::Connection& conn, const config::Settings& settings, Verbindung& v,
                        const XmlVorrat& vorrat, Abgleichbilanz& b) {
  // Each original is tried once per call, even after a failure: several waiting registers can need
  // the same one, and it should be fetched and reported only once.
  std::set<std::string> erledigt;
  for (const auto& o : verbund_angleich::offene(conn)) {
    if (o.tabelle != "rechnung") continue;
    for (const auto& bedarf : rechnungen::verbund::xml_bedarf(conn, settings, o.wert)) {
      if (!erledigt.insert(bedarf.xml_sha256).second) continue;
      try {
        std::optional<std::string> inhalt;
        if (auto it = vorrat.inhalte.find(bedarf.xml_sha256); it != vorrat.inhalte.end()) {
          inhalt = it->second;
        } else {
          auto a = v.get("/verbund/beleg/" + bedarf.beleg_sha256);
          if (a.status == 200) inhalt = XmlVorrat::aus(json_von(a));
        }
        if (inhalt) rechnungen::verbund::xml_ablegen(conn, settings, bedarf, *inhalt);
      } catch (const std::exception& e) {
        if (zertifikatsfehler(e)) throw;
        log()->warn("XML-Original zu {} nicht übernommen: {}", bedarf.beleg_sha256.substr(0, 8), e.what());
        b.nicht_uebernommen.push_back(bedarf.beleg_sha256.substr(0, 8) + ": " + e.what());
      }
    }
  }
}

// The secret is a parameter because a hand-over needs two of them: the old one to be let in, the
// new one to test whether the partner already has it.
std::vector<std::string> kopfzeilen(const std::string& geheimnis, const std::string& ich) {
  return {std::string(verbund::KOPF_GEHEIMNIS) + ": " + geheimnis, std::string(verbund::KOPF_KENNUNG) + ": " + ich,
          std::string(verbund::KOPF_FAEHIG) + ": " + std::string(verbund::FAEHIGKEITEN)};
}

// Request paths begin with a slash, so the base must not end in one.
std::string ohne_schraegstrich(std::string adresse) {
  while (!adresse.empty() && adresse.back() == '/') adresse.pop_back();
  return adresse;
}

}  // namespace

namespace {

// One hand-over of the new secret: whether the partner has it now, and the
// members it could not hand it on to in turn.
struct Uebergabe {
  bool angekommen = false;
  std::vector<std::string> nicht_erreicht;
};

// Gives one partner the new secret, authenticated with the one it still knows. Without a pending
// hand-over there is nothing to do, and that counts as arrived. The pending record is cleared only
// after success, so after a failure the next pull tries again.
Uebergabe uebergeben(const std::filesystem::path& data_dir, const verbund::Geraet& partner, double zeitgrenze) {
  Uebergabe u;
  const auto w = verbund::weitergabe_fuer(data_dir, partner.kennung);
  if (!w) {
    u.angekommen = true;
    return u;
  }
  const auto name = partner.name.empty() ? partner.kennung : partner.name;
  auto stelle = verbund::stelle_von(data_dir, partner.kennung);
  std::string adresse = ohne_schraegstrich(partner.adresse);
  // An address the partner currently announces goes before the stored one, which may be out of
  // date.
  if (auto f = verbund_rundruf::fund(partner.kennung); f && !f->ziel().empty()) adresse = f->ziel();
  if (!stelle || adresse.empty()) {
    u.nicht_erreicht.push_back(name);
    return u;
  }
  const auto ich = verbund::selbst(data_dir);
  const auto neu = verbund::geheimnis(data_dir);
  try {
    Verbindung v(adresse, kopfzeilen(w->alt, ich.kennung), *stelle);
    v.zeitgrenze = zeitgrenze;
    // The partner hands it on to its own partners within the time it is given.
    auto a = v.post("/verbund/geheimnis", {{"geheimnis", neu}, {"entfernt", w->entfernt}, {"frist", zeitgrenze - 1}});
    // Set before the body is read: if that then fails, the exception is logged but the partner
    // still counts as served, because its 200 has already said so.
    u.angekommen = a.status == 200;
    if (u.angekommen) {
      const auto j = json_von(a);
      if (auto n = j.find("nicht_erreicht"); n != j.end() && n->is_array())
        for (const auto& x : *n)
          if (x.is_string()) u.nicht_erreicht.push_back(x.get<std::string>());
    } else if (a.status == 403) {
      // Already handed on (by another member, or an answer that got lost).
      Verbindung probe(adresse, kopfzeilen(neu, ich.kennung), *stelle);
      probe.zeitgrenze = zeitgrenze;
      // The partner refuses the old secret, so its answer to the new one decides.
      u.angekommen = probe.get("/verbund/hallo").status == 200;
    }
    if (!u.angekommen) log()->info("Neues Verbundgeheimnis an {} nicht übergeben: HTTP {}", name, a.status);
  } catch (const std::exception& e) {
    log()->info("Neues Verbundgeheimnis an {} nicht übergeben: {}", name, e.what());
  }
  if (!u.angekommen) {
    // The partner itself is named first; members it could not reach would follow.
    u.nicht_erreicht.insert(u.nicht_erreicht.begin(), name);
    return u;
  }
  verbund::weitergabe_erledigt(data_dir, partner.kennung);
  log()->info("Neues Verbundgeheimnis an {} übergeben", name);
  return u;
}

}  // namespace

// Drops the names of members further on; the caller learns only whether this partner has the
// secret now.
bool gib_geheimnis_weiter(const std::filesystem::path& data_dir, const verbund::Geraet& partner, double zeitgrenze) {
  return uebergeben(data_dir, partner, zeitgrenze).angekommen;
}

std::vector<std::string> gib_geheimnis_allen_weiter(db::Connection& conn, const std::filesystem::path& data_dir,
                                                    double zeitgrenze) {
  const auto partner = verbund::geraete(conn);
  std::vector<Uebergabe> ergebnis(partner.size());
  {
    // Side by side: one partner that does not answer holds up no other.
    std::vector<std::thread> t;
    // Each thread writes to its own slot of a vector sized beforehand, so no lock is needed. The
    // partner list was read before, and the threads get no access to the database connection.
    for (std::size_t i = 0; i < partner.size(); ++i)
      t.emplace_back([&, i] { ergebnis[i] = uebergeben(data_dir, partner[i], zeitgrenze); });
    for (auto& x : t) x.join();
  }
  std::vector<std::string> nicht;
  // Two partners can fail to reach the same third member, so each name is taken once, in the order
  // of first mention.
  for (const auto& u : ergebnis)
    for (const auto& n : u.nicht_erreicht)
      if (std::find(nicht.begin(), nicht.end(), n) == nicht.end()) nicht.push_back(n);
  return nicht;
}

// Takes in a new secret that a partner hands over. The result is nothing when it is refused,
// otherwise the names of members not reached, with an empty list meaning none is left. Form,
// sender and proof are checked before anything is written; then the secret is renewed, the removed
// devices are forgotten and the rest are informed.
std::optional<std::vector<std::string>> nimm_geheimnis_an(db::Connection& conn, const std::filesystem::path& data_dir,
                                                          const std::string& von, const std::string& neu,
                                                          const std::vector<std::string>& entfernt, double frist) {
  const auto ich = verbund::selbst(data_dir);
  // The value later goes into a header line as it stands, so exact length and alphabet are
  // required; a line break or blank must not get through.
  if (neu.size() != 43 || neu.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
                              std::string::npos)
    return std::nullopt;
  // A device cannot hand itself a secret, nor can one that the same message declares removed.
  if (von.empty() || von == ich.kennung || std::find(entfernt.begin(), entfernt.end(), von) != entfernt.end())
    return std::nullopt;
  std::optional<verbund::Geraet> sender;
  std::vector<std::string> uebrige;
  for (auto& g : verbund::geraete(conn)) {
    // The sender already has the secret and the removed devices must not get it, so neither is put
    // on the list of those still to be served.
    if (g.kennung == von) sender = g;
    else if (std::find(entfernt.begin(), entfernt.end(), g.kennung) == entfernt.end()) uebrige.push_back(g.kennung);
  }
  if (!sender) return std::nullopt;
  // The same secret can arrive again through another member. Asking back and renewing are then
  // skipped, but removed devices are still forgotten and open hand-overs still made.
  if (!verbund::geheimnis_stimmt(data_dir, neu)) {
    // Anyone who knew the old secret can send this; only a partner pinned
    // here that already answers to the new secret makes it true.
    auto stelle = verbund::stelle_von(data_dir, von);
    std::string adresse = ohne_schraegstrich(sender->adresse);
    if (auto f = verbund_rundruf::fund(von); f && !f->ziel().empty()) adresse = f->ziel();
    if (!stelle || adresse.empty()) return std::nullopt;
    try {
      Verbindung v(adresse, kopfzeilen(neu, ich.kennung), *stelle);
      // Asking back may use a quarter of the time, at least 1 and at most 10 seconds: 8 gives 2, 2
      // gives 1, 60 gives 10. Most of it stays for handing on.
      v.zeitgrenze = std::clamp(frist / 4, 1.0, 10.0);
      auto a = v.get("/verbund/hallo");
      // The answer must also name the expected device; another member that happens to answer at
      // this address confirms nothing for the sender.
      if (a.status != 200 || text_von(json_von(a), "kennung") != von) return std::nullopt;
    } catch (const std::exception& e) {
      log()->info("Neues Verbundgeheimnis nicht bestätigt: {}", e.what());
      return std::nullopt;
    }
    // Must come before the handing on, since uebergeben reads the new secret and the pending
    // records from the data directory.
    verbund::erneuere_geheimnis(data_dir, uebrige, entfernt, neu);
  }
  // This device's own id is left out if the list contains it: it is not its own partner.
  std::vector<std::string> weg;
  for (const auto& k : entfernt)
    if (k != ich.kennung) weg.push_back(k);
  verbund::vergiss_partner(conn, data_dir, weg);
  log()->info("Neues Verbundgeheimnis von {} übernommen", sender->name);
  // Handed on at once, so that no member reachable through this one goes on
  // answering the removed device; what is not reached in the time the
  // sender waits gets it at the next pull and is named to the sender.
  if (frist / 2 < 1) {
    // Too little time is left to ask anyone, so the partners with a pending record are named
    // without a request.
    std::vector<std::string> offen;
    for (const auto& g : verbund::geraete(conn))
      if (verbund::weitergabe_fuer(data_dir, g.kennung)) offen.push_back(g.name.empty() ? g.kennung : g.name);
    return offen;
  }
  // The time shrinks at each step, which ends the chain: from 19 the partners get 9.5 and are told
  // 8.5, theirs get 4.25 and are told 3.25, the next get 1.625 and are told 0.625. Half of that is
  // below 1, so nobody is asked further on.
  return gib_geheimnis_allen_weiter(conn, data_dir, frist / 2);
}

// ---- the issuing right across the group ------------------------------------------------

namespace {

namespace nummern = rechnungen::nummern;

// No right becomes null, which recht_aus reads back as no right.
util::Json recht_json(const std::optional<nummern::Recht>& r) {
  if (!r) return nullptr;
  return {{"geraet", r->geraet}, {"generation", r->generation}, {"kreis", r->kreis},
          {"uebergabe_offen", r->uebergabe_offen}};
}

// Generation and the hand-over flag must be there with the right type, or the whole right counts
// as absent. Missing texts for device and circle merely become "".
std::optional<nummern::Recht> recht_aus(const util::Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto g = j.find("generation");
  auto u = j.find("uebergabe_offen");
  if (g == j.end() || !g->is_number_integer() || u == j.end() || !u->is_boolean()) return std::nullopt;
  return nummern::Recht{text_von(j, "geraet"), g->get<std::int64_t>(), text_von(j, "kreis"), u->get<bool>()};
}

// While this device asks the group to let it set the right up, it grants
// it to nobody else: two devices asking at once both hear no.
std::mutex& einrichten_sperre() {
  static std::mutex m;
  return m;
}
// Atomic because ausstellrecht_empfangen reads it on other threads without taking the setup lock.
std::atomic<bool>& beansprucht() {
  static std::atomic<bool> b{false};
  return b;
}

// Replaces the first marker, whose length is the 8. The sentence must contain it, in each
// translation too: without a match the replace starts outside the string and throws.
std::string mit_name(std::string satz, const std::string& name) {
  satz.replace(satz.find("%(name)s"), 8, name);
  return satz;
}

// Takes in what a partner says about the right; a conflict in words, else "".
std::string recht_aufnehmen(db::Connection& conn, const util::Json& angebot) {
  const auto von = text_von(angebot, "geraet");
  nummern::geraetename_merken(conn, von, text_von(angebot, "name"));
  auto r = recht_aus(angebot.value("recht", util::Json(nullptr)));
  // The holder's name is noted only when it is another device; this one needs no such entry for
  // itself.
  if (r && r->geraet != nummern::geraet_kennung()) nummern::geraetename_merken(conn, r->geraet, text_von(angebot, "inhaber"));
  if (!r || nummern::fremdes_recht(conn, *r, von) != nummern::Fremdrecht::konflikt) return "";
  const auto name = nummern::geraetename(conn, r->geraet).value_or(r->geraet);
  return mit_name(i18n::gettext("Zwei Geräte halten das Ausstellrecht für Rechnungen: dieses und „%(name)s“. Auf dem Gerät, das weiter ausstellen soll, auf der Rechnungsseite „Gerät ersetzen“ wählen."),
                  name);
}

}  // namespace

// States how this device sees the right, together with its own name. "inhaber" is empty when no
// right is known or the holder's name is not; it is this device's own name when it holds the
// right.
util::Json ausstellrecht_angebot(db::Connection& conn, const std::filesystem::path& data_dir) {
  const auto r = nummern::recht(conn);
  const auto ich = verbund::selbst(data_dir).name;
  std::string inhaber;
  if (r) inhaber = r->geraet == nummern::geraet_kennung() ? ich : nummern::geraetename(conn, r->geraet).value_or("");
  return {{"recht", recht_json(r)}, {"geraet", nummern::geraet_kennung()}, {"name", ich}, {"inhaber", inhaber}};
}

// Answers a partner's claim. 422 means no readable right, 423 that this device is claiming it just
// now, 409 that it sees a conflict or another holder, 200 that both name the same holder. The last
// two carry this device's own view for the sender to take in. The 423 test comes before
// recht_aufnehmen, so a competing claim writes nothing here.
std::pair<int, util::Json> ausstellrecht_empfangen(db::Connection& conn, const std::filesystem::path& data_dir,
                                                   const util::Json& angebot) {
  auto r = recht_aus(angebot.value("recht", util::Json(nullptr)));
  if (!r) return {422, {{"fehler", "recht fehlt"}}};
  if (beansprucht() && r->geraet != nummern::geraet_kennung()) return {423, {{"fehler", "beansprucht"}}};
  const bool konflikt = !recht_aufnehmen(conn, angebot).empty();
  // Read again after the offer was taken in, because that may have changed the stored right.
  if (const auto l = nummern::recht(conn); konflikt || !l || l->geraet != r->geraet)
    return {409, ausstellrecht_angebot(conn, data_dir)};
  return {200, ausstellrecht_angebot(conn, data_dir)};
}

// Sets the right up for this device once each partner has answered 200; without partners it does
// so directly. One refusal or one silent partner ends it with Gesperrt, and this device stores no
// right.
void ausstellrecht_einrichten(db::Connection& conn, const std::filesystem::path& data_dir) {
  const auto partner = verbund::geraete(conn);
  if (partner.empty()) return nummern::einrichten(conn);
  // A second attempt is turned away at once and does not wait for the first.
  std::unique_lock sperre(einrichten_sperre(), std::try_to_lock);
  if (!sperre.owns_lock()) throw nummern::Gesperrt(i18n::gettext("Das Ausstellrecht wird gerade eingerichtet."));
  // Tested under the lock, so a setup that has just finished on another thread is noticed.
  if (nummern::recht(conn)) throw nummern::Gesperrt(i18n::gettext("Das Ausstellrecht ist schon eingerichtet."));
  // Raised before the first request goes out. If two devices ask at the same moment, each already
  // has its flag up when the other's claim arrives, and both get 423.
  beansprucht() = true;
  // Lowers the flag on each way out, exceptions included. Declared after the lock, it is destroyed
  // first, so the flag is down before another attempt can begin.
  struct Frei {
    ~Frei() { beansprucht() = false; }
  } frei;
  const auto ich = verbund::selbst(data_dir);
  const auto kopf = kopfzeilen(verbund::geheimnis(data_dir), ich.kennung);
  util::Json angebot = ausstellrecht_angebot(conn, data_dir);
  // Offers the right as if it were held already, in generation 1 without an open hand-over. It is
  // written here only at the very end.
  angebot["recht"] = recht_json(nummern::Recht{nummern::geraet_kennung(), 1, "", false});
  // Every partner must hear of it and agree: one that cannot be asked could
  // be setting it up for itself at this moment.
  std::vector<std::string> fern;
  for (const auto& p : partner) {
    const auto name = p.name.empty() ? p.kennung : p.name;
    auto stelle = verbund::stelle_von(data_dir, p.kennung);
    std::string adresse = ohne_schraegstrich(p.adresse);
    if (auto f = verbund_rundruf::fund(p.kennung); f && !f->ziel().empty()) adresse = f->ziel();
    util::http::Antwort a;
    try {
      // A missing pin or address takes the same path as a failed connection: the partner is noted
      // and the others are still asked.
      if (!stelle || adresse.empty()) throw Unerreichbar("keine Adresse");
      Verbindung v(adresse, kopf, *stelle);
      v.zeitgrenze = 10;
      a = v.post("/verbund/ausstellrecht", angebot);
    } catch (const std::exception& e) {
      log()->info("Ausstellrecht: {} nicht erreichbar: {}", name, e.what());
      fern.push_back(name);
      continue;
    }
    if (a.status == 200) continue;
    if (a.status == 423)
      throw nummern::Gesperrt(mit_name(i18n::gettext("Gerade richtet „%(name)s“ das Ausstellrecht ein. Bitte gleich noch einmal versuchen."), name));
    if (a.status == 409) {
      util::Json antwort;
      try {
        antwort = json_von(a);
      } catch (const std::exception&) {
      }
      recht_aufnehmen(conn, antwort);
      // The refusal names the holder, as every other device refuses.
      if (auto r = nummern::recht(conn); r && r->geraet != nummern::geraet_kennung()) nummern::pruefe(conn);
      throw nummern::Gesperrt(mit_name(i18n::gettext("Rechnungen stellt das Gerät „%(name)s“ aus."), name));
    }
    // Other statuses count as not reached too, because they are no consent.
    fern.push_back(name);
  }
  if (!fern.empty()) {
    std::string namen;
    for (const auto& n : fern) namen += (namen.empty() ? "" : ", ") + n;
    throw nummern::Gesperrt(mit_name(i18n::gettext("Das Ausstellrecht lässt sich nur einrichten, während alle gekoppelten Geräte erreichbar sind. Nicht erreichbar: %(name)s."), namen));
  }
  nummern::einrichten(conn);
}

// The count comes from the apply callback's figures; 0 when it gave none or no whole number.
int Abgleichbilanz::ersetzt() const {
  auto it = angaben.find("ersetzt");
  return it != angaben.end() && it->is_number_integer() ? it->get<int>() : 0;
}

util::Json Abgleichbilanz::to_json() const {
  util::Json j = util::Json::object();
  j["partner"] = partner;
  j["angeboten"] = angeboten;
  j["uebernommen"] = uebernommen;
  j["schon_da"] = schon_da;
  j["vermerke"] = vermerke;
  j["angaben"] = angaben;
  // At most the first ten entries go out, so 14 errors give 10. Taking the smaller number keeps
  // the end of the range inside a shorter list.
  j["fehler"] = std::vector<std::string>(fehler.begin(), fehler.begin() + std::min<std::size_t>(10, fehler.size()));
  j["hinweise"] = hinweise;
  j["nicht_uebernommen"] = std::vector<std::string>(
      nicht_uebernommen.begin(), nicht_uebernommen.begin() + std::min<std::size_t>(10, nicht_uebernommen.size()));
  return j;
}

// Returns a copy, so the reader needs no lock afterwards. A value not marked as running is
// reported like none at all.
std::optional<Lage> lage() {
  std::lock_guard lock(lage_sperre());
  if (!lage_wert() || !lage_wert()->laeuft) return std::nullopt;
  return lage_wert();
}

namespace {

// The first answer of a partner, asked for before its turn: side by side
// for all partners, so that one that does not answer holds up no other.
struct Vorab {
  // Kept and rethrown in the partner's turn, so an early failure goes through the same handlers as
  // a later one.
  std::exception_ptr fehler;
  util::http::Antwort hallo;
  std::time_t mitte = 0;
};

std::string ziel(const verbund::Geraet& partner) {
  std::string adresse = ohne_schraegstrich(partner.adresse);
  if (auto f = verbund_rundruf::fund(partner.kennung); f && !f->ziel().empty()) adresse = f->ziel();
  return adresse;
}

// Asked with the connection's own limits; a partner without an address or a
// pin is left to its turn, which says so.
std::optional<Vorab> vorab_fragen(const std::filesystem::path& data_dir, const verbund::Geraet& partner) {
  const auto adresse = ziel(partner);
  auto stelle = verbund::stelle_von(data_dir, partner.kennung);
  // The stored address decides, even if the partner announces one, because gleiche_ab refuses on
  // the same condition.
  if (ohne_schraegstrich(partner.adresse).empty() || !stelle) return std::nullopt;
  Vorab v;
  try {
    Verbindung verbindung(adresse, kopfzeilen(verbund::geheimnis(data_dir), verbund::selbst(data_dir).kennung), *stelle);
    const auto vorher = std::time(nullptr);
    v.hallo = verbindung.get("/verbund/hallo");
    // The middle of the request stands for the moment the partner read its clock: sent at 100 and
    // answered at 104 gives 102.
    v.mitte = vorher + (std::time(nullptr) - vorher) / 2;
  } catch (...) {
    v.fehler = std::current_exception();
  }
  return v;
}

// Declared ahead because the public overload below calls it before its definition.
Abgleichbilanz gleiche_ab(db::Connection& conn, const config::Settings& settings, const verbund::Geraet& partner,
                          const Dienste& dienste, const std::optional<Vorab>& vorab);

}  // namespace

Abgleichbilanz gleiche_ab(db::Connection& conn, const config::Settings& settings, const verbund::Geraet& partner,
                          const Dienste& dienste) {
  return gleiche_ab(conn, settings, partner, dienste, std::nullopt);
}

namespace {

// Pulls one partner and returns a balance. Expected failures are written into it, so the run can
// go on with the next partner; logic errors pass through to the caller. Figures from the apply
// callback, the changed address and the time of contact follow only after a complete pull.
Abgleichbilanz gleiche_ab(db::Connection& conn, const config::Settings& settings, const verbund::Geraet& partner,
                          const Dienste& dienste, const std::optional<Vorab>& vorab) {
  Abgleichbilanz b;
  b.partner = partner.name.empty() ? partner.kennung : partner.name;
  std::string adresse = ohne_schraegstrich(partner.adresse);
  if (adresse.empty()) {
    b.fehler.push_back(b.partner + ": keine Adresse hinterlegt");
    return b;
  }
  const auto& data_dir = settings.data_dir;
  const auto ich = verbund::selbst(data_dir);
  // A partner that still knows the secret from before a removal gets the new one first.
  gib_geheimnis_weiter(data_dir, partner, ZEITGRENZE);
  const auto kopf = kopfzeilen(verbund::geheimnis(data_dir), ich.kennung);
  auto stelle = verbund::stelle_von(data_dir, partner.kennung);
  if (!stelle) {
    b.fehler.push_back(b.partner + ": noch ohne Zertifikatsprüfung gekoppelt, bitte neu koppeln");
    return b;
  }
  if (auto f = verbund_rundruf::fund(partner.kennung); f && !f->ziel().empty() && f->ziel() != adresse) {
    log()->info("{} meldet sich jetzt unter {}", b.partner, f->ziel());
    adresse = f->ziel();
  }
  int geholt = 0;
  try {
    Verbindung v(adresse, kopf, *stelle);
    // The partner's offset, measured against the middle of the request, orders its entries.
    if (vorab && vorab->fehler) std::rethrow_exception(vorab->fehler);
    util::http::Antwort hallo;
    std::time_t mitte = 0;
    // Only a 200 is reused. The early question already carried the new secret, so a partner still
    // on the old one may have refused it; after the hand-over above it is asked again. The offset
    // is measured against the moment that belongs to the answer used.
    if (vorab && vorab->hallo.status == 200) {
      hallo = vorab->hallo;
      mitte = vorab->mitte;
    } else {
      const auto vorher = std::time(nullptr);
      hallo = v.get("/verbund/hallo");
      mitte = vorher + (std::time(nullptr) - vorher) / 2;
    }
    if (hallo.status == 403) {
      const auto j = json_von(hallo);
      // Only a plain true counts as removal. Another 403 goes on and ends at the checksum request
      // if that is refused as well.
      if (j.is_object() && j.value("entfernt", util::Json(false)) == util::Json(true)) {
        // That member took this device out of the group: it is no partner any more.
        log()->info("{} hat dieses Gerät aus dem Verbund entfernt", b.partner);
        verbund::vergiss_partner(conn, data_dir, {partner.kennung});
        b.fehler.push_back(mit_name(
            i18n::gettext("„%(name)s“ hat dieses Gerät aus dem Verbund entfernt. Es gleicht nicht mehr mit ihm ab; "
                          "soll es wieder dazugehören, dort neu koppeln."),
            b.partner));
        return b;
      }
    }
    // Stays 0 without a valid greeting. pruefe_uhr can also end the pull here, before notes,
    // documents or entries have been taken in.
    std::int64_t versatz = 0;
    if (hallo.status == 200) versatz = verbund_angleich::pruefe_uhr(text_von(json_von(hallo), "utc"), b.partner, mitte);
    if (auto recht = v.get("/verbund/ausstellrecht"); recht.status == 200)
      // The pull itself goes on; the double right stands in the run's report until one device takes it over.
      if (auto konflikt = recht_aufnehmen(conn, json_von(recht)); !konflikt.empty()) {
        b.hinweise.push_back(konflikt);
        // The partner stops issuing now too, not only once it pulls from here.
        try {
          v.post("/verbund/ausstellrecht", ausstellrecht_angebot(conn, data_dir));
        } catch (const std::exception& e) {
          log()->info("Doppeltes Ausstellrecht an {} nicht gemeldet: {}", b.partner, e.what());
        }
      }
    // Applied before unerwuenscht is read below, so that notes just taken in can count when this
    // run's documents are chosen. A partner without them is still pulled.
    auto vermerke = v.get("/verbund/vermerke");
    if (vermerke.status == 200) {
      auto j = json_von(vermerke);
      b.vermerke = verbund::wende_vermerke_an(conn, settings, j.value("vermerke", util::Json::array()));
    }
    auto summen = v.get("/verbund/pruefsummen");
    // Without this list there is nothing to compare, so a failed status ends the pull, unlike the
    // optional answers above.
    if (!ok(summen.status)) throw Unerreichbar("HTTP " + std::to_string(summen.status));
    std::vector<std::string> angeboten;
    auto sj = json_von(summen);
    if (sj.contains("pruefsummen") && sj["pruefsummen"].is_array())
      for (const auto& s : sj["pruefsummen"])
        if (s.is_string()) angeboten.push_back(s.get<std::string>());
    b.angeboten = static_cast<int>(angeboten.size());
    const auto weg = verbund::unerwuenscht(conn);
    std::vector<std::string> holen;
    for (const auto& s : verbund::fehlende(conn, angeboten))
      if (!weg.count(s)) holen.push_back(s);
    // Unwanted documents count as already there: with 10 offered, 4 missing and 1 of those
    // unwanted, 3 are fetched and 7 reported.
    b.schon_da = b.angeboten - static_cast<int>(holen.size());
    lage_setzen([&](Lage& l) {
      l.fertig = 0;
      l.gesamt = static_cast<int>(holen.size());
    });
    XmlVorrat vorrat;
    for (std::size_t i = 0; i < holen.size(); ++i) {
      const auto& sha = holen[i];
      // Counts the documents finished before this one; three documents show 0, 1 and 2.
      lage_setzen([&](Lage& l) { l.fertig = static_cast<int>(i); });
      try {
        auto a = v.get_gross("/verbund/beleg/" + sha);
        // Concerns this document alone: it is noted and the next one is tried.
        if (a.status != 200) {
          b.nicht_uebernommen.push_back(sha.substr(0, 8) + ": HTTP " + std::to_string(a.status));
          continue;
        }
        auto j = json_von(a);
        const auto inhalt = base64_lesen(text_von(j, "inhalt"));
        if (verbund::uebernimm(conn, settings, text_von(j, "sha256"), text_von(j, "dateiname"), inhalt,
                               text_oder_nichts(j, "sidecar_md"), text_oder_nichts(j, "sidecar_ocr"),
                               dienste.registrieren))
          ++b.uebernommen;
        // Kept even when the document itself was not counted as new, since a waiting register may
        // still need its XML original.
        vorrat.merken(j);
      } catch (const std::exception& e) {
        if (zertifikatsfehler(e)) throw;
        log()->warn("Beleg {} nicht übernommen: {}", sha.substr(0, 8), e.what());
        b.nicht_uebernommen.push_back(sha.substr(0, 8) + ": " + e.what());
      }
    }
    // The journal comes after the documents, and the originals after the journal, because entries
    // just fetched can be among the open registers that need one.
    geholt = hole_journal(conn, v, partner.kennung, versatz);
    hole_xml_originale(conn, settings, v, vorrat, b);
  } catch (const verbund_angleich::Uhrenfehler& e) {
    log()->warn("Abgleich mit {} pausiert: {}", b.partner, e.what());
    b.fehler.push_back(e.what());
    return b;
  } catch (const std::logic_error& e) {
    log()->error("Abgleich mit {} gescheitert (Programmfehler): {}", b.partner, e.what());
    // Not turned into "not reachable": a programming error must surface and not look like a
    // network failure.
    throw;
  } catch (const std::exception& e) {
    // Must be asked before zertifikatsfehler, which is true for the same exception and would tell
    // the person to pair again.
    if (const auto uhr = uhr_vorn(e)) {
      // A certificate from the future: the clocks differ, the pairing is sound.
      log()->warn("Abgleich mit {} pausiert: Zertifikat erst in {} s gültig", b.partner, *uhr);
      b.fehler.push_back(verbund_angleich::uhr_satz(b.partner, *uhr));
    } else if (zertifikatsfehler(e)) {
      b.fehler.push_back(b.partner + ": Zertifikat passt nicht zur Kopplung, bitte neu koppeln");
    } else {
      log()->info("{} nicht erreichbar: {}", b.partner, e.what());
      b.fehler.push_back(b.partner + " ist nicht erreichbar");
    }
    return b;
  }
  b.angaben = util::Json::object();
  b.angaben["geholt"] = geholt;
  // Runs outside the try block, so a failure while applying is not reported as an unreachable
  // partner.
  if (dienste.anwenden) {
    // kept in a local: items() of a temporary would outlive the balance
    const auto bilanz = dienste.anwenden(conn, settings);
    for (const auto& [k, w] : bilanz.items()) b.angaben[k] = w;
  }
  // A changed address is stored only now that a pull over it has succeeded; a wrong announcement
  // does not replace a working one.
  if (adresse != partner.adresse) verbund::merke_geraet(conn, partner.kennung, partner.name, adresse);
  verbund::gesehen(conn, partner.kennung);
  log()->info("Abgleich mit {}: {} übernommen, {} schon da", b.partner, b.uebernommen, b.schon_da);
  return b;
}

}  // namespace

std::vector<Abgleichbilanz> gleiche_ab_mit_allen(db::Connection& conn, const config::Settings& settings,
                                                 const Dienste& dienste) {
  // One run at a time: a restart's run and one started by hand would take in
  // the same documents twice.
  static std::mutex ein_lauf;
  std::lock_guard lauf(ein_lauf);
  std::vector<Abgleichbilanz> liste;
  // Clears the progress on each way out. Declared after the run lock, it is destroyed before that
  // lock opens, so it cannot wipe the progress of the next run.
  struct Ende {
    ~Ende() {
      std::lock_guard lock(lage_sperre());
      lage_wert().reset();
    }
  } ende;
  // Own entries carry this device's id before partners read them, and the
  // apply run compares against them.
  verbund::stemple(conn, settings.data_dir);
  // Every partner is asked at once; each is pulled, in turn on this
  // connection, as soon as its first answer (or failure) is in. The
  // result is the one of pulling them in the order of the list.
  const auto partner = verbund::geraete(conn);
  // Lock, condition and queue are declared before the object that joins the threads. Destruction
  // runs backwards, so the threads have ended before anything they use goes away, also when a pull
  // throws.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<std::size_t, std::optional<Vorab>>> da;
  std::vector<std::thread> fragen;
  struct Warten {
    std::vector<std::thread>& t;
    ~Warten() {
      for (auto& x : t) x.join();
    }
  } warten{fragen};
  for (std::size_t i = 0; i < partner.size(); ++i)
    fragen.emplace_back([&, i] {
      // Stays empty if the question could not even be put, but is queued all the same: the loop
      // below waits for exactly one entry per partner and would otherwise never end.
      std::optional<Vorab> v;
      try {
        v = vorab_fragen(settings.data_dir, partner[i]);
      } catch (const std::exception& e) {
        log()->info("Vorabfrage an {} gescheitert: {}", partner[i].name, e.what());
      }
      std::lock_guard lock(m);
      da.emplace_back(i, std::move(v));
      cv.notify_one();
    });
  std::vector<std::optional<Abgleichbilanz>> ergebnis(partner.size());
  for (std::size_t n = 0; n < partner.size(); ++n) {
    std::pair<std::size_t, std::optional<Vorab>> naechster;
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return !da.empty(); });
      naechster = std::move(da.front());
      da.pop_front();
    }
    const auto& p = partner[naechster.first];
    // Starts again at zero for each partner; gleiche_ab fills in the total once it knows what to
    // fetch.
    lage_setzen([&](Lage& l) {
      l = Lage{true, p.name, 0, 0};
    });
    ergebnis[naechster.first] = gleiche_ab(conn, settings, p, dienste, naechster.second);
  }
  // Each index was queued exactly once, so each slot holds a balance here and may be dereferenced.
  for (auto& e : ergebnis) liste.push_back(std::move(*e));
  return liste;
}

}  // namespace fendrel::verbund_lauf
