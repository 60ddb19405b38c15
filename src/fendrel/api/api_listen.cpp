// The parts of the settings page that act on lists rather than store fields:
// persons, own document types, the tax-status history with its threshold
// notices, and the connect service. Every action answers the whole new list
// or state.
#include <algorithm>
#include <cmath>

#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/federation/connect.hpp"
#include "fendrel/finance/steuerstatus.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/maintenance/hinweise.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::api {

namespace {

using util::Json;

// Turns the requests of the list-like settings into calls on the modules that own the data, and
// reads the result back as JSON. A POST route first reads its body with werte(), then picks the
// operation by the `aktion` in the path or by the keys present in the body. Persons and document
// types work on the connection held by `sitzung`, while tax status and connect go through the
// settings under data_dir(). After a change the state is read anew instead of being assembled from
// the request. The small readers (kennzahl, textwert, varianten) keep "not given" apart from
// "given but empty", and bad input ends in a ListenFehler of kind `ungueltig`.
class ListenFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// Both helpers return the error instead of throwing it, so the `throw` stands at the call site and
// the end of that path is visible there.
ListenFehler unvollstaendig() { return ListenFehler(i18n::gettext("Die Angaben sind unvollständig.")); }
ListenFehler unbekannt(const std::string& aktion) {
  return ListenFehler(i18n::gettext("Unbekannte Aktion: ") + aktion);
}

// A whole number of at least 1 from the body, else nothing.
std::optional<std::int64_t> kennzahl(const Json& w, const char* key) {
  // Wrong types and unreadable text give nothing here rather than an error; the callers that need
  // an id turn that into unvollstaendig().
  auto it = w.find(key);
  if (it == w.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A float counts only without a fraction: 3.0 gives 3, while 3.5 falls through to the end and
  // gives nothing.
  if (it->is_number_float() && std::isfinite(it->get<double>()) && it->get<double>() == std::floor(it->get<double>()))
    return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    auto t = util::strip(it->get<std::string>());
    // At most 18 digits are let through, which always fit into 64 signed bits, so stoll below
    // cannot throw out of range. " 42 " gives 42; "-5", "4a" and "" give nothing.
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

// A missing key and null both mean "not given", an empty string is a given value, and every other
// type is refused.
std::optional<std::string> textwert(const Json& w, const char* key) {
  auto it = w.find(key);
  if (it == w.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw unvollstaendig();
  return it->get<std::string>();
}

// Accepts one text with a variant per line or an array of strings. None means the key was missing
// or null; an empty list means variants were given but nothing remained, so a change can tell the
// two apart.
std::optional<std::vector<std::string>> varianten(const Json& w) {
  auto it = w.find("varianten");
  if (it == w.end() || it->is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (it->is_string()) {
    std::string zeile;
    // The appended line break flushes the last line, which would otherwise be lost. "A\r\n\n B" is
    // split into "A", "" and " B", and the cleanup below leaves "A" and "B".
    for (char c : it->get<std::string>() + "\n") {
      if (c == '\n') {
        out.push_back(zeile);
        zeile.clear();
      } else if (c != '\r') {
        zeile += c;
      }
    }
  } else if (it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) throw unvollstaendig();
      out.push_back(e.get<std::string>());
    }
  } else {
    throw unvollstaendig();
  }
  std::vector<std::string> sauber;
  // Blank entries are dropped from both input forms; duplicates stay in.
  for (const auto& v : out)
    if (auto t = util::strip(v); !t.empty()) sauber.push_back(t);
  return sauber;
}

Json personen_lesen(db::Connection& conn) {
  // The counts are keyed by an optional person id: a person without an entry shows 0, and the
  // entry under the empty key is the number reported as `ohne_zuordnung`.
  auto zahlen = personen::zaehlen(conn);
  Json liste = Json::array();
  for (const auto& p : personen::alle(conn)) {
    Json v = Json::array();
    for (const auto& x : p.varianten) v.push_back(x);
    auto it = zahlen.find(p.id);
    liste.push_back({{"id", p.id},
                     {"name", p.name},
                     {"varianten", v},
                     {"vorgabe", p.vorgabe},
                     {"notiz", p.notiz},
                     {"belege", it == zahlen.end() ? 0 : it->second}});
  }
  Json fremde = Json::array();
  for (const auto& [name, anzahl] : personen::ohne_zuordnung(conn, 8)) fremde.push_back({{"name", name}, {"anzahl", anzahl}});
  auto ohne = zahlen.find(std::nullopt);
  return {{"personen", liste}, {"ohne_zuordnung", ohne == zahlen.end() ? 0 : ohne->second}, {"fremde", fremde}};
}

void personen_aktion(db::Connection& conn, const std::string& aktion, const Json& w) {
  if (aktion == "anlegen") {
    auto name = textwert(w, "name").value_or("");
    auto notiz = textwert(w, "notiz").value_or("");
    // Missing fields become empty values here, whereas `aendern` passes the optionals on so that
    // an absent field stays distinguishable from an emptied one.
    personen::anlegen(conn, name, varianten(w).value_or(std::vector<std::string>{}), flagge(w, "vorgabe"), notiz);
    personen::nachtragen(conn, true);
  } else if (aktion == "aendern") {
    auto id = kennzahl(w, "id");
    if (!id) throw unvollstaendig();
    personen::aendern(conn, *id, textwert(w, "name"), varianten(w), textwert(w, "notiz"));
    personen::nachtragen(conn, true);
  } else if (aktion == "vorgabe") {
    std::optional<std::int64_t> id;
    // A missing or null id is a valid request and is passed on as none. An id that is present but
    // unreadable is refused, so that a typo is not taken for "no person".
    if (auto it = w.find("id"); it != w.end() && !it->is_null()) {
      id = kennzahl(w, "id");
      if (!id) throw unvollstaendig();
    }
    personen::vorgabe_auf(conn, id);
  } else if (aktion == "loeschen") {
    auto id = kennzahl(w, "id");
    if (!id) throw unvollstaendig();
    personen::loeschen(conn, *id);
  } else if (aktion == "nachtragen") {
    // The flag is handed over negated: with `alle` set the second argument is false, whereas
    // creating and changing a person pass true.
    personen::nachtragen(conn, !flagge(w, "alle"));
  } else {
    throw unbekannt(aktion);
  }
}

Json belegtypen_lesen(db::Connection& conn) {
  Json typen = Json::array();
  auto eigene = belegtypen::alle(conn);
  // Fixed types come first and keep the order belegtypen::alle gave them, because two fixed ones
  // compare as equal and the sort is stable. The others follow by name, ignoring case. Only fixed
  // names are translated below; the others are shown as stored.
  std::stable_sort(eigene.begin(), eigene.end(), [](const belegtypen::Belegtyp& a, const belegtypen::Belegtyp& b) {
    if (a.fest != b.fest) return a.fest;
    if (a.fest) return false;
    return util::casefold(a.name) < util::casefold(b.name);
  });
  for (const auto& t : eigene)
    typen.push_back({{"kennung", t.kennung},
                     {"name", t.fest ? i18n::gettext(t.name) : t.name},
                     {"richtung", t.richtung},
                     {"fest", t.fest},
                     {"belege", t.belege}});
  Json richtungen = Json::array();
  for (const auto& [k, n] : belegtypen::RICHTUNGEN)
    richtungen.push_back({{"kennung", std::string(k)},
                          {"name", i18n::gettext(n)},
                          {"erklaerung", k == "KEINE" ? i18n::gettext(belegtypen::ERKLAERUNG_KEINE) : std::string()}});
  return {{"typen", typen}, {"richtungen", richtungen}};
}

void belegtypen_aktion(db::Connection& conn, const std::string& aktion, const Json& w) {
  // Evaluated only by the actions that need an existing type, so `anlegen` works without a
  // `kennung`. A blank one counts as missing.
  auto kennung = [&] {
    auto k = textwert(w, "kennung");
    if (!k || util::strip(*k).empty()) throw unvollstaendig();
    return util::strip(*k);
  };
  if (aktion == "anlegen") {
    auto richtung = textwert(w, "richtung").value_or("AUSGABE");
    // value_or covers a missing or null direction, the second check an empty string; all three end
    // as AUSGABE.
    belegtypen::anlegen(conn, textwert(w, "name").value_or(""), richtung.empty() ? "AUSGABE" : richtung);
  } else if (aktion == "umbenennen") {
    // Read in its own statement because the evaluation order of call arguments is not fixed; this
    // way a missing `kennung` is reported before a faulty `name`.
    auto k = kennung();
    belegtypen::umbenennen(conn, k, textwert(w, "name").value_or(""));
  } else if (aktion == "richtung") {
    auto k = kennung();
    belegtypen::richtung_aendern(conn, k, textwert(w, "richtung").value_or(""));
  } else if (aktion == "loeschen") {
    belegtypen::loeschen(conn, kennung());
  } else {
    throw unbekannt(aktion);
  }
}

Json steuerstatus_lesen(const config::Settings& s) {
  Json verlauf = Json::array();
  for (const auto& [ab, status] : profil::verlauf(s)) verlauf.push_back({{"ab", ab.iso()}, {"status", status}});
  // The setting stores that the notices are off, the answer says whether they are on, hence the
  // negation.
  return {{"steuerstatus", s.profil.steuerstatus()},
          {"seit", s.profil.steuerstatus_seit()},
          {"grenzhinweise", !s.profil.grenzhinweise_aus()},
          {"gewinnermittlung", s.profil.gewinnermittlung()},
          {"land", s.profil.land()},
          {"verlauf", verlauf}};
}

}  // namespace

void listen_routen(Api& api) {
  api.get("/personen", [&api](Request&) {
    auto sitzung = api.belege_conn();
    return Response::json(personen_lesen(sitzung.conn));
  });
  api.post("/personen/{aktion}", [&api](Request& req) {
    auto w = werte(req);
    auto sitzung = api.belege_conn();
    personen_aktion(sitzung.conn, req.path_param("aktion"), w);
    return Response::json(personen_lesen(sitzung.conn));
  });

  api.post("/steuergrenzen/quittieren", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    const bool nie_wieder = flagge(w, "nie_wieder");
    std::vector<std::string> schluessel;
    if (auto it = w.find("schluessel"); it != w.end() && it->is_array())
      for (const auto& k : *it) schluessel.push_back(k.is_string() ? k.get<std::string>() : k.dump());
    // every key is checked before the first is written: a refused request changes nothing
    for (const auto& key : schluessel)
      if (!steuerstatus::ist_grenzschluessel(key)) throw ListenFehler(i18n::gettext("Das ist kein Grenzhinweis."));
    for (const auto& key : schluessel) steuerstatus::quittieren(api.data_dir(), key, nie_wieder);
    // Without keys, `nie_wieder` switches off the threshold notices as a whole; with keys it is
    // passed along for each of them and the general switch stays untouched.
    if (nie_wieder && schluessel.empty())
      config::update_settings(api.data_dir(), [](config::Settings& s) { s.profil.set_grenzhinweise_aus(true); });
    return Response::json({{"ok", true}});
  });

  api.get("/steuerstatus", [&api](Request&) {
    api.eingerichtet();
    return Response::json(steuerstatus_lesen(config::load_settings(api.data_dir())));
  });
  api.post("/steuerstatus", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    config::update_settings(api.data_dir(), [&](config::Settings& s) {
      // Each key is optional, and an absent one leaves its setting alone. The profit method is
      // checked before any setter runs; an empty string is accepted as a value.
      if (w.contains("gewinnermittlung")) {
        auto g = text(w, "gewinnermittlung");
        if (g != "" && g != "euer" && g != "bilanz") throw ListenFehler(i18n::gettext("Unbekannte Gewinnermittlung."));
        s.profil.set_gewinnermittlung(g);
      }
      // `seit` is read only together with `steuerstatus`; sent alone it has no effect.
      if (w.contains("steuerstatus")) profil::steuerstatus_setzen(s, text(w, "steuerstatus"), text(w, "seit"));
      if (auto it = w.find("grenzhinweise"); it != w.end() && it->is_boolean()) {
        // Switching on does something only when the notices are off, and then goes through
        // wieder_anzeigen rather than the plain setter. Values that are not boolean are ignored.
        if (it->get<bool>() && s.profil.grenzhinweise_aus()) {
          steuerstatus::wieder_anzeigen(s);
        } else if (!it->get<bool>()) {
          s.profil.set_grenzhinweise_aus(true);
        }
      }
    });
    return Response::json(steuerstatus_lesen(config::load_settings(api.data_dir())));
  });

