/*
 * Finds recurring payments by bundling rows by account, party and direction, then testing each
 * bundle for similar amounts and a regular gap. ermittle runs this over bank bookings and over
 * receipts and merges the two lists. rueckblick and verlauf use the same account choice, own-IBAN
 * test and grouping for a view by month and by booking. Amounts are in cents. Dates are ISO text,
 * so comparing strings compares dates, and day arithmetic goes through tage and iso_aus_tagen.
 */
#include "fendrel/finance/dauerposten.hpp"

#include "fendrel/finance/bankname.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::dauerposten {

namespace {

using db::Wert;

// One payment interval together with the limits a series of payments must meet to count as it.
struct Rhythmus {
  const char* name;
  // Inclusive bounds in days for the median gap between payments.
  double von, bis;
  // Number of payments needed, counted after amounts far from the median are removed.
  std::size_t mindestens;
  // Divisor that turns one payment into its monthly share.
  int monate;
  // Days since the last payment beyond which the series counts as ended.
  int abgebrochen;
};
// The ranges do not overlap, so their order does not matter. A median gap between two ranges, such
// as 40 days, matches none.
constexpr Rhythmus RHYTHMEN[] = {
    {"monatlich", 25, 36, 3, 1, 54},
    {"quartal", 80, 100, 3, 3, 150},
    {"jaehrlich", 350, 380, 2, 12, 570},
};

// The label is only marked for translation here; gruppe_fuer translates it on return, so the
// language in force at that moment applies.
struct Gruppe {
  std::string_view label;
  std::vector<std::string_view> worte;
};
const std::vector<Gruppe>& gruppen() {
  // Order matters, since gruppe_fuer takes the first group with a hit: "stadtwerke gemeinde" is
  // Energie, not Steuern. Words are found anywhere in the text, also inside longer words. The
  // blank in "tk " demands that the word ends there.
  static const std::vector<Gruppe> g = {
      {i18n::vormerken("Wohnen"), {"miete", "wohnung", "hausverwaltung", "nebenkosten", "hausgeld"}},
      {i18n::vormerken("Energie"), {"strom", "gas", "stadtwerke", "energie", "wasser", "fernwaerme", "heiz"}},
      {i18n::vormerken("Versicherung"),
       {"versicherung", "allianz", "huk", "ergo", "axa", "krankenkasse", "tk ", "insurance"}},
      {i18n::vormerken("Kommunikation"), {"telekom", "vodafone", "o2", "mobilfunk", "internet", "telefon"}},
      {i18n::vormerken("Abos"),
       {"netflix", "spotify", "adobe", "microsoft", "apple", "amazon prime", "abo", "mitglied", "fitness", "verein",
        "hosting", "cloud", "software"}},
      {i18n::vormerken("Steuern"), {"finanzamt", "steuer", "gemeinde", "stadtkasse"}},
      {i18n::vormerken("Kredit"), {"darlehen", "tilgung", "kredit", "bauspar", "leasing"}},
  };
  return g;
}

// Removes whitespace and raises letters to capitals without checking validity. Both sides of an
// IBAN comparison must pass through here. The cast to unsigned char is needed because the
// character functions are undefined for negative values.
std::string iban_norm(std::string_view iban) {
  std::string out;
  for (char c : iban)
    if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Takes a copy because it sorts. An even count gives the mean of the two middle values, so 30 and
// 31 give 30.5; an empty list gives 0.
double median(std::vector<double> werte) {
  std::sort(werte.begin(), werte.end());
  const auto n = werte.size();
  if (n == 0) return 0;
  return n % 2 ? werte[n / 2] : (werte[n / 2 - 1] + werte[n / 2]) / 2;
}

// In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
std::int64_t halb_gerade(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }  // FE_TONEAREST

// Expects dates in ascending order. The median lets a single missed payment pass: gaps of 31, 29,
// 62 and 30 days have the median 30.5, which is monthly. The result points into the static table
// and stays valid.
const Rhythmus* rhythmus_von(const std::vector<std::string>& daten) {
  if (daten.size() < 2) return nullptr;
  std::vector<double> luecken;
  for (std::size_t i = 1; i < daten.size(); ++i) luecken.push_back(static_cast<double>(tage(daten[i]) - tage(daten[i - 1])));
  const double m = median(luecken);
  for (const auto& r : RHYTHMEN)
    if (m >= r.von && m <= r.bis && daten.size() >= r.mindestens) return &r;
  return nullptr;
}

// Turns one bundle into a candidate, or nothing if no rhythm fits or the series has ended. The
// rows must be non-empty and each must have an amount, which erkenne ensures before it calls this.
std::optional<Kandidat> pruefe_buendel(const std::vector<const Buchungszeile*>& zeilen, const std::string& key,
                                       const std::string& art, std::string_view heute) {
  std::vector<double> betraege;
  for (const auto* z : zeilen) betraege.push_back(static_cast<double>(std::llabs(*z->betrag_cents)));
  const double mitte = median(betraege);
  // Ten percent of the median, but at least 100 cents, so that small amounts may vary too: a
  // median of 500 allows 100 either way, one of 5000 allows 500. Rows outside are left out and do
  // not spoil the series.
  const double toleranz = std::max(mitte * 0.1, 100.0);
  std::vector<const Buchungszeile*> reihe;
  for (const auto* z : zeilen)
    if (std::fabs(static_cast<double>(std::llabs(*z->betrag_cents)) - mitte) <= toleranz) reihe.push_back(z);
  // The gaps and the newest row both depend on date order, which callers of erkenne need not
  // supply.
  std::stable_sort(reihe.begin(), reihe.end(), [](auto* a, auto* b) { return a->buchungsdatum < b->buchungsdatum; });
  std::vector<std::string> daten;
  for (const auto* z : reihe) daten.push_back(z->buchungsdatum.substr(0, 10));
  const auto* r = rhythmus_von(daten);
  if (!r) return std::nullopt;
  // A monthly series last paid on 2024-01-01 is still reported on 2024-02-24, 54 days later, and
  // is gone the day after.
  if (tage(heute) - tage(daten.back()) > r->abgebrochen) return std::nullopt;

  // The amount is the median of the last three payments, so a changed price shows after its second
  // payment: 1000, 1000, 1100, 1100 gives 1100. With only two payments it is their mean.
  std::vector<double> letzte;
  for (std::size_t i = reihe.size() >= 3 ? reihe.size() - 3 : 0; i < reihe.size(); ++i)
    letzte.push_back(static_cast<double>(std::llabs(*reihe[i]->betrag_cents)));
  const auto betrag = halb_gerade(median(letzte));
  std::int64_t lo = INT64_MAX, hi = 0;
  for (const auto* z : reihe) {
    lo = std::min<std::int64_t>(lo, std::llabs(*z->betrag_cents));
    hi = std::max<std::int64_t>(hi, std::llabs(*z->betrag_cents));
  }
  // High confidence needs one payment more than the minimum and a spread of at most two percent of
  // the bundle's median. Four monthly payments between 1000 and 1020 with median 1000 just
  // qualify.
  const double spanne = static_cast<double>(hi - lo) / std::max(mitte, 1.0);
  const bool hoch = spanne <= 0.02 && reihe.size() > r->mindestens;

  const auto* neueste = reihe.back();
  auto name = util::strip(neueste->gegenpartei);
  // An empty name occurs only with an IBAN key, so the IBAN without its prefix is shown.
  if (name.empty()) name = key.substr(key.find(':') + 1);
  Kandidat k;
  k.schluessel = key;
  k.name = util::substr_cp(name, 0, 120);
  k.art = art;
  k.rhythmus = r->name;
  k.betrag = betrag;
  // A yearly payment of 12000 counts as 1000 a month, a quarterly one of 1000 as 333.
  k.monatswert = halb_gerade(static_cast<double>(betrag) / r->monate);
  k.anzahl = static_cast<std::int64_t>(reihe.size());
  k.erste = daten.front();
  k.letzte = daten.back();
  k.konto_id = neueste->konto_id;
  k.gruppe = gruppe_fuer(name, neueste->zweck, art);
  k.vertrauen = hoch ? "hoch" : "mittel";
  k.zweck = util::substr_cp(neueste->zweck, 0, 200);
  return k;
}

// Builds the account condition and appends one parameter per id. Call it after the parameters of
// earlier placeholders were added, and put its text behind those placeholders, or the values
// shift. Ids 3 and 5 give " AND b.konto_id IN (?, ?)". An empty list adds no condition and so
// means every account. The column name goes into the SQL as it is, so pass only fixed text.
std::string filter(const std::vector<std::int64_t>& ids, std::vector<Wert>& params, const char* spalte) {
  if (ids.empty()) return "";
  std::string s = std::string(" AND ") + spalte + " IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    s += i ? ", ?" : "?";
    params.emplace_back(ids[i]);
  }
  return s + ")";
}

struct Konto {
  std::int64_t id;
  std::string bezeichnung, art, iban, waehrung;
};

// Accounts with aktiv = 1, or an empty list while the table does not exist.
std::vector<Konto> aktive_konten(db::Connection& conn) {
  std::vector<Konto> out;
  if (!conn.table_exists("konten")) return out;
  for (const auto& z : conn.query("SELECT id, COALESCE(bezeichnung, ''), COALESCE(art, ''), COALESCE(iban, ''), "
                                  "COALESCE(waehrung, 'EUR') FROM konten WHERE aktiv = 1 ORDER BY art, bezeichnung"))
    out.push_back({z[0].as_int(), z[1].as_text(), z[2].as_text(), z[3].as_text(), z[4].as_text()});
  return out;
}

// An empty id list selects all active accounts. Ids that are not active are dropped, so the result
// can be empty although ids were given.
std::vector<Konto> gewaehlte(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  auto alle = aktive_konten(conn);
  if (ids.empty()) return alle;
  std::vector<Konto> out;
  for (const auto& k : alle)
    if (std::find(ids.begin(), ids.end(), k.id) != ids.end()) out.push_back(k);
  return out;
}

// Accounts without an IBAN are left out. An empty entry would match each booking that has no
// counterparty IBAN and turn it into a transfer between own accounts.
std::set<std::string> eigene_ibans(const std::vector<Konto>& konten) {
  std::set<std::string> s;
  for (const auto& k : konten)
    if (auto i = iban_norm(k.iban); !i.empty()) s.insert(i);
  return s;
}

// Counts back from the month of `heute` but inserts at the front, so the list ascends: 3 months up
// to 2024-02-10 give 2023-12, 2024-01, 2024-02.
std::vector<std::string> monate_bis(std::int64_t anzahl, std::string_view heute) {
  int j = std::stoi(std::string(heute.substr(0, 4))), m = std::stoi(std::string(heute.substr(5, 2)));
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < anzahl; ++i) {
    // Seven characters and the terminator fit exactly for a four-digit year.
    char b[8];
    std::snprintf(b, sizeof b, "%04d-%02d", j, m);
    out.insert(out.begin(), b);
    if (--m == 0) {
      m = 12;
      --j;
    }
  }
  return out;
}

