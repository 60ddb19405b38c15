/*
 * Gathers the translatable texts of the program and keeps the translation catalogues in step with
 * them. Three scanners, for C++ sources, HTML templates and the TypeScript interface, turn file
 * contents into finds with a text, an optional plural and a place; einsammeln merges these by text
 * into one list. From that list angleichen rewrites the template and the language files, while
 * pruefen only compares the files with it and returns problem lines. A collected text that is
 * missing from a catalogue stays a problem in pruefen until angleichen has run. befehl maps the
 * command words to these steps and to the plural table written for the interface.
 */
#include "fendrel/core/katalog.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::katalog {

namespace {

// Calls of these names carry texts. The set also seeds the search for short names and helpers in
// aus_cpp, which add further names for one file only.
const std::set<std::string, std::less<>> MARKEN = {"_", "gettext", "ngettext", "vormerken", "vormerken_formen"};

// --- C++ tokens -------------------------------------------------------------------------

struct Token {
  // Numbers and character literals become sonst. They must stay in the stream, because an argument
  // containing one is then not taken for a pure text.
  enum class Art { name, text, zeichen, sonst } art;
  std::string wert;  // name, the decoded string, or the punctuation character
  int zeile;
};

// Bytes from 0x80 up count as letters, so a name with UTF-8 characters stays one token.
bool name_anfang(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool name_teil(char c) { return name_anfang(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Splits C++ source into tokens in a single pass. The position i_ and the line zeile_ move
// together: a branch that steps over a newline must count it, or the places reported for later
// finds and errors shift. The text is only viewed, so it must outlive the object.
class Zerleger {
 public:
  Zerleger(std::string_view text, const std::string& name) : t_(text), name_(name) {}

  std::vector<Token> alle() {
    std::vector<Token> out;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '\n') {
        ++zeile_;
        ++i_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
      } else if (c == '/' && naechstes(1) == '/') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else if (c == '/' && naechstes(1) == '*') {
        auto e = t_.find("*/", i_ + 2);
        if (e == std::string_view::npos) fehler("unbeendeter Kommentar");
        zaehle(i_, e + 2);
        i_ = e + 2;
      } else if (c == '#' && zeilenanfang()) {
        // Preprocessor lines (with continuations) hold no calls we mark.
        while (i_ < t_.size() && t_[i_] != '\n') {
          // At a continuation this steps onto the newline and the increment below steps over it,
          // so the loop runs on into the next line. The newline that really ends the directive is
          // left to the main loop, which counts it.
          if (t_[i_] == '\\' && naechstes(1) == '\n') {
            ++zeile_;
            ++i_;
          }
          ++i_;
        }
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 (c == '.' && std::isdigit(static_cast<unsigned char>(naechstes(1))))) {
        // Numbers, with digit separators (1'000) and suffixes.
        while (i_ < t_.size() && (name_teil(t_[i_]) || t_[i_] == '.' || t_[i_] == '\'' ||
                                  ((t_[i_] == '+' || t_[i_] == '-') && (t_[i_ - 1] == 'e' || t_[i_ - 1] == 'E' ||
                                                                          t_[i_ - 1] == 'p' || t_[i_ - 1] == 'P'))))
          ++i_;
        // The value of a number is dropped; later steps only need to know that something other
        // than a text stood here.
        out.push_back({Token::Art::sonst, "0", zeile_});
      } else if (name_anfang(c)) {
        auto s = i_;
        while (i_ < t_.size() && name_teil(t_[i_])) ++i_;
        std::string n(t_.substr(s, i_ - s));
        // Raw strings must be told apart before the plain prefixes: their content has no escapes
        // and may span lines, which literal() would reject.
        if (i_ < t_.size() && t_[i_] == '"' && (n == "R" || n == "u8R" || n == "uR" || n == "UR" || n == "LR")) {
          out.push_back({Token::Art::text, roh(), zeile_});
        } else if (i_ < t_.size() && (t_[i_] == '"' || t_[i_] == '\'') && (n == "u8" || n == "u" || n == "U" || n == "L")) {
          // The prefix yields no token and the next turn reads the quote, so u8"Datei" gives the
          // same text token as "Datei".
          continue;  // the literal follows
        } else {
          out.push_back({Token::Art::name, n, zeile_});
        }
      } else if (c == '"') {
        // Saved beforehand, because literal() raises zeile_ when the string contains a line
        // continuation.
        int z = zeile_;
        out.push_back({Token::Art::text, literal('"'), z});
      } else if (c == '\'') {
        // Decoded only to get past it. Otherwise a quote or parenthesis inside a character literal
        // would open a string or upset the nesting count in aus_cpp.
        literal('\'');
        out.push_back({Token::Art::sonst, "'", zeile_});
      } else if (c == ':' && naechstes(1) == ':') {
        // Kept as one token so that aus_cpp can walk a qualified name in steps of name and "::".
        out.push_back({Token::Art::zeichen, "::", zeile_});
        i_ += 2;
      } else {
        out.push_back({Token::Art::zeichen, std::string(1, c), zeile_});
        ++i_;
      }
    }
    return out;
  }

 private:
  // Gives a zero character beyond the end, so callers can look ahead without a range check.
  char naechstes(std::size_t n) const { return i_ + n < t_.size() ? t_[i_ + n] : '\0'; }
  // A "#" opens a directive only if nothing but blanks and tabs precede it on its line; the start
  // of the text counts as a line start.
  bool zeilenanfang() const {
    for (auto j = i_; j > 0; --j) {
      char c = t_[j - 1];
      if (c == '\n') return true;
      if (c != ' ' && c != '\t') return false;
    }
    return true;
  }
  // Adds the newlines in the half-open range from von to bis. Call it before i_ moves, as the old
  // position is the start of the range.
  void zaehle(std::size_t von, std::size_t bis) { zeile_ += static_cast<int>(std::count(t_.begin() + von, t_.begin() + bis, '\n')); }
  [[noreturn]] void fehler(const std::string& was) const {
    throw KatalogFehler(name_ + ":" + std::to_string(zeile_) + ": " + was);
  }

  // Expects i_ on the opening quote and leaves it behind the closing one. The end mark includes
  // the delimiter: for R"x(a)b)x" it is )x" and so the first parenthesis does not end the text,
  // which becomes a)b.
  std::string roh() {
    // R"delim( ... )delim"
    auto auf = t_.find('(', i_);
    if (auf == std::string_view::npos) fehler("unbeendete Zeichenkette");
    std::string ende = ")" + std::string(t_.substr(i_ + 1, auf - i_ - 1)) + "\"";
    auto e = t_.find(ende, auf + 1);
    if (e == std::string_view::npos) fehler("unbeendete Zeichenkette");
    std::string wert(t_.substr(auf + 1, e - auf - 1));
    zaehle(i_, e);
    i_ = e + ende.size();
    return wert;
  }

  // Decodes a quoted literal ending in q, with i_ on the opening quote at entry and behind the
  // closing one on return. A bare newline or the end of the text before q is an error, so a
  // missing quote cannot swallow the rest of the file.
  std::string literal(char q) {
    ++i_;
    std::string out;
    while (true) {
      if (i_ >= t_.size() || t_[i_] == '\n') fehler("unbeendete Zeichenkette");
      char c = t_[i_++];
      if (c == q) break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) fehler("unbeendete Zeichenkette");
      char e = t_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          unsigned v = static_cast<unsigned>(e - '0');
          // The first digit is already in v and at most two more follow, so an octal escape ends
          // after three digits. For \101 v goes 1, 8, 65, which is "A".
          for (int k = 0; k < 2 && i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '7'; ++k) v = v * 8 + (t_[i_++] - '0');
          out += static_cast<char>(v);
          break;
        }
        case 'x': {
          unsigned v = 0;
          while (i_ < t_.size() && std::isxdigit(static_cast<unsigned char>(t_[i_]))) {
            char h = static_cast<char>(std::tolower(static_cast<unsigned char>(t_[i_++])));
            // A hex escape takes as many digits as follow, and the mask keeps the low byte: \x41
            // gives 4, then 65. Digits sort before letters in ASCII, so one comparison tells the
            // two apart.
            v = (v * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : h - 'a' + 10)) & 0xFF;
          }
          out += static_cast<char>(v);
          break;
        }
        case 'u': case 'U': {
          std::size_t n = e == 'u' ? 4 : 8;
          unsigned long cp = 0;
          for (std::size_t k = 0; k < n; ++k, ++i_) {
            if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) fehler("ungültiges Zeichen");
            char h = static_cast<char>(std::tolower(static_cast<unsigned char>(t_[i_])));
            cp = cp * 16 + static_cast<unsigned long>(h <= '9' ? h - '0' : h - 'a' + 10);
          }
          if (cp > 0x10FFFF) fehler("ungültiges Zeichen");
          util::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        // A backslash before a newline joins the lines: nothing is added to the text, but the line
        // still counts.
        case '\n': ++zeile_; break;
        default: out += e;  // \" \' \\ \?
      }
    }
    return out;
  }

  std::string_view t_;
  std::string name_;
  std::size_t i_ = 0;
  int zeile_ = 1;
};

