/*
 * Turns the TOML settings of a data folder into typed records and back. Loading parses the text,
 * lets environment values replace keys and runs the fields of each section through rules that
 * keep, clamp, replace or reject values. Reading, TOML writing and JSON output are visitors over
 * the same field lists, so they agree on keys and order of fields. Saves run under one recursive
 * mutex and tell the listeners after releasing it. Loads share an immutable record per folder,
 * reused while the file state and the override variables stay the same.
 */
#include "fendrel/core/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <sstream>
#include <type_traits>

#include <toml++/toml.h>

#include "fendrel/core/datenordner.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/systemfehler.hpp"

namespace fendrel::config {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  // Created when the first message is logged, not during static initialisation.
  static logging_setup::Logger l = logging_setup::get_logger("config");
  return l;
}
}  // namespace

namespace {

// Trims Unicode white space.

std::string ascii_lower(std::string_view s) { return util::lower(s); }

// The whole trimmed text must be a number: from_chars has to consume every character, so "12a" and
// a value beyond 64 bits give nullopt. It accepts a minus sign but no plus, so a leading "+" is
// removed first and " +7 " gives 7.
std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string t = util::strip(s);
  if (t.empty()) return std::nullopt;
  std::string_view v = t;
  if (v.front() == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// Same contract as parse_int. from_chars ignores the locale, so "1.5" is read alike everywhere and
// "1,5" is refused.
std::optional<double> parse_double(std::string_view s) {
  std::string t = util::strip(s);
  if (t.empty()) return std::nullopt;
  std::string_view v = t;
  if (v.front() == '+') v.remove_prefix(1);
  double out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must lie in 1 to 12, because it indexes the table unchecked; Datum::parse tests it
// first.
int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// ---------------------------------------------------------------------------
// Datum

std::optional<Datum> Datum::parse(std::string_view t) {
  // The length test comes first so that the fixed positions exist. It also refuses short forms
  // such as "2024-2-3".
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      // A character that is no digit yields -1, which lies below every lower bound in the range
      // check, so that one check covers bad characters too.
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  // The month is tested before days_in_month uses it as an index. "2024-02-29" passes, while
  // "2023-02-29" fails because that February has 28 days.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return Datum{y, m, d};
}

// Zero padding gives the form Datum::parse accepts. The TOML readers use this round trip to give
// date literals the same range checks as text.
std::string Datum::iso() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", jahr, monat, tag);
  return buf;
}

// ---------------------------------------------------------------------------
// Helpers shared with other modules

std::optional<std::string> uhrzeit_normalisieren(std::string_view text) {
  std::string t = util::strip(text);
  auto colon = t.find(':');
  // Exactly one colon is allowed, so "12:30:00" is refused and not cut to "12:30".
  if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) return std::nullopt;
  auto h = parse_int(t.substr(0, colon));
  auto m = parse_int(t.substr(colon + 1));
  // Both parts went through parse_int, which trims them and allows one digit: "7:5" becomes
  // "07:05". "24:00" is out of range and gives nullopt.
  if (!h || !m || *h < 0 || *h >= 24 || *m < 0 || *m >= 60) return std::nullopt;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(*h), static_cast<int>(*m));
  return std::string(buf);
}

// Only "privat", in any letter case and with blanks around it, stays private; empty or unknown
// text counts as business.
std::string art_abbilden(std::string_view value) {
  return ascii_lower(util::strip(value)) == "privat" ? "privat" : "geschaeftlich";
}

// Returns the trimmed name when it can stand as a single path step, else nullopt. "." and ".." are
// refused because they name the folder itself or its parent.
std::optional<std::string> sicherer_ordnername(std::string_view name) {
  std::string t = util::strip(name);
  if (t.empty() || t == "." || t == "..") return std::nullopt;
  for (char c : t)
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
  // A drive prefix ("C:") would make the name absolute on Windows.
  if (t.size() >= 2 && t[1] == ':') return std::nullopt;
  // expand_user would turn a leading "~" into the home folder, so such a name could point away
  // from its parent.
  if (t.front() == '~') return std::nullopt;
  return t;
}

std::optional<std::string> sicherer_ordnerpfad(std::string_view pfad) {
  std::string t = util::strip(pfad);
  // Slashes and blanks may alternate at the ends, so the loop trims until no slash is left there:
  // "/ /a/b/" becomes "/a/b" in the first round and "a/b" in the second. The second emptiness test
  // is needed because erasing the front slash of "/" leaves nothing for back() to read.
  while (!t.empty() && (t.front() == '/' || t.back() == '/')) {
    if (t.front() == '/') t.erase(0, 1);
    if (!t.empty() && t.back() == '/') t.pop_back();
    t = util::strip(t);
  }
  if (t.empty()) return std::nullopt;
  std::size_t anfang = 0;
  for (;;) {
    auto ende = t.find('/', anfang);
    // Each step between slashes is checked alone; "a//b" has an empty middle step and is refused,
    // and so is "a/../b".
    auto teil = std::string_view(t).substr(anfang, ende == std::string::npos ? std::string::npos : ende - anfang);
    auto gut = sicherer_ordnername(teil);
    // Every step must be a plain name as written: no blank step, no "..".
    if (!gut || *gut != teil) return std::nullopt;
    if (ende == std::string::npos) break;
    anfang = ende + 1;
  }
  return t;
}

// The account name is part of the key, so the secret of a renamed account is looked up under
// another name. "buero" gives "imap:buero" or "oauth:google:buero".
std::string imap_secret_name(std::string_view account, bool google) {
  return (google ? std::string("oauth:google:") : std::string("imap:")) + std::string(account);
}

// Without a user the host identifies the secret, as for a server that needs no separate login
// name.
std::string smtp_secret_name(std::string_view user, std::string_view host) {
  return "smtp:" + std::string(user.empty() ? host : user);
}

// Distinctive words may stand anywhere in the name. The short tokens count only as a whole part
// between separators or at the ends, since they also occur inside other words: "bge-m3" matches,
// "phone5" does not.
bool ist_einbettungsmodell(std::string_view name) {
  std::string n = ascii_lower(name);
  if (n.find("embed") != std::string::npos || n.find("minilm") != std::string::npos ||
      n.find("paraphrase") != std::string::npos)
    return true;
  auto sep = [](char c) { return c == '/' || c == '_' || c == ':' || c == '.' || c == '-'; };
  for (std::string_view tok : {"bge", "e5"}) {
    // The search goes on after a hit inside a word, because a later one may stand alone: in
    // "the5-e5" the first "e5" follows an "h", the second follows a "-" and matches.
    for (size_t pos = n.find(tok); pos != std::string::npos; pos = n.find(tok, pos + 1)) {
      bool left = pos == 0 || sep(n[pos - 1]);
      bool right = pos + tok.size() == n.size() || sep(n[pos + tok.size()]);
      if (left && right) return true;
    }
  }
  return false;
}

std::vector<std::string> vorgabe_known_vat_rates() { return {"0", "3", "5", "7", "8", "9", "19", "23"}; }
std::vector<std::string> vorgabe_currencies() { return {"EUR", "PLN", "USD", "GBP", "CHF"}; }
std::vector<std::string> vorgabe_folders() { return {"INBOX"}; }

// ---------------------------------------------------------------------------
// Field rules

