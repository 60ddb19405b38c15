/*
 * Serves the bank account page: it lists accounts with their statements, the bank documents still
 * waiting, suggested accounts and fresh payment matches, and takes the changes a user makes there.
 * Each POST route hands its work as a step to mit_konten, which runs it, does the follow-up work
 * and answers the state from konten_lesen with the step's own keys laid over it. One statement is
 * imported by konto_einlesen and the whole queue by alle_einlesen; both match bookings again
 * through nachpruefen afterwards. Bank details flow both ways: company profiles create accounts
 * when the page is read, and accounts fill empty profiles after a write. A refusal is thrown as
 * BelegFehler and leaves before the follow-up work starts.
 */
#include "fendrel/api/api_konten.hpp"

#include <algorithm>
#include <map>

#include "fendrel/bank/leser.hpp"
#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/finance/konten.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/finance/kontozuordnung.hpp"
#include "fendrel/intake/belegkorrektur.hpp"
#include "fendrel/intake/belegtypen.hpp"
#include "fendrel/intake/zahlungsfolgen.hpp"
#include "fendrel/ocr/dateiart.hpp"
#include "fendrel/ocr/router.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/rechnungsseite.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/api/api_beleg.hpp"
#include "fendrel/web/http_server.hpp"

namespace fendrel::api {

namespace {

using util::Json;

auto log() { return logging_setup::get_logger("web.konten"); }

// Caps how many waiting documents konten_lesen parses and sends. The full number goes out
// separately as warteschlange_gesamt, so the page can tell that there are more.
constexpr std::int64_t JE_SEITE = 25;
// Counts non-blank lines only, so a text that starts with a large gap still shows its first twelve
// lines of content.
constexpr std::size_t STAPEL_ZEILEN = 12;

// kennung is the value compared with konten.art and with the request body; name is the German
// source text, translated at each use and not stored here in translated form.
struct Art {
  const char* kennung;
  const char* name;
};
constexpr Art KONTOARTEN[] = {{"FIRMA", "Firmenkonto"},
                              {"PRIVAT", "Privatkonto"},
                              {"SPAREN", "Sparkonto"},
                              {"KREDIT", "Kreditkarte/Darlehen"}};

// A kind missing from the table is passed through gettext itself, so an account stored with an
// unfamiliar kind still gets a heading.
std::string art_name(const std::string& art) {
  for (const auto& a : KONTOARTEN)
    if (art == a.kennung) return i18n::gettext(a.name);
  return i18n::gettext(art);
}

// The template is translated before its placeholders are filled, because the catalogue knows the
// text with %(name)s in it and not the finished sentence.
std::string satz(std::string_view text, const Json& werte) { return i18n::formatieren(i18n::gettext(text), werte); }

// A statement's period as people write dates in a sentence (DD.MM.YYYY);
// anything that is no ISO date stays as it is.
std::string tagestext(const std::string& iso) { return datumstext::punktdatum(iso); }

// Reads an optional number from a request body. A missing key, null, blank text, zero and a value
// such as true all give nullopt. 12 and " 12 " give 12, the float 12.7 is cut to 12, and "12a"
// throws BelegFehler.
std::optional<std::int64_t> zahl(const Json& w, const char* k) {
  auto it = w.find(k);
  if (it == w.end() || it->is_null()) return std::nullopt;
  std::optional<std::int64_t> n;
  if (it->is_number_integer()) n = it->get<std::int64_t>();
  else if (it->is_number_float()) n = static_cast<std::int64_t>(it->get<double>());
  else if (it->is_string()) {
    const auto t = util::strip(it->get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      std::size_t pos = 0;
      n = std::stoll(t, &pos);
      // stoll stops quietly at the first character it cannot use. For "12a" it returns 12 with pos
      // 2, and only the comparison with the length 3 reveals the rest.
      if (pos != t.size()) throw BelegFehler(i18n::gettext("Ungültige Zahl."));
    } catch (const std::logic_error&) {
      // stoll reports text without digits as invalid_argument and an overflow as out_of_range.
      // Both derive from logic_error, so this one handler covers them.
      throw BelegFehler(i18n::gettext("Ungültige Zahl."));
    }
  }
  // Zero counts as nothing chosen, so callers have to test for nullopt only.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Builds one account entry from a row that must also carry bezeichnung_auto from konto_zuordnung,
// as the join in konten_lesen supplies it. The owner names are passed in so that they are loaded
// once for the page and not once per account.
Json konto_eintrag(db::Connection& conn, const config::Settings& settings, const db::Zeile& k,
                   const kontozuordnung::Namen& namen) {
  const auto id = k["id"].as_int();
  Json e = Json::object();
  const Json owner = kontozuordnung::gehoert_zu(k, namen);
  e["id"] = id;
  e["bezeichnung"] = kontozuordnung::bezeichnung(k, owner);
  e["bezeichnung_auto"] = k["bezeichnung_auto"].opt_int().value_or(0) == 1;
  e["gehoert_zu"] = owner;
  // An owner is suggested from the IBAN only while the account has none; otherwise the key is
  // null.
  e["zuordnung_vorschlag"] =
      owner.is_null() ? kontozuordnung::iban_vorschlag(settings, k["iban"].as_text()) : Json(nullptr);
  e["art"] = k["art"].as_text();
  e["bank"] = k["bank"].as_text();
  e["iban"] = k["iban"].as_text();
  e["waehrung"] = k["waehrung"].as_text();
  e["inhaber"] = k["inhaber"].opt_text().value_or("");
  e["person_id"] = k["person_id"].is_null() ? Json(nullptr) : Json(k["person_id"].as_int());
  e["buchungen"] = conn.scalar("SELECT COUNT(*) FROM buchungen WHERE konto_id = ?", {id}).as_int();
  Json liste = Json::array();
  std::int64_t ungeprueft = 0;
  std::string von, bis;
  // The balance is the closing balance of the statement that reaches furthest.
  Json saldo = nullptr;
  // Starts empty, which sorts before any date, so the first statement with a closing balance is
  // taken. The dates are compared as text, which gives calendar order for ISO dates.
  std::string saldo_am;
  for (const auto& a : db::auszuege(conn, id)) {
    const bool g = a["geprueft"].as_int() == 1;
    ungeprueft += !g;
    const auto av = a["von"].as_text(), ab = a["bis"].as_text();
    // The period runs from the earliest start to the latest end and does not show gaps: statements
    // for January and for March give January to March.
    if (von.empty() || av < von) von = av;
    if (bis.empty() || ab > bis) bis = ab;
    // A statement without a closing balance still extends bis but leaves the balance alone, so
    // saldo_am can be earlier than bis. With equal end dates the one listed first stays, because
    // the comparison is strict.
    if (!a["saldo_ende_cents"].is_null() && ab > saldo_am) {
      saldo = a["saldo_ende_cents"].as_int();
      saldo_am = ab;
    }
    // beleg is null for a statement that was imported without a stored document, as happens with
    // an uploaded text file.
    liste.push_back({{"id", a["id"].as_int()},
                     {"von", av},
                     {"bis", ab},
                     {"profil", a["profil"].as_text()},
                     {"geprueft", g},
                     {"buchungen", a["buchungen"].as_int()},
                     {"belege", a["belege"].as_int()},
                     {"hinweis", a["hinweis"].opt_text().value_or("")},
                     {"beleg", a["document_id"].is_null() ? Json(nullptr) : Json(a["document_id"].as_int())}});
  }
  e["auszuege"] = liste.size();
  e["auszug_liste"] = liste;
  e["ungeprueft"] = ungeprueft;
  e["von"] = von;
  e["bis"] = bis;
  e["saldo_cents"] = saldo;
  e["saldo_am"] = saldo_am;
  e["warnung"] =
      ungeprueft == 0
          ? std::string()
          : i18n::formatieren(
                i18n::ngettext("%(n)s Auszug ging in der Rechenprobe nicht auf. Seine Buchungen erscheinen an den "
                               "Belegen als Vorschlag, bestätigt wird nichts von selbst.",
                               "%(n)s Auszüge gingen in der Rechenprobe nicht auf. Ihre Buchungen erscheinen an den "
                               "Belegen als Vorschlag, bestätigt wird nichts von selbst.",
                               static_cast<unsigned long>(ungeprueft)),
                Json{{"n", ungeprueft}});
  return e;
}

// The payments the matching assigned on its own and nobody has dismissed;
// empty when the store cannot be read for it.
Json neu_zugeordnet(db::Connection& conn) {
  Json out = Json::array();
  try {
    for (const auto& z : bankabgleich::neu_zugeordnet(conn)) {
      // Reads a field as text and turns null or any other type into an empty string, so the
      // fallbacks below need to test for empty only.
      auto t = [&](const char* k) { return z[k].is_string() ? z[k].get<std::string>() : std::string(); };
      // The supplier comes first; the customer is used only when no supplier is recorded.
      const std::string partei = !t("supplier").empty() ? t("supplier") : t("customer");
      out.push_back({{"buchung_id", z["buchung_id"]},
                     {"beleg", z["document_id"]},
                     {"gebucht", z["datum"]},
                     {"gegenpartei", t("gegenpartei")},
                     {"betrag_cents", z["betrag_cents"]},
                     {"waehrung", t("waehrung").empty() ? "EUR" : t("waehrung")},
                     {"datei", t("datei")},
                     {"partei", partei},
                     {"grund", t("text")}});
    }
  } catch (const db::DbFehler& e) {
    log()->debug("Neu zugeordnet nicht lesbar: {}", e.what());
    // Answers a fresh array and not out, so a failure halfway through does not show a partial list
    // as if it were complete.
    return Json::array();
  }
  return out;
}

// Gives the queue a short summary of a statement. Null means that no profile was recognised or
// that the recognised profile could not read the text; the document stays in the queue either way.
Json eckdaten(const std::string& text, const std::optional<std::string>& profil) {
  if (!profil) return nullptr;
  try {
    const auto a = bank::lies_auszug(text, profil);
    // A statement that names no IBAN shows its plain account number in the same field.
    return {{"iban", a.iban.value_or(a.kontonummer.value_or(""))},
            {"bank", a.bank.value_or("")},
            {"von", a.von ? bank::iso_datum(*a.von) : ""},
            {"bis", a.bis ? bank::iso_datum(*a.bis) : ""},
            {"buchungen", a.buchungen.size()}};
  } catch (const bank::LeseFehler&) {
    return nullptr;  // the missing key data is the question the queue asks
  }
}

// Takes the first non-blank lines, trimmed, as a preview of a waiting document.
std::string anfang(const std::string& text) {
  std::string out;
  std::size_t n = 0, pos = 0;
  // Setting pos to e + 1 after the last line moves it past the size and ends the loop. For
  // "a\n\nb", size 4, pos goes 0, 2, 3, 5: the blank line at 2 is skipped and b is still read
  // although no newline follows it.
  while (pos <= text.size() && n < STAPEL_ZEILEN) {
    auto e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    const auto zeile = util::strip(std::string_view(text).substr(pos, e - pos));
    if (!zeile.empty()) {
      out += (out.empty() ? "" : "\n") + zeile;
      ++n;
    }
    pos = e + 1;
  }
  return out;
}

// Translates the report of a collective import into the keys the page reads. doppelt starts empty
// here; alle_einlesen fills it from the failures.
Json bericht_json(const kontoauszug::SammelBericht& b) {
  Json j = {{"gelesen", b.gelesen()}, {"buchungen", b.buchungen()}, {"wartend", b.wartend()}};
  Json ein = Json::array(), ohne = Json::array(), unbekannt = Json::array(), fehler = Json::array();
  for (const auto& p : b.eingelesen)
    ein.push_back({{"beleg", p.document_id}, {"datei", p.dateiname}, {"neu", p.neu}, {"profil", p.profil}});
  // One entry stands for one account that does not exist yet, with all waiting documents that
  // belong to it, so creating that account once can serve the whole group.
  for (const auto& o : b.ohne_konto) {
    Json belege = Json::array();
    for (const auto& p : o.belege) belege.push_back({{"beleg", p.document_id}, {"datei", p.dateiname}});
    ohne.push_back({{"iban", o.iban},
                    {"bank", o.bank},
                    {"inhaber", o.inhaber},
                    {"profil", o.profil},
                    {"beleg", o.document_id()},
                    {"belege", belege}});
  }
  for (const auto& p : b.unbekannt) unbekannt.push_back({{"beleg", p.document_id}, {"datei", p.dateiname}});
  // The document already imported is put under vorhanden. alle_einlesen uses that key to tell a
  // duplicate from a real failure, so it has to be present, even as null, in each entry.
  for (const auto& p : b.fehler)
    fehler.push_back({{"beleg", p.document_id}, {"datei", p.dateiname}, {"grund", p.grund}, {"doppelt_von", nullptr},
                      {"vorhanden", p.doppelt_von ? Json(*p.doppelt_von) : Json(nullptr)}});
  j["eingelesen"] = ein;
  j["ohne_konto"] = ohne;
  j["unbekannt"] = unbekannt;
  j["fehler"] = fehler;
  j["doppelt"] = Json::array();
  return j;
}

// Moves the second copy to the trash and returns the entry with its sentence. The move comes
// first, so the sentence is built only once the document is really there. If the earlier document
// is not known, the sentence shows a question mark.
Json doppel_entfernen(db::Connection& conn, const config::Settings& settings, std::int64_t beleg,
                      std::optional<std::int64_t> vorhanden) {
  filing::in_papierkorb(conn, settings, {beleg});
  return {{"beleg", beleg},
          {"vorhanden", vorhanden ? Json(*vorhanden) : Json(nullptr)},
          {"satz", satz("Kontoauszug doppelt: schon als Beleg #%(vorhanden)s eingelesen. Das Doppel (Beleg "
                        "#%(beleg)s) liegt im Papierkorb.",
                        {{"vorhanden", vorhanden ? std::to_string(*vorhanden) : "?"}, {"beleg", beleg}})}};
}

// After a new account or an import: match every booking without a document
// (not only the new ones) and check directions again; failures only logged.
void nachpruefen(db::Connection& conn, const config::Settings& settings) {
  const auto schritte = verdrahtung::auszugsschritte();
  // Either step may be unset. Each has its own try block, so a failed matching does not keep the
  // direction check from running, and neither failure turns an account change that is already
  // written into an error.
  if (schritte.abgleichen) {
    try {
      schritte.abgleichen(conn, settings, std::nullopt);
    } catch (const std::exception& e) {
      log()->warn("Bankabgleich nach Kontoänderung übersprungen: {}", e.what());
    }
  }
  if (schritte.richtung) {
    try {
      schritte.richtung(conn, settings);
    } catch (const std::exception& e) {
      log()->warn("Richtung nach Kontoänderung nicht geprüft: {}", e.what());
    }
  }
}

// Imports what is waiting and then sorts the failures: an entry with vorhanden is a duplicate and
// goes to the trash, the others stay under fehler. The matching in nachpruefen runs once at the
// end and not per document.
Json alle_einlesen(db::Connection& conn, const config::Settings& settings) {
  const auto b = kontoauszug::alle_einlesen(conn, &settings, std::nullopt, verdrahtung::auszugsschritte());
  Json j = bericht_json(b);
  Json fehler = Json::array();
  for (auto& f : j["fehler"]) {
    if (f["vorhanden"].is_null()) {
      // The key served only for sorting; a real failure is sent without it.
      f.erase("vorhanden");
      fehler.push_back(f);
    } else {
      j["doppelt"].push_back(doppel_entfernen(conn, settings, f["beleg"].get<std::int64_t>(),
                                              f["vorhanden"].get<std::int64_t>()));
    }
  }
  j["fehler"] = fehler;
  nachpruefen(conn, settings);
  return j;
}

// The comparison is exact, so lower case or padded kinds are refused.
bool ist_art(const std::string& art) {
  return std::any_of(std::begin(KONTOARTEN), std::end(KONTOARTEN), [&](const Art& a) { return art == a.kennung; });
}

// The owner and the label of a create or change: derived when asked and
// there is an owner, else the typed one.
std::pair<kontozuordnung::Aufgeloest, std::string> owner_und_name(db::Connection& conn, config::Settings& settings,
                                                                  const Json& w, const std::string& art,
                                                                  std::optional<kontozuordnung::Aufgeloest> alt = {}) {
  // A body without gehoert_zu keeps the owner passed in as alt, or none for a new account. A key
  // that is present is resolved even when its value is null, so leaving the key out and sending
  // null are different requests.
  kontozuordnung::Aufgeloest a = alt.value_or(kontozuordnung::Aufgeloest{});
  if (w.contains("gehoert_zu"))
    a = kontozuordnung::aufloesen(conn, settings, w["gehoert_zu"], verdrahtung::kontopersonen());
  // The flag alone is not enough: without an owner name there is nothing to derive from and the
  // typed label is used. That label can be empty, which is why both callers check the result.
  const bool abgeleitet = flagge(w, "bezeichnung_auto") && a.name;
  return {a, abgeleitet ? kontozuordnung::auto_bezeichnung(art, *a.name) : util::strip(text(w, "bezeichnung"))};
}

// Creates an account from the form and returns the sentence for the page. The checks on kind, IBAN
// and label all come before the write, so a refused form stores no account. A missing kind becomes
// FIRMA and a missing currency becomes EUR.
std::string anlegen(db::Connection& conn, config::Settings& settings, const Json& w) {
  const std::string iban = util::strip(text(w, "iban")), bankname = util::strip(text(w, "bank"));
  const std::string art = text(w, "art").empty() ? "FIRMA" : text(w, "art");
  if (!ist_art(art)) throw BelegFehler(i18n::gettext("Diese Kontoart gibt es nicht."));
  if (iban.empty() || bankname.empty())
    throw BelegFehler(i18n::gettext("IBAN, Bank und Bezeichnung müssen ausgefüllt sein."));
  if (auto m = iban_meldung(iban)) throw BelegFehler(*m);
  // The label is checked only after this call, because an empty label field is fine when the label
  // can be derived from the owner.
  const auto [owner, bezeichnung] = owner_und_name(conn, settings, w, art);
  if (bezeichnung.empty()) throw BelegFehler(i18n::gettext("IBAN, Bank und Bezeichnung müssen ausgefüllt sein."));
  db::KontoDaten k;
  // the typed form may carry points and hyphens; the stored IBAN is the plain one
  std::string plain;
  for (char c : iban)
    if (c != '.' && c != '-') plain += c;
  k.iban = plain;
  k.bank = bankname;
  k.bezeichnung = bezeichnung;
  k.art = art;
  if (auto i = util::strip(text(w, "inhaber")); !i.empty()) k.inhaber = i;
  k.waehrung = text(w, "waehrung").empty() ? "EUR" : text(w, "waehrung");
  // The automatic label is recorded only when an owner name exists, the same condition under which
  // owner_und_name derives it.
  k.zuordnung = db::KontoZuordnung{owner.person_id, owner.unternehmen, flagge(w, "bezeichnung_auto") && owner.name};
  try {
    finanzverbund::konto_schreiben(conn, k);
  } catch (const Fehler&) {
    // The application's own errors pass through unchanged. Other exceptions are turned into
    // BelegFehler below, so the user gets their text as a refusal of the form.
    throw;
  } catch (const std::exception& e) {
    throw BelegFehler(e.what());
  }
  // Logged after the write, so a failed attempt leaves no entry about a created account.
  aktivitaet::eintragen(aktivitaet::logs_ordner(settings.data_dir), "konto_angelegt", Json{{"name", bezeichnung}});
  return satz("%(name)s angelegt.", {{"name", bezeichnung}});
}

// Changes label, kind, currency, holder and owner of an existing account. IBAN and bank are not
// taken from the body. Kind and currency keep their stored value when the body leaves them empty,
// while an empty holder is passed on as not set.
std::string bearbeiten(db::Connection& conn, config::Settings& settings, std::int64_t konto_id, const Json& w) {
  const auto k = kontozuordnung::konto_mit_zuordnung(conn, konto_id);
  if (!k) throw BelegFehler(i18n::gettext("Dieses Konto gibt es nicht."));
  const std::string art = text(w, "art").empty() ? (*k)["art"].as_text() : text(w, "art");
  if (!ist_art(art)) throw BelegFehler(i18n::gettext("Diese Kontoart gibt es nicht."));
  const std::string waehrung = text(w, "waehrung").empty() ? (*k)["waehrung"].as_text() : text(w, "waehrung");
  // Only a changed currency is checked against the configured list. An account in a currency that
  // has since left the list can therefore still be renamed.
  if (waehrung != (*k)["waehrung"].as_text()) {
    const auto erlaubt = settings.validation.currencies();
    if (std::find(erlaubt.begin(), erlaubt.end(), waehrung) == erlaubt.end())
      throw BelegFehler(i18n::gettext("Diese Währung kennt fendrel nicht."));
  }
  // Rebuilds the present owner, including the display name, so that owner_und_name can derive an
  // automatic label even when the form sends no owner. A new kind then changes the label too.
  kontozuordnung::Aufgeloest alt;
  alt.person_id = (*k)["person_id"].opt_int();
  alt.unternehmen = (*k)["unternehmen"].opt_text();
  const auto n = kontozuordnung::namen(conn, settings, verdrahtung::kontopersonen());
  const auto jetzt = kontozuordnung::gehoert_zu(*k, n);
  if (jetzt.is_object()) alt.name = jetzt["name"].get<std::string>();
  const auto [owner, bezeichnung] = owner_und_name(conn, settings, w, art, alt);
  if (bezeichnung.empty()) throw BelegFehler(i18n::gettext("Bitte eine Kontobezeichnung eintragen."));
  db::KontoDaten d;
  // The write takes a whole account record, so the values this form cannot change are copied from
  // the stored row. The IBAN among them has to stay the same, since no account id is passed to the
  // write.
  d.iban = (*k)["iban"].as_text();
  d.bank = (*k)["bank"].as_text();
  d.profil = (*k)["profil"].opt_text();
  d.notiz = (*k)["notiz"].opt_text();
  d.bezeichnung = bezeichnung;
  d.art = art;
  if (auto i = util::strip(text(w, "inhaber")); !i.empty()) d.inhaber = i;
  d.waehrung = waehrung;
  try {
    finanzverbund::konto_schreiben(conn, d);
  } catch (const Fehler&) {
    throw;
  } catch (const std::exception& e) {
    throw BelegFehler(e.what());
  }
  // The owner is set first; the write after it stores the same resolved owner together with the
  // automatic label flag, which setzen is not given. Keep this order so that the flag has the last
  // word.
  if (w.contains("gehoert_zu"))
    kontozuordnung::setzen(conn, settings, konto_id, w["gehoert_zu"], verdrahtung::kontopersonen());
  db::konto_zuordnung_schreiben(conn, konto_id,
                                db::KontoZuordnung{owner.person_id, owner.unternehmen,
                                                   flagge(w, "bezeichnung_auto") && owner.name.has_value()});
  return satz("%(name)s gespeichert.", {{"name", bezeichnung}});
}

// Names the document in front of an error message; without a document the text is empty and the
// message stands alone.
std::string quelle_von(std::optional<std::int64_t> beleg) { return beleg ? "Beleg #" + std::to_string(*beleg) : ""; }

// Offers the columns of an unreadable CSV text for assignment. It needs an account because the
// assignment is saved per account. The text is sent along so that the page can post it back to the
// column route and have it imported with the new assignment.
Json spaltenvorschlag(std::optional<std::int64_t> konto, const std::string& text) {
  if (!konto || util::strip(text).empty()) return nullptr;
  // The header as the CSV reader sees it, so a name chosen from it is found again.
  const auto kopf = bank::csv_kopfzeile(text);
  if (kopf.empty()) return nullptr;
  Json f = Json::array();
  for (auto x : bank::SPALTEN_FELDER) f.push_back(std::string(x));
  return {{"konto_id", *konto}, {"kopf", kopf}, {"felder", f}, {"text", text}};
}

}  // namespace

// Returns nothing for a valid IBAN and otherwise the sentence to show. The shape is tested before
// the check digits, so somebody who typed a plain account number is told what an IBAN looks like
// and not that a digit is wrong.
std::optional<std::string> iban_meldung(const std::string& iban) {
  std::string t;
  // Works on code points, so spaces outside ASCII, as they come with copied text, are dropped as
  // well. Points and hyphens go too, and lower case is accepted because the rest is raised
  // afterwards.
  for (char32_t c : util::to_u32(iban))
    if (!util::is_space(c) && c != U'.' && c != U'-') t += util::from_u32(std::u32string(1, c));
  t = util::upper(t);
  bool form = t.size() >= 14 && t.size() <= 34;
  // The loop ends at the first character that does not fit. Positions 0 and 1 must be letters, 2
  // and 3 digits, the rest either: "D1" at the start fails at index 1. A wrong length skips the
  // loop entirely.
  for (std::size_t i = 0; form && i < t.size(); ++i) {
    const char c = t[i];
    const bool buchstabe = c >= 'A' && c <= 'Z', ziffer = c >= '0' && c <= '9';
    form = i < 2 ? buchstabe : i < 4 ? ziffer : (buchstabe || ziffer);
  }
  if (!form)
    return i18n::gettext("Das ist keine IBAN. Sie beginnt mit dem Länderkürzel, etwa DE, danach folgen zwei Ziffern "
                         "und die Kontonummer.");
  if (!normalize::iban_gueltig(t))
    return i18n::gettext(
        "Diese IBAN stimmt nicht: Die Prüfziffer passt nicht zur Nummer. Bitte mit dem Kontoauszug vergleichen.");
  return std::nullopt;
}

// Collects the complete state of the page. mit_konten calls it after each change, so whatever is
// added here is also paid for by every write.
Json konten_lesen(db::Connection& conn, const config::Settings& settings) {
  Json j = Json::object();
  // The map orders the groups by their code, so FIRMA comes first, then KREDIT, PRIVAT and SPAREN.
  // Only kinds that have an account appear, whereas arten below lists the full table in its own
  // order for the form.
  std::map<std::string, Json> gruppen;
  std::int64_t anzahl = 0;
  const auto personen = verdrahtung::kontopersonen();
  const auto namen = kontozuordnung::namen(conn, settings, personen);
  // The left join keeps accounts that have no assignment row; for them the company is null and the
  // automatic label counts as off.
  for (const auto& k : conn.query(
           "SELECT k.*, z.unternehmen AS unternehmen, COALESCE(z.bezeichnung_auto, 0) AS bezeichnung_auto "
           "FROM konten k LEFT JOIN konto_zuordnung z ON z.konto_id = k.id ORDER BY k.bezeichnung, k.id")) {
    const auto art = k["art"].as_text();
    auto& g = gruppen[art];
    // Looking up a new kind puts a null value into the map; that null marks the moment to create
    // the group's heading and its empty list.
    if (g.is_null()) g = {{"art", art}, {"name", art_name(art)}, {"konten", Json::array()}};
    g["konten"].push_back(konto_eintrag(conn, settings, k, namen));
    ++anzahl;
  }
  Json gl = Json::array();
  for (auto& [_, g] : gruppen) gl.push_back(std::move(g));
  j["gruppen"] = gl;
  j["anzahl"] = anzahl;
  Json arten = Json::array();
  for (const auto& a : KONTOARTEN) arten.push_back({{"kennung", a.kennung}, {"name", i18n::gettext(a.name)}});
  j["arten"] = arten;
  j["waehrungen"] = settings.validation.currencies();
  Json vorschlaege = Json::array();
  // Each suggested account gets its bank documents, newest first and at most 24 of them, so the
  // user can see where the suggestion comes from.
  for (const auto& v : db::konto_vorschlaege(conn)) {
    Json e = v;
    Json belege = Json::array();
    std::string inhaber;
    bool erster = true;
    for (const auto& d : conn.query(
             "SELECT d.id, d.file_name, e.document_date, d.ocr_text FROM extractions e JOIN dok_aktiv d ON "
             "d.id = e.document_id WHERE e.document_type = 'BANK_DOCUMENT' AND e.iban = ? "
             "ORDER BY e.document_date DESC, d.id DESC LIMIT 24",
             {v["iban"].get<std::string>()})) {
      // Only the newest document is parsed for the holder's name. Reading each one would cost
      // time, and a text that cannot be read merely leaves the holder empty.
      if (erster) {
        erster = false;
        const auto text = d["ocr_text"].as_text();
        try {
          if (auto p = bank::erkenne_profil(text)) inhaber = util::strip(bank::lies_auszug(text, p).inhaber.value_or(""));
        } catch (const std::exception&) {
        }
      }
      belege.push_back({{"id", d["id"].as_int()},
                        {"datei", d["file_name"].opt_text().value_or("")},
                        {"datum", d["document_date"].opt_text().value_or("")}});
    }
    e["inhaber"] = inhaber;
    e["belege"] = belege;
    vorschlaege.push_back(e);
  }
  j["vorschlaege"] = vorschlaege;
  const auto offen = kontoauszug::offene_bankbelege(conn);
  Json schlange = Json::array();
  // Recognising and reading the text happens inside this loop, so the cap limits the work as well
  // as the size of the answer.
  for (std::size_t i = 0; i < offen.size() && static_cast<std::int64_t>(i) < JE_SEITE; ++i) {
    const auto& d = offen[i];
    const auto text = d["ocr_text"].as_text();
    // Blank text is not put to the profile recognition; such a document appears with a null
    // profile and null key data.
    const auto profil = util::strip(text).empty() ? std::nullopt : bank::erkenne_profil(text);
    schlange.push_back({{"id", d["id"].as_int()},
                        {"datei", d["file_name"].as_text()},
                        {"datum", d["document_date"].opt_text() ? Json(d["document_date"].as_text()) : Json(nullptr)},
                        {"profil", profil ? Json(*profil) : Json(nullptr)},
                        {"eckdaten", eckdaten(text, profil)},
                        {"anfang", anfang(text)}});
  }
  j["warteschlange"] = schlange;
  j["warteschlange_gesamt"] = offen.size();
  Json felder = Json::array();
  for (auto f : bank::SPALTEN_FELDER) felder.push_back(std::string(f));
  j["spaltenfelder"] = felder;
  j["neu_zugeordnet"] = neu_zugeordnet(conn);
  // what a wrongly classed bank document can be instead: fixed types first, then the user's own
  Json typen = Json::array();
  // Names of the fixed types are translated, while names of the user's own types are shown as
  // typed. BANK_DOCUMENT is left out because the document already has that class.
  for (const auto& t : belegtypen::alle(conn))
    if (t.kennung != "BANK_DOCUMENT")
      typen.push_back({{"kennung", t.kennung}, {"name", t.fest ? i18n::gettext(t.name) : t.name}});
  j["stapeltypen"] = typen;
  const auto wahl = kontozuordnung::auswahl(conn, settings, personen);
  j["personen"] = wahl["personen"];
  j["zuordnung"] = wahl;
  return j;
}

// Imports one statement and answers under one of three keys: ergebnis for success, doppelt when
// the document was a second copy and went to the trash, fehler when the text could not be
// imported. Read failures are returned and not thrown, so the page still gets its new state along
// with column or account suggestions. Having no text at all is thrown as BelegFehler.
Json konto_einlesen(db::Connection& conn, const config::Settings& settings, std::optional<std::int64_t> document_id,
                    std::optional<std::int64_t> konto_id, std::optional<std::string> text, std::string quelle,
                    const std::optional<Json>& spalten) {
  // Text handed in by the caller wins; the stored text of the document is fetched only without it.
  // The document number then serves as the source in messages unless a name was given.
  if (!text && document_id) {
    text = db::get_ocr_text(conn, *document_id).value_or("");
    if (quelle.empty()) quelle = quelle_von(document_id);
  }
  if (!text || util::strip(*text).empty()) throw BelegFehler(i18n::gettext("Keine Datei und kein Beleg gewählt."));
  std::optional<bank::Spaltenzuordnung> karte;
  // Converted outside the try block below, so an error in the assignment itself is not reported as
  // an unreadable statement.
  if (spalten) karte = bank::spalten_aus_json(*spalten);
  try {
    const auto r = kontoauszug::importiere_text(conn, *text, document_id, konto_id, std::nullopt, karte, &settings,
                                                verdrahtung::auszugsschritte());
    Json e = {{"konto", r.konto},       {"profil", r.profil}, {"neu", r.neu}, {"schon_da", r.schon_da},
              {"geprueft", r.geprueft}, {"von", r.von},       {"bis", r.bis}, {"hinweise", r.hinweise}};
    e["satz"] = satz("%(konto)s: %(neu)s neue Buchungen (%(alt)s schon bekannt), %(von)s bis %(bis)s, %(probe)s.",
                     {{"konto", r.konto},
                      {"neu", r.neu},
                      {"alt", r.schon_da},
                      {"von", tagestext(r.von)},
                      {"bis", tagestext(r.bis)},
                      {"probe", r.geprueft ? i18n::gettext("geprüft") : i18n::gettext("OHNE Rechenprobe")}});
    nachpruefen(conn, settings);
    return {{"ergebnis", e}};
  } catch (const bank::DoppelterAuszug& d) {
    // With a document there is a second copy to clear away. An uploaded text has no document, so
    // the user only gets the message.
    if (document_id) return {{"doppelt", doppel_entfernen(conn, settings, *document_id, d.vorhanden)}};
    return {{"fehler", (quelle.empty() ? "" : quelle + ": ") + d.what()}, {"spaltenvorschlag", nullptr}};
  } catch (const bank::LeseFehler& f) {
    Json out = {{"fehler", (quelle.empty() ? "" : quelle + ": ") + f.what()},
                {"spaltenvorschlag", spaltenvorschlag(konto_id, *text)}};
    // A statement that was read but belongs to no account hands its bank
    // details to the form that creates one.
    try {
      // Reads the text once more without a fixed profile but with the same column assignment. When
      // that works, the statement was readable and its IBAN, or else its account number, can
      // prefill the form for a new account.
      const auto a = bank::lies_auszug(*text, std::nullopt, karte.value_or(bank::Spaltenzuordnung{}));
      if (const auto iban = a.iban.value_or(a.kontonummer.value_or("")); !iban.empty())
        out["neues_konto"] = {{"iban", iban}, {"inhaber", a.inhaber.value_or("")}, {"bank", a.bank.value_or("")}};
    } catch (const std::exception&) {
      // not readable at all: nothing to hand over
    }
    return out;
  }
}

namespace {

// Brings a bank identifier into one comparable form: "de12 34" becomes "DE1234". Both directions
// between profile and account use it before checking or looking up a value.
std::string ohne_leer_gross(const std::string& t) {
  std::string out;
  for (char32_t c : util::to_u32(t))
    if (!util::is_space(c)) out += util::from_u32(std::u32string(1, c));
  return util::upper(out);
}

// Bank, branch location and an optional branch: four letters, two letters,
// two letters or digits, three letters or digits.
bool bic_gueltig(const std::string& bic) {
  // The length has to be exactly 8, or 11 with a branch. Only capitals are accepted, so the value
  // has to go through ohne_leer_gross first.
  if (bic.size() != 8 && bic.size() != 11) return false;
  for (std::size_t i = 0; i < bic.size(); ++i) {
    const char c = bic[i];
    const bool buchstabe = c >= 'A' && c <= 'Z', ziffer = c >= '0' && c <= '9';
    // Indexes 0 to 5 must be letters; from index 6 on a digit is allowed as well.
    if (i < 6 ? !buchstabe : !(buchstabe || ziffer)) return false;
  }
  return true;
}

// Trims first and then cuts to 300 code points. Cutting bytes instead could split an umlaut and
// leave invalid UTF-8.
std::string feldtext(const std::string& t) {
  const auto s = util::to_u32(util::strip(t));
  return util::from_u32(s.substr(0, 300));
}

}  // namespace

// Creates a company account for each company profile that has a valid IBAN and no account yet, and
// returns the IBANs created. The lookup by IBAN makes repeated calls harmless, which matters
// because it runs whenever the page is read.
std::vector<std::string> konto_aus_profil(db::Connection& conn, const config::Settings& settings) {
  std::vector<std::string> angelegt;
  for (const auto& p : settings.rechnungen.profile()) {
    if (p.art() != "unternehmen" || p.kennung().empty()) continue;
    const auto iban = ohne_leer_gross(p.iban());
    if (iban.empty() || !normalize::iban_gueltig(iban) || db::konto_per_iban(conn, iban)) continue;
    // The try block sits inside the loop, so a profile whose account cannot be written is logged
    // and the next one still gets its turn.
    try {
      const auto firma = kontozuordnung::voller_name(p);
      db::KontoDaten k;
      k.iban = iban;
      // A profile without a bank name gets the translated word for bank, so the field is not left
      // empty.
      k.bank = util::strip(p.bank()).empty() ? i18n::gettext("Bank") : util::strip(p.bank());
      k.bezeichnung = kontozuordnung::auto_bezeichnung("FIRMA", firma);
      k.art = "FIRMA";
      if (auto bic = ohne_leer_gross(p.bic()); !bic.empty()) k.bic = bic;
      // The holder named in the profile comes first, then the company's full name; if both are
      // empty the holder stays unset.
      if (!util::strip(p.kontoinhaber()).empty()) k.inhaber = util::strip(p.kontoinhaber());
      else if (!firma.empty()) k.inhaber = firma;
      k.waehrung = "EUR";
      // Ties the account to the profile by its code and marks the label as automatic, matching the
      // derived label set above.
      k.zuordnung = db::KontoZuordnung{std::nullopt, p.kennung(), true};
      finanzverbund::konto_schreiben(conn, k);
      angelegt.push_back(iban);
    } catch (const std::exception& e) {
      log()->warn("Konto aus Bankverbindung nicht angelegt: {}", e.what());
    }
  }
  return angelegt;
}

// The opposite direction of konto_aus_profil: a company profile without an IBAN takes the details
// of its account. It changes only the settings object passed in and returns the codes it filled;
// saving is up to the caller, who uses an empty result as the sign that nothing changed.
std::vector<std::string> bank_ins_profil(db::Connection& conn, config::Settings& settings) {
  std::vector<std::string> gefuellt;
  // This is a copy. The changes take effect only through set_profile at the end, in one go.
  auto profile = settings.rechnungen.profile();
  for (auto& p : profile) {
    if (p.art() != "unternehmen" || p.kennung().empty() || !util::strip(p.iban()).empty()) continue;
    // Takes the active company account with the lowest id, so the choice stays the same when
    // further accounts are added later.
    auto k = conn.query_one(
        "SELECT k.iban, k.bank, k.bic, k.inhaber FROM konten k JOIN konto_zuordnung z ON z.konto_id = k.id WHERE "
        "z.unternehmen = ? AND k.art = 'FIRMA' AND k.aktiv = 1 ORDER BY k.id LIMIT 1",
        {p.kennung()});
    if (!k) continue;
    // The columns are read by position in the order of the SELECT: 0 IBAN, 1 bank, 2 BIC, 3
    // holder. A change to the column list has to be followed here.
    const auto iban = ohne_leer_gross((*k)[0].as_text());
    if (!normalize::iban_gueltig(iban)) continue;  // the profile would refuse it
    p.set_iban(iban);
    p.set_bank(feldtext((*k)[1].as_text()));
    // A holder already in the profile is kept; then comes the holder of the account, and last the
    // company's full name.
    const auto inhaber = !util::strip(p.kontoinhaber()).empty() ? p.kontoinhaber()
                         : !util::strip((*k)[3].as_text()).empty() ? (*k)[3].as_text()
                                                                   : kontozuordnung::voller_name(p);
    p.set_kontoinhaber(feldtext(inhaber));
    // The BIC is optional: an existing one stays, and a malformed one in the account is passed
    // over without giving up the IBAN.
    if (const auto bic = ohne_leer_gross((*k)[2].as_text()); util::strip(p.bic()).empty() && bic_gueltig(bic))
      p.set_bic(bic);
    gefuellt.push_back(p.kennung());
  }
  if (!gefuellt.empty()) settings.rechnungen.set_profile(profile);
  return gefuellt;
}

// Shows one bank document from two sides: angaben is what its text yields when read now,
// eingelesen is what has already been imported from it. The two are independent, so an imported
// statement stays listed even if its text can no longer be read.
Json auszug_panel(db::Connection& conn, std::int64_t document_id) {
  if (!db::get_document(conn, document_id)) throw NichtGefunden();
  Json angaben;
  const auto text = db::get_ocr_text(conn, document_id).value_or("");
  const auto profil = util::strip(text).empty() ? std::nullopt : bank::erkenne_profil(text);
  if (!profil) {
    angaben = {{"lesbar", false},
               {"grund", i18n::gettext("fendrel kann diesen Auszug noch nicht lesen. Unter Konten im Stapel lässt er "
                                       "sich prüfen oder als CSV einlesen.")}};
  } else {
    try {
      const auto a = bank::lies_auszug(text, profil);
      const auto datei = conn.scalar("SELECT file_name FROM documents WHERE id = ?", {document_id}).opt_text();
      const auto [konto, hinweis] = kontoauszug::konto_zum_auszug(conn, a, datei);
      auto cents = [](const std::optional<util::Decimal>& d) {
        // A missing balance stays null and does not become 0, which would look like an empty
        // account.
        auto c = db::to_cents(d);
        return c ? Json(*c) : Json(nullptr);
      };
      std::int64_t ein = 0, aus = 0;
      // Counts bookings by sign; an amount of zero counts as incoming.
      for (const auto& b : a.buchungen) (b.betrag.is_negative() ? aus : ein) += 1;
      // gerechnet_cents is the opening balance plus all bookings, to be compared with the closing
      // balance: 100.00 with -30.00 and +5.50 gives 7550. Without an opening balance there is
      // nothing to calculate and it is null.
      angaben = {{"lesbar", true},
                 {"profil", *profil},
                 {"bank", a.bank.value_or("")},
                 {"inhaber", a.inhaber.value_or("")},
                 {"iban", a.iban.value_or(a.kontonummer.value_or(""))},
                 {"waehrung", a.waehrung.empty() ? "EUR" : a.waehrung},
                 {"von", a.von ? bank::iso_datum(*a.von) : ""},
                 {"bis", a.bis ? bank::iso_datum(*a.bis) : ""},
                 {"buchungen", a.buchungen.size()},
                 {"eingaenge", ein},
                 {"ausgaenge", aus},
                 {"saldo_start_cents", cents(a.saldo_start)},
                 {"saldo_ende_cents", cents(a.saldo_ende)},
                 {"eingang_cents", cents(a.eingang())},
                 {"ausgang_cents", cents(a.ausgang())},
                 {"gerechnet_cents", a.saldo_start ? cents(*a.saldo_start + a.summe()) : Json(nullptr)},
                 {"geht_auf", a.saldo_geht_auf()},
                 {"vorschlag", konto ? Json((*konto)["id"].as_int()) : Json(nullptr)},
                 {"vorschlag_hinweis", hinweis}};
    } catch (const bank::LeseFehler& e) {
      // A recognised layout that still cannot be read gives the same form of answer as an unknown
      // one, but with the reader's own reason.
      angaben = {{"lesbar", false}, {"grund", e.what()}};
    }
  }
  Json eingelesen = Json::array();
  for (const auto& a : conn.query("SELECT a.*, k.bezeichnung AS konto FROM auszuege a JOIN konten k ON "
                                  "k.id = a.konto_id WHERE a.document_id = ? ORDER BY a.id",
                                  {document_id}))
    eingelesen.push_back({{"konto_id", a["konto_id"].as_int()},
                          {"konto", a["konto"].as_text()},
                          {"von", a["von"].as_text()},
                          {"bis", a["bis"].as_text()},
                          {"geprueft", a["geprueft"].as_int() == 1},
                          {"hinweis", a["hinweis"].opt_text().value_or("")},
                          {"buchungen", a["zeilen"].as_int()},
                          {"saldo_start_cents", zeile_json(a)["saldo_start_cents"]},
                          {"saldo_ende_cents", zeile_json(a)["saldo_ende_cents"]}});
  return {{"beleg", document_id}, {"angaben", angaben}, {"eingelesen", eingelesen}};
}

namespace {

// Runs one account write and answers the page state merged with its keys.
// After the write, company profiles take missing bank details from their
// accounts, and the run control hears of the change.
template <class F>
Response mit_konten(Api& api, F&& schritt) {
  // One session serves the step, the follow-up work and the final read. The step runs before all
  // else; when it throws, nothing below happens and no page state is sent.
  auto s = api.belege_conn();
  Json extra = schritt(s);
  try {
    std::vector<std::string> gefuellt;
    // The callback works on the settings object handed to it, not on the session's copy, and its
    // return value says whether there is anything to save. Most writes fill no profile and so
    // leave the settings unchanged.
    auto gespeichert = config::update_settings_wenn(s.settings.data_dir, [&](config::Settings& st) {
      gefuellt = bank_ins_profil(s.conn, st);
      return !gefuellt.empty();
    });
    // Brings the session's copy up to date, because konten_lesen below builds the answer from it.
    if (!gefuellt.empty()) s.settings.rechnungen.set_profile(gespeichert.rechnungen.profile());
  } catch (const std::exception& e) {
    // Only logged: the requested change is already done, and an error answer would suggest that it
    // failed.
    log()->warn("Bankverbindung nicht ins Profil übernommen: {}", e.what());
  }
  rechnungsseite::erstes_ausstellrecht(s.conn);
  if (laufsteuerung::eingerichtet()) laufsteuerung::einstellungen_gespeichert();
  Json j = konten_lesen(s.conn, s.settings);
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) j[k] = v;
  return Response::json(j);
}

// Stores an uploaded PDF as a document first, makes sure it has text, and then imports it like any
// other document. When the text cannot be recognised the answer carries an error, but the stored
// document remains.
Json pdf_einlesen(Api& api, Api::Sitzung& s, const std::string& name, const std::string& inhalt,
                  std::optional<std::int64_t> konto) {
  const auto abl = ablegen(s.conn, s.settings, name, inhalt);
  if (!abl.beleg)
    throw BelegFehler(satz("%(name)s nicht angenommen: %(grund)s", {{"name", name}, {"grund", abl.grund}}));
  const auto id = *abl.beleg;
  // Storing can lead to a document that already exists. If that one lies in the trash it is absent
  // from dok_aktiv, and the user is told to restore it instead of importing into something hidden.
  if (!s.conn.query_one("SELECT id FROM dok_aktiv WHERE id = ?", {id}))
    throw BelegFehler(
        satz("%(name)s liegt als Beleg #%(beleg)s im Papierkorb. Dort wiederherstellen.", {{"name", name}, {"beleg", id}}));
  Json out;
  auto text = db::get_ocr_text(s.conn, id).value_or("");
  bool gelesen = true;
  // Text recognition is slow, so it runs only when no text is stored for the document yet.
  if (util::strip(text).empty()) {
    try {
      const auto pfad = s.conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {id}).as_text();
      auto ocr = ocr::extract_text(store::resolve_stored(s.settings.data_dir, pfad), s.settings);
      db::in_transaktion(s.conn, [&] { db::save_ocr(s.conn, id, ocr); });
      text = ocr.text;
    } catch (const std::exception& e) {
      log()->warn("auszug-pdf nicht erkannt id={}: {}", id, e.what());
      out = {{"fehler", satz("%(name)s: Text nicht erkannt (%(grund)s).", {{"name", name}, {"grund", e.what()}})}};
      gelesen = false;
    }
    // Recognition can succeed and still find nothing, for instance on an empty page. That gets its
    // own message, since there is no technical reason to report.
    if (gelesen && util::strip(text).empty()) {
      out = {{"fehler", satz("%(name)s: Im PDF ist kein Text zu erkennen.", {{"name", name}})}};
      gelesen = false;
    }
  }
  if (gelesen) out = konto_einlesen(s.conn, s.settings, id, konto, text, name);
  // Only a newly stored document starts a run, and only when its text could be read. The hook may
  // be unset.
  if (gelesen && abl.neu && api.deps().lauf_starten) api.deps().lauf_starten();
  return out;
}

}  // namespace

