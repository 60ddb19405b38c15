/*
 * Works through the stored invoices once a day: sets old unpaid ones to rest or wakes them, notes
 * payment events for open items, and bundles unreported events into a desktop notice and a mail.
 * The steps meet in the database: taeglich leaves rows in ereignisse, and tagesmeldung later picks
 * up those whose gemeldet is still null. wenn_geaendert wraps the run it is handed, comparing a
 * stamp of day, settings and tables with the one kept on disk. Overdue events for missing payments
 * depend on nachgesehen_bis, which tells how far checked statements reach. uebersicht and
 * offene_rechnungen only read and turn the same open items into figures for display.
 */
#include "fendrel/finance/zahlungslauf.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/ohne_richtung.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zahlungslauf {

namespace {
auto log() { return logging_setup::get_logger("zahlungslauf"); }
}  // namespace

std::string art_text(const std::string& art) { return zahlungen::art_text(art); }

util::Json Tagesmeldung::to_json() const {
  return util::Json{{"ereignisse", ereignisse}, {"desktop", desktop}, {"mail", mail}, {"fehler", fehler}};
}

// Picks up the unreported events, tries the switched-on channels and marks the events afterwards.
// The ids are remembered from the first read, so an event noted while the mail goes out is not
// marked by mistake and waits for the next call.
Tagesmeldung tagesmeldung(db::Connection& conn, const config::Settings& settings, const Versender& versender,
                          const Melder& melder) {
  Tagesmeldung r;
  std::vector<std::int64_t> ids;
  std::vector<std::string> zeilen;
  for (const auto& z : conn.query("SELECT id, art, text FROM ereignisse WHERE gemeldet IS NULL ORDER BY angelegt, id")) {
    ids.push_back(z[0].as_int());
    zeilen.push_back(art_text(z[1].as_text()) + ": " + z[2].as_text());
  }
  r.ereignisse = static_cast<int>(ids.size());
  // With nothing to report no channel is tried, and the result keeps its zero and false defaults.
  if (ids.empty()) return r;
  const std::string titel = i18n::formatieren(
      i18n::ngettext("fendrel: %(n)s Meldung zu Zahlungen", "fendrel: %(n)s Meldungen zu Zahlungen", ids.size()),
      util::Json{{"n", ids.size()}});
  const auto& z = settings.zahlungen;
  if (z.meldung_desktop()) {
    std::string text;
    // The notice lists at most the first five events, while its title gives the full count: with 7
    // events the title says 7 and the text has 5 lines. The mail lists them all.
    for (std::size_t i = 0; i < zeilen.size() && i < 5; ++i) text += (i ? "\n" : "") + zeilen[i];
    // An empty std::function tests as false, so a missing notifier is never called and desktop
    // stays false.
    r.desktop = melder && melder(titel, text);
  }
  if (z.meldung_mail()) {
    // The recipient is the first of three settings that is not blank: the address for notices,
    // then the sender address, then the SMTP user name. Stripping first keeps a setting of spaces
    // from counting as an address.
    std::string an = util::strip(z.meldung_an());
    if (an.empty()) an = util::strip(settings.email.smtp_from());
    if (an.empty()) an = util::strip(settings.email.smtp_user());
    if (an.empty()) {
      r.fehler = i18n::gettext("Kein Empfänger für die Tagesmeldung.");
    } else {
      std::string text = i18n::gettext("Guten Tag,") + "\n\n" + i18n::gettext("fendrel hat zu Zahlungen Folgendes gemerkt:") +
                         "\n\n";
      for (std::size_t i = 0; i < zeilen.size(); ++i) text += (i ? "\n" : "") + ("- " + zeilen[i]);
      text += "\n\n" + i18n::gettext("Die Einzelheiten stehen in fendrel unter Übersicht und Finanzen.") + "\n";
      try {
        // Thrown inside the try on purpose of one path: a missing sender ends like a failed
        // sending, with the reason in fehler and mail left false.
        if (!versender) throw std::runtime_error(i18n::gettext("Der Mailversand ist in diesem Bau nicht verfügbar."));
        versender(an, titel, text);
        r.mail = true;
      } catch (const std::exception& e) {
        r.fehler = e.what();
        log()->warn("Tagesmeldung nicht verschickt: {}", e.what());
      }
    }
  }
  // Events are marked after one success, or at once when both channels are switched off. Without
  // that last case they would pile up and all be reported together on the day a channel is
  // switched on.
  if (r.desktop || r.mail || (!z.meldung_desktop() && !z.meldung_mail())) {
    db::in_transaktion(conn, [&] {
      for (auto id : ids)
        conn.execute("UPDATE ereignisse SET gemeldet = datetime('now', 'localtime') WHERE id = ?",
                     {static_cast<long long>(id)});
    });
  }
  return r;
}

