/*
 * Sorts a text into till receipt, invoice or bank statement by weighted patterns and lets a strong
 * verdict overrule the model's type. schritt runs the chain: haendler_einstufung fetches what was
 * corrected by hand for the supplier named in the text, pruefe folds look-alike letters with falte
 * and adds up points per group, urteil turns the points into a verdict, and entscheide ranks
 * verdict, learned type and model. The catalogue and its compiled patterns are built once on first
 * use and only read afterwards. Catalogue patterns must be written for the folded text, since that
 * is what they are matched against.
 */
#include "fendrel/intake/belegmerkmale.hpp"

#include <set>
#include <unordered_map>

#include "fendrel/bank/formate.hpp"
#include "fendrel/bank/leser.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/intake/identitaet.hpp"
#include "fendrel/llm/beispiele.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::belegmerkmale {

namespace {

// Multiline lets ^ and $ match at each line, which patterns such as "^\s*receipt\s*$" need to find
// a heading in the middle of the text.
constexpr unsigned FLAGS = util::re_icase | util::re_multiline;

// (?<!\w) ... (?!\w): whole words
#define W(x) "(?<!\\w)(?:" x ")(?!\\w)"

struct Kompiliert {
  Merkmal m;
  util::Regex re;
};

// Compiled on first call and kept, so the catalogue is not compiled again for each document. The
// order is that of katalog(), which also fixes the order of the keys in Befund::treffer.
const std::vector<Kompiliert>& kompiliert() {
  static const std::vector<Kompiliert> k = [] {
    std::vector<Kompiliert> out;
    for (const auto& m : katalog()) out.push_back({m, util::Regex(m.muster, FLAGS)});
    return out;
  }();
  return k;
}

}  // namespace