// Registers the routes. The handlers keep a reference to api, so it has to outlive them. The steps
// capture local values by reference, which works because mit_konten calls them before the handler
// returns.
void konten_routen(Api& api) {
  api.get("/konten", [&api](Request&) {
    auto s = api.belege_conn();
    // This read route can write: accounts for company profiles are created first, so they already
    // appear in the list that follows.
    konto_aus_profil(s.conn, s.settings);
    return Response::json(konten_lesen(s.conn, s.settings));
  });
  api.post("/konten", [&api](Request& req) {
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      // The account has to exist before the queue is imported, because statements waiting for
      // exactly this account can then be assigned.
      const auto meldung = anlegen(s.conn, s.settings, w);
      return Json{{"meldung", meldung}, {"bericht", alle_einlesen(s.conn, s.settings)}};
    });
  });
  api.post("/konten/alle-einlesen", [&api](Request&) {
    return mit_konten(api, [&](Api::Sitzung& s) { return Json{{"bericht", alle_einlesen(s.conn, s.settings)}}; });
  });
  api.post("/konten/einlesen", [&api](Request& req) {
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      return konto_einlesen(s.conn, s.settings, zahl(w, "beleg"), zahl(w, "konto"), std::nullopt, "");
    });
  });
  // One statement file and the account field.
  koerpergrenze_setzen("/api/konten/datei", MAX_UPLOAD_BYTES + MAX_KLEINER_KOERPER);
  api.post("/konten/datei", [&api](Request& req) {
    // The announced size allows an early refusal. A missing or unreadable header leaves 0 here and
    // passes this test.
    std::int64_t angekuendigt = 0;
    if (auto it = req.headers.find("Content-Length"); it != req.headers.end()) {
      try {
        angekuendigt = std::stoll(it->second);
      } catch (const std::exception&) {
      }
    }
    const std::string zu_gross = i18n::gettext("Der Kontoauszug ist zu groß, um eingelesen zu werden.");
    if (angekuendigt > static_cast<std::int64_t>(MAX_UPLOAD_BYTES)) throw BelegFehler(zu_gross);
    auto teil = req.formteile.find("datei");
    // A missing file part is reported as a malformed request with the field's path, not as a
    // message about the statement.
    if (teil == req.formteile.end()) throw UngueltigeAnfrage({"body", "datei"}, "Field required", "missing");
    std::optional<std::int64_t> konto;
    // The form field arrives as text; wrapping it in an object lets zahl apply the same rules as
    // for JSON bodies, so an empty field means no account.
    if (auto k = req.formteile.find("konto"); k != req.formteile.end()) konto = zahl(Json{{"k", k->second.inhalt}}, "k");
    const std::string name = teil->second.dateiname.empty() ? "Datei" : teil->second.dateiname;
    const std::string& inhalt = teil->second.inhalt;
    std::string klein = name;
    // The cast is needed because tolower is undefined for negative values, which bytes of an
    // umlaut have where char is signed.
    for (auto& c : klein) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Either sign is enough: content recognised as PDF under any name, or a name ending in .pdf in
    // any case.
    const bool pdf = ocr::dateiart::inhalt_art(inhalt) == "pdf" || (klein.size() >= 4 && klein.substr(klein.size() - 4) == ".pdf");
    if (pdf) return mit_konten(api, [&](Api::Sitzung& s) { return pdf_einlesen(api, s, name, inhalt, konto); });
    // Text statements have a limit of their own. It is tested after the PDF branch, so it does not
    // apply to PDFs.
    if (inhalt.size() > MAX_AUSZUG_BYTES) throw BelegFehler(zu_gross);
    const std::string text = bank::text_aus_bytes(inhalt);
    return mit_konten(api, [&](Api::Sitzung& s) {
      return konto_einlesen(s.conn, s.settings, std::nullopt, konto, text, name);
    });
  });
  api.post("/konten/spalten", [&api](Request& req) {
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      const auto konto = zahl(w, "konto");
      Json karte = Json::object();
      if (auto it = w.find("spalten"); it != w.end() && it->is_object())
        for (auto& [k, v] : it->items()) {
          // A column given as a number is turned into text, so 3 becomes "3". Null and blank
          // entries are dropped and count as not assigned, which the check for the two required
          // fields relies on.
          const auto t = util::strip(v.is_string() ? v.get<std::string>() : v.dump());
          if (!v.is_null() && !t.empty()) karte[k] = t;
        }
      if (!konto || !karte.contains("buchungsdatum") || !karte.contains("betrag"))
        throw BelegFehler(i18n::gettext("Datum und Betrag müssen zugeordnet sein."));
      // The assignment is saved before the text is read. Without text the request ends after that,
      // which lets the page save an assignment on its own.
      finanzverbund::spalten_schreiben(s.conn, *konto, karte);
      const auto t = text(w, "text");
      if (util::strip(t).empty()) return Json{{"meldung", i18n::gettext("Spaltenzuordnung gespeichert.")}};
      return konto_einlesen(s.conn, s.settings, std::nullopt, konto, t, "", karte);
    });
  });
  // a person says whether a doubtful bank document is a statement at all
  api.post("/konten/stapel/{doc_id}", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    const auto w = werte(req);
    // Three answers are possible: auszug imports the document, beleg gives it another type,
    // kein_beleg takes it out of the evaluations. Any other answer is refused without a change.
    return mit_konten(api, [&](Api::Sitzung& s) -> Json {
      if (!db::get_document(s.conn, id)) throw BelegFehler(i18n::gettext("Diesen Beleg gibt es nicht."));
      const auto antwort = text(w, "antwort");
      if (antwort == "auszug") return konto_einlesen(s.conn, s.settings, id, std::nullopt, std::nullopt, "");
      if (antwort == "beleg") {
        const auto typ = text(w, "typ");
        // The present class is refused as well, since choosing it again would leave the question
        // unanswered.
        if (typ.empty() || typ == "BANK_DOCUMENT" || !belegtypen::existiert(s.conn, typ))
          throw BelegFehler(i18n::gettext("Bitte sagen, was für ein Beleg das ist."));
        belegkorrektur::Eingabe e;
        e.felder.emplace_back("document_type", typ);
        belegkorrektur::korrigieren(s.conn, s.settings, id, e);
        return Json{{"meldung", i18n::gettext("Kein Kontoauszug. Der Beleg geht den normalen Weg.")}};
      }
      if (antwort == "kein_beleg") {
        db::set_beleg_art(s.conn, id, std::string("KEIN_BELEG"));
        // The decision is already recorded at this point, so a failure to move the file is only
        // logged.
        try {
          filing::file_document(s.conn, s.settings, id);
        } catch (const std::exception& f) {
          log()->warn("Einsortieren nach Sichtung übersprungen: {}", f.what());
        }
        return Json{{"meldung", i18n::gettext("Kein Beleg. Zählt in keine Auswertung mehr mit.")}};
      }
      throw BelegFehler(i18n::gettext("Unbekannte Antwort."));
    });
  });
  api.post("/konten/warteschlange/entfernen", [&api](Request& req) {
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      const auto beleg = zahl(w, "beleg");
      bool wartet = false;
      // Only documents that are really waiting may be removed here. The search also covers a
      // missing number: without beleg nothing matches, so the access to *beleg further down is
      // reached only with a value.
      for (const auto& d : kontoauszug::offene_bankbelege(s.conn)) wartet = wartet || (beleg && d["id"].as_int() == *beleg);
      if (!wartet) throw BelegFehler(i18n::gettext("Dieser Beleg steht nicht zum Einlesen an."));
      filing::in_papierkorb(s.conn, s.settings, {*beleg});
      return Json{{"entfernt", {{"beleg", *beleg}, {"satz", satz("Beleg #%(beleg)s liegt im Papierkorb.", {{"beleg", *beleg}})}}}};
    });
  });
  api.post("/konten/aus-auszug", [&api](Request& req) {
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      const auto beleg = zahl(w, "beleg").value_or(0);
      std::string name;
      try {
        name = kontoauszug::konto_aus_beleg(s.conn, beleg, "FIRMA", finanzverbund::konto_schreiben).second;
      } catch (const bank::LeseFehler& e) {
        // A document that cannot be read as a statement is the user's problem to see, so the
        // reader's reason is passed on as a refusal.
        throw BelegFehler(e.what());
      }
      aktivitaet::eintragen(aktivitaet::logs_ordner(s.settings.data_dir), "konto_angelegt", Json{{"name", name}});
      return Json{{"meldung", satz("Konto %(name)s angelegt.", {{"name", name}})},
                  {"bericht", alle_einlesen(s.conn, s.settings)}};
    });
  });
  api.post("/konten/auszuege/{auszug_id}/entfernen", [&api](Request& req) {
    const auto id = ganzzahl(req, "auszug_id");
    return mit_konten(api, [&](Api::Sitzung& s) {
      // Tested first, so a statement that was removed meanwhile, for instance in a second window,
      // gives a clear message.
      if (!db::auszug_umfang(s.conn, id)) throw BelegFehler(i18n::gettext("Diesen Auszug gibt es nicht mehr."));
      const auto u = kontoauszug::auszug_entfernen(s.conn, s.settings, id, verdrahtung::auszugsschritte());
      std::string m = i18n::formatieren(i18n::ngettext("Auszug entfernt, %(n)s Buchung ist weg.",
                                                       "Auszug entfernt, %(n)s Buchungen sind weg.",
                                                       static_cast<unsigned long>(u.buchungen)),
                                        {{"n", u.buchungen}});
      // The second sentence appears only when payments were really undone: 12 bookings and 0
      // documents give just the first.
      if (u.belege > 0)
        m += " " + i18n::formatieren(i18n::ngettext("%(n)s Beleg gilt wieder als unbezahlt.",
                                                    "%(n)s Belege gelten wieder als unbezahlt.",
                                                    static_cast<unsigned long>(u.belege)),
                                     {{"n", u.belege}});
      return Json{{"meldung", m}, {"umfang", {{"buchungen", u.buchungen}, {"belege", u.belege}}}};
    });
  });
  // the review of what the matching assigned on its own
  api.post("/konten/neu-zugeordnet/loesen", [&api](Request& req) {
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      const auto buchung = zahl(w, "buchung_id"), beleg = zahl(w, "beleg");
      // The order matters: both numbers are tested before they are used, and a false result from
      // loesen means that there was no such match left.
      if (!buchung || !beleg ||
          !bankabgleich::loesen(s.conn, s.settings, zahlungsfolgen::standard(), *buchung, *beleg))
        throw BelegFehler(i18n::gettext("Diese Zuordnung besteht nicht mehr."));
      return Json{{"meldung", i18n::gettext("Zuordnung aufgehoben.")}};
    });
  });
  api.get("/konten/neu-zugeordnet/aufheben", [&api](Request&) {
    auto s = api.belege_conn();
    // Only a preview, so it uses the plain session and not mit_konten; the POST route with the
    // same path does the work.
    const auto v = bankabgleich::aufheben_vorschau(s.conn);
    return Response::json({{"anzahl", v["anzahl"]}, {"richtungen", v["richtungen"]}, {"uebersprungen", v["uebersprungen"]}});
  });
  api.post("/konten/neu-zugeordnet/aufheben", [&api](Request&) {
    return mit_konten(api, [&](Api::Sitzung& s) {
      const auto a = bankabgleich::alle_aufheben(s.conn, s.settings, zahlungsfolgen::standard());
      const auto aufgehoben = a["aufgehoben"].get<std::int64_t>();
      // uebersprungen is a list, so its length gives the number of matches that were kept.
      const auto geschuetzt = a["uebersprungen"].size();
      std::string m = i18n::formatieren(i18n::ngettext("%(n)s Zuordnung aufgehoben.", "%(n)s Zuordnungen aufgehoben.",
                                                       static_cast<unsigned long>(aufgehoben)),
                                        {{"n", aufgehoben}});
      if (geschuetzt > 0)
        m += " " + i18n::formatieren(i18n::ngettext("%(n)s geschützte Zuordnung bleibt.",
                                                    "%(n)s geschützte Zuordnungen bleiben.",
                                                    static_cast<unsigned long>(geschuetzt)),
                                     {{"n", geschuetzt}});
      return Json{{"meldung", m}, {"uebersprungen", a["uebersprungen"]}};
    });
  });
  api.post("/konten/neu-zugeordnet/ausblenden", [&api](Request&) {
    return mit_konten(api, [&](Api::Sitzung& s) {
      bankabgleich::ausblenden(s.conn);
      // An empty object adds no keys, so the answer is the plain page state.
      return Json::object();
    });
  });
  api.post("/konten/{konto_id}/person", [&api](Request& req) {
    const auto id = ganzzahl(req, "konto_id");
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      // Null, blank or zero removes the person from the account; the message follows the same
      // distinction.
      const auto person = zahl(w, "person_id");
      auslagen::konto_person(s.conn, id, person);
      return Json{{"meldung", person ? i18n::gettext("Konto zugeordnet.") : i18n::gettext("Zuordnung gelöst.")}};
    });
  });
  api.post("/konten/{konto_id}/bearbeiten", [&api](Request& req) {
    const auto id = ganzzahl(req, "konto_id");
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) { return Json{{"meldung", bearbeiten(s.conn, s.settings, id, w)}}; });
  });
  api.post("/konten/{konto_id}/zuordnung", [&api](Request& req) {
    const auto id = ganzzahl(req, "konto_id");
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      // A missing key counts as null here and detaches the owner, unlike in bearbeiten, where a
      // missing key keeps it.
      const Json owner = w.contains("gehoert_zu") ? w["gehoert_zu"] : Json(nullptr);
      const auto name = kontozuordnung::setzen(s.conn, s.settings, id, owner, verdrahtung::kontopersonen());
      return Json{{"meldung", name ? satz("Gehört jetzt zu %(name)s.", {{"name", *name}})
                                   : i18n::gettext("Zuordnung gelöst.")}};
    });
  });
  api.post("/konten/{konto_id}/loeschen", [&api](Request& req) {
    const auto id = ganzzahl(req, "konto_id");
    return mit_konten(api, [&](Api::Sitzung& s) {
      finanzverbund::entfernen(s.conn, "bankkonto", id);
      return Json{{"meldung", i18n::gettext("Konto entfernt.")}};
    });
  });
  api.get("/belege/{doc_id}/kontoauszug", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    auto s = api.belege_conn();
    return Response::json(auszug_panel(s.conn, id));
  });
  api.post("/belege/{doc_id}/kontoauszug/einlesen", [&api](Request& req) {
    const auto id = ganzzahl(req, "doc_id");
    const auto w = werte(req);
    return mit_konten(api, [&](Api::Sitzung& s) {
      if (!db::get_document(s.conn, id)) throw BelegFehler(i18n::gettext("Diesen Beleg gibt es nicht."));
      std::string meldung;
      auto konto = zahl(w, "konto");
      // An object under neu creates the account first and then replaces any account number sent
      // along. The new id is looked up by the typed IBAN, because anlegen returns only its
      // sentence.
      if (auto neu = w.find("neu"); neu != w.end() && neu->is_object()) {
        meldung = anlegen(s.conn, s.settings, *neu);
        if (auto k = db::konto_per_iban(s.conn, text(*neu, "iban"))) konto = (*k)["id"].as_int();
      }
      if (!konto) throw BelegFehler(i18n::gettext("Bitte ein Konto wählen."));
      Json j = konto_einlesen(s.conn, s.settings, id, konto, std::nullopt, "");
      // Empty when no account was created; the key is set in any case.
      j["meldung"] = meldung;
      // Read again after the import, so the panel already lists the statement that was just taken
      // in.
      j["auszug"] = auszug_panel(s.conn, id);
      return j;
    });
  });
}

}  // namespace fendrel::api
