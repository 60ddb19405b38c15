#include "fendrel/federation/verbund_angleich.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "fendrel/core/journal.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::verbund_angleich {

namespace {

std::string text_von(const util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

util::Json triple(const util::Json& e) {
  std::int64_t zaehler = 0;
  auto z = e.find("zaehler");
  if (z != e.end() && z->is_number_integer()) zaehler = z->get<std::int64_t>();
  return util::Json::array({text_von(e, "zeit"), zaehler, text_von(e, "geraet")});
}

}  // namespace

void pruefe_uhr(const std::string& utc, const std::string& partner) {
  if (utc.size() < 19) return;
  std::tm t{};
  const std::string kopf = utc.substr(0, 19);
  const char* ende = strptime(kopf.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
  if (!ende || *ende) return;
  const auto fremd = timegm(&t);
  const auto hier = std::time(nullptr);
  const long long abstand = std::llabs(static_cast<long long>(fremd - hier));
  if (abstand < 24 * 3600) return;
  const long long stunden = abstand / 3600;
  const std::string menge = stunden >= 48 ? std::to_string(stunden / 24) + " Tage" : std::to_string(stunden) + " Stunden";
  throw Uhrenfehler("Die Uhr von " + partner + " geht " + menge + " " + (fremd > hier ? "vor" : "nach") +
                    ". Bitte stellen, dann geht es weiter. Solange wird nicht abgeglichen: Ein Gerät mit falscher "
                    "Uhr würde alle anderen überschreiben.");
}

int nimm_auf(db::Connection& conn, const util::Json& eintraege) {
  if (!eintraege.is_array()) return 0;
  int n = 0;
  db::Transaktion tx(conn);
  db::Statement st(conn,
                   "INSERT OR IGNORE INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, "
                   "angewendet) VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
  for (const auto& e : eintraege) {
    if (!e.is_object()) continue;
    const auto schluessel = text_von(e, "schluessel"), feld = text_von(e, "feld"), zeit = text_von(e, "zeit"),
               geraet = text_von(e, "geraet");
    if (schluessel.empty() || feld.empty() || zeit.empty() || geraet.empty()) continue;
    auto tabelle = text_von(e, "tabelle");
    if (tabelle.empty()) tabelle = "dokument";
    std::int64_t zaehler = 0;
    auto z = e.find("zaehler");
    if (z != e.end() && z->is_number_integer()) zaehler = z->get<std::int64_t>();
    auto w = e.find("wert");
    db::Wert wert = w == e.end() ? db::Wert(nullptr) : db::Wert(journal::json_text(*w));
    st.reset();
    st.bind_all({tabelle, schluessel, feld, wert, zeit, static_cast<long long>(zaehler), geraet});
    st.step();
    ++n;
  }
  tx.commit();
  return n;
}

std::int64_t gesehen_bis(db::Connection& conn, const std::string& partner) {
  try {
    auto w = journal::lies_stand(conn, "gesehen:" + partner);
    if (!w || w->empty()) return 0;
    char* ende = nullptr;
    const auto n = std::strtoll(w->c_str(), &ende, 10);
    return ende && *ende == '\0' ? n : 0;
  } catch (const db::DbFehler&) {
    return 0;
  }
}

void setze_gesehen_bis(db::Connection& conn, const std::string& partner, std::int64_t zeile,
                       const std::optional<util::Json>& eintrag) {
  // Only forward: a page holding older rows never moves the position back.
  if (zeile <= gesehen_bis(conn, partner)) return;
  journal::setze_stand(conn, "gesehen:" + partner, std::to_string(zeile));
  if (eintrag) journal::setze_stand(conn, "gesehen-zeile:" + partner, util::dumps(triple(*eintrag), {false, false, true}));
}

bool zeile_passt(db::Connection& conn, const std::string& partner, const std::optional<util::Json>& eintrag) {
  std::optional<std::string> gespeichert;
  try {
    gespeichert = journal::lies_stand(conn, "gesehen-zeile:" + partner);
  } catch (const db::DbFehler&) {
    return true;
  }
  if (!gespeichert || gespeichert->empty()) return true;
  if (!eintrag || !eintrag->is_object()) return false;
  auto id = eintrag->find("id");
  if (id == eintrag->end() || !id->is_number_integer() || id->get<std::int64_t>() != gesehen_bis(conn, partner))
    return false;
  try {
    return util::loads(*gespeichert) == triple(*eintrag);
  } catch (const std::exception&) {
    return false;
  }
}

void zeiger_von_vorn(db::Connection& conn, const std::string& partner) {
  journal::setze_stand(conn, "gesehen:" + partner, "0");
  journal::setze_stand(conn, "gesehen-zeile:" + partner, "");
}

}  // namespace fendrel::verbund_angleich
