/*
 * Keeps a current language per thread and translates German source texts through gettext .po
 * catalogues. gettext and ngettext ask laden for the catalogue, which is read and cached on first
 * use, and return the source text when no translation is found. Plural formulas from the catalogue
 * header are parsed into a tree and evaluated for each count. fuer_oberflaeche packs the entries
 * located under "oberflaeche/" as JSON. The folder override and both caches share g_mutex, which
 * is not recursive, so it must not be held while calling locale_ordner or anything that uses it,
 * such as katalog_sprache.
 */
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/zahlformat.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fendrel::i18n {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- languages

const std::vector<SpracheName>& SPRACHEN() {
  // A local static is built at the first call, so the list is ready even for code that runs before
  // main.
  static const std::vector<SpracheName> v{
      {"de", "Deutsch"},  {"en", "English"},  {"pl", "Polski"},
      {"tr", "Türkçe"},   {"fr", "Français"}, {"es", "Español"},
      {"it", "Italiano"}, {"ru", "Русский"},  {"el", "Ελληνικά"},
  };
  return v;
}

const std::vector<SpracheName>& VORBEREITET() {
  static const std::vector<SpracheName> v{
      {"hi", "हिन्दी"}, {"ja", "日本語"}, {"nl", "Nederlands"},    {"sv", "Svenska"},
      {"fi", "Suomi"}, {"he", "עברית"},  {"zh-Hans", "简体中文"}, {"zh-Hant", "繁體中文"},
  };
  return v;
}

namespace {
bool enthalten(const std::vector<SpracheName>& liste, std::string_view id) {
  // The comparison is exact: "EN" or "de-DE" is found in neither list, and gueltig turns it into
  // the default.
  return std::any_of(liste.begin(), liste.end(), [&](const SpracheName& s) { return s.id == id; });
}
}  // namespace

bool ist_angeboten(std::string_view id) { return enthalten(SPRACHEN(), id); }
bool ist_vorbereitet(std::string_view id) { return enthalten(VORBEREITET(), id); }
bool von_rechts(std::string_view id) { return id == "he"; }

std::string plural_formen(std::string_view id) {
  // Each formula yields the index of the msgstr form to use. In Polish 1 gives 0 and 22 gives 1
  // (22 % 10 is 2 and 22 % 100 is above 14), while 12 gives 2, since 12 to 14 are excepted.
  // Languages without a row get STANDARD_PLURAL.
  static const std::map<std::string, std::string, std::less<>> tabelle{
      {"fr", "nplurals=2; plural=(n > 1);"},
      {"hi", "nplurals=2; plural=(n > 1);"},
      {"tr", "nplurals=1; plural=0;"},
      {"ja", "nplurals=1; plural=0;"},
      {"zh-Hans", "nplurals=1; plural=0;"},
      {"zh-Hant", "nplurals=1; plural=0;"},
      {"he", "nplurals=3; plural=(n == 1 ? 0 : n == 2 ? 1 : 2);"},
      {"pl",
       "nplurals=4; plural=(n==1 ? 0 : (n%10>=2 && n%10<=4) && (n%100<12 || n%100>14) ? 1 : n!=1 "
       "&& "
       "(n%10>=0 && n%10<=1) || (n%10>=5 && n%10<=9) || (n%100>=12 && n%100<=14) ? 2 : 3);"},
      {"ru",
       "nplurals=4; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<12 || "
       "n%100>14) ? 1 : "
       "n%10==0 || (n%10>=5 && n%10<=9) || (n%100>=11 && n%100<=14) ? 2 : 3);"},
  };
  auto it = tabelle.find(id);
  return it != tabelle.end() ? it->second : std::string(STANDARD_PLURAL);
}

std::string gueltig(std::string_view id) {
  if (ist_angeboten(id) || ist_vorbereitet(id)) return std::string(id);
  return std::string(VORGABE);
}

// Answers which language's texts are really shown. The default needs no catalogue, because the
// source texts are its texts. Any other language counts only if its file exists; without it a
// prepared language is replaced by RUECKFALL and an offered one by VORGABE. The file is looked up
// at each call, not cached.
std::string katalog_sprache(std::string_view id) {
  std::string s = gueltig(id);
  if (s == VORGABE) return s;
  std::error_code ec;
  if (fs::is_regular_file(katalog_pfad(s), ec)) return s;
  if (ist_vorbereitet(s)) return std::string(RUECKFALL);
  return std::string(VORGABE);
}

std::string richtung(std::string_view id) {
  // The direction follows the texts shown, not the language asked for: "he" without its catalogue
  // takes the direction of the language that stands in.
  return von_rechts(katalog_sprache(id)) ? "rtl" : "ltr";
}

// ---------------------------------------------------------------- locations

namespace {

std::mutex g_mutex;  // guards the folder override and the caches
std::optional<fs::path> g_ordner;
std::map<std::string, std::shared_ptr<const Katalog>, std::less<>> g_kataloge;
std::map<std::string, std::shared_ptr<const util::Json>, std::less<>> g_oberflaeche;

fs::path programm_ordner() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

fs::path automatischer_ordner() {
  std::error_code ec;
  fs::path neben = programm_ordner() / "locale";
  // A folder next to the executable wins over the source tree, so an installed program uses its
  // own catalogues. With an unknown program folder, neben would be the relative path "locale" and
  // depend on the working directory, hence the first test.
  if (!programm_ordner().empty() && fs::is_directory(neben, ec)) return neben;
#ifdef FENDREL_SOURCE_DIR
  return fs::path(FENDREL_SOURCE_DIR) / "src" / "fendrel" / "locale";
#else
  return neben;
#endif
}

}  // namespace

fs::path locale_ordner() {
  {
    std::lock_guard lock(g_mutex);
    if (g_ordner) return *g_ordner;
  }
  // Searched for once per process; the override above is looked at on every call and wins even
  // after this value is fixed.
  static const fs::path automatisch = automatischer_ordner();
  return automatisch;
}

void locale_ordner_setzen(std::optional<fs::path> ordner) {
  {
    std::lock_guard lock(g_mutex);
    g_ordner = std::move(ordner);
  }
  // Comes after the block has released g_mutex, because caches_leeren locks it too. The cached
  // catalogues belong to the previous folder and must go.
  caches_leeren();
}

fs::path katalog_pfad(std::string_view id) {
  return locale_ordner() / std::string(id) / "LC_MESSAGES" / "fendrel.po";
}

fs::path vorlage_pfad() { return locale_ordner() / "fendrel.pot"; }

void caches_leeren() {
  std::lock_guard lock(g_mutex);
  g_kataloge.clear();
  g_oberflaeche.clear();
}

// ---------------------------------------------------------------- .po reading

bool Eintrag::uebersetzt() const {
  // A plural entry counts as translated when it has at least one form and none is empty; whether
  // the number of forms fits nplurals is not compared here.
  if (!msgid_plural) return !msgstr.empty();
  if (formen.empty()) return false;
  return std::none_of(formen.begin(), formen.end(), [](const auto& f) { return f.second.empty(); });
}

std::optional<std::string> PoDatei::kopf_wert(std::string_view name) const {
  for (const auto& [k, v] : kopf)
    if (k == name) return v;
  return std::nullopt;
}

namespace {

std::string_view strip_ascii(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Handles the escapes for newline, tab, quote and backslash; any other backslash stays in the
// text. Both characters of a pair are consumed together, so an escaped backslash followed by "n"
// yields a backslash and the letter, not a newline.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[i + 1];
      if (c == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      if (c == 't') {
        out += '\t';
        ++i;
        continue;
      }
      if (c == '"') {
        out += '"';
        ++i;
        continue;
      }
      if (c == '\\') {
        out += '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The text between the first and the last character (the quotes).
std::string_view innen(std::string_view s) {
  // Drops the outer characters without checking that they are quotes; a text shorter than two
  // characters gives an empty one.
  if (s.size() < 2) return {};
  return s.substr(1, s.size() - 2);
}

// The entry being read, gathered line by line until a blank line or the end of the text closes it.
// Unknown keywords land in felder as well and are simply not taken over.
struct Roh {
  std::map<std::string, std::string> felder;  // msgid, msgid_plural, msgstr, msgctxt, ...
  std::map<int, std::string> formen;
  bool fuzzy = false;
  std::vector<std::string> orte;
  bool leer() const { return felder.empty() && formen.empty() && !fuzzy && orte.empty(); }
};

}  // namespace

// Reads line by line with feld as the only memory of context: a keyword line sets it, a line
// starting with a quote appends to it, and a blank line ends the entry through schliessen. Nothing
// is rejected; lines that make no sense end up in fields that are not read.
PoDatei po_parsen(std::string_view text) {
  PoDatei datei;
  Roh roh;
  std::string* feld = nullptr;

  auto schliessen = [&] {
    auto id = roh.felder.find("msgid");
    if (id != roh.felder.end()) {
      // An empty msgid marks the catalogue header. Its msgstr holds one "Name: value" per line,
      // split at the first colon, so the value may contain further colons.
      if (id->second.empty()) {
        std::string_view kopf =
            roh.felder.count("msgstr") ? std::string_view(roh.felder["msgstr"]) : "";
        size_t pos = 0;
        while (pos <= kopf.size()) {
          size_t nl = kopf.find('\n', pos);
          std::string_view zeile =
              kopf.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
          size_t doppel = zeile.find(':');
          if (doppel != std::string_view::npos)
            datei.kopf.emplace_back(std::string(strip_ascii(zeile.substr(0, doppel))),
                                    std::string(strip_ascii(zeile.substr(doppel + 1))));
          if (nl == std::string_view::npos) break;
          pos = nl + 1;
        }
      } else {
        Eintrag e;
        e.msgid = id->second;
        if (auto s = roh.felder.find("msgstr"); s != roh.felder.end()) e.msgstr = s->second;
        if (auto p = roh.felder.find("msgid_plural"); p != roh.felder.end())
          e.msgid_plural = p->second;
        if (auto c = roh.felder.find("msgctxt"); c != roh.felder.end()) e.msgctxt = c->second;
        e.formen = std::move(roh.formen);
        e.fuzzy = roh.fuzzy;
        e.orte = std::move(roh.orte);
        datei.eintraege.push_back(std::move(e));
      }
    }
    // Resetting roh destroys the strings that feld points into, so feld has to be cleared with it;
    // a stray quoted line after a blank one is then ignored.
    roh = Roh{};
    feld = nullptr;
  };

  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view zeile = strip_ascii(
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // After the last line pos goes one past the size, which ends the loop; a size of pos itself
    // still stands for a final empty line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    if (zeile.empty()) {
      schliessen();
    } else if (zeile.front() == '#') {
      // Comment lines contribute only the fuzzy flag and the source locations. Obsolete entries,
      // marked "#~", also start with "#" and so drop out here.
      if (zeile.starts_with("#,") && zeile.find("fuzzy") != std::string_view::npos)
        roh.fuzzy = true;
      if (zeile.starts_with("#:")) {
        std::istringstream woerter{std::string(zeile.substr(2))};
        std::string w;
        while (woerter >> w) roh.orte.push_back(w);
      }
    } else if (zeile.front() == '"') {
      // Long texts are spread over several quoted lines; they are joined without a separator, as
      // line breaks are written as escapes.
      if (feld) *feld += unescape(innen(zeile));
    } else {
      size_t leer = zeile.find(' ');
      std::string_view wort = zeile.substr(0, leer);
      std::string_view rest =
          leer == std::string_view::npos ? std::string_view() : strip_ascii(zeile.substr(leer));
      std::string wert = unescape(innen(rest));
      if (wort.starts_with("msgstr[") && wort.ends_with("]")) {
        // For "msgstr[0]" with its 9 characters this takes 9 - 8 = 1 character from position 7,
        // the "0".
        std::string_view zahl = wort.substr(7, wort.size() - 8);
        int n = 0;
        bool ok = !zahl.empty();
        for (char c : zahl) {
          // The bound is tested before each further digit, so n stays below 10010 and cannot
          // overflow.
          if (!std::isdigit(static_cast<unsigned char>(c)) || n > 1000) {
            ok = false;
            break;
          }
          n = n * 10 + (c - '0');
        }
        if (ok) {
          feld = &(roh.formen[n] = std::move(wert));
        } else {
          // With an unusable index the value is kept under the whole word, so that its
          // continuation lines have a target of their own and are not appended to the previous
          // form.
          feld = &(roh.felder[std::string(wort)] = std::move(wert));
        }
      } else {
        feld = &(roh.felder[std::string(wort)] = std::move(wert));
      }
    }
  }
  schliessen();
  return datei;
}

PoDatei po_lesen(const fs::path& pfad) {
  std::ifstream in(pfad, std::ios::binary);
  if (!in) throw I18nError("Katalog nicht lesbar: " + pfad.string());
  std::ostringstream s;
  s << in.rdbuf();
  return po_parsen(s.str());
}

// ---------------------------------------------------------------- plural rules

struct PluralRegel::Knoten {
  // Which members count depends on art: wert for a number, op with a and b for a binary operator,
  // a alone for negation and minus, and a, b, c for condition, then and else. A fresh node is a
  // number with value 0.
  enum Art { zahl, n, nicht, minus, binaer, bedingung } art = zahl;
  unsigned long wert = 0;
  std::string op;
  std::shared_ptr<const Knoten> a, b, c;
};

namespace {

using KnotenP = std::shared_ptr<const PluralRegel::Knoten>;

// Recursive descent over the C-like formula, one method per precedence level: bedingung binds
// weakest and calls oder, then und, gleich, vergleich, summe, produkt, einstellig and primaer,
// which binds tightest. Binary levels loop and put the tree so far on the left, so n - 2 - 1 is (n
// - 2) - 1. In "n%10==1 && n!=11" the % is therefore grouped first, then the comparisons, then &&.
// Use one object per formula, since position and counters are not reset.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  KnotenP ganz() {
    KnotenP k = bedingung();
    leerzeichen();
    if (pos_ != s_.size()) fehler();
    return k;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  // Limits the recursion of nested conditions, parentheses and prefix operators. Chains such as
  // n+n+n are read in a loop without getting deeper here, which is why knoten_ counts the nodes as
  // well.
  int tiefe_ = 0;
  int knoten_ = 0;

  [[noreturn]] void fehler() const {
    throw I18nError("Pluralformel nicht lesbar an Stelle " + std::to_string(pos_) + ": " +
                    std::string(s_));
  }
  void leerzeichen() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool nimm(std::string_view t) {
    leerzeichen();
    if (s_.substr(pos_).starts_with(t)) {
      pos_ += t.size();
      return true;
    }
    return false;
  }
  // Real formulas have a few dozen nodes; a bound keeps evaluation and
  // destruction of the tree shallow whatever a catalogue holds.
  std::shared_ptr<PluralRegel::Knoten> neu() {
    if (++knoten_ > 500) fehler();
    return std::make_shared<PluralRegel::Knoten>();
  }
  KnotenP bin(std::string op, KnotenP a, KnotenP b) {
    auto k = neu();
    k->art = PluralRegel::Knoten::binaer;
    k->op = std::move(op);
    k->a = std::move(a);
    k->b = std::move(b);
    return k;
  }

  KnotenP bedingung() {
    if (++tiefe_ > 200) fehler();
    KnotenP k = oder();
    if (nimm("?")) {
      // Both branches start at the weakest level again, so a ? b : c ? d : e reads as a ? b : (c ?
      // d : e), the form most plural formulas with three or more cases take.
      KnotenP dann = bedingung();
      if (!nimm(":")) fehler();
      KnotenP sonst = bedingung();
      auto t = neu();
      t->art = PluralRegel::Knoten::bedingung;
      t->a = k;
      t->b = dann;
      t->c = sonst;
      k = t;
    }
    --tiefe_;
    return k;
  }
  KnotenP oder() {
    KnotenP k = und();
    while (nimm("||")) k = bin("||", k, und());
    return k;
  }
  KnotenP und() {
    KnotenP k = gleich();
    while (nimm("&&")) k = bin("&&", k, gleich());
    return k;
  }
  KnotenP gleich() {
    KnotenP k = vergleich();
    for (;;) {
      if (nimm("=="))
        k = bin("==", k, vergleich());
      else if (nimm("!="))
        k = bin("!=", k, vergleich());
      else
        return k;
    }
  }
  KnotenP vergleich() {
    KnotenP k = summe();
    for (;;) {
      // The two-character operators must be tried first: nimm compares prefixes, and "<" would
      // also take the start of "<=" and leave a "=" behind.
      if (nimm("<="))
        k = bin("<=", k, summe());
      else if (nimm(">="))
        k = bin(">=", k, summe());
      else if (nimm("<"))
        k = bin("<", k, summe());
      else if (nimm(">"))
        k = bin(">", k, summe());
      else
        return k;
    }
  }
  KnotenP summe() {
    KnotenP k = produkt();
    for (;;) {
      if (nimm("+"))
        k = bin("+", k, produkt());
      else if (nimm("-"))
        k = bin("-", k, produkt());
      else
        return k;
    }
  }
  KnotenP produkt() {
    KnotenP k = einstellig();
    for (;;) {
      if (nimm("*"))
        k = bin("*", k, einstellig());
      else if (nimm("/"))
        k = bin("/", k, einstellig());
      else if (nimm("%"))
        k = bin("%", k, einstellig());
      else
        return k;
    }
  }
  KnotenP einstellig() {
    leerzeichen();
    // "!=" is handled by gleich(); a lone "!" is negation
    if (pos_ < s_.size() && s_[pos_] == '!' && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) {
      ++pos_;
      if (++tiefe_ > 200) fehler();
      auto k = neu();
      k->art = PluralRegel::Knoten::nicht;
      k->a = einstellig();
      --tiefe_;
      return k;
    }
    if (nimm("-")) {
      if (++tiefe_ > 200) fehler();
      auto k = neu();
      k->art = PluralRegel::Knoten::minus;
      k->a = einstellig();
      --tiefe_;
      return k;
    }
    return primaer();
  }
  KnotenP primaer() {
    leerzeichen();
    if (nimm("(")) {
      KnotenP k = bedingung();
      if (!nimm(")")) fehler();
      return k;
    }
    if (pos_ < s_.size() && s_[pos_] == 'n') {
      ++pos_;
      // The variable must stand alone; a longer name that starts with n is an error.
      if (pos_ < s_.size() &&
          (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
        fehler();
      auto k = neu();
      k->art = PluralRegel::Knoten::n;
      return k;
    }
    if (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      unsigned long v = 0;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        // Tested before the next digit is added, so the largest value is 1000000009, which fits
        // even a 32-bit unsigned long.
        if (v > 100000000UL) fehler();
        v = v * 10 + static_cast<unsigned long>(s_[pos_++] - '0');
      }
      auto k = neu();
      k->wert = v;
      return k;
    }
    fehler();
  }
};

// Unsigned arithmetic as gettext's own evaluator does; division by zero gives 0.
unsigned long auswerten(const PluralRegel::Knoten& k, unsigned long n) {
  using K = PluralRegel::Knoten;
  switch (k.art) {
    case K::zahl:
      return k.wert;
    case K::n:
      return n;
    case K::nicht:
      return auswerten(*k.a, n) == 0 ? 1 : 0;
    case K::minus:
      // Wraps around as unsigned arithmetic does, so -1 becomes the largest unsigned long;
      // ngettext later turns away an index that is out of range.
      return 0UL - auswerten(*k.a, n);
    case K::bedingung:
      return auswerten(*k.a, n) ? auswerten(*k.b, n) : auswerten(*k.c, n);
    case K::binaer:
      break;
  }
  const std::string& op = k.op;
  // The logical operators are handled before both sides are evaluated, so the right side is only
  // computed when the left one does not decide. The result is 0 or 1, usable directly as a form
  // index.
  if (op == "&&") return auswerten(*k.a, n) && auswerten(*k.b, n) ? 1 : 0;
  if (op == "||") return auswerten(*k.a, n) || auswerten(*k.b, n) ? 1 : 0;
  unsigned long a = auswerten(*k.a, n), b = auswerten(*k.b, n);
  if (op == "==") return a == b;
  if (op == "!=") return a != b;
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  if (op == ">=") return a >= b;
  if (op == "+") return a + b;
  if (op == "-") return a - b;
  if (op == "*") return a * b;
  if (op == "/") return b == 0 ? 0 : a / b;
  if (op == "%") return b == 0 ? 0 : a % b;
  return 0;
}

}  // namespace

PluralRegel::PluralRegel() : PluralRegel(aus_kopf(STANDARD_PLURAL)) {}

// Takes apart a header such as "nplurals=2; plural=(n > 1);", which gives nplurals_ 2 and the tree
// for n > 1. Blanks around "=" are allowed. A missing part, a count below 1 or an unreadable
// formula throws I18nError; callers here catch it and carry on with a default. The formula's
// results are not compared with nplurals.
PluralRegel PluralRegel::aus_kopf(std::string_view kopf) {
  PluralRegel r(2, nullptr);
  // nplurals = <int>
  size_t p = kopf.find("nplurals");
  if (p == std::string_view::npos)
    throw I18nError("Plural-Forms ohne nplurals: " + std::string(kopf));
  p += 8;
  while (p < kopf.size() && std::isspace(static_cast<unsigned char>(kopf[p]))) ++p;
  if (p >= kopf.size() || kopf[p] != '=')
    throw I18nError("Plural-Forms ohne nplurals: " + std::string(kopf));
  ++p;
  while (p < kopf.size() && std::isspace(static_cast<unsigned char>(kopf[p]))) ++p;
  int np = 0;
  size_t start = p;
  while (p < kopf.size() && std::isdigit(static_cast<unsigned char>(kopf[p])) && np < 1000)
    np = np * 10 + (kopf[p++] - '0');
  if (p == start || np < 1)
    throw I18nError("Plural-Forms mit ungültigem nplurals: " + std::string(kopf));
  r.nplurals_ = np;
  // plural = <expression> [;]
  size_t q = kopf.find("plural", p);
  // The search begins behind the number, so the "plural" inside "nplurals" is not found; an
  // occurrence without "=" after it is passed over.
  while (q != std::string_view::npos) {
    size_t e = q + 6;
    while (e < kopf.size() && std::isspace(static_cast<unsigned char>(kopf[e]))) ++e;
    if (e < kopf.size() && kopf[e] == '=') {
      std::string_view ausdruck = strip_ascii(kopf.substr(e + 1));
      // Only one closing semicolon is removed; anything else after the formula makes Parser::ganz
      // fail, since it demands the end of the text.
      if (ausdruck.ends_with(';')) ausdruck = strip_ascii(ausdruck.substr(0, ausdruck.size() - 1));
      Parser parser(ausdruck);
      r.ausdruck_ = parser.ganz();
      return r;
    }
    q = kopf.find("plural", q + 6);
  }
  throw I18nError("Plural-Forms ohne plural: " + std::string(kopf));
}

long PluralRegel::index(unsigned long n) const {
  // Without a formula the two-form rule applies: 0 for exactly one, 1 for everything else,
  // including 0.
  if (!ausdruck_) return n == 1 ? 0 : 1;
  return static_cast<long>(auswerten(*ausdruck_, n));
}

// ---------------------------------------------------------------- catalogues

namespace {

// Builds the lookup tables for one language and never lets an I18nError out. Plural entries are
// keyed by their singular text. Of two entries with the same msgid the first one stays, because
// emplace does not overwrite.
std::shared_ptr<const Katalog> katalog_bauen(const fs::path& pfad) {
  auto k = std::make_shared<Katalog>();
  PoDatei datei;
  try {
    datei = po_lesen(pfad);
  } catch (const I18nError&) {
    return k;  // unreadable: shows German, like a missing file
  }
  k->null = false;
  std::string formen = datei.kopf_wert("Plural-Forms").value_or(std::string(STANDARD_PLURAL));
  try {
    k->regel = PluralRegel::aus_kopf(formen);
  } catch (const I18nError&) {
    k->regel = PluralRegel();  // a broken header keeps the two-form default
  }
  for (auto& e : datei.eintraege) {
    // Fuzzy entries are unconfirmed guesses in gettext's terms, so the German text is shown
    // instead.
    if (e.fuzzy) continue;
    if (e.msgid_plural) {
      if (!e.formen.empty()) k->mehrzahl.emplace(e.msgid, e.formen);
    } else if (!e.msgstr.empty()) {
      k->texte.emplace(e.msgid, e.msgstr);
    }
  }
  return k;
}

}  // namespace

std::shared_ptr<const Katalog> laden(std::string_view id) {
  {
    std::lock_guard lock(g_mutex);
    if (auto it = g_kataloge.find(id); it != g_kataloge.end()) return it->second;
  }
  // Runs without the lock, since katalog_sprache and katalog_pfad reach locale_ordner, which locks
  // g_mutex itself; reading the file also does not hold up other threads.
  std::string sprache = katalog_sprache(id);
  std::shared_ptr<const Katalog> k;
  if (sprache == VORGABE) {
    k = std::make_shared<Katalog>();
  } else {
    k = katalog_bauen(katalog_pfad(sprache));
  }
  std::lock_guard lock(g_mutex);
  // Stored under the id asked for, not the language resolved from it. If two threads built the
  // same catalogue, emplace keeps the first and both get that one.
  return g_kataloge.emplace(std::string(id), k).first->second;
}

// ---------------------------------------------------------------- current language

namespace {
// One value per thread: a new thread starts with the default and has to call einstellen itself,
// whatever language the thread that started it uses.
thread_local std::string t_sprache(VORGABE);
}

// Returns the language set before, to be handed to zuruecksetzen. Nested settings must be undone
// in reverse order, or an inner language comes back.
Token einstellen(std::string_view id) {
  Token t{t_sprache};
  t_sprache = gueltig(id);
  return t;
}

void zuruecksetzen(const Token& token) { t_sprache = gueltig(token.vorher); }

const std::string& aktuell() { return t_sprache; }

const Zahlformat& zahlformat() {
  static const Zahlformat DEUTSCH{".", ","}, ENGLISCH{",", ".", true}, SCHMAL{"\u202f", ","}, GESCHUETZT{"\u00a0", ","};
  // Decided by the language set, not by the catalogue found, so numbers keep its separators even
  // where its texts fall back. Languages not named below use the German ones.
  const std::string_view s = t_sprache;
  if (s == "en") return ENGLISCH;
  if (s == "fr") return SCHMAL;
  if (s == "pl" || s == "ru") return GESCHUETZT;
  return DEUTSCH;
}

// Regroups a number already written with "." as decimal point. "-1234567.5" becomes "-1.234.567,5"
// in German: the sign is set aside, a separator goes before each digit that has a multiple of
// three digits left (6, then 3), and the decimals are copied without rounding. The characters are
// not checked to be digits.
std::string zahl_in_sprache(std::string_view ziffern) {
  const auto& f = zahlformat();
  std::string out;
  std::string_view rest = ziffern;
  if (!rest.empty() && rest.front() == '-') {
    out += '-';
    rest.remove_prefix(1);
  }
  const auto punkt = rest.find('.');
  const std::string_view ganz = rest.substr(0, punkt);
  for (std::size_t i = 0; i < ganz.size(); ++i) {
    if (i > 0 && (ganz.size() - i) % 3 == 0) out += f.tausender;
    out += ganz[i];
  }
  if (punkt != std::string_view::npos) {
    out += f.dezimal;
    out += rest.substr(punkt + 1);
  }
  return out;
}

// ---------------------------------------------------------------- translating

std::string gettext(std::string_view text) {
  // The source texts are in the default language, so no catalogue is loaded for it.
  if (t_sprache == VORGABE) return std::string(text);
  auto k = laden(t_sprache);
  if (auto it = k->texte.find(text); it != k->texte.end()) return it->second;
  return std::string(text);
}

// Looks the entry up by its singular and picks the form by the catalogue's rule: in Polish 5 gives
// index 2 and so msgstr[2]. If the entry, the form or its text is missing, the German pair is used
// with the simple rule of singular for exactly 1.
std::string ngettext(std::string_view singular, std::string_view plural, unsigned long n) {
  if (t_sprache != VORGABE) {
    auto k = laden(t_sprache);
    if (auto it = k->mehrzahl.find(singular); it != k->mehrzahl.end()) {
      long i = k->regel.index(n);
      if (auto f = it->second.find(static_cast<int>(i));
          i >= 0 && i < 100000 && f != it->second.end() && !f->second.empty())
        return f->second;
    }
  }
  return std::string(n == 1 ? singular : plural);
}

namespace {

// Writes values the way Python's %s does: True, False, None, and a whole float with ".0" if the
// dump shows neither point nor exponent. Texts are taken out directly, since dump() would put them
// in quotes.
std::string als_text(const util::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    std::string s = v.dump();
    if (d == static_cast<double>(static_cast<long long>(d)) &&
        s.find_first_of(".e") == std::string::npos)
      s += ".0";
    return s;
  }
  return v.dump();
}

}  // namespace

// Fills placeholders of the form %(name)s and %(name)d. In "%(n)d Dateien" with n = 3 the bracket
// closes at position 3, the name is "n", the kind "d" at position 4, and copying resumes with the
// blank. "%%" gives one percent sign. Inserted values are not scanned again, and values without a
// placeholder are ignored.
std::string formatieren(std::string_view text, const util::Json& werte) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '(') {
      size_t zu = text.find(')', i + 2);
      if (zu == std::string_view::npos || zu + 1 >= text.size())
        throw I18nError("Platzhalter nicht geschlossen in: " + std::string(text));
      std::string name(text.substr(i + 2, zu - i - 2));
      char art = text[zu + 1];
      // A missing value throws instead of leaving a gap, so a translation must not use names that
      // the caller does not supply.
      if (!werte.is_object() || !werte.contains(name))
        throw I18nError("Wert fehlt für Platzhalter " + name);
      const auto& v = werte.at(name);
      if (art == 's') {
        out += als_text(v);
      } else if (art == 'd') {
        if (v.is_number_integer() || v.is_number_unsigned())
          out += v.dump();
        else if (v.is_number_float())
          out += std::to_string(static_cast<long long>(v.get<double>()));
        else
          throw I18nError("Platzhalter " + name + " braucht eine Zahl");
      } else {
        throw I18nError("Unbekannte Platzhalterart in: " + std::string(text));
      }
      i = zu + 1;
      continue;
    }
    out += '%';  // a lone percent sign stays as it is
  }
  return out;
}