namespace r {

// Every rule is called with the value and the field name and returns what is stored; setters and
// the reader apply it alike. Keep changes nothing and is the base for rules that only carry a mark
// for the reader.
struct Keep {
  template <class T>
  T operator()(T v, std::string_view) const { return v; }
};
// Leser acts on this type when the key is missing from its table; a setter treats the value as
// Keep does.
struct Required : Keep {
  static constexpr bool required = true;
};
// The second key is read only when the field's own key is missing. Writers use the own key, so a
// file with the alias is saved under the field name.
struct Alias : Keep {
  const char* alias_key;
};
// A value outside the range moves to the nearer bound: with 1 and 10, 0 becomes 1 and 99 becomes
// 10.
struct Clamp {
  std::int64_t lo, hi;
  std::int64_t operator()(std::int64_t v, std::string_view) const { return std::min(hi, std::max(lo, v)); }
};
// The argument order matters: std::max(lo, v) returns its first argument when the comparison with
// NaN is false. Swapped, NaN would no longer turn into the lower bound.
struct ClampF {
  double lo, hi;
  // NaN ends at the lower bound.
  double operator()(double v, std::string_view) const { return std::min(hi, std::max(lo, v)); }
};
// An unlisted value silently becomes the fallback, so it does not stop loading; Strict is the rule
// for fields where it should. The comparison is exact, including letter case.
struct Choice {
  std::vector<std::string_view> allowed;
  std::string_view fallback;
  std::string operator()(std::string v, std::string_view) const {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end() ? v : std::string(fallback);
  }
};
// Throws a ConfigError that names the field and the allowed values. In a setter the exception
// comes before the assignment, so the field keeps its previous value.
struct Strict {
  std::vector<std::string_view> allowed;
  std::string operator()(std::string v, std::string_view field) const {
    if (std::find(allowed.begin(), allowed.end(), v) != allowed.end()) return v;
    std::string list;
    for (auto a : allowed) list += (list.empty() ? "" : ", ") + quote(a);
    throw ConfigError(std::string(field) + ": unbekannter Wert " + quote(v) + " (erlaubt: " + list + ")");
  }
};
// Stores the two-digit form, and the fallback when the text is no time of day.
struct Uhrzeit {
  std::string_view fallback;
  std::string operator()(std::string v, std::string_view) const {
    return uhrzeit_normalisieren(v).value_or(std::string(fallback));
  }
};
// The field stays text: a valid date in its ISO form, or the empty string for anything else.
struct IsoDatum {
  std::string operator()(std::string v, std::string_view) const {
    auto d = Datum::parse(util::strip(v));
    return d ? d->iso() : std::string();
  }
};
// Codes must match exactly, so "DE" or "zh-hans" also end at "de".
struct Sprache {
  std::string operator()(std::string v, std::string_view) const {
    static const std::vector<std::string_view> known = {"de", "en", "pl", "tr", "fr", "es", "it",
                                                         "ru", "el", "hi", "ja", "nl", "sv", "fi",
                                                         "he", "zh-Hans", "zh-Hant"};
    return std::find(known.begin(), known.end(), v) != known.end() ? v : std::string("de");
  }
};
struct Art {
  std::string operator()(std::string v, std::string_view) const { return art_abbilden(v); }
  // Mapped before type conversion: anything but a text "privat" is business use.
  std::string from_node(const toml::node& n, std::string_view) const {
    auto s = n.value<std::string>();
    return art_abbilden(s && n.is_string() ? *s : std::string());
  }
};
// Keeps the history usable by whoever reads it in order: unknown statuses are dropped and the rest
// is sorted by start date.
struct Steuerverlauf {
  std::vector<SteuerstatusEintrag> operator()(std::vector<SteuerstatusEintrag> v, std::string_view) const {
    std::vector<SteuerstatusEintrag> out;
    for (auto& e : v)
      if (e.status() == "kleinunternehmer" || e.status() == "regelbesteuerung") out.push_back(e);
    // A stable sort leaves entries with the same start date in the order in which they were given.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ab() < b.ab(); });
    return out;
  }
  // Takes the raw node so that a bad entry is skipped instead of failing the load: an entry
  // without "ab" or "status", or with an unreadable date, is left out, and a value that is no list
  // gives an empty history.
  std::vector<SteuerstatusEintrag> from_node(const toml::node& n, std::string_view field) const {
    std::vector<SteuerstatusEintrag> v;
    if (const auto* arr = n.as_array()) {
      for (const auto& el : *arr) {
        const auto* t = el.as_table();
        if (!t) continue;
        const auto* ab = t->get("ab");
        const auto* st = t->get("status");
        if (!ab || !st || !st->is_string()) continue;
        std::optional<Datum> d;
        // The start may be a TOML date literal or a quoted text; both end in Datum::parse and so
        // follow the same limits.
        if (ab->is_date()) {
          auto td = *ab->value<toml::date>();
          d = Datum::parse(Datum{td.year, td.month, td.day}.iso());
        } else if (ab->is_string()) {
          d = Datum::parse(util::strip(*ab->value<std::string>()));
        }
        if (!d) continue;
        v.emplace_back(*d, *st->value<std::string>());
      }
    }
    return (*this)(std::move(v), field);
  }
};
// Paths are stored expanded, so a later save writes the full path: with the home folder /home/a,
// "~/belege" becomes "/home/a/belege".
struct HomeListe {
  std::vector<std::string> operator()(std::vector<std::string> v, std::string_view) const {
    for (auto& p : v) p = expand_user(p).string();
    return v;
  }
};
// The name "zelk", in any letter case and with blanks around it, is stored as "standard"; other
// text is kept exactly as written.
struct Scheme {
  std::string operator()(std::string v, std::string_view) const {
    return ascii_lower(util::strip(v)) == "zelk" ? std::string("standard") : v;
  }
};
struct Ordnername {
  std::string_view fallback;
  // A folder path that would leave the store falls back to the default;
  // slashes at both ends are dropped, inner ones keep a nested folder.
  std::string operator()(std::string v, std::string_view) const {
    return sicherer_ordnerpfad(v).value_or(std::string(fallback));
  }
};

// These factories let a field list name its rule as a short expression. The macros paste that
// expression into the setter and into both visitors, so a rule object is built at each use and
// must not hold state.
Keep keep() { return {}; }
Required required() { return {}; }
Alias alias(const char* key) { return Alias{{}, key}; }
Clamp clamp(std::int64_t lo, std::int64_t hi) { return {lo, hi}; }
ClampF clampf(double lo, double hi) { return {lo, hi}; }
Choice choice(std::vector<std::string_view> allowed, std::string_view fallback) {
  return {std::move(allowed), fallback};
}
Strict strict(std::vector<std::string_view> allowed) { return {std::move(allowed)}; }
Uhrzeit uhrzeit(std::string_view fallback) { return {fallback}; }
IsoDatum iso_datum() { return {}; }
Sprache sprache() { return {}; }
Art art() { return {}; }
Steuerverlauf steuerverlauf() { return {}; }
HomeListe home_liste() { return {}; }
Scheme scheme() { return {}; }
Ordnername ordnername(std::string_view fallback) { return {fallback}; }
// The views point at string literals, so copies of this list passed to choice() or strict() stay
// valid.
const std::vector<std::string_view>& regionen() {
  static const std::vector<std::string_view> v = {"DE",    "DE-BW", "DE-BY", "DE-BE", "DE-BB", "DE-HB", "DE-HH", "DE-HE",
                                                  "DE-MV", "DE-NI", "DE-NW", "DE-RP", "DE-SL", "DE-SN", "DE-ST", "DE-SH",
                                                  "DE-TH", "AT",    "CH",    "CY",    "PL",    "keine"};
  return v;
}

}  // namespace r