// ---- rest care, the daily check, coverage and the overview ---------------------------------

namespace {

namespace chr = std::chrono;
using zahlungen::Datum;
using zahlungen::Posten;
using util::Decimal;

// Reads the day from the first ten characters, so a time after the date does no harm. Shorter text
// gives none, which for the cut-off setting means that the rule is off.
std::optional<Datum> lies_tag(const std::string& text) {
  if (text.size() < 10) return std::nullopt;
  return zahlungen::iso_tag(text.substr(0, 10));
}

std::string t(const char* text, const util::Json& werte) { return i18n::formatieren(i18n::gettext(text), werte); }

// The writes of a pass over the whole stock, gathered into few
// transactions: each commit is a new data state that every kept page and
// list answer is read again for. One opens right before a write and
// commits once it has been open for SPANNE, so other writers wait at most
// about that long; ende() commits the rest. Inside a caller's transaction
// the writes join that one.
class Sammelschreiber {
 public:
  explicit Sammelschreiber(db::Connection& conn) : conn_(conn) {}
  // Runs f inside the gathered transaction and passes its result on. f has to return a value
  // because the result is held while the transaction may be committed; a write with nothing to
  // tell returns true.
  template <class F>
  auto schreiben(F&& f) {
    // The transaction opens with the first write, so a pass that changes nothing opens none.
    if (!tx_) {
      tx_.emplace(conn_, true);
      beginn_ = chr::steady_clock::now();
    }
    auto r = f();
    if (chr::steady_clock::now() - beginn_ >= SPANNE) ende();
    return r;
  }
  // May be called with nothing open. After the reset the next write starts a new transaction and a
  // new time span.
  void ende() {
    if (tx_) tx_->commit();
    tx_.reset();
  }

 private:
  static constexpr chr::milliseconds SPANNE{1000};
  db::Connection& conn_;
  std::optional<db::Transaktion> tx_;
  // Has a meaning only while tx_ is set; schreiben sets it on opening and reads it afterwards.
  chr::steady_clock::time_point beginn_;
};

}  // namespace

// Whole years and the remaining months are taken off separately. 14 months before 2024-01-15: the
// year becomes 2023 and the month 1 - 2 = -1, which the correction turns into November 2022, so
// the result is 2022-11-15.
std::optional<Datum> monatsgrenze(const Datum& heute, std::int64_t monate) {
  if (monate <= 0) return std::nullopt;
  int jahr = static_cast<int>(heute.year()) - static_cast<int>(monate / 12);
  int monat = static_cast<int>(static_cast<unsigned>(heute.month())) - static_cast<int>(monate % 12);
  // The remainder is at most 11, so the month is never below -10 and adding 12 once is enough.
  if (monat <= 0) {
    monat += 12;
    --jahr;
  }
  const chr::year_month ym{chr::year(jahr), chr::month(static_cast<unsigned>(monat))};
  const auto letzter = chr::year_month_day_last{ym.year(), chr::month_day_last{ym.month()}}.day();
  // The cap keeps the date valid: one month before 2024-03-31 would be 31 February and becomes
  // 2024-02-29.
  return Datum{ym.year(), ym.month(), std::min(heute.day(), letzter)};
}

