/*
 * Keeps a single finance plan as one JSON text in the row with id 1. speichern runs pruefe before
 * it touches the database, and lesen treats whatever it cannot use as no plan. altgeraet_ergaenzen
 * works on two plans in memory: it completes a received plan that lacks the newer budget fields
 * with values from the own one. It stores nothing itself.
 */
#include "fendrel/finance/finanzplan.hpp"

#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/finance/dauerposten.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::finanzplan {

namespace {

bool ist_ganzzahl(const util::Json& w) { return w.is_number_integer(); }  // booleans are no numbers here

// A missing key, null, false, 0, an empty text and an empty list or object all count as false. The
// text "0" counts as true.
bool wahr(const util::Json& plan, const char* schluessel) {
  auto it = plan.find(schluessel);
  if (it == plan.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->is_null() && !it->empty();
}

std::string text_von(const util::Json& item, const char* schluessel) {
  auto it = item.find(schluessel);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// An item without this field, or with another value in it, counts as an expense.
bool ist_einnahme(const util::Json& item) { return text_von(item, "art") == "einnahme"; }

// Unlike wahr, this accepts 0 and false as content; missing, null and the empty text count as
// empty.
bool nicht_leer(const util::Json& item, const char* schluessel) {
  auto it = item.find(schluessel);
  if (it == item.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get<std::string>().empty();
  return true;
}

}  // namespace

std::string als_text(const util::Json& plan) {
  util::JsonStyle stil;
  // Umlauts stay as UTF-8 instead of becoming escapes, which also affects the size pruefe
  // measures.
  stil.ensure_ascii = false;
  return util::dumps(plan, stil);
}

// No table, no row, broken JSON and JSON that is no object all give the same empty answer.
std::optional<util::Json> lesen(db::Connection& conn) {
  if (!conn.table_exists("finanzplan")) return std::nullopt;
  auto z = conn.query_one("SELECT plan FROM finanzplan WHERE id = 1");
  if (!z) return std::nullopt;
  try {
    auto j = util::loads((*z)[0].as_text());
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Returns its own argument by reference, so the result must not outlive a temporary plan passed
// in.
const util::Json& pruefe(const util::Json& plan) {
  if (!plan.is_object()) throw PlanFehler(i18n::gettext("Das ist kein Finanzplan."));
  for (const char* feld : {"sonderposten", "budget"}) {
    auto it = plan.find(feld);
    if (it == plan.end() || !it->is_array())
      throw PlanFehler(i18n::formatieren(i18n::gettext("Dem Plan fehlt die Liste %(feld)s."), {{"feld", feld}}));
  }
  auto v = plan.find("version");
  if (v == plan.end() || !ist_ganzzahl(*v) || v->get<std::int64_t>() < 1)
    throw PlanFehler(i18n::gettext("Der Plan nennt keine gültige Version."));
  // The account selection may be missing. If present, it must be a list of integers, and an empty
  // list passes.
  if (auto k = plan.find("konten"); k != plan.end()) {
    bool gut = k->is_array();
    if (gut)
      for (const auto& e : *k) gut = gut && ist_ganzzahl(e);
    if (!gut) throw PlanFehler(i18n::gettext("Die Kontenauswahl des Plans ist unlesbar."));
  }
  // Measured on the same text form that speichern stores, in bytes and not in characters.
  if (als_text(plan).size() > MAX_BYTES)
    throw PlanFehler(i18n::gettext("Der Plan ist zu groß, um gespeichert zu werden."));
  return plan;
}

util::Json speichern(db::Connection& conn, const util::Json& plan) {
  pruefe(plan);
  const auto text = als_text(plan);
  db::in_transaktion(conn, [&] {
    conn.execute(
        "INSERT INTO finanzplan (id, plan, geaendert) VALUES (1, ?, datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET plan = excluded.plan, geaendert = excluded.geaendert",
        {text});
  });
  // Comes after in_transaktion has returned, so the journal entry is not part of that unit of
  // work.
  journal::schreibe(conn, "finanzplan", "plan", "dokument", plan);  // never fails the save
  return plan;
}

util::Json altgeraet_ergaenzen(const util::Json& eigen, const util::Json& empfangen) {
  if (!eigen.is_object() || !empfangen.is_object()) return empfangen;
  // Work is needed in just one case: the received plan lacks the marker and the own one has it.
  // Otherwise the received plan goes back unchanged.
  if (wahr(empfangen, "budgetfelder") || !wahr(eigen, "budgetfelder")) return empfangen;

  // The pointers lead into eigen, which stays untouched throughout. If an id occurs twice, the
  // later item wins.
  std::map<std::string, const util::Json*> eigene;
  std::set<std::string> gruppen;
  if (auto b = eigen.find("budget"); b != eigen.end() && b->is_array())
    for (const auto& item : *b) {
      if (!item.is_object()) continue;
      if (auto id = item.find("id"); id != item.end() && id->is_string()) eigene[id->get<std::string>()] = &item;
      if (!ist_einnahme(item)) {
        auto g = text_von(item, "gruppe");
        if (!g.empty()) gruppen.insert(g);
      }
    }

  util::Json ergebnis = empfangen;
  if (auto b = empfangen.find("budget"); b != empfangen.end() && b->is_array()) {
    util::Json liste = util::Json::array();
    for (const auto& item : *b) {
      const util::Json* own = nullptr;
      if (item.is_object())
        if (auto id = item.find("id"); id != item.end() && id->is_string()) {
          auto f = eigene.find(id->get<std::string>());
          if (f != eigene.end()) own = f->second;
        }
      // An item without a counterpart is new from this side's view and passes through as received.
      if (!own) {
        liste.push_back(item);
        continue;
      }
      util::Json neu = item;
      // Presence of the key decides, not its content: a partner sent as null or empty is kept and
      // not filled from the own item.
      for (const char* k : {"partner", "partner_name"})
        if (!neu.contains(k) && own->contains(k)) neu[k] = (*own)[k];
      if (!neu.contains("herkunft") && own->contains("herkunft")) {
        // With an equal amount the own origin still holds. If the own item says 50 and the
        // received one 60, the origin becomes "manuell".
        const bool gleich = neu.contains("betrag") && own->contains("betrag") && neu["betrag"] == (*own)["betrag"];
        neu["herkunft"] = gleich ? (*own)["herkunft"] : util::Json("manuell");
      }
      const bool ausgabe = !ist_einnahme(*own) && !ist_einnahme(item);
      // A renamed expense without a partner keeps its former text, normalised, as partner_name.
      // This runs after the copying above, so a partner taken from the own item has priority.
      if (ausgabe && !nicht_leer(neu, "partner") && !nicht_leer(neu, "partner_name") &&
          neu.value("text", util::Json()) != own->value("text", util::Json())) {
        auto norm = dauerposten::normalisiere(text_von(*own, "text"));
        // A normalised text under three code points is not used as a partner name.
        if (util::codepoint_length(norm) >= 3) neu["partner_name"] = norm;
      }
      if (ausgabe) {
        auto og = own->find("gruppe");
        auto rg = text_von(neu, "gruppe");
        // The own item was deliberately without a group, and the received group is used by no own
        // expense, so it is emptied again. A group name already in use on this side is accepted.
        if (og != own->end() && og->is_string() && og->get<std::string>().empty() && !rg.empty() &&
            !gruppen.count(rg))
          neu["gruppe"] = "";
      }
      liste.push_back(std::move(neu));
    }
    // The list follows the received order, and own items missing from it are not brought back, so
    // deletions hold.
    ergebnis["budget"] = std::move(liste);
  }
  // With the marker set, a second pass over the result returns it unchanged.
  ergebnis["budgetfelder"] = 1;
  if (!empfangen.contains("zugeklappt"))
    if (auto z = eigen.find("zugeklappt"); z != eigen.end() && z->is_array()) ergebnis["zugeklappt"] = *z;
  return ergebnis;
}

}  // namespace fendrel::finanzplan
