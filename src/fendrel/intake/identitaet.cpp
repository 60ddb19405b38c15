/*
 * Decides whether a name, VAT id or IBAN on a document belongs to the user. `laden` collects the
 * own names, owners, VAT ids and IBANs from the settings and, given a connection, from the
 * database; the methods of `Identitaet` then test texts against them. Names are compared by the
 * core words from `kern`, numbers in the normal form of `ust_norm` or `iban_norm`, and both sides
 * must pass through the same function. The core words are cached process-wide behind a mutex.
 */
#include "fendrel/intake/identitaet.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/difflib.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::identitaet {

namespace {

// Entries must have the form `woerter` yields: lower case, ä as "ae", no punctuation. Dotted forms
// need no entry: "G.m.b.H." falls into single letters, which `kern` drops anyway.
const std::set<std::string> RECHTSFORMEN = {
    "ab",  "ag",  "as",  "bv",  "co",  "eg",   "ek",    "ev",    "kg",    "lp",
    "nv",  "oy",  "sa",  "se",  "sp",  "ug",   "aps",   "doo",   "gbr",   "inc",
    "kft", "llc", "llp", "ltd", "mbh", "ohg",  "plc",   "srl",   "sro",   "zoo",
    "corp", "gmbh", "kgaa", "sarl", "ggmbh", "partg", "spzoo", "limited", "partgmbb",
    "haftungsbeschraenkt"};

const std::set<std::string> ANREDEN = {"dr",   "hd",   "mr",   "ms",   "mrs",  "pan",   "zhd",  "attn",
                                       "frau", "herr", "miss", "pani", "prof", "firma", "herrn"};

// Forms that may be written onto the name without a space. The order counts: "gmbh" must come
// before "mbh", or "mustergmbh" would be cut to "musterg".
const char* const ANGEHAENGT[] = {"gmbh", "mbh", "ltd", "llc", "inc", "kgaa", "ohg", "gbr"};

// Expects lower-case text, as only lower-case letters are mapped. With `voll` an umlaut becomes
// two letters; without it only ß is replaced and the accents are left for the caller to strip:
// "müller" ends as "mueller" or as "muller".
std::u32string transliteriere(const std::u32string& s, bool voll) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (!voll) {
      if (c == U'ß') out += U"ss";
      else out += c;
      continue;
    }
    switch (c) {
      case U'ä': out += U"ae"; break;
      case U'ö': out += U"oe"; break;
      case U'ü': out += U"ue"; break;
      case U'ß': out += U"ss"; break;
      case U'ł': out += U"l"; break;
      case U'ø': out += U"o"; break;
      case U'æ': out += U"ae"; break;
      case U'œ': out += U"oe"; break;
      case U'đ': out += U"d"; break;
      default: out += c;
    }
  }
  return out;
}