// An entry counts once however often it matches, but entries may overlap and then add up: "Your
// cashier today" scores 2 for cashier and 2 for your_cashier, 4 for bon. A changed weight
// therefore has to be weighed against the thresholds in the header. The three auszug entries weigh
// 1 each, so without a recognised bank profile all three must match to reach AUSZUG_KLAR_AB.
const std::vector<Merkmal>& katalog() {
  static const std::vector<Merkmal> k = {
      {"slip", "bon", 2, W("slip") R"(\s*:)", "Slip: 0042"},
      {"cash_sale", "bon", 3, W(R"(cash\s+sale)"), "CASH SALE"},
      {"cashier", "bon", 2, W("cashier|kassierer|kassiererin"), "Cashier: 03"},
      {"your_cashier", "bon", 2, W(R"(your\s+cashier)"), "Your cashier today: Anna"},
      {"served_by", "bon", 2, W(R"(served\s+by)"), "Served by Tom"},
      {"operator", "bon", 1, R"(^\s*operator(?!\w))", "Operator 7"},
      {"pos", "bon", 1, R"((?<!\w)pos(?:\s*:|\s+\d{2}))", "POS: 12"},
      {"trans", "bon", 1, W("trans") R"(\s*:)", "Trans: 5531"},
      {"staff", "bon", 1, W("staff") R"(\s*:)", "Staff: 4"},
      {"kassenbon", "bon", 3, W("kassenbon|kassenbeleg|bon-nr|bon nr|bonnr"), "Kassenbon 1234"},
      {"tse", "bon", 3, W("tse[- ](?:signatur|transaktion|seriennummer)"), "TSE-Signatur: abc"},
      {"receipt", "bon", 2,
       R"((?<!\w)(?:sales?\s+receipt|retail\s+receipt|legal\s+receipt|pre-?rec(?:e[il]?|e)pt)(?!\w)|(?<!\w)receipt\s+[a-z]?-?\d|^\s*receipt\s*$)",
       "Sales receipt"},
      {"apodeixi", "bon", 3, R"((?<!\w)o?mimh(?!\w)|(?<!\w)nomimh(?!\w)|apode[iι][xξ]h)", "NOMIMH APODEIXH"},
      {"kassenbon_greek_sum", "bon", 1, R"((?<!\w)[ezs]yn[o0][aldn1][o0](?!\w))", "SYNOLO 12,00"},
      {"barcode", "bon", 1, R"(^\s*barcode)", "Barcode 4006381333931"},
      {"check_closed", "bon", 2, W(R"(check\s+closed)"), "Check closed 21:04"},
      {"restaurant", "bon", 2, W(R"(waiter|kellner|kellnerin|dine-in|dine in|eat-in|eat in|covers)"), "Kellner: Max"},
      {"tisch", "bon", 1, R"(^\s*(?:\d{1,3}\s*)?(?:table|tisch)(?!\w)|(?<!\w)table[:.]?\s*\d|^\s*bill\s*$)", "Tisch 12"},
      {"danke", "bon", 1, W(R"(thank\s+you\s+for\s+shopping|vielen\s+dank\s+f(?:ü|ue)r\s+ihren\s+einkauf)"),
       "Vielen Dank für Ihren Einkauf"},
      {"rueckgabe", "bon", 1,
       W(R"(returns?\s+accepted|returns\s+are\s+accepted|exchange\s+within|umtausch)"), "Umtausch nur mit Bon"},
      {"karte_aid", "bon", 2, R"((?<!\w)aid\s*:?\s*a00000)", "AID: A0000000041010"},
      {"karte_kopie", "bon", 2,
       W(R"(cardholder\s+copy|merchant\s+copy|customer\s+copy|kundenbeleg|h(?:ä|ae)ndlerbeleg)"), "CUSTOMER COPY"},
      {"karte_auth", "bon", 1, R"((?<!\w)(?:auth\.?|authori[sz]ation)\s*(?:no|code|nr)(?!\w))", "Auth code 123456"},
      {"karte_kontaktlos", "bon", 1, W("contactless|kontaktlos"), "Kontaktlos"},
      {"karte_nummer", "bon", 1, R"((?:\*{4}[- ]?){1,3}\*{0,4}[- ]?\d{4})", "**** **** **** 1234"},
      {"karte_marke", "bon", 1, W(R"(visa|mastercard|maestro|girocard|vpay|v pay|credit\s+card|kapta)"), "VISA"},
      {"rueckgeld", "bon", 2, W("change") R"(\s*:|)" W(R"(r(?:ü|ue)ckgeld|wechselgeld|tendered)"), "Rückgeld 0,80"},
      {"bar", "bon", 1, W(R"(bar\s+gegeben|bar\s+erhalten|cash|metrhta)"), "Bar gegeben 20,00"},
      {"empfaenger", "rechnung", 3,
       R"(^\s*(?:bill\s+to|billed\s+to|invoice\s+to|sold\s+to|rechnung\s+an|rechnungsempf(?:ä|ae)nger|customer\s+details)(?!\w))",
       "Rechnung an: Muster GmbH"},
      {"faellig", "rechnung", 2,
       W(R"(due\s+date|f(?:ä|ae)llig|f(?:ä|ae)lligkeit|zahlbar\s+bis|zahlbar\s+innerhalb|zahlungsziel|payment\s+terms|payable\s+by|payable\s+within)"),
       "Zahlbar bis 31.01.2025"},
      {"iban", "rechnung", 2, W("iban") R"(|(?<!\w)[a-z]{2}\d{2}(?: ?[a-z0-9]{4}){3,7})", "IBAN DE02 1203 0000 0000 2020 51"},
      {"leistungszeitraum", "rechnung", 2,
       W(R"(leistungszeitraum|service\s+period|billing\s+period|abrechnungszeitraum)"), "Leistungszeitraum: Januar"},
      {"rechnungsnummer", "rechnung", 1,
       R"((?<!\w)invoice\s*(?:no|number|nr|#)|(?<!\w)rechnungs?-? ?(?:nummer|nr)(?!\w)|(?<!\w)faktura\s+(?:nr|vat)(?!\w))",
       "Rechnungsnummer 2025-17"},
      {"ueberweisung", "rechnung", 1,
       W(R"(bitte\s+(?:ü|ue)berweisen|please\s+pay|please\s+remit|please\s+transfer|bankverbindung|bank\s+details)"),
       "Bankverbindung: Sparkasse"},
      {"auszug_wort", "auszug", 1, W(R"(kontoauszug|account\s+statement|statement\s+of\s+account|wyci(?:ą|a)g)"),
       "Kontoauszug Nr. 3"},
      {"auszug_saldo", "auszug", 1,
       W(R"(alter\s+saldo|neuer\s+saldo|opening\s+balance|closing\s+balance|balance\s+b/f|balance\s+c/f|balance\s+brought\s+forward|balance\s+carried\s+forward)"),
       "Alter Saldo 1.000,00"},
      {"auszug_buchung", "auszug", 1, W(R"(valuta|verwendungszweck|value\s+date)"), "Verwendungszweck: Miete"},
  };
  return k;
}

