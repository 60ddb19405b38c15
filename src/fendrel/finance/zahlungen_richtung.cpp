// Bank bookings as evidence for the direction of an invoice.
#include <algorithm>

#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/abgleichtext.hpp"

namespace fendrel::zahlungen {

using util::Json;

namespace {

// Lowers A to Z only and leaves the bytes of UTF-8 characters alone, so the search words below
// must be written in lower case.
std::string klein(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}


// Two names match when they share at least half of the words of the shorter one. With 3 and 5
// words, 2 shared words are enough (4 >= 3) and 1 is not (2 < 3). A name that yields no words
// matches nothing.
bool name_passt(std::string_view partei, std::string_view gegenpartei) {
  const auto a = abgleichtext::woerter(partei), b = abgleichtext::woerter(gegenpartei);
  if (a.empty() || b.empty()) return false;
  std::size_t gemeinsam = 0;
  for (const auto& w : a) gemeinsam += b.count(w);
  return gemeinsam * 2 >= std::min(a.size(), b.size());
}

// Drops blanks and tabs and raises letters, so that "de12 3456" and "DE123456" compare equal.
std::string iban_norm(std::string_view s) {
  std::string r;
  for (unsigned char c : s)
    if (c != ' ' && c != '\t') r += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return r;
}

const char* const RUECKGABE[] = {"rücklastschrift", "ruecklastschrift", "rückbuchung", "rueckbuchung", "rückgabe",
                                 "rueckgabe", "storno", "erstattung", "gutschrift zur", "chargeback", "retoure"};
const char* const DIENSTE[] = {"paypal", "klarna", "stripe", "sumup", "adyen", "mollie", "amazon payments", "sofort"};

}  // namespace

// Works in two passes. The first collects the bookings that could belong to the invoice, with
// their features and limitations; the second decides which of them count as strong, which needs
// the whole set because one booking can make another ambiguous. A gross amount of zero or less
// gives no evidence.
std::vector<Json> richtungsbelege(db::Connection& conn, const config::Settings&, const Rechnungsangaben& r) {
  std::vector<Json> belege;
  if (!(r.brutto > Decimal(0))) return belege;
  const std::int64_t brutto = r.brutto.to_cents();
  const auto datum = iso_tag(r.datum);
  std::set<std::string> eigene;
  for (const auto& z : conn.query("SELECT iban FROM konten")) eigene.insert(iban_norm(z[0].as_text()));
  const auto nummer = r.nummer ? abgleichtext::knapp(*r.nummer) : std::string();
  const auto iban = r.iban ? iban_norm(*r.iban) : std::string();
  // The subquery counts shares of the booking that belong to other documents. It uses IS NOT,
  // which also holds when the document id is null, so then each share with a document counts as
  // foreign.
  std::string sql =
      "SELECT b.id, b.betrag_cents, b.buchungsdatum, COALESCE(b.gegenpartei, ''), COALESCE(b.zweck, ''), "
      "COALESCE(b.referenz, ''), COALESCE(b.buchungstext, ''), COALESCE(b.gegen_iban, ''), b.storno, b.document_id, "
      "COALESCE(s.geprueft, 0), COALESCE(s.profil, ''), (SELECT COUNT(*) FROM zahlungsanteile a WHERE a.buchung_id = "
      "b.id AND a.document_id IS NOT ?1) FROM buchungen b LEFT JOIN auszuege s ON s.id = b.auszug_id WHERE "
      "COALESCE(NULLIF(b.waehrung, ''), 'EUR') = ?2";
  std::vector<db::Wert> params{db::Wert(r.document_id), r.waehrung.empty() ? "EUR" : r.waehrung};
  if (datum) {
    // The window runs from 60 days before the invoice date, for advance payments, to 400 days
    // after it. Without a readable date the search covers all days.
    sql += " AND b.buchungsdatum BETWEEN ?3 AND ?4";
    params.push_back(iso(plus_tage(*datum, -60)));
    // The appended byte sorts after any time of day, so "2024-05-10 08:00" still lies within an
    // upper bound of 2024-05-10.
    params.push_back(iso(plus_tage(*datum, 400)) + "\xff");
  }
  // another open invoice of the same party over the same amount makes any match ambiguous
  bool zwilling = false;
  for (const auto& p : r.parteien)
    zwilling = zwilling || !conn.scalar("SELECT 1 FROM extractions WHERE gross_amount_cents = ? AND document_id IS NOT ? "
                                        "AND (supplier = ? OR customer = ?) LIMIT 1",
                                        {brutto, db::Wert(r.document_id), p, p})
                                .is_null();
  struct Fund {
    Json j;
    bool stark_moeglich;
    bool nur_name_exakt;
  };
  std::vector<Fund> funde;
  for (const auto& z : conn.query(sql, params)) {
    const auto cents = z[1].as_int();
    const std::int64_t betrag = std::abs(cents);
    const auto gegen_iban = iban_norm(z[7].as_text());
    if (!gegen_iban.empty() && eigene.count(gegen_iban)) continue;  // a transfer between own accounts
    const std::string texte = z[4].as_text() + " " + z[5].as_text() + " " + z[6].as_text();
    // Numbers under four characters are not searched for, since something like "12" would turn up
    // in unrelated texts by chance.
    const bool mit_nummer = nummer.size() >= 4 && abgleichtext::knapp(texte).find(nummer) != std::string::npos;
    const bool mit_iban = !iban.empty() && gegen_iban == iban;
    const bool exakt = betrag == brutto;
    Json namen = Json::array();
    for (const auto& p : r.parteien)
      if (name_passt(p, z[3].as_text())) namen.push_back(p);
    const bool mit_name = !namen.empty();
    // A matching name needs the exact amount beside it; number or IBAN each suffice alone, which
    // lets part payments through.
    if (!mit_nummer && !mit_iban && !(mit_name && exakt)) continue;
    Json merkmale = Json::array();
    if (mit_nummer) merkmale.push_back("nummer");
    if (mit_iban) merkmale.push_back("iban");
    if (mit_name) merkmale.push_back("name");
    if (exakt) merkmale.push_back("betrag");
    // A booking with any entry here is still reported, but cannot become strong.
    Json grenzen = Json::array();
    const auto alles = klein(texte + " " + z[3].as_text());
    bool rueck = z[8].as_int() != 0;
    for (const char* w : RUECKGABE) rueck = rueck || alles.find(w) != std::string::npos;
    if (rueck) grenzen.push_back("Erstattung oder Rückbuchung");
    for (const char* w : DIENSTE)
      if (alles.find(w) != std::string::npos) {
        grenzen.push_back("Zahlungsdienstleister");
        break;
      }
    const auto doc = z[9].opt_int();
    // The booking may be tied to another document directly or through a share, so both are
    // checked.
    if ((doc && doc != r.document_id) || z[12].as_int() > 0) grenzen.push_back("gehört schon zu einem anderen Beleg");
    if (z[10].as_int() == 0) grenzen.push_back("Auszug ohne aufgehende Saldokette");
    if (betrag > brutto) grenzen.push_back("Betrag größer als die Rechnung");
    if (zwilling) grenzen.push_back("weitere Rechnung mit gleichem Betrag");
    // Strong evidence needs two of number, IBAN and exact amount. The name is left out here and
    // handled separately as the weaker case.
    const bool zwei = (mit_nummer && exakt) || (mit_nummer && mit_iban) || (mit_iban && exakt);
    const bool nur_name_exakt = !zwei && mit_name && exakt;
    const auto tag = iso_tag(z[2].opt_text());
    // Money going out means that the own side received the invoice, money coming in that it issued
    // it.
    const bool aus = cents < 0;
    Json j{{"quelle", "bank"},
           {"signal", aus ? "zahlung_aus" : "zahlung_ein"},
           {"rolle", aus ? "empfaenger" : "aussteller"},
           {"staerke", "hinweis"},
           {"fundstelle", (datumtext(tag) + " " + geldtext(Decimal::from_cents(cents), r.waehrung)).substr(0, 160)},
           {"verweis",
            {{"buchung_id", z[0].as_int()},
             {"merkmale", merkmale},
             {"einschraenkungen", grenzen},
             {"herkunft", z[11].as_text()},
             {"nur_name", !mit_nummer && !mit_iban},
             {"namen", namen},
             {"exakt", exakt},
             {"tage", tag && datum ? Json(tage_zwischen(*datum, *tag)) : Json(nullptr)}}}};
    funde.push_back({std::move(j), (zwei || nur_name_exakt) && grenzen.empty(), nur_name_exakt});
  }
  // Bookings with limitations are counted as well, so one of them is enough to keep another
  // name-and-amount match from being strong.
  const auto nur_name_anzahl = std::count_if(funde.begin(), funde.end(), [](const Fund& f) { return f.nur_name_exakt; });
  std::set<std::string> starke_richtungen;
  // The limitations are plain German words: they are shown as they stand.
  auto einschraenken = [](Fund& f, const char* grund) {
    f.j["staerke"] = "hinweis";
    f.j["verweis"]["einschraenkungen"].push_back(grund);
  };
  // Each candidate entered as "hinweis"; this pass raises the unambiguous ones and notes their
  // directions.
  for (auto& f : funde) {
    if (!f.stark_moeglich) continue;
    if (f.nur_name_exakt && nur_name_anzahl > 1) {
      einschraenken(f, "mehrere gleiche Buchungen");
      continue;
    }
    f.j["staerke"] = "stark";
    starke_richtungen.insert(f.j["signal"].get<std::string>());
  }
  // Needs a loop of its own, because the set of directions is complete only after the previous
  // one. If strong bookings point both ways, all of them fall back to "hinweis". The entries are
  // moved out, so funde is spent afterwards.
  for (auto& f : funde) {
    if (starke_richtungen.size() > 1 && f.j["staerke"] == "stark") einschraenken(f, "Zahlungen in beide Richtungen");
    belege.push_back(std::move(f.j));
  }
  return belege;
}

}  // namespace fendrel::zahlungen