// ---------------------------------------------------------------------------
// Section definitions: setters and field visitors from the field lists.

#define FENDREL_SETTER(T, name, def, rule)           \
  void FENDREL_CLS::set_##name(T value) {            \
    name##_ = (rule)(std::move(value), #name);       \
    nach_zuweisung();                                \
  }
// The key is the field name itself, so renaming a field in its list also renames its key in
// config.toml and in the JSON.
#define FENDREL_VISIT(T, name, def, rule) v(#name, name##_, rule);

// Expands one field list into a visitor for changing, a visitor for reading and one setter per
// field. A field added to the list is therefore read, written and shown as JSON without further
// code.
#define FENDREL_DEFINE_SECTION(FIELDS)                                 \
  template <class V>                                                    \
  void FENDREL_CLS::visit_fields(V&& v) {                               \
    FIELDS(FENDREL_VISIT)                                               \
  }                                                                     \
  template <class V>                                                    \
  void FENDREL_CLS::visit_fields(V&& v) const {                         \
    FIELDS(FENDREL_VISIT)                                               \
  }                                                                     \
  FIELDS(FENDREL_SETTER)

// The macros read FENDREL_CLS when they expand, so each section sets it, expands its list and
// clears it again. Setters call nach_zuweisung after each assignment; it stays empty where no rule
// joins several fields.
#define FENDREL_CLS SteuerstatusEintrag
FENDREL_DEFINE_SECTION(FENDREL_STEUERSTATUS_EINTRAG_FIELDS)
void SteuerstatusEintrag::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS OberflaecheConfig
FENDREL_DEFINE_SECTION(FENDREL_OBERFLAECHE_FIELDS)
void OberflaecheConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS DatenschutzConfig
FENDREL_DEFINE_SECTION(FENDREL_DATENSCHUTZ_FIELDS)
void DatenschutzConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS ErfassungConfig
FENDREL_DEFINE_SECTION(FENDREL_ERFASSUNG_FIELDS)
void ErfassungConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS SkontoConfig
FENDREL_DEFINE_SECTION(FENDREL_SKONTO_FIELDS)
void SkontoConfig::nach_zuweisung() {}
#undef FENDREL_CLS
// Here the hook does join two fields: with karenz_tage at 10, setting ausbleiben_tage to 5 ends at
// 10, and raising karenz_tage lifts ausbleiben_tage with it. Lowering karenz_tage later does not
// bring the old value back.
#define FENDREL_CLS ZahlungenConfig
FENDREL_DEFINE_SECTION(FENDREL_ZAHLUNGEN_FIELDS)
// The absence period never ends before the grace period.
void ZahlungenConfig::nach_zuweisung() { ausbleiben_tage_ = std::max(ausbleiben_tage_, karenz_tage_); }
#undef FENDREL_CLS
#define FENDREL_CLS ProfilConfig
FENDREL_DEFINE_SECTION(FENDREL_PROFIL_FIELDS)
void ProfilConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS ConnectConfig
FENDREL_DEFINE_SECTION(FENDREL_CONNECT_FIELDS)
void ConnectConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS AbsenderProfil
FENDREL_DEFINE_SECTION(FENDREL_ABSENDER_PROFIL_FIELDS)
void AbsenderProfil::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS RechnungenConfig
FENDREL_DEFINE_SECTION(FENDREL_RECHNUNGEN_FIELDS)
void RechnungenConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS PathsConfig
FENDREL_DEFINE_SECTION(FENDREL_PATHS_FIELDS)
void PathsConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS OcrConfig
FENDREL_DEFINE_SECTION(FENDREL_OCR_FIELDS)
void OcrConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS LlmConfig
FENDREL_DEFINE_SECTION(FENDREL_LLM_FIELDS)
void LlmConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS ValidationConfig
FENDREL_DEFINE_SECTION(FENDREL_VALIDATION_FIELDS)
void ValidationConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS NetzConfig
FENDREL_DEFINE_SECTION(FENDREL_NETZ_FIELDS)
void NetzConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS UpdateConfig
FENDREL_DEFINE_SECTION(FENDREL_UPDATES_FIELDS)
void UpdateConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS CompanyConfig
FENDREL_DEFINE_SECTION(FENDREL_COMPANY_FIELDS)
void CompanyConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS FinanzplanConfig
FENDREL_DEFINE_SECTION(FENDREL_FINANZPLAN_FIELDS)
void FinanzplanConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS EmailConfig
FENDREL_DEFINE_SECTION(FENDREL_EMAIL_FIELDS)
void EmailConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS ProcessingConfig
FENDREL_DEFINE_SECTION(FENDREL_PROCESSING_FIELDS)
void ProcessingConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS BackupConfig
FENDREL_DEFINE_SECTION(FENDREL_BACKUP_FIELDS)
void BackupConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS SchedulerConfig
FENDREL_DEFINE_SECTION(FENDREL_SCHEDULER_FIELDS)
void SchedulerConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS MailAccount
FENDREL_DEFINE_SECTION(FENDREL_MAIL_ACCOUNT_FIELDS)
void MailAccount::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS MailRule
FENDREL_DEFINE_SECTION(FENDREL_MAIL_RULE_FIELDS)
void MailRule::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS MailConfig
FENDREL_DEFINE_SECTION(FENDREL_MAIL_FIELDS)
void MailConfig::nach_zuweisung() {}
#undef FENDREL_CLS
#define FENDREL_CLS StorageConfig
FENDREL_DEFINE_SECTION(FENDREL_STORAGE_FIELDS)
void StorageConfig::nach_zuweisung() {}
#undef FENDREL_CLS

// ---------------------------------------------------------------------------
// Section properties