// Merges one find into the list. The index holds positions and not pointers, because the vector
// may move its entries as it grows. Entries keep the order of their first find, and a repeated
// text only gains another place.
void hinzufuegen(std::vector<i18n::Eintrag>& eintraege, std::map<std::string, std::size_t>& index, const Fund& f) {
  auto it = index.find(f.msgid);
  if (it == index.end()) {
    i18n::Eintrag e;
    e.msgid = f.msgid;
    e.msgid_plural = f.msgid_plural;
    e.orte.push_back(f.ort);
    // Taken before the push, when the size equals the position the new entry will get.
    index[f.msgid] = eintraege.size();
    eintraege.push_back(std::move(e));
    return;
  }
  auto& e = eintraege[it->second];
  e.orte.push_back(f.ort);
  // A text first found without a plural gets it from a later find; once set, the plural is kept.
  if (!e.msgid_plural && f.msgid_plural) e.msgid_plural = f.msgid_plural;
}

// Lists the regular files under wurzel whose extension, dot included, is in endungen. A missing
// directory gives an empty list.
std::vector<fs::path> dateien(const fs::path& wurzel, const std::vector<std::string>& endungen, bool rekursiv) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(wurzel, ec)) return out;
  auto passt = [&](const fs::path& p) {
    return std::find(endungen.begin(), endungen.end(), p.extension().string()) != endungen.end();
  };
  if (rekursiv) {
    for (auto it = fs::recursive_directory_iterator(wurzel, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && passt(it->path())) out.push_back(it->path());
  } else {
    for (const auto& e : fs::directory_iterator(wurzel, ec))
      if (e.is_regular_file() && passt(e.path())) out.push_back(e.path());
  }
  // Directory iteration has no fixed order. Sorting keeps the order of entries and places in the
  // catalogues the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Quotes a text for a PO file. Newlines are escaped, so a msgid or msgstr stays on one line
// however many lines the text has.
std::string zitiert(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A text as a source-code literal in single quotes, for the problem lines.
std::string literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> angebotene() {
  std::vector<std::string> out;
  for (const auto& s : i18n::SPRACHEN()) out.emplace_back(s.id);
  return out;
}

fs::path katalog_datei(const Quellen& q, const std::string& id) { return q.locale / id / "LC_MESSAGES" / "fendrel.po"; }
fs::path vorlage_datei(const Quellen& q) { return q.locale / "fendrel.pot"; }

// A missing header falls back to the standard rule and an unreadable one to the default-built
// rule, so a bad Plural-Forms line does not stop the writing or checking of a catalogue.
i18n::PluralRegel regel_aus(const std::optional<std::string>& kopf) {
  try {
    return i18n::PluralRegel::aus_kopf(kopf.value_or(std::string(i18n::STANDARD_PLURAL)));
  } catch (const std::exception&) {
    return i18n::PluralRegel();
  }
}

// The names inside %(name)s, sorted and with repeats kept. Comparing two results therefore ignores
// word order but notices a placeholder used twice on one side only.
std::vector<std::string> platzhalter(std::string_view text) {
  static const util::Regex P(R"(%\(([a-z_]+)\)s)");
  std::vector<std::string> out;
  for (const auto& m : P.finditer(text)) out.push_back(m.str(1));
  std::sort(out.begin(), out.end());
  return out;
}

// The first {name} in the text, if there is one; pruefen reports it, since catalogues use the
// %(name)s form.
std::optional<std::string> klammer(std::string_view text) {
  static const util::Regex B(R"(\{[a-z_]+\})");
  if (auto m = B.search(text)) return m->str();
  return std::nullopt;
}

}  // namespace

// The paths hang off the source directory fixed at build time. paket lies two levels below that
// root, hence the two steps up to reach the interface sources.
Quellen standard_quellen() {
  Quellen q;
  q.paket = fs::path(FENDREL_SOURCE_DIR) / "src" / "fendrel";
  q.vorlagen = q.paket / "web" / "templates";
  q.oberflaeche = q.paket.parent_path().parent_path() / "oberflaeche" / "src";
  q.locale = q.paket / "locale";
  return q;
}

// --- collecting -------------------------------------------------------------------------

std::vector<Fund> aus_cpp(std::string_view text, const std::string& name) {
  auto tokens = Zerleger(text, name).alle();
  // Two passes widen this set with the file's own names before the third looks for calls, so a
  // short name or helper also counts where it is used above its definition.
  std::set<std::string, std::less<>> erlaubt = MARKEN;
  // The file's own short names: `NAME = [&] [a::b::]MARKE ;`
  for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
    if (tokens[i].art != Token::Art::name || tokens[i + 1].wert != "=") continue;
    // For `tr = &a::b::gettext;` j skips the "&", then walks a, b and gettext; letzter ends as
    // gettext and j stands on the semicolon.
    std::size_t j = i + 2;
    if (tokens[j].wert == "&") ++j;
    if (j < tokens.size() && tokens[j].wert == "::") ++j;
    std::string letzter;
    while (j < tokens.size() && tokens[j].art == Token::Art::name) {
      letzter = tokens[j].wert;
      if (j + 1 < tokens.size() && tokens[j + 1].wert == "::") j += 2;
      else {
        ++j;
        break;
      }
    }
    // The semicolon keeps out `x = gettext("a")`, where a parenthesis follows. The lookup is in
    // MARKEN and not in erlaubt, so a short name for another short name is not followed.
    if (!letzter.empty() && MARKEN.count(letzter) && j < tokens.size() && tokens[j].wert == ";")
      erlaubt.insert(tokens[i].wert);
  }
  // The file's own translating helpers: a function whose first parameter is
  // `const char* P` and whose body passes P to a marker, `NAME(const char* P,
  // ...) { ... gettext(P) ... }`; its calls carry texts like the marker's.
  for (std::size_t i = 0; i + 6 < tokens.size(); ++i) {
    if (tokens[i].art != Token::Art::name || tokens[i + 1].wert != "(" || tokens[i + 2].wert != "const" ||
        tokens[i + 3].wert != "char" || tokens[i + 4].wert != "*" || tokens[i + 5].art != Token::Art::name)
      continue;
    const std::string& param = tokens[i + 5].wert;
    std::size_t j = i + 6;
    int tiefe = 0;
    for (; j < tokens.size(); ++j) {  // to the end of the parameter list
      if (tokens[j].wert == "(") ++tiefe;
      // A closing parenthesis at depth 0 ends the list, any other only lowers the depth. With a
      // further parameter `int (*g)(int)` the depth goes 1, 0, 1, 0 before the final one matches.
      if (tokens[j].wert == ")" && tiefe-- == 0) break;
    }
    // Only a body directly behind the parameter list is searched; a prototype ending in a
    // semicolon is passed over.
    if (j + 1 >= tokens.size() || tokens[j + 1].wert != "{") continue;
    tiefe = 0;
    // Starts on the opening brace, so the depth is 1 at once and its return to 0 marks the end of
    // the body.
    for (std::size_t k = j + 1; k < tokens.size(); ++k) {
      if (tokens[k].wert == "{") ++tiefe;
      if (tokens[k].wert == "}" && --tiefe == 0) break;
      // The parameter must be the marker's sole argument, as in gettext(P).
      if (k + 3 < tokens.size() && tokens[k].art == Token::Art::name && MARKEN.count(tokens[k].wert) &&
          tokens[k + 1].wert == "(" && tokens[k + 2].wert == param && tokens[k + 3].wert == ")") {
        erlaubt.insert(tokens[i].wert);
        break;
      }
    }
  }

  std::vector<Fund> out;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].art != Token::Art::name || tokens[i + 1].wert != "(" || !erlaubt.count(tokens[i].wert)) continue;
    // A declaration or definition (a type before the name) is no call.
    if (i > 0 && tokens[i - 1].art == Token::Art::name && tokens[i - 1].wert != "return") continue;
    // The arguments up to the matching parenthesis, split at top-level commas.
    std::vector<std::vector<const Token*>> argumente(1);
    int tiefe = 0;
    std::size_t j = i + 2;
    for (; j < tokens.size(); ++j) {
      const auto& t = tokens[j];
      // The kind is checked as well as the value, so a text that consists of a bracket does not
      // change the depth.
      if (t.art == Token::Art::zeichen && (t.wert == "(" || t.wert == "[" || t.wert == "{")) ++tiefe;
      if (t.art == Token::Art::zeichen && (t.wert == ")" || t.wert == "]" || t.wert == "}")) {
        // At depth 0 this is the call's own closing parenthesis. In `_(f(a, "b"), "c")` the comma
        // within f lies at depth 1, so the call has two arguments and not three.
        if (tiefe == 0) break;
        --tiefe;
      }
      if (tiefe == 0 && t.art == Token::Art::zeichen && t.wert == ",") {
        argumente.emplace_back();
        continue;
      }
      // Points into tokens, which therefore must not change while argumente is in use.
      argumente.back().push_back(&t);
    }
    // The tokens ran out before the call was closed. The error names the line of the call, not the
    // end of the file.
    if (j >= tokens.size()) throw KatalogFehler(name + ":" + std::to_string(tokens[i].zeile) + ": unbeendeter Aufruf");
    std::vector<std::string> texte;
    for (const auto& arg : argumente) {
      if (arg.empty()) continue;
      // Only arguments made up wholly of literals count. `ngettext("%(n)s Datei", "%(n)s Dateien",
      // n)` yields two texts, singular and plural, and n is dropped.
      bool nur_text = std::all_of(arg.begin(), arg.end(), [](const Token* t) { return t->art == Token::Art::text; });
      if (!nur_text) continue;
      std::string s;
      for (const auto* t : arg) s += t->wert;  // adjacent literals are one string
      texte.push_back(std::move(s));
    }
    // Calls that pass only variables yield nothing, such as the gettext(P) inside a helper; there
    // the texts come from the helper's own calls.
    if (texte.empty()) continue;
    Fund f{texte[0], std::nullopt, name + ":" + std::to_string(tokens[i].zeile)};
    if (texte.size() > 1) f.msgid_plural = texte[1];
    out.push_back(std::move(f));
  }
  return out;
}