// Decides for each selected invoice which rule, if any, puts it to rest, compares that with its
// present state and collects only the differences. The writes follow after the whole stock has
// been read.
util::Json ruhe_pflegen(db::Connection& conn, const config::Settings& settings, std::optional<Datum> heute) {
  const Datum tag = heute.value_or(zahlungen::heute());
  const auto stichtag = lies_tag(settings.zahlungen.stichtag());
  // A negative setting is raised to 0, for which monatsgrenze gives none, so the month rule is
  // then off.
  const auto grenze = monatsgrenze(tag, std::max<std::int64_t>(0, settings.zahlungen.ruhen_nach_monaten()));
  // The stock is read first and changed in one transaction: a commit per
  // document made a new data state for every page and list kept on it.
  std::vector<std::pair<std::int64_t, std::string>> einschlafen;
  std::vector<std::int64_t> aufwachen;
  for (const auto& z : conn.query(
           "SELECT d.id FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
           "WHERE e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE') AND e.gross_amount_cents IS NOT NULL "
           "AND d.duplicate_of IS NULL AND d.nutzung = 'betrieblich' "
           "AND COALESCE(e.ruhend_grund, '') NOT IN (?, ?) ORDER BY d.id",
           {std::string(zahlungen::VON_HAND), std::string(zahlungen::GEWECKT)})) {
    const auto p = zahlungen::posten(conn, settings, z[0].as_int(), tag);
    if (!p) continue;
    const auto zu = p->zustand();
    std::string grund;
    // An invoice with any payment on it is not put to rest, even if part of it is still open. For
    // such an item grund stays empty, so one already resting is woken below.
    if (zu != "bezahlt" && zu != "ueberzahlt" && p->gezahlt == Decimal(0)) {
      // The two rules look at different days: the cut-off day is compared with the invoice date,
      // or the due day if there is none, the month limit with the due day. When both hold, the
      // cut-off is kept as the reason.
      if (stichtag && p->datum.value_or(p->faellig) < *stichtag) grund = zahlungen::STICHTAG;
      else if (grenze && p->faellig < *grenze) grund = zahlungen::FRIST;
    }
    // An item already at rest that a rule still holds is in neither list, so it keeps its first
    // date and reason.
    if (!grund.empty() && !p->ruhend_seit) einschlafen.emplace_back(p->document_id, grund);
    else if (grund.empty() && p->ruhend_seit) aufwachen.push_back(p->document_id);
  }
  // A document put to rest or woken by hand since it was read keeps what
  // the user chose.
  std::int64_t schlafen = 0, wecken = 0;
  if (!einschlafen.empty() || !aufwachen.empty())
    db::in_transaktion(conn, [&] {
      const std::string hand(zahlungen::VON_HAND), wach(zahlungen::GEWECKT), heute_text = util::heute_iso();
      for (const auto& [id, grund] : einschlafen) {
        conn.execute(
            "UPDATE extractions SET ruhend_seit = ?, ruhend_grund = ? WHERE document_id = ? AND ruhend_seit IS NULL "
            "AND COALESCE(ruhend_grund, '') NOT IN (?, ?)",
            {heute_text, grund, id, hand, wach});
        // Adds what the update really changed: an invoice the WHERE clause now turns away adds 0,
        // so the returned numbers can be smaller than the lists.
        schlafen += conn.changes();
      }
      for (auto id : aufwachen) {
        conn.execute(
            "UPDATE extractions SET ruhend_seit = NULL, ruhend_grund = NULL WHERE document_id = ? "
            "AND ruhend_seit IS NOT NULL AND COALESCE(ruhend_grund, '') NOT IN (?, ?)",
            {id, hand, wach});
        wecken += conn.changes();
      }
    });
  return util::Json{{"schlafen", schlafen}, {"wecken", wecken}};
}

namespace {

// The tables whose rows the run's decisions read besides a document's own
// rows (the document, its extraction and items), whose changes are counted
// in dok_aenderungen: payments and their shares, statements and accounts,
// claims, discounts, invoices issued here, the base rate, the events
// already noted and the corrections a person made.
constexpr const char* EINGABETABELLEN[] = {
    "auslagen",     "auszuege",  "basiszins",      "buchung_einordnung", "buchungen",         "corrections",
    "ereignisse",   "erstattungsanteile", "forderungen", "kasse_bewegungen", "konten",       "konto_zuordnung",
    "rechnungen",   "richtungsentscheidungen", "richtungskorrekturen", "skonto", "skonto_lieferanten",
    "skonto_positionen", "zahlungsanteile"};

// FNV-1a over 64 bits: a stamp, not a seal; a changed row moves it.
struct Streuwert {
  std::uint64_t h = 1469598103934665603ULL;
  // Feeds bytes into the running value. The order counts but the split between calls does not:
  // "ab" then "c" gives the same as "a" then "bc". Callers therefore add lengths or a closing zero
  // themselves.
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  }
  template <class T>
  void wert(T v) {
    // Takes the value as it lies in memory, so use it for plain numbers only; a struct with
    // padding or a pointer would give a different stamp for equal content.
    bytes(&v, sizeof v);
  }
};

