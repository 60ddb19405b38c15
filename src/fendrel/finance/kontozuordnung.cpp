/*
 * Resolves an owner choice sent as JSON to a company profile in the settings or to a person, links
 * it to a bank account and keeps derived account labels in step with the owner's current name.
 * setzen runs the whole path: it loads the account, lets aufloesen check or create the owner,
 * writes the link and ends with nachziehen, which relabels through namen, gehoert_zu and
 * auto_bezeichnung. Persons are reached only through the Personen callbacks, while companies are
 * read from the settings on each call.
 */
#include "fendrel/finance/kontozuordnung.hpp"

#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::kontozuordnung {

namespace {

using util::Json;

// A gap is only remembered and is written when the next visible character arrives, so runs shrink
// to one space and none stays at the end: "  Anna   Berg " becomes "Anna Berg".
std::string kompakt(const std::string& t) {
  std::string out;
  bool luecke = false;
  for (char32_t c : util::to_u32(t)) {
    if (util::is_space(c)) {
      // Stays false while nothing has been written, which drops leading whitespace.
      luecke = !out.empty();
      continue;
    }
    if (luecke) out += ' ';
    luecke = false;
    out += util::from_u32(std::u32string(1, c));
  }
  return out;
}

// A missing or non-string name is treated like an empty one and refused with the same sentence.
std::string geprueft_name(const Json& owner) {
  const std::string name =
      kompakt(owner.contains("name") && owner["name"].is_string() ? owner["name"].get<std::string>() : "");
  if (name.empty()) throw ZuordnungFehler(i18n::gettext("Bitte einen Namen eintragen."));
  // Counts code points, not bytes, so 120 umlauts still pass although they take 240 bytes in
  // UTF-8.
  if (util::to_u32(name).size() > 120) throw ZuordnungFehler(i18n::gettext("Der Name ist zu lang, höchstens 120 Zeichen."));
  return name;
}

// Keeps ASCII letters and digits and turns each run of other bytes into one hyphen: "Müller & Co"
// becomes "m-ller-co". Hyphens at either end are avoided or cut off.
std::string neue_kennung(const std::string& name, const config::Settings& settings) {
  std::string basis;
  for (char c : util::casefold(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      basis += c;
    else if (!basis.empty() && basis.back() != '-')
      basis += '-';
  }
  while (!basis.empty() && basis.back() == '-') basis.pop_back();
  // A name without a single ASCII letter or digit leaves nothing to build on.
  if (basis.empty()) basis = "unternehmen";
  // Looks at profiles of every kind, not just companies, so that an identifier is unique across
  // the whole list.
  auto belegt = [&](const std::string& k) {
    for (const auto& p : settings.rechnungen.profile())
      if (p.kennung() == k) return true;
    return false;
  };
  std::string k = basis;
  // The first holder keeps the plain form; if "nordwind" is taken the next tries are "nordwind-2"
  // and "nordwind-3".
  for (int i = 2; belegt(k); ++i) k = basis + "-" + std::to_string(i);
  return k;
}

// Reuses a company whose full name, legal form included, matches without regard to case, so
// sending the same new name twice yields one profile. Otherwise the profile is added and the
// settings are saved at once.
std::string neues_unternehmen(config::Settings& settings, const std::string& name) {
  for (const auto& [kennung, n] : unternehmen(settings))
    if (util::casefold(n) == util::casefold(name)) return kennung;
  auto profile = settings.rechnungen.profile();
  config::AbsenderProfil p;
  p.set_kennung(neue_kennung(name, settings));
  p.set_name(name);
  p.set_art("unternehmen");
  profile.push_back(p);
  settings.rechnungen.set_profile(profile);
  config::save_settings(settings);
  return p.kennung();
}

// The first person with the same name, ignoring case, is reused; anlegen is called only when there
// is none.
std::int64_t neue_person(db::Connection& conn, const std::string& name, const Personen& personen) {
  if (personen.alle)
    for (const auto& [id, n] : personen.alle(conn))
      if (util::casefold(n) == util::casefold(name)) return id;
  if (!personen.anlegen) throw ZuordnungFehler(i18n::gettext("Diese Zuordnung verstehe ich nicht."));
  try {
    return personen.anlegen(conn, name);
  } catch (const ZuordnungFehler&) {
    throw;
  } catch (const std::exception& e) {
    throw ZuordnungFehler(e.what());
  }
}

}  // namespace

std::string voller_name(const config::AbsenderProfil& p) { return util::strip(p.name() + " " + p.rechtsform()); }

std::vector<std::pair<std::string, std::string>> unternehmen(const config::Settings& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : settings.rechnungen.profile())
    if (p.art() == "unternehmen" && !p.kennung().empty() && !util::strip(p.name()).empty())
      out.emplace_back(p.kennung(), voller_name(p));
  return out;
}