std::vector<std::string> OcrConfig::language_list() const {
  // Splits at "+" and drops empty parts, so "deu+eng" and "deu++eng+" both give two entries and
  // empty text gives none.
  std::vector<std::string> out;
  std::string_view s = languages_;
  while (true) {
    auto p = s.find('+');
    // Without a further "+", p is npos and substr takes the whole remainder; the loop ends after
    // adding it.
    auto part = s.substr(0, p);
    if (!part.empty()) out.emplace_back(part);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// An embedding model cannot hold a conversation, so a chat model whose name looks like one is
// passed over in favour of the general model. "bge-m3" as chat model therefore yields model_.
std::string LlmConfig::effective_chat_model() const {
  std::string chat = util::strip(chat_model_);
  if (!chat.empty() && !ist_einbettungsmodell(chat)) return chat;
  return util::strip(model_);
}

std::string EmailConfig::smtp_secret_name() const { return config::smtp_secret_name(smtp_user_, smtp_host_); }
std::string MailAccount::secret_name() const { return imap_secret_name(name_, auth_ == "google"); }
std::string MailAccount::smtp_secret_name() const { return config::smtp_secret_name(smtp_user_, smtp_host_); }
// The explicit address wins. Otherwise the first login name with an "@" serves, the incoming user
// before the SMTP user; the result is empty when neither has one.
std::string MailAccount::adresse_wirksam() const {
  std::string a = util::strip(adresse_);
  if (!a.empty()) return a;
  for (const auto* cand : {&user_, &smtp_user_})
    if (cand->find('@') != std::string::npos) return util::strip(*cand);
  return {};
}

// Collects the names in braces in order, repeats included: "{jahr}/{monat}_x" gives "jahr" and
// "monat". Empty, unclosed or otherwise malformed braces are passed over without an error.
std::vector<std::string> StorageConfig::blocks() const {
  std::vector<std::string> out;
  const std::string& s = scheme_;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    size_t j = i + 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
    if (j < s.size() && s[j] == '}' && j > i + 1) {
      out.push_back(s.substr(i + 1, j - i - 1));
      // Jumps to the closing brace only after a match. After a failed one the scan moves a single
      // character, so "{{jahr}" still finds "jahr" at the second brace.
      i = j;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Constants

const std::vector<std::string>& supported_extensions() {
  // .sta and .mt940: bank statements in MT940, read as statements, never as documents
  static const std::vector<std::string> v = {".jpg",  ".jpeg", ".png", ".tif", ".tiff", ".heic",
                                             ".pdf",  ".xml",  ".docx", ".xlsx", ".pptx", ".odt",
                                             ".ods",  ".odp",  ".sta",  ".mt940"};
  return v;
}

// recommend_model takes the first row that fits, so rows belong in descending order of min_ram_gb.
// The list must not be empty, because its last row is the fallback.
const std::vector<ModelRecommendation>& model_recommendations() {
  static const std::vector<ModelRecommendation> v = {{0, "qwen3:4b", "2,5 GB"}};
  return v;
}

// With the one row at 0, every amount of memory from 0 up gets that model; a negative or NaN
// amount reaches the fallback below and gets the same one.
std::pair<std::string, std::string> recommend_model(double ram_gb) {
  for (const auto& row : model_recommendations())
    if (row.min_ram_gb <= ram_gb) return {row.model, row.download_size};
  const auto& last = model_recommendations().back();
  return {last.model, last.download_size};
}

// ---------------------------------------------------------------------------
// Folders

fs::path home_dir() {
  // An empty HOME counts as unset. The password entry of the real user comes next, and "/" is the
  // last resort, so the result is never empty.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Handles "~" and "~/..." only; "~anna/x" stays as written, since other users' home folders are
// not looked up.
fs::path expand_user(const fs::path& p) {
  const std::string s = p.string();
  if (s == "~") return home_dir();
  if (s.rfind("~/", 0) == 0) return home_dir() / s.substr(2);
  return p;
}

fs::path vorgabe_datenordner(const fs::path& home) { return home / "fendrel-daten"; }

fs::path default_data_dir() { return vorgabe_datenordner(home_dir()); }

// The order is command line, FENDREL_DATA_DIR, the chosen folder from datenordner, then the
// default. An empty argument or variable counts as not given.
fs::path resolve_data_dir(const std::optional<std::string>& cli_value) {
  std::optional<std::string> explicit_value = cli_value;
  if (!explicit_value || explicit_value->empty()) {
    explicit_value.reset();
    if (const char* env = std::getenv("FENDREL_DATA_DIR"); env && *env) explicit_value = env;
  }
  if (explicit_value) {
    fs::path named = expand_user(*explicit_value);
    // Even an explicitly named folder gives way when datenordner answers with another one in its
    // place.
    if (auto current = datenordner::statt_verlassenem(named)) return *current;
    return named;
  }
  if (auto chosen = datenordner::gewaehlter_ordner()) return *chosen;
  return default_data_dir();
}

fs::path Settings::config_path() const { return data_dir / "config.toml"; }
fs::path Settings::db_path() const { return data_dir / "database" / "fendrel.sqlite"; }
fs::path Settings::store_dir() const { return data_dir / "dokumente"; }
fs::path Settings::reports_dir() const { return data_dir / "output" / "reports"; }
fs::path Settings::emails_dir() const { return data_dir / "output" / "emails"; }
fs::path Settings::logs_dir() const { return data_dir / "logs"; }
// A configured target may lie outside the data folder and may start with "~"; ensure_dirs creates
// it but leaves the rights of such a folder alone.
fs::path Settings::backups_dir() const {
  if (!backup.target_dir().empty()) return expand_user(backup.target_dir());
  return data_dir / "backups";
}

namespace {

// A data folder the program cannot write into (a read-only medium, missing
// rights, a full disk) stops the start with one sentence that says what to do.
[[noreturn]] void nicht_beschreibbar(const fs::path& ordner, int nummer) {
  // Different error numbers share a reason where the remedy is the same: EACCES and EPERM mean
  // missing rights, ENOSPC and an exhausted quota (EDQUOT) mean no space. Other numbers get the
  // system's own message.
  std::string grund = nummer == EROFS                     ? i18n::gettext("der Datenträger ist schreibgeschützt")
                      : nummer == EACCES || nummer == EPERM ? i18n::gettext("es fehlen die Schreibrechte")
                      : nummer == ENOSPC || nummer == EDQUOT ? i18n::gettext("es ist kein Speicherplatz mehr frei")
                                                            : i18n::gettext(systemfehler(nummer));
  throw util::FileError(i18n::formatieren(
      i18n::gettext("fendrel kann im Datenordner %(ordner)s nicht schreiben (%(grund)s) und startet deshalb nicht. "
                    "Den Ordner beschreibbar machen (Schreibrechte geben, den Datenträger mit Schreibzugriff "
                    "einbinden oder Platz schaffen) oder mit --data-dir einen anderen Datenordner wählen."),
      {{"ordner", ordner.string()}, {"grund", grund}}));
}

}  // namespace

// Creates the folders, proves that the data folder can be written to, then narrows the rights.
// Failures in the first two steps throw through nicht_beschreibbar; failures to change rights are
// ignored, as not every file system supports them.
void Settings::ensure_dirs() const {
  for (const auto& d : {data_dir, db_path().parent_path(), store_dir(), reports_dir(), emails_dir(), logs_dir(),
                        backups_dir()}) {
    std::error_code fehler;
    fs::create_directories(d, fehler);
    if (fehler) nicht_beschreibbar(d, fehler.value());
  }
  // Folders that exist already say nothing about a medium mounted read-only:
  // one small file made and removed again does.
  const fs::path probe = data_dir / (".fendrel-probe-" + std::to_string(::getpid()));
  // O_EXCL keeps the probe from opening a file that is already there. Such a leftover of the same
  // process number is no reason to stop, so EEXIST is let through. errno is read before another
  // call can change it.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) nicht_beschreibbar(data_dir, errno);
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  // The data folder holds the books: no other account of the computer reads
  // it. A folder made before this rule keeps its content and loses the
  // group's and others' rights; so do the database and its write-ahead files.
  std::error_code ec;
  // Removing just these bits leaves the owner's own as they are: 0755 becomes 0700 and 0644
  // becomes 0600.
  const auto fremde = fs::perms::group_all | fs::perms::others_all;
  // The list names the backups folder inside the data folder, not backups_dir(), so a target the
  // user chose elsewhere keeps its sharing rights.
  for (const auto& d : {data_dir, db_path().parent_path(), store_dir(), data_dir / "output", reports_dir(),
                        emails_dir(), logs_dir(), data_dir / "backups"})
    if (fs::is_directory(d, ec)) fs::permissions(d, fremde, fs::perm_options::remove, ec);
  // SQLite keeps recent changes in files with these suffixes beside the database, so they need the
  // same protection. They exist only at times, hence the check.
  for (const auto& endung : {"", "-wal", "-shm"}) {
    const fs::path datei(db_path().string() + endung);
    if (fs::exists(datei, ec)) fs::permissions(datei, fremde, fs::perm_options::remove, ec);
  }
}

std::vector<std::string> Settings::env_ueberschrieben() const {
  std::vector<std::string> out;
  for (const auto& u : ueberschreibungen) out.push_back(u.schluessel);
  return out;
}

// ---------------------------------------------------------------------------
// Reading: TOML nodes into typed fields

namespace {

// These traits let convert and the writers pick their branch by field type at compile time. elem
// exists only for vectors, so code that names it must sit behind a test of value.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Builds messages such as "llm.model: Text erwartet, gefunden 5". As it never returns, the
// branches of convert need no value after calling it.
[[noreturn]] void type_error(const std::string& field, const char* expected, const toml::node& n) {
  std::ostringstream got;
  if (n.is_string())
    got << quote(*n.value<std::string>());
  else if (n.is_table())
    got << "eine Tabelle";
  else if (n.is_array())
    got << "eine Liste";
  else if (n.is_integer())
    got << *n.value<std::int64_t>();
  else if (n.is_floating_point())
    got << *n.value<double>();
  else if (n.is_boolean())
    got << (*n.value<bool>() ? "true" : "false");
  else
    got << "einen anderen Typ";
  throw ConfigError(field + ": " + expected + " erwartet, gefunden " + got.str());
}

// Accepts a date literal or text in ISO form. Text is not trimmed here, and a literal with a time
// of day is no date, so both " 2024-01-01" and such a literal give nullopt.
std::optional<Datum> node_datum(const toml::node& n) {
  if (n.is_date()) {
    auto d = *n.value<toml::date>();
    return Datum::parse(Datum{d.year, d.month, d.day}.iso());
  }
  if (n.is_string()) return Datum::parse(*n.value<std::string>());
  return std::nullopt;
}

// Declared ahead because a list of records makes convert call lese_teil, which reaches convert
// again through Leser.
template <class S>
S lese_teil(const toml::table& t, const std::string& prefix);

// Converts a node to the field's type or throws with the field's full name. Numbers and truth
// values may also come as text, but a text field accepts only text, so 5 is never turned into "5".
template <class T>
T convert(const toml::node& n, const std::string& field) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!n.is_string()) type_error(field, "Text", n);
    return *n.value<std::string>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (n.is_integer()) return *n.value<std::int64_t>();
    if (n.is_floating_point()) {
      double d = *n.value<double>();
      // A whole float is accepted, so 5.0 gives 5 while 5.5 is an error. The bound stays just
      // under the 64-bit limit of about 9.22e18, beyond which the cast would be undefined.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    if (n.is_string())
      if (auto v = parse_int(*n.value<std::string>())) return *v;
    type_error(field, "eine ganze Zahl", n);
  } else if constexpr (std::is_same_v<T, double>) {
    if (n.is_integer()) return static_cast<double>(*n.value<std::int64_t>());
    if (n.is_floating_point()) return *n.value<double>();
    if (n.is_string())
      if (auto v = parse_double(*n.value<std::string>())) return *v;
    type_error(field, "eine Zahl", n);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.is_boolean()) return *n.value<bool>();
    if (n.is_integer()) {
      auto i = *n.value<std::int64_t>();
      // Other integers fall through to the type error, so 2 is not quietly read as true.
      if (i == 0 || i == 1) return i == 1;
    }
    if (n.is_string()) {
      std::string s = ascii_lower(util::strip(*n.value<std::string>()));
      if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
      if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return false;
    }
    type_error(field, "ein Wahrheitswert", n);
  } else if constexpr (std::is_same_v<T, Datum>) {
    if (auto d = node_datum(n)) return *d;
    type_error(field, "ein Datum (JJJJ-MM-TT)", n);
  } else if constexpr (is_optional<T>::value) {
    // Reached only when the key is present; for a missing key Leser leaves the optional at its
    // default.
    return convert<typename T::value_type>(n, field);
  } else if constexpr (is_vector<T>::value) {
    using E = typename is_vector<T>::elem;
    const auto* arr = n.as_array();
    if (!arr) type_error(field, "eine Liste", n);
    T out;
    size_t i = 0;
    for (const auto& el : *arr) {
      // The index goes into the name, so an error points at the entry, as in
      // "netz.erlaubte_namen[1]".
      std::string ef = field + "[" + std::to_string(i++) + "]";
      // Records read their own fields with a prefix ending in a dot, which gives their errors the
      // full path from section to key.
      if constexpr (std::is_base_of_v<Teil, E>) {
        const auto* t = el.as_table();
        if (!t) type_error(ef, "eine Tabelle", el);
        out.push_back(lese_teil<E>(*t, ef + "."));
      } else {
        out.push_back(convert<E>(el, ef));
      }
    }
    return out;
  }
}

// A rule with from_node gets the raw node and decides itself what a wrong type means; convert and
// its type error are skipped.
template <class R>
concept HasFromNode = requires(const R& r, const toml::node& n) { r.from_node(n, std::string_view()); };

// Fills one field per call and assigns the member directly, so nach_zuweisung does not run here.
// Keys that no field asks for are never looked at and raise no error.
struct Leser {
  const toml::table& t;
  const std::string& prefix;
  template <class T, class R>
  void operator()(const char* key, T& feld, const R& rule) {
    const toml::node* n = t.get(key);
    if constexpr (std::is_same_v<R, r::Alias>)
      if (!n) n = t.get(rule.alias_key);
    std::string name = prefix + key;
    // A missing key leaves the default of the record in place, unless the field is marked
    // Required.
    if (!n) {
      if constexpr (std::is_same_v<R, r::Required>) throw ConfigError(name + ": Pflichtangabe fehlt");
      return;
    }
    if constexpr (HasFromNode<R>)
      feld = rule.from_node(*n, name);
    else
      feld = rule(convert<T>(*n, name), name);
  }
};

template <class S>
S lese_teil(const toml::table& t, const std::string& prefix) {
  // Starts from the defaults. Fields arrive in list order, so a rule across fields must wait until
  // the end: setting karenz_tage to its own value serves only to run nach_zuweisung.
  S s;
  s.visit_fields(Leser{t, prefix});
  // Whole-record rules run once all fields are in.
  if constexpr (std::is_same_v<S, ZahlungenConfig>) s.set_karenz_tage(s.karenz_tage());
  return s;
}

// Ties each member to its table name and fixes the order of sections in the written file. A
// section left out here would be neither read nor written, and to_toml would drop it at the next
// save.
template <class V>
void visit_sections(Settings& s, V&& v) {
  v("oberflaeche", s.oberflaeche);
  v("datenschutz", s.datenschutz);
  v("erfassung", s.erfassung);
  v("skonto", s.skonto);
  v("zahlungen", s.zahlungen);
  v("profil", s.profil);
  v("connect", s.connect);
  v("rechnungen", s.rechnungen);
  v("paths", s.paths);
  v("ocr", s.ocr);
  v("llm", s.llm);
  v("validation", s.validation);
  v("netz", s.netz);
  v("updates", s.updates);
  v("company", s.company);
  v("finanzplan", s.finanzplan);
  v("email", s.email);
  v("processing", s.processing);
  v("backup", s.backup);
  v("scheduler", s.scheduler);
  v("mail", s.mail);
  v("storage", s.storage);
}

// A missing section keeps its defaults, a section that is not a table is an error, and unknown
// sections are ignored. data_dir comes from the caller, never from the file.
Settings build_settings(const toml::table& root, const fs::path& data_dir) {
  Settings s;
  visit_sections(s, [&](const char* name, auto& section) {
    using S = std::decay_t<decltype(section)>;
    const toml::node* n = root.get(name);
    if (!n) return;
    const auto* t = n->as_table();
    if (!t) type_error(name, "eine Tabelle", *n);
    section = lese_teil<S>(*t, std::string(name) + ".");
  });
  s.data_dir = data_dir;
  return s;
}

// Turns the library's exception into a ConfigError with source, line and column, so callers handle
// one type for both syntax and value errors.
toml::table parse_toml(std::string_view text, const std::string& where) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << where << ": " << e.description() << " (Zeile " << e.source().begin.line << ", Spalte "
        << e.source().begin.column << ")";
    throw ConfigError(msg.str());
  }
}

// ---------------------------------------------------------------------------
// Legacy removal: drops the table `datev` and `skonto.kontenrahmen` from the
// file, line by line, so that comments and unknown tables stay as written.

// Guards every write of config.toml in this process (saves, updates and the
// legacy clean-up that a load may do); recursive because an update loads.
std::recursive_mutex& settings_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Returns the name in "[name]" or "[[name]]", without surrounding quotes, and nullopt for other
// lines. It sees single lines only, so a line inside a multi-line value can look like a header;
// the comparison in entferne_altlasten catches what that breaks.
std::optional<std::string> table_header(std::string_view line) {
  std::string t = util::strip(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  bool doppelt = t.size() > 1 && t[1] == '[';
  size_t start = doppelt ? 2 : 1;
  auto close = t.find(']', start);
  if (close == std::string::npos) return std::nullopt;
  std::string name = util::strip(std::string_view(t).substr(start, close - start));
  size_t after = close + 1;
  if (doppelt) {
    if (after >= t.size() || t[after] != ']') return std::nullopt;
    ++after;
  }
  std::string rest = util::strip(std::string_view(t).substr(after));
  // Only a comment may follow the brackets: "[datev] # alt" is a header, while "[1, 2]," is part
  // of a list.
  if (!rest.empty() && rest[0] != '#') return std::nullopt;
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

// 12 is the length of "kontenrahmen". The next character after blanks must be "=", so a longer key
// such as "kontenrahmen_alt" does not match.
bool is_kontenrahmen_line(std::string_view line) {
  std::string t = util::strip(line);
  if (t.rfind("kontenrahmen", 0) != 0) return false;
  std::string rest = util::strip(std::string_view(t).substr(12));
  return !rest.empty() && rest[0] == '=';
}

// Runs while loading, so it must never make a load fail: whatever goes wrong is logged at debug
// level and the file stays as it was. The tree already parsed decides whether there is anything to
// do.
void entferne_altlasten(const fs::path& path, const std::string& text, const toml::table& parsed) {
  const auto* skonto = parsed.get_as<toml::table>("skonto");
  bool has_datev = parsed.contains("datev");
  bool has_kr = skonto && skonto->contains("kontenrahmen");
  if (!has_datev && !has_kr) return;
  try {
    std::string out;
    std::string current;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // The line keeps its newline, so kept lines are copied byte for byte; a last line without
      // one is kept that way too.
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      std::string_view line(text.data() + pos, end - pos);
      pos = end;
      if (auto h = table_header(line)) current = *h;
      // Covers subtables such as "datev.konten" but not a table that merely starts with the same
      // letters, such as "datevx".
      if (current == "datev" || current.rfind("datev.", 0) == 0) continue;
      if (current == "skonto" && is_kontenrahmen_line(line)) continue;
      out += line;
    }
    // Computes the wanted result a second way, on the parsed tree. The shortened text is written
    // only if it parses to exactly this, so a wrongly cut line cannot reach the disk.
    toml::table expected = parsed;
    expected.erase("datev");
    if (auto* sk = expected.get_as<toml::table>("skonto")) sk->erase("kontenrahmen");
    toml::table result = toml::parse(out);
    if (!(result == expected)) return;  // a multi-line value would have been cut
    // Comparing the text on disk and writing must be one step towards other savers in this
    // process. During an update this thread already holds the mutex.
    std::lock_guard lock(settings_mutex());
    // A save since our read wins: never write back an older state.
    if (util::try_read_file(path) != text) return;
    util::write_atomic(path, out, util::OwnerOnly::yes);
  } catch (const std::exception& e) {
    protokoll()->debug("config.toml: Altlasten nicht entfernt: {}", e.what());
  }
}

// Each row ties a variable to one key; list marks a comma-separated value. ohne_env_werte treats
// these keys by name, so a new row needs a branch there, or the environment's value would be saved
// into the file.
struct EnvOverride {
  const char* var;
  const char* table;
  const char* key;
  bool list;
};
const EnvOverride kEnvOverrides[] = {
    {"FENDREL_LLM_BASE_URL", "llm", "base_url", false},
    {"FENDREL_LLM_MODEL", "llm", "model", false},
    {"FENDREL_NETZ_ERLAUBTE_NAMEN", "netz", "erlaubte_namen", true},
};

// Trims each part and drops empty ones: "a, b,,c" gives three names and "," gives none.
std::vector<std::string> split_names(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto p = s.find(',');
    std::string part = util::strip(s.substr(0, p));
    if (!part.empty()) out.push_back(part);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// Replaces keys from the environment and records what the file itself held.
std::vector<Settings::Ueberschreibung> apply_env(toml::table& root) {
  std::vector<Settings::Ueberschreibung> out;
  for (const auto& o : kEnvOverrides) {
    const char* env = std::getenv(o.var);
    // An empty variable counts as unset, so it cannot be used to blank a key.
    if (!env || !*env) continue;
    Settings::Ueberschreibung u;
    u.schluessel = std::string(o.table) + "." + o.key;
    // A missing section is created and one that is no table is replaced, so the reference taken
    // next always has a target.
    if (!root.contains(o.table) || !root.get(o.table)->is_table()) root.insert_or_assign(o.table, toml::table{});
    auto& t = *root.get_as<toml::table>(o.table);
    if (const auto* old = t.get(o.key)) {
      // The file's own value is recorded only if it has the expected type. Otherwise datei_wert
      // stays empty, and a save falls back to the default for that key.
      if (!o.list && old->is_string()) {
        u.datei_wert = std::vector<std::string>{*old->value<std::string>()};
      } else if (o.list && old->is_array()) {
        std::vector<std::string> v;
        bool ok = true;
        for (const auto& el : *old->as_array()) {
          if (!el.is_string()) ok = false;
          else v.push_back(*el.value<std::string>());
        }
        if (ok) u.datei_wert = v;
      }
    }
    if (o.list) {
      u.wert = split_names(env);
      toml::array arr;
      for (const auto& n : u.wert) arr.push_back(n);
      t.insert_or_assign(o.key, std::move(arr));
    } else {
      u.wert = {env};
      t.insert_or_assign(o.key, std::string(env));
    }
    out.push_back(std::move(u));
  }
  return out;
}

// The order matters: the clean-up compares the tree with the text of the file, so it must run
// before the scheduler key and the environment change the tree. Without a file there is no
// clean-up, and with_env decides whether overrides apply.
Settings load_from_text(const std::string& text, const fs::path& data_dir, const fs::path* file, bool with_env) {
  toml::table root = parse_toml(text, file ? file->string() : std::string("config.toml"));
  if (file) entferne_altlasten(*file, text, root);
  // Files from before the marker get automatic processing switched on once.
  if (auto* sched = root.get_as<toml::table>("scheduler"); sched && !sched->contains("vorgabe_an"))
    sched->insert_or_assign("enabled", true);
  std::vector<Settings::Ueberschreibung> overrides;
  if (with_env) overrides = apply_env(root);
  Settings s = build_settings(root, data_dir);
  s.ueberschreibungen = std::move(overrides);
  return s;
}

// ---------------------------------------------------------------------------
// Writing: our own TOML writer, sections and keys in record order.

// A TOML basic string. Control characters are escaped; invalid UTF-8 (which
// TOML cannot hold) becomes U+FFFD so the file always reads back.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence and its first bits. For "ü" (C3 BC) the
    // length is 2 and cp starts at 3; adding the six bits 3C gives 0xFC. A stray continuation byte
    // gets length 0 and is invalid.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // No valid sequence starts at 0xF5 or above, and the length test keeps the loop from reading
    // past the end of a cut-off text.
    bool ok = len != 0 && c < 0xF5 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      // Every following byte must have the form 10xxxxxx; anything else ends the check.
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms and surrogates are not valid UTF-8 either.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Skips a single byte, so valid text right after the damage survives: E2 82 61 gives two
      // replacement characters and then "a".
      util::append_utf8(out, 0xFFFD);
      ++i;
    }
  }
  out += '"';
}

