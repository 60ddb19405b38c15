/*
 * Holds the fixed list of expense kinds and finds which of them a text shows. The list is the base
 * for both uses: a key lookup walks it directly, while the text scan works on a table derived from
 * it on first use, in which the features are folded and grouped by their first two bytes. A kind's
 * position in the list is also its bit in the scan result, so list, table and stored results have
 * to agree. After that first build nothing here changes, so calls need no lock of their own.
 */
#include "fendrel/core/kategoriemerkmale.hpp"

#include <stdexcept>

#include "fendrel/util/text.hpp"

namespace fendrel::kategoriemerkmale {

const std::vector<Kategorie>& KATEGORIEN() {
  // Order carries meaning: the first entry is bit 0, "miete" is bit 2 and "porto" bit 14.
  // Inserting or moving an entry shifts the bits of those behind it, so results kept from earlier
  // would name other kinds until computed anew; appending leaves existing bits alone. Features are
  // matched as plain substrings without word boundaries, which is why stems work: "steuerberat"
  // finds both "steuerberater" and "steuerberatung".
  static const std::vector<Kategorie> k = {
      {"software",
       {"software", "programme", "programm", "apps", "app", "lizenzen", "subscriptions", "oprogramowanie",
        "subskrypcje", "subskrypcja", "programy"},
       {"software", "softwarelizenz", "lizenzschlüssel", "license key", "subscription", "saas", "plugin", "adobe",
        "microsoft", "jetbrains", "github", "dropbox", "notion", "slack", "zoom", "canva", "lightroom", "photoshop",
        "capture one", "bildbearbeitung", "theme", "app store", "cloud storage"}},
      {"hosting",
       {"hosting", "webhosting", "server", "domain", "domains", "website", "webseite", "homepage", "strona", "serwer",
        "domena"},
       {"hosting", "server", "domain", "domena", "website", "webseite", "homepage", "ssl", "vps", "hetzner", "ionos",
        "strato", "all-inkl", "netlify", "vercel", "cloudflare", "ovh", "home.pl", "nazwa.pl"}},
      {"miete",
       {"miete", "mieten", "mietkosten", "rent", "czynsz", "wynajem", "najem"},
       {"miete", "mietvertrag", "nebenkosten", "pacht", "rent", "lease", "czynsz", "wynajem", "najem", "atelier"}},
      {"reise",
       {"reise", "reisen", "reisekosten", "fahrtkosten", "dienstreise", "dienstreisen", "travel", "trip", "trips",
        "podróż", "podróże", "delegacja", "delegacje"},
       {"hotel", "übernachtung", "bahn", "zug", "flug", "flight", "taxi", "fahrkarte", "ticket", "mietwagen", "maut",
        "reise", "travel", "nocleg", "pociąg", "bilet", "airline", "ryanair", "lufthansa", "deutsche bahn", "uber",
        "bolt", "booking", "fernverkehr"}},
      {"kraftstoff",
       {"tanken", "getankt", "sprit", "benzin", "diesel", "kraftstoff", "fuel", "petrol", "gasoline", "paliwo",
        "tankowanie", "zatankowałem", "zatankowałam"},
       {"tankstelle", "kraftstoff", "benzin", "diesel", "super e10", "super e5", "super plus", "fuel", "petrol", "aral",
        "shell", "esso", "jet", "orlen", "paliwo", "stacja paliw"}},
      {"buero",
       {"büro", "buero", "bürobedarf", "büromaterial", "office", "stationery", "biuro", "biurowe", "materiały biurowe"},
       {"papier", "toner", "druckerpatrone", "stift", "ordner", "bürobedarf", "büromaterial", "papeterie", "staples",
        "notizbuch", "briefumschlag", "umschläge", "kopierpapier", "biurowe", "stationery"}},
      {"telefon",
       {"telefon", "handy", "mobilfunk", "internet", "phone", "mobile", "komórka", "telefonu"},
       {"mobilfunk", "telefon", "handy", "internet", "dsl", "telekom", "vodafone", "o2", "1&1", "orange", "t-mobile",
        "flat", "telekommunikation"}},
      {"versicherung",
       {"versicherung", "versicherungen", "insurance", "ubezpieczenie", "ubezpieczenia"},
       {"versicherung", "haftpflicht", "police", "prämie", "insurance", "ubezpieczen", "polisa", "allianz", "axa", "huk",
        "ergo", "pzu"}},
      {"bewirtung",
       {"bewirtung", "essen", "restaurant", "restaurants", "verpflegung", "meals", "food", "dining", "gastronomia",
        "jedzenie", "restauracja", "restauracje", "restaurantbelege", "restaurantbeleg", "restaurantrechnungen",
        "restaurantbesuche"},
       {"restaurant", "ristorante", "trattoria", "osteria", "taverna", "gasthof", "brasserie", "bewirtung", "café",
        "cafe", "bäckerei", "imbiss", "pizzeria", "bistro", "gaststätte", "gasthaus", "lieferando", "frühstück",
        "mittagessen", "abendessen", "catering", "lunch", "dinner", "restauracja", "kawiarnia", "piekarnia", "obiad"}},
      {"steuerberatung",
       {"steuerberater", "steuerberatung", "buchhaltung", "buchführung", "accountant", "accounting", "księgowość",
        "księgowy", "księgowa"},
       {"steuerberat", "buchführung", "buchhaltung", "jahresabschluss", "bilanz", "lohnabrechnung", "accountant",
        "accounting", "księgow", "biuro rachunkowe"}},
      {"werbung",
       {"werbung", "marketing", "anzeigen", "advertising", "ads", "reklama", "reklamy"},
       {"werbung", "anzeige", "google ads", "meta ads", "facebook", "instagram", "flyer", "werbetechnik", "banner",
        "plakat", "reklama", "marketing", "seo"}},
      {"fahrzeug",
       {"auto", "kfz", "fahrzeug", "pkw", "wagen", "car", "vehicle", "samochód"},
       {"werkstatt", "reifen", "inspektion", "tüv", "hauptuntersuchung", "kfz", "autohaus", "ölwechsel", "waschanlage",
        "warsztat", "opony", "serwis samochod"}},
      {"reinigung", {"reinigung", "putzen", "cleaning", "sprzątanie"}, {"reinigung", "putz", "cleaning", "sprzątanie"}},
      {"ausruestung",
       {"ausrüstung", "ausruestung", "equipment", "technik", "hardware", "sprzęt"},
       {"objektiv", "kamera", "blitz", "stativ", "led-panel", "akku", "speicherkarte", "lens", "camera", "tripod",
        "flash", "obiektyw", "aparat", "statyw"}},
      {"porto",
       {"porto", "versand", "versandkosten", "shipping", "postage", "przesyłka", "wysyłka", "przesyłki"},
       {"porto", "versand", "dhl", "hermes", "ups", "dpd", "gls", "fedex", "briefmarke", "shipping", "postage", "poczta",
        "kurier", "inpost"}},
      {"fortbildung",
       {"fortbildung", "weiterbildung", "schulung", "schulungen", "kurs", "kurse", "seminar", "seminare", "workshop",
        "workshops", "training", "course", "courses", "szkolenie", "szkolenia"},
       {"seminar", "kurs", "workshop", "schulung", "fortbildung", "weiterbildung", "training", "udemy", "coursera",
        "tagung", "konferenz", "konferencja", "szkolenie"}},
      {"literatur",
       {"bücher", "buch", "fachliteratur", "literatur", "zeitschrift", "zeitschriften", "books", "book", "magazine",
        "magazines", "książki", "książka", "czasopismo", "czasopisma"},
       {"buch", "bücher", "zeitschrift", "verlag", "magazin", "thalia", "kiosk", "book", "magazine", "książk",
        "czasopism", "wydawnictwo"}},
      {"druck",
       {"druck", "drucksachen", "printing", "prints", "druk", "wydruki"},
       {"druckerei", "druck", "print", "visitenkarten", "abzüge", "fotobuch", "poster", "drukarnia", "wydruk"}},
      {"gebuehren",
       {"gebühren", "bankgebühren", "kontoführung", "fees", "bank charges", "opłaty", "prowizje"},
       {"kontoführung", "bankgebühr", "entgelt", "kontoführungsgebühr", "fee", "opłata", "prowizja"}},
  };
  return k;
}

// Compares the key exactly, with no folding, and gives nullptr for an unknown one. The pointer
// leads into the static list, so the caller must not free it.
const Kategorie* kategorie(std::string_view key) {
  for (const auto& k : KATEGORIEN())
    if (k.key == key) return &k;
  return nullptr;
}

namespace {

// The folded features by their first two bytes: one pass over a text looks
// up each position's two bytes instead of searching the text once for each
// of some two hundred features.
struct Tafel {
  struct Merkmal {
    // Owned, because folding yields a new string while the list holds only views of literals.
    std::string text;
    std::uint64_t bit;
  };
  // One bucket for each possible pair of bytes, 65536 in all, so a pair serves directly as the
  // index and needs no range check.
  std::vector<std::vector<Merkmal>> je_anfang = std::vector<std::vector<Merkmal>>(1 << 16);
  std::vector<Merkmal> kurze;  // under two bytes: searched for as they are
};

// Built by the first call and then shared; the language makes concurrent first calls wait for one
// build. If the build throws, the static stays uninitialised and the next call tries again.
const Tafel& tafel() {
  static const Tafel t = [] {
    Tafel t;
    const auto& alle = KATEGORIEN();
    // Shifting a 64-bit value by 64 or more is undefined, so a longer list has to stop here.
    if (alle.size() > 64) throw std::logic_error("more kinds of expense than bits");
    for (std::size_t i = 0; i < alle.size(); ++i)
      for (auto m : alle[i].merkmale) {
        // Folded here so that it compares byte for byte with a folded text. The 64-bit one
        // matters: a plain int could not be shifted up to the higher bits.
        Tafel::Merkmal e{util::casefold(m), std::uint64_t{1} << i};
        if (e.text.size() < 2) {
          t.kurze.push_back(std::move(e));
          continue;
        }
        // The casts keep bytes from 0x80 up from becoming negative where char is signed. "ups"
        // gives 0x75 and 0x70, so bucket 0x7570 or 30064; a UTF-8 "ü" gives 0xC3BC. The index must
        // be taken before the move below empties the text.
        const auto k = static_cast<unsigned char>(e.text[0]) << 8 | static_cast<unsigned char>(e.text[1]);
        t.je_anfang[k].push_back(std::move(e));
      }
    return t;
  }();
  return t;
}

}  // namespace

// Expects text that is already folded; "DHL" in capitals would miss the feature "dhl". For "miete
// dhl", position 0 looks in the bucket for "mi" and sets bit 2, position 6 looks in the one for
// "dh" and sets bit 14, giving 4 + 16384 = 16388. Text without features, or an empty one, gives 0.
std::uint64_t im_text(std::string_view text) {
  const auto& t = tafel();
  std::uint64_t bits = 0;
  // An empty feature is skipped because find would report it in any text.
  for (const auto& m : t.kurze)
    if (!m.text.empty() && text.find(m.text) != std::string_view::npos) bits |= m.bit;
  // Written as i + 1 < size because size - 1 would wrap around for an empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto k = static_cast<unsigned char>(text[i]) << 8 | static_cast<unsigned char>(text[i + 1]);
    // Once a kind's bit is set, its remaining features are not compared. compare cuts the range at
    // the end of the text, so a feature that would run past it is simply unequal.
    for (const auto& m : t.je_anfang[k])
      if (!(bits & m.bit) && text.compare(i, m.text.size(), m.text) == 0) bits |= m.bit;
  }
  return bits;
}

}  // namespace fendrel::kategoriemerkmale
