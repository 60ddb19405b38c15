/*
 * Works out what kind of document a file is and when it was made, and fits file names to their
 * real content. lies picks the kind mainly by the ending and takes the time from EXIF or the PDF's
 * creation date, falling back to a date in the name; the parsers return an empty optional when
 * nothing usable is found. Separately, inhalt_art tells the format from the first bytes, and
 * medientyp and name_fuer_art look such a kind up in ARTEN. Calls share only constant tables,
 * compiled patterns and the logger.
 */
#include "fendrel/ocr/dateiart.hpp"


#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/ocr/bildlesen.hpp"
#include "fendrel/ocr/pdfbild.hpp"
#include "fendrel/util/regex.hpp"

namespace fendrel::ocr::dateiart {

namespace {

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("dateiart");
  return l;
}

std::string klein(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// NULs are stripped only from the end, where they may pad a text field; white space goes from both
// ends.
std::string trim_nul(std::string s) {
  while (!s.empty() && (s.back() == '\0' || std::isspace(static_cast<unsigned char>(s.back())))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// The month is checked before it indexes tage. 29 February passes for 2000 and 2024 but not for
// 1900, and second 60 is refused. The year has no limit of its own here.
bool gueltig(int y, int m, int d, int hh = 0, int mi = 0, int ss = 0) {
  if (m < 1 || m > 12 || d < 1 || hh > 23 || mi > 59 || ss > 59 || hh < 0 || mi < 0 || ss < 0) return false;
  static const int tage[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = tage[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// The text carries no time zone, because none of the callers passes one on.
std::string iso(int y, int m, int d, int hh, int mi, int ss) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, hh, mi, ss);
  return buf;
}

// Lower case and with the dot, as lies compares them with an ending that went through klein.
const std::vector<std::string>& bild_endungen() {
  static const std::vector<std::string> v = {".gif", ".jpg", ".jpeg", ".tif", ".tiff",
                                             ".webp", ".png", ".heic", ".heif"};
  return v;
}

}  // namespace

// A field without a value is written as null, so its key is still present; from_json reads null
// and a missing key alike.
util::Json Aufnahme::to_json() const {
  auto opt = [](const auto& o) { return o ? util::Json(*o) : util::Json(nullptr); };
  return util::Json{{"art", art},     {"aufgenommen", opt(aufgenommen)}, {"kamera", opt(kamera)},
                    {"breite", opt(breite)}, {"hoehe", opt(hoehe)},      {"quelle", opt(quelle)}};
}

Aufnahme Aufnahme::from_json(const util::Json& j) {
  Aufnahme a;
  a.art = j.value("art", "");
  auto s = [&](const char* k) -> std::optional<std::string> {
    if (!j.contains(k) || j[k].is_null()) return std::nullopt;
    return j[k].get<std::string>();
  };
  auto i = [&](const char* k) -> std::optional<std::int64_t> {
    if (!j.contains(k) || j[k].is_null()) return std::nullopt;
    return j[k].get<std::int64_t>();
  };
  a.aufgenommen = s("aufgenommen");
  a.kamera = s("kamera");
  a.breite = i("breite");
  a.hoehe = i("hoehe");
  a.quelle = s("quelle");
  return a;
}

// Tries the forms in turn on the start of the text, so anything after the fixed length is ignored:
// "2023:07:15 14:03:22" becomes "2023-07-15T14:03:22". If the time is out of range, as in
// "2023:07:15 24:00:00", the last form still saves the day and gives midnight. An all-zero date
// fails on month 0 in each form.
std::optional<std::string> exif_zeit(std::string_view wert) {
  auto s = trim_nul(std::string(wert));
  if (s.empty()) return std::nullopt;
  struct Form {
    const char* muster;
    std::size_t laenge;
    bool zeit;
  };
  static const Form formen[] = {{"%d:%d:%d %d:%d:%d", 19, true}, {"%d-%d-%d %d:%d:%d", 19, true},
                                {"%d:%d:%d", 10, false}};
  for (const auto& f : formen) {
    if (s.size() < f.laenge) continue;
    auto teil = s.substr(0, f.laenge);
    // exact shape: digits where digits belong
    bool form_ok = true;
    for (std::size_t i = 0; i < teil.size(); ++i) {
      char c = teil[i];
      // These five positions hold separators in the long form; the short one ends at index 9 and
      // meets only the first two. Checking the digits here is what lets the stoi calls below run
      // without throwing.
      bool ziffer_pos = !(i == 4 || i == 7 || i == 10 || i == 13 || i == 16);
      if (ziffer_pos && !std::isdigit(static_cast<unsigned char>(c))) form_ok = false;
    }
    if (!form_ok) continue;
    // Of the pattern only this character is used: the separator between year, month and day.
    char t1 = f.muster[2];
    if (teil[4] != t1 || teil[7] != t1) continue;
    if (f.zeit && (teil[10] != ' ' || teil[13] != ':' || teil[16] != ':')) continue;
    int y = std::stoi(teil.substr(0, 4)), m = std::stoi(teil.substr(5, 2)), d = std::stoi(teil.substr(8, 2));
    int hh = 0, mi = 0, ss = 0;
    if (f.zeit) {
      hh = std::stoi(teil.substr(11, 2));
      mi = std::stoi(teil.substr(14, 2));
      ss = std::stoi(teil.substr(17, 2));
    }
    if (!gueltig(y, m, d, hh, mi, ss)) continue;
    // A well-formed date that is too early ends the search, as another form would read the same
    // year.
    if (y < FRUEHESTES_JAHR) return std::nullopt;
    return iso(y, m, d, hh, mi, ss);
  }
  return std::nullopt;
}

std::optional<std::string> kamera_aus(std::string_view make, std::string_view model) {
  auto ma = trim_nul(std::string(make)), mo = trim_nul(std::string(model));
  // Many models already begin with the maker's name. Maker "Acme" with model "ACME X1" gives "ACME
  // X1", while model "X1" gives "Acme X1"; the comparison ignores case.
  if (!ma.empty() && !mo.empty() && klein(mo).rfind(klein(ma), 0) == 0) ma.clear();
  std::string s = ma;
  if (!mo.empty()) s += (s.empty() ? "" : " ") + mo;
  if (s.empty()) return std::nullopt;
  return s;
}

// Searches the raw bytes for a creation date instead of parsing the PDF, so a date inside a
// compressed stream is not found. Exceptions are logged at debug level and end as an empty result.
std::optional<std::string> pdf_datum(const fs::path& pfad) {
  try {
    std::ifstream in(pfad, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    auto groesse = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    std::string bytes;
    if (groesse <= PDF_GANZ_BIS) {
      bytes.resize(groesse);
      in.read(bytes.data(), static_cast<std::streamsize>(groesse));
    } else {
      // Large files are read only at both ends, to keep memory small. The subtraction for the
      // second seek relies on PDF_RAND not exceeding PDF_GANZ_BIS.
      std::string a(PDF_RAND, '\0'), b(PDF_RAND, '\0');
      in.read(a.data(), PDF_RAND);
      in.seekg(static_cast<std::streamoff>(groesse - PDF_RAND));
      in.read(b.data(), PDF_RAND);
      bytes = a + b;
    }
    static const std::string marke = "/CreationDate";
    std::size_t pos = 0;
    while ((pos = bytes.find(marke, pos)) != std::string::npos) {
      std::size_t i = pos + marke.size();
      // Moves past this mark first, so that each continue below looks for the next one instead of
      // finding the same one forever.
      pos = i;
      auto ws = [&] {
        while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
      };
      ws();
      // A value that is no literal string in parentheses, such as a reference to another object,
      // is passed over.
      if (i >= bytes.size() || bytes[i] != '(') continue;
      ++i;
      ws();
      if (i < bytes.size() && bytes[i] == 'D') ++i;
      if (i < bytes.size() && bytes[i] == ':') ++i;
      ws();
      std::size_t s = i;
      while (i < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[i])) && i - s < 14) ++i;
      // Fewer than 8 digits do not make a full day, so the search goes on. At most 14 are taken,
      // which leaves out a time zone behind them.
      if (i - s < 8) continue;
      std::string z = bytes.substr(s, i - s);
      // Missing time digits become zeros: "20230715" turns into "20230715000000", midnight of that
      // day.
      z.resize(14, '0');
      int y = std::stoi(z.substr(0, 4)), m = std::stoi(z.substr(4, 2)), d = std::stoi(z.substr(6, 2));
      int hh = std::stoi(z.substr(8, 2)), mi = std::stoi(z.substr(10, 2)), ss = std::stoi(z.substr(12, 2));
      // The first date with enough digits decides: if it is invalid or too early, later marks are
      // not tried.
      if (!gueltig(y, m, d, hh, mi, ss) || y < FRUEHESTES_JAHR) return std::nullopt;
      return iso(y, m, d, hh, mi, ss);
    }
  } catch (const std::exception& e) {
    log()->debug("PDF-Datum nicht lesbar {}: {}", pfad.string(), e.what());
  }
  return std::nullopt;
}

// Gives only the day, with the time at midnight even when the name holds one:
// "IMG_20230715_140322.jpg" becomes "2023-07-15T00:00:00".
std::optional<std::string> datum_aus_name(std::string_view name) {
  // Built once and tried in this order. Only the screenshot pattern ignores case. The last one
  // wants a non-digit or the start before the year, so that it does not begin in the middle of a
  // longer number.
  static const util::Regex muster[] = {
      util::Regex(R"((?:IMG|VID|PXL|DSC)[-_](20\d{2})(\d{2})(\d{2})[-_])"),
      util::Regex(R"((20\d{2})-(\d{2})-(\d{2}) at \d)"),
      util::Regex(R"((?:Screenshot|Screen[ _]Shot|Bildschirmfoto)[ _-]?(20\d{2})[-_]?(\d{2})[-_]?(\d{2}))",
                  util::re_icase),
      util::Regex(R"((?:^|[^\d])(20\d{2})(\d{2})(\d{2})[-_]\d{6})"),
  };
  for (const auto& r : muster) {
    auto m = r.search(name);
    if (!m) continue;
    int y = std::stoi(m->str(1)), mo = std::stoi(m->str(2)), d = std::stoi(m->str(3));
    // The first pattern that matches decides; with month 13, for example, the others are not
    // tried.
    if (!gueltig(y, mo, d)) return std::nullopt;
    return iso(y, mo, d, 0, 0, 0);
  }
  return std::nullopt;
}

namespace {

struct Exif {
  std::optional<std::string> datum, kamera;
  std::optional<std::int64_t> breite, hoehe;
};

// Collects what the metadata gives and never fails because of an unreadable date or camera: those
// fields then stay empty.
Exif exif_lesen(const fs::path& pfad) {
  Exif e;
  // The order matters: the results are read by position below, 0 to 4 as times in order of
  // preference, 5 as maker and 6 as model.
  static const std::vector<ocr::pdfbild::ExifSchluessel> schluessel = {
      {36867, "Photo"}, {36867, "Image"}, {36868, "Photo"}, {36868, "Image"}, {306, "Image"},
      {271, "Image"},   {272, "Image"}};
  auto w = ocr::pdfbild::funktionen().exif(pfad, schluessel);
  // Taken over before the error check, so a size that was found survives a failure in the texts.
  e.breite = w.breite;
  e.hoehe = w.hoehe;
  try {
    if (w.fehler) throw std::runtime_error(*w.fehler);
    // The first of the capture times that reads as one; then maker and model.
    for (std::size_t i = 0; i < 5; ++i) {
      if (auto z = exif_zeit(w.texte[i])) {
        e.datum = z;
        break;
      }
    }
    e.kamera = kamera_aus(w.texte[5], w.texte[6]);
  } catch (const std::exception& ex) {
    log()->debug("EXIF nicht lesbar {}: {}", pfad.string(), ex.what());
  }
  // Without a size in the metadata the image header is asked. If that fails too, both sides stay
  // empty.
  if (!e.breite) {
    try {
      if (auto g = ocr::bildgroesse(pfad)) {
        e.breite = g->first;
        e.hoehe = g->second;
      }
    } catch (const std::exception&) {
    }
  }
  return e;
}

}  // namespace

// The ending of pfad decides the branch, whereas date and screenshot words are looked for in
// ankunft, if given, since the stored file may be named differently. quelle is set only together
// with aufgenommen and names where the time came from.
Aufnahme lies(const fs::path& pfad, std::string_view ocr_engine, std::string_view ankunft) {
  Aufnahme a;
  auto endung = klein(pfad.extension().string());
  std::string name = ankunft.empty() ? pfad.filename().string() : std::string(ankunft);
  static const std::vector<std::pair<std::string, std::string>> office = {
      {".docx", "text"},    {".odt", "text"},    {".doc", "text"},          {".xlsx", "tabelle"},
      {".ods", "tabelle"},  {".xls", "tabelle"}, {".pptx", "praesentation"}, {".odp", "praesentation"},
      {".ppt", "praesentation"}};
  for (const auto& [e, art] : office)
    if (endung == e) {
      a.art = art;
      return a;
    }
  if (endung == ".pdf") {
    // These two engines mean that text had to be recognised from page images; with another engine
    // the PDF counts as a document.
    a.art = (ocr_engine == "tesseract" || ocr_engine == "apple_vision") ? "scan" : "dokument";
    if (auto d = pdf_datum(pfad)) {
      a.aufgenommen = d;
      a.quelle = "pdf";
    } else if (auto n = datum_aus_name(name)) {
      a.aufgenommen = n;
      a.quelle = "dateiname";
    }
    return a;
  }
  const auto& bilder = bild_endungen();
  // Unknown endings leave here with no date, not even one from the name.
  if (std::find(bilder.begin(), bilder.end(), endung) == bilder.end()) {
    a.art = "dokument";
    return a;
  }
  auto e = exif_lesen(pfad);
  a.breite = e.breite;
  a.hoehe = e.hoehe;
  a.kamera = e.kamera;
  if (e.datum) {
    a.aufgenommen = e.datum;
    a.quelle = "exif";
  } else if (auto n = datum_aus_name(name)) {
    a.aufgenommen = n;
    a.quelle = "dateiname";
  }
  // The tests run from the strongest sign to the weakest: a word in the name wins over a camera, a
  // camera over the ending. Without either, .heic is a photo, .png a screenshot, and the rest just
  // "bild".
  auto kn = klein(name);
  bool screenshot = false;
  for (const char* w : {"screenshot", "screen shot", "bildschirmfoto", "bildschirmaufnahme"})
    if (kn.find(w) != std::string::npos) screenshot = true;
  if (screenshot)
    a.art = "screenshot";
  else if (a.kamera)
    a.art = "foto";
  else if (endung == ".heic" || endung == ".heif")
    a.art = "foto";
  else if (endung == ".png")
    a.art = "screenshot";
  else
    a.art = "bild";
  return a;
}

// Looks at no more than 12 bytes and accepts fewer: a start too short for a signature simply does
// not match. An unknown format gives "".
std::string inhalt_art(std::string_view k) {
  k = k.substr(0, 12);
  auto beginnt = [&](std::string_view p) { return k.substr(0, p.size()) == p; };
  if (beginnt("%PDF")) return "pdf";
  if (beginnt("\x89PNG\r\n\x1a\n")) return "png";
  if (beginnt("\xff\xd8\xff")) return "jpeg";
  // The explicit length 4 is needed because these signatures contain a NUL, at which a plain
  // literal would end.
  if (beginnt(std::string_view("II*\0", 4)) || beginnt(std::string_view("MM\0*", 4))) return "tiff";
  if (k.size() >= 12 && k.substr(4, 4) == "ftyp") {
    // Only the major brand at bytes 8 to 11 is compared, as the view ends there.
    auto marke = k.substr(8, 4);
    for (auto m : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
      if (marke == m) return "heic";
  }
  return "";
}

std::string inhalt_art_der_datei(const fs::path& pfad) {
  std::ifstream ein(pfad, std::ios::binary);
  if (!ein) return "";
  char kopf[12] = {};
  ein.read(kopf, sizeof kopf);
  // gcount limits the view to bytes really read, so the zero filling of a short file is not taken
  // for content.
  return inhalt_art(std::string_view(kopf, static_cast<std::size_t>(ein.gcount())));
}

namespace {
struct ArtEndung {
  std::string_view art, medientyp;
  std::initializer_list<std::string_view> endungen;  // the first is the kind's own
};
// The kinds carry the same names that inhalt_art returns; one added there needs an entry here, or
// it has no media type and names stay unchanged.
const ArtEndung ARTEN[] = {
    {"pdf", "application/pdf", {".pdf"}},
    {"png", "image/png", {".png"}},
    {"jpeg", "image/jpeg", {".jpg", ".jpeg"}},
    {"tiff", "image/tiff", {".tif", ".tiff"}},
    {"heic", "image/heic", {".heic", ".heif"}},
};
// The pointer leads into the constant table and stays valid; nullptr stands for an unknown kind,
// including "".
const ArtEndung* art_eintrag(std::string_view art) {
  for (const auto& a : ARTEN)
    if (a.art == art) return &a;
  return nullptr;
}
// The ending of a name with its dot, or "" (a leading dot is no ending).
std::string_view endung_von(std::string_view name) {
  auto punkt = name.rfind('.');
  // "scan.pdf" gives ".pdf", but ".pdf" alone gives nothing.
  if (punkt == std::string_view::npos || punkt == 0) return {};
  return name.substr(punkt);
}
}  // namespace

std::string_view medientyp(std::string_view art) {
  const auto* a = art_eintrag(art);
  return a ? a->medientyp : std::string_view();
}

// Makes the name end in a way that fits the kind. For "jpeg", "FOTO.JPG" stays as it is, "foto"
// becomes "foto.jpg", "foto.dat" becomes "foto.jpg" and "foto.png" becomes "foto.png.jpg". An
// unknown kind leaves the name alone.
std::string name_fuer_art(std::string_view name, std::string_view art) {
  const auto* a = art_eintrag(art);
  if (!a) return std::string(name);
  auto passt = [&](std::string_view n) {
    auto e = klein(endung_von(n));
    return std::find(a->endungen.begin(), a->endungen.end(), e) != a->endungen.end();
  };
  if (passt(name)) return std::string(name);
  std::string_view stamm = name;
  auto e = endung_von(name);
  bool bekannt = false;
  for (const auto& x : ARTEN)
    bekannt = bekannt || std::find(x.endungen.begin(), x.endungen.end(), klein(e)) != x.endungen.end();
  // An ending of another of these kinds says something true of the name
  // ("foto.png" that is a JPEG): it stays, the right one follows it.
  if (!e.empty() && !bekannt) stamm = name.substr(0, name.size() - e.size());
  // Cutting off a foreign ending may uncover the right one: "foto.jpg.tmp" becomes "foto.jpg", not
  // "foto.jpg.jpg".
  if (passt(stamm)) return std::string(stamm);
  return std::string(stamm) + std::string(*a->endungen.begin());
}

}  // namespace fendrel::ocr::dateiart