// Feeds one table into the stamp: its name, then type and content of each cell, then the number of
// rows.
void tabelle_streuen(db::Connection& conn, const char* tabelle, Streuwert& s) {
  // The + 1 takes in the closing zero, which separates the name from what follows.
  s.bytes(tabelle, std::strlen(tabelle) + 1);
  if (!conn.table_exists(tabelle)) {
    // A missing table leaves its own mark and so differs from an empty one, which ends with a row
    // count of 0.
    s.wert<int>(-1);
    return;
  }
  auto st = conn.prepare(std::string("SELECT * FROM \"") + tabelle + "\"");
  std::int64_t zeilen = 0;
  while (st.step()) {
    sqlite3_stmt* h = st.handle();
    const int n = sqlite3_column_count(h);
    for (int i = 0; i < n; ++i) {
      const int typ = sqlite3_column_type(h, i);
      // The type goes in before the value, so NULL, the number 1 and the text "1" leave different
      // traces.
      s.wert(typ);
      if (typ == SQLITE_INTEGER) {
        s.wert(static_cast<std::int64_t>(sqlite3_column_int64(h, i)));
      } else if (typ == SQLITE_FLOAT) {
        s.wert(sqlite3_column_double(h, i));
      } else if (typ != SQLITE_NULL) {
        // The pointer is fetched before the length: sqlite3_column_text may convert the cell, and
        // sqlite3_column_bytes then gives the length of the converted text.
        const void* p = typ == SQLITE_BLOB ? sqlite3_column_blob(h, i) : sqlite3_column_text(h, i);
        const auto len = static_cast<std::size_t>(sqlite3_column_bytes(h, i));
        s.wert(len);
        // SQLite hands out a null pointer for an empty blob; its length 0 is already in the stamp.
        if (p) s.bytes(p, len);
      }
    }
    ++zeilen;
  }
  s.wert(zeilen);
}

std::string hex(std::uint64_t v) {
  // Sixteen digits and the closing zero.
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// The stamp of the last completed run lies beside the database: it is a
// fingerprint of the database's own rows, so a restored or replaced database
// never matches a stamp it did not produce. A lost stamp costs one more run.
std::filesystem::path standdatei(const config::Settings& settings) { return settings.data_dir / "zahlungslauf.stand"; }

}  // namespace

// Joins five parts with dots: day, settings, highest change number, number of documents and the
// hash of the input tables. As the day is one of them, a new day always gives a new stamp, even if
// no row has changed.
std::string eingabestand(db::Connection& conn, const config::Settings& settings, std::optional<Datum> heute) {
  const Datum tag = heute.value_or(zahlungen::heute());
  Streuwert einstellungen;
  const auto text = config::to_json(settings).dump();
  einstellungen.bytes(text.data(), text.size());
  // One read snapshot for every table: a commit in between would mix states.
  const bool eigene = !conn.in_transaction();
  // A caller's open transaction is used as it is and left open; only one begun here is ended here.
  if (eigene) conn.begin();
  std::string stand;
  try {
    const auto notiz = conn.table_exists("dok_aenderungen")
                           ? conn.scalar("SELECT coalesce(max(seq), 0) FROM dok_aenderungen").as_int()
                           : -1;
    const auto belege = conn.scalar("SELECT count(*) FROM documents").as_int();
    Streuwert tabellen;
    for (const char* t : EINGABETABELLEN) tabelle_streuen(conn, t, tabellen);
    stand = zahlungen::iso(tag) + "." + hex(einstellungen.h) + "." + std::to_string(notiz) + "." +
            std::to_string(belege) + "." + hex(tabellen.h);
  } catch (...) {
    if (eigene) conn.rollback();
    throw;
  }
  // Nothing was written, so a rollback is enough to end the snapshot.
  if (eigene) conn.rollback();
  return stand;
}

