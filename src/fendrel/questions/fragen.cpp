/*
 * Turns a question in German, English or Polish into an Anfrage by fixed rules, without a model.
 * deute does the work in numbered steps on one case-folded text: quotations, the user's own names,
 * the period and words for paid are read first and taken out or replaced, the patterns in Regeln
 * then test what is left, and the remaining tokens become person, category, party or search words.
 * A previous request, if given, is merged in near the end, and the direction of payments is
 * settled after that. The order carries meaning, because a later step relies on what earlier ones
 * removed or set. The patterns, the word sets and a mutex-guarded list of partner names are shared
 * by all calls.
 */
#include "fendrel/questions/fragen.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "fendrel/core/datenstand.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/questions/parteien.hpp"
#include "fendrel/questions/zeitangaben.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fragen {

using util::Match;
using util::Regex;

namespace {

// Words that say nothing about what to search for; step 19 of deute drops them. The literal is
// split at exactly a comma and one space, so each source line except the last must end with both,
// or two words fuse into one entry that matches nothing.
const char* const STOPPWOERTER =
    "ich, habe, hab, hat, hast, habt, hatte, hatten, haben, mal, gekauft, kaufte, kaufen, kaufe, kaufst, "
    "kauft, verkauft, besorgt, bestellt, bezahlt, bezahlte, bei, beim, gibts, im, in, am, an, auf, aus, "
    "vom, von, der, die, das, den, dem, des, ein, eine, einen, einem, einer, und, oder, sag, sage, "
    "sagen, mir, mich, wann, wo, wie, was, wer, wem, wen, wessen, welche, welcher, welches, wieviel, "
    "wieviele, viel, viele, genau, war, ist, sind, es, gibt, gab, hier, da, dort, noch, schon, doch, "
    "auch, bitte, zeig, zeige, zeigen, finde, find, suche, such, gib, gibst, eigentlich, jemals, "
    "irgendwann, ungefähr, etwa, dann, diesen, dieser, dieses, meine, mein, meinen, meinem, für, mit, "
    "ohne, über, unter, nach, zu, zum, zur, nicht, kein, keine, uns, wir, ihr, sie, ihm, ihn, ihnen, "
    "damals, letztens, neulich, kürzlich, einmal, irgendwo, etwas, irgendwas, beleg, belege, bon, "
    "rechnung, quittung, datum, zuletzt, letzte, letzten, letztes, letzter, erste, ersten, heute, "
    "gestern, vorgestern, woche, monat, jahr, tag, tage, wochen, monate, jahre, gekostet, kostet, "
    "kosten, kostete, preis, teuer, betrag, summe, euro, eur, cent, gezahlt, zahlte, zahlen, zahlung, "
    "überwiesen, überweisung, bezahlung, hoch, hohe, hoher, hohen, gesendet, gesandt, geschickt, "
    "versendet, verschickt, verschickte, gestellt, ausgestellt, fakturiert, berechnet, abgerechnet, "
    "geschrieben, erhalten, bekommen, ausgewiesen, ausgewiesene, ausgewiesenen, ausgewiesener, "
    "ausgewiesenes, wurde, wurden, worden, werden, wird, bereits, bislang, bisher, insgesamt, gesamt, "
    "zusammen, total, überhaupt, denn, alle, allen, aller, bisherigen, davon, daraus, darunter, hiervon, "
    "wovon, dazu, dafür, ausgegeben, ausgaben, einnahmen, umsatz, anzahl, liste, alles, jeweils, immer, "
    "enthalten, enthält, steht, stehen, kommt, kommen, vorkommen, vorkommt, drin, drauf, darauf, dabei, "
    "darin, genannt, erwähnt, aufgeführt, nächste, nächsten, nächster, gerade, jetzt, wieder, eben, "
    "also, nur, mehr, weniger, circa, rund, bloß, halt, als, per, lief, läuft, laufen, gelaufen, "
    "passiert, passierte, passierten, oft, öfter, häufig, selten, sachen, sache, dinge, ding, dinger, "
    "zeug, artikel, posten, kram, zeugs, each, every, jako, według, tylko, oraz, contain, contains, "
    "mention, mentions, listed, next, again, only, cost, costs, price, the, and, for, from, with, when, "
    "where, what, which, how, much, many, please, show, tell, did, bought, buy, buying, purchased, "
    "ordered, paid, pay, pays, paying, have, has, had, were, are, you, your, sent, send, issued, billed, "
    "invoiced, received, wrote, written, high, all, spent, spend, ever, already, me, my, mine, our, "
    "ours, its, his, her, their, them, they, this, that, these, those, there, here, often, stuff, "
    "things, thing, items, item, went, going, go, any, some, about, into, onto, out, off, yet, still, "
    "just, than, then, too, very, does, done, doing, get, got, give, gave, list, lists, display, search, "
    "searching, receipt, receipts, invoice, invoices, document, documents, bill, bills, purchase, "
    "purchases, kiedy, gdzie, jak, ile, czy, mam, mamy, kupiłem, kupiłam, kupić, kupione, kupuję, "
    "kupuje, kupujemy, zamówiłem, zamówiłam, ja, mi, mnie, nas, nasze, nasz, nasza, moje, mój, moja, "
    "moich, mojej, mojego, na, do, ze, za, od, u, i, a, albo, lub, jest, są, był, była, było, były, to, "
    "te, ten, ta, tego, tej, tym, tych, też, także, już, jeszcze, bardzo, co, kto, który, która, które, "
    "dlaczego, proszę, pokaż, pokazać, znajdź, znaleźć, podaj, daj, powiedz, miałem, miałam, często, "
    "rzeczy, zapłaciłem, zapłaciłam, płaciłem, płaciłam, zapłacić, wydałem, wydałam, wydać, wysłałem, "
    "wysłałam, wysłane, wysłana, wystawiłem, wystawiłam, wystawione, otrzymałem, otrzymałam, wysoka, "
    "wysokie, wysoki, kosztowało, kosztuje, kosztować, cena, razem, łącznie, wszystkie, wszystkich, "
    "wszystko, dokument, dokumenty, faktura, faktury, faktur, paragon, paragony, paragonów, rachunek, "
    "rachunki, data, dzisiaj, dziś, wczoraj, tydzień, miesiąc, rok, dzień, dni, lat, roku, nenn, nenne, "
    "nennen, exakt, exakte, exakten, exaktes, wortwörtlich, wörtlich, tatsächlich, tatsächliche, "
    "zugehörigen, zugehörige, zugehörig, betreffenden, betreffende, waren, gesamten, gesamte, zwischen, "
    "bis, ab, seit, geld, kam, kamen, gekommen, eingegangen, eingegangene, eingegangenen, kunde, kunden, "
    "partner, anderen, anderer, andere, anderem, zahlungen, zahlungseingang, zahlungseingänge, "
    "zahlungsausgang, zahlungsausgänge, teilweise, teilbezahlt, teilbezahlte, angezahlt, angezahlte, "
    "beglichen, erkennbar, angegeben, angabe, exactly, denen, deren, dessen, gemacht, gegeben, gebe, "
    "getan, welchem, welchen, gingen, ging, zeitraum, zeitraums, privat, private, privaten, privater, "
    "privates, privatem, betrieblich, betriebliche, betrieblichen, betrieblicher, betriebliches, "
    "geschäftlich, geschäftliche, geschäftlichen, geschäftlicher, geschäftliches, byłem, byłam, dokumentów, "
    "napisane, jestem, fakturze, fakturę, fakturach, not, say, says";

// Words the rules interpret themselves (open, superlatives, months, numbers, payment methods),
// kept out of the search words in the same way as the stop words. A word newly added to a pattern
// in Regeln usually belongs here or in the list above as well; otherwise it is understood and
// still searched for as text.
const char* const DEUTUNGSWOERTER =
    "offen, offene, offenen, unbezahlt, unbezahlte, unbezahlten, überfällig, überfällige, schulde, "
    "schuldet, schulden, schuldig, owe, owes, owed, winien, winna, długi, überfälligen, ausstehend, "
    "ausstehende, fällig, fällige, fälligen, bezahlten, bar, bargeld, karte, kreditkarte, ec-karte, "
    "überweisung, überwiesen, größte, größten, größter, größtes, teuerste, teuersten, teuerster, "
    "teuerstes, höchste, höchsten, höchster, höchstes, grösste, grösstes, kleinste, kleinsten, kleinster, "
    "kleinstes, günstigste, günstigsten, günstigster, günstigstes, billigste, billigsten, billigster, "
    "billigstes, niedrigste, niedrigsten, niedrigster, niedrigstes, durchschnitt, "
    "durchschnittlich, durchschnittliche, schnitt, mittel, umsatzsteuer, vorsteuer, mehrwertsteuer, "
    "mwst, ust, vat, zahllast, pro, je, monatlich, jährlich, lieferant, lieferanten, laden, läden, "
    "anbieter, firma, neueste, neuesten, jüngste, jüngsten, erstmals, seit, heuer, dieses, diesem, "
    "vergangenes, vergangenen, voriges, vorigen, vorjahr, quartal, quartals, frühling, frühjahr, sommer, "
    "herbst, winter, spring, summer, autumn, fall, wiosna, wiosną, lato, latem, lecie, jesień, jesienią, "
    "zima, zimą, zimie, januar, februar, märz, maerz, april, mai, juni, juli, august, september, "
    "oktober, november, dezember, jan, feb, mär, apr, jun, jul, aug, sep, sept, okt, nov, dez, january, "
    "february, march, may, june, july, october, december, rechnungen, rechnung, eingangsrechnung, "
    "eingangsrechnungen, ausgangsrechnung, ausgangsrechnungen, quittungen, bons, kassenbon, kassenbons, "
    "last, latest, first, biggest, largest, priciest, maximum, smallest, cheapest, minimum, average, unpaid, "
    "outstanding, overdue, "
    "cash, card, month, year, quarter, since, this, settled, transfer, monthly, yearly, annually, "
    "supplier, vendor, shop, store, incoming, outgoing, sales, previous, past, days, weeks, months, "
    "years, over, under, above, below, least, most, more, less, than, sum, mean, highest, lowest, "
    "expensive, earliest, recent, recently, number, count, expenses, income, revenue, earned, turnover, "
    "ostatni, ostatnia, ostatnie, ostatnio, ostatnim, ostatnią, ostatnich, pierwszy, pierwsza, pierwsze, "
    "pierwszym, największy, największa, największe, najdroższy, najdroższa, najdroższe, najwyższy, "
    "najwyższa, najwyższe, najmniejszy, najmniejsza, najmniejsze, najtańszy, najtańsza, najtańsze, "
    "najniższy, najniższa, najniższe, średnio, "
    "średnia, średni, średnie, przeciętnie, podatek, podatku, zwei, drei, vier, fünf, sechs, sieben, "
    "acht, neun, zehn, two, three, four, five, six, seven, eight, nine, ten, dwa, trzy, cztery, pięć, "
    "sześć, siedem, osiem, dziewięć, dziesięć, niezapłacone, niezapłacona, niezapłacony, nieopłacone, "
    "zaległe, zaległa, otwarte, zapłacone, opłacone, gotówką, gotówka, kartą, karta, przelewem, przelew, "
    "miesięcznie, rocznie, dostawcy, dostawca, dostawców, sklepu, sklep, sklepie, zakupu, sprzedaży, "
    "kwartał, kwartale, kwartału, zeszłym, ubiegłym, poprzednim, miesiącu, bieżącym, bieżącego, ciągu, "
    "przez, powyżej, poniżej, ponad, więcej, mniej, niż, najwyżej, suma, wydatki, koszty, przychody, "
    "obrót, obroty, zarobiłem, zarobiłam, sprzedaż, jakie, jaki, jaka, lista, listę, jako, liczba, "
    "ilość, styczeń, stycznia, styczniu, luty, lutego, lutym, marzec, marca, marcu, kwiecień, kwietnia, "
    "kwietniu, maj, maja, maju, czerwiec, czerwca, czerwcu, lipiec, lipca, lipcu, sierpień, sierpnia, "
    "sierpniu, wrzesień, września, wrześniu, październik, października, październiku, listopad, "
    "listopada, listopadzie, grudzień, grudnia, grudniu, payments, wpływy, wpływów, płatności, wychodzące, wychodzących, gotówkowe, gotówkowy, gotówkowa";

// Names for kinds of documents, used by ist_belegartwort. deute does not consult this set itself,
// so adding a word here does not change which words it drops.
const char* const BELEGARTWOERTER =
    "rechnung, rechnungen, eingangsrechnung, eingangsrechnungen, ausgangsrechnung, ausgangsrechnungen, "
    "quittung, quittungen, kassenbon, kassenbons, bon, bons, invoice, invoices, receipt, receipts, "
    "faktura, faktury, faktur, paragon, paragony, paragonow, rachunek, rachunki";

// Cuts the list at each comma-space pair; the last word has no separator after it, which ends the
// loop. Entries are case-folded because they are compared with tokens of case-folded text, and
// words listed twice collapse in the set.
std::unordered_set<std::string> wortmenge(const char* liste) {
  std::unordered_set<std::string> out;
  std::string_view s(liste);
  while (!s.empty()) {
    auto pos = s.find(", ");
    out.insert(util::casefold(s.substr(0, pos)));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 2);
  }
  return out;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The language guarantees that concurrent first calls initialise such a static just once. The two
// functions below work the same way.
const std::unordered_set<std::string>& stopp() {
  static const auto s = wortmenge(STOPPWOERTER);
  return s;
}
const std::unordered_set<std::string>& deutung() {
  static const auto s = wortmenge(DEUTUNGSWOERTER);
  return s;
}
const std::unordered_set<std::string>& belegart() {
  static const auto s = wortmenge(BELEGARTWOERTER);
  return s;
}

// Whole words: not preceded and not followed by a word character.
std::string w(const std::string& alternativen) { return "(?<!\\w)(?:" + alternativen + ")(?!\\w)"; }
// A, then at most n characters without the excluded ones, then B.
std::string luecke(const std::string& a, int n, const std::string& b, const char* ohne = "?!.") {
  // luecke("steht", 40, "im|in der|in dem") matches "steht etwas im vertrag". The default
  // exclusions keep both halves within one sentence; callers that pass "?!" let full stops
  // through, so an abbreviation as in "an dr. huber gesendet" does not break the match. `ohne`
  // goes into the character class unescaped.
  return w(a) + "[^" + ohne + "]{0," + std::to_string(n) + "}" + w(b);
}

// The compiled patterns for all steps. Apart from the quotation pattern they run on case-folded
// text, which is why they are written in lower case and spell "grösste" with ss. Alternatives
// built by w and luecke are wrapped in groups of their own, so they can be joined with a bare "|".
struct Regeln {
  // English and Polish close a quotation with U+201D.
  Regex anfuehrung{"[\"\u201e\u201c\u201d\u201a\u2018'\u00bb\u00ab]([^\"\u201e\u201c\u201d\u201a\u2018'\u00bb\u00ab]{2,80})[\"\u201e\u201c\u201d\u201a\u2018'\u00bb\u00ab]"};
  // A vector of pairs and not a map, because the position is the priority: deute takes the first
  // entry that matches, here and in gruppierung.
  std::vector<std::pair<std::string, Regex>> absichten;
  std::vector<std::pair<std::string, Regex>> gruppierung;
  // A number, at most one word between, then the start of a superlative, as in "drei teuersten" or
  // "5 meiner größten". The superlative has no closing word boundary, so its endings pass. Each
  // number word listed here must also be in the table of zahlwort.
  Regex obersten{w("\\d{1,2}|zwei|drei|vier|fünf|sechs|sieben|acht|neun|zehn|two|three|four|five|six|seven|eight|nine|"
                   "ten|dwa|trzy|cztery|pięć|sześć|siedem|osiem|dziewięć|dziesięć") +
                 "\\s+(?:\\w+\\s+)?(?<!\\w)(?:grösste|teuerste|höchste|kleinste|günstigste|billigste|niedrigste|"
                 "biggest|largest|most expensive|highest|smallest|cheapest|lowest|największ|najdroższ|najwyższ|"
                 "najmniejsz|najtańsz|najniższ)"};
  // Applied to a match of obersten, whose first run of non-space characters is the number.
  Regex obersten_zahl{"^\\S+"};
  // Regex needs a pattern at construction; the constructor body replaces both, since they share
  // the pieces for number and currency.
  Regex betrag_min{"x"}, betrag_max{"x"};
  // Forms that describe a document as paid. A bare "bezahlt" is left out on purpose of this
  // filter: it is read elsewhere as a sum, an expense or a payment.
  Regex bezahlte{w("bezahlte|bezahlter|bezahlten|beglichene|beglichener|beglichenen|nur bezahlt|only paid|paid only|"
                   "settled|tylko zapłacon\\w*|zapłacone|opłacone")};
  Regex offen{w("offen\\w*|unbezahlt\\w*|nicht bezahlt\\w*|überfällig\\w*|ausstehend\\w*|fällig\\w*|unpaid|outstanding|"
                "overdue|not paid|still due|niezapłacon\\w*|nieopłacon\\w*|zaległ\\w*|otwart\\w*|do zapłaty|"
                "przeterminowan\\w*|schuld\\w*|owe|owes|owed|winien|winna|dług\\w*")};
  Regex privat{w("privat(?:e[mnrs]?)?")};
  Regex betrieblich{w("(?:betrieblich|geschäftlich)(?:e[mnrs]?)?")};
  Regex bar{w("bar|bargeld|barbeleg\\w*|barzahlung\\w*|cash|gotówk\\w*")};
  Regex karte{w("karte|kreditkarte|ec-karte|eckarte|card|kartą|karta|karty")};
  Regex ueberweisung{w("überweisung\\w*|überwiesen|transfer\\w*|wire|przelew\\w*")};
  Regex mir_schuldet{w("schuldet mir|schulden mir|mir schuld\\w*|owe me|owes me|owed to me|kto jest mi winien|"
                       "winni mi|winien mi|winna mi")};
  Regex ich_schulde{w("schulde ich|ich schulde|was schulde|i owe|do i owe|jestem winien|jestem winna|ile jestem|"
                      "moje długi")};
  Regex teilweise{w("teilweise|teilbezahlt\\w*|angezahlt\\w*|teilzahlung\\w*|partially paid")};
  Regex ohne_position{w("nicht erkennbar|nicht ausgewiesen|nicht angegeben|nicht aufgeführt|ohne angabe|ohne position|"
                        "(?:kein|keine|keinen) (?:trinkgeld|angabe)|ohne trinkgeld")};
  Regex inhalt{w("was steht") + "|" + luecke("steht", 40, "im|in der|in dem") + "|" +
               w("kündigungsfrist\\w*|vertragslaufzeit|laufzeit|klausel\\w*|kündig\\w*") + "|" +
               w("im|in dem|laut|aus dem") + "\\s+(?<!\\w)\\w*vertrag\\w*" + "|" + luecke("what does", 40, "say") + "|" +
               w("co (?:jest )?napisane")};
  Regex eingang{w("eingangsrechnung\\w*|incoming invoices?|purchase invoices?|supplier invoices?|vendor invoices?|"
                  "faktur\\w* (?:zakupu|zakupow\\w*|kosztow\\w*)")};
  Regex ausgang{w("ausgangsrechnung\\w*|outgoing invoices?|sales invoices?|customer invoices?|faktur\\w* sprzedaż\\w*")};
  Regex quittung{w("quittung\\w*|kassenbon\\w*|bon|bons|receipt|receipts|paragon\\w*")};
  Regex rechnung{w("rechnung\\w*|invoice|invoices|faktur\\w*|rachun\\w*")};
  // Someone is billed: either "an ... gesendet" or "ich/wir ... gestellt". Own company names have
  // become "ich" by the time this runs, so a question that names the user's firm matches the
  // second form too.
  Regex gestellt{luecke("an", 200,
                        "gesendet|gesandt|geschickt|versendet|verschickt|gestellt|ausgestellt|fakturiert|berechnet|"
                        "geschrieben",
                        "?!") +
                 "|" +
                 luecke("ich|wir", 200,
                        "gestellt|ausgestellt|fakturiert|geschrieben|gesendet|gesandt|geschickt|versendet|verschickt",
                        "?!") +
                 "|" + w("sent to|issued to|billed to|invoiced to|wystawi\\w*|wysłał\\w*")};
  // The lookahead after the optional article rejects "rechnung an mich" and "rechnung an uns",
  // which are invoices the user receives and not ones sent out.
  Regex rechnung_an{"(?<!\\w)rechnung\\w* an (?:(?:die|den|der|das) )?(?!(?:mich|uns)(?!\\w))\\w+"};
  Regex erhalten{luecke("von", 60, "erhalten|bekommen|gesendet|geschickt|gestellt", "?!") + "|" +
                 w("erhalten|bekommen|zugeschickt|zugesandt|eingegangen|received|otrzyma\\w*")};
  Regex einnahmen{w("einnahme\\w*|eingenommen|umsatz|umsätze|verdient|erlös\\w*|income|revenue|earned|earnings|sales|"
                    "turnover|przych\\w*|zarobi\\w*|sprzeda\\w*|obrot\\w*|obrót\\w*|utarg\\w*")};
  Regex ausgaben{w("ausgabe\\w*|ausgegeben|gezahlt|bezahlt|gekostet|kosten|spent|spend|paid|expenses?|costs?|wyda\\w*|"
                   "koszt\\w*|zapłaci\\w*|płaci\\w*")};
  Regex zahlung_ein{luecke("an mich|an uns", 80, "bezahlt|gezahlt|überwiesen|zurückgezahlt") + "|" +
                    luecke("bezahlt|gezahlt|überwiesen", 40, "an mich|an uns") + "|" +
                    luecke("mir", 40, "bezahlt|gezahlt|überwiesen") + "|" +
                    luecke("geld", 60, "kam|kamen|gekommen|eingegangen|bekommen|erhalten") + "|" +
                    luecke("kam|kamen", 40, "geld") + "|" + w("zahlungseing\\w*") + "|" +
                    w("(?:zahlung|zahlungen|geld|überweisung|überweisungen) von") + "|" + w("eingegangen\\w*") + "|" +
                    w("zahlung\\w*") + "[^?!.]{0,40}" + w("gingen|ging|kamen|kam") + "[^?!.]{0,30}" + w("ein") + "|" +
                    w("paid me|paid us|payments? from") + "|" + luecke("received", 40, "payments?") + "|" +
                    w("wpływy|wpływów")};
  // "wie viel hat huber bezahlt": another party paid, so deute counts this as incoming money
  // together with zahlung_ein.
  Regex zahlung_hat{w("wie viel\\w*|wieviel\\w*") + "[^?!.]{0,20}" + w("hat") + "[^?!.]{0,60}" +
                    w("gezahlt|bezahlt|überwiesen")};
  Regex zahlung_aus{w("ich|wir") + "[^?!.]{0,80}" + w("an") + "[^?!.]{0,80}" + w("bezahlt|gezahlt|überwiesen") + "|" +
                    w("zahlungsausg\\w*") + "|" + w("(?:zahlung|zahlungen|überweisung|überweisungen) an") + "|" +
                    w("i paid|payments? to") + "|" + w("płatności wychodząc\\w*")};
  Regex zahlung_bezug{luecke("davon", 60, "bezahlt|gezahlt|beglichen|eingegangen")};
  Regex zahlung_tatsaechlich{w("tatsächlich (?:bezahlt|gezahlt|eingegangen|beglichen)")};
  // Words pointing back to the previous answer. The last alternative is anchored at the start, so
  // "was ist noch offen" counts as a reference when it opens the question and not somewhere inside
  // it.
  Regex folgebezug{w("davon|dazu|daraus|zugehörig\\w*|betreffend\\w*|(?:diese|dieser|diesen) rechnung\\w*") +
                   "|^\\s*(?:und )?was\\s+ist\\s+(?:davon\\s+)?noch\\s+offen(?!\\w)"};
  // Group 1 is the role noun; deute passes it to anderer_partner, which picks customers or
  // suppliers by it.
  Regex andere{w("ander(?:e|en|er|em|es)\\s+(kunde|kunden|lieferant\\w*|firma|partner)")};
  Regex ich_wir{w("ich|wir")};

