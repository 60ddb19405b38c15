/*
 * Turns a chat sentence into an action on documents in separate steps. klingt_nach_befehl is a
 * cheap word test, verstehe has the model read the text into a ChatBefehl, and vorschlagen turns
 * that into a Vorschlag with the documents auswahl finds by SQL, or into a question back.
 * ausfuehren then takes the action, the ids and the value as plain arguments and does not select
 * again, so the documents acted on are those handed in. The order matters for the value:
 * wert_pruefen normalises it during the preview, and ausfuehren relies on that form. The caller
 * carries everything between the steps.
 */
#include "fendrel/questions/befehle.hpp"

#include <algorithm>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/typlabels.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/llm/prompts.hpp"
#include "fendrel/questions/fragen.hpp"
#include "fendrel/questions/parteien.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/betragstext.hpp"
#include "fendrel/values/normalize.hpp"

namespace fendrel::befehle {
namespace {

using util::Json;

auto log() { return logging_setup::get_logger("fragen.befehle"); }

// The actions that work on a list of documents. vorschlagen sends just these through selection,
// value check and preview text; its last description branch serves "loeschen" by default, so an
// action added here needs its own branch there, and one in wert_pruefen if it takes a value.
const std::vector<std::string> MIT_AUSWAHL = {"frist", "status", "loeschen", "schlagwort", "verschieben"};

bool braucht_auswahl(const std::string& a) {
  return std::find(MIT_AUSWAHL.begin(), MIT_AUSWAHL.end(), a) != MIT_AUSWAHL.end();
}

std::string anzahl_text(std::int64_t n) {
  return i18n::formatieren(i18n::ngettext("%(n)s Beleg", "%(n)s Belege", static_cast<unsigned long>(n)),
                           Json{{"n", n}});
}

std::string zwei(std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Describes the criteria in words for the preview, built from the command and not from the
// documents found. The parts are collected first and joined with commas at the end, so an absent
// or blank criterion leaves no stray separator.
std::string kriterien(const models::ChatBefehl& b, db::Connection* conn) {
  std::vector<std::string> teile;
  if (!b.ids.empty()) {
    std::string s = i18n::gettext("Beleg") + " ";
    for (std::size_t i = 0; i < b.ids.size(); ++i) s += (i ? ", #" : "#") + std::to_string(b.ids[i]);
    teile.push_back(s);
  }
  if (b.lieferant && !util::strip(*b.lieferant).empty())
    teile.push_back(i18n::formatieren(i18n::gettext("von %(name)s"), Json{{"name", util::strip(*b.lieferant)}}));
  if (auto t = typ_von(b.typ, conn))
    if (auto l = typlabels::type_label(*t)) teile.push_back(i18n::gettext(*l));
  if (b.jahr && b.monat)
    teile.push_back(i18n::formatieren(i18n::gettext("aus %(monat)s/%(jahr)s"),
                                      Json{{"monat", zwei(*b.monat)}, {"jahr", std::to_string(*b.jahr)}}));
  else if (b.jahr)
    teile.push_back(i18n::formatieren(i18n::gettext("aus %(jahr)s"), Json{{"jahr", std::to_string(*b.jahr)}}));
  else if (b.monat)
    teile.push_back(i18n::formatieren(i18n::gettext("aus Monat %(monat)s"), Json{{"monat", zwei(*b.monat)}}));
  if (b.nur_unbezahlt) teile.push_back(i18n::gettext("unbezahlt"));
  if (b.min_betrag && !util::strip(*b.min_betrag).empty())
    teile.push_back(i18n::formatieren(i18n::gettext("ab %(betrag)s"), Json{{"betrag", util::strip(*b.min_betrag)}}));
  if (b.suchtext && !util::strip(*b.suchtext).empty())
    teile.push_back(i18n::formatieren(i18n::gettext("mit „%(text)s“"), Json{{"text", util::strip(*b.suchtext)}}));
  if (b.ordner && !util::strip(*b.ordner).empty())
    teile.push_back(i18n::formatieren(i18n::gettext("im Ordner %(ordner)s"), Json{{"ordner", util::strip(*b.ordner)}}));
  if (teile.empty()) return i18n::gettext("alle Belege");
  std::string out;
  for (std::size_t i = 0; i < teile.size(); ++i) out += (i ? ", " : "") + teile[i];
  return out;
}

// The checked target value, or the question to ask instead.
struct Wertpruefung {
  std::optional<std::string> wert;
  std::string frage;  // not empty: not executable
  std::string label;  // the status label
};

// Checks the value per action and brings it into the form ausfuehren hands on. A filled `frage`
// stops the preview; an action without a branch of its own, such as "loeschen", needs no value and
// takes whatever was given.
Wertpruefung wert_pruefen(const std::string& aktion, const std::optional<std::string>& roh) {
  const std::string w = roh ? util::strip(*roh) : "";
  Wertpruefung p;
  if (aktion == "status") {
    if (w.empty()) {
      p.frage = i18n::gettext("Welcher Status? Offen, bezahlt, eingereicht oder erledigt.");
      return p;
    }
    try {
      const auto s = models::parse_workflow_status(w);
      p.wert = std::string(models::to_string(s));
      p.label = i18n::gettext(models::workflow_label(s));
    } catch (const std::exception& e) {
      p.frage = e.what();
    }
  } else if (aktion == "verschieben") {
    if (w.empty()) p.frage = i18n::gettext("In welchen Ordner?");
    else p.wert = w;
  } else if (aktion == "schlagwort") {
    if (w.empty()) p.frage = i18n::gettext("Welches Schlagwort?");
    else p.wert = util::lower(w);
  } else if (aktion == "frist") {
    if (w.empty()) {
      p.frage = i18n::gettext("Auf welches Datum?");
    } else if (auto d = normalize::parse_date_string(w)) {
      // The date leaves here in ISO form. ausfuehren passes the text to the reminder without
      // parsing it again, so this is where the format is settled.
      p.wert = models::iso_date(*d);
    } else {
      p.frage = i18n::gettext("Kein gültiges Datum: ") + "'" + w + "'";
    }
  } else if (!w.empty()) {
    p.wert = w;
  }
  return p;
}

// Builds the refusal. It starts from a fresh Vorschlag, so documents already selected are not
// carried along and ids() is empty.
Vorschlag nicht_ausfuehrbar(const std::string& aktion, std::string frage) {
  Vorschlag v;
  v.aktion = aktion;
  v.ausfuehrbar = false;
  v.rueckfrage = std::move(frage);
  return v;
}

std::string text_oder(const std::optional<std::string>& t) { return t ? util::strip(*t) : std::string(); }

// The stored names a typed party stands for, found as the question parser
// finds a party: the typed name itself when a document carries it, else its
// folded words against the names' words ("Kranich" is "Druckerei Kranich
// GmbH"). Several firms behind the words are all returned; the caller asks.
std::vector<std::string> parteinamen(db::Connection& conn, const std::string& getippt) {
  const auto alle = fragen::bekannte_parteien(conn);
  // The core is compared only when it is not empty: names whose core is empty would otherwise all
  // count as the same firm.
  const auto kern = fragen::kern(getippt);
  std::vector<std::string> gleich;
  for (const auto& n : alle)
    if (n == getippt || (!kern.empty() && fragen::kern(n) == kern)) gleich.push_back(n);
  if (!gleich.empty()) return gleich;
  // Reached when no stored name is equal by text or core. Words accepted by ist_rechtsform are
  // dropped, since a word like "GmbH" occurs in the names of many firms and would not tell them
  // apart.
  std::vector<std::string> woerter;
  for (const auto& t : fragen::tokens(util::casefold(getippt)))
    if (!fragen::ist_rechtsform(t)) woerter.push_back(t);
  return fragen::partei_finden(woerter, alle).namen;
}

// The firms behind the names: one entry per core.
std::vector<std::string> firmen(const std::vector<std::string>& namen) {
  // Keeps the first name met for each core, in the order given. Several spellings of one firm thus
  // count as one, and vorschlagen asks back just when the cores differ.
  std::vector<std::string> kerne, out;
  for (const auto& n : namen) {
    const auto k = fragen::kern(n);
    if (std::find(kerne.begin(), kerne.end(), k) != kerne.end()) continue;
    kerne.push_back(k);
    out.push_back(n);
  }
  return out;
}

}  // namespace

std::vector<std::int64_t> Vorschlag::ids() const {
  std::vector<std::int64_t> out;
  for (const auto& d : dokumente) out.push_back(d["id"].as_int());
  return out;
}

bool klingt_nach_befehl(std::string_view text) {
  // The stems in the first group take any ending through \w*, so "markiere" and "verschiebe"
  // match, but so does "Tage" through "tag"; such a question is left for the model to sort out
  // with the action "frage". Verbs with many other uses, like "stell" or "hol", need a second word
  // after them. re_dotall lets that word stand on a later line.
  static const util::Regex re(
      R"((?:\b(?:markier|setz|verschieb|schlagwort|tag|erinner|frist|lösch|loesch|wirf|export|verarbeit|mach)\w*))"
      R"(|(?:\bstell\w*.*\b(?:auf|als)\b)|(?:\bleg\w*.*\b(?:in|nach)\b)|(?:\bhol\w*.*\b(?:mail|mails|post|anhänge)\b))"
      R"(|(?:\b(?:papierkorb|lies|einlesen)\b)|(?:als\s+(?:bezahlt|eingereicht|erledigt|offen)))"
      R"(|(?:\b(?:mark|move|delete|remove|trash|set|fetch|remind)\b))"
      R"(|(?:\b(?:oznacz|ustaw)\w*)|(?:\b(?:przenieś|przenies|usuń|usun|skasuj|przypomnij|pobierz|wyeksportuj|przetwórz)\b))",
      util::re_icase | util::re_dotall);
  return re.search(text).has_value();
}

models::ChatBefehl verstehe(llm::LLMClient& client, std::string_view text, std::exception_ptr* ausfall) {
  if (ausfall) *ausfall = nullptr;
  try {
    return llm::antwort_als<models::ChatBefehl>(client, llm::prompts::BEFEHL_SYSTEM, std::string(text), "ChatBefehl");
  } catch (const std::exception& e) {
    // An unusable answer is no outage: the text is then taken as a question.
    if (const auto* l = dynamic_cast<const llm::LlmError*>(&e); ausfall && l && l->art() != llm::Art::ungueltig)
      *ausfall = std::current_exception();
    log()->warn("Befehl nicht gelesen, als Frage behandelt: {}", e.what());
    models::ChatBefehl b;
    b.aktion = "frage";
    return b;
  }
}

// Resolves in three steps, and the order decides: a built-in code, then the types stored in
// belegtypen, then the German words below. A stored type named "Rechnung" therefore wins over the
// reading as INCOMING_INVOICE. An unknown word gives none, which auswahl reads as no type filter
// and vorschlagen as no restriction.
std::optional<std::string> typ_von(const std::optional<std::string>& typ, db::Connection* conn) {
  if (!typ || util::strip(*typ).empty()) return std::nullopt;
  std::string t = util::upper(util::strip(*typ));
  std::replace(t.begin(), t.end(), ' ', '_');
  if (models::document_type_from(t)) return t;
  if (conn) {
    static const util::Regex blanks(R"(\s+)");
    const auto gefaltet = util::casefold(blanks.sub(" ", util::strip(*typ)));
    // A second form without trailing "n" catches simple plurals: "Policen" becomes "police" and
    // finds a type named "Police". The unshortened form is compared too, so a name that really
    // ends in "n" is still found.
    auto ohne_n = gefaltet;
    while (!ohne_n.empty() && ohne_n.back() == 'n') ohne_n.pop_back();
    for (const auto& z : conn->query("SELECT kennung, name FROM belegtypen")) {
      for (const auto& k : {util::casefold(z[0].as_text()), util::casefold(z[1].as_text())})
        if (k == gefaltet || k == ohne_n) return z[0].as_text();
    }
  }
  if (t == "EINGANGSRECHNUNG" || t == "EINGANGSRECHNUNGEN" || t == "RECHNUNG" || t == "RECHNUNGEN")
    return std::string("INCOMING_INVOICE");
  if (t == "AUSGANGSRECHNUNG" || t == "AUSGANGSRECHNUNGEN") return std::string("OUTGOING_INVOICE");
  if (t == "QUITTUNG" || t == "QUITTUNGEN" || t == "KASSENBON") return std::string("RECEIPT");
  if (t == "BANKDOKUMENT") return std::string("BANK_DOCUMENT");
  return std::nullopt;
}

std::vector<db::Zeile> auswahl(db::Connection& conn, const config::Settings& settings, const models::ChatBefehl& b) {
  // Ids take precedence: when some are given, the other criteria are not applied. They are read
  // one by one, in the order given, and an id that dok_aktiv does not hold drops out. The left
  // join keeps a document without an extraction, with those values null.
  if (!b.ids.empty()) {
    std::vector<db::Zeile> out;
    for (auto id : b.ids) {
      auto z = conn.query_one(
          "SELECT d.id, d.file_name, e.document_date, e.supplier, e.customer, e.gross_amount_cents, e.currency "
          "FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id WHERE d.id = ?",
          {db::Wert(id)});
      if (z) out.push_back(*z);
    }
    return out;
  }
  db::Filter f;
  f.document_type = typ_von(b.typ, &conn);
  // The month filter carries its year, as in "2026-03", so the year filter is set only when no
  // month comes with it.
  if (b.jahr && b.monat)
    f.month = std::to_string(*b.jahr) + "-" + zwei(*b.monat);
  else if (b.jahr)
    f.year = static_cast<int>(*b.jahr);
  if (b.suchtext && !util::strip(*b.suchtext).empty()) f.search = util::strip(*b.suchtext);
  std::vector<std::string> namen;
  if (b.lieferant && !util::strip(*b.lieferant).empty()) {
    namen = parteinamen(conn, util::strip(*b.lieferant));
    // A party the documents do not carry hits nothing, as typed.
    if (namen.empty()) namen = {util::strip(*b.lieferant)};
  }
  if (b.bearbeitung && !util::strip(*b.bearbeitung).empty()) {
    try {
      f.workflow = std::string(models::to_string(models::parse_workflow_status(util::strip(*b.bearbeitung))));
    } catch (const std::exception&) {
      // An unreadable status word narrows nothing.
    }
  }
  if (b.ordner && !util::strip(*b.ordner).empty()) f.folder = util::strip(*b.ordner);
  f.unpaid = b.nur_unbezahlt;
  if (b.min_betrag && !util::strip(*b.min_betrag).empty()) {
    auto t = util::strip(*b.min_betrag);
    // A decimal comma becomes a point for the parser: "100,50" is read as 100.50 and gives 10050
    // cents.
    std::replace(t.begin(), t.end(), ',', '.');
    if (auto d = util::Decimal::parse(t)) {
      try {
        // Rounding down keeps the bound from rising above the typed amount: "99,999" gives 9999
        // cents, not 10000.
        f.min_amount_cents = d->to_cents(util::Rounding::down);
      } catch (const std::exception&) {
      }
    }
  }
  f.ohne_volltext = true;
  std::vector<db::Zeile> out;
  if (namen.size() <= 1) {
    if (!namen.empty()) f.party = namen[0];
    out = db::list_documents(conn, f);
  } else {
    // One firm under several spellings: the documents of each, newest first.
    std::set<std::int64_t> schon;
    for (const auto& n : namen) {
      f.party = n;
      for (auto& z : db::list_documents(conn, f))
        if (schon.insert(z["id"].as_int()).second) out.push_back(std::move(z));
    }
    // Joining the lists breaks the order across spellings, so the whole is sorted again. ISO dates
    // compare correctly as text, "2026-03-05" being greater than "2025-12-31"; an empty date comes
    // last, and equal dates put the higher id first.
    std::stable_sort(out.begin(), out.end(), [](const db::Zeile& x, const db::Zeile& y) {
      const auto dx = x["document_date"].as_text(), dy = y["document_date"].as_text();
      return dx != dy ? dx > dy : x["id"].as_int() > y["id"].as_int();
    });
  }
  // Unpaid is what still owes anything as the payment model says (a bill a
  // statement paid, an overpaid one or a credit note is none), not what
  // lacks a payment date.
  if (b.nur_unbezahlt && !out.empty()) {
    std::vector<std::int64_t> ids;
    for (const auto& z : out) ids.push_back(z["id"].as_int());
    const auto erledigt = zahlungen::beglichen(conn, settings, ids);
    std::erase_if(out, [&](const db::Zeile& z) { return erledigt.count(z["id"].as_int()) > 0; });
  }
  return out;
}

// The checks for document actions run in a fixed order: deletion without limits, ambiguous firm,
// missing or unreadable value, no document found. The first that fails ends the preview with its
// sentence, so a person is asked one thing at a time.
Vorschlag vorschlagen(db::Connection& conn, const config::Settings& settings, const models::ChatBefehl& b) {
  const auto& a = b.aktion;
  if (a == "unklar")
    return nicht_ausfuehrbar(
        a, i18n::gettext("Das habe ich nicht sicher verstanden. Was genau soll passieren, und mit welchen Belegen?"));
  if (braucht_auswahl(a)) {
    // An unresolved type word does not count here, because auswahl would not filter by it:
    // deleting everything of an unknown type is refused like deleting everything. A processing
    // state alone does not count either.
    const bool eingeschraenkt = !b.ids.empty() || !text_oder(b.lieferant).empty() || typ_von(b.typ, &conn) ||
                                b.jahr || b.monat || b.nur_unbezahlt || !text_oder(b.min_betrag).empty() ||
                                !text_oder(b.suchtext).empty() || !text_oder(b.ordner).empty();
    if (a == "loeschen" && !eingeschraenkt)
      return nicht_ausfuehrbar(a, i18n::gettext("Löschen ohne Einschränkung führe ich nicht aus. Bitte nenne Belege, "
                                                "einen Lieferanten oder einen Zeitraum."));
    // With ids given the supplier is not used for selecting, so its ambiguity does not matter.
    // Otherwise auswahl would merge the documents of all firms found; asking first keeps two firms
    // that share a word apart.
    if (b.ids.empty() && !text_oder(b.lieferant).empty()) {
      const auto f = firmen(parteinamen(conn, text_oder(b.lieferant)));
      if (f.size() > 1) {
        std::string liste;
        for (const auto& n : f) liste += (liste.empty() ? "" : ", ") + n;
        return nicht_ausfuehrbar(
            a, i18n::formatieren(i18n::gettext("Zu „%(wort)s“ passen mehrere Firmen: %(namen)s. Welche meinen Sie?"),
                                 Json{{"wort", text_oder(b.lieferant)}, {"namen", liste}}));
      }
    }
    Vorschlag v;
    v.aktion = a;
    v.dokumente = auswahl(conn, settings, b);
    const auto pruefung = wert_pruefen(a, b.wert);
    if (!pruefung.frage.empty()) return nicht_ausfuehrbar(a, pruefung.frage);
    v.wert = pruefung.wert;
    const auto krit = kriterien(b, &conn);
    if (v.dokumente.empty())
      return nicht_ausfuehrbar(a, i18n::formatieren(i18n::gettext("Dazu finde ich keinen Beleg (%(kriterien)s)."),
                                                    Json{{"kriterien", krit}}));
    // All documents stay in the proposal and ids() returns them all: with 40 hits the note speaks
    // of the first 25, but a caller passing ids() on acts on 40. The sentence spells out 25, so it
    // and its translations have to change together with MAX_VORSCHAU.
    if (v.dokumente.size() > MAX_VORSCHAU)
      v.hinweise.push_back(i18n::formatieren(i18n::gettext("Es sind %(n)s Belege, unten stehen die ersten 25."),
                                             Json{{"n", v.dokumente.size()}}));
    const Json w{{"anzahl", anzahl_text(static_cast<std::int64_t>(v.dokumente.size()))},
                 {"kriterien", krit},
                 {"wert", v.wert.value_or("")},
                 {"label", pruefung.label}};
    if (a == "status")
      v.beschreibung = i18n::formatieren(i18n::gettext("%(anzahl)s (%(kriterien)s) auf „%(label)s“ setzen"), w);
    else if (a == "verschieben")
      v.beschreibung = i18n::formatieren(i18n::gettext("%(anzahl)s (%(kriterien)s) nach „%(wert)s“ verschieben"), w);
    else if (a == "schlagwort")
      v.beschreibung = i18n::formatieren(i18n::gettext("Schlagwort „%(wert)s“ an %(anzahl)s (%(kriterien)s) vergeben"), w);
    else if (a == "frist")
      v.beschreibung = i18n::formatieren(i18n::gettext("Frist %(wert)s für %(anzahl)s (%(kriterien)s) setzen"), w);
    else
      v.beschreibung = i18n::formatieren(i18n::gettext("%(anzahl)s (%(kriterien)s) in den Papierkorb verschieben"), w);
    return v;
  }
  Vorschlag v;
  v.aktion = a;
  if (a == "export") {
    // A month given as the value wins over the year and month fields. Without a value both fields
    // are needed: 2026 and 3 give "2026-03". If nothing results, `wert` stays unset, which
    // ausfuehren turns into an export without a month.
    auto monat = text_oder(b.wert);
    if (monat.empty() && b.jahr && b.monat) monat = std::to_string(*b.jahr) + "-" + zwei(*b.monat);
    if (!monat.empty()) v.wert = monat;
    v.beschreibung = monat.empty() ? i18n::gettext("Belegpaket über alle Belege")
                                   : i18n::formatieren(i18n::gettext("Belegpaket für %(monat)s schnüren"),
                                                       Json{{"monat", monat}});
    v.hinweise.push_back(i18n::gettext("Unverschlüsselt, ein Passwort nimmt der Chat bewusst nicht entgegen. "
                                       "Verschlüsselte Pakete gibt es auf der Export-Seite."));
    return v;
  }
  if (a == "verarbeiten") {
    v.beschreibung = i18n::gettext("Quellordner einlesen und neue Belege auswerten");
    v.hinweise.push_back(i18n::gettext("Läuft im Hintergrund; der Fortschritt steht auf der Übersicht."));
    return v;
  }
  if (a == "postfach") {
    if (!settings.mail.enabled())
      return nicht_ausfuehrbar(a, i18n::gettext("Der Postfach-Abruf ist ausgeschaltet. Auf der Postfach-Seite lässt "
                                                "er sich einschalten."));
    v.beschreibung = i18n::gettext("Neue Anhänge aus dem Postfach holen");
    v.hinweise.push_back(i18n::gettext("Das ist der einzige Schritt, der diesen Rechner verlässt."));
    return v;
  }
  // Everything not handled above, "frage" included, becomes "frage": not executable and with an
  // empty `rueckfrage`, which sets it apart from the refusals that carry a sentence.
  v.aktion = "frage";
  v.ausfuehrbar = false;
  return v;
}

// Works on what the preview produced: the value is trimmed but not validated again, so it should
// be the `wert` of a Vorschlag. An unknown action or a missing service for export, processing or
// mail throws BefehlError; a FilingError while moving and a failed export come back as notes with
// an empty message.
Ergebnis ausfuehren(db::Connection& conn, const config::Settings& settings, const std::string& aktion,
                    const std::vector<std::int64_t>& ids, const std::optional<std::string>& wert,
                    const Dienste& dienste) {
  Ergebnis e;
  const auto w = wert ? util::strip(*wert) : std::string();
  if (aktion == "status") {
    auto [n, notizen] = workflow::set_status(conn, settings, ids, w);
    e.meldung = i18n::formatieren(i18n::gettext("%(anzahl)s umgestellt."), Json{{"anzahl", anzahl_text(n)}});
    e.hinweise = notizen;
    // Runs after the change, so that the sidecars can follow the new state; an empty function
    // skips the step.
    if (dienste.beiblaetter) dienste.beiblaetter(conn, settings, ids);
  } else if (aktion == "verschieben") {
    try {
      const auto ziel = filing::create_folder(settings, w);
      auto v = filing::move_documents(conn, settings, ids, util::strip_chars(ziel, "/"));
      const Json f{{"anzahl", anzahl_text(v.verschoben)}, {"ordner", w}, {"schon", anzahl_text(v.schon_da)}};
      // Three outcomes: 0 moved and 2 already there gives the "lagen schon in" sentence alone, 3
      // moved and 2 already there gives both sentences below, and 0 and 0 reports none moved, with
      // v.fehler as the notes.
      if (v.verschoben == 0 && v.schon_da > 0) {
        e.meldung = i18n::formatieren(i18n::gettext("%(schon)s lagen schon in „%(ordner)s“."), f);
      } else {
        e.meldung = i18n::formatieren(i18n::gettext("%(anzahl)s nach „%(ordner)s“ verschoben."), f);
        if (v.schon_da > 0) e.meldung += " " + i18n::formatieren(i18n::gettext("%(schon)s lagen schon dort."), f);
      }
      e.hinweise = v.fehler;
    } catch (const filing::FilingError& x) {
      e.meldung.clear();
      e.hinweise = {x.what()};
    }
  } else if (aktion == "schlagwort") {
    const auto tag = db::upsert_tag(conn, util::lower(w));
    for (auto id : ids) db::attach_tag(conn, id, tag, db::QUELLE_MANUELL);
    if (dienste.beiblaetter) dienste.beiblaetter(conn, settings, ids);
    e.meldung = i18n::formatieren(i18n::gettext("Schlagwort „%(tag)s“ an %(anzahl)s vergeben."),
                                  Json{{"tag", util::lower(w)}, {"anzahl", anzahl_text(static_cast<std::int64_t>(ids.size()))}});
  } else if (aktion == "frist") {
    for (auto id : ids) db::upsert_reminder(conn, id, w, "manual", i18n::gettext("über den Chat gesetzt"));
    if (dienste.beiblaetter) dienste.beiblaetter(conn, settings, ids);
    e.meldung = i18n::formatieren(i18n::gettext("Frist %(datum)s für %(anzahl)s gesetzt."),
                                  Json{{"datum", w}, {"anzahl", anzahl_text(static_cast<std::int64_t>(ids.size()))}});
  } else if (aktion == "loeschen") {
    auto [n, fehler] = filing::in_papierkorb(conn, settings, ids);
    e.meldung = i18n::formatieren(i18n::gettext("%(anzahl)s in den Papierkorb verschoben."),
                                  Json{{"anzahl", anzahl_text(n)}});
    e.hinweise = fehler;
  } else if (aktion == "export") {
    if (!dienste.exportieren) throw BefehlError(i18n::gettext("Unbekannte Aktion: ") + aktion);
    try {
      // An empty value becomes none, the counterpart of the preview leaving `wert` unset. Any
      // std::exception the export throws ends up as a note, so the caller sees a result instead of
      // an exception.
      auto [n, datei, fehlen] = dienste.exportieren(conn, settings, w.empty() ? std::nullopt : std::optional(w));
      e.meldung = i18n::formatieren(i18n::gettext("%(anzahl)s in %(datei)s gepackt."),
                                    Json{{"anzahl", anzahl_text(n)}, {"datei", datei}});
      if (fehlen > 0)
        e.hinweise.push_back(i18n::formatieren(
            i18n::gettext("%(n)s Beleg(e) aus dem Zeitraum sind nicht im Paket (Prüfliste, Fehler oder Duplikat)."),
            Json{{"n", fehlen}}));
    } catch (const std::exception& x) {
      e.meldung.clear();
      e.hinweise = {x.what()};
    }
  } else if (aktion == "verarbeiten") {
    if (!dienste.verarbeiten) throw BefehlError(i18n::gettext("Unbekannte Aktion: ") + aktion);
    dienste.verarbeiten(settings);
    e.meldung = i18n::gettext("Verarbeitung gestartet, der Fortschritt steht auf der Übersicht.");
  } else if (aktion == "postfach") {
    if (!dienste.postfach) throw BefehlError(i18n::gettext("Unbekannte Aktion: ") + aktion);
    auto [neu, gesehen, fehler] = dienste.postfach(conn, settings);
    e.meldung = i18n::formatieren(i18n::gettext("%(neu)s neue Belege geholt (%(gesehen)s Nachrichten gesehen)."),
                                  Json{{"neu", neu}, {"gesehen", gesehen}});
    e.hinweise = fehler;
  } else {
    throw BefehlError(i18n::gettext("Unbekannte Aktion: ") + aktion);
  }
  return e;
}

std::string zeile(const db::Zeile& d) {
  // Rows can come from the id query in auswahl as well as from db::list_documents, so a column is
  // read after asking whether the row has it; a missing one counts as empty.
  auto feld = [&](const char* n) { return d.has(n) ? d[n].as_text() : std::string(); };
  std::string datum = feld("document_date");
  if (datum.empty()) datum = i18n::gettext("ohne Datum");
  std::string partei = feld("supplier");
  if (partei.empty()) partei = feld("customer");
  if (partei.empty()) partei = i18n::gettext("ohne Partei");
  std::optional<std::int64_t> brutto;
  if (d.has("gross_amount_cents") && !d["gross_amount_cents"].is_null()) brutto = d["gross_amount_cents"].as_int();
  auto waehrung = feld("currency");
  if (waehrung.empty()) waehrung = "EUR";
  return "#" + std::to_string(d["id"].as_int()) + "  " + feld("file_name") + "  ·  " + datum + "  ·  " + partei +
         "  ·  " + betragstext::fmt_cents(brutto, waehrung);
}

}  // namespace fendrel::befehle