util::Json wenn_geaendert(db::Connection& conn, const config::Settings& settings,
                          const std::function<util::Json()>& lauf, std::optional<Datum> heute) {
  const auto vorher = eingabestand(conn, settings, heute);
  if (util::try_read_file(standdatei(settings)) == vorher) {
    log()->debug("daily payment run skipped: nothing changed since the last one");
    return util::Json{{"unveraendert", true}};
  }
  // If the run throws, the lines below are not reached and the old stamp stays, so the next call
  // tries again.
  auto ergebnis = lauf();
  // The stamp is taken anew because the run itself writes to tables that go into it, such as
  // ereignisse. Keeping vorher would make the next call run again over the run's own changes.
  util::write_atomic(standdatei(settings), eingabestand(conn, settings, heute), util::OwnerOnly::no,
                     util::Dauerhaft::nein);
  return ergebnis;
}

// Example: due on 2024-03-01, one range from 2024-01-01 to 2024-04-15, today 2024-05-10. The range
// holds the due day and ends before today, so the result is 2024-04-15.
std::optional<Datum> nachgesehen_bis(db::Connection& conn, const Posten& p, std::optional<Datum> heute) {
  // Joined ranges of one company account: the period from the due day to a
  // later day is covered exactly when one range holds both, so the day
  // reached is the end of the longest range holding the due day.
  const std::string faellig = zahlungen::iso(p.faellig);
  // Days are compared as ISO text, whose alphabetical order is the order of the dates.
  std::optional<std::string> reicht;
  for (const auto& [id, kb] : kontoauszug::gepruefte_bereiche(conn, std::string("FIRMA")))
    for (const auto& b : kb.bereiche)
      if (b.first <= faellig && b.second >= faellig && (!reicht || b.second > *reicht)) reicht = b.second;
  if (!reicht) return std::nullopt;
  const Datum ende = std::min(heute.value_or(p.heute), zahlungen::plus_tage(p.faellig, 400));
  // An item not yet past its due day has no later day to look at; the due day itself is the
  // answer.
  if (ende <= p.faellig) return p.faellig;
  const auto bis = zahlungen::iso_tag(*reicht);
  return bis ? std::min(ende, *bis) : p.faellig;
}