// Without a callback for persons the list is an empty array, not null.
Json auswahl(db::Connection& conn, const config::Settings& settings, const Personen& personen) {
  Json u = Json::array(), p = Json::array();
  for (const auto& [k, n] : unternehmen(settings)) u.push_back({{"kennung", k}, {"name", n}});
  if (personen.alle)
    for (const auto& [id, n] : personen.alle(conn)) p.push_back({{"id", id}, {"name", n}});
  return {{"unternehmen", u}, {"personen", p}};
}

// Built once per run so that gehoert_zu can resolve many rows without asking again for each.
Namen namen(db::Connection& conn, const config::Settings& settings, const Personen& personen) {
  Namen n;
  for (const auto& [k, name] : unternehmen(settings)) n.first[k] = name;
  if (personen.alle)
    for (const auto& [id, name] : personen.alle(conn)) n.second[id] = name;
  return n;
}

std::string vorschlag_art(const std::string& typ) { return typ == PERSON ? "PRIVAT" : "FIRMA"; }

// FIRMA with "Nordwind GmbH" gives "Firmenkonto Nordwind GmbH" before translation. A kind outside
// the table is used as its own word, and an empty name leaves no trailing space.
std::string auto_bezeichnung(const std::string& art, const std::string& name) {
  static const std::map<std::string, std::string> ARTEN = {{"FIRMA", "Firmenkonto"},
                                                           {"PRIVAT", "Privatkonto"},
                                                           {"SPAREN", "Sparkonto"},
                                                           {"KREDIT", "Kreditkarte/Darlehen"}};
  auto it = ARTEN.find(art);
  return util::strip(i18n::gettext(it == ARTEN.end() ? art : it->second) + " " + name);
}

// The company is tried first. A reference that no longer resolves falls through to the person and
// then to null, so a deleted owner reads as no owner.
Json gehoert_zu(const db::Zeile& k, const Namen& n) {
  if (auto u = k["unternehmen"].opt_text(); u && !u->empty())
    if (auto it = n.first.find(*u); it != n.first.end()) return {{"typ", UNTERNEHMEN}, {"ref", *u}, {"name", it->second}};
  if (auto p = k["person_id"].opt_int())
    if (auto it = n.second.find(*p); it != n.second.end()) return {{"typ", PERSON}, {"ref", *p}, {"name", it->second}};
  return nullptr;
}

// Builds the label afresh only if it is marked as derived and an owner was found; otherwise the
// stored text stands.
std::string bezeichnung(const db::Zeile& k, const Json& owner) {
  if (k["bezeichnung_auto"].opt_int().value_or(0) == 1 && owner.is_object())
    return auto_bezeichnung(k["art"].as_text(), owner["name"].get<std::string>());
  return k["bezeichnung"].as_text();
}

// Only proposes an owner and stores nothing; the first company in profile order with the same
// normalised IBAN wins.
Json iban_vorschlag(const config::Settings& settings, const std::string& iban) {
  const std::string gesucht = db::konto_iban_norm(iban);
  // An empty search text could otherwise match a profile whose IBAN also normalises to nothing.
  if (gesucht.empty()) return nullptr;
  for (const auto& p : settings.rechnungen.profile())
    if (p.art() == "unternehmen" && !p.kennung().empty() && !util::strip(p.name()).empty() &&
        db::konto_iban_norm(p.iban()) == gesucht)
      return {{"typ", UNTERNEHMEN}, {"ref", p.kennung()}, {"name", voller_name(p)}};
  return nullptr;
}

// Null or an empty object means no owner and gives an empty result. With a ref the owner must
// already exist; without one it is found or created by name, so this call can write to the
// settings or create a person.
Aufgeloest aufloesen(db::Connection& conn, config::Settings& settings, const Json& owner, const Personen& personen) {
  if (owner.is_null() || (owner.is_object() && owner.empty())) return {};
  if (!owner.is_object()) throw ZuordnungFehler(i18n::gettext("Diese Zuordnung verstehe ich nicht."));
  const std::string typ = owner.contains("typ") && owner["typ"].is_string() ? owner["typ"].get<std::string>() : "";
  const Json ref = owner.contains("ref") ? owner["ref"] : Json(nullptr);
  if (typ == UNTERNEHMEN) {
    std::string kennung;
    if (!ref.is_null()) {
      // A ref that is not a string is compared by its JSON text, so the number 7 looks for the
      // identifier "7".
      kennung = ref.is_string() ? ref.get<std::string>() : ref.dump();
      bool bekannt = false;
      for (const auto& [k, _] : unternehmen(settings)) bekannt = bekannt || k == kennung;
      if (!bekannt) throw ZuordnungFehler(i18n::gettext("Dieses Unternehmen gibt es nicht."));
    } else {
      kennung = neues_unternehmen(settings, geprueft_name(owner));
    }
    std::string name;
    // Read back from the profiles so that the result carries the stored full name, not the
    // spelling that was sent.
    for (const auto& [k, n] : unternehmen(settings))
      if (k == kennung) name = n;
    return {std::nullopt, kennung, name};
  }
  if (typ == PERSON) {
    std::int64_t id = 0;
    // An empty string counts as no ref here and leads to the name, whereas a company with an empty
    // ref is refused.
    if (!ref.is_null() && !(ref.is_string() && ref.get<std::string>().empty())) {
      std::optional<std::int64_t> n;
      if (ref.is_number_integer()) n = ref.get<std::int64_t>();
      else if (ref.is_string()) {
        const auto t = ref.get<std::string>();
        // At most 18 digits always fit into 64 bits, so stoll cannot overflow. Text such as "12a"
        // or "-3" leaves n empty, which matches nobody and ends in the refusal below.
        if (!t.empty() && t.size() < 19 && t.find_first_not_of("0123456789") == std::string::npos) n = std::stoll(t);
      }
      const auto alle = personen.alle ? personen.alle(conn) : std::vector<std::pair<std::int64_t, std::string>>{};
      auto it = std::find_if(alle.begin(), alle.end(), [&](const auto& p) { return n && p.first == *n; });
      if (it == alle.end()) throw ZuordnungFehler(i18n::gettext("Diese Person gibt es nicht."));
      return {it->first, std::nullopt, it->second};
    }
    const auto name = geprueft_name(owner);
    id = neue_person(conn, name, personen);
    // The typed name is the fallback when the list of persons is absent or lacks the new id.
    std::string gefunden = name;
    if (personen.alle)
      for (const auto& [pid, n] : personen.alle(conn))
        if (pid == id) gefunden = n;
    return {id, std::nullopt, gefunden};
  }
  throw ZuordnungFehler(i18n::gettext("Diese Zuordnung verstehe ich nicht."));
}