// The overloads are picked by field type. Pass a text literal as std::string, because a bare
// pointer would convert to bool and be written as true.
void write_value(std::string& out, const std::string& v) { write_string(out, v); }
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, std::int64_t v) { out += std::to_string(v); }
void write_value(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same number,
  // independent of the locale.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, p);
  // TOML tells integers from floats by the spelling, so 5 is written as "5.0"; "1e+20" already
  // counts as a float.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}
// Dates are written as quoted text, which both node_datum and the reader of the tax history
// accept.
void write_value(std::string& out, const Datum& v) { write_string(out, v.iso()); }
void write_value(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    write_string(out, v[i]);
  }
  out += ']';
}

// The nested test is needed because elem does not exist for other types; joined with && in one
// expression it would not compile for them.
template <class T>
constexpr bool is_record_list() {
  if constexpr (is_vector<T>::value)
    return std::is_base_of_v<Teil, typename is_vector<T>::elem>;
  else
    return false;
}

// Writes the keys that belong directly to a table. In TOML every key after a [[...]] header
// belongs to that entry, so lists of records wait for TableListWriter. An empty one is written
// here as "[]", and never in both places, which would define the key twice.
struct PlainWriter {
  std::string& out;
  template <class T, class R>
  void operator()(const char* key, const T& v, const R&) {
    if constexpr (is_optional<T>::value) {
      if (!v) return;  // TOML has no null: an absent value is not written
      out += key;
      out += " = ";
      write_value(out, *v);
      out += '\n';
    } else if constexpr (is_record_list<T>()) {
      if (!v.empty()) return;  // written as [[table.key]] after the plain keys
      out += key;
      out += " = []\n";
    } else {
      out += key;
      out += " = ";
      write_value(out, v);
      out += '\n';
    }
  }
};

