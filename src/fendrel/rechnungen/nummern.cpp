/*
 * Builds invoice numbers from templates, hands them out in sequence and decides whether this
 * device may issue them at all. The right to issue is one row in the database; a checksummed file
 * outside the data folder holds the device's own view of it: generation, circle and a count of
 * rows. Issuing first compares the two sides, then takes the next running number under the
 * database write lock, and updates the file only after the commit. Setting up, handing over,
 * taking over, replacing a device and opening a circle each change both sides in a fixed order, so
 * that stopping halfway leaves issuing blocked. The file is changed under a lock shared between
 * processes, and that lock must not be taken twice at once.
 */
#include "fendrel/rechnungen/nummern.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <cstdio>
#include <cstdlib>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::rechnungen::nummern {

namespace fs = std::filesystem;
using i18n::_;
using util::Json;

namespace {

// --- templates ---------------------------------------------------------------

struct Stueck {
  enum Art { text, jahr, nummer, kreis } art;
  std::string wert;  // literal text
  // 0 means no padding; otherwise a minimum width of 1 to 9, filled with leading zeros.
  int breite = 0;    // {nummer:0N}
};

// Splits a template into literal text and placeholders; nullopt when a
// brace remains that is no placeholder.
std::optional<std::vector<Stueck>> zerlegen(std::string_view v) {
  std::vector<Stueck> out;
  std::string text;
  // Closes the literal text gathered so far. Empty text adds no piece, and the clear puts the
  // moved-from string back into a known state.
  auto text_ab = [&] {
    if (!text.empty()) out.push_back({Stueck::text, std::move(text)});
    text.clear();
  };
  std::size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    // An opening brace consumes its closing one below, so one met here stands alone, as in "a}b".
    if (c == '}') return std::nullopt;
    if (c != '{') {
      text += c;
      ++i;
      continue;
    }
    auto zu = v.find('}', i);
    if (zu == std::string_view::npos) return std::nullopt;
    // The name runs to the first closing brace, so "{a{nummer}" yields "a{nummer" and is refused
    // as unknown.
    std::string_view name = v.substr(i + 1, zu - i - 1);
    Stueck s{Stueck::text, {}};
    if (name == "jahr") s.art = Stueck::jahr;
    else if (name == "kreis") s.art = Stueck::kreis;
    else if (name == "nummer") s.art = Stueck::nummer;
    else if (name.size() == 9 && name.substr(0, 8) == "nummer:0" && name[8] >= '1' && name[8] <= '9') {
      // Exactly one digit from 1 to 9 may follow the zero: "{nummer:04}" gives width 4, while
      // "{nummer:00}" and "{nummer:010}" are refused.
      s.art = Stueck::nummer;
      s.breite = name[8] - '0';
    } else {
      return std::nullopt;
    }
    text_ab();
    out.push_back(std::move(s));
    i = zu + 1;
  }
  text_ab();
  return out;
}

// Maps each placeholder name to its own braced form, so a translated message shows "{jahr}"
// literally where it says %(jahr)s.
Json platzhalter() { return Json{{"jahr", "{jahr}"}, {"nummer", "{nummer}"}, {"kreis", "{kreis}"}}; }

// Throws Ungueltig unless the template parses, contains a number and, once the circle is not
// empty, contains the circle too. formatiere and laufend_aus both come through here, so neither
// works on an unchecked template.
std::vector<Stueck> gepruefte_stuecke(std::string_view vorlage, std::string_view kreis) {
  auto st = zerlegen(vorlage);
  if (!st)
    throw Ungueltig(
        i18n::formatieren(_("Erlaubt sind die Platzhalter %(jahr)s, %(nummer)s und %(kreis)s."), platzhalter()));
  bool nummer = false, mit_kreis = false;
  for (const auto& s : *st) {
    nummer = nummer || s.art == Stueck::nummer;
    mit_kreis = mit_kreis || s.art == Stueck::kreis;
  }
  if (!nummer) throw Ungueltig(i18n::formatieren(_("Die Vorlage braucht den Platzhalter %(nummer)s."), platzhalter()));
  if (!kreis.empty() && !mit_kreis)
    throw Ungueltig(i18n::formatieren(_("Seit dem neuen Nummernkreis braucht die Vorlage den Platzhalter %(kreis)s."),
                                      platzhalter()));
  return *st;
}

// Escapes each ASCII character that is neither letter nor digit, so "R-1." becomes "R\-1\." and
// matches only itself. Bytes from 0x80 up pass unescaped, which keeps UTF-8 sequences whole.
std::string regex_text(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80 && !std::isalnum(c)) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

// --- the device store --------------------------------------------------------

fs::path speicher_datei() { return speicher_ordner() / std::string(SPEICHER_DATEI); }

// These six keys must stay in step with SCHLUESSEL and the reads in speicher_lesen: an extra or a
// missing key there counts as damage and blocks issuing.
Json daten_json(const Speicher& s) {
  Json hoechste = Json::object();
  for (const auto& [k, n] : s.hoechste) hoechste[k] = n;
  return Json{{"geraet", s.geraet},   {"generation", s.generation},    {"kreis", s.kreis},
              {"hoechste", hoechste}, {"widerrufen", s.widerrufen}, {"ruecksicherung", s.ruecksicherung}};
}

// Hashes the parsed data rather than the file's bytes. Sorted keys and ASCII escapes give the same
// text on writing and on reading back, whatever the key order in the file.
std::string pruefsumme(const Json& daten) {
  return util::sha256_hex(util::dumps(daten, {.sort_keys = true, .ensure_ascii = true}));
}