  Regeln() {
    // Grouped thousands are tried first, so "1.500" is one thousand five hundred and not 1.5;
    // without separators the second alternative takes all digits. The (?!\d) checks stop a match
    // from ending in the middle of a digit run. Besides point, comma and space, two non-breaking
    // spaces count as separators.
    const std::string zahl =
        "(\\d{1,3}(?:[.,\u00a0\u202f ]\\d{3})+(?:[.,]\\d{1,2})?(?!\\d)|\\d+(?:[.,]\\d{1,2})?(?!\\d))";
    const std::string waehrung =
        "(?:\\s*((?:euro|eur|zł|złotych|pln|chf|franken|franków|dollars|dollar|usd)(?!\\w)|€|\\$))?";
    // The number is group 1 and the currency group 2 for the code in step 11. This holds because w
    // uses a non-capturing group; a capturing group added to the word lists would shift both.
    betrag_min = Regex(w("über|mehr als|ab|grösser als|mindestens|over|more than|above|at least|powyżej|ponad|"
                         "więcej niż|co najmniej") +
                       "\\s+" + zahl + waehrung);
    betrag_max = Regex(w("unter|weniger als|höchstens|bis zu|below|less than|under|at most|poniżej|mniej niż|najwyżej") +
                       "\\s+" + zahl + waehrung);
    // The order decides when several intents match. "Welche ist die teuerste Rechnung" is
    // groesste, as "welche" belongs to liste at the very end. "Wie viel ist noch offen" is summe,
    // because that entry stands before offen; the open-items filter is set separately in step 12.
    const std::pair<const char*, std::string> A[] = {
        {"anzahl", "wie viele|wieviele|wie oft|anzahl|how many|how often|number of|count|jak często|"
                   "ile (?:faktur|paragonów|rachunków|dokumentów|razy|było)|liczba|ilość"},
        {"letzte", "zuletzt|letzte[rsn]?|neueste[rsn]?|jüngste[rsn]?|last|latest|most recent|most recently|recently|"
                   "ostatni\\w*|najnowsz\\w*"},
        {"erste", "erste[rsn]?|erstmals|first|earliest|pierwsz\\w*"},
        {"groesste", "grösste[rsn]?|teuerste[rsn]?|höchste[rsn]?|biggest|largest|most expensive|highest|priciest|"
                     "maximum|największ\\w*|najdroższ\\w*|najwyższ\\w*"},
        {"kleinste", "kleinste[rsn]?|günstigste[rsn]?|billigste[rsn]?|niedrigste[rsn]?|smallest|cheapest|lowest|"
                     "least expensive|minimum|najmniejsz\\w*|najtańsz\\w*|najniższ\\w*"},
        {"durchschnitt", "durchschnitt\\w*|im schnitt|average|mean|średni\\w*|przeciętn\\w*"},
        {"ust", "umsatzsteuer|vorsteuer|mehrwertsteuer|mwst|ust|vat|zahllast|sales tax|input tax|podatek|podatku"},
        {"wann", "wann|when|what date|which day|kiedy|którego dnia"},
        {"wo", "wo|where|which shop|which store|gdzie|w jakim sklepie"},
        {"summe", "wie viel|wieviel|wie hoch|wie teuer|was hab ich|was habe ich|was kostet\\w*|summe|insgesamt|"
                  "gesamt\\w*|total|how much|ausgegeben|gezahlt|bezahlt|gekostet|kosten|umsatz|einnahmen|ausgaben|sum|"
                  "spent|spend|paid|costs?|expenses|income|revenue|ile|suma|łącznie|razem|wyda\\w*|wydatki|"
                  "zapłaci\\w*|kosztowa\\w*|koszty|przychody|obrot\\w*|obrót\\w*|how high|how expensive|jak wysok\\w*"},
        {"offen", "offen\\w*|unbezahlt\\w*|überfällig\\w*|ausstehend\\w*|fällig\\w*|unpaid|outstanding|overdue|"
                  "not paid|niezapłacon\\w*|nieopłacon\\w*|zaległ\\w*|otwart\\w*|do zapłaty|przeterminowan\\w*"},
        {"liste", "welche[rsn]?|zeig\\w*|liste\\w*|alle|aller|allen|which|show|list|gib mir|finde|suche|display|"
                  "give me|find|search|jaki\\w*|któr\\w*|pokaż|wyświetl|lista|listę|wszystk\\w*|znajdź|wyszukaj"},
    };
    for (const auto& [k, m] : A) absichten.emplace_back(k, Regex(w(m)));
    const std::pair<const char*, std::string> G[] = {
        {"monat", "(?:pro|je|nach|per) monat\\w*|monatlich|per month|by month|monthly|each month|miesięczni\\w*|"
                  "na miesiąc|według miesi\\w*|co miesiąc"},
        {"jahr", "(?:pro|je|nach|per) jahr\\w*|jährlich|per year|by year|yearly|annually|each year|roczni\\w*|na rok|"
                 "według lat|według roku|co rok"},
        {"lieferant", "(?:pro|je|nach|per) (?:lieferant\\w*|laden|läden|anbieter|firma|supplier\\w*)|"
                      "(?:by|per) (?:supplier|vendor|shop|store)|według dostawc\\w*|na dostawc\\w*|według sklep\\w*"},
    };
    for (const auto& [k, m] : G) gruppierung.emplace_back(k, Regex(w(m)));
  }
};

// Compiles the patterns once, on the first call; afterwards they are only read, through a const
// reference.
const Regeln& R() {
  static const Regeln r;
  return r;
}

bool trifft(const Regex& re, std::string_view text) { return re.search(text).has_value(); }

// Anything not in the table is taken as decimal digits without a check, so the argument must be a
// listed word or digits. The pattern obersten guarantees that for the call in step 10 and limits
// the digits to two, so nothing overflows.
int zahlwort(std::string_view s) {
  static const std::pair<std::string_view, int> W[] = {
      {"zwei", 2},  {"drei", 3},   {"vier", 4},   {"fünf", 5},     {"sechs", 6},  {"sieben", 7}, {"acht", 8},
      {"neun", 9},  {"zehn", 10},  {"two", 2},    {"three", 3},    {"four", 4},   {"five", 5},   {"six", 6},
      {"seven", 7}, {"eight", 8},  {"nine", 9},   {"ten", 10},     {"dwa", 2},    {"trzy", 3},   {"cztery", 4},
      {"pięć", 5},  {"sześć", 6},  {"siedem", 7}, {"osiem", 8},    {"dziewięć", 9}, {"dziesięć", 10}};
  for (const auto& [k, n] : W)
    if (k == s) return n;
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Accepts 2000 to 2099. Step 11 uses it to tell a year from an amount.
bool ist_jahr(std::string_view zahl) {
  return zahl.size() == 4 && zahl[0] == '2' && zahl[1] == '0' &&
         std::all_of(zahl.begin(), zahl.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// These lists are compared with a.typen by value, including the order of elements, in erben,
// zahlungsrichtung_festlegen and deute. A list with the same types in another order would not be
// recognised as BEIDE.
const std::vector<std::string> EINGANG = {"INCOMING_INVOICE"};
const std::vector<std::string> AUSGANG = {"OUTGOING_INVOICE"};
const std::vector<std::string> BEIDE = {"INCOMING_INVOICE", "OUTGOING_INVOICE"};

// Types and their display name are set together, so that the name shown fits the filter in use.
void typen_setzen(Anfrage& a, const std::vector<std::string>& t, std::string_view name) {
  a.typen = t;
  a.typen_name = std::string(name);
}

// Document types and direction; the first rule that matches.
void typen_lesen(Anfrage& a, const std::string& text, db::Connection* conn) {
  const auto& r = R();
  // Special words come before general ones: "eingangsrechnung" settles the direction by itself,
  // while plain "rechnung" needs a look at the verbs around it.
  if (trifft(r.eingang, text)) return typen_setzen(a, EINGANG, i18n::vormerken("Eingangsrechnungen"));
  if (trifft(r.ausgang, text)) return typen_setzen(a, AUSGANG, i18n::vormerken("Ausgangsrechnungen"));
  if (trifft(r.quittung, text)) return typen_setzen(a, {"RECEIPT"}, i18n::vormerken("Quittungen"));
  if (trifft(r.rechnung, text)) {
    // Sent is tested before received, because the pattern for received also accepts "von ...
    // gestellt". Without a hint in either direction both invoice types stay in.
    if (trifft(r.gestellt, text) || trifft(r.rechnung_an, text)) return typen_setzen(a, AUSGANG, i18n::vormerken("Ausgangsrechnungen"));
    if (trifft(r.erhalten, text)) return typen_setzen(a, EINGANG, i18n::vormerken("Eingangsrechnungen"));
    return typen_setzen(a, BEIDE, i18n::vormerken("Rechnungen"));
  }
  // Document types stored in the database are reached only when no built-in kind matched. Both a
  // missing connection and a missing table are skipped.
  if (conn && conn->table_exists("belegtypen")) {
    for (const auto& z : conn->query("SELECT kennung, name FROM belegtypen ORDER BY name")) {
      const auto name = util::casefold(z[1].as_text());
      if (name.empty()) continue;
      // There is no word boundary at the end, so a type named "Mahnung" is also found in
      // "mahnungen". Where several names fit, the first in the ORDER BY wins.
      if (Regex("(?<!\\w)" + util::regex_escape(name)).search(text)) {
        a.typen = std::vector<std::string>{z[0].as_text()};
        a.typen_name = z[1].as_text();
        return;
      }
    }
  }
  // Income or expenses are read only if no document type was found; each branch above that sets
  // types returns first. Words for income win over words for expenses.
  if (trifft(r.einnahmen, text)) {
    a.richtung = "einnahmen";
    return;
  }
  if (trifft(r.ausgaben, text)) a.richtung = "ausgaben";
}

// Removes the first match only and leaves a space in its place, so the words on either side do not
// grow together.
std::string ohne_erstes(const Regex& re, const std::string& text) {
  auto m = re.search(text);
  if (!m) return text;
  return text.substr(0, m->start()) + " " + text.substr(m->end());
}

bool hat_schranke(const Anfrage& a) { return a.betrag_min || a.betrag_max; }

bool ist_folgefrage(const Anfrage& a, const std::string& text, bool absicht_erkannt) {
  // A question with a subject of its own stands alone and inherits nothing.
  if (a.gegenstand()) return false;
  const auto& r = R();
  // A word such as "davon" is enough by itself. Without one, the question must be short or open
  // with a connecting word, and must also narrow something down. "und 2023?" passes: it starts
  // with "und" and has a period.
  if (!trifft(r.folgebezug, text)) {
    const auto t = tokens(text);
    static const std::set<std::string, std::less<>> ANFANG = {"und", "and", "a",  "i",  "oraz", "nur",   "only", "tylko",
                                                              "als", "as",  "jako", "je", "pro",  "per", "by",   "według"};
    const bool kurz = t.size() <= 3 && !absicht_erkannt;
    const bool anfang = !t.empty() && ANFANG.count(t[0]);
    if (!kurz && !anfang) return false;
    // These are tests for presence, not for truth: bezahlt set to false (open items) counts as a
    // refinement as well.
    const bool verfeinert = a.zeitraum || a.gruppierung || a.bezahlt || a.zahlungsart || a.typen || hat_schranke(a) ||
                            absicht_erkannt;
    if (!verfeinert) return false;
  }
  return true;
}

// Completes a follow-up question from the previous request `v`. The subject is taken over
// outright, which is possible because ist_folgefrage has refused questions that have their own;
// most other fields are filled only where this question left them empty.
void erben(Anfrage& a, const Anfrage& v, const std::string& text, bool absicht_erkannt) {
  a.phrasen = v.phrasen;
  a.woerter = v.woerter;
  a.partei = v.partei;
  a.partei_namen = v.partei_namen;
  a.kategorie = v.kategorie;
  a.kategorie_lieferanten = v.kategorie_lieferanten;
  a.person_id = v.person_id;
  a.person_name = v.person_name;
  if (!absicht_erkannt) a.absicht = v.absicht;
  const bool bezug = trifft(R().folgebezug, text);
  // BEIDE is what a plain "rechnung" or "offen" produces, so a question that points back may
  // exchange it for the earlier, narrower choice. After "Rechnungen an Huber" (outgoing), "was ist
  // davon noch offen" first gets both types from step 15 and here becomes outgoing only.
  if (!a.typen || (bezug && a.typen == BEIDE && v.typen)) {
    const bool mit_typen_bezug = a.typen.has_value();
    a.typen = v.typen;
    a.typen_name = v.typen_name;
    a.richtung = v.richtung;
    // The topic follows the types only if a reference replaced them. Asking for open items, or
    // naming Rechnungen again, keeps the question on documents instead of moving it to the
    // payments asked about before.
    if (mit_typen_bezug && !a.thema && a.absicht != "offen" && !Regex(w("rechnung\\w*")).search(text)) {
      a.thema = v.thema;
      a.zahlungsrichtung = v.zahlungsrichtung;
      a.bezug = v.bezug;
    }
  }
  // Payments asked about after a question on documents refer to those documents, so the reference
  // changes from the payment to the document.
  if (a.thema == "zahlungen" && v.thema != "zahlungen" && a.bezug == "zahlung") a.bezug = "beleg";
  if (!a.zeitraum) a.zeitraum = v.zeitraum;
  // Tests whether a value is there: an explicit false from "offen" is kept and not overwritten by
  // an earlier true.
  if (!a.bezahlt) a.bezahlt = v.bezahlt;
  if (!a.zahlungsart) a.zahlungsart = v.zahlungsart;
  if (!hat_schranke(a)) {
    a.betrag_min = v.betrag_min;
    a.betrag_max = v.betrag_max;
  }
  // The previous request supplies what this one lacks, so the result counts as sure even if no
  // intent word was found.
  a.geerbt = true;
  a.sicher = true;
}

// "und der andere Kunde?": the other partner in the same role.
void anderer_partner(Anfrage& a, const Anfrage& v, const std::string& rolle, db::Connection* conn,
                     const std::vector<std::string>& namen) {
  const auto [kunden, lieferanten] = rollen(conn, "%");
  // Only nouns starting with "lieferant" choose the suppliers; "kunde", "kunden", "firma" and
  // "partner" all lead to the customers.
  const auto& pool = rolle.rfind("lieferant", 0) == 0 ? lieferanten : kunden;
  // Names are compared by their core, so spellings that differ only in what kern removes count as
  // the same partner.
  std::set<std::string> vorige;
  for (const auto& n : v.partei_namen) vorige.insert(kern(n));
  std::set<std::string> bekannte;
  for (const auto& n : namen) bekannte.insert(kern(n));
  // Going through a set gives distinct names in a fixed order, which makes the list in the
  // question back repeatable.
  std::set<std::string> sortiert(pool.begin(), pool.end());
  std::vector<std::string> kandidaten;
  for (const auto& n : sortiert) {
    const auto k = kern(n);
    // Skips the partners of the previous question and names not in `namen`. deute has removed the
    // user's own companies from that list, so they are not offered as the other partner.
    if (vorige.count(k) || (v.partei && k == *v.partei) || !bekannte.count(k)) continue;
    kandidaten.push_back(n);
  }
  // The same question is asked again about someone else: these fields overwrite what was read from
  // the short follow-up, and topic and direction of payment come along unconditionally, unlike in
  // erben. The party is deliberately not copied.
  a.phrasen = v.phrasen;
  a.woerter = v.woerter;
  a.kategorie = v.kategorie;
  a.kategorie_lieferanten = v.kategorie_lieferanten;
  a.absicht = v.absicht;
  a.typen = v.typen;
  a.typen_name = v.typen_name;
  a.richtung = v.richtung;
  a.zeitraum = v.zeitraum;
  a.bezahlt = v.bezahlt;
  a.zahlungsart = v.zahlungsart;
  a.thema = v.thema;
  a.zahlungsrichtung = v.zahlungsrichtung;
  a.bezug = v.bezug;
  a.geerbt = true;
  a.sicher = true;
  // One candidate is taken without asking. With several, the user chooses from at most six names;
  // with none, the answer says so. Both of these go through unklar.
  if (kandidaten.size() == 1) {
    a.partei = kern(kandidaten[0]);
    a.partei_namen = {kandidaten[0]};
  } else if (kandidaten.size() > 1) {
    std::string liste;
    for (std::size_t i = 0; i < kandidaten.size() && i < 6; ++i) liste += (i ? ", " : "") + kandidaten[i];
    a.unklar.push_back(i18n::formatieren(i18n::gettext("Welchen anderen Partner meinen Sie: %(namen)s?"),
                                         util::Json{{"namen", liste}}));
  } else {
    a.unklar.push_back(i18n::gettext("Einen anderen Partner in dieser Rolle gibt es in den Belegen nicht."));
  }
}

}  // namespace

// The sets hold case-folded words and the lookup is exact, so callers must pass the word
// case-folded. The same goes for the next two functions.
bool ist_stoppwort(std::string_view wort) { return stopp().count(std::string(wort)) > 0; }
bool ist_deutungswort(std::string_view wort) { return deutung().count(std::string(wort)) > 0; }
bool ist_belegartwort(std::string_view wort) { return belegart().count(std::string(wort)) > 0; }
bool offen_filter(std::string_view text) { return trifft(R().offen, text); }

namespace {
// The largest value the digit path of cents can yield: fifteen digits of whole units and 99 cents.
// It lies well below the limit of a 64-bit integer.
constexpr std::int64_t GROESSTER_BETRAG = 99999999999999999;
}  // namespace

// Reads an amount as people write it and returns cents: "1.500" gives 150000, "1.500,5" gives
// 150050, "12,5" gives 1250 and "1.50" gives 150. A separator followed by three digits groups
// thousands; one followed by one or two digits at the end starts the decimals.
std::int64_t cents(std::string_view zahl) {
  std::string s;
  // Goes by code point because the non-breaking spaces that may separate thousands take several
  // bytes in UTF-8.
  for (char32_t c : util::to_u32(zahl))
    if (!util::is_space(c)) util::append_utf8(s, c);
  static const Regex gruppen("^(\\d{1,3}(?:[.,]\\d{3})+|\\d+)(?:[.,](\\d{1,2}))?$");
  if (auto m = gruppen.match(s)) {
    std::string ganz;
    for (char c : m->group(1))
      if (c >= '0' && c <= '9') ganz += c;
    std::string rest = m->matched(2) ? m->str(2) : "0";
    // One decimal digit means tenths: "5" becomes "50". With no decimals the initial "0" becomes
    // "00".
    if (rest.size() == 1) rest += "0";
    // A bound beyond any amount saturates instead of overflowing.
    ganz.erase(0, std::min(ganz.find_first_not_of('0'), ganz.size()));
    // Leading zeros are gone by now, so the length is the true number of digits. Up to fifteen
    // digits, the multiplication by 100 below stays within 64 bits.
    if (ganz.size() > 15) return GROESSTER_BETRAG;
    return std::stoll(ganz.empty() ? "0" : ganz) * 100 + std::stoll(rest);
  }
  // Forms the pattern rejects, such as four decimals, go through Decimal: "12,3456" is 12.3456 and
  // rounds to 1235 cents. Text that is no number gives 0.
  std::replace(s.begin(), s.end(), ',', '.');
  const auto d = util::Decimal::parse(s);
  if (!d) return 0;
  try {
    return d->to_cents(util::Rounding::half_even);
  } catch (const std::exception&) {
    return GROESSTER_BETRAG;
  }
}

// Settles whether money came in or went out, using the first source that answers: the wording,
// then the document types, then the roles of the party. An outgoing invoice goes with incoming
// money and the reverse. If nothing decides, the user is asked and the types stay as they are.
void zahlungsrichtung_festlegen(Anfrage& a, db::Connection* conn) {
  if (!a.zahlungsrichtung) {
    if (a.typen == AUSGANG) a.zahlungsrichtung = "eingang";
    else if (a.typen == EINGANG) a.zahlungsrichtung = "ausgang";
  }
  if (!a.zahlungsrichtung && a.partei) {
    // The role helps only if it is unambiguous. A party found both as customer and as supplier, or
    // as neither, leaves the direction open.
    const auto [kunden, lieferanten] = rollen(conn, "%" + *a.partei + "%");
    if (!kunden.empty() && lieferanten.empty()) a.zahlungsrichtung = "eingang";
    else if (kunden.empty() && !lieferanten.empty()) a.zahlungsrichtung = "ausgang";
  }
  if (!a.zahlungsrichtung) {
    a.unklar.push_back(
        i18n::gettext("Meinen Sie Geld, das Sie bekommen haben, oder Geld, das Sie bezahlt haben?"));
    // Each suggestion is the original question plus one word. The German forms match zahlung_ein
    // and zahlung_aus, so the question has its direction word when it is read again.
    a.rueckfrage_vorschlaege = {a.frage + " " + i18n::gettext("(Zahlungseingänge)"),
                                a.frage + " " + i18n::gettext("(Zahlungsausgänge)")};
    return;
  }
  // The types are set from the direction even if others were there, so the two cannot contradict
  // each other afterwards.
  if (a.zahlungsrichtung == "eingang")
    typen_setzen(a, AUSGANG, i18n::vormerken("Ausgangsrechnungen"));
  else
    typen_setzen(a, EINGANG, i18n::vormerken("Eingangsrechnungen"));
}

namespace {

// The names straight from the two name indexes (supplier first in the
// duplicate check's index, customer in its own): each step seeks the next
// larger name instead of walking every extraction, so the cost follows the
// number of distinct names, not of documents. `> ''` is the non-empty text
// test of the TEXT columns (NULL and '' fail it).
std::vector<std::string> parteien_lesen(db::Connection& conn) {
  std::vector<std::string> out;
  // Each recursion starts at the smallest name and asks for the smallest one above it. Names A, A,
  // B give A, B and then NULL, which ends the recursion and is filtered out at the end. The plain
  // UNION merges a name that is both supplier and customer.
  for (const auto& z : conn.query(
           "WITH RECURSIVE l(n) AS (SELECT (SELECT MIN(supplier) FROM extractions WHERE supplier > '') "
           "UNION ALL SELECT (SELECT MIN(supplier) FROM extractions WHERE supplier > l.n) FROM l WHERE l.n IS NOT NULL), "
           "k(n) AS (SELECT (SELECT MIN(customer) FROM extractions WHERE customer > '') "
           "UNION ALL SELECT (SELECT MIN(customer) FROM extractions WHERE customer > k.n) FROM k WHERE k.n IS NOT NULL) "
           "SELECT n FROM l WHERE n IS NOT NULL UNION SELECT n FROM k WHERE n IS NOT NULL ORDER BY 1"))
    out.push_back(z[0].as_text());
  return out;
}

// A read that starts a snapshot of its own sees every commit up to now. One
// inside a transaction, or beside a statement still stepping, may see its
// own uncommitted changes or an older state: such a list is never kept.
bool eigener_lesestand(db::Connection& conn) {
  if (conn.in_transaction()) return false;
  sqlite3* db = conn.handle();
  // Walks the prepared statements of this connection. A busy one has been stepped but neither
  // finished nor reset, and so still holds its older view of the data.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
    if (sqlite3_stmt_busy(s)) return false;
  return true;
}

// Remembers the list of a single database file; a call for another file replaces it. `sperre`
// guards the other three members, which must change together, because the stamp is only meaningful
// for its own file and list.
struct GemerkteParteien {
  std::mutex sperre;
  std::string datei, stand;
  std::shared_ptr<const std::vector<std::string>> namen;
};

GemerkteParteien& gemerkte_parteien() {
  static GemerkteParteien g;
  return g;
}

}  // namespace

std::vector<std::string> bekannte_parteien(db::Connection& conn) {
  // The server opens a connection per request, so the list is kept by the
  // database file. The change stamp moves with every commit of any
  // connection or process; it is taken before the read, so a commit between
  // the two leaves a list newer than its stamp, which the next stamp no
  // longer matches: the list is read again, never answered stale.
  const auto datei = conn.path().string();
  // An in-memory database has no file to recognise it by, and a read without a snapshot of its own
  // must not be kept. Both cases read directly and leave the remembered list untouched.
  if (datei.empty() || datei == ":memory:" || !eigener_lesestand(conn)) return parteien_lesen(conn);
  const auto stand = datenstand::kennung(conn.path());
  if (stand.empty() || stand.front() == '.') return parteien_lesen(conn);
  auto& g = gemerkte_parteien();
  {
    // The lock is released before the query runs, so a slow read does not hold up other threads.
    // Two threads may then read at the same time; each stores file, stamp and list in one locked
    // step, and the last one stays.
    std::lock_guard l(g.sperre);
    if (g.namen && g.datei == datei && g.stand == stand) return *g.namen;
  }
  auto namen = std::make_shared<const std::vector<std::string>>(parteien_lesen(conn));
  std::lock_guard l(g.sperre);
  g.datei = datei;
  g.stand = stand;
  g.namen = namen;
  return *namen;
}

// Reads one question in the numbered steps below. The connection, the previous request, the date
// and the name list in `u` are optional, and steps lacking theirs are skipped or use a default.
// What could not be settled ends up in `unklar` as a question back, and `sicher` tells whether
// enough was recognised.
Anfrage deute(std::string_view frage, const Umgebung& u) {
  const auto& r = R();
  // 1
  const Datum heute = u.heute ? *u.heute : zeitangaben::heute_lokal();
  Anfrage a;
  a.frage = std::string(frage);
  bool absicht_erkannt = false;
  // 2 quoted phrases. The matches' offsets are those of valid UTF-8 (the
  // regex reads a sanitized copy of invalid text), so the text is made
  // valid first.
  std::string roh = util::sanitize_utf8(frage);
  {
    // Copies the text around the quotations and puts a space for each of them. Quoted words are
    // thus searched for literally and do not act as intent, period or party.
    std::string rest;
    std::size_t pos = 0;
    for (const auto& m : r.anfuehrung.finditer(roh)) {
      // Normalised, trimmed and with runs of whitespace reduced to one space, so that the way a
      // phrase was typed matters less. Case folding comes later, and the phrase therefore keeps
      // its capitals.
      a.phrasen.push_back(util::strip(util::nfc(m.str(1))));
      auto& p = a.phrasen.back();
      p = Regex("\\s+").sub(" ", p);
      rest += roh.substr(pos, m.start() - pos) + " ";
      pos = m.end();
    }
    rest += roh.substr(pos);
    roh = rest;
  }
  std::string text = util::casefold(roh);
  // 3 own company names read as "ich"
  std::vector<std::string> namen;
  // A list supplied by the caller takes precedence, and the database is then not asked for names.
  if (u.parteien_liste) namen = *u.parteien_liste;
  else if (u.conn) namen = bekannte_parteien(*u.conn);
  {
    std::set<std::string> eigene;
    for (const auto& e : u.eigene) {
      auto k = kern(e);
      // An empty core would yield an empty pattern that matches where no name stands.
      if (!k.empty()) eigene.insert(k);
    }
    if (!eigene.empty()) {
      // The user's own companies leave the partner list, so neither the party search nor the
      // follow-up step can choose them.
      namen.erase(std::remove_if(namen.begin(), namen.end(), [&](const auto& n) { return eigene.count(kern(n)) > 0; }),
                  namen.end());
      for (const auto& k : eigene) {
        std::string muster;
        for (const auto& t : tokens(k)) muster += (muster.empty() ? "" : "\\s+") + util::regex_escape(t);
        // Takes a legal form after the name along, so no stray "gmbh" remains among the words.
        Regex re("(?<!\\w)" + muster + "(?!\\w)(?:\\s+(?:gmbh|mbh|ug|ag|kg|ohg|gbr|kgaa|se|eg|ev|gmbhcokg|ltd|llc|inc|"
                 "corp|co|plc|llp|bv|nv|sa|sas|sarl|sasu|eurl|srl|spa|snc|scs|oy|ab|as|aps|sp|zoo|sro|ooo|oao|zao|pao|"
                 "ipp|ae|epe|oe|ee|ike|sti|ltdsti)(?!\\w))?");
        if (re.search(text)) {
          // With "ich" in place of the company name, the patterns for ich and wir apply, for
          // instance those for invoices sent and payments made.
          text = re.sub(" ich ", text);
          a.eigene_genannt = true;
        }
      }
    }
  }
  // 4 multi-word party names hidden from the period reading
  std::vector<std::pair<std::string, std::string>> platzhalter;  // placeholder, core
  // The words of the party names found below. Step 19 keeps them even if they are stop words or
  // months, so that the party search sees the whole name.
  std::set<std::string> geschuetzt;
  for (std::size_t i = 0; i < namen.size(); ++i) {
    const auto k = kern(namen[i]);
    // The whole-word match needs the core as it stands in the text: most
    // names are not in the question, and their pattern is not built.
    if (k.find(' ') == std::string::npos || text.find(k) == std::string::npos) continue;
    Regex re("(?<!\\w)" + util::regex_escape(k) + "(?!\\w)");
    if (!re.search(text)) continue;
    // The index makes the placeholder unique, and the closing x keeps number 1 from matching
    // inside number 12 when step 6 puts the names back. Without the placeholder, a month or number
    // within a name could be read as part of the period.
    const auto ph = "qqpartei" + std::to_string(i) + "x";
    text = re.sub(" " + ph + " ", text);
    platzhalter.emplace_back(ph, k);
    for (const auto& t : tokens(k)) geschuetzt.insert(t);
  }
  // 5 the period
  {
    // Three outcomes: a faulty date becomes a question back, a period is taken over, and only if
    // neither was found are the word forms tried. Each path continues with the text the reader
    // returns as its rest.
    auto g = zeitangaben::lies(text, heute);
    if (auto* f = std::get_if<zeitangaben::Fehler>(&g.ergebnis)) {
      a.unklar.push_back(f->text);
      text = g.rest;
    } else if (auto* z = std::get_if<Zeitraum>(&g.ergebnis)) {
      a.zeitraum = *z;
      text = g.rest;
    } else {
      auto [z2, rest] = zeitangaben::wortformen(text, heute);
      a.zeitraum = z2;
      text = rest;
    }
  }
  // 6
  for (const auto& [ph, k] : platzhalter) text = Regex(ph).sub(k, text);
  // 7
  if (trifft(r.bezahlte, text)) {
    a.bezahlt = true;
    // Cut out so that the "bezahlt" in "nur bezahlt" is not read again as a sum in step 8 or as
    // expenses in step 13.
    text = ohne_erstes(r.bezahlte, text);
  }
  // The follow-up check gets the text without quotations, period and paid words, so its count of
  // tokens measures only what is left to interpret.
  const std::string text_nach_7 = text;
  // 8 intent
  for (const auto& [k, re] : r.absichten)
    if (trifft(re, text)) {
      a.absicht = k;
      a.sicher = absicht_erkannt = true;
      break;
    }
  // 9 grouping
  for (const auto& [k, re] : r.gruppierung)
    if (trifft(re, text)) {
      a.gruppierung = k;
      a.sicher = true;
      break;
    }
  // 10 top n
  if (a.absicht == "groesste" || a.absicht == "kleinste") {
    if (auto m = r.obersten.search(text)) {
      const int n = zahlwort(r.obersten_zahl.search(m->group())->group());
      // Keeps the count between 1 and 20: "0" becomes 1 and "50" becomes 20.
      a.obersten = std::clamp(n == 0 ? 1 : n, 1, 20);
    }
  }
  // 11 amount bounds
  auto schranke = [&](const Regex& re) -> std::optional<std::int64_t> {
    auto m = re.search(text);
    if (!m) return std::nullopt;
    // A bare number from 2000 to 2099 after "ab" or "über" is taken for a year and gives no bound;
    // with a currency it is an amount. "über 2024 euro" gives 202400 cents, and "über 2500" needs
    // no currency because it does not look like a year.
    if (ist_jahr(m->group(1)) && !m->matched(2)) return std::nullopt;
    return cents(m->group(1));
  };
  a.betrag_min = schranke(r.betrag_min);
  a.betrag_max = schranke(r.betrag_max);
  // 12
  if (trifft(r.offen, text)) a.bezahlt = false;
  if (trifft(r.privat, text)) a.nutzung = "privat";
  else if (trifft(r.betrieblich, text)) a.nutzung = "betrieblich";
  if (trifft(r.bar, text)) a.zahlungsart = "bar";
  else if (trifft(r.karte, text)) a.zahlungsart = "karte";
  else if (trifft(r.ueberweisung, text)) a.zahlungsart = "ueberweisung";
  // 13
  typen_lesen(a, text, u.conn);
  // 14
  if (trifft(r.mir_schuldet, text)) {
    // What others owe the user are open outgoing invoices, whatever intent and types were read
    // before. The branch below is the mirror image with incoming invoices, except that a question
    // about tax owed keeps the intent ust.
    a.absicht = "offen";
    a.bezahlt = false;
    typen_setzen(a, AUSGANG, i18n::vormerken("Ausgangsrechnungen"));
    a.sicher = absicht_erkannt = true;
  } else if (a.absicht != "ust" && trifft(r.ich_schulde, text)) {
    a.absicht = "offen";
    a.bezahlt = false;
    typen_setzen(a, EINGANG, i18n::vormerken("Eingangsrechnungen"));
    a.sicher = absicht_erkannt = true;
  }
  // 15
  if (a.absicht == "offen" && !a.typen) typen_setzen(a, BEIDE, i18n::vormerken("Rechnungen"));
  // 16 partly paid, payments
  bool eingang_phrase = false;
  if (trifft(r.teilweise, text)) {
    a.thema = "zahlungen";
    a.teilweise = true;
    // Partly paid is neither paid nor open, so a value set by an earlier step must not filter the
    // list.
    a.bezahlt.reset();
    a.absicht = "liste";
    a.sicher = absicht_erkannt = true;
  } else {
    bool ein = trifft(r.zahlung_ein, text) || trifft(r.zahlung_hat, text);
    const bool aus = trifft(r.zahlung_aus, text);
    // If both directions match and the speaker is named, the user is taken to be the one paying.
    if (ein && aus && trifft(r.ich_wir, text)) ein = false;
    const bool bezug = trifft(r.zahlung_bezug, text);
    const bool tatsaechlich = trifft(r.zahlung_tatsaechlich, text);
    // Remembered for step 20, where a person's name can withdraw the payment topic unless incoming
    // money was asked about.
    eingang_phrase = ein;
    if (ein || aus || bezug || tatsaechlich) {
      a.thema = "zahlungen";
      if (ein) a.zahlungsrichtung = "eingang";
      else if (aus) a.zahlungsrichtung = "ausgang";
      else a.zahlungsrichtung.reset();
      // "davon bezahlt" asks what was paid on certain documents, so the documents are the
      // reference; otherwise it is the payment itself.
      a.bezug = bezug ? "beleg" : "zahlung";
      // "bezahlt" or "überwiesen" now describes the payment. Left in place, the same words would
      // also filter documents by direction, paid state and method.
      a.richtung.reset();
      a.bezahlt.reset();
      a.zahlungsart.reset();
      // Only a pure incoming or outgoing type tells the direction of a payment in step 25;
      // receipts, both types together and stored types are dropped.
      if (!(a.typen == EINGANG || a.typen == AUSGANG)) {
        a.typen.reset();
        a.typen_name.reset();
      }
      // The intents a payment question may keep. Any other, such as groesste or offen, becomes a
      // sum.
      static const std::set<std::string, std::less<>> BLEIBT = {"summe", "liste", "anzahl", "wann", "letzte", "erste"};
      if (!BLEIBT.count(a.absicht)) a.absicht = "summe";
      a.sicher = absicht_erkannt = true;
    }
  }
  // 17
  if (trifft(r.ohne_position, text)) {
    a.ohne_position = true;
    a.absicht = "liste";
    a.sicher = absicht_erkannt = true;
  }
  // 18
  if (!a.thema && trifft(r.inhalt, text)) a.thema = "inhalt";
  // 19 words
  std::vector<std::string> woerter;
  for (const auto& t : tokens(text)) {
    // Counted in code points, since an umlaut takes two bytes and would make a short word look
    // long enough.
    if (util::codepoint_length(t) < 3) continue;
    if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Words of a recognised party name skip this filter. The tests above for length and for pure
    // numbers still apply to them.
    if (!geschuetzt.count(t) && (ist_stoppwort(t) || ist_deutungswort(t) || zeitangaben::ist_monatswort(t))) continue;
    woerter.push_back(t);
  }
  // 20 person, category, party
  if (u.conn && u.conn->table_exists("personen")) {
    // Rows with the higher `vorgabe` come first, and the loop stops at the first person that fits,
    // so they win when several share a name.
    for (const auto& p : u.conn->query("SELECT id, name FROM personen ORDER BY vorgabe DESC, name")) {
      const auto teile = tokens(util::casefold(p[1].as_text()));
      // A word fits if a part of the name begins with it: "ann" finds "anna", but "annas" does
      // not, being longer than the name part.
      auto passt = [&](const std::string& wort) {
        return std::any_of(teile.begin(), teile.end(), [&](const auto& t) {
          return util::codepoint_length(t) >= 3 && t.compare(0, wort.size(), wort) == 0;
        });
      };
      if (std::none_of(woerter.begin(), woerter.end(), passt)) continue;
      a.person_id = p[0].as_int();
      a.person_name = p[1].as_text();
      // Every word that fits is removed, or the person's name would also be looked up as category,
      // party or search word.
      woerter.erase(std::remove_if(woerter.begin(), woerter.end(), passt), woerter.end());
      a.sicher = true;
      // Without a phrase for incoming money, a person together with payment words is read as what
      // that person spent, so the question returns from payments to documents in the direction of
      // expenses.
      if (a.thema == "zahlungen" && !eingang_phrase) {
        a.thema.reset();
        a.zahlungsrichtung.reset();
        a.richtung = "ausgaben";
        a.typen.reset();
        a.typen_name.reset();
      }
      break;
    }
  }
  {
    // If two neighbouring words form a known partner's name, no category is looked for at all;
    // otherwise half of the name could be taken for a category and be missing from the party
    // search.
    bool paar_partei = false;
    for (std::size_t i = 0; i + 1 < woerter.size() && !paar_partei; ++i) {
      const auto f = partei_finden({woerter[i], woerter[i + 1]}, namen);
      paar_partei = f.text == woerter[i] + " " + woerter[i + 1];
    }
    if (!paar_partei) {
      for (std::size_t i = 0; i < woerter.size() && !a.kategorie; ++i) {
        std::vector<std::string> weg;
        if (i + 1 < woerter.size()) {
          // The pair is tried before the single word, so a category name of two words is not cut
          // short. The loop ends with the first category found.
          if (auto k = kategorie_je_name(woerter[i] + " " + woerter[i + 1])) {
            a.kategorie = *k;
            weg = {woerter[i], woerter[i + 1]};
          }
        }
        if (!a.kategorie)
          if (auto k = kategorie_je_name(woerter[i])) {
            a.kategorie = *k;
            weg = {woerter[i]};
          }
        if (a.kategorie)
          woerter.erase(std::remove_if(woerter.begin(), woerter.end(),
                                       [&](const auto& x) { return std::find(weg.begin(), weg.end(), x) != weg.end(); }),
                        woerter.end());
      }
    }
  }
  {
    auto f = partei_finden(woerter, namen);
    if (!f.text.empty()) {
      a.partei = f.text;
      a.partei_namen = f.namen;
      std::vector<std::string> rest;
      // `verbraucht` holds positions in woerter, so the words are filtered by index; those not
      // used for the party remain search words.
      for (std::size_t i = 0; i < woerter.size(); ++i)
        if (!f.verbraucht.count(i)) rest.push_back(woerter[i]);
      woerter = rest;
    }
  }
  // 21
  for (auto& x : woerter) {
    if (ist_rechtsform(x)) continue;
    if (x == "tip" || x == "tips" || x == "trinkgelder" || x == "napiwek" || x == "napiwku" || x == "napiwki")
      x = "trinkgeld";
    // Keeps the first occurrence and the order of the question. Variants of the word for a tip
    // have been unified just above and so count as duplicates.
    if (std::find(a.woerter.begin(), a.woerter.end(), x) == a.woerter.end()) a.woerter.push_back(x);
  }
  a.woerter.erase(std::remove_if(a.woerter.begin(), a.woerter.end(), [](const auto& x) { return ist_rechtsform(x); }),
                  a.woerter.end());
  if (a.kategorie && u.conn) a.kategorie_lieferanten = kategorie_lieferanten(*u.conn, *a.kategorie);
  // 22
  if (!a.phrasen.empty() || hat_schranke(a) || a.zahlungsart) a.sicher = true;
  // A paid or open filter is too weak alone and needs a party, a type or a period beside it. The
  // test is for presence, so open items count too. A category likewise needs an intent, a period
  // or a direction.
  if (a.bezahlt && (a.partei || a.typen || a.zeitraum)) a.sicher = true;
  if (a.kategorie && (absicht_erkannt || a.zeitraum || a.richtung)) a.sicher = true;
  // 23
  mehrdeutig_pruefen(a, frage);
  // 24
  if (u.vorher) {
    // Runs after the party search because "der andere Kunde" matters only if no party was named,
    // and before step 25 because the topic, types and party inherited here help to settle the
    // payment direction.
    auto m = r.andere.search(text);
    if (m && !a.partei)
      anderer_partner(a, *u.vorher, m->str(1), u.conn, namen);
    else if (ist_folgefrage(a, text_nach_7, absicht_erkannt))
      erben(a, *u.vorher, text_nach_7, absicht_erkannt);
  }
  // 25
  if (a.thema == "zahlungen" && !a.teilweise) zahlungsrichtung_festlegen(a, u.conn);
  // 26
  if (a.thema == "inhalt") a.sicher = false;
  // Comes last so that it overrides the line before: a question back counts as sure, even for a
  // question about contents.
  if (!a.unklar.empty()) a.sicher = true;
  return a;
}

}  // namespace fendrel::fragen