// The second pass over a section, writing one [[table.key]] block per entry. It relies on
// PlainWriter having passed over the same non-empty lists.
struct TableListWriter {
  std::string& out;
  const std::string& table;
  template <class T, class R>
  void operator()(const char* key, const T& v, const R&) {
    if constexpr (is_record_list<T>()) {
      for (const auto& entry : v) {
        out += "\n[[" + table + "." + key + "]]\n";
        entry.visit_fields(PlainWriter{out});
      }
    }
  }
};

// For keys taken from the environment, the file keeps its own value unless
// the value was changed after loading.
Settings ohne_env_werte(const Settings& in) {
  // Suppose the file holds "a" and the environment "b". An unchanged save writes "a" again, while
  // a value changed to "c" after loading is written as "c". If the file had no usable value, the
  // default is written.
  Settings s = in;
  for (const auto& u : in.ueberschreibungen) {
    if (u.schluessel == "llm.base_url" && s.llm.base_url() == u.wert.at(0))
      s.llm.set_base_url(u.datei_wert ? u.datei_wert->at(0) : LlmConfig().base_url());
    else if (u.schluessel == "llm.model" && s.llm.model() == u.wert.at(0))
      s.llm.set_model(u.datei_wert ? u.datei_wert->at(0) : LlmConfig().model());
    else if (u.schluessel == "netz.erlaubte_namen" && s.netz.erlaubte_namen() == u.wert)
      s.netz.set_erlaubte_namen(u.datei_wert ? *u.datei_wert : std::vector<std::string>{});
  }
  return s;
}