// Replaces by shape, not by sound: Greek Ρ becomes P and Η becomes H, so ΝΟΜΙΜΗ turns into NOMIMH,
// which the apodeixi pattern finds. Letters outside the table stay as they are, and one code point
// replaces one, so the length in code points does not change.
std::string falte(std::string_view text) {
  static const std::unordered_map<char32_t, char32_t> tabelle = {
      {U'А', U'A'}, {U'В', U'B'}, {U'Е', U'E'}, {U'К', U'K'}, {U'М', U'M'}, {U'Н', U'H'}, {U'О', U'O'},
      {U'Р', U'P'}, {U'С', U'C'}, {U'Т', U'T'}, {U'Х', U'X'}, {U'І', U'I'}, {U'У', U'Y'}, {U'Ѕ', U'S'},
      {U'а', U'a'}, {U'е', U'e'}, {U'о', U'o'}, {U'р', U'p'}, {U'с', U'c'}, {U'х', U'x'}, {U'і', U'i'},
      {U'Α', U'A'}, {U'Β', U'B'}, {U'Ε', U'E'}, {U'Ζ', U'Z'}, {U'Η', U'H'}, {U'Ι', U'I'}, {U'Κ', U'K'},
      {U'Μ', U'M'}, {U'Ν', U'N'}, {U'Ο', U'O'}, {U'Ρ', U'P'}, {U'Τ', U'T'}, {U'Υ', U'Y'}, {U'Χ', U'X'},
      {U'α', U'a'}, {U'ε', U'e'}, {U'ι', U'i'}, {U'κ', U'k'}, {U'ν', U'n'}, {U'ο', U'o'}, {U'ρ', U'p'},
      {U'τ', U't'}, {U'υ', U'y'}, {U'χ', U'x'}};
  std::u32string u = util::to_u32(text);
  for (auto& c : u) {
    auto it = tabelle.find(c);
    if (it != tabelle.end()) c = it->second;
  }
  return util::from_u32(u);
}

// The order of the tests matters. Statements come first because they often carry an IBAN, which
// scores for rechnung. With bon 7 and rechnung 2 the invoice points block "bon_klar", but 7 >= 2 +
// 3 still gives "eher_bon"; bon 5 and rechnung 3 miss that margin and give "rechnung_klar"; bon 4
// and rechnung 2 reach no threshold and give "unklar".
std::string Befund::urteil() const {
  if (auszug_profil || (auszug >= AUSZUG_KLAR_AB && bon < EHER_BON_AB)) return "auszug_klar";
  if (bon >= BON_KLAR_AB && rechnung < RECHNUNG_STOERT_AB) return "bon_klar";
  if (bon >= EHER_BON_AB && bon >= rechnung + 3) return "eher_bon";
  if (rechnung >= RECHNUNG_KLAR_AB) return "rechnung_klar";
  return "unklar";
}

// The patterns run on the folded text, while the length test and the bank profiles get the text as
// it came in.
Befund pruefe(std::string_view text, bool ist_bild) {
  Befund b;
  const std::string t = falte(text);
  // A group other than "bon" or "rechnung" lands in auszug, so a misspelt group in the catalogue
  // would silently count towards bank statements.
  auto zaehle = [&](const std::string& gruppe, int gewicht, const std::string& schluessel) {
    if (gruppe == "bon") b.bon += gewicht;
    else if (gruppe == "rechnung") b.rechnung += gewicht;
    else b.auszug += gewicht;
    b.treffer.push_back(schluessel);
  };
  for (const auto& k : kompiliert())
    if (k.re.search(t)) zaehle(k.m.gruppe, k.m.gewicht, k.m.schluessel);

  // Finds amounts with a tax letter, such as "2,49 A" at the end of a line or "A 19,00" at its
  // start. Case counts here, unlike in the catalogue, so that only capitals A to E match. A single
  // hit may be chance, hence at least two.
  static const util::Regex steuerklasse(
      R"(\d[.,]\d{2} ?[A-E]\s*$|^[A-E]\s+\d{1,4}[.,] ?\d{2})", util::re_multiline);
  if (steuerklasse.finditer(t).size() >= 2) zaehle("bon", 2, "steuerklasse");
  // Date and time in either order with at most 25 characters between them, as in "03.02.2025
  // 14:05". Invoices can print this too, so it weighs only 1.
  static const util::Regex datum_zeit(
      R"(\d{1,2}[./-]\d{1,2}[./-]\d{2,4}.{0,25}?(?<!\w)\d{1,2}:\d{2}(?::\d{2})?(?!\w)|(?<!\w)\d{1,2}:\d{2}(?::\d{2})?(?!\w).{0,25}?\d{1,2}[./-]\d{1,2}[./-]\d{2,4})");
  if (datum_zeit.search(t)) zaehle("bon", 1, "datum_zeit");
  if (ist_bild && util::codepoint_length(text) <= KURZER_TEXT) zaehle("bon", 1, "foto_kurz");

  const std::pair<const char*, bool (*)(std::string_view)> profile[] = {
      {"ing_giro", bank::erkennt_ing_giro},
      {"ing_umsatz", bank::erkennt_ing_umsatz},
      {"eurobank_cy", bank::erkennt_eurobank_cy},
      {"camt", bank::erkennt_camt},
      {"mt940", bank::erkennt_mt940},
  };
  // The first profile that recognises the text wins and the rest are not asked. It adds no points:
  // auszug_profil alone makes urteil answer "auszug_klar", whatever the bon score is.
  for (const auto& [name, erkennt] : profile) {
    bool ja = false;
    // A recogniser that throws counts as not matching, so the remaining profiles still get their
    // turn.
    try {
      ja = erkennt(text);
    } catch (const std::exception&) {
      ja = false;
    }
    if (ja) {
      b.auszug_profil = name;
      b.treffer.push_back(std::string("auszug_") + name);
      break;
    }
  }
  return b;
}