// Goes through the open items and notes events by direction: stages and limitation for claims, a
// missed payment for liabilities, and a credit for either when too much was paid. The writes go
// through one Sammelschreiber, while neu counts the new events.
util::Json taeglich(db::Connection& conn, const config::Settings& settings, std::optional<Datum> heute,
                    const std::optional<std::string>& ab) {
  const Datum tag = heute.value_or(zahlungen::heute());
  const auto ausbleiben = settings.zahlungen.ausbleiben_tage();
  std::map<std::string, std::int64_t> neu{{"erinnerung", 0},      {"ausbleiben", 0}, {"verzug", 0},
                                          {"faellig_eingang", 0}, {"guthaben", 0},   {"verjaehrung", 0}};
  zahlungen::Auswahl a;
  a.heute = tag;
  a.ab = ab;
  Sammelschreiber schreiber(conn);
  for (const auto& p : zahlungen::offene_posten(conn, settings, a)) {
    const std::string id = std::to_string(p.document_id);
    const auto offen = p.offen();
    const util::Json werte{{"wer", zahlungen::wer(p)},
                           {"tage", p.tage()},
                           {"offen", zahlungen::geldtext(offen, p.waehrung)}};
    auto melden = [&](const std::string& art, std::string text, std::optional<Decimal> betrag,
                      const std::string& zusatz = "") {
      zahlungen::Ereignis e;
      e.art = art;
      // The key has no day in it, so the same event for the same document has the same key on each
      // run. Only writes that report true are counted as new.
      e.schluessel = art + "|" + id + zusatz;
      e.text = std::move(text);
      e.document_id = p.document_id;
      e.betrag = betrag;
      if (schreiber.schreiben([&] { return zahlungen::ereignis(conn, e); })) ++neu[art];
    };
    const bool offen_da = offen > Decimal(0);
    if (p.richtung == zahlungen::AUS && offen_da) {
      const auto bis = nachgesehen_bis(conn, p, tag);
      const std::int64_t gedeckt = bis ? zahlungen::tage_zwischen(p.faellig, *bis) : -1;
      // The lower of two stages counts: the one for the days overdue and the one for the days
      // covered by statements. With 40 days overdue but statements for only 5 of them, the stage
      // for 5 days holds. An uncovered due day goes in as -1.
      const int stufe = std::min(zahlungen::stufe(p.tage(), settings), zahlungen::stufe(gedeckt, settings));
      // The stored level is only raised here; a lower stage, as after a payment deadline moved,
      // leaves it as it is.
      if (stufe > p.mahnstufe)
        schreiber.schreiben([&] {
          zahlungen::forderung_setzen(conn, p.document_id, util::Json{{"mahnstufe", stufe}});
          return true;
        });
      // The stages build on each other: an item that reaches stage 3 at once gets all three events
      // in the same run.
      if (stufe >= 1)
        melden("erinnerung",
               t("%(wer)s: seit %(tage)s Tagen fällig, %(offen)s offen. Ein Erinnerungsentwurf liegt bereit.", werte),
               offen);
      if (stufe >= 2) {
        auto w = werte;
        w["karenz"] = ausbleiben;
        melden("ausbleiben", t("%(wer)s: %(karenz)s Tage nach Fälligkeit ist nichts eingegangen, %(offen)s offen.", w),
               offen);
      }
      if (stufe >= 3) {
        auto w = werte;
        w["zinsen"] = zahlungen::zinstext(p);
        melden("verzug",
               t("%(wer)s: mehr als 30 Tage nach Fälligkeit; nach § 286 BGB ist der Kunde im Verzug, Verzugszinsen "
                 "bisher %(zinsen)s. Das ist ein Hinweis, keine rechtliche Bewertung.",
                 w),
               p.verzugszinsen);
      }
      // Starts 92 days ahead, so for 2027-12-31 from 2027-09-30 on, whatever the statements cover.
      // The year in the key lets a limitation date that moves to another year make a new event.
      if (p.verjaehrt_am && tag >= zahlungen::plus_tage(*p.verjaehrt_am, -92)) {
        auto w = werte;
        w["datum"] = zahlungen::datumtext(p.verjaehrt_am);
        melden("verjaehrung", t("%(wer)s: die Forderung verjährt nach § 195 BGB zum %(datum)s, %(offen)s offen.", w),
               offen, "|" + std::to_string(static_cast<int>(p.verjaehrt_am->year())));
      }
    }
    // Both the days overdue and the days covered must exceed the setting: with 14, an invoice 20
    // days overdue makes an event only once statements cover at least 15 days after the due day.
    if (p.richtung == zahlungen::EIN && offen_da && p.tage() > ausbleiben) {
      const auto bis = nachgesehen_bis(conn, p, tag);
      const std::int64_t gedeckt = bis ? zahlungen::tage_zwischen(p.faellig, *bis) : -1;
      if (gedeckt > ausbleiben)
        melden("faellig_eingang",
               t("%(wer)s: seit %(tage)s Tagen fällig und laut Kontoauszug nicht bezahlt, %(offen)s.", werte), offen);
    }
    if (p.ueberzahlt() > Decimal(0)) {
      std::optional<Datum> zuletzt;
      for (const auto& an : p.anteile)
        if (auto d = zahlungen::iso_tag(an.datum); d && (!zuletzt || *d > *zuletzt)) zuletzt = d;
      // The wait counts from the latest payment share. If no share has a readable date, today
      // stands in, the distance is 0 and a positive setting holds the event back.
      if (zahlungen::tage_zwischen(zuletzt.value_or(tag), tag) >= ausbleiben) {
        auto w = werte;
        w["zuviel"] = zahlungen::geldtext(p.ueberzahlt(), p.waehrung);
        melden("guthaben",
               p.richtung == zahlungen::AUS ? t("%(wer)s: %(zuviel)s zu viel erhalten, an den Kunden auszuzahlen.", w)
                                            : t("%(wer)s: %(zuviel)s zu viel bezahlt, beim Lieferanten anzufordern.", w),
               p.ueberzahlt());
      }
    }
  }
  // Commits what the last time span left open; it has to come after the loop.
  schreiber.ende();
  util::Json out = util::Json::object();
  // The fixed list puts every kind into the answer, also those with 0.
  for (const char* k : {"erinnerung", "ausbleiben", "verzug", "faellig_eingang", "guthaben", "verjaehrung"})
    out[k] = neu[k];
  return out;
}