std::mutex& listeners_mutex() {
  static std::mutex m;
  return m;
}
// Touch the list only while holding listeners_mutex.
std::vector<Zuhoerer>& listeners() {
  static std::vector<Zuhoerer> v;
  return v;
}

// Callers hold settings_mutex. The text is complete before the disk is touched, so an exception
// while building it leaves the existing file alone. The folder is created because the first save
// may come before ensure_dirs.
fs::path write_file(const Settings& settings) {
  std::string text = to_toml(settings);
  fs::create_directories(settings.data_dir);
  fs::path path = settings.config_path();
  util::write_atomic(path, text, util::OwnerOnly::yes);
  // The file is already written at this point, so a failure to narrow its rights must not make the
  // save look failed.
  try {
    util::restrict_to_owner(path);
  } catch (...) {
  }
  return path;
}

void tell_listeners(const Settings& settings) {
  // The calls run on a copy without the lock, so a listener may itself register another without a
  // deadlock. One that throws does not keep the others from being told.
  std::vector<Zuhoerer> copy;
  {
    std::lock_guard lock(listeners_mutex());
    copy = listeners();
  }
  for (const auto& l : copy) {
    try {
      l(settings);
    } catch (const std::exception& e) {
      protokoll()->warn("Einstellungen: Zuhoerer nach dem Speichern fehlgeschlagen: {}", e.what());
    } catch (...) {
    }
  }
}

// Unlike the TOML writer it emits every key: an absent optional becomes null and an empty list of
// records an empty array, so a reader of the JSON sees all fields.
struct JsonWriter {
  util::Json& out;
  template <class T>
  static util::Json wert(const T& v) {
    if constexpr (std::is_same_v<T, Datum>) {
      return v.iso();
    } else if constexpr (is_optional<T>::value) {
      return v ? wert(*v) : util::Json(nullptr);
    } else if constexpr (is_record_list<T>()) {
      util::Json arr = util::Json::array();
      for (const auto& e : v) {
        util::Json o = util::Json::object();
        // Records go through their own field list again, which also covers lists nested inside an
        // entry.
        e.visit_fields(JsonWriter{o});
        arr.push_back(std::move(o));
      }
      return arr;
    } else {
      return util::Json(v);
    }
  }
  template <class T, class R>
  void operator()(const char* key, const T& v, const R&) {
    out[key] = wert(v);
  }
};

// JSON into a TOML table; null means absent.
void json_nach_toml(const util::Json& j, toml::array& arr);
// JSON input is first rebuilt as a TOML tree so that it passes the same conversions and rules as
// the file. A null key is left out, and the field then gets its default.
void json_nach_toml(const util::Json& j, toml::table& t) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    const std::string& k = it.key();
    if (v.is_null()) continue;
    if (v.is_object()) {
      toml::table sub;
      json_nach_toml(v, sub);
      t.insert_or_assign(k, std::move(sub));
    } else if (v.is_array()) {
      toml::array sub;
      json_nach_toml(v, sub);
      t.insert_or_assign(k, std::move(sub));
    } else if (v.is_boolean()) {
      t.insert_or_assign(k, v.get<bool>());
    } else if (v.is_number_integer()) {
      t.insert_or_assign(k, v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      t.insert_or_assign(k, v.get<double>());
    } else if (v.is_string()) {
      t.insert_or_assign(k, v.get<std::string>());
    }
  }
}
void json_nach_toml(const util::Json& j, toml::array& arr) {
  for (const auto& v : j) {
    if (v.is_object()) {
      toml::table sub;
      json_nach_toml(v, sub);
      arr.push_back(std::move(sub));
    } else if (v.is_array()) {
      toml::array sub;
      json_nach_toml(v, sub);
      arr.push_back(std::move(sub));
    } else if (v.is_boolean()) {
      arr.push_back(v.get<bool>());
    } else if (v.is_number_integer()) {
      arr.push_back(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      arr.push_back(v.get<double>());
    } else if (v.is_string()) {
      arr.push_back(v.get<std::string>());
    } else {
      // In a list a null cannot simply be left out as in a table, since the following entries
      // would move up, so it is refused.
      throw ConfigError("null in einer Liste");
    }
  }
}

}  // namespace