// A clear statement beats even the learned type, and the learned type beats the receipt verdicts.
// "eher_bon" against the model's "invoice" gives a receipt with PRUEFGRUND, since the two
// disagree; against "other" or "expense" it decides without a reason. "rechnung_klar" and "unklar"
// never overrule the model.
Entscheid entscheide(const Befund& befund, const std::string& modell_typ, const std::optional<std::string>& gelernt) {
  const std::string u = befund.urteil();
  if (u == "auszug_klar") return {"bank_statement", "merkmale", std::nullopt};
  if (gelernt) return {*gelernt, "haendler", std::nullopt};
  if (u == "bon_klar") return {"receipt", "merkmale", std::nullopt};
  if (u == "eher_bon") {
    if (modell_typ == "invoice") return {"receipt", "merkmale", std::string(PRUEFGRUND)};
    if (modell_typ == "other" || modell_typ == "expense") return {"receipt", "merkmale", std::nullopt};
  }
  return {modell_typ, "modell", std::nullopt};
}

std::optional<std::string> klasse_von(std::string_view t) {
  if (t == "RECEIPT") return std::string("receipt");
  if (t == "INCOMING_INVOICE" || t == "OUTGOING_INVOICE" || t == "INVOICE_UNRESOLVED") return std::string("invoice");
  if (t == "BANK_DOCUMENT") return std::string("bank_statement");
  return std::nullopt;
}

// Two RECEIPT values give "receipt"; INCOMING_INVOICE with OUTGOING_INVOICE gives "invoice", as
// both share a class. RECEIPT with INCOMING_INVOICE gives none, and so does an empty list. One
// value without a class voids the whole list instead of being skipped.
std::optional<std::string> gelernter_typ(const std::vector<std::string>& werte) {
  std::set<std::string> klassen;
  for (const auto& w : werte) {
    auto k = klasse_von(w);
    if (!k) return std::nullopt;
    klassen.insert(*k);
  }
  if (klassen.size() != 1) return std::nullopt;
  return *klassen.begin();
}

// Collects the corrected types of documents in dok_aktiv whose extraction names exactly this
// supplier. A value returned twice by the joins does no harm, because gelernter_typ only looks at
// the set of classes.
std::optional<std::string> haendler_einstufung(db::Connection& conn, const std::string& text,
                                               const std::function<bool(const std::string&)>& ist_eigen) {
  const auto lieferant = llm::find_supplier(conn, text, ist_eigen);
  if (!lieferant) return std::nullopt;
  std::vector<std::string> werte;
  for (const auto& z : conn.query(
           "SELECT c.corrected_value FROM corrections c JOIN dok_aktiv d ON d.id = c.document_id "
           "JOIN extractions e ON e.document_id = c.document_id WHERE c.scope = 'extraction' "
           "AND c.field_name = 'document_type' AND c.corrected_value IS NOT NULL AND e.supplier = ?",
           {*lieferant}))
    werte.push_back(z[0].as_text());
  return gelernter_typ(werte);
}

// Only the supplier lookup is guarded: if it throws, gelernt stays empty and the features decide
// with the model's type. Errors from pruefe reach the caller. A result may equal modell_typ, for
// example "receipt" on "bon_klar", so a returned value does not mean that the type changed.
std::optional<std::pair<std::string, std::optional<std::string>>> schritt(db::Connection& conn,
                                                                         const config::Settings& settings,
                                                                         const std::string& text, bool ist_bild,
                                                                         const std::string& modell_typ) {
  std::optional<std::string> gelernt;
  try {
    const auto ident = identitaet::laden(settings, &conn);
    gelernt = haendler_einstufung(conn, text, [&](const std::string& name) {
      return ident.name_treffer(name).stufe.has_value();
    });
  } catch (const std::exception& e) {
    logging_setup::get_logger("belegmerkmale")->warn("Händlereinstufung übersprungen: {}", e.what());
  }
  const auto befund = pruefe(text, ist_bild);
  const auto entscheid = entscheide(befund, modell_typ, gelernt);
  if (entscheid.quelle == "modell") return std::nullopt;
  return std::make_pair(entscheid.doc_type, entscheid.pruefgrund);
}

}  // namespace fendrel::belegmerkmale