  api.get("/belegtypen", [&api](Request&) {
    auto sitzung = api.belege_conn();
    return Response::json(belegtypen_lesen(sitzung.conn));
  });
  api.post("/belegtypen/{aktion}", [&api](Request& req) {
    auto w = werte(req);
    auto sitzung = api.belege_conn();
    belegtypen_aktion(sitzung.conn, req.path_param("aktion"), w);
    return Response::json(belegtypen_lesen(sitzung.conn));
  });

  api.get("/connect", [&api](Request&) {
    api.eingerichtet();
    return Response::json(connect::lage(config::load_settings(api.data_dir())));
  });
  api.post("/connect/{aktion}", [&api](Request& req) {
    auto w = werte(req);
    api.eingerichtet();
    const auto aktion = req.path_param("aktion");
    if (aktion == "koppeln") {
      // The service is asked before the settings lock is taken: its answer may take a while.
      auto zugang = connect::einloesen(config::load_settings(api.data_dir()), text(w, "code"));
      // Only the access obtained is entered into the settings handed in here; the copy loaded for
      // the request to the service is not written back. If redeeming the code throws, this line is
      // not reached.
      config::update_settings(api.data_dir(), [&](config::Settings& s) { connect::eintragen(s, zugang); });
    } else if (aktion == "trennen") {
      config::update_settings(api.data_dir(), [](config::Settings& s) { connect::trennen(s); });
    } else {
      throw ListenFehler(i18n::formatieren(i18n::gettext("Diese Aktion gibt es nicht: %(name)s"), {{"name", aktion}}));
    }
    return Response::json(connect::lage(config::load_settings(api.data_dir())));
  });
}

}  // namespace fendrel::api