bool endet_mit(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string zusammen(const std::vector<std::string>& w) {
  std::string out;
  for (const auto& x : w) out += x;
  return out;
}

// contiguous run of `nadel` inside `heu`
bool enthaelt_folge(const std::vector<std::string>& heu, const std::vector<std::string>& nadel) {
  // std::search finds an empty sequence everywhere, so an empty name would match each text without
  // this test.
  if (nadel.empty() || nadel.size() > heu.size()) return false;
  return std::search(heu.begin(), heu.end(), nadel.begin(), nadel.end()) != heu.end();
}

// Least-recently-used cache of core words per (text, transliteration flag).
class KernCache {
 public:
  // Moves the entry to the front and returns a copy made under the lock, so an eviction by another
  // thread cannot touch the caller's words.
  std::optional<std::vector<std::string>> hole(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    eintraege_.splice(eintraege_.begin(), eintraege_, it->second);
    return it->second->second;
  }
  void lege_ab(const std::string& key, const std::vector<std::string>& wert) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Two threads can miss the same key and both compute it. A second list entry would break the
    // pairing with the index: evicting the older one would remove the key of the newer.
    if (index_.count(key)) return;
    eintraege_.emplace_front(key, wert);
    index_[key] = eintraege_.begin();
    if (eintraege_.size() > 8192) {
      // The index goes first, because its key is read from the list entry that pop_back destroys.
      index_.erase(eintraege_.back().first);
      eintraege_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::vector<std::string>>> eintraege_;
  // Points into the list. List iterators stay valid when entries are moved or others are removed,
  // which `hole` and `lege_ab` rely on.
  std::unordered_map<std::string, std::list<std::pair<std::string, std::vector<std::string>>>::iterator> index_;
};

KernCache& kern_cache() {
  static KernCache cache;
  return cache;
}

}  // namespace

// Orders the match levels; an unknown level gives 0, the same as no match.
int rang(std::string_view stufe) {
  if (stufe == GLEICH) return 3;
  if (stufe == ENTHALTEN) return 2;
  if (stufe == AEHNLICH) return 1;
  return 0;
}

// The order of the steps matters. NFKC joins a letter and its separate umlaut dots into one
// character that the transliteration can see, and accents are stripped last, or "ä" would be "a"
// before it could become "ae". An underscore separates words: "Müller_Bau-Ost" gives "mueller",
// "bau", "ost".
std::vector<std::string> woerter(std::string_view text, bool transliteration) {
  std::string s = util::casefold(util::nfkc(text));
  s = util::strip_accents(util::from_u32(transliteriere(util::to_u32(s), transliteration)));
  std::vector<std::string> out;
  std::u32string wort;
  for (char32_t c : util::to_u32(s)) {
    if (c != U'_' && util::is_alnum(c)) {
      wort += c;
    } else if (!wort.empty()) {
      out.push_back(util::from_u32(wort));
      wort.clear();
    }
  }
  if (!wort.empty()) out.push_back(util::from_u32(wort));
  return out;
}

// Reduces a name to the words that identify it: "Firma J. Muster GmbH 24" leaves only "muster".
// The result is empty when nothing but such extras is present, and callers must treat that as no
// name.
std::vector<std::string> kern(std::string_view text, bool transliteration) {
  // The flag is part of the key, as the same text has different words with and without
  // transliteration.
  std::string key(transliteration ? "1" : "0");
  key.append(text);
  if (auto hit = kern_cache().hole(key)) return *hit;
  std::vector<std::string> out;
  for (std::string w : woerter(text, transliteration)) {
    for (const char* form : ANGEHAENGT) {
      const std::string f(form);
      // At least four characters must remain: "mustergmbh" becomes "muster", while "abcgmbh" stays
      // whole. The subtraction cannot wrap, since the word is known to end in the form.
      if (endet_mit(w, f) && util::codepoint_length(w) - f.size() >= 4) {
        w.resize(w.size() - f.size());
        break;
      }
    }
    // Tested after the cut, so that the rest of "firmagmbh", "firma", is dropped too.
    if (RECHTSFORMEN.count(w) || ANREDEN.count(w)) continue;
    const std::u32string u = util::to_u32(w);
    if (u.size() <= 1) continue;
    if (std::any_of(u.begin(), u.end(), [](char32_t c) { return util::is_digit(c) || util::is_decimal(c); }))
      continue;
    out.push_back(std::move(w));
  }
  kern_cache().lege_ab(key, out);
  return out;
}

// Tries the levels from strictest to loosest and returns the first that holds. The two sides are
// not interchangeable: the own name may be contained in the candidate, but a candidate that is
// only part of the own name does not count as contained.
std::optional<std::string> vergleiche(std::string_view eigener_name, std::string_view kandidat) {
  const auto eigen = kern(eigener_name);
  const auto kand = kern(kandidat);
  if (eigen.empty() || kand.empty()) return std::nullopt;
  const std::string eigen_z = zusammen(eigen), kand_z = zusammen(kand);
  const size_t eigen_len = util::codepoint_length(eigen_z);
  if (eigen_len < MIN_KERN) return std::nullopt;
  // The joined form makes "Muster Bau" and "Musterbau" equal.
  if (eigen == kand || eigen_z == kand_z) return std::string(GLEICH);
  // Second try without transliteration: "Müller" and "Muller" differ as "mueller" and "muller",
  // but are both "muller" here.
  if (zusammen(kern(eigener_name, false)) == zusammen(kern(kandidat, false))) return std::string(GLEICH);
  // A run of whole words counts at once. The search in the joined text also finds names inside
  // run-together words, so it needs a longer name, as a short one could turn up there by chance.
  if (enthaelt_folge(kand, eigen) || (eigen_len >= MIN_ZUSAMMEN && kand_z.find(eigen_z) != std::string::npos))
    return std::string(ENTHALTEN);
  // Short names are left out, because a single different letter can already make another name of
  // them.
  if (eigen_len >= 6 && util::sequence_ratio(eigen_z, kand_z) >= MIN_AEHNLICH) return std::string(AEHNLICH);
  return std::nullopt;
}

// Uses the containment tests of `vergleiche` alone: a line usually carries other text beside the
// name, so equality or similarity of the whole says nothing.
bool kommt_vor(std::string_view eigener_name, std::string_view zeile) {
  const auto eigen = kern(eigener_name);
  if (eigen.empty()) return false;
  const std::string eigen_z = zusammen(eigen);
  const size_t eigen_len = util::codepoint_length(eigen_z);
  if (eigen_len < MIN_KERN) return false;
  const auto z = kern(zeile);
  if (enthaelt_folge(z, eigen)) return true;
  return eigen_len >= MIN_ZUSAMMEN && zusammen(z).find(eigen_z) != std::string::npos;
}

// Recognises the owner's name followed by the firm's. With owner "Max Muster" and firm "Muster
// Bau" both "Max Muster Muster Bau" and "Max Muster Bau" fit.
bool mit_inhaber(std::string_view inhaber, std::string_view firma, std::string_view kandidat) {
  const auto o = kern(inhaber);
  const auto f = kern(firma);
  const auto k = kern(kandidat);
  if (o.empty() || f.empty() || util::codepoint_length(zusammen(f)) < MIN_KERN) return false;
  // The candidate must be longer than the owner's name: the owner alone is not the firm. The size
  // test also keeps std::equal from reading past the end of `k`.
  if (k.size() <= o.size() || !std::equal(o.begin(), o.end(), k.begin())) return false;
  const std::vector<std::string> rest(k.begin() + static_cast<std::ptrdiff_t>(o.size()), k.end());
  // the owner's name, then the whole firm name
  if (rest == f) return true;
  // the owner's surname is the firm's first word and is said once
  return o.back() == f.front() && std::equal(rest.begin(), rest.end(), f.begin() + 1, f.end());
}

// Whether a name may be the full one cut off at its end: all words but the last must be equal, and
// the last must begin its counterpart. For "Muster Bau Handel" the text "Muster Bau Han" fits,
// "Muster Ha" does not.
bool passt_gekuerzt(std::string_view voll, std::string_view gekuerzt) {
  const auto v = kern(voll);
  const auto g = kern(gekuerzt);
  if (v.empty() || g.empty() || g.size() > v.size()) return false;
  // A single word proves little, so it has to be longer than a word backed by others.
  if (g.size() < 2 && util::codepoint_length(zusammen(g)) < MIN_ZUSAMMEN) return false;
  for (size_t i = 0; i + 1 < g.size(); ++i)
    if (g[i] != v[i]) return false;
  const std::string& letzt = g.back();
  if (util::codepoint_length(letzt) < 3) return false;
  return v[g.size() - 1].rfind(letzt, 0) == 0;
}

// Removes white space only; other separators stay, unlike in `ust_norm`.
std::string iban_norm(std::string_view text) {
  std::string out;
  for (char32_t c : util::to_u32(text))
    if (!util::is_space(c)) out += util::from_u32(std::u32string(1, c));
  return util::upper(out);
}

// Keeps A-Z and 0-9, so "de 123.456" and "DE123456" compare equal.
std::string ust_norm(std::string_view text) {
  std::string out;
  for (char c : util::upper(text))
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// Splits a text that names several parties, such as "Muster Bau und Max Muster". The whole text
// stays first in the list, because a firm's own name can contain "&" or "und". Joining words split
// only with white space on both sides, "/" and ";" also without.
std::vector<std::string> kandidaten(std::string_view text) {
  static const util::Regex trenner(R"(\s+(?:&|und|and|u\.|i|oraz)\s+|\s*[/;]\s*)", util::re_icase);
  std::vector<std::string> out{std::string(text)};
  auto teile = trenner.split(text);
  if (teile.size() > 1) {
    for (auto& t : teile) {
      std::string s = util::strip(t);
      if (!s.empty()) out.push_back(std::move(s));
    }
  }
  return out;
}

Treffer Identitaet::name_treffer(const std::optional<std::string>& kandidat) const {
  Treffer best;
  if (!kandidat || util::strip(*kandidat).empty()) return best;
  const auto kands = kandidaten(*kandidat);
  for (const auto& n : namen) {
    for (const auto& k : kands) {
      auto stufe = vergleiche(n.wert, k);
      // A firm name that is not yet equal gets another chance together with each known owner.
      if (n.art == "firma" && (!stufe || rang(*stufe) < rang(GLEICH)))
        for (const auto& o : inhaber)
          if (mit_inhaber(o, n.wert, k)) stufe = std::string(GLEICH);
      // Only a strictly better level replaces the best one, so on a tie the earlier entry of
      // `namen` wins.
      if (stufe && rang(*stufe) > (best.stufe ? rang(*best.stufe) : 0)) {
        best.stufe = stufe;
        best.name = n;
      }
    }
  }
  return best;
}

std::optional<Name> Identitaet::in_zeile(std::string_view zeile) const {
  // Returns the first hit in the order of `namen`, not the closest one.
  for (const auto& n : namen)
    if (kommt_vor(n.wert, zeile)) return n;
  return std::nullopt;
}

bool Identitaet::ust_in(std::string_view text) const {
  const std::string t = ust_norm(text);
  for (const auto& u : ust_ids)
    if (!u.empty() && t.find(u) != std::string::npos) return true;
  return false;
}

bool Identitaet::iban_in(std::string_view text) const {
  const std::string t = iban_norm(text);
  for (const auto& i : ibans)
    if (!i.empty() && t.find(i) != std::string::npos) return true;
  return false;
}

// The order of filling is also the order of preference on a tie: company names, then sender
// profiles, then persons. Each source that can fail has its own try block, so a failure there
// leaves the others usable.
Identitaet laden(const config::Settings& settings, db::Connection* conn) {
  Identitaet id;
  for (const auto& n : settings.company.names()) {
    std::string w = util::strip(n);
    if (!w.empty()) id.namen.push_back({w, "firma", "Einstellungen"});
  }
  // Company sender profiles of invoicing (a private profile never counts;
  // persons come from the persons table). Settings from before the profiles
  // carry one company sender in the flat fields.
  try {
    std::vector<std::pair<std::string, std::string>> profile;  // name, VAT id
    for (const auto& p : settings.rechnungen.profile()) {
      if (p.art() == "unternehmen") profile.emplace_back(p.name(), p.ust_id());
      // For a company the account holder is the owner, for other profiles the profile's own name.
      // It goes into `inhaber` only and so never matches by itself.
      const std::string inhaber = util::strip(p.art() == "unternehmen" ? p.kontoinhaber() : p.name());
      if (!inhaber.empty()) id.inhaber.push_back(inhaber);
    }
    if (profile.empty() && !util::strip(settings.rechnungen.name()).empty())
      profile.emplace_back(settings.rechnungen.name(), settings.rechnungen.ust_id());
    for (const auto& [name, ust] : profile) {
      const std::string w = util::strip(name);
      bool schon = false;
      // Skips a name already present in another case; its VAT id is still taken below.
      for (const auto& n : id.namen) schon = schon || util::casefold(n.wert) == util::casefold(w);
      if (!w.empty() && !schon) id.namen.push_back({w, "firma", "Stammdaten"});
      const std::string u = ust_norm(ust);
      if (!u.empty()) id.ust_ids.insert(u);
    }
  } catch (const std::exception&) {
  }
  if (!settings.company.vat_id().empty()) {
    std::string u = ust_norm(settings.company.vat_id());
    if (!u.empty()) id.ust_ids.insert(u);
  }
  if (!settings.company.iban().empty()) {
    std::string i = iban_norm(settings.company.iban());
    if (!i.empty()) id.ibans.insert(i);
  }
  if (conn) {
    try {
      db::Statement st(*conn, "SELECT iban FROM konten");
      // Collected first and inserted after the last row, so a query that fails midway adds no
      // accounts.
      std::vector<std::string> gefunden;
      while (st.step()) {
        std::string i = iban_norm(st.get_text(0));
        if (!i.empty()) gefunden.push_back(i);
      }
      id.ibans.insert(gefunden.begin(), gefunden.end());
    } catch (const std::exception&) {
    }
    try {
      struct P {
        std::string name;
        std::string varianten;
        bool vorgabe;
      };
      std::vector<P> personen;
      db::Statement sv(*conn, "SELECT name, varianten, vorgabe FROM personen");
      while (sv.step()) personen.push_back({sv.get_text(0), sv.get_text(1), sv.get_int(2) != 0});
      // Default persons come first and the rest follow by code point, which fixes who wins a tie
      // whatever order the rows arrive in.
      std::stable_sort(personen.begin(), personen.end(), [](const P& a, const P& b) {
        if (a.vorgabe != b.vorgabe) return a.vorgabe;
        return util::to_u32(a.name) < util::to_u32(b.name);
      });
      std::vector<Name> neu;
      for (const auto& p : personen) {
        const std::string quelle = "Person " + p.name;
        std::vector<std::string> formen{p.name};
        size_t start = 0;
        // One variant per line. The last line needs no line break: for "ab\ncd" the starts are 0
        // and 3, and the next, 6, lies past the size of 5 and ends the loop. Blank lines are
        // skipped.
        while (start <= p.varianten.size()) {
          size_t ende = p.varianten.find('\n', start);
          if (ende == std::string::npos) ende = p.varianten.size();
          std::string v = util::strip(std::string_view(p.varianten).substr(start, ende - start));
          if (!v.empty()) formen.push_back(v);
          start = ende + 1;
        }
        for (const auto& f : formen) {
          std::string w = util::strip(f);
          // Variants carry the person's main name as their source, so a hit on any spelling leads
          // back to the same person.
          if (!w.empty()) neu.push_back({w, "person", quelle});
          if (!w.empty()) id.inhaber.push_back(w);
        }
      }
      id.namen.insert(id.namen.end(), neu.begin(), neu.end());
    } catch (const std::exception&) {
    }
  }
  return id;
}

}  // namespace fendrel::identitaet