// Read-modify-write of the store by several processes of this computer (the
// desktop program and the command line) goes through this lock, so that a
// count written by one never undoes a revocation written by another.
class Speichersperre {
 public:
  // Waits until no other holder is left. The lock is not reentrant: a second Speichersperre in the
  // same process opens the file anew and would wait for the first forever. That is why
  // geraet_ersetzen closes its block before calling neuer_kreis.
  Speichersperre() {
    fs::create_directories(speicher_ordner());
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it the
    // lock.
    fd_ = ::open((speicher_ordner() / "ausstellrecht.sperre").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw util::FileError("Gerätespeicher: Sperrdatei lässt sich nicht anlegen");
    // A signal can interrupt the wait, which is then resumed. On any other error the descriptor is
    // closed by hand, because the destructor does not run for an object whose constructor throws.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw util::FileError("Gerätespeicher: Sperre fehlgeschlagen");
      }
    }
  }
  ~Speichersperre() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // A copy would unlock and close the same descriptor a second time.
  Speichersperre(const Speichersperre&) = delete;
  Speichersperre& operator=(const Speichersperre&) = delete;

 private:
  int fd_ = -1;
};

// Tells three states apart: a readable store, a missing one (empty, not damaged) and a damaged one
// (empty, damaged).
struct Lage {
  std::optional<Speicher> speicher;
  bool beschaedigt = false;
};

// Turns the exception for a damaged store into a flag, so callers can refuse with a sentence or,
// like uebernehmen, write a new store.
Lage lage_lesen() {
  try {
    return {speicher_lesen(), false};
  } catch (const Beschaedigt&) {
    return {std::nullopt, true};
  }
}

// Accepts 32 lower-case hex digits only, the text form of the 16 random bytes drawn in
// geraet_kennung; upper case is refused.
bool ist_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string sperrgrund_ruecksicherung() { return _("Nach einer Rücksicherung braucht es einen neuen Nummernkreis."); }

// The store check; the first refusal, or nothing.
std::optional<std::string> speicher_einwand(const Lage& l, const Recht& r, bool mit_marke) {
  // Damage is tested before absence, since a damaged store also arrives here without a value.
  if (l.beschaedigt) return _("Der Gerätespeicher für Rechnungen ist beschädigt. Ausstellen ist gesperrt.");
  if (!l.speicher) return _("Der Gerätespeicher für Rechnungen fehlt. Ausstellen ist gesperrt.");
  const Speicher& s = *l.speicher;
  // A store written under another device id is treated like a revoked one: either way the right is
  // not with this device.
  if (s.geraet != geraet_kennung() || s.widerrufen) return _("Das Ausstellrecht wurde von diesem Gerät übergeben.");
  if (s.generation != r.generation)
    return _("Der Gerätespeicher passt nicht zum Datenbestand. Ausstellen ist gesperrt.");
  // neuer_kreis and nur_ruecksicherung pass false, because they belong to the ways out of the
  // restore block and must not be stopped by its mark.
  if (mit_marke && s.ruecksicherung) return sperrgrund_ruecksicherung();
  return std::nullopt;
}

// Counts rows over all series and years of the circle, not the highest running number. Three rows
// in one series and two in another give 5, and a taken-over number 57 adds just one.
std::int64_t zeilen_im_kreis(db::Connection& conn, std::string_view kreis) {
  return conn.scalar("SELECT count(*) FROM nummern WHERE kreis = ?", {std::string(kreis)}).as_int();
}

// A circle the store does not know counts as 0, so the comparison with the data cannot fail on it.
std::int64_t zaehlung(const Speicher& s, const std::string& kreis) {
  auto it = s.hoechste.find(kreis);
  return it == s.hoechste.end() ? 0 : it->second;
}

// pruefe without throwing: the store, or the refusal.
// A right of the same generation that another device was seen to hold
// (its id and generation): while this device's right is of no later
// generation, neither device issues until one of them takes the right over
// as the device that keeps it ("Gerät ersetzen", a later generation that
// the other then takes in).
constexpr const char* STREIT = "ausstellrecht:streit";