// Gives an object with the language really used, the single texts and the plural lists, cached
// under the id asked for. For the default language, or if the catalogue is missing or unreadable,
// texte and mehrzahl stay empty. As in laden, the file is read without holding g_mutex, and the
// first finished result is the one kept.
const util::Json& fuer_oberflaeche(std::string_view id) {
  {
    std::lock_guard lock(g_mutex);
    if (auto it = g_oberflaeche.find(id); it != g_oberflaeche.end()) return *it->second;
  }
  std::string sprache = katalog_sprache(id);
  auto ergebnis = std::make_shared<util::Json>(util::Json::object());
  (*ergebnis)["sprache"] = sprache;
  util::Json texte = util::Json::object();
  util::Json mehrzahl = util::Json::object();
  std::error_code ec;
  if (sprache != VORGABE && fs::is_regular_file(katalog_pfad(sprache), ec)) {
    try {
      PoDatei datei = po_lesen(katalog_pfad(sprache));
      // Stays 2 when the header's plural rule cannot be read, in line with the two-form default of
      // katalog_bauen.
      int anzahl = 2;
      try {
        anzahl = PluralRegel::aus_kopf(
                     datei.kopf_wert("Plural-Forms").value_or(std::string(STANDARD_PLURAL)))
                     .anzahl();
      } catch (const I18nError&) {
      }
      for (const auto& e : datei.eintraege) {
        if (e.fuzzy) continue;
        // One location under "oberflaeche/" is enough, even if the text is used elsewhere too.
        bool vorne = std::any_of(e.orte.begin(), e.orte.end(), [](const std::string& o) {
          return o.starts_with("oberflaeche/");
        });
        if (!vorne) continue;
        if (e.msgid_plural) {
          if (e.formen.empty()) continue;
          util::Json liste = util::Json::array();
          // The list gets exactly anzahl places, so a position equals the form index; a form
          // missing from the catalogue becomes an empty text rather than shifting the later ones.
          for (int i = 0; i < anzahl; ++i) {
            auto f = e.formen.find(i);
            liste.push_back(f != e.formen.end() ? f->second : std::string());
          }
          mehrzahl[e.msgid] = std::move(liste);
        } else if (!e.msgstr.empty()) {
          texte[e.msgid] = e.msgstr;
        }
      }
    } catch (const I18nError&) {
    }
  }
  (*ergebnis)["texte"] = std::move(texte);
  (*ergebnis)["mehrzahl"] = std::move(mehrzahl);
  std::lock_guard lock(g_mutex);
  return *g_oberflaeche.emplace(std::string(id), ergebnis).first->second;
}

}  // namespace fendrel::i18n