util::Json to_json(const Settings& settings_in) {
  // The copy is needed because visit_sections takes a changeable Settings. The values are those in
  // effect, including any from the environment, unlike in to_toml.
  Settings settings = settings_in;
  util::Json out = util::Json::object();
  visit_sections(settings, [&](const char* name, const auto& section) {
    util::Json o = util::Json::object();
    section.visit_fields(JsonWriter{o});
    out[name] = std::move(o);
  });
  return out;
}

// Neither the environment nor the legacy clean-up takes part. The result has no recorded
// overrides, so saving it writes its values as they are.
Settings settings_from_json(const util::Json& json, const fs::path& data_dir) {
  if (!json.is_object()) throw ConfigError("Einstellungen: ein JSON-Objekt erwartet");
  toml::table root;
  json_nach_toml(json, root);
  return build_settings(root, data_dir);
}

// Undoes environment values first, then writes each section in two passes, plain keys before
// record lists, ahead of the next section's header.
std::string to_toml(const Settings& in) {
  Settings settings = ohne_env_werte(in);
  std::string out;
  out.reserve(8192);
  bool first = true;
  visit_sections(settings, [&](const char* name, const auto& section) {
    if (!first) out += '\n';
    first = false;
    out += "[";
    out += name;
    out += "]\n";
    section.visit_fields(PlainWriter{out});
    std::string table = name;
    section.visit_fields(TableListWriter{out, table});
  });
  return out;
}

// The error code variant makes an unreachable folder count as having no settings file instead of
// throwing.
bool config_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / "config.toml", ec);
}

// For text that does not come from the data folder: nothing on disk is touched and the environment
// is not consulted.
Settings parse_settings(std::string_view toml_text, const fs::path& data_dir) {
  return load_from_text(std::string(toml_text), data_dir, nullptr, false);
}

namespace {

// A missing file gives the defaults, by parsing empty text, with the environment still applied. A
// file that exists but cannot be read is an error; taking defaults there would let the next save
// overwrite the user's settings.
Settings load_settings_neu(const fs::path& data_dir) {
  fs::path file = data_dir / "config.toml";
  std::string text;
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    try {
      text = util::read_file(file);
    } catch (const std::exception& e) {
      throw ConfigError(file.string() + ": " + e.what());
    }
    return load_from_text(text, data_dir, &file, true);
  }
  return load_from_text(text, data_dir, nullptr, true);
}

// The settings last read per data folder, with what they were read from: the
// file's version and the environment's overrides. The server reads the
// settings at every request; parsing the file each time was a third of its CPU.
struct GelesenerStand {
  std::optional<util::Dateistand> datei;
  std::string umgebung;
  std::shared_ptr<const Settings> settings;
};

// The zero byte cannot occur in a variable, so it keeps neighbours apart: "a","b" and "ab","" give
// different keys. Unset and empty look the same, as they do to apply_env.
std::string umgebung_der_ueberschreibungen() {
  std::string out;
  for (const auto& o : kEnvOverrides) {
    const char* env = std::getenv(o.var);
    out += env ? env : "";
    out += '\0';
  }
  return out;
}

}  // namespace

std::shared_ptr<const Settings> load_settings_geteilt(const fs::path& data_dir) {
  // The lock guards the table only: the record is shared, never copied under it.
  static std::mutex m;
  static std::map<std::string, GelesenerStand> gelesen;
  // The state is taken before the file is read. If the file changes in between, newer content is
  // filed under the older state, and the next call sees a difference and reads again; the other
  // order could keep old content for good.
  const auto datei = util::dateistand(data_dir / "config.toml");
  auto umgebung = umgebung_der_ueberschreibungen();
  const std::string schluessel = data_dir.string();
  {
    std::lock_guard lock(m);
    auto it = gelesen.find(schluessel);
    if (it != gelesen.end() && it->second.datei == datei && it->second.umgebung == umgebung)
      return it->second.settings;
  }
  // Parsing happens outside the lock, so a slow read does not hold up other folders. Two threads
  // may then parse the same file, and the later one's record stays in the table.
  auto s = std::make_shared<const Settings>(load_settings_neu(data_dir));
  const bool frisch = datei && util::dateistand_haltbar(data_dir / "config.toml", *datei);
  std::lock_guard lock(m);
  // A state that dateistand_haltbar does not accept is not kept, and any earlier entry is dropped,
  // so the next call reads anew. Having no file state at all is kept too, which covers a folder
  // without a settings file.
  if (frisch || !datei) {
    // Keeps the table small when many folders are opened in one process. Callers still holding a
    // record are not affected, because they share its ownership.
    if (gelesen.size() > 16) gelesen.clear();
    gelesen[schluessel] = GelesenerStand{datei, std::move(umgebung), s};
  } else {
    gelesen.erase(schluessel);
  }
  return s;
}

// Returns a copy the caller may change; the shared record stays untouched.
Settings load_settings(const fs::path& data_dir) { return *load_settings_geteilt(data_dir); }

// Writes the whole record, so it also overwrites what others saved since it was loaded. To change
// single values use update_settings, which loads afresh under the lock.
fs::path save_settings(const Settings& settings) {
  fs::path path;
  {
    std::lock_guard lock(settings_mutex());
    path = write_file(settings);
  }
  // The listeners run after the lock is released, so a slow one does not block other saves.
  tell_listeners(settings);
  return path;
}

// Load, change and write form one step under the lock, so two updates in this process cannot lose
// each other's values. If change throws, nothing is written and no listener is told.
Settings update_settings(const fs::path& data_dir, const std::function<void(Settings&)>& change) {
  Settings s;
  {
    std::lock_guard lock(settings_mutex());
    s = load_settings(data_dir);
    change(s);
    write_file(s);
  }
  tell_listeners(s);
  return s;
}

// Like update_settings, but change decides by its result whether to write. On false the file and
// the listeners are left alone, yet the returned record still holds whatever change altered.
Settings update_settings_wenn(const fs::path& data_dir, const std::function<bool(Settings&)>& change) {
  Settings s;
  bool geschrieben = false;
  {
    std::lock_guard lock(settings_mutex());
    s = load_settings(data_dir);
    if (change(s)) {
      write_file(s);
      geschrieben = true;
    }
  }
  if (geschrieben) tell_listeners(s);
  return s;
}

// A listener stays registered for the rest of the process unless the whole list is cleared, so
// whatever it captures must live that long.
void nach_dem_speichern(Zuhoerer listener) {
  std::lock_guard lock(listeners_mutex());
  listeners().push_back(std::move(listener));
}

// A round already under way works on its own copy and still calls the listeners removed here.
void nach_dem_speichern_leeren() {
  std::lock_guard lock(listeners_mutex());
  listeners().clear();
}

}  // namespace fendrel::config
