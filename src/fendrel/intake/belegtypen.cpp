/*
 * Manages document types: the fixed ones come from the table FESTE, a user's own ones from the
 * database table belegtypen. Each has an identifier, a name and a direction that says how it
 * counts in the finances. Lookups try FESTE first and treat a database without belegtypen as
 * having no own types. Changes validate first, write through eigene_transaktion and then call
 * vergessen, because labels_fuer keeps names per database path for a while. A new operation that
 * writes to belegtypen has to follow the same order.
 */
#include "fendrel/intake/belegtypen.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "fendrel/util/text.hpp"

namespace fendrel::belegtypen {
namespace {

bool tabelle(db::Connection& conn) { return conn.table_exists("belegtypen"); }

bool gueltige_richtung(std::string_view r) {
  return std::any_of(RICHTUNGEN.begin(), RICHTUNGEN.end(), [&](const auto& p) { return p.first == r; });
}

// Null means that the identifier is not a fixed type; callers then look in belegtypen.
const Fest* fest(std::string_view k) {
  for (const auto& f : FESTE)
    if (f.kennung == k) return &f;
  return nullptr;
}

// Documents marked as deleted do not count, so they do not keep loeschen from removing a type.
// Each call is a query of its own, which eigene and alle pay once per type.
std::int64_t anzahl(db::Connection& conn, const std::string& kennung) {
  return conn
      .scalar("SELECT COUNT(*) FROM extractions e JOIN documents d ON d.id = e.document_id "
              "WHERE e.document_type = ? AND d.deleted_at IS NULL",
              {kennung})
      .as_int();
}

// Trims the ends and turns each run of whitespace into one space, so names that differ only in
// spacing compare as equal.
std::string sauber(std::string_view name) {
  std::string out;
  for (const auto& w : util::split_whitespace(name)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The cleaned name, or a BelegtypFehler.
std::string pruefe_name(db::Connection& conn, std::string_view roh, const std::string& ausser = {}) {
  std::string name = sauber(roh);
  // Counted in code points after cleaning: "Öl" has two characters and passes, though it takes
  // three bytes in UTF-8.
  auto n = util::codepoint_length(name);
  if (n < 2) throw BelegtypFehler("Der Name braucht mindestens zwei Zeichen.");
  if (n > MAX_NAME) throw BelegtypFehler("Der Name darf höchstens 40 Zeichen lang sein.");
  auto cf = util::casefold(name);
  for (const auto& f : FESTE)
    if (util::casefold(f.name) == cf) throw BelegtypFehler("„" + name + "“ gibt es schon als festen Typ.");
  // ausser is the identifier of the type being renamed. Without it, changing "Miete" to "MIETE"
  // would collide with the type's own old name.
  for (const auto& t : eigene(conn))
    if (t.kennung != ausser && util::casefold(t.name) == cf) throw BelegtypFehler("„" + name + "“ gibt es schon.");
  return name;
}

// Finds own types only. The functions that change a type call it first, so a fixed or unknown
// identifier is refused before anything is written.
Belegtyp lade(db::Connection& conn, const std::string& kennung) {
  if (!tabelle(conn)) throw BelegtypFehler("Diesen Belegtyp gibt es nicht.");
  auto z = conn.query_one("SELECT kennung, name, richtung FROM belegtypen WHERE kennung = ?", {kennung});
  if (!z) throw BelegtypFehler("Diesen Belegtyp gibt es nicht.");
  return {(*z)[0].as_text(), (*z)[1].as_text(), (*z)[2].as_text(), false, anzahl(conn, kennung)};
}

// Joins a transaction that is already open and then leaves commit and rollback to whoever began
// it. Otherwise it begins one, commits after f and rolls back on any exception. The exception is
// passed on in both cases.
template <class F>
void eigene_transaktion(db::Connection& conn, F&& f) {
  bool eigen = !conn.in_transaction();
  if (eigen) conn.begin(true);
  try {
    f();
    if (eigen) conn.commit();
  } catch (...) {
    // A failed commit may already have ended the transaction, so its state is asked again before
    // the rollback.
    if (eigen && conn.in_transaction()) conn.rollback();
    throw;
  }
}

// Per database path the time of reading and the labels read. lock must be held for every access to
// daten.
struct Cache {
  std::mutex lock;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::map<std::string, std::string>>> daten;
};
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::vector<Belegtyp> eigene(db::Connection& conn) {
  std::vector<Belegtyp> out;
  if (!tabelle(conn)) return out;
  for (const auto& z : conn.query("SELECT kennung, name, richtung FROM belegtypen"))
    out.push_back({z[0].as_text(), z[1].as_text(), z[2].as_text(), false, anzahl(conn, z[0].as_text())});
  std::sort(out.begin(), out.end(),
            [](const Belegtyp& a, const Belegtyp& b) { return util::casefold(a.name) < util::casefold(b.name); });
  return out;
}

// Fixed types in the order of FESTE, then the own ones sorted by name without regard to case.
std::vector<Belegtyp> alle(db::Connection& conn) {
  std::vector<Belegtyp> out;
  for (const auto& f : FESTE)
    out.push_back({std::string(f.kennung), std::string(f.name), std::string(f.richtung), true,
                   anzahl(conn, std::string(f.kennung))});
  for (auto& t : eigene(conn)) out.push_back(std::move(t));
  return out;
}

// Reads names only and skips the document counts, which makes it cheaper than alle.
std::map<std::string, std::string> labels(db::Connection& conn) {
  std::map<std::string, std::string> out;
  for (const auto& f : FESTE) out[std::string(f.kennung)] = f.name;
  if (tabelle(conn))
    for (const auto& z : conn.query("SELECT kennung, name FROM belegtypen")) out[z[0].as_text()] = z[1].as_text();
  return out;
}

// Rebuilds a readable name without the database: "EIGEN_BUERO_MATERIAL" becomes "Buero Material".
// Umlauts do not come back, since the identifier no longer holds them. Text that is neither a
// fixed type nor starts with "EIGEN_" is returned unchanged.
std::string name_aus_kennung(std::string_view k) {
  if (auto f = fest(k)) return std::string(f->name);
  if (k.substr(0, 6) != "EIGEN_") return std::string(k);
  std::string rest(k.substr(6));
  std::replace(rest.begin(), rest.end(), '_', ' ');
  rest = util::strip(rest);
  if (rest.empty()) return std::string(k);
  bool anfang = true;
  for (auto& c : rest) {
    bool buchstabe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (buchstabe) {
      c = anfang ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
      anfang = false;
    } else {
      // Anything but a letter starts a new word, digits included, so the next letter is a capital.
      anfang = true;
    }
  }
  return rest;
}

// The fallback covers identifiers without a row, such as that of a deleted own type which a
// deleted document still carries.
std::string name_fuer(db::Connection& conn, const std::string& k) {
  auto l = labels(conn);
  auto it = l.find(k);
  return it != l.end() ? it->second : name_aus_kennung(k);
}

std::vector<std::string> mit_richtung(db::Connection& conn, std::string_view r) {
  std::vector<std::string> out;
  for (const auto& f : FESTE)
    if (f.richtung == r) out.emplace_back(f.kennung);
  for (const auto& t : eigene(conn))
    if (t.richtung == r) out.push_back(t.kennung);
  return out;
}
std::vector<std::string> ausgaben(db::Connection& conn) { return mit_richtung(conn, "AUSGABE"); }
std::vector<std::string> einnahmen(db::Connection& conn) { return mit_richtung(conn, "EINNAHME"); }
bool ist_einnahme(db::Connection& conn, const std::string& k) { return richtung_von(conn, k) == "EINNAHME"; }

// INVOICE_UNRESOLVED is left out because its direction is still open, which is not the same as
// having no effect. ist_ohne_finanzwirkung makes the same exception; the two must stay in step.
std::vector<std::string> ohne_finanzwirkung(db::Connection& conn) {
  auto out = mit_richtung(conn, "KEINE");
  out.erase(std::remove(out.begin(), out.end(), "INVOICE_UNRESOLVED"), out.end());
  return out;
}
bool ist_ohne_finanzwirkung(db::Connection& conn, const std::string& k) {
  return k != "INVOICE_UNRESOLVED" && richtung_von(conn, k) == "KEINE";
}

// An identifier found nowhere counts as "KEINE", so it adds to neither income nor expenses.
std::string richtung_von(db::Connection& conn, const std::string& k) {
  if (auto f = fest(k)) return std::string(f->richtung);
  if (tabelle(conn))
    if (auto z = conn.query_one("SELECT richtung FROM belegtypen WHERE kennung = ?", {k})) return (*z)[0].as_text();
  return "KEINE";
}

std::map<std::string, std::string> richtungen(db::Connection& conn) {
  std::map<std::string, std::string> out;
  for (const auto& t : alle(conn)) out[t.kennung] = t.richtung;
  return out;
}

// Builds the list for an SQL IN: three values give "(?,?,?)", an empty list "()". Only the number
// of values matters here; the caller binds the values themselves.
std::string platzhalter(const std::vector<std::string>& werte) {
  std::string out = "(";
  for (std::size_t i = 0; i < werte.size(); ++i) out += i ? ",?" : "?";
  return out + ")";
}

bool existiert(db::Connection& conn, const std::string& k) {
  if (fest(k)) return true;
  return tabelle(conn) && conn.query_one("SELECT 1 FROM belegtypen WHERE kennung = ?", {k}).has_value();
}

namespace {
// Identifiers take at most 60 characters after "EIGEN_"; umlauts turn into two
// letters, so a valid name can yield more. The body is cut to leave room for
// the number suffix ("_2") when one is given, and never ends in "_".
constexpr std::size_t MAX_KENNUNG_RUMPF = 60;
// With a 60-character body and number 2 the body is cut to 58 and "_2" brings it back to 60.
// Number 0 means no suffix. Cutting by bytes splits no character, because kennung_aus leaves only
// ASCII.
std::string kennung_kuerzen(std::string rumpf, int nummer) {
  std::string anhang = nummer > 0 ? "_" + std::to_string(nummer) : "";
  if (rumpf.size() + anhang.size() > MAX_KENNUNG_RUMPF) {
    rumpf.resize(MAX_KENNUNG_RUMPF - anhang.size());
    while (rumpf.size() > 1 && rumpf.back() == '_') rumpf.pop_back();
  }
  return rumpf + anhang;
}
}  // namespace

// "Büro & Material" becomes "Buero & Material", then capitals, then "BUERO_MATERIAL", and the
// result is "EIGEN_BUERO_MATERIAL". A name with no usable letter or digit yields "EIGEN_TYP".
std::string kennung_aus(std::string_view name) {
  std::string s(name);
  static const std::array<std::pair<std::string_view, std::string_view>, 7> um = {
      {{"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"ß", "ss"}, {"Ä", "Ae"}, {"Ö", "Oe"}, {"Ü", "Ue"}}};
  // Must run before nfkd, which would split "ü" into "u" and a mark and so lose the "e"; "ß" would
  // be dropped altogether.
  for (const auto& [a, b] : um)
    for (std::size_t p = 0; (p = s.find(a, p)) != std::string::npos; p += b.size()) s.replace(p, a.size(), b);
  std::string ascii;
  // After the decomposition the accents are bytes from 0x80 up and fall away, so "Café" gives
  // "CAFE".
  for (unsigned char c : util::nfkd(s))
    if (c < 0x80) ascii += static_cast<char>(std::toupper(c));
  std::string out;
  bool lauf = false;
  // lauf joins a run of other characters into a single "_": the three characters " & " yield one.
  for (char c : ascii) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
      lauf = false;
    } else if (!lauf) {
      out += '_';
      lauf = true;
    }
  }
  auto a = out.find_first_not_of('_');
  out = a == std::string::npos ? "" : out.substr(a, out.find_last_not_of('_') - a + 1);
  if (out.empty()) out = "TYP";
  return "EIGEN_" + kennung_kuerzen(out, 0);
}

Belegtyp anlegen(db::Connection& conn, const std::string& roh, const std::string& richtung) {
  if (!gueltige_richtung(richtung))
    throw BelegtypFehler("Ein eigener Typ zählt als Ausgabe, als Einnahme oder ohne Finanzwirkung.");
  std::string name = pruefe_name(conn, roh);
  std::string kennung = kennung_aus(name);
  const std::string rumpf = kennung.substr(std::string_view("EIGEN_").size());
  // Different names can share an identifier: "Büro-Material" and "Büro Material" both give
  // EIGEN_BUERO_MATERIAL, so the second becomes EIGEN_BUERO_MATERIAL_2 and a third ends in _3.
  // Each try starts from rumpf, so suffixes do not pile up.
  for (int n = 2; existiert(conn, kennung); ++n) kennung = "EIGEN_" + kennung_kuerzen(rumpf, n);
  eigene_transaktion(conn, [&] {
    conn.execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES (?, ?, ?)", {kennung, name, richtung});
  });
  vergessen();
  return {kennung, name, richtung, false, 0};
}

// The identifier stays as it was, even if it no longer resembles the name, because extractions
// refer to it in document_type.
Belegtyp umbenennen(db::Connection& conn, const std::string& kennung, const std::string& roh) {
  lade(conn, kennung);
  std::string name = pruefe_name(conn, roh, kennung);
  eigene_transaktion(conn, [&] { conn.execute("UPDATE belegtypen SET name = ? WHERE kennung = ?", {name, kennung}); });
  vergessen();
  return lade(conn, kennung);
}

// Also affects documents that already have the type, since their direction is looked up through
// the identifier.
Belegtyp richtung_aendern(db::Connection& conn, const std::string& kennung, const std::string& richtung) {
  lade(conn, kennung);
  if (!gueltige_richtung(richtung))
    throw BelegtypFehler("Ein eigener Typ zählt als Ausgabe, als Einnahme oder ohne Finanzwirkung.");
  eigene_transaktion(conn,
                     [&] { conn.execute("UPDATE belegtypen SET richtung = ? WHERE kennung = ?", {richtung, kennung}); });
  vergessen();
  return lade(conn, kennung);
}

// Refused while documents still use the type, as their direction would otherwise fall back to
// "KEINE".
void loeschen(db::Connection& conn, const std::string& kennung) {
  auto t = lade(conn, kennung);
  if (t.belege > 0) {
    std::string beleg = t.belege == 1 ? "einem Beleg" : std::to_string(t.belege) + " Belegen";
    throw BelegtypFehler("„" + t.name + "“ hängt noch an " + beleg +
                         ". Erst den Belegen einen anderen Typ geben, dann löschen.");
  }
  eigene_transaktion(conn, [&] { conn.execute("DELETE FROM belegtypen WHERE kennung = ?", {kennung}); });
  vergessen();
}

// For callers that have only the path. An entry younger than FRIST seconds is returned as it is.
// The cache belongs to this process, so a change made by another one may show only after that
// time.
std::map<std::string, std::string> labels_fuer(const std::filesystem::path& db_pfad) {
  auto& c = cache();
  auto jetzt = std::chrono::steady_clock::now();
  {
    std::lock_guard g(c.lock);
    auto it = c.daten.find(db_pfad.string());
    if (it != c.daten.end() && jetzt - it->second.first < std::chrono::seconds(FRIST)) return it->second.second;
  }
  // The lock is not held while the database is read, so a slow read does not block other callers.
  // Two threads may then both read, and the later store wins.
  std::map<std::string, std::string> out;
  for (const auto& f : FESTE) out[std::string(f.kennung)] = f.name;
  std::error_code ec;
  if (std::filesystem::exists(db_pfad, ec)) {
    // If opening or reading fails, out keeps the fixed names. That result is cached as well, until
    // it expires or vergessen runs.
    try {
      auto conn = db::connect_readonly(db_pfad);
      out = labels(conn);
    } catch (const std::exception&) {
    }
  }
  std::lock_guard g(c.lock);
  c.daten[db_pfad.string()] = {jetzt, out};
  return out;
}

// Drops the entries of all paths, since the changing functions know only their connection and not
// the path it was opened with.
void vergessen() {
  auto& c = cache();
  std::lock_guard g(c.lock);
  c.daten.clear();
}

}  // namespace fendrel::belegtypen