// The lower bound of 1 guarantees that monate_bis returns at least one month, which callers rely
// on when they take the first and last entry.
std::int64_t klemmen(std::int64_t monate) { return std::clamp<std::int64_t>(monate, 1, RUECKBLICK_MAX); }

// Counting 31 days per month makes the window at least as long as the calendar months it stands
// for.
std::string fenster_start(std::string_view heute) { return iso_aus_tagen(tage(heute) - MONATE_ZURUECK * 31); }

}  // namespace

// Days since 1970-01-01, so 1970-02-01 gives 31. The text must begin with YYYY-MM-DD, as the parts
// are cut at fixed positions; text that is too short or not numeric throws. Anything after the day
// is ignored.
std::int64_t tage(std::string_view iso) {
  using namespace std::chrono;
  const int j = std::stoi(std::string(iso.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(iso.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(iso.substr(8, 2))));
  return sys_days(year{j} / month{m} / day{d}).time_since_epoch().count();
}

// The inverse of tage, with zero-padded parts so that the result compares correctly as text.
std::string iso_aus_tagen(std::int64_t t) {
  using namespace std::chrono;
  year_month_day ymd{sys_days(days(t))};
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return b;
}

util::Json Kandidat::to_json() const {
  return {{"schluessel", schluessel}, {"name", name},       {"art", art},         {"rhythmus", rhythmus},
          {"betrag", betrag},         {"monatswert", monatswert}, {"anzahl", anzahl}, {"erste", erste},
          {"letzte", letzte},         {"konto_id", konto_id}, {"gruppe", gruppe},   {"vertrauen", vertrauen},
          {"zweck", zweck},           {"quelle", quelle}};
}

// Reduces a text to lower-case words of a to z, so that spellings of one party fall together:
// "Müller & Söhne GmbH, Köln" becomes "mueller soehne gmbh". Digits vanish too, so "Rate 05" and
// "Rate 06" are the same.
std::string normalisiere(std::string_view name) {
  // Everything from the first comma on is dropped; without a comma the whole text is kept.
  auto t = std::string(name.substr(0, std::min(name.find(','), name.size())));
  t = util::lower(t);
  std::string ersetzt;
  for (std::size_t i = 0; i < t.size();) {
    auto rest = std::string_view(t).substr(i);
    // These letters take two bytes in UTF-8, hence the step of two.
    if (rest.rfind("ä", 0) == 0) ersetzt += "ae", i += 2;
    else if (rest.rfind("ö", 0) == 0) ersetzt += "oe", i += 2;
    else if (rest.rfind("ü", 0) == 0) ersetzt += "ue", i += 2;
    else if (rest.rfind("ß", 0) == 0) ersetzt += "ss", i += 2;
    else ersetzt += t[i++];
  }
  std::string out;
  bool luecke = false;
  for (char c : ersetzt) {
    if (c >= 'a' && c <= 'z') {
      // The blank is written only when another letter follows, so runs of other characters shrink
      // to one blank and none stands at either end.
      if (luecke && !out.empty()) out += ' ';
      luecke = false;
      out += c;
    } else {
      luecke = true;
    }
  }
  return out;
}

// Identifies a party, by IBAN if there is one and otherwise by normalised name. The prefixes keep
// the two kinds apart. A bare reference token or a name without usable letters gives no key, and
// erkenne then skips the row.
std::optional<std::string> schluessel(std::string_view gegen_iban, std::string_view gegenpartei) {
  if (auto i = iban_norm(gegen_iban); !i.empty()) return "iban:" + i;
  const auto name = util::strip(gegenpartei);
  if (bankname::ist_kennung(name)) return std::nullopt;
  auto n = normalisiere(name);
  if (n.empty()) return std::nullopt;
  return "name:" + n;
}

// Income always forms one group. For everything else name and purpose are searched together, with
// a blank between them so that no word arises across the seam.
std::string gruppe_fuer(std::string_view name, std::string_view zweck, std::string_view art) {
  if (art == "einnahme") return i18n::gettext("Einnahmen");
  const auto text = normalisiere(name) + " " + normalisiere(zweck);
  for (const auto& g : gruppen())
    for (auto w : g.worte)
      if (text.find(w) != std::string::npos) return i18n::gettext(g.label);
  return i18n::gettext("Sonstiges");
}

// Needs no particular order of rows and no database. The bundles hold pointers into `zeilen`,
// which must therefore stay unchanged until the function returns.
std::vector<Kandidat> erkenne(const std::vector<Buchungszeile>& zeilen, std::string_view heute,
                              const std::vector<std::string>& eigene) {
  std::set<std::string> own;
  for (const auto& i : eigene)
    if (auto n = iban_norm(i); !n.empty()) own.insert(n);
  // The map sorts by key, so the order of first appearance is kept separately; it decides between
  // candidates that tie in the final sort.
  std::vector<std::tuple<std::int64_t, std::string, std::string>> reihenfolge;
  std::map<std::tuple<std::int64_t, std::string, std::string>, std::vector<const Buchungszeile*>> buendel;
  for (const auto& z : zeilen) {
    // Transfers between own accounts are not recurring costs or income.
    if (own.count(iban_norm(z.gegen_iban))) continue;
    auto key = schluessel(z.gegen_iban, z.gegenpartei);
    if (!key || !z.betrag_cents || *z.betrag_cents == 0) continue;
    // Account and direction belong to the key, so a refund does not disturb the series of
    // payments, and one party paid from two accounts gives two candidates.
    std::tuple<std::int64_t, std::string, std::string> k{z.konto_id, *key,
                                                         *z.betrag_cents > 0 ? "einnahme" : "ausgabe"};
    auto& b = buendel[k];
    // Must be tested before the row is added, otherwise the bundle would never be recorded in the
    // order.
    if (b.empty()) reihenfolge.push_back(k);
    b.push_back(&z);
  }
  std::vector<Kandidat> out;
  for (const auto& k : reihenfolge)
    if (auto c = pruefe_buendel(buendel[k], std::get<1>(k), std::get<2>(k), heute)) out.push_back(std::move(*c));
  std::stable_sort(out.begin(), out.end(), [](const Kandidat& a, const Kandidat& b) {
    return a.monatswert != b.monatswert ? a.monatswert > b.monatswert : a.name < b.name;
  });
  return out;
}

util::Json konten(db::Connection& conn) {
  util::Json out = util::Json::array();
  for (const auto& k : aktive_konten(conn)) {
    // An aggregate query yields a row even without statements, with both values null, so the row
    // can be read without a test.
    auto z = conn.query_one("SELECT MIN(von), MAX(bis) FROM auszuege WHERE konto_id = ? AND geprueft = 1", {k.id});
    out.push_back({{"id", k.id},
                   {"bezeichnung", k.bezeichnung},
                   {"art", k.art},
                   {"iban", k.iban},
                   {"waehrung", k.waehrung},
                   {"von", (*z)[0].is_null() ? util::Json(nullptr) : util::Json((*z)[0].as_text())},
                   {"bis", (*z)[1].is_null() ? util::Json(nullptr) : util::Json((*z)[1].as_text())}});
  }
  return out;
}

// Returns the bookings of checked statements since the start of the window, and the number of
// bookings in the same window whose statements are still unchecked.
std::pair<std::vector<Buchungszeile>, std::int64_t> lade_buchungen(db::Connection& conn,
                                                                   const std::vector<std::int64_t>& ids,
                                                                   std::string_view heute) {
  std::vector<Buchungszeile> out;
  if (!conn.table_exists("buchungen")) return {out, 0};
  const auto start = fenster_start(heute);
  // The date fills the first placeholder, so it must be in the list before filter adds the ids.
  std::vector<Wert> p{start};
  auto f = filter(ids, p, "b.konto_id");
  for (const auto& z : conn.query(
           "SELECT b.konto_id, b.buchungsdatum, COALESCE(b.gegenpartei, ''), COALESCE(b.zweck, ''), b.betrag_cents, "
           "COALESCE(b.gegen_iban, ''), COALESCE(b.buchungstext, '') FROM buchungen b "
           "JOIN auszuege a ON a.id = b.auszug_id AND a.geprueft = 1 WHERE b.buchungsdatum >= ?" +
               f + " ORDER BY b.buchungsdatum",
           p)) {
    // The readable name replaces the raw counterparty here, so that both the key and the displayed
    // name build on it.
    Buchungszeile r{z[0].as_int(), z[1].as_text(), bankname::name(z[2].as_text(), z[6].as_text(), z[3].as_text()),
                    z[3].as_text(), z[4].as_int(), z[5].as_text()};
    out.push_back(std::move(r));
  }
  std::vector<Wert> q{start};
  auto g = filter(ids, q, "b.konto_id");
  auto ungeprueft = conn.scalar("SELECT COUNT(*) FROM buchungen b JOIN auszuege a ON a.id = b.auszug_id "
                                "AND a.geprueft = 0 WHERE b.buchungsdatum >= ?" + g,
                                q)
                        .as_int();
  return {out, ungeprueft};
}

// Turns processed business receipts into rows shaped like bookings, so that erkenne can treat both
// alike. Account 0 marks them as belonging to no account.
std::vector<Buchungszeile> lade_belege(db::Connection& conn, std::string_view heute) {
  std::vector<Buchungszeile> out;
  std::map<std::string, int> vorzeichen = {
      {"INCOMING_INVOICE", -1}, {"RECEIPT", -1}, {"EXPENSE", -1}, {"OUTGOING_INVOICE", 1}};
  if (conn.table_exists("belegtypen")) {
    // Types in the table extend or override the four built-in directions. A type with neither
    // direction keeps its built-in one, and one without any is skipped below.
    for (const auto& z : conn.query("SELECT kennung, richtung FROM belegtypen")) {
      if (z[1].as_text() == "EINNAHME")
        vorzeichen[z[0].as_text()] = 1;
      else if (z[1].as_text() == "AUSGABE")
        vorzeichen[z[0].as_text()] = -1;
    }
  }
  for (const auto& z : conn.query(
           "SELECT e.document_type, e.document_date, COALESCE(e.supplier, ''), COALESCE(e.customer, ''), "
           "COALESCE(NULLIF(e.description, ''), NULLIF(e.invoice_number, ''), ''), e.gross_amount_cents, "
           "COALESCE(e.iban, '') FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
           "WHERE d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND d.nutzung = 'betrieblich' "
           "AND e.document_date >= ? AND e.gross_amount_cents IS NOT NULL AND e.gross_amount_cents != 0 "
           "ORDER BY e.document_date",
           {fenster_start(heute)})) {
    auto v = vorzeichen.find(z[0].as_text());
    if (v == vorzeichen.end()) continue;
    const bool ein = v->second > 0;
    // The other party is the customer for income and the supplier for expenses.
    auto partei = ein ? z[3].as_text() : z[2].as_text();
    if (util::strip(partei).empty()) continue;
    // The sign comes from the type alone: 500 and -500 on an INCOMING_INVOICE both become -500.
    // Income passes no IBAN on, so its key is built from the customer's name.
    out.push_back({0, z[1].as_text(), partei, z[4].as_text(), v->second * std::llabs(z[5].as_int()),
                   ein ? "" : z[6].as_text()});
  }
  return out;
}

util::Json kontostaende(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  util::Json out = util::Json::array();
  if (!conn.table_exists("buchungen")) return out;
  for (const auto& k : gewaehlte(conn, ids)) {
    // The id decides between bookings of the same day. An account without any stored balance does
    // not appear in the result.
    auto z = conn.query_one(
        "SELECT saldo_danach_cents, buchungsdatum FROM buchungen WHERE konto_id = ? AND saldo_danach_cents IS NOT NULL "
        "ORDER BY buchungsdatum DESC, id DESC LIMIT 1",
        {k.id});
    if (!z) continue;
    out.push_back({{"konto_id", k.id},
                   {"bezeichnung", k.bezeichnung},
                   {"iban", k.iban},
                   {"art", k.art},
                   {"saldo", (*z)[0].as_int()},
                   {"datum", (*z)[1].as_text()}});
  }
  return out;
}

util::Json ermittle(db::Connection& conn, const std::vector<std::int64_t>& ids, std::string_view heute) {
  auto aktiv = aktive_konten(conn);
  std::vector<std::string> own;
  std::map<std::int64_t, std::string> namen;
  // All active accounts count as own, even if `ids` selects a few, so a transfer to an account not
  // selected is still recognised as one.
  for (const auto& k : aktiv) {
    own.push_back(k.iban);
    namen[k.id] = k.bezeichnung;
  }
  auto [zeilen, ungeprueft] = lade_buchungen(conn, ids, heute);
  auto liste = erkenne(zeilen, heute, own);
  std::set<std::string> bekannt;
  for (const auto& k : liste) {
    // Both forms are remembered because a bank candidate usually has an IBAN key, while a receipt
    // of the same party may have only a name. A receipt candidate that matches either is dropped,
    // so the bank's version wins.
    bekannt.insert(k.schluessel);
    bekannt.insert("name:" + normalisiere(k.name));
  }
  for (auto& k : erkenne(lade_belege(conn, heute), heute, own)) {
    if (bekannt.count(k.schluessel) || bekannt.count("name:" + normalisiere(k.name))) continue;
    k.quelle = "beleg";
    liste.push_back(std::move(k));
  }
  // Receipt candidates were appended at the end, so the joint list is sorted again by the same
  // rule as in erkenne.
  std::stable_sort(liste.begin(), liste.end(), [](const Kandidat& a, const Kandidat& b) {
    return a.monatswert != b.monatswert ? a.monatswert > b.monatswert : a.name < b.name;
  });
  util::Json kandidaten = util::Json::array();
  for (const auto& k : liste) {
    auto j = k.to_json();
    // Receipts have account 0 and get an empty label; an account that is not active gets one as
    // well.
    j["konto"] = k.konto_id ? namen[k.konto_id] : "";
    kandidaten.push_back(std::move(j));
  }
  return {{"kandidaten", kandidaten},
          {"kontostaende", kontostaende(conn, ids)},
          {"konten", konten(conn)},
          {"ungeprueft", ungeprueft},
          {"zeitraum", {{"von", fenster_start(heute)}, {"bis", std::string(heute)}}}};
}

// The periods that the checked statements of the accounts cover jointly. No value means there is
// no checked statement at all; an empty list means the accounts share no day. An account without a
// checked statement takes no part in the comparison.
std::optional<std::vector<Bereich>> abdeckung(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  if (!conn.table_exists("auszuege")) return std::nullopt;
  std::vector<Wert> p;
  auto f = filter(ids, p, "konto_id");
  std::map<std::int64_t, std::vector<Bereich>> je;
  for (const auto& z :
       conn.query("SELECT konto_id, von, bis FROM auszuege WHERE geprueft = 1" + f + " ORDER BY konto_id, von", p)) {
    // Rows arrive by start date within each account, so comparing with the last range is enough.
    // The later end is kept, because a statement may lie wholly inside the one before it.
    auto& b = je[z[0].as_int()];
    auto von = z[1].as_text(), bis = z[2].as_text();
    // Ranges that overlap or follow each other within one day are joined.
    if (!b.empty() && tage(von) <= tage(b.back().second) + 1) b.back().second = std::max(b.back().second, bis);
    else b.emplace_back(von, bis);
  }
  if (je.empty()) return std::nullopt;
  auto it = je.begin();
  auto gemeinsam = it->second;
  for (++it; it != je.end(); ++it) {
    // Intersects each range so far with each range of the next account: 01-01 to 01-31 and 01-15
    // to 02-15 leave 01-15 to 01-31. Pairs without a common day are dropped.
    std::vector<Bereich> neu;
    for (const auto& a : gemeinsam)
      for (const auto& b : it->second) {
        auto von = std::max(a.first, b.first), bis = std::min(a.second, b.second);
        if (von <= bis) neu.emplace_back(von, bis);
      }
    gemeinsam = std::move(neu);
  }
  return gemeinsam;
}

// Expects the ranges ascending and disjoint, as abdeckung returns them, and cuts them to the
// month.
util::Json monatsabdeckung(std::string_view monat, const std::vector<Bereich>& bereiche, std::string_view heute) {
  const std::string erster = std::string(monat) + "-01";
  auto t = tage(erster);
  // Steps forward day by day until the month changes, which finds its last day in leap years too.
  std::string letzter = erster;
  while (iso_aus_tagen(t + 1).substr(0, 7) == monat) letzter = iso_aus_tagen(++t);
  // The current month ends today, so it can be complete before it is over.
  letzter = std::min(letzter, std::string(heute));
  std::vector<Bereich> teile;
  for (const auto& b : bereiche) {
    auto von = std::max(b.first, erster), bis = std::min(b.second, letzter);
    if (von <= bis) teile.emplace_back(von, bis);
  }
  // Start and end span all parts, so a count above 1 tells that days in between are not covered.
  return {{"auszug_von", teile.empty() ? util::Json(nullptr) : util::Json(teile.front().first)},
          {"auszug_bis", teile.empty() ? util::Json(nullptr) : util::Json(teile.back().second)},
          {"auszug_teile", teile.size()},
          {"monat_bis", letzter},
          {"vollstaendig", teile.size() == 1 && teile[0].first == erster && teile[0].second == letzter}};
}

// Totals per month, oldest first, with expenses split by group and the groups ordered by their
// total over the whole period.
util::Json rueckblick(db::Connection& conn, const std::vector<std::int64_t>& ids, std::int64_t monate,
                      std::string_view heute) {
  const auto liste = monate_bis(klemmen(monate), heute);
  auto aktiv = aktive_konten(conn);
  auto own = eigene_ibans(aktiv);
  auto wahl = gewaehlte(conn, ids);
  struct Monat {
    std::int64_t ein = 0, aus = 0;
    util::Json gruppen = util::Json::object();
  };
  std::map<std::string, Monat> je;
  std::vector<std::string> gruppen_folge;
  std::map<std::string, std::int64_t> gesamt;
  // The empty choice must be caught here, because filter would take an empty list as every
  // account.
  if (!wahl.empty() && conn.table_exists("buchungen")) {
    std::vector<std::int64_t> wahl_ids;
    for (const auto& k : wahl) wahl_ids.push_back(k.id);
    std::vector<Wert> p{liste.front(), liste.back()};
    auto f = filter(wahl_ids, p, "b.konto_id");
    for (const auto& z : conn.query(
             "SELECT substr(b.buchungsdatum, 1, 7), b.betrag_cents, COALESCE(b.gegen_iban, ''), "
             "COALESCE(b.gegenpartei, ''), COALESCE(b.buchungstext, ''), COALESCE(b.zweck, '') FROM buchungen b "
             "JOIN auszuege a ON a.id = b.auszug_id AND a.geprueft = 1 "
             "WHERE substr(b.buchungsdatum, 1, 7) BETWEEN ? AND ?" +
                 f + " ORDER BY b.buchungsdatum, b.id",
             p)) {
      // Transfers between own accounts would inflate both income and expenses.
      if (own.count(iban_norm(z[2].as_text()))) continue;
      auto& m = je[z[0].as_text()];
      const auto betrag = z[1].as_int();
      if (betrag > 0) {
        m.ein += betrag;
        // Income enters only the monthly total; the groups hold expenses alone.
        continue;
      }
      m.aus += -betrag;
      auto g = gruppe_fuer(bankname::name(z[3].as_text(), z[4].as_text(), z[5].as_text()), z[5].as_text(),
                           "ausgabe");
      m.gruppen[g] = m.gruppen.value(g, std::int64_t{0}) + -betrag;
      // Must come before the next line, which creates the entry and would hide that the group is
      // new.
      if (!gesamt.count(g)) gruppen_folge.push_back(g);
      gesamt[g] += -betrag;
    }
  }
  // An empty choice skips the call for the same reason as above: abdeckung would then look at all
  // accounts.
  auto bereiche = wahl.empty() ? std::nullopt : abdeckung(conn, [&] {
    std::vector<std::int64_t> v;
    for (const auto& k : wahl) v.push_back(k.id);
    return v;
  }());
  util::Json monate_json = util::Json::array();
  for (const auto& monat : liste) {
    // Creates a zero entry for a month without bookings, so the result has no gaps.
    auto& m = je[monat];
    std::optional<std::int64_t> stand;
    // Each account adds its latest balance up to the end of the month, carried over from earlier
    // months if needed. With 10000 last seen in January and 5000 on another account in February,
    // February shows 15000. The value is null only if no account has a balance yet.
    for (const auto& k : wahl) {
      auto s = conn.scalar(
          "SELECT saldo_danach_cents FROM buchungen WHERE konto_id = ? AND saldo_danach_cents IS NOT NULL "
          "AND substr(buchungsdatum, 1, 7) <= ? ORDER BY buchungsdatum DESC, id DESC LIMIT 1",
          {k.id, monat});
      if (!s.is_null()) stand = stand.value_or(0) + s.as_int();
    }
    util::Json j = {{"monat", monat},
                    {"einnahmen", m.ein},
                    {"ausgaben", m.aus},
                    {"gruppen", m.gruppen},
                    {"kontostand", stand ? util::Json(*stand) : util::Json(nullptr)}};
    // The coverage fields are absent when no checked statement exists.
    if (bereiche) j.update(monatsabdeckung(monat, *bereiche, heute));
    monate_json.push_back(std::move(j));
  }
  std::stable_sort(gruppen_folge.begin(), gruppen_folge.end(),
                   [&](const std::string& a, const std::string& b) { return gesamt[a] > gesamt[b]; });
  return {{"monate", monate_json}, {"gruppen", gruppen_folge}};
}

// Single bookings from the first day of the oldest month up to today, with the opening balance
// from which a running balance can be drawn.
util::Json verlauf(db::Connection& conn, const std::vector<std::int64_t>& ids, std::int64_t monate,
                   std::string_view heute) {
  const auto liste = monate_bis(klemmen(monate), heute);
  const auto von = liste.front() + "-01";
  const std::string bis(heute);
  auto own = eigene_ibans(aktive_konten(conn));
  auto wahl = gewaehlte(conn, ids);
  util::Json buchungen = util::Json::array();
  std::optional<std::int64_t> anfang;
  std::vector<std::string> folge;
  std::map<std::string, std::int64_t> gewicht;
  std::int64_t verfuegbar = 0;
  if (!wahl.empty() && conn.table_exists("buchungen")) {
    std::vector<std::int64_t> wahl_ids;
    for (const auto& k : wahl) wahl_ids.push_back(k.id);
    for (const auto& k : wahl) {
      auto zeilen = conn.query(
          "SELECT b.betrag_cents, b.saldo_danach_cents FROM buchungen b JOIN auszuege a ON a.id = b.auszug_id "
          "AND a.geprueft = 1 WHERE b.konto_id = ? AND b.buchungsdatum BETWEEN ? AND ? ORDER BY b.buchungsdatum, b.id",
          {k.id, von, bis});
      // The account's balance before its first booking in the period; it stays empty if none can
      // be derived.
      std::optional<std::int64_t> beitrag;
      std::int64_t summe = 0;
      for (const auto& z : zeilen) {
        summe += z[0].as_int();
        // The balance after a booking minus all amounts up to it gives the opening balance. With
        // -200 without a balance and then +500 with balance 1300, it is 1300 - 300 = 1000. The
        // last booking that has a balance decides.
        if (!z[1].is_null()) beitrag = z[1].as_int() - summe;
      }
      // Without a balance inside the period, the last one before it is the opening balance.
      if (!beitrag) {
        auto s = conn.scalar(
            "SELECT b.saldo_danach_cents FROM buchungen b JOIN auszuege a ON a.id = b.auszug_id AND a.geprueft = 1 "
            "WHERE b.konto_id = ? AND b.buchungsdatum < ? AND b.saldo_danach_cents IS NOT NULL "
            "ORDER BY b.buchungsdatum DESC, b.id DESC LIMIT 1",
            {k.id, von});
        if (!s.is_null()) beitrag = s.as_int();
      }
      // Accounts without a derivable balance are left out of the sum, and with none at all the
      // opening balance is null.
      if (beitrag) anfang = anfang.value_or(0) + *beitrag;
    }
    std::vector<Wert> p{von, bis};
    auto f = filter(wahl_ids, p, "b.konto_id");
    for (const auto& z : conn.query(
             "SELECT b.buchungsdatum, b.betrag_cents, COALESCE(b.gegen_iban, ''), COALESCE(b.gegenpartei, ''), "
             "COALESCE(b.buchungstext, ''), COALESCE(b.zweck, '') FROM buchungen b JOIN auszuege a ON "
             "a.id = b.auszug_id AND a.geprueft = 1 WHERE b.buchungsdatum BETWEEN ? AND ?" +
                 f + " ORDER BY b.buchungsdatum, b.id",
             p)) {
      const auto betrag = z[1].as_int();
      const auto name = bankname::name(z[3].as_text(), z[4].as_text(), z[5].as_text());
      std::string art, gruppe;
      // Transfers are kept and marked, unlike in rueckblick, since each booking moves the balance
      // of its account. They stay out of the expense groups.
      if (own.count(iban_norm(z[2].as_text()))) {
        art = "umbuchung";
        gruppe = i18n::gettext("Umbuchung");
      } else if (betrag > 0) {
        art = "einnahme";
        gruppe = i18n::gettext("Einnahmen");
      } else {
        art = "ausgabe";
        gruppe = gruppe_fuer(name, z[5].as_text(), "ausgabe");
        if (!gewicht.count(gruppe)) folge.push_back(gruppe);
        gewicht[gruppe] += -betrag;
      }
      buchungen.push_back({{"datum", z[0].as_text()}, {"betrag", betrag}, {"art", art}, {"gruppe", gruppe},
                           {"text", name}});
    }
    // No date limit here: the number of available months reaches back to the oldest checked
    // booking, not just to the chosen period. The condition 1 = 1 lets the text of filter follow
    // with its AND.
    std::vector<Wert> q;
    auto g = filter(wahl_ids, q, "b.konto_id");
    auto erste = conn.scalar("SELECT MIN(b.buchungsdatum) FROM buchungen b JOIN auszuege a ON a.id = b.auszug_id "
                             "AND a.geprueft = 1 WHERE 1 = 1" + g,
                             q);
    if (!erste.is_null()) {
      auto e = erste.as_text();
      // Counts calendar months including both ends: from 2023-11 to 2024-02 is 12 - 9 + 1 = 4.
      // Should the oldest booking lie in a later month than today, the result is held at 0.
      verfuegbar = std::max<std::int64_t>(0, (std::stoi(bis.substr(0, 4)) - std::stoi(e.substr(0, 4))) * 12 +
                                                 (std::stoi(bis.substr(5, 2)) - std::stoi(e.substr(5, 2))) + 1);
    }
  }
  // Largest expense group first; groups with equal totals keep the order in which they appeared.
  std::stable_sort(folge.begin(), folge.end(),
                   [&](const std::string& a, const std::string& b) { return gewicht[a] > gewicht[b]; });
  return {{"von", von},
          {"bis", bis},
          {"anfang", anfang ? util::Json(*anfang) : util::Json(nullptr)},
          {"buchungen", buchungen},
          {"gruppen", folge},
          {"verfuegbar", verfuegbar}};
}

}  // namespace fendrel::dauerposten