util::Json abdeckung(db::Connection& conn, const std::optional<std::string>& tag) {
  util::Json konten = util::Json::array();
  bool abgedeckt = false;
  const auto t0 = tag ? zahlungen::iso_tag(*tag) : std::nullopt;
  // For 2024-01-10 this is 2024-04-09. One range must hold both days; ranges of two accounts are
  // not added together. Without a readable day the ranges are still listed and abgedeckt stays
  // false.
  const std::string bis90 = t0 ? zahlungen::iso(zahlungen::plus_tage(*t0, 90)) : "";
  for (const auto& [id, kb] : kontoauszug::gepruefte_bereiche(conn))
    for (const auto& b : kb.bereiche) {
      konten.push_back({{"konto", kb.konto}, {"von", b.first}, {"bis", b.second}});
      if (t0 && b.first <= zahlungen::iso(*t0) && b.second >= bis90) abgedeckt = true;
    }
  return {{"konten", konten}, {"abgedeckt", abgedeckt}};
}

util::Json uebersicht(db::Connection& conn, const config::Settings& settings, std::optional<Datum> heute,
                      bool mit_ruhenden, const std::optional<std::string>& ab) {
  zahlungen::Auswahl a;
  a.heute = heute.value_or(zahlungen::heute());
  a.ab = ab;
  // Dormant items are always loaded, so that they can be counted in ruhende when they are left
  // out. When they are shown, they join rows and sums and ruhende stays 0.
  a.mit_ruhenden = true;
  std::int64_t ruhende = 0;
  struct Seite {
    std::map<std::string, std::int64_t> waehrungen;
    std::int64_t anzahl = 0, offen_eur = 0, ueberfaellig = 0;
    util::Json zeilen = util::Json::array();
  } aus, ein;
  std::int64_t guthaben = 0;
  for (const auto& p : zahlungen::offene_posten(conn, settings, a)) {
    if (p.ruht() && !mit_ruhenden) {
      ++ruhende;
      continue;
    }
    auto& s = p.richtung == zahlungen::AUS ? aus : ein;
    const auto offen = p.offen().to_cents();
    // An overpaid item keeps its row (its credit is shown and paid back), but
    // it owes nothing: the counts and sums take only what the one decider of
    // "still owes" leaves open.
    if (!zahlungen::beglichen(p)) {
      s.waehrungen[p.waehrung] += offen;
      ++s.anzahl;
      if (p.waehrung == "EUR") s.offen_eur += offen;
      if (p.tage() > 0) ++s.ueberfaellig;
    }
    if (p.ueberzahlt() > Decimal(0)) ++guthaben;
    auto tag_json = [](const std::optional<Datum>& d) { return d ? util::Json(zahlungen::iso(*d)) : util::Json(nullptr); };
    // The row is added for settled items too, so aus and ein can hold more rows than the counts
    // say. stufe here follows from the days overdue alone, without regard to statements; mahnstufe
    // is the stored level.
    s.zeilen.push_back({{"document_id", p.document_id},
                        {"richtung", p.richtung},
                        {"partei", p.partei},
                        {"nummer", p.nummer ? util::Json(*p.nummer) : util::Json(nullptr)},
                        {"faellig", zahlungen::iso(p.faellig)},
                        {"tage", p.tage()},
                        {"brutto", p.brutto.to_cents()},
                        {"waehrung", p.waehrung},
                        {"gezahlt", p.gezahlt.to_cents()},
                        {"offen", offen},
                        {"ueberzahlt", p.ueberzahlt().to_cents()},
                        {"zustand", p.zustand()},
                        {"ruht", p.ruht()},
                        {"ruhend_grund", p.ruhend_grund},
                        {"stufe", p.richtung == zahlungen::AUS ? zahlungen::stufe(p.tage(), settings) : 0},
                        {"mahnstufe", p.mahnstufe},
                        {"verzugszinsen", p.verzugszinsen ? util::Json(p.verzugszinsen->to_cents()) : util::Json(nullptr)},
                        {"basiszins_ab", tag_json(p.basiszins_ab)},
                        {"basiszins_von", tag_json(p.basiszins_von)}});
  }
  auto waehrungen = [](const Seite& s) {
    util::Json w = util::Json::object();
    for (const auto& [k, v] : s.waehrungen) w[k] = v;
    return w;
  };
  return {{"ruhende", ruhende},
          {"mit_ruhenden", mit_ruhenden},
          {"basiszins", zahlungen::basiszins_lage(conn).als_dict()},
          {"forderungen_waehrungen", waehrungen(aus)},
          {"verbindlichkeiten_waehrungen", waehrungen(ein)},
          {"forderungen", aus.anzahl},
          {"verbindlichkeiten", ein.anzahl},
          {"forderungen_offen", aus.offen_eur},
          {"verbindlichkeiten_offen", ein.offen_eur},
          {"forderungen_ueberfaellig", aus.ueberfaellig},
          {"verbindlichkeiten_ueberfaellig", ein.ueberfaellig},
          {"guthaben", guthaben},
          {"meldungen", zahlungen::zaehler(conn, ab)},
          {"aus", aus.zeilen},
          {"ein", ein.zeilen}};
}