// The left join also finds accounts that have no assignment row, so an empty result means that the
// account itself does not exist.
std::optional<db::Zeile> konto_mit_zuordnung(db::Connection& conn, std::int64_t konto_id) {
  return conn.query_one(
      "SELECT k.*, z.unternehmen AS unternehmen, COALESCE(z.bezeichnung_auto, 0) AS bezeichnung_auto FROM konten k "
      "LEFT JOIN konto_zuordnung z ON z.konto_id = k.id WHERE k.id = ?",
      {konto_id});
}

std::optional<std::string> setzen(db::Connection& conn, config::Settings& settings, std::int64_t konto_id,
                                  const Json& owner, const Personen& personen) {
  // Checked before aufloesen, which may create a company or person; an unknown account therefore
  // leaves nothing behind.
  const auto konto = konto_mit_zuordnung(conn, konto_id);
  if (!konto) throw ZuordnungFehler(i18n::gettext("Dieses Konto gibt es nicht."));
  const auto a = aufloesen(conn, settings, owner, personen);
  // the person of a private account is also who its refunds of expenses go to
  if ((*konto)["art"].as_text() == "PRIVAT") {
    try {
      // Also called with an empty person when the owner is a company or is being cleared.
      auslagen::konto_person(conn, konto_id, a.person_id);
    } catch (const auslagen::AuslageFehler& e) {
      throw ZuordnungFehler(e.what());
    }
  }
  // At most one of the two fields is set, because aufloesen fills only one; both stay empty when
  // the owner is cleared.
  db::KontoZuordnung z;
  z.person_id = a.person_id;
  z.unternehmen = a.unternehmen;
  db::konto_zuordnung_schreiben(conn, konto_id, z);
  // Must follow the write, since it reads the owner from the stored row. It covers all derived
  // labels, not only this account's.
  nachziehen(conn, settings, personen);
  return a.name;
}

void unternehmen_loesen(db::Connection& conn, const std::string& kennung) {
  db::in_transaktion(conn, [&] {
    // Dropping the flag together with the link freezes the label at its last text, which from then
    // on counts as a fixed one.
    conn.execute("UPDATE konto_zuordnung SET unternehmen = NULL, bezeichnung_auto = 0 WHERE unternehmen = ?",
                 {kennung});
  });
}

// Returns how many labels changed; rows whose label already matches are neither written nor
// counted.
int nachziehen(db::Connection& conn, const config::Settings& settings, const Personen& personen) {
  const auto n = namen(conn, settings, personen);
  int geaendert = 0;
  for (const auto& k : conn.query(
           "SELECT k.*, z.unternehmen AS unternehmen, z.bezeichnung_auto AS bezeichnung_auto FROM konten k "
           "JOIN konto_zuordnung z ON z.konto_id = k.id WHERE z.bezeichnung_auto = 1 ORDER BY k.id")) {
    const auto owner = gehoert_zu(k, n);
    // With no owner to name, the last derived label stays as it is.
    if (owner.is_null()) continue;
    const auto neu = auto_bezeichnung(k["art"].as_text(), owner["name"].get<std::string>());
    if (neu == k["bezeichnung"].as_text()) continue;
    if (personen.bezeichnung)
      personen.bezeichnung(conn, k["id"].as_int(), neu);
    else
      db::in_transaktion(conn, [&] { db::konto_bezeichnung_setzen(conn, k["id"].as_int(), neu); });
    ++geaendert;
  }
  return geaendert;
}

}  // namespace fendrel::kontozuordnung