namespace {
std::string js_entschluesseln(std::string s) {
  // Copies up to each hit and goes on behind it, so the inserted text is not searched again in the
  // same pass.
  auto ersetze = [&](const std::string& a, const std::string& b) {
    std::string out;
    std::size_t i = 0;
    while (true) {
      auto p = s.find(a, i);
      if (p == std::string::npos) break;
      out += s.substr(i, p - i) + b;
      i = p + a.size();
    }
    out += s.substr(i);
    s = out;
  };
  ersetze("\\\"", "\"");
  ersetze("\\n", "\n");
  ersetze("\\\\", "\\");
  return s;
}

// Lines count from 1: the newlines before pos, plus one.
int zeile_bei(std::string_view text, std::size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}
}  // namespace

// Finds tn("a", "b") and t("a") with double-quoted literals. The look-behind rejects longer names
// and member calls, so neither split("x") nor o.t("x") matches. The finds with a plural come
// first, then the simple ones, rather than in text order.
std::vector<Fund> aus_oberflaeche(std::string_view text, const std::string& name) {
  static const std::string S = R"re("((?:[^"\\]|\\.)*)")re";
  static const util::Regex MEHR(R"((?<![A-Za-z0-9_.$])tn\(\s*)" + S + R"(\s*,\s*)" + S, util::re_dotall);
  static const util::Regex EINS(R"((?<![A-Za-z0-9_.$])t\(\s*)" + S, util::re_dotall);
  std::vector<Fund> out;
  for (const auto& m : MEHR.finditer(text))
    out.push_back({js_entschluesseln(m.str(1)), js_entschluesseln(m.str(2)), name + ":" + std::to_string(zeile_bei(m.subject(), m.start()))});
  for (const auto& m : EINS.finditer(text))
    out.push_back({js_entschluesseln(m.str(1)), std::nullopt, name + ":" + std::to_string(zeile_bei(m.subject(), m.start()))});
  return out;
}

std::vector<Fund> aus_vorlage(std::string_view text, const std::string& name) {
  // Translation calls inside the template's expressions, and translation blocks.
  static const std::string S = R"re((?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'))re";
  // S brings two groups per literal, one for each kind of quote. Group 1 is therefore the called
  // name, 2 or 3 the first text and 4 or 5 the second; adding a group to S shifts these numbers.
  static const util::Regex AUFRUF(R"((?<![A-Za-z0-9_.])(_|gettext|ngettext)\(\s*)" + S + R"((?:\s*,\s*)" + S + ")?",
                                  util::re_dotall);
  // Group 1 is the block's text up to pluralize or, without that, up to endtrans. Group 2 is the
  // part behind pluralize and is unmatched in blocks without one.
  static const util::Regex BLOCK(R"(\{%-?\s*trans\b[^%]*%\}(.*?)(?:\{%-?\s*pluralize\b[^%]*%\}(.*?))?\{%-?\s*endtrans\s*-?%\})",
                                 util::re_dotall);
  // Calls and blocks are found by separate searches; the position allows sorting them back into
  // text order.
  struct Stelle {
    std::size_t pos;
    Fund f;
  };
  std::vector<Stelle> s;
  for (const auto& m : AUFRUF.finditer(text)) {
    Fund f{m.matched(2) ? m.str(2) : m.str(3), std::nullopt, ""};
    f.msgid = js_entschluesseln(f.msgid);
    // A second literal counts as the plural only for ngettext; behind the other names it is
    // ignored.
    if (m.str(1) == "ngettext" && (m.matched(4) || m.matched(5)))
      f.msgid_plural = js_entschluesseln(m.matched(4) ? m.str(4) : m.str(5));
    f.ort = name + ":" + std::to_string(zeile_bei(m.subject(), m.start()));
    s.push_back({m.start(), f});
  }
  static const util::Regex VAR(R"(\{\{\s*([a-z_]+)\s*\}\})");
  for (const auto& m : BLOCK.finditer(text)) {
    // Trims the outer whitespace first, then rewrites the variables: " {{ n }} Belege " becomes
    // "%(n)s Belege", the same placeholder form pruefen checks.
    auto norm = [](std::string_view t) { return VAR.sub("%(\\1)s", util::Regex(R"(^\s+|\s+$)").sub("", t)); };
    Fund f{norm(m.group(1)), std::nullopt, name + ":" + std::to_string(zeile_bei(m.subject(), m.start()))};
    if (m.matched(2)) f.msgid_plural = norm(m.group(2));
    s.push_back({m.start(), f});
  }
  std::sort(s.begin(), s.end(), [](const Stelle& a, const Stelle& b) { return a.pos < b.pos; });
  std::vector<Fund> out;
  for (auto& x : s) out.push_back(std::move(x.f));
  return out;
}

// Templates come first, then C++ sources, then the interface. This order fixes the order of
// entries in the written files and decides which find supplies the plural of a shared text.
std::vector<i18n::Eintrag> einsammeln(const Quellen& q) {
  std::vector<i18n::Eintrag> eintraege;
  std::map<std::string, std::size_t> index;
  for (const auto& p : dateien(q.vorlagen, {".html"}, false))
    for (const auto& f : aus_vorlage(util::read_file(p), "web/templates/" + p.filename().string()))
      hinzufuegen(eintraege, index, f);
  for (const auto& p : dateien(q.paket, {".cpp", ".hpp", ".h", ".cc"}, true)) {
    auto stamm = p.stem().string();
    // The translation module and this tool define the marking names themselves.
    if (p.parent_path() == q.paket && (stamm == "i18n" || stamm == "katalog")) continue;
    auto rel = fs::relative(p, q.paket).generic_string();
    for (const auto& f : aus_cpp(util::read_file(p), rel)) hinzufuegen(eintraege, index, f);
  }
  std::error_code ec;
  if (fs::is_directory(q.oberflaeche, ec)) {
    for (const char* endung : {".ts", ".tsx"}) {
      for (const auto& p : dateien(q.oberflaeche, {endung}, true)) {
        auto rel = fs::relative(p, q.oberflaeche);
        // Only the directories below the interface root are compared, at whatever depth; a file
        // that is itself named tests would not be left out.
        bool in_tests = false;
        for (const auto& teil : rel.parent_path())
          if (teil == "tests") in_tests = true;
        if (in_tests || p.filename() == "sprache.ts") continue;
        for (const auto& f : aus_oberflaeche(util::read_file(p), "oberflaeche/src/" + rel.generic_string()))
          hinzufuegen(eintraege, index, f);
      }
    }
  }
  return eintraege;
}

// --- writing and aligning ----------------------------------------------------------------

void po_schreiben(const fs::path& pfad, const std::vector<std::pair<std::string, std::string>>& kopf,
                  const std::vector<i18n::Eintrag>& eintraege) {
  // The whole file is built in memory and handed over in one write at the end. The entry with the
  // empty msgid is the PO header, and the lines of kopf continue its msgstr.
  std::string out = "# fendrel: Texte der Oberfläche. Quelle ist Deutsch im Code;\n"
                    "# Übersetzer füllen nur die msgstr-Werte aus. Neue Texte sammelt: fendrel katalog einsammeln\n"
                    "msgid \"\"\nmsgstr \"\"\n";
  std::optional<std::string> pf;
  for (const auto& [k, v] : kopf) {
    // Writes a backslash and an n inside the quotes, then a real line break: "Language: en\n"
    // stands on its own line.
    out += "\"" + k + ": " + v + "\\n\"\n";
    if (k == "Plural-Forms") pf = v;
  }
  // Without a Plural-Forms pair in kopf the standard rule sets the number of empty forms.
  const int formen = regel_aus(pf).anzahl();
  for (const auto& e : eintraege) {
    out += "\n";
    for (const auto& o : e.orte) out += "#: " + o + "\n";
    if (e.fuzzy) out += "#, fuzzy\n";
    out += "msgid " + zitiert(e.msgid) + "\n";
    if (!e.msgid_plural) {
      out += "msgstr " + zitiert(e.msgstr) + "\n";
      continue;
    }
    out += "msgid_plural " + zitiert(*e.msgid_plural) + "\n";
    // A plural entry without forms gets one empty line per form, msgstr[0] and msgstr[1] for a
    // rule with two, so translators see how many are needed. Existing forms are written as they
    // are, even if their number does not fit; pruefen reports that.
    if (e.formen.empty()) {
      for (int i = 0; i < formen; ++i) out += "msgstr[" + std::to_string(i) + "] \"\"\n";
    } else {
      for (const auto& [i, f] : e.formen) out += "msgstr[" + std::to_string(i) + "] " + zitiert(f) + "\n";
    }
  }
  fs::create_directories(pfad.parent_path());
  util::write_atomic(pfad, out);
}

// Writes the template afresh and rebuilds the language files from it, taking over translations by
// exact msgid. Texts gone from the code drop out with their translations, and a reworded German
// text counts as new and starts empty. Returns the number of open texts per language.
std::vector<std::pair<std::string, int>> angleichen(const Quellen& q, std::optional<std::vector<std::string>> sprachen) {
  auto vorlage = einsammeln(q);
  po_schreiben(vorlage_datei(q), {{"Language", ""}, {"Plural-Forms", std::string(i18n::STANDARD_PLURAL)}}, vorlage);
  std::vector<std::pair<std::string, int>> offen;
  for (const auto& id : sprachen.value_or(angebotene())) {
    // German is the language of the texts in the code, so it has no catalogue.
    if (id == "de") continue;
    auto pfad = katalog_datei(q, id);
    i18n::PoDatei alt;
    std::error_code ec;
    if (fs::exists(pfad, ec)) alt = i18n::po_lesen(pfad);
    // The rule in the existing file takes precedence over the built-in one, since its forms were
    // written for that rule. A missing file leaves alt empty, and the built-in rule applies.
    auto pf = alt.kopf_wert("Plural-Forms").value_or(i18n::plural_formen(id));
    // Points into alt.eintraege, so alt must stay unchanged while this map is in use. If a msgid
    // occurs twice, the later entry wins.
    std::map<std::string, const i18n::Eintrag*> bisher;
    for (const auto& e : alt.eintraege) bisher[e.msgid] = &e;
    std::vector<i18n::Eintrag> neu;
    int n = 0;
    for (const auto& t : vorlage) {
      i18n::Eintrag e;
      e.msgid = t.msgid;
      e.msgid_plural = t.msgid_plural;
      e.orte = t.orte;
      if (auto it = bisher.find(t.msgid); it != bisher.end()) {
        e.msgstr = it->second->msgstr;
        e.formen = it->second->formen;
        e.fuzzy = it->second->fuzzy;
      }
      // A fuzzy entry is open even though it has a text: of 10 texts with 3 empty and 1 fuzzy, n
      // is 4.
      if (!e.uebersetzt() || e.fuzzy) ++n;
      neu.push_back(std::move(e));
    }
    // Only these two header fields are written; others in the old file are not carried over.
    po_schreiben(pfad, {{"Language", id}, {"Plural-Forms", pf}}, neu);
    offen.emplace_back(id, n);
  }
  return offen;
}

// Compares the catalogues with the texts in the code and writes nothing; an empty result means no
// problem. The checks on an entry run from coarse to fine and stop at the first hit, so one
// catalogue entry gives at most one line.
std::vector<std::string> pruefen(const Quellen& q, std::optional<std::vector<std::string>> sprachen) {
  auto gesammelt = einsammeln(q);
  std::set<std::string> ids;
  for (const auto& e : gesammelt) ids.insert(e.msgid);
  std::vector<std::string> probleme;
  for (const auto& id : sprachen.value_or(angebotene())) {
    if (id == "de") continue;
    auto pfad = katalog_datei(q, id);
    std::error_code ec;
    if (!fs::exists(pfad, ec)) {
      probleme.push_back(id + ": Katalog fehlt (" + pfad.string() + ")");
      continue;
    }
    auto po = i18n::po_lesen(pfad);
    if (po.kopf_wert("Language").value_or("") != id)
      probleme.push_back(id + ": Kopf braucht „Language: " + id + "“");
    std::set<std::string> vorhanden;
    for (const auto& e : po.eintraege) vorhanden.insert(e.msgid);
    for (const auto& e : gesammelt)
      if (!vorhanden.count(e.msgid)) probleme.push_back(id + ": fehlt (einsammeln): " + literal(e.msgid));
    const int formen = regel_aus(po.kopf_wert("Plural-Forms")).anzahl();
    for (const auto& e : po.eintraege) {
      auto q_id = literal(e.msgid);
      if (!ids.count(e.msgid)) {
        probleme.push_back(id + ": nicht mehr im Code (einsammeln): " + q_id);
        continue;
      }
      if (e.fuzzy) {
        probleme.push_back(id + ": fuzzy: " + q_id);
        continue;
      }
      if (!e.uebersetzt()) {
        probleme.push_back(id + ": leer: " + q_id);
        continue;
      }
      if (e.msgid_plural) {
        bool passt = static_cast<int>(e.formen.size()) == formen;
        int k = 0;
        // The indexes must run 0, 1, 2 without a gap. For two expected forms, 0 and 1 pass, while
        // 0 and 2 fail although the count fits.
        for (const auto& [i, f] : e.formen) passt = passt && i == k++;
        if (!passt) {
          probleme.push_back(id + ": " + std::to_string(formen) + " Pluralformen erwartet: " + q_id);
          continue;
        }
      }
      std::optional<std::string> k = klammer(e.msgid);
      if (!k) k = klammer(e.msgstr);
      for (const auto& [i, f] : e.formen)
        if (!k) k = klammer(f);
      if (k) {
        probleme.push_back(id + ": geschweifter Platzhalter " + literal(*k) + ", %(name)s nehmen: " + q_id);
        continue;
      }
      // Without a plural both sides must use the same placeholders equally often; their order is
      // free.
      if (!e.msgid_plural && platzhalter(e.msgid) != platzhalter(e.msgstr))
        probleme.push_back(id + ": Platzhalter: " + q_id);
      if (e.msgid_plural) {
        // A form may leave out the count ("one document"), never another value
        // of the German text, and may name none the German text does not have.
        auto deutsch = platzhalter(*e.msgid_plural);
        for (const auto& p : platzhalter(e.msgid)) deutsch.push_back(p);
        // For "Ein Beleg von %(name)s" and "%(n)s Belege von %(name)s" this is n and name. A form
        // with only name passes, one without name fails, and so does one that uses %(datum)s.
        std::set<std::string> erlaubt(deutsch.begin(), deutsch.end());
        bool passt = true;
        for (const auto& [i, f] : e.formen) {
          const auto hier = platzhalter(f);
          std::set<std::string> drin(hier.begin(), hier.end());
          for (const auto& p : drin) passt = passt && erlaubt.count(p);
          for (const auto& p : erlaubt) passt = passt && (p == "n" || drin.count(p));
        }
        if (!passt) probleme.push_back(id + ": Platzhalter: " + q_id);
      }
    }
  }
  return probleme;
}

// Writes, for each offered language, the number of plural forms and a lookup table from count to
// form. German is included here, unlike in the catalogue steps, and the rules come from the
// built-in list, not from the catalogue headers.
fs::path pluralformen_schreiben(const Quellen& q, std::optional<fs::path> ziel) {
  auto pfad = ziel.value_or(q.oberflaeche / "pluralformen.json");
  util::Json j = util::Json::object();
  for (const auto& id : angebotene()) {
    auto regel = regel_aus(i18n::plural_formen(id));
    util::Json index = util::Json::array();
    // The position in the array is the count, giving 121 values. A rule that sets only 1 apart as
    // form 0 begins 1, 0, 1, 1.
    for (unsigned long n = 0; n <= 120; ++n) index.push_back(regel.index(n));
    j[id] = util::Json{{"formen", regel.anzahl()}, {"index", index}};
  }
  util::JsonStyle stil;
  stil.indent = 2;
  stil.ensure_ascii = false;
  fs::create_directories(pfad.parent_path());
  util::write_atomic(pfad, util::dumps(j, stil) + "\n");
  return pfad;
}

// Runs one command word; without arguments it checks. The exit code is 0 on success, 1 when the
// check finds problems and 2 for an unknown word. Errors thrown while reading sources or
// catalogues are not caught here and reach the caller.
int befehl(const std::vector<std::string>& args, const Quellen& q, std::ostream& out, std::ostream& err) {
  std::string verb = args.empty() ? "pruefen" : args.front();
  if (verb == "einsammeln") {
    for (const auto& [id, n] : angleichen(q)) out << id << ": " << n << " offen\n";
    return 0;
  }
  if (verb == "pruefen") {
    auto p = pruefen(q);
    for (const auto& z : p) out << z << "\n";
    if (p.empty()) out << "Alle Kataloge vollständig.\n";
    return p.empty() ? 0 : 1;
  }
  if (verb == "pluralformen") {
    out << pluralformen_schreiben(q).string() << ": geschrieben\n";
    return 0;
  }
  err << "Aufruf: fendrel katalog [einsammeln|pruefen|pluralformen]\n";
  return 2;
}

}  // namespace fendrel::katalog