OffeneRechnungen offene_rechnungen(db::Connection& conn, const config::Settings& settings,
                                   std::optional<Datum> heute, const std::optional<std::string>& ab) {
  const auto u = uebersicht(conn, settings, heute, false, ab);
  OffeneRechnungen r;
  r.anzahl = u["forderungen"].get<std::int64_t>() + u["verbindlichkeiten"].get<std::int64_t>();
  r.offen_eur = u["forderungen_offen"].get<std::int64_t>() + u["verbindlichkeiten_offen"].get<std::int64_t>();
  // Claims and liabilities are added up, not set off: 100.00 EUR to receive and 50.00 EUR to pay
  // give 15000 cents.
  for (const char* seite : {"forderungen_waehrungen", "verbindlichkeiten_waehrungen"})
    for (const auto& [code, cents] : u[seite].items()) r.waehrungen[code] += cents.get<std::int64_t>();
  // An invoice whose direction is still undecided has no open item, yet it
  // may owe (its payment deadline stands in the deadline list until the
  // decider says it is settled): it counts here by the same decider, with
  // the same choice of documents as the open items (dormant ones left out).
  const db::Wert grenze = ab ? db::Wert(*ab) : db::Wert(nullptr);
  // The limit is bound twice, once for the null test that switches it off and once for the
  // comparison. An invoice without a date is kept despite a limit.
  const auto ohne_richtung = conn.query(
      "SELECT e.document_id, e.gross_amount_cents, COALESCE(NULLIF(e.currency, ''), 'EUR') FROM extractions e JOIN "
      "dok_aktiv d ON d.id = e.document_id WHERE e.document_type = 'INVOICE_UNRESOLVED' AND e.gross_amount_cents "
      "IS NOT NULL AND d.duplicate_of IS NULL AND d.nutzung = 'betrieblich' AND e.status_marker IS NULL AND "
      "COALESCE(e.ruhend_seit, '') = '' AND (? IS NULL OR e.document_date IS NULL OR e.document_date >= ?) "
      "ORDER BY e.document_id",
      {grenze, grenze});
  std::vector<std::int64_t> ids;
  for (const auto& z : ohne_richtung) ids.push_back(z[0].as_int());
  const auto erledigt = zahlungen::beglichen(conn, settings, ids);
  for (const auto& z : ohne_richtung) {
    const auto id = z[0].as_int();
    if (erledigt.count(id)) continue;
    // What is left is gross less payments, in cents: 10000 with 2500 paid adds 7500. Settled
    // invoices were skipped before and add neither to the count nor to the sums.
    const auto offen = z[1].as_int() - zahlungen::gezahlt_ohne_richtung(conn, id);
    ++r.anzahl;
    r.waehrungen[z[2].as_text()] += offen;
    if (z[2].as_text() == "EUR") r.offen_eur += offen;
  }
  return r;
}

}  // namespace fendrel::zahlungslauf