// Reads the noted rival right, stored as id, space, generation. A database error or an entry that
// does not parse counts as no dispute.
std::optional<std::pair<std::string, std::int64_t>> streit(db::Connection& conn) {
  std::optional<std::string> t;
  try {
    t = journal::lies_stand(conn, STREIT);
  } catch (const db::DbFehler&) {
    return std::nullopt;
  }
  if (!t) return std::nullopt;
  const auto leer = t->find(' ');
  if (leer == std::string::npos) return std::nullopt;
  try {
    return std::pair{t->substr(0, leer), static_cast<std::int64_t>(std::stoll(t->substr(leer + 1)))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Keeps a single entry. For the same device only a higher generation replaces it: with generation
// 4 noted, 3 is ignored and 5 is written. Another device overwrites the entry.
void streit_merken(db::Connection& conn, const Recht& fremd) {
  if (auto alt = streit(conn); alt && alt->first == fremd.geraet && alt->second >= fremd.generation) return;
  journal::setze_stand(conn, STREIT, fremd.geraet + " " + std::to_string(fremd.generation));
}

// Returns either the store with an empty reason, or no store and the sentence to show. The checks
// run from the database row to the store and end with the row count; the first failure decides.
std::pair<std::optional<Speicher>, std::string> pruefen(db::Connection& conn) {
  auto r = recht(conn);
  if (!r) return {std::nullopt, _("Das Ausstellen von Rechnungen ist noch auf keinem Gerät eingerichtet.")};
  if (r->geraet != geraet_kennung()) {
    if (auto name = geraetename(conn, r->geraet)) {
      auto satz = _("Rechnungen stellt das Gerät „%(name)s“ aus.");
      // 8 is the length of the text %(name)s.
      satz.replace(satz.find("%(name)s"), 8, *name);
      return {std::nullopt, satz};
    }
    return {std::nullopt, _("Rechnungen stellt ein anderes Gerät aus.")};
  }
  // Blocks while the rival's generation is at least our own. With both at 2, neither issues; once
  // geraet_ersetzen raises ours to 3, the old note no longer applies and need not be deleted.
  if (auto st = streit(conn); st && st->second >= r->generation) {
    auto satz = _("Zwei Geräte halten das Ausstellrecht für Rechnungen: dieses und „%(name)s“. Auf dem Gerät, das weiter ausstellen soll, auf der Rechnungsseite „Gerät ersetzen“ wählen.");
    satz.replace(satz.find("%(name)s"), 8, geraetename(conn, st->first).value_or(st->first));
    return {std::nullopt, satz};
  }
  // The store first, the data second: the data only grows, so a count the
  // store took from it can never be ahead of what is read afterwards.
  Lage l = lage_lesen();
  if (auto e = speicher_einwand(l, *r, true)) return {std::nullopt, *e};
  // Fewer rows than the store counted mean the data went back to an earlier state: 12 counted and
  // 10 found is refused. More rows are fine, since a process may stop between its commit and the
  // update of the store.
  if (l.speicher->kreis != r->kreis || zeilen_im_kreis(conn, r->kreis) < zaehlung(*l.speicher, r->kreis))
    return {std::nullopt, sperrgrund_ruecksicherung()};
  return {l.speicher, ""};
}

// Sets the store's count of the circle to what the data holds (after the
// caller's commit), and optionally more, under the store lock.
void zaehlung_nachziehen(db::Connection& conn, const std::string& kreis,
                         const std::function<void(Speicher&)>& dazu = {}) {
  // The rows are counted while the lock is held, so of two processes the later one writes the
  // newer count. Without a store nothing is created, and issuing stays blocked.
  Speichersperre sperre;
  auto s = speicher_lesen();
  if (!s) return;
  s->hoechste[kreis] = zeilen_im_kreis(conn, kreis);
  if (dazu) dazu(*s);
  speicher_schreiben(*s);
}

// Emits one letter for every five bits and fills the last group with zero bits on the right: the
// byte 0xFF gives 31 and then 28, that is "74". At most 4 leftover bits and 8 new ones matter at a
// time, so older bits may fall off the top of the buffer.
std::string base32_klein(std::string_view bytes) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t puffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    puffer = (puffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += ALPHABET[(puffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += ALPHABET[(puffer << (5 - bits)) & 31];
  return out;
}

// OR IGNORE skips a row that a uniqueness constraint refuses, so a repeated entry does not fail
// the surrounding transaction.
void recht_protokoll_kreis(db::Connection& conn, const std::string& kreis, std::string_view grund) {
  conn.execute("INSERT OR IGNORE INTO nummernkreise (kreis, grund) VALUES (?, ?)",
               {kreis, std::string(grund)});
}

}  // namespace

// --- templates ---------------------------------------------------------------

namespace {

// Whether a character may stand in an issued number: a visible character or
// a space; no control or format character (line breaks, NUL, direction
// marks and overrides, zero-width characters), no separator of lines or
// paragraphs, nothing unassigned or private.
bool druckbar(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      // Of the space separators only the plain space passes; a no-break space, which looks the
      // same in print, is refused.
      return c == U' ' || u_charType(static_cast<UChar32>(c)) != U_SPACE_SEPARATOR;
  }
}

// The characters of a template, each as printed in a sentence: "U+202E".
std::string zeichenname(char32_t c) {
  // "U+", at most eight hex digits and the closing NUL need 11 bytes, so the buffer suffices for
  // any value.
  char b[16];
  std::snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(c));
  return b;
}

}  // namespace

// Throws Ungueltig at the first problem, in the order encoding, characters, length, placeholders.
// Callers can use it to check a template before storing it, and vergeben runs it again before each
// number.
void vorlage_pruefen(std::string_view vorlage, std::string_view kreis) {
  // The number goes into the register, the PDF and the XML alike and can
  // never change once issued: only what prints the same in all three.
  if (!util::is_valid_utf8(vorlage)) throw Ungueltig(_("Die Vorlage ist kein gültiger Text."));
  // Decoding comes after the UTF-8 check and makes position and length count characters, not
  // bytes: a tab after "RÄ" is reported at position 3, although it is the fourth byte.
  const auto zeichen = util::to_u32(vorlage);
  for (std::size_t i = 0; i < zeichen.size(); ++i) {
    if (druckbar(zeichen[i])) continue;
    throw Ungueltig(i18n::formatieren(_("Die Vorlage enthält an Stelle %(stelle)s das Zeichen %(zeichen)s, das in "
                                        "einer Nummer nicht stehen darf."),
                                      Json{{"stelle", i + 1}, {"zeichen", zeichenname(zeichen[i])}}));
  }
  if (zeichen.size() > VORLAGE_HOECHSTENS)
    throw Ungueltig(i18n::formatieren(_("Die Vorlage ist länger als %(n)s Zeichen."),
                                      Json{{"n", VORLAGE_HOECHSTENS}}));
  // Called only for its exceptions; the pieces are dropped.
  gepruefte_stuecke(vorlage, kreis);
}

// Fills in the pieces: "{jahr}-{nummer:04}" with 2024, 7 and an empty circle gives "2024-0007". A
// number longer than the width is kept whole, so 12345 gives "2024-12345".
std::string formatiere(std::string_view vorlage, int jahr, std::int64_t laufend, std::string_view kreis) {
  std::string out;
  for (const auto& s : gepruefte_stuecke(vorlage, kreis)) {
    switch (s.art) {
      case Stueck::text: out += s.wert; break;
      case Stueck::jahr: out += std::to_string(jahr); break;
      case Stueck::kreis: out += kreis; break;
      case Stueck::nummer: {
        std::string z = std::to_string(laufend);
        // The comparison must come first, because the subtraction is unsigned and would wrap for a
        // number longer than the width.
        if (static_cast<int>(z.size()) < s.breite) z.insert(0, s.breite - z.size(), '0');
        out += z;
        break;
      }
    }
  }
  return out;
}

// The year under which a series is counted. With {jahr} in the template each year starts again at
// 1; without it all rows share year 0 and the count runs on across years.
int reihenjahr(std::string_view vorlage, int jahr) {
  return vorlage.find("{jahr}") != std::string_view::npos ? jahr : 0;
}

// The reverse of formatiere: turns the template into a pattern, reads year and running number from
// a typed number and formats them again as a check. "RE-{jahr}-{nummer:04}" and "RE-2024-0012"
// give 2024 and 12.
std::pair<int, std::int64_t> laufend_aus(std::string_view vorlage, std::string_view nummer, std::string_view kreis,
                                         int jahr) {
  auto stuecke = gepruefte_stuecke(vorlage, kreis);
  std::string muster;
  bool hat_jahr = false, hat_nummer = false;
  for (const auto& s : stuecke) {
    switch (s.art) {
      case Stueck::text: muster += regex_text(s.wert); break;
      case Stueck::kreis: muster += regex_text(kreis); break;
      // The first occurrence captures, later ones refer back to it, so a year or number that
      // appears twice must be the same in both places.
      case Stueck::jahr: muster += hat_jahr ? "(?P=j)" : "(?P<j>[0-9]{4})"; hat_jahr = true; break;
      case Stueck::nummer: muster += hat_nummer ? "(?P=n)" : "(?P<n>[0-9]+)"; hat_nummer = true; break;
    }
  }
  const std::string getrimmt = util::strip(nummer);
  std::string sichtbar(vorlage);
  // Shows the circle itself in the error message. The loop ends because a circle is empty or made
  // of base32 letters and so never brings in a new placeholder.
  for (std::size_t p; (p = sichtbar.find("{kreis}")) != std::string::npos;) sichtbar.replace(p, 7, kreis);
  auto passt_nicht = [&] {
    return Ungueltig(i18n::formatieren(_("%(nummer)s passt nicht zur Vorlage %(vorlage)s."),
                                       Json{{"nummer", getrimmt}, {"vorlage", sichtbar}}));
  };
  auto m = util::Regex(muster).fullmatch(getrimmt);
  if (!m) throw passt_nicht();
  // A template without a year cannot tell one, so the caller's year is returned.
  int j = hat_jahr ? std::stoi(std::string(m->group("j"))) : jahr;
  std::string ziffern(m->group("n"));
  // Eighteen digits always fit into 64 bits, so the conversion below cannot overflow.
  if (ziffern.size() > 18) throw passt_nicht();
  std::int64_t laufend = std::stoll(ziffern);
  // The pattern accepts any number of digits, so only formatting again catches wrong padding:
  // "RE-2024-012" matches but would be issued as "RE-2024-0012". Zero is refused, as running
  // numbers start at 1.
  if (laufend < 1 || formatiere(vorlage, j, laufend, kreis) != getrimmt) throw passt_nicht();
  return {j, laufend};
}

// --- the device store --------------------------------------------------------

fs::path speicher_ordner() {
  // An empty variable counts as unset. This override is taken as it stands, even if relative,
  // whereas XDG_STATE_HOME counts only when absolute.
  if (const char* p = std::getenv("FENDREL_GERAETESPEICHER"); p && *p) return fs::path(p);
  // Outside the data folder on purpose: a restored or copied data folder
  // must not carry the issuing right along.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x && fs::path(x).is_absolute())
    return fs::path(x) / "fendrel-geraet";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / ".local" / "state" / "fendrel-geraet";
}

// Returns this device's id and creates it on the first call, so even a plain check may write a
// file. If the id file is lost, the new id no longer matches the one in the right, and pruefen
// refuses to issue.
std::string geraet_kennung() {
  const fs::path datei = speicher_ordner() / std::string(KENNUNG_DATEI);
  if (auto text = util::try_read_file(datei)) {
    try {
      Json j = util::loads(*text);
      if (j.is_object() && j.contains("kennung") && j["kennung"].is_string()) {
        std::string k = j["kennung"].get<std::string>();
        if (ist_hex32(k)) return k;
      }
    } catch (const std::exception&) {
      // A malformed file gets a new id below; a new id grants nothing.
    }
  }
  std::string neu = util::to_hex(util::random_bytes(16));
  fs::create_directories(speicher_ordner());
  util::write_atomic(datei, util::dumps(Json{{"kennung", neu}}));
  return neu;
}

// An absent file gives no value; a file that is there but cannot be read or does not add up throws
// Beschaedigt. Callers rely on this difference.
std::optional<Speicher> speicher_lesen() {
  const fs::path datei = speicher_datei();
  std::error_code ec;
  if (!fs::exists(datei, ec)) return std::nullopt;
  try {
    Json j = util::loads(util::read_file(datei));
    const Json& d = j.at("daten");
    if (j.at("pruefsumme").get<std::string>() != pruefsumme(d)) throw Beschaedigt("Prüfsumme");
    // Unknown keys are refused because the next speicher_schreiben writes only the six known ones
    // and would silently drop the rest.
    static const std::set<std::string> SCHLUESSEL = {"geraet",     "generation", "kreis",
                                                     "hoechste",   "widerrufen", "ruecksicherung"};
    for (auto it = d.begin(); it != d.end(); ++it)
      if (!SCHLUESSEL.count(it.key())) throw Beschaedigt("unbekannter Schlüssel " + it.key());
    Speicher s;
    s.geraet = d.at("geraet").get<std::string>();
    s.generation = d.at("generation").get<std::int64_t>();
    s.kreis = d.at("kreis").get<std::string>();
    for (auto it = d.at("hoechste").begin(); it != d.at("hoechste").end(); ++it)
      s.hoechste[it.key()] = it.value().get<std::int64_t>();
    s.widerrufen = d.at("widerrufen").get<bool>();
    s.ruecksicherung = d.at("ruecksicherung").get<bool>();
    return s;
  } catch (const Beschaedigt&) {
    throw;
  } catch (const std::exception& e) {
    // Broken JSON, a missing key and a value of the wrong type all end here and count as damage.
    throw Beschaedigt(e.what());
  }
}

// Takes no lock itself; the functions here that call it already hold Speichersperre, and locking
// again would hang.
void speicher_schreiben(const Speicher& s) {
  Json daten = daten_json(s);
  Json datei{{"daten", daten}, {"pruefsumme", pruefsumme(daten)}};
  fs::create_directories(speicher_ordner());
  util::write_atomic(speicher_datei(), util::dumps(datei));
}

// Sets the mark that makes pruefen refuse until neuer_kreis or stand_uebernehmen clears it. A
// missing or damaged store is left alone, since it blocks issuing anyway.
void ruecksicherung_vermerken() {
  Speichersperre sperre;
  Lage l = lage_lesen();
  if (!l.speicher) return;
  l.speicher->ruecksicherung = true;
  speicher_schreiben(*l.speicher);
}

// The right is the single row with id 1; no row means that no device has been set up.
std::optional<Recht> recht(db::Connection& conn) {
  auto z = conn.query_one("SELECT geraet, generation, kreis, uebergabe_offen FROM ausstellrecht WHERE id = 1");
  if (!z) return std::nullopt;
  return Recht{(*z)[0].as_text(), (*z)[1].as_int(), (*z)[2].as_text(), (*z)[3].as_int() != 0};
}

Speicher pruefe(db::Connection& conn) {
  auto [s, grund] = pruefen(conn);
  if (!s) throw Gesperrt(grund);
  return *s;
}

// A store file on this device, even an unreadable one, rules out a first time, so an empty
// database beside it does not pass for a new installation.
bool erstes_mal(db::Connection& conn) {
  if (recht(conn) || conn.scalar("SELECT count(*) FROM nummern").as_int() > 0) return false;
  std::error_code ec;
  return !fs::exists(speicher_datei(), ec);
}

// Decides whether a right reported by the device von replaces the local row. gleich and veraltet
// change nothing, angenommen overwrites the row, and konflikt keeps it but notes the rival, which
// then blocks issuing in pruefen.
Fremdrecht fremdes_recht(db::Connection& conn, const Recht& r, std::string_view von) {
  if (!ist_hex32(r.geraet) || r.generation < 1) return Fremdrecht::veraltet;
  const auto l = recht(conn);
  if (l && l->geraet == r.geraet && l->generation == r.generation && l->kreis == r.kreis &&
      l->uebergabe_offen == r.uebergabe_offen)
    return Fremdrecht::gleich;
  // A missing row or a higher generation is always taken: 3 replaces 2, even if this device held
  // 2. Within one generation a row naming this device is never overwritten, and others change only
  // on the word of the recorded holder.
  const bool nehmen = !l || r.generation > l->generation ||
                      // only the holder itself changes its row within a generation (a new circle, a taken hand-over)
                      (r.generation == l->generation && r.geraet == l->geraet && r.geraet == von &&
                       l->geraet != geraet_kennung()) ||
                      // the device named here says who holds it: its set-up did not complete
                      (r.generation == l->generation && l->geraet == von && l->geraet != geraet_kennung());
  if (!nehmen) {
    if (l && r.generation < l->generation) return Fremdrecht::veraltet;
    // Same generation and same device, but a differing circle or hand-over flag that did not come
    // from the holder itself.
    if (l && r.geraet == l->geraet) return Fremdrecht::veraltet;
    // What remains is one generation claimed by two devices. Neither claim wins here.
    streit_merken(conn, r);
    return Fremdrecht::konflikt;
  }
  db::in_transaktion(conn, [&] {
    conn.execute("INSERT INTO ausstellrecht (id, geraet, generation, kreis, uebergabe_offen) VALUES (1, ?, ?, ?, ?) "
                 "ON CONFLICT(id) DO UPDATE SET geraet = excluded.geraet, generation = excluded.generation, "
                 "kreis = excluded.kreis, uebergabe_offen = excluded.uebergabe_offen",
                 {r.geraet, r.generation, r.kreis, static_cast<std::int64_t>(r.uebergabe_offen ? 1 : 0)});
  });
  return Fremdrecht::angenommen;
}

// Names the rival under the same condition as the dispute check in pruefen, and only while this
// device holds the right itself.
std::optional<std::string> zweites_recht(db::Connection& conn) {
  const auto r = recht(conn);
  if (!r || r->geraet != geraet_kennung()) return std::nullopt;
  if (auto st = streit(conn); st && st->second >= r->generation) return st->first;
  return std::nullopt;
}

// Skips the write when the name is already stored. An empty name is ignored, so it cannot erase a
// known one.
void geraetename_merken(db::Connection& conn, std::string_view kennung, std::string_view name) {
  if (!ist_hex32(kennung) || name.empty() || geraetename(conn, kennung) == std::string(name)) return;
  journal::setze_stand(conn, "ausstellgeraet:" + std::string(kennung), std::string(name));
}

std::optional<std::string> geraetename(db::Connection& conn, std::string_view kennung) {
  try {
    auto n = journal::lies_stand(conn, "ausstellgeraet:" + std::string(kennung));
    if (n && n->empty()) return std::nullopt;
    return n;
  } catch (const db::DbFehler&) {
    return std::nullopt;
  }
}

// Starts at generation 1 with the empty circle. Refuses as soon as a right or any number exists,
// so it cannot restart a count in use.
void einrichten(db::Connection& conn, bool automatisch) {
  if (recht(conn) || conn.scalar("SELECT count(*) FROM nummern").as_int() > 0)
    throw Gesperrt(_("Das Ausstellrecht ist schon eingerichtet."));
  const std::string ich = geraet_kennung();
  {
    Speichersperre sperre;
    // The store is written before the row. Stopping in between leaves no right in the database, so
    // pruefe refuses, and calling einrichten again overwrites this store.
    speicher_schreiben(Speicher{ich, 1, "", {{"", 0}}, false, false});
  }
  db::in_transaktion(conn, [&] {
    conn.execute("INSERT INTO ausstellrecht (id, geraet, generation, kreis, uebergabe_offen) VALUES (1, ?, 1, '', 0)",
                 {ich});
    recht_protokoll_kreis(conn, "", "erster Kreis");
    protokoll(conn, "einrichtung",
              automatisch ? "Ausstellrecht beim ersten Start automatisch auf diesem Gerät eingerichtet"
                          : "Ausstellrecht auf diesem Gerät eingerichtet");
  });
}

// Only a device that could issue right now can hand over, since pruefe throws otherwise.
void uebergeben(db::Connection& conn, std::string_view ziel) {
  Speicher s = pruefe(conn);
  if (!ist_hex32(ziel) || ziel == geraet_kennung()) throw Ungueltig(_("Unbekanntes Zielgerät."));
  const Recht r = *recht(conn);
  const std::int64_t stand = zaehlung(s, r.kreis);
  {
    // Revoke first: stopping between the two steps leaves nobody entitled,
    // never two devices.
    Speichersperre sperre;
    // Reads again under the lock, so that a count another process wrote since pruefe is kept.
    auto jetzt = speicher_lesen();
    if (jetzt) s = *jetzt;
    s.widerrufen = true;
    speicher_schreiben(s);
  }
  db::in_transaktion(conn, [&] {
    // The new generation sets the target apart from the revoked store, which keeps the old one.
    // The target cannot use the right until uebernehmen has written a matching store there.
    conn.execute("UPDATE ausstellrecht SET geraet = ?, generation = generation + 1, uebergabe_offen = 1 WHERE id = 1",
                 {std::string(ziel)});
    protokoll(conn, "uebergabe", "an " + std::string(ziel) + ", letzter Stand " + std::to_string(stand), r.kreis);
  });
}

// Completes a hand-over on the receiving device. A missing or damaged store does not stop it, as a
// new one is written.
void uebernehmen(db::Connection& conn) {
  auto r = recht(conn);
  const std::string ich = geraet_kennung();
  if (!r || r->geraet != ich || !r->uebergabe_offen) throw Gesperrt(_("Für dieses Gerät liegt keine Übergabe vor."));
  Lage l = lage_lesen();
  // An earlier run wrote the store but stopped before its transaction was committed; only the flag
  // is left to clear.
  if (l.speicher && l.speicher->geraet == ich && l.speicher->generation == r->generation && !l.speicher->widerrufen) {
    conn.execute("UPDATE ausstellrecht SET uebergabe_offen = 0 WHERE id = 1");
    conn.commit();
    return;
  }
  // An older store is expected when the right comes back: a device that revoked at generation 2
  // may take over at 4. One of the same or a later generation contradicts the data.
  if (l.speicher && l.speicher->generation >= r->generation)
    throw Gesperrt(_("Der Gerätespeicher passt nicht zum Datenbestand. Ausstellen ist gesperrt."));
  {
    Speichersperre sperre;
    speicher_schreiben(Speicher{ich, r->generation, r->kreis, {{r->kreis, zeilen_im_kreis(conn, r->kreis)}}, false,
                                false});
  }
  db::in_transaktion(conn, [&] {
    conn.execute("UPDATE ausstellrecht SET uebergabe_offen = 0 WHERE id = 1");
    protokoll(conn, "uebernahme", "Ausstellrecht übernommen", r->kreis);
  });
}

std::string neuer_kreis(db::Connection& conn, std::string_view grund) {
  auto r = recht(conn);
  if (!r || r->geraet != geraet_kennung() || r->uebergabe_offen)
    throw Gesperrt(_("Rechnungen stellt ein anderes Gerät aus."));
  if (auto e = speicher_einwand(lage_lesen(), *r, false)) throw Gesperrt(*e);
  std::string kreis;
  for (;;) {
    // Draws until the circle is neither registered nor part of any stored number. Since templates
    // must then contain the circle, new numbers cannot equal old ones.
    kreis = base32_klein(util::random_bytes(KREIS_BYTES));
    bool bekannt = conn.scalar("SELECT count(*) FROM nummernkreise WHERE kreis = ?", {kreis}).as_int() > 0 ||
                   conn.scalar("SELECT count(*) FROM nummern WHERE instr(nummer, ?) > 0", {kreis}).as_int() > 0;
    if (!bekannt) break;
  }
  // The database changes first. Stopping before the store follows leaves two different circles,
  // which pruefen refuses; calling neuer_kreis again gets past that, because its own check does
  // not compare circles.
  db::in_transaktion(conn, [&] {
    recht_protokoll_kreis(conn, kreis, grund);
    conn.execute("UPDATE ausstellrecht SET kreis = ? WHERE id = 1", {kreis});
    protokoll(conn, "neuer_kreis", grund, kreis);
  });
  Speichersperre sperre;
  auto s = speicher_lesen();
  if (s) {
    s->kreis = kreis;
    s->ruecksicherung = false;
    // Drops the counts of earlier circles; the new one has no rows yet.
    s->hoechste = {{kreis, 0}};
    speicher_schreiben(*s);
  }
  return kreis;
}

// Takes the right without the previous holder's help, so the confirmation must match exactly,
// apart from surrounding blanks.
std::string geraet_ersetzen(db::Connection& conn, std::string_view bestaetigung) {
  if (util::strip(bestaetigung) != BESTAETIGUNG) throw Gesperrt(_("Bitte den Satz genau so eintippen."));
  auto r = recht(conn);
  if (!r) throw Gesperrt(_("Das Ausstellen von Rechnungen ist noch auf keinem Gerät eingerichtet."));
  const std::string ich = geraet_kennung();
  db::in_transaktion(conn, [&] {
    conn.execute("UPDATE ausstellrecht SET geraet = ?, generation = generation + 1, uebergabe_offen = 0 WHERE id = 1",
                 {ich});
    protokoll(conn, "geraet_ersetzt",
              "vorher " + r->geraet + ", Bestätigung: " + std::string(BESTAETIGUNG));
  });
  {
    Speichersperre sperre;
    // r was read before the update, so the generation has to be raised here as well: 3 in r, 4 in
    // both the row and the store. If they differed, neuer_kreis would refuse.
    speicher_schreiben(Speicher{ich, r->generation + 1, r->kreis, {{r->kreis, zeilen_im_kreis(conn, r->kreis)}},
                                false, false});
  }
  return neuer_kreis(conn, _("Gerät ersetzt"));
}

namespace {
// Whether only the restore block stands in the way (the refusal of pruefe
// came from the restore mark or from data behind the store's count).
bool nur_ruecksicherung(db::Connection& conn, const Recht& r) {
  if (pruefen(conn).first) return false;
  Lage l = lage_lesen();
  // Without regard to the mark, any refusal left concerns the store itself, which a restore
  // release cannot cure.
  if (speicher_einwand(l, r, false)) return false;
  // The store is present here, because speicher_einwand has already refused a missing one. A
  // different circle needs neuer_kreis instead.
  return l.speicher->kreis == r.kreis;
}
}  // namespace

bool sperre_durch_ruecksicherung(db::Connection& conn) {
  auto r = recht(conn);
  if (!r || r->geraet != geraet_kennung() || r->uebergabe_offen) return false;
  return nur_ruecksicherung(conn, *r);
}

// Records the last number used so far in each series, so that counting goes on after it, and can
// lift the restore block in the same step. Returns whether a block was lifted.
bool stand_uebernehmen(db::Connection& conn, const std::vector<Angabe>& angaben,
                       const std::set<std::string>& alle_reihen, int jahr, std::string_view bestaetigung) {
  if (!recht(conn)) einrichten(conn, false);
  const Recht r = *recht(conn);
  if (r.geraet != geraet_kennung() || r.uebergabe_offen) throw Gesperrt(_("Rechnungen stellt ein anderes Gerät aus."));
  const bool gesperrt = nur_ruecksicherung(conn, r);
  // While blocked, pruefe would throw, so the store is read directly; in the other case pruefe
  // still stops every refusal.
  Speicher s = gesperrt ? *lage_lesen().speicher : pruefe(conn);
  std::set<std::string> gesehen;
  for (const auto& a : angaben) {
    if (!gesehen.insert(a.reihe).second) throw Ungueltig(_("Jede Reihe nur einmal angeben."));
    if (!alle_reihen.count(a.reihe)) throw Ungueltig(_("Diese Reihe gibt es nicht."));
  }
  // An empty number means none yet, but it has to be stated: a series left out might have issued
  // numbers that the restored data lacks.
  if (gesperrt && gesehen != alle_reihen)
    throw Gesperrt(_("Zum Freigeben braucht jede Reihe eine Angabe: die letzte Nummer oder noch keine."));

  struct Neu {
    std::string reihe, nummer;
    int jahr;
    std::int64_t laufend;
  };
  std::vector<Neu> neu;
  std::vector<std::int64_t> genannt;
  // The write lock is taken before the maxima are read, so no other process can issue a number
  // between the check and the insert.
  db::Transaktion tx(conn, true);
  for (const auto& a : angaben) {
    const std::string nummer = util::strip(a.nummer);
    int j = jahr;
    std::int64_t laufend = 0;
    if (!nummer.empty()) {
      std::tie(j, laufend) = laufend_aus(a.vorlage, nummer, r.kreis, jahr);
      genannt.push_back(laufend);
    }
    // Uses the year read from the number itself, so a last number from the previous year is filed
    // under that year.
    const int rj = reihenjahr(a.vorlage, j);
    const std::int64_t hoch = conn.scalar("SELECT coalesce(max(laufend), 0) FROM nummern WHERE reihe = ? AND "
                                          "kreis = ? AND jahr = ?",
                                          {a.reihe, r.kreis, rj})
                                  .as_int();
    // An empty entry has running number 0 and is therefore refused too once the series holds a
    // number.
    if (laufend < hoch)
      throw Ungueltig(i18n::formatieren(_("fendrel hat in dieser Reihe schon %(letzte)s vergeben."),
                                        Json{{"letzte", letzte(conn, a.reihe, rj)}}));
    // Already recorded, or none on both sides. With 12 on record, entering 12 adds nothing;
    // entering 15 adds one row, and the next number issued is 16.
    if (laufend == hoch) continue;
    if (conn.scalar("SELECT count(*) FROM nummern WHERE nummer = ?", {nummer}).as_int() > 0)
      throw Ungueltig(
          i18n::formatieren(_("Die Nummer %(nummer)s ist schon vergeben."), Json{{"nummer", nummer}}));
    neu.push_back({a.reihe, nummer, rj, laufend});
  }
  bool getippt = false;
  if (gesperrt) {
    // Plausible means at least one number was given and each reaches the store's count. With 12
    // counted, 15 passes, while 9 or no number at all requires the typed sentence.
    bool plausibel = !genannt.empty();
    for (auto l : genannt) plausibel = plausibel && l >= zaehlung(s, r.kreis);
    if (!plausibel) {
      // Upper and lower case do not matter here, unlike in geraet_ersetzen.
      if (util::casefold(util::strip(bestaetigung)) != util::casefold(BESTAETIGUNG_STAND))
        throw Gesperrt(_("Bitte den Satz genau so eintippen."));
      getippt = true;
    }
  }
  for (const auto& n : neu) {
    // The invoice stays NULL, as the number was used outside this register. The log entry below is
    // what uebernommen looks for.
    conn.execute("INSERT INTO nummern (reihe, kreis, jahr, laufend, nummer, rechnung_id) VALUES (?, ?, ?, ?, ?, NULL)",
                 {n.reihe, r.kreis, n.jahr, n.laufend, n.nummer});
    protokoll(conn, "uebernahme_fremd", n.reihe, r.kreis, n.laufend, n.nummer);
  }
  if (gesperrt) {
    std::string text = "Sperre nach Rücksicherung aufgehoben. ";
    for (std::size_t i = 0; i < angaben.size(); ++i) {
      if (i) text += "; ";
      const std::string nr = util::strip(angaben[i].nummer);
      text += angaben[i].reihe + ": " + (nr.empty() ? std::string("noch keine") : nr);
    }
    if (getippt) text += ". Bestätigung: " + std::string(BESTAETIGUNG_STAND);
    protokoll(conn, "stand_freigabe", text, r.kreis);
  }
  tx.commit();
  // Sets the count to the rows now present, even if that is lower than before. Without this,
  // pruefen would still find the data behind the store and keep blocking.
  zaehlung_nachziehen(conn, r.kreis, [](Speicher& sp) { sp.ruecksicherung = false; });
  return gesperrt;
}

// --- numbers -----------------------------------------------------------------

std::string vorschlag(db::Connection& conn, std::string_view vorlage, int jahr, std::string_view reihe) {
  // Only a preview: nothing is locked or reserved, so vergeben may return a different number if
  // another is issued first or this one is already taken.
  auto r = recht(conn);
  const std::string kreis = r ? r->kreis : "";
  const int rj = reihenjahr(vorlage, jahr);
  std::int64_t hoch = conn.scalar("SELECT coalesce(max(laufend), 0) FROM nummern WHERE reihe = ? AND kreis = ? AND "
                                  "jahr = ?",
                                  {std::string(reihe), kreis, rj})
                          .as_int();
  return formatiere(vorlage, jahr, hoch + 1, kreis);
}

// Issues one number: checks the right and the template, takes the next running number under the
// write lock, lets vorbereiten work with it, commits and then updates the store.
std::string vergeben(db::Connection& conn, std::string_view vorlage, int jahr,
                     std::optional<std::int64_t> rechnung_id, std::string_view reihe,
                     const Vorbereitung& vorbereiten) {
  // Inside a caller's transaction the write lock would come too late to
  // serialise the running number, and the store could count rows that are
  // rolled back later.
  if (conn.in_transaction()) throw Fehler("Nummernvergabe braucht eine eigene Transaktion");
  pruefe(conn);
  // The row is certain to exist here, since pruefe throws without one.
  const std::string kreis = recht(conn)->kreis;
  const int rj = reihenjahr(vorlage, jahr);
  const std::string reihe_s(reihe);
  // Checked before the transaction opens, so a bad template leaves neither gap rows nor log
  // entries.
  vorlage_pruefen(vorlage, kreis);
  std::string nummer;
  {
    // The running number is read and taken under the write lock, so a
    // second process reads it only after this one committed.
    db::Transaktion tx(conn, true);
    std::int64_t laufend =
        conn.scalar("SELECT coalesce(max(laufend), 0) FROM nummern WHERE reihe = ? AND kreis = ? AND jahr = ?",
                    {reihe_s, kreis, rj})
            .as_int();
    for (;;) {
      ++laufend;
      nummer = formatiere(vorlage, jahr, laufend, kreis);
      if (conn.scalar("SELECT count(*) FROM nummern WHERE nummer = ?", {nummer}).as_int() == 0) break;
      // The formatted number already exists, so its running number is used up by a gap row. If 5
      // gives a taken "R5", the row stores "R5#luecke5" and 6 is tried next; the suffix keeps the
      // stored text distinct.
      conn.execute("INSERT INTO nummern (reihe, kreis, jahr, laufend, nummer, rechnung_id) VALUES (?, ?, ?, ?, ?, NULL)",
                   {reihe_s, kreis, rj, laufend, nummer + "#luecke" + std::to_string(laufend)});
      protokoll(conn, "luecke", "Nummer nach Vorlagenwechsel schon vergeben", kreis, laufend, nummer);
    }
    // Runs with the final number while the transaction is still open. If it throws, the commit
    // below is not reached.
    if (vorbereiten) vorbereiten(nummer);
    conn.execute("INSERT INTO nummern (reihe, kreis, jahr, laufend, nummer, rechnung_id) VALUES (?, ?, ?, ?, ?, ?)",
                 {reihe_s, kreis, rj, laufend, nummer, db::Wert(rechnung_id)});
    protokoll(conn, "vergabe", reihe_s, kreis, laufend, nummer);
    tx.commit();
  }
  // Must follow the commit: a count ahead of the data would look like a restore. If the process
  // stops just before this, the store lags behind, which pruefen accepts, and the next number
  // catches up.
  zaehlung_nachziehen(conn, kreis);
  return nummer;
}

// Expects the year as the function reihenjahr returns it, so 0 for templates without a year.
std::string letzte(db::Connection& conn, std::string_view reihe, int reihenjahr) {
  auto r = recht(conn);
  std::string n = conn.scalar("SELECT nummer FROM nummern WHERE reihe = ? AND kreis = ? AND jahr = ? ORDER BY laufend "
                              "DESC LIMIT 1",
                              {std::string(reihe), r ? r->kreis : std::string(), reihenjahr})
                      .as_text();
  // Cuts the suffix off a gap row, so "R5#luecke5" is shown as "R5"; without a # the whole text is
  // kept.
  return n.substr(0, n.find('#'));
}

// Opens no transaction of its own, so an entry written inside the caller's transaction is
// committed together with the change it describes.
void protokoll(db::Connection& conn, std::string_view art, std::string_view text, std::string_view kreis,
               std::optional<std::int64_t> laufend, std::string_view nummer) {
  conn.execute("INSERT INTO nummern_protokoll (art, kreis, laufend, nummer, geraet, text) VALUES (?, ?, ?, ?, ?, ?)",
               {std::string(art), std::string(kreis), db::Wert(laufend), std::string(nummer), geraet_kennung(),
                std::string(text)});
}

void vorgelegt_vermerken(db::Connection& conn, std::string_view nummer) {
  db::in_transaktion(conn, [&] { protokoll(conn, "vorgelegt", "mögliche Lücke nach dieser Nummer", "", std::nullopt,
                                           util::strip(nummer)); });
}

// Asks the log, because a NULL invoice in nummern does not tell a taken-over number from a gap
// row. The text must match the stored number exactly.
bool uebernommen(db::Connection& conn, std::string_view nummer) {
  return conn.scalar("SELECT count(*) FROM nummern_protokoll WHERE art = 'uebernahme_fremd' AND nummer = ?",
                     {std::string(nummer)})
             .as_int() > 0;
}

}  // namespace fendrel::rechnungen::nummern
